#include "platform/net/HttpProcessor.h"

#include <algorithm>
#include <chrono>

#include "platform/net/NetErrors.h"
#include "platform/rtl/Crypto.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/Text.h"

namespace ferrowire::net {

namespace {

constexpr size_t BodyBlock = size_t{1} << 20;
// Content up to this size goes out in one write with the head.
constexpr int64_t SmallContent = 256 * 1024;

std::string_view ViewOf(const TBytes& bytes)
{
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool HasToken(std::string_view list, std::string_view token)
{
  for (const std::string& item : rtl::Split(list, ',')) {
    if (rtl::SameText(rtl::Trim(item), token)) return true;
  }
  return false;
}

bool Bodyless(int status)
{
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

// Raises when a field of the response would break its head.
void CheckResponseFields(const HttpResponse& response)
{
  bool bad = HasLineBreak(response.StatusText());
  for (const HttpField& field : response.HeaderFields()) {
    bad = bad || HasLineBreak(field.Name) || HasLineBreak(field.Value) ||
          field.Name.find(':') != std::string::npos || field.Name.empty();
  }
  if (bad) throw NetError("Invalid HTTP header value: line breaks are not allowed");
}

}  // namespace

HttpProcessor::HttpProcessor() = default;

HttpProcessor::~HttpProcessor() = default;

void HttpProcessor::Execute(TcpServerContext* aContext, IOHandler& aIO)
{
  int wait = ReadTimeOut.load();
  while (DoRequest(aContext, aIO, wait) == Outcome::Continue) wait = KeepAliveTimeOut.load();
}

HttpProcessor::Outcome HttpProcessor::DoRequest(TcpServerContext* aContext, IOHandler& aIO,
                                                int aWaitMs)
{
  // ---- The head.
  const size_t maxHead = MaxHeaderSize.load();
  HttpHeadParser head(HttpHeadParser::Kind::Request, maxHead);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(aWaitMs);
  for (;;) {
    const TBytes bytes = aIO.PeekInput(maxHead + 1);
    const HttpParseResult result = head.Parse(ViewOf(bytes));
    if (result == HttpParseResult::Complete) break;
    if (result == HttpParseResult::Failed) {
      WriteError(aIO, head.ErrorStatus);
      return Outcome::Close;
    }
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    if (left <= 0) {
      if (!bytes.empty()) WriteError(aIO, 408);
      return Outcome::Close;
    }
    const IOHandler::WaitResult wait = aIO.WaitForData(static_cast<int>(left));
    if (wait == IOHandler::WaitResult::PeerClosed || wait == IOHandler::WaitResult::Closed) {
      return Outcome::Close;
    }
  }
  aIO.ExtractInput(head.Consumed);

  // ---- The request.
  HttpRequest request;
  request.Command = head.Method;
  request.CommandType = HttpCommandTypeOf(head.Method);
  request.Version = head.Version;
  request.RawHTTPCommand = head.Method + " " + head.Target + " " + head.Version;
  request.SetTarget(head.Target);
  request.RawHeaders = head.Fields;
  request.Host = head.Fields.Value("Host");
  request.RemoteIP = aIO.PeerIP();
  request.ContentType = head.Fields.Value("Content-Type");
  for (const std::string& value : head.Fields.Values("Cookie")) {
    ParseCookieHeader(value, request.Cookies);
  }
  HttpResponse response;
  response.Server = ServerSoftware;
  const std::string connection = head.Fields.Value("Connection");
  bool keepAlive =
      KeepAlive.load() && (head.Version == "HTTP/1.1" ? !HasToken(connection, "close")
                                                      : HasToken(connection, "keep-alive"));
  const bool isHead = request.CommandType == HttpCommandType::Head;

  // ---- The body.
  HttpBodyFraming framing;
  std::string error;
  if (!RequestBodyFraming(head.Fields, framing, error)) {
    WriteError(aIO, 400);
    return Outcome::Close;
  }
  if (framing.Type == HttpBodyFraming::Length) request.ContentLength = framing.Size;
  if (framing.Type != HttpBodyFraming::None) {
    const bool expectContinue =
        head.Version == "HTTP/1.1" && rtl::SameText(head.Fields.Value("Expect"), "100-continue");
    int status = -1;
    std::unique_ptr<Exception> failure;
    try {
      status = ReadBody(aContext, aIO, request, framing, expectContinue);
    } catch (const SilentNetError&) {
      status = -1;
    } catch (const NetError&) {
      status = -1;
    } catch (const Exception& e) {
      failure = e.Clone();
      status = 500;
    } catch (const std::exception& e) {
      failure = std::make_unique<Exception>(e.what());
      status = 500;
    }
    if (status != 0) {
      DoneWithPostStream(aContext, request);
      if (status > 0) WriteError(aIO, status);
      if (failure) ReportException(aContext, *failure);
      return Outcome::Close;
    }
  }

  bool goOn = true;
  try {
    // ---- Parameters, session, credentials, then the handlers.
    if (request.PostStream &&
        MediaTypeOf(request.ContentType) == "application/x-www-form-urlencoded") {
      const TBytes body = request.PostStream->ReadAllBytes();
      request.PostStream->SetPosition(0);
      request.FormParams.assign(body.begin(), body.end());
    }
    if (request.FormParams.empty()) {
      request.UnparsedParams = request.QueryParams;
    } else {
      request.UnparsedParams = request.FormParams;
      if (!request.QueryParams.empty()) request.UnparsedParams += "&" + request.QueryParams;
    }
    if (ParseParams.load()) request.DecodeAndSetParams(request.UnparsedParams);
    DoSessions(aContext, request, response, goOn);
    if (goOn) {
      DoAuthorization(aContext, request);
      DoCommand(aContext, request, response);
    }
    DoneWithPostStream(aContext, request);
    if (!response.Committed) {
      response.Prepare(DefaultCharset);
      CheckResponseFields(response);
    }
  } catch (const Exception& e) {
    DoneWithPostStream(aContext, request);
    if (!response.Committed) WriteError(aIO, 500);
    ReportException(aContext, e);
    return Outcome::Close;
  } catch (const std::exception& e) {
    DoneWithPostStream(aContext, request);
    if (!response.Committed) WriteError(aIO, 500);
    ReportException(aContext, Exception(e.what()));
    return Outcome::Close;
  }
  if (response.Committed || !aIO.Opened()) return Outcome::Close;
  keepAlive = keepAlive && !response.CloseConnection;
  try {
    WriteResponse(aIO, response, isHead, keepAlive);
  } catch (const NetError&) {
    return Outcome::Close;
  } catch (const Exception& e) {
    // The content could not be read after the head went out: the reply is cut short.
    ReportException(aContext, e);
    return Outcome::Close;
  }
  return keepAlive ? Outcome::Continue : Outcome::Close;
}

int HttpProcessor::ReadBody(TcpServerContext* aContext, IOHandler& aIO, HttpRequest& aRequest,
                            const HttpBodyFraming& aFraming, bool aExpectContinue)
{
  std::unique_ptr<rtl::Stream> stream;
  if (OnCreatePostStream) OnCreatePostStream(aContext, aRequest.RawHeaders, stream);
  const int64_t limit = stream ? MaxPostStreamSize.load() : MaxRequestBodySize.load();
  if (!stream) stream = std::make_unique<rtl::MemoryStream>();
  aRequest.PostStream = std::move(stream);
  rtl::Stream& body = *aRequest.PostStream;
  if (aFraming.Type == HttpBodyFraming::Length && aFraming.Size > limit) return 413;
  if (aExpectContinue) aIO.Write(std::string_view("HTTP/1.1 100 Continue\r\n\r\n"));

  // Waits for more input; 0 when some came, else the answer.
  const int timeout = ReadTimeOut.load();
  auto more = [&]() -> int {
    if (!aIO.InputIsEmpty()) return 0;
    switch (aIO.WaitForData(timeout)) {
      case IOHandler::WaitResult::DataReceived:
        return 0;
      case IOHandler::WaitResult::TimedOut:
        return 408;
      default:
        return aIO.InputIsEmpty() ? -1 : 0;
    }
  };

  if (aFraming.Type == HttpBodyFraming::Chunked) {
    HttpChunkedDecoder decoder;
    TBytes decoded;
    while (!decoder.Done()) {
      if (const int status = more(); status != 0) return status;
      const TBytes input = aIO.PeekInput(BodyBlock);
      decoded.clear();
      const size_t used = decoder.Decode(input.data(), input.size(), decoded);
      aIO.ExtractInput(used);
      if (decoder.Failed()) return 400;
      if (decoder.Total() > static_cast<uint64_t>(limit)) return 413;
      if (!decoded.empty()) body.WriteBuffer(decoded.data(), decoded.size());
    }
  } else if (aFraming.Type == HttpBodyFraming::Length) {
    int64_t remaining = aFraming.Size;
    while (remaining > 0) {
      if (const int status = more(); status != 0) return status;
      const TBytes input =
          aIO.ExtractInput(static_cast<size_t>(std::min<int64_t>(remaining, BodyBlock)));
      body.WriteBuffer(input.data(), input.size());
      remaining -= static_cast<int64_t>(input.size());
    }
  }
  aRequest.ContentLength = body.Size();
  body.SetPosition(0);
  return 0;
}

void HttpProcessor::DoCommand(TcpServerContext* aContext, HttpRequest& aRequest,
                              HttpResponse& aResponse)
{
  const bool get = aRequest.CommandType == HttpCommandType::Get ||
                   aRequest.CommandType == HttpCommandType::Head ||
                   aRequest.CommandType == HttpCommandType::Post;
  const CommandEvent& handler = get ? OnCommandGet : OnCommandOther;
  if (handler) {
    handler(aContext, aRequest, aResponse);
  } else {
    aResponse.ResponseNo = 404;
  }
}

void HttpProcessor::DoSessions(TcpServerContext* aContext, HttpRequest& aRequest,
                               HttpResponse& aResponse, bool& aContinue)
{
  aContinue = true;
  if (!SessionState.load()) return;
  std::shared_ptr<HttpSession> session;
  const std::string id = aRequest.CookieValue(SessionCookieName);
  if (!id.empty()) {
    session = Sessions_.GetSession(id, aRequest.RemoteIP);
    if (!session && OnInvalidSession)
      OnInvalidSession(aContext, aRequest, aResponse, aContinue, id);
  }
  if (!session && aContinue && AutoStartSession.load()) {
    if (OnCreateSession) OnCreateSession(aContext, aRequest, session);
    if (session) {
      Sessions_.Add(session);
    } else {
      session = Sessions_.CreateSession(aRequest.RemoteIP);
    }
    if (OnSessionStart) OnSessionStart(*session);
    HttpCookie cookie;
    cookie.Name = SessionCookieName;
    cookie.Value = session->SessionID;
    cookie.Path = "/";
    cookie.HttpOnly = true;
    aResponse.Cookies.push_back(cookie);
  }
  aRequest.Session = session;
}

void HttpProcessor::DoAuthorization(TcpServerContext* aContext, HttpRequest& aRequest)
{
  const std::string value = aRequest.RawHeaders.Value("Authorization");
  if (value.empty()) return;
  const size_t blank = value.find(' ');
  const std::string scheme = value.substr(0, blank);
  const std::string data =
      blank == std::string::npos ? std::string() : rtl::Trim(value.substr(blank));
  if (rtl::SameText(scheme, "Basic")) {
    std::string decoded;
    try {
      const TBytes bytes = rtl::Base64Decode(data);
      decoded.assign(bytes.begin(), bytes.end());
    } catch (const Exception&) {
      return;
    }
    const size_t colon = decoded.find(':');
    if (colon == std::string::npos) return;
    aRequest.AuthUsername = decoded.substr(0, colon);
    aRequest.AuthPassword = decoded.substr(colon + 1);
    aRequest.AuthExists = true;
    return;
  }
  if (!OnParseAuthentication) return;
  std::string user;
  std::string password;
  bool handled = false;
  OnParseAuthentication(aContext, aRequest, scheme, data, user, password, handled);
  if (handled) {
    aRequest.AuthUsername = user;
    aRequest.AuthPassword = password;
    aRequest.AuthExists = true;
  }
}

void HttpProcessor::DoneWithPostStream(TcpServerContext* aContext, HttpRequest& aRequest) noexcept
{
  if (!aRequest.PostStream) return;
  try {
    bool canFree = true;
    if (OnDoneWithPostStream) OnDoneWithPostStream(aContext, aRequest, canFree);
    if (canFree) aRequest.PostStream.reset();
  } catch (const Exception& e) {
    ReportException(aContext, e);
  } catch (const std::exception& e) {
    ReportException(aContext, Exception(e.what()));
  }
  aRequest.PostStream.reset();
}

void HttpProcessor::ReportException(TcpServerContext* aContext, const Exception& aError) noexcept
{
  try {
    if (OnCommandError) OnCommandError(aContext, aError);
  } catch (...) {
  }
}

void HttpProcessor::WriteError(IOHandler& aIO, int aStatus) noexcept
{
  try {
    HttpResponse response;
    response.ResponseNo = aStatus;
    response.Server = ServerSoftware;
    response.Prepare(DefaultCharset);
    WriteResponse(aIO, response, false, false);
  } catch (...) {
    // The peer is gone already.
  }
}

void HttpProcessor::WriteResponse(IOHandler& aIO, HttpResponse& aResponse, bool aHead,
                                  bool aKeepAlive)
{
  if (aResponse.Committed) return;
  aResponse.Committed = true;
  const bool bodyless = Bodyless(aResponse.ResponseNo);
  const int64_t size = bodyless ? 0 : aResponse.ContentSize();
  std::string out =
      "HTTP/1.1 " + std::to_string(aResponse.ResponseNo) + " " + aResponse.StatusText() + "\r\n";
  out += aKeepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  if (!bodyless) out += "Content-Length: " + std::to_string(size) + "\r\n";
  for (const HttpField& field : aResponse.HeaderFields()) {
    out += field.Name + ": " + field.Value + "\r\n";
  }
  out += "\r\n";
  if (aHead || size == 0) {
    aIO.Write(out);
    return;
  }
  if (!aResponse.ContentStream) {
    out += aResponse.ContentText;
    aIO.Write(out);
    return;
  }
  rtl::Stream& content = *aResponse.ContentStream;
  content.SetPosition(0);
  int64_t left = size;
  if (size <= SmallContent) {
    const size_t at = out.size();
    out.resize(at + static_cast<size_t>(size));
    content.ReadBuffer(out.data() + at, static_cast<size_t>(size));
    aIO.Write(out);
    return;
  }
  aIO.Write(out);
  // A file goes through the transport's own file send when it has one.
  if (const auto* file = dynamic_cast<const rtl::FileStream*>(&content);
      file != nullptr && aIO.WriteFileFrom(file->FileName(), 0, size)) {
    return;
  }
  TBytes block(BodyBlock);
  while (left > 0) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(left, BodyBlock));
    content.ReadBuffer(block.data(), n);
    aIO.Write(block.data(), n);
    left -= static_cast<int64_t>(n);
  }
}

}  // namespace ferrowire::net
