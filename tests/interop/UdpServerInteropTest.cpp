// The UDP server against outside peers on loopback: socat and Python sockets on 127.0.0.1 and
// 127.0.0.2 get their datagrams echoed from the binding they sent to, a receiver sees the
// source binding the server chose, bindings change while peers talk to it, and a port a Python
// socket holds is refused.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/p2p/vxrUDP_Server.h"
#include "tests/interop/WSInteropSupport.h"
#include "tests/support/ChildProcess.h"

namespace ferrowire {
namespace {

const std::string Python = "/usr/bin/python3";
const std::string Script = std::string(FERROWIRE_SOURCE_DIR) + "/tests/interop/udp_peer.py";

// Runs argv to its end with input on stdin and a 30-second limit, and returns what it printed; the
// exit code is dropped, so only the output is checked.
std::string RunPeer(const std::vector<std::string>& argv, const std::string& input = {})
{
  std::string output;
  testing::RunProgram(argv, input, output, 30000);
  return output;
}

// Both bindings ask for port 0, so the system picks a free port for each; PortOf reads the chosen
// ports back afterwards.
struct EchoServer {
  EchoServer()
  {
    Server.SetBindings(
        {{"127.0.0.1", 0, net::IPVersion::IPv4}, {"127.0.0.2", 0, net::IPVersion::IPv4}});
    // The reply goes out through s, the socket the datagram came in on, so each peer sees the echo
    // come from the binding it sent to.
    Server.OnUDPRead = [](TvxrUDPComponent*, TvxrUDPSocket* s, const TBytes& bytes) {
      s->WriteData("echo:" + std::string(bytes.begin(), bytes.end()));
    };
    Server.SetActive(true);
  }
  // Looks the port up among the open bindings; returns "0" when no open binding has that IP.
  std::string PortOf(const std::string& ip)
  {
    for (const auto& open : Server.GetUDPServer().OpenBindings()) {
      if (open->IP == ip) return std::to_string(open->LocalAddress().Port());
    }
    return "0";
  }
  TvxrUDPServer Server;
};

TEST(UdpServerInterop, SocatAndPythonAreEchoedFromTheBindingTheySentTo)
{
  EchoServer echo;
  ASSERT_TRUE(echo.Server.GetActive());
  const std::string port1 = echo.PortOf("127.0.0.1");
  const std::string port2 = echo.PortOf("127.0.0.2");
  struct Case {
    const char* Name;
    std::string IP, Port;
  };
  for (const Case& c :
       std::vector<Case>{{"127.0.0.1", "127.0.0.1", port1}, {"127.0.0.2", "127.0.0.2", port2}}) {
    SCOPED_TRACE(c.Name);
    // socat sends its stdin and, with -t 2, waits two seconds after that for the echo before it
    // quits.
    EXPECT_EQ(RunPeer({"socat", "-t", "2", "STDIO", "UDP4:" + c.IP + ":" + c.Port}, "from socat"),
              "echo:from socat");
    const std::string reply =
        RunPeer({Python, Script, "probe", "127.0.0.2", c.IP, c.Port, "one", "two"});
    EXPECT_NE(reply.find("REPLY echo:one FROM " + c.IP + ":" + c.Port + " TO 127.0.0.2:"),
              std::string::npos)
        << reply;
    EXPECT_NE(reply.find("REPLY echo:two FROM " + c.IP + ":" + c.Port), std::string::npos) << reply;
  }
}

TEST(UdpServerInterop, ReceiverSeesTheChosenSourceBinding)
{
  EchoServer echo;
  testing::PeerProcess receiver;
  ASSERT_TRUE(receiver.Start({Python, Script, "listen", "127.0.0.1"}));
  std::string port;
  ASSERT_TRUE(receiver.WaitLine("PORT ", port));
  const std::string port2 = echo.PortOf("127.0.0.2");
  echo.Server.WriteData("127.0.0.2", std::stoi(port2), "127.0.0.1", std::stoi(port),
                        std::string("from two"));
  std::string rest;
  ASSERT_TRUE(receiver.WaitLine("GOT from two FROM ", rest)) << receiver.Output();
  EXPECT_EQ(rest, "127.0.0.2:" + port2);
}

TEST(UdpServerInterop, BindingsChangeWhilePeersTalk)
{
  EchoServer echo;
  const std::string port1 = echo.PortOf("127.0.0.1");
  // Adds a third binding while the first two stay open; it gets its own system-chosen port, read
  // from the returned binding.
  const auto added = echo.Server.AddBinding("127.0.0.2", 0);
  ASSERT_TRUE(added);
  const std::string port3 = std::to_string(added->LocalAddress().Port());
  std::string reply = RunPeer({Python, Script, "probe", "127.0.0.1", "127.0.0.2", port3, "new"});
  EXPECT_NE(reply.find("REPLY echo:new FROM 127.0.0.2:" + port3), std::string::npos) << reply;

  ASSERT_TRUE(echo.Server.RemoveBinding("127.0.0.1", std::stoi(port1)));
  reply = RunPeer({Python, Script, "probe", "127.0.0.2", "127.0.0.1", port1, "gone"});
  EXPECT_EQ(reply, "TIMEOUT\n");
  // The added binding keeps echoing after the other one is removed.
  EXPECT_EQ(RunPeer({"socat", "-t", "2", "STDIO", "UDP4:127.0.0.2:" + port3}, "still"),
            "echo:still");
}

TEST(UdpServerInterop, PortHeldByAnotherProgramIsRefused)
{
  testing::PeerProcess holder;
  ASSERT_TRUE(holder.Start({Python, Script, "listen", "127.0.0.1"}));
  std::string port;
  ASSERT_TRUE(holder.WaitLine("PORT ", port));
  TvxrUDPServer server;
  std::vector<std::string> exceptions;
  server.OnUDPException = [&](TvxrUDPComponent*, TvxrUDPSocket*, const Exception& e) {
    exceptions.push_back(e.Message);
  };
  server.SetBindings({{"127.0.0.1", static_cast<uint16_t>(std::stoi(port)), net::IPVersion::IPv4}});
  // The failed bind leaves the server inactive and is reported exactly once through
  // OnUDPException.
  server.SetActive(true);
  EXPECT_FALSE(server.GetActive());
  ASSERT_EQ(exceptions.size(), 1u);
}

}  // namespace
}  // namespace ferrowire
