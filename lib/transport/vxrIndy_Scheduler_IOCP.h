#pragma once
// The scheduler of the completion-port engine: each connection gets a yarn but no thread; its
// task runs on one of the engine's work-op threads each time one of its operations completes.
// The yarn keeps the connection's units that wait for their turn, so that they run one at a
// time and in order.

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>

#include "platform/net/Scheduler.h"

namespace ferrowire {

class TvxrIdSchedulerOfIOCP;
class TvxrIdWorkOpUnit;
class TvxrIndy_IOCP_WorkOpThreads;

class TIdYarnOfIOCP : public net::Yarn, public std::enable_shared_from_this<TIdYarnOfIOCP> {
 public:
  explicit TIdYarnOfIOCP(TvxrIdSchedulerOfIOCP& aScheduler) : Scheduler(aScheduler) {}

  // One run of the task: the before-run step the first time, then a run step; when the run
  // step answers that the connection is over, the yarn is released (the after-run step runs)
  // and later calls do nothing. False once the connection is over. On a work-op thread, in the
  // connection's turn.
  bool ExecuteTask();
  bool Finished() const { return Finished_.load(); }
  void SetTask(std::shared_ptr<net::ConnectionTask> aTask);

  TvxrIdSchedulerOfIOCP& Scheduler;
  std::atomic<int> ThreadId{-1};  // the index of the work-op thread that ran its last unit
  bool TaskBeforeRun = false;     // in the connection's turn

 private:
  friend class TvxrIdSchedulerOfIOCP;
  std::mutex TaskMutex_;
  std::shared_ptr<net::ConnectionTask> Task_;  // under TaskMutex_
  std::atomic<bool> Finished_{false};

  friend class TvxrIndy_IOCP_WorkOpThreads;
  std::mutex UnitsMutex_;
  // Under UnitsMutex_: the units waiting for their turn, in order, and whether the connection
  // has its turn (it is in the work-op threads' run list, or a thread runs it).
  std::deque<std::shared_ptr<TvxrIdWorkOpUnit>> Units_;
  bool Scheduled_ = false;
};

class TvxrIdSchedulerOfIOCP : public net::Scheduler {
 public:
  std::shared_ptr<net::Yarn> AcquireYarn() override;
  // Stores the task; the first completed unit runs it.
  void StartYarn(const std::shared_ptr<net::Yarn>& aYarn,
                 std::shared_ptr<net::ConnectionTask> aTask) override;
  // Takes the yarn out of the active ones, then runs its task's after-run step (once).
  void ReleaseYarn(const std::shared_ptr<net::Yarn>& aYarn) override;
  void TerminateYarn(const std::shared_ptr<net::Yarn>& aYarn) override { ReleaseYarn(aYarn); }
};

}  // namespace ferrowire
