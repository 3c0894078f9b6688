/*
 * Implements TvxrIdHTTP's request path and its helpers. Each request first runs DoAuthorization,
 * which may bind a token component's handlers to the shared TokenSink, start the component and
 * wait on the sink's condition variable for a delivery. DoRequest then sets up the masked traffic
 * log and the proxy, builds the headers and hands the call to the platform client, whose
 * DoPrepareTransport hook supplies a TLS handler for https URLs. The client and the handlers it
 * installs share the sink; its lock guards the token, expiry, error and delivery count. The
 * destructor clears the sink's client pointer under that lock, so handlers that outlive the client
 * reach nothing.
 */
#include "lib/endpoints/vxrHTTP_Client.h"

#include <algorithm>
#include <vector>

#include "lib/endpoints/vxrHTTP_JWT_Client.h"
#include "lib/endpoints/vxrHTTP_OAuth_Client.h"
#include "lib/foundation/vxrBase_Helpers.h"
#include "platform/rtl/Crypto.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/Text.h"

namespace ferrowire {

// ---------------------------------------------------------------------------------------------
// Options

void TvxrIdHTTPTLS_Options::Assign(const rtl::Persistent& source)
{
  // VerifyDepth is saved before the base Assign overwrites it, and put back only when the source
  // is socket TLS options, so assigning any client TLS options leaves this client's depth as it
  // was.
  const int32_t depth = VerifyDepth;
  TvxrTCPTLS_Options::Assign(source);
  if (dynamic_cast<const TvxrSocketTLS_Options*>(&source) != nullptr) VerifyDepth = depth;
}

void TvxrHttpLogFile::Assign(const rtl::Persistent& source)
{
  // Another log file copies its FileName; any other source falls to the base Assign.
  if (const auto* s = dynamic_cast<const TvxrHttpLogFile*>(&source)) {
    FileName = s->FileName;
  } else {
    rtl::Persistent::Assign(source);
  }
}

void TvxrHTTPAuthentication_Token::Assign(const rtl::Persistent& source)
{
  // The token components are copied as references, so both option objects then name the same
  // components; neither owns them.
  if (const auto* s = dynamic_cast<const TvxrHTTPAuthentication_Token*>(&source)) {
    OAuth = s->OAuth;
    JWT = s->JWT;
    ReadTimeout = s->ReadTimeout;
  } else {
    rtl::Persistent::Assign(source);
  }
}

void TvxrIdHTTPAuthentication_Options::Assign(const rtl::Persistent& source)
{
  if (const auto* s = dynamic_cast<const TvxrIdHTTPAuthentication_Options*>(&source)) {
    // Only the token part is copied, through its own Assign.
    Token.Assign(s->Token);
  } else {
    rtl::Persistent::Assign(source);
  }
}

// ---------------------------------------------------------------------------------------------
// Log masking

namespace {

// Field names whose values are masked. Each name is matched only where the character before it
// rules out a longer name, so "token" does not match inside "access_token".
constexpr std::string_view SecretNames[] = {"access_token", "refresh_token", "id_token",
                                            "code",         "client_secret", "password",
                                            "token",        "assertion"};

bool IsBlank(char c)
{
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

// Collects the value ranges to hide, sorts them and copies the text with each range replaced by
// "***". For example, "a=1&password=xyz&b=2" becomes "a=1&password=***&b=2".
std::string MaskHTTPSecrets(std::string_view text)
{
  // Names are matched case-insensitively against a lowercased copy, and the ranges found are then
  // cut from the original text.
  const std::string lower = rtl::LowerCase(text);
  std::vector<std::pair<size_t, size_t>> masked;  // value ranges [first, second)
  // Authorization and Proxy-Authorization lines.
  for (size_t line = 0; line < lower.size();) {
    size_t next = lower.find('\n', line);
    if (next == std::string::npos) next = lower.size();
    for (std::string_view name : {"authorization:", "proxy-authorization:"}) {
      // A header name counts only at the very start of a line. The value starts after any spaces
      // or tabs and ends before a trailing CR.
      if (lower.compare(line, name.size(), name) == 0) {
        size_t value = line + name.size();
        while (value < next && (lower[value] == ' ' || lower[value] == '\t')) ++value;
        size_t end = next;
        if (end > value && lower[end - 1] == '\r') --end;
        masked.emplace_back(value, end);
      }
    }
    // On the last line next is the text's size, so line passes the end and the loop stops.
    line = next + 1;
  }
  for (std::string_view name : SecretNames) {
    // name=value in a form or a query.
    for (size_t at = lower.find(name); at != std::string::npos; at = lower.find(name, at + 1)) {
      const size_t after = at + name.size();
      // Form and query case: the name must be followed by '=' and must start the text or follow
      // '?', '&' or a blank. The value runs to the next '&' or blank.
      if (after < lower.size() && lower[after] == '=' &&
          (at == 0 || lower[at - 1] == '?' || lower[at - 1] == '&' || IsBlank(lower[at - 1]))) {
        size_t end = after + 1;
        while (end < lower.size() && lower[end] != '&' && !IsBlank(lower[end])) ++end;
        masked.emplace_back(after + 1, end);
      }
      // "name": "value" in JSON.
      if (at > 0 && lower[at - 1] == '"' && after < lower.size() && lower[after] == '"') {
        // JSON case: the quoted name must be followed, blanks allowed, by ':' and an opening
        // quote. Otherwise this occurrence is skipped.
        size_t p = after + 1;
        while (p < lower.size() && IsBlank(lower[p])) ++p;
        if (p >= lower.size() || lower[p] != ':') continue;
        ++p;
        while (p < lower.size() && IsBlank(lower[p])) ++p;
        if (p >= lower.size() || lower[p] != '"') continue;
        size_t end = ++p;
        while (end < lower.size() && lower[end] != '"') end += lower[end] == '\\' ? 2 : 1;
        masked.emplace_back(p, std::min(end, lower.size()));
      }
    }
  }
  // Sorting by start lets one pass copy the text. A range that starts inside one already masked is
  // dropped rather than merged.
  std::sort(masked.begin(), masked.end());
  std::string out;
  size_t from = 0;
  for (const auto& [first, last] : masked) {
    if (first < from) continue;
    out.append(text.substr(from, first - from));
    out += "***";
    from = last;
  }
  // The min keeps substr in range when the last range ends at or past the text's end.
  out.append(text.substr(std::min(from, text.size())));
  return out;
}

// ---------------------------------------------------------------------------------------------
// The token component's handlers: ours first, then those that were there.

struct TvxrIdHTTP::TokenHandler {
  // The sink is shared with the client, so the handler can run after the client is gone and find
  // Client null.
  std::shared_ptr<TokenSink> Sink;
  // The component's handler from before the binding, called after ours. UnbindTokenComponent puts
  // it back.
  TvxrOnAuthToken Previous;
  void operator()(TvxrHTTPComponent_Base* sender, const std::string& type, const std::string& token,
                  const std::string& data) const
  {
    {
      // The client's handler runs under the sink's lock. This is the same lock the destructor
      // takes to clear Client, so a call can never reach a destroyed client.
      std::lock_guard guard(Sink->Lock);
      if (Sink->Client != nullptr) Sink->Client->DoAuthToken(sender, type, token, data);
    }
    // The chained handler runs outside the lock so it cannot deadlock against the client's token
    // calls.
    if (Previous) Previous(sender, type, token, data);
  }
};

struct TvxrIdHTTP::TokenErrorHandler {
  std::shared_ptr<TokenSink> Sink;
  TvxrOnAuthTokenError Previous;
  void operator()(TvxrHTTPComponent_Base* sender, const std::string& error,
                  const std::string& description, const std::string& data) const
  {
    {
      std::lock_guard guard(Sink->Lock);
      if (Sink->Client != nullptr) Sink->Client->DoAuthTokenError(sender, error, description, data);
    }
    if (Previous) Previous(sender, error, description, data);
  }
};

// ---------------------------------------------------------------------------------------------
// TvxrIdHTTP

TvxrIdHTTP::TvxrIdHTTP() : Sink_(std::make_shared<TokenSink>())
{
  // The sink learns its client only here and loses it only in the destructor.
  Sink_->Client = this;
  UserAgent = HTTPClientUserAgent;
}

TvxrIdHTTP::~TvxrIdHTTP()
{
  // Unbinding happens before Client is cleared. Handlers chained after ours keep the sink alive
  // and then find Client null.
  MarkDestroying();
  DropConnection();
  UnbindTokenComponent();
  std::lock_guard guard(Sink_->Lock);
  Sink_->Client = nullptr;
}

void TvxrIdHTTP::SetLog(bool value)
{
  // Turning the log off drops both the intercept and the log file object, so the next logged
  // request opens the log anew with the current FileName.
  Log_ = value;
  if (!value) {
    Intercept = nullptr;
    LogIntercept_ = nullptr;
  }
}

void TvxrIdHTTP::SetAuthentication(const TvxrIdHTTPAuthentication_Options& value)
{
  Authentication.Assign(value);
  // A new setting ends the "component gone" state that makes requests fail.
  TokenComponentGone_ = false;
  // Both named components are watched, so destroying either one reaches Notification.
  FreeNotification(Authentication.Token.OAuth);
  FreeNotification(Authentication.Token.JWT);
}

void TvxrIdHTTP::Notification(rtl::Component* component, rtl::ComponentOperation operation)
{
  rtl::Component::Notification(component, operation);
  // Only removals of a non-null component matter here.
  if (operation != rtl::ComponentOperation::Remove || component == nullptr) return;
  // The binding is cleared only when it is this component, in one locked step.
  const bool bound = Bound_.With([&](TvxrHTTPComponentClientAuthToken_Base*& value) {
    if (value == nullptr || static_cast<rtl::Component*>(value) != component) return false;
    value = nullptr;
    return true;
  });
  // The options may name the component even when it was never bound, for example before any
  // request.
  TvxrHTTPAuthentication_Token& options = Authentication.Token;
  bool named = bound;
  if (options.OAuth != nullptr && static_cast<rtl::Component*>(options.OAuth) == component) {
    options.OAuth = nullptr;
    named = true;
  }
  if (options.JWT != nullptr && static_cast<rtl::Component*>(options.JWT) == component) {
    options.JWT = nullptr;
    named = true;
  }
  // Later requests raise TokenGoneError until SetAuthentication is called or a component is named
  // again.
  if (named) TokenComponentGone_ = true;
  // Without a binding no request can be waiting on this component, so the sink is left alone.
  if (!bound) return;
  // Its token goes with it; a request waiting for one learns why none comes.
  std::lock_guard guard(Sink_->Lock);
  Sink_->Token.clear();
  Sink_->TokenType.clear();
  Sink_->Expiry = 0;
  // The error is set and Deliveries is bumped, so a DoAuthorization wait wakes at once and raises
  // this text instead of timing out.
  Sink_->Error = rtl::Format(HTTPClientTexts::TokenError, HTTPClientTexts::TokenGoneError,
                             HTTPClientTexts::TokenGoneDescription);
  ++Sink_->Deliveries;
  Sink_->Arrived.notify_all();
}

std::string TvxrIdHTTP::GetAuthToken() const
{
  // Read under the lock because the handlers write the token from the component's thread.
  std::lock_guard guard(Sink_->Lock);
  return Sink_->Token;
}

std::string TvxrIdHTTP::GetAuthTokenType() const
{
  std::lock_guard guard(Sink_->Lock);
  return Sink_->TokenType;
}

void TvxrIdHTTP::DoGetTLSPassword(std::string& aPassword)
{
  aPassword = TLSOptions.Password;
}

// Runs with the sink's lock held (from the handlers).
void TvxrIdHTTP::DoAuthToken(TvxrHTTPComponent_Base*, const std::string& TokenType,
                             const std::string& Token, const std::string&)
{
  // Only JWT tokens expire. The expiry is CurrentTicks plus RefreshTokenAfter times 1000;
  // RefreshTokenAfter 300 gives an expiry 300000 ticks ahead. An empty token or an OAuth source
  // stores 0, which means no expiry.
  int64_t expiry = 0;
  if (!Token.empty() && Authentication.Token.JWT != nullptr) {
    expiry = static_cast<int64_t>(CurrentTicks()) +
             int64_t{Authentication.Token.JWT->GetJWTOptions().RefreshTokenAfter} * 1000;
  }
  SetAuthToken(Token, TokenType, expiry);
}

// Runs with the sink's lock held (from the handlers).
void TvxrIdHTTP::DoAuthTokenError(TvxrHTTPComponent_Base*, const std::string& Error,
                                  const std::string& ErrorDescription, const std::string&)
{
  // The error text is left for the waiting request, which raises it and clears it.
  Sink_->Error = rtl::Format(HTTPClientTexts::TokenError, Error.c_str(), ErrorDescription.c_str());
  ++Sink_->Deliveries;
  Sink_->Arrived.notify_all();
}

// Runs with the sink's lock held (from the handlers).
void TvxrIdHTTP::SetAuthToken(const std::string& aToken, const std::string& aTokenType,
                              int64_t aExpiry)
{
  Sink_->Token = aToken;
  Sink_->TokenType = aTokenType;
  Sink_->Expiry = aExpiry;
  // Each delivery bumps the counter that DoAuthorization's wait compares against the value it saw
  // before starting the component.
  ++Sink_->Deliveries;
  Sink_->Arrived.notify_all();
}

void TvxrIdHTTP::BindTokenComponent(TvxrHTTPComponentClientAuthToken_Base& aComponent)
{
  // Binding the same component again would stack a second handler, so it returns early.
  if (Bound_.Get() == &aComponent) return;
  // Only one component is bound at a time; the old one gets its handlers back first.
  UnbindTokenComponent();
  // Watched before it is bound: from here on its destruction reaches Notification.
  FreeNotification(&aComponent);
  // Our handler wraps the current one, so ours runs first and the earlier handler still runs after
  // it.
  aComponent.OnAuthToken = TokenHandler{Sink_, aComponent.OnAuthToken};
  aComponent.OnAuthTokenError = TokenErrorHandler{Sink_, aComponent.OnAuthTokenError};
  Bound_.Set(&aComponent);
}

void TvxrIdHTTP::UnbindTokenComponent()
{
  // Take clears the binding and returns it in one step, so a concurrent Notification and this call
  // cannot both handle it.
  TvxrHTTPComponentClientAuthToken_Base* component = Bound_.Take();
  if (component == nullptr) return;
  // Only our own handlers are taken out; handlers chained after ours stay (and go on calling
  // ours, which do nothing once the client is gone). The component stays watched while the
  // options may still name it.
  if (const auto* h = component->OnAuthToken.target<TokenHandler>(); h && h->Sink == Sink_) {
    // The handler is restored only when the top handler is ours, checked by its type and by this
    // client's sink. A handler set over ours later stays, and ours remains below it.
    component->OnAuthToken = h->Previous;
  }
  if (const auto* h = component->OnAuthTokenError.target<TokenErrorHandler>();
      h && h->Sink == Sink_) {
    component->OnAuthTokenError = h->Previous;
  }
}

void TvxrIdHTTP::DoAuthorization()
{
  TvxrHTTPAuthentication_Token& options = Authentication.Token;
  TvxrHTTPComponentClientAuthToken_Base* component = nullptr;
  // OAuth wins when both are set.
  if (options.OAuth != nullptr) {
    component = options.OAuth;
  } else if (options.JWT != nullptr) {
    component = options.JWT;
  }
  // With no component named, any old binding is dropped. The request goes out without a token
  // unless the component was destroyed, in which case it raises.
  if (component == nullptr) {
    UnbindTokenComponent();
    if (TokenComponentGone_) {
      throw Exception(rtl::Format(HTTPClientTexts::TokenError, HTTPClientTexts::TokenGoneError,
                                  HTTPClientTexts::TokenGoneDescription));
    }
    return;
  }
  TokenComponentGone_ = false;
  std::string token;
  std::string type;
  {
    std::unique_lock lock(Sink_->Lock);
    // Expiry applies only to JWT tokens. A token past its expiry is cleared here, which forces a
    // new one below.
    if (options.OAuth == nullptr && Sink_->Expiry != 0 &&
        static_cast<int64_t>(CurrentTicks()) >= Sink_->Expiry) {
      Sink_->Token.clear();
    }
    token = Sink_->Token;
    type = Sink_->TokenType;
  }
  if (token.empty()) {
    // The error is cleared and the delivery count read before Start, so a token delivered
    // synchronously inside Start still counts as new.
    uint64_t seen = 0;
    {
      std::lock_guard guard(Sink_->Lock);
      Sink_->Error.clear();
      seen = Sink_->Deliveries;
    }
    // The handlers must be in place before Start, or a fast delivery would be lost.
    BindTokenComponent(*component);
    component->Start();
    std::unique_lock lock(Sink_->Lock);
    // A negative ReadTimeout is treated as 0: the predicate is checked once and the wait does not
    // block.
    const auto limit = std::chrono::milliseconds(std::max(options.ReadTimeout, 0));
    const bool delivered =
        Sink_->Arrived.wait_for(lock, limit, [&] { return Sink_->Deliveries != seen; });
    // A token error takes precedence over a token that arrived, and is cleared so the next wait
    // starts clean.
    if (!Sink_->Error.empty()) {
      const std::string error = std::move(Sink_->Error);
      Sink_->Error.clear();
      throw Exception(error);
    }
    // A timeout, or a delivery that left the token empty (as Notification does), fails with
    // TokenTimeoutError. The request is then not sent.
    if (!delivered || Sink_->Token.empty()) {
      throw Exception(rtl::Format(HTTPClientTexts::TokenError, HTTPClientTexts::TokenTimeoutError,
                                  HTTPClientTexts::TokenTimeoutDescription));
    }
    token = Sink_->Token;
    type = Sink_->TokenType;
  }
  // Removing first leaves a single Authorization line and replaces an older token's line.
  Request.CustomHeaders.Remove("Authorization");
  Request.CustomHeaders.Add("Authorization", type + " " + token);
}

void TvxrIdHTTP::DoPrepareTransport(net::TcpClient& aClient, const net::Uri& aURL)
{
  // A non-https URL drops the TLS handler, so the next https request makes a new one.
  if (!rtl::SameText(aURL.Protocol, "https")) {
    TLSHandler_ = nullptr;
    net::HttpClient::DoPrepareTransport(aClient, aURL);
    return;
  }
  TLSHost_ = aURL.Host;
  // A handler made for another engine than the one chosen now is made anew.
  if (!TLSHandler_ || TLSEngine_ != TLSOptions.IOHandler) {
    // Host, timeout and password are read through lambdas when the handler needs them, so a kept
    // handler uses the current request's host and this client's current timeout.
    TvxrOpenSSLClientSettings settings;
    settings.Host = [this] { return TLSHost_; };
    settings.ReadTimeout = [this] { return ReadTimeoutMs; };
    settings.Password = [this](std::string& password) { DoGetTLSPassword(password); };
    TLSHandler_ = MakeClientTLSHandler(TLSOptions, std::move(settings));
    TLSEngine_ = TLSOptions.IOHandler;
    // A connection kept from the handler before is not one of this handler's.
    DropConnection();
  }
  // The handler is reused across https requests while the engine stays the same.
  aClient.CreateHandler = TLSHandler_;
}

std::string TvxrIdHTTP::DoRequest(const std::string& aMethod, const std::string& aURL,
                                  const std::string* aBody)
{
  // Authorization runs before anything else, so a token failure raises before any connection or
  // log is made.
  DoAuthorization();

  if (Log_) {
    // The log file and its intercept are made once. LogOptions.FileName is read only then, so a
    // later change takes effect after Log is turned off and on.
    if (!LogIntercept_) {
      LogIntercept_ = std::make_shared<TvxrIdLogFileClient>();
      LogIntercept_->FileName = LogOptions.FileName;
      LogIntercept_->SetActive(true);
      auto intercept = std::make_shared<net::IOIntercept>();
      // The lambdas share the log file, which keeps it alive as long as the intercept lives. Each
      // direction's bytes are masked before they are written.
      const std::shared_ptr<TvxrIdLogFileClient> file = LogIntercept_;
      intercept->Received = [file](const uint8_t* data, size_t size) {
        file->LogRecvString(MaskHTTPSecrets({reinterpret_cast<const char*>(data), size}));
      };
      intercept->Sent = [file](const uint8_t* data, size_t size) {
        file->LogSendString(MaskHTTPSecrets({reinterpret_cast<const char*>(data), size}));
      };
      Intercept = std::move(intercept);
    }
  } else {
    SetLog(false);
  }
  // The proxy is derived from ProxyOptions again on every request.
  Proxy = ProxySettingsOf(ProxyOptions);

  // A copy is used, so the Accept, Content-Type and Basic lines added here never build up in
  // Request.CustomHeaders.
  net::HttpHeaderList headers = Request.CustomHeaders;
  if (!Request.Accept.empty() && !headers.Has("Accept")) headers.Add("Accept", Request.Accept);
  // Content-Type is sent only with a body, and never over one given in CustomHeaders.
  if (!Request.ContentType.empty() && aBody != nullptr && !headers.Has("Content-Type")) {
    headers.Add("Content-Type", Request.ContentType);
  }
  // Basic credentials are added only when no Authorization line exists, so a bearer token set by
  // DoAuthorization wins.
  if (Request.BasicByDefault && !headers.Has("Authorization")) {
    headers.Add("Authorization",
                "Basic " + rtl::Base64Encode(Request.Username + ":" + Request.Password));
  }

  std::unique_ptr<rtl::MemoryStream> body;
  if (aBody != nullptr)
    body = std::make_unique<rtl::MemoryStream>(TBytes(aBody->begin(), aBody->end()));
  rtl::MemoryStream answer;
  // The base client is told not to raise on an error status, so the answer's body is read. A
  // status of 400 or more then raises with the status line, the code and that body.
  RaiseProtocolErrors = false;
  const int code = net::HttpClient::Request(aMethod, aURL, headers, body.get(), &answer);
  std::string text(answer.Bytes().begin(), answer.Bytes().end());
  if (code >= 400) {
    throw net::HttpProtocolError(ResponseVersion + " " + std::to_string(code) + " " + ResponseText,
                                 code, text);
  }
  return text;
}

}  // namespace ferrowire
