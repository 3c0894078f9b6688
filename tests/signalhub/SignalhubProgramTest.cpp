// The real signalhub program, started headless, driven from outside by python3-websockets
// clients and raw sockets on its port 5555.

#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/net/NetErrors.h"
#include "tests/endpoints/ServerTestSupport.h"
#include "tests/interop/WSInteropSupport.h"
#include "tests/support/ChildProcess.h"

namespace ferrowire::testing {
namespace {

constexpr uint16_t HubPort = 5555;
const std::string Python = "/usr/bin/python3";
const std::string Clients =
    std::string(FERROWIRE_SOURCE_DIR) + "/tests/signalhub/signalhub_clients.py";

std::vector<std::string> Lines(const std::string& text)
{
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

class SignalhubProgram : public ::testing::Test {
 protected:
  void SetUp() override
  {
    std::string error;
    ASSERT_TRUE(Program.Start({std::string(FERROWIRE_BINARY_DIR) + "/bin/signalhub"}, {}, &error,
                              {"QT_QPA_PLATFORM=offscreen"}))
        << error;
  }
  void TearDown() override { Program.Stop(); }

  // Runs the clients' steps to their end; their output lines.
  static std::vector<std::string> Run(const std::vector<std::string>& steps)
  {
    std::vector<std::string> argv = {Python, Clients, std::to_string(HubPort)};
    argv.insert(argv.end(), steps.begin(), steps.end());
    std::string output;
    const int code = RunProgram(argv, "", output, 120000);
    EXPECT_EQ(code, 0) << output;
    return Lines(output);
  }

  // A raw client once the program listens.
  static std::unique_ptr<RawClient> Raw()
  {
    for (int attempt = 0; attempt < 400; ++attempt) {
      try {
        return std::make_unique<RawClient>(HubPort);
      } catch (const net::NetError&) {
        usleep(50000);
      }
    }
    ADD_FAILURE() << "signalhub does not listen";
    return nullptr;
  }

  ChildProcess Program;
};

// The caller's texts wait for the callee and come in order; the caller backlog stays for a
// second callee; texts of clients that are both there are relayed; a second caller gets the
// callee backlog and the first caller's texts are gone.
TEST_F(SignalhubProgram, BacklogsReplayAndRelay)
{
  const std::vector<std::string> out = Run({
      "open:C:/caller", "send:C:sdp",     "send:C:cand 1", "send:C:cand 2",  "send:C:cand 3",
      "open:E:/callee", "recv:E",         "recv:E",        "recv:E",         "recv:E",
      "open:F:/callee", "recv:F",         "recv:F",        "recv:F",         "recv:F",
      "send:C:cand 4",  "recv:E",         "recv:F",        "send:E:answer",  "recv:C",
      "recv:F",         "open:D:/caller", "recv:D",        "open:G:/callee", "send:D:second sdp",
      "recv:G",
  });
  const std::vector<std::string> expected = {
      "C open",   "E open",   "E sdp",    "E cand 1", "E cand 2",     "E cand 3", "F open",
      "F sdp",    "F cand 1", "F cand 2", "F cand 3", "E cand 4",     "F cand 4", "C answer",
      "F answer", "D open",   "D answer", "G open",   "G second sdp", "DONE"};
  EXPECT_EQ(out, expected);
}

// A client on another path: its texts reach everyone else, are not stored, and it gets no
// replay when it joins.
TEST_F(SignalhubProgram, OtherPathsAreRelayedNotStored)
{
  const std::vector<std::string> out = Run({
      "open:C:/caller",
      "send:C:sdp",
      "open:E:/callee",
      "recv:E",
      "open:X:/room",
      "send:X:hello",
      "recv:C",
      "recv:E",
      "send:C:cand",
      "recv:X",
      "recv:E",
      "open:F:/callee",
      "recv:F",
      "recv:F",
  });
  const std::vector<std::string> expected = {"C open",  "E open",  "E sdp",  "X open",
                                             "C hello", "E hello", "X cand", "E cand",
                                             "F open",  "F sdp",   "F cand", "DONE"};
  EXPECT_EQ(out, expected);
}

// A python3-websockets and a node-ws client at once, each on connections of its own: the close
// each starts is answered with its code, and a text past the program's bound of 1 MiB or not
// UTF-8, or a frame of a reserved opcode, is refused with its code and reason.
TEST_F(SignalhubProgram, ClosesAreAnsweredAndFaultsSayWhy)
{
  ASSERT_TRUE(Raw());  // listening
  const std::string interop = std::string(FERROWIRE_SOURCE_DIR) + "/tests/interop/";
  const std::vector<std::string> cases = {"1100000", "close", "close4001",
                                          "big",     "utf8",  "protocol"};
  PeerProcess python;
  PeerProcess node;
  std::vector<std::string> pythonArgv = {Python, interop + "ws_python_close.py",
                                         std::to_string(HubPort), "/caller"};
  std::vector<std::string> nodeArgv = {"node", interop + "ws_node_close.js",
                                       std::to_string(HubPort), "/callee"};
  pythonArgv.insert(pythonArgv.end(), cases.begin(), cases.end());
  nodeArgv.insert(nodeArgv.end(), cases.begin(), cases.end());
  ASSERT_TRUE(python.Start(pythonArgv));
  ASSERT_TRUE(node.Start(nodeArgv, {"NODE_PATH=/usr/share/nodejs"}));
  for (PeerProcess* peer : {&python, &node}) {
    std::string rest;
    ASSERT_TRUE(peer->WaitLine("DONE", rest, 60000)) << peer->Output();
    const std::vector<std::string> lines = Lines(peer->Output());
    const std::vector<std::string> expected = {"close 1000 -",
                                               "close4001 4001 -",
                                               "big 1009 Message larger than 1048576 bytes",
                                               "utf8 1007 Invalid UTF8 message",
                                               "protocol 1002 Invalid Control OptCode",
                                               "DONE"};
    EXPECT_EQ(lines, expected);
  }
}

struct RawCase {
  const char* Name;
  std::string Request;
  std::string ReplyStart;  // empty: closed without a reply
};

void PrintTo(const RawCase& c, std::ostream* out)
{
  *out << c.Name;
}

class SignalhubProgramRaw : public SignalhubProgram,
                            public ::testing::WithParamInterface<RawCase> {};

TEST_P(SignalhubProgramRaw, FirstRequest)
{
  const RawCase& c = GetParam();
  const std::unique_ptr<RawClient> client = Raw();
  ASSERT_TRUE(client);
  client->Send(c.Request);
  ASSERT_TRUE(client->ReadToClose()) << "the connection stays open";
  if (c.ReplyStart.empty()) {
    EXPECT_EQ(client->Received, "");
  } else {
    EXPECT_EQ(client->Received.rfind(c.ReplyStart, 0), 0u) << client->Received.substr(0, 200);
  }
}

INSTANTIATE_TEST_SUITE_P(
    EdgeCases, SignalhubProgramRaw,
    ::testing::Values(
        RawCase{"SessionRequest",
                "GET /vxr/req/auth/session/user/secret HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", ""},
        RawCase{"UnregisteredScript", "GET /nothing.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                "HTTP/1.1 404 Not Found"},
        RawCase{"PlainGet", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", ""}),
    [](const ::testing::TestParamInfo<RawCase>& info) { return info.param.Name; });

// A Hixie-76 client on a raw socket joins on another path: its handshake is answered, its text
// is relayed and a text of another client reaches it.
TEST_F(SignalhubProgram, Hixie76Client)
{
  PeerProcess clients;
  ASSERT_TRUE(
      clients.Start({Python, Clients, std::to_string(HubPort), "open:C:/caller", "send:C:sdp",
                     "open:E:/callee", "recv:E", "recv:C", "send:C:back", "recv:E", "recv:E"}));
  std::string rest;
  ASSERT_TRUE(clients.WaitLine("E sdp", rest)) << clients.Output();

  // The draft's sample request (without a subprotocol, as signalhub offers none); the third
  // key follows the empty line in a write of its own.
  const std::unique_ptr<RawClient> hixie = Raw();
  ASSERT_TRUE(hixie);
  hixie->Send(
      "GET /demo HTTP/1.1\r\nHost: example.com\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\nUpgrade: WebSocket\r\n"
      "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\nOrigin: http://example.com\r\n\r\n");
  usleep(100000);
  hixie->Send("^n:ds[4U");
  const auto replied = [](const std::string& r) {
    const size_t end = r.find("\r\n\r\n");
    return end != std::string::npos && r.size() >= end + 4 + 16;
  };
  ASSERT_TRUE(hixie->ReadUntil(replied, 20000)) << hixie->Received;
  EXPECT_EQ(hixie->Received.rfind("HTTP/1.1 101 ", 0), 0u) << hixie->Received;
  EXPECT_EQ(hixie->Received.substr(hixie->Received.find("\r\n\r\n") + 4), "8jKS'y:G*Co,Wxa-");
  hixie->Received.clear();

  hixie->Send(std::string("\x00hello\xff", 7));
  ASSERT_TRUE(hixie->ReadUntilContains(std::string("\x00"
                                                   "back"
                                                   "\xff",
                                                   6),
                                       20000))
      << hixie->Received << clients.Output();
  EXPECT_EQ(hixie->Received, std::string("\x00"
                                         "back"
                                         "\xff",
                                         6));
  ASSERT_TRUE(clients.WaitLine("DONE", rest)) << clients.Output();
  EXPECT_EQ(Lines(clients.Output()),
            (std::vector<std::string>{"C open", "E open", "E sdp", "C hello", "E hello", "E back",
                                      "DONE"}));
}

}  // namespace
}  // namespace ferrowire::testing
