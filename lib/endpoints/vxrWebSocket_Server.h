#pragma once
// The WebSocket server core:
//  - TvxrWSHandShakeServer, the opening request of a connection taken apart;
//  - TvxrWSConnectionServer, the server-side connection: the request headers, the handshake
//    reply (RFC 6455 and Hixie-76) with its origin, subprotocol and extension steps, and the
//    authentication record with the Basic, URL and session methods;
//  - TvxrWSServer_Indy_Base, the server component over the platform's TCP server: it makes one
//    connection object per accepted connection, relays the connection's events to the
//    component's delivery, finds connections by GUID or index, writes to one connection,
//    disconnects all, authenticates, and keeps the session list;
//    the whole-server operations: broadcast, ping, heart-beat and its time-out check, the
//    watchdog, activation and the asynchronous start, stop and restart, and the built-in files;
//    the per-connection handler: it reads the first request of a connection whole and hands it
//    to the first-request dispatch, an ordered table of rows (a test and a handler each) that
//    either switch the connection to a long-lived transport or answer the request and close it;
//  - TvxrWSHTTPServer, the WebSocket and HTTP server on one port: its rows, in its order, end
//    in the listener's HTTP request processing and the HTTP path (forwarding, authentication
//    gate, registered API, uploads, document root, the application's command events);
//  - TvxrWSServer, the plain-TCP WebSocket server: the same base over a listener without HTTP
//    processing, with rows of its own in an order of its own (see the class).
//
// Threads. Each accepted connection has a thread of its own that runs the connect step once,
// the per-connection handler again and again, then the disconnect step; all protocol work of
// the connection (classification, handshake, authentication, frame reading, replies) runs
// there, and so do OnHandshake, OnAuthentication, OnUnknownAuthentication, OnTCPConnect and
// OnUnknownProtocol, whatever NotifyEvents says. The connect, message, disconnect, error and
// exception events go through NotifyEvents. The listener's context list has its own lock
// (LockList), held by Broadcast, Ping, DisconnectAll, the lookups and the heart-beat time-out
// check for their whole walk; the session list changes under the component's indexed lock 1.
// Activation and deactivation run under the component lock, so two never overlap; Start, Stop
// and ReStart run them on threads of the server's own, which it joins.
//
// Lifetime. A connection object lives in its context's user slot. One whose request is
// answered is freed when it closes, without events; one that became Enabled is freed once its
// disconnect event has been delivered (the server keeps nothing of it; a queued event that
// still holds it keeps it alive); one that never became Enabled is freed when its thread ends.

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "lib/endpoints/vxrHTTP_MultipartFormData.h"
#include "lib/endpoints/vxrWebSocket_CustomServer.h"
#include "lib/endpoints/vxrWebSocket_Server_Base.h"
#include "lib/foundation/vxrHTTP2_Request.h"
#include "lib/foundation/vxrWebSocket_Classes.h"
#include "lib/foundation/vxrWebSocket_Classes_Indy.h"
#include "lib/foundation/vxrWebSocket_Helpers.h"
#include "lib/transport/vxrTCP_Client.h"
#include "platform/net/HttpMessages.h"
#include "platform/net/SendPool.h"
#include "platform/net/TcpServer.h"
#include "platform/rtl/FileCache.h"
#include "platform/rtl/Threads.h"

namespace ferrowire {

namespace texts {
inline constexpr char ConnectionRejected[] = "Connection rejected by server.";
inline constexpr char ErrorStartingSSL[] = "Error starting SSL connection.";
inline constexpr char AuthenticationDenied[] = "Authentication Denied";
inline constexpr char ErrorProtocolNotSupported[] = "Error Protocol: %s not supported.";
inline constexpr char OriginNotAllowed[] = "Origin %s not allowed";
inline constexpr char ReStartGaveUp[] =
    "Restart abandoned: the server did not stop within the restart's wait.";
inline constexpr char MessageTimedOut[] = "The peer left a message unfinished for too long.";
// Said once on standard error by a server whose events wait for a main thread that no thread
// is marked as.
inline constexpr char ServerNoMainThread[] =
    "Server events not delivered: no thread is marked as the main thread, so the connect, "
    "message and disconnect events wait for one (run a main-thread loop: rtl::MainThreadScope, "
    "then MainThread::PumpUntil, PumpFor or ProcessPending; or call SetNotifyEvents(neNoSync) "
    "before the server starts).";
inline constexpr char PortOutOfRange[] = "Port %d is outside 0 to 65535.";
}  // namespace texts

// What a connection past MaxConnections hears before it is closed; one that does not finish its
// opening request within Options.HandshakeTimeOut; one whose HTTP header block holds a NUL;
// one whose header block passes MaxReadBufferSize.
inline constexpr char ServiceUnavailableReply[] =
    "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
inline constexpr char RequestTimeoutReply[] =
    "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
inline constexpr char BadRequestReply[] =
    "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
// The answer of a server that speaks only WebSocket to an HTTP request asking to switch to
// another protocol (such as h2c).
inline constexpr char OtherUpgradeReply[] =
    "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Type: text/plain\r\n"
    "Content-Length: 44\r\n\r\nThis server takes WebSocket upgrades only.\r\n";
inline constexpr char HeaderTooLargeReply[] =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\nContent-Length: "
    "0\r\n\r\n";

// The completion-port engine's settings.
class TvxrWSIOHandler_IOCP_Options : public rtl::Persistent {
 public:
  void Assign(const rtl::Persistent& source) override;

  int32_t IOCPThreads = 8;
  int32_t TimeOut = 10000;  // ms
  int32_t WorkOpThreads = 32;
};

// The I/O engine of accepted connections.
enum TwsIOHandler { iohDefault, iohIOCP };

class TvxrWSIOHandler_Options : public rtl::Persistent {
 public:
  void Assign(const rtl::Persistent& source) override;

  void SetIOCP(const TvxrWSIOHandler_IOCP_Options& value) { IOCP.Assign(value); }

  TvxrWSIOHandler_IOCP_Options IOCP;
  TwsIOHandler IOHandlerType = iohDefault;
};

class TvxrWSThreadPool_Options : public rtl::Persistent {
 public:
  void Assign(const rtl::Persistent& source) override;

  int32_t MaxThreads = 0;
  int32_t PoolSize = 0;
};

class TvxrWSLoadBalancerServer_Options : public rtl::Persistent {
 public:
  void Assign(const rtl::Persistent& source) override;

  void SetBindings(const rtl::StringList& value) { Bindings = value; }

  bool AutoRegisterBindings = false;
  int32_t AutoRestart = 0;
  bool Enabled = false;
  std::string Host;
  int32_t Port = 0;
  rtl::StringList Bindings;
  std::string Guid;
};

class TvxrWSConnectionServer;
class TvxrWSLoadBalancerClient;
class TvxrWSLoadBalancerClientConnection;

// The opening request of a server connection. The Hixie-76 third key comes from the
// connection (the eight bytes that followed the request's empty line).
class TvxrWSHandShakeServer : public TvxrWSHandShakeServer_Base {
 public:
  // Recognises each line by how it begins (letters without case); raises TvxrWSException for
  // a malformed line and "Error Decoding Header: WebSocket-Key" without any key line.
  TvxrWSHandShakeServer(TvxrWSConnectionServer& aConnection, const rtl::StringList& aHeaders);
};

// aUser and aPassword are secrets of the peer's: never log them.
using TvxrWSAuthenticationEvent =
    std::function<void(TvxrWSConnection* connection, const std::string& aUser,
                       const std::string& aPassword, bool& Authenticated)>;
using TvxrWSUnknownAuthenticationEvent = std::function<void(
    TvxrWSConnection* connection, const std::string& AuthType, const std::string& AuthData,
    std::string& aUser, std::string& aPassword, bool& Authenticated)>;
// Accept starts true.
using TvxrWSOnTCPConnect = std::function<void(TvxrWSConnection* connection, bool& Accept)>;
using TvxrWSServerNotifyEvent = std::function<void(rtl::Component* sender)>;
// The link to the load balancer came up, went down, or reported an error or exception.
using TvxrWSLoadBalancerConnectEvent = std::function<void(rtl::Component* sender)>;
using TvxrWSLoadBalancerServerErrorEvent =
    std::function<void(rtl::Component* sender, const std::string& aError)>;
// Before the heart-beat pings a connection; Handled starts false. A connection whose ping the
// application handled is neither pinged nor watched by the time-out check.
using TvxrWSBeforeHeartBeatEvent =
    std::function<void(rtl::Component* sender, TvxrWSConnection* connection, bool& Handled)>;

// The HTTP command events: the context of the connection, the request and the response the
// handler fills.
using TIdHTTPCommandEvent =
    std::function<void(net::TcpServerContext* AContext, net::HttpRequest& ARequestInfo,
                       net::HttpResponse& AResponseInfo)>;
// Before a request is forwarded: the handler sets aForward's URL and Enabled to forward it.
using TvxrWSBeforeForwardHTTPEvent = std::function<void(
    TvxrWSConnection* Connection, net::HttpRequest& aRequest, TvxrWSServerForwardHTTP& aForward)>;
// After a forwarded request: E is the error that ended it, or null.
using TvxrWSAfterForwardHTTPEvent =
    std::function<void(TvxrWSConnection* Connection, net::HttpRequest& aRequest,
                       net::HttpResponse& aResponse, const Exception* E)>;

class TvxrWSServer_Indy_Base;

// Runs one activation step of a server ("start", "stop" or "restart") on a thread of its own.
// The server keeps it and joins it (when the next one is made, and when the server is
// destroyed); on a server that is being destroyed it does nothing.
class TServerThread : public rtl::Thread {
 public:
  TServerThread(TvxrWSServer_Indy_Base* aServer, std::string aMethod);
  ~TServerThread() override;

  TvxrWSServer_Indy_Base* const Server;  // not owned
  const std::string Method;

 protected:
  void Execute() override;
};

class TvxrWSConnectionServer : public TvxrWSConnection_Indy {
 public:
  ~TvxrWSConnectionServer() override;
  // A transport that is read frame by frame (WebSocket, Hixie-76, Flash, raw TCP, HTTP/2)
  // makes a completion-port handler post its receives from the work-op thread.
  void SetTransport(TwsTransport value) override;

  // The handshake reply, on the connection's thread while it is not Enabled: parses the
  // request, picks the subprotocol, checks the origin, negotiates the extensions, writes the
  // reply in one write (OnHandshake may edit its lines first), then Enabled and OnUpdate (1);
  // with an AuthenticationCloseCode other than 1000 the connection is closed with that code
  // right after. Raises before anything is written when the request is refused.
  void DoHandshake() override;
  // The request target: the GET request's, else the POST request's; kept from the first call.
  std::string GetURL() override;

  // Origin check, only with ServerOriginsAllowed and an Origin sent.
  virtual void DoCheckOrigin();
  // Hands the offered extensions to the connection's extension set.
  virtual void DoDecodeExtensions();
  // Protocol := the first of the server's subprotocols (Protocol, a comma list) that the
  // request target contains; empty when none.
  virtual void DoProtocolFromURL();
  // OnAuthentication (connection, User, Password, Authenticated) when assigned; the result is
  // stored and returned.
  virtual bool DoAuthenticationEvent();
  // aValue: user ":" password; exactly two parts, else false without changes.
  bool DoAuthenticationBasic(const std::string& aValue);
  // aValue: "/vxr/auth/url/" user "/" password; fewer than six parts: false without changes.
  bool DoAuthenticationURL(const std::string& aValue);
  // aValue: "/vxr/req/auth/session/" user "/" password. Authenticated: a text/plain reply with
  // the new session id, the negotiated extensions and the subprotocol, one line each;
  // otherwise the status-only reply 404 "Not Found". Five parts or fewer: nothing.
  void DoRequestSession(const std::string& aValue);
  // A complete HTTP 200 reply.
  void SendResponseHTTP(const std::string& aContent, const std::string& aContentType);
  void SetAuthenticationCloseCode(int32_t aCloseCode) { AuthenticationCloseCode = aCloseCode; }

  // Made on first use.
  TvxrWSConnectionAuthentication& GetAuthentication();
  // Made by the handshake; null before.
  TvxrWSHandShakeServer* GetHandshake() const { return Handshake_.get(); }

  // Consecutive passes without data, and passes with one byte buffered on a TLS server.
  std::atomic<int32_t> ReadCount{0};
  std::atomic<int32_t> ReadStartSSLCount{0};
  std::string ServerOriginsAllowed;
  bool ServerSSL = false;
  std::atomic<bool> CustomHeartBeat{false};
  // The context that accepted the connection.
  std::weak_ptr<net::TcpServerContext> Context;
  TvxrWSAuthenticationEvent OnAuthentication;
  std::atomic<int32_t> AuthenticationCloseCode{1000};
  TwsIPVersion IPVersion = ipV4;
  // The eight bytes that followed a Hixie-76 request's empty line, handed over by the
  // per-connection handler before it empties the input buffer.
  std::string HixieKey3;
  // Steady-clock milliseconds by which the opening request must be whole (0: no limit), and
  // of the last pass that brought input (for a message left unfinished).
  int64_t HandshakeDeadline = 0;
  int64_t LastInput = 0;
  // Where the connection's HTTP/1.x requests stand once the first one went to the HTTP
  // request processing (null before); used by the connection's passes only.
  std::unique_ptr<net::HttpExchange> HTTPExchange;
  // What the body read with the first request holds of the input budget (passes only).
  net::HttpBodyCharge FirstBody;

  // Answers a WebSocket upgrade it refuses with aCode and aStatus (and aHeader when not empty),
  // then raises TvxrWSException (aError).
  [[noreturn]] void DoRefuseUpgrade(int32_t aCode, const std::string& aStatus,
                                    const std::string& aHeader, const std::string& aError);

 protected:
  // A frame goes to the transport from where it lies: sent at once, or collected by a write
  // buffer that the caller holds open. It is not copied into the write buffer first.
  void DoWriteFrameBytes(const TBytes& aFrame) override;

 private:
  // The subprotocol chosen among the offered ones (trimmed), or the subprotocol error.
  std::string ChooseProtocol() const;
  // The lines of an HTTP reply head, the empty line, then aTail, in one write under the
  // connection's lock.
  void DoWriteReply(const rtl::StringList& aLines, const TBytes& aTail);

  std::unique_ptr<TvxrWSHandShakeServer> Handshake_;
  std::once_flag AuthenticationMade_;
  std::unique_ptr<TvxrWSConnectionAuthentication> Authentication_;
  std::mutex URLLock_;
  bool URLRead_ = false;  // under URLLock_
  std::string URL_;       // under URLLock_
};

// The server component over the platform's TCP server.
// A set of connection GUIDs compared without case (ASCII), for the Include and Exclude of the
// whole-server writes. A caller that writes to the same clients again and again keeps one and
// changes it as clients come and go, rather than making a comma list each time.
class TvxrGuidSet {
 public:
  TvxrGuidSet() = default;
  // The entries of a comma list, blanks kept; none for an empty text.
  explicit TvxrGuidSet(std::string_view aList);
  void Add(std::string_view aGuid) { Entries_.emplace(aGuid); }
  void Remove(std::string_view aGuid);
  bool Has(std::string_view aGuid) const;
  bool Empty() const { return Entries_.empty(); }
  size_t Count() const { return Entries_.size(); }
  // The entries as a comma list (in no particular order).
  std::string CommaText() const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const;
  };
  struct Equal {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
  };
  std::unordered_set<std::string, Hash, Equal> Entries_;
};

class TvxrWSServer_Indy_Base : public TvxrWSComponent_Server {
 public:
  using ServerConnectionPtr = std::shared_ptr<TvxrWSConnectionServer>;

  TvxrWSServer_Indy_Base();
  ~TvxrWSServer_Indy_Base() override;

  // ---- Lookups and writes (any thread).
  // With the connection cache on, the cache; otherwise the first context's connection with
  // that Guid, under the context-list lock. Never a connection that is Freed or already
  // disconnected (its slot may stay a moment while its thread ends).
  ServerConnectionPtr GetConnectionByGuid(const std::string& aGuid);
  ServerConnectionPtr GetConnectionByIndex(int Index);
  int64_t ConnectionCount();
  net::TcpServer::ContextList& LockList() override;
  void UnLockList() override;
  // False for an unknown, disabled or disconnected connection, and after a failing write
  // (reported through DoError).
  bool WriteData(const std::string& aGuid, const std::string& aMessage) override;
  bool WriteData(const std::string& aGuid, rtl::Stream& aStream, int32_t aSize = 0,
                 TwsStreaming aStreaming = stmNone) override;
  // Ends every open connection, from the last context to the first. Each that takes a goodbye
  // gets it (a close frame 1001 with CleanDisconnect, a GOAWAY on HTTP/2: DoGoAway) and lingers
  // for its peer's end; the others are dropped at once. The call then waits, serving work sent
  // to the main thread, until the peers have ended or GoAwayLingerMs has passed for all of them
  // together, and drops what is left. A connection whose own thread calls does not wait for
  // itself.
  void DisconnectAll();
  // The longest DisconnectAll (and so a stop) waits for the peers' ends: the linger of one
  // connection after its own close frame, for all of them at once.
  static constexpr int32_t GoAwayLingerMs = 1000;

  // ---- The load balancer (LoadBalancer.Enabled). The server's link to it is made on first
  // use with LoadBalancer.Host and Port (its watchdog on every AutoRestart seconds when that is
  // above 0), connects when the server starts and disconnects when it stops. Once connected
  // the server registers: its data (LoadBalancer.Guid), its bindings, a report per open
  // connection, then "vxr@lb@server@ready"; later every connection that comes or goes is
  // reported. While enabled, Broadcast goes through the balancer (which relays it to every
  // server, this one included), and WriteData to a GUID this server does not hold asks the
  // balancer to write it (then true). The balancer's write and broadcast requests are carried
  // out here, on the link's read thread. Null once the server is being destroyed.
  std::shared_ptr<TvxrWSLoadBalancerClient> GetClientLoadBalancer();
  TvxrWSLoadBalancerConnectEvent OnLoadBalancerConnect;
  TvxrWSLoadBalancerConnectEvent OnLoadBalancerDisconnect;
  TvxrWSLoadBalancerServerErrorEvent OnLoadBalancerError;
  // Deliver, then report the connection to the balancer (disconnect: report first). The first
  // connect event of a server whose events would wait for a main thread that is not there
  // also says so on standard error (once).
  void DoNotifyConnect(const ConnectionPtr& connection) override;
  void DoNotifyDisconnect(const ConnectionPtr& connection) override;

  // ---- Whole-server writes, on the caller's thread. Exclude and Include are comma lists of
  // GUIDs (compared without case; an empty Include takes everyone). A message goes to every
  // Enabled connection that is not Disconnected, not HTTP/2, whose subprotocol equals
  // aProtocol (without case; empty equals empty) and that is subscribed to aChannel (any
  // connection for an empty channel). With a channel and the channel index on, the index's
  // connections are walked; otherwise the listener's contexts, last first, under the
  // context-list lock. A connection whose write fails (a peer that stopped reading fails
  // once its queue passes Options.MaxWriteQueueSize; one that sends nothing of it within
  // Options.WriteTimeOut is dropped by its own thread with an error event) gets an exception
  // event and is dropped; the walk goes on. Writes only queue: no peer holds the walk up.
  void Broadcast(const std::string& aMessage, const std::string& aChannel = {},
                 const std::string& aProtocol = {}, const std::string& Exclude = {},
                 const std::string& Include = {}) override;
  // The same with the GUIDs as sets (an empty Include takes everyone).
  void Broadcast(const std::string& aMessage, const TvxrGuidSet& Exclude,
                 const TvxrGuidSet& Include);
  // The same to the given connections alone but aExcept (may be null): for a caller that keeps
  // its recipients itself, so that no GUID is looked up for each of them.
  void Broadcast(const std::string& aMessage, const std::vector<ConnectionPtr>& aRecipients,
                 const TvxrWSConnection* aExcept);
  // The stream's whole content, from position 0, to each connection (see WriteData).
  void Broadcast(rtl::Stream& aStream, const std::string& aChannel = {},
                 const std::string& aProtocol = {}, const std::string& Exclude = {},
                 const std::string& Include = {}, int32_t aSize = 0,
                 TwsStreaming aStreaming = stmNone) override;
  // Pings every Enabled connection (Disconnected ones too); subprotocol and channels are not
  // looked at. OnBeforeHeartBeat may take a connection's ping over.
  void Ping(const std::string& aText);
  // An empty text becomes the local time as "yyyymmddhhnnsszzz".
  virtual void DoPingAll(const std::string& aText);

  // ---- Timers. Their ticks run with NotifyEvents (on the timer's thread under neNoSync, on
  // the main thread otherwise); their exceptions are exception events without a connection.
  // The heart-beat pings all, then starts the time-out check when HeartBeat.Timeout >= 1.
  void OnHeartBeatEvent(TvxrTimer* sender) override;
  void OnHeartBeatExceptionEvent(TvxrTimer* sender, const Exception& e) override;
  // Under the context-list lock, first to last: each RFC 6455, Hixie-76, Flash or RFC 8441
  // connection not handled by OnBeforeHeartBeat whose pong has not come within
  // HeartBeat.Timeout seconds of its ping gets "HeartBeat Timeout exceeded." as its exception
  // and is dropped.
  void OnHeartBeatTimeoutEvent(TvxrTimer* sender) override;
  void OnHeartBeatTimeoutExceptionEvent(TvxrTimer* sender, const Exception& e) override;
  // A server that is not listening is started; a listening one, with WatchDog.Monitor.Enabled,
  // is checked by connecting to itself (a failure restarts it). Both run on the main thread
  // unless NotifyEvents is neNoSync. Then the attempts are counted.
  void OnWatchDogEvent(TvxrTimer* sender) override;
  void OnWatchDogExceptionEvent(TvxrTimer* sender, const Exception& e) override;

  // ---- Activation, on the calling thread (not one of the server's connection threads; on the
  // main thread the wait for the component lock keeps serving work sent to it). Starting makes
  // the monitor secret, listens on every binding, fires OnStartup and starts the heart-beat
  // and the watchdog; stopping disconnects all (their goodbyes, within GoAwayLingerMs; a
  // connection accepted meanwhile is closed at once), stops listening (joining every
  // connection thread), fires OnShutdown and stops the timers. A failing start raises and
  // leaves the server stopped. Destroying an active server says the same goodbyes first, but
  // raises no event.
  virtual void SetActive(bool value);
  bool GetActive();
  // The same on a thread of the server's; they return at once. Errors become exception events
  // without a connection. ReStart stops an active server, waits up to ReStartTimeOut ms for it
  // to stop (else gives up with an exception event) and starts it.
  void Start();
  void Stop();
  void ReStart();
  // Connections reuse their threads: up to ThreadPoolOptions.PoolSize idle threads are kept.
  // Applied at each activation.
  bool GetThreadPool() const { return ThreadPool_.load(); }
  virtual void SetThreadPool(bool value) { ThreadPool_ = value; }

  // ---- Listener settings.
  int32_t GetPort();
  // Raises TvxrWSException for a value outside 0 to 65535 (0: the system chooses).
  void SetPort(int32_t value);
  int32_t GetMaxConnections();
  void SetMaxConnections(int32_t value);
  std::vector<net::SocketBinding> GetBindings();
  void SetBindings(const std::vector<net::SocketBinding>& value);
  // The platform's TCP server of the concrete server's listener (DoGetListener).
  virtual net::TcpServer& GetTCPServer();

  // ---- The session list of session authentication. Entries "id=user:password".
  void AddSessionID(const std::string& aSessionID, const std::string& aUser,
                    const std::string& aPassword);
  void DeleteSessionID(const std::string& aSessionID);
  bool SessionIDExists(const std::string& aSessionID);
  bool GetSessionCredentials(const std::string& aSessionID, std::string& aUser,
                             std::string& aPassword);

  // ---- Authentication.
  // Bound as every connection's OnAuthentication while Authentication.Enabled: AuthUsers (a
  // name without case and its password exactly, compared in constant time) may set
  // Authenticated; then OnAuthentication; a session request that passes stores its session.
  virtual void OnServerAuthenticationEvent(TvxrWSConnection* Connection, const std::string& aUser,
                                           const std::string& aPassword, bool& Authenticated);
  // "/vxr/auth/session/" id: true once per issued session id (the entry is taken out under
  // the list's lock), copying its user and password to the connection.
  virtual bool DoAuthenticationSession(const ServerConnectionPtr& connection,
                                       const std::string& aValue);
  // OnUnknownAuthentication with the Authorization header's scheme and data.
  virtual bool DoUnknownAuthentication(const ServerConnectionPtr& connection);
  virtual void DoAuthentication(TvxrWSConnection* Connection, const std::string& aUser,
                                const std::string& aPassword, bool& Authenticated);
  virtual void DoSendResponseText(const ServerConnectionPtr& connection, const std::string& aText,
                                  const std::string& aContentType);
  virtual void DoUnauthorizedOAuth2(const ServerConnectionPtr& connection);
  virtual void DoUnauthorizedJWT(const ServerConnectionPtr& connection);

  // ---- Option objects (setters copy).
  TvxrWSThrottle& GetThrottle() { return Throttle_; }
  virtual void SetThrottle(const TvxrWSThrottle& value) { Throttle_.Assign(value); }
  void SetOptions(const TvxrWSOptionsServer& value) { Options.Assign(value); }
  void SetSecurityOptions(const TvxrWSSecurity_Options& value) { SecurityOptions.Assign(value); }
  void SetQueueOptions(const TvxrWSQueueServer_Options& value) { QueueOptions.Assign(value); }
  virtual void SetSSLOptions(const TvxrWSSSL_Options& value) { SSLOptions.Assign(value); }
  void SetHTTPUploadFiles(const TvxrHTTPUploadFilesServer& value) { HTTPUploadFiles.Assign(value); }
  void SetHTTP2Options(const TvxrWSHTTP2Server_Options& value) { HTTP2Options.Assign(value); }
  virtual void SetThreadPoolOptions(const TvxrWSThreadPool_Options& value)
  {
    ThreadPoolOptions.Assign(value);
  }
  virtual void SetIOHandlerOptions(const TvxrWSIOHandler_Options& value)
  {
    IOHandlerOptions.Assign(value);
  }
  void SetAuthentication(const TvxrWSAuthenticationServer_Options& value)
  {
    Authentication.Assign(value);
  }
  void SetFallBack(const TvxrWSFallBack_Options& value) { FallBack.Assign(value); }
  void SetLoadBalancer(const TvxrWSLoadBalancerServer_Options& value)
  {
    LoadBalancer.Assign(value);
  }
  bool GetSSL() const { return SSL_.load(); }
  // On (outside loading): the TLS handler is made (DoCreateSSLHandler) and every accepted
  // socket gets a TLS handler from it; the ports the listener's TLS-port question answers
  // true for run the handshake on the connection's thread before the connect step. Off: the
  // handler goes. Set it while the server is not listening.
  virtual void SetSSL(bool value);
  std::shared_ptr<TIdServerIOHandlerSSLOpenSSL> GetHandlerSSL() const;

  // The application may supply the server's TLS handler (then used as it is).
  std::function<void(TvxrComponent_Base* Sender, TwsSSLHandler aType,
                     std::shared_ptr<TIdServerIOHandlerSSLOpenSSL>& aHandler)>
      OnSSLGetHandler;
  std::function<void(TvxrComponent_Base* Sender, TwsSSLHandler aType,
                     TIdServerIOHandlerSSLOpenSSL* aHandler)>
      OnSSLAfterCreateHandler;
  // Chooses the protocol of a TLS client's ALPN list (aProtocol starts empty: none).
  std::function<void(TvxrComponent_Base* Sender, const rtl::StringList& aProtocols,
                     std::string& aProtocol)>
      OnSSLALPNSelect;

  // The path secret of the watchdog's monitor connection: a new GUID made before each start,
  // empty while stopped. An empty secret matches no connection.
  std::string GetWatchDogMonitorSecret() const;
  void SetWatchDogMonitorSecret(const std::string& value);

  TvxrWSOnTCPConnect OnTCPConnect;
  TvxrWSOptionsServer Options;
  // What the connections hold of Options.MaxBufferedInput right now.
  int64_t BufferedInput() const { return InputBudget_->Used(); }
  // The most they held at once.
  int64_t BufferedInputPeak() const { return InputBudget_->Peak(); }
  // The connections that hold a share of it now.
  size_t BufferedInputHolders() const { return InputBudget_->Holders(); }
  // What the connections' outbound queues hold of Options.MaxQueuedOutput right now (a frame
  // queued for many connections counted once).
  int64_t QueuedOutput() const { return OutputBudget_->Used(); }
  TwsServerType ServerType = wsHTTP;
  TvxrWSSecurity_Options SecurityOptions;
  TvxrWSQueueServer_Options QueueOptions;
  bool UseNagle = false;
  // The first request is read until its header block is complete, up to this many bytes.
  std::atomic<int64_t> MaxReadBufferSize{1024000};
  // Bound of a posted request body kept in memory; a larger one is refused with 413.
  std::atomic<int64_t> MaxRequestBodySize{DefaultMaxMessageSize};
  // Bound of an upload written into a temporary file (HTTPUploadFiles); a larger one is
  // refused with 413.
  std::atomic<int64_t> MaxUploadSize{int64_t{1} << 30};
  TvxrWSSSL_Options SSLOptions;
  TvxrHTTPUploadFilesServer HTTPUploadFiles;
  TvxrWSHTTP2Server_Options HTTP2Options;
  TvxrWSThreadPool_Options ThreadPoolOptions;
  TvxrWSIOHandler_Options IOHandlerOptions;
  TvxrWSAuthenticationServer_Options Authentication;
  TvxrWSFallBack_Options FallBack;
  TvxrWSLoadBalancerServer_Options LoadBalancer;
  TvxrWSServerNotifyEvent OnStartup;
  TvxrWSServerNotifyEvent OnShutdown;
  TvxrWSBeforeHeartBeatEvent OnBeforeHeartBeat;
  // How long ReStart waits for the server to stop, in ms.
  std::atomic<int32_t> ReStartTimeOut{30000};
  TvxrWSAuthenticationEvent OnAuthentication;
  TvxrWSUnknownAuthenticationEvent OnUnknownAuthentication;
  // The parts of an upload, on the connection's thread; Sender is the server.
  TvxrHTTPUploadAfterSaveFileEvent OnHTTPUploadAfterSaveFile;
  TvxrHTTPUploadBeforeSaveFileEvent OnHTTPUploadBeforeSaveFile;
  TvxrHTTPUploadReadInputEvent OnHTTPUploadReadInput;

 protected:
  void DoBeginEventBatch() override;
  void DoEndEventBatch() override;
  // Relays of the multipart decoder's events (Sender: the server).
  virtual void DoUploadBeforeSaveFile(std::string& aFileName, std::string& aFilePath);
  virtual void DoUploadAfterSaveFile(const std::string& aFileName, const std::string& aFilePath);
  virtual void DoUploadReadInput(const std::string& aName, const std::string& aValue);

  // Re-applies the stored activation.
  void Loaded() override;

  // ---- Listener events (the listener's threads).
  virtual void OnServerConnectEvent(net::TcpServerContext& context);
  // What a new connection announces and applies if it switches to HTTP/2: HTTP2Options'
  // settings (never the extended CONNECT), its bounds and MaxRequestBodySize.
  virtual void DoCopyHTTP2Settings(TvxrWSConnectionServer& connection);
  virtual void DoConnectionMessage(const ConnectionPtr& connection, const std::string& aText);
  virtual void DoConnectionBinary(const ConnectionPtr& connection, rtl::MemoryStream& aStream);
  virtual void DoConnectionFragmented(const ConnectionPtr& connection, rtl::MemoryStream& aStream,
                                      TOpcode aOpCode, bool aContinuation);
  // An Enabled connection gets its disconnect event (or is freed at once while the server is
  // being destroyed); one that never became Enabled is freed; the slot is emptied.
  virtual void OnServerDisconnectEvent(net::TcpServerContext& context);
  // The per-connection handler, one pass: waits up to ReadTimeOut for data, leaves a connection
  // that is gone or disconnected (closing its socket), flushes the write queues, asks
  // DoPassReadsInput, then reads: an Enabled connection's read step (DoReadData), else the
  // first request (DoFirstRequest); on an asynchronous transport it then waits with the pass's
  // limit (DoPassWait) and reads on while bytes come within the step. Errors become error events
  // of the connection in the slot (none when it was emptied meanwhile); a SilentNetError ends
  // the connection quietly.
  virtual void OnServerExecuteEvent(net::TcpServerContext& context);
  virtual void OnServerStartupEvent();
  virtual void OnServerShutdownEvent();
  virtual void OnServerQuerySSLPortEvent(uint16_t aPort, bool& UseSSL);
  // The server's TLS handler: OnSSLGetHandler's, else an OpenSSL server handler set from
  // SSLOptions (version, ECDHE ciphers, verification, the key's password), then
  // OnSSLAfterCreateHandler.
  virtual void DoCreateSSLHandler(TwsSSLHandler aType,
                                  std::shared_ptr<TIdServerIOHandlerSSLOpenSSL>& aHandler);
  // "h2" while HTTP/2 is on and the client offers it; otherwise OnSSLALPNSelect decides. When
  // neither chose, a server that takes part in ALPN (HTTP/2 on or OnSSLALPNSelect assigned when
  // it became active) answers "http/1.1" when offered, else no_application_protocol.
  virtual void DoSSLALPNSelect(const rtl::StringList& aProtocols, std::string& aProtocol);
  virtual void DoGetSSLPassword(std::string& aPassword);
  // The connection's update event: kind 1 (handshake done) checks the accepted protocol
  // versions and delivers the connect event of an Enabled connection.
  virtual void OnConnectionUpdateEvent(const ConnectionPtr& connection, int32_t aType);
  virtual void OnConnectionSubscription(const ConnectionPtr& connection,
                                        const std::string& aChannel);
  virtual void OnConnectionUnSubscription(const ConnectionPtr& connection,
                                          const std::string& aChannel);

  // ---- The first request's dispatch (the per-connection handler's threads).
  // A connection's first request, read whole: its lines are the connection's request header
  // list; the request itself still waits in the connection's input buffer.
  struct TFirstRequest {
    net::TcpServerContext& Context;
    const ServerConnectionPtr& Connection;
    rtl::StringList& Headers;
    net::IOHandler& IO;
  };
  // One row of a server class S: the first row whose Test holds takes the request, and its
  // Handler tells whether the connection goes on to the read step (DoReadData). A test may
  // answer the request itself when only the attempt tells (a built-in file, the OAuth 2.0
  // endpoints, the switch to HTTP/2); its handler then finishes.
  template <class S>
  struct TFirstRequestRow {
    bool (S::*Test)(const TFirstRequest& request);
    bool (S::*Handler)(const TFirstRequest& request);
  };
  // False when this pass reads nothing: here, when the input buffer is empty.
  virtual bool DoPassReadsInput(net::TcpServerContext& context,
                                const ServerConnectionPtr& connection);
  // How long one pass of a connection waits for data when none is buffered: until data, a
  // close, a queued write or the next thing due (NoLimit when nothing is due); passes that do
  // work on their own (write queues, counted passes) keep the read time-out.
  virtual int32_t DoPassWait(const ServerConnectionPtr& connection);
  // After a pass's wait: a connection past its handshake time-out is answered 408 and closed;
  // one that left a message unfinished for Options.MessageTimeOut is closed (1008) with an
  // error event. True when the pass ends there.
  bool DoPassTimedOut(const ServerConnectionPtr& connection, net::IOHandler& io);
  // Whether io's input holds a whole first request: its head, and the body of a post the
  // dispatch reads with it.
  bool FirstRequestCameWhole(net::IOHandler& io) const;
  // Writes aReply (a whole HTTP reply) and closes the connection's socket.
  void DoRefuseRequest(net::IOHandler& io, const char* aReply);
  // Reports, through DoError, a connection its own thread dropped because its peer read
  // nothing of what was queued for it in time.
  void DoCheckWriteStall(const ServerConnectionPtr& connection, net::IOHandler& io);
  // Reads the first request whole (DoReadFirstRequest), takes its text up to a NUL into the
  // request header list and dispatches it; true when the read step follows.
  bool DoFirstRequest(net::TcpServerContext& context, const ServerConnectionPtr& connection);
  // The concrete server's rows, in its order (DoDispatch); a new kind of first request is one
  // more row in that table.
  virtual bool DoDispatchFirstRequest(const TFirstRequest& request) = 0;
  // Runs rows on the request; one that no row takes is closed without a reply.
  template <class S>
  bool DoDispatch(std::span<const TFirstRequestRow<S>> rows, const TFirstRequest& request)
  {
    S& server = static_cast<S&>(*this);
    for (const TFirstRequestRow<S>& row : rows) {
      if ((server.*row.Test)(request)) return (server.*row.Handler)(request);
    }
    DoCloseHTTPConnection(request.Context);
    return false;
  }
  // Tests of the rows, on the request's lines (and the input for the HTTP/2 preface).
  bool IsUpgrade(const TFirstRequest& request);
  bool IsSessionRequest(const TFirstRequest& request);
  bool IsXHRPost(const TFirstRequest& request);
  bool IsProtocolPost(const TFirstRequest& request);
  bool IsFlashPolicy(const TFirstRequest& request);
  bool IsEventStream(const TFirstRequest& request);
  bool IsHTTP1(const TFirstRequest& request);
  // Over TLS with authentication on, an HTTP/1.x request that the OAuth 2.0 endpoints answered.
  bool IsOAuthEndpoint(const TFirstRequest& request);
  // With HTTP/2 on, a preface that the HTTP/2 layer took the connection over for.
  bool IsSwitchedToHTTP2(const TFirstRequest& request);
  // OnUnknownProtocol accepted the request.
  bool IsUnknownProtocolAccepted(const TFirstRequest& request);
  // Handlers the servers share. The posts are answered (as HTTP requests) and closed.
  bool DoXHRPostRequest(const TFirstRequest& request);
  bool DoProtocolPostRequest(const TFirstRequest& request);
  // Closes a request its test answered.
  bool DoCloseAnswered(const TFirstRequest& request);
  // Nothing more: the connection was taken over.
  bool DoTakenOver(const TFirstRequest& request);
  // Steps of the handlers: the eight bytes after a Hixie-76 request's empty line become the
  // connection's third key, and its read buffer is cleared; a connection whose path holds the
  // watchdog's monitor secret is internal (no events, no authentication); an accepted unknown
  // protocol becomes Enabled, gets its update event (1) and its first raw read.
  void DoTakeHixieKey3(const TFirstRequest& request);
  void DoMarkMonitorConnection(const TFirstRequest& request);
  void DoEnableUnknownProtocol(const TFirstRequest& request);

  // ---- Steps of the per-connection handlers.
  // The HTTP/2 layer takes the connection over: transport trpHTTP2, its connect and disconnect
  // events as HTTP2Options.Events say, the preface taken out of the input, the connection's
  // SETTINGS sent (it becomes Enabled), and a read step when more than the preface came.
  virtual bool DoSwitchToHTTP2(const ServerConnectionPtr& connection);
  // The built-in files: a GET request line for "*.js" (Options.JavascriptFiles), "*.html" or
  // "*.css" (Options.HTMLFiles) is served from the file providers by its last path segment
  // ("Ferrowire.js" with the enabled fall-back scripts in front); "*WebSocketMain.swf" gets the
  // Flash object when the resources carry one (true either way); "*favicon*" answers
  // aNotFound without a reply. Every other request line answers false. A matching request
  // makes a connection of undefined transport an HTTP one.
  virtual bool DoBuiltInFiles(const ServerConnectionPtr& connection,
                              const std::string& aRequestLine, int32_t aStreamIdentifier,
                              bool aNotFound);
  // Sends the files' text (see TvxrWSHTTPResponse) with "{%host%}" (the connection's local
  // address, in brackets for IPv6), "{%port%}" (its local port) and "{%ssl%}" ("s" on a TLS
  // server) filled in, as a 200 reply; no text: the status-only reply 404 "Not Found" with
  // aNotFound, else nothing and false. An HTTP connection is then closed.
  virtual bool ServeBuiltInFile(const ServerConnectionPtr& connection, const std::string& aFileName,
                                const std::string& aContentType, int32_t aStreamIdentifier,
                                bool aNotFound);
  // A request that came over HTTP/2: its decoded header fields (":method", ":path", ...) in
  // the order received, its body bytes, the stream it came on, the stream promised for a push
  // (0: none) and the stream a posted body was gathered into (may be null). Nothing here.
  virtual void DoHTTP2Request(const ServerConnectionPtr& connection,
                              const std::vector<std::pair<std::string, std::string>>& aHeaders,
                              const TBytes& aBytes, int32_t aRequestStreamIdentifier,
                              int32_t aPushStreamIdentifier, rtl::Stream* aPostStream);
  // A POST over HTTP/2 may have its body written into a stream the server gives (the read
  // framer takes it and frees it with the stream), and is told when that body is complete,
  // after the request was reported. Nothing here.
  virtual void DoHTTP2CreatePostStream(const ServerConnectionPtr& connection,
                                       const TvxrHTTP2DecodedHeaders& aHeaders,
                                       rtl::Stream*& aStream);
  virtual void DoHTTP2DonePostStream(const ServerConnectionPtr& connection,
                                     const TvxrHTTP2DecodedHeaders& aHeaders, rtl::Stream* aStream);
  // The token checks of the OAuth 2.0 server, the provider login and the JWT component (the
  // first three steps of the authentication chain), each setting AuthType when it passes.
  virtual bool DoTokenAuthentication(const ServerConnectionPtr& connection);
  // The OAuth 2.0 server's and provider's own endpoints, on the connection's request headers;
  // aBody: the request's body when it has been read already (HTTP/2). True when answered.
  virtual bool DoOAuthProcessHTTP(const ServerConnectionPtr& connection,
                                  const TBytes* aBody = nullptr);
  // Long-polling post: the body becomes a message of the connection named by the path.
  virtual void DoXHRPost(const ServerConnectionPtr& connection, rtl::Stream* aStream,
                         int32_t aStreamIdentifier);
  // Protocol post: the body goes to the registered subprotocol objects of that name.
  virtual void DoProtocolPost(const ServerConnectionPtr& connection, rtl::Stream* aStream,
                              int32_t aStreamIdentifier);
  // Closes the TCP connection without a disconnect event.
  virtual void DoDropTCPConnection(const ServerConnectionPtr& connection);
  // The answered request's end: input cleared, slot cleared, socket closed without events,
  // connection object freed.
  virtual void DoCloseHTTPConnection(net::TcpServerContext& context);

  // The authentication chain of an upgrade (and of a long-polling post): decides
  // Authentication.Authenticated of the connection.
  void DoAuthenticationChain(const ServerConnectionPtr& connection);
  // Flash policy socket, Server-Sent Events opening.
  void DoWriteFlashPolicy(const ServerConnectionPtr& connection);
  void DoOpenEventStream(const ServerConnectionPtr& connection);
  // Clears the request header list and takes the request's lines up to the empty line out
  // of the input buffer into it.
  void DoReReadHeader(const ServerConnectionPtr& connection);
  // Reads a request body of exactly aLength bytes (waiting for it); false when the peer ends
  // the stream first.
  bool DoReadBody(const ServerConnectionPtr& connection, int64_t aLength, TBytes& aBody);
  // The body of a post: the HTTP/2 request stream when there is one, else Content-Length bytes
  // from the connection. One over MaxRequestBodySize is answered 413 "Payload Too Large".
  // False when the post goes no further (answered, or the peer ended the stream first).
  bool DoReadPostBody(const ServerConnectionPtr& connection, rtl::Stream* aStream, TBytes& aBody);
  // Reads the first request whole (see the handler); false when the connection was closed on
  // this side meanwhile. The body of a long-polling or protocol post (on the completion-port
  // engine with the OAuth 2.0 endpoints, every body) comes with it, held against the input
  // budget and within the handshake's time; past the budget the request gets 413. A request
  // with both Transfer-Encoding and Content-Length gets 400 at once.
  bool DoReadFirstRequest(const ServerConnectionPtr& connection);
  // Charges what aCharge holds to the input budget (Options.MaxBufferedInput), as an
  // unfinished message is: past it, larger holders are asked to end (aIO, the body's reader,
  // nudged) or the growth is refused.
  void DoChargeBody(net::HttpBodyCharge& aCharge, const std::shared_ptr<net::IOHandler>& aIO);
  // Sets the connection's Freed flag at once (no deferral).
  void DoFreeConnectionNow(const std::shared_ptr<TvxrSocketConnection_Base>& connection);
  // The context's connection; null when the slot is empty.
  static ServerConnectionPtr ConnectionOf(const net::TcpServerContext& context);
  // Starts or stops the listener (DoGetListener) with its start-up or shut-down event.
  virtual void DoSetListenerActive(bool value);
  // The concrete server's listener, made on first use (DoMakeListener).
  virtual TvxrWSListener_Base& DoGetListener() = 0;
  // The settings the listener takes at each activation, while it is stopped: the thread pool.
  // (The TLS handler and the completion-port engine are set up here too when they are in use.)
  virtual void DoApplyActivationSettings();

  // ---- The load-balancer side (see GetClientLoadBalancer).
  virtual void DoLBConnect();
  virtual void DoLBDisconnect();
  virtual void DoLBError(const std::string& aError);
  virtual void DoLBException(const Exception& E);
  // The report of a connection: GUID, IP, subprotocol, subscriptions (comma list), aActive.
  virtual void GetLBClientConnection(TvxrWSConnection& aConnection, bool aActive,
                                     TvxrWSLoadBalancerClientConnection& aMessage);
  virtual void DoLBServerData();
  virtual void DoLBAllConnections();
  // With AutoRegisterBindings one binding per address the listener listens on (its port as
  // bound, TLS when that is SSLOptions.Port), then one per LoadBalancer.Bindings entry
  // "scheme:host:port".
  virtual void DoLBBindings();
  virtual void DoLBReady();
  virtual void DoLBWriteText(const std::string& aGuid, const std::string& aText);
  virtual void DoLBWriteStream(const std::string& aGuid, rtl::Stream& aStream);
  virtual void DoLBBroadcastText(const std::string& aText, const std::string& aChannel,
                                 const std::string& aProtocol, const std::string& aExclude,
                                 const std::string& aInclude);
  virtual void DoLBBroadcastBinary(rtl::Stream& aStream, const std::string& aChannel,
                                   const std::string& aProtocol, const std::string& aExclude,
                                   const std::string& aInclude, int32_t aSize,
                                   TwsStreaming aStreaming);
  // Writes to a connection of this server only (WriteData without the balancer).
  bool DoWriteDataLocal(const std::string& aGuid, const std::string& aMessage);
  bool DoWriteDataLocal(const std::string& aGuid, rtl::Stream& aStream, int32_t aSize,
                        TwsStreaming aStreaming);
  // The link, or null when it was never made.
  std::shared_ptr<TvxrWSLoadBalancerClient> GetLoadBalancerIfMade();
  // Lets the link go for good (its events are ignored from the destroying mark on); the
  // destructors call it before the listener goes.
  void DoFreeLoadBalancer();

  // ---- Whole-server walks.
  enum TBroadcastKind { bkText = 1, bkBinary = 2, bkPing = 4 };
  // The walk behind Broadcast (aStream for bkBinary) and DoPingAll; with aRecipients, over
  // those connections (but aExcept) instead of the listener's.
  virtual void DoBroadcastWorker(TBroadcastKind aKind, const std::string& aMessage,
                                 rtl::Stream* aStream, const std::string& aChannel,
                                 const std::string& aProtocol, const TvxrGuidSet& Exclude,
                                 const TvxrGuidSet& Include, int32_t aSize, TwsStreaming aStreaming,
                                 const std::vector<ConnectionPtr>* aRecipients = nullptr,
                                 const TvxrWSConnection* aExcept = nullptr);
  // The monitor check: connects to the server's first listening address with the monitor
  // secret as path and restarts the server when no handshake reply comes within
  // WatchDog.Monitor.Timeout seconds.
  virtual void DoWatchDogMonitor();
  // One monitor connection: true when the server answered the WebSocket upgrade on aPath
  // within aTimeoutMs. A TLS server is not checked here (true).
  virtual bool DoWatchDogMonitorConnect(const std::string& aHost, uint16_t aPort,
                                        net::IPVersion aVersion, const std::string& aPath,
                                        int32_t aTimeoutMs);
  // Runs Start, Stop or ReStart's step on a new server thread; nothing while destroying.
  void DoServerThread(const std::string& aMethod);
  // Joins every server thread; the destructors call it before the listener goes.
  void DoJoinServerThreads();
  // An exception that left a connection's thread (or a listener's, context null): the
  // exception event of the connection, which is then dropped.
  void DoListenerException(net::TcpServerContext* context, const Exception& e);
  // Makes the concrete server's listener once, whatever thread asks first: binds its
  // connection, execute, exception, start-up and shut-down events and its question whether a
  // port is served with TLS (querySSLPort, the listener's own event) to the server, and gives
  // it the default port 80.
  template <class Listener>
  Listener& DoMakeListener(std::unique_ptr<Listener>& listener,
                           std::function<void(uint16_t, bool&)> Listener::*querySSLPort)
  {
    std::call_once(ListenerMade_, [&] {
      auto made = std::make_unique<Listener>();
      made->OnConnect = [this](net::TcpServerContext& context) { OnServerConnectEvent(context); };
      made->OnDisconnect = [this](net::TcpServerContext& context) {
        OnServerDisconnectEvent(context);
      };
      made->OnExecute = [this](net::TcpServerContext& context) { OnServerExecuteEvent(context); };
      made->OnException = [this](net::TcpServerContext* context, const Exception& e) {
        DoListenerException(context, e);
      };
      made->OnStartup = [this] { OnServerStartupEvent(); };
      made->OnShutdown = [this] { OnServerShutdownEvent(); };
      (*made).*querySSLPort = [this](uint16_t port, bool& useSSL) {
        OnServerQuerySSLPortEvent(port, useSSL);
      };
      made->GetListener().DefaultPort = 80;
      made->GetListener().RefusalReply = ServiceUnavailableReply;
      listener = std::move(made);
    });
    return *listener;
  }

  // The destruction every concrete server shares, done once however often it is called (from
  // DoDestroy in each destructor): marks the server destroying, joins its server threads,
  // frees its timers, stops the listener for good (joining every connection thread) and frees
  // it. The destructors run on one thread.
  template <class Listener>
  void DoDestroyServer(std::unique_ptr<Listener>& aListener)
  {
    if (ServerDestroyed_) return;
    ServerDestroyed_ = true;
    MarkDestroying();
    DoJoinServerThreads();
    DoFreeLoadBalancer();
    DoFreeTimers();
    if (aListener) {
      if (aListener->GetListener().Active()) {
        GoingAway_ = true;
        DisconnectAll();
      }
      try {
        aListener->GetListener().Stop();
      } catch (...) {
      }
      aListener->GetListener().Bindings.clear();
      aListener.reset();
    }
  }

  std::atomic<bool> StoredActive_{false};

 private:
  // Says once on standard error that the events wait for a main thread when NotifyEvents is
  // not neNoSync and no thread is marked as the main thread (the events of a console program
  // that runs no main-thread loop would never come).
  void DoCheckEventDelivery();

  bool ServerDestroyed_ = false;  // DoDestroyServer ran
  std::atomic<bool> NoMainThreadSaid_{false};
  // The server stops: the connections say goodbye, and one accepted meanwhile is closed.
  std::atomic<bool> GoingAway_{false};
  // A pass while the server is destroyed: nothing more is read or raised. A connection that
  // lingers after its goodbye waits for its peer's end (what comes is dropped) and is then
  // closed; any other waits, its input dropped, to be said goodbye to or closed.
  void DoPassWhileDestroying(net::TcpServerContext& context);
  // Shared by every connection of the server (Options.MaxBufferedInput).
  const std::shared_ptr<TvxrWSInputBudget> InputBudget_ =
      std::make_shared<TvxrWSInputBudget>(Options.MaxBufferedInput);
  // Shared by the outbound queues of every connection (Options.MaxQueuedOutput).
  const std::shared_ptr<net::OutputBudget> OutputBudget_ =
      std::make_shared<net::OutputBudget>(Options.MaxQueuedOutput);
  std::once_flag ListenerMade_;
  friend class TServerThread;
  // One step of a server thread.
  void DoServerThreadRun(TServerThread& aThread);
  // Takes the component lock; on the main thread the wait serves work sent to it (a try the
  // analysis cannot follow into the wait).
  void DoEnterActivation() FERROWIRE_ACQUIRE(GetLock()) FERROWIRE_NO_THREAD_SAFETY_ANALYSIS;

  TvxrWSThrottle Throttle_;
  std::atomic<bool> SSL_{false};
  mutable std::mutex HandlerSSLLock_;
  std::shared_ptr<TIdServerIOHandlerSSLOpenSSL> HandlerSSL_;  // under HandlerSSLLock_
  std::atomic<bool> ThreadPool_{false};
  std::mutex ServerThreadsLock_;
  std::list<std::unique_ptr<TServerThread>> ServerThreads_;  // under ServerThreadsLock_
  TvxrDelimitedStringList SessionIDList_;                    // under indexed lock 1
  mutable std::mutex SecretLock_;
  std::string WatchDogMonitorSecret_;  // under SecretLock_
  std::mutex LoadBalancerLock_;
  std::shared_ptr<TvxrWSLoadBalancerClient> ClientLoadBalancer_;  // under LoadBalancerLock_
  bool LoadBalancerFreed_ = false;                                // under LoadBalancerLock_
  // The threads that send what broadcasts queue on thread-path connections, made by the first
  // such broadcast.
  std::mutex SendPoolLock_;
  std::unique_ptr<net::SendPool> SendPool_;  // under SendPoolLock_
  net::SendPool& GetSendPool();
  // While the main thread relays the texts of one drain of message events, the connections
  // its broadcasts queued on go to the send pool together at the drain's end, or once the
  // batch holds MaxBatchedBytes per connection, or MaxBatchedDeliveries deliveries of at least
  // MinBatchedTexts texts: each peer then gets the texts of the batch in one send. The texts
  // count too, so that a peer gets as many texts a send among many clients as among few (a
  // text to thousands of clients is past the deliveries on its own). Main thread only.
  static constexpr size_t MaxBatchedDeliveries = 1024;
  static constexpr size_t MinBatchedTexts = 4;
  static constexpr size_t MaxBatchedBytes = 64 * 1024;
  int BatchDepth_ = 0;
  size_t BatchedDeliveries_ = 0;
  size_t BatchedTexts_ = 0;
  size_t BatchedBytes_ = 0;
  std::vector<std::shared_ptr<net::IOHandler>> BatchedSends_;
  // Each broadcast text's frame is linked after the one before (net::SharedBlock::Link), so
  // that a connection that lags behind many broadcasts holds them as one piece of its queue.
  // Texts up to MaxLinkedText bytes; a longer one is not linked and ends the chain (a chain is
  // held from the oldest block a queue still holds, so a large frame is not kept by it). The
  // last frame is only looked at, not kept: once no queue holds it, nothing links to it.
  static constexpr size_t MaxLinkedText = 64 * 1024;
  std::mutex LinkedFrameLock_;
  std::weak_ptr<const net::SharedBlock> LastLinkedFrame_;  // under LinkedFrameLock_
  void DoLinkSharedFrame(TvxrWSSharedFrame& aFrame, size_t aSize) noexcept;
  // Takes over what a broadcast of aBytes to aDeliveries connections queued for the pool when
  // a batch is open on this thread; false otherwise (aPending is left as it is).
  bool DoBatchSends(std::vector<std::shared_ptr<net::IOHandler>>& aPending, size_t aDeliveries,
                    size_t aBytes) noexcept;
  // Hands the batch to the send pool.
  void DoSendBatch() noexcept;
};

// The WebSocket and HTTP server on one port. Its rows, in this order:
//   1. WebSocket upgrade: with Authentication.Enabled (and not the watchdog's monitor), one
//      that fails while AllowNonAuth is off and its close code is 1000 is an error
//      "Authentication Denied"; the rest goes on to the handshake;
//   2. session-id request with Authentication.Enabled and Session.Enabled: answered, closed;
//   3. long-polling post, 4. protocol post: answered and closed;
//   5. over TLS with authentication on, the OAuth 2.0 endpoints: answered and closed;
//   6. with HTTP2Options.Enabled, the HTTP/2 preface: the HTTP/2 layer takes the connection
//      (its requests then get the built-in files, else 404);
//   7. built-in files: served and closed;
//   8. Flash policy request: the policy with the Flash fall-back on, else closed;
//   9. Server-Sent Events: the event stream with the fall-back on, else closed;
//  10. any other HTTP/1.x request: the listener's HTTP request processing, closed;
//  11. anything else the application accepts through OnUnknownProtocol becomes Enabled;
// the rest is closed without a reply.
//
// The HTTP path. A plain HTTP/1.1 request goes to the listener's request processing
// (net::HttpProcessor: Basic credentials, sessions, post streams, parameters, keep-alive) and
// from there to these handlers, on the connection's thread:
//   GET, HEAD, POST: forwarding (OnBeforeForwardHTTP), else the authentication gate, the
//     upload's parts, the document root, else OnCommandGet; 404 when nothing serves it;
//   other methods: the same without the document root, with OnCommandOther.
// The gate (with Authentication.Enabled): a configured OAuth 2.0 server, provider (for its
// private endpoints) or JWT validator that has not authenticated the connection answers 401
// and closes; with Basic on, wrong or missing credentials get 401 with WWW-Authenticate (realm
// "Ferrowire 2022.6.0") and the connection closes; then a registered API may answer.
// Uploads (HTTPUploadFiles.StreamType pstFileStream): a multipart/form-data body (of at least
// MinSize bytes) goes into a temporary file SaveDirectory + "yyyymmddhhnnsszzz.vxr_ps", made new
// and owner-only, deleted when the request ends whatever happened; once the gate let the
// request on, its parts are extracted into SaveDirectory (RemoveBoundaries) or the file is kept.
// A body past MaxUploadSize (a file) or MaxRequestBodySize (memory) is answered 413 unread; a
// body in memory holds its bytes against Options.MaxBufferedInput as it comes (413 past it),
// and waits at most Options.MessageTimeOut for its next byte (408 then, as for one that falls
// behind the listener's MinBodyRate).
// Documents: DocumentRoot + the decoded path; a path with a ".." segment or a NUL is 404.
// Forwarding sends the request target as received (path and query) to the record's URL with
// every header but the framing ones (Authorization and Cookie included), X-Forwarded-For and
// X-Forwarded-Host; the answer (status, body, fields) becomes the reply; errors give the
// client's last status or 500 and reach OnAfterForwardHTTP. Plain http targets only.
// Push links (PushPromiseAddPreLoadLinks) name, by request path, the resources an HTTP/2 reply
// to a GET pushes. The steps take the connection and the request and response objects, so an
// HTTP/2 layer can run them with objects it filled itself.
class TvxrWSHTTPServer : public TvxrWSServer_Indy_Base {
 public:
  TvxrWSHTTPServer();
  ~TvxrWSHTTPServer() override;

  TvxrWSHTTPCustomServer& GetHTTPServer();

  // The document root without one trailing "/" or "\" (the getter stores it so); empty:
  // no documents.
  std::string GetDocumentRoot();
  void SetDocumentRoot(const std::string& value);
  // The cache of the document root's small files: a kept file is served without a look at the
  // disk for a second after the last look, then looked at again (a changed file is read anew, a
  // deleted one no longer served). Larger files served over HTTP/2 are kept open by it, looked
  // at again the same way. Its clocks may be set (before the server starts) for a test.
  rtl::SmallFileCache& GetDocumentCache() { return DocumentCache_; }

  // ---- Settings of the listener's request processing.
  bool GetAutoStartSession() { return GetHTTPServer().AutoStartSession.load(); }
  void SetAutoStartSession(bool value) { GetHTTPServer().AutoStartSession = value; }
  bool GetKeepAlive() { return GetHTTPServer().KeepAlive.load(); }
  void SetKeepAlive(bool value) { GetHTTPServer().KeepAlive = value; }
  bool GetParseParams() { return GetHTTPServer().ParseParams.load(); }
  void SetParseParams(bool value) { GetHTTPServer().ParseParams = value; }
  bool GetSessionState() { return GetHTTPServer().SessionState.load(); }
  void SetSessionState(bool value) { GetHTTPServer().SessionState = value; }
  // Idle time after which a session ends, in ms (0 or less: never).
  int64_t GetSessionTimeOut() { return GetHTTPServer().GetSessionList().SessionTimeOut.load(); }
  void SetSessionTimeOut(int64_t value) { GetHTTPServer().GetSessionList().SessionTimeOut = value; }
  net::HttpSessionList& GetSessionList() { return GetHTTPServer().GetSessionList(); }

  // ---- Server push links: the resources pushed with an HTTP/2 reply to a GET of a path.
  // The push list, made on first use, once, also when several threads ask together.
  TvxrHTTP2PushPromiseList& GetPushPromiseList();
  // Adds an entry for a path with a copy of the link lines (an entry already there for the
  // path stays and is the one found).
  void PushPromiseAddPreLoadLinks(const std::string& aPathMatch, const rtl::StringList& aLinks);
  // Deletes the entry of that path.
  void PushPromiseRemovePreLoadLinks(const std::string& aPathMatch);

  // The charset given with documents (none when empty).
  std::string Charset;
  // Empty passes after which a connection that never sent anything is dropped; 0: never.
  std::atomic<int32_t> ReadEmptySource{0};
  // Passes a TLS connection may sit with exactly one unread byte.
  std::atomic<int32_t> ReadStartSSL{10};

  // Set before the server starts; called on connection threads.
  TIdHTTPCommandEvent OnCommandGet;
  TIdHTTPCommandEvent OnCommandOther;
  TvxrWSBeforeForwardHTTPEvent OnBeforeForwardHTTP;
  TvxrWSAfterForwardHTTPEvent OnAfterForwardHTTP;
  net::HttpProcessor::CreateSessionEvent OnCreateSession;
  net::HttpProcessor::InvalidSessionEvent OnInvalidSession;
  net::HttpProcessor::SessionEvent OnSessionStart;
  net::HttpProcessor::SessionEvent OnSessionEnd;

 protected:
  // The destructor's work, done once: a class derived from this server calls it first in its
  // own destructor so that no connection thread is still calling into the server while the
  // derived part goes.
  void DoDestroy();

  // An empty input buffer reads nothing; a connection that is not Enabled then counts the pass
  // against ReadEmptySource (dropped and freed, its slot emptied, when it is reached; without
  // a limit the pass sleeps 1 ms). On a TLS server a connection that is not Enabled and holds
  // exactly one byte reads nothing, and past ReadStartSSL such passes raises "Error starting
  // SSL connection." (its exception event).
  // A connection that is not yet enabled counts empty passes while ReadEmptySource is set.
  int32_t DoPassWait(const ServerConnectionPtr& connection) override;
  bool DoPassReadsInput(net::TcpServerContext& context,
                        const ServerConnectionPtr& connection) override;
  bool DoDispatchFirstRequest(const TFirstRequest& request) override;
  // A connection whose requests go to the HTTP request processing takes its passes there
  // (DoHTTPExecute); every other goes the base's way.
  void OnServerExecuteEvent(net::TcpServerContext& context) override;
  // One pass of the listener's HTTP request processing for the context's connection: the
  // requests its input holds are answered, then it waits for more (a completion-port handler
  // runs the pass again when they come, or when the exchange's time is up); the connection is
  // closed when the processing ends it, on a time-out (408 for a request that has begun) and
  // when the client leaves.
  virtual void DoHTTPExecute(net::TcpServerContext& context);
  TvxrWSListener_Base& DoGetListener() override { return GetHTTPServer(); }
  // An HTTP/2 request: a built-in file; else the request is filled (DoHTTP2FillRequest) and
  // goes the HTTP path's way: forwarding; the OAuth 2.0 endpoints; the whole gate, with every
  // request carrying its own credentials (a token accepted for an earlier request on the
  // connection does not count; a scheme nothing takes is a 401 with WWW-Authenticate); the
  // upload's parts; the session; the document root for GET, HEAD and POST; then
  // OnCommandOther, the fall-back posts or OnCommandGet (404 without a handler). The response
  // (a handler's exception: 500, then DoHTTP2Exception) is written on the request's stream
  // (DoHTTP2WriteResponse); refusals and failures answer that stream only and the connection
  // stays.
  void DoHTTP2Request(const ServerConnectionPtr& connection,
                      const std::vector<std::pair<std::string, std::string>>& aHeaders,
                      const TBytes& aBytes, int32_t aRequestStreamIdentifier,
                      int32_t aPushStreamIdentifier, rtl::Stream* aPostStream) override;
  // The request of HTTP/2 fields: command, target, authority, the other fields, the cookies,
  // the body (read where it lies: aBytes, else aPostStream), its parameters and the credentials.
  virtual void DoHTTP2FillRequest(net::TcpServerContext* context,
                                  const ServerConnectionPtr& connection,
                                  const std::vector<std::pair<std::string, std::string>>& aHeaders,
                                  const TBytes& aBytes, rtl::Stream* aPostStream,
                                  net::HttpRequest& request);
  // The prepared response on the request's (or the push's) stream, with the document's push
  // links for a GET when the peer takes pushes; nothing for a committed one.
  virtual void DoHTTP2WriteResponse(const ServerConnectionPtr& connection,
                                    const net::HttpRequest& request, net::HttpResponse& response,
                                    int32_t aRequestStreamIdentifier,
                                    int32_t aPushStreamIdentifier);
  // The document root over HTTP/2 (see DoDocumentRoot).
  virtual bool DoHTTP2DocumentRoot(const ServerConnectionPtr& connection, net::HttpRequest& request,
                                   net::HttpResponse& response);
  // A long-polling or protocol post that came over HTTP/2, answered on its stream (the
  // response then committed; 404 in it when no connection or subprotocol takes the post);
  // false for any other request.
  virtual bool DoHTTP2FallBackPost(const ServerConnectionPtr& connection, net::HttpRequest& request,
                                   net::HttpResponse& response, int32_t aRequestStreamIdentifier);
  // OnCommandGet (GET, HEAD, POST) and OnCommandOther over HTTP/2; 404 without one.
  virtual void DoHTTP2CommandGet(net::TcpServerContext* context, net::HttpRequest& request,
                                 net::HttpResponse& response);
  virtual void DoHTTP2CommandOther(net::TcpServerContext* context, net::HttpRequest& request,
                                   net::HttpResponse& response);
  // A multipart POST over HTTP/2 is written into a temporary upload file as over HTTP/1.1
  // ("content-length", "content-type"); the read framer owns it and frees it with the stream,
  // which deletes it unless kept. Its parts are extracted when the request passed the gate.
  void DoHTTP2CreatePostStream(const ServerConnectionPtr& connection,
                               const TvxrHTTP2DecodedHeaders& aHeaders,
                               rtl::Stream*& aStream) override;
  // Its request answered, an upload file not kept is deleted.
  void DoHTTP2DonePostStream(const ServerConnectionPtr& connection,
                             const TvxrHTTP2DecodedHeaders& aHeaders,
                             rtl::Stream* aStream) override;
  // Stopping also ends every session.
  void DoSetListenerActive(bool value) override;

  // ---- The HTTP path (see the class comment). The connection may be null for a request
  // whose connection object is gone; the steps then serve nothing.
  // True when the gate lets the request on; false when it answered (or closed) it.
  virtual bool DoHTTPAuthGate(const ServerConnectionPtr& connection, net::HttpRequest& request,
                              net::HttpResponse& response);
  // A request of the connection begins (every one of a kept connection): it is authenticated
  // by what it carries itself, never by what an earlier request proved.
  virtual void DoHTTPRequestStart(net::TcpServerContext* context);
  virtual void DoHTTPCommandGet(net::TcpServerContext* context, net::HttpRequest& request,
                                net::HttpResponse& response);
  virtual void DoHTTPCommandOther(net::TcpServerContext* context, net::HttpRequest& request,
                                  net::HttpResponse& response);
  virtual void DoHTTPCreateSession(net::TcpServerContext* context, net::HttpRequest& request,
                                   std::shared_ptr<net::HttpSession>& session);
  virtual void DoHTTPInvalidSession(net::TcpServerContext* context, net::HttpRequest& request,
                                    net::HttpResponse& response, bool& continueProcessing,
                                    const std::string& invalidSessionID);
  virtual void DoHTTPSessionStart(net::HttpSession& session);
  virtual void DoHTTPSessionEnd(net::HttpSession& session);
  // An exception of a handler: the connection's exception event (it is then dropped).
  virtual void DoHTTPException(net::TcpServerContext* context, const Exception& e);
  // An exception of a handler of an HTTP/2 request, whose stream has been answered (500): the
  // connection's exception event; the connection stays, its other streams go on.
  virtual void DoHTTP2Exception(const ServerConnectionPtr& connection, const Exception& e);
  // Bearer tokens for a configured OAuth 2.0 server, provider or JWT validator (their token
  // check, DoTokenAuthentication, authenticates the connection); other schemes go to
  // OnUnknownAuthentication.
  virtual void DoHTTPParseAuthentication(net::TcpServerContext* context, net::HttpRequest& request,
                                         const std::string& authType, const std::string& authData,
                                         std::string& user, std::string& password, bool& handled);
  virtual void DoHTTPCreatePostStream(net::TcpServerContext* context,
                                      const net::HttpHeaderList& headers,
                                      std::unique_ptr<rtl::Stream>& postStream);
  virtual void DoHTTPDoneWithPostStream(net::TcpServerContext* context, net::HttpRequest& request,
                                        bool& canFree);
  // The upload of a request the gate let on: its parts extracted into SaveDirectory
  // (RemoveBoundaries, the temporary file then deleted) or its temporary file kept.
  virtual void DoHTTPUploadParts(net::HttpRequest& request);
  // True when the request was answered from the document root (a file, or 404 for a path
  // that leaves it).
  virtual bool DoDocumentRoot(const ServerConnectionPtr& connection, net::HttpRequest& request,
                              net::HttpResponse& response);
  // The same; aKeepOpen: a file too large for the cache is kept open by it (HTTP/2, whose
  // frames read it; HTTP/1.1 sends a file stream's file from the page cache instead).
  bool DoDocumentRootFile(net::HttpRequest& request, net::HttpResponse& response, bool aKeepOpen);
  virtual void DoAddAltSvc(const ServerConnectionPtr& connection, net::HttpResponse& response);
  // True when the request was forwarded (also when forwarding failed).
  virtual bool DoForwardHTTP(const ServerConnectionPtr& connection, net::HttpRequest& request,
                             net::HttpResponse& response);
  // Basic credentials against AuthUsers, then OnAuthentication; refused: the response's realm
  // is set (401).
  virtual bool DoHTTPBasicAuthentication(const ServerConnectionPtr& connection,
                                         net::HttpRequest& request, net::HttpResponse& response);
  // Whether a document is one of the OAuth 2.0 provider's private endpoints; none here.
  virtual bool DoOAuth2ProviderPrivateEndpoint(const ServerConnectionPtr& connection,
                                               const std::string& aDocument);

 private:
  bool IsServedSessionRequest(const TFirstRequest& request);
  bool IsBuiltInFileServed(const TFirstRequest& request);
  bool DoUpgradeRequest(const TFirstRequest& request);
  bool DoSessionRequest(const TFirstRequest& request);
  bool DoBuiltInFileRequest(const TFirstRequest& request);
  bool DoFlashPolicyRequest(const TFirstRequest& request);
  bool DoEventStreamRequest(const TFirstRequest& request);
  bool DoHTTP1Request(const TFirstRequest& request);
  bool DoUnknownProtocolRequest(const TFirstRequest& request);
  // Binds the listener's HTTP events to the handlers above.
  void DoBindHTTPProcessing(TvxrWSHTTPCustomServer& aListener);
  // The steps of both command handlers; documents: the document root is looked at.
  void DoHTTPCommand(net::TcpServerContext* context, net::HttpRequest& request,
                     net::HttpResponse& response, bool documents,
                     const TIdHTTPCommandEvent& handler);
  // The HTTP/2 requests' authentication before the gate: false when the request was answered
  // (by the OAuth 2.0 endpoints, or 401 for a scheme nothing took).
  bool DoHTTP2Authentication(const ServerConnectionPtr& connection, net::HttpRequest& request,
                             net::HttpResponse& response);
  // A temporary upload file for a post of that length and type, or null (see
  // DoHTTPCreatePostStream).
  std::unique_ptr<rtl::Stream> DoMakeUploadStream(const std::string& aContentLength,
                                                  const std::string& aContentType);
  // The parts of an upload file once its request passed the gate: extracted into
  // SaveDirectory (true: the file is done with), or the file kept.
  bool DoExtractUpload(rtl::Stream* aStream, const std::string& aContentType);
  // The connection's request header list becomes the request's head (request line, fields),
  // for the token checks that read it.
  static void DoSetRequestHeaders(const ServerConnectionPtr& connection,
                                  const net::HttpRequest& request);

  std::unique_ptr<TvxrWSHTTPCustomServer> HTTPServer_;
  std::mutex DocumentRootLock_;
  std::string DocumentRoot_;  // under DocumentRootLock_
  // Changed (under DocumentRootLock_) with every change of DocumentRoot_ to a value unique in
  // the process; 0: not drawn yet. A thread keeps the root it last read with its stamp and
  // takes no lock while the stamp stays the same.
  std::atomic<uint64_t> DocumentRootStamp_{0};
  // The document root as GetDocumentRoot gives it, held by the calling thread until its next
  // call.
  const std::string& DocumentRootOfThread();
  // The document root's small files, looked at again on disk at most once a second.
  rtl::SmallFileCache DocumentCache_;
  std::once_flag PushPromiseListMade_;
  std::unique_ptr<TvxrHTTP2PushPromiseList> PushPromiseList_;
  // The list has been made (no one asked for it before: no links, and no lock per request).
  std::atomic<bool> PushPromiseListExists_{false};
};

// The plain-TCP WebSocket server (server type wsTCP). Its rows, in this order:
//   1. session-id request: answered (with Authentication.Enabled and Session.Enabled), closed;
//   2. WebSocket upgrade: goes on to the handshake;
//   3. long-polling post, answered and closed;
//   4. Flash policy request: with the Flash fall-back on, the policy line is written and the
//      socket goes on to a read step (which, finding no WebSocket request, reports an error
//      and drops it); else closed;
//   5. Server-Sent Events: with the fall-back on, the event stream is opened; else closed;
//   6. protocol post, answered and closed;
//   7. built-in files (a request for an unknown script or page gets 404 "Not Found"), closed;
//   8. anything else the application accepts through OnUnknownProtocol becomes Enabled;
// the rest is closed without a reply.
// With Authentication.Enabled every connection that goes on (2, 4, 5, 8) runs the
// authentication chain first (AllowNonAuth is not looked at). One that fails is closed at once
// without any event when its AuthenticationCloseCode is 1000 and whenever it is not a WebSocket
// upgrade; a WebSocket upgrade with another close code gets its handshake reply and is closed
// with that code. A connection that was never Enabled is freed exactly once: by the step that
// closes it, or when its thread ends. There is no HTTP processing: a plain HTTP request that is
// not a built-in file is an unknown protocol.
class TvxrWSServer : public TvxrWSServer_Indy_Base {
 public:
  TvxrWSServer();
  ~TvxrWSServer() override;

  // The listener, made on first use.
  TvxrWSCustomServer& GetCustomServer();

 protected:
  // The destructor's work, done once: a derived class calls it first in its own destructor so
  // that no connection thread is still calling into the server while the derived part goes.
  void DoDestroy();

  bool DoDispatchFirstRequest(const TFirstRequest& request) override;
  // Only the built-in files are served over HTTP/2 (not-found flag off).
  void DoHTTP2Request(const ServerConnectionPtr& connection,
                      const std::vector<std::pair<std::string, std::string>>& aHeaders,
                      const TBytes& aBytes, int32_t aRequestStreamIdentifier,
                      int32_t aPushStreamIdentifier, rtl::Stream* aPostStream) override;
  TvxrWSListener_Base& DoGetListener() override { return GetCustomServer(); }

 private:
  // A built-in file served, or a missing script or page answered 404 "Not Found".
  bool IsBuiltInFileAnswered(const TFirstRequest& request);
  bool DoSessionRequest(const TFirstRequest& request);
  bool DoUpgradeRequest(const TFirstRequest& request);
  bool DoFlashPolicyRequest(const TFirstRequest& request);
  bool DoEventStreamRequest(const TFirstRequest& request);
  bool DoUnknownProtocolRequest(const TFirstRequest& request);
  // An HTTP/1.x request whose Upgrade names no WebSocket (h2c): there is no HTTP to answer it
  // with, so it is refused with 400 and closed.
  bool IsOtherUpgrade(const TFirstRequest& request);
  bool DoOtherUpgradeRequest(const TFirstRequest& request);
  // The authentication of a connection that goes on; false when it was refused and closed.
  bool DoAuthenticateGoingOn(const TFirstRequest& request, bool webSocket);

  std::unique_ptr<TvxrWSCustomServer> TCPServer_;
};

}  // namespace ferrowire
