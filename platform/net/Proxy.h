#pragma once
// Tunnels through proxies: HTTP CONNECT (with Basic proxy authorisation) and SOCKS 4, 4A and 5
// (with user name and password).

#include <cstdint>
#include <string>

#include "platform/net/SocketAddress.h"

namespace ferrowire::net {

class Socket;

enum class ProxyType { Http, Socks4, Socks4A, Socks5 };

struct ProxySettings {
  bool Enabled = false;
  ProxyType Type = ProxyType::Http;
  std::string Host;
  uint16_t Port = 0;
  // An empty user name means no authentication. HTTP sends "Proxy-Authorization: Basic";
  // SOCKS 4 and 4A send the user name as the user id; SOCKS 5 offers user name and password
  // authentication (RFC 1929) besides none.
  std::string Username;
  std::string Password;
};

// Asks the proxy at the other end of the connected socket for a tunnel to host:port and
// returns once the tunnel is up; nothing of the tunnelled stream is read. host is a literal or
// a name; SOCKS 4 resolves a name here (IPv4 only), HTTP, SOCKS 4A and SOCKS 5 pass it to the
// proxy. Waits for each answer up to timeoutMs (0 or less: no limit), serving work sent to the
// main thread meanwhile when called on it. Raises ProxyError when the proxy refuses or answers
// something else, ReadTimeoutError, ResolveError, SocketError.
void NegotiateProxy(Socket& socket, const ProxySettings& proxy, const std::string& host,
                    uint16_t port, int timeoutMs);

}  // namespace ferrowire::net
