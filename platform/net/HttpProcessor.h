#pragma once
// The HTTP/1.1 request processing of a server connection: reads a request from the
// connection's I/O handler (head, then the body by Content-Length or chunked into a post
// stream), fills an HttpRequest (target, parameters, cookies, Basic credentials, session),
// hands it with an HttpResponse to the command handlers and writes the response (HEAD without
// its body). With KeepAlive it goes on with the next request of a client that keeps the
// connection; otherwise, and after any error, it returns and the caller closes the connection.
//
// Answers of its own: 400 for a malformed head or body framing (a bad Content-Length among
// them), 431 for a head past MaxHeaderSize, 505 for a version other than HTTP/1.x, 413 for a
// body past its limit (before any of it is read when the length is announced), 408 when a
// body stops coming for ReadTimeOut ms, 404 when no command handler is assigned, 500 when a
// handler raises (reported to OnCommandError, the connection then closes). A client that asks
// for "100-continue" gets it once its body is accepted.
//
// Threads. Execute runs on the connection's thread and calls every event there. Settings are
// read at each request and may change between them; the events are set before the server
// starts.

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
  using CommandErrorEvent =
      std::function<void(TcpServerContext* aContext, const Exception& aError)>;

  HttpProcessor();
  virtual ~HttpProcessor();
  HttpProcessor(const HttpProcessor&) = delete;
  HttpProcessor& operator=(const HttpProcessor&) = delete;

  // Serves the requests of one connection; aContext is passed to the events (may be null).
  void Execute(TcpServerContext* aContext, IOHandler& aIO);

  // Writes a prepared response: status line, Connection, Content-Length, the response's
  // fields, an empty line and, unless aHead, the content. Nothing for a committed response.
  static void WriteResponse(IOHandler& aIO, HttpResponse& aResponse, bool aHead, bool aKeepAlive);
  // The request's credentials from its Authorization field: Basic, else what
  // OnParseAuthentication makes of the scheme. Also for requests another layer built (HTTP/2).
  void DoAuthorization(TcpServerContext* aContext, HttpRequest& aRequest);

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

  // ---- Events.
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
  // How one request ended.
  enum class Outcome { Continue, Close };

  // One request, from its head on; the head's bytes wait in the input buffer (or arrive
  // within aWaitMs).
  virtual Outcome DoRequest(TcpServerContext* aContext, IOHandler& aIO, int aWaitMs);
  // The command handlers for a request whose body has been read.
  virtual void DoCommand(TcpServerContext* aContext, HttpRequest& aRequest,
                         HttpResponse& aResponse);

 private:
  // Reads the body into aRequest.PostStream; 0 when it is all there, else the status to answer
  // (-1: the peer left, nothing to answer).
  int ReadBody(TcpServerContext* aContext, IOHandler& aIO, HttpRequest& aRequest,
               const HttpBodyFraming& aFraming, bool aExpectContinue);
  void DoSessions(TcpServerContext* aContext, HttpRequest& aRequest, HttpResponse& aResponse,
                  bool& aContinue);
  void DoneWithPostStream(TcpServerContext* aContext, HttpRequest& aRequest) noexcept;
  void ReportException(TcpServerContext* aContext, const Exception& aError) noexcept;
  // A status-only answer of the processor's own; the connection then closes.
  void WriteError(IOHandler& aIO, int aStatus) noexcept;

  MimeTable MimeTable_;
  HttpSessionList Sessions_;
};

}  // namespace ferrowire::net
