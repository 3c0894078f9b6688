// The HTTP client's GETs of 1 KiB from one node server (plain and TLS): a connection each
// (KeepAlive off) beside curl fetching the same URLs with "Connection: close" in the same run,
// and 1,000 sequential GETs on one kept connection beside curl fetching the 1,000 URLs in one
// process on one kept connection; the same with a JWT signed anew for every request; and the
// resident set over 100k requests.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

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
  benchmark::RegisterBenchmark("Memory/Get1KiB", BM_Memory)
      ->Arg(100000)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
}  // namespace ferrowire
