/*
 * Keeps one engine per handler, made under Mutex_ on first use, and gives it to each connection
 * accepted on an IOCP yarn. Shutdown takes the engine out under the lock and shuts it down outside
 * it, so a later IOCPEngine call makes and initialises a new engine.
 */
#include "lib/transport/vxrIndy_IOHandler_IOCP_Server.h"

#include "platform/rtl/Exceptions.h"

namespace ferrowire {

TvxrIdServerIOHandlerIOCP::~TvxrIdServerIOHandlerIOCP()
{
  Shutdown();
}

void TvxrIdServerIOHandlerIOCP::SetScheduler(const std::shared_ptr<net::Scheduler>& aScheduler)
{
  // A null scheduler passes the check and clears the one set before.
  if (aScheduler && !dynamic_cast<TvxrIdSchedulerOfIOCP*>(aScheduler.get())) {
    throw Exception("Scheduler not a IOCP scheduler");
  }
  std::lock_guard lock(Mutex_);
  Scheduler_ = aScheduler;
}

std::shared_ptr<net::Scheduler> TvxrIdServerIOHandlerIOCP::GetScheduler() const
{
  std::lock_guard lock(Mutex_);
  return Scheduler_;
}

std::shared_ptr<TvxrIndy_IOCP_Engine> TvxrIdServerIOHandlerIOCP::IOCPEngine()
{
  std::lock_guard lock(Mutex_);
  if (!Engine_) {
    // The thread counts and timeout are read only here, so changing them later does not reach an
    // engine that already exists.
    auto engine = NewEngine();
    engine->TimeOut = TimeOut;
    engine->IOCPThreads = IOCPThreads;
    engine->WorkOpThreads = WorkOpThreads;
    engine->Initialize();
    Engine_ = std::move(engine);
  }
  return Engine_;
}

std::shared_ptr<TvxrIndy_IOCP_Engine> TvxrIdServerIOHandlerIOCP::NewEngine() const
{
  return std::make_shared<TvxrIndy_IOCP_Engine>();
}

std::shared_ptr<net::IOHandler> TvxrIdServerIOHandlerIOCP::Accept(
    std::unique_ptr<net::Socket> aSocket, const std::shared_ptr<net::Yarn>& aYarn)
{
  auto yarn = std::dynamic_pointer_cast<TIdYarnOfIOCP>(aYarn);
  if (!aSocket || !yarn) throw Exception("Assertion failure");
  // Each connection gets a reference of its own to the engine.
  return std::make_shared<TvxrIndy_IOHandler_IOCP>(std::move(aSocket), yarn, IOCPEngine());
}

void TvxrIdServerIOHandlerIOCP::AfterAccept(net::IOHandler& aHandler)
{
  // Handlers of any other kind are left as they are.
  if (auto* handler = dynamic_cast<TvxrIndy_IOHandler_IOCP*>(&aHandler)) handler->AfterAccept();
}

void TvxrIdServerIOHandlerIOCP::Shutdown()
{
  std::shared_ptr<TvxrIndy_IOCP_Engine> engine;
  {
    std::lock_guard lock(Mutex_);
    // The lock is let go before the engine's shutdown runs, so other callers of IOCPEngine are not
    // held up by it.
    engine = std::move(Engine_);
  }
  if (engine) engine->Shutdown();
}

}  // namespace ferrowire
