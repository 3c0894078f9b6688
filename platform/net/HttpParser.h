#pragma once
// HTTP/1.1 message framing without I/O: the head of a request or a response (start line and
// header fields), how long the body is, and the chunked transfer coding. Bytes in, results
// out; every size a peer controls is bounded by a limit given by the caller.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/net/HttpHeaders.h"
#include "platform/rtl/Types.h"

namespace ferrowire::net {

// The largest piece of a message body read, written or held at once by the client and the
// server.
inline constexpr size_t BodyBlock = size_t{1} << 20;

enum class HttpParseResult {
  NeedMore,  // the head has not ended yet
  Complete,  // Consumed bytes make the head
  Failed     // ErrorStatus says why
};

// The head of a request or a response. Lines end in CR LF or a bare LF; empty lines before a
// request line are skipped. A request line is "METHOD target HTTP/1.x" with single blanks; a
// status line "HTTP/1.x code reason". A field line is "name: value" where the name is a token
// (no blank before the colon); a folded line (one that begins with a blank) is refused.
class HttpHeadParser {
 public:
  enum class Kind { Request, Response };

  // aMaxSize bounds the whole head, its empty line included.
  HttpHeadParser(Kind aKind, size_t aMaxSize) : Kind_(aKind), MaxSize_(aMaxSize) {}

  // Looks at the bytes received so far (from the start of the message; call again with more
  // when it answers NeedMore).
  HttpParseResult Parse(std::string_view data);

  // Request line.
  std::string Method;
  std::string Target;
  // "HTTP/1.0" or "HTTP/1.1" (other 1.x versions are read as 1.1).
  std::string Version;
  // Status line.
  int Status = 0;
  std::string Reason;
  HttpHeaderList Fields;
  // Bytes of the head, empty lines before it included.
  size_t Consumed = 0;
  // On Failed: 400 (malformed), 431 (head larger than the limit), 505 (not HTTP/1.x); for a
  // response head always 502.
  int ErrorStatus = 0;
  std::string ErrorText;

 private:
  HttpParseResult Fail(int aStatus, std::string aText);
  bool ParseStartLine(std::string_view line);

  Kind Kind_;
  size_t MaxSize_;
};

// How the body of a message is delimited.
struct HttpBodyFraming {
  enum Kind { None, Length, Chunked, UntilClose };
  Kind Type = None;
  int64_t Size = 0;  // for Length
};

// The framing of a request body (RFC 9112 section 6): Transfer-Encoding "chunked", given once
// (and no Content-Length beside it), else Content-Length (digits only; repeated values must
// agree), else none. False for anything else, with the reason in aError and the status to
// answer in aStatus: 400, or 501 for a coding other than chunked before a last "chunked" (no
// other coding is undone here).
bool RequestBodyFraming(const HttpHeaderList& aFields, HttpBodyFraming& aFraming,
                        std::string& aError, int& aStatus);
// The framing of a response body for a request of aMethod: none for HEAD, 1xx, 204 and 304;
// chunked; Content-Length; otherwise until the connection closes.
bool ResponseBodyFraming(const HttpHeaderList& aFields, std::string_view aMethod, int aStatus,
                         HttpBodyFraming& aFraming, std::string& aError);

// Decodes the chunked transfer coding: chunk sizes in hexadecimal at the start of their line
// (extensions after ";" ignored), the data of each chunk followed by CR LF, a last chunk of
// size 0 and trailer fields up to an empty line (ignored). Lines may end in a bare LF; a CR
// anywhere else in a size or trailer line is an error.
class HttpChunkedDecoder {
 public:
  // Longest chunk-size or trailer line, and the whole trailer.
  static constexpr size_t MaxLineLength = 4096;
  static constexpr size_t MaxTrailerSize = 16384;

  // Decodes from data, appending the body bytes to aBody; returns how many bytes it took. It
  // stops after the last trailer line (Done) or at an error (Failed) and takes nothing more.
  size_t Decode(const uint8_t* aData, size_t aSize, TBytes& aBody);
  bool Done() const { return State_ == State::Done; }
  bool Failed() const { return State_ == State::Failed; }
  const std::string& Error() const { return Error_; }
  // Body bytes decoded so far.
  uint64_t Total() const { return Total_; }

 private:
  enum class State { Size, Data, DataEnd, Trailer, Done, Failed };
  void Fail(std::string aText);
  // A chunk-size line is complete.
  void SizeLine();

  State State_ = State::Size;
  std::string Line_;
  uint64_t Remaining_ = 0;
  uint64_t Total_ = 0;
  size_t TrailerBytes_ = 0;
  std::string Error_;
};

}  // namespace ferrowire::net
