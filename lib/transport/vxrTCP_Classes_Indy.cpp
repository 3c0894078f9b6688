/*
 * A connection object over a TvxrTCPLink. Every byte it reads or writes goes through the link's
 * current I/O handler, fetched anew on each call, so a replaced handler is used without rebinding.
 * The address getters fill caches under CacheMutex_ from the handler when they find them empty,
 * and they swallow any error. DisconnectPeer raises OnBeforeDisconnect, marks the object
 * disconnected and empties the buffers. It then either closes the link or reports the link's end.
 */
#include "lib/transport/vxrTCP_Classes_Indy.h"

#include "platform/net/NetErrors.h"

namespace ferrowire {

TvxrTCPConnection_Indy::~TvxrTCPConnection_Indy()
{
  TCPConnection_.reset();
}

void TvxrTCPConnection_Indy::SetTCPConnection(std::shared_ptr<TvxrTCPLink> value)
{
  TCPConnection_ = std::move(value);
  // Priming the peer IP and port here lets the later getters answer from the cache even after the
  // socket is gone.
  if (TCPConnection_) {
    (void)GetIP();
    (void)GetPort();
  }
}

std::shared_ptr<net::IOHandler> TvxrTCPConnection_Indy::Handler() const
{
  return TCPConnection_ ? TCPConnection_->GetIOHandler() : nullptr;
}

bool TvxrTCPConnection_Indy::GetActive()
{
  // Any error while asking the link counts as not active.
  try {
    if (!TCPConnection_ || !Handler()) return false;
    return TCPConnection_->Connected();
  } catch (...) {
    return false;
  }
}

std::string TvxrTCPConnection_Indy::GetIP()
{
  std::lock_guard lock(CacheMutex_);
  // An error leaves the cache empty, so the next call asks the handler again.
  if (IP_.empty()) {
    try {
      if (const auto handler = Handler()) IP_ = handler->PeerIP();
    } catch (...) {
    }
  }
  return IP_;
}

std::string TvxrTCPConnection_Indy::GetLocalIP()
{
  std::lock_guard lock(CacheMutex_);
  if (LocalIP_.empty()) {
    try {
      if (const auto handler = Handler()) LocalIP_ = handler->LocalIP();
    } catch (...) {
    }
  }
  return LocalIP_;
}

int32_t TvxrTCPConnection_Indy::GetLocalPort()
{
  std::lock_guard lock(CacheMutex_);
  // Zero doubles as "not read yet", so a port of 0 from the handler is asked for again on each
  // call.
  if (LocalPort_ == 0) {
    try {
      if (const auto handler = Handler()) LocalPort_ = handler->LocalPort();
    } catch (...) {
    }
  }
  return LocalPort_;
}

int32_t TvxrTCPConnection_Indy::GetPort()
{
  std::lock_guard lock(CacheMutex_);
  if (Port_ == 0) {
    try {
      if (const auto handler = Handler()) Port_ = handler->PeerPort();
    } catch (...) {
    }
  }
  return Port_;
}

TwsIPVersion TvxrTCPConnection_Indy::GetIPVersion()
{
  std::lock_guard lock(CacheMutex_);
  // ipV4 is both the default and a real answer: an IPv4 peer is queried again on each call, while
  // ipV6 is kept once read.
  if (IPVersion_ == ipV4) {
    try {
      if (const auto handler = Handler()) {
        IPVersion_ = handler->Version() == net::IPVersion::IPv6 ? ipV6 : ipV4;
      }
    } catch (...) {
    }
  }
  return IPVersion_;
}

bool TvxrTCPConnection_Indy::HasConnection() const
{
  return TCPConnection_ != nullptr;
}

void TvxrTCPConnection_Indy::DoBeforeDisconnect()
{
  if (OnBeforeDisconnect) OnBeforeDisconnect(this);
}

void TvxrTCPConnection_Indy::ClearReadBuffer()
{
  if (const auto handler = Handler(); handler && !handler->InputIsEmpty()) handler->ClearInput();
}

void TvxrTCPConnection_Indy::DisconnectPeer(bool callOnDisconnectIfClosed)
{
  // The event fires even when there is no link to drop.
  DoBeforeDisconnect();
  const auto handler = Handler();
  if (!TCPConnection_ || !handler) return;
  // The object is marked disconnected before the buffers are discarded, so a read loop checking
  // GetDisconnected stops.
  SetDisconnected(true);
  handler->CancelWriteBuffer();
  handler->ClearInput();
  // A socket that is already closed has nothing left to report its end, so the status is raised
  // directly instead of closing again.
  if (callOnDisconnectIfClosed && !handler->Opened()) {
    TCPConnection_->DoStatus(hsDisconnected, {});
  } else {
    TCPConnection_->Disconnect(false);
  }
}

void TvxrTCPConnection_Indy::DoWriteBytes(const TBytes& bytes)
{
  const auto handler = Handler();
  if (!handler) throw net::ClosedSocket(net::texts::SocketClosed);
  handler->Write(bytes);
  // Counted only after Write returns, so an error leaves SendBytes unchanged.
  SendBytes += static_cast<int64_t>(bytes.size());
}

void TvxrTCPConnection_Indy::DoWriteString(const std::string& text)
{
  const auto handler = Handler();
  if (!handler) throw net::ClosedSocket(net::texts::SocketClosed);
  handler->WriteLine(text);
}

void TvxrTCPConnection_Indy::DoWriteBufferOpen()
{
  if (const auto handler = Handler()) handler->OpenWriteBuffer();
}

void TvxrTCPConnection_Indy::DoWriteBufferFlush()
{
  if (const auto handler = Handler()) handler->FlushWriteBuffer();
}

void TvxrTCPConnection_Indy::DoWriteBufferClose()
{
  if (const auto handler = Handler()) handler->CloseWriteBuffer();
}

void TvxrTCPConnection_Indy::DoReadBytes(TBytes& bytes, size_t count)
{
  const auto handler = Handler();
  if (!handler) return;
  handler->ReadBytes(bytes, count, true);
  // Adds the requested count, which the blocking ReadBytes call has filled by the time it returns.
  RecBytes += static_cast<int64_t>(count);
}

size_t TvxrTCPConnection_Indy::GetReadAvailable() const
{
  const auto handler = Handler();
  return handler ? handler->InputSize() : 0;
}

}  // namespace ferrowire
