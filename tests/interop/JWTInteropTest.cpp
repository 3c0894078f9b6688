// JSON Web Tokens against four other implementations, each a child process on one JSON request:
// PyJWT and jwcrypto (python3), jose and jsonwebtoken (node). All nine algorithms both ways:
// our tokens verify there, theirs validate here, and changed tokens are refused; tokens for
// another audience, without the required "exp" or keyed with too short a secret are refused
// here (and wherever the peer checks the same). PyJWT also
// checks a thousand ES256 and ES512 signatures each (leading zero octets in R and S), and
// python3-websockets and node-ws clients bring PyJWT tokens to both our servers; our client with
// a JWT component connects to a python3-websockets server that checks with PyJWT.

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "lib/endpoints/vxrWebSocket_Client.h"
#include "lib/foundation/vxrJSON.h"
#include "tests/endpoints/ClientTestSupport.h"
#include "tests/endpoints/JWTTestSupport.h"
#include "tests/endpoints/ServerTestSupport.h"
#include "tests/interop/WSInteropSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/MainThreadFixture.h"

namespace ferrowire {
namespace {

using testing::AllJWTAlgorithms;
using testing::ConfigureJWTClient;
using testing::ConfigureJWTServer;
using testing::JWTKeys;
using testing::JWTTestSecret;

const std::string Source = FERROWIRE_SOURCE_DIR;

struct Peer {
  const char* Name;
  std::vector<std::string> Argv;
};

void PrintTo(const Peer& peer, std::ostream* os)
{
  *os << peer.Name;
}

const Peer Peers[] = {
    {"pyjwt", {"/usr/bin/python3", Source + "/tests/interop/jwt_python_peer.py"}},
    {"jwcrypto", {"/usr/bin/python3", Source + "/tests/interop/jwt_python_peer.py"}},
    {"jose", {"node", Source + "/tests/interop/npm/jwt_node_peer.mjs"}},
    {"jsonwebtoken", {"node", Source + "/tests/interop/npm/jwt_node_peer.mjs"}},
};

// One item of a request: the algorithm, the key (PEM or secret), and the token to verify or
// the claims (JSON) to sign; for a verification, the audience the verifier goes by and whether
// it requires "exp".
struct Item {
  TvxrHTTP_JWT_Algorithm Alg;
  std::string Key;
  std::string TokenOrClaims;
  std::optional<std::string> Audience = {};
  bool RequireExp = false;
};

// Runs the peer on the items; its answers as texts ("true", "false" or a token).
std::vector<std::string> Ask(const Peer& peer, const std::string& op,
                             const std::vector<Item>& items)
{
  TvxrJSON request;
  request.AddPair("lib", peer.Name);
  request.AddPair("op", std::string_view(op));
  const auto list = request.AddArray("items", "")->GetJSONObject();
  for (const Item& item : items) {
    const auto entry = list->AddObject("", "")->GetJSONObject();
    entry->AddPair("alg", std::string_view(JWTAlgorithmToText(item.Alg)));
    entry->AddPair("key", std::string_view(item.Key));
    if (op == "sign") {
      entry->AddJSON("claims", item.TokenOrClaims);
    } else {
      entry->AddPair("token", std::string_view(item.TokenOrClaims));
      if (item.Audience) entry->AddPair("audience", std::string_view(*item.Audience));
      if (item.RequireExp) entry->AddPair("require_exp", true);
    }
  }
  std::string output;
  const int code = testing::RunProgram(peer.Argv, request.GetText(), output, 120000);
  EXPECT_EQ(code, 0) << peer.Name << ": " << output;
  TvxrJSON answer;
  std::vector<std::string> texts;
  if (!answer.Read(output) || !answer.GetIsArray()) {
    ADD_FAILURE() << peer.Name << " answered: " << output;
    return texts;
  }
  for (int i = 0; i < answer.GetCount(); ++i) texts.push_back(answer.GetItem(i)->GetString());
  EXPECT_EQ(texts.size(), items.size());
  texts.resize(items.size());
  return texts;
}

// The key a peer checks a token of alg with.
std::string PublicKey(TvxrHTTP_JWT_Algorithm alg, bool pkcs1 = false)
{
  if (IsJWTAlgorithmHS(alg)) return JWTTestSecret;
  return pkcs1 ? JWTKeys::Get().For(alg).PublicPKCS1 : JWTKeys::Get().For(alg).Public;
}
std::string PrivateKey(TvxrHTTP_JWT_Algorithm alg)
{
  return IsJWTAlgorithmHS(alg) ? JWTTestSecret : JWTKeys::Get().For(alg).Private;
}

std::string OurToken(TvxrHTTP_JWT_Algorithm alg, const std::string& sub = "us")
{
  TvxrHTTPComponentClient_JWT client;
  ConfigureJWTClient(client, alg);
  client.GetJWTOptions().RefreshTokenAfter = 300;
  client.GetJWTOptions().Payload.sub = sub;
  client.GetJWTOptions().Payload.AddKeyValue("admin", true);
  return client.Sign();
}

std::string Claims(const std::string& sub, int64_t exp = std::time(nullptr) + 300)
{
  return R"({"sub":")" + sub + R"(","iat":)" + std::to_string(std::time(nullptr) - 1) +
         R"(,"exp":)" + std::to_string(exp) + "}";
}

std::string FlipBit(std::string token, size_t at)
{
  token[at] = static_cast<char>(token[at] ^ 1);
  return token;
}

// The changes every implementation must refuse: a bit flipped in the payload, a payload
// swapped for another token's, a signature cut short.
std::vector<std::string> Tampered(const std::string& token, const std::string& other)
{
  const size_t dot1 = token.find('.');
  const size_t dot2 = token.rfind('.');
  const size_t otherDot1 = other.find('.');
  return {FlipBit(token, dot1 + 3),
          token.substr(0, dot1) + other.substr(otherDot1, other.rfind('.') - otherDot1) +
              token.substr(dot2),
          token.substr(0, token.size() - 4)};
}

class JWTPeer : public ::testing::TestWithParam<Peer> {};

TEST_P(JWTPeer, OurTokensVerifyThere)
{
  const Peer& peer = GetParam();
  std::vector<Item> items;
  std::vector<std::string> expected;
  for (TvxrHTTP_JWT_Algorithm alg : AllJWTAlgorithms) {
    const std::string token = OurToken(alg);
    items.push_back({alg, PublicKey(alg), token});
    expected.push_back("true");
    if (IsJWTAlgorithmRS(alg)) {
      items.push_back({alg, PublicKey(alg, true), token});
      expected.push_back("true");
    }
    for (const std::string& bad : Tampered(token, OurToken(alg, "someone else"))) {
      items.push_back({alg, PublicKey(alg), bad});
      expected.push_back("false");
    }
  }
  EXPECT_EQ(Ask(peer, "verify", items), expected);
}

TEST_P(JWTPeer, TheirTokensValidateHere)
{
  const Peer& peer = GetParam();
  std::vector<Item> items;
  for (TvxrHTTP_JWT_Algorithm alg : AllJWTAlgorithms) {
    items.push_back({alg, PrivateKey(alg), Claims("peer")});
    items.push_back({alg, PrivateKey(alg), Claims("other")});
  }
  const std::vector<std::string> tokens = Ask(peer, "sign", items);
  ASSERT_EQ(tokens.size(), items.size());
  for (size_t i = 0; i < tokens.size(); i += 2) {
    const TvxrHTTP_JWT_Algorithm alg = items[i].Alg;
    SCOPED_TRACE(JWTAlgorithmToText(alg) + " " + tokens[i]);
    TvxrHTTPComponentServer_JWT server;
    ConfigureJWTServer(server, alg);
    EXPECT_TRUE(server.IsJWTTokenValid(nullptr, tokens[i]));
    std::vector<std::string> bad = Tampered(tokens[i], tokens[i + 1]);
    // A bit flipped at the start, middle and end of every segment.
    size_t start = 0;
    for (int segment = 0; segment < 3; ++segment) {
      const size_t end = segment < 2 ? tokens[i].find('.', start) : tokens[i].size();
      for (size_t at : {start, (start + end) / 2, end - 1}) bad.push_back(FlipBit(tokens[i], at));
      start = end + 1;
    }
    for (const std::string& t : bad) EXPECT_FALSE(server.IsJWTTokenValid(nullptr, t)) << t;
  }
}

TEST_P(JWTPeer, HostileJSONExpiryAndCritAreRefusedThereAndHere)
{
  const Peer& peer = GetParam();
  const std::string name = peer.Name;
  // jwcrypto checks the signature without reading the claims set, and allows 60 seconds past
  // exp by default: it is asked about headers only.
  const bool readsClaims = name != "jwcrypto";
  const std::string header = R"({"alg":"HS256","typ":"JWT"})";
  const int64_t now = std::time(nullptr);
  std::vector<Item> items;
  std::vector<std::string> expected;
  std::vector<bool> oursValid;
  const auto add = [&](const std::string& token, bool theirs, bool ours) {
    items.push_back({jwtHS256, JWTTestSecret, token});
    expected.push_back(theirs ? "true" : "false");
    oursValid.push_back(ours);
  };
  // Not JSON behind a good signature (a peer's own known leniency aside).
  for (const testing::HostileTokenJSON& c : testing::HostileTokenJSONCases()) {
    if (!readsClaims && c.Header == header) continue;
    const bool takes = std::string(c.PeersTakeIt).find(name) != std::string::npos;
    add(testing::HS256Token(c.Header, c.Payload), takes, false);
  }
  // Processing must happen before exp: a token whose exp is now (or already past when the
  // peer reads it) is expired; one with a later exp is not.
  if (readsClaims) {
    add(testing::HS256Token(header, R"({"sub":"x","exp":)" + std::to_string(now) + "}"), false,
        false);
  }
  add(testing::HS256Token(header, R"({"sub":"x","exp":)" + std::to_string(now + 600) + "}"), true,
      true);
  // An extension marked critical that nobody understands; jose and jwcrypto know crit.
  const bool knowsCrit = name == "jose" || name == "jwcrypto";
  if (knowsCrit) {
    add(testing::HS256Token(R"({"alg":"HS256","crit":["x-ext"],"x-ext":1})", R"({"sub":"x"})"),
        false, false);
  }
  add(testing::HS256Token(R"({"alg":"HS256","x-ext":1})", R"({"sub":"x"})"), true, true);

  EXPECT_EQ(Ask(peer, "verify", items), expected);
  TvxrHTTPComponentServer_JWT server;
  ConfigureJWTServer(server, jwtHS256);
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(server.IsJWTTokenValid(nullptr, items[i].TokenOrClaims), oursValid[i])
        << items[i].TokenOrClaims;
  }
}

// The audience (RFC 7519 §4.1.3), a required "exp" and the HMAC key length (RFC 7518 §3.2).
// PeersTakeIt names the peers that take the token even so: jose, jsonwebtoken and jwcrypto
// check "aud" only against an audience they are given; jsonwebtoken cannot require "exp"; none
// of them refuses a short HMAC key.
TEST_P(JWTPeer, AudienceRequiredExpiryAndShortSecrets)
{
  const Peer& peer = GetParam();
  const std::string name = peer.Name;
  const int64_t exp = std::time(nullptr) + 600;
  const std::string shortSecret = "only-16-octets!!";
  struct Case {
    const char* Name;
    std::string Payload;
    std::optional<std::string> Audience;
    bool RequireExp;
    std::string Secret;
    bool Valid;  // here
    const char* PeersTakeIt;
  };
  const std::string withExp = R"(,"exp":)" + std::to_string(exp) + "}";
  const std::vector<Case> cases = {
      {"minted for another service", R"({"aud":"other-service")" + withExp, "this-service", false,
       JWTTestSecret, false, ""},
      {"minted for this service", R"({"aud":"this-service")" + withExp, "this-service", false,
       JWTTestSecret, true, "pyjwt jwcrypto jose jsonwebtoken"},
      {"one of its audiences", R"({"aud":["a","this-service"])" + withExp, "this-service", false,
       JWTTestSecret, true, "pyjwt jwcrypto jose jsonwebtoken"},
      {"an audience for a server without one", R"({"aud":"other-service")" + withExp, std::nullopt,
       false, JWTTestSecret, false, "jwcrypto jose jsonwebtoken"},
      {"no audience for a server with one", R"({"sub":"x")" + withExp, "this-service", false,
       JWTTestSecret, false, ""},
      {"no exp where one is required", R"({"sub":"x"})", std::nullopt, true, JWTTestSecret, false,
       "jsonwebtoken"},
      {"a 16-octet HS256 secret", R"({"sub":"x")" + withExp, std::nullopt, false, shortSecret,
       false, "pyjwt jwcrypto jose jsonwebtoken"},
  };
  std::vector<Item> items;
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    const std::string input =
        Base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})") + "." + Base64UrlEncode(c.Payload);
    const TBytes mac =
        HMACSHA2Bytes(input.data(), input.size(), TBytes(c.Secret.begin(), c.Secret.end()), 256);
    items.push_back({jwtHS256, c.Secret, input + "." + Base64UrlEncode(mac.data(), mac.size()),
                     c.Audience, c.RequireExp});
    expected.push_back(std::string(c.PeersTakeIt).find(name) != std::string::npos ? "true"
                                                                                  : "false");
  }
  EXPECT_EQ(Ask(peer, "verify", items), expected);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.Name);
    TvxrHTTPComponentServer_JWT server;
    ConfigureJWTServer(server, jwtHS256);
    server.GetJWTOptions().Algorithms.HS.Secret = c.Secret;
    server.GetJWTOptions().Validations.Audience = c.Audience.value_or("");
    server.GetJWTOptions().Validations.RequireExpiration = c.RequireExp;
    EXPECT_EQ(server.IsJWTTokenValid(nullptr, items[i].TokenOrClaims), c.Valid);
  }
}

INSTANTIATE_TEST_SUITE_P(Peers, JWTPeer, ::testing::ValuesIn(Peers),
                         [](const ::testing::TestParamInfo<Peer>& info) {
                           return std::string(info.param.Name);
                         });

TEST(JWTPyJWT, AThousandESSignaturesOfEachSize)
{
  for (TvxrHTTP_JWT_Algorithm alg : {jwtES256, jwtES512}) {
    SCOPED_TRACE(JWTAlgorithmToText(alg));
    TvxrHTTPComponentClient_JWT client;
    ConfigureJWTClient(client, alg);
    std::vector<Item> items;
    int leadingZero = 0;
    const size_t half = alg == jwtES256 ? 32 : 66;
    for (int i = 0; i < 1000; ++i) {
      client.GetJWTOptions().Payload.jti = std::to_string(i);
      const std::string token = client.Sign();
      std::string signature;
      ASSERT_TRUE(Base64UrlDecodeStrict(token.substr(token.rfind('.') + 1), signature));
      ASSERT_EQ(signature.size(), half * 2);
      leadingZero += signature[0] == 0 || signature[half] == 0;
      items.push_back({alg, PublicKey(alg), token});
    }
    EXPECT_GT(leadingZero, 0);
    const std::vector<std::string> answers = Ask(Peers[0], "verify", items);
    EXPECT_EQ(std::count(answers.begin(), answers.end(), "true"), 1000);
  }
}

// ---- WebSocket clients with PyJWT tokens

// PyJWT tokens for the WebSocket cases: the case's name, its token, whether it must pass.
struct TokenCase {
  std::string Name;
  std::string Token;
  bool Passes;
};

std::vector<TokenCase> PyJWTTokenCases()
{
  const int64_t now = std::time(nullptr);
  const std::string rsaPublic = JWTKeys::Get()["rsa"].Public;
  const std::vector<Item> items = {
      {jwtRS256, PrivateKey(jwtRS256), Claims("valid")},
      {jwtES384, PrivateKey(jwtES384), Claims("valid")},
      {jwtRS256, PrivateKey(jwtRS256), Claims("expired", now - 10)},
      {jwtRS256, PrivateKey(jwtRS256),
       R"({"sub":"early","nbf":)" + std::to_string(now + 3600) + "}"},
      {jwtRS256, JWTKeys::Get()["rsa2"].Private, Claims("wrong key")},
  };
  const std::vector<std::string> tokens = Ask(Peers[0], "sign", items);
  std::vector<TokenCase> cases = {
      {"RS256", tokens.at(0), true},     {"ES384", tokens.at(1), true},
      {"Expired", tokens.at(2), false},  {"NotBefore", tokens.at(3), false},
      {"WrongKey", tokens.at(4), false},
  };
  // "none", and HS256 keyed with the RS public key (PyJWT refuses to make that one: by hand).
  const std::string payload = Base64UrlEncode(Claims("forged"));
  cases.push_back(
      {"AlgNone", Base64UrlEncode(R"({"alg":"none","typ":"JWT"})") + "." + payload + ".", false});
  const std::string input = Base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})") + "." + payload;
  const TBytes mac =
      HMACSHA2Bytes(input.data(), input.size(), TBytes(rsaPublic.begin(), rsaPublic.end()), 256);
  cases.push_back(
      {"HS256WithThePublicKey", input + "." + Base64UrlEncode(mac.data(), mac.size()), false});
  return cases;
}

TEST(JWTWebSocketPeers, ClientsBringPyJWTTokensToBothServers)
{
  const std::vector<TokenCase> cases = PyJWTTokenCases();
  for (bool tcp : {false, true}) {
    TvxrHTTPComponentServer_JWT jwt;
    ConfigureJWTServer(jwt, jwtES384);
    jwt.GetJWTOptions().Algorithms.HS.Enabled = false;
    std::unique_ptr<TvxrWSServer_Indy_Base> server;
    if (tcp) {
      server = std::make_unique<TvxrWSServer>();
    } else {
      server = std::make_unique<TvxrWSHTTPServer>();
    }
    server->SetNotifyEvents(neNoSync);
    server->SetPort(0);
    server->SetBindings({net::SocketBinding{"127.0.0.1", 0, net::IPVersion::IPv4}});
    server->Authentication.Enabled = true;
    server->Authentication.JWT.JWT = &jwt;
    server->OnMessage = [](TvxrWSConnection* c, const std::string& text) {
      c->WriteData("echo:" + text);
    };
    server->SetActive(true);
    const std::string port = std::to_string(server->GetTCPServer().ListeningBindings().at(0).Port);
    // The clients run side by side.
    std::vector<std::unique_ptr<testing::PeerProcess>> clients;
    for (const TokenCase& c : cases) {
      auto python = std::make_unique<testing::PeerProcess>();
      python->Start({"/usr/bin/python3", Source + "/tests/interop/ws_python_client.py", port, "one",
                     "/", "--bearer", c.Token});
      clients.push_back(std::move(python));
      auto node = std::make_unique<testing::PeerProcess>();
      node->Start(
          {"node", Source + "/tests/interop/ws_node_client.js", port, "/", "-", "plain", c.Token},
          {"NODE_PATH=/usr/share/nodejs"});
      clients.push_back(std::move(node));
    }
    for (size_t i = 0; i < clients.size(); ++i) {
      const TokenCase& c = cases[i / 2];
      SCOPED_TRACE(std::string(tcp ? "TCP " : "HTTP ") + (i % 2 ? "node-ws " : "websockets ") +
                   c.Name);
      std::string rest;
      EXPECT_TRUE(clients[i]->WaitLine(c.Passes ? "ECHO echo:hello" : "REFUSED", rest, 60000))
          << clients[i]->Output();
    }
    clients.clear();
    server.reset();
  }
}

class JWTClientAndPyJWTServer : public testing::MainThreadTest {};

TEST_F(JWTClientAndPyJWTServer, OurClientConnectsWithItsToken)
{
  struct Case {
    TvxrHTTP_JWT_Algorithm Alg;
    std::string CheckKeyFile;
    bool Connects;
  };
  const JWTKeys& keys = JWTKeys::Get();
  const std::vector<Case> cases = {
      {jwtES256, keys["p256"].PublicFile, true},
      {jwtRS384, keys["rsa"].PublicPKCS1File, true},
      {jwtRS384, keys["rsa2"].PublicFile, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(JWTAlgorithmToText(c.Alg) + " " + c.CheckKeyFile);
    testing::PeerProcess python;
    ASSERT_TRUE(python.Start({"/usr/bin/python3", Source + "/tests/interop/ws_python_server.py",
                              "jwt", "127.0.0.1", "0", "--jwt-alg", JWTAlgorithmToText(c.Alg),
                              "--jwt-key", c.CheckKeyFile}));
    std::string port;
    ASSERT_TRUE(python.WaitLine("PORT ", port)) << python.Output();
    testing::JWTWebSocketClient ours(static_cast<uint16_t>(std::stoi(port)), c.Alg);
    TvxrWebSocketClient& client = ours.Client;
    EXPECT_EQ(client.Connect(20000), c.Connects) << python.Output();
    std::string rest;
    EXPECT_TRUE(python.WaitLine(c.Connects ? "TOKEN ok" : "TOKEN refused", rest))
        << python.Output();
    if (c.Connects) {
      client.WriteData("hello");
      EXPECT_TRUE(ours.Events.Wait("message hello"))
          << ::testing::PrintToString(ours.Events.Lines());
      EXPECT_TRUE(client.Disconnect(10000));
    }
  }
}

}  // namespace
}  // namespace ferrowire
