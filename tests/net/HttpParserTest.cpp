// HTTP/1.1 framing: request and status heads (also fed byte by byte), body framing from the
// fields, the chunked coding split at every point, and the header helpers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/net/HttpHeaders.h"
#include "platform/net/HttpParser.h"

namespace ferrowire::net {
namespace {

// One row of the request-head table. The test reads only the members its Result calls for:
// ErrorStatus on Failed, and Method, Target, Version and Fields on Complete. The other members
// hold empty strings and zeros that are never read.
struct HeadCase {
  const char* Name;
  std::string Input;
  // Passed to the parser as its head-size bound. The TooLarge rows use 64, so a field value of 100
  // bytes goes past it.
  size_t Limit;
  HttpParseResult Result;
  int ErrorStatus;     // for Failed
  std::string Method;  // for Complete
  std::string Target;
  std::string Version;
  // Number of header fields the parser must report, checked against Fields.Count().
  size_t Fields;
};

// Returns a function-local static, so the vector is built once and outlives the test registration
// that reads it by reference through ValuesIn.
const std::vector<HeadCase>& HeadCases()
{
  // Rows to note. MinorVersionNine expects Version "HTTP/1.1" although the line says 1.9. Version2
  // fails with 505, not 400. TooLargeUnfinished fails with 431 before any blank line arrives
  // instead of returning NeedMore. The two NUL rows pass an explicit length because the const
  // char* constructor would stop at the first NUL.
  static const std::vector<HeadCase> cases = {
      {"Simple", "GET /a?b=1 HTTP/1.1\r\nHost: x\r\n\r\n", 1024, HttpParseResult::Complete, 0,
       "GET", "/a?b=1", "HTTP/1.1", 1},
      {"BareLineFeeds", "POST / HTTP/1.0\nA: 1\nB:2\n\n", 1024, HttpParseResult::Complete, 0,
       "POST", "/", "HTTP/1.0", 2},
      {"LeadingEmptyLines", "\r\n\r\nGET / HTTP/1.1\r\n\r\n", 1024, HttpParseResult::Complete, 0,
       "GET", "/", "HTTP/1.1", 0},
      {"MinorVersionNine", "GET / HTTP/1.9\r\n\r\n", 1024, HttpParseResult::Complete, 0, "GET", "/",
       "HTTP/1.1", 0},
      {"Unfinished", "GET / HTTP/1.1\r\nHost: x\r\n", 1024, HttpParseResult::NeedMore, 0, "", "",
       "", 0},
      {"DoubleBlank", "GET  / HTTP/1.1\r\n\r\n", 1024, HttpParseResult::Failed, 400, "", "", "", 0},
      {"NoVersion", "GET /\r\n\r\n", 1024, HttpParseResult::Failed, 400, "", "", "", 0},
      {"OtherProtocol", "GET / FTP/1.0\r\n\r\n", 1024, HttpParseResult::Failed, 400, "", "", "", 0},
      {"Version2", "GET / HTTP/2.0\r\n\r\n", 1024, HttpParseResult::Failed, 505, "", "", "", 0},
      {"MethodNotToken", "G(T / HTTP/1.1\r\n\r\n", 1024, HttpParseResult::Failed, 400, "", "", "",
       0},
      {"FoldedField", "GET / HTTP/1.1\r\nA: 1\r\n 2\r\n\r\n", 1024, HttpParseResult::Failed, 400,
       "", "", "", 0},
      {"BlankBeforeColon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", 1024, HttpParseResult::Failed, 400,
       "", "", "", 0},
      {"NoColon", "GET / HTTP/1.1\r\nHost\r\n\r\n", 1024, HttpParseResult::Failed, 400, "", "", "",
       0},
      {"BareCR", "GET / HTTP/1.1\r\nA: 1\r2\r\n\r\n", 1024, HttpParseResult::Failed, 400, "", "",
       "", 0},
      {"ControlInValue", std::string("GET / HTTP/1.1\r\nA: 1\x01\r\n\r\n"), 1024,
       HttpParseResult::Failed, 400, "", "", "", 0},
      {"NulInValue", std::string("GET / HTTP/1.1\r\nA: 1\0x\r\n\r\n", 26), 1024,
       HttpParseResult::Failed, 400, "", "", "", 0},
      {"NulInTarget", std::string("GET /\0 HTTP/1.1\r\n\r\n", 20), 1024, HttpParseResult::Failed,
       400, "", "", "", 0},
      {"TooLarge", "GET / HTTP/1.1\r\nA: " + std::string(100, 'a') + "\r\n\r\n", 64,
       HttpParseResult::Failed, 431, "", "", "", 0},
      {"TooLargeUnfinished", "GET / HTTP/1.1\r\nA: " + std::string(100, 'a'), 64,
       HttpParseResult::Failed, 431, "", "", "", 0},
  };
  return cases;
}

// Parameterised over HeadCase. The body is empty because each test builds its own parser.
class HeadParsing : public ::testing::TestWithParam<HeadCase> {};

TEST_P(HeadParsing, ReadsOrRefuses)
{
  const HeadCase& c = GetParam();
  HttpHeadParser parser(HttpHeadParser::Kind::Request, c.Limit);
  // ASSERT rather than EXPECT, so the members below are never compared after a parse that ended
  // another way.
  ASSERT_EQ(parser.Parse(c.Input), c.Result);
  if (c.Result == HttpParseResult::Failed) {
    EXPECT_EQ(parser.ErrorStatus, c.ErrorStatus);
  } else if (c.Result == HttpParseResult::Complete) {
    EXPECT_EQ(parser.Method, c.Method);
    EXPECT_EQ(parser.Target, c.Target);
    EXPECT_EQ(parser.Version, c.Version);
    EXPECT_EQ(parser.Fields.Count(), c.Fields);
    // Every Complete row ends exactly at the blank line, so Consumed must equal the whole input,
    // leading empty lines included.
    EXPECT_EQ(parser.Consumed, c.Input.size());
  }
}

// Names each instance after the row's Name. gtest needs these names to be unique and made only of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Requests, HeadParsing, ::testing::ValuesIn(HeadCases()),
                         [](const ::testing::TestParamInfo<HeadCase>& info) {
                           return std::string(info.param.Name);
                         });

TEST(HeadParsing, EveryShorterPrefixNeedsMoreAndBytesAfterTheHeadStay)
{
  // Builds a fresh parser per row with the Request kind and the row's head-size limit, so no state
  // carries over between rows.
  const std::string head = "PUT /x HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\n";
  // Tries every strict prefix, from the empty one (n = 0) to the one that lacks only the final LF.
  // Each must give NeedMore.
  for (size_t n = 0; n < head.size(); ++n) {
    HttpHeadParser parser(HttpHeadParser::Kind::Request, 1024);
    EXPECT_EQ(parser.Parse(head.substr(0, n)), HttpParseResult::NeedMore) << n;
  }
  HttpHeadParser parser(HttpHeadParser::Kind::Request, 1024);
  // "abc" is the 3-byte body the Content-Length announces, and "GET" the start of a next request.
  // Consumed must stop at the head's end and leave both to the caller.
  ASSERT_EQ(parser.Parse(head + "abcGET"), HttpParseResult::Complete);
  EXPECT_EQ(parser.Consumed, head.size());
  // Value finds a field whatever case the lookup name is in: "content-length" and "HOST" both
  // match.
  EXPECT_EQ(parser.Fields.Value("content-length"), "3");
  EXPECT_EQ(parser.Fields.Value("HOST"), "a");
}

TEST(HeadParsing, FieldsComeInOrderWithTheirValuesTrimmed)
{
  // Leading empty lines, both line ends, blanks and tabs around values, an empty value and a
  // value with inner blanks: every field keeps its name and its trimmed value, in order.
  const std::string head =
      "\r\n\nGET /p HTTP/1.1\nHost:a.example\r\nX-Empty:\r\nUser-Agent: \t agent 1.0 \t\n"
      "host: b\r\nAccept:*/*  \r\n\r\nNEXT";
  HttpHeadParser parser(HttpHeadParser::Kind::Request, 1024);
  ASSERT_EQ(parser.Parse(head), HttpParseResult::Complete);
  // The 4 is the trailing "NEXT", which lies after the head and must stay unconsumed.
  EXPECT_EQ(parser.Consumed, head.size() - 4);
  // "Host" and "host" stay two entries, each in its own case, so the list does not merge
  // duplicates. "agent 1.0" keeps its inner blank but loses the blanks and tabs around it.
  const std::vector<std::pair<std::string, std::string>> expected = {{"Host", "a.example"},
                                                                     {"X-Empty", ""},
                                                                     {"User-Agent", "agent 1.0"},
                                                                     {"host", "b"},
                                                                     {"Accept", "*/*"}};
  ASSERT_EQ(parser.Fields.Count(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(parser.Fields.Fields()[i].Name, expected[i].first) << i;
    EXPECT_EQ(parser.Fields.Fields()[i].Value, expected[i].second) << i;
  }
  EXPECT_EQ(parser.Target, "/p");
}

TEST(HeadParsing, StatusLines)
{
  struct Case {
    std::string Input;
    HttpParseResult Result;
    int Status;
    std::string Reason;
  };
  // The reason phrase is optional: a code followed by CRLF gives an empty Reason. A four-digit
  // code, a version "HTTP/2" without a minor, and a protocol other than HTTP are each refused.
  const std::vector<Case> cases = {
      {"HTTP/1.1 404 Not Found\r\nA: b\r\n\r\n", HttpParseResult::Complete, 404, "Not Found"},
      {"HTTP/1.0 200\r\n\r\n", HttpParseResult::Complete, 200, ""},
      {"HTTP/1.1 2000 OK\r\n\r\n", HttpParseResult::Failed, 0, ""},
      {"HTTP/2 200 OK\r\n\r\n", HttpParseResult::Failed, 0, ""},
      {"ICY 200 OK\r\n\r\n", HttpParseResult::Failed, 0, ""},
  };
  for (const Case& c : cases) {
    // The Response kind reads a status line instead of a request line, and fills Status and
    // Reason.
    HttpHeadParser parser(HttpHeadParser::Kind::Response, 1024);
    ASSERT_EQ(parser.Parse(c.Input), c.Result) << c.Input;
    if (c.Result == HttpParseResult::Complete) {
      EXPECT_EQ(parser.Status, c.Status);
      EXPECT_EQ(parser.Reason, c.Reason);
    } else {
      // For these response rows, every failure sets ErrorStatus to 502.
      EXPECT_EQ(parser.ErrorStatus, 502);
    }
  }
}

TEST(BodyFraming, RequestFields)
{
  // Status 0: valid, else the status the request is refused with.
  struct Case {
    // Fields in sending order. They are added through Add, so duplicate names stay separate
    // entries.
    std::vector<std::pair<std::string, std::string>> Fields;
    int Status;
    HttpBodyFraming::Kind Type;
    // Compared for every valid row. It is non-zero only for Length rows.
    int64_t Size;
  };
  // A list of equal values ("5, 5") or equal duplicate fields count as one length. Differing
  // lengths, a sign, hex and a value past 64 bits give 400. A length of 0 gives None. "chunked"
  // matches in any case. In the last row the Transfer-Encoding/Content-Length clash gives 400
  // ahead of the 501 its coding would get alone.
  const std::vector<Case> cases = {
      {{}, 0, HttpBodyFraming::None, 0},
      {{{"Content-Length", "0"}}, 0, HttpBodyFraming::None, 0},
      {{{"Content-Length", "12"}}, 0, HttpBodyFraming::Length, 12},
      {{{"Content-Length", "5, 5"}}, 0, HttpBodyFraming::Length, 5},
      {{{"Content-Length", "5"}, {"content-length", "5"}}, 0, HttpBodyFraming::Length, 5},
      {{{"Content-Length", "5"}, {"Content-Length", "6"}}, 400, HttpBodyFraming::None, 0},
      {{{"Content-Length", "-1"}}, 400, HttpBodyFraming::None, 0},
      {{{"Content-Length", "+5"}}, 400, HttpBodyFraming::None, 0},
      {{{"Content-Length", "0x10"}}, 400, HttpBodyFraming::None, 0},
      {{{"Content-Length", "99999999999999999999"}}, 400, HttpBodyFraming::None, 0},
      {{{"Transfer-Encoding", "chunked"}}, 0, HttpBodyFraming::Chunked, 0},
      {{{"Transfer-Encoding", "Chunked"}}, 0, HttpBodyFraming::Chunked, 0},
      // A coding before chunked is one this side does not undo.
      {{{"Transfer-Encoding", "identity, chunked"}}, 501, HttpBodyFraming::None, 0},
      {{{"Transfer-Encoding", "gzip, Chunked"}}, 501, HttpBodyFraming::None, 0},
      {{{"Transfer-Encoding", "gzip"}, {"Transfer-Encoding", "chunked"}},
       501,
       HttpBodyFraming::None,
       0},
      // Chunked not last, or twice: the body's end cannot be told.
      {{{"Transfer-Encoding", "chunked, gzip"}}, 400, HttpBodyFraming::None, 0},
      {{{"Transfer-Encoding", "identity"}}, 400, HttpBodyFraming::None, 0},
      {{{"Transfer-Encoding", "chunked, chunked"}}, 400, HttpBodyFraming::None, 0},
      {{{"Transfer-Encoding", "chunked"}, {"Content-Length", "3"}}, 400, HttpBodyFraming::None, 0},
      {{{"Transfer-Encoding", "identity, chunked"}, {"Content-Length", "3"}},
       400,
       HttpBodyFraming::None,
       0},
  };
  for (const Case& c : cases) {
    HttpHeaderList fields;
    for (const auto& [name, value] : c.Fields) fields.Add(name, value);
    HttpBodyFraming framing;
    std::string error;
    int status = 0;
    // The call returns true exactly when the row expects Status 0. fields.Text() is printed on a
    // mismatch to name the row.
    ASSERT_EQ(RequestBodyFraming(fields, framing, error, status), c.Status == 0) << fields.Text();
    if (c.Status != 0) {
      // A refusal must come with a message. A refused row's framing is never checked, hence the
      // continue.
      EXPECT_FALSE(error.empty());
      EXPECT_EQ(status, c.Status) << fields.Text();
      continue;
    }
    EXPECT_EQ(framing.Type, c.Type) << fields.Text();
    EXPECT_EQ(framing.Size, c.Size) << fields.Text();
  }
}

TEST(BodyFraming, ResponseFields)
{
  HttpHeaderList length;
  length.Add("Content-Length", "4");
  HttpHeaderList chunked;
  chunked.Add("Transfer-Encoding", "chunked");
  // An empty list: with no Content-Length or Transfer-Encoding, the response rows expect
  // UntilClose.
  const HttpHeaderList none;
  // Fields is a reference to one of the lists above. Those lists live until the end of the test,
  // past every use of the cases.
  struct Case {
    const HttpHeaderList& Fields;
    const char* Method;
    int Status;
    HttpBodyFraming::Kind Type;
  };
  // HEAD, 204 and 304 give None although Content-Length is 4. A GET 200 with no framing field
  // reads until the connection closes.
  const std::vector<Case> cases = {
      {length, "GET", 200, HttpBodyFraming::Length},
      {length, "HEAD", 200, HttpBodyFraming::None},
      {length, "GET", 204, HttpBodyFraming::None},
      {length, "GET", 304, HttpBodyFraming::None},
      {chunked, "GET", 200, HttpBodyFraming::Chunked},
      {none, "GET", 200, HttpBodyFraming::UntilClose},
  };
  for (const Case& c : cases) {
    HttpBodyFraming framing;
    std::string error;
    // Every row is a valid response, so the call must succeed each time.
    ASSERT_TRUE(ResponseBodyFraming(c.Fields, c.Method, c.Status, framing, error));
    EXPECT_EQ(framing.Type, c.Type) << c.Method << " " << c.Status;
  }
}

struct ChunkedCase {
  const char* Name;
  std::string Input;
  bool Valid;
  std::string Body;  // when valid
};

// The same function-local static pattern as HeadCases, for the chunked table.
const std::vector<ChunkedCase>& ChunkedCases()
{
  // Rows to note. "A" is read as hex 10, and ";name=v" after it is skipped. Trailer lines are read
  // but do not reach the body. Data holding CRLF is taken by its size, not by lines. Sixteen hex
  // digits of size are refused before any data. A 5000-byte extension or a 20000-byte trailer is
  // refused, so the decoder bounds those lines.
  static const std::vector<ChunkedCase> cases = {
      {"TwoChunks", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", true, "abcde"},
      {"HexAndExtensions", "A;name=v\r\n0123456789\r\n0\r\n\r\n", true, "0123456789"},
      {"Trailers", "1\r\nx\r\n0\r\nX-Sum: 1\r\nY: 2\r\n\r\n", true, "x"},
      {"BareLineFeeds", "1\nx\n0\n\n", true, "x"},
      {"DataHoldsCRLF", "4\r\n\r\n\r\n\r\n0\r\n\r\n", true, "\r\n\r\n"},
      {"BadHex", "g\r\nx\r\n0\r\n\r\n", false, ""},
      {"EmptySize", "\r\nx\r\n0\r\n\r\n", false, ""},
      {"SizeTooLong", "1000000000000000\r\n", false, ""},
      {"NoCRLFAfterData", "3\r\nabcd\r\n0\r\n\r\n", false, ""},
      {"SizeLineTooLong", "1;" + std::string(5000, 'x') + "\r\n", false, ""},
      {"TrailerTooLarge", "0\r\n" + std::string(20000, 'x') + "\r\n\r\n", false, ""},
      // Blanks stand only between the size and an extension; a CR only at a line's end.
      {"BlanksBeforeExtension", "3 \t;x\r\nabc\r\n3 \r\ndef\r\n0\r\n\r\n", true, "abcdef"},
      {"BlankBeforeSize", " 3\r\nabc\r\n0\r\n\r\n", false, ""},
      {"TabBeforeSize", "\t3\r\nabc\r\n0\r\n\r\n", false, ""},
      {"WordAfterSize", "3 x\r\nabc\r\n0\r\n\r\n", false, ""},
      {"BareCRInExtension", "3;a\rb\r\nabc\r\n0\r\n\r\n", false, ""},
      {"BareCRAfterSize", "3\r\r\nabc\r\n0\r\n\r\n", false, ""},
      {"BareCRInTrailer", "1\r\nx\r\n0\r\nX: a\rb\r\n\r\n", false, ""},
      {"TrailerLineOfACR", "1\r\nx\r\n0\r\n\r\r\n", false, ""},
  };
  return cases;
}

class ChunkedDecoding : public ::testing::TestWithParam<ChunkedCase> {};

// Fed whole and in pieces split at every offset: the result must not depend on the split.
TEST_P(ChunkedDecoding, SameResultAtEverySplit)
{
  const ChunkedCase& c = GetParam();
  // "NEXT" stands for bytes of a following message. A valid body must end before it.
  const std::string input = c.Input + "NEXT";
  // The split moves by 1, or by 97 for inputs over 200 bytes (the two long rows). It runs up to
  // input.size() inclusive, so feeding everything in the first call is also covered.
  for (size_t split = 0; split <= input.size(); split += input.size() > 200 ? 97 : 1) {
    HttpChunkedDecoder decoder;
    TBytes body;
    const auto* data = reinterpret_cast<const uint8_t*>(input.data());
    // The first call gets only the bytes before the split. The decoder may stop early once it is
    // done or has failed.
    size_t used = decoder.Decode(data, split, body);
    if (!decoder.Done() && !decoder.Failed()) {
      // While the body is still open, the decoder must have taken every byte it was given. A
      // partial line is kept inside the decoder, not handed back.
      ASSERT_EQ(used, split);
      // used adds up both calls, so the total can be compared against the bytes of the case
      // itself.
      used += decoder.Decode(data + split, input.size() - split, body);
    }
    ASSERT_EQ(decoder.Done(), c.Valid) << "split " << split;
    ASSERT_EQ(decoder.Failed(), !c.Valid) << "split " << split;
    if (c.Valid) {
      EXPECT_EQ(std::string(body.begin(), body.end()), c.Body) << "split " << split;
      // Total counts decoded data bytes only, not the size lines, extensions or trailers.
      EXPECT_EQ(decoder.Total(), c.Body.size());
      // Equal to c.Input.size(), so every byte of "NEXT" is left unconsumed.
      EXPECT_EQ(used, c.Input.size()) << "bytes after the last chunk are left";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Bodies, ChunkedDecoding, ::testing::ValuesIn(ChunkedCases()),
                         [](const ::testing::TestParamInfo<ChunkedCase>& info) {
                           return std::string(info.param.Name);
                         });

TEST(HeaderHelpers, ParametersCookiesAndParams)
{
  // The name matches in any case. A quoted value keeps its ';' and blanks, and a backslash inside
  // the quotes escapes the next character.
  EXPECT_EQ(HeaderParameter("multipart/form-data; boundary=abc", "boundary"), "abc");
  EXPECT_EQ(HeaderParameter("multipart/form-data; BOUNDARY=\"a;b c\"; x=1", "boundary"), "a;b c");
  EXPECT_EQ(HeaderParameter("multipart/form-data; charset=x;boundary=\"q\\\"r\"", "boundary"),
            "q\"r");
  EXPECT_EQ(HeaderParameter("multipart/form-data", "boundary"), "");
  // A missing parameter gives an empty string, and "xboundary" does not count as "boundary".
  EXPECT_EQ(HeaderParameter("text/plain; xboundary=1", "boundary"), "");
  // MediaTypeOf trims the blanks around the type, lowercases it and drops everything from ';' on.
  EXPECT_EQ(MediaTypeOf(" Application/X-WWW-Form-Urlencoded ; charset=utf-8"),
            "application/x-www-form-urlencoded");

  std::vector<std::pair<std::string, std::string>> cookies;
  // "c" has no '=' and "=x" has an empty name, so both are dropped. "d=" is kept with an empty
  // value. The blanks around "b =" are trimmed and its quotes removed, leaving three pairs.
  ParseCookieHeader("a=1; b = \"two\";c;=x; d=", cookies);
  ASSERT_EQ(cookies.size(), 3u);
  EXPECT_EQ(cookies[0], std::make_pair(std::string("a"), std::string("1")));
  EXPECT_EQ(cookies[1], std::make_pair(std::string("b"), std::string("two")));
  EXPECT_EQ(cookies[2], std::make_pair(std::string("d"), std::string()));

  rtl::StringList params;
  // Decoding follows the split on '&': "%26" becomes a literal '&' in a value and "%3D" a name of
  // '='. '+' becomes a blank, an empty segment is skipped, and "c" gets an empty value.
  DecodeParams("a=1&b=x+y%21&&c&%3D=%26", params);
  EXPECT_EQ(params.Text(), "a=1\r\nb=x y!\r\nc=\r\n==&\r\n");

  // Takes a count of seconds and formats it as a fixed-form HTTP date in GMT.
  EXPECT_EQ(HttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  // A tab is not a line break. Only CR, LF and NUL count, as the loop below shows.
  EXPECT_FALSE(HasLineBreak("a\tb"));
  // A CR, an LF or a NUL at any place of texts that span several words of eight bytes; bytes
  // near them (with the high bit set, or one off) are no line break.
  const std::string plain =
      "\x8d\x8a\x80\x0c\x0e\x0b\x09\x01"
      "abcdefghijkl\xff\x7f\x0d";
  // plain ends with a CR, so the whole text is a line break.
  EXPECT_TRUE(HasLineBreak(plain));
  for (size_t size = 1; size <= 20; ++size) {
    // The cap at plain.size() - 1 keeps the final CR out. Sizes from 1 to 20 cover texts shorter
    // than, equal to and longer than eight bytes.
    const std::string text = plain.substr(0, std::min<size_t>(size, plain.size() - 1));
    EXPECT_FALSE(HasLineBreak(text)) << size;
    // Each position of each prefix is replaced in turn by CR, LF and NUL, and every such text must
    // report a line break.
    for (size_t at = 0; at < text.size(); ++at) {
      for (const char c : {'\r', '\n', '\0'}) {
        std::string broken = text;
        broken[at] = c;
        EXPECT_TRUE(HasLineBreak(broken)) << size << " " << at << " " << int(c);
      }
    }
  }
}

TEST(HeaderHelpers, HeaderListKeepsOrderAndDuplicates)
{
  HttpHeaderList list;
  list.Add("Set-Cookie", "a=1");
  // AddLine splits at the colon and trims the blanks around the value.
  list.AddLine("set-cookie:  b=2  ");
  list.AddLine("X: y");
  // Values finds names in any case and returns all matching values in the order they were added.
  EXPECT_EQ(list.Values("SET-COOKIE"), (std::vector<std::string>{"a=1", "b=2"}));
  // Set leaves one "Set-Cookie" entry with the new value. Text shows it still before "X", in the
  // position of the first entry.
  list.Set("Set-Cookie", "c=3");
  // Text writes "Name: value" and CRLF for each field, with no closing blank line.
  EXPECT_EQ(list.Text(), "Set-Cookie: c=3\r\nX: y\r\n");
  // Remove matches the name in any case: "x" removes "X".
  list.Remove("x");
  EXPECT_EQ(list.Count(), 1u);
}

}  // namespace
}  // namespace ferrowire::net
