// The server side of HTTP/1.1 over an in-memory connection: what reaches the handlers, what
// the client gets back, and the answers the processing gives of its own (errors, limits,
// continue, keep-alive, sessions).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/net/HttpProcessor.h"
#include "platform/net/MemoryIOHandler.h"
#include "platform/rtl/Streams.h"
#include "tests/support/HttpReplies.h"

namespace ferrowire::net {
namespace {

using Reply = ferrowire::testing::HttpReply;

// Splits the written bytes into replies. aHeads goes straight through, and the HEAD checks pass
// true.
std::vector<Reply> Replies(const std::string& bytes, bool aHeads = false)
{
  return ferrowire::testing::ParseReplies(bytes, aHeads);
}

// A processor on one in-memory connection whose handler records the requests it got.
struct Exchange {
  Exchange()
  {
    // "Test" is the value the replies are expected to carry as "Server: Test".
    Processor.ServerSoftware = "Test";
    Processor.ReadTimeOut = 2000;
    Processor.KeepAliveTimeOut = 2000;
    // The handlers capture this, so an Exchange must not be copied or moved once built, or they
    // would point at the old object.
    Processor.OnCommandGet = [this](TcpServerContext*, HttpRequest& request,
                                    HttpResponse& response) { Record(request, response); };
    // The same recorder serves every non-GET method, so POST, PUT and DELETE requests are recorded
    // too.
    Processor.OnCommandOther = Processor.OnCommandGet;
    // Done counts the calls that let the post stream go. Several tests expect exactly one call per
    // request with a body.
    Processor.OnDoneWithPostStream = [this](TcpServerContext*, HttpRequest&, bool&) { ++Done; };
    Processor.OnCommandError = [this](TcpServerContext*, const Exception& e) {
      Errors.push_back(e.Message);
    };
  }

  // Copies what the processor filled in before the test's Handler runs, so a Handler that changes
  // the request does not change what was recorded.
  void Record(HttpRequest& request, HttpResponse& response)
  {
    Seen r;
    r.Command = request.Command;
    r.Type = request.CommandType;
    r.Document = request.Document;
    r.Query = request.QueryParams;
    r.Unparsed = request.UnparsedParams;
    r.Params = request.Params.Text();
    r.Cookies = request.Cookies;
    r.AuthExists = request.AuthExists;
    r.User = request.AuthUsername;
    r.Password = request.AuthPassword;
    // Empty when the request carries no session.
    r.Session = request.Session ? request.Session->SessionID : "";
    if (request.PostStream) {
      const TBytes body = request.PostStream->ReadAllBytes();
      r.Body.assign(body.begin(), body.end());
    }
    Requests.push_back(r);
    if (Handler) Handler(request, response);
  }

  // Feeds the bytes (then the client's end, unless keepOpen) and serves the connection.
  std::vector<Reply> Run(const std::string& input, bool keepOpen = false, bool heads = false)
  {
    IO->Feed(input);
    if (!keepOpen) IO->FeedEnd();
    // A null server context is passed. Once Execute returns, Written holds every byte the
    // processor sent.
    Processor.Execute(nullptr, *IO);
    const TBytes written = IO->Written();
    return Replies(std::string(written.begin(), written.end()), heads);
  }

  // The request as the handler saw it. Params is the decoded parameter list joined by CRLF.
  struct Seen {
    std::string Command;
    HttpCommandType Type;
    std::string Document;
    std::string Query;
    std::string Unparsed;
    std::string Params;
    std::vector<std::pair<std::string, std::string>> Cookies;
    bool AuthExists;
    std::string User;
    std::string Password;
    std::string Session;
    std::string Body;
  };

  HttpProcessor Processor;
  // Shared so the connection outlives any one call. Tests feed it bytes and read back what was
  // written.
  std::shared_ptr<MemoryIOHandler> IO = std::make_shared<MemoryIOHandler>();
  // Optional. When set, it runs after the request has been recorded and can fill the response.
  std::function<void(HttpRequest&, HttpResponse&)> Handler;
  std::vector<Seen> Requests;
  std::vector<std::string> Errors;
  int Done = 0;
};

TEST(HttpProcessor, RequestPartsReachTheHandler)
{
  Exchange x;
  // With no GET handler the request still gets an answer, and the expected status is 404.
  x.Processor.OnCommandGet = nullptr;
  const auto replies = x.Run(
      "GET /a%20b/c.txt?x=1&y=a+b%21 HTTP/1.1\r\nHost: h\r\nCookie: s=1; t=\"2\"\r\n"
      "Authorization: Basic " +
      std::string("dTpwOnc=") + "\r\n\r\n");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].Status, 404) << "nobody serves GET";

  Exchange y;
  y.Run(
      "GET /a%20b/c.txt?x=1&y=a+b%21 HTTP/1.1\r\nHost: h\r\nCookie: s=1; t=\"2\"\r\n"
      "Authorization: Basic dTpwOnc=\r\n\r\n");
  ASSERT_EQ(y.Requests.size(), 1u);
  const Exchange::Seen& r = y.Requests[0];
  EXPECT_EQ(r.Type, HttpCommandType::Get);
  // Document is the path with its percent escapes decoded. Query keeps the raw text after '?',
  // while Params holds it decoded.
  EXPECT_EQ(r.Document, "/a b/c.txt");
  EXPECT_EQ(r.Query, "x=1&y=a+b%21");
  EXPECT_EQ(r.Params, "x=1\r\ny=a b!\r\n");
  ASSERT_EQ(r.Cookies.size(), 2u);
  // The quotes around "2" are removed, as ParseCookieHeader does.
  EXPECT_EQ(r.Cookies[1].second, "2");
  // "u:p:w": the password keeps its colon.
  EXPECT_TRUE(r.AuthExists);
  EXPECT_EQ(r.User, "u");
  EXPECT_EQ(r.Password, "p:w");
}

TEST(HttpProcessor, FormPostParametersComeBeforeTheQuery)
{
  Exchange x;
  x.Run(
      "POST /f?q=1 HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 7\r\n\r\na=1&b=2");
  ASSERT_EQ(x.Requests.size(), 1u);
  // The form body's parameters come first, then the query's, joined by '&'.
  EXPECT_EQ(x.Requests[0].Unparsed, "a=1&b=2&q=1");
  EXPECT_EQ(x.Requests[0].Params, "a=1\r\nb=2\r\nq=1\r\n");
  // Parsing the form does not use up the post stream: the handler can still read the whole body.
  EXPECT_EQ(x.Requests[0].Body, "a=1&b=2") << "the post stream is still there";
  EXPECT_EQ(x.Done, 1);
}

TEST(HttpProcessor, CredentialsOfOtherSchemesGoToTheParser)
{
  Exchange x;
  // Called for a scheme other than Basic, with the scheme name and the rest of the field. Setting
  // handled makes user and password the request's credentials.
  x.Processor.OnParseAuthentication = [](TcpServerContext*, HttpRequest&, const std::string& type,
                                         const std::string& data, std::string& user,
                                         std::string& password, bool& handled) {
    if (type == "Token" && data == "abc def") {
      user = "t";
      password = "p";
      handled = true;
    }
  };
  // Keeps the connection open, so all three requests are served.
  x.Processor.KeepAlive = true;
  x.Run(
      "GET / HTTP/1.1\r\nHost: h\r\nAuthorization: Token abc def\r\n\r\n"
      "GET / HTTP/1.1\r\nHost: h\r\nAuthorization: Other x\r\n\r\n"
      "GET / HTTP/1.1\r\nHost: h\r\nAuthorization: Basic !!notbase64\r\n\r\n");
  ASSERT_EQ(x.Requests.size(), 3u);
  EXPECT_TRUE(x.Requests[0].AuthExists);
  EXPECT_EQ(x.Requests[0].User, "t");
  // Requests 1 and 2 are still served, without credentials: one has a scheme the parser leaves
  // unhandled, the other Basic data that does not decode.
  EXPECT_FALSE(x.Requests[1].AuthExists) << "an unknown scheme goes on without credentials";
  EXPECT_FALSE(x.Requests[2].AuthExists);
}

TEST(HttpProcessor, RepliesCarryLengthTypeRealmAndNothingForHead)
{
  struct Case {
    const char* Name;
    std::string Request;
    std::function<void(HttpRequest&, HttpResponse&)> Handler;
    int Status;
    std::string ContentType;
    std::string Body;   // the Content-Length must match it
    std::string Field;  // "Name: value" that must be there, when not empty
  };
  // The default type is text/html with ISO-8859-1. A handler that sets only AuthRealm gets 401 and
  // a generated HTML body in utf-8, with the realm's quotes escaped. A 302 with no content also
  // gets a generated body. A 204 has neither a Content-Type nor a Content-Length.
  const std::vector<Case> cases = {
      {"Text", "GET / HTTP/1.1\r\nHost: h\r\n\r\n",
       [](HttpRequest&, HttpResponse& r) { r.ContentText = "hello"; }, 200,
       "text/html; charset=ISO-8859-1", "hello", "Server: Test"},
      {"TypeAndCharset", "GET / HTTP/1.1\r\nHost: h\r\n\r\n",
       [](HttpRequest&, HttpResponse& r) {
         r.ContentText = "{}";
         r.ContentType = "application/json";
         r.CharSet = "utf-8";
       },
       200, "application/json; charset=utf-8", "{}", ""},
      {"Stream", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc",
       [](HttpRequest& q, HttpResponse& r) {
         r.ContentType = "application/octet-stream";
         r.ContentStream = std::move(q.PostStream);
       },
       200, "application/octet-stream", "abc", ""},
      {"Realm", "GET / HTTP/1.1\r\nHost: h\r\n\r\n",
       [](HttpRequest&, HttpResponse& r) { r.AuthRealm = "R \"x\""; }, 401,
       "text/html; charset=utf-8", "<HTML><BODY><B>401 Unauthorized</B></BODY></HTML>",
       "WWW-Authenticate: Basic realm=\"R \\\"x\\\"\""},
      {"StatusAndCookie", "GET / HTTP/1.1\r\nHost: h\r\n\r\n",
       [](HttpRequest&, HttpResponse& r) {
         r.ResponseNo = 302;
         r.Location = "/there";
         r.Cookies.push_back({"k", "v", "/", "", 60, true, true, "Lax"});
         r.CustomHeaders.Add("X-A", "1");
       },
       302, "text/html; charset=utf-8", "<HTML><BODY><B>302 Found</B></BODY></HTML>",
       "Set-Cookie: k=v; Path=/; Max-Age=60; Secure; HttpOnly; SameSite=Lax"},
      {"NoContent", "GET / HTTP/1.1\r\nHost: h\r\n\r\n",
       [](HttpRequest&, HttpResponse& r) { r.ResponseNo = 204; }, 204, "", "", ""},
  };
  for (const Case& c : cases) {
    Exchange x;
    x.Handler = c.Handler;
    const auto replies = x.Run(c.Request);
    ASSERT_EQ(replies.size(), 1u) << c.Name;
    const Reply& r = replies[0];
    EXPECT_EQ(r.Status, c.Status) << c.Name;
    EXPECT_EQ(r.Fields.Value("Content-Type"), c.ContentType) << c.Name;
    EXPECT_EQ(r.Body, c.Body) << c.Name;
    // Exchange never sets KeepAlive, and every reply here must say close.
    EXPECT_EQ(r.Fields.Value("Connection"), "close") << c.Name;
    EXPECT_FALSE(r.Fields.Value("Date").empty()) << c.Name;
    if (c.Status == 204) {
      EXPECT_FALSE(r.Fields.Has("Content-Length"));
    }
    if (!c.Field.empty()) {
      // Splits the expected "Name: value" at the first ": ".
      const size_t colon = c.Field.find(": ");
      EXPECT_EQ(r.Fields.Value(c.Field.substr(0, colon)), c.Field.substr(colon + 2)) << c.Name;
    }

    // The same as HEAD: the same length, no body.
    Exchange h;
    h.Handler = c.Handler;
    std::string head = c.Request;
    // Only the method is replaced, so the Stream row still sends its 3-byte body with the HEAD.
    head.replace(0, head.find(' '), "HEAD");
    const auto heads = h.Run(head, false, true);
    ASSERT_EQ(heads.size(), 1u) << c.Name;
    // HEAD must announce the same Content-Length as the method it stands for. For 204 both are
    // empty.
    EXPECT_EQ(heads[0].Fields.Value("Content-Length"), r.Fields.Value("Content-Length")) << c.Name;
    const TBytes written = h.IO->Written();
    const std::string text(written.begin(), written.end());
    // The written bytes end at the head's blank line: no body bytes follow it.
    EXPECT_EQ(text.substr(text.size() - 4), "\r\n\r\n") << c.Name << ": nothing after the head";
  }
}

TEST(HttpProcessor, MalformedRequestsGetTheirStatusAndNoHandler)
{
  struct Case {
    std::string Request;
    int Status;
  };
  const std::vector<Case> cases = {
      {"GET / HTTP/2.0\r\n\r\n", 505},
      {"GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(3000, 'x') + "\r\n\r\n", 431},
      {"NOT A REQUEST\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: abc\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabc", 400},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\nabc",
       400},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\nabc", 400},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: identity, chunked\r\n\r\n0\r\n\r\n", 501},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 101\r\n\r\n", 413},
      // Host: one field (none only over HTTP/1.0) with a valid value; chunked only once.
      {"GET / HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"GET / HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", 400},
      {"GET http://a/ HTTP/1.1\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n"
       "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       400},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n" +
           std::string(64, 'a') + "\r\n40\r\n" + std::string(64, 'a') + "\r\n0\r\n\r\n",
       413},
      // HTTP/1.0 has no transfer codings: not kept, whatever it asks for.
      {"POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n",
       400},
      // A chunk size after a blank; a bare CR in a chunk extension, in a trailer line.
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n 3\r\nabc\r\n0\r\n\r\n",
       400},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3;a\rb\r\nabc\r\n0\r\n\r\n",
       400},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n"
       "X: a\rb\r\n\r\n",
       400},
  };
  // KeepAlive is on and a valid "/next" request follows each bad one. A single reply and no
  // recorded request show that the connection closes after the error.
  for (const Case& c : cases) {
    Exchange x;
    x.Processor.KeepAlive = true;
    // 2048 makes the 3000-byte field 431. The body limit of 100 makes Content-Length 101 and the
    // two 0x40-byte chunks (128 bytes) 413.
    x.Processor.MaxHeaderSize = 2048;
    x.Processor.MaxRequestBodySize = 100;
    const auto replies = x.Run(c.Request + "GET /next HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_EQ(replies.size(), 1u) << c.Request;
    EXPECT_EQ(replies[0].Status, c.Status) << c.Request;
    EXPECT_EQ(replies[0].Fields.Value("Connection"), "close");
    EXPECT_TRUE(x.Requests.empty()) << c.Request;
  }
}

TEST(HttpProcessor, BodyLimitsFollowTheStreamTheBodyGoesTo)
{
  // The announced length is refused before any of the body is read: the client has sent
  // nothing more when the answer comes.
  Exchange memory;
  memory.Processor.MaxRequestBodySize = 10;
  // There is no FeedEnd: the 413 must be written without the client ending or sending a body.
  memory.IO->Feed("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\n");
  memory.Processor.Execute(nullptr, *memory.IO);
  TBytes written = memory.IO->Written();
  EXPECT_EQ(Replies(std::string(written.begin(), written.end())).at(0).Status, 413);
  // The post stream is let go once, though no byte of the body was read.
  EXPECT_EQ(memory.Done, 1) << "the post stream is let go";

  // A stream of the application's has a limit of its own.
  Exchange file;
  file.Processor.MaxRequestBodySize = 10;
  // With a stream of the application's, MaxPostStreamSize bounds the body and MaxRequestBodySize
  // does not: 15 bytes pass although the memory limit is 10.
  file.Processor.MaxPostStreamSize = 20;
  file.Processor.OnCreatePostStream = [](TcpServerContext*, const HttpHeaderList&,
                                         std::unique_ptr<rtl::Stream>& stream) {
    stream = std::make_unique<rtl::MemoryStream>();
  };
  auto replies =
      file.Run("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 15\r\n\r\n" + std::string(15, 'b'));
  EXPECT_EQ(replies.at(0).Status, 200);
  ASSERT_EQ(file.Requests.size(), 1u);
  EXPECT_EQ(file.Requests[0].Body, std::string(15, 'b'));
  Exchange file2;
  file2.Processor.MaxPostStreamSize = 20;
  file2.Processor.OnCreatePostStream = file.Processor.OnCreatePostStream;
  // 21 is over the stream limit of 20, so the request is refused before any body is sent.
  replies = file2.Run("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 21\r\n\r\n");
  EXPECT_EQ(replies.at(0).Status, 413);
}

TEST(HttpProcessor, BodiesByLengthAndChunksArriveWhole)
{
  Exchange x;
  x.Processor.KeepAlive = true;
  // Fed in pieces of one byte each.
  const std::string input =
      "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"
      "PUT /b HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: "
      "chunked\r\n\r\n2\r\nwo\r\n3;x\r\nrld\r\n0\r\nT: "
      "1\r\n\r\n"
      "DELETE /c HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  // The whole input goes in pieces of one byte each, so every head, length body and chunk line is
  // split at every point.
  x.IO->FeedInChunks(TBytes(input.begin(), input.end()), 1);
  x.IO->FeedEnd();
  x.Processor.Execute(nullptr, *x.IO);
  ASSERT_EQ(x.Requests.size(), 3u);
  EXPECT_EQ(x.Requests[0].Body, "hello");
  EXPECT_EQ(x.Requests[1].Body, "world");
  EXPECT_EQ(x.Requests[1].Type, HttpCommandType::Put);
  EXPECT_EQ(x.Requests[2].Type, HttpCommandType::Delete);
  const TBytes written = x.IO->Written();
  const auto replies = Replies(std::string(written.begin(), written.end()));
  ASSERT_EQ(replies.size(), 3u);
  // The first reply keeps the connection open, and the last says close because that request asked
  // for it.
  EXPECT_EQ(replies[0].Fields.Value("Connection"), "keep-alive");
  EXPECT_EQ(replies[2].Fields.Value("Connection"), "close");
}

TEST(HttpProcessor, KeepAliveFollowsTheSettingAndTheClient)
{
  struct Case {
    bool KeepAlive;
    std::string Requests;
    size_t Served;
  };
  const std::string two = "GET /1 HTTP/1.1\r\nHost: h\r\n\r\nGET /2 HTTP/1.1\r\nHost: h\r\n\r\n";
  // KeepAlive off serves one request. HTTP/1.0 closes by default unless it asks for keep-alive.
  // "Close" in any case ends the connection.
  const std::vector<Case> cases = {
      {false, two, 1},
      {true, two, 2},
      {true, "GET /1 HTTP/1.0\r\n\r\nGET /2 HTTP/1.0\r\n\r\n", 1},
      {true, "GET /1 HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /2 HTTP/1.0\r\n\r\n", 2},
      {true,
       "GET /1 HTTP/1.1\r\nHost: h\r\nConnection: Close\r\n\r\nGET /2 HTTP/1.1\r\nHost: h\r\n\r\n",
       1},
  };
  for (const Case& c : cases) {
    Exchange x;
    x.Processor.KeepAlive = c.KeepAlive;
    const auto replies = x.Run(c.Requests);
    EXPECT_EQ(replies.size(), c.Served) << c.Requests;
    EXPECT_EQ(x.Requests.size(), c.Served) << c.Requests;
  }
  // A handler may close the connection.
  Exchange x;
  x.Processor.KeepAlive = true;
  // CloseConnection ends the connection after this reply, though KeepAlive is on.
  x.Handler = [](HttpRequest&, HttpResponse& r) { r.CloseConnection = true; };
  EXPECT_EQ(x.Run(two).size(), 1u);
}

// The step takes what has come and returns: requests fed one byte at a time, or several in
// one chunk, are answered in order, each as soon as it is whole; the host of an HTTP/1.0
// request may be missing and an absolute-form target's host wins over the Host field.
TEST(HttpProcessor, StepsAnswerEveryWholeRequestAndKeepTheRest)
{
  const std::vector<std::string> parts = {
      "GET /1 HTTP/1.1\r\nHost: h\r\n\r\n",
      "POST /2 HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc",
      "POST /3 HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nde\r\n0\r\n\r\n",
      "GET http://other:81/4 HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET /5 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"};
  std::string requests;
  std::vector<size_t> ends;
  for (const std::string& part : parts) {
    requests += part;
    ends.push_back(requests.size());
  }
  // Chunks of 1 byte, of 7 bytes, and of everything at once.
  for (const size_t chunk : {size_t{1}, size_t{7}, requests.size()}) {
    SCOPED_TRACE(chunk);
    Exchange x;
    x.Processor.KeepAlive = true;
    std::vector<std::string> hosts;
    x.Handler = [&](HttpRequest& request, HttpResponse& response) {
      hosts.push_back(request.Host);
      response.ContentText = request.Document;
    };
    // Holds the state of one connection across Step calls, and is reused for every piece.
    HttpExchange exchange;
    for (size_t at = 0; at < requests.size(); at += chunk) {
      x.IO->Feed(requests.substr(at, chunk));
      // Makes the fed bytes available to the next Step.
      x.IO->DeliverAll();
      // Step returns NeedMore even after the last answer, because the connection stays open and
      // the client has not ended.
      ASSERT_EQ(x.Processor.Step(nullptr, *x.IO, exchange), HttpProcessor::StepResult::NeedMore);
      // A request is answered in the step that brought its last byte.
      const size_t fed = std::min(requests.size(), at + chunk);
      // Counts the parts whose end offset is at most the number of bytes fed so far.
      EXPECT_EQ(exchange.Answered(),
                std::count_if(ends.begin(), ends.end(), [&](size_t end) { return end <= fed; }));
    }
    EXPECT_EQ(exchange.Answered(), 5);
    // After the last answer, the keep-alive wait is running, so time is still left.
    EXPECT_GT(x.Processor.TimeLeft(exchange), 0);
    const TBytes written = x.IO->Written();
    const auto replies = Replies(std::string(written.begin(), written.end()));
    ASSERT_EQ(replies.size(), 5u);
    for (size_t i = 0; i < replies.size(); ++i) {
      EXPECT_EQ(replies[i].Status, 200);
      EXPECT_EQ(replies[i].Body, "/" + std::to_string(i + 1));
    }
    ASSERT_EQ(x.Requests.size(), 5u);
    EXPECT_EQ(x.Requests[1].Body, "abc");
    EXPECT_EQ(x.Requests[2].Body, "de");
    // The absolute-form target gives "other:81", port included, over the Host field "h". The
    // HTTP/1.0 request without Host gives an empty host.
    EXPECT_EQ(hosts, (std::vector<std::string>{"h", "h", "h", "other:81", ""}));
  }
}

// A request begun and not finished in time is answered 408 once the time is up; a kept
// connection that sent nothing more is closed without an answer.
TEST(HttpProcessor, TimeUpAnswers408OnlyForARequestBegun)
{
  for (const bool begun : {false, true}) {
    Exchange x;
    x.Processor.KeepAlive = true;
    // Both limits are 0, so TimeLeft is 0 right after the step. The test calls TimedOut itself.
    x.Processor.ReadTimeOut = 0;
    x.Processor.KeepAliveTimeOut = 0;
    HttpExchange exchange;
    x.IO->Feed(std::string("GET / HTTP/1.1\r\nHost: h\r\n\r\n") + (begun ? "GET /x HT" : ""));
    x.IO->DeliverAll();
    ASSERT_EQ(x.Processor.Step(nullptr, *x.IO, exchange), HttpProcessor::StepResult::NeedMore);
    EXPECT_EQ(x.Processor.TimeLeft(exchange), 0);
    x.Processor.TimedOut(nullptr, *x.IO, exchange);
    const TBytes written = x.IO->Written();
    const auto replies = Replies(std::string(written.begin(), written.end()));
    // The first request is always answered. Only a second request begun adds a second reply, a
    // 408.
    ASSERT_EQ(replies.size(), begun ? 2u : 1u);
    if (begun) {
      EXPECT_EQ(replies[1].Status, 408);
    }
  }
}

TEST(HttpProcessor, ContinueComesBeforeTheBody)
{
  Exchange x;
  x.IO->Feed("POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  x.IO->Feed("ok");
  x.IO->FeedEnd();
  x.Processor.Execute(nullptr, *x.IO);
  const TBytes written = x.IO->Written();
  const std::string text(written.begin(), written.end());
  // Both pieces are fed before Execute, yet the interim "100 Continue" comes first and the final
  // 200 directly after it. rfind at position 0 checks the prefix.
  EXPECT_EQ(text.rfind("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n", 0), 0u) << text;
  ASSERT_EQ(x.Requests.size(), 1u);
  EXPECT_EQ(x.Requests[0].Body, "ok");
}

TEST(HttpProcessor, ABodyThatStopsComingOrEndsEarly)
{
  // The client leaves in the middle: nothing to answer, the post stream is let go.
  Exchange left;
  // FeedEnd comes after 3 of the 10 announced bytes.
  auto replies = left.Run("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc");
  EXPECT_TRUE(replies.empty());
  EXPECT_TRUE(left.Requests.empty());
  EXPECT_EQ(left.Done, 1);

  // The client stays but sends no more: 408 after ReadTimeOut.
  Exchange stalled;
  stalled.Processor.ReadTimeOut = 50;
  // keepOpen leaves the connection open, so the request ends only by ReadTimeOut.
  replies = stalled.Run("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc", true);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].Status, 408);
  EXPECT_EQ(stalled.Done, 1);
}

// A body must keep coming, by its length or chunked: one trickled a byte at a time is cut
// (408) about BodyTimeOut after it began, one that pauses longer than BodyTimeOut is cut at
// the pause, one that keeps MinBodyRate is read whole however long it takes. The clock is the
// test's.
TEST(HttpProcessor, ABodyThatDoesNotKeepComingGets408)
{
  struct Case {
    const char* Name;
    bool Chunked;
    int Every;  // ms between the parts
    int Bytes;  // body bytes a part brings
    int Parts;  // parts sent before the client goes silent
    int CutAt;  // ms after the body began at which it is cut; 0: read whole
  };
  // Trickle brings 1 byte every 500 ms, far below 100 bytes a second, and is cut at the 1500 ms
  // tick. Pause sends 500 bytes by 500 ms and is cut 1000 ms later. The rate rows send 50 bytes
  // every 400 ms, 125 bytes a second, and 1000 bytes arrive whole.
  const std::vector<Case> cases = {
      {"trickle", false, 500, 1, 1000, 1500},        {"trickle chunked", true, 500, 1, 1000, 1500},
      {"pause", false, 100, 100, 5, 1500},           {"at the rate", false, 400, 50, 20, 0},
      {"at the rate chunked", true, 400, 50, 20, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Exchange x;
    int64_t now = 1000000;
    // The processor reads time only from this clock, which moves only when the loop adds Every.
    x.Processor.Clock = [&now] { return now; };
    x.Processor.BodyTimeOut = 1000;
    x.Processor.MinBodyRate = 100;
    // The Content-Length is 20 parts' worth: 20 bytes for trickle, 2000 for pause, 1000 for the
    // rate rows.
    const int total = c.Bytes * 20;
    x.IO->Feed("POST / HTTP/1.1\r\nHost: h\r\n" +
               std::string(c.Chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                                     : "Content-Length: " + std::to_string(total) + "\r\n\r\n"));
    x.IO->DeliverAll();
    HttpExchange exchange;
    ASSERT_EQ(x.Processor.Step(nullptr, *x.IO, exchange), HttpProcessor::StepResult::NeedMore);
    const int64_t start = now;
    int64_t cut = 0;
    // Stops at a cut, at a request handled, or after Parts + 100 ticks, the last 100 of which only
    // wait.
    for (int part = 0; cut == 0 && x.Requests.empty() && part < c.Parts + 100; ++part) {
      now += c.Every;
      // Time is checked after the clock moves and before the part is sent, as a server's loop
      // would do on waking.
      if (x.Processor.TimeLeft(exchange) == 0) {
        x.Processor.TimedOut(nullptr, *x.IO, exchange);
        cut = now - start;
        break;
      }
      if (part >= c.Parts) continue;
      std::string bytes(static_cast<size_t>(c.Bytes), 'b');
      if (c.Chunked) {
        char size[16];
        // %x writes the size in hex: 1 gives "1", 50 gives "32", 100 gives "64". The last part
        // also carries the zero chunk and the blank line that end the body.
        std::snprintf(size, sizeof size, "%x\r\n", c.Bytes);
        bytes = size + bytes + "\r\n" + (part == c.Parts - 1 ? "0\r\n\r\n" : "");
      }
      x.IO->Feed(bytes);
      x.IO->DeliverAll();
      x.Processor.Step(nullptr, *x.IO, exchange);
    }
    EXPECT_EQ(cut, c.CutAt);
    const TBytes written = x.IO->Written();
    const auto replies = Replies(std::string(written.begin(), written.end()));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].Status, c.CutAt > 0 ? 408 : 200);
    EXPECT_EQ(x.Requests.size(), c.CutAt > 0 ? 0u : 1u);
  }
}

// A body read into memory holds its bytes against the exchange's charge as it grows and gives
// them back when the request ends; a growth the charge refuses, or an end the charge's bound
// asks for, gets 413. A body written into a stream of the application's holds nothing.
TEST(HttpProcessor, AMemoryBodyIsChargedAndRefusedPastItsBound)
{
  struct Case {
    const char* Name;
    bool OwnStream;
    int64_t Bound;  // what the charge lets the body hold
    bool EndAsked;  // the bound asks the body to end after its first part
    int Status;
  };
  const std::vector<Case> cases = {
      {"within", false, 1000, false, 200},
      {"past", false, 150, false, 413},
      {"asked to end", false, 1000, true, 413},
      {"own stream", true, 150, false, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Exchange x;
    if (c.OwnStream) {
      x.Processor.OnCreatePostStream = [](TcpServerContext*, const HttpHeaderList&,
                                          std::unique_ptr<rtl::Stream>& stream) {
        // Writes the body to /dev/null, which assumes a POSIX system.
        stream = std::make_unique<rtl::FileStream>("/dev/null", rtl::FileMode::OpenWrite);
      };
    }
    HttpExchange exchange;
    std::vector<int64_t> held;
    std::function<void()> end;
    // Receives the amount the body would hold, and a function the charge may call to end the body.
    // Returning false refuses the growth. The test records each amount and keeps the last
    // non-empty function.
    exchange.BodyCharge.OnHold = [&](int64_t aHeld, const std::function<void()>& aEnd) {
      if (aHeld > c.Bound) return false;
      held.push_back(aHeld);
      if (aEnd) end = aEnd;
      return true;
    };
    // 100 of the announced 200 bytes, so the first hold asked is 100.
    x.IO->Feed("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 200\r\n\r\n" + std::string(100, 'a'));
    x.IO->DeliverAll();
    ASSERT_EQ(x.Processor.Step(nullptr, *x.IO, exchange), HttpProcessor::StepResult::NeedMore);
    if (c.EndAsked) {
      ASSERT_TRUE(end);
      // Asks the body to end after its first part. The 100 bytes that follow then get 413.
      end();
    }
    x.IO->Feed(std::string(100, 'b'));
    x.IO->DeliverAll();
    x.Processor.Step(nullptr, *x.IO, exchange);
    const TBytes written = x.IO->Written();
    const auto replies = Replies(std::string(written.begin(), written.end()));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].Status, c.Status);
    // Whatever was held goes back at the end of the request, whether it got 200 or 413.
    EXPECT_EQ(exchange.BodyCharge.Held(), 0) << "given back at the end";
    if (c.OwnStream) {
      EXPECT_TRUE(held.empty());
    } else {
      ASSERT_FALSE(held.empty());
      EXPECT_EQ(held.front(), 100);
      // The last amount is 0: the charge is given back in full, through the same callback.
      EXPECT_EQ(held.back(), 0);
    }
  }
}

// A body larger than the charge's spill size is not held in memory: announced so, it goes to a
// temporary file from its first byte; growing past it (chunked), it moves there and gives back
// what it held. Either way it reaches the handler whole; a smaller one stays in memory. A body
// the application takes in a stream of its own never moves.
TEST(HttpProcessor, ABodyPastTheSpillSizeGoesToATemporaryFile)
{
  constexpr int64_t Spill = 1000;
  const auto bodyOf = [](size_t n) {
    std::string body;
    for (size_t i = 0; i < n; ++i) body += static_cast<char>('a' + i % 26);
    return body;
  };
  const auto chunked = [&](size_t n) {
    const std::string body = bodyOf(n);
    std::string out = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Each chunk has a size of 0x64 (100) bytes: 30 chunks for 3000 bytes, 8 for 800.
    for (size_t i = 0; i < n; i += 100) out += "64\r\n" + body.substr(i, 100) + "\r\n";
    return out + "0\r\n\r\n";
  };
  const auto announced = [&](size_t n) {
    return "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" +
           bodyOf(n);
  };
  struct Case {
    const char* Name;
    std::string Request;
    size_t Size;
    bool OwnStream;
    bool InFile;
    int64_t MostHeld;  // the most the charge was asked to hold
  };
  // An announced 3000 holds nothing in memory. Chunked 3000 holds at most Spill before it moves.
  // EXPECT_LE makes MostHeld an upper bound, so 3000 for the application's stream bounds nothing
  // below it.
  const std::vector<Case> cases = {
      {"announced, larger", announced(3000), 3000, false, true, 0},
      {"announced, within", announced(800), 800, false, false, 800},
      {"chunked, grows larger", chunked(3000), 3000, false, true, Spill},
      {"chunked, within", chunked(800), 800, false, false, 800},
      {"the application's stream", announced(3000), 3000, true, false, 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Exchange x;
    if (c.OwnStream) {
      x.Processor.OnCreatePostStream = [](TcpServerContext*, const HttpHeaderList&,
                                          std::unique_ptr<rtl::Stream>& stream) {
        stream = std::make_unique<rtl::MemoryStream>();
      };
    }
    bool inFile = false;
    x.Handler = [&](HttpRequest& request, HttpResponse&) {
      // The temporary file shows as an rtl::FileStream. The application's stream here is a
      // MemoryStream.
      inFile = dynamic_cast<rtl::FileStream*>(request.PostStream.get()) != nullptr;
    };
    HttpExchange exchange;
    int64_t most = 0;
    exchange.BodyCharge.SpillSize = Spill;
    exchange.BodyCharge.OnHold = [&](int64_t aHeld, const std::function<void()>&) {
      most = std::max(most, aHeld);
      return true;
    };
    // The request comes in pieces, as from a socket.
    x.IO->FeedInChunks(TBytes(c.Request.begin(), c.Request.end()), 256);
    // Steps until the request is handled, Step says Close, or WaitForData(0) no longer reports
    // data.
    while (x.Requests.empty() &&
           x.Processor.Step(nullptr, *x.IO, exchange) != HttpProcessor::StepResult::Close &&
           x.IO->WaitForData(0) == IOHandler::WaitResult::DataReceived) {
    }
    ASSERT_EQ(x.Requests.size(), 1u);
    EXPECT_EQ(x.Requests[0].Body, bodyOf(c.Size));
    EXPECT_EQ(inFile, c.InFile);
    EXPECT_LE(most, c.MostHeld);
    EXPECT_EQ(exchange.BodyCharge.Held(), 0);
  }
}

TEST(HttpProcessor, AHandlerThatRaisesGets500AndIsReported)
{
  Exchange x;
  x.Processor.KeepAlive = true;
  x.Handler = [](HttpRequest&, HttpResponse& r) {
    r.ContentText = "half";
    throw Exception("broken /secret/path");
  };
  const auto replies = x.Run(
      "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\n\r\nxGET / HTTP/1.1\r\nHost: h\r\n\r\n");
  // After the 500 the connection closes and the GET is not answered, though KeepAlive is on.
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].Status, 500);
  // ContentText set before the throw is not sent, and the reply body does not hold the exception's
  // message.
  EXPECT_EQ(replies[0].Body.find("secret"), std::string::npos) << "no detail leaks";
  EXPECT_EQ(x.Errors, std::vector<std::string>{"broken /secret/path"});
  EXPECT_EQ(x.Done, 1);
}

TEST(HttpProcessor, AFieldWithALineBreakIsNeverWritten)
{
  // Three ways a line break could reach the head: a custom field's value, Location and the reason
  // text. Each must give 500 and one reported error.
  for (int which = 0; which < 3; ++which) {
    Exchange x;
    x.Handler = [which](HttpRequest&, HttpResponse& r) {
      if (which == 0) r.CustomHeaders.Add("X-A", "1\r\nSet-Cookie: evil=1");
      if (which == 1) r.Location = "/a\nb";
      if (which == 2) r.ResponseText = "OK\r\nX: y";
    };
    const auto replies = x.Run("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].Status, 500) << which;
    EXPECT_FALSE(replies[0].Fields.Has("Set-Cookie"));
    EXPECT_EQ(x.Errors.size(), 1u);
  }
}

TEST(HttpProcessor, SessionsStartFromTheCookieAndEnd)
{
  Exchange x;
  x.Processor.SessionState = true;
  x.Processor.AutoStartSession = true;
  int started = 0;
  std::vector<std::string> ended;
  x.Processor.OnSessionStart = [&](HttpSession&) { ++started; };
  x.Processor.GetSessionList().OnSessionEnd = [&](HttpSession& s) { ended.push_back(s.SessionID); };
  auto replies = x.Run("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_EQ(replies.size(), 1u);
  const std::string cookie = replies[0].Fields.Value("Set-Cookie");
  // The 12 below is the length of "FWSESSIONID=". The id runs from there to the first ';'.
  ASSERT_EQ(cookie.rfind("FWSESSIONID=", 0), 0u) << cookie;
  const std::string id = cookie.substr(12, cookie.find(';') - 12);
  EXPECT_EQ(id.size(), 32u);
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_EQ(x.Requests.at(0).Session, id);

  // The cookie brings the same session back; an unknown id is reported and a new one made.
  Exchange y;
  y.Processor.SessionState = true;
  y.Processor.AutoStartSession = true;
  y.Processor.KeepAlive = true;
  // Bounds how long the first Run, which keeps the connection open, waits for a next request.
  y.Processor.KeepAliveTimeOut = 100;
  std::vector<std::string> invalid;
  y.Processor.OnInvalidSession = [&](TcpServerContext*, HttpRequest&, HttpResponse&, bool&,
                                     const std::string& bad) { invalid.push_back(bad); };
  replies = y.Run("GET /1 HTTP/1.1\r\nHost: h\r\n\r\n", true);
  const std::string second = replies.at(0).Fields.Value("Set-Cookie");
  const std::string id2 = second.substr(12, second.find(';') - 12);
  // A second Execute on the same connection: /2 carries id2, and /3 an id the list does not know.
  y.IO->Feed("GET /2 HTTP/1.1\r\nHost: h\r\nCookie: FWSESSIONID=" + id2 +
             "\r\n\r\nGET /3 HTTP/1.1\r\nHost: h\r\nCookie: FWSESSIONID=FFFF\r\n\r\n");
  y.IO->FeedEnd();
  y.Processor.Execute(nullptr, *y.IO);
  ASSERT_EQ(y.Requests.size(), 3u);
  EXPECT_EQ(y.Requests[1].Session, id2);
  // /3 gets a session other than id2, and OnInvalidSession got its id "FFFF".
  EXPECT_NE(y.Requests[2].Session, id2);
  EXPECT_EQ(invalid, std::vector<std::string>{"FFFF"});

  // A handler of OnInvalidSession may stop the request.
  Exchange z;
  z.Processor.SessionState = true;
  z.Processor.OnInvalidSession = [](TcpServerContext*, HttpRequest&, HttpResponse& r, bool& go,
                                    const std::string&) {
    // Setting go to false stops the request: the handler never runs and the 403 set here is sent.
    go = false;
    r.ResponseNo = 403;
  };
  replies = z.Run("GET / HTTP/1.1\r\nHost: h\r\nCookie: FWSESSIONID=0\r\n\r\n");
  EXPECT_EQ(replies.at(0).Status, 403);
  EXPECT_TRUE(z.Requests.empty());

  // Clearing x's list ends its one session, so OnSessionEnd runs once, with id.
  x.Processor.GetSessionList().Clear();
  EXPECT_EQ(ended, std::vector<std::string>{id});
}

TEST(HttpSessionList, TimeOutAddressAndBound)
{
  HttpSessionList list;
  std::vector<std::string> ended;
  list.OnSessionEnd = [&](HttpSession& s) { ended.push_back(s.SessionID); };
  const auto a = list.CreateSession("1.1.1.1");
  EXPECT_EQ(list.GetSession(a->SessionID, "1.1.1.1"), a);
  // A session is found only from the address it was created for.
  EXPECT_EQ(list.GetSession(a->SessionID, "2.2.2.2"), nullptr) << "another address";

  list.MaxSessions = 2;
  const auto b = list.CreateSession("1.1.1.1");
  // Creating a third session past MaxSessions 2 ends the oldest, a.
  const auto c = list.CreateSession("1.1.1.1");
  EXPECT_EQ(ended, std::vector<std::string>{a->SessionID}) << "the oldest went";
  EXPECT_EQ(list.Count(), 2u);

  list.SessionTimeOut = 1;
  // Moves b's last use 10 back, past the timeout of 1, so the lookup ends it and finds nothing.
  b->LastTimeStamp = b->LastTimeStamp.load() - 10;
  EXPECT_EQ(list.GetSession(b->SessionID, "1.1.1.1"), nullptr);
  EXPECT_EQ(ended.back(), b->SessionID);
  EXPECT_TRUE(list.EndSession(c->SessionID));
  // EndSession returns true for a session it ends, and false once that session is gone.
  EXPECT_FALSE(list.EndSession(c->SessionID));
  EXPECT_EQ(list.Count(), 0u);
}

}  // namespace
}  // namespace ferrowire::net
