#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/HttpClient.h"
#include "platform/net/NetErrors.h"
#include "platform/net/TcpClient.h"
#include "platform/net/TcpServer.h"
#include "tests/net/NetTestSupport.h"

namespace ferrowire::net {
namespace {

using testing::WaitUntil;
using WaitResult = IOHandler::WaitResult;

// A line echo server. Lines "quit", "quit-quietly", "boom" and "stop" do what they say; each
// connection's Data holds its name, the first line it sent.
class EchoServer {
 public:
  explicit EchoServer(std::function<void(TcpServer&)> configure = nullptr,
                      std::function<void(TcpServerContext&)> onConnect = nullptr)
      : OnConnect(std::move(onConnect))
  {
    Server.OnConnect = [this](TcpServerContext& c) {
      ++Connects;
      c.SetData(std::make_shared<std::string>());
      if (OnConnect) OnConnect(c);
    };
    Server.OnExecute = [this](TcpServerContext& c) {
      IOHandler& io = c.Handler();
      std::string line;
      if (!io.ExtractLine(line)) {
        io.WaitForData(20);  // also when part of a line is buffered
        return;
      }
      if (auto name = c.DataAs<std::string>(); name && name->empty()) *name = line;
      if (line == "quit") {
        c.Disconnect();
      } else if (line == "quit-quietly") {
        c.CloseQuietly();
      } else if (line == "boom") {
        throw Exception("boom");
      } else if (line == "stop") {
        try {
          c.Server().Stop();
        } catch (const NetError& e) {
          Remember(e.Message);
        }
        io.WriteLine("not stopped");
      } else {
        io.WriteLine("echo " + line);
      }
    };
    Server.OnDisconnect = [this](TcpServerContext& c) {
      const auto name = c.DataAs<std::string>();
      Remember("disconnect " + (name ? *name : std::string("?")));
      ++Disconnects;
    };
    Server.OnException = [this](TcpServerContext* c, const Exception& e) {
      Remember(std::string(c ? "exception " : "listener exception ") + e.Message);
    };
    if (configure) configure(Server);
    Server.Start();
  }

  // The callbacks use the members below the server: stop it first.
  ~EchoServer() { Server.Stop(); }

  uint16_t Port() const { return Server.ListeningBindings().front().Port; }

  void Remember(const std::string& event)
  {
    std::lock_guard lock(Mutex);
    Events.insert(event);
  }
  std::multiset<std::string> TakeEvents()
  {
    std::lock_guard lock(Mutex);
    return std::exchange(Events, {});
  }

  std::function<void(TcpServerContext&)> OnConnect;
  TcpServer Server;
  std::atomic<int> Connects{0};
  std::atomic<int> Disconnects{0};
  std::mutex Mutex;
  std::multiset<std::string> Events;
};

std::unique_ptr<TcpClient> Connect(uint16_t port, const std::string& host = "127.0.0.1",
                                   IPVersion version = IPVersion::IPv4)
{
  auto client = std::make_unique<TcpClient>();
  client->Host = host;
  client->Port = port;
  client->Version = version;
  client->ConnectTimeoutMs = 5000;
  client->ReadTimeoutMs = 10000;
  client->Connect();
  return client;
}

std::string Ask(TcpClient& client, const std::string& line)
{
  client.Handler()->WriteLine(line);
  return client.Handler()->ReadLine();
}

// The ways the server gives its connections threads.
struct ThreadMode {
  const char* Name;
  int PoolSize;      // ThreadPoolSize
  int ReadyThreads;  // with PoolSize 0
  void Apply(TcpServer& s) const
  {
    s.ThreadPoolSize = PoolSize;
    s.ReadyThreads = ReadyThreads;
  }
  // The idle threads kept, and the server's own threads besides its listeners and reaper.
  int Kept() const { return PoolSize > 0 ? PoolSize : ReadyThreads; }
  int Starters() const { return Kept() > 0 ? 1 : 0; }
};
constexpr ThreadMode ThreadModes[] = {
    {"a new thread per connection", 0, 0},
    {"ready threads", 0, 2},
    {"a pool", 3, 0},
};

TEST(TcpServer, ServesSeveralClientsAtOnce)
{
  EchoServer echo;
  std::vector<std::unique_ptr<TcpClient>> clients;
  for (int i = 0; i < 8; ++i) clients.push_back(Connect(echo.Port()));
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(Ask(*clients[i], "client" + std::to_string(i)), "echo client" + std::to_string(i));
  }
  EXPECT_EQ(echo.Server.ContextCount(), 8u);
  std::vector<std::weak_ptr<void>> slots;
  {
    auto& list = echo.Server.LockList();
    for (const auto& context : list) slots.push_back(context->Data());
    echo.Server.UnlockList();
  }
  for (auto& client : clients) client->Disconnect();
  ASSERT_TRUE(WaitUntil([&] { return echo.Server.ContextCount() == 0; }));
  EXPECT_EQ(echo.Disconnects, 8);
  for (const auto& slot : slots) EXPECT_TRUE(slot.expired()) << "the user slot was not released";
  EXPECT_EQ(echo.TakeEvents().count("disconnect client3"), 1u);
}

TEST(TcpServer, StopWithClientsConnectedJoinsEveryThread)
{
  std::thread([] {}).join();  // a sanitizer may start a thread of its own with the first one
  for (const ThreadMode& mode : ThreadModes) {
    SCOPED_TRACE(mode.Name);
    const int threadsBefore = testing::SettledThreadCount();
    EchoServer echo([&mode](TcpServer& s) { mode.Apply(s); });
    std::vector<std::unique_ptr<TcpClient>> clients;
    for (int i = 0; i < 5; ++i) {
      clients.push_back(Connect(echo.Port()));
      EXPECT_EQ(Ask(*clients.back(), "c" + std::to_string(i)), "echo c" + std::to_string(i));
    }
    EXPECT_GT(testing::ThreadCount(), threadsBefore + 5);
    const uint16_t port = echo.Port();
    echo.Server.Stop();
    EXPECT_FALSE(echo.Server.Active());
    EXPECT_EQ(echo.Disconnects, 5);
    EXPECT_EQ(echo.Server.ContextCount(), 0u);
    EXPECT_TRUE(echo.Server.ListeningBindings().empty());
    EXPECT_EQ(testing::ThreadCount(), threadsBefore);
    for (auto& client : clients)
      EXPECT_EQ(client->Handler()->WaitForData(5000), WaitResult::PeerClosed);
    EXPECT_THROW(Connect(port), SocketError);
    echo.Server.Start();  // and it starts again
    auto again = Connect(echo.Port());
    EXPECT_EQ(Ask(*again, "again"), "echo again");
  }
}

// Connection threads that end are joined without waiting on each other: while one thread is
// slow to end (the system may take a while to give back a thread), the others that end after it
// go at once, so the threads stay those of the live connections plus the pool.
TEST(TcpServer, AThreadSlowToEndHoldsUpNoOther)
{
  std::thread([] {}).join();  // a sanitizer may start a thread of its own with the first one
  std::atomic<bool> release{false};
  std::atomic<bool> slowTaken{false};
  // At its thread's end, waits until released.
  struct SlowToEnd {
    std::atomic<bool>* Release;
    ~SlowToEnd()
    {
      WaitUntil([this] { return Release->load(); }, 60000);
    }
  };
  for (const ThreadMode& mode : ThreadModes) {
    SCOPED_TRACE(mode.Name);
    const int poolSize = mode.Kept();
    release = false;
    slowTaken = false;
    const int base = testing::SettledThreadCount();
    EchoServer echo(
        [&mode](TcpServer& s) {
          s.Bindings = {{"127.0.0.1", 0}};
          mode.Apply(s);
        },
        [&](TcpServerContext&) {
          if (slowTaken.exchange(true)) return;
          thread_local SlowToEnd slow{&release};
          (void)slow;
        });
    // The slow thread's connection ends last, so that its thread ends rather than waits in
    // the pool.
    std::vector<std::unique_ptr<TcpClient>> first;
    for (int i = 0; i <= poolSize; ++i) {
      first.push_back(Connect(echo.Port()));
      EXPECT_EQ(Ask(*first.back(), "first"), "echo first");
    }
    for (auto it = first.rbegin(); it != first.rend(); ++it) {
      (*it)->Disconnect();
      ASSERT_TRUE(WaitUntil([&] {
        return echo.Server.ContextCount() == static_cast<size_t>(first.rend() - it - 1);
      }));
    }
    // Bursts of more connections than the pool keeps: threads end in every burst.
    for (int burst = 0; burst < 20; ++burst) {
      std::vector<std::unique_ptr<TcpClient>> clients;
      for (int i = 0; i < poolSize + 2; ++i) {
        clients.push_back(Connect(echo.Port()));
        EXPECT_EQ(Ask(*clients.back(), "burst"), "echo burst");
      }
      for (auto& client : clients) client->Disconnect();
      ASSERT_TRUE(WaitUntil([&] { return echo.Server.ContextCount() == 0; }));
    }
    // The listener, the reaper (waiting on the slow thread), the slow thread, the idle threads
    // kept and the starter.
    const int expected = base + 3 + poolSize + mode.Starters();
    EXPECT_TRUE(WaitUntil([&] { return testing::ThreadCount() <= expected; }, 20000))
        << testing::ThreadCount() << " threads, " << expected << " expected";
    release = true;
    echo.Server.Stop();
    EXPECT_TRUE(WaitUntil([&] { return testing::ThreadCount() == base; }, 20000))
        << testing::ThreadCount() << " threads after the stop, " << base << " before";
  }
}

// A stop while connections come and go, their threads starting and ending: it joins them all,
// and every connection that began has ended.
TEST(TcpServer, AStopInTheMiddleOfAChurnJoinsEveryThread)
{
  std::thread([] {}).join();  // a sanitizer may start a thread of its own with the first one
  constexpr int Clients = 16;
  for (const ThreadMode& mode : ThreadModes) {
    SCOPED_TRACE(mode.Name);
    const int base = testing::SettledThreadCount();
    EchoServer echo([&mode](TcpServer& s) {
      s.Bindings = {{"127.0.0.1", 0}};
      mode.Apply(s);
    });
    const uint16_t port = echo.Port();
    std::atomic<int> served{0};
    std::atomic<bool> stopped{false};
    std::vector<std::thread> clients;
    for (int i = 0; i < Clients; ++i) {
      clients.emplace_back([&] {
        while (!stopped) {
          try {
            auto client = Connect(port);
            if (Ask(*client, "churn") == "echo churn") ++served;
          } catch (const Exception&) {
            // Refused or cut once the server stops.
          }
        }
      });
    }
    EXPECT_TRUE(WaitUntil([&] { return served >= Clients * 20; }, 60000));
    echo.Server.Stop();
    stopped = true;
    for (auto& client : clients) client.join();
    EXPECT_EQ(echo.Server.ContextCount(), 0u);
    EXPECT_EQ(echo.Connects.load(), echo.Disconnects.load());
    EXPECT_TRUE(WaitUntil([&] { return testing::ThreadCount() == base; }, 20000))
        << testing::ThreadCount() << " threads after the stop, " << base << " before";
  }
}

// A stop ends the outgoing requests its connections' threads are making, so that it does not
// wait on their peers: one that does not answer, and one that trickles its answer byte by byte
// (each byte in time for the read time-out).
TEST(TcpServer, StopEndsTheRequestsOfItsConnectionThreads)
{
  for (const char trickle : {'\0', 'x'}) {
    SCOPED_TRACE(trickle == 0 ? "silent" : "trickling");
    testing::StallingPeer upstream("HTTP/1.1 200 OK\r\nX-Slow: ", trickle);
    std::mutex mutex;
    std::string outcome;
    TcpServer server;
    server.Bindings = {{"127.0.0.1", 0}};
    server.OnExecute = [&](TcpServerContext& c) {
      std::string line;
      if (!c.Handler().ExtractLine(line)) {
        c.Handler().WaitForData(20);
        return;
      }
      HttpClient http;
      http.ReadTimeoutMs = 600000;
      std::string result = "answered";
      try {
        http.Get("http://127.0.0.1:" + std::to_string(upstream.Port()) + "/", nullptr);
      } catch (const Exception& e) {
        result = e.ClassName();
      }
      std::lock_guard lock(mutex);
      outcome = result;
    };
    server.Start();
    auto client = Connect(server.ListeningBindings().front().Port);
    client->Handler()->WriteLine("fetch");
    ASSERT_TRUE(WaitUntil([&] { return upstream.Accepted() == 1; }));
    testing::Background stopping([&] { server.Stop(); });
    EXPECT_TRUE(stopping.EndsWithin(20000, [&] { upstream.Close(); }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(outcome, "ClosedSocket");
  }
}

TEST(TcpServer, ClosingQuietlySkipsTheDisconnectCallback)
{
  EchoServer echo;
  auto quiet = Connect(echo.Port());
  auto loud = Connect(echo.Port());
  quiet->Handler()->WriteLine("quit-quietly");
  loud->Handler()->WriteLine("quit");
  EXPECT_EQ(quiet->Handler()->WaitForData(5000), WaitResult::PeerClosed);
  EXPECT_EQ(loud->Handler()->WaitForData(5000), WaitResult::PeerClosed);
  ASSERT_TRUE(WaitUntil([&] { return echo.Server.ContextCount() == 0; }));
  EXPECT_EQ(echo.TakeEvents(), std::multiset<std::string>{"disconnect quit"});
}

TEST(TcpServer, AnExceptionEndsItsConnectionAfterOnException)
{
  EchoServer echo;
  auto failing = Connect(echo.Port());
  auto leaving = Connect(echo.Port());
  auto stopping = Connect(echo.Port());
  EXPECT_EQ(Ask(*stopping, "stop"), "not stopped");
  failing->Handler()->WriteLine("boom");
  EXPECT_EQ(failing->Handler()->WaitForData(5000), WaitResult::PeerClosed);
  EXPECT_EQ(Ask(*leaving, "bye"), "echo bye");
  leaving->Disconnect();  // the peer's close is no error
  stopping->Disconnect();
  ASSERT_TRUE(WaitUntil([&] { return echo.Server.ContextCount() == 0; }));
  EXPECT_TRUE(echo.Server.Active());
  EXPECT_EQ(echo.TakeEvents(),
            (std::multiset<std::string>{
                "exception boom", "disconnect boom", "disconnect bye", "disconnect stop",
                "A server cannot be stopped from one of its own threads."}));
}

TEST(TcpServer, ConnectionsAboveTheLimitAreClosedAtOnce)
{
  EchoServer echo([](TcpServer& s) { s.MaxConnections = 1; });
  auto first = Connect(echo.Port());
  EXPECT_EQ(Ask(*first, "one"), "echo one");
  auto second = Connect(echo.Port());
  EXPECT_EQ(second->Handler()->WaitForData(5000), WaitResult::PeerClosed);
  EXPECT_EQ(Ask(*first, "still"), "echo still");
  EXPECT_EQ(echo.Connects, 1);
}

// A burst of connections larger than a small listen queue, coming while the listener is busy
// (here held in its handler factory): the system completes every one of them and keeps it for
// the listener, rather than dropping their opening segments to be sent again seconds later;
// once the listener goes on, every one is served.
TEST(TcpServer, ABurstOfConnectionsWaitsForABusyListener)
{
  constexpr int Burst = 200;
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;     // under mutex: the listener is in the factory
  bool release = false;  // under mutex
  EchoServer echo([&](TcpServer& s) {
    s.ThreadPoolSize = 0;
    s.CreateHandler = [&](std::unique_ptr<Socket> socket) {
      std::unique_lock lock(mutex);
      held = true;
      changed.notify_all();
      changed.wait_for(lock, std::chrono::seconds(120), [&] { return release; });
      return std::make_shared<SocketIOHandler>(std::move(socket));
    };
  });
  struct Release {
    std::function<void()> Run;
    ~Release() { Run(); }
  } go{[&] {
    std::lock_guard lock(mutex);
    release = true;
    changed.notify_all();
  }};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(echo.Port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> clients;
  struct Closer {
    std::vector<int>& Fds;
    ~Closer()
    {
      for (const int fd : Fds) ::close(fd);
    }
  } closer{clients};
  for (int i = 0; i < Burst; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
    const int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    ASSERT_TRUE(result == 0 || errno == EINPROGRESS) << std::strerror(errno);
    if (i == 0) {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return held; }));
    }
  }
  // Connected: the system has answered for the listener.
  std::vector<pollfd> waits;
  for (const int fd : clients) waits.push_back({fd, POLLOUT, 0});
  int connected = 0;
  EXPECT_TRUE(WaitUntil(
      [&] {
        ::poll(waits.data(), waits.size(), 0);
        connected = 0;
        for (const pollfd& wait : waits) {
          int error = 0;
          socklen_t length = sizeof(error);
          ::getsockopt(wait.fd, SOL_SOCKET, SO_ERROR, &error, &length);
          if ((wait.revents & POLLOUT) != 0 && error == 0) ++connected;
        }
        return connected == Burst;
      },
      60000))
      << connected << " of " << Burst << " connected";
  go.Run();
  EXPECT_TRUE(WaitUntil([&] { return echo.Connects == Burst; }, 60000))
      << echo.Connects << " of " << Burst << " served";
}

// A thread whose connection ended serves the next one (but for a new thread per connection),
// and keeps nothing of the last: while it waits, the last connection's context (its handler, its
// user slot) is gone; the next one has its own; idle ready threads leave after their time, and
// a stop joins the idle ones.
TEST(TcpServer, ThreadsServeTheNextConnectionAndKeepNothingOfTheLast)
{
  std::thread([] {}).join();  // a sanitizer may start a thread of its own with the first one
  for (const ThreadMode& mode : ThreadModes) {
    SCOPED_TRACE(mode.Name);
    const int base = testing::SettledThreadCount();
    std::mutex mutex;
    std::vector<int> runsOfThread;
    std::vector<std::weak_ptr<TcpServerContext>> contexts;
    EchoServer echo(
        [&mode](TcpServer& s) {
          mode.Apply(s);
          s.ReadyIdleMs = 200;
        },
        [&](TcpServerContext& c) {
          thread_local int runs = 0;
          std::lock_guard lock(mutex);
          runsOfThread.push_back(++runs);
          contexts.push_back(c.weak_from_this());
        });
    for (int i = 0; i < 3; ++i) {
      const std::string name = "client" + std::to_string(i);
      auto client = Connect(echo.Port());
      EXPECT_EQ(Ask(*client, name), "echo " + name);
      client->Disconnect();
      ASSERT_TRUE(WaitUntil([&] { return echo.Server.ContextCount() == 0; }));
      std::lock_guard lock(mutex);
      ASSERT_EQ(contexts.size(), static_cast<size_t>(i + 1));
      EXPECT_TRUE(WaitUntil([&] { return contexts.back().expired(); }))
          << "the thread keeps its last connection";
    }
    {
      std::lock_guard lock(mutex);
      const std::vector<int> expected =
          mode.Kept() == 0 ? std::vector<int>{1, 1, 1} : std::vector<int>{1, 2, 3};
      EXPECT_EQ(runsOfThread, expected);
    }
    EXPECT_EQ(echo.TakeEvents(),
              (std::multiset<std::string>{"disconnect client0", "disconnect client1",
                                          "disconnect client2"}));
    // The listeners (one or two), the reaper, the starter; the pool's idle thread stays.
    const int listeners = static_cast<int>(echo.Server.ListeningBindings().size());
    const int left = base + listeners + 1 + mode.Starters() + (mode.PoolSize > 0 ? 1 : 0);
    EXPECT_TRUE(WaitUntil([&] { return testing::ThreadCount() == left; }, 20000))
        << testing::ThreadCount() << " threads, " << left << " expected";
    echo.Server.Stop();
    EXPECT_EQ(testing::ThreadCount(), base);
  }
}

TEST(TcpServer, AcceptedSocketsGetTheServerOptions)
{
  struct Seen {
    int NoDelay = -1, KeepAlive = -1, KeepIdle = -1, KeepInterval = -1;
    timeval SendTimeout{};
  };
  for (const bool set : {false, true}) {
    Seen seen;
    std::atomic<bool> done{false};
    auto configure = [set](TcpServer& s) {
      if (!set) return;
      s.NoDelay = true;
      s.KeepAlive = {true, 7000, 2000};
      s.SendTimeoutMs = 1500;
    };
    EchoServer echo(configure, [&](TcpServerContext& c) {
      Socket& socket = *c.Handler().GetSocket();
      seen.NoDelay = socket.GetOption(IPPROTO_TCP, TCP_NODELAY);
      seen.KeepAlive = socket.GetOption(SOL_SOCKET, SO_KEEPALIVE);
      seen.KeepIdle = socket.GetOption(IPPROTO_TCP, TCP_KEEPIDLE);
      seen.KeepInterval = socket.GetOption(IPPROTO_TCP, TCP_KEEPINTVL);
      socklen_t size = sizeof(seen.SendTimeout);
      getsockopt(socket.Handle(), SOL_SOCKET, SO_SNDTIMEO, &seen.SendTimeout, &size);
      done = true;
    });
    auto client = Connect(echo.Port());
    ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
    EXPECT_EQ(seen.NoDelay != 0, set);
    EXPECT_EQ(seen.KeepAlive != 0, set);
    if (set) {
      EXPECT_EQ(seen.KeepIdle, 7);
      EXPECT_EQ(seen.KeepInterval, 2);
      EXPECT_EQ(seen.SendTimeout.tv_sec, 1);
      EXPECT_EQ(seen.SendTimeout.tv_usec, 500000);
    } else {
      EXPECT_EQ(seen.SendTimeout.tv_sec + seen.SendTimeout.tv_usec, 0);
    }
  }
}

TEST(TcpServer, DefaultBindingsListenOnEveryIPv4AndIPv6Address)
{
  std::mutex mutex;
  std::vector<std::string> peers;
  EchoServer echo(nullptr, [&](TcpServerContext& c) {
    std::lock_guard lock(mutex);
    peers.push_back(c.Handler().PeerIP() +
                    (c.Binding().Version == IPVersion::IPv6 ? " on v6 " : " on v4 ") +
                    c.Binding().IP);
  });
  const auto bindings = echo.Server.ListeningBindings();
  ASSERT_EQ(bindings.size(), IPv6Available() ? 2u : 1u);
  EXPECT_EQ(bindings[0].IP, "0.0.0.0");
  EXPECT_NE(bindings[0].Port, 0);
  auto v4 = Connect(echo.Port());
  EXPECT_EQ(Ask(*v4, "v4"), "echo v4");
  std::vector<std::string> expected{"127.0.0.1 on v4 0.0.0.0"};
  if (IPv6Available()) {
    EXPECT_EQ(bindings[1].IP, "::");
    EXPECT_EQ(bindings[1].Port, bindings[0].Port);
    auto v6 = Connect(echo.Port(), "::1", IPVersion::IPv6);
    EXPECT_EQ(Ask(*v6, "v6"), "echo v6");
    expected.push_back("::1 on v6 ::");
  }
  std::lock_guard lock(mutex);
  EXPECT_EQ(peers, expected);
}

TEST(TcpServer, AnIPv6BindingTakesNoIPv4Connection)
{
  if (!IPv6Available()) GTEST_SKIP() << "no IPv6 in this network namespace";
  for (const std::string ip : {"::", "::1"}) {
    EchoServer echo([&](TcpServer& s) { s.Bindings = {{ip, 0, IPVersion::IPv6}}; });
    auto v6 = Connect(echo.Port(), "::1", IPVersion::IPv6);
    EXPECT_EQ(Ask(*v6, "six"), "echo six");
    try {
      Connect(echo.Port(), "127.0.0.1");
      ADD_FAILURE() << "an IPv4 connection reached " << ip;
    } catch (const SocketError& e) {
      EXPECT_EQ(e.ErrorCode, ECONNREFUSED);
    }
  }
}

// A handler of its own kind, as a transport that encrypts would be.
class TaggedHandler : public SocketIOHandler {
 public:
  TaggedHandler(std::unique_ptr<Socket> socket, std::string tag)
      : SocketIOHandler(std::move(socket)), Tag(std::move(tag))
  {}
  const std::string Tag;
};

TEST(TcpServer, HandlerFactoriesMakeTheHandlersOfBothEnds)
{
  std::atomic<bool> tagged{false};
  EchoServer echo(
      [](TcpServer& s) {
        s.CreateHandler = [](std::unique_ptr<Socket> socket) {
          return std::make_shared<TaggedHandler>(std::move(socket), "server");
        };
      },
      [&](TcpServerContext& c) {
        const auto* handler = dynamic_cast<const TaggedHandler*>(c.HandlerPtr().get());
        tagged = handler != nullptr && handler->Tag == "server";
      });
  TcpClient client;
  client.Host = "127.0.0.1";
  client.Port = echo.Port();
  client.ReadTimeoutMs = 10000;
  client.CreateHandler = [](std::unique_ptr<Socket> socket) {
    return std::make_shared<TaggedHandler>(std::move(socket), "client");
  };
  client.Connect();
  EXPECT_EQ(Ask(client, "tagged"), "echo tagged");
  EXPECT_TRUE(tagged);
  const auto* handler = dynamic_cast<const TaggedHandler*>(client.Handler().get());
  ASSERT_NE(handler, nullptr);
  EXPECT_EQ(handler->Tag, "client");
}

TEST(TcpServer, StartFailsOnAPortInUseOrWithoutOnExecute)
{
  EchoServer first([](TcpServer& s) { s.Bindings = {{"127.0.0.1", 0}}; });
  TcpServer second;
  second.OnExecute = [](TcpServerContext&) {};
  second.Bindings = {{"127.0.0.1", first.Port()}};
  EXPECT_THROW(second.Start(), BindError);
  EXPECT_FALSE(second.Active());

  TcpServer idle;
  try {
    idle.Start();
    ADD_FAILURE() << "started without OnExecute";
  } catch (const NetError& e) {
    EXPECT_EQ(e.Message, "The server has no OnExecute handler.");
  }
  EXPECT_FALSE(idle.Active());
}

}  // namespace
}  // namespace ferrowire::net
