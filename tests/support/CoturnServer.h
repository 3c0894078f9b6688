#pragma once
// A TURN server for tests: the system's turnserver on a loopback port with its files in a
// temporary folder, long-term credentials for one user, started and waited for by the test and
// stopped with its folder removed when the fixture goes.
//
//   testing::CoturnServer turn({"--stale-nonce=60"});
//   ASSERT_TRUE(turn.Start()) << turn.Log();
//   ... send to turn.Host():turn.Port() ...

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"

namespace ferrowire::testing {

class CoturnServer {
 public:
  static constexpr char Username[] = "vxr";
  static constexpr char Password[] = "plover";
  static constexpr char Realm[] = "ferrowire.test";
  static constexpr char Host[] = "127.0.0.1";

  // extraFlags are appended to the standard command line; port 0 picks a free port.
  explicit CoturnServer(std::vector<std::string> extraFlags = {}, uint16_t port = 0);
  ~CoturnServer();
  CoturnServer(const CoturnServer&) = delete;
  CoturnServer& operator=(const CoturnServer&) = delete;

  // Starts the server and waits (up to timeoutMs) until it answers a STUN Binding request on
  // its UDP port. False, with the reason in error, when it does not come up.
  bool Start(std::string* error = nullptr, int timeoutMs = 15000);
  // Stops the server; the folder (with its log) stays until the fixture goes.
  void Stop();

  uint16_t Port() const { return Port_; }
  // Whether peers on loopback addresses may be relayed to (--allow-loopback-peers); set it
  // before Start.
  bool AllowLoopbackPeers = true;
  const std::string& Folder() const { return Folder_; }
  // The command line of the last start.
  const std::vector<std::string>& CommandLine() const { return CommandLine_; }
  // What the server has logged so far.
  std::string Log() const;

 private:
  bool StartOnce(uint16_t port, std::string* error, int timeoutMs);

  std::vector<std::string> ExtraFlags_;
  uint16_t RequestedPort_;
  uint16_t Port_ = 0;
  std::string Folder_;
  std::vector<std::string> CommandLine_;
  ChildProcess Process_;
};

// A loopback port free for both UDP and TCP at the time of the call (0 when none was found).
uint16_t FreeLoopbackPort();

}  // namespace ferrowire::testing
