#pragma once
// The plain TCP client: a component that connects to one host and port (directly or through an
// HTTP CONNECT or SOCKS proxy; over TLS once an encrypting I/O handler is supplied), reads on a
// thread of its own and hands every received chunk, or every message cut from the byte stream,
// to the application as a binary event.
//
//  - TvxrTCPConnectionClient: the connection object, one per established TCP connection. Its
//    read loop cuts the received bytes into messages: each chunk as it comes (eofScanNone), at
//    an end-of-frame marker (eofScanLatestBytes, eofScanAllBytes), or by a length rule that the
//    caller supplies (FrameLength, e.g. the length field of a message header).
//  - TvxrTCPReadThread: the read thread, polling the socket in 10 ms waits.
//  - TvxrIdTCPClient: the socket client with its lock and its read thread.
//  - TvxrQueueCommand, TvxrQueueCommands: the command queue of the command mode, in which the
//    read thread also connects, disconnects and writes, so all socket work runs on one thread.
//  - TvxrTCPCLient_Common, TvxrTCPCLient_Base: the component.
//
// Threads: the caller's thread activates, connects (the connect event is raised there),
// disconnects and writes; the read thread reads and raises the binary and exception events and
// the disconnect found at the peer's close; in the command mode it also carries out the queued
// commands. Events reach the application by NotifyEvents. A blocking connect or disconnect on
// the main thread keeps serving work sent to the main thread. Every thread the client starts is
// joined by its owner. A handler may connect and disconnect the component, but must not
// destroy it while it runs on the read thread (neNoSync) or on the read thread's behalf
// (neSynchronous).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "lib/transport/vxrIdSSLOpenSSL.h"
#include "lib/foundation/vxrBase_Classes.h"
#include "lib/foundation/vxrSocket_Classes_Indy.h"
#include "lib/foundation/vxrTCP_Classes.h"
#include "lib/foundation/vxrWebSocket_Classes_Queues.h"
#include "lib/transport/vxrTCP_Classes_Indy.h"
#include "platform/net/SocketIOHandler.h"
#include "platform/net/TcpClient.h"
#include "platform/rtl/Locked.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/Types.h"

namespace ferrowire {

// How the client spreads its socket work over threads.
enum TvxrTCPMode {
  tcpmDefault,  // activation, connect and writes on the caller's thread; reading on the read thread
  tcpmCommands  // the read thread also carries out the queued commands
};

enum TvxrTCPCommands { tcmNone, tcmActive, tcmNotActive, tcmWriteBytes };

// The side a TLS I/O handler is made for.
enum TwsSSLHandler { sslClient, sslServer };

// The errors of the TCP client itself.
FERROWIRE_EXCEPTION_CLASS(TvxrTCPException, Exception);

namespace TvxrTCPTexts {
// Followed by the limit and " bytes.".
inline constexpr const char* MessageTooLong = "A received message is longer than the limit of ";
}  // namespace TvxrTCPTexts

// Cuts the received byte stream into messages by their own length: given the bytes at the
// start of the next message, answers that message's whole length once the bytes tell it, 0
// while more bytes are needed. It may raise for bytes that begin no valid message.
using TvxrTCPFrameLength = std::function<size_t(const uint8_t* data, size_t size)>;

// ---------------------------------------------------------------------------------------------
// The connection

class TvxrTCPConnectionClient : public TvxrTCPConnection_Indy {
 public:
  // The most bytes held back while a message is incomplete, by default.
  static constexpr size_t DefaultMaxPendingBytes = 16 * 1024 * 1024;

  // Every message cut from the received bytes; the stream belongs to the connection (a handler
  // that keeps the data copies it). Set it before reading starts.
  TvxrTCPBinaryEvent OnBinary;
  // Used instead of the end-of-frame scan when set. Set it before reading starts.
  TvxrTCPFrameLength FrameLength;
  // The most bytes held back while the end of a message has not come; one more is a
  // TvxrTCPException (0: no limit).
  size_t MaxPendingBytes = DefaultMaxPendingBytes;

  // The protocol the TLS handshake agreed on (ALPN); "" without TLS.
  std::string GetALPNProtocol() const;

  // The read loop, run by the client's read thread whenever the input buffer holds data: hands
  // the buffered bytes on until the buffer is empty or the connection is to be dropped.
  virtual void DoReadData();
  // Takes the bytes buffered now and delivers every complete message among them.
  virtual void DoReadAvailable();
  virtual void DoAssignConnection(std::shared_ptr<TvxrTCPLink> connection);
  virtual void DoOnBinary(rtl::MemoryStream& stream);

  // Set by the component when it raises this connection's disconnect event, so the event is
  // raised once however many paths find the end. While it is set and the connection is still
  // the component's current one, its notification runs and a deactivation has nothing to do.
  std::atomic<bool> DisconnectNotified{false};

 private:
  void DeliverChunk(TBytes chunk);
  void DeliverPending(size_t size);
  void CheckPendingLimit(size_t size);

  // Touched only by the read thread.
  TBytes Pending_;             // eofScanAllBytes and FrameLength: bytes of incomplete messages
  rtl::MemoryStream Message_;  // eofScanLatestBytes: the message gathered so far
};

// ---------------------------------------------------------------------------------------------
// The read thread and the socket client

class TvxrIdTCPClient;
using TvxrReadThreadExceptionEvent = std::function<void(const Exception& e)>;
using TvxrReadThreadNotify = std::function<void()>;

// Each cycle: OnReadThread; then, while ReadSocket is on, a 10 ms poll of the socket under the
// client's lock, OnReadMessage when bytes are buffered, and a check for the connection's end.
// An exception of a cycle goes to OnReadException; in tcpmDefault it ends the thread, in
// tcpmCommands it switches ReadSocket off and the thread goes on carrying out commands.
class TvxrTCPReadThread : public TvxrIdThread {
 public:
  // Created suspended; the client wires the handlers and starts it.
  TvxrTCPReadThread(TvxrIdTCPClient* client, TvxrTCPMode mode);
  ~TvxrTCPReadThread() override;

  // The client; null once the client let go of the thread while the thread was running one of
  // its handlers (the thread then touches nothing of it again).
  std::atomic<TvxrIdTCPClient*> Client;
  // Keeps a client that let go of the running thread alive until the thread ends.
  std::shared_ptr<TvxrIdTCPClient> KeepClient;
  std::atomic<bool> ReadSocket{false};
  std::atomic<bool> Executed{false};  // set when the first cycle starts
  const TvxrTCPMode TCPMode;

  TvxrReadThreadNotify OnReadThread;
  TvxrReadThreadNotify OnReadMessage;
  TvxrReadThreadExceptionEvent OnReadException;

 protected:
  void Run() override;
  virtual void DoReadMessage();
  virtual void DoReadException(const Exception& e);
};

// The socket client under the component: the platform TCP client with a lock and a read
// thread. Its settings are those of Socket(); the component copies them before each connect.
class TvxrIdTCPClient : public TvxrTCPLink, public std::enable_shared_from_this<TvxrIdTCPClient> {
 public:
  TvxrIdTCPClient();
  // Shutdown; a read thread still running is joined.
  ~TvxrIdTCPClient() override;
  TvxrIdTCPClient(const TvxrIdTCPClient&) = delete;
  TvxrIdTCPClient& operator=(const TvxrIdTCPClient&) = delete;

  net::TcpClient& Socket() { return Socket_; }

  std::shared_ptr<net::IOHandler> GetIOHandler() const override { return Socket_.Handler(); }
  // The platform client's Connected, under the client's lock.
  bool Connected() override;
  // Stops reading (tcpmDefault: ends the read thread; tcpmCommands: switches ReadSocket off),
  // closes the connection (the status notification follows), drops the input and, in
  // tcpmDefault, joins the read thread unless called on it.
  void Disconnect(bool notifyPeer) override;
  void DoStatus(TvxrIdStatus status, const std::string& text) override;
  // Connects (blocking; raises on failure) and switches reading on. In tcpmDefault the read
  // thread of the previous connection is freed first and a new one started.
  virtual void Connect();

  // The read thread, made and started on first use.
  TvxrTCPReadThread* GetTCPRead();
  // The read thread, or null when there is none.
  TvxrTCPReadThread* ReadThread() const;
  // Ends and joins the read thread. On the read thread itself, and with letGoIfBusy on the main
  // thread while one of the thread's handlers runs, the thread is let go instead: it frees
  // itself once its cycle returns, and is joined then.
  void FreeReadThread(bool letGoIfBusy = true);
  // Closes the connection for good (a connect in progress, or one that comes later, fails) and
  // frees the read thread. No event is raised afterwards. Safe to call twice.
  void Shutdown(bool letGoIfBusy = false);

  void EnterCS() FERROWIRE_ACQUIRE(Lock_) { DoEnterCS(); }
  void LeaveCS() FERROWIRE_RELEASE(Lock_) { DoLeaveCS(); }

  // Copied from the component when the client is made.
  std::atomic<TvxrTCPMode> TCPMode{tcpmDefault};

  // Set before the first connect.
  std::function<void(TvxrIdTCPClient* sender)> OnConnected;  // inside Connect, socket up
  std::function<void(TvxrIdTCPClient* sender, TvxrIdStatus status, const std::string& text)>
      OnStatus;
  std::function<void(TvxrIdTCPClient* sender)> OnThread;  // each read-thread cycle
  std::function<void(TvxrIdTCPClient* sender)> OnRead;    // bytes are buffered
  TvxrReadThreadExceptionEvent OnReadException;

 protected:
  virtual void DoOnThread();
  virtual void DoOnRead();
  virtual void DoOnReadException(const Exception& e);
  virtual void DoEnterCS() FERROWIRE_ACQUIRE(Lock_) { Lock_.Acquire(); }
  virtual void DoLeaveCS() FERROWIRE_RELEASE(Lock_) { Lock_.Release(); }

 private:
  net::TcpClient Socket_;
  TvxrCriticalSection Lock_;
  mutable std::mutex ThreadMutex_;
  std::unique_ptr<TvxrTCPReadThread> TCPRead_;  // under ThreadMutex_
  std::atomic<bool> Detached_{false};           // Shutdown ran: no more events
};

// ---------------------------------------------------------------------------------------------
// The command queue

class TvxrQueueCommand : public TvxrQueueItemBase {
 public:
  TvxrQueueCommand();

  TvxrTCPCommands Command = tcmNone;
  TBytes Bytes;
};

class TvxrQueueCommands : public TvxrQueue<TvxrQueueCommand> {
 public:
  TvxrQueueCommands() { this->OwnObjects = true; }

  void AddCommand(TvxrTCPCommands command);
  void AddBytes(const TBytes& bytes);
};

// ---------------------------------------------------------------------------------------------
// The component

// The TLS I/O handler of a connection: makes the handler of the connected socket.
using TvxrTLSHandler = net::HandlerFactory;
using TvxrTCPOnSSLGetHandler =
    std::function<void(TvxrComponent_Base* sender, TwsSSLHandler type, TvxrTLSHandler& handler)>;
using TvxrTCPOnSSLAfterCreateHandler = std::function<void(
    TvxrComponent_Base* sender, TwsSSLHandler type, const TvxrTLSHandler& handler)>;

// The OpenSSL client handler with a lock of its own around its TLS reads and writes (the read
// thread reads while other threads write).
class TvxrIdSSLIOHandlerSocketOpenSSL : public TIdSSLIOHandlerSocketOpenSSL {
 public:
  using TIdSSLIOHandlerSocketOpenSSL::TIdSSLIOHandlerSocketOpenSSL;

 protected:
  void DoEnterCS() override FERROWIRE_ACQUIRE(CS_) { CS_.Acquire(); }
  void DoLeaveCS() override FERROWIRE_RELEASE(CS_) { CS_.Release(); }

 private:
  TvxrCriticalSection CS_;
};

// What a client component hands its OpenSSL handlers, read when a connection is made.
struct TvxrOpenSSLClientSettings {
  std::function<std::string()> Host;           // the target's name, sent and checked
  std::function<int()> ReadTimeout;            // the handshake's limit (0 or less: 30 s)
  std::function<void(std::string&)> Password;  // the key's pass phrase
  TVerifyPeerEvent VerifyPeer;  // asked for every certificate when verifying (may be empty)
};

// The OpenSSL generation and library folder of a component's OpenSSL settings, for the process.
void ApplyOpenSSLLibrarySettings(const TvxrSocketOpenSSL_Options& options);
// The method of a TLS version setting: that one version, or for tlsUndefined the given set.
void ApplyTLSVersion(TIdSSLOptions& ssl, TwsTLSVersions version, TIdSSLVersions undefined);

// The OpenSSL handler factory of a client's TLS settings (copied now): each connected socket
// gets a locked OpenSSL handler, not pass-through, that has run its handshake when the factory
// returns. The OpenSSL generation and folder of the settings are set for the process now.
TvxrTLSHandler MakeOpenSSLClientHandler(const TvxrSocketTLS_Options& options,
                                        TvxrOpenSSLClientSettings settings);
// The system-provider (SChannel) handler factory of a client's TLS settings (copied now): each
// connected socket gets a handler, not pass-through, with the version, certificate, cipher and
// ALPN settings, that has run its handshake when the factory returns. Settings.Host names the
// server (never a proxy); Settings.ReadTimeout limits the handshake.
TvxrTLSHandler MakeSChannelClientHandler(const TvxrSocketTLS_Options& options,
                                         TvxrOpenSSLClientSettings settings);
// The client's handler factory for its TLS engine choice.
TvxrTLSHandler MakeClientTLSHandler(const TvxrSocketTLS_Options& options,
                                    TvxrOpenSSLClientSettings settings);

// ---------------------------------------------------------------------------------------------
// What the client components share

// True when a join of the thread would wait for the caller itself: called on the thread, or on
// the main thread while it runs work the thread sent it and waits for (an event synchronised
// with the main thread).
bool JoinWouldWaitForCaller(const TvxrTCPReadThread& thread);

// The socket client's proxy settings for the proxy options (none when they are disabled).
net::ProxySettings ProxySettingsOf(const TvxrTCPProxy_Options& options);

// Copies a client component's connection settings into its socket client before a connect:
// host, port, Nagle, IP version, connect time-out, bound ports, linger and the proxy (none
// when its options are disabled). The read time-out is the component's own choice.
template <class Client>
void SetSocketOptions(net::TcpClient& socket, const Client& client,
                      const TvxrTCPProxy_Options& proxy, int32_t readTimeoutMs)
{
  socket.Host = client.Host;
  socket.Port = static_cast<uint16_t>(client.Port);
  socket.NoDelay = !client.UseNagle;
  socket.Version = client.IPVersion == ipV6 ? net::IPVersion::IPv6 : net::IPVersion::IPv4;
  socket.ConnectTimeoutMs = client.ConnectTimeout;
  socket.ReadTimeoutMs = readTimeoutMs;
  socket.BoundPortMin = client.BoundPortMin;
  socket.BoundPortMax = client.BoundPortMax;
  socket.LingerSeconds = client.LingerState;
  socket.Proxy = ProxySettingsOf(proxy);
}

// Sets a flag for the life of the scope.
class FlagScope {
 public:
  explicit FlagScope(std::atomic<bool>& flag) : Flag_(flag) { Flag_ = true; }
  ~FlagScope() { Flag_ = false; }
  FlagScope(const FlagScope&) = delete;
  FlagScope& operator=(const FlagScope&) = delete;

 private:
  std::atomic<bool>& Flag_;
};

// The calls that the socket client makes into the component (defined with the component).
class TvxrTCPClientCalls;

class TvxrTCPCLient_Common : public TvxrTCPComponent {
 public:
  TvxrTCPCLient_Common();
  ~TvxrTCPCLient_Common() override;

  // ---- Settings, read at each activation.
  std::string Host;
  int32_t Port = 80;
  bool TLS = false;
  int32_t ConnectTimeout = 0;  // ms; 0: as long as the system tries
  int32_t ReadTimeout = -1;    // ms; -1: no limit
  int32_t WriteTimeout = 0;    // ms; above 0: the socket's send time-out
  bool UseNagle = false;
  TwsIPVersion IPVersion = ipV4;
  uint16_t BoundPortMin = 0;
  uint16_t BoundPortMax = 0;
  int32_t LingerState = -1;  // seconds of linger; negative: the system's
  std::atomic<TvxrTCPMode> TCPMode{tcpmDefault};
  // Copied into each new connection (see TvxrTCPConnectionClient).
  TvxrTCPFrameLength FrameLength;
  size_t MaxPendingBytes = TvxrTCPConnectionClient::DefaultMaxPendingBytes;

  // The TLS engine and its settings, as on the WebSocket and HTTP clients.
  TvxrTCPTLS_Options TLSOptions;
  void SetTLSOptions(const TvxrTCPTLS_Options& value) { TLSOptions.Assign(value); }
  TvxrTCPProxy_Options& GetProxy() { return Proxy_; }
  virtual void SetProxy(const TvxrTCPProxy_Options& value) { Proxy_.Assign(value); }
  TvxrTCPWatchDog_Options& GetWatchDog() { return WatchDog_; }
  virtual void SetWatchDog(const TvxrTCPWatchDog_Options& value) { WatchDog_.Assign(value); }
  TvxrTCPHeartBeat_Options& GetHeartBeat() { return HeartBeat_; }
  void SetHeartBeat(const TvxrTCPHeartBeat_Options& value) { HeartBeat_.Assign(value); }
  TvxrTCPKeepAlive& GetTCPKeepAlive() { return TCPKeepAlive_; }
  void SetTCPKeepAlive(const TvxrTCPKeepAlive& value) { TCPKeepAlive_.Assign(value); }
  virtual TvxrTCPLogFile& GetLogFile() { return LogFile_; }
  virtual void SetLogFile(const TvxrTCPLogFile& value) { LogFile_.Assign(value); }
  virtual TvxrTCPThrottle& GetThrottle() { return Throttle_; }
  virtual void SetThrottle(const TvxrTCPThrottle& value) { Throttle_.Assign(value); }

  // Connected: while designing or loading the stored value, otherwise the socket client's
  // state. Setting it connects (blocking, on the calling thread) or disconnects; failures go to
  // OnException.
  virtual bool GetActive();
  virtual void SetActive(bool value);
  // Activates; true when a connection exists afterwards and timeoutMs > 0.
  bool Connect(int32_t timeoutMs);
  // Deactivates; true once no connection is left, testing every 1 ms up to timeoutMs; false
  // at once for timeoutMs <= 0.
  bool Disconnect(int32_t timeoutMs);
  // Queue a command for the command mode. tcmActive first makes sure the read thread runs.
  void AddCommand(TvxrTCPCommands command);
  void AddBytes(const TBytes& bytes);

  // The current connection; null when none.
  std::shared_ptr<TvxrTCPConnectionClient> GetConnection() const;
  // The socket client, made on first use.
  std::shared_ptr<TvxrIdTCPClient> GetTCPClient();

  TvxrTCPOnSSLGetHandler OnSSLGetHandler;
  TvxrTCPOnSSLAfterCreateHandler OnSSLAfterCreateHandler;

  // Raises the disconnect event once per connection, then forgets the connection when it is
  // still the current one.
  void DoNotifyDisconnect(const ConnectionPtr& connection) override;

 protected:
  virtual void DoStopReading();
  virtual void DoReadThreadRead();
  virtual void DoReadThreadException(const Exception& e);
  virtual void DoReadThreadStep();
  virtual void OnHeartBeatEvent(TvxrTimer* sender) = 0;
  virtual void OnHeartBeatExceptionEvent(TvxrTimer* sender, const Exception& e) = 0;
  virtual void DoStartHeartBeat();
  virtual void DoStopHeartBeat();
  virtual void DoAfterCommand(TvxrTCPCommands command) = 0;
  virtual void DoProcessCommands();
  virtual void DoCreateConnection();
  virtual void DoBeforeDisconnect();
  virtual void DoAfterConnect();
  virtual void DoTCPDisconnected();
  virtual void DoTCPStatus(TvxrIdTCPClient* sender, TvxrIdStatus status, const std::string& text);
  virtual void DoConnectionBinary(TvxrTCPConnection* connection, rtl::MemoryStream& stream);
  virtual void DoStopReadingIfNoSync();
  virtual void DoCreateTLSHandler(TwsSSLHandler type, TvxrTLSHandler& handler);
  virtual void DoSetTLSHandler();
  virtual void DoGetTLSPassword(std::string& password);
  virtual void DoStartWatchDog();
  virtual void DoStopWatchDog();
  virtual void OnWatchDogEvent(TvxrTimer* sender);
  virtual void OnWatchDogExceptionEvent(TvxrTimer* sender, const Exception& e) = 0;
  void Loaded() override;

  // Marks the component destroying, frees the timers, waits until no other thread runs a
  // call of the socket client into the component (a read thread that was let go while one of
  // its handlers ran finishes that call after the handler returned), closes the connection and
  // joins the read thread; nothing is raised afterwards. On the main thread the wait keeps
  // serving work sent to it. Idempotent. The destructor of every class that implements the
  // handlers above calls it first.
  void DoDestroy();

  // For descendants and tests: the timers (null when none) and the watchdog's attempts.
  bool HeartBeatRunning() const;
  bool WatchDogRunning() const;
  int32_t WatchDogAttempts() const { return WatchDogAttempts_.load(); }

 private:
  void DoActivate();
  void DoDeactivate();
  void SetConnection(std::shared_ptr<TvxrTCPConnectionClient> connection);
  // The socket client fit for the next activation: a new one in tcpmDefault (always) and when
  // the existing one was made for another mode.
  std::shared_ptr<TvxrIdTCPClient> PrepareTCPClient(bool renew);
  std::shared_ptr<TvxrIdTCPClient> NewTCPClient();
  std::shared_ptr<TvxrIdTCPClient> CurrentTCPClient() const;
  std::shared_ptr<TvxrQueueCommands> Commands();
  std::shared_ptr<const net::IOIntercept> MakeIntercepts();
  // Starts one of the two timers (StartComponentTimer, under TimerMutex_) with ticks and
  // exceptions that reach the component while it lives.
  void DoStartTimer(std::unique_ptr<TvxrTimer>& timer, const char* name, int32_t seconds,
                    void (TvxrTCPCLient_Common::*tick)(TvxrTimer*),
                    void (TvxrTCPCLient_Common::*error)(TvxrTimer*, const Exception&));

  TvxrTCPProxy_Options Proxy_;
  TvxrTCPWatchDog_Options WatchDog_;
  TvxrTCPHeartBeat_Options HeartBeat_;
  TvxrTCPKeepAlive TCPKeepAlive_;
  TvxrTCPLogFile LogFile_;
  TvxrTCPThrottle Throttle_;

  // Shared with the socket clients' handlers, which may outlive the component.
  const std::shared_ptr<TvxrTCPClientCalls> Calls_;

  rtl::Locked<std::shared_ptr<TvxrIdTCPClient>> Client_;
  rtl::Locked<std::shared_ptr<TvxrTCPConnectionClient>> Connection_;
  rtl::Locked<std::shared_ptr<TvxrQueueCommands>> Commands_;

  TvxrTLSHandler TLSHandler_;  // made on first use while TLS is on
  std::shared_ptr<TvxrIdLogFileClient> LogIntercept_;

  mutable std::mutex TimerMutex_;  // guards the two timers
  std::unique_ptr<TvxrTimer> HeartBeatTimer_;
  std::unique_ptr<TvxrTimer> WatchDogTimer_;
  std::atomic<int32_t> WatchDogAttempts_{0};
  std::atomic<bool> WatchDogArmed_{false};

  std::atomic<bool> StoredActive_{false};
  std::atomic<bool> Destroyed_{false};
};

// The TCP client component: writes, and empty heart-beat, watchdog-error and after-command
// handlers.
class TvxrTCPCLient_Base : public TvxrTCPCLient_Common {
 public:
  ~TvxrTCPCLient_Base() override;

  // Write at once on the calling thread; nothing without a connection. A failing write raises.
  void WriteData(const TBytes& value) { DoWriteBytes(value); }
  // The text's UTF-8 bytes.
  void WriteData(const std::string& value) { DoWriteText(value); }

 protected:
  virtual void DoWriteBytes(const TBytes& bytes);
  virtual void DoWriteText(const std::string& text);
  void OnHeartBeatEvent(TvxrTimer*) override {}
  void OnHeartBeatExceptionEvent(TvxrTimer*, const Exception&) override {}
  void DoAfterCommand(TvxrTCPCommands) override {}
  void OnWatchDogExceptionEvent(TvxrTimer*, const Exception&) override {}
};

}  // namespace ferrowire
