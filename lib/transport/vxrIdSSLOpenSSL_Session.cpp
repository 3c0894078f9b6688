// The TLS session: one OpenSSL session over two memory buffers.

#include <algorithm>
#include <functional>
#include <memory>

#include "lib/transport/vxrIdSSLOpenSSL.h"
#include "platform/net/SocketAddress.h"
#include "platform/rtl/Text.h"

namespace ferrowire {

namespace tlstexts = IdSSLOpenSSLTexts;

namespace {

// Size of the scratch block each SSL_read fills. RecvInto loops, so a larger amount of decrypted
// data reaches the sink in several calls. For example, 40000 plaintext bytes arrive as 16384,
// 16384 and 7232.
constexpr size_t kRecvStep = 16384;

// True for an IPv4 or IPv6 literal. Connect uses it to leave server name indication out for
// addresses, and to choose between the IP check and the host-name check.
bool IsAddressLiteral(const std::string& host)
{
  return net::IsIPv4Literal(host) || net::IsIPv6Literal(host);
}

// Why the peer's certificate was refused, when that is what ended the handshake (OpenSSL's
// "certificate verify failed" first in the queue and a verification result that is not OK);
// empty otherwise.
std::string RefusedCertificateReason(const SSL* ssl)
{
  // If any entry point this needs is not loaded, the result is empty and the caller falls back to
  // the generic handshake error.
  if (ssl == nullptr || OpenSSL.ERR_peek_error == nullptr ||
      OpenSSL.SSL_get_verify_result == nullptr ||
      OpenSSL.X509_verify_cert_error_string == nullptr) {
    return {};
  }
  // Peeks without removing, so the queued error is still there for the RaiseException call that
  // follows in RaiseHandshakeError.
  const unsigned long queued = OpenSSL.ERR_peek_error();
  // The library and reason fields of an error code: 3.x packs the library from bit 23 and the
  // reason in 23 bits, the older generations the library from bit 24 and the reason in 12.
  const bool packed3 = OpenSSLLoadedAPIVersion() == OpenSSLAPI_3_0;
  const unsigned long library = (queued >> (packed3 ? 23 : 24)) & 0xFF;
  const unsigned long reason = queued & (packed3 ? 0x7FFFFFUL : 0xFFFUL);
  if (library != ERR_LIB_SSL || reason != SSL_R_CERTIFICATE_VERIFY_FAILED) return {};
  const long result = OpenSSL.SSL_get_verify_result(ssl);
  if (result == X509_V_OK) return {};
  // A host-name mismatch gets its own text instead of the library's generic verification string.
  if (result == X509_V_ERR_HOSTNAME_MISMATCH) return tlstexts::HostNameMismatch;
  const char* text = OpenSSL.X509_verify_cert_error_string(result);
  return text != nullptr ? std::string(text) : std::string();
}

}  // namespace

// Parent may be null; Connect and DoHandshake check it before asking it for the handler.
TIdSSLSocket::TIdSSLSocket(IIdSSLOpenSSLCallbackHelper* Parent) : fParent(Parent) {}

// The cipher and certificate views are released before SSL_free, while the session they were read
// from still exists.
TIdSSLSocket::~TIdSSLSocket()
{
  fSSLCipher.reset();
  fPeerCert.reset();
  if (fSSL != nullptr) OpenSSL.SSL_free(fSSL);  // frees both buffers with it
}

// Requires that no session exists yet and that the context is ready. Index 0 of the session's
// ex-data points back to this object. FBioIn receives network ciphertext through Feed, and FBioOut
// collects ciphertext for FlushOutput. SSL_set_bio hands both buffers to the session.
void TIdSSLSocket::NewSession()
{
  if (fSSL != nullptr || !fSSLContext || fSSLContext->Context() == nullptr) {
    throw EIdOpenSSLError(tlstexts::AssertionFailure);
  }
  fSSL = OpenSSL.SSL_new(fSSLContext->Context());
  if (fSSL == nullptr) throw EIdOSSLCreatingSessionError(tlstexts::CreatingSessionError);
  if (OpenSSL.SSL_set_ex_data == nullptr || OpenSSL.SSL_set_ex_data(fSSL, 0, this) <= 0) {
    EIdOSSLDataBindingError::RaiseException(fSSL, 0, tlstexts::DataBindingError);
  }
  // These entry points are checked before any buffer exists, so a missing function leaves nothing
  // to free except fSSL, which the destructor releases.
  if (OpenSSL.SSL_set_bio == nullptr || OpenSSL.BIO_read == nullptr ||
      OpenSSL.BIO_write == nullptr) {
    throw EIdOSSLCreatingSessionError(tlstexts::CreatingSessionError);
  }
  FBioIn = OpenSSL.BIO_new(OpenSSL.BIO_s_mem());
  FBioOut = OpenSSL.BIO_new(OpenSSL.BIO_s_mem());
  // If only one buffer was made, it is freed here, because the session owns neither until
  // SSL_set_bio runs.
  if (FBioIn == nullptr || FBioOut == nullptr) {
    if (FBioIn != nullptr) OpenSSL.BIO_free(FBioIn);
    if (FBioOut != nullptr) OpenSSL.BIO_free(FBioOut);
    FBioIn = FBioOut = nullptr;
    throw EIdOSSLCreatingSessionError(tlstexts::CreatingSessionError);
  }
  OpenSSL.SSL_set_bio(fSSL, FBioIn, FBioOut);
}

void TIdSSLSocket::Accept()
{
  std::lock_guard guard(Lock_);
  // fServer must be set before the handshake: DoHandshake uses it to choose SSL_accept or
  // SSL_connect. Accept itself does not start the handshake; the first RecvInto does.
  fServer = true;
  NewSession();
}

void TIdSSLSocket::Connect()
{
  std::lock_guard guard(Lock_);
  fServer = false;
  NewSession();
  // A session made for a clone resumes the session of the handler it was cloned from.
  if (TIdSSLIOHandlerSocketOpenSSL* handler =
          fParent != nullptr ? fParent->GetHandlerObject() : nullptr) {
    TIdSSLSocket* original = handler->SSLSocket();
    // Skips the handler's own socket. The original's lock is taken while this one's is held, and
    // its session is read only if it still has one.
    if (original != nullptr && original != this && OpenSSL.SSL_copy_session_id != nullptr) {
      std::lock_guard originalGuard(original->Lock());
      if (original->GetSSL() != nullptr) OpenSSL.SSL_copy_session_id(fSSL, original->GetSSL());
    }
  }
  // Both the SNI name and the certificate check depend on HostName; a VerifyHost given without
  // HostName is ignored.
  if (!HostName.empty()) {
    // Server name indication carries host names only, never an address.
    if (!IsAddressLiteral(HostName)) SSL_set_tlsext_host_name(fSSL, HostName);
    if (!VerifyHost.empty()) {
      X509_VERIFY_PARAM* param =
          OpenSSL.SSL_get0_param != nullptr ? OpenSSL.SSL_get0_param(fSSL) : nullptr;
      if (param == nullptr || OpenSSL.X509_VERIFY_PARAM_set1_host == nullptr ||
          OpenSSL.X509_VERIFY_PARAM_set1_ip_asc == nullptr) {
        throw EIdOSSLConnectError(tlstexts::HostCheckUnavailable);
      }
      int set;
      if (IsAddressLiteral(VerifyHost)) {
        set = OpenSSL.X509_VERIFY_PARAM_set1_ip_asc(param, VerifyHost.c_str());
      } else {
        if (OpenSSL.X509_VERIFY_PARAM_set_hostflags != nullptr) {
          // If this setter is not available, the library's default host flags apply.
          OpenSSL.X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        }
        set = OpenSSL.X509_VERIFY_PARAM_set1_host(param, VerifyHost.c_str(), VerifyHost.size());
      }
      // Any failure to install the requested check stops the connection before the handshake, so
      // it never proceeds unchecked.
      if (set != 1) throw EIdOSSLConnectError(tlstexts::HostCheckUnavailable);
    }
  }
  // Writes the client's first handshake message and flushes it. The return value is not needed
  // here; the reply arrives through Feed and RecvInto.
  DoHandshake();
}

void TIdSSLSocket::RaiseHandshakeError(int ret)
{
  // The server side reports a plain accept error. The client side first looks for a
  // refused-certificate reason, which is more specific.
  if (fServer) EIdOSSLAcceptError::RaiseException(fSSL, ret, tlstexts::AcceptError);
  const std::string reason = RefusedCertificateReason(fSSL);
  if (!reason.empty()) {
    throw EIdOSSLConnectError(rtl::Format(tlstexts::CertificateRefused, reason.c_str()),
                              SSL_ERROR_SSL, ret);
  }
  EIdOSSLConnectError::RaiseException(fSSL, ret, tlstexts::ConnectError);
}

// Returns true once the handshake has completed and false while it needs more bytes from the peer.
// The first failure is kept in fLastError, and every later call rethrows it without calling
// OpenSSL again.
bool TIdSSLSocket::DoHandshake()
{
  std::lock_guard guard(Lock_);
  if (fHandshakeDone) return true;
  if (fSSL == nullptr) throw EIdOpenSSLError(tlstexts::AssertionFailure);
  if (!fLastError.empty()) throw EIdOpenSSLAPISSLError(fLastError);
  // Clears the queue so that SSL_get_error and the error texts reflect only this call.
  OpenSSL.ERR_clear_error();
  const int ret = fServer ? OpenSSL.SSL_accept(fSSL) : OpenSSL.SSL_connect(fSSL);
  if (ret == 1) {
    fHandshakeDone = true;
    // Sends the last handshake flight, such as the server's Finished message, produced by the
    // successful call.
    FlushOutput();
    if (fParent != nullptr) {
      if (TIdSSLIOHandlerSocketOpenSSL* handler = fParent->GetHandlerObject()) {
        if (TIdSSLCipher* cipher = Cipher()) {
          handler->DoStatusInfo(
              rtl::Format("Cipher: name = %s; description = %s; bits = %d; version = %s; ",
                          cipher->Name().c_str(), cipher->Description().c_str(), cipher->Bits(),
                          cipher->Version().c_str()));
        }
      }
    }
    return true;
  }
  const int error = OpenSSL.SSL_get_error(fSSL, ret);
  // The handshake is waiting for peer bytes. Whatever it wrote meanwhile, such as a ClientHello,
  // must still be sent out.
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
    FlushOutput();
    return false;
  }
  try {
    RaiseHandshakeError(ret);
  } catch (const Exception& e) {
    // After this, Recv and Send return -1 and Shutdown does nothing.
    fLastError = e.Message;
    OpenSSL.ERR_clear_error();
    FlushOutput();  // the alert goes out all the same
    throw;
  }
}

void TIdSSLSocket::Feed(const uint8_t* data, size_t size)
{
  std::lock_guard guard(Lock_);
  if (fSSL == nullptr || size == 0) return;
  // Marks ciphertext that has been fed but not yet decrypted; RecvInto clears the mark.
  fUnread = true;
  while (size > 0) {
    // Each write is capped at 1 GiB so the length fits in an int. For example, 3 GiB of input goes
    // in as three writes.
    const int chunk = static_cast<int>(std::min<size_t>(size, 1 << 30));
    const int written = OpenSSL.BIO_write(FBioIn, data, chunk);
    if (written <= 0) throw EIdOpenSSLError("Connection closed");
    data += written;
    size -= static_cast<size_t>(written);
  }
}

int TIdSSLSocket::Recv(TBytes& ABuffer)
{
  std::lock_guard guard(Lock_);
  if (fSSL == nullptr) {
    ABuffer.clear();
    return -1;
  }
  // ABuffer serves both ways: the ciphertext passed in is fed to the session, and the buffer comes
  // back holding the plaintext. The result is the plaintext count, 0 while the handshake is still
  // running or nothing is complete, or -1 on error.
  Feed(ABuffer.data(), ABuffer.size());
  ABuffer.clear();
  return RecvInto([&ABuffer](const uint8_t* plain, size_t count) {
    ABuffer.insert(ABuffer.end(), plain, plain + count);
  });
}

int TIdSSLSocket::RecvInto(const std::function<void(const uint8_t*, size_t)>& sink)
{
  std::lock_guard guard(Lock_);
  if (fSSL == nullptr) return -1;
  fUnread = false;
  if (!fLastError.empty()) return -1;
  if (!fHandshakeDone) {
    try {
      // Drives the handshake with the bytes fed so far. A return of 0 means it is still in
      // progress; an exception becomes -1, with fLastError already set by DoHandshake.
      if (!DoHandshake()) return 0;
    } catch (const Exception&) {
      return -1;
    }
  }
  // The scratch is this thread's; a sink that reads a session on this thread again (an
  // intercept) takes the bytes before that.
  thread_local std::unique_ptr<uint8_t[]> scratch;
  // The block is left uninitialized; only the bytes SSL_read reports as written are passed to the
  // sink.
  if (!scratch) scratch = std::make_unique_for_overwrite<uint8_t[]>(kRecvStep);
  size_t total = 0;
  // Reads until OpenSSL asks for more input, so every complete record already in FBioIn is
  // decrypted in one call.
  for (;;) {
    const int n = OpenSSL.SSL_read(fSSL, scratch.get(), static_cast<int>(kRecvStep));
    if (n > 0) {
      total += static_cast<size_t>(n);
      sink(scratch.get(), static_cast<size_t>(n));
      continue;
    }
    const int error = OpenSSL.SSL_get_error(fSSL, n);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) break;
    if (error == SSL_ERROR_ZERO_RETURN) {
      // The peer sent a close notification. Bytes decrypted before it are still counted and
      // returned.
      fPeerClosed = true;
      break;
    }
    try {
      // The error is recorded rather than thrown, so plaintext already handed to the sink is not
      // lost.
      EIdOpenSSLAPISSLError::RaiseException(fSSL, n);
    } catch (const Exception& e) {
      fLastError = e.Message;
    }
    OpenSSL.ERR_clear_error();
    break;
  }
  // What reading made (an alert, a reply to a key update) leaves too.
  FlushOutput();
  // If data came before the error, the data count is returned, and the next call returns -1
  // because fLastError is set.
  if (total == 0 && !fLastError.empty()) return -1;
  return static_cast<int>(std::min<size_t>(total, INT32_MAX));
}

int TIdSSLSocket::Send(const uint8_t* ABuffer, size_t AOffset, size_t ALength)
{
  std::lock_guard guard(Lock_);
  if (fSSL == nullptr || !fHandshakeDone || !fLastError.empty()) return -1;
  // After Shutdown, no data may follow the close notification, so Send reports 0.
  if (fShutdownSent) return 0;
  size_t total = 0;
  int result = 0;
  while (total < ALength) {
    const int n = OpenSSL.SSL_write(fSSL, ABuffer + AOffset + total,
                                    static_cast<int>(std::min<size_t>(ALength - total, 1 << 30)));
    if (n > 0) {
      total += static_cast<size_t>(n);
      result = static_cast<int>(std::min<size_t>(total, INT32_MAX));
      continue;
    }
    const int error = OpenSSL.SSL_get_error(fSSL, n);
    if (error == SSL_ERROR_ZERO_RETURN) {
      result = 0;
    } else {
      try {
        EIdOpenSSLAPISSLError::RaiseException(fSSL, n);
      } catch (const Exception& e) {
        fLastError = e.Message;
      }
      OpenSSL.ERR_clear_error();
      // A failure replaces the count of pieces already written with a negative result, and the
      // error is kept in fLastError.
      result = n < 0 ? n : -1;
    }
    break;
  }
  // Only SSL_write's own result tells success: draining the output buffer is never an error.
  FlushOutput();
  return result;
}

// Called with Lock_ held by its callers. It drains FBioOut completely, then hands the bytes to
// OnSSLAsyncSend if one is set, and otherwise appends them to fOutput for TakeOutput.
void TIdSSLSocket::FlushOutput()
{
  TBytes out;
  for (;;) {
    const long pending = BIO_pending(FBioOut);
    if (pending <= 0) break;
    const size_t at = out.size();
    out.resize(at + static_cast<size_t>(pending));
    const int n = OpenSSL.BIO_read(FBioOut, out.data() + at, static_cast<int>(pending));
    // Shrinks the buffer to what BIO_read actually gave, or to its previous size if the read
    // failed.
    out.resize(at + static_cast<size_t>(n > 0 ? n : 0));
    if (n <= 0) break;
  }
  if (out.empty()) return;
  if (OnSSLAsyncSend) {
    OnSSLAsyncSend(this, out);
  } else {
    fOutput.insert(fOutput.end(), out.begin(), out.end());
  }
}

TBytes TIdSSLSocket::TakeOutput()
{
  std::lock_guard guard(Lock_);
  // Leaves fOutput empty, so each byte is handed out exactly once.
  return std::exchange(fOutput, {});
}

void TIdSSLSocket::Shutdown()
{
  std::lock_guard guard(Lock_);
  // Sends at most one close notification, and none after a handshake failure or error.
  if (fSSL == nullptr || !fHandshakeDone || fShutdownSent || !fLastError.empty()) return;
  fShutdownSent = true;
  // One close notification; the peer's answer is not waited for.
  OpenSSL.SSL_shutdown(fSSL);
  OpenSSL.ERR_clear_error();
  FlushOutput();
}

std::string TIdSSLSocket::LastError() const
{
  std::lock_guard guard(Lock_);
  return fLastError;
}

int TIdSSLSocket::GetSSLError(int ARetCode) const
{
  std::lock_guard guard(Lock_);
  return fSSL != nullptr ? OpenSSL.SSL_get_error(fSSL, ARetCode) : SSL_ERROR_SSL;
}

TIdX509* TIdSSLSocket::PeerCert()
{
  std::lock_guard guard(Lock_);
  // Cached after the first successful call. If the peer sent no certificate, this returns null and
  // tries again on the next call.
  if (!fPeerCert && fSSL != nullptr) {
    // Both generations' calls hand out a reference of the caller's own: the view frees it.
    if (X509* cert = OpenSSL.SSL_get_peer_certificate(fSSL)) {
      fPeerCert = std::make_unique<TIdX509>(cert, true);
    }
  }
  return fPeerCert.get();
}

TIdSSLCipher* TIdSSLSocket::Cipher()
{
  std::lock_guard guard(Lock_);
  // Built once per session and reused; DoHandshake calls it for its status line.
  if (!fSSLCipher && fSSL != nullptr) fSSLCipher = std::make_unique<TIdSSLCipher>(fSSL);
  return fSSLCipher.get();
}

TIdSSLByteArray TIdSSLSocket::GetSessionID()
{
  std::lock_guard guard(Lock_);
  if (fSSL == nullptr || OpenSSL.SSL_get_session == nullptr ||
      OpenSSL.SSL_SESSION_get_id == nullptr) {
    return {};
  }
  const SSL_SESSION* session = OpenSSL.SSL_get_session(fSSL);
  if (session == nullptr) return {};
  unsigned int length = 0;
  const unsigned char* id = OpenSSL.SSL_SESSION_get_id(session, &length);
  if (id == nullptr) return {};
  return TIdSSLByteArray(id, id + length);
}

std::string TIdSSLSocket::GetSessionIDAsString()
{
  std::string text;
  // Two lowercase hex digits per byte. For example, bytes 0x0a and 0xff give "0aff"; with no
  // session the result is empty.
  for (uint8_t b : GetSessionID()) text += rtl::Format("%.2x", b);
  return text;
}

std::string TIdSSLSocket::GetALPNSelected() const
{
  std::lock_guard guard(Lock_);
  if (fSSL == nullptr || OpenSSL.SSL_get0_alpn_selected == nullptr) return {};
  const unsigned char* data = nullptr;
  unsigned int length = 0;
  OpenSSL.SSL_get0_alpn_selected(fSSL, &data, &length);
  // When no protocol was negotiated, the result is an empty string.
  if (data == nullptr || length == 0) return {};
  return std::string(reinterpret_cast<const char*>(data), length);
}

std::string TIdSSLSocket::GetSSLVersion() const
{
  std::lock_guard guard(Lock_);
  if (fSSL == nullptr || OpenSSL.SSL_get_version == nullptr) return {};
  const char* version = OpenSSL.SSL_get_version(fSSL);
  return version != nullptr ? version : "";
}

}  // namespace ferrowire
