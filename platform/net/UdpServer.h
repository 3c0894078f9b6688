#pragma once
// A UDP server: one datagram socket per binding (a local address and port), each with a
// receive thread of its own that hands every datagram, with its sender, to OnRead, and every
// failed receive to OnException. Bindings may be added and removed while the server runs.
//
// Threads. OnRead and OnException run on the binding's receive thread; a handler may send from
// any binding, add bindings, or remove bindings other than its own (removing its own binding
// from its handler stops the thread after the handler returns). Stop closes every socket (a
// waiting receive ends at once) and joins every receive thread; it is never called from a
// handler. The server joins its threads before it goes.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/SocketAddress.h"
#include "platform/net/TcpServer.h"
#include "platform/net/UdpSocket.h"
#include "platform/rtl/Types.h"

namespace ferrowire::net {

class UdpServer;

// One bound socket of a UDP server.
class UdpServerBinding {
 public:
  UdpServerBinding(std::string ip, uint16_t port, IPVersion version, std::string name);
  ~UdpServerBinding();
  UdpServerBinding(const UdpServerBinding&) = delete;
  UdpServerBinding& operator=(const UdpServerBinding&) = delete;

  // The address and port asked for (the port may be 0 for an ephemeral one).
  const std::string IP;
  const uint16_t Port;
  const IPVersion Version;
  // The receive thread's name: Name + " Listener #" + port.
  const std::string Name;

  // The address and port the socket is bound to (empty before it opened).
  SocketAddress LocalAddress() const { return Socket_.LocalAddress(); }
  // Sends one datagram from this binding. Raises SocketError.
  void SendTo(const SocketAddress& to, const uint8_t* data, size_t size);
  void SendTo(const SocketAddress& to, const TBytes& bytes)
  {
    SendTo(to, bytes.data(), bytes.size());
  }
  // True on this binding's receive thread.
  bool IsReceiveThread() const;

 private:
  friend class UdpServer;
  UdpSocket Socket_;
  std::thread Thread_;
  std::atomic<std::thread::id> ThreadId_{};  // set before the thread runs its loop
};

using UdpServerBindingPtr = std::shared_ptr<UdpServerBinding>;

class UdpServer {
 public:
  UdpServer();
  // Stops (joining every receive thread).
  virtual ~UdpServer();
  UdpServer(const UdpServer&) = delete;
  UdpServer& operator=(const UdpServer&) = delete;

  // The bindings Start opens; an empty list means one binding on every address with
  // DefaultPort in DefaultVersion's family. Start adds that binding to the list.
  std::vector<SocketBinding> Bindings;
  uint16_t DefaultPort = 0;
  IPVersion DefaultVersion = IPVersion::IPv4;
  // The name the receive threads carry.
  std::string Name = "UDPServer";
  // The largest datagram read whole; a longer one is cut to this size.
  size_t BufferSize = 65536;

  // Opens and binds every binding, then starts their receive threads. A binding that cannot be
  // opened (an address in use, an address not on this host) raises BindError or SocketError
  // and leaves the server stopped with nothing open.
  void Start();
  // Closes every socket and joins every receive thread; the bindings stay in Bindings.
  void Stop();
  bool Active() const;

  // While running: the open binding of that address and port, else a new one opened and
  // started (raising like Start when it cannot be opened). While stopped: the binding is
  // added to Bindings (when not there yet) and null is returned.
  UdpServerBindingPtr AddBinding(const std::string& aIP, uint16_t aPort);
  // Every open binding of that address and port is closed (its thread joined, unless it is the
  // caller) and taken out, and so is its entry in Bindings; true when one was found.
  bool RemoveBinding(const std::string& aIP, uint16_t aPort);
  // The open binding of that address and port (asked for, or bound when 0 was asked for),
  // searched from the last to the first; null when none.
  UdpServerBindingPtr GetBinding(const std::string& aIP, uint16_t aPort) const;
  // The binding of the calling receive thread; on other threads the first open binding; null
  // when none is open.
  UdpServerBindingPtr CurrentBinding() const;
  std::vector<UdpServerBindingPtr> OpenBindings() const;

  // Assign before Start.
  std::function<void(UdpServerBinding& aBinding, const TBytes& aData, const SocketAddress& aPeer)>
      OnRead;
  std::function<void(UdpServerBinding& aBinding, const std::string& aMessage,
                     const std::string& aClassName)>
      OnException;

 private:
  UdpServerBindingPtr Open(const SocketBinding& aBinding);
  void Launch(const UdpServerBindingPtr& aBinding);
  void Receive(UdpServerBinding& aBinding);
  static void Close(UdpServerBinding& aBinding);

  mutable std::mutex Lock_;  // Open_, Active_; never held while joining or in a handler
  std::vector<UdpServerBindingPtr> Open_;
  bool Active_ = false;
  // Serialises Start, Stop, AddBinding and RemoveBinding.
  std::recursive_mutex ChangeLock_;
};

}  // namespace ferrowire::net
