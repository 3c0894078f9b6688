// The WebSocket client reaching the library's server through real proxies on loopback:
// tinyproxy (HTTP CONNECT with Basic credentials) and dante (SOCKS 4 and 5).

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lib/endpoints/vxrWebSocket_Client.h"
#include "tests/endpoints/ClientTestSupport.h"
#include "tests/endpoints/ServerTestSupport.h"
#include "tests/net/NetTestSupport.h"
#include "tests/support/MainThreadFixture.h"
#include "tests/transport/TransportTestSupport.h"

namespace ferrowire {
namespace {

using net::testing::LoopbackProxy;
using testing::ClientEvents;

// Fixture whose loopback server echoes each text message back on the same connection, so a message
// returning through the proxy shows that both directions crossed it.
class WSClientProxyTest : public testing::MainThreadTest {
 protected:
  void SetUp() override
  {
    MainThreadTest::SetUp();
    Server = std::make_unique<testing::LoopbackServer>();
    Server->Server->OnMessage = [](TvxrWSConnection* c, const std::string& text) {
      c->WriteData(text);
    };
    Server->Start();
  }
  void TearDown() override
  {
    // The server is destroyed before the base fixture's teardown, the reverse of the order in
    // SetUp.
    Server.reset();
    MainThreadTest::TearDown();
  }

  // Connects through the proxy, exchanges a message and disconnects.
  void RoundTrip(const std::string& what, TwsProxy type, uint16_t proxyPort,
                 const std::string& host, const std::string& user = {},
                 const std::string& password = {})
  {
    SCOPED_TRACE(what);
    ClientEvents events;
    TvxrWebSocketClient client;
    events.Attach(client);
    client.Host = host;
    client.Port = Server->Port;
    // Each round trip asks for its own path, for example "/socks5", which tells the runs apart on
    // the server.
    client.Options.SetParameters("/" + what);
    testing::UseLoopbackProxy<TvxrWSProxy_Options>(client, type, proxyPort, user, password);
    ASSERT_TRUE(client.Connect(10000)) << events.All();
    // The message is the label plus 5000 dots, so "socks4" sends 5006 characters and must come
    // back whole.
    const std::string text = what + std::string(5000, '.');
    client.WriteData(text);
    EXPECT_TRUE(events.Wait("message " + text)) << events.All();
    EXPECT_TRUE(client.Disconnect(10000));
    // This checks the whole round trip, from connect to disconnect, for any exception event.
    EXPECT_FALSE(events.Has("exception ")) << events.All();
  }

  std::unique_ptr<testing::LoopbackServer> Server;
};

TEST_F(WSClientProxyTest, HttpConnectThroughTinyproxy)
{
  ASSERT_TRUE(LoopbackProxy::TinyproxyInstalled()) << "tools/setup installs tinyproxy";
  const auto proxy = LoopbackProxy::Tinyproxy("tester", "s3cret");
  // Port 0 means the proxy did not come up, so its log is shown.
  ASSERT_NE(proxy->Port(), 0) << proxy->Log();
  RoundTrip("tinyproxy", pxyHTTP, proxy->Port(), "127.0.0.1", "tester", "s3cret");
}

TEST_F(WSClientProxyTest, Socks4And5ThroughDante)
{
  ASSERT_TRUE(LoopbackProxy::DanteInstalled()) << "tools/setup installs dante-server";
  const auto proxy = LoopbackProxy::Dante();
  ASSERT_NE(proxy->Port(), 0) << proxy->Log();
  // Only SOCKS 5 is given a host name, since plain SOCKS 4 carries only an IPv4 address.
  RoundTrip("socks5", pxySocks5, proxy->Port(), "localhost");
  RoundTrip("socks4", pxySocks4, proxy->Port(), "127.0.0.1");
}

}  // namespace
}  // namespace ferrowire
