// The WebSocket and HTTP server against outside clients over loopback: python3-websockets and
// node-ws (upgrade, subprotocols, Origin, Basic authorization, permessage-deflate), curl
// (long-polling posts, unknown protocols, status-only replies), a raw Python socket speaking
// Hixie-76 with the draft's sample keys, and many Python clients at once (500 over ws, 200 over
// wss).

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "lib/endpoints/vxrWebSocket_Server.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/Crypto.h"
#include "tests/endpoints/ServerTestSupport.h"
#include "tests/interop/WSInteropSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/MainThreadFixture.h"
#include "tests/transport/TLSTestSupport.h"

namespace ferrowire {
namespace {

using testing::CountingServer;
using testing::LoopbackServer;

// The interpreter that runs every Python peer script, whether it is a WebSocket client, a
// close-code client, a Hixie-76 client or the many-clients driver.
const std::string Python = "/usr/bin/python3";
// The peer scripts are found under the source tree named by FERROWIRE_SOURCE_DIR, so the tests do
// not depend on the working directory.
const std::string Dir = std::string(FERROWIRE_SOURCE_DIR) + "/tests/interop/";

// An echo server: every text comes back as "echo:" + text, written by GUID.
struct EchoServer : LoopbackServer {
  EchoServer()
  {
    // The close-code test uses a plain LoopbackServer with this option at its default (off). The
    // echo tests rely on it being on.
    Server->Options.CleanDisconnect = true;
    Server->OnMessage = [this](TvxrWSConnection* c, const std::string& text) {
      // Only the first 64 characters are logged, so large messages leave short entries. Tests that
      // wait on "message posted text" still match, because that text is shorter than the cut.
      Log.Add("message " + text.substr(0, 64));
      // The reply goes through the server by connection GUID rather than straight to the
      // connection. The "echo:" prefix is what the peers' "ECHO echo:hello" lines expect.
      Server->WriteData(c->GetGuid(), "echo:" + text);
    };
  }
};

// Runs a program to its end and returns its output lines.
std::string RunPeer(const std::vector<std::string>& argv, const std::string& input = {},
                    const std::vector<std::string>& env = {})
{
  // The result of RunProgram is ignored. A peer that fails or runs too long shows up only as
  // missing lines in the caller's checks on the returned output.
  std::string output;
  testing::RunProgram(argv, input, output, 90000, env);
  return output;
}

// ---- python3-websockets

struct ClientCase {
  const char* Name;
  // Null means the echo server runs with its default settings.
  void (*Setup)(LoopbackServer&);
  // These are appended after the fixed arguments each test builds, such as the port and the mode.
  std::vector<std::string> Args;
  std::vector<std::string> Expect;  // lines that must appear, in this order
};

// Lets gtest name a failing case by its Name instead of dumping the struct's bytes.
void PrintTo(const ClientCase& c, std::ostream* os)
{
  *os << c.Name;
}

void Chat(LoopbackServer& s)
{
  s.Server->RegisterProtocol("chat");
}
void Origins(LoopbackServer& s)
{
  s.Server->SecurityOptions.OriginsAllowed = "http://*.example.test";
}
void BasicUsers(LoopbackServer& s)
{
  s.Server->Authentication.Enabled = true;
  s.Server->Authentication.Basic.Enabled = true;
  // The entry uses name=password form. The client passes alice:secret to be accepted and
  // alice:guess to be refused.
  s.Server->Authentication.AuthUsers.Add("alice=secret");
}
void Deflate(LoopbackServer& s)
{
  // The current extension settings are copied, changed and set back, so only the deflate flag
  // differs from what the server had.
  TvxrWSExtensions extensions;
  extensions.Assign(s.Server->GetExtensions());
  extensions.PerMessage_Deflate().Enabled = true;
  s.Server->SetExtensions(extensions);
}

void ExpectInOrder(const std::string& output, const std::vector<std::string>& lines)
{
  // Each search starts just past the previous match. For example, in "OPEN - -\nECHO echo:hello",
  // "OPEN - -" is found at 0, so the search for "ECHO echo:hello" starts at 8. A line that appears
  // only before an earlier expected line counts as missing.
  size_t at = 0;
  for (const std::string& line : lines) {
    const size_t found = output.find(line, at);
    // Inside this void helper, ASSERT_NE stops only the helper; the test records the failure and
    // continues.
    ASSERT_NE(found, std::string::npos) << "missing \"" << line << "\" in:\n" << output;
    at = found + line.size();
  }
}

class PythonClient : public ::testing::TestWithParam<ClientCase> {};

TEST_P(PythonClient, TalksToTheServer)
{
  const ClientCase& c = GetParam();
  EchoServer s;
  // Setup must run before Start, because the protocols, origins, users and extensions are
  // configured before the server begins listening.
  if (c.Setup != nullptr) c.Setup(s);
  s.Start();
  // The script gets the server's port and the mode "one", then the case's path and options.
  std::vector<std::string> argv = {Python, Dir + "ws_python_client.py", std::to_string(s.Port),
                                   "one"};
  argv.insert(argv.end(), c.Args.begin(), c.Args.end());
  ExpectInOrder(RunPeer(argv), c.Expect);
}

// Refused handshakes are checked only for the script's "REFUSED" line. Accepted ones check the
// negotiated subprotocol and extension on the OPEN line, where "-" means none.
INSTANTIATE_TEST_SUITE_P(
    Upgrade, PythonClient,
    ::testing::Values(
        ClientCase{"Plain", nullptr, {"/"}, {"OPEN - -", "ECHO echo:hello", "CLOSED 1000"}},
        ClientCase{"Subprotocol",
                   Chat,
                   {"/", "--protocols", "superchat,chat"},
                   {"OPEN chat -", "ECHO echo:hello", "CLOSED 1000"}},
        ClientCase{
            "UnsupportedSubprotocol", nullptr, {"/", "--protocols", "superchat"}, {"REFUSED"}},
        ClientCase{"OriginAllowed",
                   Origins,
                   {"/", "--origin", "http://app.example.test"},
                   {"OPEN - -", "ECHO echo:hello"}},
        ClientCase{"OriginRefused", Origins, {"/", "--origin", "http://evil.test"}, {"REFUSED"}},
        ClientCase{"BasicAuthorization",
                   BasicUsers,
                   {"/", "--basic", "alice:secret"},
                   {"OPEN - -", "ECHO echo:hello"}},
        ClientCase{
            "BasicAuthorizationRefused", BasicUsers, {"/", "--basic", "alice:guess"}, {"REFUSED"}},
        ClientCase{"PerMessageDeflate",
                   Deflate,
                   {"/", "--deflate"},
                   {"OPEN - permessage-deflate", "ECHO echo:hello", "CLOSED 1000"}}),
    [](const ::testing::TestParamInfo<ClientCase>& info) { return std::string(info.param.Name); });

// ---- node-ws

class NodeClient : public ::testing::TestWithParam<ClientCase> {};

TEST_P(NodeClient, TalksToTheServer)
{
  const ClientCase& c = GetParam();
  EchoServer s;
  if (c.Setup != nullptr) c.Setup(s);
  s.Start();
  // The node script takes its arguments by position after the port: the path, the offered
  // protocols ("-" for none) and "plain" or "deflate".
  std::vector<std::string> argv = {"node", Dir + "ws_node_client.js", std::to_string(s.Port)};
  argv.insert(argv.end(), c.Args.begin(), c.Args.end());
  // NODE_PATH lets node find the ws module.
  ExpectInOrder(RunPeer(argv, {}, {"NODE_PATH=/usr/share/nodejs"}), c.Expect);
}

INSTANTIATE_TEST_SUITE_P(
    Upgrade, NodeClient,
    ::testing::Values(
        ClientCase{"Plain",
                   nullptr,
                   {"/", "-", "plain"},
                   {"OPEN - -", "ECHO echo:hello", "BIG 100005", "CLOSED 1000"}},
        ClientCase{"Subprotocol",
                   Chat,
                   {"/", "superchat,chat", "plain"},
                   {"OPEN chat -", "ECHO echo:hello", "CLOSED 1000"}},
        ClientCase{"UnsupportedSubprotocol", nullptr, {"/", "superchat", "plain"}, {"REFUSED"}},
        ClientCase{"PerMessageDeflate",
                   Deflate,
                   {"/", "-", "deflate"},
                   {"OPEN - permessage-deflate", "ECHO echo:hello", "BIG 100005", "CLOSED 1000"}}),
    [](const ::testing::TestParamInfo<ClientCase>& info) { return std::string(info.param.Name); });

// ---- Close codes: what each peer sees when it closes and when the server fails its connection
// for a reason, with the server's default options (CleanDisconnect off).

struct ClosingPeer {
  const char* Name;
  std::vector<std::string> Command;
  std::vector<std::string> Env;
};

void PrintTo(const ClosingPeer& c, std::ostream* os)
{
  *os << c.Name;
}

class ServerCloses : public ::testing::TestWithParam<ClosingPeer> {};

TEST_P(ServerCloses, EveryEndReachesThePeerWithItsCode)
{
  const ClosingPeer& peer = GetParam();
  LoopbackServer s;
  // The limit makes the peer's "big" step fail with 1009 and the text "Message larger than 100000
  // bytes".
  s.Server->Options.MaxMessageSize = 100000;
  // This short timeout makes the "stall" step fail with 1008 well within the run.
  s.Server->Options.MessageTimeOut = 500;
  s.Start();
  // The scenario names are appended in the order the peer runs them. The expectations below check
  // for each result anywhere in the output, not in order.
  std::vector<std::string> argv = peer.Command;
  for (const char* arg :
       {"/", "200000", "close", "close4001", "big", "utf8", "stall", "protocol"}) {
    argv.push_back(arg);
  }
  // The port goes right after the command, ahead of the scenario arguments. For the Python peer
  // this gives python3, ws_python_close.py, port, "/", "200000", "close" and so on.
  argv.insert(argv.begin() + static_cast<long>(peer.Command.size()), std::to_string(s.Port));
  const std::string output = RunPeer(argv, {}, peer.Env);
  // The peer's own close is answered with its code; a fault is told with its code and text.
  for (const std::string& line :
       {std::string("close 1000 -"), std::string("close4001 4001 -"),
        std::string("big 1009 Message larger than 100000 bytes"),
        "utf8 1007 " + std::string(texts::InvalidUTF8Message),
        "stall 1008 " + std::string(texts::MessageTimedOut),
        "protocol 1002 " + std::string(texts::InvalidControlOpCode), std::string("DONE")}) {
    // Appending the newline makes each expectation match a whole line ending rather than the start
    // of a longer line.
    EXPECT_NE(output.find(line + "\n"), std::string::npos) << line << " in:\n" << output;
  }
  // The server's disconnect events carry the same codes.
  for (const char* code : {"1000", "4001", "1009", "1007", "1008", "1002"}) {
    // Each code must reach the server's own log as well as the peer.
    EXPECT_TRUE(s.Log.Wait(std::string("disconnect ") + code)) << code;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Peers, ServerCloses,
    ::testing::Values(ClosingPeer{"PythonClient", {Python, Dir + "ws_python_close.py"}, {}},
                      ClosingPeer{"NodeClient",
                                  {"node", Dir + "ws_node_close.js"},
                                  {"NODE_PATH=/usr/share/nodejs"}}),
    [](const ::testing::TestParamInfo<ClosingPeer>& info) { return std::string(info.param.Name); });

// ---- curl

std::vector<std::string> Curl(std::vector<std::string> args)
{
  // The flags keep curl quiet, put the status line and headers in the output, force HTTP/1.1 and
  // cap each run at 30 seconds.
  std::vector<std::string> argv = {"curl", "-s", "-i", "--http1.1", "--max-time", "30"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

TEST(CurlClient, LongPollingPostReachesTheConnection)
{
  EchoServer s;
  s.Start();
  // A WebSocket connection must exist first, because the long-polling URL is addressed to its
  // GUID.
  testing::RawClient ws(s.Port);
  ws.Send(testing::UpgradeRequest());
  ASSERT_TRUE(ws.ReadUntilContains("\r\n\r\n"));
  // Waiting for the connect event ensures s.Guid() refers to this connection before the URL is
  // built.
  ASSERT_TRUE(s.Log.Wait("connect "));
  const std::string url = "http://127.0.0.1:" + std::to_string(s.Port) + "/vxr/xhr/" + s.Guid();
  // "@-" makes curl send its standard input as the body, so "posted text" is the posted message.
  const std::string output = RunPeer(Curl({"--data-binary", "@-", url}), "posted text");
  // rfind with position 0 tests that the output starts with the status line.
  EXPECT_EQ(output.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << output;
  EXPECT_NE(output.find("Content-Type: text/html\r\n"), std::string::npos);
  EXPECT_TRUE(s.Log.Wait("message posted text"));
  // The message event's echo goes to the WebSocket client.
  EXPECT_TRUE(ws.ReadUntilContains("echo:posted text"));
}

TEST(CurlClient, StatusOnlyReplies)
{
  EchoServer s;
  BasicUsers(s);
  s.Start();
  const std::string base = "http://127.0.0.1:" + std::to_string(s.Port);
  // A refused session login is a bare status line followed by an empty head, and it is compared
  // exactly.
  EXPECT_EQ(RunPeer(Curl({base + "/vxr/req/auth/session/alice/guess"})),
            "HTTP/1.1 404 Not Found\r\n\r\n");
  const std::string granted = RunPeer(Curl({base + "/vxr/req/auth/session/alice/secret"}));
  EXPECT_EQ(granted.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << granted;
  EXPECT_NE(granted.find("Content-Type: text/plain\r\n"), std::string::npos);
  // A page nothing serves: the Basic gate asks first, then 404.
  const std::string asked = RunPeer(Curl({base + "/index.html"}));
  EXPECT_EQ(asked.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << asked;
  EXPECT_NE(asked.find("WWW-Authenticate: Basic realm=\"Ferrowire 2022.6.0\"\r\n"),
            std::string::npos);
  // With valid credentials the request passes the check and reaches the missing page, so the
  // answer is 404.
  const std::string page = RunPeer(Curl({"-u", "alice:secret", base + "/index.html"}));
  EXPECT_EQ(page.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << page;
}

// curl's HTTP/2 over plain TCP asks for an upgrade to h2c: the server ignores it and answers
// over HTTP/1.1, keeping the connection for the next request.
TEST(CurlClient, H2cUpgradeIsAnsweredOverHttp11)
{
  EchoServer s;
  // Keep-alive lets curl send both requests on one connection.
  s.Server->SetKeepAlive(true);
  s.Server->OnCommandGet = [](net::TcpServerContext*, net::HttpRequest& request,
                              net::HttpResponse& response) {
    // The body names the requested document, which proves the page came from this handler for each
    // path.
    response.ContentText = "page " + request.Document;
  };
  s.Start();
  const std::string base = "http://127.0.0.1:" + std::to_string(s.Port);
  const std::string output =
      RunPeer({"curl", "-s", "-i", "--http2", "--max-time", "30", base + "/a", base + "/b"});
  EXPECT_EQ(output.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << output;
  EXPECT_NE(output.find("page /a"), std::string::npos) << output;
  // The search starts at 1 to skip the first status line, so it finds the status line of the
  // second answer.
  EXPECT_NE(output.find("HTTP/1.1 200 OK\r\n", 1), std::string::npos) << output;
  EXPECT_NE(output.find("page /b"), std::string::npos) << output;
  // No 101 Switching Protocols appears, which shows the h2c upgrade request was not taken.
  EXPECT_EQ(output.find(" 101 "), std::string::npos) << output;
}

TEST(CurlClient, UnknownProtocolIsClosedUnlessTaken)
{
  EchoServer s;
  s.Start();
  const std::string url = "telnet://127.0.0.1:" + std::to_string(s.Port);
  // Without an OnUnknownProtocol handler the server closes the connection, and curl prints
  // nothing.
  EXPECT_EQ(RunPeer({"curl", "-s", "--max-time", "30", url}, "HELLO\r\n"), "");

  EchoServer taker;
  taker.Server->OnUnknownProtocol = [](TvxrWSConnection* c, bool& accept) {
    // The connection is switched to raw TCP before it is accepted, so the bytes curl sends arrive
    // through OnBinary.
    c->SetTransport(trpTCP);
    accept = true;
  };
  taker.Server->OnBinary = [&](TvxrWSConnection* c, rtl::MemoryStream& data) {
    const TBytes& bytes = data.Bytes();
    c->WriteData("got:" + std::string(bytes.begin(), bytes.end()));
    // Disconnecting after the reply ends curl's telnet session, so RunPeer returns with exactly
    // "got:HELLO\r\n".
    c->Disconnect();
  };
  taker.Start();
  const std::string takerUrl = "telnet://127.0.0.1:" + std::to_string(taker.Port);
  EXPECT_EQ(RunPeer({"curl", "-s", "--max-time", "30", takerUrl}, "HELLO\r\n"), "got:HELLO\r\n");
}

// ---- Hixie-76 with the draft's sample

TEST(RawHixie76Client, DraftSampleHandshakeFramesAndClosing)
{
  EchoServer s;
  // The sample handshake offers the "sample" subprotocol. The expected reply echoes it in
  // Sec-WebSocket-Protocol.
  s.Server->RegisterProtocol("sample");
  s.Start();
  const std::string output = RunPeer({Python, Dir + "hixie76_client.py", std::to_string(s.Port)});
  const std::string reply =
      "HTTP/1.1 101 WebSocket Protocol Handshake\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Origin: http://example.com\r\nSec-WebSocket-Location: "
      "ws://example.com/demo\r\n"
      "Sec-WebSocket-Protocol: sample\r\nServer: Ferrowire 2022.6.0\r\n\r\n8jKS'y:G*Co,Wxa-";
  // Each expectation is compared as hex, so the whole reply, including the 16-byte challenge
  // response after the head, must match byte for byte. Frames are a 0x00 byte, the text and 0xff,
  // and the closing handshake is ff00.
  ExpectInOrder(output,
                {"REPLY " + rtl::HexOf(TBytes(reply.begin(), reply.end())),
                 "FRAME " + rtl::HexOf(TBytes{0}) + rtl::HexOf(testing::Bytes("echo:hello")) + "ff",
                 "CLOSING ff00", "DONE"});
}

// ---- Many clients at once: 500 over ws, 200 over wss

struct ManyCase {
  const char* Name;
  int Clients;
  bool TLS;
};

void PrintTo(const ManyCase& c, std::ostream* os)
{
  *os << c.Name;
}

class ManyClients : public testing::MainThreadTest,
                    public ::testing::WithParamInterface<ManyCase> {};

TEST_P(ManyClients, PythonClientsAreServedAndFreedOnce)
{
  const int Clients = GetParam().Clients;
  CountingServer server;  // events on this (the main) thread
  // Events are queued for this thread and run only while PumpUntil pumps it. This is why the
  // counters below need no lock.
  server.SetNotifyEvents(neAsynchronous);
  server.IOHandlerOptions.IOHandlerType = testing::EngineUnderTest();
  server.SetPort(0);
  // Port 0 in the binding gives an ephemeral port. The real port is read back from the listening
  // bindings once the server is active.
  server.SetBindings({net::SocketBinding{"127.0.0.1", 0, net::IPVersion::IPv4}});
  std::vector<std::string> cafile;
  if (GetParam().TLS) {
    const testing::TLSCertificates& certs = testing::TLSCertificates::Get();
    server.SSLOptions.CertFile = certs.Chain();
    server.SSLOptions.KeyFile = certs.Key();
    // With port 0 the TLS settings apply to the single binding rather than to a separate port.
    server.SSLOptions.Port = 0;  // the one binding
    server.SetSSL(true);
    // The root certificate is passed as an extra script argument, so the clients can verify the
    // server over wss.
    cafile.push_back(certs.Root());
  }
  // A deep backlog holds the burst of simultaneous connects while the server accepts them.
  server.GetTCPServer().ListenBacklog = 1024;
  server.Options.CleanDisconnect = true;
  // Hundreds of handshakes at once on a loaded machine can take longer than the default limit
  // for a slow opening; this case is about many clients, not slow ones.
  server.Options.HandshakeTimeOut = 180000;
  // Weak pointers record each connection without keeping it alive. This lets the test see when
  // every object has been released.
  std::vector<std::weak_ptr<TvxrSocketConnection_Base>> objects;
  int messages = 0;
  int disconnects = 0;
  server.OnConnect = [&](TvxrWSConnection* c) { objects.push_back(c->shared_from_this()); };
  server.OnMessage = [&](TvxrWSConnection* c, const std::string& text) {
    ++messages;
    server.WriteData(c->GetGuid(), "echo:" + text);
  };
  server.OnDisconnect = [&](TvxrWSConnection*, int32_t) { ++disconnects; };
  std::vector<std::string> errors;
  server.OnError = [&](TvxrWSConnection*, const std::string& text) { errors.push_back(text); };
  server.SetActive(true);
  const uint16_t port = server.GetTCPServer().ListeningBindings().at(0).Port;
  // The clients are served by the engine under test.
  ASSERT_EQ(server.GetTCPServer().ServerIO != nullptr, testing::EngineUnderTest() == iohIOCP);

  testing::PeerProcess clients;
  std::vector<std::string> argv{Python, Dir + "ws_python_client.py", std::to_string(port), "many",
                                std::to_string(Clients)};
  argv.insert(argv.end(), cafile.begin(), cafile.end());
  ASSERT_TRUE(clients.Start(argv));
  auto line = [&](const std::string& prefix) {
    std::string rest;
    // Both checks use a zero wait, so each pump step polls the output without blocking. A FAIL
    // line also ends the wait early.
    const bool seen = PumpUntil(
        [&] { return clients.WaitLine(prefix, rest, 0) || clients.WaitLine("FAIL", rest, 0); },
        180000);
    EXPECT_TRUE(seen) << prefix << "\n" << clients.Output();
    // A FAIL anywhere in the output fails the step, even after the expected prefix was seen.
    EXPECT_FALSE(clients.WaitLine("FAIL", rest, 0)) << clients.Output();
    return rest;
  };
  // Each summary line carries a count that must equal the number of clients.
  EXPECT_EQ(line("CONNECTED "), std::to_string(Clients));
  EXPECT_EQ(line("ECHOED "), std::to_string(Clients));
  EXPECT_EQ(line("CLOSED "), std::to_string(Clients));
  // The client script may report CLOSED before the server's disconnect events have been pumped, so
  // the test waits for them here.
  ASSERT_TRUE(PumpUntil([&] { return disconnects == Clients; }, 120000)) << disconnects;
  EXPECT_EQ(objects.size(), static_cast<size_t>(Clients));
  EXPECT_EQ(messages, Clients);
  EXPECT_TRUE(errors.empty()) << errors.front();

  // Every connection object goes once its disconnect event has been delivered, each freed
  // once.
  ASSERT_TRUE(PumpUntil(
      [&] {
        for (const auto& object : objects) {
          if (!object.expired()) return false;
        }
        return true;
      },
      30000));
  {
    // Frees is read under the server's mutex; it maps each GUID to the number of times its
    // connection was freed.
    std::lock_guard lock(server.Mutex);
    EXPECT_EQ(server.Frees.size(), static_cast<size_t>(Clients));
    for (const auto& [guid, count] : server.Frees) EXPECT_EQ(count, 1) << guid;
  }
  // The connection threads leave the listener's list once they have ended.
  EXPECT_TRUE(PumpUntil([&] { return server.ConnectionCount() == 0; }, 30000))
      << server.ConnectionCount();
  server.SetActive(false);
}

// The wss case uses fewer clients, 200 against 500 for plain ws.
INSTANTIATE_TEST_SUITE_P(AtOnce, ManyClients,
                         ::testing::Values(ManyCase{"FiveHundredOverWs", 500, false},
                                           ManyCase{"TwoHundredOverWss", 200, true}),
                         [](const ::testing::TestParamInfo<ManyCase>& info) {
                           return std::string(info.param.Name);
                         });

}  // namespace
}  // namespace ferrowire
