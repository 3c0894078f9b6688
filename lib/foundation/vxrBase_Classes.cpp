/*
 * Gives threads of the library a kernel thread identifier and builds the timer on top of it.
 * TvxrIdThread records the identifier on its first Run, so IsCurrentThread stays false until the
 * thread has started. TvxrTimer loops: it waits, then delivers OnTimer on its own thread, queued
 * to the main thread, or synchronised with it, and raises IsExecuting for as long as a handler
 * runs. StartComponentTimer, FreeTimer and FreeTimerAndWait own the timer's whole lifetime, and
 * use ThreadId and IsExecuting to decide whether the caller can join the thread or must let it
 * free itself.
 */
#include "lib/foundation/vxrBase_Classes.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "lib/foundation/vxrWebSocket_Helpers.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/MainThread.h"

namespace ferrowire {

TvxrIdThread::TvxrIdThread(bool createSuspended, bool loop, std::string name)
    : rtl::LoopThread(true, std::move(name)), Loop_(loop)
{
  // The base thread is always made suspended; the timer passes createSuspended true, so it stays
  // idle until SetEnabled(true) starts it.
  if (!createSuspended) Start();
}

bool TvxrIdThread::IsCurrentThread() const
{
  const uint32_t id = ThreadId.load();
  // A zero identifier means the thread has not run yet, so no caller can match it.
  return id != 0 && id == static_cast<uint32_t>(::syscall(SYS_gettid));
}

void TvxrIdThread::Run()
{
  // Only the first cycle stores the identifier; later cycles of a looping thread keep it.
  if (ThreadId.load() == 0) ThreadId = static_cast<uint32_t>(::syscall(SYS_gettid));
  // A non-looping thread ends after this one cycle.
  if (!Loop_) Terminate();
}

TvxrTimer::TvxrTimer() : TvxrIdThread(true, true) {}

TvxrTimer::~TvxrTimer()
{
  // Disabling first stops a cycle now waiting from starting a new tick.
  Enabled_ = false;
  Shutdown();
  // Drops ticks still queued to the main thread for this timer, so none of them runs on a freed
  // object.
  rtl::MainThread::Purge(this);
  // A tick queued to the main thread may be running there right now.
  while (IsExecuting.load() && !rtl::MainThread::IsCurrent()) rtl::SleepMs(1);
}

void TvxrTimer::SetEnabled(bool value)
{
  // The flag is stored before Start or Stop, so the loop sees the new state as soon as it wakes.
  Enabled_ = value;
  if (value) {
    Start();
  } else {
    Stop();
  }
}

void TvxrTimer::Run()
{
  TvxrIdThread::Run();
  try {
    // An Interval of zero or below skips the wait and ticks at once.
    int64_t n = Interval.load();
    if (n > 0) {
      // The wait is Interval rounded up to whole 100 ms steps; a stop ends it at once.
      const int64_t wait = (n + 99) / 100 * 100;
      // A false result means the timer was stopped while waiting: the tick is dropped.
      if (!SleepUnlessStopped(wait)) return;
    }
    switch (NotifyEvents.load()) {
      case neNoSync:
        DoOnTimer();
        break;
      case neAsynchronous:
        QueueToMainThread(
            [this] {
              // The queued call can run after the thread has been told to end, so it checks again
              // before ticking.
              if (!Terminated()) DoOnTimer();
            },
            this);
        break;
      case neSynchronous:
        SynchronizeWithMainThread(
            [this] {
              if (!Terminated()) DoOnTimer();
            },
            this);
        break;
    }
  } catch (const Exception& e) {
    DoOnException(e);
  }
}

void TvxrTimer::DoOnTimer()
{
  if (!OnTimer) return;
  IsExecuting = true;
  try {
    OnTimer(this);
  } catch (const Exception& e) {
    // IsExecuting is cleared before the exception moves on, so FreeTimer never sees a handler that
    // has already left.
    IsExecuting = false;
    if (OnException) {
      DoOnException(e);
      return;
    }
    // Without an OnException handler the exception reaches Run, whose DoOnException returns at
    // once, so it is dropped there.
    throw;
  }
  IsExecuting = false;
}

void TvxrTimer::DoOnException(const Exception& e)
{
  if (!OnException) return;
  IsExecuting = true;
  try {
    OnException(this, e);
  } catch (...) {
    IsExecuting = false;
    throw;
  }
  IsExecuting = false;
}

void StartComponentTimer(std::unique_ptr<TvxrTimer>& timer, const char* name,
                         TwsNotifyEvent notifyEvents, int32_t seconds, TvxrTimerNotify onTimer,
                         TvxrTimerOnException onException)
{
  // Only the first start sets the name, mode and handlers; a later start changes only the
  // interval.
  if (!timer) {
    timer = std::make_unique<TvxrTimer>();
    timer->DebugName = name;
    timer->NotifyEvents = notifyEvents;
    timer->OnTimer = std::move(onTimer);
    timer->OnException = std::move(onException);
  }
  const int64_t ms = static_cast<int64_t>(seconds) * 1000;
  // For example, 3,000,000 seconds gives 3,000,000,000 ms, which is clamped to 2,147,483,647.
  timer->Interval = static_cast<int32_t>(std::clamp<int64_t>(ms, INT32_MIN, INT32_MAX));
  // An interval of zero or below does not enable the timer, and it also does not disable a timer
  // that is already running.
  if (timer->Interval > 0 && !timer->GetEnabled()) timer->SetEnabled(true);
}

void FreeTimer(std::unique_ptr<TvxrTimer>& timer)
{
  if (!timer) return;
  TvxrTimer* t = timer.get();
  t->SetEnabled(false);
  // From another thread with no handler running, the thread can be joined without waiting on
  // itself.
  if (!t->IsCurrentThread() && !t->IsExecuting.load()) {
    t->Terminate();
    FreeObjectRef(timer);  // joins the thread
    return;
  }
  // Called from the timer's own thread, or while its handler runs: the thread frees itself
  // once the handler has returned.
  rtl::MainThread::Purge(t);
  // When the thread agrees to free itself, the variable gives up ownership without deleting the
  // object. When it cannot, the timer is freed here.
  if (t->RequestSelfFree()) {
    t->Terminate();
    (void)timer.release();
  } else {
    FreeObjectRef(timer);
  }
}

void FreeTimerAndWait(std::unique_ptr<TvxrTimer>& timer)
{
  if (!timer) return;
  const bool insideTick =
      timer->IsCurrentThread() || (timer->IsExecuting.load() && rtl::MainThread::IsCurrent() &&
                                   timer->NotifyEvents.load() != neNoSync);
  if (insideTick) {
    FreeTimer(timer);
    return;
  }
  // The variable is nulled before the join, so nothing reaches the timer through it while it is
  // being freed.
  std::unique_ptr<TvxrTimer> held = std::move(timer);
  held->SetEnabled(false);
  held.reset();  // terminates the thread and joins it
}

}  // namespace ferrowire
