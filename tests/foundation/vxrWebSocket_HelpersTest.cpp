/*
 * Tests the request-inspection, URL and stream helpers on hand-built header lists. Each list is
 * either an HTTP/1 request line followed by "Name: value" headers, or HTTP/2-style lines such as
 * ":method=GET" and ":path=/x". The tests show that headers are matched by whole name, without
 * regard to case. Input that does not match gives an empty string, false or -1. Only malformed
 * numbers raise rtl::ConversionError.
 */
#include <gtest/gtest.h>

#include "lib/foundation/vxrWebSocket_Helpers.h"
#include "platform/rtl/Exceptions.h"

namespace ferrowire {
namespace {

// The first line stands for the request line, or for the ":method=" pseudo-header in the HTTP/2
// form.
rtl::StringList Request(std::initializer_list<std::string> lines)
{
  return rtl::StringList(lines);
}

TEST(RequestLineTest, Accessors)
{
  const auto get = Request({"GET /chat?room=1 HTTP/1.1", "Host: x"});
  EXPECT_EQ(GetGETRequestLine(get), "GET /chat?room=1 HTTP/1.1");
  // The GET path keeps its query, and the query accessor returns only the part after '?'.
  EXPECT_EQ(GetGETRequestPath(get), "/chat?room=1");
  EXPECT_EQ(GetGETRequestQuery(get), "room=1");
  // The last segment is the text after the final '/' of the target, with any query still attached:
  // "GET /a/b/c HTTP/1.1" gives "c".
  EXPECT_EQ(GetRequestLineLastSegment("GET /chat?room=1 HTTP/1.1"), "chat?room=1");
  EXPECT_EQ(GetRequestLineLastSegment("GET /a/b/c HTTP/1.1"), "c");
  EXPECT_EQ(GetRequestPath(Request({"DELETE /a HTTP/1.1"})), "/a");
  // In the HTTP/2 form the path comes from the ":path=" line.
  EXPECT_EQ(GetRequestPath(Request({":method=GET", ":path=/h2"})), "/h2");
  EXPECT_EQ(GetPOSTRequestPath(Request({"POST /vxr/xhr/AB HTTP/1.1"})), "/vxr/xhr/AB");
  EXPECT_EQ(GetPOSTRequestPath(Request({":method=POST", ":path=/p"})), "/p");
  // Method-specific accessors return "" when the method differs or the list is empty.
  EXPECT_EQ(GetGETRequestPath(Request({"POST /x HTTP/1.1"})), "");
  EXPECT_EQ(GetGETRequestPath({}), "");
}

TEST(RequestLineTest, ContentLength)
{
  // Both the ": " and the "=" separators are read, and the header name's case does not matter.
  EXPECT_EQ(GetContentLength(Request({"POST / HTTP/1.1", "content-length: 12"})), 12);
  EXPECT_EQ(GetContentLength(Request({":method=POST", "content-length=7"})), 7);
  // -1 means there is no header, which keeps an absent length apart from a length of zero.
  EXPECT_EQ(GetContentLength(Request({"POST / HTTP/1.1"})), -1);
  // a header that merely contains the name is not it
  EXPECT_EQ(GetContentLength(Request({"POST / HTTP/1.1", "X-Content-Length: 5"})), -1);
  // Bad values throw rather than return -1: letters, a minus sign, twenty digits too large for the
  // result, and an empty value.
  for (const char* bad : {"abc", "-5", "99999999999999999999", ""}) {
    EXPECT_THROW(
        GetContentLength(Request({"POST / HTTP/1.1", std::string("Content-Length: ") + bad})),
        rtl::ConversionError)
        << bad;
  }
}

TEST(ClassifierTest, Table)
{
  // Every classifier shares this signature, so a single table drives all of them.
  struct Case {
    const char* Name;
    rtl::StringList Headers;
    bool (*Test)(const rtl::StringList&);
    bool Expected;
  };
  // The upgrade check needs GET, an HTTP/1 request line and a real Upgrade header. The
  // event-stream check needs exactly "text/event-stream" in any case. The XHR path also matches
  // after a prefix, as in "/x/vxr/xhr/ABC". Headers with a Proxy- or X- prefix do not count as
  // Authorization.
  const Case cases[] = {
      {"upgrade", Request({"GET /ws HTTP/1.1", "Upgrade: websocket"}), IsWebSocketUpgradeRequest,
       true},
      {"upgrade other case", Request({"GET /ws HTTP/1.1", "upgrade: WebSocket"}),
       IsWebSocketUpgradeRequest, true},
      {"upgrade on POST", Request({"POST /ws HTTP/1.1", "Upgrade: websocket"}),
       IsWebSocketUpgradeRequest, false},
      {"upgrade named inside another header",
       Request({"GET /ws HTTP/1.1", "X-Note: Upgrade: websocket"}), IsWebSocketUpgradeRequest,
       false},
      {"upgrade without HTTP/1", Request({"GET /ws", "Upgrade: websocket"}),
       IsWebSocketUpgradeRequest, false},
      {"http1", Request({"GET / HTTP/1.0"}), IsHTTP1Request, true},
      {"http1 missing", Request({}), IsHTTP1Request, false},
      {"flash", Request({"<policy-file-request/>"}), IsFlashPolicyRequest, true},
      {"flash trailing", Request({"<policy-file-request/> "}), IsFlashPolicyRequest, false},
      {"event stream", Request({"GET /s HTTP/1.1", "accept: TEXT/EVENT-STREAM"}),
       IsEventStreamRequest, true},
      {"event stream partial", Request({"GET /s HTTP/1.1", "Accept: text/event-stream, */*"}),
       IsEventStreamRequest, false},
      {"xhr post", Request({"POST /vxr/xhr/ABC HTTP/1.1"}), IsXHRPostRequest, true},
      {"xhr post h2", Request({":method=POST", ":path=/x/vxr/xhr/ABC"}), IsXHRPostRequest, true},
      {"xhr get", Request({"GET /vxr/xhr/ABC HTTP/1.1"}), IsXHRPostRequest, false},
      {"protocol post", Request({"POST /vxr/protocol/p HTTP/1.1"}), IsProtocolPostRequest, true},
      {"session id", Request({"GET /vxr/req/auth/session/u/p HTTP/1.1"}), IsSessionIDRequest, true},
      {"url auth", Request({"GET /vxr/auth/url/u/p HTTP/1.1"}), IsURLAuthenticationRequest, true},
      {"session auth", Request({"GET /vxr/auth/session/ID HTTP/1.1"}),
       IsSessionAuthenticationRequest, true},
      {"session auth on POST", Request({"POST /vxr/auth/session/ID HTTP/1.1"}),
       IsSessionAuthenticationRequest, false},
      {"authorization", Request({"GET / HTTP/1.1", "Authorization: Bearer x"}),
       HasAuthorizationHeader, true},
      {"authorization h2", Request({":method=GET", "authorization=bearer x"}),
       HasAuthorizationHeader, true},
      {"proxy authorization is not authorization",
       Request({"GET / HTTP/1.1", "Proxy-Authorization: Basic eDp5"}), HasAuthorizationHeader,
       false},
      {"basic", Request({"GET / HTTP/1.1", "authorization: basic eDp5"}), HasBasicAuthorization,
       true},
      {"x-authorization is not basic", Request({"GET / HTTP/1.1", "X-Authorization: Basic eDp5"}),
       HasBasicAuthorization, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.Test(c.Headers), c.Expected) << c.Name;
}

TEST(ClassifierTest, PathMatching)
{
  // The Referer value spells a complete request line for another route, to show that routing reads
  // only the real request line.
  const auto req =
      Request({"GET /vxr/oauth2/auth?x=1 HTTP/1.1", "Referer: POST /vxr/oauth2/token"});
  // The path matches without its leading '/' and with a query still attached.
  EXPECT_TRUE(RequestLineHasPath(req, "vxr/oauth2/auth"));
  EXPECT_TRUE(MatchesRequest(req, "/vxr/oauth2/auth", "GET"));
  // a header line that happens to spell another request does not route it
  EXPECT_FALSE(MatchesRequest(req, "/vxr/oauth2/token", "POST"));
  EXPECT_TRUE(MatchesRequest(Request({":method=POST", ":path=/vxr/oauth2/token"}),
                             "/vxr/oauth2/token", "POST"));
  // Only the complete connection preface, with its blank line and "SM" part, counts. Bytes after
  // it are allowed.
  EXPECT_TRUE(IsHTTP2Preface(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\nrest")));
  EXPECT_FALSE(IsHTTP2Preface("PRI * HTTP/2.0\r\n"));
}

TEST(CredentialTest, Extractors)
{
  // The Basic scheme's Base64 credentials come back decoded.
  EXPECT_EQ(GetBasicAuthorization(Request({"GET / HTTP/1.1", "Authorization: Basic dXNlcjpwYXNz"})),
            "user:pass");
  EXPECT_EQ(
      GetBasicAuthorization(Request({"GET / HTTP/1.1", "X-Authorization: Basic dXNlcjpwYXNz"})),
      "");
  // The Bearer scheme name is matched in any case, in both request forms.
  EXPECT_EQ(GetBearerToken(Request({"GET / HTTP/1.1", "Authorization: Bearer tok"})), "tok");
  EXPECT_EQ(GetBearerToken(Request({":method=GET", "authorization=bearer tok2"})), "tok2");
  EXPECT_EQ(GetBearerToken(Request({"GET / HTTP/1.1", "Proxy-Authorization: Bearer no"})), "");
}

TEST(WildcardTest, Table)
{
  struct Case {
    const char* Text;
    const char* Pattern;
    bool Expected;
  };
  // Matching ignores case. '*' matches any run, including an empty one. '?' matches a single
  // character. '[..]' matches a set or a range, and '!' negates it. "[*]" matches a literal star.
  // "GET" fails "GET *" because the pattern's space has nothing to match.
  const Case cases[] = {
      {"GET / HTTP/1.1", "GET *", true},
      {"get / http/1.1", "GET *", true},
      {"GET", "GET *", false},
      {"abc", "a?c", true},
      {"abc", "a[bx]c", true},
      {"axc", "a[a-c]c", false},
      {"adc", "a[!b]c", true},
      {"abc", "a[!b]c", false},
      {"", "*", true},
      {"", "", true},
      {"ab", "*b*b*", false},
      {"abab", "*b*b", true},
      {"xHTTP/1.1", "*HTTP/1.*", true},
      {"a*b", "a[*]b", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MatchesWildcard(c.Text, c.Pattern), c.Expected) << c.Text << " ~ " << c.Pattern;
}

TEST(WildcardTest, PathologicalInputStaysLinear)
{
  // A backtracking matcher takes exponential time here; ours answers at once.
  const std::string text(20000, 'a');
  // The text has no 'b', so the answer must be false. Ten stars over 20000 characters would never
  // finish if every split were retried.
  EXPECT_FALSE(MatchesWildcard(text, "*a*a*a*a*a*a*a*a*a*a*b"));
}

TEST(SchemeHostPortTest, Parse)
{
  std::string host;
  int port = 0;
  bool tls = false;
  // The "wss" scheme sets tls to true and splits out the host and the numeric port.
  EXPECT_TRUE(ParseSchemeHostPort("wss://example:443", host, port, tls));
  EXPECT_EQ(host, "example");
  EXPECT_EQ(port, 443);
  EXPECT_TRUE(tls);
  // Text without a scheme gives false. A port that is not numeric throws instead of giving false.
  EXPECT_FALSE(ParseSchemeHostPort("example:443", host, port, tls));
  EXPECT_THROW(ParseSchemeHostPort("ws://h:x", host, port, tls), rtl::ConversionError);
}

TEST(ParseURLTest, Parts)
{
  std::string protocol, host, port, path, query;
  ParseURL("ws://example.com:8080/a/b?x=1", protocol, host, port, path, query);
  EXPECT_EQ(protocol, "ws");
  EXPECT_EQ(host, "example.com");
  EXPECT_EQ(port, "8080");
  EXPECT_EQ(path, "/a/b");
  EXPECT_EQ(query, "x=1");
  // The brackets around an IPv6 host are removed. A missing port gives "", not a default.
  ParseURL("http://[::1]/", protocol, host, port, path, query);
  EXPECT_EQ(host, "::1");
  EXPECT_EQ(port, "");
  EXPECT_EQ(path, "/");
}

TEST(StreamHelpersTest, PackAndUnpack)
{
  // The stream already holds the payload 01 02. Packing "ab" puts "0000000002ab" in front of it: a
  // ten-digit, zero-padded decimal length, then the text. The position then goes back to 0.
  rtl::MemoryStream s(TBytes{0x01, 0x02});
  PackStreamHeader("ab", s);
  EXPECT_EQ(s.Bytes(), (TBytes{'0', '0', '0', '0', '0', '0', '0', '0', '0', '2', 'a', 'b', 1, 2}));
  EXPECT_EQ(s.Position(), 0);
  // Unpacking returns the text and removes the whole header, leaving only the payload.
  EXPECT_EQ(UnpackStreamHeader(s), "ab");
  EXPECT_EQ(s.Bytes(), (TBytes{1, 2}));
}

TEST(StreamHelpersTest, UnpackLeavesNonHeadersAlone)
{
  struct Case {
    const char* Name;
    std::string Bytes;
  };
  // A count of zero, a non-digit, a count larger than the bytes that follow, and fewer than ten
  // digits are all left as they were.
  const Case cases[] = {
      {"zero count", "0000000000xyz"},
      {"not a number", "00000000x1xyz"},
      {"count beyond the stream", "0000000099ab"},
      {"too short", "0001"},
  };
  for (const Case& c : cases) {
    rtl::MemoryStream s(BytesOf(c.Bytes));
    EXPECT_EQ(UnpackStreamHeader(s), "") << c.Name;
    EXPECT_EQ(StringOf(s.Bytes()), c.Bytes) << c.Name;
  }
}

TEST(StreamHelpersTest, KeepTailAndAppend)
{
  rtl::MemoryStream s(BytesOf("abcdef"));
  // Keeping the tail keeps the last n bytes and rewinds. An n larger than the stream leaves it
  // unchanged.
  KeepStreamTail(s, 2);
  EXPECT_EQ(StringOf(s.Bytes()), "ef");
  EXPECT_EQ(s.Position(), 0);
  KeepStreamTail(s, 10);
  EXPECT_EQ(StringOf(s.Bytes()), "ef");

  TBytes dest{1};
  // Appending an empty array leaves the destination as it is.
  AppendByteArray({}, dest);
  AppendByteArray({2, 3}, dest);
  EXPECT_EQ(dest, (TBytes{1, 2, 3}));
  // The hex pairs become bytes 0x4D 0x61 ("Ma"), and these are then Base64 encoded.
  EXPECT_EQ(HexDigestToBase64("4D61"), "TWE=");
}

TEST(DelimitedListTest, StrictCommaList)
{
  // Only commas split the text. The blank after a comma stays at the start of the next item.
  TvxrDelimitedStringList list;
  list.SetDelimitedText("chat, superchat");
  EXPECT_EQ(list.Count(), 2);
  EXPECT_EQ(list[1], " superchat");
}

}  // namespace
}  // namespace ferrowire
