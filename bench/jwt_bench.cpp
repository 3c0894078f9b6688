// JSON Web Tokens: signing (the client component: claims, JSON, base64url, signature) and
// checking (the server component: signature and time claims) per algorithm, beside PyJWT and
// node jose doing the same with keys loaded once, in the same run; the ratios follow the
// console output. Keys come from openssl genpkey at start-up. The memory benchmarks run many
// sign-and-check rounds and report how much the resident set grew after a warm-up.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>

#include "bench/BenchRatios.h"
#include "lib/endpoints/vxrHTTP_JWT_Client.h"
#include "lib/endpoints/vxrHTTP_JWT_Server.h"

namespace {

using namespace ferrowire;

// The nine algorithms; each one gets a sign and a verify benchmark for Ferrowire and for each
// peer.
const TvxrHTTP_JWT_Algorithm Algorithms[] = {jwtHS256, jwtHS384, jwtHS512, jwtRS256, jwtRS384,
                                             jwtRS512, jwtES256, jwtES384, jwtES512};
// A secret made up for the benchmark; it guards nothing.
constexpr char Secret[] = "benchmark-secret-0123456789-abcdefghijklmnopqrstuvwxyz-0123456789";

// Generates one RSA key pair and three EC key pairs in a temporary folder. Files maps each kind's
// name to its private and public key paths.
struct Keys {
  std::string Folder;
  std::map<std::string, std::pair<std::string, std::string>> Files;  // name: private, public

  Keys()
  {
    char dir[] = "/tmp/ferrowire-jwt-bench-XXXXXX";
    // The RS and ES benchmarks cannot run without keys, so a failure to create the folder ends the
    // process.
    if (mkdtemp(dir) == nullptr) std::abort();
    Folder = dir;
    const std::pair<const char*, const char*> kinds[] = {
        {"rsa", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048"},
        {"p256", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256"},
        {"p384", "-algorithm EC -pkeyopt ec_paramgen_curve:P-384"},
        {"p521", "-algorithm EC -pkeyopt ec_paramgen_curve:P-521"}};
    for (const auto& [name, options] : kinds) {
      const std::string key = Folder + "/" + name + ".key";
      const std::string pub = Folder + "/" + name + ".pub";
      // genpkey writes the private key, then pkey derives the public key from it. The && runs the
      // second command only if the first succeeded.
      const std::string command = std::string("openssl genpkey -quiet ") + options + " -out " +
                                  key + " && openssl pkey -in " + key + " -pubout -out " + pub;
      // Any nonzero exit status from either command aborts the whole benchmark process.
      if (std::system(command.c_str()) != 0) std::abort();
      Files[name] = {key, pub};
    }
  }
  // Removes the key folder when the static Keys object is destroyed at exit.
  ~Keys() { std::system(("rm -rf " + Folder).c_str()); }

  // All RS algorithms share the RSA key. ES256 maps to P-256 and ES384 to P-384; any other
  // algorithm falls through to P-521, so callers ask only for non-HS algorithms.
  const std::pair<std::string, std::string>& For(TvxrHTTP_JWT_Algorithm alg) const
  {
    return Files.at(IsJWTAlgorithmRS(alg) ? "rsa"
                    : alg == jwtES256     ? "p256"
                    : alg == jwtES384     ? "p384"
                                          : "p521");
  }
  static std::string Read(const std::string& file)
  {
    std::ifstream in(file);
    // Reads the whole file, or yields an empty string if the file cannot be opened.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

// The keys are generated on first use and only once per process, shared by every configuration and
// every peer script.
const Keys& TheKeys()
{
  static const Keys keys;
  return keys;
}

void Configure(TvxrHTTPComponentClient_JWT& client, TvxrHTTP_JWT_Algorithm alg)
{
  TvxrHTTP_JWT_Client_Options& o = client.GetJWTOptions();
  o.Header.alg = alg;
  o.RefreshTokenAfter = 3600;
  o.Payload.sub = "1234567890";
  o.Payload.AddKeyValue("name", "Bench");
  o.Payload.AddKeyValue("admin", true);
  o.Algorithms.HS.Secret = Secret;
  // HS algorithms need only the shared secret. For the others the same private key is set for both
  // RS and ES, and the header's alg picks which one is used.
  if (!IsJWTAlgorithmHS(alg)) {
    const std::string key = Keys::Read(TheKeys().For(alg).first);
    o.Algorithms.RS.PrivateKey.SetText(key);
    o.Algorithms.ES.PrivateKey.SetText(key);
  }
}

void Configure(TvxrHTTPComponentServer_JWT& server, TvxrHTTP_JWT_Algorithm alg)
{
  TvxrHTTP_JWT_Server_Options& o = server.GetJWTOptions();
  o.Algorithms.HS.Secret = Secret;
  // The checking side gets the same secret and the public half of the key the signer used.
  if (!IsJWTAlgorithmHS(alg)) {
    const std::string key = Keys::Read(TheKeys().For(alg).second);
    o.Algorithms.RS.PublicKey.SetText(key);
    o.Algorithms.ES.PublicKey.SetText(key);
  }
}

void BM_Sign(benchmark::State& state, TvxrHTTP_JWT_Algorithm alg)
{
  TvxrHTTPComponentClient_JWT client;
  Configure(client, alg);
  for (auto _ : state) benchmark::DoNotOptimize(client.Sign());
}

void BM_Verify(benchmark::State& state, TvxrHTTP_JWT_Algorithm alg)
{
  TvxrHTTPComponentClient_JWT client;
  Configure(client, alg);
  const std::string token = client.Sign();
  TvxrHTTPComponentServer_JWT server;
  Configure(server, alg);
  // Checked once before timing, so a token that fails verification cannot pass as a fast result.
  if (!server.IsJWTTokenValid(nullptr, token)) state.SkipWithError("the token does not pass");
  for (auto _ : state) benchmark::DoNotOptimize(server.IsJWTTokenValid(nullptr, token));
}

// A peer's CPU microseconds per sign and per verify, measured by its own script once per
// algorithm.
std::pair<double, double> PeerTimes(const std::string& peer, TvxrHTTP_JWT_Algorithm alg)
{
  // The cache is keyed by peer and algorithm, so the sign and verify benchmarks of one pair share
  // a single script run; failed runs are cached too.
  static std::map<std::pair<std::string, int>, std::pair<double, double>> cache;
  const auto key = std::make_pair(peer, static_cast<int>(alg));
  if (const auto found = cache.find(key); found != cache.end()) return found->second;
  const bool hs = IsJWTAlgorithmHS(alg);
  const std::string priv = hs ? Secret : TheKeys().For(alg).first;
  const std::string pub = hs ? Secret : TheKeys().For(alg).second;
  // Rounds scale with each algorithm's cost: 20000 for HS, 300 for RS and ES512, 2000 for ES256
  // and ES384.
  const int rounds = hs ? 20000 : IsJWTAlgorithmRS(alg) ? 300 : alg == jwtES512 ? 300 : 2000;
  const std::string args =
      " " + JWTAlgorithmToText(alg) + " " + priv + " " + pub + " " + std::to_string(rounds);
  // PyJWT runs the python script. Any other peer runs the node script, which receives the npm
  // folder as an extra argument.
  const std::string command =
      peer == "PyJWT" ? "/usr/bin/python3 " FERROWIRE_SOURCE_DIR "/bench/jwt_python_bench.py" + args
                      : "node " FERROWIRE_SOURCE_DIR
                        "/bench/jwt_node_bench.mjs " FERROWIRE_SOURCE_DIR "/tests/interop/npm" +
                            args;
  std::pair<double, double> times{0, 0};
  if (FILE* pipe = popen(command.c_str(), "r")) {
    // The script must print sign and then verify microseconds; anything else leaves zeros, which
    // BM_Peer reports as not run.
    if (std::fscanf(pipe, "%lf %lf", &times.first, &times.second) != 2) times = {0, 0};
    pclose(pipe);
  }
  return cache[key] = times;
}

void BM_Peer(benchmark::State& state, std::string peer, TvxrHTTP_JWT_Algorithm alg, bool sign)
{
  const auto [signUs, verifyUs] = PeerTimes(peer, alg);
  const double us = sign ? signUs : verifyUs;
  if (us <= 0) state.SkipWithError((peer + " did not run").c_str());
  // With manual time, each iteration reports the peer's own per-operation time, converted from
  // microseconds to seconds.
  for (auto _ : state) state.SetIterationTime(us / 1e6);
}

long ResidentKB()
{
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  // The second field of statm is the resident page count, converted to KiB; for example, 4096-byte
  // pages give 4 KiB each.
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Rounds of sign and check; the resident set's growth after the first tenth of them.
void BM_Memory(benchmark::State& state, TvxrHTTP_JWT_Algorithm alg)
{
  const int64_t rounds = state.range(0);
  long growth = 0;
  for (auto _ : state) {
    TvxrHTTPComponentClient_JWT client;
    Configure(client, alg);
    TvxrHTTPComponentServer_JWT server;
    Configure(server, alg);
    long after_warmup = 0;
    for (int64_t i = 0; i < rounds; ++i) {
      // The first tenth of the rounds is warm-up: with 50000 rounds, the baseline is read at i =
      // 5000.
      if (i == rounds / 10) after_warmup = ResidentKB();
      // A different jti each round makes every token different.
      client.GetJWTOptions().Payload.jti = std::to_string(i);
      if (!server.IsJWTTokenValid(nullptr, client.Sign())) state.SkipWithError("refused");
    }
    // Growth from the warm-up reading to the end; the result can be negative if the resident set
    // shrank.
    growth = ResidentKB() - after_warmup;
  }
  state.counters["rss_growth_kB"] = static_cast<double>(growth);
}

// Registration runs during static initialization, so every benchmark exists before the benchmark
// library parses its flags.
const bool Registered = [] {
  for (TvxrHTTP_JWT_Algorithm alg : Algorithms) {
    const std::string name = JWTAlgorithmToText(alg);
    benchmark::RegisterBenchmark(("Sign/Ferrowire/" + name).c_str(), BM_Sign, alg)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("Verify/Ferrowire/" + name).c_str(), BM_Verify, alg)
        ->Unit(benchmark::kMicrosecond);
    for (const char* peer : {"PyJWT", "jose"}) {
      for (bool sign : {true, false}) {
        const std::string op = sign ? "Sign/" : "Verify/";
        benchmark::RegisterBenchmark((op + peer + "/" + name).c_str(), BM_Peer, peer, alg, sign)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
        // The peer's name carries the "/iterations:1/manual_time" suffix that the library appends
        // for the options above, so the ratio finds both entries.
        bench::AddRatio(op + name + " vs " + peer, op + "Ferrowire/" + name,
                        op + peer + "/" + name + "/iterations:1/manual_time");
      }
    }
  }
  // Round counts fall as the per-round cost rises: HS256 gets the most rounds, ES256 fewer, and
  // RS256 the fewest.
  benchmark::RegisterBenchmark("Memory/HS256", BM_Memory, jwtHS256)
      ->Arg(1000000)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Memory/ES256", BM_Memory, jwtES256)
      ->Arg(50000)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Memory/RS256", BM_Memory, jwtRS256)
      ->Arg(5000)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
