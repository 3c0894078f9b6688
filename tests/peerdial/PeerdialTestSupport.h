#pragma once
// What the peerdial tests share: one application object for the test program (the window
// system runs offscreen), a fixture whose thread is the main thread, the window's log read and
// waited for, and screenshots of the windows in the build folder.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "apps/peerdial/fpeerdial.h"
#include "platform/gui/Application.h"
#include "platform/net/LocalAddresses.h"

namespace ferrowire::testing {

using peerdial::TFRMpeerdial;
using Window = gui::FormPtr<TFRMpeerdial>;

// Generous: a wait ends as soon as what it waits for is there.
constexpr int64_t WaitMs = 30000;

class PeerdialTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A new window, loaded from its stored layout.
  static Window NewWindow();
  // Runs the message loop (window events and work handed to the main thread) until done() or
  // the time-out; returns done().
  static bool RunUntil(const std::function<bool()>& done, int64_t timeoutMs = WaitMs);
  // Selects the role (0 Caller, 1 Callee) and sets the signalling server's port.
  static void Prepare(TFRMpeerdial& window, int role, uint16_t port);

  net::LocalAddressProvider PreviousAddresses;
};

// The window's log lines.
std::vector<std::string> LogLines(const TFRMpeerdial& window);
// The log lines that start with prefix.
std::vector<std::string> LogLines(const TFRMpeerdial& window, const std::string& prefix);
std::string LogText(const TFRMpeerdial& window);

// Saves the windows side by side as FERROWIRE_BINARY_DIR/screenshots/<name>.png and returns the
// file's path.
std::string SaveScreenshot(const std::vector<const TFRMpeerdial*>& windows,
                           const std::string& name);

// What reached the application's exception handling while it lives ("ClassName: message").
class CaughtExceptions {
 public:
  CaughtExceptions();
  ~CaughtExceptions();
  std::vector<std::string> Items;
};

}  // namespace ferrowire::testing
