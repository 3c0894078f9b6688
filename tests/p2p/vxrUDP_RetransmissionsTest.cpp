// The retransmission engine, driven tick by tick with a clock of the test's own, and once on
// its own timer thread.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/p2p/vxrUDP_Classes.h"

namespace ferrowire {
namespace {

// The retransmission engine is driven by registering items and stepping a clock that the test
// owns, then comparing the retry and time-out events it raises. Item builds an item whose ID and
// bytes are both the given text, with a fixed address, so the event handlers can check that
// address and record only the text. ClockedEngine hands the engine a lambda returning its Now, and
// RunUntil advances Now and calls DoTimer, so every due time is checked against a known tick. The
// last test runs the engine on its own timer thread instead of calling DoTimer.
std::shared_ptr<TvxrUDPRetransmissionItem> Item(const std::string& id, int32_t maxRetries = 7)
{
  auto item = std::make_shared<TvxrUDPRetransmissionItem>();
  item->ID = id;
  item->Bytes = BytesOf(id);
  item->IPAddress = "127.0.0.9";
  item->Port = 4000;
  item->MaxRetries = maxRetries;
  return item;
}

// An engine on a hand-driven clock that records its events as "retry:<bytes>@<ms>" and
// "timeout:<bytes>@<ms>".
class ClockedEngine {
 public:
  ClockedEngine()
  {
    // Each resend is checked to come from the engine itself, with the address Item set, before its
    // bytes and the current Now are recorded.
    Engine.OnRetry = [this](void* sender, const TBytes& bytes, const std::string& ip,
                            uint16_t port) {
      EXPECT_EQ(sender, &Engine);
      EXPECT_EQ(ip, "127.0.0.9");
      EXPECT_EQ(port, 4000);
      Events.push_back("retry:" + StringOf(bytes) + "@" + std::to_string(Now));
      // The optional hook runs inside the engine's walk, so a case can delete items while that
      // walk is under way.
      if (OnRetry) OnRetry(StringOf(bytes));
    };
    Engine.OnTimeout = [this](void*, const TBytes& bytes, const std::string&, uint16_t) {
      Events.push_back("timeout:" + StringOf(bytes) + "@" + std::to_string(Now));
    };
  }

  // Ticks every 100 ms up to and including until.
  void RunUntil(int64_t until)
  {
    // A due time is only seen at the first multiple of 100 at or after it; every due time these
    // cases expect falls on a multiple.
    while (Now < until) {
      Now += 100;
      Engine.DoTimer();
    }
  }

  int64_t Now = 0;
  // Now is declared before Engine, so it is already initialised when the engine first reads its
  // clock.
  TvxrUDPRetransmissions Engine{[this] { return Now; }};
  std::vector<std::string> Events;
  std::function<void(const std::string&)> OnRetry;
};

TEST(UDPRetransmissionsTest, DoublingScheduleThenTimeOut)
{
  ClockedEngine c;
  c.Engine.AddItem(Item("A"));
  c.RunUntil(70000);
  // With the default 500 ms interval and 7 attempts, each gap doubles: 500, +1000 = 1500, +2000 =
  // 3500, and so on up to 31500. The seventh due time, 31500 + 32000 = 63500, gives the time-out
  // instead of a resend.
  EXPECT_EQ(c.Events,
            (std::vector<std::string>{"retry:A@500", "retry:A@1500", "retry:A@3500", "retry:A@7500",
                                      "retry:A@15500", "retry:A@31500", "timeout:A@63500"}));
  EXPECT_EQ(c.Engine.Count(), 0);
}

TEST(UDPRetransmissionsTest, ScheduleCases)
{
  struct Case {
    const char* Name;
    std::function<void(ClockedEngine&)> Run;
    std::vector<std::string> Expected;
  };
  const std::vector<Case> cases = {
      {"removed before its first resend",
       [](ClockedEngine& c) {
         c.Engine.AddItem(Item("A"));
         c.RunUntil(400);
         EXPECT_TRUE(c.Engine.DeleteItem("A"));
         c.RunUntil(70000);
       },
       {}},
      {"one attempt: time-out without resend",
       [](ClockedEngine& c) {
         // With one attempt, the first due time already ends the item.
         c.Engine.AddItem(Item("A", 1));
         c.RunUntil(2000);
       },
       {"timeout:A@500"}},
      {"same due time: last registered first",
       [](ClockedEngine& c) {
         c.Engine.AddItem(Item("A"));
         c.Engine.AddItem(Item("B"));
         // Both items are due at 500; B, registered later, is resent first.
         c.RunUntil(500);
       },
       {"retry:B@500", "retry:A@500"}},
      {"unknown id changes nothing",
       [](ClockedEngine& c) {
         c.Engine.AddItem(Item("A"));
         EXPECT_FALSE(c.Engine.DeleteItem("Z"));
         c.RunUntil(500);
       },
       {"retry:A@500"}},
      {"a tick that is late fires once",
       [](ClockedEngine& c) {
         c.Engine.AddItem(Item("A"));
         c.Now = 1400;
         c.Engine.DoTimer();  // due at 500: one resend, the next due 1000 ms later
         c.RunUntil(2500);
       },
       {"retry:A@1400", "retry:A@2400"}},
      {"a handler removes another item and its own during the walk",
       [](ClockedEngine& c) {
         c.Engine.AddItem(Item("A"));
         c.Engine.AddItem(Item("B"));
         c.Engine.AddItem(Item("C"));
         // C is resent first, then removes B and itself; A is still resent at 500 and B never is.
         c.OnRetry = [&](const std::string& id) {
           if (id == "C") {
             c.Engine.DeleteItem("B");
             c.Engine.DeleteItem("C");
           }
         };
         c.RunUntil(1500);
       },
       {"retry:C@500", "retry:A@500", "retry:A@1500"}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Name);
    ClockedEngine c;
    test.Run(c);
    EXPECT_EQ(c.Events, test.Expected);
  }
}

TEST(UDPRetransmissionsTest, RegisteredItemTakesTheEngineInterval)
{
  ClockedEngine c;
  c.Engine.RTO = 200;
  c.Now = 1000;
  auto item = Item("A", 2);
  c.Engine.AddItem(item);
  // Registering copies the engine's interval into the item and sets its first due time to Now plus
  // that interval, 1000 + 200.
  EXPECT_EQ(item->RTO, 200);
  EXPECT_EQ(item->NextRetry, 1200);
  c.RunUntil(5000);
  // The second due time, 1200 + 400 = 1600, is the item's last attempt and gives the time-out.
  EXPECT_EQ(c.Events, (std::vector<std::string>{"retry:A@1200", "timeout:A@1600"}));
}

// On its own timer thread: a handler that raises reaches OnException, and the next tick goes
// on with the item.
TEST(UDPRetransmissionsTest, TimerThreadReportsHandlerExceptionsAndGoesOn)
{
  std::mutex m;
  std::condition_variable changed;
  int retries = 0;
  std::vector<std::string> exceptions;
  bool timedOut = false;
  {
    TvxrUDPRetransmissions engine;
    engine.RTO = 1;
    engine.OnRetry = [&](void*, const TBytes&, const std::string&, uint16_t) {
      std::lock_guard lock(m);
      ++retries;
      changed.notify_all();
      // The first resend throws; the test expects that to reach OnException and the item to stay
      // scheduled for the next tick.
      if (retries == 1) throw Exception("resend failed");
    };
    engine.OnTimeout = [&](void*, const TBytes&, const std::string&, uint16_t) {
      std::lock_guard lock(m);
      timedOut = true;
      changed.notify_all();
    };
    engine.OnException = [&](TvxrUDPRetransmissions* sender, const Exception& e) {
      EXPECT_EQ(sender, &engine);
      std::lock_guard lock(m);
      exceptions.push_back(e.Message);
    };
    engine.AddItem(Item("A", 3));
    // A default-built engine starts disabled; only SetEnabled(true) lets its timer thread tick.
    EXPECT_FALSE(engine.GetEnabled());
    engine.SetEnabled(true);
    EXPECT_TRUE(engine.GetEnabled());
    std::unique_lock lock(m);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return timedOut; }));
  }
  EXPECT_EQ(retries, 2);
  EXPECT_EQ(exceptions, std::vector<std::string>{"resend failed"});
}

}  // namespace
}  // namespace ferrowire
