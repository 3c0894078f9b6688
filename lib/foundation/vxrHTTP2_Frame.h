#pragma once
// The HTTP/2 framer: one direction of one HTTP/2 connection (RFC 9113).
//
// A read framer turns the octets it is given (ReadBytes) into frames, checks them, keeps one
// record per live stream with its state, gathers header blocks and request bodies, keeps the
// receive windows and writes the WINDOW_UPDATE frames that give credit back, and reports each
// complete stream through its events. A write framer turns filled frame objects into octets and
// sends DATA through its send queue as the peer's windows allow. A framer never touches a
// socket: octets come in through ReadBytes and go out through OnWriteBytes.
//
// Reading, in the server's role (h2frServerRead):
//  - Streams interleave: frames of open streams may come in any order; only a stream the peer
//    opens must have an identifier above every one it opened before. A stream above it is
//    idle: only HEADERS and PRIORITY may come on it (PRIORITY opens nothing). A stream whose
//    identifier is not above it and that has no record is closed. The last streams closed are
//    remembered (kClosedStreamsKept), with whether this side reset them; of the streams closed
//    before them only that they are closed is known (they lie at or below a floor that rises
//    as streams are forgotten), so what is kept never grows and never turns into errors:
//      - on a stream this side reset (or refused), and on one closed too long ago to tell, the
//        peer may still send what it sent before it knew: DATA is dropped, HEADERS decoded (the
//        coder stays in step) and dropped, the rest ignored;
//      - on any other closed stream DATA is a stream error STREAM_CLOSED, HEADERS a connection
//        error STREAM_CLOSED (PROTOCOL_ERROR for a stream never opened: an identifier out of
//        order); WINDOW_UPDATE, RST_STREAM and PRIORITY are ignored.
//    Dropped DATA still counts against and returns to the connection window.
//  - A stream the peer has ended (half-closed remote) takes no more DATA (stream error
//    STREAM_CLOSED) nor HEADERS (connection error STREAM_CLOSED).
//  - A malformed request (its fields, a second HEADERS without END_STREAM, a body that does not
//    match its "content-length", a stream depending on itself) is an error of its stream
//    (PROTOCOL_ERROR): the stream is reset, the connection goes on.
//  - A header block is HEADERS and the CONTINUATION frames of the same stream that follow it
//    without any other frame between; it may not pass MaxHeaderBlockSize octets nor
//    MaxHeaderBlockFrames frames. The block that
//    ends it carries END_HEADERS; the stream ends only when the HEADERS frame carried
//    END_STREAM. A second HEADERS on a stream with END_STREAM is a trailer section, checked as
//    one and handed on with the request's fields.
//  - A new stream while MaxConcurrentStreams streams are open or half-closed is refused with
//    REFUSED_STREAM (RST_STREAM); its block is still decoded, so the coder stays in step.
//  - DATA counts against the connection's and the stream's receive windows with its whole
//    length, padding included; going past either is a FLOW_CONTROL_ERROR. What is received is
//    consumed at once (buffered, written to the post stream or handed on as a fragment) and
//    given back by a WINDOW_UPDATE once it reaches half of the window. A body buffered in
//    memory may not pass MaxBodySize: OnReadStreamBodyTooLarge tells, and the rest of that body
//    is dropped. A body written into a post stream (OnReadCreatePostStream) is bounded by
//    MaxPostStreamSize in the same way. What the bodies buffered in memory hold together is
//    told to OnHoldBodies as it changes; when it refuses, the stream whose body grew is refused
//    (REFUSED_STREAM) and what it held goes. A body that announces itself, or grows, larger
//    than MemoryBodySize goes on in a temporary file of its own instead (the stream's post
//    stream, within MaxBodySize, gone with the stream), and holds no memory from then on. A body
//    is let go once its request has been reported.
//  - The limits are the framer's own settings (MaxFrameSize, InitialWindowSize,
//    MaxConcurrentStreams, the coder's table and list sizes), which the connection sets to what
//    it announces.
//  - A client cannot push: PUSH_PROMISE is a PROTOCOL_ERROR.
// Every protocol fault raises TvxrHTTP2Exception out of ReadBytes: GOAWAY for the connection,
// RST_STREAM for one stream. The frame that raised has been taken in; ReadBytes with no new
// octets goes on with the rest, so the owner answers a stream error and reads on.
//
// Streams the local side ends (the last frame of its response, or a reset) are reported with
// StreamEndedLocally from any thread; the read framer applies them before its next frame. A
// stream ended on both sides, or reset, loses its record. The streams the framer resets for a
// frame the peer should not have sent (its stream errors, all but REFUSED_STREAM) count with
// the peer's RST_STREAM frames against MaxResetBurst and ResetRate, charged before the next
// frame is read: a peer that makes the server reset streams faster is ended like one that
// resets them itself. Refusals (REFUSED_STREAM: too many streams, no room for a body) and the
// resets the local side chooses (reported with StreamEndedLocally) are not charged.
//
// Threads. A read framer is driven by one thread. A write framer's frame objects, coder and
// send queue are used by one thread at a time: its owner serialises the writers (the send queue
// also locks itself). The counter is safe from any thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "lib/foundation/vxrHTTP2_Classes.h"
#include "lib/foundation/vxrHTTP2_HPACK.h"
#include "lib/foundation/vxrHTTP2_Request.h"
#include "lib/foundation/vxrHTTP2_Streams.h"
#include "lib/foundation/vxrWebSocket_Classes_Queues.h"
#include "lib/foundation/vxrWebSocket_Types.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/Types.h"

namespace ferrowire {

namespace texts {
// "Frame size greater than MaxFrameSize: " and the limit.
inline constexpr char HTTP2FrameTooLarge[] = "Frame size greater than MaxFrameSize: ";
inline constexpr char HTTP2PingFrameSize[] = "PING FRAME: Frame size must be 8 octets.";
inline constexpr char HTTP2StreamLowerThanLast[] =
    "StreamIdentifier is lower than LAST Stream Received.";
inline constexpr char HTTP2StreamUnexpected[] = "StreamIdentifier is Unexpected.";
inline constexpr char HTTP2DataStreamZero[] = "DATA FRAME: Stream Identifier can not be zero.";
inline constexpr char HTTP2DataStreamClosed[] = "DATA FRAME: Stream Identifier already closed.";
inline constexpr char HTTP2HeadersStreamZero[] = "HEADER FRAME: Stream Identifier can not be zero.";
inline constexpr char HTTP2HeadersStreamClosed[] =
    "HEADER FRAME: Stream Identifier already closed.";
inline constexpr char HTTP2PriorityStreamZero[] =
    "PRIORITY FRAME: Stream Identifier can not be zero.";
inline constexpr char HTTP2RSTStreamZero[] = "RST_STREAM FRAME: Stream Identifier can not be zero.";
inline constexpr char HTTP2SettingsStreamNotZero[] =
    "SETTINGS FRAME: Stream Identifier can not be greater than zero.";
inline constexpr char HTTP2PushPromiseStreamZero[] =
    "PUSH PROMISE FRAME: Stream Identifier can not be zero.";
inline constexpr char HTTP2PingStreamNotZero[] =
    "PING FRAME: Stream Identifier can not be greater than zero.";
inline constexpr char HTTP2GoAwayStreamNotZero[] =
    "GO AWAY: Stream Identifier can not be greater than zero.";
inline constexpr char HTTP2ContinuationStreamZero[] =
    "CONTINUATION FRAME: Stream Identifier can not be zero.";
inline constexpr char HTTP2BlockOpen[] =
    "CONTINUATION frame must be preceded by HEADERS, PUSH_PROMISE or CONTINUATION.";
inline constexpr char HTTP2BlockNotOpen[] =
    "CONTINUATION frame must be preceded by Frame with no EndHeaders.";
inline constexpr char HTTP2ContinuationOtherStream[] =
    "CONTINUATION frame must be on the stream of its header block.";
inline constexpr char HTTP2UnknownFrameInBlock[] = "A frame of unknown type inside a header block.";
inline constexpr char HTTP2ConcurrentStreams[] = "CONCURRENT STREAM limit has been exceeded.";
inline constexpr char HTTP2ContentLength[] =
    "CONTENT-LENGTH is not equal the DATA frame payload length";
inline constexpr char HTTP2HeaderBlockTooLarge[] = "Header block larger than %d octets.";
inline constexpr char HTTP2HeaderBlockTooManyFrames[] = "Header block of more than %d frames.";
inline constexpr char HTTP2ResetFlood[] = "RST_STREAM FRAME: streams reset faster than allowed.";
inline constexpr char HTTP2FlowControlConnection[] =
    "DATA FRAME: the connection's flow-control window is exceeded.";
inline constexpr char HTTP2FlowControlStream[] =
    "DATA FRAME: the stream's flow-control window is exceeded.";
inline constexpr char HTTP2ClientPush[] = "PUSH PROMISE FRAME: a client cannot push.";
inline constexpr char HTTP2ContentLengthNumber[] = "CONTENT-LENGTH is not a number.";
inline constexpr char HTTP2BodiesHeld[] =
    "DATA FRAME: request bodies already hold as much memory as allowed.";
}  // namespace texts

// Where the reader stands: before a frame header or a payload, or waiting for more octets of
// one.
enum TvxrHTTP2ReadState { h2rsHeader, h2rsPayload, h2rsHeaderWait, h2rsPayloadWait };

// The last frame read: its type, its stream, and whether it closed its header block (true for
// every type that has none).
struct TvxrHTTP2_Frame_Record {
  Th2FrameType FrameType = h2ftUNKNOWN;
  int32_t StreamIdentifier = 0;
  bool EndHeaders = false;
};

// What has been read of one kind of frame on one stream: a header block being gathered
// (HEADERS or PUSH_PROMISE and its CONTINUATION frames), or a request body. The ID is
// StreamFrameKey.
class TvxrHTTP2_Read_Stream_Frame : public TvxrQueueItemBase {
 public:
  std::shared_ptr<TvxrHTTP2_Frame_Base> Frame;
  Th2FrameType FrameType = h2ftUNKNOWN;
  int32_t StreamIdentifier = 0;
  // The sum of the lengths of the frames read under the key.
  int64_t FrameLength = 0;
  // The payloads gathered: a block's first frame, or a body.
  TBytes PayLoad;
  // The octets of the CONTINUATION frames of a block.
  TBytes Continuation;
  // The frames of a block read so far (its HEADERS or PUSH_PROMISE and CONTINUATION frames).
  int32_t Frames = 0;
};

class TvxrHTTP2_Read_Stream_Frames : public TvxrQueue<TvxrHTTP2_Read_Stream_Frame> {
 public:
  TvxrHTTP2_Read_Stream_Frames() { OwnObjects = true; }
};

// "<stream>_<type ordinal>": HEADERS on stream 3 is "3_1".
std::string StreamFrameKey(int32_t aStreamIdentifier, Th2FrameType aFrameType);

class TvxrHTTP2_Frame;

template <class F>
using TvxrHTTP2ReadFrameEvent = std::function<void(TvxrHTTP2_Frame* Sender, F& aFrame)>;
using TvxrHTTP2ReadStreamResponseEvent =
    std::function<void(TvxrHTTP2_Frame* Sender, TvxrHTTP2_StreamResponse& Stream)>;
using TvxrHTTP2ReadStreamResponseFragmentEvent = std::function<void(
    TvxrHTTP2_Frame* Sender, TvxrHTTP2_StreamResponse& Stream, const TBytes& aBytes)>;
// Asked for a stream to write a posted body into (null: the body is buffered). The stream the
// caller gives becomes the stream record's and goes with it.
using TvxrHTTP2ReadCreatePostStreamEvent = std::function<void(
    TvxrHTTP2_Frame* Sender, const TvxrHTTP2DecodedHeaders& aHeaders, rtl::Stream*& Stream)>;
// The body written into a post stream is complete.
using TvxrHTTP2ReadDonePostStreamEvent = std::function<void(
    TvxrHTTP2_Frame* Sender, const TvxrHTTP2DecodedHeaders& aHeaders, rtl::Stream* aStream)>;

class TvxrHTTP2_Frame {
 public:
  // A framer in the role h2frClientRead.
  TvxrHTTP2_Frame();
  explicit TvxrHTTP2_Frame(Th2FrameRole aFrameRole);
  virtual ~TvxrHTTP2_Frame();
  TvxrHTTP2_Frame(const TvxrHTTP2_Frame&) = delete;
  TvxrHTTP2_Frame& operator=(const TvxrHTTP2_Frame&) = delete;

  // ---- Reading. Appends the octets and reads every whole frame they complete.
  void ReadBytes(std::span<const uint8_t> aBytes);
  // The frame object of FrameType: HEADERS, RST_STREAM, PING or GOAWAY is written; the others
  // are written by calling their own WriteBytes.
  void WriteBytes() { DoWriteFrame(); }

  // ---- Stream records.
  // A record for a promised stream holding a copy of aRequest (reserved, local).
  std::shared_ptr<TvxrHTTP2_StreamResponse> AddStreamRequest(int32_t aStreamIdentifier,
                                                             const TvxrHTTP2Request& aRequest);
  std::shared_ptr<TvxrHTTP2_StreamResponse> GetStreamResponse(int32_t aStreamIdentifier);
  // Removes the stream's record and what was gathered for it (nothing for stream 0).
  void DeleteStreamRequest(int32_t aStreamIdentifier);
  void DeleteReadStreamFrameById(const std::string& aId);
  // A stream the peer opens that has no record and is not idle.
  bool IsClosedStream(int32_t aStreamIdentifier);
  // A stream the peer opens whose identifier is above every one it opened so far.
  bool IsIdleStream(int32_t aStreamIdentifier);
  // The local side wrote the last frame of the stream (aReset: a RST_STREAM). Any thread.
  void StreamEndedLocally(int32_t aStreamIdentifier, bool aReset);
  // Applies the local ends reported so far now (the reading thread, between reads).
  void ApplyLocalEnds() { DoApplyLocalEnds(); }
  // Lets go of every stream record, what was gathered for them and the octets not yet read
  // (the reading thread, once the connection is over).
  void Release();

  // ---- Flow control of the send queue.
  void SetWriteDataFramesInitialWindowSize(uint32_t aValue);
  void SetWriteDataFramesWindowSize(int32_t aStreamIdentifier, int32_t aWindowSizeIncrement);

  // ---- The framer's objects (made on first use).
  TvxrHTTP2_StreamIdentifierCounter& StreamIdentifierCounter();
  TvxrHTTP2_HPACK& HPACK();
  TvxrHTTP2_StreamResponses& Streams();
  TvxrHTTP2_Write_Data_Frames& WriteDataFrames();
  TvxrHTTP2_Read_Stream_Frames& ReadStreamFrames();
  TvxrHTTP2_Frame_Continuation& Frame_Continuation();
  TvxrHTTP2_Frame_Data& Frame_Data();
  TvxrHTTP2_Frame_GoAway& Frame_GoAway();
  TvxrHTTP2_Frame_Headers& Frame_Headers();
  TvxrHTTP2_Frame_Ping& Frame_Ping();
  TvxrHTTP2_Frame_Priority& Frame_Priority();
  TvxrHTTP2_Frame_PushPromise& Frame_PushPromise();
  TvxrHTTP2_Frame_RSTStream& Frame_RSTStream();
  TvxrHTTP2_Frame_Settings& Frame_Settings();
  TvxrHTTP2_Frame_WindowUpdate& Frame_WindowUpdate();

  // The role the counter and the frame objects take when they are made (set it first).
  Th2FrameRole GetFrameRole() const { return FFrameRole; }
  void SetFrameRole(Th2FrameRole aValue) { FFrameRole = aValue; }
  TvxrHTTP2ReadState GetReadState() const { return FReadState; }
  const TvxrHTTP2_Frame_Record& LastFrame() const { return FLastFrame; }
  // The highest stream identifier the peer opened, and the highest whose request was taken on
  // (not refused): what a GOAWAY names.
  int32_t LastStreamIdentifierRecv() const { return FLastStreamIdentifierRecv; }
  int32_t LastProcessedStream() const { return FLastProcessedStream.load(); }
  // The connection's receive window.
  int64_t ReadWindowSize() const { return FReadWindowSize; }

  // ---- Reading limits (what the connection announces).
  // The header of the frame being read.
  Th2FrameType FrameType = h2ftUNKNOWN;
  int32_t FrameLength = 0;
  int32_t StreamIdentifier = 0;
  Th2FragmentedData FragmentedData = h2fdOnlyBuffer;
  // The largest frame payload read.
  uint32_t MaxFrameSize = 16384;
  uint32_t MinFrameSize = 16384;
  uint32_t MaxConcurrentStreams = 2147483647;
  // The receive window a new stream starts with.
  uint32_t InitialWindowSize = static_cast<uint32_t>(HTTP2DefaultWindowSize);
  // The largest header block (HEADERS and CONTINUATION octets), and the most frames one may
  // take: a run of CONTINUATION frames (empty ones add no octets) past it is ENHANCE_YOUR_CALM.
  int32_t MaxHeaderBlockSize = 65536;
  int32_t MaxHeaderBlockFrames = 64;
  // Streams reset (RST_STREAM frames of the peer, late ones on closed streams included, and the
  // stream errors its frames provoke here) at once, and per second after that; past them
  // ENHANCE_YOUR_CALM (GOAWAY). 0: no bound.
  int32_t MaxResetBurst = 1000;
  int32_t ResetRate = 33;
  // The largest request body buffered in memory.
  int64_t MaxBodySize = int64_t{64} * 1024 * 1024;
  // A body to buffer larger than this goes to a temporary file instead (0: none does).
  int64_t MemoryBodySize = 0;
  // The largest request body written into a post stream.
  int64_t MaxPostStreamSize = int64_t{1} << 30;

  TvxrHTTP2WriteBytesEvent OnWriteBytes;
  TvxrHTTP2ReadFrameEvent<TvxrHTTP2_Frame_Data> OnReadFrameData;
  TvxrHTTP2ReadFrameEvent<TvxrHTTP2_Frame_Headers> OnReadFrameHeaders;
  TvxrHTTP2ReadFrameEvent<TvxrHTTP2_Frame_Priority> OnReadFramePriority;
  TvxrHTTP2ReadFrameEvent<TvxrHTTP2_Frame_Settings> OnReadFrameSettings;
  TvxrHTTP2ReadFrameEvent<TvxrHTTP2_Frame_PushPromise> OnReadFramePushPromise;
  TvxrHTTP2ReadFrameEvent<TvxrHTTP2_Frame_Ping> OnReadFramePing;
  TvxrHTTP2ReadFrameEvent<TvxrHTTP2_Frame_GoAway> OnReadFrameGoAway;
  TvxrHTTP2ReadFrameEvent<TvxrHTTP2_Frame_WindowUpdate> OnReadFrameWindowUpdate;
  TvxrHTTP2ReadFrameEvent<TvxrHTTP2_Frame_RSTStream> OnReadFrameRSTStream;
  TvxrHTTP2ReadFrameEvent<TvxrHTTP2_Frame_Continuation> OnReadFrameContinuation;
  TvxrHTTP2ReadStreamResponseEvent OnReadStreamResponse;
  TvxrHTTP2ReadStreamResponseFragmentEvent OnReadStreamResponseFragment;
  TvxrHTTP2ReadCreatePostStreamEvent OnReadCreatePostStream;
  TvxrHTTP2ReadDonePostStreamEvent OnReadDonePostStream;
  // A body to buffer grew (or announced itself) past MaxBodySize, or one written into a post
  // stream past MaxPostStreamSize (the post stream then goes); the stream is not reported
  // complete, and the rest of its body is dropped.
  TvxrHTTP2ReadStreamResponseEvent OnReadStreamBodyTooLarge;
  // The octets of the request bodies buffered in memory, all streams together, changed to
  // aTotal; false refuses a growth (the framer then drops what grew). Unset: no bound but
  // MaxBodySize.
  std::function<bool(int64_t aTotal)> OnHoldBodies;
  // The octets of request bodies held in memory now.
  int64_t BodiesHeld() const { return FBodiesHeld; }
  // How many closed streams are remembered with how they closed.
  static constexpr size_t kClosedStreamsKept = 256;

 protected:
  virtual void DoClearFrameHeader();
  // One step of the reader (a frame header or a payload).
  virtual void DoReadStep();
  virtual void DoWriteFrame();
  virtual void DoReadFrameData(std::span<const uint8_t> aPayload);
  virtual void DoReadFrameHeaders(std::span<const uint8_t> aPayload);
  virtual void DoReadFrameRSTStream(std::span<const uint8_t> aPayload);
  virtual void DoReadFrameSettings(std::span<const uint8_t> aPayload);
  virtual void DoReadFramePushPromise(std::span<const uint8_t> aPayload);
  virtual void DoReadFramePing(std::span<const uint8_t> aPayload);
  virtual void DoReadFrameGoAway(std::span<const uint8_t> aPayload);
  virtual void DoReadFrameWindowUpdate(std::span<const uint8_t> aPayload);
  virtual void DoReadFrameContinuation(std::span<const uint8_t> aPayload);
  // A stream's request is complete: the content-length check, then OnReadStreamResponse.
  virtual void DoReadStreamResponse(TvxrHTTP2_StreamResponse& aStream);
  virtual void DoReadStreamResponseFragment(TvxrHTTP2_StreamResponse& aStream,
                                            const TBytes& aBytes);
  virtual void DoWriteBytes(void* Sender, const TBytes& aBytes);
  // The DATA frame object asks to be sent: queued for the flow-controlled sender.
  virtual void DoWriteDataFrame(TvxrHTTP2_Frame_Data& aFrame);

 private:
  void DoReadFramePriority(std::span<const uint8_t> aPayload);
  // The checks of a frame header (type, length, stream identifier, block order).
  void DoCheckFrameHeader(uint8_t aFlags);
  void DoProcessPayload(std::span<const uint8_t> aPayload);
  // A header block is complete: the HEADERS frame's payload aPayload and aContinuation decoded
  // into aFrame (fresh), which is handed to the stream.
  void DoHeaderBlock(const std::shared_ptr<TvxrHTTP2_Frame_Headers>& aFrame,
                     std::span<const uint8_t> aPayload, std::span<const uint8_t> aContinuation);
  void DoPushPromiseBlock(const std::shared_ptr<TvxrHTTP2_Read_Stream_Frame>& aRecord,
                          std::span<const uint8_t> aContinuation);
  // Adds a block fragment to the block's size, refusing one past MaxHeaderBlockSize.
  void DoCountBlock(TvxrHTTP2_Read_Stream_Frame& aRecord, size_t aLength);
  // The stream was closed by the peer's end (both sides done) or reset (aResetHere: by this
  // side): its records and what its body held go, and it is remembered as closed.
  void DoCloseStream(int32_t aStreamIdentifier, bool aResetHere = false);
  // A HEADERS frame for a block read: the one a closed stream left (see DoKeepSpare), or new.
  std::shared_ptr<TvxrHTTP2_Frame_Headers> DoNewHeadersFrame();
  // Keeps the HEADERS frame of a closed stream's record for the next block read.
  void DoKeepSpare(TvxrHTTP2_StreamResponse& aRemoved);
  void DoApplyLocalEnds();
  // A closed stream remembered; null when it is not (never opened, or forgotten).
  struct TClosedStream {
    int32_t StreamIdentifier;
    bool ResetHere;
  };
  TClosedStream* DoFindClosed(int32_t aStreamIdentifier);
  void DoRememberClosed(int32_t aStreamIdentifier, bool aResetHere);
  // How a closed stream of the peer's (no record, not idle) closed, as far as it is known.
  enum class TClosedHow {
    // Never opened (skipped), or a stream the peer does not open.
    NotOpened,
    // Ended on both sides, or reset by the peer.
    Ended,
    // Reset or refused here: the peer may still send what it sent before it knew.
    ResetHere,
    // Closed before the streams remembered: how is not known.
    Forgotten,
  };
  TClosedHow DoHowClosed(int32_t aStreamIdentifier);
  // Takes aCount resets from the bucket of MaxResetBurst and ResetRate; ENHANCE_YOUR_CALM when
  // it holds fewer.
  void DoTakeResets(int32_t aCount);
  // aGrowth more octets of aStream's body held in memory; false (nothing changed) when
  // OnHoldBodies refuses.
  bool DoHoldBody(TvxrHTTP2_StreamResponse& aStream, int64_t aGrowth);
  // The stream's body goes on in a temporary file (what is buffered first, and the memory
  // goes); false, with nothing changed, when none can be made.
  bool DoSpillBody(TvxrHTTP2_StreamResponse& aStream);
  // Lets go of what aStream's body holds in memory.
  void DoReleaseBody(TvxrHTTP2_StreamResponse& aStream);
  // The request of aStream has been reported: its buffered body goes.
  void DoBodyHandedOn(TvxrHTTP2_StreamResponse& aStream);
  // DATA of aLength octets that is not taken: given back to the connection's window, and its
  // stream is reset with aErrorCode.
  [[noreturn]] void DoRefuseData(int64_t aLength, Th2ErrorCodes aErrorCode, const char* aMessage);
  void DoDispatchPayload(std::span<const uint8_t> aPayload);
  // Gives back consumed octets of the connection (and of aStream when given).
  void DoCredit(int64_t aLength, TvxrHTTP2_StreamResponse* aStream);
  void DoWriteWindowUpdate(int32_t aStreamIdentifier, int64_t aIncrement);
  template <class F>
  F& Made(std::unique_ptr<F>& aFrame);
  template <class F>
  F& MadeBlockFrame(std::unique_ptr<F>& aFrame);

  std::unique_ptr<TvxrHTTP2_StreamIdentifierCounter> FStreamIdentifierCounter;
  std::unique_ptr<TvxrHTTP2_HPACK> FHPACK;
  std::unique_ptr<TvxrHTTP2_StreamResponses> FStreams;
  std::unique_ptr<TvxrHTTP2_Write_Data_Frames> FWriteDataFrames;
  std::unique_ptr<TvxrHTTP2_Read_Stream_Frames> FReadStreamFrames;
  int64_t FReadWindowSize = HTTP2DefaultWindowSize;
  int64_t FReadConsumed = 0;  // connection octets consumed and not yet given back
  TvxrHTTP2_Frame_Record FLastFrame;
  TBytes FReadBuffer;
  size_t FReadHead = 0;  // octets of FReadBuffer already taken
  TvxrHTTP2ReadState FReadState = h2rsHeader;
  uint8_t FFrameFlags = 0;
  std::unique_ptr<TvxrHTTP2_Frame_Continuation> FFrame_Continuation;
  std::unique_ptr<TvxrHTTP2_Frame_Data> FFrame_Data;
  std::unique_ptr<TvxrHTTP2_Frame_GoAway> FFrame_GoAway;
  std::unique_ptr<TvxrHTTP2_Frame_Headers> FFrame_Headers;
  std::unique_ptr<TvxrHTTP2_Frame_Ping> FFrame_Ping;
  std::unique_ptr<TvxrHTTP2_Frame_Priority> FFrame_Priority;
  std::unique_ptr<TvxrHTTP2_Frame_PushPromise> FFrame_PushPromise;
  std::unique_ptr<TvxrHTTP2_Frame_RSTStream> FFrame_RSTStream;
  std::unique_ptr<TvxrHTTP2_Frame_Settings> FFrame_Settings;
  std::unique_ptr<TvxrHTTP2_Frame_WindowUpdate> FFrame_WindowUpdate;
  int32_t FLastStreamIdentifierRecv = 0;
  std::atomic<int32_t> FLastProcessedStream{0};  // read by the writers of a GOAWAY
  Th2FrameRole FFrameRole = h2frClientRead;
  std::mutex LocalEndsLock_;
  std::vector<std::pair<int32_t, bool>> LocalEnds_;  // under LocalEndsLock_
  std::atomic<bool> LocalEndsWaiting_{false};
  // The room of the list the ends are applied from, kept between calls (read thread only).
  std::vector<std::pair<int32_t, bool>> LocalEndsTaken_;
  // The resets that may still come now, and when they were last counted (ms).
  double ResetTokens_ = -1;
  uint64_t ResetCounted_ = 0;
  // Stream errors raised here that are not yet charged to the bucket.
  int32_t FResetsUncharged = 0;
  // The streams closed lately: a ring of at most kClosedStreamsKept, the next written at
  // FClosedNext. Every stream of the peer's that closed above FClosedFloor is in it: a stream
  // that leaves it raises the floor to its identifier.
  std::vector<TClosedStream> FClosedStreams;
  int32_t FClosedFloor = 0;
  // The HEADERS frame kept from a closed stream (read thread only).
  std::shared_ptr<TvxrHTTP2_Frame_Headers> FSpareHeaders;
  size_t FClosedNext = 0;
  // The octets of bodies buffered in memory, all streams.
  int64_t FBodiesHeld = 0;
};

}  // namespace ferrowire
