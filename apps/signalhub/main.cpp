// signalhub: the signalling server program. It reads no command line, environment or file of
// its own; the window system's own variables (such as QT_QPA_PLATFORM) apply as usual.
//
// Without a screen (the offscreen or minimal platform) no message box would be seen: what the
// window would show goes to standard error instead, and a server that cannot listen when the
// window is created ends the program with exit code 1 (the window has said where and why on
// standard error). With a screen the window shows the message and stays, so "Start" can try
// again.

#include <QGuiApplication>
#include <cstdio>
#include <string>

#include "apps/signalhub/Fsignalhub.h"
#include "lib/endpoints/vxrWebSocket.h"
#include "platform/gui/Application.h"

int main()
{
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
  return application.Run();
}
