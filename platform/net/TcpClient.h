#pragma once
// A TCP client: connects to a host (by name or address, IPv4 or IPv6), directly or through an
// HTTP CONNECT or SOCKS proxy, and gives the connection as an I/O handler (a SocketIOHandler
// unless CreateHandler makes another).
//
// Set the public fields, then Connect. Connect blocks the calling thread (on the main thread
// it keeps serving work sent to the main thread). Connected, Disconnect and Handler may be
// called from any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/net/IOHandler.h"
#include "platform/net/Proxy.h"
#include "platform/net/Socket.h"
#include "platform/net/SocketAddress.h"
#include "platform/net/SocketIOHandler.h"

namespace ferrowire::net {

class TcpClient {
 public:
  TcpClient();
  // Disconnects (without OnDisconnected).
  ~TcpClient();
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  // ---- Settings, read by Connect.
  std::string Host;  // a name or an address literal (IPv6 with or without brackets)
  uint16_t Port = 0;
  IPVersion Version = IPVersion::IPv4;  // the family used for the host (and the proxy)
  // Limit of the whole connect, proxy handshake included, in ms (0 or less: as long as the
  // system tries; the proxy handshake then waits up to ReadTimeoutMs).
  int ConnectTimeoutMs = 0;
  // The I/O handler's read time-out (0 or less: none).
  int ReadTimeoutMs = IOHandler::NoLimit;
  // Options of the connected socket.
  bool NoDelay = false;   // true switches the Nagle algorithm off
  int SendTimeoutMs = 0;  // 0: none
  KeepAliveSettings KeepAlive;
  int LingerSeconds = -1;  // SO_LINGER on with this many seconds; negative: left as it is
  // A local port range to bind to before connecting (both 0: any port).
  uint16_t BoundPortMin = 0;
  uint16_t BoundPortMax = 0;
  ProxySettings Proxy;
  // Installed on the I/O handler once the connection (and any proxy tunnel) is up.
  std::shared_ptr<const IOIntercept> Intercept;
  // Makes the I/O handler once the connection and any proxy tunnel are up (null: a
  // SocketIOHandler). A Disconnect meanwhile shuts the connection down, which ends the
  // factory's waits on the peer (a TLS handshake); Connect then raises ClosedSocket.
  HandlerFactory CreateHandler;

  // Raised inside Connect once the connection is up, before Connect returns (on the connecting
  // thread). When it raises, the connection is closed without OnDisconnected and Connect raises.
  std::function<void()> OnConnected;
  // Raised once when the connection closes: by Disconnect, or when a disconnection check of
  // the I/O handler found that the peer had closed (on the thread that found it).
  std::function<void()> OnDisconnected;

  // Connects. Raises NetError subclasses: ResolveError, ConnectTimeoutError, SocketError (refused,
  // unreachable), ProxyError, ReadTimeoutError (the proxy did not answer), ClosedSocket (Disconnect
  // was called meanwhile), NetError "Already connected." when connected.
  void Connect();
  // Open and not ended by the peer (see IOHandler::Connected).
  bool Connected() const;
  // Closes the connection; OnDisconnected runs when it was open. Ends a Connect in progress.
  void Disconnect();
  // Disconnect for good: a Connect in progress or to come raises ClosedSocket.
  void Shutdown();
  // The handler of the current (or last) connection; null before the first Connect.
  std::shared_ptr<IOHandler> Handler() const;

 private:
  std::unique_ptr<Socket> OpenSocket(const SocketAddress& address);

  // Ends the connect in progress (under Mutex_).
  void EndConnecting();

  mutable std::mutex Mutex_;
  std::shared_ptr<IOHandler> Handler_;  // under Mutex_
  Socket* Connecting_ = nullptr;        // under Mutex_: the socket Connect works on
  bool Shut_ = false;                   // under Mutex_: Shutdown was called
  // Under Mutex_, while the handler is made: a second descriptor of the socket (-1: none), and
  // whether Disconnect was called meanwhile.
  bool MakingHandler_ = false;
  int HandlerSpare_ = -1;
  bool HandlerAborted_ = false;
};

}  // namespace ferrowire::net
