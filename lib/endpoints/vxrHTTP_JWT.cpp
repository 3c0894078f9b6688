/*
 * Supplies the JWT algorithms, base64url coding, the header and payload JSON, and signing and
 * checking for the HS, RS and ES families. The RS and ES code reach OpenSSL through entry points
 * looked up with dlsym, bound again whenever the loaded crypto library changes. Each
 * TvxrHTTP_JWT_Base owns a small key cache, so a PEM key is parsed once per kind, per key text and
 * per library. Sign returns the raw signature octets over its input. Validate rebuilds
 * "header.payload", decodes the signature with strict base64url and returns false for a malformed
 * or wrong signature, while unusable keys, bad algorithms and missing entry points raise.
 */
#include "lib/endpoints/vxrHTTP_JWT.h"

#include <dlfcn.h>

#include <array>
#include <charconv>
#include <cstring>
#include <mutex>
#include <vector>

#include "lib/foundation/vxrBase_Helpers.h"
#include "lib/transport/vxrIdSSLOpenSSL.h"
#include "lib/transport/vxrIdSSLOpenSSLHeaders.h"
#include "platform/rtl/Crypto.h"
#include "platform/rtl/Text.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace ferrowire {

// ---------------------------------------------------------------------------------------------
// Algorithms

namespace {
// Index i is the text of the algorithm whose value is i. Index 0 is jwtNone, with an empty text.
constexpr std::array<const char*, 10> AlgorithmTexts = {
    "", "HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "ES256", "ES384", "ES512"};
}  // namespace

std::string JWTAlgorithmToText(TvxrHTTP_JWT_Algorithm alg)
{
  // A value past the table gives an empty text.
  return alg < AlgorithmTexts.size() ? AlgorithmTexts[alg] : "";
}

TvxrHTTP_JWT_Algorithm JWTTextToAlgorithm(std::string_view text)
{
  // The search starts at 1, so any unknown text, including an empty one, gives jwtNone.
  for (size_t i = 1; i < AlgorithmTexts.size(); ++i) {
    if (text == AlgorithmTexts[i]) return static_cast<TvxrHTTP_JWT_Algorithm>(i);
  }
  return jwtNone;
}

int JWTAlgorithmBits(TvxrHTTP_JWT_Algorithm alg)
{
  if (alg == jwtNone || alg > jwtES512) return 0;
  static constexpr int bits[3] = {256, 384, 512};
  // The values run HS256..HS512, RS256..RS512, ES256..ES512 in threes, so (alg - 1) % 3 picks the
  // size. RS384 is 5, (5 - 1) % 3 = 1, which gives 384; ES512 is 9, which gives 512.
  return bits[(alg - 1) % 3];
}

bool IsJWTAlgorithmHS(TvxrHTTP_JWT_Algorithm alg)
{
  return alg >= jwtHS256 && alg <= jwtHS512;
}
bool IsJWTAlgorithmRS(TvxrHTTP_JWT_Algorithm alg)
{
  return alg >= jwtRS256 && alg <= jwtRS512;
}
bool IsJWTAlgorithmES(TvxrHTTP_JWT_Algorithm alg)
{
  return alg >= jwtES256 && alg <= jwtES512;
}

// ---------------------------------------------------------------------------------------------
// Base64url

std::string Base64EncodeBytes(const TBytes& octets)
{
  return rtl::Base64Encode(octets);
}

std::string Base64ToBase64Url(std::string_view text)
{
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    // Line breaks are dropped and the trailing '=' padding removed; "ab+/==" becomes "ab-_".
    out += c == '+' ? '-' : c == '/' ? '_' : c;
  }
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

std::string Base64UrlToBase64(std::string_view text)
{
  std::string out(text);
  while (out.size() % 4 != 0) out += '=';
  // Padding is added first, until the length is a multiple of 4: six characters get "==". Then the
  // URL characters are mapped back.
  for (char& c : out) {
    if (c == '-') {
      c = '+';
    } else if (c == '_') {
      c = '/';
    }
  }
  return out;
}

TBytes Base64DecodeBytes(std::string_view text)
{
  return rtl::Base64Decode(text);
}

namespace {
constexpr char UrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Every byte outside the URL alphabet, including '=', '+' and '/', maps to -1 and makes strict
// decoding fail.
constexpr std::array<int8_t, 256> UrlDecodeTable()
{
  std::array<int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<uint8_t>(UrlAlphabet[i])] = static_cast<int8_t>(i);
  return table;
}
constexpr std::array<int8_t, 256> UrlDecode = UrlDecodeTable();
}  // namespace

std::string Base64UrlEncode(const void* data, size_t size)
{
  const auto* p = static_cast<const uint8_t*>(data);
  std::string out;
  // This is the exact unpadded length: 4 input octets give (16 + 2) / 3 = 6 characters.
  out.reserve((size * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out += UrlAlphabet[v >> 18];
    out += UrlAlphabet[(v >> 12) & 63];
    out += UrlAlphabet[(v >> 6) & 63];
    out += UrlAlphabet[v & 63];
  }
  // A last group of one octet gives two characters, one of two octets gives three; no '=' padding
  // is written.
  if (size - i == 1) {
    const uint32_t v = uint32_t{p[i]} << 16;
    out += UrlAlphabet[v >> 18];
    out += UrlAlphabet[(v >> 12) & 63];
  } else if (size - i == 2) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8);
    out += UrlAlphabet[v >> 18];
    out += UrlAlphabet[(v >> 12) & 63];
    out += UrlAlphabet[(v >> 6) & 63];
  }
  return out;
}

bool Base64UrlDecodeStrict(std::string_view text, std::string& out)
{
  out.clear();
  const size_t rest = text.size() % 4;
  // A length of 4n + 1 leaves 6 bits, which cannot form an octet.
  if (rest == 1) return false;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int8_t v = UrlDecode[static_cast<uint8_t>(c)];
    if (v < 0) return false;
    // Only the low bits still pending matter, so bits shifted out of the 32-bit accumulator do no
    // harm.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // An octet is emitted as soon as 8 bits are pending. At most 6 bits remain after each
    // character.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // The bits left over must be zero: one token, one spelling.
  return (acc & ((1u << bits) - 1)) == 0;
}

// ---------------------------------------------------------------------------------------------
// Header and payload

namespace {
// A decimal 64-bit integer, an optional sign in front, nothing else.
bool IsInt64Text(std::string_view text, int64_t& value)
{
  std::string_view digits = text;
  // from_chars takes a leading '-' but not '+', so one '+' is stripped here. A second '+', or a
  // lone sign, is rejected.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+' || (digits.front() == '-' && digits.size() == 1))
    return false;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // All of the text must be digits, and an out-of-range value sets ec, so "12a" and a 20-digit
  // number both fail.
  return ec == std::errc() && end == digits.data() + digits.size();
}
}  // namespace

void TvxrHTTP_JWTBase_JSON::AddKeyValue(const std::string& aKey, const std::string& aValue)
{
  if (!FKeyValue) FKeyValue = std::make_unique<rtl::StringList>();
  // Pairs are kept as "key=value" lines. GetJSONText splits at the first '=', so the key cannot
  // hold '=' but the value can.
  FKeyValue->Add(aKey + "=" + aValue);
}

void TvxrHTTP_JWTBase_JSON::AddKeyValue(const std::string& aKey, bool aValue)
{
  AddKeyValue(aKey, std::string(aValue ? "true" : "false"));
}

void TvxrHTTP_JWTBase_JSON::ClearKeyValues()
{
  if (FKeyValue) FKeyValue->Clear();
}

std::string TvxrHTTP_JWTBase_JSON::GetJSONText()
{
  // One JSON object is reused and cleared on each call. The subclass's claims come first, then the
  // added pairs.
  if (!FJSON) FJSON = std::make_shared<TvxrJSON>();
  FJSON->Clear();
  DoAddClaims(*FJSON);
  if (FKeyValue) {
    for (const std::string& line : *FKeyValue) {
      const size_t eq = line.find('=');
      const std::string key = line.substr(0, eq);
      const std::string value = eq == std::string::npos ? std::string() : line.substr(eq + 1);
      int64_t number = 0;
      // The values "true" and "false" become booleans and integer texts become numbers, so a pair
      // added as the text "123" goes out as a number.
      if (value == "true") {
        FJSON->AddPair(key, true);
      } else if (value == "false") {
        FJSON->AddPair(key, false);
      } else if (IsInt64Text(value, number)) {
        FJSON->AddPair(key, number);
      } else {
        FJSON->AddPair(key, std::string_view(value));
      }
    }
  }
  return FJSON->GetText();
}

void TvxrHTTP_JWTHeader::Assign(const rtl::Persistent& source)
{
  if (const auto* s = dynamic_cast<const TvxrHTTP_JWTHeader*>(&source)) {
    alg = s->alg;
    kid = s->kid;
    typ = s->typ;
  } else {
    rtl::Persistent::Assign(source);
  }
}

void TvxrHTTP_JWTHeader::DoAddClaims(IvxrJSON& aJSON) const
{
  aJSON.AddPair("alg", std::string_view(JWTAlgorithmToText(alg)));
  // typ is written even when empty; kid only when set.
  aJSON.AddPair("typ", std::string_view(typ));
  if (!kid.empty()) aJSON.AddPair("kid", std::string_view(kid));
}

void TvxrHTTP_JWTPayload::Assign(const rtl::Persistent& source)
{
  if (const auto* s = dynamic_cast<const TvxrHTTP_JWTPayload*>(&source)) {
    aud = s->aud;
    exp = s->exp;
    iat = s->iat;
    nbf = s->nbf;
    iss = s->iss;
    jti = s->jti;
    sub = s->sub;
  } else {
    rtl::Persistent::Assign(source);
  }
}

void TvxrHTTP_JWTPayload::DoAddClaims(IvxrJSON& aJSON) const
{
  // Text claims go out only when non-empty.
  const std::pair<const char*, const std::string*> texts[] = {
      {"iss", &iss}, {"sub", &sub}, {"aud", &aud}, {"jti", &jti}};
  for (const auto& [name, value] : texts) {
    if (!value->empty()) aJSON.AddPair(name, std::string_view(*value));
  }
  const std::pair<const char*, int64_t> numbers[] = {{"iat", iat}, {"exp", exp}, {"nbf", nbf}};
  for (const auto& [name, value] : numbers) {
    // Time claims go out only when positive, so 0 means "leave out".
    if (value > 0) aJSON.AddPair(name, value);
  }
}

// ---------------------------------------------------------------------------------------------
// OpenSSL: the entry points looked up by name, bound once per loaded crypto library

namespace {

// clang-format off
#define FERROWIRE_JWT_ENTRY_POINTS(X)                                                          \
  X(RSA_verify) X(SHA256) X(SHA384) X(SHA512) X(PEM_read_bio_RSA_PUBKEY)                        \
  X(ECDSA_do_sign) X(ECDSA_SIG_free) X(BN_num_bits) X(BN_bn2bin) X(BN_bin2bn)                  \
  X(ECDSA_do_verify) X(EC_KEY_free) X(ECDSA_SIG_new) X(PEM_read_bio_PUBKEY)                    \
  X(ECDSA_SIG_get0) X(ECDSA_SIG_set0) X(EC_KEY_get0_group) X(EC_GROUP_get_curve_name)          \
  X(BN_free)
// clang-format on

struct JWTEntryPoints {
  void* Library = nullptr;
// The X-macro gives one slot per listed function, typed as a pointer to that function's
// declaration.
#define FERROWIRE_JWT_SLOT(name) decltype(&::name) name = nullptr;
  FERROWIRE_JWT_ENTRY_POINTS(FERROWIRE_JWT_SLOT)
#undef FERROWIRE_JWT_SLOT
};

// The signature of 1.0, whose ECDSA_SIG is not opaque (no get0 and set0 there).
struct ECDSASig1_0 {
  // Matches the field layout of a 1.0 ECDSA_SIG, so r and s can be reached without the get0 and
  // set0 calls.
  BIGNUM* r;
  BIGNUM* s;
};

// OpenSSL loaded (or the OpenSSL-not-loaded error) and the entry points of the loaded library.
JWTEntryPoints Entries()
{
  // OpenSSL must be loaded before the crypto library handle means anything; otherwise the load
  // error is raised.
  if (!EnsureOpenSSLLoaded()) {
    throw EIdOSSLCouldNotLoadSSLLibrary(IdSSLOpenSSLTexts::CouldNotLoadSSLLibrary);
  }
  static std::mutex lock;
  static JWTEntryPoints bound;
  void* const library = GetCryptoLibraryHandle();
  std::lock_guard guard(lock);
  // The slots are rebound only when the library handle differs from the one they were bound for. A
  // null handle leaves every slot null, so Need raises later.
  if (bound.Library != library) {
    bound = JWTEntryPoints{};
    bound.Library = library;
    if (library != nullptr) {
#define FERROWIRE_JWT_BIND(name) \
  bound.name = reinterpret_cast<decltype(&::name)>(dlsym(library, #name));
      FERROWIRE_JWT_ENTRY_POINTS(FERROWIRE_JWT_BIND)
#undef FERROWIRE_JWT_BIND
    }
  }
  // A copy is returned under the lock, so each caller works with one consistent set even if
  // another thread rebinds.
  return bound;
}

template <class P>
void Need(P entry, const char* name)
{
  // A null entry point raises with the function's name.
  if (entry == nullptr) throw Exception(rtl::Format(texts::JWTMethodCannotBeLoaded, name));
}

// Leaves no error of a failed key read on the thread's queue for the next TLS call to find.
void ClearOpenSSLErrors()
{
  if (OpenSSL.ERR_clear_error != nullptr) OpenSSL.ERR_clear_error();
}

// A read-only memory BIO over the key text, freed with the holder.
struct KeyBIO {
  explicit KeyBIO(std::string_view key)
  {
    // Both functions are checked before the BIO is made, so the destructor can always free it. The
    // BIO reads the key text in place, and that text must outlive it.
    Need(OpenSSL.BIO_new_mem_buf, "BIO_new_mem_buf");
    Need(OpenSSL.BIO_free, "BIO_free");
    Bio = OpenSSL.BIO_new_mem_buf(key.data(), static_cast<int>(key.size()));
  }
  ~KeyBIO()
  {
    if (Bio != nullptr) OpenSSL.BIO_free(Bio);
  }
  KeyBIO(const KeyBIO&) = delete;
  KeyBIO& operator=(const KeyBIO&) = delete;
  BIO* Bio = nullptr;
};

int CurveOf(TvxrHTTP_JWT_Algorithm alg)
{
  switch (alg) {
    case jwtES256:
      return NID_X9_62_prime256v1;
    case jwtES384:
      return NID_secp384r1;
    case jwtES512:
      return NID_secp521r1;
    default:
      return NID_undef;
  }
}

// Octets of R (and of S) in an ES signature.
size_t ESHalf(TvxrHTTP_JWT_Algorithm alg)
{
  // 521 bits need (521 + 7) / 8 = 66 octets, hence 66 for ES512.
  return alg == jwtES256 ? 32 : alg == jwtES384 ? 48 : 66;
}

std::string_view AsText(const TBytes& b)
{
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// "aHeader.aPayload"
std::string SigningInput(std::string_view aHeader, std::string_view aPayload)
{
  std::string input;
  input.reserve(aHeader.size() + aPayload.size() + 1);
  input.append(aHeader).append(1, '.').append(aPayload);
  return input;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The key cache

namespace detail {

enum class TvxrJWTKeyKind : uint8_t { RSAPrivate, RSAPublic, ECPrivate, ECPublic };

// One parsed key: an EVP_PKEY (RSA private), an RSA (RSA public) or an EC_KEY (EC), freed with
// the last holder.
struct TvxrJWTKey {
  // Kind selects the free function the destructor uses.
  TvxrJWTKeyKind Kind;
  void* Object = nullptr;
  void* Library = nullptr;  // the crypto library it was made by

  ~TvxrJWTKey()
  {
    // An object is freed only by the library that made it. If the loaded library has changed, it
    // is left alone.
    if (Object == nullptr || Library != GetCryptoLibraryHandle()) return;
    switch (Kind) {
      case TvxrJWTKeyKind::RSAPrivate:
        if (OpenSSL.EVP_PKEY_free != nullptr) OpenSSL.EVP_PKEY_free(static_cast<EVP_PKEY*>(Object));
        break;
      case TvxrJWTKeyKind::RSAPublic:
        if (OpenSSL.RSA_free != nullptr) OpenSSL.RSA_free(static_cast<RSA*>(Object));
        break;
      default:
        // EC keys are freed through EC_KEY_free looked up in the key's own library.
        if (auto* free =
                reinterpret_cast<decltype(&::EC_KEY_free)>(dlsym(Library, "EC_KEY_free"))) {
          free(static_cast<EC_KEY*>(Object));
        }
        break;
    }
  }
};

// A few parsed keys, found by kind and a digest of the key text. Lookups and loads may run on
// several threads at once; a key handed out stays alive while it is used, even when the cache
// lets it go meanwhile.
class TvxrJWTKeyCache {
 public:
  // At most eight keys are kept per cache.
  static constexpr size_t MaxEntries = 8;

  template <class Load>
  std::shared_ptr<TvxrJWTKey> Get(TvxrJWTKeyKind kind, std::string_view keyText, Load&& load)
  {
    // The digest of the key text identifies the key, so the text itself is not kept.
    const TBytes digest = rtl::Hash(rtl::HashKind::SHA256, keyText.data(), keyText.size());
    void* const library = GetCryptoLibraryHandle();
    {
      std::lock_guard guard(Lock_);
      for (const Entry& e : Entries_) {
        // A hit needs the same kind, library and digest. After a library reload, every key is
        // parsed again.
        if (e.Kind == kind && e.Key->Library == library && e.Digest == digest) return e.Key;
      }
    }
    auto key = std::make_shared<TvxrJWTKey>();
    key->Kind = kind;
    key->Library = library;
    // Parsing runs outside the lock, so a slow parse does not block lookups. Two threads that miss
    // at once both parse the key and both entries are stored. A load that raises stores nothing.
    key->Object = load();  // raises when the key cannot be used
    std::lock_guard guard(Lock_);
    // The oldest entry goes first; hits do not change the order. Holders of the evicted key keep
    // it alive through their shared_ptr.
    if (Entries_.size() >= MaxEntries) Entries_.erase(Entries_.begin());
    Entries_.push_back({kind, digest, key});
    return key;
  }

 private:
  struct Entry {
    TvxrJWTKeyKind Kind;
    TBytes Digest;
    std::shared_ptr<TvxrJWTKey> Key;
  };
  std::mutex Lock_;
  std::vector<Entry> Entries_;
};

}  // namespace detail

// Each JWT object has its own cache; keys are not shared across objects.
TvxrHTTP_JWT_Base::TvxrHTTP_JWT_Base() : FKeys(std::make_unique<detail::TvxrJWTKeyCache>()) {}
TvxrHTTP_JWT_Base::~TvxrHTTP_JWT_Base() = default;

using detail::TvxrJWTKeyKind;

// ---------------------------------------------------------------------------------------------
// HMAC

namespace {

void CheckSecret(TvxrHTTP_JWT_Algorithm alg, std::string_view aKey)
{
  if (aKey.empty()) throw Exception(texts::JWTSecretEmpty);
  // PEM text is refused as a secret, so a public or private key cannot be used as an HMAC key.
  if (aKey.find("-----BEGIN") != std::string_view::npos) throw Exception(texts::JWTSecretIsPEMKey);
  // A key shorter than the hash output weakens the MAC below its size (RFC 7518 §3.2).
  const int octets = JWTAlgorithmBits(alg) / 8;
  // Secrets must be at least one hash output long: 32 octets for HS256, 48 for HS384, 64 for
  // HS512.
  if (aKey.size() < static_cast<size_t>(octets)) {
    throw Exception(rtl::Format(texts::JWTSecretTooShort, JWTAlgorithmToText(alg).c_str(), octets));
  }
}

TBytes HMAC(TvxrHTTP_JWT_Algorithm alg, std::string_view aValue, std::string_view aKey)
{
  CheckSecret(alg, aKey);
  return HMACSHA2Bytes(aValue.data(), aValue.size(), TBytes(aKey.begin(), aKey.end()),
                       JWTAlgorithmBits(alg));
}

}  // namespace

TBytes TvxrHTTP_JWT_HMAC::Sign(TvxrHTTP_JWT_Algorithm alg, std::string_view aValue,
                               std::string_view aKey)
{
  // The algorithm check comes before the library check, so a non-HS algorithm raises its own error
  // even without OpenSSL.
  if (!IsJWTAlgorithmHS(alg)) throw Exception(texts::JWTInvalidHMACAlgorithm);
  if (!EnsureOpenSSLLoaded()) {
    throw EIdOSSLCouldNotLoadSSLLibrary(IdSSLOpenSSLTexts::CouldNotLoadSSLLibrary);
  }
  return HMAC(alg, aValue, aKey);
}

bool TvxrHTTP_JWT_HMAC::Validate(TvxrHTTP_JWT_Algorithm alg, std::string_view aHeader,
                                 std::string_view aPayload, std::string_view aSignature,
                                 std::string_view aKey)
{
  // The MAC is recomputed over "header.payload". A bad secret raises from Sign instead of
  // returning false.
  const TBytes mac = Sign(alg, SigningInput(aHeader, aPayload), aKey);
  std::string signature;
  // A signature that does not decode strictly, or has the wrong length, is false before any
  // comparison.
  if (!Base64UrlDecodeStrict(aSignature, signature) || signature.size() != mac.size()) return false;
  // The comparison takes the same time wherever the octets differ.
  return rtl::ConstantTimeEqual(signature.data(), mac.data(), mac.size());
}

TBytes TvxrHTTP_JWT_HMAC::SignHMAC256(const TBytes& aValue, const TBytes& aKey)
{
  // The bytes are viewed as text without a copy, which is all Sign needs.
  return Sign(jwtHS256, AsText(aValue), AsText(aKey));
}
TBytes TvxrHTTP_JWT_HMAC::SignHMAC384(const TBytes& aValue, const TBytes& aKey)
{
  return Sign(jwtHS384, AsText(aValue), AsText(aKey));
}
TBytes TvxrHTTP_JWT_HMAC::SignHMAC512(const TBytes& aValue, const TBytes& aKey)
{
  return Sign(jwtHS512, AsText(aValue), AsText(aKey));
}
bool TvxrHTTP_JWT_HMAC::ValidateHMAC256(const std::string& aHeader, const std::string& aPayload,
                                        const std::string& aSignature, const std::string& aSecret)
{
  return Validate(jwtHS256, aHeader, aPayload, aSignature, aSecret);
}
bool TvxrHTTP_JWT_HMAC::ValidateHMAC384(const std::string& aHeader, const std::string& aPayload,
                                        const std::string& aSignature, const std::string& aSecret)
{
  return Validate(jwtHS384, aHeader, aPayload, aSignature, aSecret);
}
bool TvxrHTTP_JWT_HMAC::ValidateHMAC512(const std::string& aHeader, const std::string& aPayload,
                                        const std::string& aSignature, const std::string& aSecret)
{
  return Validate(jwtHS512, aHeader, aPayload, aSignature, aSecret);
}

// ---------------------------------------------------------------------------------------------
// RSA

namespace {

void NeedRSA(const JWTEntryPoints& e)
{
  // These entry points serve validation. Signing checks its EVP functions separately.
  Need(e.RSA_verify, "RSA_verify");
  Need(e.SHA256, "SHA256");
  Need(e.SHA384, "SHA384");
  Need(e.SHA512, "SHA512");
  Need(e.PEM_read_bio_RSA_PUBKEY, "PEM_read_bio_RSA_PUBKEY");
}

const EVP_MD* RSADigest(TvxrHTTP_JWT_Algorithm alg)
{
  // The digest getter is chosen before the check, but the check raises for any non-RS algorithm
  // before md is used.
  auto md = alg == jwtRS256   ? OpenSSL.EVP_sha256
            : alg == jwtRS384 ? OpenSSL.EVP_sha384
            : alg == jwtRS512 ? OpenSSL.EVP_sha512
                              : nullptr;
  if (!IsJWTAlgorithmRS(alg)) throw Exception(texts::JWTUnsupportedSigningAlgorithm);
  Need(md, alg == jwtRS256 ? "EVP_sha256" : alg == jwtRS384 ? "EVP_sha384" : "EVP_sha512");
  return md();
}

// An EVP_MD_CTX, freed with the holder (EVP_MD_CTX_destroy on 1.0).
struct DigestContext {
  DigestContext()
  {
    // 1.0 has create and destroy; later versions have new and free. The destructor uses the same
    // pair.
    Legacy = OpenSSLLoadedAPIVersion() == OpenSSLAPI_1_0;
    if (Legacy) {
      Need(OpenSSL.EVP_MD_CTX_create, "EVP_MD_CTX_create");
      Need(OpenSSL.EVP_MD_CTX_destroy, "EVP_MD_CTX_destroy");
      Ctx = OpenSSL.EVP_MD_CTX_create();
    } else {
      Need(OpenSSL.EVP_MD_CTX_new, "EVP_MD_CTX_new");
      Need(OpenSSL.EVP_MD_CTX_free, "EVP_MD_CTX_free");
      Ctx = OpenSSL.EVP_MD_CTX_new();
    }
  }
  ~DigestContext()
  {
    if (Ctx == nullptr) return;
    if (Legacy) {
      OpenSSL.EVP_MD_CTX_destroy(Ctx);
    } else {
      OpenSSL.EVP_MD_CTX_free(Ctx);
    }
  }
  DigestContext(const DigestContext&) = delete;
  DigestContext& operator=(const DigestContext&) = delete;
  EVP_MD_CTX* Ctx = nullptr;
  bool Legacy = false;
};

}  // namespace

TBytes TvxrHTTP_JWT_RSA::Sign(TvxrHTTP_JWT_Algorithm alg, std::string_view aValue,
                              std::string_view aKey)
{
  if (!IsJWTAlgorithmRS(alg)) throw Exception(texts::JWTInvalidRSAAlgorithm);
  NeedRSA(Entries());
  // The private key is cached as an EVP_PKEY, so later signings with the same key text skip PEM
  // parsing.
  const auto key = FKeys->Get(TvxrJWTKeyKind::RSAPrivate, aKey, [&]() -> void* {
    Need(OpenSSL.PEM_read_bio_RSAPrivateKey, "PEM_read_bio_RSAPrivateKey");
    Need(OpenSSL.EVP_PKEY_new, "EVP_PKEY_new");
    Need(OpenSSL.EVP_PKEY_set1_RSA, "EVP_PKEY_set1_RSA");
    Need(OpenSSL.RSA_free, "RSA_free");
    RSA* rsa = nullptr;
    {
      KeyBIO bio(aKey);
      if (bio.Bio != nullptr)
        rsa = OpenSSL.PEM_read_bio_RSAPrivateKey(bio.Bio, nullptr, nullptr, nullptr);
    }
    if (rsa == nullptr) {
      ClearOpenSSLErrors();
      throw Exception(texts::JWTUnableToLoadPrivateKey);
    }
    EVP_PKEY* pkey = OpenSSL.EVP_PKEY_new();
    // set1 takes its own reference to the RSA key, so our reference is released right after,
    // whether or not the set worked.
    const bool set = pkey != nullptr && OpenSSL.EVP_PKEY_set1_RSA(pkey, rsa) == 1;
    OpenSSL.RSA_free(rsa);
    if (!set) {
      if (pkey != nullptr) OpenSSL.EVP_PKEY_free(pkey);
      ClearOpenSSLErrors();
      throw Exception(texts::JWTUnableToExtractPrivateKey);
    }
    return pkey;
  });
  // The digest is resolved after the key, so a key error is raised before a missing digest getter.
  const EVP_MD* md = RSADigest(alg);
  Need(OpenSSL.EVP_DigestSignInit, "EVP_DigestSignInit");
  Need(OpenSSL.EVP_DigestSignFinal, "EVP_DigestSignFinal");
  Need(OpenSSL.EVP_DigestUpdate, "EVP_DigestUpdate");
  DigestContext ctx;
  auto* pkey = static_cast<EVP_PKEY*>(key->Object);
  if (ctx.Ctx == nullptr || OpenSSL.EVP_DigestSignInit(ctx.Ctx, nullptr, md, nullptr, pkey) != 1) {
    ClearOpenSSLErrors();
    throw Exception(texts::JWTUnableToInitContext);
  }
  if (OpenSSL.EVP_DigestUpdate(ctx.Ctx, aValue.data(), aValue.size()) != 1) {
    ClearOpenSSLErrors();
    throw Exception(texts::JWTUnableToUpdateContext);
  }
  size_t length = 0;
  TBytes signature;
  // The first call with a null buffer gives the largest length. The second writes the signature
  // and the real length, which the final resize keeps.
  if (OpenSSL.EVP_DigestSignFinal(ctx.Ctx, nullptr, &length) == 1) {
    signature.resize(length);
    if (OpenSSL.EVP_DigestSignFinal(ctx.Ctx, signature.data(), &length) == 1) {
      signature.resize(length);
      return signature;
    }
  }
  ClearOpenSSLErrors();
  // Any failure in the final step raises this text.
  throw Exception(texts::JWTUnsupportedSigningAlgorithm);
}

bool TvxrHTTP_JWT_RSA::Validate(TvxrHTTP_JWT_Algorithm alg, std::string_view aHeader,
                                std::string_view aPayload, std::string_view aSignature,
                                std::string_view aKey)
{
  if (!IsJWTAlgorithmRS(alg)) throw Exception(texts::JWTInvalidRSAAlgorithm);
  const JWTEntryPoints e = Entries();
  NeedRSA(e);
  const auto key = FKeys->Get(TvxrJWTKeyKind::RSAPublic, aKey, [&]() -> void* {
    std::string_view text = aKey;
    while (!text.empty() && std::strchr(" \t\r\n", text.front()) != nullptr) text.remove_prefix(1);
    // A PKCS#1 "RSA PUBLIC KEY" block needs its own reader. Any other text is read as a
    // SubjectPublicKeyInfo key.
    const bool pkcs1 = text.substr(0, 30) == "-----BEGIN RSA PUBLIC KEY-----";
    if (pkcs1) Need(OpenSSL.PEM_read_bio_RSAPublicKey, "PEM_read_bio_RSAPublicKey");
    RSA* rsa = nullptr;
    {
      KeyBIO bio(aKey);
      if (bio.Bio != nullptr) {
        rsa = pkcs1 ? OpenSSL.PEM_read_bio_RSAPublicKey(bio.Bio, nullptr, nullptr, nullptr)
                    : e.PEM_read_bio_RSA_PUBKEY(bio.Bio, nullptr, nullptr, nullptr);
      }
    }
    if (rsa == nullptr) {
      ClearOpenSSLErrors();
      throw Exception(texts::JWTCannotLoadPublicKey);
    }
    return rsa;
  });
  const std::string input = SigningInput(aHeader, aPayload);
  const auto* in = reinterpret_cast<const unsigned char*>(input.data());
  // 64 octets hold the largest digest, SHA-512.
  unsigned char digest[64];
  unsigned int digestLength = 0;
  int nid = 0;
  switch (alg) {
    case jwtRS256:
      e.SHA256(in, input.size(), digest);
      digestLength = 32;
      nid = NID_sha256;
      break;
    case jwtRS384:
      e.SHA384(in, input.size(), digest);
      digestLength = 48;
      nid = NID_sha384;
      break;
    // RS512 arrives here; any non-RS algorithm was refused at the top.
    default:
      e.SHA512(in, input.size(), digest);
      digestLength = 64;
      nid = NID_sha512;
      break;
  }
  std::string signature;
  // An empty or malformed signature is false; only key and library problems raise.
  if (!Base64UrlDecodeStrict(aSignature, signature) || signature.empty()) return false;
  const bool valid = e.RSA_verify(nid, digest, digestLength,
                                  reinterpret_cast<const unsigned char*>(signature.data()),
                                  static_cast<unsigned int>(signature.size()),
                                  static_cast<RSA*>(key->Object)) == 1;
  // A failed check clears OpenSSL's error queue, so the next TLS call does not find the error.
  if (!valid) ClearOpenSSLErrors();
  return valid;
}

TBytes TvxrHTTP_JWT_RSA::SignRSA256(const TBytes& aValue, const TBytes& aKey)
{
  return Sign(jwtRS256, AsText(aValue), AsText(aKey));
}
TBytes TvxrHTTP_JWT_RSA::SignRSA384(const TBytes& aValue, const TBytes& aKey)
{
  return Sign(jwtRS384, AsText(aValue), AsText(aKey));
}
TBytes TvxrHTTP_JWT_RSA::SignRSA512(const TBytes& aValue, const TBytes& aKey)
{
  return Sign(jwtRS512, AsText(aValue), AsText(aKey));
}
bool TvxrHTTP_JWT_RSA::ValidateRSA256(const std::string& aHeader, const std::string& aPayload,
                                      const std::string& aSignature, const std::string& aPublicKey)
{
  return Validate(jwtRS256, aHeader, aPayload, aSignature, aPublicKey);
}
bool TvxrHTTP_JWT_RSA::ValidateRSA384(const std::string& aHeader, const std::string& aPayload,
                                      const std::string& aSignature, const std::string& aPublicKey)
{
  return Validate(jwtRS384, aHeader, aPayload, aSignature, aPublicKey);
}
bool TvxrHTTP_JWT_RSA::ValidateRSA512(const std::string& aHeader, const std::string& aPayload,
                                      const std::string& aSignature, const std::string& aPublicKey)
{
  return Validate(jwtRS512, aHeader, aPayload, aSignature, aPublicKey);
}

// ---------------------------------------------------------------------------------------------
// ECDSA

namespace {

void NeedES(const JWTEntryPoints& e)
{
  Need(e.ECDSA_do_sign, "ECDSA_do_sign");
  Need(e.ECDSA_SIG_free, "ECDSA_SIG_free");
  Need(e.BN_num_bits, "BN_num_bits");
  Need(e.BN_bn2bin, "BN_bn2bin");
  Need(e.BN_bin2bn, "BN_bin2bn");
  Need(e.ECDSA_do_verify, "ECDSA_do_verify");
  Need(e.EC_KEY_free, "EC_KEY_free");
  Need(e.ECDSA_SIG_new, "ECDSA_SIG_new");
  Need(e.EC_KEY_get0_group, "EC_KEY_get0_group");
  Need(e.EC_GROUP_get_curve_name, "EC_GROUP_get_curve_name");
  // get0, set0 and BN_free are needed only after 1.0, where ECDSA_SIG is opaque.
  if (OpenSSLLoadedAPIVersion() != OpenSSLAPI_1_0) {
    Need(e.ECDSA_SIG_get0, "ECDSA_SIG_get0");
    Need(e.ECDSA_SIG_set0, "ECDSA_SIG_set0");
    Need(e.BN_free, "BN_free");
  }
}

// The EC key of a PEM key, checked to lie on the algorithm's curve; the EVP_PKEY is freed.
EC_KEY* ECKeyOf(const JWTEntryPoints& e, EVP_PKEY* pkey, TvxrHTTP_JWT_Algorithm alg,
                const char* noKeyText)
{
  Need(OpenSSL.EVP_PKEY_get1_EC_KEY, "EVP_PKEY_get1_EC_KEY");
  EC_KEY* ec = OpenSSL.EVP_PKEY_get1_EC_KEY(pkey);
  // get1 takes its own reference to the EC key, so the EVP_PKEY is freed at once and only the EC
  // key stays.
  OpenSSL.EVP_PKEY_free(pkey);
  if (ec == nullptr) {
    ClearOpenSSLErrors();
    throw Exception(noKeyText);
  }
  const EC_GROUP* group = e.EC_KEY_get0_group(ec);
  // The key's curve must match the algorithm, P-256 for ES256, P-384 for ES384 and P-521 for
  // ES512. Any other key raises.
  if (group == nullptr || e.EC_GROUP_get_curve_name(group) != CurveOf(alg)) {
    e.EC_KEY_free(ec);
    throw Exception(rtl::Format(texts::JWTKeyNotOnCurve, JWTAlgorithmToText(alg).c_str()));
  }
  return ec;
}

TBytes ESDigest(TvxrHTTP_JWT_Algorithm alg, std::string_view value)
{
  const TBytes bytes(value.begin(), value.end());
  return alg == jwtES256   ? DigestSHA256(bytes)
         : alg == jwtES384 ? DigestSHA384(bytes)
                           : DigestSHA512(bytes);
}

// An ECDSA_SIG freed with the holder.
struct ECSignature {
  // The signature keeps a reference to the entry points. The callers declare their copy before the
  // signature, so it outlives it.
  ECSignature(const JWTEntryPoints& e, ECDSA_SIG* sig) : E(e), Sig(sig) {}
  ~ECSignature()
  {
    if (Sig != nullptr) E.ECDSA_SIG_free(Sig);
  }
  ECSignature(const ECSignature&) = delete;
  ECSignature& operator=(const ECSignature&) = delete;
  const JWTEntryPoints& E;
  ECDSA_SIG* Sig;
};

}  // namespace

TBytes TvxrHTTP_JWT_ES::Sign(TvxrHTTP_JWT_Algorithm alg, std::string_view aValue,
                             std::string_view aKey)
{
  if (!IsJWTAlgorithmES(alg)) throw Exception(texts::JWTInvalidESAlgorithm);
  const JWTEntryPoints e = Entries();
  NeedES(e);
  // The PEM private key is reduced to a cached EC key checked against the algorithm's curve.
  const auto key = FKeys->Get(TvxrJWTKeyKind::ECPrivate, aKey, [&]() -> void* {
    Need(OpenSSL.PEM_read_bio_PrivateKey, "PEM_read_bio_PrivateKey");
    EVP_PKEY* pkey = nullptr;
    {
      KeyBIO bio(aKey);
      if (bio.Bio != nullptr)
        pkey = OpenSSL.PEM_read_bio_PrivateKey(bio.Bio, nullptr, nullptr, nullptr);
    }
    if (pkey == nullptr) {
      ClearOpenSSLErrors();
      throw Exception(texts::JWTUnableToLoadPrivateKey);
    }
    return ECKeyOf(e, pkey, alg, texts::JWTUnableToGetECKey);
  });
  const TBytes digest = ESDigest(alg, aValue);
  // The digest, not the signing input, is signed.
  ECSignature sig(e, e.ECDSA_do_sign(digest.data(), static_cast<int>(digest.size()),
                                     static_cast<EC_KEY*>(key->Object)));
  if (sig.Sig == nullptr) {
    ClearOpenSSLErrors();
    throw Exception(texts::JWTUnableToSignECDSA);
  }
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  // From 1.1 on, r and s are read with get0; on 1.0 they are read straight from the struct.
  if (e.ECDSA_SIG_get0 != nullptr && OpenSSLLoadedAPIVersion() != OpenSSLAPI_1_0) {
    e.ECDSA_SIG_get0(sig.Sig, &r, &s);
  } else {
    r = reinterpret_cast<ECDSASig1_0*>(sig.Sig)->r;
    s = reinterpret_cast<ECDSASig1_0*>(sig.Sig)->s;
  }
  const size_t half = ESHalf(alg);
  // The JWS form is R followed by S, big-endian, each left-padded with zeros to its fixed half.
  // For ES256 the output is 64 octets, and an R of 31 octets is written from offset 1.
  TBytes out(half * 2, 0);
  // BN_num_bits rounded up to whole octets gives each number's length: 255 bits give 32.
  const size_t rLength = static_cast<size_t>(e.BN_num_bits(r) + 7) / 8;
  const size_t sLength = static_cast<size_t>(e.BN_num_bits(s) + 7) / 8;
  // The key lies on the algorithm's curve, so R and S fit their halves.
  if (rLength > half || sLength > half) throw Exception(texts::JWTUnableToSignECDSA);
  // Writing at the end of each half leaves the zeros in front of the number.
  e.BN_bn2bin(r, out.data() + half - rLength);
  e.BN_bn2bin(s, out.data() + out.size() - sLength);
  return out;
}

bool TvxrHTTP_JWT_ES::Validate(TvxrHTTP_JWT_Algorithm alg, std::string_view aHeader,
                               std::string_view aPayload, std::string_view aSignature,
                               std::string_view aKey)
{
  if (!IsJWTAlgorithmES(alg)) throw Exception(texts::JWTInvalidESAlgorithm);
  const JWTEntryPoints e = Entries();
  Need(e.PEM_read_bio_PUBKEY, "PEM_read_bio_PUBKEY");
  NeedES(e);
  // Public keys are cached under their own kind, so the same text used as a private key is a
  // different entry.
  const auto key = FKeys->Get(TvxrJWTKeyKind::ECPublic, aKey, [&]() -> void* {
    EVP_PKEY* pkey = nullptr;
    {
      KeyBIO bio(aKey);
      if (bio.Bio != nullptr) pkey = e.PEM_read_bio_PUBKEY(bio.Bio, nullptr, nullptr, nullptr);
    }
    if (pkey == nullptr) {
      ClearOpenSSLErrors();
      throw Exception(texts::JWTCannotLoadPublicKey);
    }
    return ECKeyOf(e, pkey, alg, texts::JWTCannotGetECKey);
  });
  std::string signature;
  const size_t half = ESHalf(alg);
  // The signature must be exactly two halves: 64, 96 or 132 octets.
  if (!Base64UrlDecodeStrict(aSignature, signature) || signature.size() != half * 2) return false;
  const auto* raw = reinterpret_cast<const unsigned char*>(signature.data());
  // A failed allocation raises rather than returning false.
  ECSignature sig(e, e.ECDSA_SIG_new());
  if (sig.Sig == nullptr) throw Exception(texts::JWTUnableToSignECDSA);
  if (OpenSSLLoadedAPIVersion() == OpenSSLAPI_1_0) {
    auto* parts = reinterpret_cast<ECDSASig1_0*>(sig.Sig);
    // On 1.0 the numbers are read into the r and s the new signature already holds.
    if (e.BN_bin2bn(raw, static_cast<int>(half), parts->r) == nullptr ||
        e.BN_bin2bn(raw + half, static_cast<int>(half), parts->s) == nullptr) {
      ClearOpenSSLErrors();
      return false;
    }
  } else {
    BIGNUM* r = e.BN_bin2bn(raw, static_cast<int>(half), nullptr);
    BIGNUM* s = e.BN_bin2bn(raw + half, static_cast<int>(half), nullptr);
    // On success set0 takes ownership of r and s. On failure they are freed here, since the
    // signature does not own them.
    if (r == nullptr || s == nullptr || e.ECDSA_SIG_set0(sig.Sig, r, s) != 1) {
      if (r != nullptr) e.BN_free(r);
      if (s != nullptr) e.BN_free(s);
      ClearOpenSSLErrors();
      return false;
    }
  }
  // The digest of "header.payload" is what gets verified, the same input Sign hashes.
  const TBytes digest = ESDigest(alg, SigningInput(aHeader, aPayload));
  const bool valid = e.ECDSA_do_verify(digest.data(), static_cast<int>(digest.size()), sig.Sig,
                                       static_cast<EC_KEY*>(key->Object)) == 1;
  if (!valid) ClearOpenSSLErrors();
  return valid;
}

TBytes TvxrHTTP_JWT_ES::SignES256(const TBytes& aValue, const TBytes& aKey)
{
  return Sign(jwtES256, AsText(aValue), AsText(aKey));
}
TBytes TvxrHTTP_JWT_ES::SignES384(const TBytes& aValue, const TBytes& aKey)
{
  return Sign(jwtES384, AsText(aValue), AsText(aKey));
}
TBytes TvxrHTTP_JWT_ES::SignES512(const TBytes& aValue, const TBytes& aKey)
{
  return Sign(jwtES512, AsText(aValue), AsText(aKey));
}
bool TvxrHTTP_JWT_ES::ValidateES256(const std::string& aHeader, const std::string& aPayload,
                                    const std::string& aSignature, const std::string& aPublicKey)
{
  return Validate(jwtES256, aHeader, aPayload, aSignature, aPublicKey);
}
bool TvxrHTTP_JWT_ES::ValidateES384(const std::string& aHeader, const std::string& aPayload,
                                    const std::string& aSignature, const std::string& aPublicKey)
{
  return Validate(jwtES384, aHeader, aPayload, aSignature, aPublicKey);
}
bool TvxrHTTP_JWT_ES::ValidateES512(const std::string& aHeader, const std::string& aPayload,
                                    const std::string& aSignature, const std::string& aPublicKey)
{
  return Validate(jwtES512, aHeader, aPayload, aSignature, aPublicKey);
}

}  // namespace ferrowire
