// The HTTP path of the WebSocket and HTTP server: forwarding, the authentication gate, the
// registered API, uploads, the document root, sessions and the application's command events.

#include <filesystem>
#include <string_view>

#include "lib/endpoints/vxrWebSocket_Server.h"
#include "lib/endpoints/vxrHTTP_OAuth2_Server.h"
#include "platform/net/HttpClient.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/Crypto.h"
#include "platform/rtl/Text.h"

namespace ferrowire {

namespace {

// A temporary upload file: made new (never an existing file or link) and readable by its owner
// only; deleted with the stream unless kept.
class TvxrUploadFileStream : public TvxrFileStream {
 public:
  explicit TvxrUploadFileStream(const std::string& aPath)
      : TvxrFileStream(aPath, rtl::FileMode::CreateNew, 0600)
  {}
  ~TvxrUploadFileStream() override
  {
    if (!Keep_) rtl::DeleteFileAt(FileName());
  }
  void Keep() { Keep_ = true; }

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
  const size_t first = document.find_first_not_of("/\\");
  const std::filesystem::path relative(first == std::string::npos ? "" : document.substr(first));
  return relative.is_absolute() || relative.has_root_name();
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
  std::lock_guard lock(DocumentRootLock_);
  if (!DocumentRoot_.empty() && (DocumentRoot_.back() == '/' || DocumentRoot_.back() == '\\')) {
    DocumentRoot_.pop_back();
  }
  return DocumentRoot_;
}

void TvxrWSHTTPServer::SetDocumentRoot(const std::string& value)
{
  std::lock_guard lock(DocumentRootLock_);
  DocumentRoot_ = value;
}

TvxrHTTP2PushPromiseList& TvxrWSHTTPServer::GetPushPromiseList()
{
  std::call_once(PushPromiseListMade_,
                 [this] { PushPromiseList_ = std::make_unique<TvxrHTTP2PushPromiseList>(); });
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
  rtl::StringList& headers = connection->GetHeadersRequest();
  headers.Clear();
  headers.Add(request.RawHTTPCommand);
  for (const net::HttpField& field : request.RawHeaders)
    headers.Add(field.Name + ": " + field.Value);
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
  if (HTTPUploadFiles.StreamType != pstFileStream) return;
  const int64_t minSize = HTTPUploadFiles.MinSize;
  int64_t length = 0;
  if (minSize > 0) {
    length = rtl::StrToInt64Def(rtl::Trim(headers.Value("Content-Length")), 0);
    if (length < 0) length = 0;
  }
  if ((minSize <= 0 || length >= minSize) &&
      rtl::PosText("multipart/form-data", headers.Value("Content-Type")) != std::string::npos) {
    postStream = MakeUploadFile(HTTPUploadFiles.SaveDirectory);
  }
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
  auto* upload = dynamic_cast<TvxrUploadFileStream*>(request.PostStream.get());
  if (upload == nullptr || HTTPUploadFiles.StreamType != pstFileStream) return;
  if (!HTTPUploadFiles.RemoveBoundaries) {
    upload->Keep();
    return;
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
  decoder.ExtractFiles(*upload, net::HeaderParameter(request.ContentType, "boundary"),
                       HTTPUploadFiles.SaveDirectory);
  request.PostStream.reset();
}

// ---------------------------------------------------------------------------------------------
// Document root

bool TvxrWSHTTPServer::DoDocumentRoot(const ServerConnectionPtr&, net::HttpRequest& request,
                                      net::HttpResponse& response)
{
  const std::string root = GetDocumentRoot();
  if (root.empty()) return false;
  const std::string& document = request.Document;
  if (LeavesRoot(document)) {
    response.ResponseNo = 404;
    return true;
  }
  const std::string path =
      root + (document.empty() || document.front() != '/' ? "/" : "") + document;
  if (!rtl::FileExists(path)) return false;
  response.CharSet = Charset;
  response.ContentType = GetHTTPServer().GetMimeTable().GetFileMIMEType(path);
  response.ContentStream = std::make_unique<TvxrFileStream>(path, rtl::FileMode::OpenRead);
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

  net::HttpClient client;
  std::unique_ptr<Exception> failure;
  try {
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
    client.Request(request.Command, forward.GetForwardURL(), headers, body, answer.get());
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
