/*
 * Keeps one application object for the whole test program. A gtest global environment creates it
 * before the first test, with the offscreen platform chosen and the WebSocket server class
 * registered, and deletes it after the last test. App hands out that object, and WaitLog polls
 * LogOf's copy of the window's log while the message loop runs.
 */
#include "tests/signalhub/SignalhubTestSupport.h"

#include <cctype>
#include <cstdlib>

#include "lib/endpoints/vxrWebSocket.h"

namespace ferrowire::testing {
namespace {

gui::Application* TheApp = nullptr;

class SignalhubEnvironment : public ::testing::Environment {
 public:
  void SetUp() override
  {
    // Set before the application object is constructed, so that the object sees the value when it
    // starts.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    TheApp = new gui::Application;
    RegisterWebSocketServerClass();
  }
  void TearDown() override
  {
    delete TheApp;
    TheApp = nullptr;
  }
};

[[maybe_unused]] ::testing::Environment* const Environment =
    ::testing::AddGlobalTestEnvironment(new SignalhubEnvironment);

}  // namespace

gui::Application& App()
{
  return *TheApp;
}

bool RunUntil(const std::function<bool()>& cond, int timeoutMs)
{
  return App().RunUntil(cond, timeoutMs);
}

std::vector<std::string> LogOf(TfrmServer& form)
{
  form.FlushLog();
  std::vector<std::string> lines;
  for (int i = 0; i < form.memoLog->Lines.Count(); ++i) lines.push_back(form.memoLog->Lines[i]);
  return lines;
}

bool WaitLog(TfrmServer& form, const std::string& prefix, std::string* rest, int index,
             int timeoutMs)
{
  std::string found;
  const bool ok = RunUntil(
      [&] {
        int seen = 0;
        for (const std::string& line : LogOf(form)) {
          // Only lines that begin with prefix are counted, so an index of 1 takes the second such
          // line and keeps its text after the prefix.
          if (line.rfind(prefix, 0) == 0 && seen++ == index) {
            found = line.substr(prefix.size());
            return true;
          }
        }
        return false;
      },
      timeoutMs);
  if (ok && rest != nullptr) *rest = found;
  return ok;
}

bool LooksLikeGuid(const std::string& text)
{
  int digits = 0;
  for (const char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c)) != 0) {
      ++digits;
    } else if (c != '-' && c != '{' && c != '}') {
      return false;
    }
  }
  return digits == 32;
}

}  // namespace ferrowire::testing
