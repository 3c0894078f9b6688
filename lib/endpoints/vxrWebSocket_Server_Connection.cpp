// The server connection: opening request, handshake reply, origin and subprotocol checks and
// the connection's authentication methods.

#include <algorithm>
#include <string_view>
#include <vector>

#include "lib/endpoints/vxrWebSocket_Server.h"
#include "lib/transport/vxrIndy_IOHandler_IOCP.h"
#include "lib/foundation/vxrBase_Helpers.h"
#include "lib/foundation/vxrWebSocket_Handshake.h"
#include "platform/net/NetErrors.h"
#include "platform/rtl/Crypto.h"
#include "platform/rtl/Text.h"

namespace ferrowire {

// ---------------------------------------------------------------------------------------------
// Option classes of the server module

void TvxrWSIOHandler_IOCP_Options::Assign(const rtl::Persistent& source)
{
  // Same pattern as the other option classes: a member-wise copy from a source of this class, and
  // the base Assign for anything else.
  if (const auto* s = dynamic_cast<const TvxrWSIOHandler_IOCP_Options*>(&source)) {
    WorkOpThreads = s->WorkOpThreads;
    IOCPThreads = s->IOCPThreads;
    TimeOut = s->TimeOut;
  } else {
    rtl::Persistent::Assign(source);
  }
}

void TvxrWSIOHandler_Options::Assign(const rtl::Persistent& source)
{
  if (const auto* s = dynamic_cast<const TvxrWSIOHandler_Options*>(&source)) {
    IOCP.Assign(s->IOCP);
    IOHandlerType = s->IOHandlerType;
  } else {
    rtl::Persistent::Assign(source);
  }
}

void TvxrWSThreadPool_Options::Assign(const rtl::Persistent& source)
{
  if (const auto* s = dynamic_cast<const TvxrWSThreadPool_Options*>(&source)) {
    MaxThreads = s->MaxThreads;
    PoolSize = s->PoolSize;
  } else {
    rtl::Persistent::Assign(source);
  }
}

void TvxrWSLoadBalancerServer_Options::Assign(const rtl::Persistent& source)
{
  if (const auto* s = dynamic_cast<const TvxrWSLoadBalancerServer_Options*>(&source)) {
    AutoRegisterBindings = s->AutoRegisterBindings;
    AutoRestart = s->AutoRestart;
    Enabled = s->Enabled;
    Host = s->Host;
    Port = s->Port;
    // The target's bindings are cleared before the copy, so it ends with exactly the source's
    // lines and not the two lists joined.
    Bindings.Clear();
    for (const std::string& line : s->Bindings) Bindings.Add(line);
    Guid = s->Guid;
  } else {
    rtl::Persistent::Assign(source);
  }
}

// ---------------------------------------------------------------------------------------------
// TvxrWSHandShakeServer

TvxrWSHandShakeServer::TvxrWSHandShakeServer(TvxrWSConnectionServer& aConnection,
                                             const rtl::StringList& aHeaders)
{
  // Unlike the base constructor, names must stand at the start of a line and the Hixie-76 Key1 and
  // Key2 lines are read.
  for (const std::string& line : aHeaders) DoParseLine(line, true, true);
  // Key3 is built only when both Hixie keys are present, from the eight bytes the connection kept
  // after the request.
  if (!Key1.empty() && !Key2.empty()) {
    Key3 = rtl::HexOf(TBytes(aConnection.HixieKey3.begin(), aConnection.HixieKey3.end()), true);
  }
  // Any one of the RFC 6455 key and the two Hixie keys is enough to pass this check; which
  // protocol applies is decided later from Key1.
  if (!IsKey && !IsKey1 && !IsKey2) throw TvxrWSException(texts::ErrorDecodingHeaderKey);
}

// ---------------------------------------------------------------------------------------------
// TvxrWSConnectionServer

namespace {

// The base64 form of 16 bytes: 22 characters of the alphabet and "==".
bool IsSixteenByteKey(std::string_view aKey)
{
  // Blanks around the key are trimmed first. Sixteen bytes in base64 take 24 characters: 22 from
  // the alphabet, then "==".
  const std::string key = rtl::Trim(aKey);
  if (key.size() != 24 || key.compare(22, 2, "==") != 0) return false;
  return std::all_of(key.begin(), key.begin() + 22, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
  });
}

}  // namespace

void TvxrWSConnectionServer::DoRefuseUpgrade(int32_t aCode, const std::string& aStatus,
                                             const std::string& aHeader, const std::string& aError)
{
  rtl::StringList lines;
  // The refusal reply closes the connection and has no body. It is written before the throw, so
  // the client sees the status before the socket goes away.
  lines.Add(rtl::Format("HTTP/1.1 %d %s", static_cast<int>(aCode), aStatus.c_str()));
  lines.Add("Connection: close");
  lines.Add("Content-Length: 0");
  if (!aHeader.empty()) lines.Add(aHeader);
  DoWriteReply(lines, {});
  // This method never returns normally; DoHandshake relies on that to stop after each refusal.
  throw TvxrWSException(aError);
}

void TvxrWSConnectionServer::DoWriteReply(const rtl::StringList& aLines, const TBytes& aTail)
{
  // The connection's lock is held for the whole reply, so no other write can land between its
  // lines.
  std::lock_guard lock(GetLock());
  DoWriteBufferOpen();
  try {
    for (const std::string& line : aLines) DoWriteString(line);
    // The empty line ends the header block; any tail bytes, such as the Hixie-76 answer, come
    // after it.
    DoWriteString("");
    if (!aTail.empty()) DoWriteBytes(aTail);
  } catch (...) {
    try {
      DoWriteBufferClose();
    } catch (...) {
    }
    throw;
  }
  DoWriteBufferClose();
}

TvxrWSConnectionServer::~TvxrWSConnectionServer() = default;

void TvxrWSConnectionServer::SetTransport(TwsTransport value)
{
  TvxrWSConnection_Indy::SetTransport(value);
  switch (value) {
    case trpRFC6455:
    case trpHixie76:
    case trpFlash:
    case trpTCP:
    case trpHTTP2:
      // Only an IOCP handler is changed, to synchronous writes and asynchronous reads; other
      // handlers and transports are left as they are.
      if (auto* io = dynamic_cast<TvxrIndy_IOHandler_IOCP*>(GetTCPConnection().get())) {
        io->WriteAsync = false;
        io->ReadAsync = true;
      }
      break;
    default:
      break;
  }
}

TvxrWSConnectionAuthentication& TvxrWSConnectionServer::GetAuthentication()
{
  // call_once creates the record exactly once, even when the first calls come from two threads.
  std::call_once(AuthenticationMade_,
                 [this] { Authentication_ = std::make_unique<TvxrWSConnectionAuthentication>(); });
  return *Authentication_;
}

void TvxrWSConnectionServer::DoWriteFrameBytes(const TBytes& aFrame)
{
  const std::shared_ptr<net::IOHandler> handler = GetTCPConnection();
  // A connection without a handler raises a closed-socket error; SendBytes counts a frame only
  // after Write has returned.
  if (!handler) throw net::ClosedSocket(net::texts::SocketClosed);
  handler->Write(aFrame);
  SendBytes += static_cast<int64_t>(aFrame.size());
}

std::string TvxrWSConnectionServer::GetURL()
{
  std::lock_guard lock(URLLock_);
  // The path is worked out once, from the GET line or else the POST line. URLRead_ is kept apart
  // from the value, so an empty path is cached too.
  if (!URLRead_) {
    const rtl::StringList& headers = GetHeadersRequest();
    URL_ = GetGETRequestPath(headers);
    if (URL_.empty()) URL_ = GetPOSTRequestPath(headers);
    URLRead_ = true;
  }
  return URL_;
}

std::string TvxrWSConnectionServer::ChooseProtocol() const
{
  const std::string& offered = Handshake_->Protocols;
  // A client that offers no subprotocol gets none, and that is not an error.
  if (offered.empty()) return {};
  rtl::StringList supported;
  supported.SetCommaText(Protocol);
  // Browsers write a blank after each comma: the names are taken without the blanks around
  // them.
  const std::vector<std::string> names = rtl::Split(offered, ',');
  // The client's order decides: the first offered name that the server lists wins and is returned
  // as the client wrote it. With Protocol "chat,echo" and an offer of "echo, chat", the result is
  // "echo".
  for (const std::string& raw : names) {
    const std::string name = rtl::Trim(raw);
    if (name.empty()) continue;
    for (const std::string& candidate : supported) {
      if (rtl::SameText(rtl::Trim(candidate), name)) return name;
    }
  }
  // Named on one line, as offered.
  std::string list;
  for (const std::string& raw : names) {
    if (!list.empty()) list += ", ";
    list += rtl::Trim(raw);
  }
  // The offer named something, but nothing the server lists; the message names every offered name,
  // trimmed.
  throw TvxrWSException(rtl::Format(texts::ErrorProtocolNotSupported, list.c_str()));
}

void TvxrWSConnectionServer::DoCheckOrigin()
{
  // The check is skipped when there is no allowed list, no parsed request or no Origin header.
  // Otherwise the whole origin must match at least one comma-separated mask.
  if (ServerOriginsAllowed.empty() || !Handshake_ || Handshake_->Origin.empty()) return;
  for (const std::string& mask : rtl::Split(ServerOriginsAllowed, ',')) {
    if (MatchesWildcard(Handshake_->Origin, mask)) return;
  }
  throw TvxrWSException(rtl::Format(texts::OriginNotAllowed, Handshake_->Origin.c_str()));
}

void TvxrWSConnectionServer::DoDecodeExtensions()
{
  if (Handshake_) Extensions.DecodeExtensions(Handshake_->Extensions);
}

void TvxrWSConnectionServer::DoProtocolFromURL()
{
  // The first server protocol found anywhere in the path becomes the only Protocol. With
  // "chat,echo" and path "/ws/echo", Protocol becomes "echo"; when none is found, Protocol is
  // cleared.
  const std::string url = GetURL();
  rtl::StringList supported;
  supported.SetCommaText(Protocol);
  for (const std::string& name : supported) {
    if (!name.empty() && MatchesWildcard(url, "*" + name + "*")) {
      Protocol = name;
      return;
    }
  }
  Protocol.clear();
}

bool TvxrWSConnectionServer::DoAuthenticationEvent()
{
  TvxrWSConnectionAuthentication& auth = GetAuthentication();
  // Without a handler the stored flag stands as it is. A handler may change the flag, and its
  // answer is written back to the record.
  if (!OnAuthentication) return auth.Authenticated;
  bool authenticated = auth.Authenticated;
  OnAuthentication(this, auth.User, auth.Password, authenticated);
  auth.Authenticated = authenticated;
  return authenticated;
}

bool TvxrWSConnectionServer::DoAuthenticationBasic(const std::string& aValue)
{
  const std::vector<std::string> parts = rtl::Split(aValue, ':');
  // Exactly one colon is required: "a:b:c" gives three parts and fails before the record is
  // touched.
  if (parts.size() != 2) return false;
  TvxrWSConnectionAuthentication& auth = GetAuthentication();
  auth.AuthType = authBasic;
  auth.User = parts[0];
  auth.Password = parts[1];
  return DoAuthenticationEvent();
}

bool TvxrWSConnectionServer::DoAuthenticationURL(const std::string& aValue)
{
  const std::vector<std::string> parts = rtl::Split(aValue, '/');
  // User and password are the fifth and sixth '/'-separated pieces of the value; fewer than six
  // pieces leave the record untouched.
  if (parts.size() < 6) return false;
  TvxrWSConnectionAuthentication& auth = GetAuthentication();
  auth.AuthType = authURL;
  auth.User = parts[4];
  auth.Password = parts[5];
  return DoAuthenticationEvent();
}

void TvxrWSConnectionServer::DoRequestSession(const std::string& aValue)
{
  const std::vector<std::string> parts = rtl::Split(aValue, '/');
  // The user is the sixth piece and the password, if present, the seventh; fewer than six pieces
  // leave the request unanswered here.
  if (parts.size() <= 5) return;
  TvxrWSConnectionAuthentication& auth = GetAuthentication();
  auth.AuthType = authSession;
  auth.User = parts[5];
  if (parts.size() > 6) auth.Password = parts[6];
  DoAuthenticationEvent();
  if (!auth.Authenticated) {
    // A refused session gets a 404, and no session id is sent.
    DoSendHTTPResponse(404, "Not Found");
    return;
  }
  std::string extensions;
  for (const std::string& name : Extensions.List()) {
    if (!extensions.empty()) extensions += "\r\n";
    extensions += name;
  }
  // The text body has three lines: the session id, the extension names one per line, then the
  // chosen protocol.
  WriteHTTPResponseText(rtl::Trim(auth.GetSessionID()) + "\r\n" + rtl::Trim(extensions) + "\r\n" +
                            rtl::Trim(Protocol) + "\r\n",
                        "text/plain");
}

void TvxrWSConnectionServer::SendResponseHTTP(const std::string& aContent,
                                              const std::string& aContentType)
{
  WriteHTTPResponseText(aContent, aContentType);
}

void TvxrWSConnectionServer::DoHandshake()
{
  try {
    // A DoRefuseUpgrade call always throws, so the lines below run only once Handshake_ has been
    // parsed.
    Handshake_ = std::make_unique<TvxrWSHandShakeServer>(*this, GetHeadersRequest());
  } catch (const TvxrWSException& e) {
    // An opening request without a key is answered, not just closed.
    DoRefuseUpgrade(400, "Bad Request", {}, e.Message);
  }
  ProtocolVersion = Handshake_->GetProtocolVersion();
  try {
    Protocol = ChooseProtocol();
  } catch (const TvxrWSException& e) {
    // An offer of none of the server's subprotocols (however many it names) is answered too.
    DoRefuseUpgrade(400, "Bad Request", {}, e.Message);
  }
  // The reply is built from scratch each time.
  HeadersResponse.Clear();
  // A refused origin throws from here without a reply being written.
  DoCheckOrigin();
  DoDecodeExtensions();

  TBytes answer;
  if (ProtocolVersion == spRFC6455) {
    // Version 13 and the draft version 8 frame alike; a request that names none is taken as
    // one of them.
    const std::string version = rtl::Trim(Handshake_->Version);
    // A request without a Version header is accepted. Any value other than 13 or 8 gets a 426 that
    // lists the versions the server supports.
    if (Handshake_->IsVersion && version != "13" && version != "8") {
      DoRefuseUpgrade(426, "Upgrade Required", "Sec-WebSocket-Version: 13, 8",
                      texts::ErrorDecodingHeaderVersion);
    }
    if (!IsSixteenByteKey(Handshake_->Key)) {
      DoRefuseUpgrade(400, "Bad Request", {}, texts::ErrorDecodingHeaderKey);
    }
    // A transport chosen earlier, for example by a fall-back, is kept.
    if (GetTransport() == trpUndefined) SetTransport(trpRFC6455);
    HeadersResponse.Add("HTTP/1.1 101 Switching Protocols");
    HeadersResponse.Add("Upgrade: websocket");
    HeadersResponse.Add("Connection: Upgrade");
    if (!Protocol.empty()) HeadersResponse.Add("Sec-WebSocket-Protocol: " + Protocol);
    HeadersResponse.Add("Sec-WebSocket-Accept: " +
                        TvxrWSHandshake::GetWebSocketAccept(Handshake_->Key));
    HeadersResponse.Add(HTTPServerHeader);
    Extensions.WriteHeader(HeadersResponse);
  } else {
    if (GetTransport() == trpUndefined) SetTransport(trpHixie76);
    // Computed first: a malformed key refuses the request before anything is written.
    TvxrWSHandshake::GetHixie76Answer(Handshake_->Key1, Handshake_->Key2, answer, Handshake_->Key3);
    HeadersResponse.Add("HTTP/1.1 101 WebSocket Protocol Handshake");
    HeadersResponse.Add("Upgrade: WebSocket");
    HeadersResponse.Add("Connection: Upgrade");
    HeadersResponse.Add("Sec-WebSocket-Origin: " + Handshake_->Origin);
    HeadersResponse.Add("Sec-WebSocket-Location: ws://" + Handshake_->Host + Handshake_->Get);
    HeadersResponse.Add("Sec-WebSocket-Protocol: " +
                        (Protocol.empty() ? std::string("*") : Protocol));
    HeadersResponse.Add(HTTPServerHeader);
  }
  // The handler sees the finished headers and may change them before they are written.
  if (OnHandshake) OnHandshake(this, HeadersResponse);

  // The 16-byte Hixie answer follows the headers only for Hixie-76; RFC 6455 replies carry no
  // tail.
  DoWriteReply(HeadersResponse, ProtocolVersion == spHixie76 ? answer : TBytes());
  // The connection counts as open only after the reply is out.
  Enabled = true;
  if (OnUpdate) OnUpdate(this, 1);
  const int32_t closeCode = AuthenticationCloseCode;
  // A close code other than normal, set while authenticating, closes the connection right after
  // the handshake.
  if (closeCode != CloseNormal) Close(closeCode);
}

}  // namespace ferrowire
