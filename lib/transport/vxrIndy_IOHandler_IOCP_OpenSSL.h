#pragma once
// TLS on the completion-port engine. The connection's TLS session runs over memory buffers: the
// engine's receives feed it, its output leaves through the engine's writes, and the handshake
// goes on one step per receive, so no thread waits for a peer during it.
//
// Writes follow the write queue as on a plain connection: a block is encrypted under the
// session's lock, 64 KiB at a time, and each piece's records go out as far as the socket takes
// them; the rest waits, in the order the records were made, and the engine sends it when the
// socket takes bytes again. The queue counts plaintext: while records of a piece wait, its last
// byte stays queued, so the queue's bound and stall time hold; the rest of the block (shared
// with other queues) and later blocks are encrypted once those records are out. Blocking writes
// too are encrypted a piece at a time.
//
// Writes may come from other threads before the handshake is complete: the session takes no
// plaintext yet. Queued writes then wait in the queue; blocking writes are kept by the session,
// in their order, and encrypted as the handshake completes, before any later write.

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
  size_t SendNow(const uint8_t* data, size_t size) override;
  int64_t SendFileNow(int aHandle, int64_t aOffset, int64_t aMax) override;
  bool SendHeldOutput() override;
  // Records are made piece by piece: several pieces go together only in pass-through mode.
  bool GathersSends() const override { return GetPassThrough(); }
  bool TakesWrites() override;
  bool StepFailed() override;
  SourceEvent WaitSource(bool read, bool write, int timeoutMs) override;

 private:
  // Sends the waiting ciphertext: blocking through the engine's write, or only what the socket
  // takes now (false: some stays). Session's lock held.
  bool SendPending(bool block);
  // What waits, as far as the socket takes it now, never raising: false when some stays, with
  // the socket's error in error (0: it takes no more now). Session's lock held.
  bool SendPendingQuietly(int& error);
  // After a session step that may have made records: blocking without the queue; with it what
  // the socket takes now, and a wait for room for the rest (session's lock held).
  void FlushPending();
  // As FlushPending for the records the session made of its own while it read or closed (its
  // handshake's next flight, tickets, alerts, its close notification): a socket that refuses
  // them is no failure of the step, since the peer has gone and its receive tells how; they stay
  // unsent (session's lock held).
  void SendOwnRecords();
  // The session takes no plaintext yet: its handshake goes on (session's lock held).
  bool AwaitsHandshake() const;
  // Encrypts the plaintext written before the handshake was complete, once it is (session's lock
  // held); raises the session's error.
  void SendEarly();
  void Fail(const std::string& text);
  // Raises the failure a received record brought, once the plaintext before it is read.
  void RaiseFailure();
  [[noreturn]] void RaiseTLSError();

  std::shared_ptr<TIdSSLContext> fSSLContext;
  std::unique_ptr<TIdSSLSocket> fSSLSocket;
  std::atomic<bool> fPassThrough{true};
  bool fIsPeer = false;
  std::atomic<bool> HandshakeDone_{false};
  std::atomic<int64_t> HandshakeDeadline_{0};  // steady-clock ms
  std::mutex FailureMutex_;
  std::string Failure_;          // under FailureMutex_
  TIdSSLPendingOutput Pending_;  // under the session's lock
  bool HeldBack_ = false;        // SendNow kept one byte queued while ciphertext waits
  TBytes Early_;                 // under the session's lock: blocking writes before the handshake
};

}  // namespace ferrowire
