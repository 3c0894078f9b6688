// The socket's wake-up descriptor: made by the first wait, so that a socket nobody waits on (as
// a completion port serves them) holds one descriptor; a close or a Wake still ends a wait that
// made it, from any thread. And the file send a completion port uses.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "platform/net/NetErrors.h"
#include "platform/net/Socket.h"
#include "tests/net/NetTestSupport.h"

namespace ferrowire::net::testing {
namespace {

// The eventfds the process holds.
int EventDescriptors()
{
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(entry.path(), error);
    if (!error && target.string().find("eventfd") != std::string::npos) ++count;
  }
  return count;
}

struct Pair {
  Pair()
  {
    auto listener = Listen();
    Client = std::make_unique<Socket>(IPVersion::IPv4);
    Client->Connect(listener->LocalAddress(), 5000);
    Accepted = listener->Accept(5000);
  }
  std::unique_ptr<Socket> Client;
  std::unique_ptr<Socket> Accepted;
};

// A socket holds its own descriptor alone: waits, a wake and the close add no other.
TEST(Socket, WaitsAndWakesNeedNoDescriptorOfTheirOwn)
{
  auto listener = Listen();
  const int before = EventDescriptors();
  auto client = std::make_unique<Socket>(IPVersion::IPv4);
  client->Connect(listener->LocalAddress(), 5000);
  auto accepted = listener->Accept(5000);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->WaitReadable(0), Socket::WaitResult::TimedOut);
  accepted->Wake();
  EXPECT_EQ(accepted->WaitEvents(true, false, 1000), Socket::Event::Woken);
  EXPECT_EQ(EventDescriptors(), before);
  accepted->Close();
  EXPECT_EQ(EventDescriptors(), before);
}

// A wait ends at once when another thread closes the socket or wakes
// it, also when the wake came before the wait (it ends the next one).
TEST(Socket, CloseAndWakeEndAWaitOnAFreshSocket)
{
  enum class End { Close, Wake, WakeFirst };
  const struct {
    End How;
    Socket::Event Expected;
  } cases[] = {
      {End::Close, Socket::Event::Closed},
      {End::Wake, Socket::Event::Woken},
      {End::WakeFirst, Socket::Event::Woken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.How));
    Pair pair;
    if (c.How == End::WakeFirst) pair.Accepted->Wake();
    auto wait = std::async(std::launch::async,
                           [&] { return pair.Accepted->WaitEvents(true, false, 10000); });
    if (c.How != End::WakeFirst) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (c.How == End::Close) {
        pair.Accepted->Close();
      } else {
        pair.Accepted->Wake();
      }
    }
    ASSERT_EQ(wait.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(wait.get(), c.Expected);
  }
}

// A file's bytes go out from an offset as far as the socket takes them, 0 at the file's end;
// once the peer has reset the connection the send raises, and the process, with SIGPIPE at its
// default (ending it), lives on.
TEST(Socket, FileSendsItsBytesAndAGonePeerRaisesWithoutASignal)
{
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("socket-file-" + std::to_string(::getpid()));
  std::string content(3000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  std::ofstream(path, std::ios::binary) << content;
  const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  const auto previous = std::signal(SIGPIPE, SIG_DFL);

  Pair pair;
  EXPECT_EQ(pair.Client->SendFileNow(file, 1000, 5000), 2000);
  EXPECT_EQ(pair.Client->SendFileNow(file, 3000, 10), 0);
  std::string received;
  while (received.size() < 2000) {
    ASSERT_EQ(pair.Accepted->WaitReadable(5000), Socket::WaitResult::Ready);
    uint8_t buffer[4096];
    const ssize_t n = pair.Accepted->ReceiveNow(buffer, sizeof(buffer));
    ASSERT_GT(n, 0);
    received.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
  }
  EXPECT_EQ(received, content.substr(1000));

  // The reset is reported once (ECONNRESET); the sends after it meet a broken pipe.
  pair.Accepted->AbortiveClose();
  int raised = 0;
  for (int i = 0; i < 100 && raised < 3; ++i) {
    try {
      pair.Client->SendFileNow(file, 0, 3000);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } catch (const SocketError&) {
      ++raised;
    }
  }
  EXPECT_EQ(raised, 3);
  std::signal(SIGPIPE, previous);
  ::close(file);
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace ferrowire::net::testing
