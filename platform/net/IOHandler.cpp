#include "platform/net/IOHandler.h"

#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/net/NetErrors.h"
#include "platform/net/Socket.h"
#include "platform/rtl/Clock.h"

namespace ferrowire::net {
namespace {

using Clock = std::chrono::steady_clock;

// The most an emptied input buffer keeps of its memory.
constexpr size_t KeptInputCapacity = 64 * 1024;

[[noreturn]] void RaiseLineTooLong(size_t limit)
{
  throw LineTooLong(texts::LineTooLong + std::to_string(limit) + " bytes.");
}

// The largest read room a thread keeps for its next read.
constexpr size_t SpareRoom = 4096;

// Milliseconds left until deadline for a time-out of limitMs (NoLimit stays NoLimit).
int Remaining(int limitMs, Clock::time_point deadline)
{
  if (limitMs < 0) return IOHandler::NoLimit;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

std::shared_ptr<const IOIntercept> MakeThrottleIntercept(int64_t bitsPerSecond,
                                                         std::shared_ptr<const IOIntercept> next)
{
  auto delay = [bitsPerSecond](size_t size) {
    if (bitsPerSecond > 0 && size > 0) {
      rtl::SleepMs(static_cast<int64_t>(size) * 8 * 1000 / bitsPerSecond);
    }
  };
  auto intercept = std::make_shared<IOIntercept>();
  intercept->Received = [delay, next](const uint8_t* data, size_t size) {
    if (next && next->Received) next->Received(data, size);
    delay(size);
  };
  intercept->Sent = [delay, next](const uint8_t* data, size_t size) {
    delay(size);
    if (next && next->Sent) next->Sent(data, size);
  };
  return intercept;
}

namespace {

// Orders a link with the end of the blocks around it: a block nothing holds but the one before
// it is let go by that one's destructor while a writer may look for it to link after it.
std::mutex& LinkLock()
{
  static std::mutex lock;
  return lock;
}

}  // namespace

SharedBlock::~SharedBlock()
{
  if (Budget_) Budget_->Give(static_cast<int64_t>(Bytes_.size()));
  // Nothing links after a block that is going (a link holds the block it links after).
  if (!Next_) return;
  // The blocks linked after this one that nothing else holds go with it, one after the other
  // (not each from the destructor of the one before, which a long chain would take deep). Each
  // is let go with its link already taken, so its destructor does not come back here.
  std::shared_ptr<const SharedBlock> next;
  std::lock_guard lock(LinkLock());
  next = std::move(Next_);
  while (next && next.use_count() == 1) {
    std::shared_ptr<const SharedBlock> after = std::move(next->Next_);
    next = std::move(after);
  }
  // What stays held by others goes after the lock (declared before it): its count only drops.
}

std::shared_ptr<const SharedBlock> SharedBlock::Next() const
{
  std::lock_guard lock(LinkLock());
  return Next_;
}

void SharedBlock::Link(const std::weak_ptr<const SharedBlock>& before,
                       const std::shared_ptr<const SharedBlock>& next)
{
  std::shared_ptr<const SharedBlock> held;
  {
    std::lock_guard lock(LinkLock());
    held = before.lock();
    if (!held || !next || held == next || held->Linked_.load() != nullptr) return;
    held->Next_ = next;
    held->Linked_.store(next.get(), std::memory_order_release);
  }
  // held may be the last holder: it goes after the lock.
}

IOHandler::IOHandler() = default;

IOHandler::~IOHandler() = default;

void IOHandler::SetIntercept(std::shared_ptr<const IOIntercept> intercept)
{
  std::lock_guard lock(HookMutex_);
  Intercept_ = std::move(intercept);
  HasIntercept_ = Intercept_ != nullptr;
}

std::shared_ptr<const IOIntercept> IOHandler::Intercept() const
{
  if (!HasIntercept_.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lock(HookMutex_);
  return Intercept_;
}

void IOHandler::SetOnClosed(std::function<void()> onClosed)
{
  std::lock_guard lock(HookMutex_);
  OnClosed_ = std::move(onClosed);
}

bool IOHandler::Connected() const
{
  if (!Opened_) return false;
  return !PeerClosed_ || InputSize() > 0;
}

bool IOHandler::CheckDisconnected(bool raise, bool ignoreBuffer)
{
  if (PeerClosed_ && (ignoreBuffer || InputSize() == 0)) {
    Close();
    if (raise) throw ConnectionClosedGracefully(texts::ClosedGracefully);
    return true;
  }
  if (!Opened_) {
    if (raise) throw ClosedSocket(texts::SocketClosed);
    return true;
  }
  return false;
}

void IOHandler::Close()
{
  if (QueueOn_ && Opened_) {
    std::unique_lock lock(WriteMutex_);
    try {
      if (IsOwner()) {
        DrainUntil(lock, 0);
      } else {
        DrainNow();
      }
    } catch (...) {
      // Closed below all the same.
    }
    DropQueue();
  }
  CloseHandler(false);
}

void IOHandler::AbortiveClose()
{
  CloseHandler(true);
}

bool IOHandler::ShutdownWrite()
{
  if (!Opened_) return false;
  std::unique_lock lock(WriteMutex_);
  if (QueueOn_) {
    // What is queued goes first; another thread's shutdown must not cut it off.
    try {
      if (IsOwner()) {
        DrainUntil(lock, 0);
      } else {
        DrainNow();
      }
    } catch (...) {
      return false;
    }
    if (Queued_ > 0) return false;
  }
  ShutdownSource();
  return true;
}

void IOHandler::CloseHandler(bool abortive)
{
  if (!Opened_.exchange(false)) return;
  CloseSource(abortive);
  std::function<void()> onClosed;
  {
    std::lock_guard lock(HookMutex_);
    onClosed = OnClosed_;
  }
  if (onClosed) onClosed();
}

IOHandler::WaitResult IOHandler::FillQueued(int timeoutMs)
{
  // The first wait is the whole time, so a wait that ends with bytes reads the clock once.
  const auto deadline =
      timeoutMs > 0 ? Clock::now() + std::chrono::milliseconds(timeoutMs) : Clock::time_point{};
  for (bool first = true;; first = false) {
    if (!Opened_) return WaitResult::Closed;
    if (PeerClosed_) return WaitResult::PeerClosed;
    int wait = timeoutMs <= 0 || first ? timeoutMs : Remaining(timeoutMs, deadline);
    bool pending;
    {
      std::unique_lock lock(WriteMutex_);
      if (!Failure_.empty()) return WaitResult::Closed;
      pending = !DrainNow();
      if (pending) {
        const int left = StallLeft();
        if (left == 0) {
          FailQueue(texts::WriteStalled, true);
          return WaitResult::Closed;
        }
        if (left >= 0 && (wait < 0 || left < wait)) wait = left;
      }
    }
    switch (WaitSource(true, pending, wait)) {
      case SourceEvent::Closed:
        return WaitResult::Closed;
      case SourceEvent::Readable: {
        const WaitResult result = FillOnce(0);
        if (result != WaitResult::TimedOut) return result;
        break;
      }
      case SourceEvent::Woken:
        if (Nudged_.exchange(false)) return WaitResult::TimedOut;
        break;
      case SourceEvent::Writable:
      case SourceEvent::TimedOut:
        break;
    }
    if (timeoutMs == 0 || (timeoutMs > 0 && Clock::now() >= deadline)) {
      return WaitResult::TimedOut;
    }
  }
}

IOHandler::WaitResult IOHandler::Fill(int timeoutMs)
{
  if (QueueOn_) {
    try {
      return FillQueued(timeoutMs);
    } catch (...) {
      std::lock_guard lock(WriteMutex_);
      DropQueue();
      throw;
    }
  }
  return FillOnce(timeoutMs);
}

IOHandler::WaitResult IOHandler::FillOnce(int timeoutMs)
{
  if (!Opened_) return WaitResult::Closed;
  if (PeerClosed_) return WaitResult::PeerClosed;
  if (KeepInput_) return FillKept(timeoutMs);
  // A read's room is the thread's from its last read when that was small: a connection that
  // reads a request at a time allocates none for each. Taken out while in use, so a read that
  // runs inside this one (from a hook) has its own.
  thread_local TBytes spare;
  struct Room {
    TBytes Bytes;
    ~Room()
    {
      if (Bytes.capacity() > SpareRoom) return;
      Bytes.clear();
      spare = std::move(Bytes);
    }
  } room{std::move(spare)};
  TBytes& chunk = room.Bytes;
  chunk.clear();
  const WaitResult result = ReadFromSource(chunk, timeoutMs);
  if (result == WaitResult::PeerClosed) PeerClosed_ = true;
  if (result == WaitResult::Closed || !Opened_) return WaitResult::Closed;
  if (result != WaitResult::DataReceived || chunk.empty()) return result;
  AppendInput(chunk.data(), chunk.size());
  return WaitResult::DataReceived;
}

IOHandler::WaitResult IOHandler::FillKept(int timeoutMs)
{
  // The handler's own room, kept between reads; a read that finds the input buffer empty
  // swaps it in whole, and the buffer's memory becomes the next read's room.
  struct Keep {
    IOHandler& Handler;
    ~Keep()
    {
      TBytes& room = Handler.Room_;
      if (room.capacity() > MaxKeptInput) TBytes().swap(room);
      room.clear();
      Handler.RoomKept_ = room.capacity();
    }
  } keep{*this};
  TBytes& chunk = Room_;
  chunk.clear();
  const WaitResult result = ReadFromSource(chunk, timeoutMs);
  if (result == WaitResult::PeerClosed) PeerClosed_ = true;
  if (result == WaitResult::Closed || !Opened_) return WaitResult::Closed;
  if (result != WaitResult::DataReceived || chunk.empty()) return result;
  if (const auto intercept = Intercept(); intercept && intercept->Received) {
    intercept->Received(chunk.data(), chunk.size());
  }
  std::lock_guard lock(InputMutex_);
  if (InputHead_ == Input_.size()) {
    Input_.swap(chunk);
    InputHead_ = 0;
  } else {
    Input_.insert(Input_.end(), chunk.begin(), chunk.end());
  }
  return WaitResult::DataReceived;
}

bool IOHandler::HoldsKeptInput() const
{
  if (RoomKept_ > KeptInputCapacity) return true;
  std::lock_guard lock(InputMutex_);
  return InputHead_ == Input_.size() && Input_.capacity() > KeptInputCapacity;
}

void IOHandler::ReleaseKeptInput()
{
  {
    std::lock_guard lock(ReadMutex_);
    TBytes().swap(Room_);
    RoomKept_ = 0;
  }
  std::lock_guard lock(InputMutex_);
  if (InputHead_ != Input_.size() || Input_.capacity() <= KeptInputCapacity) return;
  TBytes().swap(Input_);
  InputHead_ = 0;
}

void IOHandler::AppendInput(const uint8_t* data, size_t size)
{
  if (size == 0) return;
  if (const auto intercept = Intercept(); intercept && intercept->Received) {
    intercept->Received(data, size);
  }
  std::lock_guard lock(InputMutex_);
  if (InputHead_ == Input_.size()) {
    Input_.clear();
    InputHead_ = 0;
  }
  Input_.insert(Input_.end(), data, data + size);
}

void IOHandler::Nudge()
{
  Nudged_ = true;
  WakeSource();
}

IOHandler::WaitResult IOHandler::WaitForData(int timeoutMs)
{
  std::lock_guard lock(ReadMutex_);
  return Fill(timeoutMs);
}

size_t IOHandler::InputSize() const
{
  std::lock_guard lock(InputMutex_);
  return Input_.size() - InputHead_;
}

void IOHandler::ClearInput()
{
  std::lock_guard lock(InputMutex_);
  TBytes().swap(Input_);
  InputHead_ = 0;
}

TBytes IOHandler::PeekInput(size_t maxCount) const
{
  std::lock_guard lock(InputMutex_);
  const size_t n = std::min(maxCount, Input_.size() - InputHead_);
  return TBytes(Input_.begin() + static_cast<ptrdiff_t>(InputHead_),
                Input_.begin() + static_cast<ptrdiff_t>(InputHead_ + n));
}

TBytes IOHandler::ExtractInput(size_t maxCount)
{
  TBytes result;
  ExtractInputTo(result, maxCount);
  return result;
}

size_t IOHandler::ExtractInputTo(TBytes& dest, size_t maxCount)
{
  std::lock_guard lock(InputMutex_);
  const size_t n = std::min(maxCount, Input_.size() - InputHead_);
  dest.insert(dest.end(), Input_.begin() + static_cast<ptrdiff_t>(InputHead_),
              Input_.begin() + static_cast<ptrdiff_t>(InputHead_ + n));
  DropInput(n);
  return n;
}

void IOHandler::SkipInput(size_t count)
{
  std::lock_guard lock(InputMutex_);
  DropInput(std::min(count, Input_.size() - InputHead_));
}

void IOHandler::DropInput(size_t count)
{
  InputHead_ += count;
  if (InputHead_ == Input_.size()) {
    // An empty buffer keeps little: an idle connection holds no megabyte of past input.
    if (Input_.capacity() > (KeepInput_ ? MaxKeptInput : KeptInputCapacity)) {
      TBytes().swap(Input_);
    } else {
      Input_.clear();
    }
    InputHead_ = 0;
  } else if (InputHead_ > 65536 && InputHead_ > Input_.size() / 2) {
    Input_.erase(Input_.begin(), Input_.begin() + static_cast<ptrdiff_t>(InputHead_));
    InputHead_ = 0;
  }
}

bool IOHandler::ExtractLine(std::string& line, std::string_view terminator)
{
  if (terminator.empty()) terminator = "\n";
  std::lock_guard lock(InputMutex_);
  const auto begin = Input_.begin() + static_cast<ptrdiff_t>(InputHead_);
  const auto found = std::search(begin, Input_.end(), terminator.begin(), terminator.end());
  if (found == Input_.end()) return false;
  auto end = found;
  if (terminator == "\n" && end != begin && *(end - 1) == '\r') --end;
  line.assign(begin, end);
  InputHead_ = static_cast<size_t>(found - Input_.begin()) + terminator.size();
  if (InputHead_ == Input_.size()) {
    Input_.clear();
    InputHead_ = 0;
  }
  return true;
}

void IOHandler::RaiseReadEnd(WaitResult result)
{
  switch (result) {
    case WaitResult::TimedOut:
      throw ReadTimeoutError(texts::ReadTimedOut);
    case WaitResult::PeerClosed:
      throw ConnectionClosedGracefully(texts::ClosedGracefully);
    default:
      throw ClosedSocket(texts::SocketClosed);
  }
}

void IOHandler::ReadBytes(TBytes& dest, size_t count, bool append)
{
  std::lock_guard lock(ReadMutex_);
  const int limit = ReadTimeout_ > 0 ? ReadTimeout_.load() : NoLimit;
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(limit, 0));
  while (InputSize() < count) {
    const WaitResult result = Fill(Remaining(limit, deadline));
    if (result != WaitResult::DataReceived) RaiseReadEnd(result);
  }
  if (!append) dest.clear();
  ExtractInputTo(dest, count);
}

std::string IOHandler::ReadLine(std::string_view terminator)
{
  if (terminator.empty()) terminator = "\n";
  std::lock_guard lock(ReadMutex_);
  const int limit = ReadTimeout_ > 0 ? ReadTimeout_.load() : NoLimit;
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(limit, 0));
  const size_t maxLength = MaxLineLength_;
  std::string line;
  for (;;) {
    if (ExtractLine(line, terminator)) {
      if (line.size() > maxLength) {
        RaiseLineTooLong(maxLength);
      }
      return line;
    }
    if (InputSize() > maxLength + terminator.size()) {
      RaiseLineTooLong(maxLength);
    }
    const WaitResult result = Fill(Remaining(limit, deadline));
    if (result != WaitResult::DataReceived) RaiseReadEnd(result);
  }
}

void IOHandler::SendBlock(std::unique_lock<std::mutex>& lock, const uint8_t* data, size_t size,
                          TBytes* owned)
{
  if (size == 0) return;
  if (!Opened_) throw ClosedSocket(texts::SocketClosed);
  if (const auto intercept = Intercept(); intercept && intercept->Sent) intercept->Sent(data, size);
  if (!QueueOn_) {
    WriteToSource(data, size);
    return;
  }
  if (!Failure_.empty()) throw SocketError(Failure_, EPIPE);
  if (Queued_ == 0) {
    const size_t sent = WriteToSourceNow(data, size);
    if (sent == size) return;
    data += sent;
    size -= sent;
  }
  const bool owner = IsOwner();
  if (!owner) CheckQueueRoom(size);
  const bool wasEmpty = Queued_ == 0;
  Enqueue(data, size, nullptr, owned);
  if (owner) {
    if (Queued_ > QueueLimit_) DrainUntil(lock, QueueLimit_);
  } else if (wasEmpty) {
    WakeSource();
  }
}

void IOHandler::WriteShared(const std::shared_ptr<const SharedBlock>& block)
{
  if (!block) return;
  const TBytes& bytes = block->Bytes();
  std::unique_lock lock(WriteMutex_);
  if (!QueueOn_ || WriteBufferOpen_ || IsOwner()) {
    if (WriteBufferOpen_) {
      if (!Opened_) throw ClosedSocket(texts::SocketClosed);
      WriteBuffer_.insert(WriteBuffer_.end(), bytes.begin(), bytes.end());
      return;
    }
    SendBlock(lock, bytes.data(), bytes.size());
    return;
  }
  // The owner sends it: a writer to many peers only queues.
  if (EnqueueShared(block)) WakeSource();
}

bool IOHandler::EnqueueShared(const std::shared_ptr<const SharedBlock>& block)
{
  const TBytes& bytes = block->Bytes();
  if (bytes.empty()) return false;
  if (!Opened_) throw ClosedSocket(texts::SocketClosed);
  if (const auto intercept = Intercept(); intercept && intercept->Sent) {
    intercept->Sent(bytes.data(), bytes.size());
  }
  if (!Failure_.empty()) throw SocketError(Failure_, EPIPE);
  CheckQueueRoom(bytes.size());
  const bool wasEmpty = Queued_ == 0;
  Enqueue(nullptr, bytes.size(), block);
  return wasEmpty;
}

bool IOHandler::QueueShared(const std::shared_ptr<const SharedBlock>& block)
{
  if (!block) return false;
  {
    std::unique_lock lock(WriteMutex_);
    if (QueueOn_ && !WriteBufferOpen_ && !IsOwner()) return EnqueueShared(block);
  }
  WriteShared(block);
  return false;
}

void IOHandler::FlushQueued()
{
  bool wake = false;
  {
    std::lock_guard lock(WriteMutex_);
    if (Queued_ == 0 || !Failure_.empty()) return;
    try {
      wake = !DrainNow();
    } catch (...) {
      wake = true;  // the owner's own send meets the failure and ends the connection
    }
  }
  if (wake) WakeSource();
}

void IOHandler::CheckQueueRoom(size_t size)
{
  const size_t after = Queued_ - QueuedFileBytes_ + size;
  const size_t burst =
      QueueLimit_ > SIZE_MAX / QueueBurstFactor ? SIZE_MAX : QueueLimit_ * QueueBurstFactor;
  size_t bound = 0;
  if (after > burst) {
    bound = burst;
  } else if (after > QueueLimit_ && OutputBudget_ && OutputBudget_->Over()) {
    bound = QueueLimit_;
  } else {
    return;
  }
  FailQueue(texts::WriteQueueFull + std::to_string(bound) + " bytes.", false);
  throw SocketError(Failure_, EPIPE);
}

void IOHandler::Enqueue(const uint8_t* data, size_t size, std::shared_ptr<const SharedBlock> block,
                        TBytes* owned)
{
  if (Queued_ == 0) {
    // A peer frozen since its last acknowledgement stays frozen while the kernel takes more.
    Progress_ = Frozen_ ? AckedAt_ : Clock::now();
  }
  if (block) {
    block->Charge(OutputBudget_);
    if (!QueueEmpty() && Queue_.back().Shared && Queue_.back().Last->LinkedTo(block.get())) {
      // The block linked after the run's last: the run takes it in.
      Queue_.back().Last = block.get();
      Queue_.back().RunLeft += size;
    } else {
      QueuePiece piece;
      piece.Last = block.get();
      piece.Shared = std::move(block);
      Queue_.push_back(std::move(piece));
    }
  } else {
    if (OutputBudget_) OutputBudget_->Add(static_cast<int64_t>(size));
    constexpr size_t Joined = 64 * 1024;  // small writes share a piece up to this size
    if (owned != nullptr && size > Joined / 4) {
      // Large enough to be worth a piece of its own: the vector itself, sent from where the
      // transport stopped.
      QueuePiece piece;
      piece.Head = owned->size() - size;
      piece.Own = std::move(*owned);
      owned->clear();
      Queue_.push_back(std::move(piece));
    } else {
      if (QueueEmpty() || !Queue_.back().Charged() || Queue_.back().Own.size() + size > Joined) {
        Queue_.emplace_back();
      }
      Queue_.back().Own.insert(Queue_.back().Own.end(), data, data + size);
    }
  }
  Queued_ += size;
  QueuedNow_.store(Queued_);
}

bool IOHandler::PeerAcknowledged(int64_t& acked, bool& caughtUp)
{
  Socket* socket = GetSocket();
  if (socket == nullptr) return false;
  bool known = false;
  socket->UseHandle([&](int fd) {
    tcp_info info{};
    socklen_t length = sizeof(info);
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(tcp_info, tcpi_notsent_bytes) + sizeof(info.tcpi_notsent_bytes)) {
      return;
    }
    acked = static_cast<int64_t>(info.tcpi_bytes_acked);
    caughtUp = info.tcpi_unacked == 0 && info.tcpi_notsent_bytes == 0;
    known = true;
  });
  return known;
}

void IOHandler::NotePeerProgress(bool aRecentWillDo)
{
  // A look at the socket is a system call: while the queue drains, one per look interval does,
  // as the stall time is only measured in those steps. A look to decide a stall is never
  // skipped.
  const Clock::time_point now = Clock::now();
  if (aRecentWillDo && AckLookedAt_ + std::chrono::milliseconds(AckLookMs) > now) return;
  AckLookedAt_ = now;
  int64_t acked = 0;
  bool caughtUp = false;
  if (!PeerAcknowledged(acked, caughtUp)) {
    AckKnown_ = false;
    return;
  }
  // A peer that has taken all the kernel held keeps up, whatever the count says.
  if (acked != Acknowledged_ || caughtUp) {
    Acknowledged_ = acked;
    AckedAt_ = now;
    Progress_ = AckedAt_;
    Frozen_ = false;
  } else {
    Frozen_ = true;
  }
}

bool IOHandler::DrainNow()
{
  bool sent = false;
  std::span<const uint8_t> parts[MaxGatherParts];
  while (!QueueEmpty()) {
    size_t n = 0;
    const QueuePiece& head = Queue_[QueueHead_];
    if (head.File && head.Left() > 0) {
      // A file goes by itself, from where it lies.
      n = SendFileToSourceNow(head.File->Descriptor,
                              head.File->Offset + static_cast<int64_t>(head.Head), head.Left());
      if (n == 0) break;
      QueuedFileBytes_ -= n;
    } else {
      // The pieces in memory waiting before the next file go out together, as far as the
      // transport takes them.
      size_t count = 0;
      for (size_t i = QueueHead_; i < Queue_.size() && count < MaxGatherParts; ++i) {
        const QueuePiece& piece = Queue_[i];
        if (piece.File) break;
        if (!piece.Shared) {
          if (piece.Left() > 0) parts[count++] = {piece.Own.data() + piece.Head, piece.Left()};
          continue;
        }
        // A run: each of its blocks is a part.
        size_t head = piece.Head;
        for (const SharedBlock* block = piece.Shared.get(); count < MaxGatherParts;
             block = block->Next().get()) {
          const TBytes& bytes = block->Bytes();
          if (head < bytes.size()) parts[count++] = {bytes.data() + head, bytes.size() - head};
          head = 0;
          if (block == piece.Last) break;
        }
      }
      n = count == 0 ? 0 : WriteGatherNow({parts, count});
      if (count > 0 && n == 0) break;
    }
    sent = sent || n > 0;
    while (!QueueEmpty()) {
      QueuePiece& piece = Queue_[QueueHead_];
      const size_t taken = TakeSent(piece, n);
      Queued_ -= taken;
      QueuedNow_.store(Queued_);
      n -= taken;
      if (piece.Charged() && OutputBudget_ && taken > 0) {
        OutputBudget_->Give(static_cast<int64_t>(taken));
      }
      if (piece.Left() > 0) break;
      // The piece lets go of its bytes now; the room it took is reused once the queue empties,
      // or given back here when the sent pieces are most of the vector.
      piece = QueuePiece();
      if (++QueueHead_ >= 64 && QueueHead_ * 2 >= Queue_.size()) {
        Queue_.erase(Queue_.begin(), Queue_.begin() + static_cast<ptrdiff_t>(QueueHead_));
        QueueHead_ = 0;
      }
    }
  }
  if (QueueEmpty()) {
    DropQueue();
    // A peer found frozen is looked at again once it has everything.
    if (Frozen_) NotePeerProgress();
    return true;
  }
  // What stays queued waits on the peer: the kernel taking bytes is progress only where the
  // socket cannot tell what the peer acknowledged.
  if (AckKnown_) {
    NotePeerProgress(true);
    if (!AckKnown_ && sent) Progress_ = Clock::now();
  } else if (sent) {
    Progress_ = Clock::now();
  }
  return false;
}

size_t IOHandler::TakeSent(QueuePiece& piece, size_t count)
{
  if (!piece.Shared || piece.Shared.get() == piece.Last) {
    const size_t taken = std::min(count, piece.Left());
    piece.Head += taken;
    return taken;
  }
  // A run lets go of each block once it is sent: the next block becomes its head.
  size_t taken = 0;
  while (taken < count) {
    const size_t size = piece.Shared->Bytes().size();
    const size_t step = std::min(count - taken, size - piece.Head);
    piece.Head += step;
    taken += step;
    if (piece.Head < size || piece.Shared.get() == piece.Last) break;
    std::shared_ptr<const SharedBlock> next = piece.Shared->Next();
    piece.RunLeft -= next->Bytes().size();
    piece.Shared = std::move(next);
    piece.Head = 0;
  }
  return taken;
}

void IOHandler::DropQueue()
{
  if (OutputBudget_) {
    for (size_t i = QueueHead_; i < Queue_.size(); ++i) {
      if (Queue_[i].Charged()) OutputBudget_->Give(static_cast<int64_t>(Queue_[i].Left()));
    }
  }
  // A few pieces' room is kept for the next use; a queue that grew long lets go of it.
  constexpr size_t KeptPieces = 16;
  if (Queue_.capacity() > KeptPieces) {
    std::vector<QueuePiece>().swap(Queue_);
  } else {
    Queue_.clear();
  }
  QueueHead_ = 0;
  Queued_ = 0;
  QueuedNow_.store(0);
  QueuedFileBytes_ = 0;
}

int IOHandler::StallLeft()
{
  if (Queued_ == 0 || StallMs_ < 0) return NoLimit;
  if (AckKnown_) NotePeerProgress(true);
  int left = Remaining(StallMs_, Progress_ + std::chrono::milliseconds(StallMs_));
  if (left == 0 && AckKnown_) {
    // The stall is decided on a fresh look.
    NotePeerProgress(false);
    left = Remaining(StallMs_, Progress_ + std::chrono::milliseconds(StallMs_));
  }
  // Looked at again in steps, so that a peer frozen since its last acknowledgement is dropped
  // close to the stall time after it.
  const int step = std::max(50, StallMs_ / 8);
  return std::min(left, step);
}

void IOHandler::FailQueue(const std::string& reason, bool byOwner)
{
  if (Failure_.empty()) {
    Failure_ = reason;
    OwnerFailure_ = byOwner;
  }
  DropQueue();
  CloseHandler(true);
}

void IOHandler::DrainUntil(std::unique_lock<std::mutex>& lock, size_t keep,
                           const std::weak_ptr<QueuedFile>* file)
{
  for (;;) {
    if (!Failure_.empty()) throw SocketError(Failure_, EPIPE);
    if (!Opened_) throw ClosedSocket(texts::SocketClosed);
    DrainNow();
    if (Queued_ <= keep || (file != nullptr && file->expired())) return;
    const int left = StallLeft();
    if (left == 0) {
      FailQueue(texts::WriteStalled, true);
      throw SocketError(Failure_, ETIMEDOUT);
    }
    lock.unlock();
    SourceEvent event;
    try {
      event = WaitSource(false, true, left);
    } catch (...) {
      lock.lock();
      throw;
    }
    lock.lock();
    if (event == SourceEvent::Closed) throw ClosedSocket(texts::SocketClosed);
  }
}

bool IOHandler::IsWriteQueueOwner() const
{
  return std::this_thread::get_id() == Owner_;
}

int IOHandler::DrainWriteQueue()
{
  std::lock_guard lock(WriteMutex_);
  if (!Failure_.empty() || !Opened_) return NoLimit;
  try {
    if (DrainNow()) return NoLimit;
  } catch (const NetError& e) {
    FailQueue(e.Message, true);
    return NoLimit;
  }
  const int left = StallLeft();
  if (left == 0) {
    FailQueue(texts::WriteStalled, true);
    return NoLimit;
  }
  return left;
}

void IOHandler::UnderWriteLock(const std::function<void(size_t queued)>& step)
{
  std::lock_guard lock(WriteMutex_);
  step(Queued_);
}

int IOHandler::WriteQueueStallMs() const
{
  return QueueOn_ ? StallMs_ : NoLimit;
}

void IOHandler::NoteWriteProgress()
{
  std::lock_guard lock(WriteMutex_);
  if (Queued_ > 0) Progress_ = Clock::now();
}

IOHandler::QueuedFile::~QueuedFile()
{
  if (Descriptor >= 0) ::close(Descriptor);
}

bool IOHandler::WriteFileFrom(const std::string& path, int64_t offset, int64_t count)
{
  if (!SupportsFileSend() || !QueueOn_ || !IsOwner() || offset < 0 || count < 0) return false;
  if (const auto intercept = Intercept(); intercept && intercept->Sent) return false;
  {
    std::lock_guard lock(WriteMutex_);
    if (WriteBufferOpen_) return false;
  }
  if (!Opened_) throw ClosedSocket(texts::SocketClosed);
  if (count == 0) return true;
  auto file = std::make_shared<QueuedFile>();
  file->Descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info {};
  if (file->Descriptor < 0 || ::fstat(file->Descriptor, &info) != 0) {
    throw Exception("Cannot open file \"" + path + "\": " + std::strerror(errno));
  }
  // A file shorter than asked is found before anything of it goes out.
  if (info.st_size < offset || info.st_size - offset < count) {
    throw Exception(texts::FileEnded);
  }
  file->Offset = offset;
  file->Size = static_cast<size_t>(count);
  std::unique_lock lock(WriteMutex_);
  if (!Failure_.empty()) throw SocketError(Failure_, EPIPE);
  // The file takes its place behind what is queued; what is written later queues behind it.
  if (Queued_ == 0) Progress_ = Frozen_ ? AckedAt_ : Clock::now();
  QueuePiece piece;
  piece.File = file;
  Queue_.push_back(std::move(piece));
  Queued_ += file->Size;
  QueuedNow_.store(Queued_);
  QueuedFileBytes_ += file->Size;
  const std::weak_ptr<QueuedFile> out = file;
  file.reset();
  try {
    DrainUntil(lock, 0, &out);
  } catch (...) {
    DropQueue();
    throw;
  }
  return true;
}

size_t IOHandler::SendFileToSourceNow(int, int64_t, size_t)
{
  throw NetError("The transport has no file send.");
}

void IOHandler::SetOutputBudget(std::shared_ptr<OutputBudget> budget)
{
  std::lock_guard lock(WriteMutex_);
  OutputBudget_ = std::move(budget);
}

bool IOHandler::EnableWriteQueue(size_t limitBytes, int stallMs)
{
  if (!SupportsWriteQueue()) return false;
  std::lock_guard lock(WriteMutex_);
  Owner_ = std::this_thread::get_id();
  QueueLimit_ = limitBytes;
  StallMs_ = stallMs <= 0 ? NoLimit : stallMs;
  QueueOn_ = true;
  return true;
}

size_t IOHandler::QueuedBytes() const
{
  std::lock_guard lock(WriteMutex_);
  return Queued_;
}

size_t IOHandler::QueuedPieces() const
{
  std::lock_guard lock(WriteMutex_);
  return Queue_.size() - QueueHead_;
}

std::string IOHandler::WriteFailure() const
{
  std::lock_guard lock(WriteMutex_);
  return Failure_;
}

std::string IOHandler::TakeOwnerWriteFailure()
{
  std::lock_guard lock(WriteMutex_);
  if (!OwnerFailure_) return {};
  OwnerFailure_ = false;
  return Failure_;
}

size_t IOHandler::WriteToSourceNow(const uint8_t* data, size_t size)
{
  WriteToSource(data, size);
  return size;
}

size_t IOHandler::WriteGatherNow(std::span<const std::span<const uint8_t>> parts)
{
  return parts.empty() ? 0 : WriteToSourceNow(parts.front().data(), parts.front().size());
}

IOHandler::SourceEvent IOHandler::WaitSource(bool, bool write, int)
{
  return write ? SourceEvent::Writable : SourceEvent::Readable;
}

void IOHandler::Write(const uint8_t* data, size_t size)
{
  std::unique_lock lock(WriteMutex_);
  if (WriteBufferOpen_) {
    if (!Opened_) throw ClosedSocket(texts::SocketClosed);
    WriteBuffer_.insert(WriteBuffer_.end(), data, data + size);
    return;
  }
  SendBlock(lock, data, size);
}

void IOHandler::WriteTaking(TBytes& bytes)
{
  std::unique_lock lock(WriteMutex_);
  if (WriteBufferOpen_) {
    if (!Opened_) throw ClosedSocket(texts::SocketClosed);
    WriteBuffer_.insert(WriteBuffer_.end(), bytes.begin(), bytes.end());
    return;
  }
  SendBlock(lock, bytes.data(), bytes.size(), &bytes);
}

void IOHandler::WriteLine(std::string_view text)
{
  std::string line;
  line.reserve(text.size() + 2);
  line.append(text).append("\r\n");
  Write(line);
}

void IOHandler::WriteDirect(const uint8_t* data, size_t size)
{
  std::unique_lock lock(WriteMutex_);
  SendBlock(lock, data, size);
}

void IOHandler::OpenWriteBuffer()
{
  std::lock_guard lock(WriteMutex_);
  WriteBufferOpen_ = true;
}

void IOHandler::FlushWriteBuffer()
{
  std::unique_lock lock(WriteMutex_);
  TBytes pending;
  pending.swap(WriteBuffer_);
  SendBlock(lock, pending.data(), pending.size());
}

void IOHandler::CloseWriteBuffer()
{
  std::unique_lock lock(WriteMutex_);
  TBytes pending;
  pending.swap(WriteBuffer_);
  WriteBufferOpen_ = false;
  SendBlock(lock, pending.data(), pending.size());
}

void IOHandler::ClearWriteBuffer()
{
  std::lock_guard lock(WriteMutex_);
  WriteBuffer_.clear();
}

void IOHandler::CancelWriteBuffer()
{
  std::lock_guard lock(WriteMutex_);
  WriteBuffer_.clear();
  WriteBufferOpen_ = false;
}

bool IOHandler::WriteBufferOpened() const
{
  std::lock_guard lock(WriteMutex_);
  return WriteBufferOpen_;
}

size_t IOHandler::WriteBufferSize() const
{
  std::lock_guard lock(WriteMutex_);
  return WriteBuffer_.size();
}

}  // namespace ferrowire::net
