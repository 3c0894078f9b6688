/*
 * Connects the platform TCP server's events to the listeners. On connect, a TLS handler on a port
 * the concrete listener answers as TLS has pass-through turned off, which runs the handshake,
 * before the user's OnConnect. Each execute pass goes to OnExecute, or to DoExecuteDefault without
 * it. SetActive starts and stops the server around the start-up and shut-down events. Destructors
 * stop the listener first, so no connection thread outlives what it calls into.
 */
#include "lib/endpoints/vxrWebSocket_CustomServer.h"

#include <string>

#include "lib/transport/vxrIdSSLOpenSSL.h"
#include "lib/transport/vxrIndy_IOHandler_IOCP_OpenSSL.h"

namespace ferrowire {

// ---------------------------------------------------------------------------------------------
// TvxrWSListener_Base

TvxrWSListener_Base::TvxrWSListener_Base()
{
  Listener_.OnConnect = [this](net::TcpServerContext& context) {
    // The blocking OpenSSL handler is tried first and the IOCP engine handler second, so a
    // connection matches at most one branch.
    auto* tls = dynamic_cast<TIdSSLIOHandlerSocketOpenSSL*>(&context.Handler());
    if (tls != nullptr && DoQueryTLSPort(context.Binding().Port)) {
      // The read time-out is saved so the handshake limit applies only to the handshake; it is
      // restored after a successful handshake.
      const int before = tls->ReadTimeout();
      const int limit = TLSHandshakeTimeOut.load();
      if (limit > 0) tls->SetReadTimeout(limit);
      try {
        // A failed handshake throws here.
        tls->SetPassThrough(false);
      } catch (const Exception& e) {
        // The server's exception event names the peer whose handshake failed.
        std::unique_ptr<Exception> named = e.Clone();
        named->Message = TLSTextWithPeer(e.Message, tls->PeerIP(), tls->PeerPort());
        // The clone is raised, not e, so e itself stays unchanged.
        named->Raise();
      }
      tls->SetReadTimeout(before);
    } else if (auto* engineTLS = dynamic_cast<TvxrIndy_IOHandler_IOCP_OpenSSL*>(&context.Handler());
               engineTLS != nullptr && DoQueryTLSPort(context.Binding().Port)) {
      // On the engine the handshake goes on with the connection's reads, within their time-out.
      engineTLS->HandshakeTimeOut = TLSHandshakeTimeOut.load();
      engineTLS->SetPassThrough(false);
    }
    // Runs after the handshake, so OnConnect already sees a TLS connection.
    if (OnConnect) OnConnect(context);
  };
  Listener_.OnExecute = [this](net::TcpServerContext& context) {
    if (OnExecute) {
      OnExecute(context);
    } else {
      DoExecuteDefault(context);
    }
  };
  Listener_.OnDisconnect = [this](net::TcpServerContext& context) {
    if (OnDisconnect) OnDisconnect(context);
  };
  Listener_.OnException = [this](net::TcpServerContext* context, const Exception& e) {
    if (OnException) OnException(context, e);
  };
}

TvxrWSListener_Base::~TvxrWSListener_Base()
{
  // The base's destructor stops only its own parts; derived overrides are already gone by now.
  StopListener();
}

void TvxrWSListener_Base::StopListener() noexcept
{
  // Exceptions are swallowed because this runs from destructors.
  try {
    Listener_.Stop();
  } catch (...) {
  }
}

void TvxrWSListener_Base::SetActive(bool value)
{
  // Same state returns early, so OnStartup and OnShutdown fire only on a real change.
  if (value == Listener_.Active()) return;
  if (value) {
    Listener_.Start();
    if (OnStartup) OnStartup();
  } else {
    Listener_.Stop();
    if (OnShutdown) OnShutdown();
  }
}

// ---------------------------------------------------------------------------------------------
// TvxrWSHTTPCustomServer

TvxrWSHTTPCustomServer::~TvxrWSHTTPCustomServer()
{
  // Stopping here keeps DoExecuteHTTP and the HttpProcessor base alive while connection threads
  // finish.
  StopListener();
}

bool TvxrWSHTTPCustomServer::DoQueryHTTPSSLPort(uint16_t aPort)
{
  // With no handler, every port is served with TLS.
  bool useSSL = true;
  if (OnQueryHTTPSSLPort) OnQueryHTTPSSLPort(aPort, useSSL);
  return useSSL;
}

void TvxrWSHTTPCustomServer::DoExecuteHTTP(net::TcpServerContext& context)
{
  Execute(&context, context.Handler());
}

// ---------------------------------------------------------------------------------------------
// TvxrWSCustomServer

bool TvxrWSCustomServer::DoQuerySSLPort(uint16_t aPort)
{
  bool useSSL = true;
  if (OnQuerySSLPort) OnQuerySSLPort(aPort, useSSL);
  return useSSL;
}

}  // namespace ferrowire
