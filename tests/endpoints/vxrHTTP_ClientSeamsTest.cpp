// Where the WebSocket client meets the HTTP client and the token components: the session id
// fetched from our server before the upgrade, and an OAuth token source tried before JWT,
// stopped with the client, its application handlers kept and given back.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/endpoints/vxrHTTP_JWT_Client.h"
#include "lib/endpoints/vxrWebSocket_Client.h"
#include "tests/endpoints/HTTPClientTestSupport.h"
#include "tests/endpoints/JWTTestSupport.h"

namespace ferrowire {
namespace {

struct Connected {
  explicit Connected(testing::LoopbackServer& s)
  {
    client.SetNotifyEvents(neNoSync);
    client.Host = "127.0.0.1";
    client.Port = s.Port;
    client.Options.SetParameters("/x");
    client.OnHandshake = [this](TvxrWSConnection*, rtl::StringList& headers) {
      request = headers.Text();
    };
  }
  std::string request;
  TvxrWebSocketClient client;
};

TEST(WSClientSeams, SessionIdThenConnect)
{
  testing::LoopbackServer s;
  s.Server->Authentication.Enabled = true;
  s.Server->Authentication.AuthUsers.Add("bob=pw");
  s.Start();
  Connected c(s);
  c.client.Authentication.Enabled = true;
  c.client.Authentication.Session.Enabled = true;
  c.client.Authentication.User = "bob";
  c.client.Authentication.Password = "pw";
  ASSERT_TRUE(c.client.Connect(10000));
  ASSERT_TRUE(s.Log.Wait("connect "));
  EXPECT_EQ(c.client.Authentication.Session.ID.size(), 32u);
  EXPECT_NE(c.request.find("GET /vxr/auth/session/" + c.client.Authentication.Session.ID),
            std::string::npos)
      << c.request;
  c.client.Disconnect(10000);

  // Wrong credentials get no id: the session path is not used.
  Connected wrong(s);
  wrong.client.Authentication.Enabled = true;
  wrong.client.Authentication.Session.Enabled = true;
  wrong.client.Authentication.User = "bob";
  wrong.client.Authentication.Password = "nope";
  wrong.client.Connect(5000);
  EXPECT_TRUE(wrong.client.Authentication.Session.ID.empty());
}

TEST(WSClientSeams, OAuthBeforeJWTAndStoppedWithTheClient)
{
  testing::LoopbackServer s;
  s.Start();
  testing::FakeTokenSource oauth;
  oauth.OnStart = [](testing::FakeTokenSource& f) { f.Deliver("from-oauth"); };
  TvxrHTTPComponentClient_JWT jwt;
  testing::ConfigureJWTClient(jwt, jwtHS256);
  Connected c(s);
  c.client.Authentication.Enabled = true;
  c.client.Authentication.Token.Enabled = true;
  c.client.Authentication.Token.OAuth = &oauth;
  c.client.Authentication.Token.JWT = &jwt;
  ASSERT_TRUE(c.client.Connect(10000));
  ASSERT_TRUE(s.Log.Wait("connect "));
  EXPECT_NE(c.request.find("Authorization: Bearer from-oauth"), std::string::npos) << c.request;
  EXPECT_EQ(oauth.Starts, 1);
  c.client.Disconnect(10000);
  EXPECT_GE(oauth.Stops, 1);
}

// The application's handlers of a token component, recognisable after the client is gone.
struct AppTokenHandler {
  std::shared_ptr<std::vector<std::string>> Seen;
  void operator()(TvxrHTTPComponent_Base*, const std::string&, const std::string& token,
                  const std::string&) const
  {
    Seen->push_back("token " + token);
  }
};
struct AppTokenErrorHandler {
  std::shared_ptr<std::vector<std::string>> Seen;
  void operator()(TvxrHTTPComponent_Base*, const std::string& error, const std::string&,
                  const std::string&) const
  {
    Seen->push_back("error " + error);
  }
};

TEST(WSClientSeams, TokenHandlersChainWithTheApplicationsAndComeBack)
{
  testing::LoopbackServer s;
  s.Start();
  auto seen = std::make_shared<std::vector<std::string>>();
  auto bind = [&](testing::FakeTokenSource& source) {
    source.OnAuthToken = AppTokenHandler{seen};
    source.OnAuthTokenError = AppTokenErrorHandler{seen};
  };
  auto restored = [](testing::FakeTokenSource& source) {
    return source.OnAuthToken.target<AppTokenHandler>() != nullptr &&
           source.OnAuthTokenError.target<AppTokenErrorHandler>() != nullptr;
  };
  testing::FakeTokenSource first;
  testing::FakeTokenSource second;
  bind(first);
  bind(second);
  int tokens = 0;
  first.OnStart = [&](testing::FakeTokenSource& f) { f.Deliver("t" + std::to_string(++tokens)); };
  second.OnStart = [](testing::FakeTokenSource& f) { f.Fail("invalid_client", "bad secret"); };
  {
    Connected c(s);
    c.client.Authentication.Enabled = true;
    c.client.Authentication.Token.Enabled = true;
    c.client.Authentication.Token.OAuth = &first;
    // Two activations with one component: the client is chained once, the application's
    // handler runs once per token and the client connects with each.
    for (int round = 1; round <= 2; ++round) {
      ASSERT_TRUE(c.client.Connect(10000)) << round;
      EXPECT_NE(c.request.find("Authorization: Bearer t" + std::to_string(round)),
                std::string::npos)
          << c.request;
      c.client.Disconnect(10000);
    }
    EXPECT_EQ(*seen, (std::vector<std::string>{"token t1", "token t2"}));
    EXPECT_FALSE(restored(first));

    // Another component: the first gets its handlers back; the error reaches the application.
    c.client.Authentication.Token.OAuth = &second;
    EXPECT_FALSE(c.client.Connect(3000));
    EXPECT_TRUE(restored(first));
    EXPECT_EQ(seen->back(), "error invalid_client");
    EXPECT_FALSE(restored(second));
  }
  // The client went: the second component has the application's handlers alone again.
  EXPECT_TRUE(restored(second));
  seen->clear();
  second.Deliver("late");
  EXPECT_EQ(*seen, std::vector<std::string>{"token late"});
}

// A token component that goes before the client: the client forgets it and goes cleanly.
TEST(WSClientSeams, TokenComponentMayGoFirst)
{
  testing::LoopbackServer s;
  s.Start();
  Connected c(s);
  {
    testing::FakeTokenSource oauth;
    oauth.OnStart = [](testing::FakeTokenSource& f) { f.Deliver("short-lived"); };
    c.client.Authentication.Enabled = true;
    c.client.Authentication.Token.Enabled = true;
    c.client.Authentication.Token.OAuth = &oauth;
    ASSERT_TRUE(c.client.Connect(10000));
    c.client.Disconnect(10000);
    c.client.Authentication.Token.OAuth = nullptr;
  }
}

}  // namespace
}  // namespace ferrowire
