/*
 * Lets a UDP socket object on a live net::UdpSocket fill in its local address, port and IP version
 * from that socket when they are unset, caching the result under FieldsLock_. It also closes the
 * socket on disconnect and counts sent bytes. Socket is loaded atomically on each call, and a null
 * socket gives an empty or zero result with nothing cached.
 */
#include "lib/p2p/vxrUDP_Classes_Indy.h"

namespace ferrowire {

std::string TvxrUDPSocket_Indy::GetLocalIP()
{
  {
    std::lock_guard lock(FieldsLock_);
    if (!LocalIP_.empty()) return LocalIP_;
  }
  net::UdpSocket* socket = Socket.load();
  if (socket == nullptr) return {};
  const net::SocketAddress local = socket->LocalAddress();
  // An empty local address is not cached, so the next call asks the socket again.
  if (local.IsEmpty()) return {};
  std::lock_guard lock(FieldsLock_);
  if (LocalIP_.empty()) LocalIP_ = local.IP();
  return LocalIP_;
}

int32_t TvxrUDPSocket_Indy::GetLocalPort()
{
  {
    std::lock_guard lock(FieldsLock_);
    if (LocalPort_ != 0) return LocalPort_;
  }
  net::UdpSocket* socket = Socket.load();
  if (socket == nullptr) return 0;
  const net::SocketAddress local = socket->LocalAddress();
  std::lock_guard lock(FieldsLock_);
  // A port of 0 from the socket leaves the field at 0, so the next call queries again.
  if (LocalPort_ == 0) LocalPort_ = local.Port();
  return LocalPort_;
}

TwsIPVersion TvxrUDPSocket_Indy::GetIPVersion()
{
  net::UdpSocket* socket = Socket.load();
  std::lock_guard lock(FieldsLock_);
  // This can only upgrade ipV4 to ipV6; it never changes ipV6 back.
  if (IPVersion_ == ipV4 && socket != nullptr && socket->Version() == net::IPVersion::IPv6) {
    IPVersion_ = ipV6;
  }
  return IPVersion_;
}

void TvxrUDPSocket_Indy::DisconnectPeer()
{
  // The before-disconnect handler runs even when there is no socket to close.
  DoBeforeDisconnect();
  if (net::UdpSocket* socket = Socket.load()) {
    // The object is marked disconnected before the socket is closed.
    SetDisconnected(true);
    socket->Close();
  }
}

void TvxrUDPSocket_Indy::AddSendBytes(const TBytes& bytes)
{
  SendBytes += static_cast<int64_t>(bytes.size());
}

void TvxrUDPSocket_Indy::DoBeforeDisconnect()
{
  if (OnBeforeDisconnect) OnBeforeDisconnect(this);
}

}  // namespace ferrowire
