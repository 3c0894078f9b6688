// The clients over the system-provider TLS engine (iohSChannel) against real servers on
// loopback: the WebSocket client against python3-websockets, directly and through tinyproxy; the
// TCP client against openssl s_server (10 ms socket reads) and gnutls-serv (ALPN, a required
// client certificate).

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "lib/endpoints/vxrWebSocket_Client.h"
#include "lib/transport/vxrTCP_Client.h"
#include "tests/endpoints/ClientTestSupport.h"
#include "tests/interop/WSInteropSupport.h"
#include "tests/net/NetTestSupport.h"
#include "tests/support/MainThreadFixture.h"
#include "tests/transport/TransportTestSupport.h"
#include "tests/transport/SChannelTestSupport.h"

namespace ferrowire {
namespace {

using net::testing::LoopbackProxy;
using testing::ClientEvents;
using testing::PeerProcess;
using testing::TestCertStores;
using testing::TLSCertificates;

constexpr char PythonServer[] = FERROWIRE_SOURCE_DIR "/tests/interop/ws_python_server.py";

// An empty subclass, so the tests in this file share a named fixture built on MainThreadTest.
class SChannelClientTest : public testing::MainThreadTest {};

TEST_F(SChannelClientTest, WssAgainstPythonServerDirectlyAndThroughTinyproxy)
{
  const TLSCertificates& certs = TLSCertificates::Get();
  PeerProcess peer;
  ASSERT_TRUE(peer.Start({"/usr/bin/python3", PythonServer, "echo", "0.0.0.0", "0", "--cert",
                          certs.Chain(), "--key", certs.Key()}));
  std::string port;
  // On success, port holds the text after "PORT " on the server's output line, and it goes
  // straight into each case's URL.
  ASSERT_TRUE(peer.WaitLine("PORT ", port)) << peer.Output();
  std::unique_ptr<LoopbackProxy> proxy;
  // The proxy requires the credentials "tester"/"s3cret", the same pair the proxied cases pass to
  // the client; without tinyproxy, proxy stays null and the next assert fails with the setup hint.
  if (LoopbackProxy::TinyproxyInstalled()) proxy = LoopbackProxy::Tinyproxy("tester", "s3cret");
  ASSERT_TRUE(proxy && proxy->Port() != 0) << "tools/setup installs tinyproxy";

  struct Case {
    const char* Name;
    std::string Host;
    bool TrustRoot, ViaProxy, Connects;
    std::string Failure;
  };
  const Case cases[] = {
      {"by name", "localhost", true, false, true, ""},
      {"through tinyproxy: the name checked is the server's", "localhost", true, true, true, ""},
      {"another address through tinyproxy", "127.0.0.2", true, true, false,
       "CertVerifyCertificateChainPolicy.vStatus = 800B010F"},
      {"untrusted root", "localhost", false, false, false,
       "CertVerifyCertificateChainPolicy.vStatus = 800B0109"},
  };
  // Counts the successful cases so far; it is passed to WaitLine with the "SNI " prefix so each
  // wait looks past lines already matched by earlier cases.
  int sniSeen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A fresh store set per case; only cases with TrustRoot add the test root, and the
    // untrusted-root case depends on it being absent.
    TestCertStores stores;
    if (c.TrustRoot) stores.TrustTestRoot();
    ClientEvents events;
    TvxrWebSocketClient client;
    events.Attach(client);
    client.SetURL("wss://" + c.Host + ":" + port + "/schannel");
    client.TLSOptions.IOHandler = iohSChannel;
    // Verification must be on, or both failing cases would connect.
    client.TLSOptions.VerifyCertificate = true;
    if (c.ViaProxy) {
      testing::UseLoopbackProxy<TvxrWSProxy_Options>(client, pxyHTTP, proxy->Port(), "tester",
                                                     "s3cret");
    }
    const bool connected = client.Connect(10000);
    EXPECT_EQ(connected, c.Connects) << events.All();
    if (!connected) {
      // The failure is matched as a substring of the event log: the engine's error prefix followed
      // by the case's status text.
      EXPECT_NE(events.All().find("SChannel initialization error: " + c.Failure), std::string::npos)
          << events.All();
      continue;
    }
    // 70000 bytes exceeds 65535, so the WebSocket frame needs its 64-bit length form, and the
    // message spans several 16 KiB TLS records.
    const std::string text = std::string(c.Name) + std::string(70000, '.');
    client.WriteData(text);
    EXPECT_TRUE(events.Wait("message " + text)) << events.All().substr(0, 400);
    EXPECT_TRUE(client.Disconnect(10000));
    std::string seen;
    ASSERT_TRUE(peer.WaitLine("SNI ", seen, 10000, sniSeen)) << peer.Output();
    // The server must report the SNI "localhost" in every successful case, including the one
    // through the proxy.
    EXPECT_EQ(seen, "localhost");
    ++sniSeen;
  }
}

class TcpClient : public TvxrTCPCLient_Base {
 public:
  // Runs DoDestroy from the derived destructor, before the base part is torn down.
  ~TcpClient() override { DoDestroy(); }
};

// A TCP client over the engine that collects what it receives and its errors.
struct CollectingClient {
  CollectingClient()
  {
    // Handlers are not synchronized to the test thread, so Received and Errors are only touched
    // under Mutex.
    Client.SetNotifyEvents(neNoSync);
    Client.OnBinary = [this](TvxrTCPConnection*, rtl::MemoryStream& stream) {
      std::lock_guard lock(Mutex);
      // Data may arrive in several chunks; each one is appended in order.
      Received.append(stream.Bytes().begin(), stream.Bytes().end());
    };
    Client.OnException = [this](TvxrTCPConnection*, const Exception& e) {
      std::lock_guard lock(Mutex);
      Errors += e.Message;
    };
    Client.Host = "localhost";
    Client.TLS = true;
    Client.TLSOptions.IOHandler = iohSChannel;
    Client.TLSOptions.VerifyCertificate = true;
  }
  bool Got(const std::string& text)
  {
    // Polls until everything received equals text exactly; a missing or extra byte keeps it false
    // until WaitUntil gives up.
    return net::testing::WaitUntil([&] {
      std::lock_guard lock(Mutex);
      return Received == text;
    });
  }
  std::string Text()
  {
    std::lock_guard lock(Mutex);
    return Received + " / " + Errors;
  }
  TcpClient Client;
  std::mutex Mutex;
  std::string Received;
  std::string Errors;
};

TEST_F(SChannelClientTest, TcpClientWithShortSocketReadsAgainstOpenSSLServer)
{
  TestCertStores stores;
  stores.TrustTestRoot();
  // -rev makes s_server send each line back reversed, and -tls1_3 limits it to TLS 1.3;
  // "ferrowire\n" is expected back as "eriworref\n".
  testing::OpenSSLServer server({"-rev", "-tls1_3"});
  CollectingClient c;
  c.Client.Port = server.Port();
  c.Client.ReadTimeout = -1;  // 10 ms socket reads: each empty one is no data yet, not a close
  ASSERT_TRUE(c.Client.Connect(10000)) << c.Text();
  // At 10 ms per read, 100 ms gives about ten empty reads before any data is sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // idle reads pass
  c.Client.WriteData(std::string("ferrowire\n"));
  EXPECT_TRUE(c.Got("eriworref\n")) << c.Text();
  EXPECT_TRUE(c.Client.Disconnect(10000));
}

TEST_F(SChannelClientTest, TcpClientAgainstGnutlsServerWithAlpnAndClientCertificate)
{
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/gnutls-serv")) << "tools/setup installs gnutls-bin";
  const TLSCertificates& certs = TLSCertificates::Get();
  TestCertStores stores;
  stores.TrustTestRoot();
  // gnutls-serv prints no port, so a free port is chosen here and WaitListening polls until the
  // server accepts on it.
  const uint16_t port = net::testing::FreePort();
  PeerProcess peer;
  // --require-client-cert makes the handshake fail unless the client presents a certificate, and
  // --alpn h2 offers h2 for the client to select.
  ASSERT_TRUE(peer.Start({"gnutls-serv", "--echo", "-p", std::to_string(port), "--x509certfile",
                          certs.Chain(), "--x509keyfile", certs.Key(), "--x509cafile", certs.Root(),
                          "--require-client-cert", "--alpn", "h2"}));
  ASSERT_TRUE(net::testing::WaitListening(port)) << peer.Output();
  CollectingClient c;
  c.Client.Port = port;
  // The client certificate comes from the password-protected PFX.
  c.Client.TLSOptions.CertFile = certs.Pfx();
  c.Client.TLSOptions.Password = testing::kTLSTestPassword;
  c.Client.TLSOptions.ALPNProtocols.Add("h2");
  ASSERT_TRUE(c.Client.Connect(10000)) << c.Text() << peer.Output();
  ASSERT_NE(c.Client.GetConnection(), nullptr);
  // Confirms ALPN actually negotiated h2, not just that the handshake succeeded.
  EXPECT_EQ(c.Client.GetConnection()->GetALPNProtocol(), "h2");
  c.Client.WriteData(std::string("echo me\n"));
  EXPECT_TRUE(c.Got("echo me\n")) << c.Text() << peer.Output();
  EXPECT_TRUE(c.Client.Disconnect(10000));
}

}  // namespace
}  // namespace ferrowire
