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
  ServerType = wsHTTP;
  GetHTTPServer().ServerSoftware = LibrarySoftware;
  DoBindHTTPProcessing(GetHTTPServer());
}

TvxrWSHTTPServer::~TvxrWSHTTPServer()
{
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
  if (!value) GetHTTPServer().GetSessionList().Clear();
}

void TvxrWSHTTPServer::DoHTTPExecute(net::TcpServerContext& context)
{
  TvxrWSHTTPCustomServer& listener = GetHTTPServer();
  listener.MaxHeaderSize = static_cast<size_t>(std::max<int64_t>(1, MaxReadBufferSize.load()));
  listener.MaxRequestBodySize = MaxRequestBodySize.load();
  listener.MaxPostStreamSize = MaxUploadSize.load();
  listener.DoExecuteHTTP(context);
}

int32_t TvxrWSHTTPServer::DoPassWait(const ServerConnectionPtr& connection)
{
  if (connection && !connection->Enabled && ReadEmptySource.load() > 0) {
    return Options.GetReadTimeOut();
  }
  return TvxrWSServer_Indy_Base::DoPassWait(connection);
}

void TvxrWSHTTPServer::DoHTTP2Request(
    const ServerConnectionPtr& connection,
    const std::vector<std::pair<std::string, std::string>>& aHeaders, const TBytes& aBytes,
    int32_t aRequestStreamIdentifier, int32_t aPushStreamIdentifier, rtl::Stream* aPostStream)
{
  TvxrWSServer_Indy_Base::DoHTTP2Request(connection, aHeaders, aBytes, aRequestStreamIdentifier,
                                         aPushStreamIdentifier, aPostStream);
  const int32_t stream =
      aPushStreamIdentifier > 0 ? aPushStreamIdentifier : aRequestStreamIdentifier;
  const std::string line =
      HTTP2FieldValue(aHeaders, ":method") + " " + HTTP2FieldValue(aHeaders, ":path") + " HTTP/2";
  if (DoBuiltInFiles(connection, line, stream, false)) return;

  const std::shared_ptr<net::TcpServerContext> context = connection->Context.lock();
  net::HttpRequest request;
  net::HttpResponse response;
  DoHTTP2FillRequest(context.get(), connection, aHeaders, aBytes, aPostStream, request);
  switch (request.CommandType) {
    case net::HttpCommandType::Head:
    case net::HttpCommandType::Get:
    case net::HttpCommandType::Post:
      DoHTTPCommandGet(context.get(), request, response);
      break;
    default:
      DoHTTPCommandOther(context.get(), request, response);
      break;
  }
  DoHTTP2WriteResponse(connection, request, response, aRequestStreamIdentifier,
                       aPushStreamIdentifier);
}

void TvxrWSHTTPServer::DoHTTP2FillRequest(
    net::TcpServerContext* context, const ServerConnectionPtr& connection,
    const std::vector<std::pair<std::string, std::string>>& aHeaders, const TBytes& aBytes,
    rtl::Stream* aPostStream, net::HttpRequest& request)
{
  const std::string path = HTTP2FieldValue(aHeaders, ":path");
  request.Command = HTTP2FieldValue(aHeaders, ":method");
  request.CommandType = net::HttpCommandTypeOf(request.Command);
  request.Version = "HTTP/2";
  request.RawHTTPCommand = request.Command + " " + path + " HTTP/2";
  request.SetTarget(path);
  request.Host = HTTP2FieldValue(aHeaders, ":authority");
  request.RemoteIP = connection->GetIP();
  for (const auto& [name, value] : aHeaders) {
    if (name.empty() || name.front() == ':') continue;
    request.RawHeaders.Add(name, value);
    if (name == "cookie") net::ParseCookieHeader(value, request.Cookies);
  }
  if (request.Host.empty()) request.Host = request.RawHeaders.Value("Host");
  request.ContentType = request.RawHeaders.Value("Content-Type");
  if (!aBytes.empty()) {
    request.PostStream = std::make_unique<rtl::MemoryStream>(aBytes);
  } else if (aPostStream != nullptr) {
    // The stream handed in stays its owner's: the request reads a copy.
    request.PostStream = std::make_unique<rtl::MemoryStream>(aPostStream->ReadAllBytes());
  }
  if (request.PostStream) {
    request.ContentLength = request.PostStream->Size();
    if (net::MediaTypeOf(request.ContentType) == "application/x-www-form-urlencoded") {
      const TBytes body = request.PostStream->ReadAllBytes();
      request.FormParams.assign(body.begin(), body.end());
      request.PostStream->SetPosition(0);
    }
  }
  request.UnparsedParams = request.FormParams.empty() ? request.QueryParams : request.FormParams;
  if (!request.FormParams.empty() && !request.QueryParams.empty()) {
    request.UnparsedParams += "&" + request.QueryParams;
  }
  if (GetHTTPServer().ParseParams.load()) request.DecodeAndSetParams(request.UnparsedParams);
  GetHTTPServer().DoAuthorization(context, request);
}

void TvxrWSHTTPServer::DoHTTP2WriteResponse(const ServerConnectionPtr& connection,
                                            const net::HttpRequest& request,
                                            net::HttpResponse& response,
                                            int32_t aRequestStreamIdentifier,
                                            int32_t aPushStreamIdentifier)
{
  if (response.Committed) return;
  response.Prepare(Charset);
  rtl::StringList lines;
  for (const net::HttpField& field : response.HeaderFields()) {
    // The connection layer writes its own server field.
    if (!rtl::SameText(field.Name, "Server")) lines.Add(field.Name + ": " + field.Value);
  }
  std::unique_ptr<rtl::Stream> content = std::move(response.ContentStream);
  if (!content && !response.ContentText.empty()) {
    content = std::make_unique<rtl::MemoryStream>(
        TBytes(response.ContentText.begin(), response.ContentText.end()));
  }
  if (content) {
    content->SetPosition(0);
    lines.Add("Content-Length: " + std::to_string(content->Size()));
  }
  rtl::StringList pushes;
  if (aPushStreamIdentifier <= 0 && request.CommandType == net::HttpCommandType::Get) {
    pushes = GetPushPromiseList().GetPushPromiseLinks(request.Document);
  }
  const bool head = request.CommandType == net::HttpCommandType::Head;
  connection->DoHTTP2SendResponse(response.ResponseNo, lines, head ? nullptr : content.get(),
                                  aPushStreamIdentifier, aRequestStreamIdentifier, &pushes,
                                  request.Host);
}

bool TvxrWSHTTPServer::DoPassReadsInput(net::TcpServerContext& context,
                                        const ServerConnectionPtr& connection)
{
  net::IOHandler& io = context.Handler();
  if (io.InputIsEmpty()) {
    if (connection->Enabled) return false;
    const int32_t limit = ReadEmptySource.load();
    if (limit > 0) {
      if (++connection->ReadCount >= limit) {
        context.SetData(nullptr);
        DoDropTCPConnection(connection);
        DoFreeConnectionNow(connection);
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  connection->ReadCount = 0;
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
  return DoBuiltInFiles(request.Connection, GetGETRequestLine(request.Headers), 0, false);
}

bool TvxrWSHTTPServer::DoUpgradeRequest(const TFirstRequest& request)
{
  const ServerConnectionPtr& connection = request.Connection;
  DoMarkMonitorConnection(request);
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
  DoHTTPExecute(request.Context);
  DoCloseHTTPConnection(request.Context);
  return false;
}

bool TvxrWSHTTPServer::DoUnknownProtocolRequest(const TFirstRequest& request)
{
  DoEnableUnknownProtocol(request);
  return false;
}

}  // namespace ferrowire
