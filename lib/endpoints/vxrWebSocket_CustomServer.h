#pragma once
// The listeners of the WebSocket servers: the platform's TCP server (a listener thread per
// binding, a thread per accepted connection) with start-up and shut-down events and the
// question whether a port is served with TLS.
//  - TvxrWSHTTPCustomServer, the listener of the WebSocket and HTTP server, with the HTTP
//    request processing that a request no other step of the server took ends in;
//  - TvxrWSCustomServer, the listener of the plain-TCP WebSocket server, which does no HTTP
//    processing of its own.

#include <cstdint>
#include <functional>
#include <string>

#include "platform/net/TcpServer.h"
#include "platform/rtl/Exceptions.h"

namespace ferrowire {

class TvxrWSHTTPCustomServer {
 public:
  using TContextEvent = std::function<void(net::TcpServerContext& context)>;

  TvxrWSHTTPCustomServer();
  // Stops the listener (its threads are joined).
  virtual ~TvxrWSHTTPCustomServer();
  TvxrWSHTTPCustomServer(const TvxrWSHTTPCustomServer&) = delete;
  TvxrWSHTTPCustomServer& operator=(const TvxrWSHTTPCustomServer&) = delete;

  net::TcpServer& GetListener() { return Listener_; }
  // Starts listening and then fires OnStartup; stopping stops (joining every connection
  // thread) and then fires OnShutdown. Not for the listener's own threads.
  void SetActive(bool value);
  bool GetActive() const { return Listener_.Active(); }

  // The HTTP request processing of a connection whose request waits in its input buffer:
  // with no command handler to serve it, the request is answered with the status-only reply
  // 404 "Not Found".
  virtual void DoExecuteHTTP(net::TcpServerContext& context);
  // OnQueryHTTPSSLPort's answer; true when it is unassigned.
  bool DoQueryHTTPSSLPort(uint16_t aPort);

  // The Server header of the HTTP replies.
  std::string ServerSoftware;

  // On the connection's thread.
  TContextEvent OnConnect;
  TContextEvent OnDisconnect;
  // Called again and again while the connection is open; without it each pass runs the HTTP
  // request processing.
  TContextEvent OnExecute;
  std::function<void(net::TcpServerContext* context, const Exception& e)> OnException;
  std::function<void(uint16_t aPort, bool& UseSSL)> OnQueryHTTPSSLPort;
  std::function<void()> OnStartup;
  std::function<void()> OnShutdown;

 private:
  net::TcpServer Listener_;
};

class TvxrWSCustomServer {
 public:
  using TContextEvent = std::function<void(net::TcpServerContext& context)>;

  TvxrWSCustomServer();
  // Stops the listener (its threads are joined).
  virtual ~TvxrWSCustomServer();
  TvxrWSCustomServer(const TvxrWSCustomServer&) = delete;
  TvxrWSCustomServer& operator=(const TvxrWSCustomServer&) = delete;

  net::TcpServer& GetListener() { return Listener_; }
  // Starts listening and then fires OnStartup; stopping stops (joining every connection
  // thread) and then fires OnShutdown. Not for the listener's own threads.
  void SetActive(bool value);
  bool GetActive() const { return Listener_.Active(); }

  // OnQuerySSLPort's answer; true when it is unassigned.
  bool DoQuerySSLPort(uint16_t aPort);

  // On the connection's thread. OnExecute is called again and again while the connection is
  // open; without it a pass does nothing.
  TContextEvent OnConnect;
  TContextEvent OnDisconnect;
  TContextEvent OnExecute;
  std::function<void(net::TcpServerContext* context, const Exception& e)> OnException;
  std::function<void(uint16_t aPort, bool& UseSSL)> OnQuerySSLPort;
  std::function<void()> OnStartup;
  std::function<void()> OnShutdown;

 private:
  net::TcpServer Listener_;
};

}  // namespace ferrowire
