// The server's HTTP/2 against hostile clients (scripted python3-h2 and raw-socket peers,
// tests/interop/h2_client_peer.py) on both engines: a shut window over many streams, request
// bodies held open, floods of control frames from clients that do not read (one, and a crowd
// beside a client that reads), an endless header block, rapid resets, resets the client makes
// the server send, and an idle connection. What the server holds is read from its own accounts.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/endpoints/ServerTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/H2TestServer.h"

namespace ferrowire::testing {
namespace {

constexpr int64_t BigFileSize = 1 << 20;

// The test server with a document root holding /big.bin (1 MiB); it keeps the last HTTP/2
// connection that asked for something (the object, also after the connection is over).
class DocumentServer : public H2TestServer {
 public:
  DocumentServer()
  {
    char dir[] = "/tmp/ferrowire-h2-root-XXXXXX";
    Root = mkdtemp(dir);
    std::ofstream(Root + "/big.bin", std::ios::binary) << std::string(BigFileSize, 'b');
    SetDocumentRoot(Root);
    IOHandlerOptions.IOHandlerType = EngineUnderTest();
  }
  ~DocumentServer() override
  {
    {
      std::lock_guard lock(Lock_);
      Connection_.reset();
    }
    DoDestroy();
    unlink((Root + "/big.bin").c_str());
    rmdir(Root.c_str());
  }

  ServerConnectionPtr Connection()
  {
    std::lock_guard lock(Lock_);
    return Connection_;
  }

  std::string Root;
  // Each connection's socket buffers little of what the server sends: what a client that does
  // not read is answered waits in the server's own queue at once, not after the megabytes a
  // system may buffer on loopback (which a slow machine takes seconds to fill).
  bool SmallSendBuffer = false;
  // A flooding client reads its answers and the GOAWAY only once it has sent its whole flood;
  // until then it takes nothing, and past its close time-out the server drops it (a reset, the
  // GOAWAY lost with what the client did not read). The time-out is a safety net here, as a
  // loaded machine may keep a flooder sending for seconds.
  void WaitForSlowFlooders()
  {
    OnTCPConnect = [](TvxrWSConnection* connection, bool&) {
      if (auto* http2 = dynamic_cast<TvxrWSConnection_Base_HTTP2*>(connection)) {
        http2->HTTP2CloseTimeOut = 20000;
      }
    };
  }

 protected:
  void OnServerConnectEvent(net::TcpServerContext& context) override
  {
    if (net::Socket* socket = context.Handler().GetSocket(); socket && SmallSendBuffer) {
      socket->SetOption(SOL_SOCKET, SO_SNDBUF, 16384);
    }
    H2TestServer::OnServerConnectEvent(context);
  }

  void DoHTTP2Request(const ServerConnectionPtr& connection,
                      const std::vector<std::pair<std::string, std::string>>& aHeaders,
                      const TBytes& aBytes, int32_t aRequestStreamIdentifier,
                      int32_t aPushStreamIdentifier, rtl::Stream* aPostStream) override
  {
    {
      std::lock_guard lock(Lock_);
      Connection_ = connection;
    }
    H2TestServer::DoHTTP2Request(connection, aHeaders, aBytes, aRequestStreamIdentifier,
                                 aPushStreamIdentifier, aPostStream);
  }

 private:
  std::mutex Lock_;
  // Held, so that what the connection still holds after its client left can be looked at.
  ServerConnectionPtr Connection_;
};

std::string RunH2Peer(uint16_t aPort, const std::vector<std::string>& aArgs, int& aCode)
{
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   FERROWIRE_SOURCE_DIR "/tests/interop/h2_client_peer.py",
                                   std::to_string(aPort)};
  argv.insert(argv.end(), aArgs.begin(), aArgs.end());
  std::string output;
  aCode = RunProgram(argv, "", output, 90000);
  return output;
}

// A shut window (INITIAL_WINDOW_SIZE 0) and 130 streams for a 1 MiB file: the two past the
// announced limit of 128 are refused, the others' bodies are not held in memory (read from the
// file as the window would open), and once they stall past the time-out they are reset.
TEST(Http2Hostile, ZeroWindowStreamsAreBoundedRefusedAndReset)
{
  DocumentServer server;
  server.HTTP2Options.Settings.MaxConcurrentStreams = 128;
  server.HTTP2Options.StallTimeOut = 3000;
  server.Start();
  int code = -1;
  std::string output;
  std::thread peer([&] {
    output = RunH2Peer(server.Port, {"zero-window", "/big.bin", "130"}, code);
  });
  // Every accepted response queued: what the server holds for them is its output, not the
  // bodies.
  const bool queued = WaitFor(
      [&] {
        const auto c = server.Connection();
        return c && c->GetHTTP2FrameWrite().WriteDataFrames().QueuedSize() >= 128 * BigFileSize;
      },
      20000);
  EXPECT_TRUE(queued);
  if (const auto c = server.Connection()) {
    EXPECT_LT(c->GetHTTP2FrameWrite().WriteDataFrames().BufferedSize(), 1 << 20);
    EXPECT_LT(c->HTTP2QueuedOutput(), 1 << 20);
  }
  peer.join();
  EXPECT_EQ(code, 0) << output;
  EXPECT_EQ(output, "OK zero-window\n");
}

// A client that leaves with responses queued behind a shut window: its streams and queued DATA
// go at the disconnect, not at a later sweep.
TEST(Http2Hostile, QueuedResponsesGoWhenTheClientLeaves)
{
  DocumentServer server;
  server.HTTP2Options.Settings.MaxConcurrentStreams = 8;
  server.Start();
  int code = -1;
  const std::string output =
      RunH2Peer(server.Port, {"zero-window", "/big.bin", "10", "leave"}, code);
  EXPECT_EQ(code, 0) << output;
  const auto c = server.Connection();
  ASSERT_TRUE(c);
  EXPECT_TRUE(WaitFor(
      [&] {
        return c->GetHTTP2FrameWrite().WriteDataFrames().QueuedSize() == 0 &&
               c->GetHTTP2FrameRead().Streams().Count() == 0 && c->HTTP2QueuedOutput() == 0;
      },
      10000));
}

// Request bodies held in memory count against the server's MaxBufferedInput: of 24 streams
// that each send 256 KiB (a body's share of the bound, so each stays in memory) and wait, those
// past 4 MiB are refused, the others are answered, and nothing stays held once the client is
// gone.
TEST(Http2Hostile, RequestBodiesHeldInMemoryShareTheServersInputBound)
{
  constexpr int64_t Limit = 4 << 20;
  constexpr int64_t BodySize = 256 * 1024;
  constexpr int Streams = 24;
  DocumentServer server;
  server.Options.MaxBufferedInput = Limit;
  server.Start();
  int code = -1;
  const std::string output = RunH2Peer(
      server.Port, {"hold-bodies", std::to_string(Streams), std::to_string(BodySize)}, code);
  ASSERT_EQ(code, 0) << output;
  int refused = -1;
  int answered = -1;
  ASSERT_EQ(std::sscanf(output.c_str(), "REFUSED %d ANSWERED %d", &refused, &answered), 2)
      << output;
  // The answered bodies were all held at once before any of them ended.
  EXPECT_GE(answered, 1);
  EXPECT_LE(answered * BodySize, Limit);
  EXPECT_EQ(refused, Streams - answered);
  EXPECT_TRUE(WaitFor([&] { return server.BufferedInput() == 0; }, 10000));
}

// Request bodies larger than their share of MaxBufferedInput go on in temporary files: 8
// streams of 1 MiB at once, their lengths announced or not, all reach the handler whole (length
// and hash), and nothing stays held once they are answered.
TEST(Http2Hostile, LargeRequestBodiesGoToTemporaryFilesAndArriveWhole)
{
  constexpr int64_t Limit = 4 << 20;
  constexpr int Streams = 8;
  constexpr int64_t BodySize = 1 << 20;
  for (const char* framing : {"announce", "stream"}) {
    SCOPED_TRACE(framing);
    DocumentServer server;
    server.Options.MaxBufferedInput = Limit;
    server.Start();
    int code = -1;
    const std::string output = RunH2Peer(
        server.Port, {"post-bodies", std::to_string(Streams), std::to_string(BodySize), framing},
        code);
    ASSERT_EQ(code, 0) << output;
    EXPECT_NE(output.find("WHOLE 8 REFUSED 0"), std::string::npos) << output;
    EXPECT_TRUE(WaitFor([&] { return server.BufferedInput() == 0; }, 10000));
  }
}

// The most answers a flooding client got before its GOAWAY, from the peer's "ANSWERS n" line.
int FloodAnswers(const std::string& output)
{
  const size_t at = output.find("ANSWERS ");
  return at == std::string::npos ? -1 : std::atoi(output.c_str() + at + 8);
}

// What a flood of control frames costs the server before its GOAWAY is bounded: at most
// MaxQueuedControlFrames (1000) answers wait for the client (a read step's own answers wait
// until the step ends), so a flooder is ended within a step or two of answers.
constexpr int MostFloodAnswers = 4000;

// Twenty clients flood PINGs without reading while another client reads and requests: it is
// answered, and each flooder is ended with ENHANCE_YOUR_CALM after few answers.
TEST(Http2Hostile, PingFloodersAreEndedWhileAReadingClientIsServed)
{
  DocumentServer server;
  server.SmallSendBuffer = true;
  server.WaitForSlowFlooders();
  server.Start();
  int code = -1;
  const std::string output = RunH2Peer(server.Port, {"flood-crowd", "20"}, code);
  EXPECT_EQ(code, 0) << output;
  EXPECT_NE(output.find("OK flood-crowd"), std::string::npos) << output;
  const int answers = FloodAnswers(output);
  EXPECT_GE(answers, 0) << output;
  EXPECT_LE(answers, MostFloodAnswers);
}

struct GoAwayCase {
  const char* Kind;
  int Code;  // the GOAWAY's error code
};

void PrintTo(const GoAwayCase& c, std::ostream* out)
{
  *out << c.Kind;
}

class Http2HostileGoAway : public ::testing::TestWithParam<GoAwayCase> {};

// Each hostile client is ended with GOAWAY and its code (ENHANCE_YOUR_CALM for the floods, the
// endless header block, the rapid resets and the resets it makes the server send; NO_ERROR for
// the idle connection), and the connection is closed.
TEST_P(Http2HostileGoAway, EndsTheConnection)
{
  const GoAwayCase& c = GetParam();
  DocumentServer server;
  // Only the idle client waits for the idle time-out; the others must be ended for what they
  // do, however slowly a loaded machine lets them do it.
  if (c.Code == 0) server.HTTP2Options.IdleTimeOut = 500;
  server.SmallSendBuffer = true;
  server.WaitForSlowFlooders();
  server.Start();
  int code = -1;
  const std::string output = RunH2Peer(server.Port, {"goaway", c.Kind}, code);
  EXPECT_EQ(code, 0) << output;
  EXPECT_NE(output.find("GOAWAY " + std::to_string(c.Code) + " "), std::string::npos) << output;
  EXPECT_NE(output.find("OK goaway"), std::string::npos) << output;
  EXPECT_LE(FloodAnswers(output), MostFloodAnswers);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Http2HostileGoAway,
                         ::testing::Values(GoAwayCase{"ping-flood", 11},
                                           GoAwayCase{"settings-flood", 11},
                                           GoAwayCase{"empty-continuation", 11},
                                           GoAwayCase{"rapid-reset", 11},
                                           GoAwayCase{"made-you-reset", 11}, GoAwayCase{"idle", 0}),
                         [](const ::testing::TestParamInfo<GoAwayCase>& info) {
                           std::string name = info.param.Kind;
                           name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                           return name;
                         });

}  // namespace
}  // namespace ferrowire::testing
