#include "platform/net/HttpProcessor.h"

#include <algorithm>
#include <span>

#include "platform/net/NetErrors.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/Crypto.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/Text.h"

namespace ferrowire::net {

namespace {

// Content up to this size goes out in one write with the head.
constexpr int64_t SmallContent = 256 * 1024;

bool HasToken(std::string_view list, std::string_view token)
{
  const auto blank = [](char c) { return static_cast<uint8_t>(c) <= ' '; };
  for (;;) {
    const size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && blank(item.front())) item.remove_prefix(1);
    while (!item.empty() && blank(item.back())) item.remove_suffix(1);
    if (rtl::SameText(item, token)) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

bool Bodyless(int status)
{
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

constexpr char BadFieldText[] = "Invalid HTTP header value: line breaks are not allowed";

// Appends "name: value" and CR LF; raises for a field that would break the head.
void AppendField(std::string& out, std::string_view name, std::string_view value)
{
  if (name.empty() || name.find(':') != std::string_view::npos || HasLineBreak(name) ||
      HasLineBreak(value)) {
    throw NetError(BadFieldText);
  }
  out.append(name).append(": ").append(value).append("\r\n");
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// HttpBodyCharge

bool HttpBodyCharge::Hold(int64_t aHeld)
{
  if (aHeld == Held_) return true;
  if (!OnHold || std::max(aHeld, Held_) <= FreeBytes) {
    Held_ = aHeld;
    return true;
  }
  if (!EndAsked_) EndAsked_ = std::make_shared<std::atomic<uint64_t>>(0);
  const std::function<void()> end = [asked = EndAsked_, body = Body_] { asked->store(body); };
  if (!OnHold(aHeld, end)) return false;
  Held_ = aHeld;
  return true;
}

void HttpBodyCharge::Release() noexcept
{
  if (Held_ <= FreeBytes) {
    Held_ = 0;
    return;
  }
  try {
    if (OnHold) OnHold(0, {});
  } catch (...) {
    // The bound's owner is going: nothing to give back to.
  }
  Held_ = 0;
}

// ---------------------------------------------------------------------------------------------
// HttpExchange, HttpProcessor

HttpExchange::HttpExchange() = default;

HttpExchange::~HttpExchange() = default;

HttpProcessor::HttpProcessor() = default;

HttpProcessor::~HttpProcessor() = default;

int64_t HttpProcessor::NowMs() const
{
  return Clock ? Clock() : static_cast<int64_t>(rtl::MonotonicMs());
}

void HttpProcessor::Execute(TcpServerContext* aContext, IOHandler& aIO)
{
  HttpExchange exchange;
  for (;;) {
    const StepResult result = Step(aContext, aIO, exchange);
    if (result == StepResult::Close) return;
    if (result == StepResult::Again) continue;
    const int left = TimeLeft(exchange);
    if (left <= 0) {
      TimedOut(aContext, aIO, exchange);
      return;
    }
    switch (aIO.WaitForData(left)) {
      case IOHandler::WaitResult::DataReceived:
      case IOHandler::WaitResult::TimedOut:
        break;
      default:
        // Gone, or a transport that cannot wait here.
        Ended(aContext, exchange);
        return;
    }
  }
}

int HttpProcessor::TimeLeft(const HttpExchange& aExchange) const
{
  if (aExchange.Deadline_ == 0) return std::max(0, ReadTimeOut.load());
  const int64_t left = aExchange.Deadline_ - NowMs();
  return static_cast<int>(std::clamp<int64_t>(left, 0, INT32_MAX));
}

void HttpProcessor::TimedOut(TcpServerContext* aContext, IOHandler& aIO,
                             HttpExchange& aExchange) noexcept
{
  if (aExchange.Phase_ == HttpExchange::Phase::Body || !aIO.InputIsEmpty()) WriteError(aIO, 408);
  Ended(aContext, aExchange);
}

void HttpProcessor::Ended(TcpServerContext* aContext, HttpExchange& aExchange) noexcept
{
  if (aExchange.Request_) DoneWithPostStream(aContext, *aExchange.Request_);
  aExchange.Request_.reset();
  aExchange.BodyCharge.Release();
  aExchange.Phase_ = HttpExchange::Phase::Head;
}

HttpProcessor::StepResult HttpProcessor::Step(TcpServerContext* aContext, IOHandler& aIO,
                                              HttpExchange& aExchange)
{
  // The first request of a connection has ReadTimeOut to come whole.
  if (aExchange.Deadline_ == 0) aExchange.Deadline_ = NowMs() + ReadTimeOut.load();
  // A client that sends requests without end gets its turn back after this many answers.
  constexpr int PerStep = 64;
  for (int answered = 0;;) {
    if (!aIO.Opened()) return StepResult::Close;
    Outcome outcome = Outcome::Close;
    try {
      outcome = aExchange.Phase_ == HttpExchange::Phase::Head ? DoHead(aContext, aIO, aExchange)
                                                              : DoBody(aContext, aIO, aExchange);
    } catch (const NetError&) {
      // The peer is gone (a write failed).
      outcome = Outcome::Close;
    }
    outcome = Finish(aExchange, outcome);
    switch (outcome) {
      case Outcome::Close:
        return StepResult::Close;
      case Outcome::NeedMore:
        return StepResult::NeedMore;
      case Outcome::Answered:
        if (++answered >= PerStep && !aIO.InputIsEmpty()) return StepResult::Again;
        break;
    }
  }
}

HttpProcessor::Outcome HttpProcessor::Finish(HttpExchange& aExchange, Outcome aOutcome)
{
  if (aOutcome == Outcome::NeedMore) return aOutcome;
  // A request has ended: its post stream has been handed back by now.
  aExchange.Request_.reset();
  aExchange.BodyCharge.Release();
  aExchange.Phase_ = HttpExchange::Phase::Head;
  aExchange.Scanned_ = 0;
  if (aOutcome != Outcome::Answered) return Outcome::Close;
  ++aExchange.Answered_;
  if (!aExchange.KeepAlive_) return Outcome::Close;
  // The next request of a kept connection has KeepAliveTimeOut to come whole.
  aExchange.Deadline_ = NowMs() + KeepAliveTimeOut.load();
  return Outcome::Answered;
}

namespace {

// Whether the bytes hold an empty line (the end of a head, or empty lines before a request
// line) at or after aFrom; aFrom becomes where the next search starts.
bool HasEmptyLine(std::string_view aText, size_t& aFrom)
{
  const size_t from = aFrom > 2 ? aFrom - 2 : 0;
  aFrom = aText.size();
  for (size_t at = aText.find('\n', from); at != std::string_view::npos;
       at = aText.find('\n', at + 1)) {
    if (at == 0 || aText[at - 1] == '\n' ||
        (aText[at - 1] == '\r' && (at == 1 || aText[at - 2] == '\n'))) {
      return true;
    }
  }
  return false;
}

// A Host field value: a host name, an IPv4 address or a bracketed IPv6 literal, then an
// optional port; empty for a target without an authority.
bool ValidHost(std::string_view aHost)
{
  static constexpr std::string_view Allowed = "-._~!$&'()*+,;=%:[]";
  return std::all_of(aHost.begin(), aHost.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           Allowed.find(c) != std::string_view::npos;
  });
}

// The authority of a target in absolute form ("http://host:port/path"); false for any other.
bool AbsoluteFormHost(std::string_view aTarget, std::string& aHost)
{
  const size_t scheme = aTarget.find("://");
  if (scheme == std::string_view::npos || aTarget.front() == '/') return false;
  const std::string_view rest = aTarget.substr(scheme + 3);
  aHost = std::string(rest.substr(0, rest.find_first_of("/?#")));
  if (const size_t at = aHost.rfind('@'); at != std::string::npos) aHost.erase(0, at + 1);
  return true;
}

}  // namespace

HttpProcessor::Outcome HttpProcessor::DoHead(TcpServerContext* aContext, IOHandler& aIO,
                                             HttpExchange& aExchange)
{
  if (aIO.InputIsEmpty()) return Outcome::NeedMore;
  const size_t maxHead = MaxHeaderSize.load();
  HttpHeadParser head(HttpHeadParser::Kind::Request, maxHead);
  // The head is looked at where it lies in the input; the search for its end goes on from where
  // the last step left it, and the head is parsed once its end has come (or it has passed the
  // bound). So a head that comes a byte at a time costs time in proportion to its size.
  const HttpParseResult result = aIO.VisitInput(maxHead + 1, [&](std::span<const uint8_t> in) {
    const std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
    if (!HasEmptyLine(text, aExchange.Scanned_) && text.size() <= maxHead) {
      return HttpParseResult::NeedMore;
    }
    return head.Parse(text);
  });
  if (result == HttpParseResult::NeedMore) return Outcome::NeedMore;
  if (result == HttpParseResult::Failed) {
    WriteError(aIO, head.ErrorStatus);
    return Outcome::Close;
  }
  aIO.SkipInput(head.Consumed);

  // ---- The request.
  aExchange.Request_ = std::make_unique<HttpRequest>();
  HttpRequest& request = *aExchange.Request_;
  request.Command = head.Method;
  request.CommandType = HttpCommandTypeOf(head.Method);
  request.Version = head.Version;
  request.RawHTTPCommand = head.Method + " " + head.Target + " " + head.Version;
  request.SetTarget(head.Target);
  // The parsed fields become the request's: read from there on, not copied.
  request.RawHeaders = std::move(head.Fields);
  const HttpHeaderList& fields = request.RawHeaders;
  request.RemoteIP = aIO.PeerIP();
  request.ContentType = fields.Value("Content-Type");
  for (const std::string& value : fields.Values("Cookie")) {
    ParseCookieHeader(value, request.Cookies);
  }
  const int connectionAt = fields.IndexOf("Connection");
  const std::string_view connection =
      connectionAt < 0 ? std::string_view() : fields.Fields()[connectionAt].Value;
  aExchange.KeepAlive_ =
      KeepAlive.load() && (head.Version == "HTTP/1.1" ? !HasToken(connection, "close")
                                                      : HasToken(connection, "keep-alive"));
  aExchange.IsHead_ = request.CommandType == HttpCommandType::Head;

  // ---- The host: one Host field (none only from an HTTP/1.0 client) with a valid value; a
  // target in absolute form names the host itself.
  const std::string* host = nullptr;
  size_t hosts = 0;
  for (const HttpField& field : fields) {
    if (!rtl::SameText(field.Name, "Host")) continue;
    if (hosts++ == 0) host = &field.Value;
  }
  const bool absolute = AbsoluteFormHost(head.Target, request.Host);
  if (hosts > 1 || (hosts == 0 && head.Version != "HTTP/1.0") ||
      (!absolute && host != nullptr && !ValidHost(*host))) {
    WriteError(aIO, 400);
    return Outcome::Close;
  }
  if (!absolute && host != nullptr) request.Host = *host;

  // ---- The body. HTTP/1.0 has no transfer codings: a request that names one is framed in a
  // way its sender and this side may read differently, and the connection ends with it.
  std::string error;
  int status = 0;
  if (head.Version == "HTTP/1.0" && fields.Has("Transfer-Encoding")) {
    WriteError(aIO, 400);
    return Outcome::Close;
  }
  if (!RequestBodyFraming(fields, aExchange.Framing_, error, status)) {
    WriteError(aIO, status);
    return Outcome::Close;
  }
  const HttpBodyFraming& framing = aExchange.Framing_;
  if (framing.Type == HttpBodyFraming::Length) request.ContentLength = framing.Size;
  if (framing.Type == HttpBodyFraming::None) return DoAnswer(aContext, aIO, aExchange);
  try {
    std::unique_ptr<rtl::Stream> stream;
    if (OnCreatePostStream) OnCreatePostStream(aContext, request.RawHeaders, stream);
    aExchange.Limit_ = stream ? MaxPostStreamSize.load() : MaxRequestBodySize.load();
    aExchange.OwnBody_ = !stream;
    // A body announced larger than it may be in memory goes to a temporary file at once.
    const int64_t spill = aExchange.BodyCharge.SpillSize;
    if (!stream && spill > 0 && framing.Type == HttpBodyFraming::Length && framing.Size > spill &&
        framing.Size <= aExchange.Limit_) {
      stream = rtl::FileStream::Temporary();
    }
    if (!stream) stream = std::make_unique<rtl::MemoryStream>();
    aExchange.MemoryBody_ = dynamic_cast<rtl::MemoryStream*>(stream.get()) != nullptr;
    request.PostStream = std::move(stream);
  } catch (const Exception& e) {
    DoneWithPostStream(aContext, request);
    WriteError(aIO, 500);
    ReportException(aContext, e);
    return Outcome::Close;
  } catch (const std::exception& e) {
    DoneWithPostStream(aContext, request);
    WriteError(aIO, 500);
    ReportException(aContext, Exception(e.what()));
    return Outcome::Close;
  }
  if (framing.Type == HttpBodyFraming::Length && framing.Size > aExchange.Limit_) {
    DoneWithPostStream(aContext, request);
    WriteError(aIO, 413);
    return Outcome::Close;
  }
  aExchange.Remaining_ = framing.Size;
  aExchange.Decoder_ = HttpChunkedDecoder();
  aExchange.Phase_ = HttpExchange::Phase::Body;
  aExchange.BodyCharge.Begin();
  aExchange.BodyStart_ = NowMs();
  aExchange.BodyLast_ = aExchange.BodyStart_;
  aExchange.BodyTaken_ = 0;
  BodyProgress(aExchange, aExchange.BodyStart_, 0);
  if (head.Version == "HTTP/1.1" && rtl::SameText(fields.Value("Expect"), "100-continue")) {
    aIO.Write(std::string_view("HTTP/1.1 100 Continue\r\n\r\n"));
  }
  return DoBody(aContext, aIO, aExchange);
}

HttpProcessor::Outcome HttpProcessor::DoBody(TcpServerContext* aContext, IOHandler& aIO,
                                             HttpExchange& aExchange)
{
  HttpRequest& request = *aExchange.Request_;
  int status = 0;
  bool done = false;
  std::unique_ptr<Exception> failure;
  try {
    // The bound the body is charged to needs its room back.
    status = aExchange.BodyCharge.EndAsked() ? 413 : TakeBody(aIO, aExchange, done);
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
    // The body's share goes with its memory, before an answer that may wait on the peer.
    aExchange.BodyCharge.Release();
    if (status > 0) WriteError(aIO, status);
    if (failure) ReportException(aContext, *failure);
    return Outcome::Close;
  }
  if (!done) {
    if (aIO.PeerClosed() && aIO.InputIsEmpty()) {
      // The client left in the middle of its body.
      DoneWithPostStream(aContext, request);
      return Outcome::Close;
    }
    return Outcome::NeedMore;
  }
  request.ContentLength = request.PostStream->Size();
  request.PostStream->SetPosition(0);
  return DoAnswer(aContext, aIO, aExchange);
}

int HttpProcessor::TakeBody(IOHandler& aIO, HttpExchange& aExchange, bool& aDone)
{
  const int64_t limit = aExchange.Limit_;
  int64_t took = 0;
  // Room is made before the bytes are written (the body may move to a file meanwhile).
  const auto room = [&](size_t aMore) { return BodyRoom(aExchange, aMore); };
  const auto body = [&]() -> rtl::Stream& { return *aExchange.Request_->PostStream; };
  if (aExchange.Framing_.Type == HttpBodyFraming::Chunked) {
    HttpChunkedDecoder& decoder = aExchange.Decoder_;
    TBytes decoded;
    while (!decoder.Done() && !aIO.InputIsEmpty()) {
      decoded.clear();
      const size_t used = aIO.VisitInput(BodyBlock, [&](std::span<const uint8_t> in) {
        return decoder.Decode(in.data(), in.size(), decoded);
      });
      aIO.SkipInput(used);
      took += static_cast<int64_t>(used);
      if (decoder.Failed()) return 400;
      if (decoder.Total() > static_cast<uint64_t>(limit)) return 413;
      if (decoded.empty()) continue;
      if (!room(decoded.size())) return 413;
      body().WriteBuffer(decoded.data(), decoded.size());
    }
    aDone = decoder.Done();
  } else {
    while (aExchange.Remaining_ > 0 && !aIO.InputIsEmpty()) {
      const size_t want = static_cast<size_t>(std::min<int64_t>(aExchange.Remaining_, BodyBlock));
      if (!room(std::min(want, aIO.InputSize()))) return 413;
      const TBytes input = aIO.ExtractInput(want);
      body().WriteBuffer(input.data(), input.size());
      aExchange.Remaining_ -= static_cast<int64_t>(input.size());
      took += static_cast<int64_t>(input.size());
    }
    aDone = aExchange.Remaining_ == 0;
  }
  if (took > 0) BodyProgress(aExchange, NowMs(), took);
  return 0;
}

bool HttpProcessor::BodyRoom(HttpExchange& aExchange, size_t aMore)
{
  if (!aExchange.MemoryBody_) return true;
  HttpRequest& request = *aExchange.Request_;
  const int64_t needed = request.PostStream->Size() + static_cast<int64_t>(aMore);
  HttpBodyCharge& charge = aExchange.BodyCharge;
  if (aExchange.OwnBody_ && charge.SpillSize > 0 && needed > charge.SpillSize) {
    // Larger than a body may be in memory: it goes on in a temporary file, and what it held in
    // memory goes (it stays in memory when no file can be made).
    if (std::unique_ptr<rtl::Stream> file = rtl::FileStream::Temporary()) {
      const auto& memory = static_cast<const rtl::MemoryStream&>(*request.PostStream);
      file->WriteBuffer(memory.Memory(), memory.Bytes().size());
      request.PostStream = std::move(file);
      aExchange.MemoryBody_ = false;
      charge.Release();
      return true;
    }
  }
  return charge.Hold(needed);
}

void HttpProcessor::BodyProgress(HttpExchange& aExchange, int64_t aNow, int64_t aTaken)
{
  const int body = BodyTimeOut.load();
  const int64_t wait = body > 0 ? body : std::max(0, ReadTimeOut.load());
  if (aTaken > 0) {
    aExchange.BodyTaken_ += aTaken;
    aExchange.BodyLast_ = aNow;
  }
  // The next byte within the wait, and the body as a whole never further behind the rate than
  // the wait.
  int64_t deadline = aExchange.BodyLast_ + wait;
  const int64_t rate = MinBodyRate.load();
  if (rate > 0) {
    const int64_t earned =
        aExchange.BodyTaken_ / rate * 1000 + aExchange.BodyTaken_ % rate * 1000 / rate;
    deadline = std::min(deadline, aExchange.BodyStart_ + wait + earned);
  }
  aExchange.Deadline_ = deadline;
}

HttpProcessor::Outcome HttpProcessor::DoAnswer(TcpServerContext* aContext, IOHandler& aIO,
                                               HttpExchange& aExchange)
{
  HttpRequest& request = *aExchange.Request_;
  HttpResponse response;
  response.Server = ServerSoftware;
  bool goOn = true;
  std::string out;
  int64_t rest = 0;
  try {
    // ---- Parameters, session, credentials, then the handlers.
    if (OnRequestStart) OnRequestStart(aContext, request);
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
      aExchange.KeepAlive_ = aExchange.KeepAlive_ && !response.CloseConnection;
      // Made whole before anything is written: a field that would break it gets the 500.
      rest = ComposeResponse(out, response, aExchange.IsHead_, aExchange.KeepAlive_);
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
  try {
    response.Committed = true;
    SendComposed(aIO, response, out, rest);
  } catch (const NetError&) {
    return Outcome::Close;
  } catch (const Exception& e) {
    // The content could not be read after the head went out: the reply is cut short.
    ReportException(aContext, e);
    return Outcome::Close;
  }
  return Outcome::Answered;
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
  std::string out;
  const int64_t rest = ComposeResponse(out, aResponse, aHead, aKeepAlive);
  aResponse.Committed = true;
  SendComposed(aIO, aResponse, out, rest);
}

int64_t HttpProcessor::ComposeResponse(std::string& aOut, HttpResponse& aResponse, bool aHead,
                                       bool aKeepAlive)
{
  const bool bodyless = Bodyless(aResponse.ResponseNo);
  const int64_t size = bodyless ? 0 : aResponse.ContentSize();
  const bool small = !aHead && size <= SmallContent;
  // The head and a small body are one block: one allocation, one write.
  aOut.clear();
  aOut.reserve(512 + (small ? static_cast<size_t>(size) : 0));
  const std::string status = aResponse.StatusText();
  if (HasLineBreak(status)) throw NetError(BadFieldText);
  aOut += "HTTP/1.1 ";
  aOut += std::to_string(aResponse.ResponseNo);
  aOut += ' ';
  aOut += status;
  aOut += "\r\n";
  aOut += aKeepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  if (!bodyless) {
    aOut += "Content-Length: ";
    aOut += std::to_string(size);
    aOut += "\r\n";
  }
  aResponse.VisitHeaderFields(
      [&aOut](std::string_view name, std::string_view value) { AppendField(aOut, name, value); });
  aOut += "\r\n";
  if (aHead || size == 0) return 0;
  if (!aResponse.ContentStream) {
    aOut += aResponse.ContentText;
    return 0;
  }
  if (!small) return size;
  rtl::Stream& content = *aResponse.ContentStream;
  if (const auto* shared = dynamic_cast<const rtl::SharedBytesStream*>(&content)) {
    // Bytes in memory are copied from where they lie.
    const TBytes& bytes = *shared->Shared();
    aOut.append(reinterpret_cast<const char*>(bytes.data()),
                std::min(bytes.size(), static_cast<size_t>(size)));
    return 0;
  }
  content.SetPosition(0);
  const size_t at = aOut.size();
  aOut.resize(at + static_cast<size_t>(size));
  content.ReadBuffer(aOut.data() + at, static_cast<size_t>(size));
  return 0;
}

void HttpProcessor::SendComposed(IOHandler& aIO, HttpResponse& aResponse, const std::string& aOut,
                                 int64_t aRest)
{
  aIO.Write(aOut);
  if (aRest <= 0) return;
  rtl::Stream& content = *aResponse.ContentStream;
  if (const auto* shared = dynamic_cast<const rtl::SharedBytesStream*>(&content)) {
    // Bytes in memory are written from where they lie.
    const TBytes& bytes = *shared->Shared();
    aIO.Write(bytes.data(), std::min(bytes.size(), static_cast<size_t>(aRest)));
    return;
  }
  // A file goes through the transport's own file send when it has one.
  if (const auto* file = dynamic_cast<const rtl::FileStream*>(&content);
      file != nullptr && aIO.WriteFileFrom(file->FileName(), 0, aRest)) {
    return;
  }
  content.SetPosition(0);
  TBytes block(BodyBlock);
  for (int64_t left = aRest; left > 0;) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(left, BodyBlock));
    content.ReadBuffer(block.data(), n);
    aIO.Write(block.data(), n);
    left -= static_cast<int64_t>(n);
  }
}

}  // namespace ferrowire::net
