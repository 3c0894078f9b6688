/*
 * Starts programs for tests with fork and execvpe and ends them again. ChildProcess keeps the pid
 * of one long-running child until Running, Wait or Stop reaps it, while RunProgram runs a child to
 * its end, feeding its standard input and collecting its standard output through pipes. Both build
 * ExecArgs before forking and hand it to ExecChild in the child. Start learns of a failed exec
 * through a close-on-exec pipe: a successful exec closes the write end with nothing written, so
 * the parent's read returns 0. Ending a child goes through KillAndReap: SIGTERM, then SIGKILL
 * after a grace period.
 */
#include "tests/support/ChildProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

// The parent's environment, copied by ExecArgs ahead of the added entries.
extern char** environ;

namespace ferrowire::testing {
namespace {

// argv and envp as the exec call wants them; built before fork, since the child may only make
// async-signal-safe calls.
struct ExecArgs {
  // The pointer vectors point into this object's own Args and Env strings (and into environ), so a
  // copy of the object would still point into the original; each vector ends with the null entry
  // exec requires.
  ExecArgs(const std::vector<std::string>& argv, const std::vector<std::string>& env)
      : Args(argv), Env(env)
  {
    for (std::string& a : Args) ArgPtrs.push_back(a.data());
    ArgPtrs.push_back(nullptr);
    // Inherited entries come first, then env's NAME=value entries.
    for (char** e = environ; *e; ++e) EnvPtrs.push_back(*e);
    for (std::string& e : Env) EnvPtrs.push_back(e.data());
    EnvPtrs.push_back(nullptr);
  }
  std::vector<std::string> Args;
  std::vector<std::string> Env;
  std::vector<char*> ArgPtrs;
  std::vector<char*> EnvPtrs;
};

// In the child: dies with the test process, then runs the program; reports a failed exec's
// errno on reportFd.
[[noreturn]] void ExecChild(const ExecArgs& args, int reportFd)
{
  // Killed when the thread that started it ends: tests start their peers on the test thread.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // RunProgram sets SIGPIPE to ignored in the parent, and an ignored disposition survives exec, so
  // the program gets the default back.
  signal(SIGPIPE, SIG_DFL);
  // The program is looked up in PATH by ArgPtrs[0]; on success this call does not return.
  execvpe(args.ArgPtrs[0], args.ArgPtrs.data(), args.EnvPtrs.data());
  const int error = errno;
  // Start reads this int from the pipe's other end; RunProgram passes -1 and sees a failed exec
  // only as exit code 127.
  if (reportFd >= 0) (void)!write(reportFd, &error, sizeof error);
  // _exit skips the atexit handlers and stdio buffers the child inherited from the test process.
  _exit(127);
}

// Waits for the child's end up to timeoutMs; true when it ended (status filled in).
bool WaitForEnd(pid_t pid, int timeoutMs, int* status)
{
  // Polls every 10 ms; a timeoutMs of 0 still makes one waitpid call.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const pid_t r = waitpid(pid, status, WNOHANG);
    // ECHILD means the child is already reaped or not ours; it counts as ended and status is left
    // as the caller set it.
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// graceMs bounds only the wait after SIGTERM; after SIGKILL, which cannot be caught, waitpid
// blocks without a limit.
void KillAndReap(pid_t pid, int graceMs)
{
  int status = 0;
  kill(pid, SIGTERM);
  if (WaitForEnd(pid, graceMs, &status)) return;
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
}

}  // namespace

bool ChildProcess::Start(const std::vector<std::string>& argv, const std::string& outputFile,
                         std::string* error, const std::vector<std::string>& env)
{
  // A second Start first ends the child of the first one.
  Stop();
  if (argv.empty()) {
    if (error) *error = "no program given";
    return false;
  }
  const ExecArgs args(argv, env);
  const std::string output = outputFile.empty() ? "/dev/null" : outputFile;
  // O_APPEND lets several starts write one after the other into the same log file.
  const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int report[2];
  if (out < 0 || in < 0 || pipe2(report, O_CLOEXEC) != 0) {
    if (error) *error = "cannot prepare the child: " + std::string(strerror(errno));
    if (out >= 0) close(out);
    if (in >= 0) close(in);
    return false;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    // The originals are close-on-exec but dup2's copies are not, so only descriptors 0, 1 and 2
    // reach the program.
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    ExecChild(args, report[1]);
  }
  close(out);
  close(in);
  // The parent's copy of the write end must go, or the read below would never see end of file
  // after a successful exec.
  close(report[1]);
  if (pid < 0) {
    close(report[0]);
    if (error) *error = "fork failed: " + std::string(strerror(errno));
    return false;
  }
  int execError = 0;
  // Blocks until the child execs (read returns 0) or writes its errno and exits with 127, which is
  // then reaped.
  const ssize_t n = read(report[0], &execError, sizeof execError);
  close(report[0]);
  if (n > 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    if (error) *error = "cannot run " + argv[0] + ": " + strerror(execError);
    return false;
  }
  Pid_ = pid;
  return true;
}

// Any nonzero waitpid result, an ended child or an error, forgets the pid, so Wait and Stop then
// do nothing.
bool ChildProcess::Running()
{
  if (Pid_ <= 0) return false;
  int status = 0;
  const pid_t r = waitpid(Pid_, &status, WNOHANG);
  if (r == 0) return true;
  Pid_ = -1;
  return false;
}

// For example exit(3) gives 3 and a SIGKILL gives 128 + 9 = 137; on timeout Pid_ is kept so Stop
// can still end the child.
int ChildProcess::Wait(int timeoutMs)
{
  if (Pid_ <= 0) return -1;
  int status = 0;
  if (!WaitForEnd(Pid_, timeoutMs, &status)) return -1;
  Pid_ = -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

void ChildProcess::Stop(int graceMs)
{
  if (Pid_ <= 0) return;
  KillAndReap(Pid_, graceMs);
  Pid_ = -1;
}

int RunProgram(const std::vector<std::string>& argv, const std::string& input, std::string& output,
               int timeoutMs, const std::vector<std::string>& env)
{
  output.clear();
  if (argv.empty()) return -1;
  // A child that ends before reading all its input must not take the test down with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  const ExecArgs args(argv, env);
  int toChild[2];
  int fromChild[2];
  if (pipe2(toChild, O_CLOEXEC) != 0) return -1;
  if (pipe2(fromChild, O_CLOEXEC) != 0) {
    close(toChild[0]);
    close(toChild[1]);
    return -1;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(toChild[0], 0);
    // Standard error is not redirected, so it goes to the test's own.
    dup2(fromChild[1], 1);
    ExecChild(args, -1);
  }
  close(toChild[0]);
  close(fromChild[1]);
  if (pid < 0) {
    close(toChild[1]);
    close(fromChild[0]);
    return -1;
  }

  // Non-blocking so a full pipe never stalls the loop: output keeps being drained while input
  // waits, and neither side deadlocks on the other.
  fcntl(toChild[1], F_SETFL, O_NONBLOCK);
  size_t written = 0;
  int inFd = toChild[1];
  // With no input the child sees end of file at once.
  if (input.empty()) {
    close(inFd);
    inFd = -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  bool timedOut = false;
  for (;;) {
    // Rebuilt each round with revents zero; with inFd at -1 only the first entry is polled.
    pollfd fds[2] = {{fromChild[0], POLLIN, 0}, {inFd, POLLOUT, 0}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    // An interrupted poll leaves revents at zero and just goes round again.
    if (poll(fds, inFd >= 0 ? 2 : 1, static_cast<int>(left)) < 0 && errno != EINTR) break;
    if (inFd >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n = write(inFd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      // Any other error, such as EPIPE when the child closed its input, stops the feeding by
      // counting everything as written.
      if (n < 0 && errno != EAGAIN && errno != EINTR) written = input.size();
      if (written == input.size()) {
        close(inFd);
        inFd = -1;
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buffer[4096];
      const ssize_t n = read(fromChild[0], buffer, sizeof buffer);
      if (n > 0) {
        output.append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        break;
      }
    }
  }
  if (inFd >= 0) close(inFd);
  close(fromChild[0]);
  if (timedOut) {
    KillAndReap(pid, 1000);
    return -1;
  }
  int status = 0;
  // The child may close its output before it ends; this allows a further full timeoutMs.
  if (!WaitForEnd(pid, timeoutMs, &status)) {
    KillAndReap(pid, 1000);
    return -1;
  }
  // A child ended by a signal gives -1 here, unlike ChildProcess::Wait.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace ferrowire::testing
