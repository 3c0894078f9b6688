#pragma once
// The system TLS provider, as the SChannel engine expects to find it: a security-package
// function table (credentials, a client context that turns handshake tokens into tokens, record
// encryption and decryption over caller buffers, context queries) and the certificate-store
// functions it uses (stores, lookups, PKCS#12 import, chain building and the SSL chain policy).
// It stands on the OpenSSL binding (loaded at run time): a context is an OpenSSL client session
// over two memory buffers, fed one whole TLS record at a time, so every call consumes exactly
// the records it reports and hands back the rest as an extra buffer.
//
// Texts at the edge are UTF-16 (char16_t), as the engine passes them.
//
// Stores are folders: <root>/<location>/<name>/, one PEM file per certificate (a certificate of
// the MY store carries its private key in the same file; other certificates of a file are its
// chain). The roots are ~/.local/share/ferrowire/certstores (current user) and
// /etc/ferrowire/certstores (local machine); SetCertStoreRoot moves both below one folder
// (<folder>/CurrentUser and <folder>/LocalMachine). The provider only reads the folders.
// Verification trusts the system's CA bundle plus the Root folder of the current user.
//
// Threads: the calls on one context are serialised by the context's own lock; credentials,
// stores and certificate contexts are immutable once made and may be shared.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace ferrowire::sspi {

using SECURITY_STATUS = int32_t;

// Statuses.
inline constexpr SECURITY_STATUS SEC_E_OK = 0;
inline constexpr SECURITY_STATUS SEC_I_CONTINUE_NEEDED = 0x00090312;
inline constexpr SECURITY_STATUS SEC_I_CONTEXT_EXPIRED = 0x00090317;
inline constexpr SECURITY_STATUS SEC_I_INCOMPLETE_CREDENTIALS = 0x00090320;
inline constexpr SECURITY_STATUS SEC_I_RENEGOTIATE = 0x00090321;
inline constexpr SECURITY_STATUS SEC_E_INSUFFICIENT_MEMORY = static_cast<int32_t>(0x80090300);
inline constexpr SECURITY_STATUS SEC_E_INVALID_HANDLE = static_cast<int32_t>(0x80090301);
inline constexpr SECURITY_STATUS SEC_E_UNSUPPORTED_FUNCTION = static_cast<int32_t>(0x80090302);
inline constexpr SECURITY_STATUS SEC_E_INTERNAL_ERROR = static_cast<int32_t>(0x80090304);
inline constexpr SECURITY_STATUS SEC_E_SECPKG_NOT_FOUND = static_cast<int32_t>(0x80090305);
inline constexpr SECURITY_STATUS SEC_E_INVALID_TOKEN = static_cast<int32_t>(0x80090308);
inline constexpr SECURITY_STATUS SEC_E_NO_CREDENTIALS = static_cast<int32_t>(0x8009030E);
inline constexpr SECURITY_STATUS SEC_E_INCOMPLETE_MESSAGE = static_cast<int32_t>(0x80090318);
inline constexpr SECURITY_STATUS SEC_E_BUFFER_TOO_SMALL = static_cast<int32_t>(0x80090321);
inline constexpr SECURITY_STATUS SEC_E_ILLEGAL_MESSAGE = static_cast<int32_t>(0x80090326);
inline constexpr SECURITY_STATUS SEC_E_ENCRYPT_FAILURE = static_cast<int32_t>(0x80090329);
inline constexpr SECURITY_STATUS SEC_E_DECRYPT_FAILURE = static_cast<int32_t>(0x80090330);
inline constexpr SECURITY_STATUS SEC_E_ALGORITHM_MISMATCH = static_cast<int32_t>(0x80090331);

// Chain-policy errors.
inline constexpr uint32_t CERT_E_EXPIRED = 0x800B0101;
inline constexpr uint32_t CERT_E_UNTRUSTEDROOT = 0x800B0109;
inline constexpr uint32_t CERT_E_CHAINING = 0x800B010A;
inline constexpr uint32_t CERT_E_REVOKED = 0x800B010C;
inline constexpr uint32_t CERT_E_CN_NO_MATCH = 0x800B010F;
inline constexpr uint32_t CERT_E_WRONG_USAGE = 0x800B0110;

// Buffer kinds.
inline constexpr uint32_t SECBUFFER_EMPTY = 0;
inline constexpr uint32_t SECBUFFER_DATA = 1;
inline constexpr uint32_t SECBUFFER_TOKEN = 2;
inline constexpr uint32_t SECBUFFER_MISSING = 4;
inline constexpr uint32_t SECBUFFER_EXTRA = 5;
inline constexpr uint32_t SECBUFFER_STREAM_TRAILER = 6;
inline constexpr uint32_t SECBUFFER_STREAM_HEADER = 7;
inline constexpr uint32_t SECBUFFER_ALERT = 17;
inline constexpr uint32_t SECBUFFER_APPLICATION_PROTOCOLS = 18;

// Context request flags (those the engine asks for; the provider honours allocate-memory).
inline constexpr uint32_t ISC_REQ_SEQUENCE_DETECT = 0x8;
inline constexpr uint32_t ISC_REQ_REPLAY_DETECT = 0x4;
inline constexpr uint32_t ISC_REQ_CONFIDENTIALITY = 0x10;
inline constexpr uint32_t ISC_REQ_ALLOCATE_MEMORY = 0x100;
inline constexpr uint32_t ISC_REQ_EXTENDED_ERROR = 0x4000;
inline constexpr uint32_t ISC_REQ_STREAM = 0x8000;
inline constexpr uint32_t SECURITY_NATIVE_DREP = 0x10;
inline constexpr uint32_t SECPKG_CRED_OUTBOUND = 2;

// Context attributes.
inline constexpr uint32_t SECPKG_ATTR_STREAM_SIZES = 4;
inline constexpr uint32_t SECPKG_ATTR_APPLICATION_PROTOCOL = 35;
inline constexpr uint32_t SECPKG_ATTR_REMOTE_CERT_CONTEXT = 0x53;
inline constexpr uint32_t SECPKG_ATTR_ISSUER_LIST_EX = 0x59;
inline constexpr uint32_t SECPKG_ATTR_CONNECTION_INFO = 0x5A;

// Control tokens.
inline constexpr uint32_t SCHANNEL_SHUTDOWN = 1;

// Protocol bits of the credential description and of the connection information (client side).
inline constexpr uint32_t SP_PROT_SSL3_CLIENT = 0x20;
inline constexpr uint32_t SP_PROT_TLS1_0_CLIENT = 0x80;
inline constexpr uint32_t SP_PROT_TLS1_1_CLIENT = 0x200;
inline constexpr uint32_t SP_PROT_TLS1_2_CLIENT = 0x800;
inline constexpr uint32_t SP_PROT_TLS1_3_CLIENT = 0x2000;
inline constexpr uint32_t SCHANNEL_CRED_VERSION = 4;
inline constexpr uint32_t SCH_CRED_MANUAL_CRED_VALIDATION = 0x8;
inline constexpr uint32_t SCH_CRED_NO_DEFAULT_CREDS = 0x10;

// The package name the engine asks for.
inline constexpr char16_t UnifiedProviderName[] = u"Microsoft Unified Security Protocol Provider";

// A handle: the provider keeps its object in Lower.
struct SecHandle {
  uintptr_t Lower = 0;
  uintptr_t Upper = 0;
};
using CredHandle = SecHandle;
using CtxtHandle = SecHandle;

struct SecBuffer {
  uint32_t cbBuffer = 0;
  uint32_t BufferType = SECBUFFER_EMPTY;
  void* pvBuffer = nullptr;
};

struct SecBufferDesc {
  uint32_t ulVersion = 0;
  uint32_t cBuffers = 0;
  SecBuffer* pBuffers = nullptr;
};

struct SecPkgContext_StreamSizes {
  uint32_t cbHeader = 0;
  uint32_t cbTrailer = 0;
  uint32_t cbMaximumMessage = 0;
  uint32_t cBuffers = 0;
  uint32_t cbBlockSize = 0;
};

struct SecPkgContext_ApplicationProtocol {
  uint32_t ProtoNegoStatus = 0;  // 1: success
  uint32_t ProtoNegoExt = 0;     // 2: ALPN
  uint8_t ProtocolIdSize = 0;
  uint8_t ProtocolId[255] = {};
};

struct SecPkgContext_ConnectionInfo {
  uint32_t dwProtocol = 0;
  uint32_t aiCipher = 0;
  uint32_t dwCipherStrength = 0;
  uint32_t aiHash = 0;
  uint32_t dwHashStrength = 0;
  uint32_t aiExch = 0;
  uint32_t dwExchStrength = 0;
};

struct CERT_NAME_BLOB {
  uint32_t cbData = 0;
  uint8_t* pbData = nullptr;
};

// The distinguished names of the certificate authorities a server accepts (DER).
struct SecPkgContext_IssuerListInfoEx {
  CERT_NAME_BLOB* aIssuers = nullptr;
  uint32_t cIssuers = 0;
};

// ---------------------------------------------------------------------------------------------
// Certificates and stores

struct CertStore;
struct CertificateData;

// One certificate (with its key and chain when it has them); made by the lookups, freed by
// CertFreeCertificateContext.
struct CERT_CONTEXT {
  const CertificateData* Data = nullptr;
  CertStore* hCertStore = nullptr;
};
using PCCERT_CONTEXT = const CERT_CONTEXT*;
using HCERTSTORE = CertStore*;

struct CRYPT_DATA_BLOB {
  uint32_t cbData = 0;
  const uint8_t* pbData = nullptr;
};

// The credential description (version 4).
struct SCHANNEL_CRED {
  uint32_t dwVersion = 0;
  uint32_t cCreds = 0;
  PCCERT_CONTEXT* paCred = nullptr;
  uint32_t cSupportedAlgs = 0;
  const uint32_t* palgSupportedAlgs = nullptr;
  uint32_t grbitEnabledProtocols = 0;
  uint32_t dwFlags = 0;
};

// Chain building and its policy.
struct CERT_USAGE_MATCH {
  uint32_t dwType = 0;  // 1: any of the identifiers
  uint32_t cUsageIdentifier = 0;
  const char* const* rgpszUsageIdentifier = nullptr;
};
struct CERT_CHAIN_PARA {
  uint32_t cbSize = 16;
  CERT_USAGE_MATCH RequestedUsage;
};
struct ChainData;
struct CERT_CHAIN_CONTEXT {
  const ChainData* Data = nullptr;
  PCCERT_CONTEXT EndCertificate = nullptr;
};
using PCCERT_CHAIN_CONTEXT = const CERT_CHAIN_CONTEXT*;
inline constexpr uintptr_t CERT_CHAIN_POLICY_SSL = 4;
inline constexpr uint32_t AUTHTYPE_SERVER = 2;
struct SSL_EXTRA_CERT_CHAIN_POLICY_PARA {
  uint32_t cbSize = 16;
  uint32_t dwAuthType = 0;
  uint32_t fdwChecks = 0;
  const char16_t* pwszServerName = nullptr;
};
struct CERT_CHAIN_POLICY_PARA {
  uint32_t cbSize = 12;
  uint32_t dwFlags = 0;
  void* pvExtraPolicyPara = nullptr;
};
struct CERT_CHAIN_POLICY_STATUS {
  uint32_t cbSize = 20;
  uint32_t dwError = 0;
  int32_t lChainIndex = -1;
  int32_t lElementIndex = -1;
  void* pvExtraPolicyStatus = nullptr;
};
// Finding a client chain by the issuers a server accepts.
inline constexpr uint32_t CERT_CHAIN_FIND_BY_ISSUER = 1;
struct CERT_CHAIN_FIND_BY_ISSUER_PARA {
  uint32_t cbSize = 40;
  const char* pszUsageIdentifier = nullptr;
  uint32_t dwKeySpec = 0;
  uint32_t dwAcquirePrivateKeyFlags = 0;
  uint32_t cIssuer = 0;
  const CERT_NAME_BLOB* rgIssuer = nullptr;
};

inline constexpr uintptr_t CERT_STORE_PROV_SYSTEM = 10;
inline constexpr uint32_t X509_ASN_ENCODING = 1;
inline constexpr uint32_t PKCS_7_ASN_ENCODING = 0x10000;
inline constexpr uint32_t CERT_SYSTEM_STORE_CURRENT_USER = 0x10000;
inline constexpr uint32_t CERT_SYSTEM_STORE_LOCAL_MACHINE = 0x20000;
inline constexpr uint32_t CERT_STORE_OPEN_EXISTING_FLAG = 0x4000;
inline constexpr uint32_t CERT_FIND_ANY = 0;
inline constexpr uint32_t CERT_FIND_SHA1_HASH = 0x10000;
inline constexpr uint32_t CRYPT_STRING_HEX = 4;

// ---------------------------------------------------------------------------------------------
// The security-package function table

struct SecurityFunctionTableW {
  uint32_t dwVersion = 1;
  SECURITY_STATUS(*AcquireCredentialsHandleW)
  (const char16_t* principal, const char16_t* package, uint32_t credentialUse, void* logonId,
   const void* authData, void* getKeyFn, void* getKeyArgument, CredHandle* credential,
   int64_t* expiry) = nullptr;
  SECURITY_STATUS (*FreeCredentialsHandle)(CredHandle* credential) = nullptr;
  SECURITY_STATUS(*InitializeSecurityContextW)
  (CredHandle* credential, CtxtHandle* context, const char16_t* targetName, uint32_t flags,
   uint32_t reserved1, uint32_t dataRepresentation, SecBufferDesc* input, uint32_t reserved2,
   CtxtHandle* newContext, SecBufferDesc* output, uint32_t* contextAttributes,
   int64_t* expiry) = nullptr;
  SECURITY_STATUS (*DeleteSecurityContext)(CtxtHandle* context) = nullptr;
  SECURITY_STATUS (*ApplyControlToken)(CtxtHandle* context, SecBufferDesc* input) = nullptr;
  SECURITY_STATUS(*QueryContextAttributesW)
  (CtxtHandle* context, uint32_t attribute, void* buffer) = nullptr;
  SECURITY_STATUS(*EncryptMessage)
  (CtxtHandle* context, uint32_t qop, SecBufferDesc* message, uint32_t sequence) = nullptr;
  SECURITY_STATUS(*DecryptMessage)
  (CtxtHandle* context, SecBufferDesc* message, uint32_t sequence, uint32_t* qop) = nullptr;
  SECURITY_STATUS (*FreeContextBuffer)(void* buffer) = nullptr;
};

// Loading the security library: LoadSecurityLibrary is false when it cannot be loaded (OpenSSL
// missing, or a failure injected by a test); the entry that hands out the table is looked up by
// name (null when missing) and gives the table (null when it has none).
using InitSecurityInterfaceFn = const SecurityFunctionTableW* (*)();
bool LoadSecurityLibrary();
InitSecurityInterfaceFn GetSecurityEntry(const std::string& name);
const SecurityFunctionTableW* InitSecurityInterfaceW();

// The algorithm ids the provider reports: class | type | sub-id.
constexpr uint32_t MakeAlgId(uint32_t algClass, uint32_t type, uint32_t sid)
{
  return (algClass << 13) | (type << 9) | sid;
}
inline constexpr uint32_t CALG_3DES = MakeAlgId(3, 3, 3);
inline constexpr uint32_t CALG_AES_128 = MakeAlgId(3, 3, 14);
inline constexpr uint32_t CALG_AES_256 = MakeAlgId(3, 3, 16);
inline constexpr uint32_t CALG_RC4 = MakeAlgId(3, 4, 1);
inline constexpr uint32_t CALG_MD5 = MakeAlgId(4, 0, 3);
inline constexpr uint32_t CALG_SHA1 = MakeAlgId(4, 0, 4);
inline constexpr uint32_t CALG_SHA_256 = MakeAlgId(4, 0, 12);
inline constexpr uint32_t CALG_SHA_384 = MakeAlgId(4, 0, 13);
inline constexpr uint32_t CALG_RSA_KEYX = MakeAlgId(5, 2, 0);
inline constexpr uint32_t CALG_DH_EPHEM = MakeAlgId(5, 5, 2);
inline constexpr uint32_t CALG_ECDH_EPHEM = MakeAlgId(5, 7, 6);

// ---------------------------------------------------------------------------------------------
// The certificate functions. Each returns null or false on failure, with the reason for
// GetLastError.

HCERTSTORE CertOpenStore(uintptr_t provider, uint32_t encoding, uintptr_t cryptProvider,
                         uint32_t flags, const void* parameter);
HCERTSTORE CertOpenSystemStoreW(uintptr_t cryptProvider, const char16_t* name);
bool CertCloseStore(HCERTSTORE store, uint32_t flags);
// Each next lookup continues after previous, which it frees.
PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE store, uint32_t encoding, uint32_t flags,
                                          uint32_t findType, const void* findPara,
                                          PCCERT_CONTEXT previous);
bool CertFreeCertificateContext(PCCERT_CONTEXT certificate);
PCCERT_CHAIN_CONTEXT CertFindChainInStore(HCERTSTORE store, uint32_t encoding, uint32_t flags,
                                          uint32_t findType, const void* findPara,
                                          PCCERT_CHAIN_CONTEXT previous);
bool CertGetCertificateChain(void* engine, PCCERT_CONTEXT certificate, const void* time,
                             HCERTSTORE additional, const CERT_CHAIN_PARA* para, uint32_t flags,
                             void* reserved, PCCERT_CHAIN_CONTEXT* chain);
bool CertVerifyCertificateChainPolicy(uintptr_t policy, PCCERT_CHAIN_CONTEXT chain,
                                      const CERT_CHAIN_POLICY_PARA* para,
                                      CERT_CHAIN_POLICY_STATUS* status);
void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT chain);
// An in-memory store of the PKCS#12 blob's certificates (the first one with the key); a null
// password tries no password at all, an empty one the empty password.
HCERTSTORE PFXImportCertStore(const CRYPT_DATA_BLOB* blob, const char16_t* password,
                              uint32_t flags);
bool CryptStringToBinaryW(const char16_t* text, uint32_t length, uint32_t flags, uint8_t* binary,
                          uint32_t* binarySize, uint32_t* skip, uint32_t* usedFlags);

// The last failure's code of the calling thread (0 when none).
uint32_t GetLastError();

// ---------------------------------------------------------------------------------------------
// Settings and test hooks of the stand-in

// The folder both store locations sit below; empty: the default folders.
void SetCertStoreRoot(const std::string& folder);
std::string GetCertStoreRoot();
// The folder of a store: location CERT_SYSTEM_STORE_CURRENT_USER or _LOCAL_MACHINE, name "MY",
// "Root", "Trust" or "CA".
std::string CertStoreFolder(uint32_t location, const std::string& name);

// Failures a test injects into the library's load and table.
enum class LoadFailure { None, LibraryMissing, EntryMissing, TableNull, SystemStoreFails };
void InjectLoadFailure(LoadFailure failure);
LoadFailure InjectedLoadFailure();

// The largest record ciphertext a peer may send (TLS: 2^14 + 2048) and its header.
inline constexpr size_t MaxRecordBody = 16384 + 2048;
inline constexpr size_t RecordHeaderSize = 5;
// The most application data a context keeps when it comes in the middle of a later handshake.
inline constexpr size_t MaxEarlyData = 1 << 20;

// UTF-8 and UTF-16 at the edge.
std::u16string ToUTF16(const std::string& text);
std::string FromUTF16(const char16_t* text);

}  // namespace ferrowire::sspi
