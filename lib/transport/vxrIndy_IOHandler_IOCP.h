#pragma once
// The completion-port engine and the I/O handler of one plain connection served by it.
//
// The engine serves many connections without a thread each. A connection's receive is posted on
// the engine's completion port (platform/iocp). The sockets report their readiness to one ready
// set of the port that the work-op threads share (TvxrIndy_IOCP_WorkOpThreads): the thread that
// takes a report receives, carries out the unit and then runs the connection's task once more,
// with no hand-over between threads. A connection's units run one at a time and in order (its
// yarn keeps those that wait), so its steps never run in parallel, but not always on the same
// thread: a thread that ends a step serves the next ready connection before it sleeps, and only
// when every work-op thread sleeps does one wait on the ready set, so that the kernel wakes a
// thread only for readiness no awake thread will take; connections left waiting for the awake
// threads too long bring in another, so that many busy ones are served side by side. The
// IOCPThreads completion threads wait on the port for what is queued on it (operations that
// failed or were cancelled, completions posted by other threads) and hand each such unit to the
// work-op threads. Work-op threads start as they are needed.
//
// The I/O handler (TvxrIndy_IOHandler_IOCP) turns reads into units. Its WaitForData never
// waits: it posts a receive (one at a time) and answers Pending; the step returns and runs again
// when the receive completes, or when the wait's time-out passes (the engine's timer then runs
// it, and the wait answers TimedOut). Bytes that came in since the last wait make it answer
// DataReceived at once. A step that returns without such a wait is run again at once, as the
// thread of a thread-per-connection server would. Writes are sent on the caller's thread
// (blocking, within the socket's send time-out), or queued by the write queue, which the engine
// drains when the socket takes bytes again; whoever drains a queue sends the blocks it holds in
// one vectored send (a plain connection's; a TLS session's records go block by block). A
// closed handler leaves the port: its posted receive completes as failed, and its task runs
// once more and ends.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "lib/transport/vxrIndy_IOHandler_IOCP_WorkOpUnits.h"
#include "platform/iocp/CompletionPort.h"
#include "platform/net/IOHandler.h"
#include "platform/net/Socket.h"

namespace ferrowire {

class TvxrIndy_IOCP_Engine;

// The root of the engine's components.
class TIdBaseComponent {
 public:
  virtual ~TIdBaseComponent() = default;
};

// An integer any thread may change.
class TIdThreadSafeInteger {
 public:
  int32_t Increment() { return ++Value_; }
  int32_t Decrement() { return --Value_; }
  int32_t Value() const { return Value_.load(); }
  void SetValue(int32_t value) { Value_ = value; }

 private:
  std::atomic<int32_t> Value_{0};
};

class TvxrIndy_IOCP_WorkOpThreads;

// One work-op thread of the pool (TvxrIndy_IOCP_WorkOpThreads), started at its first need; it
// ends after an idle time, and starts again at the next need.
class TvxrIndy_IOCP_WorkOpThread {
 public:
  explicit TvxrIndy_IOCP_WorkOpThread(int aIndex) : Index(aIndex) {}
  // The pool joins the thread before it lets the object go.
  ~TvxrIndy_IOCP_WorkOpThread() = default;

  // Not running: not started yet, or ended after its idle time.
  bool Stopped() const { return !Started_.load(); }

  const int Index;

 private:
  friend class TvxrIndy_IOCP_WorkOpThreads;
  std::atomic<bool> Started_{false};  // changed under the pool's lock
  std::thread Thread_;  // set under the pool's lock, joined by the pool (at the next start too)
  std::condition_variable Wake_;  // with the pool's lock
  bool Woken_ = false;            // under the pool's lock: told to run
};

// The work-op threads: they carry out the units of the engine's connections. Each connection's
// units run one at a time and in the order they came (its yarn keeps those that wait), on
// whichever thread is free; a connection waits in the pool's run list while no thread runs it.
// The sockets report their readiness to one ready set of the engine's port for all the
// threads; a thread that receives for a connection there runs its unit itself, so that the
// reply leaves from the thread that read the request.
//
// A thread that ends a unit looks for more before it sleeps: the run list, then, without
// waiting, the ready set. So a busy thread serves the next ready connection, and the kernel
// wakes a thread for readiness only when every thread sleeps: only then does one wait on the
// ready set (the poller); the others park. While threads run, one sleeping thread (the watcher)
// wakes every WatchMs: when for a whole turn no running thread has looked at the ready set (a
// long unit holds them) or none has run out of work (they do not keep up), it looks itself, and
// when it finds work the others left, the pool grows by it and another watches. The watcher
// sleeps on once no thread has run for WatchIdleTurns turns. A connection that waited in the run
// list longer than BacklogUs before a thread took it shows that the running threads do not keep
// up: while more wait behind it, one more thread is woken (one at a time, and no more running
// than the CPUs the process may use), so that many busy connections are served in parallel and
// not one after the other. Threads are started as they are needed, up to the pool's size; a
// parked thread that nothing wakes for the idle time ends (the poller and the watcher stay), so
// that the threads a burst brought in leave with it.
class TvxrIndy_IOCP_WorkOpThreads {
 public:
  // A pool of up to aThreads threads, each parked one ending after aIdleMs without work; with
  // aEngine, its port's ready set is theirs.
  explicit TvxrIndy_IOCP_WorkOpThreads(int aThreads, TvxrIndy_IOCP_Engine* aEngine = nullptr,
                                       int aIdleMs = DefaultIdleMs);
  // Terminates and joins every thread (each after its running unit); units still waiting are
  // dropped.
  ~TvxrIndy_IOCP_WorkOpThreads();

  // Adds the unit behind its connection's waiting units; a unit without a yarn is dropped.
  // Raises when no thread is there for it and the system gives none: the unit is not taken.
  void AddWorkOp(std::shared_ptr<TvxrIdWorkOpUnit> aUnit);
  int Threads() const { return static_cast<int>(List_.size()); }
  TvxrIndy_IOCP_WorkOpThread& Thread(int index) { return *List_[static_cast<size_t>(index)]; }
  // The ready set the engine's sockets join (0: none; the completion threads take their
  // readiness).
  int ReadySet() const { return ReadySet_; }
  // Threads running now (started and not ended).
  int StartedThreads() const;

  // How long a parked thread waits to be woken before it ends.
  static constexpr int DefaultIdleMs = 10000;

  // How often the watcher looks whether the running threads still look at the ready set and
  // still run out of work.
  static constexpr int WatchMs = 2;
  // A thread that runs queued connections looks at the ready set after every this many.
  static constexpr int LookEvery = 8;
  // How many of its turns the watcher stays awake once no thread runs.
  static constexpr int WatchIdleTurns = 50;
  // The most completions one look at the ready set takes: few, so that what is ready beyond
  // them stays for the next look of any thread rather than waiting in the run list behind this
  // one's.
  static constexpr int MaxLook = 4;
  // How long a connection may wait in the run list before another thread is woken for those
  // behind it.
  static constexpr int BacklogUs = 20;

 private:
  void Execute(TvxrIndy_IOCP_WorkOpThread& self);
  // Runs the next unit of a connection whose turn it is; the connection goes back to the run
  // list while more of its units wait.
  void RunNext(TvxrIndy_IOCP_WorkOpThread& self, const std::shared_ptr<TIdYarnOfIOCP>& yarn);
  // One unit, on the calling thread; its errors are dropped.
  static void RunUnit(TvxrIndy_IOCP_WorkOpThread& self,
                      const std::shared_ptr<TvxrIdWorkOpUnit>& unit);
  // Adds the unit to its connection's waiting units; true when the connection had none and no
  // thread runs it, so that the caller gives it its turn.
  static bool Schedule(const std::shared_ptr<TvxrIdWorkOpUnit>& unit);
  // Lets go of the units still waiting for a connection (the pool is ending).
  static void DropUnits(const std::shared_ptr<TIdYarnOfIOCP>& yarn);
  // Looks at the ready set (waiting up to timeoutMs) and serves what it made; true when it made
  // anything.
  bool Look(TvxrIndy_IOCP_WorkOpThread& self, std::deque<iocp::Completion>& made, int timeoutMs);
  // Serves what a look made: the first connection at once on this thread, the others through
  // the run list. True when there was anything.
  bool Serve(TvxrIndy_IOCP_WorkOpThread& self, std::deque<iocp::Completion>& made);
  // Appends connections to the run list and wakes what they need (lock held on entry, let go
  // before the wakes). Raises the system's error when no thread is there to run them and none
  // can be started; they are then not taken (their units are let go).
  void Enqueue(std::unique_lock<std::mutex>& lock, const std::shared_ptr<TIdYarnOfIOCP>* yarns,
               size_t count);
  // Counts a parked thread as running and returns it to be notified, else starts one (null)
  // (lock held).
  TvxrIndy_IOCP_WorkOpThread* WakeOne();
  // A connection taken from the run list had waited there from `since` (a steady-clock ns
  // stamp): when it waited too long and others wait behind it, one more thread is brought in;
  // the thread to notify, else null (lock held).
  TvxrIndy_IOCP_WorkOpThread* HelpWithBacklog(int64_t since);
  // A thread runs after none ran: the watcher wakes, or a thread is found to watch; the thread
  // to notify (lock held).
  TvxrIndy_IOCP_WorkOpThread* NoteRunning();
  // Watches while others run, every WatchMs, until it is to run (woken to, or to look at the
  // ready set itself, counted as running) or the pool ends (lock held, let go while it waits).
  enum class Watched { Run, Look, End };
  Watched Watch(TvxrIndy_IOCP_WorkOpThread& self, std::unique_lock<std::mutex>& lock);
  // Starts a thread that does not run (the first free index), counted as running (lock held);
  // null when all run, or the system gives none (with raise, its error is raised then).
  TvxrIndy_IOCP_WorkOpThread* StartNext(bool raise = false);

  TvxrIndy_IOCP_Engine* const Engine_;
  const int IdleMs_;
  iocp::CompletionPort* Port_ = nullptr;
  int ReadySet_ = 0;
  std::vector<std::unique_ptr<TvxrIndy_IOCP_WorkOpThread>> List_;

  // The most threads the backlog brings in: the CPUs the process may use, at most the pool.
  int MaxBusy_ = 1;

  mutable std::mutex Mutex_;
  struct Queued {
    std::shared_ptr<TIdYarnOfIOCP> Yarn;
    int64_t Since = 0;  // steady-clock ns: when it was queued
  };
  std::deque<Queued> Runnable_;  // under Mutex_: the run list
  int Started_ = 0;              // under Mutex_: threads running (started, not ended)
  int Running_ = 0;              // under Mutex_: threads awake (running units or looking)
  // Under Mutex_: the thread that waits on the ready set while no other is awake.
  TvxrIndy_IOCP_WorkOpThread* Poller_ = nullptr;
  TvxrIndy_IOCP_WorkOpThread* Watcher_ = nullptr;  // under Mutex_
  // Under Mutex_: the thread woken for a backlog that has not run yet.
  TvxrIndy_IOCP_WorkOpThread* Helper_ = nullptr;
  bool WatcherIdle_ = false;  // under Mutex_: the watcher sleeps until a thread runs again
  std::vector<TvxrIndy_IOCP_WorkOpThread*> Parked_;  // under Mutex_: the last parked on top
  bool Terminated_ = false;                          // under Mutex_
  std::atomic<bool> Ending_{false};                  // Terminated_, for reads without the lock
  // Looks at the ready set and times a thread ran out of work, so far; the watcher compares.
  std::atomic<uint64_t> Looks_{0};
  std::atomic<uint64_t> Sleeps_{0};
};

// One completion thread: waits on the port and hands completed units to the work-op threads.
class TvxrIndy_IOCP_EngineThread {
 public:
  TvxrIndy_IOCP_EngineThread(TvxrIndy_IOCP_Engine& aEngine, int aIndex);
  ~TvxrIndy_IOCP_EngineThread();
  void Terminate() { Terminated_ = true; }
  bool Terminated() const { return Terminated_.load(); }
  // Joins the thread; false when it did not end by the deadline (it is then left to end).
  bool WaitFor(std::chrono::steady_clock::time_point deadline);

  TvxrIndy_IOCP_Engine& ChainEngine;
  const std::string Name;

 private:
  std::atomic<bool> Terminated_{false};
  std::mutex DoneMutex_;
  std::condition_variable Done_;
  bool Finished_ = false;  // under DoneMutex_
  std::thread Thread_;
};

class TvxrIndy_IOCP_Engine : public TIdBaseComponent,
                             public std::enable_shared_from_this<TvxrIndy_IOCP_Engine> {
 public:
  // The key of the completions that tell a completion thread to stop.
  static constexpr uintptr_t StopKey = 0xF0F0F0F0;

  TvxrIndy_IOCP_Engine() = default;
  // Shuts the engine down.
  ~TvxrIndy_IOCP_Engine() override;

  // ---- Settings, read by Initialize; the getters clamp them.
  int32_t IOCPThreads = 8;     // 0: 8; 1 to 64
  int32_t WorkOpThreads = 32;  // 0: 32; 1 to 64
  int32_t TimeOut = 10000;     // ms of one wait on the port; 0: 10000
  // How long a work-op thread the pool does not need waits before it ends (read when the pool
  // is made).
  int32_t WorkOpIdleMs = TvxrIndy_IOCP_WorkOpThreads::DefaultIdleMs;
  int32_t GetIOCPThreads() const;
  int32_t GetWorkOpThreads() const;
  int32_t GetTimeOut() const;

  // Makes the port and the completion threads. Raises SocketError when the port cannot be made.
  void Initialize();
  // Stops the completion threads (within 30 s in all), the timer and the work-op threads (each
  // after its running unit), then Finalize. Once; not on the engine's own threads.
  void Shutdown();
  bool Active() const { return Port_ != nullptr && !Shut_.load(); }

  // The connection's socket joins the port, reporting to the work-op threads' ready set; returns
  // its association.
  uint64_t SocketAccepted(TvxrIndy_IOHandler_IOCP& aIOHandler);
  // Hands a unit to the work-op threads (a wait-connected unit completes at once).
  void AddWork(std::shared_ptr<TvxrIdWorkOpUnit> aUnit);
  // Lists a unit whose receive is posted (the engine holds it until it completes).
  void AddPendingRead(std::shared_ptr<TvxrIdWorkOpUnit> aUnit);
  // Takes the listed unit of a completed operation record; null when it is no longer listed.
  std::shared_ptr<TvxrIdWorkOpUnit> TakePendingRead(const iocp::OVERLAPPED* aOverlapped);
  // Frees the listed units of aIOHandler (of every handler for null).
  void ClearPendingReads(const TvxrIndy_IOHandler_IOCP* aIOHandler);
  // Takes the unit out of the pending reads; it is freed once nothing holds it.
  void FreeWorkOp(const TvxrIdWorkOpUnit* aUnit);
  size_t PendingReadCount() const;
  // The socket leaves the port.
  void RemoveSocket(TvxrIndy_IOHandler_IOCP& aIOHandler);
  // Frees the work-op threads, then closes the port.
  void Finalize();

  // What a connection's timer is for: the time-out of its wait, or the stall time of what its
  // write queue holds. A connection has at most one of each.
  enum class TimerKind : uint8_t { Wait, Stall };
  // Runs aIOHandler's task once more at aDeadline (a steady-clock ms stamp) unless the handler
  // is gone, its wait ended before (Wait), or its queue was emptied before (Stall).
  void ScheduleTimer(const std::shared_ptr<TvxrIndy_IOHandler_IOCP>& aIOHandler, int64_t aDeadline,
                     TimerKind aKind = TimerKind::Wait);
  // Forgets that timer of aIOHandler (nothing is due then any more), so that the timer thread
  // sleeps on until the next deadline that still counts.
  void CancelTimer(const TvxrIndy_IOHandler_IOCP* aIOHandler, int64_t aDeadline,
                   TimerKind aKind = TimerKind::Wait);
  size_t TimerCount() const;

  iocp::CompletionPort* CompletionPort() { return Port_.get(); }
  TvxrIndy_IOCP_WorkOpThreads& WorkOp_ThreadList();
  const std::vector<std::unique_ptr<TvxrIndy_IOCP_EngineThread>>& IOCP_ThreadList() const
  {
    return IOCP_ThreadList_;
  }

  // One completion step of a completion thread.
  void CompletionStep(TvxrIndy_IOCP_EngineThread& aThread);
  // The listed unit of a completed operation, with the completion's count and error; null when
  // it is no longer listed (freed meanwhile).
  std::shared_ptr<TvxrIdWorkOpUnit> CompletedUnit(const iocp::Completion& aCompletion);

 private:
  void TimerLoop();
  // Ends the work-op threads (each after its running unit); later units are dropped.
  void FreeWorkOpThreads();
  // The work-op threads' ready set (0: none, the port's threads take the readiness).
  int WorkOpReadySet();
  // The work-op threads, made on first use (PoolMutex_ held exclusively).
  TvxrIndy_IOCP_WorkOpThreads& WorkOpThreadsLocked();

  std::unique_ptr<iocp::CompletionPort> Port_;
  std::vector<std::unique_ptr<TvxrIndy_IOCP_EngineThread>> IOCP_ThreadList_;
  std::atomic<bool> Shut_{false};

  // Shared while a unit is handed to the pool (completion and work-op threads at once, none
  // waiting on another while it wakes a work-op thread); exclusive to make or free the pool.
  std::shared_mutex PoolMutex_;
  std::unique_ptr<TvxrIndy_IOCP_WorkOpThreads> WorkOp_ThreadList_;  // under PoolMutex_
  bool PoolFreed_ = false;                                          // under PoolMutex_

  // Units whose operation is posted, by their operation record, in shards by the record's
  // address: the work-op threads list and take their units without meeting on one lock.
  struct alignas(64) PendingShard {
    mutable std::mutex Mutex;
    std::unordered_map<const iocp::OVERLAPPED*, std::shared_ptr<TvxrIdWorkOpUnit>>
        Units;  // under Mutex
  };
  static constexpr size_t PendingShards = 16;
  PendingShard& ShardOf(const iocp::OVERLAPPED* aOverlapped);
  // A list node the calling thread took a unit out of, kept for the next unit it lists: a busy
  // connection's receives, taken and listed again on its own thread, allocate no node.
  static decltype(PendingShard::Units)::node_type& SparePendingNode();
  PendingShard PendingReads_[PendingShards];

  // A timer by its deadline, then its owner and kind: one is found (and forgotten) without a
  // walk over those due at the same time.
  struct TimerKey {
    int64_t Deadline;
    uintptr_t Owner;
    TimerKind Kind;
    auto operator<=>(const TimerKey&) const = default;
  };
  mutable std::mutex TimerMutex_;
  std::condition_variable TimerSignal_;
  std::map<TimerKey, std::weak_ptr<TvxrIndy_IOHandler_IOCP>> Timers_;  // under TimerMutex_
  bool TimerStop_ = false;                                             // under TimerMutex_
  // When the timer thread wakes next on its own (INT64_MAX: not before a signal; INT64_MIN: it
  // is awake and looks at the list before it sleeps again); under TimerMutex_. Only a deadline
  // before it needs a signal, so the waits of busy connections leave the timer thread asleep.
  int64_t TimerWake_ = INT64_MIN;
  std::thread TimerThread_;
};

class TvxrIndy_IOHandler_IOCP : public net::IOHandler,
                                public std::enable_shared_from_this<TvxrIndy_IOHandler_IOCP> {
 public:
  // A handler for the connected socket, served by aIOCPEngine for aYarn.
  TvxrIndy_IOHandler_IOCP(std::unique_ptr<net::Socket> aSocket,
                          const std::shared_ptr<TIdYarnOfIOCP>& aYarn,
                          const std::shared_ptr<TvxrIndy_IOCP_Engine>& aIOCPEngine);
  ~TvxrIndy_IOHandler_IOCP() override;

  // ---- What the server's connection sets.
  std::atomic<bool> ReadAsync{false};   // reads posted from the work-op thread
  std::atomic<bool> WriteAsync{false};  // (no one sets it: writes go out on the caller's thread)
  TIdThreadSafeInteger SocketPendingRead;
  std::atomic<bool> Disconnected{false};

  // ---- The engine's side.
  // Posts a receive unless one is posted (never waits); false.
  bool CheckForDataOnSource(int aTimeout = 0);
  // The socket joins the port and the task's first run is queued.
  void AfterAccept();
  // Sets Disconnected; when the connection is over and raise is set, raises
  // ConnectionClosedGracefully.
  void CheckForDisconnect(bool aRaiseExceptionIfDisconnected = true, bool aIgnoreBuffer = false);
  // Hands the unit its connection and starts it (reads and writes now, others on the work-op
  // thread). A unit that fails to start is freed and the error raised.
  void DoWorkOp(const std::shared_ptr<TvxrIdWorkOpUnit>& aUnit);
  // A unit of this connection completed: the connection's task runs once more.
  void DoWorkOpCompleted(TvxrIdWorkOpUnit& aUnit);
  // Reads into a stream until the peer's end, or aByteCount bytes (posted; the bytes come later).
  void ReadStream(rtl::Stream& aStream, int64_t aByteCount, bool aReadUntilDisconnect);
  // Sends the whole file through WriteFileFrom; returns the bytes sent.
  int64_t WriteFile(const std::string& aFile, bool aEnableTransferFile);
  // Sends the file's bytes with a file unit on the calling thread: once what was written before
  // is out, chunk after chunk as the socket takes them (plain: straight from the file; TLS:
  // read and sent through the session). Writes from other threads meanwhile queue behind it.
  // No file send (false) while an intercept must see the bytes. Raises on a closed connection,
  // a peer that takes nothing within the stall time (the write queue's, else the socket's send
  // time-out; the connection is dropped), and a file that cannot be read.
  bool WriteFileFrom(const std::string& path, int64_t offset, int64_t count) override;
  // For the file unit: sends its next bytes; the count, above 0.
  int64_t WriteFileChunk(TvxrIdWorkOpUnitWriteFile& aUnit);

  // ---- IOHandler
  WaitResult WaitForData(int timeoutMs) override;
  bool InputOnItsWay() override;
  bool Asynchronous() const override { return true; }
  // The task runs once more (its step sees no new bytes for it).
  void Nudge() override;
  // The waits' timer runs the task after timeoutMs; no receive is posted for it.
  void PauseStep(int timeoutMs) override;
  // Takes count bytes when they are buffered; otherwise posts a read of the rest and returns
  // without bytes (the step runs again once they came).
  void ReadBytes(TBytes& dest, size_t count, bool append = true) override;

  net::Socket* GetSocket() override { return Socket_.get(); }
  std::string PeerIP() const override { return Peer_.IP(); }
  uint16_t PeerPort() const override { return Peer_.Port(); }
  std::string LocalIP() const override { return Local_.IP(); }
  uint16_t LocalPort() const override { return Local_.Port(); }
  net::IPVersion Version() const override { return Socket_->Version(); }

  const std::shared_ptr<net::Socket>& SocketPtr() const { return Socket_; }
  uint64_t SocketHandle() const { return Association_.load(); }
  std::shared_ptr<TIdYarnOfIOCP> Yarn() const { return Yarn_.lock(); }
  std::shared_ptr<TvxrIndy_IOCP_Engine> IOCPEngine() const { return Engine_.lock(); }

  // For the units: bytes came in (through the intercept); the peer ended the stream, or the
  // receive failed with error (a reset), which ends it all the same.
  virtual void Received(const uint8_t* data, size_t size);
  void SourceEnded(int error);
  // On the connection's own work-op thread with no receive posted: takes what the socket holds
  // now as a completed receive would, up to what the running step may still take this way;
  // false when there was nothing (or the step has taken its share).
  bool ReceiveNow();
  // A timer of this handler ran out at deadline: the task runs unless the wait ended before
  // (a wait's timer) or nothing stays queued (the queue's).
  void TimerFired(int64_t deadline, TvxrIndy_IOCP_Engine::TimerKind kind);
  // The socket takes bytes again: sends what is queued.
  void Writable();

 protected:
  WaitResult ReadFromSource(TBytes& chunk, int timeoutMs) override;
  void WriteToSource(const uint8_t* data, size_t size) override;
  void CloseSource(bool abortive) override;
  void ShutdownSource() override { Socket_->ShutdownWrite(); }
  bool SupportsWriteQueue() const override { return true; }
  // While a file goes out, only the bytes queued before it are sent; then SendNow.
  size_t WriteToSourceNow(const uint8_t* data, size_t size) final;
  // The queued pieces in one vectored send, as far as the socket takes them now (while a file
  // goes out, only the bytes queued before it); piece by piece through WriteToSourceNow where
  // the transport changes the bytes on their way (GathersSends false).
  size_t WriteGatherNow(std::span<const std::span<const uint8_t>> parts) final;
  // Whether queued pieces go to the socket as they are, so that one send may carry several.
  virtual bool GathersSends() const { return true; }
  // Sends what the socket takes now; the count taken.
  virtual size_t SendNow(const uint8_t* data, size_t size);
  // As SendNow on the socket, a failure given in error (0 and its errno value; ECANCELED once
  // closed) instead of raised.
  size_t SendNowOrFail(const uint8_t* data, size_t size, int& error) noexcept
  {
    return Socket_->SendNow(data, size, error);
  }
  // Sends up to aMax bytes of the open file aHandle from aOffset, as far as the socket takes them
  // now; the count (0: none now). Raises Exception when the file ends first.
  virtual int64_t SendFileNow(int aHandle, int64_t aOffset, int64_t aMax);
  // Sends what the transport made of its own (records of a TLS session) as far as the socket
  // takes it; false when some stays.
  virtual bool SendHeldOutput() { return true; }
  // The transport takes bytes now (a TLS session only once its handshake is done: until then the
  // queue waits for the handshake's end, not for room in the socket).
  virtual bool TakesWrites() { return true; }
  // What was received has failed the transport (a TLS record): the step raises it at its wait.
  virtual bool StepFailed() { return false; }
  SourceEvent WaitSource(bool read, bool write, int timeoutMs) override;
  void WakeSource() override;
  bool IsWriteQueueOwner() const override;

 private:
  // The wait in progress has ended: its time-out no longer counts (its timer may stay, for the
  // next wait).
  void EndDeadline();
  // As EndDeadline, and the waits' timer goes too (the waits are over).
  void DropTimer();
  // The waits' timer runs out by deadline: one is scheduled unless one runs out before.
  void ArmTimer(int64_t deadline);
  // The queue's stall time is looked at again by deadline: a timer is scheduled unless one runs
  // out before.
  void ArmStall(int64_t deadline);
  // Nothing stays queued: the queue's timer goes.
  void DropStall();
  // Queues a run of the task on the work-op thread.
  void QueueTask();
  // Sends what the write queue holds now; posts a wait for room and a stall timer for the rest.
  void DrainQueue();
  // Posts a wait for room unless one is posted; false when none was posted now.
  bool PostWritable();

  const std::shared_ptr<net::Socket> Socket_;
  const net::SocketAddress Peer_;
  const net::SocketAddress Local_;
  const std::weak_ptr<TIdYarnOfIOCP> Yarn_;
  const std::weak_ptr<TvxrIndy_IOCP_Engine> Engine_;
  std::atomic<uint64_t> Association_{0};
  std::atomic<bool> Arrived_{false};         // bytes came in since the last wait
  std::atomic<int64_t> Deadline_{0};         // the time-out of the wait in progress (0: none)
  std::atomic<bool> TimerDue_{false};        // that time-out has passed
  std::atomic<int64_t> Scheduled_{0};        // the waits' timer in the engine (0: none)
  std::atomic<int64_t> StallTimer_{0};       // the queue's timer in the engine (0: none)
  std::atomic<bool> WritablePosted_{false};  // a wait for room is posted
  std::atomic<bool> StepWaited_{false};      // the running step ended in a wait
  std::atomic<size_t> StepTaken_{0};         // bytes the running step took from the socket
  // The file unit sending now and the queued bytes still ahead of it; under the write lock.
  const TvxrIdWorkOpUnitWriteFile* FileUnit_ = nullptr;
  size_t BeforeFile_ = 0;
  std::atomic<bool> FileSending_{false};  // FileUnit_ is set: the drain leaves the queue to it

  friend class TIdYarnOfIOCP;
};

}  // namespace ferrowire
