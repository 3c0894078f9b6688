// The UDP server component on loopback with real sockets (127.0.0.1 and 127.0.0.2): read events
// with the sender, answers from the receiving or a chosen binding, bindings added and removed
// while running, a port in use, the default binding of Host, the watchdog's test datagram,
// restart, and the watchdog's attempt count.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/foundation/vxrBase_Helpers.h"
#include "lib/p2p/vxrUDP_Server.h"
#include "platform/net/NetErrors.h"
#include "platform/net/UdpSocket.h"

namespace ferrowire {
namespace {

constexpr int WaitMs = 10000;

// What the server's handlers saw: "read <text> from <ip>:<port> at <local ip>:<local port>"
// and "exception <text>".
class Recorder {
 public:
  void Attach(TvxrUDPServer& server)
  {
    server.OnUDPRead = [this](TvxrUDPComponent*, TvxrUDPSocket* s, const TBytes& bytes) {
      Add("read " + std::string(bytes.begin(), bytes.end()) + " from " + s->GetIP() + ":" +
          std::to_string(s->GetPort()) + " at " + s->GetLocalIP() + ":" +
          std::to_string(s->GetLocalPort()));
    };
    server.OnUDPException = [this](TvxrUDPComponent*, TvxrUDPSocket*, const Exception& e) {
      Add("exception " + e.Message);
    };
  }
  void Add(std::string line)
  {
    std::lock_guard lock(M_);
    Lines_.push_back(std::move(line));
    Changed_.notify_all();
  }
  bool Wait(const std::string& prefix, int count = 1)
  {
    std::unique_lock lock(M_);
    return Changed_.wait_for(lock, std::chrono::milliseconds(WaitMs),
                             [&] { return CountLocked(prefix) >= count; });
  }
  int Count(const std::string& prefix)
  {
    std::lock_guard lock(M_);
    return CountLocked(prefix);
  }
  std::vector<std::string> Lines()
  {
    std::lock_guard lock(M_);
    return Lines_;
  }

 private:
  int CountLocked(const std::string& prefix) const
  {
    int n = 0;
    for (const std::string& line : Lines_) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  std::mutex M_;
  std::condition_variable Changed_;
  std::vector<std::string> Lines_;
};

// A peer socket bound to ip with its own port.
struct Peer {
  explicit Peer(const std::string& ip = "127.0.0.1")
  {
    Socket.SetBinding(ip, 0);
    Socket.Open();
  }
  void Send(const std::string& ip, uint16_t port, const std::string& text)
  {
    Socket.SendTo(*net::SocketAddress::FromLiteral(ip, port),
                  reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }
  // The next datagram as "<text> from <ip>:<port>", or "" after WaitMs.
  std::string Receive()
  {
    uint8_t buffer[2048];
    net::SocketAddress from;
    const size_t n = Socket.ReceiveFrom(buffer, sizeof buffer, WaitMs, from);
    if (n == 0) return {};
    return std::string(reinterpret_cast<char*>(buffer), n) + " from " + from.ToString();
  }
  uint16_t Port() const { return Socket.LocalAddress().Port(); }
  net::UdpSocket Socket;
};

uint16_t BoundPort(TvxrUDPServer& server, const std::string& ip)
{
  for (const net::UdpServerBindingPtr& b : server.GetUDPServer().OpenBindings()) {
    if (b->IP == ip) return b->LocalAddress().Port();
  }
  return 0;
}

struct UdpServerFixture : ::testing::Test {
  void SetUp() override
  {
    Events.Attach(Server);
    Server.SetBindings(
        {{"127.0.0.1", 0, net::IPVersion::IPv4}, {"127.0.0.2", 0, net::IPVersion::IPv4}});
  }
  void StartEcho()
  {
    // Every datagram goes back to its sender from the binding it came in on.
    Server.OnUDPRead = [this](TvxrUDPComponent*, TvxrUDPSocket* s, const TBytes& bytes) {
      Events.Add("read " + std::string(bytes.begin(), bytes.end()));
      s->WriteData("echo " + std::string(bytes.begin(), bytes.end()));
    };
    Server.SetActive(true);
    ASSERT_TRUE(Server.GetActive());
    Port1 = BoundPort(Server, "127.0.0.1");
    Port2 = BoundPort(Server, "127.0.0.2");
  }
  Recorder Events;
  uint16_t Port1 = 0, Port2 = 0;
  TvxrUDPServer Server;  // last: it goes first, joining its threads
};

TEST_F(UdpServerFixture, ReadEventsCarryTheSenderAndTheReceivingBinding)
{
  Server.SetActive(true);
  const uint16_t port1 = BoundPort(Server, "127.0.0.1");
  const uint16_t port2 = BoundPort(Server, "127.0.0.2");
  ASSERT_NE(port1, 0);
  ASSERT_NE(port2, 0);
  Peer peer("127.0.0.2");
  peer.Send("127.0.0.1", port1, "one");
  peer.Send("127.0.0.2", port2, "two");
  ASSERT_TRUE(Events.Wait("read ", 2));
  const std::string from = "127.0.0.2:" + std::to_string(peer.Port());
  EXPECT_EQ(Events.Count("read one from " + from + " at 127.0.0.1:" + std::to_string(port1)), 1);
  EXPECT_EQ(Events.Count("read two from " + from + " at 127.0.0.2:" + std::to_string(port2)), 1);
}

TEST_F(UdpServerFixture, AnswersComeFromTheReceivingOrTheChosenBinding)
{
  StartEcho();
  Peer peer;
  peer.Send("127.0.0.2", Port2, "a");
  EXPECT_EQ(peer.Receive(), "echo a from 127.0.0.2:" + std::to_string(Port2));

  struct Case {
    const char* Name;
    std::string SourceIP;
    int32_t SourcePort;
    std::string From;
  };
  const std::vector<Case> cases = {
      {"named source", "127.0.0.2", Port2, "127.0.0.2:" + std::to_string(Port2)},
      {"unknown source: the first binding", "127.0.0.9", 1, "127.0.0.1:" + std::to_string(Port1)},
      {"no source: the first binding", "", 0, "127.0.0.1:" + std::to_string(Port1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Server.WriteData(c.SourceIP, c.SourcePort, "127.0.0.1", peer.Port(), std::string("x"));
    EXPECT_EQ(peer.Receive(), "x from " + c.From);
  }
  EXPECT_EQ(Events.Count("exception "), 0);
}

TEST_F(UdpServerFixture, BindingsChangeWhileRunning)
{
  StartEcho();
  Peer peer;
  const net::UdpServerBindingPtr added = Server.AddBinding("127.0.0.2", 0);
  ASSERT_TRUE(added);
  const uint16_t port3 = added->LocalAddress().Port();
  EXPECT_EQ(Server.AddBinding("127.0.0.2", port3), added);  // the existing one
  peer.Send("127.0.0.2", port3, "new");
  EXPECT_EQ(peer.Receive(), "echo new from 127.0.0.2:" + std::to_string(port3));

  EXPECT_TRUE(Server.RemoveBinding("127.0.0.1", Port1));
  EXPECT_FALSE(Server.GetBinding("127.0.0.1", Port1));
  EXPECT_FALSE(Server.RemoveBinding("127.0.0.1", Port1));
  // The removed port is closed for good: a socket of ours can take it.
  net::UdpSocket reuse;
  reuse.SetBinding("127.0.0.1", Port1);
  EXPECT_NO_THROW(reuse.Open());
  peer.Send("127.0.0.2", Port2, "still");
  EXPECT_EQ(peer.Receive(), "echo still from 127.0.0.2:" + std::to_string(Port2));
}

TEST_F(UdpServerFixture, PortInUseIsAnExceptionAndLeavesItStopped)
{
  net::UdpSocket holder;
  holder.SetBinding("127.0.0.1", 0);
  holder.Open();
  const uint16_t taken = holder.LocalAddress().Port();
  Server.SetBindings(
      {{"127.0.0.2", 0, net::IPVersion::IPv4}, {"127.0.0.1", taken, net::IPVersion::IPv4}});
  Server.SetActive(true);
  EXPECT_FALSE(Server.GetActive());
  EXPECT_TRUE(Server.GetUDPServer().OpenBindings().empty());  // the first one was closed again
  ASSERT_TRUE(Events.Wait("exception "));

  // While running, adding a binding on a port in use raises to the caller.
  Server.SetBindings({{"127.0.0.2", 0, net::IPVersion::IPv4}});
  Server.SetActive(true);
  ASSERT_TRUE(Server.GetActive());
  EXPECT_THROW(Server.AddBinding("127.0.0.1", taken), net::SocketError);
  EXPECT_EQ(Server.GetUDPServer().OpenBindings().size(), 1u);
}

TEST(UdpServer, HostGivesTheDefaultBindingOnlyWithoutBindings)
{
  for (const bool withBindings : {false, true}) {
    SCOPED_TRACE(withBindings);
    TvxrUDPServer server;
    server.Host = "127.0.0.2";
    server.Port = 0;
    if (withBindings) server.SetBindings({{"127.0.0.1", 0, net::IPVersion::IPv4}});
    server.SetActive(true);
    ASSERT_TRUE(server.GetActive());
    const auto open = server.GetUDPServer().OpenBindings();
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0]->IP, withBindings ? "127.0.0.1" : "127.0.0.2");
  }
}

TEST_F(UdpServerFixture, WatchDogTestDatagramIsTakenSilently)
{
  Server.WatchDog.Monitor.Enabled = true;
  StartEcho();
  const std::string secret = Server.GetWatchDogMonitorSecret();
  ASSERT_EQ(secret.size(), 32u);
  Peer peer;
  peer.Send("127.0.0.1", Port1, secret);
  peer.Send("127.0.0.1", Port1, "after");
  EXPECT_EQ(peer.Receive(), "echo after from 127.0.0.1:" + std::to_string(Port1));
  EXPECT_EQ(Events.Count("read "), 1);

  Server.SetActive(false);
  EXPECT_EQ(Server.GetWatchDogMonitorSecret(), "");
  Server.SetActive(true);
  EXPECT_NE(Server.GetWatchDogMonitorSecret(), secret);
}

TEST_F(UdpServerFixture, StartStopAndRestartRunOnTheServersThreads)
{
  std::atomic<int> startups{0};
  Server.OnStartup = [&](TvxrUDPServer_Base*) { ++startups; };
  Server.Start();
  const auto waitFor = [&](auto cond) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(WaitMs);
    while (!cond() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return cond();
  };
  ASSERT_TRUE(waitFor([&] { return Server.GetActive(); }));
  const std::string first = Server.GetWatchDogMonitorSecret();
  Server.ReStart();
  ASSERT_TRUE(waitFor([&] { return startups.load() == 2 && Server.GetActive(); }));
  EXPECT_NE(Server.GetWatchDogMonitorSecret(), first);
  Server.Stop();
  ASSERT_TRUE(waitFor([&] { return !Server.GetActive(); }));
  Server.ReStart();  // a stopped server simply starts
  ASSERT_TRUE(waitFor([&] { return startups.load() == 3 && Server.GetActive(); }));
}

TEST(UdpServer, WatchDogStopsAfterItsAttemptsAndRestartsAFailedStart)
{
  net::UdpSocket holder;
  holder.SetBinding("127.0.0.1", 0);
  holder.Open();
  const uint16_t taken = holder.LocalAddress().Port();

  // What the handlers use outlives the server, which goes first, joining its threads: the last
  // attempt may still be reporting its exception when the watchdog has stopped.
  Recorder events;
  std::atomic<int> ticks{0};
  TvxrUDPServer server;
  events.Attach(server);
  server.SetBindings({{"127.0.0.1", taken, net::IPVersion::IPv4}});
  server.WatchDog.Enabled = true;
  server.WatchDog.Interval = 1;
  server.WatchDog.Attempts = 3;
  server.OnBeforeWatchDog = [&](TvxrUDPServer_Base*, bool&) { ++ticks; };
  server.SetActive(true);  // the port is taken: an exception, the watchdog retries
  ASSERT_TRUE(events.Wait("exception "));
  EXPECT_TRUE(server.WatchDogRunning());
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (server.WatchDogRunning() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(server.WatchDogRunning());
  EXPECT_EQ(ticks.load(), 3);
  EXPECT_EQ(server.GetWatchDogAttempts(), 3);
  EXPECT_GE(events.Count("exception "), 2);  // the first start and the watchdog's retries
}

}  // namespace
}  // namespace ferrowire
