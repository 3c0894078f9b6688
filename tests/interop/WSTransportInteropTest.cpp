// The connection transports against outside peers over loopback sockets: curl reads the HTTP
// replies and a Server-Sent Events stream; a raw Python socket drives Hixie-76 framing (with a
// closing handshake split over two reads) and raw TCP end-of-frame scanning (split and
// coalesced chunks). The connections run on real accepted sockets, read by their server
// threads through the read loop, with test glue in place of the server component.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <mutex>
#include <string>
#include <vector>

#include "lib/foundation/vxrWebSocket_Classes_Indy.h"
#include "platform/net/TcpServer.h"
#include "platform/rtl/Clock.h"
#include "tests/interop/WSInteropSupport.h"
#include "tests/support/ChildProcess.h"

namespace ferrowire {
namespace {

using testing::PeerProcess;

// A server-side connection whose handshake step is a plain HTTP request: it gathers the
// request head and hands it to OnRequest.
class InteropConnection : public TvxrWSConnection_Indy {
 public:
  // The handshake step sets Path from the request line, so the URL is only the requested path.
  std::string GetURL() override { return Path; }

  // The read loop calls this until the request head is complete: each call takes the lines already
  // buffered, and an empty line ends the head. RequestDone_ persists between calls, so a head
  // split over several reads is gathered into the same header list.
  void DoHandshake() override
  {
    net::IOHandler& io = *GetTCPConnection();
    std::string line;
    while (!RequestDone_ && io.ExtractLine(line)) {
      if (line.empty()) {
        RequestDone_ = true;
      } else {
        GetHeadersRequest().Add(line);
      }
    }
    if (!RequestDone_) {
      // Without the blank line yet, it waits briefly for more bytes and returns, and the next call
      // carries on.
      io.WaitForData(10);
      return;
    }
    const std::string& first = GetHeadersRequest()[0];
    // The path is the text between the first two spaces of the request line; for "GET /content
    // HTTP/1.1", from is 4 and the next space is at 12, giving "/content".
    const size_t from = first.find(' ') + 1;
    Path = first.substr(from, first.find(' ', from) - from);
    if (OnRequest) OnRequest(*this);
  }

  // Each text is recorded under Mutex, because the server thread writes Received while the test
  // thread reads it. It is then passed to the base, so OnMessage still runs.
  void DoEventMessage(const std::string& aText) override
  {
    {
      std::lock_guard lock(Mutex);
      Received.push_back(aText);
    }
    TvxrWSConnection_Indy::DoEventMessage(aText);
  }
  // Binary frames are stored as their bytes in the same list as the texts, in arrival order.
  void DoEventBinary(rtl::MemoryStream& aStream) override
  {
    {
      std::lock_guard lock(Mutex);
      Received.emplace_back(aStream.Bytes().begin(), aStream.Bytes().end());
    }
    TvxrWSConnection_Indy::DoEventBinary(aStream);
  }
  // Returns a copy made under the lock; the list itself is left as it is.
  std::vector<std::string> TakeReceived()
  {
    std::lock_guard lock(Mutex);
    return Received;
  }

  std::string Path;
  std::function<void(InteropConnection&)> OnRequest;
  std::mutex Mutex;
  std::vector<std::string> Received;  // under Mutex

 private:
  bool RequestDone_ = false;
};

// Accepts connections on 127.0.0.1 and runs each through the read loop on its thread.
class LoopbackServer {
 public:
  // setup runs on the server thread for each accepted connection before the connection becomes the
  // context's data, so its transport and handlers are in place before the first read.
  explicit LoopbackServer(std::function<void(InteropConnection&)> setup)
  {
    Server.Bindings = {{"127.0.0.1", 0}};
    Server.OnConnect = [this, setup](net::TcpServerContext& context) {
      auto connection = std::make_shared<InteropConnection>();
      connection->SetTCPConnection(context.HandlerPtr());
      setup(*connection);
      // The connection is held both by the context and by Connections_, so the test can still
      // reach it after the server thread is done with it.
      context.SetData(connection);
      std::lock_guard lock(Mutex_);
      Connections_.push_back(connection);
    };
    Server.OnExecute = [](net::TcpServerContext& context) {
      // Each pass of the server thread runs one step of the connection's read loop.
      context.DataAs<InteropConnection>()->DoReadData(false);
    };
    Server.OnException = [this](net::TcpServerContext*, const Exception& e) {
      std::lock_guard lock(Mutex_);
      Errors_.push_back(e.Message);
    };
    Server.Start();
  }
  ~LoopbackServer() { Server.Stop(); }

  // Reads back the port the system chose for the single port-0 binding.
  uint16_t Port() const { return Server.ListeningBindings().front().Port; }

  // Polls every 5 ms for the first accepted connection and returns nullptr after timeoutMs. Each
  // test opens one connection per server, so the first one is the one it wants.
  std::shared_ptr<InteropConnection> Connection(int timeoutMs = 20000)
  {
    const uint64_t start = rtl::MonotonicMs();
    for (;;) {
      {
        std::lock_guard lock(Mutex_);
        if (!Connections_.empty()) return Connections_.front();
      }
      if (rtl::MonotonicMs() - start > static_cast<uint64_t>(timeoutMs)) return nullptr;
      rtl::SleepMs(5);
    }
  }
  std::vector<std::string> Errors()
  {
    std::lock_guard lock(Mutex_);
    return Errors_;
  }

  net::TcpServer Server;

 private:
  std::mutex Mutex_;
  std::vector<std::shared_ptr<InteropConnection>> Connections_;  // under Mutex_
  std::vector<std::string> Errors_;                              // under Mutex_
};

std::string Url(const LoopbackServer& server, const std::string& path)
{
  return "http://127.0.0.1:" + std::to_string(server.Port()) + path;
}

// curl's own 20-second limit is below the 30 seconds RunProgram allows, so a hung request ends
// inside curl with a non-zero code that the check reports.
std::string Curl(const std::vector<std::string>& args)
{
  std::vector<std::string> argv = {"curl", "-s", "--http1.1", "--max-time", "20"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string output;
  const int code = testing::RunProgram(argv, "", output, 30000);
  EXPECT_EQ(code, 0) << output;
  return output;
}

// Encodes each byte as two lowercase hex digits, high half first: "\0" gives "00" and "\xff" gives
// "ff". It is compared with the peer's hex-printed REPLY, so NUL and 0xFF bytes can be matched in
// a text line.
std::string Hex(const std::string& bytes)
{
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    out += digits[(static_cast<uint8_t>(c) >> 4) & 15];
    out += digits[static_cast<uint8_t>(c) & 15];
  }
  return out;
}

TEST(TransportInterop, CurlReadsContentRedirectAndStatusReplies)
{
  LoopbackServer server([](InteropConnection& connection) {
    connection.SetTransport(trpHTTP);
    // Each path picks one reply kind: a text body with an extra header, a redirect, or a bare
    // status.
    connection.OnRequest = [](InteropConnection& c) {
      if (c.Path == "/content") {
        rtl::StringList headers{"X-Test: 1"};
        c.WriteHTTPResponseText("hello body", "text/plain", 0, &headers);
      } else if (c.Path == "/redirect") {
        c.DoSendHTTPRedirect("/content", nullptr);
      } else {
        c.DoSendHTTPResponse(404, "Not Found");
      }
      // The body ends with the connection.
      c.GetTCPConnection()->Close();
    };
  });
  EXPECT_EQ(Curl({"-i", Url(server, "/content")}),
            "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nContent-Type: text/plain\r\n"
            "X-Test: 1\r\nServer: Ferrowire 2022.6.0\r\n\r\nhello body");
  EXPECT_EQ(Curl({"-i", Url(server, "/redirect")}),
            "HTTP/1.1 302 Moved Temporarily\r\nConnection: close\r\nLocation: /content\r\n"
            "Server: Ferrowire 2022.6.0\r\n\r\n");
  // With -L, curl follows the redirect and prints only the final body.
  EXPECT_EQ(Curl({"-L", Url(server, "/redirect")}), "hello body");
  EXPECT_EQ(Curl({"-i", Url(server, "/missing")}), "HTTP/1.1 404 Not Found\r\n\r\n");
  // The body goes to /dev/null and -w prints only the status code.
  EXPECT_EQ(Curl({"-o", "/dev/null", "-w", "%{http_code}", Url(server, "/missing")}), "404");
  EXPECT_TRUE(server.Errors().empty());
}

TEST(TransportInterop, CurlReadsEachServerSentEventAsItIsWritten)
{
  LoopbackServer server([](InteropConnection& connection) {
    connection.OnRequest = [](InteropConnection& c) {
      // The transport switches to SSE only once the request has been read, and the stream's reply
      // head comes before the first event in curl's output.
      c.SetTransport(trpSSE);
      c.Enabled = true;
      c.WriteData("retry: 3000");
      c.WriteData("first");
    };
  });
  PeerProcess curl;
  ASSERT_TRUE(curl.Start(
      {"curl", "-s", "-N", "-i", "--http1.1", "--max-time", "30", Url(server, "/events")}));
  std::string rest;
  // Each event shows at curl before the next one is written.
  ASSERT_TRUE(curl.WaitLine("data: first", rest)) << curl.Output();
  std::shared_ptr<InteropConnection> connection = server.Connection();
  ASSERT_NE(connection, nullptr);
  // A text with a line break goes out as one event with one data line per line of text.
  connection->WriteData("second\nline");
  ASSERT_TRUE(curl.WaitLine("data: line", rest)) << curl.Output();
  // A ping goes out as an event named Ping that carries its payload as data.
  connection->Ping("p");
  ASSERT_TRUE(curl.WaitLine("event: Ping", rest)) << curl.Output();
  // Ending the connection ends the stream, so curl exits and its whole output can be compared.
  connection->DisconnectPeer(false);
  EXPECT_TRUE(curl.WaitExit(20000));
  EXPECT_EQ(curl.Output(),
            "HTTP/1.1 200 OK\r\n"
            "Content-Type: text/event-stream\r\n"
            "Cache-Control: no-cache, no-store, max-age=0, must-revalidate\r\n"
            "Expires: Fri, 01 Jan 1990 00:00:00 GMT\r\n"
            "Pragma: no-cache\r\n"
            "Connection: close\r\n"
            "\r\n"
            "retry: 3000\r\n\r\n"
            "data: first\r\n\r\n"
            "data: second\r\ndata: line\r\n\r\n"
            "event: Ping\r\ndata: p\r\n\r\n");
}

// Mode selects the peer script's behaviour, Setup configures each accepted connection, Received is
// what the server must record and Reply is what the peer must get back.
struct RawPeerCase {
  const char* Name;
  const char* Mode;
  std::function<void(InteropConnection&)> Setup;
  std::vector<std::string> Received;
  std::string Reply;
};

// Parameter values print as their case name in failure messages instead of as raw bytes.
void PrintTo(const RawPeerCase& c, std::ostream* os)
{
  *os << c.Name;
}

class RawSocketPeer : public ::testing::TestWithParam<RawPeerCase> {};

TEST_P(RawSocketPeer, SplitAndCoalescedChunks)
{
  const RawPeerCase& c = GetParam();
  LoopbackServer server(c.Setup);
  PeerProcess peer;
  // The peer connects to the server's port, prints PORT with its own local port, then REPLY with
  // everything the server sent back, in hex.
  ASSERT_TRUE(peer.Start({"/usr/bin/python3", "-u",
                          FERROWIRE_SOURCE_DIR "/tests/interop/raw_socket_peer.py",
                          std::to_string(server.Port()), c.Mode}));
  std::string port;
  ASSERT_TRUE(peer.WaitLine("PORT ", port)) << peer.Output();
  std::string reply;
  ASSERT_TRUE(peer.WaitLine("REPLY ", reply, 30000)) << peer.Output();
  EXPECT_EQ(reply, Hex(c.Reply));
  std::shared_ptr<InteropConnection> connection = server.Connection();
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(connection->TakeReceived(), c.Received);
  // The addresses of the accepted socket.
  EXPECT_EQ(connection->GetIP(), "127.0.0.1");
  // The accepted socket's remote port must be the peer's local port.
  EXPECT_EQ(connection->GetPort(), std::stoi(port));
  EXPECT_EQ(connection->GetLocalIP(), "127.0.0.1");
  EXPECT_EQ(connection->GetLocalPort(), server.Port());
  EXPECT_EQ(connection->GetIPVersion(), ipV4);
  EXPECT_TRUE(server.Errors().empty());
}

INSTANTIATE_TEST_SUITE_P(
    TransportInterop, RawSocketPeer,
    ::testing::Values(
        RawPeerCase{
            "Hixie76",
            "hixie",
            [](InteropConnection& connection) {
              // Hixie-76 framing: each text is echoed inside its own 0x00 … 0xFF frame.
              connection.SetTransport(trpHixie76);
              connection.ProtocolVersion = spHixie76;
              connection.Enabled = true;
              // The expected reply below is built with an explicit length of 42 so that its NUL
              // bytes are kept: frames of 12, 12, 8 and 8 bytes, then the two closing-handshake
              // bytes.
              connection.OnMessage = [](TvxrWSConnection* c, const std::string& text) {
                c->WriteData("echo:" + text);
              };
            },
            {"hello", "split", "a", "b"},
            std::string("\0echo:hello\xff\0echo:split\xff\0echo:a\xff\0echo:b\xff\xff\0", 42)},
        RawPeerCase{"RawTCPEndOfFrameScan",
                    "tcp",
                    [](InteropConnection& connection) {
                      connection.SetTransport(trpTCP);
                      // Every byte is scanned for the terminators, so one chunk holding several
                      // lines gives several frames and a line split over chunks waits for its end;
                      // each frame keeps its "\r\n".
                      connection.TCPEndOfFrameScanBuffer = eofScanAllBytes;
                      connection.AddTCPEndOfFrame('\r');
                      connection.AddTCPEndOfFrame('\n');
                      connection.Enabled = true;
                      // Frames of this transport arrive as binary events; each is echoed back with
                      // a "got:" prefix.
                      connection.OnBinary = [](TvxrWSConnection* c, rtl::MemoryStream& data) {
                        const TBytes& bytes = data.Bytes();
                        c->WriteData("got:" + std::string(bytes.begin(), bytes.end()));
                      };
                    },
                    {"A\r\n", "B\r\n", "C\r\n", "D\r\n", "E\r\n"},
                    "got:A\r\ngot:B\r\ngot:C\r\ngot:D\r\ngot:E\r\n"}),
    [](const ::testing::TestParamInfo<RawPeerCase>& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace ferrowire
