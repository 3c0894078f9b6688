// The plain-TCP WebSocket server: its listener, its rows of the first-request dispatch with their
// handlers, the authentication of every connection that goes on, and the HTTP/2 request step.

#include "lib/endpoints/vxrWebSocket_Server.h"

#include <algorithm>
#include <string_view>

#include "platform/net/NetErrors.h"
#include "platform/rtl/Text.h"

namespace ferrowire {

TvxrWSServer::TvxrWSServer()
{
  GetCustomServer();
  ServerType = wsTCP;
}

TvxrWSServer::~TvxrWSServer()
{
  DoDestroy();
}

void TvxrWSServer::DoDestroy()
{
  DoDestroyServer(TCPServer_);
}

TvxrWSCustomServer& TvxrWSServer::GetCustomServer()
{
  return DoMakeListener(TCPServer_, &TvxrWSCustomServer::OnQuerySSLPort);
}

void TvxrWSServer::DoHTTP2Request(const ServerConnectionPtr& connection,
                                  const std::vector<std::pair<std::string, std::string>>& aHeaders,
                                  const TBytes& aBytes, int32_t aRequestStreamIdentifier,
                                  int32_t aPushStreamIdentifier, rtl::Stream* aPostStream)
{
  TvxrWSServer_Indy_Base::DoHTTP2Request(connection, aHeaders, aBytes, aRequestStreamIdentifier,
                                         aPushStreamIdentifier, aPostStream);
  DoBuiltInFiles(
      connection,
      HTTP2FieldValue(aHeaders, ":method") + " " + HTTP2FieldValue(aHeaders, ":path") + " HTTP/2",
      aRequestStreamIdentifier, false);
}

bool TvxrWSServer::DoDispatchFirstRequest(const TFirstRequest& request)
{
  using S = TvxrWSServer;
  static constexpr TFirstRequestRow<S> Rows[] = {
      {&S::IsSessionRequest, &S::DoSessionRequest},
      {&S::IsUpgrade, &S::DoUpgradeRequest},
      {&S::IsXHRPost, &S::DoXHRPostRequest},
      {&S::IsFlashPolicy, &S::DoFlashPolicyRequest},
      {&S::IsEventStream, &S::DoEventStreamRequest},
      {&S::IsProtocolPost, &S::DoProtocolPostRequest},
      {&S::IsBuiltInFileAnswered, &S::DoCloseAnswered},
      {&S::IsOtherUpgrade, &S::DoOtherUpgradeRequest},
      {&S::IsUnknownProtocolAccepted, &S::DoUnknownProtocolRequest},
  };
  return DoDispatch<S>(Rows, request);
}

bool TvxrWSServer::DoAuthenticateGoingOn(const TFirstRequest& request, bool webSocket)
{
  const ServerConnectionPtr& connection = request.Connection;
  if (!Authentication.Enabled || connection->IsInternal) return true;
  TvxrWSConnectionAuthentication& auth = connection->GetAuthentication();
  if (!auth.Authenticated) DoAuthenticationChain(connection);
  if (auth.Authenticated) return true;
  // A WebSocket upgrade with a close code of its own hears the refusal through the handshake
  // reply and that close code; every other connection leaves at once, without an event.
  if (webSocket && connection->AuthenticationCloseCode != CloseNormal) return true;
  DoCloseHTTPConnection(request.Context);
  return false;
}

bool TvxrWSServer::IsBuiltInFileAnswered(const TFirstRequest& request)
{
  return DoBuiltInFiles(request.Connection, GetGETRequestLine(request.Headers), 0, true);
}

bool TvxrWSServer::IsOtherUpgrade(const TFirstRequest& request)
{
  return IsHTTP1(request) &&
         std::any_of(request.Headers.begin(), request.Headers.end(),
                     [](const std::string& line) { return rtl::StartsText(line, "Upgrade:"); });
}

bool TvxrWSServer::DoOtherUpgradeRequest(const TFirstRequest& request)
{
  request.IO.ClearInput();
  try {
    request.IO.Write(std::string_view(OtherUpgradeReply));
  } catch (const net::NetError&) {
    // Closed below all the same.
  }
  DoCloseHTTPConnection(request.Context);
  return false;
}

bool TvxrWSServer::DoSessionRequest(const TFirstRequest& request)
{
  // Closed in every case, answered only with session authentication.
  if (Authentication.Enabled && Authentication.Session.Enabled) {
    request.Connection->DoRequestSession(GetGETRequestPath(request.Headers));
  }
  DoCloseHTTPConnection(request.Context);
  return false;
}

bool TvxrWSServer::DoUpgradeRequest(const TFirstRequest& request)
{
  DoTakeHixieKey3(request);
  DoMarkMonitorConnection(request);
  return DoAuthenticateGoingOn(request, true);
}

bool TvxrWSServer::DoFlashPolicyRequest(const TFirstRequest& request)
{
  request.Connection->SetTransport(trpFlash);
  request.Headers.Clear();
  request.IO.ClearInput();
  if (!FallBack.Flash.Enabled) {
    DoCloseHTTPConnection(request.Context);
    return false;
  }
  if (!DoAuthenticateGoingOn(request, false)) return false;
  DoWriteFlashPolicy(request.Connection);
  return true;
}

bool TvxrWSServer::DoEventStreamRequest(const TFirstRequest& request)
{
  request.Connection->SetTransport(trpSSE);
  DoReReadHeader(request.Connection);
  request.IO.ClearInput();
  if (!FallBack.ServerSentEvents.Enabled) {
    DoCloseHTTPConnection(request.Context);
    return false;
  }
  if (!DoAuthenticateGoingOn(request, false)) return false;
  DoOpenEventStream(request.Connection);
  return true;
}

bool TvxrWSServer::DoUnknownProtocolRequest(const TFirstRequest& request)
{
  if (!DoAuthenticateGoingOn(request, false)) return false;
  DoEnableUnknownProtocol(request);
  return true;
}

}  // namespace ferrowire
