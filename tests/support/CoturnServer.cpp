/*
 * Runs the system's turnserver as a ChildProcess for tests. Start makes a temporary folder once,
 * then StartOnce builds the command line for a chosen loopback port, starts the child with its log
 * in that folder and sends STUN Binding requests until the server answers, the child ends or the
 * time runs out. FreeLoopbackPort lets the kernel pick a port and checks it for TCP too. Stop ends
 * the child but keeps the folder, which the destructor removes.
 */
#include "tests/support/CoturnServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/rtl/Random.h"

namespace ferrowire::testing {
namespace {

sockaddr_in Loopback(uint16_t port)
{
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Binds and closes at once, so the answer holds only for that moment.
bool CanBind(int type, uint16_t port)
{
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const sockaddr_in a = Loopback(port);
  const bool ok = bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// Sends a bare STUN Binding request to the port and waits up to waitMs for the response with
// its transaction id.
bool AnswersBinding(uint16_t port, int waitMs)
{
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // The Binding request type, a zero attribute length and the STUN magic cookie; the 12-octet
  // transaction id follows.
  uint8_t request[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  rtl::FillRandom(request + 8, 12);
  const sockaddr_in to = Loopback(port);
  bool answered = false;
  if (sendto(fd, request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
      static_cast<ssize_t>(sizeof request)) {
    pollfd p{fd, POLLIN, 0};
    uint8_t response[1500];
    // Datagrams that do not match are skipped; each poll waits a full waitMs again, so the total
    // can exceed it.
    while (!answered && poll(&p, 1, waitMs) > 0) {
      const ssize_t n = recv(fd, response, sizeof response, 0);
      // 0x0101 is a Binding success response; its transaction id must be the one sent.
      answered = n >= 20 && response[0] == 0x01 && response[1] == 0x01 &&
                 std::equal(request + 8, request + 20, response + 8);
      if (n < 0) break;
    }
  }
  close(fd);
  return answered;
}

}  // namespace

// Binding to port 0 makes the kernel choose a UDP port; up to 50 picks are tried.
uint16_t FreeLoopbackPort()
{
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in a = Loopback(0);
    socklen_t size = sizeof a;
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) == 0) {
      port = ntohs(a.sin_port);
    }
    close(fd);
    // turnserver also listens on TCP on the same port; stay clear of its relay range
    if (port != 0 && (port < 49200 || port > 49300) && CanBind(SOCK_STREAM, port)) return port;
  }
  return 0;
}

CoturnServer::CoturnServer(std::vector<std::string> extraFlags, uint16_t port)
    : ExtraFlags_(std::move(extraFlags)), RequestedPort_(port)
{}

CoturnServer::~CoturnServer()
{
  Stop();
  if (!Folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(Folder_, ignored);
  }
}

bool CoturnServer::Start(std::string* error, int timeoutMs)
{
  Stop();
  // The folder is made once and reused by later starts, so turn.log collects the output of all of
  // them.
  if (Folder_.empty()) {
    char pattern[] = "/tmp/ferrowire-coturn-XXXXXX";
    if (!mkdtemp(pattern)) {
      if (error) *error = "cannot create a temporary folder";
      return false;
    }
    Folder_ = pattern;
  }
  // A picked port may be taken by someone else between the pick and the server's bind: try a
  // few.
  const int attempts = RequestedPort_ == 0 ? 3 : 1;
  for (int i = 0; i < attempts; ++i) {
    const uint16_t port = RequestedPort_ != 0 ? RequestedPort_ : FreeLoopbackPort();
    if (port == 0) {
      if (error) *error = "no free loopback port";
      return false;
    }
    // When every attempt fails, error holds the reason of the last one.
    if (StartOnce(port, error, timeoutMs)) return true;
  }
  return false;
}

bool CoturnServer::StartOnce(uint16_t port, std::string* error, int timeoutMs)
{
  const std::string p = std::to_string(port);
  // --log-file=stdout sends the log to standard output, which ChildProcess appends to turn.log.
  CommandLine_ = {"turnserver",
                  "-n",
                  "--listening-ip=127.0.0.1",
                  "--listening-port=" + p,
                  "--relay-ip=127.0.0.1",
                  "--min-port=49200",
                  "--max-port=49300",
                  "--lt-cred-mech",
                  std::string("--user=") + Username + ":" + Password,
                  std::string("--realm=") + Realm,
                  "--fingerprint",
                  "--no-tls",
                  "--no-dtls",
                  "--no-cli",
                  "--userdb=" + Folder_ + "/turndb",
                  "--pidfile=" + Folder_ + "/turn.pid",
                  "--log-file=stdout",
                  "--simple-log"};
  if (AllowLoopbackPeers) CommandLine_.push_back("--allow-loopback-peers");
  // Extra flags come last on the command line.
  CommandLine_.insert(CommandLine_.end(), ExtraFlags_.begin(), ExtraFlags_.end());

  if (!Process_.Start(CommandLine_, Folder_ + "/turn.log", error)) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Each round checks the child first, so a server that exits (for instance because the port was
  // taken) ends the wait early; each Binding try waits up to 200 ms.
  while (std::chrono::steady_clock::now() < deadline) {
    if (!Process_.Running()) {
      if (error) *error = "turnserver ended during start-up; log:\n" + Log();
      return false;
    }
    if (AnswersBinding(port, 200)) {
      Port_ = port;
      return true;
    }
  }
  // Stopped so that a further attempt in Start begins without this child.
  Process_.Stop();
  if (error) *error = "turnserver did not answer on port " + p + "; log:\n" + Log();
  return false;
}

void CoturnServer::Stop()
{
  Process_.Stop();
  Port_ = 0;
}

// A log file that cannot be opened yields an empty string.
std::string CoturnServer::Log() const
{
  if (Folder_.empty()) return {};
  std::ifstream in(Folder_ + "/turn.log");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace ferrowire::testing
