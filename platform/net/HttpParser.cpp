/*
 * Parses HTTP/1.x message heads, chooses how a body is framed, and decodes the chunked coding, all
 * from byte buffers the caller supplies. HttpHeadParser::Parse first scans for the empty line that
 * ends the head, enforcing the size bound and the CR rules, then parses the start line and walks
 * the same lines again to fill Fields. Failures go through Fail, which records ErrorStatus and
 * ErrorText. RequestBodyFraming and ResponseBodyFraming read Transfer-Encoding and Content-Length,
 * the latter through ReadContentLength. HttpChunkedDecoder is a state machine that keeps a partial
 * line in Line_ between Decode calls, so input may be split anywhere.
 */
#include "platform/net/HttpParser.h"

#include <algorithm>
#include <cctype>

#include "platform/rtl/Text.h"

namespace ferrowire::net {

namespace {

bool IsTokenChar(char c)
{
  // Letters, digits and the punctuation below pass; blanks, colons, quotes, brackets and slashes
  // do not, so a field name holding any of them fails IsToken.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool IsToken(std::string_view text)
{
  // An empty text is no token, so an empty method or a line beginning with ":" is refused.
  return !text.empty() && std::all_of(text.begin(), text.end(), IsTokenChar);
}

// Control characters other than a tab (DEL included).
bool HasControl(std::string_view text)
{
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Bytes from 0x80 up are compared unsigned, so UTF-8 or other high bytes never count as
    // controls.
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7f;
  });
}

// The text without the blanks and control characters at its ends.
std::string_view TrimmedView(std::string_view text)
{
  while (!text.empty() && static_cast<uint8_t>(text.front()) <= ' ') text.remove_prefix(1);
  while (!text.empty() && static_cast<uint8_t>(text.back()) <= ' ') text.remove_suffix(1);
  return text;
}

bool IsDigits(std::string_view text)
{
  // An empty text fails, so a missing status code or an empty Content-Length item is refused.
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "HTTP/d.d": the major and minor digit; false for anything else.
bool ReadVersion(std::string_view text, int& major, int& minor)
{
  // Exactly eight characters, so "HTTP/1.1" passes while "HTTP/1.10" or "HTTP/11" fail on size;
  // each version number is a single digit.
  if (text.size() != 8 || text.substr(0, 5) != "HTTP/" || text[6] != '.') return false;
  if (text[5] < '0' || text[5] > '9' || text[7] < '0' || text[7] > '9') return false;
  major = text[5] - '0';
  minor = text[7] - '0';
  return true;
}

// Content-Length values: every one digits only and all equal.
bool ReadContentLength(const HttpHeaderList& fields, int64_t& length, std::string& error)
{
  bool seen = false;
  for (const std::string& value : fields.Values("Content-Length")) {
    // A list ("5, 5") is one value repeated.
    for (const std::string& item : rtl::Split(value, ',')) {
      const std::string text = rtl::Trim(item);
      // At most 18 digits keeps the number below 10^18, inside int64_t, so stoll cannot overflow.
      if (!IsDigits(text) || text.size() > 18) {
        error = "Invalid Content-Length";
        return false;
      }
      const int64_t n = std::stoll(text);
      // For example "5, 5" yields 5 twice and passes, while "5, 6" or two fields 5 and 6 conflict.
      if (seen && n != length) {
        error = "Conflicting Content-Length";
        return false;
      }
      length = n;
      seen = true;
    }
  }
  // False with error left empty means no Content-Length at all; callers tell that apart from a
  // failure by testing the error text.
  return seen;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// HttpHeadParser

HttpParseResult HttpHeadParser::Fail(int aStatus, std::string aText)
{
  // Kind_ overrides the status given, so every failure path needs no separate response case.
  ErrorStatus = Kind_ == Kind::Response ? 502 : aStatus;
  ErrorText = std::move(aText);
  return HttpParseResult::Failed;
}

HttpParseResult HttpHeadParser::Parse(std::string_view data)
{
  // Each call starts again from the start of the message, so results of an earlier NeedMore call
  // are dropped.
  Fields.Clear();
  Consumed = 0;
  size_t start = 0;
  if (Kind_ == Kind::Request) {
    // Each skipped byte counts toward MaxSize_, so a stream of empty lines alone ends in 431; a CR
    // as the last byte received is judged on a later call.
    while (start < data.size() && (data[start] == '\r' || data[start] == '\n')) {
      if (data[start] == '\r' && start + 1 < data.size() && data[start + 1] != '\n') {
        return Fail(400, "Bare CR");
      }
      ++start;
      if (start > MaxSize_) return Fail(431, "Header too large");
    }
  }
  // The lines up to the first empty one: found and checked first, then parsed from where they
  // lie (no list of them is kept).
  size_t at = start;
  size_t count = 0;
  std::string_view first;
  for (;;) {
    const size_t lf = data.find('\n', at);
    if (lf == std::string_view::npos) {
      if (data.size() > MaxSize_) return Fail(431, "Header too large");
      return HttpParseResult::NeedMore;
    }
    // lf + 1 is the head length through this line's LF, measured from the start of data; with a
    // limit of 8192 an LF at index 8192 gives 8193 and fails.
    if (lf + 1 > MaxSize_) return Fail(431, "Header too large");
    std::string_view line = data.substr(at, lf - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Only one CR directly before the LF is stripped; any other CR left in the line is bare.
    if (line.find('\r') != std::string_view::npos) return Fail(400, "Bare CR");
    at = lf + 1;
    if (line.empty()) break;
    // count counts the non-empty lines, so the head has count - 1 field lines after the start
    // line.
    if (count++ == 0) first = line;
  }
  if (count == 0) return Fail(400, "Empty request");
  // ParseStartLine records the failure itself.
  if (!ParseStartLine(first)) return HttpParseResult::Failed;
  Fields.Reserve(count - 1);
  // Each pass steps past the next LF; the first scan proved an LF ends every line up to the empty
  // one, so find never yields npos here.
  for (size_t from = static_cast<size_t>(first.data() + first.size() - data.data());;) {
    from = data.find('\n', from) + 1;
    std::string_view line = data.substr(from, data.find('\n', from) - from);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    // A leading blank would continue the previous field; it is refused, not joined.
    if (line.front() == ' ' || line.front() == '\t') return Fail(400, "Folded header line");
    const size_t colon = line.find(':');
    // The name must be a token right up to the colon, so "Host : x" fails on the blank.
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) {
      return Fail(400, "Malformed header line");
    }
    const std::string_view value = line.substr(colon + 1);
    // Checked before trimming; a tab is allowed, any other control byte is not.
    if (HasControl(value)) return Fail(400, "Control character in a header value");
    // The name keeps its case as sent; the value loses the blanks at both ends.
    Fields.Add(std::string(line.substr(0, colon)), std::string(TrimmedView(value)));
  }
  // at lies just past the LF of the empty line, so Consumed includes any skipped leading empty
  // lines.
  Consumed = at;
  return HttpParseResult::Complete;
}

bool HttpHeadParser::ParseStartLine(std::string_view line)
{
  // A tab passes HasControl, so it is refused here separately.
  if (HasControl(line) || line.find('\t') != std::string_view::npos) {
    Fail(400, "Malformed start line");
    return false;
  }
  int major = 0;
  int minor = 0;
  if (Kind_ == Kind::Response) {
    // For "HTTP/1.1 200 OK" the blank is at 8, rest is "200 OK", code "200" and the reason "OK";
    // "HTTP/1.1 200" gives an empty reason.
    const size_t blank = line.find(' ');
    if (blank == std::string_view::npos || !ReadVersion(line.substr(0, blank), major, minor) ||
        major != 1) {
      Fail(502, "Malformed status line");
      return false;
    }
    const std::string_view rest = line.substr(blank + 1);
    const std::string_view code = rest.substr(0, 3);
    // substr may give fewer than three characters ("20"), hence the size test; "2000" fails
    // because rest[3] is not a blank.
    if (!IsDigits(code) || code.size() != 3 || (rest.size() > 3 && rest[3] != ' ')) {
      Fail(502, "Malformed status line");
      return false;
    }
    Version = std::string(line.substr(0, blank));
    Status = std::stoi(std::string(code));
    Reason = rest.size() > 4 ? std::string(rest.substr(4)) : std::string();
    return true;
  }
  const size_t first = line.find(' ');
  const size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  // Exactly two blanks: a blank inside the target fails, and two blanks in a row leave an empty
  // target, refused below.
  if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) {
    Fail(400, "Malformed request line");
    return false;
  }
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, second - first - 1);
  const std::string_view version = line.substr(second + 1);
  if (!IsToken(method) || target.empty()) {
    Fail(400, "Malformed request line");
    return false;
  }
  if (!ReadVersion(version, major, minor)) {
    Fail(400, "Malformed request line");
    return false;
  }
  // "HTTP/2.0" parses and gets 505, while an unreadable version gets 400.
  if (major != 1) {
    Fail(505, "HTTP version not supported");
    return false;
  }
  Method = std::string(method);
  Target = std::string(target);
  Version = minor == 0 ? "HTTP/1.0" : "HTTP/1.1";
  return true;
}

// ---------------------------------------------------------------------------------------------
// Body framing

bool RequestBodyFraming(const HttpHeaderList& aFields, HttpBodyFraming& aFraming,
                        std::string& aError, int& aStatus)
{
  // Outputs are reset and aStatus starts at 400; only the unknown-coding case raises it to 501.
  aFraming = HttpBodyFraming();
  aStatus = 400;
  const std::vector<std::string> codings = aFields.Values("Transfer-Encoding");
  int64_t length = 0;
  // Content-Length is read even beside Transfer-Encoding, so a malformed length fails first with
  // its own text.
  const bool hasLength = ReadContentLength(aFields, length, aError);
  if (!aError.empty()) return false;
  if (!codings.empty()) {
    std::string last;
    int chunked = 0;
    bool others = false;
    for (const std::string& value : codings) {
      for (const std::string& item : rtl::Split(value, ',')) {
        const std::string coding = rtl::Trim(item);
        // Empty items such as in "chunked," are skipped and never become last; if every item is
        // empty, last stays empty and the coding is unsupported.
        if (coding.empty()) continue;
        last = coding;
        if (rtl::SameText(coding, "chunked")) {
          ++chunked;
        } else {
          others = true;
        }
      }
    }
    // Chunked is applied once, and last; beside it the framing is ambiguous.
    if (chunked > 1) {
      aError = "Transfer-Encoding chunked more than once";
      return false;
    }
    if (!rtl::SameText(last, "chunked")) {
      aError = "Unsupported Transfer-Encoding";
      return false;
    }
    if (hasLength) {
      aError = "Transfer-Encoding with Content-Length";
      return false;
    }
    // A coding before it would have to be undone to give the body, and none is known here
    // ("identity" included, which no longer names a coding).
    if (others) {
      aError = "Transfer-Encoding not implemented";
      aStatus = 501;
      return false;
    }
    aFraming.Type = HttpBodyFraming::Chunked;
    return true;
  }
  // A Content-Length of 0, or none, leaves the framing None.
  if (hasLength && length > 0) {
    aFraming.Type = HttpBodyFraming::Length;
    aFraming.Size = length;
  }
  return true;
}

bool ResponseBodyFraming(const HttpHeaderList& aFields, std::string_view aMethod, int aStatus,
                         HttpBodyFraming& aFraming, std::string& aError)
{
  aFraming = HttpBodyFraming();
  if (rtl::SameText(aMethod, "HEAD") || (aStatus >= 100 && aStatus < 200) || aStatus == 204 ||
      aStatus == 304) {
    return true;
  }
  for (const std::string& value : aFields.Values("Transfer-Encoding")) {
    // A value ending in "chunked" wins at once; Content-Length is then not read, so its conflicts
    // go unchecked.
    if (rtl::EndsText(rtl::Trim(value), "chunked")) {
      aFraming.Type = HttpBodyFraming::Chunked;
      return true;
    }
  }
  int64_t length = 0;
  if (ReadContentLength(aFields, length, aError)) {
    // Content-Length 0 gives None with Size 0.
    aFraming.Type = length > 0 ? HttpBodyFraming::Length : HttpBodyFraming::None;
    aFraming.Size = length;
    return true;
  }
  if (!aError.empty()) return false;
  // Neither chunked nor a length: the body runs until the peer closes.
  aFraming.Type = HttpBodyFraming::UntilClose;
  return true;
}

// ---------------------------------------------------------------------------------------------
// HttpChunkedDecoder

void HttpChunkedDecoder::Fail(std::string aText)
{
  // Decode's loop stops on Failed, so no later byte is taken.
  State_ = State::Failed;
  Error_ = std::move(aText);
}

void HttpChunkedDecoder::SizeLine()
{
  std::string_view line = Line_;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // The size opens the line; blanks stand only before an extension, and a CR only at the end.
  const size_t digits = static_cast<size_t>(
      std::find_if_not(line.begin(), line.end(),
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }) -
      line.begin());
  // after is the first non-blank past the digits, or the line end; "1a ;x" passes with after at
  // ';', "1a x" fails.
  const size_t after = std::min(line.find_first_not_of(" \t", digits), line.size());
  // At most 15 hex digits keeps the size below 2^60, so stoull cannot overflow.
  if (digits == 0 || digits > 15 || (after < line.size() && line[after] != ';') ||
      line.find('\r') != std::string_view::npos) {
    Fail("Invalid chunk size");
    return;
  }
  // For example "1a" gives 26 data bytes.
  Remaining_ = std::stoull(std::string(line.substr(0, digits)), nullptr, 16);
  Line_.clear();
  // Size 0 is the last chunk; only trailer lines follow.
  State_ = Remaining_ == 0 ? State::Trailer : State::Data;
}

size_t HttpChunkedDecoder::Decode(const uint8_t* aData, size_t aSize, TBytes& aBody)
{
  size_t i = 0;
  while (i < aSize && State_ != State::Done && State_ != State::Failed) {
    switch (State_) {
      case State::Size: {
        const char c = static_cast<char>(aData[i++]);
        if (c == '\n') {
          SizeLine();
        } else if (Line_.size() >= MaxLineLength) {
          Fail("Chunk size line too long");
        } else {
          Line_ += c;
        }
        break;
      }
      case State::Data: {
        // Data is copied in bulk, as much as both the chunk and the buffer hold.
        const size_t n =
            static_cast<size_t>(std::min<uint64_t>(Remaining_, static_cast<uint64_t>(aSize - i)));
        aBody.insert(aBody.end(), aData + i, aData + i + n);
        i += n;
        Remaining_ -= n;
        Total_ += n;
        if (Remaining_ == 0) State_ = State::DataEnd;
        break;
      }
      case State::DataEnd: {
        const char c = static_cast<char>(aData[i++]);
        if (c == '\n') {
          // Line_ holds at most one CR here, so "\r\n" and a bare "\n" pass.
          if (!Line_.empty() && Line_ != "\r") {
            Fail("Missing CR LF after chunk data");
          } else {
            Line_.clear();
            State_ = State::Size;
          }
        } else if (c != '\r' || !Line_.empty()) {
          Fail("Missing CR LF after chunk data");
        } else {
          Line_ += c;
        }
        break;
      }
      case State::Trailer: {
        const char c = static_cast<char>(aData[i++]);
        // Every trailer byte counts, LFs included, so the whole trailer with its empty line is
        // bounded by MaxTrailerSize.
        if (++TrailerBytes_ > MaxTrailerSize) {
          Fail("Trailer too large");
        } else if (c == '\n') {
          std::string_view line = Line_;
          if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
          if (line.find('\r') != std::string_view::npos) {
            Fail("Bare CR in a trailer line");
          } else if (line.empty()) {
            // Trailer lines are dropped; only the empty line matters.
            State_ = State::Done;
          }
          Line_.clear();
        } else {
          Line_ += c;
        }
        break;
      }
      case State::Done:
      case State::Failed:
        break;
    }
  }
  // After Done or Failed fewer than aSize bytes may be taken; the rest stays with the caller.
  return i;
}

}  // namespace ferrowire::net
