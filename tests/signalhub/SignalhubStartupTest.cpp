// signalhub run off screen, as the README runs it: where it listens is written to standard
// error, and when its port is taken it says so there, with the address and the reason, and ends
// with a failure instead of waiting behind a message box that nobody sees. SIGINT and SIGTERM
// end it by its own stop. Its command line answers --help and --version and refuses the rest
// before anything starts.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <sstream>
#include <string>

#include "lib/foundation/vxrBase_Classes.h"
#include "platform/net/Socket.h"
#include "platform/net/SocketAddress.h"
#include "tests/net/NetTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ProgramCommandLine.h"

namespace ferrowire {
namespace {

using ::testing::HasSubstr;

constexpr uint16_t HubPort = 5555;
const std::string Program = std::string(FERROWIRE_BINARY_DIR) + "/bin/signalhub";
const std::vector<std::string> Headless = {"QT_QPA_PLATFORM=offscreen"};

std::string ReadFile(const std::string& path)
{
  std::ostringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

TEST(SignalhubStartup, TakenPortIsReportedOnStandardErrorAndEndsTheProgram)
{
  net::Socket taken(net::IPVersion::IPv4);
  taken.SetReuseAddress(true);  // earlier tests' connections to the port may linger
  taken.Bind(net::SocketAddress::Any(net::IPVersion::IPv4, HubPort));
  taken.Listen(1);
  std::string output;
  // Both streams into output; -1 would mean it was still running after 60 s.
  const int code = testing::RunProgram({"/bin/sh", "-c", "exec \"$0\" 2>&1", Program}, "", output,
                                       60000, Headless);
  EXPECT_GT(code, 0) << output;
  EXPECT_THAT(output, HasSubstr("signalhub: cannot listen on port 5555 of all addresses: "));
}

TEST(SignalhubStartup, StartIsReportedOnStandardErrorWithTheAddresses)
{
  net::testing::TempFolder folder;
  const std::string log = (folder.Path() / "signalhub.out").string();
  testing::ChildProcess program;
  std::string error;
  ASSERT_TRUE(program.Start({Program}, log, &error, Headless)) << error;
  ASSERT_TRUE(net::testing::WaitListening(HubPort));
  ASSERT_TRUE(net::testing::WaitUntil([&] {
    return ReadFile(log).find("#started") != std::string::npos;
  })) << ReadFile(log);
  EXPECT_THAT(ReadFile(log), HasSubstr("signalhub: #started, listening on 0.0.0.0:5555"));
  EXPECT_TRUE(program.Running());
}

// Each signal runs the "Stop" button's stop (its "#stopped" line) and the program ends with exit
// status 0, not by the signal.
TEST(SignalhubStartup, SigintAndSigtermStopTheServerAndEndTheProgram)
{
  for (const int number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(number == SIGINT ? "SIGINT" : "SIGTERM");
    net::testing::TempFolder folder;
    const std::string log = (folder.Path() / "signalhub.out").string();
    testing::ChildProcess program;
    std::string error;
    ASSERT_TRUE(program.Start({Program}, log, &error, Headless)) << error;
    ASSERT_TRUE(net::testing::WaitListening(HubPort));
    ASSERT_TRUE(net::testing::WaitUntil([&] {
      return ReadFile(log).find("#started") != std::string::npos;
    })) << ReadFile(log);
    ASSERT_EQ(kill(program.Pid(), number), 0);
    EXPECT_EQ(program.Wait(60000), 0) << ReadFile(log);
    const std::string output = ReadFile(log);
    EXPECT_THAT(output, HasSubstr("signalhub: #stopped\n"));
    EXPECT_LT(output.find("#started"), output.find("#stopped")) << output;
  }
}

TEST(SignalhubStartup, CommandLine)
{
  testing::ExpectProgramCommandLine(Program, "signalhub", LibraryVersion);
}

}  // namespace
}  // namespace ferrowire
