// Writing and reading a STUN Binding request (an ICE connectivity check: USERNAME, PRIORITY,
// ICE-CONTROLLING, USE-CANDIDATE) with our message objects, beside a minimal reference codec of
// the same request that knows only this layout, in three forms: unsigned (no MESSAGE-INTEGRITY,
// no FINGERPRINT), fingerprinted (FINGERPRINT only) and signed (MESSAGE-INTEGRITY and
// FINGERPRINT). The reference computes the same CRC-32 and HMAC-SHA1 with the same routines, so
// the ratios show what the object model costs; the objects alone, built and freed without a
// byte written or read, show the most an unsigned write+read can reach with them. Also the
// HMAC-SHA1 alone over the bytes a MESSAGE-INTEGRITY of the check covers.

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "bench/BenchRatios.h"
#include "lib/foundation/vxrBase_Helpers.h"
#include "lib/p2p/vxrP2P_STUN_Classes.h"

namespace ferrowire {
namespace {

const char kPassword[] = "x8Jd03kdL2mQpTy7vWq5Zs";
const char kUsername[] = "Vq3Xr:kT9pL";
constexpr uint32_t kPriority = 1853824767;
const TvxrBytes kTid = BytesOf("0123456789ab");
const TvxrBytes kTieBreaker{1, 2, 3, 4, 5, 6, 7, 8};

enum Form { kUnsigned, kFingerprinted, kSigned };

// ---------------------------------------------------------------------------------------------
// Ours

// The check as the ICE agent builds it.
TvxrBytes WriteCheck(Form form)
{
  TvxrSTUN_Message m;
  m.Header.MagicCookie = STUNMagicCookie;
  m.Header.MessageType_Class = stmcRequest;
  m.Header.MessageType_Method = stmmBinding;
  m.Header.TransactionId = kTid;
  if (form != kUnsigned) m.Fingerprint = stfsFingerprintValid;
  if (form == kSigned) {
    m.Credentials = stauShortTermCredential;
    m.OnICERequestMessageIntegrityPassword = [](void*, TvxrSTUN_Message*, std::string& p) {
      p = kPassword;
    };
  }
  m.Attributes.Add<TvxrSTUN_Attribute_USERNAME>()->Username = kUsername;
  m.Attributes.Add<TvxrSTUN_Attribute_PRIORITY>()->Priority = kPriority;
  m.Attributes.Add<TvxrSTUN_Attribute_ICE_CONTROLLING>()->TieBreaker = kTieBreaker;
  m.Attributes.Add<TvxrSTUN_Attribute_USE_CANDIDATE>();
  return m.Write();
}

// True when the check reads back whole and (in its form) validates.
bool ReadCheck(const TvxrBytes& bytes, Form form)
{
  TvxrSTUN_Message m;
  if (form == kSigned) {
    m.OnICEValidateMessageIntegrity = [](void*, const std::string&, std::string& p) {
      p = kPassword;
    };
  }
  m.Read(bytes);
  const auto* username = m.Attributes.GetAttribute<TvxrSTUN_Attribute_USERNAME>(stmaUsername);
  const auto* priority = m.Attributes.GetAttribute<TvxrSTUN_Attribute_PRIORITY>(stmaPriority);
  if (!username || username->Username != kUsername || !priority ||
      priority->Priority != kPriority || !m.Attributes.GetAttribute(stmaUse_Candidate) ||
      !m.Attributes.GetAttribute(stmaICE_Controlling)) {
    return false;
  }
  if (form != kUnsigned && m.Fingerprint != stfsFingerprintValid) return false;
  return form != kSigned || m.MessageIntegrity == stisMessageIntegrityValid;
}

// ---------------------------------------------------------------------------------------------
// The minimal reference: this one request's layout, written straight into the bytes and read
// straight out of them, with the bounds checks a reader of outside input needs.

struct MinimalCheck {
  uint8_t TransactionId[12] = {};
  std::string Username;
  uint32_t Priority = 0;
  uint64_t TieBreaker = 0;
  bool Controlling = false;
  bool UseCandidate = false;
  bool FingerprintValid = false;
  bool IntegrityValid = false;
};

void Put16(uint8_t* p, uint16_t v)
{
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void Put32(uint8_t* p, uint32_t v)
{
  Put16(p, static_cast<uint16_t>(v >> 16));
  Put16(p + 2, static_cast<uint16_t>(v));
}

uint16_t Get16(const uint8_t* p)
{
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t Get32(const uint8_t* p)
{
  return (static_cast<uint32_t>(Get16(p)) << 16) | Get16(p + 2);
}

TvxrBytes MinimalWrite(const MinimalCheck& c, Form form)
{
  const size_t user = c.Username.size();
  const size_t userPadded = (user + 3) & ~size_t{3};
  size_t length = 4 + userPadded + 8 + 12 + 4;
  const size_t integrityAt = 20 + length;
  if (form == kSigned) length += 24;
  const size_t fingerprintAt = 20 + length;
  if (form != kUnsigned) length += 8;
  TvxrBytes out(20 + length, 0);
  uint8_t* p = out.data();
  Put16(p, 0x0001);
  Put32(p + 4, STUNMagicCookie);
  std::memcpy(p + 8, c.TransactionId, 12);
  uint8_t* a = p + 20;
  Put16(a, 0x0006);
  Put16(a + 2, static_cast<uint16_t>(user));
  std::memcpy(a + 4, c.Username.data(), user);
  a += 4 + userPadded;
  Put16(a, 0x0024);
  Put16(a + 2, 4);
  Put32(a + 4, c.Priority);
  a += 8;
  Put16(a, 0x802A);
  Put16(a + 2, 8);
  Put32(a + 4, static_cast<uint32_t>(c.TieBreaker >> 32));
  Put32(a + 8, static_cast<uint32_t>(c.TieBreaker));
  a += 12;
  Put16(a, 0x0025);
  if (form == kSigned) {
    Put16(p + 2, static_cast<uint16_t>(integrityAt + 24 - 20));
    const TvxrBytes mac = HMACSHA1Bytes(TvxrBytes(p, p + integrityAt), BytesOf(kPassword));
    Put16(p + integrityAt, 0x0008);
    Put16(p + integrityAt + 2, 20);
    std::memcpy(p + integrityAt + 4, mac.data(), 20);
  }
  Put16(p + 2, static_cast<uint16_t>(length));
  if (form != kUnsigned) {
    Put16(p + fingerprintAt, 0x8028);
    Put16(p + fingerprintAt + 2, 4);
    Put32(p + fingerprintAt + 4, CRC32Bytes(0, p, fingerprintAt) ^ STUNFingerprintXOR);
  }
  return out;
}

bool MinimalRead(const TvxrBytes& bytes, MinimalCheck& c)
{
  const uint8_t* p = bytes.data();
  const size_t size = bytes.size();
  if (size < 20 || Get16(p) != 0x0001 || Get32(p + 4) != STUNMagicCookie) return false;
  if (20 + size_t{Get16(p + 2)} != size) return false;
  std::memcpy(c.TransactionId, p + 8, 12);
  size_t at = 20;
  while (at + 4 <= size) {
    const uint16_t type = Get16(p + at);
    const uint16_t length = Get16(p + at + 2);
    const uint8_t* v = p + at + 4;
    if (size - at - 4 < length) return false;
    switch (type) {
      case 0x0006:
        c.Username.assign(reinterpret_cast<const char*>(v), length);
        break;
      case 0x0024:
        if (length == 4) c.Priority = Get32(v);
        break;
      case 0x802A:
      case 0x8029:
        if (length == 8) c.TieBreaker = (uint64_t{Get32(v)} << 32) | Get32(v + 4);
        c.Controlling = type == 0x802A;
        break;
      case 0x0025:
        c.UseCandidate = true;
        break;
      case 0x0008:
        if (length == 20) {
          TvxrBytes covered(p, p + at);
          Put16(covered.data() + 2, static_cast<uint16_t>(at + 24 - 20));
          const TvxrBytes mac = HMACSHA1Bytes(covered, BytesOf(kPassword));
          c.IntegrityValid = std::memcmp(mac.data(), v, 20) == 0;
        }
        break;
      case 0x8028:
        c.FingerprintValid = length == 4 && at + 8 == size &&
                             (CRC32Bytes(0, p, at) ^ STUNFingerprintXOR) == Get32(v);
        break;
      default:
        break;
    }
    at += 4 + ((length + 3u) & ~3u);
  }
  return at == size;
}

MinimalCheck Check()
{
  MinimalCheck c;
  std::memcpy(c.TransactionId, kTid.data(), 12);
  c.Username = kUsername;
  c.Priority = kPriority;
  c.TieBreaker = 0x0102030405060708;
  c.Controlling = true;
  c.UseCandidate = true;
  return c;
}

bool MinimalRoundTrip(const MinimalCheck& sent, Form form)
{
  MinimalCheck got;
  return MinimalRead(MinimalWrite(sent, form), got) && got.Username == sent.Username &&
         got.Priority == sent.Priority && got.UseCandidate && got.Controlling &&
         (form == kUnsigned || got.FingerprintValid) && (form != kSigned || got.IntegrityValid);
}

// ---------------------------------------------------------------------------------------------
// Benchmarks

void WriteRead(benchmark::State& state, Form form)
{
  if (!ReadCheck(WriteCheck(form), form)) state.SkipWithError("the check does not read back");
  for (auto _ : state) benchmark::DoNotOptimize(ReadCheck(WriteCheck(form), form));
  state.SetItemsProcessed(state.iterations());
}

void MinimalWriteRead(benchmark::State& state, Form form)
{
  const MinimalCheck sent = Check();
  TvxrBytes ours = WriteCheck(form);
  if (MinimalWrite(sent, form) != ours) state.SkipWithError("the reference writes other bytes");
  if (!MinimalRoundTrip(sent, form)) state.SkipWithError("the reference does not read back");
  for (auto _ : state) benchmark::DoNotOptimize(MinimalRoundTrip(sent, form));
  state.SetItemsProcessed(state.iterations());
}

void Write(benchmark::State& state, Form form)
{
  for (auto _ : state) benchmark::DoNotOptimize(WriteCheck(form));
  state.SetItemsProcessed(state.iterations());
}

void Read(benchmark::State& state, Form form)
{
  const TvxrBytes bytes = WriteCheck(form);
  if (!ReadCheck(bytes, form)) state.SkipWithError("the check does not read back");
  for (auto _ : state) benchmark::DoNotOptimize(ReadCheck(bytes, form));
  state.SetItemsProcessed(state.iterations());
}

// The objects of an unsigned write+read alone, without a byte written or read: the writer's
// message built as WriteCheck builds it and the reader's message given the four attributes a
// read gives it, both freed. Whatever the codec does, its write+read costs at least this.
void ObjectsAlone(benchmark::State& state)
{
  const auto fill = [](TvxrSTUN_Message& m) {
    m.Attributes.Add<TvxrSTUN_Attribute_USERNAME>()->Username = kUsername;
    m.Attributes.Add<TvxrSTUN_Attribute_PRIORITY>()->Priority = kPriority;
    m.Attributes.Add<TvxrSTUN_Attribute_ICE_CONTROLLING>()->TieBreaker = kTieBreaker;
    m.Attributes.Add<TvxrSTUN_Attribute_USE_CANDIDATE>();
  };
  for (auto _ : state) {
    TvxrSTUN_Message written;
    written.Header.TransactionId = kTid;
    fill(written);
    benchmark::DoNotOptimize(&written);
    TvxrSTUN_Message read;
    read.Header.TransactionId = kTid;
    fill(read);
    benchmark::DoNotOptimize(&read);
  }
  state.SetItemsProcessed(state.iterations());
}

// One HMAC-SHA1 over the bytes a MESSAGE-INTEGRITY of the check covers; a signed write and
// read each compute one.
void HmacSha1(benchmark::State& state)
{
  const TvxrBytes bytes = WriteCheck(kSigned);
  const TvxrBytes covered(bytes.begin(), bytes.end() - 8 - 24);
  const TvxrBytes key = BytesOf(kPassword);
  for (auto _ : state) benchmark::DoNotOptimize(HMACSHA1Bytes(covered, key));
  state.SetItemsProcessed(state.iterations());
}

struct Registration {
  Registration()
  {
    const char* const names[] = {"Unsigned", "Fingerprinted", "Signed"};
    for (int f = kUnsigned; f <= kSigned; ++f) {
      const Form form = static_cast<Form>(f);
      const std::string name = names[f];
      benchmark::RegisterBenchmark(("WriteRead" + name).c_str(), WriteRead, form);
      benchmark::RegisterBenchmark(("MinimalWriteRead" + name).c_str(), MinimalWriteRead, form);
      benchmark::RegisterBenchmark(("Write" + name).c_str(), Write, form);
      benchmark::RegisterBenchmark(("Read" + name).c_str(), Read, form);
      bench::AddRatio("write+read " + name + ", ours / minimal reference", "WriteRead" + name,
                      "MinimalWriteRead" + name);
    }
    benchmark::RegisterBenchmark("ObjectsAlone", ObjectsAlone);
    bench::AddRatio(
        "the objects of write+read alone / minimal reference (the most write+read "
        "Unsigned can reach)",
        "ObjectsAlone", "MinimalWriteReadUnsigned");
    benchmark::RegisterBenchmark("HmacSha1", HmacSha1);
  }
} registration;

}  // namespace
}  // namespace ferrowire
