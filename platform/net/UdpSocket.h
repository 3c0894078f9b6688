#pragma once
// A UDP socket that opens and binds itself on first use, receives with a time-out reporting the
// sender, and sends to any address.
//
// An IPv4 socket reaches IPv4 addresses only. An IPv6 socket is dual-stack: it also reaches and
// hears IPv4 peers, which it reports in their IPv4 form ("127.0.0.1", never "::ffff:127.0.0.1").
// Any thread may close the socket while another waits in ReceiveFrom; the wait ends at once and
// the descriptor is released only when no call uses it any more.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "platform/net/SocketAddress.h"

namespace ferrowire::net {

class UdpSocket {
 public:
  explicit UdpSocket(IPVersion version = IPVersion::IPv4);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // The family the socket opens with. Changing it on an open socket closes that socket; the
  // next use opens one of the new family (on a new port unless a port is bound explicitly).
  void SetVersion(IPVersion version);
  IPVersion Version() const { return Version_.load(); }
  // The local address and port the socket binds to when it opens: empty and 0 (the defaults)
  // mean any address and an ephemeral port. Takes effect at the next open.
  void SetBinding(std::string ip, uint16_t port);

  // Opens and binds the socket unless it is open. Raises SocketError (BindError for the bind),
  // ClosedSocket after Close.
  void Open();
  bool IsOpen() const;
  // Closes the socket for good: waits in progress end, later calls raise ClosedSocket.
  void Close();
  bool IsClosed() const { return Closed_.load(); }

  // Waits up to timeoutMs (negative: no limit) for a datagram and copies it into buffer (a
  // longer one is cut to size). Returns the number of bytes copied, with the sender in from;
  // 0 when the wait ran out, the socket was closed or reopened meanwhile, or the datagram was
  // empty. Opens the socket first. Raises SocketError for a failed receive.
  size_t ReceiveFrom(uint8_t* buffer, size_t size, int timeoutMs, SocketAddress& from);
  // Waits up to timeoutMs (negative: no limit) until a datagram (or a pending error report)
  // can be received, without taking it. False when the wait ran out or the socket was closed or
  // reopened meanwhile. Opens the socket first. Raises SocketError for a failed wait.
  bool WaitReadable(int timeoutMs);
  // Sends one datagram. An IPv4 socket raises SocketError (EAFNOSUPPORT) for an IPv6
  // destination. Opens the socket first.
  void SendTo(const SocketAddress& to, const uint8_t* data, size_t size);

  // The bound address and port; empty before the socket opened.
  SocketAddress LocalAddress() const;

 private:
  // Opens under the exclusive lock; Fd_ must be -1.
  void OpenLocked();
  // Closes the descriptor under the exclusive lock.
  void CloseLocked();
  // Takes the shared lock on an open descriptor (opening it first).
  std::shared_lock<std::shared_mutex> UseOpen();
  // Under that lock: waits until the descriptor is readable (true), or until the deadline of a
  // wait of timeoutMs (negative: no limit) has passed or a close woke it (false).
  bool PollReadable(int timeoutMs, std::chrono::steady_clock::time_point deadline);

  std::atomic<IPVersion> Version_;
  std::string BindIP_;                 // under UseLock_
  uint16_t BindPort_ = 0;              // under UseLock_
  mutable std::shared_mutex UseLock_;  // shared while a call uses Fd_, exclusive to open or close
  int Fd_ = -1;
  int WakeFd_ = -1;  // an eventfd, written to end the waits when the descriptor goes
  std::atomic<bool> Closed_{false};
};

}  // namespace ferrowire::net
