#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/rtl/FileCache.h"

namespace ferrowire::rtl {
namespace {

class FileCacheTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    char dir[] = "/tmp/filecacheXXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    Dir_ = dir;
  }
  void TearDown() override { std::filesystem::remove_all(Dir_); }

 public:
  std::string PathOf(const std::string& aName) const { return Dir_ + "/" + aName; }
  void Write(const std::string& aName, const std::string& aText) const
  {
    std::ofstream(PathOf(aName), std::ios::binary | std::ios::trunc) << aText;
  }
  // The file's modification time moved aSeconds away, as a write in a later tick leaves it.
  void Shift(const std::string& aName, int aSeconds) const
  {
    struct stat st {};
    ASSERT_EQ(::stat(PathOf(aName).c_str(), &st), 0);
    timespec times[2] = {st.st_atim, st.st_mtim};
    times[1].tv_sec += aSeconds;
    ASSERT_EQ(::utimensat(AT_FDCWD, PathOf(aName).c_str(), times, 0), 0);
  }
  static std::string Text(const std::shared_ptr<const TBytes>& aContent)
  {
    return aContent ? std::string(aContent->begin(), aContent->end()) : std::string("<none>");
  }

 private:
  std::string Dir_;
};

TEST_F(FileCacheTest, KeepsASettledFileUntilItChangesOnDisk)
{
  struct Case {
    const char* Name;
    std::function<void(FileCacheTest&)> Change;
    SmallFileCache::Found Found;
    const char* Text;
  };
  const Case cases[] = {
      {"unchanged", [](FileCacheTest&) {}, SmallFileCache::Found::Cached, "first"},
      {"grown", [](FileCacheTest& t) { t.Write("doc", "first, longer"); },
       SmallFileCache::Found::Cached, "first, longer"},
      {"rewritten, same size, later time",
       [](FileCacheTest& t) {
         t.Write("doc", "other");
         t.Shift("doc", 10);
       },
       SmallFileCache::Found::Cached, "other"},
      {"replaced by rename",
       [](FileCacheTest& t) {
         t.Write("new", "fresh");
         ASSERT_EQ(std::rename(t.PathOf("new").c_str(), t.PathOf("doc").c_str()), 0);
       },
       SmallFileCache::Found::Cached, "fresh"},
      {"deleted", [](FileCacheTest& t) { std::filesystem::remove(t.PathOf("doc")); },
       SmallFileCache::Found::None, "<none>"},
      {"now a directory",
       [](FileCacheTest& t) {
         std::filesystem::remove(t.PathOf("doc"));
         std::filesystem::create_directory(t.PathOf("doc"));
       },
       SmallFileCache::Found::None, "<none>"},
      {"now too large", [](FileCacheTest& t) { t.Write("doc", std::string(100, 'x')); },
       SmallFileCache::Found::Stream, "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove_all(PathOf("doc"));
    Write("doc", "first");
    // Settled at once: only the file's identity, size and times tell a change, looked at
    // again once 1000 ms of the cache's clock have passed since the last look.
    SmallFileCache cache(64, 1024, 0, 1000);
    uint64_t now = 5000;
    cache.SetClocks([&now] { return now; }, nullptr);
    std::shared_ptr<const TBytes> content;
    ASSERT_EQ(cache.Lookup(PathOf("doc"), content), SmallFileCache::Found::Cached);
    now += 999;
    ASSERT_EQ(cache.Lookup(PathOf("doc"), content), SmallFileCache::Found::Cached);
    EXPECT_EQ(Text(content), "first");
    EXPECT_EQ(cache.Reads(), 1u);
    EXPECT_EQ(cache.Rechecks(), 0u);
    // Unchanged when looked at again: kept, and the next look is a period later.
    now += 1;
    ASSERT_EQ(cache.Lookup(PathOf("doc"), content), SmallFileCache::Found::Cached);
    EXPECT_EQ(cache.Rechecks(), 1u);
    c.Change(*this);
    // Within the period the kept content is served as it was, without a look at the disk.
    now += 999;
    ASSERT_EQ(cache.Lookup(PathOf("doc"), content), SmallFileCache::Found::Cached);
    EXPECT_EQ(Text(content), "first");
    EXPECT_EQ(cache.Rechecks(), 1u);
    now += 1;
    EXPECT_EQ(cache.Lookup(PathOf("doc"), content), c.Found);
    EXPECT_EQ(Text(content), c.Text);
    EXPECT_EQ(cache.Rechecks(), 2u);
    // What was found then holds from then on.
    EXPECT_EQ(cache.Lookup(PathOf("doc"), content), c.Found);
    EXPECT_EQ(Text(content), c.Text);
  }
}

// What an open file reads now, whole, through a stream of its own.
std::string ReadOpen(const std::shared_ptr<const OpenFile>& aFile)
{
  if (!aFile) return "<none>";
  OpenFileStream stream(aFile);
  std::string text(static_cast<size_t>(stream.Size()), '\0');
  size_t got = 0;
  while (got < text.size()) {
    const size_t n = stream.Read(text.data() + got, text.size() - got);
    if (n == 0) break;
    got += n;
  }
  text.resize(got);
  return text;
}

// Files too large to keep are kept open instead when asked for: each lookup finds the file the
// same (no new open) or changed at once (opened anew, or no longer served, or kept as a small
// file); a reply holding the old file reads it whole.
TEST_F(FileCacheTest, KeepsALargeFileOpenUntilItChangesOnDisk)
{
  const std::string first(100, 'f');
  struct Case {
    const char* Name;
    std::function<void(FileCacheTest&)> Change;
    SmallFileCache::Found Found;
    std::string Text;
    uint64_t Opens;  // in all, the first included
  };
  const Case cases[] = {
      {"unchanged", [](FileCacheTest&) {}, SmallFileCache::Found::Open, first, 1},
      {"grown in place",
       [](FileCacheTest& t) {
         std::ofstream(t.PathOf("doc"), std::ios::binary | std::ios::app) << "+more";
       },
       SmallFileCache::Found::Open, first + "+more", 2},
      {"rewritten, same size, later time",
       [](FileCacheTest& t) {
         t.Write("doc", std::string(100, 'o'));
         t.Shift("doc", 10);
       },
       SmallFileCache::Found::Open, std::string(100, 'o'), 2},
      {"replaced by rename",
       [](FileCacheTest& t) {
         t.Write("new", std::string(120, 'n'));
         ASSERT_EQ(std::rename(t.PathOf("new").c_str(), t.PathOf("doc").c_str()), 0);
       },
       SmallFileCache::Found::Open, std::string(120, 'n'), 2},
      {"deleted", [](FileCacheTest& t) { std::filesystem::remove(t.PathOf("doc")); },
       SmallFileCache::Found::None, "<none>", 1},
      {"now a directory",
       [](FileCacheTest& t) {
         std::filesystem::remove(t.PathOf("doc"));
         std::filesystem::create_directory(t.PathOf("doc"));
       },
       SmallFileCache::Found::None, "<none>", 1},
      {"now small", [](FileCacheTest& t) { t.Write("doc", "small"); },
       SmallFileCache::Found::Cached, "small", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove_all(PathOf("doc"));
    Write("doc", first);
    SmallFileCache cache(64, 1024, 0, 1000);
    uint64_t now = 5000;
    cache.SetClocks([&now] { return now; }, nullptr);
    std::shared_ptr<const TBytes> content;
    std::shared_ptr<const OpenFile> open;
    // Asked without a place for an open file: a stream for the caller, as before.
    EXPECT_EQ(cache.Lookup(PathOf("doc"), content), SmallFileCache::Found::Stream);
    ASSERT_EQ(cache.Lookup(PathOf("doc"), content, &open), SmallFileCache::Found::Open);
    const std::shared_ptr<const OpenFile> held = open;
    now += 5000;
    ASSERT_EQ(cache.Lookup(PathOf("doc"), content, &open), SmallFileCache::Found::Open);
    EXPECT_EQ(open, held);
    EXPECT_EQ(cache.Opens(), 1u);
    c.Change(*this);
    EXPECT_EQ(cache.Lookup(PathOf("doc"), content, &open), c.Found);
    EXPECT_EQ(c.Found == SmallFileCache::Found::Open ? ReadOpen(open) : Text(content), c.Text);
    EXPECT_EQ(cache.Lookup(PathOf("doc"), content, &open), c.Found);
    EXPECT_EQ(c.Found == SmallFileCache::Found::Open ? ReadOpen(open) : Text(content), c.Text);
    EXPECT_EQ(cache.Opens(), c.Opens);
    // The reply that took the file before reads what that descriptor holds, of its size then.
    if (std::string(c.Name) == "replaced by rename" || std::string(c.Name) == "deleted") {
      EXPECT_EQ(ReadOpen(held), first);
    }
  }
}

// An open file read into pieces fills them in order, in one read while the file gives what
// is asked: from the stream's position, up to the size the file had when looked at, the rest
// of the pieces left as they were where the file ends (or shrank).
TEST_F(FileCacheTest, AnOpenFileFillsPiecesInOrder)
{
  std::string text(200, '\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  struct Case {
    const char* Name;
    std::vector<size_t> Pieces;
    int64_t From;   // the stream's position
    int64_t Size;   // the size the file had when looked at
    size_t Expect;  // octets read
  };
  const Case cases[] = {
      {"pieces within the file", {9, 50, 0, 41}, 0, 200, 100},
      {"from the middle", {30, 30}, 150, 200, 50},
      {"past the size looked at", {64, 64}, 100, 120, 20},
      {"the file shrank", {64, 64, 64, 64}, 0, 500, 200},
      {"at the end", {10}, 200, 200, 0},
  };
  Write("doc", text);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const int fd = ::open(PathOf("doc").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    OpenFileStream stream(std::make_shared<const OpenFile>(fd, c.Size));
    stream.SetPosition(c.From);
    size_t total = 0;
    for (const size_t size : c.Pieces) total += size;
    std::string out(total, '.');
    std::vector<std::span<uint8_t>> pieces;
    size_t at = 0;
    for (const size_t size : c.Pieces) {
      pieces.emplace_back(reinterpret_cast<uint8_t*>(out.data()) + at, size);
      at += size;
    }
    EXPECT_EQ(stream.ReadPieces(pieces), c.Expect);
    EXPECT_EQ(out, text.substr(static_cast<size_t>(c.From), c.Expect) +
                       std::string(total - c.Expect, '.'));
    EXPECT_EQ(stream.Position(), c.From + static_cast<int64_t>(c.Expect));
  }
}

// Open files are bounded: past the bound the list starts over; a descriptor closes with its
// last holder, the cache or a reply.
TEST_F(FileCacheTest, OpenFilesStayWithinTheirBound)
{
  SmallFileCache cache(8, 64, 0, 1000, 2);
  std::shared_ptr<const TBytes> content;
  std::shared_ptr<const OpenFile> open;
  for (const char* name : {"a", "b", "c"}) Write(name, std::string(20, name[0]));
  for (const char* name : {"a", "b", "a", "b"}) {
    ASSERT_EQ(cache.Lookup(PathOf(name), content, &open), SmallFileCache::Found::Open);
    EXPECT_EQ(ReadOpen(open), std::string(20, name[0]));
  }
  EXPECT_EQ(cache.Opens(), 2u);
  std::shared_ptr<const OpenFile> held = open;
  const int heldDescriptor = held->Descriptor();
  // A third file: the list starts over, and b's descriptor stays with its holder alone.
  ASSERT_EQ(cache.Lookup(PathOf("c"), content, &open), SmallFileCache::Found::Open);
  EXPECT_EQ(cache.Opens(), 3u);
  ASSERT_EQ(cache.Lookup(PathOf("b"), content, &open), SmallFileCache::Found::Open);
  EXPECT_EQ(cache.Opens(), 4u);
  EXPECT_NE(open, held);
  EXPECT_EQ(ReadOpen(held), std::string(20, 'b'));
  held.reset();
  EXPECT_EQ(::fcntl(heldDescriptor, F_GETFD), -1);
  const int last = open->Descriptor();
  cache.Clear();
  EXPECT_NE(::fcntl(last, F_GETFD), -1);
  EXPECT_EQ(ReadOpen(open), std::string(20, 'b'));
  open.reset();
  EXPECT_EQ(::fcntl(last, F_GETFD), -1);
}

TEST_F(FileCacheTest, AHolderKeepsTheContentItWasGiven)
{
  SmallFileCache cache(64, 1024, 0, 0);
  Write("doc", "first");
  std::shared_ptr<const TBytes> held;
  ASSERT_EQ(cache.Lookup(PathOf("doc"), held), SmallFileCache::Found::Cached);
  std::shared_ptr<const TBytes> again;
  ASSERT_EQ(cache.Lookup(PathOf("doc"), again), SmallFileCache::Found::Cached);
  // One buffer for every holder, not a copy each.
  EXPECT_EQ(held.get(), again.get());
  Write("doc", "second, longer");
  ASSERT_EQ(cache.Lookup(PathOf("doc"), again), SmallFileCache::Found::Cached);
  EXPECT_EQ(Text(again), "second, longer");
  cache.Clear();
  EXPECT_EQ(Text(held), "first");
}

TEST_F(FileCacheTest, AThreadsLastFileFollowsTheCache)
{
  // A thread answers its last kept file from its own memory; that memory must not outlive a
  // change of the cache's entries, nor answer for another cache.
  Write("doc", "first");
  uint64_t now = 5000;
  SmallFileCache cache(64, 1024, 0, 1000);
  cache.SetClocks([&now] { return now; }, nullptr);
  std::shared_ptr<const TBytes> content;
  ASSERT_EQ(cache.Lookup(PathOf("doc"), content), SmallFileCache::Found::Cached);
  ASSERT_EQ(cache.Lookup(PathOf("doc"), content), SmallFileCache::Found::Cached);
  const std::shared_ptr<const TBytes> held = content;  // the old content stays alive

  SmallFileCache other(64, 1024, 0, 1000);
  other.SetClocks([&now] { return now; }, nullptr);
  ASSERT_EQ(other.Lookup(PathOf("doc"), content), SmallFileCache::Found::Cached);
  EXPECT_EQ(other.Reads(), 1u);

  // Another thread finds the file changed and reads it again: this thread, whose memory is
  // still within its period, gets the new content.
  Write("doc", "second, longer");
  now += 1000;
  std::thread([&] {
    std::shared_ptr<const TBytes> seen;
    EXPECT_EQ(cache.Lookup(PathOf("doc"), seen), SmallFileCache::Found::Cached);
    EXPECT_EQ(Text(seen), "second, longer");
  }).join();
  now = 5000;  // this thread's memory would still hold
  ASSERT_EQ(cache.Lookup(PathOf("doc"), content), SmallFileCache::Found::Cached);
  EXPECT_EQ(Text(content), "second, longer");
  EXPECT_EQ(cache.Reads(), 2u);

  // After Clear the file is read again.
  ASSERT_EQ(cache.Lookup(PathOf("doc"), content), SmallFileCache::Found::Cached);
  cache.Clear();
  ASSERT_EQ(cache.Lookup(PathOf("doc"), content), SmallFileCache::Found::Cached);
  EXPECT_EQ(cache.Reads(), 3u);
}

TEST_F(FileCacheTest, AFileJustWrittenIsReadAgain)
{
  // Two writes of one size in one clock tick leave the same times: a file this fresh is served
  // from disk every time.
  SmallFileCache cache;
  std::shared_ptr<const TBytes> content;
  for (const char* text : {"aaaa", "bbbb", "cccc"}) {
    Write("doc", text);
    ASSERT_EQ(cache.Lookup(PathOf("doc"), content), SmallFileCache::Found::Cached);
    EXPECT_EQ(Text(content), text);
  }
  EXPECT_EQ(cache.Reads(), 3u);
}

TEST_F(FileCacheTest, StaysWithinItsBounds)
{
  SmallFileCache cache(8, 12, 0);
  std::shared_ptr<const TBytes> content;
  Write("big", "123456789");
  EXPECT_EQ(cache.Lookup(PathOf("big"), content), SmallFileCache::Found::Stream);
  EXPECT_EQ(content, nullptr);
  EXPECT_EQ(cache.Lookup(PathOf("missing"), content), SmallFileCache::Found::None);
  // Two files of 8 octets do not fit together: the second pushes the first out, and both
  // still read right.
  Write("a", "aaaaaaaa");
  Write("b", "bbbbbbbb");
  for (const char* name : {"a", "b", "a", "b"}) {
    ASSERT_EQ(cache.Lookup(PathOf(name), content), SmallFileCache::Found::Cached);
    EXPECT_EQ(Text(content), std::string(8, name[0]));
  }
  EXPECT_EQ(cache.Reads(), 4u);
  EXPECT_EQ(cache.Lookup(PathOf("b"), content), SmallFileCache::Found::Cached);
  EXPECT_EQ(cache.Reads(), 4u);
}

}  // namespace
}  // namespace ferrowire::rtl
