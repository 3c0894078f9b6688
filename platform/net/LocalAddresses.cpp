/*
 * Lists the host's IPv4 and IPv6 addresses on interfaces that are up, either from getifaddrs or
 * from a replaceable provider function guarded by a mutex. LocalAddressList copies the provider
 * under the lock and calls it after releasing it, so a provider may call SetLocalAddressProvider
 * without deadlocking.
 */
#include "platform/net/LocalAddresses.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <mutex>

#include "platform/net/NetErrors.h"

namespace ferrowire::net {
namespace {

std::mutex ProviderLock;
LocalAddressProvider Provider;  // empty: the system's list

}  // namespace

std::vector<LocalAddress> SystemLocalAddressList()
{
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) RaiseSocketError("getifaddrs", errno);
  std::vector<LocalAddress> result;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // Skips entries with no address and interfaces that are down.
    if (entry->ifa_addr == nullptr || (entry->ifa_flags & IFF_UP) == 0) continue;
    const int family = entry->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    // The size matches the family, so SocketAddress reads only the bytes that structure holds.
    const socklen_t size = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    const SocketAddress address(entry->ifa_addr, size);
    if (address.IsEmpty()) continue;
    LocalAddress item;
    item.IP = address.IP();
    item.Version = address.Version();
    item.Interface = entry->ifa_name != nullptr ? entry->ifa_name : "";
    item.Loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
    result.push_back(std::move(item));
  }
  ::freeifaddrs(list);
  return result;
}

std::vector<LocalAddress> LocalAddressList()
{
  LocalAddressProvider provider;
  {
    std::lock_guard lock(ProviderLock);
    provider = Provider;
  }
  return provider ? provider() : SystemLocalAddressList();
}

LocalAddressProvider SetLocalAddressProvider(LocalAddressProvider provider)
{
  std::lock_guard lock(ProviderLock);
  // Returning the old provider lets a caller restore it later; setting an empty one reverts to the
  // system list.
  LocalAddressProvider previous = std::move(Provider);
  Provider = std::move(provider);
  return previous;
}

}  // namespace ferrowire::net
