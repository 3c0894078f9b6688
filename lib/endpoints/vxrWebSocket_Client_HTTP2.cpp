// The client's HTTP/2 session that carries one WebSocket on an extended CONNECT stream.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include "lib/endpoints/vxrWebSocket_Client.h"
#include "platform/net/NetErrors.h"
#include "platform/net/Socket.h"
#include "platform/rtl/Text.h"

namespace ferrowire {
namespace {

// The fixed client connection preface that every HTTP/2 connection opens with; Start sends it
// ahead of the first SETTINGS frame, in the same write.
constexpr char Preface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// The only stream this client opens. The extended CONNECT request and every WebSocket octet travel
// on it, and it is the first odd, client-initiated stream id.
constexpr int32_t WebSocketStream = 1;
// The largest flow-control window HTTP/2 allows (2^31-1). A WINDOW_UPDATE or an
// INITIAL_WINDOW_SIZE change that would push a send window past it is a flow-control error.
constexpr int64_t MaxWindow = 2147483647;

// Frame type codes as they appear in octet 3 of each 9-octet frame header; they also index
// TypeName's table.
enum : uint8_t {
  TypeData = 0,
  TypeHeaders = 1,
  TypePriority = 2,
  TypeRstStream = 3,
  TypeSettings = 4,
  TypePushPromise = 5,
  TypePing = 6,
  TypeGoAway = 7,
  TypeWindowUpdate = 8,
  TypeContinuation = 9,
};

// The setting identifiers this side sends or acts on. DoSettings passes over any other identifier
// it receives.
enum : uint16_t {
  SettingHeaderTableSize = 1,
  SettingEnablePush = 2,
  SettingInitialWindowSize = 4,
  SettingMaxFrameSize = 5,
  SettingEnableConnectProtocol = 8,
};

// Reads four octets as a big-endian value; for example, 00 00 01 00 gives 256.
uint32_t Be32(const uint8_t* p)
{
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Appends the value as four big-endian octets, most significant first; for example, 16384 becomes
// 00 00 40 00.
void PutBe32(TBytes& out, uint32_t value)
{
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// Appends one 6-octet SETTINGS entry: a 16-bit identifier followed by a 32-bit value, both
// big-endian.
void PutSetting(TBytes& out, uint16_t id, uint32_t value)
{
  out.push_back(static_cast<uint8_t>(id >> 8));
  out.push_back(static_cast<uint8_t>(id));
  PutBe32(out, value);
}

const char* TypeName(uint8_t type)
{
  static constexpr const char* names[] = {"DATA",          "HEADERS",      "PRIORITY", "RST_STREAM",
                                          "SETTINGS",      "PUSH_PROMISE", "PING",     "GOAWAY",
                                          "WINDOW_UPDATE", "CONTINUATION"};
  // Codes 10 and above have no name here and come out as "UNKNOWN" in error messages.
  return type < std::size(names) ? names[type] : "UNKNOWN";
}

// The payload without its padding (PADDED flag): the pad length octet and the pad go.
std::span<const uint8_t> Unpadded(uint8_t flags, std::span<const uint8_t> payload, bool& ok)
{
  ok = true;
  if ((flags & h2flagPADDED) == 0) return payload;
  // The pad length octet must leave room for itself. With 5 octets and pad length 4, the data is
  // empty but valid; with pad length 5, the payload is rejected.
  if (payload.empty() || size_t{payload[0]} >= payload.size()) {
    ok = false;
    return {};
  }
  // For example, a 10-octet payload with pad length 3 keeps the 6 octets that start at offset 1.
  return payload.subspan(1, payload.size() - 1 - payload[0]);
}

}  // namespace

TvxrWSClientHTTP2Session::TvxrWSClientHTTP2Session()
{
  // A first limit from the default MaxHeaderBlockSize. Start sets the limit again once the owner
  // has set its own sizes.
  FDecoder.MaxHeaderListSize = MaxHeaderBlockSize * 4;
}

// Must run once, after the owner has set MaxFrameSize, ReceiveWindowSize, MaxHeaderBlockSize and
// OnWrite. The preface, SETTINGS and any connection WINDOW_UPDATE go out in a single OnWrite call.
void TvxrWSClientHTTP2Session::Start()
{
  TBytes out(Preface, Preface + std::strlen(Preface));
  TBytes settings;
  PutSetting(settings, SettingEnablePush, 0);
  PutSetting(settings, SettingInitialWindowSize, ReceiveWindowSize);
  PutSetting(settings, SettingMaxFrameSize, MaxFrameSize);
  // Three entries make 18 octets, so the 24-bit length needs only its low octet.
  const size_t n = settings.size();
  const uint8_t header[9] = {0, 0, static_cast<uint8_t>(n), TypeSettings, 0, 0, 0, 0, 0};
  out.insert(out.end(), header, header + 9);
  out.insert(out.end(), settings.begin(), settings.end());
  // The stream's receive window starts at the window just advertised. The connection window is not
  // governed by SETTINGS and can only be raised by a WINDOW_UPDATE on stream 0.
  FRecvStream = ReceiveWindowSize;
  if (ReceiveWindowSize > FRecvConnection) {
    // For example, if FRecvConnection holds 65535 and ReceiveWindowSize is 1048576, the increment
    // sent is 983041.
    const uint32_t grow = static_cast<uint32_t>(ReceiveWindowSize - FRecvConnection);
    const uint8_t update[9] = {0, 0, 4, TypeWindowUpdate, 0, 0, 0, 0, 0};
    out.insert(out.end(), update, update + 9);
    PutBe32(out, grow);
    FRecvConnection = ReceiveWindowSize;
  }
  // The decoded list may be four times the block limit, counting at least 4096; a
  // MaxHeaderBlockSize of 1000 gives 16384 and one of 8192 gives 32768.
  FDecoder.MaxHeaderListSize = std::max(MaxHeaderBlockSize, 4096) * 4;
  if (OnWrite) OnWrite(out);
}

// Builds the 9-octet header and the payload in one buffer, so each frame reaches OnWrite whole.
// Only the low 24 bits of aSize are written, so callers keep frames within the peer's maximum
// frame size.
void TvxrWSClientHTTP2Session::WriteFrame(uint8_t aType, uint8_t aFlags, int32_t aStream,
                                          const uint8_t* aPayload, size_t aSize)
{
  TBytes out;
  out.reserve(9 + aSize);
  out.push_back(static_cast<uint8_t>(aSize >> 16));
  out.push_back(static_cast<uint8_t>(aSize >> 8));
  out.push_back(static_cast<uint8_t>(aSize));
  out.push_back(aType);
  out.push_back(aFlags);
  // The reserved top bit of the stream id is always sent clear.
  PutBe32(out, static_cast<uint32_t>(aStream) & 0x7FFFFFFFu);
  if (aSize > 0) out.insert(out.end(), aPayload, aPayload + aSize);
  if (OnWrite) OnWrite(out);
}

void TvxrWSClientHTTP2Session::WriteWindowUpdate(int32_t aStream, uint32_t aIncrement)
{
  TBytes payload;
  PutBe32(payload, aIncrement & 0x7FFFFFFFu);
  WriteFrame(TypeWindowUpdate, 0, aStream, payload.data(), payload.size());
}

// Sends at most one GOAWAY carrying the error code, then raises the error through RaiseHTTP2Error
// with the same code and message.
void TvxrWSClientHTTP2Session::Fail(Th2ErrorCodes aCode, const std::string& aMessage)
{
  if (!FGoAwaySeen) {
    TBytes payload;
    PutBe32(payload, 0);  // the server opened no stream
    PutBe32(payload, static_cast<uint32_t>(aCode));
    // The write goes through OnWrite, which throws when no transport is left; the protocol error
    // is still the one raised.
    try {
      WriteFrame(TypeGoAway, 0, 0, payload.data(), payload.size());
    } catch (...) {
      // The fault is what is reported; a transport that fails too adds nothing.
    }
  }
  // Set even if the write failed, so a later Fail or Finish does not try another GOAWAY and
  // SendWindow reports 0 from now on.
  FGoAwaySeen = true;
  RaiseHTTP2Error(aCode, aMessage);
}

// HPACK-encodes the request fields exactly as given, pseudo-headers included, and sends them on
// the WebSocket stream.
void TvxrWSClientHTTP2Session::WriteRequest(const std::vector<TvxrWSHTTP2Field>& aFields)
{
  std::vector<TvxrHTTP2_HeaderField> fields;
  fields.reserve(aFields.size());
  for (const TvxrWSHTTP2Field& field : aFields) {
    // Only the field named "authorization" gets the third member of its header field set.
    const bool secret = field.first == "authorization";
    fields.push_back(TvxrHTTP2_HeaderField{field.first, field.second, secret});
  }
  TBytes block;
  size_t used = 0;
  int count = 0;
  // Encode reports in "used" how many octets of block it filled, and block is cut to that.
  FEncoder.Encode(block, 0, fields, used, count);
  block.resize(used);
  size_t at = 0;
  bool first = true;
  // The do-while loop sends at least one HEADERS frame, even for an empty block. For example,
  // 40000 octets with a peer maximum of 16384 go out as HEADERS 16384, CONTINUATION 16384 and
  // CONTINUATION 7232 with END_HEADERS. END_STREAM is never set, because the stream stays open for
  // data.
  do {
    const size_t n = std::min<size_t>(FPeerMaxFrameSize, block.size() - at);
    const bool last = at + n == block.size();
    WriteFrame(first ? TypeHeaders : TypeContinuation, last ? h2flagEND_HEADERS : 0,
               WebSocketStream, block.data() + at, n);
    at += n;
    first = false;
  } while (at < block.size());
  // Until this is set, SendWindow reports 0 and DoHeaders rejects any HEADERS frame.
  FRequestWritten = true;
}

size_t TvxrWSClientHTTP2Session::SendWindow() const
{
  // Nothing may be sent before the request, after a reset, or once any GOAWAY has been sent or
  // received.
  if (!FRequestWritten || FReset || FGoAwaySeen) return 0;
  // The smaller of the two windows, floored at 0: a lowered INITIAL_WINDOW_SIZE can drive the
  // stream window negative. For example, connection 100000 and stream -500 give 0.
  return static_cast<size_t>(std::max<int64_t>(0, std::min(FSendConnection, FSendStream)));
}

// Does not check the windows itself; DoSendHTTP2 hands it at most SendWindow() octets. The data is
// split at the peer's maximum frame size, and each frame is charged to both windows.
void TvxrWSClientHTTP2Session::WriteData(const uint8_t* aData, size_t aSize)
{
  size_t at = 0;
  while (at < aSize) {
    const size_t n = std::min<size_t>(FPeerMaxFrameSize, aSize - at);
    WriteFrame(TypeData, 0, WebSocketStream, aData + at, n);
    FSendConnection -= static_cast<int64_t>(n);
    FSendStream -= static_cast<int64_t>(n);
    at += n;
  }
}

void TvxrWSClientHTTP2Session::Finish()
{
  // Does nothing once a GOAWAY has been sent or received. Otherwise it closes our half of the
  // stream, if it was opened and not reset, then says goodbye with NO_ERROR.
  if (FGoAwaySeen) return;
  if (FRequestWritten && !FReset)
    WriteFrame(TypeData, h2flagEND_STREAM, WebSocketStream, nullptr, 0);
  TBytes payload;
  PutBe32(payload, 0);
  PutBe32(payload, h2erNO_ERROR);
  WriteFrame(TypeGoAway, 0, 0, payload.data(), payload.size());
  FGoAwaySeen = true;
}

void TvxrWSClientHTTP2Session::Consumed(size_t aSize)
{
  // Credit is gathered and returned only once half the receive window is owed. For example, with a
  // window of 65536, reads of 20000 and then 15000 reach 35000, which is at least 32768, so both
  // windows get 35000 back.
  FOwed += static_cast<int64_t>(aSize);
  if (FOwed < static_cast<int64_t>(ReceiveWindowSize / 2)) return;
  const uint32_t credit = static_cast<uint32_t>(FOwed);
  FOwed = 0;
  FRecvConnection += credit;
  WriteWindowUpdate(0, credit);
  // Once the stream has ended, only the connection window gets credit.
  if (!StreamEnded()) {
    FRecvStream += credit;
    WriteWindowUpdate(WebSocketStream, credit);
  }
}

void TvxrWSClientHTTP2Session::ReadBytes(std::span<const uint8_t> aBytes)
{
  // A fully handled buffer is emptied before new bytes are appended, so it does not grow without
  // end.
  if (FInputHead > 0 && FInputHead == FInput.size()) {
    FInput.clear();
    FInputHead = 0;
  }
  FInput.insert(FInput.end(), aBytes.begin(), aBytes.end());
  // Each complete frame is handled in order. A partial frame stays in FInput until more bytes
  // arrive.
  while (FInput.size() - FInputHead >= 9) {
    const uint8_t* h = FInput.data() + FInputHead;
    const uint32_t length = (uint32_t{h[0]} << 16) | (uint32_t{h[1]} << 8) | h[2];
    // The length is checked from the header alone, so an oversized frame is rejected without
    // waiting for its body.
    if (length > MaxFrameSize) {
      Fail(h2erFRAME_SIZE_ERROR, texts::HTTP2FrameTooLarge + std::to_string(MaxFrameSize));
    }
    if (FInput.size() - FInputHead < 9 + size_t{length}) break;
    const uint8_t type = h[3];
    const uint8_t flags = h[4];
    const int32_t stream = static_cast<int32_t>(Be32(h + 5) & 0x7FFFFFFFu);
    // The head moves past the frame before it is handled, so an error raised while handling it
    // does not leave the frame to be handled again.
    FInputHead += 9 + length;
    // The frame is taken before it is handled: the buffer may move while it is.
    const TBytes payload(h + 9, h + 9 + length);
    DoFrame(type, flags, stream, payload);
  }
  // The handled prefix is erased once it is more than half the buffer; for example, a head of 6000
  // in 10000 octets erases 6000.
  if (FInputHead > 0 && FInputHead * 2 > FInput.size()) {
    FInput.erase(FInput.begin(), FInput.begin() + static_cast<long>(FInputHead));
    FInputHead = 0;
  }
}

void TvxrWSClientHTTP2Session::DoFrame(uint8_t aType, uint8_t aFlags, int32_t aStream,
                                       std::span<const uint8_t> aPayload)
{
  // While a header block is open, only CONTINUATION frames may arrive, whatever their stream.
  if (FBlockOpen && aType != TypeContinuation) {
    Fail(h2erPROTOCOL_ERROR, texts::HTTP2BlockNotOpen);
  }
  switch (aType) {
    case TypeData:
      DoData(aFlags, aStream, aPayload);
      return;
    case TypeHeaders:
      DoHeaders(aFlags, aStream, aPayload);
      return;
    case TypePriority:
      // PRIORITY frames are checked for stream and size, then ignored.
      if (aStream == 0) Fail(h2erPROTOCOL_ERROR, texts::HTTP2PriorityStreamZero);
      if (aPayload.size() != 5) {
        Fail(h2erFRAME_SIZE_ERROR, rtl::Format(texts::ClientH2FrameLength, TypeName(aType),
                                               static_cast<int>(aPayload.size())));
      }
      return;
    case TypeRstStream:
      if (aStream == 0) Fail(h2erPROTOCOL_ERROR, texts::HTTP2RSTStreamZero);
      if (aPayload.size() != 4) {
        Fail(h2erFRAME_SIZE_ERROR, rtl::Format(texts::ClientH2FrameLength, TypeName(aType),
                                               static_cast<int>(aPayload.size())));
      }
      // Only the first RST_STREAM on our stream is reported. Its error code is the whole 4-octet
      // payload.
      if (aStream == WebSocketStream && !FReset) {
        FReset = true;
        if (OnReset) OnReset(false, Be32(aPayload.data()));
      }
      return;
    case TypeSettings:
      DoSettings(aFlags, aStream, aPayload);
      return;
    case TypePushPromise:
      // Push is switched off in our SETTINGS.
      Fail(h2erPROTOCOL_ERROR, texts::HTTP2ClientPush);
    case TypePing:
      DoPing(aFlags, aStream, aPayload);
      return;
    case TypeGoAway:
      if (aStream != 0) Fail(h2erPROTOCOL_ERROR, texts::HTTP2GoAwayStreamNotZero);
      if (aPayload.size() < 8) {
        Fail(h2erFRAME_SIZE_ERROR, rtl::Format(texts::ClientH2FrameLength, TypeName(aType),
                                               static_cast<int>(aPayload.size())));
      }
      // The error code follows the 4-octet last-stream id. Only the first GOAWAY is reported, and
      // it also makes SendWindow report 0 and Finish send nothing.
      if (!FGoAwaySeen) {
        FGoAwaySeen = true;
        if (OnReset) OnReset(true, Be32(aPayload.data() + 4));
      }
      return;
    case TypeWindowUpdate:
      DoWindowUpdate(aStream, aPayload);
      return;
    case TypeContinuation:
      DoContinuation(aFlags, aStream, aPayload);
      return;
    default:
      // Frames of types this side does not know are passed over.
      return;
  }
}

void TvxrWSClientHTTP2Session::DoData(uint8_t aFlags, int32_t aStream,
                                      std::span<const uint8_t> aPayload)
{
  // A DATA frame is charged to the connection window before its stream is looked at, so octets for
  // any stream use up connection credit.
  if (aStream == 0) Fail(h2erPROTOCOL_ERROR, texts::HTTP2DataStreamZero);
  // The whole frame counts against the windows, padding included.
  const int64_t length = static_cast<int64_t>(aPayload.size());
  if (length > FRecvConnection) Fail(h2erFLOW_CONTROL_ERROR, texts::HTTP2FlowControlConnection);
  FRecvConnection -= length;
  // Data on any other stream, or after our stream was reset, is credited straight back, then
  // refused if the stream was never ours.
  if (aStream != WebSocketStream || FReset) {
    // A stream of ours that is gone: its octets still return to the connection window.
    Consumed(aPayload.size());
    if (aStream != WebSocketStream) {
      Fail(h2erPROTOCOL_ERROR, rtl::Format(texts::ClientH2StreamUnknown, "DATA", aStream));
    }
    return;
  }
  // DATA may only follow a complete response header block.
  if (!FResponseSeen) {
    Fail(h2erPROTOCOL_ERROR, texts::ClientH2InvalidFrameType);
  }
  if (FRemoteEnded) Fail(h2erSTREAM_CLOSED, texts::ClientH2DataAfterEnd);
  if (length > FRecvStream) Fail(h2erFLOW_CONTROL_ERROR, texts::HTTP2FlowControlStream);
  FRecvStream -= length;
  bool ok = true;
  // Padding is removed only after the whole frame has been charged to the windows.
  const std::span<const uint8_t> data = Unpadded(aFlags, aPayload, ok);
  if (!ok) Fail(h2erPROTOCOL_ERROR, rtl::Format(texts::ClientH2Padding, "DATA"));
  // Padding is consumed at once; the data when the owner has read it.
  const size_t padding = aPayload.size() - data.size();
  const bool end = (aFlags & h2flagEND_STREAM) != 0;
  // Set before OnData runs, so any later DATA on the stream meets the DataAfterEnd check.
  if (end) FRemoteEnded = true;
  if (padding > 0) Consumed(padding);
  if (OnData) OnData(data, end);
}

void TvxrWSClientHTTP2Session::DoHeaders(uint8_t aFlags, int32_t aStream,
                                         std::span<const uint8_t> aPayload)
{
  // HEADERS is accepted only on our stream, and only after our request went out.
  if (aStream == 0) Fail(h2erPROTOCOL_ERROR, texts::HTTP2HeadersStreamZero);
  if (aStream != WebSocketStream || !FRequestWritten) {
    Fail(h2erPROTOCOL_ERROR, rtl::Format(texts::ClientH2StreamUnknown, "HEADERS", aStream));
  }
  if (FRemoteEnded) Fail(h2erSTREAM_CLOSED, texts::HTTP2HeadersStreamClosed);
  bool ok = true;
  std::span<const uint8_t> block = Unpadded(aFlags, aPayload, ok);
  if (!ok) Fail(h2erPROTOCOL_ERROR, rtl::Format(texts::ClientH2Padding, "HEADERS"));
  // With the PRIORITY flag set, 5 octets of dependency and weight precede the fragment and are
  // skipped.
  if ((aFlags & h2flagPRIORITY) != 0) {
    if (block.size() < 5) Fail(h2erPROTOCOL_ERROR, rtl::Format(texts::ClientH2Padding, "HEADERS"));
    block = block.subspan(5);
  }
  FBlock.clear();
  FBlockOpen = true;
  // END_STREAM sits on the HEADERS frame, but the block may end on a later CONTINUATION, so the
  // flag is kept until DoBlock completes it.
  FBlockEndStream = (aFlags & h2flagEND_STREAM) != 0;
  DoBlock(block, (aFlags & h2flagEND_HEADERS) != 0);
}

void TvxrWSClientHTTP2Session::DoContinuation(uint8_t aFlags, int32_t aStream,
                                              std::span<const uint8_t> aPayload)
{
  // A CONTINUATION must belong to an open block on our stream.
  if (aStream == 0) Fail(h2erPROTOCOL_ERROR, texts::HTTP2ContinuationStreamZero);
  if (!FBlockOpen) Fail(h2erPROTOCOL_ERROR, texts::HTTP2BlockOpen);
  if (aStream != WebSocketStream) Fail(h2erPROTOCOL_ERROR, texts::HTTP2ContinuationOtherStream);
  DoBlock(aPayload, (aFlags & h2flagEND_HEADERS) != 0);
}

void TvxrWSClientHTTP2Session::DoBlock(std::span<const uint8_t> aFragment, bool aEndHeaders)
{
  // The limit counts the whole block across all fragments; a negative MaxHeaderBlockSize counts as
  // 0.
  if (FBlock.size() + aFragment.size() > static_cast<size_t>(std::max(0, MaxHeaderBlockSize))) {
    Fail(h2erENHANCE_YOUR_CALM, rtl::Format(texts::HTTP2HeaderBlockTooLarge, MaxHeaderBlockSize));
  }
  FBlock.insert(FBlock.end(), aFragment.begin(), aFragment.end());
  if (!aEndHeaders) return;
  // The block is closed before decoding, so DoFrame accepts the next frame whatever its type.
  FBlockOpen = false;
  TvxrHTTP2DecodedHeaders headers;
  try {
    // The decoder keeps its dynamic table across blocks, so each block must be decoded once and in
    // arrival order. A decode failure becomes a COMPRESSION_ERROR.
    FDecoder.Decode(FBlock, 0, FBlock.size(), headers);
  } catch (const TvxrHTTP2Exception& e) {
    Fail(h2erCOMPRESSION_ERROR, e.Message);
  }
  FBlock.clear();
  // The capacity of a large block is released rather than kept for the life of the session.
  FBlock.shrink_to_fit();
  const bool end = FBlockEndStream;
  if (end) FRemoteEnded = true;
  // Any complete block counts as the response, and each one, trailers included, is passed to
  // OnHeaders.
  FResponseSeen = true;
  if (OnHeaders) OnHeaders(headers, end);
}

void TvxrWSClientHTTP2Session::DoSettings(uint8_t aFlags, int32_t aStream,
                                          std::span<const uint8_t> aPayload)
{
  if (aStream != 0) Fail(h2erPROTOCOL_ERROR, texts::HTTP2SettingsStreamNotZero);
  // A SETTINGS ACK acknowledges ours and must be empty.
  if ((aFlags & h2flagACK) != 0) {
    if (!aPayload.empty()) {
      Fail(h2erFRAME_SIZE_ERROR,
           rtl::Format(texts::ClientH2FrameLength, "SETTINGS", static_cast<int>(aPayload.size())));
    }
    return;
  }
  // Entries are 6 octets each and are applied in the order they arrive.
  if (aPayload.size() % 6 != 0) {
    Fail(h2erFRAME_SIZE_ERROR,
         rtl::Format(texts::ClientH2FrameLength, "SETTINGS", static_cast<int>(aPayload.size())));
  }
  for (size_t at = 0; at < aPayload.size(); at += 6) {
    const uint16_t id = static_cast<uint16_t>((aPayload[at] << 8) | aPayload[at + 1]);
    const uint32_t value = Be32(aPayload.data() + at + 2);
    switch (id) {
      case SettingHeaderTableSize:
        // The peer's table size limits the dynamic table of our encoder.
        FEncoder.SetDynamicTableSizeLimit(value);
        break;
      case SettingInitialWindowSize: {
        if (value > MaxWindow) {
          Fail(h2erFLOW_CONTROL_ERROR, rtl::Format(texts::ClientH2SettingValue, id, value));
        }
        // Only the change applies to the open stream. For example, if FPeerInitialWindow held
        // 65535 and the new value is 16384, the delta is -49151: a stream window of 10000 becomes
        // -39151, and SendWindow reports 0 until WINDOW_UPDATEs make up the difference.
        const int64_t delta = int64_t{value} - FPeerInitialWindow;
        FPeerInitialWindow = value;
        if (FSendStream + delta > MaxWindow)
          Fail(h2erFLOW_CONTROL_ERROR, texts::ClientH2WindowOverflow);
        FSendStream += delta;
        break;
      }
      case SettingMaxFrameSize:
        // Allowed range for the maximum frame size: 16384 through 16777215.
        if (value < 16384 || value > 16777215) {
          Fail(h2erPROTOCOL_ERROR, rtl::Format(texts::ClientH2SettingValue, id, value));
        }
        FPeerMaxFrameSize = value;
        break;
      // ENABLE_CONNECT_PROTOCOL is what permits the extended CONNECT this session depends on; only
      // 0 and 1 are valid.
      case SettingEnableConnectProtocol:
        if (value > 1)
          Fail(h2erPROTOCOL_ERROR, rtl::Format(texts::ClientH2SettingValue, id, value));
        // Once allowed it may not be taken back.
        if (FConnectEnabled && value == 0) {
          Fail(h2erPROTOCOL_ERROR, rtl::Format(texts::ClientH2SettingValue, id, value));
        }
        FConnectEnabled = value == 1;
        break;
      default:
        break;
    }
  }
  // The ACK goes out only after every entry has been applied. OnSettings runs for each non-ACK
  // SETTINGS frame, and OnWindow wakes senders because the stream window may have grown.
  WriteFrame(TypeSettings, h2flagACK, 0, nullptr, 0);
  if (OnSettings) OnSettings(FConnectEnabled);
  if (OnWindow) OnWindow();
}

void TvxrWSClientHTTP2Session::DoPing(uint8_t aFlags, int32_t aStream,
                                      std::span<const uint8_t> aPayload)
{
  // PING must be on stream 0 with exactly 8 octets. A PING without ACK is echoed back with ACK and
  // the same payload.
  if (aStream != 0) Fail(h2erPROTOCOL_ERROR, texts::HTTP2PingStreamNotZero);
  if (aPayload.size() != 8) Fail(h2erFRAME_SIZE_ERROR, texts::HTTP2PingFrameSize);
  if ((aFlags & h2flagACK) != 0) return;
  WriteFrame(TypePing, h2flagACK, 0, aPayload.data(), aPayload.size());
}

void TvxrWSClientHTTP2Session::DoWindowUpdate(int32_t aStream, std::span<const uint8_t> aPayload)
{
  if (aPayload.size() != 4) {
    Fail(h2erFRAME_SIZE_ERROR, rtl::Format(texts::ClientH2FrameLength, "WINDOW_UPDATE",
                                           static_cast<int>(aPayload.size())));
  }
  // The reserved top bit is masked off; an increment of 0 is a protocol error on either window.
  const int64_t increment = Be32(aPayload.data()) & 0x7FFFFFFFu;
  if (aStream == 0) {
    if (increment == 0) Fail(h2erPROTOCOL_ERROR, texts::ClientH2WindowZero);
    if (FSendConnection + increment > MaxWindow) {
      Fail(h2erFLOW_CONTROL_ERROR, texts::ClientH2WindowOverflow);
    }
    FSendConnection += increment;
  } else if (aStream == WebSocketStream) {
    // Updates that arrive for our stream after its reset are ignored.
    if (FReset) return;
    if (increment == 0) Fail(h2erPROTOCOL_ERROR, texts::ClientH2WindowZero);
    if (FSendStream + increment > MaxWindow) {
      Fail(h2erFLOW_CONTROL_ERROR, texts::ClientH2WindowOverflow);
    }
    FSendStream += increment;
  } else {
    // A stream that never was ours.
    Fail(h2erPROTOCOL_ERROR, rtl::Format(texts::ClientH2StreamUnknown, "WINDOW_UPDATE", aStream));
  }
  // Wakes any writer waiting in DoSendHTTP2 for window.
  if (OnWindow) OnWindow();
}

// ---------------------------------------------------------------------------------------------
// TvxrWSConnectionClient over HTTP/2

void TvxrWSConnectionClient::DoStartHTTP2()
{
  // Limits and events are set before the session is installed and started, under HTTP2Lock_, so
  // the preface and SETTINGS are written while the lock is held.
  auto session = std::make_unique<TvxrWSClientHTTP2Session>();
  session->MaxFrameSize = HTTP2MaxFrameSize;
  session->MaxHeaderBlockSize = HTTP2MaxHeaderBlockSize;
  session->ReceiveWindowSize = HTTP2ReceiveWindowSize;
  // The session's events run inside its calls, which hold HTTP2Lock_.
  session->OnWrite = [this](const TBytes& aBytes) FERROWIRE_NO_THREAD_SAFETY_ANALYSIS {
    // The local shared_ptr keeps the handler alive while the write runs.
    const std::shared_ptr<net::IOHandler> handler = FTCPConnection;
    // Within Fail this throw is caught, so a missing transport does not hide the protocol error.
    if (!handler) throw net::ClosedSocket(net::texts::SocketClosed);
    handler->Write(aBytes);
    SendBytes += static_cast<int64_t>(aBytes.size());
  };
  session->OnSettings = [this](bool aConnectEnabled) FERROWIRE_NO_THREAD_SAFETY_ANALYSIS {
    HTTP2SettingsSeen_ = true;
    HTTP2ConnectEnabled_ = aConnectEnabled;
  };
  session->OnHeaders = [this](const TvxrHTTP2DecodedHeaders& aHeaders, bool aEndStream)
                           FERROWIRE_NO_THREAD_SAFETY_ANALYSIS {
                             // Only the first response before the connection is enabled is kept
                             // for DoHTTP2Events; a later header block can only mark the end.
                             if (!Enabled && !HTTP2Reply_) {
                               HTTP2Reply_ = std::make_unique<TvxrHTTP2DecodedHeaders>(aHeaders);
                             }
                             if (aEndStream) HTTP2Ended_ = true;
                           };
  session->OnData = [this](std::span<const uint8_t> aData, bool aEndStream)
                        FERROWIRE_NO_THREAD_SAFETY_ANALYSIS {
                          // HTTP2Input_ is drained by DoReadBytes. HTTP2InputAdded_ only grows, so
                          // DoReadData can tell when data arrived while it waited.
                          if (HTTP2InputHead_ > 0 && HTTP2InputHead_ == HTTP2Input_.size()) {
                            HTTP2Input_.clear();
                            HTTP2InputHead_ = 0;
                          }
                          HTTP2Input_.insert(HTTP2Input_.end(), aData.begin(), aData.end());
                          HTTP2InputAdded_ += aData.size();
                          if (aEndStream) HTTP2Ended_ = true;
                        };
  session->OnReset = [this](bool aGoAway, uint32_t aErrorCode) FERROWIRE_NO_THREAD_SAFETY_ANALYSIS {
    HTTP2Ended_ = true;
    // A reset or GOAWAY without an error is an ending like END_STREAM; one with an error is
    // reported.
    if (aErrorCode != h2erNO_ERROR && aErrorCode != h2erCANCEL && HTTP2EndMessage_.empty()) {
      HTTP2EndMessage_ = rtl::Format(aGoAway ? texts::ClientH2GoAway : texts::ClientH2StreamReset,
                                     static_cast<int>(aErrorCode));
    }
    // Blocked senders wake, see HTTP2Ended_ and throw.
    HTTP2Window_.notify_all();
  };
  session->OnWindow = [this] { HTTP2Window_.notify_all(); };
  rtl::LockGuard lock(HTTP2Lock_);
  HTTP2_ = std::move(session);
  HTTP2On_ = true;
  HTTP2_->Start();
}

// The caller must hold HTTP2Lock_: the session's events run inside ReadBytes and touch the fields
// that lock guards.
void TvxrWSConnectionClient::DoPumpHTTP2()
{
  const std::shared_ptr<net::IOHandler> handler = FTCPConnection;
  if (!handler || !HTTP2_) return;
  const TBytes bytes = handler->ExtractInput();
  if (bytes.empty()) return;
  RecBytes += static_cast<int64_t>(bytes.size());
  HTTP2_->ReadBytes(bytes);
}

void TvxrWSConnectionClient::DoReadHandshakeHTTP2()
{
  const std::shared_ptr<net::IOHandler> handler = FTCPConnection;
  if (!handler || !HTTP2On_) return;
  // Waits at least 1 ms for input, even if ReadTimeOut is 0 or negative.
  if (handler->InputIsEmpty()) handler->WaitForData(std::max<int32_t>(1, ReadTimeOut.load()));
  {
    rtl::LockGuard lock(HTTP2Lock_);
    DoPumpHTTP2();
  }
  DoHTTP2Events();
}

// A snapshot is taken under the lock, and the actions run outside it, because writing the request
// and OnEnabled may take the lock again.
void TvxrWSConnectionClient::DoHTTP2Events()
{
  bool settings = false;
  bool connect = false;
  bool requested = false;
  std::unique_ptr<TvxrHTTP2DecodedHeaders> reply;
  {
    rtl::LockGuard lock(HTTP2Lock_);
    // The exchange clears the flag, so each SETTINGS frame is acted on once.
    settings = std::exchange(HTTP2SettingsSeen_, false);
    connect = HTTP2ConnectEnabled_;
    requested = HTTP2_ && HTTP2_->RequestWritten();
    reply = std::move(HTTP2Reply_);
  }
  // The request goes out after the server's first SETTINGS, and only if those enabled the extended
  // CONNECT.
  if (settings && !requested) {
    if (!connect) throw TvxrWSException(texts::ClientH2ConnectNotEnabled);
    DoWriteHandshakeHTTP2();
  }
  if (!reply || Enabled) return;
  // A successful extended CONNECT answers with status 200, not 101.
  if (reply->FieldValue(":status") != "200") throw TvxrWSException(texts::ClientH2StatusNot200);
  // A handshake with no raw lines holds the negotiated protocol and extensions for
  // DoDecodeExtensions.
  Handshake = std::make_unique<TvxrWSHandShakeClient>(rtl::StringList());
  Handshake->Status = "200";
  Handshake->Protocols = reply->FieldValue("sec-websocket-protocol");
  Handshake->Extensions = reply->FieldValue("sec-websocket-extensions");
  Protocol = Handshake->Protocols;
  DoDecodeExtensions();
  Enabled = true;
  if (OnEnabled) OnEnabled(this);
}

// Reads WebSocket frames from the buffered stream data for as long as each read shrinks it;
// returns true if any read did.
bool TvxrWSConnectionClient::DoReadHTTP2Frames(bool aMaskRequired)
{
  bool took = false;
  for (;;) {
    if (GetDisconnected() || MustDisconnect || Freed || !HasConnection()) break;
    const int64_t waiting = GetReadAvailable();
    if (waiting == 0) break;
    DoReadFrame(aMaskRequired);
    // A step that took nothing would take nothing again.
    if (GetReadAvailable() >= waiting) break;
    took = true;
  }
  return took;
}

void TvxrWSConnectionClient::DoReadData(bool aMaskRequired)
{
  if (GetTransport() != trpRFC8441 || !HTTP2On_) {
    TvxrWSConnection_Indy::DoReadData(aMaskRequired);
    return;
  }
  const std::shared_ptr<net::IOHandler> handler = FTCPConnection;
  if (!handler) return;
  // HTTP2ReadStep_ is true for as long as this loop runs, and the destructor clears it even when
  // an exception leaves. While it is set, DoSendHTTP2 pumps the socket itself instead of waiting
  // to be woken.
  struct Step {
    explicit Step(TvxrWSConnectionClient& c) : C(c)
    {
      rtl::LockGuard lock(C.HTTP2Lock_);
      C.HTTP2ReadStep_ = true;
    }
    ~Step()
    {
      rtl::LockGuard lock(C.HTTP2Lock_);
      C.HTTP2ReadStep_ = false;
    }
    TvxrWSConnectionClient& C;
  } step(*this);
  for (;;) {
    if (GetDisconnected() || MustDisconnect || Freed || !HasConnection()) break;
    bool progress = false;
    uint64_t added = 0;
    if (!handler->InputIsEmpty()) {
      rtl::LockGuard lock(HTTP2Lock_);
      DoPumpHTTP2();
      progress = true;
    }
    DoHTTP2Events();
    {
      rtl::LockGuard lock(HTTP2Lock_);
      // The count is taken before reading, so a timed-out wait can tell whether a writer pumped in
      // data meanwhile.
      added = HTTP2InputAdded_;
    }
    const bool took = Enabled && DoReadHTTP2Frames(aMaskRequired);
    if (took) progress = true;
    std::string ending;
    bool ended = false;
    {
      rtl::LockGuard lock(HTTP2Lock_);
      // Ended once the frame reader has taken all it can of what the stream carried.
      ended = HTTP2Ended_ && (!took || HTTP2Input_.size() == HTTP2InputHead_);
      ending = HTTP2EndMessage_;
    }
    if (ended || !ending.empty()) {
      // What the stream carried has been read; its end ends the connection.
      if (!GetDisconnected()) DoDisconnect(ending, CloseNormal);
      break;
    }
    // Any progress loops again at once, without waiting on the socket.
    if (progress) continue;
    const int32_t timeout = std::max<int32_t>(1, ReadTimeOut.load());
    if (handler->WaitForData(timeout) != net::IOHandler::WaitResult::DataReceived) {
      // Bytes a writer took in meanwhile are read before the step ends.
      rtl::LockGuard lock(HTTP2Lock_);
      // Leaves only if no stream data arrived during the wait and the stream has not ended;
      // otherwise the loop runs again.
      if (HTTP2InputAdded_ == added && !HTTP2Ended_) break;
    }
  }
}

int64_t TvxrWSConnectionClient::GetReadAvailable()
{
  // With HTTP/2 on, the count is of decoded stream data, not of socket octets.
  if (!HTTP2On_) return TvxrWSConnection_Indy::GetReadAvailable();
  rtl::LockGuard lock(HTTP2Lock_);
  return static_cast<int64_t>(HTTP2Input_.size() - HTTP2InputHead_);
}

void TvxrWSConnectionClient::DoReadBytes(TBytes& aBytes, int64_t aCount)
{
  if (!HTTP2On_) {
    TvxrWSConnection_Indy::DoReadBytes(aBytes, aCount);
    return;
  }
  if (aCount <= 0) return;
  rtl::LockGuard lock(HTTP2Lock_);
  // Returns fewer octets than asked when less is buffered; for example, aCount 100 with 40
  // buffered gives 40.
  const size_t n = std::min(static_cast<size_t>(aCount), HTTP2Input_.size() - HTTP2InputHead_);
  const auto from = HTTP2Input_.begin() + static_cast<long>(HTTP2InputHead_);
  aBytes.insert(aBytes.end(), from, from + static_cast<long>(n));
  HTTP2InputHead_ += n;
  if (HTTP2InputHead_ == HTTP2Input_.size()) {
    HTTP2Input_.clear();
    HTTP2InputHead_ = 0;
  } else if (HTTP2InputHead_ > 65536 && HTTP2InputHead_ * 2 > HTTP2Input_.size()) {
    HTTP2Input_.erase(HTTP2Input_.begin(),
                      HTTP2Input_.begin() + static_cast<long>(HTTP2InputHead_));
    HTTP2InputHead_ = 0;
  }
  // Credit goes back to the server only once the owner has read the octets, so the server cannot
  // send more than the owner takes.
  if (HTTP2_ && n > 0) HTTP2_->Consumed(n);
}

void TvxrWSConnectionClient::DoClose(int32_t aCloseCode, const std::string& aReason)
{
  const std::shared_ptr<net::IOHandler> handler = FTCPConnection;
  // A server that takes nothing must not hold the thread that says goodbye: without a send
  // time-out of the client's own, the close frame's write gets one.
  if (net::Socket* socket = handler ? handler->GetSocket() : nullptr) {
    // Only a socket with no send time-out of its own gets CloseWriteTimeOut.
    if (socket->SendTimeout() <= 0) {
      try {
        socket->SetSendTimeout(CloseWriteTimeOut);
      } catch (const net::NetError&) {
        // A socket that takes no option any more takes no frame either.
      }
    }
  }
  if (!HTTP2On_) {
    TvxrWSConnection_Indy::DoClose(aCloseCode, aReason);
    return;
  }
  try {
    // The close frame: a failure to send it is the caller's.
    TvxrWSConnection_Indy::DoClose(aCloseCode, aReason);
  } catch (...) {
    DisconnectPeer(false);
    throw;
  }
  try {
    rtl::LockGuard lock(HTTP2Lock_);
    // Finish is skipped once the stream has already ended.
    if (HTTP2_ && !HTTP2Ended_) HTTP2_->Finish();
  } catch (const net::NetError&) {
    // The close frame went out and the peer then ended the connection (a server answers the
    // close and closes its end; the read side closes the socket on it meanwhile): the closing
    // handshake is over and the stream's end has nothing left to end.
    if (!handler || !handler->PeerClosed()) {
      DisconnectPeer(false);
      throw;
    }
  } catch (...) {
    DisconnectPeer(false);
    throw;
  }
  // Every path that leaves this method disconnects the peer first.
  DisconnectPeer(false);
}

void TvxrWSConnectionClient::ClearReadBuffer()
{
  if (!HTTP2On_) {
    TvxrWSConnection_Indy::ClearReadBuffer();
    return;
  }
  rtl::LockGuard lock(HTTP2Lock_);
  // Dropped octets are credited back as if read, so the server's windows are not left short.
  const size_t unread = HTTP2Input_.size() - HTTP2InputHead_;
  HTTP2Input_.clear();
  HTTP2Input_.shrink_to_fit();
  HTTP2InputHead_ = 0;
  if (HTTP2_ && unread > 0) HTTP2_->Consumed(unread);
}

void TvxrWSConnectionClient::DoWriteBytes(const TBytes& aBytes)
{
  if (!HTTP2On_) {
    TvxrWSConnection_Indy::DoWriteBytes(aBytes);
    return;
  }
  // With HTTP/2 on, every write becomes DATA frames on the WebSocket stream.
  DoSendHTTP2(aBytes.data(), aBytes.size());
}

// Blocks until every octet has gone out within the send windows, or throws at the deadline. With
// HTTP2SendTimeout at 0 or below, an empty window throws at once.
void TvxrWSConnectionClient::DoSendHTTP2(const uint8_t* aData,
                                         size_t aSize) FERROWIRE_NO_THREAD_SAFETY_ANALYSIS
{
  const std::shared_ptr<net::IOHandler> handler = FTCPConnection;
  if (!handler) throw net::ClosedSocket(net::texts::SocketClosed);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, HTTP2SendTimeout));
  std::unique_lock<rtl::Mutex> lock(HTTP2Lock_);
  size_t at = 0;
  while (at < aSize) {
    // A connection being disconnected still writes its close frame.
    if (!HTTP2_ || HTTP2Ended_ || HTTP2_->StreamEnded()) {
      throw net::ClosedSocket(texts::ClientH2StreamClosed);
    }
    const size_t window = HTTP2_->SendWindow();
    if (window > 0) {
      // For example, with a window of 5000 and 12000 to send, 5000 go now and the rest waits for
      // WINDOW_UPDATE.
      const size_t n = std::min(window, aSize - at);
      HTTP2_->WriteData(aData + at, n);
      at += n;
      continue;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      throw Exception(rtl::Format(texts::ClientH2SendWindowTimeout, HTTP2SendTimeout));
    }
    if (HTTP2ReadStep_) {
      // The read loop is inside its step: on this thread (an event that writes) or waiting for
      // this write's connection lock. The server's frames are taken in here meanwhile.
      if (handler->InputIsEmpty()) {
        // The lock is released during the socket wait, so other threads can take it meanwhile.
        lock.unlock();
        handler->WaitForData(10);
        lock.lock();
      }
      // Pumping runs the session's events here, and a WINDOW_UPDATE among them grows the window
      // this loop waits for.
      DoPumpHTTP2();
    } else {
      // The reading thread's OnWindow wakes this wait; the 10 ms cap makes the loop check the
      // deadline again.
      HTTP2Window_.wait_for(lock, std::chrono::milliseconds(10));
    }
  }
}

void TvxrWSConnectionClient::DoWriteBufferOpen()
{
  if (!HTTP2On_) {
    TvxrWSConnection_Indy::DoWriteBufferOpen();
    return;
  }
  // Every frame goes out whole as DATA frames; the transport's buffer is not used.
  DoLogWriteBegin();
}

void TvxrWSConnectionClient::DoWriteBufferFlush()
{
  // With HTTP/2 there is nothing to flush: every DATA frame was already written.
  if (!HTTP2On_) TvxrWSConnection_Indy::DoWriteBufferFlush();
}

void TvxrWSConnectionClient::DoWriteBufferClose()
{
  if (!HTTP2On_) {
    TvxrWSConnection_Indy::DoWriteBufferClose();
    return;
  }
  // Ends the logging bracket opened by DoWriteBufferOpen.
  DoLogWriteEnd();
}

}  // namespace ferrowire
