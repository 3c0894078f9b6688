// The WebSocket client component against the library's own server on loopback: messages both
// ways in every delivery mode, Connect and its time-outs, a refused port, a server that never
// answers the opening handshake, destruction while connected, Start and Stop, the request path
// from the settings, URLs, raw TCP, the load balancer's server list and the TLS hook.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/endpoints/vxrWebSocket_Client.h"
#include "lib/foundation/vxrWebSocket_Handshake.h"
#include "platform/net/NetErrors.h"
#include "platform/net/Socket.h"
#include "platform/net/SocketIOHandler.h"
#include "tests/endpoints/ClientTestSupport.h"
#include "tests/endpoints/ServerTestSupport.h"
#include "tests/net/NetTestSupport.h"
#include "tests/support/MainThreadFixture.h"
#include "tests/transport/TransportTestSupport.h"

namespace ferrowire {
namespace {

using testing::ClientEvents;
using testing::WaitPumping;

class WSClientTest : public testing::MainThreadTest {
 protected:
  void SetUp() override
  {
    MainThreadTest::SetUp();
    Server = std::make_unique<testing::LoopbackServer>();
    Server->Server->OnMessage = [this](TvxrWSConnection* c, const std::string& text) {
      Server->Log.Add("message " + text);
      c->WriteData(text);  // echoed on the connection's thread
    };
    Server->Start();
  }
  void TearDown() override
  {
    Server.reset();
    MainThreadTest::TearDown();
  }

  std::unique_ptr<TvxrWebSocketClient> NewClient(TwsNotifyEvent mode = neAsynchronous)
  {
    auto client = std::make_unique<TvxrWebSocketClient>();
    client->SetNotifyEvents(mode);
    Events.Attach(*client);
    client->Host = "127.0.0.1";
    client->Port = Server->Port;
    return client;
  }

  ClientEvents Events;
  std::unique_ptr<testing::LoopbackServer> Server;
};

TEST_F(WSClientTest, AThousandMessagesEachWayInEveryDeliveryMode)
{
  for (TwsNotifyEvent mode : {neAsynchronous, neSynchronous, neNoSync}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    Events.Clear();
    auto client = NewClient(mode);
    ASSERT_TRUE(client->Connect(10000)) << Events.All();
    ASSERT_TRUE(Events.Wait("connect ")) << Events.All();
    for (int i = 0; i < 1000; ++i) client->WriteData("m" + std::to_string(i));
    ASSERT_TRUE(Events.Wait("message m", 1000, 60000)) << Events.Count("message m");

    std::vector<std::string> received;
    for (const std::string& line : Events.Lines()) {
      if (line.rfind("message ", 0) == 0) received.push_back(line.substr(8));
    }
    ASSERT_EQ(received.size(), 1000u);
    for (int i = 0; i < 1000; ++i)
      ASSERT_EQ(received[static_cast<size_t>(i)], "m" + std::to_string(i));
    EXPECT_TRUE(client->Disconnect(10000));
    ASSERT_TRUE(Events.Wait("disconnect ")) << Events.All();
    EXPECT_FALSE(Events.Has("error ")) << Events.All();
    EXPECT_FALSE(Events.Has("exception ")) << Events.All();
  }
  int atServer = 0;
  for (const std::string& line : Server->Log.Lines()) atServer += line.rfind("message m", 0) == 0;
  EXPECT_EQ(atServer, 3000);
}

TEST_F(WSClientTest, ConnectWithoutTimeAndToARefusedPort)
{
  auto client = NewClient();
  // Zero time: the client is switched on but the call does not wait for the handshake.
  EXPECT_FALSE(client->Connect(0));
  ASSERT_TRUE(Events.Wait("connect ")) << Events.All();
  EXPECT_TRUE(client->GetActive());
  EXPECT_TRUE(client->Connect(10000));  // already connected
  EXPECT_FALSE(client->Disconnect(0));
  ASSERT_TRUE(WaitPumping([&] { return !client->GetActive(); }));

  // A refused port: false, and the exception event has been delivered by then.
  ClientEvents refusedEvents;
  TvxrWebSocketClient refused;
  refusedEvents.Attach(refused);
  refused.Host = "127.0.0.1";
  refused.Port = net::testing::FreePort();
  EXPECT_FALSE(refused.Connect(10000));
  ASSERT_EQ(refusedEvents.Count("exception "), 1) << refusedEvents.All();
  EXPECT_NE(refusedEvents.Lines()[0].find("Connection refused"), std::string::npos)
      << refusedEvents.All();
  EXPECT_FALSE(refused.GetActive());
  EXPECT_FALSE(refused.Connecting);
}

// A server that takes the TCP connection and never answers the opening request: Connect says
// no at its time-out, the exception event has said why and where by then (in either delivery
// mode, Connect running on the main thread), and the connection is dropped, so that the server
// sees it end.
TEST_F(WSClientTest, ServerThatNeverAnswersTheHandshakeIsReportedAndDropped)
{
  for (const TwsNotifyEvent mode : {neAsynchronous, neNoSync}) {
    SCOPED_TRACE(mode == neNoSync ? "neNoSync" : "neAsynchronous");
    const std::unique_ptr<net::Socket> silent = net::testing::Listen();
    const uint16_t port = silent->LocalAddress().Port();
    ClientEvents events;
    TvxrWebSocketClient client;
    client.SetNotifyEvents(mode);
    events.Attach(client);
    client.Host = "127.0.0.1";
    client.Port = port;
    EXPECT_FALSE(client.Connect(300));
    ASSERT_EQ(events.Count("exception "), 1) << events.All();
    const std::string reason = "exception no answer to the opening handshake within 300 ms from";
    EXPECT_EQ(events.Lines().at(0), reason + " 127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(events.Count("connect "), 0) << events.All();

    // The request arrived, then the end of the connection (a close or a reset).
    const std::unique_ptr<net::Socket> peer = silent->Accept(10000);
    ASSERT_TRUE(peer);
    std::string request;
    for (ssize_t n = -1; n != 0;) {
      ASSERT_EQ(peer->WaitReadable(10000), net::Socket::WaitResult::Ready) << request;
      uint8_t buffer[4096];
      try {
        n = peer->ReceiveNow(buffer, sizeof buffer);
      } catch (const net::NetError&) {
        n = 0;
      }
      if (n > 0) request.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
    }
    EXPECT_EQ(request.rfind("GET / HTTP/1.1\r\n", 0), 0u) << request;
    ASSERT_TRUE(WaitPumping([&] { return !client.GetActive(); })) << events.All();
    EXPECT_EQ(events.Count("exception "), 1) << events.All();  // the drop adds no second reason
  }
}

// A server that does one thing with every opening request it reads whole: closes the
// connection at once, answers 403 and closes, or completes the handshake and closes the
// connection with a close frame right after.
class OneWayServer {
 public:
  enum Kind { CloseAtOnce, Forbidden, OpenThenClose };

  explicit OneWayServer(Kind kind) : Listener_(net::testing::Listen())
  {
    Port = Listener_->LocalAddress().Port();
    Thread_ = std::thread([this, kind] {
      while (!Stop_) {
        std::unique_ptr<net::Socket> peer = Listener_->Accept(50);
        if (!peer) continue;
        const std::string request = ReadRequest(*peer);
        std::string answer;
        if (kind == Forbidden) {
          answer = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        } else if (kind == OpenThenClose) {
          const size_t at = request.find("Sec-WebSocket-Key: ");
          const std::string key = at == std::string::npos
                                      ? ""
                                      : request.substr(at + 19, request.find('\r', at) - at - 19);
          // The answer, and in the same write a close frame (1000).
          answer =
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
              "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
              TvxrWSHandshake::GetWebSocketAccept(key) + "\r\n\r\n\x88\x02\x03\xE8";
        }
        try {
          if (!answer.empty()) {
            peer->Send(reinterpret_cast<const uint8_t*>(answer.data()), answer.size());
          }
        } catch (const net::NetError&) {
        }
        peer->Close();
      }
    });
  }
  ~OneWayServer()
  {
    Stop_ = true;
    Thread_.join();
  }

  uint16_t Port = 0;

 private:
  static std::string ReadRequest(net::Socket& peer)
  {
    std::string request;
    while (request.find("\r\n\r\n") == std::string::npos) {
      if (peer.WaitReadable(10000) != net::Socket::WaitResult::Ready) break;
      uint8_t buffer[4096];
      ssize_t n = 0;
      try {
        n = peer.ReceiveNow(buffer, sizeof buffer);
      } catch (const net::NetError&) {
      }
      if (n == 0) break;
      if (n < 0) continue;  // nothing after all: wait again
      request.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
    }
    return request;
  }

  std::unique_ptr<net::Socket> Listener_;
  std::atomic<bool> Stop_{false};
  std::thread Thread_;
};

// A Connect that says no has delivered its reason by then, in every delivery mode: on the
// main thread with the default delivery (queued to the main thread, which Connect's caller
// is), neSynchronous and neNoSync; and where no thread is marked as the main thread, through
// OnError on Connect's own thread. Each of a server that closes at once, one that answers 403
// and a refused port.
TEST_F(WSClientTest, AConnectThatSaysNoHasDeliveredItsReasonByThen)
{
  struct Mode {
    const char* Name;
    TwsNotifyEvent Notify;
    bool MainThread;      // the test's thread is marked as the main thread and connects
    const char* Reports;  // the event that brings the reason
  };
  struct Failure {
    const char* Name;
    int Kind;  // an OneWayServer::Kind, or -1: a refused port
    const char* Reason;
  };
  const Mode modes[] = {
      {"main thread, neAsynchronous", neAsynchronous, true, "exception "},
      {"main thread, neSynchronous", neSynchronous, true, "exception "},
      {"neNoSync", neNoSync, true, "exception "},
      {"no main thread", neAsynchronous, false, "error "},
  };
  const Failure failures[] = {
      {"closes at once", OneWayServer::CloseAtOnce, "the server closed the connection"},
      {"answers 403", OneWayServer::Forbidden, "403 Forbidden"},
      {"refused port", -1, "Connection refused"},
  };
  for (const Mode& mode : modes) {
    for (const Failure& failure : failures) {
      SCOPED_TRACE(std::string(mode.Name) + ", " + failure.Name);
      std::unique_ptr<OneWayServer> server;
      if (failure.Kind >= 0)
        server = std::make_unique<OneWayServer>(OneWayServer::Kind(failure.Kind));
      if (!mode.MainThread) rtl::MainThread::Reset();
      ClientEvents events;
      TvxrWebSocketClient client;
      client.SetNotifyEvents(mode.Notify);
      events.Attach(client);
      client.Host = "127.0.0.1";
      client.Port = server ? server->Port : net::testing::FreePort();
      bool connected = true;
      if (mode.MainThread) {
        connected = client.Connect(10000);
      } else {
        std::thread([&] { connected = client.Connect(10000); }).join();
      }
      // Looked at before anything else runs on this thread: no pump in between.
      const std::vector<std::string> lines = events.Lines();
      if (!mode.MainThread) rtl::MainThread::SetCurrent();
      EXPECT_FALSE(connected);
      // The reason came first, once (the end of the connection may follow it).
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(events.Count("exception ") + events.Count("error "), 1) << events.All();
      EXPECT_EQ(lines[0].rfind(mode.Reports, 0), 0u) << lines[0];
      // Without a main thread the handshake event cannot be delivered: a connection that got
      // as far as the request says that instead of what the server did.
      const std::string reason =
          !mode.MainThread && failure.Kind >= 0 ? texts::ClientNoMainThread : failure.Reason;
      EXPECT_NE(lines[0].find(reason), std::string::npos) << lines[0];
      EXPECT_EQ(lines[0].find_first_of("\r\n"), std::string::npos) << lines[0];
    }
  }
}

// A connection that opened is reported as opened, also when the server closes it right after
// its answer: Connect says yes, and the connect and disconnect (1000) events follow without a
// reason of failure.
TEST_F(WSClientTest, AConnectionThatOpenedIsReportedAsOpenedWhateverFollows)
{
  OneWayServer server(OneWayServer::OpenThenClose);
  for (const TwsNotifyEvent mode : {neAsynchronous, neNoSync}) {
    for (int attempt = 0; attempt < 10; ++attempt) {
      SCOPED_TRACE((mode == neNoSync ? "neNoSync, attempt " : "neAsynchronous, attempt ") +
                   std::to_string(attempt));
      ClientEvents events;
      TvxrWebSocketClient client;
      client.SetNotifyEvents(mode);
      events.Attach(client);
      client.Host = "127.0.0.1";
      client.Port = server.Port;
      EXPECT_TRUE(client.Connect(10000)) << events.All();
      ASSERT_TRUE(events.Wait("disconnect ")) << events.All();
      EXPECT_EQ(events.Lines(), (std::vector<std::string>{"connect ", "disconnect 1000"}));
      EXPECT_EQ(events.Count("exception "), 0) << events.All();
      EXPECT_EQ(events.Count("error "), 0) << events.All();
    }
  }
}

TEST_F(WSClientTest, DestroyedWhileConnectedItStopsCleanly)
{
  struct Case {
    bool Clean;
    TwsNotifyEvent Mode;
    std::string ServerSees;
  };
  const Case cases[] = {
      {false, neAsynchronous, "disconnect "},
      {true, neAsynchronous, "disconnect 1000"},
      {false, neNoSync, "disconnect "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ServerSees + " mode " + std::to_string(c.Mode));
    Server = std::make_unique<testing::LoopbackServer>();
    Server->Start();
    Events.Clear();
    auto client = NewClient(c.Mode);
    client->Options.CleanDisconnect = c.Clean;
    TvxrWSHeartBeat_Options heartBeat;
    heartBeat.Enabled = true;
    heartBeat.Interval = 1;
    client->SetHeartBeat(heartBeat);
    ASSERT_TRUE(client->Connect(10000)) << Events.All();
    client->WriteData("last words");
    ASSERT_TRUE(Server->Log.Wait("message last words"));
    const size_t before = Events.Lines().size();
    client.reset();
    EXPECT_TRUE(Server->Log.Wait(c.ServerSees));
    rtl::MainThread::PumpFor(50);
    EXPECT_EQ(Events.Lines().size(), before) << Events.All();
  }
}

TEST_F(WSClientTest, StartAndStopOnThreadsOfTheClient)
{
  auto client = NewClient();
  client->Start();
  ASSERT_TRUE(Events.Wait("connect ")) << Events.All();
  EXPECT_TRUE(client->ThreadStart);
  client->Stop();
  ASSERT_TRUE(Events.Wait("disconnect ")) << Events.All();
  EXPECT_FALSE(client->GetActive());
  // A start whose thread is still connecting when the client goes.
  client->Start();
}

// Destroying the client does not wait on a peer that stalls its Start thread: the session
// request (answered a byte at a time) or the TLS handshake (silent, or trickling) in flight is
// ended before the thread is joined.
TEST_F(WSClientTest, DestructionDoesNotWaitOnAStalledStart)
{
  // A TLS record header announcing 16 KiB: the handshake waits for all of it.
  const std::string record("\x16\x03\x03\x40\x00", 5);
  struct Case {
    const char* Name;
    bool Session;  // else TLS
    std::string Greeting;
    char Trickle;
  };
  const std::vector<Case> cases = {
      {"SessionRequestTrickling", true, "HTTP/1.1 200 OK\r\nX-Slow: ", 'x'},
      {"HandshakeSilent", false, "", 0},
      {"HandshakeTrickling", false, record, 'a'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    net::testing::StallingPeer peer(c.Greeting, c.Trickle);
    auto client = NewClient(neNoSync);
    client->Port = peer.Port();
    client->TLS = !c.Session;
    client->Authentication.Enabled = c.Session;
    client->Authentication.Session.Enabled = c.Session;
    client->Start();
    ASSERT_TRUE(net::testing::WaitUntil([&] { return peer.Accepted() == 1; }, 20000));
    net::testing::Background destroying([&] { client.reset(); });
    EXPECT_TRUE(destroying.EndsWithin(20000, [&] { peer.Close(); }));
  }
}

// A client whose session request is answered by the test.
class SessionClient : public TvxrWebSocketClient {
 public:
  ~SessionClient() override { DoDestroy(); }
  std::string Reply;

 protected:
  std::string GetSessionRequest() override { return Reply; }
};

TEST_F(WSClientTest, TheRequestPathFollowsTheSettings)
{
  struct Case {
    const char* Name;
    std::string Parameters;
    bool URL;
    bool Session;
    std::string SessionReply;
    std::string RequestLine;
    std::string SessionID;
  };
  const Case cases[] = {
      {"path without a slash", "caller", false, false, "", "GET /caller HTTP/1.1", ""},
      {"URL credentials", "/x", true, false, "", "GET /vxr/auth/url/u/p HTTP/1.1", ""},
      {"session of three lines", "/x", false, true, "ID1\r\nexts\r\nprotos\r\n",
       "GET /vxr/auth/session/ID1 HTTP/1.1", "ID1"},
      {"session of two lines", "/x", false, true, "ID1\r\nexts\r\n", "GET /x HTTP/1.1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    SessionClient client;
    client.SetNotifyEvents(neNoSync);
    client.Host = "127.0.0.1";
    client.Port = Server->Port;
    client.Reply = c.SessionReply;
    client.Options.SetParameters(c.Parameters);
    client.Authentication.Enabled = c.URL || c.Session;
    client.Authentication.URL.Enabled = c.URL;
    client.Authentication.Session.Enabled = c.Session;
    client.Authentication.User = "u";
    client.Authentication.Password = "p";
    std::string requestLine;
    client.OnHandshake = [&](TvxrWSConnection*, rtl::StringList& headers) {
      requestLine = headers[0];
    };
    client.Connect(10000);
    EXPECT_EQ(requestLine, c.RequestLine);
    EXPECT_EQ(client.Authentication.Session.ID, c.SessionID);
  }
}

TEST(WSClientSettings, URLsAndRequestPaths)
{
  struct Case {
    std::string URL;
    bool TLS;
    int32_t Port;
    bool RFC6455;
    std::string Parameters;
  };
  const Case cases[] = {
      {"wss://192.0.2.5/chat?room=1", true, 443, true, "/chat?room=1"},
      {"tcp://192.0.2.5:9000", false, 9000, false, "/"},
      {"ws://192.0.2.5", false, 80, true, "/"},
      {"tcps://192.0.2.5", true, 443, false, "/"},
      {"ws://192.0.2.5:8080/a/b", false, 8080, true, "/a/b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.URL);
    TvxrWebSocketClient client;
    client.SetURL(c.URL);
    EXPECT_EQ(client.Host, "192.0.2.5");
    EXPECT_EQ(client.TLS, c.TLS);
    EXPECT_EQ(client.Port, c.Port);
    EXPECT_EQ(client.GetSpecifications().RFC6455, c.RFC6455);
    EXPECT_EQ(client.Options.GetParameters(), c.Parameters);
  }

  TvxrWebSocketClient client;
  EXPECT_EQ(client.Port, 80);
  client.GetSpecifications().Drafts.Hixie76 = true;
  EXPECT_FALSE(client.GetSpecifications().Drafts.Hixie76);
  client.Options.SetParameters("caller");
  EXPECT_EQ(client.Options.GetParameters(), "/caller");
  TvxrWSOptionsClient copy;
  copy.Assign(client.Options);
  EXPECT_EQ(copy.GetParameters(), "/caller");
}

TEST_F(WSClientTest, RawTCPSchemeSkipsTheHandshake)
{
  testing::ScriptedServer echo(/*echo=*/true);
  auto client = NewClient();
  client->SetURL("tcp://127.0.0.1:" + std::to_string(echo.Port()));
  ASSERT_TRUE(client->Connect(10000)) << Events.All();
  client->WriteData("raw bytes");
  ASSERT_TRUE(Events.Wait("binary raw bytes")) << Events.All();
  EXPECT_EQ(echo.Received(), "raw bytes");
}

TEST_F(WSClientTest, TheLoadBalancersServerListNamesTheServer)
{
  auto client = NewClient();
  client->Host = "nowhere.invalid";
  client->Port = 1;
  client->LoadBalancer.Enabled = true;
  client->LoadBalancer.Servers.Add("ws:127.0.0.1:" + std::to_string(Server->Port));
  ASSERT_TRUE(client->Connect(10000)) << Events.All();
  EXPECT_EQ(client->Host, "127.0.0.1");
  EXPECT_EQ(client->Port, Server->Port);
  EXPECT_FALSE(client->TLS);
}

TEST_F(WSClientTest, TLSRunsTheChosenEngineOrAHandlerFromTheApplication)
{
  auto client = NewClient();
  client->TLS = true;
  client->TLSOptions.IOHandler = iohSChannel;  // the plain server does not speak TLS
  EXPECT_FALSE(client->Connect(10000));
  ASSERT_TRUE(Events.Wait("exception SChannel initialization error: ")) << Events.All();

  // A handler the application supplies carries the connection (here one that does not encrypt).
  int made = 0;
  client->OnSSLGetHandler = [&](TvxrComponent_Base*, TwsSSLHandler type, TvxrTLSHandler& handler) {
    EXPECT_EQ(type, sslClient);
    handler = [&](std::unique_ptr<net::Socket> socket) -> std::shared_ptr<net::IOHandler> {
      ++made;
      return std::make_shared<net::SocketIOHandler>(std::move(socket));
    };
  };
  ASSERT_TRUE(client->Connect(10000)) << Events.All();
  EXPECT_EQ(made, 1);
}

}  // namespace
}  // namespace ferrowire
