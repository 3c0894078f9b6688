#include <gtest/gtest.h>

#include <set>

#include "lib/foundation/vxrWebSocket_Handshake.h"
#include "platform/rtl/Crypto.h"

namespace ferrowire {
namespace {

TEST(WebSocketAcceptTest, SampleKeyOfTheProtocol)
{
  EXPECT_EQ(TvxrWSHandshake::GetWebSocketAccept("dGhlIHNhbXBsZSBub25jZQ=="),
            "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // The key is taken as sent: no trimming, so a different key gives a different value.
  EXPECT_NE(TvxrWSHandshake::GetWebSocketAccept("dGhlIHNhbXBsZSBub25jZQ== "),
            "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocketKeyTest, SixteenRandomBytesCoveringTheWholeByteRange)
{
  std::set<std::string> keys;
  bool saw255 = false;
  for (int i = 0; i < 2000; ++i) {
    const std::string key = TvxrWSHandshake::NewWebSocketKey();
    ASSERT_EQ(key.size(), 24u) << key;
    const TBytes bytes = rtl::Base64Decode(key);
    ASSERT_EQ(bytes.size(), 16u);
    for (uint8_t b : bytes) saw255 = saw255 || b == 255;
    keys.insert(key);
  }
  EXPECT_EQ(keys.size(), 2000u);
  // 32000 draws that never give 255 would mean the range stops at 254.
  EXPECT_TRUE(saw255);
}

TEST(Hixie76Test, DecodeKey)
{
  struct Case {
    const char* Key;
    uint32_t Number;
    uint32_t Spaces;
  };
  const Case cases[] = {
      {"4 @1  46546xW%0l 1 5", 4146546015u, 5},
      {"12998 5 Y3 1  .P00", 1299853100u, 5},
      {" 0", 0, 1},
      {"4294967295 ", 4294967295u, 1},
      // digits beyond 32 bits wrap before anything else happens
      {"4294967296 ", 0, 1},
      {"4294967297  ", 1, 2},
      {"1a2\t3 ", 123, 1},  // a tab is not a blank
  };
  for (const Case& c : cases) {
    uint32_t number = 7, spaces = 7;
    DecodeHixie76Key(c.Key, number, spaces);
    EXPECT_EQ(number, c.Number) << c.Key;
    EXPECT_EQ(spaces, c.Spaces) << c.Key;
  }
}

TEST(Hixie76Test, SampleOfTheDraft)
{
  TBytes answer;
  TvxrWSHandshake::GetHixie76Answer("4 @1  46546xW%0l 1 5", "12998 5 Y3 1  .P00", answer,
                                    rtl::HexOf(BytesOf("^n:ds[4U")));
  EXPECT_EQ(StringOf(answer), "8jKS'y:G*Co,Wxa-");
}

TEST(Hixie76Test, WrappedNumbersAreDividedAfterTheWrap)
{
  // 8589934594 wraps to 2; two blanks make 1. So it answers like a key of 1 with one blank.
  TBytes wrapped, plain;
  TvxrWSHandshake::GetHixie76Answer("8589934594  ", "1 ", wrapped, "0001020304050607");
  TvxrWSHandshake::GetHixie76Answer("1 ", "1 ", plain, "0001020304050607");
  EXPECT_EQ(wrapped, plain);
  EXPECT_EQ(wrapped.size(), 16u);
}

TEST(Hixie76Test, RefusedKeys)
{
  struct Case {
    const char* Key1;
    const char* Key2;
    const char* Key3;
  };
  const Case cases[] = {
      {"1234567", "12998 5 Y3 1  .P00", "5E6E3A64735B3455"},  // no blank in key 1
      {"4 @1  46546xW%0l 1 5", "", "5E6E3A64735B3455"},       // empty key 2
      {"4 @1  46546xW%0l 1 5", "12998\t5", "5E6E3A64735B3455"},
      {"4 @1  46546xW%0l 1 5", "12998 5 Y3 1  .P00", "5E6E3A64735B34"},      // seven bytes
      {"4 @1  46546xW%0l 1 5", "12998 5 Y3 1  .P00", "5E6E3A64735B3455AA"},  // nine bytes
      {"4 @1  46546xW%0l 1 5", "12998 5 Y3 1  .P00", "5E6E3A64735B34ZZ"},    // not hexadecimal
  };
  for (const Case& c : cases) {
    TBytes answer;
    try {
      TvxrWSHandshake::GetHixie76Answer(c.Key1, c.Key2, answer, c.Key3);
      ADD_FAILURE() << "accepted " << c.Key1 << " / " << c.Key2 << " / " << c.Key3;
    } catch (const TvxrWSException& e) {
      EXPECT_EQ(e.Message, "Error decoding sec-webSocket-key.");
      EXPECT_EQ(e.ClassName(), "TvxrWSException");
    }
  }
}

}  // namespace
}  // namespace ferrowire
