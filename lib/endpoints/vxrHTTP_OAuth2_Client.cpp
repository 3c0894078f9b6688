/*
 * Runs an OAuth2 client: either the authorization code flow, with a random state and a PKCE S256
 * challenge, a local redirect listener and the user's browser, or the client credentials grant,
 * each ending in a form-encoded POST to the token endpoint. The JSON reply is parsed, the Do*
 * dispatchers offer it to the events, and, unless a handler takes it over, the refresh token and
 * lifetime are stored and a timer is armed that renews the token through Refresh. A flow runs from
 * BeginFlow to EndFlow: Start, DoRequestAuthorizationCode, the browser, OnHTTPCommandGetEvent,
 * then DoAccessTokenRequest. TokenLock_ guards the refresh token, expiry, timer and Closing_;
 * FlowLock_ guards the flow start; VerifierLock_ guards the PKCE verifier; the options guard the
 * state.
 */
#include "lib/endpoints/vxrHTTP_OAuth2_Client.h"

#include <algorithm>
#include <charconv>

#include "lib/foundation/vxrBase_Helpers.h"
#include "lib/foundation/vxrJSON.h"
#include "platform/net/Uri.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/Crypto.h"
#include "platform/rtl/Random.h"
#include "platform/rtl/Text.h"

namespace ferrowire {

namespace {

bool IsHTTPS(const std::string& url)
{
  return url.size() >= 5 && rtl::SameText(std::string_view(url).substr(0, 5), "https");
}

// Appends "&name=value" (no "&" first) with the value form-encoded.
void AddParam(std::string& params, const char* name, const std::string& value)
{
  // Only the first parameter has no "&" before it: "a=1" plus b="x y" becomes "a=1&b=" followed by
  // the encoded "x y".
  if (!params.empty()) params += '&';
  params += name;
  params += '=';
  params += net::UrlEncode(value);
}

// The whole text must be a non-negative integer or the result is 0. For example "3600" gives 3600,
// while "3600s", "-5" and "" give 0. "99999999999" is capped at 2147483647, and a number past the
// int64 range fails to parse and gives 0.
int32_t ToInt(const std::string& text)
{
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return 0;
  return static_cast<int32_t>(std::min<int64_t>(value, INT32_MAX));
}

// A query's name=value pairs, decoded ("+" is a blank).
std::vector<std::pair<std::string, std::string>> DecodeQuery(const std::string& query)
{
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t start = 0;
  // The "<=" lets the item after the last "&" be read: "a=1&b" yields ("a","1") and ("b","").
  // Empty items, as in "a=1&&b=2", are skipped.
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string item = query.substr(start, end - start);
    if (!item.empty()) {
      // "+" becomes a blank before percent-decoding, so an encoded %2B still comes out as "+".
      std::replace(item.begin(), item.end(), '+', ' ');
      const size_t eq = item.find('=');
      pairs.emplace_back(
          net::UrlDecode(item.substr(0, eq)),
          eq == std::string::npos ? std::string() : net::UrlDecode(item.substr(eq + 1)));
    }
    start = end + 1;
  }
  return pairs;
}

// Base64url without padding (RFC 4648 §5).
std::string Base64UrlOf(const TBytes& bytes)
{
  // 32 random bytes encode to 44 characters, one of them "="; dropping the padding leaves 43.
  std::string text = rtl::Base64Encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

// A top-level member of a JSON document as text ("" when missing).
std::string Member(const TvxrJSON& json, const char* name)
{
  const auto node = json.GetNode(name);
  return node ? node->GetString() : std::string();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Options

void TvxrHTTPOAuth2_Options::Assign(const rtl::Persistent& source)
{
  // Only the credentials and the grant type are copied; the state stays with each object. Any
  // other source is handed to the base class.
  if (const auto* s = dynamic_cast<const TvxrHTTPOAuth2_Options*>(&source)) {
    ClientId = s->ClientId;
    ClientSecret = s->ClientSecret;
    Username = s->Username;
    Password = s->Password;
    GrantType = s->GrantType;
  } else {
    rtl::Persistent::Assign(source);
  }
}

std::string TvxrHTTPOAuth2_Options::GetState()
{
  std::lock_guard guard(StateLock_);
  // The state is created lazily and stays the same until SetState or TakeState clears it, so the
  // URL and the redirect check see one value.
  if (State_.empty()) State_ = NewGuidHex();
  return State_;
}

void TvxrHTTPOAuth2_Options::SetState(const std::string& value)
{
  std::lock_guard guard(StateLock_);
  State_ = value;
}

bool TvxrHTTPOAuth2_Options::TakeState(const std::string& aState, std::string& aExpected)
{
  // The state is used up on every call, match or not, so one issued state can be accepted at most
  // once. aExpected receives it for the error text.
  std::lock_guard guard(StateLock_);
  aExpected = State_;
  State_.clear();
  // With no state issued, every redirect is refused. The comparison takes constant time.
  return !aExpected.empty() && rtl::ConstantTimeEqual(aState, aExpected);
}

void TvxrHTTPClient_Options::Assign(const rtl::Persistent& source)
{
  // Copies only the log and TLS settings; any other source goes to the base class.
  if (const auto* s = dynamic_cast<const TvxrHTTPClient_Options*>(&source)) {
    LogOptions.Assign(s->LogOptions);
    TLSOptions.Assign(s->TLSOptions);
  } else {
    rtl::Persistent::Assign(source);
  }
}

// ---------------------------------------------------------------------------------------------
// TvxrHTTPComponentClient_OAuth2

TvxrHTTPComponentClient_OAuth2::TvxrHTTPComponentClient_OAuth2() = default;

TvxrHTTPComponentClient_OAuth2::~TvxrHTTPComponentClient_OAuth2()
{
  // Marking first makes the IsDestroying checks in DoAccessTokenRequest, Refresh and the redirect
  // handler quiet for requests cancelled below.
  MarkDestroying();
  // The refresh timer calls into this object (a refresh in flight re-arms it): it is taken out
  // of reach first, so that nothing arms it again, and joined before anything is taken apart.
  // A token request in flight (the timer's, or a redirect's on the redirect server's thread)
  // would keep the join waiting on the token endpoint: it is cancelled first, and reports
  // nothing.
  std::unique_ptr<TvxrTimer> timer;
  {
    std::lock_guard guard(TokenLock_);
    // Closing_ makes SetRefreshTimer return before arming, so a refresh that completes during
    // teardown cannot re-enable the detached timer.
    Closing_ = true;
    timer = std::move(Timer_);
  }
  Requests_.Cancel();
  FreeTimerAndWait(timer);
  // The redirect server goes last, after no request can still be using the component.
  DoDestroyServer();
}

std::string TvxrHTTPComponentClient_OAuth2::GetRefreshToken()
{
  std::lock_guard guard(TokenLock_);
  return RefreshToken_;
}

int32_t TvxrHTTPComponentClient_OAuth2::GetExpiresIn()
{
  std::lock_guard guard(TokenLock_);
  return ExpiresIn_;
}

int32_t TvxrHTTPComponentClient_OAuth2::GetRefreshInterval()
{
  std::lock_guard guard(TokenLock_);
  // The interval in milliseconds, or 0 when no timer exists or it is disabled.
  return Timer_ && Timer_->GetEnabled() ? Timer_->Interval.load() : 0;
}

void TvxrHTTPComponentClient_OAuth2::Start()
{
  DoStartAuthorization();
}

bool TvxrHTTPComponentClient_OAuth2::BeginFlow()
{
  std::lock_guard guard(FlowLock_);
  // Clamped to at least 1 so that 0 in FlowStarted_ can mean "no flow".
  const uint64_t now = std::max<uint64_t>(rtl::MonotonicMs(), 1);
  // FlowLifetime is in seconds. A negative value counts as 0, and then every call starts a new
  // flow.
  const uint64_t life = static_cast<uint64_t>(std::max(0, FlowLifetime)) * 1000;
  // With FlowLifetime 300 and a flow started 120000 ms ago, 120000 < 300000, so the caller joins
  // it; after 300 s a stale flow is replaced.
  if (FlowStarted_ != 0 && now - FlowStarted_ < life) return false;
  FlowStarted_ = now;
  return true;
}

void TvxrHTTPComponentClient_OAuth2::EndFlow()
{
  std::lock_guard guard(FlowLock_);
  FlowStarted_ = 0;
}

bool TvxrHTTPComponentClient_OAuth2::GetFlowPending()
{
  std::lock_guard guard(FlowLock_);
  const uint64_t life = static_cast<uint64_t>(std::max(0, FlowLifetime)) * 1000;
  // The same test as BeginFlow, without starting anything.
  return FlowStarted_ != 0 && rtl::MonotonicMs() - FlowStarted_ < life;
}

void TvxrHTTPComponentClient_OAuth2::Stop()
{
  // The timer is disabled but kept, so a later SetRefreshTimer reuses it.
  EndFlow();
  TvxrHTTPComponentClient_OAuth::Stop();
  std::lock_guard guard(TokenLock_);
  if (Timer_) Timer_->SetEnabled(false);
}

void TvxrHTTPComponentClient_OAuth2::DoStartAuthorization()
{
  // A flow in progress is joined: its token reaches every handler bound by then.
  if (!BeginFlow()) return;
  {
    std::lock_guard guard(TokenLock_);
    // A new flow drops the old refresh token, so the timer finds none if it fires before the new
    // token arrives.
    RefreshToken_.clear();
  }
  try {
    if (OAuth2Options.GrantType == auth2Code) {
      // In the code grant the flow stays open here; the redirect handler ends it.
      DoStartServer();
      DoRequestAuthorizationCode();
    } else {
      // No browser comes back: no listener.
      std::string text;
      std::string response;
      DoAccessTokenRequest("", text, response);
      EndFlow();
    }
  } catch (const Exception&) {
    EndFlow();
    DoStopServer();
    throw;
  }
}

void TvxrHTTPComponentClient_OAuth2::DoRequestAuthorizationCode()
{
  // Checked before the state and verifier are reset, so a rejected call leaves them as they were.
  if (AuthorizationServerOptions.AuthURL.empty()) throw Exception(OAuth2ClientTexts::AuthURLEmpty);
  if (AuthorizationServerOptions.TokenURL.empty()) {
    throw Exception(OAuth2ClientTexts::TokenURLEmpty);
  }
  if (OAuth2Options.ClientId.empty()) throw Exception(OAuth2ClientTexts::ClientIdEmpty);
  // Clearing the state and the verifier makes GetAuthorizationURL create fresh ones for this
  // authorization request.
  OAuth2Options.SetState("");
  {
    std::lock_guard guard(VerifierLock_);
    CodeVerifier_.clear();
  }
  std::string url = GetAuthorizationURL();
  // A handler may change the URL or open it itself; handled skips the browser.
  if (DoBeforeAuthorizeCode(url)) return;
  if (!OpenWebBrowser(url)) throw Exception(OAuth2ClientTexts::BrowserNotOpened);
}

std::string TvxrHTTPComponentClient_OAuth2::GetAuthorizationURL()
{
  // The challenge is the SHA-256 of the verifier's text, base64url-encoded. The same verifier is
  // sent with the token request, where it is used once.
  std::string params = "response_type=code";
  if (!OAuth2Options.ClientId.empty()) AddParam(params, "client_id", OAuth2Options.ClientId);
  const std::string redirect = LocalServerOptions.GetURL();
  if (!redirect.empty()) AddParam(params, "redirect_uri", redirect);
  AddParam(params, "scope", AuthorizationServerOptions.GetScopeUnEncoded());
  AddParam(params, "state", OAuth2Options.GetState());
  const std::string verifier = CodeVerifier();
  AddParam(params, "code_challenge",
           Base64UrlOf(rtl::Hash(rtl::HashKind::SHA256, verifier.data(), verifier.size())));
  AddParam(params, "code_challenge_method", "S256");
  return AuthorizationServerOptions.AuthURL + "?" + params;
}

std::string TvxrHTTPComponentClient_OAuth2::CodeVerifier()
{
  std::lock_guard guard(VerifierLock_);
  // RFC 7636 §4.1: 256 random bits as 43 base64url characters.
  if (CodeVerifier_.empty()) CodeVerifier_ = Base64UrlOf(rtl::RandomBytes(32));
  return CodeVerifier_;
}

void TvxrHTTPComponentClient_OAuth2::AddClientCredentials(std::string& aParams)
{
  // With a Username, NewTokenClient sends Basic authentication instead, so the body carries no
  // client id or secret.
  if (!OAuth2Options.Username.empty()) return;
  if (!OAuth2Options.ClientId.empty()) AddParam(aParams, "client_id", OAuth2Options.ClientId);
  if (!OAuth2Options.ClientSecret.empty())
    AddParam(aParams, "client_secret", OAuth2Options.ClientSecret);
}

void TvxrHTTPComponentClient_OAuth2::OnHTTPCommandGetEvent(net::TcpServerContext*,
                                                           net::HttpRequest& ARequest,
                                                           net::HttpResponse& AResponse)
{
  // A browser's icon request is answered without touching the state, so it cannot use up or end
  // the flow.
  if (ARequest.Document == "/favicon.ico") {
    AResponse.ResponseNo = 404;
    return;
  }
  std::string code, state, scope, error, description, uri;
  rtl::StringList raw;
  // Names and values arrive decoded; raw keeps every pair, repeats included, for the events, while
  // for a repeated name the last value wins.
  for (const auto& [name, value] : DecodeQuery(ARequest.QueryParams)) {
    raw.Add(name + "=" + value);
    if (name == "code")
      code = value;
    else if (name == "state")
      state = value;
    else if (name == "scope")
      scope = value;
    else if (name == "error")
      error = value;
    else if (name == "error_description")
      description = value;
    else if (name == "error_uri")
      uri = value;
  }
  const std::string rawParams = raw.Text();
  // The state is used up by this redirect: whatever comes of it ends the flow, once its token
  // request (if any) is answered.
  struct FlowEnd {
    TvxrHTTPComponentClient_OAuth2* Self;
    ~FlowEnd() { Self->EndFlow(); }
  } flowEnd{this};
  std::string expected;
  // The state is checked before anything else; a mismatch stops the listener and answers 500
  // without a token request.
  if (!OAuth2Options.TakeState(state, expected)) {
    DoErrorAuthorizeCode(
        error, rtl::Format(OAuth2ClientTexts::StateDiffers, state.c_str(), expected.c_str()), uri,
        state, rawParams);
    DoStopServer();
    AResponse.ResponseNo = 500;
    AResponse.ContentText = OAuth2ClientTexts::Failure;
    return;
  }
  // An error sent by the authorization server stops the listener; only the failure text is set.
  if (!error.empty()) {
    DoErrorAuthorizeCode(error, description, uri, state, rawParams);
    DoStopServer();
    AResponse.ContentText = OAuth2ClientTexts::Failure;
    return;
  }
  // A handler that takes the code over sends no token request and leaves the response untouched.
  if (DoAfterAuthorizeCode(code, state, scope, rawParams)) return;
  std::string text;
  std::string response;
  int status = DoAccessTokenRequest(code, text, response);
  // Status 0 comes only from a handled DoBeforeAccessToken.
  if (status == 0) return;  // a handler took the request over
  // OnHTTPResponse may change the status and text, which then become the browser's reply.
  if (!IsDestroying()) DoHTTPResponse(status, text);
  AResponse.ResponseNo = status;
  AResponse.ContentText = text;
}

std::unique_ptr<TvxrIdHTTP> TvxrHTTPComponentClient_OAuth2::NewTokenClient()
{
  // A fresh client per request, so the settings it takes from the options are the current ones.
  auto http = std::make_unique<TvxrIdHTTP>();
  if (!OAuth2Options.Username.empty()) {
    http->Request.BasicByDefault = true;
    http->Request.Username = OAuth2Options.Username;
    http->Request.Password = OAuth2Options.Password;
  }
  http->Request.Accept = "application/json";
  http->Request.ContentType = "application/x-www-form-urlencoded";
  http->TLSOptions.Assign(HTTPClientOptions.TLSOptions);
  // Logging is on only when a log file name is set.
  http->SetLog(!HTTPClientOptions.LogOptions.FileName.empty());
  http->LogOptions.Assign(HTTPClientOptions.LogOptions);
  return http;
}

std::string TvxrHTTPComponentClient_OAuth2::PostTokenRequest(const std::string& aURL,
                                                             const std::string& aParams,
                                                             int& aStatus)
{
  const auto http = NewTokenClient();
  // The registration lets Requests_.Cancel in the destructor cancel this client while Post runs.
  const net::CancelScope::Registration cancel = Requests_.Register([&http] { http->Cancel(); });
  std::string body = http->Post(aURL, aParams);
  aStatus = http->ResponseCode;
  return body;
}

bool TvxrHTTPComponentClient_OAuth2::DoRequestAccessToken(const std::string& aCode,
                                                          std::string& aText,
                                                          std::string& aResponse)
{
  // Both outputs start empty; only a 2xx status counts as success.
  aText.clear();
  aResponse.clear();
  const int status = DoAccessTokenRequest(aCode, aText, aResponse);
  return status >= 200 && status <= 299;
}

int TvxrHTTPComponentClient_OAuth2::DoAccessTokenRequest(const std::string& aCode,
                                                         std::string& aText, std::string& aResponse)
{
  std::string params;
  // Code grant: "grant_type=authorization_code&code=..."; otherwise
  // "grant_type=client_credentials&scope=...", followed by the client credentials when no Username
  // is set.
  if (OAuth2Options.GrantType == auth2Code) {
    AddParam(params, "grant_type", "authorization_code");
    AddParam(params, "code", aCode);
  } else {
    AddParam(params, "grant_type", "client_credentials");
    AddParam(params, "scope", AuthorizationServerOptions.GetScopeUnEncoded());
  }
  const std::string redirect = LocalServerOptions.GetURL();
  if (!redirect.empty() && OAuth2Options.GrantType == auth2Code) {
    AddParam(params, "redirect_uri", redirect);
  }
  // The verifier is cleared even when empty, so a second exchange never reuses it.
  if (OAuth2Options.GrantType == auth2Code) {
    // The verifier of the authorization request, used once.
    std::lock_guard guard(VerifierLock_);
    if (!CodeVerifier_.empty()) AddParam(params, "code_verifier", CodeVerifier_);
    CodeVerifier_.clear();
  }
  AddClientCredentials(params);
  std::string url = AuthorizationServerOptions.TokenURL;
  // A handler may change the URL and parameters or send the request itself, and then 0 is
  // returned.
  if (DoBeforeAccessToken(url, params)) return 0;
  // Checked after the handler, so a URL it changes must also be HTTPS; otherwise nothing is
  // posted.
  if (!IsHTTPS(url)) {
    aText = OAuth2ClientTexts::Failure;
    DoErrorAccessToken(OAuth2ClientTexts::InvalidRequest, OAuth2ClientTexts::TokenURLNotHTTPS, "",
                       "");
    return 500;
  }
  int status = 0;
  std::string failure;
  try {
    std::string body = PostTokenRequest(url, params, status);
    // Only exactly 200 gives the success text. Any other status without an exception is reported
    // as an error, yet its body is still parsed and offered.
    aText = status == 200 ? OAuth2ClientTexts::Success : "";
    if (status != 200) DoErrorAccessToken(OAuth2ClientTexts::InvalidRequest, body, "", "");
    std::string access, type, expires, refresh, scope;
    ParseTokenResponse(body, access, type, expires, refresh, scope);
    {
      std::lock_guard guard(TokenLock_);
      // Cleared before the event: the new refresh token is stored only when no handler takes the
      // token over.
      RefreshToken_.clear();
    }
    // True means no handler took it; then the token is stored and the timer armed from expires_in.
    if (DoAfterAccessToken(access, type, expires, refresh, scope, body)) {
      const int32_t seconds = ToInt(expires);
      {
        std::lock_guard guard(TokenLock_);
        RefreshToken_ = refresh;
        ExpiresIn_ = seconds;
      }
      SetRefreshTimer(seconds);
    }
    aResponse = std::move(body);
    return status;
  } catch (const net::HttpProtocolError& e) {
    aText = OAuth2ClientTexts::Failure;
    // A 400 body is read as an OAuth2 JSON error. Other codes report the server's message, or the
    // exception's when that is empty, and the code is returned as the status.
    if (e.ErrorCode == 400) {
      std::string error, description, uri;
      ParseErrorResponse(e.ErrorMessage, error, description, uri);
      DoErrorAccessToken(error, description, uri, e.ErrorMessage);
    } else {
      DoErrorAccessToken(OAuth2ClientTexts::InvalidRequest,
                         e.ErrorMessage.empty() ? e.Message : e.ErrorMessage, "", "");
    }
    return e.ErrorCode;
  } catch (const Exception& e) {
    failure = e.Message;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // Any other failure gives 500 and clears the body.
  aText = OAuth2ClientTexts::Failure;
  aResponse.clear();
  // Cancelled by the destructor: the component is going, nobody is told.
  if (!IsDestroying()) DoErrorAccessToken(OAuth2ClientTexts::InvalidRequest, failure, "", "");
  return 500;
}

void TvxrHTTPComponentClient_OAuth2::Refresh(const std::string& aRefreshToken)
{
  {
    std::lock_guard guard(TokenLock_);
    // Stored before the request, so GetRefreshToken shows this token even when the request fails
    // or a handler takes over.
    RefreshToken_ = aRefreshToken;
  }
  std::string params;
  AddParam(params, "grant_type", "refresh_token");
  AddParam(params, "refresh_token", aRefreshToken);
  AddParam(params, "scope", AuthorizationServerOptions.GetScopeUnEncoded());
  AddClientCredentials(params);
  std::string url = AuthorizationServerOptions.TokenURL;
  if (DoBeforeRefreshToken(url, params)) return;
  if (!IsHTTPS(url)) {
    DoErrorRefreshToken(OAuth2ClientTexts::InvalidRequest, OAuth2ClientTexts::TokenURLNotHTTPS, "",
                        "");
    return;
  }
  std::string body;
  int status = 0;
  try {
    body = PostTokenRequest(url, params, status);
  } catch (const net::HttpProtocolError& e) {
    if (e.ErrorCode == 400) {
      std::string error, description, uri;
      ParseErrorResponse(e.ErrorMessage, error, description, uri);
      DoErrorRefreshToken(error, description, uri, e.ErrorMessage);
    } else {
      DoErrorRefreshToken(OAuth2ClientTexts::InvalidRequest,
                          e.ErrorMessage.empty() ? e.Message : e.ErrorMessage, "", "");
    }
    return;
  } catch (const Exception&) {
    // Cancelled by the destructor: the component is going, nobody is told.
    if (IsDestroying()) return;
    throw;
  }
  // A status other than 200 that raised no exception ends here without any event.
  if (status != 200) return;
  std::string access, type, expires, refresh, scope;
  ParseTokenResponse(body, access, type, expires, refresh, scope);
  if (DoAfterRefreshToken(access, type, expires, refresh, scope, body)) {
    const int32_t seconds = ToInt(expires);
    {
      std::lock_guard guard(TokenLock_);
      // A reply without a refresh_token keeps the current one.
      if (!refresh.empty()) RefreshToken_ = refresh;
      ExpiresIn_ = seconds;
    }
    SetRefreshTimer(seconds);
  }
}

void TvxrHTTPComponentClient_OAuth2::SetRefreshTimer(int64_t aSeconds)
{
  std::lock_guard guard(TokenLock_);
  // Disabled first, so a missing, zero or out-of-range lifetime stops renewal.
  if (Timer_ && Timer_->GetEnabled()) Timer_->SetEnabled(false);
  // 2147483 s is the largest lifetime whose milliseconds still fit the int32 interval.
  if (Closing_ || aSeconds <= 0 || aSeconds > 2147483) return;
  // Renewed before it runs out: a tenth of its life early, 1 to 60 s, at most half its life.
  const int64_t lifetime = aSeconds * 1000;
  // For 3600 s the tenth is 360000 ms, clamped to 60000, and half is 1800000, so the interval is
  // 3540000. For 10 s: early 1000, interval 9000. For 1 s: the clamp gives 1000 but half caps it
  // at 500, so the interval is 500.
  const int64_t early = std::min(std::clamp<int64_t>(lifetime / 10, 1000, 60000), lifetime / 2);
  // Created once and reused; its callbacks capture this, which is why the destructor joins it.
  if (!Timer_) {
    Timer_ = std::make_unique<TvxrTimer>();
    Timer_->DebugName = "OAuth2 Timer";
    Timer_->OnTimer = [this](TvxrTimer* sender) { OnRefreshTimerEvent(sender); };
    Timer_->OnException = [this](TvxrTimer* sender, const Exception& e) {
      OnRefreshTimerExceptionEvent(sender, e);
    };
  }
  Timer_->Interval = static_cast<int32_t>(lifetime - early);
  Timer_->SetEnabled(true);
}

void TvxrHTTPComponentClient_OAuth2::OnRefreshTimerEvent(TvxrTimer* Sender)
{
  // One shot: the timer fires once, and a successful Refresh arms it again.
  Sender->SetEnabled(false);
  const std::string token = GetRefreshToken();
  if (!token.empty()) Refresh(token);
}

void TvxrHTTPComponentClient_OAuth2::OnRefreshTimerExceptionEvent(TvxrTimer*, const Exception& E)
{
  // Timer failures reach the same general error handler as the other errors.
  DoAuthTokenError(OAuth2ClientTexts::TimerException, E.Message, "");
}

void TvxrHTTPComponentClient_OAuth2::ParseTokenResponse(
    const std::string& aText, std::string& aAccessToken, std::string& aTokenType,
    std::string& aExpiresIn, std::string& aRefreshToken, std::string& aScope)
{
  // Cleared first, so members missing from the reply come back as "".
  aAccessToken.clear();
  aTokenType.clear();
  aExpiresIn.clear();
  aRefreshToken.clear();
  aScope.clear();
  TvxrJSON json;
  json.Read(aText);
  aAccessToken = Member(json, "access_token");
  aTokenType = Member(json, "token_type");
  aExpiresIn = Member(json, "expires_in");
  aRefreshToken = Member(json, "refresh_token");
  aScope = Member(json, "scope");
}

void TvxrHTTPComponentClient_OAuth2::ParseErrorResponse(const std::string& aText,
                                                        std::string& aError,
                                                        std::string& aDescription,
                                                        std::string& aURI)
{
  TvxrJSON json;
  json.Read(aText);
  aError = Member(json, "error");
  aDescription = Member(json, "error_description");
  aURI = Member(json, "error_uri");
}

// ---- Dispatchers

bool TvxrHTTPComponentClient_OAuth2::DoBeforeAuthorizeCode(std::string& aURL)
{
  // Every Before dispatcher reports false unless a handler sets handled.
  bool handled = false;
  if (OnBeforeAuthorizeCode) OnBeforeAuthorizeCode(this, aURL, handled);
  return handled;
}

bool TvxrHTTPComponentClient_OAuth2::DoAfterAuthorizeCode(const std::string& aCode,
                                                          const std::string& aState,
                                                          const std::string& aScope,
                                                          const std::string& aRawParams)
{
  bool handled = false;
  if (OnAfterAuthorizeCode) OnAfterAuthorizeCode(this, aCode, aState, aScope, aRawParams, handled);
  return handled;
}

void TvxrHTTPComponentClient_OAuth2::DoErrorAuthorizeCode(const std::string& aError,
                                                          const std::string& aErrorDescription,
                                                          const std::string& aErrorURI,
                                                          const std::string& aState,
                                                          const std::string& aRawParams)
{
  if (OnErrorAuthorizeCode) {
    OnErrorAuthorizeCode(this, aError, aErrorDescription, aErrorURI, aState, aRawParams);
  }
  // The general error handler runs after the specific event, whether or not one is set.
  DoAuthTokenError(aError, aErrorDescription, aRawParams);
}

bool TvxrHTTPComponentClient_OAuth2::DoBeforeAccessToken(std::string& aURL,
                                                         std::string& aParameters)
{
  bool handled = false;
  if (OnBeforeAccessToken) OnBeforeAccessToken(this, aURL, aParameters, handled);
  return handled;
}

bool TvxrHTTPComponentClient_OAuth2::DoAfterAccessToken(
    const std::string& aAccessToken, const std::string& aTokenType, const std::string& aExpiresIn,
    const std::string& aRefreshToken, const std::string& aScope, const std::string& aRawParams)
{
  bool handled = false;
  if (OnAfterAccessToken) {
    OnAfterAccessToken(this, aAccessToken, aTokenType, aExpiresIn, aRefreshToken, aScope,
                       aRawParams, handled);
  }
  // Inverted: true means no handler took the token, so the default DoAuthToken has run and the
  // caller stores it.
  if (!handled) DoAuthToken(aTokenType, aAccessToken, aRawParams);
  return !handled;
}

void TvxrHTTPComponentClient_OAuth2::DoErrorAccessToken(const std::string& aError,
                                                        const std::string& aErrorDescription,
                                                        const std::string& aErrorURI,
                                                        const std::string& aRawParams)
{
  if (OnErrorAccessToken)
    OnErrorAccessToken(this, aError, aErrorDescription, aErrorURI, aRawParams);
  DoAuthTokenError(aError, aErrorDescription, aRawParams);
}

bool TvxrHTTPComponentClient_OAuth2::DoBeforeRefreshToken(std::string& aURL,
                                                          std::string& aParameters)
{
  bool handled = false;
  if (OnBeforeRefreshToken) OnBeforeRefreshToken(this, aURL, aParameters, handled);
  return handled;
}

bool TvxrHTTPComponentClient_OAuth2::DoAfterRefreshToken(
    const std::string& aAccessToken, const std::string& aTokenType, const std::string& aExpiresIn,
    const std::string& aRefreshToken, const std::string& aScope, const std::string& aRawParams)
{
  bool handled = false;
  if (OnAfterRefreshToken) {
    OnAfterRefreshToken(this, aAccessToken, aTokenType, aExpiresIn, aRefreshToken, aScope,
                        aRawParams, handled);
  }
  // Same as DoAfterAccessToken: true when the token was handed to DoAuthToken by default.
  if (!handled) DoAuthToken(aTokenType, aAccessToken, aRawParams);
  return !handled;
}

void TvxrHTTPComponentClient_OAuth2::DoErrorRefreshToken(const std::string& aError,
                                                         const std::string& aErrorDescription,
                                                         const std::string& aErrorURI,
                                                         const std::string& aRawParams)
{
  if (OnErrorRefreshToken) {
    OnErrorRefreshToken(this, aError, aErrorDescription, aErrorURI, aRawParams);
  }
  DoAuthTokenError(aError, aErrorDescription, aRawParams);
}

void TvxrHTTPComponentClient_OAuth2::DoHTTPResponse(int& aCode, std::string& aText)
{
  // The handler may rewrite the code and text sent back to the browser.
  if (OnHTTPResponse) OnHTTPResponse(this, aCode, aText);
}

}  // namespace ferrowire
