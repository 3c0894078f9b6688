// The HTTP path of the WebSocket and HTTP server against outside peers over loopback: curl
// (documents by every method, paths that try to leave the document root, multipart uploads,
// Basic credentials, a 2 GiB upload refused before it is sent), python's http.server and node's
// http and https servers as the upstreams of forwarding, over HTTP/1.1 and HTTP/2.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/endpoints/vxrHTTP_JWT_Client.h"
#include "lib/endpoints/vxrHTTP_JWT_Server.h"
#include "lib/endpoints/vxrWebSocket_Server.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/Crypto.h"
#include "platform/rtl/Text.h"
#include "tests/endpoints/JWTTestSupport.h"
#include "tests/endpoints/ServerTestSupport.h"
#include "tests/interop/WSInteropSupport.h"
#include "tests/net/NetTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/HttpReplies.h"
#include "tests/transport/TLSTestSupport.h"

namespace ferrowire {
namespace {

namespace fs = std::filesystem;
using net::testing::FilesIn;
using net::testing::ReadFile;
using net::testing::TempFolder;
using testing::HttpReply;
using testing::LoopbackServer;

const std::string Python = "/usr/bin/python3";
const std::string Dir = std::string(FERROWIRE_SOURCE_DIR) + "/tests/interop/";

// The protocol curl speaks to the server: HTTP/1.1, or HTTP/2 with prior knowledge.
enum class Wire { Http1, Http2 };

// Runs curl with -i and returns its last reply; the output after the reply (a -w text) goes to
// trailer.
HttpReply Curl(Wire wire, uint16_t port, const std::string& path, std::vector<std::string> args,
               std::string* trailer = nullptr, bool head = false)
{
  std::vector<std::string> argv = {
      "curl", "-s",         "-S", wire == Wire::Http2 ? "--http2-prior-knowledge" : "--http1.1",
      "-i",   "--max-time", "60"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("http://127.0.0.1:" + std::to_string(port) + path);
  std::string output;
  const int rc = testing::RunProgram(argv, {}, output, 90000);
  EXPECT_EQ(rc, 0) << path << ": " << output;
  if (trailer != nullptr) {
    const size_t mark = output.rfind("\n@@");
    if (mark != std::string::npos) {
      *trailer = output.substr(mark + 3);
      output.erase(mark);
    }
  }
  if (wire == Wire::Http2 && output.rfind("HTTP/2 ", 0) == 0) {
    // curl shows an HTTP/2 status as "HTTP/2 200 "; the reply parser reads HTTP/1.1 heads,
    // whose bodies need a length (HTTP/2 ends them with the stream).
    output.replace(0, 7, "HTTP/1.1 ");
    const size_t end = output.find("\r\n\r\n");
    if (!head && end != std::string::npos &&
        rtl::LowerCase(output.substr(0, end)).find("\r\ncontent-length:") == std::string::npos) {
      output.insert(end, "\r\nContent-Length: " + std::to_string(output.size() - end - 4));
    }
  }
  const auto replies = testing::ParseReplies(output, head);
  return replies.empty() ? HttpReply() : replies.back();
}

HttpReply Curl(uint16_t port, const std::string& path, std::vector<std::string> args,
               std::string* trailer = nullptr, bool head = false)
{
  return Curl(Wire::Http1, port, path, std::move(args), trailer, head);
}

std::string RandomBytes(size_t size, unsigned seed)
{
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xff);
  return bytes;
}

// A server over a document root with a secret file beside it; PUT stores a document and DELETE
// removes one (names without directories). HTTP/2 is on for the HTTP/2 cases.
struct DocumentServer {
  explicit DocumentServer(Wire wire = Wire::Http1)
  {
    s.Server->HTTP2Options.Enabled = wire == Wire::Http2;
    fs::create_directories(Root);
    fs::create_directories(Save);
    Folder.Write("root/index.txt", "the index");
    Folder.Write("secret.txt", "SECRET");
    s.Server->SetDocumentRoot(Root.string());
    s.Server->HTTPUploadFiles.StreamType = pstFileStream;
    s.Server->HTTPUploadFiles.SaveDirectory = Save.string();
    s.Server->OnCommandGet = [](net::TcpServerContext*, net::HttpRequest&,
                                net::HttpResponse& response) { response.ResponseNo = 404; };
    s.Server->OnCommandOther = [this](net::TcpServerContext*, net::HttpRequest& request,
                                      net::HttpResponse& response) {
      const std::string name = request.Document.substr(1);
      if (name.empty() || name.find_first_of("/\\") != std::string::npos || name == "..") {
        response.ResponseNo = 400;
      } else if (request.CommandType == net::HttpCommandType::Put) {
        const TBytes body = request.PostStream ? request.PostStream->ReadAllBytes() : TBytes();
        Folder.Write("root/" + name, std::string(body.begin(), body.end()));
        response.ResponseNo = 201;
      } else if (request.CommandType == net::HttpCommandType::Delete) {
        response.ResponseNo = fs::remove(Root / name) ? 204 : 404;
      }
    };
  }

  TempFolder Folder;
  fs::path Root = Folder.Path() / "root";
  fs::path Save = Folder.Path() / "save";
  LoopbackServer s;
};

// The curl cases run over both protocols.
class HttpPathCurl : public ::testing::TestWithParam<Wire> {
 protected:
  HttpReply Curl(uint16_t port, const std::string& path, std::vector<std::string> args,
                 std::string* trailer = nullptr, bool head = false)
  {
    return ferrowire::Curl(GetParam(), port, path, std::move(args), trailer, head);
  }
};

TEST_P(HttpPathCurl, DocumentsByEveryMethod)
{
  DocumentServer d(GetParam());
  d.s.Start();
  const uint16_t port = d.s.Port;
  HttpReply r = Curl(port, "/index.txt", {});
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, "the index");
  r = Curl(port, "/index.txt", {"-I"}, nullptr, true);
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Fields.Value("Content-Length"), "9");
  EXPECT_EQ(Curl(port, "/index.txt", {"--data-binary", "x"}).Body, "the index");

  const std::string binary = RandomBytes(300000, 1);
  d.Folder.Write("upload.bin", binary);
  EXPECT_EQ(Curl(port, "/new.bin", {"-T", (d.Folder.Path() / "upload.bin").string()}).Status, 201);
  r = Curl(port, "/new.bin", {});
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, binary);
  EXPECT_EQ(r.Fields.Value("Content-Type"), "application/octet-stream");
  EXPECT_EQ(Curl(port, "/new.bin", {"-X", "DELETE"}).Status, 204);
  EXPECT_EQ(Curl(port, "/new.bin", {}).Status, 404);
}

// A small document is served from memory; its file is looked at again once a second has passed
// on the cache's clock since the last look: a changed file is then served new, a deleted one
// gets 404. The bytes are the file's exactly, over several DATA frames on HTTP/2.
// Documents the cache keeps (small ones, read whole) follow their files: the content served is
// the file's as last looked at, at most a second of the cache's clock old, and a file deleted
// is no longer served. Larger ones (kept open over HTTP/2, opened per request over HTTP/1.1,
// which sends them from the page cache) follow them at once.
TEST_P(HttpPathCurl, CachedDocumentsFollowTheirFiles)
{
  const bool http2 = GetParam() == Wire::Http2;
  const struct {
    const char* Name;
    size_t First, Second;
    bool Kept;  // read into the cache (else, over HTTP/2, kept open)
  } cases[] = {{"small", 40000, 50000, true}, {"large", 200000, 300000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::atomic<uint64_t> now{1000000};
    DocumentServer d(GetParam());
    rtl::SmallFileCache& cache = d.s.Server->GetDocumentCache();
    // The wall clock a minute ahead: files written now count as settled, so they are kept.
    cache.SetClocks([&now] { return now.load(); }, [] { return rtl::UnixNow() + 60; });
    const std::string first = RandomBytes(c.First, 2);
    const std::string second = RandomBytes(c.Second, 3);
    // What the cache did so far: files read whole, files opened to be kept open.
    const auto done = [&] { return std::make_pair(cache.Reads(), cache.Opens()); };
    const auto times = [&](uint64_t n) {
      return c.Kept ? std::make_pair(n, uint64_t{0}) : std::make_pair(uint64_t{0}, http2 ? n : 0);
    };
    d.Folder.Write("root/doc.bin", first);
    d.s.Start();
    const uint16_t port = d.s.Port;
    for (int i = 0; i < 2; ++i) {
      const HttpReply r = Curl(port, "/doc.bin", {});
      EXPECT_EQ(r.Status, 200);
      EXPECT_TRUE(r.Body == first) << r.Body.size();
    }
    HttpReply head = Curl(port, "/doc.bin", {"-I"}, nullptr, true);
    EXPECT_EQ(head.Fields.Value("Content-Length"), std::to_string(c.First));
    EXPECT_EQ(done(), times(1));

    d.Folder.Write("root/doc.bin", second);
    now += 999;
    if (c.Kept) {
      EXPECT_TRUE(Curl(port, "/doc.bin", {}).Body == first);
    }
    now += 1;
    HttpReply r = Curl(port, "/doc.bin", {});
    EXPECT_EQ(r.Status, 200);
    EXPECT_TRUE(r.Body == second) << r.Body.size();
    EXPECT_EQ(done(), times(2));

    fs::remove(d.Root / "doc.bin");
    now += 999;
    if (c.Kept) {
      EXPECT_TRUE(Curl(port, "/doc.bin", {}).Body == second);
    }
    now += 1;
    EXPECT_EQ(Curl(port, "/doc.bin", {}).Status, 404);
    EXPECT_EQ(Curl(port, "/doc.bin", {}).Status, 404);
  }
}

TEST_P(HttpPathCurl, NeverLeavesTheDocumentRoot)
{
  DocumentServer d(GetParam());
  d.s.Start();
  const std::string secret = (d.Folder.Path() / "secret.txt").string();
  const std::vector<std::string> paths = {
      "/../secret.txt",   "/%2e%2e/secret.txt", "/..%2fsecret.txt",        "/%2e%2e%2fsecret.txt",
      "/.%2e/secret.txt", "/..%5csecret.txt",   "/index.txt%00",           "/%00",
      "/" + secret,       "//" + secret,        "/%2f" + secret.substr(1), "/../root/../secret.txt",
  };
  for (const std::string& path : paths) {
    const HttpReply r = Curl(d.s.Port, path, {"--path-as-is"});
    EXPECT_EQ(r.Status, 404) << path;
    EXPECT_EQ(r.Body.find("SECRET"), std::string::npos) << path;
  }
}

TEST_P(HttpPathCurl, UploadsLandInSaveDirectoryExactly)
{
  DocumentServer d(GetParam());
  std::mutex lock;
  std::vector<std::string> fields;
  d.s.Server->OnHTTPUploadReadInput = [&](rtl::Component*, const std::string& name,
                                          const std::string& value) {
    std::lock_guard guard(lock);
    fields.push_back(name + "=" + value);
  };
  d.s.Server->OnCommandGet = [](net::TcpServerContext*, net::HttpRequest&,
                                net::HttpResponse& response) { response.ContentText = "stored"; };
  d.s.Start();
  const std::string first = RandomBytes(2 << 20, 2);
  const std::string second = RandomBytes(1000, 3) + "\r\n--";
  d.Folder.Write("one.bin", first);
  d.Folder.Write("two.bin", second);
  const HttpReply r =
      Curl(d.s.Port, "/upload",
           {"-F", "title=holiday", "-F",
            "a=@" + (d.Folder.Path() / "one.bin").string() + ";filename=../../x.bin", "-F",
            "b=@" + (d.Folder.Path() / "two.bin").string() + ";filename=C:\\dir\\w.txt"});
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, "stored");
  EXPECT_EQ(FilesIn(d.Save), (std::vector<std::string>{"w.txt", "x.bin"}));
  EXPECT_EQ(ReadFile((d.Save / "x.bin").string()), first);
  EXPECT_EQ(ReadFile((d.Save / "w.txt").string()), second);
  EXPECT_EQ(FilesIn(d.Folder.Path()),
            (std::vector<std::string>{"one.bin", "root/index.txt", "save/w.txt", "save/x.bin",
                                      "secret.txt", "two.bin"}));
  std::lock_guard guard(lock);
  EXPECT_EQ(fields, std::vector<std::string>{"title=holiday"});
}

TEST_P(HttpPathCurl, BasicCredentialsAndAnUploadTooLarge)
{
  DocumentServer d(GetParam());
  d.s.Server->Authentication.Enabled = true;
  d.s.Server->Authentication.Basic.Enabled = true;
  d.s.Server->Authentication.AuthUsers.Add("alice=wonder land");
  d.s.Start();
  HttpReply r = Curl(d.s.Port, "/index.txt", {"-u", "alice:wonder land"});
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, "the index");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-u", "alice:wrong"}, std::vector<std::string>{}}) {
    r = Curl(d.s.Port, "/index.txt", args);
    EXPECT_EQ(r.Status, 401);
    EXPECT_EQ(r.Fields.Value("WWW-Authenticate"), "Basic realm=\"Ferrowire 2022.6.0\"");
    EXPECT_EQ(r.Body.find("the index"), std::string::npos);
  }

  // 2 GiB announced (a sparse file): refused with 413 before curl sends it. Over HTTP/2 the
  // 413 is followed by a stream reset, which this curl reports as a failed transfer: the
  // scripted HTTP/2 peer checks that case (Http2GateAnswersEachStreamAndKeepsTheConnection).
  if (GetParam() == Wire::Http2) return;
  const fs::path big = d.Folder.Path() / "big.bin";
  d.Folder.Write("big.bin", "");
  fs::resize_file(big, int64_t{2} << 30);
  std::string uploaded;
  r = Curl(d.s.Port, "/upload",
           {"-u", "alice:wonder land", "-X", "POST", "-T", big.string(), "-H",
            "Content-Type: multipart/form-data; boundary=b", "-w", "\n@@%{size_upload}"},
           &uploaded);
  EXPECT_EQ(r.Status, 413);
  EXPECT_LT(std::stoll("0" + uploaded), int64_t{64} << 20) << "curl sent " << uploaded;
  EXPECT_TRUE(FilesIn(d.Save).empty());
}

INSTANTIATE_TEST_SUITE_P(HttpPathInterop, HttpPathCurl, ::testing::Values(Wire::Http1, Wire::Http2),
                         [](const ::testing::TestParamInfo<Wire>& info) {
                           return info.param == Wire::Http2 ? "Http2" : "Http11";
                         });

// Requests one after another on one HTTP/2 connection (tests/interop/h2_client_peer.py): each
// "METHOD PATH" with tab-separated header lines, "@upload" (a multipart body), "@announce" (the
// head only) or "@leave" (part of the body, then a reset). Their statuses, blank-separated.
std::string Http2Requests(uint16_t port, const std::vector<std::string>& requests)
{
  std::vector<std::string> argv = {Python, Dir + "h2_client_peer.py", std::to_string(port),
                                   "requests"};
  argv.insert(argv.end(), requests.begin(), requests.end());
  std::string output;
  EXPECT_EQ(testing::RunProgram(argv, {}, output, 60000), 0) << output;
  return output.substr(0, output.find('\n'));
}

std::string BasicField(const std::string& credentials)
{
  return "authorization: Basic " + rtl::Base64Encode(credentials);
}

// The gate over HTTP/2 answers each request on its own stream and keeps the connection: Basic,
// a scheme nothing takes, a JWT bearer token checked request by request; uploads the gate
// refuses, that are too large or that the peer leaves mid-body leave no file.
TEST(HttpPathInterop, Http2GateAnswersEachStreamAndKeepsTheConnection)
{
  const std::string token = [] {
    TvxrHTTPComponentClient_JWT client;
    testing::ConfigureJWTClient(client, jwtHS256);
    client.GetJWTOptions().RefreshTokenAfter = 60;
    return client.Sign();
  }();
  const std::string right = "\t" + BasicField("alice:wonder land");
  const std::string wrong = "\t" + BasicField("alice:wrong");
  const std::string bearer = "\tauthorization: Bearer ";
  struct Case {
    const char* Name;
    bool Jwt;
    std::vector<std::string> Requests;
    std::string Expected;
  };
  const std::vector<Case> cases = {
      {"Basic: missing, wrong, right, missing again",
       false,
       {"GET /index.txt", "GET /index.txt" + wrong, "GET /index.txt" + right, "GET /index.txt"},
       "401 401 200 401"},
      {"a scheme nothing takes",
       false,
       {"GET /index.txt\tauthorization: Negotiate abc", "GET /index.txt" + right},
       "401 200"},
      {"uploads the gate refuses, or the peer leaves",
       false,
       {"POST /upload" + wrong + "\t@upload", "POST /upload\t@upload",
        "POST /upload" + right + "\t@leave", "GET /index.txt" + right},
       "401 401 reset 200"},
      {"an upload announced past the limit",
       false,
       {"POST /upload" + right + "\tcontent-length: 2147483648\t@announce",
        "GET /index.txt" + right},
       "413 200"},
      {"a token per request",
       true,
       {"GET /index.txt" + bearer + token, "GET /index.txt",
        "GET /index.txt" + bearer + "x" + token, "GET /index.txt" + bearer + token},
       "200 401 401 200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TvxrHTTPComponentServer_JWT jwt;
    testing::ConfigureJWTServer(jwt, jwtHS256);
    DocumentServer d(Wire::Http2);
    d.s.Server->Authentication.Enabled = true;
    if (c.Jwt) {
      d.s.Server->Authentication.JWT.JWT = &jwt;
    } else {
      d.s.Server->Authentication.Basic.Enabled = true;
      d.s.Server->Authentication.AuthUsers.Add("alice=wonder land");
    }
    d.s.Start();
    EXPECT_EQ(Http2Requests(d.s.Port, c.Requests), c.Expected);
    d.s.Server->SetActive(false);
    EXPECT_TRUE(FilesIn(d.Save).empty());
  }
  // The 401's challenge comes on the HTTP/2 reply too.
  DocumentServer d(Wire::Http2);
  d.s.Server->Authentication.Enabled = true;
  d.s.Server->Authentication.Basic.Enabled = true;
  d.s.Start();
  const HttpReply r =
      Curl(Wire::Http2, d.s.Port, "/index.txt", {"-H", "Authorization: Negotiate abc"});
  EXPECT_EQ(r.Status, 401);
  EXPECT_EQ(r.Fields.Value("WWW-Authenticate"), "Basic realm=\"Ferrowire 2022.6.0\"");
}

// Sessions and the protocol fall-back post over HTTP/2.
TEST(HttpPathInterop, Http2SessionsAndProtocolPosts)
{
  DocumentServer d(Wire::Http2);
  d.s.Server->SetSessionState(true);
  d.s.Server->SetAutoStartSession(true);
  d.s.Server->OnCommandGet = [](net::TcpServerContext*, net::HttpRequest& request,
                                net::HttpResponse& response) {
    response.ContentText = request.Session ? request.Session->SessionID : "none";
  };
  struct EchoProtocol : TvxrWSProtocol {
    std::string DoHTTPPost(TvxrWSConnection*, const std::string& aPath,
                           const std::string& aBody) override
    {
      return aPath + ":" + aBody;
    }
  } echo;
  echo.Protocol = "echo";
  d.s.Server->RegisterProtocol(&echo);
  d.s.Start();
  const std::string jar = (d.Folder.Path() / "jar.txt").string();
  const HttpReply first = Curl(Wire::Http2, d.s.Port, "/who", {"-c", jar});
  ASSERT_EQ(first.Status, 200);
  EXPECT_NE(first.Fields.Value("Set-Cookie").find("FWSESSIONID=" + first.Body), std::string::npos);
  const HttpReply second = Curl(Wire::Http2, d.s.Port, "/who", {"-b", jar});
  EXPECT_EQ(second.Body, first.Body);
  EXPECT_TRUE(second.Fields.Value("Set-Cookie").empty());

  HttpReply r = Curl(Wire::Http2, d.s.Port, "/vxr/protocol/echo/room", {"--data-binary", "hi"});
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, "room:hi");
  r = Curl(Wire::Http2, d.s.Port, "/vxr/protocol/none/room", {"--data-binary", "hi"});
  EXPECT_EQ(r.Status, 404);
  d.s.Server->SetActive(false);
  d.s.Server->UnRegisterProtocol(&echo);
}

// A handler that throws over HTTP/2 costs its own stream a 500 and nothing else: curl's later
// requests go on the same connection, and nghttp's other streams, sent with the failing one
// at once, are answered; each failure is the connection's exception event. (Over TLS: curl
// does not take a second request on a connection with prior knowledge.)
TEST(HttpPathInterop, Http2HandlerExceptionAnswersItsStreamOnly)
{
  DocumentServer d(Wire::Http2);
  const testing::TLSCertificates& certs = testing::TLSCertificates::Get();
  d.s.Server->SSLOptions.CertFile = certs.Chain();
  d.s.Server->SSLOptions.KeyFile = certs.Key();
  d.s.Server->SetSSL(true);
  d.s.Server->OnCommandGet = [](net::TcpServerContext*, net::HttpRequest& request,
                                net::HttpResponse& response) {
    if (request.Document == "/throw") throw Exception("the handler failed");
    if (request.Document == "/throw-std") throw std::runtime_error("the handler failed too");
    response.ContentText = "fine";
  };
  d.s.Start();
  const std::string base = "https://localhost:" + std::to_string(d.s.Port);
  std::vector<std::string> argv = {"curl",     "-sS",        "--http2",
                                   "--cacert", certs.Root(), "--max-time",
                                   "60",       "-w",         "%{http_code} %{num_connects}\n"};
  for (const char* path : {"/throw", "/ok", "/throw-std", "/ok"}) {
    argv.insert(argv.end(), {"-o", "/dev/null", base + path});
  }
  std::string output;
  EXPECT_EQ(testing::RunProgram(argv, {}, output, 90000), 0) << output;
  // One connection for all four (a later request makes none of its own).
  EXPECT_EQ(output, "500 1\n200 0\n500 0\n200 0\n");

  // nghttp sends the three at once on one connection; its statistics give each path's status
  // (the fifth column of the path's line).
  argv = {"nghttp", "-n", "--stat", base + "/throw", base + "/ok", base + "/throw-std"};
  ASSERT_EQ(testing::RunProgram(argv, {}, output, 60000), 0) << output;
  EXPECT_EQ(output.find("[ERROR]"), std::string::npos) << output;
  std::map<std::string, std::string> statuses;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    if (words.size() == 7 && words.back().rfind('/', 0) == 0) statuses[words[6]] = words[4];
  }
  EXPECT_EQ(statuses, (std::map<std::string, std::string>{
                          {"/throw", "500"}, {"/ok", "200"}, {"/throw-std", "500"}}))
      << output;
  const auto failures = [&] {
    size_t count = 0;
    for (const std::string& line : d.s.Log.Lines()) {
      if (line.rfind("exception the handler failed", 0) == 0) ++count;
    }
    return count;
  };
  // Each is told after its 500 has gone out.
  EXPECT_TRUE(net::testing::WaitUntil([&] { return failures() >= 4; }, 30000));
  EXPECT_EQ(failures(), 4u);
}

// A document's push links over HTTP/2, Basic on: nghttp gets the page and each linked document
// pushed (the pushes ask for no credentials of their own), only the page with --no-push, and
// nothing pushed with a refusal.
TEST(HttpPathInterop, NghttpGetsTheDocumentsPushedFiles)
{
  DocumentServer d(Wire::Http2);
  d.Folder.Write("root/page.html", "<html>the page</html>");
  d.Folder.Write("root/style.css", std::string(3000, 'c'));
  d.Folder.Write("root/app.js", std::string(70000, 'j'));
  d.s.Server->PushPromiseAddPreLoadLinks("/page.html", rtl::StringList{"/style.css", "/app.js"});
  d.s.Server->Authentication.Enabled = true;
  d.s.Server->Authentication.Basic.Enabled = true;
  d.s.Server->Authentication.AuthUsers.Add("alice=wonder land");
  d.s.Start();
  const std::string right = BasicField("alice:wonder land");
  struct Case {
    std::vector<std::string> Options;
    size_t Promises;
    std::vector<std::string> Seen;
    std::vector<std::string> Unseen;
  };
  const std::vector<Case> cases = {
      {{"-H", right},
       2,
       {"recv DATA frame <length=21", "recv DATA frame <length=3000", ":path: /app.js"},
       {":status: 401"}},
      {{"-H", right, "--no-push"}, 0, {"recv DATA frame <length=21"}, {":path: /style.css"}},
      {{}, 0, {":status: 401"}, {":path: /style.css"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {"nghttp", "-nv"};
    argv.insert(argv.end(), c.Options.begin(), c.Options.end());
    argv.push_back("http://127.0.0.1:" + std::to_string(d.s.Port) + "/page.html");
    std::string trace;
    for (const std::string& arg : argv) trace += arg + " ";
    SCOPED_TRACE(trace);
    std::string output;
    ASSERT_EQ(testing::RunProgram(argv, {}, output, 60000), 0) << output;
    EXPECT_EQ(output.find("[ERROR]"), std::string::npos) << output;
    size_t promises = 0;
    for (size_t at = output.find("recv PUSH_PROMISE frame"); at != std::string::npos;
         at = output.find("recv PUSH_PROMISE frame", at + 1)) {
      ++promises;
    }
    EXPECT_EQ(promises, c.Promises) << output.substr(0, 20000);
    for (const std::string& seen : c.Seen) EXPECT_NE(output.find(seen), std::string::npos) << seen;
    for (const std::string& unseen : c.Unseen) {
      EXPECT_EQ(output.find(unseen), std::string::npos) << unseen;
    }
  }
}

// Records the status of each forwarded request, with " error" when it failed.
TvxrWSAfterForwardHTTPEvent RecordForwarded(std::mutex& lock, std::vector<std::string>& after)
{
  return [&lock, &after](TvxrWSConnection*, net::HttpRequest&, net::HttpResponse& response,
                         const Exception* e) {
    std::lock_guard guard(lock);
    after.push_back(std::to_string(response.ResponseNo) + (e != nullptr ? " error" : ""));
  };
}

// python's http.server as the upstream of forwarding.
TEST(HttpPathInterop, ForwardingToPythonHttpServer)
{
  TempFolder upstreamFolder;
  fs::create_directories(upstreamFolder.Path() / "up");
  upstreamFolder.Write("up/file.txt", "from python");
  testing::PeerProcess python;
  ASSERT_TRUE(python.Start({Python, Dir + "http_upstream.py", upstreamFolder.Path().string()}));
  std::string port;
  ASSERT_TRUE(python.WaitLine("READY ", port)) << python.Output();
  const std::string upstream = "http://127.0.0.1:" + port;

  LoopbackServer front;
  std::mutex lock;
  std::string target = upstream;
  std::vector<std::string> after;
  front.Server->OnBeforeForwardHTTP = [&](TvxrWSConnection*, net::HttpRequest&,
                                          TvxrWSServerForwardHTTP& forward) {
    std::lock_guard guard(lock);
    forward.URL = target;
    forward.Enabled = true;
  };
  front.Server->OnAfterForwardHTTP = RecordForwarded(lock, after);
  front.Start();

  HttpReply r = Curl(front.Port, "/up/file.txt", {});
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, "from python");

  r = Curl(front.Port, "/nope?x=1", {});
  EXPECT_EQ(r.Status, 404);
  EXPECT_EQ(r.Body, "upstream has none");
  EXPECT_EQ(r.Fields.Values("X-Upstream"), std::vector<std::string>{"yes"});
  EXPECT_EQ(r.Fields.Values("ETag"), std::vector<std::string>{"\"u1\""});
  EXPECT_EQ(r.Fields.Values("Set-Cookie"), std::vector<std::string>{"u=1"});
  EXPECT_EQ(r.Fields.Values("Content-Length"), std::vector<std::string>{"17"});
  EXPECT_EQ(r.Fields.Values("Connection"), std::vector<std::string>{"close"});

  r = Curl(front.Port, "/echo/a%20b?q=1",
           {"-u", "user:pw", "-b", "c=2", "-H", "X-Custom: kept", "--data-binary", "payload"});
  EXPECT_EQ(r.Status, 200);
  for (const char* line : {"POST /echo/a%20b?q=1 HTTP/1.1", "Authorization: Basic dXNlcjpwdw==",
                           "Cookie: c=2", "X-Custom: kept", "X-Forwarded-For: 127.0.0.1",
                           "X-Forwarded-Host: 127.0.0.1:", "body payload"}) {
    EXPECT_NE(r.Body.find(line), std::string::npos) << line << "\n" << r.Body;
  }

  {
    std::lock_guard guard(lock);
    target = "http://127.0.0.1:" + std::to_string(net::testing::FreePort());
  }
  EXPECT_EQ(Curl(front.Port, "/up/file.txt", {}).Status, 500);
  std::lock_guard guard(lock);
  EXPECT_EQ(after, (std::vector<std::string>{"200", "404", "200", "500 error"}));
}

// node's https server as the upstream of forwarding, checked against the test root.
TEST(HttpPathInterop, ForwardingToNodeHttpsUpstream)
{
  const testing::TLSCertificates& certs = testing::TLSCertificates::Get();
  testing::PeerProcess node;
  ASSERT_TRUE(node.Start({"node", Dir + "http_node_echo.js", "0", certs.Chain(), certs.Key()}));
  std::string port;
  ASSERT_TRUE(node.WaitLine("PORT ", port)) << node.Output();

  LoopbackServer front;
  std::mutex lock;
  std::string root = certs.Root();
  std::vector<std::string> after;
  front.Server->OnBeforeForwardHTTP = [&](TvxrWSConnection*, net::HttpRequest&,
                                          TvxrWSServerForwardHTTP& forward) {
    std::lock_guard guard(lock);
    forward.URL = "https://localhost:" + port;
    forward.GetTLSOptions().RootCertFile = root;
    forward.Enabled = true;
  };
  front.Server->OnAfterForwardHTTP = RecordForwarded(lock, after);
  front.Start();

  HttpReply r = Curl(front.Port, "/echo/a%20b?q=1", {"--data-binary", "payload"});
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, "POST /echo/a%20b?q=1 payload");  // two chunks upstream, joined
  r = Curl(front.Port, "/status/404", {});
  EXPECT_EQ(r.Status, 404);
  EXPECT_EQ(r.Body, "status 404");
  // Only the system's CA bundle: the test root is not in it, nothing reaches node.
  {
    std::lock_guard guard(lock);
    root.clear();
  }
  EXPECT_EQ(Curl(front.Port, "/echo/never", {}).Status, 500);
  EXPECT_EQ(node.Output().find("/echo/never"), std::string::npos) << node.Output();
  std::lock_guard guard(lock);
  EXPECT_EQ(after, (std::vector<std::string>{"200", "404", "500 error"}));
}

// node's http server answering in chunks written apart, a few MiB in all, forwarded to curl over
// HTTP/2: with prior knowledge in the clear and with h2 agreed over TLS. The whole body arrives.
TEST(HttpPathInterop, ChunkedUpstreamForwardedWholeOverHTTP2)
{
  testing::PeerProcess node;
  ASSERT_TRUE(node.Start({"node", Dir + "http_node_echo.js", "0"}));
  std::string upstreamPort;
  ASSERT_TRUE(node.WaitLine("PORT ", upstreamPort)) << node.Output();
  constexpr int kChunks = 48;
  constexpr int kChunkSize = 65536;
  std::string expected;
  for (int i = 0; i < kChunks; ++i) expected.append(kChunkSize, static_cast<char>('a' + i % 26));
  const std::string path = "/chunks/" + std::to_string(kChunks) + "/" + std::to_string(kChunkSize);
  const testing::TLSCertificates& certs = testing::TLSCertificates::Get();
  TempFolder folder;
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "h2 over TLS" : "h2 with prior knowledge");
    LoopbackServer front;
    front.Server->HTTP2Options.Enabled = true;
    if (tls) {
      front.Server->SSLOptions.CertFile = certs.Chain();
      front.Server->SSLOptions.KeyFile = certs.Key();
      front.Server->SetSSL(true);
    }
    std::mutex lock;
    std::vector<std::string> after;
    front.Server->OnBeforeForwardHTTP = [&](TvxrWSConnection*, net::HttpRequest&,
                                            TvxrWSServerForwardHTTP& forward) {
      forward.URL = "http://127.0.0.1:" + upstreamPort;
      forward.Enabled = true;
    };
    front.Server->OnAfterForwardHTTP = RecordForwarded(lock, after);
    front.Start();
    const std::string saved = (folder.Path() / (tls ? "tls.bin" : "clear.bin")).string();
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "60",
                                     "-o",   saved, "-w",         "%{http_version} %{http_code}"};
    const std::string port = std::to_string(front.Port);
    if (tls) {
      argv.insert(argv.end(), {"--http2", "--cacert", certs.Root(), "https://localhost:" + port});
    } else {
      argv.insert(argv.end(), {"--http2-prior-knowledge", "http://127.0.0.1:" + port});
    }
    argv.back() += path;
    std::string output;
    EXPECT_EQ(testing::RunProgram(argv, {}, output, 90000), 0) << output;
    EXPECT_EQ(output, "2 200");
    const std::string body = ReadFile(saved);
    EXPECT_EQ(body.size(), expected.size());
    EXPECT_TRUE(body == expected) << "the body differs from what node sent";
    std::lock_guard guard(lock);
    EXPECT_EQ(after, std::vector<std::string>{"200"});
  }
}

}  // namespace
}  // namespace ferrowire
