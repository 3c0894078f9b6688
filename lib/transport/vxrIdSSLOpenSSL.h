#pragma once
// The OpenSSL binding's upper half: loading OpenSSL once per process and the read-only views of
// the certificates and ciphers a TLS session hands out.
//
//  - EnsureOpenSSLLoaded: loads and starts OpenSSL once (1.0: the library's own start-up, the
//    lock table and its locking callback); callable from any thread at any time, concurrent
//    callers wait for the first. ReleaseOpenSSL undoes it; the module's shut-down calls it.
//  - The three callback locks (password, status, verify) that the TLS callbacks serialise on.
//  - The exceptions of the TLS steps (EIdOSSL...).
//  - TIdX509 (a certificate), TIdX509Name (a distinguished name), TIdX509Fingerprints,
//    TIdX509SigInfo and TIdSSLCipher (the cipher a session negotiated). The views never change
//    the OpenSSL objects under them; every size is the one OpenSSL returned, within the views'
//    own buffers. A view is used by one thread at a time.

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <string_view>

#include "lib/foundation/vxrWebSocket_Classes_SyncObjs.h"
#include "lib/transport/vxrIdSSLOpenSSLHeaders.h"
#include "platform/net/SocketIOHandler.h"
#include "platform/rtl/StringList.h"

namespace ferrowire {

// A re-entrant lock.
using TIdCriticalSection = TvxrCriticalSection;

// A Boolean with its own lock. Lock and Unlock hold it over a compound step; the value's getter
// and setter take it too.
class TIdThreadSafeBoolean {
 public:
  bool GetValue() const
  {
    std::lock_guard guard(Lock_);
    return Value_;
  }
  void SetValue(bool value)
  {
    std::lock_guard guard(Lock_);
    Value_ = value;
  }
  void Lock() const FERROWIRE_ACQUIRE(Lock_) { Lock_.Acquire(); }
  void Unlock() const FERROWIRE_RELEASE(Lock_) { Lock_.Release(); }
  void lock() const FERROWIRE_ACQUIRE(Lock_) { Lock(); }
  void unlock() const FERROWIRE_RELEASE(Lock_) { Unlock(); }

 private:
  mutable TIdCriticalSection Lock_;
  bool Value_ = false;
};

// Loads and starts OpenSSL once; true when it is usable. A failure leaves the flag false and
// the next call tries again, resuming with what is still missing.
bool EnsureOpenSSLLoaded();
// Locking callback off, libraries unloaded, locks freed, the flag false.
void ReleaseOpenSSL();
// OpenSSL_version_num of the loaded 1.1 or 3.x library; 0 on 1.0 and while not loaded.
uint32_t OpenSSLLibraryVersionNumber();

// The callback kinds, each serialised by one lock shared by every handler.
enum TIdOpenSSLCallbackLock { oclPassword, oclStatus, oclVerify };
// The lock of a callback kind; null while OpenSSL is not loaded.
TIdCriticalSection* OpenSSLCallbackLock(TIdOpenSSLCallbackLock which);

// The text of a failed load, one line: "Could not load SSL library." and, when the failed list
// holds anything, the library folder, the generation asked for and the failed list, each after
// a blank and its marker.
std::string OpenSSLCouldNotLoadText();

// A TLS failure's text with the peer named: its own words, " Peer <ip>:<port>" (an IPv6
// address in brackets), then the cause that followed its first ": ", when there was one.
std::string TLSTextWithPeer(const std::string& aText, const std::string& aIP, uint16_t aPort);

// ---------------------------------------------------------------------------------------------
// Exceptions of the TLS steps

FERROWIRE_EXCEPTION_CLASS(EIdOSSLCouldNotLoadSSLLibrary, EIdOpenSSLError);
FERROWIRE_EXCEPTION_CLASS(EIdOSSLModeNotSet, EIdOpenSSLError);
FERROWIRE_EXCEPTION_CLASS(EIdOSSLGetMethodError, EIdOpenSSLError);
FERROWIRE_EXCEPTION_CLASS(EIdOSSLCreatingSessionError, EIdOpenSSLError);
FERROWIRE_EXCEPTION_CLASS(EIdOSSLSettingCipherError, EIdOpenSSLError);
FERROWIRE_OPENSSL_CRYPTO_ERROR(EIdOSSLCreatingContextError, EIdOpenSSLAPICryptoError);
FERROWIRE_OPENSSL_CRYPTO_ERROR(EIdOSSLLoadingRootCertError, EIdOpenSSLAPICryptoError);
FERROWIRE_OPENSSL_CRYPTO_ERROR(EIdOSSLLoadingCertError, EIdOpenSSLAPICryptoError);
FERROWIRE_OPENSSL_CRYPTO_ERROR(EIdOSSLLoadingKeyError, EIdOpenSSLAPICryptoError);
FERROWIRE_OPENSSL_CRYPTO_ERROR(EIdOSSLLoadingDHParamsError, EIdOpenSSLAPICryptoError);
FERROWIRE_OPENSSL_SSL_ERROR(EIdOSSLFDSetError, EIdOpenSSLAPISSLError);
FERROWIRE_OPENSSL_SSL_ERROR(EIdOSSLDataBindingError, EIdOpenSSLAPISSLError);
FERROWIRE_OPENSSL_SSL_ERROR(EIdOSSLAcceptError, EIdOpenSSLAPISSLError);
FERROWIRE_OPENSSL_SSL_ERROR(EIdOSSLConnectError, EIdOpenSSLAPISSLError);

// ---------------------------------------------------------------------------------------------
// Certificate views

// A digest value: its length and up to 64 bytes.
struct TIdSSLEVP_MD {
  uint32_t Length = 0;
  uint8_t MD[64] = {};
};

// A distinguished name (not owned).
class TIdX509Name {
 public:
  explicit TIdX509Name(X509_NAME* aX509Name) : fX509Name(aX509Name) {}

  // The name hash (OpenSSL's subject hash); 0 without a name.
  uint32_t Hash() const;
  // Hash as eight lower-case hexadecimal digits.
  std::string HashAsString() const;
  // The name as one line ("/CN=.../O=..."); empty without a name.
  std::string OneLine() const;
  X509_NAME* CertificateName() const { return fX509Name; }

 private:
  X509_NAME* fX509Name;
};

// A view over a certificate (not owned).
class TIdX509Info {
 public:
  explicit TIdX509Info(X509* aX509) : FX509(aX509) {}
  virtual ~TIdX509Info() = default;
  X509* Certificate() const { return FX509; }

 protected:
  X509* FX509;
};

// The certificate's digests. Each text form is the digest's bytes as two lower-case hexadecimal
// digits, joined by ":"; an unresolved digest gives the zero value and an empty text.
class TIdX509Fingerprints : public TIdX509Info {
 public:
  using TIdX509Info::TIdX509Info;

  // Raises EIdFIPSAlgorithmNotAllowed in FIPS mode.
  TIdSSLEVP_MD MD5() const;
  std::string MD5AsString() const;
  TIdSSLEVP_MD SHA1() const;
  std::string SHA1AsString() const;
  TIdSSLEVP_MD SHA224() const;
  std::string SHA224AsString() const;
  TIdSSLEVP_MD SHA256() const;
  std::string SHA256AsString() const;
  TIdSSLEVP_MD SHA384() const;
  std::string SHA384AsString() const;
  TIdSSLEVP_MD SHA512() const;
  std::string SHA512AsString() const;
};

// The certificate's signature.
class TIdX509SigInfo : public TIdX509Info {
 public:
  using TIdX509Info::TIdX509Info;

  // The signature's bytes in hexadecimal joined by ":".
  std::string Signature() const;
  // The signature algorithm's NID (sha256WithRSAEncryption and so on).
  int SigType() const;
  // Its long name.
  std::string SigTypeAsString() const;
};

// A certificate. The certificate is freed with the view only when aCanFreeX509; the views the
// TLS callbacks and sessions hand out do not free it.
class TIdX509 {
 public:
  explicit TIdX509(X509* aX509, bool aCanFreeX509 = true);
  virtual ~TIdX509();
  TIdX509(const TIdX509&) = delete;
  TIdX509& operator=(const TIdX509&) = delete;

  // The raw version field (2 for a version 3 certificate).
  long Version() const;
  TIdX509SigInfo& SigInfo() { return *FSigInfo; }
  TIdX509Fingerprints& Fingerprints() { return *FFingerprints; }
  // The MD5 digest, without the FIPS check.
  TIdSSLEVP_MD Fingerprint() const;
  std::string FingerprintAsString() const;
  TIdX509Name& Subject();
  TIdX509Name& Issuer();
  // The validity times as local date and time; all fields zero without a certificate or for a
  // time that is not a date.
  std::tm notBefore() const;
  std::tm notAfter() const;
  // The serial number's bytes in hexadecimal joined by ":" ("01:0a"); empty without a
  // certificate.
  std::string SerialNumber() const;
  // The printed certificate, one line per entry (empty when X509_print is not resolved).
  rtl::StringList& DisplayInfo();
  X509* Certificate() const { return FX509; }

 private:
  std::unique_ptr<TIdX509Fingerprints> FFingerprints;
  std::unique_ptr<TIdX509SigInfo> FSigInfo;
  bool FCanFreeX509;
  X509* FX509;
  std::unique_ptr<TIdX509Name> FSubject;
  std::unique_ptr<TIdX509Name> FIssuer;
  std::unique_ptr<rtl::StringList> FDisplayInfo;
};

// The cipher a TLS session negotiated: a view over the session's OpenSSL object, which the
// session owns and keeps for its whole life.
class TIdSSLCipher {
 public:
  explicit TIdSSLCipher(SSL* aSSL) : fSSL(aSSL) {}

  // SSL_CIPHER_description of the current cipher (a line ending in a line feed).
  std::string Description() const;
  std::string Name() const;
  // The algorithm bits.
  int Bits() const;
  std::string Version() const;

 private:
  SSL* fSSL;
};

// The bytes of a digest in hexadecimal ("%.2x"), joined by ":".
std::string DigestAsString(const TIdSSLEVP_MD& digest);

// Reads a certificate's validity text as a UTC date and time: the UTCTime form YYMMDDHHMMSS
// (two-digit years below 50 in the 2000s) or, when generalized, the GeneralizedTime form
// YYYYMMDDHHMMSS; what follows the digits is not read. False for a text shorter than the digits,
// not numeric in them, or not naming a real date and time.
bool ASN1TimeTextToUTC(std::string_view text, bool generalized, std::tm& utc);

// ---------------------------------------------------------------------------------------------
// TLS options, context, session and I/O handlers
//
// A TLS session (TIdSSLSocket) is an engine over two memory buffers: ciphertext in through Recv,
// plaintext out; plaintext in through Send, ciphertext out through OnSSLAsyncSend (or kept for
// TakeOutput). It never touches a socket, so the thread-per-connection handlers below and an
// event-driven engine share it. Every OpenSSL call of a session runs under the session's lock,
// so a connection's reader and a writer on another thread (a broadcast) never meet inside
// OpenSSL, and ciphertext leaves in the order it was made.

enum TIdSSLVersion : uint8_t {
  sslvSSLv2,
  sslvSSLv23,
  sslvSSLv3,
  sslvTLSv1,
  sslvTLSv1_1,
  sslvTLSv1_2,
  sslvTLSv1_3
};
// A set of TIdSSLVersion in one byte: bit n is member n.
using TIdSSLVersions = uint8_t;
constexpr TIdSSLVersions SSLVersionBit(TIdSSLVersion v)
{
  return static_cast<TIdSSLVersions>(1u << v);
}
// Every member but sslvSSLv23.
inline constexpr TIdSSLVersions SSLVersionsAll = 125;
// TLS 1.0 to 1.3.
inline constexpr TIdSSLVersions SSLVersionsTLS = 120;

enum TIdSSLMode { sslmUnassigned, sslmClient, sslmServer, sslmBoth };
enum TIdSSLVerifyMode : uint8_t { sslvrfPeer, sslvrfFailIfNoPeerCert, sslvrfClientOnce };
// Bits 0, 1 and 2 are OpenSSL's verify flags (peer 1, fail if no peer certificate 2, client
// once 4).
using TIdSSLVerifyModeSet = uint8_t;
constexpr TIdSSLVerifyModeSet SSLVerifyBit(TIdSSLVerifyMode m)
{
  return static_cast<TIdSSLVerifyModeSet>(1u << m);
}
enum TIdSSLCtxMode { sslCtxClient, sslCtxServer };

class TIdSSLOptions {
 public:
  virtual ~TIdSSLOptions() = default;

  // sslvSSLv23 sets SSLVersions to every version; any other to that one version.
  void SetMethod(TIdSSLVersion value);
  TIdSSLVersion GetMethod() const { return fMethod; }
  // One version sets Method to it; any other set gives Method sslvSSLv23 (sslvSSLv23 itself is
  // taken out of the set, and a set left empty becomes every version).
  void SetSSLVersions(TIdSSLVersions value);
  TIdSSLVersions GetSSLVersions() const { return fSSLVersions; }
  // Files, Method then SSLVersions through their setters, then the rest.
  void Assign(const TIdSSLOptions& source);

  std::string RootCertFile;
  std::string CertFile;
  std::string KeyFile;
  std::string DHParamsFile;
  TIdSSLMode Mode = sslmUnassigned;
  int32_t VerifyDepth = 0;
  TIdSSLVerifyModeSet VerifyMode = 0;
  std::string VerifyDirs;
  std::string CipherList;

 private:
  TIdSSLVersion fMethod = sslvTLSv1;
  TIdSSLVersions fSSLVersions = SSLVersionBit(sslvTLSv1);
};

class IIdSSLOpenSSLCallbackHelper;

// The options a handler creates for itself.
class TIdSSLOptions_Internal : public TIdSSLOptions {
 public:
  IIdSSLOpenSSLCallbackHelper* Parent = nullptr;
};

class TIdSSLIOHandlerSocketOpenSSL;

// What OpenSSL's callbacks ask of the handler behind a context or a session.
class IIdSSLOpenSSLCallbackHelper {
 public:
  virtual ~IIdSSLOpenSSLCallbackHelper() = default;
  virtual std::string AskPassword(bool AIsWrite) = 0;
  virtual void ReportStatus(SSL* AsslSocket, int AWhere, int ARet,
                            const std::string& AStatusStr) = 0;
  virtual bool VerifyPeerCertificate(TIdX509* Certificate, bool AOk, int ADepth, int AError) = 0;
  // The client-side handler itself; null for a server handler.
  virtual TIdSSLIOHandlerSocketOpenSSL* GetHandlerObject() = 0;
};

// One OpenSSL context (SSL_CTX) made from an option set.

class TIdSSLContext {
 public:
  // Raises EIdOSSLCouldNotLoadSSLLibrary when OpenSSL cannot be loaded.
  TIdSSLContext();
  ~TIdSSLContext();
  TIdSSLContext(const TIdSSLContext&) = delete;
  TIdSSLContext& operator=(const TIdSSLContext&) = delete;

  // Copies the files, VerifyDepth, VerifyMode, VerifyDirs, CipherList, Method, SSLVersions and
  // Mode of an option set.
  void CopyOptions(const TIdSSLOptions& options);
  // Builds the OpenSSL context (a previous one is freed first). Raises the EIdOSSL... errors;
  // a file that fails is named in one line, after the error's own text: ' "<file>": ' and why
  // (the system's text of a file that cannot be read, else OpenSSL's text of the first error
  // it queued). A key file that holds no password-protected key says "Could not load key."
  // (without "check password"), and a key that does not match the certificate says so.
  void InitContext(TIdSSLCtxMode CtxMode);
  void SetVerifyMode(TIdSSLVerifyModeSet Mode, bool CheckRoutine);
  bool LoadRootCert();
  bool LoadCert();
  bool LoadKey();
  bool LoadDHParams();
  // A client's: the protocols it offers. A server's: the protocols it speaks, in its order of
  // preference (see the ALPN selection).
  rtl::StringList& ALPNProtocols() { return FALPNProtocols; }
  const rtl::StringList& ALPNProtocols() const { return FALPNProtocols; }
  SSL_CTX* Context() const { return fContext; }

  IIdSSLOpenSSLCallbackHelper* Parent = nullptr;
  bool StatusInfoOn = false;
  bool VerifyOn = false;
  TIdSSLVersion Method = sslvTLSv1;
  TIdSSLVersions SSLVersions = SSLVersionBit(sslvTLSv1);
  TIdSSLMode Mode = sslmUnassigned;
  std::string RootCertFile;
  std::string CertFile;
  std::string KeyFile;
  std::string DHParamsFile;
  int32_t VerifyDepth = 0;
  TIdSSLVerifyModeSet VerifyMode = 0;
  std::string VerifyDirs;
  std::string CipherList;

 private:
  void SetProtocolVersions();
  void SetClientALPN();
  // Looks up, once, the issuers of a certificate that came without them.
  void CompleteChain();
  // Gives the context a store of its roots that looks the system's up as needed; false when
  // the loaded OpenSSL cannot. Raises EIdOSSLLoadingRootCertError.
  bool UseRootsLookedUp();
  // Raises EIdOSSLLoadingRootCertError naming RootCertFile and why it failed.
  [[noreturn]] void RaiseRootCertError() const;
  // Raises E with aText, the file and why it failed (fFileFailure, else the first queued error).
  template <class E>
  [[noreturn]] void RaiseFileError(const char* aText, const std::string& aFile) const;
  [[noreturn]] void RaiseKeyError() const;

  SSL_CTX* fContext = nullptr;
  std::string fRootCertFailure;  // why RootCertFile could not be loaded; "" when it was
  // Why the last certificate, key or DH file could not be read (the system's text); "" when it
  // was read.
  std::string fFileFailure;
  bool fKeyProtected = false;  // the key file holds a password-protected key (or is PKCS#12)
  bool fKeyMismatch = false;   // the key was read but does not match the certificate
  int32_t fSessionId = 1;
  rtl::StringList FALPNProtocols;
};

// The session id's bytes.
using TIdSSLByteArray = TBytes;
using TALPNSelectEvent =
    std::function<void(void* Sender, const rtl::StringList& aProtocols, std::string& aProtocol)>;
using TSSLAsyncSendEvent = std::function<void(void* Sender, const TBytes& Buffer)>;

// The longest protocol name ALPN carries (its length is one byte).
inline constexpr size_t MaxALPNProtocolLength = 255;

// Walks an ALPN protocol list (each name a length byte and that many bytes), within its length,
// stopping at a zero length byte or a name that runs past the end. The names in order.
rtl::StringList ReadALPNProtocolList(const uint8_t* data, size_t size);
// The wire list of the non-empty names; a name longer than 255 bytes raises EIdOpenSSLError.
TBytes MakeALPNProtocolList(const rtl::StringList& names);

// One TLS session over memory buffers.
class TIdSSLSocket {
 public:
  explicit TIdSSLSocket(IIdSSLOpenSSLCallbackHelper* Parent);
  // Frees the OpenSSL session (no close notification: Shutdown sends that).
  ~TIdSSLSocket();
  TIdSSLSocket(const TIdSSLSocket&) = delete;
  TIdSSLSocket& operator=(const TIdSSLSocket&) = delete;

  void SetSSLContext(std::shared_ptr<TIdSSLContext> context) { fSSLContext = std::move(context); }
  TIdSSLContext* SSLContext() const { return fSSLContext.get(); }

  // Start the server or the client side of the handshake (the client's first flight is made at
  // once). Raise EIdOSSLCreatingSessionError, EIdOSSLDataBindingError, or the handshake error.
  void Accept();
  void Connect();
  // Runs the handshake as far as the received bytes take it: true when it is complete. A failed
  // handshake raises EIdOSSLAcceptError or EIdOSSLConnectError with OpenSSL's text (a client
  // that refused the server's certificate says why, in OpenSSL's words of the verification
  // result); the alert OpenSSL makes is in the output all the same.
  bool DoHandshake();
  bool HandshakeComplete() const { return fHandshakeDone; }
  // Received ciphertext into the session (kept until read).
  void Feed(const uint8_t* data, size_t size);
  // Bytes were fed that no Recv has read yet (they may hold whole records).
  bool HasUnreadInput() const { return fUnread; }
  // ABuffer holds received ciphertext (may be empty) and gets the plaintext: its count, 0 while
  // the handshake is not complete or no whole record is there, -1 on a failure (LastError says
  // which). The output OpenSSL made (handshake, alerts) goes out too.
  int Recv(TBytes& ABuffer);
  // As Recv for ciphertext already fed: the plaintext goes to sink piece by piece (each valid
  // during its call), read through this thread's scratch memory, never cleared first. The count
  // in all, 0 or -1 as Recv.
  int RecvInto(const std::function<void(const uint8_t*, size_t)>& sink);
  // Encrypts ALength bytes from AOffset; the count written, 0 when the peer closed TLS, below 0
  // on a failure. The ciphertext goes out through OnSSLAsyncSend in one call (empty on a
  // failure), or is kept for TakeOutput.
  int Send(const uint8_t* ABuffer, size_t AOffset, size_t ALength);
  // Ciphertext made and not yet handed out.
  TBytes TakeOutput();
  // Sends the close notification once (nothing before the handshake is complete).
  void Shutdown();
  // The peer sent its close notification.
  bool PeerClosed() const { return fPeerClosed; }
  // What the last failure was: OpenSSL's text.
  std::string LastError() const;
  int GetSSLError(int ARetCode) const;

  TIdX509* PeerCert();
  TIdSSLCipher* Cipher();
  TIdSSLByteArray GetSessionID();
  std::string GetSessionIDAsString();
  void SetCipherList(const std::string&) {}
  // The protocol ALPN agreed on (either side); empty without one.
  std::string GetALPNSelected() const;
  // The protocol version's text ("TLSv1.3"); empty without a session.
  std::string GetSSLVersion() const;
  SSL* GetSSL() const { return fSSL; }
  IIdSSLOpenSSLCallbackHelper* Parent() const { return fParent; }
  TIdCriticalSection& Lock() { return Lock_; }

  // The server name sent (client side); not sent when it is an address.
  std::string HostName;
  // The name (or address) the server's certificate must carry (client side); empty: none.
  std::string VerifyHost;
  bool Asynchronous = false;
  TALPNSelectEvent OnALPNSelect;
  TSSLAsyncSendEvent OnSSLAsyncSend;
  // The protocol the server side chose (keeps the bytes OpenSSL points at).
  std::string ALPNProtocol;

 private:
  void NewSession();
  void FlushOutput();
  [[noreturn]] void RaiseHandshakeError(int ret);

  IIdSSLOpenSSLCallbackHelper* fParent;
  std::shared_ptr<TIdSSLContext> fSSLContext;
  std::unique_ptr<TIdX509> fPeerCert;
  std::unique_ptr<TIdSSLCipher> fSSLCipher;
  SSL* fSSL = nullptr;
  BIO* FBioIn = nullptr;
  BIO* FBioOut = nullptr;
  bool fServer = false;
  bool fHandshakeDone = false;
  bool fShutdownSent = false;
  bool fPeerClosed = false;
  std::atomic<bool> fUnread{false};
  std::string fLastError;
  TBytes fOutput;
  mutable TIdCriticalSection Lock_;
};

using TCallbackEvent = std::function<void(const std::string& AMsg)>;
using TCallbackExEvent = std::function<void(void* ASender, SSL* AsslSocket, int AWhere, int Aret,
                                            const std::string& AType, const std::string& AMsg)>;
using TPasswordEvent = std::function<void(std::string& Password)>;
using TPasswordEventEx = std::function<void(void* ASender, std::string& VPassword, bool AIsWrite)>;
using TVerifyPeerEvent =
    std::function<bool(TIdX509* Certificate, bool AOk, int ADepth, int AError)>;
using TIOHandlerNotify = std::function<void(TIdSSLIOHandlerSocketOpenSSL* ASender)>;

// Ciphertext a session made that the socket has not taken yet, in the order it was made; both
// TLS I/O handlers keep one under the session's lock. A large block's memory goes once it is sent.
class TIdSSLPendingOutput {
 public:
  // The most plaintext a queued write encrypts at a time: the ciphertext of a large block (a
  // frame shared by many peers' queues) is made as the socket takes it, so a peer that reads
  // nothing holds this much of it, not a copy of the whole block.
  static constexpr size_t MaxEncryptedAtOnce = 64 * 1024;
  // The plaintext to encrypt next of a block with left bytes still to go: MaxEncryptedAtOnce,
  // or all that is left when the rest after that would fit in one record. A message of 64 KiB
  // with its frame head thus leaves in one write, not a second for its last few bytes.
  static size_t NextPiece(size_t left)
  {
    return left <= MaxEncryptedAtOnce + 16384 ? left : MaxEncryptedAtOnce;
  }
  // Writes a block through a session whose records wait here, as far as the socket takes them
  // now; the count of the block taken. It is encrypted a piece at a time (NextPiece), the next
  // once sendPending() has put out all records made before: a peer that reads nothing holds one
  // piece's ciphertext, and the rest of a shared block stays shared. When the socket stops
  // taking, the piece's last byte is not counted and heldBack is set, so that the caller's queue,
  // which counts plaintext, is not empty while records wait; the next call takes that byte
  // (never encrypted again) once they are out. encrypt(data, size) makes the records of a piece,
  // or raises.
  template <class Encrypt, class SendPending>
  static size_t SendInPieces(const uint8_t* data, size_t size, bool& heldBack, Encrypt&& encrypt,
                             SendPending&& sendPending)
  {
    if (!sendPending()) return 0;
    if (heldBack) {
      heldBack = false;
      return 1;
    }
    for (size_t done = 0; done < size;) {
      const size_t piece = NextPiece(size - done);
      encrypt(data + done, piece);
      done += piece;
      if (!sendPending()) {
        heldBack = true;
        return done - 1;
      }
    }
    return size;
  }
  void Append(const TBytes& bytes);
  // Sends what waits: all of it through writeAll (blocking), or through sendNow as far as the
  // socket takes bytes now (false: some stays; sendNow answers the count taken, 0 for none).
  template <class WriteAll, class SendNow>
  bool Send(bool block, WriteAll&& writeAll, SendNow&& sendNow)
  {
    while (Head_ < Bytes_.size()) {
      const uint8_t* data = Bytes_.data() + Head_;
      const size_t size = Bytes_.size() - Head_;
      if (block) {
        writeAll(data, size);
        Head_ = Bytes_.size();
      } else {
        const size_t sent = sendNow(data, size);
        if (sent == 0) return false;
        Head_ += sent;
      }
    }
    Reset();
    return true;
  }

 private:
  void Reset();

  TBytes Bytes_;
  size_t Head_ = 0;
};

// The event dispatchers and the callback answers both handlers share.
class TIdSSLHandlerEvents : public IIdSSLOpenSSLCallbackHelper {
 public:
  std::string AskPassword(bool AIsWrite) override;
  void ReportStatus(SSL* AsslSocket, int AWhere, int ARet, const std::string& AStatusStr) override;
  bool VerifyPeerCertificate(TIdX509* Certificate, bool AOk, int ADepth, int AError) override;

  virtual void DoStatusInfo(const std::string& AMsg);
  virtual void DoGetPassword(std::string& APassword);
  virtual void DoGetPasswordEx(std::string& VPassword, bool AIsWrite);
  virtual bool DoVerifyPeer(TIdX509* Certificate, bool AOk, int ADepth, int AError);

  TCallbackEvent OnStatusInfo;
  TCallbackExEvent OnStatusInfoEx;
  TPasswordEvent OnGetPassword;
  TPasswordEventEx OnGetPasswordEx;
  TVerifyPeerEvent OnVerifyPeer;

 protected:
  // The context of an option set with this handler's callbacks (VerifyOn, StatusInfoOn).
  std::shared_ptr<TIdSSLContext> MakeContext(const TIdSSLOptions& options);
};

// The TLS I/O handler of one connection. It starts in pass-through mode (plain TCP); switching
// PassThrough off runs the handshake on the calling thread, within the read time-out (30 s
// when there is none), and from then on every byte goes through the TLS session.
class TIdSSLIOHandlerSocketOpenSSL : public net::SocketIOHandler, public TIdSSLHandlerEvents {
 public:
  // A handler made with passThrough false starts TLS in ConnectAndStartTLS or StartSSL.
  explicit TIdSSLIOHandlerSocketOpenSSL(std::unique_ptr<net::Socket> socket,
                                        bool passThrough = true);
  ~TIdSSLIOHandlerSocketOpenSSL() override;

  TIdSSLOptions& SSLOptions() { return *fxSSLOptions; }
  // Shares another handler's options (a server handler's).
  void ShareSSLOptions(std::shared_ptr<TIdSSLOptions> options)
  {
    fxSSLOptions = std::move(options);
  }
  TIdSSLContext* SSLContext() const { return fSSLContext.get(); }
  std::shared_ptr<TIdSSLContext> SharedSSLContext() const { return fSSLContext; }
  void SetSSLContext(std::shared_ptr<TIdSSLContext> context) { fSSLContext = std::move(context); }
  TIdSSLSocket* SSLSocket() const { return fSSLSocket.get(); }
  rtl::StringList& ALPNProtocols() { return FALPNProtocols; }

  // Builds the client context (nothing when there is one). Raises the context's errors.
  void InitContext();
  // The client's connect step on a connected socket: context, OnBeforeConnect, TLS unless
  // pass-through. An EIdOSSLCouldNotLoadSSLLibrary is swallowed in pass-through mode.
  void ConnectAndStartTLS();
  // TLS unless pass-through (a failure closes the handler and is raised).
  void StartSSL();
  bool GetPassThrough() const { return fPassThrough.load(); }
  // Off: the handshake (raises its failure, leaving the handler closed); on: the close
  // notification is sent and plain bytes follow.
  void SetPassThrough(bool value);
  // The host name the client sends (SNI) and checks: URIToCheck's host when set, else Host.
  std::string Host;
  std::string URIToCheck;
  // Check the server's name against its certificate (client side, with verification on).
  bool CheckHostName = false;
  bool IsPeer() const { return fIsPeer; }
  void SetIsPeer(bool value) { fIsPeer = value; }

  // A client handler on another socket that resumes this handler's TLS session: its options
  // are assigned from this one's, its status, password and verify events call this handler's,
  // and its session answers to this handler. It must not outlive this handler.
  std::unique_ptr<TIdSSLIOHandlerSocketOpenSSL> Clone(std::unique_ptr<net::Socket> socket);

  std::string GetALPNProtocol() const;
  std::string GetSSLVersion() const;
  std::string ALPNProtocol() const override { return GetALPNProtocol(); }
  TIdSSLIOHandlerSocketOpenSSL* GetHandlerObject() override { return this; }

  TIOHandlerNotify OnBeforeConnect;
  // The server side's ALPN choice (the server handler's event).
  TALPNSelectEvent OnALPNSelect;

 protected:
  virtual void DoBeforeConnect();
  virtual void DoOpenTLSSession();
  // Around every use of the TLS session (the locked client handler adds its own lock).
  virtual void DoEnterCS() {}
  virtual void DoLeaveCS() {}

  WaitResult ReadFromSource(TBytes& chunk, int timeoutMs) override;
  void WriteToSource(const uint8_t* data, size_t size) override;
  void CloseSource(bool abortive) override;
  size_t WriteToSourceNow(const uint8_t* data, size_t size) override;
  SourceEvent WaitSource(bool read, bool write, int timeoutMs) override;

 private:
  // Waits up to timeoutMs for handshake bytes and feeds what came to the session.
  WaitResult FeedHandshake(int timeoutMs);
  // Sends what the session made; blocking, or only what the socket takes now (false: some left).
  bool SendPending(bool block);
  [[noreturn]] void RaiseTLSError();

  std::shared_ptr<TIdSSLContext> fSSLContext;
  std::shared_ptr<TIdSSLOptions> fxSSLOptions;
  // Made on the connection's thread when TLS starts; a close from another thread reads it
  // under SessionMade_ (it finds no session, or one made and set up under its lock).
  std::unique_ptr<TIdSSLSocket> fSSLSocket;
  std::mutex SessionMade_;
  rtl::StringList FALPNProtocols;
  std::atomic<bool> fPassThrough{true};
  bool fIsPeer = false;
  TIdSSLPendingOutput Pending_;  // under the session's lock
  bool HeldBack_ = false;        // WriteToSourceNow kept one byte back while ciphertext waits
};

// The listening server's TLS handler: owns the context; makes one connection handler per
// accepted socket, in pass-through mode, sharing its options and context.
class TIdServerIOHandlerSSLOpenSSL : public TIdSSLHandlerEvents {
 public:
  TIdServerIOHandlerSSLOpenSSL();
  ~TIdServerIOHandlerSSLOpenSSL() override;

  TIdSSLOptions& SSLOptions() { return *fxSSLOptions; }
  TIdSSLContext* SSLContext() const { return fSSLContext.get(); }
  // The context the connections share (null before Init).
  std::shared_ptr<TIdSSLContext> SharedSSLContext()
  {
    std::lock_guard guard(InitMutex_);
    return fSSLContext;
  }
  // Builds the context (raises its errors).
  void Init();
  // The handler of an accepted socket (the context is built on first use).
  std::shared_ptr<TIdSSLIOHandlerSocketOpenSSL> Accept(std::unique_ptr<net::Socket> socket);
  // Frees the context.
  void Shutdown();
  TIdSSLIOHandlerSocketOpenSSL* GetHandlerObject() override { return nullptr; }

  // A client handler on a socket, in pass-through mode, with a copy of the server's options and
  // no context; the private-key password comes from this handler's password events.
  std::unique_ptr<TIdSSLIOHandlerSocketOpenSSL> MakeClientIOHandler(
      std::unique_ptr<net::Socket> socket);
  // The two data-channel handlers: as MakeClientIOHandler, the server side of their connection
  // (Mode sslmBoth). The active one shares the server's context (Init first); the passive one
  // builds its own when it starts TLS.
  std::unique_ptr<TIdSSLIOHandlerSocketOpenSSL> MakeFTPSvrPort(std::unique_ptr<net::Socket> socket);
  std::unique_ptr<TIdSSLIOHandlerSocketOpenSSL> MakeFTPSvrPasv(std::unique_ptr<net::Socket> socket);

  bool Asynchronous = false;
  // ALPN: OnALPNSelect may choose one of the names a client offers. When it chooses none, the
  // first of ALPNProtocols (the protocols this server speaks, copied into the context by Init)
  // that the client offered is the answer; a client that offered none of them gets the
  // no_application_protocol alert. Without ALPNProtocols the handshake goes on without ALPN.
  // A client that offers no ALPN is not asked.
  TALPNSelectEvent OnALPNSelect;
  rtl::StringList& ALPNProtocols() { return FALPNProtocols; }

 private:
  rtl::StringList FALPNProtocols;
  std::shared_ptr<TIdSSLOptions_Internal> fxSSLOptions;
  std::shared_ptr<TIdSSLContext> fSSLContext;
  std::mutex InitMutex_;
};

namespace IdSSLOpenSSLTexts {
inline constexpr const char* CouldNotLoadSSLLibrary = "Could not load SSL library.";
inline constexpr const char* AssertionFailure = "Assertion failure";
inline constexpr const char* ModeNotSet = "Mode has not been set.";
inline constexpr const char* GetMethodError = "Error getting SSL method.";
inline constexpr const char* CreatingContextError = "Error creating SSL context.";
inline constexpr const char* LoadingRootCertError = "Could not load root certificate.";
inline constexpr const char* LoadingCertError = "Could not load certificate.";
inline constexpr const char* LoadingKeyError = "Could not load key, check password.";
// A key file without a password-protected key, and a key that is not the certificate's.
inline constexpr const char* LoadingPlainKeyError = "Could not load key.";
inline constexpr const char* KeyMismatch =
    "Could not load key. \"%s\" does not match the certificate \"%s\": %s";
inline constexpr const char* LoadingDHParamsError = "Could not load DH Parameters.";
inline constexpr const char* SettingCipherError = "SetCipher failed.";
inline constexpr const char* ALPNUpdateError = "Error Updating ALPN Protocols";
inline constexpr const char* ALPNNameTooLong = "An ALPN protocol name is longer than 255 bytes.";
inline constexpr const char* CreatingSessionError = "Error creating SSL session.";
inline constexpr const char* DataBindingError = "Error binding data to SSL socket.";
inline constexpr const char* AcceptError = "Error accepting connection with SSL.";
inline constexpr const char* ConnectError = "Error connecting with SSL.";
// A client's handshake that ended on the server's certificate: the reason is OpenSSL's text
// of the verification result ("certificate has expired", "self-signed certificate", ...).
inline constexpr const char* CertificateRefused = "The server's certificate was refused: %s";
inline constexpr const char* HostNameMismatch = "host name mismatch";
inline constexpr const char* HostCheckUnavailable =
    "The peer's name cannot be checked: this OpenSSL has no host check.";
inline constexpr const char* ConnectionFailed = "The TLS connection failed.";
inline constexpr const char* HandshakeTimedOut = "The TLS handshake timed out.";
inline constexpr const char* PeerClosedHandshake =
    "The peer closed the connection during the TLS handshake.";
}  // namespace IdSSLOpenSSLTexts

}  // namespace ferrowire
