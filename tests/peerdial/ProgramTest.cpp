// The real peerdial program's command line: --help and --version, and nothing else.

#include <gtest/gtest.h>

#include <string>

#include "lib/foundation/vxrBase_Classes.h"
#include "tests/support/ProgramCommandLine.h"

namespace ferrowire::testing {
namespace {

TEST(PeerdialProgram, CommandLine)
{
  ExpectProgramCommandLine(std::string(FERROWIRE_BINARY_DIR) + "/bin/peerdial", "peerdial",
                           LibraryVersion);
}

}  // namespace
}  // namespace ferrowire::testing
