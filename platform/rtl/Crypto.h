#pragma once
// Digests, HMACs and Base64, computed without OpenSSL.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/rtl/Types.h"

namespace ferrowire::rtl {

enum class HashKind { MD5, SHA1, SHA256, SHA384, SHA512 };

// The digest of the bytes.
TBytes Hash(HashKind kind, const void* data, size_t size);
inline TBytes Hash(HashKind kind, const TBytes& data)
{
  return Hash(kind, data.data(), data.size());
}
// HMAC (RFC 2104) of the bytes under the key.
TBytes Hmac(HashKind kind, const TBytes& key, const void* data, size_t size);
inline TBytes Hmac(HashKind kind, const TBytes& key, const TBytes& data)
{
  return Hmac(kind, key, data.data(), data.size());
}

// Base64 of RFC 4648 with "=" padding and no line breaks.
std::string Base64Encode(const void* data, size_t size);
inline std::string Base64Encode(const TBytes& b)
{
  return Base64Encode(b.data(), b.size());
}
inline std::string Base64Encode(std::string_view s)
{
  return Base64Encode(s.data(), s.size());
}
// Decodes Base64, ignoring line breaks and blanks; a character outside the alphabet raises
// ConversionError.
TBytes Base64Decode(std::string_view text);

// Lower- or upper-case hexadecimal of the bytes.
std::string HexOf(const TBytes& bytes, bool upper = false);

// Compares two byte runs in time that does not depend on where they differ.
bool ConstantTimeEqual(const void* a, const void* b, size_t size);
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace ferrowire::rtl
