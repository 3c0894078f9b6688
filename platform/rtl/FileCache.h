#pragma once
// Small files read whole and kept while they stay the same on disk. Every lookup costs one
// stat of the path: a file whose device, inode, size, modification or change time differs from
// what was read is read again, so a file rewritten, replaced or renamed over is never served
// stale. A file changed in the last aSettleSeconds (whole seconds of the clock) before it was
// read is served but not kept: file times advance in coarse ticks, and a second write in the
// same tick could leave them equal.

#include <cstddef>
#include <cstdint>
#include <ctime>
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
                          int aSettleSeconds = 2);

  enum class Found {
    None,    // no regular file at the path
    Cached,  // aContent holds the file's content (from the cache or read now)
    Stream,  // a regular file too large to keep, or one this cache could not open: the caller
             // reads it itself (and meets its errors)
  };
  Found Lookup(const std::string& aPath, std::shared_ptr<const TBytes>& aContent);

  // Files read from disk so far (cache misses).
  uint64_t Reads() const;
  void Clear();

 private:
  struct Entry {
    uint64_t Device = 0;
    uint64_t Inode = 0;
    int64_t Size = 0;
    timespec Modified{};
    timespec Changed{};
    std::shared_ptr<const TBytes> Content;
  };

  const size_t MaxFileSize_;
  const size_t MaxTotalSize_;
  const int SettleSeconds_;
  mutable Mutex Lock_;
  std::unordered_map<std::string, Entry> Entries_ FERROWIRE_GUARDED_BY(Lock_);
  size_t Total_ FERROWIRE_GUARDED_BY(Lock_) = 0;
  uint64_t Reads_ FERROWIRE_GUARDED_BY(Lock_) = 0;
};

}  // namespace ferrowire::rtl
