/*
 * Checks bearer tokens for a server, possibly on several connection threads at once.
 * IsJWTTokenValid with header lines extracts the token and passes it to the single-token overload.
 * That overload refuses tokens over MaxTokenSize, then runs DoValidateSignature and, only when
 * that succeeds, DoValidateClaims. DoValidateSignature splits the token, strictly decodes the
 * header to find "alg", refuses "crit", disabled families and empty keys, and hands the raw
 * segments to a lazily created signer kept per family. Exceptions from any step become an
 * OnJWTException call and a false result.
 */
#include "lib/endpoints/vxrHTTP_JWT_Server.h"

#include <algorithm>
#include <charconv>

#include "lib/foundation/vxrJSON.h"
#include "lib/foundation/vxrWebSocket_Helpers.h"
#include "platform/rtl/Text.h"

namespace ferrowire {

// ---------------------------------------------------------------------------------------------
// Options

void TvxrHTTP_JWT_Server_Validations_Options::Assign(const rtl::Persistent& source)
{
  // Only a source of this exact class is copied; any other source goes to the base
  // Persistent::Assign.
  if (const auto* s = dynamic_cast<const TvxrHTTP_JWT_Server_Validations_Options*>(&source)) {
    Expiration = s->Expiration;
    Issued = s->Issued;
    NotBefore = s->NotBefore;
    Leeway = s->Leeway;
    Audience = s->Audience;
    RequireExpiration = s->RequireExpiration;
  } else {
    rtl::Persistent::Assign(source);
  }
}

void TvxrHTTP_JWT_Server_Algorithm_Options::Assign(const rtl::Persistent& source)
{
  if (const auto* s = dynamic_cast<const TvxrHTTP_JWT_Server_Algorithm_Options*>(&source)) {
    Enabled = s->Enabled;
  } else {
    rtl::Persistent::Assign(source);
  }
}

void TvxrHTTP_JWT_Server_HS_Options::Assign(const rtl::Persistent& source)
{
  // The base copies Enabled (or defers a foreign source to Persistent) first; the key is then
  // copied only when the source is the same family's class.
  TvxrHTTP_JWT_Server_Algorithm_Options::Assign(source);
  if (const auto* s = dynamic_cast<const TvxrHTTP_JWT_Server_HS_Options*>(&source))
    Secret = s->Secret;
}

void TvxrHTTP_JWT_Server_RS_Options::Assign(const rtl::Persistent& source)
{
  TvxrHTTP_JWT_Server_Algorithm_Options::Assign(source);
  if (const auto* s = dynamic_cast<const TvxrHTTP_JWT_Server_RS_Options*>(&source))
    PublicKey = s->PublicKey;
}

void TvxrHTTP_JWT_Server_ES_Options::Assign(const rtl::Persistent& source)
{
  TvxrHTTP_JWT_Server_Algorithm_Options::Assign(source);
  if (const auto* s = dynamic_cast<const TvxrHTTP_JWT_Server_ES_Options*>(&source))
    PublicKey = s->PublicKey;
}

void TvxrHTTP_JWT_Server_Algorithms_Options::Assign(const rtl::Persistent& source)
{
  if (const auto* s = dynamic_cast<const TvxrHTTP_JWT_Server_Algorithms_Options*>(&source)) {
    ES.Assign(s->ES);
    HS.Assign(s->HS);
    RS.Assign(s->RS);
  } else {
    rtl::Persistent::Assign(source);
  }
}

void TvxrHTTP_JWT_Server_Options::Assign(const rtl::Persistent& source)
{
  if (const auto* s = dynamic_cast<const TvxrHTTP_JWT_Server_Options*>(&source)) {
    Algorithms.Assign(s->Algorithms);
    Validations.Assign(s->Validations);
    MaxTokenSize = s->MaxTokenSize;
  } else {
    rtl::Persistent::Assign(source);
  }
}

// ---------------------------------------------------------------------------------------------
// The component

namespace {

// A JSON object of a token read strictly (RFC 8259 and nothing else): a text that other
// parsers read differently, or not at all, is no header or claims set.
std::shared_ptr<TvxrJSON> ReadTokenJSON(const std::string& aText)
{
  // Invalid UTF-8 is refused before parsing. A top-level array is refused after a strict read, so
  // only an object header or claims set is returned.
  if (!rtl::IsValidUtf8(aText)) return nullptr;
  auto json = std::make_shared<TvxrJSON>();
  json->SetStrict(true);
  if (!json->Read(aText) || json->GetIsArray()) return nullptr;
  return json;
}

// A token segment decoded to a JSON object: strict base64url, then ReadTokenJSON.
std::shared_ptr<TvxrJSON> ReadSegment(std::string_view aSegment, std::string& aText)
{
  // On success aText holds the decoded bytes for the caller, even when they are not a JSON object.
  if (!Base64UrlDecodeStrict(aSegment, aText)) return nullptr;
  return ReadTokenJSON(aText);
}

// An integer claim: a JSON number written as a decimal integer.
bool ClaimValue(const IvxrObjectJSON& aNode, int64_t& aValue)
{
  // from_chars must consume the whole text: "1700000000" passes, while "1.5" and "1e3" stop early
  // and fail. A value beyond the int64 range gives result_out_of_range and fails too.
  if (aNode.GetJSONType() != vxrJSONNumber) return false;
  const std::string text = aNode.GetValue();
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), aValue);
  return ec == std::errc() && end == text.data() + text.size();
}

// What is wrong with the token's "aud" for a server named aAudience; null when nothing.
const char* AudienceProblem(const TvxrJSON& aClaims, const std::string& aAudience)
{
  const auto aud = aClaims.GetNode("aud");
  // The outcomes are: no "aud" and no name, accepted; no "aud" but a name, missing; an "aud" but
  // no name, invalid; a string must equal the name.
  if (!aud) return aAudience.empty() ? nullptr : texts::JWTMissingAud;
  // Without a name of its own the server is no audience a token can be meant for.
  if (aAudience.empty()) return texts::JWTInvalidAud;
  if (aud->GetJSONType() == vxrJSONString) {
    return aud->GetString() == aAudience ? nullptr : texts::JWTInvalidAud;
  }
  if (aud->GetJSONType() != vxrJSONList) return texts::JWTInvalidAud;
  bool named = false;
  // Every item must be a string: ["api", 5] is refused even when the name is "api".
  for (int i = 0; i < aud->GetCount(); ++i) {
    const auto item = aud->GetItem(i);
    if (!item || item->GetJSONType() != vxrJSONString) return texts::JWTInvalidAud;
    named = named || item->GetString() == aAudience;
  }
  return named ? nullptr : texts::JWTInvalidAud;
}

}  // namespace

TvxrHTTPComponentServer_JWT::TvxrHTTPComponentServer_JWT()
    : FJWTOptions(std::make_unique<TvxrHTTP_JWT_Server_Options>())
{}

TvxrHTTPComponentServer_JWT::~TvxrHTTPComponentServer_JWT()
{
  MarkDestroying();
}

TvxrHTTP_JWT_Base& TvxrHTTPComponentServer_JWT::Signer(TvxrHTTP_JWT_Algorithm alg)
{
  // The lock matters because connection threads may validate concurrently and would otherwise race
  // to create the same signer.
  std::lock_guard guard(SignersLock_);
  if (IsJWTAlgorithmHS(alg)) {
    if (!FJWTHMAC) FJWTHMAC = std::make_unique<TvxrHTTP_JWT_HMAC>();
    return *FJWTHMAC;
  }
  if (IsJWTAlgorithmRS(alg)) {
    if (!FJWTRSA) FJWTRSA = std::make_unique<TvxrHTTP_JWT_RSA>();
    return *FJWTRSA;
  }
  // Any algorithm that is neither HS nor RS gets the ES signer. Callers reach this point only
  // after jwtNone has been rejected and the family's Enabled flag has been checked.
  if (!FJWTES) FJWTES = std::make_unique<TvxrHTTP_JWT_ES>();
  return *FJWTES;
}

void TvxrHTTPComponentServer_JWT::DoJWTException(TvxrWSConnection* aConnection, const Exception& E)
{
  if (!OnJWTException) return;
  // Swallowing here keeps the callers' false result from being replaced by an exception.
  try {
    OnJWTException(this, aConnection, E);
  } catch (...) {
    // A failing handler does not turn a refusal into an escape.
  }
}

bool TvxrHTTPComponentServer_JWT::IsJWTTokenValid(TvxrWSConnection* aConnection,
                                                  const rtl::StringList& aHeaders)
{
  bool cancel = false;
  std::string token;
  try {
    if (OnJWTBeforeRequest) OnJWTBeforeRequest(this, aConnection, aHeaders, cancel);
    // A handler that sets Cancel accepts the request without any token check.
    if (cancel) return true;
    if (!HasAuthorizationHeader(aHeaders)) return false;
    token = rtl::Trim(GetBearerToken(aHeaders));
  } catch (const Exception& e) {
    DoJWTException(aConnection, e);
    return false;
  }
  // A missing or whitespace-only token is refused without raising any token event.
  return !token.empty() && IsJWTTokenValid(aConnection, token);
}

bool TvxrHTTPComponentServer_JWT::IsJWTTokenValid(TvxrWSConnection* aConnection,
                                                  const std::string& aToken)
{
  bool valid = false;
  try {
    bool cancel = false;
    if (OnJWTBeforeValidateToken) OnJWTBeforeValidateToken(this, aConnection, aToken, cancel);
    // Unlike the request-level Cancel, a Cancel here refuses the token.
    if (cancel) return false;
    std::string header, payload, error;
    const int32_t maxSize = FJWTOptions->MaxTokenSize;
    // A negative MaxTokenSize counts as 0, which refuses every non-empty token. With the default
    // 16384, a 16385-byte token is refused without being decoded.
    if (aToken.size() > static_cast<size_t>(std::max(maxSize, 0))) {
      error = rtl::Format(texts::JWTTooLong, maxSize);
    } else {
      valid = DoValidateSignature(aConnection, aToken, header, payload, error);
      // A signer that returns false without a message gets this default reason.
      if (!valid && error.empty()) error = texts::JWTInvalidSignature;
      if (valid) valid = DoValidateClaims(payload, error);
    }
    if (OnJWTAfterValidateToken) {
      // The handler sees the reason and may change Valid; the returned value is whatever the
      // handler leaves.
      OnJWTAfterValidateToken(this, aConnection, aToken, header, payload, error, valid);
    }
    return valid;
  } catch (const Exception& e) {
    DoJWTException(aConnection, e);
  } catch (const std::exception& e) {
    DoJWTException(aConnection, Exception(e.what()));
  }
  // Both exception kinds end here, so no exception leaves this method.
  return false;
}

bool TvxrHTTPComponentServer_JWT::Validate(const std::string& aJWT, std::string& aHeader,
                                           std::string& aPayload, std::string& aError)
{
  // DoValidateSignature only appends to aError, so it is cleared here first.
  aError.clear();
  return DoValidateSignature(nullptr, aJWT, aHeader, aPayload, aError);
}

bool TvxrHTTPComponentServer_JWT::DoValidateSignature(TvxrWSConnection* aConnection,
                                                      const std::string& aJWT, std::string& aHeader,
                                                      std::string& aPayload, std::string& aError)
{
  aHeader.clear();
  aPayload.clear();
  // "a.b" or "a.b.c.d" throws; IsJWTTokenValid turns that into OnJWTException and a false result.
  if (std::count(aJWT.begin(), aJWT.end(), '.') != 2) throw Exception(texts::JWTCannotBeSplitted);
  const size_t dot1 = aJWT.find('.');
  // For "h.p.s", dot1 is 1 and dot2 is 3, giving the header "h", the payload substr(2,1) = "p" and
  // the signature substr(4) = "s".
  const size_t dot2 = aJWT.find('.', dot1 + 1);
  const std::string_view token(aJWT);
  const std::string_view headerSegment = token.substr(0, dot1);
  const std::string_view payloadSegment = token.substr(dot1 + 1, dot2 - dot1 - 1);
  const std::string_view signatureSegment = token.substr(dot2 + 1);

  TvxrHTTP_JWT_Algorithm alg = jwtNone;
  const auto header = ReadSegment(headerSegment, aHeader);
  if (header) {
    if (const auto node = header->GetNode("alg"); node && node->GetJSONType() == vxrJSONString)
      alg = JWTTextToAlgorithm(node->GetString());
  }
  // This throws for a header that fails to decode, is not an object, or lacks a string "alg"
  // naming a known algorithm. It also guarantees that header is non-null below.
  if (alg == jwtNone) throw Exception(texts::JWTCannotBeValidated);
  // A payload that does not decode leaves aPayload empty; the signer still checks the raw segment,
  // and the claims step then reports an invalid payload.
  if (!Base64UrlDecodeStrict(payloadSegment, aPayload)) aPayload.clear();
  // "crit" lists extensions the token is only valid with; none is understood here.
  if (header->GetNode("crit")) {
    aError += texts::JWTCritNotUnderstood;
    return false;
  }

  const TvxrHTTP_JWT_Server_Algorithms_Options& algorithms = FJWTOptions->Algorithms;
  const char* family = IsJWTAlgorithmHS(alg) ? "HS" : IsJWTAlgorithmRS(alg) ? "RS" : "ES";
  const bool enabled = IsJWTAlgorithmHS(alg)   ? algorithms.HS.Enabled
                       : IsJWTAlgorithmRS(alg) ? algorithms.RS.Enabled
                                               : algorithms.ES.Enabled;
  if (!enabled) {
    aError += rtl::Format(texts::JWTAlgorithmNotSupported, family);
    return false;
  }
  // The HS secret is used as is; a PEM key's lines are joined through Text().
  std::string key = IsJWTAlgorithmHS(alg)   ? algorithms.HS.Secret
                    : IsJWTAlgorithmRS(alg) ? algorithms.RS.PublicKey.Text()
                                            : algorithms.ES.PublicKey.Text();
  if (OnJWTBeforeValidateSignature) {
    OnJWTBeforeValidateSignature(this, aConnection, aHeader, aPayload, key);
  }
  // This check runs after the handler, so a handler's replacement key is also refused when it is
  // empty or whitespace.
  if (rtl::Trim(key).empty()) {
    aError += rtl::Format(texts::JWTAlgorithmHasNoKey, family);
    return false;
  }
  // The signer gets the undecoded segments, so the signature is verified over the exact text
  // received.
  return Signer(alg).Validate(alg, headerSegment, payloadSegment, signatureSegment, key);
}

bool TvxrHTTPComponentServer_JWT::DoValidateClaims(const std::string& aPayload, std::string& aError)
{
  const auto json = ReadTokenJSON(aPayload);
  if (!json) {
    aError += texts::JWTInvalidPayload;
    return false;
  }
  const TvxrHTTP_JWT_Server_Validations_Options& checks = FJWTOptions->Validations;
  // A Leeway of 500 becomes 300, and -5 becomes 0.
  const int64_t leeway = std::clamp<int64_t>(checks.Leeway, 0, checks.MaxLeeway);
  const int64_t now = UnixNow();
  bool valid = true;
  // Each check: its switch, the claim, and whether a value is out of bounds.
  auto check = [&](bool on, const char* name, const char* text, auto outOfBounds) {
    if (!on) return;
    const auto node = json->GetNode(name);
    if (!node) return;
    int64_t value = 0;
    if (!ClaimValue(*node, value) || outOfBounds(value)) {
      aError += text;
      valid = false;
    }
  };
  check(checks.Issued, "iat", texts::JWTInvalidIat,
        [&](int64_t iat) { return now + leeway < iat; });
  check(checks.NotBefore, "nbf", texts::JWTInvalidNbf,
        [&](int64_t nbf) { return now + leeway < nbf; });
  check(checks.Expiration, "exp", texts::JWTInvalidExp,
        [&](int64_t exp) { return exp <= now - leeway; });
  // This checks presence only and applies even when the Expiration switch is off.
  if (checks.RequireExpiration && !json->GetNode("exp")) {
    aError += texts::JWTMissingExp;
    valid = false;
  }
  // The audience check has no switch and runs for every token.
  if (const char* problem = AudienceProblem(*json, checks.Audience)) {
    aError += problem;
    valid = false;
  }
  // Messages accumulate: a token failing both exp and audience yields "Invalid exp value. Missing
  // aud claim. ".
  return valid;
}

}  // namespace ferrowire
