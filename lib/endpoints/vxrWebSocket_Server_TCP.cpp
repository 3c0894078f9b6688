// The plain-TCP WebSocket server: its listener, the per-connection handler with its order of
// tests, the authentication of every connection that goes on, and the HTTP/2 request step.

#include <algorithm>
#include <string_view>

#include "lib/endpoints/vxrWebSocket_Server.h"
#include "platform/net/NetErrors.h"
#include "platform/rtl/Text.h"

namespace ferrowire {

namespace {

std::string_view ViewOf(const TBytes& bytes)
{
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The offset just after the empty line that ends the header block; npos when it has not come.
size_t HeaderBlockEnd(std::string_view text)
{
  size_t end = std::string_view::npos;
  const size_t crlf = text.find("\r\n\r\n");
  if (crlf != std::string_view::npos) end = crlf + 4;
  const size_t lf = text.find("\n\n");
  if (lf != std::string_view::npos && lf + 2 < end) end = lf + 2;
  return end;
}

// The value of a decoded HTTP/2 header field; empty when absent.
std::string FieldValue(const std::vector<std::pair<std::string, std::string>>& fields,
                       std::string_view name)
{
  for (const auto& [field, value] : fields) {
    if (field == name) return value;
  }
  return {};
}

}  // namespace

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
  std::call_once(ListenerMade_, [this] {
    auto listener = std::make_unique<TvxrWSCustomServer>();
    DoBindListener(*listener);
    listener->OnQuerySSLPort = [this](uint16_t port, bool& useSSL) {
      OnServerQuerySSLPortEvent(port, useSSL);
    };
    TCPServer_ = std::move(listener);
  });
  return *TCPServer_;
}

net::TcpServer& TvxrWSServer::GetTCPServer()
{
  return GetCustomServer().GetListener();
}

void TvxrWSServer::DoSetListenerActive(bool value)
{
  GetCustomServer().SetActive(value);
}

void TvxrWSServer::OnServerDisconnectEvent(net::TcpServerContext& context)
{
  TvxrWSServer_Indy_Base::OnServerDisconnectEvent(context);
  if (const ServerConnectionPtr connection = ConnectionOf(context)) {
    if (!connection->Enabled) DoFreeConnectionNow(connection);
  }
  context.SetData(nullptr);
}

void TvxrWSServer::DoHTTP2Request(const ServerConnectionPtr& connection,
                                  const std::vector<std::pair<std::string, std::string>>& aHeaders,
                                  const TBytes& aBytes, int32_t aRequestStreamIdentifier,
                                  int32_t aPushStreamIdentifier, rtl::Stream* aPostStream)
{
  TvxrWSServer_Indy_Base::DoHTTP2Request(connection, aHeaders, aBytes, aRequestStreamIdentifier,
                                         aPushStreamIdentifier, aPostStream);
  DoBuiltInFiles(connection,
                 FieldValue(aHeaders, ":method") + " " + FieldValue(aHeaders, ":path") + " HTTP/2",
                 aRequestStreamIdentifier, false);
}

void TvxrWSServer::OnServerExecuteEvent(net::TcpServerContext& context)
{
  if (IsDestroying()) return;
  net::IOHandler& io = context.Handler();
  const ServerConnectionPtr connection = ConnectionOf(context);
  if (io.InputIsEmpty()) io.WaitForData(DoPassWait(connection));
  if (!connection || connection->GetDisconnected()) {
    io.ClearInput();
    io.Close();
    return;
  }
  if (QueueOptions.Text.Level != qmNone || QueueOptions.Binary.Level != qmNone ||
      QueueOptions.Ping.Level != qmNone) {
    DoFlushWriteQueues(connection);
  }
  if (io.InputIsEmpty()) return;
  try {
    bool go = true;
    if (!connection->Enabled) {
      if (!DoReadFirstRequest(connection)) return;
      // The request's text as lines; a NUL ends the text.
      const TBytes bytes =
          io.PeekInput(static_cast<size_t>(std::max<int64_t>(0, MaxReadBufferSize.load())) + 1);
      std::string_view text = ViewOf(bytes);
      text = text.substr(0, text.find('\0'));
      rtl::StringList& headers = connection->GetHeadersRequest();
      headers.Clear();
      headers.SetText(text);
      go = DoClassify(context, connection);
    }
    if (go) connection->DoReadData(true);
  } catch (const net::SilentNetError&) {
    throw;
  } catch (const Exception& e) {
    // The slot may have been emptied meanwhile: then the error comes without a connection.
    DoError(ConnectionOf(context), e.Message);
  } catch (const std::exception& e) {
    DoError(ConnectionOf(context), e.what());
  }
}

bool TvxrWSServer::DoAuthenticateGoingOn(net::TcpServerContext& context,
                                         const ServerConnectionPtr& connection, bool aWebSocket)
{
  if (!Authentication.Enabled || connection->IsInternal) return true;
  TvxrWSConnectionAuthentication& auth = connection->GetAuthentication();
  if (!auth.Authenticated) DoAuthenticationChain(connection);
  if (auth.Authenticated) return true;
  // A WebSocket upgrade with a close code of its own hears the refusal through the handshake
  // reply and that close code; every other connection leaves at once, without an event.
  if (aWebSocket && connection->AuthenticationCloseCode != CloseNormal) return true;
  DoCloseHTTPConnection(context);
  return false;
}

bool TvxrWSServer::DoClassify(net::TcpServerContext& context, const ServerConnectionPtr& connection)
{
  rtl::StringList& headers = connection->GetHeadersRequest();
  net::IOHandler& io = context.Handler();

  // 1. Session id request: closed in every case, answered only with session authentication.
  if (IsSessionIDRequest(headers)) {
    if (Authentication.Enabled && Authentication.Session.Enabled) {
      connection->DoRequestSession(GetGETRequestPath(headers));
    }
    DoCloseHTTPConnection(context);
    return false;
  }
  // 2. WebSocket upgrade.
  if (IsWebSocketUpgradeRequest(headers)) {
    // The eight bytes after a Hixie-76 request's empty line belong to its handshake.
    const TBytes bytes = io.PeekInput();
    const size_t end = HeaderBlockEnd(ViewOf(bytes));
    if (end != std::string_view::npos) {
      const size_t count = std::min<size_t>(8, bytes.size() - end);
      connection->HixieKey3.assign(bytes.begin() + static_cast<ptrdiff_t>(end),
                                   bytes.begin() + static_cast<ptrdiff_t>(end + count));
    }
    connection->ClearReadBuffer();
    if (WatchDog.Enabled && WatchDog.Monitor.Enabled) {
      const std::string secret = GetWatchDogMonitorSecret();
      if (!secret.empty() && RequestLineHasPath(headers, secret)) connection->IsInternal = true;
    }
    return DoAuthenticateGoingOn(context, connection, true);
  }
  // 3. Long-polling post.
  if (IsXHRPostRequest(headers)) {
    connection->SetTransport(trpHTTP);
    DoReReadHeader(connection);
    DoXHRPost(connection, nullptr, 0);
    DoCloseHTTPConnection(context);
    return false;
  }
  // 4. Flash policy socket.
  if (IsFlashPolicyRequest(headers)) {
    connection->SetTransport(trpFlash);
    headers.Clear();
    io.ClearInput();
    if (!FallBack.Flash.Enabled) {
      DoCloseHTTPConnection(context);
      return false;
    }
    if (!DoAuthenticateGoingOn(context, connection, false)) return false;
    DoWriteFlashPolicy(connection);
    return true;
  }
  // 5. Server-Sent Events.
  if (IsEventStreamRequest(headers)) {
    connection->SetTransport(trpSSE);
    DoReReadHeader(connection);
    io.ClearInput();
    if (!FallBack.ServerSentEvents.Enabled) {
      DoCloseHTTPConnection(context);
      return false;
    }
    if (!DoAuthenticateGoingOn(context, connection, false)) return false;
    DoOpenEventStream(connection);
    return true;
  }
  // 6. Protocol post.
  if (IsProtocolPostRequest(headers)) {
    connection->SetTransport(trpHTTP);
    DoReReadHeader(connection);
    DoProtocolPost(connection, nullptr, 0);
    DoCloseHTTPConnection(context);
    return false;
  }
  // 7. Built-in files; an unknown script or page is not found.
  if (DoBuiltInFiles(connection, GetGETRequestLine(headers), 0, true)) {
    DoCloseHTTPConnection(context);
    return false;
  }
  // 8. Anything else, when the application takes it.
  if (DoUnknownProtocol(connection)) {
    if (!DoAuthenticateGoingOn(context, connection, false)) return false;
    connection->Enabled = true;
    OnConnectionUpdateEvent(connection, 1);
    connection->DoReadData(false);
    return true;
  }
  // 9. The rest.
  DoCloseHTTPConnection(context);
  return false;
}

}  // namespace ferrowire
