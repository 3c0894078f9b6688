// Connections that come and go leave nothing behind in the server's bookkeeping: after a churn
// of WebSocket, HTTP/2 and HTTP/1.1 connections of every ending, each registry is back where it
// started, every connection object is gone, and once the last client goes nothing is left. With
// events queued for the main thread, what a connection's events do after its disconnect was
// raised (a subscription in a late connect or message event) does not outlive it either.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "lib/transport/vxrIndy_IOHandler_IOCP.h"
#include "lib/transport/vxrIndy_IOHandler_IOCP_Server.h"
#include "platform/net/Socket.h"
#include "platform/net/SocketIOHandler.h"
#include "tests/endpoints/ServerTestSupport.h"
#include "tests/support/H2Frames.h"
#include "tests/support/MainThreadFixture.h"

namespace ferrowire {
namespace {

using testing::H2Client;
using testing::operator+;
using testing::LoopbackServer;
using testing::RawClient;
using testing::UpgradeRequest;

// What the server keeps per connection, counted.
struct Bookkeeping {
  int64_t Contexts = 0;
  int Cached = 0;
  int Channels = 0;
  int Subscriptions = 0;
  size_t InputHolders = 0;
  int64_t BufferedInput = 0;
  int64_t QueuedOutput = 0;
  // The completion-port engine's records (0 on the thread path).
  size_t PendingReads = 0;
  size_t Timers = 0;
  size_t Yarns = 0;

  bool operator==(const Bookkeeping&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Bookkeeping& b)
{
  return out << "contexts " << b.Contexts << ", cached " << b.Cached << ", channels " << b.Channels
             << ", subscriptions " << b.Subscriptions << ", input holders " << b.InputHolders
             << ", buffered input " << b.BufferedInput << ", queued output " << b.QueuedOutput
             << ", pending reads " << b.PendingReads << ", timers " << b.Timers << ", yarns "
             << b.Yarns;
}

Bookkeeping Count(TvxrWSHTTPServer& server)
{
  Bookkeeping b;
  b.Contexts = server.ConnectionCount();
  b.Cached = server.GetConnectionCache().GetCount();
  b.Channels = server.GetChannelIndex().ChannelCount();
  b.Subscriptions = server.GetChannelIndex().Count();
  b.InputHolders = server.BufferedInputHolders();
  b.BufferedInput = server.BufferedInput();
  b.QueuedOutput = server.QueuedOutput();
  if (const auto io =
          std::dynamic_pointer_cast<TvxrIdServerIOHandlerIOCP>(server.GetTCPServer().ServerIO)) {
    const std::shared_ptr<TvxrIndy_IOCP_Engine> engine = io->IOCPEngine();
    b.PendingReads = engine->PendingReadCount();
    b.Timers = engine->TimerCount();
    if (const auto scheduler = io->GetScheduler()) b.Yarns = scheduler->ActiveYarnCount();
  }
  return b;
}

// A masked frame header (mask 0, so the payload goes as it is).
std::string FrameHead(uint8_t first, uint64_t length)
{
  std::string head(1, static_cast<char>(first));
  head += static_cast<char>(0x80 | 127);
  for (int shift = 56; shift >= 0; shift -= 8) head += static_cast<char>(length >> shift);
  return head + std::string(4, '\0');
}

std::unique_ptr<RawClient> Upgrade(uint16_t port, const std::string& path = "/churn")
{
  auto client = std::make_unique<RawClient>(port);
  client->Send(UpgradeRequest(path));
  if (!client->ReadUntilContains("\r\n\r\n")) return nullptr;
  return client;
}

// One churned connection, ended its own way.
struct ChurnCase {
  const char* Name;
  std::function<void(uint16_t port, TvxrWSHTTPServer& server)> Run;
};

const std::vector<ChurnCase>& ChurnCases()
{
  static const std::vector<ChurnCase> cases = {
      {"WebSocketClosedCleanly",
       [](uint16_t port, TvxrWSHTTPServer&) {
         if (auto ws = Upgrade(port)) {
           ws->Send(testing::CloseFrame(1000));
           ws->ReadToClose();
         }
       }},
      {"WebSocketDropped", [](uint16_t port, TvxrWSHTTPServer&) { Upgrade(port); }},
      {"WebSocketDroppedWithAnUnfinishedMessage",
       [](uint16_t port, TvxrWSHTTPServer& server) {
         // More than a small message of a larger one: the budget holds it until the end.
         if (auto ws = Upgrade(port)) {
           ws->Send(FrameHead(0x81, 256 * 1024) + std::string(128 * 1024, 'u'));
           testing::WaitFor([&] { return server.BufferedInputHolders() > 0; }, 5000);
         }
       }},
      {"WebSocketThatDoesNotRead",
       [](uint16_t port, TvxrWSHTTPServer& server) {
         // Its socket takes little: what the room's texts leave waits in its queue.
         auto socket = std::make_unique<net::Socket>(net::IPVersion::IPv4);
         socket->SetOption(SOL_SOCKET, SO_RCVBUF, 4096);
         socket->Connect(net::SocketAddress::Loopback(net::IPVersion::IPv4, port), 5000);
         net::SocketIOHandler io(std::move(socket));
         io.SetReadTimeout(5000);
         io.Write(UpgradeRequest("/churn"));
         io.ReadLine("\r\n\r\n");
         testing::WaitFor([&] { return server.QueuedOutput() > 0; }, 2000);
       }},
      {"Http2RequestThenGoAway",
       [](uint16_t port, TvxrWSHTTPServer&) {
         RawClient client(port);
         H2Client h2;
         client.Send(H2Client::Preface() + H2Client::Settings() +
                     h2.Headers(1, H2Client::Request("/churn")));
         client.ReadUntil([](const std::string& r) { return r.size() >= 9 * 3; }, 5000);
         client.Send(H2Client::GoAway(1, 0));
       }},
      {"Http2DroppedWithAnOpenStream",
       [](uint16_t port, TvxrWSHTTPServer&) {
         RawClient client(port);
         H2Client h2;
         client.Send(H2Client::Preface() + H2Client::Settings() +
                     h2.Headers(1, H2Client::Request("/churn", "POST"), 0) +
                     H2Client::Data(1, 1000, false));
         client.ReadUntil([](const std::string& r) { return r.size() >= 9; }, 5000);
       }},
      {"Http1Request",
       [](uint16_t port, TvxrWSHTTPServer&) {
         RawClient client(port);
         client.Send(std::string("GET /churn HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
         client.ReadToClose(5000);
       }},
  };
  return cases;
}

TEST(ServerChurn, BookkeepingReturnsToItsStart)
{
  LoopbackServer s;
  TvxrWSHTTPServer& server = *s.Server;
  server.HTTP2Options.Enabled = true;
  // A connection that never ends its handshake, or does not read, is dropped soon.
  server.Options.HandshakeTimeOut = 2000;
  server.Options.WriteTimeOut = 2000;
  // However long the deferred-freeing setting would have finished connections wait.
  server.GetOptimizations().ConnectionsFree.Interval = 3600;
  // Every connection object, to see that each one goes.
  std::mutex objectsMutex;
  std::vector<std::weak_ptr<TvxrSocketConnection_Base>> objects;
  server.OnTCPConnect = [&](TvxrWSConnection* c, bool&) {
    std::lock_guard lock(objectsMutex);
    objects.push_back(c->shared_from_this());
  };
  // Each churned WebSocket joins the room and a channel of its own (a channel per client); the
  // keeper only a channel of its own.
  server.OnConnect = [](TvxrWSConnection* c) {
    c->DoSubscribe(c->GetURL() == "/churn" ? "room," + c->GetGuid() : c->GetGuid());
  };
  s.Start();

  // One client stays through the churn: the counts come back to what they are with it alone.
  auto keeper = Upgrade(s.Port, "/keeper");
  ASSERT_TRUE(keeper);
  ASSERT_TRUE(testing::WaitFor(
      [&] { return server.GetChannelIndex().Count() == 1 && Count(server).Timers == 0; }));
  const std::string keeperGuid = server.GetConnectionByIndex(0)->GetGuid();
  // On the engine the keeper's own receive is posted or not, as it happens to wait: one pending
  // read is the keeper's while it stays (the last check, without it, counts them all).
  const auto withKeeper = [&] {
    Bookkeeping b = Count(server);
    if (b.PendingReads == 1) b.PendingReads = 0;
    return b;
  };
  const Bookkeeping start = withKeeper();
  EXPECT_EQ(start.Contexts, 1);
  EXPECT_EQ(start.Cached, 1);
  EXPECT_EQ(start.Channels, 1);

  constexpr int Workers = 4;
  constexpr int Rounds = 8;
  std::atomic<int> running{Workers};
  std::vector<std::thread> workers;
  for (int w = 0; w < Workers; ++w) {
    workers.emplace_back([&, w] {
      for (int round = 0; round < Rounds; ++round) {
        for (size_t i = 0; i < ChurnCases().size(); ++i) {
          const ChurnCase& c = ChurnCases()[(i + static_cast<size_t>(w)) % ChurnCases().size()];
          try {
            c.Run(s.Port, server);
          } catch (const std::exception&) {
            // The server may end a connection before its client has done: that is churn too.
          }
        }
      }
      --running;
    });
  }
  // Meanwhile the room hears texts (the keeper is not in it), so that queues fill and empty.
  const std::string text(64 * 1024, 't');
  while (running > 0) {
    server.Broadcast(text, "room");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (std::thread& worker : workers) worker.join();

  const bool settled = testing::WaitFor([&] { return withKeeper() == start; }, 60000);
  EXPECT_TRUE(settled) << "start: " << start << "\nnow:   " << Count(server);
  const bool gone = testing::WaitFor(
      [&] {
        std::lock_guard lock(objectsMutex);
        size_t alive = 0;
        for (const auto& object : objects) alive += object.expired() ? 0 : 1;
        return alive == 1;  // the keeper's
      },
      60000);
  EXPECT_TRUE(gone);

  // The keeper was served all along.
  EXPECT_TRUE(server.WriteData(keeperGuid, "still here"));
  EXPECT_TRUE(keeper->ReadUntilContains("still here"));

  // Once the keeper goes too, nothing is left at all.
  keeper.reset();
  const bool empty = testing::WaitFor([&] { return Count(server) == Bookkeeping{}; }, 60000);
  EXPECT_TRUE(empty) << Count(server);
}

// ---------------------------------------------------------------------------------------------
// Queued events: the connect and message events run on the main thread (this test's, pumped),
// often after the connection's disconnect has been raised on its own thread.

struct ServerKind {
  const char* Name;
  std::function<std::unique_ptr<TvxrWSServer_Indy_Base>()> Make;
};

// A server whose events wait for the main thread; each connection subscribes to "room" and to
// a channel of its own when its connect event runs, and to the text of each message it gets.
struct QueuedServer {
  explicit QueuedServer(const ServerKind& kind) : Server(kind.Make())
  {
    TvxrWSServer_Indy_Base& s = *Server;
    s.SetNotifyEvents(neAsynchronous);
    // An end of the server's choosing says goodbye with a close frame.
    s.Options.CleanDisconnect = true;
    s.IOHandlerOptions.IOHandlerType = testing::EngineUnderTest();
    s.SetPort(0);
    s.SetBindings({net::SocketBinding{"127.0.0.1", 0, net::IPVersion::IPv4}});
    s.OnConnect = [this](TvxrWSConnection* c) {
      ++Connects;
      c->DoSubscribe("room," + c->GetGuid());
    };
    s.OnMessage = [this](TvxrWSConnection* c, const std::string& text) {
      ++Messages;
      c->DoSubscribe(text);
    };
    s.OnDisconnect = [this](TvxrWSConnection*, int32_t) { ++Disconnects; };
    s.SetActive(true);
    Port = s.GetTCPServer().ListeningBindings().at(0).Port;
  }

  // Main thread only, as the events.
  int Connects = 0;
  int Messages = 0;
  int Disconnects = 0;
  uint16_t Port = 0;
  std::unique_ptr<TvxrWSServer_Indy_Base> Server;
};

void PrintTo(const ServerKind& kind, std::ostream* os)
{
  *os << kind.Name;
}

class QueuedEvents : public testing::MainThreadTest,
                     public ::testing::WithParamInterface<ServerKind> {
 protected:
  // A WebSocket client of s whose connect event has run; null when it did not get that far.
  static std::unique_ptr<RawClient> Open(QueuedServer& s)
  {
    auto ws = std::make_unique<RawClient>(s.Port);
    ws->Send(UpgradeRequest("/ws"));
    if (!ws->ReadUntilContains("\r\n\r\n") || !PumpUntil([&] { return s.Connects == 1; })) {
      return nullptr;
    }
    return ws;
  }
  // A long-polling post of "late" to the connection aGuid: what the server sent before it closed
  // (none when it did not close).
  static std::optional<std::string> PostLate(QueuedServer& s, const std::string& aGuid)
  {
    RawClient poster(s.Port);
    poster.Send("POST /vxr/xhr/" + aGuid + " HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\nlate");
    if (!poster.ReadToClose()) return std::nullopt;
    return poster.Received;
  }
};

TEST_P(QueuedEvents, ThreeHundredThatLeaveAtOnceLeaveNoChannel)
{
  QueuedServer s(GetParam());
  constexpr int Workers = 4;
  constexpr int PerWorker = 75;
  std::atomic<int> running{Workers};
  std::atomic<int> upgraded{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < Workers; ++w) {
    workers.emplace_back([&] {
      for (int i = 0; i < PerWorker; ++i) {
        try {
          RawClient client(s.Port);
          client.Send(UpgradeRequest("/churn"));
          if (client.ReadUntilContains("\r\n\r\n") &&
              client.Received.rfind("HTTP/1.1 101 ", 0) == 0) {
            ++upgraded;
          }
        } catch (const std::exception&) {
          // Counted as not upgraded.
        }
      }
      --running;
    });
  }
  // The events run while the clients come and go.
  PumpUntil([&] { return running == 0; }, 120000);
  for (std::thread& worker : workers) worker.join();
  ASSERT_EQ(upgraded, Workers * PerWorker);
  TvxrWSServer_Indy_Base& server = *s.Server;
  ASSERT_TRUE(PumpUntil(
      [&] {
        return s.Connects == upgraded && s.Disconnects == upgraded && server.ConnectionCount() == 0;
      },
      60000))
      << s.Connects << " connects, " << s.Disconnects << " disconnects";
  EXPECT_EQ(server.GetChannelIndex().ChannelCount(), 0);
  EXPECT_EQ(server.GetChannelIndex().Count(), 0);
}

TEST_P(QueuedEvents, MessagePostedBeforeTheConnectionLeftSubscribesNothing)
{
  QueuedServer s(GetParam());
  TvxrWSServer_Indy_Base& server = *s.Server;
  auto ws = Open(s);
  ASSERT_TRUE(ws);
  const std::string guid = server.GetConnectionByIndex(0)->GetGuid();
  EXPECT_EQ(server.GetChannelIndex().ChannelCount(), 2);

  // The post raises the message at once; it waits for the main thread.
  const std::optional<std::string> answer = PostLate(s, guid);
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->rfind("HTTP/1.1 200 ", 0), 0u) << *answer;
  // The client leaves, and its disconnect is raised before the message runs.
  ws.reset();
  ASSERT_TRUE(testing::WaitFor([&] { return server.ConnectionCount() == 0; }));
  ASSERT_TRUE(PumpUntil([&] { return s.Messages == 1 && s.Disconnects == 1; }));
  EXPECT_EQ(server.GetChannelIndex().ChannelCount(), 0);
  EXPECT_EQ(server.GetChannelIndex().Count(), 0);
}

TEST_P(QueuedEvents, PostToAConnectionThatIsClosingIsNotDelivered)
{
  QueuedServer s(GetParam());
  TvxrWSServer_Indy_Base& server = *s.Server;
  auto ws = Open(s);
  ASSERT_TRUE(ws);
  const auto connection = server.GetConnectionByIndex(0);
  // The server says goodbye to it, as when it stops: the connection lingers, its end begun,
  // until the client ends the stream (no time limit that could end it first).
  connection->CloseTimeOut = 600000;
  ws->Received.clear();
  connection->DoGoAway(CloseGoingAway);
  ASSERT_TRUE(connection->GetDisconnected());
  ASSERT_TRUE(
      ws->ReadUntil([](const std::string& r) { return !r.empty() && uint8_t(r[0]) == 0x88; }));
  EXPECT_EQ(PostLate(s, connection->GetGuid()), std::optional<std::string>(""));
  ws.reset();
  ASSERT_TRUE(PumpUntil([&] { return s.Disconnects == 1 && server.ConnectionCount() == 0; }));
  EXPECT_EQ(s.Messages, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, QueuedEvents,
    ::testing::Values(ServerKind{"HTTP", [] { return std::make_unique<TvxrWSHTTPServer>(); }},
                      ServerKind{"TCP", [] { return std::make_unique<TvxrWSServer>(); }}),
    [](const ::testing::TestParamInfo<ServerKind>& info) { return info.param.Name; });

}  // namespace
}  // namespace ferrowire
