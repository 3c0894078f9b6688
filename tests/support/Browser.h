#pragma once
// Headless Chromium for the browser tests. Every run starts /usr/bin/chromium headless (as root,
// without its sandbox) with a new empty profile folder that is removed afterwards.
//
// Two ways to run a page:
//  - DumpDom: "chromium --virtual-time-budget=N --dump-dom URL"; the page's scripts run for N ms
//    of the browser's virtual time, then the DOM is printed. Virtual time stands still while a
//    request is open, so a page that keeps an event stream open never finishes: use OpenPage.
//    Nor does virtual time wait for WebSocket traffic; use it only where timers alone decide.
//  - OpenPage: tests/support/browser_driver.js (node) drives the browser over its DevTools pipe:
//    loads the page, evaluates scripts on it, waits in real time until a JavaScript expression
//    holds, then takes the page's HTML.
//
//   BrowserResult r = OpenPage(url + "/Ferrowire.html#connect&send=hi&close=1",
//                              PageLogHas("close:"));
//   ASSERT_TRUE(r.Ok) << r.Error << r.Html;
//   EXPECT_THAT(PageLog(r.Html), Contains("message: hi"));

#include <string>
#include <vector>

namespace ferrowire::testing {

struct BrowserResult {
  // The page loaded and (OpenPage) the expression held.
  bool Ok = false;
  // The page's HTML at the end; also after a wait that timed out, when the page was there.
  std::string Html;
  // Why Ok is false.
  std::string Error;
};

// True when /usr/bin/chromium exists.
bool BrowserInstalled();

BrowserResult DumpDom(const std::string& url, int virtualTimeBudgetMs = 5000,
                      int timeoutMs = 60000);

// scripts run in order on the loaded page (JavaScript expressions; promises are awaited), then
// waitFor (a JavaScript expression) is polled until it is true or timeoutMs have passed.
BrowserResult OpenPage(const std::string& url, const std::string& waitFor,
                       const std::vector<std::string>& scripts = {}, int timeoutMs = 30000);

// The test page Ferrowire.html writes what happens as items of its list "log": the items' text,
// in order.
std::vector<std::string> PageLog(const std::string& html);
// A wait expression for OpenPage: the page's log has an item beginning with prefix.
std::string PageLogHas(const std::string& prefix);

}  // namespace ferrowire::testing
