/*
 * Runs a client TLS session over a blocking socket through the Windows SSPI provider.
 * SChannelConnect loads the security function table and the MY store on first use, builds the
 * credentials, runs the handshake and returns a TSSLInfo, which SChannelRead, SChannelWrite and
 * SChannelClose then use. Process-wide state sits under StateMutex: the table, the store, the
 * count of live sessions, the last error values and the certificate checkers; an unload waits
 * until no session is live. Each session holds RecordLock around every call on its context, so
 * readers, writers and status queries never overlap on it. The cipher table maps algorithm names
 * to ids for the cipher list and the connection info.
 */
#include "lib/transport/vxrSSL_SChannel.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <vector>

#include "lib/transport/vxrSSL_WinSSPI.h"
#include "platform/net/NetErrors.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Text.h"

namespace ferrowire {

using namespace sspi;
namespace w = vxrSSL_WinSSPI;

// ---------------------------------------------------------------------------------------------
// The cipher table

namespace {
// Classes, types and sub-ids of the algorithm ids.
constexpr uint32_t Sig = 1, Msg = 2, DataEnc = 3, HashC = 4, KeyEx = 5;
constexpr uint32_t Any = 0, Dss = 1, Rsa = 2, Block = 3, Stream = 4, Dh = 5, Schannel = 6, Ecdh = 7;
}  // namespace

// Searched linearly in both directions. Names are unique but ids are not: CALG_SHA and CALG_SHA1
// share MakeAlgId(HashC, Any, 4), so looking that id up gives "CALG_SHA". The two OID_INFO entries
// are plain constants, not built with MakeAlgId.
const std::array<TSChannelCipherName, 50> SChannelCipherTable = {{
    {"CALG_3DES", MakeAlgId(DataEnc, Block, 3)},
    {"CALG_3DES_112", MakeAlgId(DataEnc, Block, 9)},
    {"CALG_AES", MakeAlgId(DataEnc, Block, 17)},
    {"CALG_AES_128", MakeAlgId(DataEnc, Block, 14)},
    {"CALG_AES_192", MakeAlgId(DataEnc, Block, 15)},
    {"CALG_AES_256", MakeAlgId(DataEnc, Block, 16)},
    {"CALG_AGREEDKEY_ANY", MakeAlgId(KeyEx, Dh, 3)},
    {"CALG_CYLINK_MEK", MakeAlgId(DataEnc, Block, 12)},
    {"CALG_DES", MakeAlgId(DataEnc, Block, 1)},
    {"CALG_DESX", MakeAlgId(DataEnc, Block, 4)},
    {"CALG_DH_EPHEM", MakeAlgId(KeyEx, Dh, 2)},
    {"CALG_DH_SF", MakeAlgId(KeyEx, Dh, 1)},
    {"CALG_DSS_SIGN", MakeAlgId(Sig, Dss, 0)},
    {"CALG_ECDH", MakeAlgId(KeyEx, Dh, 5)},
    {"CALG_ECDH_EPHEM", MakeAlgId(KeyEx, Ecdh, 6)},
    {"CALG_ECDSA", MakeAlgId(Sig, Dss, 3)},
    {"CALG_ECMQV", MakeAlgId(KeyEx, Any, 1)},
    {"CALG_HASH_REPLACE_OWF", MakeAlgId(HashC, Any, 11)},
    {"CALG_HUGHES_MD5", MakeAlgId(KeyEx, Any, 3)},
    {"CALG_HMAC", MakeAlgId(HashC, Any, 9)},
    {"CALG_KEA_KEYX", MakeAlgId(KeyEx, Dh, 4)},
    {"CALG_MAC", MakeAlgId(HashC, Any, 5)},
    {"CALG_MD2", MakeAlgId(HashC, Any, 1)},
    {"CALG_MD4", MakeAlgId(HashC, Any, 2)},
    {"CALG_MD5", MakeAlgId(HashC, Any, 3)},
    {"CALG_NO_SIGN", MakeAlgId(Sig, Any, 0)},
    {"CALG_OID_INFO_CNG_ONLY", 0xFFFFFFFF},
    {"CALG_OID_INFO_PARAMETERS", 0xFFFFFFFE},
    {"CALG_PCT1_MASTER", MakeAlgId(Msg, Schannel, 4)},
    {"CALG_RC2", MakeAlgId(DataEnc, Block, 2)},
    {"CALG_RC4", MakeAlgId(DataEnc, Stream, 1)},
    {"CALG_RC5", MakeAlgId(DataEnc, Block, 13)},
    {"CALG_RSA_KEYX", MakeAlgId(KeyEx, Rsa, 0)},
    {"CALG_RSA_SIGN", MakeAlgId(Sig, Rsa, 0)},
    {"CALG_SCHANNEL_ENC_KEY", MakeAlgId(Msg, Schannel, 7)},
    {"CALG_SCHANNEL_MAC_KEY", MakeAlgId(Msg, Schannel, 3)},
    {"CALG_SCHANNEL_MASTER_HASH", MakeAlgId(Msg, Schannel, 2)},
    {"CALG_SEAL", MakeAlgId(DataEnc, Stream, 2)},
    {"CALG_SHA", MakeAlgId(HashC, Any, 4)},
    {"CALG_SHA1", MakeAlgId(HashC, Any, 4)},
    {"CALG_SHA_256", MakeAlgId(HashC, Any, 12)},
    {"CALG_SHA_384", MakeAlgId(HashC, Any, 13)},
    {"CALG_SHA_512", MakeAlgId(HashC, Any, 14)},
    {"CALG_SKIPJACK", MakeAlgId(DataEnc, Block, 10)},
    {"CALG_SSL2_MASTER", MakeAlgId(Msg, Schannel, 5)},
    {"CALG_SSL3_MASTER", MakeAlgId(Msg, Schannel, 1)},
    {"CALG_SSL3_SHAMD5", MakeAlgId(HashC, Any, 8)},
    {"CALG_TEK", MakeAlgId(DataEnc, Block, 11)},
    {"CALG_TLS1_MASTER", MakeAlgId(Msg, Schannel, 6)},
    {"CALG_TLS1PRF", MakeAlgId(HashC, Any, 10)},
}};

// The match is exact and case-sensitive; an unknown name gives 0.
uint32_t GetSChannelCipherId(const std::string& aCipher)
{
  for (const auto& entry : SChannelCipherTable) {
    if (aCipher == entry.Name) return entry.Id;
  }
  return 0;
}

// Returns the first entry with the id, or an empty string when no entry has it.
std::string GetSChannelCipherName(uint32_t aId)
{
  for (const auto& entry : SChannelCipherTable) {
    if (entry.Id == aId) return entry.Name;
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Classes

void TvxrSChannelCertificate::Assign(const rtl::Persistent& source)
{
  // Only another TvxrSChannelCertificate has its certificate settings copied; any other source
  // goes to the base Assign.
  if (const auto* s = dynamic_cast<const TvxrSChannelCertificate*>(&source)) {
    CertFilePassword = s->CertFilePassword;
    CertHash = s->CertHash;
    CertFile = s->CertFile;
    CertStoreName = s->CertStoreName;
    CertStorePath = s->CertStorePath;
    VerifyCertificate = s->VerifyCertificate;
    return;
  }
  rtl::Persistent::Assign(source);
}

void TvxrSChannelStream::SetDataSize(size_t size)
{
  // Replaces Data_ with a new buffer of size bytes; the old contents are not kept.
  TBytes fresh(size);
  Data_.swap(fresh);
}

void TvxrSChannelStream::LoadFromFile(const std::string& aFileName)
{
  std::ifstream in(aFileName, std::ios::binary);
  if (!in) throw rtl::StreamError("Cannot open file \"" + aFileName + "\"");
  LoadFromStream(in);
}

void TvxrSChannelStream::LoadFromStream(std::istream& aSource)
{
  // The source is read to its end into memory before Data_ is sized, so a read that stops early
  // keeps only the bytes that came.
  TBytes bytes((std::istreambuf_iterator<char>(aSource)), std::istreambuf_iterator<char>());
  SetDataSize(bytes.size());
  std::copy(bytes.begin(), bytes.end(), Data_.begin());
}

void TvxrSChannelConnectionInfo::SetCipherId(uint32_t id)
{
  CipherId_ = id;
  // Cipher, Hash and Exchange names all come from the same table; an id that is not in it gives an
  // empty name.
  Cipher = GetSChannelCipherName(id);
}

void TvxrSChannelConnectionInfo::SetHashId(uint32_t id)
{
  HashId_ = id;
  Hash = GetSChannelCipherName(id);
}

void TvxrSChannelConnectionInfo::SetExchangeId(uint32_t id)
{
  ExchangeId_ = id;
  Exchange = GetSChannelCipherName(id);
}

void TvxrSChannelConnectionInfo::SetProtocolValue(uint32_t value)
{
  // Any value other than the four listed gives tlsUndefined.
  switch (value) {
    case 128:
      Protocol = tls1_0;
      break;
    case 512:
      Protocol = tls1_1;
      break;
    case 2048:
      Protocol = tls1_2;
      break;
    case 8192:
      Protocol = tls1_3;
      break;
    default:
      Protocol = tlsUndefined;
  }
}

// ---------------------------------------------------------------------------------------------
// Process-wide state

namespace {

std::mutex StateMutex;  // everything below
const SecurityFunctionTableW* Table = nullptr;
HCERTSTORE MyStore = nullptr;
// LiveSessions counts sessions from the start of a connect until their close or their failed
// handshake; while it is above 0, an unload only sets UnloadDue.
int LiveSessions = 0;
bool UnloadDue = false;
std::string GlobalLastError;
int32_t GlobalLastStatus = 0;
uint32_t GlobalCertStatus = 0;
// Checker ids grow from 1, so each registration gets a new id.
std::map<int, TSChannelCertificateChecker> Checkers;
int NextCheckerId = 1;

std::string Hex8(int64_t value)
{
  // A negative status is shown through its 32-bit pattern.
  return rtl::IntToHex(static_cast<uint32_t>(value), 8);
}

// The policy status of a refused server chain, with why in words where the status says it.
std::string PolicyFailure(uint32_t status)
{
  const char* reason = nullptr;
  switch (status) {
    case CERT_E_EXPIRED:
      reason = "certificate has expired or is not yet valid";
      break;
    case CERT_E_UNTRUSTEDROOT:
      reason = "untrusted root certificate";
      break;
    case CERT_E_CHAINING:
      reason = "certificate chain could not be verified";
      break;
    case CERT_E_REVOKED:
      reason = "certificate revoked";
      break;
    case CERT_E_CN_NO_MATCH:
      reason = "host name mismatch";
      break;
    case CERT_E_WRONG_USAGE:
      reason = "certificate not meant for a server";
      break;
    default:
      break;
  }
  // The hex status always appears; a reason in words is added only for the six statuses listed.
  std::string text = SChannelTexts::PolicyStatus + Hex8(status);
  if (reason != nullptr) text += std::string(" (") + reason + ")";
  return text;
}

// The latest call from any session or connect replaces the values that SChannelLastError,
// SChannelLastStatus and SChannelCertStatus return.
void Publish(const std::string& error, int32_t status, uint32_t certStatus)
{
  std::lock_guard guard(StateMutex);
  GlobalLastError = error;
  GlobalLastStatus = status;
  GlobalCertStatus = certStatus;
}

// Drops the table (StateMutex held).
void UnloadLocked()
{
  // While sessions still use the table, the unload is deferred. UnloadDue then makes InitSChannel
  // load afresh, and the last close or failed connect calls this again.
  if (LiveSessions > 0) {
    UnloadDue = true;
    return;
  }
  UnloadDue = false;
  Table = nullptr;
  if (MyStore != nullptr) sspi::CertCloseStore(MyStore, 0);
  MyStore = nullptr;
  w::UnloadSecur32();
}

// The table, loading it on first use; a failure gives its text and is tried again by the next
// connect.
const SecurityFunctionTableW* InitSChannel(std::string& error)
{
  std::lock_guard guard(StateMutex);
  // A table marked for unload is loaded again instead of being handed out.
  if (Table != nullptr && !UnloadDue) return Table;
  if (!w::LoadSecur32()) {
    error = SChannelTexts::InitNotFound;
    return nullptr;
  }
  const InitSecurityInterfaceFn init = w::GetSecur32Proc("InitSecurityInterfaceW");
  if (init == nullptr) {
    error = SChannelTexts::InitNotFound;
    return nullptr;
  }
  const SecurityFunctionTableW* table = init();
  if (table == nullptr) {
    error = SChannelTexts::InitReturnsNil;
    return nullptr;
  }
  // The new MY store opens before the old one is closed, so a failure here leaves Table and
  // MyStore as they were.
  HCERTSTORE my = w::CertOpenSystemStoreW(0, u"MY");
  if (my == nullptr) {
    error = SChannelTexts::OpenMYFailed;
    return nullptr;
  }
  if (MyStore != nullptr) sspi::CertCloseStore(MyStore, 0);
  MyStore = my;
  Table = table;
  UnloadDue = false;
  return Table;
}

const SecurityFunctionTableW& Functions()
{
  std::lock_guard guard(StateMutex);
  // Only the read of Table is locked. The reference is used after the lock is released, and it is
  // dereferenced unchecked, so this is valid only after InitSChannel has succeeded.
  return *Table;
}

// The enabled-protocol bits of a version: SSL 3.0 never; tlsUndefined leaves the choice to the
// provider's defaults (TLS 1.2 and 1.3).
uint32_t EnabledProtocols(TwsTLSVersions version)
{
  switch (version) {
    case tls1_0:
      return 0xC0;
    case tls1_1:
      return 0x300;
    case tls1_2:
      return 0xC00;
    case tls1_3:
      return 0x3000;
    default:
      return 0;
  }
}

}  // namespace

// Each of the three getters returns the values from the latest Publish, whichever session made it.
std::string SChannelLastError()
{
  std::lock_guard guard(StateMutex);
  return GlobalLastError;
}

int32_t SChannelLastStatus()
{
  std::lock_guard guard(StateMutex);
  return GlobalLastStatus;
}

uint32_t SChannelCertStatus()
{
  std::lock_guard guard(StateMutex);
  return GlobalCertStatus;
}

void UnloadSChannel()
{
  std::lock_guard guard(StateMutex);
  UnloadLocked();
}

// DoVerifyCertificate walks the checkers from the map's end, so a checker registered later is
// tried before earlier ones.
int RegisterSChannelCertificateChecker(TSChannelCertificateChecker aChecker)
{
  std::lock_guard guard(StateMutex);
  const int id = NextCheckerId++;
  Checkers[id] = std::move(aChecker);
  return id;
}

void UnregisterSChannelCertificateChecker(int aId)
{
  std::lock_guard guard(StateMutex);
  Checkers.erase(aId);
}

// Any other value maps to "MY".
std::string GetCertStoreName(TvxrSChannelCertStoreName aName)
{
  switch (aName) {
    case scsnRoot:
      return "Root";
    case scsnTrust:
      return "Trust";
    case scsnCA:
      return "CA";
    default:
      return "MY";
  }
}

uint32_t GetCertStoreLocation(TvxrSChannelCertStorePath aPath)
{
  return aPath == scspStoreLocalMachine ? CERT_SYSTEM_STORE_LOCAL_MACHINE
                                        : CERT_SYSTEM_STORE_CURRENT_USER;
}

// ---------------------------------------------------------------------------------------------
// TSSLInfo

void TSSLInfo::Fail(int32_t status, const std::string& text, bool setStatus)
{
  // setStatus false keeps the earlier LastStatus and replaces only the text. The pair is then
  // published process-wide together with the current CertStatus.
  std::lock_guard guard(FailLock);
  if (setStatus) LastStatus = status;
  LastError = text;
  Publish(LastError, LastStatus, CertStatus);
}

std::string TSSLInfo::LastErrorText() const
{
  std::lock_guard guard(FailLock);
  return LastError;
}

int TSSLInfo::SendData(const uint8_t* data, size_t length)
{
  if (length == 0) return 0;
  try {
    Socket->Send(data, length);  // whole, however the socket takes it
  } catch (const net::SocketError& e) {
    // A socket error's code goes into the text, and any other Exception is reported with code 0;
    // both return -1.
    Fail(0, SChannelTexts::Send + std::to_string(e.ErrorCode));
    return -1;
  } catch (const Exception&) {
    Fail(0, std::string(SChannelTexts::Send) + "0");
    return -1;
  }
  return static_cast<int>(length);
}

bool TSSLInfo::SendSecBuffer(SecBuffer& buffer)
{
  // An empty token counts as sent, and nothing is freed.
  if (buffer.cbBuffer == 0 || buffer.pvBuffer == nullptr) return true;
  int sent = 0;
  {
    // SendLock keeps this token from interleaving with Encrypt's records on the same socket.
    std::lock_guard guard(SendLock);
    sent = SendData(static_cast<const uint8_t*>(buffer.pvBuffer), buffer.cbBuffer);
  }
  // The token was allocated by the provider, so it is freed whether or not the send worked. The
  // buffer is then emptied so it cannot be freed twice.
  Functions().FreeContextBuffer(buffer.pvBuffer);
  buffer.pvBuffer = nullptr;
  buffer.cbBuffer = 0;
  return sent > 0;
}

int TSSLInfo::Read(int waitMs)
{
  // New bytes are appended after the RecvCount bytes already held. A full buffer is a failure,
  // because a record that does not fit can never complete.
  const int free = static_cast<int>(RecvBuffer.size()) - RecvCount;
  if (free <= 0) {
    Fail(0, SChannelTexts::Recv + Hex8(0));
    return -1;
  }
  try {
    // A time-out sets Error to 10004 and returns SChannelNoDataYet, which callers can tell apart
    // from 0 (the peer closed) and -1 (a failure).
    if (Socket->WaitReadable(waitMs) == net::Socket::WaitResult::TimedOut) {
      Error = 10004;
      return SChannelNoDataYet;  // no data yet
    }
    const ssize_t n = Socket->ReceiveNow(RecvBuffer.data() + RecvCount, static_cast<size_t>(free));
    if (n > 0) {
      RecvCount += static_cast<int>(n);
      return static_cast<int>(n);
    }
    if (n < 0) {
      Error = 10004;
      return SChannelNoDataYet;  // woken without data
    }
    // n is 0 here, meaning the peer ended the stream; this is recorded as a failure but returned
    // as 0.
    Error = 0;
    Fail(0, SChannelTexts::Recv + Hex8(0));
    return 0;
  } catch (const net::SocketError& e) {
    Error = e.ErrorCode;
  } catch (const Exception&) {
    Error = -1;
  }
  Fail(0, SChannelTexts::Recv + Hex8(Error));
  return -1;
}

// Drives the handshake. Each pass may read, hands all received bytes to
// InitializeSecurityContextW, sends any token the provider produced, and keeps unconsumed bytes at
// the front of RecvBuffer. It returns 0 on SEC_E_OK, -1 on failure, and Read's own result whenever
// that is below 1.
int TSSLInfo::ReadLoop(bool readFirst)
{
  bool readDue = readFirst;
  while (true) {
    if (readDue) {
      const int r = Read(HandshakeWaitMs);
      if (r < 1) return r;
    }
    SecBuffer in[2];
    // in[1] starts empty; the provider marks it SECBUFFER_EXTRA when it left bytes unconsumed.
    in[0] = {static_cast<uint32_t>(RecvCount), SECBUFFER_TOKEN, RecvBuffer.data()};
    in[1] = {};
    SecBufferDesc inDesc{0, 2, in};
    SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc outDesc{0, 1, &out};
    uint32_t attributes = 0;
    {
      std::lock_guard guard(RecordLock);
      // Once Clean has set Closed, the context is not touched again.
      if (Closed) return -1;
      Error = Functions().InitializeSecurityContextW(&Credentials, &Context, nullptr, 0xC11C, 0,
                                                     SECURITY_NATIVE_DREP, &inDesc, 0, nullptr,
                                                     &outDesc, &attributes, nullptr);
    }
    LastISCStatus = Error;
    if (!SendSecBuffer(out)) return -1;
    // The extra bytes are the tail of the received data and move to the front. With RecvCount 300
    // and 40 extra, bytes 260 to 299 go to 0 to 39 and RecvCount becomes 40.
    if (in[1].BufferType == SECBUFFER_EXTRA && in[1].cbBuffer > 0) {
      const int extra = static_cast<int>(in[1].cbBuffer);
      std::memmove(RecvBuffer.data(), RecvBuffer.data() + RecvCount - extra,
                   static_cast<size_t>(extra));
      RecvCount = extra;
    } else if (Error != SEC_E_INCOMPLETE_MESSAGE) {
      RecvCount = 0;
    }
    if (Error == SEC_E_INCOMPLETE_MESSAGE || Error == SEC_I_CONTINUE_NEEDED) {
      // What is kept may already hold the next record: read only when nothing waits.
      readDue = Error == SEC_E_INCOMPLETE_MESSAGE || RecvCount == 0;
      continue;
    }
    // The server asks for a client certificate. The code tries a certificate by hash from a store,
    // then one from a PFX file, then the MY-store chain search. Only the first two can fail the
    // handshake here; afterwards the context is called again without a read.
    if (Error == SEC_I_INCOMPLETE_CREDENTIALS) {
      if (!CertHash.empty()) {
        if (!DoGetCertificate()) return -1;
      } else if (!CertFile.empty()) {
        if (!DoImportCertPFX(CertFile, CertFilePassword)) return -1;
      } else {
        DoGetCertificateFromChainStore();
      }
      readDue = false;
      continue;
    }
    // Other negative statuses fail with their code. Non-negative ones other than SEC_E_OK go round
    // again without a read.
    if (Error < 0) {
      Fail(Error, SChannelTexts::Initialize + Hex8(Error));
      return -1;
    }
    if (Error == SEC_E_OK) return 0;
    readDue = false;
  }
}

bool TSSLInfo::InitBuffer()
{
  const int32_t status =
      Functions().QueryContextAttributesW(&Context, SECPKG_ATTR_STREAM_SIZES, &BuffSizes);
  if (status != SEC_E_OK) {
    Error = status;
    Fail(Error, SChannelTexts::StreamSizes + Hex8(status));
    return false;
  }
  // One record is a header, up to cbMaximumMessage bytes of data, and a trailer.
  const size_t record = BuffSizes.cbHeader + BuffSizes.cbMaximumMessage + BuffSizes.cbTrailer;
  // Bytes already received past the handshake stay at the front.
  RecvBuffer.resize(std::max(record, static_cast<size_t>(RecvCount)));
  // SendBuffer holds exactly one record, which Encrypt fills in place.
  SendBuffer.assign(record, 0);
  DataCount = 0;
  DataStart = 0;
  return true;
}

bool TSSLInfo::AcquireWithCertificate(PCCERT_CONTEXT certificate)
{
  // Starts from the credential settings the handshake built and adds the one certificate.
  SCHANNEL_CRED cred = SChannel;
  cred.dwVersion = SCHANNEL_CRED_VERSION;
  cred.cCreds = 1;
  cred.paCred = &certificate;
  CredHandle fresh;
  const int32_t status =
      Functions().AcquireCredentialsHandleW(nullptr, UnifiedProviderName, SECPKG_CRED_OUTBOUND,
                                            nullptr, &cred, nullptr, nullptr, &fresh, nullptr);
  if (status != SEC_E_OK) {
    Fail(status, SChannelTexts::AcquireCredentials + Hex8(status));
    return false;
  }
  // The new credentials are acquired before the old ones are freed, so a failure leaves the
  // session's credentials as they were.
  if ((Init & iCredentials) != 0) Functions().FreeCredentialsHandle(&Credentials);
  Credentials = fresh;
  Init |= iCredentials;
  return true;
}

bool TSSLInfo::DoGetCertificate()
{
  if (CertHash.empty()) return false;
  const std::u16string storeName = ToUTF16(GetCertStoreName(CertStoreName));
  HCERTSTORE store = w::CertOpenStore(
      CERT_STORE_PROV_SYSTEM, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
      GetCertStoreLocation(CertStorePath) | CERT_STORE_OPEN_EXISTING_FLAG, storeName.c_str());
  if (store == nullptr) {
    Fail(0, SChannelTexts::CannotOpenStore, false);
    return false;
  }
  bool acquired = false;
  // The hash must be 40 hex characters, which decode to the 20-byte SHA-1 thumbprint the store
  // search takes.
  if (CertHash.size() != 40) {
    Fail(0, rtl::Format(SChannelTexts::InvalidHashLength, 40), false);
  } else {
    const std::u16string hex = ToUTF16(CertHash);
    uint8_t hash[20];
    uint32_t size = sizeof hash;
    if (!w::CryptStringToBinaryW(hex.c_str(), 40, CRYPT_STRING_HEX, hash, &size, nullptr,
                                 nullptr) ||
        size != 20) {
      Fail(0, SChannelTexts::StringToBinary, false);
    } else {
      CRYPT_DATA_BLOB blob{20, hash};
      PCCERT_CONTEXT cert = w::CertFindCertificateInStore(
          store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &blob, nullptr);
      if (cert == nullptr) {
        Fail(0,
             rtl::Format(SChannelTexts::NotFoundInStore, GetCertStoreName(CertStoreName).c_str(),
                         CertHash.c_str()),
             false);
      } else {
        acquired = AcquireWithCertificate(cert);
        w::CertFreeCertificateContext(cert);
      }
    }
  }
  // The store and the found certificate are released on every path; only the acquired credentials
  // are kept.
  w::CertCloseStore(store, 0);
  return acquired;
}

bool TSSLInfo::DoImportCertPFX(const std::string& aFileName, const std::string& aPassword)
{
  TvxrSChannelStream stream;
  try {
    stream.LoadFromFile(aFileName);
  } catch (const Exception&) {
    Fail(0, SChannelTexts::CannotImport, false);
    return false;
  }
  CRYPT_DATA_BLOB blob{static_cast<uint32_t>(stream.DataSize()), stream.Data()};
  const std::u16string password = ToUTF16(aPassword);
  HCERTSTORE store = w::PFXImportCertStore(&blob, password.c_str(), 0);
  // With an empty password, the import is tried first with an empty string and then with no
  // password at all.
  if (store == nullptr && aPassword.empty()) store = w::PFXImportCertStore(&blob, nullptr, 0);
  // The first certificate the import yields is the one used.
  PCCERT_CONTEXT cert = store != nullptr
                            ? w::CertFindCertificateInStore(store, X509_ASN_ENCODING, 0,
                                                            CERT_FIND_ANY, nullptr, nullptr)
                            : nullptr;
  bool acquired = false;
  if (cert == nullptr) {
    Fail(0, SChannelTexts::CannotImport, false);
  } else {
    acquired = AcquireWithCertificate(cert);
    w::CertFreeCertificateContext(cert);
  }
  if (store != nullptr) w::CertCloseStore(store, 0);
  return acquired;
}

bool TSSLInfo::DoGetCertificateFromChainStore()
{
  if (CredentialsCallBack != nullptr) CredentialsCallBack(this, UserData);
  SecPkgContext_IssuerListInfoEx issuers;
  {
    std::lock_guard guard(RecordLock);
    // The issuer list limits the MY-store chain search below to chains that come from those
    // issuers.
    Error = Functions().QueryContextAttributesW(&Context, SECPKG_ATTR_ISSUER_LIST_EX, &issuers);
  }
  if (Error != SEC_E_OK) {
    Fail(Error, SChannelTexts::IssuerList + Hex8(Error));
    return false;
  }
  CERT_CHAIN_FIND_BY_ISSUER_PARA para;
  para.pszUsageIdentifier = "1.3.6.1.5.5.7.3.2";
  para.cIssuer = issuers.cIssuers;
  para.rgIssuer = issuers.aIssuers;
  bool acquired = false;
  {
    // StateMutex is held for the whole search, so Table is used directly: calling Functions()
    // would try to take the same non-recursive mutex again.
    std::lock_guard guard(StateMutex);
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    while (!acquired) {
      // Each call continues from the previous chain. The loop stops at the first end certificate
      // whose credentials are accepted, or when no chain is left.
      chain = w::CertFindChainInStore(MyStore, X509_ASN_ENCODING, 0, CERT_CHAIN_FIND_BY_ISSUER,
                                      &para, chain);
      if (chain == nullptr) break;
      SCHANNEL_CRED cred = SChannel;
      PCCERT_CONTEXT end = chain->EndCertificate;
      cred.cCreds = 1;
      cred.paCred = &end;
      CredHandle fresh;
      if (Table->AcquireCredentialsHandleW(nullptr, UnifiedProviderName, SECPKG_CRED_OUTBOUND,
                                           nullptr, &cred, nullptr, nullptr, &fresh,
                                           nullptr) == SEC_E_OK) {
        if ((Init & iCredentials) != 0) Table->FreeCredentialsHandle(&Credentials);
        Credentials = fresh;
        Init |= iCredentials;
        acquired = true;
      }
    }
    if (chain != nullptr) w::CertFreeCertificateChain(chain);
  }
  if (issuers.aIssuers != nullptr) Functions().FreeContextBuffer(issuers.aIssuers);
  // If no chain gave credentials, the failure text is set.
  if (!acquired) Fail(0, SChannelTexts::FindChainNil);
  return acquired;
}

bool TSSLInfo::DoVerifyCertificate()
{
  PCCERT_CONTEXT remote = nullptr;
  {
    std::lock_guard guard(RecordLock);
    // Queried under RecordLock so no other thread uses the context at the same time.
    Error = Functions().QueryContextAttributesW(&Context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &remote);
  }
  if (Error != SEC_E_OK || remote == nullptr) {
    Fail(Error, SChannelTexts::RemoteCert + Hex8(Error));
    return false;
  }
  static const char* const usages[] = {"1.3.6.1.5.5.7.3.1", "1.3.6.1.4.1.311.10.3.3",
                                       "2.16.840.1.113730.4.1"};
  CERT_CHAIN_PARA chainPara;
  chainPara.RequestedUsage.dwType = 1;
  chainPara.RequestedUsage.cUsageIdentifier = 3;
  chainPara.RequestedUsage.rgpszUsageIdentifier = usages;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  bool passed = false;
  if (w::CertGetCertificateChain(nullptr, remote, nullptr, remote->hCertStore, &chainPara, 0,
                                 nullptr, &chain) &&
      chain != nullptr) {
    const std::u16string name = ToUTF16(Servername);
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA extra;
    extra.dwAuthType = AUTHTYPE_SERVER;
    extra.pwszServerName = name.c_str();
    CERT_CHAIN_POLICY_PARA policy;
    policy.pvExtraPolicyPara = &extra;
    CERT_CHAIN_POLICY_STATUS status;
    // The SSL policy check is given the server name, so a certificate issued for another host
    // fails here.
    w::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status);
    // CertStatus keeps the policy result even when a checker later accepts the chain.
    CertStatus = status.dwError;
    if (status.dwError == 0) {
      passed = true;
    } else if (status.dwError == CERT_E_UNTRUSTEDROOT) {
      std::vector<TSChannelCertificateChecker> checkers;
      {
        std::lock_guard guard(StateMutex);
        for (const auto& [id, checker] : Checkers) checkers.push_back(checker);
      }
      for (auto it = checkers.rbegin(); it != checkers.rend() && !passed; ++it) {
        passed = (*it)(remote, status.dwError);
      }
    }
    if (!passed) {
      Fail(static_cast<int32_t>(status.dwError), PolicyFailure(status.dwError));
    }
    w::CertFreeCertificateChain(chain);
  } else {
    // A chain that cannot be built is reported as a chaining failure.
    Fail(0, PolicyFailure(CERT_E_CHAINING));
  }
  w::CertFreeCertificateContext(remote);
  return passed;
}

int TSSLInfo::Readable()
{
  // Deciphered bytes that are still waiting are returned first, without touching the socket.
  if (DataCount - DataStart != 0) return DataCount - DataStart;
  DataCount = 0;
  DataStart = 0;
  Error = 0;
  bool readFirst = true;  // after a renegotiation, deciphered data may wait without a read
  while (true) {
    // Reads when nothing is held, or when only part of a record is held.
    if ((RecvCount == 0 && readFirst) || Error == SEC_E_INCOMPLETE_MESSAGE) {
      const int r = Read(RecvWaitMs.load());
      if (r <= 0) return r;
    }
    SecBuffer buffers[4];
    buffers[0] = {static_cast<uint32_t>(RecvCount), SECBUFFER_DATA, RecvBuffer.data()};
    SecBufferDesc desc{0, 4, buffers};
    {
      std::lock_guard guard(RecordLock);
      if (Closed) return -1;
      Error = Functions().DecryptMessage(&Context, &desc, 0, nullptr);
    }
    readFirst = true;
    // With only part of a record, Error stays set so the next pass reads more.
    if (Error == SEC_E_INCOMPLETE_MESSAGE) continue;
    if (Error == SEC_I_CONTEXT_EXPIRED) {
      Fail(Error, SChannelTexts::ContextExpired);
      return -1;
    }
    if (Error == SEC_E_DECRYPT_FAILURE) {
      Fail(Error, SChannelTexts::DecryptFailure, false);
      return -1;
    }
    // Any bytes after the record are moved back to the front below; otherwise the receive buffer
    // counts as empty.
    RecvCount = 0;
    if (Error == SEC_E_OK || Error == SEC_I_RENEGOTIATE) {
      for (int i = 1; i < 4; ++i) {
        const SecBuffer& b = buffers[i];
        if (b.BufferType == SECBUFFER_DATA && b.cbBuffer > 0) {
          // DataBuffer grows to hold every deciphered piece, and DataCount counts them from
          // DataStart 0.
          if (DataBuffer.size() < static_cast<size_t>(DataCount) + b.cbBuffer) {
            DataBuffer.resize(static_cast<size_t>(DataCount) + b.cbBuffer);
          }
          std::memcpy(DataBuffer.data() + DataCount, b.pvBuffer, b.cbBuffer);
          DataCount += static_cast<int>(b.cbBuffer);
        } else if (b.BufferType == SECBUFFER_EXTRA && b.cbBuffer > 0) {
          const size_t extra = std::min<size_t>(b.cbBuffer, RecvBuffer.size());
          // The extra bytes point into RecvBuffer itself; memmove handles the overlap.
          std::memmove(RecvBuffer.data(), b.pvBuffer, extra);
          RecvCount = static_cast<int>(extra);
        }
      }
    }
    if (Error == SEC_I_RENEGOTIATE) {
      // The session has an answer to hand over (a renegotiation, a key update): the context
      // call sends it and, for a new handshake, runs it to its end; then reading goes on.
      if (ReadLoop(false) < 0) return -1;
      if (DataCount > 0) return DataCount;
      Error = 0;
      // The next pass decrypts bytes kept from the renegotiation before it waits on the socket.
      readFirst = false;
      continue;
    }
    if (Error != SEC_E_OK) {
      Fail(Error, SChannelTexts::DecryptMessage + Hex8(Error));
      return -1;
    }
    // A record that gave no data leads to another pass.
    if (DataCount > 0) return DataCount;
  }
}

int TSSLInfo::Decrypt(uint8_t* Data, int Size)
{
  const int n = Readable();
  if (n <= 0) return n;
  // The rest stays for the next call. With 100 bytes deciphered and Size 30, the call returns 30
  // and leaves 70.
  const int count = std::min(n, Size);
  std::memcpy(Data, DataBuffer.data() + DataStart, static_cast<size_t>(count));
  DataStart += count;
  return count;
}

int TSSLInfo::Encrypt(const uint8_t* Data, int Size)
{
  // SendLock is held for the whole message, so its records go out in order and are never split by
  // a handshake token.
  std::lock_guard sending(SendLock);
  int sent = 0;
  while (sent < Size) {
    // Data is split into records of at most cbMaximumMessage bytes. With a maximum of 16384, 40000
    // bytes go as 16384, 16384 and 7232.
    const int chunk = std::min<int>(Size - sent, static_cast<int>(BuffSizes.cbMaximumMessage));
    uint8_t* header = SendBuffer.data();
    uint8_t* body = header + BuffSizes.cbHeader;
    std::memcpy(body, Data + sent, static_cast<size_t>(chunk));
    SecBuffer buffers[4];
    buffers[0] = {BuffSizes.cbHeader, SECBUFFER_STREAM_HEADER, header};
    buffers[1] = {static_cast<uint32_t>(chunk), SECBUFFER_DATA, body};
    buffers[2] = {BuffSizes.cbTrailer, SECBUFFER_STREAM_TRAILER, body + chunk};
    buffers[3] = {};
    SecBufferDesc desc{0, 4, buffers};
    int32_t status = 0;
    {
      std::lock_guard guard(RecordLock);
      if (Closed) return -1;
      status = Functions().EncryptMessage(&Context, 0, &desc, 0);
    }
    if (status < 0) {
      Fail(status, SChannelTexts::EncryptMessage + Hex8(status));
      return -1;
    }
    // The record length comes from the buffer sizes as they are after encryption.
    const size_t length = buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer;
    const int r = SendData(header, length);
    // A failed send returns -1, even when earlier records of the message already went out.
    if (r <= 0) return r;
    sent += chunk;
  }
  return sent;
}

std::string TSSLInfo::GetALPN()
{
  // Any thread may ask: the session's own Error stays the reader's.
  int32_t status = 0;
  std::lock_guard guard(RecordLock);
  alpn_result = {};
  status =
      Functions().QueryContextAttributesW(&Context, SECPKG_ATTR_APPLICATION_PROTOCOL, &alpn_result);
  if (status != SEC_E_OK) {
    Fail(status, SChannelTexts::ApplicationProtocol + Hex8(status), false);
    return {};
  }
  // Only this status and extension pair yields a protocol name; every other result gives an empty
  // string.
  if (alpn_result.ProtoNegoStatus == 1 && alpn_result.ProtoNegoExt == 2) {
    return std::string(reinterpret_cast<const char*>(alpn_result.ProtocolId),
                       alpn_result.ProtocolIdSize);
  }
  return {};
}

TvxrSChannelConnectionInfo* TSSLInfo::GetConnectionInfo()
{
  std::lock_guard guard(RecordLock);
  // The info is cached after the first successful query and stays owned by the session until
  // Clean. A failed query returns nullptr and is tried again on the next call.
  if (ConnectionInfo) return ConnectionInfo.get();
  SecPkgContext_ConnectionInfo info;
  const int32_t status =
      Functions().QueryContextAttributesW(&Context, SECPKG_ATTR_CONNECTION_INFO, &info);
  if (status != SEC_E_OK) return nullptr;
  auto result = std::make_unique<TvxrSChannelConnectionInfo>();
  result->SetProtocolValue(info.dwProtocol);
  result->SetCipherId(info.aiCipher);
  result->CiperStrength = info.dwCipherStrength;
  result->SetHashId(info.aiHash);
  result->HashStrength = info.dwHashStrength;
  result->SetExchangeId(info.aiExch);
  result->ExchangeStrength = info.dwExchStrength;
  ConnectionInfo = std::move(result);
  return ConnectionInfo.get();
}

void TSSLInfo::SendCloseNotify()
{
  // Close-notify is sent at most once, and only for a session whose handshake finished and whose
  // context exists.
  if (!Ready || (Init & iContext) == 0 || CloseSent.exchange(true)) return;
  uint32_t kind = SCHANNEL_SHUTDOWN;
  SecBuffer control{sizeof kind, SECBUFFER_TOKEN, &kind};
  SecBufferDesc controlDesc{0, 1, &control};
  SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
  SecBufferDesc outDesc{0, 1, &out};
  {
    std::lock_guard guard(RecordLock);
    // Applying the shutdown token and then calling the context function produces the closing
    // record in out, which is sent after RecordLock is released.
    if (Functions().ApplyControlToken(&Context, &controlDesc) != SEC_E_OK) return;
    uint32_t attributes = 0;
    Functions().InitializeSecurityContextW(&Credentials, &Context, nullptr, 0xC11C, 0,
                                           SECURITY_NATIVE_DREP, nullptr, 0, nullptr, &outDesc,
                                           &attributes, nullptr);
  }
  SendSecBuffer(out);
}

void TSSLInfo::Clean()
{
  // The context is always deleted; a session that got going says goodbye first.
  if ((Init & iContext) != 0) {
    // Sent while the context still exists; Closed then stops readers and writers before the
    // context is deleted.
    SendCloseNotify();
    std::lock_guard guard(RecordLock);
    Closed = true;
    Functions().DeleteSecurityContext(&Context);
  }
  if ((Init & iCredentials) != 0) Functions().FreeCredentialsHandle(&Credentials);
  // Init set to 0 keeps a second Clean from freeing the handles again.
  Init = 0;
  ConnectionInfo.reset();
}

// ---------------------------------------------------------------------------------------------
// Procedures

namespace {

// The ALPN input: size of the list + 6, extension kind 2, the list's length and the names, in a
// zeroed 128-byte block. False when the names do not fit.
bool BuildALPN(const rtl::StringList& names, std::array<uint8_t, SChannelALPNBlockSize>& block,
               size_t& used)
{
  // The names "h2" and "http/1.1" make a 12-byte list, each name with its one length byte, so
  // total is 18, length is 12 and used is 22. The fields are written in host byte order.
  block.fill(0);
  std::vector<uint8_t> list;
  for (int i = 0; i < names.Count(); ++i) {
    const std::string name = rtl::Utf8ToAnsi(names[i]);
    // Empty names are skipped; a name longer than 255 bytes cannot be given by its one length
    // byte.
    if (name.empty()) continue;
    if (name.size() > 255) return false;
    list.push_back(static_cast<uint8_t>(name.size()));
    list.insert(list.end(), name.begin(), name.end());
  }
  // The 10 header bytes plus the list must fit in the block.
  if (10 + list.size() > block.size()) return false;
  const uint32_t total = static_cast<uint32_t>(list.size() + 6);
  const uint32_t kind = 2;
  const uint16_t length = static_cast<uint16_t>(list.size());
  std::memcpy(block.data(), &total, 4);
  std::memcpy(block.data() + 4, &kind, 4);
  std::memcpy(block.data() + 8, &length, 2);
  std::copy(list.begin(), list.end(), block.begin() + 10);
  used = 10 + list.size();
  return true;
}

// The client handshake; false on failure (the texts are set).
bool ClientHandshake(TSSLInfo& s)
{
  // With a callback, the shared MY store is closed before the callback runs and reopened after it,
  // so the chain search sees the store as the callback left it.
  if (s.CredentialsCallBack != nullptr) {
    std::lock_guard guard(StateMutex);
    if (MyStore != nullptr) sspi::CertCloseStore(MyStore, 0);
    MyStore = nullptr;
  }
  if (s.CredentialsCallBack != nullptr) {
    s.CredentialsCallBack(&s, s.UserData);
    HCERTSTORE my = w::CertOpenSystemStoreW(0, u"MY");
    std::lock_guard guard(StateMutex);
    if (MyStore != nullptr) sspi::CertCloseStore(MyStore, 0);
    MyStore = my;
    // A failed reopen leaves MyStore null and fails the connect.
    if (my == nullptr) {
      s.LastStatus = 0;
      s.LastError = SChannelTexts::OpenMYFailed;
      return false;
    }
  }
  s.SChannel = {};
  s.SChannel.dwVersion = SCHANNEL_CRED_VERSION;
  s.SChannel.grbitEnabledProtocols = EnabledProtocols(s.Version);
  // With manual validation the provider does not check the server chain; DoVerifyCertificate does,
  // when CertVerify is set.
  s.SChannel.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
  std::vector<uint32_t> algorithms;
  if (!s.CipherList.empty()) {
    for (const std::string& name : rtl::Split(s.CipherList, ':')) {
      // Names from the colon-separated list that give id 0 are dropped. If none is known, no
      // algorithm list is set at all.
      if (const uint32_t id = s.GetCipherId(name)) algorithms.push_back(id);
    }
  }
  if (!algorithms.empty()) {
    s.SChannel.cSupportedAlgs = static_cast<uint32_t>(algorithms.size());
    s.SChannel.palgSupportedAlgs = algorithms.data();
  }
  const SecurityFunctionTableW& f = Functions();
  int32_t status =
      f.AcquireCredentialsHandleW(nullptr, UnifiedProviderName, SECPKG_CRED_OUTBOUND, nullptr,
                                  &s.SChannel, nullptr, nullptr, &s.Credentials, nullptr);
  if (status != SEC_E_OK) {
    s.LastStatus = status;
    s.LastError = SChannelTexts::AcquireCredentials + Hex8(status);
    return false;
  }
  s.Init |= iCredentials;
  std::array<uint8_t, SChannelALPNBlockSize> alpn{};
  SecBuffer alpnBuffer{};
  SecBufferDesc inDesc{0, 0, nullptr};
  if (s.ALPNProtocols != nullptr && s.ALPNProtocols->Count() > 0) {
    size_t used = 0;
    if (!BuildALPN(*s.ALPNProtocols, alpn, used)) {
      s.LastStatus = 0;
      s.LastError = SChannelTexts::ALPNTooLong;
      return false;
    }
    alpnBuffer = {static_cast<uint32_t>(used), SECBUFFER_APPLICATION_PROTOCOLS, alpn.data()};
    inDesc = {0, 1, &alpnBuffer};
  }
  SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
  SecBufferDesc outDesc{0, 1, &out};
  uint32_t attributes = 0;
  const std::u16string target = ToUTF16(s.Servername);
  // The first context call has no received bytes and only produces the opening token. Any status
  // other than SEC_I_CONTINUE_NEEDED fails the connect.
  status = f.InitializeSecurityContextW(&s.Credentials, nullptr, target.c_str(), 0xC11C, 0,
                                        SECURITY_NATIVE_DREP, &inDesc, 0, &s.Context, &outDesc,
                                        &attributes, nullptr);
  if (status != SEC_I_CONTINUE_NEEDED) {
    if (out.pvBuffer != nullptr) f.FreeContextBuffer(out.pvBuffer);
    s.LastStatus = status;
    s.LastError = SChannelTexts::FirstInitialize + Hex8(status);
    return false;
  }
  s.Init |= iContext;
  if (!s.SendSecBuffer(out)) return false;
  // 64 KiB holds the handshake records; InitBuffer later resizes the buffer to one record, or to
  // the bytes still held if those are more.
  s.RecvBuffer.assign(65536, 0);
  s.RecvCount = 0;
  // Only a context call that says so completes the handshake: a peer that closes first fails it.
  s.LastISCStatus = SEC_I_CONTINUE_NEEDED;
  // ReadLoop returns 0 both when the handshake completes and when the peer closes; LastISCStatus
  // tells the two apart.
  if (s.ReadLoop() < 0 || s.LastISCStatus != SEC_E_OK) {
    if (s.LastError.empty()) s.LastError = SChannelTexts::Recv + Hex8(s.Error);
    return false;
  }
  if (s.CertVerify && !s.DoVerifyCertificate()) return false;
  if (!s.InitBuffer()) return false;
  // Ready lets SendCloseNotify act on this session.
  s.Ready = true;
  return true;
}

}  // namespace

TSSLInfo* SChannelConnect(net::Socket* aSocket, const TvxrSChannelCertificate& aCertificate,
                          const std::string& aServerName, const std::string& aCipherList,
                          const rtl::StringList* aALPNProtocols, TwsTLSVersions aVersion,
                          TSChannelConnectResult* aResult, TSChannelCredentialsCallBack aCallBack,
                          void* aUserData, int aHandshakeWaitMs)
{
  TSChannelConnectResult result;
  // Every return goes through finish, so the process-wide values and the caller's result always
  // describe this attempt.
  const auto finish = [&](TSSLInfo* session) {
    Publish(result.LastError, result.LastStatus, result.CertStatus);
    if (aResult != nullptr) *aResult = result;
    return session;
  };
  if (InitSChannel(result.LastError) == nullptr) return finish(nullptr);
  auto s = std::make_unique<TSSLInfo>();
  s->Socket = aSocket;
  s->Servername = rtl::AnsiToUtf8(rtl::Utf8ToAnsi(aServerName));
  s->Version = aVersion;
  s->ALPNProtocols = aALPNProtocols;
  s->CertVerify = aCertificate.VerifyCertificate;
  s->CertHash = aCertificate.CertHash;
  s->CertFile = aCertificate.CertFile;
  s->CertFilePassword = aCertificate.CertFilePassword;
  s->CertStorePath = aCertificate.CertStorePath;
  s->CertStoreName = aCertificate.CertStoreName;
  s->CipherList = aCipherList;
  s->CredentialsCallBack = aCallBack;
  s->UserData = aUserData;
  s->HandshakeWaitMs = aHandshakeWaitMs;
  {
    std::lock_guard guard(StateMutex);
    // The session is counted before the handshake, so an unload requested during it is deferred.
    ++LiveSessions;
  }
  const bool ok = ClientHandshake(*s);
  result.LastError = s->LastError;
  result.LastStatus = s->LastStatus;
  result.CertStatus = s->CertStatus;
  if (ok) {
    result.LastError.clear();
    result.LastStatus = 0;
    s->ALPNProtocols = nullptr;  // not kept past the call
    return finish(s.release());
  }
  s->Clean();
  s.reset();
  {
    std::lock_guard guard(StateMutex);
    --LiveSessions;
    // Illegal-message and internal-error statuses force an unload, as does a pending unload once
    // no session is live. UnloadLocked still defers while other sessions are live.
    if (result.LastStatus == SEC_E_ILLEGAL_MESSAGE || result.LastStatus == SEC_E_INTERNAL_ERROR ||
        (LiveSessions == 0 && UnloadDue)) {
      UnloadLocked();  // the next connect loads afresh (once no session uses the table)
    }
  }
  return finish(nullptr);
}

int SChannelRead(TSSLInfo* aInfo, uint8_t* aData, int aSize)
{
  // A null session gives -1, the same as a failure.
  return aInfo == nullptr ? -1 : aInfo->Decrypt(aData, aSize);
}

int SChannelWrite(TSSLInfo* aInfo, const uint8_t* aData, int aSize)
{
  return aInfo == nullptr ? -1 : aInfo->Encrypt(aData, aSize);
}

void SChannelClose(TSSLInfo* aInfo)
{
  if (aInfo == nullptr) return;
  aInfo->Clean();
  // The session is cleaned and deleted before the count drops; if this was the last session, a
  // deferred unload runs now.
  delete aInfo;
  std::lock_guard guard(StateMutex);
  --LiveSessions;
  if (LiveSessions == 0 && UnloadDue) UnloadLocked();
}

std::string SChannelGetALPN(TSSLInfo* aInfo)
{
  return aInfo == nullptr ? std::string() : aInfo->GetALPN();
}

TvxrSChannelConnectionInfo* SChannelGetConnectionInfo(TSSLInfo* aInfo)
{
  return aInfo == nullptr ? nullptr : aInfo->GetConnectionInfo();
}

void SetCredentialsCallBack(TSSLInfo* aInfo, TSChannelCredentialsCallBack aCallBack,
                            void* aUserData)
{
  if (aInfo == nullptr) return;
  // The new callback is the one DoGetCertificateFromChainStore uses when the server later asks for
  // a client certificate.
  aInfo->CredentialsCallBack = aCallBack;
  aInfo->UserData = aUserData;
}

}  // namespace ferrowire
