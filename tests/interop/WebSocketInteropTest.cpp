// The frame codec against real peers over loopback: python3-websockets as the server of our
// client-side connection (masked writes), node-ws as the client of our server-side connection
// (masked reads). Text, binary, fragmented messages both ways, pings both ways, close codes of
// every class both ways, 50 messages of mixed sizes, each plain and with permessage-deflate,
// with and without context takeover. The opening handshake is written by hand here.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/foundation/vxrWebSocket_Classes_Indy.h"
#include "platform/net/TcpClient.h"
#include "platform/net/TcpServer.h"
#include "platform/rtl/Clock.h"
#include "tests/interop/WSInteropSupport.h"
#include "tests/support/WSFrames.h"
#include "tests/support/WSTestConnection.h"

namespace ferrowire {
namespace {

using testing::WSTestConnection;

struct Message {
  bool Binary;
  std::string Data;
};

// Mixed content: 1- to 4-byte UTF-8 characters for texts, a byte pattern for binaries.
std::string Payload(int i, size_t size, bool binary)
{
  std::string s;
  if (binary) {
    for (size_t k = 0; k < size; ++k)
      s.push_back(static_cast<char>((k * 31 + static_cast<size_t>(i)) & 0xFF));
    return s;
  }
  static const char* const units[] = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  for (size_t k = 0; s.size() < size; ++k) s += units[(k + static_cast<size_t>(i)) % 4];
  return s;
}

const size_t kSizes[] = {0, 1, 2, 125, 126, 127, 1000, 4096, 65535, 65536, 70000, 200000};

// ---------------------------------------------------------------------------------------------
// Our client against the python3-websockets server

class PythonWebSocketPeer : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override
  {
    ASSERT_TRUE(Peer.Start(
        {"/usr/bin/python3", FERROWIRE_SOURCE_DIR "/tests/interop/ws_python_peer.py", GetParam()}));
    std::string port;
    ASSERT_TRUE(Peer.WaitLine("PORT ", port)) << Peer.Output();
    Port = std::stoi(port);
  }

  bool Deflate() const { return std::string(GetParam()) != "plain"; }

  std::shared_ptr<WSTestConnection> Connect()
  {
    auto client = std::make_unique<net::TcpClient>();
    client->Host = "127.0.0.1";
    client->Port = static_cast<uint16_t>(Port);
    client->Connect();
    auto conn = std::make_shared<WSTestConnection>(client->Handler());
    Clients.push_back(std::move(client));
    conn->Masked = true;
    conn->Extensions.SetMode(appClient);
    conn->Extensions.PerMessage_Deflate().Enabled = Deflate();
    testing::ClientHandshake(conn->Handler(), Port, conn->Extensions);
    EXPECT_EQ(conn->Extensions.GetCompression(), Deflate());
    conn->OnMessage = [this](TvxrWSConnection*, const std::string& t) { Add({false, t}); };
    conn->OnBinary = [this](TvxrWSConnection*, rtl::MemoryStream& d) {
      Add({true, testing::Text(d.Bytes())});
    };
    return conn;
  }

  void Add(Message m)
  {
    std::lock_guard lock(Mutex);
    Received.push_back(std::move(m));
  }
  size_t Count()
  {
    std::lock_guard lock(Mutex);
    return Received.size();
  }

  // Runs the reader until done() or the connection closes or 20 s pass.
  bool PumpUntil(WSTestConnection& conn, const std::function<bool()>& done, int timeoutMs = 20000)
  {
    const uint64_t start = rtl::MonotonicMs();
    while (!done()) {
      if (conn.GetDisconnected() || rtl::MonotonicMs() - start > static_cast<uint64_t>(timeoutMs))
        return done();
      try {
        conn.Pump(false, 10);
      } catch (const TvxrWSException& e) {
        LastError = e.Message;
      }
    }
    return true;
  }

  testing::PeerProcess Peer;
  int Port = 0;
  std::vector<std::unique_ptr<net::TcpClient>> Clients;
  std::mutex Mutex;
  std::vector<Message> Received;
  std::string LastError;
};

TEST_P(PythonWebSocketPeer, FiftyMixedMessagesEchoedWhole)
{
  auto conn = Connect();
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    const bool binary = i % 2 == 1;
    const std::string data =
        Payload(i, kSizes[i % std::size(kSizes)] + static_cast<size_t>(i), binary);
    const int32_t fragment = i % 5 == 4 ? static_cast<int32_t>(data.size() / 3 + 1) : 0;
    if (binary) {
      rtl::MemoryStream stream(testing::Bytes(data));
      conn->WriteData(stream, fragment);
    } else {
      conn->WriteData(data, fragment);
    }
    ASSERT_TRUE(PumpUntil(*conn, [&] { return Count() == static_cast<size_t>(i + 1); }))
        << LastError;
    std::lock_guard lock(Mutex);
    EXPECT_EQ(Received.back().Binary, binary);
    EXPECT_TRUE(Received.back().Data == data)
        << "sizes " << Received.back().Data.size() << " " << data.size();
  }
  EXPECT_EQ(LastError, "");
}

TEST_P(PythonWebSocketPeer, FragmentedMessagesFromThePeer)
{
  auto conn = Connect();
  std::vector<size_t> finals;
  int partial = 0;
  conn->FragmentedMessages = frgAll;
  conn->OnFragmented = [&](TvxrWSConnection*, rtl::MemoryStream& d, TOpcode, bool continuation) {
    if (continuation) {
      ++partial;
    } else {
      finals.push_back(d.Bytes().size());
    }
  };
  conn->WriteData("CMD frag 3 fragments of one message");
  conn->WriteData("CMD fragbin 4 100000");
  ASSERT_TRUE(PumpUntil(*conn, [&] { return Count() == 2; })) << LastError;
  EXPECT_EQ(Received[0].Data, "fragments of one message");
  ASSERT_EQ(Received[1].Data.size(), 100000u);
  for (size_t k = 0; k < 100000; k += 997)
    EXPECT_EQ(static_cast<uint8_t>(Received[1].Data[k]), k % 251);
  // Uncompressed, each frame raises a fragment event with the message so far; a compressed
  // message is inflated whole and raises one.
  EXPECT_EQ(finals, (std::vector<size_t>{24, 100000}));
  if (Deflate()) {
    EXPECT_EQ(partial, 0);
  } else {
    EXPECT_GE(partial, 5);
  }
}

TEST_P(PythonWebSocketPeer, PingsBothWays)
{
  auto conn = Connect();
  auto answered = std::async(std::launch::async, [&] { return conn->Ping("from-us", 20000); });
  ASSERT_TRUE(PumpUntil(*conn, [&] {
    return answered.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
  }));
  EXPECT_TRUE(answered.get());
  conn->WriteData("CMD ping from-peer");
  ASSERT_TRUE(PumpUntil(*conn, [&] { return Count() == 1; })) << LastError;
  EXPECT_EQ(Received[0].Data, "PONGED from-peer");
}

TEST_P(PythonWebSocketPeer, CloseCodesOfEveryClassBothWays)
{
  int closed = 0;
  // The peer closes: we keep its code and reason and answer with its code.
  for (int code : {1000, 1001, 1003, 1007, 1008, 1011, 3000, 3999, 4000, 4999}) {
    SCOPED_TRACE(code);
    auto conn = Connect();
    conn->WriteData("CMD close " + std::to_string(code));
    ASSERT_TRUE(PumpUntil(*conn, [&] { return conn->GetDisconnected(); })) << LastError;
    EXPECT_EQ(conn->CloseCode, code);
    EXPECT_EQ(conn->CloseReason, "bye");
    std::string seen;
    ASSERT_TRUE(Peer.WaitLine("CLOSED ", seen, 20000, closed++));
    EXPECT_EQ(seen, std::to_string(code) + " ");  // the code and reason of our answer
  }
  // We close: the peer sees our code.
  for (int code : {1000, 1001, 3001, 4001}) {
    SCOPED_TRACE(code);
    auto conn = Connect();
    conn->Close(code);
    // The peer answers with its close frame; then we drop the connection, as the read loop
    // does once the connection is closed.
    conn->Handler().WaitForData(20000);
    conn->DisconnectPeer(false);
    std::string seen;
    ASSERT_TRUE(Peer.WaitLine("CLOSED ", seen, 20000, closed++));
    EXPECT_EQ(seen, std::to_string(code) + " ");
  }
  // Protocol faults of ours: the peer closes with 1002 and 1007.
  struct Fault {
    TBytes Frame;
    int Code;
  };
  for (const Fault& f : {Fault{testing::EncodeFrame(3, "x"), 1002},
                         Fault{testing::EncodeFrame(1, TBytes{0xC0, 0xAF}), 1007}}) {
    SCOPED_TRACE(f.Code);
    auto conn = Connect();
    conn->DoWriteBytes(f.Frame);
    ASSERT_TRUE(PumpUntil(*conn, [&] { return conn->GetDisconnected(); })) << LastError;
    EXPECT_EQ(conn->CloseCode, f.Code);
    std::string seen;
    ASSERT_TRUE(Peer.WaitLine("CLOSED ", seen, 20000, closed++));
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, PythonWebSocketPeer,
                         ::testing::Values("plain", "deflate", "deflate-nocontext"));

// ---------------------------------------------------------------------------------------------
// Our server against the node-ws client

struct SessionResult {
  std::string Error;
  int32_t CloseCode = 0;
  std::string CloseReason;
  int Messages = 0;
  bool Compressed = false;
};

// One echo session on an accepted connection: the handshake, then every message echoed with
// its type; "CMD ping X" pings the client and reports "PINGED X ok" once the pong is back.
void RunEchoSession(const std::shared_ptr<net::IOHandler>& io, bool deflate, SessionResult& result)
{
  TvxrWSExtensions offered;
  auto conn = std::make_shared<WSTestConnection>(io);
  conn->Extensions.SetMode(appServer);
  conn->Extensions.PerMessage_Deflate().Enabled = deflate;
  testing::ServerHandshake(*io, conn->Extensions);
  result.Compressed = conn->Extensions.GetCompression();
  std::string pendingPing;
  conn->OnMessage = [&](TvxrWSConnection* c, const std::string& text) {
    ++result.Messages;
    if (text.rfind("CMD ping ", 0) == 0) {
      pendingPing = text.substr(9);
      c->Ping(pendingPing);
    } else {
      c->WriteData(text);
    }
  };
  conn->OnBinary = [&](TvxrWSConnection* c, rtl::MemoryStream& data) {
    ++result.Messages;
    c->WriteData(data);
  };
  const uint64_t start = rtl::MonotonicMs();
  while (!conn->GetDisconnected() && rtl::MonotonicMs() - start < 60000) {
    try {
      conn->Pump(true, 10);
    } catch (const TvxrWSException& e) {
      result.Error = e.Message;
    }
    if (!pendingPing.empty() && conn->GetPong() == pendingPing) {
      conn->WriteData("PINGED " + pendingPing + " ok");
      pendingPing.clear();
    }
    if (!io->Connected()) break;
  }
  result.CloseCode = conn->CloseCode;
  result.CloseReason = conn->CloseReason;
}

class NodeWebSocketPeer : public ::testing::TestWithParam<const char*> {};

TEST_P(NodeWebSocketPeer, ClientExchangesMessagesPingsAndClose)
{
  const bool deflate = std::string(GetParam()) != "plain";
  SessionResult result;
  std::atomic<int> sessions{0};
  net::TcpServer server;
  server.Bindings = {{"127.0.0.1", 0}};
  server.OnExecute = [&](net::TcpServerContext& context) {
    if (sessions++ == 0) RunEchoSession(context.HandlerPtr(), deflate, result);
    context.Disconnect();
  };
  server.Start();
  const uint16_t port = server.ListeningBindings().front().Port;

  testing::PeerProcess peer;
  ASSERT_TRUE(peer.Start({"node", FERROWIRE_SOURCE_DIR "/tests/interop/ws_node_peer.js",
                          std::to_string(port), GetParam()},
                         {"NODE_PATH=/usr/share/nodejs"}));
  std::string done;
  const bool finished = peer.WaitLine("DONE ", done, 90000);
  EXPECT_TRUE(finished) << peer.Output();
  EXPECT_TRUE(peer.WaitExit(20000));
  server.Stop();

  EXPECT_EQ(done, "4000");  // the client's own code, echoed in our answer
  EXPECT_EQ(result.Error, "");
  EXPECT_EQ(result.Compressed, deflate);
  EXPECT_EQ(result.Messages, 51);
  EXPECT_EQ(result.CloseCode, 4000);
  EXPECT_EQ(result.CloseReason, "node done");
}

INSTANTIATE_TEST_SUITE_P(Modes, NodeWebSocketPeer,
                         ::testing::Values("plain", "deflate", "deflate-nocontext"));

}  // namespace
}  // namespace ferrowire
