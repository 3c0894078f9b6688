// SHA-256 of 64 B, 1 KiB and 1 MiB three ways in one run: DigestSHA256 (the foundation's routine,
// which goes through the OpenSSL binding's hooks), a direct EVP digest through the binding's
// table (context made, digest, context freed, as the hooks do), and the run-time layer's own
// digest (nettle). The first benchmark times the process's first EnsureOpenSSLLoaded (dlopen of
// both libraries with every symbol bound, and the table resolved); it runs once.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "bench/BenchRatios.h"
#include "lib/foundation/vxrBase_Helpers.h"
#include "lib/transport/vxrIdSSLOpenSSL.h"
#include "platform/rtl/Crypto.h"

namespace ferrowire {
namespace {

TBytes Data(int64_t size)
{
  TBytes data(static_cast<size_t>(size));
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);
  return data;
}

void BM_FirstEnsureOpenSSLLoaded(benchmark::State& state)
{
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const bool loaded = EnsureOpenSSLLoaded();
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!loaded) state.SkipWithError("OpenSSL did not load");
  }
}

void BM_DigestSHA256Hooks(benchmark::State& state)
{
  const TBytes data = Data(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(DigestSHA256(data));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_EVPThroughTable(benchmark::State& state)
{
  if (!EnsureOpenSSLLoaded()) state.SkipWithError("OpenSSL did not load");
  const TBytes data = Data(state.range(0));
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  for (auto _ : state) {
    EVP_MD_CTX* ctx = OpenSSL.EVP_MD_CTX_new();
    OpenSSL.EVP_DigestInit_ex(ctx, OpenSSL.EVP_sha256(), nullptr);
    OpenSSL.EVP_DigestUpdate(ctx, data.data(), data.size());
    OpenSSL.EVP_DigestFinal_ex(ctx, digest, &length);
    OpenSSL.EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_NettleFallback(benchmark::State& state)
{
  const TBytes data = Data(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(rtl::Hash(rtl::HashKind::SHA256, data));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Registered first, so that it runs before anything else loads OpenSSL.
BENCHMARK(BM_FirstEnsureOpenSSLLoaded)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DigestSHA256Hooks)->Arg(64)->Arg(1024)->Arg(1 << 20);
BENCHMARK(BM_EVPThroughTable)->Arg(64)->Arg(1024)->Arg(1 << 20);
BENCHMARK(BM_NettleFallback)->Arg(64)->Arg(1024)->Arg(1 << 20);

const bool kRatios = [] {
  for (const std::string size : {"64", "1024", "1048576"}) {
    bench::AddRatio("SHA-256 of " + size + " B, DigestSHA256 / EVP through the table",
                    "BM_DigestSHA256Hooks/" + size, "BM_EVPThroughTable/" + size);
    bench::AddRatio("SHA-256 of " + size + " B, DigestSHA256 / nettle",
                    "BM_DigestSHA256Hooks/" + size, "BM_NettleFallback/" + size);
  }
  return true;
}();

}  // namespace
}  // namespace ferrowire
