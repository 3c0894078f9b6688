#pragma once
// The scheduler of the completion-port engine: each connection gets a yarn but no thread; its
// task runs on the engine's work-op thread each time one of its operations completes.

#include <atomic>
#include <memory>
#include <mutex>

#include "platform/net/Scheduler.h"

namespace ferrowire {

class TvxrIdSchedulerOfIOCP;

class TIdYarnOfIOCP : public net::Yarn, public std::enable_shared_from_this<TIdYarnOfIOCP> {
 public:
  explicit TIdYarnOfIOCP(TvxrIdSchedulerOfIOCP& aScheduler) : Scheduler(aScheduler) {}

  // One run of the task: the before-run step the first time, then a run step; when the run
  // step answers that the connection is over, the yarn is released (the after-run step runs)
  // and later calls do nothing. False once the connection is over. On the yarn's work-op
  // thread only.
  bool ExecuteTask();
  bool Finished() const { return Finished_.load(); }
  void SetTask(std::shared_ptr<net::ConnectionTask> aTask);

  TvxrIdSchedulerOfIOCP& Scheduler;
  std::atomic<int> ThreadId{-1};  // the work-op thread's index, chosen once
  bool TaskBeforeRun = false;     // on the work-op thread

 private:
  friend class TvxrIdSchedulerOfIOCP;
  std::mutex TaskMutex_;
  std::shared_ptr<net::ConnectionTask> Task_;  // under TaskMutex_
  std::atomic<bool> Finished_{false};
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
