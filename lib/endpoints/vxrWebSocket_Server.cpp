// The server component base: accepting connections, relaying their events, lookups, writes by
// GUID, disconnecting all, authentication and the session list, and the steps the
// per-connection handlers share.

#include "lib/endpoints/vxrWebSocket_Server.h"

#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

#include "lib/endpoints/vxrHTTP_JWT_Server.h"
#include "lib/endpoints/vxrHTTP_OAuth2_Server.h"
#include "lib/endpoints/vxrWebSocket_Protocol_Base_Server.h"
#include "lib/foundation/vxrBase_Helpers.h"
#include "platform/net/NetErrors.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/Crypto.h"
#include "platform/rtl/MainThread.h"
#include "platform/rtl/Text.h"

namespace ferrowire {

namespace {

// Index passed to GetLock for the session list; each session-list helper below takes this same
// lock.
constexpr int SessionListLock = 1;

// The value of the request's Authorization header ("" when none).
std::string AuthorizationValue(const rtl::StringList& headers)
{
  for (const std::string& line : headers) {
    // The 14 characters skipped are "Authorization:"; Trim drops the blanks before the value. The
    // first matching header line wins.
    if (rtl::StartsText(line, "Authorization:")) return rtl::Trim(line.substr(14));
  }
  return {};
}

// A request body as text: UTF-8 as browsers send it, else Windows-1252.
std::string BodyText(const TBytes& body)
{
  const std::string raw(body.begin(), body.end());
  // Valid UTF-8 passes through unchanged; anything else is converted with AnsiToUtf8.
  return rtl::IsValidUtf8(raw) ? raw : rtl::AnsiToUtf8(raw);
}

std::shared_ptr<TvxrWSConnection> SharedOf(TvxrWSConnection* connection)
{
  // Requires the connection to be owned by a shared_ptr; the static cast is correct because
  // shared_from_this comes from the connection base.
  return std::static_pointer_cast<TvxrWSConnection>(connection->shared_from_this());
}

std::shared_ptr<TvxrWSConnectionServer> ServerShared(TvxrWSConnection* connection)
{
  // The cast without a check holds because OnServerConnectEvent creates every connection of this
  // server as a TvxrWSConnectionServer.
  return std::static_pointer_cast<TvxrWSConnectionServer>(connection->shared_from_this());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction

TvxrWSServer_Indy_Base::TvxrWSServer_Indy_Base()
{
  GetExtensions().SetMode(appServer);
  Authentication.URL.Enabled = true;
  // URL and session authentication start enabled and Basic disabled; the chain in
  // DoAuthenticationChain tries them only when enabled.
  Authentication.Session.Enabled = true;
  Authentication.Basic.Enabled = false;
  ThreadPoolOptions.PoolSize = 32;
  // '=' separates a session id from "user:password" in each entry that AddSessionID writes and
  // IndexOfName/ValueFromIndex read back.
  SessionIDList_.NameValueSeparator = '=';
  RegisterBuiltInFileProviders();
}

TvxrWSServer_Indy_Base::~TvxrWSServer_Indy_Base()
{
  // The flag is set before the threads are joined, so the handlers that test IsDestroying stop
  // relaying events while those threads finish.
  MarkDestroying();
  DoJoinServerThreads();
}

void TvxrWSServer_Indy_Base::DoListenerException(net::TcpServerContext* context, const Exception& e)
{
  // Listener errors during destruction are dropped. Otherwise they go to the connection's handler
  // when the context has a connection attached, else to the server-wide one.
  if (IsDestroying()) return;
  const ServerConnectionPtr connection = context != nullptr ? ConnectionOf(*context) : nullptr;
  if (connection) {
    DoException(connection, e.Message, &e);
  } else {
    DoNotifyException(e.Message, &e);
  }
}

void TvxrWSServer_Indy_Base::Loaded()
{
  TvxrWSComponent_Server::Loaded();
  // SetSSL returns early while loading, so the stored values are applied again here once loading
  // is done; activation comes last so the listener starts with TLS and pool settings in place.
  SetSSL(GetSSL());
  SetThreadPool(GetThreadPool());
  if (StoredActive_ != GetActive()) SetActive(StoredActive_);
}

TvxrWSServer_Indy_Base::ServerConnectionPtr TvxrWSServer_Indy_Base::ConnectionOf(
    const net::TcpServerContext& context)
{
  // Returns the connection attached by SetData in OnServerConnectEvent, or null before it is
  // attached or after it is cleared.
  return context.DataAs<TvxrWSConnectionServer>();
}

void TvxrWSServer_Indy_Base::DoFreeConnectionNow(
    const std::shared_ptr<TvxrSocketConnection_Base>& connection)
{
  // Calls the base implementation directly, so the connection is freed at once through that base.
  TvxrSocketComponent_Base::DoFreeConnection(connection);
}

// ---------------------------------------------------------------------------------------------
// Listener settings and activation

net::TcpServer& TvxrWSServer_Indy_Base::GetTCPServer()
{
  return DoGetListener().GetListener();
}

int32_t TvxrWSServer_Indy_Base::GetPort()
{
  return GetTCPServer().DefaultPort;
}

void TvxrWSServer_Indy_Base::SetPort(int32_t value)
{
  // Values outside 0..65535 raise before any change, which keeps the uint16_t cast lossless.
  if (value < 0 || value > 65535) throw TvxrWSException(rtl::Format(texts::PortOutOfRange, value));
  GetTCPServer().DefaultPort = static_cast<uint16_t>(value);
}

void TvxrWSServer_Indy_Base::DoCheckEventDelivery()
{
  if (GetNotifyEvents() == neNoSync || rtl::MainThread::Exists()) return;
  // exchange makes the warning print only once per server, even when several threads get here
  // together.
  if (NoMainThreadSaid_.exchange(true)) return;
  std::fprintf(stderr, "%s\n", texts::ServerNoMainThread);
}

int32_t TvxrWSServer_Indy_Base::GetMaxConnections()
{
  return GetTCPServer().MaxConnections;
}

void TvxrWSServer_Indy_Base::SetMaxConnections(int32_t value)
{
  GetTCPServer().MaxConnections = value;
}

std::vector<net::SocketBinding> TvxrWSServer_Indy_Base::GetBindings()
{
  return GetTCPServer().Bindings;
}

void TvxrWSServer_Indy_Base::SetBindings(const std::vector<net::SocketBinding>& value)
{
  GetTCPServer().Bindings = value;
}

bool TvxrWSServer_Indy_Base::GetActive()
{
  // While loading or designing, the stored value stands in for the listener's real state.
  if (IsLoading() || IsDesigning()) return StoredActive_;
  return GetTCPServer().Active();
}

void TvxrWSServer_Indy_Base::OnServerQuerySSLPortEvent(uint16_t aPort, bool& UseSSL)
{
  // A port of 0 means every binding uses TLS; otherwise only the matching one does, e.g. Port 443
  // makes a connection on 80 plain.
  UseSSL = SSLOptions.Port == 0 || SSLOptions.Port == aPort;
}

// ---------------------------------------------------------------------------------------------
// TLS

void TvxrWSServer_Indy_Base::SetSSL(bool value)
{
  SSL_ = value;
  // During loading only the flag is kept; Loaded calls SetSSL again to build the handler.
  if (IsLoading()) return;
  std::shared_ptr<TIdServerIOHandlerSSLOpenSSL> handler = GetHandlerSSL();
  if (value && !handler) {
    // The handler is built outside the lock, since DoCreateSSLHandler may run user events; only
    // the store is locked.
    DoCreateSSLHandler(sslServer, handler);
    std::lock_guard lock(HandlerSSLLock_);
    HandlerSSL_ = handler;
  } else if (!value && handler) {
    std::lock_guard lock(HandlerSSLLock_);
    HandlerSSL_.reset();
    handler.reset();
  }
  if (handler) {
    // The lambda captures the handler by value, so the listener keeps it alive for every accept
    // even after HandlerSSL_ is reset.
    GetTCPServer().CreateHandler =
        [handler](std::unique_ptr<net::Socket> socket) -> std::shared_ptr<net::IOHandler> {
      return handler->Accept(std::move(socket));
    };
  } else {
    // Without a handler the listener falls back to its plain accept.
    GetTCPServer().CreateHandler = nullptr;
  }
}

std::shared_ptr<TIdServerIOHandlerSSLOpenSSL> TvxrWSServer_Indy_Base::GetHandlerSSL() const
{
  std::lock_guard lock(HandlerSSLLock_);
  return HandlerSSL_;
}

void TvxrWSServer_Indy_Base::DoCreateSSLHandler(
    TwsSSLHandler aType, std::shared_ptr<TIdServerIOHandlerSSLOpenSSL>& aHandler)
{
  // A handler supplied by OnSSLGetHandler is used as is: none of the settings, password or ALPN
  // callbacks below are applied to it, and OnSSLAfterCreateHandler is not raised.
  if (OnSSLGetHandler) OnSSLGetHandler(this, aType, aHandler);
  if (aHandler) return;
  auto handler = std::make_shared<TIdServerIOHandlerSSLOpenSSL>();
  const AliveToken alive = GetAliveToken();
  // The alive token lets the callback do nothing once this server is gone, even if the handler
  // outlives it.
  handler->OnGetPassword = [this, alive](std::string& password) {
    if (IsLive(alive, this)) DoGetSSLPassword(password);
  };
  ApplyOpenSSLLibrarySettings(SSLOptions.OpenSSL_Options);
  TIdSSLOptions& ssl = handler->SSLOptions();
  // Without a version the server negotiates (every version it may speak).
  ApplyTLSVersion(ssl, SSLOptions.Version, SSLVersionsAll);
  ssl.Mode = sslmServer;
  if (SSLOptions.OpenSSL_Options.ECDHE) {
    ssl.CipherList = "EECDH+AESGCM:EDH+AESGCM:AES256+EECDH:AES256+EDH";
  }
  if (SSLOptions.VerifyCertificate) {
    ssl.VerifyMode = SSLVerifyBit(sslvrfPeer);
    // A negative VerifyDepth keeps the handler's own depth.
    if (SSLOptions.VerifyDepth >= 0) ssl.VerifyDepth = SSLOptions.VerifyDepth;
  }
  handler->OnALPNSelect = [this, alive](void*, const rtl::StringList& offered,
                                        std::string& chosen) {
    if (IsLive(alive, this)) DoSSLALPNSelect(offered, chosen);
  };
  aHandler = handler;
  if (OnSSLAfterCreateHandler) OnSSLAfterCreateHandler(this, aType, aHandler.get());
}

void TvxrWSServer_Indy_Base::DoSSLALPNSelect(const rtl::StringList& aProtocols,
                                             std::string& aProtocol)
{
  // HTTP/2 wins whenever it is enabled and offered; otherwise OnSSLALPNSelect decides, and with no
  // handler the choice stays empty.
  if (HTTP2Options.Enabled && aProtocols.IndexOf("h2") >= 0) {
    aProtocol = "h2";
    return;
  }
  if (OnSSLALPNSelect) OnSSLALPNSelect(this, aProtocols, aProtocol);
}

void TvxrWSServer_Indy_Base::DoGetSSLPassword(std::string& aPassword)
{
  aPassword = SSLOptions.Password;
}

// ---------------------------------------------------------------------------------------------
// Lookups, writes, disconnecting

TvxrWSServer_Indy_Base::ServerConnectionPtr TvxrWSServer_Indy_Base::GetConnectionByGuid(
    const std::string& aGuid)
{
  // With the connection cache on, the lookup uses the cache; a non-server connection casts to
  // null.
  if (GetOptimizations().Connections.Enabled) {
    return std::dynamic_pointer_cast<TvxrWSConnectionServer>(
        GetConnectionCache().GetConnection(aGuid));
  }
  net::TcpServer::ContextList& list = LockList();
  ServerConnectionPtr found;
  // Linear scan under the list lock for the first live, undisconnected connection with the GUID;
  // an error on one context is reported and the scan goes on.
  for (const net::TcpServer::ContextPtr& context : list) {
    ServerConnectionPtr connection;
    try {
      connection = ConnectionOf(*context);
      if (connection && !connection->Freed && !connection->GetDisconnected() &&
          connection->GetGuid() == aGuid) {
        found = connection;
        break;
      }
    } catch (const Exception& e) {
      DoException(connection, e.Message, &e);
    }
  }
  // Each LockList here is matched by exactly one UnLockList before returning.
  UnLockList();
  return found;
}

TvxrWSServer_Indy_Base::ServerConnectionPtr TvxrWSServer_Indy_Base::GetConnectionByIndex(int Index)
{
  net::TcpServer::ContextList& list = LockList();
  ServerConnectionPtr found;
  // An index outside the list, including a negative one, gives null.
  if (Index >= 0 && static_cast<size_t>(Index) < list.size()) found = ConnectionOf(*list[Index]);
  UnLockList();
  return found;
}

int64_t TvxrWSServer_Indy_Base::ConnectionCount()
{
  return static_cast<int64_t>(GetTCPServer().ContextCount());
}

net::TcpServer::ContextList& TvxrWSServer_Indy_Base::LockList()
{
  return GetTCPServer().LockList();
}

void TvxrWSServer_Indy_Base::UnLockList()
{
  GetTCPServer().UnlockList();
}

bool TvxrWSServer_Indy_Base::DoWriteDataLocal(const std::string& aGuid, const std::string& aMessage)
{
  const ServerConnectionPtr connection = GetConnectionByGuid(aGuid);
  // A missing, not yet enabled or disconnected receiver reports false without writing.
  if (!connection || !connection->Enabled || connection->GetDisconnected()) return false;
  try {
    connection->WriteData(aMessage);
    return true;
  } catch (const std::exception& e) {
    // A failed write is reported through DoError and counted as not delivered.
    DoError(connection, e.what());
  }
  return false;
}

bool TvxrWSServer_Indy_Base::DoWriteDataLocal(const std::string& aGuid, rtl::Stream& aStream,
                                              int32_t aSize, TwsStreaming aStreaming)
{
  const ServerConnectionPtr connection = GetConnectionByGuid(aGuid);
  if (!connection || !connection->Enabled || connection->GetDisconnected()) return false;
  try {
    connection->WriteData(aStream, aSize, aStreaming);
    return true;
  } catch (const std::exception& e) {
    DoError(connection, e.what());
  }
  return false;
}

void TvxrWSServer_Indy_Base::DisconnectAll()
{
  // The goodbyes go out together; the peers then have one linger, all at once, to end.
  std::vector<ServerConnectionPtr> lingering;
  net::TcpServer::ContextList& list = LockList();
  // Walks the list from the end; each active connection gets the going-away close at once.
  for (size_t i = list.size(); i-- > 0;) {
    ServerConnectionPtr connection;
    try {
      connection = ConnectionOf(*list[i]);
      if (connection && connection->GetActive() && !connection->GetDisconnected()) {
        connection->DoGoAway(CloseGoingAway);
        const std::shared_ptr<net::IOHandler>& io = connection->GetTCPConnection();
        // A connection's own thread cannot read its peer's end while it waits here.
        if (connection->Lingers() && !(io && io->IsWriteQueueOwnerThread())) {
          lingering.push_back(connection);
        }
      }
    } catch (const Exception& e) {
      DoException(connection, e.Message, &e);
    }
  }
  UnLockList();
  // Nothing waits when no connection lingers; otherwise the wait runs after the list is unlocked,
  // so the lock is not held for up to GoAwayLingerMs.
  if (lingering.empty()) return;
  // Waits until none of the collected connections lingers or GoAwayLingerMs has passed, whichever
  // comes first.
  rtl::MainThread::WaitServing(
      [&] {
        return std::none_of(lingering.begin(), lingering.end(),
                            [](const ServerConnectionPtr& c) { return c->Lingers(); });
      },
      GoAwayLingerMs);
  // Also those whose linger ran out: their threads may wait for their peers still, with the
  // wait they began before the goodbye.
  for (const ServerConnectionPtr& connection : lingering) {
    try {
      const std::shared_ptr<net::IOHandler>& io = connection->GetTCPConnection();
      // Only handlers still open are disconnected; those that closed within the linger are left
      // alone.
      if (io && io->Opened()) connection->DisconnectPeer(false);
    } catch (const Exception& e) {
      DoException(connection, e.Message, &e);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Accepting and the connection's events

void TvxrWSServer_Indy_Base::OnServerConnectEvent(net::TcpServerContext& context)
{
  if (IsDestroying()) return;
  // The server says goodbye to the others: this one is not taken on.
  if (GoingAway_) {
    // While the server is saying goodbye, a new socket is closed without creating a connection.
    context.CloseQuietly();
    return;
  }
  ServerConnectionPtr connection;
  try {
    if (net::Socket* socket = context.Handler().GetSocket()) {
      // Socket send timeout and TCP keep-alive are set before the connection object exists, from
      // the server options at accept time.
      if (Options.WriteTimeOut > 0) socket->SetSendTimeout(Options.WriteTimeOut);
      TvxrTCPKeepAlive& keepAlive = GetTCPKeepAlive();
      if (keepAlive.Enabled) socket->SetKeepAlive(true, keepAlive.Time, keepAlive.Interval);
    }
    connection = std::make_shared<TvxrWSConnectionServer>();
    // Options are copied into the connection, so later changes to the server affect only
    // connections accepted afterwards.
    connection->ServerSSL = GetSSL();
    connection->ServerOriginsAllowed = SecurityOptions.OriginsAllowed;
    connection->ValidateUTF8 = Options.ValidateUTF8;
    connection->CleanDisconnect = Options.CleanDisconnect;
    connection->RaiseDisconnectExceptions = Options.RaiseDisconnectExceptions;
    connection->QueueOptions.Assign(QueueOptions);
    connection->FragmentedMessages = Options.FragmentedMessages;
    connection->SetExtensions(GetExtensions());
    // A server never masks the frames it sends (RFC 6455 requires client frames only to be
    // masked).
    connection->Masked = false;
    connection->Protocol = GetSupportedProtocols();
    connection->ReadTimeOut = Options.GetReadTimeOut();
    connection->MaxMessageSize = Options.MaxMessageSize;
    if (Options.HandshakeTimeOut > 0) {
      // Absolute deadline on the monotonic clock, e.g. a 5000 ms handshake time-out accepted at
      // 100000 ms gives 105000.
      connection->HandshakeDeadline =
          static_cast<int64_t>(rtl::MonotonicMs()) + Options.HandshakeTimeOut;
    }
    // One input budget is shared by every connection; its limit is re-applied at each accept, so a
    // changed option takes effect with the next connection.
    InputBudget_->SetLimit(Options.MaxBufferedInput);
    // A growth waits for room being shed a short time, well within the time-outs a peer meets.
    int64_t bound = 0;
    for (const int32_t timeOut :
         {Options.MessageTimeOut, Options.HandshakeTimeOut, Options.WriteTimeOut}) {
      // Picks the smallest positive time-out of the three; 0 means none is set.
      if (timeOut > 0 && (bound == 0 || timeOut < bound)) bound = timeOut;
    }
    // E.g. time-outs 30000, 10000 and 0 give a bound of 10000 and a room wait of 500 ms; with no
    // time-out set the budget's default is used.
    InputBudget_->SetRoomWait(bound > 0 ? bound / 20 : TvxrWSInputBudget::DefaultRoomWaitMs);
    connection->InputBudget = InputBudget_;
    // The callback holds only a weak pointer, so it neither keeps the connection alive nor reports
    // on one already freed.
    connection->OnInputShed = [this, weak = std::weak_ptr<TvxrWSConnectionServer>(connection)](
                                  const std::string& aError) {
      if (const ServerConnectionPtr shed = weak.lock()) DoError(shed, aError);
    };
    // Like the input budget, one output budget is shared and its limit re-applied per accept.
    OutputBudget_->SetLimit(Options.MaxQueuedOutput);
    context.Handler().SetOutputBudget(OutputBudget_);
    connection->SetTCPConnection(context.HandlerPtr());
    // A thread of its own reads the connection: the buffer of one message serves the next.
    connection->SetKeepReadBuffers(!context.Handler().Asynchronous());
    // Writes from other threads only queue; this thread sends them while it waits for data.
    context.Handler().EnableWriteQueue(
        static_cast<size_t>(std::max<int64_t>(Options.MaxWriteQueueSize, 1)), Options.WriteTimeOut);

    // Each event lambda captures the server and rebuilds the connection's shared_ptr, so the
    // handler owns it for the length of the call.
    connection->OnMessage = [this](TvxrWSConnection* c, const std::string& text) {
      DoConnectionMessage(SharedOf(c), text);
    };
    connection->OnBinary = [this](TvxrWSConnection* c, rtl::MemoryStream& stream) {
      DoConnectionBinary(SharedOf(c), stream);
    };
    connection->OnFragmented = [this](TvxrWSConnection* c, rtl::MemoryStream& stream,
                                      TOpcode opcode, bool continuation) {
      DoConnectionFragmented(SharedOf(c), stream, opcode, continuation);
    };
    connection->OnUpdate = [this](TvxrWSConnection* c, int32_t kind) {
      OnConnectionUpdateEvent(SharedOf(c), kind);
    };
    connection->OnHandshake = OnHandshake;
    connection->OnHTTP2Request = [this](TvxrWSConnection* c, const TvxrHTTP2HeaderFields& headers,
                                        const TBytes& bytes, int32_t requestStream,
                                        int32_t pushStream, rtl::Stream* postStream) {
      DoHTTP2Request(ServerShared(c), headers, bytes, requestStream, pushStream, postStream);
    };
    // The raw pointer captured here is turned into a shared_ptr at call time through ServerShared.
    connection->OnHTTP2CreatePostStream =
        [this, c = connection.get()](TvxrHTTP2_Frame*, const TvxrHTTP2DecodedHeaders& headers,
                                     rtl::Stream*& stream) {
          DoHTTP2CreatePostStream(ServerShared(c), headers, stream);
        };
    connection->OnHTTP2DonePostStream =
        [this, c = connection.get()](TvxrHTTP2_Frame*, const TvxrHTTP2DecodedHeaders& headers,
                                     rtl::Stream* stream) {
          DoHTTP2DonePostStream(ServerShared(c), headers, stream);
        };
    DoCopyHTTP2Settings(*connection);
    // Subscription events are wired only when the channel index is on; the handlers check the
    // option again, as it may change later.
    if (GetOptimizations().Channels.Enabled) {
      connection->OnSubscription = [this](TvxrWSConnection* c, const std::string& channel) {
        OnConnectionSubscription(SharedOf(c), channel);
      };
      connection->OnUnSubscription = [this](TvxrWSConnection* c, const std::string& channel) {
        OnConnectionUnSubscription(SharedOf(c), channel);
      };
    }
    // Without Authentication.Enabled the connection has no authentication callback at all.
    if (Authentication.Enabled) {
      connection->OnAuthentication = [this](TvxrWSConnection* c, const std::string& user,
                                            const std::string& password, bool& authenticated) {
        OnServerAuthenticationEvent(c, user, password, authenticated);
      };
    }
    // Held weakly, so the connection never keeps the listener's context alive; DoDropTCPConnection
    // locks it when closing.
    connection->Context = context.weak_from_this();
    if (Throttle_.Enabled) {
      context.Handler().SetIntercept(net::MakeThrottleIntercept(Throttle_.BitsPerSec));
    }
    // The connection is attached before OnTCPConnect, so the event and any later lookup can find
    // it.
    context.SetData(connection);
    connection->IPVersion = context.Binding().Version == net::IPVersion::IPv6 ? ipV6 : ipV4;
    if (OnTCPConnect) {
      bool accept = true;
      OnTCPConnect(connection.get(), accept);
      // A rejection is raised and then caught below, so it reaches DoError like any other accept
      // failure.
      if (!accept) throw TvxrWSException(texts::ConnectionRejected);
    }
  } catch (const std::exception& e) {
    DoError(connection, e.what());
  }
}

void TvxrWSServer_Indy_Base::DoCopyHTTP2Settings(TvxrWSConnectionServer& connection)
{
  const TvxrHTTP2ServerSettings& settings = HTTP2Options.Settings;
  TvxrHTTP2_Frame_Settings& announced = connection.HTTP2Settings;
  // The server serves no WebSocket over HTTP/2: it never offers the extended CONNECT.
  announced.EnableConnectProtocol = false;
  announced.EnablePush = settings.EnablePush;
  // Negative option values are clamped to 0 before the unsigned cast, so they never wrap to huge
  // sizes.
  announced.HeaderTableSize = static_cast<uint32_t>(std::max(0, settings.HeaderTableSize));
  announced.InitialWindowSize = static_cast<uint32_t>(std::max(0, settings.InitialWindowSize));
  announced.MaxConcurrentStreams =
      static_cast<uint32_t>(std::max(0, settings.MaxConcurrentStreams));
  // HTTP/2 allows frame sizes from 16384 to 16777215; e.g. 0 becomes 16384 and 20000000 becomes
  // 16777215.
  announced.MaxFrameSize =
      static_cast<uint32_t>(std::clamp(settings.MaxFrameSize, 16384, 16777215));
  announced.MaxHeaderListSize = static_cast<uint32_t>(std::max(0, settings.MaxHeaderListSize));
  connection.HTTP2FragmentedData = HTTP2Options.FragmentedData;
  connection.HTTP2MaxHeaderBlockSize = std::max(0, HTTP2Options.MaxHeaderBlockSize);
  // These counts are kept at least 1, and the output queue at least 16384 bytes, whatever the
  // options say.
  connection.HTTP2MaxHeaderBlockFrames = std::max(1, HTTP2Options.MaxHeaderBlockFrames);
  connection.HTTP2MaxQueuedControlFrames = std::max(1, HTTP2Options.MaxQueuedControlFrames);
  connection.HTTP2MaxResetBurst = std::max(0, HTTP2Options.MaxResetBurst);
  connection.HTTP2ResetRate = std::max(0, HTTP2Options.ResetRate);
  connection.HTTP2MaxQueuedOutput = std::max<int64_t>(16384, HTTP2Options.MaxQueuedOutput);
  connection.HTTP2StallTimeOut = std::max(0, HTTP2Options.StallTimeOut);
  connection.HTTP2IdleTimeOut = std::max(0, HTTP2Options.IdleTimeOut);
  // Atomic loads: these limits can be changed from another thread while connections are accepted.
  connection.HTTP2MaxRequestBodySize = MaxRequestBodySize.load();
  connection.HTTP2MemoryBodySize = InputBudget_->BodyShare();
  connection.HTTP2MaxPostStreamSize = MaxUploadSize.load();
}

void TvxrWSServer_Indy_Base::DoConnectionMessage(const ConnectionPtr& connection,
                                                 const std::string& aText)
{
  if (IsDestroying()) return;
  // MsgReceived is one field per connection; the lock keeps a second message from replacing it
  // before DoNotifyMessage has used it.
  const std::lock_guard lock(connection->MessageLock);
  try {
    connection->MsgReceived = aText;
    DoNotifyMessage(connection);
  } catch (const Exception& e) {
    DoError(connection, e.Message);
  }
}

void TvxrWSServer_Indy_Base::DoConnectionBinary(const ConnectionPtr& connection,
                                                rtl::MemoryStream& aStream)
{
  if (IsDestroying()) return;
  try {
    connection->RaiseBinary(aStream, [&] { DoNotifyBinary(connection); });
  } catch (const Exception& e) {
    DoError(connection, e.Message);
  }
}

void TvxrWSServer_Indy_Base::DoConnectionFragmented(const ConnectionPtr& connection,
                                                    rtl::MemoryStream& aStream, TOpcode aOpCode,
                                                    bool aContinuation)
{
  if (IsDestroying()) return;
  try {
    DoNotifyFragmented(connection, aStream, aOpCode, aContinuation);
  } catch (const Exception& e) {
    DoError(connection, e.Message);
  }
}

void TvxrWSServer_Indy_Base::OnConnectionUpdateEvent(const ConnectionPtr& connection, int32_t aType)
{
  // Only update kind 1 is handled; every other kind, or a null connection, is ignored.
  if (aType != 1 || !connection) return;
  const TvxrWSSpecifications& specifications = GetSpecifications();
  // A handshake of a specification the server has switched off is disconnected.
  if ((connection->ProtocolVersion == spRFC6455 && !specifications.RFC6455) ||
      (connection->ProtocolVersion == spHixie76 && !specifications.Drafts.Hixie76)) {
    connection->Disconnect();
  }
  // The connect notice goes out only while the connection is still Enabled.
  if (connection->Enabled) DoNotifyConnect(connection);
}

void TvxrWSServer_Indy_Base::OnConnectionSubscription(const ConnectionPtr& connection,
                                                      const std::string& aChannel)
{
  if (IsDestroying() || !GetOptimizations().Channels.Enabled) return;
  // The channel index keys subscriptions by channel and holds the connection itself.
  auto item = std::make_shared<TvxrQueueItemChannel>();
  item->Queue = aChannel;
  item->SetConnection(connection);
  GetChannelIndex().AddItem(std::move(item));
}

void TvxrWSServer_Indy_Base::OnConnectionUnSubscription(const ConnectionPtr& connection,
                                                        const std::string& aChannel)
{
  if (IsDestroying() || !GetOptimizations().Channels.Enabled) return;
  // Unsubscribing removes by channel and GUID, so the connection must still report the GUID it
  // subscribed with.
  GetChannelIndex().DeleteSubscription(aChannel, connection->GetGuid());
}

void TvxrWSServer_Indy_Base::OnServerDisconnectEvent(net::TcpServerContext& context)
{
  const ServerConnectionPtr connection = ConnectionOf(context);
  // The write-stall check is skipped while the server is being destroyed.
  if (!IsDestroying()) DoCheckWriteStall(connection, context.Handler());
  // The socket went with the close; what the reader held goes now, the record later.
  context.Handler().ClearInput();
  // Input and read buffers are released at once; the connection record is freed later by the
  // notification path or below.
  if (connection) connection->ReleaseReadBuffers();
  if (connection && connection->Enabled) {
    try {
      connection->SetDisconnected(true);
      // During destruction no event is raised: the connection is freed and detached at once.
      if (IsDestroying()) {
        DoFreeConnectionNow(connection);
        context.SetData(nullptr);
      } else {
        DoNotifyDisconnect(connection);
        // Except with asynchronous notification, the context lets go of the connection straight
        // after the disconnect notice.
        if (GetNotifyEvents() != neAsynchronous) context.SetData(nullptr);
      }
    } catch (const Exception& e) {
      DoError(connection, e.Message);
    }
  }
  // A connection still attached but never Enabled skipped the branch above and is freed here.
  if (const ServerConnectionPtr rest = ConnectionOf(context)) {
    if (!rest->Enabled) DoFreeConnectionNow(rest);
  }
  // The context never keeps connection data past its disconnect.
  context.SetData(nullptr);
}

// ---------------------------------------------------------------------------------------------
// Steps shared by the per-connection handlers

void TvxrWSServer_Indy_Base::DoHTTP2Request(const ServerConnectionPtr&,
                                            const std::vector<std::pair<std::string, std::string>>&,
                                            const TBytes&, int32_t, int32_t, rtl::Stream*)
{}

// Nothing is done at this level: no post stream is created and the stream pointer is left as
// passed.
void TvxrWSServer_Indy_Base::DoHTTP2CreatePostStream(const ServerConnectionPtr&,
                                                     const TvxrHTTP2DecodedHeaders&, rtl::Stream*&)
{}

// Nothing is done at this level with the finished post stream.
void TvxrWSServer_Indy_Base::DoHTTP2DonePostStream(const ServerConnectionPtr&,
                                                   const TvxrHTTP2DecodedHeaders&, rtl::Stream*)
{}

bool TvxrWSServer_Indy_Base::DoTokenAuthentication(const ServerConnectionPtr& connection)
{
  // Tried in order OAuth2, OAuth2 provider, JWT; the first that accepts the token sets AuthType
  // and the rest are skipped.
  if (!connection) return false;
  const rtl::StringList& headers = connection->GetHeadersRequest();
  TvxrWSConnectionAuthentication& auth = connection->GetAuthentication();
  if (TvxrHTTPComponentServer_OAuth2* const oauth2 = Authentication.OAuth.OAuth2;
      oauth2 != nullptr && oauth2->IsOAuth2TokenValid(connection.get(), headers)) {
    auth.AuthType = authOAuth2;
    return true;
  }
  if (TvxrHTTPComponentServer_OAuth2_Provider* const provider = Authentication.OAuth.OAuth2Provider;
      provider != nullptr && provider->IsOAuth2TokenValid(connection.get(), headers)) {
    auth.AuthType = authOAuth2Provider;
    return true;
  }
  TvxrHTTPComponentServer_JWT* const jwt = Authentication.JWT.JWT;
  // No JWT component means no token authentication; AuthType is then left unchanged.
  if (jwt == nullptr) return false;
  if (!jwt->IsJWTTokenValid(connection.get(), headers)) return false;
  auth.AuthType = authJWT;
  return true;
}

bool TvxrWSServer_Indy_Base::DoOAuthProcessHTTP(const ServerConnectionPtr& connection,
                                                const TBytes* aBody)
{
  if (!connection) return false;
  const rtl::StringList& headers = connection->GetHeadersRequest();
  // True means an OAuth component has handled this HTTP request itself; the OAuth2 component is
  // asked before the provider.
  if (TvxrHTTPComponentServer_OAuth2* const oauth2 = Authentication.OAuth.OAuth2;
      oauth2 != nullptr && oauth2->DoProcessHTTP(connection.get(), headers, aBody)) {
    return true;
  }
  TvxrHTTPComponentServer_OAuth2_Provider* const provider = Authentication.OAuth.OAuth2Provider;
  return provider != nullptr && provider->DoProcessHTTP(connection.get(), headers, aBody);
}

void TvxrWSServer_Indy_Base::DoDropTCPConnection(const ServerConnectionPtr& connection)
{
  if (!connection) return;
  // The context is closed when it still exists; otherwise the connection's own handler is closed.
  if (const std::shared_ptr<net::TcpServerContext> context = connection->Context.lock()) {
    context->CloseQuietly();
  } else if (const std::shared_ptr<net::IOHandler>& handler = connection->GetTCPConnection()) {
    handler->Close();
  }
}

void TvxrWSServer_Indy_Base::DoCloseHTTPConnection(net::TcpServerContext& context)
{
  const ServerConnectionPtr connection = ConnectionOf(context);
  if (!connection) {
    context.CloseQuietly();
    return;
  }
  connection->ClearReadBuffer();
  // Detached before the drop, so the disconnect event that follows finds no connection and does
  // not free it a second time.
  context.SetData(nullptr);
  DoDropTCPConnection(connection);
  DoFreeConnectionNow(connection);
}

void TvxrWSServer_Indy_Base::DoReReadHeader(const ServerConnectionPtr& connection)
{
  rtl::StringList& headers = connection->GetHeadersRequest();
  // Headers are rebuilt from lines still buffered on the socket, up to the blank line that ends
  // them or until no full line is left.
  headers.Clear();
  const std::shared_ptr<net::IOHandler>& io = connection->GetTCPConnection();
  if (!io) return;
  std::string line;
  while (io->ExtractLine(line)) {
    if (line.empty()) break;
    headers.Add(line);
  }
}

bool TvxrWSServer_Indy_Base::DoReadBody(const ServerConnectionPtr& connection, int64_t aLength,
                                        TBytes& aBody)
{
  aBody.clear();
  const std::shared_ptr<net::IOHandler>& io = connection->GetTCPConnection();
  // A length of 0 or less is an empty body and succeeds; a positive length with no handler fails.
  if (!io || aLength <= 0) return aLength <= 0;
  const int32_t timeout = Options.GetReadTimeOut();
  // Waits until the whole body is buffered; a wait result other than those tested loops back to
  // check the size again.
  while (static_cast<int64_t>(io->InputSize()) < aLength) {
    const net::IOHandler::WaitResult result = io->WaitForData(timeout);
    // A connection without a thread of its own had its body read with the request.
    if (result == net::IOHandler::WaitResult::Pending) return false;
    if (result == net::IOHandler::WaitResult::PeerClosed ||
        result == net::IOHandler::WaitResult::Closed) {
      // A closed peer still succeeds if the body had already arrived in full before the close.
      if (static_cast<int64_t>(io->InputSize()) < aLength) return false;
    }
  }
  connection->DoReadBytes(aBody, aLength);
  return true;
}

bool TvxrWSServer_Indy_Base::DoReadPostBody(const ServerConnectionPtr& connection,
                                            rtl::Stream* aStream, TBytes& aBody)
{
  aBody.clear();
  if (connection->GetTransport() != trpHTTP2 || aStream == nullptr) {
    // HTTP/1 bodies, and HTTP/2 ones without a post stream, are sized by Content-Length, e.g.
    // 2000000 against a limit of 1048576 answers 413 and returns false.
    const int64_t length = GetContentLength(connection->GetHeadersRequest());
    if (length > MaxRequestBodySize.load()) {
      connection->DoSendHTTPResponse(413, "Payload Too Large");
      return false;
    }
    // No body (length 0 or absent) succeeds without reading.
    return length <= 0 || DoReadBody(connection, length, aBody);
  }
  // An HTTP/2 post stream is checked by its size, with the same 413 answer as the Content-Length
  // path.
  if (aStream->Size() > MaxRequestBodySize.load()) {
    connection->DoSendHTTPResponse(413, "Payload Too Large");
    return false;
  }
  rtl::MemoryStream copy;
  copy.CopyFrom(*aStream, 0);
  aBody = copy.TakeBytes();
  return true;
}

void TvxrWSServer_Indy_Base::DoAuthenticationChain(const ServerConnectionPtr& connection)
{
  TvxrWSConnectionAuthentication& auth = connection->GetAuthentication();
  const rtl::StringList& headers = connection->GetHeadersRequest();
  // The first method that applies decides; a later one is never tried after an earlier one fails.
  if (DoTokenAuthentication(connection)) {
    auth.Authenticated = true;
  } else if (Authentication.Basic.Enabled && HasBasicAuthorization(headers)) {
    auth.Authenticated = connection->DoAuthenticationBasic(GetBasicAuthorization(headers));
  } else if (Authentication.URL.Enabled && IsURLAuthenticationRequest(headers)) {
    auth.Authenticated = connection->DoAuthenticationURL(GetGETRequestPath(headers));
  } else if (Authentication.Session.Enabled && IsSessionAuthenticationRequest(headers)) {
    auth.Authenticated = DoAuthenticationSession(connection, GetGETRequestPath(headers));
  } else if (HasAuthorizationHeader(headers)) {
    auth.Authenticated = DoUnknownAuthentication(connection);
  } else if (OnAuthentication) {
    // With nothing to check, OnAuthentication gets empty credentials and the current state, which
    // it may change; with no handler the state stays as it was.
    bool authenticated = auth.Authenticated;
    OnAuthentication(connection.get(), std::string(), std::string(), authenticated);
    auth.Authenticated = authenticated;
  }
}

void TvxrWSServer_Indy_Base::DoWriteFlashPolicy(const ServerConnectionPtr& connection)
{
  // The policy ends with one NUL byte after the XML.
  const std::string policy = "<cross-domain-policy><allow-access-from domain=\"" +
                             FallBack.Flash.Domain + "\" to-ports=\"" + FallBack.Flash.Ports +
                             "\" /></cross-domain-policy>" + std::string(1, '\0');
  // The connection lock keeps other writers out between opening and closing the write buffer.
  std::lock_guard lock(connection->GetLock());
  connection->DoWriteBufferOpen();
  try {
    connection->DoWriteString(policy);
  } catch (...) {
    try {
      connection->DoWriteBufferClose();
    } catch (...) {
    }
    throw;
  }
  connection->DoWriteBufferClose();
}

void TvxrWSServer_Indy_Base::DoOpenEventStream(const ServerConnectionPtr& connection)
{
  // The protocol is taken from the URL before the connect notice, so handlers see it.
  connection->DoProtocolFromURL();
  DoNotifyConnect(connection);
  // The property is the delay itself, in milliseconds, as the client reads the field.
  connection->DoWriteSSEText("retry: " + std::to_string(FallBack.ServerSentEvents.Retry));
  connection->DoWriteSSEText(connection->GetGuid());
  connection->DoWriteSSEText(connection->GetGuid());
  // The connection is enabled only after the opening fields are written.
  connection->Enabled = true;
}

void TvxrWSServer_Indy_Base::DoXHRPost(const ServerConnectionPtr& connection, rtl::Stream* aStream,
                                       int32_t aStreamIdentifier)
{
  const rtl::StringList& headers = connection->GetHeadersRequest();
  // The path after "/vxr/xhr/" names the receiving GUID, e.g. "/vxr/xhr/abc" gives "abc"; an empty
  // name ends the request with no answer.
  const std::string target = ReplaceAll(GetPOSTRequestPath(headers), "/vxr/xhr/", "");
  if (target.empty()) return;
  // A connection whose end has begun takes no more messages: it is as good as gone.
  const ServerConnectionPtr receiver = GetConnectionByGuid(target);
  // An unknown or disconnected receiver also ends the request without an answer.
  if (!receiver || receiver->GetDisconnected()) return;
  // A post speaks for the connection it names: it passes the same checks as an upgrade.
  if (Authentication.Enabled && !connection->IsInternal) {
    DoAuthenticationChain(connection);
    if (!connection->GetAuthentication().Authenticated && !Authentication.AllowNonAuth) {
      connection->DoSendHTTPResponse(401, "Unauthorized");
      return;
    }
  }
  TBytes body;
  // A body over the limit was already answered with 413 by DoReadPostBody.
  if (!DoReadPostBody(connection, aStream, body)) return;
  std::string text = BodyText(body);
  // Swapping with an empty vector frees the body's memory while the text copy is delivered.
  TBytes().swap(body);
  {
    // On its way to the connection the text holds its share of the input budget, as a message
    // the connection received does, and the events queued for it their copies, until delivered.
    const auto size = static_cast<int64_t>(text.size());
    std::shared_ptr<TvxrWSInputHold> held;
    // Texts up to SmallMessage carry no hold; larger ones are charged to the shared input budget
    // for their size.
    if (size > TvxrWSInputBudget::SmallMessage) {
      held = std::make_shared<TvxrWSInputHold>(InputBudget_);
      held->Copied(size);
    }
    struct Raise {
      std::shared_ptr<TvxrMessageHold>& Raising;
      std::shared_ptr<TvxrMessageHold> Outer;  // a raise within a raise keeps the outer one's
      const std::shared_ptr<TvxrWSInputHold>& Held;
      int64_t Size;
      ~Raise()
      {
        Raising = std::move(Outer);
        if (Held) Held->Released(Size);
      }
    } raise{RaisingMessageHold(), std::exchange(RaisingMessageHold(), held), held, size};
    receiver->DoEventMessage(text);
  }
  // The empty text/html answer goes out only after the message was handed to the receiver.
  connection->WriteHTTPResponseText("", "text/html", aStreamIdentifier);
}

void TvxrWSServer_Indy_Base::DoProtocolPost(const ServerConnectionPtr& connection,
                                            rtl::Stream* aStream, int32_t aStreamIdentifier)
{
  const rtl::StringList& headers = connection->GetHeadersRequest();
  const std::vector<std::string> parts =
      rtl::Split(ReplaceAll(GetPOSTRequestPath(headers), "/vxr/protocol/", ""), '/');
  const std::string name = parts.front();
  if (name.empty()) return;
  std::string rest;
  for (size_t i = 1; i < parts.size(); ++i) {
    if (i > 1) rest += "/";
    rest += parts[i];
  }
  bool bodyRead = false;
  std::string body;
  for (TvxrWSProtocol* object : GetProtocols()) {
    if (!IsProtocol(name, *object)) continue;
    // The body is read once, on the first matching protocol, and reused for the others; with no
    // match it is never read and nothing is answered.
    if (!bodyRead) {
      TBytes bytes;
      if (!DoReadPostBody(connection, aStream, bytes)) return;
      body = BodyText(bytes);
      bodyRead = true;
    }
    const std::string answer = object->DoHTTPPost(connection.get(), rest, body);
    // Each matching protocol writes its own answer.
    connection->WriteHTTPResponseText(answer, "text/html", aStreamIdentifier);
  }
}

// ---------------------------------------------------------------------------------------------
// Authentication and the session list

void TvxrWSServer_Indy_Base::OnServerAuthenticationEvent(TvxrWSConnection* Connection,
                                                         const std::string& aUser,
                                                         const std::string& aPassword,
                                                         bool& Authenticated)
{
  if (!Authentication.AuthUsers.Empty()) {
    const int index = Authentication.AuthUsers.IndexOfName(aUser);
    // The password is compared in constant time, and only for a listed user.
    if (index >= 0 &&
        rtl::ConstantTimeEqual(Authentication.AuthUsers.ValueFromIndex(index), aPassword)) {
      Authenticated = true;
    }
  }
  // OnAuthentication runs even after a list match and may overturn the result either way.
  if (OnAuthentication) OnAuthentication(Connection, aUser, aPassword, Authenticated);
  auto* server = dynamic_cast<TvxrWSConnectionServer*>(Connection);
  if (Authenticated && server != nullptr && server->GetAuthentication().AuthType == authSession) {
    // A successful session login stores the credentials under the session id, for a later
    // connection to use through DoAuthenticationSession.
    AddSessionID(server->GetAuthentication().GetSessionID(), aUser, aPassword);
  }
}

bool TvxrWSServer_Indy_Base::DoAuthenticationSession(const ServerConnectionPtr& connection,
                                                     const std::string& aValue)
{
  const std::vector<std::string> parts = rtl::Split(aValue, '/');
  // The id is the fifth part of the split path; a value such as "/p/q/r/id1" splits into "", "p",
  // "q", "r", "id1", giving "id1". Fewer parts or an empty id fail.
  if (parts.size() < 5) return false;
  const std::string& id = parts[4];
  if (id.empty()) return false;
  std::string user;
  std::string password;
  {
    // Looked up and taken out in one step: two connections can never use one id.
    std::lock_guard lock(GetLock(SessionListLock));
    if (!SessionIDExists(id) || !GetSessionCredentials(id, user, password)) return false;
    // Deleting inside the same lock makes each id single-use: a second connection with the id
    // finds nothing.
    DeleteSessionID(id);
  }
  TvxrWSConnectionAuthentication& auth = connection->GetAuthentication();
  auth.SetSessionID(id);
  auth.User = user;
  auth.Password = password;
  return true;
}

bool TvxrWSServer_Indy_Base::DoUnknownAuthentication(const ServerConnectionPtr& connection)
{
  if (!OnUnknownAuthentication) return false;
  const std::string value = AuthorizationValue(connection->GetHeadersRequest());
  const size_t blank = value.find(' ');
  // Split at the first blank, e.g. "Token abc def" gives type "Token" and data "abc def"; with no
  // blank the whole value is the type and the data is empty.
  const std::string authType = blank == std::string::npos ? value : value.substr(0, blank);
  const std::string authData = blank == std::string::npos ? std::string() : value.substr(blank + 1);
  TvxrWSConnectionAuthentication& auth = connection->GetAuthentication();
  std::string user = auth.User;
  std::string password = auth.Password;
  bool authenticated = false;
  OnUnknownAuthentication(connection.get(), authType, authData, user, password, authenticated);
  // The handler's user and password are kept only when it authenticates.
  if (authenticated) {
    auth.User = user;
    auth.Password = password;
  }
  return authenticated;
}

void TvxrWSServer_Indy_Base::DoAuthentication(TvxrWSConnection* Connection,
                                              const std::string& aUser,
                                              const std::string& aPassword, bool& Authenticated)
{
  // Only forwards to OnAuthentication; no user list is checked here.
  if (OnAuthentication) OnAuthentication(Connection, aUser, aPassword, Authenticated);
}

void TvxrWSServer_Indy_Base::DoSendResponseText(const ServerConnectionPtr& connection,
                                                const std::string& aText,
                                                const std::string& aContentType)
{
  // Stream identifier 0 is passed.
  connection->WriteHTTPResponseText(aText, aContentType, 0);
}

void TvxrWSServer_Indy_Base::DoUnauthorizedOAuth2(const ServerConnectionPtr& connection)
{
  connection->DoSendHTTPResponse(401, "Unauthorized");
}

void TvxrWSServer_Indy_Base::DoUnauthorizedJWT(const ServerConnectionPtr& connection)
{
  connection->DoSendHTTPResponse(401, "Unauthorized");
}

void TvxrWSServer_Indy_Base::AddSessionID(const std::string& aSessionID, const std::string& aUser,
                                          const std::string& aPassword)
{
  std::lock_guard lock(GetLock(SessionListLock));
  // A duplicate id is ignored, so the first stored credentials stay.
  if (SessionIDList_.IndexOfName(aSessionID) >= 0) return;
  SessionIDList_.Add(aSessionID + "=" + aUser + ":" + aPassword);
}

void TvxrWSServer_Indy_Base::DeleteSessionID(const std::string& aSessionID)
{
  std::lock_guard lock(GetLock(SessionListLock));
  const int index = SessionIDList_.IndexOfName(aSessionID);
  // An unknown id does nothing.
  if (index >= 0) SessionIDList_.Delete(index);
}

bool TvxrWSServer_Indy_Base::SessionIDExists(const std::string& aSessionID)
{
  std::lock_guard lock(GetLock(SessionListLock));
  return SessionIDList_.IndexOfName(aSessionID) >= 0;
}

bool TvxrWSServer_Indy_Base::GetSessionCredentials(const std::string& aSessionID,
                                                   std::string& aUser, std::string& aPassword)
{
  std::lock_guard lock(GetLock(SessionListLock));
  const int index = SessionIDList_.IndexOfName(aSessionID);
  if (index < 0) return false;
  const std::string value = SessionIDList_.ValueFromIndex(index);
  const size_t colon = value.find(':');
  // Split at the first colon, so a user cannot contain one but a password can, e.g. "ann:pa:ss"
  // gives "ann" and "pa:ss"; with no colon the whole value is the user and the password is empty.
  aUser = value.substr(0, colon);
  aPassword = colon == std::string::npos ? std::string() : value.substr(colon + 1);
  return true;
}

}  // namespace ferrowire
