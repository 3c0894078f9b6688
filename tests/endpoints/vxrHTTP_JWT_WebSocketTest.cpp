// Bearer tokens over WebSocket: both servers (HTTP and plain TCP) take an upgrade whose token
// the JWT server component accepts and refuse the others; the HTTP gate lets a request with a
// good token on; the WebSocket client with a JWT client component signs before it connects and
// reports a token it cannot sign without connecting.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "lib/endpoints/vxrWebSocket_Client.h"
#include "tests/endpoints/ClientTestSupport.h"
#include "tests/endpoints/JWTTestSupport.h"
#include "tests/endpoints/ServerTestSupport.h"
#include "tests/net/NetTestSupport.h"
#include "tests/support/HttpReplies.h"
#include "tests/support/MainThreadFixture.h"

namespace ferrowire {
namespace {

using testing::ConfigureJWTClient;
using testing::ConfigureJWTServer;
using testing::RawClient;

// A server of either kind on loopback whose upgrades need a token of the JWT component.
struct TokenServer {
  explicit TokenServer(std::unique_ptr<TvxrWSServer_Indy_Base> server) : Server(std::move(server))
  {
    ConfigureJWTServer(JWT, jwtES384);
    Server->SetNotifyEvents(neNoSync);
    Server->SetPort(0);
    Server->SetBindings({net::SocketBinding{"127.0.0.1", 0, net::IPVersion::IPv4}});
    Server->Authentication.Enabled = true;
    Server->Authentication.JWT.JWT = &JWT;
    Server->OnConnect = [this](TvxrWSConnection*) { Log.Add("connect"); };
    Server->SetActive(true);
    Port = Server->GetTCPServer().ListeningBindings().at(0).Port;
  }
  // True when an upgrade with these extra header lines is answered 101.
  bool Upgrades(const std::string& extra)
  {
    RawClient client(Port);
    client.Send(testing::UpgradeRequest("/", extra));
    client.ReadUntil([](const std::string& r) { return r.find("\r\n\r\n") != std::string::npos; });
    return client.Received.rfind("HTTP/1.1 101", 0) == 0;
  }

  TvxrHTTPComponentServer_JWT JWT;
  testing::EventLog Log;
  uint16_t Port = 0;
  std::unique_ptr<TvxrWSServer_Indy_Base> Server;  // last: goes first
};

std::string Token(TvxrHTTP_JWT_Algorithm alg,
                  const std::function<void(TvxrHTTPComponentClient_JWT&)>& change = {})
{
  TvxrHTTPComponentClient_JWT client;
  ConfigureJWTClient(client, alg);
  client.GetJWTOptions().RefreshTokenAfter = 60;
  if (change) change(client);
  return client.Sign();
}

TEST(JWTWebSocket, BothServersTakeOnlyGoodTokens)
{
  struct Case {
    const char* Name;
    std::string Header;
    bool Upgrades;
  };
  const std::string expired = Token(jwtES384, [](TvxrHTTPComponentClient_JWT& c) {
    c.UnixNow = [] { return static_cast<int64_t>(std::time(nullptr)) - 3600; };
  });
  const std::string early = Token(jwtRS256, [](TvxrHTTPComponentClient_JWT& c) {
    c.GetJWTOptions().Payload.nbf = std::time(nullptr) + 3600;
  });
  const std::string otherKey = Token(jwtRS256, [](TvxrHTTPComponentClient_JWT& c) {
    c.GetJWTOptions().Algorithms.RS.PrivateKey.SetText(testing::JWTKeys::Get()["rsa2"].Private);
  });
  const std::vector<Case> cases = {
      {"ES384", "Authorization: Bearer " + Token(jwtES384) + "\r\n", true},
      {"RS512", "Authorization: Bearer " + Token(jwtRS512) + "\r\n", true},
      {"HS256", "Authorization: Bearer " + Token(jwtHS256) + "\r\n", true},
      {"Expired", "Authorization: Bearer " + expired + "\r\n", false},
      {"NotYet", "Authorization: Bearer " + early + "\r\n", false},
      {"OtherKey", "Authorization: Bearer " + otherKey + "\r\n", false},
      {"ES256NotConfigured", "Authorization: Bearer " + Token(jwtES256) + "\r\n", false},
      {"NoToken", "", false},
      {"Garbage", "Authorization: Bearer a.b.c\r\n", false},
  };
  for (auto make : {std::function<std::unique_ptr<TvxrWSServer_Indy_Base>()>(
                        [] { return std::make_unique<TvxrWSHTTPServer>(); }),
                    std::function<std::unique_ptr<TvxrWSServer_Indy_Base>()>(
                        [] { return std::make_unique<TvxrWSServer>(); })}) {
    TokenServer s(make());
    for (const Case& c : cases) EXPECT_EQ(s.Upgrades(c.Header), c.Upgrades) << c.Name;
  }
}

TEST(JWTWebSocket, TheHTTPGateLetsAGoodTokenOn)
{
  net::testing::TempFolder folder;
  folder.Write("doc.txt", "document");
  TokenServer s(std::make_unique<TvxrWSHTTPServer>());
  static_cast<TvxrWSHTTPServer&>(*s.Server).SetDocumentRoot(folder.Path().string());
  auto status = [&](const std::string& header) {
    RawClient client(s.Port);
    client.Send("GET /doc.txt HTTP/1.1\r\nHost: h\r\nConnection: close\r\n" + header + "\r\n");
    client.ReadToClose();
    const auto replies = testing::ParseReplies(client.Received, false);
    return replies.empty() ? 0 : replies[0].Status;
  };
  EXPECT_EQ(status("Authorization: Bearer " + Token(jwtES384) + "\r\n"), 200);
  EXPECT_EQ(status("Authorization: Bearer " + Token(jwtES512) + "\r\n"), 401);
  EXPECT_EQ(status(""), 401);
}

class JWTWebSocketClient : public testing::MainThreadTest {};

TEST_F(JWTWebSocketClient, SignsBeforeItConnects)
{
  TokenServer s(std::make_unique<TvxrWSHTTPServer>());
  testing::JWTWebSocketClient c(s.Port, jwtES384);
  TvxrWebSocketClient& client = c.Client;
  TvxrHTTPComponentClient_JWT& jwt = c.JWT;
  testing::ClientEvents& events = c.Events;
  ASSERT_TRUE(client.Connect(10000)) << ::testing::PrintToString(events.Lines());
  EXPECT_TRUE(s.Log.Wait("connect"));
  EXPECT_EQ(client.Authentication.Token.AuthName, "Bearer");
  ASSERT_TRUE(client.Disconnect(10000));

  // A key that cannot sign: the exception event, and nothing connects.
  events.Clear();
  jwt.GetJWTOptions().Algorithms.ES.PrivateKey.SetText("not a key");
  EXPECT_FALSE(client.Connect(2000));
  EXPECT_TRUE(events.Has("exception JWT Error Unable to load private key"))
      << ::testing::PrintToString(events.Lines());
  EXPECT_FALSE(events.Has("connect"));

  // A token the server refuses: the connection does not come up.
  events.Clear();
  ConfigureJWTClient(jwt, jwtES256);
  EXPECT_FALSE(client.Connect(5000));
  EXPECT_FALSE(events.Has("connect"));
}

}  // namespace
}  // namespace ferrowire
