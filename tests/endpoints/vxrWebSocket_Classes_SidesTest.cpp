// The server and client sides of the WebSocket component without a network: the connection
// and channel indexes, deferred and delayed freeing, client API objects and the watchdog reset.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/endpoints/vxrWebSocket_Server.h"
#include "lib/foundation/vxrWebSocket_Classes.h"

namespace ferrowire {
namespace {

// A connection without a transport.
class BareConnection : public TvxrWSConnection {
 public:
  // Fixed answers and discarded writes let the server and client paths run with no socket; the
  // tests use only the inherited guid and Freed flag.
  std::string GetURL() override { return "/"; }
  bool GetActive() override { return true; }
  std::string GetIP() override { return {}; }
  std::string GetLocalIP() override { return {}; }
  int32_t GetLocalPort() override { return 0; }
  int32_t GetPort() override { return 0; }
  TwsIPVersion GetIPVersion() override { return ipV4; }
  void DoWriteText(const std::string&, int32_t, TwsStreaming) override {}
  void DoWriteBinary(rtl::Stream&, int32_t, TwsStreaming) override {}
};

class TestClient : public TvxrWSComponent_Client {
 public:
  TestClient() { SetNotifyEvents(neNoSync); }
  // The destructor frees the timers, including the watchdog one that a test starts, while this
  // object's overrides still exist.
  ~TestClient() override { DoFreeTimers(); }
  void WriteData(const std::string&, int32_t, TwsStreaming) override {}
  void WriteData(rtl::Stream&, int32_t, TwsStreaming) override {}
  std::string WriteAndWaitData(const std::string&, int32_t) override { return {}; }
  // The URL is recorded so that the registration test can see the value the API object supplied.
  void SetURL(const std::string& aURL) override { URL = aURL; }
  void OnHeartBeatTimeoutEvent(TvxrTimer*) override {}
  void OnHeartBeatTimeoutExceptionEvent(TvxrTimer*, const Exception&) override {}
  void OnHeartBeatEvent(TvxrTimer*) override {}
  void OnHeartBeatExceptionEvent(TvxrTimer*, const Exception&) override {}
  void OnWatchDogExceptionEvent(TvxrTimer*, const Exception&) override {}
  std::string URL;
};

// Registration copies the URL from GetURL into the client, and BeforeConnect counts how often
// activation calls the hook.
class UrlAPI : public TvxrWSAPI_client {
 public:
  std::string GetURL() override { return "/from-api"; }
  void DoBeforeConnect() override { ++BeforeConnect; }
  int BeforeConnect = 0;
};

class TestWSClient : public TvxrWSComponent_WSClient {
 public:
  TestWSClient() { SetNotifyEvents(neNoSync); }
  ~TestWSClient() override { DoFreeTimers(); }
  // The Active field stands in for the connection state, so a test can choose whether SetActive
  // sees the client as connected.
  bool GetActive() override { return Active; }
  void WriteData(const std::string&, int32_t, TwsStreaming) override {}
  void WriteData(rtl::Stream&, int32_t, TwsStreaming) override {}
  std::string WriteAndWaitData(const std::string&, int32_t) override { return {}; }
  void SetURL(const std::string&) override {}
  void OnHeartBeatTimeoutEvent(TvxrTimer*) override {}
  void OnHeartBeatTimeoutExceptionEvent(TvxrTimer*, const Exception&) override {}
  void OnHeartBeatEvent(TvxrTimer*) override {}
  void OnHeartBeatExceptionEvent(TvxrTimer*, const Exception&) override {}
  void OnWatchDogExceptionEvent(TvxrTimer*, const Exception&) override {}
  bool Active = false;
};

// The server keeps nothing of a connection once its disconnect event has been delivered, with
// or without the deferred-freeing setting: the cache and the channels forget it, a channel it
// leaves empty goes, and the object goes with its last holder.
TEST(ServerSide, CacheFindsAConnectionUntilItsDisconnectAndKeepsNothingAfter)
{
  // The deferred-freeing setting must not change any outcome, so both settings run the same steps.
  for (const bool deferred : {true, false}) {
    SCOPED_TRACE(deferred ? "ConnectionsFree on" : "ConnectionsFree off");
    TvxrWSHTTPServer server;
    server.SetNotifyEvents(neNoSync);
    server.GetOptimizations().ConnectionsFree.Enabled = deferred;
    auto connection = std::make_shared<BareConnection>();
    // The weak reference shows that the object itself was destroyed, not only dropped from the
    // indexes.
    std::weak_ptr<BareConnection> object = connection;
    server.DoNotifyConnect(connection);
    EXPECT_EQ(server.GetConnectionCache().GetConnection(connection->GetGuid()), connection);

    // One connection in two channels, so the disconnect has to clear both and leave no channel
    // behind.
    for (const char* channel : {"news", "sport"}) {
      auto item = std::make_shared<TvxrQueueItemChannel>();
      item->Queue = channel;
      item->SetConnection(connection);
      server.GetChannelIndex().AddItem(item);
    }
    std::vector<std::shared_ptr<TvxrWSConnection>> subscribed;
    server.GetChannelIndex().GetConnections("news", subscribed);
    ASSERT_EQ(subscribed.size(), 1u);
    // Emptied so that the later lookup shows only the state after the disconnect, and so that this
    // vector holds no reference that would keep the object alive.
    subscribed.clear();
    EXPECT_EQ(server.GetChannelIndex().ChannelCount(), 2);

    // The guid is copied first because the test's reference is dropped below, and the cache is
    // then queried by this value.
    const std::string guid = connection->GetGuid();
    server.DoNotifyDisconnect(connection);
    EXPECT_TRUE(connection->Freed.load());
    // Once the test's own reference goes, expiry proves the server kept no shared owner of its
    // own.
    connection.reset();
    EXPECT_TRUE(object.expired());
    EXPECT_FALSE(server.GetConnectionCache().GetConnection(guid));
    EXPECT_EQ(server.GetConnectionCache().GetCount(), 0);
    server.GetChannelIndex().GetConnections("news", subscribed);
    EXPECT_TRUE(subscribed.empty());
    // A lookup of a channel nobody holds makes none.
    EXPECT_EQ(server.GetChannelIndex().ChannelCount(), 0);
  }
}

// An unsubscription drops the channel it leaves empty, and only that one.
TEST(ServerSide, ChannelGoesWithItsLastSubscriber)
{
  TvxrQueueListChannels index;
  std::vector<std::shared_ptr<BareConnection>> connections;
  for (int i = 0; i < 2; ++i) {
    connections.push_back(std::make_shared<BareConnection>());
    auto item = std::make_shared<TvxrQueueItemChannel>();
    item->Queue = "news";
    item->SetConnection(connections.back());
    index.AddItem(item);
  }
  // With two subscribers, removing one leaves the channel with a single item.
  index.DeleteSubscription("news", connections[0]->GetGuid());
  EXPECT_EQ(index.ChannelCount(), 1);
  EXPECT_EQ(index.Count(), 1);
  // A channel name that does not match removes nothing, so the count stays at one.
  index.DeleteSubscription("other", connections[1]->GetGuid());
  EXPECT_EQ(index.ChannelCount(), 1);
  index.DeleteSubscription("news", connections[1]->GetGuid());
  EXPECT_EQ(index.ChannelCount(), 0);
}

TEST(ServerSide, UnknownProtocolIsRefusedUnlessTheApplicationTakesIt)
{
  TvxrWSHTTPServer server;
  auto connection = std::make_shared<BareConnection>();
  // The server refuses when no handler is set; the handler's accept flag turns the answer into
  // acceptance.
  EXPECT_FALSE(server.DoUnknownProtocol(connection));
  server.OnUnknownProtocol = [](TvxrWSConnection*, bool& accept) { accept = true; };
  EXPECT_TRUE(server.DoUnknownProtocol(connection));
}

TEST(ClientSide, UnderNoSyncTheLastConnectionIsKeptUntilTheNextDisconnect)
{
  TestClient client;
  EXPECT_TRUE(client.FreeConnectionOnDestroy.load());
  auto first = std::make_shared<BareConnection>();
  auto second = std::make_shared<BareConnection>();
  // Under neNoSync the client holds the disconnected connection instead of freeing it. The next
  // disconnect frees the held one and holds the new one.
  client.DoNotifyDisconnect(first);
  EXPECT_FALSE(first->Freed.load());
  EXPECT_EQ(client.GetDelayedConnection(), first);
  client.DoNotifyDisconnect(second);
  EXPECT_TRUE(first->Freed.load());
  EXPECT_FALSE(second->Freed.load());
  EXPECT_EQ(client.GetDelayedConnection(), second);

  // Leaving neNoSync turns FreeConnectionOnDestroy off.
  client.SetNotifyEvents(neAsynchronous);
  EXPECT_FALSE(client.FreeConnectionOnDestroy.load());
}

TEST(ClientSide, OnlyClientAPIObjectsAreRegistered)
{
  TestClient client;
  TvxrWSAPI plain;
  try {
    // A plain TvxrWSAPI is rejected with this exact message, and afterwards nothing is registered.
    client.RegisterAPI(&plain);
    FAIL() << "registered";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message, "Error API: TvxrWSAPI not supported.");
  }
  EXPECT_EQ(client.GetAPI(), nullptr);
  // Unregistering an object of the wrong kind throws as well, even though it was never registered.
  EXPECT_THROW(client.UnRegisterAPI(&plain), Exception);

  UrlAPI api;
  // Registration links both ways and pushes the API's URL through SetURL.
  client.RegisterAPI(&api);
  EXPECT_EQ(client.GetAPI(), &api);
  EXPECT_EQ(api.GetClient(), &client);
  EXPECT_EQ(client.URL, "/from-api");
  // Clearing the client from the API side also clears the client's API.
  api.SetClient(nullptr);
  EXPECT_EQ(client.GetAPI(), nullptr);
}

TEST(ClientSide, ConnectStopsTheWatchDogAndResetsItsAttempts)
{
  TestClient client;
  client.WatchDog.Enabled = true;
  // The large interval lets the watchdog start without firing during the test.
  client.WatchDog.Interval = 3600;
  client.DoStartWatchDog();
  // The attempts are set after the start, so the zero checked below must come from the connect
  // path.
  client.WatchDogAttempts = 3;
  bool connected = false;
  client.OnConnect = [&](TvxrWSConnection*) { connected = true; };
  client.DoNotifyConnect(std::make_shared<BareConnection>());
  EXPECT_TRUE(connected);
  EXPECT_EQ(client.WatchDogAttempts.load(), 0);
}

TEST(ClientSide, ActivationRunsTheAPIsBeforeConnectStepWhileInactive)
{
  TestWSClient client;
  UrlAPI api;
  client.RegisterAPI(&api);
  // Activation while inactive runs the API's before-connect step once.
  client.SetActive(true);
  EXPECT_EQ(api.BeforeConnect, 1);
  client.Active = true;
  // While Active is true, neither activating again nor deactivating runs the step.
  client.SetActive(true);
  client.SetActive(false);
  EXPECT_EQ(api.BeforeConnect, 1);
  // Locals are destroyed in reverse order, so api goes before client; unlinking first keeps the
  // client from pointing at a destroyed api.
  api.SetClient(nullptr);
}

}  // namespace
}  // namespace ferrowire
