// The clients over TLS against real servers on loopback: the WebSocket client (wss) against
// python3-websockets, directly and through tinyproxy, with and without verification of the
// server; the TCP client (tcps) against openssl s_server.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

#include "lib/endpoints/vxrWebSocket_Client.h"
#include "lib/transport/vxrTCP_Client.h"
#include "tests/endpoints/ClientTestSupport.h"
#include "tests/interop/WSInteropSupport.h"
#include "tests/net/NetTestSupport.h"
#include "tests/support/MainThreadFixture.h"
#include "tests/transport/TransportTestSupport.h"
#include "tests/transport/TLSTestSupport.h"

namespace ferrowire {
namespace {

using net::testing::LoopbackProxy;
using testing::ClientEvents;
using testing::PeerProcess;
using testing::TLSCertificates;

// The path of the Python server script, built from the source tree root known at build time.
constexpr char PythonServer[] = FERROWIRE_SOURCE_DIR "/tests/interop/ws_python_server.py";

// A python3-websockets echo server over TLS with the test chain, on every loopback address.
uint16_t StartWssEcho(PeerProcess& peer)
{
  // Port "0" lets the server take any free port, which it reports on a line starting "PORT ". The
  // function returns 0 when the process fails to start or never reports a port.
  const TLSCertificates& certs = TLSCertificates::Get();
  if (!peer.Start({"/usr/bin/python3", PythonServer, "echo", "0.0.0.0", "0", "--cert",
                   certs.Chain(), "--key", certs.Key()})) {
    return 0;
  }
  std::string port;
  if (!peer.WaitLine("PORT ", port)) return 0;
  return static_cast<uint16_t>(std::stoi(port));
}

class WssClientTest : public testing::MainThreadTest {};

TEST_F(WssClientTest, PythonServerVerifiedByNameAndRoot)
{
  PeerProcess peer;
  const uint16_t port = StartWssEcho(peer);
  ASSERT_NE(port, 0) << peer.Output();
  const TLSCertificates& certs = TLSCertificates::Get();
  std::unique_ptr<LoopbackProxy> proxy;
  // The proxied cases need tinyproxy, so the test fails rather than skipping those cases when it
  // is missing.
  if (LoopbackProxy::TinyproxyInstalled()) proxy = LoopbackProxy::Tinyproxy("tester", "s3cret");
  ASSERT_TRUE(proxy && proxy->Port() != 0) << "tools/setup installs tinyproxy";

  struct Case {
    const char* Name;
    std::string Host, Root;
    bool Verify, ViaProxy, Connects;
    std::string Failure;  // in the exception when it does not connect
  };
  // Each case gives the host in the URL, the root file trusted, whether the server is verified,
  // whether the proxy is used, whether the connection should succeed, and the text expected in a
  // failure. With verification off, a wrong address and an untrusted root still connect.
  const Case cases[] = {
      {"by name", "localhost", certs.Root(), true, false, true, ""},
      {"by address", "127.0.0.1", certs.Root(), true, false, true, ""},
      {"through tinyproxy", "localhost", certs.Root(), true, true, true, ""},
      {"another address", "127.0.0.2", certs.Root(), true, false, false,
       "The server's certificate was refused: IP address mismatch"},
      {"another address through tinyproxy", "127.0.0.2", certs.Root(), true, true, false,
       "The server's certificate was refused: IP address mismatch"},
      {"untrusted root", "localhost", certs.OtherRoot(), true, false, false,
       "The server's certificate was refused: unable to get local issuer certificate"},
      {"no verification", "127.0.0.2", certs.OtherRoot(), false, false, true, ""},
  };
  // Counts the SNI lines already checked and is passed to WaitLine with each wait. Only connected
  // cases reach the increment, since refused ones continue before it.
  int sniSeen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ClientEvents events;
    TvxrWebSocketClient client;
    events.Attach(client);
    client.SetURL("wss://" + c.Host + ":" + std::to_string(port) + "/tls");
    client.TLSOptions.RootCertFile = c.Root;
    client.TLSOptions.VerifyCertificate = c.Verify;
    int asked = 0;
    // Counts the peer-verification callbacks, so the test can check that they come only when
    // verification is on.
    client.OnSSLVerifyPeer = [&](TvxrWSClient*, TIdX509*, bool, int, int, bool&) { ++asked; };
    if (c.ViaProxy) {
      testing::UseLoopbackProxy<TvxrWSProxy_Options>(client, pxyHTTP, proxy->Port(), "tester",
                                                     "s3cret");
    }
    const bool connected = client.Connect(10000);
    EXPECT_EQ(connected, c.Connects) << events.All();
    if (!connected) {
      EXPECT_TRUE(events.Has("exception ")) << events.All();
      EXPECT_NE(events.All().find(c.Failure), std::string::npos) << events.All();
      continue;
    }
    EXPECT_EQ(asked > 0, c.Verify);
    // At over 65535 bytes, the frame needs the 64-bit extended payload length. The case name leads
    // the text, so an echo belonging to another case would not match.
    const std::string text = std::string(c.Name) + std::string(70000, '.');
    client.WriteData(text);
    EXPECT_TRUE(events.Wait("message " + text)) << events.All();
    EXPECT_TRUE(client.Disconnect(10000));
    // The server name went out for a host name, never for an address, also through the proxy.
    const std::string sni = c.Host == "localhost" ? "localhost" : "-";
    std::string seen;
    ASSERT_TRUE(peer.WaitLine("SNI ", seen, 10000, sniSeen)) << peer.Output();
    EXPECT_EQ(seen, sni);
    ++sniSeen;
  }
}

TEST_F(WssClientTest, NodeHttpsServerWithNodeWs)
{
  const TLSCertificates& certs = TLSCertificates::Get();
  PeerProcess peer;
  ASSERT_TRUE(peer.Start({"node", FERROWIRE_SOURCE_DIR "/tests/interop/ws_node_server.js", "0", "-",
                          "plain", certs.Chain(), certs.Key()},
                         {"NODE_PATH=/usr/share/nodejs"}));
  std::string port;
  ASSERT_TRUE(peer.WaitLine("PORT ", port)) << peer.Output();
  ClientEvents events;
  TvxrWebSocketClient client;
  events.Attach(client);
  client.SetURL("wss://localhost:" + port + "/node");
  client.TLSOptions.RootCertFile = certs.Root();
  client.TLSOptions.VerifyCertificate = true;
  ASSERT_TRUE(client.Connect(10000)) << events.All();
  const std::string text(100000, 'n');
  client.WriteData(text);
  EXPECT_TRUE(events.Wait("message " + text)) << events.All().substr(0, 500);
  EXPECT_TRUE(client.Disconnect(10000));
  std::string connect;
  EXPECT_TRUE(peer.WaitLine("CONNECT ", connect)) << peer.Output();
  // The server reports the path followed by two "-" fields for this connection.
  EXPECT_EQ(connect, "/node - -");
}

// A concrete client over the base class that calls DoDestroy as it is destroyed.
class TcpClient : public TvxrTCPCLient_Base {
 public:
  ~TcpClient() override { DoDestroy(); }
};

TEST_F(WssClientTest, TcpClientOverTLSAgainstOpenSSLServer)
{
  // openssl s_server with -rev sends back each line reversed, so "ferrowire\n" returns as
  // "eriworref\n".
  testing::OpenSSLServer server({"-rev"});
  TcpClient client;
  std::string received;
  std::mutex mutex;
  // With neNoSync, the events run on the client's own threads, so received and error are guarded
  // by the mutex.
  client.SetNotifyEvents(neNoSync);
  std::string error;
  client.OnBinary = [&](TvxrTCPConnection*, rtl::MemoryStream& stream) {
    std::lock_guard lock(mutex);
    received.append(stream.Bytes().begin(), stream.Bytes().end());
  };
  client.OnException = [&](TvxrTCPConnection*, const Exception& e) {
    std::lock_guard lock(mutex);
    error += e.Message;
  };
  client.Host = "localhost";
  client.Port = server.Port();
  client.TLS = true;
  client.TLSOptions.RootCertFile = TLSCertificates::Get().Root();
  client.TLSOptions.VerifyCertificate = true;
  ASSERT_TRUE(client.Connect(10000)) << error;
  client.WriteData(std::string("ferrowire\n"));
  // Data may arrive across more than one OnBinary call, so the test waits until the appended text
  // is complete.
  EXPECT_TRUE(net::testing::WaitUntil([&] {
    std::lock_guard lock(mutex);
    return received == "eriworref\n";
  }));
  EXPECT_TRUE(client.Disconnect(10000));
}

}  // namespace
}  // namespace ferrowire
