// The signalling server's window driven in-process: its buttons and log lines, the backlogs
// across a stop and start, a newcomer that a relayed text reaches before its connect event,
// a newcomer that stops reading during its replay, newcomers against a large backlog, clients
// that come and go (each on the thread-per-connection path and on the completion-port engine),
// and the window as it looks.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/transport/vxrIndy_IOHandler_IOCP_Server.h"
#include "platform/net/Socket.h"
#include "platform/net/SocketIOHandler.h"
#include "tests/endpoints/ServerTestSupport.h"
#include "tests/signalhub/SignalhubTestSupport.h"

namespace ferrowire::testing {
namespace {

constexpr uint16_t HubPort = 5555;

// The texts a client receives before the text marker, read while the message loop runs (the
// relay runs in it).
std::vector<std::string> TextsBefore(WSPeer& peer, const std::string& marker)
{
  std::vector<std::string> texts;
  bool found = false;
  RunUntil([&] {
    std::vector<WSFrame> taken;
    found = peer.ReadUntilFrame(
        [&](const WSFrame& f) { return f.OpCode == 1 && Text(f.Payload) == marker; }, taken, 1);
    for (const WSFrame& frame : taken) {
      if (frame.OpCode == 1) texts.push_back(Text(frame.Payload));
    }
    return found;
  });
  EXPECT_TRUE(found) << "marker " << marker << " did not come";
  if (found) texts.pop_back();
  return texts;
}

// The window, its server started on the given engine (the window starts it on the default one
// when it is made).
class WindowTest : public ::testing::Test {
 protected:
  void Open(TwsIOHandler engine)
  {
    Form = gui::Form::Create<TfrmServer>();
    ASSERT_TRUE(Form->WSServer->GetActive());
    if (engine != Form->WSServer->IOHandlerOptions.IOHandlerType) {
      Form->WSServer->SetActive(false);
      Form->WSServer->IOHandlerOptions.IOHandlerType = engine;
      Form->WSServer->SetActive(true);
    }
    // The connections run on the completion-port engine exactly when it is asked for.
    const bool onEngine = dynamic_cast<TvxrIdServerIOHandlerIOCP*>(
                              Form->WSServer->GetTCPServer().ServerIO.get()) != nullptr;
    ASSERT_EQ(onEngine, engine == iohIOCP);
  }
  void TearDown() override { Form.reset(); }

  // Connects a client on path and waits until the window has logged its connect event (the
  // index-th "Connected" line); returns its GUID.
  std::string Join(std::unique_ptr<WSPeer>& peer, const std::string& path, int index)
  {
    peer = std::make_unique<WSPeer>(HubPort, path);
    EXPECT_TRUE(peer->Upgraded) << path;
    std::string guid;
    EXPECT_TRUE(WaitLog(*Form, "Connected: ", &guid, index)) << path;
    return guid;
  }

  gui::FormPtr<TfrmServer> Form;
};

// What the window does, on each engine.
class SignalhubWindow : public WindowTest, public ::testing::WithParamInterface<TwsIOHandler> {
 protected:
  void SetUp() override { Open(GetParam()); }
};

class SignalhubWindowLook : public WindowTest {
 protected:
  void SetUp() override { Open(iohDefault); }
};

TEST_P(SignalhubWindow, ButtonsAndLogLines)
{
  TfrmServer& f = *Form;
  EXPECT_EQ(LogOf(f), std::vector<std::string>{"#started"});

  // The buttons do nothing when the server is already in the requested state.
  f.btnStart->Click();
  f.btnStop->Click();
  EXPECT_FALSE(f.WSServer->GetActive());
  f.btnStop->Click();
  f.btnStart->Click();
  EXPECT_TRUE(f.WSServer->GetActive());
  EXPECT_EQ(LogOf(f), (std::vector<std::string>{"#started", "#stopped", "#started"}));

  // Connect and a disconnect with close code 1000.
  std::unique_ptr<WSPeer> a;
  const std::string guidA = Join(a, "/caller", 0);
  EXPECT_TRUE(LooksLikeGuid(guidA)) << guidA;
  a->Client.Send(CloseFrame(1000));
  std::string rest;
  ASSERT_TRUE(WaitLog(f, "Disconnected (", &rest));
  EXPECT_EQ(rest, "1000): " + guidA);

  // An error of a connection: a client frame without a mask breaks the protocol.
  std::unique_ptr<WSPeer> b;
  const std::string guidB = Join(b, "/other", 1);
  b->Client.Send(EncodeFrame(1, "unmasked", true, false));
  ASSERT_TRUE(WaitLog(f, "Error: ", &rest));
  EXPECT_EQ(rest.substr(0, guidB.size() + 1), guidB + ":");
  EXPECT_GT(rest.size(), guidB.size() + 1) << "the error text is missing";
  // Messages themselves are never logged.
  for (const std::string& line : LogOf(f)) EXPECT_EQ(line.find("unmasked"), std::string::npos);

  // The log keeps its latest lines only: clients coming and going do not grow it for ever.
  for (int i = 0; i < TfrmServer::MaxLogLines; ++i) f.DoLog("line " + std::to_string(i));
  const std::vector<std::string> kept = LogOf(f);
  ASSERT_EQ(kept.size(), static_cast<size_t>(TfrmServer::MaxLogLines));
  EXPECT_EQ(kept.front(), "line 0");
  EXPECT_EQ(kept.back(), "line " + std::to_string(TfrmServer::MaxLogLines - 1));
}

TEST_P(SignalhubWindow, StopAndStartKeepTheBacklogs)
{
  TfrmServer& f = *Form;
  std::unique_ptr<WSPeer> caller;
  Join(caller, "/caller", 0);
  caller->Client.Send(EncodeFrame(1, "sdp"));
  caller->Client.Send(EncodeFrame(1, "candidate 1"));
  ASSERT_TRUE(RunUntil([&] { return f.Caller() != nullptr && f.Caller()->Count() == 2; }));

  f.btnStop->Click();
  EXPECT_TRUE(caller->ReadToClose()) << "a stop disconnects every client";
  f.btnStart->Click();

  std::unique_ptr<WSPeer> callee;
  Join(callee, "/callee", 1);
  std::unique_ptr<WSPeer> other;
  Join(other, "/other", 2);
  other->Client.Send(EncodeFrame(1, "end"));
  EXPECT_EQ(TextsBefore(*callee, "end"), (std::vector<std::string>{"sdp", "candidate 1"}));
}

// A newcomer whose handshake is done is reached by the relay only once the window has handled
// its connect event; what the caller sent before that comes by the replay, once and in order.
TEST_P(SignalhubWindow, TextRelayedBeforeTheNewcomersConnectEventArrivesOnce)
{
  TfrmServer& f = *Form;
  std::unique_ptr<WSPeer> caller;
  const std::string guidCaller = Join(caller, "/caller", 0);
  caller->Client.Send(EncodeFrame(1, "sdp"));
  ASSERT_TRUE(RunUntil([&] { return f.Caller() != nullptr && f.Caller()->Count() == 1; }));

  // The callee's handshake completes on its thread; the loop does not run, so its connect
  // event waits.
  WSPeer callee(HubPort, "/callee");
  ASSERT_TRUE(callee.Upgraded);
  ASSERT_TRUE(WaitFor([&] {
    for (int i = 0; i < f.WSServer->ConnectionCount(); ++i) {
      const auto c = f.WSServer->GetConnectionByIndex(i);
      if (c && c->Enabled && c->GetURL() == "/callee") return true;
    }
    return false;
  }));
  // A text of the caller is handled before that connect event.
  const auto callerConnection = f.WSServer->GetConnectionByGuid(guidCaller);
  ASSERT_TRUE(callerConnection);
  f.WSServerMessage(callerConnection.get(), "candidate 1");

  ASSERT_TRUE(WaitLog(f, "Connected: ", nullptr, 1));
  caller->Client.Send(EncodeFrame(1, "candidate 2"));
  caller->Client.Send(EncodeFrame(1, "end"));
  EXPECT_EQ(TextsBefore(callee, "end"),
            (std::vector<std::string>{"sdp", "candidate 1", "candidate 2"}));
}

// Events of one connection may come in another order than they were raised (each kind has its
// own delivery): a text handled before its sender's connect event is kept, and the sender joins
// once.
TEST_P(SignalhubWindow, TextBeforeItsSendersConnectEventIsKept)
{
  TfrmServer& f = *Form;
  auto connection = std::make_shared<TvxrWSConnectionServer>();
  connection->GetHeadersRequest().Add("GET /caller HTTP/1.1");
  f.WSServerMessage(connection.get(), "sdp");
  f.WSServerConnect(connection.get());

  ASSERT_NE(f.Caller(), nullptr);
  EXPECT_EQ(f.Caller()->Text(), "sdp\r\n");
  int connected = 0;
  for (const std::string& line : LogOf(f))
    connected += line == "Connected: " + connection->GetGuid();
  EXPECT_EQ(connected, 1);
}

TEST_P(SignalhubWindow, BacklogIsBounded)
{
  TfrmServer& f = *Form;
  f.MaxBacklogTexts = 2;
  auto connection = std::make_shared<TvxrWSConnectionServer>();
  connection->GetHeadersRequest().Add("GET /callee HTTP/1.1");
  f.WSServerConnect(connection.get());
  for (const char* text : {"one", "two", "three"}) f.WSServerMessage(connection.get(), text);

  ASSERT_NE(f.Callee(), nullptr);
  EXPECT_EQ(f.Callee()->Text(), "one\r\ntwo\r\n");
  const std::vector<std::string> log = LogOf(f);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().rfind("Error: " + connection->GetGuid() + ":", 0), 0u) << log.back();
}

// A newcomer that does not read its replay is dropped once the write time-out runs out; the
// window goes on serving.
TEST_P(SignalhubWindow, StalledNewcomerDoesNotHoldTheWindow)
{
  TfrmServer& f = *Form;
  f.WSServer->Options.WriteTimeOut = 300;
  // More than the socket buffers of loopback hold.
  for (int i = 0; i < 64; ++i) f.GetCaller().Add(std::string(256 * 1024, 'a' + i % 26));

  RawClient stalled(HubPort);
  stalled.Send(UpgradeRequest("/callee"));
  std::string guid;
  ASSERT_TRUE(WaitLog(f, "Connected: ", &guid));
  std::string rest;
  ASSERT_TRUE(WaitLog(f, "Error: ", &rest)) << ::testing::PrintToString(LogOf(f));
  EXPECT_EQ(rest.rfind(guid + ":", 0), 0u) << rest;

  f.btnStop->Click();
  EXPECT_EQ(LogOf(f).back(), "#stopped");
}

// Bursts of several senders, piled up while the loop does not run and then relayed in one go:
// every other client gets each text once, each sender's texts in order. A text whose handler
// raises after relaying it goes out all the same, with nothing else coming after it.
TEST_P(SignalhubWindow, BurstsArriveOnceAndInOrderAlsoWhenAHandlerRaises)
{
  TfrmServer& f = *Form;
  constexpr int Clients = 4;
  constexpr int Senders = 3;
  constexpr int Texts = 150;  // of about 1 KiB: each client's share is past the batch bounds
  std::vector<std::unique_ptr<WSPeer>> peers(Clients);
  for (int i = 0; i < Clients; ++i) Join(peers[i], "/room", i);

  // Texts each client got, "sender:n", in arrival order, read while the loop runs.
  std::vector<std::vector<std::string>> got(Clients);
  const auto collect = [&](const std::function<size_t(int client)>& expected) {
    return RunUntil([&] {
      bool all = true;
      for (int i = 0; i < Clients; ++i) {
        std::vector<WSFrame> taken;
        peers[i]->ReadUntilFrame([](const WSFrame&) { return false; }, taken, 1);
        for (const WSFrame& frame : taken) {
          if (frame.OpCode == 1) got[i].push_back(Text(frame.Payload).substr(0, 8));
        }
        all = all && got[i].size() >= expected(i);
      }
      return all;
    });
  };

  // "sender:n", n with six digits.
  const auto Head = [](int sender, int n) {
    const std::string digits = std::to_string(n);
    return std::to_string(sender) + ":" + std::string(6 - digits.size(), '0') + digits;
  };
  const std::string pad(1000, '.');
  for (int n = 0; n < Texts; ++n) {
    for (int s = 0; s < Senders; ++s) {
      peers[s]->Client.Send(EncodeFrame(1, Head(s, n) + pad));
    }
  }
  EXPECT_TRUE(collect(
      [&](int i) { return static_cast<size_t>((i < Senders ? Senders - 1 : Senders) * Texts); }));
  for (int i = 0; i < Clients; ++i) {
    std::vector<std::string> expected;
    for (int s = 0; s < Senders; ++s) {
      if (s == i) continue;
      for (int n = 0; n < Texts; ++n) {
        expected.push_back(Head(s, n));
      }
    }
    // Each sender's texts in order; the senders' texts interleave in any way.
    std::vector<std::string> sorted = got[i];
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const std::string& a, const std::string& b) { return a[0] < b[0]; });
    EXPECT_EQ(sorted, expected) << "client " << i;
    got[i].clear();
  }

  // The handler raises once it has relayed the text.
  const auto relay = f.WSServer->OnMessage;
  f.WSServer->OnMessage = [relay](TvxrWSConnection* c, const std::string& text) {
    relay(c, text);
    if (text == "9:raises") throw Exception("the handler failed");
  };
  const auto onException = App().OnException;
  App().OnException = [](const Exception&) {};
  peers[0]->Client.Send(EncodeFrame(1, "9:raises"));
  EXPECT_TRUE(collect([](int i) { return i == 0 ? size_t{0} : size_t{1}; }));
  App().OnException = onException;
  for (int i = 1; i < Clients; ++i) EXPECT_EQ(got[i], std::vector<std::string>{"9:raises"});
  EXPECT_TRUE(got[0].empty());
}

// A client that stops reading while texts are relayed to it (each batch of the relay queues
// on its connection, as on everyone's): its queue holds the texts it lags behind as a few
// pieces, not one for each; the clients that read get every text meanwhile, and once it reads
// again it gets every text too, each sender's in order.
TEST_P(SignalhubWindow, ClientThatLagsHoldsItsTextsInAFewPiecesAndGetsThemAll)
{
  TfrmServer& f = *Form;
  constexpr int Senders = 2;
  constexpr int Texts = 1500;  // of about 1 KiB: far past what the lagging client's socket takes
  std::vector<std::unique_ptr<WSPeer>> peers(Senders + 2);
  for (int i = 0; i < Senders + 1; ++i) Join(peers[i], "/room", i);
  const std::string laggingGuid = Join(peers[Senders + 1], "/room", Senders + 1);
  WSPeer& lagging = *peers[Senders + 1];
  const auto connection = std::dynamic_pointer_cast<TvxrWSConnection_Indy>(
      f.WSServer->GetConnectionByGuid(laggingGuid));
  ASSERT_TRUE(connection && connection->GetTCPConnection());
  net::IOHandler& queue = *connection->GetTCPConnection();
  // The server's side takes little into its socket: what the client lags behind stays queued.
  ASSERT_TRUE(queue.GetSocket());
  queue.GetSocket()->SetOption(SOL_SOCKET, SO_SNDBUF, 64 * 1024);

  const auto Head = [](int sender, int n) {
    const std::string digits = std::to_string(n);
    return std::to_string(sender) + ":" + std::string(6 - digits.size(), '0') + digits;
  };
  const std::string pad(1000, '.');
  const auto expected = [&](int client) {
    std::vector<std::string> texts;
    for (int s = 0; s < Senders; ++s) {
      if (s == client) continue;
      for (int n = 0; n < Texts; ++n) texts.push_back(Head(s, n));
    }
    return texts;
  };
  // What a client got, each sender's texts in order (the senders' texts interleave in any way).
  const auto bySender = [](std::vector<std::string> texts) {
    std::stable_sort(texts.begin(), texts.end(),
                     [](const std::string& a, const std::string& b) { return a[0] < b[0]; });
    return texts;
  };
  std::thread send([&] {
    for (int n = 0; n < Texts; ++n) {
      for (int s = 0; s < Senders; ++s) peers[s]->Client.Send(EncodeFrame(1, Head(s, n) + pad));
    }
  });
  std::vector<std::vector<std::string>> got(Senders + 1);
  size_t mostPieces = 0;
  size_t mostBytes = 0;
  const bool all = RunUntil([&] {
    mostPieces = std::max(mostPieces, queue.QueuedPieces());
    mostBytes = std::max(mostBytes, queue.QueuedBytes());
    bool done = true;
    for (int i = 0; i <= Senders; ++i) {
      std::vector<WSFrame> taken;
      peers[i]->ReadUntilFrame([](const WSFrame&) { return false; }, taken, 1);
      for (const WSFrame& frame : taken) {
        if (frame.OpCode == 1) got[i].push_back(Text(frame.Payload).substr(0, 8));
      }
      done = done && got[i].size() >= expected(i).size();
    }
    return done;
  });
  send.join();
  ASSERT_TRUE(all);
  for (int i = 0; i <= Senders; ++i) EXPECT_EQ(bySender(got[i]), expected(i)) << "client " << i;
  EXPECT_GT(mostBytes, size_t{Texts} * pad.size()) << "the client did not lag";
  EXPECT_LE(mostPieces, 8u) << "the texts it lagged behind were held one piece each";

  std::vector<std::string> late;
  EXPECT_TRUE(RunUntil([&] {
    std::vector<WSFrame> taken;
    lagging.ReadUntilFrame([](const WSFrame&) { return false; }, taken, 1);
    for (const WSFrame& frame : taken) {
      if (frame.OpCode == 1) late.push_back(Text(frame.Payload).substr(0, 8));
    }
    return late.size() >= expected(-1).size();
  }));
  EXPECT_EQ(bySender(late), expected(-1));
}

// Each kind of event has its own delivery, so a client's connect, text and disconnect events
// may be handled in any order (the server frees the connection once its disconnect event has
// been handled). Whatever the order, the client joins once, its text is relayed in turn, and
// once all three are handled the window keeps nothing of it.
TEST_P(SignalhubWindow, EveryOrderOfAClientsEventsLeavesNothing)
{
  TfrmServer& f = *Form;
  std::unique_ptr<WSPeer> keeper;
  Join(keeper, "/room", 0);
  std::vector<std::string> relayed;
  for (const std::string order : {"ctd", "cdt", "tcd", "tdc", "dct", "dtc"}) {
    auto connection = std::make_shared<TvxrWSConnectionServer>();
    connection->GetHeadersRequest().Add("GET /room HTTP/1.1");
    const std::string text = "text " + order;
    for (const char event : order) {
      if (event == 'c') f.WSServerConnect(connection.get());
      if (event == 't') f.WSServerMessage(connection.get(), text);
      if (event == 'd') {
        f.WSServerDisconnect(connection.get(), 1000);
        connection->Freed = true;
      }
    }
    EXPECT_EQ(f.KnownClients(), 1u) << order;  // the keeper alone
    EXPECT_EQ(f.RelayRecipients(), 1u) << order;
    int connected = 0;
    for (const std::string& line : LogOf(f)) {
      connected += line == "Connected: " + connection->GetGuid();
    }
    EXPECT_EQ(connected, 1) << order;
    relayed.push_back(text);
  }
  std::unique_ptr<WSPeer> other;
  Join(other, "/room", 7);
  other->Client.Send(EncodeFrame(1, "end"));
  EXPECT_EQ(TextsBefore(*keeper, "end"), relayed);
}

// Clients that come and go, ending in every way, leave nothing behind in the window or in its
// server: once they are gone every count is back where it was with one client.
TEST_P(SignalhubWindow, ClientsThatComeAndGoLeaveNothing)
{
  TfrmServer& f = *Form;
  std::unique_ptr<WSPeer> keeper;
  Join(keeper, "/room", 0);
  const auto counts = [&] {
    return std::vector<int64_t>{f.WSServer->ConnectionCount(),
                                f.WSServer->GetConnectionCache().GetCount(),
                                static_cast<int64_t>(f.KnownClients()),
                                static_cast<int64_t>(f.RelayRecipients()),
                                f.WSServer->QueuedOutput(),
                                static_cast<int64_t>(f.WSServer->BufferedInputHolders())};
  };
  const std::vector<int64_t> start = counts();
  EXPECT_EQ(start, (std::vector<int64_t>{1, 1, 1, 1, 0, 0}));

  // Each in turn: dropped after its upgrade, closed cleanly, a text and dropped at once, an
  // unfinished message past the small-message size and dropped.
  constexpr int Workers = 3;
  constexpr int Rounds = 12;
  std::atomic<int> running{Workers};
  std::vector<std::thread> workers;
  for (int w = 0; w < Workers; ++w) {
    workers.emplace_back([&, w] {
      for (int n = 0; n < Rounds; ++n) {
        try {
          WSPeer peer(HubPort, n % 2 == 0 ? "/room" : "/churn");
          switch ((n + w) % 4) {
            case 0:
              break;
            case 1:
              peer.Client.Send(CloseFrame(1000));
              peer.ReadToClose(10000);
              break;
            case 2:
              peer.Client.Send(EncodeFrame(1, "churn"));
              break;
            default: {
              TBytes unfinished = EncodeFrame(1, std::string(512 * 1024, 'u'));
              unfinished.resize(300000);
              peer.Client.Send(unfinished);
              break;
            }
          }
        } catch (const std::exception&) {
          // Ended by the server first: churn as well.
        }
      }
      --running;
    });
  }
  EXPECT_TRUE(RunUntil([&] { return running == 0; }, 120000));
  for (std::thread& worker : workers) worker.join();
  EXPECT_TRUE(RunUntil([&] { return counts() == start; }, 60000))
      << ::testing::PrintToString(counts());

  // The keeper is still reached.
  std::unique_ptr<WSPeer> other;
  Join(other, "/room", 1 + Workers * Rounds);
  other->Client.Send(EncodeFrame(1, "end"));
  TextsBefore(*keeper, "end");
}

// Newcomers against a large backlog: each gets the replay through its write queue, the queues
// share the stored texts' frames (the server holds them once, however many newcomers wait), a
// reader gets the whole backlog in order, and those that take nothing are dropped by the write
// time-out.
TEST_P(SignalhubWindow, LargeBacklogIsHeldOnceForItsNewcomers)
{
  TfrmServer& f = *Form;
  f.WSServer->Options.WriteTimeOut = 3000;
  constexpr int Texts = 24;
  constexpr size_t Size = 1024 * 1024;
  for (int i = 0; i < Texts; ++i) f.GetCaller().Add(std::string(Size, 'a' + i % 26));
  // Each frame: the text and a head of 10 octets.
  const int64_t once = Texts * static_cast<int64_t>(Size + 10);

  constexpr int Stalled = 4;
  std::vector<std::unique_ptr<net::SocketIOHandler>> stalled;
  int64_t most = 0;
  for (int i = 0; i < Stalled; ++i) {
    auto socket = std::make_unique<net::Socket>(net::IPVersion::IPv4);
    socket->SetOption(SOL_SOCKET, SO_RCVBUF, 4096);
    socket->Connect(net::SocketAddress::Loopback(net::IPVersion::IPv4, HubPort), 5000);
    stalled.push_back(std::make_unique<net::SocketIOHandler>(std::move(socket)));
    stalled.back()->Write(UpgradeRequest("/callee"));
    ASSERT_TRUE(WaitLog(f, "Connected: ", nullptr, i));
    most = std::max(most, f.WSServer->QueuedOutput());
  }
  EXPECT_GT(most, once / 2) << "the replays are not waiting in the queues";
  EXPECT_LE(most, once);

  // A reader gets all of it, in order, meanwhile.
  std::unique_ptr<WSPeer> reader;
  Join(reader, "/callee", Stalled);
  std::vector<WSFrame> frames;
  EXPECT_TRUE(RunUntil(
      [&] {
        std::vector<WSFrame> taken;
        reader->ReadUntilFrame([](const WSFrame&) { return false; }, taken, 1);
        for (WSFrame& frame : taken) {
          if (frame.OpCode == 1) frames.push_back(std::move(frame));
        }
        return frames.size() >= static_cast<size_t>(Texts);
      },
      60000));
  ASSERT_EQ(frames.size(), static_cast<size_t>(Texts));
  for (int i = 0; i < Texts; ++i) {
    EXPECT_EQ(frames[i].Payload.size(), Size);
    EXPECT_EQ(frames[i].Payload.front(), static_cast<uint8_t>('a' + i % 26));
  }

  // The ones that took nothing are dropped, and their queues go with them.
  for (int i = 0; i < Stalled; ++i) EXPECT_TRUE(WaitLog(f, "Error: ", nullptr, i, 60000));
  EXPECT_TRUE(RunUntil([&] { return f.WSServer->QueuedOutput() == 0; }, 60000))
      << f.WSServer->QueuedOutput();
}

INSTANTIATE_TEST_SUITE_P(Engines, SignalhubWindow, ::testing::Values(iohDefault, iohIOCP),
                         [](const ::testing::TestParamInfo<TwsIOHandler>& info) {
                           return std::string(info.param == iohIOCP ? "CompletionPort"
                                                                    : "ThreadEach");
                         });

TEST_F(SignalhubWindowLook, LooksAsDesigned)
{
  TfrmServer& f = *Form;
  EXPECT_EQ(f.Caption(), "ICE - Ferrowire WebSocket Server");
  EXPECT_EQ(f.ClientWidth(), 800);
  EXPECT_EQ(f.ClientHeight(), 288);
  EXPECT_EQ(f.btnStart->Caption(), "Start");
  EXPECT_EQ(f.btnStop->Caption(), "Stop");
  EXPECT_EQ(f.btnStart->Left(), 16);
  EXPECT_EQ(f.btnStart->Top(), 6);
  EXPECT_EQ(f.btnStop->Top(), 37);
  EXPECT_EQ(f.btnStop->Width(), 75);
  EXPECT_EQ(f.btnStop->Height(), 25);
  // The panel fills the window; the memo fills the panel's inside (within its frame) but for
  // its margins.
  EXPECT_EQ(f.pnlServer->Width(), 800);
  EXPECT_EQ(f.pnlServer->Height(), 288);
  const int frame = f.memoLog->Top() - 10;
  EXPECT_GE(frame, 0);
  EXPECT_LE(frame, 2);
  EXPECT_EQ(f.memoLog->Left(), frame + 100);
  EXPECT_EQ(f.memoLog->Width(), 800 - 2 * frame - 110);
  EXPECT_EQ(f.memoLog->Height(), 288 - 2 * frame - 20);
  EXPECT_TRUE(f.memoLog->ReadOnly());
  EXPECT_EQ(f.WSServer->GetPort(), 5555);
  EXPECT_EQ(f.WSServer->GetNotifyEvents(), neAsynchronous);
  EXPECT_EQ(f.WSServer->ServerType, wsTCP);

  // A few lines in the log, as after a short session, then the picture.
  std::unique_ptr<WSPeer> caller;
  Join(caller, "/caller", 0);
  caller->Client.Send(CloseFrame(1000));
  ASSERT_TRUE(WaitLog(f, "Disconnected (1000): "));
  f.Show();
  App().ProcessMessages();
  const std::filesystem::path dir = std::filesystem::path(FERROWIRE_BINARY_DIR) / "screenshots";
  std::filesystem::create_directories(dir);
  const std::filesystem::path file = dir / "signalhub.png";
  std::filesystem::remove(file);
  f.SaveScreenshot(file.string());
  EXPECT_GT(std::filesystem::file_size(file), 1000u);
}

}  // namespace
}  // namespace ferrowire::testing
