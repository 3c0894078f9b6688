#pragma once
// An I/O handler over memory, for codec and state-machine tests: the "peer" feeds bytes in
// chunks of any size (down to one byte), each chunk arriving whole with one wait for data, and
// every byte written through the handler is captured in order. A test can make the connection
// break at a chosen I/O call (FailAt) and so walk a fault through every step of an exchange.
//
// Feed, FeedEnd and the capture accessors may be called from any thread; a wait for data on
// the handler's reading thread wakes up when a chunk is fed, the peer's end is fed, or the
// handler is closed.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string_view>

#include "platform/net/IOHandler.h"
#include "platform/rtl/Types.h"

namespace ferrowire::net {

class MemoryIOHandler : public IOHandler {
 public:
  MemoryIOHandler() = default;
  ~MemoryIOHandler() override = default;

  // Queues one chunk from the peer; a wait for data moves one chunk at a time into the input
  // buffer. An empty chunk is ignored.
  void Feed(const uint8_t* data, size_t size);
  void Feed(const TBytes& bytes) { Feed(bytes.data(), bytes.size()); }
  void Feed(std::string_view bytes)
  {
    Feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  // Queues bytes as chunks of at most chunkSize bytes each (chunkSize 0 is taken as 1).
  void FeedInChunks(const TBytes& bytes, size_t chunkSize);
  // The peer ends the stream after the chunks queued so far.
  void FeedEnd();
  // Chunks fed and not yet moved into the input buffer.
  size_t PendingChunks() const;
  // Moves every queued chunk into the input buffer at once, without waiting.
  void DeliverAll();

  // Every byte written so far, in order.
  TBytes Written() const;
  // The same, emptying the capture.
  TBytes TakeWritten();
  size_t WrittenSize() const;
  // How many write calls reached the transport (a flushed write buffer is one call).
  size_t WriteCalls() const;
  // Makes every later write fail with SocketError (a broken connection).
  void FailWrites(bool fail);
  // The connection breaks at the call-th I/O call (reads from and writes to the transport
  // counted together, the first is 1; 0: never): from that call on every read fails as a reset
  // connection and every write as a broken pipe would (SocketError). A call on a handler closed
  // on this side is no I/O call: it ends as on any closed handler.
  void FailAt(size_t call);
  // The I/O calls made so far (see FailAt), failed ones included.
  size_t IOCalls() const;
  // The handler was closed on this side, and how.
  bool ClosedHere() const;
  bool ClosedAbortively() const;
  // The sending direction was ended (ShutdownWrite); later writes fail.
  bool WriteShutDown() const;

 protected:
  WaitResult ReadFromSource(TBytes& chunk, int timeoutMs) override;
  void WriteToSource(const uint8_t* data, size_t size) override;
  void CloseSource(bool abortive) override;
  void ShutdownSource() override;

 private:
  mutable std::mutex Mutex_;
  std::condition_variable Changed_;
  std::deque<TBytes> Chunks_;  // under Mutex_
  bool PeerEnded_ = false;     // under Mutex_
  bool Closed_ = false;        // under Mutex_
  bool Abortive_ = false;      // under Mutex_
  bool WriteShut_ = false;     // under Mutex_
  bool FailWrites_ = false;    // under Mutex_
  TBytes Written_;             // under Mutex_
  size_t WriteCalls_ = 0;      // under Mutex_
  size_t IOCalls_ = 0;         // under Mutex_
  size_t FailAt_ = 0;          // under Mutex_

  // Counts an I/O call; true when it is to fail (Mutex_ held).
  bool CountCall();
};

}  // namespace ferrowire::net
