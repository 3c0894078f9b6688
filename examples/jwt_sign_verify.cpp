// A JSON Web Token signed and verified: the JWT client component signs, the JWT server
// component (the one a server's authentication uses) checks the signature and the times.
//
//   jwt_sign_verify                          HS256 with a shared secret
//   jwt_sign_verify PRIVATE.pem PUBLIC.pem   RS256 with an RSA key pair in PEM files
//
// It prints the token, whether it is valid, and that a token altered on the way is not; exit
// status 0 when both came out so.

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "lib/endpoints/vxrHTTP_JWT_Client.h"  // TvxrHTTPComponentClient_JWT
#include "lib/endpoints/vxrHTTP_JWT_Server.h"  // TvxrHTTPComponentServer_JWT

using namespace ferrowire;

namespace {

// The lines of a PEM file, as the key options take them.
rtl::StringList ReadLines(const char* path)
{
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  rtl::StringList lines;
  lines.SetText(text.str());
  return lines;
}

}  // namespace

int main(int argc, char** argv)
{
  if (argc != 1 && argc != 3) {
    std::fprintf(stderr, "usage: jwt_sign_verify [PRIVATE.pem PUBLIC.pem]\n");
    return 2;
  }
  const bool rsa = argc == 3;
  const std::string secret = "a secret both sides share, long enough for HS256";

  // Signing: the header's algorithm picks the key; the claims go into the payload.
  TvxrHTTPComponentClient_JWT signer;
  TvxrHTTP_JWT_Client_Options& sign = signer.GetJWTOptions();
  sign.Header.alg = rsa ? jwtRS256 : jwtHS256;
  sign.Payload.iss = "jwt_sign_verify";
  sign.Payload.sub = "alice";
  sign.Payload.AddKeyValue("role", "admin");
  sign.RefreshTokenAfter = 300;  // "iat" now, "exp" in five minutes
  if (rsa) {
    sign.Algorithms.RS.PrivateKey = ReadLines(argv[1]);
  } else {
    sign.Algorithms.HS.Secret = secret;
  }

  // Verifying: each family checks with its own key; "iat", "nbf" and "exp" are checked too.
  TvxrHTTPComponentServer_JWT verifier;
  TvxrHTTP_JWT_Server_Options& verify = verifier.GetJWTOptions();
  if (rsa) {
    verify.Algorithms.RS.PublicKey = ReadLines(argv[2]);
  } else {
    verify.Algorithms.HS.Secret = secret;
  }
  std::string reason;  // why a token was refused
  verifier.OnJWTAfterValidateToken =
      [&](TvxrHTTPComponentServer_JWT*, TvxrWSConnection*, const std::string&, const std::string&,
          const std::string& payload, const std::string& error, bool& valid) {
        if (valid) std::printf("payload: %s\n", payload.c_str());
        reason = error;
      };
  verifier.OnJWTException = [&](TvxrHTTPComponentServer_JWT*, TvxrWSConnection*,
                                const Exception& e) { reason = e.Message; };

  try {
    const std::string token = signer.Sign();  // raises when the key cannot sign
    std::printf("token: %s\n", token.c_str());
    const bool valid = verifier.IsJWTTokenValid(nullptr, token);  // no connection: a check alone
    std::printf("valid: %s %s\n", valid ? "yes" : "no", reason.c_str());

    // One character of the payload changed: the signature no longer fits.
    std::string altered = token;
    const size_t at = altered.find('.') + 2;
    altered[at] = altered[at] == 'A' ? 'B' : 'A';
    const bool alteredValid = verifier.IsJWTTokenValid(nullptr, altered);
    std::printf("altered token valid: %s (%s)\n", alteredValid ? "yes" : "no", reason.c_str());
    return valid && !alteredValid ? 0 : 1;
  } catch (const Exception& e) {
    std::fprintf(stderr, "jwt_sign_verify: %s\n", e.Message.c_str());
    return 1;
  }
}
