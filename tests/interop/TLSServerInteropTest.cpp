// The servers over TLS against outside clients on loopback: the plain-TCP WebSocket server
// serving wss on a TLS port beside a plain one (python3-websockets), plaintext and silence on
// the TLS port, the WebSocket and HTTP server answering curl and openssl s_client with ALPN "h2"
// while HTTP/2 is on, sslscan's view of the versions offered, and a broadcast to many wss
// clients of our own.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <filesystem>
#include <vector>

#include "lib/endpoints/vxrWebSocket.h"
#include "lib/endpoints/vxrWebSocket_Client.h"
#include "lib/endpoints/vxrWebSocket_Server.h"
#include "tests/endpoints/ClientTestSupport.h"
#include "tests/endpoints/ServerTestSupport.h"
#include "tests/interop/WSInteropSupport.h"
#include "tests/net/NetTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/transport/TLSTestSupport.h"

namespace ferrowire {
namespace {

using testing::EventLog;
using testing::TLSCertificates;

const std::string Python = "/usr/bin/python3";
const std::string Dir = std::string(FERROWIRE_SOURCE_DIR) + "/tests/interop/";

std::string RunTool(const std::vector<std::string>& argv)
{
  std::string output;
  std::vector<std::string> all{"sh", "-c", "exec \"$@\" 2>&1", "sh"};
  all.insert(all.end(), argv.begin(), argv.end());
  testing::RunProgram(all, {}, output, 60000);
  return output;
}

void SetTLS(TvxrWSServer_Indy_Base& server, uint16_t tlsPort)
{
  const TLSCertificates& certs = TLSCertificates::Get();
  server.SSLOptions.CertFile = certs.Chain();
  server.SSLOptions.KeyFile = certs.Key();
  server.SSLOptions.Port = tlsPort;
  server.SetSSL(true);
}

// A plain-TCP server echoing every text, on a plain port and a TLS port of 127.0.0.1.
struct TwoPortServer {
  // handshakeMs: the limit of the opening and the TLS handshakes.
  explicit TwoPortServer(int32_t handshakeMs = 10000)
      : Server(std::make_unique<TvxrWebSocketServer>())
  {
    TvxrWebSocketServer& s = *Server;
    s.SetNotifyEvents(neNoSync);
    s.IOHandlerOptions.IOHandlerType = testing::EngineUnderTest();
    PlainPort = net::testing::FreePort();
    TLSPort = net::testing::FreePort();
    s.SetBindings({net::SocketBinding{"127.0.0.1", PlainPort, net::IPVersion::IPv4},
                   net::SocketBinding{"127.0.0.1", TLSPort, net::IPVersion::IPv4}});
    s.Options.HandshakeTimeOut = handshakeMs;
    s.Options.CleanDisconnect = true;
    s.OnMessage = [this](TvxrWSConnection* c, const std::string& text) {
      Log.Add("message " + text);
      Server->WriteData(c->GetGuid(), "echo:" + text);
    };
    s.OnException = [this](TvxrWSConnection*, const Exception& e) {
      Log.Add("exception " + e.Message);
    };
    SetTLS(s, TLSPort);
    s.SetActive(true);
  }

  EventLog Log;
  uint16_t PlainPort = 0;
  uint16_t TLSPort = 0;
  std::unique_ptr<TvxrWebSocketServer> Server;
};

TEST(TLSServerInterop, PlainTCPServerServesWssBesideWs)
{
  TwoPortServer s;
  const std::string root = TLSCertificates::Get().Root();
  const std::string client = Dir + "ws_python_client.py";
  struct Case {
    const char* Name;
    uint16_t Port;
    std::vector<std::string> Args;
    std::string Expect;
  };
  const Case cases[] = {
      {"wss on the TLS port", s.TLSPort, {"--tls", root}, "ECHO echo:hello"},
      {"ws on the plain port", s.PlainPort, {}, "ECHO echo:hello"},
      {"wss checking another name", s.TLSPort, {"--tls", root, "--host", "other.test"}, "REFUSED"},
      {"wss trusting another root",
       s.TLSPort,
       {"--tls", TLSCertificates::Get().OtherRoot()},
       "REFUSED"},
      {"wss on the plain port", s.PlainPort, {"--tls", root}, "REFUSED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::string> argv{Python, client, std::to_string(c.Port), "one", "/"};
    argv.insert(argv.end(), c.Args.begin(), c.Args.end());
    const std::string output = RunTool(argv);
    EXPECT_NE(output.find(c.Expect), std::string::npos) << output;
  }
}

TEST(TLSServerInterop, NodeClientOverWss)
{
  TwoPortServer s;
  std::string output;
  testing::RunProgram({"node", Dir + "ws_node_client.js", std::to_string(s.TLSPort), "/node", "-",
                       "plain", "-", TLSCertificates::Get().Root()},
                      {}, output, 60000, {"NODE_PATH=/usr/share/nodejs"});
  for (const char* line : {"OPEN - -", "ECHO echo:hello", "BIG 100005", "CLOSED 1000"}) {
    EXPECT_NE(output.find(line), std::string::npos) << line << "\n" << output;
  }
}

TEST(TLSServerInterop, PlaintextAndSilenceOnTheTLSPortEndTheConnection)
{
  TwoPortServer s(1500);
  // The server's exception event names the peer (its address and port) between its own text
  // and OpenSSL's cause, on one line.
  struct Case {
    const char* Name;
    std::string Send;
    std::string Exception;  // the server's exception event begins with it, then the peer
    std::string After;      // what follows the peer
  };
  const Case cases[] = {
      {"plaintext", "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n",
       "exception Error accepting connection with SSL.", ": error:"},
      {"garbage", std::string("\x16\x03\x01\x00\x05\x01\x00\x00\x01\x00", 10),
       "exception Error accepting connection with SSL.", ": error:"},
      {"silence", "", "exception The TLS handshake timed out.", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    net::Socket socket(net::IPVersion::IPv4);
    socket.Connect(net::SocketAddress::Loopback(net::IPVersion::IPv4, s.TLSPort), 5000);
    const std::string peer = " Peer 127.0.0.1:" + std::to_string(socket.LocalAddress().Port());
    if (!c.Send.empty()) {
      socket.Send(reinterpret_cast<const uint8_t*>(c.Send.data()), c.Send.size());
    }
    // The server closes: whatever it answered (an alert) is followed by the end.
    TBytes answer;
    for (;;) {
      ASSERT_EQ(socket.WaitReadable(10000), net::Socket::WaitResult::Ready);
      uint8_t buffer[512];
      ssize_t n = 0;
      try {
        n = socket.ReceiveNow(buffer, sizeof(buffer));
      } catch (const net::SocketError&) {
        n = 0;  // a reset ends it too
      }
      if (n <= 0) break;
      answer.insert(answer.end(), buffer, buffer + n);
    }
    if (c.Name == std::string("garbage")) {
      ASSERT_FALSE(answer.empty());
      EXPECT_EQ(answer[0], 0x15);  // an alert
    }
    const std::string expected = c.Exception + peer + c.After;
    ASSERT_TRUE(s.Log.Wait(expected)) << expected << "\n"
                                      << ::testing::PrintToString(s.Log.Lines());
    for (const std::string& line : s.Log.Lines()) {
      if (line.rfind(expected, 0) != 0) continue;
      EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
      if (c.After.empty()) {
        EXPECT_EQ(line, expected);
      }
    }
  }
}

TEST(TLSServerInterop, OneByteAfterTheHandshakeEndsAnHTTPConnection)
{
  testing::LoopbackServer s;
  SetTLS(*s.Server, 0);
  s.Start();
  auto socket = std::make_unique<net::Socket>(net::IPVersion::IPv4);
  socket->Connect(net::SocketAddress::Loopback(net::IPVersion::IPv4, s.Port), 5000);
  TIdSSLIOHandlerSocketOpenSSL tls(std::move(socket), false);
  tls.SSLOptions().Assign(testing::ClientOptions());
  tls.Host = "localhost";
  tls.SetReadTimeout(10000);
  tls.ConnectAndStartTLS();
  tls.Write(std::string_view("G"));  // and nothing more
  // The server gives up on the connection after its passes with the one byte.
  EXPECT_EQ(tls.WaitForData(10000), net::IOHandler::WaitResult::PeerClosed);
  EXPECT_TRUE(s.Log.Wait("exception Error starting SSL connection."))
      << ::testing::PrintToString(s.Log.Lines());
}

TEST(TLSServerInterop, CurlSpeaksH2WhileHTTP2IsOnAndSslscanSeesTLS12And13)
{
  for (const bool http2 : {true, false}) {
    SCOPED_TRACE(http2 ? "HTTP/2 on" : "HTTP/2 off");
    testing::LoopbackServer s;
    s.Server->HTTP2Options.Enabled = http2;
    SetTLS(*s.Server, 0);
    s.Start();
    const std::string url = "https://localhost:" + std::to_string(s.Port) + "/";
    const std::string output =
        RunTool({"curl", "-sS", "-v", "--http2", "--max-time", "20", "--cacert",
                 TLSCertificates::Get().Root(), "-o", "/dev/null", url});
    EXPECT_NE(output.find("SSL certificate verify ok"), std::string::npos) << output;
    EXPECT_NE(output.find(http2 ? "ALPN: server accepted h2" : "ALPN: server did not agree"),
              std::string::npos)
        << output;
    if (http2) {
      // The agreed protocol is spoken: the answer comes back as an HTTP/2 response.
      EXPECT_NE(output.find("< HTTP/2 "), std::string::npos) << output;
      continue;
    }
    ASSERT_TRUE(std::filesystem::exists("/usr/bin/sslscan")) << "tools/setup installs sslscan";
    const std::string scan = RunTool({"sslscan", "--no-colour", "--no-ciphersuites", "--no-groups",
                                      "--no-heartbleed", "--no-renegotiation", "--no-compression",
                                      "--no-fallback", "127.0.0.1:" + std::to_string(s.Port)});
    for (const char* line : {"TLSv1.3   enabled", "TLSv1.2   enabled", "TLSv1.1   disabled",
                             "TLSv1.0   disabled", "SSLv3     disabled", "SSLv2     disabled"}) {
      EXPECT_NE(scan.find(line), std::string::npos) << line << "\n" << scan;
    }
  }
}

// The index of the first HTTP/2 frame header of type SETTINGS on stream 0 with the given flags
// (0: the peer's settings, 1: the acknowledgement of ours) in output; npos when none.
size_t FindSettingsFrame(const std::string& output, uint8_t flags)
{
  for (size_t i = 0; i + 9 <= output.size(); ++i) {
    const auto byte = [&](size_t at) { return static_cast<uint8_t>(output[i + at]); };
    const size_t length = static_cast<size_t>(byte(0)) << 16 | byte(1) << 8 | byte(2);
    if (byte(3) == 0x04 && byte(4) == flags && byte(5) == 0 && byte(6) == 0 && byte(7) == 0 &&
        byte(8) == 0 && length % 6 == 0 && (flags == 0 || length == 0)) {
      return i;
    }
  }
  return std::string::npos;
}

// openssl s_client offering only h2: the server agrees on it and answers the connection preface
// with its SETTINGS frame and the acknowledgement of the client's.
TEST(TLSServerInterop, OpensslClientAgreesOnH2AndGetsTheServersSettings)
{
  testing::LoopbackServer s;
  s.Server->HTTP2Options.Enabled = true;
  SetTLS(*s.Server, 0);
  s.Start();
  // s_client reads its input from a pipe the test holds open until the answer has come, so the
  // client neither ends before it nor needs a time-out to end after it.
  net::testing::TempFolder folder;
  const std::string input = (folder.Path() / "input").string();
  ASSERT_EQ(mkfifo(input.c_str(), 0600), 0);
  struct Pipe {
    ~Pipe()
    {
      if (Fd >= 0) close(Fd);
    }
    int Fd = -1;
  } pipe;
  // Read and write: the open does not wait for s_client; not inherited, so that closing this end
  // is the end of s_client's input.
  pipe.Fd = open(input.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(pipe.Fd, 0);
  testing::PeerProcess client;
  ASSERT_TRUE(client.Start({"sh", "-c", "exec openssl s_client \"$@\" <\"$0\"", input, "-connect",
                            "127.0.0.1:" + std::to_string(s.Port), "-servername", "localhost",
                            "-alpn", "h2", "-CAfile", TLSCertificates::Get().Root(),
                            "-verify_return_error", "-nocommands"}));
  const std::string preface = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +
                              std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
  ASSERT_EQ(write(pipe.Fd, preface.data(), preface.size()), static_cast<ssize_t>(preface.size()));
  std::string output;
  const bool answered = testing::WaitFor(
      [&] {
        output = client.Output();
        const size_t alpn = output.find("ALPN protocol: h2");
        return alpn != std::string::npos &&
               FindSettingsFrame(output.substr(alpn), 0) != std::string::npos &&
               FindSettingsFrame(output.substr(alpn), 1) != std::string::npos;
      },
      20000);
  close(pipe.Fd);
  pipe.Fd = -1;  // s_client ends at the end of its input
  EXPECT_TRUE(answered) << output;
  EXPECT_NE(output.find("Verify return code: 0 (ok)"), std::string::npos) << output;
  EXPECT_TRUE(client.WaitExit(10000));
}

// openssl s_client's ALPN offers: a server that takes part in ALPN (HTTP/2 on, or the
// application's choice) agrees on a protocol it speaks ("h2", "http/1.1" beside it, or the
// application's) and refuses a client that offers none of them with the
// no_application_protocol alert; a client that offers nothing, and every client of a server
// that takes no part, gets its handshake without ALPN.
TEST(TLSServerInterop, OpensslClientsALPNOffersAreAgreedOnOrRefused)
{
  struct Case {
    const char* Name;
    bool HTTP2;
    bool Choice;        // the application chooses "foo" when offered
    std::string Offer;  // "" offers nothing
    std::string Outcome;
  };
  const Case cases[] = {
      {"h2", true, false, "foo,h2,http/1.1", "ALPN protocol: h2"},
      {"http/1.1 beside h2", true, false, "foo,http/1.1", "ALPN protocol: http/1.1"},
      {"nothing in common", true, false, "foo,spdy/3", "no application protocol"},
      {"no offer", true, false, "", "No ALPN negotiated"},
      {"the application's", false, true, "bar,foo", "ALPN protocol: foo"},
      {"http/1.1 beside the application's", false, true, "bar,http/1.1", "ALPN protocol: http/1.1"},
      {"not the application's", false, true, "bar", "no application protocol"},
      {"a server taking no part", false, false, "foo", "No ALPN negotiated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    testing::LoopbackServer s;
    s.Server->HTTP2Options.Enabled = c.HTTP2;
    if (c.Choice) {
      s.Server->OnSSLALPNSelect = [](TvxrComponent_Base*, const rtl::StringList& offered,
                                     std::string& chosen) {
        if (offered.IndexOf("foo") >= 0) chosen = "foo";
      };
    }
    SetTLS(*s.Server, 0);
    s.Start();
    std::vector<std::string> argv{
        "openssl",     "s_client",  "-connect", "127.0.0.1:" + std::to_string(s.Port),
        "-servername", "localhost", "-CAfile",  TLSCertificates::Get().Root()};
    if (!c.Offer.empty()) argv.insert(argv.end(), {"-alpn", c.Offer});
    const std::string output = RunTool(argv);
    EXPECT_NE(output.find(c.Outcome), std::string::npos) << output;
    // A handshake that was refused agreed on no cipher.
    const bool refused = c.Outcome == "no application protocol";
    EXPECT_EQ(output.find("Cipher is (NONE)") != std::string::npos, refused) << output;
  }
}

TEST(TLSServerInterop, BroadcastReachesEveryWssClient)
{
  TwoPortServer s;
  s.Server->OnMessage = [&s](TvxrWSConnection* c, const std::string& text) {
    s.Server->Broadcast(text, {}, {}, c->GetGuid());
  };
  constexpr int kClients = 4;
  constexpr int kMessages = 20;
  std::vector<std::unique_ptr<testing::ClientEvents>> events;
  std::vector<std::unique_ptr<TvxrWebSocketClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    events.push_back(std::make_unique<testing::ClientEvents>());
    auto client = std::make_unique<TvxrWebSocketClient>();
    client->SetNotifyEvents(neNoSync);
    events.back()->Attach(*client);
    client->SetURL("wss://localhost:" + std::to_string(s.TLSPort) + "/");
    client->TLSOptions.RootCertFile = TLSCertificates::Get().Root();
    client->TLSOptions.VerifyCertificate = true;
    ASSERT_TRUE(client->Connect(10000)) << events.back()->All();
    clients.push_back(std::move(client));
  }
  // Every client writes while the others read what the broadcasts bring.
  std::vector<std::thread> writers;
  for (int i = 0; i < kClients; ++i) {
    writers.emplace_back([&, i] {
      for (int m = 0; m < kMessages; ++m) {
        clients[static_cast<size_t>(i)]->WriteData("c" + std::to_string(i) + "m" +
                                                   std::to_string(m));
      }
    });
  }
  for (std::thread& t : writers) t.join();
  for (int i = 0; i < kClients; ++i) {
    for (int other = 0; other < kClients; ++other) {
      if (other == i) continue;
      EXPECT_TRUE(events[static_cast<size_t>(i)]->Wait("message c" + std::to_string(other) + "m" +
                                                       std::to_string(kMessages - 1)))
          << events[static_cast<size_t>(i)]->All();
    }
    EXPECT_EQ(events[static_cast<size_t>(i)]->Count("message "), (kClients - 1) * kMessages);
  }
  for (auto& client : clients) EXPECT_TRUE(client->Disconnect(10000));
}

// A document larger than the socket takes at once, to curl over https: whole, and the
// connection's close after it cuts nothing off.
TEST(TLSServerInterop, LargeDocumentOverHttpsArrivesWhole)
{
  net::testing::TempFolder folder;
  std::string content(24 << 20, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 19);
  folder.Write("big.txt", content);
  testing::LoopbackServer s;
  s.Server->SetDocumentRoot(folder.Path().string());
  SetTLS(*s.Server, 0);
  s.Start();
  const std::string saved = (folder.Path() / "saved.txt").string();
  const std::string output =
      RunTool({"curl", "-sS", "--http1.1", "-H", "Connection: close", "--max-time", "60",
               "--cacert", TLSCertificates::Get().Root(), "-o", saved,
               "https://localhost:" + std::to_string(s.Port) + "/big.txt"});
  EXPECT_TRUE(net::testing::ReadFile(saved) == content) << output;
}

// Large texts to one wss client from several threads at once, beside the echo its connection
// writes: each arrives whole, and each writer's in the order written.
TEST(TLSServerInterop, LargeTextsFromConcurrentWritersArriveWholeAndInOrder)
{
  TwoPortServer s;
  constexpr int kWriters = 3;
  constexpr int kTexts = 4;
  constexpr size_t kSize = 1 << 20;
  // "w<writer> <index> " then letters that depend on both, so a record out of place shows.
  const auto make = [](int writer, int index, size_t size) {
    std::string text = "w" + std::to_string(writer) + " " + std::to_string(index) + " ";
    const size_t head = text.size();
    text.resize(size);
    for (size_t i = head; i < size; ++i) {
      text[i] = static_cast<char>('a' + (static_cast<size_t>(writer * 7 + index * 13) + i) % 26);
    }
    return text;
  };
  std::mutex mutex;
  std::vector<std::string> wrong;
  std::vector<std::vector<int>> order(kWriters + 1);  // the echo as writer kWriters
  std::atomic<int> received{0};
  testing::ClientEvents events;
  TvxrWebSocketClient client;
  client.SetNotifyEvents(neNoSync);
  events.Attach(client);
  client.OnMessage = [&](TvxrWSConnection*, const std::string& text) {
    int writer = -1;
    int index = -1;
    const bool echo = text.rfind("echo:", 0) == 0;
    const std::string body = echo ? text.substr(5) : text;
    std::sscanf(body.c_str(), "w%d %d ", &writer, &index);
    std::lock_guard lock(mutex);
    if (writer < 0 || writer > kWriters || body != make(writer, index, body.size())) {
      wrong.push_back(text.substr(0, 16));
    } else {
      order[static_cast<size_t>(writer)].push_back(index);
    }
    ++received;
  };
  client.SetURL("wss://localhost:" + std::to_string(s.TLSPort) + "/");
  client.TLSOptions.RootCertFile = TLSCertificates::Get().Root();
  client.TLSOptions.VerifyCertificate = true;
  ASSERT_TRUE(client.Connect(10000)) << events.All();
  // The echo of a large text is written by the connection's own step.
  client.WriteData(make(kWriters, 0, 2 * kSize));
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kTexts; ++i) s.Server->Broadcast(make(w, i, kSize));
    });
  }
  for (std::thread& t : writers) t.join();
  ASSERT_TRUE(net::testing::WaitUntil([&] { return received == kWriters * kTexts + 1; }, 60000))
      << received << "\n"
      << events.All();
  std::lock_guard lock(mutex);
  EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
  for (int w = 0; w < kWriters; ++w) {
    EXPECT_EQ(order[static_cast<size_t>(w)], (std::vector<int>{0, 1, 2, 3})) << w;
  }
  EXPECT_EQ(order[kWriters], std::vector<int>{0});
  EXPECT_TRUE(client.Disconnect(10000));
}

}  // namespace
}  // namespace ferrowire
