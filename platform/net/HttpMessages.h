#pragma once
// One HTTP request as a server received it and the response the server's handlers fill, the
// same for HTTP/1.1 and for an HTTP/2 layer that builds them itself; and the server's
// sessions.
//
// Threads. A request and its response belong to the thread serving them. The session list
// and each session's content have locks of their own.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/net/HttpHeaders.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/StringList.h"

namespace ferrowire::net {

class HttpSession;

// The commands a server tells apart; the rest are Unknown.
enum class HttpCommandType { Unknown, Head, Get, Post, Delete, Put, Trace, Options };

// The command type of a method name (letters without case).
HttpCommandType HttpCommandTypeOf(std::string_view aMethod);

class HttpRequest {
 public:
  // Takes a request target apart: the query (after the first "?") into QueryParams as sent,
  // the path into Document, percent-decoded. An absolute-form target ("http://host/path")
  // gives its path; "*" stays "*".
  void SetTarget(std::string_view aTarget);
  // Adds the decoded "name=value" lines of an encoded query or form text to Params.
  void DecodeAndSetParams(std::string_view aText);
  // The value of the first cookie of that name (names compared exactly); "" when none.
  std::string CookieValue(std::string_view aName) const;

  std::string Command;  // the method as sent
  HttpCommandType CommandType = HttpCommandType::Unknown;
  std::string Version;         // "HTTP/1.1", "HTTP/1.0", "HTTP/2"
  std::string RawHTTPCommand;  // the request line
  std::string URI;             // the target as sent
  std::string Document;        // its path, decoded
  std::string QueryParams;     // its query, as sent
  std::string Host;
  std::string RemoteIP;
  HttpHeaderList RawHeaders;
  std::string ContentType;
  int64_t ContentLength = -1;  // -1: none given
  // The body of an application/x-www-form-urlencoded post as text; UnparsedParams is it with
  // "&" and the query after it (when both exist), or the query alone.
  std::string FormParams;
  std::string UnparsedParams;
  // Decoded "name=value" lines of the parameters (when the server parses them).
  rtl::StringList Params;
  std::vector<std::pair<std::string, std::string>> Cookies;
  // Credentials: Basic, or what an authentication parser made of another scheme. Secrets:
  // never logged.
  bool AuthExists = false;
  std::string AuthUsername;
  std::string AuthPassword;
  // The body, at position 0 when the handlers run; null without one.
  std::unique_ptr<rtl::Stream> PostStream;
  std::shared_ptr<HttpSession> Session;
};

// A cookie the response sets.
struct HttpCookie {
  std::string Name;
  std::string Value;
  std::string Path;
  std::string Domain;
  int64_t MaxAge = -1;  // seconds; negative: not sent
  bool Secure = false;
  bool HttpOnly = false;
  std::string SameSite;
  // The Set-Cookie value.
  std::string SetCookieText() const;
};

class HttpResponse {
 public:
  // What a reply that nobody filled in answers before it is sent: a realm makes it a 401;
  // a status of 300 or more without content gets a small HTML page naming the status; content
  // without a type gets "text/html; charset=" + aDefaultCharset (ISO-8859-1 when empty);
  // CharSet is added to a type without one. Empty Date becomes now.
  void Prepare(std::string_view aDefaultCharset);
  // The status text: ResponseText, or the standard reason phrase.
  std::string StatusText() const;
  // The header fields of the reply after Prepare, without the framing fields (Connection,
  // Content-Length, Transfer-Encoding): Content-Type, Date, Server, Location, the kept entity
  // fields, WWW-Authenticate for a realm, Set-Cookie lines, then the custom headers.
  std::vector<HttpField> HeaderFields() const;
  // The same fields in the same order, each handed to visit(name, value) where it lies (only
  // the fields made here are made for the call): for the writer of a reply, without a copy.
  template <class Visit>
  void VisitHeaderFields(Visit&& visit) const
  {
    if (!ContentType.empty())
      visit(std::string_view("Content-Type"), std::string_view(ContentType));
    if (!Date.empty()) visit(std::string_view("Date"), std::string_view(Date));
    if (!Server.empty()) visit(std::string_view("Server"), std::string_view(Server));
    if (!Location.empty()) visit(std::string_view("Location"), std::string_view(Location));
    for (const HttpField& field : EntityHeaders) {
      visit(std::string_view(field.Name), std::string_view(field.Value));
    }
    if (!AuthRealm.empty()) {
      visit(std::string_view("WWW-Authenticate"), std::string_view(RealmFieldValue()));
    }
    for (const HttpCookie& cookie : Cookies) {
      visit(std::string_view("Set-Cookie"), std::string_view(cookie.SetCookieText()));
    }
    for (const HttpField& field : CustomHeaders) {
      visit(std::string_view(field.Name), std::string_view(field.Value));
    }
  }
  // The content's size: the stream's, else the text's.
  int64_t ContentSize() const;
  // Takes the fields of an answer received from another server: Content-Type (with its
  // charset), Location, Server, Date and the other fields of EntityFieldNames go into their
  // places; framing fields are dropped; the rest is left to the caller.
  void SetHeadersFrom(const HttpHeaderList& aFields);
  // Header names the response writes from its own fields (Content-Type, Location, ...);
  // custom headers of these names would be written twice.
  static bool IsEntityFieldName(std::string_view aName);

  int ResponseNo = 200;
  std::string ResponseText;  // empty: the standard reason phrase
  std::string ContentType;
  std::string CharSet;
  std::string ContentText;
  std::unique_ptr<rtl::Stream> ContentStream;  // sent from position 0; wins over ContentText
  // A realm asks for Basic credentials: 401 with WWW-Authenticate: Basic realm="...".
  std::string AuthRealm;
  std::string Location;
  std::string Server;
  std::string Date;  // an HTTP date; empty: now
  // Fields of an answer from another server kept by SetHeadersFrom (Cache-Control, ETag, ...).
  HttpHeaderList EntityHeaders;
  HttpHeaderList CustomHeaders;
  std::vector<HttpCookie> Cookies;
  // The connection closes after this reply.
  bool CloseConnection = false;
  // Something else already answered on the connection: nothing of this response is sent.
  bool Committed = false;

 private:
  // The WWW-Authenticate value for AuthRealm.
  std::string RealmFieldValue() const;
};

// A session of the server: an id the client returns in a cookie, the address it came from,
// and what the application keeps with it.
class HttpSession {
 public:
  HttpSession(std::string aSessionID, std::string aRemoteHost);

  const std::string SessionID;
  const std::string RemoteHost;
  // "name=value" lines of the application's, under Lock.
  rtl::StringList Content;
  std::mutex Lock;
  // CurrentTicks of the last request that used the session.
  std::atomic<uint64_t> LastTimeStamp;
};

// The server's sessions. A session ends (OnSessionEnd) when it is taken out, when it has not
// been used for SessionTimeOut ms, or when the list is cleared; the oldest goes when a new one
// would pass MaxSessions. Events are raised outside the list's lock, on the calling thread.
class HttpSessionList {
 public:
  using SessionEvent = std::function<void(HttpSession& aSession)>;

  ~HttpSessionList();

  // A new session with an id from the CSPRNG (32 upper-case hexadecimal digits).
  std::shared_ptr<HttpSession> CreateSession(const std::string& aRemoteIP);
  // Adds a session the application made (an existing id is replaced).
  void Add(std::shared_ptr<HttpSession> aSession);
  // The session of that id when it exists, is not stale and came from aRemoteIP; it counts as
  // used now. A stale one ends. Null otherwise.
  std::shared_ptr<HttpSession> GetSession(const std::string& aSessionID,
                                          const std::string& aRemoteIP);
  // Ends the session of that id; false when there is none.
  bool EndSession(const std::string& aSessionID);
  // Ends every session.
  void Clear();
  // Ends every stale session.
  void PurgeStaleSessions();
  size_t Count() const;

  // Idle time after which a session ends, in ms (0 or less: never).
  std::atomic<int64_t> SessionTimeOut{600000};
  std::atomic<size_t> MaxSessions{10000};
  SessionEvent OnSessionEnd;

 private:
  bool IsStale(const HttpSession& aSession, uint64_t aNow) const;
  void End(std::vector<std::shared_ptr<HttpSession>>& aEnded);

  mutable std::mutex Lock_;
  std::vector<std::shared_ptr<HttpSession>> Sessions_;  // under Lock_, oldest first
};

}  // namespace ferrowire::net
