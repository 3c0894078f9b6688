#pragma once
// The HTTP/1.1 request processing of a server connection, as a step over the connection's
// input buffer: Step takes the bytes that have come (head, then the body by Content-Length or
// chunked into a post stream), fills an HttpRequest (target, parameters, cookies, Basic
// credentials, session), hands it with an HttpResponse to the command handlers and writes the
// response (HEAD without its body); with KeepAlive it goes on with the next request a client
// sent on a connection it keeps (pipelined requests are answered in order). It never waits: it
// returns when it needs more bytes, and the caller runs it again when they have come (or when
// the exchange's time-out passed: TimedOut). The per-connection state lives in an HttpExchange
// the caller keeps, so a thread per connection and the completion-port engine run the same
// code. Execute is a driver for a caller that has a thread of its own for the connection.
//
// Answers of its own: 400 for a malformed head or body framing (a bad Content-Length among
// them, "chunked" given more than once or not last, Transfer-Encoding beside Content-Length or
// in an HTTP/1.0 request, a malformed chunk, an HTTP/1.1 request without Host, two Host fields
// or an invalid Host), 501 for a transfer coding other than chunked, 431 for a head past
// MaxHeaderSize, 505 for a version other than HTTP/1.x, 413 for a body past its limit (before
// any of it is read when the length is announced) or past what the exchange's BodyCharge lets
// it hold, 408 when a request that has begun does not come whole in time or its body does not
// keep coming (BodyTimeOut, MinBodyRate), 404 when no command handler is assigned, 500 when a
// handler raises (reported to OnCommandError, the connection then closes).
// A body the processor reads for itself is held in memory up to the BodyCharge's SpillSize; one
// announced larger goes to a temporary file of its own from its first byte, and one that grows
// larger moves there (giving back what it held). The file has no name and goes with the request.
// A client that asks for "100-continue" gets it once its body is accepted. A request in
// absolute form takes its host from the target, not from the Host field.
//
// Threads. Step runs on the connection's thread (one at a time per exchange) and calls every
// event there. Settings are read at each request and may change between them; the events are
// set before the server starts.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/net/HttpMessages.h"
#include "platform/net/HttpParser.h"
#include "platform/net/IOHandler.h"
#include "platform/net/MimeTable.h"
#include "platform/rtl/Exceptions.h"

namespace ferrowire::net {

class TcpServerContext;
class HttpProcessor;

// What a request body holds in memory, charged to a bound that the bodies of many connections
// share (a server's input budget). The bound's owner sets OnHold; the holder charges what it
// holds as it grows (Hold) and gives it all back when the body is let go (Release), at the
// latest when the object goes. The bound may ask a body to end from any thread (the aEnd it
// was handed); the holder looks at EndAsked. Used by one thread at a time otherwise.
class HttpBodyCharge {
 public:
  // aHeld: the bytes held now (0: none); aEnd asks this body to end. False refuses the growth
  // (what was held stays held).
  using HoldEvent = std::function<bool(int64_t aHeld, const std::function<void()>& aEnd)>;

  HttpBodyCharge() = default;
  ~HttpBodyCharge() { Release(); }
  HttpBodyCharge(const HttpBodyCharge&) = delete;
  HttpBodyCharge& operator=(const HttpBodyCharge&) = delete;

  // Set before the first body; none: nothing is charged and nothing refused.
  HoldEvent OnHold;
  // A body of up to this many bytes is held without a charge (the bound does not count it).
  int64_t FreeBytes = 0;
  // A body larger than this (0: none) is not held in memory: it goes to a temporary file.
  int64_t SpillSize = 0;
  // A new body begins: an end asked for an earlier one no longer counts.
  void Begin() { ++Body_; }
  // Charges aHeld bytes in all; false when the bound refuses them.
  bool Hold(int64_t aHeld);
  // Gives back what is held. Never raises.
  void Release() noexcept;
  int64_t Held() const { return Held_; }
  // The bound asked the current body to end.
  bool EndAsked() const { return EndAsked_ && EndAsked_->load() == Body_; }

 private:
  int64_t Held_ = 0;
  uint64_t Body_ = 1;
  // The body the bound asked to end (0: none); shared with the end handles, which may outlive
  // this object.
  std::shared_ptr<std::atomic<uint64_t>> EndAsked_;
};

// Where one connection's HTTP/1.x exchange stands between two steps. Made by the caller for a
// connection's first request, kept with the connection, used by one thread at a time.
class HttpExchange {
 public:
  HttpExchange();
  ~HttpExchange();
  HttpExchange(const HttpExchange&) = delete;
  HttpExchange& operator=(const HttpExchange&) = delete;

  // Requests answered on the connection so far.
  int64_t Answered() const { return Answered_; }

  // What the body of the request being read holds in memory (a body read into a stream the
  // application gave is not charged). Past what its bound allows, or when the bound asks it to
  // end, the request gets 413.
  HttpBodyCharge BodyCharge;

 private:
  friend class HttpProcessor;
  enum class Phase { Head, Body };
  Phase Phase_ = Phase::Head;
  // Steady-clock ms by which more must have come (0: not set yet).
  int64_t Deadline_ = 0;
  // Bytes of the input already searched for the end of the head.
  size_t Scanned_ = 0;
  int64_t Answered_ = 0;
  // The request whose body is being read, with what its answer needs.
  std::unique_ptr<HttpRequest> Request_;
  HttpBodyFraming Framing_;
  HttpChunkedDecoder Decoder_;
  int64_t Remaining_ = 0;
  int64_t Limit_ = 0;
  // The body's start and its last progress (steady-clock ms), the bytes taken for it so far,
  // and whether it is read into memory (charged to BodyCharge).
  int64_t BodyStart_ = 0;
  int64_t BodyLast_ = 0;
  int64_t BodyTaken_ = 0;
  bool MemoryBody_ = false;
  // The body's stream is the processor's own (the application gave none).
  bool OwnBody_ = false;
  bool KeepAlive_ = false;
  bool IsHead_ = false;
};

class HttpProcessor {
 public:
  // The name of the cookie that carries the session id.
  static constexpr const char* SessionCookieName = "FWSESSIONID";

  using CommandEvent = std::function<void(TcpServerContext* aContext, HttpRequest& aRequest,
                                          HttpResponse& aResponse)>;
  // May set aPostStream to a stream of its own for the body; left null, the body goes to
  // memory.
  using CreatePostStreamEvent =
      std::function<void(TcpServerContext* aContext, const HttpHeaderList& aHeaders,
                         std::unique_ptr<rtl::Stream>& aPostStream)>;
  // After the request (whatever its outcome) while it still holds its post stream; the handler
  // may take the stream (resetting it) and set aCanFree false.
  using DoneWithPostStreamEvent =
      std::function<void(TcpServerContext* aContext, HttpRequest& aRequest, bool& aCanFree)>;
  // An Authorization scheme other than Basic: the handler may fill the credentials and set
  // aHandled. Unhandled, the request goes on without credentials.
  using ParseAuthenticationEvent =
      std::function<void(TcpServerContext* aContext, HttpRequest& aRequest,
                         const std::string& aAuthType, const std::string& aAuthData,
                         std::string& aUsername, std::string& aPassword, bool& aHandled)>;
  // May replace the new session with one of its own.
  using CreateSessionEvent = std::function<void(TcpServerContext* aContext, HttpRequest& aRequest,
                                                std::shared_ptr<HttpSession>& aSession)>;
  // A session cookie that names no live session; aContinueProcessing starts true.
  using InvalidSessionEvent =
      std::function<void(TcpServerContext* aContext, HttpRequest& aRequest, HttpResponse& aResponse,
                         bool& aContinueProcessing, const std::string& aInvalidSessionID)>;
  using SessionEvent = HttpSessionList::SessionEvent;
  // A request has come whole; its session, credentials and handlers come next.
  using RequestEvent = std::function<void(TcpServerContext* aContext, HttpRequest& aRequest)>;
  using CommandErrorEvent =
      std::function<void(TcpServerContext* aContext, const Exception& aError)>;

  HttpProcessor();
  virtual ~HttpProcessor();
  HttpProcessor(const HttpProcessor&) = delete;
  HttpProcessor& operator=(const HttpProcessor&) = delete;

  // What a step leaves the caller to do.
  enum class StepResult {
    NeedMore,  // wait for more bytes, at most TimeLeft ms; then step again
    Again,     // step again without waiting (requests are still buffered)
    Close      // close the connection (an answer, if any, has been written)
  };
  // Takes what the input buffer holds: answers every whole request in it, keeps a request that
  // has begun for the next step. aContext is passed to the events (may be null).
  StepResult Step(TcpServerContext* aContext, IOHandler& aIO, HttpExchange& aExchange);
  // How long the exchange may wait for more bytes, in ms; 0 when its time is up.
  int TimeLeft(const HttpExchange& aExchange) const;
  // The wait ran out: a request that has begun is answered 408 (then Ended). The connection
  // then closes.
  void TimedOut(TcpServerContext* aContext, IOHandler& aIO, HttpExchange& aExchange) noexcept;
  // The connection ends in the middle of the exchange: a request whose body was coming lets
  // its post stream go (OnDoneWithPostStream).
  void Ended(TcpServerContext* aContext, HttpExchange& aExchange) noexcept;

  // Serves the requests of one connection on a thread that may wait for its data (Step,
  // then a wait for more); returns when the connection is to be closed.
  void Execute(TcpServerContext* aContext, IOHandler& aIO);

  // Writes a prepared response: status line, Connection, Content-Length, the response's
  // fields, an empty line and, unless aHead, the content. Nothing for a committed response.
  // Raises NetError, before anything is written, for a field that would break the head.
  static void WriteResponse(IOHandler& aIO, HttpResponse& aResponse, bool aHead, bool aKeepAlive);
  // The request's credentials from its Authorization field: Basic, else what
  // OnParseAuthentication makes of the scheme. Also for requests another layer built (HTTP/2).
  void DoAuthorization(TcpServerContext* aContext, HttpRequest& aRequest);
  // The request's session from its session cookie (SessionState), or a new one with
  // AutoStartSession (its cookie set on aResponse); aContinue false when OnInvalidSession
  // stopped the request. Also for requests another layer built (HTTP/2).
  void DoSessions(TcpServerContext* aContext, HttpRequest& aRequest, HttpResponse& aResponse,
                  bool& aContinue);

  MimeTable& GetMimeTable() { return MimeTable_; }
  HttpSessionList& GetSessionList() { return Sessions_; }

  // ---- Settings.
  // Serve further requests on a connection the client keeps (HTTP/1.1 without "Connection:
  // close", HTTP/1.0 with "Connection: keep-alive").
  std::atomic<bool> KeepAlive{false};
  // Decode the query (and a form post's body) into Params.
  std::atomic<bool> ParseParams{true};
  // Sessions: looked up from the session cookie with SessionState; a request without one
  // gets a new session with AutoStartSession.
  std::atomic<bool> SessionState{false};
  std::atomic<bool> AutoStartSession{false};
  // The Server field of the replies (set before the server starts); the charset of content
  // without a type.
  std::string ServerSoftware;
  std::string DefaultCharset;
  // The longest request head, its empty line included.
  std::atomic<size_t> MaxHeaderSize{1024000};
  // The largest body kept in memory, and the largest one written into a stream that
  // OnCreatePostStream gave.
  std::atomic<int64_t> MaxRequestBodySize{64 << 20};
  std::atomic<int64_t> MaxPostStreamSize{int64_t{1} << 30};
  // The longest wait for more of a request that has begun, and for the next request of a
  // kept connection, in ms.
  std::atomic<int> ReadTimeOut{60000};
  std::atomic<int> KeepAliveTimeOut{30000};
  // A body must keep coming: it waits at most BodyTimeOut ms (0 or less: ReadTimeOut) for its
  // next byte, and it may not fall behind MinBodyRate bytes a second counted from its start by
  // more than that time (0 or less: no rate). A body that does either gets 408. So a client
  // that trickles its body is cut after about BodyTimeOut, one slower than the rate a little
  // later, the faster the more it sent.
  std::atomic<int> BodyTimeOut{0};
  std::atomic<int64_t> MinBodyRate{512};
  // The steady clock in ms the time-outs are counted by (empty: the monotonic clock); set
  // before the processor is used, for a test that drives time itself.
  std::function<int64_t()> Clock;

  // ---- Events.
  // Before every request's session, credentials and handlers, also on a kept connection: what
  // an earlier request of the connection decided (its authentication) is forgotten here.
  RequestEvent OnRequestStart;
  CommandEvent OnCommandGet;    // GET, HEAD and POST
  CommandEvent OnCommandOther;  // every other method
  CreatePostStreamEvent OnCreatePostStream;
  DoneWithPostStreamEvent OnDoneWithPostStream;
  ParseAuthenticationEvent OnParseAuthentication;
  CreateSessionEvent OnCreateSession;
  InvalidSessionEvent OnInvalidSession;
  SessionEvent OnSessionStart;
  // An exception of a handler (or of reading a body into its stream), after the 500 answer.
  CommandErrorEvent OnCommandError;
  // OnSessionEnd is the session list's (GetSessionList().OnSessionEnd).

 protected:
  // How one step of a request ended.
  enum class Outcome { Answered, NeedMore, Close };

  // The head of the next request, when it has come whole: the request is made and its body
  // (if any) set up and read as far as it has come; Answered once the answer went out.
  virtual Outcome DoHead(TcpServerContext* aContext, IOHandler& aIO, HttpExchange& aExchange);
  // More of the body of the exchange's request; the answer once it has all come.
  Outcome DoBody(TcpServerContext* aContext, IOHandler& aIO, HttpExchange& aExchange);
  // The request, read whole: parameters, session, credentials, the handlers, the answer.
  Outcome DoAnswer(TcpServerContext* aContext, IOHandler& aIO, HttpExchange& aExchange);
  // The command handlers for a request whose body has been read.
  virtual void DoCommand(TcpServerContext* aContext, HttpRequest& aRequest,
                         HttpResponse& aResponse);

 private:
  // Room for aMore bytes more in the request's post stream: charged for a body in memory (false
  // when refused); a body of the processor's own that would pass the charge's SpillSize moves to
  // a temporary file first.
  bool BodyRoom(HttpExchange& aExchange, size_t aMore);
  // Takes the buffered body bytes into the request's post stream; 0 when they went in (Done
  // tells whether the body is whole), else the status to answer.
  int TakeBody(IOHandler& aIO, HttpExchange& aExchange, bool& aDone);
  // Where the exchange ends up after a request ended with aOutcome.
  Outcome Finish(HttpExchange& aExchange, Outcome aOutcome);
  int64_t NowMs() const;
  // The deadline of the exchange's body after aTaken more bytes came at aNow.
  void BodyProgress(HttpExchange& aExchange, int64_t aNow, int64_t aTaken);
  void DoneWithPostStream(TcpServerContext* aContext, HttpRequest& aRequest) noexcept;
  void ReportException(TcpServerContext* aContext, const Exception& aError) noexcept;
  // A status-only answer of the processor's own; the connection then closes.
  void WriteError(IOHandler& aIO, int aStatus) noexcept;
  // The head of a prepared response (as WriteResponse writes it) and, when it is small, its
  // content, into aOut; the count of content bytes to send after it. Raises NetError for a
  // field that would break the head; nothing is written.
  static int64_t ComposeResponse(std::string& aOut, HttpResponse& aResponse, bool aHead,
                                 bool aKeepAlive);
  // Writes what ComposeResponse made, then the rest of the content.
  static void SendComposed(IOHandler& aIO, HttpResponse& aResponse, const std::string& aOut,
                           int64_t aRest);

  MimeTable MimeTable_;
  HttpSessionList Sessions_;
};

}  // namespace ferrowire::net
