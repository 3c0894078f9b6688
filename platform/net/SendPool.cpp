#include "platform/net/SendPool.h"

#include <algorithm>
#include <utility>

#include "platform/net/IOHandler.h"
#include "platform/rtl/Threads.h"

namespace ferrowire::net {

SendPool::SendPool(int threads)
{
  Threads_.reserve(static_cast<size_t>(std::max(threads, 1)));
  try {
    for (int i = 0; i < std::max(threads, 1); ++i)
      Threads_.push_back(rtl::StartThread([this] { Run(); }));
  } catch (...) {
    // Fewer threads than asked is enough; none is not.
    if (Threads_.empty()) throw;
  }
}

SendPool::~SendPool()
{
  {
    std::lock_guard lock(Mutex_);
    Stopping_ = true;
  }
  Ready_.notify_all();
  for (std::thread& thread : Threads_) thread.join();
}

void SendPool::Send(std::vector<std::shared_ptr<IOHandler>> handlers)
{
  if (handlers.empty()) return;
  // Batches big enough that a thread's turn is not mostly hand-over, small enough that every
  // thread gets a share.
  constexpr size_t MinBatch = 16;
  const size_t threads = Threads_.size();
  const size_t batch = std::max(MinBatch, (handlers.size() + threads - 1) / threads);
  size_t batches = 0;
  {
    std::lock_guard lock(Mutex_);
    if (handlers.size() <= batch) {
      Work_.push_back(std::move(handlers));
      batches = 1;
    } else {
      for (size_t first = 0; first < handlers.size(); first += batch) {
        const size_t last = std::min(handlers.size(), first + batch);
        Work_.emplace_back(std::make_move_iterator(handlers.begin() + first),
                           std::make_move_iterator(handlers.begin() + last));
        ++batches;
      }
    }
  }
  if (batches == 1) {
    Ready_.notify_one();
  } else {
    Ready_.notify_all();
  }
}

void SendPool::Run()
{
  for (;;) {
    std::vector<std::shared_ptr<IOHandler>> batch;
    {
      std::unique_lock lock(Mutex_);
      Ready_.wait(lock, [this] { return Stopping_ || !Work_.empty(); });
      // What was handed over before the stop is sent all the same.
      if (Work_.empty()) return;
      batch = std::move(Work_.front());
      Work_.pop_front();
    }
    for (const std::shared_ptr<IOHandler>& handler : batch) handler->FlushQueued();
  }
}

}  // namespace ferrowire::net
