/*
 * Checks the STUN helper functions one group per test: CRC-32, big-endian reads and appends,
 * splitting a message type into class and method, address text turned into optionally masked
 * bytes, transaction ids and tie-breakers, the inline small byte buffer, and the first-byte and
 * text helpers. No test shares state with another. Within a test, `out` and `id` are reused, and
 * each conversion replaces their contents rather than appending to them.
 */
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "lib/p2p/vxrP2P_STUN_Helpers.h"
#include "platform/rtl/Crypto.h"
#include "platform/rtl/Exceptions.h"

namespace ferrowire {
namespace {

TEST(StunHelpersTest, CRC32)
{
  EXPECT_EQ(CRC32(BytesOf("123456789")), 0xCBF43926u);
  // An empty input yields 0, the same as a CRC started from zero with nothing fed in.
  EXPECT_EQ(CRC32({}), 0u);
  // long enough for the eight-bytes-a-step path, with a tail
  EXPECT_EQ(CRC32(BytesOf("The quick brown fox jumps over the lazy dog")), 0x414FA339u);
  // continuing from a start value equals the CRC of the whole
  EXPECT_EQ(CRC32Bytes(CRC32(BytesOf("1234")), BytesOf("56789")), 0xCBF43926u);
}

TEST(StunHelpersTest, BigEndianReads)
{
  const TvxrBytes b{1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(ReadUInt16BE(b, 0), 0x0102);
  // A read that would run past the end yields 0 rather than a partial value; here offset 7 leaves
  // one byte for a two-byte read.
  EXPECT_EQ(ReadUInt16BE(b, 7), 0);
  // Offset 5 leaves only three of the four bytes needed, so the result is 0.
  EXPECT_EQ(ReadUInt32BE(b, 5), 0u);
  EXPECT_EQ(ReadUInt64BE(b, 0), 0x0102030405060708ull);
  EXPECT_EQ(ReadUInt32BE(b, 100), 0u);
  TvxrBytes out;
  AppendUInt16BE(0xABCD, out);
  AppendUInt32BE(0x01020304, out);
  AppendByte(9, out);
  // Appending an empty span leaves `out` unchanged, so seven bytes remain.
  AppendBytes({}, out);
  EXPECT_EQ(out, (TvxrBytes{0xAB, 0xCD, 1, 2, 3, 4, 9}));
  EXPECT_EQ(SwapBytes16(0x1234), 0x3412);
  EXPECT_EQ(SwapBytes32(0x12345678), 0x78563412u);
}

TEST(StunHelpersTest, MessageTypePacking)
{
  struct Case {
    uint16_t Type;
    int Class;
    int Method;
  };
  // The class bits sit at bits 4 and 8 of the type and the method in the rest. For example, 0x0017
  // has bit 4 set, giving class 1 and method 7.
  const Case cases[] = {{0x0111, 3, 1}, {0x0001, 0, 1}, {0x0101, 2, 1}, {0x0017, 1, 7},
                        {0x0003, 0, 3}, {0x0113, 3, 3}, {0x0009, 0, 9}};
  for (const Case& c : cases) {
    EXPECT_EQ(MessageTypeToClass(c.Type), c.Class) << std::hex << c.Type;
    EXPECT_EQ(MessageTypeToMethod(c.Type), c.Method) << std::hex << c.Type;
  }
}

TEST(StunHelpersTest, AddressBytes)
{
  TvxrBytes out;
  IPv4TextToBytes("192.0.2.1", 0, out);
  EXPECT_EQ(rtl::HexOf(out), "c0000201");
  // A nonzero cookie is XORed over the four address bytes: c0000201 XOR 2112a442 gives e112a643.
  IPv4TextToBytes("192.0.2.1", 0x2112A442, out);
  EXPECT_EQ(rtl::HexOf(out), "e112a643");
  EXPECT_THROW(IPv4TextToBytes("192.0.2", 0, out), rtl::ConversionError);
  EXPECT_THROW(IPv4TextToBytes("192.0.x.1", 0, out), rtl::ConversionError);

  IPv6TextToBytes("2001:db8:0:0:0:0:0:1", 0, {}, out);
  EXPECT_EQ(rtl::HexOf(out), "20010db8000000000000000000000001");
  IPv6TextToBytes("2001:db8::1", 0, {}, out);  // the shorthand is expanded
  EXPECT_EQ(rtl::HexOf(out), "20010db8000000000000000000000001");
  IPv6TextToBytes("::1", 0, {}, out);
  EXPECT_EQ(rtl::HexOf(out), "00000000000000000000000000000001");
  // These cover two "::" runs, too few groups, a group over four hex digits, a non-hex digit, and
  // nine groups.
  for (const char* bad : {"2001:db8::1::2", "1:2:3", "12345::1", "g::1", "1:2:3:4:5:6:7:8:9"}) {
    EXPECT_THROW(IPv6TextToBytes(bad, 0, {}, out), rtl::ConversionError) << bad;
  }
  // masked with the cookie and the transaction id
  const TvxrBytes tid(12, 0xFF);
  // "::" is all zeros, so the result is the cookie followed by the twelve transaction id bytes
  // unchanged.
  IPv6TextToBytes("::", 0x2112A442, tid, out);
  EXPECT_EQ(rtl::HexOf(out), "2112a442ffffffffffffffffffffffff");
}

TEST(StunHelpersTest, TransactionIdsAndTieBreakers)
{
  TvxrBytes id;
  // An empty seed gives twelve random lowercase letters.
  NewTransactionId("", id);
  ASSERT_EQ(id.size(), 12u);
  for (uint8_t b : id) EXPECT_TRUE(b >= 'a' && b <= 'z');
  // A short seed is padded with zero bytes to twelve.
  NewTransactionId("abc", id);
  EXPECT_EQ(rtl::HexOf(id), "616263000000000000000000");
  // A long seed is cut to its first twelve bytes.
  NewTransactionId("abcdefghijklmnop", id);
  EXPECT_EQ(StringOf(id), "abcdefghijkl");

  TvxrBytes a, b;
  NewTieBreaker(a);
  NewTieBreaker(b);
  EXPECT_EQ(a.size(), 8u);
  EXPECT_NE(a, b);
  for (uint8_t v : a) EXPECT_NE(v, 255);
}

// The inline bytes against a vector doing the same steps: growing past the inline room moves
// the bytes to the heap, shrinking below it brings them back, and neither loses or changes one.
TEST(StunHelpersTest, SmallBytesBehaveAsAVectorAcrossTheInlineRoom)
{
  using Small = TvxrSmallBytes<4>;
  using Step = std::function<void(Small&, TvxrBytes&)>;
  const auto assignBytes = [](TvxrBytes v) {
    return Step([v](Small& s, TvxrBytes& m) {
      s = v;
      m = v;
    });
  };
  const auto resize = [](size_t n, uint8_t fill) {
    return Step([n, fill](Small& s, TvxrBytes& m) {
      s.resize(n, fill);
      m.resize(n, fill);
    });
  };
  const auto push = [](uint8_t v) {
    return Step([v](Small& s, TvxrBytes& m) {
      s.push_back(v);
      m.push_back(v);
    });
  };
  const auto fill = [](size_t n, uint8_t v) {
    return Step([n, v](Small& s, TvxrBytes& m) {
      s.assign(n, v);
      m.assign(n, v);
    });
  };
  const Step clear = [](Small& s, TvxrBytes& m) {
    s.clear();
    m.clear();
  };
  // Each case is run against both containers, and the containers are compared after every step, so
  // a divergence is traced to the step index.
  const struct {
    const char* Name;
    std::vector<Step> Steps;
  } cases[] = {
      {"assign within, then past, then within",
       {assignBytes({1, 2, 3}), assignBytes({1, 2, 3, 4, 5, 6}), assignBytes({9})}},
      {"push across the room and back by resize",
       {push(1), push(2), push(3), push(4), push(5), push(6), resize(3, 0), push(7), push(8)}},
      {"resize up past the room keeps the inline bytes",
       {assignBytes({5, 6}), resize(9, 0xEE), resize(4, 0), resize(5, 1)}},
      {"fill past the room, clear, fill within",
       {fill(12, 0x61), clear, fill(2, 0x62), push(0x63)}},
      {"the room exactly", {fill(4, 7), push(8), resize(4, 0), push(9)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Small small;
    TvxrBytes model;
    for (size_t i = 0; i < c.Steps.size(); ++i) {
      c.Steps[i](small, model);
      ASSERT_EQ(small.size(), model.size()) << "after step " << i;
      EXPECT_EQ(TvxrBytes(small), model) << "after step " << i;
      EXPECT_TRUE(small == model) << "after step " << i;
      // Copying at each step checks that the copy keeps the bytes whether they are inline or on
      // the heap at that moment.
      const Small copy = small;
      EXPECT_TRUE(copy == small) << "after step " << i;
    }
  }
  const Small twoBytes{1, 2};
  // The comparison must fail both on length and on content.
  EXPECT_FALSE(twoBytes == TvxrBytes({1, 2, 3}));
  EXPECT_FALSE(twoBytes == TvxrBytes({1, 3}));
}

TEST(StunHelpersTest, FirstByteAndUtf8Text)
{
  // Only byte values 0 to 3 pass, meaning both top bits of the first byte are clear.
  for (int v = 0; v < 256; ++v) EXPECT_EQ(IsSTUNFirstByte(static_cast<uint8_t>(v)), v < 4);
  const TvxrBytes b = BytesOf("hello world");
  EXPECT_EQ(BytesToUTF8Text(b, 0, 5), "hello world");
  // A count of 0 reads from the offset to the end.
  EXPECT_EQ(BytesToUTF8Text(b, 6, 0), "world");
  EXPECT_EQ(BytesToUTF8Text(b, 6, 3), "wor");
}

}  // namespace
}  // namespace ferrowire
