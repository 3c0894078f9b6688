#pragma once
// Text conversions and small string routines. Text is UTF-8 in std::string; "ANSI" is
// Windows-1252; UTF-16 appears only where a peer or a format counts code units.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/Types.h"

namespace ferrowire::rtl {

// UTF-8 <-> UTF-16. Ill-formed UTF-8 sequences become U+FFFD; lone surrogates likewise.
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

// Windows-1252 <-> UTF-8. Characters without a 1252 code become "?".
std::string AnsiToUtf8(std::string_view ansi);
std::string Utf8ToAnsi(std::string_view text);

// True when the bytes are well-formed UTF-8 (RFC 3629: no overlongs, no surrogates, at most
// U+10FFFF). Runs the fastest of Utf8Validators.
bool IsValidUtf8(const uint8_t* data, size_t size);
inline bool IsValidUtf8(std::string_view s)
{
  return IsValidUtf8(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// One way of checking UTF-8, with the meaning of IsValidUtf8.
struct Utf8Validator {
  const char* Name;
  bool (*Run)(const uint8_t* data, size_t size);
};
// The validators this processor runs: one sequence at a time (skipping ASCII a word at a time)
// everywhere, then 32 bytes at a time with AVX2 where the processor has it; IsValidUtf8 uses
// the last.
std::vector<Utf8Validator> Utf8Validators();

// ASCII case mapping and case-insensitive comparisons (the system's protocol texts are ASCII).
inline char LowerChar(char c)
{
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}
std::string LowerCase(std::string_view s);
std::string UpperCase(std::string_view s);
bool SameText(std::string_view a, std::string_view b);
bool StartsText(std::string_view text, std::string_view prefix);
bool EndsText(std::string_view text, std::string_view suffix);
// Index of sub in text ignoring case, or npos.
size_t PosText(std::string_view sub, std::string_view text, size_t from = 0);

// Blanks and control characters (<= ' ') removed from one or both ends.
std::string Trim(std::string_view s);
std::string TrimLeft(std::string_view s);
std::string TrimRight(std::string_view s);

// The parts between the separators, empty ones kept: "" gives one empty part, a trailing
// separator an empty last part.
std::vector<std::string> Split(std::string_view text, char separator);

// Decimal conversions; a text that is not a whole number in range raises ConversionError
// "'<text>' is not a valid integer value". Blanks around the number are not allowed.
int32_t StrToInt(std::string_view s);
int64_t StrToInt64(std::string_view s);
int32_t StrToIntDef(std::string_view s, int32_t fallback);
int64_t StrToInt64Def(std::string_view s, int64_t fallback);
// Hexadecimal conversion of a whole text ("1F", "0x1F", "$1F"); raises ConversionError.
uint64_t HexToUInt64(std::string_view s);

// value in upper-case hexadecimal, zero-padded to at least digits characters.
std::string IntToHex(uint64_t value, int digits);

// printf-style formatting into a std::string.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace ferrowire::rtl
