/*
 * Checks the STUN attribute and message classes by building values, writing them to wire bytes and
 * reading them back. Helpers build raw datagrams: Message makes a header with kTid,
 * SignAndFingerprint appends a MESSAGE-INTEGRITY and a FINGERPRINT by hand, and ReadOne parses one
 * attribute placed after a header. The attribute tests cover the type-code and class tables, exact
 * layouts, short or odd values and classes that have no layout. The message tests build through
 * NewMessage and Write, then read through ReadWith, whose handlers supply keys or passwords. They
 * check integrity and fingerprint states, attribute order, dropped trailing attributes and
 * malformed or cut datagrams.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/foundation/vxrBase_Helpers.h"
#include "lib/p2p/vxrP2P_STUN_Classes.h"
#include "platform/rtl/Crypto.h"

namespace ferrowire {

// Readable failure messages for the one-byte enumerations.
void PrintTo(TvxrStunMessageIntegrityState v, std::ostream* os)
{
  *os << int{v};
}
void PrintTo(TvxrStunFingerprintState v, std::ostream* os)
{
  *os << int{v};
}
void PrintTo(TvxrStunMessageAttribute v, std::ostream* os)
{
  *os << int{v};
}

namespace {

// Bytes from hexadecimal text; blanks are ignored.
TvxrBytes Hex(std::string text)
{
  // Blanks only group the digits for the reader; removing them first leaves HexTextToBytes one
  // continuous digit string, so "b7e7a701 bc34d686" becomes 16 digits, or 8 bytes.
  std::erase(text, ' ');
  return HexTextToBytes(text);
}

std::string HexOf(const TvxrBytes& b)
{
  return rtl::HexOf(b);
}

// Twelve bytes, the size of a STUN transaction id; Message puts it in every hand-built header and
// NewMessage in every built message, so XOR-encoded values and integrity checks see the same id on
// both sides.
const TvxrBytes kTid = Hex("b7e7a701 bc34d686 fa87dfae");

// A header with kTid and the given length, followed by body.
TvxrBytes Message(uint16_t type, const TvxrBytes& body, int length = -1)
{
  TvxrBytes out;
  AppendUInt16BE(type, out);
  // A negative length means the true body size; a non-negative one is written as given even when
  // it disagrees with the body, which lets BadInput announce a length of 400 beyond the datagram.
  AppendUInt16BE(static_cast<uint16_t>(length < 0 ? body.size() : length), out);
  // Type, length, cookie and the 12-byte id together make the 20-byte header that STUNHeaderSize
  // skips.
  AppendUInt32BE(STUNMagicCookie, out);
  AppendBytes(kTid, out);
  AppendBytes(body, out);
  return out;
}

// Reads one attribute placed right after a header carrying kTid.
template <class T>
std::unique_ptr<T> ReadOne(const TvxrBytes& attribute)
{
  // The attribute is parsed inside a full Binding request (type 0x0001) so that Read sees the
  // header, cookie and kTid included, and the offset starts just past those 20 bytes.
  const TvxrBytes bytes = Message(0x0001, attribute);
  auto a = std::make_unique<T>();
  size_t offset = STUNHeaderSize;
  a->Read(bytes, offset);
  // Read must advance the offset past the value and its fill bytes: a 5-byte value takes 4 + 8 =
  // 12 bytes and ends exactly at the end of the message.
  EXPECT_EQ(offset, bytes.size());
  return a;
}

// Signs bytes the standard way (RFC 5389 section 15.4) with any key, even an empty one:
// appends MESSAGE-INTEGRITY with the length fixed up, then FINGERPRINT.
TvxrBytes SignAndFingerprint(TvxrBytes bytes, const TvxrBytes& key)
{
  // Writes the header length as the body so far plus the bytes still to be appended; only the low
  // 16 bits are stored, which the short test messages never exceed.
  auto setLength = [&](size_t extra) {
    const size_t length = bytes.size() - STUNHeaderSize + extra;
    bytes[2] = static_cast<uint8_t>(length >> 8);
    bytes[3] = static_cast<uint8_t>(length);
  };
  // The header must already count the 24-byte MESSAGE-INTEGRITY when its HMAC is taken; an 8-byte
  // body gives a length of 8 + 24 = 32 here.
  setLength(24);
  // HMAC-SHA1 over everything so far, header included; an empty key is passed on as it is, which
  // EmptyKeyNeverValidates depends on.
  const TvxrBytes mac = rtl::Hmac(rtl::HashKind::SHA1, key, bytes);
  AppendBytes(Hex("00080014"), bytes);
  AppendBytes(mac, bytes);
  // Then the length is raised to cover the 8-byte FINGERPRINT as well (40 in the example above)
  // before the CRC is taken over all bytes so far.
  setLength(8);
  // The CRC is XORed with STUNFingerprintXOR, as the FINGERPRINT value is defined, and appended
  // big-endian after its type and length.
  const uint32_t crc = CRC32(bytes) ^ STUNFingerprintXOR;
  AppendBytes(Hex("80280004"), bytes);
  AppendUInt32BE(crc, bytes);
  return bytes;
}

TEST(StunAttributesTest, TypeCodeAndClassMapsAgree)
{
  // Indexed by enumeration ordinal: entry i is the wire code of ordinal i, so this array fixes the
  // order of TvxrStunMessageAttribute, with ordinal 0, the None entry, at code 0.
  // StunMessageAttributeCount sizes it, and the compiler rejects more initializers than that.
  const uint16_t codes[StunMessageAttributeCount] = {
      0x0000, 0x0001, 0x0020, 0x0006, 0x0008, 0x8028, 0x0009, 0x0014, 0x0015, 0x000A, 0x8022,
      0x8023, 0x0003, 0x0027, 0x0026, 0x8027, 0x802B, 0x802C, 0x0004, 0x0005, 0x001C, 0x001D,
      0x001E, 0x8002, 0x8003, 0x000C, 0x000D, 0x0012, 0x0013, 0x0016, 0x0017, 0x0018, 0x0019,
      0x001A, 0x0022, 0x8000, 0x8001, 0x8004, 0x0024, 0x0025, 0x8029, 0x802A};
  for (int i = 0; i < StunMessageAttributeCount; ++i) {
    const auto type = static_cast<TvxrStunMessageAttribute>(i);
    EXPECT_EQ(AttributeTypeToCode(type), codes[i]) << i;
    // The reverse map is checked from ordinal 1 on; code 0 is checked on its own below and must
    // give None.
    if (i > 0) {
      EXPECT_EQ(AttributeTypeFromCode(codes[i]), type) << i;
    }
    // AttributeClassOf yields a factory; calling it makes a fresh attribute whose own
    // AttributeType must equal the ordinal it was looked up by.
    EXPECT_EQ(AttributeClassOf(type)()->AttributeType, type) << i;
  }
  // Codes absent from the table map to stmaMapped_None rather than raising, and so does the None
  // code itself.
  EXPECT_EQ(AttributeTypeFromCode(0x7FFF), stmaMapped_None);
  EXPECT_EQ(AttributeTypeFromCode(0x0000), stmaMapped_None);
  EXPECT_NE(dynamic_cast<TvxrSTUN_Attribute_None*>(AttributeClassOf(stmaMapped_None)().get()),
            nullptr);
  // the derived classes read with their parent's layout
  EXPECT_NE(dynamic_cast<TvxrSTUN_Attribute_MAPPED_ADDRESS*>(
                AttributeClassOf(stmaPassword_Algorithms)().get()),
            nullptr);
  // A non-null cast shows that the factory for XOR-RELAYED-ADDRESS makes a class derived from
  // XOR-MAPPED-ADDRESS, and that the one for ICE-CONTROLLED makes a class derived from
  // ICE_CONTROL_BASE, so each reads with its parent's layout.
  EXPECT_NE(dynamic_cast<TvxrSTUN_Attribute_XOR_MAPPED_ADDRESS*>(
                AttributeClassOf(stmaXOR_Relayed_Address)().get()),
            nullptr);
  EXPECT_NE(dynamic_cast<TvxrSTUN_Attribute_ICE_CONTROL_BASE*>(
                AttributeClassOf(stmaICE_Controlled)().get()),
            nullptr);
}

// Each case: an attribute as built, its exact wire bytes, and a check of the same attribute
// read back from those bytes.
TEST(StunAttributesTest, LayoutsWriteAndReadBack)
{
  struct Case {
    const char* Name;
    std::function<std::unique_ptr<TvxrSTUN_Attribute>()> Build;
    const char* Wire;
    std::function<void(TvxrSTUN_Attribute&)> Check;
  };
  const Case cases[] = {
      {"XOR-MAPPED-ADDRESS v4",
       [] {
         auto a = std::make_unique<TvxrSTUN_Attribute_XOR_MAPPED_ADDRESS>();
         a->Family = 1, a->Port = 32853, a->Address = "192.0.2.1";
         return a;
       },
       "00200008 0001a147 e112a643",
       [](TvxrSTUN_Attribute& a) {
         EXPECT_EQ(a.Family, 1);
         EXPECT_EQ(a.Port, 32853);
         EXPECT_EQ(a.Address, "192.0.2.1");
       }},
      {"XOR-PEER-ADDRESS v6",
       [] {
         auto a = std::make_unique<TvxrSTUN_Attribute_XOR_PEER_ADDRESS>();
         a->Family = 2, a->Port = 32853, a->Address = "2001:db8:1234:5678:11:2233:4455:6677";
         // An IPv6 address is XORed with the cookie followed by the transaction id, so the built
         // attribute is given kTid, and the header that Message builds for the read carries the
         // same kTid.
         a->TransactionId = kTid;
         return a;
       },
       "00120014 0002a147 0113a9fa a5d3f179 bc25f4b5 bed2b9d9",
       [](TvxrSTUN_Attribute& a) {
         EXPECT_EQ(a.AttributeType, stmaXOR_Peer_Address);
         EXPECT_EQ(a.Address, "2001:db8:1234:5678:11:2233:4455:6677");
         TvxrBytes back;  // the groups convert back to the same bytes
         IPv6TextToBytes(a.Address, 0, {}, back);
         EXPECT_EQ(HexOf(back), "20010db8123456780011223344556677");
       }},
      {"MAPPED-ADDRESS v6",
       [] {
         auto a = std::make_unique<TvxrSTUN_Attribute_MAPPED_ADDRESS>();
         // MAPPED-ADDRESS is written without XOR, so fe80::1 appears as its plain 16 bytes and
         // port 3478 as 0d96; the text read back spells out every group, with no :: shortening.
         a->Family = 2, a->Port = 3478, a->Address = "fe80::1";
         return a;
       },
       "00010014 00020d96 fe800000 00000000 00000000 00000001",
       [](TvxrSTUN_Attribute& a) {
         EXPECT_EQ(a.Port, 3478);
         EXPECT_EQ(a.Address, "fe80:0:0:0:0:0:0:1");
       }},
      {"ALTERNATE-SERVER",
       [] {
         auto a = std::make_unique<TvxrSTUN_Attribute_ALTERNATE_SERVER>();
         a->Family = 1, a->Port = 3479, a->Address = "127.0.0.1";
         return a;
       },
       "80230008 00010d97 7f000001",
       [](TvxrSTUN_Attribute& a) { EXPECT_EQ(a.Address, "127.0.0.1"); }},
      {"ERROR-CODE 487",
       [] {
         auto a = std::make_unique<TvxrSTUN_Attribute_ERROR_CODE>();
         // Class 4 and number 87 are written as 04 57; the length 0x11 is 4 plus the 13 reason
         // bytes, and three zero bytes fill the value to 20.
         a->Code = 487, a->Reason = "Role Conflict";
         return a;
       },
       "00090011 00000457 526f6c65 20436f6e 666c6963 74000000",
       [](TvxrSTUN_Attribute& a) {
         auto& e = dynamic_cast<TvxrSTUN_Attribute_ERROR_CODE&>(a);
         EXPECT_EQ(e.Code, 487);
         EXPECT_EQ(e.Reason, "Role Conflict");
       }},
      {"ERROR-CODE without reason",
       [] {
         auto a = std::make_unique<TvxrSTUN_Attribute_ERROR_CODE>();
         // With no reason the value is 4 bytes; class 4 and number 1 go out as 04 01.
         a->Code = 401;
         return a;
       },
       "00090004 00000401",
       [](TvxrSTUN_Attribute& a) {
         auto& e = dynamic_cast<TvxrSTUN_Attribute_ERROR_CODE&>(a);
         EXPECT_EQ(e.Code, 401);
         EXPECT_EQ(e.Reason, "");
       }},
      {"ADDRESS-ERROR-CODE",
       [] {
         auto a = std::make_unique<TvxrSTUN_Attribute_ADDRESS_ERROR_CODE>();
         // This layout starts with the family byte (02) and a zero byte instead of two zero bytes;
         // code 440 is class 4 with number 0x28 = 40, and the 4-byte reason needs no fill.
         a->Family = 2, a->Code = 440, a->Reason = "Nope";
         return a;
       },
       "80010008 02000428 4e6f7065",
       [](TvxrSTUN_Attribute& a) {
         auto& e = dynamic_cast<TvxrSTUN_Attribute_ADDRESS_ERROR_CODE&>(a);
         EXPECT_EQ(e.Family, 2);
         EXPECT_EQ(e.Code, 440);
         EXPECT_EQ(e.Reason, "Nope");
       }},
      {"UNKNOWN-ATTRIBUTES in ordinal order",
       [] {
         auto a = std::make_unique<TvxrSTUN_Attribute_UNKNOWN_ATTRIBUTES>();
         // Added as FINGERPRINT then XOR-MAPPED-ADDRESS, but written in ordinal order.
         // XOR-MAPPED-ADDRESS is ordinal 2 with code 0020 and FINGERPRINT is ordinal 5 with code
         // 8028, so 0020 comes first and reads back first.
         a->UnknownAttributes = {stmaFingerprint, stmaXOR_Mapped_Address};
         return a;
       },
       "000a0004 00208028",
       [](TvxrSTUN_Attribute& a) {
         EXPECT_EQ(dynamic_cast<TvxrSTUN_Attribute_UNKNOWN_ATTRIBUTES&>(a).UnknownAttributes,
                   (TvxrStunMessageAttributes{stmaXOR_Mapped_Address, stmaFingerprint}));
       }},
      {"EVEN-PORT",
       [] {
         auto a = std::make_unique<TvxrSTUN_Attribute_EVEN_PORT>();
         // A one-byte value with its top bit set (80), then three fill bytes; the header length
         // stays 1.
         a->Even = true;
         return a;
       },
       "00180001 80000000",
       [](TvxrSTUN_Attribute& a) {
         EXPECT_TRUE(dynamic_cast<TvxrSTUN_Attribute_EVEN_PORT&>(a).Even);
       }},
      {"CHANNEL-NUMBER",
       [] {
         auto a = std::make_unique<TvxrSTUN_Attribute_CHANNEL_NUMBER>();
         // The channel takes the first two value bytes and two zero bytes follow, so the value
         // length is 4.
         a->Channel = 0x4001;
         return a;
       },
       "000c0004 40010000",
       [](TvxrSTUN_Attribute& a) {
         EXPECT_EQ(dynamic_cast<TvxrSTUN_Attribute_CHANNEL_NUMBER&>(a).Channel, 0x4001);
       }},
      {"LIFETIME",
       [] {
         auto a = std::make_unique<TvxrSTUN_Attribute_LIFETIME>();
         // 600 is 0x258, written as a 32-bit big-endian word.
         a->Lifetime = 600;
         return a;
       },
       "000d0004 00000258",
       [](TvxrSTUN_Attribute& a) {
         EXPECT_EQ(dynamic_cast<TvxrSTUN_Attribute_LIFETIME&>(a).Lifetime, 600u);
       }},
      {"REQUESTED-TRANSPORT",
       [] { return std::make_unique<TvxrSTUN_Attribute_REQUESTED_TRANSPORT>(); },
       "00190004 11000000",
       [](TvxrSTUN_Attribute& a) {
         // Built with no field set, so protocol 17 (0x11 on the wire, then three zero bytes) is
         // the class's own default.
         EXPECT_EQ(dynamic_cast<TvxrSTUN_Attribute_REQUESTED_TRANSPORT&>(a).Protocol, 17);
       }},
      {"ADDITIONAL-ADDRESS-FAMILY",
       [] {
         auto a = std::make_unique<TvxrSTUN_Attribute_ADDITIONAL_ADDRESS_FAMILY>();
         a->Family = 2;
         return a;
       },
       "80000004 02000000",
       [](TvxrSTUN_Attribute& a) {
         // Read as ADDITIONAL-ADDRESS-FAMILY but cast to the REQUESTED-ADDRESS-FAMILY class: the
         // reading class derives from it, or the reference cast would throw std::bad_cast.
         EXPECT_EQ(dynamic_cast<TvxrSTUN_Attribute_REQUESTED_ADDRESS_FAMILY&>(a).Family, 2);
       }},
      {"RESERVATION-TOKEN",
       [] {
         auto a = std::make_unique<TvxrSTUN_Attribute_RESERVATION_TOKEN>();
         a->Token = Hex("0102030405060708");
         return a;
       },
       "00220008 01020304 05060708",
       [](TvxrSTUN_Attribute& a) {
         EXPECT_EQ(HexOf(dynamic_cast<TvxrSTUN_Attribute_RESERVATION_TOKEN&>(a).Token),
                   "0102030405060708");
       }},
      {"ICMP",
       [] {
         auto a = std::make_unique<TvxrSTUN_Attribute_ICMP>();
         // Two leading zero bytes, then type 3 and code 1, then the 32-bit error data;
         // ReadingEdgeCases shows that non-zero leading bytes are rejected on read.
         a->ICMPType = 3, a->ICMPCode = 1, a->ErrorData = 0x01020304;
         return a;
       },
       "80040008 00000301 01020304",
       [](TvxrSTUN_Attribute& a) {
         auto& i = dynamic_cast<TvxrSTUN_Attribute_ICMP&>(a);
         EXPECT_EQ(i.ICMPType, 3);
         EXPECT_EQ(i.ICMPCode, 1);
         EXPECT_EQ(i.ErrorData, 0x01020304u);
       }},
      {"PRIORITY",
       [] {
         auto a = std::make_unique<TvxrSTUN_Attribute_PRIORITY>();
         a->Priority = 0x6e0001ff;
         return a;
       },
       "00240004 6e0001ff",
       [](TvxrSTUN_Attribute& a) {
         EXPECT_EQ(dynamic_cast<TvxrSTUN_Attribute_PRIORITY&>(a).Priority, 0x6e0001ffu);
       }},
      {"USE-CANDIDATE", [] { return std::make_unique<TvxrSTUN_Attribute_USE_CANDIDATE>(); },
       "00250000", [](TvxrSTUN_Attribute&) {}},
      {"CHANGE-REQUEST written empty",
       [] { return std::make_unique<TvxrSTUN_Attribute_CHANGE_REQUEST>(); }, "00030000",
       [](TvxrSTUN_Attribute&) {}},
      {"ICE-CONTROLLING",
       [] {
         auto a = std::make_unique<TvxrSTUN_Attribute_ICE_CONTROLLING>();
         // The tie-breaker is exactly 8 bytes, so no fill follows it.
         a->TieBreaker = Hex("932ff9b151263b36");
         return a;
       },
       "802a0008 932ff9b1 51263b36",
       [](TvxrSTUN_Attribute& a) {
         // Checked through ICE_CONTROL_BASE, from which the ICE-CONTROLLING reader derives as well
         // as the ICE-CONTROLLED one.
         EXPECT_EQ(HexOf(dynamic_cast<TvxrSTUN_Attribute_ICE_CONTROL_BASE&>(a).TieBreaker),
                   "932ff9b151263b36");
       }},
      {"DATA padded",
       [] {
         auto a = std::make_unique<TvxrSTUN_Attribute_DATA>();
         // Five bytes: the header length says 5 while three zero bytes fill the value to 8, so
         // GetPaddedLength is 8 and the wire is 12 bytes.
         a->Data = Hex("0102030405");
         return a;
       },
       "00130005 01020304 05000000",
       [](TvxrSTUN_Attribute& a) {
         EXPECT_EQ(HexOf(dynamic_cast<TvxrSTUN_Attribute_DATA&>(a).Data), "0102030405");
       }},
      {"USERNAME UTF-8",
       [] {
         auto a = std::make_unique<TvxrSTUN_Attribute_USERNAME>();
         // Three UTF-8 bytes plus ":x" make five bytes; the length counts bytes, not characters.
         a->Username = "\xe3\x83\x9e:x";
         return a;
       },
       "00060005 e3839e3a 78000000",
       [](TvxrSTUN_Attribute& a) {
         EXPECT_EQ(dynamic_cast<TvxrSTUN_Attribute_USERNAME&>(a).Username, "\xe3\x83\x9e:x");
       }},
      {"ALTERNATE-DOMAIN",
       [] {
         auto a = std::make_unique<TvxrSTUN_Attribute_ALTERNATE_DOMAIN>();
         // Eleven bytes, so the length is 0x0b and one fill byte follows.
         a->Domain = "example.org";
         return a;
       },
       "8003000b 6578616d 706c652e 6f726700",
       [](TvxrSTUN_Attribute& a) {
         EXPECT_EQ(dynamic_cast<TvxrSTUN_Attribute_ALTERNATE_DOMAIN&>(a).Domain, "example.org");
       }},
      {"PASSWORD-ALGORITHMS with the address layout",
       [] {
         auto a = std::make_unique<TvxrSTUN_Attribute_PASSWORD_ALGORITHMS>();
         a->Family = 1, a->Port = 0, a->Address = "0.0.0.1";
         return a;
       },
       "80020008 00010000 00000001",
       [](TvxrSTUN_Attribute& a) { EXPECT_EQ(a.Address, "0.0.0.1"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto built = c.Build();
    // Write returns the attribute's type and length words, its value and the fill.
    const TvxrBytes wire = built->Write();
    EXPECT_EQ(HexOf(wire), HexOf(Hex(c.Wire)));
    // GetPaddedLength counts only the value with its fill; the 4 extra bytes are the type and
    // length words.
    EXPECT_EQ(built->GetPaddedLength() + 4, wire.size());
    // The reader comes from the class table, not from the built object's class, so the table's
    // choice must read the same layout.
    auto read = AttributeClassOf(built->AttributeType)();
    // Read takes a whole message and an offset, so the wire is wrapped in a Binding request that
    // carries kTid.
    const TvxrBytes bytes = Message(0x0001, wire);
    size_t offset = STUNHeaderSize;
    read->Read(bytes, offset);
    // The read must consume the fill bytes too and end at the end of the message.
    EXPECT_EQ(offset, bytes.size());
    EXPECT_EQ(read->AttributeType, built->AttributeType);
    c.Check(*read);
  }
}

TEST(StunAttributesTest, ReadingEdgeCases)
{
  // EVEN-PORT looks only at the R bit
  EXPECT_FALSE(ReadOne<TvxrSTUN_Attribute_EVEN_PORT>(Hex("00180001 7f000000"))->Even);
  // Only the top bit counts: 7f has every other bit set and still reads false, while ff reads
  // true.
  EXPECT_TRUE(ReadOne<TvxrSTUN_Attribute_EVEN_PORT>(Hex("00180001 ff000000"))->Even);
  // UNKNOWN-ATTRIBUTES codes outside the table become stmaMapped_None
  EXPECT_EQ(
      ReadOne<TvxrSTUN_Attribute_UNKNOWN_ATTRIBUTES>(Hex("000a0004 80287fff"))->UnknownAttributes,
      (TvxrStunMessageAttributes{stmaFingerprint, stmaMapped_None}));
  // the whole number byte counts
  EXPECT_EQ(ReadOne<TvxrSTUN_Attribute_ERROR_CODE>(Hex("00090004 000004ff"))->Code, 655);
  // The code is class times 100 plus number. In 000004ff the number byte is not capped at 99, so 4
  // * 100 + 255 = 655. A class byte of fc reads as class 4 because only its low three bits count,
  // giving 401.
  EXPECT_EQ(ReadOne<TvxrSTUN_Attribute_ERROR_CODE>(Hex("00090004 0000fc01"))->Code, 401);
  // a reason some servers end with a C terminator reads without it
  EXPECT_EQ(
      ReadOne<TvxrSTUN_Attribute_ERROR_CODE>(Hex("0009000d 00000425 4d69736d 61746368 00000000"))
          ->Reason,
      "Mismatch");
  // A length of 8 leaves two reason bytes and then two zero bytes inside the value; the zeros are
  // dropped, as the single one ending the 9 reason bytes is in the ERROR-CODE case above.
  EXPECT_EQ(
      ReadOne<TvxrSTUN_Attribute_ADDRESS_ERROR_CODE>(Hex("80010008 01000428 4e6f0000"))->Reason,
      "No");
  // ICMP with non-zero leading bytes
  try {
    // The second value byte is 01 where zero is required, so Read throws the library's Exception
    // with this text; reaching the next line means nothing was thrown.
    ReadOne<TvxrSTUN_Attribute_ICMP>(Hex("80040008 00010301 01020304"));
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Invalid Attribute: ICMP Format");
  }
}

// Values shorter than their layout: nothing beyond the value is read and what cannot be filled
// keeps its default.
TEST(StunAttributesTest, ShortValuesStayWithinTheirBounds)
{
  // family 2 announces 16 address bytes; only 4 follow (and the next attribute's bytes must
  // not be taken for them)
  const TvxrBytes bytes = Message(0x0101, Hex("80020008 00020000 00010000  80220004 41424344"));
  // PRIORITY-like framing of PASSWORD-ALGORITHMS with length 8: family word 0002, port 0000 and
  // four address bytes. The 16 bytes an IPv6 address needs would run into the SOFTWARE attribute
  // that follows.
  TvxrSTUN_Message m;
  m.Read(bytes);
  // Both attributes come back: the short one neither swallows the next one nor ends the read.
  ASSERT_EQ(m.Attributes.Count(), 2u);
  EXPECT_EQ(m.Attributes[0]->AttributeType, stmaPassword_Algorithms);
  EXPECT_EQ(m.Attributes[0]->Family, 2);
  // With too few address bytes the address stays empty instead of being built from part of an
  // address.
  EXPECT_EQ(m.Attributes[0]->Address, "");
  EXPECT_EQ(m.Attributes.GetAttribute<TvxrSTUN_Attribute_SOFTWARE>(stmaSoftware)->Software, "ABCD");

  // Length 2 holds only the first word of the layout; the port and address are absent.
  EXPECT_EQ(ReadOne<TvxrSTUN_Attribute_XOR_MAPPED_ADDRESS>(Hex("00200002 00010000"))->Address, "");
  // Length 6 holds family 1, the port and only two of the four IPv4 address bytes.
  EXPECT_EQ(
      ReadOne<TvxrSTUN_Attribute_XOR_MAPPED_ADDRESS>(Hex("00200006 0001a147 e112 0000"))->Address,
      "");
  // Each value below is shorter than its field, so the field keeps its default: zero priority, an
  // 8-byte zero tie-breaker, code 0 for a 3-byte ERROR-CODE and false for an empty EVEN-PORT.
  EXPECT_EQ(ReadOne<TvxrSTUN_Attribute_PRIORITY>(Hex("00240002 01020000"))->Priority, 0u);
  EXPECT_EQ(HexOf(ReadOne<TvxrSTUN_Attribute_ICE_CONTROLLED>(Hex("80290004 01020304"))->TieBreaker),
            "0000000000000000");
  EXPECT_EQ(ReadOne<TvxrSTUN_Attribute_ERROR_CODE>(Hex("00090003 00000400"))->Code, 0);
  EXPECT_FALSE(ReadOne<TvxrSTUN_Attribute_EVEN_PORT>(Hex("00180000"))->Even);
}

TEST(StunAttributesTest, AttributesWithoutLayoutRaise)
{
  // These classes have no write layout, and each Write must throw Exception with the text Abstract
  // Error.
  const std::unique_ptr<TvxrSTUN_Attribute> noWriter[] = {
      std::make_unique<TvxrSTUN_Attribute_None>(),
      std::make_unique<TvxrSTUN_Attribute_DONT_FRAGMENT>(),
      std::make_unique<TvxrSTUN_Attribute_PASSWORD_ALGORITHM>(),
      std::make_unique<TvxrSTUN_Attribute_USERHASH>()};
  for (const auto& a : noWriter) {
    try {
      a->Write();
      // Reached only if Write returned; the attribute type is printed to name the class that
      // failed.
      ADD_FAILURE() << a->AttributeType;
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "Abstract Error");
    }
  }
  // an address text that does not convert for its family
  TvxrSTUN_Attribute_XOR_MAPPED_ADDRESS bad;
  bad.Family = 1;
  bad.Address = "2001:db8::1";
  // Family 1 with IPv6 text cannot be converted, and the conversion error from rtl passes out of
  // Write unchanged.
  EXPECT_THROW(bad.Write(), rtl::ConversionError);
  bad.Family = 3;  // other families carry no address
  // For family 3 only the family word and the XORed port word 2112 are written, so the value
  // length is 4 with no address bytes.
  EXPECT_EQ(rtl::HexOf(bad.Write()), "002000040003" + rtl::HexOf(TvxrBytes{0x21, 0x12}));
  // DONT-FRAGMENT is read (empty)
  EXPECT_EQ(ReadOne<TvxrSTUN_Attribute_DONT_FRAGMENT>(Hex("001a0000"))->AttributeLength, 0);
}

TEST(StunAttributesTest, ErrorTable)
{
  uint16_t code = 0;
  std::string reason;
  // GetErrorCodeAndReason maps a table index to a code and a reason through its two output
  // arguments.
  GetErrorCodeAndReason(13, code, reason);
  EXPECT_EQ(code, 487);
  EXPECT_EQ(reason, "Role Conflict");
  GetErrorCodeAndReason(1, code, reason);
  EXPECT_EQ(code, 401);
  EXPECT_EQ(reason, "Unauthorized");
  GetErrorCodeAndReason(12, code, reason);
  EXPECT_EQ(code, 508);
  EXPECT_EQ(reason, "Insufficient Capacity");
  // Indices outside the table, below or above it, give the same values as index 12.
  for (int outside : {-1, 14}) {
    GetErrorCodeAndReason(outside, code, reason);
    EXPECT_EQ(code, 508);
    EXPECT_EQ(reason, "Insufficient Capacity");
  }
}

// ---------------------------------------------------------------------------------------------
// Messages

class StunMessageTest : public ::testing::Test {
 protected:
  // A built message with kTid.
  static std::unique_ptr<TvxrSTUN_Message> NewMessage(TvxrStunMessageClass cls,
                                                      TvxrStunMessageMethod method)
  {
    // Cookie, class, method and kTid are set by hand; Write builds the header from these fields.
    auto m = std::make_unique<TvxrSTUN_Message>();
    m->Header.MagicCookie = STUNMagicCookie;
    m->Header.MessageType_Class = cls;
    m->Header.MessageType_Method = method;
    m->Header.TransactionId = kTid;
    return m;
  }

  // A read message with the key events answering from the given texts (empty = no answer).
  static std::unique_ptr<TvxrSTUN_Message> ReadWith(const TvxrBytes& bytes, const std::string& key,
                                                    bool byTransaction = true)
  {
    auto m = std::make_unique<TvxrSTUN_Message>();
    // Without the transaction handler Read must find the key on the password path, which
    // byTransaction = false exercises.
    if (byTransaction) {
      // Answers every transaction id with the key text as raw bytes; an empty text gives an empty
      // key.
      m->OnRequestMessageIntegrityKey = [key](void*, const std::string&, TvxrBytes& k) {
        k = BytesOf(key);
      };
    }
    // The ICE handler returns the text as the password, whatever user it is asked about.
    m->OnICEValidateMessageIntegrity = [key](void*, const std::string&, std::string& p) {
      p = key;
    };
    // The long-term handler answers the same text and ignores both the user and the realm.
    m->OnRequestMessageIntegrityPassword = [key](void*, const std::string&, const std::string&,
                                                 std::string& p) { p = key; };
    m->Read(bytes);
    return m;
  }

  static std::vector<TvxrStunMessageAttribute> Types(const TvxrSTUN_Message& m)
  {
    std::vector<TvxrStunMessageAttribute> types;
    for (const auto& a : m.Attributes) types.push_back(a->AttributeType);
    return types;
  }

  // Only Exception is caught, so any other exception type leaves the test body; (none) marks a
  // call that returned normally.
  static std::string ExceptionText(const std::function<void()>& f)
  {
    try {
      f();
    } catch (const Exception& e) {
      return e.what();
    }
    return "(none)";
  }
};

TEST_F(StunMessageTest, HeaderOnlyAndTooShort)
{
  // 19 bytes is one short of the 20-byte header.
  EXPECT_EQ(ExceptionText([] { TvxrSTUN_Message().Read(TvxrBytes(19, 0)); }),
            "Invalid Header Format");
  TvxrSTUN_Message m;
  // Type 0x0111 is an error response to Binding with an empty body: nothing is read and every
  // integrity and fingerprint state stays None.
  m.Read(Message(0x0111, {}));
  EXPECT_EQ(m.Attributes.Count(), 0u);
  EXPECT_EQ(m.Fingerprint, stfsNone);
  EXPECT_EQ(m.MessageIntegrity, stisNone);
  EXPECT_EQ(m.MessageIntegritySHA256, stisNone);
  EXPECT_EQ(m.Header.MessageType_Class, stmcResponseError);
  EXPECT_EQ(m.Header.MessageType_Method, stmmBinding);
  EXPECT_EQ(m.Header.MagicCookie, STUNMagicCookie);
  EXPECT_EQ(HexOf(m.Header.TransactionId), HexOf(kTid));

  // any method number is kept, the cookie is not checked
  TvxrBytes odd = Message(0x3EEF, {});
  // Type 0x3EEF sets every method bit and leaves both class bits clear; zeroing byte 4 turns the
  // cookie 2112a442 into 0012a442, which Read stores without rejecting the message.
  odd[4] = 0;
  m.Read(odd);
  // With all method bits set, the stored method reads 255.
  EXPECT_EQ(m.Header.MessageType_Method, 255);
  EXPECT_EQ(m.Header.MagicCookie, 0x0012A442u);
}

TEST_F(StunMessageTest, TransactionIdString)
{
  TvxrSTUN_Header h;
  // A default header has no id and gives empty text; an id made from text and a 12-byte id set
  // directly both give that text back.
  EXPECT_EQ(h.TransactionIdString(), "");
  NewTransactionId("abc", h.TransactionId);
  EXPECT_EQ(h.TransactionIdString(), "abc");
  h.TransactionId = BytesOf("abcdefghijkl");
  EXPECT_EQ(h.TransactionIdString(), "abcdefghijkl");
}

TEST_F(StunMessageTest, FingerprintOnlyBindingRequest)
{
  auto m = NewMessage(stmcRequest, stmmBinding);
  // Twelve 0x61 bytes make the id, so the whole expected message, CRC included, is fixed.
  m->Header.TransactionId = TvxrBytes(12, 0x61);
  m->Fingerprint = stfsFingerprintValid;
  const TvxrBytes bytes = m->Write();
  // The length 8 counts only the FINGERPRINT, which Write adds because Fingerprint is set to
  // valid.
  EXPECT_EQ(HexOf(bytes),
            "000100082112a442616161616161616161616161"
            "802800043f9c35ef");
  // With an empty key text: no integrity attribute is present, so no key is used and that state
  // stays None.
  auto back = ReadWith(bytes, "");
  EXPECT_EQ(back->Fingerprint, stfsFingerprintValid);
  EXPECT_EQ(back->MessageIntegrity, stisNone);
  EXPECT_EQ(Types(*back), (std::vector{stmaFingerprint}));
}

TEST_F(StunMessageTest, LengthWithoutIntegrity)
{
  auto m = NewMessage(stmcIndication, stmmSend);
  // A Send indication (type 0016) with no attributes has length 0.
  EXPECT_EQ(HexOf(m->Write()), "001600002112a442b7e7a701bc34d686fa87dfae");
  auto d = NewMessage(stmcIndication, stmmSend);
  d->Attributes.Add<TvxrSTUN_Attribute_DATA>()->Data = Hex("01");
  d->Attributes.Add<TvxrSTUN_Attribute_USE_CANDIDATE>();
  const TvxrBytes bytes = d->Write();
  // DATA with one byte takes 4 + 4 bytes and USE-CANDIDATE 4, so 12; Write stores that in the
  // header, and the message is 20 + 12 = 32 bytes.
  EXPECT_EQ(d->Header.MessageLength, 12);
  EXPECT_EQ(bytes.size(), 32u);
  // methods from 128 up lose their high bits
  auto high = NewMessage(stmcRequest, static_cast<TvxrStunMessageMethod>(0x81));
  // Method 0x81 goes out as type 0001, the same as a Binding request: the 0x80 bit is dropped.
  EXPECT_EQ(HexOf(high->Write()).substr(0, 4), "0001");
}

// More attributes than a list holds in place: written, signed and read back in wire order,
// then indexed and cleared.
TEST_F(StunMessageTest, ManyAttributesKeepTheirOrder)
{
  auto m = NewMessage(stmcRequest, stmmAllocate);
  // With short-term credentials Write takes the signing password from
  // OnICERequestMessageIntegrityPassword.
  m->Credentials = stauShortTermCredential;
  m->Fingerprint = stfsFingerprintValid;
  m->OnICERequestMessageIntegrityPassword = [](void*, TvxrSTUN_Message*, std::string& p) {
    p = "pass";
  };
  m->Attributes.Add<TvxrSTUN_Attribute_USERNAME>()->Username = "a:b";
  m->Attributes.Add<TvxrSTUN_Attribute_SOFTWARE>()->Software = "sw";
  m->Attributes.Add<TvxrSTUN_Attribute_LIFETIME>()->Lifetime = 600;
  m->Attributes.Add<TvxrSTUN_Attribute_CHANNEL_NUMBER>()->Channel = 0x4001;
  m->Attributes.Add<TvxrSTUN_Attribute_DATA>()->Data = Hex("0102");
  m->Attributes.Add<TvxrSTUN_Attribute_PRIORITY>()->Priority = 7;
  m->Attributes.Add<TvxrSTUN_Attribute_USE_CANDIDATE>();
  m->Attributes.Add<TvxrSTUN_Attribute_REQUESTED_TRANSPORT>()->Protocol = 17;
  m->Attributes.Add<TvxrSTUN_Attribute_EVEN_PORT>()->Even = true;
  m->Attributes.Add<TvxrSTUN_Attribute_ICE_CONTROLLING>();
  // Types are taken before Write, which appends MESSAGE-INTEGRITY and FINGERPRINT to the message's
  // own list.
  const std::vector<TvxrStunMessageAttribute> built = Types(*m);
  const TvxrBytes bytes = m->Write();
  std::vector<TvxrStunMessageAttribute> expected = built;
  expected.push_back(stmaMesssage_Integrity);
  expected.push_back(stmaFingerprint);
  EXPECT_EQ(Types(*m), expected);

  // ReadWith gives "pass" as the transaction key, which matches the short-term key used by Write.
  auto back = ReadWith(bytes, "pass");
  EXPECT_EQ(Types(*back), expected);
  EXPECT_EQ(back->MessageIntegrity, stisMessageIntegrityValid);
  EXPECT_EQ(back->Fingerprint, stfsFingerprintValid);
  ASSERT_EQ(back->Attributes.Count(), 12u);
  EXPECT_EQ(back->Attributes[11]->AttributeType, stmaFingerprint);
  // Index 12 is one past the last item and throws std::out_of_range instead of returning null.
  EXPECT_THROW(back->Attributes[12], std::out_of_range);
  EXPECT_EQ(back->Attributes.GetAttribute<TvxrSTUN_Attribute_EVEN_PORT>(stmaEven_Port)->Even, true);
  back->Attributes.Clear();
  EXPECT_EQ(back->Attributes.Count(), 0u);
  // After Clear the list iterates as empty and takes new attributes again.
  EXPECT_EQ(back->Attributes.begin(), back->Attributes.end());
  back->Attributes.Add<TvxrSTUN_Attribute_PRIORITY>();
  EXPECT_EQ(Types(*back), std::vector<TvxrStunMessageAttribute>{stmaPriority});
}

TEST_F(StunMessageTest, SignatureWithoutPasswordRaises)
{
  struct Case {
    TvxrStunCredentials Credentials;
    TvxrStunFingerprintState Fingerprint;
    TvxrStunMessageIntegrityState Integrity;
  };
  // Each combination makes Write sign, either for FINGERPRINT with credentials or for a requested
  // MESSAGE-INTEGRITY; with Username and Realm set but no password source, Write throws before it
  // yields any bytes.
  for (const Case& c : {Case{stauShortTermCredential, stfsFingerprintValid, stisNone},
                        Case{stauLongTermCredential, stfsFingerprintValid, stisNone},
                        Case{stauShortTermCredential, stfsNone, stisMessageIntegrityValid},
                        Case{stauNone, stfsNone, stisMessageIntegrityValid}}) {
    auto m = NewMessage(stmcRequest, stmmBinding);
    m->Credentials = c.Credentials;
    m->Fingerprint = c.Fingerprint;
    m->MessageIntegrity = c.Integrity;
    m->Username = "vxr";
    m->Realm = "ferrowire.test";
    EXPECT_EQ(ExceptionText([&] { m->Write(); }), "Unknown Credentials Key") << c.Credentials;
    // a handler that knows no password changes nothing
    m->OnICERequestMessageIntegrityPassword = [](void*, TvxrSTUN_Message*, std::string&) {};
    EXPECT_EQ(ExceptionText([&] { m->Write(); }), "Unknown Credentials Key") << c.Credentials;
  }
}

TEST_F(StunMessageTest, LongTermClientRequestCarriesItsCredentials)
{
  // stmtClientRequest makes Write add USERNAME, REALM and NONCE after the existing attributes;
  // stmtUnknown adds none of them, yet the message is signed with the same key.
  for (TvxrStunMessageType type : {stmtClientRequest, stmtUnknown}) {
    auto m = NewMessage(stmcRequest, stmmAllocate);
    m->MessageType = type;
    m->Credentials = stauLongTermCredential;
    m->Fingerprint = stfsFingerprintValid;
    m->Username = "vxr";
    m->Realm = "ferrowire.test";
    m->Nonce = "abcd";
    m->Password = "plover";
    m->Attributes.Add<TvxrSTUN_Attribute_REQUESTED_TRANSPORT>();
    const TvxrBytes bytes = m->Write();
    // The long-term key is the MD5 digest of user:realm:password, kept on the MESSAGE-INTEGRITY
    // attribute that Write added.
    const auto key = DigestMD5(BytesOf("vxr:ferrowire.test:plover"));
    EXPECT_EQ(HexOf(m->Attributes
                        .GetAttribute<TvxrSTUN_Attribute_MESSAGE_INTEGRITY>(stmaMesssage_Integrity)
                        ->Key),
              HexOf(key));

    // The transaction handler returns the digest bytes as text, so this read uses the key
    // directly.
    auto back = ReadWith(bytes, StringOf(key));
    EXPECT_EQ(back->MessageIntegrity, stisMessageIntegrityValid);
    EXPECT_EQ(back->Fingerprint, stfsFingerprintValid);
    if (type == stmtClientRequest) {
      EXPECT_EQ(Types(*back), (std::vector{stmaRequested_Transport, stmaUsername, stmaRealm,
                                           stmaNonce, stmaMesssage_Integrity, stmaFingerprint}));
      // the same message validates on the long-term path, by its user, realm and password
      auto byPassword = ReadWith(bytes, "plover", false);
      // On the password path the reader derives the key from the message's USERNAME and REALM plus
      // the password returned; one extra character makes it invalid.
      EXPECT_EQ(byPassword->MessageIntegrity, stisMessageIntegrityValid);
      EXPECT_EQ(ReadWith(bytes, "plovers", false)->MessageIntegrity, stisMessageIntegrityInvalid);
    } else {
      EXPECT_EQ(Types(*back),
                (std::vector{stmaRequested_Transport, stmaMesssage_Integrity, stmaFingerprint}));
      // without USERNAME, REALM and NONCE the long-term path cannot validate
      EXPECT_EQ(ReadWith(bytes, "plover", false)->MessageIntegrity,
                stisMessageIntegrityInvalidRequest);
    }
  }
}

TEST_F(StunMessageTest, IntegrityWithoutFingerprint)
{
  // long-term (or no) credentials: MD5 of user:realm:password, no attributes added
  auto m = NewMessage(stmcRequest, stmmBinding);
  m->MessageIntegrity = stisMessageIntegrityValid;
  m->MessageIntegritySHA256 = stisMessageIntegrityValid;  // not on this path
  m->Username = "u";
  m->Realm = "r";
  m->Password = "p";
  // Credentials keep their default; the key is MD5 of u:r:p, and unlike the client-request case no
  // USERNAME, REALM or NONCE is added.
  const TvxrBytes bytes = m->Write();
  EXPECT_EQ(Types(*m), (std::vector{stmaMesssage_Integrity}));
  EXPECT_EQ(ReadWith(bytes, StringOf(DigestMD5(BytesOf("u:r:p"))))->MessageIntegrity,
            stisMessageIntegrityValid);

  // short-term credentials: the password itself
  auto s = NewMessage(stmcResponseSuccess, stmmBinding);
  s->Credentials = stauShortTermCredential;
  s->MessageIntegrity = stisMessageIntegrityValid;
  // With short-term credentials the password text itself is the HMAC key, so the reader's
  // transaction key "secret" matches it.
  s->OnICERequestMessageIntegrityPassword = [](void*, TvxrSTUN_Message*, std::string& p) {
    p = "secret";
  };
  EXPECT_EQ(ReadWith(s->Write(), "secret")->MessageIntegrity, stisMessageIntegrityValid);
}

TEST_F(StunMessageTest, ShortTermRoundTripDetectsEveryChangedByte)
{
  auto m = NewMessage(stmcRequest, stmmBinding);
  m->Credentials = stauShortTermCredential;
  m->Fingerprint = stfsFingerprintValid;
  TvxrSTUN_Message* seen = nullptr;
  // Write calls the handler with the message as both sender and argument.
  m->OnICERequestMessageIntegrityPassword = [&](void* sender, TvxrSTUN_Message* msg,
                                                std::string& p) {
    EXPECT_EQ(sender, msg);
    seen = msg;
    p = "pass";
  };
  m->Attributes.Add<TvxrSTUN_Attribute_USERNAME>()->Username = "a:b";
  m->Attributes.Add<TvxrSTUN_Attribute_PRIORITY>()->Priority = 1234;
  const TvxrBytes bytes = m->Write();
  EXPECT_EQ(seen, m.get());

  std::string askedFor;
  auto back = std::make_unique<TvxrSTUN_Message>();
  // Read asks for the key by transaction id, passed as the 12 id bytes turned into a string.
  back->OnRequestMessageIntegrityKey = [&](void*, const std::string& id, TvxrBytes& key) {
    askedFor = id;
    key = BytesOf("pass");
  };
  back->Read(bytes);
  EXPECT_EQ(askedFor, StringOf(kTid));
  EXPECT_EQ(back->MessageIntegrity, stisMessageIntegrityValid);
  EXPECT_EQ(back->Fingerprint, stfsFingerprintValid);
  // A key one character short gives Invalid, not an exception.
  EXPECT_EQ(ReadWith(bytes, "pas")->MessageIntegrity, stisMessageIntegrityInvalid);

  // Every byte before the MESSAGE-INTEGRITY except the header length, which the check sets
  // itself (RFC 5389 section 15.4).
  const size_t integrityStart = bytes.size() - 8 - 24;
  // integrityStart is counted from the end, 8 FINGERPRINT bytes and 24 MESSAGE-INTEGRITY bytes, so
  // every byte before it falls under the HMAC.
  for (size_t i = 0; i < integrityStart; ++i) {
    if (i == 2 || i == 3) continue;
    TvxrBytes changed = bytes;
    // Only the low bit of one byte is flipped at a time; the FINGERPRINT breaks as well, but only
    // the integrity state is checked.
    changed[i] ^= 0x01;
    try {
      EXPECT_NE(ReadWith(changed, "pass")->MessageIntegrity, stisMessageIntegrityValid) << i;
    } catch (const Exception&) {
      // a changed length may break the framing: a read failure is fine too
    }
  }
}

TEST_F(StunMessageTest, IntegritySHA256)
{
  auto m = NewMessage(stmcResponseSuccess, stmmBinding);
  m->Credentials = stauShortTermCredential;
  m->Fingerprint = stfsFingerprintValid;
  m->MessageIntegritySHA256 = stisMessageIntegrityValid;
  m->OnICERequestMessageIntegrityPassword = [](void*, TvxrSTUN_Message*, std::string& p) {
    p = "pass";
  };
  auto* xor_ = m->Attributes.Add<TvxrSTUN_Attribute_XOR_MAPPED_ADDRESS>();
  xor_->Family = 1, xor_->Port = 5000, xor_->Address = "127.0.0.1";
  const TvxrBytes bytes = m->Write();
  // With SHA-256 requested, Write adds MESSAGE-INTEGRITY-SHA256 after MESSAGE-INTEGRITY and before
  // FINGERPRINT.
  EXPECT_EQ(Types(*m), (std::vector{stmaXOR_Mapped_Address, stmaMesssage_Integrity,
                                    stmaMesssage_Integrity_SHA256, stmaFingerprint}));
  EXPECT_EQ(ReadWith(bytes, "pass")->MessageIntegrity, stisMessageIntegrityValid);
  // by password, without the transaction key: MESSAGE-INTEGRITY-SHA256 asks with empty names
  auto byPassword = std::make_unique<TvxrSTUN_Message>();
  std::string user = "?", realm = "?";
  byPassword->OnRequestMessageIntegrityPassword = [&](void*, const std::string& u,
                                                      const std::string& r, std::string& p) {
    user = u, realm = r, p = "pass";
  };
  // With no transaction handler the password path is taken; no USERNAME is present, so the handler
  // is asked with empty user and realm, and the password it returns is the key.
  byPassword->Read(bytes);
  EXPECT_EQ(user, "");
  EXPECT_EQ(realm, "");
  EXPECT_EQ(byPassword->MessageIntegrity, stisMessageIntegrityValid);

  // the state left is that of the SHA-256 check
  TvxrBytes changed = bytes;
  // The byte just before the 8-byte FINGERPRINT is the last of the 32-byte digest; the SHA-1
  // MESSAGE-INTEGRITY before it is untouched.
  changed[bytes.size() - 8 - 1] ^= 0x80;  // last byte of the SHA-256 digest
  EXPECT_EQ(ReadWith(changed, "pass")->MessageIntegrity, stisMessageIntegrityInvalid);

  // long-term: MESSAGE-INTEGRITY-SHA256 is keyed like MESSAGE-INTEGRITY
  auto l = NewMessage(stmcRequest, stmmRefresh);
  l->Credentials = stauLongTermCredential;
  l->Fingerprint = stfsFingerprintValid;
  l->MessageIntegritySHA256 = stisMessageIntegrityValid;
  l->Username = "u", l->Realm = "r", l->Password = "p";
  // Long-term with SHA-256: the SHA-256 attribute holds the same MD5 of u:r:p as its key.
  const TvxrBytes lb = l->Write();
  const TvxrBytes md5 = DigestMD5(BytesOf("u:r:p"));
  EXPECT_EQ(HexOf(l->Attributes
                      .GetAttribute<TvxrSTUN_Attribute_MESSAGE_INTEGRITY_SHA256>(
                          stmaMesssage_Integrity_SHA256)
                      ->Key),
            HexOf(md5));
  EXPECT_EQ(ReadWith(lb, StringOf(md5))->MessageIntegrity, stisMessageIntegrityValid);
}

TEST_F(StunMessageTest, KeptAttributes)
{
  // A SOFTWARE inserted after the MESSAGE-INTEGRITY, the FINGERPRINT moved behind it: the
  // SOFTWARE is read and dropped, the FINGERPRINT kept. Seven attributes before the integrity
  // fill the list's own item slots, so the dropped one is the ninth.
  TvxrBytes sevenPriorities;
  // Seven PRIORITY attributes with values 0 to 6, 8 bytes each.
  for (uint32_t i = 0; i < 7; ++i) {
    AppendBytes(Hex("00240004"), sevenPriorities);
    AppendUInt32BE(i, sevenPriorities);
  }
  struct Case {
    TvxrBytes Body;
    std::vector<TvxrStunMessageAttribute> Before;
  };
  const Case cases[] = {{Hex("00060003 61626300"), {stmaUsername}},
                        {sevenPriorities, std::vector<TvxrStunMessageAttribute>(7, stmaPriority)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Before.size());
    // Signed with key k, then the FINGERPRINT is cut off so that another attribute can be placed
    // after the MESSAGE-INTEGRITY.
    TvxrBytes bytes = SignAndFingerprint(Message(0x0001, c.Body), BytesOf("k"));
    bytes.resize(bytes.size() - 8);
    AppendBytes(Hex("80220004 41424344"), bytes);
    // SOFTWARE adds 8 bytes. Changing only the low length byte is enough because these bodies stay
    // below 256 bytes: 7 * 8 + 24 + 8 = 88 before the addition.
    bytes[3] += 8;
    // The CRC is taken afresh over the altered bytes, so the FINGERPRINT is valid and only the
    // attribute's position decides whether it is kept.
    const uint32_t crc = CRC32(bytes) ^ STUNFingerprintXOR;
    AppendBytes(Hex("80280004"), bytes);
    AppendUInt32BE(crc, bytes);
    auto m = ReadWith(bytes, "k");
    std::vector<TvxrStunMessageAttribute> expected = c.Before;
    expected.push_back(stmaMesssage_Integrity);
    expected.push_back(stmaFingerprint);
    EXPECT_EQ(Types(*m), expected);
    EXPECT_EQ(m->Fingerprint, stfsFingerprintValid);
    EXPECT_EQ(m->MessageIntegrity, stisMessageIntegrityValid);
  }

  // unknown attributes are passed over (6-byte value plus 2 fill bytes), whatever their range
  TvxrSTUN_Message u;
  // 7fff has length 6, so 8 bytes are passed over; 0030 with length 0 is passed over too, although
  // its code is below 0x8000.
  u.Read(Message(0x0001, Hex("7fff0006 01020304 05060000 00030004 00000000 00300000 "
                             "00240004 00000007")));
  EXPECT_EQ(Types(u), (std::vector{stmaChange_Request, stmaPriority}));
  EXPECT_EQ(u.Attributes.GetAttribute<TvxrSTUN_Attribute_PRIORITY>(stmaPriority)->Priority, 7u);
}

TEST_F(StunMessageTest, FingerprintChecks)
{
  auto m = NewMessage(stmcRequest, stmmBinding);
  m->Fingerprint = stfsFingerprintValid;
  m->Attributes.Add<TvxrSTUN_Attribute_SOFTWARE>()->Software = "x";
  const TvxrBytes good = m->Write();
  EXPECT_EQ(ReadWith(good, "")->Fingerprint, stfsFingerprintValid);

  TvxrBytes wrong = good;
  // Flipping the last CRC bit makes the FINGERPRINT invalid.
  wrong.back() ^= 1;
  EXPECT_EQ(ReadWith(wrong, "")->Fingerprint, stfsFingerprintInvalid);

  // a FINGERPRINT that is not last is invalid, even one whose value matches everything
  // before the last 8 bytes
  TvxrBytes notLast = Message(0x0001, Hex("80220004 41424344"));
  AppendBytes(Hex("80280004 00000000 00250000"), notLast);
  // The length is 40 - 20 = 20: SOFTWARE 8, FINGERPRINT 8 and USE-CANDIDATE 4.
  notLast[3] = static_cast<uint8_t>(notLast.size() - 20);
  // The CRC covers bytes 0 to 31, that is the header, SOFTWARE and the FINGERPRINT's own type and
  // length, and is stored in bytes 32 to 35, the FINGERPRINT value. The USE-CANDIDATE after it
  // still makes the FINGERPRINT invalid.
  const uint32_t crc = CRC32Bytes(0, notLast.data(), notLast.size() - 8) ^ STUNFingerprintXOR;
  for (int i = 0; i < 4; ++i) notLast[32 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
  EXPECT_EQ(ReadWith(notLast, "")->Fingerprint, stfsFingerprintInvalid);

  // one trailing byte after the FINGERPRINT
  TvxrBytes trailing = good;
  // A single zero byte after a good FINGERPRINT makes it invalid as well.
  trailing.push_back(0);
  EXPECT_EQ(ReadWith(trailing, "")->Fingerprint, stfsFingerprintInvalid);
}

TEST_F(StunMessageTest, IceModeNeedsUsername)
{
  // ICE-CONTROLLING (802a) without USERNAME: ICE mode has no user to ask about, so the result is
  // InvalidRequest rather than Invalid.
  TvxrBytes bytes =
      SignAndFingerprint(Message(0x0001, Hex("802a0008 0102030405060708")), BytesOf("pass"));
  auto m = ReadWith(bytes, "pass");
  EXPECT_EQ(m->MessageIntegrity, stisMessageIntegrityInvalidRequest);

  TvxrBytes withUser = SignAndFingerprint(
      Message(0x0001, Hex("00060003 613a6200 802a0008 0102030405060708")), BytesOf("pass"));
  std::string asked;
  TvxrSTUN_Message ice;
  ice.OnRequestMessageIntegrityKey = [](void*, const std::string&, TvxrBytes& k) {
    k = BytesOf("other");  // not asked in ICE mode
  };
  ice.OnICEValidateMessageIntegrity = [&](void*, const std::string& user, std::string& p) {
    asked = user;
    p = "pass";
  };
  // With USERNAME a:b present, Read asks the ICE handler for that user's password; the transaction
  // handler's key "other" would fail had it been used.
  ice.Read(withUser);
  EXPECT_EQ(asked, "a:b");
  EXPECT_EQ(ice.MessageIntegrity, stisMessageIntegrityValid);
}

// A message signed with an empty key never validates, whichever way the key is found.
TEST_F(StunMessageTest, EmptyKeyNeverValidates)
{
  const TvxrBytes ice =
      SignAndFingerprint(Message(0x0001, Hex("00060003 613a6200 802a0008 0102030405060708")), {});
  const TvxrBytes plain = SignAndFingerprint(Message(0x0101, Hex("00240004 00000001")), {});
  // USERNAME, REALM and NONCE, each one byte with fill; the key is MD5 of u:r: with an empty
  // password.
  const TvxrBytes longTerm = SignAndFingerprint(
      Message(0x0101, Hex("00060001 75000000 00140001 72000000 00150001 6e000000")),
      DigestMD5(BytesOf("u:r:")));

  // Each reader answers with an empty key or password, and each message is rejected although its
  // HMAC was made with that same empty key.
  EXPECT_EQ(ReadWith(ice, "")->MessageIntegrity, stisMessageIntegrityInvalid);
  EXPECT_EQ(ReadWith(plain, "")->MessageIntegrity, stisMessageIntegrityInvalid);
  EXPECT_EQ(ReadWith(longTerm, "", false)->MessageIntegrity, stisMessageIntegrityInvalid);
  // with no handler at all
  TvxrSTUN_Message none;
  // With no handlers at all the key is empty as well, and the result is the same.
  none.Read(ice);
  EXPECT_EQ(none.MessageIntegrity, stisMessageIntegrityInvalid);
  none.Read(longTerm);
  EXPECT_EQ(none.MessageIntegrity, stisMessageIntegrityInvalid);
}

// An attribute slipped in before a genuine MESSAGE-INTEGRITY, with the header length set so
// that the length-based span still covers only the original bytes, must not validate.
TEST_F(StunMessageTest, AttributeInsertedBeforeIntegrityIsNotAccepted)
{
  const TvxrBytes body = Hex("00240004 00000001");
  const TvxrBytes genuine = SignAndFingerprint(Message(0x0101, body), BytesOf("k"));
  ASSERT_EQ(ReadWith(genuine, "k")->MessageIntegrity, stisMessageIntegrityValid);

  const TvxrBytes injected = Hex("00200008 0001a147 e112a643");
  // The first 28 bytes are the header and the PRIORITY attribute; the copy stops there so that the
  // injected attribute goes before the MESSAGE-INTEGRITY.
  TvxrBytes forged(genuine.begin(), genuine.begin() + 28);
  AppendBytes(injected, forged);
  forged.insert(forged.end(), genuine.begin() + 28, genuine.end() - 8);  // the integrity
  // 8 + 24 + 8 = 40, the length the genuine message had with its FINGERPRINT; the 12 injected
  // bytes are not counted.
  const uint16_t length = static_cast<uint16_t>(body.size() + 24 + 8);   // what the span needs
  forged[2] = static_cast<uint8_t>(length >> 8);
  forged[3] = static_cast<uint8_t>(length);
  const uint32_t crc = CRC32(forged) ^ STUNFingerprintXOR;
  AppendBytes(Hex("80280004"), forged);
  AppendUInt32BE(crc, forged);

  auto m = ReadWith(forged, "k");
  // The FINGERPRINT is valid because its CRC was computed over the forged bytes, even though the
  // header length no longer matches the datagram.
  EXPECT_EQ(m->Fingerprint, stfsFingerprintValid);
  EXPECT_EQ(m->MessageIntegrity, stisMessageIntegrityInvalid);

  // the same after a lone MESSAGE-INTEGRITY-SHA256: what follows it is not kept
  TvxrBytes sha = Message(0x0101, body);
  // The length 8 + 36 covers PRIORITY and the 4 + 32-byte MESSAGE-INTEGRITY-SHA256, not the
  // XOR-MAPPED-ADDRESS appended after it.
  sha[3] = static_cast<uint8_t>(body.size() + 36);
  // HMAC-SHA256 is taken over the header and PRIORITY with that length already in place.
  const TvxrBytes mac = rtl::Hmac(rtl::HashKind::SHA256, BytesOf("k"), sha);
  AppendBytes(Hex("001c0020"), sha);
  AppendBytes(mac, sha);
  AppendBytes(injected, sha);
  auto s = ReadWith(sha, "k");
  EXPECT_EQ(s->MessageIntegrity, stisMessageIntegrityValid);
  // The appended XOR-MAPPED-ADDRESS is missing from the list: attributes after the integrity
  // attribute are dropped.
  EXPECT_EQ(Types(*s), (std::vector{stmaPriority, stmaMesssage_Integrity_SHA256}));
}

// Received datagrams are outside input: each bad one fails clearly or is passed over.
TEST_F(StunMessageTest, BadInput)
{
  struct Case {
    const char* Name;
    TvxrBytes Bytes;
    const char* Error;  // nullptr: read succeeds
  };
  // USERNAME announces 0x10 bytes with 4 present; an unknown type's error names its code in hex;
  // two header bytes are enough to name PRIORITY; a lone trailing byte and a header length of 400
  // are tolerated.
  const Case cases[] = {
      {"value longer than the datagram", Message(0x0001, Hex("00060010 61626364")),
       "Invalid Attribute: USERNAME Format"},
      {"unknown attribute longer than the datagram", Message(0x0001, Hex("c0010100 00000000")),
       "Invalid Attribute: 0xC001 Format"},
      {"truncated attribute header", Message(0x0001, Hex("00240004 00000001 0024")),
       "Invalid Attribute: PRIORITY Format"},
      {"lone trailing byte", Message(0x0001, Hex("00240004 00000001 00")), nullptr},
      {"header length beyond the datagram", Message(0x0001, Hex("00240004 00000001"), 400),
       nullptr},
      {"unknown comprehension-required attribute", Message(0x0001, Hex("00310000")), nullptr},
      {"malformed PASSWORD-ALGORITHMS", Message(0x0111, Hex("80020004 00010000")), nullptr},
      {"USERHASH", Message(0x0001, Hex("001e0004 00000000")), "Abstract Error"},
      {"PASSWORD-ALGORITHM", Message(0x0001, Hex("001d0004 00010000")), "Abstract Error"},
      {"ICMP", Message(0x0017, Hex("80040008 ffff0000 00000000")),
       "Invalid Attribute: ICMP Format"},
      {"MESSAGE-INTEGRITY of 3 bytes", Message(0x0101, Hex("00080003 01020300")), nullptr},
      {"integrity first", Message(0x0101, Hex("00080014 0000000000000000000000000000000000000000")),
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.Error) {
      EXPECT_EQ(ExceptionText([&] { ReadWith(c.Bytes, "k"); }), c.Error);
    } else {
      std::unique_ptr<TvxrSTUN_Message> m;
      ASSERT_NO_THROW(m = ReadWith(c.Bytes, "k"));
      // A read that succeeds must still not report valid integrity for any of these byte strings.
      EXPECT_NE(m->MessageIntegrity, stisMessageIntegrityValid);
    }
  }
  // cases[5] and cases[6] by position: the unknown comprehension-required attribute is skipped,
  // while the malformed PASSWORD-ALGORITHMS is kept.
  EXPECT_EQ(Types(*ReadWith(cases[5].Bytes, "")), (std::vector<TvxrStunMessageAttribute>{}));
  EXPECT_EQ(Types(*ReadWith(cases[6].Bytes, "")), (std::vector{stmaPassword_Algorithms}));
}

TEST_F(StunMessageTest, OversizedValuesRaiseOnWrite)
{
  auto m = NewMessage(stmcIndication, stmmSend);
  // 70000 value bytes are more than a 16-bit attribute length can hold.
  m->Attributes.Add<TvxrSTUN_Attribute_DATA>()->Data.assign(70000, 1);
  EXPECT_EQ(ExceptionText([&] { m->Write(); }), "Invalid Attribute: DATA Format");

  auto many = NewMessage(stmcIndication, stmmSend);
  for (int i = 0; i < 2; ++i)
    many->Attributes.Add<TvxrSTUN_Attribute_DATA>()->Data.assign(40000, 1);
  // Each 40000-byte DATA fits its own length, but together they pass the 16-bit message length, so
  // the header fails instead.
  EXPECT_EQ(ExceptionText([&] { many->Write(); }), "Invalid Header Format");
}

// More attributes than the list holds in its own memory: those past it live on the heap, mixed
// with attributes made elsewhere, and every one writes, reads back, is dropped after an
// integrity attribute and is freed in its turn.
TEST_F(StunMessageTest, AttributesPastTheListsOwnMemory)
{
  constexpr int kCount = 40;  // far past the inline slots and the list's memory
  auto m = NewMessage(stmcRequest, stmmBinding);
  m->Fingerprint = stfsFingerprintValid;
  m->Credentials = stauShortTermCredential;
  m->OnICERequestMessageIntegrityPassword = [](void*, TvxrSTUN_Message*, std::string& p) {
    p = "pass";
  };
  for (int i = 0; i < kCount; ++i) {
    // The text length cycles from 0 to 6 and the letter through the alphabet, so the values differ
    // in size and in fill.
    const std::string text(static_cast<size_t>(i % 7), static_cast<char>('a' + i % 26));
    // Tested before parity, so every fifth attribute (i = 4, 9, 14, ...) is a SOFTWARE made
    // outside the list and handed over through Add of a unique_ptr; the rest are NONCE for even i
    // and LIFETIME for odd i.
    if (i % 5 == 4) {
      auto software = std::make_unique<TvxrSTUN_Attribute_SOFTWARE>();
      software->Software = text;
      m->Attributes.Add(std::move(software));
    } else if (i % 2 == 0) {
      m->Attributes.Add<TvxrSTUN_Attribute_NONCE>()->Nonce = text;
    } else {
      m->Attributes.Add<TvxrSTUN_Attribute_LIFETIME>()->Lifetime = static_cast<uint32_t>(i);
    }
  }
  const TvxrBytes bytes = m->Write();
  // kCount attributes plus the MESSAGE-INTEGRITY and FINGERPRINT that Write added.
  ASSERT_EQ(m->Attributes.Count(), size_t{kCount + 2});

  auto back = ReadWith(bytes, "pass");
  EXPECT_EQ(back->MessageIntegrity, stisMessageIntegrityValid);
  EXPECT_EQ(back->Fingerprint, stfsFingerprintValid);
  ASSERT_EQ(Types(*back), Types(*m));
  for (int i = 0; i < kCount; ++i) {
    SCOPED_TRACE(i);
    const TvxrSTUN_Attribute* a = back->Attributes[static_cast<size_t>(i)];
    if (i % 5 == 4) {
      EXPECT_EQ(dynamic_cast<const TvxrSTUN_Attribute_SOFTWARE&>(*a).Software.size(), i % 7u);
    } else if (i % 2 == 0) {
      EXPECT_EQ(dynamic_cast<const TvxrSTUN_Attribute_NONCE&>(*a).Nonce.size(), i % 7u);
    } else {
      EXPECT_EQ(dynamic_cast<const TvxrSTUN_Attribute_LIFETIME&>(*a).Lifetime, uint32_t(i));
    }
  }

  // The same attributes again after the MESSAGE-INTEGRITY are read and dropped one by one.
  const TvxrBytes plain(bytes.begin() + STUNHeaderSize, bytes.end() - 8 - 24);
  // plain holds the attributes alone, taken from between the header and the MESSAGE-INTEGRITY;
  // they are signed with key k before a second copy is appended.
  TvxrBytes late = SignAndFingerprint(Message(0x0001, plain), BytesOf("k"));
  late.resize(late.size() - 8);  // without its FINGERPRINT
  late.insert(late.end(), plain.begin(), plain.end());
  // The header length is set to the whole body, the second copy included.
  late[2] = static_cast<uint8_t>((late.size() - STUNHeaderSize) >> 8);
  late[3] = static_cast<uint8_t>(late.size() - STUNHeaderSize);
  auto dropped = ReadWith(late, "k");
  std::vector<TvxrStunMessageAttribute> kept = Types(*m);
  // Expected is the first copy plus MESSAGE-INTEGRITY: the FINGERPRINT was cut off and every
  // attribute of the second copy is dropped.
  kept.pop_back();
  EXPECT_EQ(Types(*dropped), kept);
  EXPECT_EQ(dropped->MessageIntegrity, stisMessageIntegrityValid);

  // Cleared, the list takes as many again.
  back->Attributes.Clear();
  // The cleared list takes kCount new attributes, as many as before.
  for (int i = 0; i < kCount; ++i) back->Attributes.Add<TvxrSTUN_Attribute_PRIORITY>();
  EXPECT_EQ(back->Attributes.Count(), size_t{kCount});
}

// The reader against every cut of a message: a cut inside an attribute's header or value fails
// with that attribute's name, a cut on a boundary or in the fill bytes reads what precedes it,
// and nothing is read beyond the bytes (the array holds exactly the cut).
TEST_F(StunMessageTest, TruncatedAtEveryOffset)
{
  auto m = NewMessage(stmcRequest, stmmBinding);
  m->Attributes.Add<TvxrSTUN_Attribute_USERNAME>()->Username = "abcde";
  m->Attributes.Add<TvxrSTUN_Attribute_PRIORITY>()->Priority = 9;
  m->Attributes.Add<TvxrSTUN_Attribute_ICE_CONTROLLING>();
  m->Attributes.Add<TvxrSTUN_Attribute_USE_CANDIDATE>();
  auto* address = m->Attributes.Add<TvxrSTUN_Attribute_XOR_MAPPED_ADDRESS>();
  address->Family = 1;
  address->Address = "192.0.2.1";
  const TvxrBytes whole = m->Write();

  struct Framing {
    size_t Start, End;  // the header's first byte, the value's end (fill bytes not counted)
    std::string Name;
  };
  std::vector<Framing> framings;
  // Walks the written message to find where each attribute's header starts and where its value
  // ends.
  for (size_t p = STUNHeaderSize; p < whole.size();) {
    const size_t length = size_t{ReadUInt16BE(whole, p + 2)};
    const auto type = AttributeTypeFromCode(ReadUInt16BE(whole, p));
    const std::string names[] = {"USERNAME", "PRIORITY", "ICE-CONTROLLING", "USE-CANDIDATE",
                                 "XOR-MAPPED-ADDRESS"};
    // Names are taken by position, in the order the attributes were added.
    framings.push_back({p, p + 4 + length, names[framings.size()]});
    EXPECT_EQ(AttributeTypeToCode(type), ReadUInt16BE(whole, p));
    // Steps over the header and the value rounded up to a multiple of 4: USERNAME abcde with
    // length 5 takes 4 + 8 = 12 bytes.
    p += 4 + ((length + 3) & ~size_t{3});
  }
  ASSERT_EQ(framings.size(), 5u);

  // Every cut from the bare header up to the whole message, both ends included.
  for (size_t cut = STUNHeaderSize; cut <= whole.size(); ++cut) {
    SCOPED_TRACE(cut);
    const TvxrBytes bytes(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(cut));
    std::string expected = "(none)";
    size_t complete = 0;
    // An attribute ending at or before the cut counts as read, even when its fill bytes are cut. A
    // cut at least two bytes into an attribute's header fails with that attribute's name. A cut
    // after 0 or 1 header bytes leaves a fragment that is passed over.
    for (const Framing& f : framings) {
      if (cut >= f.End) {
        ++complete;
      } else if (cut >= f.Start + 2) {
        expected = "Invalid Attribute: " + f.Name + " Format";
      }
    }
    EXPECT_EQ(ExceptionText([&] { ReadWith(bytes, ""); }), expected);
    if (expected == "(none)") {
      // When no error is expected, the list holds exactly the complete attributes.
      EXPECT_EQ(ReadWith(bytes, "")->Attributes.Count(), complete);
    }
  }
}

// A class derived from an attribute class writes its value itself and is found by its own
// class and by its parents; an attribute whose type was changed keeps its class.
TEST_F(StunMessageTest, DerivedAndRetypedAttributes)
{
  class ShoutedUsername : public TvxrSTUN_Attribute_USERNAME {
   protected:
    // Writes the value in upper case; the header length follows the bytes written here, 3 for abc.
    void DoWriteValue(TvxrBytes& out) const override
    {
      for (char c : Username) out.push_back(static_cast<uint8_t>(std::toupper(c)));
    }
  };
  auto m = NewMessage(stmcRequest, stmmBinding);
  auto* shouted = m->Attributes.Add<ShoutedUsername>();
  shouted->Username = "abc";
  auto* retyped = m->Attributes.Add<TvxrSTUN_Attribute_USERNAME>();
  retyped->Username = "realm";
  // A USERNAME object retyped to REALM is written with the REALM code 0014 and keeps its class.
  retyped->AttributeType = stmaRealm;
  // substr(40) skips the 40 hex digits of the 20-byte header; abc is written as ABC with length 3
  // and one fill byte.
  EXPECT_EQ(HexOf(m->Write()).substr(40),
            "0006000341424300"
            "00140005"
            "7265616c6d000000");

  const TvxrSTUN_AttributeList& list = m->Attributes;
  // GetAttribute matches both the type and the requested class: the derived object is found as
  // itself, as USERNAME and as the base class, but not as REALM.
  EXPECT_EQ(list.GetAttribute<ShoutedUsername>(stmaUsername), shouted);
  EXPECT_EQ(list.GetAttribute<TvxrSTUN_Attribute_USERNAME>(stmaUsername), shouted);
  EXPECT_EQ(list.GetAttribute<TvxrSTUN_Attribute>(stmaUsername), shouted);
  EXPECT_EQ(list.GetAttribute<TvxrSTUN_Attribute_REALM>(stmaUsername), nullptr);
  EXPECT_EQ(list.GetAttribute<TvxrSTUN_Attribute_REALM>(stmaRealm), nullptr);
  // The retyped object is found under stmaRealm only when asked for as USERNAME, its real class.
  EXPECT_EQ(list.GetAttribute<TvxrSTUN_Attribute_USERNAME>(stmaRealm), retyped);

  // Classes that derive from one another in the table.
  auto read = ReadWith(Message(0x0101, Hex("80230008 00010050 c0000201")), "");
  // ALTERNATE-SERVER is read by a class derived from MAPPED-ADDRESS and not from
  // XOR-MAPPED-ADDRESS, so the address c0000201 is taken without XOR.
  const auto* alternate = read->Attributes.GetAttribute(stmaAlternate_Server);
  EXPECT_EQ(read->Attributes.GetAttribute<TvxrSTUN_Attribute_MAPPED_ADDRESS>(stmaAlternate_Server),
            alternate);
  EXPECT_EQ(
      read->Attributes.GetAttribute<TvxrSTUN_Attribute_ALTERNATE_SERVER>(stmaAlternate_Server),
      alternate);
  EXPECT_EQ(
      read->Attributes.GetAttribute<TvxrSTUN_Attribute_XOR_MAPPED_ADDRESS>(stmaAlternate_Server),
      nullptr);
  EXPECT_EQ(alternate->Address, "192.0.2.1");
}

// Text values: ASCII as it stands, well-formed UTF-8 after any ASCII run kept, ill-formed
// sequences replaced as UTF8BytesToText replaces them, wherever they start.
TEST_F(StunMessageTest, TextValuesBesideAsciiRuns)
{
  // The tails mix complete two-, three- and four-byte UTF-8 sequences with ill-formed ones, cut
  // sequences among them.
  const std::string tails[] = {"",     "\xc3\xa9", "\xe2\x82\xac!", "\xf0\x9f\x98\x80", "\xc3",
                               "\xff", "\xe2\x82", "\xed\xa0\x80",  "\xc0\xaf"};
  // Runs of 0 to 17 ASCII bytes, with each tail placed before or after the run.
  for (size_t run = 0; run <= 17; ++run) {
    for (const std::string& tail : tails) {
      for (const bool tailFirst : {false, true}) {
        const std::string ascii(run, 'x');
        const std::string text = tailFirst ? tail + ascii : ascii + tail;
        SCOPED_TRACE(HexOf(BytesOf(text)));
        TvxrBytes value;
        AppendUInt16BE(0x0006, value);
        AppendUInt16BE(static_cast<uint16_t>(text.size()), value);
        AppendBytes(BytesOf(text), value);
        // Zero fill to a multiple of 4 frames the attribute as a writer would.
        value.resize(4 + ((text.size() + 3) & ~size_t{3}), 0);
        auto m = ReadWith(Message(0x0001, value), "");
        const auto* username =
            m->Attributes.GetAttribute<TvxrSTUN_Attribute_USERNAME>(stmaUsername);
        ASSERT_NE(username, nullptr);
        // The expected text is whatever UTF8BytesToText makes of the same bytes, so the reader
        // must decode exactly as that function does.
        EXPECT_EQ(username->Username, UTF8BytesToText(BytesOf(text)));
      }
    }
  }
}

TEST_F(StunMessageTest, ValuesOfEveryShortLengthWriteAndReadBack)
{
  // Text, bytes and tie-breakers of each length up to past two words, and transaction ids
  // shorter and longer than 12 bytes: the wire holds each value once, its exact length, zero
  // fill to a word, a tie-breaker of exactly 8 bytes and an id of exactly 12.
  for (size_t n = 0; n <= 40; ++n) {
    SCOPED_TRACE(n);
    std::string text;
    TvxrBytes data;
    for (size_t i = 0; i < n; ++i) {
      text += static_cast<char>('a' + i % 26);
      data.push_back(static_cast<uint8_t>(0xF0 - i));
    }
    // Tie-breakers of up to 12 bytes and ids of up to 15 bytes go past the 8 and 12 that the wire
    // holds.
    const TvxrBytes tieBreaker(data.begin(), data.begin() + std::min<size_t>(n, 12));
    const TvxrBytes id(data.begin(), data.begin() + std::min<size_t>(n, 15));

    auto m = NewMessage(stmcRequest, stmmBinding);
    m->Header.TransactionId = id;
    m->Attributes.Add<TvxrSTUN_Attribute_USERNAME>()->Username = text;
    m->Attributes.Add<TvxrSTUN_Attribute_DATA>()->Data = data;
    m->Attributes.Add<TvxrSTUN_Attribute_ICE_CONTROLLED>()->TieBreaker = tieBreaker;
    const TvxrBytes bytes = m->Write();

    // Builds the expected attribute: the length is the value size, then zero fill to a multiple of
    // 4.
    const auto framed = [](uint16_t code, TvxrBytes value, TvxrBytes& out) {
      AppendUInt16BE(code, out);
      AppendUInt16BE(static_cast<uint16_t>(value.size()), out);
      value.resize((value.size() + 3) & ~size_t{3}, 0);
      AppendBytes(value, out);
    };
    TvxrBytes body;
    framed(0x0006, BytesOf(text), body);
    framed(0x0013, data, body);
    // The tie-breaker goes out as exactly 8 bytes: shorter ones are zero-filled and longer ones
    // cut.
    TvxrBytes eight = tieBreaker;
    eight.resize(8, 0);
    framed(0x8029, eight, body);
    // Likewise the transaction id is zero-filled or cut to 12 bytes.
    TvxrBytes twelve = id;
    twelve.resize(12, 0);
    TvxrBytes expected;
    AppendUInt16BE(0x0001, expected);
    AppendUInt16BE(static_cast<uint16_t>(body.size()), expected);
    AppendUInt32BE(STUNMagicCookie, expected);
    AppendBytes(twelve, expected);
    AppendBytes(body, expected);
    ASSERT_EQ(HexOf(bytes), HexOf(expected));

    TvxrSTUN_Message back;
    back.Read(bytes);
    // The id read back is the 12 bytes written, not the original id.
    EXPECT_EQ(HexOf(back.Header.TransactionId), HexOf(twelve));
    EXPECT_EQ(back.Attributes.GetAttribute<TvxrSTUN_Attribute_USERNAME>(stmaUsername)->Username,
              text);
    EXPECT_EQ(HexOf(back.Attributes.GetAttribute<TvxrSTUN_Attribute_DATA>(stmaData)->Data),
              HexOf(data));
    const auto* controlled =
        back.Attributes.GetAttribute<TvxrSTUN_Attribute_ICE_CONTROLLED>(stmaICE_Controlled);
    ASSERT_NE(controlled, nullptr);
    EXPECT_EQ(HexOf(controlled->TieBreaker), HexOf(eight));
  }
}

TEST(StunOptionsTest, DefaultsAndAssign)
{
  // Defaults are Fingerprint off and Software on; Assign copies both flags from the other options.
  TvxrSTUN_Options a;
  EXPECT_FALSE(a.Fingerprint);
  EXPECT_TRUE(a.Software);
  TvxrSTUN_Options b;
  b.Fingerprint = true;
  b.Software = false;
  a.Assign(b);
  EXPECT_TRUE(a.Fingerprint);
  EXPECT_FALSE(a.Software);
}

}  // namespace
}  // namespace ferrowire
