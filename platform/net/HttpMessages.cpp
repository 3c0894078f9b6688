/*
 * Fills and formats the server-side HTTP message objects and keeps the table of sessions.
 * HttpRequest::SetTarget splits a request target into path and query. HttpResponse::Prepare fills
 * in defaults, VisitHeaderFields or HeaderFields then list the reply's fields, and SetHeadersFrom
 * copies the fields of another server's answer into the response's members. HttpSessionList holds
 * shared sessions oldest first under Lock_. Each call that removes sessions gathers them while
 * locked and passes them to End after unlocking, so OnSessionEnd runs without the lock held.
 */
#include "platform/net/HttpMessages.h"

#include <algorithm>
#include <array>

#include "platform/net/Uri.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/Crypto.h"
#include "platform/rtl/Random.h"
#include "platform/rtl/Text.h"

namespace ferrowire::net {

namespace {

// The fields a response writes from its own members, and the framing fields.
constexpr std::array<std::string_view, 22> EntityFieldNames = {"Cache-control",
                                                               "Connection",
                                                               "Content-Version",
                                                               "Content-Disposition",
                                                               "Content-Encoding",
                                                               "Content-Language",
                                                               "Content-Type",
                                                               "Content-Length",
                                                               "Content-Range",
                                                               "Date",
                                                               "Last-Modified",
                                                               "Expires",
                                                               "ETag",
                                                               "Pragma",
                                                               "Transfer-Encoding",
                                                               "Location",
                                                               "Server",
                                                               "Proxy-Connection",
                                                               "WWW-Authenticate",
                                                               "Proxy-Authenticate",
                                                               "Accept-Patch",
                                                               "Accept-Ranges"};

bool IsFramingFieldName(std::string_view name)
{
  // All four names are also in EntityFieldNames, so SetHeadersFrom needs this separate test to
  // drop them instead of keeping them in EntityHeaders.
  return rtl::SameText(name, "Connection") || rtl::SameText(name, "Content-Length") ||
         rtl::SameText(name, "Transfer-Encoding") || rtl::SameText(name, "Proxy-Connection");
}

std::string QuotedText(std::string_view text)
{
  std::string out = "\"";
  for (char c : text) {
    // Escapes only quotes and backslashes: `a"b\c` becomes `"a\"b\\c"`.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

HttpCommandType HttpCommandTypeOf(std::string_view aMethod)
{
  static const std::pair<std::string_view, HttpCommandType> Commands[] = {
      {"HEAD", HttpCommandType::Head},      {"GET", HttpCommandType::Get},
      {"POST", HttpCommandType::Post},      {"DELETE", HttpCommandType::Delete},
      {"PUT", HttpCommandType::Put},        {"TRACE", HttpCommandType::Trace},
      {"OPTIONS", HttpCommandType::Options}};
  // Linear, case-insensitive match over the seven names. "get" gives Get, and methods not listed,
  // such as PATCH, give Unknown.
  for (const auto& [name, type] : Commands) {
    if (rtl::SameText(aMethod, name)) return type;
  }
  return HttpCommandType::Unknown;
}

// ---------------------------------------------------------------------------------------------
// HttpRequest

void HttpRequest::SetTarget(std::string_view aTarget)
{
  URI = std::string(aTarget);
  std::string_view path = aTarget;
  // The fragment is cut first, so a "?" after "#" is never taken as the start of the query.
  if (const size_t hash = path.find('#'); hash != std::string_view::npos) {
    path = path.substr(0, hash);
  }
  if (rtl::StartsText(path, "http://") || rtl::StartsText(path, "https://")) {
    const size_t scheme = path.find("://");
    const size_t slash = path.find('/', scheme + 3);
    path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
  }
  // Cleared so that a second call on the same request does not keep the previous query.
  QueryParams.clear();
  if (const size_t q = path.find('?'); q != std::string_view::npos) {
    QueryParams = std::string(path.substr(q + 1));
    path = path.substr(0, q);
  }
  Document = UrlDecode(path);
}

void HttpRequest::DecodeAndSetParams(std::string_view aText)
{
  // Appends to Params and keeps its earlier lines, so a query and a form body can both be added.
  DecodeParams(aText, Params);
}

std::string HttpRequest::CookieValue(std::string_view aName) const
{
  for (const auto& [name, value] : Cookies) {
    // Case-sensitive comparison; the first match in Cookies wins.
    if (name == aName) return value;
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// HttpCookie, HttpResponse

std::string HttpCookie::SetCookieText() const
{
  std::string text = Name + "=" + Value;
  if (!Path.empty()) text += "; Path=" + Path;
  if (!Domain.empty()) text += "; Domain=" + Domain;
  // Zero is sent as Max-Age=0; only negative values leave it out. Name "id", Value "7", Path "/",
  // MaxAge 60 and HttpOnly give "id=7; Path=/; Max-Age=60; HttpOnly".
  if (MaxAge >= 0) text += "; Max-Age=" + std::to_string(MaxAge);
  if (Secure) text += "; Secure";
  if (HttpOnly) text += "; HttpOnly";
  if (!SameSite.empty()) text += "; SameSite=" + SameSite;
  return text;
}

bool HttpResponse::IsEntityFieldName(std::string_view aName)
{
  // Case-insensitive linear search over the 22 names.
  return std::any_of(EntityFieldNames.begin(), EntityFieldNames.end(),
                     [&](std::string_view name) { return rtl::SameText(name, aName); });
}

std::string HttpResponse::StatusText() const
{
  // A non-empty ResponseText wins; otherwise code 418 with no text gives "Unknown" from
  // HttpReasonPhrase.
  return ResponseText.empty() ? HttpReasonPhrase(ResponseNo) : ResponseText;
}

int64_t HttpResponse::ContentSize() const
{
  // A stream's size is used whenever one is set, even if ContentText also holds text.
  if (ContentStream) return ContentStream->Size();
  return static_cast<int64_t>(ContentText.size());
}

void HttpResponse::Prepare(std::string_view aDefaultCharset)
{
  // This runs first so that the status page below names 401.
  if (!AuthRealm.empty()) ResponseNo = 401;
  // 304 is left without a body, since HTTP allows none for it. For 404 the page reads
  // "<HTML><BODY><B>404 Not Found</B></BODY></HTML>". Setting the utf-8 type here keeps the
  // default-charset step below from applying.
  if (ResponseNo >= 300 && ResponseNo != 304 && !ContentStream && ContentText.empty()) {
    ContentText =
        "<HTML><BODY><B>" + std::to_string(ResponseNo) + " " + StatusText() + "</B></BODY></HTML>";
    if (ContentType.empty()) ContentType = "text/html; charset=utf-8";
  }
  // Only content larger than zero gets a default type; an empty 200 stays without a Content-Type.
  if (ContentType.empty() && ContentSize() > 0) {
    ContentType = "text/html; charset=" + (aDefaultCharset.empty() ? std::string("ISO-8859-1")
                                                                   : std::string(aDefaultCharset));
  }
  // CharSet "utf-8" on the type "application/json" gives "application/json; charset=utf-8". A type
  // that already names a charset is left alone.
  if (!CharSet.empty() && !ContentType.empty() &&
      rtl::PosText("charset=", ContentType) == std::string::npos) {
    ContentType += "; charset=" + CharSet;
  }
  if (Date.empty()) Date = HttpDate(rtl::UnixNow());
}

std::vector<HttpField> HttpResponse::HeaderFields() const
{
  std::vector<HttpField> fields;
  // The views passed to visit may point into temporaries, such as the result of RealmFieldValue,
  // so each is copied into owned strings at once.
  VisitHeaderFields([&](std::string_view name, std::string_view value) {
    fields.push_back({std::string(name), std::string(value)});
  });
  return fields;
}

std::string HttpResponse::RealmFieldValue() const
{
  // AuthRealm `my "x"` gives `Basic realm="my \"x\""`.
  return "Basic realm=" + QuotedText(AuthRealm);
}

void HttpResponse::SetHeadersFrom(const HttpHeaderList& aFields)
{
  for (const HttpField& field : aFields) {
    // Names outside EntityFieldNames are skipped entirely, and the four framing names are dropped.
    if (!IsEntityFieldName(field.Name) || IsFramingFieldName(field.Name)) continue;
    // These four overwrite their member, so a later duplicate field wins. All other kept fields
    // are appended to EntityHeaders, duplicates included.
    if (rtl::SameText(field.Name, "Content-Type")) {
      ContentType = field.Value;
    } else if (rtl::SameText(field.Name, "Location")) {
      Location = field.Value;
    } else if (rtl::SameText(field.Name, "Server")) {
      Server = field.Value;
    } else if (rtl::SameText(field.Name, "Date")) {
      Date = field.Value;
    } else {
      EntityHeaders.Add(field.Name, field.Value);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Sessions

HttpSession::HttpSession(std::string aSessionID, std::string aRemoteHost)
    : SessionID(std::move(aSessionID)),
      RemoteHost(std::move(aRemoteHost)),
      LastTimeStamp(rtl::MonotonicMs())
{}

HttpSessionList::~HttpSessionList()
{
  // The application's handler may be gone already: sessions left now end without events.
  std::lock_guard lock(Lock_);
  Sessions_.clear();
}

bool HttpSessionList::IsStale(const HttpSession& aSession, uint64_t aNow) const
{
  const int64_t timeout = SessionTimeOut.load();
  // A timeout of 0 or less never ages a session. With 600000 ms, a session last used at 1000 is
  // stale at 601001 (600001 > 600000) but not at 601000.
  return timeout > 0 && aNow - aSession.LastTimeStamp.load() > static_cast<uint64_t>(timeout);
}

void HttpSessionList::End(std::vector<std::shared_ptr<HttpSession>>& aEnded)
{
  // Callers run this after releasing Lock_, so OnSessionEnd may call back into the list without
  // blocking on the non-recursive mutex.
  for (const std::shared_ptr<HttpSession>& session : aEnded) {
    if (OnSessionEnd) OnSessionEnd(*session);
  }
  // Cleared so the ended sessions are released here, unless the handler kept a reference.
  aEnded.clear();
}

std::shared_ptr<HttpSession> HttpSessionList::CreateSession(const std::string& aRemoteIP)
{
  // Sixteen random bytes give 32 hexadecimal digits. Add then replaces any session that already
  // had this id.
  auto session = std::make_shared<HttpSession>(rtl::HexOf(rtl::RandomBytes(16), true), aRemoteIP);
  Add(session);
  return session;
}

void HttpSessionList::Add(std::shared_ptr<HttpSession> aSession)
{
  std::vector<std::shared_ptr<HttpSession>> ended;
  {
    std::lock_guard lock(Lock_);
    const uint64_t now = rtl::MonotonicMs();
    // Backwards, so each erase moves only entries already checked. A session with the same id as
    // the new one is ended as replaced.
    for (size_t i = Sessions_.size(); i-- > 0;) {
      if (IsStale(*Sessions_[i], now) || Sessions_[i]->SessionID == aSession->SessionID) {
        ended.push_back(Sessions_[i]);
        Sessions_.erase(Sessions_.begin() + static_cast<ptrdiff_t>(i));
      }
    }
    // At least one slot, so MaxSessions 0 still keeps the new session. Sessions are appended, so
    // the front is the oldest: with MaxSessions 2 and two live sessions, the first is ended to
    // make room.
    const size_t max = std::max<size_t>(1, MaxSessions.load());
    while (Sessions_.size() >= max) {
      ended.push_back(Sessions_.front());
      Sessions_.erase(Sessions_.begin());
    }
    Sessions_.push_back(std::move(aSession));
  }
  End(ended);
}

std::shared_ptr<HttpSession> HttpSessionList::GetSession(const std::string& aSessionID,
                                                         const std::string& aRemoteIP)
{
  std::vector<std::shared_ptr<HttpSession>> ended;
  std::shared_ptr<HttpSession> found;
  {
    std::lock_guard lock(Lock_);
    const uint64_t now = rtl::MonotonicMs();
    for (size_t i = 0; i < Sessions_.size(); ++i) {
      // The time this comparison takes does not depend on where the two ids first differ.
      if (!rtl::ConstantTimeEqual(Sessions_[i]->SessionID, aSessionID)) continue;
      if (IsStale(*Sessions_[i], now)) {
        ended.push_back(Sessions_[i]);
        Sessions_.erase(Sessions_.begin() + static_cast<ptrdiff_t>(i));
      } else if (Sessions_[i]->RemoteHost == aRemoteIP) {
        found = Sessions_[i];
        found->LastTimeStamp = now;
      }
      // Add removes any session with the same id before appending, so ids are unique and the
      // search stops at the first match, whatever the outcome.
      break;
    }
  }
  End(ended);
  return found;
}

bool HttpSessionList::EndSession(const std::string& aSessionID)
{
  std::vector<std::shared_ptr<HttpSession>> ended;
  {
    std::lock_guard lock(Lock_);
    for (size_t i = 0; i < Sessions_.size(); ++i) {
      // Plain comparison; only the first match is ended.
      if (Sessions_[i]->SessionID == aSessionID) {
        ended.push_back(Sessions_[i]);
        Sessions_.erase(Sessions_.begin() + static_cast<ptrdiff_t>(i));
        break;
      }
    }
  }
  const bool any = !ended.empty();
  End(ended);
  return any;
}

void HttpSessionList::Clear()
{
  std::vector<std::shared_ptr<HttpSession>> ended;
  {
    std::lock_guard lock(Lock_);
    // The swap empties the list in one step under the lock; the events run after it.
    ended.swap(Sessions_);
  }
  End(ended);
}

void HttpSessionList::PurgeStaleSessions()
{
  std::vector<std::shared_ptr<HttpSession>> ended;
  {
    std::lock_guard lock(Lock_);
    const uint64_t now = rtl::MonotonicMs();
    // The same backward sweep as in Add, without a new session to insert.
    for (size_t i = Sessions_.size(); i-- > 0;) {
      if (IsStale(*Sessions_[i], now)) {
        ended.push_back(Sessions_[i]);
        Sessions_.erase(Sessions_.begin() + static_cast<ptrdiff_t>(i));
      }
    }
  }
  End(ended);
}

size_t HttpSessionList::Count() const
{
  // Taken under the lock so the size is read consistently with changes made by other threads.
  std::lock_guard lock(Lock_);
  return Sessions_.size();
}

}  // namespace ferrowire::net
