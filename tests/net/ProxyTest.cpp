// The TCP client through real proxies on loopback: tinyproxy (HTTP CONNECT), dante (SOCKS 4 and
// 5) and, for SOCKS 4A and SOCKS 5 with a user name and password, a small SOCKS server in
// Python (dante serves no SOCKS 4A and checks SOCKS 5 passwords against system accounts).

#include <gtest/gtest.h>

#include "platform/net/NetErrors.h"
#include "platform/net/TcpClient.h"
#include "platform/net/TcpServer.h"
#include "tests/net/NetTestSupport.h"

namespace ferrowire::net {
namespace {

using testing::ChildProcess;
using testing::LoopbackProxy;
using testing::TempFolder;

// Greets every connection with "HELLO" at once, then echoes lines. The greeting may arrive
// together with the proxy's answer: the tunnel must not swallow it.
class GreetingServer {
 public:
  // Starting the server in the constructor makes Port() usable as soon as the object exists.
  // OnConnect writes the greeting before the client sends anything, so the greeting can arrive in
  // the same read as the proxy's reply.
  GreetingServer()
  {
    Server.OnConnect = [](TcpServerContext& c) { c.Handler().WriteLine("HELLO"); };
    Server.OnExecute = [](TcpServerContext& c) {
      IOHandler& io = c.Handler();
      std::string line;
      // ExtractLine yields only a whole buffered line. Without one, the handler waits up to 20 ms
      // and returns, so the next call tries again.
      if (!io.ExtractLine(line)) {
        io.WaitForData(20);  // also when part of a line is buffered
        return;
      }
      io.WriteLine("echo " + line);
    };
    Server.Start();
  }
  // This is the first listening binding, which a client reaches on loopback.
  uint16_t Port() const { return Server.ListeningBindings().front().Port; }

  TcpServer Server;
};

// Each Case is one connect attempt through a proxy, together with its expected outcome.
struct Case {
  ProxyType Type;
  std::string Host;  // the target, through the proxy
  std::string Username;
  std::string Password;
  std::string Error;  // empty: the tunnel works; else the start of the ProxyError's text
};

// The names are indexed by the ProxyType's integer value, so their order must follow the enum's
// order: Http, Socks4, Socks4A, Socks5.
std::string Describe(const Case& c)
{
  static const char* const names[] = {"HTTP", "SOCKS4", "SOCKS4A", "SOCKS5"};
  return std::string(names[static_cast<int>(c.Type)]) + " to " + c.Host + " as '" + c.Username +
         "'";
}

// Connects through the proxy at 127.0.0.1:proxyPort and checks the tunnel or the error.
void Check(const Case& c, uint16_t proxyPort, uint16_t targetPort)
{
  TcpClient client;
  // Host and Port name the target. The proxy's own address goes in Proxy, so the proxy, not the
  // client, opens the connection to the target.
  client.Host = c.Host;
  client.Port = targetPort;
  client.ConnectTimeoutMs = 10000;
  client.ReadTimeoutMs = 10000;
  client.Proxy = {true, c.Type, "127.0.0.1", proxyPort, c.Username, c.Password};
  try {
    client.Connect();
  } catch (const ProxyError& e) {
    // Only the start of the message is compared. For example, "The HTTP proxy refused the tunnel:
    // 40" matches both "...: 401" and "...: 407". When Error is empty, the prefix is empty and
    // always matches, so the next line is the check that fails on an unexpected ProxyError.
    EXPECT_EQ(e.Message.substr(0, c.Error.size()), c.Error) << Describe(c) << ": " << e.Message;
    EXPECT_FALSE(c.Error.empty()) << Describe(c) << ": " << e.Message;
    return;
  }
  // An ASSERT failure here leaves only this Check call; the caller's loop goes on with the next
  // case.
  ASSERT_TRUE(c.Error.empty()) << Describe(c) << " connected";
  IOHandler& io = *client.Handler();
  EXPECT_EQ(io.ReadLine(), "HELLO") << Describe(c);
  // All 20 lines of 10000 bytes are written before any reply is read, so about 200 KB pass through
  // the tunnel in each direction, not just the greeting.
  const std::string line(10000, 'x');
  for (int i = 0; i < 20; ++i) io.WriteLine(line);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(io.ReadLine(), "echo " + line) << Describe(c);
  client.Disconnect();
}

TEST(Proxy, HttpConnectThroughTinyproxy)
{
  ASSERT_TRUE(LoopbackProxy::TinyproxyInstalled()) << "tools/setup installs tinyproxy";
  GreetingServer target;
  // A port of 0 means the proxy did not come up, and its log tells why.
  const auto proxy = LoopbackProxy::Tinyproxy("tester", "s3cret");
  const uint16_t port = proxy->Port();
  ASSERT_NE(port, 0) << proxy->Log();

  // With an empty user name, the only accepted answer is 407, an exact status. The wrong password
  // is matched only up to the shared prefix.
  const Case cases[] = {
      {ProxyType::Http, "127.0.0.1", "tester", "s3cret", ""},
      {ProxyType::Http, "localhost", "tester", "s3cret", ""},
      {ProxyType::Http, "127.0.0.1", "tester", "wrong",
       "The HTTP proxy refused the tunnel: 40"},  // 401 or 407
      {ProxyType::Http, "127.0.0.1", "", "", "The HTTP proxy refused the tunnel: 407"},
  };
  for (const Case& c : cases) Check(c, port, target.Port());
}

TEST(Proxy, Socks4And5ThroughDante)
{
  ASSERT_TRUE(LoopbackProxy::DanteInstalled()) << "tools/setup installs dante-server";
  GreetingServer target;
  const auto proxy = LoopbackProxy::Dante();
  const uint16_t port = proxy->Port();
  ASSERT_NE(port, 0) << proxy->Log();

  // Nothing listens on this port, so the proxy's own connect to the target fails, and the client
  // must report the proxy's refusal.
  const uint16_t closedPort = testing::FreePort();
  // A SOCKS4 request carries a user id but no password, so the case with a user name and an empty
  // password is still expected to connect.
  const Case cases[] = {
      {ProxyType::Socks5, "127.0.0.1", "", "", ""},
      {ProxyType::Socks5, "localhost", "", "", ""},
      {ProxyType::Socks4, "127.0.0.1", "", "", ""},
      {ProxyType::Socks4, "localhost", "anyone", "", ""},
  };
  for (const Case& c : cases) Check(c, port, target.Port());
  Check({ProxyType::Socks5, "127.0.0.1", "", "", "The SOCKS5 proxy refused the connection"}, port,
        closedPort);
  Check({ProxyType::Socks4, "127.0.0.1", "", "", "The SOCKS4 proxy refused the connection"}, port,
        closedPort);
}

TEST(Proxy, Socks4AAndSocks5LoginThroughASmallSocksServer)
{
  GreetingServer target;
  TempFolder folder;
  const std::string portFile = (folder.Path() / "port").string();
  const std::string log = (folder.Path() / "socks.log").string();
  // The script writes its listening port to portFile. The test waits for that file to exist and
  // then parses the port from it. If the wait fails, the script's log is printed.
  ChildProcess proxy({"/usr/bin/python3", FERROWIRE_SOURCE_DIR "/tests/net/socks_server.py",
                      "--port-file", portFile, "--user", "alice", "--password", "s3cret"},
                     log);
  ASSERT_TRUE(testing::WaitUntil([&] { return std::filesystem::exists(portFile); }))
      << testing::ReadFile(log);
  const auto port = static_cast<uint16_t>(std::stoi(testing::ReadFile(portFile)));

  // This is a vector rather than an array, so that the IPv6 case can be appended only where IPv6
  // works.
  std::vector<Case> cases = {
      {ProxyType::Socks4A, "localhost", "alice", "", ""},
      {ProxyType::Socks4A, "127.0.0.1", "alice", "", ""},
      {ProxyType::Socks4A, "localhost", "mallory", "",
       "The SOCKS4 proxy refused the connection: request rejected"},
      {ProxyType::Socks5, "localhost", "alice", "s3cret", ""},
      {ProxyType::Socks5, "localhost", "alice", "wrong",
       "The SOCKS5 proxy refused the user name or password."},
      {ProxyType::Socks5, "localhost", "", "",
       "The SOCKS5 proxy accepted none of the offered authentication"},
  };
  if (IPv6Available()) cases.push_back({ProxyType::Socks5, "::1", "alice", "s3cret", ""});
  for (const Case& c : cases) Check(c, port, target.Port());

  // What reached the proxy: names for SOCKS 4A and 5, the address for a SOCKS 4A literal.
  const std::string seen = testing::ReadFile(log);
  // Every search includes the trailing newline, so a line for port 4000 cannot match inside a line
  // for port 40000.
  const std::string p = std::to_string(target.Port());
  const std::vector<std::string> expected = {"socks4a localhost:" + p + " user=alice",
                                             "socks4 127.0.0.1:" + p + " user=alice",
                                             "socks5 auth user=alice ok",
                                             "socks5 name localhost:" + p,
                                             "socks5 auth user=alice refused",
                                             "socks5 no acceptable method"};
  for (const std::string& line : expected) {
    EXPECT_NE(seen.find(line + "\n"), std::string::npos) << line << " not in:\n" << seen;
  }
  if (IPv6Available()) {
    EXPECT_NE(seen.find("socks5 ipv6 ::1:" + p + "\n"), std::string::npos) << seen;
  }
}

TEST(Proxy, AProxyThatNeverAnswersTimesOut)
{
  // This server accepts connections but never writes. A client's proxy handshake therefore waits
  // for a reply that never comes.
  TcpServer silent;
  silent.Bindings = {{"127.0.0.1", 0}};
  silent.OnExecute = [](TcpServerContext& c) { c.Handler().WaitForData(20); };
  silent.Start();
  for (const ProxyType type : {ProxyType::Http, ProxyType::Socks5}) {
    TcpClient client;
    client.Host = "127.0.0.1";
    // The target port is never reached; only the proxy's silence matters here.
    client.Port = 80;
    // For both proxy types, this 200 ms limit also bounds the wait for the proxy's reply. That
    // wait ends in a ReadTimeoutError with the proxy's own message, not in a connect timeout.
    client.ConnectTimeoutMs = 200;
    client.Proxy = {true, type, "127.0.0.1", silent.ListeningBindings().front().Port, "", ""};
    try {
      client.Connect();
      ADD_FAILURE() << "connected through a silent proxy";
    } catch (const ReadTimeoutError& e) {
      EXPECT_EQ(e.Message, "The proxy did not answer in time.");
    }
  }
}

}  // namespace
}  // namespace ferrowire::net
