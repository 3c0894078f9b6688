// The WebSocket client's options, the decoded reply and the client connection with its opening
// handshake.

#include "lib/endpoints/vxrWebSocket_Client.h"

#include <algorithm>
#include <utility>

#include "lib/foundation/vxrBase_Helpers.h"
#include "lib/foundation/vxrWebSocket_Helpers.h"
#include "platform/net/NetErrors.h"
#include "platform/rtl/Text.h"

namespace ferrowire {
namespace {

// The text of line from the 1-based character position on ("" when the line is shorter).
std::string From(const std::string& line, size_t position)
{
  // The position is 1-based, so the text starts at index position-1, and callers pass the header
  // name's length plus one. For example, "Location: /x" (12 characters) with position 11 gives
  // "/x". A line shorter than the position gives "".
  return line.size() >= position ? line.substr(position - 1) : std::string();
}

// A request line must stay one line: a value holding a line break would add lines of its own.
void CheckRequestLine(const std::string& line)
{
  // Both CR and LF are refused, so no value can split a line when lines are joined with "\r\n" or
  // turned into HTTP/2 fields.
  if (line.find_first_of("\r\n") != std::string::npos) {
    throw TvxrWSException(texts::InvalidHTTPHeaderValue);
  }
}

// True when the subprotocol is one of the comma-separated list.
bool InList(const std::string& list, const std::string& protocol)
{
  // Each item is trimmed before an exact comparison, so the list "chat, superchat" matches
  // "superchat". The protocol being looked up is not trimmed.
  TvxrDelimitedStringList items;
  items.SetDelimitedText(list);
  return std::any_of(items.begin(), items.end(),
                     [&](const std::string& item) { return rtl::Trim(item) == protocol; });
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Options

void TvxrWSOptionsClient::Assign(const rtl::Persistent& source)
{
  // Only another TvxrWSOptionsClient is copied field by field; any other source goes to the base
  // Assign. Self-assignment returns at once.
  if (auto* s = dynamic_cast<const TvxrWSOptionsClient*>(&source)) {
    if (s == this) return;
    CleanDisconnect = s->CleanDisconnect;
    FragmentedMessages = s->FragmentedMessages;
    Origin = s->Origin;
    RaiseDisconnectExceptions = s->RaiseDisconnectExceptions;
    ValidateUTF8 = s->ValidateUTF8;
    // GetParameters is non-const because it normalises under the lock, hence the const_cast.
    // Reading therefore also puts the leading "/" into the source's stored path.
    SetParameters(const_cast<TvxrWSOptionsClient*>(s)->GetParameters());
  } else {
    rtl::Persistent::Assign(source);
  }
}

std::string TvxrWSOptionsClient::GetParameters()
{
  std::lock_guard lock(Lock_);
  // An empty path becomes "/" and "chat?x=1" becomes "/chat?x=1". The stored value itself changes,
  // and the check and the insert happen under one hold of Lock_.
  if (Parameters_.empty() || Parameters_[0] != '/') Parameters_.insert(0, "/");
  return Parameters_;
}

void TvxrWSOptionsClient::SetParameters(const std::string& value)
{
  std::lock_guard lock(Lock_);
  Parameters_ = value;
}

void TvxrWSAuthenticationClient_Session::Assign(const rtl::Persistent& source)
{
  TvxrWSAuthentication_Session::Assign(source);
  // The base part is always copied first; the session's own three strings are copied only from a
  // source of the same class.
  if (auto* s = dynamic_cast<const TvxrWSAuthenticationClient_Session*>(&source)) {
    ID = s->ID;
    Protocols = s->Protocols;
    Extensions = s->Extensions;
  }
}

void TvxrWSAuthenticationClient_Options::Assign(const rtl::Persistent& source)
{
  TvxrWSAuthentication_Options::Assign(source);
  if (auto* s = dynamic_cast<const TvxrWSAuthenticationClient_Options*>(&source)) {
    User = s->User;
    Password = s->Password;
    // Nested option objects copy through their own Assign, so each level follows the same
    // base-first rule.
    URL.Assign(s->URL);
    Session.Assign(s->Session);
    Basic.Assign(s->Basic);
    Token.Assign(s->Token);
  }
}

void TvxrWSAuthenticationClient_Token::Assign(const rtl::Persistent& source)
{
  TvxrWSAuthentication_Token::Assign(source);
  if (auto* s = dynamic_cast<const TvxrWSAuthenticationClient_Token*>(&source)) {
    JWT = s->JWT;
    OAuth = s->OAuth;
  }
}

void TvxrWSLoadBalancerClient_Options::Assign(const rtl::Persistent& source)
{
  if (auto* s = dynamic_cast<const TvxrWSLoadBalancerClient_Options*>(&source)) {
    Enabled = s->Enabled;
    Host = s->Host;
    Port = s->Port;
    Servers = s->Servers;
  } else {
    rtl::Persistent::Assign(source);
  }
}

// ---------------------------------------------------------------------------------------------
// TvxrWSHandShakeClient

TvxrWSHandShakeClient::TvxrWSHandShakeClient(const rtl::StringList& aHeaders)
{
  // Lines are taken in order. After a 3xx status line only Location is looked for, and the loop
  // stops there. Example: "HTTP/1.1 302 Found" sets Status to "302 Found" and Redirect. "HTTP/1.1
  // 101 Switching Protocols" passes. "HTTP/1.1 404 Not Found" raises with the line attached.
  for (const std::string& line : aHeaders) {
    if (MatchesWildcard(line, "HTTP/*")) {
      Status = From(line, 10);
      if (Status.compare(0, 2, "30") == 0) {
        Redirect = true;
      } else if (!MatchesWildcard(Status, "*101*")) {
        throw Exception(std::string(texts::ClientErrorSwitchingProtocols) + " [" + line + "]");
      }
    } else if (Redirect) {
      if (MatchesWildcard(line, "Location: *")) {
        Location = From(line, 11);
        break;
      }
    } else if (MatchesWildcard(line, "Upgrade: *")) {
      // Upgrade must end in " websocket". Connection only has to contain "Upgrade", so
      // "Connection: keep-alive, Upgrade" passes.
      if (!MatchesWildcard(line, "* websocket")) throw TvxrWSException(texts::ClientErrorUpgrade);
    } else if (MatchesWildcard(line, "Connection: *")) {
      if (!MatchesWildcard(line, "*Upgrade*")) throw TvxrWSException(texts::ClientErrorUpgrade);
    } else if (MatchesWildcard(line, "Sec-WebSocket-Accept: *")) {
      Accept = From(line, 23);
    } else if (MatchesWildcard(line, "Sec-WebSocket-Protocol: *")) {
      Protocols = From(line, 25);
    } else if (MatchesWildcard(line, "Sec-WebSocket-Extensions: *")) {
      Extensions = From(line, 27);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// TvxrWSConnectionClient

TvxrWSConnectionClient::TvxrWSConnectionClient()
{
  // RFC 6455 requires every client-to-server frame to be masked.
  Masked = true;
  ProtocolVersion = spRFC6455;
}

std::string TvxrWSConnectionClient::GetURL()
{
  return Options.GetParameters();
}

void TvxrWSConnectionClient::DoInitialize(std::shared_ptr<net::IOHandler> aConnection)
{
  SetTCPConnection(std::move(aConnection));
  // Raw TCP has no handshake and is enabled at once. Without a handler, or without ALPN "h2", the
  // transport is switched to RFC 6455 before the request is written. DoHandshake then reads an
  // HTTP/1.1 reply instead of taking its HTTP/2 branch.
  switch (GetTransport()) {
    case trpTCP:
      Enabled = true;
      if (OnEnabled) OnEnabled(this);
      return;
    case trpRFC8441: {
      const std::shared_ptr<net::IOHandler> handler = GetTCPConnection();
      if (!handler || handler->ALPNProtocol() != "h2") {
        SetTransport(trpRFC6455);
        DoWriteHandshake();
        return;
      }
      // With "h2" the preface and SETTINGS go at once; the request follows the server's
      // SETTINGS.
      DoStartHTTP2();
      return;
    }
    default:
      DoWriteHandshake();
      return;
  }
}

std::string TvxrWSConnectionClient::HostValue() const
{
  // Host "::1" with Port 8080 gives "[::1]:8080". Any host on port 443 or 80 gets no port suffix.
  std::string host = Host.find(':') != std::string::npos ? "[" + Host + "]" : Host;
  if (Port != 80 && Port != 443) host += ":" + std::to_string(Port);
  return host;
}

void TvxrWSConnectionClient::DoWriteHandshake()
{
  // Each request gets a fresh key, kept in Key for the Accept check in DoHandshake.
  Key = TvxrWSHandshake::NewWebSocketKey();
  rtl::StringList& lines = GetHeadersRequest();
  lines.Clear();
  lines.Add("GET " + Options.GetParameters() + " HTTP/1.1");
  lines.Add("Host: " + HostValue());
  lines.Add("Upgrade: websocket");
  lines.Add("Connection: Upgrade");
  lines.Add("Sec-WebSocket-Key: " + Key);
  lines.Add("Origin: " + (Options.Origin.empty() ? Host : Options.Origin));
  if (!RequestProtocols.empty()) lines.Add("Sec-WebSocket-Protocol: " + RequestProtocols);
  // With both Basic and Token enabled, the request carries two Authorization lines.
  if (Authentication.Enabled) {
    if (Authentication.Basic.Enabled) {
      lines.Add("Authorization: Basic " +
                Base64EncodeText(Authentication.User + ":" + Authentication.Password, false));
    }
    if (Authentication.Token.Enabled) {
      lines.Add("Authorization: " + Authentication.Token.AuthName + " " +
                Authentication.Token.AuthToken);
    }
  }
  Extensions.WriteHeader(lines);
  lines.Add("Sec-WebSocket-Version: 13");
  // OnHandshake may edit the final list. Its lines pass through CheckRequestLine as well, which
  // raises before anything is written.
  if (OnHandshake) OnHandshake(this, lines);

  std::string request;
  for (const std::string& line : lines) {
    CheckRequestLine(line);
    request += line + "\r\n";
  }
  request += "\r\n";
  const std::shared_ptr<net::IOHandler> handler = GetTCPConnection();
  if (!handler) throw net::ClosedSocket("The connection is closed.");
  // The request leaves whole, under the connection's lock like every frame.
  std::lock_guard lock(GetLock());
  handler->Write(request);
  SendBytes += static_cast<int64_t>(request.size());
}

void TvxrWSConnectionClient::DoHandshake()
{
  const std::shared_ptr<net::IOHandler> handler = GetTCPConnection();
  if (!handler) return;
  if (Redirected_) {
    // The connection is being left for the redirect's target: nothing more is read.
    handler->ClearInput();
    return;
  }
  rtl::StringList& lines = GetHeadersRequest();
  lines.Clear();
  if (GetTransport() == trpRFC8441) {
    DoReadHandshakeHTTP2();
    return;
  }

  // The reply is taken once its empty line has arrived; until then each call waits a little.
  const TBytes buffered = handler->PeekInput(MaxReplyHeaderSize + 4);
  const std::string_view text(reinterpret_cast<const char*>(buffered.data()), buffered.size());
  size_t end = text.find("\r\n\r\n");
  size_t endLength = 4;
  const size_t bare = text.find("\n\n");
  // Whichever terminator comes first wins; a bare "\n\n" counts as 2 bytes.
  if (bare != std::string_view::npos && (end == std::string_view::npos || bare < end)) {
    end = bare;
    endLength = 2;
  }
  if (end == std::string_view::npos || end > MaxReplyHeaderSize) {
    if (buffered.size() > MaxReplyHeaderSize) {
      throw TvxrWSException(
          rtl::Format(texts::ClientReplyTooLong, static_cast<int>(MaxReplyHeaderSize)));
    }
    // A ReadTimeOut of 0 or below still waits 1 ms.
    handler->WaitForData(std::max<int32_t>(1, ReadTimeOut.load()));
    return;
  }
  // Only the header and its terminator are taken, so frames sent right behind the reply stay for
  // the frame reader. SetText gets the lines without the terminator.
  const TBytes block = handler->ExtractInput(end + endLength);
  RecBytes += static_cast<int64_t>(block.size());
  lines.SetText(std::string_view(reinterpret_cast<const char*>(block.data()), end));

  Handshake = std::make_unique<TvxrWSHandShakeClient>(lines);
  if (Handshake->Redirect && !Handshake->Location.empty()) {
    if (!OnRedirect) {
      throw TvxrWSException(std::string(texts::ClientRedirectTo) + Handshake->Location);
    }
    // Redirected_ is set before the input is cleared and OnRedirect runs, so later calls only
    // discard input.
    Redirected_ = true;
    handler->ClearInput();
    OnRedirect(this, Handshake->Location);
    return;
  }
  if (Handshake->Accept != TvxrWSHandshake::GetWebSocketAccept(Key)) {
    throw TvxrWSException(texts::ClientInvalidAcceptKey);
  }
  const std::string& chosen = Handshake->Protocols;
  // When neither side names a subprotocol, the check is skipped. Otherwise the server's choice
  // must be an item of RequestProtocols, and an empty choice against a non-empty request raises
  // too.
  if (!RequestProtocols.empty() || !chosen.empty()) {
    if (!InList(RequestProtocols, chosen)) {
      throw TvxrWSException(rtl::Format(texts::ClientProtocolNotSupported, chosen.c_str()));
    }
  }
  // Protocol and the extensions are set before Enabled, so OnEnabled sees them.
  Protocol = chosen;
  DoDecodeExtensions();
  Enabled = true;
  if (OnEnabled) OnEnabled(this);
}

// Fields are written as "name = value" lines, so OnHandshake edits them as it does HTTP/1.1 lines.
void TvxrWSConnectionClient::DoWriteHandshakeHTTP2()
{
  rtl::StringList& lines = GetHeadersRequest();
  lines.Clear();
  lines.Add(":method = CONNECT");
  lines.Add(":protocol = websocket");
  lines.Add(":scheme = https");
  lines.Add(":path = " + Options.GetParameters());
  lines.Add(":authority = " + HostValue());
  lines.Add("origin = " + (Options.Origin.empty() ? Host : Options.Origin));
  if (!RequestProtocols.empty()) lines.Add("sec-websocket-protocol = " + RequestProtocols);
  if (Authentication.Enabled) {
    if (Authentication.Basic.Enabled) {
      lines.Add("authorization = Basic " +
                Base64EncodeText(Authentication.User + ":" + Authentication.Password, false));
    }
    if (Authentication.Token.Enabled) {
      lines.Add("authorization = " + Authentication.Token.AuthName + " " +
                Authentication.Token.AuthToken);
    }
  }
  rtl::StringList offer;
  Extensions.WriteHeader(offer);
  // Extension header lines "Name: value" become "name = value"; a line without a colon is dropped.
  for (const std::string& line : offer) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    lines.Add(rtl::LowerCase(rtl::Trim(line.substr(0, colon))) + " = " +
              rtl::Trim(line.substr(colon + 1)));
  }
  lines.Add("sec-websocket-version = 13");
  if (OnHandshake) OnHandshake(this, lines);

  // Field names go lower case, whatever the handshake event wrote.
  std::vector<TvxrWSHTTP2Field> fields;
  for (const std::string& line : lines) {
    CheckRequestLine(line);
    const size_t equals = line.find(" = ");
    if (equals == std::string::npos || equals == 0) {
      throw TvxrWSException(texts::InvalidHTTPHeaderValue);
    }
    // The split is at the first " = ", whose 3 characters are skipped. For example, ":path =
    // /chat" becomes (":path", "/chat").
    fields.emplace_back(rtl::LowerCase(line.substr(0, equals)), line.substr(equals + 3));
  }
  rtl::LockGuard lock(HTTP2Lock_);
  if (!HTTP2_) throw net::ClosedSocket(net::texts::SocketClosed);
  HTTP2_->WriteRequest(fields);
}

void TvxrWSConnectionClient::DoDecodeExtensions()
{
  // The value is empty when no reply has been decoded.
  Extensions.DecodeExtensions(Handshake ? Handshake->Extensions : std::string());
}

void TvxrWSConnectionClient::RaiseBeforeDisconnect()
{
  // exchange returns the earlier value, so only the first caller gives the notice. DoDisconnect
  // and DisconnectPeer share the flag, so the notice is given once even when both run.
  if (BeforeDisconnect.exchange(true)) return;
  if (OnBeforeDisconnect) OnBeforeDisconnect(this);
}

void TvxrWSConnectionClient::DoDisconnect(const std::string& aMsg, int32_t aCloseCode)
{
  RaiseBeforeDisconnect();
  TvxrWSConnection_Indy::DoDisconnect(aMsg, aCloseCode);
}

void TvxrWSConnectionClient::DisconnectPeer(bool aCallOnDisconnectIfClosed)
{
  RaiseBeforeDisconnect();
  TvxrWSConnection_Indy::DisconnectPeer(aCallOnDisconnectIfClosed);
}

}  // namespace ferrowire
