// The HTTP path of the WebSocket and HTTP server: forwarding, the authentication gate, the
// registered API, uploads, the document root, sessions and the application's command events.

#include <charconv>
#include <filesystem>
#include <string_view>

#include "lib/endpoints/vxrWebSocket_Server.h"
#include "lib/endpoints/vxrHTTP_Client.h"
#include "lib/endpoints/vxrHTTP_OAuth2_Server.h"
#include "platform/net/HttpClient.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/Crypto.h"
#include "platform/rtl/Text.h"
#include "lib/foundation/vxrWebSocket_Helpers.h"

namespace ferrowire {

namespace {

// Stamps of document root values: never 0, never the same twice in the process (so a thread's
// kept root cannot be taken for another server's).
uint64_t NextDocumentRootStamp()
{
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// A temporary upload file: made new (never an existing file or link) and readable by its owner
// only; deleted with the stream unless kept.
class TvxrUploadFileStream : public TvxrFileStream {
 public:
  explicit TvxrUploadFileStream(const std::string& aPath)
      : TvxrFileStream(aPath, rtl::FileMode::CreateNew, 0600)
  {}
  ~TvxrUploadFileStream() override { Discard(); }
  void Keep() { Keep_ = true; }
  // Deletes the file now unless kept (what is open of it stays readable until the stream
  // goes).
  void Discard()
  {
    if (!Keep_) rtl::DeleteFileAt(FileName());
    Keep_ = true;
  }

 private:
  bool Keep_ = false;
};

// A new temporary upload file in aDirectory, named by the local time; a name taken already
// waits for the next millisecond.
std::unique_ptr<TvxrUploadFileStream> MakeUploadFile(const std::string& aDirectory)
{
  std::string directory = aDirectory;
  if (!directory.empty() && directory.back() != '/') directory += '/';
  for (int attempt = 0;; ++attempt) {
    const std::string path = directory + rtl::LocalTimeStamp() + ".vxr_ps";
    try {
      return std::make_unique<TvxrUploadFileStream>(path);
    } catch (const rtl::StreamError&) {
      if (!rtl::FileExists(path) || attempt >= 1000) throw;
      rtl::SleepMs(1);
    }
  }
}

// Fields of a request that belong to its own connection and are not forwarded.
bool IsHopField(std::string_view name)
{
  static constexpr std::string_view Hop[] = {"Host",    "Connection",        "Keep-Alive",
                                             "TE",      "Transfer-Encoding", "Content-Length",
                                             "Upgrade", "Proxy-Connection",  "Expect"};
  for (std::string_view hop : Hop) {
    if (rtl::SameText(name, hop)) return true;
  }
  return false;
}

// True when a document leaves the document root: a ".." segment (between "/" or "\"), a NUL,
// or a root name or absolute path once its leading separators are gone.
bool LeavesRoot(const std::string& document)
{
  if (document.find('\0') != std::string::npos) return true;
  size_t at = 0;
  for (;;) {
    const size_t next = document.find_first_of("/\\", at);
    const std::string_view segment =
        std::string_view(document).substr(at, next == std::string::npos ? next : next - at);
    if (segment == "..") return true;
    if (next == std::string::npos) break;
    at = next + 1;
  }
#ifdef _WIN32
  const size_t first = document.find_first_not_of("/\\");
  const std::filesystem::path relative(first == std::string::npos ? "" : document.substr(first));
  return relative.is_absolute() || relative.has_root_name();
#else
  // Here a path has no root name and is absolute only with a leading "/": without its leading
  // separators it stays below the root.
  return false;
#endif
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Upload events of the server base

void TvxrWSServer_Indy_Base::DoUploadBeforeSaveFile(std::string& aFileName, std::string& aFilePath)
{
  if (OnHTTPUploadBeforeSaveFile) OnHTTPUploadBeforeSaveFile(this, aFileName, aFilePath);
}

void TvxrWSServer_Indy_Base::DoUploadAfterSaveFile(const std::string& aFileName,
                                                   const std::string& aFilePath)
{
  if (OnHTTPUploadAfterSaveFile) OnHTTPUploadAfterSaveFile(this, aFileName, aFilePath);
}

void TvxrWSServer_Indy_Base::DoUploadReadInput(const std::string& aName, const std::string& aValue)
{
  if (OnHTTPUploadReadInput) OnHTTPUploadReadInput(this, aName, aValue);
}

// ---------------------------------------------------------------------------------------------
// Binding and settings

void TvxrWSHTTPServer::DoBindHTTPProcessing(TvxrWSHTTPCustomServer& aListener)
{
  aListener.OnRequestStart = [this](net::TcpServerContext* context, net::HttpRequest&) {
    DoHTTPRequestStart(context);
  };
  aListener.OnCommandGet = [this](net::TcpServerContext* context, net::HttpRequest& request,
                                  net::HttpResponse& response) {
    DoHTTPCommandGet(context, request, response);
  };
  aListener.OnCommandOther = [this](net::TcpServerContext* context, net::HttpRequest& request,
                                    net::HttpResponse& response) {
    DoHTTPCommandOther(context, request, response);
  };
  aListener.OnCreatePostStream = [this](net::TcpServerContext* context,
                                        const net::HttpHeaderList& headers,
                                        std::unique_ptr<rtl::Stream>& stream) {
    DoHTTPCreatePostStream(context, headers, stream);
  };
  aListener.OnDoneWithPostStream = [this](net::TcpServerContext* context, net::HttpRequest& request,
                                          bool& canFree) {
    DoHTTPDoneWithPostStream(context, request, canFree);
  };
  aListener.OnParseAuthentication =
      [this](net::TcpServerContext* context, net::HttpRequest& request, const std::string& type,
             const std::string& data, std::string& user, std::string& password, bool& handled) {
        DoHTTPParseAuthentication(context, request, type, data, user, password, handled);
      };
  aListener.OnCreateSession = [this](net::TcpServerContext* context, net::HttpRequest& request,
                                     std::shared_ptr<net::HttpSession>& session) {
    DoHTTPCreateSession(context, request, session);
  };
  aListener.OnInvalidSession = [this](net::TcpServerContext* context, net::HttpRequest& request,
                                      net::HttpResponse& response, bool& continueProcessing,
                                      const std::string& id) {
    DoHTTPInvalidSession(context, request, response, continueProcessing, id);
  };
  aListener.OnSessionStart = [this](net::HttpSession& session) { DoHTTPSessionStart(session); };
  aListener.GetSessionList().OnSessionEnd = [this](net::HttpSession& session) {
    DoHTTPSessionEnd(session);
  };
  aListener.OnCommandError = [this](net::TcpServerContext* context, const Exception& e) {
    DoHTTPException(context, e);
  };
}

std::string TvxrWSHTTPServer::GetDocumentRoot()
{
  return DocumentRootOfThread();
}

const std::string& TvxrWSHTTPServer::DocumentRootOfThread()
{
  // Every request reads the root: a lock shared by all connection threads for it would pass
  // its cache line between the cores on each one.
  struct Memo {
    uint64_t Stamp = 0;
    std::string Root;
  };
  thread_local Memo memo;
  const uint64_t stamp = DocumentRootStamp_.load(std::memory_order_acquire);
  if (stamp != 0 && stamp == memo.Stamp) return memo.Root;
  std::lock_guard lock(DocumentRootLock_);
  bool stripped = false;
  if (!DocumentRoot_.empty() && (DocumentRoot_.back() == '/' || DocumentRoot_.back() == '\\')) {
    DocumentRoot_.pop_back();
    stripped = true;
  }
  if (stripped || DocumentRootStamp_.load(std::memory_order_relaxed) == 0) {
    DocumentRootStamp_.store(NextDocumentRootStamp(), std::memory_order_release);
  }
  memo.Root = DocumentRoot_;
  // A root still ending in a separator loses one more on the next call: it is not kept.
  const bool settled =
      DocumentRoot_.empty() || (DocumentRoot_.back() != '/' && DocumentRoot_.back() != '\\');
  memo.Stamp = settled ? DocumentRootStamp_.load(std::memory_order_relaxed) : 0;
  return memo.Root;
}

void TvxrWSHTTPServer::SetDocumentRoot(const std::string& value)
{
  std::lock_guard lock(DocumentRootLock_);
  DocumentRoot_ = value;
  DocumentRootStamp_.store(NextDocumentRootStamp(), std::memory_order_release);
}

TvxrHTTP2PushPromiseList& TvxrWSHTTPServer::GetPushPromiseList()
{
  std::call_once(PushPromiseListMade_, [this] {
    PushPromiseList_ = std::make_unique<TvxrHTTP2PushPromiseList>();
    PushPromiseListExists_.store(true, std::memory_order_release);
  });
  return *PushPromiseList_;
}

void TvxrWSHTTPServer::PushPromiseAddPreLoadLinks(const std::string& aPathMatch,
                                                  const rtl::StringList& aLinks)
{
  GetPushPromiseList().AddPushPromise(aPathMatch, aLinks);
}

void TvxrWSHTTPServer::PushPromiseRemovePreLoadLinks(const std::string& aPathMatch)
{
  GetPushPromiseList().DeleteItem(aPathMatch);
}

void TvxrWSHTTPServer::DoSetRequestHeaders(const ServerConnectionPtr& connection,
                                           const net::HttpRequest& request)
{
  // The lines of the connection's previous request are written over, keeping their room.
  rtl::StringList& headers = connection->GetHeadersRequest();
  int at = 0;
  const auto next = [&headers, &at]() -> std::string& {
    if (at == headers.Count()) headers.Add(std::string());
    std::string& line = headers[at++];
    line.clear();
    return line;
  };
  next().append(request.RawHTTPCommand);
  for (const net::HttpField& field : request.RawHeaders) {
    next().append(field.Name).append(": ").append(field.Value);
  }
  while (headers.Count() > at) headers.Delete(headers.Count() - 1);
}

// ---------------------------------------------------------------------------------------------
// Commands

void TvxrWSHTTPServer::DoHTTPCommandGet(net::TcpServerContext* context, net::HttpRequest& request,
                                        net::HttpResponse& response)
{
  DoHTTPCommand(context, request, response, true, OnCommandGet);
}

void TvxrWSHTTPServer::DoHTTPCommandOther(net::TcpServerContext* context, net::HttpRequest& request,
                                          net::HttpResponse& response)
{
  DoHTTPCommand(context, request, response, false, OnCommandOther);
}

void TvxrWSHTTPServer::DoHTTPCommand(net::TcpServerContext* context, net::HttpRequest& request,
                                     net::HttpResponse& response, bool documents,
                                     const TIdHTTPCommandEvent& handler)
{
  const ServerConnectionPtr connection = context != nullptr ? ConnectionOf(*context) : nullptr;
  if (!connection || IsDestroying()) {
    response.ResponseNo = 404;
    return;
  }
  DoSetRequestHeaders(connection, request);
  if (DoForwardHTTP(connection, request, response)) return;
  if (!DoHTTPAuthGate(connection, request, response)) return;
  DoHTTPUploadParts(request);
  if (documents && DoDocumentRoot(connection, request, response)) return;
  if (!handler) {
    response.ResponseNo = 404;
    return;
  }
  handler(context, request, response);
  DoAddAltSvc(connection, response);
}

void TvxrWSHTTPServer::DoAddAltSvc(const ServerConnectionPtr& connection,
                                   net::HttpResponse& response)
{
  if (connection && !connection->AltSvc.empty()) response.CustomHeaders.AddLine(connection->AltSvc);
}

// ---------------------------------------------------------------------------------------------
// Authentication

void TvxrWSHTTPServer::DoHTTPRequestStart(net::TcpServerContext* context)
{
  // The token checks and the gate write the connection's record; it holds one request's.
  if (const ServerConnectionPtr connection =
          context != nullptr ? ConnectionOf(*context) : nullptr) {
    connection->GetAuthentication().Clear();
  }
}

bool TvxrWSHTTPServer::DoHTTPAuthGate(const ServerConnectionPtr& connection,
                                      net::HttpRequest& request, net::HttpResponse& response)
{
  if (Authentication.Enabled) {
    TvxrWSConnectionAuthentication& auth = connection->GetAuthentication();
    auto authenticatedBy = [&](TwsAuthentication type) {
      return auth.AuthType == type && auth.Authenticated;
    };
    // The token validators answer on the connection themselves; nothing more is sent.
    auto refuse = [&](bool jwt) {
      if (jwt) {
        DoUnauthorizedJWT(connection);
      } else {
        DoUnauthorizedOAuth2(connection);
      }
      response.Committed = true;
      response.CloseConnection = true;
      return false;
    };
    if (Authentication.OAuth.OAuth2 != nullptr && !authenticatedBy(authOAuth2))
      return refuse(false);
    if (Authentication.OAuth.OAuth2Provider != nullptr && !authenticatedBy(authOAuth2Provider) &&
        DoOAuth2ProviderPrivateEndpoint(connection, request.Document) &&
        !DoTokenAuthentication(connection)) {
      return refuse(false);
    }
    if (Authentication.JWT.JWT != nullptr && !authenticatedBy(authJWT)) return refuse(true);
    if (Authentication.Basic.Enabled && !DoHTTPBasicAuthentication(connection, request, response)) {
      response.CloseConnection = true;
      return false;
    }
  }
  TvxrHTTPResponse answer;
  if (DoHTTPRequestAPI(request.Command, request.Document, answer, request.PostStream.get(),
                       request.QueryParams)) {
    response.ContentText = answer.Content;
    response.ResponseNo = answer.Code;
    response.ContentType = answer.ContentType;
    DoAddAltSvc(connection, response);
    return false;
  }
  return true;
}

bool TvxrWSHTTPServer::DoHTTPBasicAuthentication(const ServerConnectionPtr& connection,
                                                 net::HttpRequest& request,
                                                 net::HttpResponse& response)
{
  if (request.AuthExists) {
    bool accepted = false;
    const int index = Authentication.AuthUsers.IndexOfName(request.AuthUsername);
    if (index >= 0 && rtl::ConstantTimeEqual(Authentication.AuthUsers.ValueFromIndex(index),
                                             request.AuthPassword)) {
      accepted = true;
    } else if (OnAuthentication) {
      OnAuthentication(connection.get(), request.AuthUsername, request.AuthPassword, accepted);
    }
    if (accepted) return true;
  }
  response.AuthRealm = LibrarySoftware;
  return false;
}

bool TvxrWSHTTPServer::DoOAuth2ProviderPrivateEndpoint(const ServerConnectionPtr&,
                                                       const std::string& aDocument)
{
  TvxrHTTPComponentServer_OAuth2_Provider* const provider = Authentication.OAuth.OAuth2Provider;
  return provider != nullptr && provider->IsPrivateEndpoint(aDocument);
}

void TvxrWSHTTPServer::DoHTTPParseAuthentication(net::TcpServerContext* context,
                                                 net::HttpRequest& request,
                                                 const std::string& authType,
                                                 const std::string& authData, std::string& user,
                                                 std::string& password, bool& handled)
{
  const ServerConnectionPtr connection = context != nullptr ? ConnectionOf(*context) : nullptr;
  if (!connection) return;
  const TvxrWSAuthenticationServer_OAuth& oauth = Authentication.OAuth;
  if (rtl::SameText(authType, "Bearer") &&
      (oauth.OAuth2 != nullptr || oauth.OAuth2Provider != nullptr ||
       Authentication.JWT.JWT != nullptr)) {
    TvxrWSConnectionAuthentication& auth = connection->GetAuthentication();
    auth.AuthType = oauth.OAuth2 != nullptr           ? authOAuth2
                    : oauth.OAuth2Provider != nullptr ? authOAuth2Provider
                                                      : authJWT;
    DoSetRequestHeaders(connection, request);
    // A token that does not pass leaves the connection unauthenticated: the gate answers.
    if (DoTokenAuthentication(connection)) {
      auth.Authenticated = true;
      handled = true;
    }
    return;
  }
  if (OnUnknownAuthentication) {
    bool authenticated = false;
    OnUnknownAuthentication(connection.get(), authType, authData, user, password, authenticated);
    handled = authenticated;
  }
}

// ---------------------------------------------------------------------------------------------
// Sessions and errors

void TvxrWSHTTPServer::DoHTTPCreateSession(net::TcpServerContext* context,
                                           net::HttpRequest& request,
                                           std::shared_ptr<net::HttpSession>& session)
{
  if (OnCreateSession) OnCreateSession(context, request, session);
}

void TvxrWSHTTPServer::DoHTTPInvalidSession(net::TcpServerContext* context,
                                            net::HttpRequest& request, net::HttpResponse& response,
                                            bool& continueProcessing,
                                            const std::string& invalidSessionID)
{
  if (OnInvalidSession) {
    OnInvalidSession(context, request, response, continueProcessing, invalidSessionID);
  }
}

void TvxrWSHTTPServer::DoHTTPSessionStart(net::HttpSession& session)
{
  if (OnSessionStart) OnSessionStart(session);
}

void TvxrWSHTTPServer::DoHTTPSessionEnd(net::HttpSession& session)
{
  if (OnSessionEnd) OnSessionEnd(session);
}

void TvxrWSHTTPServer::DoHTTPException(net::TcpServerContext* context, const Exception& e)
{
  DoListenerException(context, e);
}

// ---------------------------------------------------------------------------------------------
// Uploads

void TvxrWSHTTPServer::DoHTTPCreatePostStream(net::TcpServerContext*,
                                              const net::HttpHeaderList& headers,
                                              std::unique_ptr<rtl::Stream>& postStream)
{
  if (auto upload =
          DoMakeUploadStream(headers.Value("Content-Length"), headers.Value("Content-Type"))) {
    postStream = std::move(upload);
  }
}

std::unique_ptr<rtl::Stream> TvxrWSHTTPServer::DoMakeUploadStream(const std::string& aContentLength,
                                                                  const std::string& aContentType)
{
  if (HTTPUploadFiles.StreamType != pstFileStream) return nullptr;
  const int64_t minSize = HTTPUploadFiles.MinSize;
  int64_t length = 0;
  if (minSize > 0) {
    length = rtl::StrToInt64Def(rtl::Trim(aContentLength), 0);
    if (length < 0) length = 0;
  }
  if ((minSize <= 0 || length >= minSize) &&
      rtl::PosText("multipart/form-data", aContentType) != std::string::npos) {
    return MakeUploadFile(HTTPUploadFiles.SaveDirectory);
  }
  return nullptr;
}

void TvxrWSHTTPServer::DoHTTPDoneWithPostStream(net::TcpServerContext*, net::HttpRequest& request,
                                                bool& canFree)
{
  // A temporary file that was not kept goes with its stream.
  request.PostStream.reset();
  canFree = false;
}

void TvxrWSHTTPServer::DoHTTPUploadParts(net::HttpRequest& request)
{
  if (DoExtractUpload(request.PostStream.get(), request.ContentType)) request.PostStream.reset();
}

bool TvxrWSHTTPServer::DoExtractUpload(rtl::Stream* aStream, const std::string& aContentType)
{
  auto* upload = dynamic_cast<TvxrUploadFileStream*>(aStream);
  if (upload == nullptr || HTTPUploadFiles.StreamType != pstFileStream) return false;
  if (!HTTPUploadFiles.RemoveBoundaries) {
    upload->Keep();
    return false;
  }
  TvxrHTTPMultipartFormDataDecoder decoder;
  decoder.OnBeforeSaveFile = [this](rtl::Component*, std::string& name, std::string& path) {
    DoUploadBeforeSaveFile(name, path);
  };
  decoder.OnAfterSaveFile = [this](rtl::Component*, const std::string& name,
                                   const std::string& path) { DoUploadAfterSaveFile(name, path); };
  decoder.OnReadInput = [this](rtl::Component*, const std::string& name, const std::string& value) {
    DoUploadReadInput(name, value);
  };
  upload->SetPosition(0);
  decoder.ExtractFiles(*upload, net::HeaderParameter(aContentType, "boundary"),
                       HTTPUploadFiles.SaveDirectory);
  return true;
}

// ---------------------------------------------------------------------------------------------
// HTTP/2 requests

namespace {

// A handler failed: 500 in place of what it prepared, unless it answered already.
void DoHTTP2Failed(net::HttpResponse& response)
{
  if (response.Committed) return;
  response = net::HttpResponse();
  response.ResponseNo = 500;
}

}  // namespace

void TvxrWSHTTPServer::DoHTTP2Request(
    const ServerConnectionPtr& connection,
    const std::vector<std::pair<std::string, std::string>>& aHeaders, const TBytes& aBytes,
    int32_t aRequestStreamIdentifier, int32_t aPushStreamIdentifier, rtl::Stream* aPostStream)
{
  TvxrWSServer_Indy_Base::DoHTTP2Request(connection, aHeaders, aBytes, aRequestStreamIdentifier,
                                         aPushStreamIdentifier, aPostStream);
  const int32_t stream =
      aPushStreamIdentifier > 0 ? aPushStreamIdentifier : aRequestStreamIdentifier;
  // The request line, in the thread's buffer (kept for its next request).
  static thread_local std::string line;
  line.assign(HTTP2FieldValue(aHeaders, ":method"))
      .append(" ")
      .append(HTTP2FieldValue(aHeaders, ":path"))
      .append(" HTTP/2");
  if (DoBuiltInFiles(connection, line, stream, false)) return;

  const std::shared_ptr<net::TcpServerContext> context = connection->Context.lock();
  net::HttpRequest request;
  net::HttpResponse response;
  std::unique_ptr<Exception> failure;
  try {
    if (IsDestroying()) {
      response.ResponseNo = 404;
    } else {
      // The requests of one HTTP/2 connection come one after another on its read thread; a
      // token accepted for one of them does not let the next in. A pushed request was
      // promised with a success to a request that passed the gate: it carries no credentials
      // of its own and is not asked for them.
      const bool pushed = aPushStreamIdentifier > 0;
      if (Authentication.Enabled && !pushed) connection->GetAuthentication().Clear();
      DoHTTP2FillRequest(context.get(), connection, aHeaders, aBytes, aPostStream, request);
      DoSetRequestHeaders(connection, request);
      bool goOn = !DoForwardHTTP(connection, request, response) &&
                  (pushed || (DoHTTP2Authentication(connection, request, response) &&
                              DoHTTPAuthGate(connection, request, response)));
      if (goOn) {
        DoExtractUpload(aPostStream, request.ContentType);
        GetHTTPServer().DoSessions(context.get(), request, response, goOn);
      }
      if (goOn) {
        switch (request.CommandType) {
          case net::HttpCommandType::Head:
          case net::HttpCommandType::Get:
          case net::HttpCommandType::Post:
            if (DoHTTP2DocumentRoot(connection, request, response)) break;
            if (DoHTTP2FallBackPost(connection, request, response, aRequestStreamIdentifier)) {
              break;
            }
            DoHTTP2CommandGet(context.get(), request, response);
            break;
          default:
            DoHTTP2CommandOther(context.get(), request, response);
            break;
        }
      }
    }
  } catch (const Exception& e) {
    failure = e.Clone();
    DoHTTP2Failed(response);
  } catch (const std::exception& e) {
    failure = std::make_unique<Exception>(e.what());
    DoHTTP2Failed(response);
  }
  DoHTTP2WriteResponse(connection, request, response, aRequestStreamIdentifier,
                       aPushStreamIdentifier);
  if (failure) DoHTTP2Exception(connection, *failure);
}

void TvxrWSHTTPServer::DoHTTP2Exception(const ServerConnectionPtr& connection, const Exception& e)
{
  if (IsDestroying() || !OnException) return;
  // The event of DoException without its drop: the other streams of the connection go on.
  connection->MsgException = e.Message;
  connection->RawException = std::shared_ptr<const Exception>(e.Clone());
  DoNotifyException(connection);
}

bool TvxrWSHTTPServer::DoHTTP2Authentication(const ServerConnectionPtr& connection,
                                             net::HttpRequest& request, net::HttpResponse& response)
{
  if (!Authentication.Enabled) return true;
  const TvxrWSAuthenticationServer_OAuth& oauth = Authentication.OAuth;
  const bool tokens = oauth.OAuth2 != nullptr || oauth.OAuth2Provider != nullptr ||
                      Authentication.JWT.JWT != nullptr;
  // The OAuth 2.0 endpoints answer on the request's stream themselves, from its body; as over
  // HTTP/1.1, only over TLS (passwords and tokens never cross in the clear).
  if (GetSSL() && (oauth.OAuth2 != nullptr || oauth.OAuth2Provider != nullptr)) {
    TBytes body;
    if (request.PostStream) {
      request.PostStream->SetPosition(0);
      body = request.PostStream->ReadAllBytes();
      request.PostStream->SetPosition(0);
    }
    if (DoOAuthProcessHTTP(connection, &body)) {
      response.Committed = true;
      return false;
    }
  }
  // A scheme that neither Basic, a token check nor OnUnknownAuthentication took.
  const std::string authorization = request.RawHeaders.Value("Authorization");
  if (authorization.empty() || request.AuthExists) return true;
  const std::string scheme = authorization.substr(0, authorization.find(' '));
  if (rtl::SameText(scheme, "Basic") || (tokens && rtl::SameText(scheme, "Bearer"))) return true;
  response.AuthRealm = LibrarySoftware;
  return false;
}

void TvxrWSHTTPServer::DoHTTP2FillRequest(
    net::TcpServerContext* context, const ServerConnectionPtr& connection,
    const std::vector<std::pair<std::string, std::string>>& aHeaders, const TBytes& aBytes,
    rtl::Stream* aPostStream, net::HttpRequest& request)
{
  const std::string& path = HTTP2FieldValue(aHeaders, ":path");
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
  // The body is read where the read framer holds it (its bytes, or the temporary file it went
  // to), which lives as long as the request is answered: no copy of it.
  if (!aBytes.empty()) {
    request.PostStream = std::make_unique<rtl::ReadOnlyView>(aBytes);
  } else if (aPostStream != nullptr &&
             dynamic_cast<TvxrUploadFileStream*>(aPostStream) != nullptr) {
    // An upload stays in its file (the read framer's); its parts are extracted after the gate.
    request.ContentLength = aPostStream->Size();
  } else if (aPostStream != nullptr) {
    request.PostStream = std::make_unique<rtl::ReadOnlyView>(*aPostStream);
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

bool TvxrWSHTTPServer::DoHTTP2DocumentRoot(const ServerConnectionPtr&, net::HttpRequest& request,
                                           net::HttpResponse& response)
{
  // A file too large for the cache is kept open by it: the connection reads it a frame at a
  // time, at the stream's own offset, as the peer's windows open.
  return DoDocumentRootFile(request, response, true);
}

bool TvxrWSHTTPServer::DoHTTP2FallBackPost(const ServerConnectionPtr& connection,
                                           net::HttpRequest& request, net::HttpResponse& response,
                                           int32_t aRequestStreamIdentifier)
{
  const rtl::StringList& headers = connection->GetHeadersRequest();
  const bool xhr = IsXHRPostRequest(headers);
  if (!xhr && !IsProtocolPostRequest(headers)) return false;
  // A post nothing would take gets 404 (the stream must be answered).
  const std::string path = GetPOSTRequestPath(headers);
  bool taken = false;
  if (xhr) {
    const std::string target = ReplaceAll(path, "/vxr/xhr/", "");
    taken = !target.empty() && GetConnectionByGuid(target) != nullptr;
  } else {
    const std::string name = rtl::Split(ReplaceAll(path, "/vxr/protocol/", ""), '/').front();
    for (TvxrWSProtocol* object : GetProtocols()) taken = taken || IsProtocol(name, *object);
    taken = taken && !name.empty();
  }
  if (!taken) {
    response.ResponseNo = 404;
    return true;
  }
  // The body as received; the connection stays an HTTP/2 one.
  rtl::MemoryStream body;
  if (request.PostStream) body.CopyFrom(*request.PostStream, 0);
  body.SetPosition(0);
  if (xhr) {
    DoXHRPost(connection, &body, aRequestStreamIdentifier);
  } else {
    DoProtocolPost(connection, &body, aRequestStreamIdentifier);
  }
  response.Committed = true;
  return true;
}

void TvxrWSHTTPServer::DoHTTP2CommandGet(net::TcpServerContext* context, net::HttpRequest& request,
                                         net::HttpResponse& response)
{
  if (OnCommandGet) {
    OnCommandGet(context, request, response);
  } else {
    response.ResponseNo = 404;
  }
}

void TvxrWSHTTPServer::DoHTTP2CommandOther(net::TcpServerContext* context,
                                           net::HttpRequest& request, net::HttpResponse& response)
{
  if (OnCommandOther) {
    OnCommandOther(context, request, response);
  } else {
    response.ResponseNo = 404;
  }
}

void TvxrWSHTTPServer::DoHTTP2CreatePostStream(const ServerConnectionPtr&,
                                               const TvxrHTTP2DecodedHeaders& aHeaders,
                                               rtl::Stream*& aStream)
{
  aStream =
      DoMakeUploadStream(aHeaders.FieldValue("content-length"), aHeaders.FieldValue("content-type"))
          .release();
}

void TvxrWSHTTPServer::DoHTTP2DonePostStream(const ServerConnectionPtr&,
                                             const TvxrHTTP2DecodedHeaders&, rtl::Stream* aStream)
{
  // The request has been answered: an upload file that was not kept goes now, not only when
  // the read framer lets go of the stream.
  if (auto* upload = dynamic_cast<TvxrUploadFileStream*>(aStream)) upload->Discard();
}

void TvxrWSHTTPServer::DoHTTP2WriteResponse(const ServerConnectionPtr& connection,
                                            const net::HttpRequest& request,
                                            net::HttpResponse& response,
                                            int32_t aRequestStreamIdentifier,
                                            int32_t aPushStreamIdentifier)
{
  if (response.Committed) return;
  response.Prepare(Charset);
  // The lines are written one after another into a text the thread keeps from response to
  // response, and handed on as views of it (a response written from inside another's writing
  // finds the kept text taken and starts its own).
  struct Lines {
    std::string Text;
    std::vector<size_t> Ends;  // where each line ends in Text
    std::vector<std::string_view> Views;
  };
  static thread_local Lines kept;
  Lines lines = std::move(kept);
  lines.Text.clear();
  lines.Ends.clear();
  lines.Views.clear();
  response.VisitHeaderFields([&lines](std::string_view name, std::string_view value) {
    // The connection layer writes its own server field.
    if (rtl::SameText(name, "Server")) return;
    lines.Text.append(name).append(": ").append(value);
    lines.Ends.push_back(lines.Text.size());
  });
  std::unique_ptr<rtl::Stream> content = std::move(response.ContentStream);
  if (!content && !response.ContentText.empty()) {
    content = std::make_unique<rtl::MemoryStream>(
        TBytes(response.ContentText.begin(), response.ContentText.end()));
  }
  if (content) {
    content->SetPosition(0);
    char length[24];
    const auto written = std::to_chars(length, length + sizeof length, content->Size());
    lines.Text.append("Content-Length: ").append(length, written.ptr);
    lines.Ends.push_back(lines.Text.size());
  }
  size_t begin = 0;
  for (const size_t end : lines.Ends) {
    lines.Views.push_back(std::string_view(lines.Text).substr(begin, end - begin));
    begin = end;
  }
  // Push links go with a success only (a refused or failed request pushes nothing).
  rtl::StringList pushes;
  if (aPushStreamIdentifier <= 0 && request.CommandType == net::HttpCommandType::Get &&
      response.ResponseNo >= 200 && response.ResponseNo < 300 &&
      PushPromiseListExists_.load(std::memory_order_acquire)) {
    pushes = GetPushPromiseList().GetPushPromiseLinks(request.Document);
  }
  const bool head = request.CommandType == net::HttpCommandType::Head;
  if (head) content.reset();
  connection->DoHTTP2SendResponseFrom(response.ResponseNo, lines.Views, std::move(content),
                                      aPushStreamIdentifier, aRequestStreamIdentifier, &pushes,
                                      request.Host);
  kept = std::move(lines);
}

// ---------------------------------------------------------------------------------------------
// Document root

bool TvxrWSHTTPServer::DoDocumentRoot(const ServerConnectionPtr&, net::HttpRequest& request,
                                      net::HttpResponse& response)
{
  return DoDocumentRootFile(request, response, false);
}

bool TvxrWSHTTPServer::DoDocumentRootFile(net::HttpRequest& request, net::HttpResponse& response,
                                          bool aKeepOpen)
{
  const std::string& root = DocumentRootOfThread();
  if (root.empty()) return false;
  const std::string& document = request.Document;
  if (LeavesRoot(document)) {
    response.ResponseNo = 404;
    return true;
  }
  std::string path;
  path.reserve(root.size() + 1 + document.size());
  path.append(root);
  if (document.empty() || document.front() != '/') path += '/';
  path.append(document);
  std::shared_ptr<const TBytes> content;
  std::shared_ptr<const rtl::OpenFile> open;
  const rtl::SmallFileCache::Found found =
      DocumentCache_.Lookup(path, content, aKeepOpen ? &open : nullptr);
  if (found == rtl::SmallFileCache::Found::None) return false;
  response.CharSet = Charset;
  response.ContentType = GetHTTPServer().GetMimeTable().GetFileMIMEType(path);
  if (found == rtl::SmallFileCache::Found::Cached) {
    // The cached bytes themselves, shared with the cache: no copy for the reply.
    response.ContentStream = std::make_unique<rtl::SharedBytesStream>(std::move(content));
  } else if (found == rtl::SmallFileCache::Found::Open) {
    response.ContentStream = std::make_unique<rtl::OpenFileStream>(std::move(open));
  } else {
    response.ContentStream = std::make_unique<TvxrFileStream>(path, rtl::FileMode::OpenRead);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Forwarding

bool TvxrWSHTTPServer::DoForwardHTTP(const ServerConnectionPtr& connection,
                                     net::HttpRequest& request, net::HttpResponse& response)
{
  if (!OnBeforeForwardHTTP) return false;
  TvxrWSServerForwardHTTP& forward = connection->GetForward_HTTP();
  forward.Enabled = false;
  forward.Document = request.URI;
  OnBeforeForwardHTTP(connection.get(), request, forward);
  if (!forward.Enabled) return false;

  // An https upstream goes through the HTTP client's TLS transport with the record's settings;
  // the name checked is the upstream's host.
  TvxrIdHTTP client;
  std::unique_ptr<Exception> failure;
  try {
    client.TLSOptions.Assign(forward.GetTLSOptions());
    net::HttpHeaderList headers;
    for (const net::HttpField& field : request.RawHeaders) {
      if (!IsHopField(field.Name)) headers.Add(field.Name, field.Value);
    }
    headers.Add("X-Forwarded-For", connection->GetIP());
    headers.Add("X-Forwarded-Host", request.Host);
    rtl::Stream* body = nullptr;
    switch (request.CommandType) {
      case net::HttpCommandType::Post:
      case net::HttpCommandType::Put:
        body = request.PostStream.get();
        break;
      case net::HttpCommandType::Unknown:
        // Only the methods the forwarding knows are sent.
        response.ResponseNo = 501;
        if (OnAfterForwardHTTP) OnAfterForwardHTTP(connection.get(), request, response, nullptr);
        return true;
      default:
        break;
    }
    auto answer = std::make_unique<rtl::MemoryStream>();
    client.net::HttpClient::Request(request.Command, forward.GetForwardURL(), headers, body,
                                    answer.get());
    response.SetHeadersFrom(client.ResponseHeaders);
    for (const net::HttpField& field : client.ResponseHeaders) {
      if (!net::HttpResponse::IsEntityFieldName(field.Name)) {
        response.CustomHeaders.Add(field.Name, field.Value);
      }
    }
    response.ResponseNo = client.ResponseCode;
    response.ResponseText = client.ResponseText;
    if (answer->Size() > 0) response.ContentStream = std::move(answer);
  } catch (const Exception& e) {
    failure = e.Clone();
  } catch (const std::exception& e) {
    failure = std::make_unique<Exception>(e.what());
  }
  if (failure) response.ResponseNo = client.ResponseCode > 0 ? client.ResponseCode : 500;
  if (OnAfterForwardHTTP) OnAfterForwardHTTP(connection.get(), request, response, failure.get());
  return true;
}

}  // namespace ferrowire
