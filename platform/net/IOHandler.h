#pragma once
// The I/O handler: the byte stream that protocol code reads and writes through.
//
// IOHandler holds what every transport shares: the input buffer (bytes received and not yet
// consumed), waits for more bytes with a time-out, exact-count and line reads, the write buffer,
// the intercept and the open/closed state. A transport derives from it and supplies three
// primitives (ReadFromSource, WriteToSource, CloseSource) and, when it has them, the addresses.
// SocketIOHandler (SocketIOHandler.h) is the TCP socket transport; a test may supply an
// in-memory one.
//
// Threads. One thread at a time reads (the connection's thread); reads are serialised among
// themselves. Writes may come from any thread: each write call goes out whole and in order,
// but the write buffer is one per handler, so a caller that brackets several writes with
// OpenWriteBuffer ... CloseWriteBuffer keeps other writers out with a lock of its own. Close,
// AbortiveClose, the input-buffer queries and ClearInput may be called from any thread; a close
// ends the waits of the reading and writing threads at once.
//
// Time-outs are in milliseconds; a negative one (NoLimit) waits without limit.
//
// The write queue (EnableWriteQueue, for a transport that supports it) makes writes from other
// threads never wait on the peer: what the transport does not take at once is queued, bounded in
// bytes, and the owner thread (the one that enabled the queue and reads) sends the rest while it
// waits for data, all that is queued at once. A write from another thread that would pass the
// bound, or a queue that sends nothing for the stall time, drops the connection (closed abortively,
// WriteFailure tells why). The owner's own writes are queued as well; past the bound the owner
// waits until the queue is below it again, and its graceful Close sends what is queued first
// (within the stall time).
//
// An asynchronous transport (Asynchronous true, the completion-port engine's) has no thread of
// its own per connection: its WaitForData never waits. It asks for the next bytes and answers
// Pending; the connection's step returns, and runs again once they are in the input buffer or
// the wait's time-out has passed (the wait then answers DataReceived or TimedOut). The transport
// drains the write queue itself (DrainWriteQueue) when the socket takes bytes again.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/net/SocketAddress.h"
#include "platform/rtl/Types.h"

namespace ferrowire::net {

class Socket;

// Sees the bytes that cross a handler: Received with each chunk as it enters the input buffer
// (on the reading thread), Sent with each block just before it leaves (on the writing thread,
// in the order of sending; a block that then fails to leave has been seen all the same). Either
// may be empty. A callback may block (a throttle sleeps in it) but must not call the handler
// it is attached to. Exceptions it raises reach the reader or writer.
struct IOIntercept {
  std::function<void(const uint8_t* data, size_t size)> Received;
  std::function<void(const uint8_t* data, size_t size)> Sent;
};

// An intercept that limits the rate of both directions to bitsPerSecond (0 or less: no limit)
// by sleeping after each chunk for the time the chunk takes at that rate, then passes the chunk
// on to next (may be null), so a throttle can be chained before a traffic log.
std::shared_ptr<const IOIntercept> MakeThrottleIntercept(
    int64_t bitsPerSecond, std::shared_ptr<const IOIntercept> next = nullptr);

// The bytes that many handlers' write queues hold together: what a server keeps for peers
// that have not taken it yet. A shared block counts once however many queues hold it.
// Thread-safe.
class OutputBudget {
 public:
  explicit OutputBudget(int64_t limit) : Limit_(limit) {}
  void Add(int64_t count) { Used_ += count; }
  void Give(int64_t count) { Used_ -= count; }
  int64_t Used() const { return Used_.load(); }
  int64_t Limit() const { return Limit_.load(); }
  void SetLimit(int64_t limit) { Limit_ = limit; }
  bool Over() const { return Used_.load() > Limit_.load(); }

 private:
  std::atomic<int64_t> Limit_;
  std::atomic<int64_t> Used_{0};
};

// One block of bytes written to many handlers (a frame sent to many peers): queues hold it by
// reference, so it is kept once. The first queue that holds it charges its size to that
// queue's output budget; the block gives it back when the last holder lets it go.
//
// A writer that makes one block after another (a broadcast's frames) may link each to the
// next one (Link) before it queues the next anywhere: a queue that holds a block and then gets
// the block linked after it holds both as one piece, so a peer that lags behind many
// broadcasts holds one piece, not one per frame. A block keeps the blocks linked after it.
class SharedBlock {
 public:
  explicit SharedBlock(TBytes bytes) : Bytes_(std::move(bytes)) {}
  ~SharedBlock();
  SharedBlock(const SharedBlock&) = delete;
  SharedBlock& operator=(const SharedBlock&) = delete;
  const TBytes& Bytes() const { return Bytes_; }
  // Charges the block to budget unless a queue has charged it already.
  void Charge(const std::shared_ptr<OutputBudget>& budget) const
  {
    // Looked at before it is set: the queues after the first only read the flag, so the line
    // the bytes' senders read is not written again for every queue.
    if (!budget || Charged_.load(std::memory_order_acquire) || Charged_.exchange(true)) return;
    Budget_ = budget;
    budget->Add(static_cast<int64_t>(Bytes_.size()));
  }
  // Links next after before, once, before next is queued anywhere (nothing when before is gone
  // or already linked). One writer links its blocks at a time, in the order it makes them.
  static void Link(const std::weak_ptr<const SharedBlock>& before,
                   const std::shared_ptr<const SharedBlock>& next);
  // Whether next is the block linked after this one; any thread.
  bool LinkedTo(const SharedBlock* next) const
  {
    return next != nullptr && Linked_.load(std::memory_order_acquire) == next;
  }
  // The block linked after this one, read by a queue only once LinkedTo told it. Read under the
  // lock of links: a block's destructor takes the links of the blocks after it that nothing
  // else holds, and a sender that just let go of one of them read its link before.
  std::shared_ptr<const SharedBlock> Next() const;

 private:
  const TBytes Bytes_;
  mutable std::atomic<bool> Charged_{false};
  mutable std::shared_ptr<OutputBudget> Budget_;  // set once, by the first Charge
  // Set once, by Link, before Linked_; taken by the destructor. Both under the lock of links.
  mutable std::shared_ptr<const SharedBlock> Next_;
  mutable std::atomic<const SharedBlock*> Linked_{nullptr};
};

class IOHandler {
 public:
  static constexpr int NoLimit = -1;
  static constexpr size_t DefaultMaxLineLength = 16384;

  // What a wait for data ended with.
  enum class WaitResult {
    DataReceived,  // new bytes are in the input buffer
    TimedOut,      // nothing arrived in time
    PeerClosed,    // the peer ended the stream (now or earlier); nothing more will come
    Closed,        // this side closed the handler
    Pending        // an asynchronous transport asked for bytes: the step returns and runs again
  };

  IOHandler();
  virtual ~IOHandler();
  IOHandler(const IOHandler&) = delete;
  IOHandler& operator=(const IOHandler&) = delete;

  // ---- Settings
  // The time-out of ReadBytes and ReadLine (NoLimit by default; 0 is taken as NoLimit).
  void SetReadTimeout(int ms) { ReadTimeout_ = ms; }
  int ReadTimeout() const { return ReadTimeout_.load(); }
  // The longest line ReadLine accepts, terminator excluded.
  void SetMaxLineLength(size_t bytes) { MaxLineLength_ = bytes; }
  size_t MaxLineLength() const { return MaxLineLength_.load(); }
  // Replaces the intercept (null: none). Takes effect for the next chunk.
  void SetIntercept(std::shared_ptr<const IOIntercept> intercept);
  std::shared_ptr<const IOIntercept> Intercept() const;
  // Called once, on the closing thread, when the handler goes from open to closed (Close,
  // AbortiveClose, or a disconnection check after the peer's close). Set it before use.
  void SetOnClosed(std::function<void()> onClosed);

  // ---- State
  // Not yet closed on this side.
  bool Opened() const { return Opened_.load(); }
  // The peer has ended the stream (seen by a read or wait).
  bool PeerClosed() const { return PeerClosed_.load(); }
  // Open, and either the peer has not ended the stream or unread bytes remain.
  bool Connected() const;
  // Whether the connection is over: closed on this side, or the peer ended the stream and
  // (unless ignoreBuffer) no unread byte remains. In the peer's case an open handler is
  // closed now (OnClosed runs). With raise, an ended connection raises ConnectionClosedGracefully
  // (peer) or ClosedSocket (this side) instead of returning true.
  bool CheckDisconnected(bool raise = true, bool ignoreBuffer = false);
  // Closes the handler (the peer sees the end of the stream). Nothing when already closed.
  void Close();
  // Closes it so that the peer sees a reset, not an orderly end.
  void AbortiveClose();
  // Ends the sending direction: the peer sees the end of the stream while this side still
  // reads. Writes after it fail in the transport. What the write queue holds is sent first (by
  // another thread than the owner only as far as the transport takes it now). False when the
  // direction stays open: the handler is closed, or queued bytes could not go.
  bool ShutdownWrite();

  // ---- Addresses; the values at connection time, kept after the close ("" and 0 when the
  // transport has none).
  virtual std::string PeerIP() const { return {}; }
  virtual uint16_t PeerPort() const { return 0; }
  virtual std::string LocalIP() const { return {}; }
  virtual uint16_t LocalPort() const { return 0; }
  virtual IPVersion Version() const { return IPVersion::IPv4; }
  // The socket under the transport, for socket options; null for a transport without one.
  virtual Socket* GetSocket() { return nullptr; }
  // The application protocol an encrypting transport agreed on with the peer during its
  // handshake (ALPN); "" for a transport without one.
  virtual std::string ALPNProtocol() const { return {}; }

  // ---- Input
  // Waits up to timeoutMs for bytes from the source and moves what has arrived into the input
  // buffer (also when the buffer already holds bytes). Returns at once with PeerClosed once the
  // peer's end was seen, Closed once closed on this side. Raises SocketError on a reset. An
  // asynchronous transport returns at once (see its class).
  virtual WaitResult WaitForData(int timeoutMs);
  // True for a transport whose waits never block (see the head of this file).
  virtual bool Asynchronous() const { return false; }
  // Whether bytes came that are not in the input yet: an asynchronous transport's receive on
  // its way to a busy thread. A waiting transport moves what came in with WaitForData.
  virtual bool InputOnItsWay() { return false; }
  // Ends the reader's wait for data soon, from any thread: the wait answers TimedOut (with the
  // write queue enabled; without it the wait runs its time). An asynchronous transport runs
  // the connection's step once more.
  virtual void Nudge();
  // An asynchronous transport runs the step again after timeoutMs, without taking more bytes
  // meanwhile (the step returns, as after a Pending wait); others do nothing.
  virtual void PauseStep(int) {}
  size_t InputSize() const;
  bool InputIsEmpty() const { return InputSize() == 0; }
  // Drops the unread bytes and the buffer's memory.
  void ClearInput();
  // Whether the handler keeps the memory of its input buffer and of its read room once they
  // are emptied, up to MaxKeptInput each, where it otherwise lets an emptied buffer above a few
  // dozen KiB go. A connection read by a thread of its own that receives large messages one
  // after another then neither allocates, frees nor faults pages in for each read, and a read
  // that finds the buffer empty hands its bytes over without a copy. Off by default; the
  // reading thread turns it on, and lets the memory go (ReleaseKeptInput) once the connection
  // is idle.
  void SetKeepInput(bool keep) { KeepInput_ = keep; }
  // Memory is kept beyond what an emptied buffer keeps by default (reading thread).
  bool HoldsKeptInput() const;
  // Lets the kept memory go, as far as no unread byte lies in it (reading thread, outside a
  // wait).
  void ReleaseKeptInput();
  static constexpr size_t MaxKeptInput = 2 << 20;
  // A copy of up to maxCount unread bytes, left in the buffer.
  TBytes PeekInput(size_t maxCount = SIZE_MAX) const;
  // Calls visit with up to maxCount unread bytes where they lie (a std::span<const uint8_t>,
  // no copy) and returns what it returns. The span holds only during the call, which runs under
  // the input buffer's lock: visit must not call into the handler.
  template <class Visit>
  decltype(auto) VisitInput(size_t maxCount, Visit&& visit) const
  {
    std::lock_guard lock(InputMutex_);
    const size_t n = std::min(maxCount, Input_.size() - InputHead_);
    return std::forward<Visit>(visit)(std::span<const uint8_t>(Input_.data() + InputHead_, n));
  }
  // Takes up to maxCount unread bytes out of the buffer, without waiting.
  TBytes ExtractInput(size_t maxCount = SIZE_MAX);
  // As ExtractInput, appending the bytes to dest (no buffer of its own for a few bytes); the
  // count taken.
  size_t ExtractInputTo(TBytes& dest, size_t maxCount = SIZE_MAX);
  // Drops up to count unread bytes, as ExtractInput takes them, without a copy.
  void SkipInput(size_t count);
  // Takes one line out of the buffer, without waiting: true when the buffer held a whole line
  // ended by terminator; line gets it without the terminator (and, for the terminator "\n",
  // without a CR before it).
  bool ExtractLine(std::string& line, std::string_view terminator = "\n");
  // Reads exactly count bytes, appended to dest (or replacing it), waiting up to the read
  // time-out for the rest. Raises ReadTimeoutError, ConnectionClosedGracefully when the peer ends
  // the stream first, ClosedSocket, SocketError. Bytes of a failed read stay in the buffer.
  virtual void ReadBytes(TBytes& dest, size_t count, bool append = true);
  // Reads one line as ExtractLine, waiting up to the read time-out for it. Raises as
  // ReadBytes, and LineTooLong when more than MaxLineLength bytes come without a terminator.
  std::string ReadLine(std::string_view terminator = "\n");

  // ---- Output. While the write buffer is open, writes are collected and sent at a flush.
  // Raise ClosedSocket on a closed handler, SocketError when sending fails.
  void Write(const uint8_t* data, size_t size);
  void Write(const TBytes& bytes) { Write(bytes.data(), bytes.size()); }
  void Write(std::string_view text)
  {
    Write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }
  // The text followed by CR LF (an empty text writes an empty line).
  void WriteLine(std::string_view text = {});
  // Sends at once, past an open write buffer (bytes collected so far stay collected).
  void WriteDirect(const uint8_t* data, size_t size);
  void WriteDirect(const TBytes& bytes) { WriteDirect(bytes.data(), bytes.size()); }
  // As Write, taking the vector over where that saves a copy: what a write queue keeps of it
  // stays in it (bytes is then left empty); otherwise bytes is left as it was.
  void WriteTaking(TBytes& bytes);

  // Opens the write buffer (nothing when open).
  void OpenWriteBuffer();
  // Sends what was collected; the buffer stays open.
  void FlushWriteBuffer();
  // Sends what was collected and closes the buffer; it is closed even when the send fails.
  void CloseWriteBuffer();
  // Drops what was collected; the buffer stays open.
  void ClearWriteBuffer();
  // Drops what was collected and closes the buffer.
  void CancelWriteBuffer();
  bool WriteBufferOpened() const;
  size_t WriteBufferSize() const;

  // Sends count bytes of the file at path from offset as the transport's own file send, in
  // order with the other writes, returning once they are out. False, with nothing sent, when the
  // transport has none (or an intercept must see the bytes): the caller writes them itself.
  // Raises as Write, and Exception when the file cannot be read.
  // Here: a transport with a file send and a write queue (SupportsFileSend) queues the file as
  // one piece, read by the kernel from the page cache, and the owner sends until it is out;
  // other threads, and an open write buffer, get false.
  virtual bool WriteFileFrom(const std::string& path, int64_t offset, int64_t count);

  // Writes a block that other handlers write too, whole. With a write queue another thread
  // than the owner only queues it by reference and wakes the owner, which sends it; otherwise
  // (and while the write buffer is open) as Write.
  void WriteShared(const std::shared_ptr<const SharedBlock>& block);
  // As WriteShared, except that another thread than the owner only queues the block (by
  // reference) and neither sends nor wakes the owner: the caller hands the handler to
  // FlushQueued (a SendPool) when this answers true, that is when the queue was empty before.
  // False when the block went out as WriteShared sends it (or nothing was due).
  bool QueueShared(const std::shared_ptr<const SharedBlock>& block);
  // Sends what the transport takes now of the write queue, from any thread; when something
  // stays queued, the owner is woken to send it as the peer takes it. Never raises: a failure
  // is left for the owner, which is woken to find it.
  void FlushQueued();

  // ---- Write queue
  // Queues what the transport does not take at once; a queue whose peer takes nothing for
  // stallMs (NoLimit: never) drops the connection. Progress is what the peer acknowledged where
  // the socket tells it (bytes the kernel took and still holds are not progress), else what
  // the transport took. A write from another thread drops the connection when the queue would
  // pass QueueBurstFactor times limitBytes, or pass limitBytes while the output budget is
  // spent; the owner's own writes wait while the queue is past limitBytes. The calling thread
  // becomes the owner. False (and nothing changes) when the transport has no write queue.
  bool EnableWriteQueue(size_t limitBytes, int stallMs);
  static constexpr size_t QueueBurstFactor = 8;
  // While the queue drains, the peer's acknowledgements are looked at once per this many ms
  // (and always before a stall is decided).
  static constexpr int AckLookMs = 50;
  // The budget the queued bytes count against with other handlers' (null: none). Set before
  // the first write.
  void SetOutputBudget(std::shared_ptr<OutputBudget> budget);
  bool WriteQueueEnabled() const { return QueueOn_.load(); }
  // The calling thread is the write queue's owner (false without a write queue).
  bool IsWriteQueueOwnerThread() const { return QueueOn_.load() && IsWriteQueueOwner(); }
  // Bytes queued and not yet sent.
  size_t QueuedBytes() const;
  // The same without waiting for the lock: the count as last changed, so bytes a send on another
  // thread is passing to the socket still count.
  size_t QueuedBytesSeen() const { return QueuedNow_.load(); }
  // The pieces the queue holds (a run of linked shared blocks counts once).
  size_t QueuedPieces() const;
  // Why the queue dropped the connection; empty while it did not.
  std::string WriteFailure() const;
  // The failure the owner found itself (a stall), handed out once; empty otherwise. A failure
  // found by a writer was raised to that writer instead.
  std::string TakeOwnerWriteFailure();

 protected:
  // ---- The transport's primitives.
  // Waits up to timeoutMs (NoLimit: no limit) for bytes and appends everything that can be
  // read now to chunk. Returns DataReceived (chunk not empty), TimedOut, PeerClosed (end of
  // stream and nothing read in this call) or Closed (CloseSource was called). Raises on a
  // transport failure. Called by one thread at a time.
  virtual WaitResult ReadFromSource(TBytes& chunk, int timeoutMs) = 0;
  // Sends every byte or raises (ClosedSocket after CloseSource). Called by one thread at a time.
  virtual void WriteToSource(const uint8_t* data, size_t size) = 0;
  // Closes the transport, abortively or not; ends a ReadFromSource or WriteToSource in
  // progress on another thread. Called once.
  virtual void CloseSource(bool abortive) = 0;
  // Ends the sending direction of the transport; nothing here.
  virtual void ShutdownSource() {}

  // ---- What a transport with a write queue supplies (SupportsWriteQueue true).
  enum class SourceEvent { Readable, Writable, Woken, TimedOut, Closed };
  virtual bool SupportsWriteQueue() const { return false; }
  // Sends what the transport takes now, without waiting; returns the count.
  virtual size_t WriteToSourceNow(const uint8_t* data, size_t size);
  // As WriteToSourceNow for several pieces in order, as far as the transport takes them now
  // (each only once the one before went whole); here, the first piece alone. At most
  // MaxGatherParts pieces.
  virtual size_t WriteGatherNow(std::span<const std::span<const uint8_t>> parts);
  static constexpr size_t MaxGatherParts = 64;
  // Whether the transport sends the bytes of a file itself, as they lie in the file
  // (SendFileToSourceNow); only with a write queue.
  virtual bool SupportsFileSend() const { return false; }
  // Sends up to size bytes of the open file from offset, what the transport takes now without
  // waiting; returns the count (0: nothing now). Raises as WriteToSourceNow, and SocketError
  // when the file ends before.
  virtual size_t SendFileToSourceNow(int file, int64_t offset, size_t size);
  // Waits for readable (read), writable (write), a WakeSource or the time-out.
  virtual SourceEvent WaitSource(bool read, bool write, int timeoutMs);
  // Ends a WaitSource in progress or the next one. Any thread.
  virtual void WakeSource() {}
  // What the peer has acknowledged of the socket's bytes, and whether it has all the kernel
  // held; false when the transport cannot tell (WriteMutex_ held).
  virtual bool PeerAcknowledged(int64_t& acked, bool& caughtUp);
  // Whether the calling thread is the write queue's owner: here, the thread that enabled it.
  virtual bool IsWriteQueueOwner() const;

  // ---- For an asynchronous transport.
  // Appends bytes that arrived to the input buffer (through the intercept).
  void AppendInput(const uint8_t* data, size_t size);
  // The peer ended the stream.
  void SetPeerClosed() { PeerClosed_ = true; }
  // Sends what the transport takes now of the write queue; a queue that has sent nothing for
  // the stall time drops the connection. Returns the ms until the stall time of what stays
  // queued runs out, or NoLimit when nothing stays queued (or the queue has failed).
  int DrainWriteQueue();
  // Runs step under the write lock with the count of bytes queued now, so that a transport that
  // sends bytes of its own (a file) places them between the writes before and after. The step
  // must not write through this handler.
  void UnderWriteLock(const std::function<void(size_t queued)>& step);
  // The stall time the write queue was enabled with (NoLimit: none, or no queue).
  int WriteQueueStallMs() const;
  // Bytes of the transport's own went out: the stall time of what is queued starts again.
  void NoteWriteProgress();

 private:
  void CloseHandler(bool abortive);
  // Drops count unread bytes (InputMutex_ held; count at most what is unread).
  void DropInput(size_t count);
  // Waits up to timeoutMs on the source and appends its chunk (ReadMutex_ held).
  WaitResult Fill(int timeoutMs);
  // Sends data through the intercept, or queues it (lock holds WriteMutex_); with owned (the
  // vector data lies in), what is queued stays in that vector, taken over.
  void SendBlock(std::unique_lock<std::mutex>& lock, const uint8_t* data, size_t size,
                 TBytes* owned = nullptr);
  // One wait on the source and its chunk (ReadMutex_ held).
  WaitResult FillOnce(int timeoutMs);
  // FillOnce into the kept room (KeepInput_; ReadMutex_ held).
  WaitResult FillKept(int timeoutMs);
  // Fill with a write queue: sends what is queued while it waits.
  WaitResult FillQueued(int timeoutMs);
  // Sends what the transport takes now (WriteMutex_ held); true when the queue is empty.
  bool DrainNow();
  // Whether the queue holds no piece (WriteMutex_ held).
  bool QueueEmpty() const { return QueueHead_ == Queue_.size(); }
  // Appends bytes to the queue (WriteMutex_ held): a copy of data, the shared block, or the
  // last size bytes of owned, taken over.
  void Enqueue(const uint8_t* data, size_t size, std::shared_ptr<const SharedBlock> block,
               TBytes* owned = nullptr);
  // Queues a shared block for the owner to send (WriteMutex_ held, the queue in use): through
  // the intercept and the queue's bound; true when the queue was empty before it.
  bool EnqueueShared(const std::shared_ptr<const SharedBlock>& block);
  // Checks the queue's bounds for a write of size bytes from a thread other than the owner
  // (WriteMutex_ held); past one, fails the queue and raises.
  void CheckQueueRoom(size_t size);
  // Takes a newer acknowledgement as progress (WriteMutex_ held); aRecentWillDo: not when the
  // socket was looked at less than AckLookMs ago.
  void NotePeerProgress(bool aRecentWillDo = false);
  // The owner sends until at most keep bytes are queued, waiting within the stall time (lock
  // holds WriteMutex_ and is let go while waiting). Raises on a stall.
  // With file, it stops as well once that file's piece has left the queue.
  struct QueuedFile;
  void DrainUntil(std::unique_lock<std::mutex>& lock, size_t keep,
                  const std::weak_ptr<QueuedFile>* file = nullptr);
  // Empties the queue and lets go of its memory (WriteMutex_ held).
  void DropQueue();
  // Drops the queue for reason and closes abortively (WriteMutex_ held).
  void FailQueue(const std::string& reason, bool byOwner);
  bool IsOwner() const { return IsWriteQueueOwner(); }
  // Milliseconds until the stall time of a non-empty queue runs out (NoLimit: none), looking
  // at the peer's acknowledgements first; capped so that waits look again well before the
  // stall time ends.
  int StallLeft();
  // Raises for a read that cannot get more bytes (ReadMutex_ held).
  [[noreturn]] void RaiseReadEnd(WaitResult result);

  std::atomic<bool> Opened_{true};
  std::atomic<bool> Nudged_{false};  // a Nudge the wait for data has not taken yet
  std::atomic<bool> PeerClosed_{false};
  std::atomic<int> ReadTimeout_{NoLimit};
  std::atomic<size_t> MaxLineLength_{DefaultMaxLineLength};

  std::mutex ReadMutex_;  // one reader of the source at a time
  mutable std::mutex InputMutex_;
  TBytes Input_;  // under InputMutex_: unread bytes from InputHead_ on
  size_t InputHead_ = 0;
  std::atomic<bool> KeepInput_{false};
  TBytes Room_;                      // under ReadMutex_: the kept read room (KeepInput_)
  std::atomic<size_t> RoomKept_{0};  // Room_'s capacity, for a look without ReadMutex_

  mutable std::mutex WriteMutex_;
  bool WriteBufferOpen_ = false;  // under WriteMutex_
  TBytes WriteBuffer_;            // under WriteMutex_

  std::atomic<bool> QueueOn_{false};
  std::thread::id Owner_;  // set once, with QueueOn_
  size_t QueueLimit_ = 0;  // set once, with QueueOn_
  int StallMs_ = NoLimit;  // set once, with QueueOn_
  // An open file whose bytes from Offset on are queued; closed with its last holder.
  struct QueuedFile {
    int Descriptor = -1;
    int64_t Offset = 0;
    size_t Size = 0;
    QueuedFile() = default;
    QueuedFile(const QueuedFile&) = delete;
    QueuedFile& operator=(const QueuedFile&) = delete;
    ~QueuedFile();
  };
  // A queued piece: a copy of its own, a run of linked shared blocks (Shared up to Last, each
  // the Next of the one before) or a file (its bytes are neither in memory nor charged to the
  // output budget), sent from Head on (in Shared, for a run; RunLeft counts the bytes of the
  // run's blocks after Shared).
  struct QueuePiece {
    TBytes Own;
    std::shared_ptr<const SharedBlock> Shared;
    const SharedBlock* Last = nullptr;
    size_t RunLeft = 0;
    std::shared_ptr<QueuedFile> File;
    size_t Head = 0;
    const TBytes& Bytes() const { return Shared ? Shared->Bytes() : Own; }
    size_t Left() const { return (File ? File->Size : Bytes().size()) - Head + RunLeft; }
    bool Charged() const { return !Shared && !File; }
  };
  // Takes up to count sent bytes off the head piece; the count taken.
  size_t TakeSent(QueuePiece& piece, size_t count);
  // Under WriteMutex_: the pieces from QueueHead_ on. The vector keeps a few pieces' room once
  // emptied, so a queue that fills and empties for every broadcast allocates nothing, and a
  // connection that never queued holds nothing.
  std::vector<QueuePiece> Queue_;
  size_t QueueHead_ = 0;
  size_t Queued_ = 0;  // under WriteMutex_
  // Queued_ as last changed, for a look without the lock.
  std::atomic<size_t> QueuedNow_{0};
  // Under WriteMutex_: the part of Queued_ that files hold; the bounds of other threads' writes
  // count memory, so they leave it out.
  size_t QueuedFileBytes_ = 0;
  std::shared_ptr<OutputBudget> OutputBudget_;  // set before use
  // Under WriteMutex_: the peer's acknowledgements as last seen (-1: not yet), when they last
  // moved, whether the last look found them still, and whether the socket tells them at all.
  int64_t Acknowledged_ = -1;
  std::chrono::steady_clock::time_point AckedAt_;
  bool Frozen_ = false;
  bool AckKnown_ = true;
  std::chrono::steady_clock::time_point AckLookedAt_;  // under WriteMutex_: the last look
  std::chrono::steady_clock::time_point Progress_;     // under WriteMutex_: last progress
  std::string Failure_;                                // under WriteMutex_
  bool OwnerFailure_ = false;                          // under WriteMutex_

  mutable std::mutex HookMutex_;
  std::shared_ptr<const IOIntercept> Intercept_;  // under HookMutex_
  // Whether Intercept_ is set: a handler without one sends and receives without taking the
  // lock for it.
  std::atomic<bool> HasIntercept_{false};
  std::function<void()> OnClosed_;  // under HookMutex_
};

}  // namespace ferrowire::net
