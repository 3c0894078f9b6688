// The whole-server operations over loopback: broadcast with its filters, ping, the heart-beat
// and its time-out check, a peer that stops reading, activation and the asynchronous start,
// stop and restart, the watchdog and its monitor connection, the thread pool.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/rtl/Streams.h"
#include "platform/rtl/Text.h"
#include "tests/endpoints/ServerTestSupport.h"

namespace ferrowire {
namespace {

using testing::LoopbackServer;
using testing::RawClient;
using testing::Text;
using testing::UpgradeRequest;
using testing::WaitFor;
using testing::WSFrame;
using testing::WSPeer;

// The GUID of the n-th connection (from 1) the server reported, waited for.
std::string NthGuid(LoopbackServer& s, size_t n)
{
  std::string guid;
  EXPECT_TRUE(WaitFor([&] {
    size_t seen = 0;
    for (const std::string& line : s.Log.Lines()) {
      if (line.rfind("connect ", 0) == 0 && ++seen == n) {
        guid = line.substr(8);
        return true;
      }
    }
    return false;
  })) << "connection "
      << n << " was not reported";
  return guid;
}

size_t Count(LoopbackServer& s, const std::string& prefix)
{
  size_t count = 0;
  for (const std::string& line : s.Log.Lines()) count += line.rfind(prefix, 0) == 0 ? 1 : 0;
  return count;
}

int64_t UnixMs()
{
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- Broadcast

// Three peers: A plain, B plain and subscribed to "news", C with the subprotocol "chat" and
// subscribed to "news". Each case is broadcast as text and as binary; every peer then gets two
// markers (one per subprotocol) and shows what reached it before them.
struct BroadcastCase {
  const char* Name;
  std::string Channel;
  std::string Protocol;
  std::string Exclude;  // letters A, B, C stand for the peers' GUIDs; "a" for A's in lower case
  std::string Include;
  std::set<char> Receivers;
};

class ServerBroadcast : public ::testing::TestWithParam<bool> {};

TEST_P(ServerBroadcast, FiltersByListsSubprotocolAndChannel)
{
  LoopbackServer s;
  s.Server->GetOptimizations().Channels.Enabled = GetParam();
  s.Server->RegisterProtocol("chat");
  s.Start();
  WSPeer a(s.Port);
  const std::string guidA = NthGuid(s, 1);
  WSPeer b(s.Port);
  const std::string guidB = NthGuid(s, 2);
  WSPeer c(s.Port, "/", "Sec-WebSocket-Protocol: chat\r\n");
  const std::string guidC = NthGuid(s, 3);
  ASSERT_TRUE(a.Upgraded && b.Upgraded && c.Upgraded);
  ASSERT_EQ(s.Server->GetConnectionByGuid(guidC)->Protocol, "chat");
  s.Server->GetConnectionByGuid(guidB)->DoSubscribe("news");
  s.Server->GetConnectionByGuid(guidC)->DoSubscribe("news");

  const auto guids = [&](const std::string& letters) {
    std::string list;
    for (char letter : letters) {
      if (!list.empty()) list += ",";
      list += letter == 'A'   ? guidA
              : letter == 'a' ? rtl::LowerCase(guidA)
              : letter == 'B' ? guidB
                              : guidC;
    }
    return list;
  };
  const BroadcastCase cases[] = {
      {"everyone without a subprotocol", "", "", "", "", {'A', 'B'}},
      {"sender excluded", "", "", "A", "", {'B'}},
      {"exclusion without case", "", "", "a", "", {'B'}},
      {"two excluded", "", "", "A,B", "", {}},
      {"included only", "", "", "", "A,B", {'A', 'B'}},
      {"included but other subprotocol", "", "", "", "A,C", {'A'}},
      {"included and excluded", "", "", "A", "A,B", {'B'}},
      {"subprotocol without case", "", "CHAT", "", "", {'C'}},
      {"channel", "news", "", "", "", {'B'}},
      {"channel and subprotocol", "news", "chat", "", "", {'C'}},
      {"channel nobody has", "sport", "", "", "", {}},
      {"channel with exclusion", "news", "", "B", "", {}},
  };
  // Each case as text, as binary and, without channel and subprotocol, as text with the GUIDs
  // as sets and (with at most one exclusion) to the connections themselves: the included ones,
  // or all three, but the excluded one.
  enum class Form { Text, Binary, TextWithSets, TextToConnections };
  const auto connections = [&](const std::string& letters) {
    std::vector<TvxrWSServer_Indy_Base::ConnectionPtr> list;
    for (char letter : letters) {
      const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
      list.push_back(s.Server->GetConnectionByGuid(upper == 'A'   ? guidA
                                                   : upper == 'B' ? guidB
                                                                  : guidC));
    }
    return list;
  };
  int round = 0;
  for (const BroadcastCase& c0 : cases) {
    for (const Form form :
         {Form::Text, Form::Binary, Form::TextWithSets, Form::TextToConnections}) {
      if ((form == Form::TextWithSets || form == Form::TextToConnections) &&
          (!c0.Channel.empty() || !c0.Protocol.empty())) {
        continue;
      }
      if (form == Form::TextToConnections && c0.Exclude.size() > 1) continue;
      const bool binary = form == Form::Binary;
      SCOPED_TRACE(std::string(c0.Name) + (binary                            ? " (binary)"
                                           : form == Form::TextWithSets      ? " (sets)"
                                           : form == Form::TextToConnections ? " (connections)"
                                                                             : " (text)"));
      const std::string payload = "case-" + std::to_string(++round);
      if (binary) {
        rtl::MemoryStream stream;
        stream.WriteBuffer(payload.data(), payload.size());
        stream.SetPosition(stream.Size());  // the whole content goes, wherever the position is
        s.Server->Broadcast(stream, c0.Channel, c0.Protocol, guids(c0.Exclude), guids(c0.Include));
      } else if (form == Form::TextToConnections) {
        const auto except = connections(c0.Exclude);
        s.Server->Broadcast(payload, connections(c0.Include.empty() ? "ABC" : c0.Include),
                            except.empty() ? nullptr : except.front().get());
      } else if (form == Form::TextWithSets) {
        s.Server->Broadcast(payload, TvxrGuidSet(guids(c0.Exclude)),
                            TvxrGuidSet(guids(c0.Include)));
      } else {
        s.Server->Broadcast(payload, c0.Channel, c0.Protocol, guids(c0.Exclude), guids(c0.Include));
      }
      const std::string marker = "end-" + std::to_string(round);
      s.Server->Broadcast(marker);
      s.Server->Broadcast(marker, "", "chat");
      for (auto [letter, peer] : {std::pair{'A', &a}, std::pair{'B', &b}, std::pair{'C', &c}}) {
        const std::vector<WSFrame> got = peer->Before(marker);
        const bool expected = c0.Receivers.count(letter) > 0;
        ASSERT_EQ(got.size(), expected ? 1u : 0u) << "peer " << letter;
        if (expected) {
          EXPECT_EQ(got[0].OpCode, binary ? 2 : 1) << "peer " << letter;
          EXPECT_EQ(Text(got[0].Payload), payload) << "peer " << letter;
        }
      }
    }
  }
  EXPECT_FALSE(s.Log.Has("exception"));
}

// A GUID set from a comma list keeps its blank entries (so "A," is not an empty Include), and
// finds and removes entries without case.
TEST(GuidSet, CommaListsAndCase)
{
  struct Case {
    const char* List;
    size_t Count;
    std::vector<std::string> Has;
    std::vector<std::string> HasNot;
  };
  const Case cases[] = {
      {"", 0, {}, {"", "a"}},
      {"AbC", 1, {"abc", "ABC", "AbC"}, {"", "ab", "abcd"}},
      {"a,b", 2, {"A", "B"}, {"a,b", ""}},
      {"a,", 2, {"a", ""}, {"b"}},
      {",", 1, {""}, {","}},
      {"x,X,y", 2, {"x", "Y"}, {"z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.List);
    const TvxrGuidSet set(c.List);
    EXPECT_EQ(set.Count(), c.Count);
    EXPECT_EQ(set.Empty(), c.Count == 0);
    for (const std::string& guid : c.Has) EXPECT_TRUE(set.Has(guid)) << guid;
    for (const std::string& guid : c.HasNot) EXPECT_FALSE(set.Has(guid)) << guid;
  }

  TvxrGuidSet set;
  set.Add("0A1B");
  set.Add("0a1b");
  set.Add("FFFF");
  EXPECT_EQ(set.Count(), 2u);
  set.Remove("0A1b");
  set.Remove("unknown");
  EXPECT_FALSE(set.Has("0a1b"));
  EXPECT_TRUE(set.Has("ffff"));
  EXPECT_EQ(set.Count(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Walks, ServerBroadcast, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "ChannelIndex" : "ContextList";
                         });

// A peer that stops reading while the server writes to it: the broadcast only queues for it;
// its queue passes its bound (an exception event for the write) or sends nothing within the
// write time-out (an error event from its own thread), it is dropped, and the others go on.
TEST(ServerBroadcast, PeerThatStopsReadingIsDroppedAndTheWalkGoesOn)
{
  LoopbackServer s;
  // Long enough that a loaded machine's pauses of the healthy reader are not taken for a stall.
  s.Server->Options.WriteTimeOut = 3000;
  s.Start();

  // The healthy peer (first in the list, so written to last) reads all the time and counts
  // what it gets.
  auto healthy = std::make_unique<RawClient>(s.Port);
  healthy->Send(UpgradeRequest());
  NthGuid(s, 1);
  std::atomic<bool> sawAfter{false};
  std::atomic<bool> stop{false};
  std::atomic<bool> healthyDropped{false};
  std::atomic<size_t> healthyBytes{0};
  std::thread reader([&] {
    std::string tail;
    try {
      while (!stop && !sawAfter) {
        healthy->IO->WaitForData(20);
        const TBytes got = healthy->IO->ExtractInput();
        healthyBytes += got.size();
        tail.append(got.begin(), got.end());
        if (tail.find("after") != std::string::npos) sawAfter = true;
        if (tail.size() > 64) tail.erase(0, tail.size() - 64);
      }
    } catch (const std::exception&) {
      healthyDropped = true;  // the server dropped the peer that kept reading
    }
  });

  // The stuck peer: a small receive buffer, and it never reads past the handshake reply.
  auto socket = std::make_unique<net::Socket>(net::IPVersion::IPv4);
  socket->SetOption(SOL_SOCKET, SO_RCVBUF, 4096);
  socket->Connect(net::SocketAddress::Loopback(net::IPVersion::IPv4, s.Port), 5000);
  net::SocketIOHandler stuck(std::move(socket));
  stuck.Write(UpgradeRequest());
  const std::string stuckGuid = NthGuid(s, 2);

  // Each message goes out once the healthy peer has what came before it, so the test's own
  // sending never piles up megabytes for the reader; the stuck peer's socket fills all the same.
  const std::string big(1 << 20, 'x');
  const auto dropped = [&] { return s.Log.Has("exception ") || s.Log.Has("error "); };
  size_t sent = 0;
  for (int i = 0; i < 64 && !dropped(); ++i) {
    s.Server->Broadcast(big);
    sent += big.size();
    ASSERT_TRUE(WaitFor([&] { return healthyBytes.load() >= sent || dropped(); }, 20000))
        << "the healthy peer got " << healthyBytes.load() << " of " << sent << " bytes";
  }
  ASSERT_TRUE(WaitFor(dropped, 20000)) << "the stuck peer was never dropped";
  // Its own thread reports the stall (a write of the walk may fail on the closed socket first).
  EXPECT_TRUE(WaitFor([&] {
    for (const std::string& line : s.Log.Lines())
      if (line.find("read") != std::string::npos) return true;
    return false;
  })) << ::testing::PrintToString(s.Log.Lines());
  s.Server->Broadcast("after");
  EXPECT_TRUE(WaitFor([&] { return sawAfter.load(); }, 20000));
  // Every message reached the healthy peer whole (each with its frame header).
  EXPECT_GE(healthyBytes.load(), sent + std::string("after").size());
  EXPECT_TRUE(WaitFor([&] { return s.Server->ConnectionCount() == 1; }));
  EXPECT_EQ(s.Server->GetConnectionByGuid(stuckGuid), nullptr);
  stop = true;
  reader.join();
  EXPECT_FALSE(healthyDropped);
}

// ---- Ping

TEST(ServerPing, EmptyTextSendsTheTimeAndHandledConnectionsAreLeftToTheApplication)
{
  LoopbackServer s;
  s.Server->RegisterProtocol("chat");
  std::string handledGuid;
  s.Server->OnBeforeHeartBeat = [&](rtl::Component* sender, TvxrWSConnection* connection,
                                    bool& handled) {
    EXPECT_EQ(sender, s.Server.get());
    EXPECT_FALSE(handled);
    handled = connection->GetGuid() == handledGuid;
  };
  s.Start();
  WSPeer a(s.Port);
  handledGuid = NthGuid(s, 1);
  WSPeer c(s.Port, "/", "Sec-WebSocket-Protocol: chat\r\n");
  NthGuid(s, 2);

  s.Server->Ping("");
  s.Server->Broadcast("m1");
  s.Server->Broadcast("m1", "", "chat");
  EXPECT_TRUE(a.Before("m1").empty());
  const std::vector<WSFrame> got = c.Before("m1");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].OpCode, 9);
  const std::string stamp = Text(got[0].Payload);
  EXPECT_EQ(stamp.size(), 17u) << stamp;
  EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos) << stamp;
  EXPECT_TRUE(s.Server->GetConnectionByGuid(handledGuid)->CustomHeartBeat);

  s.Server->OnBeforeHeartBeat = nullptr;
  s.Server->Ping("hello");
  s.Server->Broadcast("m2");
  s.Server->Broadcast("m2", "", "chat");
  for (WSPeer* peer : {&a, &c}) {
    const std::vector<WSFrame> pinged = peer->Before("m2");
    ASSERT_EQ(pinged.size(), 1u);
    EXPECT_EQ(pinged[0].OpCode, 9);
    EXPECT_EQ(Text(pinged[0].Payload), "hello");
  }
}

// ---- Heart-beat

// The time-out check over a connection's ping stamps (seconds relative to now; "never" is 0).
struct TimeoutCase {
  const char* Name;
  int32_t Interval;
  int32_t Timeout;
  double FirstPing;
  double LastPing;
  double LastPong;
  bool Custom;
  bool TimedOut;
  bool FirstPingCleared;
};

class HeartBeatTimeout : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(HeartBeatTimeout, DecidesByThePingStamps)
{
  const TimeoutCase& c = GetParam();
  LoopbackServer s;
  TvxrWSHeartBeat_Options options;
  options.Interval = c.Interval;
  options.Timeout = c.Timeout;
  s.Server->SetHeartBeat(options);  // not enabled: only the check below runs
  s.Start();
  WSPeer peer(s.Port);
  const auto connection = s.Server->GetConnectionByGuid(NthGuid(s, 1));
  const int64_t now = UnixMs();
  const auto stamp = [&](double seconds) {
    return seconds == 0 ? int64_t{0} : now - static_cast<int64_t>(seconds * 1000);
  };
  connection->FirstPing = stamp(c.FirstPing);
  connection->LastPing = stamp(c.LastPing);
  connection->LastPong = stamp(c.LastPong);
  connection->CustomHeartBeat = c.Custom;

  s.Server->OnHeartBeatTimeoutEvent(nullptr);
  EXPECT_EQ(s.Log.Has("exception HeartBeat Timeout exceeded."), c.TimedOut);
  if (c.TimedOut) {
    EXPECT_TRUE(peer.ReadToClose());
  } else {
    EXPECT_EQ(connection->FirstPing == 0, c.FirstPingCleared);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Stamps, HeartBeatTimeout,
    ::testing::Values(
        TimeoutCase{"PongNearItsPing", 30, 10, 40, 20, 19.5, false, false, true},
        TimeoutCase{"NeverPinged", 30, 10, 0, 0, 0, false, false, true},
        TimeoutCase{"PingUnansweredForTheTimeout", 30, 10, 40, 10.5, 40, false, true, false},
        TimeoutCase{"PingUnansweredButRecent", 30, 10, 40, 5, 0, false, false, false},
        TimeoutCase{"FirstPingOlderThanTheTimeout", 5, 10, 12, 1, 0, false, true, false},
        TimeoutCase{"FirstPingRecent", 5, 10, 3, 1, 0, false, false, false},
        TimeoutCase{"HandledByTheApplication", 30, 10, 40, 10.5, 40, true, false, false}),
    [](const ::testing::TestParamInfo<TimeoutCase>& info) { return info.param.Name; });

TEST(HeartBeat, PeerThatNeverAnswersIsDroppedAndOneThatAnswersStays)
{
  LoopbackServer s;
  TvxrWSHeartBeat_Options options;
  options.Enabled = true;
  options.Interval = 1;
  options.Timeout = 2;
  s.Server->SetHeartBeat(options);
  s.Server->OnException = [&](TvxrWSConnection* connection, const Exception& e) {
    s.Log.Add("exception " + (connection ? connection->GetGuid() : std::string("-")) + " " +
              e.Message);
  };
  s.Start();
  WSPeer answering(s.Port);
  answering.AnswerPings = true;
  const std::string answeringGuid = NthGuid(s, 1);
  WSPeer silent(s.Port);
  const std::string silentGuid = NthGuid(s, 2);

  std::atomic<bool> stop{false};
  std::atomic<int> pings{0};
  std::thread pump([&] {
    std::vector<WSFrame> got;
    while (!stop) {
      answering.ReadUntilFrame([](const WSFrame& f) { return f.OpCode == 9; }, got, 100);
      if (!got.empty() && got.back().OpCode == 9) ++pings;
    }
  });
  ASSERT_TRUE(s.Log.Wait("exception " + silentGuid + " HeartBeat Timeout exceeded.", 15000));
  EXPECT_TRUE(silent.ReadToClose());
  // Three more heart-beats answered: the answering peer is still there, with no time-out.
  const int seen = pings;
  EXPECT_TRUE(WaitFor([&] { return pings >= seen + 3; }, 15000));
  stop = true;
  pump.join();
  EXPECT_EQ(Count(s, "exception " + answeringGuid), 0u);
  EXPECT_EQ(s.Server->ConnectionCount(), 1);
}

// ---- Activation

// Counts the start-up and shut-down events; records the monitor secret at the moment the
// listener is started.
class ActivationServer : public TvxrWSHTTPServer {
 public:
  ~ActivationServer() override { DoDestroy(); }
  std::atomic<int> Startups{0};
  std::atomic<int> Shutdowns{0};
  std::string SecretAtListen;

  ActivationServer()
  {
    OnStartup = [this](rtl::Component* sender) {
      EXPECT_EQ(sender, this);
      ++Startups;
    };
    OnShutdown = [this](rtl::Component*) { ++Shutdowns; };
  }

 protected:
  void DoSetListenerActive(bool value) override
  {
    if (value) SecretAtListen = GetWatchDogMonitorSecret();
    TvxrWSHTTPServer::DoSetListenerActive(value);
  }
};

struct ActivationFixture : ::testing::Test {
  ActivationFixture()
  {
    auto server = std::make_unique<ActivationServer>();
    Server = server.get();
    s.Server = std::move(server);
    s.Prepare(*s.Server);
  }
  // The listening port (a new one after each start).
  uint16_t Port() { return s.Server->GetTCPServer().ListeningBindings().at(0).Port; }
  // A client connects and its text reaches the server.
  void ExpectServed()
  {
    WSPeer peer(Port());
    ASSERT_TRUE(peer.Upgraded);
    const std::string text = "hello " + std::to_string(++Round);
    peer.Client.Send(testing::EncodeFrame(1, text));
    EXPECT_TRUE(s.Log.Wait("message " + text));
  }

  LoopbackServer s;
  ActivationServer* Server;
  int Round = 0;
};

TEST_F(ActivationFixture, StartStopStartWithClientsReconnecting)
{
  s.Server->SetActive(true);
  EXPECT_EQ(Server->Startups, 1);
  const std::string first = s.Server->GetWatchDogMonitorSecret();
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(Server->SecretAtListen, first);  // made before anyone could connect
  WSPeer a(Port());
  ExpectServed();

  s.Server->SetActive(false);
  EXPECT_FALSE(s.Server->GetActive());
  EXPECT_TRUE(a.ReadToClose());
  EXPECT_EQ(Server->Shutdowns, 1);
  EXPECT_EQ(s.Server->GetWatchDogMonitorSecret(), "");
  EXPECT_EQ(s.Server->ConnectionCount(), 0);
  s.Server->SetActive(false);  // nothing more
  EXPECT_EQ(Server->Shutdowns, 1);

  s.Server->SetActive(true);
  s.Server->SetActive(true);  // activating an active server does nothing
  EXPECT_EQ(Server->Startups, 2);
  EXPECT_NE(s.Server->GetWatchDogMonitorSecret(), first);
  ExpectServed();

  // The same through the server's own threads.
  WSPeer b(Port());
  s.Server->Stop();
  ASSERT_TRUE(WaitFor([&] { return Server->Shutdowns == 2; }));
  EXPECT_TRUE(b.ReadToClose());
  s.Server->Start();
  ASSERT_TRUE(WaitFor([&] { return Server->Startups == 3; }));
  ExpectServed();
  EXPECT_TRUE(s.Server->GetActive());
}

TEST_F(ActivationFixture, ReStartStartsAnInactiveServerAndCyclesAnActiveOne)
{
  s.Server->ReStart();
  ASSERT_TRUE(WaitFor([&] { return Server->Startups == 1; }));
  EXPECT_EQ(Server->Shutdowns, 0);
  ExpectServed();

  WSPeer a(Port());
  s.Server->ReStart();
  ASSERT_TRUE(WaitFor([&] { return Server->Startups == 2; }));
  EXPECT_EQ(Server->Shutdowns, 1);
  EXPECT_TRUE(a.ReadToClose());
  ExpectServed();
}

// A stop that cannot run (the component lock is held elsewhere) makes ReStart give up after
// its wait instead of waiting for ever.
TEST_F(ActivationFixture, ReStartGivesUpWhenTheServerDoesNotStop)
{
  s.Server->SetActive(true);
  s.Server->ReStartTimeOut = 200;
  s.Server->EnterCS();
  s.Server->ReStart();
  EXPECT_TRUE(s.Log.Wait(std::string("exception ") + texts::ReStartGaveUp));
  EXPECT_TRUE(s.Server->GetActive());
  s.Server->LeaveCS();
  // The stop itself runs once the lock is free; nothing starts the server again.
  ASSERT_TRUE(WaitFor([&] { return Server->Shutdowns == 1; }));
  EXPECT_FALSE(s.Server->GetActive());
  EXPECT_EQ(Server->Startups, 1);
}

TEST_F(ActivationFixture, FailingStartIsAnExceptionEventAndLeavesTheServerStopped)
{
  net::TcpServer other;
  other.Bindings = {{"127.0.0.1", 0, net::IPVersion::IPv4}};
  other.OnExecute = [](net::TcpServerContext& context) { context.Disconnect(); };
  other.Start();
  s.Server->SetBindings(
      {{"127.0.0.1", other.ListeningBindings().at(0).Port, net::IPVersion::IPv4}});
  s.Server->Start();
  EXPECT_TRUE(s.Log.Wait("exception "));
  EXPECT_FALSE(s.Server->GetActive());
  EXPECT_EQ(Server->Startups, 0);
  EXPECT_EQ(s.Server->GetWatchDogMonitorSecret(), "");
  other.Stop();
}

TEST(ServerThreads, AreJoinedWhenTheServerIsDestroyed)
{
  for (int i = 0; i < 5; ++i) {
    LoopbackServer s;
    s.Server->Start();
    s.Server->ReStart();
    s.Server->Stop();
    s.Server->ReStart();
    // Destroyed at once: every thread still running is joined first.
  }
}

TEST(ServerThreadPool, IsTheListenersAtEveryActivation)
{
  LoopbackServer s;
  s.Server->ThreadPoolOptions.PoolSize = 4;
  s.Server->SetThreadPool(true);
  s.Start();
  EXPECT_EQ(s.Server->GetTCPServer().ThreadPoolSize, 4);
  for (int i = 1; i <= 3; ++i) {
    WSPeer peer(s.Port);
    peer.Client.Send(testing::EncodeFrame(1, "pooled " + std::to_string(i)));
    EXPECT_TRUE(s.Log.Wait("message pooled " + std::to_string(i)));
  }
  s.Server->SetActive(false);
  s.Server->SetThreadPool(false);
  s.Start();
  EXPECT_EQ(s.Server->GetTCPServer().ThreadPoolSize, 0);
}

// ---- Watchdog

TEST_F(ActivationFixture, WatchDogStartsAServerThatStoppedListening)
{
  s.Server->WatchDog.Enabled = true;
  s.Server->WatchDog.Interval = 1;
  s.Server->SetActive(true);
  // The listener stops behind the component's back.
  s.Server->GetTCPServer().Stop();
  ASSERT_TRUE(WaitFor([&] { return Server->Startups == 2; }, 15000));
  EXPECT_TRUE(s.Server->GetActive());
  ExpectServed();
}

TEST_F(ActivationFixture, MonitorThatGetsNoAnswerRestartsTheServer)
{
  s.Server->WatchDog.Enabled = true;
  s.Server->WatchDog.Interval = 1;
  s.Server->WatchDog.Monitor.Enabled = true;
  s.Server->WatchDog.Monitor.Timeout = 5;
  s.Server->OnTCPConnect = [](TvxrWSConnection*, bool& accept) { accept = false; };
  s.Server->SetActive(true);
  ASSERT_TRUE(WaitFor([&] { return Server->Startups >= 2; }, 20000));
  EXPECT_GE(Server->Shutdowns, 1);
}

TEST_F(ActivationFixture, MonitorThatIsAnsweredLeavesTheServerAlone)
{
  s.Server->WatchDog.Enabled = true;
  s.Server->WatchDog.Interval = 1;
  s.Server->WatchDog.Monitor.Enabled = true;
  std::atomic<int> accepted{0};
  s.Server->OnTCPConnect = [&](TvxrWSConnection*, bool&) { ++accepted; };
  s.Server->SetActive(true);
  ASSERT_TRUE(WaitFor([&] { return accepted >= 3; }, 20000));
  // Only the monitor connected: it saw no events and restarted nothing.
  EXPECT_EQ(Server->Startups, 1);
  EXPECT_EQ(Server->Shutdowns, 0);
  EXPECT_FALSE(s.Log.Has("connect "));
  EXPECT_FALSE(s.Log.Has("error"));
}

TEST(ServerWatchDogMonitor, EmptySecretMatchesNoConnection)
{
  LoopbackServer s;
  s.Server->Authentication.Enabled = true;
  s.Server->WatchDog.Enabled = true;
  s.Server->WatchDog.Monitor.Enabled = true;
  s.Start();
  s.Server->SetWatchDogMonitorSecret("");
  RawClient client(s.Port);
  client.Send(UpgradeRequest("/"));
  EXPECT_TRUE(client.ReadToClose());
  EXPECT_EQ(client.Received.rfind("HTTP/1.1 101 ", 0), std::string::npos);
  EXPECT_TRUE(s.Log.Wait("error Authentication Denied"));
}

}  // namespace
}  // namespace ferrowire
