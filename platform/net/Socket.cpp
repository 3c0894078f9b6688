#include "platform/net/Socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstring>
#include <mutex>

#include "platform/net/NetErrors.h"
#include "platform/rtl/MainThread.h"

namespace ferrowire::net {
namespace {

// While the main thread waits here it serves sends in slices of this many ms.
constexpr int ServeSliceMs = 10;
// A graceful close reads and drops at most this much unread input first, so the kernel ends
// the stream with FIN rather than a reset.
constexpr size_t DrainLimit = 1 << 20;

int Family(IPVersion version)
{
  return version == IPVersion::IPv4 ? AF_INET : AF_INET6;
}

int MakeWakeFd()
{
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) RaiseSocketError("eventfd", errno);
  return fd;
}

int SecondsOf(int ms)
{
  return ms <= 0 ? 0 : (ms + 999) / 1000;
}

}  // namespace

void RaiseSocketError(const char* what, int error)
{
  throw SocketError(
      "Socket error " + std::to_string(error) + " (" + what + "): " + std::strerror(error) + ".",
      error);
}

Socket::Socket(IPVersion version) : Version_(version)
{
  Fd_ = ::socket(Family(version), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (Fd_ < 0) RaiseSocketError("socket", errno);
}

Socket::Socket(int descriptor, IPVersion version) : Version_(version), Fd_(descriptor)
{
  const int flags = ::fcntl(Fd_, F_GETFL);
  if (flags < 0 || ::fcntl(Fd_, F_SETFL, flags | O_NONBLOCK) < 0) {
    const int error = errno;
    ::close(Fd_);
    RaiseSocketError("fcntl", error);
  }
}

Socket::~Socket()
{
  CloseDescriptor(false);
}

int Socket::Handle() const
{
  std::shared_lock lock(UseLock_);
  return Fd_;
}

void Socket::Close()
{
  CloseDescriptor(false);
}

void Socket::AbortiveClose()
{
  CloseDescriptor(true);
}

void Socket::ShutdownWrite()
{
  std::shared_lock lock(UseLock_);
  if (Closing_ || Fd_ < 0) return;
  ::shutdown(Fd_, SHUT_WR);
}

void Socket::CloseDescriptor(bool abortive)
{
  if (Closing_.exchange(true)) return;
  if (abortive) {
    std::shared_lock lock(UseLock_);
    const linger off{1, 0};
    ::setsockopt(Fd_, SOL_SOCKET, SO_LINGER, &off, sizeof(off));
  }
  // A wait that makes the wake-up descriptor meanwhile sees Closing_ after making it.
  if (const int wake = WakeFd_.load(); wake >= 0) ::eventfd_write(wake, 1);
  std::unique_lock lock(UseLock_);
  if (!abortive) {
    uint8_t scrap[4096];
    size_t drained = 0;
    ssize_t n;
    while (drained < DrainLimit && (n = ::recv(Fd_, scrap, sizeof(scrap), 0)) > 0) drained += n;
  }
  ::close(Fd_);
  Fd_ = -1;
  if (const int wake = WakeFd_.exchange(-1); wake >= 0) ::close(wake);
}

int Socket::WakeDescriptor()
{
  int wake = WakeFd_.load();
  if (wake >= 0) return wake;
  const int made = MakeWakeFd();
  if (WakeFd_.compare_exchange_strong(wake, made)) return made;
  ::close(made);  // another wait made one first
  return wake;
}

bool Socket::TakeWake(int wake)
{
  eventfd_t scrap;
  ::eventfd_read(wake, &scrap);
  // A close that came meanwhile may have been taken with it: it stays visible to other waits.
  if (Closing_) {
    ::eventfd_write(wake, 1);
    return true;
  }
  return false;
}

void Socket::Wake()
{
  std::shared_lock lock(UseLock_);
  if (Closing_) return;
  try {
    ::eventfd_write(WakeDescriptor(), 1);
  } catch (const SocketError&) {
    // No descriptor to spare: no wait can be in progress either (a wait makes it first).
  }
}

Socket::WaitResult Socket::Poll(short events, int timeoutMs, bool serveMainThread, bool* woken,
                                short* revents)
{
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  const bool serve = serveMainThread && rtl::MainThread::IsCurrent();
  for (;;) {
    if (Closing_) return WaitResult::Closed;
    const int wake = WakeDescriptor();
    // Checked again once the descriptor is there: a close that began before it was made did
    // not write to it.
    if (Closing_) return WaitResult::Closed;
    int slice = -1;
    if (timeoutMs >= 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      slice = left.count() < 0 ? 0 : static_cast<int>(left.count());
    }
    if (serve && (slice < 0 || slice > ServeSliceMs)) slice = ServeSliceMs;
    pollfd fds[2] = {{Fd_, events, 0}, {wake, POLLIN, 0}};
    const int rc = ::poll(fds, 2, slice);
    if (rc < 0) {
      if (errno == EINTR) continue;
      RaiseSocketError("poll", errno);
    }
    if (fds[1].revents != 0) {
      if (Closing_) return WaitResult::Closed;
      if (woken != nullptr) {
        if (TakeWake(wake)) return WaitResult::Closed;
        *woken = true;
        return WaitResult::Ready;
      }
      // A wake meant for a wait of WaitEvents stays for it: this wait watches the socket
      // alone, in short slices so that a close is still seen.
      if (fds[0].revents == 0) {
        const int rest = slice < 0 || slice > ServeSliceMs ? ServeSliceMs : slice;
        if (::poll(fds, 1, rest) < 0 && errno != EINTR) RaiseSocketError("poll", errno);
      }
    }
    if (fds[0].revents != 0) {
      if (revents != nullptr) *revents = fds[0].revents;
      return WaitResult::Ready;
    }
    if (timeoutMs >= 0 && Clock::now() >= deadline) return WaitResult::TimedOut;
    if (serve) {
      // Sent work may close this very socket: let go of it meanwhile.
      UseLock_.unlock_shared();
      rtl::MainThread::WaitServing([] { return true; }, 0);
      UseLock_.lock_shared();
    }
  }
}

void Socket::SetSendTimeout(int ms)
{
  SendTimeoutMs_ = ms < 0 ? 0 : ms;
  timeval tv{};
  if (ms > 0) {
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
  }
  std::shared_lock lock(UseLock_);
  if (::setsockopt(Fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0) {
    RaiseSocketError("setsockopt", errno);
  }
}

void Socket::SetReceiveTimeout(int ms)
{
  timeval tv{};
  if (ms > 0) {
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
  }
  std::shared_lock lock(UseLock_);
  if (::setsockopt(Fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0) {
    RaiseSocketError("setsockopt", errno);
  }
}

void Socket::SetKeepAlive(bool enabled, int timeMs, int intervalMs)
{
  SetOption(SOL_SOCKET, SO_KEEPALIVE, enabled ? 1 : 0);
  if (!enabled) return;
  if (timeMs > 0) SetOption(IPPROTO_TCP, TCP_KEEPIDLE, SecondsOf(timeMs));
  if (intervalMs > 0) SetOption(IPPROTO_TCP, TCP_KEEPINTVL, SecondsOf(intervalMs));
}

void Socket::SetNoDelay(bool noDelay)
{
  SetOption(IPPROTO_TCP, TCP_NODELAY, noDelay ? 1 : 0);
}

void Socket::SetV6Only(bool v6Only)
{
  SetOption(IPPROTO_IPV6, IPV6_V6ONLY, v6Only ? 1 : 0);
}

void Socket::SetReuseAddress(bool reuse)
{
  SetOption(SOL_SOCKET, SO_REUSEADDR, reuse ? 1 : 0);
}

void Socket::SetLinger(bool enabled, int seconds)
{
  const linger value{enabled ? 1 : 0, seconds < 0 ? 0 : seconds};
  std::shared_lock lock(UseLock_);
  if (::setsockopt(Fd_, SOL_SOCKET, SO_LINGER, &value, sizeof(value)) != 0) {
    RaiseSocketError("setsockopt", errno);
  }
}

void Socket::SetOption(int level, int name, int value)
{
  std::shared_lock lock(UseLock_);
  if (::setsockopt(Fd_, level, name, &value, sizeof(value)) != 0) {
    RaiseSocketError("setsockopt", errno);
  }
}

int Socket::GetOption(int level, int name) const
{
  int value = 0;
  socklen_t size = sizeof(value);
  std::shared_lock lock(UseLock_);
  if (::getsockopt(Fd_, level, name, &value, &size) != 0) RaiseSocketError("getsockopt", errno);
  return value;
}

void Socket::Bind(const SocketAddress& address)
{
  std::shared_lock lock(UseLock_);
  if (::bind(Fd_, address.Data(), address.Size()) != 0) {
    const int error = errno;
    throw BindError(
        "Could not bind socket to " + address.ToString() + ": " + std::strerror(error) + ".",
        error);
  }
}

void Socket::Listen(int backlog)
{
  std::shared_lock lock(UseLock_);
  if (::listen(Fd_, backlog) != 0) RaiseSocketError("listen", errno);
}

std::unique_ptr<Socket> Socket::Accept(int timeoutMs)
{
  int fd;
  sockaddr_storage peer{};
  {
    std::shared_lock lock(UseLock_);
    if (Poll(POLLIN, timeoutMs, false) != WaitResult::Ready) return nullptr;
    socklen_t size = sizeof(peer);
    fd = ::accept4(Fd_, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED ||
          error == EPROTO) {
        return nullptr;
      }
      RaiseSocketError("accept", error);
    }
  }
  return std::make_unique<Socket>(fd,
                                  peer.ss_family == AF_INET6 ? IPVersion::IPv6 : IPVersion::IPv4);
}

void Socket::Connect(const SocketAddress& address, int timeoutMs)
{
  std::shared_lock lock(UseLock_);
  if (Closing_) throw ClosedSocket(texts::SocketClosed);
  if (::connect(Fd_, address.Data(), address.Size()) == 0) return;
  if (errno != EINPROGRESS && errno != EINTR) RaiseSocketError("connect", errno);
  switch (Poll(POLLOUT, timeoutMs > 0 ? timeoutMs : -1, true)) {
    case WaitResult::TimedOut:
      throw ConnectTimeoutError(texts::ConnectTimedOut);
    case WaitResult::Closed:
      throw ClosedSocket(texts::SocketClosed);
    case WaitResult::Ready:
      break;
  }
  int error = 0;
  socklen_t size = sizeof(error);
  if (::getsockopt(Fd_, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
  if (error != 0) RaiseSocketError("connect", error);
}

void Socket::Send(const uint8_t* data, size_t size)
{
  std::shared_lock lock(UseLock_);
  while (size > 0) {
    if (Closing_) throw ClosedSocket(texts::SocketClosed);
    const ssize_t n = ::send(Fd_, data, size, MSG_NOSIGNAL);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) RaiseSocketError("send", errno);
    const int limit = SendTimeoutMs_.load();
    switch (Poll(POLLOUT, limit > 0 ? limit : -1, false)) {
      case WaitResult::TimedOut:
        throw SocketError(texts::SendTimedOut, ETIMEDOUT);
      case WaitResult::Closed:
        throw ClosedSocket(texts::SocketClosed);
      case WaitResult::Ready:
        break;
    }
  }
}

Socket::WaitResult Socket::WaitReadable(int timeoutMs, bool serveMainThread)
{
  std::shared_lock lock(UseLock_);
  return Poll(POLLIN, timeoutMs, serveMainThread);
}

Socket::Event Socket::WaitEvents(bool read, bool write, int timeoutMs)
{
  std::shared_lock lock(UseLock_);
  const short events = static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0));
  bool woken = false;
  short revents = 0;
  switch (Poll(events, timeoutMs, false, &woken, &revents)) {
    case WaitResult::Closed:
      return Event::Closed;
    case WaitResult::TimedOut:
      return Event::TimedOut;
    case WaitResult::Ready:
      break;
  }
  if (woken) return Event::Woken;
  // An error or hang-up is seen by the read (or by the write when nothing is read).
  if (read && (revents & (POLLIN | POLLHUP | POLLERR | POLLRDHUP)) != 0) return Event::Readable;
  if (write) return Event::Writable;
  return Event::Readable;
}

size_t Socket::SendNow(const uint8_t* data, size_t size)
{
  std::shared_lock lock(UseLock_);
  for (;;) {
    if (Closing_) throw ClosedSocket(texts::SocketClosed);
    const ssize_t n = ::send(Fd_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    RaiseSocketError("send", errno);
  }
}

int64_t Socket::SendFileNow(int file, int64_t offset, size_t count)
{
  std::shared_lock lock(UseLock_);
  if (Closing_) throw ClosedSocket(texts::SocketClosed);
  // A file send has no MSG_NOSIGNAL: the SIGPIPE of a peer that has gone is held back on this
  // thread and taken here.
  sigset_t pipe;
  sigset_t before;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &before);
  sigset_t pending;
  sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  off_t at = static_cast<off_t>(offset);
  ssize_t n;
  int error;
  do {
    n = ::sendfile(Fd_, file, &at, count);
    error = n < 0 ? errno : 0;
  } while (error == EINTR);
  if (error == EPIPE && !wasPending) {
    const timespec now{};
    sigtimedwait(&pipe, nullptr, &now);
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (error == EAGAIN || error == EWOULDBLOCK) return -1;
  if (error != 0) RaiseSocketError("sendfile", error);
  return n;
}

ssize_t Socket::ReceiveNow(uint8_t* buffer, size_t size)
{
  std::shared_lock lock(UseLock_);
  for (;;) {
    if (Closing_) throw ClosedSocket(texts::SocketClosed);
    const ssize_t n = ::recv(Fd_, buffer, size, 0);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
    RaiseSocketError("recv", errno);
  }
}

SocketAddress Socket::LocalAddress() const
{
  sockaddr_storage ss{};
  socklen_t size = sizeof(ss);
  std::shared_lock lock(UseLock_);
  if (Fd_ < 0 || ::getsockname(Fd_, reinterpret_cast<sockaddr*>(&ss), &size) != 0) return {};
  return SocketAddress(reinterpret_cast<const sockaddr*>(&ss), size);
}

SocketAddress Socket::PeerAddress() const
{
  sockaddr_storage ss{};
  socklen_t size = sizeof(ss);
  std::shared_lock lock(UseLock_);
  if (Fd_ < 0 || ::getpeername(Fd_, reinterpret_cast<sockaddr*>(&ss), &size) != 0) return {};
  return SocketAddress(reinterpret_cast<const sockaddr*>(&ss), size);
}

}  // namespace ferrowire::net
