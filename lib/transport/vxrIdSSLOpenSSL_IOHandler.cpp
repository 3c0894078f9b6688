// The TLS I/O handlers: the handler of one connection over its socket, and the listening
// server's handler that makes one per accepted socket.

#include <algorithm>
#include <chrono>

#include "lib/transport/vxrIdSSLOpenSSL.h"
#include "platform/net/NetErrors.h"
#include "platform/net/Uri.h"
#include "platform/rtl/Text.h"

namespace ferrowire {

namespace tlstexts = IdSSLOpenSSLTexts;

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until deadline (0 when past).
int LeftUntil(Clock::time_point deadline)
{
  // Rounding up keeps a deadline that is not yet reached from reading as 0: with 0.3 ms left this
  // gives 1, so callers see 0 only once the deadline has passed, and a negative remainder is
  // clamped to 0.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// The type and message texts of a status report.
void StatusTexts(SSL* ssl, int where, int ret, std::string& type, std::string& msg)
{
  // Without a session the state text is empty. It is the message for each handshake, connect and
  // accept case below.
  const char* state = ssl != nullptr ? OpenSSL.SSL_state_string_long(ssl) : "";
  // The side's name gets a word from the result code: below 0 is "Error", 0 is "Failed", and above
  // 0 is "Exit". For example, Connect with ret -1 gives "Connect Error".
  const auto byResult = [ret](const char* side) {
    return rtl::Format("%s %s", side, ret < 0 ? "Error" : ret == 0 ? "Failed" : "Exit");
  };
  switch (where) {
    case 0x0010:
      type = "Handshake Start";
      msg = state;
      break;
    case 0x0020:
      type = "Handshake Done";
      msg = state;
      break;
    case 0x1001:
      type = "Connect Loop";
      msg = state;
      break;
    case 0x1002:
      type = byResult("Connect");
      msg = state;
      break;
    case 0x2001:
      type = "Accept Loop";
      msg = state;
      break;
    case 0x2002:
      type = byResult("Accept");
      msg = state;
      break;
    // For these three alert codes the type joins the alert-type text with " Read", " Write" or
    // nothing. For example, 0x4004 gives "<alert type> Read Alert". Only 0x4000 uses the
    // alert-type text as the message; the other two use the alert description.
    case 0x4000:
    case 0x4004:
    case 0x4008: {
      const char* alertType = OpenSSL.SSL_alert_type_string_long(ret);
      const char* suffix = where == 0x4004 ? " Read" : where == 0x4008 ? " Write" : "";
      type = rtl::Format("%s%s Alert", alertType, suffix);
      msg = where == 0x4000 ? alertType : OpenSSL.SSL_alert_desc_string_long(ret);
      break;
    }
    // Any other where value leaves both texts empty, and OnStatusInfoEx still fires with them.
    default:
      type.clear();
      msg.clear();
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Events shared by both handlers

std::string TIdSSLHandlerEvents::AskPassword(bool AIsWrite)
{
  // The extended event is asked first. The plain event is consulted only when that leaves the
  // password empty, so an extended handler that answers with an empty string still falls through.
  // With neither event set the result is empty.
  std::string password;
  DoGetPasswordEx(password, AIsWrite);
  if (password.empty()) DoGetPassword(password);
  return password;
}

// The plain event always gets AStatusStr. The split texts, with their OpenSSL string calls, are
// built only when an extended handler is assigned.
void TIdSSLHandlerEvents::ReportStatus(SSL* AsslSocket, int AWhere, int ARet,
                                       const std::string& AStatusStr)
{
  DoStatusInfo(AStatusStr);
  if (!OnStatusInfoEx) return;
  std::string type;
  std::string msg;
  StatusTexts(AsslSocket, AWhere, ARet, type, msg);
  OnStatusInfoEx(this, AsslSocket, AWhere, ARet, type, msg);
}

bool TIdSSLHandlerEvents::VerifyPeerCertificate(TIdX509* Certificate, bool AOk, int ADepth,
                                                int AError)
{
  return DoVerifyPeer(Certificate, AOk, ADepth, AError);
}

void TIdSSLHandlerEvents::DoStatusInfo(const std::string& AMsg)
{
  if (OnStatusInfo) OnStatusInfo(AMsg);
}

void TIdSSLHandlerEvents::DoGetPassword(std::string& APassword)
{
  if (OnGetPassword) OnGetPassword(APassword);
}

void TIdSSLHandlerEvents::DoGetPasswordEx(std::string& VPassword, bool AIsWrite)
{
  if (OnGetPasswordEx) OnGetPasswordEx(this, VPassword, AIsWrite);
}

bool TIdSSLHandlerEvents::DoVerifyPeer(TIdX509* Certificate, bool AOk, int ADepth, int AError)
{
  // Without a handler the chain's own verdict stands.
  return OnVerifyPeer ? OnVerifyPeer(Certificate, AOk, ADepth, AError) : AOk;
}

// VerifyOn and StatusInfoOn are snapshots of which events are assigned at this moment. An event
// assigned after the context is made is not reflected in these flags.
std::shared_ptr<TIdSSLContext> TIdSSLHandlerEvents::MakeContext(const TIdSSLOptions& options)
{
  auto context = std::make_shared<TIdSSLContext>();
  context->Parent = this;
  context->CopyOptions(options);
  context->VerifyOn = static_cast<bool>(OnVerifyPeer);
  context->StatusInfoOn = OnStatusInfo || OnStatusInfoEx;
  return context;
}

// ---------------------------------------------------------------------------------------------
// Connection handler

TIdSSLIOHandlerSocketOpenSSL::TIdSSLIOHandlerSocketOpenSSL(std::unique_ptr<net::Socket> socket,
                                                           bool passThrough)
    : net::SocketIOHandler(std::move(socket)), fPassThrough(passThrough)
{
  auto options = std::make_shared<TIdSSLOptions_Internal>();
  options->Parent = this;
  fxSSLOptions = std::move(options);
}

TIdSSLIOHandlerSocketOpenSSL::~TIdSSLIOHandlerSocketOpenSSL()
{
  // The session is destroyed in the destructor body, so it goes before this class's other members
  // and the base, while the context and pending output it can reach still exist.
  fSSLSocket.reset();
}

void TIdSSLIOHandlerSocketOpenSSL::InitContext()
{
  // A context already present, such as one handed in by the server handler, is kept, which makes
  // repeated calls harmless. Otherwise a client context is built from this handler's options and
  // ALPN list.
  if (fSSLContext) return;
  auto context = MakeContext(*fxSSLOptions);
  context->ALPNProtocols() = FALPNProtocols;
  context->InitContext(sslCtxClient);
  fSSLContext = std::move(context);
}

void TIdSSLIOHandlerSocketOpenSSL::ConnectAndStartTLS()
{
  // A library that cannot be loaded is tolerated only in pass-through mode. In that case StartSSL
  // returns at once, and the connection stays plain until pass-through is turned off.
  try {
    InitContext();
  } catch (const EIdOSSLCouldNotLoadSSLLibrary&) {
    if (!GetPassThrough()) throw;
  }
  DoBeforeConnect();
  StartSSL();
}

void TIdSSLIOHandlerSocketOpenSSL::StartSSL()
{
  // Returns when TLS is deferred by pass-through, or when a live session already exists, so a
  // second call never starts another handshake.
  if (GetPassThrough() || (fSSLSocket && fSSLSocket->GetSSL() != nullptr)) return;
  // Reached when context creation failed under pass-through and pass-through was later cleared.
  if (!fSSLContext) throw EIdOSSLCouldNotLoadSSLLibrary(tlstexts::CouldNotLoadSSLLibrary);
  try {
    DoOpenTLSSession();
  } catch (...) {
    Close();  // what the handshake made (an alert) leaves before the end
    throw;
  }
}

void TIdSSLIOHandlerSocketOpenSSL::DoBeforeConnect()
{
  if (OnBeforeConnect) OnBeforeConnect(this);
}

void TIdSSLIOHandlerSocketOpenSSL::SetPassThrough(bool value)
{
  // Setting the current value again does nothing.
  if (value == fPassThrough.load()) return;
  // Turning pass-through on with a session sends its close notification, flushed with blocking
  // writes. This happens inside both the handler's critical section and the session lock, so no
  // read or write interleaves with it. Later traffic is plain.
  if (value) {
    if (fSSLSocket) {
      DoEnterCS();
      try {
        std::lock_guard guard(fSSLSocket->Lock());
        fSSLSocket->Shutdown();
        SendPending(true);
      } catch (...) {
        DoLeaveCS();
        throw;
      }
      DoLeaveCS();
    }
    fPassThrough = true;
    return;
  }
  // The flag must be cleared before StartSSL, which returns early while pass-through is set.
  // Clearing it starts the handshake.
  fPassThrough = false;
  StartSSL();
}

void TIdSSLIOHandlerSocketOpenSSL::DoOpenTLSSession()
{
  // A clone comes with its session (answering to the handler it was cloned from).
  if (!fSSLSocket) {
    // The session is built outside the lock and published under SessionMade_. CloseSource, reading
    // fSSLSocket under the same mutex from another thread, therefore sees either nothing or a
    // complete object.
    auto made = std::make_unique<TIdSSLSocket>(this);
    std::lock_guard published(SessionMade_);
    fSSLSocket = std::move(made);
  }
  const TIdSSLMode mode = fSSLContext->Mode;
  // The server role is taken for sslmServer, or for any mode but sslmClient on a peer handler. For
  // example, sslmBoth with fIsPeer false connects as a client.
  const bool server = mode == sslmServer || (mode != sslmClient && fIsPeer);
  // One deadline covers the whole handshake, not each read: ReadTimeout when positive, otherwise
  // 30000 ms.
  const auto deadline =
      Clock::now() + std::chrono::milliseconds(ReadTimeout() > 0 ? ReadTimeout() : 30000);
  {
    // Set up under its lock: a close from another thread does not shut it down half made.
    std::lock_guard guard(fSSLSocket->Lock());
    // A session that already has an SSL object or a context is not set up twice.
    if (fSSLSocket->GetSSL() != nullptr || fSSLSocket->SSLContext() != nullptr)
      throw EIdOpenSSLError(tlstexts::AssertionFailure);
    fSSLSocket->SetSSLContext(fSSLContext);
    // Ciphertext the session produces is collected in Pending_. This is why each session call
    // below is followed by SendPending, which writes it to the socket.
    fSSLSocket->OnSSLAsyncSend = [this](void*, const TBytes& bytes) { Pending_.Append(bytes); };
    fSSLSocket->OnALPNSelect = OnALPNSelect;
    if (server) {
      fSSLSocket->HostName.clear();
      fSSLSocket->Accept();
    } else {
      // The name sent and checked is the target's, never a proxy's.
      std::string name = Host;
      // The host of URIToCheck replaces Host; a URI with an empty host keeps Host.
      if (!URIToCheck.empty()) {
        const net::Uri uri(URIToCheck);
        if (!uri.Host.empty()) name = uri.Host;
      }
      fSSLSocket->HostName = name;
      // The name is checked only when CheckHostName is set and the verify mode includes the peer
      // bit.
      if (CheckHostName && (fSSLContext->VerifyMode & SSLVerifyBit(sslvrfPeer)) != 0) {
        fSSLSocket->VerifyHost = name;
      }
      try {
        fSSLSocket->Connect();
      } catch (...) {
        // Whatever Connect produced before failing is still flushed before the error goes up.
        SendPending(true);
        throw;
      }
    }
    // The first handshake message leaves before any waiting for the peer.
    SendPending(true);
  }
  // Each handshake step and its flush run under the session lock. Waiting for input happens
  // outside the lock, so another thread can close meanwhile.
  for (;;) {
    {
      std::lock_guard guard(fSSLSocket->Lock());
      bool done;
      try {
        done = fSSLSocket->DoHandshake();
      } catch (...) {
        try {
          SendPending(true);
        } catch (...) {
          // The handshake's own failure is the one reported.
        }
        throw;
      }
      SendPending(true);
      if (done) break;
    }
    const int left = LeftUntil(deadline);
    // With no time left, no wait is attempted.
    if (left == 0) throw net::ReadTimeoutError(tlstexts::HandshakeTimedOut);
    switch (FeedHandshake(left)) {
      case WaitResult::DataReceived:
        break;
      case WaitResult::TimedOut:
      case WaitResult::Pending:
        throw net::ReadTimeoutError(tlstexts::HandshakeTimedOut);
      case WaitResult::PeerClosed:
        // A peer closing mid-handshake is reported as an accept or connect error according to the
        // role.
        if (server) throw EIdOSSLAcceptError(tlstexts::PeerClosedHandshake);
        throw EIdOSSLConnectError(tlstexts::PeerClosedHandshake);
      case WaitResult::Closed:
        throw net::ClosedSocket(tlstexts::PeerClosedHandshake);
    }
  }
  // From here on, reads and writes go through the session.
  fPassThrough = false;
}

// Waits for the socket to be readable, receives once, and feeds what came to the session,
// returning after the first non-empty chunk. A negative count waits again until the deadline.
net::IOHandler::WaitResult TIdSSLIOHandlerSocketOpenSSL::FeedHandshake(int timeoutMs)
{
  // Handshake messages are small: a buffer on the stack spares a new connection thread the
  // fresh heap pages of a full-size read.
  uint8_t buffer[4096];
  net::Socket& socket = *GetSocket();
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    switch (socket.WaitReadable(LeftUntil(deadline))) {
      case net::Socket::WaitResult::Closed:
        return WaitResult::Closed;
      case net::Socket::WaitResult::TimedOut:
        return WaitResult::TimedOut;
      case net::Socket::WaitResult::Ready:
        break;
    }
    ssize_t n;
    try {
      n = socket.ReceiveNow(buffer, sizeof(buffer));
    } catch (const net::ClosedSocket&) {
      return WaitResult::Closed;
    }
    if (n > 0) {
      fSSLSocket->Feed(buffer, static_cast<size_t>(n));
      return WaitResult::DataReceived;
    }
    if (n == 0) return WaitResult::PeerClosed;
    if (LeftUntil(deadline) == 0) return WaitResult::TimedOut;
  }
}

void TIdSSLPendingOutput::Append(const TBytes& bytes)
{
  // When Head_ has reached the end nothing is left unsent, so the buffer is emptied before new
  // bytes are added and sent bytes do not pile up.
  if (Head_ == Bytes_.size()) Reset();
  Bytes_.insert(Bytes_.end(), bytes.begin(), bytes.end());
}

void TIdSSLPendingOutput::Reset()
{
  // Room for a few records stays; the memory of a large block goes with it.
  constexpr size_t kKeptCapacity = 4096;
  // For example, a capacity of 65536 is released entirely, while a capacity of 2048 is only
  // cleared and kept.
  if (Bytes_.capacity() > kKeptCapacity) {
    TBytes().swap(Bytes_);
  } else {
    Bytes_.clear();
  }
  Head_ = 0;
}

bool TIdSSLIOHandlerSocketOpenSSL::SendPending(bool block)
{
  // A blocking flush uses the base's blocking writer, and a non-blocking one uses
  // WriteToSourceNow, which may take only part. Both are the base versions, so ciphertext is never
  // encrypted again by this class's overrides. Callers treat true as everything sent.
  return Pending_.Send(
      block,
      [this](const uint8_t* data, size_t size) { net::SocketIOHandler::WriteToSource(data, size); },
      [this](const uint8_t* data, size_t size) {
        return net::SocketIOHandler::WriteToSourceNow(data, size);
      });
}

void TIdSSLIOHandlerSocketOpenSSL::RaiseTLSError()
{
  // The session's last error text is used, falling back to a generic connection-failed text when
  // it is empty.
  const std::string text = fSSLSocket->LastError();
  throw EIdOpenSSLAPISSLError(text.empty() ? std::string(tlstexts::ConnectionFailed) : text);
}

net::IOHandler::WaitResult TIdSSLIOHandlerSocketOpenSSL::ReadFromSource(TBytes& chunk,
                                                                        int timeoutMs)
{
  if (GetPassThrough() || !fSSLSocket) {
    return net::SocketIOHandler::ReadFromSource(chunk, timeoutMs);
  }
  // A negative timeout means no limit (NoLimit is passed to the base), and the deadline is then
  // unused.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  // The first pass gives the session no new bytes, so already-decrypted or buffered records are
  // returned without touching the socket.
  bool first = true;  // first what is buffered already, then the socket
  for (;;) {
    TBytes buffer;
    if (!first) {
      const int wait = timeoutMs < 0 ? NoLimit : LeftUntil(deadline);
      const WaitResult result = net::SocketIOHandler::ReadFromSource(buffer, wait);
      if (result != WaitResult::DataReceived) return result;
    }
    int n;
    DoEnterCS();
    try {
      std::lock_guard guard(fSSLSocket->Lock());
      n = fSSLSocket->Recv(buffer);
      // Ciphertext that reading produced is flushed with blocking writes when there is no write
      // queue or output is held back. Otherwise it is flushed without blocking, and WaitSource
      // sends the rest once the socket is writable.
      SendPending(!WriteQueueEnabled() || HeldBack_);
    } catch (...) {
      DoLeaveCS();
      throw;
    }
    DoLeaveCS();
    if (n < 0) RaiseTLSError();
    if (n > 0) {
      chunk.insert(chunk.end(), buffer.begin(), buffer.end());
      return WaitResult::DataReceived;
    }
    // Zero bytes with the peer's close notification seen ends the read. Zero bytes without it (a
    // partial record) loops for more input.
    if (fSSLSocket->PeerClosed()) return WaitResult::PeerClosed;
    // Only passes that read from the socket can time out. For example, with timeoutMs 0 the second
    // pass waits 0 ms, and a partial record then returns TimedOut.
    if (!first && timeoutMs >= 0 && LeftUntil(deadline) == 0) return WaitResult::TimedOut;
    first = false;
  }
}

void TIdSSLIOHandlerSocketOpenSSL::WriteToSource(const uint8_t* data, size_t size)
{
  if (GetPassThrough() || !fSSLSocket) {
    net::SocketIOHandler::WriteToSource(data, size);
    return;
  }
  DoEnterCS();
  try {
    std::lock_guard guard(fSSLSocket->Lock());
    // The flush comes before the error check, so whatever a failed send produced still reaches the
    // peer.
    const int n = fSSLSocket->Send(data, 0, size);
    SendPending(true);
    if (n <= 0) RaiseTLSError();
  } catch (...) {
    DoLeaveCS();
    throw;
  }
  DoLeaveCS();
}

size_t TIdSSLIOHandlerSocketOpenSSL::WriteToSourceNow(const uint8_t* data, size_t size)
{
  if (GetPassThrough() || !fSSLSocket) return net::SocketIOHandler::WriteToSourceNow(data, size);
  // The queue of the base counts plaintext. While ciphertext of a block waits for the socket,
  // the block's last byte stays in that queue, so the queue is never empty while anything
  // waits; it is taken (never encrypted again) once the ciphertext has left.
  DoEnterCS();
  size_t taken = 0;
  try {
    std::lock_guard guard(fSSLSocket->Lock());
    // While the socket takes all, a large block goes out in this call, without waiting in the
    // base's queue.
    taken = TIdSSLPendingOutput::SendInPieces(
        data, size, HeldBack_,
        [this](const uint8_t* piece, size_t count) {
          // A piece the session refuses flushes what it has without blocking, then raises the
          // session's error.
          if (fSSLSocket->Send(piece, 0, count) <= 0) {
            SendPending(false);
            RaiseTLSError();
          }
        },
        [this] { return SendPending(false); });
  } catch (...) {
    DoLeaveCS();
    throw;
  }
  DoLeaveCS();
  return taken;
}

net::IOHandler::SourceEvent TIdSSLIOHandlerSocketOpenSSL::WaitSource(bool read, bool write,
                                                                     int timeoutMs)
{
  // Ciphertext that reading made and the socket did not take is sent as it becomes writable.
  bool mine = false;
  if (!GetPassThrough() && fSSLSocket) {
    // Records that came with the end of the handshake are there to read without the socket.
    if (read && fSSLSocket->HasUnreadInput()) return SourceEvent::Readable;
    std::lock_guard guard(fSSLSocket->Lock());
    // Writability is also waited for when ciphertext remains and output is not held back.
    mine = !HeldBack_ && !SendPending(false);
  }
  const SourceEvent event = net::SocketIOHandler::WaitSource(read, write || mine, timeoutMs);
  // Writability the caller did not ask for is consumed here by a flush. It is reported as Woken,
  // not Writable, so the caller only re-checks.
  if (event == SourceEvent::Writable && mine && !write) {
    std::lock_guard guard(fSSLSocket->Lock());
    SendPending(false);
    return SourceEvent::Woken;
  }
  return event;
}

void TIdSSLIOHandlerSocketOpenSSL::CloseSource(bool abortive)
{
  TIdSSLSocket* session = nullptr;
  // An abortive close, or a plain connection, sends no close notification.
  if (!abortive && !GetPassThrough()) {
    // Read under the same mutex that publishes the session, so a session still being created is
    // never used.
    std::lock_guard published(SessionMade_);
    session = fSSLSocket.get();
  }
  if (session != nullptr) {
    // One close notification, when no other thread is inside the session; never waited for.
    std::unique_lock guard(session->Lock(), std::try_to_lock);
    // If another thread holds the session, for example mid-handshake, the notification is skipped
    // rather than waited for.
    if (guard.owns_lock()) {
      try {
        session->Shutdown();
        SendPending(false);
      } catch (...) {
        // The socket closes all the same.
      }
    }
  }
  // The socket is closed whatever happened above.
  net::SocketIOHandler::CloseSource(abortive);
}

std::unique_ptr<TIdSSLIOHandlerSocketOpenSSL> TIdSSLIOHandlerSocketOpenSSL::Clone(
    std::unique_ptr<net::Socket> socket)
{
  // The status, plain password and verify events forward to this handler's Do methods, so the
  // clone relies on this handler staying alive. The session is made with this handler as owner, so
  // DoOpenTLSSession uses it instead of making one.
  auto clone = std::make_unique<TIdSSLIOHandlerSocketOpenSSL>(std::move(socket));
  clone->SSLOptions().Assign(SSLOptions());
  clone->OnStatusInfo = [this](const std::string& message) { DoStatusInfo(message); };
  clone->OnGetPassword = [this](std::string& password) { DoGetPassword(password); };
  clone->OnGetPasswordEx = OnGetPasswordEx;
  clone->OnVerifyPeer = [this](TIdX509* certificate, bool ok, int depth, int error) {
    return DoVerifyPeer(certificate, ok, depth, error);
  };
  clone->fSSLSocket = std::make_unique<TIdSSLSocket>(this);
  return clone;
}

std::string TIdSSLIOHandlerSocketOpenSSL::GetALPNProtocol() const
{
  // Empty until a session exists.
  return fSSLSocket ? fSSLSocket->GetALPNSelected() : std::string();
}

std::string TIdSSLIOHandlerSocketOpenSSL::GetSSLVersion() const
{
  return fSSLSocket ? fSSLSocket->GetSSLVersion() : std::string();
}

// ---------------------------------------------------------------------------------------------
// Server handler

TIdServerIOHandlerSSLOpenSSL::TIdServerIOHandlerSSLOpenSSL()
    : fxSSLOptions(std::make_shared<TIdSSLOptions_Internal>())
{
  fxSSLOptions->Parent = this;
}

TIdServerIOHandlerSSLOpenSSL::~TIdServerIOHandlerSSLOpenSSL() = default;

void TIdServerIOHandlerSSLOpenSSL::Init()
{
  // Guarded by InitMutex_, which Accept and Shutdown also take. Calling Init again without
  // Shutdown in between is an error.
  std::lock_guard guard(InitMutex_);
  if (fSSLContext) throw EIdOpenSSLError(tlstexts::AssertionFailure);
  auto context = MakeContext(*fxSSLOptions);
  context->ALPNProtocols() = FALPNProtocols;
  context->InitContext(sslCtxServer);
  fSSLContext = std::move(context);
}

std::unique_ptr<TIdSSLIOHandlerSocketOpenSSL> TIdServerIOHandlerSSLOpenSSL::MakeClientIOHandler(
    std::unique_ptr<net::Socket> socket)
{
  auto handler = std::make_unique<TIdSSLIOHandlerSocketOpenSSL>(std::move(socket));
  // The options are copied, not shared, so later changes on the server do not reach this handler.
  // No context is set, so the handler builds its own on InitContext.
  handler->SSLOptions().Assign(*fxSSLOptions);
  // Copies of the password events, so that the handler never reaches back into a server
  // handler that may go first.
  handler->OnGetPassword = OnGetPassword;
  handler->OnGetPasswordEx = OnGetPasswordEx;
  return handler;
}

std::unique_ptr<TIdSSLIOHandlerSocketOpenSSL> TIdServerIOHandlerSSLOpenSSL::MakeFTPSvrPort(
    std::unique_ptr<net::Socket> socket)
{
  // The server's context, read under the mutex, is handed over and is empty when Init has not run
  // or after Shutdown.
  auto handler = MakeFTPSvrPasv(std::move(socket));
  std::lock_guard guard(InitMutex_);
  handler->SetSSLContext(fSSLContext);
  return handler;
}

std::unique_ptr<TIdSSLIOHandlerSocketOpenSSL> TIdServerIOHandlerSSLOpenSSL::MakeFTPSvrPasv(
    std::unique_ptr<net::Socket> socket)
{
  auto handler = MakeClientIOHandler(std::move(socket));
  handler->SetIsPeer(true);
  // sslmBoth with the peer flag set makes DoOpenTLSSession take the server role.
  handler->SSLOptions().Mode = sslmBoth;
  return handler;
}

std::shared_ptr<TIdSSLIOHandlerSocketOpenSSL> TIdServerIOHandlerSSLOpenSSL::Accept(
    std::unique_ptr<net::Socket> socket)
{
  std::shared_ptr<TIdSSLContext> context;
  {
    std::lock_guard guard(InitMutex_);
    // The context is copied under the mutex, so a concurrent Shutdown cannot drop it mid-use. The
    // shared pointer keeps it alive for this handler afterwards.
    context = fSSLContext;
  }
  if (!context) throw EIdOpenSSLError(tlstexts::AssertionFailure);
  auto handler = std::make_shared<TIdSSLIOHandlerSocketOpenSSL>(std::move(socket));
  // Unlike MakeClientIOHandler, the server's own options object is passed rather than a copy.
  handler->ShareSSLOptions(fxSSLOptions);
  handler->SetIsPeer(true);
  handler->SetSSLContext(std::move(context));
  // The connection answers OpenSSL's callbacks with the server handler's events, so that it
  // never reaches back into a server handler that may go first.
  handler->OnStatusInfo = OnStatusInfo;
  handler->OnStatusInfoEx = OnStatusInfoEx;
  handler->OnGetPassword = OnGetPassword;
  handler->OnGetPasswordEx = OnGetPasswordEx;
  handler->OnVerifyPeer = OnVerifyPeer;
  handler->OnALPNSelect = OnALPNSelect;
  return handler;
}

void TIdServerIOHandlerSSLOpenSSL::Shutdown()
{
  std::lock_guard guard(InitMutex_);
  // Handlers already accepted keep their own reference. Later Accept calls fail until Init runs
  // again.
  fSSLContext.reset();
}

}  // namespace ferrowire
