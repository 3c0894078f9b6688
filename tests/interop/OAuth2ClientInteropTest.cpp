// The OAuth 2.0 client against providers over TLS, on python3-oauthlib and on npm's
// @node-oauth/oauth2-server: the code grant through a
// launcher that follows the provider's redirect (and once through headless Chromium), codes,
// tokens and the secret holding "& = + %", renewal before a 5 s expiry with the next request
// carrying the new token in one Authorization line, and the client-credentials grant.

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "lib/endpoints/vxrHTTP_OAuth2_Client.h"
#include "tests/endpoints/ServerTestSupport.h"
#include "tests/interop/WSInteropSupport.h"
#include "tests/net/NetTestSupport.h"
#include "tests/support/Browser.h"
#include "tests/transport/TLSTestSupport.h"

namespace ferrowire {
namespace {

using testing::PeerProcess;
using testing::TLSCertificates;

const std::string Dir = std::string(FERROWIRE_SOURCE_DIR) + "/tests/interop/";
// The secret holds "&", "=", "+" and "%" so that its encoding in the token requests is exercised;
// the wrong-secret case drops its last character.
const std::string Secret = "s&e=c+r%t";

struct Provider {
  // Starts the python provider with the test certificate, client id "app", the secret and the
  // tokens' "expires_in", then reads two numbers from its "PORTS " line, the plain port first and
  // then the TLS one. If the start or the line fails, both stay 0, which every test checks before
  // going on.
  explicit Provider(const std::string& expiresIn)
  {
    const TLSCertificates& certs = TLSCertificates::Get();
    std::string ports;
    if (Peer.Start({"/usr/bin/python3", Dir + "oauth_python_provider.py", certs.Chain(),
                    certs.Key(), "app", Secret, expiresIn}) &&
        Peer.WaitLine("PORTS ", ports)) {
      std::istringstream in(ports);
      in >> Plain >> TLS;
    }
  }
  // The index-th token the provider issued: "grant token".
  std::string Issued(int index)
  {
    std::string rest;
    return Peer.WaitLine("TOKEN ", rest, 15000, index) ? rest : "<none>";
  }
  PeerProcess Peer;
  int Plain = 0;
  int TLS = 0;
};

// node oauth_node_provider.js for a client whose redirect server listens on redirectPort.
struct NodeProvider {
  // The node provider is told the redirect server's URL up front, so the client using it must
  // listen on that same redirectPort. It prints a single TLS port.
  NodeProvider(uint16_t redirectPort, const std::string& expiresIn)
  {
    const TLSCertificates& certs = TLSCertificates::Get();
    std::string port;
    if (Peer.Start({"node", Dir + "npm/oauth_node_provider.js", certs.Chain(), certs.Key(), "app",
                    Secret, "http://127.0.0.1:" + std::to_string(redirectPort), expiresIn}) &&
        Peer.WaitLine("PORT ", port)) {
      TLS = std::stoi(port);
    }
  }
  std::string Issued(int index)
  {
    std::string rest;
    return Peer.WaitLine("TOKEN ", rest, 15000, index) ? rest : "<none>";
  }
  PeerProcess Peer;
  int TLS = 0;
};

struct Client {
  // With tlsAuthorize false, only the sign-in page goes to the plain port; the token endpoint is
  // always https. Each client gets a redirect port of its own.
  explicit Client(const Provider& p, bool tlsAuthorize = true)
      : Client(tlsAuthorize ? "https://127.0.0.1:" + std::to_string(p.TLS)
                            : "http://127.0.0.1:" + std::to_string(p.Plain),
               "https://127.0.0.1:" + std::to_string(p.TLS), net::testing::FreePort())
  {}
  Client(const std::string& authBase, const std::string& tokenBase, uint16_t redirectPort)
  {
    OAuth.AuthorizationServerOptions.AuthURL = authBase + "/authorize";
    OAuth.AuthorizationServerOptions.TokenURL = tokenBase + "/token";
    OAuth.AuthorizationServerOptions.Scope.Add("read");
    OAuth.AuthorizationServerOptions.Scope.Add("write");
    OAuth.OAuth2Options.ClientId = "app";
    OAuth.OAuth2Options.ClientSecret = Secret;
    OAuth.HTTPClientOptions.TLSOptions.RootCertFile = TLSCertificates::Get().Root();
    OAuth.HTTPClientOptions.TLSOptions.VerifyCertificate = true;
    OAuth.LocalServerOptions.Port = redirectPort;
    // A browser that follows the provider's redirect to the redirect server.
    OAuth.WebBrowserLauncher = [](const std::string& url) {
      try {
        TvxrIdHTTP browser;
        browser.TLSOptions.RootCertFile = TLSCertificates::Get().Root();
        browser.TLSOptions.VerifyCertificate = true;
        browser.Get(url);
        const std::string location = browser.ResponseHeaders.Value("Location");
        if (browser.ResponseCode != 302 || location.empty()) return false;
        TvxrIdHTTP back;
        back.Get(location);
        return true;
      } catch (const Exception&) {
        return false;
      }
    };
    // Tests wait on these "token <type> <token>" and "error <error> <description>" log lines.
    OAuth.OnAuthToken = [this](TvxrHTTPComponent_Base*, const std::string& type,
                               const std::string& token,
                               const std::string&) { Log.Add("token " + type + " " + token); };
    OAuth.OnAuthTokenError = [this](TvxrHTTPComponent_Base*, const std::string& error,
                                    const std::string& description, const std::string&) {
      Log.Add("error " + error + " " + description);
    };
  }
  // Stopped here, and declared last so that it is destroyed before Log, which its callbacks write
  // to.
  ~Client() { OAuth.Stop(); }
  testing::EventLog Log;
  TvxrHTTPComponentClient_OAuth2 OAuth;  // last: goes first
};

TEST(OAuth2Interop, CodeGrantWithOauthlibAndRenewalBeforeExpiry)
{
  // The 5 s expiry makes the client renew within the test's run.
  Provider provider("5");
  ASSERT_NE(provider.TLS, 0) << provider.Peer.Output();
  Client client(provider);
  testing::LoopbackServer api;
  std::mutex lock;
  std::vector<std::vector<std::string>> authorizations;
  // Runs on the server's threads, so the list is guarded. Each entry keeps every Authorization
  // value of one request, so a duplicated header shows up as two values.
  api.Server->OnCommandGet = [&](net::TcpServerContext*, net::HttpRequest& request,
                                 net::HttpResponse&) {
    std::lock_guard guard(lock);
    authorizations.push_back(request.RawHeaders.Values("Authorization"));
  };
  api.Start();
  const std::string apiURL = "http://127.0.0.1:" + std::to_string(api.Port) + "/";

  TvxrIdHTTP http;
  // The first Get has no token yet, so it drives the code grant through the launcher before the
  // request goes out.
  http.Authentication.Token.OAuth = &client.OAuth;
  http.Get(apiURL);
  const std::string first = provider.Issued(0);
  ASSERT_EQ(first.rfind("authorization_code a&b=c+d%e", 0), 0u) << provider.Peer.Output();
  // A TOKEN line reads "grant token": the token is everything after the first space.
  const std::string firstToken = first.substr(first.find(' ') + 1);
  EXPECT_TRUE(client.Log.Has("token Bearer " + firstToken)) << provider.Peer.Output();

  // Renewed about a second before the 5 s are up.
  const std::string second = provider.Issued(1);
  ASSERT_EQ(second.rfind("refresh_token a&b=c+d%e", 0), 0u) << provider.Peer.Output();
  const std::string secondToken = second.substr(second.find(' ') + 1);
  // Waits until the renewed token has reached the client, so the next Get must carry it rather
  // than the first one.
  ASSERT_TRUE(client.Log.Wait("token Bearer " + secondToken));
  http.Get(apiURL);
  std::lock_guard guard(lock);
  // One request per Get, and each must carry exactly one Authorization line with the token that
  // was current at the time.
  ASSERT_EQ(authorizations.size(), 2u);
  EXPECT_EQ(authorizations[0], std::vector<std::string>{"Bearer " + firstToken});
  EXPECT_EQ(authorizations[1], std::vector<std::string>{"Bearer " + secondToken});
  EXPECT_FALSE(client.Log.Has("error ")) << provider.Peer.Output();
}

TEST(OAuth2Interop, ClientCredentialsAndAWrongSecret)
{
  Provider provider("3600");
  ASSERT_NE(provider.TLS, 0) << provider.Peer.Output();
  Client client(provider);
  client.OAuth.OAuth2Options.GrantType = auth2ClientCredentials;
  client.OAuth.Start();
  const std::string issued = provider.Issued(0);
  ASSERT_EQ(issued.rfind("client_credentials ", 0), 0u) << provider.Peer.Output();
  EXPECT_TRUE(client.Log.Has("token Bearer " + issued.substr(issued.find(' ') + 1)));
  // The client-credentials grant needs no redirect, so no local HTTP server is started.
  EXPECT_EQ(client.OAuth.GetHTTPServer(), nullptr);

  Client wrong(provider);
  wrong.OAuth.OAuth2Options.GrantType = auth2ClientCredentials;
  wrong.OAuth.OAuth2Options.ClientSecret = "s&e=c+r%";
  wrong.OAuth.Start();
  // oauthlib answers 401 (not 400): reported as invalid_request with the answer's body.
  const auto lines = wrong.Log.Lines();
  // The wrong secret produces one error line and no token line.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("error invalid_request ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("invalid_client"), std::string::npos) << lines[0];
}

TEST(OAuth2Interop, NodeOAuth2ServerCodeGrantAndRenewal)
{
  // The port is chosen before the provider starts because the provider must be given it; the
  // client below listens there.
  const uint16_t redirectPort = net::testing::FreePort();
  NodeProvider provider(redirectPort, "5");
  ASSERT_NE(provider.TLS, 0) << provider.Peer.Output();
  const std::string base = "https://127.0.0.1:" + std::to_string(provider.TLS);
  Client client(base, base, redirectPort);
  client.OAuth.Start();
  const std::string first = provider.Issued(0);
  ASSERT_EQ(first.rfind("authorization_code n&o=d+e%", 0), 0u) << provider.Peer.Output();
  EXPECT_TRUE(client.Log.Wait("token Bearer " + first.substr(first.find(' ') + 1)));
  const std::string second = provider.Issued(1);
  ASSERT_EQ(second.rfind("refresh_token n&o=d+e%", 0), 0u) << provider.Peer.Output();
  EXPECT_TRUE(client.Log.Wait("token Bearer " + second.substr(second.find(' ') + 1)));
  EXPECT_FALSE(client.Log.Has("error ")) << provider.Peer.Output();

  // The provider counts tokens across all clients, so the service's token is the third one, at
  // index 2.
  Client service(base, base, net::testing::FreePort());
  service.OAuth.OAuth2Options.GrantType = auth2ClientCredentials;
  service.OAuth.Start();
  const std::string third = provider.Issued(2);
  ASSERT_EQ(third.rfind("client_credentials ", 0), 0u) << provider.Peer.Output();
  EXPECT_TRUE(service.Log.Has("token Bearer " + third.substr(third.find(' ') + 1)));
}

TEST(OAuth2Interop, CodeGrantThroughHeadlessChromium)
{
  ASSERT_TRUE(testing::BrowserInstalled()) << "tools/setup installs chromium";
  Provider provider("3600");
  ASSERT_NE(provider.TLS, 0) << provider.Peer.Output();
  // Chromium does not know the test root: the sign-in page is served plain, the token
  // endpoint stays https.
  Client client(provider, false);
  std::thread browser;
  testing::BrowserResult result;
  // Returns at once and leaves the page to Chromium on a thread of its own, so the client goes on
  // to wait for the redirect.
  client.OAuth.WebBrowserLauncher = [&](const std::string& url) {
    browser = std::thread([&result, url] { result = testing::DumpDom(url, 2000, 60000); });
    return true;
  };
  client.OAuth.Start();
  const bool delivered = client.Log.Wait("token Bearer a&b=c+d%e", 60000);
  // The thread must be joined before result is read, and before it is destroyed while still
  // joinable, which would call std::terminate.
  if (browser.joinable()) browser.join();
  EXPECT_TRUE(delivered) << provider.Peer.Output() << result.Error;
  // The page Chromium ended on must show the client's success text.
  EXPECT_NE(result.Html.find(OAuth2ClientTexts::Success), std::string::npos) << result.Html;
}

}  // namespace
}  // namespace ferrowire
