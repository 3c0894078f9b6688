// The OAuth 2.0 server components without a network: the registries and text routines, the
// authorization server's page, sign-in, token endpoint and bearer check driven through Answer
// (the reply it would write), and the provider login against a scripted login client. Time is
// the components' injectable clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/endpoints/vxrHTTP_OAuth2_Server.h"
#include "lib/foundation/vxrBase_Helpers.h"
#include "lib/foundation/vxrJSON.h"
#include "lib/foundation/vxrWebSocket_Helpers.h"
#include "platform/rtl/Crypto.h"
#include "tests/endpoints/HTTPClientTestSupport.h"

namespace ferrowire {
namespace {

rtl::StringList Lines(std::initializer_list<std::string> lines)
{
  rtl::StringList list;
  for (const std::string& line : lines) list.Add(line);
  return list;
}

TBytes Bytes(const std::string& text)
{
  return TBytes(text.begin(), text.end());
}

// Whether text is n hexadecimal digits of one case.
bool IsHex(const std::string& text, size_t n, bool upper = false)
{
  const std::string digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  return text.size() == n && text.find_first_not_of(digits) == std::string::npos;
}

// The n characters after the first marker in text ("" when the marker is absent).
std::string After(const std::string& text, const std::string& marker, size_t n)
{
  const size_t at = text.find(marker);
  return at == std::string::npos ? std::string() : text.substr(at + marker.size(), n);
}

// BASE64URL(SHA256(verifier)), the S256 challenge of RFC 7636.
std::string S256Of(const std::string& verifier)
{
  std::string text =
      rtl::Base64Encode(rtl::Hash(rtl::HashKind::SHA256, verifier.data(), verifier.size()));
  while (!text.empty() && text.back() == '=') text.pop_back();
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  return text;
}

std::string HeaderOf(const TvxrHTTPOAuth2Reply& reply, const std::string& name)
{
  for (const std::string& line : reply.Headers) {
    if (line.size() > name.size() && rtl::SameText(line.substr(0, name.size()), name) &&
        line[name.size()] == ':') {
      return line.substr(name.size() + 2);
    }
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Text routines and registries

TEST(OAuthTextRoutines, QueryTargetAndExactMatch)
{
  struct Case {
    const char* Name;
    rtl::StringList Headers;
    std::string Query;
    bool IsAuthGet;  // GET of exactly /vxr/oauth2/auth
  };
  const Case cases[] = {
      {"HTTP/1.1 with a query", Lines({"GET /vxr/oauth2/auth?a=1&b=2 HTTP/1.1", "Host: x"}),
       "a=1&b=2", true},
      {"no query", Lines({"GET /vxr/oauth2/auth HTTP/1.1"}), "", true},
      {"HTTP/2 form", Lines({":method=GET", ":path=/vxr/oauth2/auth?x=%20"}), "x=%20", true},
      {"a longer path", Lines({"GET /vxr/oauth2/authz?a=1 HTTP/1.1"}), "a=1", false},
      {"the path inside another", Lines({"GET /p/vxr/oauth2/auth HTTP/1.1"}), "", false},
      {"another method", Lines({"POST /vxr/oauth2/auth HTTP/1.1"}), "", false},
      {"the path in a header line only", Lines({"GET / HTTP/1.1", "Referer: GET /vxr/oauth2/auth"}),
       "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(GetQueryString(c.Headers), c.Query);
    EXPECT_EQ(IsRequestFor(c.Headers, "GET", "/vxr/oauth2/auth"), c.IsAuthGet);
  }
}

TEST(OAuthTextRoutines, EncodingDecodingAndBoundary)
{
  const std::string encoded = URLEncodeText("https://app.test:8443/cb?x=1");
  EXPECT_EQ(encoded.find('/'), std::string::npos);
  EXPECT_EQ(encoded.find(':'), std::string::npos);
  EXPECT_EQ(encoded, "https%3A%2F%2Fapp.test%3A8443%2Fcb%3Fx%3D1");

  const TvxrQueryPairs pairs = DecodeQueryPairs("a=1+2&b=%3D%26&&c&Name%3Dx=y");
  const TvxrQueryPairs expected = {{"a", "1 2"}, {"b", "=&"}, {"c", ""}, {"Name=x", "y"}};
  EXPECT_EQ(pairs, expected);
  EXPECT_EQ(QueryValue(pairs, "A"), "1 2");
  EXPECT_EQ(QueryValue(pairs, "missing"), "");

  EXPECT_EQ(GetBoundary("multipart/form-data; boundary=abc"), "abc");
  EXPECT_EQ(GetBoundary("multipart/form-data; charset=x;boundary=\"a b\""), "a b");
  EXPECT_EQ(GetBoundary("text/plain"), "");
}

TEST(OAuthRegistries, AppsAndProviders)
{
  TvxrHTTPComponentServer_OAuth2 server;
  std::string id1, secret1, id2 = "kept", secret2 = "kept";
  ASSERT_TRUE(server.RegisterApp("app", "https://a.test/cb", id1, secret1));
  EXPECT_TRUE(IsHex(id1, 32, true));
  EXPECT_NE(id1, secret1);
  EXPECT_FALSE(server.RegisterApp("app", "https://other/cb", id2, secret2));
  EXPECT_EQ(id2, "kept");
  EXPECT_EQ(server.GetApp("app")->ClientSecret, secret1);
  EXPECT_EQ(server.GetApp("app")->ExpiresIn, 3600);

  // The same client id twice: the one registered last.
  server.GetApps().AddApp("first", "r", "same", "s", 10, true);
  server.GetApps().AddApp("second", "r", "same", "s", 10, true);
  EXPECT_EQ(server.GetAppByClientId("same")->GetAppName(), "second");
  EXPECT_EQ(server.GetAppByClientId(""), nullptr);
  EXPECT_TRUE(server.UnRegisterApp("second"));
  EXPECT_FALSE(server.UnRegisterApp("second"));
  EXPECT_EQ(server.GetAppByClientId("same")->GetAppName(), "first");

  ASSERT_TRUE(server.RegisterProvider("plain", "c", "s", "https://p/auth", "https://p/token", "",
                                      "/login/plain", "https://me.test/cb/plain"));
  ASSERT_TRUE(server.RegisterProvider("query", "c", "s", "https://p/auth", "https://p/token", "",
                                      "/login/query", "https://me.test/cb?provider=q"));
  EXPECT_FALSE(server.RegisterProvider("plain", "", "", "", "", "", "", ""));
  struct Case {
    std::string Line;
    std::string Login;
    std::string Callback;
  };
  const Case cases[] = {
      {"GET /login/plain HTTP/1.1", "plain", ""},
      {"GET /login/plain/x HTTP/1.1", "", ""},
      {"POST /login/plain HTTP/1.1", "", ""},
      {"GET /cb/plain?code=1&state=2 HTTP/1.1", "", "plain"},
      {"GET /cb?code=1&provider=q&state=2 HTTP/1.1", "", "query"},
      {"GET /cb?code=1&state=2 HTTP/1.1", "", ""},
      {"GET /cb?provider=other HTTP/1.1", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Line);
    const auto login = server.GetProviderByLoginRequest(Lines({c.Line}));
    const auto callback = server.GetProviderByCallbackRequest(Lines({c.Line}));
    EXPECT_EQ(login ? login->GetProviderName() : "", c.Login);
    EXPECT_EQ(callback ? callback->GetProviderName() : "", c.Callback);
  }
  EXPECT_TRUE(server.UnRegisterProvider("plain"));
  server.ClearProviders();
  EXPECT_EQ(server.GetProviders().Count(), 0);
}

// ---------------------------------------------------------------------------------------------
// The authorization server

constexpr char Redirect[] = "https://app.test/cb";

// The authorization server with the client address the test says.
class AddressedServer : public TvxrHTTPComponentServer_OAuth2 {
 public:
  std::string Address = "192.0.2.1";

 protected:
  std::string GetClientAddress(TvxrWSConnection*) override { return Address; }
};

class AuthorizationServer : public ::testing::Test {
 protected:
  AuthorizationServer()
  {
    Server.NowMs = [this] { return Clock; };
    Server.RegisterApp("Bob's <app>", Redirect, ClientId, ClientSecret);
    Server.OnOAuth2Authentication = [](TvxrWSConnection*, TvxrHTTPOAuth2Request*,
                                       const std::string& user, const std::string& password,
                                       bool& ok) { ok = user == "alice" && password == "pw d"; };
  }

  TvxrHTTPOAuth2Reply Get(const std::string& target)
  {
    TvxrHTTPOAuth2Reply reply;
    const TBytes none;
    EXPECT_TRUE(Server.Answer(nullptr, Lines({"GET " + target + " HTTP/1.1"}), &none, reply));
    return reply;
  }
  TvxrHTTPOAuth2Reply Post(const std::string& target, const std::string& body,
                           const std::string& extra = {})
  {
    TvxrHTTPOAuth2Reply reply;
    rtl::StringList headers = Lines({"POST " + target + " HTTP/1.1"});
    if (!extra.empty()) headers.Add(extra);
    const TBytes bytes = Bytes(body);
    EXPECT_TRUE(Server.Answer(nullptr, headers, &bytes, reply));
    return reply;
  }
  std::string PageQuery(const std::string& redirect = URLEncodeText(Redirect),
                        const std::string& extra = {})
  {
    return "/vxr/oauth2/auth?response_type=code&client_id=" + ClientId +
           "&redirect_uri=" + redirect + "&scope=read+%3Cb%3E&state=s%261" + extra;
  }
  // Shows the page; the request id it carries.
  std::string ShowPage(const std::string& query = {})
  {
    const TvxrHTTPOAuth2Reply page = Get(query.empty() ? PageQuery() : query);
    EXPECT_EQ(page.Status, 200);
    const std::string id = After(page.Content, "name=\"id\" value=\"", 64);
    EXPECT_TRUE(IsHex(id, 64)) << page.Content;
    return id;
  }
  TvxrHTTPOAuth2Reply SignIn(const std::string& id, const std::string& password = "pw+d")
  {
    return Post("/vxr/oauth2/auth",
                "request_type=sign-in&username=alice&password=" + password + "&id=" + id);
  }
  // Page and sign-in: the code.
  std::string Code(const std::string& query = {})
  {
    const TvxrHTTPOAuth2Reply r = SignIn(ShowPage(query));
    const std::string code = After(r.Location, "?code=", 32);
    EXPECT_TRUE(IsHex(code, 32)) << r.Location;
    return code;
  }
  std::string ExchangeBody(const std::string& code)
  {
    return "grant_type=authorization_code&code=" + code +
           "&redirect_uri=" + URLEncodeText(Redirect) + "&client_id=" + ClientId +
           "&client_secret=" + ClientSecret;
  }
  // A member of the reply's JSON; "<none>" when absent.
  std::string Field(const TvxrHTTPOAuth2Reply& reply, const char* name)
  {
    TvxrJSON json;
    EXPECT_TRUE(json.Read(reply.Content)) << reply.Content;
    const auto node = json.GetNode(name);
    return node ? node->GetString() : std::string("<none>");
  }
  bool Valid(const std::string& token)
  {
    return Server.IsOAuth2TokenValid(nullptr,
                                     Lines({"GET / HTTP/1.1", "Authorization: Bearer " + token}));
  }

  int64_t Clock = 1'800'000'000'000;
  std::string ClientId, ClientSecret;
  AddressedServer Server;
};

TEST_F(AuthorizationServer, PageEscapesWhatItReflects)
{
  const TvxrHTTPOAuth2Reply page = Get(PageQuery());
  EXPECT_EQ(page.Status, 200);
  EXPECT_EQ(page.ContentType, "text/html; charset=utf-8");
  EXPECT_EQ(HeaderOf(page, "Cache-Control"), "no-store");
  EXPECT_NE(page.Content.find("Bob&#39;s &lt;app&gt;"), std::string::npos);
  EXPECT_NE(page.Content.find("read &lt;b&gt;"), std::string::npos);
  EXPECT_EQ(page.Content.find("<app>"), std::string::npos);
  EXPECT_EQ(page.Content.find("{%"), std::string::npos);
  EXPECT_NE(page.Content.find("method=\"post\""), std::string::npos);
  EXPECT_TRUE(IsHex(After(page.Content, "name=\"id\" value=\"", 64), 64));
}

TEST_F(AuthorizationServer, PageRefusals)
{
  struct Case {
    const char* Name;
    std::string Target;
    int Status;
  };
  const Case cases[] = {
      {"no query", "/vxr/oauth2/auth", 404},
      {"unknown client", "/vxr/oauth2/auth?client_id=nobody&redirect_uri=x", 404},
      {"another redirect URI", PageQuery(URLEncodeText("https://evil.test/cb")), 400},
      {"the redirect URI with a suffix", PageQuery(URLEncodeText(Redirect) + "x"), 400},
      // RFC 6749 §3.1: no known-good target when the client or redirect URI is named twice.
      {"the client id twice", PageQuery(URLEncodeText(Redirect), "&client_id=" + ClientId), 400},
      {"the redirect URI twice",
       PageQuery(URLEncodeText(Redirect), "&redirect_uri=" + URLEncodeText(Redirect)), 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const TvxrHTTPOAuth2Reply r = Get(c.Target);
    EXPECT_EQ(r.Status, c.Status);
    EXPECT_EQ(r.Location, "");
  }
  EXPECT_EQ(Server.GetRequests().Count(), 0);

  // An empty page after the event: 404, nothing kept.
  Server.OnOAuth2BeforeDispatchPage = [](auto*, auto*, std::string& html) { html.clear(); };
  EXPECT_EQ(Get(PageQuery()).Status, 404);
  EXPECT_EQ(Server.GetRequests().Count(), 0);
}

TEST_F(AuthorizationServer, SignInRedirectsOnceWithCodeAndState)
{
  const std::string id = ShowPage();
  // A wrong password changes nothing: the user may try again.
  EXPECT_EQ(SignIn(id, "wrong").Status, 404);
  EXPECT_EQ(SignIn((id[0] == '0' ? "1" : "0") + id.substr(1)).Status, 404);

  const TvxrHTTPOAuth2Reply ok = SignIn(id);
  const std::string prefix = std::string(Redirect) + "?code=";
  EXPECT_EQ(ok.Location.substr(0, prefix.size()), prefix);
  EXPECT_TRUE(IsHex(After(ok.Location, prefix, 32), 32)) << ok.Location;
  EXPECT_EQ(ok.Location.substr(prefix.size() + 32), "&state=s%261");
  EXPECT_EQ(Server.GetRequests().GetRequestByID(id)->Authentication.User, "alice");

  // The user signs in a second time: the request is forgotten.
  const TvxrHTTPOAuth2Reply again = SignIn(id);
  EXPECT_EQ(again.Location, std::string(Redirect) + "?error=invalid_request");
  EXPECT_EQ(Server.GetRequests().GetRequestByID(id), nullptr);
}

// The credentials come only from the form's POST body, each once. A post the server cannot
// check is not checked and changes nothing: the request, and a code it already gave, stay good.
TEST_F(AuthorizationServer, SignInTakesCredentialsOnlyFromAPostBody)
{
  const std::string form = "request_type=sign-in&username=alice&password=pw+d&id=";
  struct Case {
    const char* Name;
    bool Post;
    std::string Query;  // after the path; the request id follows a query that is not empty
    std::string Body;   // the request id follows it
    int Status;
  };
  const Case cases[] = {
      {"GET with the password in the URL", false, "?" + form, "", 400},
      {"GET with the credentials but no request_type", false,
       "?username=alice&password=pw+d&id=", "", 400},
      {"POST with the credentials in the query", true, "?" + form, "request_type=sign-in&id=", 400},
      {"POST with the password twice", true, "",
       "request_type=sign-in&username=alice&password=x&password=pw+d&id=", 400},
      {"POST without a password", true, "", "request_type=sign-in&username=alice&id=", 400},
      {"POST without a user name", true, "", "request_type=sign-in&password=pw+d&id=", 400},
      {"POST of the form", true, "", form, 302},
  };
  int checked = 0;
  Server.OnOAuth2Authentication = [&checked](auto*, auto*, const std::string& user,
                                             const std::string& password, bool& ok) {
    ++checked;
    ok = user == "alice" && password == "pw d";
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    checked = 0;
    const std::string id = ShowPage();
    const TvxrHTTPOAuth2Reply r =
        c.Post ? Post("/vxr/oauth2/auth" + c.Query + (c.Query.empty() ? "" : id), c.Body + id)
               : Get("/vxr/oauth2/auth" + c.Query + id);
    if (c.Status == 302) {
      EXPECT_NE(r.Location.find("?code="), std::string::npos) << r.Location;
      continue;
    }
    EXPECT_EQ(r.Status, c.Status);
    EXPECT_EQ(r.Location, "");
    EXPECT_EQ(checked, 0);
    // The request still signs in.
    EXPECT_NE(SignIn(id).Location.find("?code="), std::string::npos);
  }

  // A second post with the request's id and no credentials leaves the code alone.
  const std::string id = ShowPage();
  const std::string code = After(SignIn(id).Location, "?code=", 32);
  EXPECT_EQ(Post("/vxr/oauth2/auth", "request_type=sign-in&id=" + id).Status, 400);
  // Nor does a second post with wrong credentials (it counts as a failure).
  EXPECT_EQ(SignIn(id, "wrong").Status, 404);
  EXPECT_EQ(Post("/vxr/oauth2/token", ExchangeBody(code)).Status, 200);
}

// RFC 6749 §10.10: a code carries at least 128 random bits. A GUID's version and variant bits
// would give every code the same digit at 12 and one of four at 16.
TEST_F(AuthorizationServer, CodesCarry128RandomBits)
{
  Server.GetOAuth2Options().MaxPendingPerAddress = 1000;
  std::set<char> at12, at16;
  for (int i = 0; i < 64; ++i) {
    const std::string code = Code();
    ASSERT_TRUE(IsHex(code, 32)) << code;
    at12.insert(code[12]);
    at16.insert(code[16]);
  }
  EXPECT_GT(at12.size(), 1u);
  EXPECT_GT(at16.size(), 4u);
}

TEST_F(AuthorizationServer, CodeExchangeAndRefresh)
{
  const std::string code = Code();
  // A different redirect URI: refused, the code still good.
  TvxrHTTPOAuth2Reply r =
      Post("/vxr/oauth2/token", "grant_type=authorization_code&code=" + code +
                                    "&redirect_uri=https%3A%2F%2Fx&client_id=" + ClientId +
                                    "&client_secret=" + ClientSecret);
  EXPECT_EQ(r.Status, 400);
  EXPECT_EQ(Field(r, "error"), "invalid_grant");
  EXPECT_EQ(Field(r, "error_description"), std::string("Redirect_URI ") + Redirect +
                                               " is different from previous value https://x");
  EXPECT_EQ(HeaderOf(r, "Cache-Control"), "no-store");

  r = Post("/vxr/oauth2/token", ExchangeBody(code));
  ASSERT_EQ(r.Status, 200) << r.Content;
  EXPECT_EQ(r.ContentType, "application/json");
  EXPECT_EQ(HeaderOf(r, "Cache-Control"), "no-store");
  EXPECT_EQ(Field(r, "token_type"), "Bearer");
  EXPECT_EQ(Field(r, "expires_in"), "3600");
  EXPECT_EQ(Field(r, "scope"), "read <b>");
  const std::string access = Field(r, "access_token");
  const std::string refresh = Field(r, "refresh_token");
  EXPECT_TRUE(IsHex(access, 64));
  EXPECT_TRUE(IsHex(refresh, 64));
  EXPECT_TRUE(Valid(access));
  EXPECT_FALSE(Valid(refresh));

  // Refresh without a scope keeps it; the old access token dies, the refresh token stays.
  r = Post("/vxr/oauth2/token", "grant_type=refresh_token&refresh_token=" + refresh +
                                    "&client_id=" + ClientId + "&client_secret=" + ClientSecret);
  ASSERT_EQ(r.Status, 200) << r.Content;
  const std::string access2 = Field(r, "access_token");
  EXPECT_EQ(Field(r, "refresh_token"), "<none>");
  EXPECT_NE(access2, access);
  EXPECT_FALSE(Valid(access));
  EXPECT_TRUE(Valid(access2));
  r = Post("/vxr/oauth2/token",
           "grant_type=refresh_token&scope=read+%3Cb%3E&refresh_token=" + refresh +
               "&client_id=" + ClientId + "&client_secret=" + ClientSecret);
  EXPECT_EQ(r.Status, 200) << r.Content;
  r = Post("/vxr/oauth2/token", "grant_type=refresh_token&scope=admin&refresh_token=" + refresh +
                                    "&client_id=" + ClientId + "&client_secret=" + ClientSecret);
  EXPECT_EQ(Field(r, "error"), "invalid_scope");

  // The client by HTTP Basic instead of the form, which may name the same client.
  for (const std::string& form : {std::string(), "&client_id=" + ClientId}) {
    r = Post("/vxr/oauth2/token", "grant_type=refresh_token&refresh_token=" + refresh + form,
             "Authorization: Basic " + Base64EncodeText(ClientId + ":" + ClientSecret, true));
    EXPECT_EQ(r.Status, 200) << form << r.Content;
  }
}

TEST_F(AuthorizationServer, TokenEndpointErrors)
{
  std::string OtherId, OtherSecret;
  ASSERT_TRUE(Server.RegisterApp("other", "https://other.test/cb", OtherId, OtherSecret));
  ASSERT_TRUE(Server.AddToken("Bob's <app>", "a-own", Clock + 60'000, "r-own"));
  const std::string code = Code();
  const std::string wrongSecret = "grant_type=authorization_code&code=" + code +
                                  "&redirect_uri=" + URLEncodeText(Redirect) +
                                  "&client_id=" + ClientId + "&client_secret=guess";
  struct Case {
    const char* Name;
    std::string Body;
    std::string Extra;
    int Status;
    std::string Error;
  };
  const Case cases[] = {
      {"wrong secret", wrongSecret, "", 401, "invalid_client"},
      {"wrong secret by Basic",
       "grant_type=authorization_code&code=" + code + "&redirect_uri=" + URLEncodeText(Redirect),
       "Authorization: Basic " + Base64EncodeText(ClientId + ":guess", true), 401,
       "invalid_client"},
      {"an unregistered client id",
       "grant_type=authorization_code&code=" + code + "&redirect_uri=" + URLEncodeText(Redirect) +
           "&client_id=X&client_secret=" + ClientSecret,
       "", 401, "invalid_client"},
      {"no client credentials",
       "grant_type=authorization_code&code=" + code + "&redirect_uri=" + URLEncodeText(Redirect),
       "", 401, "invalid_client"},
      // RFC 6749 §5.2: a grant issued to another client is invalid_grant, and the other
      // client is not named.
      {"another client's code",
       "grant_type=authorization_code&code=" + code + "&redirect_uri=" + URLEncodeText(Redirect) +
           "&client_id=" + OtherId + "&client_secret=" + OtherSecret,
       "", 400, "invalid_grant"},
      {"another client's code by Basic",
       "grant_type=authorization_code&code=" + code + "&redirect_uri=" + URLEncodeText(Redirect),
       "Authorization: Basic " + Base64EncodeText(OtherId + ":" + OtherSecret, true), 400,
       "invalid_grant"},
      {"another client's refresh token",
       "grant_type=refresh_token&refresh_token=r-own&client_id=" + OtherId +
           "&client_secret=" + OtherSecret,
       "", 400, "invalid_grant"},
      // RFC 6749 §4.1.3: the authorization request named its redirect_uri, so the exchange
      // must name it too.
      {"redirect_uri left out",
       "grant_type=authorization_code&code=" + code + "&client_id=" + ClientId +
           "&client_secret=" + ClientSecret,
       "", 400, "invalid_grant"},
      {"unknown code", ExchangeBody("0123"), "", 400, "invalid_grant"},
      {"no code", "grant_type=authorization_code", "", 400, "invalid_request"},
      {"no grant type", "code=" + code, "", 400, "invalid_request"},
      {"other grant type", "grant_type=password&username=a", "", 400, "unsupported_grant_type"},
      {"unknown refresh token",
       "grant_type=refresh_token&refresh_token=abc&client_id=" + ClientId +
           "&client_secret=" + ClientSecret,
       "", 400, "invalid_grant"},
      // RFC 6749 §3.2: each parameter once, whichever value comes first.
      {"the secret twice, the right one first", ExchangeBody(code) + "&client_secret=WRONG", "",
       400, "invalid_request"},
      {"the code twice", ExchangeBody(code) + "&code=" + code, "", 400, "invalid_request"},
      {"a name twice in other letter cases", ExchangeBody(code) + "&Client_Secret=x", "", 400,
       "invalid_request"},
      // RFC 6749 §2.3: one way of authenticating per request.
      {"Basic and the secret in the form", ExchangeBody(code),
       "Authorization: Basic " + Base64EncodeText(ClientId + ":" + ClientSecret, true), 400,
       "invalid_request"},
      {"Basic and another client in the form",
       "grant_type=authorization_code&code=" + code + "&redirect_uri=" + URLEncodeText(Redirect) +
           "&client_id=" + OtherId,
       "Authorization: Basic " + Base64EncodeText(ClientId + ":" + ClientSecret, true), 400,
       "invalid_request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const TvxrHTTPOAuth2Reply r = Post("/vxr/oauth2/token", c.Body, c.Extra);
    EXPECT_EQ(r.Status, c.Status);
    EXPECT_EQ(Field(r, "error"), c.Error);
    EXPECT_NE(Field(r, "error_description"), "<none>");
    EXPECT_EQ(r.Content.find(ClientSecret), std::string::npos);
    EXPECT_EQ(r.Content.find(OtherSecret), std::string::npos);
    EXPECT_EQ(r.Content.find("guess"), std::string::npos);
    // No client's id but the one presented.
    if (c.Body.find(ClientId) == std::string::npos) {
      EXPECT_EQ(r.Content.find(ClientId), std::string::npos);
    }
  }
  EXPECT_TRUE(Valid("a-own"));
  // None of them used the code up.
  EXPECT_EQ(Post("/vxr/oauth2/token", ExchangeBody(code)).Status, 200);

  // A body past the bound is refused unread.
  Server.MaxBodySize = 16;
  EXPECT_EQ(Post("/vxr/oauth2/token", ExchangeBody(code)).Status, 400);
}

// RFC 6749 §4.1.2.1: once client and redirect URI are known good, a request the server cannot
// take goes back to the client by redirect, with its state; nothing is kept.
TEST_F(AuthorizationServer, AuthorizationErrorsGoBackByRedirect)
{
  const std::string base = "/vxr/oauth2/auth?client_id=" + ClientId +
                           "&redirect_uri=" + URLEncodeText(Redirect) + "&state=s%261";
  const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  struct Case {
    const char* Name;
    std::string Query;
    std::string Error;
  };
  const Case cases[] = {
      {"response_type token", "&response_type=token", "unsupported_response_type"},
      {"response_type code token", "&response_type=code+token", "unsupported_response_type"},
      {"no response_type", "", "invalid_request"},
      {"empty response_type", "&response_type=", "invalid_request"},
      {"plain challenge",
       "&response_type=code&code_challenge_method=plain&code_challenge=" + verifier,
       "invalid_request"},
      {"challenge without method (plain)", "&response_type=code&code_challenge=" + verifier,
       "invalid_request"},
      {"unknown method",
       "&response_type=code&code_challenge_method=S512&code_challenge=" + verifier,
       "invalid_request"},
      {"challenge too short", "&response_type=code&code_challenge_method=S256&code_challenge=abc",
       "invalid_request"},
      {"challenge with a foreign character",
       "&response_type=code&code_challenge_method=S256&code_challenge=" + verifier + "%2B",
       "invalid_request"},
      {"response_type twice", "&response_type=code&response_type=code", "invalid_request"},
      {"the challenge twice",
       "&response_type=code&code_challenge_method=S256&code_challenge=" + verifier +
           "&code_challenge=" + verifier,
       "invalid_request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const TvxrHTTPOAuth2Reply r = Get(base + c.Query);
    EXPECT_EQ(r.Location.rfind(std::string(Redirect) + "?error=" + c.Error + "&", 0), 0u)
        << r.Location;
    const std::string tail = "&state=s%261";
    EXPECT_TRUE(r.Location.size() > tail.size() &&
                r.Location.compare(r.Location.size() - tail.size(), tail.size(), tail) == 0)
        << r.Location;
  }
  EXPECT_EQ(Server.GetRequests().Count(), 0);
}

// RFC 7636: a code asked for with an S256 challenge is exchanged only with its verifier; a
// code asked for without one is exchanged only without a verifier (RFC 9700 §2.1.1: a verifier
// there tells that the client's challenge was dropped on the way).
TEST_F(AuthorizationServer, PKCEBindsTheCodeToItsVerifier)
{
  // RFC 7636 appendix B.
  const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  const std::string challenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
  struct Case {
    const char* Name;
    std::string Page;      // appended to the page's query
    std::string Exchange;  // appended to the exchange's body
    bool Plain;            // AllowPlainPKCE
    int Status;
  };
  const std::string s256 = "&code_challenge_method=S256&code_challenge=" + challenge;
  std::string wrong = verifier;
  wrong.back() = wrong.back() == 'k' ? 'j' : 'k';
  const Case cases[] = {
      {"S256, its verifier", s256, "&code_verifier=" + verifier, false, 200},
      {"S256, another verifier", s256, "&code_verifier=" + wrong, false, 400},
      {"S256, no verifier", s256, "", false, 400},
      {"S256, the challenge as verifier", s256, "&code_verifier=" + challenge, false, 400},
      {"S256, a short verifier", s256, "&code_verifier=abc", false, 400},
      {"plain allowed, its verifier", "&code_challenge_method=plain&code_challenge=" + verifier,
       "&code_verifier=" + verifier, true, 200},
      {"plain allowed, another verifier", "&code_challenge=" + verifier, "&code_verifier=" + wrong,
       true, 400},
      {"no challenge, a verifier all the same", "", "&code_verifier=" + verifier, false, 400},
      {"no challenge, an empty verifier", "", "&code_verifier=", false, 400},
      {"no challenge, no verifier", "", "", false, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Server.GetOAuth2Options().AllowPlainPKCE = c.Plain;
    const std::string code = Code(PageQuery(URLEncodeText(Redirect), c.Page));
    const TvxrHTTPOAuth2Reply r = Post("/vxr/oauth2/token", ExchangeBody(code) + c.Exchange);
    EXPECT_EQ(r.Status, c.Status) << r.Content;
    if (c.Status != 200) {
      EXPECT_EQ(Field(r, "error"), "invalid_grant");
      // A refusal does not use the code up for the client that holds the right verifier.
      if (c.Plain) continue;
      const std::string right = c.Page.empty() ? "" : "&code_verifier=" + verifier;
      EXPECT_EQ(Post("/vxr/oauth2/token", ExchangeBody(code) + right).Status, 200);
    }
  }
}

// RFC 7636 §4.2: an S256 challenge is 43 base64url characters; a plain one is a verifier, 43 to
// 128 characters. A challenge no verifier can match is refused when it is asked with, not left
// to make a code that can never be exchanged.
TEST_F(AuthorizationServer, ChallengeLengthsByMethod)
{
  struct Case {
    const char* Method;
    size_t Length;
    char Fill;  // the challenge: Length copies of it
    bool Taken;
  };
  const Case cases[] = {
      {"S256", 42, 'A', false},   {"S256", 43, 'A', true},  {"S256", 44, 'A', false},
      {"S256", 128, 'A', false},  {"S256", 43, '_', true},  {"S256", 43, '-', true},
      {"S256", 43, '.', false},   {"S256", 43, '~', false}, {"plain", 42, 'a', false},
      {"plain", 43, 'a', true},   {"plain", 44, '~', true}, {"plain", 128, '.', true},
      {"plain", 129, 'a', false},
  };
  Server.GetOAuth2Options().AllowPlainPKCE = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Method) + " " + std::to_string(c.Length) + " " + c.Fill);
    const TvxrHTTPOAuth2Reply r = Get(
        PageQuery(URLEncodeText(Redirect), std::string("&code_challenge_method=") + c.Method +
                                               "&code_challenge=" + std::string(c.Length, c.Fill)));
    if (c.Taken) {
      EXPECT_EQ(r.Status, 200) << r.Location;
    } else {
      EXPECT_EQ(r.Location, std::string(Redirect) +
                                "?error=invalid_request&error_description=Invalid%20code_"
                                "challenge&state=s%261");
    }
  }
  // A 43-character S256 challenge still binds its code to its verifier alone.
  const std::string verifier(64, 'v');
  const std::string code = Code(PageQuery(
      URLEncodeText(Redirect), "&code_challenge_method=S256&code_challenge=" + S256Of(verifier)));
  EXPECT_EQ(Post("/vxr/oauth2/token", ExchangeBody(code) + "&code_verifier=" + verifier).Status,
            200);
}

// RFC 6749 §4.1.3: redirect_uri is needed at the exchange only when the authorization request
// named it; given all the same, it must be the one the code went to.
TEST_F(AuthorizationServer, RedirectURIAtTheExchangeOnlyWhenTheRequestHadIt)
{
  const std::string query = "/vxr/oauth2/auth?response_type=code&client_id=" + ClientId;
  const std::string bare = "grant_type=authorization_code&client_id=" + ClientId +
                           "&client_secret=" + ClientSecret + "&code=";
  struct Case {
    const char* Name;
    std::string Extra;
    int Status;
  };
  const Case cases[] = {
      {"left out", "", 200},
      {"the registered one", "&redirect_uri=" + URLEncodeText(Redirect), 200},
      {"another", "&redirect_uri=https%3A%2F%2Fx", 400},
      {"empty", "&redirect_uri=", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string code = Code(query);
    EXPECT_EQ(Post("/vxr/oauth2/token", bare + code + c.Extra).Status, c.Status);
  }
}

// One code sent at once on many connections: exactly one exchange gets tokens. Concurrent
// refreshes of one refresh token each get a token of their own, of which the last stays valid.
TEST_F(AuthorizationServer, ConcurrentExchangesAndRefreshesAreOneStepEach)
{
  constexpr int Callers = 16;
  const auto race = [&](const std::string& body) {
    std::vector<TvxrHTTPOAuth2Reply> replies(Callers);
    std::barrier start(Callers);
    std::vector<std::thread> threads;
    for (int i = 0; i < Callers; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        replies[i] = Post("/vxr/oauth2/token", body);
      });
    }
    for (std::thread& t : threads) t.join();
    return replies;
  };
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    int won = 0;
    for (const TvxrHTTPOAuth2Reply& r : race(ExchangeBody(Code()))) {
      if (r.Status == 200) {
        ++won;
      } else {
        EXPECT_EQ(Field(r, "error"), "invalid_grant");
      }
    }
    EXPECT_EQ(won, 1);
  }
  const std::string refresh =
      Field(Post("/vxr/oauth2/token", ExchangeBody(Code())), "refresh_token");
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    std::set<std::string> tokens;
    int valid = 0;
    for (const TvxrHTTPOAuth2Reply& r :
         race("grant_type=refresh_token&refresh_token=" + refresh + "&client_id=" + ClientId +
              "&client_secret=" + ClientSecret)) {
      ASSERT_EQ(r.Status, 200) << r.Content;
      tokens.insert(Field(r, "access_token"));
    }
    EXPECT_EQ(tokens.size(), size_t{Callers});
    for (const std::string& t : tokens) valid += Valid(t) ? 1 : 0;
    EXPECT_EQ(valid, 1);
  }
}

TEST_F(AuthorizationServer, CodesAreSingleUseAndShortLived)
{
  const std::string code = Code();
  TvxrHTTPOAuth2Reply r = Post("/vxr/oauth2/token", ExchangeBody(code));
  ASSERT_EQ(r.Status, 200);
  const std::string access = Field(r, "access_token");
  const std::string refresh = Field(r, "refresh_token");
  // The code again: refused, and what it gave is revoked.
  r = Post("/vxr/oauth2/token", ExchangeBody(code));
  EXPECT_EQ(Field(r, "error"), "invalid_grant");
  EXPECT_FALSE(Valid(access));
  r = Post("/vxr/oauth2/token", "grant_type=refresh_token&refresh_token=" + refresh +
                                    "&client_id=" + ClientId + "&client_secret=" + ClientSecret);
  EXPECT_EQ(Field(r, "error"), "invalid_grant");

  const std::string late = Code();
  Clock += 60'000;
  EXPECT_EQ(Field(Post("/vxr/oauth2/token", ExchangeBody(late)), "error"), "invalid_grant");
}

TEST_F(AuthorizationServer, ExpiredAccessTokenKeepsItsRefreshToken)
{
  TvxrHTTPOAuth2Reply r = Post("/vxr/oauth2/token", ExchangeBody(Code()));
  const std::string access = Field(r, "access_token");
  const std::string refresh = Field(r, "refresh_token");
  Clock += 3'599'000;
  EXPECT_TRUE(Valid(access));
  Clock += 1'000;
  EXPECT_FALSE(Valid(access));
  r = Post("/vxr/oauth2/token", "grant_type=refresh_token&refresh_token=" + refresh +
                                    "&client_id=" + ClientId + "&client_secret=" + ClientSecret);
  ASSERT_EQ(r.Status, 200) << r.Content;
  EXPECT_TRUE(Valid(Field(r, "access_token")));
}

// The bound of pending sign-ins falls on the address that floods: past its own bound it gets
// 429, and a full table makes room from the address that holds most, not from the others.
TEST_F(AuthorizationServer, PendingSignInsAreBoundedPerAddressAndExpire)
{
  Server.GetOAuth2Options().MaxPendingPerAddress = 3;
  Server.GetOAuth2Options().MaxPendingRequests = 5;
  Server.Address = "192.0.2.66";
  std::vector<std::string> flood;
  for (int i = 0; i < 3; ++i) flood.push_back(ShowPage());
  TvxrHTTPOAuth2Reply r = Get(PageQuery());
  EXPECT_EQ(r.Status, 429);
  EXPECT_EQ(HeaderOf(r, "Retry-After"), "600");
  Server.Address = "192.0.2.2";
  const std::string b1 = ShowPage();
  const std::string b2 = ShowPage();
  // Full: the flooding address gives up its oldest for a newcomer.
  Server.Address = "198.51.100.3";
  const std::string c1 = ShowPage();
  EXPECT_EQ(Server.GetRequests().PendingCount(), 5);
  EXPECT_EQ(Server.GetRequests().PendingCount("192.0.2.66"), 2);
  EXPECT_EQ(Server.GetRequests().GetRequestByID(flood[0]), nullptr);
  EXPECT_EQ(SignIn(flood[0]).Status, 404);
  // A request that reaches its tokens no longer counts.
  for (const std::string& id : {b1, b2, c1}) {
    const std::string code = After(SignIn(id).Location, "?code=", 32);
    EXPECT_EQ(Post("/vxr/oauth2/token", ExchangeBody(code)).Status, 200);
  }
  EXPECT_NE(SignIn(flood[1]).Location.find("?code="), std::string::npos);
  EXPECT_EQ(Server.GetRequests().PendingCount(), 2);
  Server.Address = "192.0.2.66";
  ShowPage();
  EXPECT_EQ(Get(PageQuery()).Status, 429);
  Clock += 600'000;
  ShowPage();
  EXPECT_EQ(Server.GetRequests().PendingCount(), 1);
}

// Failed sign-ins: a pending sign-in takes MaxSignInFailures and is then dropped (the browser goes
// back denied); an address takes MaxAddressSignInFailures within the window, then gets 429
// whatever it sends, while other addresses sign in.
TEST_F(AuthorizationServer, FailedSignInsAreBoundedPerRequestAndPerAddress)
{
  TvxrHTTPOAuth2Server_Options& o = Server.GetOAuth2Options();
  o.MaxSignInFailures = 3;
  o.MaxAddressSignInFailures = 5;
  const std::string id = ShowPage();
  EXPECT_EQ(SignIn(id, "wrong1").Status, 404);
  EXPECT_EQ(SignIn(id, "wrong2").Status, 404);
  const TvxrHTTPOAuth2Reply denied = SignIn(id, "wrong3");
  EXPECT_EQ(denied.Location, std::string(Redirect) +
                                 "?error=access_denied&error_description=Too%20many%20failed%20"
                                 "sign-ins&state=s%261");
  // The right password comes too late: the sign-in is gone.
  EXPECT_EQ(SignIn(id).Status, 404);

  // Failures so far: 4 (the unknown id counts); one more reaches the address's bound.
  EXPECT_EQ(SignIn(ShowPage(), "wrong").Status, 404);
  const std::string fresh = ShowPage();
  TvxrHTTPOAuth2Reply r = SignIn(fresh);
  EXPECT_EQ(r.Status, 429);
  EXPECT_EQ(r.Location, "");
  EXPECT_EQ(HeaderOf(r, "Retry-After"), "600");
  // Another address is not held back, nor is an IPv6 neighbour outside the /64.
  for (const char* other : {"192.0.2.2", "2001:db8:0:1::5"}) {
    SCOPED_TRACE(other);
    Server.Address = other;
    EXPECT_NE(SignIn(ShowPage()).Location.find("?code="), std::string::npos);
  }
  // One IPv6 host's other addresses in its /64 count as the same client.
  for (int i = 0; i < 5; ++i) {
    Server.Address = "2001:db8:0:2::" + std::to_string(i + 1);
    SignIn(std::string(64, 'a'));
  }
  Server.Address = "2001:db8:0:2::ff";
  EXPECT_EQ(SignIn(ShowPage()).Status, 429);
  // The window passes: the first address signs in again.
  Server.Address = "192.0.2.1";
  Clock += 600'000;
  EXPECT_NE(SignIn(ShowPage()).Location.find("?code="), std::string::npos);
}

// Guesses at one user name from many addresses: past MaxAccountSignInFailures the name is slowed
// at the address blocks that guessed (one check 1 s after the last counted sign-in, then 2 s,
// 4 s, ... up to MaxAccountDelay; 429 unchecked before), never locked: the owner's right
// password from an address that has not failed gets in at once. An IPv6 block is its /48; the
// name's count ends SignInFailureWindow after its last failure.
TEST_F(AuthorizationServer, AGuessedUserNameIsSlowedNotLocked)
{
  TvxrHTTPOAuth2Server_Options& o = Server.GetOAuth2Options();
  o.MaxAccountSignInFailures = 4;
  o.MaxAccountDelay = 5;
  int checked = 0;
  Server.OnOAuth2Authentication = [&checked](auto*, auto*, const std::string& user,
                                             const std::string& password, bool& ok) {
    ++checked;
    ok = (user == "alice" || user == "bob") && password == "pw d";
  };
  const auto signIn = [&](const std::string& address, const std::string& user,
                          const std::string& password) {
    Server.Address = address;
    return Post("/vxr/oauth2/auth", "request_type=sign-in&username=" + user +
                                        "&password=" + password + "&id=" + ShowPage());
  };
  // Four guesses, each from a /48 of its own, all checked: the fourth slows the name.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(signIn("2001:db8:" + std::to_string(i) + "::1", "alice", "guess").Status, 404);
  }
  EXPECT_EQ(checked, 4);
  struct Step {
    const char* Name;
    int64_t Later;  // ms after the step before
    std::string Address;
    std::string User;
    std::string Password;
    int Status;  // 302: signed in
    std::string RetryAfter;
  };
  const Step steps[] = {
      {"the owner at an address of their own", 0, "192.0.2.77", "alice", "pw+d", 302, ""},
      {"a block that guessed, the right password", 0, "2001:db8:0::1", "alice", "pw+d", 429, "1"},
      {"another /64 of that /48", 0, "2001:db8:0:ffff::9", "alice", "guess", 429, "1"},
      {"a block that guessed, a second later", 1000, "2001:db8:1::1", "alice", "guess", 404, ""},
      {"the next guess waits 2 s", 0, "2001:db8:2::1", "alice", "guess", 429, "2"},
      {"and is checked then", 2000, "2001:db8:2::1", "alice", "guess", 404, ""},
      {"another user name from a block that guessed", 0, "2001:db8:3::1", "bob", "pw+d", 302, ""},
      {"a new address is checked at once", 0, "192.0.2.99", "alice", "guess", 404, ""},
      {"8 s would be next: MaxAccountDelay bounds it", 4000, "2001:db8:0::1", "alice", "pw+d", 429,
       "1"},
      {"the owner at a block that guessed, 5 s on", 1000, "2001:db8:0::1", "alice", "pw+d", 302,
       ""},
      {"which has then not failed for the name", 0, "2001:db8:0::2", "alice", "guess", 404, ""},
      {"the count has ended after the window", 600'000, "2001:db8:1::1", "alice", "guess", 404, ""},
      {"so the next guess is checked at once", 0, "2001:db8:1::1", "alice", "guess", 404, ""},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.Name);
    Clock += step.Later;
    checked = 0;
    const TvxrHTTPOAuth2Reply r = signIn(step.Address, step.User, step.Password);
    if (step.Status == 302) {
      EXPECT_NE(r.Location.find("?code="), std::string::npos) << r.Status << r.Location;
    } else {
      EXPECT_EQ(r.Status, step.Status);
    }
    EXPECT_EQ(HeaderOf(r, "Retry-After"), step.RetryAfter);
    EXPECT_EQ(checked, step.Status == 429 ? 0 : 1);
  }
}

// A brute force across many addresses stays slow: an hour of guesses at one user name, three a
// second, from 1,000 IPv4 addresses and 4,096 IPv6 /64s of one /48 in turn, four at each
// sign-in page. A block gets one check before it has failed for the name; after that the
// name's delay lets one check through per MaxAccountDelay (60 s) at most. The owner signs in
// at once all along.
TEST_F(AuthorizationServer, ABruteForceAcrossManyAddressesStaysSlow)
{
  int guesses = 0;
  int owner = 0;
  Server.OnOAuth2Authentication = [&](auto*, auto*, const std::string&, const std::string& password,
                                      bool& ok) {
    ok = password == "pw d";
    ++(ok ? owner : guesses);
  };
  std::vector<std::string> addresses;
  for (int i = 0; i < 1000; ++i)
    addresses.push_back("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
  for (int i = 0; i < 4096; ++i) addresses.push_back(rtl::Format("2001:db8:7:%x::1", i));
  const auto signIn = [&](const std::string& address, const std::string& password,
                          const std::string& id) {
    Server.Address = address;
    return Post("/vxr/oauth2/auth",
                "request_type=sign-in&username=alice&password=" + password + "&id=" + id);
  };
  const int64_t start = Clock;
  size_t next = 0;
  int attempts = 0;
  std::string page;
  for (int second = 0; second < 3600; ++second) {
    Clock = start + second * 1000LL;
    for (int k = 0; k < 3; ++k, ++attempts) {
      if (attempts % 4 == 0) page = ShowPage();
      signIn(addresses[next++ % addresses.size()], "guess", page);
    }
    if (second % 600 == 300) {
      Server.Address = "192.0.2.200";
      EXPECT_NE(signIn("192.0.2.200", "pw+d", ShowPage()).Location.find("?code="),
                std::string::npos)
          << second;
    }
  }
  EXPECT_EQ(attempts, 10800);
  EXPECT_EQ(owner, 6);
  // 1,001 blocks' first guesses, the 10 before the name was slowed, 6 while its delay grew to
  // 60 s, then one a minute.
  EXPECT_GE(guesses, 1001);
  EXPECT_LE(guesses, 1001 + 10 + 6 + 60);
}

// Each admitted sign-in counts before its check runs, so sign-ins that arrive together pass
// the delay one at a time: one from the same block while the first is being checked meets the
// delay that one set; one from an address of its own is checked all the same.
TEST_F(AuthorizationServer, ASignInCountsBeforeItsCheck)
{
  Server.GetOAuth2Options().MaxAccountSignInFailures = 1;
  const auto signIn = [&](const std::string& address, const std::string& password) {
    Server.Address = address;
    const TvxrHTTPOAuth2Reply r =
        Post("/vxr/oauth2/auth",
             "request_type=sign-in&username=alice&password=" + password + "&id=" + ShowPage());
    return r.Location.find("?code=") != std::string::npos ? 302 : r.Status;
  };
  std::vector<int> during;
  bool inside = false;
  Server.OnOAuth2Authentication = [&](auto*, auto*, const std::string&, const std::string& password,
                                      bool& ok) {
    ok = password == "pw d";
    if (inside) return;
    inside = true;
    for (const char* address : {"2001:db8:5:1::1", "192.0.2.50"})
      during.push_back(signIn(address, "pw+d"));
  };
  EXPECT_EQ(signIn("2001:db8:5::1", "guess"), 404);
  EXPECT_EQ(during, (std::vector<int>{429, 302}));
}

// The user name counts under the very text the sign-in check is given: spellings of the form's
// encoding that give one text count as one name; names the check tells apart (other letter
// cases, a blank after it) are counted apart.
TEST_F(AuthorizationServer, AUserNameCountsAsTheCheckIsGivenIt)
{
  Server.GetOAuth2Options().MaxAccountSignInFailures = 2;
  std::vector<std::string> given;
  Server.OnOAuth2Authentication = [&given](auto*, auto*, const std::string& user,
                                           const std::string&, bool& ok) {
    given.push_back(user);
    ok = false;
  };
  const auto guess = [&](const std::string& user) {
    Server.Address = "2001:db8:9::1";
    return Post("/vxr/oauth2/auth",
                "request_type=sign-in&username=" + user + "&password=guess&id=" + ShowPage())
        .Status;
  };
  struct Case {
    const char* Name;
    std::vector<std::string> Sent;
    std::vector<std::string> Given;
    bool AliceSlowed;
  };
  const Case cases[] = {
      {"the name twice", {"alice", "alice"}, {"alice", "alice"}, true},
      {"encoded spellings of it", {"al%69ce", "%61lice"}, {"alice", "alice"}, true},
      {"other letter cases", {"ALICE", "Alice"}, {"ALICE", "Alice"}, false},
      {"a blank after it", {"alice+", "alice%20"}, {"alice ", "alice "}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Server.GetAccountThrottle().Clear();
    Server.GetAddressFailures().Clear();
    given.clear();
    for (const std::string& user : c.Sent) EXPECT_EQ(guess(user), 404);
    EXPECT_EQ(given, c.Given);
    EXPECT_EQ(guess("alice"), c.AliceSlowed ? 429 : 404);
  }
}

// A stranger who rotates addresses and user names fills no table past its bound (the record
// touched longest ago goes), and records that have run out go first.
TEST_F(AuthorizationServer, SignInRecordsStayBounded)
{
  TvxrHTTPOAuth2SignInFailures& addresses = Server.GetAddressFailures();
  TvxrHTTPOAuth2AccountThrottle& names = Server.GetAccountThrottle();
  addresses.MaxAddresses = 50;
  names.MaxAccounts = 50;
  names.MaxBlocks = 50;
  for (int i = 0; i < 500; ++i) {
    Server.Address = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    EXPECT_EQ(Post("/vxr/oauth2/auth", "request_type=sign-in&username=user" + std::to_string(i) +
                                           "&password=guess&id=" + ShowPage())
                  .Status,
              404);
  }
  EXPECT_EQ(addresses.Count(), 50u);
  EXPECT_EQ(names.AccountCount(), 50u);
  EXPECT_EQ(names.BlockCount(), 50u);
  Clock += int64_t{Server.GetOAuth2Options().AccountBlockMemory} * 1000;
  EXPECT_EQ(SignIn(ShowPage(), "guess").Status, 404);
  EXPECT_EQ(addresses.Count(), 1u);
  EXPECT_EQ(names.AccountCount(), 1u);
  EXPECT_EQ(names.BlockCount(), 1u);
}

// RFC 9700 §2.1.1 and §4.14.2: a public client (no secret) asks with PKCE, and each refresh
// rotates its refresh token; a used one presented again revokes the whole grant.
TEST_F(AuthorizationServer, PublicClientsUsePKCEAndRotateTheirRefreshTokens)
{
  Server.GetApps().AddApp("public", Redirect, "pub", "", 3600, true);
  const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  const std::string page =
      "/vxr/oauth2/auth?response_type=code&client_id=pub&redirect_uri=" + URLEncodeText(Redirect) +
      "&state=p";
  EXPECT_EQ(Get(page).Location, std::string(Redirect) +
                                    "?error=invalid_request&error_description=code_challenge%20"
                                    "required&state=p");
  const std::string code = Code(page +
                                "&code_challenge_method=S256&code_challenge="
                                "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  const std::string exchange =
      "grant_type=authorization_code&client_id=pub&redirect_uri=" + URLEncodeText(Redirect) +
      "&code=" + code;
  EXPECT_EQ(Field(Post("/vxr/oauth2/token", exchange), "error"), "invalid_grant");
  TvxrHTTPOAuth2Reply r = Post("/vxr/oauth2/token", exchange + "&code_verifier=" + verifier);
  ASSERT_EQ(r.Status, 200) << r.Content;
  const auto refresh = [&](const std::string& token) {
    return Post("/vxr/oauth2/token",
                "grant_type=refresh_token&client_id=pub&refresh_token=" + token);
  };
  std::vector<std::string> refreshTokens{Field(r, "refresh_token")};
  std::string access = Field(r, "access_token");
  for (int i = 0; i < 3; ++i) {
    r = refresh(refreshTokens.back());
    ASSERT_EQ(r.Status, 200) << r.Content;
    const std::string next = Field(r, "refresh_token");
    EXPECT_TRUE(IsHex(next, 64)) << next;
    EXPECT_EQ(std::count(refreshTokens.begin(), refreshTokens.end(), next), 0);
    refreshTokens.push_back(next);
    access = Field(r, "access_token");
    EXPECT_TRUE(Valid(access));
  }
  // A used refresh token again: refused, and the grant's live tokens die with it.
  r = refresh(refreshTokens[1]);
  EXPECT_EQ(r.Status, 400);
  EXPECT_EQ(Field(r, "error"), "invalid_grant");
  EXPECT_FALSE(Valid(access));
  EXPECT_EQ(Field(refresh(refreshTokens.back()), "error"), "invalid_grant");
  EXPECT_EQ(Field(refresh(refreshTokens[0]), "error"), "invalid_grant");
}

// A rotated-away refresh token presented again revokes its grant however long ago it was
// rotated away: the grant's live refresh and access tokens die with it. A text that only looks
// like an earlier token of the grant (its check value altered) is refused and revokes nothing.
TEST_F(AuthorizationServer, EveryEarlierRefreshTokenRevokesItsGrant)
{
  Server.GetApps().AddApp("public", Redirect, "pub", "", 3600, true);
  const std::string verifier(64, 'v');
  const auto refresh = [&](const std::string& token) {
    return Post("/vxr/oauth2/token",
                "grant_type=refresh_token&client_id=pub&refresh_token=" + token);
  };
  struct Case {
    const char* Name;
    bool Added;     // the grant given to AddToken, its refresh token of no family
    int Rotations;  // refreshes made before the reuse
    int Age;        // the reused token: this many rotations before the live one
    bool Forged;    // the reused token's last digit altered
  };
  const Case cases[] = {
      {"the one before", false, 3, 1, false},
      {"the first of three", false, 3, 3, false},
      {"16 rotations ago", false, 16, 16, false},
      {"17 rotations ago", false, 17, 17, false},
      {"17 of 40 rotations ago", false, 40, 17, false},
      {"the first of 300", false, 300, 300, false},
      {"the added token, 20 rotations ago", true, 20, 20, false},
      {"a made-up earlier token", false, 20, 18, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::string> tokens;
    std::string access;
    if (c.Added) {
      access = "added-access";
      tokens.push_back("added-refresh");
      ASSERT_TRUE(Server.AddToken("public", access, Clock + 600'000, tokens[0]));
    } else {
      const std::string code =
          Code("/vxr/oauth2/auth?response_type=code&client_id=pub&redirect_uri=" +
               URLEncodeText(Redirect) +
               "&code_challenge_method=S256&code_challenge=" + S256Of(verifier));
      const TvxrHTTPOAuth2Reply r = Post(
          "/vxr/oauth2/token",
          "grant_type=authorization_code&client_id=pub&redirect_uri=" + URLEncodeText(Redirect) +
              "&code=" + code + "&code_verifier=" + verifier);
      ASSERT_EQ(r.Status, 200) << r.Content;
      tokens.push_back(Field(r, "refresh_token"));
      access = Field(r, "access_token");
    }
    for (int i = 0; i < c.Rotations; ++i) {
      const TvxrHTTPOAuth2Reply r = refresh(tokens.back());
      ASSERT_EQ(r.Status, 200) << i << r.Content;
      tokens.push_back(Field(r, "refresh_token"));
      access = Field(r, "access_token");
    }
    EXPECT_EQ(std::set<std::string>(tokens.begin(), tokens.end()).size(), tokens.size());
    std::string reused = tokens[tokens.size() - 1 - static_cast<size_t>(c.Age)];
    if (c.Forged) reused.back() = reused.back() == '0' ? '1' : '0';
    const TvxrHTTPOAuth2Reply r = refresh(reused);
    EXPECT_EQ(r.Status, 400);
    EXPECT_EQ(Field(r, "error"), "invalid_grant");
    if (c.Forged) {
      EXPECT_TRUE(Valid(access));
      EXPECT_EQ(refresh(tokens.back()).Status, 200);
      continue;
    }
    EXPECT_EQ(Field(r, "error_description"), "Refresh Token already used");
    EXPECT_FALSE(Valid(access));
    EXPECT_EQ(Field(refresh(tokens.back()), "error"), "invalid_grant");
  }
}

// Refresh tokens live RefreshTokenLifetime after they were issued or last used; 0 keeps them.
TEST_F(AuthorizationServer, RefreshTokensHaveALifetime)
{
  constexpr int64_t Day = 24 * 3600 * 1000LL;
  struct Case {
    const char* Name;
    int32_t Lifetime;
    std::vector<int64_t> Refreshes;  // days after the last step
    int LastStatus;
  };
  const Case cases[] = {
      {"used within its life each time", 30, {29, 29, 29}, 200},
      {"unused for its whole life", 30, {29, 30}, 400},
      {"no end", 0, {400}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Server.GetOAuth2Options().RefreshTokenLifetime = c.Lifetime * 24 * 3600;
    const std::string refresh =
        Field(Post("/vxr/oauth2/token", ExchangeBody(Code())), "refresh_token");
    TvxrHTTPOAuth2Reply r;
    for (const int64_t days : c.Refreshes) {
      Clock += days * Day;
      r = Post("/vxr/oauth2/token", "grant_type=refresh_token&refresh_token=" + refresh +
                                        "&client_id=" + ClientId +
                                        "&client_secret=" + ClientSecret);
    }
    EXPECT_EQ(r.Status, c.LastStatus) << r.Content;
    if (c.LastStatus != 200) {
      EXPECT_EQ(Field(r, "error"), "invalid_grant");
    }
  }
}

// An address counts by itself (IPv6: its /64); the failures of a user name count by the
// address's block (IPv6: its /48).
TEST(OAuth2AddressKey, IPv6CountsByItsPrefix)
{
  struct Case {
    std::string IP, Address, Block;
  };
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64", "2001:db8:1::/48"},
      {"2001:db8:1:ffff::9", "2001:db8:1:ffff::/64", "2001:db8:1::/48"},
      {"::1", "::/64", "::/48"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OAuth2AddressKey(c.IP), c.Address) << c.IP;
    EXPECT_EQ(OAuth2BlockKey(c.IP), c.Block) << c.IP;
  }
}

TEST_F(AuthorizationServer, TokensAddedRemovedAndEvents)
{
  EXPECT_FALSE(Server.AddToken("nobody", "t1", Clock + 1000, ""));
  EXPECT_FALSE(Server.AddToken("Bob's <app>", "t1", Clock, ""));
  ASSERT_TRUE(Server.AddToken("Bob's <app>", "t1", Clock + 1000, "r1"));
  EXPECT_TRUE(Valid("t1"));
  EXPECT_FALSE(Valid(""));
  EXPECT_FALSE(Server.IsOAuth2TokenValid(nullptr, Lines({"GET / HTTP/1.1"})));

  bool veto = true;
  Server.OnOAuth2AfterValidateAccessToken = [&](auto*, auto*, auto*, bool& valid) {
    if (veto) valid = false;
  };
  EXPECT_FALSE(Valid("t1"));
  veto = false;
  EXPECT_TRUE(Valid("t1"));
  EXPECT_TRUE(Server.RemoveToken("t1"));
  EXPECT_FALSE(Server.RemoveToken("t1"));
  EXPECT_FALSE(Valid("t1"));

  // Cancel in the request event: any token passes and any request counts as handled.
  Server.OnOAuth2BeforeRequest = [](auto*, auto*, auto*, bool& cancel) { cancel = true; };
  EXPECT_TRUE(Valid("anything"));
  TvxrHTTPOAuth2Reply r;
  EXPECT_TRUE(Server.Answer(nullptr, Lines({"GET /other HTTP/1.1"}), nullptr, r));
  EXPECT_EQ(r.Status, 0);
}

TEST_F(AuthorizationServer, WhatItLeavesToTheServer)
{
  TvxrHTTPOAuth2Reply r;
  // favicon.ico: handled, nothing sent.
  EXPECT_TRUE(Server.Answer(nullptr, Lines({"GET /favicon.ico HTTP/1.1"}), nullptr, r));
  EXPECT_EQ(r.Status, 0);
  EXPECT_FALSE(Server.Answer(nullptr, Lines({"GET /vxr/oauth2/token HTTP/1.1"}), nullptr, r));
  EXPECT_FALSE(Server.Answer(nullptr, Lines({"GET /index.html HTTP/1.1"}), nullptr, r));
  Server.GetOAuth2Options().Token.Enabled = false;
  EXPECT_FALSE(Server.Answer(nullptr, Lines({"POST /vxr/oauth2/token HTTP/1.1"}), nullptr, r));
  Server.GetOAuth2Options().Authorization.URL = "/login";
  EXPECT_FALSE(Server.Answer(nullptr, Lines({"GET /vxr/oauth2/auth?a=1 HTTP/1.1"}), nullptr, r));
  const TBytes none;
  EXPECT_TRUE(Server.Answer(nullptr, Lines({":method=GET", ":path=/login?a=1"}), &none, r));
}

// ---------------------------------------------------------------------------------------------
// The provider login

// A login client that answers as it is told.
struct ScriptedClient : IvxrOAuth2LoginClient {
  explicit ScriptedClient(const TvxrHTTPOAuthProvider& provider) : Provider(provider.AuthorizeURL)
  {}
  void SetState(const std::string& aState) override { State = aState; }
  std::string GetAuthorizationURL() override
  {
    return Provider + "?response_type=code&state=" + State;
  }
  bool RequestAccessToken(const std::string& aCode, std::string& aBody,
                          std::string& aMessage) override
  {
    *Codes += aCode + ";";
    aBody = *Body;
    aMessage = "";
    return *Accept;
  }
  std::string Provider, State;
  std::string* Body = nullptr;
  bool* Accept = nullptr;
  std::string* Codes = nullptr;
};

// The provider login with the client address the test says.
class AddressedProvider : public TvxrHTTPComponentServer_OAuth2_Provider {
 public:
  std::string Address = "192.0.2.1";

 protected:
  std::string GetClientAddress(TvxrWSConnection*) override { return Address; }
};

class ProviderLogin : public ::testing::Test {
 protected:
  ProviderLogin()
  {
    Server.NowMs = [this] { return Clock; };
    Server.RegisterProvider("p", "cid", "csecret", "https://p.test/auth", "https://p.test/token",
                            "email", "/login/p", "https://me.test/cb/p");
    Server.GetProviders().GetProvider("p")->ClientFactory = [this](const auto& provider) {
      auto client = std::make_unique<ScriptedClient>(provider);
      client->Body = &Body;
      client->Accept = &Accept;
      client->Codes = &Codes;
      return client;
    };
  }
  // Starts a login: the state and its cookie.
  std::string Start(std::string& cookie)
  {
    TvxrHTTPOAuth2Reply r;
    EXPECT_TRUE(Server.Answer(nullptr, Lines({"GET /login/p HTTP/1.1"}), r));
    const std::string state = After(r.Location, "state=", 64);
    EXPECT_TRUE(IsHex(state, 64)) << r.Location;
    cookie = HeaderOf(r, "Set-Cookie");
    EXPECT_NE(cookie.find("; Secure; HttpOnly; SameSite=Lax"), std::string::npos);
    return state;
  }
  bool Callback(const std::string& query, const std::string& cookie, TvxrHTTPOAuth2Reply& r)
  {
    rtl::StringList headers = Lines({"GET /cb/p?" + query + " HTTP/1.1"});
    if (!cookie.empty()) headers.Add("Cookie: other=1; " + cookie.substr(0, cookie.find(';')));
    return Server.Answer(nullptr, headers, r);
  }

  int64_t Clock = 1'800'000'000'000;
  std::string Body = R"({"access_token":"provider-token","expires_in":"120","scope":"email"})";
  bool Accept = true;
  std::string Codes;
  AddressedProvider Server;
};

TEST_F(ProviderLogin, CookieLines)
{
  struct Case {
    const char* Name;
    std::function<void(TvxrHTTPOAuth2ServerCookies_Options&)> Set;
    std::string Tail;
  };
  const Case cases[] = {
      {"defaults", [](auto&) {}, "; Secure; HttpOnly; Path=/; SameSite=Lax"},
      {"not Secure", [](auto& c) { c.Secure = false; }, "; HttpOnly; Path=/; SameSite=Lax"},
      {"Max-Age", [](auto& c) { c.MaxAge = 3600; },
       "; Secure; HttpOnly; Max-Age=3600; Path=/; SameSite=Lax"},
      {"Max-Age 0 or less", [](auto& c) { c.MaxAge = -5; },
       "; Secure; HttpOnly; Path=/; SameSite=Lax"},
      {"no Path, no SameSite",
       [](auto& c) {
         c.Path.clear();
         c.SameSite.clear();
       },
       "; Secure; HttpOnly"},
      {"all",
       [](auto& c) {
         c.HttpOnly = false;
         c.Domain = "me.test";
         c.Path = "/app";
         c.SameSite = "Strict";
         c.CookieName = "n";
       },
       "; Secure; Domain=me.test; Path=/app; SameSite=Strict"},
  };
  const std::string id(64, 'a');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TvxrHTTPOAuth2ServerProvider_Options options;
    c.Set(options.Cookies);
    Server.SetOAuth2Options(options);
    EXPECT_EQ(Server.GetSetCookieHeader(id),
              "set-cookie: " + options.Cookies.CookieName + "=" + id + c.Tail);
  }
}

TEST_F(ProviderLogin, LoginStoresTheTokenUnderAnIdOfItsOwn)
{
  std::string cookie;
  const std::string state = Start(cookie);
  TvxrHTTPOAuth2Reply r;
  ASSERT_TRUE(Callback("code=c%201&state=" + state, cookie, r));
  EXPECT_EQ(Codes, "c 1;");
  EXPECT_EQ(r.Status, 200);
  const std::string set = HeaderOf(r, "set-cookie");
  const std::string id = After(set, "vxrOAuth2Token=", 64);
  ASSERT_TRUE(IsHex(id, 64)) << set;
  EXPECT_EQ(set, "vxrOAuth2Token=" + id + "; Secure; HttpOnly; Path=/; SameSite=Lax");
  EXPECT_EQ(Server.GetAccessTokenByID(id), "provider-token");
  EXPECT_TRUE(Server.IsOAuth2TokenValid(
      nullptr, Lines({"GET /x HTTP/1.1", "Cookie: vxrOAuth2Token=" + id})));
  EXPECT_TRUE(Server.IsOAuth2TokenValid(nullptr,
                                        Lines({"GET /x HTTP/1.1", "Authorization: Bearer " + id})));
  EXPECT_TRUE(Server.IsOAuth2TokenValid(
      nullptr, Lines({":method=GET", ":path=/x", "cookie=vxrOAuth2Token=" + id})));
  // The provider's own token is no key here.
  EXPECT_FALSE(Server.IsOAuth2TokenValid(
      nullptr, Lines({"GET /x HTTP/1.1", "Authorization: Bearer provider-token"})));
  // The login is over: its state is no longer known.
  EXPECT_FALSE(Callback("code=c&state=" + state, cookie, r));

  Clock += 120'000;
  EXPECT_EQ(Server.GetAccessTokenByID(id), "");
  EXPECT_EQ(Server.GetTokens().Count(), 0);
}

TEST_F(ProviderLogin, CallbackRefusals)
{
  struct Case {
    const char* Name;
    std::string Body;
    bool Accept;
    bool WithCookie;
    int Status;
  };
  const Case cases[] = {
      {"provider refuses", Body, false, true, 401},
      {"no state cookie", Body, true, false, 401},
      {"expires_in 0", R"({"access_token":"t","expires_in":0})", true, true, 401},
      {"expires_in not a number", R"({"access_token":"t","expires_in":"soon"})", true, true, 401},
      {"no access token", R"({"expires_in":60})", true, true, 401},
      {"not JSON", "access_token=t", true, true, 401},
      {"no expires_in: the default life", R"({"access_token":"t"})", true, true, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Body = c.Body;
    Accept = c.Accept;
    std::string cookie;
    const std::string state = Start(cookie);
    TvxrHTTPOAuth2Reply r;
    EXPECT_TRUE(Callback("code=x&state=" + state, c.WithCookie ? cookie : "", r));
    EXPECT_EQ(r.Status, c.Status);
    EXPECT_EQ(Server.GetProviders().GetProvider("p")->GetClients().Count(), 0);
  }
  EXPECT_EQ(Server.GetTokens().Count(), 1);
  // An unknown state: not handled.
  TvxrHTTPOAuth2Reply r;
  EXPECT_FALSE(Callback("code=x&state=unknown", "", r));
  EXPECT_FALSE(Callback("error=access_denied", "", r));
}

// Whatever "expires_in" a provider answers, the login keeps its token for a bounded time or
// refuses it; it never fails on the value (9300000000000000 seconds once overflowed the expiry
// and left the callback without its token).
TEST_F(ProviderLogin, HostileExpiresInGivesABoundedLifeOrARefusal)
{
  constexpr int64_t Longest = 30 * 24 * 3600;  // MaxExpiresIn's default
  struct Case {
    const char* Value;  // the JSON value of "expires_in"; null: the member is left out
    int64_t Life;       // seconds the token is kept; 0: the login is refused
  };
  const Case cases[] = {
      {"120", 120},
      {"\"120\"", 120},
      {nullptr, 3600},
      {"9300000000000000", Longest},
      {"\"9300000000000000\"", Longest},
      {"99999999999999999999999999", Longest},
      {"9223372036854775807", Longest},
      {"2592001", Longest},
      {"-5", 0},
      {"-9300000000000000", 0},
      {"0", 0},
      {"3600.5", 0},
      {"1e400", 0},
      {"\"soon\"", 0},
      {"\"\"", 0},
      {"\" 60\"", 0},
      {"null", 0},
      {"true", 0},
      {"[60]", 0},
      {"{}", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Value != nullptr ? c.Value : "left out");
    Body = R"({"access_token":"pt")" +
           (c.Value != nullptr ? std::string(R"(,"expires_in":)") + c.Value : std::string()) + "}";
    std::string cookie;
    const std::string state = Start(cookie);
    TvxrHTTPOAuth2Reply r;
    ASSERT_TRUE(Callback("code=x&state=" + state, cookie, r));
    if (c.Life == 0) {
      EXPECT_EQ(r.Status, 401);
      continue;
    }
    EXPECT_EQ(r.Status, 200);
    const std::string id = After(HeaderOf(r, "set-cookie"), "vxrOAuth2Token=", 64);
    const auto token = Server.GetTokens().GetTokenByID(id);
    ASSERT_NE(token, nullptr) << id;
    EXPECT_EQ(token->Expires, Clock + c.Life * 1000);
  }
  EXPECT_EQ(Server.GetTokens().Count(), 8);
}

// As with sign-ins, the bound of pending logins falls on the address that floods.
TEST_F(ProviderLogin, PendingLoginsAreBoundedPerAddressAndExpire)
{
  Server.GetOAuth2Options().MaxPendingLoginsPerAddress = 2;
  Server.GetOAuth2Options().MaxPendingLogins = 3;
  std::string cookie1, cookie2, cookie;
  Server.Address = "192.0.2.66";
  const std::string first = Start(cookie1);
  const std::string second = Start(cookie2);
  TvxrHTTPOAuth2Reply r;
  ASSERT_TRUE(Server.Answer(nullptr, Lines({"GET /login/p HTTP/1.1"}), r));
  EXPECT_EQ(r.Status, 429);
  EXPECT_EQ(r.Location, "");
  Server.Address = "192.0.2.2";
  Start(cookie);
  // Full: the flooding address gives up its oldest login for a newcomer.
  Server.Address = "198.51.100.3";
  Start(cookie);
  EXPECT_FALSE(Callback("code=x&state=" + first, cookie1, r));
  ASSERT_TRUE(Callback("code=x&state=" + second, cookie2, r));
  EXPECT_EQ(r.Status, 200);
  Server.GetOAuth2Options().LoginLifetime = 0;
  Server.GetOAuth2Options().MaxPendingLogins = 1;
  Start(cookie);
}

TEST_F(ProviderLogin, TokenChecksAndTheirEvents)
{
  int unknown = 0;
  Server.OnOAuth2ProviderTokenUnknown = [&](auto*, auto*, const std::string&, auto*) { ++unknown; };
  const auto provider = Server.GetProviders().GetProvider("p");
  const auto token = Server.AddToken(provider, "pt", "", Clock + 1000, "");
  ASSERT_NE(token, nullptr);
  EXPECT_EQ(Server.AddToken(provider, "pt", "", Clock, ""), nullptr);

  // A cookie that matches nothing and no Authorization line: unknown twice.
  EXPECT_FALSE(
      Server.IsOAuth2TokenValid(nullptr, Lines({"GET / HTTP/1.1", "Cookie: vxrOAuth2Token=zz"})));
  EXPECT_EQ(unknown, 2);
  unknown = 0;
  EXPECT_FALSE(Server.IsOAuth2TokenValid(nullptr, Lines({"GET / HTTP/1.1"})));
  EXPECT_EQ(unknown, 1);

  // Cancel passes any token text, and only a request that carries one.
  Server.OnOAuth2BeforeRequest = [](auto*, auto*, auto*, bool& cancel) { cancel = true; };
  EXPECT_TRUE(
      Server.IsOAuth2TokenValid(nullptr, Lines({"GET / HTTP/1.1", "Authorization: Bearer x"})));
  EXPECT_FALSE(Server.IsOAuth2TokenValid(nullptr, Lines({"GET / HTTP/1.1"})));
  Server.OnOAuth2BeforeRequest = nullptr;

  // Cookies off: only the bearer form counts.
  Server.GetOAuth2Options().Cookies.Enabled = false;
  EXPECT_FALSE(Server.IsOAuth2TokenValid(
      nullptr, Lines({"GET / HTTP/1.1", "Cookie: vxrOAuth2Token=" + token->ID})));
  EXPECT_TRUE(Server.IsOAuth2TokenValid(
      nullptr, Lines({"GET / HTTP/1.1", "Authorization: Bearer " + token->ID})));

  EXPECT_FALSE(Server.IsPrivateEndpoint("/private"));
  Server.OnOAuth2IsPrivateEndpoint = [](auto*, const std::string& e, bool& p) {
    p = e == "/private";
  };
  EXPECT_TRUE(Server.IsPrivateEndpoint("/private"));
  EXPECT_TRUE(Server.IsPrivateEndpointRequest(Lines({"GET /private HTTP/1.1"})));
  Server.ClearProviders();
  EXPECT_FALSE(Server.IsPrivateEndpointRequest(Lines({"GET /private HTTP/1.1"})));
  EXPECT_TRUE(Server.RemoveToken(token->ID));
  EXPECT_FALSE(Server.RemoveToken(token->ID));
}

TEST_F(ProviderLogin, TheValidEventShapesTheAnswer)
{
  struct Case {
    const char* Name;
    std::function<void(TvxrHTTPOAuth2ProviderResponse&)> Fill;
    int Status;
    std::string Location;
  };
  const Case cases[] = {
      {"redirect wins over an error code",
       [](auto& r) {
         r.RedirectURL = "/home";
         r.ErrorCode = 403;
       },
       0, "/home"},
      {"error code",
       [](auto& r) {
         r.ErrorCode = 403;
         r.Content = "Forbidden";
       },
       403, ""},
      {"page", [](auto& r) { r.Content = "<p>hi</p>"; }, 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Server.OnOAuth2ProviderTokenValid = [&](auto*, auto*, TvxrHTTPOAuth2ProviderToken* token,
                                            TvxrHTTPOAuth2ProviderResponse* response) {
      EXPECT_EQ(token->AccessToken, "provider-token");
      *response = TvxrHTTPOAuth2ProviderResponse();
      c.Fill(*response);
    };
    std::string cookie;
    const std::string state = Start(cookie);
    TvxrHTTPOAuth2Reply r;
    ASSERT_TRUE(Callback("code=x&state=" + state, cookie, r));
    EXPECT_EQ(r.Status, c.Status);
    EXPECT_EQ(r.Location, c.Location);
  }
}

// Without a factory of its own a provider logs in through the library's OAuth 2.0 client: the
// authorization URL carries the provider's settings and a PKCE challenge (S256), the code goes
// with its verifier to the token URL over TLS trusting what HTTPClientOptions says, and the
// answer's token is kept under a new ID.
TEST(ProviderLoginClient, TheLibraryClientExchangesTheCode)
{
  testing::RecordingServer tokenEndpoint(true);
  tokenEndpoint.SetAnswer([](const testing::SeenRequest&, net::HttpResponse& response) {
    response.ContentType = "application/json";
    response.ContentText = R"({"access_token":"at-1","token_type":"Bearer","expires_in":60})";
  });
  struct Case {
    const char* Name;
    bool Trusted;  // the test root in HTTPClientOptions
    int Status;
  };
  const Case cases[] = {{"root given", true, 200}, {"no root", false, 401}};
  std::string challenge;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TvxrHTTPComponentServer_OAuth2_Provider server;
    server.RegisterProvider("p", "cid", "c&s", "https://p.test/auth", tokenEndpoint.URL + "/token",
                            "email", "/login/p", "https://me.test/cb/p");
    // Given through the options' setter: its copy takes the nested client options along.
    TvxrHTTPOAuth2ServerProvider_Options options;
    options.HTTPClientOptions.TLSOptions.VerifyCertificate = true;
    if (c.Trusted)
      options.HTTPClientOptions.TLSOptions.RootCertFile = testing::TLSCertificates::Get().Root();
    server.SetOAuth2Options(options);
    TvxrHTTPOAuth2Reply r;
    ASSERT_TRUE(server.Answer(nullptr, Lines({"GET /login/p HTTP/1.1"}), r));
    const std::string state = After(r.Location, "state=", 64);
    const std::string shown = After(r.Location, "&code_challenge=", 43);
    EXPECT_EQ(r.Location,
              "https://p.test/auth?response_type=code&client_id=cid&redirect_uri=https%3A%2F%2Fme."
              "test%2Fcb%2Fp&scope=email&state=" +
                  state + "&code_challenge=" + shown + "&code_challenge_method=S256");
    if (c.Trusted) challenge = shown;  // the exchange that reaches the token endpoint
    const std::string cookie = HeaderOf(r, "Set-Cookie");
    rtl::StringList callback = Lines({"GET /cb/p?code=k%2B1&state=" + state + " HTTP/1.1"});
    callback.Add("Cookie: " + cookie.substr(0, cookie.find(';')));
    ASSERT_TRUE(server.Answer(nullptr, callback, r));
    EXPECT_EQ(r.Status, c.Status);
    EXPECT_EQ(server.GetTokens().Count(), c.Trusted ? 1 : 0);
    EXPECT_EQ(server.GetProviders().GetProvider("p")->GetClients().Count(), 0);
  }
  const auto seen = tokenEndpoint.Requests();
  ASSERT_EQ(seen.size(), 1u);  // the untrusted exchange stopped at the handshake
  EXPECT_EQ(seen[0].Method, "POST");
  EXPECT_EQ(seen[0].Target, "/token");
  const std::string verifier = After(seen[0].Body, "&code_verifier=", 43);
  EXPECT_EQ(seen[0].Body,
            "grant_type=authorization_code&code=k%2B1&redirect_uri=https%3A%2F%2Fme.test%2Fcb%2Fp"
            "&code_verifier=" +
                verifier + "&client_id=cid&client_secret=c%26s");
  EXPECT_EQ(S256Of(verifier), challenge);
}

// API calls carry the provider's access token of a live ID, added to the caller's lines; an
// unknown or expired ID, or a request without the login cookie, raises and sends nothing.
TEST_F(ProviderLogin, APICallsCarryTheProviderTokenOfALiveID)
{
  testing::RecordingServer api;
  api.SetAnswer([](const testing::SeenRequest& r, net::HttpResponse& response) {
    response.ContentText = r.Method + ":" + r.Body;
  });
  const auto token =
      Server.AddToken(Server.GetProviders().GetProvider("p"), "at&1", "", Clock + 60'000, "");
  ASSERT_TRUE(token);
  const std::string id = token->ID;
  net::HttpRequest browser;
  browser.Cookies = {{"other", "x"}, {"vxrOAuth2Token", id}};
  const rtl::StringList extra = Lines({"X-Trace: t1"});
  const std::string url = api.URL + "/me";
  const std::string body = "{\"a\":1}";
  struct Case {
    const char* Name;
    std::function<std::string()> Call;
    std::string Answer;
  };
  const std::vector<Case> cases = {
      {"Get", [&] { return Server.Get(id, url, &extra); }, "GET:"},
      {"Post", [&] { return Server.Post(id, url, body, &extra); }, "POST:" + body},
      {"Put", [&] { return Server.Put(id, url, body, &extra); }, "PUT:" + body},
      {"Patch", [&] { return Server.Patch(id, url, body, &extra); }, "PATCH:" + body},
      {"Delete", [&] { return Server.Delete(id, url, &extra, &body); }, "DELETE:" + body},
      {"Get by request", [&] { return Server.Get(browser, url, &extra); }, "GET:"},
      {"Post by request", [&] { return Server.Post(browser, url, body, &extra); }, "POST:" + body},
      {"Put by request", [&] { return Server.Put(browser, url, body, &extra); }, "PUT:" + body},
      {"Patch by request", [&] { return Server.Patch(browser, url, body, &extra); },
       "PATCH:" + body},
      {"Delete by request", [&] { return Server.Delete(browser, url, &extra); }, "DELETE:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const size_t before = api.Requests().size();
    EXPECT_EQ(c.Call(), c.Answer);
    const auto seen = api.Requests();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().Headers.Values("Authorization"), std::vector<std::string>{"Bearer at&1"});
    EXPECT_EQ(seen.back().Headers.Value("X-Trace"), "t1");
  }

  std::string fromRequest;
  Server.GetTokenFromRequestInfo(browser, fromRequest);
  EXPECT_EQ(fromRequest, id);
  net::HttpRequest stranger;
  stranger.Cookies = {{"vxrOAuth2Token", std::string(64, 'a')}};
  const size_t sent = api.Requests().size();
  struct Refusal {
    const char* Name;
    std::function<std::string()> Call;
  };
  const std::vector<Refusal> refusals = {
      {"unknown ID", [&] { return Server.Get(std::string(64, 'a'), url); }},
      {"empty ID", [&] { return Server.Post(std::string(), url, body); }},
      {"request with another ID", [&] { return Server.Get(stranger, url); }},
      {"request without the cookie", [&] { return Server.Delete(net::HttpRequest(), url); }},
      {"expired ID",
       [&] {
         Clock += 60'000;
         return Server.Get(id, url);
       }},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.Name);
    EXPECT_THROW(r.Call(), Exception);
  }
  EXPECT_EQ(api.Requests().size(), sent);
}

TEST_F(ProviderLogin, TheRequestCookieCountsOnlyWhileCookiesAreOn)
{
  net::HttpRequest browser;
  browser.Cookies = {{"vxrOAuth2Token", "id1"}};
  std::string token = "stale";
  Server.GetOAuth2Options().Cookies.Enabled = false;
  Server.GetTokenFromRequestInfo(browser, token);
  EXPECT_EQ(token, "");
  Server.GetOAuth2Options().Cookies.Enabled = true;
  Server.GetOAuth2Options().Cookies.CookieName = "login";
  Server.GetTokenFromRequestInfo(browser, token);
  EXPECT_EQ(token, "");
  browser.Cookies.push_back({"login", "id2"});
  Server.GetTokenFromRequestInfo(browser, token);
  EXPECT_EQ(token, "id2");
}

}  // namespace
}  // namespace ferrowire
