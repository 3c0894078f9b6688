/*
 * Checks the helpers against fixed answers. It covers digests and HMACs with known vectors, hash
 * hooks, text and hex conversions, JSON escaping, Unix time text, search and replace, GUID text,
 * tick differences across the 32-bit wrap, named resources and the application folder. Hex turns a
 * result into lower-case hex for comparison, and Repeat builds a key of n equal bytes. The hook
 * test resets the hooks with an empty set at its end, so later digests use the built-in code
 * again.
 */
#include <gtest/gtest.h>

#include "lib/foundation/vxrBase_Helpers.h"
#include "lib/foundation/vxrWebSocket_Resources.h"
#include "platform/rtl/Crypto.h"
#include "platform/rtl/Resources.h"

namespace ferrowire {
namespace {

std::string Hex(const TBytes& b)
{
  return rtl::HexOf(b);
}
TBytes Repeat(uint8_t value, size_t n)
{
  return TBytes(n, value);
}

TEST(DigestTest, KnownVectors)
{
  struct Case {
    const char* Name;
    // Each result is computed through a lambda, so one table can list every algorithm next to its
    // expected lower-case hex.
    std::function<TBytes()> Compute;
    const char* Expected;
  };
  const TBytes abc = BytesOf("abc");
  const Case cases[] = {
      // FIPS 180-4
      {"SHA-256 abc", [&] { return DigestSHA256(abc); },
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"SHA-384 abc", [&] { return DigestSHA384(abc); },
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baec"
       "a134c825a7"},
      {"SHA-512 abc", [&] { return DigestSHA512(abc); },
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c"
       "23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      // RFC 1321
      {"MD5 abc", [&] { return DigestMD5(abc); }, "900150983cd24fb0d6963f7d28e17f72"},
      {"MD5 empty", [&] { return DigestMD5({}); }, "d41d8cd98f00b204e9800998ecf8427e"},
      // RFC 4231 test cases 1 and 2
      {"HMAC-SHA256 case 1", [&] { return HMACSHA256Bytes(BytesOf("Hi There"), Repeat(0x0b, 20)); },
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"HMAC-SHA256 case 2",
       [&] { return HMACSHA256Bytes(BytesOf("what do ya want for nothing?"), BytesOf("Jefe")); },
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // RFC 2202 test cases 1 and 2
      {"HMAC-SHA1 case 1", [&] { return HMACSHA1Bytes(BytesOf("Hi There"), Repeat(0x0b, 20)); },
       "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"HMAC-SHA1 case 2",
       [&] { return HMACSHA1Bytes(BytesOf("what do ya want for nothing?"), BytesOf("Jefe")); },
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
  };
  for (const Case& c : cases) EXPECT_EQ(Hex(c.Compute()), c.Expected) << c.Name;
  // The input is hex text for the same three bytes as abc, so the answer is the MD5 abc vector,
  // given here in upper case.
  EXPECT_EQ(DigestMD5Hex("616263"), "900150983CD24FB0D6963F7D28E17F72");
}

TEST(DigestTest, HookFailureFallsBackToOwnDigest)
{
  int calls = 0;
  // The digest hook throws on every call, yet SHA-256 must still give the right digest from the
  // built-in code, and the hook is tried exactly once.
  SetHashHooks({[&](const TBytes&, int bits) -> TBytes {
                  ++calls;
                  throw Exception(bits == 256 ? texts::SHA256NotAvailable : "other");
                },
                [&](const TBytes&, const TBytes&) -> TBytes { return BytesOf("hooked"); }});
  EXPECT_EQ(Hex(DigestSHA256(BytesOf("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(calls, 1);
  // The HMAC hook's result is returned as it is, so a working hook takes the place of the built-in
  // HMAC.
  EXPECT_EQ(StringOf(HMACSHA256Bytes(BytesOf("a"), BytesOf("k"))), "hooked");
  SetHashHooks({});
}

TEST(EncodingTest, TextConversions)
{
  // With true the two UTF-8 octets are encoded, giving three Base64 characters and one pad
  // character.
  EXPECT_EQ(Base64EncodeText("\xC3\xA9", true), "w6k=");
  EXPECT_EQ(Base64EncodeText("\xC3\xA9", false), "6Q==");  // the one ANSI byte E9
  EXPECT_EQ(Base64DecodeText("TWE="), "Ma");
  // Mixed case is accepted and the odd last digit is dropped: five digits give two bytes.
  EXPECT_EQ(HexTextToBytes("0aFf1"), (TBytes{0x0A, 0xFF}));
  EXPECT_EQ(HexTextToRawText("4142"), "AB");
  EXPECT_THROW(HexTextToBytes("0g"), rtl::ConversionError);
  // The invalid byte 0xFF becomes U+FFFD, whose UTF-8 form is EF BF BD.
  EXPECT_EQ(UTF8BytesToText(TBytes{'a', 0xFF}), "a\xEF\xBF\xBD");
  // Raw conversion keeps every byte, NUL included, which is why the expected string is built with
  // an explicit length of 2.
  EXPECT_EQ(RawBytesToText(TBytes{0x00, 0xFF}), std::string("\0\xFF", 2));
}

TEST(EncodingTest, JSONEscapeText)
{
  EXPECT_EQ(JSONEscapeText("\t/\xC3\xA9"), "\\t\\/\\u00E9");
  // A named escape is used wherever one exists; other control bytes such as 0x01 get four hex
  // digits, and ~ is left alone.
  EXPECT_EQ(JSONEscapeText("\"\\\b\f\n\r\x01~"), "\\\"\\\\\\b\\f\\n\\r\\u0001~");
  // a character outside the BMP is two UTF-16 code units
  EXPECT_EQ(JSONEscapeText("\xF0\x9F\x98\x80"), "\\uD83D\\uDE00");
}

TEST(EncodingTest, DateTimeToUnixText)
{
  std::tm t{};
  t.tm_year = 2001 - 1900;
  // tm_mon counts from 0, so 8 is September; 2001-09-09 01:46:40 UTC is 1000000000 seconds after
  // the epoch.
  t.tm_mon = 8;
  t.tm_mday = 9;
  t.tm_hour = 1;
  t.tm_min = 46;
  t.tm_sec = 40;
  EXPECT_EQ(DateTimeToUnixText(t, true), "1000000000");
}

TEST(TextTest, ReplaceAndContains)
{
  // The replacement contains the pattern but is not searched again, so each hyphen is replaced
  // exactly once.
  EXPECT_EQ(ReplaceAll("a-b-c", "-", "+-"), "a+-b+-c");
  // An empty pattern leaves the text unchanged instead of matching everywhere.
  EXPECT_EQ(ReplaceAll("aaa", "", "x"), "aaa");
  // The search ignores case.
  EXPECT_TRUE(TextContains("Upgrade: WebSocket", "websocket"));
  EXPECT_FALSE(TextContains("abc", "abd"));
}

TEST(IdentifierTest, NewGuidHexIsThirtyTwoUpperHexDigits)
{
  const std::string a = NewGuidHex();
  const std::string b = NewGuidHex();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  // Two calls in a row give different identifiers.
  EXPECT_NE(a, b);
}

TEST(TickTest, DifferenceAcrossTheWrap)
{
  EXPECT_EQ(TickDifference(1000, 1500), 500u);
  // 1500 then, 1000 now: the 32-bit counter wrapped in between.
  EXPECT_EQ(TickDifference(1500, 1000), 4294967296u - 500u);
  // From 0xFFFFFF00 up to the wrap is 0x100 ticks, and 0x100 more come after it, 0x200 in all.
  EXPECT_EQ(TickDifference(0xFFFFFF00u, 0x100u), 0x200u);
  // callers may pass full 64-bit ticks; only the low 32 bits count
  EXPECT_EQ(TickDifference(0x100000000ull + 10, 0x100000000ull + 25), 15u);
}

TEST(ResourceTest, LookupByNameIgnoresCase)
{
  static const unsigned char kData[] = {'h', 'i', 0xE9};
  static const rtl::ResourceEntry kTable[] = {{"Test.TXT", kData, sizeof kData}};
  // The entry is registered under a mixed-case name, so every lookup below also tests the case
  // rule.
  rtl::RegisterResourceTable(kTable, 1);

  // The stored bytes are taken one byte per character, so 0xE9 comes back as the two-octet UTF-8
  // form of é.
  EXPECT_EQ(LoadResourceText("test.txt"), "hi\xC3\xA9");
  // An empty name gives empty text rather than an exception, unlike an unknown name.
  EXPECT_EQ(LoadResourceText(""), "");
  EXPECT_THROW(LoadResourceText("missing.txt"), rtl::ResourceNotFound);

  rtl::MemoryStream found;
  EXPECT_TRUE(LoadResourceStream("TEST.txt", found));
  // After loading, the stream is rewound to position 0 and holds all three bytes.
  EXPECT_EQ(found.Position(), 0);
  EXPECT_EQ(found.Size(), 3);

  rtl::MemoryStream missing;
  EXPECT_FALSE(LoadResourceStream("missing.txt", missing));
  EXPECT_FALSE(LoadResourceStream("", missing));
  // A failed lookup, for an unknown or an empty name, writes nothing into the stream.
  EXPECT_EQ(missing.Size(), 0);
}

TEST(FolderTest, ApplicationFolderEndsWithDelimiter)
{
  const std::string folder = GetApplicationFolder();
  ASSERT_FALSE(folder.empty());
  // The folder ends with the '/' delimiter, so a file name can be appended to it directly.
  EXPECT_EQ(folder.back(), '/');
}

}  // namespace
}  // namespace ferrowire
