// The real signalhub program against hostile peers on raw sockets: clients that stop reading,
// a client that floods pings, Hixie-76 clients past the input budget, more idle connections
// than the process may open descriptors, and connections that come and go without pause.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/interop/HostilePeerSupport.h"
#include "tests/support/ChildProcess.h"

namespace ferrowire::testing {
namespace {

constexpr uint16_t HubPort = 5555;

// Starts the program (under prlimit when limits are given) and waits until it listens.
class SignalhubHostile : public ::testing::Test {
 protected:
  void StartHub(const std::string& nofile = {})
  {
    std::vector<std::string> argv;
    if (!nofile.empty()) argv = {"prlimit", "--nofile=" + nofile, "--"};
    argv.push_back(std::string(FERROWIRE_BINARY_DIR) + "/bin/signalhub");
    std::string error;
    ASSERT_TRUE(Program.Start(argv, {}, &error, {"QT_QPA_PLATFORM=offscreen"})) << error;
    std::string output;
    const std::string probe =
        "import socket,time\n"
        "for _ in range(400):\n"
        "  try:\n"
        "    socket.create_connection(('127.0.0.1', 5555), 1).close(); break\n"
        "  except OSError: time.sleep(0.05)\n";
    RunProgram({"/usr/bin/python3", "-c", probe}, "", output, 30000);
  }
  void TearDown() override { Program.Stop(); }

  ChildProcess Program;
};

// Readers beside clients that never read: every reader gets every text once and in order, and
// each non-reader is dropped once it has taken nothing for the write time-out (10 s).
TEST_F(SignalhubHostile, NonReadersAreDroppedAndReadersKeepTheirTexts)
{
  StartHub();
  const std::vector<std::string> out =
      RunHostilePeer(HubPort, {"nonreader", "3", "2", "48", "524288", "12"});
  for (const char* line : {"READER 0 48 ok", "READER 1 48 ok", "READER 2 48 ok",
                           "STALLED 0 dropped", "STALLED 1 dropped"}) {
    EXPECT_EQ(CountLines(out, line), 1u) << line;
  }
}

// A client that floods pings and never reads: the relay goes on for the readers while it is
// still connected (it is answered only as fast as it reads, so nothing waits for it), and it is
// dropped once its queue has moved nothing for the write time-out (10 s).
TEST_F(SignalhubHostile, PingFlooderDoesNotHoldUpTheRelay)
{
  StartHub();
  const std::vector<std::string> out =
      RunHostilePeer(HubPort, {"pingflood", "2", "190000", "8", "1000"});
  for (const char* line : {"READER 0 8 ok", "READER 1 8 ok", "WHILE open", "FLOODER dropped"}) {
    EXPECT_EQ(CountLines(out, line), 1u) << line << ::testing::PrintToString(out);
  }
}

// Hixie-76 clients that each hold an unfinished text of 1 MB, more than the program's budget
// for unfinished messages (64 MiB) takes: the ones past it are dropped, the others wait.
TEST_F(SignalhubHostile, Hixie76HoldersPastTheBudgetAreDropped)
{
  StartHub();
  const std::vector<std::string> out =
      RunHostilePeer(HubPort, {"fragments", "80", "1000000", "hixie76"});
  EXPECT_GE(CountLines(out, "CLOSE -1"), 13u) << ::testing::PrintToString(out);
  EXPECT_GE(CountLines(out, "SILENT"), 1u) << ::testing::PrintToString(out);
  EXPECT_EQ(CountLines(out, "CLOSE -1") + CountLines(out, "SILENT"), 80u);
  EXPECT_TRUE(Program.Running());
}

// Four processes open and close connections without pause (dropped after the upgrade, closed
// cleanly, a text and dropped at once) beside two clients that relay: every text of the pair
// arrives, once and in order, while the churn goes on.
TEST_F(SignalhubHostile, RelayGoesOnWhileConnectionsComeAndGo)
{
  StartHub();
  std::string output;
  const int code = RunProgram(
      {"/usr/bin/python3", std::string(FERROWIRE_SOURCE_DIR) + "/tests/interop/churn_peer.py",
       std::to_string(HubPort), "relay", "4", "20"},
      "", output, 300000);
  EXPECT_EQ(code, 0) << output;
  std::vector<std::string> out;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  EXPECT_EQ(CountLines(out, "RELAYED 20"), 1u) << output;
  EXPECT_EQ(CountLines(out, "CHURNED 0 "), 0u) << output;
  EXPECT_TRUE(Program.Running());
}

struct LimitCase {
  const char* Name;
  const char* NoFile;  // soft:hard limit of open descriptors
  const char* Hogs;    // idle connections opened
  const char* Keep;    // of them still open when the legitimate client comes
  bool Refusals;       // whether the limit leaves room for every idle connection
};

void PrintTo(const LimitCase& c, std::ostream* out)
{
  *out << c.Name;
}

class SignalhubDescriptors : public SignalhubHostile,
                             public ::testing::WithParamInterface<LimitCase> {};

// A legitimate client still connects past a low soft limit of descriptors with the idle
// connections still open: the program raises the soft limit to the hard one. Under a hard limit
// lower than the crowd, the connections past what it allows are refused, the program keeps
// descriptors of its own and lives, and serves again once the crowd thins.
TEST_P(SignalhubDescriptors, LegitimateClientStillConnects)
{
  const LimitCase& c = GetParam();
  StartHub(c.NoFile);
  const std::vector<std::string> out = RunHostilePeer(HubPort, {"hogs", c.Hogs, c.Keep});
  EXPECT_EQ(CountLines(out, "REFUSED 0"), c.Refusals ? 0u : 1u) << ::testing::PrintToString(out);
  EXPECT_EQ(CountLines(out, "STATUS 101"), 1u);
  EXPECT_EQ(CountLines(out, "PONG"), 1u);
  EXPECT_TRUE(Program.Running());
}

INSTANTIATE_TEST_SUITE_P(
    Limits, SignalhubDescriptors,
    ::testing::Values(LimitCase{"LowSoftLimit", "64:4096", "300", "300", false},
                      LimitCase{"HardLimit", "256:256", "600", "60", true}),
    [](const ::testing::TestParamInfo<LimitCase>& info) { return info.param.Name; });

}  // namespace
}  // namespace ferrowire::testing
