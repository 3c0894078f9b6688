#pragma once
// Stateless routines the whole library shares: freeing references, digests and HMACs, Base64,
// hexadecimal and UTF-8 conversions, JSON string escaping, GUID identifiers, tick arithmetic
// and the program's folder. All are re-entrant and may be called from any thread.

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Types.h"

namespace ferrowire {

// Sets the variable to null first, then frees the object it held.
template <class T>
void FreeObjectRef(std::unique_ptr<T>& ref)
{
  std::unique_ptr<T> held = std::move(ref);
  held.reset();
}

// The same, swallowing any exception raised while freeing.
template <class T>
void FreeObjectRefSafe(std::unique_ptr<T>& ref) noexcept
{
  try {
    FreeObjectRef(ref);
  } catch (...) {
  }
}

// Digests and HMACs. The SHA-2 digests and HMAC-SHA256 go through the hooks the OpenSSL
// binding installs when it is loaded; any Exception from a hook falls back to the run-time
// layer's own implementation, so the caller always gets the digest of its bytes.
TBytes DigestSHA256(const TBytes& data);
TBytes DigestSHA384(const TBytes& data);
TBytes DigestSHA512(const TBytes& data);
TBytes HMACSHA256Bytes(const TBytes& data, const TBytes& key);
TBytes HMACSHA1Bytes(const TBytes& data, const TBytes& key);
// HMAC-SHA256, -SHA384 or -SHA512 by bits (256, 384, 512), always by the run-time layer's own
// implementation: no hook, so no failed OpenSSL attempt per call on a hot path.
TBytes HMACSHA2Bytes(const void* data, size_t size, const TBytes& key, int bits);
TBytes DigestMD5(const TBytes& data);
// MD5 of the bytes that the hexadecimal text spells, as 32 upper-case hexadecimal characters.
std::string DigestMD5Hex(std::string_view hexText);

// The OpenSSL-backed digests. Digest gets the bit size (256, 384, 512); each may raise an
// Exception (such as "SHA256 hashing is not available!") to ask for the fallback.
struct TvxrHashHooks {
  std::function<TBytes(const TBytes& data, int bits)> DigestSHA2;
  std::function<TBytes(const TBytes& data, const TBytes& key)> HMACSHA256;
};
void SetHashHooks(TvxrHashHooks hooks);

namespace texts {
inline constexpr char SHA256NotAvailable[] = "SHA256 hashing is not available!";
inline constexpr char SHA384NotAvailable[] = "SHA384 hashing is not available!";
inline constexpr char SHA512NotAvailable[] = "SHA512 hashing is not available!";
}  // namespace texts

// Encodings. Texts are UTF-8; "one character per byte" texts hold the bytes themselves.
std::string Base64EncodeText(std::string_view text, bool useUTF8);
std::string Base64DecodeText(std::string_view text);
std::string UTF8BytesToText(const TBytes& bytes);
std::string UTF8BytesToText(const uint8_t* data, size_t size);
TBytes TextToUTF8Bytes(std::string_view text);
std::string RawBytesToText(const TBytes& bytes);
// length/2 bytes from pairs of hexadecimal digits; a final odd digit is ignored; a pair that is
// not hexadecimal raises rtl::ConversionError.
TBytes HexTextToBytes(std::string_view hexText);
std::string HexTextToRawText(std::string_view hexText);
// Escapes a text for a JSON string; characters outside 32..126 become \uXXXX of their UTF-16
// code units.
std::string JSONEscapeText(std::string_view text);
// The date-time as Unix seconds in decimal; a local date-time is converted to UTC first.
std::string DateTimeToUnixText(const std::tm& dateTime, bool inputIsUTC);

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);
bool TextContains(std::string_view text, std::string_view sub);

// A new random GUID as 32 upper-case hexadecimal characters.
std::string NewGuidHex();
// The monotonic millisecond tick count.
uint64_t CurrentTicks();
// Milliseconds from start to now, both taken as 32-bit tick values: correct across the wrap of
// the 32-bit counter.
uint64_t TickDifference(uint64_t start, uint64_t now);

// The folder of the running program, with a trailing "/".
std::string GetApplicationFolder();
// Hands the folder to the OpenSSL binding as the place to load the libraries from: its loader
// reads it when it loads. Empty text clears it; a folder without a trailing "/" gets one.
void SetOpenSSLLibraryPath(const std::string& folder);
std::string GetOpenSSLLibraryPath();

void MoveBytes(const void* source, void* destination, int64_t count);

}  // namespace ferrowire
