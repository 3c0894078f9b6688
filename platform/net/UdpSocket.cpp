#include "platform/net/UdpSocket.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/net/NetErrors.h"

namespace ferrowire::net {
namespace {

int FamilyOf(IPVersion version)
{
  return version == IPVersion::IPv4 ? AF_INET : AF_INET6;
}

// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as the IPv4 address it stands for.
SocketAddress Unmapped(const sockaddr_storage& ss, socklen_t size)
{
  if (ss.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
      sockaddr_in v4{};
      v4.sin_family = AF_INET;
      v4.sin_port = v6->sin6_port;
      std::memcpy(&v4.sin_addr, v6->sin6_addr.s6_addr + 12, 4);
      return SocketAddress(reinterpret_cast<const sockaddr*>(&v4), sizeof(v4));
    }
  }
  return SocketAddress(reinterpret_cast<const sockaddr*>(&ss), size);
}

// The IPv4 address as IPv4-mapped IPv6, for a dual-stack socket.
SocketAddress Mapped(const SocketAddress& address)
{
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(address.Data());
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = v4->sin_port;
  v6.sin6_addr.s6_addr[10] = 0xFF;
  v6.sin6_addr.s6_addr[11] = 0xFF;
  std::memcpy(v6.sin6_addr.s6_addr + 12, &v4->sin_addr, 4);
  return SocketAddress(reinterpret_cast<const sockaddr*>(&v6), sizeof(v6));
}

}  // namespace

UdpSocket::UdpSocket(IPVersion version) : Version_(version)
{
  WakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (WakeFd_ < 0) RaiseSocketError("eventfd", errno);
}

UdpSocket::~UdpSocket()
{
  Close();
  ::close(WakeFd_);
}

void UdpSocket::SetVersion(IPVersion version)
{
  if (Version_.exchange(version) == version) return;
  ::eventfd_write(WakeFd_, 1);  // a waiting receive lets go of the old descriptor
  std::unique_lock lock(UseLock_);
  CloseLocked();
  eventfd_t scrap;
  ::eventfd_read(WakeFd_, &scrap);
}

void UdpSocket::SetBinding(std::string ip, uint16_t port)
{
  std::unique_lock lock(UseLock_);
  BindIP_ = std::move(ip);
  BindPort_ = port;
}

void UdpSocket::Open()
{
  (void)UseOpen();
}

bool UdpSocket::IsOpen() const
{
  std::shared_lock lock(UseLock_);
  return Fd_ >= 0;
}

void UdpSocket::Close()
{
  if (Closed_.exchange(true)) return;
  ::eventfd_write(WakeFd_, 1);
  std::unique_lock lock(UseLock_);
  CloseLocked();
}

void UdpSocket::CloseLocked()
{
  if (Fd_ < 0) return;
  ::close(Fd_);
  Fd_ = -1;
}

void UdpSocket::OpenLocked()
{
  const IPVersion version = Version_.load();
  const int fd = ::socket(FamilyOf(version), SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) RaiseSocketError("socket", errno);
  try {
    if (version == IPVersion::IPv6) {
      const int off = 0;
      if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)) != 0) {
        RaiseSocketError("setsockopt", errno);
      }
    }
    SocketAddress local = SocketAddress::Any(version, BindPort_);
    if (!BindIP_.empty()) {
      const auto literal = SocketAddress::FromLiteral(BindIP_, BindPort_);
      if (!literal) {
        throw BindError("Could not bind socket to " + BindIP_ + ": not an address.", EINVAL);
      }
      local = literal->Family() == FamilyOf(version) || version == IPVersion::IPv4
                  ? *literal
                  : Mapped(*literal);
    }
    if (::bind(fd, local.Data(), local.Size()) != 0) {
      const int error = errno;
      throw BindError(
          "Could not bind socket to " + local.ToString() + ": " + std::strerror(error) + ".",
          error);
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  Fd_ = fd;
}

std::shared_lock<std::shared_mutex> UdpSocket::UseOpen()
{
  for (;;) {
    {
      std::shared_lock lock(UseLock_);
      if (Closed_) throw ClosedSocket(texts::SocketClosed);
      if (Fd_ >= 0) return lock;
    }
    std::unique_lock lock(UseLock_);
    if (Closed_) throw ClosedSocket(texts::SocketClosed);
    if (Fd_ < 0) OpenLocked();
  }
}

bool UdpSocket::PollReadable(int timeoutMs, std::chrono::steady_clock::time_point deadline)
{
  for (;;) {
    int slice = -1;
    if (timeoutMs >= 0) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      slice = left.count() < 0 ? 0 : static_cast<int>(left.count());
    }
    pollfd fds[2] = {{Fd_, POLLIN, 0}, {WakeFd_, POLLIN, 0}};
    const int rc = ::poll(fds, 2, slice);
    if (rc < 0) {
      if (errno == EINTR) continue;
      RaiseSocketError("poll", errno);
    }
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
    if (timeoutMs >= 0 && std::chrono::steady_clock::now() >= deadline) return false;
  }
}

size_t UdpSocket::ReceiveFrom(uint8_t* buffer, size_t size, int timeoutMs, SocketAddress& from)
{
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  std::shared_lock lock = UseOpen();
  for (;;) {
    if (!PollReadable(timeoutMs, deadline)) return 0;
    sockaddr_storage ss{};
    socklen_t ssSize = sizeof(ss);
    const ssize_t n =
        ::recvfrom(Fd_, buffer, size, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &ssSize);
    if (n >= 0) {
      from = Unmapped(ss, ssSize);
      return static_cast<size_t>(n);
    }
    const int error = errno;
    // An ICMP report of an earlier send, or a datagram that went away: nothing to read.
    if (error != EINTR && error != EAGAIN && error != EWOULDBLOCK && error != ECONNREFUSED) {
      RaiseSocketError("recvfrom", error);
    }
    if (timeoutMs >= 0 && Clock::now() >= deadline) return 0;
  }
}

bool UdpSocket::WaitReadable(int timeoutMs)
{
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  std::shared_lock lock = UseOpen();
  return PollReadable(timeoutMs, deadline);
}

void UdpSocket::SendTo(const SocketAddress& to, const uint8_t* data, size_t size)
{
  std::shared_lock lock = UseOpen();
  SocketAddress target = to;
  if (Version_.load() == IPVersion::IPv6 && to.Family() == AF_INET) target = Mapped(to);
  if (target.IsEmpty() || (Version_.load() == IPVersion::IPv4 && to.Family() != AF_INET)) {
    RaiseSocketError("sendto", EAFNOSUPPORT);
  }
  for (;;) {
    const ssize_t n = ::sendto(Fd_, data, size, MSG_NOSIGNAL, target.Data(), target.Size());
    if (n >= 0) return;
    if (errno == EINTR) continue;
    RaiseSocketError("sendto", errno);
  }
}

SocketAddress UdpSocket::LocalAddress() const
{
  sockaddr_storage ss{};
  socklen_t size = sizeof(ss);
  std::shared_lock lock(UseLock_);
  if (Fd_ < 0 || ::getsockname(Fd_, reinterpret_cast<sockaddr*>(&ss), &size) != 0) return {};
  return Unmapped(ss, size);
}

}  // namespace ferrowire::net
