#pragma once
// An HTTP/1.1 client over the platform's TCP client, directly or through the TCP client's
// proxies. A request gives its method, an absolute URL, header fields and an optional body
// stream; the answer's status, reason and fields stay in the client, its body goes into a
// stream. HTTP status codes are results, not errors (unless RaiseProtocolErrors).
//
// Persistent connections: the client keeps its connection after an answer that allows it (an
// HTTP/1.1 answer without "Connection: close", read to its end by its Content-Length or its
// last chunk, nothing after it) and sends the next request to the same scheme, host, port and
// proxy on it. A kept connection the server has closed meanwhile is seen before anything is
// sent, and a fresh one is opened. A request that fails on a kept connection before a byte of
// its answer came (the server closed it just then) is sent once more on a fresh connection when
// its method is idempotent (GET, HEAD, PUT, DELETE, OPTIONS, TRACE); other methods raise, as
// the server may have acted on them. Any failure, and any answer that does not allow it, closes
// the connection. KeepAlive false: one request per connection ("Connection: close").
//
// Plain "http" URLs only: a transport for "https" comes from a class derived from this one
// (DoPrepareTransport sets the TCP client's handler factory); here an https URL raises
// HttpClientError before anything is sent.
//
// One thread at a time uses a client. Nothing of a request goes out when its target or a
// header holds a CR, an LF or a NUL.
//
// Cancelling: Cancel, from any thread, ends the request in progress at once by closing its
// connection (also in the middle of its connect or of a TLS handshake), and every later request
// of the client raises ClosedSocket before anything is sent. A request made on a thread that runs
// the work of a CancelScope (see CancelScope.h) is ended the same way when that scope is
// cancelled (only that request: the client stays usable).

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/net/HttpHeaders.h"
#include "platform/net/NetErrors.h"
#include "platform/net/Proxy.h"
#include "platform/net/TcpClient.h"
#include "platform/net/Uri.h"
#include "platform/rtl/Streams.h"

namespace ferrowire::net {

// A URL the client cannot use, a request it refuses to send, or an answer it cannot read.
FERROWIRE_EXCEPTION_CLASS(HttpClientError, NetError);

// An answer with a status of 400 or more, raised only with RaiseProtocolErrors. ErrorMessage
// is the answer's body as text.
class HttpProtocolError : public NetError {
 public:
  HttpProtocolError(std::string message, int code, std::string errorMessage)
      : NetError(std::move(message)), ErrorCode(code), ErrorMessage(std::move(errorMessage))
  {}
  std::string ClassName() const override { return "HttpProtocolError"; }
  std::unique_ptr<Exception> Clone() const override
  {
    return std::make_unique<HttpProtocolError>(*this);
  }
  [[noreturn]] void Raise() const override { throw *this; }

  int ErrorCode;
  std::string ErrorMessage;
};

namespace texts {
inline constexpr const char* HttpsNeedsTLS = "No TLS transport for https URLs.";
inline constexpr const char* UnsupportedScheme = "Unsupported URL scheme: ";
inline constexpr const char* InvalidRequestText =
    "Invalid HTTP request: CR, LF or NUL in the target or a header";
inline constexpr const char* ResponseTooLarge = "The answer is larger than the client's limit";
}  // namespace texts

class HttpClient {
 public:
  HttpClient();
  virtual ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request and reads the answer: aMethod to aURL ("http://host[:port]/path?query")
  // with aHeaders (Host, Content-Length, Transfer-Encoding and Connection among them are set
  // here), the whole of aBody from position 0 when given; the answer's body goes into
  // aResponseBody (dropped when null). Returns the status code. Raises NetError subclasses
  // for the connection, HttpClientError for what it refuses to send or cannot read,
  // HttpProtocolError (with RaiseProtocolErrors) for a status of 400 or more.
  int Request(const std::string& aMethod, const std::string& aURL, const HttpHeaderList& aHeaders,
              rtl::Stream* aBody, rtl::Stream* aResponseBody);

  int Get(const std::string& aURL, rtl::Stream* aResponseBody)
  {
    return Request("GET", aURL, {}, nullptr, aResponseBody);
  }
  int Post(const std::string& aURL, rtl::Stream& aBody, rtl::Stream* aResponseBody)
  {
    return Request("POST", aURL, {}, &aBody, aResponseBody);
  }

  // ---- Settings.
  int ConnectTimeoutMs = 30000;
  // The longest wait for any part of the answer.
  int ReadTimeoutMs = 60000;
  // Used for host names; an address literal takes its own family.
  IPVersion Version = IPVersion::IPv4;
  ProxySettings Proxy;
  // Sent when aHeaders hold no User-Agent; nothing when empty.
  std::string UserAgent;
  size_t MaxHeaderSize = 65536;
  int64_t MaxResponseSize = int64_t{64} << 20;
  bool RaiseProtocolErrors = false;
  // Installed on each connection's I/O handler (the traffic log); null: none.
  std::shared_ptr<const IOIntercept> Intercept;
  // Keep the connection for the next request where the server allows it.
  bool KeepAlive = true;

  // Closes the kept connection (the next request opens a fresh one).
  void DropConnection();
  // Ends the request in progress (any thread) and refuses every later one.
  void Cancel();
  // True while a connection is kept for the next request.
  bool HasKeptConnection() const { return static_cast<bool>(Kept_); }

  // ---- The last answer (ResponseCode 0 when none came).
  int ResponseCode = 0;
  std::string ResponseText;
  std::string ResponseVersion;
  HttpHeaderList ResponseHeaders;

 protected:
  // Makes the TCP client ready for the URL's scheme: nothing for "http"; raises
  // HttpClientError for "https" (no TLS transport) and for any other scheme. Runs for every
  // request; the client is used only when no kept connection serves the request. A class that
  // changes its transport (a new TLS handler) drops the kept connection here.
  virtual void DoPrepareTransport(TcpClient& aClient, const Uri& aURL);

 private:
  // What a kept connection was opened for: a request for anything else opens its own.
  struct ConnectionKey {
    std::string Scheme;
    std::string Host;
    uint16_t Port = 0;
    IPVersion Version = IPVersion::IPv4;
    ProxySettings Proxy;
    const IOIntercept* Intercept = nullptr;
    bool operator==(const ConnectionKey& other) const;
  };

  // The kept connection when it serves key and is still open and quiet; null otherwise (a
  // connection that does not serve is closed).
  std::shared_ptr<IOHandler> TakeKeptConnection(const ConnectionKey& key);
  // Writes the head and the body and reads the answer on io.
  void Exchange(IOHandler& aIO, const std::string& aHead, const std::string& aMethod,
                rtl::Stream* aBody, int64_t aBodySize, rtl::Stream* aResponseBody);
  void ReadAnswer(IOHandler& aIO, const std::string& aMethod, rtl::Stream* aResponseBody);

  // Ends the request in progress: its connection is closed and it sends nothing more.
  void Abort(bool forGood);
  // Marks connection as the one the request works on (null: none); raises ClosedSocket when
  // the request was ended meanwhile.
  void SetBusy(TcpClient* connection);
  bool Aborted();

  std::mutex CancelLock_;
  TcpClient* Busy_ = nullptr;  // under CancelLock_: the connection of the request in progress
  bool Aborted_ = false;       // under CancelLock_: the request in progress is to end
  bool Cancelled_ = false;     // under CancelLock_: Cancel was called
  std::unique_ptr<TcpClient> Kept_;
  ConnectionKey KeptKey_;
  // The answer's end was read as its framing says (by length or last chunk, or no body).
  bool AnswerDelimited_ = false;
  // A byte of the current answer has arrived.
  bool AnswerStarted_ = false;
};

}  // namespace ferrowire::net
