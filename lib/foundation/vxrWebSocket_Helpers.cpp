/*
 * Classifies requests from their header lines and extracts paths, lengths and credentials, reading
 * both HTTP/1 lines and HTTP/2 "name=value" pseudo-header lines. Most tests go through
 * MatchesWildcard, which compiles its pattern into a TvxrWildcardMask on each call. The mask
 * splits the pattern at "*" into segments of literal, any and set elements; Matches anchors the
 * first and last segments and searches the middle ones leftmost. The stream helpers rewrite a
 * stream in place, either keeping its tail or adding and removing a ten-digit length prefix with a
 * header. The last two routines hand work to rtl::MainThread.
 */
#include "lib/foundation/vxrWebSocket_Helpers.h"

#include <algorithm>
#include <vector>

#include "platform/net/Uri.h"
#include "platform/rtl/Crypto.h"
#include "platform/rtl/MainThread.h"
#include "platform/rtl/Text.h"

namespace ferrowire {
namespace {

// Width of the zero-padded decimal length that PackStreamHeader writes with "%.10d" and
// UnpackStreamHeader reads back.
constexpr size_t kPackDigits = 10;
// Copy chunk of 1 MiB, so packing moves the data without one buffer the size of the stream.
constexpr size_t kCopyBlock = 1048576;

std::string FirstLine(const rtl::StringList& headers)
{
  // An empty list gives an empty line instead of reading index 0.
  return headers.Empty() ? std::string() : headers[0];
}

// The text from the 1-based character position `from` up to the character before " HTTP".
std::string TargetOf(std::string_view line, size_t from)
{
  // Example: "GET /a?b HTTP/1.1" with from 5 gives start 4 and "/a?b". Without " HTTP" the rest of
  // the line is taken, and a line no longer than start gives empty.
  const size_t start = from - 1;
  if (line.size() <= start) return {};
  size_t end = rtl::PosText(" HTTP", line, start);
  if (end == std::string_view::npos) end = line.size();
  return std::string(line.substr(start, end - start));
}

// The value of the "name=value" line whose name is exactly name.
std::string PseudoValue(const rtl::StringList& headers, std::string_view name)
{
  for (const std::string& line : headers) {
    // The name must match exactly, case included, and be followed at once by '=', so ":path" does
    // not take a ":pathx=" line. The first such line wins.
    if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 &&
        line[name.size()] == '=')
      return line.substr(name.size() + 1);
  }
  return {};
}

// The value of the HTTP/1 header "Name: value" (name matched at the start of its line, without
// case), trimmed; found is false when there is no such line. The request line is skipped.
std::string HeaderValue(const rtl::StringList& headers, std::string_view name, bool& found)
{
  found = false;
  // Starts at 1 to skip the request line. The colon must follow the name directly, so "Upgrade :"
  // is not found, and the first matching line wins.
  for (int i = 1; i < headers.Count(); ++i) {
    const std::string& line = headers[i];
    if (line.size() > name.size() && StartsWithText(line, name) && line[name.size()] == ':') {
      found = true;
      return rtl::Trim(std::string_view(line).substr(name.size() + 1));
    }
  }
  return {};
}

// One pattern character class at p (after '['); advances p past ']'. Returns whether c is in it.
bool MatchSet(std::string_view pattern, size_t& p, char c)
{
  bool negate = false;
  // A leading '!' inverts the result, which is returned as hit differing from negate.
  if (p < pattern.size() && pattern[p] == '!') {
    negate = true;
    ++p;
  }
  bool hit = false;
  const char lc = rtl::LowerChar(c);
  bool first = true;
  // The first member is read even when it is ']', so "[]a]" holds ']' and 'a'. Later a ']' ends
  // the set, and an unterminated set runs to the end of the pattern.
  while (p < pattern.size() && (first || pattern[p] != ']')) {
    first = false;
    char lo = rtl::LowerChar(pattern[p]);
    char hi = lo;
    // A range needs a third character that is not ']', so in "[a-]" the '-' is a plain member.
    // Bounds compare lower-cased, e.g. 'Q' falls in "a-z".
    if (p + 2 < pattern.size() && pattern[p + 1] == '-' && pattern[p + 2] != ']') {
      hi = rtl::LowerChar(pattern[p + 2]);
      p += 2;
    }
    if (lc >= lo && lc <= hi) hit = true;
    ++p;
  }
  if (p < pattern.size()) ++p;  // the ']'
  return hit != negate;
}

// A pattern segment without "*": one element per text character.
using Element = TvxrWildcardMask::Element;

TvxrWildcardMask::Segment Compile(std::string_view segment)
{
  TvxrWildcardMask::Segment out;
  // Each '?', set or other character becomes exactly one element, so a segment's size is the
  // number of text characters it consumes.
  for (size_t i = 0; i < segment.size();) {
    if (segment[i] == '?') {
      out.push_back({Element::Any, 0, {}});
      ++i;
    } else if (segment[i] == '[') {
      size_t p = i + 1;
      const size_t start = p;
      // find the closing bracket the way MatchSet reads it
      if (p < segment.size() && segment[p] == '!') ++p;
      if (p < segment.size()) ++p;
      while (p < segment.size() && segment[p] != ']') ++p;
      // The stored Pattern runs through the ']' at which MatchSet stops, a first ']' after '[' or
      // '!' counting as a member. An unterminated set takes the rest of the segment.
      const size_t end = std::min(p + 1, segment.size());
      out.push_back({Element::Set, 0, std::string(segment.substr(start, end - start))});
      i = end;
    } else {
      out.push_back({Element::Literal, segment[i], {}});
      ++i;
    }
  }
  return out;
}

bool MatchAt(const TvxrWildcardMask::Segment& seg, std::string_view text, size_t at)
{
  // A segment that would run past the end of the text fails before any element is read.
  if (at + seg.size() > text.size()) return false;
  for (size_t k = 0; k < seg.size(); ++k) {
    const char c = text[at + k];
    switch (seg[k].K) {
      case Element::Any:
        break;
      case Element::Literal:
        if (rtl::LowerChar(c) != rtl::LowerChar(seg[k].C)) return false;
        break;
      case Element::Set: {
        // The stored Pattern begins just after '[', so MatchSet starts reading at 0.
        size_t p = 0;
        if (!MatchSet(seg[k].Pattern, p, c)) return false;
        break;
      }
    }
  }
  return true;
}

}  // namespace

std::string GetGETRequestLine(const rtl::StringList& headers)
{
  const std::string line = FirstLine(headers);
  // Returns the whole first line only when it starts with "GET " (letters without case), otherwise
  // empty.
  return MatchesWildcard(line, "GET *") ? line : std::string();
}

std::string GetGETRequestPath(const rtl::StringList& headers)
{
  const std::string line = GetGETRequestLine(headers);
  // Position 5 is just after "GET ", e.g. "GET /a?b HTTP/1.1" gives "/a?b".
  return line.empty() ? std::string() : rtl::Trim(TargetOf(line, 5));
}

std::string GetGETRequestQuery(const rtl::StringList& headers)
{
  const std::string path = GetGETRequestPath(headers);
  // The query is everything after the first '?'; a path without '?' gives empty.
  const size_t q = path.find('?');
  return q == std::string::npos ? std::string() : rtl::Trim(path.substr(q + 1));
}

std::string GetRequestLineLastSegment(std::string_view line)
{
  const std::string target = TargetOf(line, 5);
  // The target starts at character 5 whatever the method, and is not trimmed. E.g. "GET /a/b.html
  // HTTP/1.1" gives "b.html", and a target without '/' is returned whole.
  const size_t slash = target.rfind('/');
  return slash == std::string::npos ? target : target.substr(slash + 1);
}

std::string GetPOSTRequestPath(const rtl::StringList& headers)
{
  const std::string line = FirstLine(headers);
  // Position 6 follows "POST ". An HTTP/2 request uses its :path line only when its first line is
  // exactly ":method=POST".
  if (MatchesWildcard(line, "POST *")) return rtl::Trim(TargetOf(line, 6));
  if (line == ":method=POST") return PseudoValue(headers, ":path");
  return {};
}

std::string GetRequestPath(const rtl::StringList& headers)
{
  const std::string line = FirstLine(headers);
  if (MatchesWildcard(line, "*HTTP/1.*")) {
    // blank + 2 turns the 0-based index of the first blank into the 1-based position after it:
    // "PUT /x HTTP/1.1" has blank 3, so position 5 and target "/x".
    const size_t blank = line.find(' ');
    if (blank == std::string::npos) return {};
    return rtl::Trim(TargetOf(line, blank + 2));
  }
  // A first line that is not an HTTP/1 request line means the lines are read as HTTP/2
  // pseudo-headers.
  return PseudoValue(headers, ":path");
}

int64_t GetContentLength(const rtl::StringList& headers)
{
  bool found;
  std::string value = HeaderValue(headers, "Content-Length", found);
  // Without the HTTP/1 header, the list's name=value lookup finds an HTTP/2 "content-length="
  // line. With neither present the result is -1.
  if (!found) {
    const int i = headers.IndexOfName("content-length");
    if (i < 0) return -1;
    value = rtl::Trim(headers.ValueFromIndex(i));
  }
  const int64_t n = rtl::StrToInt64(value);
  // A negative value raises here, so -1 reaches callers only for an absent length.
  if (n < 0) throw rtl::ConversionError("'" + value + "' is not a valid integer value");
  return n;
}

bool IsHTTP1Request(const rtl::StringList& headers)
{
  return MatchesWildcard(FirstLine(headers), "*HTTP/1.*");
}

bool IsWebSocketUpgradeRequest(const rtl::StringList& headers)
{
  // Requires an HTTP/1 GET request line and an Upgrade header whose value contains "websocket".
  if (!IsHTTP1Request(headers) || !MatchesWildcard(FirstLine(headers), "GET *")) return false;
  bool found;
  const std::string value = HeaderValue(headers, "Upgrade", found);
  return found && TextContains(value, "websocket");
}

bool IsHTTP2Preface(std::string_view text)
{
  // Compared exactly, byte for byte, against the start of the text; bytes after the preface are
  // allowed.
  static constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  return text.size() >= kPreface.size() && text.substr(0, kPreface.size()) == kPreface;
}

bool IsFlashPolicyRequest(const rtl::StringList& headers)
{
  return FirstLine(headers) == "<policy-file-request/>";
}

bool IsEventStreamRequest(const rtl::StringList& headers)
{
  return std::any_of(headers.begin(), headers.end(), [](const std::string& line) {
    // The whole line must match, so an Accept line listing further types or parameters does not
    // count. Any line can match, the request line included.
    return MatchesWildcard(line, "Accept: text/event-stream");
  });
}

bool IsXHRPostRequest(const rtl::StringList& headers)
{
  const std::string line = FirstLine(headers);
  // An HTTP/1 path must begin with /vxr/xhr/, while an HTTP/2 :path only has to contain it
  // somewhere.
  if (MatchesWildcard(line, "POST *")) return MatchesWildcard(line, "POST /vxr/xhr/*");
  if (line == ":method=POST") return MatchesWildcard(PseudoValue(headers, ":path"), "*/vxr/xhr/*");
  return false;
}

bool IsProtocolPostRequest(const rtl::StringList& headers)
{
  const std::string line = FirstLine(headers);
  // Same split as IsXHRPostRequest, with /vxr/protocol/ in place of /vxr/xhr/.
  if (MatchesWildcard(line, "POST *")) return MatchesWildcard(line, "POST /vxr/protocol/*");
  if (line == ":method=POST")
    return MatchesWildcard(PseudoValue(headers, ":path"), "*/vxr/protocol/*");
  return false;
}

bool IsSessionIDRequest(const rtl::StringList& headers)
{
  // GetGETRequestLine is empty for any other method, so only GET lines can match.
  return TextContains(GetGETRequestLine(headers), "GET /vxr/req/auth/session/");
}

bool IsURLAuthenticationRequest(const rtl::StringList& headers)
{
  return TextContains(GetGETRequestLine(headers), "GET /vxr/auth/url/");
}

bool IsSessionAuthenticationRequest(const rtl::StringList& headers)
{
  return TextContains(GetGETRequestLine(headers), "GET /vxr/auth/session/");
}

bool RequestLineHasPath(const rtl::StringList& headers, std::string_view text)
{
  // The text after any '/' anywhere in the first line matches. Wildcard characters inside text act
  // as pattern syntax.
  return MatchesWildcard(FirstLine(headers), "*/" + std::string(text) + "*");
}

bool MatchesRequest(const rtl::StringList& headers, std::string_view document,
                    std::string_view method)
{
  if (MatchesWildcard(FirstLine(headers), std::string(method) + " *" + std::string(document) + "*"))
    return true;
  // An HTTP/1 request that failed the line test stays unmatched; other requests fall back to a
  // non-empty :path containing the document.
  if (IsHTTP1Request(headers)) return false;
  const std::string path = PseudoValue(headers, ":path");
  return !path.empty() && MatchesWildcard(path, "*" + std::string(document) + "*");
}

bool HasAuthorizationHeader(const rtl::StringList& headers)
{
  return std::any_of(headers.begin(), headers.end(), [](const std::string& line) {
    // Covers the HTTP/1 header and the HTTP/2 "name=value" line.
    return StartsWithText(line, "Authorization: ") || StartsWithText(line, "authorization=");
  });
}

bool HasBasicAuthorization(const rtl::StringList& headers)
{
  return std::any_of(headers.begin(), headers.end(), [](const std::string& line) {
    return StartsWithText(line, "Authorization: Basic");
  });
}

std::string GetBasicAuthorization(const rtl::StringList& headers)
{
  for (const std::string& line : headers) {
    if (StartsWithText(line, "Authorization: Basic")) {
      // Index 21 skips the 20 characters of "Authorization: Basic" and the blank after them; what
      // follows is Base64-decoded.
      return line.size() > 21 ? Base64DecodeText(line.substr(21)) : std::string();
    }
  }
  return {};
}

std::string GetBearerToken(const rtl::StringList& headers)
{
  for (const std::string& line : headers) {
    // Each offset skips the prefix and one following character: 22 after the 21-character HTTP/1
    // prefix, 21 after the 20-character HTTP/2 one. The token is not trimmed.
    if (StartsWithText(line, "Authorization: Bearer"))
      return line.size() > 22 ? line.substr(22) : std::string();
    if (StartsWithText(line, "authorization=bearer"))
      return line.size() > 21 ? line.substr(21) : std::string();
  }
  return {};
}

TvxrWildcardMask::TvxrWildcardMask(std::string_view pattern)
{
  // Split at "*": the first segment anchors at the start, the last at the end, the ones
  // between are found leftmost in turn. Greedy leftmost placement is exact for such patterns
  // and costs at most text length times pattern length.
  size_t start = 0;
  // i runs up to pattern.size() inclusive so the last segment is closed. "GET *" gives the
  // segments "GET " and "", and a pattern without '*' gives one segment.
  for (size_t i = 0; i <= pattern.size(); ++i) {
    if (i == pattern.size() || pattern[i] == '*') {
      Segments_.push_back(Compile(pattern.substr(start, i - start)));
      start = i + 1;
    } else if (pattern[i] == '[') {
      // a '*' inside a set is part of the set
      size_t p = i + 1;
      if (p < pattern.size() && pattern[p] == '!') ++p;
      if (p < pattern.size()) ++p;
      while (p < pattern.size() && pattern[p] != ']') ++p;
      // i lands on the ']' and the loop's ++i steps past it. For an unterminated set i is clamped
      // to the last index, so the next step still closes the final segment.
      i = p;
      if (i >= pattern.size()) i = pattern.size() - 1;
    }
  }
}

bool TvxrWildcardMask::Matches(std::string_view text) const
{
  // Without '*' the text must have exactly the segment's length and match it element by element.
  if (Segments_.size() == 1) {
    const Segment& only = Segments_[0];
    return only.size() == text.size() && MatchAt(only, text, 0);
  }
  const Segment& head = Segments_.front();
  const Segment& tail = Segments_.back();
  // The anchored head and tail must not overlap: "ab*ba" against "aba" fails since 2 + 2 > 3.
  if (head.size() + tail.size() > text.size()) return false;
  if (!MatchAt(head, text, 0)) return false;
  if (!MatchAt(tail, text, text.size() - tail.size())) return false;
  // Middle segments are searched between the end of the head and the start of the tail, each after
  // the previous one's end. Leftmost placement leaves the most room for the segments that follow.
  size_t pos = head.size();
  const size_t limit = text.size() - tail.size();
  for (size_t s = 1; s + 1 < Segments_.size(); ++s) {
    const Segment& seg = Segments_[s];
    // A segment that starts with a literal is tried only where that character stands.
    const bool literalFirst = !seg.empty() && seg.front().K == Element::Literal;
    const char first = literalFirst ? rtl::LowerChar(seg.front().C) : 0;
    bool found = false;
    for (; pos + seg.size() <= limit; ++pos) {
      if (literalFirst && rtl::LowerChar(text[pos]) != first) continue;
      if (MatchAt(seg, text, pos)) {
        found = true;
        break;
      }
    }
    if (!found) return false;
    // The next segment begins after this match, e.g. "a*b*c*d" on "abxcd" places b at 1 and c at
    // 3.
    pos += seg.size();
  }
  return true;
}

bool MatchesWildcard(std::string_view text, std::string_view pattern)
{
  // The mask is rebuilt on every call; a kept TvxrWildcardMask compiles its pattern once.
  return TvxrWildcardMask(pattern).Matches(text);
}

bool StartsWithText(std::string_view text, std::string_view prefix)
{
  return rtl::StartsText(text, prefix);
}

bool ParseSchemeHostPort(std::string_view text, std::string& host, int& port, bool& tls)
{
  TvxrDelimitedStringList parts;
  parts.Delimiter = ':';
  parts.SetDelimitedText(text);
  // Exactly three parts are required, so a text without a port, or with more colons, returns false
  // with the outputs untouched.
  if (parts.Count() != 3) return false;
  // tls is set for a "WSS" scheme in any case, and every '/' is removed from the host part.
  tls = rtl::SameText(parts[0], "WSS");
  host = ReplaceAll(parts[1], "/", "");
  port = rtl::StrToInt(parts[2]);
  return true;
}

void ParseURL(std::string_view url, std::string& protocol, std::string& host, std::string& port,
              std::string& path, std::string& query)
{
  // Outputs are cleared first. path is the URI's Path followed by its Document.
  protocol.clear(), host.clear(), port.clear(), path.clear(), query.clear();
  const net::Uri uri(url);
  protocol = uri.Protocol;
  host = uri.Host;
  port = uri.Port;
  path = uri.Path + uri.Document;
  query = uri.Params;
}

std::string URLEncodeText(std::string_view aText)
{
  return net::UrlEncode(aText);
}

std::string HexDigestToBase64(std::string_view hexText)
{
  return rtl::Base64Encode(HexTextToBytes(hexText));
}

std::string UTF8BufferToText(const TBytes& buffer)
{
  return UTF8BytesToText(buffer);
}

void KeepStreamTail(rtl::Stream& stream, int64_t count)
{
  const int64_t size = stream.Size();
  // A negative count keeps nothing; a count of at least the size leaves the content as it is and
  // only rewinds.
  if (count < 0) count = 0;
  if (count >= size) {
    stream.SetPosition(0);
    return;
  }
  // E.g. size 10 and count 3: bytes 7 to 9 are read, the stream is emptied, and they are written
  // back as bytes 0 to 2.
  TBytes tail(static_cast<size_t>(count));
  stream.SetPosition(size - count);
  stream.ReadBuffer(tail.data(), tail.size());
  stream.SetSize(0);
  stream.SetPosition(0);
  stream.WriteBuffer(tail.data(), tail.size());
  stream.SetPosition(0);
}

void AppendByteArray(const TBytes& source, TBytes& destination)
{
  destination.insert(destination.end(), source.begin(), source.end());
}

void PackStreamHeader(std::string_view header, rtl::Stream& stream)
{
  // The length is counted after conversion to ANSI, so it is the byte count written, e.g. "abc"
  // gives the prefix "0000000003".
  const std::string ansi = rtl::Utf8ToAnsi(header);
  rtl::MemoryStream packed;
  packed.WriteString(rtl::Format("%.10d", static_cast<int>(ansi.size())));
  packed.WriteString(ansi);
  stream.SetPosition(0);
  TBytes block;
  // The old content is appended after the header in 1 MiB blocks, then the combined data replaces
  // the stream's content.
  for (int64_t left = stream.Size(); left > 0;) {
    block.resize(static_cast<size_t>(std::min<int64_t>(left, kCopyBlock)));
    stream.ReadBuffer(block.data(), block.size());
    packed.WriteBytes(block);
    left -= static_cast<int64_t>(block.size());
  }
  stream.SetSize(0);
  stream.SetPosition(0);
  packed.SetPosition(0);
  for (int64_t left = packed.Size(); left > 0;) {
    block.resize(static_cast<size_t>(std::min<int64_t>(left, kCopyBlock)));
    packed.ReadBuffer(block.data(), block.size());
    stream.WriteBuffer(block.data(), block.size());
    left -= static_cast<int64_t>(block.size());
  }
  stream.SetPosition(0);
}

std::string UnpackStreamHeader(rtl::Stream& stream)
{
  const int64_t size = stream.Size();
  // A stream shorter than the prefix is returned from untouched, position included.
  if (size < static_cast<int64_t>(kPackDigits)) return {};
  std::string digits(kPackDigits, '\0');
  stream.SetPosition(0);
  stream.ReadBuffer(digits.data(), digits.size());
  // A prefix that is not a number reads as 0 and so counts as no header.
  const int64_t n = rtl::StrToInt64Def(digits, 0);
  // A count that is not a number, not positive, or longer than what follows is no header.
  if (n <= 0 || n > MaxPackedHeaderSize || n > size - static_cast<int64_t>(kPackDigits)) {
    stream.SetPosition(0);
    return {};
  }
  // The header is read right after the digits. The remainder is then written back as the whole
  // stream, e.g. "0000000003abcXYZ" leaves "XYZ" and returns "abc".
  std::string header(static_cast<size_t>(n), '\0');
  stream.ReadBuffer(header.data(), header.size());
  TBytes rest(static_cast<size_t>(size - static_cast<int64_t>(kPackDigits) - n));
  stream.ReadBuffer(rest.data(), rest.size());
  stream.SetSize(0);
  stream.SetPosition(0);
  stream.WriteBytes(rest);
  stream.SetPosition(0);
  return rtl::AnsiToUtf8(header);
}

void QueueToMainThread(std::function<void()> method, const void* owner)
{
  // Forwards to rtl::MainThread::Post, passing owner along.
  rtl::MainThread::Post(std::move(method), owner);
}

bool SynchronizeWithMainThread(std::function<void()> method, const void* owner)
{
  // Forwards to rtl::MainThread::Send and returns its result unchanged.
  return rtl::MainThread::Send(std::move(method), owner);
}

}  // namespace ferrowire
