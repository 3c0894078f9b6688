#pragma once
// Byte-level routines of STUN, TURN and ICE: the CRC-32 of FINGERPRINT, big-endian fields, the
// packing of class and method into the message type, address bytes with the XOR masking of
// RFC 5389, the first-byte test that tells STUN from other datagrams, and the generators of
// transaction ids and tie-breakers.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/rtl/Types.h"

namespace ferrowire {

using TvxrBytes = TBytes;

// Bytes held in the object itself up to N of them (on the heap past N), with the operations of
// TvxrBytes that a message's fixed-size fields are used with, and conversions both ways. The
// transaction id and the tie-breaker come with nearly every message: an array on the heap each
// would cost more than the rest of writing or reading a small message.
template <size_t N>
class TvxrSmallBytes {
 public:
  using value_type = uint8_t;
  using size_type = size_t;
  using iterator = uint8_t*;
  using const_iterator = const uint8_t*;
  using reference = uint8_t&;
  using const_reference = const uint8_t&;

  TvxrSmallBytes() = default;
  TvxrSmallBytes(size_t count, uint8_t value) { assign(count, value); }
  TvxrSmallBytes(std::initializer_list<uint8_t> bytes) { assign(bytes.begin(), bytes.end()); }
  TvxrSmallBytes(const TvxrBytes& bytes) { assign(bytes.begin(), bytes.end()); }  // NOLINT
  TvxrSmallBytes& operator=(const TvxrBytes& bytes)
  {
    assign(bytes.begin(), bytes.end());
    return *this;
  }
  operator TvxrBytes() const { return TvxrBytes(begin(), end()); }  // NOLINT

  template <class It>
  requires(!std::is_integral_v<It>) void assign(It first, It last)
  {
    const auto count = static_cast<size_t>(std::distance(first, last));
    Prepare(count);
    std::copy(first, last, data());
  }
  void assign(size_t count, uint8_t value)
  {
    Prepare(count);
    std::fill_n(data(), count, value);
  }
  void resize(size_t count, uint8_t value = 0)
  {
    if (count <= N && Size_ > N) std::copy_n(Heap_.data(), count, Inline_);
    if (count > N) {
      if (Size_ <= N) Heap_.assign(Inline_, Inline_ + Size_);
      Heap_.resize(count, value);
    } else {
      if (count > Size_) std::fill(Inline_ + Size_, Inline_ + count, value);
      Heap_.clear();
    }
    Size_ = count;
  }
  void push_back(uint8_t value)
  {
    resize(Size_ + 1);
    data()[Size_ - 1] = value;
  }
  void clear() { resize(0); }

  size_t size() const { return Size_; }
  bool empty() const { return Size_ == 0; }
  uint8_t* data() { return Size_ <= N ? Inline_ : Heap_.data(); }
  const uint8_t* data() const { return Size_ <= N ? Inline_ : Heap_.data(); }
  uint8_t* begin() { return data(); }
  uint8_t* end() { return data() + Size_; }
  const uint8_t* begin() const { return data(); }
  const uint8_t* end() const { return data() + Size_; }
  uint8_t& operator[](size_t i) { return data()[i]; }
  const uint8_t& operator[](size_t i) const { return data()[i]; }

  friend bool operator==(const TvxrSmallBytes& a, const TvxrSmallBytes& b)
  {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator==(const TvxrSmallBytes& a, const TvxrBytes& b)
  {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  // Room for count bytes, their values left to the caller.
  void Prepare(size_t count)
  {
    if (count > N) {
      Heap_.resize(count);
    } else {
      Heap_.clear();
    }
    Size_ = count;
  }

  uint8_t Inline_[N] = {};
  TvxrBytes Heap_;  // the bytes while there are more than N
  size_t Size_ = 0;
};

using TvxrTransactionId = TvxrSmallBytes<12>;
using TvxrTieBreaker = TvxrSmallBytes<8>;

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
void NewTransactionId(std::string_view text, uint8_t (&out)[12]);
template <class Bytes>
void NewTransactionId(std::string_view text, Bytes& out)
{
  uint8_t id[12];
  NewTransactionId(text, id);
  out.assign(id, id + 12);
}
// An 8-byte ICE tie-breaker, each byte 0 to 254.
void NewTieBreaker(TvxrBytes& out);

}  // namespace ferrowire
