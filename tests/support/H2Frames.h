#pragma once
// HTTP/2 frames taken apart independently of the library's frame classes, for tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/rtl/Types.h"

namespace ferrowire::testing {

struct H2WireFrame {
  uint8_t Type = 0;
  uint8_t Flags = 0;
  int32_t Stream = 0;  // the reserved bit cleared
  TBytes Payload;
};

// Cuts written octets into frames; a frame cut short or octets left over fail the test.
inline std::vector<H2WireFrame> H2Frames(const TBytes& bytes)
{
  std::vector<H2WireFrame> frames;
  size_t at = 0;
  while (bytes.size() - at >= 9) {
    const size_t length = (size_t{bytes[at]} << 16) | (size_t{bytes[at + 1]} << 8) | bytes[at + 2];
    H2WireFrame frame;
    frame.Type = bytes[at + 3];
    frame.Flags = bytes[at + 4];
    frame.Stream = static_cast<int32_t>(((uint32_t{bytes[at + 5]} & 0x7F) << 24) |
                                        (uint32_t{bytes[at + 6]} << 16) |
                                        (uint32_t{bytes[at + 7]} << 8) | bytes[at + 8]);
    at += 9;
    EXPECT_LE(length, bytes.size() - at) << "a frame is cut short";
    const size_t end = std::min(at + length, bytes.size());
    frame.Payload.assign(bytes.begin() + static_cast<long>(at),
                         bytes.begin() + static_cast<long>(end));
    at = end;
    frames.push_back(std::move(frame));
  }
  EXPECT_EQ(at, bytes.size()) << "octets after the last frame";
  return frames;
}

// The frame's header and payload as they go on the wire.
inline TBytes H2FrameBytes(const H2WireFrame& frame)
{
  const size_t n = frame.Payload.size();
  TBytes out{static_cast<uint8_t>(n >> 16),
             static_cast<uint8_t>(n >> 8),
             static_cast<uint8_t>(n),
             frame.Type,
             frame.Flags,
             static_cast<uint8_t>(frame.Stream >> 24),
             static_cast<uint8_t>(frame.Stream >> 16),
             static_cast<uint8_t>(frame.Stream >> 8),
             static_cast<uint8_t>(frame.Stream)};
  out.insert(out.end(), frame.Payload.begin(), frame.Payload.end());
  return out;
}

}  // namespace ferrowire::testing
