#pragma once
// The OAuth 2.0 client (RFC 6749): obtains a bearer token by the authorization-code grant (the
// user signs in in the browser, which is sent back to the local redirect server with a code) or
// the client-credentials grant, and keeps it fresh with the refresh-token grant. Each token is
// delivered through OnAuthToken, each failure through OnAuthTokenError, on the thread that got
// it (the redirect server's connection thread, the refresh timer's thread, or Start's caller for
// client credentials).
//
// Use:
//
//   TvxrHTTPComponentClient_OAuth2 oauth;
//   oauth.AuthorizationServerOptions.AuthURL = "https://as.example/authorize";
//   oauth.AuthorizationServerOptions.TokenURL = "https://as.example/token";
//   oauth.OAuth2Options.ClientId = "app";
//   oauth.HTTPClientOptions.TLSOptions.RootCertFile = "ca.pem";
//   oauth.OnAuthToken = [](auto*, const std::string& type, const std::string& token,
//                          const std::string& raw) { ... };
//   oauth.Start();   // opens the browser (auth2Code) or asks at once (auth2ClientCredentials)
//   ...
//   oauth.Stop();
//
// Token requests go to https token URLs only (another URL is reported as an error); every
// parameter value is form-encoded. The state sent with the authorization request is used once
// and compared in constant time; a redirect without it fails. Every authorization request
// carries a PKCE challenge (RFC 7636, S256) of a new verifier, which the code exchange then
// sends (RFC 8252 §8.1, RFC 9700 §2.1.1). With Username set the client authenticates by HTTP
// Basic alone: the form then names neither client id nor secret (RFC 6749 §2.3). The refresh timer
// fires before the token expires: 10 % of its lifetime early, at least 1 s and at most 60 s (never
// more than half the lifetime). The browser sees a fixed text, never the token endpoint's body. The
// client-credentials grant starts no listener. One flow at a time: a Start while a flow is in
// progress (its browser not yet back, or its token request not yet answered, for at most
// FlowLifetime seconds) starts nothing and joins it, so a caller waiting for the token (a
// TvxrIdHTTP that has no token yet) gets the token of the flow already under way.
//
// Destroying the component never waits on the token endpoint: a token request in flight (the
// refresh timer's, or a redirect's on the redirect server's thread) is cancelled, its connection
// closed, before those threads are joined, and reports nothing.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "lib/endpoints/vxrHTTP_Client.h"
#include "lib/endpoints/vxrHTTP_OAuth_Client.h"
#include "lib/foundation/vxrBase_Classes.h"
#include "platform/net/CancelScope.h"

namespace ferrowire {

enum TvxrOAuth2GrantTypes { auth2Code, auth2ClientCredentials };

namespace OAuth2ClientTexts {
inline constexpr const char* AuthURLEmpty = "Authentication URL must not be empty.";
inline constexpr const char* TokenURLEmpty = "Token URL must not be empty.";
inline constexpr const char* ClientIdEmpty = "Client ID must not be empty.";
inline constexpr const char* BrowserNotOpened = "WebBrowser cannot be opened.";
inline constexpr const char* StateDiffers = "State Value %s is different from request %s";
inline constexpr const char* Success =
    "The operation was successful, you can close your browser now.";
inline constexpr const char* Failure = "The sign-in failed, you can close your browser now.";
inline constexpr const char* TokenURLNotHTTPS = "The token URL must begin with https.";
inline constexpr const char* InvalidRequest = "invalid_request";
inline constexpr const char* TimerException = "TimerException";
}  // namespace OAuth2ClientTexts

// Client identity and grant. ClientSecret and Password are secrets (masked in the traffic log).
class TvxrHTTPOAuth2_Options : public rtl::Persistent {
 public:
  void Assign(const rtl::Persistent& source) override;

  // A new 32-digit state when empty (made on this read).
  std::string GetState();
  void SetState(const std::string& value);
  // True when aState is the current state (compared in constant time); the state is used up
  // either way, so the next read makes a new one.
  bool TakeState(const std::string& aState, std::string& aExpected);

  std::string ClientId;
  std::string ClientSecret;
  std::string Password;
  std::string Username;  // HTTP Basic at the token endpoint when not empty
  TvxrOAuth2GrantTypes GrantType = auth2Code;

 private:
  std::mutex StateLock_;
  std::string State_;
};

class TvxrHTTPClient_Options : public rtl::Persistent {
 public:
  void Assign(const rtl::Persistent& source) override;
  void SetLogOptions(const TvxrHttpLogFile& value) { LogOptions.Assign(value); }
  void SetTLSOptions(const TvxrIdHTTPTLS_Options& value) { TLSOptions.Assign(value); }

  TvxrHttpLogFile LogOptions;
  TvxrIdHTTPTLS_Options TLSOptions;
};

class TvxrHTTPComponentClient_OAuth2;
using TvxrOnAuth2BeforeAuthorizeCode =
    std::function<void(TvxrHTTPComponentClient_OAuth2* Sender, std::string& URL, bool& Handled)>;
using TvxrOnAuth2AfterAuthorizeCode = std::function<void(
    TvxrHTTPComponentClient_OAuth2* Sender, const std::string& Code, const std::string& State,
    const std::string& Scope, const std::string& RawParams, bool& Handled)>;
using TvxrOnAuth2ErrorAuthorizeCode =
    std::function<void(TvxrHTTPComponentClient_OAuth2* Sender, const std::string& Error,
                       const std::string& Error_Description, const std::string& Error_URI,
                       const std::string& State, const std::string& RawParams)>;
using TvxrOnAuth2BeforeAccessToken =
    std::function<void(TvxrHTTPComponentClient_OAuth2* Sender, std::string& URL,
                       std::string& Parameters, bool& Handled)>;
using TvxrOnAuth2AfterAccessToken = std::function<void(
    TvxrHTTPComponentClient_OAuth2* Sender, const std::string& Access_Token,
    const std::string& Token_Type, const std::string& Expires_In, const std::string& Refresh_Token,
    const std::string& Scope, const std::string& RawParams, bool& Handled)>;
using TvxrOnAuth2ErrorAccessToken =
    std::function<void(TvxrHTTPComponentClient_OAuth2* Sender, const std::string& Error,
                       const std::string& Error_Description, const std::string& Error_URI,
                       const std::string& RawParams)>;
using TvxrOnAuth2BeforeRefreshToken = TvxrOnAuth2BeforeAccessToken;
using TvxrOnAuth2AfterRefreshToken = TvxrOnAuth2AfterAccessToken;
using TvxrOnAuth2ErrorRefreshToken = TvxrOnAuth2ErrorAccessToken;
using TvxrOnAuth2HTTPResponse =
    std::function<void(TvxrHTTPComponentClient_OAuth2* Sender, int& Code, std::string& Text)>;

class TvxrHTTPComponentClient_OAuth2 : public TvxrHTTPComponentClient_OAuth {
 public:
  TvxrHTTPComponentClient_OAuth2();
  ~TvxrHTTPComponentClient_OAuth2() override;

  void SetOAuth2Options(const TvxrHTTPOAuth2_Options& value) { OAuth2Options.Assign(value); }
  void SetHTTPClientOptions(const TvxrHTTPClient_Options& value)
  {
    HTTPClientOptions.Assign(value);
  }

  // Begins obtaining a token (the grant of OAuth2Options.GrantType), unless a flow is in
  // progress (which it then joins); raises the texts of OAuth2ClientTexts for missing settings
  // and a browser that did not open, after stopping the redirect server.
  void Start() override;
  // Whether a flow is in progress.
  bool GetFlowPending();
  // Stops the redirect server and the refresh timer.
  void Stop() override;
  // A refresh-token request with aRefreshToken, on the caller's thread.
  void Refresh(const std::string& aRefreshToken);
  // The access-token request with aCode (empty for client credentials): aText is what the
  // browser is shown, aResponse the answer's body; true for a 2xx answer.
  virtual bool DoRequestAccessToken(const std::string& aCode, std::string& aText,
                                    std::string& aResponse);
  // The token members of a JSON answer as text (missing ones empty).
  void ParseTokenResponse(const std::string& aText, std::string& aAccessToken,
                          std::string& aTokenType, std::string& aExpiresIn,
                          std::string& aRefreshToken, std::string& aScope);
  // The authorization URL of the flow in progress (its state and PKCE challenge made on the
  // first call of a flow).
  virtual std::string GetAuthorizationURL();

  std::string GetRefreshToken();
  int32_t GetExpiresIn();
  // The refresh timer's interval in ms (0 while it is off).
  int32_t GetRefreshInterval();

  TvxrHTTPOAuth2_Options OAuth2Options;
  TvxrHTTPClient_Options HTTPClientOptions;
  // Seconds a started flow waits for its browser before a Start may begin another.
  int32_t FlowLifetime = 600;

  TvxrOnAuth2AfterAuthorizeCode OnAfterAuthorizeCode;
  TvxrOnAuth2BeforeAuthorizeCode OnBeforeAuthorizeCode;
  TvxrOnAuth2ErrorAuthorizeCode OnErrorAuthorizeCode;
  TvxrOnAuth2BeforeAccessToken OnBeforeAccessToken;
  TvxrOnAuth2AfterAccessToken OnAfterAccessToken;
  TvxrOnAuth2ErrorAccessToken OnErrorAccessToken;
  TvxrOnAuth2BeforeRefreshToken OnBeforeRefreshToken;
  TvxrOnAuth2AfterRefreshToken OnAfterRefreshToken;
  TvxrOnAuth2ErrorRefreshToken OnErrorRefreshToken;
  TvxrOnAuth2HTTPResponse OnHTTPResponse;

 protected:
  void OnHTTPCommandGetEvent(net::TcpServerContext* AContext, net::HttpRequest& ARequest,
                             net::HttpResponse& AResponse) override;
  virtual void OnRefreshTimerEvent(TvxrTimer* Sender);
  virtual void OnRefreshTimerExceptionEvent(TvxrTimer* Sender, const Exception& E);
  virtual void DoRequestAuthorizationCode();
  virtual void DoStartAuthorization();
  virtual bool DoBeforeAuthorizeCode(std::string& aURL);
  virtual bool DoAfterAuthorizeCode(const std::string& aCode, const std::string& aState,
                                    const std::string& aScope, const std::string& aRawParams);
  virtual bool DoBeforeAccessToken(std::string& aURL, std::string& aParameters);
  virtual bool DoAfterAccessToken(const std::string& aAccessToken, const std::string& aTokenType,
                                  const std::string& aExpiresIn, const std::string& aRefreshToken,
                                  const std::string& aScope, const std::string& aRawParams);
  virtual void DoErrorAccessToken(const std::string& aError, const std::string& aErrorDescription,
                                  const std::string& aErrorURI, const std::string& aRawParams);
  virtual bool DoBeforeRefreshToken(std::string& aURL, std::string& aParameters);
  virtual bool DoAfterRefreshToken(const std::string& aAccessToken, const std::string& aTokenType,
                                   const std::string& aExpiresIn, const std::string& aRefreshToken,
                                   const std::string& aScope, const std::string& aRawParams);
  virtual void DoErrorRefreshToken(const std::string& aError, const std::string& aErrorDescription,
                                   const std::string& aErrorURI, const std::string& aRawParams);
  virtual void DoHTTPResponse(int& aCode, std::string& aText);
  void DoErrorAuthorizeCode(const std::string& aError, const std::string& aErrorDescription,
                            const std::string& aErrorURI, const std::string& aState,
                            const std::string& aRawParams);

 private:
  // A token client set up for the token endpoint.
  std::unique_ptr<TvxrIdHTTP> NewTokenClient();
  // POSTs aParams to the token endpoint aURL on the calling thread, with a client the destructor
  // can cancel: the answer's body and status; raises as TvxrIdHTTP does.
  std::string PostTokenRequest(const std::string& aURL, const std::string& aParams, int& aStatus);
  // The access-token request: the answer's status (0 when none was sent), text and body.
  int DoAccessTokenRequest(const std::string& aCode, std::string& aText, std::string& aResponse);
  // Arms the refresh timer for a token living aSeconds (off for 0 or less, or too long).
  void SetRefreshTimer(int64_t aSeconds);
  // The PKCE verifier of the flow in progress, made when there is none.
  std::string CodeVerifier();
  // Adds client_id and client_secret to a token request's form, unless Basic carries them.
  void AddClientCredentials(std::string& aParams);
  // Marks a flow begun: false when one is in progress (the caller joins it).
  bool BeginFlow();
  void EndFlow();
  // The error members of a JSON error answer.
  void ParseErrorResponse(const std::string& aText, std::string& aError, std::string& aDescription,
                          std::string& aURI);

  std::mutex FlowLock_;
  uint64_t FlowStarted_ = 0;  // monotonic ms of the flow in progress; 0 without one
  std::mutex VerifierLock_;
  std::string CodeVerifier_;  // of the authorization request in progress; "" without one
  std::mutex TokenLock_;      // RefreshToken_, ExpiresIn_, the timer's creation, Closing_
  std::string RefreshToken_;
  int32_t ExpiresIn_ = 0;
  std::unique_ptr<TvxrTimer> Timer_;
  bool Closing_ = false;  // set by the destructor: the timer is not armed again
  // The token requests in flight, on any thread: the destructor cancels them.
  net::CancelScope Requests_;
};

}  // namespace ferrowire
