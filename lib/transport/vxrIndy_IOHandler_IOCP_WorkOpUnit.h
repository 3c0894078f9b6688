#pragma once
// Work-operation units: each socket operation of a connection served by the completion-port
// engine (vxrIndy_IOHandler_IOCP.h) is one of these objects.
//
// A unit is made by its connection's I/O handler and owned by whichever list holds it: the
// engine's pending reads while its receive is posted, then the work-op thread that carries it
// out. It is freed when the last of them lets it go, never while its completion handler runs.
// A unit that is not yet started is started (Start) on its work-op thread; one whose posted
// receive came back is processed (Process). A receive that came back empty (the peer ended the
// stream) or failed is processed too: the connection hears of it (Ended, Error).

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/iocp/CompletionPort.h"
#include "platform/rtl/Types.h"

namespace ferrowire {

class TvxrIndy_IOHandler_IOCP;
class TIdYarnOfIOCP;
class TvxrIdWorkOpUnit;

// The record of a posted operation, with the unit it belongs to.
struct TIdOverLapped : iocp::OVERLAPPED {
  TvxrIdWorkOpUnit* WorkOpUnit = nullptr;
};

using TOnWorkOpUnitCompleted = std::function<void(TvxrIdWorkOpUnit& ASender)>;

class TvxrIdWorkOpUnit : public std::enable_shared_from_this<TvxrIdWorkOpUnit> {
 public:
  TvxrIdWorkOpUnit() = default;
  virtual ~TvxrIdWorkOpUnit() = default;
  TvxrIdWorkOpUnit(const TvxrIdWorkOpUnit&) = delete;
  TvxrIdWorkOpUnit& operator=(const TvxrIdWorkOpUnit&) = delete;

  // Raises OnCompleted when set.
  virtual void DoCompleted();
  virtual void Starting() = 0;
  virtual void Complete();
  virtual void MarkComplete() { Completed = true; }
  virtual void Process() = 0;
  // What kind of unit (the I/O handler starts reads and writes on the caller's thread).
  virtual bool IsRead() const { return false; }
  virtual bool IsWrite() const { return false; }
  virtual bool IsWaitWritable() const { return false; }
  // A receive that its own completion's step may post again unchanged, from within that step
  // (its bytes have been handed on by then).
  virtual bool PostsAgain() const { return false; }

  void Start() { Starting(); }
  // The unit's operation record, zeroed, with its buffer descriptor over aBuffer.
  TIdOverLapped* GetOverlapped(uint8_t* aBuffer, uint32_t aSize);
  // The work-op thread of the connection (-1 until chosen).
  int GetWorkOpThreadIndex() const;

  // The record and buffer descriptor of the posted operation, held in the unit itself.
  TIdOverLapped Overlapped;
  iocp::WSABUF Buffer;
  int32_t BytesCount = 0;  // what the completion reported
  bool Completed = false;
  // Set by the engine when the unit's posted operation came back (then it is processed, not
  // started), with the system error it failed with (0: none).
  bool Posted = false;
  int Error = 0;
  std::shared_ptr<TvxrIndy_IOHandler_IOCP> IOHandler;
  std::shared_ptr<TIdYarnOfIOCP> Yarn;
  TOnWorkOpUnitCompleted OnCompleted;
  uint64_t SocketHandle = 0;  // the socket's association with the engine's port
};

// A receive: posted with a buffer of ReceiveSize bytes; processing gets the bytes received.
class TvxrIdWorkOpUnitRead : public TvxrIdWorkOpUnit {
 public:
  static constexpr uint32_t ReceiveSize = 16384;

  void Starting() override { Read(); }
  void Process() override;
  bool IsRead() const override { return true; }
  // The bytes received (a receive that brought none, the stream's end or a failure, ends the
  // read without it); valid during the call only.
  virtual void Processing(const uint8_t* AData, size_t ASize) = 0;

 protected:
  // Posts the receive on the connection's socket. Raises SilentNetError when the socket has
  // left the engine, SocketError when the receive cannot be posted.
  void Read();
  // True when the receive brought nothing (the stream ended or failed).
  bool Ended() const { return Error != 0 || BytesCount <= 0; }

  // The receive's memory, made when the bytes are there and not cleared first (the receive
  // writes it); processing reads the bytes in place.
  std::unique_ptr<uint8_t[]> ReadBuffer;
};

// A write, sent on the caller's thread in chunks.
class TvxrIdWorkOpUnitWrite : public TvxrIdWorkOpUnit {
 public:
  static constexpr size_t ChunkSize = 16384;

  void Process() override { Processing(BytesCount); }
  bool IsWrite() const override { return true; }
  virtual void Processing(int32_t aBytesSent) = 0;

  int64_t BytesWrite = 0;

 protected:
  // Sends aSize bytes (a blocking send within the socket's send time-out); returns the count.
  // Raises SocketError.
  virtual int32_t WriteChunk(const uint8_t* aPointer, size_t aSize);
};

// Runs the connection's task on its work-op thread.
class TvxrIdWorkOpUnitExecuteTask : public TvxrIdWorkOpUnit {
 public:
  void Starting() override { Complete(); }
  void Process() override {}
};

// An outgoing connection's socket joins the engine (done by the engine's AddWork).
class TvxrIdWorkOpUnitWaitConnected : public TvxrIdWorkOpUnit {
 public:
  void Starting() override {}
  void Process() override {}
};

}  // namespace ferrowire
