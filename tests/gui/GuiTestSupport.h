#pragma once
// The window layer's test fixtures: one application object for the whole test program (the
// window system runs offscreen), fake component classes registered for layouts, and the sample
// window described by SampleWindow.layout.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/gui/Application.h"
#include "platform/gui/Controls.h"
#include "platform/gui/Form.h"
#include "platform/rtl/Component.h"
#include "platform/rtl/StringList.h"

namespace ferrowire::testing {

// What the fakes and the sample window did, in order.
std::vector<std::string>& Trace();
gui::Application& App();

enum class FakeMode { Off, Listen, Relay };
enum class FakeFlag { A, B, C };

// A non-visual component with a property of every stored kind.
class TFakePart : public rtl::Component {
 public:
  ~TFakePart() override;

  void SetPort(int32_t value);

  struct PartOptions {
    std::string Parameters;
  };

  std::string Host;
  int32_t Port = 0;
  std::atomic<bool> Active{false};
  FakeMode Mode = FakeMode::Off;
  std::set<FakeFlag> Flags;
  rtl::StringList Paths;
  PartOptions Options;
  TFakePart* Peer = nullptr;
  std::function<void(TFakePart* sender, const std::string& text)> OnPing;

 protected:
  void Loaded() override;
};

// A class that inherits the stored properties of its parent and adds one.
class TFakeChild : public TFakePart {
 public:
  std::string Extra;
};

class TfrmSample : public gui::Form {
 public:
  TfrmSample();

  void FormCreate(rtl::Component* sender);
  void FormDestroy(rtl::Component* sender);
  void FormShow();
  void btnGoClick(rtl::Component* sender);
  void firstPing(TFakePart* sender, const std::string& text);

  gui::Panel* pnlTop = nullptr;
  gui::ComboBox* cboRole = nullptr;
  gui::Edit* txtHost = nullptr;
  gui::Button* btnGo = nullptr;
  gui::Memo* memoLog = nullptr;
  TFakePart* first = nullptr;
  TFakeChild* second = nullptr;

  // The click raises this error when set.
  std::string ClickError;
};

// Catches what reaches the application's exception handling while it lives.
class CaughtExceptions {
 public:
  CaughtExceptions();
  ~CaughtExceptions();
  std::vector<std::string> Items;  // "ClassName: message"
};

}  // namespace ferrowire::testing
