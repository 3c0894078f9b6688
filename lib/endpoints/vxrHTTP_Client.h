#pragma once
// The library's outgoing HTTP/1.1 client, TvxrIdHTTP: the platform's HTTP client (persistent
// connections where the server allows them; Content-Length, chunked and read-to-close bodies)
// with TLS on the project's OpenSSL handler, HTTP and SOCKS proxies, a traffic log and bearer
// tokens from an OAuth 2.0 or JWT token component.
//
// Use from one thread at a time:
//
//   TvxrIdHTTP http;
//   http.TLSOptions.RootCertFile = "ca.pem";  // trusted besides the system's CA bundle
//   http.Request.CustomHeaders.Add("X-Trace", "1");
//   std::string body = http.Get("https://example.test/api");      // raises on failure
//   body = http.Post("https://example.test/form", "a=1&b=2");
//
// Every request raises on failure: net::NetError subclasses for the connection and the proxy,
// TLS errors of the OpenSSL handler, net::HttpClientError for what it refuses to send or cannot
// read, net::HttpProtocolError for a status of 400 or more (ErrorCode the status, ErrorMessage
// the answer's body). ResponseCode, ResponseText and ResponseHeaders describe the last answer.
//
// Connections: the client keeps its connection between requests to the same scheme, host and
// port while the server allows it (see platform/net/HttpClient.h); a kept https connection
// spares the next request its TLS handshake. A new TLS handler closes the kept connection.
//
// TLS: an https URL (any letter case) goes through a handler of the engine TLSOptions.IOHandler
// names (OpenSSL or the system provider), made from TLSOptions on the first https request and
// kept; the name sent (SNI) and checked against the certificate (VerifyCertificate, on by
// default) is the URL's host, also behind a proxy. An http URL forgets the handler.
//
// Tokens: with Authentication.Token.OAuth or .JWT set, a request without a current token binds
// the component's OnAuthToken and OnAuthTokenError (chained before the handlers already there,
// unbound when the client goes), starts it and waits up to Token.ReadTimeout ms; no token in
// time, or a token error, fails the request with "Error %s. %s" and nothing is sent. The token
// goes out as the one "Authorization: <type> <token>" line; a renewed token replaces it. A JWT
// token is renewed after the JWT options' RefreshTokenAfter seconds. The client watches the
// components it binds and those given to SetAuthentication: one destroyed first leaves the
// options, its token is dropped, and requests fail (nothing sent) until a token component is set
// again or SetAuthentication is called.
//
// Log: with Log on, the traffic is appended to LogOptions.FileName; Authorization values,
// secrets, codes and tokens are masked in it.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "lib/endpoints/vxrHTTP_Classes.h"
#include "lib/foundation/vxrSocket_Classes_Indy.h"
#include "lib/foundation/vxrTCP_Classes.h"
#include "lib/transport/vxrTCP_Client.h"
#include "platform/net/HttpClient.h"
#include "platform/rtl/Component.h"
#include "platform/rtl/Locked.h"

namespace ferrowire {

class TvxrHTTPComponentClient_OAuth;
class TvxrHTTPComponentClient_JWT;

inline constexpr const char* HTTPClientVersion = "2022.6.0";
inline constexpr const char* HTTPClientUserAgent = "Mozilla/5.0 (Ferrowire 2022.6.0)";

namespace HTTPClientTexts {
// The token component's error, or none in time: error and description.
inline constexpr const char* TokenError = "Error %s. %s";
inline constexpr const char* TokenTimeoutError = "Token Timeout";
inline constexpr const char* TokenTimeoutDescription = "No token arrived in time";
inline constexpr const char* TokenGoneError = "Token Unavailable";
inline constexpr const char* TokenGoneDescription = "The token component was destroyed";
}  // namespace HTTPClientTexts

// The client's TLS settings. Assign from any client TLS options copies all but VerifyDepth.
class TvxrIdHTTPTLS_Options : public TvxrTCPTLS_Options {
 public:
  void Assign(const rtl::Persistent& source) override;
};

class TvxrHttpLogFile : public rtl::Persistent {
 public:
  void Assign(const rtl::Persistent& source) override;

  std::string FileName;
};

// Where a request's bearer token comes from (references, not owned) and how long a request
// waits for it.
class TvxrHTTPAuthentication_Token : public rtl::Persistent {
 public:
  void Assign(const rtl::Persistent& source) override;

  TvxrHTTPComponentClient_OAuth* OAuth = nullptr;
  TvxrHTTPComponentClient_JWT* JWT = nullptr;
  int32_t ReadTimeout = 60000;  // ms
};

class TvxrIdHTTPAuthentication_Options : public rtl::Persistent {
 public:
  void Assign(const rtl::Persistent& source) override;
  void SetToken(const TvxrHTTPAuthentication_Token& value) { Token.Assign(value); }

  TvxrHTTPAuthentication_Token Token;
};

class TvxrHTTPProxy_Options : public TvxrTCPProxy_Options {};

// The settings of the next request besides the URL and the body.
struct TvxrIdHTTPRequest {
  std::string Accept;
  std::string ContentType;
  // Sent as they are (an "Authorization" line among them is replaced by the token's).
  net::HttpHeaderList CustomHeaders;
  // Basic credentials sent with every request when BasicByDefault is on.
  bool BasicByDefault = false;
  std::string Username;
  std::string Password;
};

// Masks what a traffic log must not show: the values of Authorization and Proxy-Authorization
// lines and of the token, code, secret and password fields of forms, queries and JSON.
std::string MaskHTTPSecrets(std::string_view text);

class TvxrIdHTTP : public net::HttpClient, public rtl::Component {
 public:
  TvxrIdHTTP();
  ~TvxrIdHTTP() override;

  std::string Get(const std::string& aURL) { return DoRequest("GET", aURL, nullptr); }
  std::string Post(const std::string& aURL, const std::string& aBody)
  {
    return DoRequest("POST", aURL, &aBody);
  }
  std::string Put(const std::string& aURL, const std::string& aBody)
  {
    return DoRequest("PUT", aURL, &aBody);
  }
  std::string Patch(const std::string& aURL, const std::string& aBody)
  {
    return DoRequest("PATCH", aURL, &aBody);
  }
  std::string Delete(const std::string& aURL) { return DoRequest("DELETE", aURL, nullptr); }
  std::string Delete(const std::string& aURL, const std::string& aBody)
  {
    return DoRequest("DELETE", aURL, &aBody);
  }

  bool GetLog() const { return Log_; }
  // Off frees the log.
  void SetLog(bool value);
  void SetLogOptions(const TvxrHttpLogFile& value) { LogOptions.Assign(value); }
  void SetTLSOptions(const TvxrIdHTTPTLS_Options& value) { TLSOptions.Assign(value); }
  // Also watches the token components the options name.
  void SetAuthentication(const TvxrIdHTTPAuthentication_Options& value);
  void SetProxy(const TvxrHTTPProxy_Options& value) { ProxyOptions.Assign(value); }
  std::string GetVersion() const { return HTTPClientVersion; }

  // The current token (under the token lock).
  std::string GetAuthToken() const;
  std::string GetAuthTokenType() const;
  // True while the client holds a TLS handler (made by an https request).
  bool HasTLSHandler() const { return static_cast<bool>(TLSHandler_); }
  // True while the traffic log object exists.
  bool HasLogIntercept() const { return static_cast<bool>(LogIntercept_); }

  TvxrHttpLogFile LogOptions;
  TvxrIdHTTPTLS_Options TLSOptions;
  TvxrIdHTTPAuthentication_Options Authentication;
  TvxrHTTPProxy_Options ProxyOptions;
  TvxrIdHTTPRequest Request;

 protected:
  virtual void DoGetTLSPassword(std::string& aPassword);
  virtual void DoAuthToken(TvxrHTTPComponent_Base* Sender, const std::string& TokenType,
                           const std::string& Token, const std::string& Data);
  virtual void DoAuthTokenError(TvxrHTTPComponent_Base* Sender, const std::string& Error,
                                const std::string& ErrorDescription, const std::string& Data);
  // Stores the token; aExpiry (CurrentTicks) 0: it does not expire.
  virtual void SetAuthToken(const std::string& aToken, const std::string& aTokenType,
                            int64_t aExpiry);
  // Makes sure a token is there when a token component is set, and puts it in the request's
  // Authorization line; raises when none comes.
  virtual void DoAuthorization();
  void DoPrepareTransport(net::TcpClient& aClient, const net::Uri& aURL) override;
  // A watched token component is being destroyed: it leaves the options and stops being bound.
  void Notification(rtl::Component* component, rtl::ComponentOperation operation) override;

 private:
  // The token state the component's handlers reach; outlives the client while they do.
  struct TokenSink {
    std::mutex Lock;
    std::condition_variable Arrived;
    TvxrIdHTTP* Client = nullptr;  // null once the client is gone (under Lock)
    std::string Token;
    std::string TokenType;
    int64_t Expiry = 0;
    std::string Error;  // the last token error's text, until the next wait
    uint64_t Deliveries = 0;
  };
  struct TokenHandler;
  struct TokenErrorHandler;

  std::string DoRequest(const std::string& aMethod, const std::string& aURL,
                        const std::string* aBody);
  void BindTokenComponent(TvxrHTTPComponentClientAuthToken_Base& aComponent);
  void UnbindTokenComponent();

  bool Log_ = false;
  std::shared_ptr<TvxrIdLogFileClient> LogIntercept_;
  TvxrTLSHandler TLSHandler_;
  TwsTLSIOHandler TLSEngine_ = iohOpenSSL;  // the engine TLSHandler_ was made for
  std::string TLSHost_;                     // the host of the current https request
  std::shared_ptr<TokenSink> Sink_;
  rtl::Locked<TvxrHTTPComponentClientAuthToken_Base*> Bound_;
  // A token component the options named was destroyed and none has been set since.
  std::atomic<bool> TokenComponentGone_{false};
};

}  // namespace ferrowire
