#include "lib/transport/vxrIndy_IOHandler_IOCP_OpenSSL.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/net/NetErrors.h"

namespace ferrowire {

namespace tlstexts = IdSSLOpenSSLTexts;

namespace {

int64_t SteadyMs()
{
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

TvxrIndy_IOHandler_IOCP_OpenSSL::~TvxrIndy_IOHandler_IOCP_OpenSSL() = default;

void TvxrIndy_IOHandler_IOCP_OpenSSL::SetPassThrough(bool value)
{
  if (value == fPassThrough.load()) return;
  if (value) {
    if (fSSLSocket) {
      std::lock_guard guard(fSSLSocket->Lock());
      fSSLSocket->Shutdown();
      SendPending(true);
    }
    fPassThrough = true;
    return;
  }
  if (!fSSLContext || fSSLSocket) throw EIdOpenSSLError(tlstexts::AssertionFailure);
  fSSLSocket = std::make_unique<TIdSSLSocket>(this);
  fSSLSocket->SetSSLContext(fSSLContext);
  fSSLSocket->Asynchronous = true;
  fSSLSocket->OnSSLAsyncSend = [this](void*, const TBytes& bytes) { Pending_.Append(bytes); };
  fSSLSocket->OnALPNSelect = OnALPNSelect;
  const TIdSSLMode mode = fSSLContext->Mode;
  const bool server = mode == sslmServer || (mode != sslmClient && fIsPeer);
  {
    std::lock_guard guard(fSSLSocket->Lock());
    if (server) {
      fSSLSocket->Accept();
    } else {
      fSSLSocket->Connect();
    }
    FlushPending();
  }
  const int32_t limit = HandshakeTimeOut.load();
  HandshakeDeadline_ = SteadyMs() + (limit > 0 ? limit : 30000);
  fPassThrough = false;
  // Bytes that came before TLS started are the first of the handshake.
  if (!InputIsEmpty()) {
    const TBytes early = ExtractInput();
    Received(early.data(), early.size());
  }
}

bool TvxrIndy_IOHandler_IOCP_OpenSSL::SendPending(bool block)
{
  return Pending_.Send(
      block,
      [this](const uint8_t* data, size_t size) {
        TvxrIndy_IOHandler_IOCP::WriteToSource(data, size);
      },
      [this](const uint8_t* data, size_t size) {
        return TvxrIndy_IOHandler_IOCP::SendNow(data, size);
      });
}

void TvxrIndy_IOHandler_IOCP_OpenSSL::FlushPending()
{
  if (!WriteQueueEnabled()) {
    SendPending(true);
    return;
  }
  // Records behind a queued block go with it when the queue drains.
  if (HeldBack_) return;
  if (!SendPending(false)) WakeSource();
}

void TvxrIndy_IOHandler_IOCP_OpenSSL::SendOwnRecords()
{
  if (!WriteQueueEnabled()) {
    SendPending(true);
    return;
  }
  if (HeldBack_) return;
  int error = 0;
  if (!SendPendingQuietly(error) && error == 0) WakeSource();
}

bool TvxrIndy_IOHandler_IOCP_OpenSSL::SendPendingQuietly(int& error)
{
  error = 0;
  return Pending_.Send(
      false, [](const uint8_t*, size_t) {},
      [this, &error](const uint8_t* data, size_t size) {
        return TvxrIndy_IOHandler_IOCP::SendNowOrFail(data, size, error);
      });
}

bool TvxrIndy_IOHandler_IOCP_OpenSSL::AwaitsHandshake() const
{
  return !fSSLSocket->HandshakeComplete() && fSSLSocket->LastError().empty();
}

void TvxrIndy_IOHandler_IOCP_OpenSSL::SendEarly()
{
  if (Early_.empty() || !fSSLSocket->HandshakeComplete()) return;
  const TBytes early = std::exchange(Early_, {});
  if (fSSLSocket->Send(early.data(), 0, early.size()) <= 0) {
    SendPending(!WriteQueueEnabled());
    RaiseTLSError();
  }
}

void TvxrIndy_IOHandler_IOCP_OpenSSL::Fail(const std::string& text)
{
  {
    std::lock_guard guard(FailureMutex_);
    if (Failure_.empty()) Failure_ = text.empty() ? std::string(tlstexts::ConnectionFailed) : text;
  }
  // The step runs at this completion and raises the failure from its wait (a closed connection
  // would end it without a word).
}

void TvxrIndy_IOHandler_IOCP_OpenSSL::RaiseTLSError()
{
  const std::string text = fSSLSocket->LastError();
  throw EIdOpenSSLAPISSLError(text.empty() ? std::string(tlstexts::ConnectionFailed) : text);
}

void TvxrIndy_IOHandler_IOCP_OpenSSL::Received(const uint8_t* data, size_t size)
{
  if (GetPassThrough() || !fSSLSocket) {
    TvxrIndy_IOHandler_IOCP::Received(data, size);
    return;
  }
  // The ciphertext goes into the session as it is, and the plaintext straight into the input.
  // An intercept that sees received bytes sees them once the session is let go (it may write
  // to this connection): until then they wait in a buffer this thread keeps for its next
  // receives (taken out meanwhile, should the intercept receive on this thread).
  const auto intercept = Intercept();
  const bool direct = !intercept || !intercept->Received;
  constexpr size_t KeptCapacity = 256 * 1024;
  thread_local TBytes kept;
  TBytes buffer;
  if (!direct) {
    buffer = std::move(kept);
    buffer.clear();
  }
  int n = 0;
  bool failed = false;
  try {
    std::lock_guard guard(fSSLSocket->Lock());
    fSSLSocket->Feed(data, size);
    // The handshake's next flight (or an alert) leaves through SendCiphertext. A receive that
    // completes no record yet gives no plaintext: the step posts the next one.
    n = fSSLSocket->RecvInto([&](const uint8_t* plain, size_t count) {
      if (direct) {
        TvxrIndy_IOHandler_IOCP::Received(plain, count);
      } else {
        buffer.insert(buffer.end(), plain, plain + count);
      }
    });
    HandshakeDone_ = fSSLSocket->HandshakeComplete();
    SendEarly();
    SendOwnRecords();
  } catch (const Exception& e) {
    Fail(e.Message);
    failed = true;
  }
  // What was deciphered is input also when sending failed after it: the step reads it first,
  // then meets the failure.
  if (!buffer.empty()) TvxrIndy_IOHandler_IOCP::Received(buffer.data(), buffer.size());
  if (!direct && buffer.capacity() <= KeptCapacity) kept = std::move(buffer);
  if (failed) return;
  if (n < 0) {
    Fail(fSSLSocket->LastError());
  } else if (fSSLSocket->PeerClosed()) {
    SetPeerClosed();
  }
}

bool TvxrIndy_IOHandler_IOCP_OpenSSL::StepFailed()
{
  std::lock_guard guard(FailureMutex_);
  return !Failure_.empty();
}

void TvxrIndy_IOHandler_IOCP_OpenSSL::RaiseFailure()
{
  if (!InputIsEmpty()) return;
  std::string failure;
  {
    std::lock_guard guard(FailureMutex_);
    failure.swap(Failure_);
  }
  if (failure.empty()) return;
  if (!HandshakeDone_) throw EIdOSSLAcceptError(TLSTextWithPeer(failure, PeerIP(), PeerPort()));
  throw EIdOpenSSLAPISSLError(failure);
}

net::IOHandler::WaitResult TvxrIndy_IOHandler_IOCP_OpenSSL::WaitForData(int timeoutMs)
{
  RaiseFailure();
  // A handshake that does not end in time ends the connection; the wait lasts at most until then.
  if (!GetPassThrough() && !HandshakeDone_ && InputIsEmpty()) {
    const int64_t left = HandshakeDeadline_.load() - SteadyMs();
    if (left <= 0) {
      throw net::ReadTimeoutError(
          TLSTextWithPeer(tlstexts::HandshakeTimedOut, PeerIP(), PeerPort()));
    }
    if (timeoutMs < 0 || timeoutMs > left) timeoutMs = static_cast<int>(left);
    const WaitResult result = TvxrIndy_IOHandler_IOCP::WaitForData(timeoutMs);
    // What the wait took from the socket itself may have failed the session.
    if (result != WaitResult::DataReceived) RaiseFailure();
    if (result == WaitResult::TimedOut && !HandshakeDone_ &&
        HandshakeDeadline_.load() <= SteadyMs()) {
      throw net::ReadTimeoutError(
          TLSTextWithPeer(tlstexts::HandshakeTimedOut, PeerIP(), PeerPort()));
    }
    return result;
  }
  const WaitResult result = TvxrIndy_IOHandler_IOCP::WaitForData(timeoutMs);
  if (result != WaitResult::DataReceived) RaiseFailure();
  return result;
}

net::IOHandler::WaitResult TvxrIndy_IOHandler_IOCP_OpenSSL::ReadFromSource(TBytes& chunk,
                                                                           int timeoutMs)
{
  if (GetPassThrough() || !fSSLSocket) {
    return TvxrIndy_IOHandler_IOCP::ReadFromSource(chunk, timeoutMs);
  }
  // A read that waits (a line) takes what the socket has now and decrypts it.
  TBytes buffer;
  const WaitResult result = TvxrIndy_IOHandler_IOCP::ReadFromSource(buffer, timeoutMs);
  if (result != WaitResult::DataReceived) return result;
  int n;
  {
    std::lock_guard guard(fSSLSocket->Lock());
    n = fSSLSocket->Recv(buffer);
    HandshakeDone_ = fSSLSocket->HandshakeComplete();
    SendEarly();
    FlushPending();
  }
  if (n < 0) RaiseTLSError();
  chunk.insert(chunk.end(), buffer.begin(), buffer.end());
  if (n == 0 && fSSLSocket->PeerClosed()) return WaitResult::PeerClosed;
  return n > 0 ? WaitResult::DataReceived : WaitResult::TimedOut;
}

void TvxrIndy_IOHandler_IOCP_OpenSSL::WriteToSource(const uint8_t* data, size_t size)
{
  if (GetPassThrough() || !fSSLSocket) {
    TvxrIndy_IOHandler_IOCP::WriteToSource(data, size);
    return;
  }
  // Under the session's lock: records leave in the order they were made.
  std::lock_guard guard(fSSLSocket->Lock());
  if (AwaitsHandshake()) {
    Early_.insert(Early_.end(), data, data + size);
    return;
  }
  SendEarly();
  // A piece at a time: the ciphertext of a large block is made as the socket takes it.
  for (size_t done = 0; done < size;) {
    const size_t piece = TIdSSLPendingOutput::NextPiece(size - done);
    const int n = fSSLSocket->Send(data + done, 0, piece);
    SendPending(true);
    if (n <= 0) RaiseTLSError();
    done += piece;
  }
}

size_t TvxrIndy_IOHandler_IOCP_OpenSSL::SendNow(const uint8_t* data, size_t size)
{
  if (GetPassThrough() || !fSSLSocket) return TvxrIndy_IOHandler_IOCP::SendNow(data, size);
  std::lock_guard guard(fSSLSocket->Lock());
  // Before the handshake is complete the bytes stay queued.
  if (AwaitsHandshake()) return 0;
  // While the socket takes all, the whole block goes now, as on a plain connection.
  return TIdSSLPendingOutput::SendInPieces(
      data, size, HeldBack_,
      [this](const uint8_t* piece, size_t count) {
        if (fSSLSocket->Send(piece, 0, count) <= 0) {
          SendPending(false);
          RaiseTLSError();
        }
      },
      [this] { return SendPending(false); });
}

int64_t TvxrIndy_IOHandler_IOCP_OpenSSL::SendFileNow(int aHandle, int64_t aOffset, int64_t aMax)
{
  if (GetPassThrough() || !fSSLSocket) {
    return TvxrIndy_IOHandler_IOCP::SendFileNow(aHandle, aOffset, aMax);
  }
  // Read from the file and sent through the session, one write chunk's records at a time
  // (however much the plain file send asks for).
  aMax = std::min<int64_t>(aMax, TvxrIdWorkOpUnitWrite::ChunkSize);
  const bool block = !WriteQueueEnabled();
  std::lock_guard guard(fSSLSocket->Lock());
  const bool early = AwaitsHandshake();
  if (!early) {
    SendEarly();
    if (!SendPending(block)) return 0;
  }
  TBytes chunk(static_cast<size_t>(aMax));
  ssize_t n;
  do {
    n = ::pread(aHandle, chunk.data(), chunk.size(), static_cast<off_t>(aOffset));
  } while (n < 0 && errno == EINTR);
  if (n < 0) throw Exception(std::string("Cannot read the file: ") + std::strerror(errno));
  if (n == 0) throw Exception(net::texts::FileEnded);
  if (early) {
    // Kept with the other writes made before the handshake (the file's writer may hold the
    // write lock that the handshake's completion waits for).
    Early_.insert(Early_.end(), chunk.begin(), chunk.begin() + n);
    return n;
  }
  if (fSSLSocket->Send(chunk.data(), 0, static_cast<size_t>(n)) <= 0) {
    SendPending(false);
    RaiseTLSError();
  }
  SendPending(block);
  return n;
}

bool TvxrIndy_IOHandler_IOCP_OpenSSL::TakesWrites()
{
  if (GetPassThrough() || !fSSLSocket) return true;
  std::lock_guard guard(fSSLSocket->Lock());
  return fSSLSocket->HandshakeComplete() || !fSSLSocket->LastError().empty();
}

bool TvxrIndy_IOHandler_IOCP_OpenSSL::SendHeldOutput()
{
  if (GetPassThrough() || !fSSLSocket) return true;
  std::lock_guard guard(fSSLSocket->Lock());
  return HeldBack_ || SendPending(false);
}

net::IOHandler::SourceEvent TvxrIndy_IOHandler_IOCP_OpenSSL::WaitSource(bool read, bool write,
                                                                        int timeoutMs)
{
  // Records that reading made and the socket did not take go as it becomes writable.
  bool mine = false;
  if (!GetPassThrough() && fSSLSocket) {
    std::lock_guard guard(fSSLSocket->Lock());
    mine = !HeldBack_ && !SendPending(false);
  }
  const SourceEvent event = TvxrIndy_IOHandler_IOCP::WaitSource(read, write || mine, timeoutMs);
  if (event == SourceEvent::Writable && mine && !write) {
    std::lock_guard guard(fSSLSocket->Lock());
    SendPending(false);
    return SourceEvent::Woken;
  }
  return event;
}

void TvxrIndy_IOHandler_IOCP_OpenSSL::CloseSource(bool abortive)
{
  if (!abortive && !GetPassThrough() && fSSLSocket) {
    // One close notification, when no other thread is inside the session; never waited for.
    std::unique_lock guard(fSSLSocket->Lock(), std::try_to_lock);
    if (guard.owns_lock()) {
      try {
        fSSLSocket->Shutdown();
        // A peer that has gone takes nothing: the socket closes all the same.
        int error = 0;
        SendPendingQuietly(error);
      } catch (...) {
        // The socket closes all the same.
      }
    }
  }
  TvxrIndy_IOHandler_IOCP::CloseSource(abortive);
}

std::string TvxrIndy_IOHandler_IOCP_OpenSSL::ALPNProtocol() const
{
  if (!fSSLSocket) return {};
  std::lock_guard guard(fSSLSocket->Lock());
  return fSSLSocket->GetALPNSelected();
}

}  // namespace ferrowire
