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

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "lib/foundation/vxrWebSocket_Classes_SyncObjs.h"
#include "lib/transport/vxrIdSSLOpenSSLHeaders.h"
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

// The text of a failed load: "Could not load SSL library." and, when the failed list holds
// anything, the library folder, the generation asked for and the failed list, each on a line
// of its own.
std::string OpenSSLCouldNotLoadText();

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

namespace IdSSLOpenSSLTexts {
inline constexpr const char* CouldNotLoadSSLLibrary = "Could not load SSL library.";
inline constexpr const char* AssertionFailure = "Assertion failure";
}  // namespace IdSSLOpenSSLTexts

}  // namespace ferrowire
