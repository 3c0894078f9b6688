#include "platform/gui/Application.h"

#include <QApplication>
#include <QEventLoop>
#include <QMessageBox>
#include <QSemaphore>
#include <QSocketNotifier>
#include <QThreadPool>
#include <QTimer>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <memory>

#include "platform/rtl/MainThread.h"

namespace ferrowire::gui {
namespace {

Application* TheApplication = nullptr;

// The window system's application, which hands every exception that escapes the handling of an
// event to the application's exception handling instead of letting it unwind through the loop.
class GuardedApplication : public QApplication {
 public:
  using QApplication::QApplication;

  bool notify(QObject* receiver, QEvent* event) override
  {
    try {
      return QApplication::notify(receiver, event);
    } catch (...) {
      HandleCurrentException();
      return false;
    }
  }
};

// The file name of the running program (not its command line).
std::string ProgramName()
{
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return "ferrowire";
  const std::string full(path, static_cast<size_t>(n));
  const size_t slash = full.rfind('/');
  return slash == std::string::npos ? full : full.substr(slash + 1);
}

// The event counter that other threads bump when they queue work for the main thread; the loop
// watches it. Shared with the wake-up function, so a thread that is waking the loop while the
// application goes away never writes to a closed descriptor.
class WakeChannel {
 public:
  WakeChannel() : Fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
  {
    if (Fd_ < 0) rtl::RaiseOSError("eventfd", errno);
  }
  ~WakeChannel() { close(Fd_); }
  WakeChannel(const WakeChannel&) = delete;
  WakeChannel& operator=(const WakeChannel&) = delete;

  int Fd() const { return Fd_; }
  void Signal() const
  {
    const uint64_t one = 1;
    // A full counter already wakes the loop.
    [[maybe_unused]] const ssize_t n = write(Fd_, &one, sizeof(one));
  }
  void Drain() const
  {
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = read(Fd_, &count, sizeof(count));
  }

 private:
  int Fd_;
};

// How long the toolkit's worker threads may take to start, and the stack each one gets (they
// fill and convert image rows; the system's default would reserve megabytes each, which a
// process short of address space needs for its connections).
constexpr int WorkerStartMs = 10000;
constexpr uint WorkerStackSize = 512 * 1024;

// The toolkit paints and converts large images on its global pool of worker threads and waits
// for them; a worker that does not start (the process is out of threads or address space, as
// when many connections have their own threads) would leave the window thread waiting for ever.
// So the pool's worker starts here and is kept for the life of the program: painting never
// starts a thread later. When it cannot start, that is an error now rather than a hang later.
void StartToolkitWorkers()
{
  QThreadPool* pool = QThreadPool::globalInstance();
  pool->setExpiryTimeout(-1);
  pool->setStackSize(WorkerStackSize);
  // One worker: each kept thread also keeps an allocation arena of its own reserved.
  pool->setMaxThreadCount(1);
  const int count = pool->maxThreadCount();
  struct TGate {
    QSemaphore Started;
    QSemaphore Go;
  };
  const auto gate = std::make_shared<TGate>();
  // Each task waits until all have started, so that each has a worker of its own.
  for (int i = 0; i < count; ++i) {
    pool->start([gate] {
      gate->Started.release();
      gate->Go.acquire();
    });
  }
  const bool started = gate->Started.tryAcquire(count, WorkerStartMs);
  gate->Go.release(count);
  if (!started) throw WindowError("the window system's worker threads could not start");
}

}  // namespace

struct Application::Impl {
  std::string Program = ProgramName();
  int Argc = 1;
  char* Argv[2] = {Program.data(), nullptr};
  std::unique_ptr<GuardedApplication> Qt;
  std::shared_ptr<WakeChannel> Wake = std::make_shared<WakeChannel>();
  std::unique_ptr<QSocketNotifier> Notifier;
};

Application::Application() : Impl_(std::make_unique<Impl>())
{
  if (TheApplication != nullptr) throw WindowError("there is already an application object");
  Impl_->Qt = std::make_unique<GuardedApplication>(Impl_->Argc, Impl_->Argv);
  Impl_->Qt->setQuitOnLastWindowClosed(false);
  StartToolkitWorkers();
  Title = Impl_->Program;
  TheApplication = this;

  rtl::MainThread::SetCurrent();
  Impl_->Notifier = std::make_unique<QSocketNotifier>(Impl_->Wake->Fd(), QSocketNotifier::Read);
  QObject::connect(Impl_->Notifier.get(), &QSocketNotifier::activated, [wake = Impl_->Wake] {
    wake->Drain();
    rtl::MainThread::ProcessPending();
  });
  rtl::MainThread::SetWakeUp([wake = Impl_->Wake] { wake->Signal(); });
  rtl::MainThread::SetExceptionHandler([this](const Exception& e) { HandleException(e); });
  Wake();  // work queued before the loop existed
}

Application::~Application()
{
  while (!Forms_.empty()) Forms_.pop_back();  // the last created first
  MainForm_ = nullptr;
  rtl::MainThread::SetExceptionHandler(nullptr);
  rtl::MainThread::Reset();
  Impl_->Notifier.reset();
  Impl_->Qt.reset();
  TheApplication = nullptr;
}

bool Application::Exists()
{
  return TheApplication != nullptr;
}

Application& Application::Instance()
{
  if (TheApplication == nullptr) throw WindowError("there is no application object");
  return *TheApplication;
}

void Application::AddForm(FormPtr<Form> form)
{
  if (MainForm_ == nullptr) MainForm_ = form.get();
  Forms_.push_back(std::move(form));
}

void Application::Wake()
{
  Impl_->Wake->Signal();
}

int Application::Run()
{
  Terminated_ = false;
  if (MainForm_ != nullptr) MainForm_->Show();
  return QApplication::exec();
}

void Application::Terminate()
{
  Terminated_ = true;
  QCoreApplication::quit();
}

void Application::ProcessMessages()
{
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  rtl::MainThread::ProcessPending();
}

bool Application::RunUntil(const std::function<bool()>& done, int64_t timeoutMs)
{
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  QTimer tick;  // bounds every wait of the loop
  tick.start(5);
  for (;;) {
    rtl::MainThread::ProcessPending();
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return done();
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
}

void Application::HandleException(const Exception& e)
{
  if (!OnException) {
    ShowException(e);
    return;
  }
  try {
    OnException(e);
  } catch (...) {
    const auto inner = rtl::CaptureException(std::current_exception());
    std::fprintf(stderr, "%s: %s\n", inner->ClassName().c_str(), inner->Message.c_str());
  }
}

void Application::ShowException(const Exception& e)
{
  QMessageBox box(QMessageBox::Critical, QString::fromStdString(Title),
                  QString::fromStdString(e.Message), QMessageBox::Ok);
  box.exec();
}

void HandleCurrentException()
{
  const auto e = rtl::CaptureException(std::current_exception());
  if (Application::Exists()) {
    Application::Instance().HandleException(*e);
  } else {
    std::fprintf(stderr, "%s: %s\n", e->ClassName().c_str(), e->Message.c_str());
  }
}

void RunGuarded(const std::function<void()>& fn)
{
  try {
    fn();
  } catch (...) {
    HandleCurrentException();
  }
}

}  // namespace ferrowire::gui

// Qt is not built with ThreadSanitizer: its raster engine fills large areas on a pool of its own
// threads and synchronises them inside the library, where the sanitizer cannot see it. Accesses
// that uninstrumented libraries make through the sanitizer's interceptors (malloc, memcpy, ...)
// are therefore not reported; every access of our own code still is.
#if defined(__SANITIZE_THREAD__)
#define FERROWIRE_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define FERROWIRE_THREAD_SANITIZER 1
#endif
#endif
#ifdef FERROWIRE_THREAD_SANITIZER
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_options()
{
  return "ignore_noninstrumented_modules=1";
}
#endif
