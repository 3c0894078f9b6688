#pragma once
// A URI split into its parts: protocol://user:password@host:port/path/document?params#bookmark

#include <string>
#include <string_view>

namespace ferrowire::net {

class Uri {
 public:
  Uri() = default;
  explicit Uri(std::string_view uri) { SetUri(uri); }

  void SetUri(std::string_view uri);
  // The parts joined again.
  std::string GetFullUri() const;

  std::string Protocol;  // without "://"
  std::string Username;
  std::string Password;
  std::string Host;      // IPv6 literals without brackets
  std::string Port;      // empty when not given
  std::string Path;      // the directory part, with leading and trailing "/"
  std::string Document;  // the last segment
  std::string Params;    // after "?", without it
  std::string Bookmark;  // after "#", without it
};

// Percent-decoding of a URI component ("+" stays as it is).
std::string UrlDecode(std::string_view text);
// Percent-encoding of everything but unreserved characters (RFC 3986).
std::string UrlEncode(std::string_view text);

}  // namespace ferrowire::net
