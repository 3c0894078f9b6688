/*
 * Stands in for a socket in tests: chunks fed by the test queue up as the peer's input, and every
 * successful write is appended to one capture buffer. All state sits under one mutex, and a
 * condition variable wakes a blocked read when a chunk, the peer's end or a close arrives. Each
 * read hands over exactly one queued chunk. CountCall numbers reads and writes together so FailAt
 * can make the n-th call and every later one throw SocketError. Calls on a handler closed on this
 * side are not counted.
 */
#include "platform/net/MemoryIOHandler.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "platform/net/NetErrors.h"

namespace ferrowire::net {

void MemoryIOHandler::Feed(const uint8_t* data, size_t size)
{
  // A queued empty chunk would make a wait report data while appending nothing.
  if (size == 0) return;
  {
    std::lock_guard lock(Mutex_);
    Chunks_.emplace_back(data, data + size);
  }
  // Notified after the lock is released, so the woken reader does not block again on the mutex.
  Changed_.notify_all();
}

void MemoryIOHandler::FeedInChunks(const TBytes& bytes, size_t chunkSize)
{
  // With a size of 0, at would never advance and the loop would not end.
  if (chunkSize == 0) chunkSize = 1;
  {
    std::lock_guard lock(Mutex_);
    for (size_t at = 0; at < bytes.size(); at += chunkSize) {
      // The last chunk takes what is left: 10 bytes with chunkSize 4 queue chunks of 4, 4 and 2.
      const size_t n = std::min(chunkSize, bytes.size() - at);
      Chunks_.emplace_back(bytes.begin() + static_cast<ptrdiff_t>(at),
                           bytes.begin() + static_cast<ptrdiff_t>(at + n));
    }
  }
  Changed_.notify_all();
}

void MemoryIOHandler::FeedEnd()
{
  {
    std::lock_guard lock(Mutex_);
    PeerEnded_ = true;
  }
  Changed_.notify_all();
}

size_t MemoryIOHandler::PendingChunks() const
{
  std::lock_guard lock(Mutex_);
  return Chunks_.size();
}

void MemoryIOHandler::DeliverAll()
{
  while (PendingChunks() > 0) {
    // Stops at the first wait that reports anything but data, so a closed or failing handler does
    // not spin here.
    if (WaitForData(0) != WaitResult::DataReceived) break;
  }
}

TBytes MemoryIOHandler::Written() const
{
  std::lock_guard lock(Mutex_);
  return Written_;
}

TBytes MemoryIOHandler::TakeWritten()
{
  std::lock_guard lock(Mutex_);
  TBytes out;
  // Swapping hands the bytes out and leaves the capture empty under the same lock.
  out.swap(Written_);
  return out;
}

size_t MemoryIOHandler::WrittenSize() const
{
  std::lock_guard lock(Mutex_);
  return Written_.size();
}

size_t MemoryIOHandler::WriteCalls() const
{
  std::lock_guard lock(Mutex_);
  return WriteCalls_;
}

void MemoryIOHandler::FailWrites(bool fail)
{
  std::lock_guard lock(Mutex_);
  FailWrites_ = fail;
}

void MemoryIOHandler::FailAt(size_t call)
{
  std::lock_guard lock(Mutex_);
  FailAt_ = call;
}

size_t MemoryIOHandler::IOCalls() const
{
  std::lock_guard lock(Mutex_);
  return IOCalls_;
}

bool MemoryIOHandler::CountCall()
{
  ++IOCalls_;
  // With FailAt_ 3, calls 1 and 2 pass and call 3 and every later one fail; 0 never fails.
  return FailAt_ > 0 && IOCalls_ >= FailAt_;
}

bool MemoryIOHandler::ClosedHere() const
{
  std::lock_guard lock(Mutex_);
  return Closed_;
}

bool MemoryIOHandler::ClosedAbortively() const
{
  std::lock_guard lock(Mutex_);
  return Closed_ && Abortive_;
}

bool MemoryIOHandler::WriteShutDown() const
{
  std::lock_guard lock(Mutex_);
  return WriteShut_;
}

IOHandler::WaitResult MemoryIOHandler::ReadFromSource(TBytes& chunk, int timeoutMs)
{
  std::unique_lock lock(Mutex_);
  // A closed handler is not counted, so closing does not shift the FailAt numbering.
  if (!Closed_ && CountCall()) {
    throw SocketError("Socket error 104 (recv): Connection reset by peer", ECONNRESET);
  }
  // The predicate also guards against spurious wakeups.
  auto ready = [this] { return Closed_ || !Chunks_.empty() || PeerEnded_; };
  if (timeoutMs < 0) {
    Changed_.wait(lock, ready);
  } else if (!Changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready)) {
    return WaitResult::TimedOut;
  }
  if (Closed_) return WaitResult::Closed;
  // Queued chunks are checked before the peer's end, so every chunk fed before FeedEnd is
  // delivered first.
  if (Chunks_.empty()) return WaitResult::PeerClosed;
  const TBytes& front = Chunks_.front();
  // Appends to whatever the caller's buffer already holds.
  chunk.insert(chunk.end(), front.begin(), front.end());
  Chunks_.pop_front();
  return WaitResult::DataReceived;
}

void MemoryIOHandler::WriteToSource(const uint8_t* data, size_t size)
{
  std::lock_guard lock(Mutex_);
  if (Closed_ || WriteShut_) throw ClosedSocket(texts::SocketClosed);
  // The call is counted even when FailWrites_ fails it; WriteCalls_ grows only for writes that
  // land.
  if (CountCall() || FailWrites_) throw SocketError("Socket error 32 (send): Broken pipe", EPIPE);
  Written_.insert(Written_.end(), data, data + size);
  ++WriteCalls_;
}

void MemoryIOHandler::ShutdownSource()
{
  std::lock_guard lock(Mutex_);
  WriteShut_ = true;
}

void MemoryIOHandler::CloseSource(bool abortive)
{
  {
    std::lock_guard lock(Mutex_);
    Closed_ = true;
    Abortive_ = abortive;
  }
  // Wakes a blocked read so it returns Closed.
  Changed_.notify_all();
}

}  // namespace ferrowire::net
