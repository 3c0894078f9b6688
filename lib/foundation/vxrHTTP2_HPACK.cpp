/*
 * Implements HPACK header compression for the HTTP/2 framer: a static table with hashed name
 * look-up, the Huffman code with a fast table for short codes and a tree for long ones, and a
 * dynamic table kept as a ring with a lazily built hash index. TvxrHTTP2_HeaderTable joins the
 * static and dynamic entries into one index space that both the decoder and the encoder use. The
 * decoder runs each field as a small program of tasks (read an integer, read a string, apply), so
 * a field cut off at the end of a buffer resumes on the next call. The encoder first emits any
 * pending table size updates, then picks for each field an indexed or literal form, adding fields
 * to its own table in the same order the peer's decoder will.
 */
#include "lib/foundation/vxrHTTP2_HPACK.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "platform/rtl/Text.h"

namespace ferrowire {

namespace {

// Every decoding fault ends here. It is raised as a connection error on stream 0 with h2errGO_AWAY
// and never returns, because after a bad block the two dynamic tables can no longer be assumed to
// agree.
[[noreturn]] void CompressionError(const std::string& aMessage)
{
  RaiseHTTP2Error(h2erCOMPRESSION_ERROR, aMessage, h2errGO_AWAY, 0);
}

// ---- The static table ------------------------------------------------------------------------

const char* const kStaticTable[HPACKStaticTableLength][2] = {
    {":authority", ""},
    {":method", "GET"},
    {":method", "POST"},
    {":path", "/"},
    {":path", "/index.html"},
    {":scheme", "http"},
    {":scheme", "https"},
    {":status", "200"},
    {":status", "204"},
    {":status", "206"},
    {":status", "304"},
    {":status", "400"},
    {":status", "404"},
    {":status", "500"},
    {"accept-charset", ""},
    {"accept-encoding", "gzip, deflate"},
    {"accept-language", ""},
    {"accept-ranges", ""},
    {"accept", ""},
    {"access-control-allow-origin", ""},
    {"age", ""},
    {"allow", ""},
    {"authorization", ""},
    {"cache-control", ""},
    {"content-disposition", ""},
    {"content-encoding", ""},
    {"content-language", ""},
    {"content-length", ""},
    {"content-location", ""},
    {"content-range", ""},
    {"content-type", ""},
    {"cookie", ""},
    {"date", ""},
    {"etag", ""},
    {"expect", ""},
    {"expires", ""},
    {"from", ""},
    {"host", ""},
    {"if-match", ""},
    {"if-modified-since", ""},
    {"if-none-match", ""},
    {"if-range", ""},
    {"if-unmodified-since", ""},
    {"last-modified", ""},
    {"link", ""},
    {"location", ""},
    {"max-forwards", ""},
    {"proxy-authenticate", ""},
    {"proxy-authorization", ""},
    {"range", ""},
    {"referer", ""},
    {"refresh", ""},
    {"retry-after", ""},
    {"server", ""},
    {"set-cookie", ""},
    {"strict-transport-security", ""},
    {"transfer-encoding", ""},
    {"user-agent", ""},
    {"vary", ""},
    {"via", ""},
    {"www-authenticate", ""},
};

// The static entries, plus an open-addressed index from each distinct name to its run of entries.
// Equal names must sit next to each other in kStaticTable, because the constructor only extends
// the run of the entry just before.
struct StaticTable {
  // The names, hashed into open-addressed slots: each distinct name with its first index
  // (0-based) and how many entries in a row carry it.
  struct NameSlot {
    // The full 32-bit hash is kept so that a probe compares strings only when the hashes agree.
    uint32_t Hash = 0;
    uint8_t First = 0;
    uint8_t Count = 0;
  };
  // A power of two, so `& (kSlots - 1)` wraps a probe. It must stay above the number of distinct
  // names: Find stops only at an empty slot.
  static constexpr size_t kSlots = 128;

  // Position i holds HPACK index i + 1, which is why callers subtract or add one.
  std::vector<TvxrHTTP2_TableEntry> Entries;  // index 1 at position 0
  std::array<NameSlot, kSlots> Names{};

  // Example: the ":status" rows are 0-based 7 to 13. Row 7 makes a slot with First 7 and Count 1,
  // and each of the six rows after it only raises Count, ending at 7.
  StaticTable()
  {
    Entries.reserve(HPACKStaticTableLength);
    for (int i = 0; i < HPACKStaticTableLength; ++i) {
      Entries.emplace_back(kStaticTable[i][0], kStaticTable[i][1]);
      Entries.back().LocalVar = true;
      // A repeat of the previous row's name does not get a slot of its own. It lengthens the
      // existing run instead.
      if (i > 0 && Entries[static_cast<size_t>(i) - 1].Name == Entries.back().Name) {
        ++Find(Entries.back().Name)->Count;
        continue;
      }
      const uint32_t hash = HPACKNameHash(Entries.back().Name);
      // Linear probing. Count 0 marks a free slot, and every used slot has Count of at least 1.
      size_t slot = hash & (kSlots - 1);
      while (Names[slot].Count != 0) slot = (slot + 1) & (kSlots - 1);
      Names[slot] = {hash, static_cast<uint8_t>(i), 1};
    }
  }

  // The slot of the name, or null.
  const NameSlot* Find(std::string_view aName, uint32_t aHash) const
  {
    // Probing stops at the first free slot (not found) or at a slot whose hash and stored name
    // both match.
    for (size_t slot = aHash & (kSlots - 1);; slot = (slot + 1) & (kSlots - 1)) {
      const NameSlot& n = Names[slot];
      if (n.Count == 0) return nullptr;
      if (n.Hash == aHash && Entries[n.First].Name == aName) return &n;
    }
  }
  // The mutable overload exists for the constructor, which raises Count on a slot it has already
  // placed.
  NameSlot* Find(std::string_view aName)
  {
    return const_cast<NameSlot*>(std::as_const(*this).Find(aName, HPACKNameHash(aName)));
  }
};

// Built once on first use. C++ runs a function-local static's initialization once, even when
// threads race to reach it.
const StaticTable& Static()
{
  static const StaticTable table;
  return table;
}

// ---- The Huffman code -------------------------------------------------------------------------

struct HuffmanCode {
  // Code holds the code right-aligned in its low Bits bits, read most significant bit first.
  uint32_t Code;
  uint8_t Bits;
};

// The canonical code of the 256 octets and EOS (symbol 256).
const HuffmanCode kHuffmanCodes[257] = {
    {0x1ff8, 13},     {0x7fffd8, 23},   {0xfffffe2, 28},  {0xfffffe3, 28},  {0xfffffe4, 28},
    {0xfffffe5, 28},  {0xfffffe6, 28},  {0xfffffe7, 28},  {0xfffffe8, 28},  {0xffffea, 24},
    {0x3ffffffc, 30}, {0xfffffe9, 28},  {0xfffffea, 28},  {0x3ffffffd, 30}, {0xfffffeb, 28},
    {0xfffffec, 28},  {0xfffffed, 28},  {0xfffffee, 28},  {0xfffffef, 28},  {0xffffff0, 28},
    {0xffffff1, 28},  {0xffffff2, 28},  {0x3ffffffe, 30}, {0xffffff3, 28},  {0xffffff4, 28},
    {0xffffff5, 28},  {0xffffff6, 28},  {0xffffff7, 28},  {0xffffff8, 28},  {0xffffff9, 28},
    {0xffffffa, 28},  {0xffffffb, 28},  {0x14, 6},        {0x3f8, 10},      {0x3f9, 10},
    {0xffa, 12},      {0x1ff9, 13},     {0x15, 6},        {0xf8, 8},        {0x7fa, 11},
    {0x3fa, 10},      {0x3fb, 10},      {0xf9, 8},        {0x7fb, 11},      {0xfa, 8},
    {0x16, 6},        {0x17, 6},        {0x18, 6},        {0x0, 5},         {0x1, 5},
    {0x2, 5},         {0x19, 6},        {0x1a, 6},        {0x1b, 6},        {0x1c, 6},
    {0x1d, 6},        {0x1e, 6},        {0x1f, 6},        {0x5c, 7},        {0xfb, 8},
    {0x7ffc, 15},     {0x20, 6},        {0xffb, 12},      {0x3fc, 10},      {0x1ffa, 13},
    {0x21, 6},        {0x5d, 7},        {0x5e, 7},        {0x5f, 7},        {0x60, 7},
    {0x61, 7},        {0x62, 7},        {0x63, 7},        {0x64, 7},        {0x65, 7},
    {0x66, 7},        {0x67, 7},        {0x68, 7},        {0x69, 7},        {0x6a, 7},
    {0x6b, 7},        {0x6c, 7},        {0x6d, 7},        {0x6e, 7},        {0x6f, 7},
    {0x70, 7},        {0x71, 7},        {0x72, 7},        {0xfc, 8},        {0x73, 7},
    {0xfd, 8},        {0x1ffb, 13},     {0x7fff0, 19},    {0x1ffc, 13},     {0x3ffc, 14},
    {0x22, 6},        {0x7ffd, 15},     {0x3, 5},         {0x23, 6},        {0x4, 5},
    {0x24, 6},        {0x5, 5},         {0x25, 6},        {0x26, 6},        {0x27, 6},
    {0x6, 5},         {0x74, 7},        {0x75, 7},        {0x28, 6},        {0x29, 6},
    {0x2a, 6},        {0x7, 5},         {0x2b, 6},        {0x76, 7},        {0x2c, 6},
    {0x8, 5},         {0x9, 5},         {0x2d, 6},        {0x77, 7},        {0x78, 7},
    {0x79, 7},        {0x7a, 7},        {0x7b, 7},        {0x7ffe, 15},     {0x7fc, 11},
    {0x3ffd, 14},     {0x1ffd, 13},     {0xffffffc, 28},  {0xfffe6, 20},    {0x3fffd2, 22},
    {0xfffe7, 20},    {0xfffe8, 20},    {0x3fffd3, 22},   {0x3fffd4, 22},   {0x3fffd5, 22},
    {0x7fffd9, 23},   {0x3fffd6, 22},   {0x7fffda, 23},   {0x7fffdb, 23},   {0x7fffdc, 23},
    {0x7fffdd, 23},   {0x7fffde, 23},   {0xffffeb, 24},   {0x7fffdf, 23},   {0xffffec, 24},
    {0xffffed, 24},   {0x3fffd7, 22},   {0x7fffe0, 23},   {0xffffee, 24},   {0x7fffe1, 23},
    {0x7fffe2, 23},   {0x7fffe3, 23},   {0x7fffe4, 23},   {0x1fffdc, 21},   {0x3fffd8, 22},
    {0x7fffe5, 23},   {0x3fffd9, 22},   {0x7fffe6, 23},   {0x7fffe7, 23},   {0xffffef, 24},
    {0x3fffda, 22},   {0x1fffdd, 21},   {0xfffe9, 20},    {0x3fffdb, 22},   {0x3fffdc, 22},
    {0x7fffe8, 23},   {0x7fffe9, 23},   {0x1fffde, 21},   {0x7fffea, 23},   {0x3fffdd, 22},
    {0x3fffde, 22},   {0xfffff0, 24},   {0x1fffdf, 21},   {0x3fffdf, 22},   {0x7fffeb, 23},
    {0x7fffec, 23},   {0x1fffe0, 21},   {0x1fffe1, 21},   {0x3fffe0, 22},   {0x1fffe2, 21},
    {0x7fffed, 23},   {0x3fffe1, 22},   {0x7fffee, 23},   {0x7fffef, 23},   {0xfffea, 20},
    {0x3fffe2, 22},   {0x3fffe3, 22},   {0x3fffe4, 22},   {0x7ffff0, 23},   {0x3fffe5, 22},
    {0x3fffe6, 22},   {0x7ffff1, 23},   {0x3ffffe0, 26},  {0x3ffffe1, 26},  {0xfffeb, 20},
    {0x7fff1, 19},    {0x3fffe7, 22},   {0x7ffff2, 23},   {0x3fffe8, 22},   {0x1ffffec, 25},
    {0x3ffffe2, 26},  {0x3ffffe3, 26},  {0x3ffffe4, 26},  {0x7ffffde, 27},  {0x7ffffdf, 27},
    {0x3ffffe5, 26},  {0xfffff1, 24},   {0x1ffffed, 25},  {0x7fff2, 19},    {0x1fffe3, 21},
    {0x3ffffe6, 26},  {0x7ffffe0, 27},  {0x7ffffe1, 27},  {0x3ffffe7, 26},  {0x7ffffe2, 27},
    {0xfffff2, 24},   {0x1fffe4, 21},   {0x1fffe5, 21},   {0x3ffffe8, 26},  {0x3ffffe9, 26},
    {0xffffffd, 28},  {0x7ffffe3, 27},  {0x7ffffe4, 27},  {0x7ffffe5, 27},  {0xfffec, 20},
    {0xfffff3, 24},   {0xfffed, 20},    {0x1fffe6, 21},   {0x3fffe9, 22},   {0x1fffe7, 21},
    {0x1fffe8, 21},   {0x7ffff3, 23},   {0x3fffea, 22},   {0x3fffeb, 22},   {0x1ffffee, 25},
    {0x1ffffef, 25},  {0xfffff4, 24},   {0xfffff5, 24},   {0x3ffffea, 26},  {0x7ffff4, 23},
    {0x3ffffeb, 26},  {0x7ffffe6, 27},  {0x3ffffec, 26},  {0x3ffffed, 26},  {0x7ffffe7, 27},
    {0x7ffffe8, 27},  {0x7ffffe9, 27},  {0x7ffffea, 27},  {0x7ffffeb, 27},  {0xffffffe, 28},
    {0x7ffffec, 27},  {0x7ffffed, 27},  {0x7ffffee, 27},  {0x7ffffef, 27},  {0x7fffff0, 27},
    {0x3ffffee, 26},  {0x3fffffff, 30},
};

// EOS has a code but must never decode inside a string; it may only appear as a prefix in the
// padding.
constexpr int kEOS = 256;

// Walks each symbol's code from its top bit, creating nodes as needed, and stores the symbol at
// the leaf. A non-negative Value marks a leaf, so meeting one on the way down, or ending on a node
// already in use, means the table is not prefix-free, and building throws.
std::unique_ptr<TvxrHTTP2_Huffman_TreeNode> BuildHuffmanTree()
{
  auto root = std::make_unique<TvxrHTTP2_Huffman_TreeNode>();
  for (int symbol = 0; symbol <= kEOS; ++symbol) {
    const HuffmanCode& c = kHuffmanCodes[symbol];
    TvxrHTTP2_Huffman_TreeNode* node = root.get();
    for (int bit = c.Bits - 1; bit >= 0; --bit) {
      if (node->Value >= 0) throw Exception(texts::HPACKTreeNodeOccupied);
      // A one bit goes to Child1 and a zero bit to Child0, matching the order HuffmanDecode reads
      // bits from the top of its buffer.
      auto& child = ((c.Code >> bit) & 1) ? node->Child1 : node->Child0;
      if (!child) child = std::make_unique<TvxrHTTP2_Huffman_TreeNode>();
      node = child.get();
    }
    if (node->Value >= 0 || node->Child0 || node->Child1) {
      throw Exception(texts::HPACKTreeNodeOccupied);
    }
    node->Value = symbol;
  }
  return root;
}

// Codes of up to kFastBits bits (every letter, digit and common sign) are decoded by one look-up
// of the next kFastBits bits; longer ones walk the tree.
struct HuffmanFastTable {
  // Ten bits give a table of 1024 entries. Any code this short is found with one index of the next
  // ten bits.
  static constexpr unsigned kFastBits = 10;
  struct Entry {
    uint8_t Symbol;
    uint8_t Length;  // 0: the bits begin a longer code (or EOS)
  };
  std::array<Entry, size_t{1} << kFastBits> Entries{};

  // A code of Bits bits fills every entry that begins with it: a 5-bit code fills 2^(10-5) = 32
  // entries, whatever the five bits after it are. EOS is left out, so its bits reach the tree,
  // which rejects it. Entries no short code starts stay zero, so Length 0 sends the decoder to the
  // tree.
  HuffmanFastTable()
  {
    for (int symbol = 0; symbol < kEOS; ++symbol) {
      const HuffmanCode& c = kHuffmanCodes[symbol];
      if (c.Bits > kFastBits) continue;
      const size_t base = size_t{c.Code} << (kFastBits - c.Bits);
      for (size_t suffix = 0; suffix < (size_t{1} << (kFastBits - c.Bits)); ++suffix) {
        Entries[base | suffix] = {static_cast<uint8_t>(symbol), c.Bits};
      }
    }
  }
};

// Built once, like Static.
const HuffmanFastTable& FastTable()
{
  static const HuffmanFastTable table;
  return table;
}

// The last aBits bits of a string (the top aBits of aBuffer) must be a prefix of EOS of at most
// seven bits.
void CheckPadding(uint64_t aBuffer, unsigned aBits)
{
  if (aBits > 7) CompressionError(texts::HPACKPaddingExceeds);
  // The complement of the top aBits bits is zero only when all of them are ones. The aBits > 0
  // test also avoids a shift by 64, which C++ leaves undefined.
  if (aBits > 0 && (~aBuffer >> (64 - aBits)) != 0) CompressionError(texts::HPACKInvalidPadding);
}

// Appends the Huffman decoding of aData to aOut.
void HuffmanDecode(const uint8_t* aData, size_t aSize, std::string& aOut)
{
  // Left-aligned bits in a 64-bit buffer feed two paths: one look-up in the fast table for codes
  // of up to ten bits, and a walk down the tree for longer ones. Malformed input is a compression
  // error, and the output is trimmed to what was decoded.
  constexpr unsigned kFast = HuffmanFastTable::kFastBits;
  const HuffmanFastTable::Entry* fast = FastTable().Entries.data();
  const TvxrHTTP2_Huffman_TreeNode& root = HPACKHuffmanTree();
  const size_t start = aOut.size();
  // The shortest code has five bits, so n octets hold at most n*8/5 symbols. Example: 10 octets
  // give at most 16 characters, sized here to 17. The pointer writes below stay within that bound.
  aOut.resize(start + aSize * 8 / 5 + 1);  // the shortest code has five bits
  char* out = aOut.data() + start;
  uint64_t buffer = 0;  // the next `bits` bits of the string, at the top
  unsigned bits = 0;
  size_t at = 0;
  for (;;) {
    // Keeping at least 30 bits, the longest code's length, means a code is cut short only when the
    // input itself has run out.
    if (bits < 30) {  // room for the longest code
      if (aSize - at >= 8) {
        uint64_t word;
        std::memcpy(&word, aData + at, 8);
        // Eight octets are loaded big-endian and placed just below the bits already held; only
        // whole octets that fit are counted. Example: bits 20 gives taken (63-20)>>3 = 5, so 40
        // bits are added and bits becomes 60. The few bits of a sixth octet that also land in the
        // buffer are ORed in again with the same values on the next load, so counting them later
        // changes nothing.
        buffer |= __builtin_bswap64(word) >> bits;
        const unsigned taken = (63 - bits) >> 3;
        at += taken;
        bits += taken * 8;
      } else {
        // Near the end, octets go in one at a time while a whole octet still fits (bits at most
        // 56).
        for (; bits <= 56 && at < aSize; ++at, bits += 8) {
          buffer |= uint64_t{aData[at]} << (56 - bits);
        }
      }
      // Nothing held and nothing left to load: the string ended exactly on a code boundary, which
      // needs no padding.
      if (bits == 0) break;
    }
    // Fewer than ten bits can only be the string's end. The missing low bits are filled with ones,
    // as padding would be, for the look-up. A code found that needs no more bits than remain is a
    // real symbol; anything else means the remaining bits must be valid padding.
    if (bits < kFast) {
      // The end of the string: a last short code, or the padding. Missing bits count as ones.
      const HuffmanFastTable::Entry e =
          fast[(buffer >> (64 - kFast)) | ((1u << (kFast - bits)) - 1)];
      if (e.Length == 0 || e.Length > bits) {
        CheckPadding(buffer, bits);
        break;
      }
      *out++ = static_cast<char>(e.Symbol);
      buffer <<= e.Length;
      bits -= e.Length;
      continue;
    }
    // Fast path: the top ten bits name the symbol and the length of its code.
    const HuffmanFastTable::Entry e = fast[buffer >> (64 - kFast)];
    if (e.Length != 0) {
      *out++ = static_cast<char>(e.Symbol);
      buffer <<= e.Length;
      bits -= e.Length;
      continue;
    }
    // A longer code: down the tree bit by bit.
    const TvxrHTTP2_Huffman_TreeNode* node = &root;
    unsigned used = 0;
    while (node->Value < 0) {
      // The input ran out in the middle of a long code. Those bits can only be padding, so
      // CheckPadding applies, including its limit of seven bits.
      if (used == bits) {  // the string ends inside the code: that is its padding
        CheckPadding(buffer, bits);
        aOut.resize(static_cast<size_t>(out - aOut.data()));
        return;
      }
      node = ((buffer >> (63 - used)) & 1 ? node->Child1 : node->Child0).get();
      ++used;
      // A missing child means the bits form no code at all.
      if (!node) CompressionError(texts::HPACKInvalidHuffmanCode);
    }
    // Reaching EOS as a whole symbol is an error, even though the tree holds its code.
    if (node->Value == kEOS) CompressionError(texts::HPACKHuffmanEOS);
    *out++ = static_cast<char>(node->Value);
    buffer <<= used;
    bits -= used;
  }
  aOut.resize(static_cast<size_t>(out - aOut.data()));
}

// The octets HuffmanEncode would write. Example: codes of 5, 6 and 7 bits make 18 bits, which
// round up to 3 octets.
size_t HuffmanLength(std::string_view aText)
{
  uint64_t bits = 0;
  for (unsigned char c : aText) bits += kHuffmanCodes[c].Bits;
  return static_cast<size_t>((bits + 7) / 8);
}

// Writes the code of aText at aOut, the last octet padded with one bits, and returns the octets
// written; gives up (returning SIZE_MAX) as soon as the code passes aLimit octets. Up to
// aLimit + 8 octets at aOut may be touched.
size_t HuffmanEncode(std::string_view aText, uint8_t* aOut, size_t aLimit)
{
  // Codes are appended to `acc` and spilled eight octets at a time. Because whole 8-octet stores
  // run ahead of the counted octets, the caller's buffer must reach aLimit + 8, as the comment
  // above says.
  uint8_t* const begin = aOut;
  uint8_t* const end = aOut + aLimit;
  uint64_t acc = 0;  // the pending bits are the low `bits` bits
  unsigned bits = 0;
  // Eight octets are stored every time and the whole ones among them kept: no branch to
  // mispredict.
  auto flush = [&] {
    // Moves the pending bits to the top, stores eight octets and advances only over the whole
    // ones. The partial octet stays in the low bits of `acc` and is written again by the next
    // store. Example: 19 pending bits advance aOut by 2 and leave 3 bits pending. Each caller adds
    // at least five bits first, so the shift is never by 64.
    const uint64_t word = __builtin_bswap64(acc << (64 - bits));
    std::memcpy(aOut, &word, 8);
    aOut += bits >> 3;
    bits &= 7;
  };
  auto put = [&](const HuffmanCode& code) {
    acc = (acc << code.Bits) | code.Code;
    bits += code.Bits;
    flush();
  };
  // Puts two symbols; false when the code has passed aLimit.
  auto putPair = [&](const HuffmanCode& a, const HuffmanCode& b) {
    // Seven or fewer bits are pending after a flush, so adding at most 56 keeps `acc` within its
    // 64 bits.
    const unsigned both = a.Bits + b.Bits;
    if (both <= 56) {
      acc = (acc << both) | (uint64_t{a.Code} << b.Bits) | b.Code;
      bits += both;
      flush();
    } else {
      // Two long codes (up to 60 bits together) go one at a time, and the limit is checked between
      // them.
      put(a);
      if (aOut > end) return false;
      put(b);
    }
    return aOut <= end;
  };
  const auto* p = reinterpret_cast<const unsigned char*>(aText.data());
  const auto* const stop = p + aText.size();
  // Four symbols at once when their codes fit together (text: nearly always), else by pairs.
  for (; stop - p >= 4; p += 4) {
    const HuffmanCode& a = kHuffmanCodes[p[0]];
    const HuffmanCode& b = kHuffmanCodes[p[1]];
    const HuffmanCode& c = kHuffmanCodes[p[2]];
    const HuffmanCode& d = kHuffmanCodes[p[3]];
    const unsigned ab = a.Bits + b.Bits;
    const unsigned cd = c.Bits + d.Bits;
    // The common case: four codes whose lengths add up to 56 or less go in with one shift and one
    // store.
    if (ab + cd <= 56) {
      const uint64_t high = (uint64_t{a.Code} << b.Bits) | b.Code;
      const uint64_t low = (uint64_t{c.Code} << d.Bits) | d.Code;
      acc = (acc << (ab + cd)) | (high << cd) | low;
      bits += ab + cd;
      flush();
      // Past the limit: the caller falls back to the raw string, so anything written so far does
      // not matter.
      if (aOut > end) return SIZE_MAX;
    } else if (!putPair(a, b) || !putPair(c, d)) {
      return SIZE_MAX;
    }
  }
  for (; stop - p >= 2; p += 2) {
    if (!putPair(kHuffmanCodes[p[0]], kHuffmanCodes[p[1]])) return SIZE_MAX;
  }
  if (p < stop) put(kHuffmanCodes[*p]);
  // Example: 3 bits pending become the top of the octet, and the low five bits are set to ones,
  // the padding a decoder accepts. The cast drops the older bits still held higher in `acc`.
  if (bits > 0) *aOut++ = static_cast<uint8_t>((acc << (8 - bits)) | (0xFFu >> bits));
  if (aOut > end) return SIZE_MAX;
  return static_cast<size_t>(aOut - begin);
}

// Writes an integer after the pattern bits of its first octet (IntegerLength octets).
void PutInteger(uint8_t* aOut, uint8_t aPattern, int aPrefix, uint64_t aValue)
{
  // HPACK integer encoding. A value below 2^prefix - 1 fits in the prefix. Otherwise the prefix is
  // all ones and the rest follows in 7-bit groups, low group first, each but the last with bit
  // 0x80 set. Example: prefix 5, value 1337 gives pattern|31, then 1306 as 0x9A and 0x0A.
  const uint64_t max = (uint64_t{1} << aPrefix) - 1;
  if (aValue < max) {
    *aOut = static_cast<uint8_t>(aPattern | aValue);
    return;
  }
  *aOut++ = static_cast<uint8_t>(aPattern | max);
  for (aValue -= max; aValue >= 0x80; aValue >>= 7) {
    *aOut++ = static_cast<uint8_t>((aValue & 0x7F) | 0x80);
  }
  *aOut = static_cast<uint8_t>(aValue);
}

// The octets an integer takes after a prefix of aPrefix bits.
size_t IntegerLength(int aPrefix, uint64_t aValue)
{
  // Counts the same groups PutInteger writes. Example: prefix 5, value 1337 gives 3 octets.
  const uint64_t max = (uint64_t{1} << aPrefix) - 1;
  if (aValue < max) return 1;
  size_t length = 2;
  for (aValue -= max; aValue >= 0x80; aValue >>= 7) ++length;
  return length;
}

}  // namespace

// Built and checked once. BuildHuffmanTree throws if the code table is not prefix-free.
const TvxrHTTP2_Huffman_TreeNode& HPACKHuffmanTree()
{
  static const std::unique_ptr<TvxrHTTP2_Huffman_TreeNode> root = BuildHuffmanTree();
  return *root;
}

// Used only to find candidates: every hit is confirmed by comparing strings, so a collision costs
// a comparison but never gives a wrong match. Folding in the length first separates names that
// share their loaded words. Example: a 10-octet name mixes octets 0-7, then octets 2-9 as one
// overlapping load. A 5-octet name mixes octets 0-3 and 1-4. A 2-octet name mixes octets 0, 1 and
// 1. An empty name mixes only its length.
uint32_t HPACKNameHash(std::string_view aName)
{
  // Eight octets at a time: names are short, and every field of a block is hashed.
  uint64_t h = 0x9E3779B97F4A7C15ull ^ aName.size();
  const char* p = aName.data();
  size_t left = aName.size();
  for (; left >= 8; left -= 8, p += 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    h = (h ^ word) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 29;
  }
  if (left > 0) {
    // The last octets by whole loads (overlapping what went before when the name is longer).
    uint64_t word;
    if (aName.size() >= 8) {
      std::memcpy(&word, aName.data() + aName.size() - 8, 8);
    } else if (left >= 4) {
      uint32_t low, high;
      std::memcpy(&low, p, 4);
      std::memcpy(&high, p + left - 4, 4);
      word = low | (uint64_t{high} << 32);
    } else {
      word = uint64_t{static_cast<uint8_t>(p[0])} |
             (uint64_t{static_cast<uint8_t>(p[left / 2])} << 8) |
             (uint64_t{static_cast<uint8_t>(p[left - 1])} << 16);
    }
    h = (h ^ word) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 29;
  }
  return static_cast<uint32_t>(h ^ (h >> 32));
}

// Values of up to 32 octets are hashed whole. Longer ones hash only their first and last 16 octets
// and their length, so the cost does not grow with the value. Values that differ only in the
// middle collide and are told apart by the string comparison.
uint32_t HPACKValueHash(std::string_view aValue)
{
  if (aValue.size() <= 32) return HPACKNameHash(aValue);
  return HPACKNameHash(aValue.substr(0, 16)) ^
         (HPACKNameHash(aValue.substr(aValue.size() - 16)) * 0x9E3779B1u) ^
         static_cast<uint32_t>(aValue.size());
}

// ---- The dynamic table ------------------------------------------------------------------------

namespace {

// Zero marks an empty SequenceMap slot, so a key is never zero.
uint64_t Mix(uint64_t a, uint64_t b)
{
  uint64_t h = (a ^ (b * 0x9E3779B97F4A7C15ull)) * 0xFF51AFD7ED558CCDull;
  h ^= h >> 32;
  return h == 0 ? 1 : h;  // 0 marks an empty slot
}

// Sequence numbers by key, in linear-probing slots.
class SequenceMap {
 public:
  // Linear probing up to the key or the first empty slot. The table is kept at most half full, so
  // an empty slot always ends the probe.
  const uint64_t* Find(uint64_t aKey) const
  {
    if (Slots_.empty()) return nullptr;
    const size_t mask = Slots_.size() - 1;
    for (size_t i = aKey & mask;; i = (i + 1) & mask) {
      if (Slots_[i].Key == aKey) return &Slots_[i].Sequence;
      if (Slots_[i].Key == 0) return nullptr;
    }
  }

  void Set(uint64_t aKey, uint64_t aSequence)
  {
    // Grows before passing half full, to 16 slots first and then by doubling, keeping the size a
    // power of two for the mask.
    if ((Count_ + 1) * 2 > Slots_.size()) Rehash(std::max<size_t>(16, Slots_.size() * 2));
    const size_t mask = Slots_.size() - 1;
    size_t i = aKey & mask;
    while (Slots_[i].Key != 0 && Slots_[i].Key != aKey) i = (i + 1) & mask;
    // A key already present is overwritten in place with the newer sequence and is not counted
    // again.
    if (Slots_[i].Key == 0) ++Count_;
    Slots_[i] = {aKey, aSequence};
  }

  // Removes the key when it still stands for aSequence (no newer entry took it over).
  void EraseIf(uint64_t aKey, uint64_t aSequence)
  {
    if (Slots_.empty()) return;
    const size_t mask = Slots_.size() - 1;
    size_t hole = aKey & mask;
    while (Slots_[hole].Key != aKey) {
      if (Slots_[hole].Key == 0) return;
      hole = (hole + 1) & mask;
    }
    // A newer entry with the same key has taken it over. Evicting the older entry must not remove
    // the newer one's key.
    if (Slots_[hole].Sequence != aSequence) return;
    --Count_;
    // Backward shift: later keys of the same run move into the hole when their home allows.
    for (size_t j = (hole + 1) & mask; Slots_[j].Key != 0; j = (j + 1) & mask) {
      const size_t home = Slots_[j].Key & mask;
      if (((hole - home) & mask) < ((j - home) & mask)) {
        Slots_[hole] = Slots_[j];
        hole = j;
      }
    }
    Slots_[hole] = {};
  }

 private:
  struct Slot {
    uint64_t Key = 0;
    uint64_t Sequence = 0;
  };

  // Re-inserts every key into the new slots. Count_ is rebuilt by Set.
  void Rehash(size_t aSize)
  {
    std::vector<Slot> old(aSize);
    old.swap(Slots_);
    Count_ = 0;
    for (const Slot& slot : old) {
      if (slot.Key != 0) Set(slot.Key, slot.Sequence);
    }
  }

  std::vector<Slot> Slots_;
  size_t Count_ = 0;
};

}  // namespace

// Maps a name key, and a name-and-value key, to the sequence number of the newest entry that has
// it. Sequence numbers come from NextSequence_ and are never reused, so a stored number stays
// valid as entries are added, and PositionOf turns it back into a position.
struct TvxrHTTP2_DynamicTable::Index {
  static uint64_t NameKey(uint32_t aNameHash, size_t aNameLength)
  {
    return Mix(aNameHash, aNameLength);
  }
  static uint64_t FullKey(uint32_t aNameHash, size_t aNameLength, uint32_t aValueHash,
                          size_t aValueLength)
  {
    // Folds the value's hash and length into the name key, so a full key differs from the name key
    // of the same name.
    return Mix(Mix(aNameHash, aNameLength), (uint64_t{aValueHash} << 32) | aValueLength);
  }
  void Add(const Key& aKey, uint64_t aSequence)
  {
    Names.Set(NameKey(aKey.NameHash, aKey.NameLength), aSequence);
    Full.Set(FullKey(aKey.NameHash, aKey.NameLength, aKey.ValueHash, aKey.ValueLength), aSequence);
  }
  void Remove(const Key& aKey, uint64_t aSequence)
  {
    Names.EraseIf(NameKey(aKey.NameHash, aKey.NameLength), aSequence);
    Full.EraseIf(FullKey(aKey.NameHash, aKey.NameLength, aKey.ValueHash, aKey.ValueLength),
                 aSequence);
  }

  SequenceMap Names;
  SequenceMap Full;
};

// Both rings start at 16, a power of two, and only double, so positions wrap with a mask.
TvxrHTTP2_DynamicTable::TvxrHTTP2_DynamicTable() : Ring_(16), Keys_(16) {}
TvxrHTTP2_DynamicTable::~TvxrHTTP2_DynamicTable() = default;

// Position 0 is the newest entry, as AddItem places each new one in front. Out of range gives
// null.
const TvxrHTTP2_TableEntry* TvxrHTTP2_DynamicTable::GetItem(int Index) const
{
  if (Index < 0 || static_cast<size_t>(Index) >= Count_) return nullptr;
  return Ring_[Slot(static_cast<size_t>(Index))].get();
}

// Copies the positions in order into slots 0 onward of a ring twice the size, so the oldest entry
// moves to slot Count_-1 and Start_ becomes 0.
void TvxrHTTP2_DynamicTable::Grow()
{
  std::vector<std::unique_ptr<TvxrHTTP2_TableEntry>> ring(Ring_.size() * 2);
  std::vector<Key> keys(Ring_.size() * 2);
  for (size_t p = 0; p < Count_; ++p) {
    ring[p] = std::move(Ring_[Slot(p)]);
    keys[p] = Keys_[Slot(p)];
  }
  Ring_.swap(ring);
  Keys_.swap(keys);
  Start_ = 0;
}

void TvxrHTTP2_DynamicTable::EvictOldest()
{
  // The oldest entry is at position Count_-1, and its sequence is NextSequence_ - Count_. Example:
  // three entries with NextSequence_ 10 hold sequences 7, 8 and 9, and 7 is evicted.
  const size_t slot = Slot(Count_ - 1);
  if (Index_) Index_->Remove(Keys_[slot], NextSequence_ - Count_);
  FUsedSize -= static_cast<int32_t>(Ring_[slot]->Size());
  // Up to 32 evicted entries are kept for reuse, so AddItem can assign into their strings instead
  // of allocating a new entry.
  if (Spares_.size() < 32) {
    Spares_.push_back(std::move(Ring_[slot]));
  } else {
    Ring_[slot].reset();
  }
  --Count_;
  // An empty table counts exactly zero, whatever the running sum says.
  if (Count_ == 0) FUsedSize = 0;
}

void TvxrHTTP2_DynamicTable::AddItem(std::string_view aName, std::string_view aValue)
{
  AddItem(aName, aValue, HPACKNameHash(aName), HPACKValueHash(aValue));
}

// Evicts oldest first until the new entry fits. Example: max 4096, used 4050, new entry size 100
// gives room 3996, so entries go until 3996 or less is used. An entry larger than the table leaves
// room 0, which empties the table, and is then not added.
void TvxrHTTP2_DynamicTable::AddItem(std::string_view aName, std::string_view aValue,
                                     uint32_t aNameHash, uint32_t aValueHash)
{
  ++Changes_;
  const int64_t size = HPACKEntrySize(aName.size(), aValue.size());
  const int64_t room = std::max<int64_t>(FMaxTableSize - size, 0);
  while (Count_ > 0 && FUsedSize > room) EvictOldest();
  if (size > FMaxTableSize) return;  // too large for the table: it leaves the table empty
  if (Count_ == Ring_.size()) Grow();
  // Moving Start_ back one slot makes the new entry position 0 and shifts every older entry's
  // position up by one, without moving any of them.
  Start_ = (Start_ - 1) & (Ring_.size() - 1);
  std::unique_ptr<TvxrHTTP2_TableEntry> entry;
  if (Spares_.empty()) {
    entry = std::make_unique<TvxrHTTP2_TableEntry>();
  } else {
    entry = std::move(Spares_.back());
    Spares_.pop_back();
  }
  entry->Name.assign(aName);
  entry->Value.assign(aValue);
  entry->Sensitive = false;
  Ring_[Start_] = std::move(entry);
  Keys_[Start_] = {aNameHash, static_cast<uint32_t>(aName.size()), aValueHash,
                   static_cast<uint32_t>(aValue.size())};
  // The index is updated only if a look-up has already built it; otherwise it is built later from
  // Keys_.
  if (Index_) Index_->Add(Keys_[Start_], NextSequence_);
  ++NextSequence_;
  ++Count_;
  FUsedSize += static_cast<int32_t>(size);
}

// Moves every later position down by one, so the sequence numbers no longer match the positions.
// The index is dropped and rebuilt, with fresh numbers, on the next look-up.
bool TvxrHTTP2_DynamicTable::DeleteItem(int aIndex)
{
  if (aIndex < 0 || static_cast<size_t>(aIndex) >= Count_) return false;
  ++Changes_;
  const size_t index = static_cast<size_t>(aIndex);
  FUsedSize -= static_cast<int32_t>(Ring_[Slot(index)]->Size());
  for (size_t p = index; p + 1 < Count_; ++p) {
    Ring_[Slot(p)] = std::move(Ring_[Slot(p + 1)]);
    Keys_[Slot(p)] = Keys_[Slot(p + 1)];
  }
  Ring_[Slot(Count_ - 1)].reset();
  --Count_;
  if (Count_ == 0) FUsedSize = 0;
  Index_.reset();  // the numbering no longer follows the positions
  return true;
}

// Evicts oldest first until the entries fit; 0 empties the table.
void TvxrHTTP2_DynamicTable::SetMaxTableSize(int32_t aValue)
{
  ++Changes_;
  FMaxTableSize = aValue;
  while (Count_ > 0 && FUsedSize > aValue) EvictOldest();
}

int TvxrHTTP2_DynamicTable::GetBestMatchingIndex(const TvxrHTTP2_HeaderField& aField,
                                                 bool& aIsFullMatch) const
{
  return GetBestMatchingIndex(aField, HPACKNameHash(aField.Name), HPACKValueHash(aField.Value),
                              aIsFullMatch);
}

// Example: NextSequence_ 10 and Count_ 3 map sequence 9 to position 0 and 7 to position 2.
// Sequence 6 was evicted, and 11 was never given, so both yield -1.
int TvxrHTTP2_DynamicTable::PositionOf(uint64_t aSequence) const
{
  const uint64_t newest = NextSequence_ - 1;
  if (Count_ == 0 || aSequence > newest || newest - aSequence >= Count_) return -1;
  return static_cast<int>(newest - aSequence);
}

int TvxrHTTP2_DynamicTable::GetBestMatchingIndex(const TvxrHTTP2_HeaderField& aField,
                                                 uint32_t aNameHash, uint32_t aValueHash,
                                                 bool& aIsFullMatch) const
{
  aIsFullMatch = false;
  if (Count_ == 0) return -1;
  // Built oldest first, so that the newest entry of a shared key is added last and wins. The
  // sequence numbers match PositionOf's arithmetic.
  if (!Index_) {
    Index_ = std::make_unique<Index>();
    for (size_t p = Count_; p-- > 0;) Index_->Add(Keys_[Slot(p)], NextSequence_ - 1 - p);
  }
  const size_t nameLength = aField.Name.size();
  const size_t valueLength = aField.Value.size();
  // The indexes give the newest entry with the key; a different field under the same key (a
  // hash collision) sends the look-up to the scan.
  if (const uint64_t* sequence =
          Index_->Full.Find(Index::FullKey(aNameHash, nameLength, aValueHash, valueLength))) {
    const int p = PositionOf(*sequence);
    const TvxrHTTP2_TableEntry* entry = GetItem(p);
    // A hash collision, or a key left behind by a DeleteItem-free path, is caught here and
    // answered by the full scan instead.
    if (!entry || entry->Name != aField.Name || entry->Value != aField.Value) {
      return ScanBestMatchingIndex(aField, aNameHash, aValueHash, aIsFullMatch);
    }
    aIsFullMatch = true;
    return p;
  }
  // The name key holds the newest entry with that name. Entries leave oldest first, so an entry is
  // evicted only after every older one. When a name's key is erased, no entry with that name is
  // left, and a missing key really means no match.
  if (const uint64_t* sequence = Index_->Names.Find(Index::NameKey(aNameHash, nameLength))) {
    const int p = PositionOf(*sequence);
    const TvxrHTTP2_TableEntry* entry = GetItem(p);
    if (!entry || entry->Name != aField.Name) {
      return ScanBestMatchingIndex(aField, aNameHash, aValueHash, aIsFullMatch);
    }
    return p;
  }
  return -1;
}

// Checks positions from newest to oldest and returns the first full match. Otherwise it returns
// the first, and so newest, name-only match, or -1.
int TvxrHTTP2_DynamicTable::ScanBestMatchingIndex(const TvxrHTTP2_HeaderField& aField,
                                                  uint32_t aNameHash, uint32_t aValueHash,
                                                  bool& aIsFullMatch) const
{
  aIsFullMatch = false;
  int nameMatch = -1;
  const size_t mask = Ring_.size() - 1;
  const uint32_t nameLength = static_cast<uint32_t>(aField.Name.size());
  const uint32_t valueLength = static_cast<uint32_t>(aField.Value.size());
  for (size_t p = 0; p < Count_; ++p) {
    const size_t slot = (Start_ + p) & mask;
    const Key& key = Keys_[slot];
    if (key.NameHash != aNameHash || key.NameLength != nameLength) continue;
    // The names are compared only where the answer depends on it.
    const bool candidate = key.ValueHash == aValueHash && key.ValueLength == valueLength;
    // With a name match already in hand, only entries whose value could match are worth comparing.
    if (!candidate && nameMatch >= 0) continue;
    const TvxrHTTP2_TableEntry& entry = *Ring_[slot];
    if (entry.Name != aField.Name) continue;
    if (candidate && entry.Value == aField.Value) {
      aIsFullMatch = true;
      return static_cast<int>(p);
    }
    if (nameMatch < 0) nameMatch = static_cast<int>(p);
  }
  return nameMatch;
}

// ---- The header table -------------------------------------------------------------------------

const TvxrHTTP2_TableEntry* TvxrHTTP2_HeaderTable::GetItem(int Index) const
{
  // One index space: 1 to HPACKStaticTableLength are the static entries, and after them come
  // dynamic positions. Index HPACKStaticTableLength + 1 is the newest dynamic entry. Index 0 and
  // negative indexes give null.
  if (Index >= 1 && Index <= HPACKStaticTableLength) {
    return &Static().Entries[static_cast<size_t>(Index - 1)];
  }
  if (Index > HPACKStaticTableLength) {
    return FDynamicTable.GetItem(Index - HPACKStaticTableLength - 1);
  }
  return nullptr;
}

int TvxrHTTP2_HeaderTable::GetBestMatchingIndex(const TvxrHTTP2_HeaderField& aField,
                                                bool& aIsFullMatch) const
{
  uint32_t nameHash = 0;
  uint32_t valueHash = 0;
  return GetBestMatchingIndex(aField, aIsFullMatch, nameHash, valueHash);
}

// Order of preference: a static full match, then a dynamic full match, then a static name match,
// then a dynamic name match. The lowest index wins within the static table. aValueHash is filled
// only once no static entry matches fully, and Encode uses the hashes only when there was no full
// match.
int TvxrHTTP2_HeaderTable::GetBestMatchingIndex(const TvxrHTTP2_HeaderField& aField,
                                                bool& aIsFullMatch, uint32_t& aNameHash,
                                                uint32_t& aValueHash) const
{
  const StaticTable& s = Static();
  aNameHash = HPACKNameHash(aField.Name);
  int staticName = -1;
  if (const StaticTable::NameSlot* name = s.Find(aField.Name, aNameHash)) {
    // A name-only answer points at the first static entry with that name.
    staticName = name->First + 1;
    for (size_t i = name->First; i < size_t{name->First} + name->Count; ++i) {
      if (s.Entries[i].Value == aField.Value) {
        aIsFullMatch = true;
        return static_cast<int>(i) + 1;
      }
    }
  }
  aValueHash = HPACKValueHash(aField.Value);
  bool dynamicFull = false;
  const int dynamic =
      FDynamicTable.GetBestMatchingIndex(aField, aNameHash, aValueHash, dynamicFull);
  aIsFullMatch = dynamicFull;
  if (dynamicFull) return dynamic + HPACKStaticTableLength + 1;
  if (staticName > 0) return staticName;
  return dynamic < 0 ? -1 : dynamic + HPACKStaticTableLength + 1;
}

// ---- The decoder ------------------------------------------------------------------------------

void TvxrHTTP2_HPACK::DoClearTasks()
{
  // Clears all three task slots so nothing from a previous block carries over.
  for (TvxrHTTP2_DecoderTask& task : FDecoderTasks) {
    task._Type = hpttNone;
    task.IntData = 0;
    task.StringData.clear();
  }
}

// Decodes one complete block. Each round decodes either one field or a run of table size updates.
// A field still in progress when the block ends is an error, because a block may not split a
// field.
void TvxrHTTP2_HPACK::Decode(std::span<const uint8_t> aBuffer, size_t aOffset, size_t aLength,
                             TvxrHTTP2DecodedHeaders& aHeaders)
{
  aHeaders.Recycle();
  aHeaders.Reserve(8);  // a request's usual fields in one allocation
  DoClearTasks();
  FDecoderCurTask = -1;
  // Size updates are accepted only before the first field; DoFieldDone turns this off.
  FDecoderAllowTableSizeUpdates = true;
  // aLength caps the block at its own octets, and aOffset is where decoding starts within them.
  const std::span<const uint8_t> block = aBuffer.first(std::min(aLength, aBuffer.size()));
  int64_t listSize = 0;
  while (aOffset < block.size()) {
    aOffset += Decode(block, aOffset);
    if (FDecoderCurTask >= 0) CompressionError(texts::HPACKBlockEndsInsideField);
    // The round used only size updates and produced no field.
    if (!FDecoderDone) continue;  // size updates only
    if (FDecoderHeaderField.Name.empty()) CompressionError(texts::HPACKEmptyName);
    // The decoded field sizes are added up for the limit check that follows.
    listSize += FDecoderHeaderSize;
    if (listSize > MaxHeaderListSize) {
      CompressionError(rtl::Format(texts::HPACKHeaderListTooLarge, MaxHeaderListSize));
    }
    aHeaders.AddField(FDecoderHeaderField.Name, FDecoderHeaderField.Value);
  }
}

// Runs tasks until a field is done (its handler returns false) or the buffer runs out, and returns
// the octets used. A size update returns true, so the next representation starts in the same call.
size_t TvxrHTTP2_HPACK::Decode(std::span<const uint8_t> aBuffer, size_t aOffset)
{
  const size_t start = aOffset;
  FDecoderDone = false;
  for (;;) {
    if (FDecoderCurTask < 0) {
      // Stops cleanly only between representations. Running out inside one leaves FDecoderCurTask
      // at 0 or above.
      if (aOffset >= aBuffer.size()) break;
      aOffset += DoHandleStartOfPacket(aBuffer, aOffset);
    }
    if (!DoExecutePendingTask(aBuffer, aOffset)) break;
  }
  return aOffset - start;
}

// Loads a three-step program: a first read (an integer with aPrefix bits, or a string), a second
// read, then a handler. Unused steps are hpttNone.
void TvxrHTTP2_HPACK::DoSetTasks(TvxrHPackDecoderTaskType a, int32_t aPrefix,
                                 TvxrHPackDecoderTaskType b, TvxrHPackDecoderTaskType c)
{
  FDecoderTasks[0]._Type = a;
  FDecoderTasks[0].IntData = aPrefix;
  FDecoderTasks[1]._Type = b;
  FDecoderTasks[1].IntData = 0;
  FDecoderTasks[2]._Type = c;
  FDecoderTasks[2].IntData = 0;
  FDecoderCurTask = 0;
}

// Picks the representation from the first octet's high bits. It returns 1 when that octet carries
// only the pattern, so the new name's string starts at the next octet. It returns 0 when the octet
// also holds the integer's prefix, which the integer reader then reads. Example: 0x82 is indexed,
// with 7-bit index 2, the static ":method: GET".
size_t TvxrHTTP2_HPACK::DoHandleStartOfPacket(std::span<const uint8_t> aBuffer, size_t aOffset)
{
  const uint8_t first = aBuffer[aOffset];
  FDecoderAddToTable = false;
  FDecoderSensitive = false;
  if (first & 0x80) {  // indexed field
    DoSetTasks(hpttStartReadInt, 7, hpttHandleFullyIndexed, hpttNone);
    return 0;
  }
  if (first & 0x40) {  // literal with incremental indexing
    FDecoderAddToTable = true;
    // An index of 0 means the name follows as a string instead of coming from the table.
    if (first == 0x40) {
      DoSetTasks(hpttStartReadString, 0, hpttStartReadString, hpttHandleNoneIndexed);
      return 1;
    }
    DoSetTasks(hpttStartReadInt, 6, hpttStartReadString, hpttHandleNameIndexed);
    return 0;
  }
  if (first & 0x20) {  // dynamic table size update
    if (!FDecoderAllowTableSizeUpdates) CompressionError(texts::HPACKTableUpdateNotAllowed);
    DoSetTasks(hpttStartReadInt, 5, hpttHandleTableUpdate, hpttNone);
    return 0;
  }
  // literal never indexed (0001xxxx) or without indexing (0000xxxx)
  FDecoderSensitive = (first & 0x10) != 0;
  if ((first & 0x0F) == 0) {
    DoSetTasks(hpttStartReadString, 0, hpttStartReadString, hpttHandleNoneIndexed);
    return 1;
  }
  DoSetTasks(hpttStartReadInt, 4, hpttStartReadString, hpttHandleNameIndexed);
  return 0;
}

// A fresh integer whose prefix octet has not yet been read (FDecodeIntAcum -1). This lets
// DoDecodeInt resume across buffers.
void TvxrHTTP2_HPACK::DoStartInt(int32_t aPrefix)
{
  FDecodeIntPrefix = aPrefix;
  FDecodeIntResult = 0;
  FDecodeIntAcum = -1;  // the prefix octet is still to come
  FDecodeIntDone = false;
  FDecodeIntConsumed = 0;
}

// Resumable: the running result and the shift stay in members between calls. Example: prefix 5 and
// octets 0x1F, 0x9A, 0x0A give 31 + 26 + (10 << 7) = 1337.
bool TvxrHTTP2_HPACK::DoDecodeInt(std::span<const uint8_t> aBuffer, size_t& aOffset)
{
  if (FDecodeIntAcum < 0) {
    if (aOffset >= aBuffer.size()) return false;
    const uint32_t mask = (1u << FDecodeIntPrefix) - 1;
    FDecodeIntResult = aBuffer[aOffset++] & mask;
    ++FDecodeIntConsumed;
    FDecodeIntAcum = 0;
    if (FDecodeIntResult < mask) {
      FDecodeIntDone = true;
      return true;
    }
  }
  while (aOffset < aBuffer.size()) {
    const uint8_t octet = aBuffer[aOffset++];
    ++FDecodeIntConsumed;
    const uint64_t group = octet & 0x7F;
    if (group != 0) {
      // Zero groups are skipped, so padding octets of 0x80 neither overflow the shift nor count. A
      // non-zero group past shift 31, or a sum above 2^31 - 1, is rejected.
      if (FDecodeIntAcum > 31) CompressionError(texts::HPACKInvalidInteger);
      FDecodeIntResult += group << FDecodeIntAcum;
      if (FDecodeIntResult > 2147483647u) CompressionError(texts::HPACKInvalidInteger);
    }
    // The shift stops growing at 63, so a long run of zero groups cannot overflow it.
    if (FDecodeIntAcum < 63) FDecodeIntAcum += 7;
    if (!(octet & 0x80)) {
      FDecodeIntDone = true;
      return true;
    }
  }
  return false;
}

// Reads the Huffman flag and a 7-bit-prefix length, then the string octets. It resumes across
// buffers through FDecodeStrState and FDecodeStrBuffer, and leaves the decoded text in aTask.
bool TvxrHTTP2_HPACK::DoDecodeString(std::span<const uint8_t> aBuffer, size_t& aOffset,
                                     TvxrHTTP2_DecoderTask& aTask)
{
  if (FDecodeStrState == hpstStartDecode) {
    if (aOffset >= aBuffer.size()) return false;
    FDecodeStrHuffman = (aBuffer[aOffset] & 0x80) != 0;
    FDecodeStrDone = false;
    FDecodeStrBuffer.clear();
    FDecodeStrMaxLength = HPACKMaxStringLengthDefault;
    FDecodeStrState = hpstDecodeLength;
    DoStartInt(7);
  }
  if (FDecodeStrState == hpstDecodeLength) {
    if (!DoDecodeInt(aBuffer, aOffset)) return false;
    // The length is checked before any octet is copied or decoded, so a huge announced length
    // costs nothing.
    if (FDecodeIntResult > static_cast<uint64_t>(FDecodeStrMaxLength)) {
      CompressionError(texts::HPACKMaxStringLength);
    }
    FDecodeStrOctetLength = static_cast<int32_t>(FDecodeIntResult);
    FDecodeStrState = hpstDecodeData;
  }
  const size_t wanted = static_cast<size_t>(FDecodeStrOctetLength);
  const size_t available = aBuffer.size() - aOffset;
  const uint8_t* data;
  // Copied only when the string is split across calls.
  if (FDecodeStrBuffer.empty() && available >= wanted) {
    data = aBuffer.data() + aOffset;  // the whole string is here: no copy
    aOffset += wanted;
  } else {
    const size_t take = std::min(wanted - FDecodeStrBuffer.size(), available);
    FDecodeStrBuffer.insert(FDecodeStrBuffer.end(), aBuffer.begin() + static_cast<long>(aOffset),
                            aBuffer.begin() + static_cast<long>(aOffset + take));
    aOffset += take;
    if (FDecodeStrBuffer.size() < wanted) return false;
    data = FDecodeStrBuffer.data();
  }
  aTask.StringData.clear();
  if (FDecodeStrHuffman) {
    HuffmanDecode(data, wanted, aTask.StringData);
  } else {
    aTask.StringData.assign(reinterpret_cast<const char*>(data), wanted);
  }
  // The task's IntData becomes the decoded length in characters, not the octets read.
  FDecodeStrLength = static_cast<int32_t>(aTask.StringData.size());
  aTask.IntData = FDecodeStrLength;
  FDecodeStrBuffer.clear();
  FDecodeStrState = hpstStartDecode;
  FDecodeStrDone = true;
  return true;
}

// A field with incremental indexing is added to the dynamic table here, in block order, as the
// peer's encoder did. Once a field is done, size updates are no longer allowed in this block.
void TvxrHTTP2_HPACK::DoFieldDone(bool aSensitive)
{
  FDecoderHeaderField.Sensitive = aSensitive;
  FDecoderHeaderSize = FDecoderHeaderField.Size();
  if (FDecoderAddToTable) {
    FHeaderTable.AddItem(FDecoderHeaderField.Name, FDecoderHeaderField.Value);
  }
  FDecoderAllowTableSizeUpdates = false;
  FDecoderCurTask = -1;
  FDecoderDone = true;
}

bool TvxrHTTP2_HPACK::DoExecutePendingTask(std::span<const uint8_t> aBuffer, size_t& aOffset)
{
  TvxrHTTP2_DecoderTask& task = FDecoderTasks[FDecoderCurTask];
  switch (task._Type) {
    // At least one octet is needed before the integer's state is reset; otherwise a resumed read
    // would lose its progress.
    case hpttStartReadInt:
      if (aOffset >= aBuffer.size()) return false;
      DoStartInt(task.IntData);
      [[fallthrough]];
    case hpttContReadInt:
      if (!DoDecodeInt(aBuffer, aOffset)) {
        // The task becomes a continuation, so the next call resumes it instead of starting it
        // again.
        task._Type = hpttContReadInt;
        return false;
      }
      // The read value replaces the prefix width in IntData: task 0 ends up holding the index or
      // the new table size.
      task.IntData = static_cast<int32_t>(FDecodeIntResult);
      ++FDecoderCurTask;
      return true;
    case hpttStartReadString:
      if (aOffset >= aBuffer.size()) return false;
      FDecodeStrState = hpstStartDecode;
      [[fallthrough]];
    case hpttContReadString:
      if (!DoDecodeString(aBuffer, aOffset, task)) {
        task._Type = hpttContReadString;
        return false;
      }
      ++FDecoderCurTask;
      return true;
    case hpttHandleFullyIndexed: {
      // Index 0, or an index past the dynamic table, gives null and a compression error.
      const TvxrHTTP2_TableEntry* entry = FHeaderTable.GetItem(FDecoderTasks[0].IntData);
      if (!entry) CompressionError(texts::HPACKItemNotFound);
      FDecoderHeaderField.Name.assign(entry->Name);
      FDecoderHeaderField.Value.assign(entry->Value);
      DoFieldDone(false);
      return false;
    }
    case hpttHandleNameIndexed: {
      const TvxrHTTP2_TableEntry* entry = FHeaderTable.GetItem(FDecoderTasks[0].IntData);
      if (!entry) CompressionError(texts::HPACKItemNotFound);
      FDecoderHeaderField.Name.assign(entry->Name);
      // Swapping moves the decoded string without a copy and leaves the task's string to be
      // reused.
      FDecoderHeaderField.Value.swap(FDecoderTasks[1].StringData);
      DoFieldDone(FDecoderSensitive);
      return false;
    }
    case hpttHandleNoneIndexed:
      FDecoderHeaderField.Name.swap(FDecoderTasks[0].StringData);
      FDecoderHeaderField.Value.swap(FDecoderTasks[1].StringData);
      DoFieldDone(FDecoderSensitive);
      return false;
    case hpttHandleTableUpdate: {
      const int32_t size = FDecoderTasks[0].IntData;
      // The peer may not set its table above the limit this side allows.
      if (size > FDynamicTableSizeLimit) CompressionError(texts::HPACKTableSizeLimitExceeded);
      FHeaderTable.SetMaxDynamicTableSize(size);
      FDecoderCurTask = -1;
      return true;  // on with the next field in the same call
    }
    default:
      CompressionError(texts::HPACKInvalidTask);
  }
}

// ---- The encoder ------------------------------------------------------------------------------

void TvxrHTTP2_HPACK::SetDynamicTableSize(int32_t Value)
{
  // Negative sizes become 0. The lowest and the final size since the last block are both kept, so
  // the peer learns of a shrink even if the table grew back. Example: 4096 to 0 to 4096 emits the
  // updates 0 and then 4096. A size equal to the current one changes nothing.
  Value = std::max(Value, 0);
  if (Value == FHeaderTable.GetMaxDynamicTableSize()) return;
  FTableSizeUpdateFinalValue = Value;
  if (FTableSizeUpdateMinValue == -1 || Value < FTableSizeUpdateMinValue) {
    FTableSizeUpdateMinValue = Value;
  }
  FHeaderTable.SetMaxDynamicTableSize(Value);
}

void TvxrHTTP2_HPACK::WriteInteger(TBytes& aBuffer, uint8_t aPattern, int aPrefix,
                                   uint64_t aValue) const
{
  // Sizes the buffer first, so PutInteger writes straight into it.
  const size_t at = aBuffer.size();
  aBuffer.resize(at + IntegerLength(aPrefix, aValue));
  PutInteger(aBuffer.data() + at, aPattern, aPrefix, aValue);
}

void TvxrHTTP2_HPACK::WriteString(TBytes& aBuffer, std::string_view aText) const
{
  const size_t raw = aText.size();
  // Huffman is tried unless it is never wanted; an empty string is always written raw.
  if (HuffmanStrategy != h2huNever && raw > 0) {
    // The code goes behind room for the longest length prefix it can need; with h2huIfSmaller
    // it is given up once it is no shorter than the text itself.
    const size_t limit = HuffmanStrategy == h2huAlways ? HuffmanLength(aText) : raw - 1;
    const size_t room = IntegerLength(7, limit);
    const size_t at = aBuffer.size();
    // Room for the longest length prefix the limit can need, the limit itself, and the 8 octets
    // HuffmanEncode may store past the end.
    aBuffer.resize(at + room + limit + 8);
    const size_t coded = HuffmanEncode(aText, aBuffer.data() + at + room, limit);
    if (coded != SIZE_MAX) {
      const size_t prefix = IntegerLength(7, coded);
      // The real length can need fewer prefix octets than were reserved. Example: limit 199
      // reserves 2, but a 100-octet code needs only 1, so the code moves down one octet.
      if (prefix < room) {
        std::memmove(aBuffer.data() + at + prefix, aBuffer.data() + at + room, coded);
      }
      PutInteger(aBuffer.data() + at, 0x80, 7, coded);
      aBuffer.resize(at + prefix + coded);
      return;
    }
    // Drops the reserved room and writes the string raw instead.
    aBuffer.resize(at);
  }
  WriteInteger(aBuffer, 0x00, 7, raw);
  aBuffer.insert(aBuffer.end(), aText.begin(), aText.end());
}

void TvxrHTTP2_HPACK::Encode(TBytes& aBuffer, size_t aOffset,
                             std::span<const TvxrHTTP2_HeaderField> aHeaders, size_t& UsedBytes,
                             int& FieldCount)
{
  // The buffer keeps its first aOffset octets (room the caller leaves before the block) and loses
  // anything after them.
  aBuffer.resize(aOffset);
  FieldCount = 0;
  // A limit that went below the table since the last block took the peer's table down to it:
  // this one goes there too before it grows back to what it was (within the limit now).
  if (FSizeLimitLowest != -1) {
    const int32_t before = FHeaderTable.GetMaxDynamicTableSize();
    if (FSizeLimitLowest < before) {
      SetDynamicTableSize(FSizeLimitLowest);
      SetDynamicTableSize(std::min(before, FDynamicTableSizeLimit));
    }
    // Reset once handled, so the next block does not repeat the dip.
    FSizeLimitLowest = -1;
  }
  // The table is clamped to the current limit before any field is encoded.
  if (FHeaderTable.GetMaxDynamicTableSize() > FDynamicTableSizeLimit) {
    SetDynamicTableSize(FDynamicTableSizeLimit);
  }
  // Size updates go first in the block, as a decoder accepts them only before the first field. The
  // lowest size is sent only when it differs from the final one.
  if (FTableSizeUpdateMinValue != -1 && FTableSizeUpdateMinValue != FTableSizeUpdateFinalValue) {
    WriteInteger(aBuffer, 0x20, 5, static_cast<uint64_t>(FTableSizeUpdateMinValue));
  }
  if (FTableSizeUpdateFinalValue != -1) {
    WriteInteger(aBuffer, 0x20, 5, static_cast<uint64_t>(FTableSizeUpdateFinalValue));
  }
  FTableSizeUpdateMinValue = -1;
  FTableSizeUpdateFinalValue = -1;

  for (const TvxrHTTP2_HeaderField& field : aHeaders) {
    bool fullMatch = false;
    uint32_t nameHash = 0;
    uint32_t valueHash = 0;
    const int index = FHeaderTable.GetBestMatchingIndex(field, fullMatch, nameHash, valueHash);
    // A full match costs only its index.
    if (fullMatch) {
      WriteInteger(aBuffer, 0x80, 7, static_cast<uint64_t>(index));
    } else {
      uint8_t pattern = 0x00;  // without indexing
      int prefix = 4;
      bool addToTable = false;
      // Sensitive fields use the never-indexed form (0x10, 4-bit prefix), so neither table holds
      // them.
      if (field.Sensitive) {
        pattern = 0x10;
      } else if (HPACKEntrySize(field.Name.size(), field.Value.size()) <=
                 FHeaderTable.GetMaxDynamicTableSize()) {
        pattern = 0x40;
        prefix = 6;
        addToTable = true;
      }
      // A name match sends the index; otherwise the pattern octet is followed by the name as a
      // string.
      if (index > 0) {
        WriteInteger(aBuffer, pattern, prefix, static_cast<uint64_t>(index));
      } else {
        aBuffer.push_back(pattern);
        WriteString(aBuffer, field.Name);
      }
      WriteString(aBuffer, field.Value);
      // Added only after the field is written, in the same order the peer's decoder adds it. The
      // hashes from the look-up are reused, since the value hash is always computed when there is
      // no full match.
      if (addToTable) FHeaderTable.AddItem(field.Name, field.Value, nameHash, valueHash);
    }
    ++FieldCount;
  }
  // The octets written after aOffset, size updates included.
  UsedBytes = aBuffer.size() - aOffset;
}

}  // namespace ferrowire
