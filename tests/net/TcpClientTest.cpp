/*
 * Exercises TcpClient against a local line-echo TcpServer. It covers connecting by name or
 * literal, the OnConnected and OnDisconnected callbacks, and reconnecting after the peer closes.
 * It checks the distinct errors for refused, unresolvable and timed-out connects. It also checks
 * that a Disconnect from another thread ends a connect, and that the main thread keeps serving
 * sent work while it connects. FullListener makes connects hang by filling a listen queue that no
 * one accepts from.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

#include "platform/net/NetErrors.h"
#include "platform/net/TcpClient.h"
#include "platform/net/TcpServer.h"
#include "platform/rtl/MainThread.h"
#include "tests/net/NetTestSupport.h"
#include "tests/support/MainThreadFixture.h"

namespace ferrowire::net {
namespace {

using testing::WaitUntil;
using WaitResult = IOHandler::WaitResult;

// Answers each line with "echo " and the line; closes at once when told "close".
class LineServer {
 public:
  LineServer()
  {
    Server.OnExecute = [](TcpServerContext& c) {
      IOHandler& io = c.Handler();
      std::string line;
      if (!io.ExtractLine(line)) {
        io.WaitForData(20);  // also when part of a line is buffered
      } else if (line == "close") {
        // The server closes its end, so the client sees PeerClosed.
        c.Disconnect();
      } else {
        io.WriteLine("echo " + line);
      }
    };
    Server.Start();
  }
  uint16_t Port() const { return Server.ListeningBindings().front().Port; }

  TcpServer Server;
};

// A listener that never accepts and whose queue is full, so a further connect waits.
struct FullListener {
  // Up to 16 fillers connect, each with a 300 ms limit. The first one to time out shows the queue
  // is full. The connected fillers stay in Fillers, because releasing them would free queue slots.
  // If all 16 connect, the constructor throws.
  FullListener()
  {
    Listener = testing::Listen(IPVersion::IPv4, 0);
    Address = Listener->LocalAddress();
    for (int i = 0; i < 16; ++i) {
      auto filler = std::make_unique<Socket>(IPVersion::IPv4);
      try {
        filler->Connect(Address, 300);
      } catch (const ConnectTimeoutError&) {
        return;  // the queue is full
      }
      Fillers.push_back(std::move(filler));
    }
    throw std::runtime_error("the listen queue never filled");
  }
  std::unique_ptr<Socket> Listener;
  std::vector<std::unique_ptr<Socket>> Fillers;
  SocketAddress Address;
};

TEST(TcpClient, ConnectsByNameOrAddress)
{
  LineServer server;
  struct Case {
    const char* Host;
    IPVersion Version;
    const char* PeerIP;
  };
  const Case cases[] = {
      {"localhost", IPVersion::IPv4, "127.0.0.1"},
      {"127.0.0.1", IPVersion::IPv4, "127.0.0.1"},
      {"::1", IPVersion::IPv6, "::1"},
      {"[::1]", IPVersion::IPv6, "::1"},
  };
  for (const Case& c : cases) {
    // IPv6 cases are skipped where the network has no IPv6.
    if (c.Version == IPVersion::IPv6 && !IPv6Available()) continue;
    TcpClient client;
    client.Host = c.Host;
    client.Port = server.Port();
    client.Version = c.Version;
    client.ReadTimeoutMs = 10000;
    int connected = 0;
    int disconnected = 0;
    // OnConnected runs only once the connection is up, so Connected() is already true inside it.
    client.OnConnected = [&] {
      ++connected;
      EXPECT_TRUE(client.Connected());
    };
    client.OnDisconnected = [&] { ++disconnected; };
    client.Connect();
    EXPECT_EQ(connected, 1) << c.Host;
    EXPECT_EQ(client.Handler()->PeerIP(), c.PeerIP);
    EXPECT_EQ(client.Handler()->PeerPort(), server.Port());
    EXPECT_EQ(client.Handler()->ReadTimeout(), 10000);
    client.Handler()->WriteLine("hi");
    EXPECT_EQ(client.Handler()->ReadLine(), "echo hi");
    // Connecting an already connected client throws. A second Disconnect is harmless and fires no
    // second OnDisconnected.
    EXPECT_THROW(client.Connect(), NetError);
    client.Disconnect();
    client.Disconnect();
    EXPECT_FALSE(client.Connected());
    EXPECT_EQ(disconnected, 1) << c.Host;
  }
}

TEST(TcpClient, PeerCloseIsFoundByTheDisconnectionCheck)
{
  LineServer server;
  TcpClient client;
  client.Host = "127.0.0.1";
  client.Port = server.Port();
  std::atomic<int> disconnected{0};
  client.OnDisconnected = [&] { ++disconnected; };
  client.Connect();
  client.Handler()->WriteLine("close");
  // The peer's close is seen by WaitForData. Connected() turns false at once, but OnDisconnected
  // fires only when CheckDisconnected raises ConnectionClosedGracefully.
  ASSERT_TRUE(
      WaitUntil([&] { return client.Handler()->WaitForData(10) == WaitResult::PeerClosed; }));
  EXPECT_FALSE(client.Connected());
  EXPECT_EQ(disconnected, 0);
  EXPECT_THROW(client.Handler()->CheckDisconnected(), ConnectionClosedGracefully);
  EXPECT_EQ(disconnected, 1);
  // The client can connect again without an explicit Disconnect after the peer ended the old
  // connection.
  client.Connect();  // a new connection after the old one ended
  client.Handler()->WriteLine("again");
  // This client sets no ReadTimeoutMs, so the new handler's timeout is set here before the
  // blocking read.
  client.Handler()->SetReadTimeout(10000);
  EXPECT_EQ(client.Handler()->ReadLine(), "echo again");
}

TEST(TcpClient, FailedConnectsRaiseTheirOwnErrors)
{
  TcpClient client;
  client.Host = "127.0.0.1";
  client.Port = testing::FreePort();
  try {
    client.Connect();
    ADD_FAILURE() << "connected to a closed port";
  } catch (const SocketError& e) {
    // A refused connect keeps the system's errno in ErrorCode and leaves no handler behind.
    EXPECT_EQ(e.ErrorCode, ECONNREFUSED);
  }
  EXPECT_FALSE(client.Connected());
  EXPECT_EQ(client.Handler(), nullptr);

  client.Version = IPVersion::IPv6;
  EXPECT_THROW(client.Connect(), ResolveError);

  FullListener full;
  client.Version = IPVersion::IPv4;
  client.Port = full.Address.Port();
  client.ConnectTimeoutMs = 300;
  try {
    client.Connect();
    ADD_FAILURE() << "connected to a full queue";
  } catch (const ConnectTimeoutError& e) {
    EXPECT_EQ(e.Message, "Connect timed out.");
  }

  LineServer server;
  client.Port = server.Port();
  // When OnConnected throws, the error propagates out of Connect. The client ends up not
  // connected, and OnDisconnected never fires.
  client.OnConnected = [] { throw Exception("refused by the application"); };
  bool disconnected = false;
  client.OnDisconnected = [&] { disconnected = true; };
  EXPECT_THROW(client.Connect(), Exception);
  EXPECT_FALSE(client.Connected());
  EXPECT_FALSE(disconnected);
}

// Disconnect from another thread ends a connect wherever it waits: for the peer to accept, or
// in the handler factory for a peer that never answers (as a TLS handshake does).
TEST(TcpClient, DisconnectEndsAConnectInProgress)
{
  for (const bool inHandler : {false, true}) {
    SCOPED_TRACE(inHandler ? "handler" : "connect");
    FullListener full;
    testing::StallingPeer silent;
    TcpClient client;
    client.Host = "127.0.0.1";
    client.Port = inHandler ? silent.Port() : full.Address.Port();
    client.ConnectTimeoutMs = 60000;
    // In the plain connect case, Disconnect may start at once. In the handler case, it starts only
    // once the factory is running and has set this flag.
    std::atomic<bool> waiting{!inHandler};
    if (inHandler) {
      client.CreateHandler = [&](std::unique_ptr<Socket> socket) {
        auto handler = std::make_shared<SocketIOHandler>(std::move(socket));
        waiting = true;
        // This wait stands for a handshake whose reply never comes; only a Disconnect should end
        // it.
        handler->WaitForData(600000);
        return handler;
      };
    }
    std::atomic<bool> done{false};
    std::string raised;
    std::thread connecting([&] {
      try {
        client.Connect();
      } catch (const Exception& e) {
        raised = e.ClassName();
      }
      done = true;
    });
    const bool ended = WaitUntil(
        [&] {
          // Disconnect is repeated on every poll until the connecting thread finishes. A call that
          // lands before the connect reaches its wait is therefore followed by another.
          if (waiting) client.Disconnect();
          return done.load();
        },
        20000);
    // If the connect never ended, closing the stalling peer lets the factory's wait return, so the
    // join below cannot hang.
    if (!ended) silent.Close();  // the peer's end releases the factory
    connecting.join();
    EXPECT_TRUE(ended);
    EXPECT_EQ(raised, "ClosedSocket");
    EXPECT_FALSE(client.Connected());
  }
}

class TcpClientOnMainThread : public ferrowire::testing::MainThreadTest {};

TEST_F(TcpClientOnMainThread, ConnectKeepsServingWorkSentToTheMainThread)
{
  FullListener full;
  TcpClient client;
  client.Host = "127.0.0.1";
  client.Port = full.Address.Port();
  client.ConnectTimeoutMs = 1000;
  std::atomic<bool> connectEnded{false};
  std::atomic<bool> servedDuringConnect{false};
  std::thread sender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Send runs the task on the main thread and reports whether it ran. Because of the 50 ms
    // sleep, it arrives during the 1000 ms connect, so servedDuringConnect is true only if Connect
    // serves main-thread work while it waits.
    const bool ran = rtl::MainThread::Send([] {});
    servedDuringConnect = ran && !connectEnded;
  });
  EXPECT_THROW(client.Connect(), ConnectTimeoutError);
  connectEnded = true;
  sender.join();
  EXPECT_TRUE(servedDuringConnect);
}

}  // namespace
}  // namespace ferrowire::net
