#pragma once
// The stream records and the DATA send queue of an HTTP/2 framer.
//
// TvxrHTTP2_StreamResponses keeps one record per live stream of a connection: open,
// half-closed, or reserved for a push. A record holds the stream's state, the last HEADERS, DATA
// and PUSH_PROMISE frames received on it, the request of a promised stream, the application's
// body stream and the stream's receive window. A record goes when its stream closes; a closed
// stream is then known by its identifier alone (not above the last one the peer opened), so a
// long connection does not gather records.
//
// TvxrHTTP2_Write_Data_Frames holds the DATA frames the write framer is asked to send and writes
// them as the peer's windows allow (RFC 9113 section 6.9). A frame needs room in the connection
// window and in its stream's window. Each stream the queue knows keeps its own window, whether
// data waits for it or not; a new initial window size shifts every stream's window by the
// change; a WINDOW_UPDATE on stream 0 raises only the connection window. A stream without room
// is passed over, so it holds back no other, and streams with room take turns a frame at a time.
// A frame's data is either held whole or read from a source stream a frame at a time, as the
// windows open; no DATA is made while CanWrite says the output has no room.
//
// Threads. The stream records are used by the read framer's thread; the list and the state of a
// record may be read from any thread. The send queue is used by the threads that write responses
// and by the read thread (window updates, settings); each of its operations runs whole under
// the queue's lock, and frames are written from inside the lock into the framer's output, which
// never waits on a socket.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/foundation/vxrHTTP2_Classes.h"
#include "lib/foundation/vxrHTTP2_Request.h"
#include "lib/foundation/vxrWebSocket_Classes_Queues.h"
#include "platform/rtl/Streams.h"

namespace ferrowire {

namespace texts {
inline constexpr char HTTP2SecondHeaders[] =
    "HEADER Frame cannot be received after receive EndHeaders = True.";
inline constexpr char HTTP2WindowIncrementExceeded[] =
    "WINDOW UPDATE FRAME: Window Size Increment has exceed 2^30.";
inline constexpr char HTTP2IdleStream[] = "Idle Stream only accepts HEADERS or PUSHPROMISE frames.";
inline constexpr char HTTP2ReservedLocalStream[] =
    "Reserved Local Stream only accepts RST_STREAM, PRIORITY or WINDOW_UPDATE Frames.";
inline constexpr char HTTP2ReservedRemoteStream[] =
    "Reserved Remote Stream only accepts HEADERS, RST_STREAM, PRIORITY or WINDOW_UPDATE Frames.";
inline constexpr char HTTP2HalfClosedRemoteStream[] =
    "Half Closed Remote Stream only accepts RST_STREAM, PRIORITY or WINDOW_UPDATE Frames.";
inline constexpr char HTTP2ClosedStream[] = "Closed Stream only accepts PRIORITY Frames.";
inline constexpr char HTTP2StreamIdentifierEven[] = "Received Stream Identifier is Even.";
inline constexpr char HTTP2StreamIdentifierOdd[] = "Received Stream Identifier is Odd.";
}  // namespace texts

enum Th2StreamState {
  h2ssIdle,
  h2ssReservedLocal,
  h2ssReservedRemote,
  h2ssOpen,
  h2ssHalfClosedLocal,
  h2ssHalfClosedRemote,
  h2ssClosed
};

// The largest window RFC 9113 allows.
inline constexpr int64_t HTTP2MaxWindowSize = 2147483647;
// The initial window of a connection and (until SETTINGS say otherwise) of a stream.
inline constexpr int64_t HTTP2DefaultWindowSize = 65535;

// True when the stream is one the peer of a framer of aRole opens: odd streams are the client's,
// even ones the server's (its pushes).
bool HTTP2PeerOpensStream(Th2FrameRole aFrameRole, int32_t aStreamIdentifier);

class TvxrHTTP2_StreamResponse : public TvxrQueueItemBase {
 public:
  explicit TvxrHTTP2_StreamResponse(int32_t aStreamIdentifier,
                                    Th2StreamState aStreamState = h2ssIdle);

  // The request of a promised stream (made on first use).
  TvxrHTTP2Request& Request();
  bool HasRequest() const { return FRequest != nullptr; }

  // A frame the read framer assigns to the stream: the state machine first, then the stream
  // identifier's parity, then the frame is kept by type (the last HEADERS, DATA or
  // PUSH_PROMISE). Raises TvxrHTTP2Exception; the frame is then not kept, and the state stays
  // as it was when the state machine refused it (a parity fault keeps the new state).
  void AddFrame(Th2FrameType aFrameType, const std::shared_ptr<TvxrHTTP2_Frame_Base>& aFrame);
  // The same for a frame the record does not keep (RST_STREAM, WINDOW_UPDATE, PRIORITY).
  void AddFrame(Th2FrameType aFrameType, const TvxrHTTP2_Frame_Base& aFrame);
  virtual void DoStreamStateTransition(Th2FrameType aFrameType, const TvxrHTTP2_Frame_Base& aFrame);
  virtual void DoCheckStreamParity(Th2FrameType aFrameType, const TvxrHTTP2_Frame_Base& aFrame);

  Th2StreamState GetStreamState() const { return FStreamState.load(); }
  void SetStreamState(Th2StreamState aValue) { FStreamState = aValue; }
  // Open or half-closed: the states that count against a concurrency limit.
  bool IsActive() const;

  std::shared_ptr<TvxrHTTP2_Frame_Data> Frame_Data;
  std::shared_ptr<TvxrHTTP2_Frame_Headers> Frame_Headers;
  std::shared_ptr<TvxrHTTP2_Frame_PushPromise> Frame_PushPromise;
  const int32_t StreamIdentifier;
  // The receive window: octets the peer may still send on the stream, and the octets received
  // and consumed since the last WINDOW_UPDATE the stream got.
  int64_t WindowSize = HTTP2DefaultWindowSize;
  int64_t ConsumedSize = 0;
  // The stream the request body is written into (see OnReadCreatePostStream); goes with the
  // record, so a stream reset or a connection lost mid-body frees it too.
  std::unique_ptr<rtl::Stream> Post_Stream;
  // Octets of body received (padding removed).
  int64_t BodySize = 0;
  // The body's length as the request's "content-length" announces it: -1 without the field,
  // -2 when its value is not a number.
  int64_t ContentLength = -1;
  // Octets of the body the framer holds in memory (buffered, not yet handed on).
  int64_t BodyHeld = 0;
  // The body went past the framer's bound: what more comes is dropped.
  bool BodyRefused = false;
  // The body is too large for memory: Post_Stream is a temporary file of the framer's own,
  // bounded by MaxBodySize.
  bool BodySpilled = false;

 private:
  std::atomic<Th2StreamState> FStreamState;
  std::unique_ptr<TvxrHTTP2Request> FRequest;
};

class TvxrHTTP2_StreamResponses : public TvxrQueue<TvxrHTTP2_StreamResponse> {
 public:
  TvxrHTTP2_StreamResponses() { OwnObjects = true; }

  // The record of the stream; null when it has none.
  ItemPtr GetStream(int32_t aStreamIdentifier);
  // A new record in aState appended (an existing one is returned unchanged).
  ItemPtr AddStream(int32_t aStreamIdentifier, Th2StreamState aState);
  // A record for a promised stream, in reserved (local) state, holding a copy of aRequest; an
  // existing record is returned unchanged.
  ItemPtr AddRequest(int32_t aStreamIdentifier, const TvxrHTTP2Request& aRequest);
  bool DeleteStream(int32_t aStreamIdentifier);
  // The record taken out of the list (null when there is none); it goes when the caller lets
  // go of it.
  ItemPtr RemoveStream(int32_t aStreamIdentifier);
  // The records open or half-closed whose stream the peer of a framer of aFrameRole opened.
  int ConcurrentStreams(Th2FrameRole aFrameRole);
};

// One DATA frame to send, made from the frame given: its END_STREAM, stream identifiers and
// the routing of its writes are copied, its data is taken over (no padding is written).
class TvxrHTTP2_Write_Data_Frame : public TvxrQueueItemBase {
 public:
  explicit TvxrHTTP2_Write_Data_Frame(TvxrHTTP2_Frame_Data& aSource);
  // The data of aBody from its position to its end. Bytes in memory (a memory stream, whose
  // bytes are taken over, or shared bytes, held by reference) are written from where they lie;
  // another stream is read as the windows open.
  TvxrHTTP2_Write_Data_Frame(TvxrHTTP2_Frame_Data& aSource, std::unique_ptr<rtl::Stream> aBody);

  int32_t StreamIdentifier() const { return Frame_Data->StreamIdentifier; }
  // Payload octets not yet written.
  int64_t Remaining();

  std::unique_ptr<TvxrHTTP2_Frame_Data> Frame_Data;
  // The source of the data (null: the frame holds it) and its octets not yet read.
  std::unique_ptr<rtl::Stream> Body;
  int64_t BodyLeft = 0;
  // Or the data in memory, immutable and maybe shared with others, from SharedAt on.
  std::shared_ptr<const TBytes> Shared;
  size_t SharedAt = 0;
  // When the item was queued or last wrote a frame (ms of rtl::MonotonicMs).
  uint64_t LastProgress = 0;
  // The frame was written whole.
  bool Finished = false;
};

class TvxrHTTP2_Write_Data_Frames : public TvxrQueue<TvxrHTTP2_Write_Data_Frame> {
 public:
  TvxrHTTP2_Write_Data_Frames() { OwnObjects = true; }

  // Appends an item made from aFrame (which gives up its data) for its stream, which must be
  // open here (see OpenStream), then sends what the windows allow. A frame for a stream the
  // queue does not know is dropped.
  void AddFrame(TvxrHTTP2_Frame_Data& aFrame);
  // The same with the data read from aBody as it goes.
  void AddFrame(TvxrHTTP2_Frame_Data& aFrame, std::unique_ptr<rtl::Stream> aBody);
  // Writes what the windows allow (see the module comment).
  virtual void DoSendDataFrames();
  // Writes what the windows allow of one stream's frames.
  virtual void DoSendStreamDataFrame(int32_t aStreamIdentifier);
  // Shifts every stream's window by the change; a window past 2^31 - 1 is a FLOW_CONTROL_ERROR
  // of the connection. Then flushes when the value is above 0.
  virtual void DoSetInitialWindowSize(uint32_t aValue);
  // Raises the connection window (stream 0) or a known stream's window; past 2^31 - 1 a
  // FLOW_CONTROL_ERROR of the connection (GOAWAY) or of the stream (RST_STREAM). False for a
  // stream the queue does not know (one that sends nothing more).
  virtual bool DoUpdateWindowSize(int32_t aStreamIdentifier, int32_t aIncrement);

  uint32_t GetInitialWindowSize();
  void SetInitialWindowSize(uint32_t aValue);
  int64_t GetConnectionWindowSize();

  // A stream that may send DATA from now on, with the initial window.
  void OpenStream(int32_t aStreamIdentifier);
  // Whether the stream may still send (opened, and neither ended nor dropped).
  bool IsStreamOpen(int32_t aStreamIdentifier);
  // The stream's send window; 0 for a stream the queue does not know.
  int64_t StreamWindowSize(int32_t aStreamIdentifier);
  // Forgets the stream: its queued frames are dropped, its window goes (a reset, or the end of
  // a stream written without DATA).
  void CloseStream(int32_t aStreamIdentifier);
  // Payload octets waiting in the queue.
  int64_t QueuedSize();
  // Payload octets of the queue held in memory (data read from a source is not held; a buffer
  // shared by several items counts for each).
  int64_t BufferedSize();
  // Whether frames wait.
  bool HasFrames();
  // Whether a waiting frame can write now as far as the windows go: its stream's window and
  // the connection's are open, or it has no payload left (an empty frame that ends a stream).
  bool HasSendableFrames();
  // The streams whose frames have sent nothing for aTimeoutMs up to aNow, and the ms until the
  // next one would (-1: no frame waits).
  std::vector<int32_t> StalledStreams(uint64_t aNow, int64_t aTimeoutMs);
  int64_t StallLeft(uint64_t aNow, int64_t aTimeoutMs);
  // Drops every frame and stream.
  void Clear() override;

  // Asked before each frame is made: false holds the frames back (the output is full). Called
  // under the queue's lock.
  std::function<bool()> CanWrite;

  // Called (under the queue's lock) with each stream whose last DATA frame, with END_STREAM,
  // has been written; the stream is then forgotten.
  std::function<void(int32_t aStreamIdentifier)> OnStreamEnd;

  // When set, a DATA frame of bytes held in memory is handed over as its 9-octet frame head and
  // its payload where it lies (under the queue's lock), so the writer puts both into its output
  // with one copy; unset, the frame's own writer builds the frame's octets first.
  std::function<void(std::span<const uint8_t> aHead, std::span<const uint8_t> aPayload)>
      OnWriteData;
  // When set, the DATA frames read from a source in one turn of its stream (up to
  // kFramesPerRead frames) are made by this call (under the queue's lock), which reads the
  // payloads straight into the writer's output: the arguments and the result of
  // TvxrHTTP2_Frame_Data::WriteFramesFrom. Unset, the frame's own writer makes them.
  std::function<size_t(rtl::Stream& aSource, size_t aLength, bool aLastIfFull, uint8_t aEndFlags,
                       int32_t aStreamIdentifier)>
      OnWriteDataFrom;
  // The DATA frames a stream whose data is read from a source writes at most in one turn, in
  // one read of the source: fewer, larger reads, while the streams still take turns.
  static constexpr int kFramesPerRead = 4;

 private:
  // A body in shared memory that the windows and the output take whole, on a stream with
  // nothing queued, is written at once as one frame without an item; true then.
  bool DoSendWhole(TvxrHTTP2_Frame_Data& aFrame, rtl::Stream* aBody) FERROWIRE_REQUIRES(Lock);
  // Writes what the windows allow of the item (aNow: the time of its progress); true when it
  // wrote a frame.
  bool DoSendItem(TvxrHTTP2_Write_Data_Frame& aItem, uint64_t aNow) FERROWIRE_REQUIRES(Lock);
  // Sends rounds over the items of aStreamIdentifier (0: all) until nothing more can go; aNow
  // is the clock read by the caller (0: read here), one reading for the whole call.
  void DoSendRounds(int32_t aStreamIdentifier, uint64_t aNow = 0) FERROWIRE_REQUIRES(Lock);

  uint32_t FInitialWindowSize FERROWIRE_GUARDED_BY(Lock) =
      static_cast<uint32_t>(HTTP2DefaultWindowSize);
  int64_t FConnectionWindowSize FERROWIRE_GUARDED_BY(Lock) = HTTP2DefaultWindowSize;
  using StreamWindows = std::unordered_map<int32_t, int64_t>;
  // Forgets the stream of aWindow, keeping its record for a stream opened later.
  void DoForgetStream(StreamWindows::iterator aWindow) FERROWIRE_REQUIRES(Lock);
  // The send windows of the streams that may still send, and a few records of streams that
  // ended, taken again by the next streams opened.
  StreamWindows FStreamWindows FERROWIRE_GUARDED_BY(Lock);
  static constexpr size_t kSpareWindowsKept = 64;
  std::vector<StreamWindows::node_type> FSpareWindows FERROWIRE_GUARDED_BY(Lock);
};

}  // namespace ferrowire
