// The TCP client component against real servers on loopback.

#include "lib/transport/vxrTCP_Client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <set>
#include <thread>

#include "platform/net/NetErrors.h"
#include "platform/rtl/MainThread.h"
#include "tests/net/NetTestSupport.h"
#include "tests/support/MainThreadFixture.h"
#include "tests/transport/TransportTestSupport.h"

namespace ferrowire {
namespace {

using net::testing::WaitUntil;
using testing::Bytes;
using testing::ScriptedServer;
using Strings = std::vector<std::string>;

// Names the calling thread so each recorded event shows where it was delivered, the main thread or
// any other.
const char* Where()
{
  return rtl::MainThread::IsCurrent() ? "main" : "other";
}

// Records the events of a client as "kind@thread" and the binary messages.
class Recorder {
 public:
  // Attach overwrites the client's four handlers; a test that later assigns one of them, such as
  // OnDisconnect, replaces the recorder's version for that event.
  void Attach(TvxrTCPCLient_Common& client)
  {
    // OnConnected runs inside the connect event, after it is recorded, so a test can configure the
    // new connection (end-of-frame markers) before any data is cut into messages.
    client.OnConnect = [this](TvxrTCPConnection* c) {
      Add("connect", c);
      if (OnConnected) OnConnected(c);
    };
    client.OnDisconnect = [this](TvxrTCPConnection* c) { Add("disconnect", c); };
    // Binary messages go to their own list and never into Events_ or Connections_, so Count and
    // Events ignore them.
    client.OnBinary = [this](TvxrTCPConnection* c, rtl::MemoryStream& data) {
      std::lock_guard lock(Mutex_);
      Binaries_.push_back(testing::Text(data));
      BinaryBytes_ += static_cast<size_t>(data.Size());
      (void)c;
    };
    client.OnException = [this](TvxrTCPConnection* c, const Exception& e) {
      // The middle part tells exceptions tied to a connection from those raised with a null one,
      // e.g. "exception:none:Connect timed out.@main".
      Add(std::string("exception:") + (c != nullptr ? "connection:" : "none:") + e.Message, c);
    };
  }

  Strings Events()
  {
    // Every reader takes the mutex because events may arrive on read threads while the test thread
    // polls.
    std::lock_guard lock(Mutex_);
    return Events_;
  }
  size_t Count(const std::string& prefix)
  {
    std::lock_guard lock(Mutex_);
    size_t n = 0;
    // rfind(prefix, 0) == 0 is a starts-with test, so Count("connect") never matches
    // "disconnect@main".
    for (const std::string& e : Events_) n += e.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  Strings Binaries()
  {
    std::lock_guard lock(Mutex_);
    return Binaries_;
  }
  size_t BinaryBytes()
  {
    std::lock_guard lock(Mutex_);
    return BinaryBytes_;
  }
  std::string AllBinary()
  {
    std::lock_guard lock(Mutex_);
    std::string all;
    for (const std::string& b : Binaries_) all += b;
    return all;
  }
  // One entry per event, in step with Events_, so index i is the connection reported by event i.
  std::vector<TvxrTCPConnection*> Connections()
  {
    std::lock_guard lock(Mutex_);
    return Connections_;
  }

  std::function<void(TvxrTCPConnection*)> OnConnected;

 private:
  void Add(const std::string& event, TvxrTCPConnection* c)
  {
    std::lock_guard lock(Mutex_);
    Events_.push_back(event + "@" + Where());
    Connections_.push_back(c);
  }

  std::mutex Mutex_;
  Strings Events_;
  Strings Binaries_;
  size_t BinaryBytes_ = 0;
  std::vector<TvxrTCPConnection*> Connections_;
};

// The component with its protected steps reachable and its handlers counted.
class TestClient : public TvxrTCPCLient_Base {
 public:
  // Loopback host; each test sets Port to its own server.
  TestClient() { Host = "127.0.0.1"; }
  // Runs the shut-down while this class's members and overrides still exist, since client threads
  // may still call DoAfterCommand or the timer overrides, which use Mutex_ and the counters.
  ~TestClient() override { DoDestroy(); }

  using TvxrTCPCLient_Common::DoStartHeartBeat;
  using TvxrTCPCLient_Common::DoStopHeartBeat;
  using TvxrTCPCLient_Common::HeartBeatRunning;
  using TvxrTCPCLient_Common::WatchDogAttempts;
  using TvxrTCPCLient_Common::WatchDogRunning;

  net::Socket* Socket()
  {
    const auto connection = GetConnection();
    // Walks from the connection down to the socket so settings can be read with getsockopt; null
    // while there is no connection.
    return connection ? connection->GetTCPConnection()->GetIOHandler()->GetSocket() : nullptr;
  }

  // Atomic because the timer ticks may come on a thread other than the test's.
  std::atomic<int> HeartBeats{0};
  std::atomic<int> WatchDogTicks{0};
  // The commands carried out, as "command@main" or "command@read" for a thread of the client
  // (the same thread each time, checked).
  Strings Commands()
  {
    std::lock_guard lock(Mutex_);
    return Commands_;
  }
  bool OneCommandThread()
  {
    std::lock_guard lock(Mutex_);
    return CommandThreads_.size() == 1;
  }

 protected:
  // Replaces the base heartbeat handling entirely; the tests only count ticks.
  void OnHeartBeatEvent(TvxrTimer*) override { ++HeartBeats; }
  void OnWatchDogEvent(TvxrTimer* sender) override
  {
    ++WatchDogTicks;
    // Defers to the base after counting, so the watchdog's own attempt counting and stopping still
    // run.
    TvxrTCPCLient_Base::OnWatchDogEvent(sender);
  }
  // Records each command with the kind of thread that ran it; the set of thread ids lets
  // OneCommandThread prove that every command ran on one thread.
  void DoAfterCommand(TvxrTCPCommands command) override
  {
    static const char* const names[] = {"none", "active", "notactive", "writebytes"};
    std::lock_guard lock(Mutex_);
    Commands_.push_back(std::string(names[command]) + "@" +
                        (rtl::MainThread::IsCurrent() ? "main" : "read"));
    CommandThreads_.insert(std::this_thread::get_id());
  }

 private:
  std::mutex Mutex_;
  Strings Commands_;
  std::set<std::thread::id> CommandThreads_;
};

// The fixture provides the main thread that events are synchronised to and that PumpUntil serves.
class TvxrTCPClientTest : public testing::MainThreadTest {};

// ---------------------------------------------------------------------------------------------
// Events

TEST_F(TvxrTCPClientTest, ConnectAndDisconnectEventsInEachDeliveryMode)
{
  struct Case {
    TwsNotifyEvent Mode;
    const char* PeerCloseThread;  // where the disconnect found by the read thread is delivered
  };
  for (const Case& c :
       {Case{neNoSync, "other"}, Case{neAsynchronous, "main"}, Case{neSynchronous, "main"}}) {
    SCOPED_TRACE(c.Mode);
    ScriptedServer server;
    Recorder recorder;
    TestClient client;
    client.SetNotifyEvents(c.Mode);
    client.Port = server.Port();
    recorder.Attach(client);

    // Connected by this thread, closed by this thread: both events here, nothing else.
    ASSERT_TRUE(client.Connect(5000));
    EXPECT_TRUE(client.GetActive());
    EXPECT_EQ(recorder.Events(), Strings{"connect@main"});
    EXPECT_TRUE(client.Disconnect(5000));
    // Drains anything queued for the main thread, so an asynchronously delivered disconnect would
    // also be seen.
    rtl::MainThread::ProcessPending();
    EXPECT_EQ(recorder.Events(), (Strings{"connect@main", "disconnect@main"}));
    EXPECT_FALSE(client.GetActive());
    EXPECT_EQ(client.GetConnection(), nullptr);

    // The peer closes: the read thread finds it; the graceful close follows as an exception
    // without connection.
    ASSERT_TRUE(client.Connect(5000));
    // The server finds its side of this connection by the client's local port and closes it.
    server.Context(client.GetConnection()->GetLocalPort())->Disconnect();
    // The graceful-close exception is the last event expected, so waiting for it waits for the
    // whole sequence.
    ASSERT_TRUE(PumpUntil([&] { return recorder.Count("exception") == 1; }, 10000))
        << recorder.Events().size();
    const std::string where = c.PeerCloseThread;
    // The disconnect comes before the exception, and both are delivered on the same thread.
    EXPECT_EQ(recorder.Events(),
              (Strings{"connect@main", "disconnect@main", "connect@main", "disconnect@" + where,
                       "exception:none:Connection closed gracefully.@" + where}));
    const auto connections = recorder.Connections();
    // Each connect and its disconnect report the same connection object.
    EXPECT_EQ(connections[0], connections[1]);
    EXPECT_EQ(connections[2], connections[3]);
    EXPECT_EQ(client.GetConnection(), nullptr);
    EXPECT_FALSE(client.GetActive());
  }
}

TEST_F(TvxrTCPClientTest, ADisconnectHandlerCanConnectAgain)
{
  for (const TwsNotifyEvent mode : {neNoSync, neAsynchronous, neSynchronous}) {
    SCOPED_TRACE(mode);
    ScriptedServer server;
    Recorder recorder;
    TestClient client;
    client.SetNotifyEvents(mode);
    client.Port = server.Port();
    recorder.Attach(client);
    std::atomic<bool> reconnected{false};
    // Replaces the recorder's handler, so disconnects are not recorded here; the exchange lets
    // only the first disconnect reconnect, and the final Disconnect does not start another round.
    client.OnDisconnect = [&](TvxrTCPConnection*) {
      if (!reconnected.exchange(true)) {
        EXPECT_TRUE(client.Connect(5000));
      }
    };
    ASSERT_TRUE(client.Connect(5000));
    server.Context(client.GetConnection()->GetLocalPort())->Disconnect();
    // A second connect event means the Connect made inside the disconnect handler completed.
    ASSERT_TRUE(PumpUntil([&] { return recorder.Count("connect") == 2; }, 10000));
    // The new connection is the client's and works; the old one is gone.
    ASSERT_TRUE(WaitUntil([&] { return client.GetConnection() != nullptr; }));
    EXPECT_TRUE(client.GetActive());
    client.WriteData(std::string("second"));
    EXPECT_TRUE(WaitUntil([&] { return server.Received() == "second"; }));
    EXPECT_TRUE(client.Disconnect(5000));
    EXPECT_EQ(recorder.Count("exception:connection"), 0u);
  }
}

// A handler that connects again and drops the new connection at once, while the disconnect
// notification of the old one is still running: the new connection is closed and reported.
TEST_F(TvxrTCPClientTest, ADisconnectHandlerCanConnectAndDisconnectAgain)
{
  for (const TwsNotifyEvent mode : {neNoSync, neAsynchronous, neSynchronous}) {
    SCOPED_TRACE(mode);
    ScriptedServer server;
    Recorder recorder;
    TestClient client;
    client.SetNotifyEvents(mode);
    client.Port = server.Port();
    recorder.Attach(client);
    std::atomic<int> disconnects{0};
    std::atomic<bool> handled{false};
    // The second disconnect, that of the connection made here, re-enters this handler with the
    // count at 2 and does nothing.
    client.OnDisconnect = [&](TvxrTCPConnection*) {
      if (++disconnects == 1) {
        EXPECT_TRUE(client.Connect(5000));
        EXPECT_TRUE(client.Disconnect(5000));
        EXPECT_EQ(client.GetConnection(), nullptr);
        handled = true;
      }
    };
    ASSERT_TRUE(client.Connect(5000));
    server.Context(client.GetConnection()->GetLocalPort())->Disconnect();
    ASSERT_TRUE(PumpUntil([&] { return handled && disconnects == 2; }, 10000));
    // Two server connections prove that the reconnect inside the handler really reached the
    // server.
    EXPECT_TRUE(WaitUntil([&] { return server.Connections() == 2; }));
    EXPECT_EQ(recorder.Count("connect"), 2u);
    EXPECT_EQ(client.GetConnection(), nullptr);
    EXPECT_FALSE(client.GetActive());
    EXPECT_EQ(recorder.Count("exception:connection"), 0u);
  }
}

TEST_F(TvxrTCPClientTest, ActiveSetWhileLoadingConnectsOnceLoaded)
{
  ScriptedServer server;
  Recorder recorder;
  TestClient client;
  recorder.Attach(client);
  client.Port = server.Port();
  client.BeginLoad();
  // Between BeginLoad and EndLoad, SetActive only stores the value; the connection is made by
  // EndLoad.
  client.SetActive(true);
  EXPECT_TRUE(client.GetActive());  // the stored value
  EXPECT_EQ(client.GetConnection(), nullptr);
  client.EndLoad();
  EXPECT_NE(client.GetConnection(), nullptr);
  EXPECT_EQ(recorder.Events(), Strings{"connect@main"});
}

TEST_F(TvxrTCPClientTest, ConnectAndDisconnectTimeOutsAndResults)
{
  ScriptedServer server;
  Recorder recorder;
  TestClient client;
  recorder.Attach(client);
  client.Port = server.Port();

  // Without a connection, a disconnect is done at once; with no time to wait it reports false.
  EXPECT_TRUE(client.Disconnect(1000));
  EXPECT_FALSE(client.Disconnect(0));
  // A zero time-out reports false although the connection is made.
  EXPECT_FALSE(client.Connect(0));
  EXPECT_NE(client.GetConnection(), nullptr);
  EXPECT_TRUE(client.GetActive());
  // Connecting again while connected changes nothing.
  EXPECT_TRUE(client.Connect(1000));
  EXPECT_EQ(recorder.Count("connect"), 1u);
  EXPECT_TRUE(WaitUntil([&] { return server.Connections() == 1; }));
  // Disconnect(0) reports false, yet the connection is gone and one disconnect event was recorded:
  // the close still happens.
  EXPECT_FALSE(client.Disconnect(0));
  EXPECT_EQ(client.GetConnection(), nullptr);
  EXPECT_EQ(recorder.Count("disconnect"), 1u);
  EXPECT_EQ(recorder.Count("exception"), 0u);
}

TEST_F(TvxrTCPClientTest, AFailedConnectReturnsFalseWithAnExceptionEvent)
{
  struct FullListener {
    // Fills the listener's queue with sockets until one connect times out within 300 ms; a later
    // connect to it then waits instead of being refused, which gives the time-out case.
    FullListener()
    {
      Listener = net::testing::Listen(net::IPVersion::IPv4, 0);
      for (int i = 0; i < 16; ++i) {
        auto filler = std::make_unique<net::Socket>(net::IPVersion::IPv4);
        try {
          filler->Connect(Listener->LocalAddress(), 300);
        } catch (const net::ConnectTimeoutError&) {
          return;  // the queue is full: a further connect waits
        }
        Fillers.push_back(std::move(filler));
      }
      // Failing when the queue never fills keeps the time-out case from silently testing something
      // else.
      throw std::runtime_error("the listen queue never filled");
    }
    std::unique_ptr<net::Socket> Listener;
    std::vector<std::unique_ptr<net::Socket>> Fillers;
  };
  FullListener full;

  struct Case {
    const char* Name;
    uint16_t Port;
    int32_t ConnectTimeout;
    std::string Message;  // the start of the exception's message
  };
  // A free port with nothing listening gives the refused case; the full listener with a 300 ms
  // ConnectTimeout gives the time-out case.
  const Case cases[] = {
      {"refused", net::testing::FreePort(), 0, "Socket error 111 (connect): Connection refused"},
      {"time-out", full.Listener->LocalAddress().Port(), 300, "Connect timed out."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Recorder recorder;
    TestClient client;
    recorder.Attach(client);
    client.Port = c.Port;
    client.ConnectTimeout = c.ConnectTimeout;
    // Connect reports false even with 5000 ms to wait, because the attempt itself failed.
    EXPECT_FALSE(client.Connect(5000));
    EXPECT_FALSE(client.GetActive());
    EXPECT_EQ(client.GetConnection(), nullptr);
    // Delivered before Connect returned (raised on this, the main thread).
    const Strings events = recorder.Events();
    ASSERT_EQ(events.size(), 1u);
    // Only the start of the message is compared, so text after it does not matter.
    EXPECT_EQ(events[0].rfind("exception:none:" + c.Message, 0), 0u) << events[0];
  }

  // A name that does not resolve fails the same way.
  Recorder recorder;
  TestClient client;
  recorder.Attach(client);
  // A name under the reserved .invalid domain never resolves, so the failure comes from the name
  // lookup.
  client.Host = "no-such-host.invalid";
  EXPECT_FALSE(client.Connect(5000));
  EXPECT_EQ(recorder.Count("exception:none:"), 1u);
}

TEST_F(TvxrTCPClientTest, ConnectOnTheMainThreadKeepsServingWorkSentToIt)
{
  // A connect that waits (its listener's queue is full) while another thread waits for the
  // main thread, as an event synchronised with the main thread does.
  auto listener = net::testing::Listen(net::IPVersion::IPv4, 0);
  std::vector<std::unique_ptr<net::Socket>> fillers;
  for (int i = 0; i < 16; ++i) {
    auto filler = std::make_unique<net::Socket>(net::IPVersion::IPv4);
    try {
      filler->Connect(listener->LocalAddress(), 300);
    } catch (const net::ConnectTimeoutError&) {
      break;
    }
    fillers.push_back(std::move(filler));
  }
  TestClient client;
  client.Port = listener->LocalAddress().Port();
  // Long enough that the other thread's Send is certain to be issued while Connect is still
  // waiting.
  client.ConnectTimeout = 3000;
  std::atomic<bool> connectEnded{false};
  std::atomic<bool> servedDuringConnect{false};
  // Send blocks until the main thread runs the work; it counts as served during the connect only
  // if it ran before connectEnded was set, which shows Connect keeps serving main-thread work
  // while it waits.
  std::thread sender([&] {
    const bool ran = rtl::MainThread::Send([] {});
    servedDuringConnect = ran && !connectEnded;
  });
  EXPECT_FALSE(client.Connect(5000));
  connectEnded = true;
  sender.join();
  EXPECT_TRUE(servedDuringConnect);
}

// ---------------------------------------------------------------------------------------------
// Messages

TEST_F(TvxrTCPClientTest, DeliversMessagesCutAtTheEndOfFrameMarker)
{
  ScriptedServer server;
  Recorder recorder;
  TestClient client;
  recorder.Attach(client);
  // Set inside the connect event, before reading starts, so the first bytes are already cut by the
  // CR LF marker; each message keeps its marker.
  recorder.OnConnected = [](TvxrTCPConnection* c) {
    c->TCPEndOfFrameScanBuffer = eofScanAllBytes;
    c->AddTCPEndOfFrame('\r');
    c->AddTCPEndOfFrame('\n');
  };
  client.Port = server.Port();
  ASSERT_TRUE(client.Connect(5000));
  ASSERT_TRUE(WaitUntil([&] { return server.Latest() != nullptr; }));

  // Pumps until enough messages arrived, then compares the whole list, so an extra, missing or
  // reordered message fails.
  auto expectBinaries = [&](const Strings& expected) {
    EXPECT_TRUE(PumpUntil([&] { return recorder.Binaries().size() >= expected.size(); }, 10000));
    EXPECT_EQ(recorder.Binaries(), expected);
  };
  server.Write("A\r\nB\r\nC");
  // "C" has no marker yet and is held back until the next write completes it.
  expectBinaries({"A\r\n", "B\r\n"});
  server.Write("\r\n");
  expectBinaries({"A\r\n", "B\r\n", "C\r\n"});
  // A marker split over separate writes.
  server.Write("D");
  server.Write("E\r");
  // The pause makes the two halves of the marker likely to arrive in separate reads.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  server.Write("\nF\r\n");
  expectBinaries({"A\r\n", "B\r\n", "C\r\n", "DE\r\n", "F\r\n"});
  // Many messages in one write arrive whole and in order.
  std::string many;
  Strings expected = recorder.Binaries();
  for (int i = 0; i < 500; ++i) {
    many += "line " + std::to_string(i) + "\r\n";
    expected.push_back("line " + std::to_string(i) + "\r\n");
  }
  server.Write(many);
  expectBinaries(expected);
}

TEST_F(TvxrTCPClientTest, BinaryDataMakesTheRoundTripWhole)
{
  ScriptedServer server(/*echo=*/true);
  Recorder recorder;
  TestClient client;
  recorder.Attach(client);
  client.Port = server.Port();
  ASSERT_TRUE(client.Connect(5000));

  TBytes data(1 << 20);
  // The pattern varies with the position, so a dropped, repeated or misplaced chunk changes the
  // received content.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 251);
  client.WriteData(data);
  client.WriteData(std::string("h\xc3\xa9llo"));
  // The second write is six bytes long, hence the + 6.
  const size_t total = data.size() + 6;
  ASSERT_TRUE(PumpUntil([&] { return recorder.BinaryBytes() >= total; }, 20000));
  EXPECT_EQ(recorder.AllBinary(), std::string(data.begin(), data.end()) + "h\xc3\xa9llo");
  // The echo server returns everything, so bytes sent and bytes received both equal the total.
  EXPECT_EQ(client.GetConnection()->SendBytes, static_cast<int64_t>(total));
  EXPECT_EQ(client.GetConnection()->RecBytes, static_cast<int64_t>(total));

  // Writes without a connection are ignored.
  ASSERT_TRUE(client.Disconnect(5000));
  client.WriteData(Bytes("lost"));
  EXPECT_EQ(recorder.Count("exception"), 0u);
}

TEST_F(TvxrTCPClientTest, CutsMessagesByTheirOwnLengthWithACallersRule)
{
  // Messages with a 20-byte header whose bytes 2 and 3 give the length of the rest.
  auto message = [](uint8_t type, size_t length) {
    std::string m(20, '\0');
    m[0] = static_cast<char>(type);
    m[2] = static_cast<char>(length >> 8);
    m[3] = static_cast<char>(length & 0xff);
    return m + std::string(length, static_cast<char>('a' + type));
  };
  ScriptedServer server;
  Recorder recorder;
  TestClient client;
  recorder.Attach(client);
  client.SetNotifyEvents(neNoSync);
  // Returns 0 while fewer than 20 bytes are present, otherwise the header plus the big-endian
  // length in bytes 2 and 3; message(3, 1000) stores 0x03 and 0xE8, giving 20 + 1000 = 1020.
  client.FrameLength = [](const uint8_t* data, size_t size) -> size_t {
    if (size < 20) return 0;
    return 20 + (static_cast<size_t>(data[2]) << 8 | data[3]);
  };
  client.Port = server.Port();
  ASSERT_TRUE(client.Connect(5000));
  ASSERT_TRUE(WaitUntil([&] { return server.Latest() != nullptr; }));

  // message(2, 0) is a header without a body, so a message of exactly 20 bytes is covered too.
  const Strings messages = {message(1, 8), message(2, 0), message(3, 1000), message(4, 12)};
  // The first write holds two whole messages plus 10 bytes of the third, too few even for its
  // header; the rest of the third arrives in two more writes, the last one carrying the fourth
  // message.
  server.Write(messages[0] + messages[1] + messages[2].substr(0, 10));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  server.Write(messages[2].substr(10, 500));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  server.Write(messages[2].substr(510) + messages[3]);
  // With neNoSync the messages are recorded on the read thread, so a plain wait is enough.
  ASSERT_TRUE(WaitUntil([&] { return recorder.Binaries().size() == messages.size(); }));
  EXPECT_EQ(recorder.Binaries(), messages);
}

TEST_F(TvxrTCPClientTest, AMessagePastTheLimitIsAnErrorThatDropsThePeer)
{
  ScriptedServer server;
  Recorder recorder;
  TestClient client;
  recorder.Attach(client);
  recorder.OnConnected = [](TvxrTCPConnection* c) {
    c->TCPEndOfFrameScanBuffer = eofScanAllBytes;
    c->AddTCPEndOfFrame('\n');
  };
  // Data that reaches past 1000 bytes without an end-of-frame marker is the error case below.
  client.MaxPendingBytes = 1000;
  client.Port = server.Port();
  ASSERT_TRUE(client.Connect(5000));
  ASSERT_TRUE(WaitUntil([&] { return server.Latest() != nullptr; }));
  // "ok\n" is delivered whole; the 4000 bytes after it never reach a marker and pass the limit.
  server.Write("ok\n" + std::string(4000, 'x'));
  ASSERT_TRUE(PumpUntil([&] { return recorder.Count("disconnect") == 1; }, 10000));
  EXPECT_EQ(recorder.Binaries(), Strings{"ok\n"});
  EXPECT_EQ(
      recorder.Events(),
      (Strings{
          "connect@main",
          "exception:connection:A received message is longer than the limit of 1000 bytes.@main",
          "disconnect@main"}));
  EXPECT_FALSE(client.GetActive());
  // The client drops the connection, and the server's side sees it closed.
  ASSERT_TRUE(WaitUntil([&] { return !server.Latest()->Connected(); }));
}

// ---------------------------------------------------------------------------------------------
// Errors on the read thread

TEST_F(TvxrTCPClientTest, APeerResetIsReportedAndTheClientConnectsAgain)
{
  ScriptedServer server;
  Recorder recorder;
  TestClient client;
  recorder.Attach(client);
  client.Port = server.Port();
  ASSERT_TRUE(client.Connect(5000));
  ASSERT_TRUE(WaitUntil([&] { return server.Latest() != nullptr; }));
  // An abortive close makes the client's read fail with a socket error instead of a graceful
  // close.
  server.Latest()->Handler().AbortiveClose();
  ASSERT_TRUE(PumpUntil([&] { return recorder.Count("disconnect") == 1; }, 10000));
  const Strings events = recorder.Events();
  // connect, the exception on the connection and the disconnect, in that order.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].rfind("exception:connection:Socket error 104", 0), 0u) << events[1];
  EXPECT_EQ(events[2], "disconnect@main");
  EXPECT_FALSE(client.GetActive());

  // After a reset the same client connects again and its new connection carries data.
  ASSERT_TRUE(client.Connect(5000));
  EXPECT_EQ(recorder.Count("connect"), 2u);
  ASSERT_TRUE(WaitUntil([&] { return server.Connections() == 2; }));
  client.WriteData(std::string("again"));
  EXPECT_TRUE(WaitUntil([&] { return server.Received() == "again"; }));
}

// ---------------------------------------------------------------------------------------------
// Command mode

TEST_F(TvxrTCPClientTest, TheCommandModeDoesAllSocketWorkOnTheReadThread)
{
  ScriptedServer server;
  Recorder recorder;
  TestClient client;
  recorder.Attach(client);
  client.Port = server.Port();
  // In this mode the socket work is done by commands run on the client's read thread.
  client.TCPMode = tcpmCommands;

  client.AddCommand(tcmActive);
  ASSERT_TRUE(PumpUntil([&] { return recorder.Count("connect") == 1; }, 10000));
  // The queued bytes are written by a writebytes command on that thread.
  client.AddBytes(Bytes("hello"));
  // tcmNone adds no entry to Commands.
  client.AddCommand(tcmNone);
  client.AddCommand(tcmNotActive);
  ASSERT_TRUE(PumpUntil([&] { return recorder.Count("disconnect") == 1; }, 10000));
  EXPECT_TRUE(WaitUntil([&] { return server.Received() == "hello"; }));
  // A second round on the same read thread.
  client.AddCommand(tcmActive);
  ASSERT_TRUE(PumpUntil([&] { return recorder.Count("connect") == 2; }, 10000));
  // Queued while connected: carried out once, not twice.
  client.AddCommand(tcmActive);
  client.AddCommand(tcmNotActive);
  client.AddCommand(tcmNotActive);
  ASSERT_TRUE(PumpUntil([&] { return recorder.Count("disconnect") == 2; }, 10000));
  // Five entries: tcmNone adds none, and neither do the second tcmActive and the repeated
  // tcmNotActive queued while they changed nothing.
  ASSERT_TRUE(WaitUntil([&] { return client.Commands().size() == 5; }));
  EXPECT_EQ(client.Commands(), (Strings{"active@read", "writebytes@read", "notactive@read",
                                        "active@read", "notactive@read"}));
  // Both rounds ran on the same single thread.
  EXPECT_TRUE(client.OneCommandThread());
  EXPECT_TRUE(WaitUntil([&] { return server.Connections() == 2; }));
  EXPECT_EQ(recorder.Count("exception"), 0u);
}

TEST_F(TvxrTCPClientTest, AChangedModeTakesEffectAtTheNextActivation)
{
  ScriptedServer server;
  Recorder recorder;
  TestClient client;
  recorder.Attach(client);
  client.Port = server.Port();
  ASSERT_TRUE(client.Connect(5000));
  ASSERT_TRUE(client.Disconnect(5000));
  client.TCPMode = tcpmCommands;
  client.AddCommand(tcmActive);
  ASSERT_TRUE(PumpUntil([&] { return recorder.Count("connect") == 2; }, 10000));
  // The mode is read at activation, so the connection still running in command mode closes through
  // the queued command below.
  client.TCPMode = tcpmDefault;
  client.AddCommand(tcmNotActive);
  ASSERT_TRUE(PumpUntil([&] { return recorder.Count("disconnect") == 2; }, 10000));
  ASSERT_TRUE(WaitUntil([&] { return client.Commands().size() == 2; }));
  // The next activation is back in the default mode, on this thread.
  ASSERT_TRUE(client.Connect(5000));
  EXPECT_EQ(recorder.Count("connect"), 3u);
  // The last Connect ran on the main thread and added no command entries.
  EXPECT_EQ(client.Commands(), (Strings{"active@read", "notactive@read"}));
  EXPECT_TRUE(client.OneCommandThread());
}

// ---------------------------------------------------------------------------------------------
// Shut-down

TEST_F(TvxrTCPClientTest, DestroyedWhileConnectedItStopsCleanly)
{
  struct Case {
    TwsNotifyEvent Mode;
    TvxrTCPMode TCPMode;
  };
  const Case cases[] = {{neNoSync, tcpmDefault},
                        {neAsynchronous, tcpmDefault},
                        {neSynchronous, tcpmDefault},
                        {neAsynchronous, tcpmCommands},
                        {neSynchronous, tcpmCommands}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.Mode) + "/" + std::to_string(c.TCPMode));
    ScriptedServer server;
    Recorder recorder;
    std::atomic<bool> streaming{true};
    // Thread count before the client exists, so the check after destruction can see that its
    // threads have ended.
    const int baseline = net::testing::ThreadCount();
    auto client = std::make_unique<TestClient>();
    recorder.Attach(*client);
    client->SetNotifyEvents(c.Mode);
    client->TCPMode = c.TCPMode;
    client->Port = server.Port();
    ASSERT_TRUE(client->Connect(5000));
    ASSERT_TRUE(WaitUntil([&] { return server.Latest() != nullptr; }));
    // The server keeps the read thread busy.
    std::thread writer([&, context = server.Latest()] {
      try {
        while (streaming) context->Handler().Write(std::string(4096, 'w'));
      } catch (const Exception&) {
      }
    });
    // Waits until a good deal of data has arrived, so the read thread is busy reading when the
    // client is destroyed.
    ASSERT_TRUE(PumpUntil([&] { return recorder.BinaryBytes() > 100000; }, 10000));
    const Strings before = recorder.Events();
    client.reset();
    // Nothing is delivered afterwards, and the client's threads are gone.
    rtl::MainThread::ProcessPending();
    // ProcessPending ran first, so an event queued for the main thread during destruction would
    // show up here.
    EXPECT_EQ(recorder.Events(), before);
    EXPECT_TRUE(
        WaitUntil([&] { return net::testing::ThreadCount() <= baseline + 1; }));  // + the writer
    streaming = false;
    writer.join();
  }
}

// The read thread of a connection whose disconnect handler connected again is let go, and
// still runs in the component after the handler has returned: the component's destruction
// waits for it.
TEST_F(TvxrTCPClientTest, DestructionWaitsForALetGoReadThreadStillInTheComponent)
{
  // Shared with the client, so the read thread may look at it whatever became of the client.
  struct Probe {
    std::atomic<bool> InTail{false};
    std::atomic<bool> Deleting{false};
    std::atomic<bool> Deleted{false};
    std::atomic<bool> DeletedMeanwhile{false};
    std::atomic<bool> Done{false};
  };
  class TailClient : public TestClient {
   public:
    explicit TailClient(std::shared_ptr<Probe> probe) : Probe_(std::move(probe)) {}
    ~TailClient() override { DoDestroy(); }

   protected:
    void DoTCPDisconnected() override
    {
      TestClient::DoTCPDisconnected();
      // Only the first call on a thread other than the main one is held; later calls, and any on
      // the main thread, return at once.
      if (rtl::MainThread::IsCurrent() || Probe_->InTail.exchange(true)) return;
      // The let-go read thread, its handler done: it stays in the component a while once the
      // owner has begun to delete it.
      const std::shared_ptr<Probe> probe = Probe_;
      (void)WaitUntil([&] { return probe->Deleting.load(); });
      // If destruction waits for this thread, Deleted cannot become true within 300 ms, so
      // DeletedMeanwhile stays false.
      probe->DeletedMeanwhile = WaitUntil([&] { return probe->Deleted.load(); }, 300);
      probe->Done = true;
    }

   private:
    const std::shared_ptr<Probe> Probe_;
  };

  ScriptedServer server;
  const auto probe = std::make_shared<Probe>();
  auto client = std::make_unique<TailClient>(probe);
  client->SetNotifyEvents(neNoSync);
  client->Port = server.Port();
  std::atomic<int> disconnects{0};
  // Reconnects from inside the first disconnect only; the old connection's read thread then goes
  // on into DoTCPDisconnected.
  client->OnDisconnect = [&, c = client.get()](TvxrTCPConnection*) {
    if (++disconnects == 1) {
      EXPECT_TRUE(c->Connect(5000));
    }
  };
  ASSERT_TRUE(client->Connect(5000));
  server.Context(client->GetConnection()->GetLocalPort())->Disconnect();
  // The let-go read thread is now held inside the component.
  ASSERT_TRUE(WaitUntil([&] { return probe->InTail.load(); }));
  probe->Deleting = true;
  client.reset();
  probe->Deleted = true;
  // Done was already true when reset returned, so the destruction waited for the held thread.
  EXPECT_TRUE(probe->Done);
  EXPECT_FALSE(probe->DeletedMeanwhile);
  // Destroying the reconnected client raised no further disconnect event.
  EXPECT_EQ(disconnects, 1);
}

// ---------------------------------------------------------------------------------------------
// Settings

TEST_F(TvxrTCPClientTest, SocketSettingsAreAppliedToTheConnection)
{
  ScriptedServer server;
  struct Case {
    const char* Name;
    bool KeepAlive;
    bool UseNagle;
    int32_t WriteTimeout;
    int32_t ReadTimeout;
    TwsTLSVersions Version;
    int ExpectedReadTimeout;
  };
  // The expected read time-out follows ReadTimeout, except that TLS 1.3 chosen with no read
  // time-out gives the handler 100.
  const Case cases[] = {
      {"keep-alive, no Nagle, send time-out", true, false, 1500, -1, tlsUndefined, -1},
      {"defaults", false, false, 0, -1, tls1_2, -1},
      {"Nagle on, read time-out", false, true, 0, 2500, tlsUndefined, 2500},
      {"TLS 1.3 without a read time-out", false, false, 0, -1, tls1_3, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TestClient client;
    client.Port = server.Port();
    client.GetTCPKeepAlive().Enabled = c.KeepAlive;
    // Set in milliseconds; the socket reports keep-alive idle and interval in seconds, so 30000
    // and 2000 read back as 30 and 2.
    client.GetTCPKeepAlive().Time = 30000;
    client.GetTCPKeepAlive().Interval = 2000;
    client.UseNagle = c.UseNagle;
    client.WriteTimeout = c.WriteTimeout;
    client.ReadTimeout = c.ReadTimeout;
    client.TLSOptions.Version = c.Version;
    ASSERT_TRUE(client.Connect(5000));
    const int fd = client.Socket()->Handle();
    auto option = [fd](int level, int name) {
      int value = -1;
      socklen_t size = sizeof(value);
      EXPECT_EQ(getsockopt(fd, level, name, &value, &size), 0);
      return value;
    };
    EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), c.KeepAlive ? 1 : 0);
    if (c.KeepAlive) {
      EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 30);
      EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 2);
    }
    // Turning Nagle off is TCP_NODELAY set to 1.
    EXPECT_EQ(option(IPPROTO_TCP, TCP_NODELAY), c.UseNagle ? 0 : 1);
    timeval sendTimeout{};
    socklen_t size = sizeof(sendTimeout);
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, &size), 0);
    // The send time-out is read back in milliseconds: 1500 is 1 s plus 500000 µs, and 0 matches a
    // WriteTimeout of 0.
    EXPECT_EQ(sendTimeout.tv_sec * 1000 + sendTimeout.tv_usec / 1000, c.WriteTimeout);
    EXPECT_EQ(client.GetConnection()->GetTCPConnection()->GetIOHandler()->ReadTimeout(),
              c.ExpectedReadTimeout);
  }

  // The defaults the component sets.
  TestClient fresh;
  EXPECT_EQ(fresh.Port, 80);
  EXPECT_EQ(fresh.GetProxy().Port, 8080);
  EXPECT_EQ(fresh.GetWatchDog().Interval, 10);
  EXPECT_EQ(fresh.GetTCPKeepAlive().Time, 7200000);
  EXPECT_EQ(fresh.GetTCPKeepAlive().Interval, 1000);
  EXPECT_EQ(fresh.GetHeartBeat().Interval, 60);
  EXPECT_EQ(fresh.ReadTimeout, -1);
  EXPECT_EQ(fresh.LingerState, -1);
  EXPECT_EQ(fresh.TCPMode, tcpmDefault);
}

TEST_F(TvxrTCPClientTest, TLSRunsTheChosenEngineOrTheHandlerSupplied)
{
  ScriptedServer server(/*echo=*/true);

  // The system provider's handler runs its handshake: against a server that only echoes, its
  // own hello comes back and the activation fails with the provider's error.
  {
    Recorder recorder;
    TestClient client;
    recorder.Attach(client);
    client.Port = server.Port();
    client.TLS = true;
    client.TLSOptions.IOHandler = iohSChannel;
    EXPECT_FALSE(client.Connect(5000));
    EXPECT_EQ(recorder.Events(),
              Strings{"exception:none:SChannel initialization error: InitializeSecurityContext "
                      "returns 80090326@main"});
  }

  // A handler supplied by the application is used as it is.
  class AgreedHandler : public net::SocketIOHandler {
   public:
    using net::SocketIOHandler::SocketIOHandler;
    std::string ALPNProtocol() const override { return "h2"; }
  };
  Recorder recorder;
  TestClient client;
  recorder.Attach(client);
  client.Port = server.Port();
  client.TLS = true;
  int made = 0;
  int asked = 0;
  int afterCreate = 0;
  // Asked once for the connect made with TLS on; the factory it assigns builds the handler around
  // the plain socket.
  client.OnSSLGetHandler = [&](TvxrComponent_Base* sender, TwsSSLHandler type,
                               TvxrTLSHandler& handler) {
    EXPECT_EQ(sender, &client);
    EXPECT_EQ(type, sslClient);
    ++asked;
    handler = [&made](std::unique_ptr<net::Socket> socket) {
      ++made;
      return std::make_shared<AgreedHandler>(std::move(socket));
    };
  };
  client.OnSSLAfterCreateHandler = [&](TvxrComponent_Base*, TwsSSLHandler, const TvxrTLSHandler&) {
    ++afterCreate;
  };
  ASSERT_TRUE(client.Connect(5000));
  // The ALPN answer comes from the supplied handler's override, through the connection.
  EXPECT_EQ(client.GetConnection()->GetALPNProtocol(), "h2");
  client.WriteData(std::string("through"));
  ASSERT_TRUE(PumpUntil([&] { return recorder.AllBinary() == "through"; }, 10000));
  ASSERT_TRUE(client.Disconnect(5000));
  // Switched off, the plain socket handler is back.
  client.TLS = false;
  ASSERT_TRUE(client.Connect(5000));
  EXPECT_EQ(client.GetConnection()->GetALPNProtocol(), "");
  // One handler made and one request, both for the first connect; the connect without TLS asked
  // for nothing, and the after-create event was not raised for a supplied handler.
  EXPECT_EQ(made, 1);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(afterCreate, 0);
}

TEST_F(TvxrTCPClientTest, TrafficIsLoggedWhenTheLogFileIsOn)
{
  net::testing::TempFolder folder;
  ScriptedServer server(/*echo=*/true);
  Recorder recorder;
  TestClient client;
  recorder.Attach(client);
  client.Port = server.Port();
  client.GetLogFile().Enabled = true;
  client.GetLogFile().FileName = (folder.Path() / "traffic.log").string();
  // With throttling on, the data passes through the throttle as well as the log.
  client.GetThrottle().Enabled = true;  // chained in front of the log, without a rate: no limit
  ASSERT_TRUE(client.Connect(5000));
  client.WriteData(std::string("ping"));
  ASSERT_TRUE(PumpUntil([&] { return recorder.AllBinary() == "ping"; }, 10000));
  ASSERT_TRUE(client.Disconnect(5000));
  // The log is read only after Disconnect.
  const std::string log = net::testing::ReadFile(client.GetLogFile().FileName);
  EXPECT_NE(log.find("Sent "), std::string::npos) << log;
  // The sent payload line is directly followed by a Recv entry, and the file ends with the
  // received payload.
  EXPECT_NE(log.find(": ping\r\nRecv "), std::string::npos) << log;
  EXPECT_EQ(log.substr(log.size() - 8), ": ping\r\n") << log;
}

// ---------------------------------------------------------------------------------------------
// Timers

TEST_F(TvxrTCPClientTest, TheWatchDogCountsItsAttemptsAfterAFailedActivationThenStops)
{
  Recorder recorder;
  TestClient client;
  recorder.Attach(client);
  // Nothing listens on a free port, so each activation fails.
  client.Port = net::testing::FreePort();
  client.GetWatchDog().Enabled = true;
  client.GetWatchDog().Interval = 1;
  client.GetWatchDog().Attempts = 3;
  EXPECT_FALSE(client.Connect(5000));
  EXPECT_EQ(recorder.Count("exception"), 1u);
  // The failed activation started the watchdog.
  EXPECT_TRUE(client.WatchDogRunning());
  // The ticks come on this thread (queued) and reconnect nothing.
  ASSERT_TRUE(PumpUntil([&] { return !client.WatchDogRunning(); }, 20000));
  // It stops on its own after the configured three ticks, each counted by the base handler.
  EXPECT_EQ(client.WatchDogTicks, 3);
  EXPECT_EQ(client.WatchDogAttempts(), 3);
  EXPECT_EQ(recorder.Count("exception"), 1u);
  EXPECT_EQ(recorder.Count("connect"), 0u);

  // A deactivation stops it; a successful activation does not start it.
  EXPECT_FALSE(client.Connect(5000));
  EXPECT_TRUE(client.WatchDogRunning());
  // Deactivating stops a running watchdog without waiting for its attempts to run out.
  client.SetActive(false);
  EXPECT_FALSE(client.WatchDogRunning());
  ScriptedServer server;
  client.Port = server.Port();
  ASSERT_TRUE(client.Connect(5000));
  EXPECT_FALSE(client.WatchDogRunning());
}

TEST_F(TvxrTCPClientTest, TheHeartBeatTicksOnceStartedUntilStopped)
{
  TestClient client;
  // Without synchronisation the ticks may come on a timer thread, so WaitUntil is used instead of
  // a pump.
  client.SetNotifyEvents(neNoSync);
  // Starting while the heartbeat is disabled does nothing.
  client.DoStartHeartBeat();
  EXPECT_FALSE(client.HeartBeatRunning());  // not enabled
  client.GetHeartBeat().Enabled = true;
  client.GetHeartBeat().Interval = 1;
  client.DoStartHeartBeat();
  EXPECT_TRUE(client.HeartBeatRunning());
  EXPECT_TRUE(WaitUntil([&] { return client.HeartBeats >= 2; }));
  client.DoStopHeartBeat();
  EXPECT_FALSE(client.HeartBeatRunning());
}

}  // namespace
}  // namespace ferrowire
