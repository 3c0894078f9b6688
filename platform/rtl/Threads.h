#pragma once
// Threads: a base thread that is always joined, and a looping thread that can be paused.
//
// A Thread is joined by whoever destroys it. The one exception is a thread that frees itself
// when it ends (RequestSelfFree, for a timer freed from inside its own tick): it deletes its own
// object and hands its handle to a process-wide reaper, which joins it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace ferrowire::rtl {

// Starts a system thread running body. Raises std::system_error when the system gives no thread
// (out of memory or threads); so does each of the next starts FailThreadStarts asks for.
std::thread StartThread(std::function<void()> body);
// For tests: makes count thread starts of the process, after the next skip ones, fail as on a
// system out of threads.
void FailThreadStarts(int count, int skip = 0);

// A system thread as std::thread has it, with a stack of a chosen size: joined or detached by
// its holder before it goes.
class SystemThread {
 public:
  SystemThread() = default;
  // Starts body on a stack of stackSize bytes (0: the system's default); raises as StartThread.
  SystemThread(std::function<void()> body, size_t stackSize);
  SystemThread(SystemThread&& other) noexcept;
  SystemThread& operator=(SystemThread&& other) noexcept;
  // Ends the process when still joinable, as std::thread does.
  ~SystemThread();

  bool joinable() const { return Joinable_; }
  void join();
  void detach();
  bool IsCurrent() const;

 private:
  unsigned long Handle_ = 0;  // pthread_t
  bool Joinable_ = false;
};

class Thread {
 public:
  explicit Thread(std::string name = {});
  // Terminates and joins the thread when it is still running. A derived class whose Execute
  // uses its own members calls Shutdown() first in its own destructor.
  virtual ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Launches the thread (once). Raises std::system_error when the system gives no thread.
  virtual void Start();
  // Asks Execute to end and wakes any Sleep.
  virtual void Terminate();
  bool Terminated() const { return Terminated_.load(); }
  // Joins the thread; nothing when it never started or when called on the thread itself. On
  // the main thread, work sent to it is served while waiting.
  void WaitFor();
  // Terminate, then WaitFor.
  void Shutdown();
  bool Started() const { return Started_.load(); }
  bool Finished() const { return Finished_.load(); }
  bool IsCurrentThread() const;
  // The thread's identifier once it runs (empty before).
  std::thread::id Id() const { return Id_.load(); }
  const std::string& Name() const { return Name_; }

  // Makes the thread delete this object when Execute ends. False when it has already ended (the
  // caller then deletes it as usual).
  bool RequestSelfFree();
  // The size of the thread's stack, set before Start (0: the system's default).
  void SetStackSize(size_t bytes) { StackSize_ = bytes; }

 protected:
  virtual void Execute() = 0;
  // Sleeps up to ms; wakes early on Terminate or Wake. Returns !Terminated().
  bool Sleep(int64_t ms);
  // Waits until pred() (checked under the thread's mutex), Terminate or Wake, or ms (-1: none).
  template <class Pred>
  void WaitUntil(Pred pred, int64_t ms = -1)
  {
    std::unique_lock lock(Mutex_);
    if (ms < 0) {
      Wakeup_.wait(lock, [&] { return pred() || Terminated() || Woken_; });
    } else {
      Wakeup_.wait_for(lock, std::chrono::milliseconds(ms),
                       [&] { return pred() || Terminated() || Woken_; });
    }
    Woken_ = false;
  }
  void Wake();

  std::mutex Mutex_;
  std::condition_variable Wakeup_;

 private:
  void Main();

  std::string Name_;
  SystemThread Handle_;
  size_t StackSize_ = 0;
  std::atomic<bool> Started_{false};
  std::atomic<bool> Terminated_{false};
  std::atomic<bool> Finished_{false};
  std::atomic<std::thread::id> Id_{};
  bool SelfFree_ = false;  // under Mutex_
  bool Woken_ = false;     // under Mutex_
};

// A thread that calls Run over and over. It may start suspended; Stop pauses it after the
// current Run (and wakes its sleeps), Start lets it go on.
class LoopThread : public Thread {
 public:
  explicit LoopThread(bool createSuspended = true, std::string name = {});

  // Starts (or resumes) the cycles.
  void Start() override;
  // Pauses the cycles after the current Run.
  void Stop();
  // True while paused or terminated.
  bool Stopped() const { return Paused_.load() || Terminated(); }
  void Terminate() override;

 protected:
  virtual void Run() = 0;
  // Sleeps up to ms; wakes early when stopped or terminated. Returns false when the thread was
  // stopped (even if started again since) or terminated during the current cycle.
  bool SleepUnlessStopped(int64_t ms);

 private:
  void Execute() final;
  std::atomic<bool> Paused_{true};
  std::atomic<uint64_t> Stops_{0};  // counts Stop calls
  uint64_t CycleStops_ = 0;         // Stops_ when the current cycle began
};

}  // namespace ferrowire::rtl
