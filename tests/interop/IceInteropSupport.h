#pragma once
// A program that a test talks with line by line: the test writes to its standard input and
// waits for the lines it prints. Used for the aioice agent of the ICE interop tests.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ferrowire::testing {

class LinePeer {
 public:
  LinePeer() = default;
  ~LinePeer() { Stop(); }
  LinePeer(const LinePeer&) = delete;
  LinePeer& operator=(const LinePeer&) = delete;

  // Starts argv (argv[0] a full path) with pipes on its standard input and output; its
  // standard error stays the test's.
  bool Start(const std::vector<std::string>& argv, std::string* error)
  {
    signal(SIGPIPE, SIG_IGN);  // a peer that died must not end the test with its writes
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
      if (error) *error = strerror(errno);
      return false;
    }
    std::vector<std::string> args = argv;
    std::vector<char*> pointers;
    for (std::string& a : args) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(in[0], 0);
      dup2(out[1], 1);
      execv(pointers[0], pointers.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    if (pid < 0) {
      close(in[1]);
      close(out[0]);
      if (error) *error = strerror(errno);
      return false;
    }
    Pid_ = pid;
    Input_ = in[1];
    Output_ = out[0];
    Reader_ = std::thread([this] { ReadLines(); });
    return true;
  }

  // Closes its input (it ends at end of input), waits a while, then kills it.
  void Stop()
  {
    if (Pid_ <= 0) return;
    if (Input_ >= 0) close(Input_);
    Input_ = -1;
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 500 && !ended; ++i) {
      ended = waitpid(Pid_, &status, WNOHANG) == Pid_;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) {
      kill(Pid_, SIGKILL);
      waitpid(Pid_, &status, 0);
    }
    Pid_ = -1;
    if (Reader_.joinable()) Reader_.join();
    close(Output_);
    Output_ = -1;
  }

  void Send(const std::string& line)
  {
    const std::string text = line + "\n";
    size_t done = 0;
    while (Input_ >= 0 && done < text.size()) {
      const ssize_t n = write(Input_, text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }

  // The first line from index from on that starts with prefix, waiting up to timeoutMs.
  std::optional<std::string> WaitLine(const std::string& prefix, size_t from = 0,
                                      int timeoutMs = 20000)
  {
    std::unique_lock lock(Lock_);
    std::optional<std::string> found;
    Changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      for (size_t i = from; i < Lines_.size(); ++i) {
        if (Lines_[i].rfind(prefix, 0) == 0) {
          found = Lines_[i];
          return true;
        }
      }
      return Ended_;
    });
    return found;
  }

  std::vector<std::string> Lines()
  {
    std::lock_guard lock(Lock_);
    return Lines_;
  }

  // The lines that start with prefix, the prefix and its blank removed.
  std::vector<std::string> Values(const std::string& prefix)
  {
    std::vector<std::string> values;
    for (const std::string& line : Lines()) {
      if (line.rfind(prefix + " ", 0) == 0) values.push_back(line.substr(prefix.size() + 1));
    }
    return values;
  }

 private:
  void ReadLines()
  {
    std::string pending;
    char buffer[4096];
    for (;;) {
      const ssize_t n = read(Output_, buffer, sizeof buffer);
      if (n <= 0) break;
      pending.append(buffer, static_cast<size_t>(n));
      for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
        std::lock_guard lock(Lock_);
        Lines_.push_back(pending.substr(0, end));
        pending.erase(0, end + 1);
        Changed_.notify_all();
      }
    }
    std::lock_guard lock(Lock_);
    Ended_ = true;
    Changed_.notify_all();
  }

  pid_t Pid_ = -1;
  int Input_ = -1;
  int Output_ = -1;
  std::thread Reader_;
  std::mutex Lock_;
  std::condition_variable Changed_;
  std::vector<std::string> Lines_;
  bool Ended_ = false;
};

}  // namespace ferrowire::testing
