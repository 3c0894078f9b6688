// The built-in web files in a real browser: headless Chromium loads the test page from a small
// stand-in server (web_page_server.py) and drives the client script through the page's hooks.
// The same page and hooks serve the browser tests against the library's own server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/interop/WSInteropSupport.h"
#include "tests/support/Browser.h"

namespace ferrowire::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

class WebPageServer {
 public:
  // flags: "--sse" and "--flash" put those fall-back scripts in front of Ferrowire.js.
  void Start(const std::vector<std::string>& flags)
  {
    ASSERT_TRUE(BrowserInstalled()) << "chromium is missing; run tools/setup";
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     FERROWIRE_SOURCE_DIR "/tests/interop/web_page_server.py",
                                     FERROWIRE_SOURCE_DIR "/lib/resources"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    ASSERT_TRUE(Peer.Start(argv));
    std::string port;
    ASSERT_TRUE(Peer.WaitLine("PORT ", port)) << Peer.Output();
    Page = "http://127.0.0.1:" + port + "/Ferrowire.html";
  }

  // The server's line beginning with prefix, waited for.
  std::string Line(const std::string& prefix)
  {
    std::string rest;
    EXPECT_TRUE(Peer.WaitLine(prefix, rest)) << prefix << " missing in:\n" << Peer.Output();
    return rest;
  }

  PeerProcess Peer;
  std::string Page;
};

TEST(WebFilesBrowserTest, WebSocketEchoThroughThePage)
{
  WebPageServer server;
  ASSERT_NO_FATAL_FAILURE(server.Start({}));
  // "gr%C3%BC%C3%9Fe" is the UTF-8 text "gruesse" with u-umlaut and sharp s.
  const BrowserResult r =
      OpenPage(server.Page + "#path=/echo&connect&send=hello&send=gr%C3%BC%C3%9Fe%20all&close=2",
               PageLogHas("close:"));
  ASSERT_TRUE(r.Ok) << r.Error << "\n" << r.Html;
  EXPECT_THAT(PageLog(r.Html), ElementsAre("transport: websocket", "open", "sent: hello",
                                           "sent: gr\xC3\xBC\xC3\x9F"
                                           "e all",
                                           "message: hello",
                                           "message: gr\xC3\xBC\xC3\x9F"
                                           "e all",
                                           "close: 1000"));
  EXPECT_EQ(server.Line("WS OPEN "), "/echo");
  EXPECT_EQ(server.Line("WS MESSAGE "), "hello");
  EXPECT_EQ(server.Line("WS CLOSED "), "1000");
}

// Without the browser's WebSocket the client takes the Server-Sent Events fall-back when its
// script came with Ferrowire.js (preferred to the Flash stub): it learns its GUID from the
// stream, posts its texts to /vxr/xhr/<GUID> in order and gets the echoes as events.
TEST(WebFilesBrowserTest, EventSourceFallBackRoundTrip)
{
  WebPageServer server;
  ASSERT_NO_FATAL_FAILURE(server.Start({"--sse", "--flash"}));
  const BrowserResult r = OpenPage(
      server.Page + "#nows&connect&send=one&send=two&send=three&close=3", PageLogHas("close:"));
  ASSERT_TRUE(r.Ok) << r.Error << "\n" << r.Html;
  EXPECT_THAT(PageLog(r.Html),
              ElementsAre("transport: eventsource", "open", "sent: one", "sent: two", "sent: three",
                          "message: one", "message: two", "message: three", "close: 1000"));
  const std::string guid = server.Line("SSE OPEN ");
  EXPECT_EQ(guid.size(), 32u);
  EXPECT_EQ(server.Line("XHR "), guid + " one");
  EXPECT_EQ(server.Line("SSE CLOSED "), guid);
}

// Pages whose outcome only timers decide run with --dump-dom.
TEST(WebFilesBrowserTest, WithoutWebSocketOrEventStream)
{
  struct Case {
    const char* Name;
    std::vector<std::string> ServerFlags;
    std::vector<std::string> Log;
  };
  const Case cases[] = {
      {"Flash stub only",
       {"--flash"},
       {"transport: flash", "error: Flash transport is not available", "close: 1006"}},
      {"no fall-back script",
       {},
       {"transport: none",
        "error: No transport available: the browser has no WebSocket and no fall-back script "
        "was loaded",
        "close: 1006"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    WebPageServer server;
    ASSERT_NO_FATAL_FAILURE(server.Start(c.ServerFlags));
    const BrowserResult r = DumpDom(server.Page + "#nows&connect&send=lost");
    ASSERT_TRUE(r.Ok) << r.Error << "\n" << r.Html;
    EXPECT_THAT(PageLog(r.Html), ElementsAreArray(c.Log));
  }
}

}  // namespace
}  // namespace ferrowire::testing
