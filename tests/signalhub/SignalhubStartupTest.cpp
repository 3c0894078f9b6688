// signalhub run off screen, as the README runs it: where it listens is written to standard
// error, and when its port is taken it says so there, with the address and the reason, and ends
// with a failure instead of waiting behind a message box that nobody sees.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/net/Socket.h"
#include "platform/net/SocketAddress.h"
#include "tests/net/NetTestSupport.h"
#include "tests/support/ChildProcess.h"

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

}  // namespace
}  // namespace ferrowire
