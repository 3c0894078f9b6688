/*
 * Gives the concrete work-op units their steps. Each read unit takes a receive, passes it to the
 * connection's input buffer or to a caller's stream, and then either posts the next receive (Read)
 * or finishes (Complete). What a read waits for decides which: a byte count, a terminator, a
 * stream quota, or nothing at all, since the read-until-disconnect step always posts again. The
 * write units loop on the caller's thread, sending chunk after chunk until their remaining Size
 * reaches zero. The wait-for-writable unit registers itself with the engine and then posts a
 * send-ready notice to the engine's port.
 */
#include "lib/transport/vxrIndy_IOHandler_IOCP_WorkOpUnits.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "lib/transport/vxrIndy_IOHandler_IOCP.h"
#include "platform/net/NetErrors.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Streams.h"

namespace ferrowire {

// Finishes after every receive, whatever its size, because any bytes at all satisfy this read.
void TvxrIdWorkOpUnitReadAvailable::Processing(const uint8_t* AData, size_t ASize)
{
  IOHandler->Received(AData, ASize);
  Complete();
}

void TvxrIdWorkOpUnitReadSized::Processing(const uint8_t* AData, size_t ASize)
{
  IOHandler->Received(AData, ASize);
  // Clamped so Size never goes below zero. With Size 100 and a 16384-byte receive, all 16384 bytes
  // still go to the input buffer and Size becomes 0.
  Size -= std::min<int64_t>(Size, static_cast<int64_t>(ASize));
  if (Size > 0 && IOHandler->Opened()) {
    Read();
  } else {
    Complete();
  }
}

void TvxrIdWorkOpUnitReadLn::Processing(const uint8_t* AData, size_t ASize)
{
  IOHandler->Received(AData, ASize);
  // The search starts where a terminator split across receives may begin.
  const TBytes buffered = IOHandler->PeekInput();
  // The search starts at LastPos, clamped by min so the iterator stays within the buffered bytes.
  const auto from = buffered.begin() + static_cast<ptrdiff_t>(std::min(LastPos, buffered.size()));
  const bool found =
      std::search(from, buffered.end(), Terminator.begin(), Terminator.end()) != buffered.end();
  // The next search must start early enough to catch a terminator split across receives. With 10
  // bytes buffered and a two-byte terminator, LastPos becomes 9, so a first byte at index 9 is
  // matched with a second byte that arrives in the next receive.
  LastPos = buffered.size() >= Terminator.size() ? buffered.size() - Terminator.size() + 1 : 0;
  // With MaxLength 100 and a one-byte terminator, the read stops once more than 101 bytes are
  // buffered.
  const bool full = MaxLength > 0 && static_cast<int64_t>(buffered.size()) >
                                         MaxLength + static_cast<int64_t>(Terminator.size());
  if (!found && !full && IOHandler->Connected()) {
    Read();
  } else {
    Complete();
  }
}

void TvxrIdWorkOpUnitReadUntilDisconnect::Processing(const uint8_t* AData, size_t ASize)
{
  // This step has no branch that completes: every receive is written to the stream and another
  // receive is posted.
  Stream.WriteBuffer(AData, ASize);
  Read();
}

void TvxrIdWorkOpUnitReadSizedStream::Processing(const uint8_t* AData, size_t ASize)
{
  // Takes at most Size bytes. With Size 10 and a 25-byte receive, 10 bytes go to the stream and
  // the other 15 go back to the input buffer.
  const size_t take = static_cast<size_t>(std::min<int64_t>(Size, static_cast<int64_t>(ASize)));
  Stream.WriteBuffer(AData, take);
  // Bytes past the wanted count belong to what follows: they stay for the next read.
  if (take < ASize) IOHandler->Received(AData + take, ASize - take);
  Size -= static_cast<int64_t>(take);
  if (Size > 0) {
    Read();
  } else {
    Complete();
  }
}

// The copy is made here, so the caller's buffer is not read after construction, and Offset counts
// from 0 within the copy.
TvxrIdWorkOpUnitWriteBuffer::TvxrIdWorkOpUnitWriteBuffer(const uint8_t* aBuffer, bool aFreeBuffer,
                                                         size_t aSize, size_t aOffset)
    : WriteBuffer(aBuffer + aOffset, aBuffer + aOffset + aSize),
      FreeBuffer(aFreeBuffer),
      Size(aSize)
{}

void TvxrIdWorkOpUnitWriteBuffer::Processing(int32_t aBytesSent)
{
  // Chunk after chunk on the caller's thread, until the whole copy is out.
  for (;;) {
    // The first call passes 0 from Starting, so a write with aSize 0 completes without any send.
    Offset += static_cast<size_t>(aBytesSent);
    Size -= static_cast<size_t>(aBytesSent);
    if (Size == 0) {
      Complete();
      return;
    }
    // The count WriteChunk returns, not the size asked for, advances Offset and reduces Size.
    aBytesSent = WriteChunk(WriteBuffer.data() + Offset, std::min(Size, ChunkSize));
  }
}

TvxrIdWorkOpUnitWriteFile::~TvxrIdWorkOpUnitWriteFile()
{
  // Handle is still -1 when Starting never opened the file; only an opened handle is closed.
  if (Handle >= 0) ::close(Handle);
}

void TvxrIdWorkOpUnitWriteFile::Starting()
{
  Handle = ::open(Filename.c_str(), O_RDONLY | O_CLOEXEC);
  if (Handle < 0) throw Exception("Cannot open file \"" + Filename + "\": " + std::strerror(errno));
  struct stat info {};
  // Refuses anything that is not a regular file, and any Offset outside 0 to the file's size.
  if (::fstat(Handle, &info) != 0 || !S_ISREG(info.st_mode) || Offset < 0 ||
      Offset > info.st_size) {
    throw Exception("Cannot send file \"" + Filename + "\".");
  }
  // Size below 0 means up to the end of the file. For a 1000-byte file with Offset 200, Size
  // becomes 800.
  if (Size < 0) Size = info.st_size - Offset;
  if (Offset + Size > info.st_size) throw Exception("File \"" + Filename + "\" ended early.");
  // Starts the send loop from the checked Offset.
  Processing(0);
}

void TvxrIdWorkOpUnitWriteFile::Processing(int32_t aBytesSent)
{
  int64_t sent = aBytesSent;
  for (;;) {
    // Offset, Size, BytesSent and BytesWrite all move by the same count on each pass.
    Offset += sent;
    Size -= sent;
    BytesSent += sent;
    BytesWrite += sent;
    if (Size == 0) {
      Complete();
      return;
    }
    sent = SendChunk();
  }
}

int64_t TvxrIdWorkOpUnitWriteFile::SendChunk()
{
  // Without a handler there is no connection to send on, so this raises the closed-socket error.
  if (!IOHandler) throw net::ClosedSocket(net::texts::SocketClosed);
  return IOHandler->WriteFileChunk(*this);
}

void TvxrIdWorkOpUnitWaitWritable::Starting()
{
  const std::shared_ptr<TvxrIndy_IOCP_Engine> engine =
      IOHandler ? IOHandler->IOCPEngine() : nullptr;
  // With no engine or no port, the unit returns without posting and without setting Posted.
  if (!engine || !engine->CompletionPort()) return;
  Posted = true;
  TIdOverLapped* overlapped = GetOverlapped(nullptr, 0);
  // The unit is registered as pending before the post is made, so the completion can find it.
  engine->AddPendingRead(shared_from_this());
  // A nonzero result from the post takes the unit back out through the engine's FreeWorkOp.
  if (engine->CompletionPort()->PostSendReady(SocketHandle, overlapped) != 0) {
    engine->FreeWorkOp(this);
  }
}

}  // namespace ferrowire
