#pragma once
// The UDP socket object over a platform UDP socket, and the UDP server's traffic log.

#include <atomic>
#include <functional>

#include "lib/foundation/vxrSocket_Classes_Indy.h"
#include "lib/p2p/vxrUDP_Classes.h"
#include "platform/net/UdpSocket.h"

namespace ferrowire {

class TvxrUDPSocket_Indy;
using TvxrUDPSocketNotifyEvent = std::function<void(TvxrUDPSocket_Indy* Sender)>;

// A socket object that reads its local side and family from a platform socket it does not own.
// Each address getter takes the platform socket's value only while its cached field is empty
// (0 for ports) and keeps it once set; IP and Port are the owner's (the datagram's sender).
class TvxrUDPSocket_Indy : public TvxrUDPSocket {
 public:
  ~TvxrUDPSocket_Indy() override { Socket = nullptr; }

  bool GetActive() override { return Socket.load() != nullptr; }
  std::string GetLocalIP() override;
  int32_t GetLocalPort() override;
  TwsIPVersion GetIPVersion() override;

  // Fires OnBeforeDisconnect; then, with a platform socket, sets Disconnected and closes it.
  virtual void DisconnectPeer();
  // Adds the byte count to SendBytes.
  virtual void AddSendBytes(const TBytes& bytes);

  // The platform socket; not owned.
  std::atomic<net::UdpSocket*> Socket{nullptr};
  // Assign both before the socket is shared with other threads.
  TvxrUDPSocketNotifyEvent OnBeforeDisconnect;
  TvxrUDPSocketNotifyEvent OnRead;

 protected:
  virtual void DoBeforeDisconnect();
};

// The UDP server's traffic log.
class TvxrIdUDPLogFile : public TvxrIdLogFileBase {};

}  // namespace ferrowire
