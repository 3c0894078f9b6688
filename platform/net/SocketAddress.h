#pragma once
// Socket addresses: IPv4 and IPv6 addresses with a port, their text forms, and name resolution.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferrowire::net {

enum class IPVersion { IPv4, IPv6 };

// An IPv4 or IPv6 address with a port (a sockaddr_in or sockaddr_in6), or nothing.
class SocketAddress {
 public:
  SocketAddress() = default;
  // Copies a system address; anything but AF_INET and AF_INET6 gives an empty address.
  SocketAddress(const sockaddr* address, socklen_t size);

  // The address of a literal: dotted IPv4 ("192.0.2.1") or IPv6 ("2001:db8::1", also in
  // brackets, with an optional zone "%lo"). Nothing when the text is no literal.
  static std::optional<SocketAddress> FromLiteral(std::string_view ip, uint16_t port);
  // The wildcard address of a family ("0.0.0.0" or "::").
  static SocketAddress Any(IPVersion version, uint16_t port);
  // The loopback address of a family ("127.0.0.1" or "::1").
  static SocketAddress Loopback(IPVersion version, uint16_t port);

  bool IsEmpty() const { return Size_ == 0; }
  IPVersion Version() const;
  int Family() const;  // AF_INET, AF_INET6, or AF_UNSPEC when empty
  // The address as text: dotted IPv4, IPv6 in its compressed form ("::1", "2001:db8::2:1"),
  // "" when empty.
  std::string IP() const;
  uint16_t Port() const;
  void SetPort(uint16_t port);
  // "ip:port", with the IPv6 address in brackets ("[::1]:80").
  std::string ToString() const;

  const sockaddr* Data() const { return &Storage_.Any; }
  socklen_t Size() const { return Size_; }

 private:
  // Room for the two families kept (a connection keeps two addresses: no room to spare).
  union Storage {
    sockaddr Any;
    sockaddr_in V4;
    sockaddr_in6 V6;
  };
  Storage Storage_{};
  socklen_t Size_ = 0;
};

bool IsIPv4Literal(std::string_view text);
bool IsIPv6Literal(std::string_view text);  // brackets are not part of the literal here

// The addresses of host (a literal or a name) in the family of version, with port, in the
// resolver's order. A literal of the other family, an unknown name, or a name without an
// address of that family raises ResolveError.
std::vector<SocketAddress> ResolveAddresses(std::string_view host, uint16_t port,
                                            IPVersion version);
// The first address of host in the family of version, as text.
std::string ResolveHost(std::string_view host, IPVersion version);

// True when the system can make IPv6 sockets with a loopback address (checked once).
bool IPv6Available();

}  // namespace ferrowire::net
