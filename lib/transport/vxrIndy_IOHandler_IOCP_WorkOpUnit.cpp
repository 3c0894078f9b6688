#include "lib/transport/vxrIndy_IOHandler_IOCP_WorkOpUnit.h"

#include <cerrno>
#include <cstring>

#include "lib/transport/vxrIndy_IOHandler_IOCP.h"
#include "lib/transport/vxrIndy_Scheduler_IOCP.h"
#include "platform/net/NetErrors.h"

namespace ferrowire {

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
  const bool ended = Ended();
  if (!ended) Bytes.assign(ReadBuffer.get(), ReadBuffer.get() + BytesCount);
  // The receive buffer goes with the receive: an idle connection holds none.
  ReadBuffer.reset();
  if (ended) {
    // The stream ended or failed: the read ends, and the connection hears of it.
    if (IOHandler) IOHandler->SourceEnded(Error);
    Complete();
    return;
  }
  Processing(Bytes);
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
    unit->ReadBuffer = std::make_unique_for_overwrite<uint8_t[]>(size);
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
