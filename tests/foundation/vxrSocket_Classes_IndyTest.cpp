/*
 * Checks the traffic log file used by the Indy-style classes. A fixed timestamp function makes
 * every line predictable. Each logged string becomes one CRLF-terminated line of the form
 * "Recv|Sent <time>: <data>", with CR and LF inside the data written as <CR> and <LF>. The file is
 * created with mode 0600 and appended to when the log is reopened. An unopenable path raises
 * rtl::StreamError and leaves the log inactive. Lines written from two threads at once never
 * interleave.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/foundation/vxrSocket_Classes_Indy.h"
#include "platform/rtl/Exceptions.h"

namespace ferrowire {
namespace {

class LogFileTest : public ::testing::Test {
 protected:
  // Each test gets a new temporary directory and a fixed clock, so the expected file contents can
  // be written out exactly.
  void SetUp() override
  {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/ferrowire-log-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    Dir = dir;
    Log.FileName = Dir + "/traffic.log";
    Log.DateTimeText = [] { return std::string("2022-06-01 12:34:56.789"); };
  }
  void TearDown() override
  {
    // The log is deactivated before unlink so that the file is closed first.
    Log.SetActive(false);
    ::unlink(Log.FileName.c_str());
    ::rmdir(Dir.c_str());
  }

  std::string Contents() const
  {
    std::ifstream in(Log.FileName, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string Dir;
  TvxrIdLogFileClient Log;
};

TEST_F(LogFileTest, EachOperationWritesOneLineOfItsForm)
{
  struct Case {
    std::function<void(TvxrIdLogFileBase&)> write;
    const char* line;
  };
  const Case cases[] = {
      {[](TvxrIdLogFileBase& l) { l.LogRecvDecodedString("hello"); },
       "Recv 2022-06-01 12:34:56.789: hello\r\n"},
      {[](TvxrIdLogFileBase& l) { l.LogSendDecodedString("[text] hi"); },
       "Sent 2022-06-01 12:34:56.789: [text] hi\r\n"},
      {[](TvxrIdLogFileBase& l) { l.LogRecvString(std::string("\x81\x02hi", 4)); },
       "Recv 2022-06-01 12:34:56.789: \x81\x02hi\r\n"},
      {[](TvxrIdLogFileBase& l) { l.LogSendString("GET / HTTP/1.1"); },
       "Sent 2022-06-01 12:34:56.789: GET / HTTP/1.1\r\n"},
  };
  Log.SetActive(true);
  std::string expected;
  for (const Case& c : cases) {
    c.write(Log);
    expected += c.line;
  }
  EXPECT_EQ(Contents(), expected);
}

TEST_F(LogFileTest, APeersLineBreaksCannotForgeALine)
{
  Log.SetActive(true);
  // Written raw, the embedded CRLF and fake header would look like a separate Sent line. The
  // expected text keeps it inside one Recv entry.
  Log.LogRecvString("GET / HTTP/1.1\r\nSent 2022-06-01 00:00:00.000: forged");
  Log.LogRecvDecodedString("a\nb\rc");
  EXPECT_EQ(Contents(),
            "Recv 2022-06-01 12:34:56.789: GET / HTTP/1.1<CR><LF>Sent 2022-06-01 00:00:00.000: "
            "forged\r\n"
            "Recv 2022-06-01 12:34:56.789: a<LF>b<CR>c\r\n");
}

TEST_F(LogFileTest, FileIsCreatedForItsOwnerOnlyAndAppendedTo)
{
  Log.SetActive(true);
  Log.LogSendString("one");
  Log.SetActive(false);
  // A write while inactive is dropped, so the file ends up holding only "one" and "two".
  Log.LogSendString("not active: not written");
  struct stat st {};
  ASSERT_EQ(::stat(Log.FileName.c_str(), &st), 0);
  // Masking with 0777 drops the file-type bits, and 0600 means read and write for the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Reactivating appends after "one" instead of truncating the file.
  Log.SetActive(true);
  Log.LogSendString("two");
  EXPECT_EQ(Contents(),
            "Sent 2022-06-01 12:34:56.789: one\r\nSent 2022-06-01 12:34:56.789: two\r\n");
}

TEST_F(LogFileTest, AFileThatCannotBeOpenedRaises)
{
  Log.FileName = Dir + "/missing/traffic.log";
  // The parent directory does not exist, so opening fails.
  EXPECT_THROW(Log.SetActive(true), rtl::StreamError);
  EXPECT_FALSE(Log.GetActive());
  // FileName is restored so that TearDown works on the fixture's usual path.
  Log.FileName = Dir + "/traffic.log";
}

TEST_F(LogFileTest, LinesFromTwoThreadsNeverMix)
{
  constexpr int kLines = 2000;
  Log.SetActive(true);
  const std::string a(300, 'a');
  const std::string b(300, 'b');
  // Two threads each write 2000 lines of 300 characters. Every line read back must be exactly one
  // of the two whole lines, and the count must be 4000, so no line is lost or split.
  std::thread t1([&] {
    for (int i = 0; i < kLines; ++i) Log.LogRecvString(a);
  });
  std::thread t2([&] {
    for (int i = 0; i < kLines; ++i) Log.LogSendDecodedString(b);
  });
  t1.join();
  t2.join();
  const std::set<std::string> whole = {"Recv 2022-06-01 12:34:56.789: " + a,
                                       "Sent 2022-06-01 12:34:56.789: " + b};
  std::istringstream in(Contents());
  std::string line;
  int count = 0;
  while (std::getline(in, line, '\n')) {
    ASSERT_FALSE(line.empty());
    // Splitting on LF leaves each line's CR at its end, and that CR must be present before it is
    // removed.
    ASSERT_EQ(line.back(), '\r');
    line.pop_back();
    ASSERT_EQ(whole.count(line), 1u) << "mixed line: " << line.substr(0, 80);
    ++count;
  }
  EXPECT_EQ(count, 2 * kLines);
}

}  // namespace
}  // namespace ferrowire
