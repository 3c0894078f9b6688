/*
 * Implements the byte helpers declared alongside it. They are a table-driven CRC-32 that takes
 * eight bytes a step, big-endian appends and reads over TvxrBytes, and unpacking of the STUN
 * message type. They also parse dotted IPv4 and colon IPv6 text into network-order bytes with
 * optional XOR masking, and make random transaction ids and tie-breakers. The CRC tables are
 * filled once, lazily, by the first CRC32Bytes call; the other functions keep no state. Address
 * parsing splits text with SplitAt and reports malformed input through BadAddress, which always
 * throws.
 */
#include "lib/p2p/vxrP2P_STUN_Helpers.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "lib/foundation/vxrBase_Helpers.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Random.h"
#include "platform/rtl/Text.h"

namespace ferrowire {
namespace {

// The reflected CRC-32 table for one byte a step; it also becomes row 0 of gSlices.
uint32_t gCRCTable[256];
std::atomic<bool> gCRCTableBuilt{false};
// Tables for eight bytes a step: gSlices[k][i] is the CRC of byte i followed by k zero bytes.
uint32_t gSlices[8][256];

[[noreturn]] void BadAddress(std::string_view address)
{
  throw rtl::ConversionError("'" + std::string(address) + "' is not a valid IP address");
}

// Splits on every separator and keeps empty parts: "a..b" gives "a", "", "b", and empty text gives
// one empty part. The views point into text, so text must outlive the result.
std::vector<std::string_view> SplitAt(std::string_view text, char separator)
{
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    parts.push_back(
        text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

}  // namespace

void BuildCRC32Table()
{
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    // Eight shifts per entry with the reflected polynomial 0xEDB88320 of the common CRC-32.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    gCRCTable[i] = c;
  }
  for (uint32_t i = 0; i < 256; ++i) {
    gSlices[0][i] = gCRCTable[i];
    // Each row advances the previous row by one zero byte: the low byte is shifted out and folded
    // back through the one-byte table.
    for (int k = 1; k < 8; ++k)
      gSlices[k][i] = (gSlices[k - 1][i] >> 8) ^ gCRCTable[gSlices[k - 1][i] & 0xFF];
  }
  gCRCTableBuilt.store(true, std::memory_order_release);
}

uint32_t CRC32Bytes(uint32_t start, const uint8_t* data, size_t size)
{
  // A function-local static, so the tables are built exactly once, thread-safely, on the first
  // call and before any lookup.
  static const bool built = [] {
    BuildCRC32Table();
    return true;
  }();
  (void)built;
  // Undoing the final inversion lets start be an earlier result, so CRC32Bytes(CRC32Bytes(0, a),
  // b) equals the CRC of a followed by b; start 0 gives the plain CRC-32.
  uint32_t c = start ^ 0xFFFFFFFFu;
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    // The first four bytes, read little-endian, absorb the running CRC. Byte i still has seven
    // bytes after it in the block, so it is looked up in gSlices[7], and byte i+7 in gSlices[0].
    const uint32_t lo = c ^ (uint32_t{data[i]} | uint32_t{data[i + 1]} << 8 |
                             uint32_t{data[i + 2]} << 16 | uint32_t{data[i + 3]} << 24);
    c = gSlices[7][lo & 0xFF] ^ gSlices[6][(lo >> 8) & 0xFF] ^ gSlices[5][(lo >> 16) & 0xFF] ^
        gSlices[4][lo >> 24] ^ gSlices[3][data[i + 4]] ^ gSlices[2][data[i + 5]] ^
        gSlices[1][data[i + 6]] ^ gSlices[0][data[i + 7]];
  }
  // The last bytes, fewer than eight, go one at a time.
  for (; i < size; ++i) c = gCRCTable[(c ^ data[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

uint32_t CRC32Bytes(uint32_t start, const TvxrBytes& bytes)
{
  return CRC32Bytes(start, bytes.data(), bytes.size());
}

uint32_t CRC32(const TvxrBytes& bytes)
{
  return CRC32Bytes(0, bytes);
}

uint16_t SwapBytes16(uint16_t value)
{
  return static_cast<uint16_t>((value >> 8) | (value << 8));
}

uint32_t SwapBytes32(uint32_t value)
{
  return __builtin_bswap32(value);
}

uint8_t MessageTypeToClass(uint16_t messageType)
{
  // The class bits sit at bits 4 and 8 of the type: 0x0101 gives 0 | 2 = 2, a success response,
  // and 0x0111 gives 3, an error response.
  return static_cast<uint8_t>(((messageType >> 4) & 1) | ((messageType >> 7) & 2));
}

uint8_t MessageTypeToMethod(uint16_t messageType)
{
  // Method bits 0-3, 5-7 and 9 are moved together to close the gaps left by the class bits; 0x0101
  // gives method 1, Binding. Bits 10 and above fall outside the 8-bit result.
  return static_cast<uint8_t>((messageType & 0x000F) | ((messageType >> 1) & 0x0070) |
                              ((messageType >> 2) & 0x0080));
}

uint64_t ReadUInt64BE(const TvxrBytes& bytes, size_t pos)
{
  // Testing pos against size first keeps size - pos from wrapping.
  if (pos > bytes.size() || bytes.size() - pos < 8) return 0;
  return (uint64_t{ReadUInt32BE(bytes, pos)} << 32) | ReadUInt32BE(bytes, pos + 4);
}

void AppendByte(uint8_t value, TvxrBytes& bytes)
{
  bytes.push_back(value);
}

void AppendBytes(const TvxrBytes& source, TvxrBytes& bytes)
{
  bytes.insert(bytes.end(), source.begin(), source.end());
}

void AppendUInt16BE(uint16_t value, TvxrBytes& bytes)
{
  bytes.push_back(static_cast<uint8_t>(value >> 8));
  bytes.push_back(static_cast<uint8_t>(value));
}

void AppendUInt32BE(uint32_t value, TvxrBytes& bytes)
{
  bytes.push_back(static_cast<uint8_t>(value >> 24));
  bytes.push_back(static_cast<uint8_t>(value >> 16));
  bytes.push_back(static_cast<uint8_t>(value >> 8));
  bytes.push_back(static_cast<uint8_t>(value));
}

std::string BytesToUTF8Text(const TvxrBytes& bytes, size_t start, size_t count)
{
  // Start 0 ignores count altogether.
  if (start == 0) return UTF8BytesToText(bytes);
  if (start >= bytes.size()) return {};
  // An end past the array is cut back to its size.
  size_t end = count == 0 ? bytes.size() : start + count;
  if (end > bytes.size()) end = bytes.size();
  return UTF8BytesToText(TvxrBytes(bytes.begin() + static_cast<ptrdiff_t>(start),
                                   bytes.begin() + static_cast<ptrdiff_t>(end)));
}

void IPv4TextToBytes(std::string_view address, uint32_t mask, TvxrBytes& out)
{
  const auto parts = SplitAt(address, '.');
  if (parts.size() < 4) BadAddress(address);
  out.assign(4, 0);
  for (size_t i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(rtl::StrToInt(parts[i]) & 0xFF);
  if (mask != 0) {
    // Byte i is masked with byte i of mask counted from the most significant, matching the network
    // order of out.
    for (size_t i = 0; i < 4; ++i) out[i] ^= static_cast<uint8_t>(mask >> (24 - 8 * i));
  }
}

void IPv6TextToBytes(std::string_view address, uint32_t mask, const TvxrBytes& transactionId,
                     TvxrBytes& out)
{
  // Expand "::" into the zero groups it stands for.
  std::vector<std::string_view> groups;
  const size_t gap = address.find("::");
  if (gap == std::string_view::npos) {
    groups = SplitAt(address, ':');
  } else {
    // A second "::", including ":::", is rejected.
    if (address.find("::", gap + 1) != std::string_view::npos) BadAddress(address);
    const std::string_view head = address.substr(0, gap);
    const std::string_view tail = address.substr(gap + 2);
    std::vector<std::string_view> h =
        head.empty() ? std::vector<std::string_view>{} : SplitAt(head, ':');
    std::vector<std::string_view> t =
        tail.empty() ? std::vector<std::string_view>{} : SplitAt(tail, ':');
    // The shorthand must stand for at least one zero group: "fe80::1" has 1 + 1 named groups, so
    // six "0" groups go between them.
    if (h.size() + t.size() > 7) BadAddress(address);
    groups = h;
    groups.insert(groups.end(), 8 - h.size() - t.size(), std::string_view("0"));
    groups.insert(groups.end(), t.begin(), t.end());
  }
  // Text without the shorthand must name exactly eight groups.
  if (groups.size() != 8) BadAddress(address);
  out.clear();
  for (std::string_view g : groups) {
    // An empty group comes from a stray ':' and is rejected; each group is parsed as hex and
    // written big-endian.
    if (g.empty() || g.size() > 4) BadAddress(address);
    AppendUInt16BE(static_cast<uint16_t>(rtl::HexToUInt64(g)), out);
  }
  if (mask != 0) {
    TvxrBytes m;
    AppendUInt32BE(mask, m);
    AppendBytes(transactionId, m);
    // The mask is the four mask bytes followed by the transaction id, so a 12-byte id masks all 16
    // address bytes; a shorter id leaves the last bytes unmasked.
    for (size_t i = 0; i < out.size() && i < m.size(); ++i) out[i] ^= m[i];
  }
}

bool IsSTUNFirstByte(uint8_t value)
{
  // A STUN header starts with two zero bits, so its first byte is 0 to 3.
  return value < 4;
}

char RandomLowerLetter()
{
  return static_cast<char>('a' + rtl::RandomBelow(26));
}

void NewTransactionId(std::string_view text, uint8_t (&out)[12])
{
  std::fill_n(out, 12, uint8_t{0});
  if (text.empty()) {
    for (uint8_t& b : out) b = static_cast<uint8_t>(RandomLowerLetter());
    return;
  }
  // Text longer than 12 bytes is cut; shorter text keeps the zero fill in the remaining bytes.
  for (size_t i = 0; i < 12 && i < text.size(); ++i) out[i] = static_cast<uint8_t>(text[i]);
}

void NewTieBreaker(TvxrBytes& out)
{
  out.assign(8, 0);
  for (uint8_t& b : out) b = static_cast<uint8_t>(rtl::RandomBelow(255));
}

}  // namespace ferrowire
