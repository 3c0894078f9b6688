/*
 * Makes deep copies of the server option objects, keeps one connection's authentication record and
 * takes apart a WebSocket client's opening request. Every Assign copies field by field only when
 * the source is of its own class or a subclass (dynamic_cast), and otherwise passes the source to
 * the base Assign. Nested option objects are copied through their own Assign, so the two objects
 * never share a part. The handshake constructor sends each header line to DoParseLine, which sets
 * one Is... flag and value per recognised line, and then it insists on a key line.
 */
#include "lib/endpoints/vxrWebSocket_Server_Base.h"

#include "lib/foundation/vxrBase_Helpers.h"
#include "lib/foundation/vxrWebSocket_Helpers.h"
#include "platform/rtl/Text.h"

namespace ferrowire {

// ---------------------------------------------------------------------------------------------
// Option classes

int32_t TvxrWSOptionsServer::GetReadTimeOut()
{
  // A stored value of 0 or less is clamped to 1 and written back, so later readers and copies see
  // 1 as well. For example, SetReadTimeOut(-5) followed by GetReadTimeOut() returns 1 and leaves 1
  // stored.
  int32_t value = ReadTimeOut_.load();
  if (value <= 0) {
    value = 1;
    ReadTimeOut_ = value;
  }
  return value;
}

void TvxrWSOptionsServer::Assign(const rtl::Persistent& source)
{
  // A source of another class takes the else branch; no field of this object is touched before
  // that decision.
  if (auto* s = dynamic_cast<const TvxrWSOptionsServer*>(&source)) {
    // Plain member-wise copies; MaxQueuedOutput and the other limits are taken as they are, with
    // no range check here.
    CleanDisconnect = s->CleanDisconnect;
    FragmentedMessages = s->FragmentedMessages;
    HTMLFiles = s->HTMLFiles;
    JavascriptFiles = s->JavascriptFiles;
    // Through the source's getter, as a reader would see it.
    ReadTimeOut_ = const_cast<TvxrWSOptionsServer*>(s)->GetReadTimeOut();
    RaiseDisconnectExceptions = s->RaiseDisconnectExceptions;
    ValidateUTF8 = s->ValidateUTF8;
    WriteTimeOut = s->WriteTimeOut;
    MaxWriteQueueSize = s->MaxWriteQueueSize;
    HandshakeTimeOut = s->HandshakeTimeOut;
    MessageTimeOut = s->MessageTimeOut;
    MaxMessageSize = s->MaxMessageSize;
    MaxBufferedInput = s->MaxBufferedInput;
    MaxQueuedOutput = s->MaxQueuedOutput;
  } else {
    rtl::Persistent::Assign(source);
  }
}

void TvxrWSSecurity_Options::Assign(const rtl::Persistent& source)
{
  if (const auto* s = dynamic_cast<const TvxrWSSecurity_Options*>(&source)) {
    OriginsAllowed = s->OriginsAllowed;
  } else {
    rtl::Persistent::Assign(source);
  }
}

void TvxrWSAuthenticationServer_JWT::Assign(const rtl::Persistent& source)
{
  if (const auto* s = dynamic_cast<const TvxrWSAuthenticationServer_JWT*>(&source)) {
    JWT = s->JWT;
  } else {
    rtl::Persistent::Assign(source);
  }
}

void TvxrWSAuthenticationServer_OAuth::Assign(const rtl::Persistent& source)
{
  if (const auto* s = dynamic_cast<const TvxrWSAuthenticationServer_OAuth*>(&source)) {
    OAuth2 = s->OAuth2;
    OAuth2Provider = s->OAuth2Provider;
  } else {
    rtl::Persistent::Assign(source);
  }
}

void TvxrWSAuthenticationServer_Options::Assign(const rtl::Persistent& source)
{
  if (const auto* s = dynamic_cast<const TvxrWSAuthenticationServer_Options*>(&source)) {
    // The base part is copied first, from the whole source; the nested options then each copy
    // themselves, so this object keeps its own instances.
    TvxrWSAuthentication_Options::Assign(source);
    Session.Assign(s->Session);
    URL.Assign(s->URL);
    Basic.Assign(s->Basic);
    OAuth.Assign(s->OAuth);
    JWT.Assign(s->JWT);
    AllowNonAuth = s->AllowNonAuth;
    // AuthUsers is copied through its text, so the list's lines are duplicated rather than the
    // list object.
    AuthUsers.SetText(s->AuthUsers.Text());
  } else {
    TvxrWSAuthentication_Options::Assign(source);
  }
}

void TvxrWSFallBack_Flash::Assign(const rtl::Persistent& source)
{
  if (const auto* s = dynamic_cast<const TvxrWSFallBack_Flash*>(&source)) {
    Domain = s->Domain;
    Enabled = s->Enabled;
    Ports = s->Ports;
  } else {
    rtl::Persistent::Assign(source);
  }
}

void TvxrWSFallBack_SSE::Assign(const rtl::Persistent& source)
{
  if (const auto* s = dynamic_cast<const TvxrWSFallBack_SSE*>(&source)) {
    Enabled = s->Enabled;
    Retry = s->Retry;
  } else {
    rtl::Persistent::Assign(source);
  }
}

void TvxrWSFallBack_Options::Assign(const rtl::Persistent& source)
{
  if (const auto* s = dynamic_cast<const TvxrWSFallBack_Options*>(&source)) {
    Flash.Assign(s->Flash);
    ServerSentEvents.Assign(s->ServerSentEvents);
  } else {
    rtl::Persistent::Assign(source);
  }
}

void TvxrWSHTTP2AlternateService::Assign(const rtl::Persistent& source)
{
  if (const auto* s = dynamic_cast<const TvxrWSHTTP2AlternateService*>(&source)) {
    Enabled = s->Enabled;
  } else {
    rtl::Persistent::Assign(source);
  }
}

void TvxrHTTP2ServerEvents::Assign(const rtl::Persistent& source)
{
  if (const auto* s = dynamic_cast<const TvxrHTTP2ServerEvents*>(&source)) {
    OnConnect = s->OnConnect;
    OnDisconnect = s->OnDisconnect;
  } else {
    rtl::Persistent::Assign(source);
  }
}

void TvxrHTTP2ServerSettings::Assign(const rtl::Persistent& source)
{
  if (const auto* s = dynamic_cast<const TvxrHTTP2ServerSettings*>(&source)) {
    EnableConnectProtocol = s->EnableConnectProtocol;
    EnablePush = s->EnablePush;
    HeaderTableSize = s->HeaderTableSize;
    InitialWindowSize = s->InitialWindowSize;
    MaxConcurrentStreams = s->MaxConcurrentStreams;
    MaxFrameSize = s->MaxFrameSize;
    MaxHeaderListSize = s->MaxHeaderListSize;
  } else {
    rtl::Persistent::Assign(source);
  }
}

void TvxrWSHTTP2Server_Options::Assign(const rtl::Persistent& source)
{
  if (const auto* s = dynamic_cast<const TvxrWSHTTP2Server_Options*>(&source)) {
    Enabled = s->Enabled;
    Settings.Assign(s->Settings);
    FragmentedData = s->FragmentedData;
    AltSvc.Assign(s->AltSvc);
    Events.Assign(s->Events);
    MaxHeaderBlockSize = s->MaxHeaderBlockSize;
    MaxHeaderBlockFrames = s->MaxHeaderBlockFrames;
    MaxQueuedControlFrames = s->MaxQueuedControlFrames;
    MaxResetBurst = s->MaxResetBurst;
    ResetRate = s->ResetRate;
    MaxQueuedOutput = s->MaxQueuedOutput;
    StallTimeOut = s->StallTimeOut;
    IdleTimeOut = s->IdleTimeOut;
  } else {
    rtl::Persistent::Assign(source);
  }
}

void TvxrHTTPUploadFilesServer::Assign(const rtl::Persistent& source)
{
  if (const auto* s = dynamic_cast<const TvxrHTTPUploadFilesServer*>(&source)) {
    MinSize = s->MinSize;
    RemoveBoundaries = s->RemoveBoundaries;
    SaveDirectory = s->SaveDirectory;
    StreamType = s->StreamType;
  } else {
    rtl::Persistent::Assign(source);
  }
}

// ---------------------------------------------------------------------------------------------
// TvxrWSConnectionAuthentication

void TvxrWSConnectionAuthentication::Clear()
{
  // SessionID_ is left alone, so a cleared record still answers GetSessionID with the same id.
  Authenticated = false;
  AuthType = authNone;
  Password.clear();
  User.clear();
}

void TvxrWSConnectionAuthentication::Assign(const rtl::Persistent& source)
{
  if (auto* s = dynamic_cast<const TvxrWSConnectionAuthentication*>(&source)) {
    Authenticated = s->Authenticated;
    AuthType = s->AuthType;
    Password = s->Password;
    User = s->User;
    // The source's getter may create an id on the source if it had none, so after Assign both
    // records hold the same session id; const_cast is needed because the getter locks and may
    // write.
    SetSessionID(const_cast<TvxrWSConnectionAuthentication*>(s)->GetSessionID());
  } else {
    rtl::Persistent::Assign(source);
  }
}

std::string TvxrWSConnectionAuthentication::GetSessionID()
{
  std::lock_guard lock(Lock_);
  // The id is created under the same lock it is read under, so two threads reading first both get
  // one id.
  if (SessionID_.empty()) SessionID_ = NewGuidHex();
  return SessionID_;
}

void TvxrWSConnectionAuthentication::SetSessionID(const std::string& value)
{
  std::lock_guard lock(Lock_);
  SessionID_ = value;
}

// ---------------------------------------------------------------------------------------------
// TvxrWSHandShakeServer_Base

TvxrWSHandShakeServer_Base::TvxrWSHandShakeServer_Base(const rtl::StringList& aHeaders)
{
  // Names are matched anywhere in a line and the Hixie key lines are not read; an unrecognised
  // line returns false and is simply skipped.
  for (const std::string& line : aHeaders) DoParseLine(line, false, false);
  // Only the key line is required here; every other missing header is left to the caller to judge
  // from its Is... flag.
  if (!IsKey) throw TvxrWSException(texts::ErrorDecodingHeaderKey);
}

TwsProtocolVersion TvxrWSHandShakeServer_Base::GetProtocolVersion() const
{
  // Only the presence of Key1 decides; Key1 is filled only when DoParseLine is called with
  // aHixieKeys, so a header parsed by the constructor above always reports spRFC6455.
  return Key1.empty() ? spRFC6455 : spHixie76;
}

bool TvxrWSHandShakeServer_Base::DoParseLine(const std::string& aLine, bool aAtStart,
                                             bool aHixieKeys)
{
  auto has = [&](std::string_view prefix) {
    return aAtStart ? rtl::StartsText(aLine, prefix)
                    : rtl::PosText(prefix, aLine) != std::string::npos;
  };
  // The text from the 1-based character position on.
  auto from = [&](size_t position) {
    // from(7) on "Host: abc" drops the six characters of "Host: " and gives "abc"; a line no
    // longer than position - 1 gives an empty string.
    return aLine.size() >= position ? aLine.substr(position - 1) : std::string();
  };
  // The whole line must match the wildcard mask, or the given message is raised as a
  // TvxrWSException.
  auto check = [&](std::string_view mask, const char* error) {
    if (!MatchesWildcard(aLine, mask)) throw TvxrWSException(error);
  };

  // The first branch whose name is found wins, so each line sets at most one flag and one value.
  if (has("GET /")) {
    IsGET = true;
    const size_t http = aLine.find("HTTP");
    if (http == std::string::npos) throw TvxrWSException(texts::ErrorDecodingHeaderGET);
    const size_t version = aLine.find("HTTP/");
    // Only an exact "1.0" after "HTTP/" is refused; "HTTP/1.1" passes through.
    if (version != std::string::npos && aLine.substr(version + 5) == "1.0") {
      throw TvxrWSException(texts::ErrorDecodingHeaderGET);
    }
    // From the 5th character up to the blank before "HTTP".
    Get = http > 5 ? rtl::Trim(std::string_view(aLine).substr(4, http - 5)) : std::string();
  } else if (has("Upgrade: ")) {
    IsUpgrade = true;
    // "*websocket" requires the line to end in websocket, so text after the token fails the check.
    check("*websocket", texts::ErrorDecodingHeaderWebSocket);
  } else if (has("Connection: ")) {
    IsConnection = true;
    // "Upgrade" may stand anywhere in the value, so "Connection: keep-alive, Upgrade" passes.
    check("*Upgrade*", texts::ErrorDecodingHeaderUpgrade);
  } else if (has("Host: ")) {
    IsHost = true;
    check("Host: *", texts::ErrorDecodingHeaderHost);
    Host = from(7);
  } else if (has("Sec-WebSocket-Key: ")) {
    IsKey = true;
    check("Sec-WebSocket-Key: *", texts::ErrorDecodingHeaderKey);
    Key = from(20);
  } else if (has("Origin: ")) {
    IsOrigin = true;
    check("Origin: *", texts::ErrorDecodingHeaderOrigin);
    Origin = from(9);
  } else if (has("Sec-WebSocket-Protocol: ")) {
    IsProtocols = true;
    // For the subprotocol and extension lines a mismatch raises nothing: the flag is set and the
    // value stays empty.
    if (MatchesWildcard(aLine, "Sec-WebSocket-Protocol: *")) Protocols = from(25);
  } else if (has("Sec-WebSocket-Version: ")) {
    IsVersion = true;
    check("Sec-WebSocket-Version: *", texts::ErrorDecodingHeaderVersion);
    Version = from(24);
  } else if (has("Sec-WebSocket-Extensions: ")) {
    IsExtensions = true;
    if (MatchesWildcard(aLine, "Sec-WebSocket-Extensions: *")) Extensions = from(27);
  } else if (aHixieKeys && has("Sec-WebSocket-Key1: ")) {
    IsKey1 = true;
    check("Sec-WebSocket-Key1: *", texts::ErrorDecodingHeaderKey1);
    Key1 = from(21);
  } else if (aHixieKeys && has("Sec-WebSocket-Key2: ")) {
    IsKey2 = true;
    check("Sec-WebSocket-Key2: *", texts::ErrorDecodingHeaderKey2);
    Key2 = from(21);
  } else {
    // Nothing has been set for this line, so its caller can tell it was not one of the recognised
    // headers.
    return false;
  }
  return true;
}

}  // namespace ferrowire
