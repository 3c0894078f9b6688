/*
 * Resolves the OpenSSL C API at run time by opening libcrypto and libssl of one generation (1.0,
 * 1.1 or 3.x) from the configured folder and filling the global OpenSSL table slot by slot with
 * dlsym, recording each required name it cannot find. The loader's handles, failed list and
 * version text sit behind one mutex, while gLoadedAPI tells every other routine which generation
 * the table holds; while nothing is loaded, the requested OpenSSLAPIVersion is reported instead.
 * On top of the table sit exception helpers that read OpenSSL's error queue, digest and HMAC
 * contexts used by the hash hooks, and small wrappers that turn OpenSSL macros into ctrl calls or
 * pick the call that suits the loaded generation. A static unit installs the hooks at start-up,
 * and their availability checks only pass once LoadOpenSSLEntryPoints has filled the table.
 */
#include "lib/transport/vxrIdSSLOpenSSLHeaders.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "lib/transport/vxrIdSSLOpenSSL.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/Text.h"

namespace ferrowire {

// The generation a load asks for; LoadOpenSSLEntryPoints reads it, and OpenSSLLoadedAPIVersion
// falls back to it while no generation is loaded.
std::atomic<uint8_t> OpenSSLAPIVersion{OpenSSLAPI_3_0};
// Each slot is null until a load finds its export; UnloadLocked and ResetOpenSSLEntryPoints
// value-initialize the whole table again.
TIdOpenSSLEntryPoints OpenSSL;

namespace {

// The loader's state. It lives as long as the process, so that nothing that runs late (a digest
// in a destructor) ever meets it freed.
struct LoaderState {
  std::mutex Lock;  // held by a load, an unload and the readers of the fields below
  // Required export names a load could not resolve, or the failed-to-load message for a library
  // file; empty means the last load completed.
  rtl::StringList Failed;
  // Set at the start of each load, before any file is opened, so it holds a generation name even
  // after a failed load.
  std::string VersionText;
  void* Crypto = nullptr;
  void* SSLLibrary = nullptr;
};

// The function-local static is initialized on first call and the object is never deleted, so any
// static initializer or destructor that reaches the loader finds it alive.
LoaderState& Loader()
{
  static LoaderState* state = new LoaderState;
  return *state;
}

// The generation of the libraries loaded; -1 while none is.
std::atomic<int> gLoadedAPI{-1};

// One row per slot, built from the same macro list that declares the table, so rows and slots
// correspond one to one.
struct EntryPoint {
  const char* Name;
  TIdOpenSSLRequirement Requirement;
  void* Slot;  // the address of the slot in OpenSSL
};

// Both macro forms yield the same row; the typed form's type is dropped because SetSlot writes
// every slot as raw pointer bytes.
#define FERROWIRE_OPENSSL_ENTRY(name, requirement) {#name, requirement, &OpenSSL.name},
#define FERROWIRE_OPENSSL_TYPED_ENTRY(name, type, requirement) {#name, requirement, &OpenSSL.name},
const EntryPoint kEntryPoints[] = {
    FERROWIRE_OPENSSL_ENTRY_POINTS(FERROWIRE_OPENSSL_ENTRY, FERROWIRE_OPENSSL_TYPED_ENTRY)};
#undef FERROWIRE_OPENSSL_ENTRY
#undef FERROWIRE_OPENSSL_TYPED_ENTRY

// SetSlot copies a void* into each slot with memcpy, which only works when the sizes agree; this
// stops the build otherwise.
static_assert(sizeof(void*) == sizeof(TIdOpenSSLProc), "a slot holds what dlsym returns");

// The names that 3.x exports under another name; each keeps its one slot.
struct Rename {
  const char* Name;
  const char* Name3;
};
// ExportName scans this list linearly, and only on 3.x; the slot keeps the old name, so callers
// use one name across generations.
constexpr Rename kRenames3[] = {
    {"SSL_get_peer_certificate", "SSL_get1_peer_certificate"},
    {"X509_NAME_hash", "X509_NAME_hash_ex"},
    {"EVP_MD_type", "EVP_MD_get_type"},
    {"EVP_MD_size", "EVP_MD_get_size"},
    {"EVP_MD_block_size", "EVP_MD_get_block_size"},
};

// Decides whether a missing export counts as a failure for a generation; for example ore1_1And3 is
// required under 1.1 and 3.x but not under 1.0, and oreOptional never is, so such slots may stay
// null.
bool Required(TIdOpenSSLRequirement requirement, uint8_t api)
{
  switch (requirement) {
    case oreAll:
      return true;
    case ore1_0:
      return api == OpenSSLAPI_1_0;
    case ore1_1And3:
      return api != OpenSSLAPI_1_0;
    case ore1_0And1_1:
      return api != OpenSSLAPI_3_0;
    case oreOptional:
      return false;
  }
  return false;
}

// The export name of a slot under a generation: stack functions carry "OPENSSL_" from 1.1 on,
// and 3.x renamed a few.
std::string ExportName(std::string_view name, uint8_t api)
{
  // For example sk_num becomes OPENSSL_sk_num on 1.1 and 3.x and stays sk_num on 1.0; a stack name
  // returns here before the rename list is consulted.
  if (api != OpenSSLAPI_1_0 && name.starts_with("sk_")) return "OPENSSL_" + std::string(name);
  if (api == OpenSSLAPI_3_0) {
    for (const Rename& r : kRenames3) {
      if (name == r.Name) return r.Name3;
    }
  }
  return std::string(name);
}

// Routes lookups: names with these prefixes and BIO_should_retry are looked up in libssl, every
// other name in libcrypto.
bool IsSSLLibraryName(std::string_view name)
{
  return name.starts_with("SSL_") || name.starts_with("SSLv") || name.starts_with("TLS") ||
         name.starts_with("DTLS") || name == "BIO_should_retry";
}

// Writing through raw bytes lets one routine fill slots of every function-pointer type.
void SetSlot(void* slot, void* address)
{
  std::memcpy(slot, &address, sizeof(address));
}

// Linear search by name; null for a name that is not in the table.
void* FindSlot(std::string_view name)
{
  for (const EntryPoint& e : kEntryPoints) {
    if (name == e.Name) return e.Slot;
  }
  return nullptr;
}

// Used for VersionText; any value other than the two older generations reads as 3.x.
const char* GenerationName(uint8_t api)
{
  switch (api) {
    case OpenSSLAPI_1_0:
      return "OpenSSL 1.0";
    case OpenSSLAPI_1_1:
      return "OpenSSL 1.1";
    default:
      return "OpenSSL 3.x";
  }
}

// RTLD_NOW resolves the library's own symbols at open, so an incomplete file fails here;
// RTLD_LOCAL keeps its symbols out of the global namespace.
void* OpenLibrary(const std::string& file)
{
  return ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
}

// The message names the path tried; for libssl on 1.0 that is the first name, even when the second
// name was tried too.
void AddFailedToLoad(LoaderState& s, const std::string& file)
{
  s.Failed.Add(rtl::Format(IdSSLOpenSSLHeadersTexts::FailedToLoad, file.c_str()));
}

// Runs the library's global cleanups only while libssl is still open, closes libssl before
// libcrypto, which it depends on, then empties the table and marks no generation as loaded. The
// caller must hold Lock.
void UnloadLocked(LoaderState& s)
{
  if (s.SSLLibrary != nullptr) {
    if (OpenSSL.SSL_COMP_free_compression_methods != nullptr) {
      OpenSSL.SSL_COMP_free_compression_methods();
    } else if (OpenSSL.SSLeay != nullptr && OpenSSL.SSLeay() == 0x0090801F &&
               OpenSSL.SSL_COMP_get_compression_methods != nullptr &&
               OpenSSL.sk_pop_free != nullptr && OpenSSL.CRYPTO_free != nullptr) {
      // Without SSL_COMP_free_compression_methods, the compression stack is freed by hand only
      // when SSLeay reports that one exact value, popping it with CRYPTO_free as each element's
      // destructor.
      OpenSSL.sk_pop_free(
          reinterpret_cast<OPENSSL_STACK*>(OpenSSL.SSL_COMP_get_compression_methods()),
          OpenSSLSlotAs<void (*)(void*)>(OpenSSL.CRYPTO_free));
    }
    if (OpenSSL.CRYPTO_cleanup_all_ex_data != nullptr) OpenSSL.CRYPTO_cleanup_all_ex_data();
    if (OpenSSL.ERR_free_strings != nullptr) OpenSSL.ERR_free_strings();
    // Whichever per-thread error cleanup the load resolved is used; the load leaves
    // ERR_remove_state null whenever ERR_remove_thread_state exists.
    if (OpenSSL.ERR_remove_thread_state != nullptr) {
      OpenSSL.ERR_remove_thread_state(nullptr);
    } else if (OpenSSL.ERR_remove_state != nullptr) {
      OpenSSL.ERR_remove_state(0);
    }
    if (OpenSSL.EVP_cleanup != nullptr) OpenSSL.EVP_cleanup();
    ::dlclose(s.SSLLibrary);
    s.SSLLibrary = nullptr;
  }
  if (s.Crypto != nullptr) {
    ::dlclose(s.Crypto);
    s.Crypto = nullptr;
  }
  // Every slot goes back to null, and -1 makes OpenSSLLoadedAPIVersion report the requested
  // generation again.
  OpenSSL = TIdOpenSSLEntryPoints{};
  gLoadedAPI = -1;
}

}  // namespace

// Lets wrappers pick generation-specific calls both before a load (the request) and after it (what
// was actually loaded).
uint8_t OpenSSLLoadedAPIVersion()
{
  const int loaded = gLoadedAPI.load();
  return loaded < 0 ? OpenSSLAPIVersion.load() : static_cast<uint8_t>(loaded);
}

// File names only; the loader prefixes the folder. Any value besides 1.0 and 1.1 maps to the
// version 3 file.
std::string OpenSSLCryptoLibraryName(uint8_t api)
{
  switch (api) {
    case OpenSSLAPI_1_0:
      return "libcrypto.so.1.0.0";
    case OpenSSLAPI_1_1:
      return "libcrypto.so.1.1";
    default:
      return "libcrypto.so.3";
  }
}

std::string OpenSSLSSLLibraryName(uint8_t api)
{
  switch (api) {
    case OpenSSLAPI_1_0:
      return "libssl.so.1.0.0";
    case OpenSSLAPI_1_1:
      return "libssl.so.1.1";
    default:
      return "libssl.so.3";
  }
}

// An empty result tells the loader there is no second file to try.
std::string OpenSSLSSLLibrarySecondName(uint8_t api)
{
  // The name under which some distributions shipped the 1.0 library; the later generations have
  // one name only.
  return api == OpenSSLAPI_1_0 ? "libssl.so.1.0.2" : "";
}

// Holds Lock for the whole load and returns at once when both handles are open and the last
// attempt recorded no failure. Otherwise it opens whichever library is still missing, keeping a
// handle left by an earlier attempt of the same generation. It then rewrites every slot, so a
// retry resolves the whole table again, and returns true only when no required export is missing.
bool LoadOpenSSLEntryPoints()
{
  LoaderState& s = Loader();
  std::lock_guard lock(s.Lock);
  const uint8_t api = OpenSSLAPIVersion.load();
  if (s.Crypto != nullptr && s.SSLLibrary != nullptr && s.Failed.Empty()) return true;
  // What an earlier attempt left loaded belongs to the generation it asked for; a different one
  // starts again, so the two libraries are always of one generation.
  if ((s.Crypto != nullptr || s.SSLLibrary != nullptr) && gLoadedAPI.load() != api) {
    UnloadLocked(s);
  }
  // Drops the previous attempt's failures, so the list describes this attempt alone.
  s.Failed.Clear();
  s.VersionText = GenerationName(api);
  // Recorded before the files open, so a handle kept from a half-finished attempt is later
  // compared against the generation it was opened for.
  gLoadedAPI = api;
  // The folder is joined to the file name as is; for example "/opt/ssl/" with api 3.x gives
  // "/opt/ssl/libcrypto.so.3".
  const std::string folder = GetOpenSSLLibraryPath();

  if (s.Crypto == nullptr) {
    const std::string file = folder + OpenSSLCryptoLibraryName(api);
    s.Crypto = OpenLibrary(file);
    if (s.Crypto == nullptr) {
      AddFailedToLoad(s, file);
      // libssl is not attempted when libcrypto fails to open.
      return false;
    }
  }
  if (s.SSLLibrary == nullptr) {
    const std::string file = folder + OpenSSLSSLLibraryName(api);
    s.SSLLibrary = OpenLibrary(file);
    const std::string second = OpenSSLSSLLibrarySecondName(api);
    // On 1.0 the second name is tried only when the first fails to open.
    if (s.SSLLibrary == nullptr && !second.empty()) s.SSLLibrary = OpenLibrary(folder + second);
    if (s.SSLLibrary == nullptr) {
      AddFailedToLoad(s, file);
      return false;
    }
  }

  for (const EntryPoint& e : kEntryPoints) {
    const std::string_view name = e.Name;
    // These two are resolved after the loop by their own rules.
    if (name == "OpenSSL_add_all_algorithms" || name == "ERR_remove_state") continue;
    const std::string exportName = ExportName(name, api);
    // For example, on 3.x the SSL_get_peer_certificate slot receives libssl's
    // SSL_get1_peer_certificate; a missing required name is recorded under its export name.
    void* address = ::dlsym(IsSSLLibraryName(name) ? s.SSLLibrary : s.Crypto, exportName.c_str());
    SetSlot(e.Slot, address);
    if (address == nullptr && Required(e.Requirement, api)) s.Failed.Add(exportName);
  }
  // The two names with rules of their own.
  void* all = ::dlsym(s.Crypto, "OpenSSL_add_all_algorithms");
  // Falls back to the noconf export; a null slot only counts as a failure on 1.0.
  if (all == nullptr) all = ::dlsym(s.Crypto, "OPENSSL_add_all_algorithms_noconf");
  SetSlot(FindSlot("OpenSSL_add_all_algorithms"), all);
  if (all == nullptr && api == OpenSSLAPI_1_0) s.Failed.Add("OpenSSL_add_all_algorithms");
  void* removeState = nullptr;
  // Reads the slot the loop just filled, so it must stay after the loop; the old call is looked
  // up, and required, only when the newer one is absent.
  if (OpenSSL.ERR_remove_thread_state == nullptr) {
    removeState = ::dlsym(s.Crypto, "ERR_remove_state");
    if (removeState == nullptr) s.Failed.Add("ERR_remove_state");
  }
  SetSlot(FindSlot("ERR_remove_state"), removeState);
  return s.Failed.Empty();
}

// Unloads under the lock; the next LoadOpenSSLEntryPoints opens both files again.
void UnloadOpenSSLLibraries()
{
  LoaderState& s = Loader();
  std::lock_guard lock(s.Lock);
  UnloadLocked(s);
}

// Only the table is cleared; the handles, the failed list and gLoadedAPI keep their values.
void ResetOpenSSLEntryPoints()
{
  LoaderState& s = Loader();
  std::lock_guard lock(s.Lock);
  OpenSSL = TIdOpenSSLEntryPoints{};
}

// Copied out under the lock because a concurrent load rewrites it.
std::string GetOpenSSLVersionText()
{
  LoaderState& s = Loader();
  std::lock_guard lock(s.Lock);
  return s.VersionText;
}

// Null while libcrypto is not open.
void* GetCryptoLibraryHandle()
{
  LoaderState& s = Loader();
  std::lock_guard lock(s.Lock);
  return s.Crypto;
}

// The list joined with CommaText; empty after a complete load.
std::string OpenSSLFailedToLoad()
{
  LoaderState& s = Loader();
  std::lock_guard lock(s.Lock);
  return s.Failed.CommaText();
}

// ---------------------------------------------------------------------------------------------
// Exceptions

namespace detail {

// Pops the oldest queued error, or gives 0 while the slot is unresolved, so it can be called
// before any load.
uint32_t QueuedOpenSSLError()
{
  return OpenSSL.ERR_get_error != nullptr ? static_cast<uint32_t>(OpenSSL.ERR_get_error()) : 0;
}

// The zeroed buffer and the length cap one short of its size stop the text at the terminator or
// after 159 characters; with message "Digest" the result is "Digest: " followed by OpenSSL's
// description, and with an empty message the description alone.
std::string OpenSSLErrorText(uint32_t code, const std::string& message)
{
  if (OpenSSL.ERR_error_string_n == nullptr) return message;
  char buffer[160] = {};
  OpenSSL.ERR_error_string_n(code, buffer, sizeof(buffer));
  const std::string text(buffer, ::strnlen(buffer, sizeof(buffer) - 1));
  return message.empty() ? text : message + ": " + text;
}

}  // namespace detail

void EIdOpenSSLAPICryptoError::RaiseException(const std::string& AMsg)
{
  RaiseExceptionCode(detail::QueuedOpenSSLError(), AMsg);
}

void EIdOpenSSLAPICryptoError::RaiseExceptionCode(uint32_t AErrCode, const std::string& AMsg)
{
  // The exception carries both the formatted text and the raw code.
  throw EIdOpenSSLAPICryptoError(detail::OpenSSLErrorText(AErrCode, AMsg), AErrCode);
}

void EIdOpenSSLAPISSLError::RaiseException(const SSL* ASSL, int32_t ARetCode,
                                           const std::string& AMsg)
{
  // SSL_get_error turns the call's return value into the error category that becomes the code; the
  // slot is called without a null check, so libssl must be loaded.
  RaiseExceptionCode(static_cast<uint32_t>(OpenSSL.SSL_get_error(ASSL, ARetCode)), ARetCode, AMsg);
}

void EIdOpenSSLAPISSLError::RaiseExceptionCode(uint32_t AErrCode, int32_t ARetCode,
                                               const std::string& AMsg)
{
  detail::RaiseSSLError<EIdOpenSSLAPISSLError>(AErrCode, ARetCode, AMsg);
}

// ---------------------------------------------------------------------------------------------
// Hashing hooks

namespace {

// The 1.0 library's digest and HMAC contexts, whose sizes the hooks allocate on 1.0.
struct EVP_MD_CTX_1_0 {
  const void* Digest;
  void* Engine;
  unsigned long Flags;
  void* MDData;
  void* PKeyCtx;
  void* Update;
};
struct HMAC_CTX_1_0 {
  const void* MD;
  EVP_MD_CTX_1_0 MDCtx;
  EVP_MD_CTX_1_0 ICtx;
  EVP_MD_CTX_1_0 OCtx;
  unsigned int KeyLength;
  // Only the total size matters: the hooks allocate with sizeof and never read these fields.
  unsigned char Key[128];
};

// Room for the largest digest offered, SHA-512's 64 bytes; any reported length above it is
// clipped.
constexpr size_t kMaxDigest = 64;

using DigestConstructor = const EVP_MD* (*)();

// Null for MD2, for an unknown value, or when the constructor slot is unresolved; callers treat
// null as not available.
DigestConstructor ConstructorOf(TIdHashIntfAlgorithm algorithm)
{
  switch (algorithm) {
    case hiaMD2:
      return nullptr;
    case hiaMD4:
      return OpenSSL.EVP_md4;
    case hiaMD5:
      return OpenSSL.EVP_md5;
    case hiaSHA1:
      return OpenSSL.EVP_sha1;
    case hiaSHA224:
      return OpenSSL.EVP_sha224;
    case hiaSHA256:
      return OpenSSL.EVP_sha256;
    case hiaSHA384:
      return OpenSSL.EVP_sha384;
    case hiaSHA512:
      return OpenSSL.EVP_sha512;
  }
  return nullptr;
}

}  // namespace

namespace detail {

// On 1.0 the context came from calloc in OpenSSLGetHashInst, so the library cleans it and it is
// then freed here; on later generations EVP_MD_CTX_free both cleans and frees it.
void ReleaseDigestState(EVP_MD_CTX* ctx, uint8_t api) noexcept
{
  if (api == OpenSSLAPI_1_0) {
    if (OpenSSL.EVP_MD_CTX_cleanup != nullptr) OpenSSL.EVP_MD_CTX_cleanup(ctx);
    std::free(ctx);
  } else if (OpenSSL.EVP_MD_CTX_free != nullptr) {
    OpenSSL.EVP_MD_CTX_free(ctx);
  }
}

// The context always comes from calloc in OpenSSLGetHMACInst, so it is freed with std::free
// whatever the generation.
void ReleaseHMACState(HMAC_CTX* ctx, uint8_t /*api*/) noexcept
{
  if (OpenSSL.HMAC_CTX_cleanup != nullptr) OpenSSL.HMAC_CTX_cleanup(ctx);
  std::free(ctx);
}

}  // namespace detail

// False when the export is missing or the library refuses; only a return of exactly 1 counts as
// success.
bool OpenSSLSetFIPSMode(bool on)
{
  return OpenSSL.FIPS_mode_set != nullptr && OpenSSL.FIPS_mode_set(on ? 1 : 0) == 1;
}

bool OpenSSLGetFIPSMode()
{
  return OpenSSL.FIPS_mode != nullptr && OpenSSL.FIPS_mode() != 0;
}

// All three calls are required because the hash path calls these slots without checking each one.
bool OpenSSLIsHashingIntfAvail()
{
  return OpenSSL.EVP_DigestInit_ex != nullptr && OpenSSL.EVP_DigestUpdate != nullptr &&
         OpenSSL.EVP_DigestFinal_ex != nullptr;
}

bool OpenSSLIsHashIntfAvail(TIdHashIntfAlgorithm algorithm)
{
  return ConstructorOf(algorithm) != nullptr;
}

TIdHashIntfCtx OpenSSLGetHashInst(TIdHashIntfAlgorithm algorithm)
{
  if (algorithm == hiaMD2) return {};
  const DigestConstructor constructor = ConstructorOf(algorithm);
  const uint8_t api = OpenSSLLoadedAPIVersion();
  EVP_MD_CTX* ctx = nullptr;
  if (constructor != nullptr && OpenSSLIsHashingIntfAvail()) {
    if (api == OpenSSLAPI_1_0) {
      if (OpenSSL.EVP_MD_CTX_init != nullptr) {
        // 1.0 has no allocating constructor, so zeroed storage of the 1.0 layout's size is
        // initialized by the library.
        ctx = static_cast<EVP_MD_CTX*>(std::calloc(1, sizeof(EVP_MD_CTX_1_0)));
        if (ctx != nullptr) OpenSSL.EVP_MD_CTX_init(ctx);
      }
    } else if (OpenSSL.EVP_MD_CTX_new != nullptr) {
      ctx = OpenSSL.EVP_MD_CTX_new();
    }
  }
  if (ctx == nullptr) EIdDigestInitEx::RaiseException(IdSSLOpenSSLHeadersTexts::DigestInitEx);
  // Storing the api with the context makes ReleaseDigestState take the branch that matches how the
  // context was allocated.
  TIdHashIntfCtx state(ctx, api);
  if (OpenSSL.EVP_DigestInit_ex(ctx, constructor(), nullptr) != 1) {
    EIdDigestInitEx::RaiseException(IdSSLOpenSSLHeadersTexts::DigestInitEx);
  }
  return state;
}

void OpenSSLUpdateHashInst(TIdHashIntfCtx& ctx, const void* data, size_t size)
{
  // An empty holder, such as MD2's, raises here too.
  if (!ctx || OpenSSL.EVP_DigestUpdate(ctx.Get(), data, size) != 1) {
    EIdDigestInitEx::RaiseException(IdSSLOpenSSLHeadersTexts::DigestUpdate);
  }
}

TBytes OpenSSLFinalHashInst(TIdHashIntfCtx& ctx)
{
  uint8_t digest[kMaxDigest];
  unsigned int length = 0;
  // The queued code is read first, then the context is released, so no context outlives a failed
  // finish; the code travels in the exception.
  if (!ctx || OpenSSL.EVP_DigestFinal_ex(ctx.Get(), digest, &length) != 1) {
    const uint32_t code = detail::QueuedOpenSSLError();
    ctx.Release();
    EIdDigestFinalEx::RaiseExceptionCode(code, IdSSLOpenSSLHeadersTexts::DigestFinalEx);
  }
  ctx.Release();
  // For SHA-256 the length is 32, so the result holds the buffer's first 32 bytes.
  return TBytes(digest, digest + std::min<size_t>(length, kMaxDigest));
}

bool OpenSSLIsHMACAvail()
{
  return OpenSSL.HMAC_CTX_init != nullptr && OpenSSL.HMAC_Init_ex != nullptr &&
         OpenSSL.HMAC_Update != nullptr && OpenSSL.HMAC_Final != nullptr &&
         OpenSSL.HMAC_CTX_cleanup != nullptr;
}

// Algorithms ordered before hiaMD5 in the enumeration are refused even when their digest resolves.
bool OpenSSLIsHMACIntfAvail(TIdHashIntfAlgorithm algorithm)
{
  return algorithm >= hiaMD5 && ConstructorOf(algorithm) != nullptr;
}

// An empty key passes a pointer to a single zero byte with length 0, so the key pointer is never
// null. The holder is tagged 1.0 whatever is loaded, and ReleaseHMACState frees it with std::free.
TIdHMACIntfCtx OpenSSLGetHMACInst(TIdHashIntfAlgorithm algorithm, const TBytes& key)
{
  static const uint8_t kNoKey = 0;
  HMAC_CTX* ctx = nullptr;
  if (OpenSSLIsHMACAvail() && OpenSSLIsHMACIntfAvail(algorithm)) {
    ctx = static_cast<HMAC_CTX*>(std::calloc(1, sizeof(HMAC_CTX_1_0)));
  }
  if (ctx == nullptr) EIdDigestInitEx::RaiseException(IdSSLOpenSSLHeadersTexts::DigestInitEx);
  OpenSSL.HMAC_CTX_init(ctx);
  TIdHMACIntfCtx state(ctx, OpenSSLAPI_1_0);
  OpenSSL.HMAC_Init_ex(ctx, key.empty() ? &kNoKey : key.data(), static_cast<int>(key.size()),
                       ConstructorOf(algorithm)(), nullptr);
  return state;
}

void OpenSSLUpdateHMACInst(TIdHMACIntfCtx& ctx, const void* data, size_t size)
{
  if (!ctx) EIdDigestInitEx::RaiseException(IdSSLOpenSSLHeadersTexts::DigestUpdate);
  OpenSSL.HMAC_Update(ctx.Get(), static_cast<const unsigned char*>(data), size);
}

TBytes OpenSSLFinalHMACInst(TIdHMACIntfCtx& ctx)
{
  if (!ctx) EIdDigestFinalEx::RaiseException(IdSSLOpenSSLHeadersTexts::DigestFinalEx);
  uint8_t digest[kMaxDigest];
  // Starts at the buffer size; the library writes back the real length, for example 32 for
  // SHA-256.
  unsigned int length = kMaxDigest;
  OpenSSL.HMAC_Final(ctx.Get(), digest, &length);
  ctx.Release();
  return TBytes(digest, digest + std::min<size_t>(length, kMaxDigest));
}

// Raises whenever FIPS mode is on, whatever the name; the name only fills the message.
void CheckFIPSAlgorithm(const std::string& name)
{
  if (OpenSSLGetFIPSMode()) {
    throw EIdFIPSAlgorithmNotAllowed(
        rtl::Format(IdSSLOpenSSLHeadersTexts::FIPSAlgorithmNotAllowed, name.c_str()));
  }
}

namespace {

// What the foundation's SHA-2 routines and HMAC-SHA256 call: load OpenSSL, then compute through
// the hooks; "not available" asks them for their own implementation.
TBytes DigestSHA2ThroughOpenSSL(const TBytes& data, int bits)
{
  // Any width besides 384 and 512 selects SHA-256; for example bits 224 computes SHA-256.
  const TIdHashIntfAlgorithm algorithm =
      bits == 384 ? hiaSHA384 : (bits == 512 ? hiaSHA512 : hiaSHA256);
  // EnsureOpenSSLLoaded runs first, so the availability checks read a filled table.
  if (!EnsureOpenSSLLoaded() || !OpenSSLIsHashingIntfAvail() ||
      !OpenSSLIsHashIntfAvail(algorithm)) {
    throw Exception(bits == 384   ? texts::SHA384NotAvailable
                    : bits == 512 ? texts::SHA512NotAvailable
                                  : texts::SHA256NotAvailable);
  }
  TIdHashIntfCtx ctx = OpenSSLGetHashInst(algorithm);
  OpenSSLUpdateHashInst(ctx, data.data(), data.size());
  return OpenSSLFinalHashInst(ctx);
}

TBytes HMACSHA256ThroughOpenSSL(const TBytes& data, const TBytes& key)
{
  if (!EnsureOpenSSLLoaded() || !OpenSSLIsHMACAvail() || !OpenSSLIsHMACIntfAvail(hiaSHA256)) {
    throw Exception(IdSSLOpenSSLHeadersTexts::HMACNotAvailable);
  }
  TIdHMACIntfCtx ctx = OpenSSLGetHMACInst(hiaSHA256, key);
  OpenSSLUpdateHMACInst(ctx, data.data(), data.size());
  return OpenSSLFinalHMACInst(ctx);
}

// Start-up of the module: the hooks go in before anything is loaded (every "available" answer
// is false until a load resolves the table). Shut-down empties the failed list and clears the
// library folder and the version text.
struct HeadersUnit {
  // Calling these first constructs their function-local storage before this unit's, so with
  // reverse-order destruction both are still alive when the destructor below runs.
  HeadersUnit()
  {
    Loader();
    GetOpenSSLLibraryPath();  // the folder's store outlives this unit
    SetHashHooks({DigestSHA2ThroughOpenSSL, HMACSHA256ThroughOpenSSL});
  }
  // Clears text state under the lock, but the libraries stay open and the table stays filled.
  ~HeadersUnit()
  {
    LoaderState& s = Loader();
    {
      std::lock_guard lock(s.Lock);
      s.Failed.Clear();
      s.VersionText.clear();
    }
    SetOpenSSLLibraryPath("");
  }
};

// Builds the unit during this file's static initialization; explicit calls of
// StartIdSSLOpenSSLHeaders then find it already built.
[[maybe_unused]] const bool gHeadersStarted = (detail::StartIdSSLOpenSSLHeaders(), true);

}  // namespace

namespace detail {
// The function-local static builds the unit once, on the first call, so later calls do nothing.
void StartIdSSLOpenSSLHeaders()
{
  static HeadersUnit unit;
}
}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Wrappers

uint64_t SetSSLCtxOptions(SSL_CTX* ctx, uint64_t options)
{
  // On 1.1 and 3.x the exported function is used when present; on 1.0, or when it is missing, the
  // bits go through SSL_CTX_ctrl with the 1.0 command, narrowed to long.
  if (OpenSSLLoadedAPIVersion() != OpenSSLAPI_1_0 && OpenSSL.SSL_CTX_set_options != nullptr) {
    return OpenSSL.SSL_CTX_set_options(ctx, options);
  }
  return static_cast<uint64_t>(
      OpenSSL.SSL_CTX_ctrl(ctx, SSL_CTRL_OPTIONS_1_0, static_cast<long>(options), nullptr));
}

uint64_t ClearSSLCtxOptions(SSL_CTX* ctx, uint64_t options)
{
  if (OpenSSLLoadedAPIVersion() != OpenSSLAPI_1_0 && OpenSSL.SSL_CTX_clear_options != nullptr) {
    return OpenSSL.SSL_CTX_clear_options(ctx, options);
  }
  return static_cast<uint64_t>(
      OpenSSL.SSL_CTX_ctrl(ctx, SSL_CTRL_CLEAR_OPTIONS_1_0, static_cast<long>(options), nullptr));
}

// This and the wrappers below stand in for OpenSSL macros, each a ctrl call with a fixed command;
// they call the slot with no null check, so the library must be loaded.
long SSL_CTX_set_mode(SSL_CTX* ctx, long mode)
{
  return OpenSSL.SSL_CTX_ctrl(ctx, SSL_CTRL_MODE, mode, nullptr);
}

long SSL_CTX_set_min_proto_version(SSL_CTX* ctx, long version)
{
  return OpenSSL.SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, version, nullptr);
}

long SSL_CTX_set_max_proto_version(SSL_CTX* ctx, long version)
{
  return OpenSSL.SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MAX_PROTO_VERSION, version, nullptr);
}

long SSL_CTX_set_tmp_dh(SSL_CTX* ctx, DH* dh)
{
  return OpenSSL.SSL_CTX_ctrl(ctx, SSL_CTRL_SET_TMP_DH, 0, dh);
}

long SSL_CTX_set_ecdh_auto(SSL_CTX* ctx, bool on)
{
  return OpenSSL.SSL_CTX_ctrl(ctx, SSL_CTRL_SET_ECDH_AUTO_1_0, on ? 1 : 0, nullptr);
}

long SSL_CTX_add0_chain_cert(SSL_CTX* ctx, X509* certificate)
{
  return OpenSSL.SSL_CTX_ctrl(ctx, SSL_CTRL_CHAIN_CERT, 0, certificate);
}

long SSL_CTX_clear_chain_certs(SSL_CTX* ctx)
{
  return OpenSSL.SSL_CTX_ctrl(ctx, SSL_CTRL_CHAIN, 0, nullptr);
}

// The name is converted from UTF-8 first, and the converted copy stays alive until SSL_ctrl
// returns.
long SSL_set_tlsext_host_name(SSL* ssl, const std::string& hostName)
{
  std::string ansi = rtl::Utf8ToAnsi(hostName);
  return OpenSSL.SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                          ansi.data());
}

// For a memory BIO, BIO_CTRL_INFO points *data at the buffer's start and returns its length.
long BIO_get_mem_data(BIO* bio, char** data)
{
  return OpenSSL.BIO_ctrl(bio, BIO_CTRL_INFO, 0, data);
}

long BIO_pending(BIO* bio)
{
  return OpenSSL.BIO_ctrl(bio, BIO_CTRL_PENDING, 0, nullptr);
}

int X509_LOOKUP_load_file(X509_LOOKUP* lookup, const char* file, long type)
{
  return OpenSSL.X509_LOOKUP_ctrl(lookup, X509_L_FILE_LOAD, file, type, nullptr);
}

// Application data lives at ex-data index 0, so set and get must use the same index.
int SSL_set_app_data(SSL* ssl, void* object)
{
  return OpenSSL.SSL_set_ex_data(ssl, 0, object);
}

void* SSL_get_app_data(const SSL* ssl)
{
  return OpenSSL.SSL_get_ex_data(ssl, 0);
}

void* X509_STORE_CTX_get_app_data(X509_STORE_CTX* ctx)
{
  return OpenSSL.X509_STORE_CTX_get_ex_data(ctx, 0);
}

X509_NAME* DuplicateX509Name(const X509_NAME* name)
{
  // ASN1_dup re-encodes through the name's own i2d and d2i functions.
  return static_cast<X509_NAME*>(OpenSSL.ASN1_dup(
      reinterpret_cast<i2d_of_void*>(OpenSSL.i2d_X509_NAME),
      reinterpret_cast<d2i_of_void*>(OpenSSL.d2i_X509_NAME), const_cast<X509_NAME*>(name)));
}

// On 3.x the library field starts one bit lower; for code 0x02000001 this gives 4 on 3.x and 2 on
// earlier generations.
int ERR_GET_LIB(uint32_t code)
{
  if (OpenSSLLoadedAPIVersion() == OpenSSLAPI_3_0) return static_cast<int>((code >> 23) & 0xFF);
  return static_cast<int>((code >> 24) & 0xFF);
}

// The reason is the low 23 bits on 3.x and the low 12 bits before; for 0x02001001, 3.x gives
// 0x1001 and earlier generations give 0x001.
int ERR_GET_REASON(uint32_t code)
{
  if (OpenSSLLoadedAPIVersion() == OpenSSLAPI_3_0) return static_cast<int>(code & 0x7FFFFF);
  return static_cast<int>(code & 0xFFF);
}

// No source position is passed for the allocator's debug arguments.
void* OPENSSL_malloc(size_t size)
{
  return OpenSSL.CRYPTO_malloc(size, "", 0);
}

namespace {
// 3.x builds an error with ERR_new, ERR_set_debug and ERR_set_error in that order and has no
// function field, so function is dropped; if any of the three is missing, nothing is queued.
// Earlier generations take all three values through ERR_put_error.
void PushError(int library, int function, int reason)
{
  if (OpenSSLLoadedAPIVersion() == OpenSSLAPI_3_0) {
    if (OpenSSL.ERR_new == nullptr || OpenSSL.ERR_set_debug == nullptr ||
        OpenSSL.ERR_set_error == nullptr) {
      return;
    }
    OpenSSL.ERR_new();
    OpenSSL.ERR_set_debug(nullptr, 0, nullptr);
    OpenSSL.ERR_set_error(library, reason, nullptr);
  } else if (OpenSSL.ERR_put_error != nullptr) {
    OpenSSL.ERR_put_error(library, function, reason, nullptr, 0);
  }
}
}  // namespace

void SSLerr(int function, int reason)
{
  PushError(ERR_LIB_SSL, function, reason);
}

void X509err(int function, int reason)
{
  PushError(ERR_LIB_X509, function, reason);
}

// Calls through only when the export exists, so on generations without it this does nothing.
void RAND_screen()
{
  if (OpenSSL.RAND_screen != nullptr) OpenSSL.RAND_screen();
}

void RAND_cleanup()
{
  if (OpenSSL.RAND_cleanup != nullptr) OpenSSL.RAND_cleanup();
}

}  // namespace ferrowire
