#pragma once
// The WebSocket client:
//  - the client's option classes (request path, origin, disconnect behaviour; authentication
//    by URL, session, Basic credentials or a token; the load-balancer settings);
//  - TvxrWSHandShakeClient, the server's reply to the opening request taken apart;
//  - TvxrWSConnectionClient, the connection object made for every TCP connection: it writes the
//    HTTP/1.1 upgrade request, reads and checks the reply (status, Upgrade, Connection,
//    Sec-WebSocket-Accept, subprotocol, extensions, redirect) and is then enabled for frames,
//    which it always masks. Over TLS with ALPN "h2" it speaks HTTP/2 instead (RFC 8441): the
//    preface and SETTINGS at once, the extended CONNECT once the server's SETTINGS allow it,
//    and after the 200 the frames travel in DATA frames of stream 1 both ways under the
//    windows (TvxrWSClientHTTP2Session is that HTTP/2 side);
//  - TvxrWSClient (published as TvxrWebSocketClient), the component: it connects over TCP
//    (directly or through an HTTP CONNECT or SOCKS proxy) with its own read thread, writes the
//    opening request on the connecting thread, reads the reply and the frames on the read
//    thread, and delivers the events by NotifyEvents. Connect and Disconnect wait with a
//    time-out; Start and Stop switch the client on a thread of its own; heart-beat pings with a
//    pong time-out and a reconnecting watchdog complete it.
//
// Threads: the caller's thread connects and writes the request; the read thread reads the
// reply and the frames and raises the message, binary, fragment, handshake-completion and
// disconnect steps; the heart-beat, heart-beat time-out and watchdog timers tick by
// NotifyEvents; Start, Stop and the following of a redirect run on threads of the component.
// Every thread the client starts is joined by the client; the destructor first closes the
// socket (ending a connect or TLS handshake in progress) and cancels the HTTP requests of its
// threads, so that no join waits on a peer. A wait on the main thread (Connect,
// Disconnect, a join) keeps serving work sent to the main thread. A handler may connect and
// disconnect the client but must not destroy it while it runs on one of the client's threads.
//
// TLS goes through the library's OpenSSL handler unless OnSSLGetHandler installs another. The
// load balancer's lookup and session authentication GET through the HTTP client first. With an
// OAuth or a JWT token component (OAuth first) the activation starts it and connects from its
// token event.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "lib/foundation/vxrHTTP2_Frame.h"
#include "lib/foundation/vxrHTTP2_HPACK.h"
#include "lib/foundation/vxrHTTP2_Streams.h"
#include "lib/foundation/vxrHTTP2_Types.h"
#include "lib/foundation/vxrWebSocket_Classes.h"
#include "lib/foundation/vxrWebSocket_Classes_Indy.h"
#include "lib/foundation/vxrWebSocket_Handshake.h"
#include "lib/transport/vxrTCP_Client.h"
#include "platform/net/CancelScope.h"
#include "platform/rtl/Locked.h"
#include "platform/rtl/Persistent.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/ThreadSafety.h"
#include "platform/rtl/Threads.h"

namespace ferrowire {

namespace texts {
inline constexpr char ClientErrorSwitchingProtocols[] =
    "Error Decoding Header: Switching Protocols";
inline constexpr char ClientErrorUpgrade[] = "Error Decoding Header: Upgrade";
inline constexpr char ClientRedirectTo[] = "Redirect to: ";
inline constexpr char ClientInvalidAcceptKey[] = "Handshake Error: Invalid Accept Key";
inline constexpr char ClientProtocolNotSupported[] = "Protocol not supported %s.";
inline constexpr char ClientReplyTooLong[] =
    "Handshake Error: the reply's header lines are longer than %d bytes";
inline constexpr char ClientOAuthError[] = "OAuth Error";
inline constexpr char ClientTokenIsEmpty[] = "Token is empty";
inline constexpr char ClientNoHandshakeAnswer[] =
    "no answer to the opening handshake within %d ms from %s";
inline constexpr char ClientClosedBeforeAnswer[] =
    "no answer to the opening handshake from %s: the server closed the connection";
}  // namespace texts

// ---------------------------------------------------------------------------------------------
// Options

// The settings every connection of the client gets.
class TvxrWSOptionsClient : public rtl::Persistent {
 public:
  void Assign(const rtl::Persistent& source) override;

  // The request path (and query). Reading puts "/" in front of a value that does not begin
  // with one, and keeps it so.
  std::string GetParameters();
  void SetParameters(const std::string& value);

  // Send a close frame when this side ends the connection for no fault of the peer (a
  // received close is always answered, and a fault always sends its code).
  bool CleanDisconnect = false;
  TwsFragmentedMessages FragmentedMessages = frgOnlyBuffer;
  // The Origin header; empty: the host.
  std::string Origin;
  bool RaiseDisconnectExceptions = true;
  // Kept for stored settings and copied to each connection, but not a choice: every text
  // received (messages and close reasons) is checked as well-formed UTF-8 whatever this says,
  // as RFC 6455 §8.1 requires, and a server that sends anything else is closed with 1007.
  bool ValidateUTF8 = false;

 private:
  std::mutex Lock_;
  std::string Parameters_;  // under Lock_
};

class TvxrWSAuthenticationClient_URL : public TvxrWSAuthentication_URL {
 public:
  TvxrWSAuthenticationClient_URL() { Enabled = true; }
};

// A session id obtained from the server beforehand, with the subprotocols and extensions the
// server named with it.
class TvxrWSAuthenticationClient_Session : public TvxrWSAuthentication_Session {
 public:
  void Assign(const rtl::Persistent& source) override;

  std::string ID;
  std::string Protocols;
  std::string Extensions;
};

class TvxrWSAuthenticationClient_Basic : public TvxrWSAuthentication_Basic {};
class TvxrHTTPComponentClient_JWT;
class TvxrHTTPComponentClient_OAuth;
class TvxrHTTPComponentClientAuthToken_Base;

// OAuth or JWT: a token component that gets the bearer token when the client connects (a
// reference, not owned; the client binds its token events while it uses it). OAuth is tried
// first; deactivation stops it.
class TvxrWSAuthenticationClient_Token : public TvxrWSAuthentication_Token {
 public:
  void Assign(const rtl::Persistent& source) override;

  TvxrHTTPComponentClient_JWT* JWT = nullptr;
  TvxrHTTPComponentClient_OAuth* OAuth = nullptr;
};

// The client's credentials. Password is a secret: it goes into the request (path or
// Authorization header, as the method asks) and nowhere else.
class TvxrWSAuthenticationClient_Options : public TvxrWSAuthentication_Options {
 public:
  void Assign(const rtl::Persistent& source) override;

  void SetURL(const TvxrWSAuthenticationClient_URL& value) { URL.Assign(value); }
  void SetSession(const TvxrWSAuthenticationClient_Session& value) { Session.Assign(value); }
  void SetBasic(const TvxrWSAuthenticationClient_Basic& value) { Basic.Assign(value); }
  void SetToken(const TvxrWSAuthenticationClient_Token& value) { Token.Assign(value); }

  std::string User;
  std::string Password;
  TvxrWSAuthenticationClient_URL URL;
  TvxrWSAuthenticationClient_Session Session;
  TvxrWSAuthenticationClient_Basic Basic;
  TvxrWSAuthenticationClient_Token Token;
};

// The load balancer that names the server to use. Servers: entries "scheme:host:port" tried
// when the balancer gives no answer.
class TvxrWSLoadBalancerClient_Options : public rtl::Persistent {
 public:
  void Assign(const rtl::Persistent& source) override;

  void SetServers(const rtl::StringList& value) { Servers = value; }

  bool Enabled = false;
  std::string Host;
  int32_t Port = 0;
  rtl::StringList Servers;
};

// ---------------------------------------------------------------------------------------------
// The opening handshake

// The reply's header lines decoded. Raises for a status other than 101 or a redirect (a plain
// Exception "Error Decoding Header: Switching Protocols [<status line>]") and for an Upgrade or
// Connection line that does not name the upgrade (TvxrWSException "Error Decoding Header:
// Upgrade"). Values are taken as written after the header name and ": ".
class TvxrWSHandShakeClient : public TvxrWSHandshake {
 public:
  explicit TvxrWSHandShakeClient(const rtl::StringList& aHeaders);

  // A 3xx status.
  bool Redirect = false;
  std::string Accept;
  std::string Location;
  // The status line from its status code on.
  std::string Status;
};

// ---------------------------------------------------------------------------------------------
// The client's HTTP/2 session for a WebSocket over one extended CONNECT stream

namespace texts {
// The handshake event of a client whose events go to the main thread could not reach it.
inline constexpr char ClientNoMainThread[] =
    "Handshake event not delivered: no thread is marked as the main thread (mark one with "
    "rtl::MainThreadScope and pump it, or set NotifyEvents to neNoSync).";
inline constexpr char ClientMainThreadBusy[] =
    "Handshake event not delivered: the main thread did not take it within the connect "
    "time-out (pump the main thread while connecting, or set NotifyEvents to neNoSync).";
inline constexpr char ClientH2ConnectNotEnabled[] =
    "Error reading Frame Settings: connect is not enabled.";
inline constexpr char ClientH2StatusNot200[] = "Error reading Frame Headers: status <> 200";
inline constexpr char ClientH2InvalidFrameType[] = "Invalid Frame Type.";
inline constexpr char ClientH2FrameLength[] = "%s FRAME: the length %d is not allowed.";
inline constexpr char ClientH2StreamUnknown[] = "%s FRAME: stream %d is not the WebSocket's.";
inline constexpr char ClientH2SettingValue[] = "SETTINGS FRAME: setting %d has the value %u.";
inline constexpr char ClientH2WindowOverflow[] = "WINDOW_UPDATE FRAME: the window passes 2^31 - 1.";
inline constexpr char ClientH2WindowZero[] = "WINDOW_UPDATE FRAME: the increment is 0.";
inline constexpr char ClientH2Padding[] = "%s FRAME: the padding is longer than the payload.";
inline constexpr char ClientH2DataAfterEnd[] = "DATA FRAME: the stream has ended.";
inline constexpr char ClientH2StreamReset[] = "The server reset the WebSocket stream (error %d).";
inline constexpr char ClientH2GoAway[] = "The server closed the HTTP/2 connection (error %d).";
inline constexpr char ClientH2StreamClosed[] = "The WebSocket stream is closed.";
inline constexpr char ClientH2SendWindowTimeout[] = "The server gave no send window for %d ms.";
}  // namespace texts

// One field of a request: name and value.
using TvxrWSHTTP2Field = std::pair<std::string, std::string>;

// The client's side of one HTTP/2 connection that carries a single WebSocket on stream 1: the
// preface and SETTINGS, the extended CONNECT request, the reply's header block, the WebSocket
// bytes in DATA frames both ways under the windows, and the connection's own frames (SETTINGS,
// PING, WINDOW_UPDATE, GOAWAY, RST_STREAM). It does no I/O: octets come in through ReadBytes,
// whole frames go out through OnWrite, and what the server says comes out through the events.
// A protocol fault writes a GOAWAY with its error code and raises TvxrHTTP2Exception.
// Not thread-safe: the owner serialises every call.
class TvxrWSClientHTTP2Session {
 public:
  TvxrWSClientHTTP2Session();

  // The connection preface, our SETTINGS and the connection window's growth, written at once.
  void Start();
  // HEADERS (and CONTINUATION when the block is longer than one frame) opening stream 1.
  void WriteRequest(const std::vector<TvxrWSHTTP2Field>& aFields);
  // Takes octets in and handles every whole frame they complete (a frame split across calls
  // waits for its rest).
  void ReadBytes(std::span<const uint8_t> aBytes);
  // What may be sent on the stream now: the least of the two send windows (0 when closed).
  size_t SendWindow() const;
  // Sends aSize octets (at most SendWindow) as DATA frames of the server's frame size.
  void WriteData(const uint8_t* aData, size_t aSize);
  // Ends our side: an empty DATA frame with END_STREAM, then GOAWAY (NO_ERROR).
  void Finish();
  // The owner consumed aSize octets of received DATA: credit goes back once half a window is
  // owed.
  void Consumed(size_t aSize);

  // Our limits: the largest frame payload taken (what SETTINGS_MAX_FRAME_SIZE announces), the
  // largest header block, the receive window of the stream and of the connection.
  uint32_t MaxFrameSize = 16384;
  int32_t MaxHeaderBlockSize = 65536;
  uint32_t ReceiveWindowSize = 2 * 1024 * 1024;

  // The server's SETTINGS (the first, and any later one), with whether it allows the extended
  // CONNECT.
  std::function<void(bool aConnectEnabled)> OnSettings;
  // A decoded header block of stream 1 ("name=value" lines); aEndStream when it ends the stream.
  std::function<void(const TvxrHTTP2DecodedHeaders& aHeaders, bool aEndStream)> OnHeaders;
  // DATA payload of stream 1 (padding removed).
  std::function<void(std::span<const uint8_t> aData, bool aEndStream)> OnData;
  // The stream ended without END_STREAM: RST_STREAM (aGoAway false) or GOAWAY, with the code.
  std::function<void(bool aGoAway, uint32_t aErrorCode)> OnReset;
  // The send window grew.
  std::function<void()> OnWindow;
  // Whole frames to send, in order.
  std::function<void(const TBytes& aBytes)> OnWrite;

  bool ConnectEnabled() const { return FConnectEnabled; }
  bool RequestWritten() const { return FRequestWritten; }
  bool ResponseSeen() const { return FResponseSeen; }
  bool StreamEnded() const { return FRemoteEnded || FReset; }
  uint32_t PeerMaxFrameSize() const { return FPeerMaxFrameSize; }

 private:
  void DoFrame(uint8_t aType, uint8_t aFlags, int32_t aStream, std::span<const uint8_t> aPayload);
  void DoData(uint8_t aFlags, int32_t aStream, std::span<const uint8_t> aPayload);
  void DoHeaders(uint8_t aFlags, int32_t aStream, std::span<const uint8_t> aPayload);
  void DoContinuation(uint8_t aFlags, int32_t aStream, std::span<const uint8_t> aPayload);
  void DoSettings(uint8_t aFlags, int32_t aStream, std::span<const uint8_t> aPayload);
  void DoPing(uint8_t aFlags, int32_t aStream, std::span<const uint8_t> aPayload);
  void DoWindowUpdate(int32_t aStream, std::span<const uint8_t> aPayload);
  void DoBlock(std::span<const uint8_t> aFragment, bool aEndHeaders);
  // Raises after writing a GOAWAY with the code.
  [[noreturn]] void Fail(Th2ErrorCodes aCode, const std::string& aMessage);
  void WriteFrame(uint8_t aType, uint8_t aFlags, int32_t aStream, const uint8_t* aPayload,
                  size_t aSize);
  void WriteWindowUpdate(int32_t aStream, uint32_t aIncrement);

  TvxrHTTP2_HPACK FEncoder;
  TvxrHTTP2_HPACK FDecoder;
  TBytes FInput;
  size_t FInputHead = 0;
  // The header block being gathered (HEADERS then CONTINUATION on stream 1).
  bool FBlockOpen = false;
  bool FBlockEndStream = false;
  TBytes FBlock;
  bool FConnectEnabled = false;
  bool FRequestWritten = false;
  bool FResponseSeen = false;
  bool FRemoteEnded = false;
  bool FReset = false;
  bool FGoAwaySeen = false;
  uint32_t FPeerMaxFrameSize = 16384;
  int64_t FPeerInitialWindow = HTTP2DefaultWindowSize;
  int64_t FSendConnection = HTTP2DefaultWindowSize;
  int64_t FSendStream = HTTP2DefaultWindowSize;
  int64_t FRecvConnection = HTTP2DefaultWindowSize;
  int64_t FRecvStream = HTTP2DefaultWindowSize;
  int64_t FOwed = 0;  // consumed octets not yet given back
};

class TvxrWSConnectionClient;
using TvxrWSClientNotifyEvent = std::function<void(TvxrWSConnectionClient* Sender)>;
using TvxrWSOnRedirect =
    std::function<void(TvxrWSConnectionClient* Sender, const std::string& aLocation)>;

// The client side of one TCP connection. The component sets every field and handler before
// DoInitialize; from then on the request is written on the caller's thread and the reply and
// the frames are read on the read thread.
class TvxrWSConnectionClient : public TvxrWSConnection_Indy {
 public:
  TvxrWSConnectionClient();

  // Options.Parameters.
  std::string GetURL() override;
  void SetOptions(const TvxrWSOptionsClient& value) { Options.Assign(value); }
  void SetAuthentication(const TvxrWSAuthenticationClient_Options& value)
  {
    Authentication.Assign(value);
  }

  // Binds the transport and starts the handshake: raw TCP is enabled at once; every other
  // transport writes the HTTP/1.1 request (the extended CONNECT over HTTP/2 only when TLS agreed
  // on "h2"; otherwise the request falls back to HTTP/1.1).
  virtual void DoInitialize(std::shared_ptr<net::IOHandler> aConnection);
  // The request lines, offered to OnHandshake, then written in one write.
  virtual void DoWriteHandshake();
  // Reads the reply once it is complete (waiting up to ReadTimeOut ms for more bytes while it is
  // not) and checks it; enables the connection or raises. A redirect goes to OnRedirect.
  void DoHandshake() override;
  virtual void DoReadHandshakeHTTP2();
  virtual void DoWriteHandshakeHTTP2();
  // The extension set takes the reply's Sec-WebSocket-Extensions value.
  virtual void DoDecodeExtensions();
  // The before-disconnect notice (once), then the inherited disconnect.
  void DoDisconnect(const std::string& aMsg, int32_t aCloseCode) override;
  // The before-disconnect notice (once), then the peer is dropped.
  void DisconnectPeer(bool aCallOnDisconnectIfClosed) override;

  // Over HTTP/2 the read loop takes the server's frames into the session and runs the frame
  // reader on the stream's bytes; a stream the server ends (END_STREAM, RST_STREAM, GOAWAY)
  // disconnects once what it carried is read. Other transports: the inherited loop.
  void DoReadData(bool aMaskRequired) override;
  // Over HTTP/2 the WebSocket bytes are those of the stream's DATA frames: reads take them
  // (giving the windows back), writes go out as DATA frames as the server's windows allow,
  // waiting up to HTTP2SendTimeout ms for more window.
  int64_t GetReadAvailable() override;
  void DoReadBytes(TBytes& aBytes, int64_t aCount) override;
  void DoWriteBytes(const TBytes& aBytes) override;
  void DoWriteBufferOpen() override;
  void DoWriteBufferFlush() override;
  void DoWriteBufferClose() override;
  // The close frame; over HTTP/2 then END_STREAM and GOAWAY, and the transport is let go: the
  // server keeps an HTTP/2 connection open after the close frames, and a closed connection
  // reads nothing more. A socket without a send time-out gets CloseWriteTimeOut first.
  using TvxrWSConnection_Indy::DoClose;
  void DoClose(int32_t aCloseCode, const std::string& aReason) override;
  // Over HTTP/2 the stream's unread bytes go (given back to the windows); the transport's
  // bytes still carry the connection's frames and stay.
  void ClearReadBuffer() override;
  // The connection speaks HTTP/2 (TLS agreed on "h2").
  bool HTTP2Active() const { return HTTP2On_.load(); }

  // How long (ms) the close frame's write waits for a server that takes nothing, when the
  // client has no WriteTimeout of its own.
  int32_t CloseWriteTimeOut = 10000;

  // HTTP/2 limits: the stream's and the connection's receive window, the largest header
  // block and frame taken from the server, and how long a write waits for send window.
  uint32_t HTTP2ReceiveWindowSize = 2 * 1024 * 1024;
  int32_t HTTP2MaxHeaderBlockSize = 65536;
  uint32_t HTTP2MaxFrameSize = 16384;
  int32_t HTTP2SendTimeout = 30000;

  // The server the TCP client connected to.
  std::string Host;
  int32_t Port = 0;
  TvxrWSOptionsClient Options;
  TvxrWSAuthenticationClient_Options Authentication;
  // The subprotocols asked for, comma-separated (empty: none).
  std::string RequestProtocols;
  // The before-disconnect notice was given.
  std::atomic<bool> BeforeDisconnect{false};
  // The Sec-WebSocket-Key sent.
  std::string Key;
  // The decoded reply.
  std::unique_ptr<TvxrWSHandShakeClient> Handshake;
  // The most bytes of reply header lines accepted.
  size_t MaxReplyHeaderSize = 65536;
  // Set by the component when it raises this connection's disconnect, so that it is raised
  // once however many paths find the end.
  std::atomic<bool> DisconnectNotified{false};
  // The component reported a failure of this connection (its exception or error event): an
  // end before the opening handshake completed then needs no reason of its own.
  std::atomic<bool> FailureReported{false};

  TvxrWSClientNotifyEvent OnEnabled;
  TvxrWSClientNotifyEvent OnBeforeDisconnect;
  TvxrWSOnRedirect OnRedirect;

 private:
  void RaiseBeforeDisconnect();
  // The request's Host value: the host (IPv6 in brackets) and ":port" unless 80 or 443.
  std::string HostValue() const;

  std::atomic<bool> Redirected_{false};

  // ---- HTTP/2
  void DoStartHTTP2();
  // Moves the transport's bytes into the session.
  void DoPumpHTTP2() FERROWIRE_REQUIRES(HTTP2Lock_);
  // Acts on what the session reported: the request once the server's SETTINGS came, the
  // reply's check and the enabling.
  void DoHTTP2Events();
  // Runs the frame reader while the stream's bytes last; true when it took any.
  bool DoReadHTTP2Frames(bool aMaskRequired);
  void DoSendHTTP2(const uint8_t* aData, size_t aSize);

  std::atomic<bool> HTTP2On_{false};
  rtl::Mutex HTTP2Lock_;
  std::condition_variable_any HTTP2Window_;
  std::unique_ptr<TvxrWSClientHTTP2Session> HTTP2_ FERROWIRE_PT_GUARDED_BY(HTTP2Lock_);
  // The stream's bytes not yet read by the frame reader, from HTTP2InputHead_ on.
  TBytes HTTP2Input_ FERROWIRE_GUARDED_BY(HTTP2Lock_);
  size_t HTTP2InputHead_ FERROWIRE_GUARDED_BY(HTTP2Lock_) = 0;
  uint64_t HTTP2InputAdded_ FERROWIRE_GUARDED_BY(HTTP2Lock_) = 0;
  // The read loop is inside its step: a writer short of window takes frames in itself.
  bool HTTP2ReadStep_ FERROWIRE_GUARDED_BY(HTTP2Lock_) = false;
  // What the session reported, for DoHTTP2Events.
  bool HTTP2SettingsSeen_ FERROWIRE_GUARDED_BY(HTTP2Lock_) = false;
  bool HTTP2ConnectEnabled_ FERROWIRE_GUARDED_BY(HTTP2Lock_) = false;
  std::unique_ptr<TvxrHTTP2DecodedHeaders> HTTP2Reply_ FERROWIRE_GUARDED_BY(HTTP2Lock_);
  bool HTTP2Ended_ FERROWIRE_GUARDED_BY(HTTP2Lock_) = false;
  std::string HTTP2EndMessage_ FERROWIRE_GUARDED_BY(HTTP2Lock_);
};

// ---------------------------------------------------------------------------------------------
// The component

// The socket client of the WebSocket client.
class TvxrWSCustomClient : public TvxrIdTCPClient {};

class TvxrWSClient;
// Handled starts false; true suppresses the ping.
using TvxrWSOnBeforeHeartBeatEvent =
    std::function<void(TvxrWSClient* Sender, TvxrWSConnection* Connection, bool& Handled)>;
// Handled starts false; true suppresses the reconnect.
using TvxrWSOnBeforeWatchDogEvent = std::function<void(TvxrWSClient* Sender, bool& Handled)>;
using TvxrWSLoadBalancerErrorEvent =
    std::function<void(TvxrWSClient* Sender, const std::string& Error)>;
using TvxrWSOnBeforeConnectEvent = std::function<void(TvxrWSClient* Sender)>;
using TvxrWSOnSSLGetHandler = TvxrTCPOnSSLGetHandler;
using TvxrWSOnSSLAfterCreateHandler = TvxrTCPOnSSLAfterCreateHandler;
// Asked for every certificate of the server's chain while verifying; Accept starts as AOk.
using TvxrWSOnSSLVerifyPeer = std::function<void(TvxrWSClient* Sender, TIdX509* Certificate,
                                                 bool AOk, int ADepth, int AError, bool& Accept)>;

class TvxrWSClient : public TvxrWSComponent_Client_Indy {
 public:
  TvxrWSClient();
  // Marks the client destroying, stops its timers, drops the connection (with a close frame
  // when CleanDisconnect) and joins every thread it started. Nothing is raised afterwards.
  ~TvxrWSClient() override;

  // While designing or loading the stored value; otherwise whether a connection object exists.
  bool GetActive() override;
  // True connects (blocking the caller while the TCP connection is made; the reply is read on
  // the read thread), false disconnects. Failures go to OnException and, with the watchdog
  // running, start it.
  void SetActive(bool value) override;
  // Activates; then waits up to aTimeout ms until the handshake completed (true, also when the
  // server closes the connection right after) or the attempt is over (false). False at once
  // for aTimeout <= 0 and when nothing is connecting. On the main thread the wait serves work
  // sent to it. A server that took the connection but did not answer the opening handshake in
  // time: the exception event says so, with the address, and the connection is dropped; one
  // that closed it without an answer: the same, "the server closed the connection". When it
  // returns false the reason has been delivered: on the main thread the attempt's exception
  // and error events waiting for it run before the return; under neNoSync and neSynchronous
  // they ran before the attempt ended; where no thread is marked as the main thread, OnError
  // (with a nil connection) brings each reason on the caller's thread.
  bool Connect(int32_t aTimeout);
  // Deactivates; then waits up to aTimeout ms until no connection is left. False at once for
  // aTimeout <= 0.
  bool Disconnect(int32_t aTimeout);
  // The socket's state.
  bool Connected();

  // Forwarded to the connection; nothing without one. An exception becomes the error event.
  void WriteData(const std::string& aText, int32_t aSize = 0,
                 TwsStreaming aStreaming = stmNone) override;
  void WriteData(rtl::Stream& aStream, int32_t aSize = 0,
                 TwsStreaming aStreaming = stmNone) override;
  std::string WriteAndWaitData(const std::string& aText, int32_t aTimeout) override;
  // A ping; an empty text becomes the local time "yyyymmddhhnnsszzz". False without a
  // connection. The second form waits up to aTimeout ms for the pong.
  bool Ping(const std::string& aText = {});
  bool Ping(int32_t aTimeout, const std::string& aText = {});

  // Switch the client on or off on a thread of the client's, under the component lock.
  void Start();
  void Stop();

  // "ws://host[:port]/path?query" (also wss, tcp for raw TCP, tcps): host, port, TLS, raw TCP
  // and the request path. The scheme is compared exactly.
  void SetURL(const std::string& aURL) override;

  // The current connection (null when none).
  std::shared_ptr<TvxrWSConnectionClient> GetConnection() const;
  // The socket client of the current activation (null before the first).
  std::shared_ptr<TvxrWSCustomClient> GetTCPClient() const;

  // The client never speaks the Hixie-76 draft: reading clears it.
  TvxrWSSpecifications& GetSpecifications() override;

  void SetOptions(const TvxrWSOptionsClient& value) { Options.Assign(value); }
  void SetAuthentication(const TvxrWSAuthenticationClient_Options& value)
  {
    Authentication.Assign(value);
  }
  void SetLoadBalancer(const TvxrWSLoadBalancerClient_Options& value)
  {
    LoadBalancer.Assign(value);
  }
  void SetQueueOptions(const TvxrWSQueueClient_Options& value) { QueueOptions.Assign(value); }
  virtual void SetProxy(const TvxrWSProxy_Options& value) { Proxy.Assign(value); }

  // Raised once per connection; clears the connection reference, then delivers.
  void DoNotifyDisconnect(const ConnectionPtr& connection) override;
  // With a connection: OnBeforeHeartBeat, then a ping and the pong time-out timer.
  void OnHeartBeatEvent(TvxrTimer* sender) override;
  void OnHeartBeatExceptionEvent(TvxrTimer* sender, const Exception& e) override;
  // Ends the connection with "HeartBeat Timeout exceeded." once its pong is overdue.
  void OnHeartBeatTimeoutEvent(TvxrTimer* sender) override;
  void OnHeartBeatTimeoutExceptionEvent(TvxrTimer* sender, const Exception& e) override;
  // Reconnects (at most WatchDog.Attempts times when that is 1 or more) unless
  // OnBeforeWatchDog handles the tick.
  void OnWatchDogEvent(TvxrTimer* sender) override;
  void OnWatchDogExceptionEvent(TvxrTimer* sender, const Exception& e) override;

  // Token authentication: the token arrived (an empty one is an error) and the client connects
  // when it is not connected yet; or the token could not be had.
  virtual void DoAuthToken(const std::string& aTokenType, const std::string& aToken);
  virtual void DoAuthTokenError(const std::string& aError, const std::string& aErrorDescription);
  // Chains DoAuthToken and DoAuthTokenError before the token component's own events (once per
  // component; the handlers there before are called after ours and come back when the client
  // binds another component or goes) and starts it.
  void DoStartAuthToken(TvxrHTTPComponentClientAuthToken_Base& aTokenComponent);
  // The TCP connect of an activation (Connecting while it runs).
  void DoTCPConnect(TvxrWSCustomClient& aClient);

  // ---- Settings, read at each activation.
  int32_t ConnectTimeout = 0;  // ms; 0: as long as the system tries
  TwsIPVersion IPVersion = ipV4;
  int32_t ReadTimeout = -1;  // ms; -1: none
  int32_t WriteTimeout = 0;  // ms; above 0: the socket's send time-out
  bool UseNagle = false;
  uint16_t BoundPortMax = 0;
  uint16_t BoundPortMin = 0;
  int32_t LingerState = -1;
  TvxrWSOptionsClient Options;
  TvxrWSAuthenticationClient_Options Authentication;
  TvxrWSLoadBalancerClient_Options LoadBalancer;
  // The balancer's lookup: the longest wait for its connection and for any part of its reply
  // (ms), and the largest reply read.
  int32_t LoadBalancerLookupTimeOut = 10000;
  int64_t LoadBalancerMaxReplySize = 65536;
  TvxrWSQueueClient_Options QueueOptions;
  TvxrWSProxy_Options Proxy;

  // ---- State.
  // A TCP connect is under way.
  std::atomic<bool> Connecting{false};
  // The read thread is inside a read step.
  std::atomic<bool> ReadingThread{false};
  // A disconnect notification is running.
  std::atomic<bool> Disconnecting{false};
  // Start was used.
  std::atomic<bool> ThreadStart{false};

  TvxrWSOnBeforeHeartBeatEvent OnBeforeHeartBeat;
  TvxrWSOnBeforeWatchDogEvent OnBeforeWatchDog;
  TvxrWSLoadBalancerErrorEvent OnLoadBalancerError;
  TvxrWSOnSSLGetHandler OnSSLGetHandler;
  TvxrWSOnSSLAfterCreateHandler OnSSLAfterCreateHandler;
  TvxrWSOnSSLVerifyPeer OnSSLVerifyPeer;
  TvxrWSOnBeforeConnectEvent OnBeforeConnect;

 protected:
  // The destructor's work, done once: a derived class calls it first in its own destructor so
  // that no thread of the client is still calling into it while the derived part goes.
  void DoDestroy();

  // Flags the connection, ends the read thread and joins it (not from the thread itself or
  // while it is inside a read step after 10 ms).
  virtual void DoStopReadThread();
  // Session authentication: true when the server gave a session id (then used in the request
  // path).
  virtual bool DoSessionAuthentication();
  // "http[s]://" Host ":" Port "/vxr/req/auth/session/" User "/" Password.
  virtual std::string GetSessionURL();
  // The session reply's body: a GET of GetSessionURL through the HTTP client (the proxy when it
  // is enabled, the TLS options, a 10 s read limit); its errors are raised.
  virtual std::string GetSessionRequest();
  // Three lines or more: the session id, extensions and subprotocols; true when the id is not
  // empty. Fewer lines: false, nothing changes.
  virtual bool DoReadSessionResponse(const rtl::StringList& aLines);
  // The server to use: the balancer's answer, else a random entry of LoadBalancer.Servers.
  // Failures go to OnLoadBalancerError and leave Host, Port and TLS as they are.
  virtual void DoLoadBalancerBinding();
  // Asks the balancer at aURL for a server (a GET through the client's proxy, within
  // LoadBalancerLookupTimeOut): true with the host, port and TLS flag of a non-empty reply,
  // false for an empty one. A reply that is no server binding with a host and a port from 1 to
  // 65535, and every failure of the request, raise.
  virtual bool DoLoadBalancerLookup(const std::string& aURL, std::string& aHost, int32_t& aPort,
                                    bool& aTLS);
  virtual void DoCreateTLSHandler(TwsSSLHandler aType, TvxrTLSHandler& aHandler);
  virtual void DoSetTLSHandler(TvxrWSCustomClient& aClient);
  virtual void DoGetTLSPassword(std::string& aPassword);
  virtual bool DoTLSVerifyPeer(TIdX509* Certificate, bool AOk, int ADepth, int AError);
  // The subprotocols the client asks for.
  virtual std::string GetProtocol();
  // Stops the heart-beat timers and the read thread before the connection is dropped.
  virtual void DoBeforeDisconnect();
  // Follows a redirect: on a thread of the client's, disconnect, take the location as URL and
  // connect again. Only to the same scheme or from ws to wss; without the credentials when the
  // host or port changes.
  virtual void DoRedirect(TvxrWSConnectionClient* aConnection, const std::string& aLocation);
  virtual void DoTCPConnected();
  virtual void OnClientMessageEvent(const ConnectionPtr& aConnection, const std::string& aText);
  virtual void OnClientBinaryEvent(const ConnectionPtr& aConnection, rtl::MemoryStream& aStream);
  virtual void OnClientFragmentedEvent(const ConnectionPtr& aConnection, rtl::MemoryStream& aStream,
                                       TOpcode aOpCode, bool aContinuation);
  virtual void DoTCPDisconnected();
  virtual void DoConnectionUpdate(TvxrIdTCPClient* aSender, TvxrIdStatus aStatus);
  virtual void DoConnectionEnabled(const ConnectionPtr& aConnection);
  virtual void DoConnectionHandshake(const ConnectionPtr& aConnection, rtl::StringList& aHeaders);
  virtual bool DoPing(const std::string& aText);
  virtual bool DoPingTimeout(int32_t aTimeout, const std::string& aText);

  // The read thread's steps.
  virtual void DoReadThreadRead();
  virtual void DoReadThreadStep();
  virtual void DoReadThreadException(const Exception& e);

  // Stops the heart-beat timers, delivers, and starts the watchdog when it runs.
  void DoEventDisconnect(const ConnectionPtr& connection, int32_t code) override;
  // Notes that the connection's failure has a reason, then reports it.
  void DoException(const ConnectionPtr& connection, const std::string& text,
                   const Exception* exception) override;
  void Loaded() override;
  // The bound token component is being destroyed: forgets it.
  void Notification(rtl::Component* component, rtl::ComponentOperation operation) override;

 private:
  class TClientThread;
  struct TokenHandler;
  struct TokenErrorHandler;

  // Gives the bound token component back the handlers it had before ours.
  void UnbindTokenComponent();

  void DoActivate();
  void DoDeactivate();
  // A Connect that says no: the reasons it caused that wait for a main thread are delivered
  // now where none would run them in time (see Connect).
  void DoDeliverConnectFailure();
  // The handshake event handed to the main thread within the running Connect's time-out;
  // raises TvxrWSException when it could not be delivered (HandOverFailed_ then holds why).
  void DoHandOverHandshake(const ConnectionPtr& aConnection, uint64_t aDeadline);
  void SetConnection(std::shared_ptr<TvxrWSConnectionClient> connection);
  std::shared_ptr<TvxrWSCustomClient> NewTCPClient();
  std::shared_ptr<const net::IOIntercept> MakeIntercepts();
  // Runs work on a thread of the client's (joined by the client).
  void RunOnThread(std::function<void()> work);
  void ReapThreads(bool all);
  // The connection's Guarded form of a handler of the component.
  template <class F>
  void Guarded(const ConnectionPtr& connection, F&& f);

  rtl::Locked<std::shared_ptr<TvxrWSCustomClient>> TCPClient_;
  rtl::Locked<std::shared_ptr<TvxrWSConnectionClient>> WSConnection_;
  // The connection whose disconnect was reported last (the read thread's end of the socket
  // may come after it).
  rtl::Locked<std::weak_ptr<ConnectionPtr::element_type>> LastConnection_;
  rtl::Locked<std::shared_ptr<TvxrWSIdLogFileClient>> InterceptLogFile_;
  // The end of the running Connect's wait (monotonic ms; 0: no Connect waits).
  std::atomic<uint64_t> ConnectDeadline_{0};
  // Set on the connecting thread when the handshake event could not reach the main thread.
  std::atomic<bool> HandOverFailed_{false};
  // Connections whose opening handshake completed, counted: a Connect that saw one open says
  // yes, whatever became of it since.
  std::atomic<uint64_t> Opened_{0};
  bool Closed_ = false;     // under TCPClient_'s lock: the destructor began, no new socket client
  bool Destroyed_ = false;  // DoDestroy ran (the destructors run on one thread)

  std::mutex ThreadsMutex_;
  std::vector<std::unique_ptr<rtl::Thread>> Threads_;  // under ThreadsMutex_
  // The outgoing requests of the client's threads: the destructor cancels them.
  net::CancelScope Requests_;

  TvxrTLSHandler HandlerSSL_;  // made at activation while TLS is on
  // The token component our handlers are chained into.
  rtl::Locked<TvxrHTTPComponentClientAuthToken_Base*> TokenBound_;
  std::atomic<bool> StoredActive_{false};
  std::atomic<bool> Redirecting_{false};
};

// The published WebSocket client.
class TvxrWebSocketClient : public TvxrWSClient {
 public:
  ~TvxrWebSocketClient() override { DoDestroy(); }
};

}  // namespace ferrowire
