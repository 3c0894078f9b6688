// The WebSocket client component: activation and deactivation, the read thread's steps, the
// events of its connections, heart-beat, watchdog, Start and Stop, redirects.

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "lib/endpoints/vxrWebSocket_Client.h"
#include "lib/endpoints/vxrHTTP_Client.h"
#include "lib/endpoints/vxrHTTP_JWT_Client.h"
#include "lib/endpoints/vxrHTTP_OAuth_Client.h"
#include "lib/endpoints/vxrWebSocket_LoadBalancer_Message.h"
#include "lib/foundation/vxrBase_Helpers.h"
#include "lib/foundation/vxrWebSocket_Helpers.h"
#include "platform/net/HttpClient.h"
#include "platform/net/NetErrors.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/MainThread.h"
#include "platform/rtl/Random.h"
#include "platform/rtl/Text.h"

namespace ferrowire {
namespace {

// Unix time in milliseconds, the clock of the connection's ping stamps.
int64_t UnixMs()
{
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Whole seconds between two stamps, whichever comes first.
int64_t SecondsBetween(int64_t a, int64_t b)
{
  return (a > b ? a - b : b - a) / 1000;
}

std::shared_ptr<TvxrWSConnection> SharedOf(TvxrWSConnection* connection)
{
  return std::static_pointer_cast<TvxrWSConnection>(connection->shared_from_this());
}

// Notes on a connection of the client that its failure has been reported.
void NoteFailure(TvxrWSConnection* connection)
{
  if (auto* c = dynamic_cast<TvxrWSConnectionClient*>(connection)) c->FailureReported = true;
}

// A connection of the client that never opened (null for any other).
TvxrWSConnectionClient* Unopened(TvxrWSConnection* connection)
{
  auto* c = dynamic_cast<TvxrWSConnectionClient*>(connection);
  return c != nullptr && !c->Enabled ? c : nullptr;
}

// "host:port", an IPv6 address in brackets.
std::string AddressText(const std::string& host, int32_t port)
{
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

// A thread of the client's that runs one piece of work (Start, Stop, a redirect) and ends. The
// client keeps it and joins it.
// Its outgoing HTTP requests (session, load-balancer lookup) belong to the client's Requests_,
// which the destructor cancels before it joins the thread.
class TvxrWSClient::TClientThread : public rtl::Thread {
 public:
  TClientThread(net::CancelScope& requests, std::function<void()> work)
      : rtl::Thread("WSClient"), Requests_(requests), Work_(std::move(work))
  {}
  ~TClientThread() override { Shutdown(); }

 protected:
  void Execute() override
  {
    const net::CancelScope::Enter requests(Requests_);
    try {
      Work_();
    } catch (...) {
      // The work reports its own failures; nothing leaves the thread.
    }
  }

 private:
  net::CancelScope& Requests_;
  std::function<void()> Work_;
};

template <class F>
void TvxrWSClient::Guarded(const ConnectionPtr& connection, F&& f)
{
  rtl::Guarded(f, [&](const Exception& e) {
    NoteFailure(connection.get());
    DoError(connection, e.Message);
  });
}

// ---------------------------------------------------------------------------------------------
// Life

TvxrWSClient::TvxrWSClient()
{
  Port = 80;
  TLS = false;
  GetExtensions().SetMode(appClient);
  WatchDog.Interval = 10;
  GetSpecifications();
}

TvxrWSClient::~TvxrWSClient()
{
  DoDestroy();
}

void TvxrWSClient::DoDestroy()
{
  if (Destroyed_) return;
  Destroyed_ = true;
  MarkDestroying();
  UnbindTokenComponent();
  WatchDogEnabled = false;
  DoFreeTimers();
  std::shared_ptr<TvxrWSCustomClient> client = TCPClient_.With([this](const auto& current) {
    Closed_ = true;
    return current;
  });
  std::shared_ptr<TvxrWSConnectionClient> connection = GetConnection();
  if (connection && Options.CleanDisconnect && connection->Enabled &&
      !connection->GetDisconnected()) {
    try {
      connection->Close();
    } catch (...) {
    }
  }
  // Closing the socket also ends a connect in progress on another thread (its TLS handshake
  // included), and the HTTP requests of the client's threads are cancelled: no join below waits
  // on a peer.
  if (client) client->Shutdown();
  Requests_.Cancel();
  ReapThreads(true);
  client = TCPClient_.Take();
  connection = WSConnection_.Take();
  if (client) client->Shutdown();
  if (connection) connection->Freed = true;
}

void TvxrWSClient::RunOnThread(std::function<void()> work)
{
  ReapThreads(false);
  auto thread = std::make_unique<TClientThread>(Requests_, std::move(work));
  TClientThread* started = thread.get();
  {
    std::lock_guard lock(ThreadsMutex_);
    if (IsDestroying()) return;
    Threads_.push_back(std::move(thread));
    started->Start();
  }
}

void TvxrWSClient::ReapThreads(bool all)
{
  for (;;) {
    std::vector<std::unique_ptr<rtl::Thread>> done;
    {
      std::lock_guard lock(ThreadsMutex_);
      for (auto it = Threads_.begin(); it != Threads_.end();) {
        if (all || (*it)->Finished()) {
          done.push_back(std::move(*it));
          it = Threads_.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (done.empty()) return;
    done.clear();  // joins, outside the lock
    if (!all) return;
  }
}

// ---------------------------------------------------------------------------------------------
// State

std::shared_ptr<TvxrWSConnectionClient> TvxrWSClient::GetConnection() const
{
  return WSConnection_.Get();
}

void TvxrWSClient::SetConnection(std::shared_ptr<TvxrWSConnectionClient> connection)
{
  WSConnection_.Set(std::move(connection));
}

std::shared_ptr<TvxrWSCustomClient> TvxrWSClient::GetTCPClient() const
{
  return TCPClient_.Get();
}

bool TvxrWSClient::GetActive()
{
  if (IsDesigning() || IsLoading()) return StoredActive_;
  return GetConnection() != nullptr;
}

bool TvxrWSClient::Connected()
{
  const auto client = GetTCPClient();
  return client && client->Connected();
}

TvxrWSSpecifications& TvxrWSClient::GetSpecifications()
{
  TvxrWSSpecifications& specifications = TvxrWSComponent_Client_Indy::GetSpecifications();
  if (specifications.Drafts.Hixie76) specifications.Drafts.Hixie76 = false;
  return specifications;
}

void TvxrWSClient::Loaded()
{
  TvxrWSComponent_Client_Indy::Loaded();
  if (GetActive() != StoredActive_) SetActive(StoredActive_);
}

// ---------------------------------------------------------------------------------------------
// Activation

void TvxrWSClient::SetActive(bool value)
{
  if (IsDestroying()) return;
  if (IsDesigning() || IsLoading()) {
    StoredActive_ = value;
    return;
  }
  auto fail = [&](const Exception& e) {
    Connecting = false;
    DoException(GetConnection(), e.Message, &e);
    if (WatchDogEnabled) DoStartWatchDog();
  };
  rtl::Guarded([&] { value ? DoActivate() : DoDeactivate(); }, fail);
}

std::shared_ptr<TvxrWSCustomClient> TvxrWSClient::NewTCPClient()
{
  auto client = std::make_shared<TvxrWSCustomClient>();
  const AliveToken alive = GetAliveToken();
  client->OnConnected = [this, alive](TvxrIdTCPClient*) {
    if (IsLive(alive, this)) DoTCPConnected();
  };
  client->OnStatus = [this, alive](TvxrIdTCPClient* sender, TvxrIdStatus status,
                                   const std::string&) {
    if (IsLive(alive, this)) DoConnectionUpdate(sender, status);
  };
  client->OnThread = [this, alive](TvxrIdTCPClient*) {
    if (IsLive(alive, this)) DoReadThreadStep();
  };
  client->OnRead = [this, alive](TvxrIdTCPClient*) {
    if (IsLive(alive, this)) DoReadThreadRead();
  };
  client->OnReadException = [this, alive](const Exception& e) {
    if (IsLive(alive, this)) DoReadThreadException(e);
  };
  const std::shared_ptr<TvxrWSCustomClient> old = TCPClient_.With([&](auto& current) {
    if (Closed_) throw net::ClosedSocket("The client is being destroyed.");
    return std::exchange(current, client);
  });
  // The previous socket client goes with its read thread (let go when this runs on it).
  if (old) old->Shutdown(true);
  return client;
}

void TvxrWSClient::DoActivate()
{
  if (const auto current = GetTCPClient(); current && current->Connected()) return;
  TvxrWSComponent_Client_Indy::SetActive(true);
  // A connection whose end was not reported yet.
  if (const auto stale = GetConnection()) DoNotifyDisconnect(stale);
  DoStopHeartBeatTimeout();
  DoStopHeartBeat();
  HandlerSSL_ = nullptr;
  const std::shared_ptr<TvxrWSCustomClient> client = NewTCPClient();

  if (OnBeforeConnect) OnBeforeConnect(this);
  DoSetTLSHandler(*client);
  if (LoadBalancer.Enabled) DoLoadBalancerBinding();

  net::TcpClient& socket = client->Socket();
  SetSocketOptions(socket, *this, Proxy,
                   !GetSpecifications().RFC6455 && ReadTimeout == -1 && TLSOptions.Version == tls1_3
                       ? 100
                       : ReadTimeout);
  socket.Intercept = MakeIntercepts();

  WatchDogEnabled = WatchDog.Enabled;
  if (Authentication.Enabled) {
    if (Authentication.Token.Enabled && Authentication.Token.OAuth != nullptr) {
      // The connect follows when the token arrives (DoAuthToken).
      DoStartAuthToken(*Authentication.Token.OAuth);
      return;
    }
    if (Authentication.Token.Enabled && Authentication.Token.JWT != nullptr) {
      DoStartAuthToken(*Authentication.Token.JWT);
      return;
    }
    if (Authentication.Session.Enabled) {
      if (DoSessionAuthentication()) {
        Options.SetParameters("/vxr/auth/session/" + Authentication.Session.ID);
      }
    } else if (Authentication.URL.Enabled) {
      Options.SetParameters("/vxr/auth/url/" + Authentication.User + "/" + Authentication.Password);
    }
  }

  DoTCPConnect(*client);
}

void TvxrWSClient::DoTCPConnect(TvxrWSCustomClient& aClient)
{
  Connecting = true;
  try {
    aClient.Connect();
  } catch (...) {
    Connecting = false;
    throw;
  }
  Connecting = false;
}

void TvxrWSClient::DoDeactivate()
{
  WatchDogEnabled = false;
  // Also while no connection is there yet: a sign-in may still be waiting for its token.
  if (Authentication.Token.Enabled && Authentication.Token.OAuth != nullptr) {
    Authentication.Token.OAuth->Stop();
  }
  const auto connection = GetConnection();
  if (!connection || Disconnecting) {
    DoStopWatchDog();
    return;
  }
  if (Options.CleanDisconnect && connection->Enabled && !connection->GetDisconnected()) {
    try {
      connection->Close();
    } catch (...) {
      // A goodbye that cannot be written does not keep the connection open.
    }
  }
  DoBeforeDisconnect();
  if (const auto client = GetTCPClient()) {
    if (const auto handler = client->GetIOHandler()) {
      handler->CancelWriteBuffer();
      handler->ClearInput();
    }
    client->Disconnect(false);
  }
  // A socket that was closed already reports no end any more: the connection ends here.
  if (GetConnection() == connection) DoNotifyDisconnect(connection);
}

bool TvxrWSClient::Connect(int32_t aTimeout)
{
  // The handshake event's hand-over to the main thread is bounded by this wait too, so a
  // program whose main thread runs no events still gets its answer at the time-out.
  ConnectDeadline_ = aTimeout > 0 ? rtl::MonotonicMs() + static_cast<uint64_t>(aTimeout) : 0;
  struct EndOfWait {
    std::atomic<uint64_t>& Deadline;
    ~EndOfWait() { Deadline = 0; }
  } endOfWait{ConnectDeadline_};
  const uint64_t openedBefore = Opened_;
  // A connection that opened counts, also when the server has closed it again since.
  auto opened = [&] {
    if (Opened_ != openedBefore) return true;
    const auto connection = GetConnection();
    return connection && connection->Enabled && !connection->GetDisconnected();
  };
  SetActive(true);
  if (!Connecting && !GetConnection() && !Redirecting_) {
    // Over already: it opened (and ended) while the activation ran, or it failed.
    if (aTimeout > 0 && Opened_ != openedBefore) return true;
    DoDeliverConnectFailure();
    return false;
  }
  if (aTimeout <= 0) return false;
  rtl::MainThread::WaitServing(
      [&] {
        if (IsDestroying() || opened()) return true;
        return !Connecting && !Redirecting_ && !GetConnection();
      },
      aTimeout);
  if (IsDestroying()) return false;
  if (opened()) return true;
  // The server took the connection and has not answered: the reason goes out, and the
  // connection with it, so that no late answer opens it after this call said no.
  if (const auto connection = GetConnection();
      connection && !connection->Enabled && !connection->GetDisconnected()) {
    const TvxrWSException e(rtl::Format(texts::ClientNoHandshakeAnswer, aTimeout,
                                        AddressText(connection->Host, connection->Port).c_str()));
    DoException(connection, e.Message, &e);
  }
  DoDeliverConnectFailure();
  return false;
}

void TvxrWSClient::DoDeliverConnectFailure()
{
  if (IsDestroying() || GetNotifyEvents() == neNoSync) return;
  if (rtl::MainThread::IsCurrent()) {
    // Queued for this very thread: they run now rather than at its next pump.
    DoAsyncException();
    if (!IsDestroying()) DoAsyncError();
    return;
  }
  if (rtl::MainThread::Exists()) return;  // the main thread's pump brings them
  // Nobody runs the main thread's queue: the caller hears of each reason itself.
  auto tell = [this](const std::string& text) {
    if (OnError && !IsDestroying()) OnError(nullptr, text);
  };
  DoDrainExceptions([&](TvxrWSNotifyObject& item) {
    tell(!item.Text.empty() || !item.RawException ? item.Text : item.RawException->Message);
  });
  DoDrainErrors([&](TvxrWSNotifyObject& item) { tell(item.Text); });
}

void TvxrWSClient::DoException(const ConnectionPtr& connection, const std::string& text,
                               const Exception* exception)
{
  // A connection that never opened fails for one reason, the first reported (the socket's
  // close, the read thread and the reply's reader may all meet its end): the rest follow from
  // it and only drop it.
  if (TvxrWSConnectionClient* c = Unopened(connection.get());
      c != nullptr && c->FailureReported.exchange(true)) {
    ReportThenDisconnect(connection, [] {});
    return;
  }
  NoteFailure(connection.get());
  TvxrWSComponent_Client_Indy::DoException(connection, text, exception);
}

bool TvxrWSClient::Disconnect(int32_t aTimeout)
{
  SetActive(false);
  if (aTimeout <= 0) return false;
  return rtl::MainThread::WaitServing([this] { return IsDestroying() || !GetConnection(); },
                                      aTimeout);
}

void TvxrWSClient::Start()
{
  ThreadStart = true;
  RunOnThread([this] {
    if (!AssignedCS()) return;
    EnterCS();
    SetActive(true);
    LeaveCS();
  });
}

void TvxrWSClient::Stop()
{
  RunOnThread([this] {
    if (!AssignedCS()) return;
    EnterCS();
    SetActive(false);
    LeaveCS();
  });
}

void TvxrWSClient::SetURL(const std::string& aURL)
{
  std::string scheme, host, port, path, query;
  ParseURL(aURL, scheme, host, port, path, query);
  Host = host;
  TvxrWSSpecifications& specifications = GetSpecifications();
  if (scheme != "wss" && scheme != "tcps") {
    TLS = false;
    Port = port.empty() ? 80 : rtl::StrToInt(port);
    specifications.RFC6455 = scheme != "tcp";
  } else {
    TLS = true;
    Port = port.empty() ? 443 : rtl::StrToInt(port);
    specifications.RFC6455 = scheme != "tcps";
  }
  Options.SetParameters(path);
  if (!query.empty()) Options.SetParameters(Options.GetParameters() + "?" + query);
}

std::shared_ptr<const net::IOIntercept> TvxrWSClient::MakeIntercepts()
{
  TvxrWSLogFile& settings = GetLogFile();
  const bool logging = settings.Enabled && !settings.FileName.empty();
  const std::shared_ptr<TvxrWSIdLogFileClient> log =
      logging
          ? InterceptLogFile_.GetOrMake([] { return std::make_shared<TvxrWSIdLogFileClient>(); })
          : InterceptLogFile_.Get();
  if (log) {
    if (!log->GetActive()) log->FileName = settings.FileName;
    log->SetActive(logging);
    log->FUnMaskFrames = settings.UnMaskFrames;
  }
  std::shared_ptr<const net::IOIntercept> intercept =
      logging ? TvxrWSIdLogFileClient::MakeIntercept(log) : nullptr;
  TvxrWSThrottle& throttle = GetThrottle();
  if (throttle.Enabled) return net::MakeThrottleIntercept(throttle.BitsPerSec, intercept);
  return intercept;
}

// ---------------------------------------------------------------------------------------------
// TLS, authentication, load balancer

void TvxrWSClient::DoSetTLSHandler(TvxrWSCustomClient& aClient)
{
  if (!TLS) {
    aClient.Socket().CreateHandler = nullptr;
    HandlerSSL_ = nullptr;
    return;
  }
  if (!HandlerSSL_) {
    // HTTP/1.1 is offered too: the opening falls back to it without "h2", also with a server
    // that refuses a client offering nothing it speaks.
    if (GetSpecifications().RFC8441) {
      for (const char* protocol : {"h2", "http/1.1"}) {
        if (TLSOptions.ALPNProtocols.IndexOf(protocol) < 0) TLSOptions.ALPNProtocols.Add(protocol);
      }
    }
    TvxrTLSHandler handler;
    DoCreateTLSHandler(sslClient, handler);
    HandlerSSL_ = std::move(handler);
  }
  aClient.Socket().CreateHandler = HandlerSSL_;
}

void TvxrWSClient::DoCreateTLSHandler(TwsSSLHandler aType, TvxrTLSHandler& aHandler)
{
  if (OnSSLGetHandler) OnSSLGetHandler(this, aType, aHandler);
  if (aHandler) return;  // supplied by the application: used as it is
  TvxrOpenSSLClientSettings settings;
  // The name sent and checked is the server's, also through a proxy.
  settings.Host = [this] { return Host; };
  settings.ReadTimeout = [this] { return ReadTimeout; };
  settings.Password = [this](std::string& password) { DoGetTLSPassword(password); };
  settings.VerifyPeer = [this](TIdX509* certificate, bool ok, int depth, int error) {
    return DoTLSVerifyPeer(certificate, ok, depth, error);
  };
  aHandler = MakeClientTLSHandler(TLSOptions, std::move(settings));
  if (OnSSLAfterCreateHandler) OnSSLAfterCreateHandler(this, aType, aHandler);
}

bool TvxrWSClient::DoTLSVerifyPeer(TIdX509* Certificate, bool AOk, int ADepth, int AError)
{
  bool accept = AOk;
  if (OnSSLVerifyPeer) OnSSLVerifyPeer(this, Certificate, AOk, ADepth, AError, accept);
  return accept;
}

void TvxrWSClient::DoGetTLSPassword(std::string& aPassword)
{
  aPassword = TLSOptions.Password;
}

std::string TvxrWSClient::GetProtocol()
{
  return GetSupportedProtocols();
}

bool TvxrWSClient::DoSessionAuthentication()
{
  rtl::StringList lines;
  lines.SetText(GetSessionRequest());
  return DoReadSessionResponse(lines);
}

std::string TvxrWSClient::GetSessionURL()
{
  return std::string(TLS ? "https://" : "http://") + Host + ":" + std::to_string(Port) +
         "/vxr/req/auth/session/" + Authentication.User + "/" + Authentication.Password;
}

std::string TvxrWSClient::GetSessionRequest()
{
  TvxrIdHTTP http;
  if (Proxy.Enabled) http.ProxyOptions.Assign(Proxy);
  http.TLSOptions.Assign(TLSOptions);
  http.ReadTimeoutMs = 10000;
  http.UserAgent = HTTPClientUserAgent;
  return http.Get(GetSessionURL());
}

bool TvxrWSClient::DoReadSessionResponse(const rtl::StringList& aLines)
{
  if (aLines.Count() < 3) return false;
  Authentication.Session.ID = aLines[0];
  Authentication.Session.Extensions = aLines[1];
  Authentication.Session.Protocols = aLines[2];
  return !Authentication.Session.ID.empty();
}

void TvxrWSClient::DoAuthToken(const std::string& aTokenType, const std::string& aToken)
{
  if (aToken.empty()) {
    DoAuthTokenError(texts::ClientOAuthError, texts::ClientTokenIsEmpty);
    return;
  }
  Authentication.Token.AuthName = aTokenType;
  Authentication.Token.AuthToken = aToken;
  // The activation's connect step goes on with the token.
  if (const auto client = GetTCPClient(); client && !client->Connected()) DoTCPConnect(*client);
}

// The token component's handlers: the client's first, then those that were there.
struct TvxrWSClient::TokenHandler {
  TvxrWSClient* Client;
  AliveToken Alive;
  TvxrOnAuthToken Previous;
  void operator()(TvxrHTTPComponent_Base* sender, const std::string& type, const std::string& token,
                  const std::string& data) const
  {
    if (IsLive(Alive, Client)) Client->DoAuthToken(type, token);
    if (Previous) Previous(sender, type, token, data);
  }
};

struct TvxrWSClient::TokenErrorHandler {
  TvxrWSClient* Client;
  AliveToken Alive;
  TvxrOnAuthTokenError Previous;
  void operator()(TvxrHTTPComponent_Base* sender, const std::string& error,
                  const std::string& description, const std::string& data) const
  {
    if (IsLive(Alive, Client)) Client->DoAuthTokenError(error, description);
    if (Previous) Previous(sender, error, description, data);
  }
};

void TvxrWSClient::DoStartAuthToken(TvxrHTTPComponentClientAuthToken_Base& aTokenComponent)
{
  if (TokenBound_.Get() != &aTokenComponent) {
    UnbindTokenComponent();
    const AliveToken alive = GetAliveToken();
    aTokenComponent.OnAuthToken = TokenHandler{this, alive, aTokenComponent.OnAuthToken};
    aTokenComponent.OnAuthTokenError =
        TokenErrorHandler{this, alive, aTokenComponent.OnAuthTokenError};
    TokenBound_.Set(&aTokenComponent);
    FreeNotification(&aTokenComponent);
  }
  aTokenComponent.Start();
}

void TvxrWSClient::UnbindTokenComponent()
{
  TvxrHTTPComponentClientAuthToken_Base* component = TokenBound_.Take();
  if (component == nullptr) return;
  RemoveFreeNotification(component);
  // Only our own handlers are taken out; handlers the application chained after ours stay
  // (ours do nothing once the client is gone).
  if (const auto* h = component->OnAuthToken.target<TokenHandler>(); h && h->Client == this) {
    component->OnAuthToken = h->Previous;
  }
  if (const auto* h = component->OnAuthTokenError.target<TokenErrorHandler>();
      h && h->Client == this) {
    component->OnAuthTokenError = h->Previous;
  }
}

void TvxrWSClient::Notification(rtl::Component* component, rtl::ComponentOperation operation)
{
  TvxrWSComponent_Client_Indy::Notification(component, operation);
  if (operation != rtl::ComponentOperation::Remove || component == nullptr) return;
  TokenBound_.With([&](TvxrHTTPComponentClientAuthToken_Base*& bound) {
    if (bound != nullptr && static_cast<rtl::Component*>(bound) == component) bound = nullptr;
  });
}

void TvxrWSClient::DoAuthTokenError(const std::string& aError, const std::string& aErrorDescription)
{
  DoException(nullptr, rtl::Trim(aError + " " + aErrorDescription), nullptr);
}

bool TvxrWSClient::DoLoadBalancerLookup(const std::string& aURL, std::string& aHost, int32_t& aPort,
                                        bool& aTLS)
{
  // The HTTP client with this client's proxy and TLS settings (an https lookup is checked as
  // the client's own connection would be).
  TvxrIdHTTP http;
  if (Proxy.Enabled) http.ProxyOptions.Assign(Proxy);
  http.TLSOptions.Assign(TLSOptions);
  http.ConnectTimeoutMs = LoadBalancerLookupTimeOut;
  http.ReadTimeoutMs = LoadBalancerLookupTimeOut;
  http.MaxResponseSize = LoadBalancerMaxReplySize;
  http.Version = IPVersion == ipV6 ? net::IPVersion::IPv6 : net::IPVersion::IPv4;
  const std::string body = http.Get(aURL);
  if (body.empty()) return false;
  TvxrWSLoadBalancerServerBinding binding;
  binding.Read(body);
  if (binding.FHost.empty() || binding.FPort <= 0 || binding.FPort > 65535) {
    throw TvxrWSLoadBalancerException(std::string(texts::LBInvalidJSON) +
                                      texts::LBMethodServerBinding);
  }
  aHost = binding.FHost;
  aPort = binding.FPort;
  aTLS = binding.FSSL;
  return true;
}

void TvxrWSClient::DoLoadBalancerBinding()
{
  const std::string url = std::string(TLS ? "https" : "http") + "://" + LoadBalancer.Host + ":" +
                          std::to_string(LoadBalancer.Port) + "/vxr@lb@client@get@binding";
  try {
    std::string host;
    int32_t port = 0;
    bool tls = false;
    if (DoLoadBalancerLookup(url, host, port, tls)) {
      Host = host;
      Port = port;
      TLS = tls;
      return;
    }
  } catch (const Exception& e) {
    if (OnLoadBalancerError) OnLoadBalancerError(this, e.Message);
  }
  const rtl::StringList& servers = LoadBalancer.Servers;
  if (servers.Empty()) return;
  for (int attempt = 0; attempt < 10; ++attempt) {
    uint32_t pick = 0;
    rtl::FillRandom(&pick, sizeof pick);
    std::string host;
    int port = 0;
    bool tls = false;
    try {
      if (!ParseSchemeHostPort(servers[static_cast<int>(pick % servers.Count())], host, port,
                               tls)) {
        continue;
      }
    } catch (const Exception&) {
      continue;  // a port that is no number: another entry
    }
    Host = host;
    Port = port;
    TLS = tls;
    return;
  }
}

// ---------------------------------------------------------------------------------------------
// The connection

void TvxrWSClient::DoTCPConnected()
{
  Connecting = false;
  const auto client = GetTCPClient();
  const auto handler = client ? client->GetIOHandler() : nullptr;
  if (!handler) return;
  if (net::Socket* socket = handler->GetSocket()) {
    if (WriteTimeout > 0) socket->SetSendTimeout(WriteTimeout);
    const TvxrTCPKeepAlive& keepAlive = GetTCPKeepAlive();
    if (keepAlive.Enabled) socket->SetKeepAlive(true, keepAlive.Time, keepAlive.Interval);
  }
  std::shared_ptr<TvxrWSConnectionClient> connection;
  auto fail = [&](const std::string& text) {
    NoteFailure(connection.get());
    DoError(connection, text);
  };
  try {
    connection = std::make_shared<TvxrWSConnectionClient>();
    const TvxrWSSpecifications& specifications = GetSpecifications();
    connection->ProtocolVersion = spRFC6455;
    connection->SetTransport(specifications.RFC8441          ? trpRFC8441
                             : specifications.RFC6455        ? trpRFC6455
                             : specifications.Drafts.Hixie76 ? trpHixie76
                                                             : trpTCP);
    connection->SetExtensions(GetExtensions());
    connection->Masked = true;
    connection->RequestProtocols = GetProtocol();
    connection->Host = client->Socket().Host;
    connection->Port = client->Socket().Port;
    connection->SetOptions(Options);
    connection->SetAuthentication(Authentication);
    connection->ValidateUTF8 = Options.ValidateUTF8;
    connection->CleanDisconnect = Options.CleanDisconnect;
    connection->RaiseDisconnectExceptions = Options.RaiseDisconnectExceptions;
    connection->FragmentedMessages = Options.FragmentedMessages;
    connection->QueueOptions.Assign(QueueOptions);

    const AliveToken alive = GetAliveToken();
    connection->OnHandshake = [this, alive](TvxrWSConnection* c, rtl::StringList& headers) {
      if (IsLive(alive, this)) DoConnectionHandshake(SharedOf(c), headers);
    };
    connection->OnMessage = [this, alive](TvxrWSConnection* c, const std::string& text) {
      if (IsLive(alive, this)) OnClientMessageEvent(SharedOf(c), text);
    };
    connection->OnBinary = [this, alive](TvxrWSConnection* c, rtl::MemoryStream& stream) {
      if (IsLive(alive, this)) OnClientBinaryEvent(SharedOf(c), stream);
    };
    connection->OnFragmented = [this, alive](TvxrWSConnection* c, rtl::MemoryStream& stream,
                                             TOpcode opcode, bool continuation) {
      if (IsLive(alive, this)) OnClientFragmentedEvent(SharedOf(c), stream, opcode, continuation);
    };
    connection->OnEnabled = [this, alive](TvxrWSConnectionClient* c) {
      if (IsLive(alive, this)) DoConnectionEnabled(SharedOf(c));
    };
    connection->OnBeforeDisconnect = [this, alive](TvxrWSConnectionClient*) {
      if (IsLive(alive, this)) DoBeforeDisconnect();
    };
    connection->OnRedirect = [this, alive](TvxrWSConnectionClient* c, const std::string& location) {
      if (IsLive(alive, this)) DoRedirect(c, location);
    };
    TvxrWSConnectionClient* raw = connection.get();
    connection->OnTCPDisconnected = [this, alive, raw] {
      if (IsLive(alive, this)) DoNotifyDisconnect(SharedOf(raw));
    };
    InterceptLogFile_.With([&](const std::shared_ptr<TvxrWSIdLogFileClient>& log) {
      if (log && log->GetActive()) connection->SetInterceptLog(log);
    });
    SetConnection(connection);
    connection->DoInitialize(handler);
    DoStartHeartBeat();
  } catch (const std::exception& e) {
    if (HandOverFailed_.exchange(false)) {
      // Its error event would wait for the same main thread: the reason goes to OnError at
      // once, on this thread (Connect's caller), and the peer is dropped.
      const std::string text = e.what();
      NoteFailure(connection.get());
      ReportThenDisconnect(connection, [&] {
        if (OnError) OnError(nullptr, text);
      });
      return;
    }
    fail(e.what());
  }
}

void TvxrWSClient::DoConnectionHandshake(const ConnectionPtr& aConnection,
                                         rtl::StringList& aHeaders)
{
  // The handshake event edits the connection's handshake lines: here the request's.
  aConnection->HeadersResponse = aHeaders;
  if (GetNotifyEvents() == neNoSync || rtl::MainThread::IsCurrent()) {
    DoNotifyHandshake(aConnection);
  } else {
    DoHandOverHandshake(aConnection, ConnectDeadline_.load());
  }
  aHeaders = aConnection->HeadersResponse;
}

void TvxrWSClient::DoHandOverHandshake(const ConnectionPtr& aConnection, uint64_t aDeadline)
{
  if (IsDestroying()) return;
  const auto failed = [this](const char* text) {
    HandOverFailed_ = true;
    throw TvxrWSException(text);
  };
  // Nobody would ever take it.
  if (!rtl::MainThread::Exists()) failed(texts::ClientNoMainThread);
  if (aDeadline == 0) {  // Active or Start: no caller waits with a time-out
    DoNotifyHandshake(aConnection);
    return;
  }
  const uint64_t now = rtl::MonotonicMs();
  const int64_t left = aDeadline > now ? static_cast<int64_t>(aDeadline - now) : 0;
  std::exception_ptr error;
  const rtl::MainThread::SendResult result = rtl::MainThread::SendFor(
      [&] {
        if (IsDestroying()) return;
        try {
          DoEventHandshake(aConnection, aConnection->HeadersResponse);
        } catch (...) {
          error = std::current_exception();
        }
      },
      Owner(), left);
  if (result == rtl::MainThread::SendResult::TimedOut) failed(texts::ClientMainThreadBusy);
  if (error) std::rethrow_exception(error);
}

void TvxrWSClient::DoConnectionEnabled(const ConnectionPtr& aConnection)
{
  ++Opened_;
  Guarded(aConnection, [&] { DoNotifyConnect(aConnection); });
}

void TvxrWSClient::OnClientMessageEvent(const ConnectionPtr& aConnection, const std::string& aText)
{
  Guarded(aConnection, [&] {
    aConnection->MsgReceived = aText;
    DoNotifyMessage(aConnection);
  });
}

void TvxrWSClient::OnClientBinaryEvent(const ConnectionPtr& aConnection, rtl::MemoryStream& aStream)
{
  Guarded(aConnection,
          [&] { aConnection->RaiseBinary(aStream, [&] { DoNotifyBinary(aConnection); }); });
}

void TvxrWSClient::OnClientFragmentedEvent(const ConnectionPtr& aConnection,
                                           rtl::MemoryStream& aStream, TOpcode aOpCode,
                                           bool aContinuation)
{
  Guarded(aConnection, [&] { DoNotifyFragmented(aConnection, aStream, aOpCode, aContinuation); });
}

void TvxrWSClient::DoRedirect(TvxrWSConnectionClient* aConnection, const std::string& aLocation)
{
  std::string scheme, host, port, path, query;
  ParseURL(aLocation, scheme, host, port, path, query);
  const bool rfc6455 = GetSpecifications().RFC6455;
  const std::string current = TLS ? (rfc6455 ? "wss" : "tcps") : (rfc6455 ? "ws" : "tcp");
  // Only to the same scheme or up from ws to wss: a redirect never lowers the protection of
  // the connection nor leaves the protocol.
  const bool allowed = !host.empty() && (scheme == current || (current == "ws" && scheme == "wss"));
  if (!allowed) throw TvxrWSException(std::string(texts::ClientRedirectTo) + aLocation);
  const int32_t target = port.empty() ? (scheme == "wss" ? 443 : 80) : rtl::StrToInt(port);
  const bool sameServer = rtl::SameText(host, aConnection->Host) && target == aConnection->Port;
  Redirecting_ = true;
  RunOnThread([this, aLocation, sameServer] {
    Disconnect(10000);
    try {
      // The credentials belong to the server they were given for.
      if (!sameServer) Authentication.Enabled = false;
      SetURL(aLocation);
    } catch (const Exception& e) {
      DoException(nullptr, e.Message, &e);
    }
    Connect(10000);
    Redirecting_ = false;
  });
}

void TvxrWSClient::DoBeforeDisconnect()
{
  DoStopHeartBeatTimeout();
  DoStopHeartBeat();
  DoStopReadThread();
}

void TvxrWSClient::DoStopReadThread()
{
  if (const auto connection = GetConnection()) connection->MustDisconnect = true;
  const auto client = GetTCPClient();
  TvxrTCPReadThread* thread = client ? client->ReadThread() : nullptr;
  if (thread == nullptr) return;
  thread->Terminate();
  if (thread->rtl::Thread::IsCurrentThread()) return;
  if (ReadingThread) {
    for (int i = 0; i < 10 && ReadingThread; ++i) rtl::SleepMs(1);
    if (ReadingThread) return;
  }
  if (TLS && TLSOptions.IOHandler == iohSChannel) return;
  if (!JoinWouldWaitForCaller(*thread)) thread->WaitFor();
}

void TvxrWSClient::DoConnectionUpdate(TvxrIdTCPClient* aSender, TvxrIdStatus aStatus)
{
  if (IsDestroying() || aStatus != hsDisconnected) return;
  // A socket client the component has already let go of reports nothing.
  if (aSender != GetTCPClient().get()) return;
  DoTCPDisconnected();
}

void TvxrWSClient::DoTCPDisconnected()
{
  if (IsDestroying()) return;
  try {
    if (const auto client = GetTCPClient(); client && client->Connected())
      client->Disconnect(false);
    if (const auto connection = GetConnection()) DoNotifyDisconnect(connection);
  } catch (const Exception& e) {
    DoException(nullptr, e.Message, &e);
  }
}

void TvxrWSClient::DoNotifyDisconnect(const ConnectionPtr& connection)
{
  if (!connection || IsDestroying()) return;
  if (auto* c = dynamic_cast<TvxrWSConnectionClient*>(connection.get())) {
    if (c->DisconnectNotified.exchange(true)) return;
    // Ended before its opening handshake completed, by the server (this side's drop flags
    // the connection first), and nothing said why: the reason goes out before the end, so
    // that a Connect waiting for the attempt finds it given.
    if (!c->Enabled && !c->MustDisconnect && !c->FailureReported) {
      const TvxrWSException e(
          rtl::Format(texts::ClientClosedBeforeAnswer, AddressText(c->Host, c->Port).c_str()));
      DoException(connection, e.Message, &e);
    }
  }
  const AliveToken alive = GetAliveToken();
  Disconnecting = true;
  // Kept as the last before it is let go: the read thread's end finds it either way.
  LastConnection_.Set(connection);
  WSConnection_.With([&](std::shared_ptr<TvxrWSConnectionClient>& current) {
    if (current == connection) current.reset();
  });
  try {
    TvxrWSComponent_Client_Indy::DoNotifyDisconnect(connection);
  } catch (...) {
    if (alive->load()) Disconnecting = false;
    throw;
  }
  if (alive->load()) Disconnecting = false;
}

void TvxrWSClient::DoEventDisconnect(const ConnectionPtr& connection, int32_t code)
{
  DoStopHeartBeatTimeout();
  DoStopHeartBeat();
  TvxrWSComponent_Client_Indy::DoEventDisconnect(connection, code);
  if (WatchDogEnabled && !IsDestroying()) DoStartWatchDog();
}

// ---------------------------------------------------------------------------------------------
// The read thread

void TvxrWSClient::DoReadThreadRead()
{
  if (IsDestroying()) return;
  const auto connection = GetConnection();
  if (!connection || connection->GetDisconnected()) {
    // Bytes that no connection reads are dropped, so the thread does not turn on them.
    if (const auto client = GetTCPClient()) {
      if (const auto handler = client->GetIOHandler()) handler->ClearInput();
    }
    return;
  }
  GuardedException(connection, [&] {
    FlagScope reading(ReadingThread);
    connection->DoReadData(false);
  });
}

void TvxrWSClient::DoReadThreadStep()
{
  if (QueueOptions.Text.Level == qmNone && QueueOptions.Binary.Level == qmNone &&
      QueueOptions.Ping.Level == qmNone) {
    return;
  }
  const auto connection = GetConnection();
  if (!connection || !connection->Enabled) return;
  Guarded(connection, [&] { DoFlushWriteQueues(connection); });
}

void TvxrWSClient::DoReadThreadException(const Exception& e)
{
  if (IsDestroying()) return;
  const auto connection = GetConnection();
  const bool closedSocket = dynamic_cast<const net::ClosedSocket*>(&e) != nullptr;
  // The socket found closed after this side dropped the connection: its own close.
  if (closedSocket && (!connection || connection->GetDisconnected())) return;
  // The peer's end after this side's close (a server closing its end once the closing
  // handshake is over) is how a close finishes, not a fault. The socket's close on it may
  // already have reported the disconnect and let the connection go: the one let go counts,
  // and once even that one is gone (its disconnect delivered, the object freed) the end was
  // told with it.
  ConnectionPtr ended = connection;
  if (!ended) ended = LastConnection_.Get().lock();
  const bool endAfterClose = dynamic_cast<const net::ConnectionClosedGracefully*>(&e) != nullptr &&
                             (!ended || ended->GetDisconnected());
  const bool silent = dynamic_cast<const net::SilentNetError*>(&e) != nullptr;
  if (TvxrWSConnectionClient* unopened = Unopened(ended.get())) {
    // A connection that never opened, ended by the server: its one reason (unless one came
    // already); a server that simply closed gets the words of that case.
    if (!unopened->MustDisconnect) {
      if (dynamic_cast<const net::ConnectionClosedGracefully*>(&e) != nullptr) {
        const TvxrWSException closed(rtl::Format(
            texts::ClientClosedBeforeAnswer, AddressText(unopened->Host, unopened->Port).c_str()));
        DoException(ended, closed.Message, &closed);
      } else {
        DoException(ended, e.Message, &e);
      }
    }
  } else if (!endAfterClose && (!silent || Options.RaiseDisconnectExceptions)) {
    DoException(connection, e.Message, &e);
  }
  if (!connection) return;
  if (const auto client = GetTCPClient()) {
    if (const auto handler = client->GetIOHandler()) {
      handler->ClearInput();
      // Nothing more can be read from a stream that failed.
      if (handler->Opened()) handler->Close();
    }
  }
  if (!closedSocket && !endAfterClose) {
    try {
      DoNotifyDisconnect(connection);
    } catch (const Exception& x) {
      DoException(nullptr, x.Message, &x);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Writing

void TvxrWSClient::WriteData(const std::string& aText, int32_t aSize, TwsStreaming aStreaming)
{
  const auto connection = GetConnection();
  if (!connection) return;
  Guarded(connection, [&] { connection->WriteData(aText, aSize, aStreaming); });
}

void TvxrWSClient::WriteData(rtl::Stream& aStream, int32_t aSize, TwsStreaming aStreaming)
{
  const auto connection = GetConnection();
  if (!connection) return;
  Guarded(connection, [&] { connection->WriteData(aStream, aSize, aStreaming); });
}

std::string TvxrWSClient::WriteAndWaitData(const std::string& aText, int32_t aTimeout)
{
  const auto connection = GetConnection();
  if (!connection) return {};
  std::string result;
  Guarded(connection, [&] { result = connection->WriteAndWaitData(aText, aTimeout); });
  return result;
}

bool TvxrWSClient::Ping(const std::string& aText)
{
  return DoPing(aText);
}

bool TvxrWSClient::Ping(int32_t aTimeout, const std::string& aText)
{
  return DoPingTimeout(aTimeout, aText);
}

bool TvxrWSClient::DoPing(const std::string& aText)
{
  const auto connection = GetConnection();
  if (!connection) return false;
  bool sent = false;
  Guarded(connection, [&] {
    connection->Ping(aText.empty() ? rtl::LocalTimeStamp() : aText);
    sent = true;
  });
  return sent;
}

bool TvxrWSClient::DoPingTimeout(int32_t aTimeout, const std::string& aText)
{
  const auto connection = GetConnection();
  if (!connection) return false;
  bool answered = false;
  Guarded(connection, [&] {
    answered = connection->Ping(aText.empty() ? rtl::LocalTimeStamp() : aText, aTimeout);
  });
  return answered;
}

// ---------------------------------------------------------------------------------------------
// Heart-beat and watchdog

void TvxrWSClient::OnHeartBeatEvent(TvxrTimer*)
{
  const auto connection = GetConnection();
  if (!connection || connection->GetDisconnected()) return;
  try {
    bool handled = false;
    if (OnBeforeHeartBeat) OnBeforeHeartBeat(this, connection.get(), handled);
    if (handled) return;
    DoPing(rtl::LocalTimeStamp());
    DoStartHeartBeatTimeout();
  } catch (const Exception& e) {
    DoException(connection, e.Message, &e);
  }
}

void TvxrWSClient::OnHeartBeatExceptionEvent(TvxrTimer*, const Exception& e)
{
  DoException(GetConnection(), e.Message, &e);
}

void TvxrWSClient::OnHeartBeatTimeoutEvent(TvxrTimer*)
{
  const auto connection = GetConnection();
  if (!connection) return;
  const TvxrWSHeartBeat_Options& heartBeat = GetHeartBeat();
  const int64_t interval = heartBeat.Interval;
  const int64_t timeout = heartBeat.Timeout;
  const int64_t now = UnixMs();
  const int64_t lastPing = connection->LastPing;
  if (SecondsBetween(connection->LastPong, lastPing) < timeout) {
    connection->FirstPing = 0;
    return;
  }
  bool expired = false;
  if (interval >= timeout && SecondsBetween(now, lastPing) >= timeout) {
    expired = true;
  } else if (timeout < interval) {
    return;
  } else if (SecondsBetween(now, connection->FirstPing) >= timeout) {
    expired = true;
  }
  if (!expired) return;
  DoStopHeartBeatTimeout();
  DoStopHeartBeat();
  const TvxrWSException error(texts::HeartBeatTimeoutExceeded);
  DoException(connection, error.Message, &error);
}

void TvxrWSClient::OnHeartBeatTimeoutExceptionEvent(TvxrTimer*, const Exception& e)
{
  DoException(GetConnection(), e.Message, &e);
}

void TvxrWSClient::OnWatchDogEvent(TvxrTimer* sender)
{
  const int32_t attempts = WatchDog.Attempts;
  if (attempts >= 1 && WatchDogAttempts >= attempts) {
    DoStopWatchDog();
    return;
  }
  bool handled = false;
  if (OnBeforeWatchDog) OnBeforeWatchDog(this, handled);
  if (!handled) {
    if (GetNotifyEvents() != neNoSync && !ThreadStart) {
      if (!GetActive()) {
        const AliveToken alive = GetAliveToken();
        QueueToMainThread(
            [this, alive] {
              if (IsLive(alive, this)) SetActive(true);
            },
            Owner());
      }
    } else if (!GetConnection()) {
      Start();
    }
  }
  TvxrWSComponent_Client_Indy::OnWatchDogEvent(sender);
}

void TvxrWSClient::OnWatchDogExceptionEvent(TvxrTimer*, const Exception& e)
{
  DoException(GetConnection(), e.Message, &e);
}

}  // namespace ferrowire
