// signalhub: the signalling server program. Its command line has --help and --version only (see
// apps/CommandLine.h); it reads no environment or file of its own, the window system's own
// variables (such as QT_QPA_PLATFORM) apply as usual.
//
// Without a screen (the offscreen or minimal platform) no message box would be seen: what the
// window would show goes to standard error instead, and a server that cannot listen when the
// window is created ends the program with exit code 1 (the window has said where and why on
// standard error). With a screen the window shows the message and stays, so "Start" can try
// again.
//
// SIGINT and SIGTERM stop the server as its "Stop" button does (the log's "#stopped" line, the
// listeners and connections closed) and end the program with exit code 0. The two signals are
// blocked in every thread from the start and read from a descriptor by the message loop, so
// the stop runs on the main thread like any click.

#include <QGuiApplication>
#include <QSocketNotifier>

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "apps/CommandLine.h"
#include "apps/signalhub/Fsignalhub.h"
#include "lib/endpoints/vxrWebSocket.h"
#include "platform/gui/Application.h"

namespace {

constexpr char Usage[] =
    "Usage: signalhub [--help | --version]\n"
    "\n"
    "The signalling server of peerdial: a window with \"Start\", \"Stop\" and a log, listening\n"
    "for WebSocket clients on port 5555 of every address. Texts a client sends are relayed to\n"
    "the other clients; a client on /callee first gets what was sent on /caller, and the other\n"
    "way round. Start, stop and errors also go to standard error. Without a display, run it with\n"
    "QT_QPA_PLATFORM=offscreen. SIGINT or SIGTERM stops the server and ends the program.\n"
    "\n"
    "  --help     show this text and exit\n"
    "  --version  show the version and exit\n";

// SIGINT and SIGTERM, blocked for the process's threads and readable from a descriptor.
class StopSignals {
 public:
  // Call before any thread starts: threads inherit the blocked set.
  StopSignals()
  {
    sigemptyset(&Set_);
    sigaddset(&Set_, SIGINT);
    sigaddset(&Set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &Set_, nullptr);
    Fd_ = signalfd(-1, &Set_, SFD_NONBLOCK | SFD_CLOEXEC);
  }
  ~StopSignals()
  {
    if (Fd_ >= 0) close(Fd_);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  int Fd() const { return Fd_; }
  // True when a signal was waiting (it is taken).
  bool Take() const
  {
    signalfd_siginfo info;
    return read(Fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info);
  }

 private:
  sigset_t Set_;
  int Fd_ = -1;
};

}  // namespace

int main(int argc, char** argv)
{
  if (const auto done = ferrowire::apps::ReadCommandLine(argc, argv, "signalhub", Usage)) {
    return *done;
  }
  const StopSignals stopSignals;
  if (stopSignals.Fd() < 0) {
    std::fprintf(stderr, "signalhub: cannot watch for SIGINT and SIGTERM: %s\n",
                 std::strerror(errno));
    return 1;
  }

  ferrowire::RegisterWebSocketServerClass();
  ferrowire::gui::Application application;
  const QString platform = QGuiApplication::platformName();
  const bool headless = platform == "offscreen" || platform == "minimal";
  const auto toStandardError = [](const ferrowire::Exception& e) {
    std::fprintf(stderr, "signalhub: %s\n", e.Message.c_str());
    std::fflush(stderr);
  };
  std::string createError;
  if (headless) {
    application.OnException = [&createError](const ferrowire::Exception& e) {
      createError = e.Message;
    };
  }
  auto& window = application.CreateForm<ferrowire::TfrmServer>();
  if (headless) {
    if (!window.WSServer->GetActive()) return 1;
    if (!createError.empty()) std::fprintf(stderr, "signalhub: %s\n", createError.c_str());
    application.OnException = toStandardError;
  }

  QSocketNotifier stopNotifier(stopSignals.Fd(), QSocketNotifier::Read);
  QObject::connect(&stopNotifier, &QSocketNotifier::activated, [&] {
    if (!stopSignals.Take()) return;
    window.btnStop->Click();
    application.Terminate();
  });
  return application.Run();
}
