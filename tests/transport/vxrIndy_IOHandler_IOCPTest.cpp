// The completion-port engine: its port over epoll, its settings, its units, one connection's
// handler driven by the engine, and TCP servers (plain and TLS) whose connections run on it.

#include <dirent.h>
#include <sched.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/transport/vxrIndy_IOHandler_IOCP.h"
#include "lib/transport/vxrIndy_IOHandler_IOCP_OpenSSL.h"
#include "lib/transport/vxrIndy_IOHandler_IOCP_Server.h"
#include "lib/transport/vxrIndy_IOHandler_IOCP_Server_OpenSSL.h"
#include "lib/transport/vxrIndy_Scheduler_IOCP.h"
#include "platform/iocp/CompletionPort.h"
#include "platform/net/NetErrors.h"
#include "platform/net/SendPool.h"
#include "platform/net/TcpServer.h"
#include "tests/net/NetTestSupport.h"
#include "tests/transport/TLSTestSupport.h"

namespace ferrowire::testing {
namespace {

using net::testing::Listen;
using net::testing::WaitUntil;

std::string Text(const TBytes& bytes)
{
  return std::string(bytes.begin(), bytes.end());
}

// A connected pair of sockets on loopback: the client end and the accepted end.
struct SocketPair {
  SocketPair()
  {
    auto listener = Listen();
    Client = std::make_unique<net::Socket>(net::IPVersion::IPv4);
    Client->SetNoDelay(true);
    Client->Connect(listener->LocalAddress(), 5000);
    Accepted = listener->Accept(5000);
  }
  void Send(const std::string& text)
  {
    Client->Send(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }
  std::unique_ptr<net::Socket> Client;
  std::unique_ptr<net::Socket> Accepted;
};

// ---------------------------------------------------------------------------------------------
// The port

TEST(CompletionPort, PostedOperationsCompleteOnceWithTheirResult)
{
  iocp::CompletionPort port(2);
  SocketPair pair;
  std::shared_ptr<net::Socket> socket = std::move(pair.Accepted);
  const uint64_t association = port.Associate(socket, 7);
  uint8_t buffer[4];
  iocp::OVERLAPPED receive;
  iocp::Completion completion;

  // Nothing there: the receive stays posted, a second one is refused.
  ASSERT_EQ(port.PostReceive(association, {sizeof(buffer), buffer}, &receive), 0);
  EXPECT_EQ(port.PostReceive(association, {sizeof(buffer), buffer}, &receive), EALREADY);
  EXPECT_FALSE(port.GetQueuedCompletionStatus(completion, 50));
  EXPECT_EQ(completion.Overlapped, nullptr);

  // Bytes: at most the buffer's size, reported with the key and the record.
  pair.Send("abcdef");
  ASSERT_TRUE(port.GetQueuedCompletionStatus(completion, 5000));
  EXPECT_EQ(completion.Key, 7u);
  EXPECT_EQ(completion.Overlapped, &receive);
  EXPECT_EQ(completion.Bytes, 4u);
  EXPECT_EQ(receive.InternalHigh, 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "abcd");
  // The rest is there already: the next receive completes too.
  ASSERT_EQ(port.PostReceive(association, {sizeof(buffer), buffer}, &receive), 0);
  ASSERT_TRUE(port.GetQueuedCompletionStatus(completion, 5000));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), completion.Bytes), "ef");

  // A receive without memory gets it only once the bytes are there; the source finds its
  // memory through the record it is asked for.
  struct LateReceive : iocp::OVERLAPPED {
    uint8_t Given[8] = {};
    int Asked = 0;
  } late;
  const iocp::BufferSource source = [](iocp::OVERLAPPED* overlapped, uint32_t size) -> uint8_t* {
    auto* record = static_cast<LateReceive*>(overlapped);
    ++record->Asked;
    return size <= sizeof(record->Given) ? record->Given : nullptr;
  };
  ASSERT_EQ(port.PostReceive(association, {sizeof(late.Given), nullptr}, &late, source), 0);
  EXPECT_FALSE(port.GetQueuedCompletionStatus(completion, 50));
  EXPECT_EQ(late.Asked, 0);
  pair.Send("gh");
  ASSERT_TRUE(port.GetQueuedCompletionStatus(completion, 5000));
  EXPECT_EQ(completion.Overlapped, &late);
  EXPECT_EQ(late.Asked, 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(late.Given), completion.Bytes), "gh");

  // The peer's end: a receive of 0 bytes.
  pair.Client->Close();
  ASSERT_EQ(port.PostReceive(association, {sizeof(buffer), buffer}, &receive), 0);
  ASSERT_TRUE(port.GetQueuedCompletionStatus(completion, 5000));
  EXPECT_EQ(completion.Bytes, 0u);
  EXPECT_EQ(completion.Overlapped, &receive);
}

TEST(CompletionPort, LeavingThePortCancelsWhatIsPosted)
{
  iocp::CompletionPort port(1);
  SocketPair pair;
  std::shared_ptr<net::Socket> socket = std::move(pair.Accepted);
  const uint64_t association = port.Associate(socket, 0);
  uint8_t buffer[16];
  iocp::OVERLAPPED receive;
  iocp::OVERLAPPED ready;
  ASSERT_EQ(port.PostReceive(association, {sizeof(buffer), buffer}, &receive), 0);
  port.Disassociate(association);
  iocp::Completion completion;
  EXPECT_FALSE(port.GetQueuedCompletionStatus(completion, 5000));
  EXPECT_EQ(completion.Overlapped, &receive);
  EXPECT_EQ(completion.Error, ECANCELED);
  // Gone: posting is refused as on a socket that is none.
  EXPECT_EQ(port.PostReceive(association, {sizeof(buffer), buffer}, &receive), ENOTSOCK);
  EXPECT_EQ(port.PostSendReady(association, &ready), ENOTSOCK);

  // A closed socket fails what is posted on it at once.
  SocketPair other;
  std::shared_ptr<net::Socket> closing = std::move(other.Accepted);
  const uint64_t second = port.Associate(closing, 0);
  closing->Close();
  ASSERT_EQ(port.PostReceive(second, {sizeof(buffer), buffer}, &receive), 0);
  EXPECT_FALSE(port.GetQueuedCompletionStatus(completion, 5000));
  EXPECT_EQ(completion.Overlapped, &receive);
  EXPECT_NE(completion.Error, 0);
}

TEST(CompletionPort, PostedCompletionsAndTheCloseEndWaits)
{
  iocp::CompletionPort port(1);
  iocp::OVERLAPPED own;
  port.PostCompletion(3, 9, &own);
  iocp::Completion completion;
  ASSERT_TRUE(port.GetQueuedCompletionStatus(completion, 5000));
  EXPECT_EQ(completion.Bytes, 3u);
  EXPECT_EQ(completion.Key, 9u);
  EXPECT_EQ(completion.Overlapped, &own);

  // The close ends every wait, not only the first.
  std::atomic<int> ended{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      iocp::Completion c;
      port.GetQueuedCompletionStatus(c, -1);
      ++ended;
    });
  }
  port.Close();
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(ended, 3);
  EXPECT_FALSE(port.GetQueuedCompletionStatus(completion, -1));
}

// A socket joined for a ready set reports its readiness to that set's waiting thread only; what
// the port queues (a cancel) still goes to the port's threads, and a wake or the close ends a
// wait on the set.
TEST(CompletionPort, AReadySetTakesTheReadinessOfItsSockets)
{
  iocp::CompletionPort port(1);
  const int set = port.AddReadySet();
  const int other = port.AddReadySet();
  ASSERT_NE(set, other);
  SocketPair pair;
  std::shared_ptr<net::Socket> socket = std::move(pair.Accepted);
  const uint64_t association = port.Associate(socket, 5, set);
  uint8_t buffer[8];
  iocp::OVERLAPPED receive;
  iocp::Completion completion;
  std::deque<iocp::Completion> made;

  ASSERT_EQ(port.PostReceive(association, {sizeof(buffer), buffer}, &receive), 0);
  pair.Send("abc");
  EXPECT_FALSE(port.GetQueuedCompletionStatus(completion, 100));
  EXPECT_EQ(completion.Overlapped, nullptr);
  port.WaitReadySet(other, made, 50);
  EXPECT_TRUE(made.empty());
  port.WaitReadySet(set, made, 5000);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made.front().Overlapped, &receive);
  EXPECT_EQ(made.front().Key, 5u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), made.front().Bytes), "abc");
  made.clear();

  // A wake ends a wait in progress, and one that has not begun yet.
  std::thread waiter([&] { port.WaitReadySet(set, made, -1); });
  port.WakeReadySet(set);
  waiter.join();
  port.WakeReadySet(set);
  port.WaitReadySet(set, made, -1);
  EXPECT_TRUE(made.empty());

  // Leaving the port cancels the posted receive through the port's queue.
  ASSERT_EQ(port.PostReceive(association, {sizeof(buffer), buffer}, &receive), 0);
  port.Disassociate(association);
  EXPECT_FALSE(port.GetQueuedCompletionStatus(completion, 5000));
  EXPECT_EQ(completion.Overlapped, &receive);
  EXPECT_EQ(completion.Error, ECANCELED);
  pair.Send("def");
  port.WaitReadySet(set, made, 50);
  EXPECT_TRUE(made.empty());

  // The close ends a wait on a set.
  std::thread closing([&] { port.WaitReadySet(other, made, -1); });
  port.Close();
  closing.join();
  EXPECT_TRUE(made.empty());
}

// A socket reports each arrival once. Bytes that no report will announce again are still
// taken: those that came while no receive was posted, the rest of a read that filled its buffer,
// and the peer's end that came with the last bytes. A read without a post (ReceiveNow) takes the
// same bytes, in order, and none twice.
TEST(CompletionPort, EveryArrivalReachesAReceiveOnce)
{
  iocp::CompletionPort port(1);
  const int set = port.AddReadySet();
  SocketPair pair;
  std::shared_ptr<net::Socket> socket = std::move(pair.Accepted);
  const uint64_t association = port.Associate(socket, 0, set);
  uint8_t buffer[4];
  iocp::OVERLAPPED receive;
  std::deque<iocp::Completion> made;
  // Posts a receive and waits on the set until it completes; what it brought ("" at the end).
  const auto receiveNext = [&]() -> std::string {
    made.clear();
    if (port.PostReceive(association, {sizeof(buffer), buffer}, &receive) != 0) return "refused";
    for (int i = 0; i < 50 && made.empty(); ++i) port.WaitReadySet(set, made, 100);
    if (made.size() != 1 || made.front().Overlapped != &receive) return "none";
    return std::string(reinterpret_cast<char*>(buffer), made.front().Bytes);
  };

  // Bytes that came while nothing was posted: their report is taken first, then the post.
  pair.Send("ab");
  port.WaitReadySet(set, made, 5000);
  EXPECT_TRUE(made.empty());
  EXPECT_EQ(receiveNext(), "ab");

  // A read that fills the buffer leaves the rest for the next one, with no new arrival.
  pair.Send("cdefgh");
  EXPECT_EQ(receiveNext(), "cdef");
  EXPECT_EQ(receiveNext(), "gh");

  // Nothing there: ReceiveNow finds nothing. What comes next reaches either it or a receive.
  const auto receiveNow = [&] {
    int error = -1;
    const ssize_t n = port.ReceiveNow(association, buffer, sizeof(buffer), error);
    EXPECT_EQ(error, 0);
    return n;
  };
  EXPECT_EQ(receiveNow(), -1);
  pair.Send("ijkl");
  std::string taken;
  for (int i = 0; i < 50 && taken.size() < 4; ++i) {
    const ssize_t n = receiveNow();
    if (n > 0) {
      taken.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
    } else {
      port.WaitReadySet(set, made, 100);
    }
  }
  EXPECT_EQ(taken, "ijkl");
  made.clear();
  // The report of those bytes may still stand: a receive posted now waits for new ones.
  ASSERT_EQ(port.PostReceive(association, {sizeof(buffer), buffer}, &receive), 0);
  port.WaitReadySet(set, made, 100);
  EXPECT_TRUE(made.empty());
  pair.Send("m");
  port.WaitReadySet(set, made, 5000);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), made.front().Bytes), "m");

  // The last bytes and the peer's end at once: the bytes, then the end.
  pair.Send("no");
  pair.Client->Close();
  EXPECT_EQ(receiveNext(), "no");
  EXPECT_EQ(receiveNext(), "");
  EXPECT_EQ(receiveNext(), "");
  EXPECT_EQ(receiveNow(), 0);
}

// Completions posted in bursts by several threads reach the waiting threads each exactly once,
// without any waiting out its time-out while completions are queued.
TEST(CompletionPort, BurstsOfPostsReachTheWaitersOnceEach)
{
  constexpr int kPosters = 3;
  constexpr int kPerPoster = 2000;
  iocp::CompletionPort port(4);
  std::vector<iocp::OVERLAPPED> records(kPosters * kPerPoster);
  std::vector<std::atomic<int>> seen(records.size());
  std::atomic<int> taken{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      while (!stop) {
        iocp::Completion c;
        // Longer than the test may take: a wait that misses its wake fails the test.
        if (port.GetQueuedCompletionStatus(c, 20000) && c.Overlapped) {
          ++seen[static_cast<size_t>(c.Overlapped - records.data())];
          ++taken;
        }
      }
    });
  }
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kPerPoster; ++i) {
        port.PostCompletion(1, 0, &records[static_cast<size_t>(p * kPerPoster + i)]);
        if (i % 100 == 99) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  for (auto& poster : posters) poster.join();
  EXPECT_TRUE(WaitUntil([&] { return taken == kPosters * kPerPoster; }, 5000)) << taken;
  stop = true;
  port.Close();
  for (auto& waiter : waiters) waiter.join();
  for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], 1) << i;
}

// ---------------------------------------------------------------------------------------------
// Settings

TEST(IOCPEngine, SettingsAreClamped)
{
  struct Case {
    int32_t Value;
    int32_t Threads;  // IOCPThreads
    int32_t WorkOps;  // WorkOpThreads
    int32_t TimeOut;
  } cases[] = {
      {0, 8, 32, 10000}, {100, 64, 64, 100}, {-5, 1, 1, -5}, {3, 3, 3, 3}, {64, 64, 64, 64},
  };
  for (const Case& c : cases) {
    TvxrIndy_IOCP_Engine engine;
    engine.IOCPThreads = c.Value;
    engine.WorkOpThreads = c.Value;
    engine.TimeOut = c.Value;
    EXPECT_EQ(engine.GetIOCPThreads(), c.Threads) << c.Value;
    EXPECT_EQ(engine.GetWorkOpThreads(), c.WorkOps) << c.Value;
    EXPECT_EQ(engine.GetTimeOut(), c.TimeOut) << c.Value;
  }
  TvxrIndy_IOCP_Engine engine;
  engine.IOCPThreads = 3;
  engine.TimeOut = 60000;
  engine.Initialize();
  EXPECT_EQ(engine.IOCP_ThreadList().size(), 3u);
  EXPECT_EQ(engine.CompletionPort()->Concurrency(), 3);
  EXPECT_EQ(engine.WorkOp_ThreadList().Threads(), 32);
  // Work-op threads start at their first unit.
  EXPECT_TRUE(engine.WorkOp_ThreadList().Thread(0).Stopped());
  // The stop keys end the completion threads' long waits.
  engine.Shutdown();
  EXPECT_TRUE(engine.IOCP_ThreadList().empty());
}

TEST(IOCPServerIOHandler, TakesOnlyItsOwnScheduler)
{
  struct OtherScheduler : net::Scheduler {
    std::shared_ptr<net::Yarn> AcquireYarn() override { return nullptr; }
    void StartYarn(const std::shared_ptr<net::Yarn>&, std::shared_ptr<net::ConnectionTask>) override
    {}
    void TerminateYarn(const std::shared_ptr<net::Yarn>&) override {}
  };
  TvxrIdServerIOHandlerIOCP io;
  try {
    io.SetScheduler(std::make_shared<OtherScheduler>());
    FAIL() << "another scheduler was taken";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message, "Scheduler not a IOCP scheduler");
  }
  io.SetScheduler(nullptr);
  EXPECT_EQ(io.GetScheduler(), nullptr);
  const auto own = std::make_shared<TvxrIdSchedulerOfIOCP>();
  io.SetScheduler(own);
  EXPECT_EQ(io.GetScheduler(), own);
}

// ---------------------------------------------------------------------------------------------
// Units

TEST(IOCPWorkOpUnits, AWriteGoesOutInChunks)
{
  struct Recorded : TvxrIdWorkOpUnitWriteBuffer {
    using TvxrIdWorkOpUnitWriteBuffer::TvxrIdWorkOpUnitWriteBuffer;
    int32_t WriteChunk(const uint8_t* p, size_t size) override
    {
      Chunks.push_back(size);
      Sent.append(reinterpret_cast<const char*>(p), size);
      return static_cast<int32_t>(size);
    }
    std::vector<size_t> Chunks;
    std::string Sent;
  };
  std::string data(40010, 'x');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  // 40000 bytes from offset 10 of the caller's buffer, copied.
  Recorded unit(reinterpret_cast<const uint8_t*>(data.data()), true, 40000, 10);
  data.assign(data.size(), '-');
  bool completed = false;
  unit.OnCompleted = [&](TvxrIdWorkOpUnit&) { completed = true; };
  unit.Start();
  EXPECT_EQ(unit.Chunks, (std::vector<size_t>{16384, 16384, 7232}));
  EXPECT_EQ(unit.Sent.substr(0, 3), "klm");
  EXPECT_EQ(unit.Sent.size(), 40000u);
  EXPECT_TRUE(completed);
}

// One connection's handler on a running engine, with a task that records its runs. The steps
// keep what they see in the fixture (they may run until the engine stops in TearDown).
class IOCPConnection : public ::testing::Test {
 protected:
  using R = net::IOHandler::WaitResult;

  struct RecordingTask : net::ConnectionTask {
    void BeforeRun() override { ++Before; }
    bool Run() override
    {
      ++Runs;
      try {
        if (Step) Step();
      } catch (const std::exception& e) {
        ADD_FAILURE() << "the step raised " << e.what();
        return false;
      }
      return GoOn;
    }
    void AfterRun() override { ++After; }
    std::atomic<int> Before{0};
    std::atomic<int> Runs{0};
    std::atomic<int> After{0};
    std::atomic<bool> GoOn{true};
    std::function<void()> Step;
  };

  void SetUp() override
  {
    Engine = std::make_shared<TvxrIndy_IOCP_Engine>();
    Engine->IOCPThreads = 2;
    Engine->WorkOpThreads = 2;
    Engine->Initialize();
    Yarn = std::static_pointer_cast<TIdYarnOfIOCP>(Scheduler.AcquireYarn());
    Task = std::make_shared<RecordingTask>();
    Scheduler.StartYarn(Yarn, Task);
    Handler = std::make_shared<TvxrIndy_IOHandler_IOCP>(std::move(Pair.Accepted), Yarn, Engine);
  }
  void TearDown() override
  {
    Engine->Shutdown();
    Handler->Close();
  }

  // Joins the port and lets the first run go; waits until the first step has ended in a wait.
  void Accept()
  {
    Handler->AfterAccept();
    ASSERT_TRUE(WaitUntil([&] { return Steps >= 1; }));
  }
  void Record(R result)
  {
    std::lock_guard lock(Mutex);
    Results.push_back(result);
  }
  std::vector<R> SeenResults()
  {
    std::lock_guard lock(Mutex);
    return Results;
  }

  SocketPair Pair;
  TvxrIdSchedulerOfIOCP Scheduler;
  std::shared_ptr<TvxrIndy_IOCP_Engine> Engine;
  std::shared_ptr<TIdYarnOfIOCP> Yarn;
  std::shared_ptr<RecordingTask> Task;
  std::shared_ptr<TvxrIndy_IOHandler_IOCP> Handler;
  std::atomic<int> Steps{0};  // steps run to their end
  std::atomic<size_t> Pending{0};
  std::atomic<int> PendingCount{0};
  std::mutex Mutex;
  std::vector<R> Results;  // under Mutex
  TBytes Got;              // on the work-op thread
  std::atomic<size_t> GotSize{0};
};

TEST_F(IOCPConnection, TwoAsksForDataPostOneReceive)
{
  Task->Step = [this] {
    if (Task->Runs == 1) {
      Handler->CheckForDataOnSource(0);
      Handler->CheckForDataOnSource(0);
      Pending = Engine->PendingReadCount();
      PendingCount = Handler->SocketPendingRead.Value();
    }
    Record(Handler->WaitForData(-1));
    ++Steps;
  };
  Accept();
  EXPECT_EQ(Task->Before, 1);
  EXPECT_EQ(Pending, 1u);
  EXPECT_EQ(PendingCount, 1);
  Pair.Send("abc");
  ASSERT_TRUE(WaitUntil([&] { return Steps >= 2; }));
  EXPECT_EQ(Text(Handler->PeekInput()), "abc");
  EXPECT_EQ(SeenResults().at(0), R::Pending);
  EXPECT_EQ(SeenResults().at(1), R::DataReceived);
}

// A connection's steps never run at once. Here each step, once its wait has posted a receive,
// runs on until the engine has taken that receive's completion, which another work-op thread
// does (the bytes come meanwhile): the step that completion brings runs after this one ends,
// and every byte reaches the steps once, in order.
TEST_F(IOCPConnection, AReceiveThatCompletesWhileItsStepRunsWaitsForThatStep)
{
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> completedMeanwhile{0};
  Task->Step = [&] {
    if (inside.fetch_add(1) != 0) ++overlaps;
    if (!Handler->InputIsEmpty()) {
      const TBytes bytes = Handler->ExtractInput();
      Got.insert(Got.end(), bytes.begin(), bytes.end());
      GotSize = Got.size();
    }
    const R result = Handler->WaitForData(-1);
    if (result == R::PeerClosed) Task->GoOn = false;
    if (result == R::Pending && Task->Runs > 1 &&
        WaitUntil([&] { return Engine->PendingReadCount() == 0; }, 5000)) {
      ++completedMeanwhile;
    }
    inside.fetch_sub(1);
    ++Steps;
  };
  Accept();
  std::string sent;
  for (int i = 0; i < 20; ++i) {
    const std::string block = "block" + std::to_string(i) + ";";
    Pair.Send(block);
    sent += block;
    ASSERT_TRUE(WaitUntil([&] { return GotSize == sent.size(); })) << "block " << i;
  }
  // The end of the stream completes the last receive.
  Pair.Client->Close();
  ASSERT_TRUE(WaitUntil([&] { return Task->After == 1; }));
  EXPECT_EQ(Text(Got), sent);
  EXPECT_EQ(overlaps, 0);
  // The completions did come while the steps ran (else the test shows nothing).
  EXPECT_GE(completedMeanwhile, 10);
}

// One work-op thread: a step that runs again at once (it waits for nothing, so it is queued anew
// each time) keeps the thread busy; a second connection is still served when its bytes come, as
// the thread looks at the ready set between the connections it runs.
TEST_F(IOCPConnection, AConnectionThatNeverWaitsLeavesItsThreadToTheOthers)
{
  SocketPair otherPair;
  auto otherYarn = std::static_pointer_cast<TIdYarnOfIOCP>(Scheduler.AcquireYarn());
  auto otherTask = std::make_shared<RecordingTask>();
  Scheduler.StartYarn(otherYarn, otherTask);
  auto other =
      std::make_shared<TvxrIndy_IOHandler_IOCP>(std::move(otherPair.Accepted), otherYarn, Engine);
  std::atomic<bool> served{false};
  otherTask->Step = [&] {
    if (other->WaitForData(-1) == R::DataReceived) served = true;
  };
  // Read when the first socket joins.
  Engine->WorkOpThreads = 1;
  Task->Step = [&] {
    ++Steps;
    if (served) Task->GoOn = false;
  };
  other->AfterAccept();
  Accept();
  otherPair.Send("x");
  EXPECT_TRUE(WaitUntil([&] { return served.load(); }));
  EXPECT_TRUE(WaitUntil([&] { return !Task->GoOn.load(); }));
  EXPECT_EQ(Engine->WorkOp_ThreadList().StartedThreads(), 1);
  Engine->Shutdown();
  other->Close();
}

// A step that runs long (here until the other connection has been served) does not hold up the
// other connections: while it runs, a second work-op thread finds the other's bytes.
TEST_F(IOCPConnection, AStepThatRunsLongLeavesTheOthersServed)
{
  SocketPair otherPair;
  auto otherYarn = std::static_pointer_cast<TIdYarnOfIOCP>(Scheduler.AcquireYarn());
  auto otherTask = std::make_shared<RecordingTask>();
  Scheduler.StartYarn(otherYarn, otherTask);
  auto other =
      std::make_shared<TvxrIndy_IOHandler_IOCP>(std::move(otherPair.Accepted), otherYarn, Engine);
  std::atomic<bool> served{false};
  otherTask->Step = [&] {
    if (other->WaitForData(-1) == R::DataReceived) served = true;
  };
  std::atomic<bool> servedWhileLong{false};
  Task->Step = [&] {
    if (Handler->WaitForData(-1) == R::DataReceived) {
      Handler->ExtractInput();
      servedWhileLong = WaitUntil([&] { return served.load(); }, 10000);
      Task->GoOn = false;
    }
    ++Steps;
  };
  other->AfterAccept();
  Accept();
  Pair.Send("long");
  ASSERT_TRUE(WaitUntil([&] { return Task->Runs >= 2; }));
  otherPair.Send("x");
  EXPECT_TRUE(WaitUntil([&] { return !Task->GoOn.load(); }, 15000));
  EXPECT_TRUE(servedWhileLong);
  Engine->Shutdown();
  other->Close();
}

TEST_F(IOCPConnection, AStepRunningAtShutDownStillFindsItsSocketJoined)
{
  // The step is still running when the engine shuts down, and only then asks for data: the
  // engine lets it end before its port lets the sockets go.
  Task->Step = [this] {
    ++Steps;
    WaitUntil([&] { return Engine->CompletionPort()->Closed(); }, 300);
    Handler->CheckForDataOnSource(0);
    ++Steps;
    Task->GoOn = false;
  };
  Accept();
  Engine->Shutdown();
  EXPECT_EQ(Steps, 2);
}

TEST_F(IOCPConnection, AWaitAnswersPendingThenWhatCameThenTheEnd)
{
  Task->Step = [this] {
    if (!Handler->InputIsEmpty()) Handler->ExtractInput();
    Record(Handler->WaitForData(60000));
    ++Steps;
  };
  Accept();
  Pair.Send("x");
  ASSERT_TRUE(WaitUntil([&] { return SeenResults().size() >= 3; }));
  Pair.Client->Close();
  ASSERT_TRUE(WaitUntil([&] { return SeenResults().back() == R::PeerClosed; }));
  const std::vector<R> results = SeenResults();
  // Pending, then the bytes, then pending again (a receive is posted once more).
  EXPECT_EQ(results[0], R::Pending);
  EXPECT_EQ(results[1], R::DataReceived);
  EXPECT_EQ(results[2], R::Pending);
}

// Each step takes what came and waits again, so each receive is posted anew from the step its
// own completion runs; blocks larger than a receive also leave bytes for the step to take from
// the socket itself. Every byte reaches the step once, in order, and once the peer has ended
// the stream nothing of the connection stays posted.
TEST_F(IOCPConnection, ReceivesPostedFromTheirOwnStepsKeepEveryByteInOrder)
{
  Task->Step = [this] {
    if (!Handler->InputIsEmpty()) {
      const TBytes bytes = Handler->ExtractInput();
      Got.insert(Got.end(), bytes.begin(), bytes.end());
      GotSize = Got.size();
    }
    if (Handler->WaitForData(-1) == R::PeerClosed) Task->GoOn = false;
    ++Steps;
  };
  Accept();
  std::string sent;
  const size_t sizes[] = {1, 100, TvxrIdWorkOpUnitRead::ReceiveSize, 40000, 7};
  for (int i = 0; i < 60; ++i) {
    std::string block(sizes[i % 5], '\0');
    for (size_t k = 0; k < block.size(); ++k) block[k] = static_cast<char>('a' + (i + k) % 26);
    Pair.Send(block);
    sent += block;
    ASSERT_TRUE(WaitUntil([&] { return GotSize == sent.size(); })) << "block " << i;
  }
  Pair.Client->Close();
  ASSERT_TRUE(WaitUntil([&] { return Task->After == 1; }));
  EXPECT_EQ(Text(Got), sent);
  EXPECT_EQ(Engine->PendingReadCount(), 0u);
  EXPECT_EQ(Handler->SocketPendingRead.Value(), 0);
}

TEST_F(IOCPConnection, AWaitThatEndsLeavesNoTimerBehind)
{
  // The first two waits have a long time-out, the third none; bytes end the first two, the
  // peer's end the third. The timer keeps only the deadline of the wait in progress: none while
  // a wait without a time-out idles, and none once the waits are over.
  const int timeouts[] = {3600000, 3600000, -1};
  std::mutex timersMutex;
  std::vector<size_t> timersWhileWaiting;
  Task->Step = [&] {
    if (!Handler->InputIsEmpty()) Handler->ExtractInput();
    const int wait = timeouts[std::min<size_t>(SeenResults().size() / 2, std::size(timeouts) - 1)];
    const R result = Handler->WaitForData(wait);
    if (result == R::Pending) {
      std::lock_guard lock(timersMutex);
      timersWhileWaiting.push_back(Engine->TimerCount());
    }
    Record(result);
    if (result == R::PeerClosed) Task->GoOn = false;
    ++Steps;
  };
  Accept();
  for (size_t sent = 1; sent <= 2; ++sent) {
    Pair.Send("x");
    ASSERT_TRUE(WaitUntil([&] { return SeenResults().size() >= 2 * sent + 1; }));
  }
  Pair.Client->Close();
  ASSERT_TRUE(WaitUntil([&] { return Task->After == 1; }));
  EXPECT_EQ(SeenResults(), (std::vector<R>{R::Pending, R::DataReceived, R::Pending, R::DataReceived,
                                           R::Pending, R::PeerClosed}));
  std::lock_guard lock(timersMutex);
  EXPECT_EQ(timersWhileWaiting, (std::vector<size_t>{1, 1, 0}));
  EXPECT_EQ(Engine->TimerCount(), 0u);
}

TEST_F(IOCPConnection, AWaitTimesOutByTheEnginesTimer)
{
  Task->Step = [this] {
    const R result = Handler->WaitForData(20);
    Record(result);
    if (result == R::TimedOut) Task->GoOn = false;
    ++Steps;
  };
  Accept();
  ASSERT_TRUE(WaitUntil([&] { return Task->After == 1; }));
  EXPECT_EQ(SeenResults(), (std::vector<R>{R::Pending, R::TimedOut}));
  EXPECT_TRUE(Yarn->Finished());
  EXPECT_EQ(Scheduler.ActiveYarnCount(), 0u);
}

TEST_F(IOCPConnection, ALineSplitAcrossReceivesIsRead)
{
  Task->Step = [this] {
    if (Task->Runs == 1) {
      Handler->SocketPendingRead.Increment();
      Handler->DoWorkOp(std::make_shared<TvxrIdWorkOpUnitReadLn>("\r\n", 0));
    }
    ++Steps;
  };
  Handler->ReadAsync = true;
  Accept();
  Pair.Send("abc\r");
  ASSERT_TRUE(WaitUntil([&] { return Handler->InputSize() == 4; }));
  // The terminator is not whole yet: the step has not run again.
  EXPECT_EQ(Steps, 1);
  Pair.Send("\ndef");
  ASSERT_TRUE(WaitUntil([&] { return Steps >= 2; }));
  std::string line;
  EXPECT_TRUE(Handler->ExtractLine(line, "\r\n"));
  EXPECT_EQ(line, "abc");
  EXPECT_TRUE(Handler->Opened());
}

TEST_F(IOCPConnection, ASizedReadKeepsWhatWasBuffered)
{
  Task->Step = [this] {
    if (Task->Runs == 1) {
      Handler->Received(reinterpret_cast<const uint8_t*>("xy"), 2);
      // Five bytes wanted, two buffered: a read of the other three is posted.
      Handler->ReadBytes(Got, 5);
      PendingCount = Handler->SocketPendingRead.Value();
    } else if (Handler->InputSize() >= 5) {
      Handler->ReadBytes(Got, 5);
    }
    GotSize = Got.size();
    ++Steps;
  };
  Accept();
  EXPECT_EQ(GotSize, 0u);
  EXPECT_EQ(PendingCount, 1);
  Pair.Send("ab");
  Pair.Send("c");
  ASSERT_TRUE(WaitUntil([&] { return GotSize == 5; }));
  EXPECT_EQ(Text(Got), "xyabc");
  EXPECT_TRUE(Handler->Opened());
}

TEST_F(IOCPConnection, TheEndOfTheStreamReachesTheTask)
{
  Task->Step = [this] {
    Handler->WaitForData(-1);
    if (!Handler->Connected()) Task->GoOn = false;
    ++Steps;
  };
  Accept();
  Pair.Client->Close();
  ASSERT_TRUE(WaitUntil([&] { return Task->After == 1; }));
  EXPECT_TRUE(Handler->PeerClosed());
  EXPECT_EQ(Engine->PendingReadCount(), 0u);
}

// More than the socket takes at once, written by another thread or by the connection's own step
// before it waits: queued, then sent by the engine as the socket takes bytes.
TEST_F(IOCPConnection, AQueuedWriteIsSentWhenTheSocketTakesBytes)
{
  const std::string block(16 << 20, 'q');
  std::atomic<bool> fromStep{false};
  Task->Step = [&] {
    if (Task->Runs == 1) Handler->EnableWriteQueue(64 << 20, 10000);
    // The step writes and then waits: nothing runs it again until the peer sends.
    if (Handler->WaitForData(-1) == R::DataReceived && fromStep.exchange(false)) {
      Handler->ExtractInput();
      Handler->Write(block);
      Handler->WaitForData(-1);
    }
    ++Steps;
  };
  Accept();
  for (const bool step : {false, true}) {
    SCOPED_TRACE(step ? "from the step" : "from another thread");
    if (step) {
      fromStep = true;
      Pair.Send("x");
    } else {
      Handler->Write(block);
    }
    std::string received;
    uint8_t buffer[65536];
    ASSERT_TRUE(WaitUntil(
        [&] {
          ssize_t n;
          while ((n = Pair.Client->ReceiveNow(buffer, sizeof(buffer))) > 0) {
            received.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
          }
          return received.size() == block.size();
        },
        20000));
    EXPECT_EQ(Handler->QueuedBytes(), 0u);
    EXPECT_TRUE(Handler->WriteFailure().empty());
  }
}

// Writes the socket does not take at once, with the step waiting without a time-out: what the
// step itself queued goes out once the peer reads, and a queue (of any writer) the peer never
// reads drops the connection when its stall time has passed. Nothing else of the connection
// completes meanwhile.
struct QueuedWriteCase {
  const char* Name;
  bool ByTheStep;  // else by another thread
  bool PeerReads;
};

void PrintTo(const QueuedWriteCase& c, std::ostream* os)
{
  *os << c.Name;
}

class IOCPQueuedWrite : public IOCPConnection,
                        public ::testing::WithParamInterface<QueuedWriteCase> {};

TEST_P(IOCPQueuedWrite, LeavesOrDropsTheConnectionWithoutAnotherCompletion)
{
  const QueuedWriteCase& c = GetParam();
  const std::string block(8 << 20, 'q');  // more than loopback takes at once
  Task->Step = [&, this] {
    if (Task->Runs == 1) {
      // A peer that reads gets all the time it needs: no stall time runs out while it does.
      Handler->EnableWriteQueue(64 << 20, c.PeerReads ? 3600000 : 300);
      if (c.ByTheStep) Handler->Write(block);
    }
    if (Handler->WaitForData(-1) != R::Pending) Task->GoOn = false;
    ++Steps;
  };
  Accept();
  if (!c.ByTheStep) Handler->Write(block);
  if (c.PeerReads) {
    size_t received = 0;
    uint8_t buffer[65536];
    EXPECT_TRUE(WaitUntil(
        [&] {
          ssize_t n;
          while ((n = Pair.Client->ReceiveNow(buffer, sizeof(buffer))) > 0) {
            received += static_cast<size_t>(n);
          }
          return received == block.size();
        },
        20000))
        << received;
    EXPECT_TRUE(Handler->Opened());
    EXPECT_EQ(Handler->QueuedBytes(), 0u);
    // Nothing of the emptied queue stays due.
    EXPECT_TRUE(WaitUntil([&] { return Engine->TimerCount() == 0; }, 20000));
  } else {
    EXPECT_TRUE(WaitUntil([&] { return Task->After == 1; }, 20000));
    EXPECT_EQ(Handler->WriteFailure(), net::texts::WriteStalled);
    EXPECT_FALSE(Handler->Opened());
  }
}

INSTANTIATE_TEST_SUITE_P(Writers, IOCPQueuedWrite,
                         ::testing::Values(QueuedWriteCase{"StepsWriteRead", true, true},
                                           QueuedWriteCase{"StepsWriteNeverRead", true, false},
                                           QueuedWriteCase{"OtherThreadsWriteRead", false, true},
                                           QueuedWriteCase{"OtherThreadsWriteNeverRead", false,
                                                           false}),
                         [](const ::testing::TestParamInfo<QueuedWriteCase>& info) {
                           return std::string(info.param.Name);
                         });

// ---------------------------------------------------------------------------------------------
// A TCP server on the engine

// A connection step that echoes what came.
void Echo(net::TcpServerContext& c)
{
  net::IOHandler& h = c.Handler();
  if (h.InputIsEmpty() && h.WaitForData(-1) != net::IOHandler::WaitResult::DataReceived) return;
  h.Write(h.ExtractInput());
}

TEST(IOCPServer, EveryConnectionEndsOnceAndLeavesTheList)
{
  net::TcpServer server;
  server.Bindings = {{"127.0.0.1", 0, net::IPVersion::IPv4}};
  auto io = std::make_shared<TvxrIdServerIOHandlerIOCP>();
  io->IOCPThreads = 2;
  io->WorkOpThreads = 4;
  io->SetScheduler(std::make_shared<TvxrIdSchedulerOfIOCP>());
  server.ServerIO = io;
  std::atomic<int> connects{0};
  std::atomic<int> disconnects{0};
  server.OnConnect = [&](net::TcpServerContext&) { ++connects; };
  server.OnDisconnect = [&](net::TcpServerContext&) { ++disconnects; };
  server.OnExecute = Echo;
  server.Start();
  const uint16_t port = server.ListeningBindings().at(0).Port;
  const int base = net::testing::ThreadCount();

  std::vector<std::unique_ptr<net::Socket>> clients;
  for (int i = 0; i < 50; ++i) {
    clients.push_back(std::make_unique<net::Socket>(net::IPVersion::IPv4));
    clients.back()->Connect(net::SocketAddress::Loopback(net::IPVersion::IPv4, port), 5000);
  }
  ASSERT_TRUE(WaitUntil([&] { return connects == 50; }));
  // No thread per connection: only the engine's came (2 completion threads, at most 4 work-op
  // threads, its timer).
  EXPECT_LE(net::testing::ThreadCount(), base + 7);
  for (auto& client : clients) client->Send(reinterpret_cast<const uint8_t*>("ping"), 4);
  for (auto& client : clients) {
    ASSERT_EQ(client->WaitReadable(5000), net::Socket::WaitResult::Ready);
    uint8_t buffer[8];
    EXPECT_EQ(client->ReceiveNow(buffer, sizeof(buffer)), 4);
  }
  // Half of the peers leave: each of theirs ends and leaves the list.
  for (int i = 0; i < 25; ++i) clients[static_cast<size_t>(i)]->Close();
  ASSERT_TRUE(WaitUntil([&] { return disconnects == 25 && server.ContextCount() == 25; }));
  // Stop ends the rest.
  server.Stop();
  EXPECT_EQ(disconnects, 50);
  EXPECT_EQ(server.ContextCount(), 0u);
  EXPECT_EQ(io->GetScheduler()->ActiveYarnCount(), 0u);
}

int DescriptorCount()
{
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
  }
  return count;
}

// A served connection holds its socket alone, with a thread each and on the engine, also while
// its step waits for bytes: each new connection adds two descriptors to the process (its
// client's end and the server's).
TEST(IOCPServer, AConnectionHoldsOneDescriptorOnEitherPath)
{
  for (const bool engine : {false, true}) {
    SCOPED_TRACE(engine ? "engine" : "thread each");
    net::TcpServer server;
    server.Bindings = {{"127.0.0.1", 0, net::IPVersion::IPv4}};
    if (engine) {
      auto io = std::make_shared<TvxrIdServerIOHandlerIOCP>();
      io->IOCPThreads = 2;
      io->WorkOpThreads = 2;
      io->SetScheduler(std::make_shared<TvxrIdSchedulerOfIOCP>());
      server.ServerIO = io;
    }
    server.OnExecute = Echo;
    server.Start();
    const auto address =
        net::SocketAddress::Loopback(net::IPVersion::IPv4, server.ListeningBindings().at(0).Port);
    std::vector<std::unique_ptr<net::Socket>> clients;
    // Each connection echoes once, so its step has waited for bytes and waits again.
    const auto open = [&](int count) {
      for (int i = 0; i < count; ++i) {
        auto client = std::make_unique<net::Socket>(net::IPVersion::IPv4);
        client->Connect(address, 5000);
        client->Send(reinterpret_cast<const uint8_t*>("ping"), 4);
        ASSERT_EQ(client->WaitReadable(5000), net::Socket::WaitResult::Ready);
        uint8_t buffer[8];
        ASSERT_EQ(client->ReceiveNow(buffer, sizeof(buffer)), 4);
        clients.push_back(std::move(client));
      }
    };
    // The first connections bring what the server makes once (the engine's port).
    open(4);
    const int before = DescriptorCount();
    open(20);
    EXPECT_EQ(DescriptorCount() - before, 2 * 20);
    for (auto& client : clients) client->Close();
    server.Stop();
  }
}

// The engine's server handler, plain or with the test certificate, with its threads.
std::shared_ptr<TvxrIdServerIOHandlerIOCP> EngineIO(bool tls, int iocpThreads, int workOpThreads)
{
  std::shared_ptr<TvxrIdServerIOHandlerIOCP> io;
  if (tls) {
    auto context = std::make_shared<TIdServerIOHandlerSSLOpenSSL>();
    context->SSLOptions().Assign(ServerOptions());
    context->OnGetPassword = [](std::string& password) { password = kTLSTestPassword; };
    context->Init();
    io = std::make_shared<TvxrIdServerIOHandlerIOCPOpenSSL>(context);
  } else {
    io = std::make_shared<TvxrIdServerIOHandlerIOCP>();
  }
  io->IOCPThreads = iocpThreads;
  io->WorkOpThreads = workOpThreads;
  io->SetScheduler(std::make_shared<TvxrIdSchedulerOfIOCP>());
  return io;
}

// Many connections each send a request and wait for its answer, again and again, while every
// step holds its thread a while: the connections wait for the threads, and the threads bring in
// others to serve them side by side (more than one step runs at once where there are CPUs for
// it). Each peer still gets every answer whole and in its order, and a connection's steps never
// overlap, also when its receives are taken on one thread and run on another.
// Clients that each send requests one after the other to an echo, as fast as the answers come:
// an error text per client (empty: every answer whole, its own and in order).
std::vector<std::string> BusyClients(const net::SocketAddress& address, int clients, int requests)
{
  std::vector<std::future<std::string>> running;
  for (int i = 0; i < clients; ++i) {
    running.push_back(std::async(std::launch::async, [i, address, requests] {
      net::Socket client(net::IPVersion::IPv4);
      client.SetNoDelay(true);
      client.Connect(address, 5000);
      for (int k = 0; k < requests; ++k) {
        const std::string request = "client " + std::to_string(i) + " request " +
                                    std::to_string(k) + std::string(200 + (i * 37 + k) % 900, 'x');
        client.Send(reinterpret_cast<const uint8_t*>(request.data()), request.size());
        std::string answer;
        uint8_t buffer[4096];
        while (answer.size() < request.size()) {
          if (client.WaitReadable(20000) != net::Socket::WaitResult::Ready) {
            return "no answer to " + request.substr(0, 30);
          }
          const ssize_t n = client.ReceiveNow(buffer, sizeof(buffer));
          if (n <= 0) return "the connection ended at " + request.substr(0, 30);
          answer.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
        }
        if (answer != request) return "another answer to " + request.substr(0, 30);
      }
      return std::string();
    }));
  }
  std::vector<std::string> errors;
  for (auto& client : running) errors.push_back(client.get());
  return errors;
}

// An echo whose steps hold their thread a while (the answer waits for it), as a busy server's
// do; mostRunning: the most steps seen running at once; overlaps: a connection's steps seen
// running at once (never, rightly).
// The CPUs this process may run on: the engine lets at most that many work-op threads be busy.
int UsableCpus()
{
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return static_cast<int>(std::thread::hardware_concurrency());
}

void BusyEcho(net::TcpServer& server, std::atomic<int>& mostRunning, std::atomic<int>& overlaps)
{
  auto running = std::make_shared<std::atomic<int>>(0);
  // Each connection's mark, set while one of its steps runs.
  server.OnConnect = [](net::TcpServerContext& c) {
    c.SetData(std::make_shared<std::atomic<bool>>(false));
  };
  server.OnExecute = [&, running](net::TcpServerContext& c) {
    net::IOHandler& h = c.Handler();
    if (h.InputIsEmpty() && h.WaitForData(-1) != net::IOHandler::WaitResult::DataReceived) return;
    const auto busy = c.DataAs<std::atomic<bool>>();
    if (busy->exchange(true)) ++overlaps;
    const int now = ++*running;
    for (int most = mostRunning; now > most && !mostRunning.compare_exchange_weak(most, now);) {
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(300);
    while (std::chrono::steady_clock::now() < until) {
    }
    const TBytes request = h.ExtractInput();
    --*running;
    busy->store(false);
    h.Write(request);
  };
}

TEST(IOCPServer, BusyConnectionsServedSideBySideKeepTheirAnswersInOrder)
{
  net::TcpServer server;
  server.Bindings = {{"127.0.0.1", 0, net::IPVersion::IPv4}};
  server.ServerIO = EngineIO(false, 2, 4);
  std::atomic<int> mostRunning{0};
  std::atomic<int> overlaps{0};
  BusyEcho(server, mostRunning, overlaps);
  server.Start();
  const auto address =
      net::SocketAddress::Loopback(net::IPVersion::IPv4, server.ListeningBindings().at(0).Port);
  for (const std::string& error : BusyClients(address, 24, 40)) EXPECT_EQ(error, "");
  server.Stop();
  EXPECT_EQ(overlaps, 0);
  if (UsableCpus() > 1) {
    EXPECT_GE(mostRunning, 2);
  }
}

// The work-op threads a burst brought in end once they have had nothing to do for the idle
// time: the pool and the process come back to their size before the burst, but for the two
// threads that stay (the one waiting on the ready set and the one watching).
TEST(IOCPServer, TheThreadsABurstBroughtInLeaveAfterAnIdleTime)
{
  // Two threads stay; a third is brought in only while two are busy and a CPU is left for it.
  if (UsableCpus() < 3) GTEST_SKIP() << "a burst beyond the two threads that stay needs three CPUs";
  net::TcpServer server;
  server.Bindings = {{"127.0.0.1", 0, net::IPVersion::IPv4}};
  const auto io = EngineIO(false, 2, 8);
  server.ServerIO = io;
  std::atomic<int> mostRunning{0};
  std::atomic<int> overlaps{0};
  BusyEcho(server, mostRunning, overlaps);
  // Set before the server's threads start, which make the pool at the first connection.
  const std::shared_ptr<TvxrIndy_IOCP_Engine> engine = io->IOCPEngine();
  engine->WorkOpIdleMs = 200;
  server.Start();
  const int base = net::testing::ThreadCount();
  const auto address =
      net::SocketAddress::Loopback(net::IPVersion::IPv4, server.ListeningBindings().at(0).Port);
  std::atomic<bool> burst{true};
  std::atomic<int> mostThreads{0};
  std::thread sampler([&] {
    while (burst) {
      const int now = engine->WorkOp_ThreadList().StartedThreads();
      if (now > mostThreads) mostThreads = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<std::string> errors = BusyClients(address, 24, 40);
  burst = false;
  sampler.join();
  for (const std::string& error : errors) EXPECT_EQ(error, "");
  // The burst brought threads in beyond the two that stay (else this shows nothing).
  ASSERT_GT(mostThreads, 2);
  EXPECT_TRUE(WaitUntil([&] { return engine->WorkOp_ThreadList().StartedThreads() <= 2; }, 30000))
      << engine->WorkOp_ThreadList().StartedThreads() << " of " << mostThreads;
  EXPECT_TRUE(WaitUntil([&] { return net::testing::ThreadCount() <= base + 2; }, 30000))
      << net::testing::ThreadCount() << " threads, " << base << " before the burst";
  // A later need starts them again.
  errors = BusyClients(address, 4, 10);
  for (const std::string& error : errors) EXPECT_EQ(error, "");
  server.Stop();
  EXPECT_EQ(overlaps, 0);
}

// Many threads write to one connection on the engine while its own step echoes what the peer
// sends: the peer gets every writer's messages whole and in that writer's order, and every echo;
// plain and over TLS, with blocking or queued writes. Over TLS the writers begin before the
// handshake: what they write before it is complete comes after it, in their order.
TEST(IOCPServer, ManyWritersReachThePeerInTheirOrder)
{
  constexpr int kWriters = 8;
  constexpr int kMessages = 150;
  struct Case {
    bool tls;
    bool queued;
  };
  for (const Case& test :
       {Case{false, false}, Case{false, true}, Case{true, false}, Case{true, true}}) {
    const bool tls = test.tls;
    SCOPED_TRACE(std::string(tls ? "TLS" : "plain") + (test.queued ? ", queued" : ", blocking"));
    net::TcpServer server;
    server.Bindings = {{"127.0.0.1", 0, net::IPVersion::IPv4}};
    const std::shared_ptr<TvxrIdServerIOHandlerIOCP> io = EngineIO(tls, 4, 4);
    server.ServerIO = io;
    std::mutex mutex;
    std::shared_ptr<net::IOHandler> handler;
    server.OnConnect = [&](net::TcpServerContext& c) {
      if (auto* engineTLS = dynamic_cast<TvxrIndy_IOHandler_IOCP_OpenSSL*>(&c.Handler())) {
        engineTLS->SetPassThrough(false);
      }
      if (test.queued) c.Handler().EnableWriteQueue(1 << 20, 10000);
      std::lock_guard lock(mutex);
      handler = c.HandlerPtr();
    };
    // Echoes whole messages only, so that no other writer's message lands inside one.
    std::string carry;  // on the connection's work-op thread
    server.OnExecute = [&](net::TcpServerContext& c) {
      net::IOHandler& h = c.Handler();
      if (h.InputIsEmpty() && h.WaitForData(-1) != net::IOHandler::WaitResult::DataReceived) {
        return;
      }
      const TBytes in = h.ExtractInput();
      carry.append(in.begin(), in.end());
      const size_t end = carry.rfind('|');
      if (end == std::string::npos) return;
      h.Write(std::string_view(carry).substr(0, end + 1));
      carry.erase(0, end + 1);
    };
    server.Start();
    const auto address =
        net::SocketAddress::Loopback(net::IPVersion::IPv4, server.ListeningBindings().at(0).Port);
    auto socket = std::make_unique<net::Socket>(net::IPVersion::IPv4);
    socket->Connect(address, 5000);
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard lock(mutex);
      return handler != nullptr;
    }));
    std::shared_ptr<net::IOHandler> served;
    {
      std::lock_guard lock(mutex);
      served = handler;
    }
    // Messages "<writer>.<number>" of varying length, each closed by '|'; the peer's own
    // messages "e.<number>" are echoed by the connection's step.
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        for (int n = 0; n < kMessages; ++n) {
          const std::string message = std::to_string(w) + "." + std::to_string(n) + "." +
                                      std::string(static_cast<size_t>((n * 37 + w) % 900), 'x') +
                                      "|";
          try {
            served->Write(std::string_view(message));
          } catch (const std::exception& e) {
            ADD_FAILURE() << "writer " << w << ": " << e.what();
            return;
          }
        }
      });
    }
    std::unique_ptr<net::IOHandler> client;
    if (tls) {
      auto tlsClient = std::make_unique<TIdSSLIOHandlerSocketOpenSSL>(std::move(socket), false);
      tlsClient->SSLOptions().Assign(ClientOptions());
      tlsClient->Host = "localhost";
      tlsClient->SetReadTimeout(10000);
      try {
        tlsClient->ConnectAndStartTLS();
      } catch (const std::exception& e) {
        ADD_FAILURE() << "handshake: " << e.what();  // the writers are joined below
      }
      client = std::move(tlsClient);
    } else {
      client = std::make_unique<net::SocketIOHandler>(std::move(socket));
    }
    for (int n = 0; n < kMessages; ++n) {
      client->Write(std::string_view("e." + std::to_string(n) + ".|"));
    }
    std::vector<int> next(kWriters + 1, 0);  // the last: the echoes
    int messages = 0;
    std::string pending;
    bool inOrder = true;
    while (messages < (kWriters + 1) * kMessages && inOrder) {
      if (client->InputIsEmpty() &&
          client->WaitForData(10000) != net::IOHandler::WaitResult::DataReceived) {
        break;
      }
      const TBytes more = client->ExtractInput();
      pending.append(more.begin(), more.end());
      for (size_t end; (end = pending.find('|')) != std::string::npos;) {
        const std::string message = pending.substr(0, end);
        pending.erase(0, end + 1);
        const size_t dot = message.find('.');
        const size_t second = message.find('.', dot + 1);
        const bool echo = message[0] == 'e';
        const int who = echo ? kWriters : std::stoi(message.substr(0, dot));
        const int number = std::stoi(message.substr(dot + 1, second - dot - 1));
        if (who < 0 || who > kWriters || number != next[static_cast<size_t>(who)]) {
          ADD_FAILURE() << "out of order: " << message.substr(0, 40) << " (expected "
                        << next[static_cast<size_t>(std::clamp(who, 0, kWriters))] << ")";
          inOrder = false;
          break;
        }
        if (!echo &&
            message.size() - second - 1 != static_cast<size_t>((number * 37 + who) % 900)) {
          ADD_FAILURE() << "cut message " << message.substr(0, 40);
          inOrder = false;
          break;
        }
        ++next[static_cast<size_t>(who)];
        ++messages;
      }
    }
    for (auto& writer : writers) writer.join();
    EXPECT_EQ(messages, (kWriters + 1) * kMessages);
    served.reset();
    {
      std::lock_guard lock(mutex);
      handler.reset();
    }
    client->Close();
    server.Stop();
  }
}

// Blocks written to many engine connections as a broadcast writes them: two writers only queue
// their blocks on every connection and hand the connections whose queues were empty to a send
// pool, which sends what each queue holds (several blocks in one send where they are there).
// Some peers read at once, the others only once everything is queued, so their sockets fill
// and the rest of their queues waits for the connection's own thread, woken when the socket
// takes bytes again. Every peer gets every block once, whole, and each writer's in its order.
TEST(IOCPServer, BlocksQueuedForManyReachEveryPeerInEachWritersOrder)
{
  constexpr int kPeers = 4;
  constexpr int kWriters = 2;
  constexpr uint32_t kBlocks = 300;  // per writer; in all well past what the sockets buffer
  net::TcpServer server;
  server.Bindings = {{"127.0.0.1", 0, net::IPVersion::IPv4}};
  server.ServerIO = EngineIO(false, 2, 4);
  std::mutex mutex;
  std::vector<std::shared_ptr<net::IOHandler>> handlers;  // under mutex
  server.OnConnect = [&](net::TcpServerContext& c) {
    c.Handler().EnableWriteQueue(64 << 20, 20000);
    std::lock_guard lock(mutex);
    handlers.push_back(c.HandlerPtr());
  };
  server.OnExecute = [](net::TcpServerContext& c) {
    if (c.Handler().WaitForData(-1) == net::IOHandler::WaitResult::DataReceived) {
      c.Handler().ExtractInput();
    }
  };
  server.Start();
  const auto address =
      net::SocketAddress::Loopback(net::IPVersion::IPv4, server.ListeningBindings().at(0).Port);
  std::vector<std::unique_ptr<net::SocketIOHandler>> clients;
  for (int i = 0; i < kPeers; ++i) {
    auto socket = std::make_unique<net::Socket>(net::IPVersion::IPv4);
    socket->Connect(address, 5000);
    clients.push_back(std::make_unique<net::SocketIOHandler>(std::move(socket)));
  }
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mutex);
    return handlers.size() == kPeers;
  }));

  // A block: its writer, its number, the length of what follows, then bytes made of all three;
  // lengths from a few bytes to 40,000, so that a send ends anywhere in a block.
  const auto length = [](int writer, uint32_t number) {
    return static_cast<uint16_t>((number * 7919 + static_cast<uint32_t>(writer) * 104729) % 40000);
  };
  const auto fill = [](int writer, uint32_t number, size_t k) {
    return static_cast<uint8_t>(writer * 31 + number + k % 251);
  };
  std::vector<std::thread> writers;
  {
    net::SendPool pool(2);
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        for (uint32_t n = 0; n < kBlocks; ++n) {
          const uint16_t size = length(w, n);
          TBytes bytes{static_cast<uint8_t>(w), static_cast<uint8_t>(n >> 8),
                       static_cast<uint8_t>(n), static_cast<uint8_t>(size >> 8),
                       static_cast<uint8_t>(size)};
          for (size_t k = 0; k < size; ++k) bytes.push_back(fill(w, n, k));
          const auto block = std::make_shared<const net::SharedBlock>(std::move(bytes));
          std::vector<std::shared_ptr<net::IOHandler>> pending;
          std::lock_guard lock(mutex);  // one writer's block at a time on every queue
          for (const auto& handler : handlers) {
            if (handler->QueueShared(block)) pending.push_back(handler);
          }
          pool.Send(std::move(pending));
        }
      });
    }
    // Half of the peers read meanwhile.
    std::vector<std::thread> readers;
    std::vector<std::string> failures(kPeers);
    const auto read = [&](int peer) {
      net::IOHandler& client = *clients[static_cast<size_t>(peer)];
      client.SetReadTimeout(20000);
      std::vector<uint32_t> next(kWriters, 0);
      try {
        for (uint32_t blocks = 0; blocks < kWriters * kBlocks; ++blocks) {
          TBytes head;
          client.ReadBytes(head, 5, false);
          const int w = head[0];
          const uint32_t n = (uint32_t{head[1]} << 8) | head[2];
          const size_t size = (size_t{head[3]} << 8) | head[4];
          if (w >= kWriters || n != next[static_cast<size_t>(w)] || size != length(w, n)) {
            failures[static_cast<size_t>(peer)] =
                "block " + std::to_string(w) + "." + std::to_string(n) + " out of order";
            return;
          }
          ++next[static_cast<size_t>(w)];
          TBytes body;
          client.ReadBytes(body, size, false);
          for (size_t k = 0; k < size; ++k) {
            if (body[k] != fill(w, n, k)) {
              failures[static_cast<size_t>(peer)] =
                  "block " + std::to_string(w) + "." + std::to_string(n) + " is not whole";
              return;
            }
          }
        }
      } catch (const std::exception& e) {
        failures[static_cast<size_t>(peer)] = e.what();
      }
    };
    for (int i = 0; i < kPeers; i += 2) readers.emplace_back(read, i);
    for (std::thread& writer : writers) writer.join();
    for (int i = 1; i < kPeers; i += 2) readers.emplace_back(read, i);
    for (std::thread& reader : readers) reader.join();
    for (int i = 0; i < kPeers; ++i) {
      EXPECT_EQ(failures[static_cast<size_t>(i)], "") << "peer " << i;
    }
  }
  {
    std::lock_guard lock(mutex);
    for (const auto& handler : handlers) {
      EXPECT_EQ(handler->QueuedBytes(), 0u);
      EXPECT_EQ(handler->WriteFailure(), "");
    }
    handlers.clear();
  }
  for (auto& client : clients) client->Close();
  server.Stop();
}

// openssl s_time's new connections: each peer leaves as soon as its handshake is done, while the
// server's session still sends what it makes after the handshake (its tickets): the socket
// refuses some of those records once the peer has gone, and a peer that closes with them unread
// resets the connection, before or after its end reaches the server. That is how such a
// connection ends, never a failure: every connection ends and the server reports nothing.
TEST(IOCPServer, APeerThatLeavesAfterItsHandshakeEndsWithoutAFailure)
{
  auto tls = std::make_shared<TIdServerIOHandlerSSLOpenSSL>();
  tls->SSLOptions().Assign(ServerOptions());
  tls->OnGetPassword = [](std::string& password) { password = kTLSTestPassword; };
  tls->Init();
  net::TcpServer server;
  server.Bindings = {{"127.0.0.1", 0, net::IPVersion::IPv4}};
  auto io = std::make_shared<TvxrIdServerIOHandlerIOCPOpenSSL>(tls);
  io->IOCPThreads = 2;
  io->WorkOpThreads = 4;
  io->SetScheduler(std::make_shared<TvxrIdSchedulerOfIOCP>());
  server.ServerIO = io;
  std::mutex failuresMutex;
  std::vector<std::string> failures;  // under failuresMutex
  std::atomic<int> connected{0};
  std::atomic<int> ended{0};
  server.OnConnect = [&](net::TcpServerContext& c) {
    ++connected;
    // As the servers do: writes from other threads queue, this one sends them.
    c.Handler().EnableWriteQueue(1 << 20, 30000);
    dynamic_cast<TvxrIndy_IOHandler_IOCP_OpenSSL&>(c.Handler()).SetPassThrough(false);
  };
  server.OnDisconnect = [&](net::TcpServerContext&) { ++ended; };
  server.OnException = [&](net::TcpServerContext*, const Exception& e) {
    std::lock_guard lock(failuresMutex);
    failures.push_back(e.ClassName() + ": " + e.Message);
  };
  server.OnExecute = Echo;
  server.Start();
  const uint16_t port = server.ListeningBindings().at(0).Port;
  std::string output;
  ASSERT_EQ(RunProgram({"openssl", "s_time", "-connect", "127.0.0.1:" + std::to_string(port),
                        "-new", "-time", "2"},
                       {}, output, 60000),
            0)
      << output;
  ASSERT_GT(connected, 0);
  EXPECT_TRUE(WaitUntil([&] { return ended == connected; }, 60000))
      << ended << " of " << connected << " ended";
  server.Stop();
  std::lock_guard lock(failuresMutex);
  EXPECT_EQ(failures, std::vector<std::string>{});
}

// A reset that a step reads after bytes that give no plaintext (the rest of a handshake, part of
// a record) ends the connection as the peer's close does, with nothing reported. The engine's
// one work-op thread is held by another connection while the peer sends and resets, so that
// both wait in the socket for the step.
TEST(IOCPServer, AResetReadByAStepEndsTheConnectionWithoutAFailure)
{
  auto tls = std::make_shared<TIdServerIOHandlerSSLOpenSSL>();
  tls->SSLOptions().Assign(ServerOptions());
  tls->OnGetPassword = [](std::string& password) { password = kTLSTestPassword; };
  tls->Init();
  net::TcpServer server;
  server.Bindings = {{"127.0.0.1", 0, net::IPVersion::IPv4}};
  auto io = std::make_shared<TvxrIdServerIOHandlerIOCPOpenSSL>(tls);
  io->IOCPThreads = 1;
  io->WorkOpThreads = 1;
  io->SetScheduler(std::make_shared<TvxrIdSchedulerOfIOCP>());
  server.ServerIO = io;
  std::mutex mutex;
  std::condition_variable changed;
  bool holding = false;               // under mutex: the work-op thread is held
  bool release = false;               // under mutex
  std::vector<std::string> failures;  // under mutex
  std::atomic<int> ended{0};
  server.OnConnect = [&](net::TcpServerContext& c) {
    c.Handler().EnableWriteQueue(1 << 20, 30000);
    dynamic_cast<TvxrIndy_IOHandler_IOCP_OpenSSL&>(c.Handler()).SetPassThrough(false);
  };
  server.OnDisconnect = [&](net::TcpServerContext&) { ++ended; };
  server.OnException = [&](net::TcpServerContext*, const Exception& e) {
    std::lock_guard lock(mutex);
    failures.push_back(e.ClassName() + ": " + e.Message);
  };
  server.OnExecute = [&](net::TcpServerContext& c) {
    net::IOHandler& h = c.Handler();
    if (h.InputIsEmpty() && h.WaitForData(-1) != net::IOHandler::WaitResult::DataReceived) return;
    const TBytes input = h.ExtractInput();
    if (Text(input) == "hold") {
      std::unique_lock lock(mutex);
      holding = true;
      changed.notify_all();
      changed.wait_for(lock, std::chrono::seconds(60), [&] { return release; });
    }
    h.Write(input);
  };
  server.Start();
  const auto address =
      net::SocketAddress::Loopback(net::IPVersion::IPv4, server.ListeningBindings().at(0).Port);
  const auto connect = [&] {
    auto socket = std::make_unique<net::Socket>(net::IPVersion::IPv4);
    socket->Connect(address, 5000);
    auto client = std::make_unique<TIdSSLIOHandlerSocketOpenSSL>(std::move(socket), false);
    client->SSLOptions().Assign(ClientOptions());
    client->Host = "localhost";
    client->SetReadTimeout(10000);
    client->ConnectAndStartTLS();
    return client;
  };
  // What the leaving peer sends last: the head of a record whose rest never comes.
  const uint8_t head[] = {0x17, 0x03, 0x03, 0x00, 0x20};
  for (const bool exchange : {false, true}) {
    SCOPED_TRACE(exchange ? "after an exchange" : "right after the handshake");
    {
      std::lock_guard lock(mutex);
      holding = release = false;
    }
    const std::unique_ptr<TIdSSLIOHandlerSocketOpenSSL> leaving = connect();
    if (exchange) {
      leaving->Write(std::string_view("ping"));
      ASSERT_EQ(leaving->WaitForData(10000), net::IOHandler::WaitResult::DataReceived);
      EXPECT_EQ(Text(leaving->ExtractInput()), "ping");
    }
    const std::unique_ptr<TIdSSLIOHandlerSocketOpenSSL> holder = connect();
    holder->Write(std::string_view("hold"));
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return holding; }));
    }
    const int before = ended;
    leaving->GetSocket()->Send(head, sizeof(head));
    leaving->AbortiveClose();
    {
      std::lock_guard lock(mutex);
      release = true;
      changed.notify_all();
    }
    ASSERT_EQ(holder->WaitForData(10000), net::IOHandler::WaitResult::DataReceived);
    EXPECT_EQ(Text(holder->ExtractInput()), "hold");
    EXPECT_TRUE(WaitUntil([&] { return ended > before; }, 60000));
    holder->Close();
    EXPECT_TRUE(WaitUntil([&] { return ended > before + 1; }, 60000));
  }
  server.Stop();
  std::lock_guard lock(mutex);
  EXPECT_EQ(failures, std::vector<std::string>{});
}

// A TLS server on the engine: the handshakes go on with the engine's receives, so peers that
// stay silent after connecting hold no work-op thread and the others are served all the same.
// An intercept on the connections sees what they receive deciphered, every byte once.
TEST(IOCPServer, TLSHandshakesRunInStepsBesideSilentPeers)
{
  auto tls = std::make_shared<TIdServerIOHandlerSSLOpenSSL>();
  tls->SSLOptions().Assign(ServerOptions());
  tls->OnGetPassword = [](std::string& password) { password = kTLSTestPassword; };
  tls->Init();
  net::TcpServer server;
  server.Bindings = {{"127.0.0.1", 0, net::IPVersion::IPv4}};
  auto io = std::make_shared<TvxrIdServerIOHandlerIOCPOpenSSL>(tls);
  io->IOCPThreads = 1;
  io->WorkOpThreads = 2;
  io->SetScheduler(std::make_shared<TvxrIdSchedulerOfIOCP>());
  server.ServerIO = io;
  std::atomic<int> failures{0};
  std::atomic<size_t> intercepted{0};
  std::atomic<size_t> strange{0};  // intercepted bytes that are not the clients' plaintext
  // While the intercept runs, the session is free: another thread gets into it meanwhile (the
  // first time, on one connection).
  std::atomic<bool> probed{false};
  std::atomic<int> lockedOut{0};
  std::mutex probesMutex;
  std::vector<std::thread> probes;  // under probesMutex
  server.OnConnect = [&](net::TcpServerContext& c) {
    auto& handler = dynamic_cast<TvxrIndy_IOHandler_IOCP_OpenSSL&>(c.Handler());
    auto intercept = std::make_shared<net::IOIntercept>();
    intercept->Received = [&, own = &handler](const uint8_t* data, size_t size) {
      strange +=
          static_cast<size_t>(std::count_if(data, data + size, [](uint8_t b) { return b != 'x'; }));
      intercepted += size;
      if (probed.exchange(true)) return;
      std::promise<void> inside;
      std::future<void> got = inside.get_future();
      std::thread probe([own, inside = std::move(inside)]() mutable {
        (void)own->ALPNProtocol();
        inside.set_value();
      });
      if (got.wait_for(std::chrono::seconds(10)) != std::future_status::ready) ++lockedOut;
      std::lock_guard lock(probesMutex);
      probes.push_back(std::move(probe));
    };
    handler.SetIntercept(intercept);
    // Longer than the test can run on however slow a machine: the silent peers are still
    // waiting when the failures are counted.
    handler.HandshakeTimeOut = 600000;
    handler.SetPassThrough(false);
  };
  server.OnException = [&](net::TcpServerContext*, const Exception&) { ++failures; };
  server.OnExecute = Echo;
  server.Start();
  const uint16_t port = server.ListeningBindings().at(0).Port;
  const auto address = net::SocketAddress::Loopback(net::IPVersion::IPv4, port);
  const int base = net::testing::ThreadCount();

  // More silent peers than work-op threads.
  std::vector<std::unique_ptr<net::Socket>> silent;
  for (int i = 0; i < 4; ++i) {
    silent.push_back(std::make_unique<net::Socket>(net::IPVersion::IPv4));
    silent.back()->Connect(address, 5000);
  }
  std::vector<std::unique_ptr<TIdSSLIOHandlerSocketOpenSSL>> clients;
  for (int i = 0; i < 8; ++i) {
    auto socket = std::make_unique<net::Socket>(net::IPVersion::IPv4);
    socket->Connect(address, 5000);
    auto client = std::make_unique<TIdSSLIOHandlerSocketOpenSSL>(std::move(socket), false);
    client->SSLOptions().Assign(ClientOptions());
    client->Host = "localhost";
    client->SetReadTimeout(10000);
    ASSERT_NO_THROW(client->ConnectAndStartTLS()) << i;
    clients.push_back(std::move(client));
  }
  // Only the engine's threads came (a completion thread, two work-op threads, its timer).
  EXPECT_LE(net::testing::ThreadCount(), base + 4);
  // 40,000 bytes each way: records the engine reads in several receives.
  const std::string text(40000, 'x');
  for (auto& client : clients) {
    client->Write(std::string_view(text));
    TBytes echoed;
    while (echoed.size() < text.size()) {
      ASSERT_EQ(client->WaitForData(10000), net::IOHandler::WaitResult::DataReceived);
      const TBytes more = client->ExtractInput();
      echoed.insert(echoed.end(), more.begin(), more.end());
    }
    EXPECT_EQ(Text(echoed), text);
  }
  EXPECT_NE(dynamic_cast<TvxrIndy_IOCP_Engine_OpenSSL*>(io->IOCPEngine().get()), nullptr);
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(intercepted, clients.size() * text.size());
  EXPECT_EQ(strange, 0u);
  {
    std::lock_guard lock(probesMutex);
    for (std::thread& probe : probes) probe.join();
  }
  EXPECT_TRUE(probed);
  EXPECT_EQ(lockedOut, 0);
  // Plaintext on the TLS port fails the handshake: the connection ends with the error.
  net::Socket plain(net::IPVersion::IPv4);
  plain.Connect(address, 5000);
  const std::string request = "GET / HTTP/1.1\r\n\r\n";
  plain.Send(reinterpret_cast<const uint8_t*>(request.data()), request.size());
  EXPECT_TRUE(WaitUntil([&] { return failures == 1; }));
  server.Stop();
  EXPECT_EQ(server.ContextCount(), 0u);
}

// A file larger than the socket takes goes out whole through the engine's file unit, plain and
// over TLS: between the writes before and after it, with writes of another thread meanwhile
// queued around it and never inside it.
TEST(IOCPServer, AFileGoesOutWholeBetweenTheWritesAroundIt)
{
  net::testing::TempFolder folder;
  std::string content(24 << 20, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('A' + i % 23);
  const std::string path = folder.Write("big.bin", content);
  constexpr size_t kSkip = 5;  // sent from this offset
  const std::string file = content.substr(kSkip);
  const std::string other(65536, '~');
  constexpr int kOthers = 8;

  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    net::TcpServer server;
    server.Bindings = {{"127.0.0.1", 0, net::IPVersion::IPv4}};
    const std::shared_ptr<TvxrIdServerIOHandlerIOCP> io = EngineIO(tls, 1, 2);
    server.ServerIO = io;
    std::mutex mutex;
    std::shared_ptr<net::IOHandler> handler;
    std::atomic<bool> sent{false};
    std::atomic<int> failures{0};
    server.OnConnect = [&](net::TcpServerContext& c) {
      if (auto* engineTLS = dynamic_cast<TvxrIndy_IOHandler_IOCP_OpenSSL*>(&c.Handler())) {
        engineTLS->SetPassThrough(false);
      }
      c.Handler().EnableWriteQueue(1 << 20, 10000);
      std::lock_guard lock(mutex);
      handler = c.HandlerPtr();
    };
    server.OnException = [&](net::TcpServerContext*, const Exception&) { ++failures; };
    server.OnExecute = [&](net::TcpServerContext& c) {
      net::IOHandler& h = c.Handler();
      if (h.InputIsEmpty()) {
        h.WaitForData(-1);
        return;
      }
      h.ExtractInput();
      h.Write(std::string_view("head:"));
      EXPECT_TRUE(h.WriteFileFrom(path, kSkip, static_cast<int64_t>(file.size())));
      h.Write(std::string_view(":tail"));
      sent = true;
    };
    server.Start();
    const auto address =
        net::SocketAddress::Loopback(net::IPVersion::IPv4, server.ListeningBindings().at(0).Port);
    auto socket = std::make_unique<net::Socket>(net::IPVersion::IPv4);
    socket->Connect(address, 5000);
    std::unique_ptr<net::IOHandler> client;
    if (tls) {
      auto tlsClient = std::make_unique<TIdSSLIOHandlerSocketOpenSSL>(std::move(socket), false);
      tlsClient->SSLOptions().Assign(ClientOptions());
      tlsClient->Host = "localhost";
      tlsClient->SetReadTimeout(10000);
      ASSERT_NO_THROW(tlsClient->ConnectAndStartTLS());
      client = std::move(tlsClient);
    } else {
      client = std::make_unique<net::SocketIOHandler>(std::move(socket));
    }
    client->Write(std::string_view("go"));
    std::string received;
    const auto take = [&](size_t until) {
      while (received.size() < until) {
        if (client->InputIsEmpty() &&
            client->WaitForData(10000) != net::IOHandler::WaitResult::DataReceived) {
          return false;
        }
        const TBytes more = client->ExtractInput();
        received.append(more.begin(), more.end());
      }
      return true;
    };
    // Once the file has begun, another thread writes: its blocks queue behind the file.
    ASSERT_TRUE(take(1 << 20));
    {
      std::lock_guard lock(mutex);
      for (int i = 0; i < kOthers; ++i) handler->Write(other);
    }
    const size_t total = 5 + file.size() + 5 + kOthers * other.size();
    ASSERT_TRUE(take(total)) << received.size() << " of " << total;
    EXPECT_TRUE(WaitUntil([&] { return sent.load(); }));
    EXPECT_EQ(received.size(), total);
    EXPECT_EQ(received.substr(0, 5), "head:");
    const size_t at = received.find(file);
    ASSERT_NE(at, std::string::npos);
    // Around the file only whole blocks of the other thread and the tail.
    std::string around = received.substr(0, at) + received.substr(at + file.size());
    const size_t tail = around.find(":tail");
    ASSERT_NE(tail, std::string::npos);
    around.erase(tail, 5);
    EXPECT_TRUE(around == "head:" + std::string(kOthers * other.size(), '~')) << around.size();
    EXPECT_EQ(failures, 0);
    {
      std::lock_guard lock(mutex);
      handler.reset();
    }
    client->Close();
    server.Stop();
  }
}

}  // namespace
}  // namespace ferrowire::testing
