// The server's side of the load-balancer link: the link itself, the registration after it
// connects, the connection reports, writes by GUID that fall back to the balancer, and the
// balancer's write and broadcast requests.

#include <mutex>

#include "lib/endpoints/vxrWebSocket_LoadBalancer_Client.h"
#include "lib/endpoints/vxrWebSocket_Server.h"
#include "lib/foundation/vxrWebSocket_Helpers.h"

namespace ferrowire {

// Returns the current link under the lock without ever creating one, so it yields null both before
// the first GetClientLoadBalancer call and after DoFreeLoadBalancer has taken the link away.
std::shared_ptr<TvxrWSLoadBalancerClient> TvxrWSServer_Indy_Base::GetLoadBalancerIfMade()
{
  std::lock_guard lock(LoadBalancerLock_);
  return ClientLoadBalancer_;
}

std::shared_ptr<TvxrWSLoadBalancerClient> TvxrWSServer_Indy_Base::GetClientLoadBalancer()
{
  std::lock_guard lock(LoadBalancerLock_);
  // Creates the link at most once: an existing link is returned as is, and once the link has been
  // freed or the server is destroying, the result stays null (or whatever is still held), so no
  // new link is built during teardown.
  if (ClientLoadBalancer_ || LoadBalancerFreed_ || IsDestroying()) return ClientLoadBalancer_;
  auto link = std::make_shared<TvxrWSLoadBalancerClient>();
  link->Name = "LoadBalancer";
  link->Host = LoadBalancer.Host;
  link->Port = LoadBalancer.Port;
  // Only a positive AutoRestart turns the watchdog on and sets its interval; zero or a negative
  // value leaves the watchdog as the new link has it.
  if (LoadBalancer.AutoRestart > 0) {
    link->WatchDog.Interval = LoadBalancer.AutoRestart;
    link->WatchDog.Enabled = true;
  }
  // The handlers run on the link's read thread; a server being destroyed ignores them.
  link->OnConnect = [this](TvxrWSConnection*) {
    if (!IsDestroying()) DoLBConnect();
  };
  link->OnDisconnect = [this](TvxrWSConnection*, int32_t) {
    if (!IsDestroying()) DoLBDisconnect();
  };
  link->OnError = [this](TvxrWSConnection*, const std::string& error) {
    if (!IsDestroying()) DoLBError(error);
  };
  link->OnException = [this](TvxrWSConnection*, const Exception& e) {
    if (!IsDestroying()) DoLBException(e);
  };
  link->OnWriteDataText = [this](const std::string& guid, const std::string& text) {
    if (!IsDestroying()) DoLBWriteText(guid, text);
  };
  link->OnWriteDataBinary = [this](const std::string& guid, rtl::Stream& stream) {
    if (!IsDestroying()) DoLBWriteStream(guid, stream);
  };
  link->OnBroadCastText = [this](const std::string& text, const std::string& channel,
                                 const std::string& protocol, const std::string& exclude,
                                 const std::string& include) {
    if (!IsDestroying()) DoLBBroadcastText(text, channel, protocol, exclude, include);
  };
  link->OnBroadCastBinary = [this](rtl::Stream& stream, const std::string& channel,
                                   const std::string& protocol, const std::string& exclude,
                                   const std::string& include, int32_t size,
                                   TwsStreaming streaming) {
    if (!IsDestroying()) {
      DoLBBroadcastBinary(stream, channel, protocol, exclude, include, size, streaming);
    }
  };
  // The link is stored while the lock is still held, so two threads calling at once both get the
  // same link rather than two.
  ClientLoadBalancer_ = std::move(link);
  return ClientLoadBalancer_;
}

void TvxrWSServer_Indy_Base::DoFreeLoadBalancer()
{
  std::shared_ptr<TvxrWSLoadBalancerClient> link;
  {
    std::lock_guard lock(LoadBalancerLock_);
    // The flag is set in the same locked step that takes the link, so a later
    // GetClientLoadBalancer sees it and returns null instead of building a fresh link.
    LoadBalancerFreed_ = true;
    link = std::move(ClientLoadBalancer_);
  }
  // The last holder destroys the link, joining its threads; from here on the link's events
  // find the server destroying and do nothing.
  link.reset();
}

// ---------------------------------------------------------------------------------------------
// Registration

void TvxrWSServer_Indy_Base::DoLBConnect()
{
  // Registration order: the user hook first, then this server's GUID, its bindings, one report per
  // live connection, and the ready message last, after everything else has been sent.
  if (OnLoadBalancerConnect) OnLoadBalancerConnect(this);
  DoLBServerData();
  DoLBBindings();
  DoLBAllConnections();
  DoLBReady();
}

void TvxrWSServer_Indy_Base::DoLBDisconnect()
{
  if (OnLoadBalancerDisconnect) OnLoadBalancerDisconnect(this);
}

void TvxrWSServer_Indy_Base::DoLBError(const std::string& aError)
{
  if (OnLoadBalancerError) OnLoadBalancerError(this, aError);
}

void TvxrWSServer_Indy_Base::DoLBException(const Exception& E)
{
  if (OnLoadBalancerError) OnLoadBalancerError(this, E.Message);
}

void TvxrWSServer_Indy_Base::DoLBServerData()
{
  // Like the other registration steps, this uses GetLoadBalancerIfMade, so these steps never
  // create a link and simply do nothing when there is none.
  const auto link = GetLoadBalancerIfMade();
  if (!link) return;
  TvxrWSLoadBalancerServerData data;
  data.FGuid = LoadBalancer.Guid;
  link->WriteData(data.Write());
}

void TvxrWSServer_Indy_Base::DoLBBindings()
{
  const auto link = GetLoadBalancerIfMade();
  if (!link) return;
  TvxrWSLoadBalancerServerBinding binding;
  // Auto-registered bindings come from the TCP server's listening sockets; a binding counts as SSL
  // exactly when its port equals SSLOptions.Port, so a socket on 443 with SSLOptions.Port 443 is
  // reported with FSSL true.
  if (LoadBalancer.AutoRegisterBindings) {
    for (const net::SocketBinding& bound : GetTCPServer().ListeningBindings()) {
      binding.Clear();
      binding.FHost = bound.IP;
      binding.FPort = bound.Port;
      binding.FSSL = bound.Port == SSLOptions.Port;
      link->WriteData(binding.Write());
    }
  }
  // Configured entries are parsed one by one into the reused binding message, which is cleared
  // first; an entry that fails to parse, or whose port throws, is skipped and the remaining
  // entries are still sent.
  for (const std::string& entry : LoadBalancer.Bindings) {
    binding.Clear();
    int port = 0;
    try {
      if (!ParseSchemeHostPort(entry, binding.FHost, port, binding.FSSL)) continue;
    } catch (const Exception&) {
      continue;  // a port that is no number
    }
    binding.FPort = port;
    link->WriteData(binding.Write());
  }
}

void TvxrWSServer_Indy_Base::GetLBClientConnection(TvxrWSConnection& aConnection, bool aActive,
                                                   TvxrWSLoadBalancerClientConnection& aMessage)
{
  // Clear comes first because the caller reuses one message across many connections.
  aMessage.Clear();
  aMessage.FActive = aActive;
  aMessage.FGuid = aConnection.GetGuid();
  aMessage.FIP = aConnection.GetIP();
  aMessage.FProtocol = aConnection.Protocol;
  // Only the subscription list is read under the connection's lock 0; it is written out as
  // comma-separated text into FChannel.
  std::lock_guard lock(aConnection.GetLock(0));
  aMessage.FChannel = aConnection.Subscriptions.CommaText();
}

void TvxrWSServer_Indy_Base::DoLBAllConnections()
{
  const auto link = GetLoadBalancerIfMade();
  if (!link) return;
  std::vector<std::string> reports;
  // LockList has to be matched by UnLockList on every path, which is why the catch unlocks before
  // rethrowing; the reports are only built while the list is locked.
  net::TcpServer::ContextList& list = LockList();
  try {
    TvxrWSLoadBalancerClientConnection message;
    for (const net::TcpServer::ContextPtr& context : list) {
      const ServerConnectionPtr connection = ConnectionOf(*context);
      // Null, disabled, internal and already disconnected connections are left out of the initial
      // report.
      if (!connection || !connection->Enabled || connection->IsInternal ||
          connection->GetDisconnected()) {
        continue;
      }
      GetLBClientConnection(*connection, true, message);
      reports.push_back(message.Write());
    }
  } catch (...) {
    UnLockList();
    throw;
  }
  UnLockList();
  // Sent after the walk: a slow link never holds up the connections.
  for (const std::string& report : reports) link->WriteData(report);
}

void TvxrWSServer_Indy_Base::DoLBReady()
{
  if (const auto link = GetLoadBalancerIfMade()) link->WriteData(std::string(texts::LBServerReady));
}

// ---------------------------------------------------------------------------------------------
// Connection reports

void TvxrWSServer_Indy_Base::DoNotifyConnect(const ConnectionPtr& connection)
{
  // The delivery check runs before the base class handles the connect, and the balancer report
  // only afterwards.
  if (connection && !IsDestroying()) DoCheckEventDelivery();
  TvxrWSComponent_Server::DoNotifyConnect(connection);
  // The report goes out only when balancing is enabled, the connection is real and not internal,
  // and the server is not shutting down; a missing link means nothing is sent.
  if (!LoadBalancer.Enabled || !connection || connection->IsInternal || IsDestroying()) return;
  if (const auto link = GetLoadBalancerIfMade()) {
    TvxrWSLoadBalancerClientConnection message;
    GetLBClientConnection(*connection, true, message);
    link->WriteData(message.Write());
  }
}

void TvxrWSServer_Indy_Base::DoNotifyDisconnect(const ConnectionPtr& connection)
{
  // The inactive report is sent before the base class handles the disconnect, under the same
  // conditions as the connect report.
  if (LoadBalancer.Enabled && connection && !connection->IsInternal && !IsDestroying()) {
    if (const auto link = GetLoadBalancerIfMade()) {
      TvxrWSLoadBalancerClientConnection message;
      GetLBClientConnection(*connection, false, message);
      link->WriteData(message.Write());
    }
  }
  TvxrWSComponent_Server::DoNotifyDisconnect(connection);
}

// ---------------------------------------------------------------------------------------------
// Writes and the balancer's requests

bool TvxrWSServer_Indy_Base::WriteData(const std::string& aGuid, const std::string& aMessage)
{
  // Local delivery is tried first; only when the GUID is not found here is the message handed to
  // the balancer. Unlike the reports, this path may create the link. The result is true once the
  // balancer has the message, even though delivery on the other side is not confirmed.
  if (DoWriteDataLocal(aGuid, aMessage)) return true;
  if (!LoadBalancer.Enabled) return false;
  const auto link = GetClientLoadBalancer();
  if (!link) return false;
  link->WriteData(aGuid, aMessage);
  return true;
}

bool TvxrWSServer_Indy_Base::WriteData(const std::string& aGuid, rtl::Stream& aStream,
                                       int32_t aSize, TwsStreaming aStreaming)
{
  // Same fallback as the text overload, with the size and streaming mode passed on unchanged.
  if (DoWriteDataLocal(aGuid, aStream, aSize, aStreaming)) return true;
  if (!LoadBalancer.Enabled) return false;
  const auto link = GetClientLoadBalancer();
  if (!link) return false;
  link->WriteData(aGuid, aStream, aSize, aStreaming);
  return true;
}

void TvxrWSServer_Indy_Base::DoLBWriteText(const std::string& aGuid, const std::string& aText)
{
  // Requests from the balancer are delivered locally only; the result is ignored and the message
  // is never sent back to the balancer.
  DoWriteDataLocal(aGuid, aText);
}

void TvxrWSServer_Indy_Base::DoLBWriteStream(const std::string& aGuid, rtl::Stream& aStream)
{
  // Balancer stream writes carry no size or streaming mode, so 0 and stmNone are passed.
  DoWriteDataLocal(aGuid, aStream, 0, stmNone);
}

void TvxrWSServer_Indy_Base::DoLBBroadcastText(const std::string& aText,
                                               const std::string& aChannel,
                                               const std::string& aProtocol,
                                               const std::string& aExclude,
                                               const std::string& aInclude)
{
  // The exclude and include strings from the balancer are turned into GUID sets; text broadcasts
  // pass no stream.
  DoBroadcastWorker(bkText, aText, nullptr, aChannel, aProtocol, TvxrGuidSet(aExclude),
                    TvxrGuidSet(aInclude), 0, stmNone);
}

void TvxrWSServer_Indy_Base::DoLBBroadcastBinary(rtl::Stream& aStream, const std::string& aChannel,
                                                 const std::string& aProtocol,
                                                 const std::string& aExclude,
                                                 const std::string& aInclude, int32_t aSize,
                                                 TwsStreaming aStreaming)
{
  // Binary broadcasts pass empty text and a pointer to the stream, along with the balancer's size
  // and streaming mode.
  DoBroadcastWorker(bkBinary, {}, &aStream, aChannel, aProtocol, TvxrGuidSet(aExclude),
                    TvxrGuidSet(aInclude), aSize, aStreaming);
}

}  // namespace ferrowire
