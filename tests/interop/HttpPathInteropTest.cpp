// The HTTP path of the WebSocket and HTTP server against outside peers over loopback: curl
// (documents by every method, paths that try to leave the document root, multipart uploads,
// Basic credentials, a 2 GiB upload refused before it is sent) and python's http.server as the
// upstream of forwarding.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "lib/endpoints/vxrWebSocket_Server.h"
#include "tests/endpoints/ServerTestSupport.h"
#include "tests/interop/WSInteropSupport.h"
#include "tests/net/NetTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/HttpReplies.h"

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

// Runs curl over HTTP/1.1 with -i and returns its last reply; the output after the reply (a
// -w text) goes to trailer.
HttpReply Curl(uint16_t port, const std::string& path, std::vector<std::string> args,
               std::string* trailer = nullptr, bool head = false)
{
  std::vector<std::string> argv = {"curl", "-s", "-S", "--http1.1", "-i", "--max-time", "60"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("http://127.0.0.1:" + std::to_string(port) + path);
  std::string output;
  const int rc = testing::RunProgram(argv, {}, output, 90000);
  EXPECT_EQ(rc, 0) << path << ": " << output;
  std::string rest;
  if (trailer != nullptr) {
    const size_t mark = output.rfind("\n@@");
    if (mark != std::string::npos) {
      *trailer = output.substr(mark + 3);
      output.erase(mark);
    }
  }
  const auto replies = testing::ParseReplies(output, head);
  return replies.empty() ? HttpReply() : replies.back();
}

std::string RandomBytes(size_t size, unsigned seed)
{
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xff);
  return bytes;
}

// A server over a document root with a secret file beside it; PUT stores a document and DELETE
// removes one (names without directories).
struct DocumentServer {
  DocumentServer()
  {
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

TEST(HttpPathInterop, CurlDocumentsByEveryMethod)
{
  DocumentServer d;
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

TEST(HttpPathInterop, CurlNeverLeavesTheDocumentRoot)
{
  DocumentServer d;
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

TEST(HttpPathInterop, CurlUploadsLandInSaveDirectoryExactly)
{
  DocumentServer d;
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

TEST(HttpPathInterop, CurlBasicCredentialsAndAnUploadTooLarge)
{
  DocumentServer d;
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

  // 2 GiB announced (a sparse file): refused with 413 before curl sends it.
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
  front.Server->OnAfterForwardHTTP = [&](TvxrWSConnection*, net::HttpRequest&,
                                         net::HttpResponse& response, const Exception* e) {
    std::lock_guard guard(lock);
    after.push_back(std::to_string(response.ResponseNo) + (e != nullptr ? " error" : ""));
  };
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

}  // namespace
}  // namespace ferrowire
