/*
 * Serves the OAuth 2.0 endpoints of an authorization server and, separately, a login through
 * outside OAuth 2.0 providers, turning each HTTP request into a TvxrHTTPOAuth2Reply that SendReply
 * then writes. The authorization server routes a request to the sign-in page, the sign-in form's
 * POST or the token endpoint. A request object moves from pending (found by its ID) to holding a
 * code and then tokens, all kept in TvxrHTTPOAuth2Requests, whose indexes and counters change only
 * under its Lock. Sign-in attempts are limited per address by TvxrHTTPOAuth2SignInFailures and per
 * user name and network block by TvxrHTTPOAuth2AccountThrottle. The provider login sends the
 * browser to a provider with a state bound by a cookie, exchanges the returned code on the
 * callback, and keeps the provider's token under a random ID that the browser gets as its cookie
 * and that the verb methods turn back into a bearer header.
 */
#include "lib/endpoints/vxrHTTP_OAuth2_Server.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <limits>

#include "lib/foundation/vxrBase_Helpers.h"
#include "lib/foundation/vxrJSON.h"
#include "lib/foundation/vxrWebSocket_Classes_Indy.h"
#include "lib/foundation/vxrWebSocket_Helpers.h"
#include "lib/foundation/vxrWebSocket_Resources.h"
#include "platform/net/HttpHeaders.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/Crypto.h"
#include "platform/rtl/Random.h"
#include "platform/rtl/Text.h"

namespace ferrowire {

namespace {

// Two GUID hex texts joined and lower-cased; the texts of request IDs, access and refresh tokens
// and the provider login's state are made here.
std::string NewToken64()
{
  return rtl::LowerCase(NewGuidHex() + NewGuidHex());
}

// The search goes on after the inserted text, so a replacement that itself holds the searched text
// is not matched again. For example "{%a%}-{%a%}" with "{%a%}" replaced by "x" gives "x-x".
std::string ReplaceEvery(std::string text, std::string_view from, std::string_view to)
{
  size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

// The reply is reset first, so no Location, header or body of an earlier answer is left. The
// status text is both the reason phrase and the only text sent, as no body is set.
void PlainReply(TvxrHTTPOAuth2Reply& aReply, int32_t aStatus, const std::string& aText)
{
  aReply = {};
  aReply.Status = aStatus;
  aReply.StatusText = aText;
}

void NotFound(TvxrHTTPOAuth2Reply& aReply)
{
  PlainReply(aReply, 404, "Not Found");
}

// The reply is reset as well; no-store keeps browsers and proxies from keeping the sign-in and
// error pages.
void HTMLReply(TvxrHTTPOAuth2Reply& aReply, int32_t aStatus, const std::string& aStatusText,
               const std::string& aHTML)
{
  aReply = {};
  aReply.Status = aStatus;
  aReply.StatusText = aStatusText;
  aReply.ContentType = "text/html; charset=utf-8";
  aReply.Content = aHTML;
  aReply.Headers.Add("Cache-Control: no-store");
}

// A page that says what is wrong with a request that names no known-good redirect target.
void ErrorPage(TvxrHTTPOAuth2Reply& aReply, const std::string& aText);

void JSONReply(TvxrHTTPOAuth2Reply& aReply, const std::string& aJSON)
{
  aReply = {};
  aReply.Status = 200;
  aReply.StatusText = "OK";
  aReply.ContentType = "application/json";
  aReply.Content = aJSON;
  aReply.Headers.Add("Cache-Control: no-store");
  aReply.Headers.Add("Pragma: no-cache");
}

// The target with "?" or "&" and the pairs appended.
std::string WithQuery(const std::string& aURL, const std::string& aQuery)
{
  return aURL + (aURL.find('?') == std::string::npos ? "?" : "&") + aQuery;
}

// The text is escaped, so a value taken from the request cannot add markup to the page.
void ErrorPage(TvxrHTTPOAuth2Reply& aReply, const std::string& aText)
{
  HTMLReply(aReply, 400, "Bad Request",
            "<!DOCTYPE html><html><body><p>" + HTMLEscape(aText) + "</p></body></html>");
}

}  // namespace

// The five characters that end element content or a quoted attribute are replaced, so the result
// can go into either. For example "a<b & 'c'" becomes "a&lt;b &amp; &#39;c&#39;". The reserve is
// only the lower bound of the result's size.
std::string HTMLEscape(std::string_view aText)
{
  std::string out;
  out.reserve(aText.size());
  for (const char c : aText) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The JSON error body of RFC 6749 §5.2. Only invalid_client is answered 401 Unauthorized; every
// other error code is 400 Bad Request.
void OAuth2ErrorReply(TvxrHTTPOAuth2Reply& aReply, const std::string& aError,
                      const std::string& aDescription)
{
  TvxrJSON json;
  json.AddPair("error", std::string_view(aError));
  json.AddPair("error_description", std::string_view(aDescription));
  JSONReply(aReply, json.GetText());
  aReply.Status = aError == "invalid_client" ? 401 : 400;
  aReply.StatusText = aReply.Status == 401 ? "Unauthorized" : "Bad Request";
}

std::string OAuth2AddressKey(const std::string& aIP)
{
  in6_addr v6{};
  if (aIP.find(':') == std::string::npos || inet_pton(AF_INET6, aIP.c_str(), &v6) != 1) return aIP;
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  char text[INET6_ADDRSTRLEN] = {};
  if (std::memcmp(v6.s6_addr, mapped, sizeof mapped) == 0) {
    inet_ntop(AF_INET, v6.s6_addr + 12, text, sizeof text);
    return text;
  }
  // One host of IPv6 commonly holds a whole /64: it counts as one address.
  std::memset(v6.s6_addr + 8, 0, 8);
  inet_ntop(AF_INET6, &v6, text, sizeof text);
  return std::string(text) + "/64";
}

// A coarser key for the account throttle: an IPv6 address keeps only its first 48 bits, so
// "2001:db8:1:2:3:4:5:6" gives "2001:db8:1::/48", while IPv4 keys stay as OAuth2AddressKey makes
// them. The original aIP is parsed again because the key already carries "/64".
std::string OAuth2BlockKey(const std::string& aIP)
{
  const std::string key = OAuth2AddressKey(aIP);
  in6_addr v6{};
  // Only what counts by its /64 is IPv6 (an IPv4 address mapped into IPv6 is IPv4).
  if (!key.ends_with("/64") || inet_pton(AF_INET6, aIP.c_str(), &v6) != 1) return key;
  std::memset(v6.s6_addr + 6, 0, 10);
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, &v6, text, sizeof text);
  return std::string(text) + "/48";
}

// True while the address's window is open and its count has reached aMax. A window that has passed
// is erased here, so the address starts clean. aRetryAfter gets the seconds left in the window,
// rounded up and at least 1, whenever a window is open: 1500 ms left gives 2.
bool TvxrHTTPOAuth2SignInFailures::Blocked(const std::string& aAddress, int64_t aNow,
                                           int64_t aWindowMs, int32_t aMax, int64_t* aRetryAfter)
{
  rtl::LockGuard guard(Lock_);
  Entry* entry = ByAddress_.Find(aAddress);
  if (entry == nullptr) return false;
  // Milliseconds until the window that began with the address's first failure closes.
  const int64_t left = entry->WindowStart + aWindowMs - aNow;
  if (left <= 0) {
    ByAddress_.Erase(aAddress);
    return false;
  }
  if (aRetryAfter != nullptr) *aRetryAfter = std::max<int64_t>(1, (left + 999) / 1000);
  return entry->Count >= aMax;
}

// Drops the address's record, so its next failure opens a new window with a count of 1.
void TvxrHTTPOAuth2SignInFailures::Forget(const std::string& aAddress)
{
  rtl::LockGuard guard(Lock_);
  ByAddress_.Erase(aAddress);
}

// Counts one failure of the address. With a 60000 ms window, failures at 1000 and 50000 ms give a
// count of 2 in the window begun at 1000; one at 61000 ms opens a new window with a count of 1.
void TvxrHTTPOAuth2SignInFailures::Failed(const std::string& aAddress, int64_t aNow,
                                          int64_t aWindowMs)
{
  rtl::LockGuard guard(Lock_);
  // The records stand in the order their windows began: those that have passed go first.
  ByAddress_.DropExpired([&](const Entry& e) { return aNow - e.WindowStart >= aWindowMs; });
  // Within an open window only the count grows; the record keeps its place, so the order stays
  // that of the windows' beginnings.
  Entry* entry = ByAddress_.Find(aAddress);
  if (entry == nullptr || aNow - entry->WindowStart >= aWindowMs) {
    // A new window: the record goes to the back, so the front is the oldest window.
    entry = &ByAddress_.Touch(aAddress, MaxAddresses);
    *entry = Entry{aNow, 0};
  }
  // A new record starts at 0, so this makes its first failure count 1.
  ++entry->Count;
}

// The number of addresses with a record, passed or not yet swept.
size_t TvxrHTTPOAuth2SignInFailures::Count()
{
  rtl::LockGuard guard(Lock_);
  return ByAddress_.Size();
}

// Forgets every address's failures at once.
void TvxrHTTPOAuth2SignInFailures::Clear()
{
  rtl::LockGuard guard(Lock_);
  ByAddress_.Clear();
}

namespace {
// A user name's key: 16 bytes of the digest of its text, so that an entry is small whatever
// names are sent.
std::string AccountKey(const std::string& aUser)
{
  // Only the first 16 bytes of the SHA-256 digest are kept, as raw bytes; two names differing only
  // in letter case give different keys.
  const TBytes digest = rtl::Hash(rtl::HashKind::SHA256, aUser.data(), aUser.size());
  return std::string(digest.begin(), digest.begin() + 16);
}
}  // namespace

// Both the check and the count: an admitted attempt is counted as a failure before its credentials
// are checked, and Succeeded takes that count back. A name is slowed only once its failures reach
// MaxFailures and only from a block that has itself tried it. With MaxFailures 5, the attempt
// after the fifth waits 1 s after the last one, the next 2 s, then 4 s, capped at MaxDelayMs. A
// refused attempt is not counted.
bool TvxrHTTPOAuth2AccountThrottle::Admit(const std::string& aUser, const std::string& aBlock,
                                          int64_t aNow, const Limits& aLimits, int64_t* aRetryAfter)
{
  const std::string account = AccountKey(aUser);
  const std::string pair = account + aBlock;
  rtl::LockGuard guard(Lock_);
  // Names idle for a whole window are forgotten, and a block's record of a name lives
  // BlockMemoryMs after its last try.
  Accounts_.DropExpired([&](const Account& a) { return aNow - a.Last >= aLimits.WindowMs; });
  Blocks_.DropExpired([&](const Block& b) { return aNow - b.Last >= aLimits.BlockMemoryMs; });
  if (const Account* known = Accounts_.Find(account);
      known != nullptr && known->Failures >= aLimits.MaxFailures && Blocks_.Find(pair) != nullptr) {
    // Slowed: 1 s after the sign-in that slowed the name, doubling with each further one.
    const int32_t doublings = std::min(known->Failures - aLimits.MaxFailures, 30);
    const int64_t delay = std::min<int64_t>(int64_t{1000} << doublings, aLimits.MaxDelayMs);
    if (aNow < known->Last + delay) {
      if (aRetryAfter != nullptr)
        *aRetryAfter = std::max<int64_t>(1, (known->Last + delay - aNow + 999) / 1000);
      return false;
    }
  }
  // The count and time of the name, and the record that this block tried it, are made or
  // refreshed; the caps bound how many are kept.
  Account& a = Accounts_.Touch(account, MaxAccounts);
  ++a.Failures;
  a.Last = aNow;
  Blocks_.Touch(pair, MaxBlocks).Last = aNow;
  return true;
}

// Takes back the count Admit made for this attempt and forgets that this block tried the name, so
// the block is no longer slowed for it. A name with 3 earlier failures and one success is left at
// 3; its record goes once the count reaches 0.
void TvxrHTTPOAuth2AccountThrottle::Succeeded(const std::string& aUser, const std::string& aBlock)
{
  const std::string account = AccountKey(aUser);
  rtl::LockGuard guard(Lock_);
  Blocks_.Erase(account + aBlock);
  if (Account* a = Accounts_.Find(account); a != nullptr && --a->Failures <= 0)
    Accounts_.Erase(account);
}

// The number of names being counted.
size_t TvxrHTTPOAuth2AccountThrottle::AccountCount()
{
  rtl::LockGuard guard(Lock_);
  return Accounts_.Size();
}

// The number of name-and-block records kept.
size_t TvxrHTTPOAuth2AccountThrottle::BlockCount()
{
  rtl::LockGuard guard(Lock_);
  return Blocks_.Size();
}

// Forgets every name and block record at once.
void TvxrHTTPOAuth2AccountThrottle::Clear()
{
  rtl::LockGuard guard(Lock_);
  Accounts_.Clear();
  Blocks_.Clear();
}

// ---------------------------------------------------------------------------------------------
// The base

TvxrHTTPComponentServer_OAuth2_Base::TvxrHTTPComponentServer_OAuth2_Base()
    : NowMs([] {
        // The default clock: wall-clock milliseconds since the epoch, the scale that the request
        // and token times and expiries of this file are kept in.
        return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
      })
{}

// True means the request is taken without any answer. For example "/favicon.ico?v=2" is taken, as
// the query is cut off before the comparison.
bool TvxrHTTPComponentServer_OAuth2_Base::DoProcessHTTP(TvxrWSConnection*,
                                                        const rtl::StringList& aHeaders,
                                                        const TBytes*)
{
  // The browser's icon request: taken, and nothing is sent.
  const std::string target = GetRequestTarget(aHeaders);
  const std::string path = target.substr(0, target.find('?'));
  return path == "/favicon.ico" || path == "favicon.ico";
}

// True when the OnOAuth2BeforeRequest handler set cancel; Answer then takes the request without a
// reply, and IsOAuth2TokenValid takes it as valid without looking at the token.
bool TvxrHTTPComponentServer_OAuth2_Base::DoBeforeRequest(TvxrWSConnection* aConnection,
                                                          const rtl::StringList* aHeaders)
{
  if (!OnOAuth2BeforeRequest) return false;
  bool cancel = false;
  OnOAuth2BeforeRequest(this, aConnection, aHeaders, cancel);
  return cancel;
}

// The request body as text, or false with aReply holding the answer to send. A body handed in
// (aBody) is only checked against MaxBodySize. Otherwise the Content-Length decides: a body above
// MaxBodySize, a malformed length, or a Transfer-Encoding without a length is refused before
// anything is read; a zero or missing length means an empty body.
bool TvxrHTTPComponentServer_OAuth2_Base::DoReadBody(TvxrWSConnection* aConnection,
                                                     const rtl::StringList& aHeaders,
                                                     const TBytes* aBody, std::string& aText,
                                                     TvxrHTTPOAuth2Reply& aReply)
{
  aText.clear();
  if (aBody != nullptr) {
    if (static_cast<int64_t>(aBody->size()) > MaxBodySize) {
      OAuth2ErrorReply(aReply, "invalid_request", texts::OAuth2BodyTooLarge);
      return false;
    }
    aText.assign(aBody->begin(), aBody->end());
    return true;
  }
  // A negative length is taken as no Content-Length header.
  int64_t length = -1;
  try {
    length = GetContentLength(aHeaders);
  } catch (const Exception&) {
    OAuth2ErrorReply(aReply, "invalid_request", "Invalid Content-Length");
    return false;
  }
  if (length > MaxBodySize) {
    OAuth2ErrorReply(aReply, "invalid_request", texts::OAuth2BodyTooLarge);
    return false;
  }
  if (length < 0 && std::any_of(aHeaders.begin(), aHeaders.end(), [](const std::string& line) {
        return StartsWithText(line, "Transfer-Encoding:");
      })) {
    // A body without a length is not read: its sender is told to give one.
    PlainReply(aReply, 411, "Length Required");
    return false;
  }
  // Reached with a length of 0, or with no length and no Transfer-Encoding: the request has an
  // empty body.
  if (length <= 0) return true;
  // The body can only be read from an Indy connection's IO handler; any other connection gets an
  // error answer.
  auto* indy = dynamic_cast<TvxrWSConnection_Indy*>(aConnection);
  const std::shared_ptr<net::IOHandler> io = indy != nullptr ? indy->GetTCPConnection() : nullptr;
  if (!io) {
    OAuth2ErrorReply(aReply, "invalid_request", "No request body");
    return false;
  }
  // The header block is still in the input: skip it, then wait for the body's bytes.
  std::string line;
  // ExtractLine fails once the buffered input has no more lines, so a header block without its
  // blank line ends in an error.
  for (;;) {
    if (!io->ExtractLine(line)) {
      OAuth2ErrorReply(aReply, "invalid_request", "No request body");
      return false;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
  }
  // A negative BodyTimeOut counts as 0, so only the bytes already buffered can make up the body.
  const uint64_t deadline = rtl::MonotonicMs() + static_cast<uint64_t>(std::max(0, BodyTimeOut));
  while (static_cast<int64_t>(io->InputSize()) < length) {
    const uint64_t now = rtl::MonotonicMs();
    if (now >= deadline) break;
    // Each wait lasts at most 1 s, so the deadline is checked again: a BodyTimeOut of 2500 ms
    // waits 1000, 1000 and 500 ms at most.
    const net::IOHandler::WaitResult result =
        io->WaitForData(static_cast<int>(std::min<uint64_t>(deadline - now, 1000)));
    if (result == net::IOHandler::WaitResult::PeerClosed ||
        result == net::IOHandler::WaitResult::Closed) {
      break;
    }
  }
  if (static_cast<int64_t>(io->InputSize()) < length) {
    OAuth2ErrorReply(aReply, "invalid_request", "Incomplete request body");
    return false;
  }
  // Exactly the declared length is taken; any bytes after it stay in the input.
  const TBytes body = io->ExtractInput(static_cast<size_t>(length));
  aText.assign(body.begin(), body.end());
  return true;
}

// Writes the reply on the connection. A Location makes it a redirect with the reply's headers; a
// Status of 0 or below sends nothing, which is how a request taken without an answer ends. A
// connection that is not an Indy connection gets nothing.
void TvxrHTTPComponentServer_OAuth2_Base::SendReply(TvxrWSConnection* aConnection,
                                                    const TvxrHTTPOAuth2Reply& aReply)
{
  auto* connection = dynamic_cast<TvxrWSConnection_Base_Indy*>(aConnection);
  if (connection == nullptr) return;
  if (!aReply.Location.empty()) {
    connection->DoSendHTTPRedirect(aReply.Location, &aReply.Headers);
    return;
  }
  if (aReply.Status <= 0) return;
  rtl::StringList lines;
  if (!aReply.ContentType.empty()) lines.Add("Content-Type: " + aReply.ContentType);
  lines.AddStrings(aReply.Headers);
  // On HTTP/2 the status, header lines and body go through DoHTTP2SendResponse; the status text is
  // not sent there.
  if (connection->GetTransport() == trpHTTP2) {
    rtl::MemoryStream body(TBytes(aReply.Content.begin(), aReply.Content.end()));
    connection->DoHTTP2SendResponse(aReply.Status, lines, &body, 0, 0, nullptr, std::string());
    return;
  }
  // The connection's lock is held while the whole reply is written, so that writes taking the same
  // lock cannot come between its lines.
  std::lock_guard lock(connection->GetLock());
  connection->DoWriteBufferOpen();
  try {
    connection->DoWriteString(
        rtl::Format("HTTP/1.1 %d %s", static_cast<int>(aReply.Status), aReply.StatusText.c_str()));
    for (const std::string& line : lines) connection->DoWriteString(line);
    connection->DoWriteString("Content-Length: " + std::to_string(aReply.Content.size()));
    // Every HTTP/1.1 reply asks for the connection to be closed after it.
    connection->DoWriteString("Connection: close");
    connection->DoWriteString(HTTPServerHeader);
    connection->DoWriteString("");
    if (!aReply.Content.empty())
      connection->DoWriteBytes(TBytes(aReply.Content.begin(), aReply.Content.end()));
  } catch (...) {
    // The write buffer opened above is closed on the failing path as well, and then the exception
    // goes on to the caller.
    try {
      connection->DoWriteBufferClose();
    } catch (...) {
    }
    throw;
  }
  connection->DoWriteBufferClose();
}

// ---------------------------------------------------------------------------------------------
// Options

void TvxrHTTPOAuth2Server_Authorization::Assign(const rtl::Persistent& source)
{
  // Copies the settings of another object of this type; any other source goes to
  // rtl::Persistent::Assign.
  if (const auto* s = dynamic_cast<const TvxrHTTPOAuth2Server_Authorization*>(&source)) {
    Enabled = s->Enabled;
    URL = s->URL;
  } else {
    rtl::Persistent::Assign(source);
  }
}

void TvxrHTTPOAuth2Server_Token::Assign(const rtl::Persistent& source)
{
  // Copies the settings of another object of this type; any other source goes to
  // rtl::Persistent::Assign.
  if (const auto* s = dynamic_cast<const TvxrHTTPOAuth2Server_Token*>(&source)) {
    Enabled = s->Enabled;
    URL = s->URL;
  } else {
    rtl::Persistent::Assign(source);
  }
}

void TvxrHTTPOAuth2Server_Options::Assign(const rtl::Persistent& source)
{
  // The nested options are copied by their own Assign, the limits and lifetimes field by field.
  if (const auto* s = dynamic_cast<const TvxrHTTPOAuth2Server_Options*>(&source)) {
    Authorization.Assign(s->Authorization);
    Token.Assign(s->Token);
    CodeLifetime = s->CodeLifetime;
    MaxPendingRequests = s->MaxPendingRequests;
    MaxPendingPerAddress = s->MaxPendingPerAddress;
    PendingLifetime = s->PendingLifetime;
    MaxSignInFailures = s->MaxSignInFailures;
    MaxAddressSignInFailures = s->MaxAddressSignInFailures;
    SignInFailureWindow = s->SignInFailureWindow;
    MaxAccountSignInFailures = s->MaxAccountSignInFailures;
    MaxAccountDelay = s->MaxAccountDelay;
    AccountBlockMemory = s->AccountBlockMemory;
    RefreshTokenLifetime = s->RefreshTokenLifetime;
    AllowPlainPKCE = s->AllowPlainPKCE;
  } else {
    rtl::Persistent::Assign(source);
  }
}

// ---------------------------------------------------------------------------------------------
// Tokens and requests

int64_t TvxrHTTPOAuth2AccessToken::GetExpiresIn(int64_t aNow) const
{
  // Whole seconds left, rounded down, or -1 once Expires is reached. With Expires 1999 ms ahead
  // the answer is 1; with 999 ms ahead it is 0, which IsOAuth2TokenValid already treats as run
  // out.
  return Expires > aNow ? (Expires - aNow) / 1000 : -1;
}

// A new access token and a new refresh token, both expiring at aExpires.
void TvxrHTTPOAuth2AccessToken::DoNewToken(int64_t aExpires)
{
  AccessToken = NewToken64();
  RefreshToken = NewToken64();
  Expires = aExpires;
}

// Only the access token is new; the refresh token is kept, and IssueTokensLocked replaces it
// itself when it rotates.
void TvxrHTTPOAuth2AccessToken::DoRefreshToken(int64_t aExpires)
{
  AccessToken = NewToken64();
  Expires = aExpires;
}

// The ID is what the sign-in page carries back in its form ({%request.id%}), and what DoSignIn
// looks the request up by.
TvxrHTTPOAuth2Request::TvxrHTTPOAuth2Request()
{
  ID = NewToken64();
}

const std::string& TvxrHTTPOAuth2Request::GetAuthorizationCode()
{
  // 128 random bits (RFC 6749 §10.10); a GUID holds only 122.
  if (AuthorizationCode.empty()) AuthorizationCode = rtl::HexOf(rtl::RandomBytes(16));
  return AuthorizationCode;
}

// The request's app gives the token lifetime in seconds: with ExpiresIn 3600 the token expires
// 3,600,000 ms after aNow. The product is taken in 64 bits, so a large ExpiresIn does not
// overflow.
void TvxrHTTPOAuth2Request::NewToken(int64_t aNow)
{
  if (!App) throw Exception(texts::OAuth2AppNotAssigned);
  Token.DoNewToken(aNow + int64_t{App->ExpiresIn} * 1000);
}

// As NewToken, but the refresh token is kept.
void TvxrHTTPOAuth2Request::RefreshToken(int64_t aNow)
{
  if (!App) throw Exception(texts::OAuth2AppNotAssigned);
  Token.DoRefreshToken(aNow + int64_t{App->ExpiresIn} * 1000);
}

namespace {
// Indexes aRequest under key, a text of the request itself. An entry of the same text that
// another request holds goes first: a kept key would still view that request's text.
void Put(std::unordered_map<std::string_view, TvxrHTTPOAuth2Requests::ItemPtr>& index,
         const std::string& key, const TvxrHTTPOAuth2Requests::ItemPtr& aRequest)
{
  // emplace alone would leave an existing entry of the same text in place, its key still viewing
  // the other request's string; erasing first makes the key view this request's own text.
  index.erase(key);
  index.emplace(std::string_view(key), aRequest);
}
}  // namespace

// Each key is dropped only where it still maps to this request, so a request that has since taken
// the same text keeps its entry. The retired index owns its keys and is of another type, so it is
// handled on its own.
void TvxrHTTPOAuth2Requests::Unindex(const TvxrHTTPOAuth2Request& r)
{
  const auto drop = [&r](Index& index, const std::string& key) {
    const auto it = index.find(key);
    if (it != index.end() && it->second.get() == &r) index.erase(it);
  };
  drop(ByID_, r.ID);
  drop(ByCode_, r.AuthorizationCode);
  drop(ByAccess_, r.Token.AccessToken);
  drop(ByRefresh_, r.Token.RefreshToken);
  drop(ByFamily_, r.RefreshFamily);
  const auto it = ByRetired_.find(r.RetiredRefreshToken);
  if (it != ByRetired_.end() && it->second.get() == &r) ByRetired_.erase(it);
}

// A new random key per store: family tokens made by another store instance do not verify here.
TvxrHTTPOAuth2Requests::TvxrHTTPOAuth2Requests() : FamilyKey_(rtl::RandomBytes(32)) {}

// A family token: the 12-byte family, the generation as 4 big-endian bytes (generation 258 gives
// 00 00 01 02) and the first 16 bytes of their HMAC-SHA256 under FamilyKey_, 32 bytes in hex.
// FindByEarlierRefreshTokenLocked reads the same layout back.
std::string TvxrHTTPOAuth2Requests::FamilyToken(std::string_view aFamily,
                                                uint32_t aGeneration) const
{
  TBytes bytes(aFamily.begin(), aFamily.end());
  for (int shift = 24; shift >= 0; shift -= 8)
    bytes.push_back(static_cast<uint8_t>(aGeneration >> shift));
  const TBytes check = rtl::Hmac(rtl::HashKind::SHA256, FamilyKey_, bytes);
  bytes.insert(bytes.end(), check.begin(), check.begin() + 16);
  return rtl::HexOf(bytes);
}

// A family of 12 random bytes that no request in ByFamily_ holds yet; the caller holds Lock.
std::string TvxrHTTPOAuth2Requests::NewFamilyLocked()
{
  for (;;) {
    const TBytes random = rtl::RandomBytes(12);
    std::string family(random.begin(), random.end());
    if (ByFamily_.find(family) == ByFamily_.end()) return family;
  }
}

// Whether the store still indexes this very object: a pending request by its ID, an issued one by
// its refresh token, access token or code. A request removed from the store fails this even while
// other holders keep it alive, which is how the order list tells live entries from stale ones.
bool TvxrHTTPOAuth2Requests::Held(const ItemPtr& aRequest)
{
  const TvxrHTTPOAuth2Request& r = *aRequest;
  const auto in = [&aRequest](const Index& index, const std::string& key) {
    const auto it = index.find(key);
    return it != index.end() && it->second == aRequest;
  };
  return IsPending(r) ? in(ByID_, r.ID)
                      : in(ByRefresh_, r.Token.RefreshToken) ||
                            in(ByAccess_, r.Token.AccessToken) || in(ByCode_, r.AuthorizationCode);
}

// The per-address count is erased at 0, so PendingByAddress_ holds only addresses with pending
// requests and max_element in AdmitPending looks at those alone.
void TvxrHTTPOAuth2Requests::LeavePending(const TvxrHTTPOAuth2Request& r)
{
  --Pending_;
  const auto it = PendingByAddress_.find(r.ClientAddress);
  if (it != PendingByAddress_.end() && --it->second <= 0) PendingByAddress_.erase(it);
}

// Adds a request without any limit. A pending one is indexed by ID and counted per address; any
// other is counted as issued and indexed by the tokens it has, an empty token being left out.
void TvxrHTTPOAuth2Requests::Add(const ItemPtr& aRequest)
{
  rtl::LockGuard guard(Lock);
  const TvxrHTTPOAuth2Request& r = *aRequest;
  if (IsPending(r)) {
    Put(ByID_, r.ID, aRequest);
    ++Pending_;
    ++PendingByAddress_[r.ClientAddress];
    PendingOrder_.push_back(aRequest);
    return;
  }
  ++Issued_;
  if (!r.Token.AccessToken.empty()) Put(ByAccess_, r.Token.AccessToken, aRequest);
  if (!r.Token.RefreshToken.empty()) Put(ByRefresh_, r.Token.RefreshToken, aRequest);
}

// Admits a new pending request. Requests past aMaxAgeMs are pruned first. An address already
// holding aMaxPerAddress is refused, and nothing is dropped for it. While the table is full, the
// address holding most gives up its oldest: with a limit of 3, A holding 2 and B holding 1, a
// request from C drops A's oldest and is admitted.
TvxrHTTPOAuth2Requests::Admission TvxrHTTPOAuth2Requests::AdmitPending(const ItemPtr& aRequest,
                                                                       int64_t aNow,
                                                                       int64_t aMaxAgeMs,
                                                                       int64_t aMaxPending,
                                                                       int64_t aMaxPerAddress)
{
  rtl::LockGuard guard(Lock);
  PrunePendingLocked(aNow, aMaxAgeMs);
  const auto own = PendingByAddress_.find(aRequest->ClientAddress);
  if (own != PendingByAddress_.end() && own->second >= aMaxPerAddress)
    return Admission::AddressFull;
  while (Pending_ > 0 && Pending_ >= aMaxPending) {
    // The table is full: the address that holds most gives up its oldest.
    const auto heaviest =
        std::max_element(PendingByAddress_.begin(), PendingByAddress_.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
    if (heaviest == PendingByAddress_.end()) break;
    const std::string address = heaviest->first;
    bool dropped = false;
    // PendingOrder_ takes each request at the back when it is admitted, so this walk meets the
    // address's oldest request first.
    for (auto it = PendingOrder_.begin(); it != PendingOrder_.end(); ++it) {
      const ItemPtr r = it->lock();
      if (!r || !IsPending(*r) || !Held(r) || r->ClientAddress != address) continue;
      LeavePending(*r);
      Unindex(*r);
      PendingOrder_.erase(it);
      dropped = true;
      break;
    }
    if (!dropped) break;
  }
  // Entries of requests that left otherwise wait in the order list until they reach its front;
  // past twice the pending count they are swept, so the list stays as small as the table.
  if (PendingOrder_.size() > static_cast<size_t>(2 * Pending_ + 64)) {
    std::deque<std::weak_ptr<TvxrHTTPOAuth2Request>> live;
    for (const auto& weak : PendingOrder_) {
      const ItemPtr r = weak.lock();
      if (r && IsPending(*r) && Held(r)) live.push_back(weak);
    }
    PendingOrder_.swap(live);
  }
  Put(ByID_, aRequest->ID, aRequest);
  ++Pending_;
  ++PendingByAddress_[aRequest->ClientAddress];
  PendingOrder_.push_back(aRequest);
  return Admission::Admitted;
}

bool TvxrHTTPOAuth2Requests::Remove(const ItemPtr& aRequest)
{
  rtl::LockGuard guard(Lock);
  return RemoveLocked(aRequest);
}

// False for a request the store no longer holds, so a second removal changes no counter. The
// caller holds Lock.
bool TvxrHTTPOAuth2Requests::RemoveLocked(const ItemPtr& aRequest)
{
  if (!Held(aRequest)) return false;
  if (IsPending(*aRequest)) {
    LeavePending(*aRequest);
  } else {
    --Issued_;
  }
  Unindex(*aRequest);
  return true;
}

namespace {
// A copy of the shared pointer, so the request outlives the lock even if another thread removes
// it.
TvxrHTTPOAuth2Requests::ItemPtr Find(
    const std::unordered_map<std::string_view, TvxrHTTPOAuth2Requests::ItemPtr>& index,
    const std::string& key)
{
  const auto it = index.find(key);
  return it == index.end() ? nullptr : it->second;
}
}  // namespace

TvxrHTTPOAuth2Requests::ItemPtr TvxrHTTPOAuth2Requests::GetRequestByID(const std::string& aID)
{
  rtl::LockGuard guard(Lock);
  return Find(ByID_, aID);
}

TvxrHTTPOAuth2Requests::ItemPtr TvxrHTTPOAuth2Requests::GetRequestByAuthorizationCode(
    const std::string& aCode)
{
  rtl::LockGuard guard(Lock);
  return Find(ByCode_, aCode);
}

// The caller holds Lock, as in the code exchange where the look-up and what follows are one step.
TvxrHTTPOAuth2Requests::ItemPtr TvxrHTTPOAuth2Requests::FindByCodeLocked(const std::string& aCode)
{
  return Find(ByCode_, aCode);
}

// The current refresh token's request; the caller holds Lock.
TvxrHTTPOAuth2Requests::ItemPtr TvxrHTTPOAuth2Requests::FindByRefreshTokenLocked(
    const std::string& aRefreshToken)
{
  return Find(ByRefresh_, aRefreshToken);
}

// The grant whose earlier refresh token this is, or null. A refresh token retired before any
// family is found by its text. Otherwise it must be 64 lowercase hex digits; its first 12 bytes
// name the family and the next 4 the generation. Only a generation below the grant's current one
// counts, and only if the token made anew for it is the same, so a made-up token with a known
// family is not taken as earlier. With current generation 3, a token of generation 1 gives the
// grant.
TvxrHTTPOAuth2Requests::ItemPtr TvxrHTTPOAuth2Requests::FindByEarlierRefreshTokenLocked(
    const std::string& aRefreshToken)
{
  if (const auto it = ByRetired_.find(aRefreshToken); it != ByRetired_.end()) return it->second;
  // A family's token: its family and generation read from it, then its check value made anew.
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  if (aRefreshToken.size() != 64) return nullptr;
  std::string bytes;
  for (size_t i = 0; i < 32; ++i) {
    const int high = digit(aRefreshToken[2 * i]);
    const int low = digit(aRefreshToken[2 * i + 1]);
    if (high < 0 || low < 0) return nullptr;
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  const ItemPtr grant = Find(ByFamily_, bytes.substr(0, 12));
  if (!grant) return nullptr;
  uint32_t generation = 0;
  for (size_t i = 12; i < 16; ++i) generation = (generation << 8) | static_cast<uint8_t>(bytes[i]);
  if (generation >= grant->RefreshGeneration) return nullptr;
  const bool issued =
      rtl::ConstantTimeEqual(FamilyToken(grant->RefreshFamily, generation), aRefreshToken);
  return issued ? grant : nullptr;
}

// The caller holds Lock; a request dropped from the store is never awaiting, even if its state
// still says so.
bool TvxrHTTPOAuth2Requests::IsAwaitingSignInLocked(const ItemPtr& aRequest)
{
  return aRequest->CurrentState == oat2RequestAuthorization && Held(aRequest);
}

// The request of a current refresh token.
TvxrHTTPOAuth2Requests::ItemPtr TvxrHTTPOAuth2Requests::GetRequestByRefreshToken(
    const std::string& aRefreshToken)
{
  rtl::LockGuard guard(Lock);
  return Find(ByRefresh_, aRefreshToken);
}

// The request of a current access token; one forgotten on expiry is not found.
TvxrHTTPOAuth2Requests::ItemPtr TvxrHTTPOAuth2Requests::GetRequestByAccessToken(
    const std::string& aAccessToken)
{
  rtl::LockGuard guard(Lock);
  return Find(ByAccess_, aAccessToken);
}

// The code for a request awaiting sign-in, or "" for any other. The state changes under the lock,
// so of two concurrent sign-ins only the first gets the code. CodeIssued starts the code's
// lifetime, which DoCodeExchange checks.
std::string TvxrHTTPOAuth2Requests::IssueCode(const ItemPtr& aRequest, int64_t aNow)
{
  rtl::LockGuard guard(Lock);
  if (!IsAwaitingSignInLocked(aRequest)) return {};
  TvxrHTTPOAuth2Request& r = *aRequest;
  r.CurrentState = oat2AuthorizationCode;
  r.CodeIssued = aNow;
  if (r.AuthorizationCode.empty()) {
    r.GetAuthorizationCode();
    Put(ByCode_, r.AuthorizationCode, aRequest);
  }
  return r.AuthorizationCode;
}

void TvxrHTTPOAuth2Requests::IssueTokens(const ItemPtr& aRequest, int64_t aNow, bool aRefresh)
{
  rtl::LockGuard guard(Lock);
  IssueTokensLocked(aRequest, aNow, aRefresh);
}

// Gives the request new tokens; the caller holds Lock. A refresh with aRotate also makes the next
// refresh token of the family; a refresh without it changes only the access token. A code exchange
// moves the request from pending to issued and makes both tokens, with aRotate the first of a
// family. RefreshUsed restarts the refresh token's lifetime each time.
void TvxrHTTPOAuth2Requests::IssueTokensLocked(const ItemPtr& aRequest, int64_t aNow, bool aRefresh,
                                               bool aRotate)
{
  TvxrHTTPOAuth2Request& r = *aRequest;
  // Every key leaves its index before its text changes.
  const auto drop = [&r](Index& index, const std::string& key) {
    const auto it = index.find(key);
    if (it != index.end() && it->second.get() == &r) index.erase(it);
  };
  drop(ByAccess_, r.Token.AccessToken);
  r.RefreshUsed = aNow;
  // Without a family (a token added by AddToken, or one issued without rotation), the old token is
  // kept in ByRetired_ and a family begins at generation 0; otherwise the generation goes up by
  // one, making the former token an earlier one.
  if (aRefresh && aRotate) {
    // The used refresh token dies. A token of the family is known again by what it carries; one
    // of no family is kept, the grant's only such one.
    drop(ByRefresh_, r.Token.RefreshToken);
    if (r.RefreshFamily.empty()) {
      if (!r.Token.RefreshToken.empty()) {
        r.RetiredRefreshToken = r.Token.RefreshToken;
        ByRetired_[r.RetiredRefreshToken] = aRequest;
      }
      r.RefreshFamily = NewFamilyLocked();
      r.RefreshGeneration = 0;
      Put(ByFamily_, r.RefreshFamily, aRequest);
    } else {
      ++r.RefreshGeneration;
    }
    r.RefreshToken(aNow);
    r.Token.RefreshToken = FamilyToken(r.RefreshFamily, r.RefreshGeneration);
  } else if (aRefresh) {
    r.RefreshToken(aNow);
  } else {
    drop(ByRefresh_, r.Token.RefreshToken);
    // A pending request stops counting as pending and starts counting as issued; its ID is no
    // longer looked up.
    if (IsPending(r)) {
      drop(ByID_, r.ID);
      LeavePending(r);
      ++Issued_;
    }
    r.CurrentState = oat2AccessToken;
    r.NewToken(aNow);
    if (aRotate) {
      // The first of a family of refresh tokens.
      drop(ByFamily_, r.RefreshFamily);
      r.RefreshFamily = NewFamilyLocked();
      r.RefreshGeneration = 0;
      r.Token.RefreshToken = FamilyToken(r.RefreshFamily, 0);
      Put(ByFamily_, r.RefreshFamily, aRequest);
    }
    // The response type and state are not needed once tokens exist; shrink_to_fit gives back their
    // memory.
    r.Response_Type.clear();
    r.Response_Type.shrink_to_fit();
    r.State.clear();
    r.State.shrink_to_fit();
  }
  // The new access and refresh texts are indexed last, after each old key has left.
  Put(ByAccess_, r.Token.AccessToken, aRequest);
  Put(ByRefresh_, r.Token.RefreshToken, aRequest);
}

// Only the access token leaves its index; the request stays counted and its refresh token stays
// usable.
void TvxrHTTPOAuth2Requests::ForgetAccessToken(const ItemPtr& aRequest)
{
  rtl::LockGuard guard(Lock);
  const auto it = ByAccess_.find(aRequest->Token.AccessToken);
  if (it != ByAccess_.end() && it->second == aRequest) ByAccess_.erase(it);
}

int64_t TvxrHTTPOAuth2Requests::PrunePending(int64_t aNow, int64_t aMaxAgeMs)
{
  rtl::LockGuard guard(Lock);
  return PrunePendingLocked(aNow, aMaxAgeMs);
}

// Drops pending requests older than aMaxAgeMs, oldest first, and returns how many stay pending.
// Stale list entries (gone, no longer pending, or no longer held) are only popped. The walk stops
// at the first live request younger than the limit: with 600000 ms, one created at 0 is pruned at
// 600000.
int64_t TvxrHTTPOAuth2Requests::PrunePendingLocked(int64_t aNow, int64_t aMaxAgeMs)
{
  while (!PendingOrder_.empty()) {
    const ItemPtr front = PendingOrder_.front().lock();
    if (front && IsPending(*front) && Held(front)) {
      if (aNow - front->Created < aMaxAgeMs) break;
      LeavePending(*front);
      Unindex(*front);
    }
    PendingOrder_.pop_front();
  }
  return Pending_;
}

// The count of an address key as OAuth2AddressKey makes it.
int64_t TvxrHTTPOAuth2Requests::PendingCount(const std::string& aAddress)
{
  rtl::LockGuard guard(Lock);
  const auto it = PendingByAddress_.find(aAddress);
  return it == PendingByAddress_.end() ? 0 : it->second;
}

// Pending and issued requests together.
int64_t TvxrHTTPOAuth2Requests::Count()
{
  rtl::LockGuard guard(Lock);
  return Pending_ + Issued_;
}

int64_t TvxrHTTPOAuth2Requests::PendingCount()
{
  rtl::LockGuard guard(Lock);
  return Pending_;
}

// The indexes are swapped out under the lock and emptied after it, so freeing requests happens
// outside the critical section.
void TvxrHTTPOAuth2Requests::Clear()
{
  Index id, code, access, refresh, family;
  std::unordered_map<std::string, ItemPtr> retired;
  {
    rtl::LockGuard guard(Lock);
    id.swap(ByID_);
    code.swap(ByCode_);
    access.swap(ByAccess_);
    refresh.swap(ByRefresh_);
    family.swap(ByFamily_);
    retired.swap(ByRetired_);
    PendingOrder_.clear();
    PendingByAddress_.clear();
    Pending_ = 0;
    Issued_ = 0;
  }
  // The keys are views of the requests' texts: the indexes go before the requests.
  code.clear();
  access.clear();
  refresh.clear();
  family.clear();
  retired.clear();
  id.clear();
}

// ---------------------------------------------------------------------------------------------
// The authorization server

TvxrHTTPComponentServer_OAuth2::~TvxrHTTPComponentServer_OAuth2()
{
  // The request indexes are emptied before the server's other members go.
  Requests_.Clear();
}

// False leaves the request to others; true means it was answered here, or taken without an answer.
bool TvxrHTTPComponentServer_OAuth2::DoProcessHTTP(TvxrWSConnection* aConnection,
                                                   const rtl::StringList& aHeaders,
                                                   const TBytes* aBody)
{
  TvxrHTTPOAuth2Reply reply;
  if (!Answer(aConnection, aHeaders, aBody, reply)) return false;
  SendReply(aConnection, reply);
  return true;
}

// Routes a request: the favicon, then OnOAuth2BeforeRequest, then the authorization URL (GET or
// POST) and the token URL (POST only). True with an empty reply means taken and nothing to send;
// false means none of these.
bool TvxrHTTPComponentServer_OAuth2::Answer(TvxrWSConnection* aConnection,
                                            const rtl::StringList& aHeaders, const TBytes* aBody,
                                            TvxrHTTPOAuth2Reply& aReply)
{
  aReply = {};
  if (TvxrHTTPComponentServer_OAuth2_Base::DoProcessHTTP(aConnection, aHeaders, aBody)) return true;
  if (DoBeforeRequest(aConnection, &aHeaders)) return true;
  const TvxrHTTPOAuth2Server_Options& o = OAuth2Options_;
  const bool pageGet = IsRequestFor(aHeaders, "GET", o.Authorization.URL);
  const bool pagePost = IsRequestFor(aHeaders, "POST", o.Authorization.URL);
  if (o.Authorization.Enabled && (pageGet || pagePost)) {
    // The authorization request's parameters come from the query; a POST that is no sign-in adds
    // its form's after them.
    TvxrQueryPairs params = DecodeQueryPairs(GetQueryString(aHeaders));
    // Credentials never come from a URL, which logs and histories keep: the sign-in is the
    // form's POST body alone, and a URL that carries one is refused unread.
    if (HasQueryName(params, "username") || HasQueryName(params, "password") ||
        rtl::SameText(QueryValue(params, "request_type"), "sign-in")) {
      ErrorPage(aReply, texts::OAuth2CredentialsNotInBody);
      return true;
    }
    if (pagePost) {
      std::string body;
      // When the body cannot be read, aReply already holds the error answer.
      if (!DoReadBody(aConnection, aHeaders, aBody, body, aReply)) return true;
      const TvxrQueryPairs form = DecodeQueryPairs(body);
      if (rtl::SameText(QueryValue(form, "request_type"), "sign-in")) {
        DoSignIn(aConnection, form, aReply);
        return true;
      }
      params.insert(params.end(), form.begin(), form.end());
    }
    DoAuthorizationPage(aConnection, params, aReply);
    return true;
  }
  // The token endpoint reads its parameters from the POST body alone.
  if (o.Token.Enabled && IsRequestFor(aHeaders, "POST", o.Token.URL)) {
    std::string body;
    if (!DoReadBody(aConnection, aHeaders, aBody, body, aReply)) return true;
    DoTokenEndpoint(aConnection, aHeaders, DecodeQueryPairs(body), aReply);
    return true;
  }
  return false;
}

std::string TvxrHTTPComponentServer_OAuth2_Base::GetClientAddress(TvxrWSConnection* aConnection)
{
  // "" without a connection; each limit keyed by address then counts all such requests together.
  return aConnection != nullptr ? aConnection->GetIP() : std::string();
}

// Sends the error back to the client's redirect URI. The error code goes as it is, the description
// and state URL-encoded: state "xyz" gives "?error=access_denied&error_description=...&state=xyz".
void TvxrHTTPComponentServer_OAuth2::ErrorRedirect(const TvxrHTTPOAuth2Request& aRequest,
                                                   const std::string& aError,
                                                   const std::string& aDescription,
                                                   TvxrHTTPOAuth2Reply& aReply)
{
  std::string query = "error=" + aError;
  if (!aDescription.empty()) query += "&error_description=" + URLEncodeText(aDescription);
  if (!aRequest.State.empty()) query += "&state=" + URLEncodeText(aRequest.State);
  aReply = {};
  aReply.Location = WithQuery(aRequest.Redirect_URI, query);
  aReply.Headers.Add("Cache-Control: no-store");
}

namespace {

// RFC 7636 §4.1: 43 to 128 characters of [A-Z] [a-z] [0-9] "-" "." "_" "~" (a verifier, and so
// a plain challenge).
bool IsPKCEText(const std::string& aText)
{
  // For example a verifier of 42 characters, or one holding "+", is refused.
  if (aText.size() < 43 || aText.size() > 128) return false;
  return std::all_of(aText.begin(), aText.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~';
  });
}

// RFC 7636 §4.2: an S256 challenge is the base64url form of a SHA-256 digest, 43 characters of
// [A-Z] [a-z] [0-9] "-" "_". Any other text matches no verifier: its code could never be
// exchanged.
bool IsS256Challenge(const std::string& aText)
{
  // A SHA-256 digest is 32 bytes; base64 makes 44 characters with one "=" of padding, and without
  // it 43.
  return aText.size() == 43 && std::all_of(aText.begin(), aText.end(), [](unsigned char c) {
           return std::isalnum(c) != 0 || c == '-' || c == '_';
         });
}

// BASE64URL(SHA256(ASCII(verifier))) without padding.
std::string S256(const std::string& aVerifier)
{
  // Base64 is made base64url by dropping the padding and replacing "+" and "/" with "-" and "_".
  std::string text =
      rtl::Base64Encode(rtl::Hash(rtl::HashKind::SHA256, aVerifier.data(), aVerifier.size()));
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

// Retry-After is at least 1 s.
void TooManyRequests(TvxrHTTPOAuth2Reply& aReply, int64_t aRetryAfter)
{
  PlainReply(aReply, 429, texts::OAuth2TooManyRequests);
  aReply.Headers.Add("Retry-After: " + std::to_string(std::max<int64_t>(1, aRetryAfter)));
}

// Names are compared without regard to letter case.
size_t CountName(const TvxrQueryPairs& aPairs, std::string_view aName)
{
  return static_cast<size_t>(std::count_if(aPairs.begin(), aPairs.end(), [&](const auto& pair) {
    return rtl::SameText(pair.first, aName);
  }));
}

}  // namespace

// Builds the sign-in page for an authorization request. Checks run in order: until the client and
// its redirect URI are known good, failures end on a 404 or an error page; after that they go back
// to the redirect URI. The request is admitted to the pending table last, only once the page
// exists, so a refused or failed request holds no place there.
void TvxrHTTPComponentServer_OAuth2::DoAuthorizationPage(TvxrWSConnection* aConnection,
                                                         const TvxrQueryPairs& aParams,
                                                         TvxrHTTPOAuth2Reply& aReply)
{
  // A bare GET of the authorization URL is answered 404.
  if (aParams.empty()) return NotFound(aReply);
  // RFC 6749 §3.1: a parameter is sent once. A client or redirect URI named twice leaves no
  // known-good target, so that one ends on an error page.
  if (CountName(aParams, "client_id") > 1 || CountName(aParams, "redirect_uri") > 1) {
    return ErrorPage(
        aReply, rtl::Format(texts::OAuth2RepeatedParameter,
                            CountName(aParams, "client_id") > 1 ? "client_id" : "redirect_uri"));
  }
  auto request = std::make_shared<TvxrHTTPOAuth2Request>();
  request->Response_Type = QueryValue(aParams, "response_type");
  request->Client_Id = QueryValue(aParams, "client_id");
  request->Redirect_URI = QueryValue(aParams, "redirect_uri");
  request->Scope = QueryValue(aParams, "scope");
  request->State = QueryValue(aParams, "state");
  const std::shared_ptr<TvxrHTTPOAuthApp> app = GetAppByClientId(request->Client_Id);
  if (!app) return NotFound(aReply);
  // An unregistered redirect URI is never followed: the user sees an error page.
  request->RedirectURIGiven = !request->Redirect_URI.empty();
  if (request->Redirect_URI.empty()) request->Redirect_URI = app->RedirectURI;
  // The URI must equal the registered one exactly; an omitted one is the registered one.
  if (request->Redirect_URI != app->RedirectURI)
    return ErrorPage(aReply, texts::OAuth2RedirectURIMismatch);
  const TvxrHTTPOAuth2Server_Options& o = OAuth2Options_;
  // From here on the redirect URI is known good: errors go back to the client (RFC 6749
  // §4.1.2.1).
  if (const std::string repeated = RepeatedQueryName(aParams); !repeated.empty()) {
    return ErrorRedirect(*request, "invalid_request",
                         rtl::Format(texts::OAuth2RepeatedParameter, repeated.c_str()), aReply);
  }
  if (request->Response_Type.empty())
    return ErrorRedirect(*request, "invalid_request", texts::OAuth2ResponseTypeMissing, aReply);
  if (request->Response_Type != "code") {
    return ErrorRedirect(*request, "unsupported_response_type",
                         texts::OAuth2ResponseTypeUnsupported, aReply);
  }
  request->CodeChallenge = QueryValue(aParams, "code_challenge");
  if (!request->CodeChallenge.empty()) {
    std::string method = QueryValue(aParams, "code_challenge_method");
    if (method.empty()) method = "plain";  // RFC 7636 §4.3
    // A challenge without a method is plain, so with AllowPlainPKCE off it is refused.
    if (method != "S256" && !(method == "plain" && o.AllowPlainPKCE)) {
      return ErrorRedirect(*request, "invalid_request", texts::OAuth2ChallengeMethodUnsupported,
                           aReply);
    }
    if (method == "S256" ? !IsS256Challenge(request->CodeChallenge)
                         : !IsPKCEText(request->CodeChallenge)) {
      return ErrorRedirect(*request, "invalid_request", texts::OAuth2ChallengeInvalid, aReply);
    }
    request->CodeChallengeMethod = method;
  }
  // A public client has no secret to prove that the code is its own: PKCE does that (RFC 9700
  // §2.1.1).
  if (request->CodeChallenge.empty() && app->ClientSecret.empty())
    return ErrorRedirect(*request, "invalid_request", texts::OAuth2ChallengeRequired, aReply);
  const int64_t now = Now();
  request->App = app;
  request->Created = now;
  // The address key counts the request against MaxPendingPerAddress.
  request->ClientAddress = OAuth2AddressKey(GetClientAddress(aConnection));
  std::string html = LoadResourceText("VXR_HTML_OAUTH2_AUTHORIZATION");
  // Every value put into the page is escaped; OnOAuth2BeforeDispatchPage may still change the
  // whole text, and an empty result answers 404.
  html = ReplaceEvery(html, "{%app.name%}", HTMLEscape(app->GetAppName()));
  html = ReplaceEvery(html, "{%app.scope%}", HTMLEscape(request->Scope));
  html = ReplaceEvery(html, "{%request.id%}", HTMLEscape(request->ID));
  html = ReplaceEvery(html, "{%action%}", HTMLEscape(o.Authorization.URL));
  if (OnOAuth2BeforeDispatchPage) OnOAuth2BeforeDispatchPage(this, request.get(), html);
  if (html.empty()) return NotFound(aReply);
  // PendingLifetime is in seconds; a refusal also names it as the Retry-After.
  if (Requests_.AdmitPending(request, now, int64_t{o.PendingLifetime} * 1000, o.MaxPendingRequests,
                             o.MaxPendingPerAddress) !=
      TvxrHTTPOAuth2Requests::Admission::Admitted) {
    return TooManyRequests(aReply, o.PendingLifetime);
  }
  HTMLReply(aReply, 200, "OK", html);
  // The page is the sign-in form: no other site may frame it.
  aReply.Headers.Add("X-Frame-Options: DENY");
}

// Checks the sign-in form's credentials and on success sends the browser to the redirect URI with
// the code. The order matters: the address block is checked before anything else, credentials must
// be present before anything is counted, and the account throttle counts the attempt before
// OnOAuth2Authentication runs. Without that handler no sign-in is authenticated.
void TvxrHTTPComponentServer_OAuth2::DoSignIn(TvxrWSConnection* aConnection,
                                              const TvxrQueryPairs& aParams,
                                              TvxrHTTPOAuth2Reply& aReply)
{
  const TvxrHTTPOAuth2Server_Options& o = OAuth2Options_;
  // SignInFailureWindow is in seconds; a negative one counts as 0, which makes every failure open
  // a new window and blocks no address.
  const int64_t window = int64_t{std::max(0, o.SignInFailureWindow)} * 1000;
  const std::string ip = GetClientAddress(aConnection);
  const std::string address = OAuth2AddressKey(ip);
  int64_t retryAfter = 0;
  // An address that has failed too often is refused before anything is looked at.
  if (SignInFailures_.Blocked(address, Now(), window, o.MaxAddressSignInFailures, &retryAfter))
    return TooManyRequests(aReply, retryAfter);
  if (const std::string repeated = RepeatedQueryName(aParams); !repeated.empty())
    return ErrorPage(aReply, rtl::Format(texts::OAuth2RepeatedParameter, repeated.c_str()));
  const std::string user = QueryValue(aParams, "username");
  const std::string password = QueryValue(aParams, "password");
  // Nothing to check, so nothing changes: a post of the form without credentials neither
  // counts nor touches the request (nor the code it may already have).
  if (user.empty() || password.empty()) return ErrorPage(aReply, texts::OAuth2CredentialsMissing);
  // An unknown ID is answered 404, the same as wrong credentials, so the answer does not tell the
  // two apart.
  const auto request = Requests_.GetRequestByID(QueryValue(aParams, "id"));
  if (!request) {
    // A guessed request id counts as a failure of its address.
    SignInFailures_.Failed(address, Now(), window);
    return NotFound(aReply);
  }
  // A user name being guessed at is slowed at the blocks that guessed, never locked: from a
  // block that has not failed for it, the owner's sign-in is checked at once. The name counts
  // as the check is given it, neither folded nor trimmed.
  const std::string block = OAuth2BlockKey(ip);
  const TvxrHTTPOAuth2AccountThrottle::Limits limits{
      o.MaxAccountSignInFailures, window, int64_t{std::max(0, o.MaxAccountDelay)} * 1000,
      int64_t{std::max(0, o.AccountBlockMemory)} * 1000};
  if (!AccountThrottle_.Admit(user, block, Now(), limits, &retryAfter))
    return TooManyRequests(aReply, retryAfter);
  bool authenticated = false;
  if (OnOAuth2Authentication)
    OnOAuth2Authentication(aConnection, request.get(), user, password, authenticated);
  if (!authenticated) {
    // Every failed sign-in counts against its address.
    SignInFailures_.Failed(address, Now(), window);
    bool dropped = false;
    {
      // The request's own count changes under the store's lock and only while it awaits sign-in,
      // so a request whose code was already issued is not dropped by later failures.
      rtl::LockGuard guard(Requests_.Lock);
      if (Requests_.IsAwaitingSignInLocked(request) &&
          ++request->SignInFailures >= o.MaxSignInFailures) {
        // With MaxSignInFailures 3, the third failure drops the request and sends the client
        // access_denied.
        dropped = Requests_.RemoveLocked(request);
      }
    }
    // The sign-in that used up its tries goes back to the client, denied.
    if (dropped)
      return ErrorRedirect(*request, "access_denied", texts::OAuth2SignInFailures, aReply);
    return NotFound(aReply);
  }
  // The success takes back the count Admit made and frees this block for the name.
  AccountThrottle_.Succeeded(user, block);
  // Only one sign-in gets the code: a second one (after it, or concurrent) forgets the request.
  const std::string code = Requests_.IssueCode(request, Now());
  // Empty when another sign-in got the code first or the request was dropped; this request is then
  // removed and the client gets invalid_request.
  if (code.empty()) {
    Requests_.Remove(request);
    aReply = {};
    aReply.Location = WithQuery(request->Redirect_URI, "error=invalid_request");
    return;
  }
  request->Authentication.User = user;
  std::string query = "code=" + URLEncodeText(code);
  if (!request->State.empty()) query += "&state=" + URLEncodeText(request->State);
  aReply = {};
  aReply.Location = WithQuery(request->Redirect_URI, query);
  aReply.Headers.Add("Cache-Control: no-store");
}

// Authenticates the client and dispatches on grant_type, authorization_code or refresh_token, the
// names compared without regard to case. Any other grant, client_credentials among them, is
// unsupported_grant_type.
void TvxrHTTPComponentServer_OAuth2::DoTokenEndpoint(TvxrWSConnection* aConnection,
                                                     const rtl::StringList& aHeaders,
                                                     const TvxrQueryPairs& aParams,
                                                     TvxrHTTPOAuth2Reply& aReply)
{
  // RFC 6749 §3.2: a parameter is sent once; which of two values counts is no guess to make.
  if (const std::string repeated = RepeatedQueryName(aParams); !repeated.empty()) {
    return OAuth2ErrorReply(aReply, "invalid_request",
                            rtl::Format(texts::OAuth2RepeatedParameter, repeated.c_str()));
  }
  // Client authentication: HTTP Basic (both parts form-encoded), else the form's fields.
  std::string clientId = QueryValue(aParams, "client_id");
  std::string clientSecret = QueryValue(aParams, "client_secret");
  bool basic = false;
  if (HasBasicAuthorization(aHeaders)) {
    // Both parts of the Basic credentials are form-decoded (RFC 6749 §2.3.1): "my%20app:s%3Acret"
    // names client "my app" with secret "s:cret", split at the first colon.
    const std::string credentials = GetBasicAuthorization(aHeaders);
    const size_t colon = credentials.find(':');
    if (colon == std::string::npos)
      return OAuth2ErrorReply(aReply, "invalid_client", "Invalid Basic credentials");
    const std::string basicId = net::FormDecode(credentials.substr(0, colon));
    // RFC 6749 §2.3: one way of authenticating per request. The form may name the client as
    // well, but only as the one Basic names.
    if (HasQueryName(aParams, "client_secret") ||
        (HasQueryName(aParams, "client_id") && clientId != basicId)) {
      return OAuth2ErrorReply(aReply, "invalid_request", texts::OAuth2TwoClientAuthentications);
    }
    clientId = basicId;
    clientSecret = net::FormDecode(credentials.substr(colon + 1));
    basic = true;
  }
  const std::string grantType = QueryValue(aParams, "grant_type");
  if (rtl::SameText(grantType, "authorization_code")) {
    DoCodeExchange(aConnection, aParams, clientId, clientSecret, aReply);
  } else if (rtl::SameText(grantType, "refresh_token")) {
    DoRefresh(aConnection, aParams, clientId, clientSecret, aReply);
  } else if (grantType.empty()) {
    OAuth2ErrorReply(aReply, "invalid_request",
                     rtl::Format(texts::OAuth2MissingParameter, "grant_type"));
  } else {
    OAuth2ErrorReply(aReply, "unsupported_grant_type",
                     rtl::Format(texts::OAuth2UnsupportedGrantType, grantType.c_str()));
  }
  // RFC 6749 §5.2: a client that sent Basic is told with a 401 which scheme to use.
  if (basic && aReply.Status == 401) aReply.Headers.Add("WWW-Authenticate: Basic");
}

// Finds the client by its ID and compares the secret in constant time; both failures are
// invalid_client, answered 401.
bool TvxrHTTPComponentServer_OAuth2::DoAuthenticateClient(const std::string& aClientId,
                                                          const std::string& aClientSecret,
                                                          TvxrHTTPOAuth2Reply& aReply)
{
  const std::shared_ptr<TvxrHTTPOAuthApp> app =
      aClientId.empty() ? nullptr : GetAppByClientId(aClientId);
  if (!app) {
    OAuth2ErrorReply(aReply, "invalid_client", texts::OAuth2ClientUnknown);
    return false;
  }
  if (!rtl::ConstantTimeEqual(app->ClientSecret, aClientSecret)) {
    OAuth2ErrorReply(aReply, "invalid_client", texts::OAuth2ClientSecretDiffers);
    return false;
  }
  return true;
}

namespace {
// The token answer of RFC 6749 §5.1: expires_in is whole seconds left, 3599 for a token of 3600 s
// read 500 ms later, and the refresh token is added only when aWithRefresh.
std::string TokenAnswer(const TvxrHTTPOAuth2Request& r, int64_t aNow, bool aWithRefresh)
{
  TvxrJSON json;
  json.AddPair("token_type", "Bearer");
  json.AddPair("access_token", std::string_view(r.Token.AccessToken));
  json.AddPair("expires_in", r.Token.GetExpiresIn(aNow));
  if (aWithRefresh) json.AddPair("refresh_token", std::string_view(r.Token.RefreshToken));
  json.AddPair("scope", std::string_view(r.Scope));
  return json.GetText();
}
}  // namespace

// Exchanges a code for tokens. The code is required before the client is authenticated; every
// later failure is invalid_grant.
void TvxrHTTPComponentServer_OAuth2::DoCodeExchange(TvxrWSConnection* aConnection,
                                                    const TvxrQueryPairs& aParams,
                                                    const std::string& aClientId,
                                                    const std::string& aClientSecret,
                                                    TvxrHTTPOAuth2Reply& aReply)
{
  const std::string code = QueryValue(aParams, "code");
  if (code.empty()) {
    return OAuth2ErrorReply(aReply, "invalid_request",
                            rtl::Format(texts::OAuth2MissingParameter, "code"));
  }
  if (!DoAuthenticateClient(aClientId, aClientSecret, aReply)) return;
  bool redirectGiven = false;
  std::string redirect;
  // The first redirect_uri is taken; a repeated one was already refused by DoTokenEndpoint.
  for (const auto& [name, value] : aParams) {
    if (rtl::SameText(name, "redirect_uri")) {
      redirectGiven = true;
      redirect = value;
      break;
    }
  }
  const std::string verifier = QueryValue(aParams, "code_verifier");
  const int64_t now = Now();
  std::shared_ptr<TvxrHTTPOAuth2Request> request;
  std::string answer;
  {
    // Look-up, checks, tokens and answer are one step: of concurrent exchanges of one code
    // exactly one finds it awaiting its exchange.
    rtl::LockGuard guard(Requests_.Lock);
    request = Requests_.FindByCodeLocked(code);
    if (!request) {
      return OAuth2ErrorReply(aReply, "invalid_grant",
                              rtl::Format(texts::OAuth2CodeNotFound, code.c_str()));
    }
    if (request->Client_Id != aClientId)
      return OAuth2ErrorReply(aReply, "invalid_grant", texts::OAuth2OtherClient);
    // RFC 6749 §4.1.2: a code used twice revokes what it gave, so the request and its tokens leave
    // the store.
    if (request->CurrentState == oat2AccessToken) {
      // A code presented again: what it gave is revoked.
      Requests_.RemoveLocked(request);
      return OAuth2ErrorReply(aReply, "invalid_grant", texts::OAuth2CodeReused);
    }
    if (request->CurrentState != oat2AuthorizationCode || !request->App)
      return OAuth2ErrorReply(aReply, "invalid_grant", texts::OAuth2InvalidRequest);
    // CodeLifetime is in seconds, counted from IssueCode: with 60 s, a code issued at 1000 ms is
    // expired at 61000 ms, and the request is removed.
    if (now - request->CodeIssued >= int64_t{OAuth2Options_.CodeLifetime} * 1000) {
      Requests_.RemoveLocked(request);
      return OAuth2ErrorReply(aReply, "invalid_grant", texts::OAuth2CodeExpired);
    }
    // RFC 6749 §4.1.3: required when the authorization request had it; when given, it is
    // compared either way.
    if ((request->RedirectURIGiven || redirectGiven) && request->Redirect_URI != redirect) {
      return OAuth2ErrorReply(aReply, "invalid_grant",
                              rtl::Format(texts::OAuth2RedirectURIDiffers,
                                          request->Redirect_URI.c_str(), redirect.c_str()));
    }
    // The verifier must itself be a valid one, and its S256 digest (or for plain the text itself)
    // must equal the challenge, compared in constant time.
    if (!request->CodeChallenge.empty()) {
      const bool ok =
          IsPKCEText(verifier) &&
          rtl::ConstantTimeEqual(request->CodeChallengeMethod == "S256" ? S256(verifier) : verifier,
                                 request->CodeChallenge);
      if (!ok) return OAuth2ErrorReply(aReply, "invalid_grant", texts::OAuth2VerifierMismatch);
    } else if (HasQueryName(aParams, "code_verifier")) {
      // RFC 9700 §2.1.1: a client that holds a verifier asked with a challenge; a code without
      // one was asked for by someone else (PKCE dropped on the way).
      return OAuth2ErrorReply(aReply, "invalid_grant", texts::OAuth2VerifierWithoutChallenge);
    } else if (request->App->ClientSecret.empty()) {
      return OAuth2ErrorReply(aReply, "invalid_grant", texts::OAuth2ChallengeRequired);
    }
    // A public client (no secret) gets rotating refresh tokens; whether the answer carries one is
    // the app's RefreshToken setting.
    Requests_.IssueTokensLocked(request, now, false, request->App->ClientSecret.empty());
    answer = TokenAnswer(*request, now, request->App->RefreshToken);
  }
  JSONReply(aReply, answer);
  // The hook runs after the store's lock is released, with the answer already set.
  if (OnOAuth2AfterAccessToken) OnOAuth2AfterAccessToken(this, aConnection, request.get(), answer);
}

// Gives a new access token for a refresh token. A public client's refresh token rotates; a
// confidential client keeps its own, so its answer carries none.
void TvxrHTTPComponentServer_OAuth2::DoRefresh(TvxrWSConnection* aConnection,
                                               const TvxrQueryPairs& aParams,
                                               const std::string& aClientId,
                                               const std::string& aClientSecret,
                                               TvxrHTTPOAuth2Reply& aReply)
{
  const std::string refreshToken = QueryValue(aParams, "refresh_token");
  if (refreshToken.empty()) {
    return OAuth2ErrorReply(aReply, "invalid_request",
                            rtl::Format(texts::OAuth2MissingParameter, "refresh_token"));
  }
  if (!DoAuthenticateClient(aClientId, aClientSecret, aReply)) return;
  // Without a scope the refresh keeps the granted one.
  bool scopeGiven = false;
  std::string scope;
  for (const auto& [name, value] : aParams) {
    if (rtl::SameText(name, "scope")) {
      scopeGiven = true;
      scope = value;
      break;
    }
  }
  const int64_t now = Now();
  std::shared_ptr<TvxrHTTPOAuth2Request> request;
  std::string answer;
  {
    // One step, as the code exchange: each refresh answers the access token it made itself.
    rtl::LockGuard guard(Requests_.Lock);
    request = Requests_.FindByRefreshTokenLocked(refreshToken);
    if (!request) {
      // A refresh token rotated away and presented again: one of its two holders is not the
      // client, and which one cannot be told, so the whole grant goes (RFC 9700 §4.14.2).
      if (const auto grant = Requests_.FindByEarlierRefreshTokenLocked(refreshToken)) {
        Requests_.RemoveLocked(grant);
        return OAuth2ErrorReply(aReply, "invalid_grant", texts::OAuth2RefreshTokenReused);
      }
    }
    if (!request || !request->App || !request->App->RefreshToken) {
      return OAuth2ErrorReply(aReply, "invalid_grant",
                              rtl::Format(texts::OAuth2RefreshTokenNotFound, refreshToken.c_str()));
    }
    if (request->Client_Id != aClientId)
      return OAuth2ErrorReply(aReply, "invalid_grant", texts::OAuth2OtherClient);
    if (request->CurrentState != oat2AccessToken)
      return OAuth2ErrorReply(aReply, "invalid_grant", texts::OAuth2InvalidRequest);
    // RefreshTokenLifetime is in seconds since the refresh token was last used or issued; 0 or
    // less turns it off. With 86400 s, a token last used at t is expired at t + 86400000 ms.
    if (const int32_t life = OAuth2Options_.RefreshTokenLifetime;
        life > 0 && now - request->RefreshUsed >= int64_t{life} * 1000) {
      Requests_.RemoveLocked(request);
      return OAuth2ErrorReply(aReply, "invalid_grant", texts::OAuth2RefreshTokenExpired);
    }
    // A scope given must equal the granted one exactly; a narrower one is refused too.
    if (scopeGiven && scope != request->Scope) {
      return OAuth2ErrorReply(
          aReply, "invalid_scope",
          rtl::Format(texts::OAuth2ScopeDiffers, request->Scope.c_str(), scope.c_str()));
    }
    // A public client's refresh token is single-use: the answer carries its successor. A
    // family that has used up its generations has lived its life.
    const bool rotate = request->App->ClientSecret.empty();
    // The generation is 32 bits: at its last value no next token can be made.
    if (rotate && request->RefreshGeneration == std::numeric_limits<uint32_t>::max()) {
      Requests_.RemoveLocked(request);
      return OAuth2ErrorReply(aReply, "invalid_grant", texts::OAuth2RefreshTokenExpired);
    }
    Requests_.IssueTokensLocked(request, now, true, rotate);
    answer = TokenAnswer(*request, now, rotate);
  }
  JSONReply(aReply, answer);
  if (OnOAuth2AfterRefreshToken)
    OnOAuth2AfterRefreshToken(this, aConnection, request.get(), answer);
}

// Only a bearer token of the Authorization header is looked at.
bool TvxrHTTPComponentServer_OAuth2::IsOAuth2TokenValid(TvxrWSConnection* aConnection,
                                                        const rtl::StringList& aHeaders)
{
  if (!HasAuthorizationHeader(aHeaders)) return false;
  const std::string token = GetBearerToken(aHeaders);
  return !token.empty() && IsOAuth2TokenValid(aConnection, token);
}

// A cancel from OnOAuth2BeforeRequest answers true without looking at the token. Otherwise the
// token must be known and not run out, and OnOAuth2AfterValidateAccessToken may still refuse it.
bool TvxrHTTPComponentServer_OAuth2::IsOAuth2TokenValid(TvxrWSConnection* aConnection,
                                                        const std::string& aToken)
{
  if (OnOAuth2BeforeRequest) {
    auto* indy = dynamic_cast<TvxrWSConnection_Base_Indy*>(aConnection);
    if (DoBeforeRequest(aConnection, indy != nullptr ? &indy->GetHeadersRequest() : nullptr))
      return true;
  }
  const auto request = Requests_.GetRequestByAccessToken(aToken);
  if (!request) return false;
  int64_t expiresIn = 0;
  {
    // The token's expiry is read under the store's lock, as IssueTokensLocked writes it under the
    // same lock.
    rtl::LockGuard guard(Requests_.Lock);
    expiresIn = request->Token.GetExpiresIn(Now());
  }
  if (expiresIn <= 0) {
    // The access token has run out; its refresh token stays usable.
    Requests_.ForgetAccessToken(request);
    return false;
  }
  bool valid = true;
  if (OnOAuth2AfterValidateAccessToken)
    OnOAuth2AfterValidateAccessToken(this, aConnection, request.get(), valid);
  return valid;
}

// Registers a token made elsewhere for the app named aAppName; it is refused for an unknown app,
// an empty token or an expiry (in the ms of Now) not ahead. The request is issued at once, indexed
// by both tokens (an empty refresh token is left out), and its refresh lifetime starts now.
bool TvxrHTTPComponentServer_OAuth2::AddToken(const std::string& aAppName,
                                              const std::string& aToken, int64_t aExpires,
                                              const std::string& aRefreshToken)
{
  const std::shared_ptr<TvxrHTTPOAuthApp> app = GetApp(aAppName);
  if (!app || aToken.empty() || aExpires <= Now()) return false;
  auto request = std::make_shared<TvxrHTTPOAuth2Request>();
  request->App = app;
  request->Client_Id = app->ClientId;
  request->Redirect_URI = app->RedirectURI;
  request->CurrentState = oat2AccessToken;
  request->Created = Now();
  request->Token.AccessToken = aToken;
  request->Token.RefreshToken = aRefreshToken;
  request->Token.Expires = aExpires;
  request->RefreshUsed = Now();
  Requests_.Add(request);
  return true;
}

// Removes the whole grant, refresh token included. An access token already forgotten on expiry is
// not found, so the answer is false.
bool TvxrHTTPComponentServer_OAuth2::RemoveToken(const std::string& aToken)
{
  const auto request = Requests_.GetRequestByAccessToken(aToken);
  return request && Requests_.Remove(request);
}

}  // namespace ferrowire

// ---------------------------------------------------------------------------------------------
// The provider login

namespace ferrowire {

void TvxrHTTPOAuth2ServerCookies_Options::Assign(const rtl::Persistent& source)
{
  // Copies the cookie settings of another object of this type; any other source goes to
  // rtl::Persistent::Assign.
  if (const auto* s = dynamic_cast<const TvxrHTTPOAuth2ServerCookies_Options*>(&source)) {
    CookieName = s->CookieName;
    Domain = s->Domain;
    Enabled = s->Enabled;
    HttpOnly = s->HttpOnly;
    MaxAge = s->MaxAge;
    Path = s->Path;
    SameSite = s->SameSite;
    Secure = s->Secure;
  } else {
    rtl::Persistent::Assign(source);
  }
}

void TvxrHTTPOAuth2ServerProvider_Options::Assign(const rtl::Persistent& source)
{
  // The nested cookie and HTTP client options are copied by their own Assign, the rest field by
  // field.
  if (const auto* s = dynamic_cast<const TvxrHTTPOAuth2ServerProvider_Options*>(&source)) {
    Cookies.Assign(s->Cookies);
    HTTPClientOptions.Assign(s->HTTPClientOptions);
    StateCookieName = s->StateCookieName;
    DefaultExpiresIn = s->DefaultExpiresIn;
    MaxPendingLogins = s->MaxPendingLogins;
    MaxPendingLoginsPerAddress = s->MaxPendingLoginsPerAddress;
    LoginLifetime = s->LoginLifetime;
  } else {
    rtl::Persistent::Assign(source);
  }
}

namespace {

// A provider's "expires_in" (a JSON number or string): false unless it is decimal digits of a
// value above 0; a value above aLongest (or past any integer) gives aLongest.
bool ParseExpiresIn(const std::string& aText, int64_t aLongest, int64_t& aSeconds)
{
  // Signs or any other non-digit fail. Leading zeros do not count as digits, so "0003600" gives
  // 3600 and "000" fails. With aLongest 86400, "3600" gives 3600 and "90000" gives 86400; a value
  // of more than 12 digits gives aLongest without being converted.
  if (aText.empty() || aText.find_first_not_of("0123456789") != std::string::npos) return false;
  const size_t digits = aText.size() - std::min(aText.find_first_not_of('0'), aText.size());
  if (digits == 0) return false;
  aSeconds = digits > 12 ? aLongest : std::min<int64_t>(std::stoll(aText), aLongest);
  return true;
}

// The login client of a provider without a factory of its own: the library's OAuth 2.0 client,
// set up from the provider, its redirect URL the provider's callback. The token it gets is kept
// by the provider login, so the client neither delivers it nor arms its refresh timer.
class TvxrOAuth2ComponentLoginClient final : public IvxrOAuth2LoginClient {
 public:
  // The redirect URL is the provider's callback, so the code comes back to DoProviderCallback.
  explicit TvxrOAuth2ComponentLoginClient(const TvxrHTTPOAuthProvider& aProvider)
  {
    Client.AuthorizationServerOptions.AuthURL = aProvider.AuthorizeURL;
    Client.AuthorizationServerOptions.TokenURL = aProvider.TokenURL;
    if (!aProvider.Scope.empty()) Client.AuthorizationServerOptions.Scope.Add(aProvider.Scope);
    Client.OAuth2Options.ClientId = aProvider.ClientId;
    Client.OAuth2Options.ClientSecret = aProvider.ClientSecret;
    Client.LocalServerOptions.RedirectURL = aProvider.CallbackURL;
    Client.OnAfterAccessToken = [](TvxrHTTPComponentClient_OAuth2*, const std::string&,
                                   const std::string&, const std::string&, const std::string&,
                                   const std::string&, const std::string&,
                                   bool& Handled) { Handled = true; };
  }
  // The state is set before GetAuthorizationURL, so the URL carries the state the callback looks
  // the login up by.
  void SetState(const std::string& aState) override { Client.OAuth2Options.SetState(aState); }
  std::string GetAuthorizationURL() override { return Client.GetAuthorizationURL(); }
  bool RequestAccessToken(const std::string& aCode, std::string& aBody,
                          std::string& aMessage) override
  {
    // The client's browser text becomes aMessage and the token endpoint's body aBody.
    return Client.DoRequestAccessToken(aCode, aMessage, aBody);
  }

  TvxrHTTPComponentClient_OAuth2 Client;
};

}  // namespace

// The ID is what the browser gets as its cookie; the provider's access token itself stays on the
// server.
TvxrHTTPOAuth2ProviderToken::TvxrHTTPOAuth2ProviderToken()
{
  ID = rtl::LowerCase(NewGuidHex() + NewGuidHex());
}

void TvxrHTTPOAuth2ProviderTokens::Add(const ItemPtr& aToken)
{
  rtl::LockGuard guard(Lock);
  // An ID already present is replaced.
  ByID_[aToken->ID] = aToken;
}

TvxrHTTPOAuth2ProviderTokens::ItemPtr TvxrHTTPOAuth2ProviderTokens::GetTokenByID(
    const std::string& aID)
{
  rtl::LockGuard guard(Lock);
  const auto it = ByID_.find(aID);
  return it == ByID_.end() ? nullptr : it->second;
}

bool TvxrHTTPOAuth2ProviderTokens::Remove(const std::string& aID)
{
  // removed is declared before the guard, so it is destroyed after the lock is released, and the
  // token's destruction runs outside it.
  ItemPtr removed;
  rtl::LockGuard guard(Lock);
  const auto it = ByID_.find(aID);
  if (it == ByID_.end()) return false;
  removed = std::move(it->second);
  ByID_.erase(it);
  return true;
}

int64_t TvxrHTTPOAuth2ProviderTokens::Count()
{
  rtl::LockGuard guard(Lock);
  return static_cast<int64_t>(ByID_.size());
}

void TvxrHTTPOAuth2ProviderTokens::Clear()
{
  // As in Remove, the tokens are destroyed after the guard releases the lock.
  std::unordered_map<std::string, ItemPtr> dropped;
  rtl::LockGuard guard(Lock);
  dropped.swap(ByID_);
}

// Sends what an OnOAuth2ProviderTokenUnknown handler set: a redirect first, then an error code
// (its Content as the status text, with no body), then Content as a 200 page. With none of these
// set nothing is sent.
void TvxrHTTPOAuth2ProviderResponse::SendResponse()
{
  TvxrHTTPOAuth2Reply reply;
  if (!RedirectURL.empty()) {
    reply.Location = RedirectURL;
    reply.Headers = CustomHeaders;
  } else if (ErrorCode > 0) {
    reply.Status = ErrorCode;
    reply.StatusText = Content;
  } else if (!Content.empty()) {
    reply.Status = 200;
    reply.StatusText = "OK";
    reply.ContentType = ContentType;
    reply.Content = Content;
    reply.Headers = CustomHeaders;
  } else {
    return;
  }
  TvxrHTTPComponentServer_OAuth2_Base::SendReply(Connection, reply);
}

TvxrHTTPComponentServer_OAuth2_Provider::~TvxrHTTPComponentServer_OAuth2_Provider()
{
  // The provider tokens are dropped before the server's other members go.
  Tokens_.Clear();
}

bool TvxrHTTPComponentServer_OAuth2_Provider::DoProcessHTTP(TvxrWSConnection* aConnection,
                                                            const rtl::StringList& aHeaders,
                                                            const TBytes*)
{
  TvxrHTTPOAuth2Reply reply;
  // The request body is never read here; the login and callback use only the request line and
  // headers.
  if (!Answer(aConnection, aHeaders, reply)) return false;
  SendReply(aConnection, reply);
  return true;
}

// Routes a request: the favicon, then a provider's login URL, then a provider's callback. A
// callback that names no known login returns false, leaving the request to others.
bool TvxrHTTPComponentServer_OAuth2_Provider::Answer(TvxrWSConnection* aConnection,
                                                     const rtl::StringList& aHeaders,
                                                     TvxrHTTPOAuth2Reply& aReply)
{
  aReply = {};
  if (TvxrHTTPComponentServer_OAuth2_Base::DoProcessHTTP(aConnection, aHeaders, nullptr))
    return true;
  if (const auto provider = GetProviderByLoginRequest(aHeaders)) {
    DoProviderLogin(aConnection, provider, aReply);
    return true;
  }
  if (const auto provider = GetProviderByCallbackRequest(aHeaders))
    return DoProviderCallback(aConnection, provider, aHeaders, aReply);
  return false;
}

// Admits a new login of aAddress. Every pending login of every provider is walked: those older
// than LoginLifetime are deleted, the rest counted per address. An address at
// MaxPendingLoginsPerAddress is refused. When the table is full, the address holding most loses
// its oldest login and the new one is still admitted.
bool TvxrHTTPComponentServer_OAuth2_Provider::DoAdmitLogin(const std::string& aAddress)
{
  const uint64_t now = rtl::MonotonicMs();
  const uint64_t life = static_cast<uint64_t>(std::max(0, OAuth2Options_.LoginLifetime)) * 1000;
  struct Pending {
    std::shared_ptr<TvxrHTTPOAuthProvider> Provider;
    std::shared_ptr<TvxrHTTPOAuthProviderClient> Item;
  };
  std::vector<Pending> pending;
  std::unordered_map<std::string, int64_t> byAddress;
  for (const auto& provider : GetProviders().Snapshot()) {
    for (const auto& item : provider->GetClients().Snapshot()) {
      if (now - item->Started >= life) {
        provider->DeleteProviderClient(item->ID);
      } else {
        ++byAddress[item->ClientAddress];
        pending.push_back({provider, item});
      }
    }
  }
  // operator[] makes a count of 0 for an address not yet holding a login, which the comparison
  // then reads.
  if (byAddress[aAddress] >= OAuth2Options_.MaxPendingLoginsPerAddress) return false;
  // pending is not empty here, so some address holds at least one login and heaviest names a real
  // holder.
  if (!pending.empty() && static_cast<int64_t>(pending.size()) >= OAuth2Options_.MaxPendingLogins) {
    // Full: the address that holds most gives up its oldest login.
    const auto heaviest =
        std::max_element(byAddress.begin(), byAddress.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
    const Pending* oldest = nullptr;
    for (const Pending& p : pending) {
      if (p.Item->ClientAddress == heaviest->first &&
          (oldest == nullptr || p.Item->Started < oldest->Item->Started)) {
        oldest = &p;
      }
    }
    if (oldest != nullptr) oldest->Provider->DeleteProviderClient(oldest->Item->ID);
  }
  return true;
}

// Starts a login at the provider. A new random state names the login's record, is sent in the
// authorization URL, and is set as a cookie, so only the browser that began the login can finish
// it. A provider without a ClientFactory gets the library's own client; without a client the
// record is deleted and the answer is 404.
void TvxrHTTPComponentServer_OAuth2_Provider::DoProviderLogin(
    TvxrWSConnection* aConnection, const std::shared_ptr<TvxrHTTPOAuthProvider>& aProvider,
    TvxrHTTPOAuth2Reply& aReply)
{
  const std::string address = OAuth2AddressKey(GetClientAddress(aConnection));
  if (!DoAdmitLogin(address)) {
    PlainReply(aReply, 429, texts::OAuth2TooManyRequests);
    // LoginLifetime is named as the Retry-After, at least 1 s.
    aReply.Headers.Add("Retry-After: " + std::to_string(std::max(1, OAuth2Options_.LoginLifetime)));
    return;
  }
  // A fresh random state per login, bound to this browser by a short-lived cookie.
  const std::string state = NewToken64();
  const auto item = aProvider->GetClient(state, true, address);
  if (item && !item->Client && !aProvider->ClientFactory)
    item->Client = std::make_unique<TvxrOAuth2ComponentLoginClient>(*aProvider);
  if (!item || !item->Client) {
    aProvider->DeleteProviderClient(state);
    return NotFound(aReply);
  }
  item->Client->SetState(state);
  aReply = {};
  aReply.Location = item->Client->GetAuthorizationURL();
  // SameSite=Lax still sends the cookie on the provider's top-level redirect back to the callback;
  // Max-Age ends it with the login's lifetime.
  aReply.Headers.Add("Set-Cookie: " + OAuth2Options_.StateCookieName + "=" + state +
                     "; Max-Age=" + std::to_string(OAuth2Options_.LoginLifetime) +
                     "; Path=/; Secure; HttpOnly; SameSite=Lax");
  aReply.Headers.Add("Cache-Control: no-store");
}

// Finishes a login: the record found by its state is deleted on every path that follows, so a
// state is used once. The login must be younger than LoginLifetime and the state cookie must equal
// the state, compared in constant time. Every failure after that is a plain 401.
bool TvxrHTTPComponentServer_OAuth2_Provider::DoProviderCallback(
    TvxrWSConnection* aConnection, const std::shared_ptr<TvxrHTTPOAuthProvider>& aProvider,
    const rtl::StringList& aHeaders, TvxrHTTPOAuth2Reply& aReply)
{
  const TvxrQueryPairs query = DecodeQueryPairs(GetQueryString(aHeaders));
  std::string code, state;
  // The first code and the first state of the query are taken.
  for (const auto& [name, value] : query) {
    if (name == "code" && code.empty()) code = value;
    if (name == "state" && state.empty()) state = value;
  }
  if (state.empty()) return false;
  const auto item = aProvider->GetClient(state, false);
  if (!item) return false;
  struct Done {
    const std::shared_ptr<TvxrHTTPOAuthProvider>& Provider;
    const std::string& Key;
    ~Done() { Provider->DeleteProviderClient(Key); }
  } done{aProvider, item->ID};
  const uint64_t life = static_cast<uint64_t>(std::max(0, OAuth2Options_.LoginLifetime)) * 1000;
  const std::string bound = CookieValue(aHeaders, OAuth2Options_.StateCookieName);
  if (!item->Client || rtl::MonotonicMs() - item->Started >= life ||
      !rtl::ConstantTimeEqual(bound, state)) {
    PlainReply(aReply, 401, "Unauthorized");
    return true;
  }
  // The HTTP client options (TLS and log) are applied only to the library's own client; a client
  // from a ClientFactory keeps its own.
  if (auto* own = dynamic_cast<TvxrOAuth2ComponentLoginClient*>(item->Client.get()))
    own->Client.SetHTTPClientOptions(OAuth2Options_.HTTPClientOptions);
  std::string body, message;
  if (!item->Client->RequestAccessToken(code, body, message)) {
    PlainReply(aReply, 401, "Unauthorized");
    return true;
  }
  TvxrJSON json;
  const auto text = [&](const char* name) {
    const auto node = json.GetNode(name);
    return node ? node->GetString() : std::string();
  };
  if (!json.Read(body) || text("access_token").empty()) {
    PlainReply(aReply, 401, "Unauthorized");
    return true;
  }
  // The provider's "expires_in" is its word only: a life of at most MaxExpiresIn, and no login
  // on a value that is not a whole number above 0.
  const int64_t longest = std::max(0, OAuth2Options_.MaxExpiresIn);
  const auto expires = json.GetNode("expires_in");
  // Without expires_in the token lives DefaultExpiresIn seconds, never more than MaxExpiresIn:
  // with 7200 and 3600 it lives 3600 s.
  int64_t expiresIn = std::min<int64_t>(OAuth2Options_.DefaultExpiresIn, longest);
  if (expires && !ParseExpiresIn(expires->GetString(), longest, expiresIn)) {
    PlainReply(aReply, 401, "Unauthorized");
    return true;
  }
  const auto token = AddToken(aProvider, text("access_token"), text("scope"),
                              Now() + expiresIn * 1000, text("refresh_token"));
  if (!token) {
    PlainReply(aReply, 401, "Unauthorized");
    return true;
  }
  rtl::StringList lines;
  // The session cookie carries the token's ID, not the provider's token.
  if (OAuth2Options_.Cookies.Enabled) lines.Add(GetSetCookieHeader(token->ID));
  // The login's state cookie has served.
  lines.Add("Set-Cookie: " + OAuth2Options_.StateCookieName +
            "=; Max-Age=0; Path=/; Secure; HttpOnly; SameSite=Lax");
  DoOAuth2ProviderTokenValid(aConnection, token.get(),
                             message.empty() ? std::string(texts::OAuth2LoginSuccessful) : message,
                             lines, aReply);
  return true;
}

// Builds the answer to a finished login. OnOAuth2ProviderTokenValid may turn it into a redirect,
// an error or another page; a redirect or page carries the cookie lines, an error carries neither.
// The default message is escaped, while content left by the handler is sent as the handler set it.
void TvxrHTTPComponentServer_OAuth2_Provider::DoOAuth2ProviderTokenValid(
    TvxrWSConnection* aConnection, TvxrHTTPOAuth2ProviderToken* aToken, const std::string& aContent,
    const rtl::StringList& aHeaders, TvxrHTTPOAuth2Reply& aReply)
{
  TvxrHTTPOAuth2ProviderResponse response;
  response.Connection = aConnection;
  response.Content = aContent;
  response.ContentType = "text/html";
  response.CustomHeaders = aHeaders;
  if (OnOAuth2ProviderTokenValid) OnOAuth2ProviderTokenValid(this, aConnection, aToken, &response);
  aReply = {};
  if (!response.RedirectURL.empty()) {
    aReply.Location = response.RedirectURL;
    aReply.Headers = response.CustomHeaders;
  } else if (response.ErrorCode > 0) {
    aReply.Status = response.ErrorCode;
    aReply.StatusText = response.Content;
  } else {
    // Without content the login still answers: a plain 200 that carries the cookie.
    aReply.Status = 200;
    aReply.StatusText = "OK";
    aReply.ContentType = response.ContentType;
    aReply.Content = HTMLEscape(response.Content);
    if (OnOAuth2ProviderTokenValid) aReply.Content = response.Content;
    aReply.Headers = response.CustomHeaders;
    aReply.Headers.Add("Cache-Control: no-store");
  }
}

// Only with OnOAuth2ProviderTokenUnknown is anything sent; the handler gets the request's path,
// read only from an Indy connection, and its response is sent at once.
void TvxrHTTPComponentServer_OAuth2_Provider::DoOAuth2ProviderTokenUnknown(
    TvxrWSConnection* aConnection)
{
  if (!OnOAuth2ProviderTokenUnknown) return;
  TvxrHTTPOAuth2ProviderResponse response;
  response.Connection = aConnection;
  std::string endpoint;
  if (auto* indy = dynamic_cast<TvxrWSConnection_Base_Indy*>(aConnection))
    endpoint = GetRequestPath(indy->GetHeadersRequest());
  OnOAuth2ProviderTokenUnknown(this, aConnection, endpoint, &response);
  response.SendResponse();
}

// False without OnOAuth2IsPrivateEndpoint.
bool TvxrHTTPComponentServer_OAuth2_Provider::IsPrivateEndpoint(const std::string& aEndpoint)
{
  bool isPrivate = false;
  if (OnOAuth2IsPrivateEndpoint) OnOAuth2IsPrivateEndpoint(this, aEndpoint, isPrivate);
  return isPrivate;
}

bool TvxrHTTPComponentServer_OAuth2_Provider::IsPrivateEndpointRequest(
    const rtl::StringList& aHeaders)
{
  // A path counts as private only while at least one provider is set.
  return IsPrivateEndpoint(GetRequestPath(aHeaders)) && GetProviders().Count() > 0;
}

// A token whose expiry (in the ms of Now) is not ahead is returned as null and never stored.
std::shared_ptr<TvxrHTTPOAuth2ProviderToken> TvxrHTTPComponentServer_OAuth2_Provider::AddToken(
    const std::shared_ptr<TvxrHTTPOAuthProvider>& aProvider, const std::string& aToken,
    const std::string& aScope, int64_t aExpires, const std::string& aRefreshToken)
{
  auto token = std::make_shared<TvxrHTTPOAuth2ProviderToken>();
  token->Provider = aProvider;
  token->AccessToken = aToken;
  token->Scope = aScope;
  token->Expires = aExpires;
  token->RefreshToken = aRefreshToken;
  if (aExpires <= Now()) return nullptr;
  Tokens_.Add(token);
  return token;
}

// The provider's access token for a cookie ID, or "" for an unknown or expired one; an expired
// token is removed on this read.
std::string TvxrHTTPComponentServer_OAuth2_Provider::GetAccessTokenByID(const std::string& aID)
{
  const auto token = Tokens_.GetTokenByID(aID);
  if (!token) return {};
  if (token->Expires <= Now()) {
    Tokens_.Remove(aID);
    return {};
  }
  return token->AccessToken;
}

// Attributes are added only when set, and a MaxAge of 0 or below makes a session cookie. With
// CookieName "sid", Secure and Path "/" the line is "set-cookie: sid=<id>; Secure; Path=/".
std::string TvxrHTTPComponentServer_OAuth2_Provider::GetSetCookieHeader(const std::string& aID)
{
  const TvxrHTTPOAuth2ServerCookies_Options& c = OAuth2Options_.Cookies;
  std::string line = "set-cookie: " + c.CookieName + "=" + aID;
  if (c.Secure) line += "; Secure";
  if (c.HttpOnly) line += "; HttpOnly";
  if (c.MaxAge > 0) line += "; Max-Age=" + std::to_string(c.MaxAge);
  if (!c.Domain.empty()) line += "; Domain=" + c.Domain;
  if (!c.Path.empty()) line += "; Path=" + c.Path;
  if (!c.SameSite.empty()) line += "; SameSite=" + c.SameSite;
  return line;
}

// Reads the named cookie from lines beginning "Cookie:" or "cookie="; both prefixes are 7
// characters long. The first cookie of that exact name wins.
std::string TvxrHTTPComponentServer_OAuth2_Provider::CookieValue(const rtl::StringList& aHeaders,
                                                                 const std::string& aName)
{
  for (const std::string& line : aHeaders) {
    std::string_view rest;
    if (StartsWithText(line, "Cookie:")) {
      rest = std::string_view(line).substr(7);
    } else if (StartsWithText(line, "cookie=")) {
      rest = std::string_view(line).substr(7);
    } else {
      continue;
    }
    std::vector<std::pair<std::string, std::string>> cookies;
    net::ParseCookieHeader(rest, cookies);
    for (const auto& [name, value] : cookies) {
      if (name == aName) return value;
    }
  }
  return {};
}

// The provider's token is found from the cookie ID in aToken; an unknown or expired ID raises. The
// caller's headers are copied and the bearer header added, and each call gets a new API client
// with the TLS and log options; logging is on only when a log file is named.
std::string TvxrHTTPComponentServer_OAuth2_Provider::CallAPI(
    const std::string& aToken, const rtl::StringList* aHeaders,
    const std::function<std::string(TvxrHTTPAPI_client&, const rtl::StringList&)>& aCall)
{
  const std::string access = GetAccessTokenByID(aToken);
  if (access.empty()) throw Exception(texts::OAuth2ProviderTokenUnknown);
  rtl::StringList lines;
  if (aHeaders) lines = *aHeaders;
  lines.Add("Authorization: Bearer " + access);
  TvxrHTTPAPI_client api;
  api.SetTLSOptions(OAuth2Options_.HTTPClientOptions.TLSOptions);
  api.LogFileName = OAuth2Options_.HTTPClientOptions.LogOptions.FileName;
  api.Log = !api.LogFileName.empty();
  return aCall(api, lines);
}

std::string TvxrHTTPComponentServer_OAuth2_Provider::Get(const std::string& aToken,
                                                         const std::string& aURL,
                                                         const rtl::StringList* aHeaders)
{
  // Each verb below goes through CallAPI, which adds the provider's bearer token to the request.
  return CallAPI(aToken, aHeaders, [&](TvxrHTTPAPI_client& api, const rtl::StringList& lines) {
    return api.Get(aURL, &lines);
  });
}

std::string TvxrHTTPComponentServer_OAuth2_Provider::Post(const std::string& aToken,
                                                          const std::string& aURL,
                                                          const std::string& aBody,
                                                          const rtl::StringList* aHeaders)
{
  return CallAPI(aToken, aHeaders, [&](TvxrHTTPAPI_client& api, const rtl::StringList& lines) {
    return api.Post(aURL, aBody, &lines);
  });
}

std::string TvxrHTTPComponentServer_OAuth2_Provider::Put(const std::string& aToken,
                                                         const std::string& aURL,
                                                         const std::string& aBody,
                                                         const rtl::StringList* aHeaders)
{
  return CallAPI(aToken, aHeaders, [&](TvxrHTTPAPI_client& api, const rtl::StringList& lines) {
    return api.Put(aURL, aBody, &lines);
  });
}

std::string TvxrHTTPComponentServer_OAuth2_Provider::Patch(const std::string& aToken,
                                                           const std::string& aURL,
                                                           const std::string& aBody,
                                                           const rtl::StringList* aHeaders)
{
  return CallAPI(aToken, aHeaders, [&](TvxrHTTPAPI_client& api, const rtl::StringList& lines) {
    return api.Patch(aURL, aBody, &lines);
  });
}

std::string TvxrHTTPComponentServer_OAuth2_Provider::Delete(const std::string& aToken,
                                                            const std::string& aURL,
                                                            const rtl::StringList* aHeaders,
                                                            const std::string* aBody)
{
  return CallAPI(aToken, aHeaders, [&](TvxrHTTPAPI_client& api, const rtl::StringList& lines) {
    return api.Delete(aURL, &lines, aBody);
  });
}

// The token ID from the request's cookie; empty when cookies are off.
std::string TvxrHTTPComponentServer_OAuth2_Provider::TokenOf(const net::HttpRequest& aRequestInfo)
{
  std::string token;
  GetTokenFromRequestInfo(aRequestInfo, token);
  return token;
}

std::string TvxrHTTPComponentServer_OAuth2_Provider::Get(const net::HttpRequest& aRequestInfo,
                                                         const std::string& aURL,
                                                         const rtl::StringList* aHeaders)
{
  return Get(TokenOf(aRequestInfo), aURL, aHeaders);
}

std::string TvxrHTTPComponentServer_OAuth2_Provider::Post(const net::HttpRequest& aRequestInfo,
                                                          const std::string& aURL,
                                                          const std::string& aBody,
                                                          const rtl::StringList* aHeaders)
{
  return Post(TokenOf(aRequestInfo), aURL, aBody, aHeaders);
}

std::string TvxrHTTPComponentServer_OAuth2_Provider::Put(const net::HttpRequest& aRequestInfo,
                                                         const std::string& aURL,
                                                         const std::string& aBody,
                                                         const rtl::StringList* aHeaders)
{
  return Put(TokenOf(aRequestInfo), aURL, aBody, aHeaders);
}

std::string TvxrHTTPComponentServer_OAuth2_Provider::Patch(const net::HttpRequest& aRequestInfo,
                                                           const std::string& aURL,
                                                           const std::string& aBody,
                                                           const rtl::StringList* aHeaders)
{
  return Patch(TokenOf(aRequestInfo), aURL, aBody, aHeaders);
}

std::string TvxrHTTPComponentServer_OAuth2_Provider::Delete(const net::HttpRequest& aRequestInfo,
                                                            const std::string& aURL,
                                                            const rtl::StringList* aHeaders,
                                                            const std::string* aBody)
{
  return Delete(TokenOf(aRequestInfo), aURL, aHeaders, aBody);
}

void TvxrHTTPComponentServer_OAuth2_Provider::GetTokenFromRequestInfo(
    const net::HttpRequest& aRequestInfo, std::string& aToken)
{
  // Only the cookie is read here; the Authorization header is not.
  aToken = OAuth2Options_.Cookies.Enabled
               ? aRequestInfo.CookieValue(OAuth2Options_.Cookies.CookieName)
               : std::string();
}

std::string TvxrHTTPComponentServer_OAuth2_Provider::GetTokenFromCookieHeader(
    const rtl::StringList& aHeaders)
{
  return CookieValue(aHeaders, OAuth2Options_.Cookies.CookieName);
}

// A cancel from OnOAuth2BeforeRequest answers true. Otherwise aToken is a cookie ID that must name
// a stored, unexpired token; any other case runs the unknown-token handler and answers false.
bool TvxrHTTPComponentServer_OAuth2_Provider::IsOAuth2TokenValid(TvxrWSConnection* aConnection,
                                                                 const std::string& aToken)
{
  if (OnOAuth2BeforeRequest) {
    auto* indy = dynamic_cast<TvxrWSConnection_Base_Indy*>(aConnection);
    if (DoBeforeRequest(aConnection, indy != nullptr ? &indy->GetHeadersRequest() : nullptr))
      return true;
  }
  if (!aToken.empty() && !GetAccessTokenByID(aToken).empty()) return true;
  DoOAuth2ProviderTokenUnknown(aConnection);
  return false;
}

// The cookie is tried first, then a bearer token, which is also looked up as a token ID.
bool TvxrHTTPComponentServer_OAuth2_Provider::IsOAuth2TokenValid(TvxrWSConnection* aConnection,
                                                                 const rtl::StringList& aHeaders)
{
  if (OAuth2Options_.Cookies.Enabled) {
    const std::string id = GetTokenFromCookieHeader(aHeaders);
    if (!id.empty() && IsOAuth2TokenValid(aConnection, id)) return true;
  }
  if (HasAuthorizationHeader(aHeaders)) {
    const std::string bearer = GetBearerToken(aHeaders);
    if (!bearer.empty()) return IsOAuth2TokenValid(aConnection, bearer);
  }
  DoOAuth2ProviderTokenUnknown(aConnection);
  return false;
}

}  // namespace ferrowire
