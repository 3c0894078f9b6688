// The TCP client component through real proxies on loopback: tinyproxy (HTTP CONNECT) and
// dante (SOCKS 4 and 5).

#include <gtest/gtest.h>

#include "lib/transport/vxrTCP_Client.h"
#include "tests/net/NetTestSupport.h"
#include "tests/support/MainThreadFixture.h"
#include "tests/transport/TransportTestSupport.h"

namespace ferrowire {
namespace {

using net::testing::LoopbackProxy;
using testing::ScriptedServer;

// Appends echoed text and exception messages under one mutex, so Received and Errors hand the test
// consistent copies whatever thread the callbacks run on.
class ProxyClient : public TvxrTCPCLient_Base {
 public:
  ProxyClient()
  {
    Host = "127.0.0.1";
    ConnectTimeout = 10000;
    OnBinary = [this](TvxrTCPConnection*, rtl::MemoryStream& data) {
      std::lock_guard lock(Mutex_);
      Received_ += testing::Text(data);
    };
    OnException = [this](TvxrTCPConnection*, const Exception& e) {
      std::lock_guard lock(Mutex_);
      Errors_.push_back(e.Message);
    };
  }
  // DoDestroy runs in the derived destructor body, before Mutex_ and the buffers that the
  // callbacks' captured this refers to are destroyed.
  ~ProxyClient() override { DoDestroy(); }

  std::string Received()
  {
    std::lock_guard lock(Mutex_);
    return Received_;
  }
  std::vector<std::string> Errors()
  {
    std::lock_guard lock(Mutex_);
    return Errors_;
  }

 private:
  std::mutex Mutex_;
  std::string Received_;
  std::vector<std::string> Errors_;
};

class TvxrTCPClientProxyTest : public testing::MainThreadTest {
 protected:
  // Connects through the proxy to an echo server and checks the round trip.
  void RoundTrip(ProxyClient& client, ScriptedServer& target, const std::string& what)
  {
    SCOPED_TRACE(what);
    ASSERT_TRUE(client.Connect(5000)) << (client.Errors().empty() ? "" : client.Errors().back());
    // The name plus 20000 dots, e.g. 6 + 20000 = 20006 bytes for "SOCKS4"; OnBinary appends, so
    // the echo may arrive in several pieces and the wait checks the accumulated size.
    const std::string payload = what + std::string(20000, '.');
    client.WriteData(payload);
    EXPECT_TRUE(PumpUntil([&] { return client.Received().size() >= payload.size(); }, 10000));
    EXPECT_EQ(client.Received(), payload);
    // Confirms the bytes really reached the target through the tunnel; find allows earlier traffic
    // from another case on the same server.
    EXPECT_TRUE(net::testing::WaitUntil(
        [&] { return target.Received().find(payload) != std::string::npos; }));
    EXPECT_TRUE(client.Disconnect(5000));
  }
};

TEST_F(TvxrTCPClientProxyTest, HttpConnectThroughTinyproxy)
{
  ASSERT_TRUE(LoopbackProxy::TinyproxyInstalled()) << "tools/setup installs tinyproxy";
  ScriptedServer target(/*echo=*/true);
  const auto proxy = LoopbackProxy::Tinyproxy("tester", "s3cret");
  const uint16_t port = proxy->Port();
  ASSERT_NE(port, 0) << proxy->Log();

  ProxyClient client;
  client.Port = target.Port();
  // Refused without the right password; the corrected settings hold at the next activation.
  testing::UseLoopbackProxy(client, pxyHTTP, port, "tester", "wrong");
  // The wrong password must fail this activation and raise exactly one exception.
  EXPECT_FALSE(client.Connect(5000));
  ASSERT_EQ(client.Errors().size(), 1u);
  // rfind at position 0 is a starts-with test, and the trailing "40" accepts any 40x status from
  // the proxy.
  EXPECT_EQ(client.Errors()[0].rfind("The HTTP proxy refused the tunnel: 40", 0), 0u)
      << client.Errors()[0];
  // Only the password changes; the proxy type, port and user set above still apply on the next
  // Connect.
  client.GetProxy().Password = "s3cret";
  RoundTrip(client, target, "through tinyproxy");
}

TEST_F(TvxrTCPClientProxyTest, Socks4And5ThroughDante)
{
  ASSERT_TRUE(LoopbackProxy::DanteInstalled()) << "tools/setup installs dante-server";
  ScriptedServer target(/*echo=*/true);
  const auto proxy = LoopbackProxy::Dante();
  const uint16_t port = proxy->Port();
  ASSERT_NE(port, 0) << proxy->Log();

  struct Case {
    const char* Name;
    TwsProxy Type;
    std::string Host;
  };
  const Case cases[] = {
      {"SOCKS5 to an address", pxySocks5, "127.0.0.1"},
      {"SOCKS5 to a name", pxySocks5, "localhost"},
      {"SOCKS4", pxySocks4, "127.0.0.1"},
  };
  for (const Case& c : cases) {
    // A fresh client per case keeps each case's Errors list separate, so the empty check covers
    // only that case.
    ProxyClient client;
    client.Host = c.Host;
    client.Port = target.Port();
    testing::UseLoopbackProxy(client, c.Type, port);
    RoundTrip(client, target, c.Name);
    EXPECT_TRUE(client.Errors().empty()) << c.Name;
  }

  // A target that refuses: the proxy's answer fails the activation.
  ProxyClient client;
  // No server listens on this port, so the proxy's onward connect fails and its reply, not the
  // local socket, rejects Connect; Host stays at the constructor's 127.0.0.1.
  client.Port = net::testing::FreePort();
  testing::UseLoopbackProxy(client, pxySocks5, port);
  EXPECT_FALSE(client.Connect(5000));
  ASSERT_EQ(client.Errors().size(), 1u);
  EXPECT_EQ(client.Errors()[0].rfind("The SOCKS5 proxy refused the connection", 0), 0u)
      << client.Errors()[0];
}

}  // namespace
}  // namespace ferrowire
