/*
 * Runs each connection's task in steps on the work-op threads. SetTask stores the task under
 * TaskMutex_. ExecuteTask runs the before-run step once and then one run step per call, outside
 * the lock. ReleaseYarn finishes a yarn at most once and then runs the task's after-run step.
 */
#include "lib/transport/vxrIndy_Scheduler_IOCP.h"

namespace ferrowire {

void TIdYarnOfIOCP::SetTask(std::shared_ptr<net::ConnectionTask> aTask)
{
  std::lock_guard lock(TaskMutex_);
  Task_ = std::move(aTask);
}

bool TIdYarnOfIOCP::ExecuteTask()
{
  if (Finished_) return false;
  std::shared_ptr<net::ConnectionTask> task;
  {
    std::lock_guard lock(TaskMutex_);
    task = Task_;
  }
  // With no task stored yet, the call reports the connection as still going.
  if (!task) return true;
  if (!TaskBeforeRun) {
    TaskBeforeRun = true;
    task->BeforeRun();
  }
  if (task->Run()) return true;
  Scheduler.ReleaseYarn(shared_from_this());
  return false;
}

std::shared_ptr<net::Yarn> TvxrIdSchedulerOfIOCP::AcquireYarn()
{
  auto yarn = std::make_shared<TIdYarnOfIOCP>(*this);
  AddActiveYarn(yarn);
  return yarn;
}

void TvxrIdSchedulerOfIOCP::StartYarn(const std::shared_ptr<net::Yarn>& aYarn,
                                      std::shared_ptr<net::ConnectionTask> aTask)
{
  if (auto* yarn = dynamic_cast<TIdYarnOfIOCP*>(aYarn.get())) yarn->SetTask(std::move(aTask));
}

void TvxrIdSchedulerOfIOCP::ReleaseYarn(const std::shared_ptr<net::Yarn>& aYarn)
{
  auto* yarn = dynamic_cast<TIdYarnOfIOCP*>(aYarn.get());
  // The exchange lets only the first release or termination go on, even when an ending run step
  // and TerminateYarn meet.
  if (!yarn || yarn->Finished_.exchange(true)) return;
  // The yarn stays alive through the caller's reference while the after-run step runs.
  net::Scheduler::ReleaseYarn(aYarn);
  std::shared_ptr<net::ConnectionTask> task;
  {
    std::lock_guard lock(yarn->TaskMutex_);
    // Moving the task out leaves Task_ empty, so a later ExecuteTask finds nothing to run.
    task = std::move(yarn->Task_);
  }
  if (task) task->AfterRun();
}

}  // namespace ferrowire
