/*
 * Checks the component base's version and its loading and destroying flags, the timer that calls
 * OnTimer, and the id thread's IsCurrentThread. The timer tests run on the main-thread fixture. In
 * neNoSync mode a tick runs off the main thread; in the other two modes it reaches the handler
 * only through the main thread's queue, which PumpUntil and PumpFor drain. Each timer is built by
 * MakeTimer, started with SetEnabled(true) and released with FreeTimer, which leaves the pointer
 * null. Other tests free the timer from its own tick, from a queued tick, and while a synchronous
 * tick is waiting on the main thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lib/foundation/vxrBase_Classes.h"
#include "platform/rtl/Clock.h"
#include "tests/support/MainThreadFixture.h"

namespace ferrowire {
namespace {

using TimerTest = testing::MainThreadTest;

// MakeTimer leaves the timer disabled. The handler captures ticks by reference, so ticks must
// outlive the timer or the timer must be freed first.
std::unique_ptr<TvxrTimer> MakeTimer(int interval, TwsNotifyEvent mode, std::atomic<int>& ticks)
{
  auto t = std::make_unique<TvxrTimer>();
  t->Interval = interval;
  t->NotifyEvents = mode;
  t->OnTimer = [&ticks](TvxrTimer*) { ++ticks; };
  return t;
}

// BeginLoad and EndLoad switch IsLoading on and off, while MarkDestroying is checked in one
// direction only.
TEST(ComponentTest, VersionAndState)
{
  TvxrComponent_Base c;
  EXPECT_EQ(c.GetVersion(), "2022.6.0");
  EXPECT_FALSE(c.IsDestroying());
  c.BeginLoad();
  EXPECT_TRUE(c.IsLoading());
  c.EndLoad();
  EXPECT_FALSE(c.IsLoading());
  c.MarkDestroying();
  EXPECT_TRUE(c.IsDestroying());
}

TEST_F(TimerTest, IdleUntilEnabled)
{
  std::atomic<int> ticks{0};
  auto t = MakeTimer(1, neNoSync, ticks);
  // With an interval of 1, this sleep would see many ticks if a new timer ran before
  // SetEnabled(true).
  rtl::SleepMs(250);
  EXPECT_EQ(ticks.load(), 0);
  FreeTimer(t);
  EXPECT_EQ(t, nullptr);
}

TEST_F(TimerTest, TicksInEveryDeliveryMode)
{
  for (TwsNotifyEvent mode : {neNoSync, neAsynchronous, neSynchronous}) {
    std::atomic<int> ticks{0};
    std::atomic<bool> onMain{true};
    auto t = MakeTimer(100, mode, ticks);
    t->OnTimer = [&](TvxrTimer*) {
      // neNoSync must tick off the main thread and the two other modes on it; any mismatch clears
      // onMain for the rest of the loop.
      if (rtl::MainThread::IsCurrent() != (mode != neNoSync)) onMain = false;
      ++ticks;
    };
    t->SetEnabled(true);
    EXPECT_TRUE(PumpUntil([&] { return ticks.load() >= 3; })) << mode;
    EXPECT_TRUE(onMain.load()) << "tick delivered on the wrong thread, mode " << mode;
    FreeTimer(t);
  }
}

TEST_F(TimerTest, DisableStopsALongWaitWithoutTicking)
{
  std::atomic<int> ticks{0};
  // With an interval of 60000, only disabling can end this wait within the test.
  auto t = MakeTimer(60000, neNoSync, ticks);
  t->SetEnabled(true);
  rtl::SleepMs(50);
  t->SetEnabled(false);
  // restart with a short interval: the new period applies
  t->Interval = 100;
  t->SetEnabled(true);
  EXPECT_TRUE(PumpUntil([&] { return ticks.load() >= 1; }));
  t->SetEnabled(false);
  const int after = ticks.load();
  // The count is taken after the second disable, so more than one extra tick during the 300 ms
  // sleep would mean the timer still ran.
  rtl::SleepMs(300);
  EXPECT_LE(ticks.load(), after + 1);  // at most a tick that was already under way
  FreeTimer(t);
}

TEST_F(TimerTest, ExceptionsGoToOnExceptionAndTheTimerKeepsTicking)
{
  // Without OnException the throw is still caught, since the tick count still reaches three.
  for (bool withHandler : {true, false}) {
    std::atomic<int> ticks{0};
    std::atomic<int> errors{0};
    std::string message;
    auto t = MakeTimer(100, neNoSync, ticks);
    t->OnTimer = [&](TvxrTimer*) {
      ++ticks;
      throw Exception("tick failed");
    };
    if (withHandler) {
      t->OnException = [&](TvxrTimer*, const Exception& e) {
        if (errors++ == 0) message = e.Message;
      };
    }
    t->SetEnabled(true);
    EXPECT_TRUE(PumpUntil([&] { return ticks.load() >= 3; }));
    FreeTimer(t);
    if (withHandler) {
      // Two or more errors show the timer went on after the first throw, and message keeps the
      // first one only.
      EXPECT_GE(errors.load(), 2);
      EXPECT_EQ(message, "tick failed");
    }
  }
}

TEST_F(TimerTest, FreedFromItsOwnTick)
{
  std::atomic<bool> freedInside{false};
  auto t = std::make_unique<TvxrTimer>();
  t->Interval = 100;
  t->OnTimer = [&](TvxrTimer*) {
    FreeTimer(t);  // from the timer's own thread: returns at once
    // t is read after FreeTimer to show it was set to null even when FreeTimer is called from
    // inside the tick.
    freedInside = (t == nullptr);
  };
  t->SetEnabled(true);
  EXPECT_TRUE(PumpUntil([&] { return freedInside.load(); }));
}

TEST_F(TimerTest, FreedFromAQueuedTickOnTheMainThread)
{
  std::atomic<int> ticks{0};
  auto t = MakeTimer(100, neAsynchronous, ticks);
  t->OnTimer = [&](TvxrTimer*) {
    ++ticks;
    FreeTimer(t);  // while its handler runs: the thread frees itself afterwards
  };
  t->SetEnabled(true);
  EXPECT_TRUE(PumpUntil([&] { return t == nullptr; }));
  rtl::MainThread::PumpFor(300);
  // Exactly one tick: any tick queued behind the one that freed the timer is dropped, even after
  // 300 ms more pumping.
  EXPECT_EQ(ticks.load(), 1);
}

TEST_F(TimerTest, QueuedTicksOfAFreedTimerNeverRun)
{
  std::atomic<int> ticks{0};
  auto t = MakeTimer(100, neAsynchronous, ticks);
  t->SetEnabled(true);
  // let ticks pile up without pumping, then free the timer
  while (rtl::MainThread::PendingCount() < 2) rtl::SleepMs(10);
  FreeTimer(t);
  rtl::MainThread::PumpFor(200);
  // No tick ran, so FreeTimer discards the queued ticks before they can be pumped.
  EXPECT_EQ(ticks.load(), 0);
}

TEST_F(TimerTest, SynchronousTimerFreedFromTheMainThreadDoesNotDeadlock)
{
  std::atomic<int> ticks{0};
  auto t = MakeTimer(100, neSynchronous, ticks);
  t->SetEnabled(true);
  // wait (without pumping) until the timer thread blocks on the main thread
  while (rtl::MainThread::PendingCount() < 1) rtl::SleepMs(5);
  // FreeTimer returns although the timer thread is waiting on the main thread, and the waiting
  // tick never runs.
  FreeTimer(t);
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(ticks.load(), 0);
}

TEST(FreeTimerTest, NullVariable)
{
  std::unique_ptr<TvxrTimer> t;
  FreeTimer(t);
  EXPECT_EQ(t, nullptr);
}

TEST(IdThreadTest, IsCurrentThreadOnlyInsideRun)
{
  struct Probe : TvxrIdThread {
    Probe() : TvxrIdThread(true, false) {}
    ~Probe() override { Shutdown(); }
    std::atomic<bool> Inside{false};
    void Run() override
    {
      TvxrIdThread::Run();
      // This is read after the base Run returns, still on the new thread, so it must come out
      // true.
      Inside = IsCurrentThread();
    }
  };
  Probe p;
  EXPECT_FALSE(p.IsCurrentThread());
  p.Start();
  p.WaitFor();
  EXPECT_TRUE(p.Inside.load());
  // ThreadId stays set after the thread ends, and IsCurrentThread is false when asked from the
  // test thread.
  EXPECT_NE(p.ThreadId.load(), 0u);
  EXPECT_FALSE(p.IsCurrentThread());
}

}  // namespace
}  // namespace ferrowire
