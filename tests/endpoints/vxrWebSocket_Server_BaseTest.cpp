// Server option classes, the authentication record and the opening-request parser.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/endpoints/vxrWebSocket_Server.h"
#include "lib/endpoints/vxrWebSocket_Server_Base.h"
#include "platform/rtl/Exceptions.h"

namespace ferrowire {
namespace {

rtl::StringList Lines(std::initializer_list<std::string> lines)
{
  return rtl::StringList(lines);
}

// A read time-out at or below zero reads back as 1. Assign takes the value through the source's
// getter, so after SetReadTimeOut(-5) the copy holds 1, not -5.
TEST(ServerOptions, ReadTimeOutAtOrBelowZeroReadsBackAsOneAndIsStored)
{
  TvxrWSOptionsServer options;
  options.SetReadTimeOut(0);
  EXPECT_EQ(options.GetReadTimeOut(), 1);
  options.SetReadTimeOut(-5);
  TvxrWSOptionsServer copy;
  copy.Assign(options);  // taken through the source's getter
  EXPECT_EQ(copy.GetReadTimeOut(), 1);
  EXPECT_EQ(options.GetReadTimeOut(), 1);
}

TEST(ServerOptions, AssignCopiesEverySettingDeeply)
{
  TvxrWSOptionsServer options;
  options.WriteTimeOut = 2500;
  options.CleanDisconnect = true;
  options.FragmentedMessages = frgAll;
  TvxrWSOptionsServer copy;
  copy.Assign(options);
  EXPECT_EQ(copy.WriteTimeOut, 2500);
  EXPECT_TRUE(copy.CleanDisconnect);
  EXPECT_EQ(copy.FragmentedMessages, frgAll);

  // Adding "bob=other" to the source after Assign leaves the copy with its single entry, which
  // shows that Assign fills its own user list instead of sharing the source's.
  TvxrWSAuthenticationServer_Options auth;
  auth.Enabled = true;
  auth.AllowNonAuth = true;
  auth.Basic.Enabled = true;
  auth.AuthUsers.Add("alice=secret");
  TvxrWSAuthenticationServer_Options authCopy;
  authCopy.Assign(auth);
  auth.AuthUsers.Add("bob=other");
  EXPECT_TRUE(authCopy.Enabled);
  EXPECT_TRUE(authCopy.AllowNonAuth);
  EXPECT_TRUE(authCopy.Basic.Enabled);
  ASSERT_EQ(authCopy.AuthUsers.Count(), 1);  // a copy, not the same list
  EXPECT_EQ(authCopy.AuthUsers[0], "alice=secret");

  TvxrWSHTTP2Server_Options h2;
  h2.Settings.MaxFrameSize = 32768;
  h2.Events.OnConnect = true;
  h2.AltSvc.Enabled = false;
  TvxrWSHTTP2Server_Options h2Copy;
  h2Copy.Assign(h2);
  EXPECT_EQ(h2Copy.Settings.MaxFrameSize, 32768);
  EXPECT_TRUE(h2Copy.Events.OnConnect);
  EXPECT_FALSE(h2Copy.AltSvc.Enabled);

  TvxrWSLoadBalancerServer_Options lb;
  lb.Bindings.Add("wss://example.test:443");
  lb.Guid = "G";
  TvxrWSLoadBalancerServer_Options lbCopy;
  lbCopy.Assign(lb);
  EXPECT_EQ(lbCopy.Bindings.Count(), 1);
  EXPECT_EQ(lbCopy.Guid, "G");
}

// Assign from an object of a different options class throws rtl::ConversionError; it does not copy
// the fields the two classes share.
TEST(ServerOptions, AssignFromAnotherClassIsRefused)
{
  TvxrWSOptionsServer options;
  TvxrWSSecurity_Options other;
  EXPECT_THROW(options.Assign(other), rtl::ConversionError);
}

// A freshly built HTTP server is inactive and has no thread pool until activation, though its pool
// size is already set to 32. URL and session authentication start on; Basic and authentication as
// a whole start off.
TEST(ServerOptions, ServerConstructorDefaults)
{
  TvxrWSHTTPServer server;
  EXPECT_TRUE(server.Authentication.URL.Enabled);
  EXPECT_TRUE(server.Authentication.Session.Enabled);
  EXPECT_FALSE(server.Authentication.Basic.Enabled);
  EXPECT_FALSE(server.Authentication.Enabled);
  EXPECT_EQ(server.ThreadPoolOptions.PoolSize, 32);
  EXPECT_EQ(server.GetPort(), 80);
  EXPECT_EQ(server.ServerType, wsHTTP);
  EXPECT_EQ(server.GetExtensions().GetMode(), appServer);
  EXPECT_EQ(server.FallBack.ServerSentEvents.Retry, 3000);
  EXPECT_EQ(server.MaxReadBufferSize.load(), 1024000);
  // Writes to a peer that stops reading give up after a while.
  EXPECT_EQ(server.Options.WriteTimeOut, 10000);
  EXPECT_FALSE(server.GetThreadPool());
  EXPECT_FALSE(server.GetActive());
}

// The session id is 32 uppercase hexadecimal characters, made once per object so repeated calls
// return it unchanged, and two objects get different ids.
TEST(ConnectionAuthentication, SessionIdIsMadeOnceFromRandomBytes)
{
  TvxrWSConnectionAuthentication a;
  TvxrWSConnectionAuthentication b;
  const std::string id = a.GetSessionID();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_EQ(a.GetSessionID(), id);
  EXPECT_NE(b.GetSessionID(), id);
}

// ---- The parser

struct ParseCase {
  const char* Name;
  std::vector<std::string> Lines;
  const char* Error;  // nullptr: parses
};

// Runs each ParseCase through Parse and checks that it either parses or is refused with exactly
// the case's message text.
class HandshakeParse : public ::testing::TestWithParam<ParseCase> {};

// Parse builds a new server connection carrying key3 as its third Hixie key, copies the lines into
// a header list, and runs the handshake constructor over them. A refused request surfaces as a
// TvxrWSException thrown from that constructor.
TvxrWSHandShakeServer Parse(const std::vector<std::string>& lines, const std::string& key3 = {})
{
  TvxrWSConnectionServer connection;
  connection.HixieKey3 = key3;
  rtl::StringList headers;
  for (const std::string& line : lines) headers.Add(line);
  return TvxrWSHandShakeServer(connection, headers);
}

TEST_P(HandshakeParse, AcceptsOrRefusesWithItsText)
{
  const ParseCase& c = GetParam();
  // A null Error means the lines must parse without throwing; otherwise the exception's Message
  // must equal Error character for character.
  if (c.Error == nullptr) {
    EXPECT_NO_THROW(Parse(c.Lines));
    return;
  }
  try {
    Parse(c.Lines);
    FAIL() << "parsed";
  } catch (const TvxrWSException& e) {
    EXPECT_EQ(e.Message, c.Error);
  }
}

// The RFC 6455 key line shared by most cases, so that only the line under test decides the
// outcome.
const std::string Key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==";

// The request line needs HTTP/1.1. Header names match regardless of case. Upgrade must name
// websocket alone, while Connection may list Upgrade anywhere among other tokens. With no
// Sec-WebSocket-Key, the Hixie Key1 and Key2 pair is enough.
INSTANTIATE_TEST_SUITE_P(
    Lines, HandshakeParse,
    ::testing::Values(
        ParseCase{"Http11", {"GET /chat HTTP/1.1", Key}, nullptr},
        ParseCase{"Http10", {"GET /chat HTTP/1.0", Key}, "Error Decoding Header: GET"},
        ParseCase{"NoVersion", {"GET /chat", Key}, "Error Decoding Header: GET"},
        ParseCase{"UpgradeOtherCase", {"GET / HTTP/1.1", "upgrade: WebSocket", Key}, nullptr},
        ParseCase{"UpgradeSecondProtocol",
                  {"GET / HTTP/1.1", "Upgrade: websocket, h2c", Key},
                  "Error Decoding Header: WebSocket"},
        ParseCase{"ConnectionKeepAliveFirst",
                  {"GET / HTTP/1.1", "Connection: keep-alive, Upgrade", Key},
                  nullptr},
        ParseCase{"ConnectionWithoutUpgrade",
                  {"GET / HTTP/1.1", "Connection: keep-alive", Key},
                  "Error Decoding Header: Upgrade"},
        ParseCase{"NoKey", {"GET / HTTP/1.1", "Host: a"}, "Error Decoding Header: WebSocket-Key"},
        ParseCase{"HixieKeysOnly",
                  {"GET / HTTP/1.1", "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5",
                   "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00"},
                  nullptr}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.Name); });

// The target is what lies between "GET " and the version, with its surplus blank dropped, so
// "/chat?x=1  HTTP/1.1" gives "/chat?x=1". Every other value keeps its inner spacing as sent.
TEST(HandshakeParse, TakesTheValuesAsWritten)
{
  const TvxrWSHandShakeServer h =
      Parse({"GET /chat?x=1  HTTP/1.1", "Host: example.test:8080", "Origin: http://example.test",
             Key, "Sec-WebSocket-Protocol: chat, superchat", "Sec-WebSocket-Version: 13",
             "Sec-WebSocket-Extensions: permessage-deflate"});
  EXPECT_EQ(h.Get, "/chat?x=1");
  EXPECT_EQ(h.Host, "example.test:8080");
  EXPECT_EQ(h.Origin, "http://example.test");
  EXPECT_EQ(h.Key, "dGhlIHNhbXBsZSBub25jZQ==");
  EXPECT_EQ(h.Protocols, "chat, superchat");  // blanks after the commas kept
  EXPECT_EQ(h.Version, "13");
  EXPECT_EQ(h.Extensions, "permessage-deflate");
  EXPECT_TRUE(h.IsGET && h.IsHost && h.IsOrigin && h.IsKey && h.IsProtocols && h.IsVersion);
  EXPECT_EQ(h.GetProtocolVersion(), spRFC6455);
}

// With Key1 and Key2 and no Sec-WebSocket-Key, the version is spHixie76. Key3 is the connection's
// eight bytes written as two uppercase hex digits each, 16 characters in all.
TEST(HandshakeParse, HixieRequestTakesItsThirdKeyFromTheConnection)
{
  const TvxrWSHandShakeServer h =
      Parse({"GET /demo HTTP/1.1", "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5",
             "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00"},
            "^n:ds[4U");
  EXPECT_EQ(h.GetProtocolVersion(), spHixie76);
  EXPECT_EQ(h.Key3, "5E6E3A64735B3455");
}

// The base parser finds a header name anywhere in a line, so "X-Forwarded-Host: a.test" is read as
// Host and fails that line's check. It also does not treat Key1 as a key, so the Hixie lines are
// refused with no Sec-WebSocket-Key.
TEST(HandshakeParse, BaseParserFindsNamesAnywhereAndIgnoresHixieKeys)
{
  rtl::StringList headers = Lines({"GET /x HTTP/1.1", Key});
  const TvxrWSHandShakeServer_Base h(headers);
  EXPECT_EQ(h.Get, "/x");
  // "Host: " inside a forwarding header is taken for the Host line, whose mask it fails.
  rtl::StringList forwarded = Lines({"GET /x HTTP/1.1", "X-Forwarded-Host: a.test", Key});
  EXPECT_THROW(TvxrWSHandShakeServer_Base{forwarded}, TvxrWSException);
  rtl::StringList hixie = Lines({"GET /x HTTP/1.1", "Sec-WebSocket-Key1: 1 2"});
  EXPECT_THROW(TvxrWSHandShakeServer_Base{hixie}, TvxrWSException);
}

}  // namespace
}  // namespace ferrowire
