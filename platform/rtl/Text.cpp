/*
 * Converts text between UTF-8, UTF-16 and Windows-1252, checks that bytes are well-formed UTF-8,
 * and provides ASCII case handling, trimming, splitting, integer parsing and printf-style
 * formatting. The converters share one decoder and one encoder: DecodeUtf8 turns each ill-formed
 * sequence into U+FFFD and EncodeUtf8 writes a code point back, so bad input is replaced rather
 * than rejected. The validator is chosen once: Utf8Validators builds its list on first use, and
 * IsValidUtf8 keeps the last entry for every later call. Integer parsing raises ConversionError
 * through one helper, and the Def variants turn that error into a fallback.
 */
#include "platform/rtl/Text.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "platform/rtl/Exceptions.h"

namespace ferrowire::rtl {
namespace {

// Windows-1252 0x80..0x9F; 0 marks the five undefined positions.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Decodes one code point at s[i]; advances i. Returns 0xFFFD for ill-formed input.
char32_t DecodeUtf8(std::string_view s, size_t& i)
{
  // Precondition: i < s.size(); callers loop only while that holds.
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  // extra counts the continuation bytes; min is the smallest code point that length may carry, so
  // shorter-than-needed (overlong) forms can be caught after decoding.
  int extra;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    extra = 1, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return 0xFFFD;
  }
  size_t j = i + 1;
  for (int k = 0; k < extra; ++k, ++j) {
    // A missing or wrong continuation stops here with i on the offending byte, so that byte is
    // decoded again on its own: "E2 41" yields U+FFFD then 'A'.
    if (j >= s.size() || (static_cast<uint8_t>(s[j]) & 0xC0) != 0x80) {
      i = j;
      return 0xFFFD;
    }
    cp = (cp << 6) | (static_cast<uint8_t>(s[j]) & 0x3F);
  }
  i = j;
  // The whole sequence is consumed before the range check: "C0 80" decodes to 0, which is below
  // min 0x80, and gives one U+FFFD for both bytes.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  return cp;
}

// Precondition: cp <= 0x10FFFF. Each caller passes a decoded, table or byte value within that.
// Example: U+00E9 gives C0|3 = C3 and 80|29 = A9.
void EncodeUtf8(char32_t cp, std::string& out)
{
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Bytes outside A..Z, including every byte of a multi-byte UTF-8 sequence, pass through unchanged.
char AsciiLower(char c)
{
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}
char AsciiUpper(char c)
{
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

// The message quotes the whole input, sign and prefix included.
[[noreturn]] void NotAnInteger(std::string_view s)
{
  throw ConversionError("'" + std::string(s) + "' is not a valid integer value");
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view text)
{
  std::u16string out;
  // Reserving the byte count is enough, since a UTF-8 sequence never yields more UTF-16 units than
  // it has bytes.
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t cp = DecodeUtf8(text, i);
    // Code points above the BMP become a surrogate pair: U+1F600 minus 0x10000 is 0xF600, giving
    // D800+3D = D83D and DC00+200 = DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view text)
{
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    // Only a high surrogate followed by a low one combines; a high surrogate at the end or before
    // anything else falls to the branch below.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    EncodeUtf8(cp, out);
  }
  return out;
}

std::string AnsiToUtf8(std::string_view ansi)
{
  std::string out;
  out.reserve(ansi.size());
  for (char c : ansi) {
    const auto b = static_cast<uint8_t>(c);
    char32_t cp = b;
    // The five zero entries keep the byte's own value, so those bytes map to the C1 control code
    // points.
    if (b >= 0x80 && b <= 0x9F) cp = kCp1252High[b - 0x80] ? kCp1252High[b - 0x80] : b;
    EncodeUtf8(cp, out);
  }
  return out;
}

std::string Utf8ToAnsi(std::string_view text)
{
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const char32_t cp = DecodeUtf8(text, i);
    // Below 0x80 and A0..FF, Windows-1252 and Unicode share values, so the code point is the byte.
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
      out += static_cast<char>(cp);
      continue;
    }
    char mapped = '?';
    // Search of the 0x80..0x9F table for the code point; anything not found, U+FFFD included,
    // stays '?'.
    for (int k = 0; k < 32; ++k) {
      if (kCp1252High[k] != 0 && kCp1252High[k] == cp) mapped = static_cast<char>(0x80 + k);
    }
    out += mapped;
  }
  return out;
}

namespace {

// One sequence at a time after skipping ASCII eight bytes at a time.
bool IsValidUtf8Sequences(const uint8_t* data, size_t size)
{
  size_t i = 0;
  while (i < size) {
    // Skip ASCII eight bytes at a time.
    while (i + 8 <= size) {
      // memcpy avoids an unaligned 64-bit load; any set high bit in the word means a non-ASCII
      // byte and ends the fast skip.
      uint64_t chunk;
      __builtin_memcpy(&chunk, data + i, 8);
      if (chunk & 0x8080808080808080ULL) break;
      i += 8;
    }
    // The fast skip may reach the end, or stop with fewer than eight bytes left, which the byte
    // loop below handles.
    if (i >= size) break;
    const uint8_t b0 = data[i];
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    // C0 and C1 are excluded because every two-byte sequence they start is overlong.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      if (i + 1 >= size || (data[i + 1] & 0xC0) != 0x80) return false;
      i += 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      // A three-byte sequence needs bytes i+1 and i+2, so i+2 must be below size.
      if (i + 2 >= size) return false;
      const uint8_t b1 = data[i + 1];
      if ((b1 & 0xC0) != 0x80 || (data[i + 2] & 0xC0) != 0x80) return false;
      if (b0 == 0xE0 && b1 < 0xA0) return false;   // overlong
      if (b0 == 0xED && b1 >= 0xA0) return false;  // surrogate
      i += 3;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      if (i + 3 >= size) return false;
      const uint8_t b1 = data[i + 1];
      if ((b1 & 0xC0) != 0x80 || (data[i + 2] & 0xC0) != 0x80 || (data[i + 3] & 0xC0) != 0x80)
        return false;
      if (b0 == 0xF0 && b1 < 0x90) return false;   // overlong
      if (b0 == 0xF4 && b1 >= 0x90) return false;  // above U+10FFFF
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

#if defined(__x86_64__)
// 32 bytes at a time: every byte is classified together with the byte before it by three
// 16-entry tables (the high and low half of the previous byte, the high half of this byte),
// each giving the set of faults that the pair may show; the three sets and-ed leave the faults
// the pair does show. One fault, two continuation bytes in a row, is right exactly where the
// byte is the third or fourth of a sequence, which the bytes two and three back tell. A
// sequence left unfinished at the end of a block must be finished by the next block's first
// bytes; blocks of ASCII skip the tables.
namespace utf8avx2 {

// The faults, one bit each.
constexpr uint8_t TooShort = 1 << 0;      // a lead byte not followed by a continuation
constexpr uint8_t TooLong = 1 << 1;       // a continuation after ASCII
constexpr uint8_t Overlong3 = 1 << 2;     // E0 80..9F
constexpr uint8_t TooLarge = 1 << 3;      // F4 90..BF, F5..FF 90..BF
constexpr uint8_t Surrogate = 1 << 4;     // ED A0..BF
constexpr uint8_t Overlong2 = 1 << 5;     // C0..C1 80..BF
constexpr uint8_t TooLarge1000 = 1 << 6;  // F5..FF 80..8F
constexpr uint8_t Overlong4 = 1 << 6;     // F0 80..8F
constexpr uint8_t TwoConts = 1 << 7;      // a continuation after a continuation
// Carry is set for every low half in kFirstLow, so these three faults are settled by the high
// halves alone.
constexpr uint8_t Carry = TooShort | TooLong | TwoConts;  // faults the low half cannot tell

// The 16-byte table is copied into both 128-bit lanes because the byte shuffle looks up only
// within its own lane.
inline __attribute__((target("avx2"))) __m256i Table(const uint8_t (&t)[16])
{
  const __m128i half = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t));
  return _mm256_broadcastsi128_si256(half);
}

// The bytes of in moved n places later, the last n bytes of prev in front.
template <int n>
inline __attribute__((target("avx2"))) __m256i Previous(__m256i in, __m256i prev)
{
  // The lane permute builds the last 16 bytes of prev followed by the first 16 of in, and the
  // per-lane align then shifts each lane by n, carrying bytes across the lane boundary.
  return _mm256_alignr_epi8(in, _mm256_permute2x128_si256(prev, in, 0x21), 16 - n);
}

inline __attribute__((target("avx2"))) __m256i HighNibbles(__m256i v)
{
  // The 16-bit shift pulls bits in from the neighbouring byte, so the mask keeps only the four
  // high bits of each byte.
  return _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(0x0F));
}

constexpr uint8_t kFirstHigh[16] = {
    TooLong,
    TooLong,
    TooLong,
    TooLong,
    TooLong,
    TooLong,
    TooLong,
    TooLong,  // 0..7
    TwoConts,
    TwoConts,
    TwoConts,
    TwoConts,                                        // 8..B
    TooShort | Overlong2,                            // C
    TooShort,                                        // D
    TooShort | Overlong3 | Surrogate,                // E
    TooShort | TooLarge | TooLarge1000 | Overlong4,  // F
};
constexpr uint8_t kFirstLow[16] = {
    Carry | Overlong3 | Overlong2 | Overlong4,  // 0
    Carry | Overlong2,                          // 1
    Carry,
    Carry,
    Carry | TooLarge,  // 4
    Carry | TooLarge | TooLarge1000,
    Carry | TooLarge | TooLarge1000,
    Carry | TooLarge | TooLarge1000,
    Carry | TooLarge | TooLarge1000,
    Carry | TooLarge | TooLarge1000,
    Carry | TooLarge | TooLarge1000,
    Carry | TooLarge | TooLarge1000,
    Carry | TooLarge | TooLarge1000,
    Carry | TooLarge | TooLarge1000 | Surrogate,  // D
    Carry | TooLarge | TooLarge1000,
    Carry | TooLarge | TooLarge1000,
};
constexpr uint8_t kSecondHigh[16] = {
    TooShort,
    TooShort,
    TooShort,
    TooShort,
    TooShort,
    TooShort,
    TooShort,
    TooShort,                                                               // 0..7
    TooLong | Overlong2 | TwoConts | Overlong3 | TooLarge1000 | Overlong4,  // 8
    TooLong | Overlong2 | TwoConts | Overlong3 | TooLarge,                  // 9
    TooLong | Overlong2 | TwoConts | Surrogate | TooLarge,                  // A
    TooLong | Overlong2 | TwoConts | Surrogate | TooLarge,                  // B
    TooShort,
    TooShort,
    TooShort,
    TooShort,  // C..F
};

struct Checker {
  __attribute__((target("avx2"))) Checker()
      : FirstHigh(Table(kFirstHigh)),
        FirstLow(Table(kFirstLow)),
        SecondHigh(Table(kSecondHigh)),
        Error(_mm256_setzero_si256()),
        Prev(_mm256_setzero_si256()),
        PrevIncomplete(_mm256_setzero_si256())
  {}

  // Blocks must be fed in input order; Prev carries the previous block's bytes so pairs that
  // straddle the boundary are checked.
  inline __attribute__((target("avx2"))) void Block(__m256i in)
  {
    // No byte has its high bit set, so the block is ASCII; any sequence left open by the previous
    // block is an error, and it is folded in here.
    if (_mm256_movemask_epi8(in) == 0) {
      Error = _mm256_or_si256(Error, PrevIncomplete);
      PrevIncomplete = _mm256_setzero_si256();
      Prev = in;
      return;
    }
    const __m256i prev1 = Previous<1>(in, Prev);
    // Each byte's fault set is the intersection of what its predecessor's two halves and its own
    // high half allow; a bit left set marks a fault the pair shows.
    const __m256i faults = _mm256_and_si256(
        _mm256_and_si256(
            _mm256_shuffle_epi8(FirstHigh, HighNibbles(prev1)),
            _mm256_shuffle_epi8(FirstLow, _mm256_and_si256(prev1, _mm256_set1_epi8(0x0F)))),
        _mm256_shuffle_epi8(SecondHigh, HighNibbles(in)));
    // Bit 7 where the byte must continue a three- or four-byte sequence.
    const __m256i third = _mm256_subs_epu8(Previous<2>(in, Prev), _mm256_set1_epi8(0xE0 - 0x80));
    // Saturating subtraction leaves bit 7 set only where the byte two back is E0 or above, or the
    // byte three back is F0 or above.
    const __m256i fourth = _mm256_subs_epu8(Previous<3>(in, Prev), _mm256_set1_epi8(0xF0 - 0x80));
    const __m256i must =
        _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
    // The xor clears TwoConts where it is expected and raises it where a required continuation is
    // missing, while leaving all other fault bits as found.
    Error = _mm256_or_si256(Error, _mm256_xor_si256(must, faults));
    // A lead byte in the last three places whose sequence runs past the block.
    const __m256i limits =
        _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                         -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, static_cast<char>(0xF0 - 1),
                         static_cast<char>(0xE0 - 1), static_cast<char>(0xC0 - 1));
    // A nonzero byte marks the last byte at C0 or above, the second-to-last at E0 or above, or the
    // third-to-last at F0 or above; it only matters if the next block is ASCII.
    PrevIncomplete = _mm256_subs_epu8(in, limits);
    Prev = in;
  }

  __m256i FirstHigh, FirstLow, SecondHigh;
  __m256i Error, Prev, PrevIncomplete;
};

}  // namespace utf8avx2

__attribute__((target("avx2"))) bool IsValidUtf8AVX2(const uint8_t* data, size_t size)
{
  // Too short for one full block, so the byte-wise checker handles it.
  if (size < 32) return IsValidUtf8Sequences(data, size);  // not worth the tables
  utf8avx2::Checker c;
  size_t i = 0;
  for (; i + 64 <= size; i += 64) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 32));
    // Two blocks are tested together, so long ASCII runs cost one check per 64 bytes; Prev is set
    // to b since the next block follows b.
    if (_mm256_movemask_epi8(_mm256_or_si256(a, b)) == 0) {
      c.Error = _mm256_or_si256(c.Error, c.PrevIncomplete);
      c.PrevIncomplete = _mm256_setzero_si256();
      c.Prev = b;
      continue;
    }
    c.Block(a);
    c.Block(b);
  }
  for (; i + 32 <= size; i += 32)
    c.Block(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i)));
  if (i < size) {
    // The rest padded with ASCII: a sequence cut short by the end meets a byte that cannot
    // continue it.
    alignas(32) uint8_t last[32] = {};
    // The zero padding is ASCII, so a sequence cut off by the true end shows as too short.
    std::memcpy(last, data + i, size - i);
    c.Block(_mm256_load_si256(reinterpret_cast<const __m256i*>(last)));
  }
  // Covers a sequence left open by the final full block, where no further block can reveal it.
  c.Error = _mm256_or_si256(c.Error, c.PrevIncomplete);
  return _mm256_testz_si256(c.Error, c.Error) != 0;
}
#endif

// The byte-wise checker is always first, so the list is never empty and back() in IsValidUtf8 is
// always valid.
std::vector<Utf8Validator> AvailableUtf8Validators()
{
  std::vector<Utf8Validator> validators = {{"sequences", IsValidUtf8Sequences}};
#if defined(__x86_64__)
  // Prepares the processor feature data that __builtin_cpu_supports reads.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) validators.push_back({"AVX2", IsValidUtf8AVX2});
#endif
  return validators;
}

}  // namespace

std::vector<Utf8Validator> Utf8Validators()
{
  // Built once, with thread-safe static initialisation; each call returns a copy of the list.
  static const std::vector<Utf8Validator> validators = AvailableUtf8Validators();
  return validators;
}

bool IsValidUtf8(const uint8_t* data, size_t size)
{
  // Fixed at the first call: the AVX2 checker when the processor has it, otherwise the byte-wise
  // one.
  static bool (*const run)(const uint8_t*, size_t) = Utf8Validators().back().Run;
  return run(data, size);
}

std::string LowerCase(std::string_view s)
{
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

std::string UpperCase(std::string_view s)
{
  std::string out(s);
  for (char& c : out) c = AsciiUpper(c);
  return out;
}

bool SameText(std::string_view a, std::string_view b)
{
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

bool StartsText(std::string_view text, std::string_view prefix)
{
  return text.size() >= prefix.size() && SameText(text.substr(0, prefix.size()), prefix);
}

bool EndsText(std::string_view text, std::string_view suffix)
{
  return text.size() >= suffix.size() && SameText(text.substr(text.size() - suffix.size()), suffix);
}

size_t PosText(std::string_view sub, std::string_view text, size_t from)
{
  // An empty sub matches at from itself, or nowhere when from lies past the end.
  if (sub.empty()) return from <= text.size() ? from : std::string_view::npos;
  for (size_t i = from; i + sub.size() <= text.size(); ++i) {
    if (SameText(text.substr(i, sub.size()), sub)) return i;
  }
  return std::string_view::npos;
}

std::string TrimLeft(std::string_view s)
{
  // The comparison is on unsigned bytes, so UTF-8 bytes (0x80 and above) are never trimmed.
  size_t b = 0;
  while (b < s.size() && static_cast<uint8_t>(s[b]) <= ' ') ++b;
  return std::string(s.substr(b));
}

std::string TrimRight(std::string_view s)
{
  size_t e = s.size();
  while (e > 0 && static_cast<uint8_t>(s[e - 1]) <= ' ') --e;
  return std::string(s.substr(0, e));
}

std::string Trim(std::string_view s)
{
  return TrimLeft(TrimRight(s));
}

std::vector<std::string> Split(std::string_view text, char separator)
{
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      // Without another separator the rest, possibly empty, is the last part: "a,,b" gives "a",
      // "", "b".
      parts.emplace_back(text.substr(start));
      return parts;
    }
    parts.emplace_back(text.substr(start, at - start));
    start = at + 1;
  }
}

int64_t StrToInt64(std::string_view s)
{
  size_t i = 0;
  bool negative = false;
  // A sign alone, or an empty text, fails at the next check.
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  if (i >= s.size()) NotAnInteger(s);
  // Hex is recognised after the sign by "$" or "0x"/"0X"; HexToUInt64 gets the text with its
  // prefix.
  if (s[i] == '$' || (s[i] == '0' && i + 1 < s.size() && (s[i + 1] == 'x' || s[i + 1] == 'X'))) {
    const uint64_t v = HexToUInt64(s.substr(i));
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) NotAnInteger(s);
    return negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  }
  uint64_t value = 0;
  // A negative number may reach 2^63, one more than the positive maximum, so INT64_MIN parses.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') NotAnInteger(s);
    const uint64_t digit = static_cast<uint64_t>(s[i] - '0');
    // Same as checking value*10+digit > limit without overflowing: with value 922337203685477580,
    // digit 7 gives (limit-7)/10 = 922337203685477580 and passes, digit 8 gives 922337203685477579
    // and fails.
    if (value > (limit - digit) / 10) NotAnInteger(s);
    value = value * 10 + digit;
  }
  // Unsigned negation then conversion gives INT64_MIN for 2^63 without signed overflow.
  return negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
}

int32_t StrToInt(std::string_view s)
{
  // Range errors and malformed text both raise through StrToInt64 or the check below, and
  // StrToIntDef catches either.
  const int64_t v = StrToInt64(s);
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
    NotAnInteger(s);
  return static_cast<int32_t>(v);
}

int32_t StrToIntDef(std::string_view s, int32_t fallback)
{
  try {
    return StrToInt(s);
  } catch (const ConversionError&) {
    return fallback;
  }
}

int64_t StrToInt64Def(std::string_view s, int64_t fallback)
{
  try {
    return StrToInt64(s);
  } catch (const ConversionError&) {
    return fallback;
  }
}

uint64_t HexToUInt64(std::string_view s)
{
  std::string_view digits = s;
  if (!digits.empty() && digits[0] == '$') {
    digits.remove_prefix(1);
  } else if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    digits.remove_prefix(2);
  }
  // At most 16 digits fit in 64 bits, so the shifts below never drop bits; leading zeros count
  // towards the limit.
  if (digits.empty() || digits.size() > 16) NotAnInteger(s);
  uint64_t v = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      NotAnInteger(s);
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  return v;
}

std::string IntToHex(uint64_t value, int digits)
{
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // do-while so that zero still yields "0".
  do {
    out.insert(out.begin(), kHex[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  while (static_cast<int>(out.size()) < digits) out.insert(out.begin(), '0');
  return out;
}

std::string Format(const char* format, ...)
{
  va_list args;
  va_start(args, format);
  va_list copy;
  // A va_list may be consumed only once, so the measuring pass uses a copy.
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  // A negative count, reported for an encoding error, gives an empty string.
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  // The size+1 buffer length lets vsnprintf write its terminating null into the slot std::string
  // keeps after its characters.
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, format, args);
  va_end(args);
  return out;
}

}  // namespace ferrowire::rtl
