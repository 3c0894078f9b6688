#include "lib/transport/vxrIndy_IOHandler_IOCP.h"

#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "lib/transport/vxrIndy_Scheduler_IOCP.h"
#include "platform/net/NetErrors.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/Threads.h"

namespace ferrowire {

namespace {

// The connection whose unit the calling work-op thread carries out (null elsewhere).
thread_local const TvxrIndy_IOHandler_IOCP* CurrentHandler = nullptr;
// The unit the calling work-op thread carries out (null elsewhere).
thread_local TvxrIdWorkOpUnit* CurrentUnit = nullptr;

// What one step takes at most from the socket itself. Past it the step's wait posts a receive
// and the step ends: the receive completes at once, but behind the units of other connections
// that wait for the same work-op thread, so a peer that sends without pause does not keep them
// waiting (a reader's queue would grow meanwhile until it is dropped as one that does not read).
constexpr size_t ReceiveNowMax = 1 << 20;

// How long shut-down waits for the completion threads, in all.
constexpr int ShutdownWaitMs = 30000;

int32_t Clamp(int32_t value, int32_t zero)
{
  if (value == 0) return zero;
  return std::clamp(value, 1, 64);
}

int64_t NowMs()
{
  return static_cast<int64_t>(rtl::MonotonicMs());
}

// The deadline of a wait of timeoutMs ms that ends at deadline, rounded up to a grid of a
// power of two ms, up to half the wait and at most 16 ms: the timers of connections that keep
// waiting (and whose waits keep ending by bytes) then run out together, one wake of the timer
// thread for many, and a time-out comes at most that much later.
int64_t CoarseDeadline(int64_t deadline, int timeoutMs)
{
  int64_t grain = 1;
  while (grain < 16 && grain * 2 <= timeoutMs / 2) grain *= 2;
  return (deadline + grain - 1) / grain * grain;
}

int64_t NowNs()
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The CPUs the process may run on.
int UsableCpus()
{
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(CPU_COUNT(&set), 1);
  return std::max(static_cast<int>(std::thread::hardware_concurrency()), 1);
}

void SetThreadName(const std::string& name)
{
  // The system keeps 15 characters.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Work-op threads

TvxrIndy_IOCP_WorkOpThreads::TvxrIndy_IOCP_WorkOpThreads(int aThreads,
                                                         TvxrIndy_IOCP_Engine* aEngine, int aIdleMs)
    : Engine_(aEngine), IdleMs_(std::max(aIdleMs, 1))
{
  for (int i = 0; i < std::max(aThreads, 1); ++i) {
    List_.push_back(std::make_unique<TvxrIndy_IOCP_WorkOpThread>(i));
  }
  MaxBusy_ = std::min(Threads(), UsableCpus());
  Port_ = aEngine ? aEngine->CompletionPort() : nullptr;
  if (!Port_) return;
  try {
    ReadySet_ = Port_->AddReadySet();
  } catch (const std::exception&) {
    // Without descriptors of their own the threads take their units from the completion threads.
  }
}

TvxrIndy_IOCP_WorkOpThreads::~TvxrIndy_IOCP_WorkOpThreads()
{
  std::deque<Queued> waiting;
  {
    std::lock_guard lock(Mutex_);
    Terminated_ = true;
    Ending_ = true;
    waiting.swap(Runnable_);
  }
  for (auto& thread : List_) thread->Wake_.notify_all();
  if (ReadySet_ > 0) Port_->WakeReadySet(ReadySet_);
  // Started under the lock, which this thread has taken since: no thread starts any more.
  for (auto& thread : List_) {
    if (thread->Thread_.joinable()) thread->Thread_.join();
  }
  for (const Queued& queued : waiting) DropUnits(queued.Yarn);
}

int TvxrIndy_IOCP_WorkOpThreads::StartedThreads() const
{
  std::lock_guard lock(Mutex_);
  return Started_;
}

bool TvxrIndy_IOCP_WorkOpThreads::Schedule(const std::shared_ptr<TvxrIdWorkOpUnit>& unit)
{
  TIdYarnOfIOCP& yarn = *unit->Yarn;
  std::lock_guard lock(yarn.UnitsMutex_);
  yarn.Units_.push_back(unit);
  if (yarn.Scheduled_) return false;
  yarn.Scheduled_ = true;
  return true;
}

void TvxrIndy_IOCP_WorkOpThreads::DropUnits(const std::shared_ptr<TIdYarnOfIOCP>& yarn)
{
  std::deque<std::shared_ptr<TvxrIdWorkOpUnit>> units;
  {
    std::lock_guard lock(yarn->UnitsMutex_);
    units.swap(yarn->Units_);
    yarn->Scheduled_ = false;
  }
  // Freed outside the lock: a unit may hold the last reference to its handler.
}

void TvxrIndy_IOCP_WorkOpThreads::AddWorkOp(std::shared_ptr<TvxrIdWorkOpUnit> aUnit)
{
  if (!aUnit->Yarn) return;
  // A connection that has its turn already runs the unit after the one before.
  if (!Schedule(aUnit)) return;
  std::unique_lock lock(Mutex_);
  Enqueue(lock, &aUnit->Yarn, 1);
}

void TvxrIndy_IOCP_WorkOpThreads::RunUnit(TvxrIndy_IOCP_WorkOpThread& self,
                                          const std::shared_ptr<TvxrIdWorkOpUnit>& unit)
{
  if (!unit->IOHandler) return;
  if (unit->Yarn) unit->Yarn->ThreadId = self.Index;
  CurrentHandler = unit->IOHandler.get();
  CurrentUnit = unit.get();
  try {
    if (unit->Posted) {
      unit->Process();
    } else {
      unit->Start();
    }
  } catch (...) {
    // A step's error never ends the thread.
  }
  CurrentHandler = nullptr;
  CurrentUnit = nullptr;
}

void TvxrIndy_IOCP_WorkOpThreads::RunNext(TvxrIndy_IOCP_WorkOpThread& self,
                                          const std::shared_ptr<TIdYarnOfIOCP>& yarn)
{
  std::shared_ptr<TvxrIdWorkOpUnit> unit;
  {
    std::lock_guard lock(yarn->UnitsMutex_);
    if (yarn->Units_.empty()) {
      yarn->Scheduled_ = false;
      return;
    }
    unit = std::move(yarn->Units_.front());
    yarn->Units_.pop_front();
  }
  RunUnit(self, unit);
  // Let go here, outside every lock: the unit may hold the last reference to its handler.
  unit.reset();
  {
    std::lock_guard lock(yarn->UnitsMutex_);
    if (yarn->Units_.empty()) {
      yarn->Scheduled_ = false;
      return;
    }
  }
  // More came meanwhile (a step that runs again at once): the connection waits its turn behind
  // the others.
  std::unique_lock lock(Mutex_);
  Enqueue(lock, &yarn, 1);
}

bool TvxrIndy_IOCP_WorkOpThreads::Serve(TvxrIndy_IOCP_WorkOpThread& self,
                                        std::deque<iocp::Completion>& made)
{
  if (made.empty()) return false;
  if (Ending_) {
    // The pool ends: what came is let go with its units, not run.
    for (const iocp::Completion& completion : made) Engine_->CompletedUnit(completion);
    made.clear();
    return true;
  }
  // A look makes at most two completions per socket (a receive and room to send).
  std::shared_ptr<TIdYarnOfIOCP> queued[2 * MaxLook];
  std::shared_ptr<TIdYarnOfIOCP> mine;
  size_t count = 0;
  for (const iocp::Completion& completion : made) {
    std::shared_ptr<TvxrIdWorkOpUnit> unit = Engine_->CompletedUnit(completion);
    if (!unit || !unit->Yarn || !Schedule(unit)) continue;
    if (!mine) {
      mine = unit->Yarn;
    } else if (count < std::size(queued)) {
      queued[count++] = unit->Yarn;
    }
  }
  made.clear();
  if (count > 0) {
    std::unique_lock lock(Mutex_);
    Enqueue(lock, queued, count);
  }
  // The first connection runs here, on the thread that received for it.
  if (mine) RunNext(self, mine);
  return true;
}

bool TvxrIndy_IOCP_WorkOpThreads::Look(TvxrIndy_IOCP_WorkOpThread& self,
                                       std::deque<iocp::Completion>& made, int timeoutMs)
{
  if (ReadySet_ == 0) return false;
  Port_->WaitReadySet(ReadySet_, made, timeoutMs, MaxLook);
  Looks_.fetch_add(1, std::memory_order_relaxed);
  return Serve(self, made);
}

void TvxrIndy_IOCP_WorkOpThreads::Enqueue(std::unique_lock<std::mutex>& lock,
                                          const std::shared_ptr<TIdYarnOfIOCP>* yarns, size_t count)
{
  if (Terminated_) {
    lock.unlock();
    for (size_t i = 0; i < count; ++i) DropUnits(yarns[i]);
    return;
  }
  const int64_t now = NowNs();
  for (size_t i = 0; i < count; ++i) Runnable_.push_back({yarns[i], now});
  TvxrIndy_IOCP_WorkOpThread* wake = nullptr;
  bool wakeSet = false;
  if (Running_ == 0) {
    // Every thread sleeps: the poller takes it, else another.
    if (Poller_ != nullptr && ReadySet_ > 0) {
      wakeSet = true;
    } else if (Poller_ != nullptr) {
      Poller_->Woken_ = true;
      wake = Poller_;
    } else if (!Parked_.empty()) {
      wake = WakeOne();
    } else if (Watcher_ != nullptr && Started_ >= Threads()) {
      Watcher_->Woken_ = true;
      ++Running_;
      wake = Watcher_;
    } else {
      try {
        StartNext(true);
      } catch (...) {
        if (Watcher_ == nullptr) {
          // No thread to run them (the system gives none now): the connections are not taken.
          Runnable_.erase(Runnable_.end() - static_cast<ptrdiff_t>(count), Runnable_.end());
          lock.unlock();
          for (size_t i = 0; i < count; ++i) DropUnits(yarns[i]);
          throw;
        }
        Watcher_->Woken_ = true;
        ++Running_;
        wake = Watcher_;
      }
    }
  }
  lock.unlock();
  if (wake != nullptr) wake->Wake_.notify_one();
  if (wakeSet) Port_->WakeReadySet(ReadySet_);
}

TvxrIndy_IOCP_WorkOpThread* TvxrIndy_IOCP_WorkOpThreads::WakeOne()
{
  if (!Parked_.empty()) {
    TvxrIndy_IOCP_WorkOpThread* thread = Parked_.back();
    Parked_.pop_back();
    thread->Woken_ = true;
    ++Running_;
    return thread;
  }
  StartNext();
  return nullptr;
}

TvxrIndy_IOCP_WorkOpThread* TvxrIndy_IOCP_WorkOpThreads::HelpWithBacklog(int64_t since)
{
  if (Runnable_.empty() || Helper_ != nullptr || Running_ >= MaxBusy_ || Terminated_) {
    return nullptr;
  }
  if (NowNs() - since < int64_t{BacklogUs} * 1000) return nullptr;
  if (!Parked_.empty()) {
    Helper_ = WakeOne();
    return Helper_;
  }
  if (Started_ < Threads()) {
    // Started counted as running; it clears the mark when it runs.
    Helper_ = StartNext();
    return nullptr;
  }
  if (Watcher_ != nullptr) {
    // The only thread left asleep watches: it runs, and the next to sleep watches.
    Watcher_->Woken_ = true;
    ++Running_;
    Helper_ = Watcher_;
    return Helper_;
  }
  return nullptr;
}

TvxrIndy_IOCP_WorkOpThread* TvxrIndy_IOCP_WorkOpThreads::StartNext(bool raise)
{
  if (Terminated_ || Started_ >= Threads()) return nullptr;
  const auto free = std::find_if(List_.begin(), List_.end(),
                                 [](const auto& thread) { return !thread->Started_; });
  TvxrIndy_IOCP_WorkOpThread& thread = **free;
  // A thread that ended after its idle time has let go of the lock for good: it is gone, or
  // all but.
  if (thread.Thread_.joinable()) thread.Thread_.join();
  try {
    thread.Thread_ = rtl::StartThread([this, &thread] { Execute(thread); });
  } catch (const std::exception&) {
    // The system gives no thread now: a later need tries again.
    if (raise) throw;
    return nullptr;
  }
  thread.Started_ = true;
  ++Started_;
  ++Running_;
  return &thread;
}

TvxrIndy_IOCP_WorkOpThread* TvxrIndy_IOCP_WorkOpThreads::NoteRunning()
{
  if (Watcher_ != nullptr) {
    if (!WatcherIdle_) return nullptr;
    WatcherIdle_ = false;
    return Watcher_;
  }
  // No thread watches (only one has started yet): one is found for it, which finds nothing to
  // do and watches.
  return Threads() > 1 ? WakeOne() : nullptr;
}

TvxrIndy_IOCP_WorkOpThreads::Watched TvxrIndy_IOCP_WorkOpThreads::Watch(
    TvxrIndy_IOCP_WorkOpThread& self, std::unique_lock<std::mutex>& lock)
{
  Watcher_ = &self;
  uint64_t seen = Looks_.load();
  uint64_t slept = Sleeps_.load();
  int idleTurns = 0;
  for (;;) {
    if (WatcherIdle_) {
      self.Wake_.wait(lock, [&] { return !WatcherIdle_ || self.Woken_ || Terminated_; });
      seen = Looks_.load();
      slept = Sleeps_.load();
      idleTurns = 0;
    } else {
      self.Wake_.wait_for(lock, std::chrono::milliseconds(WatchMs),
                          [&] { return self.Woken_ || Terminated_; });
    }
    if (Terminated_) break;
    if (self.Woken_) {
      // Woken to run (counted as running by the waker).
      self.Woken_ = false;
      break;
    }
    if (WatcherIdle_) continue;
    const uint64_t looks = Looks_.load();
    if (Running_ == 0) {
      seen = looks;
      slept = Sleeps_.load();
      if (++idleTurns >= WatchIdleTurns) WatcherIdle_ = true;
      continue;
    }
    idleTurns = 0;
    const uint64_t sleeps = Sleeps_.load();
    if (looks != seen && sleeps != slept) {
      seen = looks;
      slept = sleeps;
      continue;
    }
    // For a whole turn no running thread has looked at the ready set (their units hold them),
    // or none has run out of work: this thread looks too.
    Watcher_ = nullptr;
    ++Running_;
    return Watched::Look;
  }
  Watcher_ = nullptr;
  WatcherIdle_ = false;
  return Terminated_ ? Watched::End : Watched::Run;
}

void TvxrIndy_IOCP_WorkOpThreads::Execute(TvxrIndy_IOCP_WorkOpThread& self)
{
  SetThreadName("Thread WorkOp " + std::to_string(self.Index));
  std::deque<iocp::Completion> made;
  int queuedRuns = 0;  // queued connections run since the last look
  std::unique_lock lock(Mutex_);
  // Started counted as running.
  while (!Terminated_) {
    // Woken for a backlog, this thread runs now: another may be woken if it stays.
    if (Helper_ == &self) Helper_ = nullptr;
    if (!Runnable_.empty()) {
      Queued next = std::move(Runnable_.front());
      Runnable_.pop_front();
      TvxrIndy_IOCP_WorkOpThread* helper = HelpWithBacklog(next.Since);
      lock.unlock();
      if (helper != nullptr) helper->Wake_.notify_one();
      RunNext(self, next.Yarn);
      next.Yarn.reset();
      // Readiness gets its turn between the queued connections, now and then.
      if (++queuedRuns >= LookEvery) {
        queuedRuns = 0;
        Look(self, made, 0);
      }
      lock.lock();
      continue;
    }
    queuedRuns = 0;
    // Nothing queued. Before this thread sleeps it takes what is ready, unless it is the last
    // awake one: that one waits on the ready set, which answers at once for what is there.
    if (Running_ > 1 || Poller_ != nullptr || ReadySet_ == 0) {
      lock.unlock();
      const bool found = Look(self, made, 0);
      lock.lock();
      // The look may have taken the wake of a pool that is ending: the loop sees it end.
      if (found || !Runnable_.empty() || Terminated_) continue;
    }
    --Running_;
    Sleeps_.fetch_add(1, std::memory_order_relaxed);
    if (Running_ == 0 && Poller_ == nullptr) {
      // Every other thread sleeps: this one waits for the sockets (or a unit).
      Poller_ = &self;
      if (ReadySet_ > 0) {
        lock.unlock();
        Port_->WaitReadySet(ReadySet_, made, -1, MaxLook);
        Looks_.fetch_add(1, std::memory_order_relaxed);
        lock.lock();
      } else {
        self.Wake_.wait(lock, [&] { return self.Woken_ || Terminated_; });
        self.Woken_ = false;
      }
      Poller_ = nullptr;
      ++Running_;
      TvxrIndy_IOCP_WorkOpThread* wake = NoteRunning();
      lock.unlock();
      if (wake != nullptr) wake->Wake_.notify_one();
      Serve(self, made);
      lock.lock();
      continue;
    }
    if (Watcher_ == nullptr) {
      // Others run: this one watches them.
      const Watched watched = Watch(self, lock);
      if (watched == Watched::End) break;
      if (watched == Watched::Look) {
        lock.unlock();
        bool found = Look(self, made, 0);
        lock.lock();
        // It found work the others left: the pool grows by this thread, and another watches.
        if ((found || !Runnable_.empty()) && Watcher_ == nullptr) {
          if (TvxrIndy_IOCP_WorkOpThread* next = WakeOne()) {
            lock.unlock();
            next->Wake_.notify_one();
            lock.lock();
          }
        }
      }
      continue;
    }
    Parked_.push_back(&self);
    const bool woken = self.Wake_.wait_for(lock, std::chrono::milliseconds(IdleMs_),
                                           [&] { return self.Woken_ || Terminated_; });
    if (!self.Woken_) {
      std::erase(Parked_, &self);
      if (Terminated_) break;
      if (!woken) {
        // Not needed for the idle time: the thread ends (a later need starts it again).
        self.Started_ = false;
        --Started_;
        return;
      }
      continue;
    }
    // Counted as running by the waker.
    self.Woken_ = false;
  }
  lock.unlock();
  // A thread that still waits on the ready set ends too.
  if (ReadySet_ > 0) Port_->WakeReadySet(ReadySet_);
}

// ---------------------------------------------------------------------------------------------
// Completion threads

TvxrIndy_IOCP_EngineThread::TvxrIndy_IOCP_EngineThread(TvxrIndy_IOCP_Engine& aEngine, int aIndex)
    : ChainEngine(aEngine), Name("Thread IOCP " + std::to_string(aIndex))
{
  Thread_ = rtl::StartThread([this] {
    SetThreadName(Name);
    while (!Terminated()) ChainEngine.CompletionStep(*this);
    std::lock_guard lock(DoneMutex_);
    Finished_ = true;
    Done_.notify_all();
  });
}

TvxrIndy_IOCP_EngineThread::~TvxrIndy_IOCP_EngineThread()
{
  Terminate();
  if (Thread_.joinable()) Thread_.join();
}

bool TvxrIndy_IOCP_EngineThread::WaitFor(std::chrono::steady_clock::time_point deadline)
{
  std::unique_lock lock(DoneMutex_);
  return Done_.wait_until(lock, deadline, [this] { return Finished_; });
}

// ---------------------------------------------------------------------------------------------
// The engine

TvxrIndy_IOCP_Engine::~TvxrIndy_IOCP_Engine()
{
  Shutdown();
}

int32_t TvxrIndy_IOCP_Engine::GetIOCPThreads() const
{
  return Clamp(IOCPThreads, 8);
}

int32_t TvxrIndy_IOCP_Engine::GetWorkOpThreads() const
{
  return Clamp(WorkOpThreads, 32);
}

int32_t TvxrIndy_IOCP_Engine::GetTimeOut() const
{
  return TimeOut == 0 ? 10000 : TimeOut;
}

void TvxrIndy_IOCP_Engine::Initialize()
{
  if (Port_) return;
  Port_ = std::make_unique<iocp::CompletionPort>(GetIOCPThreads());
  for (int i = 0; i < GetIOCPThreads(); ++i) {
    IOCP_ThreadList_.push_back(std::make_unique<TvxrIndy_IOCP_EngineThread>(*this, i));
  }
  TimerThread_ = rtl::StartThread([this] { TimerLoop(); });
}

void TvxrIndy_IOCP_Engine::Shutdown()
{
  if (!Port_ || Shut_.exchange(true)) return;
  // Told first, so that no thread takes a second stop key and waits on.
  for (auto& thread : IOCP_ThreadList_) thread->Terminate();
  for (size_t i = 0; i < IOCP_ThreadList_.size(); ++i) Port_->PostCompletion(0, StopKey, nullptr);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(ShutdownWaitMs);
  bool ended = true;
  for (auto& thread : IOCP_ThreadList_) ended = thread->WaitFor(deadline) && ended;
  // No connection step runs once the port is closed: the timer stops, then the work-op threads
  // end their running units (queued ones are dropped), and only then does the port close. A step
  // that posted a receive meanwhile finds its socket still joined; a completion thread still in
  // a wait ends once the port closes.
  {
    std::lock_guard lock(TimerMutex_);
    TimerStop_ = true;
  }
  TimerSignal_.notify_all();
  if (TimerThread_.joinable()) TimerThread_.join();
  FreeWorkOpThreads();
  Finalize();
  IOCP_ThreadList_.clear();
  (void)ended;
}

void TvxrIndy_IOCP_Engine::FreeWorkOpThreads()
{
  std::unique_ptr<TvxrIndy_IOCP_WorkOpThreads> pool;
  {
    std::lock_guard lock(PoolMutex_);
    PoolFreed_ = true;
    pool = std::move(WorkOp_ThreadList_);
  }
  pool.reset();
}

void TvxrIndy_IOCP_Engine::Finalize()
{
  FreeWorkOpThreads();
  if (Port_) Port_->Close();
  ClearPendingReads(nullptr);
}

TvxrIndy_IOCP_WorkOpThreads& TvxrIndy_IOCP_Engine::WorkOpThreadsLocked()
{
  if (!WorkOp_ThreadList_) {
    WorkOp_ThreadList_ =
        std::make_unique<TvxrIndy_IOCP_WorkOpThreads>(GetWorkOpThreads(), this, WorkOpIdleMs);
  }
  return *WorkOp_ThreadList_;
}

TvxrIndy_IOCP_WorkOpThreads& TvxrIndy_IOCP_Engine::WorkOp_ThreadList()
{
  std::lock_guard lock(PoolMutex_);
  return WorkOpThreadsLocked();
}

int TvxrIndy_IOCP_Engine::WorkOpReadySet()
{
  std::lock_guard lock(PoolMutex_);
  if (PoolFreed_) return 0;
  return WorkOpThreadsLocked().ReadySet();
}

uint64_t TvxrIndy_IOCP_Engine::SocketAccepted(TvxrIndy_IOHandler_IOCP& aIOHandler)
{
  if (!Port_) throw net::ClosedSocket(net::texts::SocketClosed);
  const auto yarn = aIOHandler.Yarn();
  return Port_->Associate(aIOHandler.SocketPtr(), 0, yarn ? WorkOpReadySet() : 0);
}

void TvxrIndy_IOCP_Engine::AddWork(std::shared_ptr<TvxrIdWorkOpUnit> aUnit)
{
  if (Shut_) return;
  {
    std::shared_lock lock(PoolMutex_);
    // Units that come once the threads are freed are dropped (with what they hold).
    if (PoolFreed_) return;
    if (WorkOp_ThreadList_) {
      WorkOp_ThreadList_->AddWorkOp(std::move(aUnit));
      return;
    }
  }
  std::lock_guard lock(PoolMutex_);
  if (PoolFreed_) return;
  WorkOpThreadsLocked().AddWorkOp(std::move(aUnit));
}

TvxrIndy_IOCP_Engine::PendingShard& TvxrIndy_IOCP_Engine::ShardOf(
    const iocp::OVERLAPPED* aOverlapped)
{
  // Units are heap blocks of some hundred bytes: the bits above the allocator's alignment.
  return PendingReads_[(reinterpret_cast<uintptr_t>(aOverlapped) >> 6) % PendingShards];
}

decltype(TvxrIndy_IOCP_Engine::PendingShard::Units)::node_type&
TvxrIndy_IOCP_Engine::SparePendingNode()
{
  thread_local decltype(PendingShard::Units)::node_type node;
  return node;
}

void TvxrIndy_IOCP_Engine::AddPendingRead(std::shared_ptr<TvxrIdWorkOpUnit> aUnit)
{
  const iocp::OVERLAPPED* key = &aUnit->Overlapped;
  PendingShard& shard = ShardOf(key);
  auto& spare = SparePendingNode();
  std::lock_guard lock(shard.Mutex);
  if (spare.empty()) {
    shard.Units[key] = std::move(aUnit);
    return;
  }
  spare.key() = key;
  spare.mapped() = std::move(aUnit);
  auto placed = shard.Units.insert(std::move(spare));
  if (!placed.inserted) {
    // Listed already: the unit takes the place, and the node stays spare.
    placed.position->second = std::move(placed.node.mapped());
    spare = std::move(placed.node);
  }
}

std::shared_ptr<TvxrIdWorkOpUnit> TvxrIndy_IOCP_Engine::TakePendingRead(
    const iocp::OVERLAPPED* aOverlapped)
{
  PendingShard& shard = ShardOf(aOverlapped);
  std::lock_guard lock(shard.Mutex);
  const auto it = shard.Units.find(aOverlapped);
  if (it == shard.Units.end()) return nullptr;
  auto node = shard.Units.extract(it);
  auto unit = std::move(node.mapped());
  SparePendingNode() = std::move(node);
  return unit;
}

void TvxrIndy_IOCP_Engine::FreeWorkOp(const TvxrIdWorkOpUnit* aUnit)
{
  if (aUnit) TakePendingRead(&aUnit->Overlapped);
}

void TvxrIndy_IOCP_Engine::ClearPendingReads(const TvxrIndy_IOHandler_IOCP* aIOHandler)
{
  std::vector<std::shared_ptr<TvxrIdWorkOpUnit>> freed;
  {
    for (PendingShard& shard : PendingReads_) {
      std::lock_guard lock(shard.Mutex);
      for (auto it = shard.Units.begin(); it != shard.Units.end();) {
        if (!aIOHandler || it->second->IOHandler.get() == aIOHandler) {
          freed.push_back(std::move(it->second));
          it = shard.Units.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
  // Freed outside the lock: a unit may hold the last reference to its handler.
}

size_t TvxrIndy_IOCP_Engine::PendingReadCount() const
{
  size_t count = 0;
  for (const PendingShard& shard : PendingReads_) {
    std::lock_guard lock(shard.Mutex);
    count += shard.Units.size();
  }
  return count;
}

void TvxrIndy_IOCP_Engine::RemoveSocket(TvxrIndy_IOHandler_IOCP& aIOHandler)
{
  if (Port_ && aIOHandler.SocketHandle() != 0) Port_->Disassociate(aIOHandler.SocketHandle());
}

void TvxrIndy_IOCP_Engine::CompletionStep(TvxrIndy_IOCP_EngineThread&)
{
  iocp::Completion completion;
  Port_->GetQueuedCompletionStatus(completion, GetTimeOut());
  if (!completion.Overlapped || completion.Key == StopKey) return;
  std::shared_ptr<TvxrIdWorkOpUnit> unit = CompletedUnit(completion);
  if (!unit) return;
  try {
    AddWork(std::move(unit));
  } catch (const std::exception&) {
    // Only a connection whose work-op thread never started could meet this, and it was refused
    // at once: nothing of it is posted.
  }
}

std::shared_ptr<TvxrIdWorkOpUnit> TvxrIndy_IOCP_Engine::CompletedUnit(
    const iocp::Completion& aCompletion)
{
  // The record leads to its unit; a record no longer listed belongs to a unit freed meanwhile
  // and is not looked at.
  std::shared_ptr<TvxrIdWorkOpUnit> unit = TakePendingRead(aCompletion.Overlapped);
  if (!unit) return nullptr;
  unit->BytesCount = static_cast<int32_t>(aCompletion.Bytes);
  unit->Error = aCompletion.Error;
  return unit;
}

void TvxrIndy_IOCP_Engine::ScheduleTimer(const std::shared_ptr<TvxrIndy_IOHandler_IOCP>& aIOHandler,
                                         int64_t aDeadline, TimerKind aKind)
{
  {
    std::lock_guard lock(TimerMutex_);
    if (TimerStop_) return;
    Timers_.try_emplace(TimerKey{aDeadline, reinterpret_cast<uintptr_t>(aIOHandler.get()), aKind},
                        aIOHandler);
    if (aDeadline >= TimerWake_) return;
    TimerWake_ = INT64_MIN;
  }
  TimerSignal_.notify_all();
}

void TvxrIndy_IOCP_Engine::CancelTimer(const TvxrIndy_IOHandler_IOCP* aIOHandler, int64_t aDeadline,
                                       TimerKind aKind)
{
  std::weak_ptr<TvxrIndy_IOHandler_IOCP> handler;
  std::lock_guard lock(TimerMutex_);
  const auto it = Timers_.find(TimerKey{aDeadline, reinterpret_cast<uintptr_t>(aIOHandler), aKind});
  if (it == Timers_.end()) return;
  // Let go after the lock (declared before it): it may be the handler's last weak reference.
  handler = std::move(it->second);
  Timers_.erase(it);
}

size_t TvxrIndy_IOCP_Engine::TimerCount() const
{
  std::lock_guard lock(TimerMutex_);
  return Timers_.size();
}

void TvxrIndy_IOCP_Engine::TimerLoop()
{
  SetThreadName("Thread IOCP timer");
  std::unique_lock lock(TimerMutex_);
  while (!TimerStop_) {
    if (Timers_.empty()) {
      TimerWake_ = INT64_MAX;
      TimerSignal_.wait(lock);
      TimerWake_ = INT64_MIN;
      continue;
    }
    const int64_t now = NowMs();
    const TimerKey next = Timers_.begin()->first;
    if (next.Deadline > now) {
      // A timer cancelled meanwhile costs one early wake at most.
      TimerWake_ = next.Deadline;
      TimerSignal_.wait_for(lock, std::chrono::milliseconds(next.Deadline - now));
      TimerWake_ = INT64_MIN;
      continue;
    }
    const std::weak_ptr<TvxrIndy_IOHandler_IOCP> weak = std::move(Timers_.begin()->second);
    Timers_.erase(Timers_.begin());
    lock.unlock();
    if (const auto handler = weak.lock()) handler->TimerFired(next.Deadline, next.Kind);
    lock.lock();
  }
}

// ---------------------------------------------------------------------------------------------
// The I/O handler

TvxrIndy_IOHandler_IOCP::TvxrIndy_IOHandler_IOCP(
    std::unique_ptr<net::Socket> aSocket, const std::shared_ptr<TIdYarnOfIOCP>& aYarn,
    const std::shared_ptr<TvxrIndy_IOCP_Engine>& aIOCPEngine)
    : Socket_(std::move(aSocket)),
      Peer_(Socket_->PeerAddress()),
      Local_(Socket_->LocalAddress()),
      Yarn_(aYarn),
      Engine_(aIOCPEngine)
{}

TvxrIndy_IOHandler_IOCP::~TvxrIndy_IOHandler_IOCP()
{
  DropTimer();
  DropStall();
  if (const auto engine = IOCPEngine()) {
    if (SocketPendingRead.Value() > 0) engine->ClearPendingReads(this);
    engine->RemoveSocket(*this);
  }
  Socket_->Close();
}

void TvxrIndy_IOHandler_IOCP::AfterAccept()
{
  const auto engine = IOCPEngine();
  if (!engine) throw net::ClosedSocket(net::texts::SocketClosed);
  Association_ = engine->SocketAccepted(*this);
  QueueTask();
}

void TvxrIndy_IOHandler_IOCP::QueueTask()
{
  DoWorkOp(std::make_shared<TvxrIdWorkOpUnitExecuteTask>());
}

void TvxrIndy_IOHandler_IOCP::DoWorkOp(const std::shared_ptr<TvxrIdWorkOpUnit>& aUnit)
{
  const auto engine = IOCPEngine();
  if (!engine) throw net::ClosedSocket(net::texts::SocketClosed);
  aUnit->Yarn = Yarn();
  aUnit->IOHandler = shared_from_this();
  aUnit->OnCompleted = [](TvxrIdWorkOpUnit& unit) { unit.IOHandler->DoWorkOpCompleted(unit); };
  aUnit->SocketHandle = Association_;
  // A step that posts a read waits for it: it runs again when the read completes.
  if (aUnit->IsRead()) StepWaited_ = true;
  try {
    // A read is posted from the connection's work-op thread: at once when that is this one.
    if ((aUnit->IsWrite() && !WriteAsync) ||
        (aUnit->IsRead() && (!ReadAsync || CurrentHandler == this))) {
      aUnit->Start();
    } else {
      engine->AddWork(aUnit);
    }
  } catch (...) {
    engine->FreeWorkOp(aUnit.get());
    throw;
  }
}

void TvxrIndy_IOHandler_IOCP::DoWorkOpCompleted(TvxrIdWorkOpUnit& aUnit)
{
  if (aUnit.IsWrite()) return;
  if (aUnit.IsWaitWritable()) {
    WritablePosted_ = false;
    if (aUnit.Error == 0) DrainQueue();
    // The task runs only to learn of a connection the drain has dropped.
    if (Opened()) return;
  }
  if (aUnit.IsRead()) SocketPendingRead.Decrement();
  const std::shared_ptr<TIdYarnOfIOCP> yarn = aUnit.Yarn;
  if (!yarn || yarn->Finished()) return;
  if (QueuedBytes() > 0) DrainQueue();
  CheckForDisconnect(false, false);
  StepWaited_ = false;
  StepTaken_ = 0;
  const bool goesOn = yarn->ExecuteTask();
  // What the step wrote and the socket did not take leaves when the socket takes bytes again,
  // not at the connection's next completion (which may never come while the step waits).
  if (QueuedBytes() > 0) DrainQueue();
  if (goesOn && !StepWaited_) QueueTask();
}

bool TvxrIndy_IOHandler_IOCP::CheckForDataOnSource(int)
{
  if (SocketPendingRead.Value() <= 0 && Opened()) {
    SocketPendingRead.Increment();
    try {
      TvxrIdWorkOpUnit* running = CurrentUnit;
      if (running && running->IOHandler.get() == this && running->Posted && running->PostsAgain()) {
        // The receive whose completion runs this step is posted once more, as it is: a busy
        // connection makes no unit per receive. It starts from here as DoWorkOp would start it.
        StepWaited_ = true;
        running->Start();
      } else {
        DoWorkOp(std::make_shared<TvxrIdWorkOpUnitReadAvailable>());
      }
    } catch (...) {
      SocketPendingRead.Decrement();
      throw;
    }
  }
  return false;
}

void TvxrIndy_IOHandler_IOCP::CheckForDisconnect(bool aRaiseExceptionIfDisconnected,
                                                 bool aIgnoreBuffer)
{
  Disconnected = !Opened() || (PeerClosed() && (aIgnoreBuffer || InputIsEmpty()));
  if (Disconnected && aRaiseExceptionIfDisconnected) {
    throw net::ConnectionClosedGracefully(net::texts::ClosedGracefully);
  }
}

void TvxrIndy_IOHandler_IOCP::EndDeadline()
{
  // The timer stays: the next wait of a busy connection, with a later deadline, reuses it.
  Deadline_ = 0;
}

void TvxrIndy_IOHandler_IOCP::DropTimer()
{
  Deadline_ = 0;
  const int64_t scheduled = Scheduled_.exchange(0);
  if (scheduled == 0) return;
  if (const auto engine = IOCPEngine()) engine->CancelTimer(this, scheduled);
}

void TvxrIndy_IOHandler_IOCP::ArmTimer(int64_t deadline)
{
  int64_t scheduled = Scheduled_.load();
  do {
    // A timer due first stays; when it runs out it moves on to this deadline.
    if (scheduled != 0 && scheduled <= deadline) return;
  } while (!Scheduled_.compare_exchange_weak(scheduled, deadline));
  const auto engine = IOCPEngine();
  if (!engine) return;
  if (scheduled != 0) engine->CancelTimer(this, scheduled);
  engine->ScheduleTimer(shared_from_this(), deadline);
}

void TvxrIndy_IOHandler_IOCP::ArmStall(int64_t deadline)
{
  int64_t scheduled = StallTimer_.load();
  do {
    // A timer due first stays: when it runs out the drain looks at the stall time again.
    if (scheduled != 0 && scheduled <= deadline) return;
  } while (!StallTimer_.compare_exchange_weak(scheduled, deadline));
  const auto engine = IOCPEngine();
  if (!engine) return;
  using Kind = TvxrIndy_IOCP_Engine::TimerKind;
  if (scheduled != 0) engine->CancelTimer(this, scheduled, Kind::Stall);
  engine->ScheduleTimer(shared_from_this(), deadline, Kind::Stall);
}

void TvxrIndy_IOHandler_IOCP::DropStall()
{
  const int64_t scheduled = StallTimer_.exchange(0);
  if (scheduled == 0) return;
  if (const auto engine = IOCPEngine()) {
    engine->CancelTimer(this, scheduled, TvxrIndy_IOCP_Engine::TimerKind::Stall);
  }
}

bool TvxrIndy_IOHandler_IOCP::ReceiveNow()
{
  if (CurrentHandler != this || SocketPendingRead.Value() > 0) return false;
  const auto engine = IOCPEngine();
  iocp::CompletionPort* port = engine ? engine->CompletionPort() : nullptr;
  if (!port) return false;
  constexpr size_t Size = 65536;
  thread_local std::unique_ptr<uint8_t[]> buffer;
  if (!buffer) buffer = std::make_unique<uint8_t[]>(Size);
  bool took = false;
  while (StepTaken_ < ReceiveNowMax) {
    // Through the port, which knows when nothing came since the socket was emptied.
    int error = 0;
    const ssize_t n = port->ReceiveNow(Association_, buffer.get(), Size, error);
    if (error == ECANCELED) return took;
    if (error != 0) {
      SourceEnded(error);
      return true;
    }
    if (n < 0) return took;
    if (n == 0) {
      SourceEnded(0);
      return true;
    }
    Received(buffer.get(), static_cast<size_t>(n));
    took = true;
    StepTaken_ += static_cast<size_t>(n);
    if (static_cast<size_t>(n) < Size) break;
  }
  return took;
}

bool TvxrIndy_IOHandler_IOCP::InputOnItsWay()
{
  if (Arrived_.load()) return true;
  const auto engine = IOCPEngine();
  iocp::CompletionPort* port = engine ? engine->CompletionPort() : nullptr;
  return port && port->InputWaiting(Association_, SocketPendingRead.Value() > 0);
}

net::IOHandler::WaitResult TvxrIndy_IOHandler_IOCP::WaitForData(int timeoutMs)
{
  // Bytes the socket holds already are taken on this thread: no receive is posted and no other
  // thread woken for them. A TLS record that is not complete yet gives no input: then the next.
  for (bool more = true;; more = ReceiveNow()) {
    if (!Opened()) {
      DropTimer();
      return WaitResult::Closed;
    }
    if (Arrived_.exchange(false)) {
      EndDeadline();
      TimerDue_ = false;
      return WaitResult::DataReceived;
    }
    if (PeerClosed()) {
      // A receive that failed (the peer's reset) ends the stream as its close does: no raise.
      DropTimer();
      return WaitResult::PeerClosed;
    }
    if (!more || StepFailed()) break;
  }
  // A wait ran out only when the socket had nothing for it either: a step that comes late (a
  // busy engine) takes first what came in time.
  if (TimerDue_.exchange(false)) {
    Deadline_ = 0;
    return WaitResult::TimedOut;
  }
  CheckForDataOnSource(timeoutMs);
  if (timeoutMs == 0) return WaitResult::TimedOut;
  if (timeoutMs > 0) {
    // The new wait's deadline replaces the one before.
    const int64_t deadline = CoarseDeadline(NowMs() + timeoutMs, timeoutMs);
    Deadline_ = deadline;
    ArmTimer(deadline);
  } else {
    // A wait without a time-out: nothing of it is due, so no timer wakes for it.
    DropTimer();
  }
  StepWaited_ = true;
  return WaitResult::Pending;
}

void TvxrIndy_IOHandler_IOCP::Nudge()
{
  if (!Opened()) return;
  try {
    QueueTask();
  } catch (const std::exception&) {
    // Closed meanwhile: the task has learnt of it.
  }
}

void TvxrIndy_IOHandler_IOCP::PauseStep(int timeoutMs)
{
  const int64_t deadline = NowMs() + std::max(timeoutMs, 1);
  Deadline_ = deadline;
  ArmTimer(deadline);
  StepWaited_ = true;
}

void TvxrIndy_IOHandler_IOCP::ReadBytes(TBytes& dest, size_t count, bool append)
{
  if (count == 0) return;
  const size_t have = InputSize();
  if (have >= count) {
    if (!append) dest.clear();
    ExtractInputTo(dest, count);
    return;
  }
  if (!Opened()) throw net::ClosedSocket(net::texts::SocketClosed);
  if (PeerClosed()) throw net::ConnectionClosedGracefully(net::texts::ClosedGracefully);
  StepWaited_ = true;
  // One receive at a time: a posted one brings the bytes and runs the step again.
  if (SocketPendingRead.Value() > 0) return;
  SocketPendingRead.Increment();
  try {
    DoWorkOp(std::make_shared<TvxrIdWorkOpUnitReadSized>(static_cast<int64_t>(count - have)));
  } catch (...) {
    SocketPendingRead.Decrement();
    throw;
  }
}

void TvxrIndy_IOHandler_IOCP::ReadStream(rtl::Stream& aStream, int64_t aByteCount,
                                         bool aReadUntilDisconnect)
{
  if (SocketPendingRead.Value() > 0) return;
  SocketPendingRead.Increment();
  try {
    if (aReadUntilDisconnect) {
      DoWorkOp(std::make_shared<TvxrIdWorkOpUnitReadUntilDisconnect>(aStream));
    } else {
      DoWorkOp(std::make_shared<TvxrIdWorkOpUnitReadSizedStream>(aStream, aByteCount));
    }
  } catch (...) {
    SocketPendingRead.Decrement();
    throw;
  }
  StepWaited_ = true;
}

int64_t TvxrIndy_IOHandler_IOCP::WriteFile(const std::string& aFile, bool)
{
  struct stat info {};
  if (::stat(aFile.c_str(), &info) != 0) {
    throw Exception("Cannot open file \"" + aFile + "\": " + std::strerror(errno));
  }
  const int64_t size = info.st_size;
  if (!WriteFileFrom(aFile, 0, size)) {
    // An intercept sees every byte: the file goes through the ordinary writes.
    rtl::FileStream file(aFile, rtl::FileMode::OpenRead);
    TBytes block(TvxrIdWorkOpUnitWrite::ChunkSize);
    for (int64_t left = size; left > 0;) {
      const size_t n =
          static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(block.size())));
      file.ReadBuffer(block.data(), n);
      Write(block.data(), n);
      left -= static_cast<int64_t>(n);
    }
  }
  return size;
}

bool TvxrIndy_IOHandler_IOCP::WriteFileFrom(const std::string& path, int64_t offset, int64_t count)
{
  if (const auto intercept = Intercept(); intercept && intercept->Sent) return false;
  if (!Opened()) throw net::ClosedSocket(net::texts::SocketClosed);
  if (count == 0) return true;
  auto unit = std::make_shared<TvxrIdWorkOpUnitWriteFile>(path, offset, count);
  if (!WriteQueueEnabled()) {
    // Without the queue every write is a blocking send: the file keeps the others out until it
    // is out.
    UnderWriteLock([&](size_t) { DoWorkOp(unit); });
    return true;
  }
  const auto done = [this] {
    UnderWriteLock([this](size_t) {
      FileUnit_ = nullptr;
      BeforeFile_ = 0;
    });
    FileSending_ = false;
  };
  try {
    DoWorkOp(unit);
  } catch (...) {
    done();
    throw;
  }
  done();
  // What other threads wrote meanwhile follows.
  DrainQueue();
  return true;
}

int64_t TvxrIndy_IOHandler_IOCP::WriteFileChunk(TvxrIdWorkOpUnitWriteFile& aUnit)
{
  const bool queued = WriteQueueEnabled();
  int stall = queued ? WriteQueueStallMs() : Socket_->SendTimeout();
  if (stall <= 0) stall = NoLimit;
  int64_t since = NowMs();
  // Waits until the socket takes bytes; a peer that takes none within the stall time is dropped.
  const auto waitWritable = [&] {
    int wait = NoLimit;
    if (stall != NoLimit) {
      wait = static_cast<int>(std::max<int64_t>(0, since + stall - NowMs()));
      if (wait == 0) {
        AbortiveClose();
        throw net::SocketError(net::texts::WriteStalled, ETIMEDOUT);
      }
    }
    if (Socket_->WaitEvents(false, true, wait) == net::Socket::Event::Closed) {
      throw net::ClosedSocket(net::texts::SocketClosed);
    }
  };
  size_t ahead = 0;
  if (queued) {
    // The file takes its place behind what is queued now; later writes queue behind it.
    UnderWriteLock([&](size_t bytes) {
      if (FileUnit_ != &aUnit) {
        FileUnit_ = &aUnit;
        BeforeFile_ = bytes;
        FileSending_ = true;
      }
      ahead = BeforeFile_;
    });
  }
  for (;;) {
    if (queued) {
      if (const std::string failure = WriteFailure(); !failure.empty()) {
        throw net::SocketError(failure, EPIPE);
      }
    }
    if (!Opened()) throw net::ClosedSocket(net::texts::SocketClosed);
    if (ahead > 0) {
      // The bytes ahead go first, within the queue's own stall time.
      DrainWriteQueue();
      size_t left = 0;
      UnderWriteLock([&](size_t) { left = BeforeFile_; });
      if (left < ahead) since = NowMs();
      ahead = left;
    }
    if (ahead == 0) {
      // The kernel takes from the file what the socket has room for: one call asks for up to a
      // megabyte, so a large file goes in a few calls rather than one per write chunk.
      constexpr int64_t FileChunk = int64_t{1} << 20;
      const int64_t sent =
          SendFileNow(aUnit.Handle, aUnit.Offset, std::min<int64_t>(aUnit.Size, FileChunk));
      if (sent > 0) {
        if (queued) NoteWriteProgress();
        // What the transport holds of the last chunk leaves before the file counts as sent.
        since = NowMs();
        while (sent == aUnit.Size && !SendHeldOutput()) waitWritable();
        return sent;
      }
    }
    waitWritable();
  }
}

void TvxrIndy_IOHandler_IOCP::Received(const uint8_t* data, size_t size)
{
  AppendInput(data, size);
  Arrived_ = true;
}

void TvxrIndy_IOHandler_IOCP::SourceEnded(int error)
{
  // A receive cancelled by this side's close says nothing of the peer. Any other failure (a
  // reset: the peer closed with our bytes unread, or aborted) ends the stream as its close does.
  if (error == ECANCELED) return;
  SetPeerClosed();
}

void TvxrIndy_IOHandler_IOCP::TimerFired(int64_t deadline, TvxrIndy_IOCP_Engine::TimerKind kind)
{
  if (!Opened()) return;
  int64_t expected = deadline;
  if (kind == TvxrIndy_IOCP_Engine::TimerKind::Stall) {
    StallTimer_.compare_exchange_strong(expected, 0);
    // The task's drain sends what it can and drops a peer that took nothing for the stall time.
    if (QueuedBytes() == 0) return;
  } else {
    if (Scheduled_.compare_exchange_strong(expected, 0)) {
      // The waits' timer ran out: a wait in progress with a later deadline takes it on.
      const int64_t current = Deadline_.load();
      if (current != 0 && current != deadline) ArmTimer(current);
    }
    if (deadline != Deadline_.load()) return;
    TimerDue_ = true;
  }
  try {
    QueueTask();
  } catch (const std::exception&) {
    // Closed meanwhile: the task has learnt of it.
  }
}

void TvxrIndy_IOHandler_IOCP::Writable()
{
  DrainQueue();
}

void TvxrIndy_IOHandler_IOCP::DrainQueue()
{
  // A file going out sends what is queued behind it when it is done.
  if (FileSending_) return;
  if (!SendHeldOutput()) WakeSource();
  const int left = DrainWriteQueue();
  if (left == NoLimit) {
    // Nothing stays queued: no stall time runs. A writer that queued since took its own place
    // in the wait for room, but the timer it armed may have just gone with this one.
    DropStall();
    const int stall = WriteQueueStallMs();
    if (stall != NoLimit && QueuedBytes() > 0) ArmStall(NowMs() + stall);
    return;
  }
  // The completion that ends a handshake drains the queue; room in the socket changes nothing.
  if (TakesWrites()) PostWritable();
  ArmStall(NowMs() + left);
}

net::IOHandler::WaitResult TvxrIndy_IOHandler_IOCP::ReadFromSource(TBytes& chunk, int timeoutMs)
{
  // Only reads that wait (ReadLine) come here: they wait on the socket itself.
  switch (Socket_->WaitReadable(timeoutMs)) {
    case net::Socket::WaitResult::Closed:
      return WaitResult::Closed;
    case net::Socket::WaitResult::TimedOut:
      return WaitResult::TimedOut;
    case net::Socket::WaitResult::Ready:
      break;
  }
  chunk.resize(TvxrIdWorkOpUnitRead::ReceiveSize);
  const ssize_t n = Socket_->ReceiveNow(chunk.data(), chunk.size());
  chunk.resize(n > 0 ? static_cast<size_t>(n) : 0);
  if (n == 0) return WaitResult::PeerClosed;
  return n > 0 ? WaitResult::DataReceived : WaitResult::TimedOut;
}

void TvxrIndy_IOHandler_IOCP::WriteToSource(const uint8_t* data, size_t size)
{
  DoWorkOp(std::make_shared<TvxrIdWorkOpUnitWriteBuffer>(data, true, size, 0));
}

size_t TvxrIndy_IOHandler_IOCP::WriteToSourceNow(const uint8_t* data, size_t size)
{
  // Called under the write lock, as FileUnit_ is set and cleared.
  if (FileUnit_ != nullptr) {
    if (BeforeFile_ == 0) return 0;
    const size_t sent = SendNow(data, std::min(size, BeforeFile_));
    BeforeFile_ -= sent;
    return sent;
  }
  return SendNow(data, size);
}

size_t TvxrIndy_IOHandler_IOCP::WriteGatherNow(std::span<const std::span<const uint8_t>> parts)
{
  // Called under the write lock, as FileUnit_ is set and cleared.
  if (parts.size() <= 1 || !GathersSends()) return IOHandler::WriteGatherNow(parts);
  size_t limit = FileUnit_ != nullptr ? BeforeFile_ : SIZE_MAX;
  if (limit == 0) return 0;
  iovec vectors[MaxGatherParts];
  size_t count = 0;
  for (const std::span<const uint8_t>& part : parts.first(std::min(parts.size(), MaxGatherParts))) {
    if (limit == 0) break;
    const size_t size = std::min(part.size(), limit);
    vectors[count].iov_base = const_cast<uint8_t*>(part.data());
    vectors[count].iov_len = size;
    ++count;
    if (limit != SIZE_MAX) limit -= size;
  }
  const size_t sent = Socket_->SendNow(vectors, count);
  if (FileUnit_ != nullptr) BeforeFile_ -= sent;
  return sent;
}

size_t TvxrIndy_IOHandler_IOCP::SendNow(const uint8_t* data, size_t size)
{
  return Socket_->SendNow(data, size);
}

int64_t TvxrIndy_IOHandler_IOCP::SendFileNow(int aHandle, int64_t aOffset, int64_t aMax)
{
  const int64_t sent = Socket_->SendFileNow(aHandle, aOffset, static_cast<size_t>(aMax));
  if (sent == 0) throw Exception(net::texts::FileEnded);
  return sent < 0 ? 0 : sent;
}

net::IOHandler::SourceEvent TvxrIndy_IOHandler_IOCP::WaitSource(bool read, bool write,
                                                                int timeoutMs)
{
  switch (Socket_->WaitEvents(read, write, timeoutMs)) {
    case net::Socket::Event::Readable:
      return SourceEvent::Readable;
    case net::Socket::Event::Writable:
      return SourceEvent::Writable;
    case net::Socket::Event::Woken:
      return SourceEvent::Woken;
    case net::Socket::Event::TimedOut:
      return SourceEvent::TimedOut;
    default:
      return SourceEvent::Closed;
  }
}

void TvxrIndy_IOHandler_IOCP::WakeSource()
{
  // Another thread's write queued the first bytes (the queue is locked): they leave when the
  // socket takes bytes, and the connection is dropped when the stall time passes first, also
  // while its step waits for nothing else.
  if (!PostWritable()) return;
  const int stall = WriteQueueStallMs();
  if (stall != NoLimit) ArmStall(NowMs() + stall);
}

bool TvxrIndy_IOHandler_IOCP::PostWritable()
{
  if (Association_ == 0 || WritablePosted_.exchange(true)) return false;
  const auto self = weak_from_this().lock();
  if (!self) {
    WritablePosted_ = false;
    return false;
  }
  auto unit = std::make_shared<TvxrIdWorkOpUnitWaitWritable>();
  unit->Yarn = Yarn();
  unit->IOHandler = self;
  unit->OnCompleted = [](TvxrIdWorkOpUnit& u) { u.IOHandler->DoWorkOpCompleted(u); };
  unit->SocketHandle = Association_;
  unit->Start();
  return true;
}

bool TvxrIndy_IOHandler_IOCP::IsWriteQueueOwner() const
{
  return CurrentHandler == this;
}

void TvxrIndy_IOHandler_IOCP::CloseSource(bool abortive)
{
  // Nothing of a closed connection is due any more: the task learns of the close below.
  DropTimer();
  DropStall();
  if (const auto engine = IOCPEngine()) engine->RemoveSocket(*this);
  if (abortive) {
    Socket_->AbortiveClose();
  } else {
    Socket_->Close();
  }
  // The task learns of the close also when nothing of the connection is posted now.
  if (const auto self = weak_from_this().lock(); self && Association_ != 0) {
    const auto yarn = Yarn();
    if (yarn && !yarn->Finished()) {
      try {
        QueueTask();
      } catch (const std::exception&) {
        // The engine is gone, or the connection never got its work-op thread (it is refused
        // and its yarn ended by the server).
      }
    }
  }
}

}  // namespace ferrowire
