// The whole road as a user takes it: coturn on port 3478, the real signalhub program on port
// 5555, and two peerdial windows (Caller and Callee) that find each other; then one window with
// an aioice agent that speaks the same signalling text through signalhub.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/net/NetErrors.h"
#include "platform/net/Socket.h"
#include "tests/interop/IceInteropSupport.h"
#include "tests/peerdial/PeerdialTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/CoturnServer.h"

namespace ferrowire::testing {
namespace {

constexpr uint16_t HubPort = 5555;
constexpr uint16_t TurnPort = 3478;
const char kPeerScript[] = FERROWIRE_SOURCE_DIR "/tests/peerdial/aioice_signalling_peer.py";

struct Nomination {
  std::string Local;
  std::string Remote;
};

// The nominated pairs a window logged: "[#Nominated] [Local]: a:p [Remote]: b:q".
std::vector<Nomination> Nominations(const TFRMpeerdial& w)
{
  std::vector<Nomination> pairs;
  for (const std::string& line : LogLines(w, "[#Nominated] ")) {
    std::istringstream in(line);
    std::string tag, localLabel, local, remoteLabel, remote;
    in >> tag >> localLabel >> local >> remoteLabel >> remote;
    if (localLabel == "[Local]:" && remoteLabel == "[Remote]:") pairs.push_back({local, remote});
  }
  return pairs;
}

// A pair nominated on both sides: a's local is b's remote and the other way round.
std::optional<Nomination> Matching(const TFRMpeerdial& a, const TFRMpeerdial& b)
{
  for (const Nomination& x : Nominations(a)) {
    for (const Nomination& y : Nominations(b)) {
      if (x.Local == y.Remote && x.Remote == y.Local) return x;
    }
  }
  return std::nullopt;
}

bool Logged(const TFRMpeerdial& w, const std::string& prefix)
{
  return !LogLines(w, prefix).empty();
}

class EndToEnd : public PeerdialTest {
 protected:
  void SetUp() override
  {
    PeerdialTest::SetUp();
    std::string error;
    ASSERT_TRUE(Turn.Start(&error)) << error << Turn.Log();
    ASSERT_NO_FATAL_FAILURE(StartHub());
  }
  void TearDown() override
  {
    Hub.Stop();
    Turn.Stop();
    PeerdialTest::TearDown();
  }

  // Starts signalhub (again), with empty backlogs.
  void StartHub()
  {
    std::string error;
    ASSERT_TRUE(Hub.Start({std::string(FERROWIRE_BINARY_DIR) + "/bin/signalhub"}, {}, &error,
                          {"QT_QPA_PLATFORM=offscreen"}))
        << error;
    ASSERT_TRUE(HubListens()) << "signalhub does not listen on its port";
  }

  static bool HubListens()
  {
    for (int attempt = 0; attempt < 400; ++attempt) {
      try {
        net::Socket probe(net::IPVersion::IPv4);
        probe.Connect(net::SocketAddress::Loopback(net::IPVersion::IPv4, HubPort), 1000);
        return true;
      } catch (const net::NetError&) {
        usleep(50000);
      }
    }
    return false;
  }

  // Presses the window's button; it must not raise.
  static void Press(TFRMpeerdial& w)
  {
    CaughtExceptions caught;
    w.btnGatherCandidates->Click();
    ASSERT_TRUE(caught.Items.empty()) << caught.Items.at(0);
  }

  // The lines every window's log shows on the way: the peer's description, its own and the
  // peer's candidates (host, server-reflexive and relayed ones of its own), and checks.
  static void ExpectTheRoad(const TFRMpeerdial& w, const std::string& ownUfrag)
  {
    SCOPED_TRACE(ownUfrag);
    EXPECT_TRUE(Logged(w, "[#sdp] v=0\\r\\n")) << LogText(w);
    for (const char* type : {" typ host", " typ srflx", " typ relay"}) {
      const auto lines = LogLines(w, "[#Candidate] ");
      EXPECT_TRUE(
          std::any_of(lines.begin(), lines.end(),
                      [&](const std::string& l) { return l.find(type) != std::string::npos; }))
          << type << "\n"
          << LogText(w);
    }
    EXPECT_TRUE(Logged(w, "[#RemoteCandidate] ")) << LogText(w);
    EXPECT_TRUE(Logged(w, "[#ICEBinding] " + ownUfrag + ":")) << LogText(w);
  }

  CoturnServer Turn{{}, TurnPort};
  ChildProcess Hub;
};

// Two windows, one per role, pressed in a given order (one of them twice); both end with the
// same pair nominated.
TEST_F(EndToEnd, TwoWindowsNominateTheSamePairThroughSignalhubAndCoturn)
{
  struct Order {
    const char* Name;
    std::vector<int> Presses;  // 0 the Caller's window, 1 the Callee's
  };
  for (const Order& order : {Order{"caller-first", {0, 0, 1}}, Order{"callee-first", {1, 1, 0}},
                             Order{"callee-again-when-both-are-there", {0, 1, 1}}}) {
    SCOPED_TRACE(order.Name);
    Window caller = NewWindow();
    Window callee = NewWindow();
    Prepare(*caller, 0, HubPort);
    Prepare(*callee, 1, HubPort);
    TFRMpeerdial* windows[] = {caller.get(), callee.get()};
    bool pressed[2] = {false, false};
    for (const int who : order.Presses) {
      TFRMpeerdial& w = *windows[who];
      const size_t before = LogLines(w, "[#Candidate] ").size();
      Press(w);
      // Its candidates are out before the next press: host, server-reflexive and relayed; a
      // press again gathers the host and server-reflexive ones anew (the TURN server keeps the
      // first allocation of the socket and refuses a second).
      const size_t expected = before + (pressed[who] ? 2 : 3);
      pressed[who] = true;
      ASSERT_TRUE(RunUntil([&] { return LogLines(w, "[#Candidate] ").size() >= expected; }))
          << LogText(w);
    }

    ASSERT_TRUE(RunUntil([&] {
      return Matching(*caller, *callee) && Logged(*caller, "[#ICEBinding] ") &&
             Logged(*callee, "[#ICEBinding] ");
    })) << "Caller:\n"
        << LogText(*caller) << "Callee:\n"
        << LogText(*callee);
    SaveScreenshot({caller.get(), callee.get()}, std::string("peerdial-") + order.Name);
    ExpectTheRoad(*caller, "ziW1");
    ExpectTheRoad(*callee, "yxDk");
    // Each took the other's fixed description.
    EXPECT_TRUE(Logged(*caller, "[#sdp] " + callee->GetRoleSDP())) << LogText(*caller);
    EXPECT_TRUE(Logged(*callee, "[#sdp] " + caller->GetRoleSDP())) << LogText(*callee);
  }
}

// Both windows have nominated a pair; then one is pressed again: it gathers anew and, with the
// peer's candidate lines it already had, checks and nominates again, and the peer answers.
TEST_F(EndToEnd, PressAgainAfterNominationNominatesAgain)
{
  for (const int again : {1, 0}) {
    SCOPED_TRACE(again == 0 ? "caller again" : "callee again");
    Window caller = NewWindow();
    Window callee = NewWindow();
    Prepare(*caller, 0, HubPort);
    Prepare(*callee, 1, HubPort);
    Press(*caller);
    ASSERT_TRUE(RunUntil([&] { return LogLines(*caller, "[#Candidate] ").size() >= 3; }));
    Press(*callee);
    ASSERT_TRUE(RunUntil([&] { return Matching(*caller, *callee).has_value(); }))
        << LogText(*caller) << LogText(*callee);

    TFRMpeerdial& w = again == 0 ? *caller : *callee;
    TFRMpeerdial& peer = again == 0 ? *callee : *caller;
    const size_t nominated = LogLines(w, "[#Nominated] ").size();
    const size_t checks = LogLines(peer, "[#ICEBinding] ").size();
    Press(w);
    ASSERT_TRUE(RunUntil([&] {
      return LogLines(w, "[#Nominated] ").size() > nominated &&
             LogLines(peer, "[#ICEBinding] ").size() > checks;
    })) << "Pressed again:\n"
        << LogText(w) << "Peer:\n"
        << LogText(peer);
    SaveScreenshot({caller.get(), callee.get()},
                   again == 0 ? "peerdial-caller-again" : "peerdial-callee-again");
    EXPECT_TRUE(Matching(*caller, *callee).has_value());
  }
}

// One window and an aioice agent that signals the same way through signalhub, in either role.
TEST_F(EndToEnd, WindowAndAioiceAgentNominateThroughSignalhub)
{
  for (const int role : {0, 1}) {
    SCOPED_TRACE(role == 0 ? "window calls" : "window answers");
    // Each round on a signalling server of its own: the backlog of the round before would hand
    // the window the description of a window that has gone, and the agent's first checks, made
    // with its own ufrag, would be refused until the window has read the agent's description;
    // the agent gives up when all its checks have failed.
    if (role != 0) {
      ASSERT_NO_FATAL_FAILURE(StartHub());
    }
    Window w = NewWindow();
    Prepare(*w, role, HubPort);
    Press(*w);
    ASSERT_TRUE(RunUntil([&] { return LogLines(*w, "[#Candidate] ").size() >= 3; })) << LogText(*w);

    LinePeer agent;
    std::vector<std::string> argv = {
        "/usr/bin/python3",
        kPeerScript,
        "ws://127.0.0.1:" + std::to_string(HubPort) + (role == 0 ? "/callee" : "/caller"),
        "--turn",
        std::string(CoturnServer::Host) + ":" + std::to_string(Turn.Port()),
        "--user",
        CoturnServer::Username,
        "--password",
        CoturnServer::Password};
    if (role == 1) argv.push_back("--controlling");
    std::string error;
    ASSERT_TRUE(agent.Start(argv, &error)) << error;

    // The agent's nominated pair must show among the window's, seen from the other side; under
    // load the window may log another nomination first, so wait for that one.
    std::optional<std::string> connected;
    const auto agentPairNominated = [&] {
      std::istringstream in(*connected);
      std::string agentLocal, agentRemote;
      in >> agentLocal >> agentRemote;
      const std::vector<Nomination> ours = Nominations(*w);
      return std::any_of(ours.begin(), ours.end(), [&](const Nomination& n) {
        return n.Local == agentRemote && n.Remote == agentLocal;
      });
    };
    ASSERT_TRUE(RunUntil([&] {
      if (!connected) {
        const auto values = agent.Values("CONNECTED");
        if (!values.empty()) connected = values[0];
      }
      return connected && Logged(*w, "[#Nominated] ") && Logged(*w, "[#ICEBinding] ") &&
             agentPairNominated();
    })) << LogText(*w)
        << "aioice:\n"
        << [&] {
             std::string all;
             for (const std::string& l : agent.Lines()) all += l + "\n";
             return all;
           }();
    SaveScreenshot({w.get()},
                   role == 0 ? "peerdial-aioice-window-calls" : "peerdial-aioice-window-answers");

    // Both took the other's description and candidate lines.
    EXPECT_TRUE(Logged(*w, "[#sdp] v=0\\r\\n")) << LogText(*w);
    EXPECT_TRUE(Logged(*w, "[#RemoteCandidate] ")) << LogText(*w);
    const auto sdp = agent.Values("SDP");
    ASSERT_FALSE(sdp.empty());
    EXPECT_EQ(sdp[0],
              role == 0 ? "ziW1 Tk8eLvRa3mQz/Hw5NcYb7uJd" : "yxDk Rw2hXs9Ep/Lk6TbVq4ZnMc8G");
    EXPECT_GE(agent.Values("REMOTE").size(), 3u);
    EXPECT_TRUE(agent.Values("BADLINE").empty());
    agent.Stop();
  }
}

}  // namespace
}  // namespace ferrowire::testing
