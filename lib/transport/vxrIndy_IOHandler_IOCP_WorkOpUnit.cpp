#include "lib/transport/vxrIndy_IOHandler_IOCP_WorkOpUnit.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "lib/transport/vxrIndy_IOHandler_IOCP.h"
#include "lib/transport/vxrIndy_Scheduler_IOCP.h"
#include "platform/net/NetErrors.h"

namespace ferrowire {

namespace {

// Receive buffers kept for the next receives: a busy connection's receives allocate nothing,
// and an idle connection still holds none. Each thread keeps a few; what one thread has too many
// of (it processes receives that others took, as a work-op thread does for the connections a
// look at the shared ready set found) goes to a pool all threads share, and a thread that has
// none takes from there before it allocates. So buffers pass between threads without being
// freed on one and allocated anew on another, which made the allocator grow and trim its heap
// over and over.
class ReceiveBuffers {
 public:
  ~ReceiveBuffers()
  {
    while (!Kept_.empty()) GiveToShared(Pop());
  }
  std::unique_ptr<uint8_t[]> Take()
  {
    if (Kept_.empty() && !Refill()) {
      return std::make_unique_for_overwrite<uint8_t[]>(TvxrIdWorkOpUnitRead::ReceiveSize);
    }
    return Pop();
  }
  void GiveBack(std::unique_ptr<uint8_t[]> buffer)
  {
    if (Kept_.size() == MaxKept) Spill();
    Kept_.push_back(std::move(buffer));
  }

 private:
  static constexpr size_t MaxKept = 8;
  // Moved to or from the shared pool at once.
  static constexpr size_t Batch = MaxKept / 2;
  static constexpr size_t MaxShared = 64;

  struct Shared {
    std::mutex Mutex;
    std::vector<std::unique_ptr<uint8_t[]>> Buffers;  // under Mutex
  };
  static Shared& Pool()
  {
    // Never destroyed: threads that end after the program's statics give their buffers back.
    static Shared* pool = new Shared;
    return *pool;
  }
  std::unique_ptr<uint8_t[]> Pop()
  {
    std::unique_ptr<uint8_t[]> buffer = std::move(Kept_.back());
    Kept_.pop_back();
    return buffer;
  }
  bool Refill()
  {
    Shared& pool = Pool();
    std::lock_guard lock(pool.Mutex);
    for (size_t i = 0; i < Batch && !pool.Buffers.empty(); ++i) {
      Kept_.push_back(std::move(pool.Buffers.back()));
      pool.Buffers.pop_back();
    }
    return !Kept_.empty();
  }
  void Spill()
  {
    std::vector<std::unique_ptr<uint8_t[]>> freed;
    {
      Shared& pool = Pool();
      std::lock_guard lock(pool.Mutex);
      for (size_t i = 0; i < Batch; ++i) {
        if (pool.Buffers.size() < MaxShared) {
          pool.Buffers.push_back(Pop());
        } else {
          freed.push_back(Pop());
        }
      }
    }
    // Freed outside the lock.
  }
  static void GiveToShared(std::unique_ptr<uint8_t[]> buffer)
  {
    Shared& pool = Pool();
    std::lock_guard lock(pool.Mutex);
    if (pool.Buffers.size() < MaxShared) pool.Buffers.push_back(std::move(buffer));
  }

  std::vector<std::unique_ptr<uint8_t[]>> Kept_;
};

thread_local ReceiveBuffers Buffers;

}  // namespace

void TvxrIdWorkOpUnit::DoCompleted()
{
  if (OnCompleted) OnCompleted(*this);
}

void TvxrIdWorkOpUnit::Complete()
{
  DoCompleted();
}

TIdOverLapped* TvxrIdWorkOpUnit::GetOverlapped(uint8_t* aBuffer, uint32_t aSize)
{
  Overlapped = TIdOverLapped{};
  Overlapped.WorkOpUnit = this;
  Buffer.len = aSize;
  Buffer.buf = aBuffer;
  return &Overlapped;
}

int TvxrIdWorkOpUnit::GetWorkOpThreadIndex() const
{
  return Yarn ? Yarn->ThreadId.load() : -1;
}

void TvxrIdWorkOpUnitRead::Process()
{
  // The receive buffer goes with the receive: an idle connection holds none. It is taken out
  // first, as processing may post the next receive, which brings a buffer of its own.
  std::unique_ptr<uint8_t[]> bytes = std::move(ReadBuffer);
  if (Ended()) {
    if (bytes) Buffers.GiveBack(std::move(bytes));
    // The stream ended or failed: the read ends, and the connection hears of it.
    if (IOHandler) IOHandler->SourceEnded(Error);
    Complete();
    return;
  }
  // Kept for this thread's next receives once processing (and the step it runs) is done.
  const auto giveBack = [&bytes] { Buffers.GiveBack(std::move(bytes)); };
  try {
    Processing(bytes.get(), static_cast<size_t>(BytesCount));
  } catch (...) {
    giveBack();
    throw;
  }
  if (bytes) giveBack();
}

void TvxrIdWorkOpUnitRead::Read()
{
  const std::shared_ptr<TvxrIndy_IOCP_Engine> engine =
      IOHandler ? IOHandler->IOCPEngine() : nullptr;
  if (!engine || !engine->CompletionPort()) {
    throw net::SilentNetError(std::strerror(ENOTSOCK));
  }
  BytesCount = 0;
  Error = 0;
  Posted = true;
  // The receive buffer is made once the bytes are there: a connection that waits holds none.
  TIdOverLapped* overlapped = GetOverlapped(nullptr, ReceiveSize);
  const auto source = [](iocp::OVERLAPPED* posted, uint32_t size) -> uint8_t* {
    auto* unit =
        static_cast<TvxrIdWorkOpUnitRead*>(static_cast<TIdOverLapped*>(posted)->WorkOpUnit);
    // Every receive is of ReceiveSize (GetOverlapped above), the size the kept buffers have.
    (void)size;
    unit->ReadBuffer = Buffers.Take();
    return unit->ReadBuffer.get();
  };
  // Listed before it is posted: the completion may come back at once, on another thread.
  engine->AddPendingRead(shared_from_this());
  const int result =
      engine->CompletionPort()->PostReceive(SocketHandle, Buffer, overlapped, source);
  if (result == 0) return;
  engine->FreeWorkOp(this);
  Posted = false;
  if (result == ENOTSOCK) throw net::SilentNetError(std::strerror(ENOTSOCK));
  net::RaiseSocketError("WSARecv", result);
}

int32_t TvxrIdWorkOpUnitWrite::WriteChunk(const uint8_t* aPointer, size_t aSize)
{
  if (!IOHandler) throw net::ClosedSocket(net::texts::SocketClosed);
  IOHandler->SocketPtr()->Send(aPointer, aSize);
  BytesWrite += static_cast<int64_t>(aSize);
  return static_cast<int32_t>(aSize);
}

}  // namespace ferrowire
