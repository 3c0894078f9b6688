#pragma once
// The command line of the two programs: they take no options of their own beyond --help and
// --version. It is read before anything starts (no window system, no server, no thread), so
// that a program asked for its usage or given an argument it does not know starts nothing.
//
//   --help      the usage on standard output, exit status 0
//   --version   "<program> <version>" on standard output, exit status 0
//   anything else: what was not understood and the usage on standard error, exit status 2
//
//   int main(int argc, char** argv)
//   {
//     if (const auto done = ferrowire::apps::ReadCommandLine(argc, argv, "signalhub", Usage)) {
//       return *done;
//     }
//     ...
//   }

#include <cstdio>
#include <optional>
#include <string_view>

#include "lib/foundation/vxrBase_Classes.h"

namespace ferrowire::apps {

// usage: the whole text printed for --help, from its "Usage:" line on. Returns the exit status
// when the program is to end now, nothing when it is to start.
inline std::optional<int> ReadCommandLine(int argc, char** argv, const char* program,
                                          const char* usage)
{
  bool help = false;
  bool version = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--help") {
      help = true;
    } else if (argument == "--version") {
      version = true;
    } else {
      std::fprintf(stderr, "%s: unknown argument '%s'\n%s", program, argv[i], usage);
      return 2;
    }
  }
  if (help) {
    std::fputs(usage, stdout);
    return 0;
  }
  if (version) {
    std::printf("%s %s\n", program, LibraryVersion);
    return 0;
  }
  return std::nullopt;
}

}  // namespace ferrowire::apps
