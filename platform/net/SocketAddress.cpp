/*
 * SocketAddress holds one IPv4 or IPv6 socket address in a storage union together with its length,
 * and a zero length marks an empty address. The constructor copies only an AF_INET or AF_INET6
 * address that is long enough. FromLiteral parses numeric text, optionally in brackets and with a
 * zone. ResolveAddresses tries a literal first and calls getaddrinfo only otherwise, keeping one
 * copy of each address. IPv6Available probes the system once per process.
 */
#include "platform/net/SocketAddress.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>

#include "platform/net/NetErrors.h"

namespace ferrowire::net {

SocketAddress::SocketAddress(const sockaddr* address, socklen_t size)
{
  // Any other family, or a size shorter than that family's structure, copies nothing, so the
  // address stays as it was initialised.
  if (address == nullptr) return;
  if (address->sa_family == AF_INET && size >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    std::memcpy(&Storage_, address, sizeof(sockaddr_in));
    Size_ = sizeof(sockaddr_in);
  } else if (address->sa_family == AF_INET6 &&
             size >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    std::memcpy(&Storage_, address, sizeof(sockaddr_in6));
    Size_ = sizeof(sockaddr_in6);
  }
}

std::optional<SocketAddress> SocketAddress::FromLiteral(std::string_view ip, uint16_t port)
{
  if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
  // The cap allows the longest IPv6 text plus an interface name as its zone.
  if (ip.empty() || ip.size() > INET6_ADDRSTRLEN + IF_NAMESIZE) return std::nullopt;
  const std::string text(ip);
  sockaddr_in v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    return SocketAddress(reinterpret_cast<const sockaddr*>(&v4), sizeof(v4));
  }
  sockaddr_in6 v6{};
  std::string address = text;
  uint32_t scope = 0;
  // A zone after '%' becomes sin6_scope_id. "fe80::1%eth0" maps to that interface's index. If no
  // interface has that name, the zone must be a plain decimal, so "%3" gives scope 3, while an
  // empty zone or one like "3x" is refused.
  if (const size_t percent = text.find('%'); percent != std::string::npos) {
    const std::string zone = text.substr(percent + 1);
    address = text.substr(0, percent);
    scope = if_nametoindex(zone.c_str());
    if (scope == 0) {
      char* end = nullptr;
      const unsigned long n = std::strtoul(zone.c_str(), &end, 10);
      if (zone.empty() || *end != '\0' || n > UINT32_MAX) return std::nullopt;
      scope = static_cast<uint32_t>(n);
    }
  }
  if (inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr) != 1) return std::nullopt;
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(port);
  v6.sin6_scope_id = scope;
  return SocketAddress(reinterpret_cast<const sockaddr*>(&v6), sizeof(v6));
}

SocketAddress SocketAddress::Any(IPVersion version, uint16_t port)
{
  // These fixed literals always parse, so the optional is dereferenced unchecked.
  return *FromLiteral(version == IPVersion::IPv4 ? "0.0.0.0" : "::", port);
}

SocketAddress SocketAddress::Loopback(IPVersion version, uint16_t port)
{
  return *FromLiteral(version == IPVersion::IPv4 ? "127.0.0.1" : "::1", port);
}

IPVersion SocketAddress::Version() const
{
  // An empty address reports IPv4 here, since only AF_INET6 selects IPv6.
  return Storage_.Any.sa_family == AF_INET6 ? IPVersion::IPv6 : IPVersion::IPv4;
}

int SocketAddress::Family() const
{
  return Size_ == 0 ? AF_UNSPEC : Storage_.Any.sa_family;
}

std::string SocketAddress::IP() const
{
  // The zeroed buffer makes an empty address give "".
  char text[INET6_ADDRSTRLEN] = {};
  if (Family() == AF_INET) {
    const auto* v4 = &Storage_.V4;
    if (inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text)) == nullptr) return {};
  } else if (Family() == AF_INET6) {
    const auto* v6 = &Storage_.V6;
    if (inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text)) == nullptr) return {};
  }
  return text;
}

uint16_t SocketAddress::Port() const
{
  if (Family() == AF_INET) return ntohs(Storage_.V4.sin_port);
  if (Family() == AF_INET6) {
    return ntohs(Storage_.V6.sin6_port);
  }
  return 0;
}

void SocketAddress::SetPort(uint16_t port)
{
  if (Family() == AF_INET) Storage_.V4.sin_port = htons(port);
  if (Family() == AF_INET6) Storage_.V6.sin6_port = htons(port);
}

std::string SocketAddress::ToString() const
{
  if (IsEmpty()) return {};
  const std::string port = std::to_string(Port());
  return Family() == AF_INET6 ? "[" + IP() + "]:" + port : IP() + ":" + port;
}

bool IsIPv4Literal(std::string_view text)
{
  const auto a = SocketAddress::FromLiteral(text, 0);
  // The address is parsed with port 0, because only its family matters here.
  return a && a->Family() == AF_INET && text.front() != '[';
}

bool IsIPv6Literal(std::string_view text)
{
  const auto a = SocketAddress::FromLiteral(text, 0);
  return a && a->Family() == AF_INET6 && text.front() != '[';
}

std::vector<SocketAddress> ResolveAddresses(std::string_view host, uint16_t port, IPVersion version)
{
  const int family = version == IPVersion::IPv4 ? AF_INET : AF_INET6;
  const std::string name(host);
  // A literal skips the lookup. A literal of the other family raises instead of being resolved.
  if (const auto literal = SocketAddress::FromLiteral(host, port)) {
    if (literal->Family() != family) {
      throw ResolveError("The address " + name + " is not an " +
                         (version == IPVersion::IPv4 ? "IPv4" : "IPv6") + " address.");
    }
    return {*literal};
  }
  if (name.empty()) throw ResolveError("No host name given.");
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // The service is always the port's digits, so no service-name lookup is needed.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  const int rc = getaddrinfo(name.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    throw ResolveError("Could not resolve host name " + name + ": " + gai_strerror(rc) + ".");
  }
  std::vector<SocketAddress> result;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    SocketAddress a(ai->ai_addr, ai->ai_addrlen);
    if (a.IsEmpty() || a.Family() != family) continue;
    bool seen = false;
    // Duplicates are matched by their text, which includes the port. Order is kept, so the first
    // address getaddrinfo gave stays first.
    for (const SocketAddress& b : result) seen = seen || b.ToString() == a.ToString();
    if (!seen) result.push_back(a);
  }
  freeaddrinfo(list);
  if (result.empty()) {
    throw ResolveError("Could not resolve host name " + name + ": no " +
                       (version == IPVersion::IPv4 ? "IPv4" : "IPv6") + " address.");
  }
  return result;
}

std::string ResolveHost(std::string_view host, IPVersion version)
{
  // The port is 0, and only the first address's IP is returned.
  return ResolveAddresses(host, 0, version).front().IP();
}

bool IPv6Available()
{
  // The probe runs once. Binding an IPv6 socket to ::1 on port 0 succeeds only where IPv6 is
  // configured, and the socket is closed either way.
  static const bool available = [] {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const SocketAddress loopback = SocketAddress::Loopback(IPVersion::IPv6, 0);
    const bool ok = ::bind(fd, loopback.Data(), loopback.Size()) == 0;
    ::close(fd);
    return ok;
  }();
  return available;
}

}  // namespace ferrowire::net
