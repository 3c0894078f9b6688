#pragma once
// The client side of TLS over the system's security provider: a procedural engine that runs
// the handshake over a connected socket, verifies the server's chain, answers a server's request
// for a client certificate and encrypts and decrypts the record stream.
//
//  - TSSLInfo: one TLS connection (made by SChannelConnect, ended by SChannelClose).
//  - SChannelConnect / Read / Write / Close / GetALPN / GetConnectionInfo: what the I/O
//    handler calls.
//  - TvxrSChannelCertificate (client certificate and verification settings),
//    TvxrSChannelStream (a file's bytes), TvxrSChannelConnectionInfo (what was negotiated).
//  - The cipher table: the 50 algorithm names with their ids.
//  - LastError, LastStatus and CertStatus: the process-wide copies of the last failure, written
//    under a lock; every connect keeps its own (SChannelConnect's result).
//
// Threads: a session is used by one reading thread and any number of writers. Its calls into
// the provider are serialised by the session's record lock; writes (records and handshake
// answers) leave in order under its send lock; the reader never holds either while it waits
// on the socket.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <string>

#include "lib/foundation/vxrWebSocket_Types.h"
#include "platform/net/Socket.h"
#include "platform/rtl/Persistent.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/Types.h"
#include "lib/transport/sspi/Sspi.h"

namespace ferrowire {

// ---------------------------------------------------------------------------------------------
// The cipher table

struct TSChannelCipherName {
  const char* Name;
  uint32_t Id;
};

// The algorithm names in table order with their ids (class | type | sub-id).
extern const std::array<TSChannelCipherName, 50> SChannelCipherTable;

// The id of an algorithm name (exact, case matters); 0 for an unknown name.
uint32_t GetSChannelCipherId(const std::string& aCipher);
// The name of an id: the first entry with that id; "" for an unknown id.
std::string GetSChannelCipherName(uint32_t aId);

// ---------------------------------------------------------------------------------------------
// Classes

// The client certificate (by thumbprint in a store, or from a PKCS#12 file) and whether the
// server's chain is verified.
class TvxrSChannelCertificate : public rtl::Persistent {
 public:
  void Assign(const rtl::Persistent& source) override;

  std::string CertFilePassword;
  std::string CertHash;
  std::string CertFile;
  TvxrSChannelCertStoreName CertStoreName = scsnMY;
  TvxrSChannelCertStorePath CertStorePath = scspStoreCurrentUser;
  bool VerifyCertificate = false;
};

// A block of bytes loaded from a file or a stream.
class TvxrSChannelStream {
 public:
  const uint8_t* Data() const { return Data_.data(); }
  size_t DataSize() const { return Data_.size(); }
  // Frees the old block and allocates one of the new size.
  void SetDataSize(size_t size);
  // Raises rtl::StreamError when the file cannot be read.
  void LoadFromFile(const std::string& aFileName);
  // From the current position to the end.
  void LoadFromStream(std::istream& aSource);

 private:
  TBytes Data_;
};

// What a session negotiated. Setting an algorithm id looks its name up in the cipher table.
class TvxrSChannelConnectionInfo {
 public:
  void SetCipherId(uint32_t id);
  void SetHashId(uint32_t id);
  void SetExchangeId(uint32_t id);
  // 128 tls1_0, 512 tls1_1, 2048 tls1_2, 8192 tls1_3, anything else tlsUndefined.
  void SetProtocolValue(uint32_t value);

  uint32_t CipherId() const { return CipherId_; }
  uint32_t HashId() const { return HashId_; }
  uint32_t ExchangeId() const { return ExchangeId_; }

  uint32_t CiperStrength = 0;
  std::string Cipher;
  std::string Exchange;
  uint32_t ExchangeStrength = 0;
  std::string Hash;
  uint32_t HashStrength = 0;
  TwsTLSVersions Protocol = tlsUndefined;

 private:
  uint32_t CipherId_ = 0;
  uint32_t HashId_ = 0;
  uint32_t ExchangeId_ = 0;
};

// ---------------------------------------------------------------------------------------------
// The session

struct TSSLInfo;
// Called (with the session and its user data) before a client certificate is looked up.
using TSChannelCredentialsCallBack = void (*)(TSSLInfo* SSL, void* UserData);

enum TSSLInfoInit : uint8_t { iCredentials = 1, iContext = 2 };

// A read that found no data within its wait, or an interrupted receive: no data yet.
inline constexpr int SChannelNoDataYet = -10004;

struct TSSLInfo {
  TSSLInfo() = default;
  TSSLInfo(const TSSLInfo&) = delete;
  TSSLInfo& operator=(const TSSLInfo&) = delete;

  uint8_t Init = 0;  // TSSLInfoInit bits
  int32_t Error = 0;
  TSChannelCredentialsCallBack CredentialsCallBack = nullptr;
  void* UserData = nullptr;
  net::Socket* Socket = nullptr;
  std::string Servername;
  sspi::SCHANNEL_CRED SChannel;
  sspi::CredHandle Credentials;
  sspi::CtxtHandle Context;
  TBytes RecvBuffer;
  int RecvCount = 0;
  TBytes DataBuffer;
  int DataCount = 0;
  int DataStart = 0;
  sspi::SecPkgContext_StreamSizes BuffSizes;
  TBytes SendBuffer;
  TwsTLSVersions Version = tlsUndefined;
  const rtl::StringList* ALPNProtocols = nullptr;
  sspi::SecPkgContext_ApplicationProtocol alpn_result;
  bool CertVerify = false;
  std::string CertHash;
  std::string CertFile;
  std::string CertFilePassword;
  TvxrSChannelCertStorePath CertStorePath = scspStoreCurrentUser;
  TvxrSChannelCertStoreName CertStoreName = scsnMY;
  std::string CipherList;
  std::unique_ptr<TvxrSChannelConnectionInfo> ConnectionInfo;

  // This session's own failure record.
  std::string LastError;
  int32_t LastStatus = 0;
  uint32_t CertStatus = 0;
  // How long one record read waits for the socket (ms, negative: no limit), and how long a
  // handshake read does.
  std::atomic<int> RecvWaitMs{-1};
  int HandshakeWaitMs = 30000;

  void Clean();
  uint32_t GetCipherId(const std::string& aCipher) const { return GetSChannelCipherId(aCipher); }
  int Read(int waitMs);
  int ReadLoop(bool readFirst = true);
  bool InitBuffer();
  bool DoGetCertificateFromChainStore();
  bool DoGetCertificate();
  bool DoImportCertPFX(const std::string& aFileName, const std::string& aPassword);
  bool DoVerifyCertificate();
  int Readable();
  int Decrypt(uint8_t* Data, int Size);
  int Encrypt(const uint8_t* Data, int Size);
  std::string GetALPN();
  TvxrSChannelConnectionInfo* GetConnectionInfo();

  // Records a failure here and in the process-wide copies.
  void Fail(int32_t status, const std::string& text, bool setStatus = true);
  // Sends bytes whole under the send lock: the count, or the failed send's result.
  int SendData(const uint8_t* data, size_t length);
  // Sends a provider token and frees it; false when the send failed.
  bool SendSecBuffer(sspi::SecBuffer& buffer);
  // Sends the close notification (once, after a complete handshake).
  void SendCloseNotify();
  // Acquires credentials offering one certificate and replaces Credentials with them.
  bool AcquireWithCertificate(sspi::PCCERT_CONTEXT certificate);

  // The failure text, read by another thread than the one that failed.
  std::string LastErrorText() const;

  std::mutex RecordLock;        // the provider calls on Context
  std::mutex SendLock;          // what leaves on the socket, in order
  mutable std::mutex FailLock;  // LastError and LastStatus once the session runs
  bool Ready = false;           // the handshake is complete
  std::atomic<bool> CloseSent{false};
  std::atomic<bool> Closed{false};
  int32_t LastISCStatus = 0;
};

// The result of a connect: the session, or its failure.
struct TSChannelConnectResult {
  std::string LastError;
  int32_t LastStatus = 0;
  uint32_t CertStatus = 0;
};

// A session over the connected socket, or null (the failure in aResult when given, and in the
// process-wide copies). The ALPN list is not copied: it must live as long as the call.
TSSLInfo* SChannelConnect(net::Socket* aSocket, const TvxrSChannelCertificate& aCertificate,
                          const std::string& aServerName, const std::string& aCipherList,
                          const rtl::StringList* aALPNProtocols, TwsTLSVersions aVersion,
                          TSChannelConnectResult* aResult = nullptr,
                          TSChannelCredentialsCallBack aCallBack = nullptr,
                          void* aUserData = nullptr, int aHandshakeWaitMs = 30000);
// Deciphered bytes: their count, 0 (peer closed), -1 (failure) or SChannelNoDataYet.
int SChannelRead(TSSLInfo* aInfo, uint8_t* aData, int aSize);
// Plain bytes sent: their count, -1 or the failed send's result.
int SChannelWrite(TSSLInfo* aInfo, const uint8_t* aData, int aSize);
// Close notification, handles freed, the record freed; null does nothing.
void SChannelClose(TSSLInfo* aInfo);
std::string SChannelGetALPN(TSSLInfo* aInfo);
TvxrSChannelConnectionInfo* SChannelGetConnectionInfo(TSSLInfo* aInfo);
void SetCredentialsCallBack(TSSLInfo* aInfo, TSChannelCredentialsCallBack aCallBack,
                            void* aUserData);
std::string GetCertStoreName(TvxrSChannelCertStoreName aName);
uint32_t GetCertStoreLocation(TvxrSChannelCertStorePath aPath);

// The process-wide copies of the last failure.
std::string SChannelLastError();
int32_t SChannelLastStatus();
uint32_t SChannelCertStatus();

// Frees the security library's table once no session is live (at once when none is).
void UnloadSChannel();

// Checkers asked when a server's chain ends in an untrusted root: from the last registered to
// the first, with the server certificate and the policy status; the first that accepts
// decides. Register gives an id for Unregister.
using TSChannelCertificateChecker =
    std::function<bool(sspi::PCCERT_CONTEXT aCertificate, uint32_t aStatus)>;
int RegisterSChannelCertificateChecker(TSChannelCertificateChecker aChecker);
void UnregisterSChannelCertificateChecker(int aId);

// The ALPN block's size.
inline constexpr size_t SChannelALPNBlockSize = 128;

namespace SChannelTexts {
inline constexpr const char* InitNotFound = "InitSecurityInterface() not found";
inline constexpr const char* InitReturnsNil = "InitSecurityInterface() returns nil";
inline constexpr const char* OpenMYFailed = "CertOpenSystemStore(0, 'MY') returns 0";
inline constexpr const char* AcquireCredentials = "AcquireCredentialsHandle returns ";
inline constexpr const char* FirstInitialize = "First call to InitializeSecurityContext returns ";
inline constexpr const char* Initialize = "InitializeSecurityContext returns ";
inline constexpr const char* Send = "send returns ";
inline constexpr const char* Recv = "recv returns ";
inline constexpr const char* CannotOpenStore = "Cannot Open Certificate Store.";
inline constexpr const char* InvalidHashLength = "Invalid Certificate Hash Length, must be %d.";
inline constexpr const char* StringToBinary = "Error calling method CryptStringToBinary.";
inline constexpr const char* NotFoundInStore = "Certificate not found in Store %s with Hash %s";
inline constexpr const char* CannotImport = "Cannot import the certificate.";
inline constexpr const char* IssuerList =
    "QueryContextAttributes(SECPKG_ATTR_ISSUER_LIST_EX) returns ";
inline constexpr const char* FindChainNil = "CertFindChainInStore returns nil";
inline constexpr const char* RemoteCert = "QueryCredentialsAttributes returns ";
inline constexpr const char* PolicyStatus = "CertVerifyCertificateChainPolicy.vStatus = ";
inline constexpr const char* StreamSizes =
    "QueryContextAttributes(SECPKG_ATTR_STREAM_SIZES) returns ";
inline constexpr const char* ContextExpired = "DecryptMessage returns SEC_I_CONTEXT_EXPIRED";
inline constexpr const char* DecryptFailure = "DecryptMessage returns SEC_E_DECRYPT_FAILURE";
inline constexpr const char* DecryptMessage = "DecryptMessage returns ";
inline constexpr const char* EncryptMessage = "EncryptMessage returns ";
inline constexpr const char* ApplicationProtocol =
    "QueryContextAttributes(SECPKG_ATTR_APPLICATION_PROTOCOL) returns ";
inline constexpr const char* ALPNTooLong = "The ALPN protocol list does not fit in 128 bytes.";
}  // namespace SChannelTexts

}  // namespace ferrowire
