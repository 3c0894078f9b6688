/*
 * Computes the opening-handshake values: the RFC 6455 accept value as Base64 of a SHA-1 digest of
 * the key joined with the fixed GUID, a fresh random client key, and the Hixie-76 answer. The
 * Hixie-76 path decodes both numeric keys with DecodeHixie76Key and checks that the third key is
 * 16 hexadecimal characters. It then builds a hex challenge and stores the bytes of its MD5 hex
 * digest in aAnswer.
 */
#include "lib/foundation/vxrWebSocket_Handshake.h"

#include "lib/foundation/vxrBase_Helpers.h"
#include "lib/foundation/vxrWebSocket_Helpers.h"
#include "platform/rtl/Crypto.h"
#include "platform/rtl/Random.h"
#include "platform/rtl/Text.h"

namespace ferrowire {

namespace {
constexpr char kAcceptGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
}  // namespace

std::string TvxrWSHandshake::GetWebSocketAccept(const std::string& aKey)
{
  const std::string text = aKey + kAcceptGuid;
  // The digest goes to hex text and back to bytes through HexDigestToBase64, so the Base64 covers
  // the 20 raw SHA-1 bytes.
  return HexDigestToBase64(rtl::HexOf(rtl::Hash(rtl::HashKind::SHA1, BytesOf(text))));
}

std::string TvxrWSHandshake::NewWebSocketKey()
{
  return rtl::Base64Encode(rtl::RandomBytes(16));
}

void DecodeHixie76Key(const std::string& aKey, uint32_t& aNumber, uint32_t& aSpaces)
{
  aNumber = 0;
  aSpaces = 0;
  for (const char c : aKey) {
    if (c >= '0' && c <= '9') {
      // Digits accumulate in reading order with blanks counted apart, e.g. "4 1x7" gives 417 and
      // one blank.
      aNumber = aNumber * 10u + static_cast<uint32_t>(c - '0');
    } else if (c == ' ') {
      ++aSpaces;
    }
  }
  // Raising here guarantees that the divisions by the blank counts in GetHixie76Answer never
  // divide by zero.
  if (aSpaces == 0) throw TvxrWSException(texts::ErrorDecodingHixie76Key);
}

void TvxrWSHandshake::GetHixie76Answer(const std::string& aKey1, const std::string& aKey2,
                                       TBytes& aAnswer, const std::string& aKey3)
{
  uint32_t number1 = 0, spaces1 = 0, number2 = 0, spaces2 = 0;
  DecodeHixie76Key(aKey1, number1, spaces1);
  DecodeHixie76Key(aKey2, number2, spaces2);
  // The third key must spell exactly its eight bytes; a shorter or non-hexadecimal text would
  // give an answer made of the wrong bytes.
  bool hex = aKey3.size() == 16;
  for (const char c : aKey3) {
    hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
  }
  if (!hex) throw TvxrWSException(texts::ErrorDecodingHixie76Key);
  // Each quotient becomes eight hex digits, e.g. 417 / 1 = 0x1A1 padded to eight, so the challenge
  // is 32 hex characters: 16 from the keys, then the 16 of aKey3.
  const std::string challenge =
      rtl::IntToHex(number1 / spaces1, 8) + rtl::IntToHex(number2 / spaces2, 8) + aKey3;
  aAnswer = HexTextToBytes(DigestMD5Hex(challenge));
}

}  // namespace ferrowire
