/*
 * Checks how TvxrTCPComponent delivers connect, message, binary, exception and disconnect events
 * in each notify mode. In the queued modes the events reach the handlers on the main thread. Under
 * neNoSync they run on the raising thread. Either way they arrive in raise order with data copied
 * at raise time, and a connection is freed after its disconnect handler. FakeConnection and
 * Recorder capture what arrives, while the MainThreadTest fixture pumps the main thread's queue.
 * The queued-only tests cover destroying the component with events still queued, handlers that
 * destroy the component, events raised from inside a handler, and raisers that must not wait for a
 * running handler.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/foundation/vxrTCP_Classes.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/MainThread.h"
#include "tests/support/MainThreadFixture.h"

namespace ferrowire {
namespace {

// A transport error class: its copies must keep the class.
FERROWIRE_EXCEPTION_CLASS(TestTransportError, Exception);

// Test connection with fixed addresses. It counts DoErrorDisconnect calls, so tests can see that
// the error path dropped the peer, and its Tag names the connection in recorded events.
class FakeConnection : public TvxrTCPConnection {
 public:
  explicit FakeConnection(std::string tag) : Tag(std::move(tag)) {}

  bool GetActive() override { return true; }
  std::string GetIP() override { return "127.0.0.1"; }
  std::string GetLocalIP() override { return "127.0.0.1"; }
  int32_t GetLocalPort() override { return 1; }
  int32_t GetPort() override { return 2; }
  TwsIPVersion GetIPVersion() override { return ipV4; }
  void DoErrorDisconnect() override { ++ErrorDisconnects; }

  // Clearing first makes the stream hold only the new bytes. Tests call this again right after
  // raising, to prove the event took its own copy.
  void SetBinary(const std::string& bytes)
  {
    MsgBinaryReceived.Clear();
    MsgBinaryReceived.WriteString(bytes);
  }

  const std::string Tag;
  std::atomic<int> ErrorDisconnects{0};
};

using ConnPtr = std::shared_ptr<FakeConnection>;

ConnPtr NewConnection(const std::string& tag)
{
  return std::make_shared<FakeConnection>(tag);
}

std::string TagOf(TvxrTCPConnection* c)
{
  // Null gives "-" for exceptions raised without a connection. The static_cast relies on every
  // connection in these tests being a FakeConnection.
  return c == nullptr ? "-" : static_cast<FakeConnection*>(c)->Tag;
}

std::string StreamText(rtl::MemoryStream& s)
{
  // The explicit size keeps embedded NUL bytes that a C-string conversion would cut off.
  return std::string(reinterpret_cast<const char*>(s.Memory()), static_cast<size_t>(s.Size()));
}

// Records every delivered event as "kind:connection:data" and notes a delivery on the wrong
// thread (the main thread for queued modes, the raising thread for neNoSync).
class Recorder {
 public:
  explicit Recorder(TwsNotifyEvent mode) : Mode_(mode) {}

  void Add(std::string event)
  {
    // In the queued modes a delivery must be on the main thread. Under neNoSync it must be on the
    // raiser, which in these tests is always a worker, so a main-thread delivery is also flagged.
    if (rtl::MainThread::IsCurrent() != (Mode_ != neNoSync)) WrongThread = true;
    std::lock_guard lock(Mutex_);
    Events_.push_back(std::move(event));
  }
  std::vector<std::string> Events()
  {
    std::lock_guard lock(Mutex_);
    return Events_;
  }
  size_t Count()
  {
    std::lock_guard lock(Mutex_);
    return Events_.size();
  }

  std::atomic<bool> WrongThread{false};

 private:
  TwsNotifyEvent Mode_;
  std::mutex Mutex_;
  std::vector<std::string> Events_;
};

// Wires every handler of the component to the recorder.
void Record(TvxrTCPComponent& comp, Recorder& rec)
{
  comp.OnConnect = [&rec](TvxrTCPConnection* c) { rec.Add("connect:" + TagOf(c)); };
  comp.OnDisconnect = [&rec](TvxrTCPConnection* c) {
    // ":freed" would be recorded if the connection were already freed when its handler ran. The
    // expected plain "disconnect:A" shows that freeing comes after the handler.
    rec.Add("disconnect:" + TagOf(c) + (c->Freed ? ":freed" : ""));
  };
  comp.OnMessage = [&rec](TvxrTCPConnection* c, const std::string& text) {
    rec.Add("message:" + TagOf(c) + ":" + text);
  };
  comp.OnBinary = [&rec](TvxrTCPConnection* c, rtl::MemoryStream& data) {
    rec.Add("binary:" + TagOf(c) + ":" + StreamText(data));
  };
  comp.OnException = [&rec](TvxrTCPConnection* c, const Exception& e) {
    rec.Add("exception:" + TagOf(c) + ":" + e.ClassName() + ":" + e.Message);
  };
}

const char* ModeName(TwsNotifyEvent mode)
{
  switch (mode) {
    case neNoSync:
      return "NoSync";
    case neAsynchronous:
      return "Asynchronous";
    case neSynchronous:
      return "Synchronous";
  }
  // This is reached only for a value outside the three enumerators.
  return "?";
}

// Parameterised by notify mode, so each test runs once per mode with a fresh component set to that
// mode.
class EventDeliveryTest : public testing::MainThreadTest,
                          public ::testing::WithParamInterface<TwsNotifyEvent> {
 protected:
  void SetUp() override
  {
    MainThreadTest::SetUp();
    Comp = std::make_unique<TvxrTCPComponent>();
    Comp->SetNotifyEvents(GetParam());
  }
  void TearDown() override
  {
    // The component goes before the fixture's teardown, and the exception handler is cleared so
    // the next test starts without one.
    Comp.reset();
    rtl::MainThread::SetExceptionHandler(nullptr);
    MainThreadTest::TearDown();
  }

  // Runs work on a worker thread while the main thread pumps, until the worker has finished
  // and done() holds.
  static bool RunWorker(const std::function<void()>& work, const std::function<bool()>& done)
  {
    // The flag is set only after work returns, so the pump cannot stop while the worker is still
    // raising events.
    std::atomic<bool> finished{false};
    std::thread worker([&] {
      work();
      finished = true;
    });
    // The main thread pumps while the worker runs, which lets a neSynchronous raiser, blocked
    // until the main thread delivers its event, make progress. The join comes only after pumping,
    // so the main thread never blocks while that raiser waits for it.
    const bool ok = PumpUntil([&] { return finished.load() && done(); });
    worker.join();
    return ok;
  }

  std::unique_ptr<TvxrTCPComponent> Comp;
};

INSTANTIATE_TEST_SUITE_P(AllModes, EventDeliveryTest,
                         ::testing::Values(neNoSync, neAsynchronous, neSynchronous),
                         [](const auto& info) { return ModeName(info.param); });

TEST_P(EventDeliveryTest, EveryKindArrivesInOrderWithItsOwnCopies)
{
  Recorder rec(GetParam());
  Record(*Comp, rec);
  ConnPtr c = NewConnection("A");
  ASSERT_TRUE(RunWorker(
      [&] {
        Comp->DoNotifyConnect(c);
        // MsgReceived changes after each raise, so the expected "m1" and "m2" prove each event
        // captured the text at the moment it was raised.
        c->MsgReceived = "m1";
        Comp->DoNotifyMessage(c);
        c->MsgReceived = "m2";
        Comp->DoNotifyMessage(c);
        c->MsgReceived = "changed since";
        c->SetBinary(std::string("b\0n", 3));
        Comp->DoNotifyBinary(c);
        c->SetBinary("overwritten");
        {
          auto error = std::make_unique<TestTransportError>("boom");
          // The event must keep the object's class and its own non-empty message "boom", not the
          // text argument, even though the object is destroyed before delivery.
          Comp->DoException(c, "boom text", error.get());
        }  // the raised exception is gone before the event is delivered
        // Clearing these after the raise shows that the events do not read them from the
        // connection at delivery.
        c->RawException.reset();
        c->MsgException = "changed since";
        Comp->DoNotifyDisconnect(c);
      },
      [&] { return rec.Count() == 6; }));

  // The explicit length 12 keeps the NUL byte within the binary event's expected text.
  EXPECT_EQ(rec.Events(),
            (std::vector<std::string>{"connect:A", "message:A:m1", "message:A:m2",
                                      std::string("binary:A:b\0n", 12),
                                      "exception:A:TestTransportError:boom", "disconnect:A"}));
  EXPECT_FALSE(rec.WrongThread.load());
  EXPECT_TRUE(c->Freed.load()) << "a connection is freed after its disconnect event";
  EXPECT_EQ(c->ErrorDisconnects.load(), 1) << "the error path drops the peer";
  // A use count of 1 means only the test's pointer is left, so every queued copy has released the
  // connection.
  EXPECT_EQ(c.use_count(), 1) << "no queued item still holds the connection";
}

TEST_P(EventDeliveryTest, ConcurrentRaisersKeepEachConnectionsOrder)
{
  // Four workers each own a connection and raise 150 messages. Interleaving across connections is
  // free, but each connection's numbers must arrive as 0..149 in order.
  constexpr int kWorkers = 4;
  constexpr int kMessages = 150;
  std::mutex m;
  std::vector<std::vector<int>> seen(kWorkers);
  std::atomic<int> total{0};
  Comp->OnMessage = [&](TvxrTCPConnection* c, const std::string& text) {
    std::lock_guard lock(m);
    // The tag is the worker index, so stoi turns it into that connection's slot in seen.
    seen[static_cast<size_t>(std::stoi(TagOf(c)))].push_back(std::stoi(text));
    ++total;
  };
  std::vector<std::thread> workers;
  std::atomic<int> finished{0};
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      ConnPtr c = NewConnection(std::to_string(w));
      for (int i = 0; i < kMessages; ++i) {
        c->MsgReceived = std::to_string(i);
        Comp->DoNotifyMessage(c);
      }
      ++finished;
    });
  }
  EXPECT_TRUE(PumpUntil([&] { return finished == kWorkers && total == kWorkers * kMessages; }));
  for (auto& t : workers) t.join();
  for (int w = 0; w < kWorkers; ++w) {
    std::vector<int> expected(kMessages);
    for (int i = 0; i < kMessages; ++i) expected[static_cast<size_t>(i)] = i;
    EXPECT_EQ(seen[static_cast<size_t>(w)], expected) << "connection " << w;
  }
}

TEST_P(EventDeliveryTest, ExceptionPaths)
{
  Recorder rec(GetParam());
  Record(*Comp, rec);
  ConnPtr c = NewConnection("A");
  ASSERT_TRUE(RunWorker(
      [&] {
        const TestTransportError noMessage("");
        Comp->DoException(c, "event text", &noMessage);  // empty message: the text is used
        Comp->DoException(c, "no object", nullptr);      // a temporary Exception
        // The empty message makes the event carry the text argument instead, and a null object is
        // replaced by a plain Exception.
        Comp->DoException(nullptr, "no connection", &noMessage);
      },
      [&] { return rec.Count() == 3; }));
  EXPECT_EQ(rec.Events(),
            (std::vector<std::string>{"exception:A:TestTransportError:event text",
                                      "exception:A:Exception:no object",
                                      "exception:-:TestTransportError:no connection"}));
  // The count is two, not three, because the call without a connection has no peer to drop.
  EXPECT_EQ(c->ErrorDisconnects.load(), 2);

  // Without a handler the error path only drops the peer.
  Comp->OnException = nullptr;
  ASSERT_TRUE(RunWorker([&] { Comp->DoException(c, "unheard", nullptr); }, [] { return true; }));
  EXPECT_EQ(c->ErrorDisconnects.load(), 3);
  // Running any pending work shows that no event was queued for the removed handler.
  rtl::MainThread::ProcessPending();
  EXPECT_EQ(rec.Count(), 3u);
}

TEST_P(EventDeliveryTest, HeldBackMessagesComeTextsFirstAndCanBeCleared)
{
  Recorder rec(GetParam());
  Record(*Comp, rec);
  ConnPtr c = NewConnection("A");
  // While this is on, message and binary events are held back instead of reaching the handlers.
  Comp->SetQueueMessages(true);
  auto raise = [&](const std::string& kind, const std::string& data) {
    if (kind == "text") {
      c->MsgReceived = data;
      Comp->DoNotifyMessage(c);
    } else {
      c->SetBinary(data);
      Comp->DoNotifyBinary(c);
    }
  };
  ASSERT_TRUE(RunWorker(
      [&] {
        raise("text", "a");
        raise("binary", "B");
        raise("text", "c");
      },
      [] { return rtl::MainThread::PendingCount() == 0; }));
  rtl::MainThread::ProcessPending();
  EXPECT_EQ(rec.Count(), 0u) << "nothing is delivered while held back";

  Comp->SetQueueMessages(false);
  // Releasing delivers at once, on this thread. Texts come first in raise order and binaries
  // after, so "B", raised between "a" and "c", arrives last.
  EXPECT_EQ(rec.Events(), (std::vector<std::string>{"message:A:a", "message:A:c", "binary:A:B"}));

  Comp->SetQueueMessages(true);
  ASSERT_TRUE(RunWorker([&] { raise("text", "dropped"); },
                        [] { return rtl::MainThread::PendingCount() == 0; }));
  rtl::MainThread::ProcessPending();
  // Clearing while still held back drops the "dropped" text, so it is not delivered when holding
  // is switched off.
  Comp->QueueClear();
  Comp->SetQueueMessages(false);
  EXPECT_EQ(rec.Count(), 3u) << "cleared messages are never delivered";
}

TEST_P(EventDeliveryTest, AHandlerThatRaisesGetsEachItemOnce)
{
  const TwsNotifyEvent mode = GetParam();
  std::vector<std::string> delivered;  // main thread only in queued modes
  std::mutex m;
  Comp->OnMessage = [&](TvxrTCPConnection*, const std::string& text) {
    {
      std::lock_guard lock(m);
      delivered.push_back(text);
    }
    // Only the first message throws. Messages "2" and "3" must still be delivered, and none
    // redelivered, whichever path reports the exception.
    if (text == "1") throw TestTransportError("handler failed");
  };
  std::vector<std::string> caught;  // by the main thread's handler or the raising thread
  std::mutex cm;
  auto note = [&](const Exception& e) {
    std::lock_guard lock(cm);
    caught.push_back(e.ClassName() + ":" + e.Message);
  };
  rtl::MainThread::SetExceptionHandler(note);
  ConnPtr c = NewConnection("A");
  ASSERT_TRUE(RunWorker(
      [&] {
        for (const char* text : {"1", "2", "3"}) {
          c->MsgReceived = text;
          try {
            Comp->DoNotifyMessage(c);
          } catch (const Exception& e) {
            // Under neNoSync the handler's exception reaches the raiser here. In the queued modes
            // the main thread's handler, set to the same note, reports it.
            note(e);
          }
        }
      },
      [&] {
        std::lock_guard lock(m);
        return delivered.size() >= 3;
      }));
  // Pending main-thread work runs before caught is read.
  rtl::MainThread::ProcessPending();
  EXPECT_EQ(delivered, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(caught, (std::vector<std::string>{"TestTransportError:handler failed"}))
      << "mode " << ModeName(mode);
}

TEST_P(EventDeliveryTest, DisconnectFreesTheConnectionAfterItsHandlerEvenWhenItRaises)
{
  std::vector<bool> freedInHandler;
  Comp->OnDisconnect = [&](TvxrTCPConnection* c) {
    // The handler records Freed as it sees it, so the expected single false shows the connection
    // is still live during its own disconnect handler.
    freedInHandler.push_back(c->Freed.load());
    throw Exception("disconnect handler failed");
  };
  // The disconnect handler's exception is swallowed on the main thread, so the queued modes do not
  // fail on it.
  rtl::MainThread::SetExceptionHandler([](const Exception&) {});
  ConnPtr c = NewConnection("A");
  ASSERT_TRUE(RunWorker(
      [&] {
        try {
          Comp->DoNotifyDisconnect(c);
        } catch (const Exception&) {
        }
      },
      [&] { return c->Freed.load(); }));
  EXPECT_EQ(freedInHandler, std::vector<bool>{false});
}

// --- Queued modes only -----------------------------------------------------------------------

using QueuedDeliveryTest = testing::MainThreadTest;

TEST_F(QueuedDeliveryTest, DestroyingTheComponentDropsQueuedEvents)
{
  // Each mode queues one item of each of the five kinds and then destroys the component before any
  // item is run.
  for (TwsNotifyEvent mode : {neAsynchronous, neSynchronous}) {
    SCOPED_TRACE(ModeName(mode));
    auto comp = std::make_unique<TvxrTCPComponent>();
    comp->SetNotifyEvents(mode);
    Recorder rec(mode);
    Record(*comp, rec);
    ConnPtr a = NewConnection("A");
    ConnPtr b = NewConnection("B");
    // Every raiser runs on its own thread: under neSynchronous each waits for the main thread.
    std::vector<std::thread> raisers;
    raisers.emplace_back([&] { comp->DoNotifyConnect(a); });
    raisers.emplace_back([&] {
      a->MsgReceived = "queued";
      comp->DoNotifyMessage(a);
    });
    raisers.emplace_back([&] {
      b->SetBinary("queued");
      comp->DoNotifyBinary(b);
    });
    raisers.emplace_back([&] {
      const Exception e("queued");
      comp->DoNotifyException("queued", &e);
    });
    raisers.emplace_back([&] { comp->DoNotifyDisconnect(b); });
    // Wait until all five drains wait in the main thread's queue, without running any.
    for (int i = 0; i < 5000 && rtl::MainThread::PendingCount() < 5; ++i) rtl::SleepMs(1);
    EXPECT_EQ(rtl::MainThread::PendingCount(), 5);
    // Under neAsynchronous each raiser returns once its item is queued, so the raisers can be
    // joined before the reset. Under neSynchronous they stay blocked until then.
    if (mode == neAsynchronous) {
      for (auto& t : raisers) t.join();
    }
    comp.reset();  // under neSynchronous this releases the raisers that wait
    for (auto& t : raisers) {
      if (t.joinable()) t.join();
    }
    // Items still queued run after destruction and must not reach the destroyed component's
    // handlers.
    rtl::MainThread::ProcessPending();
    EXPECT_EQ(rec.Count(), 0u);
    // B's disconnect was pending, so it is freed anyway. A only had connect and message queued and
    // is left alone, and both use counts show the dropped items released their references.
    EXPECT_TRUE(b->Freed.load()) << "a connection waiting for its disconnect event is freed";
    EXPECT_FALSE(a->Freed.load());
    EXPECT_EQ(a.use_count(), 1);
    EXPECT_EQ(b.use_count(), 1);
  }
}

TEST_F(QueuedDeliveryTest, AHandlerMayDestroyTheComponent)
{
  // The message handler destroys the component: the next message is never delivered and the
  // connections still waiting for their disconnect event are freed.
  {
    auto comp = std::make_unique<TvxrTCPComponent>();
    comp->SetNotifyEvents(neAsynchronous);
    std::vector<std::string> delivered;
    comp->OnMessage = [&](TvxrTCPConnection*, const std::string& text) {
      delivered.push_back(text);
      comp.reset();
    };
    comp->OnDisconnect = [&](TvxrTCPConnection*) { delivered.push_back("disconnect"); };
    ConnPtr a = NewConnection("A");
    ConnPtr b = NewConnection("B");
    std::thread worker([&] {
      for (const char* text : {"1", "2"}) {
        a->MsgReceived = text;
        comp->DoNotifyMessage(a);
      }
      comp->DoNotifyDisconnect(b);
    });
    // The worker is joined first, so all three events are queued before the main thread runs any
    // of them.
    worker.join();
    rtl::MainThread::ProcessPending();
    EXPECT_EQ(comp, nullptr);
    // The first handler destroyed the component, so "2" and B's disconnect never arrive, yet B is
    // still freed.
    EXPECT_EQ(delivered, std::vector<std::string>{"1"});
    EXPECT_TRUE(b->Freed.load());
    EXPECT_EQ(a.use_count(), 1);
    EXPECT_EQ(b.use_count(), 1);
  }
  // The disconnect handler destroys the component with a second disconnect queued.
  {
    auto comp = std::make_unique<TvxrTCPComponent>();
    comp->SetNotifyEvents(neAsynchronous);
    int calls = 0;
    comp->OnDisconnect = [&](TvxrTCPConnection*) {
      ++calls;
      comp.reset();
    };
    ConnPtr a = NewConnection("A");
    ConnPtr b = NewConnection("B");
    std::thread worker([&] {
      comp->DoNotifyDisconnect(a);
      comp->DoNotifyDisconnect(b);
    });
    worker.join();
    rtl::MainThread::ProcessPending();
    // The first disconnect handler destroyed the component, so the second handler never runs, but
    // both connections are freed.
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(a->Freed.load());
    EXPECT_TRUE(b->Freed.load());
    EXPECT_EQ(a.use_count(), 1);
    EXPECT_EQ(b.use_count(), 1);
  }
}

TEST_F(QueuedDeliveryTest, AnEventRaisedInsideAHandlerComesAfterItReturns)
{
  TvxrTCPComponent comp;
  comp.SetNotifyEvents(neAsynchronous);
  std::vector<std::string> trace;
  ConnPtr c = NewConnection("A");
  comp.OnMessage = [&](TvxrTCPConnection*, const std::string& text) {
    trace.push_back(text + " begins");
    if (text == "outer") {
      c->MsgReceived = "inner";
      // The inner event is raised while the outer handler is still running, and the expected trace
      // puts it after "outer ends" instead of nesting it.
      comp.DoNotifyMessage(c);  // on the main thread: runs its drain at once, which is busy
    }
    trace.push_back(text + " ends");
  };
  c->MsgReceived = "outer";
  comp.DoNotifyMessage(c);
  EXPECT_EQ(trace,
            (std::vector<std::string>{"outer begins", "outer ends", "inner begins", "inner ends"}));
}

// A thread raising an event while the main thread runs a handler of the same kind queues it
// without waiting for that handler; the running drain delivers it after the handler returns.
TEST_F(QueuedDeliveryTest, ARaiserDoesNotWaitForTheRunningHandler)
{
  TvxrTCPComponent comp;
  comp.SetNotifyEvents(neAsynchronous);
  std::vector<std::string> delivered;
  std::atomic<bool> raised{false};
  bool raisedDuringHandler = false;
  std::thread raiser;
  ConnPtr a = NewConnection("A");
  ConnPtr b = NewConnection("B");
  comp.OnMessage = [&](TvxrTCPConnection*, const std::string& text) {
    delivered.push_back(text);
    if (text != "first") return;
    // The raiser starts inside the handler, and the handler waits up to about five seconds for it.
    // raised turning true then means DoNotifyMessage returned without waiting for this handler to
    // finish.
    raiser = std::thread([&] {
      b->MsgReceived = "second";
      comp.DoNotifyMessage(b);
      raised = true;
    });
    for (int i = 0; i < 5000 && !raised; ++i) rtl::SleepMs(1);
    raisedDuringHandler = raised;
  };
  a->MsgReceived = "first";
  comp.DoNotifyMessage(a);  // on the main thread: drained at once
  raiser.join();
  EXPECT_TRUE(raisedDuringHandler);
  rtl::MainThread::ProcessPending();
  // "second" comes after "first", delivered once "first"'s handler has returned.
  EXPECT_EQ(delivered, (std::vector<std::string>{"first", "second"}));
}

}  // namespace
}  // namespace ferrowire
