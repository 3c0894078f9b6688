#include "platform/net/Uri.h"

namespace ferrowire::net {

void Uri::SetUri(std::string_view uri)
{
  *this = Uri();
  std::string_view rest = uri;
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    Bookmark = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    Params = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (const size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
    Protocol = rest.substr(0, scheme);
    rest = rest.substr(scheme + 3);
    const size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      const std::string_view user = authority.substr(0, at);
      const size_t colon = user.find(':');
      Username = user.substr(0, colon);
      if (colon != std::string_view::npos) Password = user.substr(colon + 1);
      authority = authority.substr(at + 1);
    }
    if (!authority.empty() && authority[0] == '[') {
      const size_t close = authority.find(']');
      Host =
          authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
      if (close != std::string_view::npos && close + 1 < authority.size() &&
          authority[close + 1] == ':')
        Port = authority.substr(close + 2);
    } else {
      const size_t colon = authority.rfind(':');
      Host = authority.substr(0, colon);
      if (colon != std::string_view::npos) Port = authority.substr(colon + 1);
    }
  }
  const size_t last = rest.rfind('/');
  if (last == std::string_view::npos) {
    Path = Protocol.empty() ? "" : "/";
    Document = rest;
  } else {
    Path = rest.substr(0, last + 1);
    Document = rest.substr(last + 1);
  }
  if (!Protocol.empty() && Path.empty()) Path = "/";
}

std::string Uri::GetFullUri() const
{
  std::string out;
  if (!Protocol.empty()) {
    out += Protocol + "://";
    if (!Username.empty()) {
      out += Username;
      if (!Password.empty()) out += ":" + Password;
      out += "@";
    }
    out += Host.find(':') != std::string::npos ? "[" + Host + "]" : Host;
    if (!Port.empty()) out += ":" + Port;
  }
  out += Path + Document;
  if (!Params.empty()) out += "?" + Params;
  if (!Bookmark.empty()) out += "#" + Bookmark;
  return out;
}

std::string UrlDecode(std::string_view text)
{
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string UrlEncode(std::string_view text)
{
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
        b == '_' || b == '.' || b == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

}  // namespace ferrowire::net
