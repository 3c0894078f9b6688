/*
 * Implements a TURN client on top of the STUN client. Each public operation runs its Do*
 * counterpart inside Guarded, and each Do* hands DoSendTURNRequest an attribute factory for one
 * TURN method. Incoming datagrams split by first byte into ChannelData frames and STUN messages.
 * Successes of TURN methods update the shared allocation record (info, permissions, channels) that
 * GetAllocation creates on first use. An Allocate success starts a one-second AutoRefresh timer
 * whose ticks renew the allocation, permissions and channels. StopThreads marks the client
 * destroying and closes the TCP transport before it stops the timer and then the transports.
 */
#include "lib/p2p/vxrP2P_TURN_Client.h"

#include "lib/foundation/vxrBase_Helpers.h"
#include "platform/rtl/Text.h"

namespace ferrowire {
namespace {

// These are the methods handled at this level. Any other method goes to the STUN base in
// DoBuildRequest, DoSetCredentials, DoCredentialOptions and DoResponseError.
bool IsTURNMethod(TvxrStunMessageMethod method)
{
  return method == stmmAllocate || method == stmmRefresh || method == stmmSend ||
         method == stmmData || method == stmmCreatePermission || method == stmmChannelBind;
}

// A frame whose first byte is 0x40..0x4F is read as ChannelData. For example, channel 0x4001 is
// written with 0x40 as its first byte.
bool IsChannelDataByte(uint8_t value)
{
  return value >= 0x40 && value <= 0x4F;
}

uint16_t FamilyOf(const std::string& address)
{
  return address.find(':') != std::string::npos ? 2 : 1;
}

std::unique_ptr<TvxrSTUN_Attribute_XOR_PEER_ADDRESS> PeerAddress(const std::string& address,
                                                                 uint16_t port)
{
  // CreatePermission passes port 0 here, because its entries carry only the address.
  auto peer = std::make_unique<TvxrSTUN_Attribute_XOR_PEER_ADDRESS>();
  peer->Family = FamilyOf(address);
  peer->Address = address;
  peer->Port = port;
  return peer;
}

// The attributes of a Send indication: the peer's address and the data for it.
TvxrSTUN_Attributes SendAttributes(const std::string& aPeerIP, uint16_t aPeerPort,
                                   const TBytes& aData)
{
  // Shared by DoSendIndication and DoSendRequestRelayed, so both wrap their payload the same way.
  TvxrSTUN_Attributes attributes;
  attributes.push_back(PeerAddress(aPeerIP, aPeerPort));
  auto data = std::make_unique<TvxrSTUN_Attribute_DATA>();
  data->Data = aData;
  attributes.push_back(std::move(data));
  return attributes;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TvxrTURNRelayedConnection

TvxrTURNRelayedConnection::TvxrTURNRelayedConnection(const std::string& aPeerIP, uint16_t aPeerPort,
                                                     const std::string& aRelayedIP,
                                                     uint16_t aRelayedPort)
{
  IP_ = aPeerIP;
  Port_ = aPeerPort;
  LocalIP_ = aRelayedIP;
  LocalPort_ = aRelayedPort;
  // The version follows the peer's address form, not the relayed one.
  IPVersion_ = FamilyOf(aPeerIP) == 2 ? ipV6 : ipV4;
}

// ---------------------------------------------------------------------------------------------
// Options

void TvxrTURNClientOptions_AutoRefresh::Assign(const TvxrTURNClientOptions_AutoRefresh& source)
{
  Enabled = source.Enabled;
  Allocations.Assign(source.Allocations);
  Permissions.Assign(source.Permissions);
  Channels.Assign(source.Channels);
}

void TvxrTURNClient_Options::Assign(const TvxrSTUN_Options& source)
{
  TvxrSTUNClient_Options::Assign(source);
  // Allocation and AutoRefresh are copied only when the source is itself TURN options. A plain
  // STUN options source leaves them unchanged.
  if (const auto* s = dynamic_cast<const TvxrTURNClient_Options*>(&source)) {
    Allocation.Assign(s->Allocation);
    AutoRefresh.Assign(s->AutoRefresh);
  }
}

// ---------------------------------------------------------------------------------------------
// Life

TvxrTURNClient_Base::TvxrTURNClient_Base()
{
  // TURN requests are built from TURNOptions, so they carry a fingerprint unless the caller turns
  // it off.
  TURNOptions.Fingerprint = true;
}

TvxrTURNClient_Base::~TvxrTURNClient_Base()
{
  StopThreads();
}

void TvxrTURNClient_Base::StopThreads()
{
  // Marking first makes DoUDPRead, the timer callbacks and DoStartAutoRefresh bail out while the
  // threads are stopped below.
  MarkDestroying();
  // Over TCP a refresh may be connecting to a server that does not answer: the TCP transport is
  // closed first, so that the timer's join does not wait on it.
  CloseTCPTransport();
  // The timer goes before the transports, since a tick sends Refresh, CreatePermission and
  // ChannelBind requests through them.
  DoStopAutoRefresh();
  StopTransports();
}

void TvxrTURNClient_Base::SetClock(TvxrTURNClock clock)
{
  // An empty clock falls back to TURNMonotonicNow, so Now() always has a callable.
  Clock_ = clock ? std::move(clock) : TvxrTURNClock(TURNMonotonicNow);
}

std::shared_ptr<TvxrTURNClient_Allocation> TvxrTURNClient_Base::GetAllocation()
{
  std::lock_guard lock(AllocationLock_);
  // The record takes the clock current at creation, so a later SetClock does not reach a record
  // that already exists.
  if (!Allocation_) Allocation_ = std::make_shared<TvxrTURNClient_Allocation>(Clock_);
  return Allocation_;
}

bool TvxrTURNClient_Base::GetAutoRefreshActive() const
{
  std::lock_guard lock(TimerLock_);
  // This reports whether the timer exists, not whether it is enabled.
  return AutoRefreshTimer_ != nullptr;
}

bool TvxrTURNClient_Base::HasLiveAllocation()
{
  const TvxrTURNAllocationInfo info = GetAllocation()->GetInfo();
  // Example: LastUpdate 10000 ms and Lifetime 600 s stay live while Now() is below 610000. The
  // multiply is done in 64 bits so a large lifetime cannot wrap.
  return info.HasRelayedAddress() && info.LastUpdate != 0 && info.Lifetime > 0 &&
         Now() - info.LastUpdate < static_cast<int64_t>(info.Lifetime) * 1000;
}

// ---------------------------------------------------------------------------------------------
// Public operations

void TvxrTURNClient_Base::Allocate()
{
  // The Do* methods may throw, for example DoSendIndication without a permission. Only these
  // wrappers promise not to raise.
  Guarded([&] { DoAllocate(); });
}

void TvxrTURNClient_Base::Refresh(uint32_t aLifetime)
{
  Guarded([&] { DoRefresh(aLifetime); });
}

void TvxrTURNClient_Base::CreatePermission(const std::string& aPeerIP)
{
  Guarded([&] { DoCreatePermission(aPeerIP); });
}

void TvxrTURNClient_Base::ChannelBind(const std::string& aPeerIP, uint16_t aPeerPort)
{
  Guarded([&] { DoChannelBind(aPeerIP, aPeerPort); });
}

void TvxrTURNClient_Base::SendIndication(const std::string& aPeerIP, uint16_t aPeerPort,
                                         const TBytes& aData)
{
  Guarded([&] { DoSendIndication(aPeerIP, aPeerPort, aData); });
}

void TvxrTURNClient_Base::SendIndication(const std::string& aPeerIP, uint16_t aPeerPort,
                                         const std::string& aData)
{
  // The text is sent as its UTF-8 bytes.
  Guarded([&] { DoSendIndication(aPeerIP, aPeerPort, TextToUTF8Bytes(aData)); });
}

void TvxrTURNClient_Base::SendChannelData(uint16_t aChannelID, const TBytes& aData)
{
  Guarded([&] { DoSendChannelData(aChannelID, aData); });
}

void TvxrTURNClient_Base::SendChannelData(uint16_t aChannelID, const std::string& aData)
{
  Guarded([&] { DoSendChannelData(aChannelID, TextToUTF8Bytes(aData)); });
}

// ---------------------------------------------------------------------------------------------
// Building and sending

void TvxrTURNClient_Base::DoBuildRequest(TvxrStunMessageMethod aMethod, TvxrSTUN_Message& aMessage,
                                         TvxrSTUN_Attributes aAttributes)
{
  if (!IsTURNMethod(aMethod)) {
    TvxrSTUNClient_Base::DoBuildRequest(aMethod, aMessage, std::move(aAttributes));
    return;
  }
  // Send and Data go out as indications; every other TURN method goes out as a request.
  const TvxrStunMessageClass cls =
      aMethod == stmmSend || aMethod == stmmData ? stmcIndication : stmcRequest;
  // Building with TURNOptions gives TURN messages their own credentials and fingerprint setting,
  // apart from plain STUN ones.
  BuildRequest(TURNOptions, cls, aMethod, aMessage, std::move(aAttributes));
}

void TvxrTURNClient_Base::DoSetCredentials(TvxrSTUN_Message& aMessage, const std::string& aRealm,
                                           const std::string& aNonce)
{
  // The choice follows the method in the message header, matching DoBuildRequest.
  if (!IsTURNMethod(aMessage.Header.MessageType_Method)) {
    TvxrSTUNClient_Base::DoSetCredentials(aMessage, aRealm, aNonce);
    return;
  }
  SetCredentials(TURNOptions, aMessage, aRealm, aNonce);
}

const TvxrSTUNClient_Options& TvxrTURNClient_Base::DoCredentialOptions(
    TvxrStunMessageMethod aMethod) const
{
  return IsTURNMethod(aMethod) ? TURNOptions : TvxrSTUNClient_Base::DoCredentialOptions(aMethod);
}

void TvxrTURNClient_Base::DoSendTURNRequest(TvxrStunMessageMethod aMethod,
                                            const TvxrSTUN_AttributesFactory& aAttributes)
{
  SendToServer(aMethod, aAttributes, 0);
}

void TvxrTURNClient_Base::DoAllocate()
{
  // The lifetime is read now, so a later option change does not alter the attributes of this
  // request.
  const uint32_t lifetime = TURNOptions.Allocation.Lifetime;
  DoSendTURNRequest(stmmAllocate, [lifetime] {
    TvxrSTUN_Attributes attributes;
    auto transport = std::make_unique<TvxrSTUN_Attribute_REQUESTED_TRANSPORT>();
    // 17 is the IP protocol number of UDP, which asks for a UDP relay.
    transport->Protocol = 17;
    attributes.push_back(std::move(transport));
    auto life = std::make_unique<TvxrSTUN_Attribute_LIFETIME>();
    life->Lifetime = lifetime;
    attributes.push_back(std::move(life));
    return attributes;
  });
}

void TvxrTURNClient_Base::DoRefresh(uint32_t aLifetime)
{
  // A lifetime of 0 here leads DoRefreshSuccess to stop the auto-refresh and drop the record.
  DoSendTURNRequest(stmmRefresh, [aLifetime] {
    TvxrSTUN_Attributes attributes;
    auto life = std::make_unique<TvxrSTUN_Attribute_LIFETIME>();
    life->Lifetime = aLifetime;
    attributes.push_back(std::move(life));
    return attributes;
  });
}

void TvxrTURNClient_Base::DoCreatePermission(const std::string& aText)
{
  // Commas and runs of blanks or control characters separate the entries; a quoted entry
  // keeps its blanks.
  rtl::StringList entries;
  entries.SetCommaText(aText);
  std::vector<std::string> addresses;
  for (const std::string& entry : entries) {
    if (!entry.empty()) addresses.push_back(entry);
  }
  DoSendTURNRequest(stmmCreatePermission, [addresses] {
    TvxrSTUN_Attributes attributes;
    for (const std::string& address : addresses) attributes.push_back(PeerAddress(address, 0));
    return attributes;
  });
}

void TvxrTURNClient_Base::DoChannelBind(const std::string& aPeerIP, uint16_t aPeerPort)
{
  // The channel table gives the number before the request leaves, and the request carries it.
  // DoResponseError removes this entry if the server refuses for good.
  const uint16_t channel =
      GetAllocation()->GetChannels().CreateChannel(aPeerIP, aPeerPort, 0)->ChannelID;
  DoSendTURNRequest(stmmChannelBind, [aPeerIP, aPeerPort, channel] {
    TvxrSTUN_Attributes attributes;
    attributes.push_back(PeerAddress(aPeerIP, aPeerPort));
    auto number = std::make_unique<TvxrSTUN_Attribute_CHANNEL_NUMBER>();
    number->Channel = channel;
    attributes.push_back(std::move(number));
    return attributes;
  });
}

void TvxrTURNClient_Base::DoSendIndication(const std::string& aPeerIP, uint16_t aPeerPort,
                                           const TBytes& aData)
{
  // The check uses only the local permission table; nothing is asked of the server. Called
  // directly, as the ICE agent does, the exception reaches the caller.
  if (!GetAllocation()->GetPermissions().IsValidPermission(aPeerIP)) {
    throw Exception(rtl::Format(texts::NoValidPermission, aPeerIP.c_str()));
  }
  DoSendTURNRequest(
      stmmSend, [aPeerIP, aPeerPort, aData] { return SendAttributes(aPeerIP, aPeerPort, aData); });
}

void TvxrTURNClient_Base::DoSendRequestRelayed(TvxrSTUN_Message& aMessage,
                                               const std::string& aPeerIP, uint16_t aPeerPort)
{
  // Only a relayed address is required, not a permission for the peer; the resends cover a
  // permission still on its way.
  if (!GetAllocation()->GetInfo().HasRelayedAddress()) {
    throw Exception(rtl::Format(texts::NoValidPermission, aPeerIP.c_str()));
  }
  // The wrapper hands over the encoded request bytes, and the lambda returns the encoded Send
  // indication that carries them.
  SendRequestWrapped(aMessage, [&](const TBytes& aRequest) {
    TvxrSTUN_Message send;
    BuildForServer(stmmSend, SendAttributes(aPeerIP, aPeerPort, aRequest), send);
    // The request's own id: its resends and its time-out are found by it.
    send.Header.TransactionId = aMessage.Header.TransactionId;
    for (auto& attribute : send.Attributes) {
      if (auto* xored = dynamic_cast<TvxrSTUN_Attribute_XOR_MAPPED_ADDRESS*>(attribute.get())) {
        // XOR-encoded address attributes take the header's new id, so they are written with the id
        // the message now carries.
        xored->TransactionId = send.Header.TransactionId;
      }
    }
    return send.Write();
  });
}

void TvxrTURNClient_Base::DoSendChannelData(uint16_t aChannelID, const TBytes& aData)
{
  TvxrTURNChannels& channels = GetAllocation()->GetChannels();
  const std::shared_ptr<TvxrTURNChannel> channel = channels.GetChannel(aChannelID);
  if (!channel) throw Exception(rtl::Format(texts::ChannelNotExists, aChannelID));
  // The channel is expired only once Now() is past Expires; at equality the frame still goes out.
  // An expired channel is removed from the table before the throw.
  if (Now() > channel->Expires) {
    channels.DeleteChannel(aChannelID);
    throw Exception(rtl::Format(texts::ChannelExpired, aChannelID));
  }
  TvxrTURNChannelData frame;
  frame.ChannelID = aChannelID;
  frame.SetData(aData);
  TBytes bytes;
  frame.Write(bytes);
  // The frame is written as raw bytes, with no STUN header and no credentials.
  DoWriteBytes(bytes);
}

// ---------------------------------------------------------------------------------------------
// Receiving

void TvxrTURNClient_Base::DoUDPRead(TvxrUDPSocket* aSocket, const TBytes& aBytes)
{
  // This is checked outside Guarded, so a datagram arriving during teardown does nothing at all.
  if (IsDestroying()) return;
  Guarded([&] {
    // Empty datagrams, and those whose first byte is neither STUN nor ChannelData, are dropped
    // without an event.
    if (!aBytes.empty() && (IsSTUNFirstByte(aBytes[0]) || IsChannelDataByte(aBytes[0]))) {
      DoReadBytes(aSocket, aBytes);
    }
  });
}

void TvxrTURNClient_Base::DoReadBytes(TvxrSocketConnection* aSocket, const TBytes& aBytes)
{
  if (!aBytes.empty() && IsChannelDataByte(aBytes[0])) {
    DoChannelData(aSocket, aBytes);
    return;
  }
  TvxrSTUNClient_Base::DoReadBytes(aSocket, aBytes);
}

bool TvxrTURNClient_Base::FromServer(TvxrSocketConnection* aSocket)
{
  if (aSocket == nullptr) return false;
  const TvxrTURNAllocationInfo info = GetAllocation()->GetInfo();
  // PeerIP and PeerPort are the server's address, stored by DoAllocateSuccess. Before a successful
  // Allocate, PeerIP is empty and every socket is refused.
  return !info.PeerIP.empty() && aSocket->GetIP() == info.PeerIP &&
         aSocket->GetPort() == info.PeerPort;
}

bool TvxrTURNClient_Base::DoRelayedResponse(const std::string& aPeerIP, uint16_t aPeerPort,
                                            const TBytes& aData)
{
  // Data that answers no pending request is left to the caller, which raises its data event.
  if (!AnswersPendingRequest(aData)) return false;
  const TvxrTURNAllocationInfo info = GetAllocation()->GetInfo();
  // The relayed connection lives only until this method returns, so nothing reached from
  // DoReadBytes may keep the pointer.
  const auto relayed = std::make_shared<TvxrTURNRelayedConnection>(
      aPeerIP, aPeerPort, info.RelayedIP, info.RelayedPort);
  TvxrSTUNClient_Base::DoReadBytes(relayed.get(), aData);
  return true;
}

void TvxrTURNClient_Base::DoChannelData(TvxrSocketConnection* aSocket, const TBytes& aBytes)
{
  // Relayed data comes from the server of the allocation, whole; anything else is dropped.
  if (!FromServer(aSocket) || !TvxrTURNChannelData::AllDataReceived(aBytes)) return;
  TvxrTURNChannelData frame;
  frame.Read(aBytes);
  const std::shared_ptr<TvxrTURNChannel> channel =
      GetAllocation()->GetChannels().GetChannel(frame.ChannelID);
  // A frame on an unknown channel, or one that is not a pending response, still reaches
  // OnTURNChannelData.
  if (channel && DoRelayedResponse(channel->PeerIP, channel->PeerPort, frame.Data)) return;
  if (OnTURNChannelData) OnTURNChannelData(this, aSocket, &frame);
}

void TvxrTURNClient_Base::DoIndication(TvxrSocketConnection* aSocket, TvxrSTUN_Message& aMessage)
{
  // Relayed data comes from the server of the allocation; anything else is dropped.
  if (!FromServer(aSocket)) return;
  const TvxrSTUN_Attribute* peer = aMessage.Attributes.GetAttribute(stmaXOR_Peer_Address);
  if (peer == nullptr) {
    // A missing attribute raises the silent exception type, and the indication is not reported.
    throw TvxrSTUNExceptionSilent(rtl::Format(texts::AttributeNotFound, "XOR_PEER_ADDRESS"));
  }
  const auto* data = aMessage.Attributes.GetAttribute<TvxrSTUN_Attribute_DATA>(stmaData);
  const auto* icmp = aMessage.Attributes.GetAttribute<TvxrSTUN_Attribute_ICMP>(stmaICMP);
  if (data == nullptr && icmp == nullptr) {
    throw TvxrSTUNExceptionSilent(rtl::Format(texts::AttributeNotFound, "SendChannelData or ICMP"));
  }
  // If both DATA and ICMP are present, only DATA is used.
  if (data != nullptr) {
    if (DoRelayedResponse(peer->Address, peer->Port, data->Data)) return;
    if (!OnTURNDataIndication) return;
    TvxrTURN_ResponseDataIndication indication;
    indication.Data = data->Data;
    indication.PeerIP = peer->Address;
    indication.PeerPort = peer->Port;
    OnTURNDataIndication(this, aSocket, &aMessage, &indication);
  } else if (OnTURNICMPIndication) {
    TvxrTURN_ResponseICMPIndication indication;
    // The ICMP pointer points into aMessage, so it is valid only during the handler.
    indication.ICMP = icmp;
    indication.PeerIP = peer->Address;
    indication.PeerPort = peer->Port;
    OnTURNICMPIndication(this, aSocket, &aMessage, &indication);
  }
}

void TvxrTURNClient_Base::DoResponseSuccess(TvxrSocketConnection* aSocket,
                                            TvxrSTUN_Message& aMessage)
{
  switch (aMessage.Header.MessageType_Method) {
    case stmmAllocate:
      DoAllocateSuccess(aSocket, aMessage);
      break;
    case stmmRefresh:
      DoRefreshSuccess(aSocket, aMessage);
      break;
    case stmmCreatePermission:
      DoCreatePermissionSuccess(aSocket, aMessage);
      break;
    case stmmChannelBind:
      DoChannelBindSuccess(aSocket, aMessage);
      break;
    // Send and Data are sent as indications, so a success for them is ignored.
    case stmmSend:
    case stmmData:
      break;
    default:
      TvxrSTUNClient_Base::DoResponseSuccess(aSocket, aMessage);
      break;
  }
}

void TvxrTURNClient_Base::DoAllocateSuccess(TvxrSocketConnection* socket, TvxrSTUN_Message& message)
{
  const TvxrSTUN_AttributeList& attributes = message.Attributes;
  TvxrTURN_ResponseAllocation result;
  if (const auto* relayed = attributes.GetAttribute(stmaXOR_Relayed_Address)) {
    result.RelayedIP = relayed->Address;
    result.RelayedPort = relayed->Port;
    // Family 2 maps to IPv6; any other value maps to IPv4.
    result.RelayedFamily = relayed->Family == 2 ? ipV6 : ipV4;
  }
  if (socket != nullptr) {
    result.ReflexiveIP = socket->GetIP();
    result.ReflexivePort = static_cast<uint16_t>(socket->GetPort());
    result.LocalIP = socket->GetLocalIP();
    result.LocalPort = static_cast<uint16_t>(socket->GetLocalPort());
  }
  // When present, XOR-MAPPED-ADDRESS replaces the reflexive address taken from the socket above.
  if (const auto* mapped = attributes.GetAttribute(stmaXOR_Mapped_Address)) {
    result.ReflexiveIP = mapped->Address;
    result.ReflexivePort = mapped->Port;
  }
  if (const auto* life = attributes.GetAttribute<TvxrSTUN_Attribute_LIFETIME>(stmaLifetime)) {
    result.Lifetime = life->Lifetime;
  }
  TvxrTURNAllocationInfo info;
  info.RelayedIP = result.RelayedIP;
  info.RelayedPort = result.RelayedPort;
  info.RelayedFamily = result.RelayedFamily;
  info.Lifetime = result.Lifetime;
  if (socket != nullptr) {
    info.LocalIP = socket->GetLocalIP();
    info.LocalPort = static_cast<uint16_t>(socket->GetLocalPort());
    info.Family = socket->GetIPVersion();
    info.PeerIP = socket->GetIP();
    info.PeerPort = static_cast<uint16_t>(socket->GetPort());
  }
  info.LastUpdate = Now();
  info.Username = TURNOptions.Authentication.Username;
  // The info is set whole, so fields from an earlier allocation are not carried over.
  GetAllocation()->SetInfo(info);
  if (OnTURNAllocate) OnTURNAllocate(this, socket, &message, &result);
  // OnTURNAllocate runs before the timer starts. A repeated Allocate success keeps the existing
  // timer.
  DoStartAutoRefresh();
}

void TvxrTURNClient_Base::DoRefreshSuccess(TvxrSocketConnection* socket, TvxrSTUN_Message& message)
{
  const std::shared_ptr<TvxrTURNClient_Allocation> allocation = GetAllocation();
  const int64_t now = Now();
  // LastUpdate moves even when the answer carries no LIFETIME, and then no event is raised.
  allocation->Change([now](TvxrTURNAllocationInfo& info) { info.LastUpdate = now; });
  const auto* life = message.Attributes.GetAttribute<TvxrSTUN_Attribute_LIFETIME>(stmaLifetime);
  if (life == nullptr) return;
  const uint32_t lifetime = life->Lifetime;
  allocation->Change([lifetime](TvxrTURNAllocationInfo& info) { info.Lifetime = lifetime; });
  // The timer stops before OnTURNRefresh, so no tick renews an allocation that is being released.
  if (lifetime == 0) DoStopAutoRefresh();
  TvxrTURN_ResponseRefresh result;
  result.Lifetime = lifetime;
  if (OnTURNRefresh) OnTURNRefresh(this, socket, &message, &result);
  if (lifetime == 0) {
    std::lock_guard lock(AllocationLock_);
    // The reset comes after the event, so the handler still sees the old record. The next
    // GetAllocation makes a new empty one.
    Allocation_.reset();
  }
}

void TvxrTURNClient_Base::DoCreatePermissionSuccess(TvxrSocketConnection* socket,
                                                    TvxrSTUN_Message& message)
{
  const auto request = GetPendingRequests().GetRequest(message);
  TvxrTURN_ResponseCreatePermission result;
  // If no pending request matches, the event still fires with an empty address list.
  if (request) {
    TvxrTURNAllocationPermissions& permissions = GetAllocation()->GetPermissions();
    for (const std::string& address : request->Parameters) {
      permissions.CreateUpdatePermission(address);
      result.IPAddresses.Add(address);
    }
  }
  if (OnTURNCreatePermission) OnTURNCreatePermission(this, socket, &message, &result);
}

void TvxrTURNClient_Base::DoChannelBindSuccess(TvxrSocketConnection* socket,
                                               TvxrSTUN_Message& message)
{
  const auto request = GetPendingRequests().GetRequest(message);
  if (!request || request->Parameters.Count() != 3) return;
  const std::string address = request->Parameters[0];
  const int32_t port = rtl::StrToIntDef(request->Parameters[1], 0);
  const int32_t channel = rtl::StrToIntDef(request->Parameters[2], 0);
  const std::shared_ptr<TvxrTURNClient_Allocation> allocation = GetAllocation();
  // The permission is renewed even if the port or channel below fails to parse.
  if (!address.empty()) allocation->GetPermissions().CreateUpdatePermission(address);
  if (port <= 0 || channel <= 0) return;
  allocation->GetChannels().CreateUpdateChannel(address, static_cast<uint16_t>(port),
                                                static_cast<uint16_t>(channel));
  TvxrTURN_ResponseChannelBind result;
  result.Channel = static_cast<uint16_t>(channel);
  result.IPAddress = address;
  result.Port = static_cast<uint16_t>(port);
  if (OnTURNChannelBind) OnTURNChannelBind(this, socket, &message, &result);
}

bool TvxrTURNClient_Base::DoResponseError(TvxrSTUN_Message& aMessage,
                                          const TvxrSTUNRequestItem& aRequest)
{
  const TvxrStunMessageMethod method = aMessage.Header.MessageType_Method;
  if (!IsTURNMethod(method)) return TvxrSTUNClient_Base::DoResponseError(aMessage, aRequest);
  // A true result means the request was resent with credentials and is not yet final.
  if (RetryWithCredentials(aMessage, aRequest, TURNOptions)) return true;
  // Refused for good: what waits in the tables for this answer goes, so the refresh timer does
  // not ask again every second.
  if (method == stmmCreatePermission) {
    TvxrTURNAllocationPermissions& permissions = GetAllocation()->GetPermissions();
    for (const std::string& address : aRequest.Parameters) permissions.DeletePermission(address);
  } else if (method == stmmChannelBind && aRequest.Parameters.Count() == 3) {
    const int32_t channel = rtl::StrToIntDef(aRequest.Parameters[2], 0);
    if (channel > 0) GetAllocation()->GetChannels().DeleteChannel(static_cast<uint16_t>(channel));
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Auto-refresh

void TvxrTURNClient_Base::DoStartAutoRefresh()
{
  // Enabled is read only here; turning it off later does not stop a running timer.
  if (!TURNOptions.AutoRefresh.Enabled) return;
  std::lock_guard lock(TimerLock_);
  // This is checked under TimerLock_, so once StopThreads has marked the client destroying, no new
  // timer can replace the one DoStopAutoRefresh took away.
  if (IsDestroying()) return;
  if (!AutoRefreshTimer_) {
    AutoRefreshTimer_ = std::make_unique<TvxrTimer>();
    AutoRefreshTimer_->DebugName = "AutoRefresh";
    AutoRefreshTimer_->NotifyEvents = GetNotifyEvents();
    AutoRefreshTimer_->OnTimer = [this](TvxrTimer*) { OnAutoRefreshEvent(); };
    AutoRefreshTimer_->OnException = [this](TvxrTimer*, const Exception& e) {
      OnAutoRefreshExceptionEvent(e);
    };
  }
  // The timer ticks every second; each refresh step decides for itself whether anything is due.
  AutoRefreshTimer_->Interval = 1000;
  if (!AutoRefreshTimer_->GetEnabled()) AutoRefreshTimer_->SetEnabled(true);
}

void TvxrTURNClient_Base::DoStopAutoRefresh()
{
  std::unique_ptr<TvxrTimer> timer;
  {
    std::lock_guard lock(TimerLock_);
    // The timer is moved out under the lock and freed after it is released, so waiting on the
    // timer never happens while TimerLock_ is held.
    timer = std::move(AutoRefreshTimer_);
  }
  FreeTimerAndWait(timer);
}

void TvxrTURNClient_Base::OnAutoRefreshEvent()
{
  if (IsDestroying()) return;
  Guarded([&] {
    // The allocation is checked first, then permissions, then channels. An exception stops the
    // remaining steps for that tick.
    DoRefreshAllocation();
    DoRefreshPermissions();
    DoRefreshChannels();
  });
}

void TvxrTURNClient_Base::OnAutoRefreshExceptionEvent(const Exception& E)
{
  if (IsDestroying()) return;
  DoException(E);
}

void TvxrTURNClient_Base::DoRefreshAllocation()
{
  if (!TURNOptions.AutoRefresh.Allocations.Enabled) return;
  // The refresh asks for the configured lifetime, not the one the server last granted.
  if (Now() >= GetAllocation()->GetNextRefresh()) Refresh(TURNOptions.Allocation.Lifetime);
}

void TvxrTURNClient_Base::DoRefreshPermissions()
{
  if (!TURNOptions.AutoRefresh.Permissions.Enabled) return;
  const int64_t now = Now();
  for (const auto& permission : GetAllocation()->GetPermissions().Snapshot()) {
    // A permission is renewed from 150000 ms (300/2 seconds) before Expires, and asked for again
    // on each tick until a success moves Expires.
    if (now >= permission->Expires - (300 / 2) * 1000) CreatePermission(permission->IPAddress);
  }
}

void TvxrTURNClient_Base::DoRefreshChannels()
{
  if (!TURNOptions.AutoRefresh.Channels.Enabled) return;
  const int64_t now = Now();
  for (const auto& channel : GetAllocation()->GetChannels().Snapshot()) {
    // A channel is rebound from 300000 ms (600/2 seconds) before Expires, and rebound again on
    // each tick until a success moves Expires.
    if (now >= channel->Expires - (600 / 2) * 1000) ChannelBind(channel->PeerIP, channel->PeerPort);
  }
}

}  // namespace ferrowire
