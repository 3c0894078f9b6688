#pragma once
// The server I/O handler of the completion-port engine: owns the engine (made on first use) and
// gives each accepted connection a TvxrIndy_IOHandler_IOCP run on a TvxrIdSchedulerOfIOCP.

#include <memory>
#include <mutex>

#include "lib/transport/vxrIndy_IOHandler_IOCP.h"
#include "lib/transport/vxrIndy_Scheduler_IOCP.h"
#include "platform/net/Scheduler.h"

namespace ferrowire {

class TvxrIdServerIOHandlerIOCP : public net::ServerIOHandler {
 public:
  TvxrIdServerIOHandlerIOCP() = default;
  // Frees the engine.
  ~TvxrIdServerIOHandlerIOCP() override;

  // Copied to the engine when it is made.
  int32_t IOCPThreads = 8;
  int32_t WorkOpThreads = 32;
  int32_t TimeOut = 10000;

  // Null or a TvxrIdSchedulerOfIOCP; any other raises "Scheduler not a IOCP scheduler".
  void SetScheduler(const std::shared_ptr<net::Scheduler>& aScheduler) override;
  std::shared_ptr<net::Scheduler> GetScheduler() const override;
  // Makes the engine (and starts its threads) when there is none yet.
  void Prepare() override { IOCPEngine(); }
  std::shared_ptr<net::IOHandler> Accept(std::unique_ptr<net::Socket> aSocket,
                                         const std::shared_ptr<net::Yarn>& aYarn) override;
  void AfterAccept(net::IOHandler& aHandler) override;
  // Frees the engine (a later connection makes a new one).
  void Shutdown() override;

  // The engine, made and initialised on first use.
  std::shared_ptr<TvxrIndy_IOCP_Engine> IOCPEngine();

 protected:
  // A new engine of the kind this handler serves (not yet initialised).
  virtual std::shared_ptr<TvxrIndy_IOCP_Engine> NewEngine() const;

 private:
  mutable std::mutex Mutex_;
  std::shared_ptr<net::Scheduler> Scheduler_;     // under Mutex_
  std::shared_ptr<TvxrIndy_IOCP_Engine> Engine_;  // under Mutex_
};

}  // namespace ferrowire
