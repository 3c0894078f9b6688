#pragma once
// TLS on the completion-port engine. The connection's TLS session runs over memory buffers: the
// engine's receives feed it, its output leaves through the engine's writes, and the handshake
// goes on one step per receive, so no thread waits for a peer during it.

#include <memory>
#include <mutex>
#include <string>

#include "lib/transport/vxrIdSSLOpenSSL.h"
#include "lib/transport/vxrIndy_IOHandler_IOCP.h"

namespace ferrowire {

// The engine that carries TLS connections (the same threads and port as the plain one).
class TvxrIndy_IOCP_Engine_OpenSSL : public TvxrIndy_IOCP_Engine {};

class TvxrIndy_IOHandler_IOCP_OpenSSL : public TvxrIndy_IOHandler_IOCP, public TIdSSLHandlerEvents {
 public:
  // Starts in pass-through mode (plain bytes).
  using TvxrIndy_IOHandler_IOCP::TvxrIndy_IOHandler_IOCP;
  ~TvxrIndy_IOHandler_IOCP_OpenSSL() override;

  void SetSSLContext(std::shared_ptr<TIdSSLContext> context) { fSSLContext = std::move(context); }
  TIdSSLContext* SSLContext() const { return fSSLContext.get(); }
  bool IsPeer() const { return fIsPeer; }
  void SetIsPeer(bool value) { fIsPeer = value; }
  TIdSSLSocket* SSLSocket() const { return fSSLSocket.get(); }

  bool GetPassThrough() const { return fPassThrough.load(); }
  // Off: the session starts (the accepting side when IsPeer) and returns at once; the
  // handshake goes on as the engine's receives come. Bytes received before are its first.
  // On: the close notification is sent and plain bytes follow.
  void SetPassThrough(bool value);

  std::string ALPNProtocol() const override;
  TIdSSLIOHandlerSocketOpenSSL* GetHandlerObject() override { return nullptr; }

  // A failed handshake or record raises its error here, once its plaintext is read.
  WaitResult WaitForData(int timeoutMs) override;
  // Received ciphertext into the session; its plaintext (if any) becomes the input.
  void Received(const uint8_t* data, size_t size) override;

  // The server side's ALPN choice (the server handler's event).
  TALPNSelectEvent OnALPNSelect;
  // The handshake's time from SetPassThrough(false) on, in ms (0: 30 s).
  std::atomic<int32_t> HandshakeTimeOut{0};

 protected:
  WaitResult ReadFromSource(TBytes& chunk, int timeoutMs) override;
  void WriteToSource(const uint8_t* data, size_t size) override;
  void CloseSource(bool abortive) override;
  // Writes leave on the writer's thread (the session keeps the order of its records).
  bool SupportsWriteQueue() const override { return false; }

 private:
  // Ciphertext the session made: out through the engine's write.
  void SendCiphertext(const TBytes& bytes);
  void Fail(const std::string& text);
  [[noreturn]] void RaiseTLSError();

  std::shared_ptr<TIdSSLContext> fSSLContext;
  std::unique_ptr<TIdSSLSocket> fSSLSocket;
  std::atomic<bool> fPassThrough{true};
  bool fIsPeer = false;
  std::atomic<bool> HandshakeDone_{false};
  std::atomic<int64_t> HandshakeDeadline_{0};  // steady-clock ms
  std::mutex FailureMutex_;
  std::string Failure_;  // under FailureMutex_
};

}  // namespace ferrowire
