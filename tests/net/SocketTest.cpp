// The socket's wake-up descriptor: made by the first wait, so that a socket nobody waits on (as
// a completion port serves them) holds one descriptor; a close or a Wake still ends a wait that
// made it, from any thread.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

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

TEST(Socket, TheWakeUpDescriptorIsMadeByTheFirstWaitAndGoesWithTheClose)
{
  auto listener = Listen();
  auto client = std::make_unique<Socket>(IPVersion::IPv4);
  client->Connect(listener->LocalAddress(), 5000);
  // The listener's accept waited, so it has its own by now.
  auto first = listener->Accept(5000);
  ASSERT_TRUE(first);
  const int before = EventDescriptors();
  auto client2 = std::make_unique<Socket>(IPVersion::IPv4);
  client2->Connect(listener->LocalAddress(), 5000);
  const int afterConnect = EventDescriptors();
  auto accepted = listener->Accept(5000);
  ASSERT_TRUE(accepted);
  // Accepted and used without a wait: one descriptor.
  const uint8_t byte = 'x';
  accepted->Send(&byte, 1);
  EXPECT_EQ(EventDescriptors(), afterConnect);
  EXPECT_LE(afterConnect - before, 1);  // the connect may have waited
  EXPECT_EQ(accepted->WaitReadable(0), Socket::WaitResult::TimedOut);
  EXPECT_EQ(EventDescriptors(), afterConnect + 1);
  accepted->Close();
  EXPECT_EQ(EventDescriptors(), afterConnect);
}

// A wait that made the descriptor ends at once when another thread closes the socket or wakes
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

}  // namespace
}  // namespace ferrowire::net::testing
