#pragma once
// The I/O handler over a connected TCP socket.

#include <functional>
#include <memory>

#include "platform/net/IOHandler.h"
#include "platform/net/Socket.h"

namespace ferrowire::net {

class SocketIOHandler : public IOHandler {
 public:
  // Takes the connected socket; its addresses are read now and kept.
  explicit SocketIOHandler(std::unique_ptr<Socket> socket);
  ~SocketIOHandler() override;

  // The socket, for options (send time-out, keep-alive, no-delay ...). Stays valid (closed)
  // after the handler closed.
  Socket* GetSocket() override { return Socket_.get(); }

  std::string PeerIP() const override { return PeerIP_; }
  uint16_t PeerPort() const override { return Peer_.Port(); }
  std::string LocalIP() const override { return LocalIP_; }
  uint16_t LocalPort() const override { return Local_.Port(); }
  IPVersion Version() const override { return Socket_->Version(); }
  const SocketAddress& PeerAddress() const { return Peer_; }
  const SocketAddress& LocalAddress() const { return Local_; }

  // The most one wait moves from the socket into the input buffer.
  static constexpr size_t MaxChunk = 1 << 20;

 protected:
  WaitResult ReadFromSource(TBytes& chunk, int timeoutMs) override;
  void WriteToSource(const uint8_t* data, size_t size) override;
  void CloseSource(bool abortive) override;
  void ShutdownSource() override;
  bool SupportsWriteQueue() const override { return true; }
  size_t WriteToSourceNow(const uint8_t* data, size_t size) override;
  // One vectored send for the pieces (a transport derived from this one, which changes the
  // bytes on their way, sends them piece by piece through its own WriteToSourceNow).
  size_t WriteGatherNow(std::span<const std::span<const uint8_t>> parts) override;
  SourceEvent WaitSource(bool read, bool write, int timeoutMs) override;
  void WakeSource() override { Socket_->Wake(); }
  // Files go from the page cache to the socket (sendfile), only when SendsAsIs.
  bool SupportsFileSend() const override;
  size_t SendFileToSourceNow(int file, int64_t offset, size_t size) override;

 private:
  // Whether the bytes go to the socket as they are: this class itself, not a transport derived
  // from it that changes them on their way (TLS).
  bool SendsAsIs() const;

  const std::unique_ptr<Socket> Socket_;
  const SocketAddress Peer_;
  const SocketAddress Local_;
  // The addresses as text, made once: a server asks for them with every request.
  const std::string PeerIP_;
  const std::string LocalIP_;
};

// Makes the I/O handler of a freshly connected or accepted socket (a transport that encrypts,
// say). The servers and clients make a SocketIOHandler when none is given. It may raise; the
// socket is then gone.
using HandlerFactory = std::function<std::shared_ptr<IOHandler>(std::unique_ptr<Socket> socket)>;

}  // namespace ferrowire::net
