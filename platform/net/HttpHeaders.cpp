/*
 * Keeps HTTP header fields as an ordered list of name/value pairs, and supplies the small parsers
 * and formatters that work on header texts. HttpHeaderList stores each field in Fields_ in the
 * order it was added. Lookups walk that vector and compare names with rtl::SameText, so the first
 * match wins, and duplicates stay until Set or Remove drops them. The free functions keep no
 * state, except HttpDate, which caches its last result per thread.
 */
#include "platform/net/HttpHeaders.h"

#include <cstring>
#include <ctime>

#include "platform/net/Uri.h"
#include "platform/rtl/Text.h"

namespace ferrowire::net {

namespace {

// Unquotes a quoted-string ("a \"b\"" -> a "b"); other text is returned as it is.
std::string Unquote(std::string_view value)
{
  // Only a value that both starts and ends with a quote is unquoted. A lone quote (size 1) or
  // unbalanced text comes back unchanged.
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::string(value);
  std::string out;
  for (size_t i = 1; i + 1 < value.size(); ++i) {
    // A backslash drops itself and keeps the next character, but only when that character lies
    // before the closing quote. So `"a\"b"` gives a"b, while a backslash just before the closing
    // quote is kept.
    if (value[i] == '\\' && i + 2 < value.size()) ++i;
    out += value[i];
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// HttpHeaderList

void HttpHeaderList::Add(std::string name, std::string value)
{
  // Appends without looking for an existing field of that name, so duplicates are kept; Set is the
  // call that replaces.
  Fields_.push_back({std::move(name), std::move(value)});
}

void HttpHeaderList::AddLine(std::string_view line)
{
  // Only the first colon splits, so "Host: h:8080" keeps "h:8080" as the value.
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    Add(rtl::Trim(line), std::string());
  } else {
    Add(rtl::Trim(line.substr(0, colon)), rtl::Trim(line.substr(colon + 1)));
  }
}

// Linear search with case-insensitive names. It returns the position of the first match as an int,
// or -1 when there is none, which Value, Set and Has test for.
int HttpHeaderList::IndexOf(std::string_view name) const
{
  for (size_t i = 0; i < Fields_.size(); ++i) {
    if (rtl::SameText(Fields_[i].Name, name)) return static_cast<int>(i);
  }
  return -1;
}

std::string HttpHeaderList::Value(std::string_view name) const
{
  const int index = IndexOf(name);
  return index < 0 ? std::string() : Fields_[static_cast<size_t>(index)].Value;
}

std::vector<std::string> HttpHeaderList::Values(std::string_view name) const
{
  std::vector<std::string> values;
  for (const HttpField& field : Fields_) {
    // Copies every matching value in the order of Fields_, so repeated fields all come back.
    if (rtl::SameText(field.Name, name)) values.push_back(field.Value);
  }
  return values;
}

void HttpHeaderList::Set(std::string_view name, std::string value)
{
  const int index = IndexOf(name);
  if (index < 0) {
    Add(std::string(name), std::move(value));
    return;
  }
  // The first field keeps its position; only its value changes.
  Fields_[static_cast<size_t>(index)].Value = std::move(value);
  // Walks backwards from the end down to just past index, so erasing a later duplicate never
  // shifts a position still to be visited. With fields A, b, a, Set("a", v) leaves A: v, b.
  for (size_t i = Fields_.size(); i-- > static_cast<size_t>(index) + 1;) {
    if (rtl::SameText(Fields_[i].Name, name))
      Fields_.erase(Fields_.begin() + static_cast<ptrdiff_t>(i));
  }
}

void HttpHeaderList::Remove(std::string_view name)
{
  // Backwards for the same reason as in Set: an erase moves only elements already checked.
  for (size_t i = Fields_.size(); i-- > 0;) {
    if (rtl::SameText(Fields_[i].Name, name))
      Fields_.erase(Fields_.begin() + static_cast<ptrdiff_t>(i));
  }
}

std::string HttpHeaderList::Text() const
{
  std::string text;
  // Emits fields in stored order, with exactly ": " between name and value and CR LF after each.
  // An empty list gives "".
  for (const HttpField& field : Fields_) text += field.Name + ": " + field.Value + "\r\n";
  return text;
}

// ---------------------------------------------------------------------------------------------
// Values

bool HasLineBreak(std::string_view text)
{
  // Eight bytes at a time: a byte of x is zero exactly where the word has a CR, an LF or a NUL
  // (x being the word XOR a repeated CR, and so on), and the test below finds any zero byte.
  constexpr uint64_t Ones = 0x0101010101010101u;
  constexpr uint64_t Highs = 0x8080808080808080u;
  // Subtracting one from each byte turns on a byte's high bit only where some byte is zero,
  // through the byte itself or a borrow from a lower zero byte. Masking with ~x discards bytes
  // whose own high bit was already set.
  const auto zero = [](uint64_t x) { return ((x - Ones) & ~x & Highs) != 0; };
  size_t at = 0;
  for (; at + 8 <= text.size(); at += 8) {
    uint64_t word;
    // memcpy reads the eight bytes without needing text.data() to be aligned.
    std::memcpy(&word, text.data() + at, 8);
    // Ones * '\r' repeats the CR byte in all eight lanes, so the XOR is zero exactly in the lanes
    // holding CR; the LF test works the same way.
    if (zero(word) || zero(word ^ (Ones * '\r')) || zero(word ^ (Ones * '\n'))) return true;
  }
  // The last 0 to 7 bytes, too few for a word, are checked one by one.
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '\r' || c == '\n' || c == '\0') return true;
  }
  return false;
}

std::string MediaTypeOf(std::string_view contentType)
{
  // Without a ";", find returns npos and substr(0, npos) keeps the whole text. "Text/HTML ;
  // charset=x" gives "text/html".
  return rtl::LowerCase(rtl::Trim(contentType.substr(0, contentType.find(';'))));
}

std::string HeaderParameter(std::string_view value, std::string_view name)
{
  // Starts at the first ";", so the media type before it is never taken as a parameter.
  size_t at = value.find(';');
  while (at != std::string_view::npos) {
    // A quoted value may hold ";": the item ends at the first ";" outside quotes.
    size_t end = at + 1;
    bool quoted = false;
    for (; end < value.size(); ++end) {
      // Inside quotes, a backslash skips the next character, so an escaped quote does not end the
      // quoted part.
      if (value[end] == '\\' && quoted) {
        ++end;
      } else if (value[end] == '"') {
        quoted = !quoted;
      } else if (value[end] == ';' && !quoted) {
        break;
      }
    }
    // For `multipart/form-data; boundary="a;b"; x=1`, the first item is `boundary="a;b"`, because
    // the ";" inside the quotes does not end it. Asking for boundary gives a;b.
    const std::string item = rtl::Trim(value.substr(at + 1, end - at - 1));
    const size_t equals = item.find('=');
    // Items without "=" are passed over; names compare without case.
    if (equals != std::string::npos && rtl::SameText(rtl::Trim(item.substr(0, equals)), name)) {
      return Unquote(rtl::Trim(std::string_view(item).substr(equals + 1)));
    }
    // end stopped either on the next ";" outside quotes, which starts the next item, or at the end
    // of the text, which finishes the loop.
    at = end < value.size() ? end : std::string_view::npos;
  }
  return {};
}

void ParseCookieHeader(std::string_view value,
                       std::vector<std::pair<std::string, std::string>>& cookies)
{
  for (const std::string& item : rtl::Split(value, ';')) {
    const size_t equals = item.find('=');
    // An item with no "=" or with an empty name is dropped. An empty value is kept, so "a=" yields
    // a with "".
    if (equals == std::string::npos) continue;
    std::string name = rtl::Trim(std::string_view(item).substr(0, equals));
    if (name.empty()) continue;
    cookies.emplace_back(std::move(name),
                         Unquote(rtl::Trim(std::string_view(item).substr(equals + 1))));
  }
}

std::string FormDecode(std::string_view text)
{
  std::string plus(text);
  for (char& c : plus) {
    // Plus signs become blanks before percent-decoding, so an encoded %2B still comes out as a
    // literal "+".
    if (c == '+') c = ' ';
  }
  return UrlDecode(plus);
}

void DecodeParams(std::string_view text, rtl::StringList& params)
{
  if (text.empty()) return;
  for (const std::string& item : rtl::Split(text, '&')) {
    // An item without "=" still yields a line with an empty value. "a+b=c%20d&&flag" adds "a b=c
    // d" and "flag=", and the empty item between "&&" is skipped.
    if (item.empty()) continue;
    const size_t equals = item.find('=');
    if (equals == std::string::npos) {
      params.Add(FormDecode(item) + "=");
    } else {
      // The split happens at the first raw "=" before decoding, so an encoded %3D on either side
      // does not move it.
      params.Add(FormDecode(std::string_view(item).substr(0, equals)) + "=" +
                 FormDecode(std::string_view(item).substr(equals + 1)));
    }
  }
}

std::string HttpDate(int64_t unixSeconds)
{
  static const char* const Days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const Months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Every response of a second carries the same text: each thread formats it once.
  thread_local int64_t lastSeconds = -1;
  thread_local std::string last;
  // The emptiness test stops the starting lastSeconds of -1 from returning an empty string for a
  // call with -1.
  if (unixSeconds == lastSeconds && !last.empty()) return last;
  const std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  // gmtime_r writes into the local tm, so threads do not share a result buffer.
  gmtime_r(&t, &tm);
  lastSeconds = unixSeconds;
  // % 7 and % 12 keep the table indexes in range, and tm_year counts from 1900. For 784111777 this
  // gives "Sun, 06 Nov 1994 08:49:37 GMT".
  last = rtl::Format("%s, %02d %s %04d %02d:%02d:%02d GMT", Days[tm.tm_wday % 7], tm.tm_mday,
                     Months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return last;
}

std::string HttpReasonPhrase(int code)
{
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 417:
      return "Expectation Failed";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      // Any code not listed above, 409 for one, gives "Unknown".
      return "Unknown";
  }
}

}  // namespace ferrowire::net
