/*
 * Encodes and decodes STUN messages: a 20-byte header and a list of typed attributes, with the
 * integrity and fingerprint attributes that sign them. Read checks each attribute's framing,
 * builds it in the list's memory with a per-type reader, drops what an integrity attribute does
 * not cover, then validates the fingerprint and digests with keys from the message's handlers.
 * Write sizes and fills one array, on the stack when every value is plain and small, then appends
 * MESSAGE-INTEGRITY, MESSAGE-INTEGRITY-SHA256 and FINGERPRINT in that order, setting the header
 * length before each digest. Attributes made outside the list come from per-thread free lists.
 */
#include "lib/p2p/vxrP2P_STUN_Classes.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>
#include <stdexcept>
#include <typeinfo>

#if defined(__has_include)
#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#endif
#endif
#ifndef ASAN_POISON_MEMORY_REGION
// Without the sanitizer interface the poison and unpoison calls evaluate their arguments and do
// nothing, so their callers need no conditions of their own.
#define ASAN_POISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#endif

#include "lib/foundation/vxrBase_Helpers.h"
#include "platform/rtl/Crypto.h"
#include "platform/rtl/Text.h"

namespace ferrowire {
namespace {

// One row per attribute type: the wire code and the name used in error text; row 0 stands for an
// unmapped code.
struct AttributeEntry {
  uint16_t Code;
  const char* Name;
};

// By ordinal of TvxrStunMessageAttribute.
constexpr AttributeEntry kAttributes[StunMessageAttributeCount] = {
    {0x0000, ""},
    {0x0001, "MAPPED-ADDRESS"},
    {0x0020, "XOR-MAPPED-ADDRESS"},
    {0x0006, "USERNAME"},
    {0x0008, "MESSAGE-INTEGRITY"},
    {0x8028, "FINGERPRINT"},
    {0x0009, "ERROR-CODE"},
    {0x0014, "REALM"},
    {0x0015, "NONCE"},
    {0x000A, "UNKNOWN-ATTRIBUTES"},
    {0x8022, "SOFTWARE"},
    {0x8023, "ALTERNATE-SERVER"},
    {0x0003, "CHANGE-REQUEST"},
    {0x0027, "RESPONSE-PORT"},
    {0x0026, "PADDING"},
    {0x8027, "CACHE-TIMEOUT"},
    {0x802B, "RESPONSE-ORIGIN"},
    {0x802C, "OTHER-ADDRESS"},
    {0x0004, "SOURCE-ADDRESS"},
    {0x0005, "CHANGED-ADDRESS"},
    {0x001C, "MESSAGE-INTEGRITY-SHA256"},
    {0x001D, "PASSWORD-ALGORITHM"},
    {0x001E, "USERHASH"},
    {0x8002, "PASSWORD-ALGORITHMS"},
    {0x8003, "ALTERNATE-DOMAIN"},
    {0x000C, "CHANNEL-NUMBER"},
    {0x000D, "LIFETIME"},
    {0x0012, "XOR-PEER-ADDRESS"},
    {0x0013, "DATA"},
    {0x0016, "XOR-RELAYED-ADDRESS"},
    {0x0017, "REQUESTED-ADDRESS-FAMILY"},
    {0x0018, "EVEN-PORT"},
    {0x0019, "REQUESTED-TRANSPORT"},
    {0x001A, "DONT-FRAGMENT"},
    {0x0022, "RESERVATION-TOKEN"},
    {0x8000, "ADDITIONAL-ADDRESS-FAMILY"},
    {0x8001, "ADDRESS-ERROR-CODE"},
    {0x8004, "ICMP"},
    {0x0024, "PRIORITY"},
    {0x0025, "USE-CANDIDATE"},
    {0x8029, "ICE-CONTROLLED"},
    {0x802A, "ICE-CONTROLLING"},
};

// Digest lengths of HMAC-SHA1 and HMAC-SHA256, used to predict the header length before signing
// and to check received digests.
constexpr size_t kSHA1Size = 20;
constexpr size_t kSHA256Size = 32;

// A known type gives its name; an unmapped or out-of-range type falls back to its code as four hex
// digits after "0x", e.g. code 0x1234 gives 0x1234.
std::string AttributeName(TvxrStunMessageAttribute type, uint16_t code)
{
  if (type != stmaMapped_None && type < StunMessageAttributeCount) return kAttributes[type].Name;
  return "0x" + rtl::IntToHex(code, 4);
}

[[noreturn]] void RaiseInvalidAttribute(const std::string& name)
{
  throw Exception(rtl::Format(texts::InvalidAttributeFormat, name.c_str()));
}

// Rounds up to a multiple of four, the alignment of every attribute: 5 gives 8, 8 stays 8, 0 stays
// 0.
size_t Padded(size_t length)
{
  return (length + 3) & ~size_t{3};
}

void AppendTextBytes(const std::string& text, TvxrBytes& out)
{
  out.insert(out.end(), text.begin(), text.end());
}

// Big-endian appends, inline for the write path: one growth of the array each.
inline void Put16(uint16_t value, TvxrBytes& out)
{
  const size_t at = out.size();
  out.resize(at + 2);
  out[at] = static_cast<uint8_t>(value >> 8);
  out[at + 1] = static_cast<uint8_t>(value);
}

inline void Put32(uint32_t value, TvxrBytes& out)
{
  const size_t at = out.size();
  out.resize(at + 4);
  out[at] = static_cast<uint8_t>(value >> 24);
  out[at + 1] = static_cast<uint8_t>(value >> 16);
  out[at + 2] = static_cast<uint8_t>(value >> 8);
  out[at + 3] = static_cast<uint8_t>(value);
}

// Big-endian stores into memory the caller has sized.
inline void StoreBE32(uint8_t* out, uint32_t value)
{
  // The unconditional byte swap gives big-endian bytes on a little-endian host.
  value = __builtin_bswap32(value);
  std::memcpy(out, &value, 4);
}

inline void StoreBE64(uint8_t* out, uint64_t value)
{
  value = __builtin_bswap64(value);
  std::memcpy(out, &value, 8);
}

// count bytes (from sizeof(Word) to twice that) as a first and a last word, which overlap.
template <class Word>
inline void CopyTwoWords(uint8_t* to, const uint8_t* from, size_t count)
{
  // Both words are loaded before either store, so any count from sizeof(Word) to twice it is
  // copied whole: with a 4-byte Word and count 5, head is bytes 0-3 and tail bytes 1-4, and bytes
  // 1-3 are written twice with the same values.
  Word head;
  Word tail;
  std::memcpy(&head, from, sizeof(Word));
  std::memcpy(&tail, from + count - sizeof(Word), sizeof(Word));
  std::memcpy(to, &head, sizeof(Word));
  std::memcpy(to + count - sizeof(Word), &tail, sizeof(Word));
}

// count bytes from from to to. Values of attributes are mostly a few bytes long: up to 16 they
// are copied with moves of fixed size instead of a call.
inline void CopyShort(uint8_t* to, const uint8_t* from, size_t count)
{
  // Sizes 17 and up use memcpy, 8-16 two 8-byte words, 4-7 two 4-byte words, and 0-3 a byte loop,
  // where 0 copies nothing.
  if (count > 16) {
    std::memcpy(to, from, count);
  } else if (count >= 8) {
    CopyTwoWords<uint64_t>(to, from, count);
  } else if (count >= 4) {
    CopyTwoWords<uint32_t>(to, from, count);
  } else {
    for (size_t i = 0; i < count; ++i) to[i] = from[i];
  }
}

// True when none of the count bytes has its high bit set: words at a time, the last word
// overlapping the one before it.
inline bool IsAscii(const uint8_t* p, size_t count)
{
  // For 13 bytes the loop ORs bytes 0-7 and the final load covers bytes 5-12, so every byte is
  // tested once or twice; the mask keeps one high bit per byte.
  if (count >= 8) {
    uint64_t any = 0;
    uint64_t word;
    for (size_t i = 0; i + 8 <= count; i += 8) {
      std::memcpy(&word, p + i, 8);
      any |= word;
    }
    std::memcpy(&word, p + count - 8, 8);
    return ((any | word) & 0x8080808080808080ULL) == 0;
  }
  if (count >= 4) {
    uint32_t head;
    uint32_t tail;
    std::memcpy(&head, p, 4);
    std::memcpy(&tail, p + count - 4, 4);
    return ((head | tail) & 0x80808080U) == 0;
  }
  // Under four bytes the bytes are ORed one by one; an empty range gives true.
  uint8_t any = 0;
  for (size_t i = 0; i < count; ++i) any |= p[i];
  return any < 0x80;
}

// Exactly width bytes: the first ones of bytes, zero fill after them.
template <class Bytes>
void AppendFixed(const Bytes& bytes, size_t width, TvxrBytes& out)
{
  // n keeps the copy inside bytes: a 5-byte tie-breaker at width 8 copies 5 bytes and appends 3
  // zeros, a 10-byte one copies only 8.
  const size_t n = std::min(bytes.size(), width);
  out.insert(out.end(), bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(n));
  out.resize(out.size() + width - n, 0);
}

// Address text of a read family: dotted decimal for 1, eight hexadecimal groups for 2.
std::string AddressText(uint16_t family, const TvxrBytes& bytes)
{
  // Callers pass 4 bytes for family 1 and 16 for family 2, so every index here is inside bytes.
  // Groups are printed without zero compression, e.g. 0:0:0:0:0:0:0:1.
  if (family == 1) return rtl::Format("%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
  std::string text;
  for (size_t i = 0; i < 16; i += 2) {
    if (i > 0) text += ':';
    text += rtl::Format("%x", static_cast<unsigned>((bytes[i] << 8) | bytes[i + 1]));
  }
  return text;
}

size_t AddressSize(uint16_t family)
{
  // Zero for any other family tells the readers to leave the address unread.
  return family == 1 ? 4 : family == 2 ? 16 : 0;
}

// The transaction id of the message bytes (bytes 8-19), zeros where the bytes end earlier.
TvxrBytes MessageTransactionId(const TvxrBytes& bytes)
{
  // Value here is the whole message, since the readers get the message bytes with offsets into
  // them; a shorter array leaves trailing zeros.
  TvxrBytes id(12, 0);
  for (size_t i = 0; i < 12 && 8 + i < bytes.size(); ++i) id[i] = bytes[8 + i];
  return id;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Attribute memory

namespace {

// The free blocks one thread keeps, by size class of 16 bytes up to 256 bytes. Plain data, so it
// stays readable while the thread ends: once its lists are given back, blocks go to the heap.
struct AttributeBlocks {
  // Class k holds blocks of (k+1)*Granule bytes, so class 0 holds 16-byte blocks and class 15
  // holds 256-byte ones.
  static constexpr size_t Granule = 16;
  static constexpr size_t Classes = 16;
  // At most this many free blocks per class; deletes beyond it go straight to the heap.
  static constexpr unsigned Kept = 64;

  // A free block's first bytes hold the link to the next one, so a list needs no memory of its
  // own.
  struct Block {
    Block* Next;
  };
  Block* Heads[Classes];
  unsigned Counts[Classes];
  // Set once the thread's lists are given back; from then on new and delete on this thread go to
  // the heap.
  bool Ended;
};

// Zero-initialised per thread: empty lists, zero counts, not ended. A block freed on some thread
// joins that thread's list, whichever thread made it.
thread_local AttributeBlocks tBlocks{};

// Gives the lists of the ending thread back to the heap.
struct AttributeBlocksEnd {
  // Runs at thread exit. Each block is unpoisoned before its link is read, since kept blocks are
  // poisoned.
  ~AttributeBlocksEnd()
  {
    for (size_t k = 0; k < AttributeBlocks::Classes; ++k) {
      while (AttributeBlocks::Block* b = tBlocks.Heads[k]) {
        ASAN_UNPOISON_MEMORY_REGION(b, (k + 1) * AttributeBlocks::Granule);
        tBlocks.Heads[k] = b->Next;
        ::operator delete(b);
      }
    }
    tBlocks.Ended = true;
  }
};

// Called before a block is kept: the first call on a thread arranges for its end.
void KeepBlocksUntilThreadEnds()
{
  // Constructing this thread_local the first time registers its destructor for the thread's exit;
  // a thread that never keeps a block never builds it.
  thread_local AttributeBlocksEnd end;
  (void)end;
}

}  // namespace

void* TvxrSTUN_Attribute::operator new(size_t size)
{
  // Class of the size: 40 bytes gives (40+15)/16-1 = 2, a 48-byte block. A size of 0 wraps k to
  // the largest value and goes to the heap, as do sizes over 256 and any request after the lists
  // were given back.
  const size_t k = (size + AttributeBlocks::Granule - 1) / AttributeBlocks::Granule - 1;
  if (k >= AttributeBlocks::Classes || tBlocks.Ended) return ::operator new(size);
  if (AttributeBlocks::Block* b = tBlocks.Heads[k]) {
    ASAN_UNPOISON_MEMORY_REGION(b, (k + 1) * AttributeBlocks::Granule);
    tBlocks.Heads[k] = b->Next;
    --tBlocks.Counts[k];
    return b;
  }
  // An empty list allocates the full class size, so the block can later serve any size of the same
  // class.
  return ::operator new((k + 1) * AttributeBlocks::Granule);
}

void TvxrSTUN_Attribute::operator delete(void* p, size_t size) noexcept
{
  // The same class formula as operator new, so a block returns to the list it could have come
  // from; the sized delete supplies size here.
  const size_t k = (size + AttributeBlocks::Granule - 1) / AttributeBlocks::Granule - 1;
  if (k >= AttributeBlocks::Classes || tBlocks.Ended ||
      tBlocks.Counts[k] >= AttributeBlocks::Kept) {
    ::operator delete(p);
    return;
  }
  // Registered before the first block is kept, so every kept block is freed when the thread ends.
  KeepBlocksUntilThreadEnds();
  auto* b = static_cast<AttributeBlocks::Block*>(p);
  b->Next = tBlocks.Heads[k];
  tBlocks.Heads[k] = b;
  ++tBlocks.Counts[k];
  // Poisoned while free, so the sanitizer reports a use after delete.
  ASAN_POISON_MEMORY_REGION(b, (k + 1) * AttributeBlocks::Granule);
}

// ---------------------------------------------------------------------------------------------
// The codec's fast paths

// Reads and writes on behalf of the message: attributes are created and read in the list's own
// memory, and the usual values are written straight from their fields.
struct STUNCodec {
  using Reader = TvxrSTUN_Attribute* (*)(TvxrSTUN_AttributeList& list, const TvxrBytes& bytes,
                                         size_t start, uint16_t length);

  // Appends an attribute of class K read from the value of length bytes whose header starts at
  // start (the framing is checked already). An error of the value reader leaves the list as it
  // was.
  template <class K>
  [[gnu::always_inline]] static TvxrSTUN_Attribute* ReadInPlace(TvxrSTUN_AttributeList& list,
                                                                const TvxrBytes& bytes,
                                                                size_t start, uint16_t length)
  {
    // Add<K> constructs K in the list, so the new attribute is the last one and RemoveLast below
    // undoes exactly it. Offset starts past the 4-byte type and length, and ValueEnd_ bounds the
    // readers: a header at 20 with length 8 gives Offset 24 and ValueEnd_ 32.
    K* attribute = list.Add<K>();
    attribute->AttributeLength = length;
    attribute->Offset = start + 4;
    attribute->ValueEnd_ = start + 4 + length;
    // Any exception from the value reader removes the half-read attribute and rethrows, so the
    // caller sees the list unchanged.
    try {
      // The attribute is of class K exactly: the usual values are read without the virtual call.
      if constexpr (requires { ReadValue(*attribute, bytes); }) {
        ReadValue(*attribute, bytes);
      } else {
        static_cast<TvxrSTUN_Attribute*>(attribute)->DoReadValue(bytes);
      }
    } catch (...) {
      list.RemoveLast();
      throw;
    }
    return attribute;
  }

  // The value readers of the usual attributes (their classes' DoReadValue calls them too).
  static void ReadValue(TvxrSTUN_Attribute_USERNAME& a, const TvxrBytes& bytes)
  {
    // USERNAME text takes the whole value.
    a.ReadValueText(bytes, a.Username);
  }
  static void ReadValue(TvxrSTUN_Attribute_PRIORITY& a, const TvxrBytes& bytes)
  {
    a.ReadValueUInt32(bytes, a.Priority);
  }
  static void ReadValue(TvxrSTUN_Attribute_FINGERPRINT& a, const TvxrBytes& bytes)
  {
    a.ReadValueUInt32(bytes, a.Fingerprint);
  }
  static void ReadValue(TvxrSTUN_Attribute_USE_CANDIDATE&, const TvxrBytes&) {}
  static void ReadValue(TvxrSTUN_Attribute_ICE_CONTROL_BASE& a, const TvxrBytes& bytes)
  {
    // A value shorter than 8 bytes leaves TieBreaker as it was; the ICE-CONTROLLED and
    // ICE-CONTROLLING classes reach this overload through their common base.
    if (a.ValueRemaining() < 8) return;
    const uint8_t* from = bytes.data() + a.Offset;
    a.TieBreaker.assign(from, from + 8);
    a.Offset += 8;
  }

  // Lets Read drop the attribute it has just read when that attribute is not kept.
  static void RemoveLast(TvxrSTUN_AttributeList& list) { list.RemoveLast(); }

  // The value bytes of an attribute whose layout is a plain copy of its field (text, digests,
  // data) or a fixed number: a pointer to them with their count (short values go through
  // scratch). Null for every other attribute, and for one of a class derived from its type's
  // class, which writes its value itself.
  static const uint8_t* PlainValue(const TvxrSTUN_Attribute& attribute, size_t& size,
                                   uint8_t (&scratch)[8]);

  // Writes the framing and the value at out (4 + the padded size bytes, zero fill included).
  static void PutFramed(uint8_t* out, uint16_t code, const uint8_t* value, size_t size);
};

// ---------------------------------------------------------------------------------------------
// TvxrSTUN_Attribute

void TvxrSTUN_Attribute::Read(const TvxrBytes& Value, size_t& aOffset)
{
  // Offset follows the reads: the 2-byte type, the 2-byte length, then the value.
  Offset = aOffset;
  const uint16_t code = ReadUInt16BE(Value, Offset);
  AttributeType = AttributeTypeFromCode(code);
  Offset += 2;
  AttributeLength = ReadUInt16BE(Value, Offset);
  Offset += 2;
  // The value must lie inside Value; the first test keeps the subtraction from wrapping. A failed
  // check raises with the attribute's name.
  if (Offset > Value.size() || Value.size() - Offset < AttributeLength) {
    RaiseInvalidAttribute(AttributeName(AttributeType, code));
  }
  const size_t valueStart = Offset;
  ValueEnd_ = valueStart + AttributeLength;
  DoReadValue(Value);
  // The caller's offset moves past the padding too: a 5-byte value at 24 leaves aOffset at 32,
  // however much the value reader consumed.
  aOffset = valueStart + Padded(AttributeLength);
}

TvxrBytes TvxrSTUN_Attribute::Write() const
{
  TvxrBytes out;
  WriteTo(out);
  return out;
}

void TvxrSTUN_Attribute::WriteTo(TvxrBytes& out) const
{
  // The length bytes are placeholders until DoWriteValue has appended the value, whose size is
  // only known then.
  const size_t start = out.size();
  const uint16_t code = AttributeTypeToCode(AttributeType);
  out.resize(start + 4);
  out[start] = static_cast<uint8_t>(code >> 8);
  out[start + 1] = static_cast<uint8_t>(code);
  DoWriteValue(out);
  const size_t length = out.size() - start - 4;
  // An oversized value is taken back out before the raise, so out keeps only what it held before.
  if (length > 0xFFFF) {
    out.resize(start);
    RaiseInvalidAttribute(AttributeName(AttributeType, code));
  }
  out[start + 2] = static_cast<uint8_t>(length >> 8);
  out[start + 3] = static_cast<uint8_t>(length);
  // Zero fill to the next multiple of four: a 5-byte value gets 3 zero bytes while the header
  // still says 5.
  if (length % 4 != 0) out.resize(start + 4 + Padded(length), 0);
}

// Writes the value into a per-thread buffer just to measure it; the result is the padded value
// size without the 4-byte header, e.g. 5 gives 8.
size_t TvxrSTUN_Attribute::GetPaddedLength() const
{
  thread_local TvxrBytes value;  // reused: lengths are asked for often while writing
  value.clear();
  DoWriteValue(value);
  if (value.size() > 0xFFFF) {
    RaiseInvalidAttribute(AttributeName(AttributeType, AttributeTypeToCode(AttributeType)));
  }
  return Padded(value.size());
}

// The base class has no wire form: a subclass without its own writer raises AbstractError.
void TvxrSTUN_Attribute::DoWriteValue(TvxrBytes&) const
{
  throw Exception(texts::AbstractError);
}

// Likewise for reading; the attribute classes override this with their own value readers.
void TvxrSTUN_Attribute::DoReadValue(const TvxrBytes&)
{
  throw Exception(texts::AbstractError);
}

// Each ReadValue* reads only inside the value: with too few bytes left it returns false and leaves
// out and Offset unchanged, which the class readers use to stop early and keep their fields'
// previous values.
bool TvxrSTUN_Attribute::ReadValueByte(const TvxrBytes& Value, uint8_t& out)
{
  if (ValueRemaining() < 1) return false;
  out = Value[Offset];
  Offset += 1;
  return true;
}

bool TvxrSTUN_Attribute::ReadValueUInt16(const TvxrBytes& Value, uint16_t& out)
{
  if (ValueRemaining() < 2) return false;
  out = ReadUInt16BE(Value, Offset);
  Offset += 2;
  return true;
}

bool TvxrSTUN_Attribute::ReadValueUInt32(const TvxrBytes& Value, uint32_t& out)
{
  if (ValueRemaining() < 4) return false;
  out = ReadUInt32BE(Value, Offset);
  Offset += 4;
  return true;
}

bool TvxrSTUN_Attribute::ReadValueBytes(const TvxrBytes& Value, size_t count, TvxrBytes& out)
{
  if (ValueRemaining() < count) return false;
  const auto from = Value.begin() + static_cast<ptrdiff_t>(Offset);
  out.assign(from, from + static_cast<ptrdiff_t>(count));
  Offset += count;
  return true;
}

// Everything from Offset to the value's end, empty when nothing is left; Offset ends at the
// value's end.
TvxrBytes TvxrSTUN_Attribute::ReadValueRest(const TvxrBytes& Value)
{
  TvxrBytes out;
  ReadValueBytes(Value, ValueRemaining(), out);
  return out;
}

std::string TvxrSTUN_Attribute::ReadValueText(const TvxrBytes& Value)
{
  std::string text;
  ReadValueText(Value, text);
  return text;
}

void TvxrSTUN_Attribute::ReadValueText(const TvxrBytes& Value, std::string& out)
{
  // The whole remainder is text. ASCII is tested first because it is the cheaper check; in both
  // passing cases the bytes are kept as they are.
  const size_t count = ValueRemaining();
  const uint8_t* from = Value.data() + Offset;
  Offset += count;
  if (IsAscii(from, count) || rtl::IsValidUtf8(from, count)) {
    out.assign(reinterpret_cast<const char*>(from), count);
  } else {
    out = UTF8BytesToText(from, count);  // ill-formed sequences become U+FFFD
  }
}

namespace {
// A reason phrase as text: some servers count a C terminator into it, which is not part of it.
std::string ReasonText(TvxrBytes bytes)
{
  while (!bytes.empty() && bytes.back() == 0) bytes.pop_back();
  // The bytes come by value so trailing zeros can be trimmed from this copy: "Bad" followed by a
  // zero byte gives "Bad".
  return UTF8BytesToText(bytes);
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// Attribute classes

void TvxrSTUN_Attribute_None::DoReadValue(const TvxrBytes&) {}

// Family, port, then the address bytes for families 1 and 2; any other family writes only the
// first four bytes.
void TvxrSTUN_Attribute_MAPPED_ADDRESS::DoWriteValue(TvxrBytes& out) const
{
  Put16(Family, out);
  Put16(Port, out);
  TvxrBytes address;
  if (Family == 1) {
    IPv4TextToBytes(Address, 0, address);
  } else if (Family == 2) {
    IPv6TextToBytes(Address, 0, {}, address);
  }
  AppendBytes(address, out);
}

void TvxrSTUN_Attribute_MAPPED_ADDRESS::DoReadValue(const TvxrBytes& Value)
{
  // A value too short for family and port leaves every field unchanged; the address is read only
  // for families 1 and 2 and only when all its bytes are there.
  if (!ReadValueUInt16(Value, Family) || !ReadValueUInt16(Value, Port)) return;
  TvxrBytes address;
  const size_t size = AddressSize(Family);
  if (size > 0 && ReadValueBytes(Value, size, address)) Address = AddressText(Family, address);
}

void TvxrSTUN_Attribute_XOR_MAPPED_ADDRESS::DoWriteValue(TvxrBytes& out) const
{
  Put16(Family, out);
  // The port is XORed with the high 16 bits of the magic cookie; an IPv4 address with the cookie,
  // an IPv6 one with cookie and transaction id.
  Put16(static_cast<uint16_t>(Port ^ (STUNMagicCookie >> 16)), out);
  TvxrBytes address;
  if (Family == 1) {
    IPv4TextToBytes(Address, STUNMagicCookie, address);
  } else if (Family == 2) {
    IPv6TextToBytes(Address, STUNMagicCookie, TransactionId, address);
  }
  AppendBytes(address, out);
}

void TvxrSTUN_Attribute_XOR_MAPPED_ADDRESS::DoReadValue(const TvxrBytes& Value)
{
  if (!ReadValueUInt16(Value, Family) || !ReadValueUInt16(Value, Port)) return;
  // The same XOR undoes the one applied when writing.
  Port = static_cast<uint16_t>(Port ^ (STUNMagicCookie >> 16));
  TvxrBytes address;
  const size_t size = AddressSize(Family);
  if (size == 0 || !ReadValueBytes(Value, size, address)) return;
  // The mask is the 4 cookie bytes followed by the 12 transaction-id bytes of the message: IPv4
  // uses its first 4 bytes, IPv6 all 16.
  TvxrBytes mask;
  Put32(STUNMagicCookie, mask);
  AppendBytes(MessageTransactionId(Value), mask);
  for (size_t i = 0; i < size; ++i) address[i] ^= mask[i];
  Address = AddressText(Family, address);
}

void TvxrSTUN_Attribute_USERNAME::DoWriteValue(TvxrBytes& out) const
{
  AppendTextBytes(Username, out);
}

void TvxrSTUN_Attribute_USERNAME::DoReadValue(const TvxrBytes& Value)
{
  STUNCodec::ReadValue(*this, Value);
}

void TvxrSTUN_Attribute_MESSAGE_INTEGRITY::DoWriteValue(TvxrBytes& out) const
{
  AppendBytes(PayLoad, out);
}

void TvxrSTUN_Attribute_MESSAGE_INTEGRITY::DoReadValue(const TvxrBytes& Value)
{
  // MESSAGE-INTEGRITY keeps every value byte, whatever their count; the digest size is checked
  // only at validation.
  PayLoad = ReadValueRest(Value);
}

void TvxrSTUN_Attribute_FINGERPRINT::DoWriteValue(TvxrBytes& out) const
{
  Put32(Fingerprint, out);
}

void TvxrSTUN_Attribute_FINGERPRINT::DoReadValue(const TvxrBytes& Value)
{
  STUNCodec::ReadValue(*this, Value);
}

namespace {

void WriteErrorCode(uint16_t code, const std::string& reason, TvxrBytes& out)
{
  // Class in the low 3 bits of the first byte, number below 100 in the second: 420 gives 4 and 20,
  // 699 gives 6 and 99, and a class above 7 loses its upper bits.
  AppendByte(static_cast<uint8_t>((code / 100) & 0x07), out);
  AppendByte(static_cast<uint8_t>(code % 100), out);
  AppendTextBytes(reason, out);
}

}  // namespace

void TvxrSTUN_Attribute_ERROR_CODE::DoWriteValue(TvxrBytes& out) const
{
  // Two reserved zero bytes come before class and number.
  Put16(0, out);
  WriteErrorCode(Code, Reason, out);
}

void TvxrSTUN_Attribute_ERROR_CODE::DoReadValue(const TvxrBytes& Value)
{
  uint16_t reserved = 0;
  uint8_t errorClass = 0;
  uint8_t number = 0;
  if (!ReadValueUInt16(Value, reserved) || !ReadValueByte(Value, errorClass) ||
      !ReadValueByte(Value, number)) {
    return;
  }
  // Class 4 and number 38 give 438; only the class byte's low three bits count.
  Code = static_cast<uint16_t>((errorClass & 0x07) * 100 + number);
  Reason = ReasonText(ReadValueRest(Value));
}

void TvxrSTUN_Attribute_REALM::DoWriteValue(TvxrBytes& out) const
{
  AppendTextBytes(Realm, out);
}

void TvxrSTUN_Attribute_REALM::DoReadValue(const TvxrBytes& Value)
{
  ReadValueText(Value, Realm);
}

void TvxrSTUN_Attribute_NONCE::DoWriteValue(TvxrBytes& out) const
{
  AppendTextBytes(Nonce, out);
}

void TvxrSTUN_Attribute_NONCE::DoReadValue(const TvxrBytes& Value)
{
  ReadValueText(Value, Nonce);
}

void TvxrSTUN_Attribute_UNKNOWN_ATTRIBUTES::DoWriteValue(TvxrBytes& out) const
{
  // Codes are written in ordinal order of the types included, not in the order they were read, and
  // each type at most once.
  for (int i = 0; i < StunMessageAttributeCount; ++i) {
    const auto member = static_cast<TvxrStunMessageAttribute>(i);
    if (UnknownAttributes.Contains(member)) Put16(AttributeTypeToCode(member), out);
  }
}

void TvxrSTUN_Attribute_UNKNOWN_ATTRIBUTES::DoReadValue(const TvxrBytes& Value)
{
  // Reads 16-bit codes until fewer than two bytes remain; a code with no row is included as
  // stmaMapped_None, which writes back as 0x0000.
  uint16_t code = 0;
  while (ReadValueUInt16(Value, code)) UnknownAttributes.Include(AttributeTypeFromCode(code));
}

void TvxrSTUN_Attribute_SOFTWARE::DoWriteValue(TvxrBytes& out) const
{
  AppendTextBytes(Software, out);
}

void TvxrSTUN_Attribute_SOFTWARE::DoReadValue(const TvxrBytes& Value)
{
  ReadValueText(Value, Software);
}

// These four classes carry no value: writing gives an empty value and reading consumes nothing.
void TvxrSTUN_Attribute_CHANGE_REQUEST::DoWriteValue(TvxrBytes&) const {}
void TvxrSTUN_Attribute_CHANGE_REQUEST::DoReadValue(const TvxrBytes&) {}
void TvxrSTUN_Attribute_RESPONSE_PORT::DoWriteValue(TvxrBytes&) const {}
void TvxrSTUN_Attribute_RESPONSE_PORT::DoReadValue(const TvxrBytes&) {}
void TvxrSTUN_Attribute_PADDING::DoWriteValue(TvxrBytes&) const {}
void TvxrSTUN_Attribute_PADDING::DoReadValue(const TvxrBytes&) {}
void TvxrSTUN_Attribute_CACHE_TIMEOUT::DoWriteValue(TvxrBytes&) const {}
void TvxrSTUN_Attribute_CACHE_TIMEOUT::DoReadValue(const TvxrBytes&) {}

void TvxrSTUN_Attribute_MESSAGE_INTEGRITY_SHA256::DoWriteValue(TvxrBytes& out) const
{
  AppendBytes(PayLoad, out);
}

void TvxrSTUN_Attribute_MESSAGE_INTEGRITY_SHA256::DoReadValue(const TvxrBytes& Value)
{
  PayLoad = ReadValueRest(Value);
}

void TvxrSTUN_Attribute_ALTERNATE_DOMAIN::DoWriteValue(TvxrBytes& out) const
{
  AppendTextBytes(Domain, out);
}

void TvxrSTUN_Attribute_ALTERNATE_DOMAIN::DoReadValue(const TvxrBytes& Value)
{
  ReadValueText(Value, Domain);
}

void TvxrSTUN_Attribute_CHANNEL_NUMBER::DoWriteValue(TvxrBytes& out) const
{
  // The channel followed by two reserved zero bytes; reading takes only the channel.
  Put16(Channel, out);
  Put16(0, out);
}

void TvxrSTUN_Attribute_CHANNEL_NUMBER::DoReadValue(const TvxrBytes& Value)
{
  ReadValueUInt16(Value, Channel);
}

void TvxrSTUN_Attribute_LIFETIME::DoWriteValue(TvxrBytes& out) const
{
  Put32(Lifetime, out);
}

void TvxrSTUN_Attribute_LIFETIME::DoReadValue(const TvxrBytes& Value)
{
  ReadValueUInt32(Value, Lifetime);
}

void TvxrSTUN_Attribute_DATA::DoWriteValue(TvxrBytes& out) const
{
  AppendBytes(Data, out);
}

void TvxrSTUN_Attribute_DATA::DoReadValue(const TvxrBytes& Value)
{
  Data = ReadValueRest(Value);
}

void TvxrSTUN_Attribute_REQUESTED_ADDRESS_FAMILY::DoWriteValue(TvxrBytes& out) const
{
  // One family byte and three reserved zeros, so the value stays four bytes long.
  AppendByte(Family, out);
  AppendByte(0, out);
  Put16(0, out);
}

void TvxrSTUN_Attribute_REQUESTED_ADDRESS_FAMILY::DoReadValue(const TvxrBytes& Value)
{
  ReadValueByte(Value, Family);
}

void TvxrSTUN_Attribute_EVEN_PORT::DoWriteValue(TvxrBytes& out) const
{
  // Only the top bit of the flag byte carries Even.
  AppendByte(Even ? 0x80 : 0x00, out);
}

void TvxrSTUN_Attribute_EVEN_PORT::DoReadValue(const TvxrBytes& Value)
{
  uint8_t flags = 0;
  if (ReadValueByte(Value, flags)) Even = (flags & 0x80) != 0;
}

void TvxrSTUN_Attribute_REQUESTED_TRANSPORT::DoWriteValue(TvxrBytes& out) const
{
  AppendByte(Protocol, out);
  AppendByte(0, out);
  Put16(0, out);
}

void TvxrSTUN_Attribute_REQUESTED_TRANSPORT::DoReadValue(const TvxrBytes& Value)
{
  ReadValueByte(Value, Protocol);
}

// DONT-FRAGMENT has no value to read.
void TvxrSTUN_Attribute_DONT_FRAGMENT::DoReadValue(const TvxrBytes&) {}

void TvxrSTUN_Attribute_RESERVATION_TOKEN::DoWriteValue(TvxrBytes& out) const
{
  // Always 8 bytes on the wire; a read with fewer than 8 bytes left leaves Token unchanged.
  AppendFixed(Token, 8, out);
}

void TvxrSTUN_Attribute_RESERVATION_TOKEN::DoReadValue(const TvxrBytes& Value)
{
  ReadValueBytes(Value, 8, Token);
}

void TvxrSTUN_Attribute_ADDRESS_ERROR_CODE::DoWriteValue(TvxrBytes& out) const
{
  AppendByte(Family, out);
  AppendByte(0, out);
  WriteErrorCode(Code, Reason, out);
}

void TvxrSTUN_Attribute_ADDRESS_ERROR_CODE::DoReadValue(const TvxrBytes& Value)
{
  uint8_t family = 0;
  uint8_t reserved = 0;
  uint8_t errorClass = 0;
  uint8_t number = 0;
  // Family is kept even when the value ends before the code.
  if (!ReadValueByte(Value, family)) return;
  Family = family;
  if (!ReadValueByte(Value, reserved) || !ReadValueByte(Value, errorClass) ||
      !ReadValueByte(Value, number)) {
    return;
  }
  Code = static_cast<uint16_t>((errorClass & 0x07) * 100 + number);
  Reason = ReasonText(ReadValueRest(Value));
}

void TvxrSTUN_Attribute_ICMP::DoWriteValue(TvxrBytes& out) const
{
  Put16(0, out);
  AppendByte(ICMPType, out);
  AppendByte(static_cast<uint8_t>(ICMPCode), out);
  Put32(ErrorData, out);
}

void TvxrSTUN_Attribute_ICMP::DoReadValue(const TvxrBytes& Value)
{
  uint16_t reserved = 0;
  if (!ReadValueUInt16(Value, reserved)) return;
  // A nonzero reserved field fails the whole read, unlike a short value, which just stops it.
  if (reserved != 0) RaiseInvalidAttribute("ICMP");
  uint8_t code = 0;
  if (!ReadValueByte(Value, ICMPType) || !ReadValueByte(Value, code)) return;
  // The code is read as one byte and then stored in ICMPCode.
  ICMPCode = code;
  ReadValueUInt32(Value, ErrorData);
}

void TvxrSTUN_Attribute_PRIORITY::DoWriteValue(TvxrBytes& out) const
{
  Put32(Priority, out);
}

void TvxrSTUN_Attribute_PRIORITY::DoReadValue(const TvxrBytes& Value)
{
  STUNCodec::ReadValue(*this, Value);
}

void TvxrSTUN_Attribute_USE_CANDIDATE::DoWriteValue(TvxrBytes&) const {}
void TvxrSTUN_Attribute_USE_CANDIDATE::DoReadValue(const TvxrBytes&) {}

void TvxrSTUN_Attribute_ICE_CONTROL_BASE::DoWriteValue(TvxrBytes& out) const
{
  // Exactly 8 bytes: the tie-breaker's first 8, with zero fill when it is shorter.
  AppendFixed(TieBreaker, 8, out);
}

void TvxrSTUN_Attribute_ICE_CONTROL_BASE::DoReadValue(const TvxrBytes& Value)
{
  STUNCodec::ReadValue(*this, Value);
}

// ---------------------------------------------------------------------------------------------
// Maps

namespace {

// The type of each code of the two ranges the table uses, 0x0000-0x003F and 0x8000-0x803F.
struct CodeTypes {
  // The index is a code's low 6 bits; codes below 0x8000 go to Low, the others to High.
  TvxrStunMessageAttribute Low[64];
  TvxrStunMessageAttribute High[64];
};

constexpr CodeTypes MakeCodeTypes()
{
  CodeTypes t{};
  for (auto& type : t.Low) type = stmaMapped_None;
  for (auto& type : t.High) type = stmaMapped_None;
  // Row 0 is skipped so the loop maps no code to it; codes with no row stay stmaMapped_None.
  for (int i = 1; i < StunMessageAttributeCount; ++i) {
    const uint16_t code = kAttributes[i].Code;
    (code < 0x8000 ? t.Low[code & 0x3F] : t.High[code & 0x3F]) =
        static_cast<TvxrStunMessageAttribute>(i);
  }
  return t;
}

constexpr bool CodesFitTheTable()
{
  for (int i = 1; i < StunMessageAttributeCount; ++i) {
    // Bits 6-14 must be clear, which puts every code in one of the two 64-entry ranges and makes
    // its low 6 bits a valid index.
    if ((kAttributes[i].Code & 0x7FC0) != 0) return false;
  }
  return true;
}
static_assert(CodesFitTheTable());

constexpr CodeTypes kCodeTypes = MakeCodeTypes();

}  // namespace

TvxrStunMessageAttribute AttributeTypeFromCode(uint16_t code)
{
  // Codes outside both ranges, and codes inside with no row, give stmaMapped_None: 0x0020 gives
  // XOR-MAPPED-ADDRESS, 0x0040 gives stmaMapped_None.
  if (code < 0x40) return kCodeTypes.Low[code];
  if (code >= 0x8000 && code < 0x8040) return kCodeTypes.High[code - 0x8000];
  return stmaMapped_None;
}

uint16_t AttributeTypeToCode(TvxrStunMessageAttribute type)
{
  // An ordinal past the table gives 0x0000.
  return type < StunMessageAttributeCount ? kAttributes[type].Code : 0x0000;
}

namespace {

template <class K>
std::unique_ptr<TvxrSTUN_Attribute> MakeAs()
{
  return std::make_unique<K>();
}

// Per attribute type, by ordinal: the class's maker, its type information and its reader.
template <size_t... I>
struct ClassTables {
  static constexpr TvxrSTUN_AttributeClass Makers[] = {
      &MakeAs<std::tuple_element_t<I, TvxrSTUN_AttributeClasses>>...};
  // Type information for IsExactlyClassOf, held as pointers so the usual check is one address
  // comparison.
  static inline const std::type_info* const Ids[] = {
      &typeid(std::tuple_element_t<I, TvxrSTUN_AttributeClasses>)...};
  // The readers Read uses for every type outside its switch.
  static constexpr STUNCodec::Reader Readers[] = {
      &STUNCodec::ReadInPlace<std::tuple_element_t<I, TvxrSTUN_AttributeClasses>>...};
};

// Declared only: decltype takes its return type to name the tables of the full index sequence.
template <size_t... I>
ClassTables<I...> TablesOf(std::index_sequence<I...>);
using Tables = decltype(TablesOf(std::make_index_sequence<StunMessageAttributeCount>()));

template <class Text>
const uint8_t* TextValue(const TvxrSTUN_Attribute& attribute, std::string Text::*field,
                         size_t& size)
{
  // Returns a pointer into the attribute's own string, valid only while the attribute and its text
  // stay unchanged.
  const std::string& text = static_cast<const Text&>(attribute).*field;
  size = text.size();
  return reinterpret_cast<const uint8_t*>(text.data());
}

const uint8_t* NumberValue(uint32_t value, size_t& size, uint8_t (&scratch)[8])
{
  // Big-endian into scratch; the pointer returned is scratch itself, valid while the caller's
  // array lives.
  scratch[0] = static_cast<uint8_t>(value >> 24);
  scratch[1] = static_cast<uint8_t>(value >> 16);
  scratch[2] = static_cast<uint8_t>(value >> 8);
  scratch[3] = static_cast<uint8_t>(value);
  size = 4;
  return scratch;
}

}  // namespace

TvxrSTUN_AttributeClass AttributeClassOf(TvxrStunMessageAttribute type)
{
  // An out-of-range type gets the maker of stmaMapped_None.
  return Tables::Makers[type < StunMessageAttributeCount ? type : stmaMapped_None];
}

bool IsExactlyClassOf(const TvxrSTUN_Attribute& attribute, TvxrStunMessageAttribute type)
{
  if (type >= StunMessageAttributeCount) return false;
  const std::type_info& actual = typeid(attribute);
  // Address equality settles the usual case; otherwise the type_info objects are compared, which
  // also matches when one type has more than one type_info object.
  return &actual == Tables::Ids[type] || actual == *Tables::Ids[type];
}

namespace {

template <class K>
bool Exactly(const TvxrSTUN_Attribute& attribute)
{
  // The same type information (the usual case) without the call that compares names.
  const std::type_info& type = typeid(attribute);
  return &type == &typeid(K) || type == typeid(K);
}

}  // namespace

[[gnu::always_inline]] inline const uint8_t* STUNCodec::PlainValue(
    const TvxrSTUN_Attribute& attribute, size_t& size, uint8_t (&scratch)[8])
{
  using MI = TvxrSTUN_Attribute_MESSAGE_INTEGRITY;
  using MI256 = TvxrSTUN_Attribute_MESSAGE_INTEGRITY_SHA256;
  // Set by the byte-array cases, which share the tail after the switch.
  const TvxrBytes* bytes = nullptr;
  // Each case checks the exact class first: a class derived from the type's class writes its value
  // itself, so its field is not taken as the value.
  switch (attribute.AttributeType) {
    case stmaUsername:
      if (!Exactly<TvxrSTUN_Attribute_USERNAME>(attribute)) return nullptr;
      return TextValue(attribute, &TvxrSTUN_Attribute_USERNAME::Username, size);
    case stmaRealm:
      if (!Exactly<TvxrSTUN_Attribute_REALM>(attribute)) return nullptr;
      return TextValue(attribute, &TvxrSTUN_Attribute_REALM::Realm, size);
    case stmaNonce:
      if (!Exactly<TvxrSTUN_Attribute_NONCE>(attribute)) return nullptr;
      return TextValue(attribute, &TvxrSTUN_Attribute_NONCE::Nonce, size);
    case stmaSoftware:
      if (!Exactly<TvxrSTUN_Attribute_SOFTWARE>(attribute)) return nullptr;
      return TextValue(attribute, &TvxrSTUN_Attribute_SOFTWARE::Software, size);
    case stmaMesssage_Integrity:
      if (!Exactly<MI>(attribute)) return nullptr;
      bytes = &static_cast<const MI&>(attribute).PayLoad;
      break;
    case stmaMesssage_Integrity_SHA256:
      if (!Exactly<MI256>(attribute)) return nullptr;
      bytes = &static_cast<const MI256&>(attribute).PayLoad;
      break;
    case stmaData:
      if (!Exactly<TvxrSTUN_Attribute_DATA>(attribute)) return nullptr;
      bytes = &static_cast<const TvxrSTUN_Attribute_DATA&>(attribute).Data;
      break;
    case stmaFingerprint:
      if (!Exactly<TvxrSTUN_Attribute_FINGERPRINT>(attribute)) return nullptr;
      return NumberValue(static_cast<const TvxrSTUN_Attribute_FINGERPRINT&>(attribute).Fingerprint,
                         size, scratch);
    case stmaLifetime:
      if (!Exactly<TvxrSTUN_Attribute_LIFETIME>(attribute)) return nullptr;
      return NumberValue(static_cast<const TvxrSTUN_Attribute_LIFETIME&>(attribute).Lifetime, size,
                         scratch);
    case stmaPriority:
      if (!Exactly<TvxrSTUN_Attribute_PRIORITY>(attribute)) return nullptr;
      return NumberValue(static_cast<const TvxrSTUN_Attribute_PRIORITY&>(attribute).Priority, size,
                         scratch);
    // No value: size 0, with scratch as a non-null pointer so the caller still treats it as plain.
    case stmaUse_Candidate:
      if (!Exactly<TvxrSTUN_Attribute_USE_CANDIDATE>(attribute)) return nullptr;
      size = 0;
      return scratch;
    case stmaICE_Controlled:
    case stmaICE_Controlling: {
      if (attribute.AttributeType == stmaICE_Controlled
              ? !Exactly<TvxrSTUN_Attribute_ICE_CONTROLLED>(attribute)
              : !Exactly<TvxrSTUN_Attribute_ICE_CONTROLLING>(attribute)) {
        return nullptr;
      }
      // Exactly 8 bytes: the first ones of the tie-breaker, zero fill after them.
      const TvxrTieBreaker& tieBreaker =
          static_cast<const TvxrSTUN_Attribute_ICE_CONTROL_BASE&>(attribute).TieBreaker;
      if (tieBreaker.size() >= 8) {
        std::memcpy(scratch, tieBreaker.data(), 8);
      } else {
        std::memcpy(scratch, tieBreaker.data(), tieBreaker.size());
        std::memset(scratch + tieBreaker.size(), 0, 8 - tieBreaker.size());
      }
      size = 8;
      return scratch;
    }
    default:
      return nullptr;
  }
  size = bytes->size();
  // An empty array gives scratch instead of its data, which may be null, because a null result
  // means not plain.
  return bytes->empty() ? scratch : bytes->data();
}

[[gnu::always_inline]] inline void STUNCodec::PutFramed(uint8_t* out, uint16_t code,
                                                        const uint8_t* value, size_t size)
{
  // Type in the high 16 bits and length in the low 16; callers make sure size fits in 16 bits.
  StoreBE32(out, (uint32_t{code} << 16) | static_cast<uint16_t>(size));
  // The zero fill first: the value's last word is zeroed, then the value written over it.
  if (size % 4 != 0) std::memset(out + 4 + (size & ~size_t{3}), 0, 4);
  // For size 5 the memset zeroes bytes 8-11 after out, then the value fills bytes 4-8, leaving
  // 9-11 as padding.
  CopyShort(out + 4, value, size);
}

// Looks up by index in the table's own order, not by code: index 4 gives 300. An index out of
// range leaves code and reason as they were.
void GetErrorCodeAndReason(int index, uint16_t& code, std::string& reason)
{
  struct Entry {
    uint16_t Code;
    const char* Reason;
  };
  static constexpr Entry kErrors[] = {
      {400, texts::STUNInvalidRequest},
      {401, texts::STUNUnauthorized},
      {420, texts::STUNUnknownAttribute},
      {438, texts::STUNStaleNonce},
      {300, texts::STUNTryAlternate},
      {403, texts::STUNForbidden},
      {437, texts::STUNAllocationMismatch},
      {440, texts::STUNAddressFamilyNotSupported},
      {441, texts::STUNWrongCredentials},
      {442, texts::STUNUnsupportedTransportProtocol},
      {443, texts::STUNPeerAddressFamilyMismatch},
      {486, texts::STUNAllocationQuotaReached},
      {508, texts::STUNInsufficientCapacity},
      {487, texts::STUNRoleConflict},
  };
  if (index < 0 || index >= static_cast<int>(std::size(kErrors))) return;
  code = kErrors[index].Code;
  reason = kErrors[index].Reason;
}

// ---------------------------------------------------------------------------------------------
// TvxrSTUN_Header

std::string TvxrSTUN_Header::TransactionIdString() const
{
  // The transaction id as text: bytes up to the first zero, each taken as one character; an id
  // starting with zero gives empty text.
  std::string text;
  for (uint8_t b : TransactionId) {
    if (b == 0) break;
    text += static_cast<char>(b);
  }
  return text;
}

void TvxrSTUN_Header::Read(const TvxrBytes& aBytes)
{
  // Needs the full 20-byte header; attributes are not looked at here.
  if (aBytes.size() < STUNHeaderSize) throw Exception(texts::InvalidHeaderFormat);
  const uint8_t* p = aBytes.data();
  MessageType = static_cast<uint16_t>((p[0] << 8) | p[1]);
  MessageLength = static_cast<uint16_t>((p[2] << 8) | p[3]);
  MagicCookie = (uint32_t{p[4]} << 24) | (uint32_t{p[5]} << 16) | (uint32_t{p[6]} << 8) | p[7];
  TransactionId.assign(p + 8, p + 20);
  // Class and method unpacked as MessageTypeToClass and MessageTypeToMethod do.
  const unsigned type = MessageType;
  // Class bits sit at bits 4 and 8 of the type with method bits around them: type 0x0101 gives
  // class 2 and method 1.
  MessageType_Class = static_cast<TvxrStunMessageClass>(((type >> 4) & 1) | ((type >> 7) & 2));
  MessageType_Method = static_cast<TvxrStunMessageMethod>((type & 0x0F) | ((type >> 1) & 0x70) |
                                                          ((type >> 2) & 0x80));
}

TvxrBytes TvxrSTUN_Header::Write() const
{
  TvxrBytes out;
  WriteTo(out);
  return out;
}

namespace {

// The 20 header bytes at out.
void PutHeader(const TvxrSTUN_Header& header, uint8_t* out)
{
  const unsigned method = header.MessageType_Method;
  const unsigned cls = header.MessageType_Class;
  // The inverse of the unpacking in Read: method 1 with class 2 gives 0x0101.
  const auto type = static_cast<uint16_t>((method & 0x0F) | ((method & 0x70) << 1) |
                                          ((cls & 1) << 4) | ((cls & 2) << 7));
  // The first eight header bytes in one store: type, length, then the magic cookie.
  StoreBE64(out,
            (uint64_t{type} << 48) | (uint64_t{header.MessageLength} << 32) | header.MagicCookie);
  const TvxrTransactionId& id = header.TransactionId;
  // A transaction id of any other length is cut or zero-filled to 12 bytes.
  if (id.size() == 12) {
    std::memcpy(out + 8, id.data(), 12);
  } else {
    const size_t n = std::min<size_t>(id.size(), 12);
    std::memcpy(out + 8, id.data(), n);
    std::memset(out + 8 + n, 0, 12 - n);
  }
}

}  // namespace

void TvxrSTUN_Header::WriteTo(TvxrBytes& out) const
{
  const size_t at = out.size();
  // The header is written at the array's end, after whatever out already held.
  out.resize(at + STUNHeaderSize);
  PutHeader(*this, out.data() + at);
}

// ---------------------------------------------------------------------------------------------
// TvxrSTUN_AttributeList

#if FERROWIRE_STUN_ADDRESS_CHECKS
void TvxrSTUN_AttributeList::Poison(void* at, size_t size)
{
  ASAN_POISON_MEMORY_REGION(at, size);
}

void TvxrSTUN_AttributeList::Unpoison(void* at, size_t size)
{
  ASAN_UNPOISON_MEMORY_REGION(at, size);
}
#endif

void TvxrSTUN_AttributeList::GiveBackStore(size_t offset)
{
  // Only shrinks: an offset at or above the used size is left alone. The freed tail is poisoned so
  // later use of its attributes is reported.
  if (offset >= StoreUsed_) return;
  ASAN_POISON_MEMORY_REGION(Store_ + offset, StoreUsed_ - offset);
  StoreUsed_ = offset;
}

bool TvxrSTUN_AttributeList::InStore(const TvxrSTUN_Attribute* attribute) const
{
  const auto at = reinterpret_cast<uintptr_t>(attribute);
  const auto store = reinterpret_cast<uintptr_t>(Store_);
  // Unsigned subtraction: an address below Store_ wraps to a huge value, so one comparison tests
  // both bounds.
  return at - store < StoreSize;
}

// Moves the items out of the inline slots: the first spill copies the Count_ inline items into an
// array with room for twice the inline count, and later calls double a full array, so the push in
// AppendSpilled does not reallocate. Items_ is repointed because reserve can move the data.
void TvxrSTUN_AttributeList::Spill()
{
  if (Spilled_.empty()) {
    Spilled_.reserve(2 * InlineCount);
    Spilled_.assign(Inline_, Inline_ + Count_);
  } else if (Spilled_.size() == Spilled_.capacity()) {
    Spilled_.reserve(2 * Spilled_.size());
  }
  Items_ = Spilled_.data();
}

void TvxrSTUN_AttributeList::AppendSpilled(TvxrSTUN_Attribute* attribute)
{
  // Items_ follows the array after the push, which may have moved its data.
  Spilled_.push_back(Item(attribute));
  Items_ = Spilled_.data();
  ++Count_;
}

namespace {

void FreeAttribute(TvxrSTUN_Attribute* attribute, bool inStore)
{
  if (inStore) {
    attribute->~TvxrSTUN_Attribute();
  } else {
    delete attribute;
  }
}

}  // namespace

void TvxrSTUN_AttributeList::RemoveLast()
{
  // An empty list is left as it is.
  if (Count_ == 0) return;
  // Taken before the slots change, since they may move back inline below.
  TvxrSTUN_Attribute* last = begin()[Count_ - 1].get();
  if (Count_ > InlineCount) {
    Spilled_.pop_back();
    // Back to the inline slots when the rest fits in them.
    if (Count_ - 1 == InlineCount) {
      std::copy_n(Spilled_.begin(), InlineCount, Inline_);
      Spilled_.clear();
      Items_ = Inline_;
    }
  }
  --Count_;
  // Attributes made in the list's memory lie in list order: the last one of them is on top.
  const bool inStore = InStore(last);
  FreeAttribute(last, inStore);
  // The store's used size drops to where the removed attribute began; an attribute from the heap
  // went back through operator delete instead.
  if (inStore) GiveBackStore(static_cast<size_t>(reinterpret_cast<unsigned char*>(last) - Store_));
}

TvxrSTUN_Attribute* TvxrSTUN_AttributeList::operator[](size_t index) const
{
  if (index >= Count_) throw std::out_of_range("attribute index out of range");
  return begin()[index].get();
}

void TvxrSTUN_AttributeList::Clear()
{
  const Item* items = begin();
  // Destroyed last to first, each by how it was made: in place for the store, delete otherwise.
  for (size_t i = Count_; i-- > 0;) FreeAttribute(items[i].get(), InStore(items[i].get()));
  Count_ = 0;
  Spilled_.clear();
  Items_ = Inline_;
  // Only after every store attribute is destroyed does the whole store become free.
  GiveBackStore(0);
}

TvxrBytes TvxrSTUN_AttributeList::Write() const
{
  TvxrBytes out;
  WriteTo(out);
  return out;
}

void TvxrSTUN_AttributeList::WriteTo(TvxrBytes& out) const
{
  // Each attribute frames itself in turn, padding included.
  for (const Item& a : *this) a->WriteTo(out);
}

// ---------------------------------------------------------------------------------------------
// TvxrSTUN_Message: writing

TvxrBytes TvxrSTUN_Message::DoWrite()
{
  // Room for the integrity attributes and the fingerprint when Write is to add them.
  constexpr size_t SignaturesSize = 4 + kSHA1Size + 4 + kSHA256Size + 8;
  // Only these settings make Write append signatures; with them the array reserves room so the
  // appends do not reallocate.
  const bool signs =
      Fingerprint == stfsFingerprintValid || MessageIntegrity == stisMessageIntegrityValid;

  // A usual message (plain values only, a few hundred bytes) is written in one pass on the
  // stack and copied once into the array returned.
  constexpr size_t LocalSize = 512;
  uint8_t local[LocalSize];
  size_t used = STUNHeaderSize;
  bool fits = true;
  for (const auto& attribute : Attributes) {
    uint8_t scratch[8];
    size_t valueSize = 0;
    const uint8_t* value = STUNCodec::PlainValue(*attribute, valueSize, scratch);
    // Any attribute without a plain value, or one that would pass 512 bytes, sends the whole
    // message to DoWriteSized; a 9-byte USERNAME takes 4 + 12 = 16 bytes here.
    if (!value || LocalSize - used < 4 + Padded(valueSize)) {
      fits = false;
      break;
    }
    STUNCodec::PutFramed(local + used, AttributeTypeToCode(attribute->AttributeType), value,
                         valueSize);
    used += 4 + Padded(valueSize);
  }
  if (fits) {
    // The header goes in last, with the length Header holds; every caller rewrites it afterwards
    // through SetLength.
    PutHeader(Header, local);
    TvxrBytes out;
    out.reserve(used + (signs ? SignaturesSize : 0));
    out.assign(local, local + used);
    return out;
  }
  // The fallback keeps the same room for signatures.
  return DoWriteSized(signs ? SignaturesSize : 0);
}

TvxrBytes TvxrSTUN_Message::DoWriteSized(size_t room)
{
  // The size first, so the bytes are written once into an array made once. Plain values are
  // copied from their fields (the first few found once); every other attribute writes itself
  // into others beforehand.
  struct Plain {
    const uint8_t* Value;
    size_t Size;
    uint8_t Scratch[8];
  };
  // Plain values of the first 16 attributes are remembered between the two passes; later ones are
  // found again in the second pass.
  constexpr size_t PlannedCount = 16;
  Plain planned[PlannedCount];
  // Non-plain attributes are written framed, in list order, into this per-thread buffer during the
  // sizing pass and copied in the second; it is cleared only when the first such attribute
  // appears.
  thread_local TvxrBytes others;
  bool hasOthers = false;
  size_t size = STUNHeaderSize;
  size_t index = 0;
  for (const auto& attribute : Attributes) {
    Plain spare;
    Plain& plain = index < PlannedCount ? planned[index] : spare;
    ++index;
    plain.Value = STUNCodec::PlainValue(*attribute, plain.Size, plain.Scratch);
    if (plain.Value) {
      // A plain value over 0xFFFF cannot be framed and raises here, before any bytes are made.
      if (plain.Size > 0xFFFF) {
        const TvxrStunMessageAttribute type = attribute->AttributeType;
        RaiseInvalidAttribute(AttributeName(type, AttributeTypeToCode(type)));
      }
      size += 4 + Padded(plain.Size);
    } else {
      if (!hasOthers) others.clear();
      hasOthers = true;
      const size_t before = others.size();
      attribute->WriteTo(others);
      size += others.size() - before;
    }
  }

  // Sized size + room, then shrunk to size: the capacity stays, so the signatures appended later
  // fit without growth.
  TvxrBytes out(size + room);
  out.resize(size);
  PutHeader(Header, out.data());
  uint8_t* at = out.data() + STUNHeaderSize;
  size_t taken = 0;
  index = 0;
  for (const auto& attribute : Attributes) {
    Plain spare;
    Plain* plain = &spare;
    if (index < PlannedCount) {
      plain = &planned[index];
    } else {
      spare.Value = STUNCodec::PlainValue(*attribute, spare.Size, spare.Scratch);
    }
    ++index;
    if (plain->Value) {
      STUNCodec::PutFramed(at, AttributeTypeToCode(attribute->AttributeType), plain->Value,
                           plain->Size);
      at += 4 + Padded(plain->Size);
    } else {
      // The framed size is read back from the length bytes of the copy in others: length 6 gives 4
      // + 8 = 12 bytes, and taken then moves to the next copy.
      const size_t framed = 4 + Padded((size_t{others[taken + 2]} << 8) | others[taken + 3]);
      std::memcpy(at, others.data() + taken, framed);
      at += framed;
      taken += framed;
    }
  }
  return out;
}

void TvxrSTUN_Message::SetLength(TvxrBytes& bytes, size_t extra)
{
  // extra counts attribute bytes about to be appended, so a digest covers a header whose length
  // includes its own attribute: 60 bytes plus 24 for MESSAGE-INTEGRITY give 60 - 20 + 24 = 64.
  const size_t length = bytes.size() - STUNHeaderSize + extra;
  // A length over 0xFFFF cannot be framed and raises.
  if (length > 0xFFFF) throw Exception(texts::InvalidHeaderFormat);
  Header.MessageLength = static_cast<uint16_t>(length);
  bytes[2] = static_cast<uint8_t>(length >> 8);
  bytes[3] = static_cast<uint8_t>(length);
}

std::string TvxrSTUN_Message::ShortTermPassword()
{
  std::string password;
  // Without a handler the password stays empty, which IntegrityKey rejects.
  if (OnICERequestMessageIntegrityPassword) {
    OnICERequestMessageIntegrityPassword(this, this, password);
  }
  return password;
}

TvxrBytes TvxrSTUN_Message::IntegrityKey()
{
  // The password for short-term credentials, MD5 of "user:realm:password" otherwise. Without a
  // password there is no key to sign with.
  if (Credentials == stauShortTermCredential) {
    const std::string password = ShortTermPassword();
    if (password.empty()) throw Exception(texts::UnknownCredentialsKey);
    return TextToUTF8Bytes(password);
  }
  if (Password.empty()) throw Exception(texts::UnknownCredentialsKey);
  return DigestMD5(TextToUTF8Bytes(Username + ":" + Realm + ":" + Password));
}

void TvxrSTUN_Message::AppendWritten(const TvxrSTUN_Attribute& attribute, TvxrBytes& bytes)
{
  uint8_t scratch[8];
  size_t size = 0;
  const uint8_t* value = STUNCodec::PlainValue(attribute, size, scratch);
  // Other attributes, and values too long to frame, go through WriteTo, which raises for the
  // latter.
  if (!value || size > 0xFFFF) {
    attribute.WriteTo(bytes);
    return;
  }
  const size_t at = bytes.size();
  bytes.resize(at + 4 + Padded(size));
  STUNCodec::PutFramed(bytes.data() + at, AttributeTypeToCode(attribute.AttributeType), value,
                       size);
}

TvxrBytes TvxrSTUN_Message::Sign(const TvxrBytes& key)
{
  // Each digest covers the message as it stands, with the header length counting the
  // attribute that carries it. The bytes grow with the message: they stay what DoWrite gives.
  TvxrBytes bytes = DoWrite();
  // 4 header bytes plus the 20-byte digest of the MESSAGE-INTEGRITY about to follow.
  SetLength(bytes, 4 + kSHA1Size);
  // The attribute joins Attributes as well, so the list holds what the bytes carry.
  auto* integrity = Attributes.Add<TvxrSTUN_Attribute_MESSAGE_INTEGRITY>();
  integrity->Key = key;
  integrity->PayLoad = HMACSHA1Bytes(bytes, key);
  AppendWritten(*integrity, bytes);
  return bytes;
}

TvxrBytes TvxrSTUN_Message::AddMessageIntegrity()
{
  const TvxrBytes key = IntegrityKey();
  // A long-term client request carries the username, realm and nonce, added before signing so the
  // digest covers them.
  if (Credentials == stauLongTermCredential && MessageType == stmtClientRequest) {
    Attributes.Add<TvxrSTUN_Attribute_USERNAME>()->Username = Username;
    Attributes.Add<TvxrSTUN_Attribute_REALM>()->Realm = Realm;
    Attributes.Add<TvxrSTUN_Attribute_NONCE>()->Nonce = Nonce;
  }
  TvxrBytes bytes = Sign(key);
  // The SHA256 digest follows the SHA1 one and covers it, with the length counting its own 36
  // bytes.
  if (MessageIntegritySHA256 == stisMessageIntegrityValid) {
    SetLength(bytes, 4 + kSHA256Size);
    auto* integrity256 = Attributes.Add<TvxrSTUN_Attribute_MESSAGE_INTEGRITY_SHA256>();
    integrity256->Key = key;
    integrity256->PayLoad = HMACSHA256Bytes(bytes, key);
    AppendWritten(*integrity256, bytes);
  }
  return bytes;
}

TvxrBytes TvxrSTUN_Message::Write()
{
  // Integrity attributes come first and the fingerprint last, since each covers the bytes before
  // it.
  if (Fingerprint == stfsFingerprintValid) {
    TvxrBytes bytes;
    // Other credentials leave bytes empty, and the unsigned message is written instead.
    if (Credentials == stauShortTermCredential || Credentials == stauLongTermCredential) {
      bytes = AddMessageIntegrity();
    }
    if (bytes.empty()) bytes = DoWrite();
    // The 4-byte attribute header plus the 4-byte CRC about to follow.
    SetLength(bytes, 8);
    auto* fingerprint = Attributes.Add<TvxrSTUN_Attribute_FINGERPRINT>();
    // CRC-32 of everything so far, XORed with the fingerprint constant.
    fingerprint->Fingerprint = CRC32(bytes) ^ STUNFingerprintXOR;
    AppendWritten(*fingerprint, bytes);
    return bytes;
  }
  // Without a fingerprint, Sign adds MESSAGE-INTEGRITY alone; MESSAGE-INTEGRITY-SHA256 is added
  // only on the fingerprint path through AddMessageIntegrity.
  if (MessageIntegrity == stisMessageIntegrityValid) return Sign(IntegrityKey());
  TvxrBytes bytes = DoWrite();
  // No signature: the length counts the attributes only.
  SetLength(bytes, 0);
  return bytes;
}

// ---------------------------------------------------------------------------------------------
// TvxrSTUN_Message: reading

void TvxrSTUN_Message::Read(const TvxrBytes& Bytes)
{
  // Header.Read raises on fewer than 20 bytes, before anything is reset.
  Header.Read(Bytes);
  // Earlier attributes and results are cleared, so each read starts from nothing.
  if (Attributes.Count() != 0) Attributes.Clear();
  Fingerprint = stfsNone;
  MessageIntegrity = stisNone;
  MessageIntegritySHA256 = stisNone;

  // Set by ICE-CONTROLLED or ICE-CONTROLLING anywhere in the message, even after an integrity
  // attribute; it chooses how the key is found.
  bool iceMode = false;
  const TvxrSTUN_Attribute* integrity = nullptr;
  const TvxrSTUN_Attribute* integrity256 = nullptr;
  // Offsets of the integrity attributes' headers, where the bytes they cover end.
  size_t integrityStart = 0;
  size_t integrity256Start = 0;

  const uint8_t* data = Bytes.data();
  const size_t size = Bytes.size();
  size_t p = STUNHeaderSize;
  // A code needs two bytes; a single trailing byte is passed over.
  while (p + 1 < size) {
    // The framing: an attribute whose header or value runs past the bytes fails the read.
    const size_t start = p;
    const auto code = static_cast<uint16_t>((data[p] << 8) | data[p + 1]);
    const TvxrStunMessageAttribute type = AttributeTypeFromCode(code);
    // A header cut short, or a value past the end, fails the whole read with the attribute's name.
    if (size - p < 4) RaiseInvalidAttribute(AttributeName(type, code));
    const auto length = static_cast<uint16_t>((data[p + 2] << 8) | data[p + 3]);
    if (size - p - 4 < length) RaiseInvalidAttribute(AttributeName(type, code));
    // The next attribute starts after the padding; after the last one p may pass the size by up to
    // 3, which ends the loop.
    p = start + 4 + Padded(length);
    // Unknown codes are skipped without creating anything.
    if (type == stmaMapped_None) continue;  // passed over
    if (type == stmaICE_Controlled || type == stmaICE_Controlling) iceMode = true;

    // Only what an integrity attribute covers is kept: after a MESSAGE-INTEGRITY nothing but a
    // MESSAGE-INTEGRITY-SHA256 and FINGERPRINT, after a MESSAGE-INTEGRITY-SHA256 nothing but
    // FINGERPRINT. Attributes not kept are still read, and their errors raise.
    TvxrSTUN_Attribute* read;
    switch (type) {  // the attributes of connectivity checks without a call, the rest by table
      case stmaUsername:
        read =
            STUNCodec::ReadInPlace<TvxrSTUN_Attribute_USERNAME>(Attributes, Bytes, start, length);
        break;
      case stmaPriority:
        read =
            STUNCodec::ReadInPlace<TvxrSTUN_Attribute_PRIORITY>(Attributes, Bytes, start, length);
        break;
      case stmaUse_Candidate:
        read = STUNCodec::ReadInPlace<TvxrSTUN_Attribute_USE_CANDIDATE>(Attributes, Bytes, start,
                                                                        length);
        break;
      case stmaICE_Controlling:
        read = STUNCodec::ReadInPlace<TvxrSTUN_Attribute_ICE_CONTROLLING>(Attributes, Bytes, start,
                                                                          length);
        break;
      case stmaICE_Controlled:
        read = STUNCodec::ReadInPlace<TvxrSTUN_Attribute_ICE_CONTROLLED>(Attributes, Bytes, start,
                                                                         length);
        break;
      default:
        read = Tables::Readers[type](Attributes, Bytes, start, length);
        break;
    }
    // With USERNAME, MESSAGE-INTEGRITY, SOFTWARE, FINGERPRINT the SOFTWARE is read, then removed;
    // a second MESSAGE-INTEGRITY or MESSAGE-INTEGRITY-SHA256 is removed the same way.
    const bool keep = type == stmaFingerprint || (!integrity && !integrity256) ||
                      (type == stmaMesssage_Integrity_SHA256 && !integrity256);
    if (!keep) {
      STUNCodec::RemoveLast(Attributes);
      continue;
    }

    if (type == stmaMesssage_Integrity) {
      integrity = read;
      integrityStart = start;
    } else if (type == stmaMesssage_Integrity_SHA256) {
      integrity256 = read;
      integrity256Start = start;
    } else if (type == stmaFingerprint) {
      // Each FINGERPRINT met overwrites the result, so the last one read decides it.
      ValidateFingerprint(static_cast<const TvxrSTUN_Attribute_FINGERPRINT&>(*read), start, Bytes);
    }
  }

  // Digests are checked after all attributes are in, since the key may need USERNAME, REALM or
  // NONCE; both checks write MessageIntegrity, so with both attributes present the SHA256 result
  // is the one that remains.
  if (integrity) ValidateMessageIntegrity(*integrity, integrityStart, Bytes, iceMode);
  if (integrity256) ValidateMessageIntegrity(*integrity256, integrity256Start, Bytes, iceMode);
}

void TvxrSTUN_Message::ValidateFingerprint(const TvxrSTUN_Attribute_FINGERPRINT& attribute,
                                           size_t start, const TvxrBytes& bytes)
{
  // The FINGERPRINT covers everything before it and must be the last attribute.
  const bool last = attribute.AttributeLength == 4 && start + 8 == bytes.size();
  const bool match =
      last && (CRC32Bytes(0, bytes.data(), start) ^ STUNFingerprintXOR) == attribute.Fingerprint;
  Fingerprint = match ? stfsFingerprintValid : stfsFingerprintInvalid;
}

void TvxrSTUN_Message::ValidateMessageIntegrity(const TvxrSTUN_Attribute& attribute, size_t start,
                                                const TvxrBytes& bytes, bool iceMode)
{
  const bool sha256 = attribute.AttributeType == stmaMesssage_Integrity_SHA256;
  const size_t digestSize = sha256 ? kSHA256Size : kSHA1Size;
  // Invalid until the digest matches; the request state marks a missing USERNAME, REALM or NONCE.
  MessageIntegrity = stisMessageIntegrityInvalid;

  // The key. A key that would be empty (no password known) never validates.
  TvxrBytes key;
  // In ICE mode the password for the USERNAME; otherwise a key handler given the transaction id;
  // otherwise for SHA1 the MD5 of user:realm:password, and for SHA256 a password asked for with
  // empty user and realm.
  if (iceMode) {
    const auto* username = Attributes.GetAttribute<TvxrSTUN_Attribute_USERNAME>(stmaUsername);
    if (!username) {
      MessageIntegrity = stisMessageIntegrityInvalidRequest;
      return;
    }
    std::string password;
    if (OnICEValidateMessageIntegrity)
      OnICEValidateMessageIntegrity(this, username->Username, password);
    key = TextToUTF8Bytes(password);
  } else if (OnRequestMessageIntegrityKey) {
    OnRequestMessageIntegrityKey(this, Header.TransactionIdString(), key);
  } else if (!sha256) {
    const auto* username = Attributes.GetAttribute<TvxrSTUN_Attribute_USERNAME>(stmaUsername);
    const auto* realm = Attributes.GetAttribute<TvxrSTUN_Attribute_REALM>(stmaRealm);
    const auto* nonce = Attributes.GetAttribute<TvxrSTUN_Attribute_NONCE>(stmaNonce);
    if (!username || !realm || !nonce) {
      MessageIntegrity = stisMessageIntegrityInvalidRequest;
      return;
    }
    std::string password;
    if (OnRequestMessageIntegrityPassword) {
      OnRequestMessageIntegrityPassword(this, username->Username, realm->Realm, password);
    }
    if (!password.empty()) {
      key = DigestMD5(TextToUTF8Bytes(username->Username + ":" + realm->Realm + ":" + password));
    }
  } else {
    std::string password;
    if (OnRequestMessageIntegrityPassword)
      OnRequestMessageIntegrityPassword(this, "", "", password);
    key = TextToUTF8Bytes(password);
  }
  // An empty key, including one a handler left unset, leaves the result invalid.
  if (key.empty()) return;

  // The bytes before the integrity attribute, with the header length as it stood when that
  // attribute was the last one.
  thread_local TvxrBytes covered;
  covered.assign(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(start));
  // The header length as when this attribute was last: a MESSAGE-INTEGRITY at 52 gives 52 - 20 +
  // 24 = 56.
  const size_t length = start - STUNHeaderSize + 4 + digestSize;
  covered[2] = static_cast<uint8_t>(length >> 8);
  covered[3] = static_cast<uint8_t>(length);

  const TvxrBytes expected = sha256 ? HMACSHA256Bytes(covered, key) : HMACSHA1Bytes(covered, key);
  const TvxrBytes& received =
      sha256 ? static_cast<const TvxrSTUN_Attribute_MESSAGE_INTEGRITY_SHA256&>(attribute).PayLoad
             : static_cast<const TvxrSTUN_Attribute_MESSAGE_INTEGRITY&>(attribute).PayLoad;
  // Both sizes are checked before the constant-time comparison, which reads digestSize bytes of
  // each; a payload of another size fails.
  if (expected.size() == digestSize && received.size() == digestSize &&
      rtl::ConstantTimeEqual(expected.data(), received.data(), digestSize)) {
    MessageIntegrity = stisMessageIntegrityValid;
  }
}

// ---------------------------------------------------------------------------------------------
// TvxrSTUN_Options

void TvxrSTUN_Options::Assign(const TvxrSTUN_Options& source)
{
  // Copies only Fingerprint and Software.
  Fingerprint = source.Fingerprint;
  Software = source.Software;
}

}  // namespace ferrowire
