// The WebSocket client component against real servers on loopback: python3-websockets and
// node-ws (opening handshake, subprotocol choice, permessage-deflate, messages, ping and pong,
// the server's close), and python3-websockets alone for redirects, a server that never answers
// pings and a server that goes away (the watchdog).

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lib/endpoints/vxrWebSocket_Client.h"
#include "tests/endpoints/ClientTestSupport.h"
#include "tests/interop/WSInteropSupport.h"
#include "tests/net/NetTestSupport.h"
#include "tests/support/MainThreadFixture.h"

namespace ferrowire {
namespace {

using testing::ClientEvents;
using testing::PeerProcess;

// Helper servers run as child processes and print their port and what they saw as lines the tests
// wait for.
constexpr char PythonServer[] = FERROWIRE_SOURCE_DIR "/tests/interop/ws_python_server.py";
constexpr char NodeServer[] = FERROWIRE_SOURCE_DIR "/tests/interop/ws_node_server.js";

// Starts a python3-websockets server in the given mode; returns its port (0 when it did not
// come up).
uint16_t StartPython(PeerProcess& peer, std::vector<std::string> args)
{
  std::vector<std::string> argv = {"/usr/bin/python3", PythonServer};
  argv.insert(argv.end(), args.begin(), args.end());
  // A port of 0 tells the caller that the server did not come up.
  if (!peer.Start(argv)) return 0;
  std::string port;
  if (!peer.WaitLine("PORT ", port)) return 0;
  return static_cast<uint16_t>(std::stoi(port));
}

// An echo server that accepts the subprotocol "superchat" and permessage-deflate.
uint16_t StartEcho(PeerProcess& peer, bool node)
{
  if (!node) {
    // Port "0" lets the script bind any free port and report it in its PORT line.
    return StartPython(peer, {"echo", "127.0.0.1", "0", "--protocols", "superchat", "--deflate"});
  }
  // node-ws gets port, subprotocol and deflate as plain arguments, and NODE_PATH lets node find
  // the system's modules.
  if (!peer.Start({"node", NodeServer, "0", "superchat", "deflate"},
                  {"NODE_PATH=/usr/share/nodejs"})) {
    return 0;
  }
  std::string port;
  if (!peer.WaitLine("PORT ", port)) return 0;
  return static_cast<uint16_t>(std::stoi(port));
}

std::unique_ptr<TvxrWebSocketClient> NewClient(ClientEvents& events, uint16_t port,
                                               TwsNotifyEvent mode = neAsynchronous)
{
  auto client = std::make_unique<TvxrWebSocketClient>();
  client->SetNotifyEvents(mode);
  // Events are attached before Host and Port are set and before any Connect.
  events.Attach(*client);
  client->Host = "127.0.0.1";
  client->Port = port;
  return client;
}

std::string Pattern(size_t size)
{
  std::string text;
  text.reserve(size);
  // Mixed but reproducible text: i=0 gives 'a', i=1 gives (7)%26 → 'h', and i=13 gives
  // (91+1)%26=14 → 'o'.
  for (size_t i = 0; i < size; ++i) text += static_cast<char>('a' + (i * 7 + i / 13) % 26);
  return text;
}

// The bool parameter picks the peer: false for python3-websockets, true for node-ws.
class ServerPeers : public testing::MainThreadTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ServerPeers, HandshakeSubprotocolCompressionMessagesPingAndServerClose)
{
  PeerProcess peer;
  const uint16_t port = StartEcho(peer, GetParam());
  ASSERT_NE(port, 0) << peer.Output();

  ClientEvents events;
  auto client = NewClient(events, port);
  client->Options.SetParameters("room");
  client->GetExtensions().PerMessage_Deflate().Enabled = true;
  client->RegisterProtocol("chat");
  // Both subprotocols are offered; the echo server accepts only superchat, so that one is chosen.
  client->RegisterProtocol("superchat");
  ASSERT_TRUE(client->Connect(10000)) << events.All() << peer.Output();

  const auto connection = client->GetConnection();
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(connection->Protocol, "superchat");
  EXPECT_TRUE(connection->Extensions.GetCompression());
  ASSERT_TRUE(events.Wait("connect superchat")) << events.All();
  std::string request;
  ASSERT_TRUE(peer.WaitLine("CONNECT ", request)) << peer.Output();
  // The server logs the path, the chosen subprotocol and the authorization, with "-" when there is
  // none; "room" arrives as "/room".
  EXPECT_EQ(request, "/room superchat -");

  client->WriteData("hello");
  const std::string big = Pattern(100000);
  client->WriteData(big);
  client->WriteData(big, 4000);  // in frames of at most 4000 bytes
  rtl::MemoryStream binary(TBytes(big.begin(), big.begin() + 3000));
  client->WriteData(binary);
  ASSERT_TRUE(events.Wait("message hello")) << events.All();
  // The big text is echoed twice, once sent whole and once in frames, so the wait needs two of
  // them.
  ASSERT_TRUE(events.Wait("message " + big, 2)) << events.All();
  ASSERT_TRUE(events.Wait("binary " + big.substr(0, 3000))) << events.All();
  // Waits up to 10000 ms for the pong to the "beat" ping.
  EXPECT_TRUE(client->Ping(10000, "beat"));

  // The disconnect event and the connection's read-outs give the server's code and reason.
  client->WriteData("CMD close 4001");
  // The command makes the echo server close with code 4001 and reason "bye".
  ASSERT_TRUE(events.Wait("disconnect 4001")) << events.All();
  EXPECT_EQ(connection->CloseCode, 4001);
  EXPECT_EQ(connection->CloseReason, "bye");
  EXPECT_FALSE(client->GetActive());
  EXPECT_FALSE(events.Has("error ")) << events.All();
  std::string closed;
  // The server logs the close code it ended with.
  EXPECT_TRUE(peer.WaitLine("CLOSED ", closed)) << peer.Output();
  EXPECT_EQ(closed, "4001");
}

// A fault the client finds in what the server sends is told to the server with its code, with
// the client's default options; the client's own events carry the code it sent.
TEST_P(ServerPeers, ClientFaultsReachTheServerWithTheirCode)
{
  PeerProcess peer;
  const uint16_t port = StartEcho(peer, GetParam());
  ASSERT_NE(port, 0) << peer.Output();
  ClientEvents events;
  auto client = NewClient(events, port);
  // Each command makes the server send something the client must reject; 1007 and 1002 are the
  // standard close codes for invalid text data and for a protocol error.
  const struct {
    const char* Command;
    int Code;
    const char* Error;
  } cases[] = {{"CMD badutf8", 1007, texts::InvalidUTF8Message},
               {"CMD badframe", 1002, texts::InvalidControlOpCode}};
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Command);
    // The events are cleared and the client reconnects for each case, so each wait matches only
    // this case.
    events.Clear();
    ASSERT_TRUE(client->Connect(10000)) << events.All() << peer.Output();
    client->WriteData(c.Command);
    const std::string code = std::to_string(c.Code);
    ASSERT_TRUE(events.Wait("disconnect " + code)) << events.All();
    EXPECT_TRUE(events.Wait(std::string("exception ") + c.Error)) << events.All();
    std::string closed;
    // The peer prints one CLOSED line per connection, and index picks this case's line.
    ASSERT_TRUE(peer.WaitLine("CLOSED ", closed, 20000, index++)) << peer.Output();
    EXPECT_EQ(closed, code);
  }
}

INSTANTIATE_TEST_SUITE_P(Peers, ServerPeers, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "NodeWs" : "PythonWebsockets";
                         });

class PythonServerPeer : public testing::MainThreadTest {};

TEST_F(PythonServerPeer, RedirectsFollowTheSameSchemeOrAnUpgradeAndKeepCredentialsWithTheirHost)
{
  struct Case {
    const char* Name;
    std::string TargetHost;  // "" when the location names no running server; "self" for the
                             // redirecting server itself
    std::string Location;    // with %d for the target's port
    bool Connects;
    std::string TargetAuthorization;
    std::string Exception;  // prefix of the exception expected when it does not connect
  };
  const Case cases[] = {
      {"same server", "self", "ws://127.0.0.1:%d/landed", true, "Basic dTpw", ""},
      {"another port", "127.0.0.1", "ws://127.0.0.1:%d/landed", true, "-", ""},
      {"another host", "127.0.0.2", "ws://127.0.0.2:%d/landed", true, "-", ""},
      {"to http", "", "http://127.0.0.1:9/landed", false, "",
       "Redirect to: http://127.0.0.1:9/landed"},
      {"to a relative path", "", "/landed", false, "", "Redirect to: /landed"},
      {"up to wss", "", "wss://127.0.0.1:9/landed", false, "", "Socket error 111"},
  };
  // Only the same host and port gets the credentials again; other targets log "-" for
  // authorization.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The port is known before the redirector starts, so a "self" Location can name the
    // redirector's own port.
    const uint16_t port = net::testing::FreePort();
    PeerProcess other;
    PeerProcess* target = &other;
    std::string location = c.Location;
    if (c.TargetHost == "self") {
      location = rtl::Format(c.Location.c_str(), port);
    } else if (!c.TargetHost.empty()) {
      const uint16_t targetPort = StartPython(other, {"echo", c.TargetHost, "0"});
      ASSERT_NE(targetPort, 0) << other.Output();
      location = rtl::Format(c.Location.c_str(), targetPort);
    }
    PeerProcess redirector;
    ASSERT_EQ(StartPython(redirector, {"redirect", "127.0.0.1", std::to_string(port), location}),
              port)
        << redirector.Output();
    // For "self", the redirector is also the target that logs the second request.
    if (c.TargetHost == "self") target = &redirector;

    // Synchronous events and a handshake handler: the redirect's second handshake and the
    // first connection's end are handed to this thread while it waits in Connect.
    ClientEvents events;
    auto client = NewClient(events, port, neSynchronous);
    int handshakes = 0;
    // The handler counts handshakes and adds a numbered header to each request.
    client->OnHandshake = [&](TvxrWSConnection*, rtl::StringList& headers) {
      ++handshakes;
      headers.Add("X-Handshake: " + std::to_string(handshakes));
    };
    client->Options.SetParameters("/start");
    client->Authentication.Enabled = true;
    // URL credentials are off and Basic is on, so the credentials travel in the Authorization
    // header.
    client->Authentication.URL.Enabled = false;
    client->Authentication.Basic.Enabled = true;
    client->Authentication.User = "u";
    client->Authentication.Password = "p";

    EXPECT_EQ(client->Connect(10000), c.Connects) << events.All();
    std::string line;
    ASSERT_TRUE(redirector.WaitLine("REDIRECTED ", line)) << redirector.Output();
    // The first request carries the path and the credentials.
    EXPECT_EQ(line, "/start Basic dTpw");
    if (c.Connects) {
      ASSERT_TRUE(target->WaitLine("CONNECT ", line)) << target->Output();
      EXPECT_EQ(line, "/landed - " + c.TargetAuthorization);
      // Host follows the redirect to the target's host.
      EXPECT_EQ(client->Host, c.TargetHost == "self" ? "127.0.0.1" : c.TargetHost);
      EXPECT_EQ(client->GetConnection()->GetURL(), "/landed");
      // The handler ran once for the first request and once for the redirected one.
      EXPECT_EQ(handshakes, 2);
      ASSERT_TRUE(events.Wait("connect ")) << events.All();
    } else {
      // A redirect that is not followed, or fails, ends in an exception with the expected prefix
      // and leaves the client inactive.
      ASSERT_TRUE(events.Wait("exception " + c.Exception)) << events.All();
      EXPECT_FALSE(client->GetActive());
    }
  }
}

TEST_F(PythonServerPeer, AServerThatIgnoresPingsEndsInAHeartBeatTimeout)
{
  PeerProcess peer;
  const uint16_t port = StartPython(peer, {"silent", "127.0.0.1", "0"});
  ASSERT_NE(port, 0) << peer.Output();
  ClientEvents events;
  auto client = NewClient(events, port);
  TvxrWSHeartBeat_Options heartBeat;
  heartBeat.Enabled = true;
  // The silent server never answers pings, so a heartbeat with Interval 1 and Timeout 1 soon times
  // out.
  heartBeat.Interval = 1;
  heartBeat.Timeout = 1;
  client->SetHeartBeat(heartBeat);
  ASSERT_TRUE(client->Connect(10000)) << events.All();

  ASSERT_TRUE(events.Wait("exception HeartBeat Timeout exceeded.")) << events.All();
  ASSERT_TRUE(events.Wait("disconnect ")) << events.All();
  std::string rest;
  // The PING line shows that the pings did reach the server.
  EXPECT_TRUE(peer.WaitLine("PING", rest)) << peer.Output();
  EXPECT_FALSE(client->GetActive());
  // The timeout is raised once, not once per missed pong.
  EXPECT_EQ(events.Count("exception HeartBeat"), 1) << events.All();
}

TEST_F(PythonServerPeer, TheWatchDogReconnectsToAServerThatCameBack)
{
  // A fixed free port lets the restarted server come back on the same port the client knows.
  const uint16_t port = net::testing::FreePort();
  auto peer = std::make_unique<PeerProcess>();
  ASSERT_EQ(StartPython(*peer, {"echo", "127.0.0.1", std::to_string(port)}), port);
  ClientEvents events;
  auto client = NewClient(events, port);
  client->WatchDog.Enabled = true;
  client->WatchDog.Interval = 1;
  ASSERT_TRUE(client->Connect(10000)) << events.All();
  ASSERT_TRUE(events.Wait("connect ")) << events.All();

  // Destroying the PeerProcess stops the child server.
  peer.reset();  // the server goes away
  ASSERT_TRUE(events.Wait("disconnect ")) << events.All();
  peer = std::make_unique<PeerProcess>();
  ASSERT_EQ(StartPython(*peer, {"echo", "127.0.0.1", std::to_string(port)}), port);
  // The second connect event is the watchdog's reconnection.
  ASSERT_TRUE(events.Wait("connect ", 2)) << events.All();
  client->WriteData("again");
  EXPECT_TRUE(events.Wait("message again")) << events.All();
  // The attempts counter reads 0 once the client is connected again.
  EXPECT_EQ(client->WatchDogAttempts.load(), 0);
}

TEST_F(PythonServerPeer, TheWatchDogGivesUpAfterItsAttempts)
{
  auto peer = std::make_unique<PeerProcess>();
  const uint16_t port = StartPython(*peer, {"echo", "127.0.0.1", "0"});
  ASSERT_NE(port, 0);
  ClientEvents events;
  auto client = NewClient(events, port);
  client->WatchDog.Enabled = true;
  client->WatchDog.Interval = 1;
  // Two attempts are allowed, and each one is refused because no server is listening.
  client->WatchDog.Attempts = 2;
  ASSERT_TRUE(client->Connect(10000)) << events.All();

  peer.reset();
  ASSERT_TRUE(events.Wait("disconnect ")) << events.All();
  const std::string refused = "exception Socket error 111 (connect)";
  ASSERT_TRUE(events.Wait(refused, 2)) << events.All();
  // Two more intervals pass without a third attempt.
  rtl::MainThread::PumpFor(3500);
  // The count stays at two, and the client stays inactive.
  EXPECT_EQ(events.Count(refused), 2) << events.All();
  EXPECT_FALSE(client->GetActive());
}

}  // namespace
}  // namespace ferrowire
