/*
 * Shared helper routines: digests and HMACs, text and byte conversions, JSON escaping, GUIDs, tick
 * arithmetic and two process paths. One mutex guards the two pieces of shared state: the hash
 * hooks installed by the OpenSSL binding and the OpenSSL library folder. Each digest call copies
 * the hooks under the lock and then calls them without it, and falls back to the run-time layer's
 * own hashing when a hook raises an Exception. Every other routine works only on its arguments.
 */
#include "lib/foundation/vxrBase_Helpers.h"

#include <unistd.h>

#include <cstring>
#include <mutex>

#include "platform/rtl/Clock.h"
#include "platform/rtl/Crypto.h"
#include "platform/rtl/Random.h"
#include "platform/rtl/Text.h"

namespace ferrowire {
namespace {

std::mutex gMutex;

// Made on first use, so that a module that installs its hooks while the program starts finds
// them ready whatever the order in which the modules start.
TvxrHashHooks& HookStore()
{
  static TvxrHashHooks hooks;
  return hooks;
}
std::string& OpenSSLPathStore()
{
  static std::string path;
  return path;
}

TvxrHashHooks Hooks()
{
  std::lock_guard lock(gMutex);
  // Returns a copy, so the hook runs outside the lock, and a concurrent SetHashHooks cannot swap
  // functions in the middle of a call.
  return HookStore();
}

TBytes DigestSHA2(const TBytes& data, int bits, rtl::HashKind kind)
{
  const TvxrHashHooks hooks = Hooks();
  if (hooks.DigestSHA2) {
    try {
      // Only Exception is caught, so any other exception type raised by a hook goes on to the
      // caller.
      return hooks.DigestSHA2(data, bits);
    } catch (const Exception&) {
      // fall back to our own digest
    }
  }
  return rtl::Hash(kind, data);
}

int HexDigit(char c)
{
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

TBytes DigestSHA256(const TBytes& data)
{
  return DigestSHA2(data, 256, rtl::HashKind::SHA256);
}
TBytes DigestSHA384(const TBytes& data)
{
  return DigestSHA2(data, 384, rtl::HashKind::SHA384);
}
TBytes DigestSHA512(const TBytes& data)
{
  return DigestSHA2(data, 512, rtl::HashKind::SHA512);
}

TBytes HMACSHA256Bytes(const TBytes& data, const TBytes& key)
{
  const TvxrHashHooks hooks = Hooks();
  if (hooks.HMACSHA256) {
    try {
      return hooks.HMACSHA256(data, key);
    } catch (const Exception&) {
      // fall back to our own HMAC
    }
  }
  return rtl::Hmac(rtl::HashKind::SHA256, key, data);
}

TBytes HMACSHA2Bytes(const void* data, size_t size, const TBytes& key, int bits)
{
  // Any bits value other than 512 or 384, including 0, selects SHA-256.
  const rtl::HashKind kind = bits == 512   ? rtl::HashKind::SHA512
                             : bits == 384 ? rtl::HashKind::SHA384
                                           : rtl::HashKind::SHA256;
  return rtl::Hmac(kind, key, data, size);
}

TBytes HMACSHA1Bytes(const TBytes& data, const TBytes& key)
{
  return rtl::Hmac(rtl::HashKind::SHA1, key, data);
}

TBytes DigestMD5(const TBytes& data)
{
  return rtl::Hash(rtl::HashKind::MD5, data);
}

std::string DigestMD5Hex(std::string_view hexText)
{
  return rtl::HexOf(DigestMD5(HexTextToBytes(hexText)), true);
}

void SetHashHooks(TvxrHashHooks hooks)
{
  std::lock_guard lock(gMutex);
  HookStore() = std::move(hooks);
}

std::string Base64EncodeText(std::string_view text, bool useUTF8)
{
  // With useUTF8 false, the text is first turned into the ANSI code page, so the encoded bytes are
  // one per character.
  return rtl::Base64Encode(useUTF8 ? std::string(text) : rtl::Utf8ToAnsi(text));
}

std::string Base64DecodeText(std::string_view text)
{
  return StringOf(rtl::Base64Decode(text));
}

std::string UTF8BytesToText(const TBytes& bytes)
{
  return UTF8BytesToText(bytes.data(), bytes.size());
}

std::string UTF8BytesToText(const uint8_t* data, size_t size)
{
  std::string raw(reinterpret_cast<const char*>(data), size);
  if (rtl::IsValidUtf8(raw)) return raw;
  // Invalid input passes through UTF-16, which turns each ill-formed sequence into a replacement
  // character, so the result is always valid UTF-8.
  return rtl::Utf16ToUtf8(rtl::Utf8ToUtf16(raw));  // ill-formed sequences become U+FFFD
}

TBytes TextToUTF8Bytes(std::string_view text)
{
  return TBytes(text.begin(), text.end());
}

std::string RawBytesToText(const TBytes& bytes)
{
  return StringOf(bytes);
}

TBytes HexTextToBytes(std::string_view hexText)
{
  // Integer division drops a final odd digit: for example, "0aF" gives one byte, 0x0A.
  TBytes out(hexText.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = HexDigit(hexText[2 * i]);
    const int lo = HexDigit(hexText[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      // The message quotes the failing pair: for example, "zz" yields "'zz' is not a valid
      // hexadecimal value".
      throw rtl::ConversionError("'" + std::string(hexText.substr(2 * i, 2)) +
                                 "' is not a valid hexadecimal value");
    }
    out[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return out;
}

std::string HexTextToRawText(std::string_view hexText)
{
  return StringOf(HexTextToBytes(hexText));
}

std::string JSONEscapeText(std::string_view text)
{
  const std::u16string units = rtl::Utf8ToUtf16(text);
  std::string out;
  out.reserve(text.size());
  for (char16_t c : units) {
    switch (c) {
      case u'\b':
        out += "\\b";
        break;
      case u'\t':
        out += "\\t";
        break;
      case u'\n':
        out += "\\n";
        break;
      case u'\f':
        out += "\\f";
        break;
      case u'\r':
        out += "\\r";
        break;
      case u'"':
        out += "\\\"";
        break;
      case u'/':
        // The forward slash is escaped as well, although JSON does not require it.
        out += "\\/";
        break;
      case u'\\':
        out += "\\\\";
        break;
      default:
        if (c < 32 || c > 126) {
          out += "\\u" + rtl::IntToHex(c, 4);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

std::string DateTimeToUnixText(const std::tm& dateTime, bool inputIsUTC)
{
  std::tm copy = dateTime;
  // The value -1 asks mktime to decide for itself whether daylight saving applies, instead of
  // trusting the caller's flag.
  copy.tm_isdst = -1;
  const std::time_t seconds = inputIsUTC ? timegm(&copy) : std::mktime(&copy);
  return std::to_string(static_cast<int64_t>(seconds));
}

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to)
{
  // An empty search text would match at every position and never advance, so the text is returned
  // unchanged.
  if (from.empty()) return std::string(text);
  std::string out;
  size_t pos = 0;
  for (;;) {
    const size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    // The search goes on after the replaced match, so matches never overlap: replacing "aa" with
    // "b" in "aaa" gives "ba".
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

bool TextContains(std::string_view text, std::string_view sub)
{
  return rtl::PosText(sub, text) != std::string_view::npos;
}

std::string NewGuidHex()
{
  TBytes g = rtl::RandomBytes(16);
  g[6] = static_cast<uint8_t>((g[6] & 0x0F) | 0x40);  // version 4
  g[8] = static_cast<uint8_t>((g[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return rtl::HexOf(g, true);
}

uint64_t CurrentTicks()
{
  return rtl::MonotonicMs();
}

uint64_t TickDifference(uint64_t start, uint64_t now)
{
  // Only the low 32 bits of each value are used, and the subtraction wraps. For example, start
  // 0xFFFFFFF0 and now 0x10 give 0x20, which is 32 ms.
  return static_cast<uint32_t>(static_cast<uint32_t>(now) - static_cast<uint32_t>(start));
}

std::string GetApplicationFolder()
{
  char path[4096];
  // readlink does not add a terminating NUL, so the result is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return "./";
  std::string exe(path, static_cast<size_t>(n));
  // Keeps everything up to and including the last slash, so the result ends in "/".
  return exe.substr(0, exe.rfind('/') + 1);
}

void SetOpenSSLLibraryPath(const std::string& folder)
{
  std::lock_guard lock(gMutex);
  OpenSSLPathStore() = folder.empty() || folder.back() == '/' ? folder : folder + '/';
}

std::string GetOpenSSLLibraryPath()
{
  std::lock_guard lock(gMutex);
  return OpenSSLPathStore();
}

void MoveBytes(const void* source, void* destination, int64_t count)
{
  // memmove copes with overlapping ranges; a count of zero or less copies nothing.
  if (count > 0) std::memmove(destination, source, static_cast<size_t>(count));
}

}  // namespace ferrowire
