/*
 * Implements the shared helpers of the peerdial tests. A global test environment creates one
 * gui::Application on the offscreen platform before the first test and deletes it after the last.
 * The fixture's SetUp makes the current thread the main thread and swaps the local-address
 * provider for loopback only; TearDown drains queued messages, then restores the saved provider.
 * The log helpers read the window's memo lines, optionally filtered by prefix. SaveScreenshot
 * joins per-window images into one PNG, and CaughtExceptions hooks the application's exception
 * handler for its lifetime.
 */
#include "tests/peerdial/PeerdialTestSupport.h"

#include <QImage>
#include <QPainter>

#include <cstdlib>
#include <filesystem>

#include "platform/rtl/MainThread.h"

namespace ferrowire::testing {
namespace {

gui::Application* TheApp = nullptr;

class GuiEnvironment : public ::testing::Environment {
 public:
  void SetUp() override
  {
    // Set before the application object exists, since the window platform is chosen when it is
    // constructed; the 1 overwrites any value already in the environment.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    TheApp = new gui::Application;
  }
  void TearDown() override
  {
    delete TheApp;
    TheApp = nullptr;
  }
};

// Registering during static initialisation lets gtest run this environment once around the whole
// test program; gtest owns the object.
[[maybe_unused]] ::testing::Environment* const Environment =
    ::testing::AddGlobalTestEnvironment(new GuiEnvironment);

}  // namespace

void PeerdialTest::SetUp()
{
  rtl::MainThread::SetCurrent();
  // The suite's namespace has only loopback; the windows are told so too, so that no check
  // goes to another address of a machine the tests may run on.
  PreviousAddresses = net::SetLocalAddressProvider([] {
    return std::vector<net::LocalAddress>{{"127.0.0.1", net::IPVersion::IPv4, "lo", true}};
  });
}

void PeerdialTest::TearDown()
{
  TheApp->ProcessMessages();
  net::SetLocalAddressProvider(PreviousAddresses);
}

Window PeerdialTest::NewWindow()
{
  return gui::Form::Create<TFRMpeerdial>();
}

bool PeerdialTest::RunUntil(const std::function<bool()>& done, int64_t timeoutMs)
{
  return TheApp->RunUntil(done, timeoutMs);
}

void PeerdialTest::Prepare(TFRMpeerdial& window, int role, uint16_t port)
{
  window.cboICEClient->SetItemIndex(role);
  window.txtPort->SetText(std::to_string(port));
}

std::vector<std::string> LogLines(const TFRMpeerdial& window)
{
  std::vector<std::string> lines;
  for (int i = 0; i < window.memoLog->Lines.Count(); ++i) lines.push_back(window.memoLog->Lines[i]);
  return lines;
}

std::vector<std::string> LogLines(const TFRMpeerdial& window, const std::string& prefix)
{
  std::vector<std::string> lines;
  for (const std::string& line : LogLines(window)) {
    // A rfind starting at position 0 matches only at the start, so this is a prefix test; an empty
    // prefix keeps every line.
    if (line.rfind(prefix, 0) == 0) lines.push_back(line);
  }
  return lines;
}

std::string LogText(const TFRMpeerdial& window)
{
  return window.memoLog->Lines.Text();
}

std::string SaveScreenshot(const std::vector<const TFRMpeerdial*>& windows, const std::string& name)
{
  const std::filesystem::path dir = std::filesystem::path(FERROWIRE_BINARY_DIR) / "screenshots";
  std::filesystem::create_directories(dir);
  std::vector<QImage> images;
  for (size_t i = 0; i < windows.size(); ++i) {
    const std::string part = (dir / (name + "-part" + std::to_string(i) + ".png")).string();
    windows[i]->SaveScreenshot(part);
    // Each part is read back and then deleted, so only the combined file remains.
    images.emplace_back(QString::fromStdString(part));
    std::filesystem::remove(part);
  }
  constexpr int Gap = 16;
  int width = 0;
  int height = 0;
  for (const QImage& image : images) {
    // The gap goes only between images: two 714-pixel-wide windows give 714 + 16 + 714 = 1444.
    width += image.width() + (width > 0 ? Gap : 0);
    height = std::max(height, image.height());
  }
  // Height is the tallest image's; shorter ones leave dark grey below them.
  QImage all(width, height, QImage::Format_RGB32);
  all.fill(Qt::darkGray);
  QPainter painter(&all);
  int left = 0;
  for (const QImage& image : images) {
    painter.drawImage(left, 0, image);
    left += image.width() + Gap;
  }
  painter.end();
  const std::string path = (dir / (name + ".png")).string();
  EXPECT_TRUE(all.save(QString::fromStdString(path), "PNG")) << path;
  return path;
}

CaughtExceptions::CaughtExceptions()
{
  // Replaces whatever handler was set; the destructor clears it to null rather than restoring the
  // previous one.
  gui::Application::Instance().OnException = [this](const Exception& e) {
    Items.push_back(e.ClassName() + ": " + e.Message);
  };
}

CaughtExceptions::~CaughtExceptions()
{
  gui::Application::Instance().OnException = nullptr;
}

}  // namespace ferrowire::testing
