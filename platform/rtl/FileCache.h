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
//
// Files too large to keep may be kept open instead (a lookup that asks for them): the
// descriptor and the file's metadata, for at most aMaxOpenFiles paths (when full, that list
// starts over). Every lookup of such a file costs the one stat of its path that a file not
// kept costs, which tells whether it is still the file opened (device, inode, size,
// modification and change time): then it is handed out without being opened again, else it
// is opened anew, or no longer served when gone. Its content is never held: it is read from
// the descriptor as it is sent. A descriptor is closed when the last holder (the cache, or a
// reply reading it) lets it go.

#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "platform/rtl/Streams.h"
#include "platform/rtl/ThreadSafety.h"
#include "platform/rtl/Types.h"

namespace ferrowire::rtl {

// A regular file kept open for reading: its descriptor, closed with the last holder, and its
// size when it was last looked at.
class OpenFile {
 public:
  OpenFile(int aDescriptor, int64_t aSize) : Descriptor_(aDescriptor), Size_(aSize) {}
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int Descriptor() const { return Descriptor_; }
  int64_t Size() const { return Size_; }

 private:
  const int Descriptor_;
  const int64_t Size_;
};

// A read-only stream over an open file, of the size the file had when looked at: each stream
// reads at its own position (pread, preadv), so many replies share one descriptor. A file that
// shrank meanwhile ends the stream early.
class OpenFileStream : public Stream {
 public:
  explicit OpenFileStream(std::shared_ptr<const OpenFile> aFile) : File_(std::move(aFile)) {}

  size_t Read(void* buffer, size_t count) override;
  // One positioned read into all the pieces (preadv), as long as the file gives what is asked.
  size_t ReadPieces(std::span<const std::span<uint8_t>> pieces) override;
  size_t Write(const void* buffer, size_t count) override;
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  void SetSize(int64_t size) override;
  int64_t Size() override { return File_->Size(); }

 private:
  std::shared_ptr<const OpenFile> File_;
  int64_t Position_ = 0;
};

class SmallFileCache {
 public:
  // aMaxFileSize: the largest file kept; aMaxTotalSize: the octets kept at most (when full,
  // the cache starts over, as it does past 4096 files).
  explicit SmallFileCache(size_t aMaxFileSize = 65536, size_t aMaxTotalSize = 8u << 20,
                          int aSettleSeconds = 2, int aRecheckMs = 1000, size_t aMaxOpenFiles = 64);

  enum class Found {
    None,    // no regular file at the path
    Cached,  // aContent holds the file's content (from the cache or read now)
    Stream,  // a regular file too large to keep, or one this cache could not open: the caller
             // reads it itself (and meets its errors)
    Open,    // a regular file too large to keep, kept open: aOpen holds it
  };
  Found Lookup(const std::string& aPath, std::shared_ptr<const TBytes>& aContent);
  // The same, with files too large to keep kept open and handed out in *aOpen (Found::Open).
  Found Lookup(const std::string& aPath, std::shared_ptr<const TBytes>& aContent,
               std::shared_ptr<const OpenFile>* aOpen);

  // Files read from disk so far (cache misses).
  uint64_t Reads() const;
  // Kept files looked at again on disk so far.
  uint64_t Rechecks() const;
  // Files opened to be kept open so far.
  uint64_t Opens() const;
  void Clear();
  // The clocks (a test sets its own before the first lookup): the monotonic milliseconds that
  // time the rechecks (rtl::MonotonicMs when null) and the wall-clock seconds that file times
  // are held against for the settling (the real time when null).
  void SetClocks(std::function<uint64_t()> aMonotonicMs, std::function<int64_t()> aWallSeconds);

 private:
  // What tells one state of a file on disk from another: a file rewritten, replaced or
  // renamed over differs from its stamp in one of these.
  struct Stamp {
    uint64_t Device = 0;
    uint64_t Inode = 0;
    int64_t Size = 0;
    timespec Modified{};
    timespec Changed{};

    Stamp() = default;
    explicit Stamp(const struct stat& aStat);
    bool Same(const struct stat& aStat) const;
  };

  struct Entry {
    Stamp Disk;
    // When the file was last found unchanged on disk (ms of the clock).
    uint64_t CheckedAt = 0;
    std::shared_ptr<const TBytes> Content;
  };

  struct OpenEntry {
    Stamp Disk;
    uint64_t CheckedAt = 0;
    std::shared_ptr<const OpenFile> File;
  };

  // A large regular file whose stat is aStat: the one kept open when it is still that file,
  // else opened now and kept.
  Found DoOpen(const std::string& aPath, const struct stat& aStat, uint64_t aNow,
               std::shared_ptr<const OpenFile>& aOpen);
  // Found kept: remembered by the calling thread for its next lookup.
  void Remember(const std::string& aPath, uint64_t aCheckedAt, uint64_t aGeneration,
                const std::shared_ptr<const TBytes>& aContent) const;
  uint64_t Now() const;
  int64_t WallSeconds() const;

  const size_t MaxFileSize_;
  const size_t MaxTotalSize_;
  const int SettleSeconds_;
  const uint64_t RecheckMs_;
  const size_t MaxOpenFiles_;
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
  std::unordered_map<std::string, OpenEntry> Open_ FERROWIRE_GUARDED_BY(Lock_);
  uint64_t Opens_ FERROWIRE_GUARDED_BY(Lock_) = 0;
};

}  // namespace ferrowire::rtl
