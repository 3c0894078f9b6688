#pragma once
// Where the connections of a TCP server run when they have no thread each.
//
// A Scheduler gives each accepted connection a Yarn (the connection's place in the scheduler)
// and runs the connection's ConnectionTask on it: BeforeRun once, then Run again and again
// while Run answers true, then AfterRun once. A ServerIOHandler makes the I/O handlers of the
// connections it runs, with a scheduler of its own kind.
//
// The server (TcpServer) acquires a yarn, lets its server I/O handler make the connection's I/O
// handler for it, starts the yarn with the connection's task, then calls the server I/O
// handler's AfterAccept, which sets the first run going.

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/net/IOHandler.h"

namespace ferrowire::net {

class Socket;

// The steps of one connection. Run answers whether the connection goes on.
class ConnectionTask {
 public:
  virtual ~ConnectionTask() = default;
  virtual void BeforeRun() = 0;
  virtual bool Run() = 0;
  virtual void AfterRun() = 0;
};

// A connection's place in its scheduler.
class Yarn {
 public:
  virtual ~Yarn() = default;
};

class Scheduler {
 public:
  virtual ~Scheduler() = default;

  // A new yarn, counted among the active ones.
  virtual std::shared_ptr<Yarn> AcquireYarn() = 0;
  // Gives the yarn its task; the scheduler runs it from then on.
  virtual void StartYarn(const std::shared_ptr<Yarn>& yarn,
                         std::shared_ptr<ConnectionTask> task) = 0;
  // Takes the yarn out of the active ones.
  virtual void ReleaseYarn(const std::shared_ptr<Yarn>& yarn)
  {
    std::lock_guard lock(ActiveMutex_);
    Active_.erase(std::remove(Active_.begin(), Active_.end(), yarn), Active_.end());
  }
  // Ends the yarn: its connection is over.
  virtual void TerminateYarn(const std::shared_ptr<Yarn>& yarn) = 0;

  size_t ActiveYarnCount() const
  {
    std::lock_guard lock(ActiveMutex_);
    return Active_.size();
  }

 protected:
  void AddActiveYarn(const std::shared_ptr<Yarn>& yarn)
  {
    std::lock_guard lock(ActiveMutex_);
    Active_.push_back(yarn);
  }

 private:
  mutable std::mutex ActiveMutex_;
  std::vector<std::shared_ptr<Yarn>> Active_;  // under ActiveMutex_
};

class ServerIOHandler {
 public:
  virtual ~ServerIOHandler() = default;

  // The scheduler the server runs its connections on. Raises when this handler cannot drive it.
  virtual void SetScheduler(const std::shared_ptr<Scheduler>& scheduler) = 0;
  virtual std::shared_ptr<Scheduler> GetScheduler() const = 0;
  // Makes what serving a connection needs (an engine and its threads) before an accepted
  // socket is handed over. Raises when it cannot: the server refuses that connection alone.
  virtual void Prepare() {}
  // The I/O handler of an accepted socket, run on yarn. Raises when it cannot be made (the
  // socket is then gone).
  virtual std::shared_ptr<IOHandler> Accept(std::unique_ptr<Socket> socket,
                                            const std::shared_ptr<Yarn>& yarn) = 0;
  // The handler's connection is listed and its yarn started: its first run goes.
  virtual void AfterAccept(IOHandler& handler) = 0;
  // The server stopped and every connection of it has ended.
  virtual void Shutdown() {}
};

}  // namespace ferrowire::net
