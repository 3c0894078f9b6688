#include "lib/transport/vxrIndy_IOHandler_IOCP_WorkOpUnit.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "lib/transport/vxrIndy_IOHandler_IOCP.h"
#include "lib/transport/vxrIndy_Scheduler_IOCP.h"
#include "platform/net/NetErrors.h"

namespace ferrowire {

namespace {

// Receive buffers kept by the thread that processed their receive, for the next receives: a
// busy connection's receives allocate nothing, and an idle connection still holds none.
class ReceiveBuffers {
 public:
  std::unique_ptr<uint8_t[]> Take()
  {
    if (Kept_.empty()) {
      return std::make_unique_for_overwrite<uint8_t[]>(TvxrIdWorkOpUnitRead::ReceiveSize);
    }
    std::unique_ptr<uint8_t[]> buffer = std::move(Kept_.back());
    Kept_.pop_back();
    return buffer;
  }
  void GiveBack(std::unique_ptr<uint8_t[]> buffer)
  {
    if (Kept_.size() < MaxKept) Kept_.push_back(std::move(buffer));
  }

 private:
  static constexpr size_t MaxKept = 4;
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
