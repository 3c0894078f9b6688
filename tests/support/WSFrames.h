/*
 * Builds RFC 6455 frames byte by byte and parses them back, for tests. EncodeFrame writes the
 * header with a 7-, 16- or 64-bit length, an optional key and the payload masked with it.
 * CloseFrame and the text overload build on EncodeFrame, and Concat joins frames into one stream.
 * DecodeFrames takes whole frames off a buffer into WSFrame records and leaves a partial frame for
 * a later call, so bytes can arrive in pieces.
 */
#pragma once
// RFC 6455 frames built and taken apart independently of the library's codec, for tests.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/Types.h"

namespace ferrowire::testing {

struct WSFrame {
  bool Fin = true;
  uint8_t Rsv = 0;  // bits 0x40, 0x20, 0x10 of the first byte
  uint8_t OpCode = 1;
  bool Masked = false;
  uint8_t Key[4] = {0, 0, 0, 0};
  TBytes Payload;  // unmasked
  // Length bytes plus the key when masked, so HeaderSize + Payload.size() is the frame's size on
  // the wire.
  size_t HeaderSize = 0;
};

inline TBytes Bytes(std::string_view text)
{
  return TBytes(text.begin(), text.end());
}

// One frame on the wire; masked frames use key (the payload is masked here).
inline TBytes EncodeFrame(uint8_t opcode, const TBytes& payload, bool fin = true,
                          bool masked = true, uint8_t rsv = 0, const uint8_t key[4] = nullptr)
{
  static const uint8_t defaultKey[4] = {0x37, 0xfa, 0x21, 0x3d};
  if (key == nullptr) key = defaultKey;
  TBytes out;
  // rsv must already sit in bits 0x70 and opcode in the low nibble; they are ORed as given.
  out.push_back(static_cast<uint8_t>((fin ? 0x80 : 0) | rsv | opcode));
  const uint8_t m = masked ? 0x80 : 0;
  const size_t n = payload.size();
  // A length of 125 takes one byte; 126 becomes 126 then 0x00 0x7E; 70000 becomes 127 then eight
  // big-endian bytes.
  if (n < 126) {
    out.push_back(static_cast<uint8_t>(m | n));
  } else if (n <= 65535) {
    out.push_back(m | 126);
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
  } else {
    out.push_back(m | 127);
    for (int s = 56; s >= 0; s -= 8)
      out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(n) >> s));
  }
  if (masked) out.insert(out.end(), key, key + 4);
  // Byte i is XORed with key[i % 4], so the fifth payload byte reuses key[0].
  for (size_t i = 0; i < n; ++i) out.push_back(masked ? payload[i] ^ key[i % 4] : payload[i]);
  return out;
}

inline TBytes EncodeFrame(uint8_t opcode, std::string_view payload, bool fin = true,
                          bool masked = true)
{
  return EncodeFrame(opcode, Bytes(payload), fin, masked);
}

inline TBytes CloseFrame(int code, std::string_view reason = {}, bool masked = true)
{
  // The code goes out big-endian: 1000 becomes 0x03 0xE8.
  TBytes payload{static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
  payload.insert(payload.end(), reason.begin(), reason.end());
  return EncodeFrame(8, payload, true, masked);
}

inline TBytes Concat(std::initializer_list<TBytes> parts)
{
  TBytes out;
  for (const TBytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Takes complete frames off the front of bytes; a trailing partial frame stays.
inline std::vector<WSFrame> DecodeFrames(TBytes& bytes)
{
  std::vector<WSFrame> frames;
  size_t at = 0;
  for (;;) {
    // Each break leaves at on the start of the incomplete frame, so only whole frames are erased
    // below.
    if (bytes.size() - at < 2) break;
    WSFrame f;
    const uint8_t b0 = bytes[at], b1 = bytes[at + 1];
    f.Fin = (b0 & 0x80) != 0;
    f.Rsv = b0 & 0x70;
    f.OpCode = b0 & 0x0F;
    f.Masked = (b1 & 0x80) != 0;
    uint64_t n = b1 & 0x7F;
    size_t h = 2;
    if (n == 126) {
      if (bytes.size() - at < 4) break;
      n = (static_cast<uint64_t>(bytes[at + 2]) << 8) | bytes[at + 3];
      h = 4;
    } else if (n == 127) {
      if (bytes.size() - at < 10) break;
      n = 0;
      for (int i = 0; i < 8; ++i) n = (n << 8) | bytes[at + 2 + static_cast<size_t>(i)];
      h = 10;
    }
    if (f.Masked) {
      if (bytes.size() - at < h + 4) break;
      for (int i = 0; i < 4; ++i) f.Key[i] = bytes[at + h + static_cast<size_t>(i)];
      h += 4;
    }
    // The bytes left after the header must hold the full payload, or the frame waits for more.
    if (bytes.size() - at - h < n) break;
    f.HeaderSize = h;
    f.Payload.assign(bytes.begin() + static_cast<ptrdiff_t>(at + h),
                     bytes.begin() + static_cast<ptrdiff_t>(at + h + n));
    if (f.Masked) {
      for (size_t i = 0; i < f.Payload.size(); ++i) f.Payload[i] ^= f.Key[i % 4];
    }
    frames.push_back(std::move(f));
    at += h + n;
  }
  bytes.erase(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(at));
  return frames;
}

inline std::string Text(const TBytes& bytes)
{
  return std::string(bytes.begin(), bytes.end());
}

// The close code of a close frame's payload (-1 without one).
inline int CloseCodeOf(const WSFrame& frame)
{
  // A close frame with an empty or one-byte payload also gives -1.
  if (frame.OpCode != 8 || frame.Payload.size() < 2) return -1;
  return (frame.Payload[0] << 8) | frame.Payload[1];
}

}  // namespace ferrowire::testing
