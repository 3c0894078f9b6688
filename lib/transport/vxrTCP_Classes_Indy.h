#pragma once
// A TCP connection object bound to a live socket connection: it reads and writes bytes through
// the connection's I/O handler (keeping the byte counters), answers the address questions of
// the socket connection base and drops the peer.
//
// The connection object never owns the live connection's socket: the component that made the
// link closes it. Everything it does to the socket goes through the I/O handler, so a plain
// socket and an encrypting transport behave alike here.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "lib/foundation/vxrTCP_Classes.h"
#include "platform/net/IOHandler.h"
#include "platform/rtl/Types.h"

namespace ferrowire {

// What the live connection reports to its owner.
enum TvxrIdStatus { hsDisconnected };

// The live TCP connection under a connection object: its I/O handler, its state, its close and
// its status notification. The TCP client's socket client implements it.
class TvxrTCPLink {
 public:
  virtual ~TvxrTCPLink() = default;

  // The I/O handler of the current connection; null before the first connect.
  virtual std::shared_ptr<net::IOHandler> GetIOHandler() const = 0;
  virtual bool Connected() = 0;
  // Closes the connection; the owner learns of it through the status notification.
  virtual void Disconnect(bool notifyPeer) = 0;
  // Raises the status notification, for an end that no close reports any more.
  virtual void DoStatus(TvxrIdStatus status, const std::string& text) = 0;
};

class TvxrTCPConnection_Indy;
using TvxrTCPNotifyEvent = std::function<void(TvxrTCPConnection_Indy* sender)>;

class TvxrTCPConnection_Indy : public TvxrTCPConnection {
 public:
  ~TvxrTCPConnection_Indy() override;

  // The live connection (not owned: the reference keeps it, never frees its socket). Setting a
  // link reads and caches the peer IP and port at once.
  std::shared_ptr<TvxrTCPLink> GetTCPConnection() const { return TCPConnection_; }
  void SetTCPConnection(std::shared_ptr<TvxrTCPLink> value);

  // Raised first by DisconnectPeer (Sender = the connection). Set it before the connection is
  // in use.
  TvxrTCPNotifyEvent OnBeforeDisconnect;

  // Each address is read from the socket the first time it is asked for while its cached value
  // is still empty, then kept; without a socket the cached value is returned. Never raise.
  bool GetActive() override;
  std::string GetIP() override;
  std::string GetLocalIP() override;
  int32_t GetLocalPort() override;
  int32_t GetPort() override;
  TwsIPVersion GetIPVersion() override;

  virtual bool HasConnection() const;
  virtual void DoBeforeDisconnect();
  // Drops what the input buffer holds.
  virtual void ClearReadBuffer();
  // Drops the peer: raises OnBeforeDisconnect, marks the connection disconnected, discards
  // what waits in the write and input buffers, then closes the connection. With
  // callOnDisconnectIfClosed and a socket that is already closed, raises the disconnected
  // status instead, so the owner learns of the end although nothing is left to close.
  virtual void DisconnectPeer(bool callOnDisconnectIfClosed);
  // Writes every byte (adds them to SendBytes). Raises what the I/O handler raises;
  // net::ClosedSocket without a live connection.
  virtual void DoWriteBytes(const TBytes& bytes);
  // Writes the text and CR LF (SendBytes unchanged).
  virtual void DoWriteString(const std::string& text);
  virtual void DoWriteBufferOpen();
  virtual void DoWriteBufferFlush();
  virtual void DoWriteBufferClose();
  // Reads exactly count bytes, appended to bytes, waiting as the I/O handler's read time-out
  // allows (adds count to RecBytes). Nothing without a live connection.
  virtual void DoReadBytes(TBytes& bytes, size_t count);
  // The number of bytes waiting in the input buffer.
  virtual size_t GetReadAvailable() const;

 protected:
  // The I/O handler of the live connection; null when there is none.
  std::shared_ptr<net::IOHandler> Handler() const;

 private:
  std::shared_ptr<TvxrTCPLink> TCPConnection_;
  mutable std::mutex CacheMutex_;  // guards the address caches of the base
};

}  // namespace ferrowire
