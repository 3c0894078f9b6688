/*
 * Wraps a socket I/O handler with a TLS session from the SChannel engine. While pass-through is
 * set or no session exists, reads, writes and readiness checks go straight to the plain socket.
 * Once StartSSL succeeds, ReadFromSource deciphers, WriteToSource encrypts and CloseSource sends
 * the close notification. The session is a shared_ptr guarded by SessionMutex_ and copied out by
 * Session(), so a read in progress keeps it alive while CloseSource detaches it. Certificate, ALPN
 * list, host, version and timeout must be set before StartSSL, which reads them for the handshake.
 */
#include "lib/transport/vxrSSL_SChannel_Indy.h"

#include "platform/net/NetErrors.h"
#include "platform/net/Uri.h"

namespace ferrowire {

namespace {
// Handshake limit in milliseconds, used when HandshakeTimeout is zero or negative.
constexpr int DefaultHandshakeTimeoutMs = 30000;
}  // namespace

TvxrIdSSLIOHandlerSocketSChannel::TvxrIdSSLIOHandlerSocketSChannel(
    std::unique_ptr<net::Socket> socket, bool passThrough)
    : net::SocketIOHandler(std::move(socket)), PassThrough_(passThrough)
{}

TvxrIdSSLIOHandlerSocketSChannel::~TvxrIdSSLIOHandlerSocketSChannel()
{
  // Close runs before the session reference is dropped, so a non-abortive close can still send the
  // close notification through the session.
  Close();
  std::lock_guard guard(SessionMutex_);
  Session_.reset();
}

std::unique_ptr<TvxrIdSSLIOHandlerSocketSChannel> TvxrIdSSLIOHandlerSocketSChannel::Clone(
    std::unique_ptr<net::Socket> socket) const
{
  // The copy gets the constructor's default, pass-through on, and no session; the caller starts
  // TLS on it.
  auto copy = std::make_unique<TvxrIdSSLIOHandlerSocketSChannel>(std::move(socket));
  copy->ALPNProtocols_ = ALPNProtocols_;
  copy->Certificate_.Assign(Certificate_);
  copy->OnCredentials_ = OnCredentials_;
  copy->CipherList = CipherList;
  copy->TLSVersion = TLSVersion;
  copy->Host = Host;
  copy->URIToCheck = URIToCheck;
  copy->HandshakeTimeout = HandshakeTimeout;
  return copy;
}

std::shared_ptr<TSSLInfo> TvxrIdSSLIOHandlerSocketSChannel::Session() const
{
  std::lock_guard guard(SessionMutex_);
  return Session_;
}

TSSLInfo* TvxrIdSSLIOHandlerSocketSChannel::SSL() const
{
  return Session().get();
}

std::string TvxrIdSSLIOHandlerSocketSChannel::TargetName() const
{
  // A host taken from URIToCheck wins; an empty URIToCheck, or one whose parsed host is empty,
  // falls back to Host.
  if (!URIToCheck.empty()) {
    const net::Uri uri(URIToCheck);
    if (!uri.Host.empty()) return uri.Host;
  }
  return Host;
}

void TvxrIdSSLIOHandlerSocketSChannel::CredentialsRelay(TSSLInfo* /*SSL*/, void* UserData)
{
  // UserData is the handler pointer passed along with the relay by StartSSL or SetOnCredentials; a
  // null pointer or an empty event does nothing.
  auto* handler = static_cast<TvxrIdSSLIOHandlerSocketSChannel*>(UserData);
  if (handler != nullptr && handler->OnCredentials_) handler->OnCredentials_(handler);
}

void TvxrIdSSLIOHandlerSocketSChannel::SetOnCredentials(TCredentialsEvent handler)
{
  OnCredentials_ = std::move(handler);
  // A running session gets the new callback at once; emptying the event clears the relay and its
  // user data together.
  if (auto session = Session()) {
    SetCredentialsCallBack(session.get(), OnCredentials_ ? CredentialsRelay : nullptr,
                           OnCredentials_ ? this : nullptr);
  }
}

void TvxrIdSSLIOHandlerSocketSChannel::StartSSL()
{
  // Returns at once while a session runs, so a second call never starts a second handshake.
  if (PassThrough_.load() || Session()) return;
  // For example, HandshakeTimeout -5 or 0 gives 30000 ms, while 5000 stays 5000.
  const int limit = HandshakeTimeout > 0 ? HandshakeTimeout : DefaultHandshakeTimeoutMs;
  TSChannelConnectResult result;
  TSSLInfo* info = SChannelConnect(
      GetSocket(), Certificate_, TargetName(), CipherList, &ALPNProtocols_, TLSVersion, &result,
      OnCredentials_ ? CredentialsRelay : nullptr, OnCredentials_ ? this : nullptr, limit);
  if (info == nullptr) {
    // The socket is torn down before the error propagates; CertStatus carries the chain-policy
    // status from the connect result.
    net::SocketIOHandler::AbortiveClose();
    throw SChannelError("SChannel initialization error: " + result.LastError, result.CertStatus);
  }
  std::lock_guard guard(SessionMutex_);
  // SChannelClose frees the session when the last holder lets go: this field, or a copy held by a
  // read.
  Session_ = std::shared_ptr<TSSLInfo>(info, SChannelClose);
}

void TvxrIdSSLIOHandlerSocketSChannel::SetPassThrough(bool value)
{
  if (PassThrough_.load() == value) return;
  // The flag changes before StartSSL so that StartSSL does not return early; if the handshake
  // throws, pass-through stays off.
  PassThrough_ = value;
  if (!value && Opened()) StartSSL();
}

bool TvxrIdSSLIOHandlerSocketSChannel::SessionConnected() const
{
  if (PassThrough_.load()) return Connected();
  return Session() != nullptr;
}

bool TvxrIdSSLIOHandlerSocketSChannel::Readable(int ms)
{
  if (PassThrough_.load() || !Session()) {
    net::Socket* socket = GetSocket();
    return socket != nullptr && socket->WaitReadable(ms) == net::Socket::WaitResult::Ready;
  }
  // With a session the read itself waits, through RecvWaitMs, so readiness is reported at once.
  return true;
}

std::string TvxrIdSSLIOHandlerSocketSChannel::GetALPNProtocol() const
{
  auto session = Session();
  return session ? SChannelGetALPN(session.get()) : std::string();
}

TvxrSChannelConnectionInfo* TvxrIdSSLIOHandlerSocketSChannel::GetInfo()
{
  auto session = Session();
  return session ? SChannelGetConnectionInfo(session.get()) : nullptr;
}

net::IOHandler::WaitResult TvxrIdSSLIOHandlerSocketSChannel::ReadFromSource(TBytes& chunk,
                                                                            int timeoutMs)
{
  auto session = Session();
  if (PassThrough_.load() || !session)
    return net::SocketIOHandler::ReadFromSource(chunk, timeoutMs);
  if (!Opened()) return WaitResult::Closed;
  // The engine read waits up to the caller's time-out for the next record.
  session->RecvWaitMs = timeoutMs;
  uint8_t buffer[16384];
  const int n = SChannelRead(session.get(), buffer, sizeof buffer);
  if (n > 0) {
    chunk.insert(chunk.end(), buffer, buffer + n);
    // Whatever else is deciphered already comes along.
    while (session->DataCount - session->DataStart > 0) {
      const int more = SChannelRead(session.get(), buffer, sizeof buffer);
      if (more <= 0) break;
      chunk.insert(chunk.end(), buffer, buffer + more);
    }
    return WaitResult::DataReceived;
  }
  if (!Opened()) return WaitResult::Closed;
  // An interrupted receive, or none within the wait: no data yet.
  if (n == SChannelNoDataYet) return WaitResult::TimedOut;
  // Zero from the engine or an expired context means the peer ended the session, reported as
  // PeerClosed rather than raised.
  if (n == 0 || session->Error == sspi::SEC_I_CONTEXT_EXPIRED) return WaitResult::PeerClosed;
  throw net::SocketError("SChannel: " + session->LastErrorText(), session->Error);
}

void TvxrIdSSLIOHandlerSocketSChannel::WriteToSource(const uint8_t* data, size_t size)
{
  auto session = Session();
  if (PassThrough_.load() || !session) {
    net::SocketIOHandler::WriteToSource(data, size);
    return;
  }
  size_t sent = 0;
  while (sent < size) {
    // 1 << 20 caps each engine call at 1048576 bytes: a 2.5 MiB buffer goes as 1 MiB, 1 MiB and
    // 0.5 MiB, and a shorter return only advances sent by r.
    const int chunk = static_cast<int>(std::min<size_t>(size - sent, 1 << 20));
    const int r = SChannelWrite(session.get(), data + sent, chunk);
    if (r <= 0) {
      // A failure after the socket closed is reported as ClosedSocket; any other failure is
      // reported as SocketError with the engine's text.
      if (!Opened()) throw net::ClosedSocket("Socket closed");
      throw net::SocketError("SChannel: " + session->LastErrorText(), 0);
    }
    sent += static_cast<size_t>(r);
  }
}

void TvxrIdSSLIOHandlerSocketSChannel::CloseSource(bool abortive)
{
  std::shared_ptr<TSSLInfo> session;
  {
    std::lock_guard guard(SessionMutex_);
    // Moving the session out under the lock means later reads and writes find no session and go to
    // the plain socket.
    session = std::move(Session_);
  }
  // The close notification goes before the socket closes; the session is freed by its last
  // user (a read in progress keeps it).
  if (session && !abortive) session->SendCloseNotify();
  net::SocketIOHandler::CloseSource(abortive);
}

}  // namespace ferrowire
