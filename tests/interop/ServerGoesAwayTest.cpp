// A server that stops, is destroyed or disconnects all says goodbye to its peers:
// python3-websockets clients see a close frame 1001 (with CleanDisconnect; none without it), a
// python3-h2 client a GOAWAY NO_ERROR naming the stream it was answered on, and peers that never
// answer get the same goodbye without holding the stop up.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "lib/endpoints/vxrWebSocket_Server.h"
#include "tests/endpoints/ServerTestSupport.h"
#include "tests/interop/WSInteropSupport.h"
#include "tests/support/H2Frames.h"

namespace ferrowire {
namespace {

using testing::H2Client;
using testing::operator+;
using testing::RawClient;

const std::string Python = "/usr/bin/python3";
const std::string Dir = std::string(FERROWIRE_SOURCE_DIR) + "/tests/interop/";

enum class Ending { SetActiveFalse, Stop, DisconnectAll, Destroy };

struct GoAwayCase {
  const char* Name;
  bool HTTP;  // the WebSocket and HTTP server (with HTTP/2); else the plain-TCP one
  Ending How;
  bool CleanDisconnect;
};

void PrintTo(const GoAwayCase& c, std::ostream* os)
{
  *os << c.Name;
}

class ServerGoesAway : public ::testing::TestWithParam<GoAwayCase> {};

TEST_P(ServerGoesAway, EveryPeerHearsTheGoodbye)
{
  const GoAwayCase& c = GetParam();
  constexpr int Peers = 8;
  testing::EventLog log;
  std::unique_ptr<TvxrWSServer_Indy_Base> server;
  if (c.HTTP) {
    auto http = std::make_unique<TvxrWSHTTPServer>();
    http->HTTP2Options.Enabled = true;
    server = std::move(http);
  } else {
    server = std::make_unique<TvxrWSServer>();
  }
  server->SetNotifyEvents(neNoSync);
  server->IOHandlerOptions.IOHandlerType = testing::EngineUnderTest();
  server->Options.CleanDisconnect = c.CleanDisconnect;
  server->SetPort(0);
  server->SetBindings({net::SocketBinding{"127.0.0.1", 0, net::IPVersion::IPv4}});
  server->OnConnect = [&log](TvxrWSConnection*) { log.Add("connect"); };
  server->OnDisconnect = [&log](TvxrWSConnection*, int32_t code) {
    log.Add("disconnect " + std::to_string(code));
  };
  server->SetActive(true);
  const uint16_t port = server->GetTCPServer().ListeningBindings().at(0).Port;

  testing::PeerProcess peer;
  ASSERT_TRUE(peer.Start({Python, Dir + "goaway_peer.py", std::to_string(port),
                          std::to_string(Peers), c.HTTP ? "1" : "0"}));
  std::string rest;
  ASSERT_TRUE(peer.WaitLine("READY", rest, 60000)) << peer.Output();
  // Peers that never answer: one over WebSocket, one over HTTP/2.
  RawClient silentWS(port);
  silentWS.Send(testing::UpgradeRequest());
  ASSERT_TRUE(silentWS.ReadUntilContains("\r\n\r\n"));
  const size_t headEnd = silentWS.Received.find("\r\n\r\n") + 4;
  std::unique_ptr<RawClient> silentH2;
  if (c.HTTP) {
    silentH2 = std::make_unique<RawClient>(port);
    silentH2->Send(H2Client::Preface() + H2Client::Settings());
    // Its SETTINGS were acknowledged: the connection is an open HTTP/2 one (9 octets of the
    // server's SETTINGS frame, its settings, then the 9 of the acknowledgement).
    ASSERT_TRUE(silentH2->ReadUntil([](const std::string& r) {
      return r.size() >= 18 &&
             r.size() == 18u + ((uint8_t(r[0]) << 16) | (uint8_t(r[1]) << 8) | uint8_t(r[2]));
    }));
  }
  const auto count = [&log](const std::string& what) {
    int n = 0;
    for (const std::string& line : log.Lines()) n += line == what ? 1 : 0;
    return n;
  };
  // Every WebSocket connection is open (its connect event came after its handshake).
  ASSERT_TRUE(testing::WaitFor([&] { return count("connect") == Peers + 1; }));

  // The goodbye is waited for within a bound, whatever the silent peers do: the call returns.
  std::atomic<bool> ended{false};
  std::thread ending([&] {
    switch (c.How) {
      case Ending::SetActiveFalse:
        server->SetActive(false);
        break;
      case Ending::Stop:
        server->Stop();
        testing::WaitFor([&] { return !server->GetActive(); }, 60000);
        break;
      case Ending::DisconnectAll:
        server->DisconnectAll();
        break;
      case Ending::Destroy:
        server.reset();
        break;
    }
    ended = true;
  });
  const bool returned = testing::WaitFor([&] { return ended.load(); }, 60000);
  ending.join();
  ASSERT_TRUE(returned);

  ASSERT_TRUE(peer.WaitLine("DONE", rest, 60000)) << peer.Output();
  const std::string output = peer.Output();
  const std::string expected = c.CleanDisconnect ? "WS 1001 -\n" : "WS 1006 -\n";
  size_t seen = 0;
  for (size_t at = output.find(expected); at != std::string::npos;
       at = output.find(expected, at + 1)) {
    ++seen;
  }
  EXPECT_EQ(seen, static_cast<size_t>(Peers)) << output;
  if (c.HTTP) {
    EXPECT_NE(output.find("H2 GOAWAY 0 1\n"), std::string::npos) << output;
  }

  // The silent peers were told too, and then closed.
  ASSERT_TRUE(silentWS.ReadToClose(30000));
  TBytes frames(silentWS.Received.begin() + static_cast<long>(headEnd), silentWS.Received.end());
  const std::vector<testing::WSFrame> ws = testing::DecodeFrames(frames);
  if (c.CleanDisconnect) {
    ASSERT_EQ(ws.size(), 1u);
    EXPECT_EQ(testing::CloseCodeOf(ws[0]), 1001);
  } else {
    EXPECT_TRUE(ws.empty());
  }
  if (silentH2) {
    ASSERT_TRUE(silentH2->ReadToClose(30000));
    const TBytes bytes(silentH2->Received.begin(), silentH2->Received.end());
    const std::vector<testing::H2WireFrame> h2 = testing::H2Frames(bytes);
    EXPECT_TRUE(std::any_of(h2.begin(), h2.end(),
                            [](const testing::H2WireFrame& f) { return f.Type == 7; }))
        << [&] {
             std::string types;
             for (const auto& f : h2) types += std::to_string(f.Type) + " ";
             return types;
           }();
  }
  // The connections that went were announced gone with the code of the goodbye.
  if (c.How != Ending::Destroy && c.CleanDisconnect) {
    EXPECT_TRUE(testing::WaitFor([&] { return count("disconnect 1001") == Peers + 1; }))
        << ::testing::PrintToString(log.Lines());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Endings, ServerGoesAway,
    ::testing::Values(GoAwayCase{"HTTPSetActiveFalse", true, Ending::SetActiveFalse, true},
                      GoAwayCase{"HTTPStop", true, Ending::Stop, true},
                      GoAwayCase{"HTTPDisconnectAll", true, Ending::DisconnectAll, true},
                      GoAwayCase{"HTTPDestroyed", true, Ending::Destroy, true},
                      GoAwayCase{"HTTPWithoutCleanDisconnect", true, Ending::SetActiveFalse, false},
                      GoAwayCase{"TCPStop", false, Ending::Stop, true},
                      GoAwayCase{"TCPDestroyed", false, Ending::Destroy, true}),
    [](const ::testing::TestParamInfo<GoAwayCase>& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace ferrowire
