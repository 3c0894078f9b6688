/*
 * Loads OpenSSL once per process and gives read-only views of certificates and of a session's
 * cipher. EnsureOpenSSLLoaded and ReleaseOpenSSL share one LoadState and are serialised by the
 * lock of its Loaded flag. On the 1.0 API a load also runs the library's own start-up and installs
 * a lock table that LockingCallback serves. The certificate views read each field through
 * OpenSSL's accessors when the loaded API is not 1.0, and through the 1.0 structure layout
 * otherwise. Bytes leave as lower-case hexadecimal pairs joined by ':', and validity times go from
 * ASN.1 text through UTC to local time.
 */
#include "lib/transport/vxrIdSSLOpenSSL.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/rtl/Text.h"

namespace ferrowire {

namespace {

// CRYPTO_LOCK of the 1.0 locking scheme: the lock is entered when this bit of the mode is set.
constexpr int kCryptoLock = 1;

using TIdLockTable = TvxrThreadList<std::shared_ptr<TIdCriticalSection>>;

// What a load makes, guarded by the loaded flag's lock. The objects live as long as the process,
// so that a caller that comes late (a digest in a destructor) never meets them freed.
struct LoadState {
  // Its own lock serialises loads and releases; its value is true only after a load has completed.
  TIdThreadSafeBoolean Loaded;
  // One lock per TIdOpenSSLCallbackLock kind, indexed by the enum value; null until the first load
  // and after a release.
  std::atomic<TIdCriticalSection*> CallbackLocks[3] = {};
  // Set only on the 1.0 API: one lock per CRYPTO_num_locks entry, looked up by LockingCallback.
  std::atomic<TIdLockTable*> LockTable{nullptr};
  // Stays 0 on the 1.0 API.
  std::atomic<uint32_t> VersionNumber{0};
};

LoadState& State()
{
  // The state is never deleted, so a caller that runs during static destruction still finds it.
  static LoadState* state = new LoadState;
  return *state;
}

// OpenSSL 1.0 calls this with (mode, lock number, file, line). A lock number the table does
// not hold never comes from a library that asked CRYPTO_num_locks; the process ends there, as
// an exception cannot travel through OpenSSL's frames.
// OpenSSL 1.0 takes and gives back its locks through this one entry: the lock analysis cannot
// follow a mode flag.
void LockingCallback(int mode, int n, const char* /*file*/,
                     int /*line*/) FERROWIRE_NO_THREAD_SAFETY_ANALYSIS
{
  TIdCriticalSection* lock = nullptr;
  // The table's list lock is held only for the lookup and is released before the OpenSSL lock is
  // taken or given back.
  if (TIdLockTable* table = State().LockTable.load()) {
    std::vector<std::shared_ptr<TIdCriticalSection>>& list = table->LockList();
    // A negative n, or one at or past the list size, leaves lock null. For example, with 4 locks
    // only 0 to 3 are found.
    if (n >= 0 && static_cast<size_t>(n) < list.size()) lock = list[static_cast<size_t>(n)].get();
    table->UnlockList();
  }
  if (lock == nullptr) {
    std::fprintf(stderr, "%s\n", IdSSLOpenSSLTexts::AssertionFailure);
    std::abort();
  }
  // Any mode with the lock bit set acquires. Every other mode releases, so each release must
  // follow an acquire of the same n.
  if ((mode & kCryptoLock) != 0) {
    lock->Acquire();
  } else {
    lock->Release();
  }
}

void CreateCallbackLocks(LoadState& s)
{
  // The slots are overwritten without freeing, so callers first check that slot 0 is null.
  for (auto& lock : s.CallbackLocks) lock = new TIdCriticalSection;
}

void FreeCallbackLocks(LoadState& s)
{
  // exchange leaves each slot null, so the next load's null check creates them again.
  for (auto& lock : s.CallbackLocks) delete lock.exchange(nullptr);
}

// Start-up: the loader module first (so that its shut-down runs after this one's), then the
// loaded flag. Shut-down releases OpenSSL.
struct OpenSSLUnit {
  OpenSSLUnit()
  {
    detail::StartIdSSLOpenSSLHeaders();
    State();
  }
  // Runs at static destruction. It takes the Loaded lock, so it waits for a load that is in
  // progress.
  ~OpenSSLUnit() { ReleaseOpenSSL(); }
};

OpenSSLUnit& StartOpenSSLUnit()
{
  static OpenSSLUnit unit;
  return unit;
}

// Bound during namespace-scope dynamic initialisation, so the unit starts when this translation
// unit is initialised rather than on first use.
[[maybe_unused]] OpenSSLUnit& gOpenSSLStarted = StartOpenSSLUnit();

}  // namespace

bool EnsureOpenSSLLoaded()
{
  LoadState& s = State();
  // Held across the whole load, so concurrent callers block here and then see Loaded true.
  std::lock_guard guard(s.Loaded);
  if (s.Loaded.GetValue()) return true;
  // Returns with Loaded still false, so the next call tries again.
  if (!LoadOpenSSLEntryPoints()) return false;
  // The newer APIs get no start-up calls and no lock table: only the callback locks and the
  // version number are set.
  if (OpenSSLLoadedAPIVersion() != OpenSSLAPI_1_0) {
    if (s.CallbackLocks[0].load() == nullptr) CreateCallbackLocks(s);
    s.VersionNumber = static_cast<uint32_t>(OpenSSL.OpenSSL_version_num());
  } else {
    OpenSSL.OpenSSL_add_all_ciphers();
    OpenSSL.OpenSSL_add_all_digests();
    RAND_screen();
    OpenSSL.SSL_load_error_strings();
    // Returns with Loaded false. The start-up calls before this one run again on the next attempt.
    if (OpenSSL.SSL_library_init() <= 0) return false;
    // The null checks make a retry after a partial load reuse the locks and table it already made
    // instead of making them twice.
    if (s.CallbackLocks[0].load() == nullptr) CreateCallbackLocks(s);
    if (s.LockTable.load() == nullptr) {
      auto* table = new TIdLockTable;
      std::vector<std::shared_ptr<TIdCriticalSection>>& list = table->LockList();
      // The table holds as many locks as the library reports, which is the range that
      // LockingCallback checks.
      const int count = OpenSSL.CRYPTO_num_locks();
      for (int i = 0; i < count; ++i) list.push_back(std::make_shared<TIdCriticalSection>());
      table->UnlockList();
      // Stored only after the list is filled.
      s.LockTable = table;
    }
    // Installed after the table is stored, so a callback made from here on finds its lock.
    OpenSSL.CRYPTO_set_locking_callback(LockingCallback);
  }
  s.Loaded.SetValue(true);
  return true;
}

void ReleaseOpenSSL()
{
  LoadState& s = State();
  std::lock_guard guard(s.Loaded);
  // Checked because the entry points may never have been resolved. The callback is cleared before
  // the libraries are unloaded and before the lock table is freed.
  if (OpenSSL.CRYPTO_set_locking_callback != nullptr) OpenSSL.CRYPTO_set_locking_callback(nullptr);
  RAND_cleanup();
  UnloadOpenSSLLibraries();
  FreeCallbackLocks(s);
  if (TIdLockTable* table = s.LockTable.exchange(nullptr)) {
    table->LockList().clear();
    table->UnlockList();
    delete table;
  }
  s.VersionNumber = 0;
  s.Loaded.SetValue(false);
}

uint32_t OpenSSLLibraryVersionNumber()
{
  return State().VersionNumber.load();
}

TIdCriticalSection* OpenSSLCallbackLock(TIdOpenSSLCallbackLock which)
{
  return State().CallbackLocks[which].load();
}

std::string TLSTextWithPeer(const std::string& aText, const std::string& aIP, uint16_t aPort)
{
  // An address containing ':' is bracketed: ("::1", 443) gives " Peer [::1]:443".
  const std::string peer = " Peer " + (aIP.find(':') != std::string::npos ? "[" + aIP + "]" : aIP) +
                           ":" + std::to_string(aPort);
  const size_t cause = aText.find(": ");
  if (cause == std::string::npos) return aText + peer;
  return aText.substr(0, cause) + peer + aText.substr(cause);
}

std::string OpenSSLCouldNotLoadText()
{
  std::string text = IdSSLOpenSSLTexts::CouldNotLoadSSLLibrary;
  const std::string failed = OpenSSLFailedToLoad();
  // The path, version and failed list are added only when OpenSSLFailedToLoad returns a non-empty
  // text.
  if (!failed.empty()) {
    text += " ***PATH*** " + GetOpenSSLLibraryPath();
    text += " ***VERSION*** " + GetOpenSSLVersionText();
    text += " ***METHODS*** " + failed;
  }
  return text;
}

// ---------------------------------------------------------------------------------------------
// Reading certificates

namespace {

// The 1.0 library's certificate structure, the only way to its version, validity and signature
// there (later generations made it opaque and offer accessors).
struct X509_VAL_1_0 {
  ASN1_TIME* NotBefore;
  ASN1_TIME* NotAfter;
};
struct X509_CINF_1_0 {
  ASN1_INTEGER* Version;
  ASN1_INTEGER* SerialNumber;
  X509_ALGOR* Signature;
  X509_NAME* Issuer;
  X509_VAL_1_0* Validity;
};
struct X509_ALGOR_1_0 {
  ASN1_OBJECT* Algorithm;
  ASN1_TYPE* Parameter;
};
// Fields follow the 1.0 declaration order, because Layout10 reinterprets an X509 through these
// structures; a change of order would misread every 1.0 field.
struct X509_1_0 {
  X509_CINF_1_0* CertInfo;
  X509_ALGOR_1_0* SigAlg;
  ASN1_BIT_STRING* Signature;
};

bool UsesAccessors()
{
  return OpenSSLLoadedAPIVersion() != OpenSSLAPI_1_0;
}

const X509_1_0* Layout10(const X509* x)
{
  // Meaningful only while UsesAccessors() is false, and each caller checks that first.
  return reinterpret_cast<const X509_1_0*>(x);
}

// The bytes of an ASN.1 string, by the lengths OpenSSL gives.
std::string_view Asn1Bytes(const ASN1_STRING* s)
{
  if (s == nullptr) return {};
  int length = 0;
  const unsigned char* data = nullptr;
  // When either accessor is unresolved, the string's fields are read directly.
  if (UsesAccessors() && OpenSSL.ASN1_STRING_length != nullptr &&
      OpenSSL.ASN1_STRING_get0_data != nullptr) {
    length = OpenSSL.ASN1_STRING_length(s);
    data = OpenSSL.ASN1_STRING_get0_data(s);
  } else {
    length = s->length;
    data = s->data;
  }
  // A null buffer or a non-positive length gives an empty view, so a negative int never turns into
  // a huge size_t.
  if (data == nullptr || length <= 0) return {};
  return std::string_view(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
}

int Asn1Type(const ASN1_STRING* s)
{
  if (UsesAccessors() && OpenSSL.ASN1_STRING_type != nullptr) return OpenSSL.ASN1_STRING_type(s);
  return s->type;
}

std::string HexJoined(std::string_view bytes)
{
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  // Reserves three characters per byte for two digits and a separator; bytes FF 00 give "ff:00".
  text.reserve(bytes.size() * 3);
  for (const char c : bytes) {
    if (!text.empty()) text += ':';
    const auto b = static_cast<uint8_t>(c);
    text += kDigits[b >> 4];
    text += kDigits[b & 0x0F];
  }
  return text;
}

using DigestConstructor = const EVP_MD* (*)();

TIdSSLEVP_MD DigestOf(X509* x, DigestConstructor constructor)
{
  TIdSSLEVP_MD digest;
  if (x == nullptr || constructor == nullptr) return digest;
  unsigned int length = 0;
  // X509_digest writes into the 64-byte MD array. The length is clamped to that array.
  if (OpenSSL.X509_digest(x, constructor(), digest.MD, &length) == 1) {
    digest.Length = std::min<unsigned int>(length, sizeof(digest.MD));
  } else {
    // A failure resets to the zero value, so the text form is empty.
    digest = TIdSSLEVP_MD{};
  }
  return digest;
}

bool IsLeapYear(int year)
{
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int DaysInMonth(int year, int month)
{
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // In ASN1TimeTextToUTC the month range check comes first in the same condition, so the index
  // stays inside the table. February has 29 days in 2000 and 28 in 1900.
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

std::tm ValidityTime(const ASN1_TIME* time)
{
  std::tm none{};
  if (time == nullptr) return none;
  std::tm utc{};
  // GeneralizedTime is read with a four-digit year; every other type is read as UTCTime.
  if (!ASN1TimeTextToUTC(Asn1Bytes(time), Asn1Type(time) == V_ASN1_GENERALIZEDTIME, utc)) {
    return none;
  }
  // timegm reads the fields as UTC, and localtime_r then expresses that instant in the machine's
  // local time.
  const time_t seconds = ::timegm(&utc);
  std::tm local{};
  if (::localtime_r(&seconds, &local) == nullptr) return none;
  return local;
}

}  // namespace

bool ASN1TimeTextToUTC(std::string_view text, bool generalized, std::tm& utc)
{
  const size_t digits = generalized ? 14 : 12;
  if (text.size() < digits) return false;
  int values[7] = {};
  size_t at = 0;
  auto take = [&](size_t width) {
    int value = 0;
    for (size_t i = 0; i < width; ++i) {
      // The size check above guarantees that each index read here is inside text.
      const char c = text[at++];
      if (c < '0' || c > '9') return -1;
      value = value * 10 + (c - '0');
    }
    return value;
  };
  int year = take(generalized ? 4 : 2);
  if (year < 0) return false;
  if (!generalized) {
    // A two-digit year 49 becomes 1949 and then 2049; 50 stays 1950.
    year += 1900;
    if (year < 1950) year += 100;
  }
  // Slot 0 is unused; slots 1 to 5 hold month, day, hour, minute and second.
  for (int i = 1; i < 6; ++i) {
    values[i] = take(2);
    if (values[i] < 0) return false;
  }
  const int month = values[1], day = values[2], hour = values[3], minute = values[4],
            second = values[5];
  // take returns either -1, already rejected, or a non-negative value, so only upper bounds are
  // needed for hour, minute and second. A second of 60 is refused.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return false;
  }
  // Cleared first, so the fields not set here, such as the weekday and the DST flag, are zero.
  utc = std::tm{};
  utc.tm_year = year - 1900;
  utc.tm_mon = month - 1;
  utc.tm_mday = day;
  utc.tm_hour = hour;
  utc.tm_min = minute;
  utc.tm_sec = second;
  return true;
}

std::string DigestAsString(const TIdSSLEVP_MD& digest)
{
  const size_t length = std::min<size_t>(digest.Length, sizeof(digest.MD));
  return HexJoined(std::string_view(reinterpret_cast<const char*>(digest.MD), length));
}

// TIdX509Name -----------------------------------------------------------------------------------

uint32_t TIdX509Name::Hash() const
{
  if (fX509Name == nullptr) return 0;
  // On 3.0 X509_NAME_hash is called with four arguments; on the other APIs the same slot is
  // reinterpreted as a one-argument function.
  if (OpenSSLLoadedAPIVersion() == OpenSSLAPI_3_0) {
    return static_cast<uint32_t>(OpenSSL.X509_NAME_hash(fX509Name, nullptr, nullptr, nullptr));
  }
  using NameHash = unsigned long (*)(X509_NAME*);
  return static_cast<uint32_t>(OpenSSLSlotAs<NameHash>(OpenSSL.X509_NAME_hash)(fX509Name));
}

std::string TIdX509Name::HashAsString() const
{
  // Zero-padded to eight digits: 0x1a2b gives "00001a2b".
  return rtl::Format("%.8x", Hash());
}

std::string TIdX509Name::OneLine() const
{
  if (fX509Name == nullptr) return {};
  // One byte more than 2048 and zero-filled; strnlen bounds the length by the buffer size.
  char buffer[2049] = {};
  if (OpenSSL.X509_NAME_oneline(fX509Name, buffer, sizeof(buffer)) == nullptr) return {};
  return std::string(buffer, ::strnlen(buffer, sizeof(buffer)));
}

// TIdX509Fingerprints ---------------------------------------------------------------------------

TIdSSLEVP_MD TIdX509Fingerprints::MD5() const
{
  CheckFIPSAlgorithm("MD5");
  return DigestOf(FX509, OpenSSL.EVP_md5);
}
std::string TIdX509Fingerprints::MD5AsString() const
{
  return DigestAsString(MD5());
}
TIdSSLEVP_MD TIdX509Fingerprints::SHA1() const
{
  return DigestOf(FX509, OpenSSL.EVP_sha1);
}
std::string TIdX509Fingerprints::SHA1AsString() const
{
  return DigestAsString(SHA1());
}
TIdSSLEVP_MD TIdX509Fingerprints::SHA224() const
{
  return DigestOf(FX509, OpenSSL.EVP_sha224);
}
std::string TIdX509Fingerprints::SHA224AsString() const
{
  return DigestAsString(SHA224());
}
TIdSSLEVP_MD TIdX509Fingerprints::SHA256() const
{
  return DigestOf(FX509, OpenSSL.EVP_sha256);
}
std::string TIdX509Fingerprints::SHA256AsString() const
{
  return DigestAsString(SHA256());
}
TIdSSLEVP_MD TIdX509Fingerprints::SHA384() const
{
  return DigestOf(FX509, OpenSSL.EVP_sha384);
}
std::string TIdX509Fingerprints::SHA384AsString() const
{
  return DigestAsString(SHA384());
}
TIdSSLEVP_MD TIdX509Fingerprints::SHA512() const
{
  return DigestOf(FX509, OpenSSL.EVP_sha512);
}
std::string TIdX509Fingerprints::SHA512AsString() const
{
  return DigestAsString(SHA512());
}

// TIdX509SigInfo --------------------------------------------------------------------------------

std::string TIdX509SigInfo::Signature() const
{
  if (FX509 == nullptr) return {};
  const ASN1_BIT_STRING* signature = nullptr;
  // With accessors in use but X509_get0_signature unresolved, signature stays null and the text is
  // empty.
  if (UsesAccessors() && OpenSSL.X509_get0_signature != nullptr) {
    OpenSSL.X509_get0_signature(&signature, nullptr, FX509);
  } else if (!UsesAccessors()) {
    signature = Layout10(FX509)->Signature;
  }
  return HexJoined(Asn1Bytes(signature));
}

int TIdX509SigInfo::SigType() const
{
  if (FX509 == nullptr) return NID_undef;
  if (UsesAccessors()) {
    return OpenSSL.X509_get_signature_nid != nullptr ? OpenSSL.X509_get_signature_nid(FX509)
                                                     : NID_undef;
  }
  const X509_ALGOR_1_0* algorithm = Layout10(FX509)->SigAlg;
  // NID_undef when the 1.0 structure holds no algorithm.
  return algorithm != nullptr ? OpenSSL.OBJ_obj2nid(algorithm->Algorithm) : NID_undef;
}

std::string TIdX509SigInfo::SigTypeAsString() const
{
  if (FX509 == nullptr) return {};
  // A NID with no long name gives an empty text.
  const char* name = OpenSSL.OBJ_nid2ln(SigType());
  return name != nullptr ? name : "";
}

// TIdX509 ---------------------------------------------------------------------------------------

TIdX509::TIdX509(X509* aX509, bool aCanFreeX509)
    : FFingerprints(std::make_unique<TIdX509Fingerprints>(aX509)),
      FSigInfo(std::make_unique<TIdX509SigInfo>(aX509)),
      FCanFreeX509(aCanFreeX509),
      FX509(aX509)
{}

// The sub-views are dropped before the certificate can be freed, because they hold pointers into
// it.
TIdX509::~TIdX509()
{
  FDisplayInfo.reset();
  FSubject.reset();
  FIssuer.reset();
  FFingerprints.reset();
  FSigInfo.reset();
  if (FCanFreeX509 && FX509 != nullptr) OpenSSL.X509_free(FX509);
}

long TIdX509::Version() const
{
  if (FX509 == nullptr) return 0;
  if (UsesAccessors()) {
    return OpenSSL.X509_get_version != nullptr ? OpenSSL.X509_get_version(FX509) : 0;
  }
  const X509_CINF_1_0* info = Layout10(FX509)->CertInfo;
  // The raw field, so a version 1 certificate gives 0, the same as an absent field.
  return info != nullptr && info->Version != nullptr ? OpenSSL.ASN1_INTEGER_get(info->Version) : 0;
}

TIdSSLEVP_MD TIdX509::Fingerprint() const
{
  return DigestOf(FX509, OpenSSL.EVP_md5);
}

std::string TIdX509::FingerprintAsString() const
{
  return DigestAsString(Fingerprint());
}

TIdX509Name& TIdX509::Subject()
{
  if (!FSubject) {
    // Made on first call and kept, so the returned reference stays valid for the TIdX509's life.
    FSubject = std::make_unique<TIdX509Name>(FX509 != nullptr ? OpenSSL.X509_get_subject_name(FX509)
                                                              : nullptr);
  }
  return *FSubject;
}

TIdX509Name& TIdX509::Issuer()
{
  if (!FIssuer) {
    FIssuer = std::make_unique<TIdX509Name>(FX509 != nullptr ? OpenSSL.X509_get_issuer_name(FX509)
                                                             : nullptr);
  }
  return *FIssuer;
}

std::tm TIdX509::notBefore() const
{
  if (FX509 == nullptr) return std::tm{};
  if (UsesAccessors()) {
    // An unresolved accessor gives the all-zero tm, the same as an unreadable time.
    return OpenSSL.X509_get0_notBefore != nullptr ? ValidityTime(OpenSSL.X509_get0_notBefore(FX509))
                                                  : std::tm{};
  }
  const X509_CINF_1_0* info = Layout10(FX509)->CertInfo;
  return info != nullptr && info->Validity != nullptr ? ValidityTime(info->Validity->NotBefore)
                                                      : std::tm{};
}

std::tm TIdX509::notAfter() const
{
  if (FX509 == nullptr) return std::tm{};
  if (UsesAccessors()) {
    return OpenSSL.X509_get0_notAfter != nullptr ? ValidityTime(OpenSSL.X509_get0_notAfter(FX509))
                                                 : std::tm{};
  }
  const X509_CINF_1_0* info = Layout10(FX509)->CertInfo;
  return info != nullptr && info->Validity != nullptr ? ValidityTime(info->Validity->NotAfter)
                                                      : std::tm{};
}

std::string TIdX509::SerialNumber() const
{
  if (FX509 == nullptr) return {};
  // Only the integer's content bytes, with no DER tag or length.
  return HexJoined(Asn1Bytes(OpenSSL.X509_get_serialNumber(FX509)));
}

rtl::StringList& TIdX509::DisplayInfo()
{
  // Built once; later calls return the same list, even if it came out empty.
  if (!FDisplayInfo) {
    FDisplayInfo = std::make_unique<rtl::StringList>();
    if (FX509 != nullptr && OpenSSL.X509_print != nullptr) {
      BIO* bio = OpenSSL.BIO_new(OpenSSL.BIO_s_mem());
      if (bio != nullptr) {
        OpenSSL.X509_print(bio, FX509);
        char* data = nullptr;
        // The pointer refers to the BIO's own memory, so the text is copied into the list before
        // BIO_free.
        const long size = BIO_get_mem_data(bio, &data);
        if (data != nullptr && size > 0) {
          // X509_print's output is decoded as UTF-8 and set as the list's text.
          FDisplayInfo->SetText(UTF8BytesToText(TBytes(data, data + size)));
        }
        OpenSSL.BIO_free(bio);
      }
    }
  }
  return *FDisplayInfo;
}

// TIdSSLCipher ----------------------------------------------------------------------------------

std::string TIdSSLCipher::Description() const
{
  // Each accessor asks the session again, so it reports the cipher current at the time of the
  // call.
  const SSL_CIPHER* cipher = fSSL != nullptr ? OpenSSL.SSL_get_current_cipher(fSSL) : nullptr;
  if (cipher == nullptr) return {};
  char buffer[1024] = {};
  // The buffer is zero-filled and bounded by strnlen, as in OneLine.
  if (OpenSSL.SSL_CIPHER_description(cipher, buffer, sizeof(buffer)) == nullptr) return {};
  return std::string(buffer, ::strnlen(buffer, sizeof(buffer)));
}

std::string TIdSSLCipher::Name() const
{
  const SSL_CIPHER* cipher = fSSL != nullptr ? OpenSSL.SSL_get_current_cipher(fSSL) : nullptr;
  const char* name = cipher != nullptr ? OpenSSL.SSL_CIPHER_get_name(cipher) : nullptr;
  return name != nullptr ? name : "";
}

int TIdSSLCipher::Bits() const
{
  const SSL_CIPHER* cipher = fSSL != nullptr ? OpenSSL.SSL_get_current_cipher(fSSL) : nullptr;
  int bits = 0;
  // The out parameter receives the algorithm bits; the call's return value is discarded.
  if (cipher != nullptr) OpenSSL.SSL_CIPHER_get_bits(cipher, &bits);
  return bits;
}

std::string TIdSSLCipher::Version() const
{
  const SSL_CIPHER* cipher = fSSL != nullptr ? OpenSSL.SSL_get_current_cipher(fSSL) : nullptr;
  const char* version = cipher != nullptr ? OpenSSL.SSL_CIPHER_get_version(cipher) : nullptr;
  return version != nullptr ? version : "";
}

}  // namespace ferrowire
