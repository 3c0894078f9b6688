// The server's HTTP/2 against a table of conformance cases (tests/interop/h2_conformance_peer.py):
// frame sequences built from raw frames, each on a connection of its own, and the answer RFC
// 9113 and RFC 7541 ask for (no error, GOAWAY with a code, RST_STREAM with a code, a response);
// over cleartext and TLS, on both engines.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/endpoints/ServerTestSupport.h"
#include "tests/net/NetTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/H2TestServer.h"
#include "tests/transport/TLSTestSupport.h"

namespace ferrowire::testing {
namespace {

// The test server on a cleartext and a TLS port, announcing a limit of 100 streams.
class ConformanceServer : public H2TestServer {
 public:
  ConformanceServer()
  {
    IOHandlerOptions.IOHandlerType = EngineUnderTest();
    HTTP2Options.Settings.MaxConcurrentStreams = 100;
    PlainPort = net::testing::FreePort();
    TLSPort = net::testing::FreePort();
    SetBindings({net::SocketBinding{"127.0.0.1", PlainPort, net::IPVersion::IPv4},
                 net::SocketBinding{"127.0.0.1", TLSPort, net::IPVersion::IPv4}});
    const TLSCertificates& certs = TLSCertificates::Get();
    SSLOptions.CertFile = certs.Chain();
    SSLOptions.KeyFile = certs.Key();
    SSLOptions.Port = TLSPort;
    SetSSL(true);
    SetActive(true);
  }
  ~ConformanceServer() override { DoDestroy(); }

  uint16_t PlainPort = 0;
  uint16_t TLSPort = 0;
};

// The peer's lines for the cases run over one port.
std::vector<std::string> RunCases(uint16_t aPort, bool aTLS, int& aCode)
{
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   FERROWIRE_SOURCE_DIR "/tests/interop/h2_conformance_peer.py"};
  if (aTLS) argv.push_back("--tls");
  argv.push_back(std::to_string(aPort));
  std::string output;
  aCode = RunProgram(argv, "", output, 120000);
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(Http2Conformance, EveryCaseOverCleartextAndTLS)
{
  ConformanceServer server;
  int codes[2] = {-1, -1};
  std::vector<std::string> lines[2];
  // The two runs go side by side: each case waits on the server, not on the machine.
  std::thread tls([&] { lines[1] = RunCases(server.TLSPort, true, codes[1]); });
  lines[0] = RunCases(server.PlainPort, false, codes[0]);
  tls.join();
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "h2c" : "TLS");
    size_t passed = 0;
    for (const std::string& line : lines[run]) {
      if (line.rfind("PASS ", 0) == 0) {
        ++passed;
      } else if (line != "DONE") {
        ADD_FAILURE() << line;
      }
    }
    EXPECT_EQ(codes[run], 0);
    ASSERT_FALSE(lines[run].empty());
    EXPECT_EQ(lines[run].back(), "DONE");
    // The table has not lost its cases.
    EXPECT_GE(passed, 100u);
  }
}

}  // namespace
}  // namespace ferrowire::testing
