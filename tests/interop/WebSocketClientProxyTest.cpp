// The WebSocket client reaching the library's server through real proxies on loopback:
// tinyproxy (HTTP CONNECT with Basic credentials) and dante (SOCKS 4 and 5).

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "lib/endpoints/vxrWebSocket_Client.h"
#include "tests/endpoints/ClientTestSupport.h"
#include "tests/endpoints/ServerTestSupport.h"
#include "tests/net/NetTestSupport.h"
#include "tests/support/MainThreadFixture.h"

namespace ferrowire {
namespace {

using net::testing::ChildProcess;
using net::testing::TempFolder;
using testing::ClientEvents;

class WSClientProxyTest : public testing::MainThreadTest {
 protected:
  void SetUp() override
  {
    MainThreadTest::SetUp();
    Server = std::make_unique<testing::LoopbackServer>();
    Server->Server->OnMessage = [](TvxrWSConnection* c, const std::string& text) { c->WriteData(text); };
    Server->Start();
  }
  void TearDown() override
  {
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
    client.Options.SetParameters("/" + what);
    TvxrWSProxy_Options proxy;
    proxy.Enabled = true;
    proxy.ProxyType = type;
    proxy.Host = "127.0.0.1";
    proxy.Port = proxyPort;
    proxy.Username = user;
    proxy.Password = password;
    client.SetProxy(proxy);
    ASSERT_TRUE(client.Connect(10000)) << events.All();
    const std::string text = what + std::string(5000, '.');
    client.WriteData(text);
    EXPECT_TRUE(events.Wait("message " + text)) << events.All();
    EXPECT_TRUE(client.Disconnect(10000));
    EXPECT_FALSE(events.Has("exception ")) << events.All();
  }

  std::unique_ptr<testing::LoopbackServer> Server;
};

TEST_F(WSClientProxyTest, HttpConnectThroughTinyproxy)
{
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/tinyproxy")) << "tools/setup installs tinyproxy";
  TempFolder folder;
  const uint16_t port = net::testing::FreePort();
  const std::string config =
      folder.Write("tinyproxy.conf", "Port " + std::to_string(port) +
                                         "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 60\n"
                                         "MaxClients 20\nLogLevel Info\nBasicAuth tester s3cret\n");
  const std::string log = (folder.Path() / "tinyproxy.log").string();
  ChildProcess proxy({"/usr/bin/tinyproxy", "-d", "-c", config}, log);
  ASSERT_TRUE(net::testing::WaitListening(port)) << net::testing::ReadFile(log);
  RoundTrip("tinyproxy", pxyHTTP, port, "127.0.0.1", "tester", "s3cret");
}

TEST_F(WSClientProxyTest, Socks4And5ThroughDante)
{
  ASSERT_TRUE(std::filesystem::exists("/usr/sbin/danted")) << "tools/setup installs dante-server";
  TempFolder folder;
  const uint16_t port = net::testing::FreePort();
  const std::string config = folder.Write(
      "danted.conf", "logoutput: stderr\ninternal: 127.0.0.1 port = " + std::to_string(port) +
                         "\nexternal: 127.0.0.1\nsocksmethod: none\nclientmethod: none\n"
                         "user.privileged: root\nuser.unprivileged: nobody\n"
                         "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                         "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 protocol: tcp }\n");
  const std::string log = (folder.Path() / "danted.log").string();
  ChildProcess proxy({"/usr/sbin/danted", "-f", config, "-p", (folder.Path() / "danted.pid").string()}, log);
  ASSERT_TRUE(net::testing::WaitListening(port)) << net::testing::ReadFile(log);
  RoundTrip("socks5", pxySocks5, port, "localhost");
  RoundTrip("socks4", pxySocks4, port, "127.0.0.1");
}

}  // namespace
}  // namespace ferrowire
