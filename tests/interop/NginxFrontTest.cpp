// The WebSocket and HTTP server behind nginx (run as its own process with a configuration of the
// test's): nginx keeps its connections to the server open (keepalive in its upstream block) and
// passes each client's request on whichever of them is free, so requests of different clients
// ride one kept connection; the HTTP/1.1 framing nginx refuses, sent to both; and the WebSocket
// client through nginx's TLS port, which speaks no h2 and refuses a client that offers nothing
// it speaks.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "lib/endpoints/vxrHTTP_JWT_Server.h"
#include "lib/endpoints/vxrWebSocket_Client.h"
#include "lib/endpoints/vxrWebSocket_Server.h"
#include "tests/endpoints/ClientTestSupport.h"
#include "tests/endpoints/JWTTestSupport.h"
#include "tests/endpoints/ServerTestSupport.h"
#include "tests/net/NetTestSupport.h"
#include "tests/support/MainThreadFixture.h"
#include "tests/transport/TLSTestSupport.h"

namespace ferrowire {
namespace {

using net::testing::TempFolder;
using testing::LoopbackServer;
using testing::RawClient;

// nginx on a free port of 127.0.0.1, a reverse proxy for 127.0.0.1:upstream in one process
// that keeps up to four connections to the upstream open between requests; with tls, also on a
// second port over TLS (HTTP/1.1 only, the test certificate), passing WebSocket upgrades on.
class NginxFront {
 public:
  explicit NginxFront(uint16_t upstream, bool tls = false)
      : Port_(net::testing::FreePort()), TLSPort_(tls ? net::testing::FreePort() : 0)
  {
    const std::string dir = Folder_.Path().string();
    std::string config = "daemon off;\nmaster_process off;\nworker_processes 1;\n";
    config += "pid " + dir + "/nginx.pid;\nerror_log " + dir + "/error.log;\n";
    config += "events { worker_connections 64; }\nhttp {\n  access_log off;\n";
    for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
      config += "  " + std::string(temp) + "_temp_path " + dir + "/" + temp + ";\n";
    }
    config +=
        "  upstream server { server 127.0.0.1:" + std::to_string(upstream) + "; keepalive 4; }\n";
    config += "  server {\n    listen 127.0.0.1:" + std::to_string(Port_) + ";\n";
    config += "    location / {\n      proxy_pass http://server;\n";
    config += "      proxy_http_version 1.1;\n      proxy_set_header Connection \"\";\n";
    config += "    }\n  }\n";
    if (TLSPort_ != 0) {
      const testing::TLSCertificates& certs = testing::TLSCertificates::Get();
      config += "  server {\n    listen 127.0.0.1:" + std::to_string(TLSPort_) + " ssl;\n";
      config += "    ssl_certificate " + certs.Chain() + ";\n";
      config += "    ssl_certificate_key " + certs.Key() + ";\n";
      config += "    location / {\n      proxy_pass http://server;\n";
      config += "      proxy_http_version 1.1;\n";
      config += "      proxy_set_header Upgrade $http_upgrade;\n";
      config += "      proxy_set_header Connection \"upgrade\";\n    }\n  }\n";
    }
    config += "}\n";
    const std::string file = Folder_.Write("nginx.conf", config);
    Process_ = std::make_unique<net::testing::ChildProcess>(
        std::vector<std::string>{"/usr/sbin/nginx", "-p", dir, "-e", dir + "/error.log", "-c",
                                 file},
        dir + "/nginx.out");
    EXPECT_TRUE(net::testing::WaitListening(Port_))
        << "tools/setup installs nginx-light; " << Log();
    if (TLSPort_ != 0) {
      EXPECT_TRUE(net::testing::WaitListening(TLSPort_)) << Log();
    }
  }

  uint16_t Port() const { return Port_; }
  uint16_t TLSPort() const { return TLSPort_; }
  std::string Log() const
  {
    return net::testing::ReadFile((Folder_.Path() / "nginx.out").string()) +
           net::testing::ReadFile((Folder_.Path() / "error.log").string());
  }

 private:
  TempFolder Folder_;
  uint16_t Port_;
  uint16_t TLSPort_;
  std::unique_ptr<net::testing::ChildProcess> Process_;  // last: stopped first
};

// The status of the answer to request on a new connection to port, read until the peer closes
// (0: none).
int StatusOf(uint16_t port, const std::string& request)
{
  RawClient client(port);
  client.Send(request);
  EXPECT_TRUE(client.ReadToClose()) << request;
  const std::string& reply = client.Received;
  if (reply.rfind("HTTP/1.", 0) != 0 || reply.size() < 12) return 0;
  return std::stoi(reply.substr(9, 3));
}

// nginx passes its clients' requests to the server on the connections it keeps: a request that
// rides the connection another client's token passed on is decided by what it carries itself.
// Each round the victim's request with its token passes; then the attacker's without a token,
// with a forged one, or the victim's own once its token has expired, rides that connection
// (the server accepts none other) and gets 401.
TEST(NginxFront, KeptUpstreamConnectionsCarryNoOnesAuthentication)
{
  constexpr int64_t start = 1'700'000'000;
  std::atomic<int64_t> now{start};
  TvxrHTTPComponentServer_JWT jwt;
  jwt.GetJWTOptions().Algorithms.HS.Secret = testing::JWTTestSecret;
  jwt.UnixNow = [&now] { return now.load(); };
  const std::string exp = std::to_string(start + 60);
  const std::string token = testing::HS256Token(R"({"alg":"HS256","typ":"JWT"})",
                                                R"({"sub":"victim","exp":)" + exp + "}");
  const std::string forged =
      testing::WithOtherClaims(token, R"({"sub":"attacker","exp":)" + exp + "}");

  LoopbackServer s;
  s.Server->SetKeepAlive(true);
  s.Server->Authentication.Enabled = true;
  s.Server->Authentication.JWT.JWT = &jwt;
  s.Server->OnCommandGet = [](net::TcpServerContext*, net::HttpRequest&,
                              net::HttpResponse& response) { response.ContentText = "private"; };
  std::atomic<int> accepted{0};
  s.Server->OnTCPConnect = [&accepted](TvxrWSConnection*, bool&) { ++accepted; };
  s.Start();
  NginxFront nginx(s.Port);
  const auto get = [](const std::string& token) {
    return "GET /account HTTP/1.1\r\nHost: shop.test\r\nConnection: close\r\n" +
           (token.empty() ? std::string() : "Authorization: Bearer " + token + "\r\n") + "\r\n";
  };
  struct Round {
    const char* Name;
    std::string Token;
    bool Expire;
  };
  const Round rounds[] = {
      {"no token", "", false}, {"a forged token", forged, false}, {"expired since", token, true}};
  for (const Round& round : rounds) {
    SCOPED_TRACE(round.Name);
    now = start;
    ASSERT_EQ(StatusOf(nginx.Port(), get(token)), 200) << nginx.Log();
    const int connections = accepted.load();
    if (round.Expire) now = start + 3600;
    EXPECT_EQ(StatusOf(nginx.Port(), get(round.Token)), 401);
    EXPECT_EQ(accepted.load(), connections) << "nginx opened another connection";
  }
}

// HTTP/1.1 framing nginx refuses is refused by the server with nginx's status, and an empty
// line before a connection's first request line is ignored by both.
TEST(NginxFront, FramingIsAnsweredAsNginxAnswersIt)
{
  LoopbackServer s;
  s.Server->SetKeepAlive(true);
  s.Server->OnCommandGet = [](net::TcpServerContext*, net::HttpRequest&,
                              net::HttpResponse& response) { response.ContentText = "ok"; };
  s.Start();
  NginxFront nginx(s.Port);
  const std::string chunked =
      "POST / HTTP/1.1\r\nHost: h\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* Name;
    std::string Request;
    int Status;
  };
  const Case cases[] = {
      {"a chunked body", chunked + "3\r\nabc\r\n0\r\n\r\n", 200},
      {"a chunked HTTP/1.0 request",
       "POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n",
       400},
      {"a blank before a chunk size", chunked + " 3\r\nabc\r\n0\r\n\r\n", 400},
      {"a bare CR in a chunk extension", chunked + "3;a\rb\r\nabc\r\n0\r\n\r\n", 400},
      {"a bare CR in a trailer line", chunked + "3\r\nabc\r\n0\r\nX: a\rb\r\n\r\n", 400},
      {"an empty line before the request line",
       "\r\nGET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(StatusOf(nginx.Port(), c.Request), c.Status) << "nginx";
    EXPECT_EQ(StatusOf(s.Port, c.Request), c.Status) << "the server";
  }
}

class NginxFrontTLS : public testing::MainThreadTest {};

// A WebSocket client that asks for WebSocket over HTTP/2 offers "h2" and "http/1.1": nginx's
// TLS port speaks no h2 and refuses a client that offers nothing it speaks
// (no_application_protocol); this client agrees on HTTP/1.1 and opens its WebSocket through
// nginx to the server.
TEST_F(NginxFrontTLS, ClientOverHTTP2FallsBackToHTTP11WhereOnlyThatIsSpoken)
{
  LoopbackServer s;
  s.Server->OnMessage = [](TvxrWSConnection* c, const std::string& text) { c->WriteData(text); };
  s.Start();
  NginxFront nginx(s.Port, true);
  testing::ClientEvents events;
  TvxrWebSocketClient client;
  events.Attach(client);
  client.SetURL("wss://localhost:" + std::to_string(nginx.TLSPort()) + "/echo");
  client.TLSOptions.RootCertFile = testing::TLSCertificates::Get().Root();
  client.TLSOptions.VerifyCertificate = true;
  client.GetSpecifications().RFC8441 = true;
  ASSERT_TRUE(client.Connect(10000)) << events.All() << nginx.Log();
  client.WriteData("through nginx");
  EXPECT_TRUE(events.Wait("message through nginx")) << events.All();
}

}  // namespace
}  // namespace ferrowire
