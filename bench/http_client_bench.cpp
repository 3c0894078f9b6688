// The HTTP client's GETs of 1 KiB from one node server (plain and TLS): a connection each
// (KeepAlive off) beside curl fetching the same URLs with "Connection: close" in the same run,
// and 1,000 sequential GETs on one kept connection beside curl fetching the 1,000 URLs in one
// process on one kept connection; the same with a JWT signed anew for every request; the
// resident set over 100k requests; and HTTPS from a new process (bench_https_gets beside curl,
// taking turns, three rounds): the first GET, and 200 sequential GETs on one kept connection.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/BenchRatios.h"
#include "lib/endpoints/vxrHTTP_Client.h"
#include "lib/endpoints/vxrHTTP_JWT_Client.h"

namespace ferrowire {
namespace {

const std::string Folder = [] {
  char path[] = "/tmp/ferrowire-http-bench-XXXXXX";
  return std::string(mkdtemp(path));
}();

// A self-signed certificate for 127.0.0.1, made once.
const std::string& Certificate()
{
  static const std::string cert = [] {
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj "
        "/CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
        Folder + "/key.pem -out " + Folder + "/cert.pem 2>/dev/null";
    return std::system(command.c_str()) == 0 ? Folder + "/cert.pem" : std::string();
  }();
  return cert;
}

// node http_node_echo.js, plain or https, its output in a file; stopped by its pid at exit.
struct NodeServer {
  explicit NodeServer(bool tls)
  {
    const std::string output = Folder + (tls ? "/node-tls.out" : "/node.out");
    Pid = fork();
    if (Pid == 0) {
      if (std::freopen(output.c_str(), "w", stdout) == nullptr) _exit(127);
      const std::string script = FERROWIRE_SOURCE_DIR "/tests/interop/http_node_echo.js";
      if (tls) {
        const std::string key = Folder + "/key.pem";
        execlp("node", "node", script.c_str(), "0", Certificate().c_str(), key.c_str(), nullptr);
      } else {
        execlp("node", "node", script.c_str(), "0", nullptr);
      }
      _exit(127);
    }
    for (int i = 0; i < 1000 && URL.empty(); ++i) {
      usleep(10000);
      std::ifstream in(output);
      std::string word;
      int port = 0;
      if (in >> word >> port && word == "PORT") {
        URL = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + "/kib";
      }
    }
  }
  ~NodeServer()
  {
    if (Pid > 0) {
      kill(Pid, SIGTERM);
      waitpid(Pid, nullptr, 0);
    }
  }
  pid_t Pid = -1;
  std::string URL;
};

NodeServer& Server(bool tls)
{
  Certificate();
  static NodeServer plain(false);
  static NodeServer secure(true);
  return tls ? secure : plain;
}

void Configure(TvxrIdHTTP& http)
{
  http.TLSOptions.RootCertFile = Certificate();
  http.TLSOptions.VerifyCertificate = true;
}

// One client's GETs, a connection each (KeepAlive off) or on its kept connection.
void BM_Ferrowire(benchmark::State& state, bool tls, bool jwt, bool keepAlive)
{
  const std::string url = Server(tls).URL;
  if (url.empty()) state.SkipWithError("node did not start");
  TvxrHTTPComponentClient_JWT signer;
  signer.GetJWTOptions().Header.alg = jwtHS256;
  signer.GetJWTOptions().Algorithms.HS.Secret = "benchmark-secret-of-32-octets-or-more";
  signer.GetJWTOptions().RefreshTokenAfter = 0;  // a new token for every request
  TvxrIdHTTP http;
  Configure(http);
  http.KeepAlive = keepAlive;
  if (jwt) http.Authentication.Token.JWT = &signer;
  for (auto _ : state) {
    if (http.Get(url).size() != 1024) state.SkipWithError("short body");
  }
}

// A new client making count sequential GETs (the first one connects, the others use the kept
// connection); the time is per GET.
void BM_FerrowireSequence(benchmark::State& state, bool tls)
{
  const std::string url = Server(tls).URL;
  if (url.empty()) state.SkipWithError("node did not start");
  const int64_t count = state.range(0);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    TvxrIdHTTP http;
    Configure(http);
    for (int64_t i = 0; i < count; ++i) {
      if (http.Get(url).size() != 1024) state.SkipWithError("short body");
    }
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(spent.count() / static_cast<double>(count));
  }
}

// curl fetching the URL count times in one run: with "Connection: close" (a connection each),
// or on one kept connection (curl reuses it for the URLs of one run).
void BM_Curl(benchmark::State& state, bool tls, bool keepAlive)
{
  const std::string url = Server(tls).URL;
  const int64_t count = state.range(0);
  const std::string config = Folder + (tls ? "/curl-tls" : "/curl") + (keepAlive ? "-keep" : "") +
                             std::to_string(count) + ".cfg";
  {
    std::ofstream out(config);
    for (int64_t i = 0; i < count; ++i) out << "url = \"" << url << "\"\noutput = \"/dev/null\"\n";
  }
  const std::string command = std::string("curl -s ") +
                              (keepAlive ? "" : "-H 'Connection: close' ") + "--cacert " +
                              Certificate() + " -K " + config + " >/dev/null 2>&1";
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(spent.count() / static_cast<double>(count));
  }
}

// Runs a program to its end with its output in a string; the wall time in ms, or -1 when it
// could not run or failed. cpuMs: the CPU time it used (user and system).
double RunTimed(const std::vector<std::string>& args, std::string& output, double& cpuMs)
{
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int out[2];
  if (pipe(out) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  output.clear();
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof(buffer))) > 0;) output.append(buffer, n);
  close(out[0]);
  int status = 0;
  struct rusage usage {};
  if (spawned != 0 || wait4(pid, &status, 0, &usage) != pid) return -1;
  const std::chrono::duration<double, std::milli> spent = std::chrono::steady_clock::now() - start;
  cpuMs = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
          (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? spent.count() : -1;
}

struct Spread {
  double Low, Median, High;
};

Spread SpreadOf(std::vector<double> values)
{
  std::sort(values.begin(), values.end());
  return {values.front(), values[values.size() / 2], values.back()};
}

// A new process's HTTPS GETs, ours (bench_https_gets, beside this program) and curl's taking
// turns, three rounds: the first GET's wall time (the whole process, as curl's is measured),
// and 200 sequential GETs on one kept connection. Prints the spreads and the ratios.
void BM_NewProcess(benchmark::State& state)
{
  const std::string url = Server(true).URL;
  if (url.empty()) state.SkipWithError("node did not start");
  const std::string ours =
      (std::filesystem::canonical("/proc/self/exe").parent_path() / "bench_https_gets").string();
  const std::string config = Folder + "/curl-new-process-200.cfg";
  {
    std::ofstream out(config);
    for (int i = 0; i < 200; ++i) out << "url = \"" << url << "\"\noutput = \"/dev/null\"\n";
  }
  constexpr int Rounds = 3;
  std::vector<double> oursFirst, curlFirst, firstRatio, oursInside, oursMany, curlMany, manyRatio;
  std::vector<double> firstCPURatio, manyCPURatio;
  for (auto _ : state) {
    for (int round = 0; round < Rounds; ++round) {
      std::string output;
      double cpuFirst = 0, cpuCurlOne = 0, cpuMany = 0, cpuCurlAll = 0;
      const double first = RunTimed({ours, url, Certificate(), "1"}, output, cpuFirst);
      double insideUs = 0;
      std::sscanf(output.c_str(), "%lf", &insideUs);
      const double curlOne = RunTimed(
          {"curl", "-s", "-o", "/dev/null", "--cacert", Certificate(), url}, output, cpuCurlOne);
      const double many = RunTimed({ours, url, Certificate(), "200"}, output, cpuMany);
      const double curlAll =
          RunTimed({"curl", "-s", "--cacert", Certificate(), "-K", config}, output, cpuCurlAll);
      if (first < 0 || curlOne < 0 || many < 0 || curlAll < 0) {
        state.SkipWithError("a GET failed");
        return;
      }
      oursFirst.push_back(first);
      oursInside.push_back(insideUs / 1000);
      curlFirst.push_back(curlOne);
      firstRatio.push_back(first / curlOne);
      oursMany.push_back(many);
      curlMany.push_back(curlAll);
      manyRatio.push_back(curlAll / many);
      firstCPURatio.push_back(cpuFirst / std::max(cpuCurlOne, 1.0));
      manyCPURatio.push_back(cpuCurlAll / std::max(cpuMany, 1.0));
    }
  }
  const auto line = [](const char* label, const std::vector<double>& values) {
    const Spread s = SpreadOf(values);
    std::printf("  %-52s %8.2f %8.2f %8.2f\n", label, s.Low, s.Median, s.High);
  };
  std::printf(
      "\nHTTPS from a new process, %d rounds                         low   median     high\n",
      Rounds);
  line("first GET, ours: the process (ms)", oursFirst);
  line("first GET, ours: making the client to the body (ms)", oursInside);
  line("first GET, curl: the process (ms)", curlFirst);
  line("first GET, ours over curl's (target <= 2)", firstRatio);
  line("200 sequential GETs, ours: the process (ms)", oursMany);
  line("200 sequential GETs, curl: the process (ms)", curlMany);
  line("200 sequential GETs, curl's time over ours (target >= 1)", manyRatio);
  // On a busy machine the wall times wait for CPUs; the processes' CPU times do not.
  line("first GET, ours over curl's, CPU time of the process", firstCPURatio);
  line("200 sequential GETs, curl's over ours, CPU time", manyCPURatio);
  std::fflush(stdout);
  state.counters["first_ms"] = SpreadOf(oursFirst).Median;
  state.counters["curl_first_ms"] = SpreadOf(curlFirst).Median;
  state.counters["ratio_200"] = SpreadOf(manyRatio).Median;
}

long ResidentKB()
{
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Requests on one client; the resident set's growth after the first tenth of them.
void BM_Memory(benchmark::State& state)
{
  const std::string url = Server(false).URL;
  const int64_t rounds = state.range(0);
  long growth = 0;
  for (auto _ : state) {
    TvxrIdHTTP http;
    long afterWarmup = 0;
    for (int64_t i = 0; i < rounds; ++i) {
      if (i == rounds / 10) afterWarmup = ResidentKB();
      http.Get(url);
    }
    growth = ResidentKB() - afterWarmup;
  }
  state.counters["rss_growth_kB"] = static_cast<double>(growth);
}

const bool Registered = [] {
  for (const bool tls : {false, true}) {
    const std::string kind = tls ? "TLS" : "Plain";
    benchmark::RegisterBenchmark(("Get1KiB/Ferrowire/" + kind).c_str(), BM_Ferrowire, tls, false,
                                 false)
        ->UseRealTime()
        ->MinTime(2)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("Get1KiB/FerrowireJWT/" + kind).c_str(), BM_Ferrowire, tls, true,
                                 false)
        ->UseRealTime()
        ->MinTime(2)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("Get1KiB/curl/" + kind).c_str(), BM_Curl, tls, false)
        ->Arg(2000)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("Get1KiBKeepAlive/Ferrowire/" + kind).c_str(),
                                 BM_FerrowireSequence, tls)
        ->Arg(1000)
        ->Iterations(5)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("Get1KiBKeepAlive/curl/" + kind).c_str(), BM_Curl, tls, true)
        ->Arg(1000)
        ->Iterations(5)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    bench::AddRatio("Get 1 KiB " + kind + " vs curl",
                    "Get1KiB/Ferrowire/" + kind + "/min_time:2.000/real_time",
                    "Get1KiB/curl/" + kind + "/2000/iterations:1/manual_time");
    bench::AddRatio("Get 1 KiB " + kind + " with JWT vs without",
                    "Get1KiB/FerrowireJWT/" + kind + "/min_time:2.000/real_time",
                    "Get1KiB/Ferrowire/" + kind + "/min_time:2.000/real_time");
    bench::AddRatio("1,000 sequential GETs " + kind + " kept alive vs curl",
                    "Get1KiBKeepAlive/Ferrowire/" + kind + "/1000/iterations:5/manual_time",
                    "Get1KiBKeepAlive/curl/" + kind + "/1000/iterations:5/manual_time");
  }
  benchmark::RegisterBenchmark("NewProcess/TLS", BM_NewProcess)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Memory/Get1KiB", BM_Memory)
      ->Arg(100000)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
}  // namespace ferrowire
