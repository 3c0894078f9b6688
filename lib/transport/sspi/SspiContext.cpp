// The security package: credentials and client contexts over OpenSSL sessions on memory buffers.

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/rtl/Text.h"
#include "lib/transport/sspi/SspiInternal.h"

namespace ferrowire::sspi {

namespace {

// Load failure to simulate, set through InjectLoadFailure and checked by LoadSecurityLibrary,
// GetSecurityEntry and InitSecurityInterfaceW; None by default, so nothing is simulated unless it
// is set.
std::atomic<LoadFailure> Injected{LoadFailure::None};

// Credentials: a client context (SSL_CTX) and the one certificate offered, when there is one.
struct Credential {
  // The certificate data is held through a shared pointer and is not freed here; only the SSL_CTX
  // made by AcquireCredentials is released.
  ~Credential()
  {
    if (Ctx != nullptr) OpenSSL.SSL_CTX_free(Ctx);
  }
  SSL_CTX* Ctx = nullptr;
  std::shared_ptr<const CertificateData> Certificate;  // with its key
};

// The handle's own allocation around the shared credential. FreeCredentials deletes only this
// wrapper, so contexts that still hold the credential keep its SSL_CTX alive.
struct CredentialHandle {
  std::shared_ptr<Credential> Cred;
};

// One client context.
struct Context {
  // Runs when DeleteContext or NewContext's unique_ptr drops the context. After SSL_set_bio the
  // session owns In and Out, so they are never freed separately here.
  ~Context()
  {
    if (Ssl != nullptr) OpenSSL.SSL_free(Ssl);  // frees both buffers
  }
  // Taken by InitializeContext, ApplyControl, QueryAttributes, Encrypt and Decrypt around every
  // use of the session and the flags below.
  std::mutex Lock;
  std::shared_ptr<Credential> Cred;     // the one the session was made from
  std::shared_ptr<Credential> Offered;  // the last one handed over (its certificate answers)
  SSL* Ssl = nullptr;
  BIO* In = nullptr;
  BIO* Out = nullptr;
  // Stays true once set, so later handshakes (renegotiations) answer the callback at once without
  // suspending again.
  bool AskedForCredentials = false;  // the certificate callback has suspended once
  bool WantCredentials = false;      // suspended now
  // Sticky: once set, ContinueContext returns SEC_E_ILLEGAL_MESSAGE, Encrypt SEC_E_ENCRYPT_FAILURE
  // and Decrypt SEC_E_DECRYPT_FAILURE for the rest of the context's life.
  bool Failed = false;
  // Set by ApplyControl; the next InitializeContext call produces the closing message instead of
  // driving the handshake.
  bool ShutdownDue = false;
  bool Completed = false;       // the first handshake is over
  std::vector<uint8_t> Early;   // application data that came during a later handshake
  // Holds the bytes whose pointer the caller was given, so they stay valid until HandOutEarly
  // swaps again.
  std::vector<uint8_t> Handed;  // what the last decryption handed out of Early
};

// Lower carries the Context pointer stored by NewContext; a zero Lower gives null, which callers
// turn into SEC_E_INVALID_HANDLE.
Context* ContextOf(const CtxtHandle* handle)
{
  return handle == nullptr ? nullptr : reinterpret_cast<Context*>(handle->Lower);
}

// The client-certificate callback: the first request suspends the handshake
// (SEC_I_INCOMPLETE_CREDENTIALS) so that the caller can hand over credentials; asked again, it
// answers with the certificate of the credentials handed over last, or with none.
int ClientCertificate(SSL* ssl, X509** x509, EVP_PKEY** pkey)
{
  // NewContext stores the context as the session's app data, so the callback reaches the flags and
  // offered credential through it.
  auto* context = static_cast<Context*>(SSL_get_app_data(ssl));
  if (context == nullptr) return 0;
  if (!context->AskedForCredentials) {
    context->AskedForCredentials = true;
    context->WantCredentials = true;
    // Returning -1 makes SSL_do_handshake stop with SSL_ERROR_WANT_X509_LOOKUP, which
    // ContinueContext reports as SEC_I_INCOMPLETE_CREDENTIALS.
    return -1;
  }
  context->WantCredentials = false;
  const auto& offered = context->Offered;
  // Returning 0 lets the handshake go on with no client certificate, for example when the offered
  // credential was acquired with cCreds of 0.
  if (!offered || !offered->Certificate || offered->Certificate->Key == nullptr) return 0;
  const CertificateData& data = *offered->Certificate;
  // OpenSSL takes ownership of what is returned through x509 and pkey, so each gets its own
  // reference and the CertificateData keeps its own.
  OpenSSL.X509_up_ref(data.Cert);
  OpenSSL.EVP_PKEY_up_ref(data.Key);
  for (X509* issuer : data.Chain) {
    OpenSSL.SSL_ctrl(ssl, SSL_CTRL_CHAIN_CERT, 1, issuer);  // the session takes a reference
  }
  *x509 = data.Cert;
  *pkey = data.Key;
  return 1;
}

// The OpenSSL cipher words of the bulk algorithms in a supported-algorithm list.
std::string CipherWords(const SCHANNEL_CRED& cred)
{
  // Algorithms without a word are skipped. For AES_128, RC4 and an unknown id the result is
  // "AES128:RC4"; with no known id it stays empty and the library's default list is kept.
  std::string words;
  for (uint32_t i = 0; i < cred.cSupportedAlgs; ++i) {
    const char* word = nullptr;
    switch (cred.palgSupportedAlgs[i]) {
      case CALG_AES_128:
        word = "AES128";
        break;
      case CALG_AES_256:
        word = "AES256";
        break;
      case MakeAlgId(3, 3, 17):  // AES of any size
        word = "AES";
        break;
      case CALG_3DES:
        word = "3DES";
        break;
      case CALG_RC4:
        word = "RC4";
        break;
      default:
        break;
    }
    if (word == nullptr) continue;
    if (!words.empty()) words += ':';
    words += word;
  }
  return words;
}

// The lowest and highest version of an enabled-protocol mask (0: TLS 1.2 and 1.3).
void VersionRange(uint32_t mask, long& lowest, long& highest)
{
  // None of the listed bits set (including a mask of 0) falls back to TLS 1.2 through 1.3.
  if ((mask & (SP_PROT_TLS1_0_CLIENT | SP_PROT_TLS1_1_CLIENT | SP_PROT_TLS1_2_CLIENT |
               SP_PROT_TLS1_3_CLIENT | 0x40 | 0x100 | 0x400 | 0x1000)) == 0) {
    lowest = TLS1_2_VERSION;
    highest = TLS1_3_VERSION;
    return;
  }
  const struct {
    uint32_t Bits;
    long Version;
  } versions[] = {{0xC0, TLS1_VERSION},
                  {0x300, TLS1_1_VERSION},
                  {0xC00, TLS1_2_VERSION},
                  {0x3000, TLS1_3_VERSION}};
  // A version counts when any of its bits is set; lowest is the first match in ascending order,
  // highest the last. Bits from the 0xC00 and 0x3000 entries give TLS 1.2 to 1.3. When none of the
  // table's bits is set, lowest stays 0, and AcquireCredentials turns that into
  // SEC_E_ALGORITHM_MISMATCH.
  lowest = 0;
  highest = 0;
  for (const auto& v : versions) {
    if ((mask & v.Bits) == 0) continue;
    if (lowest == 0) lowest = v.Version;
    highest = v.Version;
  }
}

// Only outbound credentials of the unified provider, with an SCHANNEL_CRED of the expected version
// and at most one certificate, are accepted. Every later early return drops result, whose
// destructor frees any SSL_CTX already made.
SECURITY_STATUS AcquireCredentials(const char16_t* /*principal*/, const char16_t* package,
                                   uint32_t use, void* /*logonId*/, const void* authData,
                                   void* /*getKeyFn*/, void* /*getKeyArgument*/,
                                   CredHandle* credential, int64_t* expiry)
{
  if (package == nullptr || std::u16string_view(package) != UnifiedProviderName) {
    return SEC_E_SECPKG_NOT_FOUND;
  }
  if (use != SECPKG_CRED_OUTBOUND) return SEC_E_UNSUPPORTED_FUNCTION;
  if (credential == nullptr || authData == nullptr) return SEC_E_INVALID_HANDLE;
  const auto& cred = *static_cast<const SCHANNEL_CRED*>(authData);
  if (cred.dwVersion != SCHANNEL_CRED_VERSION) return SEC_E_UNSUPPORTED_FUNCTION;
  if (cred.cCreds > 1) return SEC_E_UNSUPPORTED_FUNCTION;
  auto result = std::make_shared<Credential>();
  if (cred.cCreds == 1) {
    const CertificateData* data = DataOf(cred.paCred[0]);
    // The certificate must carry a private key that matches it; otherwise SEC_E_NO_CREDENTIALS is
    // returned and OpenSSL's error queue is emptied so later calls do not see the stale error.
    if (data == nullptr || data->Key == nullptr ||
        OpenSSL.X509_check_private_key(data->Cert, data->Key) != 1) {
      OpenSSL.ERR_clear_error();
      return SEC_E_NO_CREDENTIALS;
    }
    // Shares the certificate's data with the context it came from, so the key and chain outlive
    // that certificate context.
    result->Certificate = static_cast<const CertContextImpl*>(cred.paCred[0])->Hold;
  }
  result->Ctx = OpenSSL.SSL_CTX_new(OpenSSL.TLS_method());
  if (result->Ctx == nullptr) return SEC_E_INTERNAL_ERROR;
  long lowest = 0;
  long highest = 0;
  VersionRange(cred.grbitEnabledProtocols, lowest, highest);
  if (lowest == 0) return SEC_E_ALGORITHM_MISMATCH;
  SSL_CTX_set_min_proto_version(result->Ctx, lowest);
  SSL_CTX_set_max_proto_version(result->Ctx, highest);
  // TLS 1.0 and 1.1 only work below the library's default security level; they are lowered
  // for these credentials alone, and only when asked for.
  if (lowest < TLS1_2_VERSION && OpenSSL.SSL_CTX_set_security_level != nullptr) {
    OpenSSL.SSL_CTX_set_security_level(result->Ctx, 0);
  }
  SetSSLCtxOptions(result->Ctx, SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS | SSL_OP_NO_TICKET);
  std::string words = CipherWords(cred);
  if (!words.empty()) {
    // The security level is also lowered in the cipher string, since setting a cipher list with
    // its own level would otherwise leave the old protocols unusable.
    if (lowest < TLS1_2_VERSION) words += ":@SECLEVEL=0";
    if (OpenSSL.SSL_CTX_set_cipher_list(result->Ctx, words.c_str()) != 1) {
      OpenSSL.ERR_clear_error();
      return SEC_E_ALGORITHM_MISMATCH;
    }
  } else if (lowest < TLS1_2_VERSION) {
    OpenSSL.SSL_CTX_set_cipher_list(result->Ctx, "DEFAULT:@SECLEVEL=0");
  }
  // Server certificates are checked by the caller (chain policy), never here.
  OpenSSL.SSL_CTX_set_verify(result->Ctx, SSL_VERIFY_NONE, nullptr);
  // Every session made from these credentials asks ClientCertificate when the server requests a
  // certificate.
  OpenSSL.SSL_CTX_set_client_cert_cb(result->Ctx, ClientCertificate);
  credential->Lower = reinterpret_cast<uintptr_t>(new CredentialHandle{std::move(result)});
  // Upper set to 1 marks the handle as filled; only Lower is read back.
  credential->Upper = 1;
  if (expiry != nullptr) *expiry = INT64_MAX;
  return SEC_E_OK;
}

SECURITY_STATUS FreeCredentials(CredHandle* credential)
{
  // A handle already freed (Lower 0) is rejected rather than freed twice.
  if (credential == nullptr || credential->Lower == 0) return SEC_E_INVALID_HANDLE;
  delete reinterpret_cast<CredentialHandle*>(credential->Lower);
  credential->Lower = 0;
  credential->Upper = 0;
  return SEC_E_OK;
}

// A buffer of the provider's allocation (FreeContextBuffer frees it).
void* Allocate(size_t size)
{
  // A zero size still allocates one byte, so the caller always gets a pointer that FreeBuffer can
  // release.
  return std::malloc(size == 0 ? 1 : size);
}

// Returns the first buffer of that type; null for a null descriptor or when none matches.
SecBuffer* FindBuffer(SecBufferDesc* desc, uint32_t type)
{
  if (desc == nullptr) return nullptr;
  for (uint32_t i = 0; i < desc->cBuffers; ++i) {
    if (desc->pBuffers[i].BufferType == type) return &desc->pBuffers[i];
  }
  return nullptr;
}

// Everything the session wrote, taken out of its output buffer.
std::vector<uint8_t> TakeOutput(Context& c)
{
  std::vector<uint8_t> out;
  // Drains the output BIO completely, so each call returns only what was written since the
  // previous one.
  const long pending = BIO_pending(c.Out);
  if (pending > 0) {
    out.resize(static_cast<size_t>(pending));
    const int n = OpenSSL.BIO_read(c.Out, out.data(), static_cast<int>(out.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  return out;
}

// The output token: what the session wrote, in a buffer of the provider's.
void SetOutputToken(SecBufferDesc* output, const std::vector<uint8_t>& bytes)
{
  // With no token buffer in the output, the bytes taken out of the session are dropped.
  SecBuffer* token = FindBuffer(output, SECBUFFER_TOKEN);
  if (token == nullptr) return;
  if (bytes.empty()) {
    token->cbBuffer = 0;
    token->pvBuffer = nullptr;
    return;
  }
  // The caller owns this allocation and releases it through FreeContextBuffer (FreeBuffer).
  token->pvBuffer = Allocate(bytes.size());
  std::memcpy(token->pvBuffer, bytes.data(), bytes.size());
  token->cbBuffer = static_cast<uint32_t>(bytes.size());
}

// The length of the whole record at data (header included); 0 when it has not all come yet;
// SIZE_MAX when its header announces more than a record may hold.
size_t WholeRecord(const uint8_t* data, size_t size)
{
  if (size < RecordHeaderSize) return 0;
  // Bytes 3 and 4 of the header are the body length, big-endian: 0x01 and 0x00 give a body of 256,
  // so the record is RecordHeaderSize + 256 bytes long; with only 100 bytes present the result is
  // 0.
  const size_t body = (static_cast<size_t>(data[3]) << 8) | data[4];
  if (body > MaxRecordBody) return SIZE_MAX;
  return size < RecordHeaderSize + body ? 0 : RecordHeaderSize + body;
}

// The application-protocol list of the first call's input: a 32-bit size, the extension kind
// (2, ALPN), a 16-bit list length and the list itself.
bool ReadALPNInput(SecBufferDesc* input, std::vector<uint8_t>& list)
{
  // No protocol buffer is not an error: true is returned with the list left empty, and no ALPN is
  // offered.
  SecBuffer* buffer = FindBuffer(input, SECBUFFER_APPLICATION_PROTOCOLS);
  if (buffer == nullptr) return true;
  const auto* p = static_cast<const uint8_t*>(buffer->pvBuffer);
  // Ten bytes are the fixed head: four of size (read by nothing here), four of kind at offset 4,
  // two of length at offset 8, all in host byte order.
  if (p == nullptr || buffer->cbBuffer < 10) return false;
  uint32_t kind = 0;
  std::memcpy(&kind, p + 4, 4);
  uint16_t length = 0;
  std::memcpy(&length, p + 8, 2);
  // The list must fit in the buffer: a cbBuffer of 20 with a length of 12 needs 22 bytes and is
  // rejected.
  if (kind != 2 || 10u + length > buffer->cbBuffer) return false;
  list.assign(p + 10, p + 10 + length);
  return true;
}

bool IsAddress(const std::string& name)
{
  // in6_addr is large enough for either family's result; only the parse result is used.
  in6_addr any{};
  return inet_pton(AF_INET, name.c_str(), &any) == 1 ||
         inet_pton(AF_INET6, name.c_str(), &any) == 1;
}

SECURITY_STATUS NewContext(CredentialHandle& credential, const char16_t* target,
                           SecBufferDesc* input, CtxtHandle* newContext, SecBufferDesc* output)
{
  // Any early return below destroys the context through the unique_ptr, and with it a session
  // already made; the handle is filled only on success.
  auto context = std::make_unique<Context>();
  context->Cred = credential.Cred;
  context->Offered = credential.Cred;
  context->Ssl = OpenSSL.SSL_new(credential.Cred->Ctx);
  context->In = OpenSSL.BIO_new(OpenSSL.BIO_s_mem());
  context->Out = OpenSSL.BIO_new(OpenSSL.BIO_s_mem());
  // Before SSL_set_bio the BIOs are not owned by the session, so they are freed here; a session
  // that was made is freed by ~Context.
  if (context->Ssl == nullptr || context->In == nullptr || context->Out == nullptr) {
    if (context->In != nullptr) OpenSSL.BIO_free(context->In);
    if (context->Out != nullptr) OpenSSL.BIO_free(context->Out);
    return SEC_E_INTERNAL_ERROR;
  }
  OpenSSL.SSL_set_bio(context->Ssl, context->In, context->Out);
  SSL_set_app_data(context->Ssl, context.get());
  OpenSSL.SSL_set_connect_state(context->Ssl);
  const std::string name = target == nullptr ? std::string() : FromUTF16(target);
  // Server name indication is sent only for host names, never for IPv4 or IPv6 literals.
  if (!name.empty() && !IsAddress(name)) SSL_set_tlsext_host_name(context->Ssl, name);
  std::vector<uint8_t> alpn;
  if (!ReadALPNInput(input, alpn)) return SEC_E_INVALID_TOKEN;
  if (!alpn.empty() && OpenSSL.SSL_set_alpn_protos(context->Ssl, alpn.data(),
                                                   static_cast<unsigned>(alpn.size())) != 0) {
    return SEC_E_INVALID_TOKEN;
  }
  // The first step writes the ClientHello into Out and must stop wanting the server's reply; any
  // other outcome discards the context.
  const int r = OpenSSL.SSL_do_handshake(context->Ssl);
  const int error = OpenSSL.SSL_get_error(context->Ssl, r);
  SetOutputToken(output, TakeOutput(*context));
  if (error != SSL_ERROR_WANT_READ) {
    OpenSSL.ERR_clear_error();
    return SEC_E_INTERNAL_ERROR;
  }
  newContext->Lower = reinterpret_cast<uintptr_t>(context.release());
  newContext->Upper = 1;
  return SEC_I_CONTINUE_NEEDED;
}

// Runs the handshake as far as the fed records take it: the first one directly; a later one
// (renegotiation, post-handshake messages) through reads, since application data may come in
// the middle of it and is kept for the next decryption.
int Drive(Context& c)
{
  // Until the first handshake completes, records are driven through SSL_do_handshake; 1 means it
  // finished.
  if (!c.Completed) {
    const int r = OpenSSL.SSL_do_handshake(c.Ssl);
    return r == 1 ? SSL_ERROR_NONE : OpenSSL.SSL_get_error(c.Ssl, r);
  }
  uint8_t plain[16384];
  while (true) {
    const int n = OpenSSL.SSL_read(c.Ssl, plain, sizeof plain);
    if (n > 0) {
      // Application data beyond MaxEarlyData fails the step, which ContinueContext turns into a
      // failed context.
      if (c.Early.size() + static_cast<size_t>(n) > MaxEarlyData) return SSL_ERROR_SSL;
      c.Early.insert(c.Early.end(), plain, plain + n);
      continue;
    }
    const int error = OpenSSL.SSL_get_error(c.Ssl, n);
    // Wanting more input while no handshake is running means the session has processed every fed
    // record, so the step is complete.
    if (error == SSL_ERROR_WANT_READ && !OpenSSL.SSL_in_init(c.Ssl)) return SSL_ERROR_NONE;
    return error;
  }
}

// One step of a running context: feeds the input's whole records one at a time while the
// handshake needs them.
SECURITY_STATUS ContinueContext(Context& c, SecBufferDesc* input, SecBufferDesc* output)
{
  if (c.Failed) return SEC_E_ILLEGAL_MESSAGE;
  // The closing message is written only outside a handshake; either way the step returns SEC_E_OK
  // with whatever the session wrote as the token.
  if (c.ShutdownDue) {
    c.ShutdownDue = false;
    if (!OpenSSL.SSL_in_init(c.Ssl)) OpenSSL.SSL_shutdown(c.Ssl);
    OpenSSL.ERR_clear_error();
    SetOutputToken(output, TakeOutput(c));
    return SEC_E_OK;
  }
  SecBuffer* token = FindBuffer(input, SECBUFFER_TOKEN);
  // A missing token or a null pointer counts as zero input; WholeRecord then reports an incomplete
  // record.
  const auto* data = token != nullptr ? static_cast<const uint8_t*>(token->pvBuffer) : nullptr;
  const size_t size = data != nullptr ? token->cbBuffer : 0;
  size_t used = 0;
  int error = Drive(c);
  bool incomplete = false;
  // Records are fed one at a time, so bytes after the record that completes the handshake are
  // never given to the session and come back as extra.
  while (error == SSL_ERROR_WANT_READ) {
    const size_t record = WholeRecord(data + used, size - used);
    // A header announcing an oversized body fails the context through the default case below.
    if (record == SIZE_MAX) {
      error = SSL_ERROR_SSL;
      break;
    }
    if (record == 0) {
      incomplete = true;
      break;
    }
    OpenSSL.BIO_write(c.In, data + used, static_cast<int>(record));
    used += record;
    error = Drive(c);
  }
  SetOutputToken(output, TakeOutput(c));
  // What was not fed goes back as extra bytes.
  if (input != nullptr && input->cBuffers >= 2 && used < size &&
      (error != SSL_ERROR_WANT_READ || used > 0)) {
    SecBuffer& extra = input->pBuffers[1];
    extra.BufferType = SECBUFFER_EXTRA;
    extra.cbBuffer = static_cast<uint32_t>(size - used);
  }
  switch (error) {
    case SSL_ERROR_NONE:
      c.Completed = true;
      return SEC_E_OK;
    case SSL_ERROR_WANT_X509_LOOKUP:
      return SEC_I_INCOMPLETE_CREDENTIALS;
    case SSL_ERROR_WANT_READ:
      // Only when not even one record could be fed is more input needed; otherwise the fed records
      // moved the handshake and the caller sends the token and continues.
      if (incomplete && used == 0) return SEC_E_INCOMPLETE_MESSAGE;
      return SEC_I_CONTINUE_NEEDED;
    default:
      OpenSSL.ERR_clear_error();
      c.Failed = true;
      return SEC_E_ILLEGAL_MESSAGE;
  }
}

SECURITY_STATUS InitializeContext(CredHandle* credential, CtxtHandle* context,
                                  const char16_t* targetName, uint32_t /*flags*/,
                                  uint32_t /*reserved1*/, uint32_t /*dataRepresentation*/,
                                  SecBufferDesc* input, uint32_t /*reserved2*/,
                                  CtxtHandle* newContext, SecBufferDesc* output,
                                  uint32_t* contextAttributes, int64_t* expiry)
{
  if (contextAttributes != nullptr) *contextAttributes = 0;
  if (expiry != nullptr) *expiry = INT64_MAX;
  // A credential handle may be omitted on later calls; when given, it only replaces the credential
  // offered to the server.
  auto* cred = credential != nullptr && credential->Lower != 0
                   ? reinterpret_cast<CredentialHandle*>(credential->Lower)
                   : nullptr;
  Context* c = ContextOf(context);
  if (c == nullptr) {
    // The first call needs both a credential and a place for the new handle.
    if (cred == nullptr || newContext == nullptr) return SEC_E_INVALID_HANDLE;
    return NewContext(*cred, targetName, input, newContext, output);
  }
  std::lock_guard guard(c->Lock);
  // Lets the caller answer SEC_I_INCOMPLETE_CREDENTIALS: the callback, asked again, offers this
  // credential's certificate.
  if (cred != nullptr) c->Offered = cred->Cred;
  return ContinueContext(*c, input, output);
}

// Frees the session and its buffers; the credential is dropped only when no other context or
// handle holds it.
SECURITY_STATUS DeleteContext(CtxtHandle* context)
{
  Context* c = ContextOf(context);
  if (c == nullptr) return SEC_E_INVALID_HANDLE;
  delete c;
  context->Lower = 0;
  context->Upper = 0;
  return SEC_E_OK;
}

SECURITY_STATUS ApplyControl(CtxtHandle* context, SecBufferDesc* input)
{
  Context* c = ContextOf(context);
  if (c == nullptr) return SEC_E_INVALID_HANDLE;
  SecBuffer* token = FindBuffer(input, SECBUFFER_TOKEN);
  // The token starts with a 32-bit control kind in host byte order; only shutdown is supported.
  if (token == nullptr || token->cbBuffer < 4) return SEC_E_INVALID_TOKEN;
  uint32_t kind = 0;
  std::memcpy(&kind, token->pvBuffer, 4);
  if (kind != SCHANNEL_SHUTDOWN) return SEC_E_UNSUPPORTED_FUNCTION;
  std::lock_guard guard(c->Lock);
  // The close itself happens on the next InitializeContext call, which returns the message as its
  // output token.
  c->ShutdownDue = true;
  return SEC_E_OK;
}

// Versions outside TLS 1.0 to 1.3 report no protocol bit.
uint32_t ProtocolBits(int version)
{
  switch (version) {
    case TLS1_VERSION:
      return SP_PROT_TLS1_0_CLIENT;
    case TLS1_1_VERSION:
      return SP_PROT_TLS1_1_CLIENT;
    case TLS1_2_VERSION:
      return SP_PROT_TLS1_2_CLIENT;
    case TLS1_3_VERSION:
      return SP_PROT_TLS1_3_CLIENT;
    default:
      return 0;
  }
}

void ConnectionInfo(Context& c, SecPkgContext_ConnectionInfo& info)
{
  // Zeroed first, so every algorithm or strength that is not matched below is reported as 0.
  info = {};
  info.dwProtocol = ProtocolBits(OpenSSL.SSL_version(c.Ssl));
  const SSL_CIPHER* cipher = OpenSSL.SSL_get_current_cipher(c.Ssl);
  if (cipher == nullptr) return;
  int bits = 0;
  OpenSSL.SSL_CIPHER_get_bits(cipher, &bits);
  switch (OpenSSL.SSL_CIPHER_get_cipher_nid(cipher)) {
    case NID_aes_128_gcm:
    case NID_aes_128_cbc:
    case NID_aes_128_ccm:
      info.aiCipher = CALG_AES_128;
      break;
    case NID_aes_256_gcm:
    case NID_aes_256_cbc:
    case NID_aes_256_ccm:
      info.aiCipher = CALG_AES_256;
      break;
    case NID_des_ede3_cbc:
      info.aiCipher = CALG_3DES;
      break;
    case NID_rc4:
      info.aiCipher = CALG_RC4;
      break;
    default:
      break;
  }
  info.dwCipherStrength = static_cast<uint32_t>(bits);
  switch (OpenSSL.SSL_CIPHER_get_digest_nid(cipher)) {
    case NID_sha1:
      info.aiHash = CALG_SHA1;
      info.dwHashStrength = 160;
      break;
    case NID_sha256:
      info.aiHash = CALG_SHA_256;
      info.dwHashStrength = 256;
      break;
    case NID_sha384:
      info.aiHash = CALG_SHA_384;
      info.dwHashStrength = 384;
      break;
    case NID_md5:
      info.aiHash = CALG_MD5;
      info.dwHashStrength = 128;
      break;
    default:
      break;
  }
  switch (OpenSSL.SSL_CIPHER_get_kx_nid(cipher)) {
    case NID_kx_rsa:
      info.aiExch = CALG_RSA_KEYX;
      break;
    case NID_kx_dhe:
      info.aiExch = CALG_DH_EPHEM;
      break;
    case NID_kx_ecdhe:
    case NID_kx_any:  // TLS 1.3: (EC)DHE
      info.aiExch = CALG_ECDH_EPHEM;
      break;
    default:
      break;
  }
  EVP_PKEY* key = nullptr;
  // The peer's ephemeral key is returned with a reference, freed here; without EVP_PKEY_get_bits
  // in the binding, the exchange strength stays 0.
  if (OpenSSL.SSL_ctrl(c.Ssl, SSL_CTRL_GET_PEER_TMP_KEY, 0, &key) > 0 && key != nullptr) {
    if (OpenSSL.EVP_PKEY_get_bits != nullptr) {
      info.dwExchStrength = static_cast<uint32_t>(OpenSSL.EVP_PKEY_get_bits(key));
    }
    OpenSSL.EVP_PKEY_free(key);
  }
}

SECURITY_STATUS RemoteCertificate(Context& c, PCCERT_CONTEXT& result)
{
  // That reference goes into data->Cert below.
  X509* peer = OpenSSL.SSL_get_peer_certificate(c.Ssl);  // a reference of ours
  if (peer == nullptr) return SEC_E_NO_CREDENTIALS;
  auto data = std::make_shared<CertificateData>();
  data->Cert = peer;
  STACK_OF(X509)* chain = OpenSSL.SSL_get_peer_cert_chain(c.Ssl);
  const int count = chain != nullptr ? OpenSSL.sk_num(reinterpret_cast<OPENSSL_STACK*>(chain)) : 0;
  for (int i = 0; i < count; ++i) {
    auto* x = static_cast<X509*>(OpenSSL.sk_value(reinterpret_cast<OPENSSL_STACK*>(chain), i));
    // The peer's chain may list the peer certificate itself; it is skipped so Chain holds only the
    // other certificates, each with a reference of its own.
    if (x == nullptr || x == peer) continue;
    OpenSSL.X509_up_ref(x);
    data->Chain.push_back(x);
  }
  // The caller releases the result with CertFreeCertificateContext.
  result = NewCertContext(std::move(data));
  return SEC_E_OK;
}

SECURITY_STATUS IssuerList(Context& c, SecPkgContext_IssuerListInfoEx& result)
{
  result = {};
  // The certificate authorities the server named in its certificate request; none leaves result
  // zeroed with no allocation.
  STACK_OF(X509_NAME)* names = OpenSSL.SSL_get_client_CA_list(c.Ssl);
  const int count = names != nullptr ? OpenSSL.sk_num(reinterpret_cast<OPENSSL_STACK*>(names)) : 0;
  std::vector<std::vector<uint8_t>> encoded;
  size_t total = 0;
  for (int i = 0; i < count; ++i) {
    auto* name =
        static_cast<X509_NAME*>(OpenSSL.sk_value(reinterpret_cast<OPENSSL_STACK*>(names), i));
    // The first call with a null pointer only measures; the second encodes, advancing p past the
    // bytes written.
    const int length = OpenSSL.i2d_X509_NAME(name, nullptr);
    if (length <= 0) continue;
    std::vector<uint8_t> der(static_cast<size_t>(length));
    uint8_t* p = der.data();
    OpenSSL.i2d_X509_NAME(name, &p);
    total += der.size();
    encoded.push_back(std::move(der));
  }
  if (encoded.empty()) return SEC_E_OK;
  // One block: the blobs, then their bytes.
  const size_t head = encoded.size() * sizeof(CERT_NAME_BLOB);
  // One allocation holds the blob array and the names after it, so one FreeContextBuffer call
  // frees both. Example: names of 100 and 50 bytes give a block of two blobs plus 150 bytes, the
  // second blob pointing 100 bytes after the first.
  auto* block = static_cast<uint8_t*>(Allocate(head + total));
  auto* blobs = reinterpret_cast<CERT_NAME_BLOB*>(block);
  uint8_t* bytes = block + head;
  for (size_t i = 0; i < encoded.size(); ++i) {
    std::memcpy(bytes, encoded[i].data(), encoded[i].size());
    blobs[i].cbData = static_cast<uint32_t>(encoded[i].size());
    blobs[i].pbData = bytes;
    bytes += encoded[i].size();
  }
  result.aIssuers = blobs;
  result.cIssuers = static_cast<uint32_t>(encoded.size());
  return SEC_E_OK;
}

SECURITY_STATUS QueryAttributes(CtxtHandle* context, uint32_t attribute, void* buffer)
{
  Context* c = ContextOf(context);
  if (c == nullptr) return SEC_E_INVALID_HANDLE;
  // Every attribute writes into buffer, so a null buffer is refused before any is chosen.
  if (buffer == nullptr) return SEC_E_INVALID_TOKEN;
  std::lock_guard guard(c->Lock);
  switch (attribute) {
    case SECPKG_ATTR_STREAM_SIZES: {
      auto& sizes = *static_cast<SecPkgContext_StreamSizes*>(buffer);
      sizes.cbHeader = RecordHeaderSize;
      // Room for the largest record body a peer may send, beyond the data.
      sizes.cbTrailer = MaxRecordBody - 16384;
      sizes.cbMaximumMessage = 16384;
      // Four buffers, the minimum Decrypt accepts: header, data, trailer and extra.
      sizes.cBuffers = 4;
      sizes.cbBlockSize = 16;
      return SEC_E_OK;
    }
    case SECPKG_ATTR_APPLICATION_PROTOCOL: {
      auto& protocol = *static_cast<SecPkgContext_ApplicationProtocol*>(buffer);
      protocol = {};
      const unsigned char* name = nullptr;
      unsigned length = 0;
      OpenSSL.SSL_get0_alpn_selected(c->Ssl, &name, &length);
      if (name != nullptr && length > 0) {
        protocol.ProtoNegoStatus = 1;
        // 2 is the same ALPN kind ReadALPNInput accepts.
        protocol.ProtoNegoExt = 2;
        // ALPN protocol names are at most 255 bytes long in TLS, so the length fits the one-byte
        // size.
        protocol.ProtocolIdSize = static_cast<uint8_t>(length);
        std::memcpy(protocol.ProtocolId, name, length);
      }
      return SEC_E_OK;
    }
    case SECPKG_ATTR_REMOTE_CERT_CONTEXT:
      return RemoteCertificate(*c, *static_cast<PCCERT_CONTEXT*>(buffer));
    case SECPKG_ATTR_ISSUER_LIST_EX:
      return IssuerList(*c, *static_cast<SecPkgContext_IssuerListInfoEx*>(buffer));
    case SECPKG_ATTR_CONNECTION_INFO:
      // Refused while a handshake runs, when cipher and version are not settled.
      if (OpenSSL.SSL_in_init(c->Ssl)) return SEC_E_INVALID_HANDLE;
      ConnectionInfo(*c, *static_cast<SecPkgContext_ConnectionInfo*>(buffer));
      return SEC_E_OK;
    default:
      return SEC_E_UNSUPPORTED_FUNCTION;
  }
}

SECURITY_STATUS Encrypt(CtxtHandle* context, uint32_t /*qop*/, SecBufferDesc* message,
                        uint32_t /*sequence*/)
{
  Context* c = ContextOf(context);
  if (c == nullptr) return SEC_E_INVALID_HANDLE;
  SecBuffer* header = FindBuffer(message, SECBUFFER_STREAM_HEADER);
  SecBuffer* data = FindBuffer(message, SECBUFFER_DATA);
  SecBuffer* trailer = FindBuffer(message, SECBUFFER_STREAM_TRAILER);
  // Data must fit one record (1 to 16384 bytes) and the header buffer must hold a full record
  // header.
  if (header == nullptr || data == nullptr || trailer == nullptr ||
      header->cbBuffer < RecordHeaderSize || data->cbBuffer == 0 || data->cbBuffer > 16384) {
    return SEC_E_INVALID_TOKEN;
  }
  std::lock_guard guard(c->Lock);
  // Nothing is encrypted during a handshake or after a failure.
  if (c->Failed || OpenSSL.SSL_in_init(c->Ssl)) return SEC_E_ENCRYPT_FAILURE;
  const int n = OpenSSL.SSL_write(c->Ssl, data->pvBuffer, static_cast<int>(data->cbBuffer));
  // SSL_write without partial writes either writes all data or fails, so a short count means
  // failure.
  if (n != static_cast<int>(data->cbBuffer)) {
    OpenSSL.ERR_clear_error();
    return SEC_E_ENCRYPT_FAILURE;
  }
  const std::vector<uint8_t> out = TakeOutput(*c);
  const size_t room = RecordHeaderSize + data->cbBuffer + trailer->cbBuffer;
  // The output must be at least a header plus the data's length and fit in header, data and
  // trailer together.
  if (out.size() < RecordHeaderSize + data->cbBuffer || out.size() > room) {
    return SEC_E_BUFFER_TOO_SMALL;
  }
  // The records in the caller's three buffers: header, then as much as the data was, then the
  // rest in the trailer.
  std::memcpy(header->pvBuffer, out.data(), RecordHeaderSize);
  // The data buffer is overwritten with ciphertext of the same length. Example: data of 1000 bytes
  // and output of RecordHeaderSize + 1024 bytes leaves 24 bytes for the trailer.
  std::memcpy(data->pvBuffer, out.data() + RecordHeaderSize, data->cbBuffer);
  const size_t rest = out.size() - RecordHeaderSize - data->cbBuffer;
  std::memcpy(trailer->pvBuffer, out.data() + RecordHeaderSize + data->cbBuffer, rest);
  header->cbBuffer = RecordHeaderSize;
  trailer->cbBuffer = static_cast<uint32_t>(rest);
  return SEC_E_OK;
}

// Application data kept from a handshake goes first: a data buffer over the kept bytes (valid
// until the next call) and the whole input back as extra.
bool HandOutEarly(Context& c, SecBuffer* b, uint8_t* data, size_t size)
{
  if (c.Early.empty()) return false;
  // The swap moves the kept bytes to Handed and the previously handed bytes to Early, which clear
  // then frees, so the pointer handed last time stays valid until now.
  c.Handed.swap(c.Early);
  c.Early.clear();
  b[0] = {0, SECBUFFER_STREAM_HEADER, data};
  b[1] = {static_cast<uint32_t>(c.Handed.size()), SECBUFFER_DATA, c.Handed.data()};
  b[2] = {0, SECBUFFER_STREAM_TRAILER, data};
  // The whole input goes back as extra, so the caller submits it again on the next call; no input
  // leaves the fourth buffer empty.
  b[3] = size > 0 ? SecBuffer{static_cast<uint32_t>(size), SECBUFFER_EXTRA, data} : SecBuffer{};
  return true;
}

// Decrypts one whole record of the first buffer in place: header, data and trailer buffers over
// it, and an extra buffer over what follows it.
SECURITY_STATUS Decrypt(CtxtHandle* context, SecBufferDesc* message, uint32_t /*sequence*/,
                        uint32_t* qop)
{
  if (qop != nullptr) *qop = 0;
  Context* c = ContextOf(context);
  if (c == nullptr) return SEC_E_INVALID_HANDLE;
  if (message == nullptr || message->cBuffers < 4 ||
      message->pBuffers[0].BufferType != SECBUFFER_DATA) {
    return SEC_E_INVALID_TOKEN;
  }
  SecBuffer* b = message->pBuffers;
  auto* data = static_cast<uint8_t*>(b[0].pvBuffer);
  const size_t size = data != nullptr ? b[0].cbBuffer : 0;
  {
    // The lock is released before the record check, which reads only the caller's buffer, and
    // taken again before the session is used.
    std::lock_guard guard(c->Lock);
    if (HandOutEarly(*c, b, data, size)) return SEC_E_OK;
  }
  const size_t record = WholeRecord(data, size);
  if (record == SIZE_MAX) return SEC_E_ILLEGAL_MESSAGE;
  if (record == 0) {
    // The number of bytes missing is not reported; the caller must read more and call again.
    b[1].BufferType = SECBUFFER_MISSING;
    b[1].cbBuffer = 0;
    return SEC_E_INCOMPLETE_MESSAGE;
  }
  std::lock_guard guard(c->Lock);
  if (c->Failed) return SEC_E_DECRYPT_FAILURE;
  OpenSSL.BIO_write(c->In, data, static_cast<int>(record));
  uint8_t plain[16384];
  // A single read is enough because one record deciphers to at most 16384 bytes.
  const int n = OpenSSL.SSL_read(c->Ssl, plain, sizeof plain);
  const int error = n > 0 ? SSL_ERROR_NONE : OpenSSL.SSL_get_error(c->Ssl, n);
  const size_t body = record - RecordHeaderSize;
  const size_t got = n > 0 ? static_cast<size_t>(n) : 0;
  if (got > body) {  // a record never deciphers to more than it carried
    c->Failed = true;
    return SEC_E_DECRYPT_FAILURE;
  }
  // The plaintext goes back into the record's own space, right after the header. Example: a
  // 1040-byte body deciphering to 1000 bytes gives data of 1000 and a trailer of 40 over the rest
  // of the record.
  std::memcpy(data + RecordHeaderSize, plain, got);
  b[0] = {RecordHeaderSize, SECBUFFER_STREAM_HEADER, data};
  // A record with no application data leaves an empty buffer of length 0 in the data slot.
  b[1] = {static_cast<uint32_t>(got), got > 0 ? SECBUFFER_DATA : SECBUFFER_EMPTY,
          data + RecordHeaderSize};
  b[2] = {static_cast<uint32_t>(body - got), SECBUFFER_STREAM_TRAILER,
          data + RecordHeaderSize + got};
  // Bytes after this record come back as extra for the next call.
  b[3] = size > record
             ? SecBuffer{static_cast<uint32_t>(size - record), SECBUFFER_EXTRA, data + record}
             : SecBuffer{};
  switch (error) {
    case SSL_ERROR_NONE:
      return SEC_E_OK;
    case SSL_ERROR_WANT_READ:
      // A record without application data. When it made the session answer (a renegotiation,
      // a key update), the caller hands the answer over through the context call.
      if (BIO_pending(c->Out) > 0 || OpenSSL.SSL_in_init(c->Ssl)) return SEC_I_RENEGOTIATE;
      return SEC_E_OK;
    // The peer closed the connection with its closing alert.
    case SSL_ERROR_ZERO_RETURN:
      return SEC_I_CONTEXT_EXPIRED;
    default:
      OpenSSL.ERR_clear_error();
      c->Failed = true;
      return SEC_E_DECRYPT_FAILURE;
  }
}

// Frees buffers from Allocate (tokens, issuer lists); a null buffer is accepted, as std::free
// ignores it.
SECURITY_STATUS FreeBuffer(void* buffer)
{
  std::free(buffer);
  return SEC_E_OK;
}

// Built once, during static initialisation; only the entries set here are provided by this
// provider.
const SecurityFunctionTableW Table = [] {
  SecurityFunctionTableW t;
  t.AcquireCredentialsHandleW = AcquireCredentials;
  t.FreeCredentialsHandle = FreeCredentials;
  t.InitializeSecurityContextW = InitializeContext;
  t.DeleteSecurityContext = DeleteContext;
  t.ApplyControlToken = ApplyControl;
  t.QueryContextAttributesW = QueryAttributes;
  t.EncryptMessage = Encrypt;
  t.DecryptMessage = Decrypt;
  t.FreeContextBuffer = FreeBuffer;
  return t;
}();

// The entries the provider needs beyond the binding's required ones.
bool ProviderEntriesPresent()
{
  // Any one of these entries absent from the loaded library makes loading fail, so no table is
  // handed out.
  return OpenSSL.SSL_do_handshake != nullptr && OpenSSL.SSL_set_connect_state != nullptr &&
         OpenSSL.SSL_CTX_set_client_cert_cb != nullptr && OpenSSL.SSL_set_bio != nullptr &&
         OpenSSL.BIO_read != nullptr && OpenSSL.BIO_write != nullptr &&
         OpenSSL.SSL_in_init != nullptr && OpenSSL.SSL_version != nullptr &&
         OpenSSL.SSL_set_alpn_protos != nullptr && OpenSSL.SSL_get0_alpn_selected != nullptr &&
         OpenSSL.SSL_get_peer_cert_chain != nullptr && OpenSSL.SSL_get_client_CA_list != nullptr &&
         OpenSSL.SSL_CIPHER_get_cipher_nid != nullptr &&
         OpenSSL.SSL_CIPHER_get_digest_nid != nullptr && OpenSSL.SSL_CIPHER_get_kx_nid != nullptr &&
         OpenSSL.X509_STORE_new != nullptr && OpenSSL.X509_STORE_free != nullptr &&
         OpenSSL.X509_STORE_set_default_paths != nullptr && OpenSSL.X509_STORE_CTX_new != nullptr &&
         OpenSSL.X509_STORE_CTX_init != nullptr && OpenSSL.X509_STORE_CTX_free != nullptr &&
         OpenSSL.X509_verify_cert != nullptr && OpenSSL.X509_check_host != nullptr &&
         OpenSSL.X509_check_ip_asc != nullptr && OpenSSL.X509_get_extended_key_usage != nullptr &&
         OpenSSL.X509_up_ref != nullptr && OpenSSL.EVP_PKEY_up_ref != nullptr &&
         OpenSSL.X509_check_private_key != nullptr && OpenSSL.PEM_read_bio_X509 != nullptr &&
         OpenSSL.PEM_read_bio_PrivateKey != nullptr && OpenSSL.i2d_X509 != nullptr;
}

}  // namespace

bool LoadSecurityLibrary()
{
  // A simulated missing library fails before OpenSSL is loaded.
  if (Injected.load() == LoadFailure::LibraryMissing) return false;
  return EnsureOpenSSLLoaded() && ProviderEntriesPresent();
}

InitSecurityInterfaceFn GetSecurityEntry(const std::string& name)
{
  if (Injected.load() == LoadFailure::EntryMissing) return nullptr;
  // Only InitSecurityInterfaceW is exported by this name lookup; any other name gives null.
  if (name != "InitSecurityInterfaceW") return nullptr;
  return InitSecurityInterfaceW;
}

const SecurityFunctionTableW* InitSecurityInterfaceW()
{
  if (Injected.load() == LoadFailure::TableNull) return nullptr;
  // Each call checks the library again, so the table is returned only while loading succeeds.
  if (!LoadSecurityLibrary()) return nullptr;
  return &Table;
}

void InjectLoadFailure(LoadFailure failure)
{
  // Affects every later load, entry lookup and table request until reset to None.
  Injected = failure;
}

LoadFailure InjectedLoadFailure()
{
  return Injected.load();
}

std::u16string ToUTF16(const std::string& text)
{
  return rtl::Utf8ToUtf16(text);
}

std::string FromUTF16(const char16_t* text)
{
  // A null string converts to an empty one.
  return text == nullptr ? std::string() : rtl::Utf16ToUtf8(text);
}

}  // namespace ferrowire::sspi
