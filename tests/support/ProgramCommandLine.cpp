/*
 * Checks how a program handles --help, --version and unknown arguments by running it once for each
 * case in a table and comparing its exit code and the starts of its standard output and standard
 * error. Run wraps the program in a shell so that standard error lands in a temporary file while
 * RunProgram collects standard output, and env starts it without display variables.
 */
#include "tests/support/ProgramCommandLine.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "tests/support/ChildProcess.h"

namespace ferrowire::testing {
namespace {

struct Outputs {
  int Code = -1;
  std::string Out;
  std::string Err;
};

// Runs the program with args, without a display; its standard error goes through a file.
Outputs Run(const std::string& path, const std::vector<std::string>& args)
{
  char errorFile[] = "/tmp/ferrowire-stderr-XXXXXX";
  const int fd = mkstemp(errorFile);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
  // sh -c takes errorFile as $0 and the rest, from env on, as $@; exec replaces the shell, so the
  // exit code is the program's.
  std::vector<std::string> argv = {"/bin/sh",
                                   "-c",
                                   "exec \"$@\" 2>\"$0\"",
                                   errorFile,
                                   "env",
                                   "-u",
                                   "DISPLAY",
                                   "-u",
                                   "WAYLAND_DISPLAY",
                                   "QT_QPA_PLATFORM=xcb",
                                   path};
  argv.insert(argv.end(), args.begin(), args.end());
  Outputs outputs;
  // Empty input closes the program's standard input at once.
  outputs.Code = RunProgram(argv, "", outputs.Out, 60000);
  std::ifstream error(errorFile);
  std::ostringstream text;
  text << error.rdbuf();
  outputs.Err = text.str();
  unlink(errorFile);
  return outputs;
}

}  // namespace

void ExpectProgramCommandLine(const std::string& path, const std::string& name,
                              const std::string& version)
{
  const std::string usage = "Usage: " + name + " [--help | --version]\n";
  struct Case {
    std::vector<std::string> Args;
    int Code;
    std::string Out;  // the start of standard output
    std::string Err;  // the start of standard error
  };
  // With both options the usage is expected, not the version; unknown arguments exit with 2.
  const std::vector<Case> cases = {
      {{"--help"}, 0, usage, ""},
      {{"--version"}, 0, name + " " + version + "\n", ""},
      {{"--version", "--help"}, 0, usage, ""},
      {{"--port", "6000"}, 2, "", name + ": unknown argument '--port'\n" + usage},
      {{"--help", "-h"}, 2, "", name + ": unknown argument '-h'\n" + usage},
      {{""}, 2, "", name + ": unknown argument ''\n" + usage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.Args));
    const Outputs run = Run(path, c.Args);
    EXPECT_EQ(run.Code, c.Code) << run.Out << run.Err;
    // rfind(x, 0) == 0 is a prefix test, which an empty expectation always passes, hence the
    // checks below.
    EXPECT_EQ(run.Out.rfind(c.Out, 0), 0u) << run.Out;
    EXPECT_EQ(run.Err.rfind(c.Err, 0), 0u) << run.Err;
    // What is not asked for stays empty; where the usage is printed it is there whole.
    if (c.Out.empty()) {
      EXPECT_EQ(run.Out, "");
    }
    if (c.Err.empty()) {
      EXPECT_EQ(run.Err, "");
    }
    // Cases that print the usage on standard output, and every error case, must show the whole
    // option list, checked by its --version line.
    if (c.Out == usage || !c.Err.empty()) {
      const std::string& text = c.Err.empty() ? run.Out : run.Err;
      EXPECT_NE(text.find("  --version  show the version and exit\n"), std::string::npos) << text;
    }
  }
}

}  // namespace ferrowire::testing
