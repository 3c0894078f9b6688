// The WebSocket and HTTP server on one port: reading a connection's first request whole, its
// classification, and the per-connection handler.

#include <algorithm>
#include <array>
#include <chrono>
#include <string_view>
#include <thread>

#include "lib/endpoints/vxrWebSocket_Server.h"
#include "platform/net/NetErrors.h"
#include "platform/rtl/Text.h"

namespace ferrowire {

namespace {

constexpr std::string_view FlashPolicyRequest = "<policy-file-request/>";
constexpr std::string_view HTTP2PrefaceLine = "PRI * HTTP/2.0";
constexpr size_t HTTP2PrefaceSize = 24;
constexpr std::array<std::string_view, 10> Methods = {
    "GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "TRACE", "CONNECT", "PATCH", "PRI"};

// What the bytes received so far make of a first request.
enum class RequestState {
  Complete,  // a whole request (its header block, for HTTP)
  NeedMore,  // the start of a request whose end has not come yet
  Unknown    // no request this server can see the end of: complete once the peer pauses
};

bool IsMethodStart(std::string_view word, bool whole)
{
  if (word.empty()) return false;
  return std::any_of(Methods.begin(), Methods.end(), [&](std::string_view method) {
    return whole ? word == method
                 : method.substr(0, std::min(method.size(), word.size())) == word &&
                       word.size() <= method.size();
  });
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

bool HasHixieKeys(std::string_view header)
{
  size_t at = 0;
  while (at < header.size()) {
    const size_t next = header.find('\n', at);
    const std::string_view line =
        header.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at);
    if (rtl::StartsText(line, "Sec-WebSocket-Key1:")) return true;
    if (next == std::string_view::npos) break;
    at = next + 1;
  }
  return false;
}

RequestState FirstRequestState(std::string_view text)
{
  if (text.size() <= FlashPolicyRequest.size()) {
    if (FlashPolicyRequest.substr(0, text.size()) == text) return RequestState::NeedMore;
  } else if (text.substr(0, FlashPolicyRequest.size()) == FlashPolicyRequest) {
    return RequestState::Complete;
  }
  const size_t lf = text.find('\n');
  std::string_view first = text.substr(0, lf);
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  if (lf == std::string_view::npos) {
    // A request line on its way: a method name so far, or a method and what follows it.
    const size_t blank = first.find(' ');
    return IsMethodStart(first.substr(0, blank), blank != std::string_view::npos)
               ? RequestState::NeedMore
               : RequestState::Unknown;
  }
  if (first == HTTP2PrefaceLine) {
    return text.size() >= HTTP2PrefaceSize ? RequestState::Complete : RequestState::NeedMore;
  }
  const size_t blank = first.find(' ');
  if (blank == std::string_view::npos || !IsMethodStart(first.substr(0, blank), true) ||
      first.find(" HTTP/1.") == std::string_view::npos) {
    return RequestState::Unknown;
  }
  const size_t end = HeaderBlockEnd(text);
  if (end == std::string_view::npos) return RequestState::NeedMore;
  // A Hixie-76 request is followed by its eight-byte third key.
  if (HasHixieKeys(text.substr(0, end)) && text.size() < end + 8) return RequestState::NeedMore;
  return RequestState::Complete;
}

std::string_view ViewOf(const TBytes& bytes)
{
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Reading the first request (shared with other per-connection handlers)

bool TvxrWSServer_Indy_Base::DoReadFirstRequest(const ServerConnectionPtr& connection)
{
  const std::shared_ptr<net::IOHandler>& io = connection->GetTCPConnection();
  if (!io) return false;
  const int32_t timeout = Options.GetReadTimeOut();
  for (;;) {
    if (static_cast<int64_t>(io->InputSize()) > MaxReadBufferSize.load()) return true;
    const TBytes bytes = io->PeekInput();
    const RequestState state = FirstRequestState(ViewOf(bytes));
    if (state == RequestState::Complete) return true;
    switch (io->WaitForData(timeout)) {
      case net::IOHandler::WaitResult::Closed:
        return false;
      case net::IOHandler::WaitResult::PeerClosed:
        return true;
      case net::IOHandler::WaitResult::TimedOut:
        if (state == RequestState::Unknown) return true;
        break;
      case net::IOHandler::WaitResult::DataReceived:
        break;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// TvxrWSHTTPServer

TvxrWSHTTPServer::TvxrWSHTTPServer()
{
  ServerType = wsHTTP;
  GetHTTPServer().ServerSoftware = LibrarySoftware;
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
  std::call_once(ListenerMade_, [this] {
    auto listener = std::make_unique<TvxrWSHTTPCustomServer>();
    DoBindListener(*listener);
    listener->OnQueryHTTPSSLPort = [this](uint16_t port, bool& useSSL) {
      OnServerQuerySSLPortEvent(port, useSSL);
    };
    HTTPServer_ = std::move(listener);
  });
  return *HTTPServer_;
}

net::TcpServer& TvxrWSHTTPServer::GetTCPServer()
{
  return GetHTTPServer().GetListener();
}

void TvxrWSHTTPServer::DoSetListenerActive(bool value)
{
  GetHTTPServer().SetActive(value);
}

void TvxrWSHTTPServer::DoHTTPExecute(net::TcpServerContext& context)
{
  GetHTTPServer().DoExecuteHTTP(context);
}

void TvxrWSHTTPServer::OnServerDisconnectEvent(net::TcpServerContext& context)
{
  TvxrWSServer_Indy_Base::OnServerDisconnectEvent(context);
  if (const ServerConnectionPtr connection = ConnectionOf(context)) {
    if (!connection->Enabled) DoFreeConnectionNow(connection);
  }
  context.SetData(nullptr);
}

int32_t TvxrWSHTTPServer::DoPassWait(const ServerConnectionPtr& connection)
{
  if (connection && !connection->Enabled && ReadEmptySource.load() > 0) {
    return Options.GetReadTimeOut();
  }
  return TvxrWSServer_Indy_Base::DoPassWait(connection);
}

void TvxrWSHTTPServer::OnServerExecuteEvent(net::TcpServerContext& context)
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
  if (io.InputIsEmpty()) {
    if (connection->Enabled) return;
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
    return;
  }
  connection->ReadCount = 0;
  if (!connection->Enabled && GetSSL() && io.InputSize() == 1) {
    if (++connection->ReadStartSSLCount > ReadStartSSL.load()) {
      connection->GetHeadersRequest().Clear();
      io.ClearInput();
      throw TvxrWSException(texts::ErrorStartingSSL);
    }
    return;
  }
  try {
    if (connection->Enabled) {
      connection->DoReadData(true);
      return;
    }
    if (!DoReadFirstRequest(connection)) return;
    // The request's text as lines; a NUL ends the text.
    const TBytes bytes =
        io.PeekInput(static_cast<size_t>(std::max<int64_t>(0, MaxReadBufferSize.load())) + 1);
    std::string_view text = ViewOf(bytes);
    text = text.substr(0, text.find('\0'));
    rtl::StringList& headers = connection->GetHeadersRequest();
    headers.Clear();
    headers.SetText(text);
    DoClassify(context, connection);
  } catch (const net::SilentNetError&) {
    throw;
  } catch (const Exception& e) {
    DoError(connection, e.Message);
  } catch (const std::exception& e) {
    DoError(connection, e.what());
  }
}

void TvxrWSHTTPServer::DoClassify(net::TcpServerContext& context,
                                  const ServerConnectionPtr& connection)
{
  rtl::StringList& headers = connection->GetHeadersRequest();
  net::IOHandler& io = context.Handler();

  // 1. WebSocket upgrade.
  if (IsWebSocketUpgradeRequest(headers)) {
    if (WatchDog.Enabled && WatchDog.Monitor.Enabled) {
      const std::string secret = GetWatchDogMonitorSecret();
      if (!secret.empty() && RequestLineHasPath(headers, secret)) connection->IsInternal = true;
    }
    if (Authentication.Enabled && !connection->IsInternal) {
      DoAuthenticationChain(connection);
      if (!connection->GetAuthentication().Authenticated && !Authentication.AllowNonAuth &&
          connection->AuthenticationCloseCode == CloseNormal) {
        headers.Clear();
        io.ClearInput();
        throw TvxrWSException(texts::AuthenticationDenied);
      }
    }
    const TBytes bytes = io.PeekInput();
    const size_t end = HeaderBlockEnd(ViewOf(bytes));
    if (end != std::string_view::npos) {
      const size_t count = std::min<size_t>(8, bytes.size() - end);
      connection->HixieKey3.assign(bytes.begin() + static_cast<ptrdiff_t>(end),
                                   bytes.begin() + static_cast<ptrdiff_t>(end + count));
    }
    connection->ClearReadBuffer();
    connection->DoReadData(true);
    return;
  }
  // 2. Session id request.
  if (IsSessionIDRequest(headers) && Authentication.Enabled && Authentication.Session.Enabled) {
    connection->DoRequestSession(GetGETRequestPath(headers));
    DoReReadHeader(connection);
    DoCloseHTTPConnection(context);
    return;
  }
  // 3. Long-polling post.
  if (IsXHRPostRequest(headers)) {
    connection->SetTransport(trpHTTP);
    DoReReadHeader(connection);
    DoXHRPost(connection, nullptr, 0);
    DoCloseHTTPConnection(context);
    return;
  }
  // 4. Protocol post.
  if (IsProtocolPostRequest(headers)) {
    connection->SetTransport(trpHTTP);
    DoReReadHeader(connection);
    DoProtocolPost(connection, nullptr, 0);
    DoCloseHTTPConnection(context);
    return;
  }
  // 5, 6. The OAuth 2.0 server's and provider's endpoints (over TLS).
  if (GetSSL() && Authentication.Enabled && IsHTTP1Request(headers) &&
      DoOAuthProcessHTTP(connection)) {
    DoCloseHTTPConnection(context);
    return;
  }
  // 7. HTTP/2 preface.
  if (HTTP2Options.Enabled) {
    const TBytes bytes = io.PeekInput(HTTP2PrefaceSize);
    if (IsHTTP2Preface(ViewOf(bytes)) && DoSwitchToHTTP2(connection)) return;
  }
  // 8. Built-in files.
  if (DoBuiltInFiles(connection, GetGETRequestLine(headers), 0, false)) {
    if (connection->GetTransport() == trpUndefined) connection->SetTransport(trpHTTP);
    DoReReadHeader(connection);
    DoCloseHTTPConnection(context);
    return;
  }
  // 9. Flash policy socket.
  if (IsFlashPolicyRequest(headers)) {
    connection->SetTransport(trpFlash);
    headers.Clear();
    io.ClearInput();
    if (FallBack.Flash.Enabled) {
      DoWriteFlashPolicy(connection);
    } else {
      DoCloseHTTPConnection(context);
    }
    return;
  }
  // 10. Server-Sent Events.
  if (IsEventStreamRequest(headers)) {
    connection->SetTransport(trpSSE);
    DoReReadHeader(connection);
    if (FallBack.ServerSentEvents.Enabled) {
      DoOpenEventStream(connection);
    } else {
      DoCloseHTTPConnection(context);
    }
    return;
  }
  // 11. Plain HTTP/1.x.
  if (IsHTTP1Request(headers)) {
    connection->SetTransport(trpHTTP);
    DoHTTPExecute(context);
    DoCloseHTTPConnection(context);
    return;
  }
  // 12. Anything else, when the application takes it.
  if (DoUnknownProtocol(connection)) {
    connection->Enabled = true;
    OnConnectionUpdateEvent(connection, 1);
    connection->DoReadData(false);
    return;
  }
  DoCloseHTTPConnection(context);
}

}  // namespace ferrowire
