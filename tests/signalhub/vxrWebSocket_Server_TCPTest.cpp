// The plain-TCP WebSocket server on a loopback port of its own: what each kind of first request
// gets, the authentication of every connection that goes on, and the fall-backs.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "lib/endpoints/vxrWebSocket.h"
#include "tests/endpoints/ServerTestSupport.h"
#include "tests/support/ChildProcess.h"

namespace ferrowire::testing {
namespace {

// A plain-TCP server on 127.0.0.1 whose events run on the raising thread and are logged as
// "connect <guid>", "message <text>", "disconnect <code>", "error <text>", "exception <text>";
// it keeps a weak reference to every connection it makes.
struct TCPServer {
  TCPServer() : Server(std::make_unique<TvxrWebSocketServer>())
  {
    TvxrWebSocketServer& s = *Server;
    s.SetNotifyEvents(neNoSync);
    s.IOHandlerOptions.IOHandlerType = EngineUnderTest();
    s.SetPort(0);
    s.SetBindings({net::SocketBinding{"127.0.0.1", 0, net::IPVersion::IPv4}});
    s.OnConnect = [this](TvxrWSConnection* c) { Log.Add("connect " + c->GetGuid()); };
    s.OnMessage = [this](TvxrWSConnection*, const std::string& text) {
      Log.Add("message " + text);
    };
    s.OnDisconnect = [this](TvxrWSConnection*, int32_t code) {
      Log.Add("disconnect " + std::to_string(code));
    };
    s.OnError = [this](TvxrWSConnection*, const std::string& text) { Log.Add("error " + text); };
    s.OnException = [this](TvxrWSConnection*, const Exception& e) {
      Log.Add("exception " + e.Message);
    };
    s.OnTCPConnect = [this](TvxrWSConnection* c, bool&) {
      std::lock_guard lock(Mutex);
      Made.push_back(std::static_pointer_cast<TvxrWSConnection>(c->shared_from_this()));
    };
  }

  void Start()
  {
    Server->SetActive(true);
    Port = Server->GetTCPServer().ListeningBindings().at(0).Port;
  }

  // Every connection made is gone (freed and released by every holder).
  bool AllGone()
  {
    std::lock_guard lock(Mutex);
    for (const auto& weak : Made) {
      if (!weak.expired()) return false;
    }
    return !Made.empty();
  }

  EventLog Log;
  uint16_t Port = 0;
  std::mutex Mutex;
  std::vector<std::weak_ptr<TvxrWSConnection>> Made;
  // Last, so that it goes (joining its threads) before what its handlers use.
  std::unique_ptr<TvxrWebSocketServer> Server;
};

void AcceptUnknown(TvxrWebSocketServer& s)
{
  s.OnUnknownProtocol = [](TvxrWSConnection*, bool& accept) { accept = true; };
}

void RequireUsers(TvxrWebSocketServer& s)
{
  s.Authentication.Enabled = true;
  s.Authentication.AuthUsers.Add("user=secret");
}

// First requests that are answered or refused and closed: the reply (empty: none), and no
// connect, disconnect or error event; the connection object does not outlive its thread.
struct ClosedCase {
  const char* Name;
  std::function<void(TvxrWebSocketServer&)> Setup;
  std::string Request;
  std::string ReplyStart;
};

void PrintTo(const ClosedCase& c, std::ostream* out)
{
  *out << c.Name;
}

class TCPServerClosed : public ::testing::TestWithParam<ClosedCase> {};

TEST_P(TCPServerClosed, RepliesAndClosesWithoutEvents)
{
  const ClosedCase& c = GetParam();
  TCPServer server;
  if (c.Setup) c.Setup(*server.Server);
  server.Start();
  RawClient client(server.Port);
  client.Send(c.Request);
  ASSERT_TRUE(client.ReadToClose()) << "the connection stays open";
  if (c.ReplyStart.empty()) {
    EXPECT_EQ(client.Received, "");
  } else {
    EXPECT_EQ(client.Received.rfind(c.ReplyStart, 0), 0u) << client.Received.substr(0, 200);
  }
  EXPECT_TRUE(WaitFor([&] { return server.AllGone(); })) << "a connection was not freed";
  EXPECT_TRUE(server.Log.Lines().empty()) << server.Log.Lines().front();
}

const std::string Host = "Host: 127.0.0.1\r\n";
const std::string H2cFields =
    "Connection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\nHTTP2-Settings: "
    "AAMAAABkAAQAAP__\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    FirstRequests, TCPServerClosed,
    ::testing::Values(
        ClosedCase{"SessionRequestWithAuthenticationOff", nullptr,
                   "GET /vxr/req/auth/session/user/secret HTTP/1.1\r\n" + Host + "\r\n", ""},
        ClosedCase{"SessionRequestAnswered", RequireUsers,
                   "GET /vxr/req/auth/session/user/secret HTTP/1.1\r\n" + Host + "\r\n",
                   "HTTP/1.1 200 OK"},
        ClosedCase{"SessionRequestWithWrongPassword", RequireUsers,
                   "GET /vxr/req/auth/session/user/wrong HTTP/1.1\r\n" + Host + "\r\n",
                   "HTTP/1.1 404 Not Found"},
        ClosedCase{"UnregisteredScript", nullptr, "GET /missing.js HTTP/1.1\r\n" + Host + "\r\n",
                   "HTTP/1.1 404 Not Found"},
        ClosedCase{"BuiltInScript", nullptr, "GET /Ferrowire.js HTTP/1.1\r\n" + Host + "\r\n",
                   "HTTP/1.1 200 OK"},
        ClosedCase{"PlainGetOfTheRoot", nullptr, "GET / HTTP/1.1\r\n" + Host + "\r\n", ""},
        // An upgrade to another protocol is not a WebSocket opening: 400, also when unknown
        // protocols are taken (the request is HTTP).
        ClosedCase{"H2cUpgrade", nullptr, "GET / HTTP/1.1\r\n" + Host + H2cFields,
                   "HTTP/1.1 400 Bad Request\r\n"},
        ClosedCase{"H2cUpgradeWhenUnknownProtocolsAreTaken", AcceptUnknown,
                   "GET / HTTP/1.1\r\n" + Host + H2cFields, "HTTP/1.1 400 Bad Request\r\n"},
        ClosedCase{
            "PlainGetOfTheRootWhenUnknownProtocolsAreRefused",
            [](TvxrWebSocketServer& s) { s.OnUnknownProtocol = [](TvxrWSConnection*, bool&) {}; },
            "GET / HTTP/1.1\r\n" + Host + "\r\n", ""},
        ClosedCase{"FlashPolicyWithTheFallBackOff", nullptr,
                   std::string("<policy-file-request/>\0", 23), ""},
        ClosedCase{"EventStreamWithTheFallBackOff", nullptr,
                   "GET /events HTTP/1.1\r\n" + Host + "Accept: text/event-stream\r\n\r\n", ""},
        ClosedCase{"UpgradeWithoutCredentialsDespiteAllowNonAuth",
                   [](TvxrWebSocketServer& s) {
                     RequireUsers(s);
                     s.Authentication.AllowNonAuth = true;
                   },
                   UpgradeRequest("/"), ""},
        ClosedCase{"UpgradeWithAWrongPassword", RequireUsers,
                   UpgradeRequest("/vxr/auth/url/user/wrong"), ""},
        ClosedCase{"EventStreamWithoutCredentials",
                   [](TvxrWebSocketServer& s) {
                     RequireUsers(s);
                     s.FallBack.ServerSentEvents.Enabled = true;
                   },
                   "GET /events HTTP/1.1\r\n" + Host + "Accept: text/event-stream\r\n\r\n", ""},
        ClosedCase{"UnknownProtocolWithoutCredentials",
                   [](TvxrWebSocketServer& s) {
                     RequireUsers(s);
                     AcceptUnknown(s);
                   },
                   "HELLO\r\n", ""},
        ClosedCase{"FlashPolicyWithoutCredentials",
                   [](TvxrWebSocketServer& s) {
                     RequireUsers(s);
                     s.FallBack.Flash.Enabled = true;
                   },
                   std::string("<policy-file-request/>\0", 23), ""}),
    [](const ::testing::TestParamInfo<ClosedCase>& info) { return info.param.Name; });

// curl's HTTP/2 over plain TCP asks for an upgrade to h2c: the server, which has no HTTP to
// answer with, refuses it with 400 and a short text, and goes on serving WebSocket clients.
TEST(TCPServer, CurlH2cUpgradeIsRefusedWith400)
{
  TCPServer server;
  server.Start();
  std::string output;
  RunProgram({"curl", "-s", "-i", "--http2", "--max-time", "30",
              "http://127.0.0.1:" + std::to_string(server.Port) + "/"},
             "", output, 60000);
  EXPECT_EQ(output.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << output;
  EXPECT_NE(output.find("\r\n\r\nThis server takes WebSocket upgrades only.\r\n"),
            std::string::npos)
      << output;
  WSPeer served(server.Port);
  EXPECT_TRUE(served.Upgraded);
}

TEST(TCPServer, UpgradeWithCredentialsInTheURL)
{
  TCPServer server;
  RequireUsers(*server.Server);
  server.Start();
  WSPeer peer(server.Port, "/vxr/auth/url/user/secret");
  EXPECT_TRUE(peer.Upgraded);
  EXPECT_TRUE(server.Log.Wait("connect "));
  peer.Client.Send(EncodeFrame(1, "hello"));
  EXPECT_TRUE(server.Log.Wait("message hello"));
}

// A refusal with a close code of its own is told through the handshake reply and that code.
TEST(TCPServer, RefusedUpgradeWithItsOwnCloseCode)
{
  TCPServer server;
  RequireUsers(*server.Server);
  server.Server->OnAuthentication = [](TvxrWSConnection* c, const std::string&, const std::string&,
                                       bool&) {
    dynamic_cast<TvxrWSConnectionServer&>(*c).SetAuthenticationCloseCode(4001);
  };
  server.Start();
  WSPeer peer(server.Port, "/");
  EXPECT_TRUE(peer.Upgraded);
  std::vector<WSFrame> frames;
  ASSERT_TRUE(peer.ReadUntilFrame([](const WSFrame& f) { return f.OpCode == 8; }, frames));
  EXPECT_EQ(CloseCodeOf(frames.back()), 4001);
}

TEST(TCPServer, EventStreamWithTheFallBackOn)
{
  TCPServer server;
  server.Server->FallBack.ServerSentEvents.Enabled = true;
  server.Start();
  RawClient client(server.Port);
  client.Send("GET /events HTTP/1.1\r\n" + Host + "Accept: text/event-stream\r\n\r\n");
  ASSERT_TRUE(server.Log.Wait("connect "));
  const std::string guid = server.Log.Lines().front().substr(8);
  const auto twice = [&](const std::string& r) {
    const size_t first = r.find(guid);
    return first != std::string::npos && r.find(guid, first + 1) != std::string::npos;
  };
  ASSERT_TRUE(client.ReadUntil(twice)) << client.Received;
  EXPECT_NE(client.Received.find("retry: 3000"), std::string::npos) << client.Received;
  EXPECT_LT(client.Received.find("retry: 3000"), client.Received.find(guid));
}

TEST(TCPServer, FlashPolicyThenTheSocketIsDropped)
{
  TCPServer server;
  server.Server->FallBack.Flash.Enabled = true;
  server.Start();
  RawClient client(server.Port);
  client.Send(std::string("<policy-file-request/>\0", 23));
  ASSERT_TRUE(client.ReadToClose());
  EXPECT_EQ(client.Received.rfind("<cross-domain-policy><allow-access-from domain=\"*\"", 0), 0u)
      << client.Received;
  EXPECT_TRUE(server.Log.Wait("error Error Decoding Header: WebSocket-Key"));
  EXPECT_FALSE(server.Log.Has("connect "));
}

TEST(TCPServer, AcceptedUnknownProtocolBecomesAConnection)
{
  TCPServer server;
  AcceptUnknown(*server.Server);
  server.Start();
  {
    RawClient client(server.Port);
    client.Send("HELLO\r\n");
    EXPECT_TRUE(server.Log.Wait("connect "));
  }
  EXPECT_TRUE(server.Log.Wait("disconnect "));
}

}  // namespace
}  // namespace ferrowire::testing
