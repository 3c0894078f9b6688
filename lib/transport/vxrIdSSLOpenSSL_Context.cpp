// TLS options and the TLS context: one SSL_CTX from an option set, with the password, status,
// verify and ALPN callbacks.
//
// Verification roots: each context has a store of its own (OpenSSL caches what a verification
// looks up in the store it uses, so a store shared across threads would race). The system's
// roots stay trusted beside RootCertFile, but are not read up front: the store looks an issuer up
// in the system's CA folder by the hash of its name, and only an issuer found nowhere else makes
// it read the system's CA bundle, once per process. Any thread may make a context; the bundle is
// guarded by its own lock.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "lib/transport/vxrIdSSLOpenSSL.h"
#include "platform/rtl/Text.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace ferrowire {

namespace tlstexts = IdSSLOpenSSLTexts;

// ---------------------------------------------------------------------------------------------
// Options

void TIdSSLOptions::SetMethod(TIdSSLVersion value)
{
  fMethod = value;
  fSSLVersions = value == sslvSSLv23 ? SSLVersionsAll : SSLVersionBit(value);
}

void TIdSSLOptions::SetSSLVersions(TIdSSLVersions value)
{
  fSSLVersions = value;
  for (TIdSSLVersion v : {sslvSSLv2, sslvSSLv3, sslvTLSv1, sslvTLSv1_1, sslvTLSv1_2, sslvTLSv1_3}) {
    if (value == SSLVersionBit(v)) {
      fMethod = v;
      return;
    }
  }
  fMethod = sslvSSLv23;
  if ((value & SSLVersionBit(sslvSSLv23)) != 0) {
    fSSLVersions = static_cast<TIdSSLVersions>(value & ~SSLVersionBit(sslvSSLv23));
    if (fSSLVersions == 0) fSSLVersions = SSLVersionsAll;
  }
}

void TIdSSLOptions::Assign(const TIdSSLOptions& source)
{
  if (&source == this) return;
  RootCertFile = source.RootCertFile;
  CertFile = source.CertFile;
  KeyFile = source.KeyFile;
  DHParamsFile = source.DHParamsFile;
  SetMethod(source.GetMethod());
  SetSSLVersions(source.GetSSLVersions());
  Mode = source.Mode;
  VerifyMode = source.VerifyMode;
  VerifyDepth = source.VerifyDepth;
  VerifyDirs = source.VerifyDirs;
  CipherList = source.CipherList;
}

// ---------------------------------------------------------------------------------------------
// ALPN lists

rtl::StringList ReadALPNProtocolList(const uint8_t* data, size_t size)
{
  rtl::StringList names;
  size_t at = 0;
  while (at < size) {
    const size_t length = data[at];
    if (length == 0 || length > size - at - 1) break;
    names.Add(std::string(reinterpret_cast<const char*>(data + at + 1), length));
    at += 1 + length;
  }
  return names;
}

TBytes MakeALPNProtocolList(const rtl::StringList& names)
{
  TBytes wire;
  for (int i = 0; i < names.Count(); ++i) {
    const std::string& name = names[i];
    if (name.empty()) continue;
    if (name.size() > MaxALPNProtocolLength) throw EIdOpenSSLError(tlstexts::ALPNNameTooLong);
    wire.push_back(static_cast<uint8_t>(name.size()));
    wire.insert(wire.end(), name.begin(), name.end());
  }
  return wire;
}

// ---------------------------------------------------------------------------------------------
// The OpenSSL callbacks

namespace {

// Keeps the calling thread's socket error over a callback.
class ErrnoKeeper {
 public:
  ErrnoKeeper() : Saved_(errno) {}
  ~ErrnoKeeper() { errno = Saved_; }

 private:
  int Saved_;
};

class CallbackLock {
 public:
  explicit CallbackLock(TIdOpenSSLCallbackLock which) : Lock_(OpenSSLCallbackLock(which))
  {
    if (Lock_ != nullptr) Lock_->Acquire();
  }
  ~CallbackLock()
  {
    if (Lock_ != nullptr) Lock_->Release();
  }
  CallbackLock(const CallbackLock&) = delete;
  CallbackLock& operator=(const CallbackLock&) = delete;

 private:
  TIdCriticalSection* Lock_;
};

TIdSSLSocket* SessionOf(const SSL* ssl)
{
  if (ssl == nullptr || OpenSSL.SSL_get_ex_data == nullptr) return nullptr;
  return static_cast<TIdSSLSocket*>(OpenSSL.SSL_get_ex_data(ssl, 0));
}

}  // namespace

namespace detail {

int PasswordCallback(char* buf, int size, int rwflag, void* userdata)
{
  CallbackLock lock(oclPassword);
  ErrnoKeeper keep;
  if (buf == nullptr || size <= 0) return 0;
  std::string password;
  auto* context = static_cast<TIdSSLContext*>(userdata);
  if (context != nullptr && context->Parent != nullptr) {
    try {
      password = context->Parent->AskPassword(rwflag > 0);
    } catch (...) {
      password.clear();
    }
  }
  std::memset(buf, 0, static_cast<size_t>(size));
  const size_t copied = std::min(password.size(), static_cast<size_t>(size - 1));
  std::memcpy(buf, password.data(), copied);
  buf[size - 1] = 0;
  std::fill(password.begin(), password.end(), '\0');
  return static_cast<int>(copied);
}

void StatusCallback(const SSL* ssl, int where, int ret)
{
  CallbackLock lock(oclStatus);
  ErrnoKeeper keep;
  TIdSSLSocket* session = SessionOf(ssl);
  if (session == nullptr || session->Parent() == nullptr) return;
  try {
    const std::string text = rtl::Format("SSL status: \"%s\"", OpenSSL.SSL_state_string_long(ssl));
    session->Parent()->ReportStatus(const_cast<SSL*>(ssl), where, ret, text);
  } catch (...) {
    // An exception cannot travel through OpenSSL's frames.
  }
}

int VerifyCallback(int preverify, X509_STORE_CTX* store)
{
  SSL* ssl = nullptr;
  if (OpenSSL.X509_STORE_CTX_get_ex_data != nullptr) {
    const int index = OpenSSLLoadedAPIVersion() != OpenSSLAPI_1_0 &&
                              OpenSSL.SSL_get_ex_data_X509_STORE_CTX_idx != nullptr
                          ? OpenSSL.SSL_get_ex_data_X509_STORE_CTX_idx()
                          : 0;
    ssl = static_cast<SSL*>(OpenSSL.X509_STORE_CTX_get_ex_data(store, index));
  }
  TIdSSLSocket* session = SessionOf(ssl);
  if (session == nullptr) return preverify;
  CallbackLock lock(oclVerify);
  bool result = false;
  try {
    TIdX509 certificate(OpenSSL.X509_STORE_CTX_get_current_cert(store), false);
    const int error = OpenSSL.X509_STORE_CTX_get_error(store);
    const int depth = OpenSSL.X509_STORE_CTX_get_error_depth(store);
    int ok = preverify < 1 ? 0 : preverify;
    // A depth of 0 leaves the chain's length to OpenSSL's own limit.
    const TIdSSLContext* context = session->SSLContext();
    if (context != nullptr && context->VerifyDepth > 0 && depth > context->VerifyDepth) ok = 0;
    const bool aok = ok == 1;
    // Without a handler to ask, the chain's own verdict stands.
    result = session->Parent() != nullptr
                 ? session->Parent()->VerifyPeerCertificate(&certificate, aok, depth, error)
                 : aok;
  } catch (...) {
    result = false;
  }
  return result ? 1 : 0;
}

int ALPNSelectCallback(SSL* ssl, const unsigned char** out, unsigned char* outlen,
                       const unsigned char* in, unsigned int inlen, void* /*arg*/)
{
  *outlen = 0;
  TIdSSLSocket* session = SessionOf(ssl);
  if (session == nullptr || in == nullptr || inlen == 0) return SSL_TLSEXT_ERR_NOACK;
  try {
    const rtl::StringList offered = ReadALPNProtocolList(in, inlen);
    // Protocol names are compared byte for byte (RFC 7301).
    const auto wasOffered = [&offered](const std::string& name) {
      return std::find(offered.begin(), offered.end(), name) != offered.end();
    };
    std::string chosen;
    if (offered.Count() > 0 && session->OnALPNSelect) {
      session->OnALPNSelect(session, offered, chosen);
    }
    // Only a name the client offered can be the answer.
    if (chosen.size() > MaxALPNProtocolLength || !wasOffered(chosen)) chosen.clear();
    // Else the first of the protocols the server speaks that the client offered; a server
    // that speaks some and none of them was offered refuses the handshake (RFC 7301 section
    // 3.2: no_application_protocol, which OpenSSL sends for a fatal answer).
    const TIdSSLContext* context = session->SSLContext();
    const rtl::StringList* spoken = context != nullptr ? &context->ALPNProtocols() : nullptr;
    if (chosen.empty() && spoken != nullptr) {
      const auto found = std::find_if(spoken->begin(), spoken->end(), wasOffered);
      if (found != spoken->end()) chosen = *found;
    }
    if (chosen.empty()) {
      return spoken != nullptr && spoken->Count() > 0 ? SSL_TLSEXT_ERR_ALERT_FATAL
                                                      : SSL_TLSEXT_ERR_NOACK;
    }
    session->ALPNProtocol = chosen;
    *out = reinterpret_cast<const unsigned char*>(session->ALPNProtocol.data());
    *outlen = static_cast<unsigned char>(session->ALPNProtocol.size());
    return SSL_TLSEXT_ERR_OK;
  } catch (...) {
    return SSL_TLSEXT_ERR_NOACK;
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Context

namespace {

bool ReadWholeFile(const std::string& path, std::string& bytes, int* error = nullptr)
{
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error != nullptr) *error = errno != 0 ? errno : ENOENT;
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  bytes = text.str();
  if (in.bad()) {
    if (error != nullptr) *error = errno != 0 ? errno : EIO;
    return false;
  }
  return true;
}

// A memory BIO over a file's bytes (kept alive by the holder).
class FileBIO {
 public:
  // Pushes an SSL error of function with reason 2 (unreadable) or 7 (no BIO) on failure.
  FileBIO(const std::string& path, int function)
  {
    if (!ReadWholeFile(path, Bytes_, &Error_)) {
      SSLerr(function, 2);
      return;
    }
    Bio_ = OpenSSL.BIO_new_mem_buf(Bytes_.data(), static_cast<int>(Bytes_.size()));
    if (Bio_ == nullptr) SSLerr(function, 7);
  }
  ~FileBIO()
  {
    if (Bio_ != nullptr) OpenSSL.BIO_free(Bio_);
    std::fill(Bytes_.begin(), Bytes_.end(), '\0');
  }
  FileBIO(const FileBIO&) = delete;
  FileBIO& operator=(const FileBIO&) = delete;
  BIO* Get() const { return Bio_; }
  // The system's error number of a file that could not be read (0 when it was read).
  int ReadError() const { return Error_; }
  // Why the file could not be read, in the system's words ("" when it was read).
  std::string Failure() const
  {
    if (Bio_ != nullptr) return {};
    return Error_ != 0 ? std::strerror(Error_) : "cannot be read";
  }
  const std::string& Bytes() const { return Bytes_; }

 private:
  std::string Bytes_;
  BIO* Bio_ = nullptr;
  int Error_ = 0;
};

bool IsPKCS12File(const std::string& path)
{
  const std::string lower = rtl::LowerCase(path);
  return lower.ends_with(".p12") || lower.ends_with(".pfx");
}

// The error queue holds nothing but a "no start line" of the PEM reader (the end of the file).
bool OnlyNoStartLineQueued()
{
  const uint32_t last = static_cast<uint32_t>(OpenSSL.ERR_peek_last_error());
  if (last == 0) return true;
  if (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE) {
    OpenSSL.ERR_clear_error();
    return true;
  }
  return false;
}

OPENSSL_STACK* AsStack(void* stack)
{
  return static_cast<OPENSSL_STACK*>(stack);
}

// The key and certificate of a PKCS#12 file; the password comes from the context's callback.
struct PKCS12Parts {
  EVP_PKEY* Key = nullptr;
  X509* Certificate = nullptr;
  STACK_OF(X509) * CA = nullptr;
  ~PKCS12Parts()
  {
    if (CA != nullptr) {
      OpenSSL.sk_pop_free(AsStack(CA), OpenSSLSlotAs<void (*)(void*)>(OpenSSL.X509_free));
    }
    if (Certificate != nullptr) OpenSSL.X509_free(Certificate);
    if (Key != nullptr) OpenSSL.EVP_PKEY_free(Key);
  }
};

// failure gets why the file could not be read.
bool ReadPKCS12(const std::string& path, int function, TIdSSLContext* context, PKCS12Parts& parts,
                std::string& failure)
{
  FileBIO file(path, function);
  failure = file.Failure();
  if (file.Get() == nullptr) return false;
  char buffer[129] = {};
  detail::PasswordCallback(buffer, 128, 0, context);
  std::string password(buffer);
  std::memset(buffer, 0, sizeof(buffer));
  PKCS12* p12 = OpenSSL.d2i_PKCS12_bio(file.Get(), nullptr);
  bool ok = false;
  if (p12 != nullptr) {
    ok =
        OpenSSL.PKCS12_parse(p12, password.c_str(), &parts.Key, &parts.Certificate, &parts.CA) == 1;
    OpenSSL.PKCS12_free(p12);
  }
  std::fill(password.begin(), password.end(), '\0');
  if (!ok) SSLerr(function, 35);
  return ok;
}

// ---------------------------------------------------------------------------------------------
// Verification roots

// Adds the certificates and CRLs of a PEM file to a store. False (an error queued, failure
// saying why) when the file cannot be read or holds no certificate.
bool AddRootFile(X509_STORE* store, const std::string& path, std::string& failure)
{
  FileBIO file(path, 132);
  if (file.Get() == nullptr) {
    failure = file.Failure();
    return false;
  }
  STACK_OF(X509_INFO)* infos =
      OpenSSL.PEM_X509_INFO_read_bio(file.Get(), nullptr, nullptr, nullptr);
  int added = 0;
  if (infos != nullptr) {
    for (int i = 0; i < OpenSSL.sk_num(AsStack(infos)); ++i) {
      auto* info = static_cast<X509_INFO*>(OpenSSL.sk_value(AsStack(infos), i));
      if (info->x509 != nullptr && OpenSSL.X509_STORE_add_cert(store, info->x509) == 1) ++added;
      if (info->crl != nullptr) OpenSSL.X509_STORE_add_crl(store, info->crl);
    }
    OpenSSL.sk_pop_free(AsStack(infos), OpenSSLSlotAs<void (*)(void*)>(OpenSSL.X509_INFO_free));
  }
  if (added == 0) {
    X509err(132, 9);
    failure = "no certificate in it";
    return false;
  }
  return true;
}

// What tells one version of a file from another: device, inode, size and modification time
// ("" when the file is not there).
std::string FileIdentity(const std::string& path)
{
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return {};
  return rtl::Format("%llu:%llu:%lld:%lld.%09ld", static_cast<unsigned long long>(st.st_dev),
                     static_cast<unsigned long long>(st.st_ino), static_cast<long long>(st.st_size),
                     static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec);
}

// The loaded library: objects cached for one library are not used with another.
std::string LibraryIdentity()
{
  return rtl::Format("%p", reinterpret_cast<void*>(OpenSSL.X509_STORE_new));
}

// A default location of OpenSSL's, as its environment variable or else its built-in value
// overrides it.
std::string DefaultLocation(const char* (*env)(), const char* (*builtIn)())
{
  const char* name = env != nullptr ? env() : nullptr;
  const char* value = name != nullptr ? std::getenv(name) : nullptr;
  if (value != nullptr && *value != '\0') return value;
  const char* fixed = builtIn != nullptr ? builtIn() : nullptr;
  return fixed != nullptr ? fixed : "";
}

// The system's CA bundle as read: its certificates and CRLs (none when it cannot be read).
struct SystemBundle {
  STACK_OF(X509_INFO) * Infos = nullptr;
  SystemBundle() = default;
  SystemBundle(const SystemBundle&) = delete;
  SystemBundle& operator=(const SystemBundle&) = delete;
  ~SystemBundle()
  {
    if (Infos != nullptr && OpenSSL.sk_pop_free != nullptr) {
      OpenSSL.sk_pop_free(AsStack(Infos), OpenSSLSlotAs<void (*)(void*)>(OpenSSL.X509_INFO_free));
    }
  }
};

// The bundle, read on its first need and kept for the life of the process (read again only
// when the file or the library changes). Handshakes on several threads may ask at once: the
// first reads, the others wait for it.
std::shared_ptr<const SystemBundle> ReadSystemBundle()
{
  struct Cache {
    std::mutex Lock;
    std::string Key;
    std::shared_ptr<const SystemBundle> Bundle;
  };
  static Cache* const cache = new Cache;  // never freed: in use until the process ends
  const std::string path =
      DefaultLocation(OpenSSL.X509_get_default_cert_file_env, OpenSSL.X509_get_default_cert_file);
  const std::string key = LibraryIdentity() + '\n' + path + '\n' + FileIdentity(path);
  std::lock_guard guard(cache->Lock);
  if (cache->Bundle != nullptr && cache->Key == key) return cache->Bundle;
  auto bundle = std::make_shared<SystemBundle>();
  std::string bytes;
  if (!path.empty() && ReadWholeFile(path, bytes)) {
    if (BIO* bio = OpenSSL.BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()))) {
      bundle->Infos = OpenSSL.PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
      OpenSSL.BIO_free(bio);
    }
  }
  cache->Key = key;
  cache->Bundle = bundle;
  return bundle;
}

// The lookup of the system's bundle, asked by OpenSSL for an issuer that neither the store's
// certificates nor its folders hold: adds the whole bundle to the store (as reading it up front
// would have) and gives back the certificate of that name, borrowed, as OpenSSL's lookups do.
int FindInSystemBundle(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
                       X509_OBJECT* ret)
{
  ErrnoKeeper keep;
  X509_STORE* store = OpenSSL.X509_LOOKUP_get_store(lookup);
  if (store == nullptr || name == nullptr || ret == nullptr) return 0;
  // Nothing this does may leave an error behind for the handshake to find.
  const bool marked = OpenSSL.ERR_set_mark != nullptr && OpenSSL.ERR_pop_to_mark != nullptr;
  if (marked) OpenSSL.ERR_set_mark();
  const std::shared_ptr<const SystemBundle> bundle = ReadSystemBundle();
  X509* found = nullptr;
  const int count = bundle->Infos != nullptr ? OpenSSL.sk_num(AsStack(bundle->Infos)) : 0;
  for (int i = 0; i < count; ++i) {
    auto* info = static_cast<X509_INFO*>(OpenSSL.sk_value(AsStack(bundle->Infos), i));
    if (info->x509 != nullptr) {
      OpenSSL.X509_STORE_add_cert(store, info->x509);  // one already there is kept
      if (found == nullptr && type == X509_LU_X509 &&
          OpenSSL.X509_NAME_cmp(OpenSSL.X509_get_subject_name(info->x509), name) == 0) {
        found = info->x509;
      }
    }
    if (info->crl != nullptr) OpenSSL.X509_STORE_add_crl(store, info->crl);
  }
  if (marked) OpenSSL.ERR_pop_to_mark();
  if (found == nullptr || OpenSSL.X509_OBJECT_set1_X509(ret, found) != 1) return 0;
  // The caller takes its own reference; the store and the bundle hold theirs.
  OpenSSL.X509_free(found);
  return 1;
}

// The lookup method of the system's bundle, made once per loaded library.
X509_LOOKUP_METHOD* SystemBundleMethod()
{
  static std::mutex lock;
  static std::map<std::string, X509_LOOKUP_METHOD*>* const methods =
      new std::map<std::string, X509_LOOKUP_METHOD*>;  // never freed, as the stores use them
  std::lock_guard guard(lock);
  X509_LOOKUP_METHOD*& method = (*methods)[LibraryIdentity()];
  if (method == nullptr) {
    method = OpenSSL.X509_LOOKUP_meth_new("System CA bundle, read on first need");
    if (method != nullptr &&
        OpenSSL.X509_LOOKUP_meth_set_get_by_subject(method, FindInSystemBundle) != 1) {
      OpenSSL.X509_LOOKUP_meth_free(method);
      method = nullptr;
    }
  }
  return method;
}

// Whether the loaded library lets a context have a store of its own that looks the system's roots
// up as needed.
bool CanLookRootsUp()
{
  return OpenSSL.X509_STORE_new != nullptr && OpenSSL.SSL_CTX_set_cert_store != nullptr &&
         OpenSSL.X509_LOOKUP_hash_dir != nullptr && OpenSSL.X509_LOOKUP_ctrl != nullptr &&
         OpenSSL.X509_LOOKUP_meth_new != nullptr &&
         OpenSSL.X509_LOOKUP_meth_set_get_by_subject != nullptr &&
         OpenSSL.X509_LOOKUP_meth_free != nullptr && OpenSSL.X509_LOOKUP_get_store != nullptr &&
         OpenSSL.X509_OBJECT_set1_X509 != nullptr && OpenSSL.X509_get_default_cert_dir != nullptr &&
         OpenSSL.PEM_X509_INFO_read_bio != nullptr && OpenSSL.sk_pop_free != nullptr;
}

}  // namespace

TIdSSLContext::TIdSSLContext()
{
  if (!EnsureOpenSSLLoaded()) throw EIdOSSLCouldNotLoadSSLLibrary(OpenSSLCouldNotLoadText());
}

TIdSSLContext::~TIdSSLContext()
{
  if (fContext != nullptr) OpenSSL.SSL_CTX_free(fContext);
}

void TIdSSLContext::CopyOptions(const TIdSSLOptions& options)
{
  RootCertFile = options.RootCertFile;
  CertFile = options.CertFile;
  KeyFile = options.KeyFile;
  DHParamsFile = options.DHParamsFile;
  VerifyDepth = options.VerifyDepth;
  VerifyMode = options.VerifyMode;
  VerifyDirs = options.VerifyDirs;
  CipherList = options.CipherList;
  Method = options.GetMethod();
  SSLVersions = options.GetSSLVersions();
  Mode = options.Mode;
}

namespace {

using MethodFn = const SSL_METHOD* (*)();

// The fixed-version constructors of the 1.0 generation: plain, server, client.
struct MethodRow {
  MethodFn Plain, Server, Client;
};

MethodRow MethodsOf(TIdSSLVersion v)
{
  switch (v) {
    case sslvSSLv2:
      return {OpenSSL.SSLv2_method, OpenSSL.SSLv2_server_method, OpenSSL.SSLv2_client_method};
    case sslvSSLv23:
      return {OpenSSL.SSLv23_method, OpenSSL.SSLv23_server_method, OpenSSL.SSLv23_client_method};
    case sslvSSLv3:
      return {OpenSSL.SSLv3_method, OpenSSL.SSLv3_server_method, OpenSSL.SSLv3_client_method};
    case sslvTLSv1:
      return {OpenSSL.TLSv1_method, OpenSSL.TLSv1_server_method, OpenSSL.TLSv1_client_method};
    case sslvTLSv1_1:
      return {OpenSSL.TLSv1_1_method, OpenSSL.TLSv1_1_server_method, OpenSSL.TLSv1_1_client_method};
    case sslvTLSv1_2:
      return {OpenSSL.TLSv1_2_method, OpenSSL.TLSv1_2_server_method, OpenSSL.TLSv1_2_client_method};
    case sslvTLSv1_3:
      return {OpenSSL.TLS_method, OpenSSL.TLS_method, OpenSSL.TLS_method};
  }
  return {};
}

MethodFn Pick(const MethodRow& row, TIdSSLMode mode)
{
  return mode == sslmClient ? row.Client : mode == sslmServer ? row.Server : row.Plain;
}

bool Available(TIdSSLVersion v)
{
  const MethodRow row = MethodsOf(v);
  if (v == sslvTLSv1_3) return OpenSSLLoadedAPIVersion() != OpenSSLAPI_1_0;
  return row.Plain != nullptr && row.Server != nullptr && row.Client != nullptr;
}

}  // namespace

void TIdSSLContext::InitContext(TIdSSLCtxMode CtxMode)
{
  if (fContext != nullptr) {
    OpenSSL.SSL_CTX_free(fContext);
    fContext = nullptr;
  }
  fRootCertFailure.clear();
  if (Mode == sslmUnassigned) Mode = CtxMode == sslCtxServer ? sslmServer : sslmClient;

  // 1.1 and 3.x negotiate through the one flexible method; the versions are bounded below.
  // 1.0 has only the fixed-version constructors.
  const bool modern = OpenSSLLoadedAPIVersion() != OpenSSLAPI_1_0;
  MethodFn method = nullptr;
  if (modern) {
    method = OpenSSL.TLS_method;
  } else {
    method = Pick(MethodsOf(Method), Mode);
    if (method == nullptr &&
        (Method == sslvTLSv1_1 || Method == sslvTLSv1_2 || Method == sslvTLSv1_3)) {
      method = Pick(MethodsOf(sslvTLSv1), Mode);
    }
  }
  const SSL_METHOD* m = method != nullptr ? method() : nullptr;
  if (m == nullptr) throw EIdOSSLGetMethodError(tlstexts::GetMethodError);
  fContext = OpenSSL.SSL_CTX_new(m);
  if (fContext == nullptr)
    EIdOSSLCreatingContextError::RaiseException(tlstexts::CreatingContextError);

  SetProtocolVersions();
  // An idle session gives back its record buffers (about 34 KiB each) until its next record.
  SSL_CTX_set_mode(fContext, SSL_MODE_AUTO_RETRY | SSL_MODE_RELEASE_BUFFERS);
  OpenSSL.SSL_CTX_set_default_passwd_cb(fContext, detail::PasswordCallback);
  OpenSSL.SSL_CTX_set_default_passwd_cb_userdata(fContext, this);
  if (!UseRootsLookedUp()) {
    OpenSSL.SSL_CTX_set_default_verify_paths(fContext);
    if ((!RootCertFile.empty() || !VerifyDirs.empty()) && !LoadRootCert()) RaiseRootCertError();
  }
  if (!CertFile.empty() && !LoadCert()) {
    RaiseFileError<EIdOSSLLoadingCertError>(tlstexts::LoadingCertError, CertFile);
  }
  if (!KeyFile.empty() && !LoadKey()) RaiseKeyError();
  if (!DHParamsFile.empty() && !LoadDHParams()) {
    RaiseFileError<EIdOSSLLoadingDHParamsError>(tlstexts::LoadingDHParamsError, DHParamsFile);
  }
  if (!CertFile.empty()) CompleteChain();
  if (StatusInfoOn && OpenSSL.SSL_CTX_set_info_callback != nullptr) {
    OpenSSL.SSL_CTX_set_info_callback(fContext, detail::StatusCallback);
  }
  if (!CipherList.empty() && OpenSSL.SSL_CTX_set_cipher_list(fContext, CipherList.c_str()) < 1) {
    throw EIdOSSLSettingCipherError(tlstexts::SettingCipherError);
  }
  if (VerifyMode != 0) SetVerifyMode(VerifyMode, VerifyOn);
  if (Mode == sslmServer) {
    const uint8_t id[4] = {static_cast<uint8_t>(fSessionId), 0, 0, 0};
    OpenSSL.SSL_CTX_set_session_id_context(fContext, id, sizeof(id));
  }
  if (!RootCertFile.empty()) {
    // The names of the trusted issuers, offered to clients asked for a certificate.
    FileBIO file(RootCertFile, 185);
    if (file.Get() != nullptr) {
      OPENSSL_STACK* names = OpenSSL.sk_new_null();
      while (names != nullptr) {
        X509* cert = OpenSSL.PEM_read_bio_X509(file.Get(), nullptr, nullptr, nullptr);
        if (cert == nullptr) break;
        X509_NAME* name = OpenSSL.X509_get_subject_name(cert);
        bool known = false;
        for (int i = 0; i < OpenSSL.sk_num(names) && !known; ++i) {
          known =
              OpenSSL.X509_NAME_cmp(static_cast<X509_NAME*>(OpenSSL.sk_value(names, i)), name) == 0;
        }
        if (!known) {
          if (X509_NAME* copy = DuplicateX509Name(name)) OpenSSL.sk_push(names, copy);
        }
        OpenSSL.X509_free(cert);
      }
      OpenSSL.ERR_clear_error();
      if (names != nullptr) {
        OpenSSL.SSL_CTX_set_client_CA_list(fContext, reinterpret_cast<STACK_OF(X509_NAME)*>(names));
      }
    }
  }
  if (Mode == sslmServer) {
    if (OpenSSL.SSL_CTX_set_alpn_select_cb != nullptr) {
      OpenSSL.SSL_CTX_set_alpn_select_cb(fContext, detail::ALPNSelectCallback, this);
    }
  } else {
    SetClientALPN();
  }
}

void TIdSSLContext::CompleteChain()
{
  // A certificate file without its issuers: OpenSSL would look them up in the store (the
  // system's CA folder) on every handshake. They are looked up once, here; what the handshakes
  // send is the same. A chain that came with the certificate is sent as it stands.
  const auto holds = [this](int command) {
    OPENSSL_STACK* certs = nullptr;
    OpenSSL.SSL_CTX_ctrl(fContext, command, 0, static_cast<void*>(&certs));
    return certs != nullptr && OpenSSL.sk_num(certs) > 0;
  };
  if (holds(SSL_CTRL_GET_CHAIN_CERTS) || holds(SSL_CTRL_GET_EXTRA_CHAIN_CERTS)) return;
  // A chain that cannot be completed (an untrusted issuer) is kept as far as it goes, as the
  // handshake's own look-up would.
  OpenSSL.SSL_CTX_ctrl(fContext, SSL_CTRL_BUILD_CERT_CHAIN,
                       SSL_BUILD_CHAIN_FLAG_IGNORE_ERROR | SSL_BUILD_CHAIN_FLAG_CLEAR_ERROR,
                       nullptr);
  OpenSSL.ERR_clear_error();
}

void TIdSSLContext::SetProtocolVersions()
{
  const auto has = [this](TIdSSLVersion v) { return (SSLVersions & SSLVersionBit(v)) != 0; };
  const bool modern = OpenSSLLoadedAPIVersion() != OpenSSLAPI_1_0;
  if (!modern) {
    struct Option {
      TIdSSLVersion Version;
      uint64_t Flag;
    };
    const Option options[] = {{sslvSSLv2, 0x01000000},   {sslvSSLv3, 0x02000000},
                              {sslvTLSv1, 0x04000000},   {sslvTLSv1_1, 0x10000000},
                              {sslvTLSv1_2, 0x08000000}, {sslvTLSv1_3, 0x20000000}};
    for (const Option& o : options) {
      if (!Available(o.Version)) continue;
      if (!has(o.Version)) {
        SetSSLCtxOptions(fContext, o.Flag);
      } else if (Method == sslvSSLv23) {
        ClearSSLCtxOptions(fContext, o.Flag);
      }
    }
    return;
  }
  // The lowest version: TLS 1.2 as soon as 1.2 or 1.3 is wanted (1.3 alone: 1.3).
  long lowest = TLS1_VERSION;
  if (has(sslvTLSv1_3) && !has(sslvTLSv1_2) && !has(sslvTLSv1_1) && !has(sslvTLSv1)) {
    lowest = TLS1_3_VERSION;
  } else if (has(sslvTLSv1_3) || has(sslvTLSv1_2)) {
    lowest = TLS1_2_VERSION;
  } else if (has(sslvTLSv1_1)) {
    lowest = TLS1_1_VERSION;
  }
  // The highest: the highest version of the set the library speaks.
  const bool speaks13 = OpenSSLLibraryVersionNumber() >= 0x1010100F;
  long highest = 0;
  if (has(sslvTLSv1_3)) {
    highest = speaks13 ? TLS1_3_VERSION : TLS1_2_VERSION;
  } else if (has(sslvTLSv1_2)) {
    highest = TLS1_2_VERSION;
  } else if (has(sslvTLSv1_1)) {
    highest = TLS1_1_VERSION;
  } else if (has(sslvTLSv1)) {
    highest = TLS1_VERSION;
  }
  SSL_CTX_set_min_proto_version(fContext, lowest);
  if (highest != 0) SSL_CTX_set_max_proto_version(fContext, highest);
}

void TIdSSLContext::SetClientALPN()
{
  if (fContext == nullptr || FALPNProtocols.Count() == 0) return;
  const TBytes wire = MakeALPNProtocolList(FALPNProtocols);
  if (wire.empty()) return;
  if (OpenSSL.SSL_CTX_set_alpn_protos == nullptr ||
      OpenSSL.SSL_CTX_set_alpn_protos(fContext, wire.data(), static_cast<unsigned>(wire.size())) !=
          0) {
    throw EIdOpenSSLError(tlstexts::ALPNUpdateError);
  }
}

void TIdSSLContext::SetVerifyMode(TIdSSLVerifyModeSet mode, bool CheckRoutine)
{
  if (fContext == nullptr) return;
  OpenSSL.SSL_CTX_set_verify(fContext, mode & 7, CheckRoutine ? detail::VerifyCallback : nullptr);
  // 0 keeps OpenSSL's own limit of the chain's length.
  if (VerifyDepth > 0) OpenSSL.SSL_CTX_set_verify_depth(fContext, VerifyDepth);
}

bool TIdSSLContext::LoadRootCert()
{
  X509_STORE* store = OpenSSL.SSL_CTX_get_cert_store(fContext);
  if (store == nullptr) return false;
  bool any = false;
  if (!RootCertFile.empty()) {
    any = true;
    if (!AddRootFile(store, RootCertFile, fRootCertFailure)) return false;
  }
  if (!VerifyDirs.empty()) {
    any = true;
    if (OpenSSL.X509_STORE_load_locations(store, nullptr, VerifyDirs.c_str()) != 1) return false;
  }
  return any;
}

void TIdSSLContext::RaiseRootCertError() const
{
  const uint32_t code = detail::QueuedOpenSSLError();
  // The file's own failure, else the folders' (whose cause OpenSSL queued).
  const bool file = !fRootCertFailure.empty() || VerifyDirs.empty();
  const std::string cause =
      !fRootCertFailure.empty() ? fRootCertFailure : detail::OpenSSLErrorText(code, {});
  throw EIdOSSLLoadingRootCertError(
      rtl::Format("%s \"%s\": %s", tlstexts::LoadingRootCertError,
                  (file ? RootCertFile : VerifyDirs).c_str(), cause.c_str()),
      code);
}

template <class E>
void TIdSSLContext::RaiseFileError(const char* aText, const std::string& aFile) const
{
  const uint32_t code = detail::QueuedOpenSSLError();
  const std::string cause =
      !fFileFailure.empty() ? fFileFailure : detail::OpenSSLErrorText(code, {});
  throw E(rtl::Format("%s \"%s\": %s", aText, aFile.c_str(), cause.c_str()), code);
}

void TIdSSLContext::RaiseKeyError() const
{
  if (fKeyMismatch && !CertFile.empty()) {
    const uint32_t code = detail::QueuedOpenSSLError();
    throw EIdOSSLLoadingKeyError(
        rtl::Format(tlstexts::KeyMismatch, KeyFile.c_str(), CertFile.c_str(),
                    detail::OpenSSLErrorText(code, {}).c_str()),
        code);
  }
  // "check password" only where a password could be wrong.
  RaiseFileError<EIdOSSLLoadingKeyError>(
      fKeyProtected ? tlstexts::LoadingKeyError : tlstexts::LoadingPlainKeyError, KeyFile);
}

bool TIdSSLContext::UseRootsLookedUp()
{
  X509_LOOKUP_METHOD* const bundleLookup = CanLookRootsUp() ? SystemBundleMethod() : nullptr;
  if (bundleLookup == nullptr) return false;
  // Each context has a store of its own: OpenSSL's verification caches what it looks up in the
  // store it verifies with, and a store shared by contexts on several threads races there. The
  // context owns it from here on, so a failure below leaves nothing to free.
  X509_STORE* store = OpenSSL.X509_STORE_new();
  if (store == nullptr) EIdOSSLCreatingContextError::RaiseException(tlstexts::CreatingContextError);
  OpenSSL.SSL_CTX_set_cert_store(fContext, store);
  // The system's roots, as OpenSSL's default paths give them, looked up as needed: its CA
  // folder by the hash of a name, then (last, after the given folders) its bundle.
  const std::string systemDir =
      DefaultLocation(OpenSSL.X509_get_default_cert_dir_env, OpenSSL.X509_get_default_cert_dir);
  X509_LOOKUP* folder = OpenSSL.X509_STORE_add_lookup(store, OpenSSL.X509_LOOKUP_hash_dir());
  if (folder != nullptr) {
    OpenSSL.X509_LOOKUP_ctrl(folder, X509_L_ADD_DIR, systemDir.c_str(), X509_FILETYPE_PEM, nullptr);
  }
  if (!RootCertFile.empty() && !AddRootFile(store, RootCertFile, fRootCertFailure)) {
    RaiseRootCertError();
  }
  if (!VerifyDirs.empty() &&
      OpenSSL.X509_STORE_load_locations(store, nullptr, VerifyDirs.c_str()) != 1) {
    RaiseRootCertError();
  }
  OpenSSL.X509_STORE_add_lookup(store, bundleLookup);
  OpenSSL.ERR_clear_error();
  return true;
}

bool TIdSSLContext::LoadCert()
{
  fFileFailure.clear();
  if (IsPKCS12File(CertFile)) {
    PKCS12Parts parts;
    if (!ReadPKCS12(CertFile, 173, this, parts, fFileFailure)) return false;
    return OpenSSL.SSL_CTX_use_certificate(fContext, parts.Certificate) > 0;
  }
  // The leaf first, then every certificate after it as the chain sent with it.
  FileBIO file(CertFile, 220);
  fFileFailure = file.Failure();
  if (file.Get() == nullptr) return false;
  OpenSSL.ERR_clear_error();
  X509* leaf = OpenSSL.PEM_read_bio_X509_AUX(file.Get(), nullptr, detail::PasswordCallback, this);
  if (leaf == nullptr) {
    SSLerr(220, 9);
    return false;
  }
  const int used = OpenSSL.SSL_CTX_use_certificate(fContext, leaf);
  OpenSSL.X509_free(leaf);
  if (used <= 0 || OpenSSL.ERR_peek_error() != 0) return false;
  SSL_CTX_clear_chain_certs(fContext);
  for (;;) {
    X509* next = OpenSSL.PEM_read_bio_X509(file.Get(), nullptr, detail::PasswordCallback, this);
    if (next == nullptr) break;
    if (SSL_CTX_add0_chain_cert(fContext, next) == 0) {
      OpenSSL.X509_free(next);
      return false;
    }
  }
  return OnlyNoStartLineQueued();
}

bool TIdSSLContext::LoadKey()
{
  fFileFailure.clear();
  fKeyMismatch = false;
  fKeyProtected = IsPKCS12File(KeyFile);
  bool loaded = false;
  if (fKeyProtected) {
    PKCS12Parts parts;
    loaded = ReadPKCS12(KeyFile, 176, this, parts, fFileFailure) &&
             OpenSSL.SSL_CTX_use_PrivateKey(fContext, parts.Key) > 0;
  } else {
    FileBIO file(KeyFile, 176);
    fFileFailure = file.Failure();
    if (file.Get() == nullptr) return false;
    // An encrypted PKCS#8 key ("ENCRYPTED PRIVATE KEY") or a traditional one ("Proc-Type:
    // 4,ENCRYPTED").
    fKeyProtected = file.Bytes().find("ENCRYPTED") != std::string::npos;
    EVP_PKEY* key =
        OpenSSL.PEM_read_bio_PrivateKey(file.Get(), nullptr, detail::PasswordCallback, this);
    if (key == nullptr) {
      SSLerr(176, 9);
      return false;
    }
    loaded = OpenSSL.SSL_CTX_use_PrivateKey(fContext, key) > 0;
    OpenSSL.EVP_PKEY_free(key);
    // The context refuses a key that is not its certificate's.
    const uint32_t last = static_cast<uint32_t>(OpenSSL.ERR_peek_last_error());
    fKeyMismatch = !loaded && ERR_GET_LIB(last) == ERR_LIB_X509 &&
                   (ERR_GET_REASON(last) == X509_R_KEY_VALUES_MISMATCH ||
                    ERR_GET_REASON(last) == X509_R_KEY_TYPE_MISMATCH);
  }
  if (!loaded) return false;
  fKeyMismatch = OpenSSL.SSL_CTX_check_private_key(fContext) <= 0;
  return !fKeyMismatch;
}

bool TIdSSLContext::LoadDHParams()
{
  FileBIO file(DHParamsFile, 213);
  fFileFailure = file.Failure();
  if (file.Get() == nullptr || OpenSSL.PEM_read_bio_DHparams == nullptr) return false;
  DH* dh = OpenSSL.PEM_read_bio_DHparams(file.Get(), nullptr, detail::PasswordCallback, this);
  if (dh == nullptr) {
    SSLerr(213, 5);
    return false;
  }
  const long set = SSL_CTX_set_tmp_dh(fContext, dh);
  OpenSSL.DH_free(dh);
  return set > 0;
}

}  // namespace ferrowire
