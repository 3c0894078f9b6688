#pragma once
// What the WebSocket servers publish and share:
//  - the server option classes (connection flags and time-outs, allowed origins,
//    authentication, Flash and Server-Sent Events fall-backs, HTTP/2 settings, uploads);
//  - TvxrWSConnectionAuthentication, the authentication record of one server connection;
//  - TvxrWSHandShakeServer_Base, the opening request of a WebSocket client taken apart.
//
// Every option class has its defaults in its fields and Assign, a deep copy of an object of its
// own class (any other source is refused with rtl::ConversionError); nested option objects are
// held by value and their setters copy.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "lib/foundation/vxrWebSocket_Classes.h"
#include "lib/foundation/vxrWebSocket_Handshake.h"
#include "platform/rtl/Persistent.h"
#include "platform/rtl/StringList.h"

namespace ferrowire {

// The token validators that a server may be given (not owned); they come with the JWT and
// OAuth 2.0 server components.
class TvxrHTTPComponentServer_JWT;
class TvxrHTTPComponentServer_OAuth2;
class TvxrHTTPComponentServer_OAuth2_Provider;

namespace texts {
inline constexpr char ErrorDecodingHeaderGET[] = "Error Decoding Header: GET";
inline constexpr char ErrorDecodingHeaderWebSocket[] = "Error Decoding Header: WebSocket";
inline constexpr char ErrorDecodingHeaderUpgrade[] = "Error Decoding Header: Upgrade";
inline constexpr char ErrorDecodingHeaderHost[] = "Error Decoding Header: Host";
inline constexpr char ErrorDecodingHeaderKey[] = "Error Decoding Header: WebSocket-Key";
inline constexpr char ErrorDecodingHeaderOrigin[] = "Error Decoding Header: Origin";
inline constexpr char ErrorDecodingHeaderVersion[] = "Error Decoding Header: WebSocket Version";
inline constexpr char ErrorDecodingHeaderKey1[] = "Error Decoding Header: WebSocket-Key1";
inline constexpr char ErrorDecodingHeaderKey2[] = "Error Decoding Header: WebSocket-Key2";
}  // namespace texts

// Which method supplied a connection's credentials.
enum TwsAuthentication {
  authNone,
  authSession,
  authURL,
  authBasic,
  authOAuth2,
  authJWT,
  authOAuth2Provider
};

// Where an upload's body is kept.
enum TwsPostStreamType { pstMemoryStream, pstFileStream };

// The listener a server runs: plain TCP or HTTP.
enum TwsServerType { wsTCP, wsHTTP };

// ---------------------------------------------------------------------------------------------
// Option classes

// The settings every accepted connection gets. ReadTimeOut (ms) is the wait of one read step.
class TvxrWSOptionsServer : public rtl::Persistent {
 public:
  void Assign(const rtl::Persistent& source) override;

  // A stored value <= 0 becomes 1, is stored and returned.
  int32_t GetReadTimeOut();
  void SetReadTimeOut(int32_t value) { ReadTimeOut_ = value; }

  bool CleanDisconnect = false;
  TwsFragmentedMessages FragmentedMessages = frgOnlyBuffer;
  bool HTMLFiles = false;
  bool JavascriptFiles = true;
  bool RaiseDisconnectExceptions = true;
  // Kept for stored settings and copied to each connection, but not a choice: every text
  // received (messages and close reasons) is checked as well-formed UTF-8 whatever this says,
  // as RFC 6455 §8.1 requires, and a connection that sends anything else is closed with 1007.
  bool ValidateUTF8 = false;
  // Time in ms (0 or less: none) in which the peer must take some of what is queued for it
  // (what it acknowledged, where the socket tells; else what the transport took); one that
  // takes nothing for this long is dropped with an error event.
  int32_t WriteTimeOut = 10000;
  // The bytes a connection's outbound queue holds before its bound counts. Writes from other
  // threads (WriteData, Broadcast) only queue; one that would take the queue past eight times
  // this, or past this while MaxQueuedOutput is spent, drops the connection with an error
  // event. A peer that keeps reading is bounded by WriteTimeOut, not by this.
  int64_t MaxWriteQueueSize = 16 * 1024 * 1024;
  // What the outbound queues of all connections together may hold (a frame queued for many
  // peers counts once); see MaxWriteQueueSize.
  int64_t MaxQueuedOutput = 256 * 1024 * 1024;
  // Time in ms (0 or less: none) a connection has to finish its opening request; past it the
  // connection gets 408 and is closed.
  int32_t HandshakeTimeOut = 10000;
  // Time in ms (0 or less: none) a message may stay unfinished without a byte coming for it;
  // past it the connection is closed (1008).
  int32_t MessageTimeOut = 30000;
  // Bound of one received message (1009 past it).
  int64_t MaxMessageSize = DefaultMaxMessageSize;
  // What all connections together may hold for messages still arriving or being inflated; a
  // connection whose message would pass it is closed with 1009.
  int64_t MaxBufferedInput = 256 * 1024 * 1024;

 private:
  std::atomic<int32_t> ReadTimeOut_{10};
};

class TvxrWSSecurity_Options : public rtl::Persistent {
 public:
  void Assign(const rtl::Persistent& source) override;

  // Comma list of origin masks ("*", "?", sets); empty: no origin check.
  std::string OriginsAllowed;
};

class TvxrWSAuthenticationServer_URL : public TvxrWSAuthentication_URL {};
class TvxrWSAuthenticationServer_Session : public TvxrWSAuthentication_Session {};
class TvxrWSAuthenticationServer_Basic : public TvxrWSAuthentication_Basic {};

class TvxrWSAuthenticationServer_JWT : public rtl::Persistent {
 public:
  void Assign(const rtl::Persistent& source) override;

  TvxrHTTPComponentServer_JWT* JWT = nullptr;
};

class TvxrWSAuthenticationServer_OAuth : public rtl::Persistent {
 public:
  void Assign(const rtl::Persistent& source) override;

  TvxrHTTPComponentServer_OAuth2* OAuth2 = nullptr;
  TvxrHTTPComponentServer_OAuth2_Provider* OAuth2Provider = nullptr;
};

// The server's authentication settings. AuthUsers holds one line per user, "name=password":
// the passwords are secrets, compared in constant time and never logged.
class TvxrWSAuthenticationServer_Options : public TvxrWSAuthentication_Options {
 public:
  void Assign(const rtl::Persistent& source) override;

  void SetAuthUsers(const rtl::StringList& value) { AuthUsers.SetText(value.Text()); }
  void SetURL(const TvxrWSAuthenticationServer_URL& value) { URL.Assign(value); }
  void SetSession(const TvxrWSAuthenticationServer_Session& value) { Session.Assign(value); }
  void SetBasic(const TvxrWSAuthenticationServer_Basic& value) { Basic.Assign(value); }
  void SetJWT(const TvxrWSAuthenticationServer_JWT& value) { JWT.Assign(value); }
  void SetOAuth(const TvxrWSAuthenticationServer_OAuth& value) { OAuth.Assign(value); }

  // Let unauthenticated WebSocket upgrades through.
  bool AllowNonAuth = false;
  rtl::StringList AuthUsers;
  TvxrWSAuthenticationServer_URL URL;
  TvxrWSAuthenticationServer_Session Session;
  TvxrWSAuthenticationServer_Basic Basic;
  TvxrWSAuthenticationServer_JWT JWT;
  TvxrWSAuthenticationServer_OAuth OAuth;
};

// The Flash policy answer.
class TvxrWSFallBack_Flash : public rtl::Persistent {
 public:
  void Assign(const rtl::Persistent& source) override;

  std::string Domain = "*";
  bool Enabled = false;
  std::string Ports = "*";
};

// Server-Sent Events: Retry is the reconnection delay announced to the client, in
// milliseconds.
class TvxrWSFallBack_SSE : public rtl::Persistent {
 public:
  void Assign(const rtl::Persistent& source) override;

  bool Enabled = false;
  int32_t Retry = 3000;
};

class TvxrWSFallBack_Options : public rtl::Persistent {
 public:
  void Assign(const rtl::Persistent& source) override;

  void SetFlash(const TvxrWSFallBack_Flash& value) { Flash.Assign(value); }
  void SetServerSentEvents(const TvxrWSFallBack_SSE& value) { ServerSentEvents.Assign(value); }

  TvxrWSFallBack_Flash Flash;
  TvxrWSFallBack_SSE ServerSentEvents;
};

class TvxrWSHTTP2AlternateService : public rtl::Persistent {
 public:
  void Assign(const rtl::Persistent& source) override;

  bool Enabled = true;
};

// Whether HTTP/2 connections raise connect and disconnect events.
class TvxrHTTP2ServerEvents : public rtl::Persistent {
 public:
  void Assign(const rtl::Persistent& source) override;

  bool OnConnect = false;
  bool OnDisconnect = false;
};

// The SETTINGS the server announces.
class TvxrHTTP2ServerSettings : public rtl::Persistent {
 public:
  void Assign(const rtl::Persistent& source) override;

  bool EnableConnectProtocol = false;
  bool EnablePush = true;
  int32_t HeaderTableSize = 4096;
  int32_t InitialWindowSize = 65535;
  int32_t MaxConcurrentStreams = 128;
  int32_t MaxFrameSize = 16384;
  int32_t MaxHeaderListSize = 2147483647;
};

class TvxrWSHTTP2Server_Options : public rtl::Persistent {
 public:
  void Assign(const rtl::Persistent& source) override;

  void SetAltSvc(const TvxrWSHTTP2AlternateService& value) { AltSvc.Assign(value); }
  void SetEvents(const TvxrHTTP2ServerEvents& value) { Events.Assign(value); }
  void SetSettings(const TvxrHTTP2ServerSettings& value) { Settings.Assign(value); }

  TvxrWSHTTP2AlternateService AltSvc;
  // Accept HTTP/2 (preface or ALPN "h2").
  bool Enabled = false;
  TvxrHTTP2ServerEvents Events;
  Th2FragmentedData FragmentedData = h2fdOnlyBuffer;
  TvxrHTTP2ServerSettings Settings;
  // Bound of a request's header block (HEADERS and CONTINUATION octets); a larger one ends the
  // connection (GOAWAY ENHANCE_YOUR_CALM).
  int32_t MaxHeaderBlockSize = 65536;
  // The most frames of one header block (a run of CONTINUATION frames past it: GOAWAY
  // ENHANCE_YOUR_CALM).
  int32_t MaxHeaderBlockFrames = 64;
  // Control frames (SETTINGS and PING acknowledgements, RST_STREAM) answered while earlier
  // output still waits for the peer, at most; past it GOAWAY ENHANCE_YOUR_CALM. A refusal
  // (REFUSED_STREAM) counts only while the peer leaves output untaken.
  int32_t MaxQueuedControlFrames = 1000;
  // Streams a peer may reset at once, then per second, its own resets and those its faulty
  // frames make the server send together (refusals do not count); past them GOAWAY
  // ENHANCE_YOUR_CALM (0: no bound).
  int32_t MaxResetBurst = 1000;
  int32_t ResetRate = 33;
  // Octets of a connection's output waiting for the peer past which no DATA is made.
  int64_t MaxQueuedOutput = 262144;
  // Milliseconds a stream's response may wait without sending (a shut window) before the stream
  // is reset with CANCEL (0: no limit).
  int32_t StallTimeOut = 30000;
  // Milliseconds a connection may have no stream before it ends with GOAWAY NO_ERROR (0: no
  // limit).
  int32_t IdleTimeOut = 60000;
};

class TvxrHTTPUploadFilesServer : public rtl::Persistent {
 public:
  void Assign(const rtl::Persistent& source) override;

  void SetStreamType(TwsPostStreamType value) { StreamType = value; }

  int64_t MinSize = 0;
  bool RemoveBoundaries = true;
  std::string SaveDirectory;
  TwsPostStreamType StreamType = pstMemoryStream;
};

// ---------------------------------------------------------------------------------------------
// The authentication record of one server connection

// Used by the connection's own thread. Password is a secret: never logged.
class TvxrWSConnectionAuthentication : public rtl::Persistent {
 public:
  void Assign(const rtl::Persistent& source) override;

  // Forgets the outcome and the credentials (the session id stays).
  void Clear();
  // Made on first read: a new GUID of 32 upper-case hexadecimal digits from the CSPRNG.
  std::string GetSessionID();
  void SetSessionID(const std::string& value);

  bool Authenticated = false;
  TwsAuthentication AuthType = authNone;
  std::string Password;
  std::string User;

 private:
  std::mutex Lock_;
  std::string SessionID_;  // under Lock_
};

// ---------------------------------------------------------------------------------------------
// The opening request of a WebSocket client

// The request's lines taken apart. Each Is... flag tells that its line was seen. Values keep
// any blanks after the header name's ": ".
class TvxrWSHandShakeServer_Base : public TvxrWSHandshake {
 public:
  TvxrWSHandShakeServer_Base() = default;
  // The base parser: a line is recognised when it contains a header name anywhere (letters
  // without case); the Hixie-76 keys are not read. Raises TvxrWSException for a malformed
  // line and "Error Decoding Header: WebSocket-Key" without a key line.
  explicit TvxrWSHandShakeServer_Base(const rtl::StringList& aHeaders);

  // spHixie76 when Key1 is not empty, else spRFC6455.
  TwsProtocolVersion GetProtocolVersion() const;

  // The request path.
  std::string Get;
  std::string Host;
  std::string Origin;
  std::string Key;
  std::string Version;
  bool IsConnection = false;
  bool IsGET = false;
  bool IsHost = false;
  bool IsKey = false;
  bool IsOrigin = false;
  bool IsProtocols = false;
  bool IsUpgrade = false;
  bool IsVersion = false;
  bool IsExtensions = false;
  bool IsKey1 = false;
  bool IsKey2 = false;
  std::string Key1;
  std::string Key2;
  // The Hixie-76 third key: the eight bytes after the request's empty line, as 16 hexadecimal
  // characters.
  std::string Key3;

 protected:
  // One line, recognised by where the header name stands: at the start (atStart) or anywhere.
  // True when the line was one of the table's.
  bool DoParseLine(const std::string& aLine, bool aAtStart, bool aHixieKeys);
};

}  // namespace ferrowire
