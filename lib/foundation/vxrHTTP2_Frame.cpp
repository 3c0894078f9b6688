/*
 * Drives one direction of an HTTP/2 connection. ReadBytes buffers incoming octets, DoReadStep cuts
 * them into frame headers and payloads, DoCheckFrameHeader checks each header against its type and
 * the open header block, and DoProcessPayload hands each payload to the reader for its type. The
 * frame objects, the HPACK coder, the identifier counter, the stream records and the send queue
 * are made on first use and owned here. Header blocks split over CONTINUATION frames, and bodies
 * held in memory, wait in ReadStreamFrames under StreamFrameKey keys until they are complete.
 * Streams closed here are remembered in a bounded ring so late frames can be told from faults;
 * stream ends from writers are queued under a lock and applied on the read thread.
 */
#include "lib/foundation/vxrHTTP2_Frame.h"

#include <algorithm>
#include <utility>

#include "platform/rtl/Clock.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/Text.h"

namespace ferrowire {

// The key of a waiting record: the identifier and the type's numeric code joined by "_". Stream 5
// with a type whose code is 1 gives "5_1", so each stream has at most one waiting record per type.
std::string StreamFrameKey(int32_t aStreamIdentifier, Th2FrameType aFrameType)
{
  return std::to_string(aStreamIdentifier) + "_" + std::to_string(static_cast<int>(aFrameType));
}

namespace {

// Raises without naming a stream, and never returns; callers rely on that and do not test after
// the call.
[[noreturn]] void ProtocolError(const std::string& aMessage)
{
  RaiseHTTP2Error(h2erPROTOCOL_ERROR, aMessage);
}

// The three types whose END_HEADERS flag opens or closes a header block; for every other type the
// block state is taken as closed.
bool CarriesBlock(Th2FrameType aFrameType)
{
  return aFrameType == h2ftHEADERS || aFrameType == h2ftPUSH_PROMISE ||
         aFrameType == h2ftCONTINUATION;
}

// The body length a decoded list announces ("content-length", up to 10 digits): -1 without the
// field, -2 when its value is not a number.
int64_t AnnouncedLength(const TvxrHTTP2DecodedHeaders& aHeaders)
{
  // Only the first "content-length" line counts; later ones are not looked at.
  for (const std::string& line : aHeaders) {
    if (line.rfind("content-length=", 0) != 0) continue;
    // The value starts after the 15 characters of "content-length=", and at most 10 characters are
    // read. For "content-length= 42" the trimmed text is "42", giving 42.
    const std::string value = rtl::Trim(std::string_view(line).substr(15, 10));
    const int64_t length = rtl::StrToInt64Def(value, -1);
    // A value that is not a number gives -1 from StrToInt64Def, and so does "-1" itself; both are
    // mapped to -2. Any other negative value also gives -2, so a result of 0 or more is always a
    // real length.
    return length < 0 ? -2 : length;
  }
  return -1;
}

}  // namespace

TvxrHTTP2_Frame::TvxrHTTP2_Frame() = default;

TvxrHTTP2_Frame::TvxrHTTP2_Frame(Th2FrameRole aFrameRole) : FFrameRole(aFrameRole) {}

TvxrHTTP2_Frame::~TvxrHTTP2_Frame() = default;

// Drops what the streams of one connection left: the stream records, the waiting read records, the
// held-body count, the ring of closed streams and the read buffer. Frame objects, the coder and
// the counter stay as they are.
void TvxrHTTP2_Frame::Release()
{
  if (FStreams) FStreams->Clear();
  if (FReadStreamFrames) FReadStreamFrames->Clear();
  FBodiesHeld = 0;
  // Swapping with an empty vector frees the capacity, which clear() would keep. The read buffer
  // below is emptied the same way.
  std::vector<TClosedStream>().swap(FClosedStreams);
  FClosedNext = 0;
  FClosedFloor = 0;
  TBytes().swap(FReadBuffer);
  FReadHead = 0;
  // Only the list of local ends needs the lock, because StreamEndedLocally may add to it from
  // another thread.
  std::lock_guard guard(LocalEndsLock_);
  LocalEnds_.clear();
  LocalEndsWaiting_ = false;
}

// ---- Objects made on first use --------------------------------------------------------------

template <class F>
F& TvxrHTTP2_Frame::Made(std::unique_ptr<F>& aFrame)
{
  // A frame object is made once per framer and reused for every frame of its type. Its writes go
  // through DoWriteBytes to OnWriteBytes.
  if (!aFrame) {
    aFrame = std::make_unique<F>(FFrameRole);
    aFrame->StreamIdentifierCounter = &StreamIdentifierCounter();
    // The lambda captures this, so a frame object handed out here must not outlive its framer.
    aFrame->OnWriteBytes = [this](void* sender, const TBytes& bytes) {
      DoWriteBytes(sender, bytes);
    };
  }
  return *aFrame;
}

template <class F>
F& TvxrHTTP2_Frame::MadeBlockFrame(std::unique_ptr<F>& aFrame)
{
  // HEADERS and PUSH_PROMISE also get this framer's coder, so the coder's table follows every
  // block they encode in the order the blocks are written.
  if (!aFrame) {
    aFrame = std::make_unique<F>(&HPACK(), &StreamIdentifierCounter(), FFrameRole);
    aFrame->OnWriteBytes = [this](void* sender, const TBytes& bytes) {
      DoWriteBytes(sender, bytes);
    };
  }
  return *aFrame;
}

TvxrHTTP2_StreamIdentifierCounter& TvxrHTTP2_Frame::StreamIdentifierCounter()
{
  // One counter per framer, shared by every frame object made here, so no two writers get the same
  // identifier.
  if (!FStreamIdentifierCounter) {
    FStreamIdentifierCounter = std::make_unique<TvxrHTTP2_StreamIdentifierCounter>(FFrameRole);
  }
  return *FStreamIdentifierCounter;
}

TvxrHTTP2_HPACK& TvxrHTTP2_Frame::HPACK()
{
  // One coder per framer. The HPACK table carries state from block to block, so blocks must be
  // coded in the order they travel.
  if (!FHPACK) FHPACK = std::make_unique<TvxrHTTP2_HPACK>();
  return *FHPACK;
}

TvxrHTTP2_StreamResponses& TvxrHTTP2_Frame::Streams()
{
  if (!FStreams) FStreams = std::make_unique<TvxrHTTP2_StreamResponses>();
  return *FStreams;
}

TvxrHTTP2_Write_Data_Frames& TvxrHTTP2_Frame::WriteDataFrames()
{
  if (!FWriteDataFrames) FWriteDataFrames = std::make_unique<TvxrHTTP2_Write_Data_Frames>();
  return *FWriteDataFrames;
}

TvxrHTTP2_Read_Stream_Frames& TvxrHTTP2_Frame::ReadStreamFrames()
{
  if (!FReadStreamFrames) FReadStreamFrames = std::make_unique<TvxrHTTP2_Read_Stream_Frames>();
  return *FReadStreamFrames;
}

TvxrHTTP2_Frame_Continuation& TvxrHTTP2_Frame::Frame_Continuation()
{
  return Made(FFrame_Continuation);
}

TvxrHTTP2_Frame_Data& TvxrHTTP2_Frame::Frame_Data()
{
  if (!FFrame_Data) {
    // DATA is not written straight out: its DoWritePayload raises OnWriteDataFrame, which queues
    // the frame in WriteDataFrames for the flow-controlled sender.
    Made(FFrame_Data).OnWriteDataFrame = [this](void* sender) {
      DoWriteDataFrame(*static_cast<TvxrHTTP2_Frame_Data*>(sender));
    };
  }
  return *FFrame_Data;
}

TvxrHTTP2_Frame_GoAway& TvxrHTTP2_Frame::Frame_GoAway()
{
  return Made(FFrame_GoAway);
}

TvxrHTTP2_Frame_Headers& TvxrHTTP2_Frame::Frame_Headers()
{
  return MadeBlockFrame(FFrame_Headers);
}

TvxrHTTP2_Frame_Ping& TvxrHTTP2_Frame::Frame_Ping()
{
  return Made(FFrame_Ping);
}

TvxrHTTP2_Frame_Priority& TvxrHTTP2_Frame::Frame_Priority()
{
  return Made(FFrame_Priority);
}

TvxrHTTP2_Frame_PushPromise& TvxrHTTP2_Frame::Frame_PushPromise()
{
  return MadeBlockFrame(FFrame_PushPromise);
}

TvxrHTTP2_Frame_RSTStream& TvxrHTTP2_Frame::Frame_RSTStream()
{
  return Made(FFrame_RSTStream);
}

TvxrHTTP2_Frame_Settings& TvxrHTTP2_Frame::Frame_Settings()
{
  return Made(FFrame_Settings);
}

TvxrHTTP2_Frame_WindowUpdate& TvxrHTTP2_Frame::Frame_WindowUpdate()
{
  return Made(FFrame_WindowUpdate);
}

// ---- Stream records -------------------------------------------------------------------------

std::shared_ptr<TvxrHTTP2_StreamResponse> TvxrHTTP2_Frame::AddStreamRequest(
    int32_t aStreamIdentifier, const TvxrHTTP2Request& aRequest)
{
  return Streams().AddRequest(aStreamIdentifier, aRequest);
}

std::shared_ptr<TvxrHTTP2_StreamResponse> TvxrHTTP2_Frame::GetStreamResponse(
    int32_t aStreamIdentifier)
{
  return Streams().GetStream(aStreamIdentifier);
}

void TvxrHTTP2_Frame::DeleteStreamRequest(int32_t aStreamIdentifier)
{
  // Identifier 0 is the connection, never a stream, so there is nothing to close.
  if (aStreamIdentifier == 0) return;
  DoCloseStream(aStreamIdentifier);
}

void TvxrHTTP2_Frame::DeleteReadStreamFrameById(const std::string& aId)
{
  ReadStreamFrames().DeleteItem(aId);
}

// Idle means not yet opened. A stream the peer opens is compared with the highest identifier
// received; one opened here is compared with the counter's last. If the peer has opened up to 7,
// stream 9 is idle and stream 5 is not.
bool TvxrHTTP2_Frame::IsIdleStream(int32_t aStreamIdentifier)
{
  if (HTTP2PeerOpensStream(FFrameRole, aStreamIdentifier)) {
    return aStreamIdentifier > FLastStreamIdentifierRecv;
  }
  return aStreamIdentifier > StreamIdentifierCounter().LastStreamIdentifier();
}

bool TvxrHTTP2_Frame::IsClosedStream(int32_t aStreamIdentifier)
{
  // Closed means neither 0, nor idle, nor holding a record. A stream the peer skipped also counts
  // as closed.
  return aStreamIdentifier != 0 && !IsIdleStream(aStreamIdentifier) &&
         !Streams().GetStream(aStreamIdentifier);
}

// Called from writer threads when a stream's end or reset has been sent. The end is only queued
// here; the read thread applies it in DoApplyLocalEnds before the next payload, so stream records
// are changed from one thread only.
void TvxrHTTP2_Frame::StreamEndedLocally(int32_t aStreamIdentifier, bool aReset)
{
  std::lock_guard guard(LocalEndsLock_);
  LocalEnds_.emplace_back(aStreamIdentifier, aReset);
  LocalEndsWaiting_ = true;
}

void TvxrHTTP2_Frame::DoApplyLocalEnds()
{
  // The atomic flag lets the read thread skip the lock when no end waits, which is the case for
  // most frames.
  if (!LocalEndsWaiting_.load()) return;
  // The ends are taken into the list the read thread keeps, whose room the writers' list gets
  // in exchange, and the list is kept again afterwards: neither grows again from request to
  // request. A call made while the ends are applied finds the kept list taken and starts empty.
  std::vector<std::pair<int32_t, bool>> ends = std::move(LocalEndsTaken_);
  ends.clear();
  {
    std::lock_guard guard(LocalEndsLock_);
    ends.swap(LocalEnds_);
    LocalEndsWaiting_ = false;
  }
  // An end moves an open stream to half closed (local) and leaves a stream already half closed
  // (local) as it is. Any other state is closed: a stream the peer had already ended (half closed,
  // remote) loses its record here.
  for (const auto& [id, reset] : ends) {
    if (reset) {
      // Also a stream that has no record (refused, or closed meanwhile): the peer may still send
      // on it.
      DoCloseStream(id, true);
      continue;
    }
    const auto stream = Streams().GetStream(id);
    if (!stream) continue;
    const Th2StreamState state = stream->GetStreamState();
    if (state == h2ssOpen) {
      stream->SetStreamState(h2ssHalfClosedLocal);
    } else if (state != h2ssHalfClosedLocal) {
      DoCloseStream(id);
    }
  }
  LocalEndsTaken_ = std::move(ends);
}

void TvxrHTTP2_Frame::DoCloseStream(int32_t aStreamIdentifier, bool aResetHere)
{
  // Any body memory is given back before the record goes, since it can no longer be found
  // afterwards. The lookup is skipped when no body is held at all.
  if (FBodiesHeld > 0) {
    if (const auto stream = Streams().GetStream(aStreamIdentifier)) DoReleaseBody(*stream);
  }
  // The HEADERS frame of the removed record may be kept for the next stream's block.
  if (const auto removed = Streams().RemoveStream(aStreamIdentifier)) DoKeepSpare(*removed);
  DoRememberClosed(aStreamIdentifier, aResetHere);
  // Usually nothing is left: a complete header block and a buffered body leave the list.
  if (!FReadStreamFrames || FReadStreamFrames->Count() == 0) return;
  // Drops a half-read header block or buffered body of the stream, so that nothing of it is handed
  // on later.
  for (const Th2FrameType type : {h2ftDATA, h2ftHEADERS, h2ftPUSH_PROMISE}) {
    FReadStreamFrames->DeleteItem(StreamFrameKey(aStreamIdentifier, type));
  }
}

TvxrHTTP2_Frame::TClosedStream* TvxrHTTP2_Frame::DoFindClosed(int32_t aStreamIdentifier)
{
  // A linear search over at most kClosedStreamsKept entries.
  for (TClosedStream& closed : FClosedStreams) {
    if (closed.StreamIdentifier == aStreamIdentifier) return &closed;
  }
  return nullptr;
}

// Records how a stream the peer opened was closed, so that a frame that arrives late can be told
// apart from one sent on a closed stream.
void TvxrHTTP2_Frame::DoRememberClosed(int32_t aStreamIdentifier, bool aResetHere)
{
  // Only the peer's streams that it has opened: what is above them is still idle.
  if (aStreamIdentifier <= 0 || aStreamIdentifier > FLastStreamIdentifierRecv ||
      !HTTP2PeerOpensStream(FFrameRole, aStreamIdentifier)) {
    return;
  }
  // A stream is closed once; only a reset of one already closed (a stream error on a frame
  // that came late) is met again.
  if (aResetHere) {
    if (TClosedStream* known = DoFindClosed(aStreamIdentifier)) {
      known->ResetHere = true;
      return;
    }
  }
  const TClosedStream entry{aStreamIdentifier, aResetHere};
  // The ring fills in order, then FClosedNext wraps to 0 and each new entry replaces the oldest.
  if (FClosedStreams.size() < kClosedStreamsKept) {
    FClosedStreams.push_back(entry);
  } else {
    // The oldest is forgotten: only that it is closed is known from now on.
    FClosedFloor = std::max(FClosedFloor, FClosedStreams[FClosedNext].StreamIdentifier);
    FClosedStreams[FClosedNext] = entry;
  }
  // Advanced after every entry, including while the ring still grows, so it points at entry 0 once
  // the ring is full.
  FClosedNext = (FClosedNext + 1) % kClosedStreamsKept;
}

TvxrHTTP2_Frame::TClosedHow TvxrHTTP2_Frame::DoHowClosed(int32_t aStreamIdentifier)
{
  if (const TClosedStream* closed = DoFindClosed(aStreamIdentifier)) {
    return closed->ResetHere ? TClosedHow::ResetHere : TClosedHow::Ended;
  }
  // A stream opened here was never opened by the peer, so nothing more is known about how it
  // closed.
  if (!HTTP2PeerOpensStream(FFrameRole, aStreamIdentifier)) return TClosedHow::NotOpened;
  // With floor 41, stream 39 not found in the ring was forgotten. A stream above the floor that is
  // not found is one the peer skipped, for example 5 when it opened 3 and then 7.
  return aStreamIdentifier <= FClosedFloor ? TClosedHow::Forgotten : TClosedHow::NotOpened;
}

void TvxrHTTP2_Frame::DoTakeResets(int32_t aCount)
{
  // A burst of 0 or less turns the limit off.
  if (MaxResetBurst <= 0) return;
  // A token bucket: MaxResetBurst resets at once, then ResetRate a second.
  const uint64_t now = rtl::MonotonicMs();
  // A negative count marks the first use, which starts with a full bucket.
  if (ResetTokens_ < 0) {
    ResetTokens_ = MaxResetBurst;
  } else {
    // Refill by elapsed time, capped at the burst. With MaxResetBurst 100 and ResetRate 10, a
    // bucket emptied by 100 resets holds 5 tokens after 500 ms, so 6 more at once raise. A
    // negative rate is treated as 0, meaning no refill.
    ResetTokens_ =
        std::min<double>(MaxResetBurst, ResetTokens_ + static_cast<double>(now - ResetCounted_) *
                                                           std::max(0, ResetRate) / 1000.0);
  }
  ResetCounted_ = now;
  // The test comes before the subtraction, so a refused take leaves the tokens as they were.
  if (ResetTokens_ < aCount) RaiseHTTP2Error(h2erENHANCE_YOUR_CALM, texts::HTTP2ResetFlood);
  ResetTokens_ -= aCount;
}

bool TvxrHTTP2_Frame::DoHoldBody(TvxrHTTP2_StreamResponse& aStream, int64_t aGrowth)
{
  // OnHoldBodies is asked with the total that would be held after the growth; a refusal leaves
  // both counts unchanged.
  if (OnHoldBodies && !OnHoldBodies(FBodiesHeld + aGrowth)) return false;
  FBodiesHeld += aGrowth;
  aStream.BodyHeld += aGrowth;
  return true;
}

bool TvxrHTTP2_Frame::DoSpillBody(TvxrHTTP2_StreamResponse& aStream)
{
  std::unique_ptr<rtl::Stream> file = rtl::FileStream::Temporary();
  // When no temporary file can be made, the body stays in memory and keeps its place in the held
  // count.
  if (!file) return false;  // the body stays in memory, held as before
  const std::string key = StreamFrameKey(aStream.StreamIdentifier, h2ftDATA);
  // The test avoids making the list of read records only to look in it.
  if (FReadStreamFrames && FReadStreamFrames->Count() > 0) {
    if (const auto record = ReadStreamFrames().GetItem(key)) {
      // What was already buffered goes into the file first, so the body keeps its order; the
      // following DATA frames are written after it.
      file->WriteBytes(record->PayLoad);
      ReadStreamFrames().DeleteItem(key);
    }
  }
  // The spilled octets no longer count against memory.
  DoReleaseBody(aStream);
  aStream.Post_Stream = std::move(file);
  aStream.BodySpilled = true;
  return true;
}

void TvxrHTTP2_Frame::DoReleaseBody(TvxrHTTP2_StreamResponse& aStream)
{
  if (aStream.BodyHeld == 0) return;
  FBodiesHeld -= aStream.BodyHeld;
  aStream.BodyHeld = 0;
  // OnHoldBodies is told the new total; its answer matters only when a body grows.
  if (OnHoldBodies) OnHoldBodies(FBodiesHeld);
}

void TvxrHTTP2_Frame::DoBodyHandedOn(TvxrHTTP2_StreamResponse& aStream)
{
  if (aStream.Frame_Data && !aStream.Frame_Data->Data.empty()) {
    // Swapping frees the body's memory once it has been handed on; clear() would keep the
    // capacity.
    TBytes().swap(aStream.Frame_Data->Data);
  }
  DoReleaseBody(aStream);
}

// ---- Flow control of the send queue ---------------------------------------------------------

void TvxrHTTP2_Frame::SetWriteDataFramesInitialWindowSize(uint32_t aValue)
{
  WriteDataFrames().SetInitialWindowSize(aValue);
}

void TvxrHTTP2_Frame::SetWriteDataFramesWindowSize(int32_t aStreamIdentifier,
                                                   int32_t aWindowSizeIncrement)
{
  TvxrHTTP2_Write_Data_Frames& queue = WriteDataFrames();
  // Only when the update was taken by the queue are waiting frames sent. An update on stream 0
  // (the connection) may free frames of every stream; an update on any other stream frees only
  // that stream's frames.
  if (!queue.DoUpdateWindowSize(aStreamIdentifier, aWindowSizeIncrement)) return;
  if (aStreamIdentifier <= 0) {
    queue.DoSendDataFrames();
  } else {
    queue.DoSendStreamDataFrame(aStreamIdentifier);
  }
}

// ---- Writing --------------------------------------------------------------------------------

void TvxrHTTP2_Frame::DoWriteFrame()
{
  // Only these four types are written through FrameType here; for every other type this does
  // nothing.
  switch (FrameType) {
    case h2ftHEADERS:
      Frame_Headers().WriteBytes();
      break;
    case h2ftRST_STREAM:
      Frame_RSTStream().WriteBytes();
      break;
    case h2ftPING:
      Frame_Ping().WriteBytes();
      break;
    case h2ftGOAWAY:
      Frame_GoAway().WriteBytes();
      break;
    default:
      break;
  }
}

void TvxrHTTP2_Frame::DoWriteBytes(void* Sender, const TBytes& aBytes)
{
  // Every frame object's output passes through this method; without OnWriteBytes the encoded
  // frames go nowhere.
  if (OnWriteBytes) OnWriteBytes(Sender, aBytes);
}

void TvxrHTTP2_Frame::DoWriteDataFrame(TvxrHTTP2_Frame_Data& aFrame)
{
  // The frame is queued by the flow-controlled sender, which writes it when the windows allow.
  WriteDataFrames().AddFrame(aFrame);
}

// ---- Reading --------------------------------------------------------------------------------

void TvxrHTTP2_Frame::ReadBytes(std::span<const uint8_t> aBytes)
{
  // With everything consumed, the buffer is emptied in place, with no octets moved.
  if (FReadHead == FReadBuffer.size()) {
    FReadBuffer.clear();
    FReadHead = 0;
  } else if (FReadHead >= 65536 && FReadHead * 2 >= FReadBuffer.size()) {
    FReadBuffer.erase(FReadBuffer.begin(), FReadBuffer.begin() + static_cast<long>(FReadHead));
    FReadHead = 0;
  }
  FReadBuffer.insert(FReadBuffer.end(), aBytes.begin(), aBytes.end());
  // New octets let a step that was waiting for a header or a payload try again.
  if (FReadState == h2rsHeaderWait) FReadState = h2rsHeader;
  if (FReadState == h2rsPayloadWait) FReadState = h2rsPayload;
  while (FReadState == h2rsHeader || FReadState == h2rsPayload) {
    // A frame with an empty payload must still be processed when no octet is left.
    const bool emptyPayload = FReadState == h2rsPayload && FrameLength == 0;
    if (FReadHead == FReadBuffer.size() && !emptyPayload) break;
    DoReadStep();
  }
}

void TvxrHTTP2_Frame::DoClearFrameHeader()
{
  FrameType = h2ftUNKNOWN;
  FrameLength = 0;
  StreamIdentifier = 0;
  FFrameFlags = 0;
}

void TvxrHTTP2_Frame::DoReadStep()
{
  const size_t available = FReadBuffer.size() - FReadHead;
  if (FReadState == h2rsHeader || FReadState == h2rsHeaderWait) {
    // Fewer than nine octets: the step waits for more and consumes nothing.
    if (available < HTTP2FrameHeaderSize) {
      FReadState = h2rsHeaderWait;
      return;
    }
    const std::span<const uint8_t> header(FReadBuffer.data() + FReadHead, HTTP2FrameHeaderSize);
    // The head is advanced before the checks, so a header that raises is not read again.
    FReadHead += HTTP2FrameHeaderSize;
    DoClearFrameHeader();
    // The enum values are the wire codes; a code above CONTINUATION becomes h2ftUNKNOWN, and its
    // payload is skipped.
    FrameType = header[3] <= h2ftCONTINUATION ? static_cast<Th2FrameType>(header[3]) : h2ftUNKNOWN;
    FrameLength = static_cast<int32_t>(ReadBigEndian(header, 3, 0));
    FFrameFlags = header[4];
    // The top bit of the identifier is reserved and masked off: octets 80 00 00 05 give stream 5.
    StreamIdentifier = static_cast<int32_t>(ReadBigEndian(header, 4, 5) & 0x7FFFFFFF);
    FReadState = h2rsPayload;
    // May raise; the state is already set to expect the payload.
    DoCheckFrameHeader(FFrameFlags);
    // With a payload, the loop in ReadBytes comes back for it after checking that octets are
    // there; with none, the payload step runs at once.
    if (FrameLength > 0) return;
  }
  // The step waits until the whole payload is in the buffer; a payload is never handed on in
  // parts.
  if (static_cast<size_t>(FrameLength) > FReadBuffer.size() - FReadHead) {
    FReadState = h2rsPayloadWait;
    return;
  }
  // A view into the buffer. It stays valid while the payload is processed, since the buffer
  // changes only at the start of ReadBytes.
  const std::span<const uint8_t> payload(FReadBuffer.data() + FReadHead,
                                         static_cast<size_t>(FrameLength));
  // The head moves past the payload before processing, so a raised error does not process the same
  // frame twice.
  FReadHead += static_cast<size_t>(FrameLength);
  FReadState = h2rsHeader;
  if (FrameType != h2ftUNKNOWN) DoProcessPayload(payload);
}

void TvxrHTTP2_Frame::DoCheckFrameHeader(uint8_t aFlags)
{
  // A frame of unknown type is ignored unless it falls inside an open header block. It does not
  // change the block state.
  if (FrameType == h2ftUNKNOWN) {
    if (!FLastFrame.EndHeaders) ProtocolError(texts::HTTP2UnknownFrameInBlock);
    return;
  }
  // MaxFrameSize is the limit announced here; the PING size is checked apart, before anything else
  // of the frame is read.
  if (static_cast<uint32_t>(FrameLength) > MaxFrameSize) {
    RaiseHTTP2Error(h2erFRAME_SIZE_ERROR, texts::HTTP2FrameTooLarge + std::to_string(MaxFrameSize));
  }
  if (FrameType == h2ftPING && FrameLength != 8) {
    RaiseHTTP2Error(h2erFRAME_SIZE_ERROR, texts::HTTP2PingFrameSize);
  }
  switch (FrameType) {
    case h2ftDATA:
      if (StreamIdentifier == 0) ProtocolError(texts::HTTP2DataStreamZero);
      break;
    case h2ftHEADERS:
      if (StreamIdentifier == 0) ProtocolError(texts::HTTP2HeadersStreamZero);
      break;
    case h2ftPRIORITY:
      if (StreamIdentifier == 0) ProtocolError(texts::HTTP2PriorityStreamZero);
      break;
    case h2ftRST_STREAM:
      if (StreamIdentifier == 0) ProtocolError(texts::HTTP2RSTStreamZero);
      break;
    case h2ftSETTINGS:
      if (StreamIdentifier != 0) ProtocolError(texts::HTTP2SettingsStreamNotZero);
      // The flags of SETTINGS, PING and CONTINUATION go to their shared objects here, since their
      // payload readers do not read flags and ReadPayload clears the fields but not the flags.
      Frame_Settings().ReadFlags(aFlags);
      break;
    case h2ftPUSH_PROMISE:
      if (StreamIdentifier == 0) ProtocolError(texts::HTTP2PushPromiseStreamZero);
      break;
    case h2ftPING:
      if (StreamIdentifier != 0) ProtocolError(texts::HTTP2PingStreamNotZero);
      Frame_Ping().ReadFlags(aFlags);
      break;
    case h2ftGOAWAY:
      if (StreamIdentifier != 0) ProtocolError(texts::HTTP2GoAwayStreamNotZero);
      break;
    case h2ftCONTINUATION:
      if (StreamIdentifier == 0) ProtocolError(texts::HTTP2ContinuationStreamZero);
      Frame_Continuation().ReadFlags(aFlags);
      break;
    default:
      break;
  }
  // A client reader that has not yet received any stream refuses DATA or a header block on an
  // identifier above 100.
  if (FFrameRole == h2frClientRead && FLastStreamIdentifierRecv == 0 && StreamIdentifier > 100 &&
      (FrameType == h2ftDATA || CarriesBlock(FrameType))) {
    ProtocolError(texts::HTTP2StreamUnexpected);
  }
  // A header block is one HEADERS or PUSH_PROMISE frame and the CONTINUATION frames of its
  // stream that follow it at once.
  if (!FLastFrame.EndHeaders && FLastFrame.FrameType != h2ftUNKNOWN) {
    if (FrameType != h2ftCONTINUATION) ProtocolError(texts::HTTP2BlockOpen);
    if (StreamIdentifier != FLastFrame.StreamIdentifier) {
      ProtocolError(texts::HTTP2ContinuationOtherStream);
    }
  } else if (FrameType == h2ftCONTINUATION) {
    ProtocolError(texts::HTTP2BlockNotOpen);
  }
  FLastFrame.FrameType = FrameType;
  FLastFrame.StreamIdentifier = StreamIdentifier;
  // A frame of any other type is always taken as ending the block.
  FLastFrame.EndHeaders = !CarriesBlock(FrameType) || (aFlags & h2flagEND_HEADERS) != 0;
}

void TvxrHTTP2_Frame::DoProcessPayload(std::span<const uint8_t> aPayload)
{
  // Ends sent by writers are applied first, so the payload is judged against current stream
  // states.
  DoApplyLocalEnds();
  // Resets charged for the previous frame's stream errors are taken now, outside the catch, so the
  // stream error went out first and a flood shows as its own error on the next frame. The count is
  // zeroed before the take, so a raise is not charged twice.
  if (FResetsUncharged > 0) {
    const int32_t resets = FResetsUncharged;
    FResetsUncharged = 0;
    DoTakeResets(resets);
  }
  try {
    DoDispatchPayload(aPayload);
  } catch (const TvxrHTTP2Exception& e) {
    // A stream error: the stream is over here at once (what comes for it later is what the
    // peer sent before it knew). A frame the peer should not have sent costs it a reset; a
    // refusal (too many streams, no room for a body) is one it may meet before it knows.
    if (e.ErrorResponse == h2errRST_STREAM && e.StreamIdentifier > 0) {
      // A stream error closes the stream here at once and is rethrown for the caller to answer
      // with RST_STREAM. A refused stream is not charged, since the peer may meet that before it
      // knows.
      if (e.ErrorCode != h2erREFUSED_STREAM) ++FResetsUncharged;
      DoCloseStream(e.StreamIdentifier, true);
    }
    throw;
  }
}

void TvxrHTTP2_Frame::DoDispatchPayload(std::span<const uint8_t> aPayload)
{
  switch (FrameType) {
    case h2ftDATA:
      DoReadFrameData(aPayload);
      break;
    case h2ftHEADERS:
      DoReadFrameHeaders(aPayload);
      break;
    case h2ftPRIORITY:
      DoReadFramePriority(aPayload);
      break;
    case h2ftRST_STREAM:
      DoReadFrameRSTStream(aPayload);
      break;
    case h2ftSETTINGS:
      DoReadFrameSettings(aPayload);
      break;
    case h2ftPUSH_PROMISE:
      DoReadFramePushPromise(aPayload);
      break;
    case h2ftPING:
      DoReadFramePing(aPayload);
      break;
    case h2ftGOAWAY:
      DoReadFrameGoAway(aPayload);
      break;
    case h2ftWINDOW_UPDATE:
      DoReadFrameWindowUpdate(aPayload);
      break;
    case h2ftCONTINUATION:
      DoReadFrameContinuation(aPayload);
      break;
    default:
      break;
  }
}

// ---- Receive windows ------------------------------------------------------------------------

void TvxrHTTP2_Frame::DoWriteWindowUpdate(int32_t aStreamIdentifier, int64_t aIncrement)
{
  TvxrHTTP2_Frame_WindowUpdate& frame = Frame_WindowUpdate();
  frame.StreamIdentifier = aStreamIdentifier;
  // Increments come from DoCredit, which sends what was consumed. That is at least half a window,
  // so it is 1 or more.
  frame.WindowSizeIncrement = static_cast<int32_t>(aIncrement);
  frame.WriteBytes();
}

void TvxrHTTP2_Frame::DoCredit(int64_t aLength, TvxrHTTP2_StreamResponse* aStream)
{
  // Nothing to credit for an empty payload.
  if (aLength <= 0) return;
  FReadConsumed += aLength;
  // The connection window is given back once half of HTTP2DefaultWindowSize has been consumed, by
  // exactly what was consumed, so it returns to where it started.
  if (FReadConsumed >= HTTP2DefaultWindowSize / 2) {
    const int64_t credit = FReadConsumed;
    FReadConsumed = 0;
    FReadWindowSize += credit;
    DoWriteWindowUpdate(0, credit);
  }
  if (aStream == nullptr) return;
  aStream->ConsumedSize += aLength;
  // With InitialWindowSize 65536, two frames of 16384 octets reach 32768 and send a WINDOW_UPDATE
  // of 32768 on the stream. The max(1, ...) keeps the threshold positive for a window of 0 or 1.
  if (aStream->ConsumedSize >= std::max<int64_t>(1, InitialWindowSize / 2)) {
    const int64_t credit = aStream->ConsumedSize;
    aStream->ConsumedSize = 0;
    aStream->WindowSize += credit;
    DoWriteWindowUpdate(aStream->StreamIdentifier, credit);
  }
}

// ---- Frames by type -------------------------------------------------------------------------

void TvxrHTTP2_Frame::DoRefuseData(int64_t aLength, Th2ErrorCodes aErrorCode, const char* aMessage)
{
  // The connection window is credited before the stream is refused, since the peer counts those
  // octets as spent. Then a stream error is raised, so this never returns.
  DoCredit(aLength, nullptr);
  RaiseHTTP2Error(aErrorCode, aMessage, h2errRST_STREAM, StreamIdentifier);
}

void TvxrHTTP2_Frame::DoReadFrameData(std::span<const uint8_t> aPayload)
{
  const int32_t id = StreamIdentifier;
  const auto length = static_cast<int64_t>(aPayload.size());
  // The connection window is checked and debited before the stream is looked at, so a DATA frame
  // that is dropped or refused still counts.
  if (length > FReadWindowSize) {
    RaiseHTTP2Error(h2erFLOW_CONTROL_ERROR, texts::HTTP2FlowControlConnection);
  }
  FReadWindowSize -= length;
  const auto stream = Streams().GetStream(id);
  if (!stream) {
    // DATA on a stream not opened yet is a connection error. The calls below raise or return, so
    // the code after this block always has a stream.
    if (IsIdleStream(id)) ProtocolError(texts::HTTP2IdleStream);
    // A closed stream: what the peer sent before it knew of a reset here is dropped, and so is
    // DATA on a stream closed too long ago to tell how.
    const TClosedHow how = DoHowClosed(id);
    // Late DATA that the peer sent before it learned of a reset here is dropped, and its octets
    // are credited back.
    if (how == TClosedHow::ResetHere || how == TClosedHow::Forgotten) {
      DoCredit(length, nullptr);
      return;
    }
    DoRefuseData(length, h2erSTREAM_CLOSED, texts::HTTP2DataStreamClosed);
  }
  const Th2StreamState state = stream->GetStreamState();
  if (state == h2ssHalfClosedRemote || state == h2ssClosed) {
    DoRefuseData(length, h2erSTREAM_CLOSED, texts::HTTP2HalfClosedRemoteStream);
  }
  // The stream's own window is checked after the connection's. An overrun is a stream error only.
  if (length > stream->WindowSize) {
    DoRefuseData(length, h2erFLOW_CONTROL_ERROR, texts::HTTP2FlowControlStream);
  }
  stream->WindowSize -= length;
  // A new frame for each DATA frame read, since the stream record keeps it.
  auto frame = std::make_shared<TvxrHTTP2_Frame_Data>(FFrameRole);
  frame->ReadFlags(FFrameFlags);
  frame->StreamIdentifier = id;
  frame->FrameLength = FrameLength;
  frame->ReadPayload(aPayload);
  stream->AddFrame(h2ftDATA, frame);
  if (OnReadFrameData) OnReadFrameData(this, *frame);
  // Once a body is refused, later frames still count against the windows but are not kept.
  if (!stream->BodyRefused) {
    stream->BodySize += static_cast<int64_t>(frame->Data.size());
    // More than the request announced: malformed, known now.
    if (stream->ContentLength >= 0 && stream->BodySize > stream->ContentLength) {
      DoRefuseData(length, h2erPROTOCOL_ERROR, texts::HTTP2ContentLength);
    }
    // A body grown larger than it may be in memory goes on in a temporary file.
    if (stream->Post_Stream == nullptr && FragmentedData != h2fdOnlyFragmented &&
        MemoryBodySize > 0 && stream->BodySize > MemoryBodySize &&
        stream->BodySize <= MaxBodySize) {
      DoSpillBody(*stream);
    }
    if (stream->Post_Stream != nullptr) {
      // A spilled body is bounded by MaxBodySize, a stream made by OnReadCreatePostStream by
      // MaxPostStreamSize.
      if (stream->BodySize > (stream->BodySpilled ? MaxBodySize : MaxPostStreamSize)) {
        stream->BodyRefused = true;
        stream->Post_Stream.reset();
        if (OnReadStreamBodyTooLarge) OnReadStreamBodyTooLarge(this, *stream);
      } else if (!frame->Data.empty()) {
        stream->Post_Stream->WriteBytes(frame->Data);
      }
    } else if (FragmentedData != h2fdOnlyFragmented) {
      const std::string key = StreamFrameKey(id, h2ftDATA);
      if (stream->BodySize > MaxBodySize) {
        stream->BodyRefused = true;
        ReadStreamFrames().DeleteItem(key);
        DoReleaseBody(*stream);
        if (OnReadStreamBodyTooLarge) OnReadStreamBodyTooLarge(this, *stream);
      } else if (!frame->Data.empty()) {
        // A refusal from OnHoldBodies is a REFUSED_STREAM error, which is not charged as a reset.
        if (!DoHoldBody(*stream, static_cast<int64_t>(frame->Data.size()))) {
          DoRefuseData(length, h2erREFUSED_STREAM, texts::HTTP2BodiesHeld);
        }
        auto record = ReadStreamFrames().GetItem(key);
        if (!record) {
          record = std::make_shared<TvxrHTTP2_Read_Stream_Frame>();
          record->ID = key;
          record->FrameType = h2ftDATA;
          record->StreamIdentifier = id;
          ReadStreamFrames().AddItem(record);
        }
        record->Frame = frame;
        record->FrameLength += length;
        record->PayLoad.insert(record->PayLoad.end(), frame->Data.begin(), frame->Data.end());
      }
    }
    // Each fragment is handed on as it comes, unless only whole bodies are wanted.
    if (!stream->BodyRefused && FragmentedData != h2fdOnlyBuffer) {
      DoReadStreamResponseFragment(*stream, frame->Data);
    }
  }
  // The frame that ends the stream credits only the connection, since no more DATA will come on
  // the stream.
  DoCredit(length, frame->EndStream ? nullptr : stream.get());
  if (!frame->EndStream) return;
  if (!stream->BodyRefused) {
    // The frame of the stream's end holds the stream's body (none when a post stream took it).
    frame->Data.clear();
    if (stream->Post_Stream == nullptr && FragmentedData != h2fdOnlyFragmented) {
      const std::string key = StreamFrameKey(id, h2ftDATA);
      if (const auto record = ReadStreamFrames().GetItem(key)) {
        frame->Data = std::move(record->PayLoad);
        ReadStreamFrames().DeleteItem(key);
      }
    }
    if (FragmentedData != h2fdOnlyFragmented) DoReadStreamResponse(*stream);
    DoBodyHandedOn(*stream);
    if (stream->Post_Stream != nullptr && OnReadDonePostStream && stream->Frame_Headers) {
      OnReadDonePostStream(this, stream->Frame_Headers->Headers(), stream->Post_Stream.get());
    }
  }
  // When the stream has reached closed, its record is dropped.
  if (stream->GetStreamState() == h2ssClosed) DoCloseStream(id);
}

void TvxrHTTP2_Frame::DoCountBlock(TvxrHTTP2_Read_Stream_Frame& aRecord, size_t aLength)
{
  // Each frame of a block counts toward both limits. A limit of 0 frames or fewer is taken as 1;
  // with 4, the fifth frame raises. Both are connection errors.
  aRecord.FrameLength += static_cast<int64_t>(aLength);
  if (++aRecord.Frames > std::max(1, MaxHeaderBlockFrames)) {
    RaiseHTTP2Error(h2erENHANCE_YOUR_CALM,
                    rtl::Format(texts::HTTP2HeaderBlockTooManyFrames, MaxHeaderBlockFrames));
  }
  if (aRecord.FrameLength > MaxHeaderBlockSize) {
    RaiseHTTP2Error(h2erENHANCE_YOUR_CALM,
                    rtl::Format(texts::HTTP2HeaderBlockTooLarge, MaxHeaderBlockSize));
  }
}

void TvxrHTTP2_Frame::DoKeepSpare(TvxrHTTP2_StreamResponse& aRemoved)
{
  // Only a HEADERS frame nothing else holds (neither another record nor another thread) is
  // kept, and only one: the next stream's block is decoded into it, into the room its list of
  // fields has already.
  std::shared_ptr<TvxrHTTP2_Frame_Headers>& frame = aRemoved.Frame_Headers;
  // A frame shared with anything else would change under that holder when reused, so only an
  // unshared one is kept.
  if (!frame || frame.use_count() != 1 || FSpareHeaders) return;
  FSpareHeaders = std::move(frame);
}

std::shared_ptr<TvxrHTTP2_Frame_Headers> TvxrHTTP2_Frame::DoNewHeadersFrame()
{
  if (!FSpareHeaders) {
    return std::make_shared<TvxrHTTP2_Frame_Headers>(&HPACK(), &StreamIdentifierCounter(),
                                                     FFrameRole);
  }
  // As a new frame would be: nothing of the stream it served stays.
  std::shared_ptr<TvxrHTTP2_Frame_Headers> frame = std::move(FSpareHeaders);
  // Every field that a read leaves set is reset, including Trailers and DecodeOnly, which Clear
  // leaves.
  frame->Headers().Recycle();
  frame->Clear();
  frame->ClearFlags();
  frame->Trailers = false;
  frame->DecodeOnly = false;
  frame->FrameLength = 0;
  frame->StreamIdentifier = 0;
  frame->ResetOffset();
  return frame;
}

void TvxrHTTP2_Frame::DoReadFrameHeaders(std::span<const uint8_t> aPayload)
{
  auto frame = DoNewHeadersFrame();
  frame->ReadFlags(FFrameFlags);
  frame->StreamIdentifier = StreamIdentifier;
  frame->FrameLength = FrameLength;
  // A block in one frame is counted with a record that is thrown away after the call, and is not
  // copied.
  if (frame->EndHeaders) {
    // A block in one frame is decoded from the frame's payload where it lies.
    TvxrHTTP2_Read_Stream_Frame count;
    DoCountBlock(count, aPayload.size());
    DoHeaderBlock(frame, aPayload, {});
    return;
  }
  auto record = std::make_shared<TvxrHTTP2_Read_Stream_Frame>();
  record->ID = StreamFrameKey(StreamIdentifier, h2ftHEADERS);
  record->Frame = frame;
  record->FrameType = h2ftHEADERS;
  record->StreamIdentifier = StreamIdentifier;
  // The payload is copied, because the view into the read buffer does not outlive this call.
  DoCountBlock(*record, aPayload.size());
  // The fixed fields are checked now; the block is decoded when it is complete.
  frame->DoValidatePayload(aPayload);
  record->PayLoad.assign(aPayload.begin(), aPayload.end());
  // A record left under the same key is replaced.
  ReadStreamFrames().DeleteItem(record->ID);
  ReadStreamFrames().AddItem(record);
}

void TvxrHTTP2_Frame::DoHeaderBlock(const std::shared_ptr<TvxrHTTP2_Frame_Headers>& aFrame,
                                    std::span<const uint8_t> aPayload,
                                    std::span<const uint8_t> aContinuation)
{
  const auto& frame = aFrame;
  const int32_t id = frame->StreamIdentifier;
  // The waiting record is removed first, since its payload and continuation are only read through
  // the spans passed in.
  if (FReadStreamFrames && FReadStreamFrames->Count() > 0) {
    FReadStreamFrames->DeleteItem(StreamFrameKey(id, h2ftHEADERS));
  }
  auto stream = Streams().GetStream(id);
  const auto decode = [&] {
    if (aContinuation.empty()) {
      frame->ReadPayload(aPayload);
    } else {
      frame->ReadPayload(aPayload, aContinuation);
    }
  };

  // A second block on a stream that has a header section is taken as a trailer section.
  if (stream && stream->Frame_Headers) {
    // The peer has ended the stream already: nothing more may come on it.
    const Th2StreamState state = stream->GetStreamState();
    if (state == h2ssHalfClosedRemote || state == h2ssClosed) {
      RaiseHTTP2Error(h2erSTREAM_CLOSED, texts::HTTP2HeadersStreamClosed);
    }
    // A trailer section: it must end the stream.
    frame->Trailers = true;
    decode();
    if (!frame->EndStream) {
      RaiseHTTP2Error(h2erPROTOCOL_ERROR, texts::HTTP2SecondHeaders, h2errRST_STREAM, id);
    }
    stream->AddFrame(h2ftHEADERS, static_cast<const TvxrHTTP2_Frame_Base&>(*frame));
    // Trailer fields are appended to the list of the first header section.
    stream->Frame_Headers->Headers().AddStrings(frame->Headers());
    if (OnReadFrameHeaders) OnReadFrameHeaders(this, *frame);
  } else {
    if (!stream) {
      if (HTTP2PeerOpensStream(FFrameRole, id)) {
        // A stream of the peer's at or below the highest identifier received, with no record, was
        // closed or skipped.
        if (id <= FLastStreamIdentifierRecv) {
          const TClosedHow how = DoHowClosed(id);
          if (how == TClosedHow::ResetHere || how == TClosedHow::Forgotten) {
            // Sent before the peer knew of the reset (a late trailer section): decoded for the
            // coder, then dropped.
            frame->DecodeOnly = true;
            // The block is still decoded, or the coder's table would fall out of step with the
            // peer's, but it is not checked and not kept.
            decode();
            return;
          }
          // A stream that is over, or an identifier out of order.
          if (how == TClosedHow::Ended) {
            RaiseHTTP2Error(h2erSTREAM_CLOSED, texts::HTTP2HeadersStreamClosed);
          }
          ProtocolError(texts::HTTP2StreamLowerThanLast);
        }
        // Raised before decoding, so a block that fails to decode still uses up its identifier.
        FLastStreamIdentifierRecv = id;
      } else if (FFrameRole == h2frServerRead) {
        ProtocolError(texts::HTTP2StreamIdentifierEven);
      }
      // Decoded before the concurrency check, so the coder stays in step even when the stream is
      // refused.
      decode();
      // A limit of 2147483647 means no limit, and the count is skipped.
      if (HTTP2PeerOpensStream(FFrameRole, id) && MaxConcurrentStreams != 2147483647u &&
          Streams().ConcurrentStreams(FFrameRole) >= static_cast<int64_t>(MaxConcurrentStreams)) {
        RaiseHTTP2Error(h2erREFUSED_STREAM, texts::HTTP2ConcurrentStreams, h2errRST_STREAM, id);
      }
      // The record is made only after every check has passed; a refused stream leaves no record.
      stream = Streams().AddStream(id, h2ssIdle);
      stream->WindowSize = InitialWindowSize;
    } else {
      decode();
    }
    stream->AddFrame(h2ftHEADERS, frame);
    if (HTTP2PeerOpensStream(FFrameRole, id)) {
      if (id > FLastProcessedStream.load()) FLastProcessedStream = id;
    }
    // -1 without the field; -2, a malformed value, is a stream error.
    stream->ContentLength = AnnouncedLength(frame->Headers());
    if (stream->ContentLength == -2) {
      RaiseHTTP2Error(h2erPROTOCOL_ERROR, texts::HTTP2ContentLengthNumber, h2errRST_STREAM, id);
    }
    if (OnReadFrameHeaders) OnReadFrameHeaders(this, *frame);
    if (!frame->EndStream) {
      // OnReadCreatePostStream may hand over a stream for the body; the record takes ownership of
      // it.
      if (frame->Method() == "POST" && OnReadCreatePostStream) {
        rtl::Stream* post = nullptr;
        OnReadCreatePostStream(this, frame->Headers(), post);
        stream->Post_Stream.reset(post);
      }
      // A length announced above the limit refuses the body at once. Its DATA frames are then only
      // counted against the windows.
      if (stream->Post_Stream != nullptr && frame->ContentLength() > MaxPostStreamSize) {
        stream->BodyRefused = true;
        stream->Post_Stream.reset();
        if (OnReadStreamBodyTooLarge) OnReadStreamBodyTooLarge(this, *stream);
        return;
      }
      if (stream->Post_Stream == nullptr && FragmentedData != h2fdOnlyFragmented &&
          frame->ContentLength() > MaxBodySize) {
        stream->BodyRefused = true;
        if (OnReadStreamBodyTooLarge) OnReadStreamBodyTooLarge(this, *stream);
      } else if (stream->Post_Stream == nullptr && FragmentedData != h2fdOnlyFragmented &&
                 MemoryBodySize > 0 && frame->ContentLength() > MemoryBodySize) {
        // Announced larger than a body may be in memory: into a temporary file from the start.
        DoSpillBody(*stream);
      }
      return;
    }
  }
  // END_STREAM: the request is complete.
  if (!stream->BodyRefused) {
    if (stream->Post_Stream == nullptr && FragmentedData != h2fdOnlyFragmented &&
        FReadStreamFrames && FReadStreamFrames->Count() > 0) {
      const std::string key = StreamFrameKey(id, h2ftDATA);
      if (const auto body = ReadStreamFrames().GetItem(key)) {
        if (stream->Frame_Data) stream->Frame_Data->Data = std::move(body->PayLoad);
        ReadStreamFrames().DeleteItem(key);
      }
    }
    if (FragmentedData != h2fdOnlyFragmented) DoReadStreamResponse(*stream);
    DoBodyHandedOn(*stream);
    if (stream->Post_Stream != nullptr && OnReadDonePostStream) {
      OnReadDonePostStream(this, stream->Frame_Headers->Headers(), stream->Post_Stream.get());
    }
  }
  // When the stream has reached closed, its record is dropped.
  if (stream->GetStreamState() == h2ssClosed) DoCloseStream(id);
}

void TvxrHTTP2_Frame::DoReadFrameContinuation(std::span<const uint8_t> aPayload)
{
  TvxrHTTP2_Frame_Continuation& frame = Frame_Continuation();
  frame.StreamIdentifier = StreamIdentifier;
  frame.FrameLength = FrameLength;
  frame.ReadPayload(aPayload);
  if (OnReadFrameContinuation) OnReadFrameContinuation(this, frame);
  // The open block is a HEADERS block or else a PUSH_PROMISE block; with neither, the fragment is
  // dropped.
  std::shared_ptr<TvxrHTTP2_Read_Stream_Frame> record =
      ReadStreamFrames().GetItem(StreamFrameKey(StreamIdentifier, h2ftHEADERS));
  if (!record)
    record = ReadStreamFrames().GetItem(StreamFrameKey(StreamIdentifier, h2ftPUSH_PROMISE));
  if (!record) return;
  DoCountBlock(*record, aPayload.size());
  // Fragments are appended in order; the block is decoded only once END_HEADERS arrives.
  record->Continuation.insert(record->Continuation.end(), aPayload.begin(), aPayload.end());
  if (!frame.EndHeaders) return;
  if (record->FrameType == h2ftHEADERS) {
    DoHeaderBlock(std::static_pointer_cast<TvxrHTTP2_Frame_Headers>(record->Frame), record->PayLoad,
                  record->Continuation);
  } else {
    DoPushPromiseBlock(record, record->Continuation);
  }
}

void TvxrHTTP2_Frame::DoReadFramePushPromise(std::span<const uint8_t> aPayload)
{
  // A server reading PUSH_PROMISE raises a connection error.
  if (FFrameRole == h2frServerRead) ProtocolError(texts::HTTP2ClientPush);
  auto frame = std::make_shared<TvxrHTTP2_Frame_PushPromise>(&HPACK(), &StreamIdentifierCounter(),
                                                             FFrameRole);
  frame->ReadFlags(FFrameFlags);
  frame->StreamIdentifier = StreamIdentifier;
  frame->FrameLength = FrameLength;
  auto record = std::make_shared<TvxrHTTP2_Read_Stream_Frame>();
  record->ID = StreamFrameKey(StreamIdentifier, h2ftPUSH_PROMISE);
  record->Frame = frame;
  record->FrameType = h2ftPUSH_PROMISE;
  record->StreamIdentifier = StreamIdentifier;
  DoCountBlock(*record, aPayload.size());
  // Copied even for a block in one frame, since DoPushPromiseBlock reads its payload from the
  // record.
  record->PayLoad.assign(aPayload.begin(), aPayload.end());
  if (frame->EndHeaders) {
    DoPushPromiseBlock(record, {});
    return;
  }
  // The fixed fields are checked now; the block is decoded when complete.
  frame->DoValidatePayload(aPayload);
  ReadStreamFrames().DeleteItem(record->ID);
  ReadStreamFrames().AddItem(record);
}

void TvxrHTTP2_Frame::DoPushPromiseBlock(
    const std::shared_ptr<TvxrHTTP2_Read_Stream_Frame>& aRecord,
    std::span<const uint8_t> aContinuation)
{
  const auto frame = std::static_pointer_cast<TvxrHTTP2_Frame_PushPromise>(aRecord->Frame);
  // The record is removed before decoding, so a raise does not leave it waiting.
  ReadStreamFrames().DeleteItem(aRecord->ID);
  if (aContinuation.empty()) {
    frame->ReadPayload(std::span<const uint8_t>(aRecord->PayLoad));
  } else {
    frame->ReadPayload(std::span<const uint8_t>(aRecord->PayLoad), aContinuation);
  }
  const int32_t promised = frame->PromisedStreamid;
  // The promised stream must still be idle: a reused or lower identifier is a connection error.
  if (!IsIdleStream(promised)) ProtocolError(texts::HTTP2StreamLowerThanLast);
  // From here on the frame refers to the promised stream, not to the one the promise came on.
  frame->StreamIdentifier = promised;
  const auto stream = Streams().AddStream(promised, h2ssIdle);
  stream->WindowSize = InitialWindowSize;
  stream->AddFrame(h2ftPUSH_PROMISE, frame);
  // Raised, so that DATA and HEADERS on the promised stream find it open and lower identifiers
  // count as used.
  FLastStreamIdentifierRecv = std::max(FLastStreamIdentifierRecv, promised);
  if (OnReadFramePushPromise) OnReadFramePushPromise(this, *frame);
}

void TvxrHTTP2_Frame::DoReadFramePriority(std::span<const uint8_t> aPayload)
{
  TvxrHTTP2_Frame_Priority& frame = Frame_Priority();
  frame.StreamIdentifier = StreamIdentifier;
  frame.FrameLength = FrameLength;
  frame.ReadPayload(aPayload);
  if (OnReadFramePriority) OnReadFramePriority(this, frame);
}

void TvxrHTTP2_Frame::DoReadFrameRSTStream(std::span<const uint8_t> aPayload)
{
  TvxrHTTP2_Frame_RSTStream& frame = Frame_RSTStream();
  frame.StreamIdentifier = StreamIdentifier;
  frame.FrameLength = FrameLength;
  frame.ReadPayload(aPayload);
  // Every received reset is charged against the token bucket, including one on a closed stream.
  DoTakeResets(1);
  const auto stream = Streams().GetStream(StreamIdentifier);
  if (!stream) {
    if (IsIdleStream(StreamIdentifier)) ProtocolError(texts::HTTP2IdleStream);
    // A reset on a stream that is not yet open is a connection error.
    return;  // a closed stream: a late reset
  }
  stream->AddFrame(h2ftRST_STREAM, frame);
  if (OnReadFrameRSTStream) OnReadFrameRSTStream(this, frame);
  DoCloseStream(StreamIdentifier);
}

void TvxrHTTP2_Frame::DoReadFrameSettings(std::span<const uint8_t> aPayload)
{
  TvxrHTTP2_Frame_Settings& frame = Frame_Settings();
  frame.FrameLength = FrameLength;
  frame.ReadPayload(aPayload);
  if (OnReadFrameSettings) OnReadFrameSettings(this, frame);
}

void TvxrHTTP2_Frame::DoReadFramePing(std::span<const uint8_t> aPayload)
{
  TvxrHTTP2_Frame_Ping& frame = Frame_Ping();
  frame.FrameLength = FrameLength;
  frame.ReadPayload(aPayload);
  if (OnReadFramePing) OnReadFramePing(this, frame);
}

void TvxrHTTP2_Frame::DoReadFrameGoAway(std::span<const uint8_t> aPayload)
{
  TvxrHTTP2_Frame_GoAway& frame = Frame_GoAway();
  frame.FrameLength = FrameLength;
  frame.ReadPayload(aPayload);
  if (OnReadFrameGoAway) OnReadFrameGoAway(this, frame);
}

void TvxrHTTP2_Frame::DoReadFrameWindowUpdate(std::span<const uint8_t> aPayload)
{
  TvxrHTTP2_Frame_WindowUpdate& frame = Frame_WindowUpdate();
  frame.StreamIdentifier = StreamIdentifier;
  frame.FrameLength = FrameLength;
  frame.ReadPayload(aPayload);
  // An update on stream 0 is for the connection; one on any other stream is recorded with the
  // stream before OnReadFrameWindowUpdate applies it.
  if (StreamIdentifier != 0) {
    const auto stream = Streams().GetStream(StreamIdentifier);
    if (!stream) {
      if (IsIdleStream(StreamIdentifier)) ProtocolError(texts::HTTP2IdleStream);
      return;  // a closed stream: a late update
    }
    stream->AddFrame(h2ftWINDOW_UPDATE, frame);
  }
  if (OnReadFrameWindowUpdate) OnReadFrameWindowUpdate(this, frame);
}

// ---- Complete streams -----------------------------------------------------------------------

void TvxrHTTP2_Frame::DoReadStreamResponse(TvxrHTTP2_StreamResponse& aStream)
{
  // The announced length must match the body size: the post stream's size when there is one, else
  // the octets counted. With "content-length: 10" and 8 octets received, the stream is reset with
  // PROTOCOL_ERROR.
  if (aStream.ContentLength != -1) {
    const int64_t size =
        aStream.Post_Stream != nullptr ? aStream.Post_Stream->Size() : aStream.BodySize;
    if (aStream.ContentLength != size) {
      RaiseHTTP2Error(h2erPROTOCOL_ERROR, texts::HTTP2ContentLength, h2errRST_STREAM,
                      aStream.StreamIdentifier);
    }
  }
  if (OnReadStreamResponse) OnReadStreamResponse(this, aStream);
}

void TvxrHTTP2_Frame::DoReadStreamResponseFragment(TvxrHTTP2_StreamResponse& aStream,
                                                   const TBytes& aBytes)
{
  if (OnReadStreamResponseFragment) OnReadStreamResponseFragment(this, aStream, aBytes);
}

}  // namespace ferrowire
