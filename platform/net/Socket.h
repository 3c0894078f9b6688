#pragma once
// An owned TCP socket that any thread may close while others wait on it.
//
// The descriptor is non-blocking; every wait (connect, accept, receive, send) polls it alone,
// with the socket's wake signal let through (a real-time signal, blocked in a waiting thread
// outside its waits), and lists its thread meanwhile, so Close and AbortiveClose end the waits of
// other threads at once, and Wake the wait of WaitEvents, by signalling just those threads. A
// socket thus holds one descriptor, released only when no call uses it any more (no thread can
// ever touch a reused descriptor number): at the close, not at the destruction. Waits with a
// negative time-out have no limit.

#include <pthread.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "platform/net/SocketAddress.h"

namespace ferrowire::net {

// TCP keep-alive: on or off, with the idle time before the first probe and the time between
// probes in ms (0: the system's).
struct KeepAliveSettings {
  bool Enabled = false;
  int TimeMs = 0;
  int IntervalMs = 0;
};

class Socket {
 public:
  enum class WaitResult { Ready, TimedOut, Closed };
  // What WaitEvents ended with: readable (bytes or the end of the stream), writable, woken by
  // Wake, out of time, or closed on this side.
  enum class Event { Readable, Writable, Woken, TimedOut, Closed };

  // A new unconnected TCP socket of the family of version. Raises SocketError.
  explicit Socket(IPVersion version);
  // Takes over an open descriptor of a connected or listening TCP socket (made non-blocking).
  Socket(int descriptor, IPVersion version);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  IPVersion Version() const { return Version_; }
  bool IsOpen() const { return !Closing_.load(); }
  // The descriptor, -1 once closed. For diagnostics and socket options the class lacks.
  int Handle() const;
  // Runs use(descriptor) while no close can release the descriptor (a close waits for it);
  // false, without calling it, once a close has begun.
  template <class Use>
  bool UseHandle(Use&& use) const
  {
    std::shared_lock lock(UseLock_);
    if (Closing_) return false;
    use(Fd_);
    return true;
  }

  // Closes the socket (a peer sees the end of the stream). Any thread; ends waits in progress.
  void Close();
  // Closes with linger 0, so the peer gets a reset instead of an orderly end.
  void AbortiveClose();
  // Ends the sending direction (the peer sees the end of the stream); receiving goes on.
  void ShutdownWrite();

  // Options; each raises SocketError when the system refuses it.
  // Send time-out in ms (0 or less: none): a send that cannot go on for that long raises
  // SocketError (ETIMEDOUT). Also set as SO_SNDTIMEO.
  void SetSendTimeout(int ms);
  int SendTimeout() const { return SendTimeoutMs_.load(); }
  // SO_RCVTIMEO in ms (0 or less: none). Reads through an I/O handler use its read time-out.
  void SetReceiveTimeout(int ms);
  // SO_KEEPALIVE; when enabled, the idle time before the first probe and the time between
  // probes, in ms (rounded up to whole seconds, at least 1; 0 or less keeps the system's).
  void SetKeepAlive(bool enabled, int timeMs, int intervalMs);
  // TCP_NODELAY (true switches the Nagle algorithm off).
  void SetNoDelay(bool noDelay);
  // IPV6_V6ONLY (IPv6 sockets only).
  void SetV6Only(bool v6Only);
  void SetReuseAddress(bool reuse);
  // SO_LINGER: enabled with the time in seconds, or off.
  void SetLinger(bool enabled, int seconds);
  void SetOption(int level, int name, int value);
  int GetOption(int level, int name) const;

  void Bind(const SocketAddress& address);  // raises BindError
  void Listen(int backlog);
  // Waits up to timeoutMs for a connection; nullptr on time-out or when the socket was closed.
  // A transient failure (the peer gave up meanwhile) also gives nullptr; others raise.
  std::unique_ptr<Socket> Accept(int timeoutMs);
  // Connects; raises ConnectTimeoutError after timeoutMs (0 or less: as long as the system tries),
  // SocketError when refused or unreachable, ClosedSocket when closed meanwhile. On the main
  // thread the wait keeps serving work sent to the main thread.
  void Connect(const SocketAddress& address, int timeoutMs);

  // Sends every byte, waiting as the send time-out allows. Raises SocketError (ETIMEDOUT when
  // the send time-out ran out), ClosedSocket when closed before or meanwhile.
  void Send(const uint8_t* data, size_t size);
  // Sends what the system takes now, without waiting: the count sent (0 when the send buffer is
  // full). Raises as Send.
  size_t SendNow(const uint8_t* data, size_t size);
  // As SendNow, with a failure given in error (0 and the errno value; ECANCELED once closed)
  // instead of raised: for the paths where a peer that has gone is the ordinary end.
  size_t SendNow(const uint8_t* data, size_t size, int& error) noexcept;
  // As SendNow for count buffers in order (writev), each only once the one before went whole.
  size_t SendNow(const iovec* buffers, size_t count);
  // Sends up to count bytes of the open file descriptor file from offset, as far as the system
  // takes them now: the count sent, 0 when the file ends at offset, -1 when the send buffer is
  // full. Raises as Send.
  int64_t SendFileNow(int file, int64_t offset, size_t count);
  // Waits until bytes or the end of the stream can be read.
  WaitResult WaitReadable(int timeoutMs, bool serveMainThread = false);
  // Waits until the socket is readable (when read), writable (when write), Wake is called or
  // the time is up. A Wake that comes while no one waits ends the next wait.
  Event WaitEvents(bool read, bool write, int timeoutMs);
  // Ends a WaitEvents in progress (or the next one). Any thread; nothing once closed. Other
  // waits go on.
  void Wake();
  // Reads what is there without waiting: > 0 bytes read, 0 the peer closed its end, -1 nothing
  // yet. Raises SocketError (ECONNRESET after a reset), ClosedSocket.
  ssize_t ReceiveNow(uint8_t* buffer, size_t size);
  // As ReceiveNow, with a failure given in error (-1 and the errno value; ECANCELED once closed)
  // instead of raised.
  ssize_t ReceiveNow(uint8_t* buffer, size_t size, int& error) noexcept;

  SocketAddress LocalAddress() const;  // empty when unknown
  SocketAddress PeerAddress() const;   // empty when unknown

 private:
  // Polls the descriptor for events up to timeoutMs; Closed when Close started. A Wake ends
  // the poll with Woken when woken is given, else the poll goes on.
  WaitResult Poll(short events, int timeoutMs, bool serveMainThread, bool* woken = nullptr,
                  short* revents = nullptr);
  // Signals the listed waiting threads: all, or those of WaitEvents.
  void SignalWaiters(bool all);
  void CloseDescriptor(bool abortive);

  const IPVersion Version_;
  mutable std::shared_mutex UseLock_;  // shared while a call uses Fd_, exclusive to close it
  int Fd_ = -1;
  struct Waiter {
    pthread_t Thread;
    bool Wakeable;  // a wait of WaitEvents, which Wake ends
  };
  std::mutex WaitersMutex_;
  std::vector<Waiter> Waiters_;           // the threads in a wait now; under WaitersMutex_
  std::atomic<bool> WakePending_{false};  // a Wake no wait of WaitEvents has taken yet
  std::atomic<bool> Closing_{false};
  std::atomic<int> SendTimeoutMs_{0};
};

}  // namespace ferrowire::net
