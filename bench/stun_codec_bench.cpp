// Writing and reading a STUN Binding request (an ICE connectivity check) with
// MESSAGE-INTEGRITY and FINGERPRINT, beside the cost of the HMAC-SHA1 alone over the bytes it
// covers and of the codec without any signature.

#include <benchmark/benchmark.h>

#include "lib/foundation/vxrBase_Helpers.h"
#include "lib/p2p/vxrP2P_STUN_Classes.h"

namespace ferrowire {
namespace {

const char kPassword[] = "x8Jd03kdL2mQpTy7vWq5Zs";
const TvxrBytes kTid = BytesOf("0123456789ab");

// The check as the ICE agent builds it; signed and fingerprinted when sign is true.
TvxrBytes WriteCheck(bool sign)
{
  TvxrSTUN_Message m;
  m.Header.MagicCookie = STUNMagicCookie;
  m.Header.MessageType_Class = stmcRequest;
  m.Header.MessageType_Method = stmmBinding;
  m.Header.TransactionId = kTid;
  if (sign) {
    m.Credentials = stauShortTermCredential;
    m.Fingerprint = stfsFingerprintValid;
    m.OnICERequestMessageIntegrityPassword = [](void*, TvxrSTUN_Message*, std::string& p) {
      p = kPassword;
    };
  }
  m.Attributes.Add<TvxrSTUN_Attribute_USERNAME>()->Username = "Vq3Xr:kT9pL";
  m.Attributes.Add<TvxrSTUN_Attribute_PRIORITY>()->Priority = 1853824767;
  m.Attributes.Add<TvxrSTUN_Attribute_ICE_CONTROLLING>()->TieBreaker =
      TvxrBytes{1, 2, 3, 4, 5, 6, 7, 8};
  m.Attributes.Add<TvxrSTUN_Attribute_USE_CANDIDATE>();
  return m.Write();
}

bool ReadCheck(const TvxrBytes& bytes)
{
  TvxrSTUN_Message m;
  m.OnICEValidateMessageIntegrity = [](void*, const std::string&, std::string& p) {
    p = kPassword;
  };
  m.Read(bytes);
  return m.MessageIntegrity == stisMessageIntegrityValid && m.Fingerprint == stfsFingerprintValid;
}

void BM_StunWriteSigned(benchmark::State& state)
{
  for (auto _ : state) benchmark::DoNotOptimize(WriteCheck(true));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StunWriteSigned);

void BM_StunReadSigned(benchmark::State& state)
{
  const TvxrBytes bytes = WriteCheck(true);
  if (!ReadCheck(bytes)) state.SkipWithError("the check does not validate");
  for (auto _ : state) benchmark::DoNotOptimize(ReadCheck(bytes));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StunReadSigned);

void BM_StunWriteReadSigned(benchmark::State& state)
{
  for (auto _ : state) benchmark::DoNotOptimize(ReadCheck(WriteCheck(true)));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StunWriteReadSigned);

// The codec's own work: the same message without integrity and fingerprint.
void BM_StunWriteReadUnsigned(benchmark::State& state)
{
  for (auto _ : state) {
    TvxrSTUN_Message m;
    m.Read(WriteCheck(false));
    benchmark::DoNotOptimize(m.Attributes.Count());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StunWriteReadUnsigned);

// One HMAC-SHA1 over the bytes a MESSAGE-INTEGRITY of the check covers; a signed write and
// read each compute one.
void BM_HmacSha1(benchmark::State& state)
{
  const TvxrBytes bytes = WriteCheck(true);
  const TvxrBytes covered(bytes.begin(), bytes.end() - 8 - 24);
  const TvxrBytes key = BytesOf(kPassword);
  for (auto _ : state) benchmark::DoNotOptimize(HMACSHA1Bytes(covered, key));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HmacSha1);

}  // namespace
}  // namespace ferrowire
