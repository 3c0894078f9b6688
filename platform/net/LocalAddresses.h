#pragma once
// The machine's own addresses: every IPv4 and IPv6 address of the network interfaces that are
// up, in the order the system lists them. Tests replace the source with a list of their own.

#include <functional>
#include <string>
#include <vector>

#include "platform/net/SocketAddress.h"

namespace ferrowire::net {

struct LocalAddress {
  std::string IP;  // dotted IPv4 or compressed IPv6, without a zone
  IPVersion Version = IPVersion::IPv4;
  std::string Interface;  // the interface's name ("lo", "eth0")
  bool Loopback = false;  // the address belongs to a loopback interface
};

using LocalAddressProvider = std::function<std::vector<LocalAddress>()>;

// The local addresses, from the provider in force (the system's list by default).
std::vector<LocalAddress> LocalAddressList();
// The system's list (getifaddrs). Raises SocketError when the system cannot list them.
std::vector<LocalAddress> SystemLocalAddressList();
// Replaces the provider of LocalAddressList; an empty function restores the system's list.
// Returns the provider that was in force.
LocalAddressProvider SetLocalAddressProvider(LocalAddressProvider provider);

}  // namespace ferrowire::net
