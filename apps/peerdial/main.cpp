// peerdial: one window that finds a path to another peerdial through a signalling server and a
// TURN server. Its command line has --help and --version only (see apps/CommandLine.h); it reads
// no environment or file of its own, the window system's environment (such as QT_QPA_PLATFORM)
// still applies. A second peerdial opened beside the first stands next to it (WindowPlace.h).

#include "apps/CommandLine.h"
#include "apps/peerdial/WindowPlace.h"
#include "apps/peerdial/fpeerdial.h"
#include "platform/gui/Application.h"

namespace {

constexpr char Usage[] =
    "Usage: peerdial [--help | --version]\n"
    "\n"
    "An ICE client in a window. Pick \"Caller\" or \"Callee\", give the signalling server's host\n"
    "and port (signalhub; preset 127.0.0.1 and 5555) and press \"Gather Candidates\": the window\n"
    "gathers its candidates through the TURN server on 127.0.0.1:3478, exchanges them with the\n"
    "peerdial of the other role through the signalling server and logs the checks and the\n"
    "nominated pairs. Errors, with the server's address and the reason, also go to standard\n"
    "error. Without a display, run it with QT_QPA_PLATFORM=offscreen.\n"
    "\n"
    "  --help     show this text and exit\n"
    "  --version  show the version and exit\n";

}  // namespace

int main(int argc, char** argv)
{
  if (const auto done = ferrowire::apps::ReadCommandLine(argc, argv, "peerdial", Usage)) {
    return *done;
  }
  ferrowire::gui::Application app;
  auto& window = app.CreateForm<ferrowire::peerdial::TFRMpeerdial>();
  ferrowire::peerdial::TWindowPlace place;
  place.Apply(window);
  return app.Run();
}
