#pragma once
// The component root, the thread base of timers and read threads, and the timer.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "lib/foundation/vxrWebSocket_Types.h"
#include "platform/rtl/Component.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Threads.h"

namespace ferrowire {

// The library's version, as its components report it, and the name it gives itself on the wire
// (HTTP Server header, STUN SOFTWARE attribute).
inline constexpr char LibraryVersion[] = "2022.6.0";
inline constexpr char LibrarySoftware[] = "Ferrowire 2022.6.0";

// Root of every component of the library. Every event dispatch of the library returns at once
// while IsDestroying() is true.
class TvxrComponent_Base : public rtl::Component {
 public:
  std::string GetVersion() const { return LibraryVersion; }

  virtual bool IsDesigning() const { return Designing(); }
  // Not virtual: threads ask it while the component's destructors run.
  bool IsDestroying() const { return Destroying(); }
  virtual bool IsLoading() const { return Loading(); }

  // The owner token of this component's main-thread work.
  const void* Owner() const { return static_cast<const rtl::Component*>(this); }
};

// The thread base of timers and read threads: a looping thread that records its identifier on
// its first cycle and tells whether a handler of its owner is running.
class TvxrIdThread : public rtl::LoopThread {
 public:
  TvxrIdThread(bool createSuspended, bool loop, std::string name = {});

  // True when called on this thread (false before its first cycle).
  bool IsCurrentThread() const;

  std::string DebugName;
  std::atomic<uint32_t> ThreadId{0};
  std::atomic<bool> IsExecuting{false};

 protected:
  // Descendants call it first: records ThreadId.
  void Run() override;

 private:
  bool Loop_;
};

class TvxrTimer;
using TvxrTimerNotify = std::function<void(TvxrTimer* sender)>;
using TvxrTimerOnException = std::function<void(TvxrTimer* sender, const Exception& e)>;

// A timer that is a looping thread of its own. Each cycle waits Interval rounded up to a whole
// multiple of 100 ms (leaving early when disabled or terminated), then ticks by NotifyEvents:
// on its own thread, queued to the main thread, or synchronised with it. Free it only through
// FreeTimer.
class TvxrTimer : public TvxrIdThread {
 public:
  TvxrTimer();
  ~TvxrTimer() override;

  bool GetEnabled() const { return Enabled_.load(); }
  void SetEnabled(bool value);

  std::atomic<int32_t> Interval{60000};
  std::atomic<TwsNotifyEvent> NotifyEvents{neNoSync};
  TvxrTimerNotify OnTimer;
  TvxrTimerOnException OnException;

  virtual void DoOnTimer();
  virtual void DoOnException(const Exception& e);

 protected:
  void Run() override;

 private:
  std::atomic<bool> Enabled_{false};
};

// Starts one of a component's periodic timers (heart-beat, its time-out check, watchdog); the
// caller holds the lock that guards the variable. The timer is made on first use, named, with
// the component's delivery mode and the handlers of its ticks and exceptions; every start sets
// its interval from seconds (as milliseconds, clamped to what Interval holds), and an interval
// above zero enables it.
void StartComponentTimer(std::unique_ptr<TvxrTimer>& timer, const char* name,
                         TwsNotifyEvent notifyEvents, int32_t seconds, TvxrTimerNotify onTimer,
                         TvxrTimerOnException onException);

// Frees a timer from any thread: from another thread while no handler runs it terminates and
// joins it; from the timer's own thread or while its handler runs it lets the thread free itself
// and returns at once. The variable is null afterwards.
void FreeTimer(std::unique_ptr<TvxrTimer>& timer);

// Frees a timer before its owner goes, so that no tick handler of the owner outlives it: a tick
// running on another thread is waited for (the thread is joined). Only when the caller is inside
// the tick itself (on the timer's thread, or in a tick delivered on the main thread) does the
// timer free itself once the handler returns. The variable is null afterwards.
void FreeTimerAndWait(std::unique_ptr<TvxrTimer>& timer);

}  // namespace ferrowire
