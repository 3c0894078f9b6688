/*
 * Builds a signed JWT and hands it to the auth-token events. Each options class copies its own
 * fields from a source of the same class and passes any other source to the base
 * Persistent::Assign. Start calls Sign, which stamps the time claims, picks the HS, RS or ES
 * family from Header.alg and calls DoSign with that family's signer and key. The signer is created
 * once, under a lock. DoSign first pushes the OpenSSL settings to the process-wide binding, then
 * joins the encoded header, payload and signature with dots.
 */
#include "lib/endpoints/vxrHTTP_JWT_Client.h"

#include "lib/foundation/vxrBase_Helpers.h"
#include "lib/transport/vxrIdSSLOpenSSLHeaders.h"

namespace ferrowire {

void TvxrHTTP_JWT_Client_HS_Options::Assign(const rtl::Persistent& source)
{
  // Only a source of this exact class is copied field by field; any other source goes to the base,
  // which decides what it accepts.
  if (const auto* s = dynamic_cast<const TvxrHTTP_JWT_Client_HS_Options*>(&source)) {
    Secret = s->Secret;
  } else {
    rtl::Persistent::Assign(source);
  }
}

void TvxrHTTP_JWT_Client_RS_Options::Assign(const rtl::Persistent& source)
{
  if (const auto* s = dynamic_cast<const TvxrHTTP_JWT_Client_RS_Options*>(&source)) {
    PrivateKey = s->PrivateKey;
  } else {
    rtl::Persistent::Assign(source);
  }
}

void TvxrHTTP_JWT_Client_ES_Options::Assign(const rtl::Persistent& source)
{
  if (const auto* s = dynamic_cast<const TvxrHTTP_JWT_Client_ES_Options*>(&source)) {
    PrivateKey = s->PrivateKey;
  } else {
    rtl::Persistent::Assign(source);
  }
}

void TvxrHTTP_JWT_Client_Algorithms_Options::Assign(const rtl::Persistent& source)
{
  if (const auto* s = dynamic_cast<const TvxrHTTP_JWT_Client_Algorithms_Options*>(&source)) {
    // The nested options copy through their own Assign, so each copies just its key material.
    ES.Assign(s->ES);
    HS.Assign(s->HS);
    RS.Assign(s->RS);
  } else {
    rtl::Persistent::Assign(source);
  }
}

void TvxrHTTP_JWT_Client_Options::Assign(const rtl::Persistent& source)
{
  if (const auto* s = dynamic_cast<const TvxrHTTP_JWT_Client_Options*>(&source)) {
    Header.Assign(s->Header);
    Payload.Assign(s->Payload);
    Algorithms.Assign(s->Algorithms);
    RefreshTokenAfter = s->RefreshTokenAfter;
    OpenSSL_Options.Assign(s->OpenSSL_Options);
  } else {
    rtl::Persistent::Assign(source);
  }
}

void ApplyJWTOpenSSLOptions(const TvxrSocketOpenSSL_Options& aOptions)
{
  // oslAPI_1_0 maps to 1.0 and oslAPI_1_1 to 1.1; every other value maps to 3.0.
  OpenSSLAPIVersion = aOptions.APIVersion == oslAPI_1_0   ? OpenSSLAPI_1_0
                      : aOptions.APIVersion == oslAPI_1_1 ? OpenSSLAPI_1_1
                                                          : OpenSSLAPI_3_0;
  // Any other LibPath setting leaves the binding's library path as it was.
  if (aOptions.LibPath == oslpDefaultFolder) {
    SetOpenSSLLibraryPath(GetApplicationFolder());
  } else if (aOptions.LibPath == oslpCustomPath) {
    SetOpenSSLLibraryPath(aOptions.LibPathCustom);
  }
}

TvxrHTTPComponentClient_JWT::TvxrHTTPComponentClient_JWT()
    : FJWTOptions(std::make_unique<TvxrHTTP_JWT_Client_Options>())
{}

TvxrHTTPComponentClient_JWT::~TvxrHTTPComponentClient_JWT()
{
  MarkDestroying();
}

TvxrHTTP_JWT_Base& TvxrHTTPComponentClient_JWT::Signer(std::unique_ptr<TvxrHTTP_JWT_Base>& aSigner,
                                                       int aKind)
{
  // The lock makes sure two threads calling Sign at once build the lazily created signer only
  // once. aKind 0 gives HMAC, 1 gives RSA and any other value gives ES; the member passed in keeps
  // the signer for later calls.
  std::lock_guard guard(SignersLock_);
  if (!aSigner) {
    if (aKind == 0) {
      aSigner = std::make_unique<TvxrHTTP_JWT_HMAC>();
    } else if (aKind == 1) {
      aSigner = std::make_unique<TvxrHTTP_JWT_RSA>();
    } else {
      aSigner = std::make_unique<TvxrHTTP_JWT_ES>();
    }
  }
  return *aSigner;
}

std::string TvxrHTTPComponentClient_JWT::Sign()
{
  TvxrHTTP_JWT_Client_Options& options = *FJWTOptions;
  // With RefreshTokenAfter 300 and a clock reading 1000, the token gets iat 1000 and exp 1300. A
  // value of zero or less leaves the payload's claims as configured.
  if (options.RefreshTokenAfter > 0) {
    options.Payload.iat = UnixNow();
    options.Payload.exp = UnixNow() + options.RefreshTokenAfter;
  }
  // An algorithm outside the three families, such as jwtNone, yields an empty token, which Start
  // reports as an error.
  const TvxrHTTP_JWT_Algorithm alg = options.Header.alg;
  if (IsJWTAlgorithmHS(alg)) return DoSignHS();
  if (IsJWTAlgorithmRS(alg)) return DoSignRS();
  if (IsJWTAlgorithmES(alg)) return DoSignES();
  return {};
}

std::string TvxrHTTPComponentClient_JWT::DoSignHS()
{
  return DoSign(Signer(FJWTHMAC, 0), IsJWTAlgorithmHS(FJWTOptions->Header.alg),
                FJWTOptions->Algorithms.HS.Secret);
}

std::string TvxrHTTPComponentClient_JWT::DoSignRS()
{
  return DoSign(Signer(FJWTRSA, 1), IsJWTAlgorithmRS(FJWTOptions->Header.alg),
                FJWTOptions->Algorithms.RS.PrivateKey.Text());
}

std::string TvxrHTTPComponentClient_JWT::DoSignES()
{
  return DoSign(Signer(FJWTES, 2), IsJWTAlgorithmES(FJWTOptions->Header.alg),
                FJWTOptions->Algorithms.ES.PrivateKey.Text());
}

std::string TvxrHTTPComponentClient_JWT::DoSign(TvxrHTTP_JWT_Base& aSigner, bool aFamily,
                                                const std::string& aKey)
{
  TvxrHTTP_JWT_Client_Options& options = *FJWTOptions;
  // The settings are applied on every signing, before the signer runs, because they only take
  // effect until OpenSSL is first loaded.
  ApplyJWTOpenSSLOptions(options.OpenSSL_Options);
  // The text "header.payload", in base64url, is the exact input the signer signs.
  std::string token = Base64UrlEncode(options.Header.GetJSONText());
  token += '.';
  token += Base64UrlEncode(options.Payload.GetJSONText());
  // An algorithm of another family signs nothing.
  const TBytes signature = aFamily ? aSigner.Sign(options.Header.alg, token, aKey) : TBytes();
  token += '.';
  // An empty signature still gets its separating dot, so the token ends in "p." rather than losing
  // a segment.
  token += Base64UrlEncode(signature.data(), signature.size());
  return token;
}

void TvxrHTTPComponentClient_JWT::Start()
{
  std::string token;
  try {
    // Only Exception is turned into an error event; any other exception type leaves Start
    // uncaught.
    token = Sign();
  } catch (const Exception& e) {
    DoAuthTokenError(texts::JWTError, e.Message, std::string());
    return;
  }
  // The handlers run outside the guard: what they raise (a client's connect) is theirs.
  if (token.empty()) {
    DoAuthTokenError(texts::JWTError, texts::JWTTokenCannotBeEmpty, std::string());
  } else {
    DoAuthToken("Bearer", token, std::string());
  }
}

}  // namespace ferrowire
