/*
 * Tests the rtl runtime: UTF-8 and UTF-16 conversion, Windows-1252 mapping and UTF-8 validation,
 * integer parsing, name=value and delimited string lists, temporary-file and read-only-view
 * streams, Base64, work handed to the main thread, and thread lifecycles. The main-thread tests
 * run under the MainThreadTest fixture, whose PumpUntil runs queued work until a condition holds.
 * Post called on the main thread runs at once, while work from other threads waits for the pump.
 * Send blocks its caller until the work is served or purged.
 */
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <iterator>
#include <thread>

#include "platform/rtl/Crypto.h"
#include "platform/rtl/MainThread.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/Text.h"
#include "platform/rtl/Threads.h"
#include "tests/support/MainThreadFixture.h"

namespace ferrowire::rtl {
namespace {

TEST(Text, Utf16RoundTripKeepsSurrogatePairs)
{
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a é € 😀
  const std::u16string units = Utf8ToUtf16(text);
  // The last character needs a surrogate pair, so four characters give five UTF-16 units.
  EXPECT_EQ(units, (std::u16string{u'a', 0x00E9, 0x20AC, 0xD83D, 0xDE00}));
  EXPECT_EQ(Utf16ToUtf8(units), text);
}

TEST(Text, Windows1252MapsTheHighRange)
{
  EXPECT_EQ(AnsiToUtf8("\x80\xE9"), "\xE2\x82\xAC\xC3\xA9");
  EXPECT_EQ(Utf8ToAnsi("\xE2\x82\xAC\xC3\xA9"), "\x80\xE9");
  // Three input bytes with no 1252 code give a single question mark, not one per byte.
  EXPECT_EQ(Utf8ToAnsi("\xE4\xB8\xAD"), "?");  // no code in 1252
}

TEST(Text, Utf8Validation)
{
  struct Case {
    const char* Bytes;
    bool Valid;
  };
  const Case cases[] = {
      {"plain ascii text that is longer than eight bytes", true},
      {"\xC3\xA9", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xC0\xAF", false},          // overlong
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xC3", false},              // cut short
      {"abcdefgh\xFF", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsValidUtf8(c.Bytes), c.Valid) << c.Bytes;
}

// Every validator, on texts placed at each start alignment in memory: well-formed characters
// of every length and boundary value, starting at every offset so that each one straddles the
// 32- and 64-byte block boundaries at every split; the same texts ending inside a character;
// and each ill-formed sequence at every offset, in ASCII and among multibyte characters.
TEST(Text, Utf8ValidatorsAtEveryOffsetAndAlignment)
{
  const std::string characters[] = {
      "\xC2\x80",         "\xDF\xBF",         "\xE0\xA0\x80",     "\xE2\x82\xAC",
      "\xED\x9F\xBF",     "\xEE\x80\x80",     "\xEF\xBF\xBF",     "\xF0\x90\x80\x80",
      "\xF0\x9F\x98\x80", "\xF3\xBF\xBF\xBF", "\xF4\x8F\xBF\xBF",
  };
  const std::string illFormed[] = {
      "\xC0\xAF",          // overlong two bytes
      "\xC1\xBF",          // overlong two bytes
      "\xE0\x80\xAF",      // overlong three bytes
      "\xE0\x9F\xBF",      // overlong three bytes
      "\xED\xA0\x80",      // surrogate
      "\xED\xBF\xBF",      // surrogate
      "\xF0\x80\x80\x80",  // overlong four bytes
      "\xF0\x8F\xBF\xBF",  // overlong four bytes
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xF5\x80\x80\x80",  // no such lead byte
      "\xF8\x88\x80\x80\x80",
      "\xFE",
      "\xFF",
      "\x80",  // continuation without a lead
      "\xBF\xBF",
      "\xC3\xA9\xA9",  // one continuation too many
      "\xE2\x82\xAC\x80",
      "\xC3",  // lead bytes followed by no continuation
      "\xE2\x82",
      "\xF0\x9F\x98",
      "\xE2\x41\x82",
  };
  std::string multibyte;
  // Twelve picks from the eleven characters, so the first one comes again at the end; the text is
  // 37 bytes.
  for (int i = 0; i < 12; ++i) multibyte += characters[i % std::size(characters)];
  constexpr size_t kOffsets = 140;  // past the fourth 32-byte boundary
  // The room is kOffsets for the leading ASCII, 32 for the rounding in run, and 256 for the
  // longest text plus alignment; the largest run is 139 + 5 + 4 = 148 bytes placed at most 32 + 30
  // past the start.
  TBytes buffer(kOffsets + 32 + 256);
  for (const Utf8Validator& v : Utf8Validators()) {
    SCOPED_TRACE(v.Name);
    // The first size bytes of text, copied to the given alignment.
    const auto run = [&](const std::string& text, size_t size, size_t alignment) {
      // This rounds up to the next 32-byte boundary and then adds alignment. An already aligned
      // buffer still moves a full 32, which is why the buffer has 32 spare bytes.
      uint8_t* at =
          buffer.data() + (32 - reinterpret_cast<uintptr_t>(buffer.data()) % 32) + alignment;
      std::memcpy(at, text.data(), size);
      return v.Run(at, size);
    };
    // Alignments 0, 3, ..., 30: eleven start positions within a 32-byte block.
    for (size_t alignment = 0; alignment < 32; alignment += 3) {
      for (const std::string& c : characters) {
        for (size_t offset = 0; offset < kOffsets; ++offset) {
          const std::string text = std::string(offset, 'a') + c + "tail";
          ASSERT_TRUE(run(text, text.size(), alignment)) << offset;
          // A run of offset + cut bytes ends inside the character, so the text ends on a lead byte
          // that lacks continuations and must be rejected.
          for (size_t cut = 1; cut < c.size(); ++cut)
            ASSERT_FALSE(run(text, offset + cut, alignment)) << offset << " " << cut;
        }
      }
      for (const std::string& bad : illFormed) {
        for (size_t offset = 0; offset < kOffsets; ++offset) {
          const std::string text = std::string(offset, 'a') + bad + "tail";
          ASSERT_FALSE(run(text, text.size(), alignment)) << offset;
        }
        for (size_t offset = 0; offset < multibyte.size(); ++offset) {
          // Skipping continuation bytes puts each bad sequence only between whole characters.
          // Splitting a character would make the text fail for a reason other than the sequence
          // under test.
          if ((multibyte[offset] & 0xC0) == 0x80) continue;  // between characters only
          const std::string text = multibyte.substr(0, offset) + bad + multibyte.substr(offset);
          ASSERT_FALSE(run(text, text.size(), alignment)) << offset;
        }
      }
      // The plain multibyte text and an empty run must pass, so each failure above comes from the
      // inserted sequence.
      ASSERT_TRUE(run(multibyte, multibyte.size(), alignment));
      ASSERT_TRUE(run("", 0, alignment));
    }
  }
}

TEST(Text, IntegerConversions)
{
  EXPECT_EQ(StrToInt("-42"), -42);
  EXPECT_EQ(StrToInt64("9223372036854775807"), INT64_MAX);
  // A leading '$' reads hex digits: 0x1F is 31.
  EXPECT_EQ(StrToInt("$1F"), 31);
  // The last two values are INT64_MAX + 1 and INT32_MAX + 1. StrToInt rejects 2^31, so it is
  // bounded by 32 bits, while StrToInt64 accepts up to INT64_MAX.
  for (const char* bad : {"", "-", "12a", " 1", "9223372036854775808", "2147483648"}) {
    EXPECT_THROW(StrToInt(bad), ConversionError) << bad;
  }
  try {
    StrToInt("x1");
    // Reached only when StrToInt returns without throwing.
    FAIL();
  } catch (const ConversionError& e) {
    EXPECT_EQ(e.Message, "'x1' is not a valid integer value");
    EXPECT_EQ(e.ClassName(), "ConversionError");
  }
}

TEST(StringListTest, NameValueAccess)
{
  StringList list;
  list.Add("Host=example");
  list.Add("Port=80");
  // Name lookup ignores case, so "port" finds "Port".
  EXPECT_EQ(list.Values("port"), "80");
  list.SetValue("Port", "81");
  list.SetValue("Path", "/x");
  // SetValue replaces an existing line in place and appends an unknown name. Text ends every line,
  // the last included, with CRLF.
  EXPECT_EQ(list.Text(), "Host=example\r\nPort=81\r\nPath=/x\r\n");
  // An empty value removes the line, so the count goes from three to two.
  list.SetValue("Host", "");
  EXPECT_EQ(list.Count(), 2);
  // An index past Count throws rather than returning an empty string.
  EXPECT_THROW(list[5], ListError);
}

TEST(StringListTest, DelimitedTextStrictAndLoose)
{
  StringList strict;
  strict.StrictDelimiter = true;
  // Strict mode splits on the comma alone, keeping the leading space of " b" and the space inside
  // "c d".
  strict.SetDelimitedText("a, b,c d");
  EXPECT_EQ(strict.Lines(), (std::vector<std::string>{"a", " b", "c d"}));

  StringList loose;
  // Without StrictDelimiter a space also splits, giving four items.
  loose.SetDelimitedText("a, b,c d");
  EXPECT_EQ(loose.Lines(), (std::vector<std::string>{"a", "b", "c", "d"}));

  StringList quoted;
  quoted.Add("x,y");
  quoted.Add("say \"hi\"");
  // Items holding the delimiter or a quote are wrapped in quotes, and inner quotes are doubled.
  EXPECT_EQ(quoted.DelimitedText(), "\"x,y\",\"say \"\"hi\"\"\"");
  StringList back;
  back.SetDelimitedText(quoted.DelimitedText());
  // Parsing the quoted form restores the lines exactly.
  EXPECT_EQ(back.Lines(), quoted.Lines());
}

TEST(StringListTest, TextSplitsEveryLineBreakKind)
{
  StringList list;
  // CRLF counts as one break; counting it as two would add an empty line between a and b.
  list.SetText("a\r\nb\nc\rd");
  EXPECT_EQ(list.Lines(), (std::vector<std::string>{"a", "b", "c", "d"}));
}

// A temporary file has no name in its folder (nobody else can open it) and takes bytes and
// gives them back; a view reads bytes, or the whole of another stream, with a position of its
// own, and refuses to write or resize.
TEST(StreamsTest, TemporaryFileAndReadOnlyView)
{
  // readdir also lists the . and .. entries, so an empty folder counts 2.
  const auto names = [](const std::string& folder) {
    size_t count = 0;
    if (DIR* dir = ::opendir(folder.c_str())) {
      while (::readdir(dir) != nullptr) ++count;
      ::closedir(dir);
    }
    return count;
  };
  char folder[] = "/tmp/fw-streams-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  ::setenv("TMPDIR", folder, 1);
  std::unique_ptr<rtl::FileStream> file = rtl::FileStream::Temporary();
  ::unsetenv("TMPDIR");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(names(folder), 2u) << "only . and ..";
  const TBytes bytes = {'a', 'b', 'c', 'd', 'e'};
  file->WriteBytes(bytes);
  // The file stands at position 1, yet each view below reports all five bytes from its own start.
  file->SetPosition(1);
  for (const bool over : {false, true}) {
    SCOPED_TRACE(over ? "over a stream" : "over bytes");
    std::unique_ptr<rtl::ReadOnlyView> view = over ? std::make_unique<rtl::ReadOnlyView>(*file)
                                                   : std::make_unique<rtl::ReadOnlyView>(bytes);
    EXPECT_EQ(view->Size(), 5);
    EXPECT_EQ(view->ReadAllBytes(), bytes);
    view->SetPosition(3);
    uint8_t two[2] = {};
    EXPECT_EQ(view->Read(two, sizeof two), 2u);
    EXPECT_EQ(std::string(two, two + 2), "de");
    // At the end a read returns 0 rather than throwing.
    EXPECT_EQ(view->Read(two, sizeof two), 0u);
    EXPECT_THROW(view->WriteBytes(bytes), rtl::StreamError);
    EXPECT_THROW(view->SetSize(0), rtl::StreamError);
  }
  file.reset();
  // rmdir succeeds only on an empty folder, so closing the temporary file left no entry behind.
  EXPECT_EQ(::rmdir(folder), 0);
}

TEST(CryptoTest, Base64RoundTripAndBadInput)
{
  // Lengths 0 to 6 cover each remainder mod 3, so every padding case round-trips.
  for (const std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    EXPECT_EQ(StringOf(Base64Decode(Base64Encode(s))), s);
  }
  EXPECT_EQ(Base64Encode(std::string("foobar")), "Zm9vYmFy");
  // A character outside the Base64 alphabet throws ConversionError.
  EXPECT_THROW(Base64Decode("Zm9v*"), ConversionError);
}

using MainThreadTest = testing::MainThreadTest;

TEST_F(MainThreadTest, PostRunsInlineOnTheMainThread)
{
  bool ran = false;
  MainThread::Post([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST_F(MainThreadTest, PostFromAnotherThreadWaitsForThePump)
{
  std::atomic<int> order{0};
  int seen[3] = {};
  std::thread worker([&] {
    for (int i = 0; i < 3; ++i) MainThread::Post([&, i] { seen[i] = ++order; });
  });
  worker.join();
  // After the worker has ended, its three posts are still queued: nothing runs until the main
  // thread pumps.
  EXPECT_EQ(order.load(), 0);
  EXPECT_TRUE(PumpUntil([&] { return order.load() == 3; }));
  // Queued work runs in the order it was posted.
  EXPECT_EQ(seen[0], 1);
  EXPECT_EQ(seen[2], 3);
}

TEST_F(MainThreadTest, SendReRaisesInTheCaller)
{
  std::string caught;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    try {
      // The exception thrown while the main thread serves the Send reaches the worker with its
      // class and message intact.
      MainThread::Send([] { throw ConversionError("bad value"); });
    } catch (const ConversionError& e) {
      caught = e.ClassName() + ": " + e.Message;
    }
    done = true;
  });
  EXPECT_TRUE(PumpUntil([&] { return done.load(); }));
  worker.join();
  EXPECT_EQ(caught, "ConversionError: bad value");
}

TEST_F(MainThreadTest, PurgedWorkNeverRuns)
{
  int owner = 0;
  bool ran = false;
  std::atomic<bool> sendReturned{false};
  bool sendResult = true;
  std::thread worker([&] {
    MainThread::Post([&] { ran = true; }, &owner);
    sendResult = MainThread::Send([&] { ran = true; }, &owner);
    sendReturned = true;
  });
  while (MainThread::PendingCount() < 2) std::this_thread::yield();
  // Purging the owner drops both items; the blocked Send returns false, so the join below cannot
  // hang.
  MainThread::Purge(&owner);
  worker.join();
  // Pumping after the purge runs none of the owner's work.
  MainThread::ProcessPending();
  EXPECT_FALSE(ran);
  EXPECT_TRUE(sendReturned.load());
  EXPECT_FALSE(sendResult);
}

// A thread that waits for the main thread while the main thread joins it must not deadlock.
class SendingThread : public Thread {
 public:
  // Atomic because the main thread writes it and the test reads it after joining.
  std::atomic<bool> Served{false};

 protected:
  void Execute() override
  {
    MainThread::Send([this] { Served = true; });
  }
};

TEST_F(MainThreadTest, JoinOnTheMainThreadServesSends)
{
  SendingThread t;
  t.Start();
  // WaitFor on the main thread must serve the thread's Send while it waits, or neither side could
  // finish.
  t.WaitFor();
  EXPECT_TRUE(t.Served.load());
}

class CountingLoop : public LoopThread {
 public:
  std::atomic<int> Runs{0};
  // Shutdown runs here, before LoopThread's destructor, while this object's Run and Runs still
  // exist.
  ~CountingLoop() override { Shutdown(); }

 protected:
  void Run() override
  {
    ++Runs;
    SleepUnlessStopped(1);
  }
};

TEST(ThreadTest, StoppedBeforeFirstCycleStillTerminates)
{
  CountingLoop loop;  // created suspended, never started: nothing to join
  loop.Start();
  // Stop may arrive before Run's first cycle; Terminate and WaitFor must still leave the thread
  // Finished.
  loop.Stop();
  loop.Terminate();
  loop.WaitFor();
  EXPECT_TRUE(loop.Finished());
}

class SelfFreeing : public Thread {
 public:
  explicit SelfFreeing(std::atomic<bool>& destroyed) : Destroyed_(destroyed) {}
  ~SelfFreeing() override { Destroyed_ = true; }

 protected:
  // The thread asks to be deleted itself, so the test never deletes t.
  void Execute() override { RequestSelfFree(); }

 private:
  // Refers to the test's flag, which outlives this object.
  std::atomic<bool>& Destroyed_;
};

TEST(ThreadTest, SelfFreeingThreadDeletesItself)
{
  std::atomic<bool> destroyed{false};
  auto* t = new SelfFreeing(destroyed);
  t->Start();
  while (!destroyed.load()) std::this_thread::yield();
  SUCCEED();
}

}  // namespace
}  // namespace ferrowire::rtl
