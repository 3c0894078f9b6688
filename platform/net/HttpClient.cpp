/*
 * Builds an HTTP/1.1 request head from the method, URL and fields, refusing line breaks before any
 * connection is made, then sends head and body and parses the answer on either the kept connection
 * or a new TcpClient. Request drives the flow: TakeKeptConnection decides reuse, Exchange writes
 * and calls ReadAnswer, and the answer's framing and fields decide whether Kept_ survives for the
 * next call. Busy_, Aborted_ and Cancelled_, guarded by CancelLock_, let Cancel or a CancelScope
 * shut the connection in use from another thread; SetBusy and DropConnection keep Busy_ pointing
 * only at a live connection.
 */
#include "platform/net/HttpClient.h"

#include <algorithm>

#include "platform/net/CancelScope.h"
#include "platform/net/HttpParser.h"
#include "platform/rtl/Text.h"

namespace ferrowire::net {

namespace {

// Fields the client writes itself.
bool IsOwnField(std::string_view name)
{
  // Fields with these names in aHeaders are skipped when the head is built, since Request writes
  // Host, Content-Length and Connection from its own values.
  return rtl::SameText(name, "Host") || rtl::SameText(name, "Content-Length") ||
         rtl::SameText(name, "Transfer-Encoding") || rtl::SameText(name, "Connection");
}

// The target with blanks, other control characters and non-ASCII bytes percent-encoded.
std::string EncodeTarget(std::string_view target)
{
  static const char Hex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : target) {
    const auto b = static_cast<unsigned char>(c);
    // Bytes up to and including space, and DEL and above, become three characters: a space (0x20)
    // gives "%20", byte 0xE9 gives "%E9". A '%' already in the target passes through unchanged.
    if (b <= 0x20 || b >= 0x7f) {
      out += '%';
      out += Hex[b >> 4];
      out += Hex[b & 15];
    } else {
      out += c;
    }
  }
  // An empty path, document and query still yields a valid request target.
  return out.empty() ? std::string("/") : out;
}

std::string_view ViewOf(const TBytes& bytes)
{
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Methods a server must treat the same when they come twice (RFC 9110, 9.2.2): the ones sent
// again after a kept connection failed under them.
bool IsIdempotent(std::string_view method)
{
  for (std::string_view m : {"GET", "HEAD", "PUT", "DELETE", "OPTIONS", "TRACE"}) {
    if (method == m) return true;
  }
  return false;
}

// A "close" among the answer's Connection options.
bool AsksToClose(const HttpHeaderList& fields)
{
  for (const HttpField& field : fields) {
    if (!rtl::SameText(field.Name, "Connection")) continue;
    std::string_view rest = field.Value;
    // Each comma-separated option is trimmed of blanks and tabs; for "keep-alive,  close" the
    // second option trims to "close" and the answer asks to close.
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      std::string_view option = rest.substr(0, comma);
      while (!option.empty() && (option.front() == ' ' || option.front() == '\t'))
        option.remove_prefix(1);
      while (!option.empty() && (option.back() == ' ' || option.back() == '\t'))
        option.remove_suffix(1);
      if (rtl::SameText(option, "close")) return true;
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return false;
}

bool SameProxy(const ProxySettings& a, const ProxySettings& b)
{
  // Two disabled settings match whatever their other fields hold; a disabled one never matches an
  // enabled one.
  if (!a.Enabled || !b.Enabled) return a.Enabled == b.Enabled;
  return a.Type == b.Type && a.Host == b.Host && a.Port == b.Port && a.Username == b.Username &&
         a.Password == b.Password;
}

}  // namespace

bool HttpClient::ConnectionKey::operator==(const ConnectionKey& other) const
{
  // Intercept is compared by address, so a different intercept object opens a new connection even
  // for the same host.
  return Scheme == other.Scheme && Host == other.Host && Port == other.Port &&
         Version == other.Version && SameProxy(Proxy, other.Proxy) && Intercept == other.Intercept;
}

HttpClient::HttpClient() = default;

HttpClient::~HttpClient() = default;

void HttpClient::DropConnection()
{
  if (!Kept_) return;
  // Kept_ is emptied first and Busy_ cleared under the lock before Disconnect, so an Abort on
  // another thread can no longer reach this connection once it is freed at the end.
  std::unique_ptr<TcpClient> kept = std::move(Kept_);
  {
    std::lock_guard lock(CancelLock_);
    if (Busy_ == kept.get()) Busy_ = nullptr;
  }
  kept->Disconnect();
}

void HttpClient::Cancel()
{
  Abort(true);
}

void HttpClient::Abort(bool forGood)
{
  std::lock_guard lock(CancelLock_);
  // Cancelled_ only ever turns on; a scope's abort (forGood false) ends just the current request,
  // because Request resets Aborted_ from Cancelled_.
  Cancelled_ = Cancelled_ || forGood;
  Aborted_ = true;
  // Shut for good: a connect that has not begun yet fails too.
  if (Busy_ != nullptr) Busy_->Shutdown();
}

bool HttpClient::Aborted()
{
  std::lock_guard lock(CancelLock_);
  return Aborted_;
}

void HttpClient::SetBusy(TcpClient* connection)
{
  std::lock_guard lock(CancelLock_);
  Busy_ = connection;
  // An abort that came before the connection was marked found Busy_ null and shut nothing; raising
  // here keeps that request from connecting or sending. Passing null never raises, which BusyEnd's
  // destructor relies on.
  if (connection != nullptr && Aborted_) {
    Busy_ = nullptr;
    throw ClosedSocket(texts::SocketClosed);
  }
}

std::shared_ptr<IOHandler> HttpClient::TakeKeptConnection(const ConnectionKey& key)
{
  if (!Kept_) return nullptr;
  std::shared_ptr<IOHandler> io = Kept_->Handler();
  bool usable = KeptKey_ == key && io && io->Opened() && !io->PeerClosed() && io->InputIsEmpty();
  if (usable) {
    // Quiet and open: nothing waiting, no end of stream (a server that closed the idle
    // connection is seen here, before anything of the request goes out).
    try {
      // WaitForData(0) polls: only TimedOut means no data and no end of stream; unasked data or a
      // close makes the connection unusable.
      usable = io->WaitForData(0) == IOHandler::WaitResult::TimedOut && io->InputIsEmpty();
    } catch (const Exception&) {
      usable = false;
    }
  }
  if (!usable) {
    DropConnection();
    return nullptr;
  }
  return io;
}

void HttpClient::DoPrepareTransport(TcpClient&, const Uri& aURL)
{
  if (rtl::SameText(aURL.Protocol, "http")) return;
  if (rtl::SameText(aURL.Protocol, "https")) throw HttpClientError(texts::HttpsNeedsTLS);
  throw HttpClientError(texts::UnsupportedScheme + aURL.Protocol);
}

int HttpClient::Request(const std::string& aMethod, const std::string& aURL,
                        const HttpHeaderList& aHeaders, rtl::Stream* aBody,
                        rtl::Stream* aResponseBody)
{
  ResponseCode = 0;
  ResponseText.clear();
  ResponseVersion.clear();
  ResponseHeaders.Clear();

  const Uri url(aURL);
  if (url.Protocol.empty() || url.Host.empty()) throw HttpClientError("Invalid URL");
  const std::string target =
      EncodeTarget(url.Path + url.Document + (url.Params.empty() ? "" : "?" + url.Params));
  // A method holding a blank or tab is refused too, as are empty field names and names with a
  // colon.
  bool refused = HasLineBreak(aURL) || aMethod.empty() ||
                 aMethod.find_first_of(" \t\r\n") != std::string::npos;
  for (const HttpField& field : aHeaders) {
    refused = refused || HasLineBreak(field.Name) || HasLineBreak(field.Value) ||
              field.Name.empty() || field.Name.find(':') != std::string::npos;
  }
  if (refused) throw HttpClientError(texts::InvalidRequestText);

  auto tcp = std::make_unique<TcpClient>();
  tcp->Host = url.Host;
  const bool tls = rtl::SameText(url.Protocol, "https");
  // A port that is not a number reads as -1 and, like 0 or 70000, fails the range check below.
  const int port = url.Port.empty() ? (tls ? 443 : 80) : rtl::StrToIntDef(url.Port, -1);
  if (port <= 0 || port > 65535) throw HttpClientError("Invalid URL port");
  tcp->Port = static_cast<uint16_t>(port);
  // A colon in the host means an IPv6 literal, which overrides the Version setting; the Host
  // header puts it back in brackets.
  tcp->Version = url.Host.find(':') != std::string::npos ? IPVersion::IPv6 : Version;
  tcp->ConnectTimeoutMs = ConnectTimeoutMs;
  tcp->ReadTimeoutMs = ReadTimeoutMs;
  tcp->NoDelay = true;
  tcp->Proxy = Proxy;
  tcp->Intercept = Intercept;
  DoPrepareTransport(*tcp, url);
  // The scheme is lowercased so "HTTP" and "http" URLs share a kept connection.
  const ConnectionKey key{
      rtl::LowerCase(url.Protocol), url.Host, tcp->Port, tcp->Version, Proxy, Intercept.get()};

  std::string head = aMethod + " " + target + " HTTP/1.1\r\nHost: ";
  head += url.Host.find(':') != std::string::npos ? "[" + url.Host + "]" : url.Host;
  if (!url.Port.empty()) head += ":" + url.Port;
  head += "\r\n";
  for (const HttpField& field : aHeaders) {
    if (!IsOwnField(field.Name)) head += field.Name + ": " + field.Value + "\r\n";
  }
  if (!UserAgent.empty() && !aHeaders.Has("User-Agent"))
    head += "User-Agent: " + UserAgent + "\r\n";
  const int64_t bodySize = aBody != nullptr ? aBody->Size() : 0;
  // Content-Length goes out for any body stream, even an empty one, and as 0 for POST, PUT and
  // PATCH without a body.
  if (aBody != nullptr || rtl::SameText(aMethod, "POST") || rtl::SameText(aMethod, "PUT") ||
      rtl::SameText(aMethod, "PATCH")) {
    head += "Content-Length: " + std::to_string(bodySize) + "\r\n";
  }
  if (!KeepAlive) head += "Connection: close\r\n";
  head += "\r\n";

  // From here on the request can be ended from another thread: by Cancel, or by a cancel of
  // the scope of this thread's work. The connection it works on is known to them (Busy_) until
  // the request is over, and forgotten before it is freed.
  {
    std::lock_guard lock(CancelLock_);
    // A Cancel stays in force for this request; an abort left over from a scope cancel of the
    // previous request does not.
    Aborted_ = Cancelled_;
  }
  // Declared after tcp, so this registration and BusyEnd end before tcp is freed: Busy_ is cleared
  // first, then the registration waits out any running Abort.
  const CancelScope::Registration cancel = CancelScope::RegisterCurrent([this] { Abort(false); });
  struct BusyEnd {
    HttpClient& Client;
    ~BusyEnd() { Client.SetBusy(nullptr); }
  } busyEnd{*this};

  std::shared_ptr<IOHandler> io = KeepAlive ? TakeKeptConnection(key) : nullptr;
  bool reused = static_cast<bool>(io);
  if (!KeepAlive) DropConnection();
  for (;;) {
    SetBusy(reused ? Kept_.get() : tcp.get());
    if (!reused) {
      tcp->Connect();
      io = tcp->Handler();
      Kept_ = std::move(tcp);
      KeptKey_ = key;
    }
    try {
      Exchange(*io, head, aMethod, aBody, bodySize, aResponseBody);
      break;
    } catch (const ReadTimeoutError&) {
      DropConnection();
      throw;
    } catch (...) {
      DropConnection();
      if (Aborted()) throw ClosedSocket(texts::SocketClosed);
      // A kept connection the server closed just as the request went out: nothing of the answer
      // came, so an idempotent request goes once more on a fresh connection.
      if (!reused || AnswerStarted_ || !IsIdempotent(aMethod) || !tcp) throw;
      reused = false;
    }
  }
  // An answer read to the close of a connection that was closed on this side is cut short.
  if (Aborted()) {
    DropConnection();
    throw ClosedSocket(texts::SocketClosed);
  }

  // The connection stays only when the answer was read to its framed end on an open HTTP/1.1
  // connection with nothing buffered beyond it.
  const bool keep = KeepAlive && AnswerDelimited_ && ResponseCode >= 200 &&
                    ResponseVersion == "HTTP/1.1" && !AsksToClose(ResponseHeaders) &&
                    io->InputIsEmpty() && io->Opened() && !io->PeerClosed();
  if (!keep) DropConnection();

  if (RaiseProtocolErrors && ResponseCode >= 400) {
    std::string text;
    if (aResponseBody != nullptr) {
      const TBytes bytes = aResponseBody->ReadAllBytes();
      text.assign(bytes.begin(), bytes.end());
    }
    throw HttpProtocolError(std::to_string(ResponseCode) + " " + ResponseText, ResponseCode, text);
  }
  return ResponseCode;
}

void HttpClient::Exchange(IOHandler& aIO, const std::string& aHead, const std::string& aMethod,
                          rtl::Stream* aBody, int64_t aBodySize, rtl::Stream* aResponseBody)
{
  ResponseCode = 0;
  ResponseText.clear();
  ResponseVersion.clear();
  ResponseHeaders.Clear();
  // Reset on each attempt, so a retry starts with no trace of the failed one.
  AnswerStarted_ = false;
  AnswerDelimited_ = false;
  aIO.Write(aHead);
  if (aBody != nullptr && aBodySize > 0) {
    aBody->SetPosition(0);
    // The buffer is no larger than the body; each block is read from the stream and written before
    // the next.
    TBytes block(static_cast<size_t>(std::min<int64_t>(aBodySize, BodyBlock)));
    for (int64_t left = aBodySize; left > 0;) {
      const size_t n = static_cast<size_t>(std::min<int64_t>(left, BodyBlock));
      aBody->ReadBuffer(block.data(), n);
      aIO.Write(block.data(), n);
      left -= static_cast<int64_t>(n);
    }
  }
  ReadAnswer(aIO, aMethod, aResponseBody);
}

void HttpClient::ReadAnswer(IOHandler& aIO, const std::string& aMethod, rtl::Stream* aResponseBody)
{
  const int timeout = ReadTimeoutMs > 0 ? ReadTimeoutMs : IOHandler::NoLimit;
  // Waits for more; false when the server ended the stream.
  auto more = [&]() -> bool {
    switch (aIO.WaitForData(timeout)) {
      case IOHandler::WaitResult::DataReceived:
        AnswerStarted_ = true;
        return true;
      case IOHandler::WaitResult::TimedOut:
        throw ReadTimeoutError(texts::ReadTimedOut);
      default:
        return false;
    }
  };

  // Bytes already buffered count as the answer having started, which rules out a retry.
  if (!aIO.InputIsEmpty()) AnswerStarted_ = true;
  // The head; interim answers (1xx) are skipped.
  for (;;) {
    HttpHeadParser head(HttpHeadParser::Kind::Response, MaxHeaderSize);
    HttpParseResult result;
    // The parser sees the whole buffered input each round, and bytes are extracted only after a
    // full head parses.
    while ((result = head.Parse(ViewOf(aIO.PeekInput(MaxHeaderSize + 1)))) ==
           HttpParseResult::NeedMore) {
      if (!more()) throw HttpClientError("The server closed the connection without an answer");
    }
    if (result == HttpParseResult::Failed)
      throw HttpClientError("Malformed answer: " + head.ErrorText);
    aIO.ExtractInput(head.Consumed);
    // Interim answers are dropped and a fresh parser reads the next head; 101 is kept as the final
    // answer.
    if (head.Status >= 100 && head.Status < 200 && head.Status != 101) continue;
    ResponseCode = head.Status;
    ResponseText = head.Reason;
    ResponseVersion = head.Version;
    ResponseHeaders = head.Fields;
    break;
  }

  // Two framings at once leave the body's end open to a smuggler's choice.
  if (ResponseHeaders.Has("Transfer-Encoding") && ResponseHeaders.Has("Content-Length")) {
    throw HttpClientError("Malformed answer: Content-Length beside Transfer-Encoding");
  }
  HttpBodyFraming framing;
  std::string error;
  if (!ResponseBodyFraming(ResponseHeaders, aMethod, ResponseCode, framing, error)) {
    throw HttpClientError("Malformed answer: " + error);
  }
  // A declared length over the limit fails before any body byte is read; deliver checks the
  // running total for the other framings.
  if (framing.Type == HttpBodyFraming::Length && framing.Size > MaxResponseSize) {
    throw HttpClientError(texts::ResponseTooLarge);
  }
  int64_t total = 0;
  auto deliver = [&](const uint8_t* data, size_t size) {
    total += static_cast<int64_t>(size);
    if (total > MaxResponseSize) throw HttpClientError(texts::ResponseTooLarge);
    if (aResponseBody != nullptr && size > 0) aResponseBody->WriteBuffer(data, size);
  };
  switch (framing.Type) {
    case HttpBodyFraming::None:
      break;
    case HttpBodyFraming::Length:
      for (int64_t left = framing.Size; left > 0;) {
        if (aIO.InputIsEmpty() && !more()) throw HttpClientError("The answer ended early");
        const TBytes bytes =
            aIO.ExtractInput(static_cast<size_t>(std::min<int64_t>(left, BodyBlock)));
        deliver(bytes.data(), bytes.size());
        left -= static_cast<int64_t>(bytes.size());
      }
      break;
    case HttpBodyFraming::Chunked: {
      HttpChunkedDecoder decoder;
      TBytes decoded;
      while (!decoder.Done()) {
        if (aIO.InputIsEmpty() && !more()) throw HttpClientError("The answer ended early");
        const TBytes input = aIO.PeekInput(BodyBlock);
        decoded.clear();
        // Only the bytes the decoder consumed are taken out of the input; the rest stay for the
        // next round.
        aIO.ExtractInput(decoder.Decode(input.data(), input.size(), decoded));
        if (decoder.Failed()) throw HttpClientError("Malformed answer: " + decoder.Error());
        deliver(decoded.data(), decoded.size());
      }
      break;
    }
    case HttpBodyFraming::UntilClose:
      for (;;) {
        // The first extract may be empty when nothing is buffered; the loop ends at end of stream
        // and returns before AnswerDelimited_ is set, so such a connection is never kept.
        const TBytes bytes = aIO.ExtractInput(BodyBlock);
        deliver(bytes.data(), bytes.size());
        if (aIO.InputIsEmpty() && !more()) break;
      }
      return;
  }
  AnswerDelimited_ = true;
}

}  // namespace ferrowire::net
