#include "platform/net/Socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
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

// The signal that ends a thread's wait on a socket. Every thread that waits keeps it blocked
// from its first wait on; it is let through only inside the wait's ppoll, so it can never
// interrupt anything else, and one sent before the ppoll begins ends it at once.
int WakeSignal()
{
  return SIGRTMIN + 5;
}

void Unwoken(int) {}

// The calling thread's signal mask for its waits: the thread's own without the wake signal.
// Blocks the wake signal in the thread on first use; installs its (empty) handler once.
const sigset_t& WaitMask()
{
  static std::once_flag installed;
  std::call_once(installed, [] {
    struct sigaction action {};
    action.sa_handler = Unwoken;
    sigemptyset(&action.sa_mask);
    ::sigaction(WakeSignal(), &action, nullptr);
  });
  thread_local sigset_t mask = [] {
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, WakeSignal());
    sigset_t before;
    ::pthread_sigmask(SIG_BLOCK, &block, &before);
    sigdelset(&before, WakeSignal());
    return before;
  }();
  return mask;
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
  // Every wait in progress ends; a wait that begins now sees Closing_ first.
  SignalWaiters(true);
  std::unique_lock lock(UseLock_);
  if (!abortive) {
    uint8_t scrap[4096];
    size_t drained = 0;
    ssize_t n;
    while (drained < DrainLimit && (n = ::recv(Fd_, scrap, sizeof(scrap), 0)) > 0) drained += n;
  }
  ::close(Fd_);
  Fd_ = -1;
}

void Socket::SignalWaiters(bool all)
{
  std::lock_guard lock(WaitersMutex_);
  // A listed thread is inside Poll, so alive: it leaves the list under the same lock.
  for (const Waiter& waiter : Waiters_) {
    if (all || waiter.Wakeable) ::pthread_kill(waiter.Thread, WakeSignal());
  }
}

void Socket::Wake()
{
  if (Closing_) return;
  WakePending_ = true;
  SignalWaiters(false);
}

Socket::WaitResult Socket::Poll(short events, int timeoutMs, bool serveMainThread, bool* woken,
                                short* revents)
{
  using Clock = std::chrono::steady_clock;
  // The clock is read only for a wait with a time-out, and the first slice is the whole time:
  // the common wait (one poll that ends with an event) costs no second reading.
  const auto deadline =
      timeoutMs > 0 ? Clock::now() + std::chrono::milliseconds(timeoutMs) : Clock::time_point{};
  bool first = true;
  const bool serve = serveMainThread && rtl::MainThread::IsCurrent();
  const sigset_t& mask = WaitMask();
  const pthread_t self = ::pthread_self();
  // The thread is listed while it may sit in ppoll, so that Wake and Close can signal it.
  const auto list = [&] {
    std::lock_guard lock(WaitersMutex_);
    Waiters_.push_back({self, woken != nullptr});
  };
  const auto unlist = [&] {
    std::lock_guard lock(WaitersMutex_);
    for (auto it = Waiters_.begin(); it != Waiters_.end(); ++it) {
      if (::pthread_equal(it->Thread, self)) {
        Waiters_.erase(it);
        break;
      }
    }
  };
  for (;;) {
    int slice = -1;
    if (timeoutMs == 0 || (timeoutMs > 0 && first)) {
      slice = timeoutMs;
    } else if (timeoutMs > 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      slice = left.count() < 0 ? 0 : static_cast<int>(left.count());
    }
    first = false;
    if (serve && (slice < 0 || slice > ServeSliceMs)) slice = ServeSliceMs;
    list();
    // Checked once listed: a close or wake that came before did not signal this thread.
    if (Closing_) {
      unlist();
      return WaitResult::Closed;
    }
    if (woken != nullptr && WakePending_.exchange(false)) {
      unlist();
      *woken = true;
      return WaitResult::Ready;
    }
    pollfd fd{Fd_, events, 0};
    timespec limit{};
    if (slice >= 0) {
      limit.tv_sec = slice / 1000;
      limit.tv_nsec = static_cast<long>(slice % 1000) * 1000000L;
    }
    const int rc = ::ppoll(&fd, 1, slice < 0 ? nullptr : &limit, &mask);
    const int error = errno;
    unlist();
    if (rc < 0) {
      // A signal (a wake, a close, or one meant for an earlier wait of this thread): the loop
      // looks at what changed.
      if (error == EINTR) continue;
      RaiseSocketError("ppoll", error);
    }
    if (Closing_) return WaitResult::Closed;
    if (fd.revents != 0) {
      if (revents != nullptr) *revents = fd.revents;
      return WaitResult::Ready;
    }
    if (timeoutMs == 0 || (timeoutMs > 0 && Clock::now() >= deadline)) return WaitResult::TimedOut;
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
  int error = 0;
  const size_t sent = SendNow(data, size, error);
  if (error == ECANCELED) throw ClosedSocket(texts::SocketClosed);
  if (error != 0) RaiseSocketError("send", error);
  return sent;
}

size_t Socket::SendNow(const uint8_t* data, size_t size, int& error) noexcept
{
  error = 0;
  std::shared_lock lock(UseLock_);
  for (;;) {
    if (Closing_) {
      error = ECANCELED;
      return 0;
    }
    const ssize_t n = ::send(Fd_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) error = errno;
    return 0;
  }
}

size_t Socket::SendNow(const iovec* buffers, size_t count)
{
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(buffers);
  message.msg_iovlen = count;
  std::shared_lock lock(UseLock_);
  for (;;) {
    if (Closing_) throw ClosedSocket(texts::SocketClosed);
    const ssize_t n = ::sendmsg(Fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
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
  // The signal also comes with a send cut short by a gone peer that still reports the bytes it
  // moved (or another error): whatever did not take every byte takes a signal of its own.
  if (!wasPending && (error != 0 || n < static_cast<ssize_t>(count))) {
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
  int error = 0;
  const ssize_t n = ReceiveNow(buffer, size, error);
  if (error == ECANCELED) throw ClosedSocket(texts::SocketClosed);
  if (error != 0) RaiseSocketError("recv", error);
  return n;
}

ssize_t Socket::ReceiveNow(uint8_t* buffer, size_t size, int& error) noexcept
{
  error = 0;
  std::shared_lock lock(UseLock_);
  for (;;) {
    if (Closing_) {
      error = ECANCELED;
      return -1;
    }
    const ssize_t n = ::recv(Fd_, buffer, size, 0);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) error = errno;
    return -1;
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
