// The WebSocket client over HTTP/2 (the extended CONNECT after ALPN h2) against real servers on
// loopback: python3-hypercorn with an ASGI echo application (messages of every kind and size,
// ping, both closes, the fall-back to HTTP/1.1 when the server offers no h2, a refused
// request), and a scripted python3-h2 server for what a server may do around the handshake and
// at the stream's end.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/endpoints/vxrWebSocket_Client.h"
#include "tests/endpoints/ClientTestSupport.h"
#include "tests/interop/WSInteropSupport.h"
#include "tests/support/MainThreadFixture.h"
#include "tests/transport/TLSTestSupport.h"

namespace ferrowire {
namespace {

using testing::ClientEvents;
using testing::PeerProcess;
using testing::TLSCertificates;

constexpr char HypercornServer[] = FERROWIRE_SOURCE_DIR "/tests/interop/ws_hypercorn_server.py";
constexpr char ScriptServer[] = FERROWIRE_SOURCE_DIR "/tests/interop/h2_ws_script_server.py";

uint16_t StartPeer(PeerProcess& peer, std::vector<std::string> argv)
{
  if (!peer.Start(argv)) return 0;
  std::string port;
  if (!peer.WaitLine("PORT ", port)) return 0;
  return static_cast<uint16_t>(std::stoi(port));
}

uint16_t StartHypercorn(PeerProcess& peer, bool http1 = false)
{
  const TLSCertificates& certs = TLSCertificates::Get();
  std::vector<std::string> argv{"/usr/bin/python3", HypercornServer, certs.Chain(), certs.Key()};
  if (http1) argv.push_back("--http1");
  return StartPeer(peer, argv);
}

// A client for wss://localhost:port + path that asks for the extended CONNECT over h2.
void Prepare(TvxrWebSocketClient& client, ClientEvents& events, uint16_t port,
             const std::string& path)
{
  events.Attach(client);
  client.SetURL("wss://localhost:" + std::to_string(port) + path);
  client.TLSOptions.RootCertFile = TLSCertificates::Get().Root();
  client.TLSOptions.VerifyCertificate = true;
  client.GetSpecifications().RFC8441 = true;
}

class WebSocketHTTP2Test : public testing::MainThreadTest {};

TEST_F(WebSocketHTTP2Test, HypercornEchoesEveryKindOfMessageOverOneStream)
{
  PeerProcess peer;
  const uint16_t port = StartHypercorn(peer);
  ASSERT_NE(port, 0) << peer.Output();
  ClientEvents events;
  TvxrWebSocketClient client;
  Prepare(client, events, port, "/echo?x=1");
  client.RegisterProtocol("chat");
  ASSERT_TRUE(client.Connect(10000)) << events.All() << peer.Output();
  EXPECT_TRUE(events.Wait("connect chat")) << events.All();
  std::string connect;
  ASSERT_TRUE(peer.WaitLine("CONNECT ", connect)) << peer.Output();
  EXPECT_EQ(connect, "/echo 2 chat") << "the WebSocket went over HTTP/2";

  client.WriteData("text über HTTP/2");
  EXPECT_TRUE(events.Wait("message text über HTTP/2")) << events.All();
  rtl::MemoryStream binary;
  const std::string bytes("\x00\x01\x02\xff binary", 11);
  binary.WriteBuffer(bytes.data(), bytes.size());
  client.WriteData(binary);
  EXPECT_TRUE(events.Wait("binary " + bytes)) << events.All();

  // 1 MiB both ways, text and binary: many DATA frames and window updates on each side.
  std::string big(1 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
  client.WriteData(big);
  EXPECT_TRUE(events.Wait("message " + big.substr(0, 190))) << events.All().substr(0, 500);
  rtl::MemoryStream bigBinary;
  bigBinary.WriteBuffer(big.data(), big.size());
  client.WriteData(bigBinary);
  EXPECT_TRUE(events.Wait("binary " + big.substr(0, 190))) << events.All().substr(0, 500);
  size_t bigSeen = 0;
  for (const std::string& line : events.Lines()) bigSeen += line.size() > (1 << 20) ? 1 : 0;
  EXPECT_EQ(bigSeen, 2u) << "whole 1 MiB messages came back";

  EXPECT_TRUE(client.Ping(10000, "are you there")) << events.All();

  // The client's close: the close frame in a DATA frame, END_STREAM, and the connection ends
  // (an HTTP/2 server keeps the TCP connection open after the close frames).
  const auto connection = client.GetConnection();
  ASSERT_NE(connection, nullptr);
  connection->Close();
  EXPECT_TRUE(events.Wait("disconnect ")) << events.All();
  EXPECT_FALSE(events.Has("exception ")) << events.All();
  EXPECT_FALSE(events.Has("error ")) << events.All();
}

TEST_F(WebSocketHTTP2Test, HypercornClosesRefusesAndFallsBack)
{
  struct Case {
    const char* Name;
    bool Http1;
    std::string Path, Version;
    bool Connects;
    std::string Failure;
  };
  const Case cases[] = {
      {"server close", false, "/echo", "2", true, ""},
      {"refused", false, "/forbidden", "2", false, "Error reading Frame Headers: status <> 200"},
      {"no h2 offered", true, "/echo", "1.1", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    PeerProcess peer;
    const uint16_t port = StartHypercorn(peer, c.Http1);
    ASSERT_NE(port, 0) << peer.Output();
    ClientEvents events;
    TvxrWebSocketClient client;
    Prepare(client, events, port, c.Path);
    const bool connected = client.Connect(10000);
    std::string connect;
    ASSERT_TRUE(peer.WaitLine("CONNECT ", connect)) << peer.Output();
    EXPECT_EQ(connect, c.Path + " " + c.Version + " -");
    if (!c.Connects) {
      EXPECT_TRUE(events.Wait("exception " + c.Failure)) << events.All();
      continue;
    }
    ASSERT_TRUE(connected) << events.All();
    client.WriteData("one");
    EXPECT_TRUE(events.Wait("message one")) << events.All();
    client.WriteData("CMD close 4001");
    EXPECT_TRUE(events.Wait("disconnect ")) << events.All();
    EXPECT_FALSE(events.Has("exception ")) << events.All();
    std::string closed;
    EXPECT_TRUE(peer.WaitLine("CLOSED ", closed)) << peer.Output();
    EXPECT_EQ(closed, "4001");
  }
}

TEST_F(WebSocketHTTP2Test, ScriptedH2ServerAroundTheHandshakeAndTheStreamsEnd)
{
  struct Case {
    const char* Scenario;
    bool Connects;
    std::string Failure;  // in the exception event; "" for none
    bool Echo;            // the first message comes back
    bool Ends;            // the server ends the connection after the first message
  };
  const Case cases[] = {
      {"noconnect", false, "Error reading Frame Settings: connect is not enabled.", false, false},
      {"status403", false, "Error reading Frame Headers: status <> 200", false, false},
      {"preamble", true, "", true, false},
      {"split", true, "", true, false},
      {"rst", true, "The server reset the WebSocket stream (error 2).", true, true},
      {"goaway", true, "", true, true},
      {"endstream", true, "", true, true},
  };
  const TLSCertificates& certs = TLSCertificates::Get();
  // The servers start together: each serves one connection.
  std::vector<std::unique_ptr<PeerProcess>> peers;
  for (const Case& c : cases) {
    peers.push_back(std::make_unique<PeerProcess>());
    ASSERT_TRUE(peers.back()->Start(
        {"/usr/bin/python3", ScriptServer, certs.Chain(), certs.Key(), c.Scenario}));
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.Scenario);
    PeerProcess& peer = *peers[i];
    std::string portText;
    ASSERT_TRUE(peer.WaitLine("PORT ", portText)) << peer.Output();
    const uint16_t port = static_cast<uint16_t>(std::stoi(portText));
    ClientEvents events;
    TvxrWebSocketClient client;
    Prepare(client, events, port, "/script");
    const bool connected = client.Connect(10000);
    EXPECT_EQ(connected, c.Connects) << events.All() << peer.Output();
    if (!c.Connects) {
      EXPECT_TRUE(events.Wait("exception " + c.Failure)) << events.All();
      continue;
    }
    std::string request;
    ASSERT_TRUE(peer.WaitLine("REQUEST ", request)) << peer.Output();
    EXPECT_EQ(request,
              ":method=CONNECT;:protocol=websocket;:scheme=https;:path=/script;"
              ":authority=localhost:" +
                  std::to_string(port) + ";origin=localhost;sec-websocket-version=13");
    client.WriteData("hello over h2");
    EXPECT_EQ(events.Wait("message hello over h2"), c.Echo) << events.All() << peer.Output();
    if (std::string(c.Scenario) == "preamble") {
      std::string ack;
      EXPECT_TRUE(peer.WaitLine("PINGACK", ack)) << peer.Output();
      EXPECT_TRUE(peer.WaitLine("PINGACK", ack, 10000, 1)) << peer.Output();
    }
    if (c.Ends) {
      EXPECT_TRUE(events.Wait("disconnect ")) << events.All();
      // The exception event of a fault may be overtaken by the disconnect's; when it comes it
      // names the reset.
      const std::string expected = c.Failure.empty() ? "-" : c.Failure;
      EXPECT_EQ(events.Count("exception "), events.Count("exception " + expected)) << events.All();
    } else {
      client.WriteData("second");
      EXPECT_TRUE(events.Wait("message second")) << events.All();
      EXPECT_FALSE(events.Has("exception ")) << events.All();
      EXPECT_TRUE(client.Disconnect(10000));
    }
  }
}

}  // namespace
}  // namespace ferrowire
