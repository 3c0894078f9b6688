#include "platform/rtl/Threads.h"

#include <pthread.h>
#include <climits>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <system_error>
#include <type_traits>
#include <vector>

#include "platform/rtl/MainThread.h"

namespace ferrowire::rtl {
namespace {

// Joins the threads that freed themselves. A thread that will free itself is expected from the
// moment it agrees to until it has adopted its own handle, so that the exit handler can wait for
// the last of them (a while at most) rather than leave one running past the process's exit.
class Reaper {
 public:
  void Expect()
  {
    std::lock_guard lock(Mutex_);
    ++Expected_;
  }

  void Adopt(SystemThread handle)
  {
    std::vector<SystemThread> finished;
    {
      std::lock_guard lock(Mutex_);
      finished.swap(Threads_);
      Threads_.push_back(std::move(handle));
      --Expected_;
      Adopted_.notify_all();
    }
    for (SystemThread& t : finished) Join(t);
  }

  void JoinAll()
  {
    std::vector<SystemThread> all;
    {
      std::unique_lock lock(Mutex_);
      Adopted_.wait_for(lock, kExitWait, [this] { return Expected_ == 0; });
      all.swap(Threads_);
    }
    for (SystemThread& t : all) Join(t);
  }

 private:
  static void Join(SystemThread& t)
  {
    if (!t.joinable()) return;
    if (t.IsCurrent()) {
      t.detach();  // cannot happen: a thread adopts itself last; kept as a guard
      return;
    }
    t.join();
  }

  // A thread that frees itself and still waits on something at exit delays the exit this long.
  static constexpr std::chrono::seconds kExitWait{10};

  std::mutex Mutex_;
  std::condition_variable Adopted_;
  std::vector<SystemThread> Threads_;
  int Expected_ = 0;
};

// Never destroyed, so a thread that frees itself while the process exits never meets a reaper
// that is gone; what is still adopted then is joined by an exit handler.
Reaper& TheReaper()
{
  static Reaper* reaper = [] {
    auto* r = new Reaper;
    std::atexit([] { TheReaper().JoinAll(); });
    return r;
  }();
  return *reaper;
}

// The starts still to fail (low half), and before them those still to succeed (high half): one
// value, so that a start counts against both at once.
std::atomic<uint64_t> FailingStarts{0};

constexpr uint64_t Failing(uint32_t skip, uint32_t count)
{
  return (static_cast<uint64_t>(skip) << 32) | count;
}

// Raises as a system out of threads when FailThreadStarts asks for it.
void CountStart()
{
  for (uint64_t left = FailingStarts.load(); static_cast<uint32_t>(left) > 0;) {
    const uint32_t skip = static_cast<uint32_t>(left >> 32);
    const uint32_t count = static_cast<uint32_t>(left);
    const uint64_t next = skip > 0 ? Failing(skip - 1, count) : Failing(0, count - 1);
    if (FailingStarts.compare_exchange_weak(left, next)) {
      if (skip > 0) break;
      throw std::system_error(EAGAIN, std::generic_category(), "thread start");
    }
  }
}

static_assert(std::is_same_v<pthread_t, unsigned long>, "SystemThread keeps a pthread_t");

void* RunBody(void* body)
{
  const std::unique_ptr<std::function<void()>> run(static_cast<std::function<void()>*>(body));
  (*run)();
  return nullptr;
}

}  // namespace

std::thread StartThread(std::function<void()> body)
{
  CountStart();
  return std::thread(std::move(body));
}

SystemThread::SystemThread(std::function<void()> body, size_t stackSize)
{
  CountStart();
  pthread_attr_t attributes;
  if (const int error = ::pthread_attr_init(&attributes); error != 0)
    throw std::system_error(error, std::generic_category(), "thread start");
  struct Destroy {
    pthread_attr_t* Attributes;
    ~Destroy() { ::pthread_attr_destroy(Attributes); }
  } destroy{&attributes};
  if (stackSize > 0) {
    const size_t least = static_cast<size_t>(PTHREAD_STACK_MIN);
    ::pthread_attr_setstacksize(&attributes, std::max(stackSize, least));
  }
  auto run = std::make_unique<std::function<void()>>(std::move(body));
  pthread_t handle{};
  if (const int error = ::pthread_create(&handle, &attributes, RunBody, run.get()); error != 0)
    throw std::system_error(error, std::generic_category(), "thread start");
  run.release();  // the thread owns it now
  Handle_ = handle;
  Joinable_ = true;
}

SystemThread::SystemThread(SystemThread&& other) noexcept
    : Handle_(other.Handle_), Joinable_(std::exchange(other.Joinable_, false))
{}

SystemThread& SystemThread::operator=(SystemThread&& other) noexcept
{
  if (this != &other) {
    if (Joinable_) std::terminate();
    Handle_ = other.Handle_;
    Joinable_ = std::exchange(other.Joinable_, false);
  }
  return *this;
}

SystemThread::~SystemThread()
{
  if (Joinable_) std::terminate();
}

void SystemThread::join()
{
  if (!Joinable_) throw std::system_error(EINVAL, std::generic_category(), "thread join");
  if (const int error = ::pthread_join(Handle_, nullptr); error != 0)
    throw std::system_error(error, std::generic_category(), "thread join");
  Joinable_ = false;
}

void SystemThread::detach()
{
  if (!Joinable_) return;
  ::pthread_detach(Handle_);
  Joinable_ = false;
}

bool SystemThread::IsCurrent() const
{
  return Joinable_ && ::pthread_equal(Handle_, ::pthread_self()) != 0;
}

void FailThreadStarts(int count, int skip)
{
  FailingStarts =
      count > 0 ? Failing(static_cast<uint32_t>(std::max(skip, 0)), static_cast<uint32_t>(count))
                : 0;
}

Thread::Thread(std::string name) : Name_(std::move(name))
{
  TheReaper();
}

Thread::~Thread()
{
  Shutdown();
}

void Thread::Start()
{
  bool expected = false;
  if (!Started_.compare_exchange_strong(expected, true)) return;
  std::lock_guard lock(Mutex_);  // Main reads Handle_ when it frees itself
  try {
    Handle_ = SystemThread([this] { Main(); }, StackSize_);
  } catch (...) {
    Started_ = false;
    throw;
  }
}

void Thread::Main()
{
  Id_ = std::this_thread::get_id();
  if (!Terminated()) Execute();
  bool selfFree;
  SystemThread me;
  {
    std::lock_guard lock(Mutex_);
    Finished_ = true;
    selfFree = SelfFree_;
    if (selfFree) me = std::move(Handle_);
  }
  if (selfFree) {
    delete this;
    TheReaper().Adopt(std::move(me));
  }
}

void Thread::Terminate()
{
  {
    std::lock_guard lock(Mutex_);
    Terminated_ = true;
    // Notified under the lock: a thread that frees itself cannot be gone before this returns.
    Wakeup_.notify_all();
  }
}

void Thread::WaitFor()
{
  if (!Handle_.joinable() || IsCurrentThread()) return;
  if (MainThread::IsCurrent()) MainThread::WaitServing([this] { return Finished(); });
  Handle_.join();
}

void Thread::Shutdown()
{
  if (IsCurrentThread()) return;
  Terminate();
  WaitFor();
}

bool Thread::IsCurrentThread() const
{
  return Id_.load() == std::this_thread::get_id();
}

bool Thread::RequestSelfFree()
{
  std::lock_guard lock(Mutex_);
  if (Finished_ || !Started_) return false;
  if (!SelfFree_) TheReaper().Expect();
  SelfFree_ = true;
  return true;
}

bool Thread::Sleep(int64_t ms)
{
  std::unique_lock lock(Mutex_);
  Wakeup_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return Terminated() || Woken_; });
  Woken_ = false;
  return !Terminated();
}

void Thread::Wake()
{
  {
    std::lock_guard lock(Mutex_);
    Woken_ = true;
    Wakeup_.notify_all();
  }
}

LoopThread::LoopThread(bool createSuspended, std::string name) : Thread(std::move(name))
{
  if (!createSuspended) Start();
}

void LoopThread::Start()
{
  {
    std::lock_guard lock(Mutex_);
    Paused_ = false;
    Wakeup_.notify_all();
  }
  Thread::Start();
}

void LoopThread::Stop()
{
  {
    std::lock_guard lock(Mutex_);
    Paused_ = true;
    ++Stops_;
    Wakeup_.notify_all();
  }
}

void LoopThread::Terminate()
{
  Thread::Terminate();
}

bool LoopThread::SleepUnlessStopped(int64_t ms)
{
  std::unique_lock lock(Mutex_);
  auto interrupted = [&] { return Stopped() || Stops_.load() != CycleStops_; };
  Wakeup_.wait_for(lock, std::chrono::milliseconds(ms), interrupted);
  return !interrupted();
}

void LoopThread::Execute()
{
  while (!Terminated()) {
    {
      std::unique_lock lock(Mutex_);
      Wakeup_.wait(lock, [&] { return !Paused_.load() || Terminated(); });
      CycleStops_ = Stops_.load();
    }
    if (Terminated()) break;
    Run();
  }
}

}  // namespace ferrowire::rtl
