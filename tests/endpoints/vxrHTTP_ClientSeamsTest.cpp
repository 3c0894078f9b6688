// Where the WebSocket client meets the HTTP client and the token components: the session id
// fetched from our server before the upgrade, and an OAuth token source tried before JWT and
// stopped with the client.

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace ferrowire
