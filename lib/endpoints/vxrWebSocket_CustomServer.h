#pragma once
// The listeners of the WebSocket servers: the platform's TCP server (a listener thread per
// binding, a thread per accepted connection) with start-up and shut-down events and the
// question whether a port is served with TLS.
//  - TvxrWSHTTPCustomServer, the listener of the WebSocket and HTTP server, with the HTTP
//    request processing (net::HttpProcessor) that a request no other step of the server took
//    ends in;
//  - TvxrWSCustomServer, the listener of the plain-TCP WebSocket server, which does no HTTP
//    processing of its own.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/net/HttpProcessor.h"
#include "platform/net/TcpServer.h"
#include "platform/rtl/Exceptions.h"

namespace ferrowire {

// What the two listeners share: the platform's TCP server, its events handed on, and start-up
// and shut-down around starting and stopping it.
class TvxrWSListener_Base {
 public:
  using TContextEvent = std::function<void(net::TcpServerContext& context)>;

  TvxrWSListener_Base();
  // Stops the listener (its threads are joined).
  virtual ~TvxrWSListener_Base();
  TvxrWSListener_Base(const TvxrWSListener_Base&) = delete;
  TvxrWSListener_Base& operator=(const TvxrWSListener_Base&) = delete;

  net::TcpServer& GetListener() { return Listener_; }
  // Whether a port of the listener is served with TLS (the concrete listener's question).
  virtual bool DoQueryTLSPort(uint16_t) { return false; }
  // The limit of a TLS handshake, in ms (0 or less: the handler's own, 30 s).
  std::atomic<int> TLSHandshakeTimeOut{0};
  // Starts listening and then fires OnStartup; stopping stops (joining every connection
  // thread) and then fires OnShutdown. Not for the listener's own threads.
  void SetActive(bool value);
  bool GetActive() const { return Listener_.Active(); }

  // On the connection's thread. A TLS connection on a TLS port has run its handshake (within
  // TLSHandshakeTimeOut) before OnConnect; on other ports it stays plain. A failed handshake
  // ends the connection as an exception of its thread. OnExecute is called again and again
  // while the connection is
  // open; without it a pass runs the listener's own step (DoExecuteDefault).
  TContextEvent OnConnect;
  TContextEvent OnDisconnect;
  TContextEvent OnExecute;
  std::function<void(net::TcpServerContext* context, const Exception& e)> OnException;
  std::function<void()> OnStartup;
  std::function<void()> OnShutdown;

 protected:
  // A pass of a connection while OnExecute is unassigned: nothing here.
  virtual void DoExecuteDefault(net::TcpServerContext&) {}
  // Stops the listener, joining its threads; a listener that overrides DoExecuteDefault calls
  // it in its own destructor, so that no thread calls into a part already gone.
  void StopListener() noexcept;

 private:
  net::TcpServer Listener_;
};

// The listener of the WebSocket and HTTP server: the TCP listener and the HTTP request
// processing with its settings (KeepAlive, ParseParams, sessions, MIME table, ServerSoftware)
// and events (OnCommandGet, OnCommandOther, post streams, authentication, sessions).
class TvxrWSHTTPCustomServer : public TvxrWSListener_Base, public net::HttpProcessor {
 public:
  ~TvxrWSHTTPCustomServer() override;

  // The HTTP request processing of a connection whose request waits in its input buffer
  // (see net::HttpProcessor); it returns when the connection is to be closed.
  virtual void DoExecuteHTTP(net::TcpServerContext& context);
  // OnQueryHTTPSSLPort's answer; true when it is unassigned.
  bool DoQueryHTTPSSLPort(uint16_t aPort);
  bool DoQueryTLSPort(uint16_t aPort) override { return DoQueryHTTPSSLPort(aPort); }

  std::function<void(uint16_t aPort, bool& UseSSL)> OnQueryHTTPSSLPort;

 protected:
  // Without OnExecute each pass runs the HTTP request processing.
  void DoExecuteDefault(net::TcpServerContext& context) override { DoExecuteHTTP(context); }
};

// The listener of the plain-TCP WebSocket server: no processing of its own.
class TvxrWSCustomServer : public TvxrWSListener_Base {
 public:
  // OnQuerySSLPort's answer; true when it is unassigned.
  bool DoQuerySSLPort(uint16_t aPort);
  bool DoQueryTLSPort(uint16_t aPort) override { return DoQuerySSLPort(aPort); }

  std::function<void(uint16_t aPort, bool& UseSSL)> OnQuerySSLPort;
};

}  // namespace ferrowire
