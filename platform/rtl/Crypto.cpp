#include "platform/rtl/Crypto.h"

#include <nettle/hmac.h>
#include <nettle/md5.h>
#include <nettle/sha1.h>
#include <nettle/sha2.h>

#include "platform/rtl/Exceptions.h"

namespace ferrowire::rtl {
namespace {

const nettle_hash* HashOf(HashKind kind)
{
  switch (kind) {
    case HashKind::MD5:
      return &nettle_md5;
    case HashKind::SHA1:
      return &nettle_sha1;
    case HashKind::SHA256:
      return &nettle_sha256;
    case HashKind::SHA384:
      return &nettle_sha384;
    case HashKind::SHA512:
      return &nettle_sha512;
  }
  return &nettle_sha256;
}

union AnyHashContext {
  md5_ctx Md5;
  sha1_ctx Sha1;
  sha256_ctx Sha256;
  sha512_ctx Sha512;
};

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

TBytes Hash(HashKind kind, const void* data, size_t size)
{
  const nettle_hash* h = HashOf(kind);
  AnyHashContext ctx;
  h->init(&ctx);
  h->update(&ctx, size, static_cast<const uint8_t*>(data));
  TBytes out(h->digest_size);
  h->digest(&ctx, out.size(), out.data());
  return out;
}

TBytes Hmac(HashKind kind, const TBytes& key, const void* data, size_t size)
{
  const nettle_hash* h = HashOf(kind);
  AnyHashContext outer, inner, state;
  hmac_set_key(&outer, &inner, &state, h, key.size(), key.data());
  hmac_update(&state, h, size, static_cast<const uint8_t*>(data));
  TBytes out(h->digest_size);
  hmac_digest(&outer, &inner, &state, h, out.size(), out.data());
  return out;
}

std::string Base64Encode(const void* data, size_t size)
{
  const auto* p = static_cast<const uint8_t*>(data);
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (size - i == 1) {
    const uint32_t v = uint32_t{p[i]} << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (size - i == 2) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

TBytes Base64Decode(std::string_view text)
{
  TBytes out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+' || c == '-')
      v = 62;
    else if (c == '/' || c == '_')
      v = 63;
    else if (c == '=')
      break;
    else if (c == ' ' || c == '\r' || c == '\n' || c == '\t')
      continue;
    else
      throw ConversionError("Invalid Base64 character");
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

std::string HexOf(const TBytes& bytes, bool upper)
{
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

bool ConstantTimeEqual(const void* a, const void* b, size_t size)
{
  const auto* x = static_cast<const volatile uint8_t*>(a);
  const auto* y = static_cast<const volatile uint8_t*>(b);
  uint8_t diff = 0;
  for (size_t i = 0; i < size; ++i) diff |= static_cast<uint8_t>(x[i] ^ y[i]);
  return diff == 0;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b)
{
  // The length is not secret; the content is.
  if (a.size() != b.size()) return false;
  return ConstantTimeEqual(a.data(), b.data(), a.size());
}

}  // namespace ferrowire::rtl
