#pragma once
// The command line both programs share, checked on the real program: --help and --version
// answer on standard output with exit status 0; an argument it does not know, anywhere on the
// line, gets what was not understood and the usage on standard error and exit status 2. None of
// these starts the window system: the program runs without any display and with the display
// platform that needs one, which would end a program that started it.

#include <string>

namespace ferrowire::testing {

// path: the program's file; name: its name as it prints it; version: the version it prints.
void ExpectProgramCommandLine(const std::string& path, const std::string& name,
                              const std::string& version);

}  // namespace ferrowire::testing
