#pragma once
// The stored classes of the window layer: the controls (with a factory that places each in its
// parent's widget) and the window itself ("Form"). Internal to the window layer.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/gui/Controls.h"
#include "platform/rtl/Persistence.h"

namespace ferrowire::gui::detail {

using ControlFactory = std::function<std::unique_ptr<Control>(QWidget* parent)>;

struct ControlClasses {
  rtl::ClassRegistry Properties;
  std::map<std::string, ControlFactory, std::less<>> Factories;
};

const ControlClasses& TheControlClasses();

// Raises WindowError unless called on the main thread.
void CheckMainThread();

}  // namespace ferrowire::gui::detail
