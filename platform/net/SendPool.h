#pragma once
// A few threads that send what a writer to many handlers has queued on them (a broadcast): the
// writer only queues (IOHandler::QueueShared) and hands the handlers over; a pool thread then
// sends each handler's queue as far as its socket takes it now, and wakes the handler's owner
// only for what stays. So neither the writer nor the connections' own threads wait or wake for
// each peer, and a slow peer holds up no one: its rest is left to its own thread.
//
// Threads: Send from any thread. The destructor sends what is still handed over, then joins
// every thread. The handlers are held while they wait, so they outlive their turn.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ferrowire::net {

class IOHandler;

class SendPool {
 public:
  // threads: at least one.
  explicit SendPool(int threads);
  ~SendPool();
  SendPool(const SendPool&) = delete;
  SendPool& operator=(const SendPool&) = delete;

  // Each handler's queue is sent by one of the threads (IOHandler::FlushQueued), in batches
  // spread over them.
  void Send(std::vector<std::shared_ptr<IOHandler>> handlers);
  int Threads() const { return static_cast<int>(Threads_.size()); }

 private:
  void Run();

  std::mutex Mutex_;
  std::condition_variable Ready_;
  std::deque<std::vector<std::shared_ptr<IOHandler>>> Work_;  // under Mutex_
  bool Stopping_ = false;                                     // under Mutex_
  std::vector<std::thread> Threads_;
};

}  // namespace ferrowire::net
