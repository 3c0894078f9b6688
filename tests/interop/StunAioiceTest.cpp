// Our codec against python3-aioice's STUN codec: aioice parses (and checks the integrity and
// fingerprint of) what we write, and we read and validate what aioice writes.

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "lib/foundation/vxrBase_Helpers.h"
#include "lib/p2p/vxrP2P_STUN_Classes.h"
#include "platform/rtl/Crypto.h"
#include "tests/support/ChildProcess.h"

namespace ferrowire {
namespace {

using Fields = std::vector<std::string>;

// getline drops the empty piece after a trailing separator but keeps empty pieces in between:
// "a\t\tb\n" split on '\n' and then on '\t' gives {"a", "", "b"}. Empty text gives an empty
// vector.
std::vector<std::string> Split(const std::string& text, char separator)
{
  std::vector<std::string> parts;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, separator);) parts.push_back(part);
  return parts;
}

// Runs the requests through aioice, one answer per request.
std::vector<Fields> Aioice(const std::vector<std::string>& requests)
{
  // Every request ends in a newline, so the script sees one line per request.
  std::string input;
  for (const std::string& r : requests) input += r + "\n";
  std::string output;
  // The requests go to the script on standard input in one run; its output is collected for
  // parsing.
  const int code = testing::RunProgram(
      {"/usr/bin/python3", FERROWIRE_SOURCE_DIR "/tests/interop/aioice_stun.py"}, input, output);
  EXPECT_EQ(code, 0) << output;
  std::vector<Fields> answers;
  // Each output line becomes its tab-separated fields. A final newline adds no entry, so N answer
  // lines give N answers.
  for (const std::string& line : Split(output, '\n')) answers.push_back(Split(line, '\t'));
  EXPECT_EQ(answers.size(), requests.size()) << output;
  // Pads with empty answers when aioice printed fewer lines, so answers[i] stays in range; the
  // size checks on each answer then fail that case.
  answers.resize(requests.size());
  return answers;
}

// Tabs go between fields only: {"PARSE", "ab", "-"} becomes "PARSE\tab\t-".
std::string Join(const std::vector<std::string>& fields)
{
  std::string line;
  for (const std::string& f : fields) line += (line.empty() ? "" : "\t") + f;
  return line;
}

// NAME=value fields of a parsed answer (from the fifth on).
std::map<std::string, std::string> AttributesOf(const Fields& answer)
{
  // The first four fields are the status, method, class and transaction id, which the test checks
  // separately.
  std::map<std::string, std::string> out;
  for (size_t i = 4; i < answer.size(); ++i) {
    const size_t eq = answer[i].find('=');
    out[answer[i].substr(0, eq)] = answer[i].substr(eq + 1);
  }
  return out;
}

const char kPassword[] = "pass123";
// Twelve bytes, the size of a STUN transaction id.
const TvxrBytes kTid = BytesOf("ferrowire-id");
std::string HexOf(const TvxrBytes& b)
{
  return rtl::HexOf(b);
}
TvxrBytes LongTermKey()
{
  // The long-term key is MD5 of "username:realm:password", built from the same user, realm and
  // password that the Allocate case sets.
  return DigestMD5(BytesOf("vxr:ferrowire.test:plover"));
}

std::unique_ptr<TvxrSTUN_Message> NewMessage(TvxrStunMessageClass cls, TvxrStunMessageMethod method)
{
  auto m = std::make_unique<TvxrSTUN_Message>();
  m->Header.MagicCookie = STUNMagicCookie;
  m->Header.MessageType_Class = cls;
  m->Header.MessageType_Method = method;
  m->Header.TransactionId = kTid;
  return m;
}

void SignShortTerm(TvxrSTUN_Message& m)
{
  m.Credentials = stauShortTermCredential;
  m.Fingerprint = stfsFingerprintValid;
  // When the message is written, the callback supplies the short-term password. The same
  // password's bytes, in hex, are the key handed to aioice.
  m.OnICERequestMessageIntegrityPassword = [](void*, TvxrSTUN_Message*, std::string& p) {
    p = kPassword;
  };
}

// XOR address attributes also get the transaction id, because an IPv6 address is XORed with the
// magic cookie and transaction id.
template <class T>
T* AddAddress(TvxrSTUN_Message& m, uint16_t family, const char* address, uint16_t port)
{
  T* a = m.Attributes.Add<T>();
  a->Family = family, a->Address = address, a->Port = port;
  if constexpr (std::is_base_of_v<TvxrSTUN_Attribute_XOR_MAPPED_ADDRESS, T>) {
    a->TransactionId = m.Header.TransactionId;
  }
  return a;
}

TEST(StunAioiceTest, AioiceReadsWhatWeWrite)
{
  struct Case {
    const char* Name;
    std::unique_ptr<TvxrSTUN_Message> Message;
    std::string Key;  // hex, or "-" for none
    // Method and Class are the numbers aioice reports. The class is in the message type's bit
    // positions: 0x000 request, 0x100 success and 0x110 error, which are 256 and 272 in the BUILD
    // requests below.
    int Method;
    int Class;
    std::map<std::string, std::string> Expected;  // attributes aioice must see
  };
  std::vector<Case> cases;

  {  // an ICE connectivity check
    auto m = NewMessage(stmcRequest, stmmBinding);
    SignShortTerm(*m);
    m->Attributes.Add<TvxrSTUN_Attribute_USERNAME>()->Username = "remote:local";
    m->Attributes.Add<TvxrSTUN_Attribute_PRIORITY>()->Priority = 1853824767;
    // Read big-endian, the bytes 01 through 08 are 0x0102030405060708, which aioice prints as
    // 72623859790382856.
    m->Attributes.Add<TvxrSTUN_Attribute_ICE_CONTROLLING>()->TieBreaker =
        TvxrBytes{1, 2, 3, 4, 5, 6, 7, 8};
    m->Attributes.Add<TvxrSTUN_Attribute_USE_CANDIDATE>();
    cases.push_back({"ICE check",
                     std::move(m),
                     rtl::HexOf(BytesOf(kPassword)),
                     1,
                     0x000,
                     {{"USERNAME", "remote:local"},
                      {"PRIORITY", "1853824767"},
                      {"ICE-CONTROLLING", "72623859790382856"},
                      {"USE-CANDIDATE", ""}}});
  }
  {  // a success response carrying MESSAGE-INTEGRITY-SHA256 as well (unknown to aioice)
    auto m = NewMessage(stmcResponseSuccess, stmmBinding);
    SignShortTerm(*m);
    // MESSAGE-INTEGRITY-SHA256 is not in Expected; aioice must still parse the message and check
    // MESSAGE-INTEGRITY and FINGERPRINT.
    m->MessageIntegritySHA256 = stisMessageIntegrityValid;
    AddAddress<TvxrSTUN_Attribute_XOR_MAPPED_ADDRESS>(*m, 1, "127.0.0.1", 40000);
    AddAddress<TvxrSTUN_Attribute_MAPPED_ADDRESS>(*m, 1, "192.0.2.7", 1);
    m->Attributes.Add<TvxrSTUN_Attribute_SOFTWARE>()->Software = "Ferrowire 2022.6.0";
    cases.push_back({"IPv4 success",
                     std::move(m),
                     rtl::HexOf(BytesOf(kPassword)),
                     1,
                     0x100,
                     {{"XOR-MAPPED-ADDRESS", "127.0.0.1 40000"},
                      {"MAPPED-ADDRESS", "192.0.2.7 1"},
                      {"SOFTWARE", "Ferrowire 2022.6.0"}}});
  }
  {
    auto m = NewMessage(stmcResponseSuccess, stmmBinding);
    SignShortTerm(*m);
    // Family 2 is IPv6, and port 65535 is the highest value a port can take.
    AddAddress<TvxrSTUN_Attribute_XOR_MAPPED_ADDRESS>(*m, 2, "2001:db8::42", 65535);
    AddAddress<TvxrSTUN_Attribute_OTHER_ADDRESS>(*m, 2, "::1", 3479);
    cases.push_back(
        {"IPv6 success",
         std::move(m),
         rtl::HexOf(BytesOf(kPassword)),
         1,
         0x100,
         {{"XOR-MAPPED-ADDRESS", "2001:db8::42 65535"}, {"OTHER-ADDRESS", "::1 3479"}}});
  }
  {
    auto m = NewMessage(stmcResponseError, stmmBinding);
    SignShortTerm(*m);
    auto* e = m->Attributes.Add<TvxrSTUN_Attribute_ERROR_CODE>();
    // aioice is expected to see this as "487 Role Conflict".
    GetErrorCodeAndReason(13, e->Code, e->Reason);
    cases.push_back({"role conflict",
                     std::move(m),
                     rtl::HexOf(BytesOf(kPassword)),
                     1,
                     0x110,
                     {{"ERROR-CODE", "487 Role Conflict"}}});
  }
  {  // a TURN request with long-term credentials
    auto m = NewMessage(stmcRequest, stmmAllocate);
    // Long-term credentials: the key is derived from Username, Realm and Password rather than a
    // short-term password.
    m->MessageType = stmtClientRequest;
    m->Credentials = stauLongTermCredential;
    m->Fingerprint = stfsFingerprintValid;
    m->Username = "vxr", m->Realm = "ferrowire.test", m->Password = "plover";
    m->Nonce = "3f2a1b0c9d8e7f60";
    m->Attributes.Add<TvxrSTUN_Attribute_REQUESTED_TRANSPORT>();
    m->Attributes.Add<TvxrSTUN_Attribute_LIFETIME>()->Lifetime = 600;
    cases.push_back({"long-term Allocate",
                     std::move(m),
                     HexOf(LongTermKey()),
                     3,
                     0x000,
                     {{"REQUESTED-TRANSPORT", std::to_string(17u << 24)},
                      {"LIFETIME", "600"},
                      {"USERNAME", "vxr"},
                      {"REALM", "ferrowire.test"},
                      {"NONCE", "3f2a1b0c9d8e7f60"}}});
  }
  {  // no integrity
    auto m = NewMessage(stmcRequest, stmmChannelBind);
    // aioice prints 0x4000 in decimal, as 16384.
    m->Attributes.Add<TvxrSTUN_Attribute_CHANNEL_NUMBER>()->Channel = 0x4000;
    AddAddress<TvxrSTUN_Attribute_XOR_PEER_ADDRESS>(*m, 1, "10.1.2.3", 5000);
    cases.push_back({"ChannelBind",
                     std::move(m),
                     "-",
                     9,
                     0x000,
                     {{"CHANNEL-NUMBER", "16384"}, {"XOR-PEER-ADDRESS", "10.1.2.3 5000"}}});
  }

  std::vector<std::string> requests;
  // Each request is "PARSE", the message as hex and the key; "-" means no key, so aioice checks no
  // integrity.
  for (Case& c : cases) requests.push_back(Join({"PARSE", HexOf(c.Message->Write()), c.Key}));
  const std::vector<Fields> answers = Aioice(requests);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const Fields& a = answers[i];
    SCOPED_TRACE(c.Name);
    // Anything shorter than status, method, class and transaction id is reported with the whole
    // answer.
    ASSERT_GE(a.size(), 4u) << Join(a);
    ASSERT_EQ(a[0], "OK") << Join(a);
    EXPECT_EQ(a[1], std::to_string(c.Method));
    EXPECT_EQ(a[2], std::to_string(c.Class));
    EXPECT_EQ(a[3], HexOf(kTid));
    const auto seen = AttributesOf(a);
    for (const auto& [name, value] : c.Expected) {
      ASSERT_TRUE(seen.count(name)) << name << " in " << Join(a);
      EXPECT_EQ(seen.at(name), value) << name;
    }
    // aioice checked both when it was given the key (it raises on a mismatch)
    EXPECT_EQ(seen.count("MESSAGE-INTEGRITY"), c.Key == "-" ? 0u : 1u);
    EXPECT_EQ(seen.count("FINGERPRINT"), c.Key == "-" ? 0u : 1u);
  }

  // and it refuses a message of ours whose integrity does not match
  auto m = NewMessage(stmcRequest, stmmBinding);
  SignShortTerm(*m);
  m->Attributes.Add<TvxrSTUN_Attribute_USERNAME>()->Username = "a:b";
  // The key differs from the signing password by one character, so aioice's integrity check fails
  // and it answers ERR.
  const auto refused = Aioice({Join({"PARSE", HexOf(m->Write()), rtl::HexOf(BytesOf("pass124"))})});
  EXPECT_EQ(refused[0].at(0), "ERR");
}

TEST(StunAioiceTest, WeReadWhatAioiceWrites)
{
  const std::string tid = HexOf(kTid);
  const std::string shortKey = rtl::HexOf(BytesOf(kPassword));
  // Each BUILD line is method, class, transaction id, key or "-", then NAME=value attributes. The
  // third has no key, so aioice adds neither integrity nor fingerprint.
  const std::vector<std::string> requests = {
      Join({"BUILD", "1", "0", tid, shortKey, "USERNAME=local:remote", "PRIORITY=2130706431",
            "ICE-CONTROLLED=18446744073709551615", "USE-CANDIDATE="}),
      Join({"BUILD", "1", "256", tid, shortKey, "XOR-MAPPED-ADDRESS=2001:db8:0:1::5 34567",
            "MAPPED-ADDRESS=127.0.0.1 3478", "SOFTWARE=aioice"}),
      Join({"BUILD", "3", "272", tid, "-", "ERROR-CODE=401 Unauthorized", "REALM=ferrowire.test",
            "NONCE=abcdef0123"}),
      Join({"BUILD", "3", "256", tid, HexOf(LongTermKey()), "XOR-RELAYED-ADDRESS=127.0.0.1 49222",
            "XOR-MAPPED-ADDRESS=127.0.0.1 50000", "LIFETIME=600"}),
      Join({"BUILD", "8", "0", tid, HexOf(LongTermKey()), "XOR-PEER-ADDRESS=192.0.2.9 0",
            "USERNAME=vxr", "REALM=ferrowire.test", "NONCE=abcdef0123"}),
  };
  const std::vector<Fields> answers = Aioice(requests);
  std::vector<TvxrBytes> built;
  for (const Fields& a : answers) {
    // Each answer is "OK" followed by the built message as hex.
    ASSERT_EQ(a.size(), 2u) << Join(a);
    ASSERT_EQ(a[0], "OK") << Join(a);
    built.push_back(HexTextToBytes(a[1]));
  }

  std::string iceUser;
  // Both callbacks are set, so one reader serves every short-term case. The ICE callback also
  // records the username it was asked about, and the key callback checks the transaction id.
  auto read = [&iceUser](const TvxrBytes& bytes) {
    auto m = std::make_unique<TvxrSTUN_Message>();
    m->OnICEValidateMessageIntegrity = [&iceUser](void*, const std::string& user, std::string& p) {
      iceUser = user;
      p = kPassword;
    };
    m->OnRequestMessageIntegrityKey = [](void*, const std::string& id, TvxrBytes& key) {
      EXPECT_EQ(id, StringOf(kTid));
      key = BytesOf(kPassword);
    };
    m->Read(bytes);
    return m;
  };

  {  // the ICE check validates through the ICE password
    auto m = read(built[0]);
    EXPECT_EQ(m->MessageIntegrity, stisMessageIntegrityValid);
    EXPECT_EQ(m->Fingerprint, stfsFingerprintValid);
    EXPECT_EQ(iceUser, "local:remote");
    EXPECT_EQ(m->Header.MessageType_Class, stmcRequest);
    EXPECT_EQ(m->Attributes.GetAttribute<TvxrSTUN_Attribute_PRIORITY>(stmaPriority)->Priority,
              2130706431u);
    EXPECT_EQ(
        HexOf(m->Attributes.GetAttribute<TvxrSTUN_Attribute_ICE_CONTROLLED>(stmaICE_Controlled)
                  ->TieBreaker),
        "ffffffffffffffff");
    EXPECT_NE(m->Attributes.GetAttribute(stmaUse_Candidate), nullptr);

    TvxrBytes changed = built[0];
    // The 20-byte header and 4-byte attribute header put the USERNAME value at offset 24, so byte
    // 30 is its seventh byte. Flipping 0x20 changes one character and must break the integrity.
    changed[30] ^= 0x20;  // inside the USERNAME
    EXPECT_EQ(read(changed)->MessageIntegrity, stisMessageIntegrityInvalid);
  }
  {
    auto m = read(built[1]);
    EXPECT_EQ(m->MessageIntegrity, stisMessageIntegrityValid);
    EXPECT_EQ(m->Fingerprint, stfsFingerprintValid);
    const auto* x = m->Attributes.GetAttribute(stmaXOR_Mapped_Address);
    EXPECT_EQ(x->Family, 2);
    EXPECT_EQ(x->Port, 34567);
    // The address comes back fully expanded, so "2001:db8:0:1::5" reads as "2001:db8:0:1:0:0:0:5".
    EXPECT_EQ(x->Address, "2001:db8:0:1:0:0:0:5");
    EXPECT_EQ(m->Attributes.GetAttribute(stmaMapped_Address)->Address, "127.0.0.1");
    EXPECT_EQ(m->Attributes.GetAttribute<TvxrSTUN_Attribute_SOFTWARE>(stmaSoftware)->Software,
              "aioice");
  }
  {
    auto m = read(built[2]);
    EXPECT_EQ(m->Header.MessageType_Class, stmcResponseError);
    EXPECT_EQ(m->Header.MessageType_Method, stmmAllocate);
    // aioice got "-" for this message, so it carries neither attribute.
    EXPECT_EQ(m->MessageIntegrity, stisNone);
    EXPECT_EQ(m->Fingerprint, stfsNone);
    const auto* e = m->Attributes.GetAttribute<TvxrSTUN_Attribute_ERROR_CODE>(stmaError_Code);
    EXPECT_EQ(e->Code, 401);
    EXPECT_EQ(e->Reason, "Unauthorized");
    EXPECT_EQ(m->Attributes.GetAttribute<TvxrSTUN_Attribute_REALM>(stmaRealm)->Realm,
              "ferrowire.test");
    EXPECT_EQ(m->Attributes.GetAttribute<TvxrSTUN_Attribute_NONCE>(stmaNonce)->Nonce, "abcdef0123");
  }
  {  // long-term: the pending request's key (MD5 of user:realm:password)
    TvxrSTUN_Message m;
    // The key is supplied directly, as for the response to a request still pending.
    m.OnRequestMessageIntegrityKey = [](void*, const std::string&, TvxrBytes& key) {
      key = LongTermKey();
    };
    m.Read(built[3]);
    EXPECT_EQ(m.MessageIntegrity, stisMessageIntegrityValid);
    EXPECT_EQ(m.Fingerprint, stfsFingerprintValid);
    EXPECT_EQ(m.Attributes.GetAttribute(stmaXOR_Relayed_Address)->Port, 49222);
    EXPECT_EQ(m.Attributes.GetAttribute(stmaXOR_Mapped_Address)->Port, 50000);
    EXPECT_EQ(m.Attributes.GetAttribute<TvxrSTUN_Attribute_LIFETIME>(stmaLifetime)->Lifetime, 600u);
  }
  {  // long-term request validated from its USERNAME, REALM and NONCE and the user's password
    TvxrSTUN_Message m;
    m.OnRequestMessageIntegrityPassword = [](void*, const std::string& user,
                                             const std::string& realm, std::string& p) {
      // Only the matching user and realm get a password. Read derives the long-term key from it,
      // so any other pair would leave the integrity unchecked or invalid.
      if (user == "vxr" && realm == "ferrowire.test") p = "plover";
    };
    m.Read(built[4]);
    EXPECT_EQ(m.MessageIntegrity, stisMessageIntegrityValid);
    EXPECT_EQ(m.Header.MessageType_Method, stmmCreatePermission);
    EXPECT_EQ(m.Attributes.GetAttribute(stmaXOR_Peer_Address)->Address, "192.0.2.9");
  }
}

}  // namespace
}  // namespace ferrowire
