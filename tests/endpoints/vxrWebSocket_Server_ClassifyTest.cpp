// Every outcome of the first-request classification over loopback: the bytes a client sends,
// the bytes it gets back, and whether the server closes the connection or keeps it open (shown
// by a second exchange on it).

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/endpoints/ServerTestSupport.h"

namespace ferrowire {
namespace {

using testing::LoopbackServer;
using testing::RawClient;
using testing::UpgradeRequest;

// How a case shows that the connection stayed open.
enum class Probe {
  None,            // the server must close it
  WebSocketClose,  // a close frame is answered with a close frame
  HixieClose,      // the Hixie-76 closing handshake is answered
  FlashAgain,      // a second policy request is answered again
  ServerWrite,     // a text the server writes to the connection arrives
  HTTP2Ping        // SETTINGS and a PING are acknowledged
};

struct ClassifyCase {
  const char* Name;
  std::function<void(LoopbackServer&)> Setup;
  std::vector<std::string> Segments;  // sent with pauses between them
  std::vector<std::string> Expect;    // each must appear in the reply; empty: nothing is sent
  Probe Check;
  std::string Event;  // a logged event that must come (prefix), when not empty
};

const std::string HixieRequest =
    "GET /demo HTTP/1.1\r\nHost: example.com\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\nUpgrade: WebSocket\r\n"
    "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\nOrigin: http://example.com\r\n\r\n^n:ds[4U";

const std::string HixieReply =
    "HTTP/1.1 101 WebSocket Protocol Handshake\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Origin: http://example.com\r\nSec-WebSocket-Location: ws://example.com/demo\r\n"
    "Sec-WebSocket-Protocol: *\r\nServer: Ferrowire 2022.6.0\r\n\r\n8jKS'y:G*Co,Wxa-";

const std::string Policy =
    std::string(
        "<cross-domain-policy><allow-access-from domain=\"*\" to-ports=\"*\" />"
        "</cross-domain-policy>") +
    std::string(1, '\0') + "\r\n";

void Authenticate(LoopbackServer& s)
{
  s.Server->Authentication.Enabled = true;
  s.Server->Authentication.AuthUsers.Add("alice=secret");
}

const std::vector<ClassifyCase>& Cases()
{
  static const std::vector<ClassifyCase> cases = {
      {"Rfc6455Upgrade",
       nullptr,
       {UpgradeRequest()},
       {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nServer: Ferrowire 2022.6.0\r\n\r\n"},
       Probe::WebSocketClose,
       "connect "},
      // Segments that arrive apart, one ending inside a line, are one request.
      {"UpgradeInSlowSegments",
       nullptr,
       {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n", "Connection: Upgr",
        "ade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"},
       {"HTTP/1.1 101 Switching Protocols", testing::SampleAccept},
       Probe::WebSocketClose,
       "connect "},
      // The third key comes in a segment of its own.
      {"Hixie76",
       nullptr,
       {HixieRequest.substr(0, HixieRequest.size() - 8),
        HixieRequest.substr(HixieRequest.size() - 8)},
       {HixieReply},
       Probe::HixieClose,
       "connect "},
      {"Http10Upgrade",
       nullptr,
       {"GET / HTTP/1.0\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"},
       {"HTTP/1.1 400 Bad Request\r\n"},
       Probe::None,
       "error Error Decoding Header: GET"},
      {"SessionRequestWithAuthenticationOff",
       nullptr,
       {"GET /vxr/req/auth/session/alice/secret HTTP/1.1\r\nHost: a\r\n\r\n"},
       {"HTTP/1.1 404 Not Found\r\n"},
       Probe::None,
       ""},
      {"SessionRequestRefused",
       Authenticate,
       {"GET /vxr/req/auth/session/alice/wrong HTTP/1.1\r\nHost: a\r\n\r\n"},
       {"HTTP/1.1 404 Not Found\r\n\r\n"},
       Probe::None,
       ""},
      {"SessionRequestGranted",
       Authenticate,
       {"GET /vxr/req/auth/session/alice/secret HTTP/1.1\r\nHost: a\r\n\r\n"},
       {"HTTP/1.1 200 OK\r\n", "Content-Type: text/plain\r\n"},
       Probe::None,
       ""},
      {"XHRPostToUnknownConnection",
       nullptr,
       {"POST /vxr/xhr/0123456789ABCDEF0123456789ABCDEF HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi"},
       {},
       Probe::None,
       ""},
      {"ProtocolPostWithoutObject",
       nullptr,
       {"POST /vxr/protocol/chat/x HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi"},
       {},
       Probe::None,
       ""},
      // The preface alone: the server's SETTINGS (the defaults but for its limit of 128
      // concurrent streams) come at once, and the peer's first frames, sent later, are read then.
      {"Http2Preface",
       [](LoopbackServer& s) { s.Server->HTTP2Options.Enabled = true; },
       {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"},
       {std::string("\0\0\x06\x04\0\0\0\0\0\0\x03\0\0\0\x80", 15)},
       Probe::HTTP2Ping,
       ""},
      // Without HTTP2Options.Enabled the preface is a request nobody takes.
      {"Http2PrefaceOff", nullptr, {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"}, {}, Probe::None, ""},
      {"FlashPolicyOff",
       nullptr,
       {std::string("<policy-file-request/>") + std::string(1, '\0')},
       {},
       Probe::None,
       ""},
      {"FlashPolicyOn",
       [](LoopbackServer& s) { s.Server->FallBack.Flash.Enabled = true; },
       {std::string("<policy-file-request/>") + std::string(1, '\0')},
       {Policy},
       Probe::FlashAgain,
       ""},
      {"EventStreamOff",
       nullptr,
       {"GET /events HTTP/1.1\r\nAccept: text/event-stream\r\n\r\n"},
       {},
       Probe::None,
       ""},
      {"EventStreamOn",
       [](LoopbackServer& s) { s.Server->FallBack.ServerSentEvents.Enabled = true; },
       {"GET /events HTTP/1.1\r\nAccept: text/event-stream\r\n\r\n"},
       {"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n", "retry: 3000\r\n\r\ndata: "},
       Probe::ServerWrite,
       "connect "},
      {"PlainHttpGet",
       nullptr,
       {"GET /index.html HTTP/1.1\r\nHost: a\r\n\r\n"},
       {"HTTP/1.1 404 Not Found\r\n"},
       Probe::None,
       ""},
      // An upgrade to h2c is ignored: the request is answered over HTTP/1.1 as without it.
      {"H2cUpgradeAnsweredOverHttp11",
       [](LoopbackServer& s) {
         s.Server->OnCommandGet = [](net::TcpServerContext*, net::HttpRequest& request,
                                     net::HttpResponse& response) {
           response.ContentText = "page " + request.Document;
         };
       },
       {"GET /index.html HTTP/1.1\r\nHost: a\r\nConnection: Upgrade, HTTP2-Settings\r\n"
        "Upgrade: h2c\r\nHTTP2-Settings: AAMAAABkAAQAAP__\r\n\r\n"},
       {"HTTP/1.1 200 OK\r\n", "\r\n\r\npage /index.html"},
       Probe::None,
       ""},
      {"UnknownProtocolRefused", nullptr, {"HELLO\r\n"}, {}, Probe::None, ""},
      {"UnknownProtocolAccepted",
       [](LoopbackServer& s) {
         s.Server->OnUnknownProtocol = [](TvxrWSConnection* c, bool& accept) {
           c->SetTransport(trpTCP);
           accept = true;
         };
       },
       {"HELLO\r\n"},
       {},
       Probe::ServerWrite,
       "connect "},
      {"UpgradeWithoutCredentials",
       Authenticate,
       {UpgradeRequest()},
       {},
       Probe::None,
       "error Authentication Denied"},
      {"UpgradeWithoutCredentialsAllowed",
       [](LoopbackServer& s) {
         Authenticate(s);
         s.Server->Authentication.AllowNonAuth = true;
       },
       {UpgradeRequest()},
       {"HTTP/1.1 101 Switching Protocols"},
       Probe::WebSocketClose,
       "connect "},
      {"UnsupportedSubprotocol",
       nullptr,
       {UpgradeRequest("/", "Sec-WebSocket-Protocol: chat, superchat\r\n")},
       {"HTTP/1.1 400 Bad Request\r\n"},
       Probe::None,
       "error Error Protocol: chat, superchat not supported."},
      // Offers written with a blank after the comma, as browsers write them.
      {"SubprotocolAfterBlank",
       [](LoopbackServer& s) { s.Server->RegisterProtocol("chat"); },
       {UpgradeRequest("/", "Sec-WebSocket-Protocol: superchat, chat\r\n")},
       {"Sec-WebSocket-Protocol: chat\r\n"},
       Probe::WebSocketClose,
       "connect "},
      {"OriginRefused",
       [](LoopbackServer& s) {
         s.Server->SecurityOptions.OriginsAllowed = "http://*.example.test";
       },
       {UpgradeRequest("/", "Origin: http://evil.test\r\n")},
       {},
       Probe::None,
       "error Origin http://evil.test not allowed"},
      {"OriginInCapitalsAllowed",
       [](LoopbackServer& s) {
         s.Server->SecurityOptions.OriginsAllowed = "http://*.example.test";
       },
       {UpgradeRequest("/", "Origin: http://WWW.EXAMPLE.TEST\r\n")},
       {"HTTP/1.1 101 Switching Protocols"},
       Probe::WebSocketClose,
       "connect "},
  };
  return cases;
}

void PrintTo(const ClassifyCase& c, std::ostream* os)
{
  *os << c.Name;
}

class Classification : public ::testing::TestWithParam<ClassifyCase> {};

TEST_P(Classification, RepliesAndClosesOrStaysOpen)
{
  const ClassifyCase& c = GetParam();
  LoopbackServer s;
  if (c.Setup) c.Setup(s);
  s.Start();
  RawClient client(s.Port);
  client.SendSegments(c.Segments);

  if (c.Check == Probe::None) {
    ASSERT_TRUE(client.ReadToClose()) << "still open; got: " << client.Received;
    if (c.Expect.empty()) {
      EXPECT_EQ(client.Received, "");
    }
  } else {
    ASSERT_TRUE(client.ReadUntil([&](const std::string& r) {
      for (const std::string& e : c.Expect) {
        if (r.find(e) == std::string::npos) return false;
      }
      return !c.Event.empty() ? s.Log.Has(c.Event) : !r.empty() || c.Expect.empty();
    })) << client.Received;
  }
  for (const std::string& e : c.Expect) {
    EXPECT_NE(client.Received.find(e), std::string::npos)
        << "missing: " << e << "\ngot: " << client.Received;
  }
  if (!c.Event.empty()) {
    EXPECT_TRUE(s.Log.Wait(c.Event)) << c.Event;
  }

  const size_t before = client.Received.size();
  switch (c.Check) {
    case Probe::None:
      break;
    case Probe::WebSocketClose:
      // The close is answered with its code (without CleanDisconnect too), then dropped.
      client.Send(testing::CloseFrame(1000));
      EXPECT_TRUE(client.ReadToClose());
      EXPECT_EQ(client.Received.substr(before), std::string("\x88\x02\x03\xE8", 4));
      EXPECT_TRUE(s.Log.Wait("disconnect 1000"));
      break;
    case Probe::HixieClose:
      client.Send(std::string("\xff\x00", 2));
      EXPECT_TRUE(client.ReadUntil([&](const std::string& r) {
        return r.size() >= before + 2 && r.compare(before, 2, std::string("\xff\x00", 2)) == 0;
      }));
      break;
    case Probe::FlashAgain:
      client.Send(std::string("<policy-file-request/>") + std::string(1, '\0'));
      EXPECT_TRUE(client.ReadUntil([&](const std::string& r) { return r == Policy + Policy; }));
      break;
    case Probe::HTTP2Ping: {
      const std::string ping("\0\0\x08\x06\0\0\0\0\0probe-42", 17);
      client.Send(std::string("\0\0\0\x04\0\0\0\0\0", 9) + ping);
      std::string pong = ping;
      pong[4] = 1;  // ACK
      EXPECT_TRUE(client.ReadUntil([&](const std::string& r) {
        return r.find(std::string("\0\0\0\x04\x01\0\0\0\0", 9), before) != std::string::npos &&
               r.find(pong, before) != std::string::npos;
      })) << client.Received;
      break;
    }
    case Probe::ServerWrite:
      ASSERT_TRUE(s.Log.Wait("connect "));
      // An event stream becomes Enabled just after its opening lines: writes wait for that.
      EXPECT_TRUE(testing::WaitFor([&] { return s.Server->WriteData(s.Guid(), "probe"); }));
      EXPECT_TRUE(client.ReadUntilContains("probe"));
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(FirstRequest, Classification, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<ClassifyCase>& info) {
                           return std::string(info.param.Name);
                         });

}  // namespace
}  // namespace ferrowire
