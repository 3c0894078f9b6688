// The OAuth 2.0 client over loopback against a token endpoint of our own TLS server: the
// authorization URL, the redirect with its single-use state, the code exchange with values that
// need encoding, token-endpoint errors, the refresh before expiry, the client-credentials grant
// without a listener, and the options' texts.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "lib/endpoints/vxrHTTP_OAuth2_Client.h"
#include "platform/net/Uri.h"
#include "platform/rtl/Crypto.h"
#include "tests/endpoints/HTTPClientTestSupport.h"

namespace ferrowire {
namespace {

using testing::RecordingServer;
using testing::SeenRequest;

std::string Base64UrlOf(const TBytes& bytes)
{
  std::string text = rtl::Base64Encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  return text;
}

// The decoded value of a form or query parameter.
std::string Param(const std::string& text, const std::string& name)
{
  for (size_t at = 0; at <= text.size();) {
    size_t end = text.find('&', at);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(at, end - at);
    if (item.rfind(name + "=", 0) == 0) return net::UrlDecode(item.substr(name.size() + 1));
    at = end + 1;
  }
  return "<none>";
}

// The component, counting its starts: a request that binds its handlers starts it afterwards,
// so a count seen by another thread tells that the binding is done.
class CountedOAuth2 : public TvxrHTTPComponentClient_OAuth2 {
 public:
  void Start() override
  {
    TvxrHTTPComponentClient_OAuth2::Start();
    ++Starts;
  }
  std::atomic<int> Starts{0};
};

struct Flow {
  Flow() : Token(true)
  {
    const auto& certs = testing::TLSCertificates::Get();
    OAuth.AuthorizationServerOptions.AuthURL = "https://127.0.0.1:1/authorize";
    OAuth.AuthorizationServerOptions.TokenURL = Token.URL + "/token";
    OAuth.AuthorizationServerOptions.Scope.Add("read");
    OAuth.AuthorizationServerOptions.Scope.Add("write");
    OAuth.OAuth2Options.ClientId = "app&1";
    OAuth.OAuth2Options.ClientSecret = "s=e+c%r&t";
    OAuth.HTTPClientOptions.TLSOptions.RootCertFile = certs.Root();
    OAuth.HTTPClientOptions.TLSOptions.VerifyCertificate = true;
    OAuth.LocalServerOptions.Port = net::testing::FreePort();
    OAuth.WebBrowserLauncher = [this](const std::string& url) {
      std::lock_guard guard(Mutex);
      BrowserURL = url;
      ++Browsers;
      return true;
    };
    OAuth.OnAuthToken = [this](TvxrHTTPComponent_Base*, const std::string& type,
                               const std::string& token,
                               const std::string&) { Log.Add("token " + type + " " + token); };
    OAuth.OnAuthTokenError = [this](TvxrHTTPComponent_Base*, const std::string& error,
                                    const std::string& description, const std::string&) {
      Log.Add("error " + error + " | " + description);
    };
    Token.SetAnswer([](const SeenRequest&, net::HttpResponse& r) {
      r.ContentType = "application/json";
      r.ContentText = R"({"access_token":"tok1","token_type":"Bearer","expires_in":3600})";
    });
  }
  ~Flow() { OAuth.Stop(); }

  std::string State()
  {
    std::lock_guard guard(Mutex);
    return Param(net::Uri(BrowserURL).Params, "state");
  }
  // What the browser gets back when it follows the redirect with this query.
  std::pair<int, std::string> Redirect(const std::string& path)
  {
    TvxrIdHTTP browser;
    try {
      const std::string body = browser.Get(OAuth.LocalServerOptions.GetURL() + path);
      return {browser.ResponseCode, body};
    } catch (const net::HttpProtocolError& e) {
      return {e.ErrorCode, e.ErrorMessage};
    }
  }

  RecordingServer Token;
  testing::EventLog Log;
  std::mutex Mutex;
  std::string BrowserURL;
  int Browsers = 0;
  CountedOAuth2 OAuth;  // last: goes first
};

TEST(OAuth2Client, AuthorizationCodeFlow)
{
  Flow f;
  f.OAuth.Start();
  const net::Uri url(f.BrowserURL);
  EXPECT_EQ(f.BrowserURL.rfind("https://127.0.0.1:1/authorize?response_type=code&", 0), 0u);
  EXPECT_EQ(Param(url.Params, "client_id"), "app&1");
  EXPECT_EQ(Param(url.Params, "redirect_uri"), f.OAuth.LocalServerOptions.GetURL());
  EXPECT_EQ(Param(url.Params, "scope"), "read write");
  const std::string state = f.State();
  EXPECT_EQ(state.size(), 32u);
  // RFC 8252 §8.1: a native client sends a PKCE challenge (S256) with every request.
  EXPECT_EQ(Param(url.Params, "code_challenge_method"), "S256");
  const std::string challenge = Param(url.Params, "code_challenge");
  EXPECT_EQ(challenge.size(), 43u);

  EXPECT_EQ(f.Redirect("/favicon.ico").first, 404);
  EXPECT_TRUE(f.Token.Requests().empty());

  const auto [status, text] =
      f.Redirect("/?code=" + net::UrlEncode("c&o=d+e%") + "&state=" + state + "&scope=read");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(text, OAuth2ClientTexts::Success);
  ASSERT_TRUE(f.Log.Wait("token "));
  EXPECT_TRUE(f.Log.Has("token Bearer tok1"));
  const auto requests = f.Token.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& form = requests[0].Body;
  EXPECT_EQ(Param(form, "grant_type"), "authorization_code");
  EXPECT_EQ(Param(form, "code"), "c&o=d+e%");
  EXPECT_EQ(Param(form, "client_id"), "app&1");
  EXPECT_EQ(Param(form, "client_secret"), "s=e+c%r&t");
  const std::string verifier = Param(form, "code_verifier");
  EXPECT_EQ(verifier.size(), 43u);
  EXPECT_EQ(Base64UrlOf(rtl::Hash(rtl::HashKind::SHA256, verifier.data(), verifier.size())),
            challenge);
  EXPECT_EQ(requests[0].Headers.Value("Authorization"), "");
  EXPECT_EQ(requests[0].Headers.Value("Content-Type"), "application/x-www-form-urlencoded");
  // Armed a tenth of the hour (capped at 60 s) before the hour is up.
  EXPECT_EQ(f.OAuth.GetRefreshInterval(), 3540000);

  // The state was used: the same redirect again is refused and stops the server.
  EXPECT_EQ(f.Redirect("/?code=x&state=" + state).first, 500);
  EXPECT_TRUE(f.Log.Wait("error  | State Value " + state + " is different from request "));
  EXPECT_EQ(f.Token.Requests().size(), 1u);
}

// One flow at a time: the application starts the flow, then a request of a TvxrIdHTTP that
// uses the component (and has no token yet) starts it again while the browser is out. The
// second start joins the flow: no second browser, the first redirect's state holds, and its
// token serves the waiting request. Once the flow is over, a start begins a new one.
TEST(OAuth2Client, ASecondStartJoinsTheFlowInProgress)
{
  Flow f;
  RecordingServer api;
  f.OAuth.Start();
  const std::string state = f.State();
  EXPECT_TRUE(f.OAuth.GetFlowPending());
  TvxrIdHTTP http;
  http.Authentication.Token.OAuth = &f.OAuth;
  http.Authentication.Token.ReadTimeout = 20000;
  std::string answer;
  std::thread request([&] {
    try {
      http.Get(api.URL + "/data");
      answer = "ok";
    } catch (const Exception& e) {
      answer = e.Message;
    }
  });
  // The request binds its handlers, then starts the component (its start is the second).
  for (int i = 0; i < 2000 && f.OAuth.Starts < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(f.OAuth.Starts, 2);
  f.OAuth.Start();
  EXPECT_EQ(f.State(), state);
  const auto [status, text] = f.Redirect("/?code=c1&state=" + state);
  request.join();
  EXPECT_EQ(status, 200) << text;
  EXPECT_EQ(answer, "ok");
  {
    std::lock_guard guard(f.Mutex);
    EXPECT_EQ(f.Browsers, 1);
  }
  const auto seen = api.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Headers.Values("Authorization"), std::vector<std::string>{"Bearer tok1"});
  EXPECT_FALSE(f.OAuth.GetFlowPending());

  // The flow is over: a start begins another, with a new state.
  f.OAuth.Start();
  EXPECT_NE(f.State(), state);
  // A flow older than FlowLifetime is given up by the next start.
  const std::string third = f.State();
  f.OAuth.FlowLifetime = 0;
  f.OAuth.Start();
  EXPECT_NE(f.State(), third);
  std::lock_guard guard(f.Mutex);
  EXPECT_EQ(f.Browsers, 3);
}

// Each flow has a verifier of its own, sent once; with Username set the client authenticates by
// HTTP Basic alone (RFC 6749 §2.3), in the code exchange and in the refresh.
TEST(OAuth2Client, EachFlowItsVerifierAndOneWayOfAuthenticating)
{
  struct Case {
    const char* Name;
    std::string Username;
    std::string Basic;  // the Authorization line's value
    std::string FormId, FormSecret;
  };
  const Case cases[] = {
      {"form", "", "", "app&1", "s=e+c%r&t"},
      {"Basic", "app&1", "Basic " + Base64EncodeText("app&1:pw", true), "<none>", "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Flow f;
    f.OAuth.OAuth2Options.Username = c.Username;
    f.OAuth.OAuth2Options.Password = "pw";
    std::vector<std::string> challenges;
    for (int flow = 0; flow < 2; ++flow) {
      f.OAuth.Start();
      {
        std::lock_guard guard(f.Mutex);
        challenges.push_back(Param(net::Uri(f.BrowserURL).Params, "code_challenge"));
      }
      EXPECT_EQ(f.Redirect("/?code=c&state=" + f.State()).first, 200);
    }
    EXPECT_NE(challenges[0], challenges[1]);
    f.OAuth.Refresh("r1");
    const auto requests = f.Token.Requests();
    ASSERT_EQ(requests.size(), 3u);
    for (size_t i = 0; i < requests.size(); ++i) {
      SCOPED_TRACE(requests[i].Body);
      EXPECT_EQ(requests[i].Headers.Value("Authorization"), c.Basic);
      EXPECT_EQ(Param(requests[i].Body, "client_id"), c.FormId);
      EXPECT_EQ(Param(requests[i].Body, "client_secret"), c.FormSecret);
      const std::string verifier = Param(requests[i].Body, "code_verifier");
      if (i == 2) {
        EXPECT_EQ(verifier, "<none>");  // a refresh has none
        continue;
      }
      EXPECT_EQ(Base64UrlOf(rtl::Hash(rtl::HashKind::SHA256, verifier.data(), verifier.size())),
                challenges[i]);
    }
  }
}

TEST(OAuth2Client, RedirectsThatFail)
{
  struct Case {
    const char* Name;
    std::function<std::string(const std::string& state)> Query;
    std::string Log;
    int Status;
  };
  const std::vector<Case> cases = {
      {"NoState", [](const std::string&) { return "/?code=x"; },
       "error  | State Value  is different", 500},
      {"ForeignState", [](const std::string&) { return "/?code=x&state=0123"; },
       "error  | State Value 0123 is different", 500},
      {"ProviderError",
       [](const std::string& s) {
         return "/?error=access_denied&error_description=No+way&state=" + s;
       },
       "error access_denied | No way", 200},
  };
  for (const Case& c : cases) {
    Flow f;
    f.OAuth.Start();
    const auto [status, text] = f.Redirect(c.Query(f.State()));
    EXPECT_EQ(status, c.Status) << c.Name;
    EXPECT_TRUE(f.Log.Wait(c.Log)) << c.Name;
    EXPECT_TRUE(f.Token.Requests().empty()) << c.Name;
  }
}

TEST(OAuth2Client, TokenEndpointErrorsReachTheEventsNotTheBrowser)
{
  Flow f;
  f.Token.SetAnswer([](const SeenRequest&, net::HttpResponse& r) {
    r.ResponseNo = 400;
    r.ContentText = R"({"error":"invalid_grant","error_description":"Code used","secret":"x"})";
  });
  std::string raw;
  f.OAuth.OnErrorAccessToken = [&](TvxrHTTPComponentClient_OAuth2*, const std::string&,
                                   const std::string&, const std::string&,
                                   const std::string& rawParams) { raw = rawParams; };
  f.OAuth.Start();
  const auto [status, text] = f.Redirect("/?code=c1&state=" + f.State());
  EXPECT_EQ(status, 400);
  EXPECT_EQ(text, OAuth2ClientTexts::Failure);
  EXPECT_TRUE(f.Log.Wait("error invalid_grant | Code used"));
  EXPECT_NE(raw.find("invalid_grant"), std::string::npos);

  Flow http;
  http.OAuth.AuthorizationServerOptions.TokenURL = "http://127.0.0.1:1/token";
  http.OAuth.OAuth2Options.GrantType = auth2ClientCredentials;
  http.OAuth.Start();
  EXPECT_TRUE(
      http.Log.Has(std::string("error invalid_request | ") + OAuth2ClientTexts::TokenURLNotHTTPS));

  Flow missing;
  missing.OAuth.OAuth2Options.ClientId.clear();
  try {
    missing.OAuth.Start();
    ADD_FAILURE() << "started";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message, OAuth2ClientTexts::ClientIdEmpty);
  }
  Flow wide;
  wide.OAuth.LocalServerOptions.IP = "0.0.0.0";
  EXPECT_THROW(wide.OAuth.Start(), Exception);
}

TEST(OAuth2Client, ClientCredentialsRenewBeforeExpiry)
{
  Flow f;
  std::atomic<int> issued{0};
  f.Token.SetAnswer([&](const SeenRequest& r, net::HttpResponse& response) {
    const int n = ++issued;
    response.ContentText = R"({"access_token":"t)" + std::to_string(n) +
                           R"(","token_type":"Bearer","expires_in":5,"refresh_token":"r)" +
                           std::to_string(n) + "\"}";
    (void)r;
  });
  f.OAuth.OAuth2Options.GrantType = auth2ClientCredentials;
  TvxrIdHTTP http;
  http.Authentication.Token.OAuth = &f.OAuth;
  RecordingServer api;
  http.Get(api.URL + "/1");
  EXPECT_EQ(f.OAuth.GetHTTPServer(), nullptr) << "no listener for client credentials";
  EXPECT_EQ(f.OAuth.GetRefreshInterval(), 4000);
  ASSERT_TRUE(f.Log.Wait("token Bearer t2", 8000));
  http.Get(api.URL + "/2");
  const auto requests = f.Token.Requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(Param(requests[0].Body, "grant_type"), "client_credentials");
  EXPECT_EQ(Param(requests[1].Body, "grant_type"), "refresh_token");
  EXPECT_EQ(Param(requests[1].Body, "refresh_token"), "r1");
  const auto seen = api.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Headers.Values("Authorization"), std::vector<std::string>{"Bearer t1"});
  EXPECT_EQ(seen[1].Headers.Values("Authorization"), std::vector<std::string>{"Bearer t2"});
}

// Destroying the client does not wait on the token endpoint. A token request in flight (the
// refresh timer's, or the code exchange of a redirect on the redirect server's thread) meets an
// endpoint that is silent, or trickles a byte at a time, in the TLS handshake or after the
// request went out: the destructor cancels it, and nothing is reported.
TEST(OAuth2Client, DestructionDoesNotWaitOnTheTokenEndpoint)
{
  const auto& certs = testing::TLSCertificates::Get();
  // Before the token server, whose held answers read it until the server is stopped.
  std::atomic<bool> release{false};
  RecordingServer token(true);
  token.SetAnswer([&](const SeenRequest& r, net::HttpResponse& response) {
    if (Param(r.Body, "refresh_token") == "r1" || Param(r.Body, "code") == "held") {
      net::testing::WaitUntil([&] { return release.load(); }, 120000);
      return;
    }
    response.ContentText =
        R"({"access_token":"t1","token_type":"Bearer","expires_in":2,"refresh_token":"r1"})";
  });
  // A TLS record header announcing 16 KiB: the handshake waits for all of it.
  const std::string record("\x16\x03\x03\x40\x00", 5);
  struct Case {
    const char* Name;
    bool ByRedirect;     // else by the refresh timer
    bool AtTokenServer;  // the request reaches the token server, which holds its answer
    std::string Greeting;
    char Trickle;
  };
  const std::vector<Case> cases = {
      {"TimerSilentInTheHandshake", false, false, "", 0},
      {"TimerTricklingInTheHandshake", false, false, record, 'a'},
      {"TimerSilentAfterTheRequest", false, true, "", 0},
      {"RedirectTricklingInTheHandshake", true, false, record, 'a'},
      {"RedirectSilentAfterTheRequest", true, true, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    release = false;  // answers held before stay held until the end
    net::testing::StallingPeer peer(c.Greeting, c.Trickle);
    const std::string stalled = "https://127.0.0.1:" + std::to_string(peer.Port()) + "/token";
    auto oauth = std::make_unique<TvxrHTTPComponentClient_OAuth2>();
    oauth->AuthorizationServerOptions.AuthURL = "https://127.0.0.1:1/authorize";
    oauth->AuthorizationServerOptions.TokenURL =
        c.ByRedirect && !c.AtTokenServer ? stalled : token.URL + "/token";
    oauth->OAuth2Options.ClientId = "app";
    oauth->HTTPClientOptions.TLSOptions.RootCertFile = certs.Root();
    oauth->LocalServerOptions.Port = net::testing::FreePort();
    std::string browserURL;
    oauth->WebBrowserLauncher = [&](const std::string& url) {
      browserURL = url;
      return true;
    };
    std::atomic<int> refreshes{0};
    oauth->OnBeforeRefreshToken = [&](TvxrHTTPComponentClient_OAuth2*, std::string& url,
                                      std::string&, bool&) {
      if (++refreshes > 1 && !c.AtTokenServer) url = stalled;
    };
    std::atomic<int> reports{0};
    oauth->OnAuthTokenError = [&](TvxrHTTPComponent_Base*, const std::string&, const std::string&,
                                  const std::string&) { ++reports; };
    oauth->OnHTTPResponse = [&](TvxrHTTPComponentClient_OAuth2*, int&, std::string&) { ++reports; };
    const size_t seen = token.Requests().size();
    std::unique_ptr<net::testing::Background> browser;
    if (c.ByRedirect) {
      oauth->Start();
      const std::string redirect = oauth->LocalServerOptions.GetURL() + "/?code=held&state=" +
                                   Param(net::Uri(browserURL).Params, "state");
      browser = std::make_unique<net::testing::Background>([redirect] {
        TvxrIdHTTP http;
        try {
          http.Get(redirect);
        } catch (const Exception&) {
          // The redirect server goes with the component.
        }
      });
    } else {
      oauth->Refresh("r0");
      EXPECT_EQ(oauth->GetRefreshInterval(), 1000);
    }
    // The request is under way: at the token server, or at the stalling peer.
    ASSERT_TRUE(net::testing::WaitUntil(
        [&] {
          return c.AtTokenServer ? token.Requests().size() == seen + (c.ByRedirect ? 1 : 2)
                                 : peer.Accepted() == 1;
        },
        20000));
    net::testing::Background destroying([&] { oauth.reset(); });
    EXPECT_TRUE(destroying.EndsWithin(20000, [&] {
      peer.Close();
      release = true;
    }));
    if (browser) browser->EndsWithin(20000, [] {});
    EXPECT_EQ(reports, 0);
  }
  release = true;
}

TEST(OAuth2Client, OptionTexts)
{
  TvxrHTTPOAuth_LocalServerOptions local;
  EXPECT_EQ(local.GetURL(), "http://127.0.0.1:8080");
  local.SSL = true;
  local.Port = 9443;
  EXPECT_EQ(local.GetURL(), "https://127.0.0.1:9443");
  local.RedirectURL = "anything";
  EXPECT_EQ(local.GetURL(), "anything");

  struct Case {
    std::string Lines;
    std::string Scope;
  };
  const std::vector<Case> cases = {
      {"  openid  \n\nemail\n", "openid  email"},
      {"\nprofile\n", "profile"},
      {"", ""},
      {"a/b\nc:d\n", "a/b c:d"},
  };
  for (const Case& c : cases) {
    TvxrHTTPOAuth_AuthorizationServer server;
    server.Scope.SetText(c.Lines);
    EXPECT_EQ(server.GetScopeUnEncoded(), c.Scope) << c.Lines;
  }
  TvxrHTTPOAuth_AuthorizationServer server;
  server.Scope.SetText("a/b\nc:d\n");
  EXPECT_EQ(server.GetScope(), "a%2Fb%20c%3Ad");
}

}  // namespace
}  // namespace ferrowire
