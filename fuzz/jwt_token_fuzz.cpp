// Token decoding and checking on arbitrary bytes. The input is checked as a whole token by a
// server component that knows a random HMAC secret and RSA and EC public keys made at start-up
// (openssl genpkey); it must never pass and never raise. The input's dot-separated pieces go
// through the strict base64url decoder, whose every success must re-encode to the same text.
// Then the input becomes the payload of a token signed with the secret, so the time claims and
// the payload JSON are read from arbitrary bytes behind a good signature. A crash, a sanitizer
// report, an escaped exception or a mismatch is a finding.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "lib/endpoints/vxrHTTP_JWT.h"
#include "lib/endpoints/vxrHTTP_JWT_Server.h"
#include "lib/foundation/vxrBase_Helpers.h"
#include "platform/rtl/Crypto.h"
#include "platform/rtl/Random.h"

namespace {

using namespace ferrowire;

std::string Secret;
std::unique_ptr<TvxrHTTPComponentServer_JWT> Server;

std::string MakeKey(const std::string& dir, const std::string& name, const std::string& options)
{
  const std::string key = dir + "/" + name + ".key";
  const std::string pub = dir + "/" + name + ".pub";
  const std::string command = "openssl genpkey -quiet " + options + " -out " + key +
                              " && openssl pkey -in " + key + " -pubout -out " + pub;
  if (std::system(command.c_str()) != 0) std::abort();
  std::ifstream in(pub);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  char dir[] = "/tmp/ferrowire-jwt-fuzz-XXXXXX";
  if (mkdtemp(dir) == nullptr) std::abort();
  Server = std::make_unique<TvxrHTTPComponentServer_JWT>();
  TvxrHTTP_JWT_Server_Options& o = Server->GetJWTOptions();
  Secret = rtl::HexOf(rtl::RandomBytes(32));
  o.Algorithms.HS.Secret = Secret;
  o.Algorithms.RS.PublicKey.SetText(
      MakeKey(dir, "rsa", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048"));
  o.Algorithms.ES.PublicKey.SetText(
      MakeKey(dir, "ec", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256"));
  std::system((std::string("rm -rf ") + dir).c_str());
  // The component (with the keys it parsed) goes before the OpenSSL binding's own end.
  std::atexit([] { Server.reset(); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const std::string input(reinterpret_cast<const char*>(data), size);
  // Throws nothing (a throw ends the run), and no forged token passes.
  if (Server->IsJWTTokenValid(nullptr, input)) std::abort();

  size_t start = 0;
  for (;;) {
    const size_t dot = input.find('.', start);
    const std::string piece = input.substr(start, dot - start);
    std::string decoded;
    if (Base64UrlDecodeStrict(piece, decoded) && Base64UrlEncode(decoded) != piece) std::abort();
    if (dot == std::string::npos) break;
    start = dot + 1;
  }

  for (const char* alg : {"HS256", "HS512"}) {
    const std::string signingInput =
        Base64UrlEncode(std::string(R"({"alg":")") + alg + "\"}") + "." + Base64UrlEncode(input);
    const TBytes mac =
        HMACSHA2Bytes(signingInput.data(), signingInput.size(),
                      TBytes(Secret.begin(), Secret.end()), alg[3] == '2' ? 256 : 512);
    Server->IsJWTTokenValid(nullptr, signingInput + "." + Base64UrlEncode(mac.data(), mac.size()));
  }
  return 0;
}
