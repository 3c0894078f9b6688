// The HTTP path of the WebSocket and HTTP server over loopback: documents under the root and
// paths that try to leave it, the gate (Basic, the registered API), the command events,
// uploads into SaveDirectory, forwarding to another server, sessions and keep-alive.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "lib/endpoints/vxrHTTP_OAuth2_Server.h"
#include "platform/rtl/Crypto.h"
#include "tests/endpoints/HTTPClientTestSupport.h"
#include "tests/endpoints/JWTTestSupport.h"
#include "tests/endpoints/ServerTestSupport.h"
#include "tests/net/NetTestSupport.h"
#include "tests/support/HttpReplies.h"

namespace ferrowire {
namespace {

namespace fs = std::filesystem;
using net::testing::FilesIn;
using net::testing::ReadFile;
using net::testing::TempFolder;
using testing::HttpReply;
using testing::LoopbackServer;
using testing::RawClient;

// Sends raw request bytes on a new connection and reads until the server closes it, within
// timeoutMs.
std::vector<HttpReply> Exchange(uint16_t port, const std::string& request, bool heads = false,
                                int timeoutMs = 10000)
{
  // One connection per call. The whole request is sent at once and the replies are read until the
  // server closes. A connection still open after timeoutMs fails the test and names the request.
  RawClient client(port);
  client.Send(request);
  EXPECT_TRUE(client.ReadToClose(timeoutMs)) << "still open after: " << request;
  return testing::ParseReplies(client.Received, heads);
}

// Exactly one reply is expected. With none, a default HttpReply comes back, so the caller's checks
// fail on its fields instead of indexing an empty vector.
HttpReply One(uint16_t port, const std::string& request, bool head = false, int timeoutMs = 10000)
{
  const auto replies = Exchange(port, request, head, timeoutMs);
  EXPECT_EQ(replies.size(), 1u) << request;
  return replies.empty() ? HttpReply() : replies[0];
}

// Encodes "user:password" as one field line ending in CRLF. The password part may hold colons
// itself, as "alice:se:cret" does below.
std::string Basic(const std::string& userPassword)
{
  return "Authorization: Basic " + rtl::Base64Encode(userPassword) + "\r\n";
}

struct DocumentCase {
  const char* Name;
  std::string Request;
  int Status;
  std::string Body;  // when not empty, the exact body
};

// Each case uses a new connection. A file outside the root holds SECRET, so any reply that leaks
// it is caught whatever its status.
TEST(HTTPPath, DocumentsStayUnderTheRoot)
{
  TempFolder folder;
  fs::create_directories(folder.Path() / "root" / "sub");
  folder.Write("root/a.txt", "alpha");
  folder.Write("root/sub/b.html", "<b>beta</b>");
  folder.Write("secret.txt", "SECRET");
  LoopbackServer s;
  // The root is given with a trailing slash, and GetDocumentRoot below returns it without one.
  s.Server->SetDocumentRoot((folder.Path() / "root").string() + "/");
  s.Server->Charset = "utf-8";
  s.Start();
  EXPECT_EQ(s.Server->GetDocumentRoot(), (folder.Path() / "root").string());

  // Escapes are decoded before the lookup (%61 becomes a), and an absolute-form target is cut down
  // to its path with the query dropped. Every form of leaving the root gets 404: raw or escaped,
  // with slashes or with backslashes. So do a directory, the root itself, a missing file and even
  // /sub/../a.txt, which stays inside.
  const std::vector<DocumentCase> cases = {
      {"File", "GET /a.txt HTTP/1.1\r\nHost: h\r\n\r\n", 200, "alpha"},
      {"Nested", "GET /sub/b.html HTTP/1.1\r\nHost: h\r\n\r\n", 200, "<b>beta</b>"},
      {"Post", "POST /a.txt HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\n\r\nx", 200, "alpha"},
      {"AbsoluteForm", "GET http://h/sub/b.html?x HTTP/1.1\r\nHost: h\r\n\r\n", 200, "<b>beta</b>"},
      {"Escaped", "GET /%61.txt HTTP/1.1\r\nHost: h\r\n\r\n", 200, "alpha"},
      {"DotDot", "GET /../secret.txt HTTP/1.1\r\nHost: h\r\n\r\n", 404, ""},
      {"EscapedDots", "GET /%2e%2e/secret.txt HTTP/1.1\r\nHost: h\r\n\r\n", 404, ""},
      {"EscapedSlash", "GET /..%2fsecret.txt HTTP/1.1\r\nHost: h\r\n\r\n", 404, ""},
      {"Backslashes", "GET /sub/..%5c..%5csecret.txt HTTP/1.1\r\nHost: h\r\n\r\n", 404, ""},
      {"InnerDotDot", "GET /sub/../a.txt HTTP/1.1\r\nHost: h\r\n\r\n", 404, ""},
      {"Nul", "GET /a.txt%00.html HTTP/1.1\r\nHost: h\r\n\r\n", 404, ""},
      {"AbsolutePath",
       "GET /" + (folder.Path() / "secret.txt").string() + " HTTP/1.1\r\nHost: h\r\n\r\n", 404, ""},
      {"Directory", "GET /sub HTTP/1.1\r\nHost: h\r\n\r\n", 404, ""},
      {"Root", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", 404, ""},
      {"Missing", "GET /nothing.txt HTTP/1.1\r\nHost: h\r\n\r\n", 404, ""},
  };
  for (const DocumentCase& c : cases) {
    const HttpReply reply = One(s.Port, c.Request);
    EXPECT_EQ(reply.Status, c.Status) << c.Name;
    if (!c.Body.empty()) {
      EXPECT_EQ(reply.Body, c.Body) << c.Name;
    }
    // Checked for every case, 404s included.
    EXPECT_EQ(reply.Body.find("SECRET"), std::string::npos) << c.Name;
  }
  // The type comes from the extension, with Charset appended.
  EXPECT_EQ(One(s.Port, "GET /a.txt HTTP/1.1\r\nHost: h\r\n\r\n").Fields.Value("Content-Type"),
            "text/plain; charset=utf-8");
  EXPECT_EQ(One(s.Port, "GET /sub/b.html HTTP/1.1\r\nHost: h\r\n\r\n").Fields.Value("Content-Type"),
            "text/html; charset=utf-8");
  // The head flag makes the reply be parsed as a HEAD answer. Content-Length 5 is the size of
  // "alpha".
  const HttpReply head = One(s.Port, "HEAD /a.txt HTTP/1.1\r\nHost: h\r\n\r\n", true);
  EXPECT_EQ(head.Status, 200);
  EXPECT_EQ(head.Fields.Value("Content-Length"), "5");
}

// The root and the content types are read by every request without a lock: a change made
// between two requests of one connection (so on the same serving thread) is seen by the next.
TEST(HTTPPath, RootAndTypeChangesReachTheNextRequest)
{
  // Both folders hold an a.txt with different text, so the body shows which root served a request.
  TempFolder folder;
  fs::create_directories(folder.Path() / "one");
  fs::create_directories(folder.Path() / "two");
  folder.Write("one/a.txt", "first");
  folder.Write("two/a.txt", "second");
  LoopbackServer s;
  s.Server->SetDocumentRoot((folder.Path() / "one").string());
  // Keep-alive lets both requests use one connection, and so one serving thread.
  s.Server->SetKeepAlive(true);
  s.Start();
  EXPECT_EQ(s.Server->GetDocumentRoot(), (folder.Path() / "one").string());

  RawClient client(s.Port);
  const std::string get = "GET /a.txt HTTP/1.1\r\nHost: h\r\n\r\n";
  // A reply is whole once its body (its end) has come.
  const auto replyWith = [&](const std::string& body) {
    // Waits until the given body text appears in everything received so far.
    return client.ReadUntil(
        [&body](const std::string& r) { return r.find(body) != std::string::npos; });
  };
  client.Send(get);
  ASSERT_TRUE(replyWith("first"));
  // Changed only after the first reply has fully arrived; the trailing slash is dropped again.
  s.Server->SetDocumentRoot((folder.Path() / "two").string() + "/");
  EXPECT_EQ(s.Server->GetDocumentRoot(), (folder.Path() / "two").string());
  // Added with a leading dot and in capitals, yet found for "a.txt" and "a.TXT" below, so
  // extensions are matched without case. The other table below adds one without the dot.
  s.Server->GetHTTPServer().GetMimeTable().AddMimeType(".TXT", "text/x-changed");
  client.Send(get);
  ASSERT_TRUE(replyWith("second"));
  const auto replies = testing::ParseReplies(client.Received, false);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].Body, "first");
  // rfind at position 0 checks for a prefix, which leaves room for a charset after the type.
  EXPECT_EQ(replies[0].Fields.Value("Content-Type").rfind("text/plain", 0), 0u);
  EXPECT_EQ(replies[1].Body, "second");
  EXPECT_EQ(replies[1].Fields.Value("Content-Type").rfind("text/x-changed", 0), 0u);

  // Two tables read in turn on one thread each give their own types.
  net::MimeTable other;
  // A table of its own. Asked in turn, each table keeps giving its own type for .txt.
  other.AddMimeType("txt", "text/x-other");
  net::MimeTable& served = s.Server->GetHTTPServer().GetMimeTable();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(other.GetFileMIMEType("/x/A.Txt"), "text/x-other");
    EXPECT_EQ(served.GetFileMIMEType("/x/a.TXT"), "text/x-changed");
    EXPECT_EQ(served.GetFileMIMEType("/x/a.html"), "text/html");
  }
}

// A document larger than the socket takes at once arrives whole, also on a kept connection
// with pipelined requests behind it (each answer in order, exact, the next one after the last
// byte of the file); HEAD gets its length and no body.
TEST(HTTPPath, LargeDocumentArrivesWhole)
{
  TempFolder folder;
  // 24 << 20 is 25,165,824 bytes cycling through 19 letters. The mid file is 300 << 10, 307,200
  // bytes cycling through 23. The different cycles make a misplaced or shifted chunk show in the
  // comparison.
  std::string content(24 << 20, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 19);
  folder.Write("big.txt", content);
  std::string mid(300 << 10, '\0');
  for (size_t i = 0; i < mid.size(); ++i) mid[i] = static_cast<char>('A' + i % 23);
  folder.Write("mid.txt", mid);
  folder.Write("small.txt", "small");
  LoopbackServer s;
  s.Server->SetDocumentRoot(folder.Path().string());
  s.Server->SetKeepAlive(true);
  s.Start();
  // Tens of megabytes take a while under the sanitizers and on a small machine.
  constexpr int Bound = 60000;
  // Bound is in milliseconds, like the timeoutMs of One and Exchange.
  const HttpReply reply =
      One(s.Port, "GET /big.txt HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", false, Bound);
  EXPECT_EQ(reply.Status, 200);
  // EXPECT_TRUE on the comparison keeps megabytes out of the failure message; only the size is
  // printed.
  EXPECT_TRUE(reply.Body == content) << reply.Body.size();

  // Four pipelined requests on one kept connection. Only the last asks to close, so reading to the
  // close collects all four replies.
  const auto replies = Exchange(s.Port,
                                "GET /big.txt HTTP/1.1\r\nHost: h\r\n\r\n"
                                "GET /small.txt HTTP/1.1\r\nHost: h\r\n\r\n"
                                "GET /mid.txt HTTP/1.1\r\nHost: h\r\n\r\n"
                                "GET /big.txt HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
                                false, Bound);
  // A null entry stands for the small file, which is checked by its text.
  const std::vector<const std::string*> bodies = {&content, nullptr, &mid, &content};
  ASSERT_EQ(replies.size(), bodies.size());
  for (size_t i = 0; i < replies.size(); ++i) {
    EXPECT_EQ(replies[i].Status, 200) << i;
    if (bodies[i] != nullptr) {
      EXPECT_TRUE(replies[i].Body == *bodies[i]) << i << ": " << replies[i].Body.size();
    } else {
      EXPECT_EQ(replies[i].Body, "small") << i;
    }
  }

  const HttpReply head =
      One(s.Port, "HEAD /big.txt HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", true);
  EXPECT_EQ(head.Status, 200);
  // The length is that of the whole file, 25,165,824, though no body follows.
  EXPECT_EQ(head.Fields.Value("Content-Length"), std::to_string(content.size()));
  EXPECT_TRUE(head.Body.empty());
}

// Only OnCommandOther is set. A GET falls through to 404, while PATCH and DELETE reach the event,
// which answers 204.
TEST(HTTPPath, CommandEventsAndNothingServes)
{
  LoopbackServer s;
  std::mutex lock;
  std::vector<std::string> seen;
  s.Server->OnCommandOther = [&](net::TcpServerContext* context, net::HttpRequest& request,
                                 net::HttpResponse& response) {
    std::lock_guard guard(lock);
    // Records the command, the document, CommandType as a number and whether a context was passed.
    // The lock guards seen against the test thread reading it.
    seen.push_back(request.Command + " " + request.Document + " " +
                   std::to_string(static_cast<int>(request.CommandType)) +
                   (context != nullptr ? " context" : ""));
    response.ResponseNo = 204;
  };
  s.Start();
  EXPECT_EQ(One(s.Port, "GET /x HTTP/1.1\r\nHost: h\r\n\r\n").Status, 404) << "no OnCommandGet";
  EXPECT_EQ(One(s.Port, "PATCH /p HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nab").Status, 204);
  EXPECT_EQ(One(s.Port, "DELETE /d HTTP/1.1\r\nHost: h\r\n\r\n").Status, 204);
  std::lock_guard guard(lock);
  // GET left no entry: the event is not called for it.
  EXPECT_EQ(seen, (std::vector<std::string>{"PATCH /p 0 context", "DELETE /d 4 context"}));
}

// An API object that answers "/api".
class EchoAPI : public TvxrWSAPI {
 public:
  // Returns false for any document other than /api, so doc.txt below is still served from the
  // root. For /api the reply carries method, query and body, for example "POST k=v body".
  bool DoHTTPRequest(const TvxrHTTPRequest& aRequest, TvxrHTTPResponse& aResponse) override
  {
    if (aRequest.Document != "/api") return false;
    aResponse.Code = 201;
    aResponse.ContentType = "text/plain";
    aResponse.Content = aRequest.Method + " " + aRequest.QueryParams + " " + aRequest.Content;
    return true;
  }
};

// Users are checked against AuthUsers and against the OnAuthentication event; passing either one
// lets the request through.
TEST(HTTPPath, BasicGateThenTheRegisteredAPI)
{
  TempFolder folder;
  folder.Write("doc.txt", "document");
  EchoAPI api;
  LoopbackServer s;
  s.Server->SetDocumentRoot(folder.Path().string());
  s.Server->Authentication.Enabled = true;
  s.Server->Authentication.Basic.Enabled = true;
  // The password holds a colon. Basic "alice:se:cret" passes, so the credentials are split at the
  // first colon.
  s.Server->Authentication.AuthUsers.Add("alice=se:cret");
  s.Server->OnAuthentication = [](TvxrWSConnection*, const std::string& user,
                                  const std::string& password,
                                  bool& ok) { ok = user == "bob" && password == "pw"; };
  s.Server->SetKeepAlive(true);
  s.Server->RegisterAPI(&api);
  s.Start();

  struct Case {
    const char* Name;
    std::string Credentials;
    int Status;
  };
  const std::vector<Case> cases = {
      {"ListedUser", Basic("alice:se:cret"), 200},
      {"UserOfTheEvent", Basic("bob:pw"), 200},
      {"WrongPassword", Basic("alice:secret"), 401},
      {"UnknownUser", Basic("eve:pw"), 401},
      {"NoCredentials", "", 401},
      {"OtherScheme", "Authorization: Bearer abc\r\n", 401},
  };
  // Two pipelined requests. After a 401 the second is never answered, because the connection
  // closes even with keep-alive on.
  for (const Case& c : cases) {
    // A refused request closes the connection even with keep-alive on.
    const auto replies =
        Exchange(s.Port, "GET /doc.txt HTTP/1.1\r\nHost: h\r\n" + c.Credentials +
                             "\r\nGET /doc.txt HTTP/1.1\r\nHost: h\r\nConnection: close\r\n" +
                             c.Credentials + "\r\n");
    ASSERT_FALSE(replies.empty()) << c.Name;
    EXPECT_EQ(replies[0].Status, c.Status) << c.Name;
    if (c.Status == 401) {
      EXPECT_EQ(replies.size(), 1u) << c.Name;
      EXPECT_EQ(replies[0].Fields.Value("WWW-Authenticate"), "Basic realm=\"Ferrowire 2022.6.0\"");
      EXPECT_EQ(replies[0].Body.find("document"), std::string::npos);
    } else {
      EXPECT_EQ(replies.size(), 2u) << c.Name;
      EXPECT_EQ(replies[0].Body, "document");
    }
  }
  // After the gate passes, the registered API answers, and its code, type and body make up the
  // reply.
  const HttpReply answer = One(
      s.Port, "POST /api?k=v HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nConnection: close\r\n" +
                  Basic("alice:se:cret") + "\r\nbody");
  EXPECT_EQ(answer.Status, 201);
  EXPECT_EQ(answer.Fields.Value("Content-Type"), "text/plain");
  EXPECT_EQ(answer.Body, "POST k=v body");
  // Without credentials /api gets 401, so the gate runs before the API.
  EXPECT_EQ(One(s.Port, "GET /api HTTP/1.1\r\nHost: h\r\n\r\n").Status, 401)
      << "the gate comes first";
  s.Server->UnRegisterAPI(&api);
}

// The next reply on a kept connection (a status 0 when the server closed first).
HttpReply NextReply(RawClient& client)
{
  // A reply is whole once its head parses and the bytes after the head reach Content-Length. The
  // "0" put in front makes a missing field read as 0, and "12" becomes "012", which still reads as
  // 12.
  const auto whole = [](const std::string& received) {
    net::HttpHeadParser head(net::HttpHeadParser::Kind::Response, 65536);
    return head.Parse(received) == net::HttpParseResult::Complete &&
           received.size() - head.Consumed >= std::stoul("0" + head.Fields.Value("Content-Length"));
  };
  // A timeout, or a close before a whole reply arrives, gives a default reply with status 0.
  if (!client.ReadUntil(whole)) return {};
  const HttpReply reply = testing::ParseReplies(client.Received).at(0);
  // Cleared so the next call parses only what follows.
  client.Received.clear();
  return reply;
}

// Every request of a kept connection passes the gate on its own, whichever gate: after one
// that passed with its credentials, the next on the connection passes with them again, and
// without them, with forged ones or with a token that has expired since it is refused (401,
// the connection closed).
TEST(HTTPPath, EveryRequestOfAKeptConnectionPassesTheGateOnItsOwn)
{
  TempFolder folder;
  folder.Write("doc.txt", "document");
  constexpr int64_t start = 1'700'000'000;  // seconds since 1970
  // Atomic because the token checks on the server side read the clock that the test moves.
  std::atomic<int64_t> now{start};
  const auto nowMs = [&now] { return now.load() * 1000; };

  // The JWT check takes its time from UnixNow, so moving now expires the token without waiting.
  TvxrHTTPComponentServer_JWT jwt;
  jwt.GetJWTOptions().Algorithms.HS.Secret = testing::JWTTestSecret;
  jwt.UnixNow = [&now] { return now.load(); };
  // The token expires 60 seconds after start.
  const std::string exp = std::to_string(start + 60);
  const std::string token =
      testing::HS256Token(R"({"alg":"HS256","typ":"JWT"})", R"({"sub":"alice","exp":)" + exp + "}");
  // The same token with other claims (sub mallory); it must not pass.
  const std::string forged =
      testing::WithOtherClaims(token, R"({"sub":"mallory","exp":)" + exp + "}");

  TvxrHTTPComponentServer_OAuth2 authorization;
  authorization.NowMs = nowMs;
  std::string clientId;
  std::string clientSecret;
  ASSERT_TRUE(authorization.RegisterApp("app", "https://app.test/cb", clientId, clientSecret));
  // access-1 is valid for 60,000 ms from start. access-2, the forged one, was never added.
  ASSERT_TRUE(authorization.AddToken("app", "access-1", nowMs() + 60'000, ""));

  TvxrHTTPComponentServer_OAuth2_Provider login;
  login.NowMs = nowMs;
  ASSERT_TRUE(login.RegisterProvider("p", "c", "s", "https://p.test/auth", "https://p.test/token",
                                     "", "/login", "https://h.test/cb"));
  // Only /doc.txt is marked private, so it is the path this gate guards.
  login.OnOAuth2IsPrivateEndpoint = [](auto*, const std::string& endpoint, bool& isPrivate) {
    isPrivate = endpoint == "/doc.txt";
  };
  // A provider token valid for 60 seconds. Its ID serves as the bearer token, and 64 letters a
  // serve as the forged one.
  const auto signedIn =
      login.AddToken(login.GetProviders().GetProvider("p"), "pt", "", nowMs() + 60'000, "");
  ASSERT_NE(signedIn, nullptr);

  const auto bearer = [](const std::string& token) {
    return "Authorization: Bearer " + token + "\r\n";
  };
  struct Gate {
    const char* Name;
    std::function<void(TvxrWSHTTPServer&)> Use;
    std::string Valid;
    std::string Forged;
    bool Expires;
  };
  // Basic has no expiry case, since its credentials carry no time.
  const std::vector<Gate> gates = {
      {"JWT", [&](TvxrWSHTTPServer& s) { s.Authentication.JWT.JWT = &jwt; }, bearer(token),
       bearer(forged), true},
      {"OAuth 2.0 server",
       [&](TvxrWSHTTPServer& s) { s.Authentication.OAuth.OAuth2 = &authorization; },
       bearer("access-1"), bearer("access-2"), true},
      {"provider login",
       [&](TvxrWSHTTPServer& s) { s.Authentication.OAuth.OAuth2Provider = &login; },
       bearer(signedIn->ID), bearer(std::string(64, 'a')), true},
      {"Basic",
       [](TvxrWSHTTPServer& s) {
         s.Authentication.Basic.Enabled = true;
         s.Authentication.AuthUsers.Add("alice=pw");
       },
       Basic("alice:pw"), Basic("alice:guess"), false},
  };
  const auto get = [](const std::string& credentials) {
    return "GET /doc.txt HTTP/1.1\r\nHost: h\r\n" + credentials + "\r\n";
  };
  for (const Gate& gate : gates) {
    SCOPED_TRACE(gate.Name);
    LoopbackServer s;
    s.Server->SetDocumentRoot(folder.Path().string());
    s.Server->SetKeepAlive(true);
    s.Server->Authentication.Enabled = true;
    gate.Use(*s.Server);
    s.Start();
    struct Next {
      const char* Name;
      std::string Credentials;
      bool Expire;
      int Status;
    };
    // The expired token last: a store forgets a token it found expired.
    std::vector<Next> nexts = {{"valid again", gate.Valid, false, 200},
                               {"none", "", false, 401},
                               {"forged", gate.Forged, false, 401}};
    if (gate.Expires) nexts.push_back({"expired since", gate.Valid, true, 401});
    for (const Next& next : nexts) {
      SCOPED_TRACE(next.Name);
      // The clock is reset and a new connection is opened for every case, so each one starts from
      // a first request that passes.
      now = start;
      RawClient client(s.Port);
      client.Send(get(gate.Valid));
      const HttpReply first = NextReply(client);
      ASSERT_EQ(first.Status, 200);
      EXPECT_EQ(first.Body, "document");
      // The first reply must keep the connection open, or the second request would test nothing.
      EXPECT_EQ(first.Fields.Value("Connection"), "keep-alive");
      // An hour past start is beyond the 60-second lifetime of every token here.
      if (next.Expire) now = start + 3600;
      client.Send(get(next.Credentials));
      const HttpReply second = NextReply(client);
      EXPECT_EQ(second.Status, next.Status);
      if (next.Status == 401) {
        EXPECT_EQ(second.Body.find("document"), std::string::npos);
        // A refused request also closes the kept connection.
        EXPECT_TRUE(client.ReadToClose());
      }
    }
  }
}

// A multipart body with a field, two files whose names carry directories, and binary bytes.
struct Upload {
  // Binary holds 70,000 bytes followed by a line that starts with the first 8 characters of the
  // boundary, and that line must stay data.
  std::string Boundary = "----fw7MA4YWxk";
  std::string Binary;
  std::string Body;
  Upload()
  {
    for (int i = 0; i < 70000; ++i) Binary += static_cast<char>((i * 7 + i / 256) & 0xff);
    Binary += "\r\n--" + Boundary.substr(0, 8) + "\r\n";
    // A field, then file a named "../../x.bin", then file b named with a Windows path. The last
    // boundary ends with "--".
    Body = "--" + Boundary +
           "\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nholiday\r\n--" + Boundary +
           "\r\nContent-Disposition: form-data; name=\"a\"; filename=\"../../x.bin\"\r\n"
           "Content-Type: application/octet-stream\r\n\r\n" +
           Binary + "\r\n--" + Boundary +
           "\r\nContent-Disposition: form-data; name=\"b\"; filename=\"C:\\Users\\me\\w.txt\"\r\n"
           "\r\nwin\r\n--" +
           Boundary + "--\r\n";
  }
  std::string Request(const std::string& path, const std::string& contentType,
                      const std::string& extra = {}) const
  {
    // Content-Length is the exact body size; extra adds header lines such as credentials.
    return "POST " + path + " HTTP/1.1\r\nHost: h\r\nContent-Type: " + contentType +
           "\r\nContent-Length: " + std::to_string(Body.size()) + "\r\n" + extra + "\r\n" + Body;
  }
};

// Records the upload events in order under Lock, since the server fires them while the test reads
// them.
struct UploadServer {
  explicit UploadServer(TempFolder& folder) : Save(folder.Path() / "save")
  {
    fs::create_directory(Save);
    // Uploaded files are saved as file streams into the save folder.
    s.Server->HTTPUploadFiles.StreamType = pstFileStream;
    s.Server->HTTPUploadFiles.SaveDirectory = Save.string();
    s.Server->OnHTTPUploadReadInput = [this](rtl::Component*, const std::string& name,
                                             const std::string& value) {
      std::lock_guard guard(Lock);
      Events.push_back("field " + name + "=" + value);
    };
    s.Server->OnHTTPUploadAfterSaveFile = [this](rtl::Component* sender, const std::string& name,
                                                 const std::string&) {
      std::lock_guard guard(Lock);
      // Writes "server " in front when the sender is this server, so the events show who reported
      // the file.
      Events.push_back(std::string(sender == s.Server.get() ? "server " : "?") + "saved " + name);
    };
    s.Server->OnCommandGet = [this](net::TcpServerContext*, net::HttpRequest& request,
                                    net::HttpResponse& response) {
      std::lock_guard guard(Lock);
      // PostStream may be absent; when it is present, its bytes are kept for Posted.
      if (request.PostStream) {
        const TBytes bytes = request.PostStream->ReadAllBytes();
        PostBody.assign(bytes.begin(), bytes.end());
      }
      Events.push_back("command");
      response.ContentText = "done";
    };
  }
  std::string Posted()
  {
    std::lock_guard guard(Lock);
    return PostBody;
  }
  std::vector<std::string> TakeEvents()
  {
    std::lock_guard guard(Lock);
    // Returns the events and leaves the list empty for the next step.
    return std::exchange(Events, {});
  }

  fs::path Save;
  std::mutex Lock;
  std::vector<std::string> Events;
  std::string PostBody;
  // Declared last, so destroyed first: the server stops before the Events, Lock and PostBody its
  // callbacks use are gone.
  LoopbackServer s;
};

TEST(HTTPPath, UploadsLandInSaveDirectoryOnly)
{
  TempFolder folder;
  UploadServer u(folder);
  u.s.Start();
  const Upload upload;
  // The boundary arrives quoted, as some clients send it.
  const HttpReply reply = One(
      u.s.Port, upload.Request("/up", "multipart/form-data; boundary=\"" + upload.Boundary + "\""));
  EXPECT_EQ(reply.Status, 200);
  // The field comes first, then each file as it is saved, and the command event only after the
  // whole body.
  EXPECT_EQ(u.TakeEvents(), (std::vector<std::string>{"field title=holiday", "server saved x.bin",
                                                      "server saved w.txt", "command"}));
  EXPECT_EQ(FilesIn(folder.Path()), (std::vector<std::string>{"save/w.txt", "save/x.bin"}));
  EXPECT_EQ(ReadFile((u.Save / "x.bin").string()), upload.Binary);
  EXPECT_EQ(ReadFile((u.Save / "w.txt").string()), "win");
}

TEST(HTTPPath, UploadsKeptRawInMemoryOrRefused)
{
  TempFolder folder;
  UploadServer u(folder);
  // One byte below the 100001 that the request further down announces.
  u.s.Server->MaxUploadSize = 100000;
  const Upload upload;
  const std::string type = "multipart/form-data; boundary=" + upload.Boundary;
  // Settings change while the server is stopped.
  auto restart = [&](int64_t minSize, bool removeBoundaries) {
    u.s.Server->SetActive(false);
    u.s.Server->HTTPUploadFiles.MinSize = minSize;
    u.s.Server->HTTPUploadFiles.RemoveBoundaries = removeBoundaries;
    u.s.Start();
  };

  // Smaller than MinSize: kept in memory, boundaries and all.
  restart(static_cast<int64_t>(upload.Body.size()) + 1, true);
  // MinSize is one byte above the body size, so the body stays in memory, whole, boundaries
  // included.
  EXPECT_EQ(One(u.s.Port, upload.Request("/small", type)).Status, 200);
  EXPECT_EQ(u.Posted(), upload.Body);
  // Nothing was written to disk.
  EXPECT_TRUE(FilesIn(u.Save).empty());

  // Without RemoveBoundaries the temporary file stays, owner-only, holding the raw body.
  restart(0, false);
  // MinSize 0 sends the body to a file, and RemoveBoundaries false leaves that file in place.
  EXPECT_EQ(One(u.s.Port, upload.Request("/raw", type)).Status, 200);
  const auto kept = FilesIn(u.Save);
  ASSERT_EQ(kept.size(), 1u);
  // A 17-character name followed by ".vxr_ps", 24 characters in all.
  EXPECT_EQ(kept[0].size(), 17u + 7u) << kept[0];
  EXPECT_EQ(kept[0].substr(17), ".vxr_ps");
  EXPECT_EQ(ReadFile((u.Save / kept[0]).string()), upload.Body);
  struct stat st {};
  ASSERT_EQ(stat((u.Save / kept[0]).c_str(), &st), 0);
  // Only the owner may read and write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Removed so that the steps below start with an empty folder.
  fs::remove(u.Save / kept[0]);
  restart(0, true);

  // Past MaxUploadSize: 413 at once, before the body.
  RawClient client(u.s.Port);
  // Content-Length 100001 is one past MaxUploadSize and no body is sent, so the 413 must come from
  // the head alone.
  client.Send("POST /big HTTP/1.1\r\nHost: h\r\nContent-Type: " + type +
              "\r\nContent-Length: 100001\r\n\r\n");
  ASSERT_TRUE(client.ReadToClose());
  EXPECT_EQ(testing::ParseReplies(client.Received).at(0).Status, 413);

  // A client that leaves in the middle of its body leaves no temporary file behind.
  {
    RawClient leaving(u.s.Port);
    // Only the first 3000 bytes are sent. Once the temporary file shows up, leaving the block
    // closes the client.
    leaving.Send(upload.Request("/gone", type).substr(0, 3000));
    EXPECT_TRUE(testing::WaitFor([&] { return !FilesIn(u.Save).empty(); }));
  }
  // The temporary file is removed after the client goes.
  EXPECT_TRUE(testing::WaitFor([&] { return FilesIn(u.Save).empty(); }));
  // Only /small and /raw reached the command event; the 413 request and the abandoned one did not.
  EXPECT_EQ(u.TakeEvents(), (std::vector<std::string>{"command", "command"}));
}

// A body larger than the input budget lets one hold in memory is not held there: an upload goes
// into its file, another body into a temporary file of its own; both are served, and nothing
// stays charged.
TEST(HTTPPath, UploadsGoToFilesPastTheInputBudget)
{
  TempFolder folder;
  UploadServer u(folder);
  const Upload upload;
  // The budget is 1000 bytes below the body size, so no Upload body fits in it.
  u.s.Server->Options.MaxBufferedInput = static_cast<int64_t>(upload.Body.size()) - 1000;
  u.s.Start();
  const struct {
    std::string Type;
    int Status;
  } cases[] = {
      {"multipart/form-data; boundary=" + upload.Boundary, 200},
      {"application/octet-stream", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Type);
    EXPECT_EQ(One(u.s.Port, upload.Request("/budget", c.Type)).Status, c.Status);
    // Once a request is served, the server's count of buffered input is back at 0.
    EXPECT_TRUE(testing::WaitFor([&] { return u.s.Server->BufferedInput() == 0; }));
  }
  // Only the two files of the multipart upload remain; the octet-stream body's temporary file is
  // gone.
  EXPECT_EQ(FilesIn(u.Save), (std::vector<std::string>{"w.txt", "x.bin"}));
}

// The gate comes before any upload handling, so a refused body writes no file and fires no event.
TEST(HTTPPath, UploadsTheGateRefusesAreNeverWritten)
{
  TempFolder folder;
  UploadServer u(folder);
  u.s.Server->Authentication.Enabled = true;
  u.s.Server->Authentication.Basic.Enabled = true;
  u.s.Server->Authentication.AuthUsers.Add("alice=pw");
  u.s.Start();
  const Upload upload;
  const std::string type = "multipart/form-data; boundary=" + upload.Boundary;
  EXPECT_EQ(One(u.s.Port, upload.Request("/up", type, Basic("alice:wrong"))).Status, 401);
  EXPECT_EQ(One(u.s.Port, upload.Request("/up", type)).Status, 401);
  // No file at all under the folder, the save folder included.
  EXPECT_TRUE(FilesIn(folder.Path()).empty());
  EXPECT_TRUE(u.TakeEvents().empty());
  // With valid credentials the same upload lands as usual.
  EXPECT_EQ(One(u.s.Port, upload.Request("/up", type, Basic("alice:pw"))).Status, 200);
  EXPECT_EQ(FilesIn(folder.Path()), (std::vector<std::string>{"save/w.txt", "save/x.bin"}));
}

// The server a front server forwards to: it records each request and answers 404 with a body
// and fields of its own.
struct Upstream {
  // Every method gets the same handler, so GET, PUT and PATCH alike are recorded.
  Upstream()
  {
    s.Server->OnCommandGet = [this](net::TcpServerContext*, net::HttpRequest& request,
                                    net::HttpResponse& response) { Answer(request, response); };
    s.Server->OnCommandOther = s.Server->OnCommandGet;
    s.Start();
  }
  void Answer(net::HttpRequest& request, net::HttpResponse& response)
  {
    std::lock_guard guard(Lock);
    // The raw command line and header text, then the body when there is one, make up one record.
    std::string seen = request.RawHTTPCommand + "\n" + request.RawHeaders.Text();
    if (request.PostStream) {
      const TBytes body = request.PostStream->ReadAllBytes();
      seen += "body " + std::string(body.begin(), body.end());
    }
    Requests.push_back(seen);
    // A 404 with a body, fields and a cookie of its own shows which parts of the upstream's answer
    // reach the client.
    response.ResponseNo = 404;
    response.ContentType = "text/plain";
    response.ContentText = "upstream says no";
    response.CustomHeaders.Add("X-Up", "1");
    response.CustomHeaders.Add("ETag", "\"e1\"");
    net::HttpCookie cookie;
    cookie.Name = "u";
    cookie.Value = "1";
    response.Cookies.push_back(cookie);
  }
  std::vector<std::string> Take()
  {
    std::lock_guard guard(Lock);
    return std::exchange(Requests, {});
  }
  // The upstream's loopback URL on the port its server was given.
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(s.Port); }

  std::mutex Lock;
  std::vector<std::string> Requests;
  LoopbackServer s;
};

TEST(HTTPPath, ForwardingCarriesRequestAndAnswer)
{
  Upstream up;
  LoopbackServer front;
  std::mutex lock;
  std::string target;
  std::string document;
  std::vector<std::string> after;
  // Forwards only documents that begin with /fwd. Target and document are read under the lock,
  // since the test changes them between requests.
  front.Server->OnBeforeForwardHTTP = [&](TvxrWSConnection*, net::HttpRequest& request,
                                          TvxrWSServerForwardHTTP& forward) {
    std::lock_guard guard(lock);
    if (request.Document.rfind("/fwd", 0) != 0) return;
    forward.URL = target;
    if (!document.empty()) forward.Document = document;
    forward.Enabled = true;
  };
  // Each forwarding ends here with the code sent back and, on failure, the exception's class.
  front.Server->OnAfterForwardHTTP = [&](TvxrWSConnection*, net::HttpRequest&,
                                         net::HttpResponse& response, const Exception* e) {
    std::lock_guard guard(lock);
    after.push_back(std::to_string(response.ResponseNo) +
                    (e != nullptr ? " " + e->ClassName() : ""));
  };
  front.Start();
  auto setTarget = [&](const std::string& t, const std::string& d = {}) {
    std::lock_guard guard(lock);
    target = t;
    document = d;
  };

  setTarget(up.Url());
  // The escaped path and query must reach the upstream unchanged, along with the Authorization and
  // Cookie fields.
  HttpReply reply =
      One(front.Port,
          "GET /fwd/a%20b?q=1&r=%2F HTTP/1.1\r\nHost: front.test\r\n"
          "Authorization: Bearer tok\r\nCookie: c=2\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(reply.Status, 404);
  EXPECT_EQ(reply.Body, "upstream says no");
  EXPECT_EQ(reply.Fields.Value("Content-Type"), "text/plain");
  EXPECT_EQ(reply.Fields.Values("X-Up"), std::vector<std::string>{"1"});
  EXPECT_EQ(reply.Fields.Values("ETag"), std::vector<std::string>{"\"e1\""});
  EXPECT_EQ(reply.Fields.Values("Set-Cookie"), std::vector<std::string>{"u=1"});
  // The client asked for keep-alive, yet the forwarded reply closes the connection, and keep-alive
  // is not sent upstream.
  EXPECT_EQ(reply.Fields.Values("Connection"), std::vector<std::string>{"close"});
  auto seen = up.Take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].substr(0, seen[0].find('\n')), "GET /fwd/a%20b?q=1&r=%2F HTTP/1.1");
  // The front server adds X-Forwarded-For and X-Forwarded-Host and sets Host to the upstream's own
  // address.
  for (const char* field :
       {"Authorization: Bearer tok", "Cookie: c=2", "X-Forwarded-For: 127.0.0.1",
        "X-Forwarded-Host: front.test", "Host: 127.0.0.1:"}) {
    EXPECT_NE(seen[0].find(field), std::string::npos) << field << "\n" << seen[0];
  }
  EXPECT_EQ(seen[0].find("keep-alive"), std::string::npos);

  // A body is forwarded too; the upstream records it as "body payload".
  reply = One(front.Port, "PUT /fwd/p HTTP/1.1\r\nHost: h\r\nContent-Length: 7\r\n\r\npayload");
  EXPECT_EQ(reply.Status, 404);
  seen = up.Take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].find("body payload"), std::string::npos) << seen[0];

  // Not forwarded: the front server's own path.
  EXPECT_EQ(One(front.Port, "GET /local HTTP/1.1\r\nHost: h\r\n\r\n").Body.find("upstream"),
            std::string::npos);
  // /local does not begin with /fwd, so the event leaves Enabled off, the front server answers
  // alone and the upstream sees nothing.
  EXPECT_TRUE(up.Take().empty());

  // Failures: nobody listening, a plain upstream asked for TLS, a document the application made
  // with a line break.
  setTarget("http://127.0.0.1:" + std::to_string(net::testing::FreePort()));
  // The free port has nobody listening, which gives 500.
  EXPECT_EQ(One(front.Port, "GET /fwd HTTP/1.1\r\nHost: h\r\n\r\n").Status, 500);
  setTarget("https://127.0.0.1:" + std::to_string(up.s.Port));
  EXPECT_EQ(One(front.Port, "GET /fwd HTTP/1.1\r\nHost: h\r\n\r\n").Status, 500);
  // A document holding a line break gets 500 and never reaches the upstream.
  setTarget(up.Url(), "/x\r\nX-Injected: 1");
  EXPECT_EQ(One(front.Port, "GET /fwd HTTP/1.1\r\nHost: h\r\n\r\n").Status, 500);
  setTarget(up.Url());
  // PATCH is not forwarded and gets 501.
  EXPECT_EQ(One(front.Port, "PATCH /fwd HTTP/1.1\r\nHost: h\r\n\r\n").Status, 501);
  // None of the failing requests reached the upstream.
  EXPECT_TRUE(up.Take().empty());
  std::lock_guard guard(lock);
  // Six entries, one per forwarding; /local made none, while the refused PATCH did.
  ASSERT_EQ(after.size(), 6u);
  EXPECT_EQ(after[2], "500 SocketError");
  EXPECT_EQ(after[3].rfind("500 ", 0), 0u) << after[3];  // the TLS handler's error
  // Its class depends on the TLS handler, so only its code is checked before it is removed; the
  // rest must match exactly.
  after.erase(after.begin() + 3);
  EXPECT_EQ(after, (std::vector<std::string>{"404", "404", "500 SocketError", "500 HttpClientError",
                                             "501"}));
}

TEST(HTTPPath, ForwardingToHttpsVerifiesTheUpstream)
{
  testing::RecordingServer up(true);
  // The upstream echoes the target it saw and the X-Forwarded-Host it got, so a 200 body shows
  // that both were carried.
  up.SetAnswer([](const testing::SeenRequest& r, net::HttpResponse& response) {
    response.ContentText = "secure " + r.Target + " " + r.Headers.Value("X-Forwarded-Host");
  });
  const auto& certs = testing::TLSCertificates::Get();
  struct Case {
    const char* Name;
    std::string Host;  // the upstream URL's host
    std::string Root;  // RootCertFile of the forward record
    bool Verify;
    int Status;
  };
  const std::vector<Case> cases = {
      {"TrustedRoot", "localhost", certs.Root(), true, 200},
      {"TrustedRootByAddress", "127.0.0.1", certs.Root(), true, 200},
      // By default only the system's CA bundle is trusted: the test root is not in it.
      {"SystemBundleOnly", "localhost", "", true, 500},
      {"OtherRoot", "localhost", certs.OtherRoot(), true, 500},
      // The certificate names localhost and 127.0.0.1, not 127.0.0.2 (the server listens there).
      {"NameNotInCertificate", "127.0.0.2", certs.Root(), true, 500},
      {"VerificationOff", "localhost", "", false, 200},
  };
  up.Server->SetActive(false);
  up.Server->SetBindings({net::SocketBinding{"127.0.0.1", up.Port, net::IPVersion::IPv4},
                          net::SocketBinding{"127.0.0.2", up.Port, net::IPVersion::IPv4}});
  up.Server->SetActive(true);

  LoopbackServer front;
  std::mutex lock;
  const Case* current = nullptr;
  bool defaultVerifies = false;
  std::vector<std::string> errors;
  front.Server->OnBeforeForwardHTTP = [&](TvxrWSConnection*, net::HttpRequest&,
                                          TvxrWSServerForwardHTTP& forward) {
    std::lock_guard guard(lock);
    // A freshly made record shows the default, which must be verification on.
    defaultVerifies = TvxrWSServerForwardHTTP().GetTLSOptions().VerifyCertificate;
    forward.URL = "https://" + current->Host + ":" + std::to_string(up.Port);
    // An empty RootCertFile leaves only the system's bundle trusted, as the SystemBundleOnly case
    // expects.
    forward.GetTLSOptions().RootCertFile = current->Root;
    forward.GetTLSOptions().VerifyCertificate = current->Verify;
    forward.Enabled = true;
  };
  front.Server->OnAfterForwardHTTP = [&](TvxrWSConnection*, net::HttpRequest&, net::HttpResponse&,
                                         const Exception* e) {
    std::lock_guard guard(lock);
    errors.push_back(e != nullptr ? e->Message : "");
  };
  front.Start();
  // current is set under the lock because the event reads it on the server side.
  for (const Case& c : cases) {
    {
      std::lock_guard guard(lock);
      current = &c;
    }
    const HttpReply reply = One(front.Port, "GET /doc?q=1 HTTP/1.1\r\nHost: front.test\r\n\r\n");
    EXPECT_EQ(reply.Status, c.Status) << c.Name;
    if (c.Status == 200) {
      EXPECT_EQ(reply.Body, "secure /doc?q=1 front.test") << c.Name;
    }
    std::lock_guard guard(lock);
    ASSERT_FALSE(errors.empty()) << c.Name;
    // The after event reports no error exactly when the reply is 200.
    EXPECT_EQ(errors.back().empty(), c.Status == 200) << c.Name << ": " << errors.back();
  }
  EXPECT_TRUE(defaultVerifies);
}

// A stop does not wait on an upstream that does not answer, nor on one that trickles its answer
// byte by byte: the forwarding in flight ends with the connections.
TEST(HTTPPath, StopEndsAForwardingInFlight)
{
  // '\0' gives the silent upstream and 'x' the trickling one, as the trace names say.
  for (const char trickle : {'\0', 'x'}) {
    SCOPED_TRACE(trickle == 0 ? "silent" : "trickling");
    net::testing::StallingPeer upstream("HTTP/1.1 200 OK\r\nX-Slow: ", trickle);
    LoopbackServer front;
    front.Server->OnBeforeForwardHTTP = [&](TvxrWSConnection*, net::HttpRequest&,
                                            TvxrWSServerForwardHTTP& forward) {
      forward.URL = "http://127.0.0.1:" + std::to_string(upstream.Port());
      forward.Enabled = true;
    };
    front.Start();
    RawClient client(front.Port);
    client.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
    // Waiting until the upstream has accepted makes sure the forwarding is in flight before the
    // stop.
    ASSERT_TRUE(net::testing::WaitUntil([&] { return upstream.Accepted() == 1; }));
    // The stop runs on a thread of its own. If it has not ended within the limit, the upstream is
    // closed so that the test can still finish.
    net::testing::Background stopping([&] { front.Server->SetActive(false); });
    EXPECT_TRUE(stopping.EndsWithin(20000, [&] { upstream.Close(); }));
  }
}

TEST(HTTPPath, SessionsAndKeepAlive)
{
  LoopbackServer s;
  // Session state with automatic start gives every request that arrives without a session cookie a
  // new session.
  s.Server->SetSessionState(true);
  s.Server->SetAutoStartSession(true);
  s.Server->SetKeepAlive(true);
  std::mutex lock;
  std::vector<std::string> events;
  s.Server->OnSessionStart = [&](net::HttpSession& session) {
    std::lock_guard guard(lock);
    events.push_back("start " + session.SessionID);
  };
  s.Server->OnSessionEnd = [&](net::HttpSession& session) {
    std::lock_guard guard(lock);
    events.push_back("end " + session.SessionID);
  };
  s.Server->OnCommandGet = [&](net::TcpServerContext*, net::HttpRequest& request,
                               net::HttpResponse& response) {
    response.ContentText = request.Session ? request.Session->SessionID : "none";
  };
  s.Start();
  const auto replies = Exchange(
      s.Port,
      "GET /1 HTTP/1.1\r\nHost: h\r\n\r\nGET /2 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  ASSERT_EQ(replies.size(), 2u) << "both requests on one connection";
  // The second request brought no cookie: a session of its own.
  const std::string id = replies[0].Body;
  // The Set-Cookie value starts with the cookie carrying the first session's ID.
  EXPECT_EQ(replies[0].Fields.Value("Set-Cookie").find("FWSESSIONID=" + id), 0u);
  EXPECT_NE(replies[1].Body, id);
  // Bringing the cookie back gives the same session and no new cookie.
  const HttpReply again = One(s.Port, "GET /3 HTTP/1.1\r\nHost: h\r\nCookie: FWSESSIONID=" + id +
                                          "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(again.Body, id);
  EXPECT_FALSE(again.Fields.Has("Set-Cookie"));
  // Stopping the server ends both sessions, which makes four events in all.
  s.Server->SetActive(false);
  std::lock_guard guard(lock);
  ASSERT_EQ(events.size(), 4u) << "stopping ends both sessions";
  EXPECT_EQ(events[0], "start " + id);
  EXPECT_EQ(events[1], "start " + replies[1].Body);
  // Only the presence of the first session's end is checked, not the order of the two ends.
  EXPECT_NE(std::find(events.begin(), events.end(), "end " + id), events.end());
}

// The list is made once and shared. Eight threads adding links at the same time each find their
// path's entry in it, and a later entry for a path queues behind the first.
TEST(HTTPPath, PushLinksByPathInOneList)
{
  TvxrWSHTTPServer server;
  // Threads that add their first links at once all land in the one list.
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&server, i] {
      server.PushPromiseAddPreLoadLinks("/p" + std::to_string(i),
                                        rtl::StringList{"/s" + std::to_string(i) + ".css"});
    });
  }
  for (std::thread& thread : threads) thread.join();
  TvxrHTTP2PushPromiseList& list = server.GetPushPromiseList();
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(list.GetPushPromiseLinks("/p" + std::to_string(i)).Text(),
              "/s" + std::to_string(i) + ".css\r\n");
  }
  // A second entry for a path waits behind the first.
  server.PushPromiseAddPreLoadLinks("/p0", rtl::StringList{"/a.js", "/b.js"});
  EXPECT_EQ(list.GetPushPromiseLinks("/p0").Text(), "/s0.css\r\n");
  // Each remove drops the front entry for the path, so the queued one comes forward; a second
  // remove leaves nothing.
  server.PushPromiseRemovePreLoadLinks("/p0");
  EXPECT_EQ(list.GetPushPromiseLinks("/p0").Text(), "/a.js\r\n/b.js\r\n");
  server.PushPromiseRemovePreLoadLinks("/p0");
  EXPECT_TRUE(list.GetPushPromiseLinks("/p0").Empty());
  // GetPushPromiseList returns the same list every time.
  EXPECT_EQ(&server.GetPushPromiseList(), &list);
}

}  // namespace
}  // namespace ferrowire
