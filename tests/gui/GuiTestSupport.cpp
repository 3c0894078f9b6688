/*
 * Before any test runs, a global test environment selects the offscreen platform, creates the
 * single application object and registers the fake component classes so layouts can name them. It
 * deletes the application after all tests. The fakes and the sample window append lines to the
 * shared Trace, so tests can check the order of property loads, handlers and destruction.
 * CaughtExceptions redirects the application's exception hook while it lives.
 */
#include "tests/gui/GuiTestSupport.h"

#include <cstdlib>

#include "platform/rtl/Persistence.h"

namespace ferrowire::testing {
namespace {

// Set only between SetUp and TearDown. App() dereferences it, so it must not be called outside
// that span.
gui::Application* TheApp = nullptr;

void RegisterFakes()
{
  // Port is registered through SetPort, so each load of that property is traced. The Mode and
  // Flags tables list the only accepted names, in the order error messages quote them. The lambda
  // gives a reference to the nested Options.Parameters field under a dotted name.
  rtl::ComponentClass<TFakePart>("TFakePart")
      .Field("Host", &TFakePart::Host)
      .Field("Port", &TFakePart::SetPort)
      .Field("Active", &TFakePart::Active)
      .Enum("Mode", &TFakePart::Mode,
            {{"Off", FakeMode::Off}, {"Listen", FakeMode::Listen}, {"Relay", FakeMode::Relay}})
      .Set("Flags", &TFakePart::Flags, {{"A", FakeFlag::A}, {"B", FakeFlag::B}, {"C", FakeFlag::C}})
      .Field("Paths", &TFakePart::Paths)
      .Field("Options.Parameters",
             [](TFakePart& part) -> std::string& { return part.Options.Parameters; })
      .Field("Peer", &TFakePart::Peer)
      .Field("OnPing", &TFakePart::OnPing)
      .Register();
  // The parent class name lets TFakeChild accept every TFakePart property plus Extra.
  rtl::ComponentClass<TFakeChild>("TFakeChild", "TFakePart")
      .Field("Extra", &TFakeChild::Extra)
      .Register();
}

// The window system runs offscreen: the tests need no display.
class GuiEnvironment : public ::testing::Environment {
 public:
  void SetUp() override
  {
    // Set before the application object is created, so it is already in place at creation.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    TheApp = new gui::Application;
    RegisterFakes();
  }
  void TearDown() override
  {
    delete TheApp;
    TheApp = nullptr;
  }
};

// The environment is added during static initialization, so it exists before the tests run. Google
// Test takes ownership of the object.
[[maybe_unused]] ::testing::Environment* const Environment =
    ::testing::AddGlobalTestEnvironment(new GuiEnvironment);

}  // namespace

std::vector<std::string>& Trace()
{
  // A function-local static is never cleared on its own, so tests clear it before the steps they
  // check.
  static std::vector<std::string> trace;
  return trace;
}

gui::Application& App()
{
  return *TheApp;
}

TFakePart::~TFakePart()
{
  Trace().push_back("destroy " + Name);
}

void TFakePart::SetPort(int32_t value)
{
  Port = value;
  // The suffix marks a value set during a layout load, for example "one.Port 1 loading".
  Trace().push_back(Name + ".Port " + std::to_string(value) + (Loading() ? " loading" : ""));
}

void TFakePart::Loaded()
{
  Trace().push_back("loaded " + Name);
}

// Handler and field names must match the ones SampleWindow.layout uses.
TfrmSample::TfrmSample() : Form("SampleWindow.layout")
{
  Handler("FormCreate", &TfrmSample::FormCreate);
  Handler("FormDestroy", &TfrmSample::FormDestroy);
  Handler("FormShow", &TfrmSample::FormShow);
  Handler("btnGoClick", &TfrmSample::btnGoClick);
  Handler("firstPing", &TfrmSample::firstPing);
  Bind("pnlTop", pnlTop);
  Bind("cboRole", cboRole);
  Bind("txtHost", txtHost);
  Bind("btnGo", btnGo);
  Bind("memoLog", memoLog);
  Bind("first", first);
  Bind("second", second);
}

void TfrmSample::FormCreate(rtl::Component* sender)
{
  Trace().push_back("FormCreate " + sender->Name);
  memoLog->Lines.Add("created");
}

void TfrmSample::FormDestroy(rtl::Component* sender)
{
  // This reads first->Name, so it expects the component still to exist when the destroy handler
  // runs.
  Trace().push_back("FormDestroy " + sender->Name + " " + first->Name);
}

void TfrmSample::FormShow()
{
  Trace().push_back("FormShow");
}

void TfrmSample::btnGoClick(rtl::Component* sender)
{
  // When ClickError is set, the click throws, so tests can follow the error to the application's
  // handler.
  if (!ClickError.empty()) throw rtl::ConversionError(ClickError);
  memoLog->Lines.Add(sender->Name + ": " + cboRole->Text() + " " + txtHost->Text());
}

void TfrmSample::firstPing(TFakePart* sender, const std::string& text)
{
  memoLog->Lines.Add(sender->Name + " ping " + text);
}

CaughtExceptions::CaughtExceptions()
{
  // The handler captures this. The destructor clears it, and each new instance replaces the
  // previous handler.
  App().OnException = [this](const Exception& e) {
    Items.push_back(e.ClassName() + ": " + e.Message);
  };
}

CaughtExceptions::~CaughtExceptions()
{
  App().OnException = nullptr;
}

}  // namespace ferrowire::testing
