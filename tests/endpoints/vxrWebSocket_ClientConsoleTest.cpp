// The WebSocket client in a program without a window loop: with the default delivery and no
// thread that runs the main thread's queue, Connect still ends at its time-out and says why on
// its caller's thread; a program that marks its main thread and pumps it receives the events in
// its pump; with neNoSync they arrive without any main thread.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "lib/endpoints/vxrWebSocket_Client.h"
#include "platform/rtl/MainThread.h"
#include "tests/endpoints/ClientTestSupport.h"
#include "tests/endpoints/ServerTestSupport.h"
#include "tests/net/NetTestSupport.h"

namespace ferrowire {
namespace {

class WSClientConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    rtl::MainThread::Reset();  // no main thread, as in a console program
    Server = std::make_unique<testing::LoopbackServer>();
    Server->Server->OnMessage = [](TvxrWSConnection* c, const std::string& text) {
      c->WriteData(text);
    };
    Server->Start();
  }
  void TearDown() override
  {
    Server.reset();
    rtl::MainThread::Reset();
  }

  std::unique_ptr<TvxrWebSocketClient> NewClient()
  {
    auto client = std::make_unique<TvxrWebSocketClient>();
    Events.Attach(*client);
    client->Host = "127.0.0.1";
    client->Port = Server->Port;
    return client;
  }

  testing::ClientEvents Events;
  std::unique_ptr<testing::LoopbackServer> Server;
};

TEST_F(WSClientConsoleTest, ConnectEndsAtItsTimeOutAndSaysWhyWhereNoMainThreadRunsEvents)
{
  struct Case {
    const char* Name;
    bool MarkMainThread;  // marked (this thread) but busy, or none at all
    const char* Reason;
  };
  for (const Case& c : {Case{"no main thread", false, texts::ClientNoMainThread},
                        Case{"main thread busy", true, texts::ClientMainThreadBusy}}) {
    SCOPED_TRACE(c.Name);
    Events.Clear();
    std::unique_ptr<rtl::MainThreadScope> scope;
    if (c.MarkMainThread) scope = std::make_unique<rtl::MainThreadScope>();
    auto client = NewClient();
    ASSERT_NE(client->GetNotifyEvents(), neNoSync);  // the default delivery
    std::thread::id errorThread;
    client->OnError = [&](TvxrWSConnection*, const std::string& text) {
      errorThread = std::this_thread::get_id();
      Events.Add("error " + text);
    };
    std::thread::id caller;
    auto connect = std::async(std::launch::async, [&] {
      caller = std::this_thread::get_id();
      return client->Connect(1000);
    });
    // This thread runs no events meanwhile; a Connect that never returned would hang here.
    ASSERT_EQ(connect.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_FALSE(connect.get());
    EXPECT_EQ(Events.Lines(), std::vector<std::string>{std::string("error ") + c.Reason});
    EXPECT_EQ(errorThread, caller);  // told on the caller's own thread
    client.reset();
  }
}

TEST_F(WSClientConsoleTest, ProgramThatMarksAndPumpsItsMainThreadGetsTheEventsInItsPump)
{
  rtl::MainThreadScope mainThread;
  auto client = NewClient();
  ASSERT_TRUE(client->Connect(10000)) << Events.All();
  client->WriteData("echo me");
  // Nothing runs outside the pump: the connect event waits in the queue until then.
  ASSERT_TRUE(net::testing::WaitUntil([&] { return rtl::MainThread::PendingCount() > 0; }));
  EXPECT_TRUE(Events.Lines().empty()) << Events.All();
  ASSERT_TRUE(rtl::MainThread::PumpUntil([&] { return Events.Has("message "); }, 20000))
      << Events.All();
  EXPECT_EQ(Events.Lines(), (std::vector<std::string>{"connect ", "message echo me"}));
  EXPECT_TRUE(client->Disconnect(10000));
}

TEST_F(WSClientConsoleTest, NoSyncDeliversOnTheClientsThreadsWithoutAnyMainThread)
{
  auto client = NewClient();
  client->SetNotifyEvents(neNoSync);
  ASSERT_TRUE(client->Connect(10000)) << Events.All();
  client->WriteData("echo me");
  ASSERT_TRUE(net::testing::WaitUntil([&] { return Events.Has("message "); })) << Events.All();
  EXPECT_EQ(Events.Lines(), (std::vector<std::string>{"connect ", "message echo me"}));
  EXPECT_TRUE(client->Disconnect(10000));
}

}  // namespace
}  // namespace ferrowire
