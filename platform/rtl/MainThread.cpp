/*
 * Runs work on a chosen main thread through one process-wide queue: other threads Post work
 * without waiting, or Send or SendFor it and block until it has run, been dropped or timed out.
 * The main thread drains the queue with ProcessPending, PumpUntil or WaitServing, and a call made
 * on the main thread itself runs its work at once. Each sent item carries a SendState that the
 * main thread finishes, with a copy of any exception that the sender then raises. Reset and Purge
 * drop queued items and wake their senders as dropped, and an optional wake-up hook tells an
 * outside loop that work has arrived.
 */
#include "platform/rtl/MainThread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ferrowire::rtl {
namespace {

// Shared by the sender and the queue item, so it outlives whichever side lets go first.
struct SendState {
  std::mutex Mutex;
  std::condition_variable Done;
  bool Finished = false;
  bool Dropped = false;
  // A copy made on the main thread: the waiting thread raises its own object, so no exception
  // object is shared between the two threads.
  std::unique_ptr<Exception> Error;

  // The result is stored under the lock and the waiter notified after it is released; a waiter
  // reads Error and Dropped only once Finished is set.
  void Finish(bool dropped, std::unique_ptr<Exception> error = nullptr)
  {
    {
      std::lock_guard lock(Mutex);
      Finished = true;
      Dropped = dropped;
      Error = std::move(error);
    }
    Done.notify_all();
  }
};

struct Item {
  MainThread::Work Work;
  // Matched only by Purge, which ignores a null owner.
  const void* Owner = nullptr;
  std::shared_ptr<SendState> Sent;  // set for Send
  std::thread::id Sender;           // the sending thread, for Send
};

// The senders whose work the main thread is running, innermost last.
thread_local std::vector<std::thread::id> Serving;

struct Queue {
  std::mutex Mutex;
  std::condition_variable Arrived;
  std::deque<Item> Items;
  // Atomic so that IsCurrent and Exists read it without the queue lock; a default id means no main
  // thread is set.
  std::atomic<std::thread::id> Main{};
  std::function<void()> WakeUp;
  std::function<void(const Exception&)> OnException;
};

Queue& Q()
{
  static Queue* q = new Queue;  // never destroyed: threads may post during process exit
  return *q;
}

// The hook is copied under the lock and called outside it, so a hook that posts or takes the lock
// itself does not block.
void Wake()
{
  std::function<void()> wake;
  {
    std::lock_guard lock(Q().Mutex);
    wake = Q().WakeUp;
  }
  Q().Arrived.notify_all();
  if (wake) wake();
}

void RunItem(Item& item)
{
  // The sender is pushed for ServingSendOf and popped on both paths before Finish, so the stack
  // stays balanced when the work throws.
  if (item.Sent) {
    Serving.push_back(item.Sender);
    try {
      item.Work();
      Serving.pop_back();
      item.Sent->Finish(false);
    } catch (...) {
      Serving.pop_back();
      item.Sent->Finish(false, CaptureException(std::current_exception()));
    }
    return;
  }
  try {
    item.Work();
  } catch (...) {
    // A posted item has no one waiting on it, so its exception goes to the exception handler
    // instead of leaving the pump.
    MainThread::HandleException(*CaptureException(std::current_exception()));
  }
}

// Takes the first waiting item (only sent ones when sendsOnly); false when there is none.
bool TakeNext(Item& out, bool sendsOnly)
{
  // A linear scan from the front; with sendsOnly the posts are passed over but stay queued in
  // order.
  std::lock_guard lock(Q().Mutex);
  for (auto it = Q().Items.begin(); it != Q().Items.end(); ++it) {
    if (sendsOnly && !it->Sent) continue;
    out = std::move(*it);
    Q().Items.erase(it);
    return true;
  }
  return false;
}

}  // namespace

void MainThread::SetCurrent()
{
  // The queue is left as it is: items queued earlier are run by the new main thread.
  Q().Main = std::this_thread::get_id();
}

void MainThread::Reset()
{
  std::deque<Item> dropped;
  {
    std::lock_guard lock(Q().Mutex);
    Q().Main = std::thread::id();
    // Swapped out under the lock, and the senders woken outside it with Dropped set; posted items
    // are discarded without running.
    dropped.swap(Q().Items);
    Q().WakeUp = nullptr;
  }
  for (Item& item : dropped) {
    if (item.Sent) item.Sent->Finish(true);
  }
}

bool MainThread::IsCurrent()
{
  return Q().Main.load() == std::this_thread::get_id();
}

bool MainThread::Exists()
{
  return Q().Main.load() != std::thread::id();
}

void MainThread::Post(Work work, const void* owner)
{
  // On the main thread the work runs at once, and its exception reaches the caller rather than the
  // handler.
  if (IsCurrent()) {
    work();
    return;
  }
  {
    std::lock_guard lock(Q().Mutex);
    Q().Items.push_back(Item{std::move(work), owner, nullptr, {}});
  }
  Wake();
}

bool MainThread::Send(Work work, const void* owner)
{
  if (IsCurrent()) {
    // Same here: inline, with any exception raised directly in the caller.
    work();
    return true;
  }
  auto state = std::make_shared<SendState>();
  {
    std::lock_guard lock(Q().Mutex);
    Q().Items.push_back(Item{std::move(work), owner, state, std::this_thread::get_id()});
  }
  Wake();
  std::unique_lock lock(state->Mutex);
  state->Done.wait(lock, [&] { return state->Finished; });
  // Raise throws the copy with its dynamic type.
  if (state->Error) state->Error->Raise();
  return !state->Dropped;
}

MainThread::SendResult MainThread::SendFor(Work work, const void* owner, int64_t timeoutMs)
{
  if (IsCurrent()) {
    work();
    return SendResult::Ran;
  }
  auto state = std::make_shared<SendState>();
  {
    std::lock_guard lock(Q().Mutex);
    Q().Items.push_back(Item{std::move(work), owner, state, std::this_thread::get_id()});
  }
  Wake();
  std::unique_lock lock(state->Mutex);
  const auto finished = [&] { return state->Finished; };
  // A negative timeout waits without limit.
  if (timeoutMs < 0) {
    state->Done.wait(lock, finished);
  } else if (!state->Done.wait_for(lock, std::chrono::milliseconds(timeoutMs), finished)) {
    lock.unlock();
    {
      std::lock_guard queue(Q().Mutex);
      for (auto it = Q().Items.begin(); it != Q().Items.end(); ++it) {
        if (it->Sent == state) {
          Q().Items.erase(it);
          return SendResult::TimedOut;
        }
      }
    }
    // Taken by the main thread (or dropped) meanwhile: its end is near.
    lock.lock();
    state->Done.wait(lock, finished);
  }
  if (state->Error) state->Error->Raise();
  return state->Dropped ? SendResult::Dropped : SendResult::Ran;
}

void MainThread::Purge(const void* owner)
{
  // Items queued without an owner cannot be purged.
  if (owner == nullptr) return;
  std::deque<Item> dropped;
  {
    std::lock_guard lock(Q().Mutex);
    for (auto it = Q().Items.begin(); it != Q().Items.end();) {
      if (it->Owner == owner) {
        dropped.push_back(std::move(*it));
        it = Q().Items.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (Item& item : dropped) {
    if (item.Sent) item.Sent->Finish(true);
  }
}

bool MainThread::ServingSendOf(std::thread::id sender)
{
  // The whole stack is searched, so a sender whose work runs beneath a later, nested send still
  // counts.
  for (const std::thread::id& id : Serving) {
    if (id == sender) return true;
  }
  return false;
}

int MainThread::PendingCount()
{
  std::lock_guard lock(Q().Mutex);
  return static_cast<int>(Q().Items.size());
}

int MainThread::ProcessPending()
{
  if (!IsCurrent()) return 0;
  // Only what is waiting now: work posted by the items themselves waits for the next call.
  int budget = PendingCount();
  int ran = 0;
  Item item;
  // With 3 items waiting at the call and 2 arriving meanwhile, only the first 3 run now.
  while (budget-- > 0 && TakeNext(item, false)) {
    RunItem(item);
    ++ran;
  }
  return ran;
}

bool MainThread::WaitServing(const std::function<bool()>& done, int64_t timeoutMs)
{
  // A negative timeout is never held against the deadline, so the wait lasts until done holds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  const bool main = IsCurrent();
  for (;;) {
    // Only sends are run here; posts stay queued for the pump.
    if (main) {
      Item item;
      while (TakeNext(item, true)) RunItem(item);
    }
    if (done()) return true;
    if (timeoutMs >= 0 && std::chrono::steady_clock::now() >= deadline) return done();
    std::unique_lock lock(Q().Mutex);
    // At most 1 ms, so done is polled even when nothing is notified.
    Q().Arrived.wait_for(lock, std::chrono::milliseconds(1));
  }
}

bool MainThread::PumpUntil(const std::function<bool()>& done, int64_t timeoutMs)
{
  // A negative timeout puts the deadline in the past: one pass, then the result of done.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    ProcessPending();
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::unique_lock lock(Q().Mutex);
    // Sleeps only while the queue is empty, for at most 5 ms.
    if (Q().Items.empty()) Q().Arrived.wait_for(lock, std::chrono::milliseconds(5));
  }
}

void MainThread::PumpFor(int64_t ms)
{
  PumpUntil([] { return false; }, ms);
}

void MainThread::SetWakeUp(std::function<void()> wake)
{
  std::lock_guard lock(Q().Mutex);
  Q().WakeUp = std::move(wake);
}

void MainThread::SetExceptionHandler(std::function<void(const Exception&)> handler)
{
  std::lock_guard lock(Q().Mutex);
  Q().OnException = std::move(handler);
}

void MainThread::HandleException(const Exception& e)
{
  std::function<void(const Exception&)> handler;
  {
    std::lock_guard lock(Q().Mutex);
    handler = Q().OnException;
  }
  if (handler) {
    handler(e);
  } else {
    std::fprintf(stderr, "%s: %s\n", e.ClassName().c_str(), e.Message.c_str());
  }
}

}  // namespace ferrowire::rtl
