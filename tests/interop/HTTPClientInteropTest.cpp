// The HTTP client against real peers on loopback: node's http and https servers (chunked and
// Content-Length bodies, keep-alive offered, request lines and Authorization lines recorded),
// nghttpd (HTTP/2 only: a clear error, not a hang), tinyproxy (HTTP CONNECT with Basic
// credentials) and dante (SOCKS 4 and 5), plain and TLS through each.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lib/endpoints/vxrHTTP_API.h"
#include "lib/endpoints/vxrHTTP_Client.h"
#include "lib/endpoints/vxrHTTP_JWT_Client.h"
#include "tests/endpoints/JWTTestSupport.h"
#include "tests/interop/WSInteropSupport.h"
#include "tests/net/NetTestSupport.h"
#include "tests/transport/TLSTestSupport.h"

namespace ferrowire {
namespace {

using net::testing::LoopbackProxy;
using testing::PeerProcess;
using testing::TLSCertificates;

// Every peer script the tests start is read from this directory of the source tree.
const std::string Dir = std::string(FERROWIRE_SOURCE_DIR) + "/tests/interop/";

// node http_node_echo.js on a port of its choice; URL is its base URL.
struct NodeEcho {
  // The port argument "0" lets the script choose its own port; with tls it also gets the test
  // certificate chain and key, so it serves https instead of http.
  explicit NodeEcho(bool tls)
  {
    std::vector<std::string> argv{"node", Dir + "http_node_echo.js", "0"};
    if (tls) {
      argv.push_back(TLSCertificates::Get().Chain());
      argv.push_back(TLSCertificates::Get().Key());
    }
    std::string port;
    // Port and URL stay empty when the process fails to start or never prints its PORT line, which
    // is why each test asserts a non-empty URL before use.
    if (Peer.Start(argv) && Peer.WaitLine("PORT ", port)) {
      Port = port;
      URL = std::string(tls ? "https" : "http") + "://127.0.0.1:" + port;
    }
  }
  // The index-th request line the server printed.
  std::string Request(int index)
  {
    std::string rest;
    return Peer.WaitLine("REQUEST ", rest, 10000, index) ? rest : "<none>";
  }
  PeerProcess Peer;
  std::string Port;
  std::string URL;
};

// Verifies the server against the test root certificate, so the plain and TLS runs share one
// client setup.
void Trust(TvxrIdHTTP& http)
{
  http.TLSOptions.RootCertFile = TLSCertificates::Get().Root();
  http.TLSOptions.VerifyCertificate = true;
}

TEST(HTTPClientInterop, NodeServersPlainAndTLS)
{
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    NodeEcho node(tls);
    ASSERT_FALSE(node.URL.empty()) << node.Peer.Output();
    // The HS256 JWT client supplies the token behind the "Bearer ey" prefix that the recorded
    // request lines are checked for.
    TvxrHTTPComponentClient_JWT jwt;
    testing::ConfigureJWTClient(jwt, jwtHS256);
    TvxrIdHTTP http;
    Trust(http);
    http.Authentication.Token.JWT = &jwt;
    EXPECT_EQ(http.Get(node.URL + "/chunked?a=1"), "GET /chunked?a=1 ");
    EXPECT_EQ(http.ResponseHeaders.Value("Transfer-Encoding"), "chunked");
    // The 100000-byte body is sent with its length and must come back whole after the method and
    // path.
    const std::string body(100000, 'x');
    EXPECT_EQ(http.Post(node.URL + "/length", body), "POST /length " + body);
    EXPECT_EQ(http.Put(node.URL + "/p", "put"), "PUT /p put");
    try {
      http.Get(node.URL + "/status/404");
      ADD_FAILURE() << "no error";
    } catch (const net::HttpProtocolError& e) {
      EXPECT_EQ(e.ErrorCode, 404);
      EXPECT_EQ(e.ErrorMessage, "status 404");
    }
    // rfind with position 0 tests for a prefix; index 2, the PUT, is not checked, and index 3 is
    // the GET that got 404.
    EXPECT_EQ(node.Request(0).rfind("GET /chunked?a=1 1 Bearer ey", 0), 0u);
    EXPECT_EQ(node.Request(1).rfind("POST /length 1 Bearer ey", 0), 0u);
    EXPECT_EQ(node.Request(3).rfind("GET /status/404 1 Bearer ey", 0), 0u);

    // This client reports failures through OnHTTPAPIException instead of throwing, so the 500 post
    // returns an empty string and only the handler's message shows the status.
    TvxrHTTPAPI_client api;
    api.GetTLSOptions().RootCertFile = TLSCertificates::Get().Root();
    api.GetTLSOptions().VerifyCertificate = true;
    std::string error;
    api.OnHTTPAPIException = [&](TvxrHTTPComponent_Base*, const Exception& e) {
      error = e.Message;
    };
    EXPECT_EQ(api.Patch(node.URL + "/length", "x"), "PATCH /length x");
    EXPECT_EQ(api.Post(node.URL + "/status/500", "x"), "");
    EXPECT_TRUE(rtl::EndsText(error, ". status 500")) << error;
  }
}

TEST(HTTPClientInterop, Http2OnlyServerIsAClearError)
{
  const uint16_t port = net::testing::FreePort();
  PeerProcess nghttpd;
  // nghttpd is started without TLS, and the test waits until it listens, so the expected
  // HttpClientError cannot come from a refused connect.
  ASSERT_TRUE(nghttpd.Start({"nghttpd", "--no-tls", "-a", "127.0.0.1", std::to_string(port)}));
  ASSERT_TRUE(net::testing::WaitListening(port));
  TvxrIdHTTP http;
  // A 20000 ms read time-out bounds the run in case the client waits for an answer that never
  // comes.
  http.ReadTimeoutMs = 20000;
  EXPECT_THROW(http.Get("http://127.0.0.1:" + std::to_string(port) + "/"), net::HttpClientError);
}

TEST(HTTPClientInterop, ThroughTinyproxyAndDante)
{
  ASSERT_TRUE(LoopbackProxy::TinyproxyInstalled()) << "tools/setup installs tinyproxy";
  ASSERT_TRUE(LoopbackProxy::DanteInstalled()) << "tools/setup installs dante-server";
  // The credentials given to tinyproxy here are the ones the HTTP case sends; a Port() of 0 means
  // the proxy did not start, and its log is printed.
  const auto tinyproxy = LoopbackProxy::Tinyproxy("tester", "s3cret");
  ASSERT_NE(tinyproxy->Port(), 0) << tinyproxy->Log();
  const auto dante = LoopbackProxy::Dante();
  ASSERT_NE(dante->Port(), 0) << dante->Log();
  struct Case {
    const char* Name;
    TwsProxy Type;
    uint16_t Port;
    std::string User;
  };
  // Both SOCKS cases use the one dante instance and send no user name.
  const std::vector<Case> cases = {
      {"tinyproxy", pxyHTTP, tinyproxy->Port(), "tester"},
      {"socks5", pxySocks5, dante->Port(), ""},
      {"socks4", pxySocks4, dante->Port(), ""},
  };
  for (const bool tls : {false, true}) {
    NodeEcho node(tls);
    ASSERT_FALSE(node.URL.empty()) << node.Peer.Output();
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.Name) + (tls ? " https" : " http"));
      TvxrIdHTTP http;
      Trust(http);
      http.ProxyOptions.Enabled = true;
      http.ProxyOptions.ProxyType = c.Type;
      http.ProxyOptions.Host = "127.0.0.1";
      http.ProxyOptions.Port = c.Port;
      http.ProxyOptions.Username = c.User;
      // A password is sent only when a user name is set.
      http.ProxyOptions.Password = c.User.empty() ? "" : "s3cret";
      EXPECT_EQ(http.Get(node.URL + "/length/" + c.Name),
                std::string("GET /length/") + c.Name + " ");
    }
    // The host checked behind the proxy is the URL's, not the proxy's.
    TvxrIdHTTP byName;
    Trust(byName);
    byName.ProxyOptions.Enabled = true;
    byName.ProxyOptions.ProxyType = pxySocks5;
    byName.ProxyOptions.Host = "127.0.0.1";
    byName.ProxyOptions.Port = dante->Port();
    // Only the TLS run fetches by name: the certificate check must use "localhost" from the URL,
    // while the proxy itself is reached at 127.0.0.1.
    if (tls) {
      EXPECT_EQ(byName.Get("https://localhost:" + node.Port + "/length"), "GET /length ");
    }
  }
}

}  // namespace
}  // namespace ferrowire
