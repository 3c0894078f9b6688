// The OAuth 2.0 authorization server over TLS against client applications on loopback:
// requests-oauthlib and simple-oauth2 (client secret in the form body) and authlib (HTTP Basic)
// each load the sign-in page, post it, exchange the code, refresh and try the code again; a
// python3-websockets client then upgrades with the tokens: the refreshed one passes, the
// replaced one and a made-up one are refused. requests-oauthlib and authlib also ask with a PKCE
// challenge (S256) and exchange with its verifier, have a verifier refused for a code asked for
// without a challenge, and act as public clients (PKCE required, refresh tokens that rotate and
// whose reuse revokes the grant). curl sends what careful clients must not get through:
// parameters twice, Basic and form credentials at once, credentials in a URL, a second sign-in
// post without credentials, guesses at one account from many addresses, and the endpoints over
// HTTP/2 without TLS. The provider login signs in through an oauthlib provider (which requires
// PKCE) with curl as the browser; the login's ID, as cookie or bearer token, admits a
// python3-websockets upgrade and a private endpoint (which calls the provider's API on the
// user's behalf), the provider's own token does not; a provider's hostile "expires_in" gives a
// bounded login or a refusal.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "lib/endpoints/vxrHTTP_OAuth2_Server.h"
#include "lib/endpoints/vxrWebSocket_Server.h"
#include "lib/foundation/vxrWebSocket_Helpers.h"
#include "tests/endpoints/ServerTestSupport.h"
#include "tests/interop/WSInteropSupport.h"
#include "tests/net/NetTestSupport.h"
#include "tests/support/Browser.h"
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
                      const std::string& secret, const std::string& mode = {})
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
  if (!mode.empty()) argv.push_back(mode);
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

// The n characters after the first marker in text ("" when the marker is absent).
std::string After(const std::string& text, const std::string& marker, size_t n)
{
  const size_t at = text.find(marker);
  return at == std::string::npos ? std::string() : text.substr(at + marker.size(), n);
}

// A TLS WebSocket and HTTP server that echoes texts and admits only bearer tokens of its
// authorization server; the user "alice" signs in with "s3cret pass".
struct OAuth2Server {
  // With http2, the server offers h2 (set before it starts: connections read the setting);
  // without tls it serves plain TCP. options: sets the authorization server up before it
  // starts.
  explicit OAuth2Server(bool http2 = false, bool tls = true,
                        const std::function<void(TvxrHTTPComponentServer_OAuth2&)>& options = {})
  {
    if (options) options(Auth);
    TvxrWSHTTPServer& s = *Loopback.Server;
    s.HTTP2Options.Enabled = http2;
    s.OnMessage = [&s](TvxrWSConnection* c, const std::string& text) {
      s.WriteData(c->GetGuid(), "echo:" + text);
    };
    const TLSCertificates& certs = TLSCertificates::Get();
    s.SSLOptions.CertFile = certs.Chain();
    s.SSLOptions.KeyFile = certs.Key();
    s.SetSSL(tls);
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

  // curl on https://localhost:Port + path: the body, then a line with the status and the
  // redirect's target.
  std::string Curl(const std::string& path, const std::vector<std::string>& extra)
  {
    std::vector<std::string> argv{"curl",      "-s",
                                  "--cacert",  TLSCertificates::Get().Root(),
                                  "--resolve", "localhost:" + std::to_string(Port) + ":127.0.0.1",
                                  "-w",        "\n%{http_code} %{redirect_url}"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("https://localhost:" + std::to_string(Port) + path);
    return RunTool(argv);
  }
  // The request id of a new sign-in page.
  std::string PageId()
  {
    const std::string page =
        Curl("/vxr/oauth2/auth?response_type=code&client_id=" + ClientId + "&state=s", {});
    const std::string id = After(page, "name=\"id\" value=\"", 64);
    return id.size() == 64 ? id : std::string("<no page>");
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
  const std::string out = RunClient(GetParam(), server.Port, server.ClientId, server.ClientSecret);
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

// The client libraries' own PKCE (S256, RFC 7636): the code goes only with the verifier of its
// challenge.
class OAuth2ClientAppPKCE : public ::testing::TestWithParam<const char*> {};

TEST_P(OAuth2ClientAppPKCE, ExchangesOnlyWithItsVerifier)
{
  OAuth2Server server;
  const std::string out =
      RunClient(GetParam(), server.Port, server.ClientId, server.ClientSecret, "pkce");
  SCOPED_TRACE(out);
  EXPECT_EQ(Line(out, "PAGE"), std::vector<std::string>{"200"});
  EXPECT_EQ(Line(out, "WRONGVERIFIER"), (std::vector<std::string>{"400", "invalid_grant"}));
  const std::vector<std::string> access = Line(out, "ACCESS");
  ASSERT_EQ(access.size(), 3u);
  EXPECT_EQ(access[1], "3600");
  EXPECT_EQ(Line(out, "REFRESHED").size(), 2u);
}

// RFC 9700 §2.1.1: a verifier for a code asked for without a challenge (the challenge dropped on
// the way) is refused, and the code still goes without one. A public client (no secret) must
// ask with a challenge; its refresh tokens rotate, and a used one presented again revokes the
// grant (§4.14.2), however many rotations ago it was used (20 here). The two clients run side
// by side.
TEST_P(OAuth2ClientAppPKCE, NoDroppedChallengeAndPublicClientsRotate)
{
  OAuth2Server server;
  server.Auth.GetApps().AddApp("Public app", Redirect, "public-app", "", 3600, true);
  auto dropped = std::async(std::launch::async, [&] {
    return RunClient(GetParam(), server.Port, server.ClientId, server.ClientSecret, "dropped");
  });
  const std::string pub = RunClient(GetParam(), server.Port, "public-app", "", "public");
  const std::string drop = dropped.get();
  {
    SCOPED_TRACE(drop);
    EXPECT_EQ(Line(drop, "DROPPED"), std::vector<std::string>{"invalid_grant"});
    EXPECT_EQ(Line(drop, "UNVERIFIED"), std::vector<std::string>{"200"});
  }
  SCOPED_TRACE(pub);
  EXPECT_EQ(Line(pub, "NOCHALLENGE"), (std::vector<std::string>{"302", "invalid_request"}));
  EXPECT_EQ(Line(pub, "ACCESS").size(), 3u);
  EXPECT_EQ(Line(pub, "ROTATED"), std::vector<std::string>{"yes"});
  EXPECT_EQ(Line(pub, "REUSED"), std::vector<std::string>{"invalid_grant"});
  EXPECT_EQ(Line(pub, "FAMILY"), std::vector<std::string>{"invalid_grant"});
}

// The status of curl's answer and, for a JSON error, its "error" ("status error").
std::string StatusAndError(const std::string& out)
{
  const std::string last = out.substr(out.rfind('\n') + 1);
  std::string result = last.substr(0, last.find(' '));
  const std::string error = After(out, "\"error\":\"", 40);
  if (!error.empty()) result += " " + error.substr(0, error.find('"'));
  return result;
}

// What careful clients found getting through, each through curl: the answers now.
TEST(OAuth2Findings, WhatCurlMustNotGetThrough)
{
  // A user name is slowed after three failures here (ten by default); the clock stands still,
  // so that its delay never passes while curl runs.
  OAuth2Server server(false, true, [](TvxrHTTPComponentServer_OAuth2& auth) {
    auth.GetOAuth2Options().MaxAccountSignInFailures = 3;
    auth.NowMs = [now = auth.NowMs()] { return now; };
  });
  const std::string secret = server.ClientSecret;
  const std::string basic = server.ClientId + ":" + secret;
  ASSERT_TRUE(server.Auth.AddToken("Interop app", "seed", server.Auth.NowMs() + 600000, "r0"));
  const std::vector<std::string> refresh{"-d", "grant_type=refresh_token", "-d",
                                         "refresh_token=r0"};
  const auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::string signIn = "request_type=sign-in&username=alice&password=s3cret+pass&id=";
  struct Case {
    const char* Name;
    std::function<std::string()> Run;
    std::string Answer;
  };
  const std::vector<Case> cases = {
      {"the client secret twice, the right one first",
       [&] {
         return StatusAndError(
             server.Curl("/vxr/oauth2/token",
                         with(refresh, {"-d", "client_id=" + server.ClientId, "-d",
                                        "client_secret=" + secret, "-d", "client_secret=WRONG"})));
       },
       "400 invalid_request"},
      {"Basic and the secret in the form",
       [&] {
         return StatusAndError(server.Curl(
             "/vxr/oauth2/token", with(refresh, {"-u", basic, "-d", "client_secret=" + secret})));
       },
       "400 invalid_request"},
      {"Basic alone",
       [&] {
         return StatusAndError(server.Curl("/vxr/oauth2/token", with(refresh, {"-u", basic})));
       },
       "200"},
      {"the sign-in as a GET, the password in the URL",
       [&] {
         return StatusAndError(server.Curl("/vxr/oauth2/auth?" + signIn + server.PageId(), {}));
       },
       "400"},
      {"a sign-in POST with the credentials in the query",
       [&] {
         const std::string id = server.PageId();
         return StatusAndError(server.Curl("/vxr/oauth2/auth?" + signIn + id,
                                           {"-d", "request_type=sign-in&id=" + id}));
       },
       "400"},
      {"a second sign-in post with the id only, then the exchange",
       [&] {
         const std::string id = server.PageId();
         const std::string first = server.Curl("/vxr/oauth2/auth", {"-d", signIn + id});
         const std::string code = After(first, "?code=", 32);
         if (code.size() != 32) return first;
         const std::string second = StatusAndError(
             server.Curl("/vxr/oauth2/auth", {"-d", "request_type=sign-in&id=" + id}));
         return second + " " +
                StatusAndError(server.Curl(
                    "/vxr/oauth2/token",
                    {"-u", basic, "-d", "grant_type=authorization_code", "-d", "code=" + code}));
       },
       "400 200"},
      // RFC 7636 §4.2: an S256 challenge is 43 characters; a 44th makes one no verifier matches.
      {"an S256 challenge of 44 characters",
       [&] {
         const std::string out = server.Curl(
             "/vxr/oauth2/auth?response_type=code&client_id=" + server.ClientId +
                 "&state=s&code_challenge_method=S256&code_challenge=" + std::string(44, 'A'),
             {});
         const std::string last = out.substr(out.rfind('\n') + 1);
         return last.substr(0, last.find('?')) + " " + After(last, "?", 21);
       },
       std::string("302 ") + Redirect + " error=invalid_request"},
      // MaxAccountSignInFailures (3) guesses, each from an address of its own, at one sign-in:
      // the name is slowed where they came from, even for the right password, not locked: the
      // right password from an address of its own gets the code.
      {"guesses at one account from three addresses",
       [&] {
         const std::string id = server.PageId();
         std::string statuses;
         for (int i = 2; i <= 4; ++i) {
           statuses +=
               StatusAndError(server.Curl("/vxr/oauth2/auth",
                                          {"--interface", "127.0.0." + std::to_string(i), "-d",
                                           "request_type=sign-in&username=alice&password=guess" +
                                               std::to_string(i) + "&id=" + id})) +
               " ";
         }
         for (const char* from : {"127.0.0.2", "127.0.0.5"}) {
           statuses += StatusAndError(server.Curl("/vxr/oauth2/auth",
                                                  {"--interface", from, "-d", signIn + id})) +
                       " ";
         }
         return statuses.substr(0, statuses.size() - 1);
       },
       "404 404 404 429 302"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(c.Run(), c.Answer);
  }
}

// With TLS off the endpoints are not served, whether the request comes over HTTP/1.1 or over
// HTTP/2 with prior knowledge (h2c): no sign-in page, no tokens.
TEST(OAuth2Findings, NoEndpointsWithoutTLSOnAnyPath)
{
  OAuth2Server server(true, false);
  ASSERT_TRUE(server.Auth.AddToken("Interop app", "seed", server.Auth.NowMs() + 600000, "r0"));
  const std::string base = "http://127.0.0.1:" + std::to_string(server.Port);
  const std::string page =
      base + "/vxr/oauth2/auth?response_type=code&client_id=" + server.ClientId + "&state=s";
  struct Case {
    const char* Name;
    std::vector<std::string> Args;
    std::string Answer;  // HTTP version and status
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 page", {page}, "1.1 401"},
      {"h2c page", {"--http2-prior-knowledge", page}, "2 401"},
      {"h2c sign-in",
       {"--http2-prior-knowledge", base + "/vxr/oauth2/auth", "-d",
        "request_type=sign-in&username=alice&password=s3cret+pass&id=" + std::string(64, 'a')},
       "2 401"},
      {"h2c refresh",
       {"--http2-prior-knowledge", base + "/vxr/oauth2/token", "-d", "grant_type=refresh_token",
        "-d", "refresh_token=r0", "-d", "client_id=" + server.ClientId, "-d",
        "client_secret=" + server.ClientSecret},
       "2 401"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::string> argv{"curl", "-s", "-w", "\n%{http_version} %{http_code}"};
    argv.insert(argv.end(), c.Args.begin(), c.Args.end());
    const std::string out = RunTool(argv);
    EXPECT_EQ(out.substr(out.rfind('\n') + 1), c.Answer) << out;
    EXPECT_EQ(out.find("access_token"), std::string::npos) << out;
    EXPECT_EQ(out.find("password"), std::string::npos) << out;
  }
}

TEST(OAuth2BearerUpgrade, TakesOnlyTheLiveToken)
{
  OAuth2Server server;
  const std::string out =
      RunClient("simple-oauth2", server.Port, server.ClientId, server.ClientSecret, "keep");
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

TEST(OAuth2OverHTTP2, CurlRefreshesOnAnH2Stream)
{
  OAuth2Server server(true);
  ASSERT_TRUE(server.Auth.AddToken("Interop app", "seed", server.Auth.NowMs() + 60000, "r0"));
  const std::string url = "https://localhost:" + std::to_string(server.Port) + "/vxr/oauth2/token";
  struct Case {
    const char* Name;
    std::string Secret;
    std::string Expect;  // curl's last line: HTTP version and status
  };
  const Case cases[] = {
      {"the application's secret", server.ClientSecret, "2 200"},
      {"another secret", "guess", "2 401"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string out =
        RunTool({"curl", "-s", "--http2", "--cacert", TLSCertificates::Get().Root(), "-w",
                 "\n%{http_version} %{http_code}", url, "-d", "grant_type=refresh_token", "-d",
                 "refresh_token=r0", "-d", "client_id=" + server.ClientId, "-d",
                 "client_secret=" + c.Secret});
    EXPECT_EQ(out.substr(out.rfind('\n') + 1), c.Expect) << out;
    EXPECT_EQ(out.find("\"access_token\"") != std::string::npos, c.Expect == "2 200") << out;
  }
}

// A TLS WebSocket and HTTP server whose users sign in through the oauthlib provider of the
// OAuth 2.0 client tests (tests/interop/oauth_python_provider.py); "/private" needs a login,
// answers with what the provider's "/me" says of its user, and lies outside the callback's
// folder ("/auth/callback"), so the login cookie must name its path.
struct ProviderLoginServer {
  // expiresIn: the "expires_in" of the provider's token answers.
  explicit ProviderLoginServer(const std::string& expiresIn = "3600")
  {
    const TLSCertificates& certs = TLSCertificates::Get();
    std::string ports;
    if (!Peer.Start({Python, Dir + "oauth_python_provider.py", certs.Chain(), certs.Key(), "app",
                     "s&e=c+r%t", expiresIn}) ||
        !Peer.WaitLine("PORTS ", ports)) {
      return;
    }
    const std::string provider = "https://127.0.0.1:" + ports.substr(ports.find(' ') + 1);
    TvxrWSHTTPServer& s = *Loopback.Server;
    s.OnMessage = [&s](TvxrWSConnection* c, const std::string& text) {
      s.WriteData(c->GetGuid(), "echo:" + text);
    };
    s.OnCommandGet = [this, provider](net::TcpServerContext*, net::HttpRequest& request,
                                      net::HttpResponse& response) {
      std::string id;
      Login.GetTokenFromRequestInfo(request, id);
      const std::string bearer = request.RawHeaders.Value("Authorization");
      if (id.empty() && bearer.rfind("Bearer ", 0) == 0) id = bearer.substr(7);
      try {
        response.ContentText = "private " + Login.Get(id, provider + "/me");
      } catch (const Exception& e) {
        response.ResponseNo = 500;
        response.ContentText = e.Message;
      }
    };
    s.SSLOptions.CertFile = certs.Chain();
    s.SSLOptions.KeyFile = certs.Key();
    s.SetSSL(true);
    s.Authentication.Enabled = true;
    s.Authentication.OAuth.OAuth2Provider = &Login;
    Login.OnOAuth2IsPrivateEndpoint = [](auto*, const std::string& endpoint, bool& isPrivate) {
      isPrivate = endpoint == "/private";
    };
    Login.GetOAuth2Options().HTTPClientOptions.TLSOptions.RootCertFile = certs.Root();
    Login.GetOAuth2Options().HTTPClientOptions.TLSOptions.VerifyCertificate = true;
    Loopback.Start();
    Port = Loopback.Port;
    Login.RegisterProvider("oauthlib", "app", "s&e=c+r%t", provider + "/authorize",
                           provider + "/token", "read", "/login",
                           "https://localhost:" + std::to_string(Port) + "/auth/callback");
  }
  ~ProviderLoginServer() { Loopback.Server->SetActive(false); }

  // curl on https://localhost:Port + path: the body, then a line with the status.
  std::string Curl(const std::string& path, const std::vector<std::string>& extra)
  {
    std::vector<std::string> argv{"curl",      "-s",
                                  "--cacert",  TLSCertificates::Get().Root(),
                                  "--resolve", "localhost:" + std::to_string(Port) + ":127.0.0.1",
                                  "-w",        "\n%{http_code}"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("https://localhost:" + std::to_string(Port) + path);
    return RunTool(argv);
  }

  testing::PeerProcess Peer;
  TvxrHTTPComponentServer_OAuth2_Provider Login;
  testing::LoopbackServer Loopback;  // after Login: stops before it goes
  uint16_t Port = 0;
};

// The value of a cookie in a curl cookie jar ("" when absent).
std::string JarCookie(const std::string& jar, const std::string& name)
{
  std::ifstream in(jar);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::istringstream columns(line);
    for (std::string f; std::getline(columns, f, '\t');) fields.push_back(f);
    if (fields.size() == 7 && fields[5] == name) return fields[6];
  }
  return {};
}

TEST(OAuth2ProviderLogin, CurlSignsInAndTheIDAdmitsWhereTheProviderTokenDoesNot)
{
  ProviderLoginServer server;
  ASSERT_NE(server.Port, 0);
  net::testing::TempFolder folder;
  const std::string jar = (folder.Path() / "jar").string();
  const std::string login = server.Curl("/login", {"-L", "-c", jar, "-b", jar});
  EXPECT_EQ(login.substr(login.rfind('\n') + 1), "200") << login;
  const std::string id = JarCookie(jar, "vxrOAuth2Token");
  ASSERT_EQ(id.size(), 64u) << login;
  std::string issued;
  ASSERT_TRUE(server.Peer.WaitLine("TOKEN ", issued));
  const std::string providerToken = issued.substr(issued.find(' ') + 1);
  EXPECT_EQ(server.Login.GetAccessTokenByID(id), providerToken);

  struct Case {
    const char* Name;
    std::vector<std::string> Upgrade;  // ws_python_client.py switches
    std::vector<std::string> Request;  // curl switches
    const char* Socket;
    const char* Page;  // body and status
  };
  const Case cases[] = {
      {"login cookie",
       {"--cookie", "vxrOAuth2Token=" + id},
       {"-b", jar},
       "ECHO echo:hello",
       "private user tester\n200"},
      {"bearer ID",
       {"--bearer", id},
       {"-H", "Authorization: Bearer " + id},
       "ECHO echo:hello",
       "private user tester\n200"},
      {"the provider's token",
       {"--bearer", providerToken},
       {"-H", "Authorization: Bearer " + providerToken},
       "REFUSED",
       "\n401"},
      {"nothing", {}, {}, "REFUSED", "\n401"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::string> argv{
        Python,  Dir + "ws_python_client.py",  std::to_string(server.Port), "one", "/chat",
        "--tls", TLSCertificates::Get().Root()};
    argv.insert(argv.end(), c.Upgrade.begin(), c.Upgrade.end());
    const std::string ws = RunTool(argv);
    EXPECT_NE(ws.find(c.Socket), std::string::npos) << ws;
    EXPECT_EQ(server.Curl("/private", c.Request), c.Page);
  }
}

// A provider that answers with an "expires_in" of 9300000000000000 seconds (which once
// overflowed the login's expiry and took the process down) or one below 0: the login is kept for
// at most MaxExpiresIn, or refused.
TEST(OAuth2ProviderLogin, HostileExpiresInGivesABoundedLoginOrARefusal)
{
  struct Case {
    const char* ExpiresIn;
    std::string Status;
  };
  const Case cases[] = {{"9300000000000000", "200"}, {"-5", "401"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ExpiresIn);
    ProviderLoginServer server(c.ExpiresIn);
    ASSERT_NE(server.Port, 0);
    net::testing::TempFolder folder;
    const std::string jar = (folder.Path() / "jar").string();
    const std::string login = server.Curl("/login", {"-L", "-c", jar, "-b", jar});
    EXPECT_EQ(login.substr(login.rfind('\n') + 1), c.Status) << login;
    const std::string id = JarCookie(jar, "vxrOAuth2Token");
    const auto token = server.Login.GetTokens().GetTokenByID(id);
    if (c.Status != "200") {
      EXPECT_EQ(token, nullptr);
      continue;
    }
    ASSERT_NE(token, nullptr) << login;
    const int64_t longest = int64_t{server.Login.GetOAuth2Options().MaxExpiresIn} * 1000;
    EXPECT_GT(token->Expires, server.Login.NowMs());
    EXPECT_LE(token->Expires, server.Login.NowMs() + longest);
  }
}

// The redirect target of the browser test: a plain HTTP listener on loopback that keeps the
// request lines it is sent and answers each with a short page.
struct RedirectListener {
  RedirectListener() : Socket(net::testing::Listen())
  {
    Port = Socket->LocalAddress().Port();
    Thread = std::thread([this] {
      while (!Stop) {
        std::unique_ptr<net::Socket> peer = Socket->Accept(100);
        if (!peer) continue;
        std::string got;
        uint8_t buffer[4096];
        for (int i = 0; i < 100 && got.find("\r\n\r\n") == std::string::npos; ++i) {
          if (peer->WaitReadable(100) != net::Socket::WaitResult::Ready) continue;
          const ssize_t n = peer->ReceiveNow(buffer, sizeof buffer);
          if (n <= 0) break;
          got.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
        }
        {
          std::lock_guard lock(Mutex);
          Lines.push_back(got.substr(0, got.find("\r\n")));
        }
        const std::string reply =
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 22\r\n"
            "Connection: close\r\n\r\n<p id=\"landed\">ok</p>\n";
        peer->Send(reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
      }
    });
  }
  ~RedirectListener()
  {
    Stop = true;
    Thread.join();
  }
  std::string FirstGet()
  {
    std::lock_guard lock(Mutex);
    for (const std::string& line : Lines) {
      if (line.rfind("GET /cb", 0) == 0) return line;
    }
    return {};
  }

  std::unique_ptr<net::Socket> Socket;
  uint16_t Port = 0;
  std::atomic<bool> Stop{false};
  std::mutex Mutex;
  std::vector<std::string> Lines;
  std::thread Thread;
};

TEST(OAuth2Browser, SubmitsThePageAndLandsOnTheRedirectURI)
{
  if (!testing::BrowserInstalled()) GTEST_SKIP() << "no chromium";
  RedirectListener listener;
  OAuth2Server server;
  const std::string redirect = "http://127.0.0.1:" + std::to_string(listener.Port) + "/cb";
  std::string clientId, secret;
  ASSERT_TRUE(server.Auth.RegisterApp("Browser app", redirect, clientId, secret));
  // The browser trusts exactly the test leaf's key.
  const std::string pin =
      RunTool({"sh", "-c",
               "openssl x509 -in \"$0\" -pubkey -noout | openssl pkey -pubin -outform der | "
               "openssl dgst -sha256 -binary | base64",
               TLSCertificates::Get().Leaf()});
  // A form on https whose answer leads to http would stop at a warning page.
  setenv("FERROWIRE_BROWSER_ARGS",
         ("--disable-features=InsecureFormSubmissionInterstitial "
          "--ignore-certificate-errors-spki-list=" +
          pin.substr(0, pin.find('\n')))
             .c_str(),
         1);
  // The scope carries markup that would run a script if the page let it through.
  const std::string url = "https://localhost:" + std::to_string(server.Port) +
                          "/vxr/oauth2/auth?response_type=code&client_id=" + clientId +
                          "&redirect_uri=" + URLEncodeText(redirect) +
                          "&scope=" + URLEncodeText("read <img src=x onerror=\"window.ran=1\">") +
                          "&state=st%2F1";
  const testing::BrowserResult r =
      testing::OpenPage(url, "document.getElementById('landed') !== null",
                        {"new Promise((done) => setTimeout(done, 300))",
                         "if (window.ran === 1) throw new Error('the markup of the scope ran'); "
                         "if (!document.getElementById('scope').textContent.includes('<img')) "
                         "  throw new Error('the scope is not shown as text'); true",
                         "document.getElementById('username').value = 'alice'; "
                         "document.getElementById('password').value = 's3cret pass'; "
                         "document.forms[0].submit(); true"});
  unsetenv("FERROWIRE_BROWSER_ARGS");
  ASSERT_TRUE(r.Ok) << r.Error << r.Html << "\nlistener: " << listener.FirstGet();
  const std::string line = listener.FirstGet();
  EXPECT_EQ(line.rfind("GET /cb?code=", 0), 0u) << line;
  EXPECT_NE(line.find("&state=st%2F1 HTTP/1.1"), std::string::npos) << line;
  // The password went in the form's body, never in a URL.
  EXPECT_EQ(line.find("s3cret"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Libraries, OAuth2ClientAppPKCE,
                         ::testing::Values("requests-oauthlib", "authlib"), [](const auto& info) {
                           std::string name = info.param;
                           for (char& c : name) c = c == '-' ? '_' : c;
                           return name;
                         });

INSTANTIATE_TEST_SUITE_P(Libraries, OAuth2ClientApp,
                         ::testing::Values("requests-oauthlib", "authlib", "simple-oauth2"),
                         [](const auto& info) {
                           std::string name = info.param;
                           for (char& c : name) c = c == '-' ? '_' : c;
                           return name;
                         });

}  // namespace
}  // namespace ferrowire
