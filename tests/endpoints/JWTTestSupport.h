#pragma once
// What the JWT tests share: key pairs made with the openssl command once per test program (RSA
// 2048 and the three NIST curves, private keys in PKCS#8, public keys as SubjectPublicKeyInfo
// and, for RSA, PKCS#1 as well), and components configured for an algorithm.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/endpoints/vxrHTTP_JWT.h"
#include "lib/endpoints/vxrHTTP_JWT_Client.h"
#include "lib/endpoints/vxrHTTP_JWT_Server.h"
#include "lib/endpoints/vxrWebSocket_Client.h"
#include "lib/foundation/vxrBase_Helpers.h"
#include "tests/endpoints/ClientTestSupport.h"
#include "tests/net/NetTestSupport.h"
#include "tests/support/ChildProcess.h"

namespace ferrowire::testing {

// Runs "openssl args..." to its end (both output streams kept, shown when it fails) and gives
// the file's text.
inline std::string OpenSSLToFile(std::vector<std::string> args, const std::string& file)
{
  args.insert(args.begin(), {"sh", "-c", "exec openssl \"$@\" 2>&1", "openssl"});
  args.insert(args.end(), {"-out", file});
  std::string output;
  EXPECT_EQ(RunProgram(args, {}, output), 0) << output;
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A key pair: the private key, its public key (SPKI), and for RSA the PKCS#1 public form; the
// file names beside them, for peers that read files.
struct JWTKeyPair {
  std::string Private, Public, PublicPKCS1;
  std::string PrivateFile, PublicFile, PublicPKCS1File;
};

class JWTKeys {
 public:
  // The pairs "rsa", "rsa2" (a second RSA key), "p256", "p384", "p521".
  static const JWTKeys& Get()
  {
    static const JWTKeys keys;
    return keys;
  }
  const JWTKeyPair& operator[](const std::string& name) const { return Pairs_.at(name); }
  std::string Folder() const { return Folder_.Path().string(); }
  // The pair an algorithm signs with.
  const JWTKeyPair& For(TvxrHTTP_JWT_Algorithm alg) const
  {
    return IsJWTAlgorithmRS(alg) ? (*this)["rsa"]
           : alg == jwtES256     ? (*this)["p256"]
           : alg == jwtES384     ? (*this)["p384"]
                                 : (*this)["p521"];
  }

 private:
  JWTKeys()
  {
    const std::map<std::string, std::vector<std::string>> kinds = {
        {"rsa", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"}},
        {"rsa2", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"}},
        {"p256", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"}},
        {"p384", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"}},
        {"p521", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-521"}}};
    for (const auto& [name, options] : kinds) {
      JWTKeyPair pair;
      pair.PrivateFile = (Folder_.Path() / (name + ".key")).string();
      pair.PublicFile = (Folder_.Path() / (name + ".pub")).string();
      std::vector<std::string> args{"genpkey", "-quiet"};
      args.insert(args.end(), options.begin(), options.end());
      pair.Private = OpenSSLToFile(args, pair.PrivateFile);
      pair.Public = OpenSSLToFile({"pkey", "-in", pair.PrivateFile, "-pubout"}, pair.PublicFile);
      if (name.rfind("rsa", 0) == 0) {
        pair.PublicPKCS1File = (Folder_.Path() / (name + ".pkcs1")).string();
        pair.PublicPKCS1 = OpenSSLToFile({"rsa", "-in", pair.PrivateFile, "-RSAPublicKey_out"},
                                         pair.PublicPKCS1File);
      }
      Pairs_[name] = pair;
    }
  }

  net::testing::TempFolder Folder_;
  std::map<std::string, JWTKeyPair> Pairs_;
};

inline const TvxrHTTP_JWT_Algorithm AllJWTAlgorithms[] = {
    jwtHS256, jwtHS384, jwtHS512, jwtRS256, jwtRS384, jwtRS512, jwtES256, jwtES384, jwtES512};

// The shared secret of the HS tests (made up for the tests, not a deployed secret), as long as
// the longest hash output (HS512: 64 octets).
inline constexpr char JWTTestSecret[] =
    "test-secret-of-the-jwt-suite-0123456789-abcdefghijklmnopqrstuvwxyz";

// A client that signs with alg and the matching key of JWTKeys.
inline void ConfigureJWTClient(TvxrHTTPComponentClient_JWT& client, TvxrHTTP_JWT_Algorithm alg)
{
  TvxrHTTP_JWT_Client_Options& o = client.GetJWTOptions();
  o.Header.alg = alg;
  o.Algorithms.HS.Secret = JWTTestSecret;
  if (IsJWTAlgorithmRS(alg)) o.Algorithms.RS.PrivateKey.SetText(JWTKeys::Get().For(alg).Private);
  if (IsJWTAlgorithmES(alg)) o.Algorithms.ES.PrivateKey.SetText(JWTKeys::Get().For(alg).Private);
}

// A server that knows the secret and the public keys of JWTKeys for alg's family.
inline void ConfigureJWTServer(TvxrHTTPComponentServer_JWT& server, TvxrHTTP_JWT_Algorithm alg)
{
  TvxrHTTP_JWT_Server_Options& o = server.GetJWTOptions();
  o.Algorithms.HS.Secret = JWTTestSecret;
  o.Algorithms.RS.PublicKey.SetText(JWTKeys::Get()["rsa"].Public);
  if (IsJWTAlgorithmES(alg)) o.Algorithms.ES.PublicKey.SetText(JWTKeys::Get().For(alg).Public);
}

// An HS256 token of the header and payload texts as given, signed with JWTTestSecret.
inline std::string HS256Token(const std::string& header, const std::string& payload)
{
  const std::string input = Base64UrlEncode(header) + "." + Base64UrlEncode(payload);
  const TBytes mac =
      HMACSHA2Bytes(input.data(), input.size(),
                    TBytes(JWTTestSecret, JWTTestSecret + sizeof JWTTestSecret - 1), 256);
  return input + "." + Base64UrlEncode(mac.data(), mac.size());
}

// A forger's token: token's header and signature around another claims set (payload, JSON).
inline std::string WithOtherClaims(const std::string& token, const std::string& payload)
{
  return token.substr(0, token.find('.') + 1) + Base64UrlEncode(payload) +
         token.substr(token.rfind('.'));
}

// A header or claims set that is not JSON (RFC 8259) in one way each, behind a good HS256
// signature: a careful peer refuses every token. PeersTakeIt names the interop peers that take
// it even so: python's json module reads NaN and Infinity and (reading bytes) the UTF-8 form of
// surrogates; node's UTF-8 decoding turns ill-formed bytes into U+FFFD.
struct HostileTokenJSON {
  const char* Name;
  std::string Header;
  std::string Payload;
  const char* PeersTakeIt = "";
};

inline std::vector<HostileTokenJSON> HostileTokenJSONCases()
{
  const std::string header = R"({"alg":"HS256","typ":"JWT"})";
  return {
      {"payload trailing comma", header, R"({"sub":"x",})"},
      {"payload trailing comma in an array", header, R"({"sub":"x","aud":["a",]})"},
      {"payload hash comment", header, "{\"sub\":\"x\" # admin\n}"},
      {"payload slash comment", header, R"({"sub":"x" /* c */})"},
      {"payload TRUE", header, R"({"sub":"x","admin":TRUE})"},
      {"payload True", header, R"({"sub":"x","admin":True})"},
      {"payload leading zero", header, R"({"sub":"x","n":0100})"},
      {"payload plus sign", header, R"({"sub":"x","n":+1})"},
      {"payload missing comma", header, R"({"sub":"x" "admin":true})"},
      {"payload single quotes", header, R"({"sub":'x'})"},
      {"payload unquoted name", header, R"({sub:"x"})"},
      {"payload raw control character", header, "{\"sub\":\"x\x01y\"}"},
      {"payload raw line feed in a string", header, "{\"sub\":\"x\ny\"}"},
      {"payload form feed", header, "{\"sub\":\"x\",\f\"n\":1}"},
      {"payload bad escape", header, R"({"sub":"\x41"})"},
      {"payload hexadecimal", header, R"({"sub":"x","n":0x10})"},
      {"payload garbage after", header, R"({"sub":"x"}x)"},
      {"payload second object", header, R"({"sub":"x"}{"sub":"y"})"},
      {"payload NaN", header, R"({"sub":"x","n":NaN})", "pyjwt"},
      {"payload Infinity", header, R"({"sub":"x","n":Infinity})", "pyjwt"},
      {"payload minus Infinity", header, R"({"sub":"x","n":-Infinity})", "pyjwt"},
      {"payload invalid UTF-8", header, "{\"sub\":\"x\xFF\"}", "jose jsonwebtoken"},
      {"payload UTF-8 of a surrogate", header, "{\"sub\":\"x\xED\xA0\x80\"}",
       "pyjwt jose jsonwebtoken"},
      {"header trailing comma", R"({"alg":"HS256","typ":"JWT",})", R"({"sub":"x"})"},
      {"header comment", "{\"alg\":\"HS256\" # c\n}", R"({"sub":"x"})"},
      {"header missing comma", R"({"alg":"HS256" "typ":"JWT"})", R"({"sub":"x"})"},
      {"header garbage after", R"({"alg":"HS256"}])", R"({"sub":"x"})"},
  };
}

// A client of 127.0.0.1:port (events on the raising thread, recorded) that gets its bearer
// token from jwt, set up to sign with alg.
struct JWTWebSocketClient {
  JWTWebSocketClient(uint16_t port, TvxrHTTP_JWT_Algorithm alg)
  {
    ConfigureJWTClient(JWT, alg);
    JWT.GetJWTOptions().RefreshTokenAfter = 60;
    Client.SetNotifyEvents(neNoSync);
    Events.Attach(Client);
    Client.Host = "127.0.0.1";
    Client.Port = port;
    Client.Authentication.Enabled = true;
    Client.Authentication.Token.Enabled = true;
    Client.Authentication.Token.JWT = &JWT;
  }
  TvxrHTTPComponentClient_JWT JWT;
  ClientEvents Events;
  TvxrWebSocketClient Client;  // last: goes first
};

}  // namespace ferrowire::testing
