// The built-in files: the provider registry, which request gets which file, the fall-back
// scripts in front of the client script, the page's placeholders, and the replies for names
// without a file.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lib/endpoints/vxrWebSocket_HTTPResponse.h"
#include "lib/endpoints/vxrWebSocket_Protocol_Base_Server.h"
#include "lib/foundation/vxrWebSocket_Resources.h"
#include "platform/net/LocalAddresses.h"
#include "tests/endpoints/ServerTestSupport.h"

namespace ferrowire {
namespace {

using testing::LoopbackServer;
using testing::RawClient;

// The expected bodies are built from the resource text itself, so these tests hold whatever the
// script contains; Flash and EventSource below do the same for the two fall-back scripts.
std::string Main()
{
  return LoadResourceText("VXR_JS_FERROWIRE");
}
std::string Flash()
{
  return LoadResourceText("VXR_JS_FERROWIREFLASH");
}
std::string EventSource()
{
  return LoadResourceText("VXR_JS_FERROWIREEVENTSOURCE");
}

// A provider only this test registers: it is looked up under the name GetFileName gives, and its
// text keeps {%HOST%} as written, which shows that the registry lookup returns a provider's text
// without filling placeholders.
class TestOnlyFile : public TvxrWSHTTPResponse_Base {
 public:
  static std::string GetFileName() { return "TestOnly.txt"; }
  std::string GetResponseMessage() override { return "only {%HOST%} here"; }
};

// Lookups ignore case, each found file's text is followed by "\r\n", names without a file are
// skipped, and the list is split at commas only.
TEST(BuiltInFileRegistry, ConcatenatesTheFoundFilesInTheOrderAsked)
{
  // Registration comes before any lookup; the test provider is added on top of the built-in ones.
  RegisterBuiltInFileProviders();
  TvxrWSHTTPResponse::RegisterFileName<TestOnlyFile>();
  EXPECT_EQ(TvxrWSHTTPResponse::GetResponseMessage("ferrowire.JS"), Main() + "\r\n");
  // Three names: the Flash stub is found, nothing.js is skipped, and TESTONLY.TXT matches
  // TestOnly.txt. The result is the Flash text, "\r\n", the test text, "\r\n".
  EXPECT_EQ(TvxrWSHTTPResponse::GetResponseMessage("FerrowireFlash.js,nothing.js,TESTONLY.TXT"),
            Flash() + "\r\n" + "only {%HOST%} here\r\n");
  // Blanks belong to the names.
  EXPECT_EQ(TvxrWSHTTPResponse::GetResponseMessage("Ferrowire.js, TestOnly.txt"), Main() + "\r\n");
  // With no file found the result is empty, for an unknown name and for an empty list alike.
  EXPECT_EQ(TvxrWSHTTPResponse::GetResponseMessage("nothing.js"), "");
  EXPECT_EQ(TvxrWSHTTPResponse::GetResponseMessage(""), "");
}

// A GET request sent raw; the whole reply until the server closes.
std::string Get(uint16_t port, const std::string& target)
{
  // Each call opens its own connection. A failed ReadToClose means the server kept it open, and
  // the failure names the target.
  RawClient client(port);
  client.Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_TRUE(client.ReadToClose()) << target;
  return client.Received;
}

// Returns everything after the first blank line. A reply without a complete head, such as the
// empty one from a closed connection, gives an empty body.
std::string BodyOf(const std::string& reply)
{
  const size_t end = reply.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

// Builds the page the server should send. Each of the three placeholders is replaced wherever it
// occurs, and the ssl one is replaced by nothing because these servers listen without TLS.
std::string FillPage(const std::string& host, uint16_t port)
{
  std::string page = LoadResourceText("VXR_HTML_FERROWIRE");
  for (const auto& [name, value] : {std::pair<std::string, std::string>{"{%host%}", host},
                                    {"{%port%}", std::to_string(port)},
                                    {"{%ssl%}", ""}}) {
    for (size_t at; (at = page.find(name)) != std::string::npos;)
      page.replace(at, name.size(), value);
  }
  return page;
}

// One request to a server set up by the four switches, and what must come back from it.
struct FileCase {
  const char* Name;
  std::string Target;
  bool JavascriptFiles;
  bool HTMLFiles;
  bool FlashFallBack;
  bool SSEFallBack;
  // "" for a connection closed without a reply; otherwise the status line.
  std::string Status;
  std::string ContentType;
  // The body of a 200 reply, file by file: M the client script, F the Flash stub, E the
  // Server-Sent Events script, P the page with this server's address.
  std::string Body;
};

class BuiltInFiles : public ::testing::TestWithParam<FileCase> {};

TEST_P(BuiltInFiles, ServedByNameWithTheirContentType)
{
  const FileCase& c = GetParam();
  LoopbackServer s;
  s.Server->Options.JavascriptFiles = c.JavascriptFiles;
  s.Server->Options.HTMLFiles = c.HTMLFiles;
  s.Server->FallBack.Flash.Enabled = c.FlashFallBack;
  s.Server->FallBack.ServerSentEvents.Enabled = c.SSEFallBack;
  s.Start();
  const std::string reply = Get(s.Port, c.Target);
  // An empty Status means the server closes without sending a byte.
  if (c.Status.empty()) {
    EXPECT_EQ(reply, "");
    return;
  }
  EXPECT_EQ(reply.substr(0, reply.find("\r\n")), c.Status) << reply.substr(0, 200);
  // Only a 200 reply has its type and body checked; for the others the status line is enough.
  if (c.Status != "HTTP/1.1 200 OK") return;
  EXPECT_NE(reply.find("\r\nContent-Type: " + c.ContentType + "\r\n"), std::string::npos)
      << reply.substr(0, 200);
  std::string body;
  // Each letter of Body adds one file followed by "\r\n". For "EFM" that is the event-source
  // script, then the Flash stub, then the client script. Any letter other than M, F or E stands
  // for the filled page.
  for (char file : c.Body) {
    body += (file == 'M'   ? Main()
             : file == 'F' ? Flash()
             : file == 'E' ? EventSource()
                           : FillPage("127.0.0.1", s.Port)) +
            "\r\n";
  }
  EXPECT_EQ(BodyOf(reply), body);
  // A served file must leave no logged entry containing "error".
  EXPECT_FALSE(s.Log.Has("error"));
}

constexpr char JS[] = "text/javascript; charset=utf-8";

// The fall-back scripts go in front only when their switch is on and the exact name is asked for,
// in the order E, F, M.
INSTANTIATE_TEST_SUITE_P(
    Requests, BuiltInFiles,
    ::testing::Values(FileCase{"ClientScript", "/Ferrowire.js", true, false, false, false,
                               "HTTP/1.1 200 OK", JS, "M"},
                      FileCase{"FlashInFront", "/Ferrowire.js", true, false, true, false,
                               "HTTP/1.1 200 OK", JS, "FM"},
                      FileCase{"BothFallBacksInFront", "/Ferrowire.js", true, false, true, true,
                               "HTTP/1.1 200 OK", JS, "EFM"},
                      // Mask and name without case, but the fall-backs only for the exact name.
                      FileCase{"OtherCaseAndFolder", "/lib/ferrowire.JS", true, false, true, true,
                               "HTTP/1.1 200 OK", JS, "M"},
                      FileCase{"FallBackScriptAlone", "/FerrowireEventSource.js", true, false,
                               false, true, "HTTP/1.1 200 OK", JS, "E"},
                      // The following end in the HTTP processing's 404.
                      FileCase{"QueryStringMatchesNoMask", "/Ferrowire.js?v=1", true, false, false,
                               false, "HTTP/1.1 404 Not Found", "", ""},
                      FileCase{"ScriptsOff", "/Ferrowire.js", false, true, false, false,
                               "HTTP/1.1 404 Not Found", "", ""},
                      FileCase{"UnknownScript", "/nothing.js", true, true, false, false,
                               "HTTP/1.1 404 Not Found", "", ""},
                      FileCase{"Page", "/Ferrowire.html", true, true, false, false,
                               "HTTP/1.1 200 OK", "text/html", "P"},
                      FileCase{"PagesOff", "/Ferrowire.html", true, false, false, false,
                               "HTTP/1.1 404 Not Found", "", ""},
                      FileCase{"UnknownPage", "/other.html", true, true, false, false,
                               "HTTP/1.1 404 Not Found", "", ""},
                      FileCase{"UnknownStyleSheet", "/site.css", true, true, false, false,
                               "HTTP/1.1 404 Not Found", "", ""},
                      FileCase{"Favicon", "/favicon.ico", true, true, false, false,
                               "HTTP/1.1 404 Not Found", "", ""},
                      // No Flash object is carried: the request is taken without a reply.
                      FileCase{"FlashObject", "/WebSocketMain.swf", true, true, true, false, "", "",
                               ""}),
    [](const ::testing::TestParamInfo<FileCase>& info) { return info.param.Name; });

// The per-connection handler that closes what it does not know asks with the not-found flag:
// then a name without a file gets the status-only 404 and a favicon request no reply.
class NotFoundServer : public TvxrWSHTTPServer {
 public:
  // DoDestroy runs here while the object is still a NotFoundServer, so any virtual call it makes
  // still reaches the override below and not the base's.
  ~NotFoundServer() override { DoDestroy(); }

 protected:
  // Passes the call on with the not-found flag forced to true, whatever the caller asked.
  bool DoBuiltInFiles(const ServerConnectionPtr& connection, const std::string& aRequestLine,
                      int32_t aStreamIdentifier, bool) override
  {
    return TvxrWSHTTPServer::DoBuiltInFiles(connection, aRequestLine, aStreamIdentifier, true);
  }
};

TEST(BuiltInFilesNotFound, NameWithoutAFileGetsTheStatusOnlyReply)
{
  LoopbackServer s;
  s.Server = std::make_unique<NotFoundServer>();
  s.Prepare(*s.Server);
  s.Server->Options.HTMLFiles = true;
  s.Start();
  // With the flag set, names without a file get only a status line and favicon.ico gets nothing at
  // all. A known file is still served in full.
  EXPECT_EQ(Get(s.Port, "/other.html"), "HTTP/1.1 404 Not Found\r\n\r\n");
  EXPECT_EQ(Get(s.Port, "/nothing.js"), "HTTP/1.1 404 Not Found\r\n\r\n");
  EXPECT_EQ(Get(s.Port, "/favicon.ico"), "");
  EXPECT_EQ(BodyOf(Get(s.Port, "/Ferrowire.js")), Main() + "\r\n");
}

TEST(BuiltInFiles, PageReachedOverIPv6CarriesTheAddressInBrackets)
{
  // The test is skipped, not failed, on systems without IPv6.
  if (!net::IPv6Available()) GTEST_SKIP() << "no IPv6 on this system";
  LoopbackServer s;
  s.Server->Options.HTMLFiles = true;
  // Port 0 lets the system choose the port; s.Port is read only after Start.
  s.Server->SetBindings({net::SocketBinding{"::1", 0, net::IPVersion::IPv6}});
  s.Start();
  // A socket opened on the IPv6 loopback address and read through an IO handler.
  auto socket = std::make_unique<net::Socket>(net::IPVersion::IPv6);
  socket->Connect(net::SocketAddress::Loopback(net::IPVersion::IPv6, s.Port), 5000);
  net::SocketIOHandler io(std::move(socket));
  io.Write(std::string("GET /Ferrowire.html HTTP/1.1\r\nHost: [::1]\r\n\r\n"));
  std::string reply;
  // Reads until the connection ends or a wait passes with no new data; whatever is still buffered
  // then is collected just below.
  while (io.WaitForData(10000) == net::IOHandler::WaitResult::DataReceived) {
    const TBytes got = io.ExtractInput();
    reply.append(got.begin(), got.end());
  }
  const TBytes rest = io.ExtractInput();
  reply.append(rest.begin(), rest.end());
  // The host placeholder holds the address in brackets, as an IPv6 host in a URL needs.
  EXPECT_EQ(BodyOf(reply), FillPage("[::1]", s.Port) + "\r\n");
  EXPECT_NE(BodyOf(reply).find("const host = '[::1]';"), std::string::npos);
}

}  // namespace
}  // namespace ferrowire
