// The server's HTTP/2 (cleartext, prior knowledge) against real peers on loopback: nghttp,
// h2load, curl, and scripted python3-h2 clients (tests/interop/h2_client_peer.py). The test
// server (tests/support/H2TestServer.h) answers /size/N with N octets, /push/K with K pushes
// and a POST with the length of its body.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/net/NetTestSupport.h"
#include "tests/support/H2TestServer.h"

namespace ferrowire {
namespace {

// A file of aSize octets for an upload, removed with the object.
class BodyFile {
 public:
  // mkstemp replaces the XXXXXX in path in place and creates a unique file. The descriptor is
  // closed at once because only the name is needed; the ofstream then reopens the file and writes
  // aSize 'u' octets.
  explicit BodyFile(size_t aSize)
  {
    char path[] = "/tmp/ferrowire-h2-body-XXXXXX";
    const int fd = mkstemp(path);
    if (fd >= 0) close(fd);
    Path = path;
    std::ofstream(Path, std::ios::binary) << std::string(aSize, 'u');
  }
  // Copying is deleted, so no two objects own one path and unlink it twice.
  ~BodyFile() { unlink(Path.c_str()); }
  BodyFile(const BodyFile&) = delete;
  BodyFile& operator=(const BodyFile&) = delete;

  std::string Path;
};

struct Started {
  // The default is the largest int32_t value. configure runs after the stream limit is set and
  // before Start, so it may override any setting. URL is built after Start, from the port the
  // server reports then.
  explicit Started(int32_t maxConcurrentStreams = 2147483647,
                   const std::function<void(testing::H2TestServer&)>& configure = nullptr)
  {
    Server.HTTP2Options.Settings.MaxConcurrentStreams = maxConcurrentStreams;
    if (configure) configure(Server);
    Server.Start();
    URL = "http://127.0.0.1:" + std::to_string(Server.Port);
  }
  testing::H2TestServer Server;
  std::string URL;
};

// Sends no standard input, waits up to timeoutMs (one minute unless given), and returns the
// program's exit code. What the program printed lands in output.
int RunPeer(const std::vector<std::string>& argv, std::string& output, int timeoutMs = 60000)
{
  return testing::RunProgram(argv, "", output, timeoutMs);
}

// The DATA octets nghttp -v received, by stream (from its lines
// "recv DATA frame <length=N, flags=0xF, stream_id=S>").
std::map<int, size_t> DataByStream(const std::string& output)
{
  // Take the line "recv DATA frame <length=16384, flags=0x00, stream_id=13>". stoul reads 16384
  // and stops at the comma. The "stream_id=" found after it is 10 characters long, so stoi reads
  // 13, and totals[13] grows by 16384.
  static const std::string mark = "recv DATA frame <length=";
  std::map<int, size_t> totals;
  // Each search restarts one past the last match, so no frame line is counted twice.
  for (size_t at = output.find(mark); at != std::string::npos; at = output.find(mark, at + 1)) {
    const size_t length = std::stoul(output.substr(at + mark.size()));
    const size_t stream = output.find("stream_id=", at);
    // A length with no stream_id after it ends the scan rather than crediting a wrong stream.
    if (stream == std::string::npos) break;
    totals[std::stoi(output.substr(stream + 10))] += length;
  }
  return totals;
}

size_t Count(const std::string& text, const std::string& what)
{
  size_t n = 0;
  // Restarting at at + 1 counts overlapping matches too: "aa" occurs twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// One nghttp run. Paths are appended to the URL in order, and Promises is the number of
// PUSH_PROMISE frames the run must log.
struct NghttpCase {
  const char* Name;
  std::vector<std::string> Options;
  std::vector<std::string> Paths;
  // Compared after sorting, so which stream carried which body does not matter. In TwoPushes, the
  // 21-octet page and the two pushed bodies give {21, 1000, 1001}.
  std::vector<size_t> Bodies;  // the DATA octets of every stream, in ascending order
  size_t Promises;
};

class Nghttp : public ::testing::TestWithParam<NghttpCase> {};

TEST_P(Nghttp, ReceivesEveryBodyWithoutError)
{
  const NghttpCase& c = GetParam();
  Started s;
  // -n discards the downloaded data and -v prints every frame, which DataByStream and Count read.
  std::vector<std::string> argv = {"nghttp", "-nv"};
  argv.insert(argv.end(), c.Options.begin(), c.Options.end());
  for (const std::string& path : c.Paths) argv.push_back(s.URL + path);
  std::string output;
  ASSERT_EQ(RunPeer(argv, output), 0) << output;
  EXPECT_EQ(output.find("[ERROR]"), std::string::npos) << output;
  std::vector<size_t> bodies;
  // The map yields totals in ascending stream id; the sort that follows orders them by size
  // instead.
  for (const auto& [stream, size] : DataByStream(output)) bodies.push_back(size);
  std::sort(bodies.begin(), bodies.end());
  // The output is cut to 20000 characters so a failing megabyte case keeps its message readable.
  EXPECT_EQ(bodies, c.Bodies) << output.substr(0, 20000);
  EXPECT_EQ(Count(output, "recv PUSH_PROMISE frame"), c.Promises);
}

const std::string BigHeader = "x-big: " + std::string(20480, 'h');

// Case names become test names. In Two64KiBBodies, both 65536 and 65537 exceed HTTP/2's initial
// flow-control window of 65535 octets, so each body must wait for WINDOW_UPDATE frames.
INSTANTIATE_TEST_SUITE_P(
    Http2Peers, Nghttp,
    ::testing::Values(NghttpCase{"Get", {}, {"/size/100"}, {100}, 0},
                      NghttpCase{"MegabyteThroughSmallStreamWindow",
                                 {"-w", "16", "-W", "30"},
                                 {"/size/1048576"},
                                 {1048576},
                                 0},
                      NghttpCase{"HeaderTableSize0",
                                 {"-c", "0"},
                                 {"/size/100", "/size/200", "/size/300"},
                                 {100, 200, 300},
                                 0},
                      NghttpCase{
                          "Two64KiBBodies", {}, {"/size/65536", "/size/65537"}, {65536, 65537}, 0},
                      NghttpCase{"Header20KiB", {"-H", BigHeader}, {"/size/10"}, {10}, 0},
                      NghttpCase{"TwoPushes", {}, {"/push/2"}, {21, 1000, 1001}, 2},
                      NghttpCase{"FourPushes", {}, {"/push/4"}, {21, 1000, 1001, 1002, 1003}, 4},
                      NghttpCase{"NoPush", {"--no-push"}, {"/push/2"}, {21}, 0}),
    [](const ::testing::TestParamInfo<NghttpCase>& info) { return info.param.Name; });

// 20000 requests over 4 clients with up to 10 streams each. The summary lines of h2load are
// matched literally, so every request must succeed with a 2xx status.
TEST(Http2Peers, H2loadGetsEveryAnswer)
{
  Started s;
  std::string output;
  ASSERT_EQ(RunPeer({"h2load", "-n", "20000", "-c", "4", "-m", "10", s.URL + "/size/13"}, output),
            0)
      << output;
  EXPECT_NE(output.find("20000 succeeded, 0 failed, 0 errored, 0 timeout"), std::string::npos)
      << output;
  EXPECT_NE(output.find("status codes: 20000 2xx"), std::string::npos) << output;
}

TEST(Http2Peers, H2loadUploads)
{
  Started s;
  // A 100 KiB body, posted 100 times over 2 clients with 2 streams each.
  BodyFile body(100 * 1024);
  std::string output;
  ASSERT_EQ(RunPeer({"h2load", "-n", "100", "-c", "2", "-m", "2", "-d", body.Path, s.URL + "/up"},
                    output),
            0)
      << output;
  EXPECT_NE(output.find("100 succeeded, 0 failed, 0 errored, 0 timeout"), std::string::npos)
      << output;
  EXPECT_NE(output.find("status codes: 100 2xx"), std::string::npos) << output;
}

TEST(Http2Peers, Curl)
{
  Started s;
  const std::vector<std::string> curl = {"curl", "-s", "--http2-prior-knowledge"};
  std::string output;
  auto argv = curl;
  // With -s and -o /dev/null, only the -w text is printed, so the output must equal it exactly.
  argv.insert(argv.end(), {"-o", "/dev/null", "-w", "%{http_version} %{http_code} %{size_download}",
                           s.URL + "/size/1000"});
  ASSERT_EQ(RunPeer(argv, output), 0);
  EXPECT_EQ(output, "2 200 1000");

  argv = curl;
  argv.insert(argv.end(), {"-I", s.URL + "/size/1000"});
  ASSERT_EQ(RunPeer(argv, output), 0);
  // rfind at position 0 tests for a prefix: the first line of the head must be the HTTP/2 status.
  EXPECT_EQ(output.rfind("HTTP/2 200", 0), 0u) << output;
  EXPECT_NE(output.find("content-length: 1000"), std::string::npos) << output;

  // Paths the test server leaves to the HTTP server: a built-in file, else its HTTP path
  // (nothing serves this one: 404).
  for (const auto& [path, expected] : std::vector<std::pair<std::string, std::string>>{
           {"/Ferrowire.js", "2 200 text/javascript; charset=utf-8"},
           {"/missing.txt", "2 404 text/html; charset=utf-8"}}) {
    argv = curl;
    argv.insert(argv.end(), {"-o", "/dev/null", "-w",
                             "%{http_version} %{http_code} %{content_type}", s.URL + path});
    ASSERT_EQ(RunPeer(argv, output), 0);
    EXPECT_EQ(output, expected) << path;
  }

  BodyFile body(1024 * 1024);
  argv = curl;
  argv.insert(argv.end(), {"--data-binary", "@" + body.Path, s.URL + "/up"});
  ASSERT_EQ(RunPeer(argv, output), 0);
  // The test server answers a POST with the length of its body, and 1024 * 1024 = 1048576.
  EXPECT_EQ(output, "1048576");
}

// Requests the test server leaves to the HTTP server go its HTTP path: the document root,
// OnCommandGet with the query's parameters and the cookies, OnCommandOther, Basic credentials
// (the 401 on the request's own stream).
TEST(Http2Peers, CurlThroughTheHttpPath)
{
  struct Case {
    const char* Name;
    bool Basic;
    std::vector<std::string> Args;
    std::string Path;
    // The first three characters are the status; the text after the following space is the
    // expected body, e.g. "200 GET x=1 y=two plain".
    std::string Expected;  // "status body"
  };
  const std::vector<Case> cases = {
      {"document", false, {}, "/doc.txt", "200 the document"},
      {"document, HEAD", false, {"-I"}, "/doc.txt", "200 "},
      {"command", false, {"-b", "flavour=plain"}, "/cmd?x=1&y=two", "200 GET x=1 y=two plain"},
      {"other command", false, {"-X", "PATCH"}, "/cmd", "200 other PATCH"},
      {"out of the root", false, {"--path-as-is"}, "/../doc.txt", "404 "},
      {"no credentials", true, {}, "/doc.txt", "401 "},
      {"wrong credentials", true, {"-u", "alice:wrong"}, "/doc.txt", "401 "},
      {"credentials", true, {"-u", "alice:wonder land"}, "/doc.txt", "200 the document"}};
  net::testing::TempFolder root;
  root.Write("doc.txt", "the document");
  // Authentication is configured before Start, so each setting gets its own server. Only the cases
  // with a matching Basic flag run against it.
  for (const bool basic : {false, true}) {
    Started s(2147483647, [&](testing::H2TestServer& server) {
      server.SetDocumentRoot(root.Path().string());
      // The body is the method, then each query parameter and the flavour cookie, separated by
      // spaces. That gives "GET x=1 y=two plain" for the command case.
      server.OnCommandGet = [](net::TcpServerContext*, net::HttpRequest& request,
                               net::HttpResponse& response) {
        response.ContentText = request.Command;
        for (const std::string& param : request.Params) response.ContentText += " " + param;
        const std::string cookie = request.CookieValue("flavour");
        if (!cookie.empty()) response.ContentText += " " + cookie;
      };
      server.OnCommandOther = [](net::TcpServerContext*, net::HttpRequest& request,
                                 net::HttpResponse& response) {
        response.ContentText = "other " + request.Command;
      };
      server.Authentication.Enabled = basic;
      server.Authentication.Basic.Enabled = basic;
      server.Authentication.AuthUsers.Add("alice=wonder land");
    });
    for (const Case& c : cases) {
      if (c.Basic != basic) continue;
      SCOPED_TRACE(c.Name);
      std::vector<std::string> argv = {"curl", "-s", "--http2-prior-knowledge"};
      // -D - writes the response head to standard output ahead of the body, so the two can be
      // split at the blank line. -I already prints the head, so adding -D would print it twice.
      if (c.Args.empty() || c.Args[0] != "-I") argv.insert(argv.end(), {"-D", "-"});
      argv.insert(argv.end(), c.Args.begin(), c.Args.end());
      argv.push_back(s.URL + c.Path);
      std::string output;
      ASSERT_EQ(RunPeer(argv, output), 0);
      const size_t end = output.find("\r\n\r\n");
      ASSERT_NE(end, std::string::npos) << output;
      // The head keeps the CRLF of its last field, so "content-length: 12\r\n" matches even when
      // that field comes last.
      const std::string head = output.substr(0, end + 2);
      const std::string body = output.substr(end + 4);
      const std::string status = c.Expected.substr(0, 3);
      EXPECT_EQ(head.rfind("HTTP/2 " + status + " ", 0), 0u) << head;
      // Bodies of non-200 answers are not compared.
      if (status != "200") continue;
      EXPECT_EQ(body, c.Expected.substr(4)) << head;
      if (c.Path == "/doc.txt") {
        // 12 is the length of "the document", the content written to doc.txt.
        EXPECT_NE(head.find("content-length: 12\r\n"), std::string::npos) << head;
      }
    }
    // One more request without credentials must carry the Basic challenge and must not contain the
    // document.
    if (basic) {
      std::string output;
      ASSERT_EQ(
          RunPeer({"curl", "-s", "--http2-prior-knowledge", "-D", "-", s.URL + "/doc.txt"}, output),
          0);
      EXPECT_NE(output.find("www-authenticate: Basic realm=\"Ferrowire 2022.6.0\"\r\n"),
                std::string::npos)
          << output;
      EXPECT_EQ(output.find("the document"), std::string::npos);
    }
  }
}

class PythonH2 : public ::testing::TestWithParam<const char*> {};

TEST_P(PythonH2, ScriptedCase)
{
  // Concurrent streams are capped at 100 for every scripted case.
  Started s(100);
  std::string output;
  const int code =
      RunPeer({"/usr/bin/python3", FERROWIRE_SOURCE_DIR "/tests/interop/h2_client_peer.py",
               std::to_string(s.Server.Port), GetParam()},
              output);
  EXPECT_EQ(code, 0) << output;
  // The script must print exactly "OK <case>" and a newline; any extra output fails the case.
  EXPECT_EQ(output, std::string("OK ") + GetParam() + "\n");
}

INSTANTIATE_TEST_SUITE_P(Http2Peers, PythonH2,
                         ::testing::Values("ping-first", "headers-stream-0", "trailers",
                                           "reset-mid-body", "small-windows", "limit",
                                           "table-size-0"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           // Test names may hold only letters, digits and underscores, so hyphens
                           // are dropped: "ping-first" becomes "pingfirst".
                           std::string name = info.param;
                           name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                           return name;
                         });

}  // namespace
}  // namespace ferrowire
