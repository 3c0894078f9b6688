// peerdial: one window that finds a path to another peerdial through a signalling server and a
// TURN server. It reads no command line, environment or file of its own; the window system's
// environment (such as QT_QPA_PLATFORM) still applies.

#include "apps/peerdial/fpeerdial.h"
#include "platform/gui/Application.h"

int main()
{
  ferrowire::gui::Application app;
  app.CreateForm<ferrowire::peerdial::TFRMpeerdial>();
  return app.Run();
}
