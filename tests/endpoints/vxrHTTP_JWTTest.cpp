// JSON Web Tokens: the claims as JSON, base64url, the nine algorithms signed by the client
// component and checked by the server component, tampered tokens, keys that do not fit their
// algorithm, the time claims and the server's events.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "lib/foundation/vxrBase_Helpers.h"
#include "tests/endpoints/JWTTestSupport.h"

namespace ferrowire {
namespace {

using testing::AllJWTAlgorithms;
using testing::ConfigureJWTClient;
using testing::ConfigureJWTServer;
using testing::JWTKeys;

std::string Segment(const std::string& token, int i)
{
  size_t start = 0;
  for (int n = 0; n < i; ++n) start = token.find('.', start) + 1;
  return token.substr(start, token.find('.', start) - start);
}

std::string Decoded(const std::string& segment)
{
  std::string out;
  EXPECT_TRUE(Base64UrlDecodeStrict(segment, out)) << segment;
  return out;
}

// A server component whose events are recorded.
struct RecordingServer {
  RecordingServer()
  {
    Server.OnJWTAfterValidateToken = [this](auto*, TvxrWSConnection*, const std::string&,
                                            const std::string&, const std::string&,
                                            const std::string& error, bool&) { Errors += error; };
    Server.OnJWTException = [this](auto*, TvxrWSConnection*, const Exception& e) {
      Exceptions += e.Message;
    };
  }
  TvxrHTTPComponentServer_JWT Server;
  std::string Errors, Exceptions;
};

// A token signed by the client component with alg and claims, at the fixed time 1700000000
// unless the payload says otherwise.
std::string SignedToken(TvxrHTTP_JWT_Algorithm alg,
                        const std::function<void(TvxrHTTP_JWTPayload&)>& claims = {})
{
  TvxrHTTPComponentClient_JWT client;
  ConfigureJWTClient(client, alg);
  client.GetJWTOptions().Payload.sub = "1";
  if (claims) claims(client.GetJWTOptions().Payload);
  return client.Sign();
}

TEST(JWTClaims, HeaderAndPayloadRenderAsCompactEscapedJSON)
{
  TvxrHTTP_JWTHeader header;
  header.alg = jwtHS256;
  EXPECT_EQ(header.GetJSONText(), R"({"alg":"HS256","typ":"JWT"})");
  header.kid = "k1";
  EXPECT_EQ(header.GetJSONText(), R"({"alg":"HS256","typ":"JWT","kid":"k1"})");

  TvxrHTTP_JWTPayload payload;
  payload.iss = "https://a/b";
  payload.iat = 1700000000;
  payload.sub = "caf\xC3\xA9\"";
  EXPECT_EQ(payload.GetJSONText(),
            R"({"iss":"https:\/\/a\/b","sub":"caf\u00E9\"","iat":1700000000})");

  payload.AddKeyValue("admin", true);
  payload.AddKeyValue("n", "42");
  payload.AddKeyValue("m", "4x");
  payload.AddKeyValue("big", "-9223372036854775808");
  payload.AddKeyValue("huge", "9223372036854775808");
  EXPECT_EQ(payload.GetJSONText(),
            R"({"iss":"https:\/\/a\/b","sub":"caf\u00E9\"","iat":1700000000,"admin":true,"n":42,)"
            R"("m":"4x","big":-9223372036854775808,"huge":"9223372036854775808"})");
  payload.ClearKeyValues();
  EXPECT_EQ(payload.GetJSONText(),
            R"({"iss":"https:\/\/a\/b","sub":"caf\u00E9\"","iat":1700000000})");

  TvxrHTTP_JWTPayload copy;
  copy.Assign(payload);
  EXPECT_EQ(copy.GetJSONText(), payload.GetJSONText());
}

TEST(JWTClaims, AlgorithmNamesAreExact)
{
  for (TvxrHTTP_JWT_Algorithm alg : AllJWTAlgorithms) {
    EXPECT_EQ(JWTTextToAlgorithm(JWTAlgorithmToText(alg)), alg);
  }
  for (const char* text : {"", "none", "hs256", "HS256 ", "PS256", "EdDSA"}) {
    EXPECT_EQ(JWTTextToAlgorithm(text), jwtNone) << text;
  }
}

TEST(JWTBase64Url, HelpersAndTheStrictDecoder)
{
  EXPECT_EQ(Base64ToBase64Url("ab+/cd\r\nef=="), "ab-_cdef");
  EXPECT_EQ(Base64UrlToBase64(std::string(22, 'A')), std::string(22, 'A') + "==");
  EXPECT_EQ(Base64UrlToBase64("a-_b"), "a+/b");
  for (size_t n = 0; n < 70; ++n) {
    std::string bytes;
    for (size_t i = 0; i < n; ++i) bytes += static_cast<char>(i * 37 + 250);
    const std::string url = Base64UrlEncode(bytes);
    EXPECT_EQ(url, Base64ToBase64Url(Base64EncodeBytes(TBytes(bytes.begin(), bytes.end()))));
    EXPECT_EQ(Decoded(url), bytes);
  }
  struct Case {
    const char* Text;
    bool Valid;
  };
  const Case cases[] = {
      {"", true},      {"QQ", true},    {"QUI", true},    {"QUJD", true},
      {"QR", false},    // unused bits set: a second spelling of "A"
      {"QUJ", false},   // likewise for "AB"
      {"Q", false},     // a length no encoder gives
      {"QQ==", false},  // padding
      {"Q+I", false},   // the standard alphabet
      {"Q/I", false},  {"QU I", false}, {"QU\nI", false}, {"QU.I", false},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(Base64UrlDecodeStrict(c.Text, out), c.Valid) << c.Text;
  }
}

TEST(JWTTokens, EveryAlgorithmSignsAndValidatesWithItsKey)
{
  for (TvxrHTTP_JWT_Algorithm alg : AllJWTAlgorithms) {
    SCOPED_TRACE(JWTAlgorithmToText(alg));
    const std::string token = SignedToken(alg);
    ASSERT_EQ(std::count(token.begin(), token.end(), '.'), 2);
    EXPECT_EQ(token.find_first_of("=+/"), std::string::npos);
    EXPECT_EQ(Decoded(Segment(token, 0)),
              R"({"alg":")" + JWTAlgorithmToText(alg) + R"(","typ":"JWT"})");
    EXPECT_EQ(Decoded(Segment(token, 1)), R"({"sub":"1"})");
    const size_t sizes[] = {32, 48, 64, 256, 256, 256, 64, 96, 132};
    EXPECT_EQ(Decoded(Segment(token, 2)).size(), sizes[alg - 1]);

    RecordingServer r;
    ConfigureJWTServer(r.Server, alg);
    EXPECT_TRUE(r.Server.IsJWTTokenValid(nullptr, token)) << r.Errors << r.Exceptions;
    std::string header, payload, error;
    EXPECT_TRUE(r.Server.Validate(token, header, payload, error));
    EXPECT_EQ(payload, R"({"sub":"1"})");
    // The PKCS#1 form of the RSA public key serves as well.
    if (IsJWTAlgorithmRS(alg)) {
      r.Server.GetJWTOptions().Algorithms.RS.PublicKey.SetText(JWTKeys::Get()["rsa"].PublicPKCS1);
      EXPECT_TRUE(r.Server.IsJWTTokenValid(nullptr, token));
    }
  }
}

// Every change to a token, in any segment, is refused.
TEST(JWTTokens, TamperedTokensAreRefused)
{
  for (TvxrHTTP_JWT_Algorithm alg : AllJWTAlgorithms) {
    SCOPED_TRACE(JWTAlgorithmToText(alg));
    const std::string token = SignedToken(alg);
    const std::string other = SignedToken(alg, [](TvxrHTTP_JWTPayload& p) { p.sub = "2"; });
    RecordingServer r;
    ConfigureJWTServer(r.Server, alg);
    std::vector<std::string> bad;
    // One bit of one character flipped, in every position of every segment.
    for (size_t i = 0; i < token.size(); ++i) {
      if (token[i] == '.') continue;
      for (int bit : {0, 1, 5}) {
        std::string t = token;
        t[i] = static_cast<char>(t[i] ^ (1 << bit));
        bad.push_back(t);
      }
    }
    const std::string sig = Segment(token, 2);
    const std::string head = token.substr(0, token.rfind('.') + 1);
    bad.push_back(Segment(token, 0) + "." + Segment(other, 1) + "." + sig);  // swapped payload
    bad.push_back(head + sig.substr(0, sig.size() - 1));                     // cut signature
    bad.push_back(head + sig.substr(0, sig.size() - 4));
    bad.push_back(head);               // no signature
    bad.push_back(head + sig + "AA");  // longer one
    for (const std::string& t : bad) {
      EXPECT_FALSE(r.Server.IsJWTTokenValid(nullptr, t)) << t;
    }
  }
}

// Keys must fit their algorithm; "none" and unknown names are refused; a family without a key
// refuses its tokens.
TEST(JWTTokens, KeysMustFitTheirAlgorithm)
{
  const JWTKeys& keys = JWTKeys::Get();
  struct Case {
    TvxrHTTP_JWT_Algorithm Alg;
    std::string Key;
    const char* Error;
  };
  const Case signing[] = {
      {jwtHS256, "", texts::JWTSecretEmpty},
      {jwtHS512, keys["rsa"].Public, texts::JWTSecretIsPEMKey},
      {jwtRS256, keys["p256"].Private, texts::JWTUnableToLoadPrivateKey},
      {jwtRS256, "not a key", texts::JWTUnableToLoadPrivateKey},
      {jwtES256, keys["rsa"].Private, texts::JWTUnableToGetECKey},
      {jwtES256, keys["p384"].Private, "The EC key is not on the curve of ES256."},
      {jwtES512, keys["p256"].Private, "The EC key is not on the curve of ES512."},
      {jwtES384, "", texts::JWTUnableToLoadPrivateKey},
  };
  for (const Case& c : signing) {
    SCOPED_TRACE(JWTAlgorithmToText(c.Alg) + " " + c.Error);
    TvxrHTTPComponentClient_JWT client;
    ConfigureJWTClient(client, c.Alg);
    client.GetJWTOptions().Algorithms.HS.Secret = c.Key;
    client.GetJWTOptions().Algorithms.RS.PrivateKey.SetText(c.Key);
    client.GetJWTOptions().Algorithms.ES.PrivateKey.SetText(c.Key);
    std::string error;
    client.OnAuthToken = [&](auto*, auto&, auto&, auto&) { error = "token"; };
    client.OnAuthTokenError = [&](auto*, const std::string& e, const std::string& d, auto&) {
      error = e + ": " + d;
    };
    client.Start();
    EXPECT_EQ(error, std::string("JWT Error: ") + c.Error);
    // No error text carries the key.
    if (c.Key.size() > 60) {
      EXPECT_EQ(error.find(c.Key.substr(40, 20)), std::string::npos);
    }
  }

  // Validation: the token is good, the server's key is not.
  const Case validating[] = {
      {jwtHS256, "", "HS Algorithm has no key"},
      {jwtRS256, "", "RS Algorithm has no key"},
      {jwtES256, "", "ES Algorithm has no key"},
      {jwtHS256, keys["rsa"].Public, texts::JWTSecretIsPEMKey},
      {jwtRS256, keys["p256"].Public, texts::JWTCannotLoadPublicKey},
      {jwtES256, keys["rsa"].Public, texts::JWTCannotGetECKey},
      {jwtES256, keys["p521"].Public, "The EC key is not on the curve of ES256."},
      {jwtRS256, keys["rsa2"].Public, texts::JWTInvalidSignature},
  };
  for (const Case& c : validating) {
    SCOPED_TRACE(JWTAlgorithmToText(c.Alg) + " " + c.Error);
    RecordingServer r;
    r.Server.GetJWTOptions().Algorithms.HS.Secret = c.Key;
    r.Server.GetJWTOptions().Algorithms.RS.PublicKey.SetText(c.Key);
    r.Server.GetJWTOptions().Algorithms.ES.PublicKey.SetText(c.Key);
    EXPECT_FALSE(r.Server.IsJWTTokenValid(nullptr, SignedToken(c.Alg)));
    EXPECT_EQ(r.Errors + r.Exceptions, c.Error);
  }

  // Headers that name no usable algorithm; HS256 keyed with the RS public key.
  const std::string payload = Base64UrlEncode(R"({"sub":"1"})");
  const std::string rsaPublic = keys["rsa"].Public;
  std::vector<std::string> forged;
  for (const char* header : {R"({"alg":"none"})", R"({"alg":"None"})", R"({"alg":"PS256"})",
                             R"({"typ":"JWT"})", R"({"alg":256})", R"(["HS256"])", "not json"}) {
    forged.push_back(Base64UrlEncode(header) + "." + payload + ".");
  }
  const std::string hsHead = Base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})") + "." + payload;
  const TBytes mac =
      HMACSHA2Bytes(hsHead.data(), hsHead.size(), TBytes(rsaPublic.begin(), rsaPublic.end()), 256);
  forged.push_back(hsHead + "." + Base64UrlEncode(mac.data(), mac.size()));
  for (const std::string& t : forged) {
    RecordingServer r;
    r.Server.GetJWTOptions().Algorithms.RS.PublicKey.SetText(rsaPublic);
    EXPECT_FALSE(r.Server.IsJWTTokenValid(nullptr, t)) << t;
    EXPECT_FALSE(r.Errors.empty() && r.Exceptions.empty()) << t;
  }
}

TEST(JWTTokens, ESSignaturesWithLeadingZeroOctetsInRAndS)
{
  // About one signature in 128 has a zero octet in front of R or of S.
  TvxrHTTPComponentClient_JWT client;
  ConfigureJWTClient(client, jwtES256);
  TvxrHTTPComponentServer_JWT server;
  ConfigureJWTServer(server, jwtES256);
  int leadingZeros = 0;
  for (int i = 0; i < 3000 && leadingZeros < 2; ++i) {
    client.GetJWTOptions().Payload.jti = std::to_string(i);
    const std::string token = client.Sign();
    const std::string sig = Decoded(Segment(token, 2));
    ASSERT_EQ(sig.size(), 64u);
    if (sig[0] != 0 && sig[32] != 0) continue;
    ++leadingZeros;
    EXPECT_TRUE(server.IsJWTTokenValid(nullptr, token)) << token;
  }
  EXPECT_EQ(leadingZeros, 2);
}

TEST(JWTTokens, TimeClaims)
{
  constexpr int64_t now = 1700000000;
  struct Case {
    const char* Claims;
    int32_t Leeway;
    bool Valid;
    const char* Error;
  };
  const Case cases[] = {
      // Accepted before its second, not in it.
      {R"("exp":1700000001)", 0, true, ""},
      {R"("exp":1700000000)", 0, false, "Invalid exp value. "},
      {R"("exp":1700000000)", 1, true, ""},
      {R"("exp":1699999999)", 1, false, "Invalid exp value. "},
      {R"("exp":1699999701)", 1000, true, ""},  // a leeway above 300 counts as 300
      {R"("exp":1699999700)", 1000, false, "Invalid exp value. "},
      {R"("nbf":1700000000,"iat":1700000000)", 0, true, ""},
      {R"("nbf":1700000001)", 0, false, "Invalid nbf value. "},
      {R"("nbf":1700000001)", 1, true, ""},
      {R"("iat":1700000001)", 0, false, "Invalid iat value. "},
      {R"("exp":1699999999,"nbf":1700000001)", 0, false, "Invalid nbf value. Invalid exp value. "},
      {R"("exp":"1800000000")", 0, false, "Invalid exp value. "},
      {R"("exp":1.8e9)", 0, false, "Invalid exp value. "},
      {R"("exp":1800000000.5)", 0, false, "Invalid exp value. "},
      {R"("exp":null)", 0, false, "Invalid exp value. "},
      {R"("nbf":true)", 0, false, "Invalid nbf value. "},
      {R"("iat":[1])", 0, false, "Invalid iat value. "},
      {R"("exp":99999999999999999999)", 0, false, "Invalid exp value. "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Claims);
    const std::string header = Base64UrlEncode(R"({"alg":"HS256"})");
    const std::string payload = Base64UrlEncode(std::string("{") + c.Claims + "}");
    const std::string input = header + "." + payload;
    const TBytes mac = HMACSHA2Bytes(
        input.data(), input.size(),
        TBytes(testing::JWTTestSecret, testing::JWTTestSecret + strlen(testing::JWTTestSecret)),
        256);
    RecordingServer r;
    r.Server.UnixNow = [] { return now; };
    ConfigureJWTServer(r.Server, jwtHS256);
    r.Server.GetJWTOptions().Validations.Leeway = c.Leeway;
    EXPECT_EQ(
        r.Server.IsJWTTokenValid(nullptr, input + "." + Base64UrlEncode(mac.data(), mac.size())),
        c.Valid);
    EXPECT_EQ(r.Errors, c.Error);
  }

  // With the checks off the claims are not read.
  RecordingServer r;
  r.Server.UnixNow = [] { return now; };
  ConfigureJWTServer(r.Server, jwtHS256);
  r.Server.GetJWTOptions().Validations.Expiration = false;
  const std::string expired = SignedToken(jwtHS256, [](TvxrHTTP_JWTPayload& p) { p.exp = 100; });
  EXPECT_TRUE(r.Server.IsJWTTokenValid(nullptr, expired));
}

// RFC 7519 §4.1.3: a token whose "aud" does not name this server is not for it, and one with
// an "aud" is not for a server that has no name (as PyJWT decides). RequireExpiration refuses a
// token without "exp".
TEST(JWTTokens, AudienceAndRequiredExpiry)
{
  struct Case {
    const char* Claims;
    const char* Audience;
    bool RequireExp;
    const char* Error;  // "" for a valid token
  };
  const Case cases[] = {
      {R"("sub":"1")", "", false, ""},
      {R"("aud":"svc")", "", false, "Invalid aud value. "},
      {R"("aud":["svc"])", "", false, "Invalid aud value. "},
      {R"("aud":"svc")", "svc", false, ""},
      {R"("aud":["other","svc"])", "svc", false, ""},
      {R"("aud":"other-service")", "svc", false, "Invalid aud value. "},
      {R"("aud":"SVC")", "svc", false, "Invalid aud value. "},
      {R"("aud":["a","b"])", "svc", false, "Invalid aud value. "},
      {R"("aud":[])", "svc", false, "Invalid aud value. "},
      {R"("aud":["svc",1])", "svc", false, "Invalid aud value. "},
      {R"("aud":1)", "svc", false, "Invalid aud value. "},
      {R"("aud":null)", "svc", false, "Invalid aud value. "},
      {R"("sub":"1")", "svc", false, "Missing aud claim. "},
      {R"("exp":1700000100)", "", true, ""},
      {R"("sub":"1")", "", true, "Missing exp claim. "},
      {R"("aud":"x")", "svc", true, "Missing exp claim. Invalid aud value. "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Claims) + " for " + c.Audience);
    RecordingServer r;
    r.Server.UnixNow = [] { return int64_t{1700000000}; };
    ConfigureJWTServer(r.Server, jwtHS256);
    r.Server.GetJWTOptions().Validations.Audience = c.Audience;
    r.Server.GetJWTOptions().Validations.RequireExpiration = c.RequireExp;
    const std::string token =
        testing::HS256Token(R"({"alg":"HS256"})", std::string("{") + c.Claims + "}");
    EXPECT_EQ(r.Server.IsJWTTokenValid(nullptr, token), std::string(c.Error).empty());
    EXPECT_EQ(r.Errors, c.Error);
  }
  // The client's own "aud" claim reaches the server as the string it set.
  TvxrHTTPComponentServer_JWT server;
  ConfigureJWTServer(server, jwtHS256);
  server.GetJWTOptions().Validations.Audience = "svc";
  EXPECT_TRUE(server.IsJWTTokenValid(
      nullptr, SignedToken(jwtHS256, [](TvxrHTTP_JWTPayload& p) { p.aud = "svc"; })));
}

// RFC 7518 §3.2: an HMAC key is at least as long as the hash output, for signing and for
// validating alike; the error says so and never shows the key.
TEST(JWTTokens, HMACSecretsAtLeastTheHashOutput)
{
  for (TvxrHTTP_JWT_Algorithm alg : {jwtHS256, jwtHS384, jwtHS512}) {
    const size_t octets = static_cast<size_t>(JWTAlgorithmBits(alg) / 8);
    for (const size_t length : {octets - 1, octets}) {
      const std::string secret(length, 'k');
      SCOPED_TRACE(JWTAlgorithmToText(alg) + " " + std::to_string(length));
      const std::string refusal = "The HMAC secret of " + JWTAlgorithmToText(alg) +
                                  " is shorter than its hash output: it needs at least " +
                                  std::to_string(octets) + " octets.";
      const bool longEnough = length == octets;
      TvxrHTTPComponentClient_JWT client;
      ConfigureJWTClient(client, alg);
      client.GetJWTOptions().Algorithms.HS.Secret = secret;
      std::string outcome;
      client.OnAuthToken = [&](auto*, auto&, auto&, auto&) { outcome = "token"; };
      client.OnAuthTokenError = [&](auto*, const std::string&, const std::string& d, auto&) {
        outcome = d;
      };
      client.Start();
      EXPECT_EQ(outcome, longEnough ? "token" : refusal);

      // A token made with the key all the same, checked by a server that has it.
      const std::string input = Base64UrlEncode(R"({"alg":")" + JWTAlgorithmToText(alg) + R"("})") +
                                "." + Base64UrlEncode(R"({"sub":"1"})");
      const TBytes mac = HMACSHA2Bytes(input.data(), input.size(),
                                       TBytes(secret.begin(), secret.end()), JWTAlgorithmBits(alg));
      RecordingServer r;
      r.Server.GetJWTOptions().Algorithms.HS.Secret = secret;
      EXPECT_EQ(
          r.Server.IsJWTTokenValid(nullptr, input + "." + Base64UrlEncode(mac.data(), mac.size())),
          longEnough);
      EXPECT_EQ(r.Exceptions, longEnough ? "" : refusal);
    }
  }
}

TEST(JWTTokens, HeaderAndPayloadAreReadAsStrictJSON)
{
  const std::string header = R"({"alg":"HS256","typ":"JWT"})";
  {
    RecordingServer r;
    ConfigureJWTServer(r.Server, jwtHS256);
    EXPECT_TRUE(r.Server.IsJWTTokenValid(nullptr, testing::HS256Token(header, R"({"sub":"x"})")));
    // Escaped lone surrogates are JSON; the claims are read.
    EXPECT_TRUE(r.Server.IsJWTTokenValid(
        nullptr, testing::HS256Token(header, R"({"sub":"\ud800","exp":99999999999})")));
    EXPECT_EQ(r.Errors + r.Exceptions, "");
  }
  for (const testing::HostileTokenJSON& c : testing::HostileTokenJSONCases()) {
    SCOPED_TRACE(c.Name);
    RecordingServer r;
    ConfigureJWTServer(r.Server, jwtHS256);
    EXPECT_FALSE(r.Server.IsJWTTokenValid(nullptr, testing::HS256Token(c.Header, c.Payload)));
    if (c.Header == header) {
      EXPECT_EQ(r.Errors, texts::JWTInvalidPayload);
    } else {
      EXPECT_EQ(r.Exceptions, texts::JWTCannotBeValidated);
    }
  }
}

TEST(JWTTokens, ACritHeaderIsRefused)
{
  const std::string payload = R"({"sub":"x"})";
  for (const char* header :
       {R"({"alg":"HS256","crit":["x-ext"],"x-ext":1})",
        R"({"alg":"HS256","crit":["exp"],"exp":1})", R"({"alg":"HS256","crit":[]})",
        R"({"alg":"HS256","crit":"b64","b64":false})",
        R"({"crit":["b64"],"b64":false,"alg":"HS256"})"}) {
    SCOPED_TRACE(header);
    RecordingServer r;
    ConfigureJWTServer(r.Server, jwtHS256);
    EXPECT_FALSE(r.Server.IsJWTTokenValid(nullptr, testing::HS256Token(header, payload)));
    EXPECT_EQ(r.Errors, texts::JWTCritNotUnderstood);
    std::string h, p, error;
    EXPECT_FALSE(r.Server.Validate(testing::HS256Token(header, payload), h, p, error));
    EXPECT_EQ(error, texts::JWTCritNotUnderstood);
  }
  // Without crit, a header parameter that is not understood is ignored.
  RecordingServer r;
  ConfigureJWTServer(r.Server, jwtHS256);
  EXPECT_TRUE(r.Server.IsJWTTokenValid(
      nullptr, testing::HS256Token(R"({"alg":"HS256","x-ext":1,"cty":"JWT"})", payload)));
  EXPECT_EQ(r.Errors, "");
}

TEST(JWTServer, EventsAndRequestHeaders)
{
  const std::string token = SignedToken(jwtHS256);
  RecordingServer r;
  ConfigureJWTServer(r.Server, jwtHS256);
  auto headers = [](const std::string& line) {
    rtl::StringList lines;
    lines.Add("GET / HTTP/1.1");
    if (!line.empty()) lines.Add(line);
    return lines;
  };
  EXPECT_TRUE(r.Server.IsJWTTokenValid(nullptr, headers("Authorization: Bearer " + token)));
  EXPECT_TRUE(r.Server.IsJWTTokenValid(nullptr, headers("authorization=bearer " + token)));
  EXPECT_FALSE(r.Server.IsJWTTokenValid(nullptr, headers("")));
  EXPECT_FALSE(r.Server.IsJWTTokenValid(nullptr, headers("Authorization: Bearer ")));
  EXPECT_FALSE(r.Server.IsJWTTokenValid(nullptr, headers("Authorization: Basic dTpw")));

  int before = 0;
  r.Server.OnJWTBeforeRequest = [&](auto*, auto*, const rtl::StringList&, bool& cancel) {
    ++before;
    cancel = true;
  };
  EXPECT_TRUE(r.Server.IsJWTTokenValid(nullptr, headers("")));
  EXPECT_EQ(before, 1);
  r.Server.OnJWTBeforeRequest = nullptr;

  // Four segments: the exception event, False.
  EXPECT_FALSE(r.Server.IsJWTTokenValid(nullptr, token + ".x"));
  EXPECT_EQ(r.Exceptions, texts::JWTCannotBeSplitted);

  // A disabled family; the after-event sees the error and may overturn the result.
  r.Server.GetJWTOptions().Algorithms.HS.Enabled = false;
  EXPECT_FALSE(r.Server.IsJWTTokenValid(nullptr, token));
  EXPECT_EQ(r.Errors, "HS Algorithm not supported");
  r.Server.OnJWTAfterValidateToken = [](auto*, auto*, auto&, auto&, auto&, auto&, bool& valid) {
    valid = true;
  };
  EXPECT_TRUE(r.Server.IsJWTTokenValid(nullptr, token));

  // A handler that raises makes the result False, never an exception.
  r.Server.OnJWTAfterValidateToken = [](auto*, auto*, auto&, auto&, auto&, auto&, bool& valid) {
    valid = true;
    throw Exception("handler failed");
  };
  r.Exceptions.clear();
  EXPECT_FALSE(r.Server.IsJWTTokenValid(nullptr, token));
  EXPECT_EQ(r.Exceptions, "handler failed");
  r.Server.OnJWTException = [](auto*, auto*, const Exception&) { throw Exception("again"); };
  EXPECT_FALSE(r.Server.IsJWTTokenValid(nullptr, token));

  // The before-event cancels; the signature event may supply the key.
  RecordingServer s;
  s.Server.OnJWTBeforeValidateToken = [](auto*, auto*, auto&, bool& cancel) { cancel = true; };
  EXPECT_FALSE(s.Server.IsJWTTokenValid(nullptr, token));
  EXPECT_EQ(s.Errors, "");
  s.Server.OnJWTBeforeValidateToken = nullptr;
  std::string seenHeader;
  s.Server.OnJWTBeforeValidateSignature = [&](auto*, auto*, const std::string& header,
                                              const std::string&, std::string& secret) {
    seenHeader = header;
    secret = testing::JWTTestSecret;
  };
  EXPECT_TRUE(s.Server.IsJWTTokenValid(nullptr, token));
  EXPECT_EQ(seenHeader, R"({"alg":"HS256","typ":"JWT"})");

  // Long tokens are refused unread.
  s.Server.GetJWTOptions().MaxTokenSize = static_cast<int32_t>(token.size()) - 1;
  EXPECT_FALSE(s.Server.IsJWTTokenValid(nullptr, token));
  EXPECT_EQ(s.Errors, "JWT is longer than " + std::to_string(token.size() - 1) + " bytes.");
}

TEST(JWTServer, ManyThreadsCheckAtOnce)
{
  const std::string tokens[] = {SignedToken(jwtHS256), SignedToken(jwtRS256),
                                SignedToken(jwtES256)};
  TvxrHTTPComponentServer_JWT server;
  ConfigureJWTServer(server, jwtES256);
  std::atomic<int> valid{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) valid += server.IsJWTTokenValid(nullptr, tokens[(t + i) % 3]);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(valid, 120);
}

TEST(JWTClient, StartReportsTheTokenOrWhyNot)
{
  TvxrHTTPComponentClient_JWT client;
  std::vector<std::string> events;
  client.OnAuthToken = [&](auto* sender, const std::string& type, const std::string& token,
                           const std::string& data) {
    EXPECT_EQ(sender, &client);
    events.push_back(type + " " + std::to_string(std::count(token.begin(), token.end(), '.')) +
                     data);
  };
  client.OnAuthTokenError = [&](auto*, const std::string& e, const std::string& d, auto&) {
    events.push_back(e + ": " + d);
  };
  client.Start();  // jwtNone
  ConfigureJWTClient(client, jwtHS384);
  client.Start();
  EXPECT_EQ(events,
            (std::vector<std::string>{"JWT Error: JWT Token cannot be empty.", "Bearer 2"}));

  // RefreshTokenAfter: iat now, exp after it; each token anew.
  int64_t now = 1700000000;
  client.UnixNow = [&] { return now++; };
  client.GetJWTOptions().RefreshTokenAfter = 3600;
  const std::string first = client.Sign();
  const std::string second = client.Sign();
  EXPECT_EQ(Decoded(Segment(first, 1)), R"({"iat":1700000000,"exp":1700003601})");
  EXPECT_NE(first, second);

  // Assign copies the keys, the secret and the refresh time.
  TvxrHTTP_JWT_Client_Options copy;
  client.GetJWTOptions().Algorithms.RS.PrivateKey.SetText("line1\nline2");
  copy.Assign(client.GetJWTOptions());
  EXPECT_EQ(copy.Algorithms.HS.Secret, testing::JWTTestSecret);
  EXPECT_EQ(copy.Algorithms.RS.PrivateKey.Text(),
            client.GetJWTOptions().Algorithms.RS.PrivateKey.Text());
  EXPECT_EQ(copy.RefreshTokenAfter, 3600);
  EXPECT_EQ(copy.Header.alg, jwtHS384);
}

}  // namespace
}  // namespace ferrowire
