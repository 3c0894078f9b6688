// The HTTP/1.1 client against a loopback server that records the request and gives a canned
// answer: what goes out, how answers of every framing are read, and what is refused.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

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
    headers.Add("Connection", "keep-alive");  // the client's own field wins
    rtl::MemoryStream body(TBytes{'x', 'y'});
    rtl::MemoryStream answer;
    EXPECT_EQ(client.Request("PUT", server.Url("/p/q?r=1 2"), headers, &body, &answer), c.Status)
        << c.Name;
    server.Join();
    EXPECT_EQ(Text(answer), c.Body) << c.Name;
    EXPECT_EQ(server.Request,
              "PUT /p/q?r=1%202 HTTP/1.1\nHost: 127.0.0.1:" + std::to_string(server.Port) +
                  "\nCookie: a=1\nUser-Agent: agent/1\nContent-Length: 2\nConnection: close\n")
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

}  // namespace
}  // namespace ferrowire::net
