// The HTTP/1.1 client against a loopback server that records the request and gives a canned
// answer: what goes out, how answers of every framing are read, and what is refused; against a
// scripted server that serves several requests per connection: which answers let the client
// keep its connection, and a kept connection the server closed; and a request ended from another
// thread.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/CancelScope.h"
#include "platform/net/HttpClient.h"
#include "tests/net/NetTestSupport.h"

namespace ferrowire::net {
namespace {

// Accepts one connection, reads the request head and a body of its Content-Length, writes the
// answer and closes.
class CannedServer {
 public:
  explicit CannedServer(std::string answer) : Listener_(testing::Listen())
  {
    Port = Listener_->LocalAddress().Port();
    Thread_ = std::thread([this, answer = std::move(answer)] {
      auto accepted = Listener_->Accept(10000);
      if (!accepted) return;
      SocketIOHandler io(std::move(accepted));
      io.SetReadTimeout(5000);
      try {
        std::string line;
        size_t length = 0;
        while (!(line = io.ReadLine()).empty()) {
          Request += line + "\n";
          if (line.rfind("Content-Length: ", 0) == 0) length = std::stoul(line.substr(16));
        }
        TBytes body;
        io.ReadBytes(body, length);
        Body.assign(body.begin(), body.end());
        io.Write(answer);
      } catch (const std::exception&) {
      }
      io.Close();
    });
  }
  ~CannedServer()
  {
    Listener_->Close();
    if (Thread_.joinable()) Thread_.join();
  }
  void Join()
  {
    if (Thread_.joinable()) Thread_.join();
  }
  std::string Url(const std::string& path) const
  {
    return "http://127.0.0.1:" + std::to_string(Port) + path;
  }

  uint16_t Port = 0;
  std::string Request;  // the head, lines ended by LF
  std::string Body;

 private:
  std::unique_ptr<Socket> Listener_;
  std::thread Thread_;
};

std::string Text(rtl::MemoryStream& stream)
{
  return std::string(stream.Bytes().begin(), stream.Bytes().end());
}

TEST(HttpClient, SendsTheRequestAndReadsEveryFraming)
{
  struct Case {
    const char* Name;
    std::string Answer;
    int Status;
    std::string Body;
  };
  const std::vector<Case> cases = {
      {"Length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: 1\r\n\r\nhello", 200, "hello"},
      {"Chunked", "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       201, "abc"},
      {"UntilClose", "HTTP/1.0 404 Not Found\r\n\r\nmissing", 404, "missing"},
      {"InterimFirst", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nk",
       200, "k"},
  };
  for (const Case& c : cases) {
    CannedServer server(c.Answer);
    HttpClient client;
    client.UserAgent = "agent/1";
    HttpHeaderList headers;
    headers.Add("Cookie", "a=1");
    headers.Add("Connection", "close");  // the client's own field wins (none: persistent)
    rtl::MemoryStream body(TBytes{'x', 'y'});
    rtl::MemoryStream answer;
    EXPECT_EQ(client.Request("PUT", server.Url("/p/q?r=1 2"), headers, &body, &answer), c.Status)
        << c.Name;
    server.Join();
    EXPECT_EQ(Text(answer), c.Body) << c.Name;
    EXPECT_EQ(server.Request,
              "PUT /p/q?r=1%202 HTTP/1.1\nHost: 127.0.0.1:" + std::to_string(server.Port) +
                  "\nCookie: a=1\nUser-Agent: agent/1\nContent-Length: 2\n")
        << c.Name;
    EXPECT_EQ(server.Body, "xy");
  }
}

TEST(HttpClient, StatusesAreResultsUnlessAskedToRaise)
{
  const std::string answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone";
  {
    CannedServer server(answer);
    HttpClient client;
    rtl::MemoryStream body;
    EXPECT_EQ(client.Get(server.Url("/"), &body), 404);
    EXPECT_EQ(client.ResponseText, "Not Found");
    EXPECT_EQ(client.ResponseHeaders.Value("content-length"), "4");
  }
  CannedServer server(answer);
  HttpClient client;
  client.RaiseProtocolErrors = true;
  rtl::MemoryStream body;
  try {
    client.Get(server.Url("/"), &body);
    FAIL() << "no exception";
  } catch (const HttpProtocolError& e) {
    EXPECT_EQ(e.ErrorCode, 404);
    EXPECT_EQ(e.ErrorMessage, "gone");
    EXPECT_EQ(e.Message, "404 Not Found");
  }
}

TEST(HttpClient, RefusesWhatItCannotSendOrRead)
{
  // Nothing is sent for a line break in the target or a field, nor for a scheme without a
  // transport here.
  auto refused = [](const std::string& url, const HttpHeaderList& headers) {
    HttpClient client;
    EXPECT_THROW(client.Request("GET", url, headers, nullptr, nullptr), HttpClientError) << url;
    EXPECT_EQ(client.ResponseCode, 0);
  };
  HttpHeaderList none;
  HttpHeaderList crlf;
  crlf.Add("X-A", "1\r\nX-Evil: 1");
  refused("http://127.0.0.1:1/a\r\nX-Evil: 1", none);
  refused("http://127.0.0.1:1/", crlf);
  refused("https://127.0.0.1:1/", none);
  refused("ftp://127.0.0.1:1/", none);
  refused("/relative", none);

  // Answers past the limit or cut short.
  struct Case {
    std::string Answer;
    int64_t Limit;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'a'), 99},
      {"HTTP/1.1 200 OK\r\n\r\n" + std::string(100, 'a'), 99},
      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort", 1000},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", 1000},
      {"garbage\r\n\r\n", 1000},
      {"", 1000},
  };
  for (const Case& c : cases) {
    CannedServer server(c.Answer);
    HttpClient client;
    client.MaxResponseSize = c.Limit;
    rtl::MemoryStream body;
    EXPECT_THROW(client.Get(server.Url("/"), &body), HttpClientError) << c.Answer;
  }

  // Nobody listening.
  const uint16_t port = testing::FreePort();
  HttpClient client;
  EXPECT_THROW(client.Get("http://127.0.0.1:" + std::to_string(port) + "/", nullptr), SocketError);
}

// A request is ended from another thread, wherever it waits: by Cancel, after which the client
// sends nothing more, or by a cancel of the scope its thread works in, after which the client
// serves requests outside that scope (a request inside it ends at once).
TEST(HttpClient, ARequestIsEndedByCancelOrByItsScope)
{
  for (const bool byScope : {false, true}) {
    SCOPED_TRACE(byScope ? "scope" : "Cancel");
    testing::StallingPeer silent;
    HttpClient client;
    client.ReadTimeoutMs = 600000;
    CancelScope scope;
    std::string raised;
    {
      testing::Background request([&] {
        const CancelScope::Enter enter(scope);
        try {
          client.Get("http://127.0.0.1:" + std::to_string(silent.Port()) + "/", nullptr);
          raised = "answered";
        } catch (const Exception& e) {
          raised = e.ClassName();
        }
      });
      EXPECT_TRUE(testing::WaitUntil([&] { return silent.Accepted() == 1; }));
      if (byScope) {
        scope.Cancel();
      } else {
        client.Cancel();
      }
      EXPECT_TRUE(request.EndsWithin(20000, [&] { silent.Close(); }));
    }
    EXPECT_EQ(raised, "ClosedSocket");
    CannedServer next("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    if (byScope) {
      {
        const CancelScope::Enter enter(scope);
        EXPECT_THROW(client.Get(next.Url("/"), nullptr), ClosedSocket);
      }
      EXPECT_EQ(client.Get(next.Url("/"), nullptr), 200);
    } else {
      EXPECT_THROW(client.Get(next.Url("/"), nullptr), ClosedSocket);
    }
  }
}

// Serves connections one after another, several requests on each: every request (head and a
// body of its Content-Length) gets the next step of the script. A step writes its answer, or
// with an empty answer closes the connection without answering; with Close it closes after the
// answer. Records every request line with the number of the connection that carried it.
class ScriptedServer {
 public:
  struct Step {
    std::string Answer;
    bool Close = false;
  };

  explicit ScriptedServer(std::vector<Step> script)
      : Script_(std::move(script)), Listener_(testing::Listen())
  {
    Port = Listener_->LocalAddress().Port();
    Thread_ = std::thread([this] {
      size_t next = 0;
      for (int connection = 1; next < Script_.size(); ++connection) {
        auto accepted = Listener_->Accept(10000);
        if (!accepted) return;
        SocketIOHandler io(std::move(accepted));
        io.SetReadTimeout(5000);
        try {
          while (next < Script_.size()) {
            std::string line = io.ReadLine();
            Record(std::to_string(connection) + " " + line);
            size_t length = 0;
            while (!(line = io.ReadLine()).empty()) {
              if (line.rfind("Content-Length: ", 0) == 0) length = std::stoul(line.substr(16));
              if (line.rfind("Connection: ", 0) == 0)
                Record(std::to_string(connection) + " " + line);
            }
            TBytes body;
            io.ReadBytes(body, length);
            const Step& step = Script_[next++];
            if (step.Answer.empty()) break;
            io.Write(step.Answer);
            if (step.Close) break;
          }
        } catch (const std::exception&) {
        }
        io.Close();
        ++Closed;
      }
    });
  }
  ~ScriptedServer()
  {
    Listener_->Close();
    if (Thread_.joinable()) Thread_.join();
  }
  std::string Url(const std::string& path) const
  {
    return "http://127.0.0.1:" + std::to_string(Port) + path;
  }
  std::vector<std::string> Seen()
  {
    std::lock_guard guard(Mutex_);
    return Seen_;
  }

  uint16_t Port = 0;
  std::atomic<int> Closed{0};  // connections the server has closed

 private:
  void Record(const std::string& line)
  {
    std::lock_guard guard(Mutex_);
    Seen_.push_back(line);
  }

  std::vector<Step> Script_;
  std::mutex Mutex_;
  std::vector<std::string> Seen_;
  std::unique_ptr<Socket> Listener_;
  std::thread Thread_;
};

using Lines = std::vector<std::string>;

const std::string Ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

TEST(HttpClient, KeepsItsConnectionWhileTheAnswersAllowIt)
{
  struct Case {
    const char* Name;
    std::string First;  // the answer to the first GET; a second GET follows
    bool Kept;
  };
  const std::vector<Case> cases = {
      {"Content-Length", Ok, true},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
       true},
      {"no body", "HTTP/1.1 204 No Content\r\n\r\n", true},
      {"Connection: close",
       "HTTP/1.1 200 OK\r\nConnection: keep-alive, Close\r\nContent-Length: 2\r\n\r\nok", false},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", false},
      {"read to its close", "HTTP/1.1 200 OK\r\n\r\nok", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // An answer that ends the connection is followed by the server's close.
    ScriptedServer server({{c.First, !c.Kept}, {Ok}});
    HttpClient client;
    rtl::MemoryStream first;
    EXPECT_GE(client.Get(server.Url("/1"), &first), 200);
    EXPECT_EQ(client.HasKeptConnection(), c.Kept);
    rtl::MemoryStream second;
    EXPECT_EQ(client.Get(server.Url("/2"), &second), 200);
    EXPECT_EQ(Text(second), "ok");
    const std::string connection = c.Kept ? "1" : "2";
    EXPECT_EQ(server.Seen(), (Lines{"1 GET /1 HTTP/1.1", connection + " GET /2 HTTP/1.1"}));
  }

  // Another host, port or scheme gets a connection of its own; KeepAlive off asks the server to
  // close and keeps nothing.
  ScriptedServer a({{Ok}, {Ok}});
  ScriptedServer b({{Ok}});
  HttpClient client;
  client.Get(a.Url("/a"), nullptr);
  client.Get(b.Url("/b"), nullptr);
  client.Get(a.Url("/a"), nullptr);
  EXPECT_EQ(a.Seen(), (Lines{"1 GET /a HTTP/1.1", "2 GET /a HTTP/1.1"}));
  ScriptedServer off({{Ok}, {Ok}});
  client.KeepAlive = false;
  client.Get(off.Url("/1"), nullptr);
  EXPECT_FALSE(client.HasKeptConnection());
  client.Get(off.Url("/2"), nullptr);
  EXPECT_EQ(off.Seen(), (Lines{"1 GET /1 HTTP/1.1", "1 Connection: close", "2 GET /2 HTTP/1.1",
                               "2 Connection: close"}));
}

TEST(HttpClient, AKeptConnectionTheServerClosedIsReplaced)
{
  // Closed while idle: seen before the request goes, so even a POST goes out once, on a fresh
  // connection.
  {
    ScriptedServer server({{Ok, true}, {Ok}});
    HttpClient client;
    client.Get(server.Url("/1"), nullptr);
    ASSERT_TRUE(testing::WaitUntil([&] { return server.Closed == 1; }));
    rtl::MemoryStream body(TBytes{'x'});
    rtl::MemoryStream answer;
    EXPECT_EQ(client.Post(server.Url("/2"), body, &answer), 200);
    EXPECT_EQ(Text(answer), "ok");
    EXPECT_EQ(server.Seen(), (Lines{"1 GET /1 HTTP/1.1", "2 POST /2 HTTP/1.1"}));
  }
  // Closed as the request arrived, nothing answered: an idempotent request is sent once more on
  // a fresh connection; a POST is not (the server may have acted on it), and a fresh connection
  // that closes unanswered is not retried either.
  struct Case {
    const char* Method;
    int Status;  // 0: raises
    Lines Seen;
  };
  const std::vector<Case> cases = {
      {"GET", 200, {"1 GET /1 HTTP/1.1", "1 GET /2 HTTP/1.1", "2 GET /2 HTTP/1.1"}},
      {"DELETE", 200, {"1 GET /1 HTTP/1.1", "1 DELETE /2 HTTP/1.1", "2 DELETE /2 HTTP/1.1"}},
      {"POST", 0, {"1 GET /1 HTTP/1.1", "1 POST /2 HTTP/1.1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Method);
    std::vector<ScriptedServer::Step> script{{Ok}, {""}};
    if (c.Status != 0) script.push_back({Ok});
    ScriptedServer server(script);
    HttpClient client;
    client.Get(server.Url("/1"), nullptr);
    rtl::MemoryStream answer;
    int status = 0;
    try {
      status = client.Request(c.Method, server.Url("/2"), {}, nullptr, &answer);
    } catch (const HttpClientError& e) {
      EXPECT_EQ(e.Message, "The server closed the connection without an answer");
    }
    EXPECT_EQ(status, c.Status);
    if (status != 0) {
      EXPECT_EQ(Text(answer), "ok");
    }
    EXPECT_EQ(server.Seen(), c.Seen);
  }
  ScriptedServer unanswered({{""}});
  HttpClient client;
  EXPECT_THROW(client.Get(unanswered.Url("/1"), nullptr), HttpClientError);
  EXPECT_EQ(unanswered.Seen(), (Lines{"1 GET /1 HTTP/1.1"}));
}

}  // namespace
}  // namespace ferrowire::net
