#pragma once
// The JWT client component: signs a token from its configured header, payload and key and
// hands it out as a bearer token through OnAuthToken (or the reason through OnAuthTokenError).
// The WebSocket and HTTP clients bind their handlers to those events and call Start when they
// need a token. The component keeps no token: every Start signs anew.
//
// The keys (Algorithms.HS.Secret, the RS and ES PrivateKey lines) are secrets: they go into the
// signer and nowhere else; no error text carries them.

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "lib/endpoints/vxrHTTP_Classes.h"
#include "lib/endpoints/vxrHTTP_JWT.h"
#include "lib/foundation/vxrSocket_Classes.h"
#include "platform/rtl/Persistent.h"
#include "platform/rtl/StringList.h"

namespace ferrowire {

namespace texts {
inline constexpr char JWTError[] = "JWT Error";
inline constexpr char JWTTokenCannotBeEmpty[] = "JWT Token cannot be empty.";
}  // namespace texts

class TvxrHTTP_JWT_Client_Algorithm_Options : public rtl::Persistent {};

class TvxrHTTP_JWT_Client_HS_Options : public TvxrHTTP_JWT_Client_Algorithm_Options {
 public:
  void Assign(const rtl::Persistent& source) override;

  std::string Secret;
};

// PrivateKey: the lines of a PEM private key.
class TvxrHTTP_JWT_Client_RS_Options : public TvxrHTTP_JWT_Client_Algorithm_Options {
 public:
  void Assign(const rtl::Persistent& source) override;
  void SetPrivateKey(const rtl::StringList& value) { PrivateKey = value; }

  rtl::StringList PrivateKey;
};

class TvxrHTTP_JWT_Client_ES_Options : public TvxrHTTP_JWT_Client_Algorithm_Options {
 public:
  void Assign(const rtl::Persistent& source) override;
  void SetPrivateKey(const rtl::StringList& value) { PrivateKey = value; }

  rtl::StringList PrivateKey;
};

class TvxrHTTP_JWT_Client_Algorithms_Options : public rtl::Persistent {
 public:
  void Assign(const rtl::Persistent& source) override;

  TvxrHTTP_JWT_Client_ES_Options ES;
  TvxrHTTP_JWT_Client_HS_Options HS;
  TvxrHTTP_JWT_Client_RS_Options RS;
};

// The algorithm used is Header.alg. RefreshTokenAfter > 0: every token gets iat := now and
// exp := now + RefreshTokenAfter seconds.
class TvxrHTTP_JWT_Client_Options : public rtl::Persistent {
 public:
  void Assign(const rtl::Persistent& source) override;

  TvxrHTTP_JWT_Client_Algorithms_Options Algorithms;
  TvxrHTTP_JWTHeader Header;
  TvxrSocketOpenSSL_Options OpenSSL_Options;
  TvxrHTTP_JWTPayload Payload;
  int32_t RefreshTokenAfter = 0;
};

class TvxrHTTPComponentClient_JWT : public TvxrHTTPComponentClientAuthToken_Base {
 public:
  TvxrHTTPComponentClient_JWT();
  ~TvxrHTTPComponentClient_JWT() override;

  TvxrHTTP_JWT_Client_Options& GetJWTOptions() { return *FJWTOptions; }
  void SetJWTOptions(const TvxrHTTP_JWT_Client_Options& value) { FJWTOptions->Assign(value); }

  // The token (empty for jwtNone); signing errors are raised.
  std::string Sign();
  // Signs and reports: OnAuthToken ("Bearer", token) or OnAuthTokenError ("JWT Error", the
  // reason), on the calling thread, before it returns.
  void Start() override;

  // Seconds since 1970-01-01 UTC; the system clock unless a test sets another.
  std::function<int64_t()> UnixNow = [] { return static_cast<int64_t>(std::time(nullptr)); };

 protected:
  virtual std::string DoSignHS();
  virtual std::string DoSignRS();
  virtual std::string DoSignES();

 private:
  // The token of the family's signer with the key octets.
  std::string DoSign(TvxrHTTP_JWT_Base& aSigner, bool aFamily, const std::string& aKey);
  TvxrHTTP_JWT_Base& Signer(std::unique_ptr<TvxrHTTP_JWT_Base>& aSigner, int aKind);

  std::mutex SignersLock_;
  std::unique_ptr<TvxrHTTP_JWT_Base> FJWTHMAC;
  std::unique_ptr<TvxrHTTP_JWT_Base> FJWTRSA;
  std::unique_ptr<TvxrHTTP_JWT_Base> FJWTES;
  std::unique_ptr<TvxrHTTP_JWT_Client_Options> FJWTOptions;
};

// Applies a component's OpenSSL settings to the process-wide ones of the OpenSSL binding (the
// API generation and the library folder); they count only until OpenSSL is first loaded.
void ApplyJWTOpenSSLOptions(const TvxrSocketOpenSSL_Options& aOptions);

}  // namespace ferrowire
