#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/rtl/MainThread.h"
#include "tests/gui/GuiTestSupport.h"

namespace ferrowire::testing {
namespace {

struct Geometry {
  int Left, Top, Width, Height;
  bool operator==(const Geometry&) const = default;
};

Geometry Of(const gui::Control& c)
{
  return {c.Left(), c.Top(), c.Width(), c.Height()};
}

std::ostream& operator<<(std::ostream& out, const Geometry& g)
{
  return out << g.Left << "," << g.Top << " " << g.Width << "x" << g.Height;
}

TEST(Window, LayoutBuildsControlsThenLoadsComponentsInStoredOrder)
{
  Trace().clear();
  {
    auto form = gui::Form::Create<TfrmSample>();

    // The window's own properties and its controls.
    EXPECT_EQ(form->Name, "frmSample");
    EXPECT_EQ(form->Caption(), "Sample - Ferrowire");
    EXPECT_EQ(form->ClientWidth(), 420);
    EXPECT_EQ(form->ClientHeight(), 260);
    EXPECT_EQ(form->FontName(), "DejaVu Sans");
    ASSERT_EQ(form->Controls().size(), 2u);  // the panel and the memo; the rest in the panel
    EXPECT_EQ(form->Controls()[0], form->pnlTop);
    EXPECT_EQ(form->pnlTop->AsContainer()->Controls().size(), 4u);
    EXPECT_EQ(form->Get<gui::Label>("lblRole").Caption(), "Role");
    EXPECT_EQ(form->btnGo->Caption(), "Go");
    EXPECT_EQ(form->txtHost->Text(), "127.0.0.1");
    EXPECT_EQ(form->cboRole->Items.Count(), 2);
    EXPECT_EQ(form->cboRole->Items[0], "Caller");
    EXPECT_EQ(form->cboRole->ItemIndex(), 1);
    EXPECT_EQ(form->cboRole->Text(), "Callee");
    EXPECT_FALSE(form->cboRole->Editable());
    EXPECT_TRUE(form->memoLog->ReadOnly());
    EXPECT_EQ(form->memoLog->GetScrollBars(), gui::ScrollBars::Vertical);

    // Alignment: the panel across the top, the memo filling the rest inside its margins; the
    // button where it was put in the panel. It follows the window's size.
    EXPECT_EQ(Of(*form->pnlTop), (Geometry{0, 0, 420, 64}));
    EXPECT_EQ(Of(*form->memoLog), (Geometry{100, 74, 310, 176}));
    EXPECT_EQ(Of(*form->btnGo), (Geometry{300, 8, 110, 30}));
    form->SetClientWidth(500);
    form->SetClientHeight(300);
    gui::Application::Instance().ProcessMessages();
    EXPECT_EQ(Of(*form->pnlTop), (Geometry{0, 0, 500, 64}));
    EXPECT_EQ(Of(*form->memoLog), (Geometry{100, 74, 390, 216}));

    // The components: every stored kind of value, a reference to a later component, an event
    // bound to the window's handler, a property inherited from the parent class.
    TFakePart& first = *form->first;
    EXPECT_EQ(&first, form->Components()[0].get());
    EXPECT_EQ(first.Host, "relay.test \"one\"");
    EXPECT_EQ(first.Port, 3478);
    EXPECT_EQ(first.Mode, FakeMode::Relay);
    EXPECT_EQ(first.Flags, (std::set<FakeFlag>{FakeFlag::A, FakeFlag::C}));
    EXPECT_EQ(first.Paths.Text(), "/caller\r\n/callee\r\n");
    EXPECT_EQ(first.Options.Parameters, "/");
    EXPECT_EQ(first.Peer, form->second);
    EXPECT_FALSE(first.Active);
    EXPECT_EQ(form->second->Port, 5555);
    EXPECT_TRUE(form->second->Active);
    EXPECT_EQ(form->second->Extra, "child only");
    EXPECT_FALSE(first.Loading());
    ASSERT_TRUE(first.OnPing);
    first.OnPing(&first, "now");

    // Properties with Loading on, one component after the other, then the loaded steps in
    // stored order, then the window's creation handler.
    EXPECT_EQ(Trace(),
              (std::vector<std::string>{"first.Port 3478 loading", "second.Port 5555 loading",
                                        "loaded first", "loaded second", "FormCreate frmSample"}));
    EXPECT_EQ(form->memoLog->Lines.Text(), "created\nfirst ping now\n");
    Trace().clear();
  }
  // Destruction: the handler while everything still exists, then the components, last first.
  EXPECT_EQ(Trace(), (std::vector<std::string>{"FormDestroy frmSample first", "destroy second",
                                               "destroy first"}));
}

TEST(Window, ClickRunsTheHandlerAndItsExceptionReachesTheHandling)
{
  auto form = gui::Form::Create<TfrmSample>();
  gui::Memo::LineList& log = form->memoLog->Lines;
  CaughtExceptions caught;

  form->cboRole->SetItemIndex(0);
  form->btnGo->Click();
  EXPECT_EQ(log[log.Count() - 1], "btnGo: Caller 127.0.0.1");

  // An exception escaping the click goes to the application, with its class; the window goes on.
  form->ClickError = "'x' is not a valid integer value";
  form->btnGo->Click();
  EXPECT_EQ(caught.Items,
            (std::vector<std::string>{"ConversionError: 'x' is not a valid integer value"}));
  form->ClickError.clear();
  form->btnGo->Click();
  EXPECT_EQ(log.Count(), 3);

  // A disabled button does not click.
  form->btnGo->SetEnabled(false);
  form->btnGo->Click();
  EXPECT_EQ(log.Count(), 3);

  log.Clear();
  EXPECT_EQ(log.Count(), 0);
  EXPECT_EQ(log.Text(), "");
  log.SetText("a\r\nb\n");
  EXPECT_EQ(log.Text(), "a\nb\n");
}

// Without a handler of its own, the application shows the message in a modal box.
TEST(Window, DefaultHandlingShowsTheMessageInABox)
{
  auto form = gui::Form::Create<TfrmSample>();
  form->ClickError = "Can not connect!";
  std::string title;
  std::string text;
  std::function<void()> readBox = [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr) {
      QTimer::singleShot(1, readBox);  // not shown yet
      return;
    }
    title = box->windowTitle().toStdString();
    text = box->text().toStdString();
    box->accept();
  };
  QTimer::singleShot(0, readBox);
  form->btnGo->Click();  // returns once the box is closed
  EXPECT_EQ(text, "Can not connect!");
  EXPECT_EQ(title, "test_gui");
}

// The real message loop runs the work other threads hand to the main thread, in order, on the
// main thread, sends included, and reports the exceptions of posted work; closing the main
// window ends the loop.
TEST(Window, MessageLoopPumpsWorkOfOtherThreadsUntilTheMainWindowCloses)
{
  gui::Application& app = App();
  TfrmSample& form = app.CreateForm<TfrmSample>();
  ASSERT_EQ(app.MainForm(), &form);
  CaughtExceptions caught;

  std::vector<int> order;
  std::atomic<bool> offMain{false};
  bool sentRan = false;
  std::string threadError;
  std::thread worker([&] {
    for (int i = 0; i < 200; ++i) {
      rtl::MainThread::Post([&, i] {
        if (!rtl::MainThread::IsCurrent()) offMain = true;
        order.push_back(i);
      });
    }
    rtl::MainThread::Send([&] { sentRan = order.size() == 200; });
    rtl::MainThread::Post([] { throw rtl::ListError("posted work failed"); });
    try {
      form.memoLog->Lines.Add("from a worker");
    } catch (const gui::WindowError& e) {
      threadError = e.Message;
    }
    rtl::MainThread::Post([&] { form.Close(); });
  });
  const int exitCode = app.Run();
  worker.join();

  EXPECT_EQ(exitCode, 0);
  EXPECT_TRUE(app.Terminated());
  EXPECT_FALSE(form.Visible());
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(order[i], i);
  EXPECT_FALSE(offMain);
  EXPECT_TRUE(sentRan);
  EXPECT_EQ(caught.Items, (std::vector<std::string>{"ListError: posted work failed"}));
  EXPECT_EQ(threadError, "a control was used outside the main thread");
  EXPECT_EQ(form.memoLog->Lines.Text(), "created\n");
}

uint32_t BigEndian32(const unsigned char* p)
{
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

TEST(Window, ScreenshotIsAPngOfTheWindow)
{
  auto form = gui::Form::Create<TfrmSample>();
  form->memoLog->Lines.Add("a second line");
  Trace().clear();
  form->Show();
  gui::Application::Instance().ProcessMessages();
  EXPECT_EQ(Trace(), std::vector<std::string>{"FormShow"});
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_EQ(form->Left(), screen.x() + (screen.width() - 420) / 2);
  EXPECT_EQ(form->Top(), screen.y() + (screen.height() - 260) / 2);

  const std::filesystem::path dir = std::filesystem::path(FERROWIRE_BINARY_DIR) / "screenshots";
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "gui_sample_window.png").string();
  std::filesystem::remove(path);
  form->SaveScreenshot(path);

  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(bytes.size(), 33u);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(bytes.substr(12, 4), "IHDR");
  EXPECT_EQ(BigEndian32(p + 16), 420u);
  EXPECT_EQ(BigEndian32(p + 20), 260u);
  EXPECT_EQ(bytes.substr(bytes.size() - 8, 4), "IEND");

  EXPECT_THROW(form->SaveScreenshot((dir / "no-such-folder" / "x.png").string()), gui::WindowError);
}

}  // namespace
}  // namespace ferrowire::testing
