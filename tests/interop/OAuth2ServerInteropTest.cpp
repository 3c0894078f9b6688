// The OAuth 2.0 authorization server over TLS against client applications on loopback:
// requests-oauthlib and simple-oauth2 (client secret in the form body) and authlib (HTTP Basic)
// each load the sign-in page, post it, exchange the code, refresh and try the code again; a
// python3-websockets client then upgrades with the tokens: the refreshed one passes, the
// replaced one and a made-up one are refused.

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "lib/endpoints/vxrHTTP_OAuth2_Server.h"
#include "lib/endpoints/vxrWebSocket_Server.h"
#include "tests/endpoints/ServerTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/transport/TLSTestSupport.h"

namespace ferrowire {
namespace {

using testing::TLSCertificates;

const std::string Python = "/usr/bin/python3";
const std::string Dir = std::string(FERROWIRE_SOURCE_DIR) + "/tests/interop/";
constexpr char Redirect[] = "https://app.test/callback";

std::string RunTool(const std::vector<std::string>& argv, const std::vector<std::string>& env = {})
{
  std::string output;
  std::vector<std::string> all{"sh", "-c", "exec \"$@\" 2>&1", "sh"};
  all.insert(all.end(), argv.begin(), argv.end());
  testing::RunProgram(all, {}, output, 90000, env);
  return output;
}

// The client application of a library: its output for the whole flow (see the scripts).
std::string RunClient(const std::string& lib, uint16_t port, const std::string& clientId,
                      const std::string& secret, bool keep)
{
  const std::string root = TLSCertificates::Get().Root();
  std::vector<std::string> argv =
      lib == "simple-oauth2" ? std::vector<std::string>{"node", Dir + "npm/oauth2_node_client.mjs"}
                             : std::vector<std::string>{Python, Dir + "oauth2_python_client.py"};
  for (const std::string& a :
       {lib, std::to_string(port), root, clientId, secret, std::string(Redirect),
        std::string("alice"), std::string("s3cret pass")}) {
    argv.push_back(a);
  }
  if (keep) argv.push_back("keep");
  return RunTool(argv, {"NODE_EXTRA_CA_CERTS=" + root});
}

// The words of the first output line that begins with tag (tag excluded).
std::vector<std::string> Line(const std::string& output, const std::string& tag)
{
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(tag + " ", 0) != 0) continue;
    std::istringstream words(line.substr(tag.size() + 1));
    std::vector<std::string> result;
    for (std::string w; words >> w;) result.push_back(w);
    return result;
  }
  return {};
}

// A TLS WebSocket and HTTP server that echoes texts and admits only bearer tokens of its
// authorization server; the user "alice" signs in with "s3cret pass".
struct OAuth2Server {
  OAuth2Server()
  {
    TvxrWSHTTPServer& s = *Loopback.Server;
    s.OnMessage = [&s](TvxrWSConnection* c, const std::string& text) {
      s.WriteData(c->GetGuid(), "echo:" + text);
    };
    const TLSCertificates& certs = TLSCertificates::Get();
    s.SSLOptions.CertFile = certs.Chain();
    s.SSLOptions.KeyFile = certs.Key();
    s.SetSSL(true);
    s.Authentication.Enabled = true;
    s.Authentication.OAuth.OAuth2 = &Auth;
    Auth.RegisterApp("Interop app", Redirect, ClientId, ClientSecret);
    Auth.OnOAuth2Authentication = [](TvxrWSConnection*, TvxrHTTPOAuth2Request*,
                                     const std::string& user, const std::string& password,
                                     bool& ok) {
      ok = user == "alice" && password == "s3cret pass";
    };
    Loopback.Start();
    Port = Loopback.Port;
  }
  ~OAuth2Server() { Loopback.Server->SetActive(false); }

  std::string WebSocket(const std::string& bearer)
  {
    return RunTool({Python, Dir + "ws_python_client.py", std::to_string(Port), "one", "/chat",
                    "--tls", TLSCertificates::Get().Root(), "--bearer", bearer});
  }

  TvxrHTTPComponentServer_OAuth2 Auth;
  testing::LoopbackServer Loopback;  // after Auth: stops before it goes
  std::string ClientId, ClientSecret;
  uint16_t Port = 0;
};

class OAuth2ClientApp : public ::testing::TestWithParam<const char*> {};

TEST_P(OAuth2ClientApp, CodeTokenRefreshAndUpgrade)
{
  OAuth2Server server;
  const std::string out =
      RunClient(GetParam(), server.Port, server.ClientId, server.ClientSecret, false);
  SCOPED_TRACE(out);
  EXPECT_EQ(Line(out, "PAGE"), std::vector<std::string>{"200"});
  const std::vector<std::string> redirect = Line(out, "REDIRECT");
  ASSERT_EQ(redirect.size(), 2u);
  EXPECT_EQ(redirect[0], "302");
  EXPECT_EQ(redirect[1].rfind(std::string(Redirect) + "?code=", 0), 0u);
  const std::vector<std::string> access = Line(out, "ACCESS");
  ASSERT_EQ(access.size(), 3u);
  EXPECT_EQ(access[1], "3600");
  EXPECT_EQ(access[2], "read,write");
  const std::vector<std::string> refreshed = Line(out, "REFRESHED");
  ASSERT_EQ(refreshed.size(), 2u);
  EXPECT_EQ(refreshed[1], "yes");
  EXPECT_EQ(Line(out, "REUSED"), (std::vector<std::string>{"400", "invalid_grant"}));

  // The code presented again revoked the tokens it gave.
  EXPECT_NE(server.WebSocket(refreshed[0]).find("REFUSED"), std::string::npos);
}

TEST(OAuth2BearerUpgrade, TakesOnlyTheLiveToken)
{
  OAuth2Server server;
  const std::string out =
      RunClient("simple-oauth2", server.Port, server.ClientId, server.ClientSecret, true);
  const std::vector<std::string> access = Line(out, "ACCESS");
  const std::vector<std::string> refreshed = Line(out, "REFRESHED");
  ASSERT_EQ(access.size(), 3u) << out;
  ASSERT_EQ(refreshed.size(), 2u) << out;
  struct Case {
    const char* Name;
    std::string Token;
    const char* Expect;
  };
  const Case cases[] = {
      {"live token", refreshed[0], "ECHO echo:hello"},
      {"token replaced by the refresh", access[0], "REFUSED"},
      {"made-up token", std::string(64, 'a'), "REFUSED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string ws = server.WebSocket(c.Token);
    EXPECT_NE(ws.find(c.Expect), std::string::npos) << ws;
  }
}

INSTANTIATE_TEST_SUITE_P(Libraries, OAuth2ClientApp,
                         ::testing::Values("requests-oauthlib", "authlib", "simple-oauth2"),
                         [](const auto& info) {
                           std::string name = info.param;
                           for (char& c : name) c = c == '-' ? '_' : c;
                           return name;
                         });

}  // namespace
}  // namespace ferrowire
