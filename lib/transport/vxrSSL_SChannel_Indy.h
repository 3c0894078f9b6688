#pragma once
// The TLS I/O handler on the system-provider engine (vxrSSL_SChannel) and its exception. A
// client that chooses iohSChannel makes one per connected socket: in pass-through mode the
// bytes go in clear (a proxy's negotiation); StartSSL (or the connect step) runs the handshake on
// the connected socket, and from then on writes are encrypted and reads deciphered.
//
// The session's reader is the handler's reading thread; writers may be any thread (the engine
// serialises them). Close sends the close notification, then closes the socket.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "lib/transport/vxrSSL_SChannel.h"
#include "platform/net/SocketIOHandler.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/StringList.h"

namespace ferrowire {

// A failed TLS start; CertStatus is the chain-policy error (0 when none).
class SChannelError : public Exception {
 public:
  SChannelError(std::string AMsg, uint32_t AStatus)
      : Exception(std::move(AMsg)), CertStatus(AStatus)
  {}
  FERROWIRE_EXCEPTION_MEMBERS(SChannelError)

  uint32_t CertStatus;
};

class TvxrIdSSLIOHandlerSocketSChannel;
using TCredentialsEvent = std::function<void(TvxrIdSSLIOHandlerSocketSChannel* Sender)>;

class TvxrIdSSLIOHandlerSocketSChannel : public net::SocketIOHandler {
 public:
  explicit TvxrIdSSLIOHandlerSocketSChannel(std::unique_ptr<net::Socket> socket,
                                            bool passThrough = true);
  ~TvxrIdSSLIOHandlerSocketSChannel() override;

  // A handler over another socket with this one's settings (verification included).
  std::unique_ptr<TvxrIdSSLIOHandlerSocketSChannel> Clone(
      std::unique_ptr<net::Socket> socket) const;

  // The client-connect step on the connected socket: TLS unless in pass-through mode.
  void ConnectAndStartTLS() { StartSSL(); }
  // Starts the session unless in pass-through mode (or one runs); raises SChannelError.
  void StartSSL();
  bool GetPassThrough() const { return PassThrough_.load(); }
  // Off starts the session (raising its failure, the handler closed).
  void SetPassThrough(bool value);
  // In pass-through mode the socket's state; otherwise whether a session runs.
  bool SessionConnected() const;
  // Bytes can be read: in pass-through mode or without a session, the socket's readiness within
  // ms; with a session always true (the read itself waits).
  bool Readable(int ms);

  std::string GetALPNProtocol() const;
  std::string ALPNProtocol() const override { return GetALPNProtocol(); }
  // The negotiated parameters; null without a session.
  TvxrSChannelConnectionInfo* GetInfo();

  rtl::StringList& ALPNProtocols() { return ALPNProtocols_; }
  void SetALPNProtocols(const rtl::StringList& value) { ALPNProtocols_ = value; }
  TvxrSChannelCertificate& Certificate() { return Certificate_; }
  const TvxrSChannelCertificate& Certificate() const { return Certificate_; }
  void SetCertificate(const TvxrSChannelCertificate& value) { Certificate_.Assign(value); }
  void SetOnCredentials(TCredentialsEvent handler);
  const TCredentialsEvent& GetOnCredentials() const { return OnCredentials_; }
  // The session, or null.
  TSSLInfo* SSL() const;

  std::string CipherList;
  TwsTLSVersions TLSVersion = tls1_0;
  // The server's name: sent (server name indication) and checked. URIToCheck's host when set,
  // else Host; a proxy's name never.
  std::string Host;
  std::string URIToCheck;
  // The handshake's limit (ms; 0 or less: 30 s).
  int HandshakeTimeout = 0;

  // The name the session is started with.
  std::string TargetName() const;

 protected:
  WaitResult ReadFromSource(TBytes& chunk, int timeoutMs) override;
  void WriteToSource(const uint8_t* data, size_t size) override;
  void CloseSource(bool abortive) override;
  bool SupportsWriteQueue() const override { return false; }

 private:
  static void CredentialsRelay(TSSLInfo* SSL, void* UserData);
  std::shared_ptr<TSSLInfo> Session() const;

  std::atomic<bool> PassThrough_;
  rtl::StringList ALPNProtocols_;
  TvxrSChannelCertificate Certificate_;
  TCredentialsEvent OnCredentials_;
  mutable std::mutex SessionMutex_;
  std::shared_ptr<TSSLInfo> Session_;  // under SessionMutex_
};

}  // namespace ferrowire
