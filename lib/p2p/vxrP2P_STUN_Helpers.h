#pragma once
// Byte-level routines of STUN, TURN and ICE: the CRC-32 of FINGERPRINT, big-endian fields, the
// packing of class and method into the message type, address bytes with the XOR masking of
// RFC 5389, the first-byte test that tells STUN from other datagrams, and the generators of
// transaction ids and tie-breakers.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/rtl/Types.h"

namespace ferrowire {

using TvxrBytes = TBytes;

void BuildCRC32Table();
uint32_t CRC32Bytes(uint32_t start, const TvxrBytes& bytes);
uint32_t CRC32Bytes(uint32_t start, const uint8_t* data, size_t size);
uint32_t CRC32(const TvxrBytes& bytes);

uint16_t SwapBytes16(uint16_t value);
uint32_t SwapBytes32(uint32_t value);

// The class (0..3) and method (8 bits) packed in a STUN message type (RFC 5389 section 6).
uint8_t MessageTypeToClass(uint16_t messageType);
uint8_t MessageTypeToMethod(uint16_t messageType);

// Big-endian numbers at pos; 0 when the array does not hold that many bytes from pos.
inline uint16_t ReadUInt16BE(const TvxrBytes& bytes, size_t pos)
{
  if (pos > bytes.size() || bytes.size() - pos < 2) return 0;
  return static_cast<uint16_t>((bytes[pos] << 8) | bytes[pos + 1]);
}
inline uint32_t ReadUInt32BE(const TvxrBytes& bytes, size_t pos)
{
  if (pos > bytes.size() || bytes.size() - pos < 4) return 0;
  return (uint32_t{bytes[pos]} << 24) | (uint32_t{bytes[pos + 1]} << 16) |
         (uint32_t{bytes[pos + 2]} << 8) | bytes[pos + 3];
}
uint64_t ReadUInt64BE(const TvxrBytes& bytes, size_t pos);

void AppendByte(uint8_t value, TvxrBytes& bytes);
void AppendBytes(const TvxrBytes& source, TvxrBytes& bytes);
void AppendUInt16BE(uint16_t value, TvxrBytes& bytes);
void AppendUInt32BE(uint32_t value, TvxrBytes& bytes);

// Decodes bytes start .. start+count-1 as UTF-8; start 0 decodes the whole array whatever the
// count; count 0 (with start above 0) decodes from start to the end.
std::string BytesToUTF8Text(const TvxrBytes& bytes, size_t start, size_t count);

// Four address bytes in network order, XOR-masked with mask's bytes when mask is not 0. A part
// that is not a decimal number, or fewer than four parts, raise rtl::ConversionError.
void IPv4TextToBytes(std::string_view address, uint32_t mask, TvxrBytes& out);
// Sixteen address bytes in network order (the "::" shorthand is expanded), XOR-masked with
// mask followed by the transaction id when mask is not 0. Malformed text raises
// rtl::ConversionError.
void IPv6TextToBytes(std::string_view address, uint32_t mask, const TvxrBytes& transactionId,
                     TvxrBytes& out);

// True for the first byte of a STUN message (0 to 3).
bool IsSTUNFirstByte(uint8_t value);

char RandomLowerLetter();
// A 12-byte transaction id: random lowercase letters, or the text's bytes padded with zeros.
void NewTransactionId(std::string_view text, TvxrBytes& out);
// An 8-byte ICE tie-breaker, each byte 0 to 254.
void NewTieBreaker(TvxrBytes& out);

}  // namespace ferrowire
