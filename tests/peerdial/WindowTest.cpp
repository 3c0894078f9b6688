// peerdial's window in the test process: its stored components, the click's errors, the roles'
// paths and descriptions against a library server standing in for the signalling server, the
// texts that arrive, and the log's hand-over from other threads, also while the window goes.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/endpoints/vxrWebSocket_Server.h"
#include "platform/net/UdpSocket.h"
#include "platform/rtl/MainThread.h"
#include "tests/endpoints/ServerTestSupport.h"
#include "tests/peerdial/PeerdialTestSupport.h"
#include "tests/support/CoturnServer.h"

namespace ferrowire::testing {
namespace {

// A WebSocket server on a loopback port that stands in for the signalling server: it records
// every connection's path ("connect <path>") and every text ("message <text>").
struct StandInServer {
  StandInServer() : Server(std::make_unique<TvxrWSHTTPServer>())
  {
    Server->SetNotifyEvents(neNoSync);
    Server->SetPort(0);
    Server->SetBindings({net::SocketBinding{"127.0.0.1", 0, net::IPVersion::IPv4}});
    Server->OnConnect = [this](TvxrWSConnection* c) {
      {
        std::lock_guard lock(Mutex);
        Guid = c->GetGuid();
      }
      Log.Add("connect " + c->GetURL());
    };
    Server->OnMessage = [this](TvxrWSConnection*, const std::string& text) {
      Log.Add("message " + text);
    };
    Server->SetActive(true);
    Port = Server->GetTCPServer().ListeningBindings().at(0).Port;
  }

  size_t Count(const std::string& line)
  {
    size_t n = 0;
    for (const std::string& l : Log.Lines()) n += l == line ? 1 : 0;
    return n;
  }
  size_t CountPrefix(const std::string& prefix)
  {
    size_t n = 0;
    for (const std::string& l : Log.Lines()) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  // Sends a text to the last client that connected.
  void Send(const std::string& text)
  {
    std::string guid;
    {
      std::lock_guard lock(Mutex);
      guid = Guid;
    }
    ASSERT_TRUE(Server->WriteData(guid, text));
  }

  EventLog Log;
  uint16_t Port = 0;
  std::mutex Mutex;
  std::string Guid;
  std::unique_ptr<TvxrWSHTTPServer> Server;  // last: goes first
};

size_t LocalCandidates(TFRMpeerdial& w)
{
  return static_cast<size_t>(w.ice_client->GetICECandidatePairs().GetLocalCandidates().Count());
}
size_t RemoteCandidates(TFRMpeerdial& w)
{
  return static_cast<size_t>(w.ice_client->GetICECandidatePairs().GetRemoteCandidates().Count());
}

// The escapes of the session descriptions are written out: four characters, no line breaks.
std::string Escaped(const std::string& line)
{
  return line + "\\r\\n";
}

TEST_F(PeerdialTest, StoredLayoutMakesTheControlsAndTheThreeComponentsInOrder)
{
  Window w = NewWindow();
  EXPECT_EQ(w->Caption(), "ICE Client - Ferrowire");
  EXPECT_EQ(w->ClientWidth(), 714);
  EXPECT_EQ(w->ClientHeight(), 736);
  ASSERT_EQ(w->cboICEClient->Items.Count(), 2);
  EXPECT_EQ(w->cboICEClient->Items[0], "Caller");
  EXPECT_EQ(w->cboICEClient->Items[1], "Callee");
  EXPECT_EQ(w->cboICEClient->ItemIndex(), 0);
  EXPECT_FALSE(w->cboICEClient->Editable());
  EXPECT_EQ(w->btnGatherCandidates->Caption(), "Gather Candidates");
  EXPECT_EQ(w->txtHost->Text(), "127.0.0.1");
  EXPECT_EQ(w->txtPort->Text(), "5555");
  EXPECT_EQ(w->memoLog->Lines.Count(), 0);
  EXPECT_EQ(w->memoLog->GetScrollBars(), gui::ScrollBars::Vertical);

  ASSERT_EQ(w->Components().size(), 3u);
  EXPECT_EQ(w->Components()[0].get(), w->ice_client);
  EXPECT_EQ(w->Components()[1].get(), w->turn_client);
  EXPECT_EQ(w->Components()[2].get(), w->ws_client);

  // The agent works through the TURN client stored after it.
  EXPECT_EQ(w->ice_client->GetTURNClient(), w->turn_client);
  EXPECT_EQ(w->ice_client->ICEOptions.CheckList.MaxCandidatePairs, 100);
  EXPECT_TRUE(w->ice_client->ICEOptions.GatherCandidates.STUN);
  EXPECT_TRUE(w->ice_client->ICEOptions.GatherCandidates.TURN);
  EXPECT_TRUE(w->ice_client->OnICECandidate && w->ice_client->OnICECandidateError &&
              w->ice_client->OnICECandidatePairNominated &&
              w->ice_client->OnICECandidatePairFailed &&
              w->ice_client->OnICEReceiveBindingRequest && w->ice_client->OnICEException);

  // The TURN server and its credentials come from the layout.
  TvxrTURNClient& turn = *w->turn_client;
  EXPECT_EQ(turn.GetHost(), CoturnServer::Host);
  EXPECT_EQ(turn.GetPort(), 3478);
  EXPECT_EQ(turn.GetNotifyEvents(), neNoSync);
  EXPECT_EQ(turn.TURNOptions.Authentication.Credentials, stauLongTermCredential);
  EXPECT_EQ(turn.TURNOptions.Authentication.Username, CoturnServer::Username);
  EXPECT_EQ(turn.TURNOptions.Authentication.Password, CoturnServer::Password);
  EXPECT_EQ(turn.STUNOptions.Authentication.Credentials, stauNone);
  EXPECT_TRUE(turn.TURNOptions.Fingerprint);
  EXPECT_FALSE(turn.STUNOptions.Fingerprint);
  EXPECT_TRUE(turn.GetRetransmissionOptions().Enabled);
  EXPECT_EQ(turn.GetRetransmissionOptions().MaxRetries, 7);
  EXPECT_EQ(turn.GetRetransmissionOptions().RTO, 500);

  TvxrWebSocketClient& ws = *w->ws_client;
  EXPECT_EQ(ws.GetNotifyEvents(), neAsynchronous);
  EXPECT_EQ(ws.Options.GetParameters(), "/");
  EXPECT_FALSE(ws.TLS);
  EXPECT_FALSE(ws.GetHeartBeat().Enabled);
  EXPECT_FALSE(ws.WatchDog.Enabled);
  EXPECT_EQ(ws.ReadTimeout, -1);
  EXPECT_TRUE(ws.OnConnect && ws.OnMessage);
  // Nothing connects before the button is pressed.
  EXPECT_FALSE(ws.GetConnection());
}

// A press that cannot connect raises from the click (a failed connect with the server's address
// and the reason, as on standard error); the application's handling reports it and nothing else
// changes: no connection, no gathering, no log line.
TEST_F(PeerdialTest, ClickErrorsAreRaisedAndNothingElseChanges)
{
  StandInServer server;  // listening: a click that got as far as connecting would reach it
  const uint16_t nobody = FreeLoopbackPort();
  ASSERT_NE(nobody, 0);
  struct Case {
    std::string Port;
    std::string Raised;
    std::string Reason;  // when not empty: Raised is the start, the reason follows
  };
  const std::vector<Case> cases = {
      {"55x5", "ConversionError: '55x5' is not a valid integer value", ""},
      {"", "ConversionError: '' is not a valid integer value", ""},
      {std::to_string(65536 + server.Port),
       "ConversionError: '" + std::to_string(65536 + server.Port) + "' is not a valid port", ""},
      {std::to_string(nobody),
       "Exception: Can not connect to websocket server!!! ws://127.0.0.1:" +
           std::to_string(nobody) + "/caller: ",
       "Connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Port);
    Window w = NewWindow();
    w->txtPort->SetText(std::to_string(server.Port));
    w->txtPort->SetText(c.Port);
    CaughtExceptions caught;
    w->btnGatherCandidates->Click();
    if (c.Reason.empty()) {
      EXPECT_EQ(caught.Items, std::vector<std::string>{c.Raised});
    } else {
      ASSERT_EQ(caught.Items.size(), 1u);
      EXPECT_EQ(caught.Items[0].rfind(c.Raised, 0), 0u) << caught.Items[0];
      EXPECT_NE(caught.Items[0].find(c.Reason, c.Raised.size()), std::string::npos)
          << caught.Items[0];
    }
    EXPECT_FALSE(w->ws_client->GetConnection());
    EXPECT_EQ(LocalCandidates(*w), 0u);
    RunUntil([] { return false; }, 100);  // whatever was queued has run
    EXPECT_EQ(w->memoLog->Lines.Count(), 0) << LogText(*w);
    EXPECT_EQ(server.CountPrefix("connect"), 0u);
  }
}

// Each role connects on its path and sends its own description, taken as the local description
// of its type; every local candidate line goes to the server too. A second press while
// connected keeps the connection and sends the candidate lines again.
TEST_F(PeerdialTest, RolesConnectOnTheirPathsWithTheirDescriptions)
{
  struct Role {
    int Index;
    const char* Path;
    TvxrICERTCSdpType Type;
    const char* Origin;
    const char* Ufrag;
    const char* Password;
  };
  for (const Role& role :
       {Role{0, "/caller", sdptOffer, "o=- 3671249372680514511 2 IN IP4 127.0.0.1", "ziW1",
             "Tk8eLvRa3mQz/Hw5NcYb7uJd"},
        Role{1, "/callee", sdptAnswer, "o=- 6613414947361409488 2 IN IP4 127.0.0.1", "yxDk",
             "Rw2hXs9Ep/Lk6TbVq4ZnMc8G"}}) {
    SCOPED_TRACE(role.Path);
    StandInServer server;
    Window w = NewWindow();
    Prepare(*w, role.Index, server.Port);
    CaughtExceptions caught;
    w->btnGatherCandidates->Click();
    ASSERT_TRUE(caught.Items.empty()) << caught.Items.at(0);
    ASSERT_TRUE(server.Log.Wait("connect"));
    EXPECT_EQ(server.Count(std::string("connect ") + role.Path), 1u);

    // The description: the role's text, sent whole, its lines ended by written escapes.
    const std::string sdp = w->GetRoleSDP();
    ASSERT_TRUE(RunUntil([&] { return server.Log.Has("message v=0"); }));
    EXPECT_EQ(server.Count("message " + sdp), 1u);
    EXPECT_EQ(sdp.rfind(Escaped("v=0") + Escaped(role.Origin) + Escaped("s=-"), 0), 0u);
    EXPECT_NE(sdp.find(Escaped(std::string("a=ice-ufrag:") + role.Ufrag)), std::string::npos);
    EXPECT_NE(sdp.find(Escaped(std::string("a=ice-pwd:") + role.Password)), std::string::npos);
    EXPECT_EQ(sdp.size() - sdp.rfind(Escaped("a=max-message-size:262144")),
              Escaped("a=max-message-size:262144").size());
    EXPECT_EQ(sdp.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(w->ice_client->GetLocalDescription().GetSDPType(), role.Type);
    EXPECT_EQ(w->ice_client->GetLocalDescription().GetICE_Ufrag(), role.Ufrag);
    EXPECT_EQ(w->ice_client->GetLocalDescription().GetICE_Password(), role.Password);

    // The host candidate: logged and sent as its line.
    ASSERT_TRUE(RunUntil([&] { return !LogLines(*w, "[#Candidate] ").empty(); }));
    const std::string hostLine = LogLines(*w, "[#Candidate] ").at(0).substr(13);
    EXPECT_NE(hostLine.find(" 127.0.0.1 "), std::string::npos) << hostLine;
    EXPECT_NE(hostLine.find(" typ host"), std::string::npos) << hostLine;
    ASSERT_TRUE(server.Log.Wait("message " + hostLine));

    // Pressed again while connected: the same connection, the description is not sent again,
    // the candidate lines are.
    w->btnGatherCandidates->Click();
    ASSERT_TRUE(caught.Items.empty()) << caught.Items.at(0);
    ASSERT_TRUE(RunUntil([&] { return server.Count("message " + hostLine) == 2; })) << LogText(*w);
    EXPECT_EQ(server.CountPrefix("connect"), 1u);
    EXPECT_EQ(server.Count("message " + sdp), 1u);
  }
}

// Texts from the peer: one that starts with "v" is the peer's description (of the other type),
// every other text, the empty one too, is a candidate line; a line the agent cannot read raises
// and adds and logs nothing.
TEST_F(PeerdialTest, ArrivingTextsBecomeTheRemoteDescriptionOrRemoteCandidates)
{
  const std::string peerSDP =
      "v=0\\r\\no=- 1 2 IN IP4 127.0.0.1\\r\\ns=-\\r\\nt=0 0\\r\\na=ice-ufrag:peer\\r\\n"
      "a=ice-pwd:peerpassword0123456789ab\\r\\n";
  const std::string first = "2130706431 1 udp 2130706431 127.0.0.1 40000 typ host generation 0";
  const std::string second = "2130706432 1 udp 2130706431 127.0.0.1 40002 typ host generation 0";
  for (const int role : {0, 1}) {
    SCOPED_TRACE(role);
    StandInServer server;
    Window w = NewWindow();
    Prepare(*w, role, server.Port);
    w->ice_client->ICEOptions.GatherCandidates.STUN = false;  // no TURN server in this test
    w->ice_client->ICEOptions.GatherCandidates.TURN = false;
    CaughtExceptions caught;
    w->btnGatherCandidates->Click();
    ASSERT_TRUE(RunUntil([&] { return server.Log.Has("message v=0"); }));

    // A candidate line may come before the description.
    server.Send(first);
    ASSERT_TRUE(RunUntil([&] { return !LogLines(*w, "[#RemoteCandidate] ").empty(); }));
    EXPECT_EQ(LogLines(*w, "[#RemoteCandidate] "),
              std::vector<std::string>{"[#RemoteCandidate] " + first});
    server.Send(peerSDP);
    ASSERT_TRUE(RunUntil([&] { return !LogLines(*w, "[#sdp] ").empty(); }));
    EXPECT_EQ(LogLines(*w, "[#sdp] "), std::vector<std::string>{"[#sdp] " + peerSDP});
    EXPECT_EQ(w->ice_client->GetRemoteDescription().GetSDPType(),
              role == 0 ? sdptAnswer : sdptOffer);
    EXPECT_EQ(w->ice_client->GetRemoteDescription().GetICE_Ufrag(), "peer");

    // A line the agent cannot read raises and is neither added nor logged; the next good line
    // is taken. An empty text is no description either: it goes to the agent as a line.
    const size_t before = RemoteCandidates(*w);
    server.Send("not a candidate");
    server.Send(second);
    ASSERT_TRUE(RunUntil([&] { return LogLines(*w, "[#RemoteCandidate] ").size() == 2; }))
        << LogText(*w);
    EXPECT_EQ(LogLines(*w, "[#RemoteCandidate] ").at(1), "[#RemoteCandidate] " + second);
    EXPECT_EQ(RemoteCandidates(*w), before + 1);
    EXPECT_EQ(caught.Items,
              std::vector<std::string>{"ConversionError: 'a' is not a valid integer value"});
    server.Send("");
    ASSERT_TRUE(RunUntil([&] { return LogLines(*w, "[#RemoteCandidate] ").size() == 3; }))
        << LogText(*w);
    EXPECT_EQ(LogLines(*w, "[#sdp] ").size(), 1u);
  }
}

// Log lines from other threads reach the memo in their order through the main thread; lines
// still on their way when the window goes are dropped.
TEST_F(PeerdialTest, LogLinesFromOtherThreadsReachTheMemoOnlyWhileTheWindowLives)
{
  Window w = NewWindow();
  std::thread([&] {
    for (int i = 0; i < 50; ++i) w->DoLog("line " + std::to_string(i));
  }).join();
  EXPECT_EQ(w->memoLog->Lines.Count(), 0);  // nothing touched the memo from that thread
  ASSERT_TRUE(RunUntil([&] { return w->memoLog->Lines.Count() == 50; }));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(w->memoLog->Lines[i], "line " + std::to_string(i));

  std::thread([&] {
    for (int i = 0; i < 50; ++i) w->DoLog("late " + std::to_string(i));
  }).join();
  w.reset();
  RunUntil([] { return false; }, 100);  // what is left must not touch the freed memo
}

// A peer's check as it arrives at the Caller's window: USERNAME "ziW1:peer", signed with the
// Caller's password.
TBytes CheckForCaller()
{
  TvxrSTUN_Message m;
  m.MessageType = stmtServerResponse;
  m.Header.MagicCookie = STUNMagicCookie;
  m.Header.MessageType_Class = stmcRequest;
  m.Header.MessageType_Method = stmmBinding;
  NewTransactionId("", m.Header.TransactionId);
  m.Attributes.Add<TvxrSTUN_Attribute_USERNAME>()->Username = "ziW1:peer";
  m.Attributes.Add<TvxrSTUN_Attribute_PRIORITY>()->Priority = 1862270975;
  auto* control = m.Attributes.Add<TvxrSTUN_Attribute_ICE_CONTROLLED>();
  control->TieBreaker.assign(8, 1);
  m.Credentials = stauShortTermCredential;
  m.Fingerprint = stfsFingerprintValid;
  m.OnICERequestMessageIntegrityPassword = [](void*, TvxrSTUN_Message*, std::string& p) {
    p = "Tk8eLvRa3mQz/Hw5NcYb7uJd";
  };
  return m.Write();
}

// The window goes while the TURN client's read thread keeps raising the agent's events (a
// stream of a peer's checks, each logged from that thread): no handler runs on a window whose
// components or memo are gone, and no line handed over reaches a freed memo.
TEST_F(PeerdialTest, WindowGoesWhileTheAgentsThreadsAreLogging)
{
  const TBytes check = CheckForCaller();
  StandInServer server;
  for (int round = 0; round < 5; ++round) {
    Window w = NewWindow();
    Prepare(*w, 0, server.Port);
    w->ice_client->ICEOptions.GatherCandidates.STUN = false;  // no TURN server in this test
    w->ice_client->ICEOptions.GatherCandidates.TURN = false;
    w->btnGatherCandidates->Click();
    ASSERT_TRUE(RunUntil([&] { return server.Log.Has("message v=0"); }));
    net::UdpSocket& socket = w->turn_client->GetUDPClient().GetIdUDPClient().Binding();
    socket.Open();
    const uint16_t port = socket.LocalAddress().Port();
    std::atomic<bool> stop{false};
    std::thread sender([&] {
      net::UdpSocket out;
      const auto to = net::SocketAddress::Loopback(net::IPVersion::IPv4, port);
      while (!stop) {
        out.SendTo(to, check.data(), check.size());
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    const bool logged = RunUntil([&] { return !LogLines(*w, "[#ICEBinding] ziW1:peer").empty(); });
    w.reset();
    RunUntil([] { return false; }, 50);
    stop = true;
    sender.join();
    ASSERT_TRUE(logged) << "no check was logged";
  }
}

}  // namespace
}  // namespace ferrowire::testing
