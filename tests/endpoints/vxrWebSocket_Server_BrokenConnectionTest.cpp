// A whole exchange with each server (opening handshake, two messages answered, the client's
// close, its end of the stream) over an in-memory transport that breaks at its 1st, 2nd, ... I/O
// call, with the events raised on the connection's thread, queued to the main thread or
// synchronised with it: a connection that was announced is announced gone exactly once, its
// object goes, and nothing crashes or leaks (the sanitizers watch that part).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "lib/endpoints/vxrWebSocket_Server.h"
#include "platform/net/MemoryIOHandler.h"
#include "platform/rtl/MainThread.h"
#include "tests/endpoints/ServerTestSupport.h"

namespace ferrowire::testing {
namespace {

struct ServerKind {
  const char* Name;
  std::function<std::unique_ptr<TvxrWSServer_Indy_Base>()> Make;
};

struct Setting {
  ServerKind Kind;
  TwsNotifyEvent Notify;
};

void PrintTo(const Setting& setting, std::ostream* out)
{
  *out << setting.Kind.Name << "/" << static_cast<int>(setting.Notify);
}

struct Outcome {
  int Connects = 0;
  int Disconnects = 0;
  bool Finished = false;  // the connection's thread left
  bool Freed = false;     // the connection object is gone once the server is
  size_t IOCalls = 0;
  TBytes Written;
};

// Runs the exchange on a new server whose accepted connection is the in-memory transport; the
// transport breaks at I/O call failAt (0: never).
Outcome RunExchange(const Setting& setting, size_t failAt)
{
  auto io = std::make_shared<net::MemoryIOHandler>();
  io->FailAt(failAt);

  Outcome outcome;
  std::atomic<int> connects{0};
  std::atomic<int> disconnects{0};
  std::mutex mutex;
  std::weak_ptr<TvxrSocketConnection_Base> made;
  {
    std::unique_ptr<TvxrWSServer_Indy_Base> server = setting.Kind.Make();
    server->SetNotifyEvents(setting.Notify);
    server->SetPort(0);
    server->SetBindings({net::SocketBinding{"127.0.0.1", 0, net::IPVersion::IPv4}});
    server->Options.CleanDisconnect = true;
    server->OnConnect = [&](TvxrWSConnection*) { ++connects; };
    server->OnDisconnect = [&](TvxrWSConnection*, int32_t) { ++disconnects; };
    server->OnMessage = [](TvxrWSConnection* c, const std::string& text) {
      try {
        c->WriteData("echo " + text);
      } catch (const Exception&) {
        // The connection broke meanwhile.
      }
    };
    server->OnTCPConnect = [&](TvxrWSConnection* c, bool&) {
      std::lock_guard lock(mutex);
      made = c->shared_from_this();
    };
    net::TcpServer& listener = server->GetTCPServer();
    // The accepted socket only starts the connection: the transport is the one in memory.
    listener.CreateHandler = [io](std::unique_ptr<net::Socket>) -> std::shared_ptr<net::IOHandler> {
      return io;
    };
    server->SetActive(true);
    RawClient trigger(listener.ListeningBindings().at(0).Port);
    // The client speaks when the server has answered (or the connection is over), so the
    // handlers answer on an open connection whichever thread they run on. Queued events reach
    // them while this thread pumps.
    const auto wrote = [&](const std::string& text) {
      const TBytes bytes = io->Written();
      return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
    };
    const std::pair<TBytes, std::function<bool()>> steps[] = {
        {Bytes(UpgradeRequest()), [&] { return connects.load() > 0; }},
        {EncodeFrame(1, "one"), [&] { return wrote("echo one"); }},
        {EncodeFrame(1, "two"), [&] { return wrote("echo two"); }},
        {CloseFrame(1000), [&] { return io->ClosedHere(); }},
    };
    for (const auto& step : steps) {
      io->Feed(step.first);
      rtl::MainThread::PumpUntil([&] { return step.second() || io->ClosedHere(); }, 10000);
    }
    io->FeedEnd();
    // The run is over once the connection's thread has left and every connection announced was
    // announced gone.
    outcome.Finished = rtl::MainThread::PumpUntil(
        [&] {
          return io->ClosedHere() && listener.ContextCount() == 0 &&
                 rtl::MainThread::PendingCount() == 0 && disconnects.load() == connects.load();
        },
        10000);
  }
  outcome.Connects = connects;
  outcome.Disconnects = disconnects;
  std::lock_guard lock(mutex);
  outcome.Freed = made.expired();
  outcome.IOCalls = io->IOCalls();
  outcome.Written = io->Written();
  return outcome;
}

class BrokenConnection : public ::testing::TestWithParam<Setting> {
 protected:
  void SetUp() override { rtl::MainThread::SetCurrent(); }
  void TearDown() override { rtl::MainThread::Reset(); }
};

TEST_P(BrokenConnection, EveryAnnouncedConnectionEndsOnceAndGoes)
{
  const Outcome clean = RunExchange(GetParam(), 0);
  ASSERT_TRUE(clean.Finished);
  ASSERT_EQ(clean.Connects, 1);
  ASSERT_EQ(clean.Disconnects, 1);
  EXPECT_TRUE(clean.Freed);
  TBytes written = clean.Written;
  const std::string text(written.begin(), written.end());
  ASSERT_EQ(text.rfind("HTTP/1.1 101 ", 0), 0u) << text;
  written.erase(written.begin(),
                written.begin() + static_cast<ptrdiff_t>(text.find("\r\n\r\n") + 4));
  const std::vector<WSFrame> frames = DecodeFrames(written);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(ToText(frames[0].Payload), "echo one");
  EXPECT_EQ(ToText(frames[1].Payload), "echo two");
  EXPECT_EQ(frames[2].OpCode, 8);

  for (size_t call = 1; call <= clean.IOCalls; ++call) {
    SCOPED_TRACE("the connection breaks at I/O call " + std::to_string(call));
    const Outcome broken = RunExchange(GetParam(), call);
    EXPECT_TRUE(broken.Finished);
    EXPECT_LE(broken.Connects, 1);
    EXPECT_EQ(broken.Disconnects, broken.Connects);
    EXPECT_TRUE(broken.Freed);
  }
}

const ServerKind HTTPServer{"HTTP", [] { return std::make_unique<TvxrWSHTTPServer>(); }};
const ServerKind TCPServer{"TCP", [] { return std::make_unique<TvxrWSServer>(); }};

std::string NameOf(const ::testing::TestParamInfo<Setting>& info)
{
  static const char* const modes[] = {"NoSync", "Asynchronous", "Synchronous"};
  return std::string(info.param.Kind.Name) + "_" + modes[static_cast<int>(info.param.Notify)];
}

INSTANTIATE_TEST_SUITE_P(
    Servers, BrokenConnection,
    ::testing::Values(Setting{HTTPServer, neNoSync}, Setting{HTTPServer, neAsynchronous},
                      Setting{HTTPServer, neSynchronous}, Setting{TCPServer, neNoSync},
                      Setting{TCPServer, neAsynchronous}, Setting{TCPServer, neSynchronous}),
    NameOf);

}  // namespace
}  // namespace ferrowire::testing
