// The sample messages of RFC 5769: read and validated, and written again where the sample is
// fully determined (the samples pad with blanks where we pad with zeros).

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "lib/foundation/vxrBase_Helpers.h"
#include "lib/p2p/vxrP2P_STUN_Classes.h"
#include "platform/rtl/Crypto.h"

namespace ferrowire {
namespace {

// The blanks only group the sample's hex for reading, so they are removed before conversion.
TvxrBytes Hex(std::string text)
{
  std::erase(text, ' ');
  return HexTextToBytes(text);
}

const char kShortTermPassword[] = "VOgYmcXo6WrTqBz/QlBxDz";
// The transaction ID shared by the sample request and both sample responses.
const TvxrBytes kTid = Hex("b7e7a701 bc34d686 fa87dfae");

// 2.1 Sample Request
const TvxrBytes kRequest =
    Hex("00010058 2112a442 b7e7a701 bc34d686 fa87dfae"
        "80220010 5354554e 20746573 7420636c 69656e74"  // SOFTWARE "STUN test client"
        "00240004 6e0001ff"                             // PRIORITY
        "80290008 932ff9b1 51263b36"                    // ICE-CONTROLLED
        "00060009 6576746a 3a683676 59202020"           // USERNAME "evtj:h6vY", blank fill
        "00080014 9aeaa70c bfd8cb56 781ef2b5 b2d3f249 c1b571a2"
        "80280004 e57a3bcf");

// 2.2 Sample IPv4 Response
const TvxrBytes kResponse4 =
    Hex("0101003c 2112a442 b7e7a701 bc34d686 fa87dfae"
        "8022000b 74657374 20766563 746f7220"  // SOFTWARE "test vector", blank fill
        "00200008 0001a147 e112a643"           // XOR-MAPPED-ADDRESS 192.0.2.1:32853
        "00080014 2b91f599 fd9e90c3 8c7489f9 2af9ba53 f06be7d7"
        "80280004 c07d4c96");

// 2.3 Sample IPv6 Response
const TvxrBytes kResponse6 =
    Hex("01010048 2112a442 b7e7a701 bc34d686 fa87dfae"
        "8022000b 74657374 20766563 746f7220"
        "00200014 0002a147 0113a9fa a5d3f179 bc25f4b5 bed2b9d9"
        "00080014 a382954e 4be67bf1 1784c97c 8292c275 bfe3ed41"
        "80280004 c8fb0b4c");

// 2.4 Sample Request with Long-Term Authentication
const char kLongTermUser[] =
    "\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9";
const char kLongTermNonce[] = "f//499k954d6OL34oL9FSTvy64sA";
const TvxrBytes kLongTermRequest =
    Hex("00010060 2112a442 78ad3433 c6ad72c0 29da412e"
        "00060012 e3839ee3 8388e383 aae38383 e382afe3 82b90000"
        "0015001c 662f2f34 39396b39 35346436 4f4c3334 6f4c3946 53547679 36347341"
        "0014000b 6578616d 706c652e 6f726700"
        "00080014 f6702465 6dd64a3e 02b8e071 2e85c9a2 8ca89666");

std::string HexOf(const TvxrBytes& b)
{
  return rtl::HexOf(b);
}

// Equal bytes except at the given positions.
void ExpectSameExcept(const TvxrBytes& ours, const TvxrBytes& sample, std::set<size_t> except)
{
  // Asserting the sizes first keeps the indexing below inside both buffers, and a size mismatch
  // fails once instead of byte by byte.
  ASSERT_EQ(ours.size(), sample.size());
  for (size_t i = 0; i < ours.size(); ++i) {
    if (!except.count(i)) {
      EXPECT_EQ(ours[i], sample[i]) << "byte " << i;
    }
  }
}

// Adds count consecutive positions, starting at from, to more, so calls nest to build one set. For
// example, Range(73, 3, Range(80, 20, Range(104, 4))) holds 73 to 75, 80 to 99 and 104 to 107.
std::set<size_t> Range(size_t from, size_t count, std::set<size_t> more = {})
{
  for (size_t i = 0; i < count; ++i) more.insert(from + i);
  return more;
}

TEST(StunRfc5769Test, SampleRequest)
{
  TvxrSTUN_Message m;
  std::string askedUser;
  // In a short-term check, the reader passes the USERNAME it found and receives the password,
  // which is the key itself. askedUser records which user was asked for.
  m.OnICEValidateMessageIntegrity = [&](void*, const std::string& user, std::string& p) {
    askedUser = user;
    p = kShortTermPassword;
  };
  m.Read(kRequest);
  EXPECT_EQ(m.MessageIntegrity, stisMessageIntegrityValid);
  EXPECT_EQ(m.Fingerprint, stfsFingerprintValid);
  EXPECT_EQ(askedUser, "evtj:h6vY");
  EXPECT_EQ(m.Header.MessageType_Class, stmcRequest);
  EXPECT_EQ(m.Header.MessageType_Method, stmmBinding);
  EXPECT_EQ(m.Attributes.GetAttribute<TvxrSTUN_Attribute_SOFTWARE>(stmaSoftware)->Software,
            "STUN test client");
  EXPECT_EQ(m.Attributes.GetAttribute<TvxrSTUN_Attribute_PRIORITY>(stmaPriority)->Priority,
            0x6e0001ffu);
  EXPECT_EQ(HexOf(m.Attributes.GetAttribute<TvxrSTUN_Attribute_ICE_CONTROLLED>(stmaICE_Controlled)
                      ->TieBreaker),
            "932ff9b151263b36");

  // a wrong password
  TvxrSTUN_Message wrong;
  wrong.OnICEValidateMessageIntegrity = [](void*, const std::string&, std::string& p) {
    // This differs from the right password only in its last character; even that small change to
    // the key must make the integrity invalid.
    p = "VOkJxbRl1RmTxUk/WvJxBu";
  };
  wrong.Read(kRequest);
  EXPECT_EQ(wrong.MessageIntegrity, stisMessageIntegrityInvalid);

  // written again: only the username's fill and the digests over it differ
  TvxrSTUN_Message w;
  // The class is left unset, and it must come out as a request, since the header bytes are
  // compared with the sample's.
  w.Header.MagicCookie = STUNMagicCookie;
  w.Header.MessageType_Method = stmmBinding;
  w.Header.TransactionId = kTid;
  w.Credentials = stauShortTermCredential;
  w.Fingerprint = stfsFingerprintValid;
  w.OnICERequestMessageIntegrityPassword = [](void*, TvxrSTUN_Message*, std::string& p) {
    p = kShortTermPassword;
  };
  w.Attributes.Add<TvxrSTUN_Attribute_SOFTWARE>()->Software = "STUN test client";
  w.Attributes.Add<TvxrSTUN_Attribute_PRIORITY>()->Priority = 0x6e0001ff;
  w.Attributes.Add<TvxrSTUN_Attribute_ICE_CONTROLLED>()->TieBreaker = Hex("932ff9b151263b36");
  w.Attributes.Add<TvxrSTUN_Attribute_USERNAME>()->Username = "evtj:h6vY";
  const TvxrBytes ours = w.Write();
  // The username's 9 bytes are padded to 12. The sample fills bytes 73 to 75 with blanks where
  // Write puts zeros. So the 20-byte integrity value from 80 and the 4-byte fingerprint value from
  // 104, both computed over those bytes, differ too.
  ExpectSameExcept(ours, kRequest, Range(73, 3, Range(80, 20, Range(104, 4))));
  TvxrSTUN_Message back;
  // The reader's password callback is reused, so the rewritten request is checked with the same
  // password.
  back.OnICEValidateMessageIntegrity = m.OnICEValidateMessageIntegrity;
  back.Read(ours);
  EXPECT_EQ(back.MessageIntegrity, stisMessageIntegrityValid);
  EXPECT_EQ(back.Fingerprint, stfsFingerprintValid);
}

TEST(StunRfc5769Test, SampleResponses)
{
  struct Case {
    const char* Name;
    const TvxrBytes& Sample;
    uint16_t Family;
    const char* Address;
  };
  for (const Case& c : {Case{"IPv4", kResponse4, 1, "192.0.2.1"},
                        Case{"IPv6", kResponse6, 2, "2001:db8:1234:5678:11:2233:4455:6677"}}) {
    SCOPED_TRACE(c.Name);
    TvxrSTUN_Message m;
    // For a response, the key is looked up by transaction ID, passed as the ID's bytes in a
    // string. With short-term credentials, the key is the password's bytes.
    m.OnRequestMessageIntegrityKey = [](void*, const std::string& id, TvxrBytes& key) {
      EXPECT_EQ(id, StringOf(kTid));
      key = BytesOf(kShortTermPassword);
    };
    m.Read(c.Sample);
    EXPECT_EQ(m.MessageIntegrity, stisMessageIntegrityValid);
    EXPECT_EQ(m.Fingerprint, stfsFingerprintValid);
    EXPECT_EQ(m.Header.MessageType_Class, stmcResponseSuccess);
    EXPECT_EQ(m.Attributes.GetAttribute<TvxrSTUN_Attribute_SOFTWARE>(stmaSoftware)->Software,
              "test vector");
    const auto* mapped = m.Attributes.GetAttribute(stmaXOR_Mapped_Address);
    ASSERT_NE(mapped, nullptr);
    EXPECT_EQ(mapped->Family, c.Family);
    EXPECT_EQ(mapped->Port, 32853);
    EXPECT_EQ(mapped->Address, c.Address);

    TvxrSTUN_Message w;
    w.Header.MagicCookie = STUNMagicCookie;
    w.Header.MessageType_Class = stmcResponseSuccess;
    w.Header.MessageType_Method = stmmBinding;
    w.Header.TransactionId = kTid;
    w.Credentials = stauShortTermCredential;
    w.Fingerprint = stfsFingerprintValid;
    w.OnICERequestMessageIntegrityPassword = [](void*, TvxrSTUN_Message*, std::string& p) {
      p = kShortTermPassword;
    };
    w.Attributes.Add<TvxrSTUN_Attribute_SOFTWARE>()->Software = "test vector";
    auto* x = w.Attributes.Add<TvxrSTUN_Attribute_XOR_MAPPED_ADDRESS>();
    // The transaction ID is given because an IPv6 address is XORed with the magic cookie and the
    // transaction ID.
    x->Family = c.Family, x->Port = 32853, x->Address = c.Address, x->TransactionId = kTid;
    const TvxrBytes ours = w.Write();
    // The message ends with an 8-byte FINGERPRINT attribute, and the 20-byte integrity value sits
    // right before it, starting 28 bytes before the end.
    const size_t integrity = c.Sample.size() - 8 - 20;
    // The SOFTWARE value "test vector" is 11 bytes, at offsets 24 to 34 after the 20-byte header
    // and the 4-byte attribute header. So offset 35 is its single fill byte, blank in the sample
    // and zero here. The integrity and fingerprint values cover that byte and differ along with
    // it.
    ExpectSameExcept(ours, c.Sample, Range(35, 1, Range(integrity, 20, Range(ours.size() - 4, 4))));
    TvxrSTUN_Message back;
    back.OnRequestMessageIntegrityKey = m.OnRequestMessageIntegrityKey;
    back.Read(ours);
    EXPECT_EQ(back.MessageIntegrity, stisMessageIntegrityValid);
  }
}

TEST(StunRfc5769Test, SampleLongTermRequest)
{
  TvxrSTUN_Message m;
  m.OnRequestMessageIntegrityPassword = [](void*, const std::string& user, const std::string& realm,
                                           std::string& p) {
    // For long-term credentials, the password callback receives the USERNAME and REALM read from
    // the message.
    EXPECT_EQ(user, kLongTermUser);
    EXPECT_EQ(realm, "example.org");
    p = "TheMatrIX";
  };
  m.Read(kLongTermRequest);
  EXPECT_EQ(m.MessageIntegrity, stisMessageIntegrityValid);
  // The sample ends with MESSAGE-INTEGRITY and has no FINGERPRINT, so none is reported.
  EXPECT_EQ(m.Fingerprint, stfsNone);
  EXPECT_EQ(m.Attributes.GetAttribute<TvxrSTUN_Attribute_NONCE>(stmaNonce)->Nonce, kLongTermNonce);

  // fully determined: written byte for byte
  TvxrSTUN_Message w;
  w.Header.MagicCookie = STUNMagicCookie;
  w.Header.MessageType_Method = stmmBinding;
  w.Header.TransactionId = Hex("78ad3433 c6ad72c0 29da412e");
  w.Credentials = stauLongTermCredential;
  // No Fingerprint is requested, so the output can end with the integrity attribute as the sample
  // does.
  w.MessageIntegrity = stisMessageIntegrityValid;
  w.Username = kLongTermUser;
  w.Realm = "example.org";
  w.Password = "TheMatrIX";
  // The attributes are added in the sample's order, because the whole message is compared and any
  // other order fails.
  w.Attributes.Add<TvxrSTUN_Attribute_USERNAME>()->Username = kLongTermUser;
  w.Attributes.Add<TvxrSTUN_Attribute_NONCE>()->Nonce = kLongTermNonce;
  w.Attributes.Add<TvxrSTUN_Attribute_REALM>()->Realm = "example.org";
  // Comparing hex text makes a failure show both messages in full.
  EXPECT_EQ(HexOf(w.Write()), HexOf(kLongTermRequest));
}

}  // namespace
}  // namespace ferrowire
