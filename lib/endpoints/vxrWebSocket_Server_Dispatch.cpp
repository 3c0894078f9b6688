// The per-connection handler both servers share: reading a connection's first request whole,
// the first-request dispatch over the concrete server's rows, and the tests and handlers that
// the rows of both servers use.

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

#include "lib/endpoints/vxrWebSocket_Server.h"
#include "platform/rtl/Clock.h"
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

// Whether a line of the header block starts with name (any case).
bool HasHeader(std::string_view header, std::string_view name)
{
  size_t at = 0;
  while (at < header.size()) {
    const size_t next = header.find('\n', at);
    const std::string_view line =
        header.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at);
    if (rtl::StartsText(line, name)) return true;
    if (next == std::string_view::npos) break;
    at = next + 1;
  }
  return false;
}

bool HasHixieKeys(std::string_view header)
{
  return HasHeader(header, "Sec-WebSocket-Key1:");
}

// The bytes of the whole empty lines (CR LF, or a bare LF) at the start of text.
size_t LeadingEmptyLines(std::string_view text)
{
  size_t at = 0;
  for (;;) {
    if (at < text.size() && text[at] == '\n') {
      at += 1;
    } else if (at + 1 < text.size() && text[at] == '\r' && text[at + 1] == '\n') {
      at += 2;
    } else {
      return at;
    }
  }
}

// The empty lines before a request line's first letters at the start of text, which are
// ignored (as before a kept connection's later requests); 0 before anything else.
size_t EmptyLinesBeforeRequest(std::string_view text)
{
  const size_t at = LeadingEmptyLines(text);
  if (at == 0 || at == text.size()) return 0;
  const std::string_view line = text.substr(at, text.find_first_of("\r\n", at) - at);
  const size_t blank = line.find(' ');
  return IsMethodStart(line.substr(0, blank), blank != std::string_view::npos) ? at : 0;
}

RequestState FirstRequestState(std::string_view text)
{
  // Empty lines alone so far: what follows them decides.
  if (const size_t empty = LeadingEmptyLines(text);
      empty > 0 && (empty == text.size() || (empty + 1 == text.size() && text.back() == '\r'))) {
    return RequestState::NeedMore;
  }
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

// Whether the text begins with an HTTP/1.x request line.
bool IsHTTP1Head(std::string_view text)
{
  std::string_view first = text.substr(0, text.find('\n'));
  const size_t blank = first.find(' ');
  return blank != std::string_view::npos && IsMethodStart(first.substr(0, blank), true) &&
         first.find(" HTTP/1.") != std::string_view::npos;
}

constexpr char PayloadTooLargeReply[] =
    "HTTP/1.1 413 Payload Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

// The Content-Length of the header block that ends at end; 0 when it has none.
int64_t BodyLength(std::string_view text, size_t end)
{
  const std::string_view header = text.substr(0, end);
  size_t at = 0;
  while (at < header.size()) {
    const size_t next = header.find('\n', at);
    const std::string_view line =
        header.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at);
    if (rtl::StartsText(line, "Content-Length:")) {
      int64_t length = 0;
      for (const char c : line.substr(15)) {
        if (c >= '0' && c <= '9') {
          if (length > INT64_MAX / 10 - 10) return INT64_MAX;
          length = length * 10 + (c - '0');
        } else if (c != ' ' && c != '\t' && c != '\r') {
          break;
        }
      }
      return length;
    }
    if (next == std::string_view::npos) break;
    at = next + 1;
  }
  return 0;
}

std::string_view ViewOf(const TBytes& bytes)
{
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// What the bytes received so far make of a first request (FirstRequestState), with the end of
// an HTTP/1.x header block when it has come.
struct TFirstRequestView {
  RequestState State = RequestState::NeedMore;
  bool HTTP1 = false;
  size_t End = std::string_view::npos;
  // Transfer-Encoding and Content-Length both given: the body's end is ambiguous.
  bool Ambiguous = false;
  // The client waits for an interim answer before it sends its body.
  bool Expects = false;
  // The Content-Length of a long-polling or protocol post (bodies the dispatch reads itself).
  int64_t PostBody = 0;
};

TFirstRequestView ViewFirstRequest(std::string_view text)
{
  TFirstRequestView view;
  view.State = FirstRequestState(text);
  if (view.State != RequestState::Complete || !IsHTTP1Head(text)) return view;
  view.HTTP1 = true;
  view.End = HeaderBlockEnd(text);
  if (view.End == std::string_view::npos) return view;
  const std::string_view header = text.substr(0, view.End);
  const bool length = HasHeader(header, "Content-Length:");
  view.Ambiguous = length && HasHeader(header, "Transfer-Encoding:");
  view.Expects = HasHeader(header, "Expect:");
  if (!length || view.Ambiguous) return view;
  std::string_view line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  rtl::StringList first;
  first.Add(std::string(line));
  if (IsXHRPostRequest(first) || IsProtocolPostRequest(first)) {
    view.PostBody = BodyLength(text, view.End);
  }
  return view;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The per-connection handler

void TvxrWSServer_Indy_Base::OnServerExecuteEvent(net::TcpServerContext& context)
{
  if (IsDestroying()) {
    DoPassWhileDestroying(context);
    return;
  }
  net::IOHandler& io = context.Handler();
  const ServerConnectionPtr connection = ConnectionOf(context);
  // A reader that waits for room in the input budget takes nothing more from the peer
  // meanwhile: its read step looks again below.
  const bool waits = connection && connection->Enabled && !connection->GetDisconnected() &&
                     connection->WaitsForRoom();
  if (io.InputIsEmpty() && !waits) io.WaitForData(DoPassWait(connection));
  if (!connection || connection->GetDisconnected()) {
    io.ClearInput();
    // After its own close frame a connection reads on until the peer's end (or its time).
    if (connection && connection->Lingers()) return;
    io.Close();
    return;
  }
  // Another connection's message needed the input budget this one holds: it ends here.
  if (connection->DoShedIfAsked()) return;
  if (DoPassTimedOut(connection, io)) return;
  // A pong held back until the peer had taken what was queued before it goes once it has.
  if (connection->PongPending()) {
    try {
      connection->DoWritePendingPong();
    } catch (const net::SilentNetError&) {
      throw;
    } catch (const std::exception& e) {
      DoError(connection, e.what());
      return;
    }
  }
  if (QueueOptions.Text.Level != qmNone || QueueOptions.Binary.Level != qmNone ||
      QueueOptions.Ping.Level != qmNone) {
    DoFlushWriteQueues(connection);
  }
  if (!waits && !DoPassReadsInput(context, connection)) return;
  try {
    if (connection->Enabled || DoFirstRequest(context, connection)) {
      for (;;) {
        connection->DoReadData(true);
        connection->LastInput = static_cast<int64_t>(rtl::MonotonicMs());
        // Still no room: the step runs again a little later, the peer's bytes left where they
        // are.
        if (connection->WaitsForRoom() && !connection->GetDisconnected()) {
          io.PauseStep(TvxrWSConnection_Base_Indy::RoomPauseMs);
          break;
        }
        // On an asynchronous transport the read step leaves the wait to the pass: bytes there
        // already are read on, else the step ends, and runs again when they come or when the
        // pass's own limit has passed.
        if (!io.Asynchronous() || !io.InputIsEmpty() || connection->GetDisconnected()) break;
        if (io.WaitForData(DoPassWait(connection)) != net::IOHandler::WaitResult::DataReceived) {
          break;
        }
      }
    }
  } catch (const net::SilentNetError&) {
    throw;
  } catch (const std::exception& e) {
    // The slot may have been emptied meanwhile: then the error comes without a connection.
    DoError(ConnectionOf(context), e.what());
  }
}

void TvxrWSServer_Indy_Base::DoPassWhileDestroying(net::TcpServerContext& context)
{
  net::IOHandler& io = context.Handler();
  const ServerConnectionPtr connection = ConnectionOf(context);
  io.ClearInput();
  if (connection && connection->GetDisconnected() && !connection->Lingers()) {
    io.Close();
    return;
  }
  const int64_t wait = connection && connection->GetDisconnected() ? connection->LingerTimeLeft()
                                                                   : Options.GetReadTimeOut();
  io.WaitForData(static_cast<int32_t>(std::min<int64_t>(wait, INT32_MAX)));
  io.ClearInput();
}

bool TvxrWSServer_Indy_Base::DoPassReadsInput(net::TcpServerContext& context,
                                              const ServerConnectionPtr&)
{
  return !context.Handler().InputIsEmpty();
}

int32_t TvxrWSServer_Indy_Base::DoPassWait(const ServerConnectionPtr& connection)
{
  int64_t wait = net::IOHandler::NoLimit;
  const auto until = [&wait](int64_t aLeft) {
    aLeft = std::max<int64_t>(aLeft, 0);
    if (wait < 0 || aLeft < wait) wait = aLeft;
  };
  if (QueueOptions.Text.Level != qmNone || QueueOptions.Binary.Level != qmNone ||
      QueueOptions.Ping.Level != qmNone) {
    until(Options.GetReadTimeOut());
  }
  if (!connection) return static_cast<int32_t>(wait);
  // A connection that is over is only read while it lingers after its close frame.
  if (connection->GetDisconnected()) {
    return static_cast<int32_t>(std::min<int64_t>(connection->LingerTimeLeft(), INT32_MAX));
  }
  // The clock is read only for a deadline: a busy connection's pass reads it once less.
  const auto now = [] { return static_cast<int64_t>(rtl::MonotonicMs()); };
  if (!connection->Enabled) {
    // A TLS connection that is not yet enabled counts its passes.
    if (GetSSL()) until(Options.GetReadTimeOut());
    if (connection->HandshakeDeadline > 0 && connection->GetTransport() == trpUndefined) {
      until(connection->HandshakeDeadline - now());
    }
  } else if (connection->GetTransport() == trpHTTP2) {
    if (const int64_t left = connection->HTTP2TimeLeft(); left >= 0) until(left);
  } else if (Options.MessageTimeOut > 0 && connection->MessageInProgress()) {
    until(connection->LastInput + Options.MessageTimeOut - now());
  } else if (connection->HoldsKeptBuffers()) {
    until(connection->LastInput + connection->KeptBufferIdleMs - now());
  }
  // A holder of the input budget looks now and then whether it is asked to give it back, and a
  // connection with a pong held back whether it can go.
  if (connection->Enabled ? (connection->HoldsInput() || connection->PongPending())
                          : connection->FirstBody.Held() > TvxrWSInputBudget::SmallMessage) {
    until(Options.GetReadTimeOut());
  }
  return static_cast<int32_t>(std::min<int64_t>(wait, INT32_MAX));
}

bool TvxrWSServer_Indy_Base::FirstRequestCameWhole(net::IOHandler& io) const
{
  const int64_t bound = MaxReadBufferSize.load();
  const size_t size = io.InputSize();
  const TFirstRequestView view = io.VisitInput(
      static_cast<size_t>(std::max<int64_t>(bound, 0)) + 1, [](std::span<const uint8_t> in) {
        return ViewFirstRequest({reinterpret_cast<const char*>(in.data()), in.size()});
      });
  if (view.State != RequestState::Complete) return false;
  if (!view.HTTP1) return true;
  // A post whose body the dispatch reads with its request: that body too.
  return view.End != std::string_view::npos &&
         (view.PostBody <= 0 || static_cast<int64_t>(size - view.End) >= view.PostBody);
}

bool TvxrWSServer_Indy_Base::DoPassTimedOut(const ServerConnectionPtr& connection,
                                            net::IOHandler& io)
{
  const int64_t now = static_cast<int64_t>(rtl::MonotonicMs());
  if (!io.InputIsEmpty()) {
    if (connection->Enabled) connection->LastInput = now;
    if (connection->Enabled || connection->HandshakeDeadline == 0 ||
        now < connection->HandshakeDeadline) {
      return false;
    }
  }
  if (!connection->Enabled) {
    if (connection->HandshakeDeadline == 0 || now < connection->HandshakeDeadline ||
        connection->GetTransport() != trpUndefined) {
      return false;
    }
    // The time-out is the peer's only: a request that came whole (its bytes read, or still on
    // their way in) is served however late a busy server gets to it.
    if (io.InputIsEmpty() ? io.InputOnItsWay() : FirstRequestCameWhole(io)) return false;
    DoRefuseRequest(io, RequestTimeoutReply);
    return true;
  }
  // A message buffer kept for the next message is let go once the connection is idle.
  if (connection->HoldsKeptBuffers() &&
      now - connection->LastInput >= connection->KeptBufferIdleMs) {
    connection->ReleaseKeptBuffers();
  }
  if (connection->GetTransport() == trpHTTP2) {
    try {
      return connection->DoHTTP2TimeOuts();
    } catch (const net::SilentNetError&) {
      throw;
    } catch (const std::exception& e) {
      DoError(connection, e.what());
      return true;
    }
  }
  if (Options.MessageTimeOut <= 0 || !connection->MessageInProgress() ||
      now - connection->LastInput < Options.MessageTimeOut) {
    return false;
  }
  try {
    connection->DoDisconnect(texts::MessageTimedOut, ClosePolicyViolation);
  } catch (const std::exception& e) {
    DoError(connection, e.what());
  }
  return true;
}

void TvxrWSServer_Indy_Base::DoRefuseRequest(net::IOHandler& io, const char* aReply)
{
  io.ClearInput();
  try {
    io.Write(std::string_view(aReply));
  } catch (const net::NetError&) {
    // Closed below all the same.
  }
  io.Close();
}

void TvxrWSServer_Indy_Base::DoCheckWriteStall(const ServerConnectionPtr& connection,
                                               net::IOHandler& io)
{
  const std::string reason = io.TakeOwnerWriteFailure();
  if (!reason.empty()) DoError(connection, reason);
}

void TvxrWSServer_Indy_Base::DoChargeBody(net::HttpBodyCharge& aCharge,
                                          const std::shared_ptr<net::IOHandler>& aIO)
{
  using TWait = TvxrWSInputBudget::TWait;
  // A body of up to a small message's size is held without a charge, as a message is; one
  // larger than its share of the budget goes to a temporary file rather than memory.
  aCharge.FreeBytes = TvxrWSInputBudget::SmallMessage;
  aCharge.SpillSize = InputBudget_->BodyShare();
  // A reader of its own thread waits there for room being shed; a worker of the engine does
  // not (the holders being shed may need it to end).
  const TWait wait = aIO && aIO->Asynchronous() ? TWait::None : TWait::Block;
  aCharge.OnHold = [budget = InputBudget_, key = &aCharge, wait,
                    reader = std::weak_ptr<net::IOHandler>(aIO)](
                       int64_t aHeld, const std::function<void()>& aEnd) {
    // Asked to end, the body's reader stops waiting for its peer and ends it at once.
    std::function<void()> end;
    if (aEnd) {
      end = [aEnd, reader] {
        aEnd();
        if (const std::shared_ptr<net::IOHandler> io = reader.lock()) io->Nudge();
      };
    }
    return budget->Grow(key, aHeld, end, wait) == TvxrWSInputBudget::TRoom::Held;
  };
}

bool TvxrWSServer_Indy_Base::DoReadFirstRequest(const ServerConnectionPtr& connection)
{
  const std::shared_ptr<net::IOHandler>& io = connection->GetTCPConnection();
  if (!io) return false;
  const int32_t timeout = Options.GetReadTimeOut();
  const int64_t bound = MaxReadBufferSize.load();
  // The body of a post the dispatch reads itself comes with the request, held against the
  // input budget meanwhile; every other body is read after the dispatch, as it comes.
  net::HttpBodyCharge& body = connection->FirstBody;
  if (!body.OnHold) DoChargeBody(body, io);
  const auto done = [&body](bool aResult) {
    body.Release();
    return aResult;
  };
  const auto refuse = [&](const char* aReply) {
    DoRefuseRequest(*io, aReply);
    return done(false);
  };
  // The OAuth 2.0 endpoints read their (small) bodies themselves; on a connection without a
  // thread of its own they cannot wait for them, so there every first request's comes with it.
  const bool oauth =
      io->Asynchronous() && GetSSL() && Authentication.Enabled &&
      (Authentication.OAuth.OAuth2 != nullptr || Authentication.OAuth.OAuth2Provider != nullptr);
  const size_t looked = static_cast<size_t>(std::max<int64_t>(bound, 0)) + 1;
  for (;;) {
    if (const size_t empty = io->VisitInput(looked, [](std::span<const uint8_t> in) {
          return EmptyLinesBeforeRequest({reinterpret_cast<const char*>(in.data()), in.size()});
        })) {
      io->SkipInput(empty);
    }
    const size_t size = io->InputSize();
    // Only the head is looked at, where it lies.
    const TFirstRequestView view = io->VisitInput(looked, [](std::span<const uint8_t> in) {
      return ViewFirstRequest({reinterpret_cast<const char*>(in.data()), in.size()});
    });
    RequestState state = view.State;
    bool bodyWait = false;
    if (view.HTTP1 && view.End != std::string_view::npos) {
      // A header block that came whole but is longer than the bound is refused, never read
      // cut at the bound; one with two framings, at once.
      if (static_cast<int64_t>(view.End) > bound) return refuse(HeaderTooLargeReply);
      if (view.Ambiguous) return refuse(BadRequestReply);
      int64_t length = view.PostBody;
      if (length == 0 && oauth) {
        length = io->VisitInput(view.End, [&](std::span<const uint8_t> in) {
          return BodyLength({reinterpret_cast<const char*>(in.data()), in.size()}, view.End);
        });
      }
      // A body past a bound is answered unread, and one the peer sends only after an interim
      // answer is not waited for.
      const int64_t held = static_cast<int64_t>(size - view.End);
      if (length > 0 && length <= std::min(MaxRequestBodySize.load(), MaxUploadSize.load()) &&
          !view.Expects && held < length) {
        if (!body.Hold(held) || body.EndAsked()) return refuse(PayloadTooLargeReply);
        state = RequestState::NeedMore;
        bodyWait = true;
      }
    }
    if (state == RequestState::Complete) return true;
    if (!bodyWait && static_cast<int64_t>(size) > bound) {
      // An HTTP header block that does not end within the bound is never taken as cut.
      if (state == RequestState::NeedMore) return refuse(HeaderTooLargeReply);
      return true;
    }
    switch (io->WaitForData(timeout)) {
      case net::IOHandler::WaitResult::Pending:  // the step runs again when bytes come
        return false;
      case net::IOHandler::WaitResult::Closed:
        return done(false);
      case net::IOHandler::WaitResult::PeerClosed:
        return true;
      case net::IOHandler::WaitResult::TimedOut:
        if (state == RequestState::Unknown) return true;
        if (connection->HandshakeDeadline > 0 &&
            static_cast<int64_t>(rtl::MonotonicMs()) >= connection->HandshakeDeadline) {
          return refuse(RequestTimeoutReply);
        }
        break;
      case net::IOHandler::WaitResult::DataReceived:
        break;
    }
  }
}

bool TvxrWSServer_Indy_Base::DoFirstRequest(net::TcpServerContext& context,
                                            const ServerConnectionPtr& connection)
{
  if (!DoReadFirstRequest(connection)) return false;
  // A body read with the request stays charged until its row has dealt with it.
  struct TRelease {
    net::HttpBodyCharge& Charge;
    ~TRelease() { Charge.Release(); }
  } release{connection->FirstBody};
  net::IOHandler& io = context.Handler();
  // The request's text as lines; a NUL ends the text.
  const TBytes bytes =
      io.PeekInput(static_cast<size_t>(std::max<int64_t>(0, MaxReadBufferSize.load())) + 1);
  std::string_view text = ViewOf(bytes);
  // An HTTP header block never holds a NUL: such a request is refused.
  const size_t nul = text.find('\0');
  if (nul != std::string_view::npos && nul < HeaderBlockEnd(text) && IsHTTP1Head(text)) {
    DoRefuseRequest(io, BadRequestReply);
    return false;
  }
  text = text.substr(0, nul);
  rtl::StringList& headers = connection->GetHeadersRequest();
  headers.Clear();
  headers.SetText(text);
  return DoDispatchFirstRequest(TFirstRequest{context, connection, headers, io});
}

// ---------------------------------------------------------------------------------------------
// Tests of the rows

bool TvxrWSServer_Indy_Base::IsUpgrade(const TFirstRequest& request)
{
  return IsWebSocketUpgradeRequest(request.Headers);
}

bool TvxrWSServer_Indy_Base::IsSessionRequest(const TFirstRequest& request)
{
  return IsSessionIDRequest(request.Headers);
}

bool TvxrWSServer_Indy_Base::IsXHRPost(const TFirstRequest& request)
{
  return IsXHRPostRequest(request.Headers);
}

bool TvxrWSServer_Indy_Base::IsProtocolPost(const TFirstRequest& request)
{
  return IsProtocolPostRequest(request.Headers);
}

bool TvxrWSServer_Indy_Base::IsFlashPolicy(const TFirstRequest& request)
{
  return IsFlashPolicyRequest(request.Headers);
}

bool TvxrWSServer_Indy_Base::IsEventStream(const TFirstRequest& request)
{
  return IsEventStreamRequest(request.Headers);
}

bool TvxrWSServer_Indy_Base::IsHTTP1(const TFirstRequest& request)
{
  return IsHTTP1Request(request.Headers);
}

bool TvxrWSServer_Indy_Base::IsOAuthEndpoint(const TFirstRequest& request)
{
  return GetSSL() && Authentication.Enabled && IsHTTP1Request(request.Headers) &&
         DoOAuthProcessHTTP(request.Connection);
}

bool TvxrWSServer_Indy_Base::IsSwitchedToHTTP2(const TFirstRequest& request)
{
  if (!HTTP2Options.Enabled) return false;
  const TBytes bytes = request.IO.PeekInput(HTTP2PrefaceSize);
  return IsHTTP2Preface(ViewOf(bytes)) && DoSwitchToHTTP2(request.Connection);
}

bool TvxrWSServer_Indy_Base::DoSwitchToHTTP2(const ServerConnectionPtr& connection)
{
  connection->SetTransport(trpHTTP2);
  connection->NotifyConnection = HTTP2Options.Events.OnConnect;
  connection->NotifyDisconnection = HTTP2Options.Events.OnDisconnect;
  connection->GetHeadersRequest().Clear();
  // The octets after the preface are the peer's first frames: they stay for the read step.
  const std::shared_ptr<net::IOHandler>& io = connection->GetTCPConnection();
  if (io) io->ExtractInput(HTTP2PrefaceSize);
  connection->DoHTTP2SendSettings();
  if (io && !io->InputIsEmpty()) connection->DoReadData(true);
  return true;
}

bool TvxrWSServer_Indy_Base::IsUnknownProtocolAccepted(const TFirstRequest& request)
{
  return DoUnknownProtocol(request.Connection);
}

// ---------------------------------------------------------------------------------------------
// Handlers and steps the servers share

bool TvxrWSServer_Indy_Base::DoXHRPostRequest(const TFirstRequest& request)
{
  request.Connection->SetTransport(trpHTTP);
  DoReReadHeader(request.Connection);
  DoXHRPost(request.Connection, nullptr, 0);
  DoCloseHTTPConnection(request.Context);
  return false;
}

bool TvxrWSServer_Indy_Base::DoProtocolPostRequest(const TFirstRequest& request)
{
  request.Connection->SetTransport(trpHTTP);
  DoReReadHeader(request.Connection);
  DoProtocolPost(request.Connection, nullptr, 0);
  DoCloseHTTPConnection(request.Context);
  return false;
}

bool TvxrWSServer_Indy_Base::DoCloseAnswered(const TFirstRequest& request)
{
  DoCloseHTTPConnection(request.Context);
  return false;
}

bool TvxrWSServer_Indy_Base::DoTakenOver(const TFirstRequest&)
{
  return false;
}

void TvxrWSServer_Indy_Base::DoTakeHixieKey3(const TFirstRequest& request)
{
  const TBytes bytes = request.IO.PeekInput();
  const size_t end = HeaderBlockEnd(ViewOf(bytes));
  if (end != std::string_view::npos) {
    const size_t count = std::min<size_t>(8, bytes.size() - end);
    request.Connection->HixieKey3.assign(bytes.begin() + static_cast<ptrdiff_t>(end),
                                         bytes.begin() + static_cast<ptrdiff_t>(end + count));
  }
  request.Connection->ClearReadBuffer();
}

void TvxrWSServer_Indy_Base::DoMarkMonitorConnection(const TFirstRequest& request)
{
  if (!WatchDog.Enabled || !WatchDog.Monitor.Enabled) return;
  const std::string secret = GetWatchDogMonitorSecret();
  if (!secret.empty() && RequestLineHasPath(request.Headers, secret)) {
    request.Connection->IsInternal = true;
  }
}

void TvxrWSServer_Indy_Base::DoEnableUnknownProtocol(const TFirstRequest& request)
{
  request.Connection->Enabled = true;
  OnConnectionUpdateEvent(request.Connection, 1);
  request.Connection->DoReadData(false);
}

}  // namespace ferrowire
