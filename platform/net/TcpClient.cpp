#include "platform/net/TcpClient.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <utility>

#include "platform/net/NetErrors.h"
#include "platform/net/Socket.h"

namespace ferrowire::net {
namespace {

using Clock = std::chrono::steady_clock;

std::string StripBrackets(const std::string& host)
{
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

TcpClient::TcpClient() = default;

TcpClient::~TcpClient()
{
  std::shared_ptr<IOHandler> handler;
  {
    std::lock_guard lock(Mutex_);
    handler = std::move(Handler_);
    EndConnecting();
  }
  if (handler) {
    handler->SetOnClosed(nullptr);
    handler->Close();
  }
}

std::unique_ptr<Socket> TcpClient::OpenSocket(const SocketAddress& address)
{
  auto socket = std::make_unique<Socket>(address.Version());
  if (NoDelay) socket->SetNoDelay(true);
  if (LingerSeconds >= 0) socket->SetLinger(true, LingerSeconds);
  if (BoundPortMin != 0 || BoundPortMax != 0) {
    const uint16_t first = BoundPortMin != 0 ? BoundPortMin : BoundPortMax;
    const uint16_t last = BoundPortMax >= first ? BoundPortMax : first;
    for (uint32_t port = first;; ++port) {
      try {
        socket->Bind(SocketAddress::Any(address.Version(), static_cast<uint16_t>(port)));
        break;
      } catch (const BindError&) {
        if (port >= last) throw;
      }
    }
  }
  return socket;
}

void TcpClient::Connect()
{
  if (Connected()) throw NetError(texts::AlreadyConnected);
  const auto start = Clock::now();
  auto left = [&]() -> int {
    if (ConnectTimeoutMs <= 0) return 0;
    const auto spent =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    const auto rest = ConnectTimeoutMs - spent;
    if (rest <= 0) throw ConnectTimeoutError(texts::ConnectTimedOut);
    return static_cast<int>(rest);
  };

  const std::string host = StripBrackets(Host);
  const bool viaProxy = Proxy.Enabled;
  const std::vector<SocketAddress> addresses =
      viaProxy ? ResolveAddresses(StripBrackets(Proxy.Host), Proxy.Port, Version)
               : ResolveAddresses(host, Port, Version);

  std::unique_ptr<Socket> socket;
  for (size_t i = 0; i < addresses.size(); ++i) {
    auto candidate = OpenSocket(addresses[i]);
    {
      std::lock_guard lock(Mutex_);
      if (Shut_) throw ClosedSocket(texts::SocketClosed);
      Connecting_ = candidate.get();
    }
    try {
      candidate->Connect(addresses[i], left());
    } catch (const SocketError&) {
      std::lock_guard lock(Mutex_);
      Connecting_ = nullptr;
      if (i + 1 == addresses.size()) throw;
      continue;
    } catch (...) {
      std::lock_guard lock(Mutex_);
      Connecting_ = nullptr;
      throw;
    }
    socket = std::move(candidate);
    break;
  }

  try {
    if (viaProxy) {
      const int wait = ConnectTimeoutMs > 0 ? left() : (ReadTimeoutMs > 0 ? ReadTimeoutMs : 0);
      NegotiateProxy(*socket, Proxy, host, Port, wait);
    }
    if (SendTimeoutMs > 0) socket->SetSendTimeout(SendTimeoutMs);
    if (KeepAlive.Enabled) socket->SetKeepAlive(true, KeepAlive.TimeMs, KeepAlive.IntervalMs);
  } catch (...) {
    std::lock_guard lock(Mutex_);
    Connecting_ = nullptr;
    throw;
  }

  // A handler factory may wait on the peer (a TLS handshake) with the socket it took over. A
  // second descriptor of the socket, ours alone and closed only under Mutex_, lets Disconnect
  // shut the connection down meanwhile (ending the factory's waits) without ever touching a
  // descriptor number the system may have handed out again. (Out of descriptors, there is none:
  // the factory then ends by its own time-out.)
  int spare = -1;
  if (CreateHandler) socket->UseHandle([&](int fd) { spare = ::fcntl(fd, F_DUPFD_CLOEXEC, 0); });
  {
    std::lock_guard lock(Mutex_);
    const bool aborted = Connecting_ == nullptr || !Connecting_->IsOpen();
    Connecting_ = nullptr;
    if (aborted) {
      if (spare >= 0) ::close(spare);
      throw ClosedSocket(texts::SocketClosed);
    }
    MakingHandler_ = true;
    HandlerAborted_ = false;
    HandlerSpare_ = spare;
  }
  // The factory is over: the second descriptor goes, and the handler made becomes the
  // connection's. False when Disconnect was called meanwhile.
  std::shared_ptr<IOHandler> previous;
  auto handlerMade = [&](const std::shared_ptr<IOHandler>& made) {
    std::lock_guard lock(Mutex_);
    if (HandlerSpare_ >= 0) ::close(HandlerSpare_);
    HandlerSpare_ = -1;
    MakingHandler_ = false;
    if (HandlerAborted_) return false;
    // Under the same lock, so that a Disconnect from now on finds the handler.
    if (made) previous = std::exchange(Handler_, made);
    return true;
  };
  std::shared_ptr<IOHandler> handler;
  try {
    handler = CreateHandler ? CreateHandler(std::move(socket))
                            : std::make_shared<SocketIOHandler>(std::move(socket));
    if (!handler) throw NetError(texts::NoHandler);
  } catch (...) {
    if (!handlerMade(nullptr)) throw ClosedSocket(texts::SocketClosed);
    throw;
  }
  handler->SetReadTimeout(ReadTimeoutMs);
  handler->SetIntercept(Intercept);
  handler->SetOnClosed(OnDisconnected);
  if (!handlerMade(handler)) {
    handler->SetOnClosed(nullptr);
    handler->Close();
    throw ClosedSocket(texts::SocketClosed);
  }
  if (previous) {
    // A connection the peer ended and nobody closed yet.
    previous->SetOnClosed(nullptr);
    previous->Close();
  }
  try {
    if (OnConnected) OnConnected();
  } catch (...) {
    handler->SetOnClosed(nullptr);
    handler->Close();
    throw;
  }
}

bool TcpClient::Connected() const
{
  const auto handler = Handler();
  return handler && handler->Connected();
}

void TcpClient::Disconnect()
{
  std::shared_ptr<IOHandler> handler;
  {
    std::lock_guard lock(Mutex_);
    handler = Handler_;
    EndConnecting();
  }
  if (handler) handler->Close();
}

void TcpClient::Shutdown()
{
  {
    std::lock_guard lock(Mutex_);
    Shut_ = true;
  }
  Disconnect();
}

void TcpClient::EndConnecting()
{
  if (Connecting_ != nullptr) Connecting_->Close();
  if (!MakingHandler_) return;
  HandlerAborted_ = true;
  if (HandlerSpare_ >= 0) ::shutdown(HandlerSpare_, SHUT_RDWR);
}

std::shared_ptr<IOHandler> TcpClient::Handler() const
{
  std::lock_guard lock(Mutex_);
  return Handler_;
}

}  // namespace ferrowire::net
