// The WebSocket and HTTP server on one port: its listener, its passes without input, and its
// rows of the first-request dispatch with their handlers.

#include <chrono>
#include <thread>

#include "lib/endpoints/vxrWebSocket_Server.h"
#include "platform/net/HttpHeaders.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/Text.h"

namespace ferrowire {

TvxrWSHTTPServer::TvxrWSHTTPServer()
{
  // The listener is fetched through GetHTTPServer before its events are bound, so the request-path
  // handlers are attached to it at construction.
  ServerType = wsHTTP;
  GetHTTPServer().ServerSoftware = LibrarySoftware;
  DoBindHTTPProcessing(GetHTTPServer());
}

TvxrWSHTTPServer::~TvxrWSHTTPServer()
{
  // Called from the destructor, so this class's DoDestroy runs, not an override of a derived
  // class.
  DoDestroy();
}

void TvxrWSHTTPServer::DoDestroy()
{
  DoDestroyServer(HTTPServer_);
}

TvxrWSHTTPCustomServer& TvxrWSHTTPServer::GetHTTPServer()
{
  return DoMakeListener(HTTPServer_, &TvxrWSHTTPCustomServer::OnQueryHTTPSSLPort);
}

void TvxrWSHTTPServer::DoSetListenerActive(bool value)
{
  TvxrWSServer_Indy_Base::DoSetListenerActive(value);
  // Sessions are cleared only on deactivation, and only after the base class has done its part.
  if (!value) GetHTTPServer().GetSessionList().Clear();
}

void TvxrWSHTTPServer::OnServerExecuteEvent(net::TcpServerContext& context)
{
  const ServerConnectionPtr connection = ConnectionOf(context);
  // Until DoHTTP1Request has made the connection's exchange, or while the server is going away,
  // the base class's pass runs instead.
  if (!connection || !connection->HTTPExchange || IsDestroying()) {
    TvxrWSServer_Indy_Base::OnServerExecuteEvent(context);
    return;
  }
  try {
    DoHTTPExecute(context);
  } catch (const net::SilentNetError&) {
    throw;
  } catch (const std::exception& e) {
    DoError(ConnectionOf(context), e.what());
    DoCloseHTTPConnection(context);
  }
}

void TvxrWSHTTPServer::DoHTTPExecute(net::TcpServerContext& context)
{
  const ServerConnectionPtr connection = ConnectionOf(context);
  net::IOHandler& io = context.Handler();
  if (!connection || connection->GetDisconnected()) {
    DoCloseHTTPConnection(context);
    return;
  }
  // The exchange is made once and kept across passes, so a request half read in one pass goes on
  // in the next.
  if (!connection->HTTPExchange) {
    connection->HTTPExchange = std::make_unique<net::HttpExchange>();
    // Bodies read into memory hold their bytes against the input budget.
    DoChargeBody(connection->HTTPExchange->BodyCharge, context.HandlerPtr());
  }
  net::HttpExchange& exchange = *connection->HTTPExchange;
  TvxrWSHTTPCustomServer& listener = GetHTTPServer();
  // The server's settings, written only when they changed: every connection's pass reads them.
  const auto follow = [](auto& aSetting, auto aValue) {
    if (aSetting.load(std::memory_order_relaxed) != aValue) aSetting.store(aValue);
  };
  // A read buffer size of zero or below still gives a header limit of 1.
  follow(listener.MaxHeaderSize,
         static_cast<size_t>(std::max<int64_t>(1, MaxReadBufferSize.load())));
  follow(listener.MaxRequestBodySize, MaxRequestBodySize.load());
  follow(listener.MaxPostStreamSize, MaxUploadSize.load());
  // A body waits for its next byte as long as a message does.
  follow(listener.BodyTimeOut, static_cast<int>(Options.MessageTimeOut));
  for (;;) {
    switch (listener.Step(&context, io, exchange)) {
      case net::HttpProcessor::StepResult::Close:
        DoCloseHTTPConnection(context);
        return;
      case net::HttpProcessor::StepResult::Again:
        // Requests still wait: the pass runs again at once, after other connections' turns.
        return;
      case net::HttpProcessor::StepResult::NeedMore:
        break;
    }
    // The time left is taken anew from the exchange each time around. Only when it reaches zero
    // does the listener answer the timeout and the connection close.
    int left = listener.TimeLeft(exchange);
    if (left <= 0) {
      listener.TimedOut(&context, io, exchange);
      DoCloseHTTPConnection(context);
      return;
    }
    // A body that holds some of the input budget looks now and then whether it is asked to
    // give it back.
    if (exchange.BodyCharge.Held() > TvxrWSInputBudget::SmallMessage) {
      // Example: 30000 ms left and a read timeout of 5000 ms wait only 5000 ms. A wait that then
      // times out loops back to Step and TimeLeft, so the request's own limit still decides.
      left = std::min(left, static_cast<int>(Options.GetReadTimeOut()));
    }
    switch (io.WaitForData(left)) {
      case net::IOHandler::WaitResult::Pending:
        // The engine runs the pass again when bytes come or the time is up.
        return;
      case net::IOHandler::WaitResult::DataReceived:
      case net::IOHandler::WaitResult::TimedOut:
        break;
      case net::IOHandler::WaitResult::PeerClosed:
      case net::IOHandler::WaitResult::Closed:
        // Every whole request has been answered; what is left is cut short.
        listener.Ended(&context, exchange);
        DoCloseHTTPConnection(context);
        return;
    }
  }
}

int32_t TvxrWSHTTPServer::DoPassWait(const ServerConnectionPtr& connection)
{
  // A connection whose Enabled is false waits the read timeout between passes while empty-read
  // counting is on. Each pass counted in DoPassReadsInput then stands for that much time.
  if (connection && !connection->Enabled && ReadEmptySource.load() > 0) {
    return Options.GetReadTimeOut();
  }
  return TvxrWSServer_Indy_Base::DoPassWait(connection);
}

bool TvxrWSHTTPServer::DoPassReadsInput(net::TcpServerContext& context,
                                        const ServerConnectionPtr& connection)
{
  // Returns true only when input is waiting and it is not the single byte held back below.
  net::IOHandler& io = context.Handler();
  if (io.InputIsEmpty()) {
    if (connection->Enabled) return false;
    const int32_t limit = ReadEmptySource.load();
    if (limit > 0) {
      // Only consecutive empty passes count: with a limit of 3, the third drops and frees the
      // connection. The context's data is cleared first, so the context no longer points at the
      // freed connection.
      if (++connection->ReadCount >= limit) {
        context.SetData(nullptr);
        DoDropTCPConnection(connection);
        DoFreeConnectionNow(connection);
      }
    } else {
      // With no limit, the pass sleeps 1 ms so that an empty connection does not spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  connection->ReadCount = 0;
  // On a TLS server, a connection whose Enabled is false keeps waiting while its input is one
  // byte. Example: with ReadStartSSL 2, two such passes wait and the third throws, after the
  // request headers and input are cleared.
  if (!connection->Enabled && GetSSL() && io.InputSize() == 1) {
    if (++connection->ReadStartSSLCount > ReadStartSSL.load()) {
      connection->GetHeadersRequest().Clear();
      io.ClearInput();
      throw TvxrWSException(texts::ErrorStartingSSL);
    }
    return false;
  }
  return true;
}

bool TvxrWSHTTPServer::DoDispatchFirstRequest(const TFirstRequest& request)
{
  using S = TvxrWSHTTPServer;
  // Each row pairs a test with its handler. The built-in file test already writes the file when it
  // holds, so its handler only closes the connection.
  static constexpr TFirstRequestRow<S> Rows[] = {
      {&S::IsUpgrade, &S::DoUpgradeRequest},
      {&S::IsServedSessionRequest, &S::DoSessionRequest},
      {&S::IsXHRPost, &S::DoXHRPostRequest},
      {&S::IsProtocolPost, &S::DoProtocolPostRequest},
      {&S::IsOAuthEndpoint, &S::DoCloseAnswered},
      {&S::IsSwitchedToHTTP2, &S::DoTakenOver},
      {&S::IsBuiltInFileServed, &S::DoBuiltInFileRequest},
      {&S::IsFlashPolicy, &S::DoFlashPolicyRequest},
      {&S::IsEventStream, &S::DoEventStreamRequest},
      {&S::IsHTTP1, &S::DoHTTP1Request},
      {&S::IsUnknownProtocolAccepted, &S::DoUnknownProtocolRequest},
  };
  return DoDispatch<S>(Rows, request);
}

bool TvxrWSHTTPServer::IsServedSessionRequest(const TFirstRequest& request)
{
  return IsSessionRequest(request) && Authentication.Enabled && Authentication.Session.Enabled;
}

bool TvxrWSHTTPServer::IsBuiltInFileServed(const TFirstRequest& request)
{
  // Stream 0 and aNotFound false: an unknown file name gets no 404 here, and the test fails.
  return DoBuiltInFiles(request.Connection, GetGETRequestLine(request.Headers), 0, false);
}

bool TvxrWSHTTPServer::DoUpgradeRequest(const TFirstRequest& request)
{
  const ServerConnectionPtr& connection = request.Connection;
  DoMarkMonitorConnection(request);
  // Internal connections skip authentication. A connection is refused only when the chain chose no
  // other close code, and its headers and input are cleared before the throw.
  if (Authentication.Enabled && !connection->IsInternal) {
    DoAuthenticationChain(connection);
    if (!connection->GetAuthentication().Authenticated && !Authentication.AllowNonAuth &&
        connection->AuthenticationCloseCode == CloseNormal) {
      request.Headers.Clear();
      request.IO.ClearInput();
      throw TvxrWSException(texts::AuthenticationDenied);
    }
  }
  DoTakeHixieKey3(request);
  return true;
}

bool TvxrWSHTTPServer::DoSessionRequest(const TFirstRequest& request)
{
  request.Connection->DoRequestSession(GetGETRequestPath(request.Headers));
  DoReReadHeader(request.Connection);
  DoCloseHTTPConnection(request.Context);
  return false;
}

bool TvxrWSHTTPServer::DoBuiltInFileRequest(const TFirstRequest& request)
{
  if (request.Connection->GetTransport() == trpUndefined) {
    request.Connection->SetTransport(trpHTTP);
  }
  DoReReadHeader(request.Connection);
  DoCloseHTTPConnection(request.Context);
  return false;
}

bool TvxrWSHTTPServer::DoFlashPolicyRequest(const TFirstRequest& request)
{
  // The transport is set and the input cleared before the fallback is checked, so a connection
  // marked Flash is still closed when that fallback is disabled.
  request.Connection->SetTransport(trpFlash);
  request.Headers.Clear();
  request.IO.ClearInput();
  if (FallBack.Flash.Enabled) {
    DoWriteFlashPolicy(request.Connection);
  } else {
    DoCloseHTTPConnection(request.Context);
  }
  return false;
}

bool TvxrWSHTTPServer::DoEventStreamRequest(const TFirstRequest& request)
{
  request.Connection->SetTransport(trpSSE);
  DoReReadHeader(request.Connection);
  if (FallBack.ServerSentEvents.Enabled) {
    DoOpenEventStream(request.Connection);
  } else {
    DoCloseHTTPConnection(request.Context);
  }
  return false;
}

bool TvxrWSHTTPServer::DoHTTP1Request(const TFirstRequest& request)
{
  request.Connection->SetTransport(trpHTTP);
  // Resetting the exchange makes DoHTTPExecute start a fresh one and charge its body. With
  // HTTPExchange set, later passes of this connection go straight to DoHTTPExecute through
  // OnServerExecuteEvent.
  request.Connection->HTTPExchange.reset();
  DoHTTPExecute(request.Context);
  return false;
}

bool TvxrWSHTTPServer::DoUnknownProtocolRequest(const TFirstRequest& request)
{
  DoEnableUnknownProtocol(request);
  return false;
}

}  // namespace ferrowire
