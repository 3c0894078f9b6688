// The WebSocket component: routing of connection events to subprotocol and API objects, the
// subprotocol matching and offer, the handshake hand-over to the main thread, the heart-beat,
// heart-beat time-out and watchdog timers, the write-queue flush; the authentication options
// and the subprotocol and API object bases.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <atomic>
#include <memory>
#include <ostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/foundation/vxrWebSocket_Classes.h"
#include "platform/net/MemoryIOHandler.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/MainThread.h"
#include "tests/support/MainThreadFixture.h"
#include "tests/support/WSFrames.h"
#include "tests/support/WSTestConnection.h"

namespace ferrowire {
namespace {

using testing::WSTestConnection;

// Test double of the component. Events run on the calling thread by default. Each timer handler
// counts its ticks, and the helpers read timer state under TimerLock_.
class TestComponent : public TvxrWSComponent {
 public:
  TestComponent() { SetNotifyEvents(neNoSync); }
  // The timers are freed here, while this class's overrides still exist. Once this destructor
  // returns, a tick could no longer reach them.
  ~TestComponent() override
  {
    MarkDestroying();
    DoFreeTimers();
  }

  TvxrWSWatchDog_Options& GetWatchDog() override { return WatchDog; }
  void OnHeartBeatEvent(TvxrTimer*) override
  {
    RecordThread();
    ++HeartBeatTicks;
    // Throwing here sends the exception down the exception path, where OnHeartBeatExceptionEvent
    // records its message.
    if (ThrowOnHeartBeat) throw TvxrWSException("tick failed");
  }
  void OnHeartBeatExceptionEvent(TvxrTimer*, const Exception& e) override
  {
    // This may run on a timer thread or on the main thread, so HeartBeatError is written under
    // Mutex.
    std::lock_guard lock(Mutex);
    HeartBeatError = e.Message;
  }
  void OnHeartBeatTimeoutEvent(TvxrTimer*) override { ++TimeoutTicks; }
  void OnHeartBeatTimeoutExceptionEvent(TvxrTimer*, const Exception&) override {}
  void OnWatchDogEvent(TvxrTimer* sender) override
  {
    ++WatchDogTicks;
    // The watchdog tests rely on the base handler being called for counting WatchDogAttempts and
    // for stopping the timer once the attempts are used up.
    TvxrWSComponent::OnWatchDogEvent(sender);
  }
  void OnWatchDogExceptionEvent(TvxrTimer*, const Exception&) override {}

  bool HasWatchDogTimer()
  {
    // A watchdog timer can free itself from its own thread, so the pointer is read under
    // TimerLock_.
    std::lock_guard lock(TimerLock_);
    return WatchDogTimer_ != nullptr;
  }
  // 0: heart-beat, 1: heart-beat time-out, 2: watchdog.
  bool Ticking(int which)
  {
    std::lock_guard lock(TimerLock_);
    const std::unique_ptr<TvxrTimer>& t = which == 0   ? HeartBeatTimer_
                                          : which == 1 ? HeartBeatTimeoutTimer_
                                                       : WatchDogTimer_;
    // A timer that does not exist counts as not ticking.
    return t && t->GetEnabled();
  }
  void RecordThread()
  {
    std::lock_guard lock(Mutex);
    // One entry is recorded per heart-beat tick, true when it ran on the main thread.
    TickOnMainThread.push_back(rtl::MainThread::IsCurrent());
  }

  TvxrWSWatchDogClient_Options WatchDog;
  std::atomic<int> HeartBeatTicks{0};
  std::atomic<int> TimeoutTicks{0};
  std::atomic<int> WatchDogTicks{0};
  std::atomic<bool> ThrowOnHeartBeat{false};
  std::mutex Mutex;
  std::string HeartBeatError;          // under Mutex
  std::vector<bool> TickOnMainThread;  // under Mutex
};

// The connection runs over an in-memory IO handler and has its negotiated subprotocol preset, so
// routing can be tested without a socket.
std::shared_ptr<WSTestConnection> NewConnection(const std::string& protocol = {})
{
  auto connection = std::make_shared<WSTestConnection>(std::make_shared<net::MemoryIOHandler>());
  connection->Protocol = protocol;
  return connection;
}

// Every delivery lands in one log as "kind:receiver".
class Deliveries {
 public:
  void Add(const std::string& entry)
  {
    std::lock_guard lock(Mutex_);
    Entries_.push_back(entry);
  }
  // Joins the entries with single spaces and empties the log, so each check sees only the
  // deliveries since the previous Take.
  std::string Take()
  {
    std::lock_guard lock(Mutex_);
    std::string all;
    for (const std::string& e : Entries_) all += (all.empty() ? "" : " ") + e;
    Entries_.clear();
    return all;
  }

  // Binds the handlers of a component or object to entries with the receiver's tag.
  void Bind(TvxrWSComponent_Base& target, const std::string& tag)
  {
    // Each handler only records its kind and tag; the connection and payload arguments are
    // ignored.
    target.OnConnect = [this, tag](TvxrWSConnection*) { Add("connect:" + tag); };
    target.OnDisconnect = [this, tag](TvxrWSConnection*, int32_t) { Add("disconnect:" + tag); };
    target.OnMessage = [this, tag](TvxrWSConnection*, const std::string&) {
      Add("message:" + tag);
    };
    target.OnBinary = [this, tag](TvxrWSConnection*, rtl::MemoryStream&) { Add("binary:" + tag); };
    target.OnError = [this, tag](TvxrWSConnection*, const std::string&) { Add("error:" + tag); };
  }

 private:
  std::mutex Mutex_;
  std::vector<std::string> Entries_;
};

class RecordingAPI : public TvxrWSAPI {
 public:
  explicit RecordingAPI(Deliveries& log) : Log_(log) {}
  // Logs the text as message:R(text) and reports it handled.
  bool DoRawMessage(const std::string& aText) override
  {
    Log_.Add("message:R(" + aText + ")");
    return true;
  }

 private:
  Deliveries& Log_;
};

// ---------------------------------------------------------------------------------------------
// Routing

struct RouteCase {
  // The name of each instantiated test, also printed by PrintTo.
  const char* Name;
  std::string Protocol;  // the connection's negotiated subprotocol
  bool WithAPI;
  bool RawMessages;
  std::string Expected;
};

// Lets gtest print a failing case by its name instead of as raw bytes.
void PrintTo(const RouteCase& c, std::ostream* os)
{
  *os << c.Name;
}

class Routing : public ::testing::TestWithParam<RouteCase> {};

TEST_P(Routing, EventsReachTheirReceivers)
{
  const RouteCase& c = GetParam();
  Deliveries log;
  TestComponent component;
  log.Bind(component, "C");
  // chat answers to "chat" and "echo", plain or with the "G." prefix. The
  // BrokerFallbackForDisconnect case shows broker receiving the disconnect of a protocol that
  // contains its name.
  TvxrWSProtocol chat;
  chat.Guid = "G";
  chat.Protocol = "chat,echo";
  log.Bind(chat, "P");
  TvxrWSProtocol broker;
  broker.Protocol = "broker.tramwel";
  log.Bind(broker, "B");
  component.DoRegisterProtocol(&chat);
  component.DoRegisterProtocol(&broker);
  RecordingAPI api(log);
  log.Bind(api, "A");
  api.RawMessages = c.RawMessages;
  // The API object is registered only when the case asks for it.
  if (c.WithAPI) component.RegisterAPI(&api);

  auto connection = NewConnection(c.Protocol);
  connection->MsgReceived = "hi";
  connection->MsgError = "bad";
  // Each notify is called once, in this order, so Expected lists the receivers in the same order.
  component.DoNotifyConnect(connection);
  component.DoNotifyMessage(connection);
  component.DoNotifyBinary(connection);
  component.DoNotifyError(connection);
  component.DoNotifyDisconnect(connection);
  EXPECT_EQ(log.Take(), c.Expected);
  // Whoever delivered the disconnect freed the connection; undelivered ones stay alive.
  EXPECT_EQ(connection->Freed.load(), c.Expected.find("disconnect:") != std::string::npos);
}

// Plain, with no subprotocol, reaches the component. A Guid-qualified name, or a name in other
// case, reaches P even with an API registered. news matches nothing, so only its disconnect
// reaches the component. A name containing the broker name gives the disconnect to B. An API with
// no subprotocol replaces the component. With RawMessages, connect and disconnect go to the API
// and then the component, the message goes to the raw hook and then the component, and binary and
// error reach only the component.
INSTANTIATE_TEST_SUITE_P(
    Component, Routing,
    ::testing::Values(
        RouteCase{"Plain", "", false, false, "connect:C message:C binary:C error:C disconnect:C"},
        RouteCase{"GuidQualified", "G.echo", false, false,
                  "connect:P message:P binary:P error:P disconnect:P"},
        RouteCase{"NameWithoutCase", "CHAT", true, false,
                  "connect:P message:P binary:P error:P disconnect:P"},
        RouteCase{"UnmatchedOnlyDisconnects", "news", false, false, "disconnect:C"},
        RouteCase{"BrokerFallbackForDisconnect", "x.broker.tramwel.y", false, false,
                  "disconnect:B"},
        RouteCase{"APIInPlaceOfComponent", "", true, false,
                  "connect:A message:A binary:A error:A disconnect:A"},
        RouteCase{"RawMessagesAPIBeforeComponent", "", true, true,
                  "connect:A connect:C message:R(hi) message:C binary:C error:C disconnect:A "
                  "disconnect:C"}),
    [](const ::testing::TestParamInfo<RouteCase>& info) { return std::string(info.param.Name); });

// Names in the list may carry spaces after the commas. A name matches with or without the Guid
// prefix and in any case. The whole list text also matches, but an empty name never does.
TEST(ComponentProtocols, IsProtocolMatchesGuidQualifiedAndPlainNames)
{
  TestComponent component;
  TvxrWSProtocol object;
  object.Guid = "G";
  object.Protocol = "chat, echo";
  struct Case {
    const char* Name;
    bool Match;
  };
  for (const Case& c : std::vector<Case>{{"G.echo", true},
                                         {"ECHO", true},
                                         {"chat", true},
                                         {"g.CHAT", true},
                                         {"news", false},
                                         {"G.news", false},
                                         {"chat, echo", true},
                                         {"", false}}) {
    EXPECT_EQ(component.IsProtocol(c.Name, object), c.Match) << c.Name;
  }
}

// The broker name comes first, once even when registered twice. Each object's names follow in
// registration order, prefixed by "Guid." when a Guid is set. Spaces separate names as commas do.
TEST(ComponentProtocols, SupportedProtocolsOfferTheBrokerFirstThenEachName)
{
  struct Object {
    const char* Guid;
    const char* Protocol;
  };
  struct Case {
    std::vector<Object> Objects;
    const char* Expected;
  };
  const std::vector<Case> cases = {
      {{{"G", "a,b"}, {"", "broker.tramwel"}}, "broker.tramwel,G.a,G.b"},
      {{{"", "broker.tramwel"}, {"", "broker.tramwel"}, {"", "chat"}}, "broker.tramwel,chat"},
      {{{"", "one two,three"}, {"H", "x"}}, "one,two,three,H.x"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    TestComponent component;
    // Declared after the component, so these objects are destroyed first and leave the component
    // before it goes.
    std::vector<std::unique_ptr<TvxrWSProtocol>> objects;
    for (const Object& o : c.Objects) {
      objects.push_back(std::make_unique<TvxrWSProtocol>());
      objects.back()->Guid = o.Guid;
      objects.back()->Protocol = o.Protocol;
      component.DoRegisterProtocol(objects.back().get());
    }
    EXPECT_EQ(component.GetSupportedProtocols(), c.Expected);
  }
}

TEST(ComponentProtocols, ByNameCopiesTheHandlersAndUnregisteringFreesOnlyOwnObjects)
{
  Deliveries log;
  TestComponent component;
  log.Bind(component, "C");
  component.SetNotifyEvents(neNoSync);
  // Registering by name makes a component-owned object. That object takes the component's
  // NotifyEvents and copies of its handlers.
  TvxrWSProtocol* made = component.DoRegisterProtocol("chat");
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->GetNotifyEvents(), neNoSync);
  TvxrWSProtocol mine;
  mine.Protocol = "chat";
  log.Bind(mine, "M");
  component.DoRegisterProtocol(&mine);

  auto connection = NewConnection("chat");
  component.DoNotifyMessage(connection);
  // Both match: the made object carries copies of the component's handlers.
  EXPECT_EQ(log.Take(), "message:C message:M");

  // Unregistering by name takes every matching object out of the list but frees only the one the
  // component made.
  component.DoUnRegisterProtocol("chat");
  EXPECT_TRUE(component.GetProtocols().empty());
  component.DoNotifyMessage(connection);
  EXPECT_EQ(log.Take(), "");
  // The application's object was only taken out of the list.
  mine.DoNotifyMessage(connection);
  EXPECT_EQ(log.Take(), "message:M");
}

TEST(ComponentProtocols, DestroyedObjectsLeaveTheComponent)
{
  TestComponent component;
  auto object = std::make_unique<TvxrWSProtocol>();
  object->Protocol = "chat";
  component.DoRegisterProtocol(object.get());
  auto api = std::make_unique<TvxrWSAPI>();
  component.RegisterAPI(api.get());
  // Destroying a registered object takes it out of the component, so neither the protocol list nor
  // the API slot keeps its address.
  object.reset();
  api.reset();
  EXPECT_TRUE(component.GetProtocols().empty());
  EXPECT_EQ(component.GetAPI(), nullptr);
  // Events still route, to the component itself.
  int messages = 0;
  component.OnMessage = [&](TvxrWSConnection*, const std::string&) { ++messages; };
  component.DoNotifyMessage(NewConnection());
  EXPECT_EQ(messages, 1);
}

TEST(ComponentProtocols, RawMessageHookOfASubprotocolObject)
{
  TvxrWSProtocol object;
  // With no OnRawMessage handler the result is false. Otherwise handled starts false and the value
  // the handler leaves becomes the result. The base API's hook also returns false.
  EXPECT_FALSE(object.DoRawMessage(nullptr, "x"));
  std::string seen;
  object.OnRawMessage = [&](TvxrWSConnection*, const std::string& text, bool& handled) {
    EXPECT_FALSE(handled);
    seen = text;
    handled = true;
  };
  EXPECT_TRUE(object.DoRawMessage(nullptr, "raw"));
  EXPECT_EQ(seen, "raw");
  EXPECT_FALSE(TvxrWSAPI().DoRawMessage("x"));
}

// ---------------------------------------------------------------------------------------------
// Handshake hand-over

class Handshake : public testing::MainThreadTest {};

// With neAsynchronous, DoNotifyHandshake runs OnHandshake on the main thread and blocks the worker
// until it has run. HeadersResponse read right afterwards therefore already holds the added line.
// An exception from the handler is rethrown only on the worker whose connection caused it.
TEST_F(Handshake, RunsOnTheMainThreadBeforeEachCallerGoesOnAndGivesEachItsOwnError)
{
  TestComponent component;
  component.SetNotifyEvents(neAsynchronous);
  std::atomic<int> offMain{0};
  component.OnHandshake = [&](TvxrWSConnection* connection, rtl::StringList& headers) {
    if (!rtl::MainThread::IsCurrent()) ++offMain;
    auto* c = static_cast<WSTestConnection*>(connection);
    if (c->URL == "/fail") throw TvxrWSException("refused " + c->URL);
    headers.Add("X-Path: " + c->URL);
  };
  constexpr int kThreads = 4;
  std::vector<std::shared_ptr<WSTestConnection>> connections;
  std::vector<std::string> seen(kThreads);
  std::vector<std::string> errors(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    connections.push_back(NewConnection());
    // Connection 2 is the one the handler refuses.
    connections.back()->URL = i == 2 ? "/fail" : "/c" + std::to_string(i);
    connections.back()->HeadersResponse.Add("Upgrade: websocket");
  }
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      try {
        component.DoNotifyHandshake(connections[static_cast<size_t>(i)]);
        // What the handshake answer would carry, read right after the hand-over.
        seen[static_cast<size_t>(i)] = connections[static_cast<size_t>(i)]->HeadersResponse.Text();
      } catch (const TvxrWSException& e) {
        errors[static_cast<size_t>(i)] = e.Message;
      }
      ++done;
    });
  }
  // The handed-over handshakes only run while the main thread pumps. PumpUntil pumps until all
  // workers are done or its limit runs out.
  EXPECT_TRUE(PumpUntil([&] { return done.load() == kThreads; }, 20000));
  for (auto& t : threads) t.join();
  EXPECT_EQ(offMain.load(), 0);
  for (int i = 0; i < kThreads; ++i) {
    const auto index = static_cast<size_t>(i);
    if (i == 2) {
      EXPECT_EQ(errors[index], "refused /fail");
    } else {
      EXPECT_EQ(errors[index], "");
      // Each header line ends with CRLF, and the line the handler adds follows the one set
      // beforehand.
      EXPECT_EQ(seen[index], "Upgrade: websocket\r\nX-Path: /c" + std::to_string(i) + "\r\n");
    }
  }
}

TEST_F(Handshake, NoSyncRunsOnTheCallingThread)
{
  TestComponent component;
  component.SetNotifyEvents(neNoSync);
  std::thread::id ranOn;
  // Under neNoSync the handler runs on the worker that called DoNotifyHandshake.
  component.OnHandshake = [&](TvxrWSConnection*, rtl::StringList& headers) {
    ranOn = std::this_thread::get_id();
    headers.Add("X: 1");
  };
  auto connection = NewConnection();
  std::thread::id caller;
  std::thread worker([&] {
    caller = std::this_thread::get_id();
    component.DoNotifyHandshake(connection);
  });
  worker.join();
  EXPECT_EQ(ranOn, caller);
  EXPECT_EQ(connection->HeadersResponse.Text(), "X: 1\r\n");
}

// ---------------------------------------------------------------------------------------------
// Timers

class Timers : public testing::MainThreadTest {};

TEST_F(Timers, HeartBeatTicksItsExceptionsReachTheHandlerAndIntervalZeroStartsNothing)
{
  TestComponent component;
  // DoStartHeartBeat starts no timer while the heart-beat is disabled or its Interval is 0.
  component.DoStartHeartBeat();
  EXPECT_FALSE(component.Ticking(0));  // not enabled

  component.GetHeartBeat().Enabled = true;
  component.GetHeartBeat().Interval = 0;
  component.DoStartHeartBeat();
  EXPECT_FALSE(component.Ticking(0));

  component.GetHeartBeat().Interval = 1;
  component.ThrowOnHeartBeat = true;
  // With Interval 1, each tick throws, and the message reaches OnHeartBeatExceptionEvent.
  component.DoStartHeartBeat();
  EXPECT_TRUE(component.Ticking(0));
  EXPECT_TRUE(PumpUntil([&] {
    std::lock_guard lock(component.Mutex);
    return !component.HeartBeatError.empty();
  }));
  {
    std::lock_guard lock(component.Mutex);
    EXPECT_EQ(component.HeartBeatError, "tick failed");
  }
  component.DoStopHeartBeat();
  EXPECT_FALSE(component.Ticking(0));
}

TEST_F(Timers, HeartBeatTimeoutNeedsATimeoutOfOneSecondOrMore)
{
  TestComponent component;
  // A Timeout of 0 starts no timer. A Timeout of 1 starts one that fires OnHeartBeatTimeoutEvent.
  component.GetHeartBeat().Timeout = 0;
  component.DoStartHeartBeatTimeout();
  EXPECT_FALSE(component.Ticking(1));
  component.GetHeartBeat().Timeout = 1;
  component.DoStartHeartBeatTimeout();
  EXPECT_TRUE(component.Ticking(1));
  EXPECT_TRUE(PumpUntil([&] { return component.TimeoutTicks.load() >= 1; }));
  component.DoStopHeartBeatTimeout();
  EXPECT_FALSE(component.Ticking(1));
}

TEST_F(Timers, NotifyEventsReachesRunningTimers)
{
  TestComponent component;
  component.GetHeartBeat().Enabled = true;
  component.GetHeartBeat().Interval = 1;
  component.DoStartHeartBeat();
  EXPECT_TRUE(PumpUntil([&] { return component.HeartBeatTicks.load() >= 1; }));
  // The first tick ran off the main thread under neNoSync. After switching to neAsynchronous, the
  // already-running timer's later ticks run on the main thread. Waiting for two more ticks passes
  // any tick that was in flight during the switch.
  component.SetNotifyEvents(neAsynchronous);
  const int before = component.HeartBeatTicks.load();
  EXPECT_TRUE(PumpUntil([&] { return component.HeartBeatTicks.load() >= before + 2; }, 10000));
  component.DoStopHeartBeat();
  std::lock_guard lock(component.Mutex);
  ASSERT_GE(component.TickOnMainThread.size(), 3u);
  EXPECT_FALSE(component.TickOnMainThread.front());
  EXPECT_TRUE(component.TickOnMainThread.back());
}

// Threads of this process. A timer that frees itself ends its thread on its own; a test waits
// for that before it ends, so the process never exits under a thread still finishing.
int ThreadCount()
{
  // Reads the Linux proc status file; the result is -1 when no Threads line is found.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // substr(8) skips "Threads:", and stoi skips the whitespace after it.
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

class WatchDog : public testing::MainThreadTest,
                 public ::testing::WithParamInterface<TwsNotifyEvent> {};

// With Interval 1 and Attempts 3, the timer ticks three times, counts three attempts and then
// frees itself. Started again with the attempts used up, it ticks once and stops, bringing the
// total to 4. The test then waits until the thread count is back at its baseline.
TEST_P(WatchDog, FreesItsOwnTimerOnceTheAttemptsAreUsedUp)
{
  TestComponent component;
  component.SetNotifyEvents(GetParam());
  std::thread([] {}).join();  // a sanitizer's helper thread, if any, starts with the first thread
  // The baseline is taken before any timer starts.
  const int threads = ThreadCount();
  component.DoStartWatchDog();
  EXPECT_FALSE(component.HasWatchDogTimer());  // not enabled
  component.WatchDog.Enabled = true;
  component.WatchDog.Interval = 1;
  component.WatchDog.Attempts = 3;
  component.DoStartWatchDog();
  ASSERT_TRUE(component.HasWatchDogTimer());
  EXPECT_TRUE(PumpUntil([&] { return !component.HasWatchDogTimer(); }, 15000));
  EXPECT_EQ(component.WatchDogTicks.load(), 3);
  EXPECT_EQ(component.WatchDogAttempts.load(), 3);
  // Started again after the attempts are used up: one tick stops it again.
  component.DoStartWatchDog();
  EXPECT_TRUE(PumpUntil([&] { return !component.HasWatchDogTimer(); }, 15000));
  EXPECT_EQ(component.WatchDogTicks.load(), 4);
  EXPECT_TRUE(PumpUntil([&] { return ThreadCount() <= threads; }, 15000));
}

INSTANTIATE_TEST_SUITE_P(Component, WatchDog, ::testing::Values(neNoSync, neAsynchronous),
                         [](const ::testing::TestParamInfo<TwsNotifyEvent>& info) {
                           return info.param == neNoSync ? std::string("NoSync")
                                                         : std::string("Asynchronous");
                         });

TEST_F(Timers, WatchDogWithoutAttemptsCountsNothingAndKeepsTicking)
{
  TestComponent component;
  // Attempts stays 0 here, so no attempt is counted and the timer keeps ticking until
  // DoStopWatchDog.
  component.WatchDog.Enabled = true;
  component.WatchDog.Interval = 1;
  component.DoStartWatchDog();
  EXPECT_TRUE(PumpUntil([&] { return component.WatchDogTicks.load() >= 2; }, 15000));
  EXPECT_EQ(component.WatchDogAttempts.load(), 0);
  EXPECT_TRUE(component.HasWatchDogTimer());
  component.DoStopWatchDog();
  EXPECT_FALSE(component.HasWatchDogTimer());
}

TEST_F(Timers, DestroyingAComponentWithRunningTimersStopsThem)
{
  // Covers each notify mode, neSynchronous included. All three timers have a one-second interval.
  // The sleep lets the first ticks come due, possibly queued for the main thread. The component is
  // destroyed without pumping, and PumpFor then runs whatever ticks were queued.
  for (TwsNotifyEvent mode : {neNoSync, neAsynchronous, neSynchronous}) {
    auto component = std::make_unique<TestComponent>();
    component->SetNotifyEvents(mode);
    component->GetHeartBeat().Enabled = true;
    component->GetHeartBeat().Interval = 1;
    component->GetHeartBeat().Timeout = 1;
    component->WatchDog.Enabled = true;
    component->WatchDog.Interval = 1;
    component->DoStartHeartBeat();
    component->DoStartHeartBeatTimeout();
    component->DoStartWatchDog();
    // Let the first ticks come due (queued ones included), then destroy without pumping.
    rtl::SleepMs(1100);
    component.reset();
    rtl::MainThread::PumpFor(100);
  }
}

TEST(ComponentQueues, FlushWritesEachLevelInOrder)
{
  TestComponent component;
  auto io = std::make_shared<net::MemoryIOHandler>();
  auto connection = std::make_shared<WSTestConnection>(io);
  // Text is queued at qmLevel2 and the ping at qmLevel0. Nothing is written until the flush. The
  // flush writes the ping, opcode 9, ahead of the text although the ping was queued later.
  connection->QueueOptions.Text.Level = qmLevel2;
  connection->QueueOptions.Ping.Level = qmLevel0;
  connection->WriteData("later");
  connection->Ping("first");
  EXPECT_EQ(io->WrittenSize(), 0u);
  component.DoFlushWriteQueues(connection);
  TBytes written = io->TakeWritten();
  const auto frames = testing::DecodeFrames(written);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].OpCode, 9);
  EXPECT_EQ(testing::Text(frames[1].Payload), "later");
  // A null connection is accepted by the flush.
  component.DoFlushWriteQueues(nullptr);
}

// ---------------------------------------------------------------------------------------------
// Options

TEST(ComponentOptions, DefaultsAndDeepCopies)
{
  TestComponent component;
  // Defaults: RFC6455 and the Hixie76 draft are on and RFC8441 is off. The heart-beat is disabled,
  // with Interval 300 and Timeout 0. TCP keep-alive uses Time 7200000 and Interval 1000. The log
  // file unmasks frames.
  EXPECT_TRUE(component.GetSpecifications().RFC6455);
  EXPECT_FALSE(component.GetSpecifications().RFC8441);
  EXPECT_TRUE(component.GetSpecifications().Drafts.Hixie76);
  EXPECT_FALSE(component.GetHeartBeat().Enabled);
  EXPECT_EQ(component.GetHeartBeat().Interval, 300);
  EXPECT_EQ(component.GetHeartBeat().Timeout, 0);
  EXPECT_EQ(component.GetTCPKeepAlive().Time, 7200000);
  EXPECT_EQ(component.GetTCPKeepAlive().Interval, 1000);
  EXPECT_TRUE(component.GetLogFile().UnMaskFrames);

  TvxrWSSpecifications specifications;
  specifications.RFC6455 = false;
  specifications.RFC8441 = true;
  specifications.Drafts.Hixie76 = false;
  component.SetSpecifications(specifications);
  // SetSpecifications stores its own copy, Drafts included, so changing the local afterwards
  // leaves the component unchanged.
  specifications.Drafts.Hixie76 = true;
  EXPECT_FALSE(component.GetSpecifications().RFC6455);
  EXPECT_TRUE(component.GetSpecifications().RFC8441);
  EXPECT_FALSE(component.GetSpecifications().Drafts.Hixie76);

  TvxrWSAuthentication_Token token;
  EXPECT_FALSE(token.Enabled);
  EXPECT_EQ(token.AuthName, "Bearer");
  EXPECT_EQ(token.AuthToken, "");
  token.Enabled = true;
  token.AuthName = "Token";
  token.AuthToken = "abc";
  TvxrWSAuthentication_Token copy;
  // Assign carries Enabled, AuthName and AuthToken over.
  copy.Assign(token);
  EXPECT_TRUE(copy.Enabled);
  EXPECT_EQ(copy.AuthName, "Token");
  EXPECT_EQ(copy.AuthToken, "abc");

  TvxrWSAuthentication_Session session;
  TvxrWSAuthentication_URL url;
  TvxrWSAuthentication_Basic basic;
  TvxrWSAuthentication_Options options;
  // Every authentication option starts disabled, and Assign carries Enabled over for each.
  EXPECT_FALSE(session.Enabled || url.Enabled || basic.Enabled || options.Enabled);
  session.Enabled = url.Enabled = basic.Enabled = options.Enabled = true;
  TvxrWSAuthentication_Session session2;
  TvxrWSAuthentication_URL url2;
  TvxrWSAuthentication_Basic basic2;
  TvxrWSAuthentication_Options options2;
  session2.Assign(session);
  url2.Assign(url);
  basic2.Assign(basic);
  options2.Assign(options);
  EXPECT_TRUE(session2.Enabled && url2.Enabled && basic2.Enabled && options2.Enabled);
}

// ---------------------------------------------------------------------------------------------
// API objects bound to a client

TEST(ClientAPI, MovingBetweenClientsAndTheClientsDestruction)
{
  auto a = std::make_unique<TestComponent>();
  auto b = std::make_unique<TestComponent>();
  TvxrWSAPI_client api;
  // SetClient registers the API object with the new client and takes it off the previous one.
  // Destroying the client clears GetClient, and SetClient(nullptr) detaches the object.
  api.SetClient(a.get());
  EXPECT_EQ(a->GetAPI(), &api);
  api.SetClient(b.get());
  EXPECT_EQ(a->GetAPI(), nullptr);
  EXPECT_EQ(b->GetAPI(), &api);
  EXPECT_EQ(api.GetClient(), b.get());
  b.reset();
  EXPECT_EQ(api.GetClient(), nullptr);
  api.SetClient(a.get());
  api.SetClient(nullptr);
  EXPECT_EQ(a->GetAPI(), nullptr);
}

TEST(ClientAPI, DestroyingTheAPIObjectLeavesTheClientWithout)
{
  TestComponent client;
  auto api = std::make_unique<TvxrWSAPI_client>();
  api->SetClient(&client);
  api.reset();
  EXPECT_EQ(client.GetAPI(), nullptr);
}

TEST(ClientAPI, ABindingMadeWhileLoadingIsRegisteredByTheLoadedStep)
{
  TestComponent client;
  TvxrWSAPI_client api;
  // Between BeginLoad and EndLoad, SetClient only records the client. The registration happens in
  // EndLoad.
  api.BeginLoad();
  api.SetClient(&client);
  EXPECT_EQ(client.GetAPI(), nullptr);
  api.EndLoad();
  EXPECT_EQ(client.GetAPI(), &api);
}

TEST(ClientAPI, ConnectAndDisconnectDriveTheClientsWatchDogAndHeartBeat)
{
  TestComponent client;
  client.WatchDog.Enabled = true;
  client.WatchDog.Interval = 60;
  client.WatchDog.Attempts = 3;
  client.GetHeartBeat().Enabled = true;
  client.GetHeartBeat().Interval = 60;
  client.GetHeartBeat().Timeout = 60;
  TvxrWSAPI_client api;
  api.SetClient(&client);
  int connects = 0;
  int disconnects = 0;
  api.OnConnect = [&](TvxrWSConnection*) { ++connects; };
  api.OnDisconnect = [&](TvxrWSConnection*, int32_t) { ++disconnects; };

  // With two attempts already counted, a connect routed to the API object frees the watchdog timer
  // and resets the attempts to 0.
  client.DoStartWatchDog();
  client.WatchDogAttempts = 2;
  client.DoNotifyConnect(NewConnection());  // routed to the API object
  EXPECT_EQ(connects, 1);
  EXPECT_FALSE(client.HasWatchDogTimer());
  EXPECT_EQ(client.WatchDogAttempts.load(), 0);

  client.DoStartHeartBeat();
  client.DoStartHeartBeatTimeout();
  client.WatchDogAttempts = 2;
  // A disconnect stops the heart-beat and time-out timers. It starts the watchdog again while the
  // attempts, here 2, are below Attempts, here 3.
  client.DoNotifyDisconnect(NewConnection());
  EXPECT_EQ(disconnects, 1);
  EXPECT_FALSE(client.Ticking(0));
  EXPECT_FALSE(client.Ticking(1));
  EXPECT_TRUE(client.Ticking(2));  // two attempts of three made

  client.DoStopWatchDog();
  client.WatchDogAttempts = 3;
  // With the attempts at 3, the same disconnect starts no watchdog.
  client.DoNotifyDisconnect(NewConnection());
  EXPECT_FALSE(client.HasWatchDogTimer());  // attempts used up

  // With RawMessages the API object leaves both to the client component.
  api.RawMessages = true;
  // The connect goes to the client component, so the API object's counter stays at 1.
  client.DoNotifyConnect(NewConnection());
  EXPECT_EQ(connects, 1);
}

}  // namespace
}  // namespace ferrowire
