#pragma once
// Runs tests/interop/hostile_peer.py (raw-socket hostile peers) against a server on loopback and
// gives its output lines.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"

namespace ferrowire::testing {

// With tls the peers speak TLS. limitMs bounds the whole run, a safety net only: the script
// bounds its own waits.
inline std::vector<std::string> RunHostilePeer(uint16_t port, const std::vector<std::string>& args,
                                               bool tls = false, int limitMs = 120000)
{
  std::vector<std::string> argv = {
      "/usr/bin/python3", std::string(FERROWIRE_SOURCE_DIR) + "/tests/interop/hostile_peer.py"};
  if (tls) argv.push_back("--tls");
  argv.push_back(std::to_string(port));
  argv.insert(argv.end(), args.begin(), args.end());
  std::string output;
  EXPECT_EQ(RunProgram(argv, "", output, limitMs), 0) << output;
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  EXPECT_FALSE(lines.empty() || lines.back() != "DONE") << output;
  return lines;
}

// The lines that begin with prefix.
inline size_t CountLines(const std::vector<std::string>& lines, const std::string& prefix)
{
  return static_cast<size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

}  // namespace ferrowire::testing
