// The HTTP client over loopback: the verbs and their bodies, protocol errors with status and
// body, answers the client must refuse, TLS with the URL's host checked, the server verified by
// default (also by the TCP and WebSocket clients) with the reason of a refusal, bearer tokens
// from a token component (one Authorization line, failures before anything is sent, a component
// that goes before the client), the masked log, and the API component.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/endpoints/vxrHTTP_API.h"
#include "lib/endpoints/vxrHTTP_Client.h"
#include "lib/endpoints/vxrHTTP_JWT_Client.h"
#include "lib/endpoints/vxrHTTP_OAuth2_Client.h"
#include "lib/endpoints/vxrHTTP_OAuth_Client.h"
#include "lib/endpoints/vxrWebSocket_Client.h"
#include "lib/transport/vxrTCP_Client.h"
#include "platform/net/Socket.h"
#include "tests/endpoints/ClientTestSupport.h"
#include "tests/endpoints/HTTPClientTestSupport.h"
#include "tests/endpoints/JWTTestSupport.h"
#include "tests/transport/SChannelTestSupport.h"

namespace ferrowire {
namespace {

using testing::FakeTokenSource;
using testing::RecordingServer;
using testing::SeenRequest;

// Counts every Authorization value the server saw, not just the first, so a test can tell a
// replaced line from a doubled one: a request carrying both the application's line and the token's
// would count 2.
int AuthorizationLines(const SeenRequest& r)
{
  return static_cast<int>(r.Headers.Values("Authorization").size());
}

// The server echoes method and body back, so the client's return value proves both arrived intact.
// One client serves every verb, so the custom header added once must ride on each request.
TEST(HTTPClient, VerbsCarryTheirBodiesAndErrorsTheirStatus)
{
  RecordingServer s;
  // "/missing" gets a 404 with a body. Anything else echoes "Method:Body", so a POST of "x"
  // returns "POST:x" and a GET returns "GET:".
  s.SetAnswer([](const SeenRequest& r, net::HttpResponse& response) {
    if (r.Target == "/missing") {
      response.ResponseNo = 404;
      response.ContentText = "no such thing";
      return;
    }
    response.ContentText = r.Method + ":" + r.Body;
  });
  TvxrIdHTTP http;
  http.Request.CustomHeaders.Add("X-Trace", "t1");
  struct Case {
    const char* Method;
    std::function<std::string()> Call;
    std::string Answer;
  };
  const std::string body = "a=1&b=\xc3\xa9";  // UTF-8 goes out byte for byte
  // DELETE appears twice because it has a body-less and a body-carrying overload. The first must
  // send an empty body and so answers "DELETE:".
  const std::vector<Case> cases = {
      {"GET", [&] { return http.Get(s.URL + "/x?q=1"); }, "GET:"},
      {"POST", [&] { return http.Post(s.URL + "/x", body); }, "POST:" + body},
      {"PUT", [&] { return http.Put(s.URL + "/x", body); }, "PUT:" + body},
      {"PATCH", [&] { return http.Patch(s.URL + "/x", body); }, "PATCH:" + body},
      {"DELETE", [&] { return http.Delete(s.URL + "/x"); }, "DELETE:"},
      {"DELETE", [&] { return http.Delete(s.URL + "/x", body); }, "DELETE:" + body},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.Call(), c.Answer) << c.Method;
    EXPECT_EQ(http.ResponseCode, 200) << c.Method;
    // The last recorded request is the one the current case just sent.
    const SeenRequest seen = s.Requests().back();
    EXPECT_EQ(seen.Method, c.Method);
    EXPECT_EQ(seen.Headers.Value("X-Trace"), "t1");
    // The test never sets a User-Agent, so this checks the client's own default line.
    EXPECT_EQ(seen.Headers.Value("User-Agent"), "Mozilla/5.0 (Ferrowire 2022.6.0)");
  }
  // The first request was the GET; its target must keep the query string as given.
  EXPECT_EQ(s.Requests().front().Target, "/x?q=1");
  // A non-2xx answer must raise rather than return. ADD_FAILURE records the case where Get
  // returned normally.
  try {
    http.Get(s.URL + "/missing");
    ADD_FAILURE() << "no protocol error";
  } catch (const net::HttpProtocolError& e) {
    // The exception carries the HTTP status as ErrorCode and the answer's body as ErrorMessage.
    EXPECT_EQ(e.ErrorCode, 404);
    EXPECT_EQ(e.ErrorMessage, "no such thing");
  }
}

// A server that writes one canned answer per connection and closes.
struct CannedServer {
  // Listens on a loopback port chosen by the helper and serves from a background thread started in
  // the constructor.
  explicit CannedServer(std::string answer) : Answer(std::move(answer))
  {
    Listener = net::testing::Listen();
    Port = Listener->LocalAddress().Port();
    // Only one connection is ever accepted, so each case needs its own CannedServer and its own
    // single request.
    Thread = std::thread([this] {
      std::unique_ptr<net::Socket> peer = Listener->Accept(10000);
      // With no client within 10 s, Accept yields null and the thread ends without answering.
      if (!peer) return;
      uint8_t buffer[4096];
      if (peer->WaitReadable(10000) == net::Socket::WaitResult::Ready) {
        // One read of up to 4096 bytes drains the request head. It is not parsed: the answer is
        // sent whatever was asked.
        peer->ReceiveNow(buffer, sizeof buffer);  // the request head (small)
      }
      try {
        peer->Send(reinterpret_cast<const uint8_t*>(Answer.data()), Answer.size());
      } catch (const Exception&) {
        // The client may stop reading once it refused the answer.
      }
      peer->Close();
    });
  }
  // Joining here makes each loop iteration wait for its server thread before the next case builds
  // a new one.
  ~CannedServer() { Thread.join(); }
  std::string Answer;
  std::unique_ptr<net::Socket> Listener;
  uint16_t Port = 0;
  std::thread Thread;
};

// Each case sends one raw answer and checks whether the client returns the expected body or raises
// HttpClientError.
TEST(HTTPClient, ReadsTheThreeFramingsAndRefusesBadAnswers)
{
  struct Case {
    const char* Name;
    std::string Answer;
    std::string Body;  // expected body; "!" when the answer must be refused
  };
  // A 70000-byte header value, far past any size this test allows, so the HugeHead case must be
  // refused.
  const std::string big(70000, 'h');
  const std::vector<Case> cases = {
      {"Length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "hello"},
      {"Chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n",
       "hello"},
      {"UntilClose", "HTTP/1.1 200 OK\r\n\r\nhello", "hello"},
      {"LengthAndChunked",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: "
       "chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "!"},
      {"BadStatusLine", "HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n", "!"},
      {"NotHTTP", "SSH-2.0-nothing\r\n\r\n", "!"},
      // An HTTP/2-only server answers with its SETTINGS frame and GOAWAY.
      {"HTTP2Only", std::string("\0\0\0\4\0\0\0\0\0\0\0\x08\7\0\0\0\0\0\0\0\0\0\0\0\1", 26), "!"},
      {"HugeHead", "HTTP/1.1 200 OK\r\nX-Big: " + big + "\r\n\r\n", "!"},
      {"LongChunkLine",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(5000, '0') +
           "5\r\nhello\r\n0\r\n\r\n",
       "!"},
      {"BodyOverLimit", "HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n" + std::string(2000, 'b'),
       "!"},
  };
  for (const Case& c : cases) {
    CannedServer server(c.Answer);
    TvxrIdHTTP http;
    // With a limit of 1000, the 2000-byte BodyOverLimit answer must be refused. The 5-byte "hello"
    // bodies stay well within it.
    http.MaxResponseSize = 1000;
    std::string body;
    bool refused = false;
    try {
      body = http.Get("http://127.0.0.1:" + std::to_string(server.Port) + "/");
    } catch (const net::HttpClientError&) {
      refused = true;
    }
    // "!" is the marker for cases that must raise rather than yield a body.
    if (c.Body == "!") {
      EXPECT_TRUE(refused) << c.Name;
    } else {
      EXPECT_FALSE(refused) << c.Name;
      EXPECT_EQ(body, c.Body) << c.Name;
    }
  }
}

TEST(HTTPClient, TLSChecksTheURLsHostAndIsForgottenByHTTP)
{
  // The true argument makes this recording server speak TLS. The second server stays plain for the
  // handler switch checked below.
  RecordingServer tls(true);
  RecordingServer plain;
  tls.SetAnswer([](const SeenRequest&, net::HttpResponse& r) { r.ContentText = "secure"; });
  plain.SetAnswer([](const SeenRequest&, net::HttpResponse& r) { r.ContentText = "plain"; });
  const auto& certs = testing::TLSCertificates::Get();
  TvxrIdHTTP http;
  // Trusting the test root and verifying means these successes also prove the certificate chain
  // and the host name were checked.
  http.TLSOptions.RootCertFile = certs.Root();
  http.TLSOptions.VerifyCertificate = true;
  const std::string port = std::to_string(tls.Port);
  // The upper-case scheme still selects TLS, so the scheme is matched without regard to case.
  EXPECT_EQ(http.Get("HTTPS://127.0.0.1:" + port + "/"), "secure");
  EXPECT_EQ(http.Get("https://localhost:" + port + "/"), "secure");
  // After an https request the client holds a TLS handler; the plain request that follows drops it
  // again.
  EXPECT_TRUE(http.HasTLSHandler());
  EXPECT_EQ(http.Get(plain.URL + "/"), "plain");
  EXPECT_FALSE(http.HasTLSHandler());

  // The certificate names localhost and 127.0.0.1, not 127.0.0.2; another root trusts nothing.
  tls.Server->SetActive(false);
  // The server must be inactive while its bindings change. The port stays the same, so only the
  // URL's host differs from before.
  tls.Server->SetBindings({net::SocketBinding{"127.0.0.2", tls.Port, net::IPVersion::IPv4}});
  tls.Server->SetActive(true);
  // The certificate names neither this host nor this address, so verification must fail on the
  // name.
  EXPECT_ANY_THROW(http.Get("https://127.0.0.2:" + port + "/"));
  TvxrIdHTTP other;
  other.TLSOptions.RootCertFile = certs.OtherRoot();
  other.TLSOptions.VerifyCertificate = true;
  tls.Server->SetActive(false);
  tls.Server->SetBindings({net::SocketBinding{"127.0.0.1", tls.Port, net::IPVersion::IPv4}});
  tls.Server->SetActive(true);
  EXPECT_ANY_THROW(other.Get("https://127.0.0.1:" + port + "/"));
}

// Server certificates a client must refuse, made once beside the test set with the test
// leaf's key: a self-signed one, one issued by the test root that has expired, and one issued
// by the test root for another host. The first two name localhost and 127.0.0.1.
class RefusedCertificates {
 public:
  // Built on first call behind a function-local static, so the openssl runs happen once and later
  // calls return the same files.
  static const RefusedCertificates& Get()
  {
    static const RefusedCertificates* set = new RefusedCertificates;
    return *set;
  }
  std::string SelfSigned() const { return File("self-signed.pem"); }
  std::string Expired() const { return File("expired.pem"); }
  std::string OtherHost() const { return File("other-host.pem"); }

 private:
  // All three certificates reuse the test leaf's key, so each can be served with certs.Key() next
  // to it.
  RefusedCertificates()
  {
    const testing::TLSCertificates& certs = testing::TLSCertificates::Get();
    const std::string names = "subjectAltName=DNS:localhost,IP:127.0.0.1";
    // "-x509 -new" signs the request with its own key, giving a self-signed certificate valid for
    // 2 days with both names.
    testing::RunOpenSSL({"req", "-x509", "-new", "-key", certs.Key(), "-subj", "/CN=localhost",
                         "-days", "2", "-addext", names, "-out", SelfSigned()});
    // One signing request serves both issued certificates below; they differ only in validity and
    // extensions.
    testing::RunOpenSSL(
        {"req", "-new", "-key", certs.Key(), "-subj", "/CN=localhost", "-out", File("leaf.csr")});
    // The extension file is rewritten on each call, so the two issues must run one after the
    // other, as they do.
    const auto issue = [&](const std::string& days, const std::string& ext,
                           const std::string& out) {
      Folder_.Write("ext", ext + "\n");
      // -CAcreateserial lets openssl create the serial file the root has none of.
      testing::RunOpenSSL({"x509", "-req", "-in", File("leaf.csr"), "-CA", certs.Root(), "-CAkey",
                           certs.File("root.key"), "-CAcreateserial", "-days", days, "-extfile",
                           File("ext"), "-out", out});
    };
    issue("-1", names, Expired());  // its end lies before its start: expired from the outset
    issue("2", "subjectAltName=DNS:other.test,IP:127.0.0.9", OtherHost());
  }
  std::string File(const std::string& name) const { return (Folder_.Path() / name).string(); }

  // Holds the generated PEM and CSR files; every path above goes through File.
  net::testing::TempFolder Folder_;
};

// What a failed call raised, "" when it did not raise.
std::string FailureOf(const std::function<void()>& call)
{
  // Only Exception-derived errors are caught. The result joins class and message, e.g.
  // "EIdOSSLConnectError: The server's certificate was refused: self-signed certificate".
  try {
    call();
  } catch (const Exception& e) {
    return e.ClassName() + ": " + e.Message;
  }
  return {};
}

TEST(HTTPClient, TLSVerifiesTheServerByDefaultAndSaysWhyItRefuses)
{
  const testing::TLSCertificates& certs = testing::TLSCertificates::Get();
  const RefusedCertificates& refused = RefusedCertificates::Get();
  // s_server answers a GET with a status page (-www).
  testing::OpenSSLServer good({"-www"});
  // Each refusing server pairs one refused certificate with the leaf key that certificate was made
  // from.
  testing::OpenSSLServer selfSigned(refused.SelfSigned(), certs.Key(), {"-www"});
  testing::OpenSSLServer expired(refused.Expired(), certs.Key(), {"-www"});
  testing::OpenSSLServer otherHost(refused.OtherHost(), certs.Key(), {"-www"});

  // Every client's TLS settings verify unless told not to (the OAuth token requests go through
  // the HTTP client with the OAuth component's settings).
  EXPECT_TRUE(TvxrIdHTTP().TLSOptions.VerifyCertificate);
  // The API client and the OAuth2 component expose their TLS settings through different members,
  // so each default is read where that type keeps it.
  EXPECT_TRUE(TvxrHTTPAPI_client().GetTLSOptions().VerifyCertificate);
  EXPECT_TRUE(TvxrHTTPComponentClient_OAuth2().HTTPClientOptions.TLSOptions.VerifyCertificate);
  EXPECT_TRUE(TvxrWebSocketClient().TLSOptions.VerifyCertificate);

  const std::string root = certs.Root();
  struct Case {
    const char* Name;
    const testing::OpenSSLServer& Server;
    std::string Host;
    std::string RootCertFile;  // trusted besides the system's bundle
    bool Verify;
    std::string Refusal;  // "" when the request goes through
  };
  // An empty RootCertFile leaves only the system's bundle. Verify false is the only way a case
  // turns checking off.
  const Case cases[] = {
      {"trusted through RootCertFile, by name", good, "localhost", root, true, ""},
      {"trusted through RootCertFile, by address", good, "127.0.0.1", root, true, ""},
      {"the system's bundle alone does not hold the test root", good, "localhost", "", true,
       "unable to get local issuer certificate"},
      {"self-signed", selfSigned, "localhost", root, true, "self-signed certificate"},
      {"expired", expired, "localhost", root, true, "certificate has expired"},
      {"another host's, by name", otherHost, "localhost", root, true, "host name mismatch"},
      {"another host's, by address", otherHost, "127.0.0.1", root, true, "IP address mismatch"},
      {"switched off: self-signed", selfSigned, "localhost", "", false, ""},
      {"switched off: expired, another host", otherHost, "localhost", "", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TvxrIdHTTP http;
    http.TLSOptions.RootCertFile = c.RootCertFile;
    // Verification is only ever switched off here, never on, so the verifying cases also prove
    // that true is the default.
    if (!c.Verify) http.TLSOptions.VerifyCertificate = false;
    std::string body;
    const std::string failure = FailureOf([&] {
      body = http.Get("https://" + c.Host + ":" + std::to_string(c.Server.Port()) + "/");
    });
    if (c.Refusal.empty()) {
      EXPECT_EQ(failure, "");
      // A successful case must return the s_server status page. The first 200 bytes are shown when
      // it does not.
      EXPECT_NE(body.find("s_server"), std::string::npos) << body.substr(0, 200);
    } else {
      // The expected text is the fixed prefix plus the verifier's reason, and the class name pins
      // the exception type.
      EXPECT_EQ(failure, "EIdOSSLConnectError: The server's certificate was refused: " + c.Refusal);
    }
  }

  // The TCP and WebSocket clients refuse the same way, through their exception events.
  class TcpClient : public TvxrTCPCLient_Base {
   public:
    // A minimal subclass whose destructor calls DoDestroy before the base part is destroyed.
    ~TcpClient() override { DoDestroy(); }
  };
  // Returns the connect result and the collected errors, e.g. "0 The server's certificate was
  // refused: self-signed certificate". std::to_string turns the bool into "0" or "1".
  const auto tcpFailure = [&](bool verify) {
    TcpClient tcp;
    tcp.SetNotifyEvents(neNoSync);
    // The exception handler writes errors and the lambda reads them at the end, both under this
    // lock.
    std::mutex lock;
    std::string errors;
    tcp.OnException = [&](TvxrTCPConnection*, const Exception& e) {
      std::lock_guard guard(lock);
      errors += e.Message;
    };
    tcp.Host = "localhost";
    tcp.Port = selfSigned.Port();
    tcp.TLS = true;
    if (!verify) tcp.TLSOptions.VerifyCertificate = false;
    const bool connected = tcp.Connect(5000);
    // Disconnecting before the read under lock lets any pending exception event be recorded first.
    tcp.Disconnect(5000);
    std::lock_guard guard(lock);
    return std::to_string(connected) + " " + errors;
  };
  EXPECT_EQ(tcpFailure(true), "0 The server's certificate was refused: self-signed certificate");
  // With verification off only the connect result is checked; what errors holds is left open.
  EXPECT_EQ(tcpFailure(false).substr(0, 2), "1 ");

  testing::ClientEvents events;
  TvxrWebSocketClient ws;  // after its recorder: it goes first, joining its threads
  ws.SetNotifyEvents(neNoSync);
  events.Attach(ws);
  // The test root is trusted here, so expiry is the only reason the WebSocket client can refuse.
  ws.SetURL("wss://localhost:" + std::to_string(expired.Port()) + "/");
  ws.TLSOptions.RootCertFile = root;
  EXPECT_FALSE(ws.Connect(5000));
  EXPECT_TRUE(events.Has("exception The server's certificate was refused: certificate has expired"))
      << events.All();
}

TEST(HTTPClient, TLSThroughTheSystemProvider)
{
  RecordingServer tls(true);
  tls.SetAnswer([](const SeenRequest&, net::HttpResponse& r) { r.ContentText = "secure"; });
  const std::string port = std::to_string(tls.Port);
  // TestCertStores works on the current user's Root store, and TrustTestRoot adds the test root to
  // it.
  testing::TestCertStores stores;

  // The provider trusts what the current user's Root store holds: nothing yet.
  TvxrIdHTTP http;
  // iohSChannel selects the system provider, which ignores RootCertFile and trusts only the
  // stores.
  http.TLSOptions.IOHandler = iohSChannel;
  http.TLSOptions.VerifyCertificate = true;
  EXPECT_ANY_THROW(http.Get("https://localhost:" + port + "/"));
  stores.TrustTestRoot();
  EXPECT_EQ(http.Get("https://localhost:" + port + "/"), "secure");
  // Both the name and the address in the certificate pass once the root is trusted.
  EXPECT_EQ(http.Get("https://127.0.0.1:" + port + "/"), "secure");
  // The name checked is the URL's host: the certificate does not name 127.0.0.2.
  tls.Server->SetActive(false);
  // Same rebinding as the OpenSSL test, so the provider must also check the URL's host.
  tls.Server->SetBindings({net::SocketBinding{"127.0.0.2", tls.Port, net::IPVersion::IPv4}});
  tls.Server->SetActive(true);
  EXPECT_ANY_THROW(http.Get("https://127.0.0.2:" + port + "/"));

  // Switching engines on a client that already made a handler takes effect at once: OpenSSL
  // without the test root refuses the server the provider trusted.
  tls.Server->SetActive(false);
  tls.Server->SetBindings({net::SocketBinding{"127.0.0.1", tls.Port, net::IPVersion::IPv4}});
  tls.Server->SetActive(true);
  EXPECT_EQ(http.Get("https://localhost:" + port + "/"), "secure");
  http.TLSOptions.IOHandler = iohOpenSSL;
  // With the other root, OpenSSL's refusal proves the switched engine, not the old handler, ran
  // the request.
  http.TLSOptions.RootCertFile = testing::TLSCertificates::Get().OtherRoot();
  EXPECT_ANY_THROW(http.Get("https://localhost:" + port + "/"));
}

TEST(HTTPClient, BearerTokensFromAJWTComponent)
{
  RecordingServer s;
  TvxrHTTPComponentClient_JWT jwt;
  testing::ConfigureJWTClient(jwt, jwtHS256);
  // With RefreshTokenAfter at 1, the 1100 ms sleep makes the third request carry a newly signed
  // token while the first two share one.
  jwt.GetJWTOptions().RefreshTokenAfter = 1;
  std::atomic<int> applicationTokens{0};
  // Counts the application's own handler, which must still run while the client sits in front of
  // it.
  jwt.OnAuthToken = [&](TvxrHTTPComponent_Base*, const std::string&, const std::string&,
                        const std::string&) { ++applicationTokens; };
  {
    TvxrIdHTTP http;
    http.Authentication.Token.JWT = &jwt;
    // A line of the application's own is replaced, not doubled.
    http.Request.CustomHeaders.Add("Authorization", "Bearer stale");
    http.Get(s.URL + "/1");
    http.Get(s.URL + "/2");
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    http.Get(s.URL + "/3");
    // Three requests, each with exactly one Authorization line starting "Bearer ey", so the
    // application's "Bearer stale" never survives.
    const auto seen = s.Requests();
    ASSERT_EQ(seen.size(), 3u);
    for (const SeenRequest& r : seen) {
      EXPECT_EQ(AuthorizationLines(r), 1) << r.Target;
      EXPECT_EQ(r.Headers.Value("Authorization").rfind("Bearer ey", 0), 0u) << r.Target;
    }
    // Within the refresh window the same token is reused rather than signed again.
    EXPECT_EQ(seen[0].Headers.Value("Authorization"), seen[1].Headers.Value("Authorization"));
    EXPECT_EQ(applicationTokens, 2) << "signed once, then again after RefreshTokenAfter";
  }
  // The client is gone: the application's handler is the component's again.
  jwt.Start();
  // Start signs again with no client attached, so the count reaches 3 only through the restored
  // handler.
  EXPECT_EQ(applicationTokens, 3);
}

TEST(HTTPClient, NoTokenMeansNoRequest)
{
  RecordingServer s;
  struct Case {
    const char* Name;
    std::function<void(FakeTokenSource&)> Start;
    std::string Error;
  };
  // Failures read "Error <code>. <description>", e.g. Fail("invalid_client", "Bad secret") gives
  // "Error invalid_client. Bad secret". An empty token counts as none and times out like silence.
  const std::vector<Case> cases = {
      {"Error", [](FakeTokenSource& f) { f.Fail("invalid_client", "Bad secret"); },
       "Error invalid_client. Bad secret"},
      {"ErrorFromAnotherThread",
       [](FakeTokenSource& f) { std::thread([&f] { f.Fail("e", "late"); }).join(); },
       "Error e. late"},
      {"Silence", [](FakeTokenSource&) {}, "Error Token Timeout. No token arrived in time"},
      {"EmptyToken", [](FakeTokenSource& f) { f.Deliver(""); },
       "Error Token Timeout. No token arrived in time"},
  };
  for (const Case& c : cases) {
    FakeTokenSource source;
    source.OnStart = c.Start;
    TvxrIdHTTP http;
    http.Authentication.Token.OAuth = &source;
    // A ReadTimeout of 200 keeps the silent and empty cases short before they time out.
    http.Authentication.Token.ReadTimeout = 200;
    try {
      http.Get(s.URL + "/x");
      ADD_FAILURE() << c.Name << ": sent";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message, c.Error) << c.Name;
    }
  }
  // None of the four failing cases reached the server: the request is abandoned before sending.
  EXPECT_TRUE(s.Requests().empty());

  // A renewed token replaces the line; the next request carries the new one only.
  FakeTokenSource source;
  // The first token arrives from another thread, yet the first request still waits for it and
  // carries it.
  source.OnStart = [](FakeTokenSource& f) { std::thread([&f] { f.Deliver("first"); }).join(); };
  TvxrIdHTTP http;
  http.Authentication.Token.OAuth = &source;
  http.Get(s.URL + "/a");
  // A token pushed by the component outside any request replaces the client's stored one without
  // restarting the source, so Starts stays 1.
  source.Deliver("second");
  http.Get(s.URL + "/b");
  const auto seen = s.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Headers.Value("Authorization"), "Bearer first");
  EXPECT_EQ(seen[1].Headers.Value("Authorization"), "Bearer second");
  EXPECT_EQ(AuthorizationLines(seen[1]), 1);
  EXPECT_EQ(source.Starts, 1);
}

// A token component destroyed before the client: the client forgets it, its next request fails
// without being sent, and a component set anew is used again. Run for both kinds of component.
TEST(HTTPClient, TokenComponentMayGoFirst)
{
  RecordingServer s;
  struct Case {
    const char* Name;
    // Make hands back ownership through the common base. Set casts to the concrete type to fill
    // the matching field.
    std::function<std::unique_ptr<TvxrHTTPComponentClientAuthToken_Base>()> Make;
    std::function<void(TvxrIdHTTP&, TvxrHTTPComponentClientAuthToken_Base*)> Set;
  };
  const std::vector<Case> cases = {
      {"OAuth",
       [] {
         auto f = std::make_unique<FakeTokenSource>();
         f->OnStart = [](FakeTokenSource& source) { source.Deliver("short-lived"); };
         return std::unique_ptr<TvxrHTTPComponentClientAuthToken_Base>(std::move(f));
       },
       [](TvxrIdHTTP& http, TvxrHTTPComponentClientAuthToken_Base* c) {
         // The cast holds because Make built a FakeTokenSource for this case.
         http.Authentication.Token.OAuth = static_cast<TvxrHTTPComponentClient_OAuth*>(c);
       }},
      {"JWT",
       [] {
         auto jwt = std::make_unique<TvxrHTTPComponentClient_JWT>();
         testing::ConfigureJWTClient(*jwt, jwtHS256);
         return std::unique_ptr<TvxrHTTPComponentClientAuthToken_Base>(std::move(jwt));
       },
       [](TvxrIdHTTP& http, TvxrHTTPComponentClientAuthToken_Base* c) {
         http.Authentication.Token.JWT = static_cast<TvxrHTTPComponentClient_JWT*>(c);
       }},
  };
  for (const Case& c : cases) {
    auto http = std::make_unique<TvxrIdHTTP>();
    auto component = c.Make();
    c.Set(*http, component.get());
    // This request carries a token, so the component was bound before it is destroyed.
    http->Get(s.URL + "/bound");
    // Destroying the component clears both token fields and the stored token, as checked below.
    component.reset();
    EXPECT_EQ(http->Authentication.Token.OAuth, nullptr) << c.Name;
    EXPECT_EQ(http->Authentication.Token.JWT, nullptr) << c.Name;
    EXPECT_TRUE(http->GetAuthToken().empty()) << c.Name;
    // Two rounds show the refusal repeats rather than happening once.
    for (int round = 0; round < 2; ++round) {
      try {
        http->Get(s.URL + "/gone");
        ADD_FAILURE() << c.Name << ": sent after its token component went";
      } catch (const Exception& e) {
        EXPECT_EQ(e.Message, "Error Token Unavailable. The token component was destroyed")
            << c.Name;
      }
    }

    // Another component set: requests carry its tokens; the client goes first and gives the
    // component its application handler back.
    auto next = c.Make();
    int applicationTokens = 0;
    next->OnAuthToken = [&](TvxrHTTPComponent_Base*, const std::string&, const std::string&,
                            const std::string&) { ++applicationTokens; };
    c.Set(*http, next.get());
    http->Get(s.URL + "/next");
    EXPECT_EQ(applicationTokens, 1) << c.Name;
    // The client goes first. The next Start reaches the application's handler directly, raising
    // the count from 1 to 2.
    http.reset();
    next->Start();
    EXPECT_EQ(applicationTokens, 2) << c.Name;
  }
  // One given to SetAuthentication is watched before its first request.
  TvxrIdHTTP http;
  auto unused = std::make_unique<FakeTokenSource>();
  TvxrIdHTTPAuthentication_Options options;
  options.Token.OAuth = unused.get();
  // The pointer arrives through SetAuthentication rather than the field, and the component dies
  // before any request uses it.
  http.SetAuthentication(options);
  unused.reset();
  EXPECT_EQ(http.Authentication.Token.OAuth, nullptr);
  // Neither this request nor the refused ones appear among the targets below.
  EXPECT_THROW(http.Get(s.URL + "/never"), Exception);

  std::vector<std::string> targets;
  for (const SeenRequest& r : s.Requests()) {
    targets.push_back(r.Target);
    EXPECT_EQ(AuthorizationLines(r), 1) << r.Target;
  }
  // Each case sends "/bound" and "/next", OAuth first, then JWT; every one of them carried exactly
  // one Authorization line.
  EXPECT_EQ(targets, (std::vector<std::string>{"/bound", "/next", "/bound", "/next"}));
}

TEST(HTTPClient, LogMasksSecrets)
{
  struct Case {
    std::string In;
    std::string Out;
  };
  // Header names match in any case. A form or query field named code, or client_secret, is masked
  // up to the next & or space. JSON token values are masked even with an escaped quote inside.
  // barcode and zipcode stay, since only whole names match.
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nAuthorization: Bearer abc.def\r\nHost: h\r\n",
       "GET / HTTP/1.1\r\nAuthorization: ***\r\nHost: h\r\n"},
      {"proxy-authorization: Basic eHk=\r\n", "proxy-authorization: ***\r\n"},
      {"grant_type=authorization_code&code=a%26b&client_secret=s3&redirect_uri=x",
       "grant_type=authorization_code&code=***&client_secret=***&redirect_uri=x"},
      {"GET /?state=1&code=xyz HTTP/1.1", "GET /?state=1&code=*** HTTP/1.1"},
      {R"({"access_token": "t\"k", "token_type":"Bearer","refresh_token":"r1"})",
       R"({"access_token": "***", "token_type":"Bearer","refresh_token":"***"})"},
      {"barcode=1&zipcode=2", "barcode=1&zipcode=2"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskHTTPSecrets(c.In), c.Out) << c.In;

  RecordingServer s;
  net::testing::TempFolder folder;
  TvxrIdHTTP http;
  http.LogOptions.FileName = (folder.Path() / "http.log").string();
  // Turning logging on installs the log intercept and turning it off removes it, as the two checks
  // below show.
  http.SetLog(true);
  http.Request.CustomHeaders.Add("Authorization", "Basic c2VjcmV0");
  // The logged exchange holds the Authorization header and the code field. The log must show the
  // request, keep x=1 and hide both secrets.
  http.Post(s.URL + "/token", "code=topsecret&x=1");
  EXPECT_TRUE(http.HasLogIntercept());
  http.SetLog(false);
  EXPECT_FALSE(http.HasLogIntercept());
  const std::string log = net::testing::ReadFile((folder.Path() / "http.log").string());
  EXPECT_NE(log.find("Sent "), std::string::npos);
  EXPECT_NE(log.find("x=1"), std::string::npos);
  EXPECT_EQ(log.find("topsecret"), std::string::npos);
  EXPECT_EQ(log.find("c2VjcmV0"), std::string::npos);
}

TEST(HTTPAPI, ErrorsGoToTheHandlerOrTheCaller)
{
  RecordingServer s;
  s.SetAnswer([](const SeenRequest& r, net::HttpResponse& response) {
    if (r.Target == "/missing") {
      response.ResponseNo = 404;
      response.ContentText = "Not here";
      return;
    }
    response.ContentText = r.Method + " " + r.Headers.Value("X-Key") + " " + r.Body;
  });
  TvxrHTTPAPI_client api;
  // The API client's TLS settings default to tls1_2.
  EXPECT_EQ(api.GetTLSOptions().Version, tls1_2);
  rtl::StringList headers;
  headers.Add("X-Key: k1");
  // Headers are optional. With nullptr no X-Key is sent, so the echo has an empty key between two
  // spaces, e.g. "POST  b".
  EXPECT_EQ(api.Get(s.URL + "/a", &headers), "GET k1 ");
  EXPECT_EQ(api.Post(s.URL + "/a", "b", nullptr), "POST  b");
  EXPECT_EQ(api.Put(s.URL + "/a", "c", &headers), "PUT k1 c");
  EXPECT_EQ(api.Patch(s.URL + "/a", "d", nullptr), "PATCH  d");
  const std::string body = "e";
  // The body is passed by pointer. The two-argument call sends none, so only the spaces remain.
  EXPECT_EQ(api.Delete(s.URL + "/a", nullptr, &body), "DELETE  e");
  EXPECT_EQ(api.Delete(s.URL + "/a"), "DELETE  ");

  // With no handler set, the protocol error reaches the caller.
  EXPECT_THROW(api.Post(s.URL + "/missing", "x"), net::HttpProtocolError);
  std::string seen;
  api.OnHTTPAPIException = [&](TvxrHTTPComponent_Base*, const Exception& e) { seen = e.Message; };
  // Once a handler is set, the same error goes to it instead and the call returns "".
  EXPECT_EQ(api.Post(s.URL + "/missing", "x"), "");
  // The handler's message ends with the answer's body after ". ".
  EXPECT_TRUE(rtl::EndsText(seen, ". Not here")) << seen;
  seen.clear();
  // Nothing listens on a free port, so this connection failure also goes to the handler instead of
  // the caller.
  EXPECT_EQ(api.Get("http://127.0.0.1:" + std::to_string(net::testing::FreePort()) + "/"), "");
  EXPECT_FALSE(seen.empty());
}

}  // namespace
}  // namespace ferrowire
