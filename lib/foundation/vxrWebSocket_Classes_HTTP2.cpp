/*
 * Implements the server side of HTTP/2 on a connection: a reading framer parses the peer's bytes
 * and calls back per frame and per finished request, and a writing framer encodes responses into
 * the output buffer HTTP2Out_, which DoHTTP2WriteOut hands to the transport. DoHTTP2ReadData runs
 * a read pass; a request found there goes to OnHTTP2Request, whose writers build frames under
 * HTTP2WriteLock_, while HTTP2OutLock_ guards the output buffer. Frames written during a pass go
 * out when the pass ends. DATA is made in bounded rounds as the transport drains. HTTP2TimeLeft
 * and DoHTTP2TimeOuts drive stall, idle and body-budget checks, and closing goes through GOAWAY
 * and a linger.
 */
#include "lib/foundation/vxrWebSocket_Classes_HTTP2.h"

#include <algorithm>
#include <chrono>
#include <string_view>

#include "lib/foundation/vxrBase_Classes.h"
#include "platform/net/NetErrors.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/Text.h"

namespace ferrowire {

namespace {

// The request a thread is reporting (OnHTTP2Request runs inside it): writers given stream 0
// answer on its stream.
struct CurrentRequest {
  // The connection whose request is being reported, compared only by address, and the stream of
  // that request.
  const void* Connection = nullptr;
  int32_t Stream = 0;
};
// Per thread, so requests reported on different threads do not see each other's stream.
thread_local CurrentRequest tlsCurrentRequest;

// Sets the thread's current request for its lifetime and puts back the one before, so a request
// reported inside another's handler restores the outer one when it ends.
class RequestScope {
 public:
  RequestScope(const void* aConnection, int32_t aStream) : Saved_(tlsCurrentRequest)
  {
    tlsCurrentRequest = {aConnection, aStream};
  }
  ~RequestScope() { tlsCurrentRequest = Saved_; }
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

 private:
  CurrentRequest Saved_;
};

// Trims bytes up to space at both ends and compares case-insensitively: " Keep-Alive " matches.
// These header names are not carried in HTTP/2 responses, so callers drop such lines.
bool IsConnectionSpecific(std::string_view aName)
{
  while (!aName.empty() && static_cast<uint8_t>(aName.front()) <= ' ') aName.remove_prefix(1);
  while (!aName.empty() && static_cast<uint8_t>(aName.back()) <= ' ') aName.remove_suffix(1);
  static constexpr std::string_view kNames[] = {"connection", "keep-alive", "proxy-connection",
                                                "transfer-encoding", "upgrade"};
  for (const std::string_view name : kNames) {
    // The size check filters out most names before the case-insensitive compare.
    if (aName.size() == name.size() && rtl::SameText(aName, name)) return true;
  }
  return false;
}

// A header line of the application that goes out: "Name: value", not connection-specific.
bool IsApplicationLine(std::string_view aLine)
{
  // A line without a colon, or one that begins with one, as pseudo-header lines do, is refused.
  // "X-Id: 7" passes, while "Connection: close" and ":status:200" do not.
  const size_t colon = aLine.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  return !IsConnectionSpecific(aLine.substr(0, colon));
}

// The fields of aHeaders into aFields, whose strings are reused.
void FieldsOf(const TvxrHTTP2DecodedHeaders& aHeaders, TvxrHTTP2HeaderFields& aFields)
{
  // Resizing keeps the strings already in aFields, so their buffers are reused. Each line is split
  // at its first "=": ":path=/a" gives ":path" and "/a"; a line without "=" becomes a name with an
  // empty value.
  aFields.resize(static_cast<size_t>(aHeaders.Count()));
  size_t at = 0;
  for (const std::string& line : aHeaders) {
    auto& [name, value] = aFields[at++];
    const size_t equals = line.find('=', line.empty() || line[0] != ':' ? 0 : 1);
    if (equals == std::string::npos) {
      name.assign(line);
      value.clear();
    } else {
      name.assign(line, 0, equals);
      value.assign(line, equals + 1);
    }
  }
}

// Header line added to each response the writers below build.
const std::string ServerLine = std::string("server:") + LibrarySoftware;

}  // namespace

// The read step of the connection's thread: frames written meanwhile go out when it ends.
class HTTP2ReadPass {
 public:
  // Marks the calling thread as the connection's read thread, which makes DoHTTP2Flush return
  // early there, so frames written during the pass collect in the output. A pass opened on a
  // thread already marked is nested: it neither clears the mark nor flushes.
  explicit HTTP2ReadPass(TvxrWSConnection_Base_HTTP2& aConnection)
      : Connection_(aConnection),
        Nested_(aConnection.HTTP2ReadThread_.load() == std::this_thread::get_id())
  {
    if (!Nested_) Connection_.HTTP2ReadThread_ = std::this_thread::get_id();
  }
  // The destructor only clears the mark; the output is written only by End.
  ~HTTP2ReadPass() { Leave(); }
  HTTP2ReadPass(const HTTP2ReadPass&) = delete;
  HTTP2ReadPass& operator=(const HTTP2ReadPass&) = delete;

  // Ends the pass and writes out what it left.
  void End()
  {
    // The mark is cleared first, since DoHTTP2Flush does nothing on the read thread.
    Leave();
    if (!Nested_) Connection_.DoHTTP2Flush();
  }

 private:
  void Leave()
  {
    // Left_ makes a second call after End do nothing.
    if (!Nested_ && !Left_) Connection_.HTTP2ReadThread_ = std::thread::id();
    Left_ = true;
  }

  TvxrWSConnection_Base_HTTP2& Connection_;
  const bool Nested_;
  bool Left_ = false;
};

// First exact, case-sensitive name match; a missing name gives a static empty string, so the
// reference stays valid.
const std::string& HTTP2FieldValue(const TvxrHTTP2HeaderFields& aFields, std::string_view aName)
{
  static const std::string none;
  for (const auto& [name, value] : aFields) {
    if (name == aName) return value;
  }
  return none;
}

Th2ErrorCodes HTTP2ErrorCodeOfCloseCode(int32_t aCloseCode)
{
  // Close codes map to HTTP/2 errors: negative, 1000 and 1001 give NO_ERROR, 1002 gives
  // PROTOCOL_ERROR, and any other code, e.g. 1011, gives INTERNAL_ERROR.
  if (aCloseCode < 0 || aCloseCode == 1000 || aCloseCode == 1001) return h2erNO_ERROR;
  if (aCloseCode == 1002) return h2erPROTOCOL_ERROR;
  return h2erINTERNAL_ERROR;
}

TvxrWSConnection_Base_HTTP2::TvxrWSConnection_Base_HTTP2() = default;

TvxrWSConnection_Base_HTTP2::~TvxrWSConnection_Base_HTTP2() = default;

// ---- The framers ----------------------------------------------------------------------------

TvxrHTTP2_Frame& TvxrWSConnection_Base_HTTP2::GetHTTP2FrameRead()
{
  // Made once per connection even when threads race for it. The local settings are applied only
  // after FHTTP2FrameRead is set, since DoHTTP2ApplyLocalSettings reads it; they apply as not yet
  // acknowledged.
  std::call_once(FrameReadMade_, [this] {
    auto reader = std::make_unique<TvxrHTTP2_Frame>(h2frServerRead);
    reader->OnWriteBytes = [this](void* sender, const TBytes& bytes) {
      DoHTTP2WriteBytes(sender, bytes);
    };
    reader->OnReadFrameData = [this](TvxrHTTP2_Frame* s, TvxrHTTP2_Frame_Data& f) {
      DoHTTP2ReadFrameData(s, f);
    };
    reader->OnReadFrameHeaders = [this](TvxrHTTP2_Frame* s, TvxrHTTP2_Frame_Headers& f) {
      DoHTTP2ReadFrameHeaders(s, f);
    };
    reader->OnReadFramePriority = [this](TvxrHTTP2_Frame* s, TvxrHTTP2_Frame_Priority& f) {
      DoHTTP2ReadFramePriority(s, f);
    };
    reader->OnReadFrameSettings = [this](TvxrHTTP2_Frame* s, TvxrHTTP2_Frame_Settings& f) {
      DoHTTP2ReadFrameSettings(s, f);
    };
    reader->OnReadFramePushPromise = [this](TvxrHTTP2_Frame* s, TvxrHTTP2_Frame_PushPromise& f) {
      DoHTTP2ReadFramePushPromise(s, f);
    };
    reader->OnReadFramePing = [this](TvxrHTTP2_Frame* s, TvxrHTTP2_Frame_Ping& f) {
      DoHTTP2ReadFramePing(s, f);
    };
    reader->OnReadFrameGoAway = [this](TvxrHTTP2_Frame* s, TvxrHTTP2_Frame_GoAway& f) {
      DoHTTP2ReadFrameGoAway(s, f);
    };
    reader->OnReadFrameWindowUpdate = [this](TvxrHTTP2_Frame* s, TvxrHTTP2_Frame_WindowUpdate& f) {
      DoHTTP2ReadFrameWindowUpdate(s, f);
    };
    reader->OnReadFrameRSTStream = [this](TvxrHTTP2_Frame* s, TvxrHTTP2_Frame_RSTStream& f) {
      DoHTTP2ReadFrameRSTStream(s, f);
    };
    reader->OnReadFrameContinuation = [this](TvxrHTTP2_Frame* s, TvxrHTTP2_Frame_Continuation& f) {
      DoHTTP2ReadFrameContinuation(s, f);
    };
    reader->OnReadStreamResponse = [this](TvxrHTTP2_Frame* s, TvxrHTTP2_StreamResponse& stream) {
      DoHTTP2ReadStreamResponse(s, stream);
    };
    reader->OnReadStreamBodyTooLarge = [this](TvxrHTTP2_Frame* s,
                                              TvxrHTTP2_StreamResponse& stream) {
      DoHTTP2ReadBodyTooLarge(s, stream);
    };
    reader->OnReadCreatePostStream =
        [this](TvxrHTTP2_Frame* s, const TvxrHTTP2DecodedHeaders& headers, rtl::Stream*& stream) {
          if (OnHTTP2CreatePostStream) OnHTTP2CreatePostStream(s, headers, stream);
        };
    reader->OnReadDonePostStream =
        [this](TvxrHTTP2_Frame* s, const TvxrHTTP2DecodedHeaders& headers, rtl::Stream* stream) {
          if (OnHTTP2DonePostStream) OnHTTP2DonePostStream(s, headers, stream);
        };
    // The reader asks here to keep bodies in memory; a false answer refuses the hold.
    reader->OnHoldBodies = [this](int64_t total) { return DoHTTP2HoldBodies(total); };
    FHTTP2FrameRead = std::move(reader);
    DoHTTP2ApplyLocalSettings(false);
  });
  return *FHTTP2FrameRead;
}

TvxrHTTP2_Frame& TvxrWSConnection_Base_HTTP2::GetHTTP2FrameWrite()
{
  // The writer is made on first use, in the same way as the reader.
  std::call_once(FrameWriteMade_, [this] {
    auto writer = std::make_unique<TvxrHTTP2_Frame>(h2frServerWrite);
    writer->OnWriteBytes = [this](void* sender, const TBytes& bytes) {
      DoHTTP2WriteBytes(sender, bytes);
    };
    writer->WriteDataFrames().OnStreamEnd = [this](int32_t stream) {
      // Ending a stream counts as activity for the idle time-out, and the reader is told the
      // stream ended on this side.
      HTTP2LastActive_ = rtl::MonotonicMs();
      GetHTTP2FrameRead().StreamEndedLocally(stream, false);
    };
    // DATA of bytes in memory goes into the output with one copy.
    writer->WriteDataFrames().OnWriteData = [this](std::span<const uint8_t> head,
                                                   std::span<const uint8_t> payload) {
      std::lock_guard lock(HTTP2OutLock_);
      // After ReleaseHTTP2 the output is dropped.
      if (HTTP2Released_) return;
      HTTP2Out_.insert(HTTP2Out_.end(), head.begin(), head.end());
      HTTP2Out_.insert(HTTP2Out_.end(), payload.begin(), payload.end());
      HTTP2OutSize_.store(HTTP2Out_.size());
    };
    // DATA read from a source goes straight into the output, a few frames in one read.
    writer->WriteDataFrames().OnWriteDataFrom = [this](rtl::Stream& source, size_t length,
                                                       bool lastIfFull, uint8_t endFlags,
                                                       int32_t stream) -> size_t {
      std::lock_guard lock(HTTP2OutLock_);
      // Reported as all taken so the writer does not try the stream again.
      if (HTTP2Released_) return length;
      // Room for a whole round of frames at once: growing a frame at a time would copy what
      // waits over and over.
      const size_t needed = HTTP2Out_.size() + TvxrHTTP2_Frame_Data::FramesSize(length);
      if (needed > HTTP2Out_.capacity()) {
        HTTP2Out_.reserve(std::max(needed, HTTP2OutKeptCapacity()));
      }
      const size_t got = TvxrHTTP2_Frame_Data::AppendFramesFrom(HTTP2Out_, source, length,
                                                                lastIfFull, endFlags, stream);
      HTTP2OutSize_.store(HTTP2Out_.size());
      return got;
    };
    // DATA is made a round at a time and written before the next: what the socket takes at
    // once is not held in memory meanwhile.
    writer->WriteDataFrames().CanWrite = [this] {
      return HTTP2OutSize_.load() < kHTTP2OutRound &&
             HTTP2QueuedOutput() < std::max<int64_t>(1, HTTP2MaxQueuedOutput);
    };
    writer->Frame_PushPromise().OnRequestPromisedStreamId = [this](int32_t& id) {
      // Promised streams take their identifiers from the reader's counter, the same one that
      // numbers the streams it tracks.
      DoHTTP2NewPromisedStreamId(id);
    };
    FHTTP2FrameWrite = std::move(writer);
  });
  return *FHTTP2FrameWrite;
}

void TvxrWSConnection_Base_HTTP2::DoHTTP2ApplyLocalSettings(bool aAcknowledged)
{
  TvxrHTTP2_Frame& reader = *FHTTP2FrameRead;
  const TvxrHTTP2_Frame_Settings& local = HTTP2Settings;
  // The frame size is kept within the range HTTP/2 allows, 16384 to 16777215.
  reader.MaxFrameSize = std::clamp<uint32_t>(local.MaxFrameSize, 16384, 16777215);
  reader.MaxConcurrentStreams = local.MaxConcurrentStreams;
  reader.FragmentedData = HTTP2FragmentedData;
  reader.MaxHeaderBlockSize = HTTP2MaxHeaderBlockSize;
  reader.MaxHeaderBlockFrames = HTTP2MaxHeaderBlockFrames;
  reader.MaxResetBurst = HTTP2MaxResetBurst;
  reader.ResetRate = HTTP2ResetRate;
  reader.MaxBodySize = HTTP2MaxRequestBodySize;
  reader.MemoryBodySize = HTTP2MemoryBodySize;
  reader.MaxPostStreamSize = HTTP2MaxPostStreamSize;
  // Until the peer acknowledges our SETTINGS it may still keep to the defaults, so a value
  // below its default binds only from then on.
  const uint32_t defaultWindow = static_cast<uint32_t>(HTTP2DefaultWindowSize);
  // For example, with a local window of 8192 and a default of 65535, the reader enforces 65535
  // until the peer acknowledges and 8192 after; both are capped at HTTP2MaxWindowSize.
  const uint32_t window = std::min<uint32_t>(
      aAcknowledged ? local.InitialWindowSize : std::max(local.InitialWindowSize, defaultWindow),
      static_cast<uint32_t>(HTTP2MaxWindowSize));
  if (window != reader.InitialWindowSize) {
    // Open streams move by the difference, so credit already used is kept: going from 65535 to
    // 8192 takes 57343 from each stream's window.
    const int64_t change = static_cast<int64_t>(window) - reader.InitialWindowSize;
    for (const auto& stream : reader.Streams().Snapshot()) stream->WindowSize += change;
    reader.InitialWindowSize = window;
  }
  // The HPACK table limit follows the same before-and-after-acknowledgement rule as the window.
  const uint32_t table = aAcknowledged
                             ? local.HeaderTableSize
                             : std::max<uint32_t>(local.HeaderTableSize, HPACKDefaultTableSize);
  reader.HPACK().SetDynamicTableSizeLimit(table);
  // The header list limit is only ever lowered here, never raised.
  if (local.MaxHeaderListSize < static_cast<uint32_t>(reader.HPACK().MaxHeaderListSize)) {
    reader.HPACK().MaxHeaderListSize = static_cast<int32_t>(local.MaxHeaderListSize);
  }
}

void TvxrWSConnection_Base_HTTP2::CopyHTTP2PeerSettings(TvxrHTTP2_Frame_Settings& aTarget)
{
  // Taken under HTTP2WriteLock_, the lock DoHTTP2ReadFrameSettings holds while it writes these
  // settings.
  std::lock_guard lock(HTTP2WriteLock_);
  aTarget.Assign(HTTP2PeerSettings_);
}

// ---- Output ---------------------------------------------------------------------------------

void TvxrWSConnection_Base_HTTP2::DoHTTP2WriteBytes(void*, const TBytes& aBytes)
{
  // Control frames and headers are appended here; after release they are dropped.
  std::lock_guard lock(HTTP2OutLock_);
  if (HTTP2Released_) return;
  HTTP2Out_.insert(HTTP2Out_.end(), aBytes.begin(), aBytes.end());
  HTTP2OutSize_.store(HTTP2Out_.size());
}

void TvxrWSConnection_Base_HTTP2::DoHTTP2Flush(bool aWait)
{
  // On the read thread the pass flushes when it ends (HTTP2ReadPass::End).
  if (HTTP2ReadThread_.load() == std::this_thread::get_id()) return;
  DoHTTP2WriteOut(aWait);
  // DATA held back while the output was full is made as it drains, a bounded round at a time.
  if (!FHTTP2FrameWrite || HTTP2Released_) return;
  TvxrHTTP2_Write_Data_Frames& queue = FHTTP2FrameWrite->WriteDataFrames();
  // At most 4096 rounds per call. A round stops the pump when the output is at its bound, when it
  // produced nothing, or when another thread is writing, since that thread takes the new frames
  // too.
  for (int round = 0; round < 4096 && queue.HasFrames(); ++round) {
    if (HTTP2QueuedOutput() >= std::max<int64_t>(1, HTTP2MaxQueuedOutput)) return;
    {
      std::lock_guard lock(HTTP2WriteLock_);
      queue.DoSendDataFrames();
    }
    {
      std::lock_guard lock(HTTP2OutLock_);
      if (HTTP2Out_.empty() || HTTP2Writing_) return;
    }
    DoHTTP2WriteOut(false);
  }
}

size_t TvxrWSConnection_Base_HTTP2::HTTP2OutKeptCapacity() const
{
  // A round of DATA stops once a round's octets or the bound of queued output is reached, so it
  // makes at most that much and one stream's turn more.
  const int64_t bound = std::clamp<int64_t>(HTTP2MaxQueuedOutput, 1, kHTTP2OutRound);
  const int64_t turn = static_cast<int64_t>(TvxrHTTP2_Frame_Data::FramesSize(
      static_cast<size_t>(TvxrHTTP2_Write_Data_Frames::kFramesPerRead) * HTTP2MaxFramePayload));
  return static_cast<size_t>(std::max<int64_t>(262144, bound + turn));
}

int64_t TvxrWSConnection_Base_HTTP2::HTTP2QueuedOutput()
{
  // Octets the transport still holds plus those waiting in this layer.
  return DoHTTP2TransportQueued() + static_cast<int64_t>(HTTP2OutSize_.load());
}

bool TvxrWSConnection_Base_HTTP2::DoHTTP2CountControlFrame(bool aRefusal)
{
  // Control frames written while nothing waits for the peer cost nothing: the count starts
  // again. Written while output waits, each is held until the peer reads; those of one read
  // step wait in this layer's output until the step ends, so a step's many count too. A
  // refusal answers a stream the peer may open before it knows the limit (many at once, in
  // one step): it counts only while the peer leaves earlier output untaken.
  if (HTTP2QueuedOutput() == 0) HTTP2ControlQueued_ = 0;
  if (aRefusal && DoHTTP2TransportQueued() == 0) return true;
  return ++HTTP2ControlQueued_ <= std::max(1, HTTP2MaxQueuedControlFrames);
}

bool TvxrWSConnection_Base_HTTP2::DoHTTP2HoldBodies(int64_t aTotal)
{
  // A small total holds nothing (the budget lets small messages be): no call for it.
  const int64_t held = aTotal <= TvxrWSInputBudget::SmallMessage ? 0 : aTotal;
  if (held == HTTP2BudgetHeld_.load()) return true;
  const std::shared_ptr<TvxrWSInputBudget> budget = InputBudget;
  if (!budget) return true;
  std::function<void()> shed;
  // The budget keeps the way to shed a holder from its first hold.
  if (HTTP2BudgetHeld_.load() == 0) {
    // The shed callback holds the connection weakly: once it is gone, a shed request does nothing.
    shed = [weak = weak_from_this()] {
      if (const auto self = weak.lock()) {
        static_cast<TvxrWSConnection_Base_HTTP2*>(self.get())->HTTP2ShedAsked_ = true;
      }
    };
  }
  // A refused hold leaves HTTP2BudgetHeld_ as it was and reports false to the reader.
  if (!budget->Hold(&HTTP2BudgetHeld_, held, shed)) return false;
  HTTP2BudgetHeld_ = held;
  return true;
}

void TvxrWSConnection_Base_HTTP2::DoHTTP2ShedBodies()
{
  // Looked at before it is cleared: a read step reads it once, without writing.
  if (!HTTP2ShedAsked_.load() || !HTTP2ShedAsked_.exchange(false) || !FHTTP2FrameRead) return;
  const std::shared_ptr<TvxrWSInputBudget> budget = InputBudget;
  // The bodies that held the room may have gone meanwhile: nothing is refused then.
  if (!budget || !budget->IsShed(&HTTP2BudgetHeld_)) return;
  TvxrHTTP2_Frame& reader = *FHTTP2FrameRead;
  for (const auto& stream : reader.Streams().Snapshot()) {
    // Streams holding bodies in memory are refused with REFUSED_STREAM, so the peer may try them
    // again.
    if (stream->BodyHeld > 0) DoHTTP2ResetStream(stream->StreamIdentifier, h2erREFUSED_STREAM);
  }
  // Their bodies go now, not with the next frame.
  reader.ApplyLocalEnds();
}

bool TvxrWSConnection_Base_HTTP2::DoHTTP2HasStreams()
{
  // Queued DATA counts as a live stream; the reader drops streams that ended locally before it
  // counts.
  if (FHTTP2FrameWrite && FHTTP2FrameWrite->WriteDataFrames().HasFrames()) return true;
  if (!FHTTP2FrameRead) return false;
  FHTTP2FrameRead->ApplyLocalEnds();
  return FHTTP2FrameRead->Streams().Count() > 0;
}

// Milliseconds until DoHTTP2TimeOuts is next needed, or -1 for none; each check offers a time to
// take, and the smallest one that is not negative wins.
int64_t TvxrWSConnection_Base_HTTP2::HTTP2TimeLeft()
{
  if (HTTP2Released_) return -1;
  const uint64_t now = rtl::MonotonicMs();
  if (const uint64_t until = HTTP2LingerUntil_.load(); until != 0) {
    const int64_t left = until > now ? static_cast<int64_t>(until - now) : 0;
    // The write side shuts once the transport has sent the GOAWAY: looked at now and then
    // while the peer takes it.
    return HTTP2LingerShut_ ? left : std::min<int64_t>(left, 10);
  }
  if (HTTP2Closed_) return -1;
  int64_t left = -1;
  const auto take = [&left](int64_t aLeft) {
    if (aLeft >= 0 && (left < 0 || aLeft < left)) left = aLeft;
  };
  // While bodies are held, the shed check is looked at every HTTP2ShedLookMs.
  if (HTTP2BudgetHeld_.load() > 0) take(HTTP2ShedLookMs);
  if (FHTTP2FrameWrite) {
    TvxrHTTP2_Write_Data_Frames& queue = FHTTP2FrameWrite->WriteDataFrames();
    if (queue.HasFrames()) {
      // Held back by the output: looked at again shortly, as the transport drains it. When the
      // output has drained already (the transport sends on its own, or another thread took
      // the queue) and the windows let a frame go, it is made now: no later event would wake
      // the connection for it, and the stream would wait for the stall time-out.
      if (HTTP2QueuedOutput() >= std::max<int64_t>(1, HTTP2MaxQueuedOutput)) {
        take(2);
      } else if (queue.HasSendableFrames()) {
        take(0);
      }
      if (HTTP2StallTimeOut > 0) take(queue.StallLeft(now, HTTP2StallTimeOut));
    }
  }
  if (HTTP2IdleTimeOut > 0 && !DoHTTP2HasStreams()) {
    const uint64_t idleSince = HTTP2LastActive_.load();
    // The time left is last activity plus the idle time-out minus now, never below 0: activity at
    // 1000, a time-out of 500 and now 1200 give 300.
    take(std::max<int64_t>(
        0, static_cast<int64_t>(idleSince + HTTP2IdleTimeOut) - static_cast<int64_t>(now)));
  }
  return left;
}

// Returns true once the connection has started to close: an idle GOAWAY was sent, or the linger
// ended and disconnected. Held bodies are shed, held DATA is pumped, stalled streams are
// cancelled, and then idleness is checked.
bool TvxrWSConnection_Base_HTTP2::DoHTTP2TimeOuts()
{
  if (HTTP2Released_) return false;
  if (HTTP2LingerUntil_.load() != 0) return DoHTTP2Linger();
  if (HTTP2Closed_ || !FHTTP2FrameWrite) return false;
  DoHTTP2ShedBodies();
  DoHTTP2Flush();
  const uint64_t now = rtl::MonotonicMs();
  if (HTTP2StallTimeOut > 0) {
    for (const int32_t stream :
         FHTTP2FrameWrite->WriteDataFrames().StalledStreams(now, HTTP2StallTimeOut)) {
      DoHTTP2ResetStream(stream, h2erCANCEL);
    }
  }
  if (HTTP2IdleTimeOut > 0 && !DoHTTP2HasStreams() &&
      now >= HTTP2LastActive_.load() + static_cast<uint64_t>(HTTP2IdleTimeOut)) {
    DoHTTP2GoAwayOnPass(h2erNO_ERROR);
    return true;
  }
  return false;
}

void TvxrWSConnection_Base_HTTP2::ReleaseHTTP2()
{
  // Runs once; later calls return at once.
  if (HTTP2Released_.exchange(true)) return;
  HTTP2Closed_ = true;
  if (FHTTP2FrameWrite) {
    std::lock_guard lock(HTTP2WriteLock_);
    FHTTP2FrameWrite->WriteDataFrames().Clear();
    FHTTP2PushPromisePendingRequests.Clear();
  }
  if (FHTTP2FrameRead) FHTTP2FrameRead->Release();
  // The budget gets back what this connection held.
  if (HTTP2BudgetHeld_.exchange(0) > 0) {
    if (const std::shared_ptr<TvxrWSInputBudget> budget = InputBudget) {
      budget->Hold(&HTTP2BudgetHeld_, 0, nullptr);
    }
  }
  std::lock_guard lock(HTTP2OutLock_);
  // Swapping with an empty buffer frees its memory; clear() would keep the capacity.
  TBytes().swap(HTTP2Out_);
  HTTP2OutSize_.store(0);
}

// One thread writes at a time, marked by HTTP2Writing_. Others leave their octets to it, or, with
// aWait, wait up to HTTP2CloseTimeOut (at least 1 ms) for it to finish and then write what is
// left.
void TvxrWSConnection_Base_HTTP2::DoHTTP2WriteOut(bool aWait)
{
  std::unique_lock lock(HTTP2OutLock_);
  if (HTTP2Writing_) {
    // The thread writing takes these octets too; a caller that must see them out waits.
    if (!aWait) return;
    HTTP2OutDone_.wait_for(lock, std::chrono::milliseconds(std::max(1, HTTP2CloseTimeOut)),
                           [this] { return !HTTP2Writing_; });
    if (HTTP2Writing_) return;
  }
  HTTP2Writing_ = true;
  TBytes out;
  while (!HTTP2Out_.empty()) {
    // The buffer is swapped out and sent without the lock, so other threads keep appending
    // meanwhile; the loop goes on until nothing new has come.
    out.swap(HTTP2Out_);
    HTTP2OutSize_.store(0);
    lock.unlock();
    try {
      // The queued frames are one block: written as it is, in one send, rather than copied
      // into the transport's write buffer first; what the socket does not take at once stays
      // in it, with the transport.
      if (!HTTP2Closed_) DoHTTP2WriteTransport(out);
    } catch (...) {
      // On a transport error, output still waiting is dropped, waiting threads are woken, and the
      // error goes to the caller.
      lock.lock();
      HTTP2Out_.clear();
      HTTP2OutSize_.store(0);
      HTTP2Writing_ = false;
      HTTP2OutDone_.notify_all();
      throw;
    }
    out.clear();
    lock.lock();
  }
  // The next frames reuse the buffer written last, unless it grew beyond a round of frames. A
  // call that found nothing to write leaves the buffer kept as it is.
  if (out.capacity() > HTTP2Out_.capacity() && out.capacity() <= HTTP2OutKeptCapacity()) {
    HTTP2Out_.swap(out);
  }
  HTTP2Writing_ = false;
  HTTP2OutDone_.notify_all();
}

void TvxrWSConnection_Base_HTTP2::DoHTTP2NewPromisedStreamId(int32_t& aId)
{
  aId = GetHTTP2FrameRead().StreamIdentifierCounter().GetNewIdentifier();
}

// Only the first call on a connection writes a GOAWAY; later ones return false. It names the last
// stream the reader processed.
bool TvxrWSConnection_Base_HTTP2::DoHTTP2WriteGoAway(int32_t aErrorCode, const std::string& aText)
{
  if (HTTP2GoAwaySent_.exchange(true)) return false;
  std::lock_guard lock(HTTP2WriteLock_);
  TvxrHTTP2_Frame_GoAway& frame = GetHTTP2FrameWrite().Frame_GoAway();
  frame.Clear();
  frame.LastStreamid = GetHTTP2FrameRead().LastProcessedStream();
  frame.ErrorCode = static_cast<uint32_t>(aErrorCode);
  frame.AdditionalDebugData = aText;
  frame.WriteBytes();
  return true;
}

// Used from reading and time-outs. The GOAWAY is written out, then a linger starts instead of
// blocking; a write that fails disconnects at once.
void TvxrWSConnection_Base_HTTP2::DoHTTP2GoAwayOnPass(int32_t aErrorCode)
{
  if (!DoHTTP2WriteGoAway(aErrorCode, "")) return;
  try {
    DoHTTP2WriteOut(true);
  } catch (const Exception&) {
    // The peer is gone already: nothing more to tell it.
    HTTP2Closed_ = true;
    Disconnect();
    return;
  }
  HTTP2Closed_ = true;
  // The backlog is noted so the linger can tell whether the peer is still reading.
  HTTP2LingerQueued_ = DoHTTP2TransportQueued();
  HTTP2LingerUntil_ = rtl::MonotonicMs() + static_cast<uint64_t>(std::max(1, HTTP2CloseTimeOut));
  DoHTTP2Linger();
}

// Returns true once it has disconnected. Incoming bytes are read and dropped. Each time the
// transport's backlog shrinks, the deadline moves to now plus the time-out: with a time-out of
// 1000, a backlog going from 500 to 300 at t gives t+1000.
bool TvxrWSConnection_Base_HTTP2::DoHTTP2Linger()
{
  if (HTTP2LingerUntil_.load() == 0) return false;
  // What the peer still sends is dropped: once it has ended, or at the deadline, the close
  // resets nothing it has not read.
  TBytes dropped;
  for (int64_t waiting = GetReadAvailable(); waiting > 0; waiting = GetReadAvailable()) {
    dropped.clear();
    DoReadBytes(dropped, std::min(waiting, HTTP2ReadChunk));
  }
  const uint64_t now = rtl::MonotonicMs();
  const uint64_t timeOut = static_cast<uint64_t>(std::max(1, HTTP2CloseTimeOut));
  int64_t queued = 0;
  if (!HTTP2LingerShut_) {
    // The GOAWAY goes out behind what waits: a peer that takes output is given the time for
    // it; once all is out, the write side is shut and the peer has the time to end.
    queued = DoHTTP2TransportQueued();
    if (queued < HTTP2LingerQueued_) HTTP2LingerUntil_ = now + timeOut;
    HTTP2LingerQueued_ = queued;
    if (queued == 0) {
      HTTP2LingerShut_ = true;
      HTTP2LingerUntil_ = now + timeOut;
      try {
        DoWriteShutdown(0);
      } catch (const Exception&) {
        // A failed shutdown ends the linger on this call.
        HTTP2LingerUntil_ = now;  // the peer is gone: closed below
      }
    }
  }
  // Still lingering while before the deadline and the connection is active.
  if (now < HTTP2LingerUntil_.load() && GetActive()) return false;
  HTTP2LingerUntil_ = 0;
  // A peer that takes nothing more is not waited for.
  if (queued > 0) DoHTTP2AbortTransport();
  Disconnect();
  return true;
}

// Blocking close. It waits up to HTTP2CloseTimeOut, polling every 5 ms, for the transport to send
// its queue, then shuts the write side. Disconnect runs even when a GOAWAY was sent before.
void TvxrWSConnection_Base_HTTP2::DoHTTP2GoAway(int32_t aErrorCode, const std::string& aText)
{
  if (DoHTTP2WriteGoAway(aErrorCode, aText)) {
    try {
      DoHTTP2WriteOut(true);
      // An engine that sends its queue on its own is given the time to get the GOAWAY out
      // behind what waits, before the write side shuts.
      const uint64_t end =
          rtl::MonotonicMs() + static_cast<uint64_t>(std::max(0, HTTP2CloseTimeOut));
      while (DoHTTP2TransportQueued() > 0 && rtl::MonotonicMs() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      HTTP2Closed_ = true;
      DoWriteShutdown(HTTP2CloseTimeOut);
    } catch (const Exception&) {
      // The peer is gone already: nothing more to tell it.
    }
    HTTP2Closed_ = true;
    std::this_thread::yield();
  }
  Disconnect();
}

void TvxrWSConnection_Base_HTTP2::DoHTTP2Close(int32_t aCloseCode)
{
  // A WebSocket close code becomes the GOAWAY error code, as mapped in HTTP2ErrorCodeOfCloseCode.
  DoHTTP2GoAway(HTTP2ErrorCodeOfCloseCode(aCloseCode), "");
}

// Returns true only when the GOAWAY has left this layer: nothing waits and no other thread is
// writing. Otherwise the connection is not marked closed.
bool TvxrWSConnection_Base_HTTP2::DoHTTP2SendGoAway(int32_t aErrorCode)
{
  if (!DoHTTP2WriteGoAway(aErrorCode, "")) return false;
  DoHTTP2WriteOut(false);
  {
    std::lock_guard lock(HTTP2OutLock_);
    if (HTTP2Writing_ || !HTTP2Out_.empty()) return false;
  }
  HTTP2Closed_ = true;
  return true;
}

// Writes RST_STREAM, drops the stream's queued DATA and any pending push for it, and tells the
// reader the stream was reset. The flush runs after the lock is released.
void TvxrWSConnection_Base_HTTP2::DoHTTP2ResetStream(int32_t aStreamIdentifier, int32_t aErrorCode)
{
  {
    std::lock_guard lock(HTTP2WriteLock_);
    TvxrHTTP2_Frame& writer = GetHTTP2FrameWrite();
    TvxrHTTP2_Frame_RSTStream& frame = writer.Frame_RSTStream();
    frame.StreamIdentifier = aStreamIdentifier;
    frame.ErrorCode = static_cast<uint32_t>(aErrorCode);
    frame.WriteBytes();
    writer.WriteDataFrames().CloseStream(aStreamIdentifier);
    const int pending = FHTTP2PushPromisePendingRequests.IndexOf(std::to_string(aStreamIdentifier));
    if (pending >= 0) FHTTP2PushPromisePendingRequests.Delete(pending);
  }
  GetHTTP2FrameRead().StreamEndedLocally(aStreamIdentifier, true);
  DoHTTP2Flush();
}

// Shutting the write side does nothing at this level.
void TvxrWSConnection_Base_HTTP2::DoWriteShutdown(int32_t) {}

// ---- Reading --------------------------------------------------------------------------------

void TvxrWSConnection_Base_HTTP2::DoHTTP2ReadData()
{
  // While lingering, incoming bytes are only drained.
  if (HTTP2LingerUntil_.load() != 0) {
    DoHTTP2Linger();
    return;
  }
  DoHTTP2ShedBodies();
  TBytes bytes;
  // One chunk per call, at most HTTP2ReadChunk bytes; it counts as activity for the idle time-out.
  DoReadBytes(bytes, std::min(GetReadAvailable(), HTTP2ReadChunk));
  HTTP2LastActive_ = rtl::MonotonicMs();
  HTTP2ReadPass pass(*this);
  TvxrHTTP2_Frame& reader = GetHTTP2FrameRead();
  std::span<const uint8_t> input(bytes);
  try {
    for (;;) {
      try {
        reader.ReadBytes(input);
        break;
      } catch (const TvxrHTTP2Exception& e) {
        // A connection error ends the pass first, so frames it wrote go out ahead of the GOAWAY.
        if (e.ErrorResponse == h2errGO_AWAY) {
          pass.End();
          DoHTTP2GoAwayOnPass(e.ErrorCode);
          return;
        }
        bool room;
        {
          std::lock_guard lock(HTTP2WriteLock_);
          // The RST_STREAM answering a stream error counts as a control frame; too many of them
          // close the connection with ENHANCE_YOUR_CALM.
          room = DoHTTP2CountControlFrame(e.ErrorCode == h2erREFUSED_STREAM);
        }
        if (!room) {
          pass.End();
          DoHTTP2GoAwayOnPass(h2erENHANCE_YOUR_CALM);
          return;
        }
        DoHTTP2ResetStream(e.StreamIdentifier, e.ErrorCode);
        // The reader is called again with an empty span, so the bytes given before are not passed
        // twice.
        input = {};
      }
    }
  } catch (...) {
    try {
      // Other exceptions still end the pass; an error from ending it is dropped so the first one
      // propagates.
      pass.End();
    } catch (...) {
    }
    throw;
  }
  pass.End();
}

void TvxrWSConnection_Base_HTTP2::DoHTTP2CheckFirstFrame(Th2FrameType aFrameType)
{
  // The peer's first frame must be SETTINGS; any other type is a PROTOCOL_ERROR.
  if (FSettingsReceived || aFrameType == h2ftSETTINGS) return;
  RaiseHTTP2Error(h2erPROTOCOL_ERROR, texts::HTTP2FirstFrameSettings);
}

void TvxrWSConnection_Base_HTTP2::DoHTTP2ReadStreamResponse(TvxrHTTP2_Frame*,
                                                            TvxrHTTP2_StreamResponse& aStream)
{
  // Requests are reported only to a handler, and only with headers.
  if (!OnHTTP2Request || !aStream.Frame_Headers) return;
  // The read thread's list of fields is reused from request to request; a request reported
  // while another is (a read step inside the handler) has its own.
  TvxrHTTP2HeaderFields own;
  const bool reuse = !HTTP2FieldsInUse_;
  TvxrHTTP2HeaderFields& fields = reuse ? HTTP2Fields_ : own;
  FieldsOf(aStream.Frame_Headers->Headers(), fields);
  // The scheme is kept in two copies: HTTP2SchemeRead_ for this thread to compare without a lock,
  // and HTTP2Scheme_ under HTTP2WriteLock_ for push promises.
  for (const auto& [name, value] : fields) {
    if (name != ":scheme") continue;
    if (value == HTTP2SchemeRead_) break;
    HTTP2SchemeRead_ = value;
    std::lock_guard lock(HTTP2WriteLock_);
    HTTP2Scheme_ = value;
    break;
  }
  // Clears the in-use flag when the report ends, and only if this report set it.
  struct InUse {
    bool& Flag;
    const bool Set;
    ~InUse()
    {
      if (Set) Flag = false;
    }
  } inUse{HTTP2FieldsInUse_, reuse};
  if (reuse) HTTP2FieldsInUse_ = true;
  static const TBytes none;
  const TBytes& body = aStream.Frame_Data ? aStream.Frame_Data->Data : none;
  rtl::Stream* post = aStream.Frame_Data ? aStream.Post_Stream.get() : nullptr;
  const int32_t id = aStream.StreamIdentifier;
  // Writers called with stream 0 from the handler answer this request.
  RequestScope scope(this, id);
  try {
    OnHTTP2Request(this, fields, body, id, 0, post);
  } catch (const net::HttpUnsupportedAuthorisationScheme&) {
    // An unsupported authorisation scheme is answered with 401 before the exception goes on.
    DoHTTP2SendStatus(401, "Unauthorized", id);
    throw;
  }
}

void TvxrWSConnection_Base_HTTP2::DoHTTP2ReadFrameSettings(TvxrHTTP2_Frame*,
                                                           TvxrHTTP2_Frame_Settings& aFrame)
{
  DoHTTP2CheckFirstFrame(h2ftSETTINGS);
  FSettingsReceived = true;
  if (aFrame.ACK) {
    // Only the first acknowledgement applies the local settings as acknowledged.
    if (!FSettingsSent.exchange(true)) DoHTTP2ApplyLocalSettings(true);
    return;
  }
  {
    std::lock_guard lock(HTTP2WriteLock_);
    TvxrHTTP2_Frame& writer = GetHTTP2FrameWrite();
    TvxrHTTP2_Frame_Settings& peer = HTTP2PeerSettings_;
    // Only the settings the frame carries are copied, by their HTTP/2 identifiers: 1 table size, 2
    // push, 3 streams, 4 window, 5 frame size, 6 header list, 8 CONNECT protocol.
    if (aFrame.Has(1)) peer.HeaderTableSize = aFrame.HeaderTableSize;
    if (aFrame.Has(2)) peer.EnablePush = aFrame.EnablePush;
    if (aFrame.Has(3)) peer.MaxConcurrentStreams = aFrame.MaxConcurrentStreams;
    if (aFrame.Has(4)) peer.InitialWindowSize = aFrame.InitialWindowSize;
    if (aFrame.Has(5)) peer.MaxFrameSize = aFrame.MaxFrameSize;
    if (aFrame.Has(6)) peer.MaxHeaderListSize = aFrame.MaxHeaderListSize;
    if (aFrame.Has(8)) peer.EnableConnectProtocol = aFrame.EnableConnectProtocol;
    if (aFrame.Has(1)) writer.HPACK().SetDynamicTableSizeLimit(peer.HeaderTableSize);
    if (aFrame.Has(4)) writer.SetWriteDataFramesInitialWindowSize(peer.InitialWindowSize);
    // The acknowledgement counts as a control frame; a flood raises ENHANCE_YOUR_CALM.
    if (!DoHTTP2CountControlFrame())
      RaiseHTTP2Error(h2erENHANCE_YOUR_CALM, texts::HTTP2ControlFlood);
    TvxrHTTP2_Frame_Settings& ack = writer.Frame_Settings();
    ack.ACK = true;
    ack.WriteBytes();
    // The ACK flag is reset so the shared frame object serves the next SETTINGS as a plain one.
    ack.ACK = false;
  }
  DoHTTP2Flush();
}

void TvxrWSConnection_Base_HTTP2::DoHTTP2ReadFramePing(TvxrHTTP2_Frame*,
                                                       TvxrHTTP2_Frame_Ping& aFrame)
{
  DoHTTP2CheckFirstFrame(h2ftPING);
  // Acknowledgements are ignored; other pings are answered with their own payload.
  if (aFrame.ACK) return;
  {
    std::lock_guard lock(HTTP2WriteLock_);
    if (!DoHTTP2CountControlFrame())
      RaiseHTTP2Error(h2erENHANCE_YOUR_CALM, texts::HTTP2ControlFlood);
    TvxrHTTP2_Frame_Ping& pong = GetHTTP2FrameWrite().Frame_Ping();
    pong.ACK = true;
    pong.PayLoad = aFrame.PayLoad;
    pong.WriteBytes();
    pong.ACK = false;
  }
  DoHTTP2Flush();
}

void TvxrWSConnection_Base_HTTP2::DoHTTP2ReadFrameWindowUpdate(TvxrHTTP2_Frame*,
                                                               TvxrHTTP2_Frame_WindowUpdate& aFrame)
{
  DoHTTP2CheckFirstFrame(h2ftWINDOW_UPDATE);
  {
    std::lock_guard lock(HTTP2WriteLock_);
    // The extra credit may let held DATA go, so a flush follows.
    GetHTTP2FrameWrite().SetWriteDataFramesWindowSize(aFrame.StreamIdentifier,
                                                      aFrame.WindowSizeIncrement);
  }
  DoHTTP2Flush();
}

void TvxrWSConnection_Base_HTTP2::DoHTTP2ReadFrameHeaders(TvxrHTTP2_Frame*,
                                                          TvxrHTTP2_Frame_Headers& aFrame)
{
  DoHTTP2CheckFirstFrame(h2ftHEADERS);
  // Trailers do not open a stream; other HEADERS open the stream for the writer, which
  // DoHTTP2CanSend requires before any answer.
  if (aFrame.Trailers) return;
  std::lock_guard lock(HTTP2WriteLock_);
  GetHTTP2FrameWrite().WriteDataFrames().OpenStream(aFrame.StreamIdentifier);
}

// DATA, PRIORITY, PUSH_PROMISE and GOAWAY are only checked against the first-frame rule here.
void TvxrWSConnection_Base_HTTP2::DoHTTP2ReadFrameData(TvxrHTTP2_Frame*, TvxrHTTP2_Frame_Data&)
{
  DoHTTP2CheckFirstFrame(h2ftDATA);
}

void TvxrWSConnection_Base_HTTP2::DoHTTP2ReadFramePriority(TvxrHTTP2_Frame*,
                                                           TvxrHTTP2_Frame_Priority&)
{
  DoHTTP2CheckFirstFrame(h2ftPRIORITY);
}

void TvxrWSConnection_Base_HTTP2::DoHTTP2ReadFramePushPromise(TvxrHTTP2_Frame*,
                                                              TvxrHTTP2_Frame_PushPromise&)
{
  DoHTTP2CheckFirstFrame(h2ftPUSH_PROMISE);
}

void TvxrWSConnection_Base_HTTP2::DoHTTP2ReadFrameGoAway(TvxrHTTP2_Frame*, TvxrHTTP2_Frame_GoAway&)
{
  DoHTTP2CheckFirstFrame(h2ftGOAWAY);
}

void TvxrWSConnection_Base_HTTP2::DoHTTP2ReadFrameContinuation(TvxrHTTP2_Frame*,
                                                               TvxrHTTP2_Frame_Continuation&)
{}

void TvxrWSConnection_Base_HTTP2::DoHTTP2ReadFrameRSTStream(TvxrHTTP2_Frame*,
                                                            TvxrHTTP2_Frame_RSTStream& aFrame)
{
  DoHTTP2CheckFirstFrame(h2ftRST_STREAM);
  std::lock_guard lock(HTTP2WriteLock_);
  // The peer reset the stream: its queued DATA and any pending push for it are dropped.
  GetHTTP2FrameWrite().WriteDataFrames().CloseStream(aFrame.StreamIdentifier);
  const int pending =
      FHTTP2PushPromisePendingRequests.IndexOf(std::to_string(aFrame.StreamIdentifier));
  if (pending >= 0) FHTTP2PushPromisePendingRequests.Delete(pending);
}

void TvxrWSConnection_Base_HTTP2::DoHTTP2ReadBodyTooLarge(TvxrHTTP2_Frame*,
                                                          TvxrHTTP2_StreamResponse& aStream)
{
  // A 413 goes out before the reset, while the stream is still open for sending.
  DoHTTP2SendStatus(413, "Payload Too Large", aStream.StreamIdentifier);
  DoHTTP2ResetStream(aStream.StreamIdentifier, h2erNO_ERROR);
}

// ---- Writers --------------------------------------------------------------------------------

int32_t TvxrWSConnection_Base_HTTP2::DoHTTP2StreamOf(int32_t aStreamIdentifier) const
{
  // A positive identifier is used as it is. For 0 or less, the request this thread is reporting on
  // this connection is used: inside OnHTTP2Request for stream 5, DoHTTP2SendStatus(404, "", 0)
  // answers stream 5. Otherwise it throws.
  if (aStreamIdentifier > 0) return aStreamIdentifier;
  if (tlsCurrentRequest.Connection == this && tlsCurrentRequest.Stream > 0) {
    return tlsCurrentRequest.Stream;
  }
  throw Exception(texts::HTTP2NoRequestStream);
}

void TvxrWSConnection_Base_HTTP2::AddHeaderLines(TvxrHTTP2HeadersToEncode& aLines,
                                                 const rtl::StringList* aHeaders)
{
  // Null means no extra lines; lines that are not application lines are dropped.
  if (aHeaders == nullptr) return;
  for (const std::string& line : *aHeaders) {
    if (IsApplicationLine(line)) aLines.Add(line);
  }
}

// Callers hold HTTP2WriteLock_; the shared HEADERS frame is reset and its line list is returned
// for filling.
TvxrHTTP2HeadersToEncode& TvxrWSConnection_Base_HTTP2::DoHTTP2BeginHeaders(
    int32_t aStreamIdentifier)
{
  TvxrHTTP2_Frame_Headers& frame = GetHTTP2FrameWrite().Frame_Headers();
  frame.Clear();
  frame.ClearFlags();
  frame.StreamIdentifier = aStreamIdentifier;
  return frame.WriteHeaders();
}

void TvxrWSConnection_Base_HTTP2::DoHTTP2EndHeaders(bool aEndStream,
                                                    std::span<const std::string_view> aLines)
{
  TvxrHTTP2_Frame& writer = GetHTTP2FrameWrite();
  TvxrHTTP2_Frame_Headers& frame = writer.Frame_Headers();
  frame.EndHeaders = true;
  frame.EndStream = aEndStream;
  if (aLines.empty()) {
    frame.WriteBytes();
  } else {
    frame.WriteLines(aLines);
  }
  // Ending the stream with the headers closes it for the writer and for the reader, without a
  // reset.
  if (!aEndStream) return;
  writer.WriteDataFrames().CloseStream(frame.StreamIdentifier);
  GetHTTP2FrameRead().StreamEndedLocally(frame.StreamIdentifier, false);
}

// The DATA is queued, not written: DoHTTP2Flush and the pump make it as windows and output allow.
// The frame ends the stream when its data is done.
void TvxrWSConnection_Base_HTTP2::DoHTTP2WriteData(int32_t aStreamIdentifier,
                                                   int32_t aRequestStreamIdentifier, TBytes aData,
                                                   std::unique_ptr<rtl::Stream> aBody)
{
  TvxrHTTP2_Frame& writer = GetHTTP2FrameWrite();
  TvxrHTTP2_Frame_Data& frame = writer.Frame_Data();
  frame.Clear();
  frame.ClearFlags();
  frame.StreamIdentifier = aStreamIdentifier;
  frame.StreamIdentifierRequest = aRequestStreamIdentifier;
  frame.EndStream = true;
  frame.Data = std::move(aData);
  if (aBody) {
    writer.WriteDataFrames().AddFrame(frame, std::move(aBody));
  } else {
    writer.WriteDataFrames().AddFrame(frame);
  }
}

bool TvxrWSConnection_Base_HTTP2::DoHTTP2CanSend(int32_t aStreamIdentifier)
{
  // Callers hold HTTP2WriteLock_.
  return GetHTTP2FrameWrite().WriteDataFrames().IsStreamOpen(aStreamIdentifier);
}

void TvxrWSConnection_Base_HTTP2::DoHTTP2SendSettings()
{
  {
    std::lock_guard lock(HTTP2WriteLock_);
    TvxrHTTP2_Frame_Settings& frame = GetHTTP2FrameWrite().Frame_Settings();
    frame.Assign(HTTP2Settings);
    frame.ACK = false;
    // The CONNECT protocol setting is always sent as off, whatever HTTP2Settings holds.
    frame.EnableConnectProtocol = false;
    frame.WriteBytes();
  }
  // Makes the reader, which applies the local settings as not yet acknowledged.
  GetHTTP2FrameRead();
  HTTP2LastActive_ = rtl::MonotonicMs();
  DoHTTP2Flush();
  Enabled = true;
  if (OnUpdate) OnUpdate(this, 1);
}

void TvxrWSConnection_Base_HTTP2::DoHTTP2SendResponse(
    int32_t aStatus, const rtl::StringList& aHeaders, rtl::Stream* aContent,
    int32_t aPushStreamIdentifier, int32_t aRequestStreamIdentifier,
    const rtl::StringList* aPushPromises, const std::string& aAuthority)
{
  // The caller keeps its stream: what it holds is taken now (shared bytes by reference).
  std::unique_ptr<rtl::Stream> body;
  // Shared bytes are passed on by reference; any other stream is read out now into memory.
  if (const auto* shared = dynamic_cast<const rtl::SharedBytesStream*>(aContent)) {
    body = std::make_unique<rtl::SharedBytesStream>(shared->Shared());
  } else if (aContent != nullptr) {
    body = std::make_unique<rtl::MemoryStream>(aContent->ReadAllBytes());
  }
  DoHTTP2SendResponseFrom(aStatus, aHeaders, std::move(body), aPushStreamIdentifier,
                          aRequestStreamIdentifier, aPushPromises, aAuthority);
}

void TvxrWSConnection_Base_HTTP2::DoHTTP2SendResponseFrom(
    int32_t aStatus, const rtl::StringList& aHeaders, std::unique_ptr<rtl::Stream> aContent,
    int32_t aPushStreamIdentifier, int32_t aRequestStreamIdentifier,
    const rtl::StringList* aPushPromises, const std::string& aAuthority)
{
  // The views point into aHeaders, which outlives the call.
  const std::vector<std::string_view> lines(aHeaders.begin(), aHeaders.end());
  DoHTTP2SendResponseFrom(aStatus, std::span<const std::string_view>(lines), std::move(aContent),
                          aPushStreamIdentifier, aRequestStreamIdentifier, aPushPromises,
                          aAuthority);
}

void TvxrWSConnection_Base_HTTP2::DoHTTP2SendResponseFrom(
    int32_t aStatus, std::span<const std::string_view> aHeaders,
    std::unique_ptr<rtl::Stream> aContent, int32_t aPushStreamIdentifier,
    int32_t aRequestStreamIdentifier, const rtl::StringList* aPushPromises,
    const std::string& aAuthority)
{
  // With a push identifier above 0 this answers a promised stream, and aRequestStreamIdentifier is
  // taken as given; otherwise the request stream comes from DoHTTP2StreamOf.
  const int32_t request = aPushStreamIdentifier > 0 ? aRequestStreamIdentifier
                                                    : DoHTTP2StreamOf(aRequestStreamIdentifier);
  const int32_t stream = aPushStreamIdentifier > 0 ? aPushStreamIdentifier : request;
  {
    std::lock_guard lock(HTTP2WriteLock_);
    // A stream that is no longer open is skipped silently.
    if (!DoHTTP2CanSend(stream)) return;
    // Promises go out only with an ordinary response, a non-empty list and a peer that allows
    // push.
    const bool push = aPushStreamIdentifier <= 0 && aPushPromises != nullptr &&
                      !aPushPromises->Empty() && HTTP2PeerSettings_.EnablePush;
    DoHTTP2BeginHeaders(stream);
    // The lines go to the coder as views of the caller's strings, not copied into the frame.
    const std::string status = ":status:" + std::to_string(aStatus);
    // A reused member list; its views stay valid through DoHTTP2EndHeaders, since status is local
    // and ServerLine static.
    std::vector<std::string_view>& lines = HTTP2ResponseLines_;
    lines.clear();
    lines.push_back(status);
    for (const std::string_view line : aHeaders) {
      if (IsApplicationLine(line)) lines.push_back(line);
    }
    lines.push_back(ServerLine);
    // A stream with promises stays open for them: its body (maybe empty) ends it.
    DoHTTP2EndHeaders(aContent == nullptr && !push, lines);
    if (push) {
      for (const std::string& path : *aPushPromises) DoHTTP2PushPromiseLocked(path, aAuthority);
    }
    // With promises and no content, a DATA frame without data ends the stream after the promises.
    if (aContent != nullptr || push) DoHTTP2WriteData(stream, request, {}, std::move(aContent));
  }
  DoHTTP2Flush();
}

void TvxrWSConnection_Base_HTTP2::DoHTTP2SendResponseText(const std::string& aText,
                                                          const std::string& aContentType,
                                                          int32_t aStreamIdentifier,
                                                          const rtl::StringList* aHeaders)
{
  // The text is copied into memory and sent as a 200 response with the given content type.
  rtl::MemoryStream stream(TBytes(aText.begin(), aText.end()));
  DoHTTP2SendResponseStream(stream, aContentType, aStreamIdentifier, aHeaders);
}

void TvxrWSConnection_Base_HTTP2::DoHTTP2SendRedirect(const std::string& aURL,
                                                      const rtl::StringList* aHeaders,
                                                      int32_t aStreamIdentifier)
{
  // A 302 with a location header and no body; the headers end the stream.
  const int32_t stream = DoHTTP2StreamOf(aStreamIdentifier);
  {
    std::lock_guard lock(HTTP2WriteLock_);
    if (!DoHTTP2CanSend(stream)) return;
    TvxrHTTP2HeadersToEncode& lines = DoHTTP2BeginHeaders(stream);
    lines.Add(":status:302");
    lines.Add("location:" + aURL);
    lines.Add(ServerLine);
    AddHeaderLines(lines, aHeaders);
    DoHTTP2EndHeaders(true);
  }
  DoHTTP2Flush();
}

void TvxrWSConnection_Base_HTTP2::DoHTTP2SendResponseStream(rtl::Stream& aStream,
                                                            const std::string& aContentType,
                                                            int32_t aStreamIdentifier,
                                                            const rtl::StringList* aHeaders)
{
  // The headers do not end the stream: the DATA queued after them does.
  const int32_t stream = DoHTTP2StreamOf(aStreamIdentifier);
  // Shared bytes go by reference; another stream's content is taken now.
  TBytes body;
  std::unique_ptr<rtl::Stream> shared;
  if (const auto* bytes = dynamic_cast<const rtl::SharedBytesStream*>(&aStream)) {
    shared = std::make_unique<rtl::SharedBytesStream>(bytes->Shared());
  } else {
    body = aStream.ReadAllBytes();
  }
  {
    std::lock_guard lock(HTTP2WriteLock_);
    if (!DoHTTP2CanSend(stream)) return;
    TvxrHTTP2HeadersToEncode& lines = DoHTTP2BeginHeaders(stream);
    lines.Add(":status:200");
    lines.Add("cache-control:no-cache");
    lines.Add("content-type:" + aContentType);
    AddHeaderLines(lines, aHeaders);
    lines.Add(ServerLine);
    DoHTTP2EndHeaders(false);
    DoHTTP2WriteData(stream, stream, std::move(body), std::move(shared));
  }
  DoHTTP2Flush();
}

// The reason text is not used. The headers alone end the stream, and a 401 adds a Basic challenge.
void TvxrWSConnection_Base_HTTP2::DoHTTP2SendStatus(int32_t aCode, const std::string&,
                                                    int32_t aStreamIdentifier)
{
  const int32_t stream = DoHTTP2StreamOf(aStreamIdentifier);
  {
    std::lock_guard lock(HTTP2WriteLock_);
    if (!DoHTTP2CanSend(stream)) return;
    TvxrHTTP2HeadersToEncode& lines = DoHTTP2BeginHeaders(stream);
    lines.Add(":status:" + std::to_string(aCode));
    if (aCode == 401) {
      lines.Add(std::string("www-authenticate:Basic realm=\"") + LibrarySoftware + "\"");
    }
    lines.Add(ServerLine);
    DoHTTP2EndHeaders(true);
  }
  DoHTTP2Flush();
}

// Callers hold HTTP2WriteLock_. The parent is the stream of the HEADERS frame last begun, so this
// must follow DoHTTP2BeginHeaders. The promised stream is opened for writing, given a GET request
// at the reader, and queued for DoHTTP2PushPromises.
void TvxrWSConnection_Base_HTTP2::DoHTTP2PushPromiseLocked(const std::string& aPath,
                                                           const std::string& aAuthority)
{
  if (!HTTP2PeerSettings_.EnablePush) return;
  TvxrHTTP2_Frame& writer = GetHTTP2FrameWrite();
  const int32_t parent = writer.Frame_Headers().StreamIdentifier;
  if (parent <= 0 || !DoHTTP2CanSend(parent)) return;
  TvxrHTTP2_Frame_PushPromise& frame = writer.Frame_PushPromise();
  frame.Clear();
  frame.ClearFlags();
  frame.EndHeaders = true;
  frame.StreamIdentifier = parent;
  TvxrHTTP2HeadersToEncode& lines = frame.WriteHeaders();
  lines.Add(":method:GET");
  // The scheme is the one the last request carried.
  lines.Add(":scheme:" + HTTP2Scheme_);
  lines.Add(":authority:" + aAuthority);
  lines.Add(":path:" + aPath);
  frame.WriteBytes();
  const int32_t promised = frame.PromisedStreamid;
  writer.WriteDataFrames().OpenStream(promised);
  TvxrHTTP2Request request;
  request.Method = h2meGet;
  request.URL = aPath;
  request.Host = aAuthority;
  GetHTTP2FrameRead().AddStreamRequest(promised, request);
  FHTTP2PushPromisePendingRequests.Add(std::to_string(promised));
}

// Same as DoHTTP2PushPromiseLocked, but it takes the lock itself and flushes.
void TvxrWSConnection_Base_HTTP2::DoHTTP2SendPushPromise(const std::string& aPath,
                                                         const std::string& aAuthority)
{
  {
    std::lock_guard lock(HTTP2WriteLock_);
    DoHTTP2PushPromiseLocked(aPath, aAuthority);
  }
  DoHTTP2Flush();
}

void TvxrWSConnection_Base_HTTP2::DoHTTP2ServePushPromise(int32_t aStreamIdentifier)
{
  if (!OnHTTP2Request) return;
  const auto stream = GetHTTP2FrameRead().GetStreamResponse(aStreamIdentifier);
  if (!stream || !stream->HasRequest()) return;
  const Th2StreamState state = stream->GetStreamState();
  // Only streams still reserved on this side, or active, are served.
  if (state != h2ssReservedLocal && !stream->IsActive()) return;
  const TvxrHTTP2HeaderFields fields = {{":method", "GET"}, {":path", stream->Request().URL}};
  static const TBytes none;
  RequestScope scope(this, aStreamIdentifier);
  // Reported as a GET with request stream 0 and the promised stream as the push stream, so a
  // response written with stream 0 goes to the promised stream.
  OnHTTP2Request(this, fields, none, 0, aStreamIdentifier, nullptr);
}

void TvxrWSConnection_Base_HTTP2::DoHTTP2PushPromises()
{
  // One thread serves the queue at a time; a call made meanwhile returns and leaves the work to
  // it.
  if (FHTTP2PushPromiseSending.exchange(true)) return;
  HTTP2ReadPass pass(*this);
  try {
    for (;;) {
      int32_t stream;
      {
        std::lock_guard lock(HTTP2WriteLock_);
        if (FHTTP2PushPromisePendingRequests.Empty()) break;
        // The first queued identifier is served, in the order promised; text that is not a number
        // gives 0.
        stream = rtl::StrToIntDef(FHTTP2PushPromisePendingRequests[0], 0);
      }
      DoHTTP2ServePushPromise(stream);
      std::lock_guard lock(HTTP2WriteLock_);
      // Removed by value after serving, since the handler may have changed the list, e.g. by a
      // reset that already dropped it.
      const int at = FHTTP2PushPromisePendingRequests.IndexOf(std::to_string(stream));
      if (at >= 0) FHTTP2PushPromisePendingRequests.Delete(at);
    }
  } catch (...) {
    FHTTP2PushPromiseSending = false;
    try {
      pass.End();
    } catch (...) {
    }
    throw;
  }
  FHTTP2PushPromiseSending = false;
  pass.End();
}

// The argument is not used: the frame goes with whatever payload it holds.
void TvxrWSConnection_Base_HTTP2::DoHTTP2Ping(const std::string&)
{
  {
    std::lock_guard lock(HTTP2WriteLock_);
    TvxrHTTP2_Frame_Ping& frame = GetHTTP2FrameWrite().Frame_Ping();
    frame.ACK = false;
    frame.WriteBytes();
  }
  DoHTTP2Flush();
}

}  // namespace ferrowire
