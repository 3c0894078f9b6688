// The transports other than RFC 6455 framing (Hixie-76, Server-Sent Events, raw TCP, HTTP/1.1
// replies), the binding of a connection to a platform I/O handler with its read loop, and the
// decoded lines of the traffic logs.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/foundation/vxrWebSocket_Classes_Indy.h"
#include "platform/net/NetErrors.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/Text.h"

namespace ferrowire {

namespace {

// The whole content of a stream; its position is kept.
TBytes WholeStream(rtl::Stream& aStream)
{
  // The whole stream is read from its start, whatever the current position, and the position is
  // then put back, so a stream at position 10 of 30 bytes yields all 30 bytes and is left at 10.
  const int64_t position = aStream.Position();
  aStream.SetPosition(0);
  TBytes bytes = aStream.ReadAllBytes();
  aStream.SetPosition(position);
  return bytes;
}

TBytes ToBytes(std::string_view text)
{
  // Each char becomes one byte, with no terminator added.
  return TBytes(text.begin(), text.end());
}

// The field names a Server-Sent Events text may bring itself.
bool IsSSEField(std::string_view line)
{
  // A line counts as a field when it begins with one of these four prefixes, colon included:
  // "data: x" matches, "datax" does not.
  for (const char* field : {"data:", "retry:", "event:", "id:"}) {
    if (rtl::StartsText(line, field)) return true;
  }
  return false;
}

// The lines of a text, split at CR LF, LF or CR (an event stream's line ends).
std::vector<std::string_view> SplitLines(std::string_view text)
{
  // Each line end closes one line, and a CR directly followed by LF counts as one end. Example:
  // "a\r\nb\nc" gives "a", "b", "c"; "a\n" gives "a" and an empty last line; an empty text gives
  // one empty line.
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') continue;
    lines.push_back(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  lines.push_back(text.substr(start));
  return lines;
}

// The reply head of an event stream, sent once before the first event; the empty line at its end
// closes the head.
constexpr char SSEHeaderBlock[] =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/event-stream\r\n"
    "Cache-Control: no-cache, no-store, max-age=0, must-revalidate\r\n"
    "Expires: Fri, 01 Jan 1990 00:00:00 GMT\r\n"
    "Pragma: no-cache\r\n"
    "Connection: close\r\n"
    "\r\n";

// A value that would end a header line early (and start one of the peer's choosing).
void CheckHeaderValue(std::string_view value)
{
  // Any CR or LF anywhere in the value rejects it with an exception before anything is written.
  if (value.find_first_of("\r\n") != std::string_view::npos) {
    throw TvxrWSException(texts::InvalidHTTPHeaderValue);
  }
}

void CheckHeaderLines(const rtl::StringList* headers)
{
  // A null list means no extra headers; each whole line is checked, name and value together.
  if (headers == nullptr) return;
  for (const std::string& line : *headers) CheckHeaderValue(line);
}

}  // namespace

const char* OpCodeName(TOpcode aOpCode)
{
  // The tag used in the decoded log lines; any opcode outside these six is shown as "none".
  switch (aOpCode) {
    case opContinuation:
      return "continuation";
    case opText:
      return "text";
    case opBinary:
      return "binary";
    case opClose:
      return "close";
    case opPing:
      return "ping";
    case opPong:
      return "pong";
    default:
      return "none";
  }
}

// ---------------------------------------------------------------------------------------------
// Forwarding target

std::string TvxrWSServerForwardHTTP::GetForwardURL() const
{
  if (!Document.empty() && Document.front() == '/') return URL + Document;
  if (!URL.empty() && URL.back() == '/') return URL + Document;
  return URL + "/" + Document;
}

// ---------------------------------------------------------------------------------------------
// TvxrWSConnection_Base_Indy: writers of the other transports

void TvxrWSConnection_Base_Indy::DoWriteHixie76(const std::string& aText, TOpcode aOpCode)
{
  // A text frame is 0x00, the text bytes, then 0xFF. A close is the two bytes FF 00. Any other
  // opcode has no Hixie-76 form here and writes nothing.
  TBytes frame;
  if (aOpCode == opText) {
    frame.reserve(aText.size() + 2);
    frame.push_back(0x00);
    frame.insert(frame.end(), aText.begin(), aText.end());
    frame.push_back(0xFF);
  } else if (aOpCode == opClose) {
    frame = {0xFF, 0x00};
  } else {
    return;
  }
  WriteLocked([&] { DoWriteBytes(frame); });
}

void TvxrWSConnection_Base_Indy::DoWriteSSEText(const std::string& aText)
{
  // Whether lines may stand as fields is decided by the text's start, that is its first line.
  // Example: "event: x\nhello" gives "event: x\r\ndata: hello\r\n\r\n", and "hi" gives "data:
  // hi\r\n\r\n".
  std::string event;
  const bool fields = IsSSEField(aText);
  for (const std::string_view line : SplitLines(aText)) {
    if (!(fields && IsSSEField(line))) event += "data: ";
    event += line;
    event += "\r\n";
  }
  // The empty line ends the event.
  event += "\r\n";
  // Held from the test of SSEHeaderSent_ to its set, so two senders cannot both decide to send the
  // head.
  std::lock_guard lock(GetLock());
  TBytes reply;
  // The head and the first event go out in one write.
  if (!SSEHeaderSent_) reply = ToBytes(SSEHeaderBlock);
  reply.insert(reply.end(), event.begin(), event.end());
  WriteLocked([&] { DoWriteBytes(reply); });
  // Set only after the write returns: if the write throws, the next event brings the head again.
  SSEHeaderSent_ = true;
}

void TvxrWSConnection_Base_Indy::DoWriteTCPText(const std::string& aText)
{
  // Raw bytes with no framing and no delimiter; the peer sees only the text.
  const TBytes bytes = ToBytes(aText);
  WriteLocked([&] { DoWriteBytes(bytes); });
}

void TvxrWSConnection_Base_Indy::DoWriteTCPStream(rtl::Stream& aStream)
{
  // The lock also covers reading the stream, so its content and the write belong to one step.
  std::lock_guard lock(GetLock());
  const TBytes bytes = WholeStream(aStream);
  WriteLocked([&] { DoWriteBytes(bytes); });
}

// ---------------------------------------------------------------------------------------------
// TvxrWSConnection_Base_Indy: readers of the other transports

void TvxrWSConnection_Base_Indy::MessageTooBig()
{
  // The reason text carries the configured maximum, and the close code is CloseMessageTooBig.
  DoDisconnect(rtl::Format(texts::MessageTooBig, static_cast<long long>(MaxMessageSize)),
               CloseMessageTooBig);
}

// FState drives the Hixie-76 parse: 0 is between frames, 1 is inside a text frame (the default
// branch), and 2 is after an FF that may start a closing handshake. Bytes other than 00 and FF
// between frames are skipped.
void TvxrWSConnection_Base_Indy::DoReadHixie76()
{
  if (ShedAsked_ && DoShedIfAsked()) return;
  TBytes chunk;
  // Takes all bytes the transport holds now, and the loop walks them byte by byte or run by run.
  DoReadBytes(chunk, GetReadAvailable());
  const size_t limit = MaxMessageSize > 0 ? static_cast<size_t>(MaxMessageSize) : 0;
  size_t i = 0;
  while (i < chunk.size()) {
    // Checked on each step, since a message handler called below can end the connection.
    if (GetDisconnected() || MustDisconnect) return;
    const uint8_t b = chunk[i];
    switch (FState) {
      case 0:
        if (b == 0x00) {
          FState = 1;
          FStream.clear();
        } else if (b == 0xFF) {
          FState = 2;
        }
        ++i;
        break;
      case 2:
        // The closing handshake is FF 00; its two bytes may come in two reads.
        FState = 0;
        ++i;
        // The peer's closing handshake is answered with FF 00.
        if (b == 0x00) DoWriteHixie76("", opClose);
        break;
      default: {
        const auto* start = chunk.data() + i;
        // The frame's end is the first FF in the rest of the chunk. Without one, the whole rest
        // belongs to the frame, which goes on in the next read.
        const auto* end = static_cast<const uint8_t*>(std::memchr(start, 0xFF, chunk.size() - i));
        const size_t run = end != nullptr ? static_cast<size_t>(end - start) : chunk.size() - i;
        // The room left is the limit minus what is stored, clamped at zero, so the subtraction
        // cannot wrap. Example: with a limit of 100 and 90 bytes stored, the room is 10; a run of
        // 11 is rejected and a run of 10 is taken.
        if (run > limit - std::min(limit, FStream.size())) {
          FStream.clear();
          FState = 0;
          MessageTooBig();
          return;
        }
        FStream.append(reinterpret_cast<const char*>(start), run);
        i += run;
        // The text gathered so far holds its share of the input budget, as an RFC 6455 message.
        if (InputBudget && !SyncBudget()) return;
        if (end == nullptr) break;
        ++i;
        FState = 0;
        std::string text;
        // The swap moves the text out and leaves FStream empty for the next frame.
        text.swap(FStream);
        // Decoded as UTF-8: ill-formed sequences become U+FFFD.
        if (!rtl::IsValidUtf8(text)) text = rtl::Utf16ToUtf8(rtl::Utf8ToUtf16(text));
        HandOver(static_cast<int64_t>(text.size()), [&] { DoEventMessage(text); });
        // The budget is synced again once the handler has taken the message.
        if (InputBudget) SyncBudget();
        break;
      }
    }
  }
}

void TvxrWSConnection_Base_Indy::DeliverTCP(TBytes& aMessage)
{
  // After this, aMessage is empty and holds no memory, whatever the move left in it, so the next
  // message starts in a fresh buffer.
  rtl::MemoryStream stream(std::move(aMessage));
  TBytes().swap(aMessage);
  stream.SetPosition(0);
  DoEventBinary(stream);
}

// The end-of-frame mode decides where a message ends. eofScanNone delivers each read with anything
// stored before it. eofScanLatestBytes compares TCPEndOfFrame only with the tail of the latest
// chunk. eofScanAllBytes searches all pending bytes and may cut several messages from them.
// Delivered messages keep their delimiter.
void TvxrWSConnection_Base_Indy::DoReadTCP()
{
  TBytes chunk;
  DoReadBytes(chunk, GetReadAvailable());
  if (chunk.empty()) return;
  const TBytes& eof = TCPEndOfFrame;
  const size_t m = eof.size();
  const size_t limit = MaxMessageSize > 0 ? static_cast<size_t>(MaxMessageSize) : 0;
  switch (TCPEndOfFrameScanBuffer) {
    case eofScanNone:
      TCPMessage_.insert(TCPMessage_.end(), chunk.begin(), chunk.end());
      DeliverTCP(TCPMessage_);
      return;
    case eofScanLatestBytes: {
      TCPMessage_.insert(TCPMessage_.end(), chunk.begin(), chunk.end());
      // Only this read's last m bytes are compared, so a delimiter is seen only when a read ends
      // exactly with it.
      const bool ends = m > 0 && chunk.size() >= m &&
                        std::equal(eof.begin(), eof.end(), chunk.end() - static_cast<ptrdiff_t>(m));
      if (ends) {
        DeliverTCP(TCPMessage_);
      } else if (TCPMessage_.size() > limit) {
        TBytes().swap(TCPMessage_);
        MessageTooBig();
      }
      return;
    }
    case eofScanAllBytes:
      TCPPending_.insert(TCPPending_.end(), chunk.begin(), chunk.end());
      // With an empty delimiter the loop never runs and bytes only gather until the limit check
      // below.
      while (m > 0 && TCPPending_.size() >= m) {
        // The search resumes where the last one stopped, so bytes already searched are not
        // searched again.
        const auto from = TCPPending_.begin() + static_cast<ptrdiff_t>(TCPScanned_);
        const auto found = std::search(from, TCPPending_.end(), eof.begin(), eof.end());
        if (found == TCPPending_.end()) {
          // The next search starts m-1 bytes before the end, so a delimiter whose first bytes are
          // already here and whose last bytes come in the next read is still found. Example: with
          // m=2 and 10 bytes pending, the next search starts at index 9, the last byte.
          TCPScanned_ = TCPPending_.size() - m + 1;
          break;
        }
        const auto end = found + static_cast<ptrdiff_t>(m);
        TBytes message(TCPPending_.begin(), end);
        TCPPending_.erase(TCPPending_.begin(), end);
        TCPScanned_ = 0;
        const bool rest = !TCPPending_.empty();
        // Once nothing is left, the buffer's memory is released as well.
        if (!rest) TBytes().swap(TCPPending_);
        DeliverTCP(message);
        if (!rest || GetDisconnected() || MustDisconnect) return;
        // The rest is scanned again, with whatever has arrived meanwhile.
        const int64_t more = GetReadAvailable();
        if (more > 0) DoReadBytes(TCPPending_, more);
      }
      // Checked after the scan, so the complete messages in the pending bytes are delivered before
      // the rest is judged.
      if (TCPPending_.size() > limit) {
        TBytes().swap(TCPPending_);
        TCPScanned_ = 0;
        MessageTooBig();
      }
      return;
  }
}

// ---------------------------------------------------------------------------------------------
// TvxrWSConnection_Base_Indy: HTTP/1.1 replies

void TvxrWSConnection_Base_Indy::DoSendHTTPContent(std::unique_ptr<rtl::Stream> aStream,
                                                   const std::string& aContentType,
                                                   int32_t aStreamIdentifier,
                                                   const rtl::StringList* aHeaders)
{
  // A null stream becomes an empty body. Header values are checked before any byte is written, so
  // a rejected header sends nothing at all. aStreamIdentifier is used only on the HTTP/2 path.
  if (!aStream) aStream = std::make_unique<rtl::MemoryStream>();
  CheckHeaderValue(aContentType);
  CheckHeaderLines(aHeaders);
  if (GetTransport() == trpHTTP2) {
    DoHTTP2SendResponseStream(*aStream, aContentType, aStreamIdentifier, aHeaders);
    return;
  }
  std::lock_guard lock(GetLock());
  // AltSvc is copied under the lock and checked like the other values; when set, it is written as
  // a whole header line.
  const std::string altSvc = AltSvc;
  CheckHeaderValue(altSvc);
  const TBytes body = WholeStream(*aStream);
  // The reply head goes out as lines through DoWriteString, then an empty line, then the body if
  // there is one. No Content-Length header is written here.
  WriteLocked([&] {
    DoWriteString("HTTP/1.1 200 OK");
    DoWriteString("Cache-Control: no-cache");
    DoWriteString("Content-Type: " + aContentType);
    if (!altSvc.empty()) DoWriteString(altSvc);
    if (aHeaders != nullptr) {
      for (const std::string& line : *aHeaders) DoWriteString(line);
    }
    DoWriteString(HTTPServerHeader);
    DoWriteString("");
    if (!body.empty()) DoWriteBytes(body);
  });
}

void TvxrWSConnection_Base_Indy::DoSendHTTPResponse(int32_t aCode, const std::string& aText)
{
  // Writes only a status line and an empty line; over HTTP/2 the status goes out with stream 0.
  CheckHeaderValue(aText);
  if (GetTransport() == trpHTTP2) {
    DoHTTP2SendStatus(aCode, aText, 0);
    return;
  }
  WriteLocked([&] {
    DoWriteString(rtl::Format("HTTP/1.1 %d %s", static_cast<int>(aCode), aText.c_str()));
    DoWriteString("");
  });
}

void TvxrWSConnection_Base_Indy::DoSendHTTPRedirect(const std::string& aURL,
                                                    const rtl::StringList* aHeaders)
{
  // A 302 reply with Connection: close. The URL and each extra line are checked first, so a
  // rejected value writes nothing.
  CheckHeaderValue(aURL);
  CheckHeaderLines(aHeaders);
  if (GetTransport() == trpHTTP2) {
    DoHTTP2SendRedirect(aURL, aHeaders, 0);
    return;
  }
  WriteLocked([&] {
    DoWriteString("HTTP/1.1 302 Moved Temporarily");
    DoWriteString("Connection: close");
    DoWriteString("Location: " + aURL);
    if (aHeaders != nullptr) {
      for (const std::string& line : *aHeaders) DoWriteString(line);
    }
    DoWriteString(HTTPServerHeader);
    DoWriteString("");
  });
}

void TvxrWSConnection_Base_Indy::WriteHTTPResponseText(const std::string& aText,
                                                       const std::string& aContentType,
                                                       int32_t aStreamIdentifier,
                                                       const rtl::StringList* aHeaders)
{
  // The text's bytes become the body stream, with the same checks and paths as any other content.
  DoSendHTTPContent(std::make_unique<rtl::MemoryStream>(ToBytes(aText)), aContentType,
                    aStreamIdentifier, aHeaders);
}

rtl::StringList& TvxrWSConnection_Base_Indy::GetHeadersRequest()
{
  // call_once builds the list only once, even when the first calls come from two threads. The ':'
  // separator lets request header lines split into name and value at the colon.
  std::call_once(HeadersMade_, [this] {
    FHeadersRequest = std::make_unique<rtl::StringList>();
    FHeadersRequest->NameValueSeparator = ':';
  });
  return *FHeadersRequest;
}

TvxrWSServerForwardHTTP& TvxrWSConnection_Base_Indy::GetForward_HTTP()
{
  // Built on first use, once, like the request header list.
  std::call_once(ForwardMade_,
                 [this] { FForward_HTTP = std::make_unique<TvxrWSServerForwardHTTP>(); });
  return *FForward_HTTP;
}

// ---------------------------------------------------------------------------------------------
// Traffic logs

std::shared_ptr<const net::IOIntercept> TvxrWSIdLogFileClient::MakeIntercept(
    std::shared_ptr<TvxrWSIdLogFileClient> aLog)
{
  // Both callbacks hold aLog, so the log lives as long as the intercept does.
  auto intercept = std::make_shared<net::IOIntercept>();
  intercept->Received = [aLog](const uint8_t* data, size_t size) {
    aLog->LogRecvString(std::string_view(reinterpret_cast<const char*>(data), size));
  };
  intercept->Sent = [aLog](const uint8_t* data, size_t size) {
    // With unmasking on, raw bytes are logged only while FSentData is true. DoLogWriteBegin clears
    // it and DoLogWriteEnd sets it, so the framed bytes of a buffered write are left out and
    // DoLogFrame's decoded line stands for them.
    if (!aLog->FUnMaskFrames || aLog->FSentData) {
      aLog->LogSendString(std::string_view(reinterpret_cast<const char*>(data), size));
    }
  };
  return intercept;
}

void TvxrWSIdLogFileServerConnection::LogRecvDecodedString(std::string_view text)
{
  // "<<--" marks a received decoded line; nothing is logged while the log is inactive.
  if (Active) Owner().LogConnectionLine(Peer(), "<<--", text);
}

std::shared_ptr<TvxrIdLogFileServerConnection> TvxrWSIdLogFileServer::Accept(
    const net::IOHandler& aConnection)
{
  auto log = std::make_shared<TvxrWSIdLogFileServerConnection>(
      shared_from_this(), TvxrIdLogFileServerConnection::PeerText(aConnection));
  // The server's unmask setting is copied when the connection is accepted, so a later change does
  // not reach this connection.
  log->FUnMaskFrames = FUnMaskFrames.load();
  log->Active = true;
  return log;
}

// ---------------------------------------------------------------------------------------------
// TvxrWSConnection_Indy: binding

TvxrWSConnection_Indy::TvxrWSConnection_Indy() = default;

TvxrWSConnection_Indy::~TvxrWSConnection_Indy()
{
  // The transport is its owner's: only forgotten here.
  FTCPConnection.reset();
}

void TvxrWSConnection_Indy::SetTCPConnection(std::shared_ptr<net::IOHandler> aConnection)
{
  FTCPConnection = std::move(aConnection);
  // Addresses are read as soon as a handler is set; if that fails, each getter below tries again.
  if (FTCPConnection) CacheAddresses();
}

void TvxrWSConnection_Indy::SetInterceptLog(std::shared_ptr<TvxrWSIdLogFileClient> aLog)
{
  ClientLog_ = std::move(aLog);
}

void TvxrWSConnection_Indy::SetInterceptLog(std::shared_ptr<TvxrIdLogFileServerConnection> aLog)
{
  ServerLog_ = std::dynamic_pointer_cast<TvxrWSIdLogFileServerConnection>(aLog);
}

bool TvxrWSConnection_Indy::CacheAddresses()
{
  // The acquire load pairs with the release store below, so a caller that sees true also sees the
  // fields written before it. Under the lock the flag is tested again, since another thread may
  // have filled the fields meanwhile.
  if (AddressesRead_.load(std::memory_order_acquire)) return true;
  std::lock_guard lock(AddressLock_);
  if (AddressesRead_.load() || !FTCPConnection) return AddressesRead_.load();
  // Any exception from the handler leaves the flag false, so the next call retries; fields already
  // written keep their values.
  try {
    IP_ = FTCPConnection->PeerIP();
    Port_ = FTCPConnection->PeerPort();
    LocalIP_ = FTCPConnection->LocalIP();
    LocalPort_ = FTCPConnection->LocalPort();
    IPVersion_ = FTCPConnection->Version() == net::IPVersion::IPv6 ? ipV6 : ipV4;
    AddressesRead_.store(true, std::memory_order_release);
  } catch (...) {
  }
  return AddressesRead_.load();
}

bool TvxrWSConnection_Indy::GetActive()
{
  try {
    // A handler that throws while asked is reported as not active.
    return FTCPConnection && FTCPConnection->Connected();
  } catch (...) {
    return false;
  }
}

std::string TvxrWSConnection_Indy::GetIP()
{
  // Once cached, the fields are never written again, so they are read without the lock; otherwise
  // they are read under it, holding their defaults or whatever a failed attempt left.
  if (CacheAddresses()) return IP_;
  std::lock_guard lock(AddressLock_);
  return IP_;
}

std::string TvxrWSConnection_Indy::GetLocalIP()
{
  if (CacheAddresses()) return LocalIP_;
  std::lock_guard lock(AddressLock_);
  return LocalIP_;
}

int32_t TvxrWSConnection_Indy::GetLocalPort()
{
  if (CacheAddresses()) return LocalPort_;
  std::lock_guard lock(AddressLock_);
  return LocalPort_;
}

int32_t TvxrWSConnection_Indy::GetPort()
{
  if (CacheAddresses()) return Port_;
  std::lock_guard lock(AddressLock_);
  return Port_;
}

TwsIPVersion TvxrWSConnection_Indy::GetIPVersion()
{
  if (CacheAddresses()) return IPVersion_;
  std::lock_guard lock(AddressLock_);
  return IPVersion_;
}

// ---------------------------------------------------------------------------------------------
// TvxrWSConnection_Indy: byte operations

bool TvxrWSConnection_Indy::HoldsKeptBuffers() const
{
  // Kept memory counts here when either the base connection or the transport's input holds it.
  if (TvxrWSConnection_Base_Indy::HoldsKeptBuffers()) return true;
  const std::shared_ptr<net::IOHandler> handler = FTCPConnection;
  return handler && handler->HoldsKeptInput();
}

void TvxrWSConnection_Indy::ReleaseKeptBuffers()
{
  TvxrWSConnection_Base_Indy::ReleaseKeptBuffers();
  // A local copy keeps the handler alive through the call even if FTCPConnection is reset
  // meanwhile.
  if (const std::shared_ptr<net::IOHandler> handler = FTCPConnection) handler->ReleaseKeptInput();
}

int64_t TvxrWSConnection_Indy::GetReadAvailable()
{
  return FTCPConnection ? static_cast<int64_t>(FTCPConnection->InputSize()) : 0;
}

void TvxrWSConnection_Indy::DoReadBytes(TBytes& aBytes, int64_t aCount)
{
  // Bytes are appended to aBytes, never replacing what is there.
  if (aCount <= 0 || !FTCPConnection) return;
  // What is there now sizes the room; the take below counts what is there then.
  const size_t count = std::min(static_cast<size_t>(aCount), FTCPConnection->InputSize());
  // Room the caller made (a frame's first bytes) is kept, and the buffer doubles from it: its
  // sizes do not follow whatever counts the reads happened to bring. An empty buffer takes just
  // what comes.
  const size_t needed = aBytes.size() + count;
  // Example: a buffer of size 2 and capacity 2 reading 100 bytes reserves max(102, 4) = 102; then
  // reading 10 more reserves max(112, 204) = 204. An empty buffer reading 50 reserves 50.
  if (needed > aBytes.capacity()) {
    aBytes.reserve(aBytes.empty() ? count : std::max(needed, 2 * aBytes.capacity()));
  }
  // RecBytes counts what the extract reports it moved, which may be less than count.
  RecBytes += static_cast<int64_t>(FTCPConnection->ExtractInputTo(aBytes, count));
}

void TvxrWSConnection_Indy::DoWriteBytes(const TBytes& aBytes)
{
  // Every write needs a handler; without one it throws ClosedSocket.
  if (!FTCPConnection) throw net::ClosedSocket(net::texts::SocketClosed);
  FTCPConnection->Write(aBytes);
  SendBytes += static_cast<int64_t>(aBytes.size());
}

void TvxrWSConnection_Indy::DoWriteString(const std::string& aText)
{
  if (!FTCPConnection) throw net::ClosedSocket(net::texts::SocketClosed);
  // Lines written this way are not added to SendBytes.
  FTCPConnection->WriteLine(aText);
}

void TvxrWSConnection_Indy::DoWriteBufferOpen()
{
  if (!FTCPConnection) throw net::ClosedSocket(net::texts::SocketClosed);
  // FSentData is cleared before the buffer opens, so the raw log skips the bytes buffered from
  // here on.
  DoLogWriteBegin();
  FTCPConnection->OpenWriteBuffer();
}

void TvxrWSConnection_Indy::DoWriteBufferFlush()
{
  if (!FTCPConnection) throw net::ClosedSocket(net::texts::SocketClosed);
  FTCPConnection->FlushWriteBuffer();
}

void TvxrWSConnection_Indy::DoWriteBufferClose()
{
  if (!FTCPConnection) throw net::ClosedSocket(net::texts::SocketClosed);
  // DoLogWriteEnd runs whether or not the close throws, so FSentData never stays false and raw
  // sends keep being logged.
  try {
    FTCPConnection->CloseWriteBuffer();
  } catch (...) {
    DoLogWriteEnd();
    throw;
  }
  DoLogWriteEnd();
}

bool TvxrWSConnection_Indy::HasConnection()
{
  return FTCPConnection != nullptr;
}

int64_t TvxrWSConnection_Indy::GetQueuedOutput()
{
  const std::shared_ptr<net::IOHandler> handler = FTCPConnection;
  return handler ? static_cast<int64_t>(handler->QueuedBytes()) : 0;
}

int64_t TvxrWSConnection_Indy::DoHTTP2TransportQueued()
{
  const std::shared_ptr<net::IOHandler> handler = FTCPConnection;
  return handler ? static_cast<int64_t>(handler->QueuedBytesSeen()) : 0;
}

void TvxrWSConnection_Indy::DoHTTP2WriteTransport(TBytes& aBytes)
{
  if (!FTCPConnection) throw net::ClosedSocket(net::texts::SocketClosed);
  // The size is read first, so the count does not depend on what WriteTaking leaves in aBytes.
  const int64_t size = static_cast<int64_t>(aBytes.size());
  FTCPConnection->WriteTaking(aBytes);
  SendBytes += size;
}

void TvxrWSConnection_Indy::DoHTTP2AbortTransport()
{
  const std::shared_ptr<net::IOHandler> handler = FTCPConnection;
  if (handler) handler->AbortiveClose();
}

void TvxrWSConnection_Indy::DoWriteShutdown(int32_t aTimeoutMs)
{
  const std::shared_ptr<net::IOHandler> handler = FTCPConnection;
  if (!handler) return;
  // When the half-close fails, there is nothing to wait for.
  if (!handler->ShutdownWrite()) return;
  // An asynchronous transport's waits return at once: its connection's pass reads on instead.
  if (handler->Asynchronous()) return;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(aTimeoutMs);
  for (;;) {
    // The input is drained and dropped on each pass until the peer closes or the time is up.
    handler->ClearInput();
    // Rounding up keeps a remainder such as 0.4 ms as a 1 ms wait instead of zero. With aTimeoutMs
    // of 0, the method returns on the first pass.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    const net::IOHandler::WaitResult result = handler->WaitForData(static_cast<int>(left.count()));
    if (result == net::IOHandler::WaitResult::PeerClosed ||
        result == net::IOHandler::WaitResult::Closed) {
      return;
    }
  }
}

void TvxrWSConnection_Indy::ClearReadBuffer()
{
  if (FTCPConnection && !FTCPConnection->InputIsEmpty()) FTCPConnection->ClearInput();
}

void TvxrWSConnection_Indy::DisconnectPeer(bool aCallOnDisconnectIfClosed)
{
  const std::shared_ptr<net::IOHandler> handler = FTCPConnection;
  if (!handler) return;
  try {
    // Marked disconnected before the buffers are cleared and the handler closed. SilentNetError is
    // swallowed unless RaiseDisconnectExceptions is set; other exceptions pass through.
    SetDisconnected(true);
    handler->ClearWriteBuffer();
    handler->ClearInput();
    // When the caller asked for the callback and the handler is already closed, OnTCPDisconnected
    // is called instead of Close.
    if (!aCallOnDisconnectIfClosed || handler->Opened()) {
      handler->Close();
    } else if (OnTCPDisconnected) {
      OnTCPDisconnected();
    }
  } catch (const net::SilentNetError&) {
    if (RaiseDisconnectExceptions) throw;
  }
}

void TvxrWSConnection_Indy::DoDisconnectAfterClose()
{
  const std::shared_ptr<net::IOHandler> handler = FTCPConnection;
  // Only the thread that owns the write queue, on an open handler whose peer has not closed,
  // lingers; any other case disconnects at once.
  if (!handler || !handler->IsWriteQueueOwnerThread() || !handler->Opened() ||
      handler->PeerClosed()) {
    DisconnectPeer(false);
    return;
  }
  try {
    SetDisconnected(true);
    handler->ClearWriteBuffer();
    handler->ClearInput();
    // The linger deadline is now plus CloseTimeOut, with a negative timeout counted as 0. Example:
    // CloseTimeOut -5 gives a deadline of now, so Lingers reports false at once.
    LingerUntil_ = rtl::MonotonicMs() + static_cast<uint64_t>(std::max(0, CloseTimeOut.load()));
    // What is still queued could not go: nothing to wait for.
    if (!handler->ShutdownWrite()) handler->Close();
  } catch (const net::SilentNetError&) {
    if (RaiseDisconnectExceptions) throw;
  }
}

void TvxrWSConnection_Indy::DoDisconnectAfterGoAway(bool aSent)
{
  const std::shared_ptr<net::IOHandler> handler = FTCPConnection;
  // The queue's owner thread takes the same path as after a close.
  if (handler && handler->IsWriteQueueOwnerThread()) {
    DoDisconnectAfterClose();
    return;
  }
  if (!handler || !handler->WriteQueueEnabled() || !handler->Opened() || handler->PeerClosed()) {
    DisconnectPeer(false);
    return;
  }
  try {
    LingerUntil_ = rtl::MonotonicMs() + static_cast<uint64_t>(std::max(0, CloseTimeOut.load()));
    // What another thread cannot send at once is left to the owner: the direction then stays
    // open, and the linger ends by its time.
    if (aSent) handler->ShutdownWrite();
  } catch (const net::SilentNetError&) {
    if (RaiseDisconnectExceptions) throw;
  }
}

void TvxrWSConnection_Indy::DoBeginGoAway()
{
  // Sets only the deadline; the handler is left as it is.
  LingerUntil_ = rtl::MonotonicMs() + static_cast<uint64_t>(std::max(0, CloseTimeOut.load()));
}

bool TvxrWSConnection_Indy::Lingers()
{
  return LingerTimeLeft() > 0;
}

int64_t TvxrWSConnection_Indy::LingerTimeLeft()
{
  const uint64_t until = LingerUntil_.load();
  const std::shared_ptr<net::IOHandler> handler = FTCPConnection;
  // A deadline of 0 means none is set, and a closed or peer-closed handler ends the linger.
  if (until == 0 || !handler || !handler->Opened() || handler->PeerClosed()) return 0;
  const uint64_t now = rtl::MonotonicMs();
  // Compared before subtracting, since both values are unsigned.
  return now < until ? static_cast<int64_t>(until - now) : 0;
}

// ---------------------------------------------------------------------------------------------
// TvxrWSConnection_Indy: read loop

void TvxrWSConnection_Indy::DoReadData(bool aMaskRequired)
{
  const std::shared_ptr<net::IOHandler> handler = FTCPConnection;
  // Until the connection is enabled, each call runs one handshake step and resets the parse state.
  if (!Enabled) {
    DoHandshake();
    FState = 0;
    // Frames that may be large come next: the transport keeps its input memory too.
    if (Enabled && handler && KeepsReadBuffers() && GetTransport() == trpRFC6455 &&
        ProtocolVersion == spRFC6455) {
      handler->SetKeepInput(true);
    }
    return;
  }
  if (!handler) return;
  for (;;) {
    // The stop conditions are tested on each pass, since handlers called by a step can disconnect
    // or free the connection.
    if (GetDisconnected() || MustDisconnect || Freed || !HasConnection()) break;
    // A reader that waits for room in the input budget reads on only once it has it.
    if (WaitsForRoom() && !RetryRoom()) break;
    const int64_t waiting = GetReadAvailable();
    if (waiting == 0) {
      // An asynchronous transport's wait ends the step: the caller waits, with the limit of its
      // own pass, so that a busy connection arms no time-out of its own for each message.
      if (handler->Asynchronous()) break;
      // No bytes: one wait, and the call ends when it brings none (time-out, the peer's end,
      // or a close on this side).
      const int32_t timeout = std::max<int32_t>(1, ReadTimeOut.load());
      if (handler->WaitForData(timeout) != net::IOHandler::WaitResult::DataReceived) break;
      continue;
    }
    switch (GetTransport()) {
      case trpTCP:
        DoReadTCP();
        break;
      case trpRFC8441: {
        // On RFC 8441 the bytes are read and dropped.
        TBytes dropped;
        DoReadBytes(dropped, waiting);
        break;
      }
      case trpHTTP2:
        DoHTTP2ReadData();
        break;
      default:
        if (ProtocolVersion == spHixie76) {
          DoReadHixie76();
        } else {
          DoReadFrame(aMaskRequired);
        }
        break;
    }
    // A step that took nothing would take nothing again.
    if (WaitsForRoom() || GetReadAvailable() >= waiting) break;
  }
  // After the reads, HTTP/2 push promises are sent.
  if (GetTransport() == trpHTTP2) DoHTTP2PushPromises();
}

// ---------------------------------------------------------------------------------------------
// TvxrWSConnection_Indy: frame logging

bool TvxrWSConnection_Indy::GetLogRecvData()
{
  // Received frames are logged decoded only with a server log whose unmask setting is on.
  return ServerLog_ && ServerLog_->FUnMaskFrames;
}

void TvxrWSConnection_Indy::DoLogRecvData(TOpcode aOpCode, rtl::Stream& aStream)
{
  if (!GetLogRecvData()) return;
  const TBytes bytes = WholeStream(aStream);
  // The line reads "[opcode] payload", for example "[text] hello"; binary payloads are added byte
  // for byte.
  std::string line = "[";
  line += OpCodeName(aOpCode);
  line += "] ";
  line.append(bytes.begin(), bytes.end());
  ServerLog_->LogRecvDecodedString(line);
}

void TvxrWSConnection_Indy::DoLogFrame(TOpcode aOpCode, const std::string& aText, bool)
{
  // Sent frames are logged decoded only through a client log with unmasking on; the fragment flag
  // is not used.
  if (!ClientLog_ || !ClientLog_->FUnMaskFrames) return;
  std::string line = "[";
  line += OpCodeName(aOpCode);
  line += "] ";
  line += aText;
  ClientLog_->LogSendDecodedString(line);
}

void TvxrWSConnection_Indy::DoLogFrame(TOpcode aOpCode, rtl::Stream& aStream, bool aFragmented)
{
  if (!ClientLog_ || !ClientLog_->FUnMaskFrames) return;
  const TBytes bytes = WholeStream(aStream);
  DoLogFrame(aOpCode, std::string(bytes.begin(), bytes.end()), aFragmented);
}

void TvxrWSConnection_Indy::DoLogWriteBegin()
{
  if (ClientLog_) ClientLog_->FSentData = false;
}

void TvxrWSConnection_Indy::DoLogWriteEnd()
{
  if (ClientLog_) ClientLog_->FSentData = true;
}

template <class Write, class Log>
void TvxrWSConnection_Indy::WriteAndLog(Write&& write, Log&& log)
{
  // WriteDepth_ counts nested writes under the lock, so the decoded log line comes once, when the
  // outermost write returns. A write that throws restores the depth and logs nothing.
  std::lock_guard lock(GetLock());
  ++WriteDepth_;
  try {
    write();
  } catch (...) {
    --WriteDepth_;
    throw;
  }
  if (--WriteDepth_ == 0) log();
}

void TvxrWSConnection_Indy::PrefetchShared() const
{
  TvxrWSConnection::PrefetchShared();
  // Hints only: the fields are touched ahead of the shared write.
  __builtin_prefetch(&FTCPConnection);
  __builtin_prefetch(&ClientLog_);
  __builtin_prefetch(&ServerLog_);
}

bool TvxrWSConnection_Indy::WriteShared(TvxrWSSharedFrame& aFrame)
{
  const TwsQueueMsgLevels level =
      aFrame.OpCode() == opText ? QueueOptions.Text.Level : QueueOptions.Binary.Level;
  // The shared frame goes out as it is only when nothing would change its bytes or need a log: no
  // queue level, no masking, plain RFC 6455, no compression, no logs, and a handler. Otherwise
  // false tells the caller it was not written here.
  if (!Enabled || level != qmNone || Masked || GetTransport() != trpRFC6455 ||
      ProtocolVersion != spRFC6455 || Extensions.GetCompression() || ClientLog_ || ServerLog_ ||
      !FTCPConnection) {
    return false;
  }
  const std::shared_ptr<const net::SharedBlock>& frame = aFrame.Frame();
  std::lock_guard lock(GetLock());
  try {
    // With no pending list, the frame is written now. Otherwise it is queued, and a handler that
    // took it is added to the list.
    if (aFrame.Pending() == nullptr) {
      FTCPConnection->WriteShared(frame);
    } else if (FTCPConnection->QueueShared(frame)) {
      aFrame.Pending()->push_back(FTCPConnection);
    }
  } catch (const Exception& e) {
    // Errors from the handler are rethrown as TvxrWSException carrying the original message.
    throw TvxrWSException(rtl::Format(texts::ErrorWritingMessage, e.Message.c_str()));
  } catch (const std::exception& e) {
    throw TvxrWSException(rtl::Format(texts::ErrorWritingMessage, e.what()));
  }
  // The whole frame is counted as sent, queued or not.
  SendBytes += static_cast<int64_t>(frame->Bytes().size());
  return true;
}

void TvxrWSConnection_Indy::DoWriteFrameString(const std::string& aText, TOpcode aOpCode,
                                               bool aFragmented)
{
  // The decoded line holds the whole text, one per outermost call, after the write succeeds.
  WriteAndLog([&] { TvxrWSConnection_Base_Indy::DoWriteFrameString(aText, aOpCode, aFragmented); },
              [&] { DoLogFrame(aOpCode, aText, false); });
}

void TvxrWSConnection_Indy::DoWriteFrameStream(rtl::Stream& aStream, TOpcode aOpCode,
                                               bool aFragmented)
{
  // Same as for strings; the stream is read again from its start for the log.
  WriteAndLog(
      [&] { TvxrWSConnection_Base_Indy::DoWriteFrameStream(aStream, aOpCode, aFragmented); },
      [&] { DoLogFrame(aOpCode, aStream, false); });
}

void TvxrWSConnection_Indy::DoWriteFragmentedString(const std::string& aText, TOpcode aOpCode,
                                                    int32_t aSize, bool aContinuation)
{
  // A fragmented send is logged as one decoded line with the whole text.
  WriteAndLog(
      [&] {
        TvxrWSConnection_Base_Indy::DoWriteFragmentedString(aText, aOpCode, aSize, aContinuation);
      },
      [&] { DoLogFrame(aOpCode, aText, false); });
}

void TvxrWSConnection_Indy::DoWriteFragmentedStream(rtl::Stream& aStream, TOpcode aOpCode,
                                                    int32_t aSize, bool aContinuation)
{
  // The stream is logged whole, once, after all fragments are written.
  WriteAndLog(
      [&] {
        TvxrWSConnection_Base_Indy::DoWriteFragmentedStream(aStream, aOpCode, aSize, aContinuation);
      },
      [&] { DoLogFrame(aOpCode, aStream, false); });
}

}  // namespace ferrowire
