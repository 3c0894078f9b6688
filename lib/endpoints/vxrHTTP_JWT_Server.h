#pragma once
// The JWT server component: checks the bearer tokens that reach a server (its authentication
// chain and its HTTP gate call IsJWTTokenValid on their connection threads, possibly several at
// once). A token is split, its header's "alg" picks the validator (an algorithm whose family is
// disabled, "none" or an unknown name is refused), the signature is checked with the family's
// secret or public key, then the time claims; events let the application watch or override
// each step.
//
// Fail closed: a family without a key refuses its tokens; a token longer than MaxTokenSize is
// refused unread; header and payload are read as strict JSON (RFC 8259: no comments, trailing
// commas, "+1", leading zeros or "TRUE"), so a token means here what it means to other
// parsers; a header with "crit" is refused (no extension is understood); an "iat", "nbf" or
// "exp" that is not an integer makes the token invalid; a token is valid before its "exp"
// second, not in it; a bad token gives False, its reason through OnJWTAfterValidateToken (or
// OnJWTException), and no exception leaves IsJWTTokenValid. Validations.Leeway (seconds) allows
// for clock skew. The audience is always checked (RFC 7519 §4.1.3): with Validations.Audience
// set, a token's "aud" (a string, or an array of strings) must name it; without it, a token
// that has an "aud" is for someone else and refused. Validations.RequireExpiration refuses a
// token without "exp".

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "lib/endpoints/vxrHTTP_Classes.h"
#include "lib/endpoints/vxrHTTP_JWT.h"
#include "platform/rtl/Persistent.h"
#include "platform/rtl/StringList.h"

namespace ferrowire {

class TvxrWSConnection;
class TvxrHTTPComponentServer_JWT;

namespace texts {
inline constexpr char JWTCannotBeSplitted[] = "JWT is invalid, cannot be splitted.";
inline constexpr char JWTCannotBeValidated[] = "JWT cannot be validated";
inline constexpr char JWTInvalidSignature[] = "Invalid signature";
inline constexpr char JWTAlgorithmNotSupported[] = "%s Algorithm not supported";
inline constexpr char JWTAlgorithmHasNoKey[] = "%s Algorithm has no key";
inline constexpr char JWTInvalidIat[] = "Invalid iat value. ";
inline constexpr char JWTInvalidNbf[] = "Invalid nbf value. ";
inline constexpr char JWTInvalidExp[] = "Invalid exp value. ";
inline constexpr char JWTInvalidAud[] = "Invalid aud value. ";
inline constexpr char JWTMissingAud[] = "Missing aud claim. ";
inline constexpr char JWTMissingExp[] = "Missing exp claim. ";
inline constexpr char JWTInvalidPayload[] = "Invalid payload. ";
inline constexpr char JWTCritNotUnderstood[] = "Critical header parameter not understood";
inline constexpr char JWTTooLong[] = "JWT is longer than %d bytes.";
}  // namespace texts

using TvxrHTTPJWTBeforeRequestEvent =
    std::function<void(TvxrHTTPComponentServer_JWT* Sender, TvxrWSConnection* aConnection,
                       const rtl::StringList& aHeaders, bool& Cancel)>;
using TvxrHTTPJWTBeforeValidateTokenEvent =
    std::function<void(TvxrHTTPComponentServer_JWT* Sender, TvxrWSConnection* aConnection,
                       const std::string& aToken, bool& Cancel)>;
// Secret: the key the signature is checked with (the family's secret or public key); the
// handler may replace it.
using TvxrHTTPJWTBeforeValidateSignatureEvent = std::function<void(
    TvxrHTTPComponentServer_JWT* Sender, TvxrWSConnection* aConnection, const std::string& aHeader,
    const std::string& aPayload, std::string& Secret)>;
using TvxrHTTPJWTAfterValidateTokenEvent =
    std::function<void(TvxrHTTPComponentServer_JWT* Sender, TvxrWSConnection* aConnection,
                       const std::string& aToken, const std::string& aHeader,
                       const std::string& aPayload, const std::string& aError, bool& Valid)>;
using TvxrHTTPJWTExceptionEvent = std::function<void(
    TvxrHTTPComponentServer_JWT* Sender, TvxrWSConnection* aConnection, const Exception& E)>;

// Time claims checked when present. Leeway: seconds of clock skew allowed (0 to 300).
// Audience: the name this server goes by in "aud" (empty: it takes no token that has "aud").
// RequireExpiration: a token must carry "exp".
class TvxrHTTP_JWT_Server_Validations_Options : public rtl::Persistent {
 public:
  static constexpr int32_t MaxLeeway = 300;

  void Assign(const rtl::Persistent& source) override;

  bool Expiration = true;
  bool Issued = true;
  bool NotBefore = true;
  int32_t Leeway = 0;
  std::string Audience;
  bool RequireExpiration = false;
};

class TvxrHTTP_JWT_Server_Algorithm_Options : public rtl::Persistent {
 public:
  void Assign(const rtl::Persistent& source) override;

  bool Enabled = true;
};

class TvxrHTTP_JWT_Server_HS_Options : public TvxrHTTP_JWT_Server_Algorithm_Options {
 public:
  void Assign(const rtl::Persistent& source) override;

  std::string Secret;
};

// PublicKey: the lines of a PEM public key (SubjectPublicKeyInfo, or PKCS#1 for RSA).
class TvxrHTTP_JWT_Server_RS_Options : public TvxrHTTP_JWT_Server_Algorithm_Options {
 public:
  void Assign(const rtl::Persistent& source) override;
  void SetPublicKey(const rtl::StringList& value) { PublicKey = value; }

  rtl::StringList PublicKey;
};

class TvxrHTTP_JWT_Server_ES_Options : public TvxrHTTP_JWT_Server_Algorithm_Options {
 public:
  void Assign(const rtl::Persistent& source) override;
  void SetPublicKey(const rtl::StringList& value) { PublicKey = value; }

  rtl::StringList PublicKey;
};

class TvxrHTTP_JWT_Server_Algorithms_Options : public rtl::Persistent {
 public:
  void Assign(const rtl::Persistent& source) override;

  TvxrHTTP_JWT_Server_ES_Options ES;
  TvxrHTTP_JWT_Server_HS_Options HS;
  TvxrHTTP_JWT_Server_RS_Options RS;
};

// MaxTokenSize: the longest token read, in bytes.
class TvxrHTTP_JWT_Server_Options : public rtl::Persistent {
 public:
  void Assign(const rtl::Persistent& source) override;

  TvxrHTTP_JWT_Server_Algorithms_Options Algorithms;
  TvxrHTTP_JWT_Server_Validations_Options Validations;
  int32_t MaxTokenSize = 16384;
};

class TvxrHTTPComponentServer_JWT : public TvxrHTTPComponentServerAuthToken_Base {
 public:
  TvxrHTTPComponentServer_JWT();
  ~TvxrHTTPComponentServer_JWT() override;

  TvxrHTTP_JWT_Server_Options& GetJWTOptions() { return *FJWTOptions; }
  void SetJWTOptions(const TvxrHTTP_JWT_Server_Options& value) { FJWTOptions->Assign(value); }

  // The bearer token of the request's header lines, checked; False without one.
  bool IsJWTTokenValid(TvxrWSConnection* aConnection, const rtl::StringList& aHeaders);
  // The full check of one token.
  bool IsJWTTokenValid(TvxrWSConnection* aConnection, const std::string& aToken);
  // The signature check alone (no time claims, no event but OnJWTBeforeValidateSignature);
  // aHeader and aPayload get the decoded JSON texts. Raises what the check raises.
  bool Validate(const std::string& aJWT, std::string& aHeader, std::string& aPayload,
                std::string& aError);

  TvxrHTTPJWTBeforeRequestEvent OnJWTBeforeRequest;
  TvxrHTTPJWTAfterValidateTokenEvent OnJWTAfterValidateToken;
  TvxrHTTPJWTBeforeValidateTokenEvent OnJWTBeforeValidateToken;
  TvxrHTTPJWTExceptionEvent OnJWTException;
  TvxrHTTPJWTBeforeValidateSignatureEvent OnJWTBeforeValidateSignature;

  // Seconds since 1970-01-01 UTC; the system clock unless a test sets another.
  std::function<int64_t()> UnixNow = [] { return static_cast<int64_t>(std::time(nullptr)); };

 private:
  bool DoValidateSignature(TvxrWSConnection* aConnection, const std::string& aJWT,
                           std::string& aHeader, std::string& aPayload, std::string& aError);
  // The time claims of the payload JSON; their messages are appended to aError.
  bool DoValidateClaims(const std::string& aPayload, std::string& aError);
  void DoJWTException(TvxrWSConnection* aConnection, const Exception& E);
  TvxrHTTP_JWT_Base& Signer(TvxrHTTP_JWT_Algorithm alg);

  std::mutex SignersLock_;
  std::unique_ptr<TvxrHTTP_JWT_Base> FJWTHMAC;
  std::unique_ptr<TvxrHTTP_JWT_Base> FJWTRSA;
  std::unique_ptr<TvxrHTTP_JWT_Base> FJWTES;
  std::unique_ptr<TvxrHTTP_JWT_Server_Options> FJWTOptions;
};

}  // namespace ferrowire
