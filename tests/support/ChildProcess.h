#pragma once
// Programs that tests start: test peers that run beside a test, and short tool runs whose
// output a test reads. Each child is stopped and reaped by its owner.

#include <sys/types.h>

#include <string>
#include <vector>

namespace ferrowire::testing {

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess() { Stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts argv[0] (looked up in PATH) with standard input from /dev/null and its output (both
  // streams) appended to outputFile (/dev/null when empty); env adds NAME=value entries to the
  // environment. False, with the reason in error, when it cannot be started.
  bool Start(const std::vector<std::string>& argv, const std::string& outputFile,
             std::string* error = nullptr, const std::vector<std::string>& env = {});
  // True while the child has not ended.
  bool Running();
  // Waits up to timeoutMs for the child's end and reaps it: its exit code, or 128 + the number
  // of the signal that ended it; -1 while it still runs (it is left running).
  int Wait(int timeoutMs);
  // Sends SIGTERM, waits up to graceMs for the end, then SIGKILL; reaps the child.
  void Stop(int graceMs = 5000);
  pid_t Pid() const { return Pid_; }

 private:
  pid_t Pid_ = -1;
};

// Runs a program to its end with the given standard input and returns its exit code (-1 when
// it could not run or was killed after timeoutMs); its standard output goes to output, its
// standard error to the test's own.
int RunProgram(const std::vector<std::string>& argv, const std::string& input, std::string& output,
               int timeoutMs = 60000, const std::vector<std::string>& env = {});

}  // namespace ferrowire::testing
