#pragma once
// JSON Web Tokens in the JWS compact form: the algorithm names, the header and payload classes
// that render their claims as JSON, the base64url helpers, and the signers and validators of
// the HMAC (HS256/384/512), RSA PKCS#1 v1.5 (RS256/384/512) and ECDSA (ES256/384/512) families.
//
//  - HMAC goes through the foundation's digest routines; a secret shorter than the hash output
//    (32, 48 or 64 octets; RFC 7518 §3.2), or one that is a PEM key, is refused for signing and
//    for validating. The MAC is compared in constant time.
//  - RSA and ECDSA go through the run-time loaded OpenSSL: the loader's table, and a few crypto
//    entry points of their own looked up by name once per loaded library. An RS key must be an
//    RSA key and an ES key must lie on its algorithm's curve (P-256, P-384, P-521). ES
//    signatures are R and S, big-endian, each right-aligned in half of 64, 96 or 132 octets;
//    any other length is refused.
//  - Parsed keys are cached per signer object (a few entries, found by a digest of the key
//    text, never by the text itself); every OpenSSL object is freed on every path.
//  - Validation decodes strictly: the base64url alphabet without padding, with the unused bits
//    of the last character zero, so one token has exactly one spelling.
//  - No error text carries a key or a secret.
//
// The signer objects may be used from several threads at once.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/foundation/vxrJSON.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Persistent.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/Types.h"

namespace ferrowire {

namespace texts {
inline constexpr char JWTCouldNotLoadSSLLibrary[] = "Could not load SSL library.";
inline constexpr char JWTMethodCannotBeLoaded[] = "Method %s cannot be loaded.";
inline constexpr char JWTUnableToLoadPrivateKey[] = "Unable to load private key";
inline constexpr char JWTUnableToExtractPrivateKey[] = "Unable to extract private key";
inline constexpr char JWTUnsupportedSigningAlgorithm[] = "Unsupported signing algorithm!";
inline constexpr char JWTRSAUnsupportedSigningAlgorithm[] = "[RSA] Unsupported signing algorithm!";
inline constexpr char JWTUnableToInitContext[] = "Unable to init context";
inline constexpr char JWTUnableToUpdateContext[] = "Unable to update context with payload";
inline constexpr char JWTCannotLoadPublicKey[] = "Cannot Load Public Key.";
inline constexpr char JWTUnableToGetECKey[] = "Unable to get EC Key";
inline constexpr char JWTCannotGetECKey[] = "Cannot get EC_KEY.";
inline constexpr char JWTUnableToSignECDSA[] = "Unable to sign ECDSA";
inline constexpr char JWTSecretEmpty[] = "The HMAC secret cannot be empty.";
inline constexpr char JWTSecretTooShort[] =
    "The HMAC secret of %s is shorter than its hash output: it needs at least %d octets.";
inline constexpr char JWTSecretIsPEMKey[] =
    "The HMAC secret is a PEM key; a key pair cannot be used as an HMAC secret.";
inline constexpr char JWTKeyNotOnCurve[] = "The EC key is not on the curve of %s.";
}  // namespace texts

enum TvxrHTTP_JWT_Algorithm : uint8_t {
  jwtNone,
  jwtHS256,
  jwtHS384,
  jwtHS512,
  jwtRS256,
  jwtRS384,
  jwtRS512,
  jwtES256,
  jwtES384,
  jwtES512
};

// "HS256" ... "ES512"; empty for jwtNone.
std::string JWTAlgorithmToText(TvxrHTTP_JWT_Algorithm alg);
// The exact, case-sensitive text of an algorithm; any other text gives jwtNone.
TvxrHTTP_JWT_Algorithm JWTTextToAlgorithm(std::string_view text);
// The digest size of an algorithm in bits (256, 384, 512); 0 for jwtNone.
int JWTAlgorithmBits(TvxrHTTP_JWT_Algorithm alg);
bool IsJWTAlgorithmHS(TvxrHTTP_JWT_Algorithm alg);
bool IsJWTAlgorithmRS(TvxrHTTP_JWT_Algorithm alg);
bool IsJWTAlgorithmES(TvxrHTTP_JWT_Algorithm alg);

// ---------------------------------------------------------------------------------------------
// Base64url

// Standard Base64 with padding, on one line.
std::string Base64EncodeBytes(const TBytes& octets);
// Every CR and LF removed, all trailing "=" removed, "+" to "-" and "/" to "_".
std::string Base64ToBase64Url(std::string_view text);
// "=" appended up to a multiple of 4, "-" to "+" and "_" to "/".
std::string Base64UrlToBase64(std::string_view text);
// Standard Base64 decoding (line breaks and blanks ignored); a character outside the alphabet
// raises rtl::ConversionError.
TBytes Base64DecodeBytes(std::string_view text);
// Base64url without padding, straight from the octets.
std::string Base64UrlEncode(const void* data, size_t size);
inline std::string Base64UrlEncode(std::string_view octets)
{
  return Base64UrlEncode(octets.data(), octets.size());
}
// Strict base64url decoding into out: only the url-safe alphabet, no padding, no blanks, a
// length that is not 1 more than a multiple of 4, and zero unused bits in the last character.
// False (out undefined) for anything else.
bool Base64UrlDecodeStrict(std::string_view text, std::string& out);

// ---------------------------------------------------------------------------------------------
// Header and payload

// A JSON object made of the class's own claims and extra claims (lines of key "=" value).
class TvxrHTTP_JWTBase_JSON : public rtl::Persistent {
 public:
  void AddKeyValue(const std::string& aKey, const std::string& aValue);
  void AddKeyValue(const std::string& aKey, const char* aValue)
  {
    AddKeyValue(aKey, std::string(aValue));
  }
  void AddKeyValue(const std::string& aKey, bool aValue);
  void ClearKeyValues();
  // The claims as compact, plain-ASCII JSON: the own claims, then the extra lines in their
  // order ("true" and "false" as Booleans, a 64-bit integer as a number, anything else as a
  // string). Every string is escaped.
  std::string GetJSONText();

 protected:
  virtual void DoAddClaims(IvxrJSON& aJSON) const = 0;

 private:
  std::shared_ptr<TvxrJSON> FJSON;
  std::unique_ptr<rtl::StringList> FKeyValue;
};

// The token header: "alg", "typ", then "kid" when set.
class TvxrHTTP_JWTHeader : public TvxrHTTP_JWTBase_JSON {
 public:
  void Assign(const rtl::Persistent& source) override;

  TvxrHTTP_JWT_Algorithm alg = jwtNone;
  std::string kid;
  std::string typ = "JWT";

 protected:
  void DoAddClaims(IvxrJSON& aJSON) const override;
};

// The registered claims: "iss", "sub", "aud", "jti" when not empty, then "iat", "exp", "nbf"
// (seconds since 1970-01-01 UTC) when greater than 0.
class TvxrHTTP_JWTPayload : public TvxrHTTP_JWTBase_JSON {
 public:
  void Assign(const rtl::Persistent& source) override;

  std::string aud;
  int64_t exp = 0;
  int64_t iat = 0;
  int64_t nbf = 0;
  std::string iss;
  std::string jti;
  std::string sub;

 protected:
  void DoAddClaims(IvxrJSON& aJSON) const override;
};

// ---------------------------------------------------------------------------------------------
// Signers and validators
//
// Sign operations take the signing input and the key octets (the secret's UTF-8 octets, or a
// PEM private key) and give the signature octets; they raise on a key they cannot use. Validate
// operations take the three token segments as they stand and the secret or PEM public key;
// they give False for a signature that does not match (or is not well formed) and raise on a
// key they cannot use.

namespace detail {
class TvxrJWTKeyCache;
}

class TvxrHTTP_JWT_Base {
 public:
  TvxrHTTP_JWT_Base();
  virtual ~TvxrHTTP_JWT_Base();
  TvxrHTTP_JWT_Base(const TvxrHTTP_JWT_Base&) = delete;
  TvxrHTTP_JWT_Base& operator=(const TvxrHTTP_JWT_Base&) = delete;

  // The family's operation for the algorithm; an algorithm of another family raises the
  // family's "Invalid JWT [...] Algorithm".
  virtual TBytes Sign(TvxrHTTP_JWT_Algorithm alg, std::string_view aValue,
                      std::string_view aKey) = 0;
  virtual bool Validate(TvxrHTTP_JWT_Algorithm alg, std::string_view aHeader,
                        std::string_view aPayload, std::string_view aSignature,
                        std::string_view aKey) = 0;

 protected:
  std::unique_ptr<detail::TvxrJWTKeyCache> FKeys;
};

class TvxrHTTP_JWT_HMAC : public TvxrHTTP_JWT_Base {
 public:
  TBytes SignHMAC256(const TBytes& aValue, const TBytes& aKey);
  TBytes SignHMAC384(const TBytes& aValue, const TBytes& aKey);
  TBytes SignHMAC512(const TBytes& aValue, const TBytes& aKey);
  bool ValidateHMAC256(const std::string& aHeader, const std::string& aPayload,
                       const std::string& aSignature, const std::string& aSecret);
  bool ValidateHMAC384(const std::string& aHeader, const std::string& aPayload,
                       const std::string& aSignature, const std::string& aSecret);
  bool ValidateHMAC512(const std::string& aHeader, const std::string& aPayload,
                       const std::string& aSignature, const std::string& aSecret);

  TBytes Sign(TvxrHTTP_JWT_Algorithm alg, std::string_view aValue, std::string_view aKey) override;
  bool Validate(TvxrHTTP_JWT_Algorithm alg, std::string_view aHeader, std::string_view aPayload,
                std::string_view aSignature, std::string_view aKey) override;
};

class TvxrHTTP_JWT_RSA : public TvxrHTTP_JWT_Base {
 public:
  TBytes SignRSA256(const TBytes& aValue, const TBytes& aKey);
  TBytes SignRSA384(const TBytes& aValue, const TBytes& aKey);
  TBytes SignRSA512(const TBytes& aValue, const TBytes& aKey);
  bool ValidateRSA256(const std::string& aHeader, const std::string& aPayload,
                      const std::string& aSignature, const std::string& aPublicKey);
  bool ValidateRSA384(const std::string& aHeader, const std::string& aPayload,
                      const std::string& aSignature, const std::string& aPublicKey);
  bool ValidateRSA512(const std::string& aHeader, const std::string& aPayload,
                      const std::string& aSignature, const std::string& aPublicKey);

  TBytes Sign(TvxrHTTP_JWT_Algorithm alg, std::string_view aValue, std::string_view aKey) override;
  bool Validate(TvxrHTTP_JWT_Algorithm alg, std::string_view aHeader, std::string_view aPayload,
                std::string_view aSignature, std::string_view aKey) override;
};

class TvxrHTTP_JWT_ES : public TvxrHTTP_JWT_Base {
 public:
  TBytes SignES256(const TBytes& aValue, const TBytes& aKey);
  TBytes SignES384(const TBytes& aValue, const TBytes& aKey);
  TBytes SignES512(const TBytes& aValue, const TBytes& aKey);
  bool ValidateES256(const std::string& aHeader, const std::string& aPayload,
                     const std::string& aSignature, const std::string& aPublicKey);
  bool ValidateES384(const std::string& aHeader, const std::string& aPayload,
                     const std::string& aSignature, const std::string& aPublicKey);
  bool ValidateES512(const std::string& aHeader, const std::string& aPayload,
                     const std::string& aSignature, const std::string& aPublicKey);

  TBytes Sign(TvxrHTTP_JWT_Algorithm alg, std::string_view aValue, std::string_view aKey) override;
  bool Validate(TvxrHTTP_JWT_Algorithm alg, std::string_view aHeader, std::string_view aPayload,
                std::string_view aSignature, std::string_view aKey) override;
};

namespace texts {
inline constexpr char JWTInvalidHMACAlgorithm[] = "Invalid JWT [HMAC] Algorithm";
inline constexpr char JWTInvalidRSAAlgorithm[] = "Invalid JWT [RSA] Algorithm";
inline constexpr char JWTInvalidESAlgorithm[] = "Invalid JWT [ES] Algorithm";
}  // namespace texts

}  // namespace ferrowire
