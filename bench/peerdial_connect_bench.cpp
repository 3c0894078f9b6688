// peerdial as a user runs it, on loopback: coturn on port 3478, signalhub on port 5555 (both
// started by the benchmark) and two peerdial windows drawn off screen. The Caller's window is
// pressed first and its candidates go out; the time runs from the press in the Callee's window
// (the second press) until both windows have logged a nominated pair. One run per repetition;
// signalhub is started anew for each run, so that no texts of an earlier run are replayed.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "apps/peerdial/fpeerdial.h"
#include "platform/gui/Application.h"
#include "platform/net/LocalAddresses.h"
#include "platform/net/NetErrors.h"
#include "platform/net/Socket.h"

extern char** environ;

namespace ferrowire {
namespace {

using Clock = std::chrono::steady_clock;
using peerdial::TFRMpeerdial;
constexpr int kRuns = 20;
constexpr int64_t kWaitMs = 30000;

// A program started with its output thrown away; stopped (SIGTERM, then SIGKILL) and reaped
// when it goes.
class Child {
 public:
  explicit Child(std::vector<std::string> argv)
  {
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> env = {"QT_QPA_PLATFORM=offscreen"};
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&Pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) Pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child()
  {
    if (Pid_ <= 0) return;
    kill(Pid_, SIGTERM);
    for (int i = 0; i < 500; ++i) {
      if (waitpid(Pid_, nullptr, WNOHANG) == Pid_) return;
      usleep(10000);
    }
    kill(Pid_, SIGKILL);
    waitpid(Pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool Started() const { return Pid_ > 0; }

 private:
  pid_t Pid_ = -1;
};

bool Listens(uint16_t port)
{
  for (int attempt = 0; attempt < 400; ++attempt) {
    try {
      net::Socket probe(net::IPVersion::IPv4);
      probe.Connect(net::SocketAddress::Loopback(net::IPVersion::IPv4, port), 1000);
      return true;
    } catch (const net::NetError&) {
      usleep(25000);
    }
  }
  return false;
}

gui::Application& App()
{
  static std::unique_ptr<gui::Application> app = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return std::make_unique<gui::Application>();
  }();
  return *app;
}

size_t Count(const TFRMpeerdial& w, const std::string& prefix)
{
  size_t n = 0;
  for (int i = 0; i < w.memoLog->Lines.Count(); ++i) {
    n += w.memoLog->Lines[i].rfind(prefix, 0) == 0 ? 1 : 0;
  }
  return n;
}

double Percentile95(const std::vector<double>& values)
{
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  const size_t rank = (sorted.size() * 95 + 99) / 100;  // nearest rank
  return sorted.empty() ? 0.0 : sorted[std::max<size_t>(rank, 1) - 1];
}

void BM_PeerdialSecondPressToNominatedOnBothSides(benchmark::State& state)
{
  gui::Application& app = App();
  const auto previous = net::SetLocalAddressProvider([] {
    return std::vector<net::LocalAddress>{{"127.0.0.1", net::IPVersion::IPv4, "lo", true}};
  });
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("peerdial-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  {
    Child turn(
        {"turnserver", "-n", "--listening-ip=127.0.0.1", "--listening-port=3478",
         "--relay-ip=127.0.0.1", "--min-port=49200", "--max-port=49300", "--lt-cred-mech",
         "--user=vxr:plover", "--realm=ferrowire.test", "--fingerprint", "--no-tls", "--no-dtls",
         "--no-cli", "--allow-loopback-peers", "--userdb=" + (folder / "turndb").string(),
         "--pidfile=" + (folder / "turn.pid").string(), "--log-file=stdout", "--simple-log"});
    if (!turn.Started() || !Listens(3478)) {
      state.SkipWithError("coturn did not start (the coturn package is needed)");
    }
    usleep(300000);  // its UDP side comes up with its TCP side; give it a moment
    for (auto _ : state) {
      Child hub({std::string(FERROWIRE_BINARY_DIR) + "/bin/signalhub"});
      if (!hub.Started() || !Listens(5555)) {
        state.SkipWithError("signalhub did not start");
        break;
      }
      auto caller = gui::Form::Create<TFRMpeerdial>();
      auto callee = gui::Form::Create<TFRMpeerdial>();
      caller->cboICEClient->SetItemIndex(0);
      callee->cboICEClient->SetItemIndex(1);
      caller->btnGatherCandidates->Click();
      if (!app.RunUntil([&] { return Count(*caller, "[#Candidate] ") >= 3; }, kWaitMs)) {
        state.SkipWithError("the Caller gathered no candidates");
        break;
      }
      const Clock::time_point start = Clock::now();
      callee->btnGatherCandidates->Click();
      const bool both = app.RunUntil(
          [&] {
            return Count(*caller, "[#Nominated] ") > 0 && Count(*callee, "[#Nominated] ") > 0;
          },
          kWaitMs);
      const Clock::time_point end = Clock::now();
      if (!both) {
        state.SkipWithError("no pair was nominated on both sides");
        break;
      }
      state.SetIterationTime(std::chrono::duration<double>(end - start).count());
      callee.reset();
      caller.reset();
      app.ProcessMessages();
    }
  }
  std::filesystem::remove_all(folder);
  net::SetLocalAddressProvider(previous);
}
BENCHMARK(BM_PeerdialSecondPressToNominatedOnBothSides)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(kRuns)
    ->ComputeStatistics("p95", Percentile95)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ferrowire
