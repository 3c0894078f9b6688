#pragma once
// The concrete work-operation units of the completion-port engine.

#include <cstdint>
#include <string>

#include "lib/transport/vxrIndy_IOHandler_IOCP_WorkOpUnit.h"

namespace ferrowire {

namespace rtl {
class Stream;
}

// Appends what arrives to the connection's input buffer.
class TvxrIdWorkOpUnitReadAvailable : public TvxrIdWorkOpUnitRead {
 public:
  void Processing(const uint8_t* AData, size_t ASize) override;
  bool PostsAgain() const override { return true; }
};

// Reads until Size more bytes are in the input buffer (bytes buffered before it stay, ahead of
// the new ones).
class TvxrIdWorkOpUnitReadSized : public TvxrIdWorkOpUnitRead {
 public:
  explicit TvxrIdWorkOpUnitReadSized(int64_t aSize) : Size(aSize) {}
  void Processing(const uint8_t* AData, size_t ASize) override;

  int64_t Size;
};

// Reads until the terminator is in the input buffer, also when it comes split across
// receives, or MaxLength bytes are buffered without it.
class TvxrIdWorkOpUnitReadLn : public TvxrIdWorkOpUnitRead {
 public:
  TvxrIdWorkOpUnitReadLn(std::string aTerminator, int64_t aMaxLength)
      : MaxLength(aMaxLength), Terminator(aTerminator.empty() ? "\n" : std::move(aTerminator))
  {}
  void Processing(const uint8_t* AData, size_t ASize) override;

  size_t LastPos = 0;  // where the next search for the terminator starts
  int64_t MaxLength;   // 0 or below: none
  std::string Terminator;
};

// A read into a stream the caller owns.
class TvxrIdWorkOpUnitStreamBaseRead : public TvxrIdWorkOpUnitRead {
 public:
  explicit TvxrIdWorkOpUnitStreamBaseRead(rtl::Stream& aStream) : Stream(aStream) {}

  rtl::Stream& Stream;
};

// Writes what arrives to the stream until the peer ends it.
class TvxrIdWorkOpUnitReadUntilDisconnect : public TvxrIdWorkOpUnitStreamBaseRead {
 public:
  using TvxrIdWorkOpUnitStreamBaseRead::TvxrIdWorkOpUnitStreamBaseRead;
  void Processing(const uint8_t* AData, size_t ASize) override;
};

// Writes Size bytes that arrive to the stream.
class TvxrIdWorkOpUnitReadSizedStream : public TvxrIdWorkOpUnitStreamBaseRead {
 public:
  TvxrIdWorkOpUnitReadSizedStream(rtl::Stream& aStream, int64_t aSize)
      : TvxrIdWorkOpUnitStreamBaseRead(aStream), Size(aSize)
  {}
  void Processing(const uint8_t* AData, size_t ASize) override;

  int64_t Size;
};

// Sends its own copy of aSize bytes of aBuffer from aOffset, in chunks of at most ChunkSize.
class TvxrIdWorkOpUnitWriteBuffer : public TvxrIdWorkOpUnitWrite {
 public:
  TvxrIdWorkOpUnitWriteBuffer(const uint8_t* aBuffer, bool aFreeBuffer, size_t aSize,
                              size_t aOffset);
  void Starting() override { Processing(0); }
  void Processing(int32_t aBytesSent) override;

  TBytes WriteBuffer;
  bool FreeBuffer;
  size_t Size;
  size_t Offset = 0;
};

// Sends aSize bytes of the file aFileName from aOffset (aSize below 0: up to the file's end), on
// the caller's thread, chunk after chunk as the socket takes them: the connection's handler
// sends each (WriteFileChunk), in order with its other writes. Raises Exception when the file
// cannot be opened or ends early, and what the handler's sends raise.
class TvxrIdWorkOpUnitWriteFile : public TvxrIdWorkOpUnitWrite {
 public:
  explicit TvxrIdWorkOpUnitWriteFile(std::string aFileName, int64_t aOffset = 0, int64_t aSize = -1)
      : Filename(std::move(aFileName)), Offset(aOffset), Size(aSize)
  {}
  ~TvxrIdWorkOpUnitWriteFile() override;
  void Starting() override;
  void Processing(int32_t aBytesSent) override;

  std::string Filename;
  int64_t BytesSent = 0;
  int64_t Offset;   // of the next byte to send
  int64_t Size;     // bytes still to send
  int Handle = -1;  // the open file

 protected:
  // Sends the next bytes (at most ChunkSize) through the connection's handler; returns the
  // count, above 0.
  virtual int64_t SendChunk();
};

// Waits until the socket takes bytes again, for the write queue of its connection.
class TvxrIdWorkOpUnitWaitWritable : public TvxrIdWorkOpUnit {
 public:
  void Starting() override;
  void Process() override { Complete(); }
  bool IsWaitWritable() const override { return true; }
};

}  // namespace ferrowire
