// signalhub: the signalling server program. It reads no command line, environment or file of
// its own; the window system's own variables (such as QT_QPA_PLATFORM) apply as usual.

#include "apps/signalhub/Fsignalhub.h"
#include "lib/endpoints/vxrWebSocket.h"
#include "platform/gui/Application.h"

int main()
{
  ferrowire::RegisterWebSocketServerClass();
  ferrowire::gui::Application application;
  application.CreateForm<ferrowire::TfrmServer>();
  return application.Run();
}
