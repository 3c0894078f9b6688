/*
 * Serves files by path from a lock-guarded map of whole small files and a second map of open
 * descriptors for larger ones, with a per-thread memory of the last hit in front of both. Lookup
 * tries the thread's memory first, then the map, which is trusted without a stat until the recheck
 * interval passes, then a stat that confirms the stamp, hands a large file to DoOpen, or reads the
 * file anew. Generation_ advances when an entry is dropped or replaced or all are cleared, which
 * makes every thread's memory of this cache stale at once. OpenFileStream reads an OpenFile with
 * positioned reads, so the streams sharing one descriptor never move a shared file offset.
 */
#include "platform/rtl/FileCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "platform/rtl/Clock.h"
#include "platform/rtl/Exceptions.h"

namespace ferrowire::rtl {

namespace {

// Both fields must match: the same second with a different nanosecond counts as a change.
bool SameTime(const timespec& a, const timespec& b)
{
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The whole file behind aFd, whose stat says aSize octets; false when it could not be read.
bool ReadWhole(int aFd, size_t aSize, TBytes& aContent)
{
  // Sized from fstat; a read that meets the end early leaves fewer octets after the final resize,
  // and Lookup then sees the size differ from the stamp and does not keep the content.
  aContent.resize(aSize);
  size_t got = 0;
  while (got < aSize) {
    const ssize_t n = ::read(aFd, aContent.data() + got, aSize - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;  // shrunk meanwhile: its times have moved, the next lookup reads again
    got += static_cast<size_t>(n);
  }
  aContent.resize(got);
  return true;
}

// Starts at 1, so a thread whose memory still holds Cache 0 never matches any cache.
std::atomic<uint64_t> NextCacheId{1};

// The last kept file a thread found, for its next lookup of the same path. Found again, the
// content is handed out through a reference count of the thread's own (Local, which holds the
// cache's): every thread counting on the one count of the shared buffer would make its cache
// line travel between the cores on every reply.
struct ThreadMemory {
  uint64_t Cache = 0;
  uint64_t Generation = 0;
  // The entry's own CheckedAt, not the time of the lookup, so the thread's memory expires together
  // with the entry's recheck interval.
  uint64_t CheckedAt = 0;
  std::string Path;
  // Weak, so the memory alone does not keep alive a buffer that the cache and every reply have let
  // go.
  std::weak_ptr<const TBytes> Content;
  // Null until the first hit through the memory builds it; every Remember resets it, releasing the
  // previous file.
  std::shared_ptr<const TBytes> Local;
};
// One memory per thread shared by all caches: lookups that alternate between two caches overwrite
// each other's memory.
thread_local ThreadMemory tlsMemory;

}  // namespace

SmallFileCache::Stamp::Stamp(const struct stat& aStat)
    : Device(static_cast<uint64_t>(aStat.st_dev)),
      Inode(static_cast<uint64_t>(aStat.st_ino)),
      Size(aStat.st_size),
      Modified(aStat.st_mtim),
      Changed(aStat.st_ctim)
{}

// All five fields must match; a change to metadata alone, which moves the change time, also counts
// as a different file.
bool SmallFileCache::Stamp::Same(const struct stat& aStat) const
{
  return Device == static_cast<uint64_t>(aStat.st_dev) &&
         Inode == static_cast<uint64_t>(aStat.st_ino) && Size == aStat.st_size &&
         SameTime(Modified, aStat.st_mtim) && SameTime(Changed, aStat.st_ctim);
}

OpenFile::~OpenFile()
{
  ::close(Descriptor_);
}

size_t OpenFileStream::Read(void* buffer, size_t count)
{
  // Bounded by the size recorded when the file was opened: with Size 100, Position 90 and count
  // 64, want is 10.
  const int64_t left = File_->Size() - Position_;
  if (left <= 0 || count == 0) return 0;
  const size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(count)));
  for (;;) {
    const ssize_t n = ::pread(File_->Descriptor(), buffer, want, Position_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw StreamError("Cannot read the file");
    // A file that shrank gives a short read, and pread then returns 0, which ends the stream.
    Position_ += n;
    return static_cast<size_t>(n);
  }
}

size_t OpenFileStream::ReadPieces(std::span<const std::span<uint8_t>> pieces)
{
  size_t total = 0;
  size_t piece = 0;   // the first piece not yet full
  size_t within = 0;  // octets of it already read
  while (piece < pieces.size()) {
    const int64_t left = File_->Size() - Position_;
    if (left <= 0) break;
    // The pieces still to fill, cut at the file's size.
    std::array<iovec, 64> vectors{};
    size_t count = 0;
    int64_t asked = 0;
    // Starts at the current piece past the octets it already holds, and stops at 64 vectors or
    // once the file's remaining octets are covered.
    for (size_t i = piece; i < pieces.size() && count < vectors.size() && asked < left; ++i) {
      const size_t skip = i == piece ? within : 0;
      const size_t size = static_cast<size_t>(
          std::min<int64_t>(static_cast<int64_t>(pieces[i].size() - skip), left - asked));
      // Pieces with no room left are skipped.
      if (size == 0) continue;
      vectors[count++] = iovec{pieces[i].data() + skip, size};
      asked += static_cast<int64_t>(size);
    }
    // No remaining piece has room: step past the current one so the outer loop reaches its end.
    if (count == 0) {
      ++piece;
      within = 0;
      continue;
    }
    const ssize_t n = ::preadv(File_->Descriptor(), vectors.data(), static_cast<int>(count),
                               static_cast<off_t>(Position_));
    // Piece and within have not moved, so the retry builds the same vectors.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw StreamError("Cannot read the file");
    if (n == 0) break;  // shrunk meanwhile
    Position_ += n;
    total += static_cast<size_t>(n);
    // Past the pieces filled.
    size_t got = static_cast<size_t>(n);
    // With pieces of 10 and 20 octets, within 4 and n 15: the first piece needs 6, leaving 9, so
    // piece becomes 1 and within 9.
    while (got > 0 && piece < pieces.size()) {
      const size_t room = pieces[piece].size() - within;
      if (got < room) {
        within += got;
        got = 0;
      } else {
        got -= room;
        ++piece;
        within = 0;
      }
    }
  }
  return total;
}

// Write and SetSize raise StreamError: the stream only reads.
size_t OpenFileStream::Write(const void*, size_t)
{
  throw StreamError("Stream is read-only");
}

int64_t OpenFileStream::Seek(int64_t offset, SeekOrigin origin)
{
  // Measured against the size recorded at open, not the current size on disk.
  Position_ = SeekTarget(Position_, File_->Size(), offset, origin);
  return Position_;
}

void OpenFileStream::SetSize(int64_t)
{
  throw StreamError("Stream is read-only");
}

// A negative aRecheckMs becomes 0, and since the unsigned difference is then never below it, every
// lookup stats the file.
SmallFileCache::SmallFileCache(size_t aMaxFileSize, size_t aMaxTotalSize, int aSettleSeconds,
                               int aRecheckMs, size_t aMaxOpenFiles)
    : MaxFileSize_(aMaxFileSize),
      MaxTotalSize_(aMaxTotalSize),
      SettleSeconds_(aSettleSeconds),
      RecheckMs_(static_cast<uint64_t>(std::max(0, aRecheckMs))),
      MaxOpenFiles_(aMaxOpenFiles),
      Id_(NextCacheId.fetch_add(1))
{}

void SmallFileCache::Remember(const std::string& aPath, uint64_t aCheckedAt, uint64_t aGeneration,
                              const std::shared_ptr<const TBytes>& aContent) const
{
  // Replaces whatever the thread remembered, from any cache.
  ThreadMemory& memory = tlsMemory;
  memory.Cache = Id_;
  memory.Generation = aGeneration;
  memory.CheckedAt = aCheckedAt;
  memory.Path.assign(aPath);
  memory.Content = aContent;
  memory.Local.reset();
}

void SmallFileCache::SetClocks(std::function<uint64_t()> aMonotonicMs,
                               std::function<int64_t()> aWallSeconds)
{
  Clock_ = std::move(aMonotonicMs);
  WallClock_ = std::move(aWallSeconds);
}

uint64_t SmallFileCache::Now() const
{
  return Clock_ ? Clock_() : MonotonicMs();
}

int64_t SmallFileCache::WallSeconds() const
{
  // Whole seconds only, compared at the settling check with the file's second fields.
  if (WallClock_) return WallClock_();
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec);
}

SmallFileCache::Found SmallFileCache::Lookup(const std::string& aPath,
                                             std::shared_ptr<const TBytes>& aContent)
{
  // No aOpen, so a file too large to keep comes back as Found::Stream.
  return Lookup(aPath, aContent, nullptr);
}

SmallFileCache::Found SmallFileCache::DoOpen(const std::string& aPath, const struct stat& aStat,
                                             uint64_t aNow, std::shared_ptr<const OpenFile>& aOpen)
{
  {
    LockGuard lock(Lock_);
    // Reused only while the stat taken by Lookup still matches the stamp of the descriptor kept.
    if (const auto at = Open_.find(aPath); at != Open_.end() && at->second.Disk.Same(aStat)) {
      at->second.CheckedAt = aNow;
      aOpen = at->second.File;
      return Found::Open;
    }
  }
  const int fd = ::open(aPath.c_str(), O_RDONLY | O_CLOEXEC);
  // The caller gets Stream and meets the open's error itself.
  if (fd < 0) return Found::Stream;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Found::Stream;
  }
  // What is kept is what the descriptor is: a file replaced between the stat and the open is
  // looked at again at the next recheck.
  OpenEntry entry;
  entry.Disk = Stamp(st);
  entry.CheckedAt = aNow;
  // The size comes from fstat of the descriptor, not from aStat.
  entry.File = std::make_shared<const OpenFile>(fd, st.st_size);
  aOpen = entry.File;
  LockGuard lock(Lock_);
  ++Opens_;
  // A new path in a full map clears it: with 64 entries and a limit of 64 it drops to one. A path
  // already present is replaced in place, and descriptors close as their last streams let go.
  if (Open_.size() >= MaxOpenFiles_ && Open_.find(aPath) == Open_.end()) Open_.clear();
  Open_.insert_or_assign(aPath, std::move(entry));
  return Found::Open;
}

SmallFileCache::Found SmallFileCache::Lookup(const std::string& aPath,
                                             std::shared_ptr<const TBytes>& aContent,
                                             std::shared_ptr<const OpenFile>* aOpen)
{
  // Cleared first, so every path that returns without setting them leaves them null.
  aContent.reset();
  if (aOpen != nullptr) aOpen->reset();
  const uint64_t now = Now();
  // With aMaxOpenFiles 0, large files come back as Stream even when aOpen is given.
  const bool opens = aOpen != nullptr && MaxOpenFiles_ > 0;
  {
    ThreadMemory& memory = tlsMemory;
    // With CheckedAt 5000 and RecheckMs_ 1000, a lookup at 5999 is answered here and one at 6000
    // goes on; the acquire load sees the generation bumped by any drop.
    if (memory.Cache == Id_ && memory.Generation == Generation_.load(std::memory_order_acquire) &&
        now - memory.CheckedAt < RecheckMs_ && memory.Path == aPath) {
      if (!memory.Local) {
        if (std::shared_ptr<const TBytes> content = memory.Content.lock()) {
          const TBytes* bytes = content.get();
          // Aliasing pointer whose deleter drops only the captured reference: replies copy this
          // thread's own count, not the shared buffer's.
          memory.Local = std::shared_ptr<const TBytes>(
              bytes, [keep = std::move(content)](const TBytes*) mutable { keep.reset(); });
        }
      }
      // The buffer is gone once the cache and every holder have let it go; the lookup then falls
      // through to the map.
      if (memory.Local) {
        aContent = memory.Local;
        return Found::Cached;
      }
    }
  }
  bool kept = false;
  {
    LockGuard lock(Lock_);
    const auto at = Entries_.find(aPath);
    if (at != Entries_.end()) {
      // Within the interval the map is trusted without a stat, and the thread remembers the
      // entry's own CheckedAt.
      if (now - at->second.CheckedAt < RecheckMs_) {
        aContent = at->second.Content;
        Remember(aPath, at->second.CheckedAt, Generation_.load(std::memory_order_relaxed),
                 aContent);
        return Found::Cached;
      }
      // Present but stale: the stat below decides whether it still holds.
      kept = true;
      ++Rechecks_;
    }
  }
  struct stat st {};
  // stat follows symbolic links, and directories, devices and the like count as not regular.
  const bool regular = ::stat(aPath.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (!regular || static_cast<uint64_t>(st.st_size) > MaxFileSize_) {
    if (opens) {
      if (regular) return DoOpen(aPath, st, now, *aOpen);
      // Gone: no longer served open.
      LockGuard lock(Lock_);
      // No regular file any more, so no descriptor is kept for it.
      Open_.erase(aPath);
    }
    if (kept) {
      // Gone or grown past the bound: not served from here any more.
      LockGuard lock(Lock_);
      if (const auto at = Entries_.find(aPath); at != Entries_.end()) {
        Total_ -= at->second.Content->size();
        Entries_.erase(at);
        Generation_.fetch_add(1, std::memory_order_release);
      }
    }
    // None only when the stat failed or found something not regular.
    return regular ? Found::Stream : Found::None;
  }
  if (opens) {
    // Small now: read and kept as the others, no longer open.
    LockGuard lock(Lock_);
    Open_.erase(aPath);
  }
  if (kept) {
    LockGuard lock(Lock_);
    const auto at = Entries_.find(aPath);
    // Unchanged on disk: its interval starts again without reading.
    if (at != Entries_.end() && at->second.Disk.Same(st)) {
      at->second.CheckedAt = now;
      aContent = at->second.Content;
      Remember(aPath, now, Generation_.load(std::memory_order_relaxed), aContent);
      return Found::Cached;
    }
  }
  // The times that key the content are those of the file opened, taken before it is read:
  // a change during the read moves them, and the next lookup reads again.
  const int fd = ::open(aPath.c_str(), O_RDONLY | O_CLOEXEC);
  // The file vanished or cannot be opened since the stat: the caller reads it and meets the error.
  if (fd < 0) return Found::Stream;
  Entry entry;
  auto content = std::make_shared<TBytes>();
  // Checked again on the descriptor, since the file may have grown or been replaced since the
  // stat.
  const bool read = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                    static_cast<uint64_t>(st.st_size) <= MaxFileSize_ &&
                    ReadWhole(fd, static_cast<size_t>(st.st_size), *content);
  ::close(fd);
  // A failed fstat, read or size check hands the file back to the caller as Stream.
  if (!read) return Found::Stream;
  entry.Disk = Stamp(st);
  entry.Content = content;
  entry.CheckedAt = now;
  aContent = std::move(content);
  // With SettleSeconds_ 2, a wall clock of 1000 and times of 999 and 998 give 1, which is below 2,
  // so the content is served but not kept; at 1001 it would be kept.
  const bool settled =
      WallSeconds() - static_cast<int64_t>(std::max(st.st_mtim.tv_sec, st.st_ctim.tv_sec)) >=
      SettleSeconds_;
  LockGuard lock(Lock_);
  ++Reads_;
  // The old entry goes whether or not the new content is kept, so an unsettled file leaves no
  // stale entry behind.
  if (const auto old = Entries_.find(aPath); old != Entries_.end()) {
    Total_ -= old->second.Content->size();
    Entries_.erase(old);
    Generation_.fetch_add(1, std::memory_order_release);
  }
  // Not kept: not yet settled, or the read got fewer octets than fstat reported. The content is
  // still handed out, and no thread remembers it.
  if (!settled || entry.Content->size() != static_cast<size_t>(entry.Disk.Size))
    return Found::Cached;
  // With the default limit of 8388608 octets, a Total_ of 8380000 and 20000 new octets gives
  // 8400000, which is over the limit: everything is dropped first.
  if (Total_ + entry.Content->size() > MaxTotalSize_ || Entries_.size() >= 4096) {
    Entries_.clear();
    Total_ = 0;
    Generation_.fetch_add(1, std::memory_order_release);
  }
  Total_ += entry.Content->size();
  // A fresh read is not remembered by the thread: its next lookup finds the entry in the map.
  Entries_.emplace(aPath, std::move(entry));
  return Found::Cached;
}

uint64_t SmallFileCache::Reads() const
{
  LockGuard lock(Lock_);
  return Reads_;
}

uint64_t SmallFileCache::Rechecks() const
{
  LockGuard lock(Lock_);
  return Rechecks_;
}

uint64_t SmallFileCache::Opens() const
{
  LockGuard lock(Lock_);
  return Opens_;
}

// Open descriptors go too; buffers and files that replies or thread memories still hold stay alive
// until those let go.
void SmallFileCache::Clear()
{
  LockGuard lock(Lock_);
  Entries_.clear();
  Total_ = 0;
  Open_.clear();
  Generation_.fetch_add(1, std::memory_order_release);
}

}  // namespace ferrowire::rtl
