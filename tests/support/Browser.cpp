/*
 * Runs headless Chromium for tests, each run in a new temporary profile folder that ProfileFolder
 * removes when the call returns. DumpDom starts the browser itself, while OpenPage hands it to the
 * node driver along with the wait expression and the scripts. Both turn the child's exit code into
 * Ok and an Error text. PageLog reads the log list back out of the HTML, and PageLogHas builds the
 * wait expression.
 */
#include "tests/support/Browser.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/ChildProcess.h"

namespace ferrowire::testing {
namespace {

constexpr char kChromium[] = "/usr/bin/chromium";

// A new empty profile folder for one browser run, removed with its contents afterwards.
class ProfileFolder {
 public:
  ProfileFolder()
  {
    char path[] = "/tmp/ferrowire-chromium-XXXXXX";
    // mkdtemp fills in the XXXXXX and creates the folder; if it fails, Path_ stays empty, which
    // the callers report as an error and the destructor skips.
    if (mkdtemp(path) != nullptr) Path_ = path;
  }
  ~ProfileFolder()
  {
    // The error_code overload does not throw, so a failed removal is silently dropped in the
    // destructor.
    std::error_code ignored;
    if (!Path_.empty()) std::filesystem::remove_all(Path_, ignored);
  }
  ProfileFolder(const ProfileFolder&) = delete;
  ProfileFolder& operator=(const ProfileFolder&) = delete;
  const std::string& Path() const { return Path_; }

 private:
  std::string Path_;
};

std::string Unescape(const std::string& html)
{
  static const std::pair<const char*, const char*> kEntities[] = {
      {"&lt;", "<"},  {"&gt;", ">"},          {"&quot;", "\""},
      {"&#39;", "'"}, {"&nbsp;", "\xC2\xA0"}, {"&amp;", "&"}};
  std::string out;
  for (size_t i = 0; i < html.size();) {
    bool replaced = false;
    if (html[i] == '&') {
      // One pass moves i past each replaced entity, so "&amp;lt;" becomes "&lt;", not "<". An
      // unknown entity is copied as it stands.
      for (const auto& [entity, text] : kEntities) {
        if (html.compare(i, std::char_traits<char>::length(entity), entity) == 0) {
          out += text;
          i += std::char_traits<char>::length(entity);
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += html[i++];
  }
  return out;
}

}  // namespace

bool BrowserInstalled()
{
  return access(kChromium, X_OK) == 0;
}

BrowserResult DumpDom(const std::string& url, int virtualTimeBudgetMs, int timeoutMs)
{
  BrowserResult result;
  ProfileFolder profile;
  if (profile.Path().empty()) {
    result.Error = "cannot create a profile folder";
    return result;
  }
  const int code = RunProgram(
      {kChromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
       "--disable-background-networking", "--disable-component-update", "--disable-sync",
       "--log-level=3", "--user-data-dir=" + profile.Path(),
       "--virtual-time-budget=" + std::to_string(virtualTimeBudgetMs), "--dump-dom", url},
      "", result.Html, timeoutMs);
  // An empty dump fails even on exit code 0. A negative code is reported as the time limit
  // passing.
  result.Ok = code == 0 && !result.Html.empty();
  if (!result.Ok) {
    result.Error = code < 0 ? "chromium did not finish within " + std::to_string(timeoutMs) + " ms"
                            : "chromium ended with exit code " + std::to_string(code);
  }
  return result;
}

BrowserResult OpenPage(const std::string& url, const std::string& waitFor,
                       const std::vector<std::string>& scripts, int timeoutMs)
{
  BrowserResult result;
  ProfileFolder profile;
  if (profile.Path().empty()) {
    result.Error = "cannot create a profile folder";
    return result;
  }
  std::vector<std::string> argv = {"node",
                                   FERROWIRE_SOURCE_DIR "/tests/support/browser_driver.js",
                                   kChromium,
                                   profile.Path(),
                                   url,
                                   waitFor,
                                   std::to_string(timeoutMs)};
  argv.insert(argv.end(), scripts.begin(), scripts.end());
  // Time for the browser to start and to shut down comes on top of the wait.
  const int code = RunProgram(argv, "", result.Html, timeoutMs + 30000);
  result.Ok = code == 0;
  // Code 2 is the driver's own report that waitFor never held, and -1 comes from RunProgram when
  // the driver outlived its limit.
  switch (code) {
    case 0:
      break;
    case 2:
      result.Error =
          "the page did not reach " + waitFor + " within " + std::to_string(timeoutMs) + " ms";
      break;
    case -1:
      result.Error = "the browser driver did not finish";
      break;
    default:
      result.Error = "the browser driver failed (exit code " + std::to_string(code) +
                     "; its reason is in the test's error output)";
  }
  return result;
}

std::vector<std::string> PageLog(const std::string& html)
{
  std::vector<std::string> lines;
  const size_t list = html.find("<ol id=\"log\">");
  if (list == std::string::npos) return lines;
  const size_t end = html.find("</ol>", list);
  // Each <li> before the </ol> starts an item, and at jumps to its </li> so the next search starts
  // after it. A missing </li>, or one past the list's end, stops the scan.
  for (size_t at = html.find("<li>", list); at < end; at = html.find("<li>", at)) {
    at += 4;
    const size_t close = html.find("</li>", at);
    if (close == std::string::npos || close > end) break;
    lines.push_back(Unescape(html.substr(at, close - at)));
    at = close;
  }
  return lines;
}

std::string PageLogHas(const std::string& prefix)
{
  std::string quoted = "'";
  for (const char c : prefix) {
    // Builds a single-quoted JavaScript string: a backslash or a quote gets a backslash before it,
    // and a newline becomes \n, so it's turns into 'it\'s'.
    if (c == '\\' || c == '\'') quoted += '\\';
    if (c == '\n') {
      quoted += "\\n";
      continue;
    }
    quoted += c;
  }
  quoted += "'";
  return "[...document.querySelectorAll('#log li')].some((li) => li.textContent.startsWith(" +
         quoted + "))";
}

}  // namespace ferrowire::testing
