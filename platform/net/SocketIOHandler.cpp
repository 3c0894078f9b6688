#include "platform/net/SocketIOHandler.h"

#include <chrono>
#include <memory>

#include "platform/net/NetErrors.h"

namespace ferrowire::net {

SocketIOHandler::SocketIOHandler(std::unique_ptr<Socket> socket)
    : Socket_(std::move(socket)), Peer_(Socket_->PeerAddress()), Local_(Socket_->LocalAddress())
{}

SocketIOHandler::~SocketIOHandler()
{
  Socket_->Close();
}

IOHandler::WaitResult SocketIOHandler::ReadFromSource(TBytes& chunk, int timeoutMs)
{
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  // The socket is tried before it is waited on: a peer that keeps sending (pipelined
  // requests) has its octets taken without a poll for each read.
  bool waited = false;
  for (;;) {
    if (waited) {
      int wait = NoLimit;
      if (timeoutMs >= 0) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        wait = left < 0 ? 0 : static_cast<int>(left);
      }
      switch (Socket_->WaitReadable(wait)) {
        case Socket::WaitResult::Closed:
          return WaitResult::Closed;
        case Socket::WaitResult::TimedOut:
          return WaitResult::TimedOut;
        case Socket::WaitResult::Ready:
          break;
      }
    }
    waited = true;
    const size_t start = chunk.size();
    bool ended = false;
    // Received into the thread's own buffer and appended: a chunk grown by a whole step for
    // every read would be zero-filled first (64 KiB written for the few hundred octets of a
    // typical request).
    constexpr size_t step = 65536;
    thread_local const std::unique_ptr<uint8_t[]> buffer(new uint8_t[step]);
    while (chunk.size() - start < MaxChunk) {
      ssize_t n;
      try {
        n = Socket_->ReceiveNow(buffer.get(), step);
      } catch (const ClosedSocket&) {
        return chunk.size() > start ? WaitResult::DataReceived : WaitResult::Closed;
      } catch (...) {
        if (chunk.size() > start) return WaitResult::DataReceived;  // the next read ends it
        throw;
      }
      if (n > 0) chunk.insert(chunk.end(), buffer.get(), buffer.get() + n);
      if (n <= 0) {
        ended = n == 0;
        break;
      }
      if (static_cast<size_t>(n) < step) break;
    }
    if (chunk.size() > start) return WaitResult::DataReceived;
    if (ended) return WaitResult::PeerClosed;
    // Readable but nothing there: wait again for what is left of the time.
    if (timeoutMs >= 0 && Clock::now() >= deadline) return WaitResult::TimedOut;
  }
}

void SocketIOHandler::WriteToSource(const uint8_t* data, size_t size)
{
  Socket_->Send(data, size);
}

void SocketIOHandler::ShutdownSource()
{
  Socket_->ShutdownWrite();
}

size_t SocketIOHandler::WriteToSourceNow(const uint8_t* data, size_t size)
{
  return Socket_->SendNow(data, size);
}

IOHandler::SourceEvent SocketIOHandler::WaitSource(bool read, bool write, int timeoutMs)
{
  switch (Socket_->WaitEvents(read, write, timeoutMs)) {
    case Socket::Event::Readable:
      return SourceEvent::Readable;
    case Socket::Event::Writable:
      return SourceEvent::Writable;
    case Socket::Event::Woken:
      return SourceEvent::Woken;
    case Socket::Event::TimedOut:
      return SourceEvent::TimedOut;
    default:
      return SourceEvent::Closed;
  }
}

void SocketIOHandler::CloseSource(bool abortive)
{
  if (abortive) {
    Socket_->AbortiveClose();
  } else {
    Socket_->Close();
  }
}

}  // namespace ferrowire::net
