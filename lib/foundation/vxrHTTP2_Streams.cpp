/*
 * Tracks HTTP/2 streams and sends their DATA under flow control. Stream records move through the
 * stream states as frames are added, and they check stream identifier parity. The record list
 * finds, adds and removes records under one lock. The send queue keeps a window per stream and one
 * for the connection. It holds one item per queued body: frame payload bytes, shared bytes, or a
 * source stream read on demand. In rounds it writes as much of each item as the windows and
 * CanWrite allow, and moves the streams it served to the back when the output fills. A stream's
 * data is accepted only after OpenStream, and its window is forgotten when it ends or is closed.
 */
#include "lib/foundation/vxrHTTP2_Streams.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <vector>

#include "platform/rtl/Clock.h"

namespace ferrowire {

// Read-server and write-client roles count odd identifiers, and the other roles count even ones.
// For example, stream 5 under h2frServerRead gives true, and stream 4 gives false. Stream 0 is
// even.
bool HTTP2PeerOpensStream(Th2FrameRole aFrameRole, int32_t aStreamIdentifier)
{
  const bool odd = (aStreamIdentifier & 1) != 0;
  return aFrameRole == h2frServerRead || aFrameRole == h2frClientWrite ? odd : !odd;
}

// ---- Stream records -------------------------------------------------------------------------

TvxrHTTP2_StreamResponse::TvxrHTTP2_StreamResponse(int32_t aStreamIdentifier,
                                                   Th2StreamState aStreamState)
    : StreamIdentifier(aStreamIdentifier), FStreamState(aStreamState)
{
  // The record's queue ID is the decimal text of the stream identifier, for example "7" for stream
  // 7.
  ID = std::to_string(aStreamIdentifier);
}

TvxrHTTP2Request& TvxrHTTP2_StreamResponse::Request()
{
  // The request is created on first access, so records that never need one hold none.
  if (!FRequest) FRequest = std::make_unique<TvxrHTTP2Request>();
  return *FRequest;
}

bool TvxrHTTP2_StreamResponse::IsActive() const
{
  const Th2StreamState state = GetStreamState();
  return state == h2ssOpen || state == h2ssHalfClosedLocal || state == h2ssHalfClosedRemote;
}

void TvxrHTTP2_StreamResponse::AddFrame(Th2FrameType aFrameType,
                                        const std::shared_ptr<TvxrHTTP2_Frame_Base>& aFrame)
{
  // The state check runs first, so a frame it refuses raises before the parity check and is never
  // stored in the Frame_ fields below.
  DoStreamStateTransition(aFrameType, *aFrame);
  DoCheckStreamParity(aFrameType, *aFrame);
  switch (aFrameType) {
    case h2ftDATA:
      Frame_Data = std::static_pointer_cast<TvxrHTTP2_Frame_Data>(aFrame);
      break;
    case h2ftHEADERS:
      Frame_Headers = std::static_pointer_cast<TvxrHTTP2_Frame_Headers>(aFrame);
      break;
    case h2ftPUSH_PROMISE:
      Frame_PushPromise = std::static_pointer_cast<TvxrHTTP2_Frame_PushPromise>(aFrame);
      break;
    default:
      break;
  }
}

// Runs the same state and parity checks as the overload above but keeps no reference to the frame.
void TvxrHTTP2_StreamResponse::AddFrame(Th2FrameType aFrameType, const TvxrHTTP2_Frame_Base& aFrame)
{
  DoStreamStateTransition(aFrameType, aFrame);
  DoCheckStreamParity(aFrameType, aFrame);
}

namespace {

// Only DATA and HEADERS carry END_STREAM here; every other frame type counts as not ending the
// stream.
bool EndsStream(Th2FrameType aFrameType, const TvxrHTTP2_Frame_Base& aFrame)
{
  if (aFrameType == h2ftDATA) return static_cast<const TvxrHTTP2_Frame_Data&>(aFrame).EndStream;
  if (aFrameType == h2ftHEADERS) {
    return static_cast<const TvxrHTTP2_Frame_Headers&>(aFrame).EndStream;
  }
  return false;
}

[[noreturn]] void StateError(const char* aMessage, Th2ErrorCodes aCode = h2erPROTOCOL_ERROR)
{
  RaiseHTTP2Error(aCode, aMessage);
}

// The nine-octet head of a DATA frame carrying aSize octets on aStream.
std::array<uint8_t, HTTP2FrameHeaderSize> DataFrameHead(size_t aSize, uint8_t aFlags,
                                                        int32_t aStream)
{
  // The layout is a 24-bit big-endian length, the type, the flags, then the stream identifier as
  // 31 big-endian bits with the top bit cleared. For example, 300 octets on stream 3 gives 00 01
  // 2C, the type, the flags, then 00 00 00 03. The callers in this file cap aSize at
  // HTTP2MaxFramePayload.
  const uint32_t id = static_cast<uint32_t>(aStream) & 0x7FFFFFFFu;
  return {static_cast<uint8_t>(aSize >> 16),
          static_cast<uint8_t>(aSize >> 8),
          static_cast<uint8_t>(aSize),
          static_cast<uint8_t>(h2ftDATA),
          aFlags,
          static_cast<uint8_t>(id >> 24),
          static_cast<uint8_t>(id >> 16),
          static_cast<uint8_t>(id >> 8),
          static_cast<uint8_t>(id)};
}

}  // namespace

void TvxrHTTP2_StreamResponse::DoStreamStateTransition(Th2FrameType aFrameType,
                                                       const TvxrHTTP2_Frame_Base& aFrame)
{
  // Frames on stream 0 concern the connection and leave every stream's state alone.
  if (aFrame.StreamIdentifier == 0) return;
  const bool ends = EndsStream(aFrameType, aFrame);
  const bool steady = aFrameType == h2ftPRIORITY || aFrameType == h2ftWINDOW_UPDATE;
  switch (GetStreamState()) {
    // From idle, HEADERS opens the stream, or half-closes it remotely when it carries END_STREAM.
    // PUSH_PROMISE reserves it remotely. PRIORITY leaves the state as it is, and any other frame
    // raises PROTOCOL_ERROR.
    case h2ssIdle:
      if (aFrameType == h2ftHEADERS) {
        SetStreamState(ends ? h2ssHalfClosedRemote : h2ssOpen);
      } else if (aFrameType == h2ftPUSH_PROMISE) {
        SetStreamState(h2ssReservedRemote);
      } else if (aFrameType != h2ftPRIORITY) {
        StateError(texts::HTTP2IdleStream);
      }
      break;
    // A reserved stream stays put on PRIORITY or WINDOW_UPDATE and closes on RST_STREAM. Any other
    // frame raises.
    case h2ssReservedLocal:
      if (aFrameType == h2ftRST_STREAM) {
        SetStreamState(h2ssClosed);
      } else if (!steady) {
        StateError(texts::HTTP2ReservedLocalStream);
      }
      break;
    case h2ssReservedRemote:
      if (aFrameType == h2ftHEADERS) {
        SetStreamState(h2ssHalfClosedLocal);
      } else if (aFrameType == h2ftRST_STREAM) {
        SetStreamState(h2ssClosed);
      } else if (!steady) {
        StateError(texts::HTTP2ReservedRemoteStream);
      }
      break;
    case h2ssOpen:
      if (aFrameType == h2ftRST_STREAM) {
        SetStreamState(h2ssClosed);
      } else if (ends) {
        SetStreamState(h2ssHalfClosedRemote);
      }
      break;
    // In half-closed local every frame is accepted; END_STREAM or RST_STREAM closes the stream.
    case h2ssHalfClosedLocal:
      if (ends || aFrameType == h2ftRST_STREAM) SetStreamState(h2ssClosed);
      break;
    // In half-closed remote, PRIORITY, WINDOW_UPDATE and CONTINUATION are tolerated. Anything else
    // except RST_STREAM, including DATA with END_STREAM, raises STREAM_CLOSED.
    case h2ssHalfClosedRemote:
      if (aFrameType == h2ftRST_STREAM) {
        SetStreamState(h2ssClosed);
      } else if (!steady && aFrameType != h2ftCONTINUATION) {
        StateError(texts::HTTP2HalfClosedRemoteStream, h2erSTREAM_CLOSED);
      }
      break;
    case h2ssClosed:
      if (aFrameType != h2ftPRIORITY) StateError(texts::HTTP2ClosedStream, h2erSTREAM_CLOSED);
      break;
  }
}

void TvxrHTTP2_StreamResponse::DoCheckStreamParity(Th2FrameType aFrameType,
                                                   const TvxrHTTP2_Frame_Base& aFrame)
{
  if (aFrame.StreamIdentifier == 0) return;
  int32_t stream;
  bool promised = false;
  if (aFrameType == h2ftDATA || aFrameType == h2ftHEADERS) {
    // A record that has seen a PUSH_PROMISE skips the check for its DATA and HEADERS.
    if (Frame_PushPromise) return;
    stream = aFrame.StreamIdentifier;
  } else if (aFrameType == h2ftPUSH_PROMISE) {
    stream = static_cast<const TvxrHTTP2_Frame_PushPromise&>(aFrame).PromisedStreamid;
    promised = true;
  } else {
    return;
  }
  const bool readRole = aFrame.FrameRole == h2frClientRead || aFrame.FrameRole == h2frServerRead;
  // wantOdd is the read role XOR whether the identifier is a promised one. For example, a
  // read-role PUSH_PROMISE promising stream 2 wants even and passes, while promising stream 3
  // raises with HTTP2StreamIdentifierOdd.
  const bool wantOdd = readRole != promised;
  const bool odd = (stream & 1) != 0;
  if (odd != wantOdd) {
    StateError(odd ? texts::HTTP2StreamIdentifierOdd : texts::HTTP2StreamIdentifierEven);
  }
}

TvxrHTTP2_StreamResponses::ItemPtr TvxrHTTP2_StreamResponses::GetStream(int32_t aStreamIdentifier)
{
  rtl::LockGuard guard(Lock);
  for (const ItemPtr& item : List) {
    if (item->StreamIdentifier == aStreamIdentifier) return item;
  }
  return nullptr;
}

// If a record with this identifier exists, it is returned with its state unchanged and aState is
// ignored.
TvxrHTTP2_StreamResponses::ItemPtr TvxrHTTP2_StreamResponses::AddStream(int32_t aStreamIdentifier,
                                                                        Th2StreamState aState)
{
  rtl::LockGuard guard(Lock);
  // Looked up under the one lock taken here.
  for (const ItemPtr& existing : List) {
    if (existing->StreamIdentifier == aStreamIdentifier) return existing;
  }
  auto item = std::make_shared<TvxrHTTP2_StreamResponse>(aStreamIdentifier, aState);
  List.push_back(item);
  return item;
}

TvxrHTTP2_StreamResponses::ItemPtr TvxrHTTP2_StreamResponses::AddRequest(
    int32_t aStreamIdentifier, const TvxrHTTP2Request& aRequest)
{
  rtl::LockGuard guard(Lock);
  // The new record starts reserved-local and carries a copy of aRequest made through Assign. An
  // existing record is returned as it is, without the request.
  if (ItemPtr existing = GetStream(aStreamIdentifier)) return existing;
  auto item = std::make_shared<TvxrHTTP2_StreamResponse>(aStreamIdentifier, h2ssReservedLocal);
  item->Request().Assign(aRequest);
  List.push_back(item);
  return item;
}

bool TvxrHTTP2_StreamResponses::DeleteStream(int32_t aStreamIdentifier)
{
  return RemoveStream(aStreamIdentifier) != nullptr;
}

TvxrHTTP2_StreamResponses::ItemPtr TvxrHTTP2_StreamResponses::RemoveStream(
    int32_t aStreamIdentifier)
{
  rtl::LockGuard guard(Lock);
  const auto it = std::find_if(List.begin(), List.end(), [&](const ItemPtr& item) {
    return item->StreamIdentifier == aStreamIdentifier;
  });
  if (it == List.end()) return nullptr;
  // The record is moved out before the erase, so a caller holding the returned pointer keeps it
  // alive after it leaves the list. Only the first match is removed.
  ItemPtr removed = std::move(*it);
  List.erase(it);
  return removed;
}

int TvxrHTTP2_StreamResponses::ConcurrentStreams(Th2FrameRole aFrameRole)
{
  rtl::LockGuard guard(Lock);
  int count = 0;
  for (const ItemPtr& item : List) {
    // Counts only open or half-closed records whose identifier parity HTTP2PeerOpensStream accepts
    // for aFrameRole.
    if (item->IsActive() && HTTP2PeerOpensStream(aFrameRole, item->StreamIdentifier)) ++count;
  }
  return count;
}

// ---- The DATA send queue --------------------------------------------------------------------

TvxrHTTP2_Write_Data_Frame::TvxrHTTP2_Write_Data_Frame(TvxrHTTP2_Frame_Data& aSource)
    : Frame_Data(std::make_unique<TvxrHTTP2_Frame_Data>(aSource.FrameRole))
{
  // The queued frame takes the source's Data by move. The source's Data is then cleared, so the
  // caller's frame is empty afterwards.
  TvxrHTTP2_Frame_Data& frame = *Frame_Data;
  frame.EndStream = aSource.EndStream;
  frame.StreamIdentifier = aSource.StreamIdentifier;
  frame.StreamIdentifierRequest = aSource.StreamIdentifierRequest;
  frame.OnWriteBytes = aSource.OnWriteBytes;
  frame.Data = std::move(aSource.Data);
  aSource.Data.clear();
  frame.PayLoad();  // built once: the octets to send
  // Once the payload has been built, the swap with an empty vector releases Data's memory as well;
  // clear() would keep the capacity.
  TBytes().swap(frame.Data);
  ID = std::to_string(aSource.StreamIdentifier);
}

TvxrHTTP2_Write_Data_Frame::TvxrHTTP2_Write_Data_Frame(TvxrHTTP2_Frame_Data& aSource,
                                                       std::unique_ptr<rtl::Stream> aBody)
    : TvxrHTTP2_Write_Data_Frame(aSource)
{
  if (!aBody) return;
  // A negative stream position counts as 0. For a memory-backed body, a position past the end is
  // clamped below, so nothing is left to send.
  const int64_t at = std::max<int64_t>(0, aBody->Position());
  if (auto* shared = dynamic_cast<rtl::SharedBytesStream*>(aBody.get())) {
    Shared = shared->Shared();
  } else if (auto* memory = dynamic_cast<rtl::MemoryStream*>(aBody.get())) {
    // A memory stream's bytes are taken into a shared buffer instead of being read piece by piece.
    // Any other stream is kept and read as frames go out, with BodyLeft as its size minus the
    // position.
    Shared = std::make_shared<const TBytes>(memory->TakeBytes());
  } else {
    Body = std::move(aBody);
    BodyLeft = std::max<int64_t>(0, Body->Size() - at);
    return;
  }
  SharedAt = std::min(static_cast<size_t>(at), Shared->size());
}

// Octets still to send: the unread body for a streamed source, the bytes after SharedAt for shared
// bytes, otherwise the payload past the frame's write offset.
int64_t TvxrHTTP2_Write_Data_Frame::Remaining()
{
  if (Body) return BodyLeft;
  if (Shared) return static_cast<int64_t>(Shared->size() - SharedAt);
  return static_cast<int64_t>(Frame_Data->PayLoad().size()) - Frame_Data->GetOffset();
}

void TvxrHTTP2_Write_Data_Frames::AddFrame(TvxrHTTP2_Frame_Data& aFrame)
{
  rtl::LockGuard guard(Lock);
  // Data for a stream without a window record, whether never opened or already ended, is dropped
  // silently.
  if (FStreamWindows.find(aFrame.StreamIdentifier) == FStreamWindows.end()) return;
  List.push_back(std::make_shared<TvxrHTTP2_Write_Data_Frame>(aFrame));
  const uint64_t now = rtl::MonotonicMs();
  // The item's stall clock starts now, and the same timestamp is handed to the round so the clock
  // is read only once.
  List.back()->LastProgress = now;
  DoSendRounds(aFrame.StreamIdentifier, now);
}

void TvxrHTTP2_Write_Data_Frames::AddFrame(TvxrHTTP2_Frame_Data& aFrame,
                                           std::unique_ptr<rtl::Stream> aBody)
{
  rtl::LockGuard guard(Lock);
  if (FStreamWindows.find(aFrame.StreamIdentifier) == FStreamWindows.end()) return;
  // When the whole body can go out at once, it is written without queuing an item.
  if (DoSendWhole(aFrame, aBody.get())) return;
  List.push_back(std::make_shared<TvxrHTTP2_Write_Data_Frame>(aFrame, std::move(aBody)));
  const uint64_t now = rtl::MonotonicMs();
  List.back()->LastProgress = now;
  DoSendRounds(aFrame.StreamIdentifier, now);
}

bool TvxrHTTP2_Write_Data_Frames::DoSendWhole(TvxrHTTP2_Frame_Data& aFrame, rtl::Stream* aBody)
{
  auto* shared = dynamic_cast<rtl::SharedBytesStream*>(aBody);
  // The direct path takes only an unpadded frame with no payload of its own, a shared-bytes body
  // and an OnWriteData writer.
  if (!OnWriteData || !shared || !shared->Shared() || aFrame.Padded || !aFrame.Data.empty()) {
    return false;
  }
  const int32_t stream = aFrame.StreamIdentifier;
  // An unfinished item already queued on this stream must go first, or the stream's octets would
  // go out of order.
  for (const ItemPtr& item : List) {
    if (item->StreamIdentifier() == stream && !item->Finished) return false;
  }
  const TBytes& bytes = *shared->Shared();
  const size_t at =
      std::min(static_cast<size_t>(std::max<int64_t>(0, shared->Position())), bytes.size());
  const size_t size = bytes.size() - at;
  const auto window = FStreamWindows.find(stream);
  const int64_t room =
      std::min({window->second, FConnectionWindowSize, static_cast<int64_t>(HTTP2MaxFramePayload)});
  // The rest of the body must fit in one frame and in both windows. For example, 1000 octets left
  // with a connection window of 500 gives a room of 500, so the body is queued instead.
  if (static_cast<int64_t>(size) > room || (CanWrite && !CanWrite())) return false;
  // The frame an item would have written in its first round, in the same order.
  const uint8_t flags = aFrame.EndStream ? h2flagEND_STREAM : 0;
  OnWriteData(DataFrameHead(size, flags, stream),
              std::span<const uint8_t>(bytes.data() + at, size));
  window->second -= static_cast<int64_t>(size);
  FConnectionWindowSize -= static_cast<int64_t>(size);
  // The stream's window record is released only when END_STREAM has been written; otherwise the
  // stream stays open for more data.
  if (aFrame.EndStream) {
    DoForgetStream(window);
    if (OnStreamEnd) OnStreamEnd(stream);
  }
  return true;
}

void TvxrHTTP2_Write_Data_Frames::DoSendDataFrames()
{
  rtl::LockGuard guard(Lock);
  DoSendRounds(0);
}

void TvxrHTTP2_Write_Data_Frames::DoSendStreamDataFrame(int32_t aStreamIdentifier)
{
  rtl::LockGuard guard(Lock);
  DoSendRounds(aStreamIdentifier);
}

void TvxrHTTP2_Write_Data_Frames::DoSendRounds(int32_t aStreamIdentifier, uint64_t aNow)
{
  if (List.empty()) return;
  // An aNow of 0 means the caller had no timestamp, so the clock is read here. An
  // aStreamIdentifier of 0 serves every stream.
  const uint64_t now = aNow != 0 ? aNow : rtl::MonotonicMs();
  bool progress = true;
  // Rounds repeat while some item made progress. Each item gets at most one send per round, so the
  // streams take turns.
  while (progress && !List.empty()) {
    progress = false;
    // A copy: a stream's end may take its items out of the list (CloseStream).
    const std::vector<ItemPtr> items = List;
    std::vector<int32_t> served;
    bool full = false;
    for (const ItemPtr& item : items) {
      if (aStreamIdentifier != 0 && item->StreamIdentifier() != aStreamIdentifier) continue;
      if (item->Finished) continue;
      // Setting progress to false here ends the loop when the output is full, even if earlier
      // items in this round progressed.
      if (CanWrite && !CanWrite()) {
        progress = false;
        full = true;
        break;
      }
      if (DoSendItem(*item, now)) {
        progress = true;
        served.push_back(item->StreamIdentifier());
      }
    }
    // Finished items, including those whose stream vanished, leave the list only after the round.
    List.erase(
        std::remove_if(List.begin(), List.end(), [](const ItemPtr& i) { return i->Finished; }),
        List.end());
    if (full && !served.empty()) {
      // The output filled before every stream had its turn: the streams served go behind the
      // others (each keeping the order of its own items), so the next round starts with those
      // that waited.
      std::stable_partition(List.begin(), List.end(), [&served](const ItemPtr& i) {
        return std::find(served.begin(), served.end(), i->StreamIdentifier()) == served.end();
      });
    }
  }
}

bool TvxrHTTP2_Write_Data_Frames::DoSendItem(TvxrHTTP2_Write_Data_Frame& aItem, uint64_t aNow)
{
  TvxrHTTP2_Frame_Data& frame = *aItem.Frame_Data;
  const int32_t stream = frame.StreamIdentifier;
  const auto window = FStreamWindows.find(stream);
  if (window == FStreamWindows.end()) {
    // Marking the item finished lets the round remove it; it returns false because nothing was
    // written.
    aItem.Finished = true;  // the stream went meanwhile
    return false;
  }
  const uint8_t endFlags = frame.EndStream ? h2flagEND_STREAM : 0;
  if (aItem.Body) {
    // A few frames read from the source in one read, as many as the windows allow.
    const int64_t chunk = std::min({aItem.BodyLeft, window->second, FConnectionWindowSize,
                                    static_cast<int64_t>(kFramesPerRead) * HTTP2MaxFramePayload});
    // A body with octets left but no window room waits, reporting no progress until a window
    // update arrives.
    if (aItem.BodyLeft > 0 && chunk <= 0) return false;
    // Read straight into the frames written. A source that ends early ends the data there.
    const size_t want = static_cast<size_t>(std::max<int64_t>(chunk, 0));
    // lastIfFull tells the writer this read would finish the body if it returns everything asked
    // for. With BodyLeft 0 and neither window negative, want is 0 and lastIfFull is true, so one
    // call can still carry the stream's end.
    const bool lastIfFull = aItem.BodyLeft == chunk;
    const size_t got = OnWriteDataFrom
                           ? OnWriteDataFrom(*aItem.Body, want, lastIfFull, endFlags, stream)
                           : frame.WriteFramesFrom(*aItem.Body, want, lastIfFull, endFlags, stream);
    // A short read means the source ended early, so the body is treated as done. The windows are
    // debited by the octets actually read, not by the chunk. For example, BodyLeft 100000 with a
    // stream window of 30000 (and a larger per-read cap) reads 30000, leaves 70000 and empties the
    // stream window.
    aItem.BodyLeft = got < want ? 0 : aItem.BodyLeft - chunk;
    const bool last = aItem.BodyLeft == 0;
    window->second -= static_cast<int64_t>(got);
    FConnectionWindowSize -= static_cast<int64_t>(got);
    aItem.LastProgress = aNow;
    if (last) {
      aItem.Finished = true;
      aItem.Body.reset();
      if (frame.EndStream) {
        DoForgetStream(window);
        if (OnStreamEnd) OnStreamEnd(stream);
      }
    }
    return true;
  }
  if (aItem.Shared) {
    // One frame straight from the bytes, as large as the windows allow.
    const int64_t left = aItem.Remaining();
    const int64_t chunk = std::min(
        {left, window->second, FConnectionWindowSize, static_cast<int64_t>(HTTP2MaxFramePayload)});
    if (left > 0 && chunk <= 0) return false;
    const size_t size = static_cast<size_t>(std::max<int64_t>(chunk, 0));
    // END_STREAM goes only on the frame that reaches the end of the shared bytes; earlier frames
    // carry no flags.
    const bool last = static_cast<int64_t>(size) == left;
    const std::span<const uint8_t> payload(aItem.Shared->data() + aItem.SharedAt, size);
    const uint8_t flags = last ? endFlags : 0;
    // Without an OnWriteData callback, the frame's own writer is used after its offset is reset.
    if (OnWriteData) {
      OnWriteData(DataFrameHead(size, flags, stream), payload);
    } else {
      frame.ResetOffset();
      frame.DoWriteFrameBytes(h2ftDATA, flags, static_cast<int32_t>(size), payload, stream, 0);
    }
    aItem.SharedAt += size;
    window->second -= static_cast<int64_t>(size);
    FConnectionWindowSize -= static_cast<int64_t>(size);
    aItem.LastProgress = aNow;
    if (last) {
      aItem.Finished = true;
      aItem.Shared.reset();
      if (frame.EndStream) {
        DoForgetStream(window);
        if (OnStreamEnd) OnStreamEnd(stream);
      }
    }
    return true;
  }
  const TBytes& payload = frame.PayLoad();
  const int64_t remaining = static_cast<int64_t>(payload.size()) - frame.GetOffset();
  int64_t chunk = 0;
  // When the payload is already fully sent, the chunk stays 0 and no window is needed, yet the
  // write below still runs so the closing empty frame goes out.
  if (remaining > 0) {
    chunk = std::min({remaining, window->second, FConnectionWindowSize,
                      static_cast<int64_t>(HTTP2MaxFramePayload)});
    if (chunk <= 0) return false;
  }
  // With a length of 0 the writer puts out one frame (the empty frame that ends a body).
  const int32_t left =
      frame.DoWriteFrameBytes(h2ftDATA, endFlags, static_cast<int32_t>(chunk), payload, stream, 0);
  window->second -= chunk;
  FConnectionWindowSize -= chunk;
  aItem.LastProgress = aNow;
  // The writer's return is the payload left unsent; 0 means the item is done.
  if (left == 0) {
    aItem.Finished = true;
    if (frame.EndStream) {
      DoForgetStream(window);
      if (OnStreamEnd) OnStreamEnd(stream);
    }
  }
  return true;
}

void TvxrHTTP2_Write_Data_Frames::DoSetInitialWindowSize(uint32_t aValue)
{
  rtl::LockGuard guard(Lock);
  // The delta between the new and old initial size applies to every stream window, and the
  // connection window is unaffected.
  const int64_t change = static_cast<int64_t>(aValue) - static_cast<int64_t>(FInitialWindowSize);
  // Every window is checked before any is changed, so an overflow raises with every window still
  // as it was.
  for (auto& [stream, window] : FStreamWindows) {
    if (window + change > HTTP2MaxWindowSize) {
      RaiseHTTP2Error(h2erFLOW_CONTROL_ERROR, texts::HTTP2WindowIncrementExceeded);
    }
  }
  FInitialWindowSize = aValue;
  // Windows may go below zero. For example, lowering the initial size from 65535 to 16384 takes a
  // window of 10000 to -39151, and that stream sends nothing until updates lift it above 0.
  for (auto& [stream, window] : FStreamWindows) window += change;
  // A positive size may have made room, so a round over all streams runs.
  if (aValue > 0) DoSendRounds(0);
}

bool TvxrHTTP2_Write_Data_Frames::DoUpdateWindowSize(int32_t aStreamIdentifier, int32_t aIncrement)
{
  rtl::LockGuard guard(Lock);
  // Identifiers of 0 or less address the connection window, and an overflow there is a connection
  // error.
  if (aStreamIdentifier <= 0) {
    if (FConnectionWindowSize + aIncrement > HTTP2MaxWindowSize) {
      RaiseHTTP2Error(h2erFLOW_CONTROL_ERROR, texts::HTTP2WindowIncrementExceeded);
    }
    FConnectionWindowSize += aIncrement;
    return true;
  }
  const auto window = FStreamWindows.find(aStreamIdentifier);
  // An update for an unknown stream is ignored and reported as false rather than raised. No data
  // is sent here; a round must be started separately.
  if (window == FStreamWindows.end()) return false;
  // An overflow on one stream is raised as a stream error with RST_STREAM for that stream.
  if (window->second + aIncrement > HTTP2MaxWindowSize) {
    RaiseHTTP2Error(h2erFLOW_CONTROL_ERROR, texts::HTTP2WindowIncrementExceeded, h2errRST_STREAM,
                    aStreamIdentifier);
  }
  window->second += aIncrement;
  return true;
}

uint32_t TvxrHTTP2_Write_Data_Frames::GetInitialWindowSize()
{
  rtl::LockGuard guard(Lock);
  return FInitialWindowSize;
}

void TvxrHTTP2_Write_Data_Frames::SetInitialWindowSize(uint32_t aValue)
{
  DoSetInitialWindowSize(aValue);
}

int64_t TvxrHTTP2_Write_Data_Frames::GetConnectionWindowSize()
{
  rtl::LockGuard guard(Lock);
  return FConnectionWindowSize;
}

void TvxrHTTP2_Write_Data_Frames::OpenStream(int32_t aStreamIdentifier)
{
  rtl::LockGuard guard(Lock);
  // Opening a stream that is already open keeps its current window.
  if (FStreamWindows.find(aStreamIdentifier) != FStreamWindows.end()) return;
  if (FSpareWindows.empty()) {
    FStreamWindows.emplace(aStreamIdentifier, static_cast<int64_t>(FInitialWindowSize));
    return;
  }
  // A record of a stream that ended is taken again: no allocation per stream.
  auto node = std::move(FSpareWindows.back());
  FSpareWindows.pop_back();
  node.key() = aStreamIdentifier;
  node.mapped() = static_cast<int64_t>(FInitialWindowSize);
  FStreamWindows.insert(std::move(node));
}

void TvxrHTTP2_Write_Data_Frames::DoForgetStream(StreamWindows::iterator aWindow)
{
  // The caller holds Lock. At most kSpareWindowsKept node handles are kept for OpenStream to
  // reuse; the rest are erased. aWindow is invalid afterwards.
  if (FSpareWindows.size() < kSpareWindowsKept) {
    FSpareWindows.push_back(FStreamWindows.extract(aWindow));
  } else {
    FStreamWindows.erase(aWindow);
  }
}

bool TvxrHTTP2_Write_Data_Frames::IsStreamOpen(int32_t aStreamIdentifier)
{
  rtl::LockGuard guard(Lock);
  return FStreamWindows.find(aStreamIdentifier) != FStreamWindows.end();
}

int64_t TvxrHTTP2_Write_Data_Frames::StreamWindowSize(int32_t aStreamIdentifier)
{
  rtl::LockGuard guard(Lock);
  const auto window = FStreamWindows.find(aStreamIdentifier);
  // An unknown stream reads as 0, the same as an exhausted window.
  return window == FStreamWindows.end() ? 0 : window->second;
}

void TvxrHTTP2_Write_Data_Frames::CloseStream(int32_t aStreamIdentifier)
{
  // dropped is declared before the guard, so it is destroyed after the lock is released and the
  // removed items are freed outside the lock.
  std::vector<ItemPtr> dropped;
  rtl::LockGuard guard(Lock);
  if (const auto window = FStreamWindows.find(aStreamIdentifier); window != FStreamWindows.end()) {
    DoForgetStream(window);
  }
  for (auto it = List.begin(); it != List.end();) {
    if ((*it)->StreamIdentifier() == aStreamIdentifier) {
      (*it)->Finished = true;
      dropped.push_back(std::move(*it));
      it = List.erase(it);
    } else {
      ++it;
    }
  }
}

int64_t TvxrHTTP2_Write_Data_Frames::BufferedSize()
{
  rtl::LockGuard guard(Lock);
  int64_t size = 0;
  for (const ItemPtr& item : List) {
    // Items reading from a source stream are left out, and only octets already held in memory are
    // counted; QueuedSize counts them as well.
    if (!item->Body) size += item->Remaining();
  }
  return size;
}

bool TvxrHTTP2_Write_Data_Frames::HasFrames()
{
  rtl::LockGuard guard(Lock);
  return !List.empty();
}

bool TvxrHTTP2_Write_Data_Frames::HasSendableFrames()
{
  rtl::LockGuard guard(Lock);
  for (const ItemPtr& item : List) {
    if (item->Finished) continue;
    const auto window = FStreamWindows.find(item->StreamIdentifier());
    // Each of these cases can make progress on the next round without a window update: an item
    // whose stream is gone is removed, an item with nothing left needs no window for its empty end
    // frame, and otherwise both windows need room.
    if (window == FStreamWindows.end()) return true;  // dropped on the next round
    if (item->Remaining() <= 0) return true;
    if (window->second > 0 && FConnectionWindowSize > 0) return true;
  }
  return false;
}

std::vector<int32_t> TvxrHTTP2_Write_Data_Frames::StalledStreams(uint64_t aNow, int64_t aTimeoutMs)
{
  std::vector<int32_t> stalled;
  rtl::LockGuard guard(Lock);
  for (const ItemPtr& item : List) {
    // An item stamped after aNow is skipped. For example, LastProgress 1000 with aNow 31000 and a
    // 30000 timeout gives 30000 ≥ 30000, so the stream is stalled. Each stream is listed once.
    if (item->Finished || aNow < item->LastProgress) continue;
    if (static_cast<int64_t>(aNow - item->LastProgress) >= aTimeoutMs &&
        std::find(stalled.begin(), stalled.end(), item->StreamIdentifier()) == stalled.end()) {
      stalled.push_back(item->StreamIdentifier());
    }
  }
  return stalled;
}

int64_t TvxrHTTP2_Write_Data_Frames::StallLeft(uint64_t aNow, int64_t aTimeoutMs)
{
  // The result is the shortest time left before any unfinished item stalls, 0 when one is already
  // overdue, and -1 when no item is waiting.
  int64_t left = -1;
  rtl::LockGuard guard(Lock);
  for (const ItemPtr& item : List) {
    if (item->Finished) continue;
    const int64_t since =
        aNow > item->LastProgress ? static_cast<int64_t>(aNow - item->LastProgress) : 0;
    const int64_t rest = std::max<int64_t>(0, aTimeoutMs - since);
    if (left < 0 || rest < left) left = rest;
  }
  return left;
}

void TvxrHTTP2_Write_Data_Frames::Clear()
{
  std::vector<ItemPtr> dropped;
  rtl::LockGuard guard(Lock);
  dropped.swap(List);
  // Stream windows are cleared without being kept as spares. The connection window and the initial
  // size are kept, and the dropped items are freed after the lock is released.
  FStreamWindows.clear();
}

int64_t TvxrHTTP2_Write_Data_Frames::QueuedSize()
{
  rtl::LockGuard guard(Lock);
  int64_t size = 0;
  for (const ItemPtr& item : List) size += item->Remaining();
  return size;
}

}  // namespace ferrowire
