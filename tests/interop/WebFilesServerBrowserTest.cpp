// The built-in web files served by the library's own server, in headless Chromium: the page
// comes from the server, connects back to it, sends a text, and the server's message handler
// broadcasts it to every connection, the page's and a raw WebSocket client's. Once over the
// browser's WebSocket, once without it over the Server-Sent Events fall-back.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/endpoints/ServerTestSupport.h"
#include "tests/support/Browser.h"

namespace ferrowire::testing {
namespace {

using ::testing::ElementsAre;

struct BroadcastingServer : LoopbackServer {
  explicit BroadcastingServer(bool eventStream)
  {
    Server->Options.HTMLFiles = true;
    // The peer's close is answered with a close frame, so the page sees a clean 1000.
    Server->Options.CleanDisconnect = true;
    Server->FallBack.ServerSentEvents.Enabled = eventStream;
    Server->OnMessage = [this](TvxrWSConnection*, const std::string& text) {
      Log.Add("message " + text);
      Server->Broadcast(text);
    };
    Start();
  }
  std::string Page() { return "http://127.0.0.1:" + std::to_string(Port) + "/Ferrowire.html"; }
};

struct BrowserCase {
  const char* Name;
  bool EventStream;
  const char* Hooks;
  const char* Transport;
};

class ServerInBrowser : public ::testing::TestWithParam<BrowserCase> {};

TEST_P(ServerInBrowser, PageConnectsSendsAndGetsTheBroadcast)
{
  ASSERT_TRUE(BrowserInstalled()) << "chromium is missing; run tools/setup";
  const BrowserCase& c = GetParam();
  BroadcastingServer s(c.EventStream);
  WSPeer other(s.Port);
  ASSERT_TRUE(other.Upgraded);
  ASSERT_TRUE(s.Log.Wait("connect "));

  const BrowserResult r = OpenPage(s.Page() + c.Hooks, PageLogHas("close:"));
  ASSERT_TRUE(r.Ok) << r.Error << "\n" << r.Html;
  // "gr%C3%BC%C3%9Fe" is the UTF-8 text "gruesse" with u-umlaut and sharp s.
  const std::string text =
      "gr\xC3\xBC\xC3\x9F"
      "e";
  EXPECT_THAT(PageLog(r.Html), ElementsAre(std::string("transport: ") + c.Transport, "open",
                                           "sent: " + text, "message: " + text, "close: 1000"));
  EXPECT_TRUE(s.Log.Has("message " + text));
  // The raw client got the same broadcast.
  EXPECT_TRUE(other.Before(text).empty());
  EXPECT_TRUE(s.Log.Wait("disconnect "));
  EXPECT_FALSE(s.Log.Has("error"));
  EXPECT_FALSE(s.Log.Has("exception"));
}

INSTANTIATE_TEST_SUITE_P(
    Transports, ServerInBrowser,
    ::testing::Values(BrowserCase{"WebSocket", false, "#connect&send=gr%C3%BC%C3%9Fe&close=1",
                                  "websocket"},
                      BrowserCase{"EventSourceFallBack", true,
                                  "#nows&connect&send=gr%C3%BC%C3%9Fe&close=1", "eventsource"}),
    [](const ::testing::TestParamInfo<BrowserCase>& info) { return info.param.Name; });

}  // namespace
}  // namespace ferrowire::testing
