#pragma once
// What the signalhub tests share: one application object for the whole test program (the window
// system runs offscreen) with the server component registered for layouts, waits that run the
// message loop, and the window's log.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "apps/signalhub/Fsignalhub.h"
#include "platform/gui/Application.h"

namespace ferrowire::testing {

gui::Application& App();

// Runs the message loop until cond holds or timeoutMs passed; returns cond().
bool RunUntil(const std::function<bool()>& cond, int timeoutMs = 20000);

// The window's log lines, with those it has not yet written to its memo written first.
std::vector<std::string> LogOf(TfrmServer& form);
// Runs the message loop until a log line begins with prefix (the index-th such line); its rest
// (after the prefix) goes to rest.
bool WaitLog(TfrmServer& form, const std::string& prefix, std::string* rest = nullptr,
             int index = 0, int timeoutMs = 20000);

// A GUID as the server makes them: 32 hexadecimal digits, with or without dashes and braces.
bool LooksLikeGuid(const std::string& text);

}  // namespace ferrowire::testing
