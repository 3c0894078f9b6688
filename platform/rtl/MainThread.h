#pragma once
// The main thread's queue of work: what other threads hand over to the main thread.
//
// One thread of the process is marked as the main thread (the GUI loop's thread, or a test's
// own thread). Work posted from another thread waits in the queue until the main thread runs
// it (ProcessPending, or one of the pumps); posted from the main thread itself it runs at once.
// Every item may name an owner: Purge(owner) drops what the owner still has waiting, so the work
// of an owner that is being destroyed never runs.

#include <cstdint>
#include <functional>
#include <thread>

#include "platform/rtl/Exceptions.h"

namespace ferrowire::rtl {

class MainThread {
 public:
  using Work = std::function<void()>;

  // Marks the calling thread as the main thread.
  static void SetCurrent();
  // Forgets the main thread and drops everything waiting (for tests that end).
  static void Reset();
  static bool IsCurrent();
  // True while some thread is marked as the main thread.
  static bool Exists();

  // Runs work on the main thread without waiting for it. On the main thread it runs before
  // Post returns; an exception it raises then reaches the caller.
  static void Post(Work work, const void* owner = nullptr);
  // Runs work on the main thread and waits until it has run; a copy of an exception it raised
  // (same class and message; a standard exception becomes an Exception with its text) is raised
  // in the caller. On the main thread it runs at once. Returns false when the work was
  // dropped by Purge before it ran.
  static bool Send(Work work, const void* owner = nullptr);
  // Send with a bound: when the main thread has not taken the work within timeoutMs (-1: no
  // limit), the work is withdrawn, never runs, and the result is TimedOut. Work the main thread
  // has taken is waited for to its end.
  enum class SendResult { Ran, Dropped, TimedOut };
  static SendResult SendFor(Work work, const void* owner, int64_t timeoutMs);
  // Drops every waiting item of owner; senders waiting for one of them return false.
  static void Purge(const void* owner);
  // Number of items waiting.
  static int PendingCount();

  // Runs everything that is waiting, in order (main thread only). Exceptions of posted work go
  // to the exception handler. Returns how many items ran.
  static int ProcessPending();
  // Waits until done() is true or timeoutMs passed (-1: no limit). On the main thread it keeps
  // running sent work meanwhile (not posted work), so a thread that waits for the main thread
  // cannot deadlock against it. Returns done().
  static bool WaitServing(const std::function<bool()>& done, int64_t timeoutMs = -1);
  // Main thread: runs work as it arrives until done() or the time-out; returns done().
  static bool PumpUntil(const std::function<bool()>& done, int64_t timeoutMs);
  // Main thread: runs work as it arrives for ms milliseconds.
  static void PumpFor(int64_t ms);
  // True on the main thread while it runs work that the thread sender sent (Send) and waits
  // for, also further down its stack: a join of that thread would then wait for itself.
  static bool ServingSendOf(std::thread::id sender);

  // Called (on the posting thread, without locks held) whenever work is queued, so an event
  // loop can schedule ProcessPending.
  static void SetWakeUp(std::function<void()> wake);
  // Receives exceptions raised by posted work; by default they are written to stderr.
  static void SetExceptionHandler(std::function<void(const Exception&)> handler);
  static void HandleException(const Exception& e);
};

// Clears the main thread mark and the queue when it goes out of scope.
class MainThreadScope {
 public:
  MainThreadScope() { MainThread::SetCurrent(); }
  ~MainThreadScope() { MainThread::Reset(); }
  MainThreadScope(const MainThreadScope&) = delete;
  MainThreadScope& operator=(const MainThreadScope&) = delete;
};

}  // namespace ferrowire::rtl
