#pragma once
// Small files read whole and kept while they stay the same on disk. A kept file is served
// without a system call; it is looked at again (one stat of the path) when it was last looked
// at aRecheckMs or more before: a file whose device, inode, size, modification or change time
// then differs from what was read is read again, and a file gone is no longer served. So a
// file rewritten, replaced, renamed over or deleted is served as it was for at most aRecheckMs.
// A path not kept (missing, too large, not settled) costs a stat on every lookup. A file
// changed in the last aSettleSeconds (whole seconds of the clock) before it was read is served
// but not kept: file times advance in coarse ticks, and a second write in the same tick could
// leave them equal.
//
// The content handed out is one immutable buffer shared by every holder: a reply that holds it
// keeps it alive after the cache let it go. Lookup may be called from any thread. Each thread
// remembers the last file it found kept (with the time it was last known unchanged); while that
// time is recent and the cache's entries have not changed since, the same path is answered
// without the cache's lock. A thread that found its file so holds it until its next lookup of
// another file, a later one, or its end: at most one file (of at most aMaxFileSize octets) per
// thread beyond what the cache keeps.

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "platform/rtl/ThreadSafety.h"
#include "platform/rtl/Types.h"

namespace ferrowire::rtl {

class SmallFileCache {
 public:
  // aMaxFileSize: the largest file kept; aMaxTotalSize: the octets kept at most (when full,
  // the cache starts over, as it does past 4096 files).
  explicit SmallFileCache(size_t aMaxFileSize = 65536, size_t aMaxTotalSize = 8u << 20,
                          int aSettleSeconds = 2, int aRecheckMs = 1000);

  enum class Found {
    None,    // no regular file at the path
    Cached,  // aContent holds the file's content (from the cache or read now)
    Stream,  // a regular file too large to keep, or one this cache could not open: the caller
             // reads it itself (and meets its errors)
  };
  Found Lookup(const std::string& aPath, std::shared_ptr<const TBytes>& aContent);

  // Files read from disk so far (cache misses).
  uint64_t Reads() const;
  // Kept files looked at again on disk so far.
  uint64_t Rechecks() const;
  void Clear();
  // The clocks (a test sets its own before the first lookup): the monotonic milliseconds that
  // time the rechecks (rtl::MonotonicMs when null) and the wall-clock seconds that file times
  // are held against for the settling (the real time when null).
  void SetClocks(std::function<uint64_t()> aMonotonicMs, std::function<int64_t()> aWallSeconds);

 private:
  struct Entry {
    uint64_t Device = 0;
    uint64_t Inode = 0;
    int64_t Size = 0;
    timespec Modified{};
    timespec Changed{};
    // When the file was last found unchanged on disk (ms of the clock).
    uint64_t CheckedAt = 0;
    std::shared_ptr<const TBytes> Content;
  };

  // Found kept: remembered by the calling thread for its next lookup.
  void Remember(const std::string& aPath, uint64_t aCheckedAt, uint64_t aGeneration,
                const std::shared_ptr<const TBytes>& aContent) const;
  uint64_t Now() const;
  int64_t WallSeconds() const;

  const size_t MaxFileSize_;
  const size_t MaxTotalSize_;
  const int SettleSeconds_;
  const uint64_t RecheckMs_;
  std::function<uint64_t()> Clock_;
  std::function<int64_t()> WallClock_;
  // Tells the caches apart in the threads' memories (an address may be reused).
  const uint64_t Id_;
  // Advances whenever an entry is added, replaced or dropped.
  std::atomic<uint64_t> Generation_{0};
  mutable Mutex Lock_;
  std::unordered_map<std::string, Entry> Entries_ FERROWIRE_GUARDED_BY(Lock_);
  size_t Total_ FERROWIRE_GUARDED_BY(Lock_) = 0;
  uint64_t Reads_ FERROWIRE_GUARDED_BY(Lock_) = 0;
  uint64_t Rechecks_ FERROWIRE_GUARDED_BY(Lock_) = 0;
};

}  // namespace ferrowire::rtl
