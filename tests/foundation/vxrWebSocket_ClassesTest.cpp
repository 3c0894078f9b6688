// The WebSocket connection (write queues, pings with time-out, waiting for a reply,
// subscriptions) and the WebSocket component's event delivery, on the in-memory transport.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/foundation/vxrWebSocket_Classes.h"
#include "platform/net/MemoryIOHandler.h"
#include "platform/rtl/Clock.h"
#include "tests/support/MainThreadFixture.h"
#include "tests/support/WSFrames.h"
#include "tests/support/WSTestConnection.h"

namespace ferrowire {
namespace {

using testing::DecodeFrames;
using testing::EncodeFrame;
using testing::WSFrame;
using testing::WSTestConnection;

class Connection : public ::testing::Test {
 protected:
  std::vector<WSFrame> Sent()
  {
    TBytes written = Io->TakeWritten();
    return DecodeFrames(written);
  }

  // Waits (generously) until the connection has written something.
  bool WaitForWrite()
  {
    for (int i = 0; i < 10000 && Io->WrittenSize() == 0; ++i) rtl::SleepMs(1);
    return Io->WrittenSize() > 0;
  }

  std::shared_ptr<net::MemoryIOHandler> Io = std::make_shared<net::MemoryIOHandler>();
  std::shared_ptr<WSTestConnection> Conn = std::make_shared<WSTestConnection>(Io);
};

TEST_F(Connection, QueuedKindsGoOutByLevelAtTheFlush)
{
  Conn->QueueOptions.Text.Level = qmLevel2;
  Conn->QueueOptions.Ping.Level = qmLevel0;
  Conn->QueueOptions.Binary.Level = qmLevel1;
  Conn->WriteData("text");
  rtl::MemoryStream data(testing::Bytes("bin"));
  data.SetPosition(1);
  Conn->WriteData(data);
  EXPECT_EQ(data.Position(), 1);
  Conn->Ping("ping");
  EXPECT_EQ(Io->WrittenSize(), 0u);
  EXPECT_EQ(Conn->QueuedMessages(2), 1);

  Conn->DoFlushWriteQueues();
  const std::vector<WSFrame> sent = Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].OpCode, 9);
  EXPECT_EQ(sent[1].OpCode, 2);
  EXPECT_EQ(testing::Text(sent[1].Payload), "bin");
  EXPECT_EQ(sent[2].OpCode, 1);
  EXPECT_EQ(Conn->QueuedMessages(0) + Conn->QueuedMessages(1) + Conn->QueuedMessages(2), 0);
}

TEST_F(Connection, QueuedWhileNotEnabledWaitsForEnabledAndAFlush)
{
  Conn->Enabled = false;
  Conn->QueueOptions.Text.Level = qmLevel1;
  Conn->WriteData("early");
  Conn->DoFlushWriteQueues();
  EXPECT_EQ(Io->WrittenSize(), 0u);
  Conn->Enabled = true;
  EXPECT_EQ(Io->WrittenSize(), 0u);
  Conn->DoFlushWriteQueues();
  const std::vector<WSFrame> sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(testing::Text(sent[0].Payload), "early");
}

TEST_F(Connection, DisconnectedDiscardsQueuedMessages)
{
  Conn->QueueOptions.Text.Level = qmLevel0;
  Conn->WriteData("lost");
  Conn->SetDisconnected(true);
  EXPECT_EQ(Conn->QueuedMessages(0), 0);
  Conn->DoFlushWriteQueues();
  EXPECT_EQ(Io->WrittenSize(), 0u);
}

TEST_F(Connection, PingWithTimeOutWaitsForItsOwnPong)
{
  EXPECT_FALSE(Conn->Ping("now", 0));  // sent, not waited for
  ASSERT_EQ(Sent().size(), 1u);

  // The reader runs on this thread; the ping waits on another.
  for (const std::string text : {"x", ""}) {
    SCOPED_TRACE(text);
    auto answered = std::async(std::launch::async, [&] { return Conn->Ping(text, 10000); });
    ASSERT_TRUE(WaitForWrite());
    const std::vector<WSFrame> sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].OpCode, 9);
    Io->Feed(EncodeFrame(10, text));
    Conn->Pump(true);
    EXPECT_TRUE(answered.get());
  }
  // The same text again, and this time no pong comes: the earlier pong does not count.
  EXPECT_FALSE(Conn->Ping("x", 200));
  // An empty ping is not answered by the pong of another one.
  auto emptyPing = std::async(std::launch::async, [&] { return Conn->Ping("", 300); });
  ASSERT_TRUE(WaitForWrite());
  Io->Feed(EncodeFrame(10, "other"));
  Conn->Pump(true);
  EXPECT_FALSE(emptyPing.get());
}

TEST_F(Connection, WriteAndWaitDataReturnsTheFirstTextAfterTheCall)
{
  Io->Feed(EncodeFrame(1, "before"));
  Conn->Pump(true);
  EXPECT_EQ(Conn->WriteAndWaitData("q0", 0), "");
  Sent();
  auto reply =
      std::async(std::launch::async, [&] { return Conn->WriteAndWaitData("question", 10000); });
  ASSERT_TRUE(WaitForWrite());
  Io->Feed(EncodeFrame(1, "answer"));
  Io->Feed(EncodeFrame(1, "later"));
  Conn->Pump(true);
  EXPECT_EQ(reply.get(), "answer");
  EXPECT_EQ(Conn->WriteAndWaitData("unanswered", 100), "");
}

TEST_F(Connection, SubscriptionsCompareWithoutCase)
{
  std::vector<std::string> added, removed;
  Conn->OnSubscription = [&](TvxrWSConnection*, const std::string& s) { added.push_back(s); };
  Conn->OnUnSubscription = [&](TvxrWSConnection*, const std::string& s) { removed.push_back(s); };
  EXPECT_TRUE(Conn->Subscribed(""));
  Conn->DoSubscribe("news,Sport");
  EXPECT_TRUE(Conn->Subscribed("sport"));
  EXPECT_TRUE(Conn->Subscribed("weather,NEWS"));
  EXPECT_FALSE(Conn->Subscribed("weather"));
  Conn->DoSubscribe("news");
  EXPECT_EQ(added, (std::vector<std::string>{"news", "Sport"}));
  Conn->DoUnSubscribe("SPORT,weather");
  EXPECT_EQ(removed, (std::vector<std::string>{"SPORT"}));
  EXPECT_FALSE(Conn->Subscribed("sport"));
  EXPECT_EQ(Conn->Subscriptions.Count(), 1);
}

// ---------------------------------------------------------------------------------------------
// Component event delivery

class WSComponent : public testing::MainThreadTest {
 protected:
  void SetUp() override
  {
    testing::MainThreadTest::SetUp();
    Component = std::make_unique<TvxrWSComponent_Base>();
    Component->SetNotifyEvents(neAsynchronous);
    Component->OnConnect = [this](TvxrWSConnection* c) { Log.push_back("connect:" + Tag(c)); };
    Component->OnDisconnect = [this](TvxrWSConnection* c, int32_t code) {
      Log.push_back("disconnect:" + Tag(c) + ":" + std::to_string(code) +
                    (c->Freed ? ":freed" : ""));
    };
    Component->OnMessage = [this](TvxrWSConnection* c, const std::string& t) {
      Log.push_back("message:" + Tag(c) + ":" + t);
    };
    Component->OnBinary = [this](TvxrWSConnection* c, rtl::MemoryStream& d) {
      Log.push_back("binary:" + Tag(c) + ":" + testing::Text(d.Bytes()));
    };
    Component->OnFragmented = [this](TvxrWSConnection* c, rtl::MemoryStream& d, TOpcode op,
                                     bool cont) {
      Log.push_back("fragment:" + Tag(c) + ":" + testing::Text(d.Bytes()) + ":" +
                    std::to_string(op) + (cont ? ":more" : ":last"));
    };
    Component->OnError = [this](TvxrWSConnection* c, const std::string& e) {
      Log.push_back("error:" + Tag(c) + ":" + e);
    };
    Component->OnException = [this](TvxrWSConnection* c, const Exception& e) {
      Log.push_back("exception:" + Tag(c) + ":" + e.ClassName() + ":" + e.Message);
    };
  }

  void TearDown() override
  {
    Component.reset();
    testing::MainThreadTest::TearDown();
  }

  std::shared_ptr<WSTestConnection> NewConnection(const std::string& url)
  {
    auto c = std::make_shared<WSTestConnection>(std::make_shared<net::MemoryIOHandler>());
    c->URL = url;
    return c;
  }

  static std::string Tag(TvxrWSConnection* c) { return c == nullptr ? "-" : c->GetURL(); }

  // Runs work on another thread (the transport's) and waits for it.
  static void OnTransportThread(const std::function<void()>& work)
  {
    std::thread t(work);
    t.join();
  }

  bool PumpFor(size_t entries)
  {
    return PumpUntil([&] { return Log.size() >= entries; }, 10000);
  }

  std::unique_ptr<TvxrWSComponent_Base> Component;
  std::vector<std::string> Log;
};

TEST_F(WSComponent, QueuedEventsArriveOnTheMainThreadInOrder)
{
  auto a = NewConnection("a");
  OnTransportThread([&] {
    Component->DoNotifyConnect(a);
    a->MsgReceived = "one";
    Component->DoNotifyMessage(a);
    a->MsgReceived = "two";
    Component->DoNotifyMessage(a);
    a->MsgBinaryReceived.WriteString("raw");
    Component->DoNotifyBinary(a);
    rtl::MemoryStream part(testing::Bytes("frag"));
    Component->DoNotifyFragmented(a, part, opText, true);
  });
  EXPECT_TRUE(Log.empty());  // nothing runs before the main thread pumps
  ASSERT_TRUE(PumpFor(5));
  EXPECT_EQ(Log, (std::vector<std::string>{"connect:a", "message:a:one", "message:a:two",
                                           "binary:a:raw", "fragment:a:frag:1:more"}));
}

TEST_F(WSComponent, DisconnectCarriesTheCodeItWasRaisedWithThenFrees)
{
  auto a = NewConnection("a");
  a->CloseCode = 1001;
  OnTransportThread([&] { Component->DoNotifyDisconnect(a); });
  a->CloseCode = 4000;
  ASSERT_TRUE(PumpFor(1));
  EXPECT_EQ(Log, (std::vector<std::string>{"disconnect:a:1001"}));
  EXPECT_TRUE(a->Freed);

  Component->SetNotifyEvents(neNoSync);
  auto b = NewConnection("b");
  b->CloseCode = 1000;
  Component->DoNotifyDisconnect(b);
  EXPECT_EQ(Log.back(), "disconnect:b:1000");
  EXPECT_TRUE(b->Freed);
}

TEST_F(WSComponent, InternalAndSilencedConnectionsRaiseNothing)
{
  for (TwsNotifyEvent mode : {neNoSync, neAsynchronous}) {
    Component->SetNotifyEvents(mode);
    auto internal = NewConnection("internal");
    internal->IsInternal = true;
    Component->DoNotifyConnect(internal);
    internal->MsgReceived = "m";
    Component->DoNotifyMessage(internal);
    Component->DoNotifyBinary(internal);
    rtl::MemoryStream part;
    Component->DoNotifyFragmented(internal, part, opBinary, false);
    Component->DoNotifyError(internal);
    Component->DoNotifyException(internal);
    Component->DoNotifyDisconnect(internal);
    EXPECT_TRUE(internal->Freed);

    auto quiet = NewConnection("quiet");
    quiet->NotifyConnection = false;
    quiet->NotifyDisconnection = false;
    Component->DoNotifyConnect(quiet);
    Component->DoNotifyDisconnect(quiet);
    EXPECT_TRUE(quiet->Freed);
  }
  PumpUntil([] { return false; }, 50);
  EXPECT_TRUE(Log.empty());
}

TEST_F(WSComponent, ErrorsAndExceptionsReportThenDropThePeer)
{
  auto a = NewConnection("a");
  OnTransportThread([&] {
    Component->DoError(a, "bad frame");
    Component->DoException(a, "context", nullptr);
    const TvxrWSException e("");
    Component->DoException(nullptr, "no connection", &e);
  });
  ASSERT_TRUE(PumpFor(3));
  EXPECT_EQ(Log[0], "error:a:bad frame");
  EXPECT_EQ(Log[1], "exception:a:Exception:context");
  EXPECT_EQ(Log[2], "exception:-:TvxrWSException:no connection");
  EXPECT_EQ(a->PeerDrops, 1);
  EXPECT_TRUE(a->GetDisconnected());

  // Without handlers the peer is still dropped.
  Component->OnError = nullptr;
  Component->OnException = nullptr;
  auto b = NewConnection("b");
  Component->DoError(b, "x");
  EXPECT_EQ(b->PeerDrops, 1);
  auto c = NewConnection("c");
  Component->DoException(c, "y", nullptr);
  EXPECT_EQ(c->PeerDrops, 1);

  // Without a connection the error runs at once on the calling thread.
  Component->OnError = [this](TvxrWSConnection* conn, const std::string& e) {
    Log.push_back("error:" + Tag(conn) + ":" + e);
  };
  Component->DoError(nullptr, "now");
  EXPECT_EQ(Log.back(), "error:-:now");
}

// The connection's thread and the main thread may report errors of one connection at once (a
// write stall beside a failed write of the main thread): every report arrives, none torn.
TEST_F(WSComponent, ErrorsOfOneConnectionReportedFromTwoThreadsAtOnceAllArrive)
{
  Component->SetNotifyEvents(neNoSync);
  std::mutex lock;
  std::vector<std::string> texts;
  Component->OnError = [&](TvxrWSConnection*, const std::string& e) {
    const std::lock_guard hold(lock);
    texts.push_back(e);
  };
  auto a = NewConnection("a");
  constexpr int Each = 200;
  auto report = [&](const std::string& text) {
    for (int i = 0; i < Each; ++i) Component->DoError(a, text);
  };
  std::thread other(report, std::string(40, 'x'));
  report(std::string(40, 'y'));
  other.join();
  ASSERT_EQ(texts.size(), 2u * Each);
  for (const std::string& t : texts) {
    EXPECT_TRUE(t == std::string(40, 'x') || t == std::string(40, 'y')) << t;
  }
}

TEST_F(WSComponent, HeldBackMessagesAreDeliveredTextsFirst)
{
  Component->SetNotifyEvents(neNoSync);
  Component->SetQueueMessages(true);
  auto a = NewConnection("a");
  a->MsgReceived = "t1";
  Component->DoNotifyMessage(a);
  rtl::MemoryStream part(testing::Bytes("f"));
  Component->DoNotifyFragmented(a, part, opText, false);
  a->MsgBinaryReceived.WriteString("b1");
  Component->DoNotifyBinary(a);
  a->MsgReceived = "t2";
  Component->DoNotifyMessage(a);
  EXPECT_TRUE(Log.empty());
  Component->SetQueueMessages(false);
  EXPECT_EQ(Log, (std::vector<std::string>{"message:a:t1", "message:a:t2", "binary:a:b1",
                                           "fragment:a:f:1:last"}));

  Component->SetQueueMessages(true);
  Component->DoNotifyMessage(a);
  Component->QueueClear();
  Component->SetQueueMessages(false);
  EXPECT_EQ(Log.size(), 4u);
}

TEST_F(WSComponent, DestroyingTheComponentDropsQueuedEvents)
{
  auto a = NewConnection("a");
  OnTransportThread([&] {
    Component->DoNotifyConnect(a);
    a->MsgReceived = "m";
    Component->DoNotifyMessage(a);
    Component->DoNotifyDisconnect(a);
  });
  Component.reset();
  PumpUntil([] { return false; }, 50);
  EXPECT_TRUE(Log.empty());
  EXPECT_TRUE(a->Freed);
}

TEST_F(WSComponent, CodecMessagesReachTheComponentThroughTheConnectionHooks)
{
  // The relay the server and client components bind to each connection.
  auto a = NewConnection("a");
  a->OnMessage = [&](TvxrWSConnection* c, const std::string& text) {
    c->MsgReceived = text;
    Component->DoNotifyMessage(a);
  };
  a->OnBinary = [&](TvxrWSConnection* c, rtl::MemoryStream& data) {
    c->MsgBinaryReceived.Clear();
    c->MsgBinaryReceived.CopyFrom(data, 0);
    Component->DoNotifyBinary(a);
  };
  auto& io = static_cast<net::MemoryIOHandler&>(a->Handler());
  io.Feed(
      testing::Concat({EncodeFrame(1, "hello"), EncodeFrame(2, "bytes"), EncodeFrame(1, "bye")}));
  OnTransportThread([&] { a->Pump(true); });
  ASSERT_TRUE(PumpFor(3));
  EXPECT_EQ(Log, (std::vector<std::string>{"message:a:hello", "message:a:bye", "binary:a:bytes"}));
}

// A large text whose event waits for the main thread: while it is raised the input budget
// holds it and the queued event's copy of it, then the copy alone until it is delivered.
TEST_F(WSComponent, AQueuedCopyOfALargeMessageIsHeldUntilDelivered)
{
  constexpr int64_t Size = 200000;
  auto a = NewConnection("a");
  auto budget = std::make_shared<TvxrWSInputBudget>(int64_t{1} << 20);
  a->InputBudget = budget;
  a->OnMessage = [&](TvxrWSConnection* c, const std::string& text) {
    c->MsgReceived = text;
    Component->DoNotifyMessage(a);
  };
  auto& io = static_cast<net::MemoryIOHandler&>(a->Handler());
  io.Feed(EncodeFrame(1, std::string(Size, 'q')));
  OnTransportThread([&] { a->Pump(true); });
  // Twice the text, but for the last read of it, which its reader charges after the step.
  EXPECT_GT(budget->Peak(), 2 * Size - 64 * 1024);
  EXPECT_EQ(budget->Used(), Size);
  ASSERT_TRUE(PumpFor(1));
  EXPECT_EQ(Log, (std::vector<std::string>{"message:a:" + std::string(Size, 'q')}));
  EXPECT_EQ(budget->Used(), 0);
}

// The input budget of many connections: a growth that does not fit sheds the holders of more
// than the grower (the most first, the oldest among equals) until it fits, each asked once; a
// holder being shed grows no more; when shedding cannot make the room the growth is refused and
// nobody is shed; a small message holds nothing; every byte comes back.
TEST(InputBudget, ShedsTheLargestOrOldestHoldersOfMoreThanTheGrower)
{
  constexpr int64_t K = 1024;
  const struct {
    const char* Name;
    int64_t Limit;
    std::vector<int64_t> Held;  // by the holders 0, 1, ... in the order they came
    int64_t Then;               // the limit when the newcomer comes (0: the same)
    int64_t Grows;              // what a newcomer then holds
    bool Fits;
    std::vector<int> Shed;
  } cases[] = {
      {"largest", 1000 * K, {300 * K, 400 * K, 300 * K}, 0, 100 * K, true, {1}},
      {"oldest of equals", 600 * K, {300 * K, 300 * K}, 0, 100 * K, true, {0}},
      {"as many as needed", 900 * K, {300 * K, 200 * K, 400 * K}, 500 * K, 100 * K, true, {2, 0}},
      {"none larger", 600 * K, {300 * K, 300 * K}, 0, 300 * K, false, {}},
      {"not enough larger", 900 * K, {300 * K, 600 * K}, 400 * K, 350 * K, false, {}},
      {"room", 1000 * K, {300 * K}, 0, 700 * K, true, {}},
      {"small", 300 * K, {300 * K}, 0, 64 * K, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TvxrWSInputBudget budget(c.Limit);
    std::vector<int> holders(c.Held.size() + 1);
    std::vector<int> shed;
    for (size_t i = 0; i < c.Held.size(); ++i) {
      ASSERT_TRUE(budget.Hold(&holders[i], c.Held[i], [&shed, i] { shed.push_back(int(i)); }));
    }
    if (c.Then > 0) budget.SetLimit(c.Then);
    const int64_t before = budget.Used();
    int* newcomer = &holders.back();
    EXPECT_EQ(budget.Hold(newcomer, c.Grows, [&shed] { shed.push_back(-1); }), c.Fits);
    EXPECT_EQ(shed, c.Shed);
    const int64_t charged = c.Grows > TvxrWSInputBudget::SmallMessage ? c.Grows : 0;
    EXPECT_EQ(budget.Used(), before + (c.Fits ? charged : 0));
    for (int i : c.Shed) {
      EXPECT_TRUE(budget.IsShed(&holders[size_t(i)]));
      EXPECT_FALSE(budget.Hold(&holders[size_t(i)], c.Held[size_t(i)] + 1, nullptr));
    }
    for (int& h : holders) EXPECT_TRUE(budget.Hold(&h, 0, nullptr));
    EXPECT_EQ(budget.Used(), 0);
  }
}

// A growth that fits only with the room of a holder being shed: waiting on its thread, it goes
// on once that holder has given its share back (so the budget never holds both); asked not to
// wait, it is Short and holds nothing more until then; a holder that never gives its share back
// holds a waiting growth up only for the room wait, which then goes on as it would at once.
TEST(InputBudget, AGrowthWaitsForTheRoomBeingShed)
{
  using TRoom = TvxrWSInputBudget::TRoom;
  using TWait = TvxrWSInputBudget::TWait;
  constexpr int64_t K = 1024;
  for (const bool givesBack : {true, false}) {
    SCOPED_TRACE(givesBack ? "gives back" : "keeps");
    TvxrWSInputBudget budget(1000 * K);
    // Long enough for any machine when the holder gives back; short when it does not.
    budget.SetRoomWait(givesBack ? 600000 : 10);
    int holder = 0;
    int newcomer = 0;
    std::thread giver;
    ASSERT_TRUE(budget.Hold(&holder, 700 * K, [&] {
      if (givesBack) giver = std::thread([&] { budget.Hold(&holder, 0, nullptr); });
    }));
    EXPECT_EQ(budget.Grow(&newcomer, 500 * K, nullptr, TWait::Block), TRoom::Held);
    if (giver.joinable()) giver.join();
    EXPECT_EQ(budget.Peak(), givesBack ? 700 * K : 1200 * K);
    EXPECT_TRUE(budget.Hold(&holder, 0, nullptr));
    EXPECT_TRUE(budget.Hold(&newcomer, 0, nullptr));
    EXPECT_EQ(budget.Used(), 0);
  }
  TvxrWSInputBudget budget(1000 * K);
  int holder = 0;
  int newcomer = 0;
  ASSERT_TRUE(budget.Hold(&holder, 700 * K, [] {}));
  EXPECT_EQ(budget.Grow(&newcomer, 500 * K, nullptr, TWait::Ask), TRoom::Short);
  EXPECT_TRUE(budget.IsShed(&holder));
  EXPECT_EQ(budget.Used(), 700 * K);
  EXPECT_TRUE(budget.Hold(&holder, 0, nullptr));
  EXPECT_EQ(budget.Grow(&newcomer, 500 * K, nullptr, TWait::Ask), TRoom::Held);
  EXPECT_EQ(budget.Peak(), 700 * K);
}

}  // namespace
}  // namespace ferrowire
