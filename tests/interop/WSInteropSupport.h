#pragma once
// What the WebSocket interop tests share until the library's own client and server exist: a
// test peer started as a child process whose output lines the test reads, and the opening
// handshake of both sides written by hand on an I/O handler.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/foundation/vxrWebSocket_Extensions.h"
#include "lib/foundation/vxrWebSocket_Handshake.h"
#include "platform/net/IOHandler.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/Text.h"
#include "tests/support/ChildProcess.h"

namespace ferrowire::testing {

class PeerProcess {
 public:
  PeerProcess()
  {
    char path[] = "/tmp/ferrowire-ws-peer-XXXXXX";
    const int fd = mkstemp(path);
    if (fd >= 0) close(fd);
    OutFile_ = path;
  }
  ~PeerProcess()
  {
    Child_.Stop();
    unlink(OutFile_.c_str());
  }

  bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& env = {})
  {
    std::string error;
    const bool started = Child_.Start(argv, OutFile_, &error, env);
    EXPECT_TRUE(started) << error;
    return started;
  }

  std::string Output() const
  {
    std::ifstream in(OutFile_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Waits up to timeoutMs for an output line beginning with prefix (the index-th such line);
  // rest gets what follows the prefix.
  bool WaitLine(const std::string& prefix, std::string& rest, int timeoutMs = 20000, int index = 0)
  {
    const uint64_t start = rtl::MonotonicMs();
    for (;;) {
      std::istringstream lines(Output());
      std::string line;
      int seen = 0;
      while (std::getline(lines, line)) {
        if (line.rfind(prefix, 0) == 0 && seen++ == index) {
          rest = line.substr(prefix.size());
          return true;
        }
      }
      if (rtl::MonotonicMs() - start > static_cast<uint64_t>(timeoutMs)) return false;
      rtl::SleepMs(10);
    }
  }

  bool Running() { return Child_.Running(); }
  // Waits up to timeoutMs for the child's end.
  bool WaitExit(int timeoutMs)
  {
    const uint64_t start = rtl::MonotonicMs();
    while (Child_.Running()) {
      if (rtl::MonotonicMs() - start > static_cast<uint64_t>(timeoutMs)) return false;
      rtl::SleepMs(10);
    }
    return true;
  }

 private:
  ChildProcess Child_;
  std::string OutFile_;
};

// The value of header name (without case) among "Name: value" lines; "" when absent.
inline std::string HeaderValue(const std::vector<std::string>& lines, const std::string& name)
{
  for (const std::string& line : lines) {
    const size_t colon = line.find(':');
    if (colon != std::string::npos && rtl::SameText(rtl::Trim(line.substr(0, colon)), name)) {
      return rtl::Trim(line.substr(colon + 1));
    }
  }
  return {};
}

inline std::vector<std::string> ReadHeaderBlock(net::IOHandler& io)
{
  std::vector<std::string> lines;
  for (;;) {
    std::string line = io.ReadLine();
    if (line.empty()) return lines;
    lines.push_back(line);
  }
}

inline std::string ExtensionLines(const TvxrWSExtensions& extensions)
{
  rtl::StringList lines;
  extensions.WriteHeader(lines);
  std::string out;
  for (const std::string& line : lines) out += line + "\r\n";
  return out;
}

// The client's opening handshake: offers the extensions, checks the accept key and takes the
// server's extension answer.
inline void ClientHandshake(net::IOHandler& io, int port, TvxrWSExtensions& extensions)
{
  const std::string key = TvxrWSHandshake::NewWebSocketKey();
  io.Write("GET /echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
           "\r\nSec-WebSocket-Version: 13\r\n" + ExtensionLines(extensions) + "\r\n");
  io.SetReadTimeout(20000);
  const std::vector<std::string> reply = ReadHeaderBlock(io);
  ASSERT_FALSE(reply.empty());
  ASSERT_NE(reply[0].find(" 101 "), std::string::npos) << reply[0];
  ASSERT_EQ(HeaderValue(reply, "Sec-WebSocket-Accept"), TvxrWSHandshake::GetWebSocketAccept(key));
  const std::string answer = HeaderValue(reply, "Sec-WebSocket-Extensions");
  if (!answer.empty()) extensions.DecodeExtensions(answer);
}

// The server's opening handshake: takes the client's offers and answers with the accept key
// and the negotiated extensions.
inline void ServerHandshake(net::IOHandler& io, TvxrWSExtensions& extensions)
{
  io.SetReadTimeout(20000);
  const std::vector<std::string> request = ReadHeaderBlock(io);
  ASSERT_FALSE(request.empty());
  const std::string key = HeaderValue(request, "Sec-WebSocket-Key");
  ASSERT_FALSE(key.empty());
  const std::string offers = HeaderValue(request, "Sec-WebSocket-Extensions");
  if (!offers.empty()) extensions.DecodeExtensions(offers);
  io.Write(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      TvxrWSHandshake::GetWebSocketAccept(key) + "\r\n" + ExtensionLines(extensions) + "\r\n");
}

}  // namespace ferrowire::testing
