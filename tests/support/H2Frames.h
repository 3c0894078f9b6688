#pragma once
// HTTP/2 frames taken apart independently of the library's frame classes, for tests, and the
// frames a client sends, built by hand (header blocks through an HPACK coder of the client's
// own).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "lib/foundation/vxrHTTP2_HPACK.h"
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
  // Sized once and filled in place: GCC 12 at -O3 takes an insert after a nine-octet list for
  // a write out of bounds (-Warray-bounds).
  TBytes out(9 + n);
  out[0] = static_cast<uint8_t>(n >> 16);
  out[1] = static_cast<uint8_t>(n >> 8);
  out[2] = static_cast<uint8_t>(n);
  out[3] = frame.Type;
  out[4] = frame.Flags;
  out[5] = static_cast<uint8_t>(frame.Stream >> 24);
  out[6] = static_cast<uint8_t>(frame.Stream >> 16);
  out[7] = static_cast<uint8_t>(frame.Stream >> 8);
  out[8] = static_cast<uint8_t>(frame.Stream);
  std::copy(frame.Payload.begin(), frame.Payload.end(), out.begin() + 9);
  return out;
}

using H2Fields = std::vector<std::pair<std::string, std::string>>;

inline TBytes H2Frame(uint8_t type, uint8_t flags, int32_t stream, const TBytes& payload = {})
{
  return H2FrameBytes(H2WireFrame{type, flags, stream, payload});
}

inline TBytes& operator+=(TBytes& a, const TBytes& b)
{
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline TBytes operator+(TBytes a, const TBytes& b)
{
  return a += b;
}

inline TBytes H2Be32(uint32_t value)
{
  return {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
          static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
}

// The frames of one client connection. Its encoder keeps no dynamic table (the first block
// built says so), so blocks may be built in any order and still decode on the wire.
class H2Client {
 public:
  H2Client() { Encoder.SetDynamicTableSize(0); }

  static constexpr uint8_t EndStream = 0x01;
  static constexpr uint8_t EndHeaders = 0x04;
  static constexpr uint8_t Padded = 0x08;

  static TBytes Preface()
  {
    const std::string text = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    return TBytes(text.begin(), text.end());
  }
  // SETTINGS with (identifier, value) entries; ack: an acknowledgement.
  static TBytes Settings(const std::vector<std::pair<uint16_t, uint32_t>>& entries = {},
                         bool ack = false)
  {
    TBytes payload;
    for (const auto& [id, value] : entries) {
      payload.push_back(static_cast<uint8_t>(id >> 8));
      payload.push_back(static_cast<uint8_t>(id));
      payload = payload + H2Be32(value);
    }
    return H2Frame(4, ack ? 1 : 0, 0, payload);
  }
  // A GET (or another method) request's fields.
  static H2Fields Request(const std::string& path, const std::string& method = "GET")
  {
    return {{":method", method}, {":scheme", "http"}, {":path", path}, {":authority", "h2.test"}};
  }
  TBytes Block(const H2Fields& fields)
  {
    std::vector<TvxrHTTP2_HeaderField> list;
    for (const auto& [name, value] : fields) list.push_back({name, value, false});
    TBytes block;
    size_t used = 0;
    int count = 0;
    Encoder.Encode(block, 0, list, used, count);
    block.resize(used);
    return block;
  }
  // HEADERS carrying the whole block (END_HEADERS is added).
  TBytes Headers(int32_t stream, const H2Fields& fields, uint8_t flags = EndStream)
  {
    return H2Frame(1, static_cast<uint8_t>(flags | EndHeaders), stream, Block(fields));
  }
  // DATA; padding > 0 adds a pad length octet and that many zero octets.
  static TBytes Data(int32_t stream, const TBytes& data, bool end, int padding = 0)
  {
    TBytes payload;
    if (padding > 0) payload.push_back(static_cast<uint8_t>(padding));
    payload = payload + data;
    if (padding > 0) payload.resize(payload.size() + static_cast<size_t>(padding), 0);
    return H2Frame(0, static_cast<uint8_t>((end ? EndStream : 0) | (padding > 0 ? Padded : 0)),
                   stream, payload);
  }
  static TBytes Data(int32_t stream, size_t size, bool end)
  {
    return Data(stream, TBytes(size, 'x'), end);
  }
  static TBytes WindowUpdate(int32_t stream, uint32_t increment)
  {
    return H2Frame(8, 0, stream, H2Be32(increment));
  }
  static TBytes Ping(const std::string& payload, bool ack = false)
  {
    return H2Frame(6, ack ? 1 : 0, 0, TBytes(payload.begin(), payload.end()));
  }
  static TBytes RstStream(int32_t stream, uint32_t code)
  {
    return H2Frame(3, 0, stream, H2Be32(code));
  }
  static TBytes Priority(int32_t stream, int32_t dependency = 0)
  {
    return H2Frame(2, 0, stream, H2Be32(static_cast<uint32_t>(dependency)) + TBytes{16});
  }
  static TBytes GoAway(int32_t lastStream, uint32_t code)
  {
    return H2Frame(7, 0, 0, H2Be32(static_cast<uint32_t>(lastStream)) + H2Be32(code));
  }

  TvxrHTTP2_HPACK Encoder;
};

// Decodes the header blocks of a server's frames in the order written, as a client would.
class H2Decoder {
 public:
  // The fields of a HEADERS (or PUSH_PROMISE, after its promised stream) frame's block.
  H2Fields Fields(const H2WireFrame& frame)
  {
    size_t at = frame.Type == 5 ? 4 : 0;
    TvxrHTTP2DecodedHeaders lines;
    Decoder.Decode(frame.Payload, at, frame.Payload.size(), lines);
    H2Fields fields;
    for (const std::string& line : lines) {
      const size_t equals = line.find('=', 1);
      fields.emplace_back(line.substr(0, equals), line.substr(equals + 1));
    }
    return fields;
  }
  static std::string Value(const H2Fields& fields, const std::string& name)
  {
    for (const auto& [n, v] : fields) {
      if (n == name) return v;
    }
    return {};
  }

  TvxrHTTP2_HPACK Decoder;
};

}  // namespace ferrowire::testing
