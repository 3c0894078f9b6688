/*
 * Runs a STUN client over UDP or TCP. Outgoing requests are built with a fresh transaction id and
 * optional signing, recorded in Requests_ before they are sent, and on UDP also registered for
 * resending. Incoming bytes are checked against that record, parsed, verified and handed to the
 * On... events. Error responses can trigger a signed retry after a 401/438 challenge, or a move to
 * an alternate server on 3xx. Realm and nonce are shared under CredentialsLock_, and the current
 * TCP target is shared under TCPTargetLock_.
 */
#include "lib/p2p/vxrP2P_STUN_Client.h"

#include "lib/foundation/vxrBase_Helpers.h"

namespace ferrowire {
namespace {

// Only the two response classes must match a pending request; requests and indications are handled
// without one.
bool IsResponse(TvxrStunMessageClass c)
{
  return c == stmcResponseSuccess || c == stmcResponseError;
}

// The transaction id text of raw message bytes (at least 20 of them).
std::string TransactionIdOf(const TBytes& bytes)
{
  // Builds the Requests_ lookup key from the raw bytes, so a response can be matched before it is
  // parsed.
  std::string text;
  // Reads the transaction id bytes from offset 8 up to the end of the header and stops at the
  // first zero byte. A zero at offset 8 yields an empty string.
  for (size_t i = 8; i < STUNHeaderSize; ++i) {
    if (bytes[i] == 0) break;
    text += static_cast<char>(bytes[i]);
  }
  return text;
}

}  // namespace

// Tells the TCP client how many bytes the frame starting at aData takes.
size_t STUNFrameLength(const uint8_t* aData, size_t aSize)
{
  // With fewer than four bytes the length field cannot be read yet, so it returns 0.
  if (aSize < 4) return 0;
  // Bytes 2 and 3 hold a big-endian length. For example, 0x00 0x08 gives 8.
  const size_t length = (static_cast<size_t>(aData[2]) << 8) | aData[3];
  // A first byte with the top two bits clear marks a STUN message, which is the header plus the
  // body length. A length of 8 gives header size + 8.
  if ((aData[0] & 0xC0) == 0) return STUNHeaderSize + length;
  // ChannelData (channel numbers 0x4000 to 0x4FFF): over TCP padded to a multiple of four.
  if (aData[0] >= 0x40 && aData[0] <= 0x4F) return (4 + length + 3) & ~static_cast<size_t>(3);
  // For any other first byte, the whole buffer is taken once it holds at least a header; otherwise
  // the result is 0.
  return aSize >= STUNHeaderSize ? aSize : 0;
}

// ---------------------------------------------------------------------------------------------
// Options

void TvxrSTUNClient_Authentication::Assign(const TvxrSTUNClient_Authentication& source)
{
  Credentials = source.Credentials;
  Username = source.Username;
  Password = source.Password;
}

// Base option fields are always copied. Authentication is copied only when the source is really
// client options, so a plain TvxrSTUN_Options source leaves it unchanged.
void TvxrSTUNClient_Options::Assign(const TvxrSTUN_Options& source)
{
  TvxrSTUN_Options::Assign(source);
  if (const auto* s = dynamic_cast<const TvxrSTUNClient_Options*>(&source)) {
    Authentication.Assign(s->Authentication);
  }
}

// ---------------------------------------------------------------------------------------------
// TvxrSTUNRequestsQueue

std::shared_ptr<TvxrSTUNRequestItem> TvxrSTUNRequestsQueue::MakeRequest(
    const TvxrSTUN_Message& aMessage)
{
  // The record is keyed by transaction id. It keeps the integrity key so that a signed response to
  // this request can be verified later in DoReadBytes.
  auto item = std::make_shared<TvxrSTUNRequestItem>();
  item->ID = aMessage.Header.TransactionIdString();
  item->Method = aMessage.Header.MessageType_Method;
  using Integrity = TvxrSTUN_Attribute_MESSAGE_INTEGRITY;
  const auto* integrity = aMessage.Attributes.GetAttribute<Integrity>(stmaMesssage_Integrity);
  if (integrity != nullptr) item->MessageIntegrityKey = integrity->Key;
  // CreatePermission records the address of every XOR peer address attribute, in order.
  // ChannelBind records address, port and channel as strings. Other methods record no parameters.
  if (item->Method == stmmCreatePermission) {
    for (const auto& attribute : aMessage.Attributes) {
      if (attribute->AttributeType == stmaXOR_Peer_Address) {
        item->Parameters.Add(attribute->Address);
      }
    }
  } else if (item->Method == stmmChannelBind) {
    if (const auto* peer = aMessage.Attributes.GetAttribute(stmaXOR_Peer_Address)) {
      item->Parameters.Add(peer->Address);
      item->Parameters.Add(std::to_string(peer->Port));
    }
    if (const auto* channel = aMessage.Attributes.GetAttribute<TvxrSTUN_Attribute_CHANNEL_NUMBER>(
            stmaChannel_Number)) {
      item->Parameters.Add(std::to_string(channel->Channel));
    }
  }
  return item;
}

// Returns the shared record so the caller can fill in more fields after it is queued.
std::shared_ptr<TvxrSTUNRequestItem> TvxrSTUNRequestsQueue::AddRequest(
    const TvxrSTUN_Message& aMessage)
{
  std::shared_ptr<TvxrSTUNRequestItem> item = MakeRequest(aMessage);
  AddItem(item);
  return item;
}

bool TvxrSTUNRequestsQueue::DeleteRequest(const TvxrSTUN_Message& aMessage)
{
  return DeleteItem(aMessage.Header.TransactionIdString());
}

bool TvxrSTUNRequestsQueue::ExistsRequest(const TvxrSTUN_Message& aMessage)
{
  return GetItem(aMessage.Header.TransactionIdString()) != nullptr;
}

std::shared_ptr<TvxrSTUNRequestItem> TvxrSTUNRequestsQueue::GetRequest(
    const TvxrSTUN_Message& aMessage)
{
  return GetItem(aMessage.Header.TransactionIdString());
}

TBytes TvxrSTUNRequestsQueue::GetMessageIntegrityKey(const std::string& aTransactionId)
{
  const std::shared_ptr<TvxrSTUNRequestItem> item = GetItem(aTransactionId);
  // An unknown transaction id gives an empty key.
  return item ? item->MessageIntegrityKey : TBytes();
}

// ---------------------------------------------------------------------------------------------
// Life

TvxrSTUNClient_Base::TvxrSTUNClient_Base()
    : UDPClient_(std::make_unique<TvxrUDPCLient_Base>()),
      TCPClient_(std::make_unique<TvxrSTUNTCPClient>())
{
  // With this the TCP client can split its byte stream into single STUN or ChannelData frames
  // before OnBinary fires.
  TCPClient_->FrameLength = STUNFrameLength;
  // Leaves room for a header plus the largest length the 16-bit field can express, 65535.
  TCPClient_->MaxPendingBytes = STUNHeaderSize + 0x10000;
  // Every callback captures this. The destructor stops both transports so none fires on a
  // destroyed client.
  TCPClient_->OnBinary = [this](TvxrTCPConnection* connection, rtl::MemoryStream& data) {
    DoTCPBinary(connection, data.Bytes());
  };
  TCPClient_->OnException = [this](TvxrTCPConnection*, const Exception& e) { DoTCPException(e); };
  UDPClient_->SetRetransmissionOptions(RetransmissionOptions_);
  UDPClient_->OnUDPRead = [this](TvxrUDPComponent*, TvxrUDPSocket* socket, const TBytes& bytes) {
    DoUDPRead(socket, bytes);
  };
  UDPClient_->OnUDPException = [this](TvxrUDPComponent*, TvxrUDPSocket*, const Exception& e) {
    DoUDPException(e);
  };
  UDPClient_->OnRetransmissionTimeout = [this](void*, const TBytes& bytes, const std::string& ip,
                                               uint16_t port) {
    DoRetransmissionTimeout(bytes, ip, port);
  };
  // Goes through SetPort so both transports start on the same port.
  SetPort(3478);
}

TvxrSTUNClient_Base::~TvxrSTUNClient_Base()
{
  StopTransports();
}

void TvxrSTUNClient_Base::CloseTCPTransport()
{
  TCPClient_->Shutdown();
}

void TvxrSTUNClient_Base::StopTransports()
{
  // Marks the client first, so handlers that race the shutdown see IsDestroying and return early.
  MarkDestroying();
  if (!UDPClient_) return;
  UDPClient_->MarkDestroying();
  UDPClient_->StopThreads();
  TCPClient_->Shutdown();
}

// ---------------------------------------------------------------------------------------------
// Properties

std::string TvxrSTUNClient_Base::GetHost() const
{
  return UDPClient_->GetHost();
}

// Host, port and IP version are written to both transports, but the getters read only the UDP
// client.
void TvxrSTUNClient_Base::SetHost(const std::string& value)
{
  UDPClient_->SetHost(value);
  TCPClient_->Host = value;
}

int32_t TvxrSTUNClient_Base::GetPort() const
{
  return UDPClient_->GetPort();
}

void TvxrSTUNClient_Base::SetPort(int32_t value)
{
  UDPClient_->SetPort(value);
  TCPClient_->Port = value;
}

TwsIPVersion TvxrSTUNClient_Base::GetIPVersion() const
{
  return UDPClient_->GetIPVersion();
}

void TvxrSTUNClient_Base::SetIPVersion(TwsIPVersion value)
{
  UDPClient_->SetIPVersion(value);
  TCPClient_->IPVersion = value;
}

TwsNotifyEvent TvxrSTUNClient_Base::GetNotifyEvents() const
{
  return UDPClient_->GetNotifyEvents();
}

void TvxrSTUNClient_Base::SetNotifyEvents(TwsNotifyEvent value)
{
  UDPClient_->SetNotifyEvents(value);
  TCPClient_->SetNotifyEvents(value);
}

// The copy kept here is what SendRequestMessage reads for Enabled and MaxRetries.
void TvxrSTUNClient_Base::SetRetransmissionOptions(const TvxrUDPRetransmission_Options& value)
{
  RetransmissionOptions_.Assign(value);
  UDPClient_->SetRetransmissionOptions(RetransmissionOptions_);
}

std::string TvxrSTUNClient_Base::GetRealm() const
{
  std::lock_guard lock(CredentialsLock_);
  return Realm_;
}

std::string TvxrSTUNClient_Base::GetNonce() const
{
  std::lock_guard lock(CredentialsLock_);
  return Nonce_;
}

void TvxrSTUNClient_Base::StoreRealmNonce(const std::string& aRealm, const std::string& aNonce)
{
  std::lock_guard lock(CredentialsLock_);
  // Realm and nonce are written under one lock so they change together.
  Realm_ = aRealm;
  Nonce_ = aNonce;
}

TvxrUDPCLient_Base& TvxrSTUNClient_Base::GetUDPClient()
{
  // The log settings are pushed each time the UDP client is fetched, so changes to LogFile take
  // effect on the next send.
  UDPClient_->SetLogFile(LogFile);
  return *UDPClient_;
}

TvxrSTUNTCPClient& TvxrSTUNClient_Base::GetTCPClient()
{
  TvxrTCPLogFile& log = TCPClient_->GetLogFile();
  // The file name is copied only while TCP logging is disabled; the enabled flag always follows
  // LogFile.
  if (!log.Enabled) log.FileName = LogFile.FileName;
  log.Enabled = LogFile.Enabled;
  return *TCPClient_;
}

// ---------------------------------------------------------------------------------------------
// Public operations

void TvxrSTUNClient_Base::SendRequest()
{
  // Sends a Binding request with no extra attributes, as attempt 0.
  Guarded([&] { SendToServer(stmmBinding, {}, 0); });
}

void TvxrSTUNClient_Base::WriteData(const TBytes& aBytes)
{
  Guarded([&] { DoWriteBytes(aBytes); });
}

void TvxrSTUNClient_Base::WriteData(const std::string& aIPAddress, uint16_t aPort,
                                    const TBytes& aBytes)
{
  Guarded([&] { DoWriteBytesTo(aIPAddress, aPort, aBytes); });
}

// ---------------------------------------------------------------------------------------------
// Building and sending

void TvxrSTUNClient_Base::BuildRequest(const TvxrSTUNClient_Options& aOptions,
                                       TvxrStunMessageClass aClass, TvxrStunMessageMethod aMethod,
                                       TvxrSTUN_Message& aMessage, TvxrSTUN_Attributes aAttributes)
{
  aMessage.Header.MessageType_Class = aClass;
  aMessage.Header.MessageType_Method = aMethod;
  aMessage.Header.MagicCookie = STUNMagicCookie;
  aMessage.Header.MessageLength = 0;
  // Each build gets a new transaction id, so a retried request never reuses its predecessor's
  // record.
  NewTransactionId("", aMessage.Header.TransactionId);
  aMessage.Fingerprint = aOptions.Fingerprint ? stfsFingerprintValid : stfsNone;
  // Only short-term credentials are set here. Long-term signing needs realm and nonce and is
  // applied afterwards through SetCredentials.
  aMessage.Credentials = aOptions.Authentication.Credentials == stauShortTermCredential
                             ? stauShortTermCredential
                             : stauNone;
  for (auto& attribute : aAttributes) {
    // Addresses are masked with the transaction id of the message that carries them.
    if (auto* xored = dynamic_cast<TvxrSTUN_Attribute_XOR_MAPPED_ADDRESS*>(attribute.get())) {
      xored->TransactionId = aMessage.Header.TransactionId;
    }
    aMessage.Attributes.Add(std::move(attribute));
  }
  // SOFTWARE goes after the caller's attributes.
  if (aOptions.Software) {
    aMessage.Attributes.Add<TvxrSTUN_Attribute_SOFTWARE>()->Software = LibrarySoftware;
  }
}

void TvxrSTUNClient_Base::SetCredentials(const TvxrSTUNClient_Options& aOptions,
                                         TvxrSTUN_Message& aMessage, const std::string& aRealm,
                                         const std::string& aNonce)
{
  aMessage.Username = aOptions.Authentication.Username;
  aMessage.Password = aOptions.Authentication.Password;
  aMessage.Realm = aRealm;
  aMessage.Nonce = aNonce;
  // Unlike BuildRequest, this copies whatever credential kind is configured, long-term included.
  aMessage.Credentials = aOptions.Authentication.Credentials;
}

void TvxrSTUNClient_Base::DoBuildRequest(TvxrStunMessageMethod aMethod, TvxrSTUN_Message& aMessage,
                                         TvxrSTUN_Attributes aAttributes)
{
  BuildRequest(STUNOptions, stmcRequest, aMethod, aMessage, std::move(aAttributes));
}

void TvxrSTUNClient_Base::DoSetCredentials(TvxrSTUN_Message& aMessage, const std::string& aRealm,
                                           const std::string& aNonce)
{
  SetCredentials(STUNOptions, aMessage, aRealm, aNonce);
}

// The method is ignored; every method uses STUNOptions.
const TvxrSTUNClient_Options& TvxrSTUNClient_Base::DoCredentialOptions(TvxrStunMessageMethod) const
{
  return STUNOptions;
}

void TvxrSTUNClient_Base::SendBuilt(TvxrStunMessageMethod aMethod,
                                    const TvxrSTUN_AttributesFactory& aAttributes,
                                    const std::string* aRealm, const std::string* aNonce,
                                    int attempts)
{
  // The pending record keeps the factory: a request built here can be sent again.
  const TvxrSTUN_AttributesFactory factory =
      aAttributes ? aAttributes : [] { return TvxrSTUN_Attributes(); };
  TvxrSTUN_Message message;
  message.MessageType = stmtClientRequest;
  DoBuildRequest(aMethod, message, factory());
  // aNonce is dereferenced whenever aRealm is set, so callers pass both or neither.
  if (aRealm != nullptr) DoSetCredentials(message, *aRealm, *aNonce);
  SendRequestMessage(message, {}, 0, factory, attempts);
}

void TvxrSTUNClient_Base::DoSendRequestPlain(TvxrStunMessageMethod aMethod,
                                             const TvxrSTUN_AttributesFactory& aAttributes)
{
  SendBuilt(aMethod, aAttributes, nullptr, nullptr, 0);
}

void TvxrSTUNClient_Base::DoSendRequestLongTerm(TvxrStunMessageMethod aMethod,
                                                const std::string& aRealm,
                                                const TvxrSTUN_AttributesFactory& aAttributes,
                                                const std::string& aNonce)
{
  SendBuilt(aMethod, aAttributes, &aRealm, &aNonce, 0);
  // Stores the realm and nonce after sending, so later SendToServer calls sign with them too.
  StoreRealmNonce(aRealm, aNonce);
}

void TvxrSTUNClient_Base::SendToServer(TvxrStunMessageMethod aMethod,
                                       const TvxrSTUN_AttributesFactory& aAttributes, int attempts)
{
  const std::string realm = GetRealm();
  const std::string nonce = GetNonce();
  // Signs only when long-term credentials are configured and both realm and nonce are known.
  // Otherwise the request goes unsigned until a 401/438 lets RetryWithCredentials store them.
  if (DoCredentialOptions(aMethod).Authentication.Credentials == stauLongTermCredential &&
      !realm.empty() && !nonce.empty()) {
    SendBuilt(aMethod, aAttributes, &realm, &nonce, attempts);
  } else {
    SendBuilt(aMethod, aAttributes, nullptr, nullptr, attempts);
  }
}

// Makes the same signing decision as SendToServer, but fills the caller's message without
// recording or sending it.
void TvxrSTUNClient_Base::BuildForServer(TvxrStunMessageMethod aMethod,
                                         TvxrSTUN_Attributes aAttributes,
                                         TvxrSTUN_Message& aMessage)
{
  const std::string realm = GetRealm();
  const std::string nonce = GetNonce();
  aMessage.MessageType = stmtClientRequest;
  DoBuildRequest(aMethod, aMessage, std::move(aAttributes));
  if (DoCredentialOptions(aMethod).Authentication.Credentials == stauLongTermCredential &&
      !realm.empty() && !nonce.empty()) {
    DoSetCredentials(aMessage, realm, nonce);
  }
}

void TvxrSTUNClient_Base::SendRequestWrapped(TvxrSTUN_Message& aMessage,
                                             const std::function<TBytes(const TBytes&)>& aWrap)
{
  // No factory is passed, so RetryWithCredentials and DoTryAlternate will not resend this request.
  SendRequestMessage(aMessage, {}, 0, {}, 0, aWrap);
}

void TvxrSTUNClient_Base::DoSendRequest(TvxrSTUN_Message& aMessage, const std::string& aIPAddress,
                                        uint16_t aPort)
{
  SendRequestMessage(aMessage, aIPAddress, aPort, {}, 0);
}

void TvxrSTUNClient_Base::SendRequestMessage(TvxrSTUN_Message& aMessage,
                                             const std::string& aIPAddress, uint16_t aPort,
                                             const TvxrSTUN_AttributesFactory& aAttributes,
                                             int attempts,
                                             const std::function<TBytes(const TBytes&)>& aWrap)
{
  // The hook may change the message before it is serialized. When aWrap is given, the wrapped
  // bytes are what get sent and resent.
  if (OnSTUNBeforeSend) OnSTUNBeforeSend(this, &aMessage);
  const TBytes bytes = aWrap ? aWrap(aMessage.Write()) : aMessage.Write();
  const std::string id = aMessage.Header.TransactionIdString();
  // A request is recorded (and registered for resending) before it leaves: its response may
  // arrive before the send call returns. An indication gets no answer and is sent once.
  const bool request = aMessage.Header.MessageType_Class == stmcRequest;
  TvxrUDPRetransmissions* engine = nullptr;
  if (request) {
    std::shared_ptr<TvxrSTUNRequestItem> item = TvxrSTUNRequestsQueue::MakeRequest(aMessage);
    item->Attributes = aAttributes;
    item->Attempts = attempts;
    // The nonce is kept only for a long-term signed request. RetryWithCredentials uses it to spot
    // a repeat challenge on the same nonce.
    if (!item->MessageIntegrityKey.empty() && aMessage.Credentials == stauLongTermCredential) {
      item->Nonce = aMessage.Nonce;
    }
    Requests_.AddItem(std::move(item));
    // Resends are registered only for UDP with retransmission enabled.
    if (GetTransport() == stunUDP && RetransmissionOptions_.Enabled) {
      engine = UDPClient_->GetRetransmissions();
      if (engine != nullptr) {
        auto resend = std::make_shared<TvxrUDPRetransmissionItem>();
        resend->ID = id;
        // The resend entry holds the exact bytes, so every resend carries the same transaction id
        // and matches the same record.
        resend->Bytes = bytes;
        resend->IPAddress = aIPAddress;
        resend->Port = aPort;
        resend->MaxRetries = RetransmissionOptions_.MaxRetries;
        engine->AddItem(std::move(resend));
      }
    }
  }
  try {
    // An empty address sends to the configured server.
    if (aIPAddress.empty()) {
      DoWriteBytes(bytes);
    } else {
      DoWriteBytesTo(aIPAddress, aPort, bytes);
    }
  } catch (...) {
    // A failed send leaves neither a pending record nor a resend entry behind, then the exception
    // propagates.
    if (request) {
      Requests_.DeleteItem(id);
      if (engine != nullptr) engine->DeleteItem(id);
    }
    throw;
  }
}

void TvxrSTUNClient_Base::DoSendResponse(TvxrSTUN_Message& aMessage, const std::string& aIPAddress,
                                         uint16_t aPort)
{
  // Responses are neither recorded nor resent.
  const TBytes bytes = aMessage.Write();
  if (aIPAddress.empty()) {
    DoWriteBytes(bytes);
  } else {
    DoWriteBytesTo(aIPAddress, aPort, bytes);
  }
}

void TvxrSTUNClient_Base::DoWriteBytes(const TBytes& aBytes)
{
  if (GetTransport() == stunTCP) {
    DoWriteBytesTCP(GetHost(), GetPort(), aBytes);
    return;
  }
  GetUDPClient().WriteData(aBytes);
}

void TvxrSTUNClient_Base::DoWriteBytesTo(const std::string& aIPAddress, uint16_t aPort,
                                         const TBytes& aBytes)
{
  if (GetTransport() == stunTCP) {
    DoWriteBytesTCP(aIPAddress, aPort, aBytes);
    return;
  }
  GetUDPClient().WriteData(aIPAddress, aPort, aBytes);
}

// The TCP connection is reused while messages go to the same host and port. For example, with
// target A:3478 and a message to B:3478, the connection to A is closed and one to B is opened.
void TvxrSTUNClient_Base::DoWriteBytesTCP(const std::string& aHost, int32_t aPort,
                                          const TBytes& aBytes)
{
  TvxrSTUNTCPClient& tcp = GetTCPClient();
  bool elsewhere;
  {
    std::lock_guard lock(TCPTargetLock_);
    elsewhere = TCPTargetHost_ != aHost || TCPTargetPort_ != aPort;
  }
  // A connection to another server (the configured one moved, or the message is addressed
  // elsewhere) is ended before the message goes out.
  if (elsewhere && tcp.GetActive()) tcp.SetActive(false);
  if (!tcp.GetActive()) {
    tcp.Host = aHost;
    tcp.Port = aPort;
    tcp.IPVersion = GetIPVersion();
    {
      std::lock_guard lock(TCPTargetLock_);
      TCPTargetHost_ = aHost;
      TCPTargetPort_ = aPort;
    }
    // If the connection is still inactive after Connect, the bytes below are not written and
    // nothing is thrown here.
    tcp.Connect(10000);
  }
  if (tcp.GetActive()) tcp.WriteData(aBytes);
}

void TvxrSTUNClient_Base::DoTCPClose()
{
  // Only acts when TCP is the current transport.
  if (GetTransport() == stunTCP) TCPClient_->SetActive(false);
}

// ---------------------------------------------------------------------------------------------
// Receiving

void TvxrSTUNClient_Base::DoUDPRead(TvxrUDPSocket* aSocket, const TBytes& aBytes)
{
  if (IsDestroying()) return;
  Guarded([&] {
    // Empty datagrams and those whose first byte fails IsSTUNFirstByte are ignored without error.
    if (!aBytes.empty() && IsSTUNFirstByte(aBytes[0])) DoReadBytes(aSocket, aBytes);
  });
}

void TvxrSTUNClient_Base::DoUDPException(const Exception& E)
{
  if (IsDestroying()) return;
  if (OnSTUNException) OnSTUNException(this, E);
}

void TvxrSTUNClient_Base::DoTCPBinary(TvxrSocketConnection* aSocket, const TBytes& aBytes)
{
  if (IsDestroying()) return;
  Guarded([&] {
    // TCP frames skip the first-byte filter, so a frame with the top two bits set reaches
    // DoReadBytes, which throws.
    if (!aBytes.empty()) DoReadBytes(aSocket, aBytes);
  });
}

void TvxrSTUNClient_Base::DoTCPException(const Exception& E)
{
  if (IsDestroying()) return;
  if (OnSTUNException) OnSTUNException(this, E);
}

void TvxrSTUNClient_Base::DoRetransmissionTimeout(const TBytes& aBytes,
                                                  const std::string& aIPAddress, uint16_t aPort)
{
  if (IsDestroying()) return;
  // The event runs first. The record is then removed so that an answer arriving later is dropped
  // in DoReadBytes.
  if (OnRetransmissionTimeout) OnRetransmissionTimeout(this, aBytes, aIPAddress, aPort);
  // The request has been given up: an answer that still comes is dropped.
  if (aBytes.size() >= STUNHeaderSize) Requests_.DeleteItem(TransactionIdOf(aBytes));
}

// Peeks at raw bytes without parsing. It is true only for a success or error response whose
// transaction id has a pending record.
bool TvxrSTUNClient_Base::AnswersPendingRequest(const TBytes& aBytes)
{
  if (aBytes.size() < STUNHeaderSize || !IsSTUNFirstByte(aBytes[0])) return false;
  const auto cls = static_cast<TvxrStunMessageClass>(MessageTypeToClass(ReadUInt16BE(aBytes, 0)));
  return IsResponse(cls) && Requests_.GetItem(TransactionIdOf(aBytes)) != nullptr;
}

void TvxrSTUNClient_Base::DoReadBytes(TvxrSocketConnection* aSocket, const TBytes& aBytes)
{
  // Input shorter than a header is dropped without error.
  if (aBytes.size() < STUNHeaderSize) return;
  if ((aBytes[0] & 0xC0) != 0) throw Exception(texts::InvalidHeaderFormat);

  // A response that answers no pending request (a late duplicate, the answer to a request
  // given up) is dropped before it is read.
  const auto cls = static_cast<TvxrStunMessageClass>(MessageTypeToClass(ReadUInt16BE(aBytes, 0)));
  const std::string id = TransactionIdOf(aBytes);
  std::shared_ptr<TvxrSTUNRequestItem> pending;
  if (IsResponse(cls)) {
    pending = Requests_.GetItem(id);
    if (!pending) return;
  }

  TvxrSTUN_Message message;
  message.MessageType = stmtClientRequest;
  // During Read the integrity key is looked up from the pending record by transaction id, and the
  // ICE hooks supply passwords.
  message.OnRequestMessageIntegrityKey = [this](void*, const std::string& aId, TBytes& key) {
    DoRequestMessageIntegrityKey(aId, key);
  };
  message.OnICEValidateMessageIntegrity = [this](void*, const std::string& user,
                                                 std::string& password) {
    DoICEValidateMessageIntegrity(user, password);
  };
  message.OnICERequestMessageIntegrityPassword = [this](void*, TvxrSTUN_Message* m,
                                                        std::string& password) {
    DoICERequestMessageIntegrityPassword(m, password);
  };
  message.Read(aBytes);

  // A failed fingerprint or integrity check throws before any resend is cancelled, so a rejected
  // response leaves resends running.
  if (message.Fingerprint == stfsFingerprintInvalid) throw Exception(texts::InvalidFingerprint);
  if (message.MessageIntegrity == stisMessageIntegrityInvalid ||
      message.MessageIntegrity == stisMessageIntegrityInvalidRequest) {
    throw Exception(texts::InvalidMessageIntegrity);
  }
  // A success response to a signed request proves itself with the same key.
  if (cls == stmcResponseSuccess && !pending->MessageIntegrityKey.empty() &&
      message.MessageIntegrity != stisMessageIntegrityValid) {
    throw Exception(texts::InvalidMessageIntegrity);
  }

  if (RetransmissionOptions_.Enabled) {
    if (TvxrUDPRetransmissions* engine = UDPClient_->GetRetransmissions()) engine->DeleteItem(id);
  }
  Dispatch(aSocket, message);
}

// After a response handler runs, the record is deleted even if the handler throws.
void TvxrSTUNClient_Base::Dispatch(TvxrSocketConnection* aSocket, TvxrSTUN_Message& aMessage)
{
  const std::string id = aMessage.Header.TransactionIdString();
  switch (aMessage.Header.MessageType_Class) {
    case stmcRequest:
      DoRequest(aSocket, aMessage);
      break;
    case stmcIndication:
      DoIndication(aSocket, aMessage);
      break;
    case stmcResponseSuccess: {
      if (!Requests_.GetItem(id)) return;
      try {
        DoResponseSuccess(aSocket, aMessage);
      } catch (...) {
        Requests_.DeleteItem(id);
        throw;
      }
      Requests_.DeleteItem(id);
      break;
    }
    case stmcResponseError: {
      const std::shared_ptr<TvxrSTUNRequestItem> request = Requests_.GetItem(id);
      if (!request) return;
      try {
        // A true result means a retry was sent. The retry carries a new transaction id, so
        // deleting this record afterwards does not affect it.
        if (!DoResponseError(aMessage, *request)) {
          TvxrSTUN_ResponseError error;
          if (const auto* code =
                  aMessage.Attributes.GetAttribute<TvxrSTUN_Attribute_ERROR_CODE>(stmaError_Code)) {
            error.Code = code->Code;
            error.Reason = code->Reason;
          }
          // A 3xx code that DoTryAlternate acts on counts as redirected, and the error event is
          // then suppressed.
          const bool redirected =
              error.Code >= 300 && error.Code <= 399 && DoTryAlternate(aMessage, *request);
          if (!redirected && OnSTUNResponseError) {
            OnSTUNResponseError(this, aSocket, &aMessage, &error);
          }
        }
      } catch (...) {
        Requests_.DeleteItem(id);
        throw;
      }
      Requests_.DeleteItem(id);
      break;
    }
  }
}

void TvxrSTUNClient_Base::DoRequest(TvxrSocketConnection* aSocket, TvxrSTUN_Message& aMessage)
{
  // An incoming request with no handler throws. The handler gets an empty address and port 0.
  if (!OnICERequestBinding) throw Exception(texts::InvalidMessageClassIdentifier);
  OnICERequestBinding(this, aSocket, &aMessage, {}, 0);
}

void TvxrSTUNClient_Base::DoResponseSuccess(TvxrSocketConnection* aSocket,
                                            TvxrSTUN_Message& aMessage)
{
  if (!OnSTUNResponseSuccess) return;
  TvxrSTUN_ResponseBinding binding;
  // XOR-MAPPED-ADDRESS is preferred and MAPPED-ADDRESS is the fallback. Family 2 gives ipV6; any
  // other value gives ipV4.
  const TvxrSTUN_Attribute* mapped = aMessage.Attributes.GetAttribute(stmaXOR_Mapped_Address);
  if (mapped == nullptr) mapped = aMessage.Attributes.GetAttribute(stmaMapped_Address);
  if (mapped != nullptr) {
    binding.IPVersion = mapped->Family == 2 ? ipV6 : ipV4;
    binding.RemoteIP = mapped->Address;
    binding.RemotePort = mapped->Port;
    if (aSocket != nullptr) {
      binding.LocalIP = aSocket->GetLocalIP();
      binding.LocalPort = static_cast<uint16_t>(aSocket->GetLocalPort());
    }
  }
  OnSTUNResponseSuccess(this, aSocket, &aMessage, &binding);
}

// For example, an unsigned request answered by 401 with realm R and nonce N stores R and N and
// resends signed as attempt 1. If a second 401 still carries N, it equals the nonce recorded with
// the signed request, so the error is reported instead.
bool TvxrSTUNClient_Base::RetryWithCredentials(TvxrSTUN_Message& aMessage,
                                               const TvxrSTUNRequestItem& aRequest,
                                               const TvxrSTUNClient_Options& aOptions)
{
  if (aOptions.Authentication.Credentials != stauLongTermCredential) return false;
  const auto* code =
      aMessage.Attributes.GetAttribute<TvxrSTUN_Attribute_ERROR_CODE>(stmaError_Code);
  if (code == nullptr || (code->Code != 401 && code->Code != 438)) return false;
  const auto* realm = aMessage.Attributes.GetAttribute<TvxrSTUN_Attribute_REALM>(stmaRealm);
  const auto* nonce = aMessage.Attributes.GetAttribute<TvxrSTUN_Attribute_NONCE>(stmaNonce);
  if (realm != nullptr || nonce != nullptr) {
    std::lock_guard lock(CredentialsLock_);
    if (realm != nullptr) Realm_ = realm->Realm;
    // A response without NONCE clears the stored nonce, which then ends the retry below. A
    // response without REALM keeps the old realm.
    Nonce_ = nonce != nullptr ? nonce->Nonce : std::string();
  }
  const std::string knownRealm = GetRealm();
  const std::string knownNonce = GetNonce();
  if (knownRealm.empty() || knownNonce.empty()) return false;
  // Signed with this very nonce already: the credentials themselves were refused.
  if (!aRequest.Nonce.empty() && aRequest.Nonce == knownNonce) return false;
  // Requests without a factory and those already at MaxAttempts are not retried.
  if (!aRequest.Attributes || aRequest.Attempts >= MaxAttempts) return false;
  SendToServer(aRequest.Method, aRequest.Attributes, aRequest.Attempts + 1);
  return true;
}

bool TvxrSTUNClient_Base::DoResponseError(TvxrSTUN_Message& aMessage,
                                          const TvxrSTUNRequestItem& aRequest)
{
  return RetryWithCredentials(aMessage, aRequest, STUNOptions);
}

// Moves the configured server for both transports for good. The next TCP write then reconnects,
// because the target differs.
bool TvxrSTUNClient_Base::DoTryAlternate(TvxrSTUN_Message& aMessage,
                                         const TvxrSTUNRequestItem& aRequest)
{
  const TvxrSTUN_Attribute* alternate = aMessage.Attributes.GetAttribute(stmaAlternate_Server);
  if (alternate == nullptr || alternate->Address.empty()) return false;
  if (!aRequest.Attributes || aRequest.Attempts >= MaxAttempts) return false;
  // The redirect is followed only if ALTERNATE-SERVER has an address and the request is still
  // eligible for retry.
  SetHost(alternate->Address);
  SetPort(alternate->Port);
  SetIPVersion(alternate->Family == 2 ? ipV6 : ipV4);
  SendToServer(aRequest.Method, aRequest.Attributes, aRequest.Attempts + 1);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Hooks

void TvxrSTUNClient_Base::DoRequestMessageIntegrityKey(const std::string& aTransactionId,
                                                       TBytes& aKey)
{
  // This is the key copied from the request in MakeRequest; an unknown id gives an empty key.
  aKey = Requests_.GetMessageIntegrityKey(aTransactionId);
}

void TvxrSTUNClient_Base::DoICEValidateMessageIntegrity(const std::string& aUsername,
                                                        std::string& Password)
{
  if (OnICEValidateMessageIntegrity) OnICEValidateMessageIntegrity(this, aUsername, Password);
}

void TvxrSTUNClient_Base::DoICERequestMessageIntegrityPassword(TvxrSTUN_Message* aMessage,
                                                               std::string& Password)
{
  if (OnICERequestMessageIntegrityPassword) {
    OnICERequestMessageIntegrityPassword(this, aMessage, Password);
  }
}

// Reports the error and then closes TCP. Each step swallows its own exceptions so the function can
// stay noexcept.
void TvxrSTUNClient_Base::DoException(const Exception& E) noexcept
{
  try {
    if (OnSTUNException) OnSTUNException(this, E);
  } catch (...) {
  }
  try {
    DoTCPClose();
  } catch (...) {
  }
}

}  // namespace ferrowire
