// The certificate functions: stores as folders, PKCS#12 import, lookups, chain building and the
// SSL chain policy.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "lib/transport/sspi/SspiInternal.h"

namespace ferrowire::sspi {

namespace fs = std::filesystem;

namespace {

// The error code is kept per thread, so a failure on one thread never changes what GetLastError
// returns on another.
thread_local uint32_t LastErrorCode = 0;

std::mutex RootMutex;
// An empty root means LocationFolder falls back to its built-in default folders.
std::string StoreRoot;  // under RootMutex

// These are the codes that SetLastError receives on the failure paths below.
constexpr uint32_t ErrorNotFound = 0x80092004;         // no such object
constexpr uint32_t ErrorFileNotFound = 2;              // no such store
constexpr uint32_t ErrorInvalidParameter = 87;         // a bad argument
constexpr uint32_t ErrorInvalidData = 13;              // unreadable data
constexpr uint32_t ErrorInvalidPassword = 0x80070056;  // the PKCS#12 password is wrong

// Reads the file as raw bytes, with no newline translation, and hands them to ReadPEM.
std::string ReadWholeFile(const fs::path& file)
{
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// BIO_new_mem_buf makes a read-only BIO over the string's own bytes, so the string must outlive
// the BIO.
BIO* MemoryBIO(const std::string& bytes)
{
  return OpenSSL.BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
}

// The certificate of a file with its key (when the file has one) and the file's other
// certificates; null when the file holds no certificate.
std::shared_ptr<const CertificateData> ReadPEM(const std::string& bytes)
{
  auto data = std::make_shared<CertificateData>();
  BIO* bio = MemoryBIO(bytes);
  if (bio == nullptr) return nullptr;
  // Certificates are taken in file order: the first becomes Cert and each later one goes into
  // Chain. The loop ends when a read fails at the end of the data, which leaves an error queued;
  // ERR_clear_error removes it.
  while (X509* x = OpenSSL.PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (data->Cert == nullptr) {
      data->Cert = x;
    } else {
      data->Chain.push_back(x);
    }
  }
  OpenSSL.BIO_free(bio);
  OpenSSL.ERR_clear_error();
  if (data->Cert == nullptr) return nullptr;
  // A fresh BIO starts again from the first byte, so a key block is found whether it comes before
  // or after the certificates.
  bio = MemoryBIO(bytes);
  // A key file without a password only: a store never asks for one.
  static char empty[] = "";
  // With no callback, OpenSSL uses this empty string as the passphrase. Key stays null when the
  // file has no key or the key needs a real password.
  data->Key = OpenSSL.PEM_read_bio_PrivateKey(bio, nullptr, nullptr, empty);
  OpenSSL.BIO_free(bio);
  OpenSSL.ERR_clear_error();
  return data;
}

// Example: with root "/tmp/s" and the machine flag, the folder is "/tmp/s/LocalMachine". With no
// root, a current-user lookup uses XDG_DATA_HOME only when it starts with '/', and HOME otherwise.
std::string LocationFolder(uint32_t location)
{
  const std::string root = GetCertStoreRoot();
  const bool machine = (location & CERT_SYSTEM_STORE_LOCAL_MACHINE) != 0;
  if (!root.empty()) return root + (machine ? "/LocalMachine" : "/CurrentUser");
  if (machine) return "/etc/ferrowire/certstores";
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data != nullptr && *data == '/') return std::string(data) + "/ferrowire/certstores";
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.local/share/ferrowire/certstores";
}

// The comparison is case sensitive, so "my" is refused.
bool KnownStoreName(const std::string& name)
{
  return name == "MY" || name == "Root" || name == "Trust" || name == "CA";
}

// With existing set, a missing folder is an error. Otherwise a missing folder gives an empty
// store, because LoadFolder yields nothing for it. Certificates are read once here, so files added
// later are not seen by a store that is already open.
HCERTSTORE OpenFolderStore(uint32_t location, const std::string& name, bool existing)
{
  if (!KnownStoreName(name)) {
    SetLastError(ErrorFileNotFound);
    return nullptr;
  }
  const std::string folder = CertStoreFolder(location, name);
  std::error_code error;
  if (existing && !fs::is_directory(folder, error)) {
    SetLastError(ErrorFileNotFound);
    return nullptr;
  }
  auto* store = new CertStore;
  store->Certs = LoadFolder(folder);
  return store;
}

// This SHA-1 digest of the certificate is what a 20-byte CERT_FIND_SHA1_HASH blob is compared
// against.
std::array<uint8_t, 20> Thumbprint(X509* cert)
{
  std::array<uint8_t, 20> hash{};
  unsigned length = 0;
  OpenSSL.X509_digest(cert, OpenSSL.EVP_sha1(), hash.data(), &length);
  return hash;
}

}  // namespace

// Holds the verdict of CertGetCertificateChain, which CertVerifyCertificateChainPolicy reads back
// through the context's Data pointer.
struct ChainData {
  int VerifyError = 0;  // X509_V_OK when the chain reached a trusted root
  // This is false only when usages were requested and none of them matched.
  bool UsageMatches = true;
};

namespace {
// The constructor points Data at the object's own Result, so the context carries its verdict. The
// destructor frees the EndCertificate context.
struct ChainImpl : CERT_CHAIN_CONTEXT {
  ChainImpl() { Data = &Result; }
  ~ChainImpl() { CertFreeCertificateContext(EndCertificate); }
  // CertFindChainInStore resumes its search just after this position.
  size_t Index = 0;  // the end certificate's position (chain searches)
  ChainData Result;
};

}  // namespace

// The data owns Cert, Key and every Chain certificate, and frees them when the last shared_ptr
// holding it goes.
CertificateData::~CertificateData()
{
  if (Cert != nullptr) OpenSSL.X509_free(Cert);
  if (Key != nullptr) OpenSSL.EVP_PKEY_free(Key);
  for (X509* x : Chain) OpenSSL.X509_free(x);
}

void SetLastError(uint32_t code)
{
  LastErrorCode = code;
}

uint32_t GetLastError()
{
  return LastErrorCode;
}

// Hold keeps the data alive for as long as the context exists, even after the store that produced
// it is closed. Index is the entry's position in its store, used to continue a search.
PCCERT_CONTEXT NewCertContext(std::shared_ptr<const CertificateData> data, size_t index)
{
  auto* context = new CertContextImpl;
  context->Data = data.get();
  context->Hold = std::move(data);
  context->Index = index;
  return context;
}

// Errors go to the error_code, so a missing folder yields an empty list instead of throwing. Paths
// are sorted so each load gives the same order. Files without a certificate are dropped.
std::vector<std::shared_ptr<const CertificateData>> LoadFolder(const std::string& folder)
{
  std::vector<fs::path> files;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    if (entry.path().extension() == ".pem" && entry.is_regular_file(error)) {
      files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  std::vector<std::shared_ptr<const CertificateData>> certs;
  for (const auto& file : files) {
    if (auto data = ReadPEM(ReadWholeFile(file))) certs.push_back(std::move(data));
  }
  return certs;
}

// Every store opened after this call resolves its folder under the new root.
void SetCertStoreRoot(const std::string& folder)
{
  std::lock_guard guard(RootMutex);
  StoreRoot = folder;
}

std::string GetCertStoreRoot()
{
  std::lock_guard guard(RootMutex);
  return StoreRoot;
}

// Example: CERT_SYSTEM_STORE_CURRENT_USER with "Root" and no root set gives "<data
// folder>/ferrowire/certstores/Root".
std::string CertStoreFolder(uint32_t location, const std::string& name)
{
  return LocationFolder(location) + "/" + name;
}

// Only the system provider is handled, and parameter is a UTF-16 store name. Only the two location
// bits of flags are passed on. The open-existing flag decides whether a missing folder fails. A
// library that fails to load is reported as a bad argument.
HCERTSTORE CertOpenStore(uintptr_t provider, uint32_t /*encoding*/, uintptr_t /*cryptProvider*/,
                         uint32_t flags, const void* parameter)
{
  if (provider != CERT_STORE_PROV_SYSTEM || parameter == nullptr || !LoadSecurityLibrary()) {
    SetLastError(ErrorInvalidParameter);
    return nullptr;
  }
  return OpenFolderStore(flags & (CERT_SYSTEM_STORE_CURRENT_USER | CERT_SYSTEM_STORE_LOCAL_MACHINE),
                         FromUTF16(static_cast<const char16_t*>(parameter)),
                         (flags & CERT_STORE_OPEN_EXISTING_FLAG) != 0);
}

// The store is always the current user's, and it is opened even when its folder is missing. An
// injected SystemStoreFails is reported like a missing store.
HCERTSTORE CertOpenSystemStoreW(uintptr_t /*cryptProvider*/, const char16_t* name)
{
  if (InjectedLoadFailure() == LoadFailure::SystemStoreFails || name == nullptr ||
      !LoadSecurityLibrary()) {
    SetLastError(ErrorFileNotFound);
    return nullptr;
  }
  return OpenFolderStore(CERT_SYSTEM_STORE_CURRENT_USER, FromUTF16(name), false);
}

// Deleting the store releases its shared holds. Contexts taken from it keep their certificate data
// through their own Hold.
bool CertCloseStore(HCERTSTORE store, uint32_t /*flags*/)
{
  delete store;
  return true;
}

// To continue a search, pass the previous result. It is freed here even if this call then fails,
// and the search resumes just after its Index. Example: a previous result at Index 2 makes the
// search start at entry 3.
PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE store, uint32_t /*encoding*/,
                                          uint32_t /*flags*/, uint32_t findType,
                                          const void* findPara, PCCERT_CONTEXT previous)
{
  size_t start = 0;
  if (previous != nullptr) {
    start = static_cast<const CertContextImpl*>(previous)->Index + 1;
    CertFreeCertificateContext(previous);
  }
  if (store == nullptr) {
    SetLastError(ErrorInvalidParameter);
    return nullptr;
  }
  for (size_t i = start; i < store->Certs.size(); ++i) {
    const auto& data = store->Certs[i];
    // The find type is checked inside the loop, so on an empty store (or past its end) an
    // unsupported type reports not found rather than a bad argument.
    if (findType == CERT_FIND_SHA1_HASH) {
      const auto* blob = static_cast<const CRYPT_DATA_BLOB*>(findPara);
      if (blob == nullptr || blob->cbData != 20) {
        SetLastError(ErrorInvalidParameter);
        return nullptr;
      }
      if (std::memcmp(Thumbprint(data->Cert).data(), blob->pbData, 20) != 0) continue;
    } else if (findType != CERT_FIND_ANY) {
      SetLastError(ErrorInvalidParameter);
      return nullptr;
    }
    // Each match is a new context, which the caller frees or passes back as previous.
    auto* context =
        static_cast<CertContextImpl*>(const_cast<CERT_CONTEXT*>(NewCertContext(data, i)));
    context->hCertStore = store;
    return context;
  }
  SetLastError(ErrorNotFound);
  return nullptr;
}

// Only the context is freed; the certificate data lives on while any store or other context still
// holds it.
bool CertFreeCertificateContext(PCCERT_CONTEXT certificate)
{
  delete static_cast<const CertContextImpl*>(certificate);
  return true;
}

// Continues from a previous chain in the same way as certificate search, using the chain's Index.
// Only find-by-issuer is supported.
PCCERT_CHAIN_CONTEXT CertFindChainInStore(HCERTSTORE store, uint32_t /*encoding*/,
                                          uint32_t /*flags*/, uint32_t findType,
                                          const void* findPara, PCCERT_CHAIN_CONTEXT previous)
{
  size_t start = 0;
  if (previous != nullptr) {
    start = static_cast<const ChainImpl*>(previous)->Index + 1;
    CertFreeCertificateChain(previous);
  }
  const auto* para = static_cast<const CERT_CHAIN_FIND_BY_ISSUER_PARA*>(findPara);
  if (store == nullptr || findType != CERT_CHAIN_FIND_BY_ISSUER || para == nullptr) {
    SetLastError(ErrorInvalidParameter);
    return nullptr;
  }
  // The issuers as names.
  std::vector<X509_NAME*> issuers;
  // Issuer names that fail to parse are skipped. If every name fails while cIssuer is nonzero, no
  // certificate matches.
  for (uint32_t i = 0; i < para->cIssuer; ++i) {
    const unsigned char* p = para->rgIssuer[i].pbData;
    if (X509_NAME* name = OpenSSL.d2i_X509_NAME(nullptr, &p, para->rgIssuer[i].cbData)) {
      issuers.push_back(name);
    }
  }
  // Only the client-authentication identifier turns on the usage check; any other identifier is
  // not checked at all.
  const bool clientUsage = para->pszUsageIdentifier != nullptr &&
                           std::strcmp(para->pszUsageIdentifier, "1.3.6.1.5.5.7.3.2") == 0;
  // True when no issuers were given, or when the certificate or any of its chain certificates
  // names one of the issuers as its issuer.
  const auto issuedByOne = [&](const CertificateData& data) {
    if (para->cIssuer == 0) return true;
    const auto match = [&](X509* cert) {
      X509_NAME* issuer = OpenSSL.X509_get_issuer_name(cert);
      return std::any_of(issuers.begin(), issuers.end(),
                         [&](X509_NAME* name) { return OpenSSL.X509_NAME_cmp(issuer, name) == 0; });
    };
    return match(data.Cert) || std::any_of(data.Chain.begin(), data.Chain.end(), match);
  };
  PCCERT_CHAIN_CONTEXT found = nullptr;
  for (size_t i = start; i < store->Certs.size() && found == nullptr; ++i) {
    const CertificateData& data = *store->Certs[i];
    // Only entries that hold a private key qualify.
    if (data.Key == nullptr || !issuedByOne(data)) continue;
    // A certificate that names its usages must name client authentication.
    if (clientUsage && (OpenSSL.X509_get_extended_key_usage(data.Cert) & XKU_SSL_CLIENT) == 0) {
      continue;
    }
    // No verification happens here, so the chain's Result keeps its defaults: VerifyError 0, which
    // is X509_V_OK, and UsageMatches true.
    auto* chain = new ChainImpl;
    chain->EndCertificate = NewCertContext(store->Certs[i], i);
    chain->Index = i;
    found = chain;
  }
  // The parsed names are freed whether or not a chain was found.
  for (X509_NAME* name : issuers) OpenSSL.X509_NAME_free(name);
  if (found == nullptr) SetLastError(ErrorNotFound);
  return found;
}

// Returns true even when verification fails; the verdict is stored in the chain for
// CertVerifyCertificateChainPolicy. The call fails only on a null certificate or output pointer.
bool CertGetCertificateChain(void* /*engine*/, PCCERT_CONTEXT certificate, const void* /*time*/,
                             HCERTSTORE additional, const CERT_CHAIN_PARA* para, uint32_t /*flags*/,
                             void* /*reserved*/, PCCERT_CHAIN_CONTEXT* chain)
{
  const CertificateData* data = DataOf(certificate);
  if (data == nullptr || chain == nullptr) {
    SetLastError(ErrorInvalidParameter);
    return false;
  }
  // Trusted: the system's bundle and the current user's Root folder.
  X509_STORE* trusted = OpenSSL.X509_STORE_new();
  OpenSSL.X509_STORE_set_default_paths(trusted);
  // The trusted roots are read from the current user's Root folder on every call, so roots added
  // after a store was opened still count.
  for (const auto& root : LoadFolder(CertStoreFolder(CERT_SYSTEM_STORE_CURRENT_USER, "Root"))) {
    OpenSSL.X509_STORE_add_cert(trusted, root->Cert);
  }
  // The stack borrows certificates from the certificate's own chain and from the additional store.
  // sk_free releases only the stack, never the certificates.
  OPENSSL_STACK* untrusted = OpenSSL.sk_new_null();
  for (X509* x : data->Chain) OpenSSL.sk_push(untrusted, x);
  if (additional != nullptr) {
    for (const auto& other : additional->Certs) OpenSSL.sk_push(untrusted, other->Cert);
  }
  X509_STORE_CTX* context = OpenSSL.X509_STORE_CTX_new();
  auto* result = new ChainImpl;
  // The end certificate is a new context that shares the same data, so the chain stays valid after
  // the caller frees certificate.
  result->EndCertificate = NewCertContext(static_cast<const CertContextImpl*>(certificate)->Hold);
  if (context != nullptr &&
      OpenSSL.X509_STORE_CTX_init(context, trusted, data->Cert,
                                  reinterpret_cast<STACK_OF(X509)*>(untrusted)) == 1) {
    // If the context could not be created or initialised, the verdict is X509_V_ERR_UNSPECIFIED.
    result->Result.VerifyError = OpenSSL.X509_verify_cert(context) == 1
                                     ? X509_V_OK
                                     : OpenSSL.X509_STORE_CTX_get_error(context);
  } else {
    result->Result.VerifyError = X509_V_ERR_UNSPECIFIED;
  }
  if (context != nullptr) OpenSSL.X509_STORE_CTX_free(context);
  OpenSSL.sk_free(untrusted);
  OpenSSL.X509_STORE_free(trusted);
  OpenSSL.ERR_clear_error();
  // Usage: a certificate that names its usages must name one of those asked for ("or").
  if (para != nullptr && para->RequestedUsage.cUsageIdentifier > 0) {
    const uint32_t usages = OpenSSL.X509_get_extended_key_usage(data->Cert);
    bool any = false;
    for (uint32_t i = 0; i < para->RequestedUsage.cUsageIdentifier; ++i) {
      const std::string oid = para->RequestedUsage.rgpszUsageIdentifier[i];
      if (oid == "1.3.6.1.5.5.7.3.1") any = any || (usages & XKU_SSL_SERVER) != 0;
      if (oid == "1.3.6.1.4.1.311.10.3.3" || oid == "2.16.840.1.113730.4.1") {
        any = any || (usages & XKU_SGC) != 0;
      }
    }
    result->Result.UsageMatches = any;
  }
  *chain = result;
  return true;
}

// Returns true whenever its inputs are valid, and puts the outcome in status->dwError, where 0
// means accepted. Trust is checked first, then the name, then usage, and the first failure is the
// one reported.
bool CertVerifyCertificateChainPolicy(uintptr_t policy, PCCERT_CHAIN_CONTEXT chain,
                                      const CERT_CHAIN_POLICY_PARA* para,
                                      CERT_CHAIN_POLICY_STATUS* status)
{
  if (policy != CERT_CHAIN_POLICY_SSL || chain == nullptr || chain->Data == nullptr ||
      status == nullptr) {
    SetLastError(ErrorInvalidParameter);
    return false;
  }
  status->dwError = 0;
  status->lChainIndex = -1;
  status->lElementIndex = -1;
  const ChainData& result = *chain->Data;
  // Missing or self-signed roots map to untrusted root, validity-period errors to expired, and
  // revocation to revoked. Every other OpenSSL error maps to a chaining failure.
  switch (result.VerifyError) {
    case X509_V_OK:
      break;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      status->dwError = CERT_E_UNTRUSTEDROOT;
      break;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      status->dwError = CERT_E_EXPIRED;
      break;
    case X509_V_ERR_CERT_REVOKED:
      status->dwError = CERT_E_REVOKED;
      break;
    default:
      status->dwError = CERT_E_CHAINING;
      break;
  }
  // A trust failure is reported at chain and element 0, and the name and usage checks are skipped.
  if (status->dwError != 0) {
    status->lChainIndex = 0;
    status->lElementIndex = 0;
    return true;
  }
  const auto* extra =
      para != nullptr
          ? static_cast<const SSL_EXTRA_CERT_CHAIN_POLICY_PARA*>(para->pvExtraPolicyPara)
          : nullptr;
  // Without extra parameters, or with an empty server name, no host check is made.
  const std::string name = extra != nullptr ? FromUTF16(extra->pwszServerName) : std::string();
  X509* leaf = DataOf(chain->EndCertificate)->Cert;
  if (!name.empty()) {
    // An address is checked as one; any other text (-2: not an address) as a host name.
    const int ip = OpenSSL.X509_check_ip_asc(leaf, name.c_str(), 0);
    const bool matches =
        ip == -2 ? OpenSSL.X509_check_host(leaf, name.c_str(), name.size(), 0, nullptr) == 1
                 : ip == 1;
    if (!matches) status->dwError = CERT_E_CN_NO_MATCH;
  }
  // A usage mismatch is reported only when the name check passed.
  if (status->dwError == 0 && !result.UsageMatches) status->dwError = CERT_E_WRONG_USAGE;
  OpenSSL.ERR_clear_error();
  return true;
}

// The ChainImpl destructor also frees the end-certificate context.
void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT chain)
{
  delete static_cast<const ChainImpl*>(chain);
}

// Turns a DER PKCS#12 blob into a one-entry store holding the certificate, its key, and its other
// certificates as Chain. Bytes that do not parse give ErrorInvalidData. Any later parse failure, a
// wrong password included, gives ErrorInvalidPassword.
HCERTSTORE PFXImportCertStore(const CRYPT_DATA_BLOB* blob, const char16_t* password,
                              uint32_t /*flags*/)
{
  if (blob == nullptr || blob->pbData == nullptr || !LoadSecurityLibrary()) {
    SetLastError(ErrorInvalidParameter);
    return nullptr;
  }
  BIO* bio = OpenSSL.BIO_new_mem_buf(blob->pbData, static_cast<int>(blob->cbData));
  PKCS12* p12 = bio != nullptr ? OpenSSL.d2i_PKCS12_bio(bio, nullptr) : nullptr;
  if (bio != nullptr) OpenSSL.BIO_free(bio);
  if (p12 == nullptr) {
    OpenSSL.ERR_clear_error();
    SetLastError(ErrorInvalidData);
    return nullptr;
  }
  // A null password passes null to PKCS12_parse, which is not the same as passing an empty string.
  const std::string pass = password != nullptr ? FromUTF16(password) : std::string();
  auto data = std::make_shared<CertificateData>();
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  STACK_OF(X509)* ca = nullptr;
  const int ok =
      OpenSSL.PKCS12_parse(p12, password != nullptr ? pass.c_str() : nullptr, &key, &cert, &ca);
  OpenSSL.PKCS12_free(p12);
  OpenSSL.ERR_clear_error();
  if (ok != 1 || cert == nullptr) {
    if (cert != nullptr) OpenSSL.X509_free(cert);
    if (key != nullptr) OpenSSL.EVP_PKEY_free(key);
    SetLastError(ErrorInvalidPassword);
    return nullptr;
  }
  data->Cert = cert;
  data->Key = key;
  // Each certificate pointer moves into data, and afterwards only the stack itself is freed.
  if (ca != nullptr) {
    auto* stack = reinterpret_cast<OPENSSL_STACK*>(ca);
    for (int i = 0; i < OpenSSL.sk_num(stack); ++i) {
      data->Chain.push_back(static_cast<X509*>(OpenSSL.sk_value(stack, i)));
    }
    OpenSSL.sk_free(stack);  // the certificates now belong to data
  }
  auto* store = new CertStore;
  store->Certs.push_back(std::move(data));
  return store;
}

// Handles only CRYPT_STRING_HEX, decoding pairs of hex digits and skipping whitespace between
// bytes. With a null binary, the call stores the size it needs and returns true. Example: "0a 1B"
// gives the bytes 0x0A and 0x1B, with a size of 2.
bool CryptStringToBinaryW(const char16_t* text, uint32_t length, uint32_t flags, uint8_t* binary,
                          uint32_t* binarySize, uint32_t* skip, uint32_t* usedFlags)
{
  if (skip != nullptr) *skip = 0;
  if (usedFlags != nullptr) *usedFlags = flags;
  if (text == nullptr || binarySize == nullptr || flags != CRYPT_STRING_HEX) {
    SetLastError(ErrorInvalidParameter);
    return false;
  }
  // A length of 0 means the text ends at its null terminator.
  if (length == 0) length = static_cast<uint32_t>(std::u16string_view(text).size());
  std::vector<uint8_t> bytes;
  int high = -1;
  for (uint32_t i = 0; i < length; ++i) {
    const char16_t ch = text[i];
    if (ch == u' ' || ch == u'\t' || ch == u'\r' || ch == u'\n') {
      // Whitespace between the two digits of a pair stops decoding, and the pending digit then
      // fails the check after the loop. Example: "a b" fails with ErrorInvalidData.
      if (high >= 0) break;  // a lone digit
      continue;
    }
    int value = -1;
    if (ch >= u'0' && ch <= u'9') value = ch - u'0';
    if (ch >= u'a' && ch <= u'f') value = ch - u'a' + 10;
    if (ch >= u'A' && ch <= u'F') value = ch - u'A' + 10;
    if (value < 0) {
      SetLastError(ErrorInvalidData);
      return false;
    }
    // high holds the first digit of a pair, or -1 when no digit is pending.
    if (high < 0) {
      high = value;
    } else {
      bytes.push_back(static_cast<uint8_t>(high << 4 | value));
      high = -1;
    }
  }
  if (high >= 0) {
    SetLastError(ErrorInvalidData);
    return false;
  }
  if (binary == nullptr) {
    *binarySize = static_cast<uint32_t>(bytes.size());
    return true;
  }
  // When the buffer is too small, *binarySize is left at the caller's value.
  if (*binarySize < bytes.size()) {
    SetLastError(ErrorInvalidParameter);
    return false;
  }
  std::memcpy(binary, bytes.data(), bytes.size());
  *binarySize = static_cast<uint32_t>(bytes.size());
  return true;
}

}  // namespace ferrowire::sspi
