#include "platform/net/SocketIOHandler.h"

#include <sys/uio.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <typeinfo>

#include "platform/net/NetErrors.h"

namespace ferrowire::net {

SocketIOHandler::SocketIOHandler(std::unique_ptr<Socket> socket)
    : Socket_(std::move(socket)),
      Peer_(Socket_->PeerAddress()),
      Local_(Socket_->LocalAddress()),
      PeerIP_(Peer_.IP()),
      LocalIP_(Local_.IP())
{}

SocketIOHandler::~SocketIOHandler()
{
  Socket_->Close();
}

IOHandler::WaitResult SocketIOHandler::ReadFromSource(TBytes& chunk, int timeoutMs)
{
  using Clock = std::chrono::steady_clock;
  // A read that must not wait (the socket was just seen readable) reads no clock.
  const auto deadline =
      timeoutMs > 0 ? Clock::now() + std::chrono::milliseconds(timeoutMs) : Clock::time_point{};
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
    // The first read of a round goes straight into the chunk, a small read's room (zero-filled
    // first, which costs little at this size): most reads (a request, a signalling text) end
    // there. What comes after a full first read is received into the thread's own buffer and
    // appended, so that a chunk is not grown and zero-filled by a whole step for every read;
    // the buffer is made on the first such read, so the thread of a connection that only
    // ever reads little (an idle one) holds none of its memory.
    constexpr size_t first = 2048;
    constexpr size_t step = 65536;
    while (chunk.size() - start < MaxChunk) {
      const bool small = chunk.size() == start;
      uint8_t* into = nullptr;
      size_t room = step;
      if (small) {
        chunk.resize(start + first);
        into = chunk.data() + start;
        room = first;
      } else {
        thread_local const std::unique_ptr<uint8_t[]> buffer(new uint8_t[step]);
        into = buffer.get();
      }
      ssize_t n;
      try {
        n = Socket_->ReceiveNow(into, room);
      } catch (const ClosedSocket&) {
        if (small) chunk.resize(start);
        return chunk.size() > start ? WaitResult::DataReceived : WaitResult::Closed;
      } catch (...) {
        if (small) chunk.resize(start);
        if (chunk.size() > start) return WaitResult::DataReceived;  // the next read ends it
        throw;
      }
      if (small) {
        chunk.resize(start + static_cast<size_t>(n > 0 ? n : 0));
      } else if (n > 0) {
        chunk.insert(chunk.end(), into, into + n);
      }
      if (n <= 0) {
        ended = n == 0;
        break;
      }
      if (static_cast<size_t>(n) < room) break;
    }
    if (chunk.size() > start) return WaitResult::DataReceived;
    if (ended) return WaitResult::PeerClosed;
    // Readable but nothing there: wait again for what is left of the time.
    if (timeoutMs == 0 || (timeoutMs > 0 && Clock::now() >= deadline)) {
      return WaitResult::TimedOut;
    }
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

bool SocketIOHandler::SendsAsIs() const
{
  return typeid(*this) == typeid(SocketIOHandler);
}

size_t SocketIOHandler::WriteGatherNow(std::span<const std::span<const uint8_t>> parts)
{
  if (!SendsAsIs() || parts.size() <= 1) return IOHandler::WriteGatherNow(parts);
  iovec vectors[MaxGatherParts];
  const size_t count = std::min(parts.size(), MaxGatherParts);
  for (size_t i = 0; i < count; ++i) {
    vectors[i].iov_base = const_cast<uint8_t*>(parts[i].data());
    vectors[i].iov_len = parts[i].size();
  }
  return Socket_->SendNow(vectors, count);
}

bool SocketIOHandler::SupportsFileSend() const
{
  return SendsAsIs();
}

size_t SocketIOHandler::SendFileToSourceNow(int file, int64_t offset, size_t size)
{
  const int64_t sent = Socket_->SendFileNow(file, offset, size);
  if (sent == 0) throw SocketError(texts::FileEnded, EIO);
  return sent < 0 ? 0 : static_cast<size_t>(sent);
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
