#pragma once
// The HTTP/2 layer of a server-side connection (RFC 9113): TvxrWSConnection_Base_HTTP2 sits
// between TvxrWSConnection_Abstract and the RFC 6455 framing (TvxrWSConnection_Base_Indy) and is
// active once the connection's transport is trpHTTP2 (the server recognised the preface).
//
// It is a protocol engine over the connection's byte operations: the read step hands the
// waiting octets to a read framer, whose events come back here; every frame written goes into
// the layer's output queue, which is then written to the transport outside every lock of the
// session. The layer:
//  - sends the connection's SETTINGS (which makes it Enabled) and requires the peer's first
//    frame to be SETTINGS (any other: GOAWAY PROTOCOL_ERROR);
//  - acknowledges the peer's SETTINGS and keeps them (a later SETTINGS frame changes only the
//    values it carries): the initial window shifts the send windows, the header table size
//    bounds the encoder, ENABLE_PUSH 0 stops pushes;
//  - answers PING, applies WINDOW_UPDATE to the send queue, drops the queued DATA of a stream
//    the peer resets;
//  - bounds what a peer can make it hold: control frames (SETTINGS and PING acknowledgements,
//    RST_STREAM) written while earlier output still waits for the peer (in this layer's output,
//    that of the read step included, or the transport's; for a REFUSED_STREAM only the
//    transport's) are counted, and past
//    HTTP2MaxQueuedControlFrames the connection ends with GOAWAY ENHANCE_YOUR_CALM; a read step
//    takes at most HTTP2ReadChunk octets at a time; DATA is made
//    from the response's source only while less than HTTP2MaxQueuedOutput octets wait for the
//    peer; a stream that sends nothing for HTTP2StallTimeOut is reset (CANCEL); a connection
//    without a stream for HTTP2IdleTimeOut ends with GOAWAY NO_ERROR (HTTP2TimeLeft and
//    DoHTTP2TimeOuts, called by the connection's owner between its reads);
//  - charges the request bodies it buffers in memory to the connection's InputBudget (the
//    server-wide bound); a stream whose body does not fit is refused (REFUSED_STREAM), and when
//    another connection needs the room these bodies hold, their streams are refused;
//  - turns protocol errors into a GOAWAY naming the last stream taken on or an RST_STREAM (the
//    connection goes on). A GOAWAY the connection's own pass writes (a protocol error, a flood,
//    the idle time-out) does not wait: what the peer still sends is read and dropped, the write
//    side is shut once the transport has sent everything, and the connection is closed when
//    the peer ends it or HTTP2CloseTimeOut has passed (HTTP2TimeLeft, DoHTTP2TimeOuts): from
//    the shut, or while the GOAWAY waits behind output, from the last time the peer took some
//    (a peer that takes nothing is then dropped at once, abortively). A GOAWAY from another
//    thread (Close) waits for the transport and then closes;
//  - reports each complete request through OnHTTP2Request and writes the responses (full,
//    content, status-only, redirect) and server pushes. A response never goes on stream 0: a
//    writer given stream 0 answers the request being reported on the calling thread. A response
//    for a stream that can no longer send (answered, or reset) is dropped. Header lines given
//    by the application lose the connection-specific fields; text goes out as its UTF-8 octets.
//
// Threads. Reading runs on the connection's thread. Responses, pushes, pings and closes may
// come from any thread. One lock (the session's write lock) covers every frame from building
// through HPACK to the output queue, so blocks reach the wire in the order they were encoded;
// no socket write happens under it. The frames written while the connection's thread reads
// (responses given inside OnHTTP2Request, window updates) go out together when the read step
// ends; those of other threads go out at once.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "lib/foundation/vxrHTTP2_Frame.h"
#include "lib/foundation/vxrWebSocket_Classes.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/StringList.h"

namespace ferrowire {

namespace texts {
inline constexpr char HTTP2FirstFrameSettings[] = "First frame received must be settings.";
inline constexpr char HTTP2NoRequestStream[] =
    "An HTTP/2 response needs the stream of its request.";
inline constexpr char HTTP2ControlFlood[] =
    "Control frames answered faster than the peer reads them.";
}  // namespace texts

// The header fields of an HTTP/2 request: name and value, pseudo-headers (":method", ":path",
// ...) first, in the order received.
using TvxrHTTP2HeaderFields = std::vector<std::pair<std::string, std::string>>;

// A complete request: its fields (a trailer section's fields follow the request's), its body
// (buffered), the stream it came on (0 for a push), the stream promised for a push (0: none),
// and the stream a posted body was written into (null when none).
using TvxrWSHTTP2RequestEvent = std::function<void(
    TvxrWSConnection* connection, const TvxrHTTP2HeaderFields& aHeaders, const TBytes& aBytes,
    int32_t aRequestStreamIdentifier, int32_t aPushStreamIdentifier, rtl::Stream* aPostStream)>;

// The value of the first field named aName (held by aFields); empty when there is none.
const std::string& HTTP2FieldValue(const TvxrHTTP2HeaderFields& aFields, std::string_view aName);

// The GOAWAY error code for a WebSocket close code: 1000 and 1001 (and no code) NO_ERROR, 1002
// PROTOCOL_ERROR, any other INTERNAL_ERROR.
Th2ErrorCodes HTTP2ErrorCodeOfCloseCode(int32_t aCloseCode);

class TvxrWSConnection_Base_HTTP2 : public TvxrWSConnection_Abstract {
 public:
  TvxrWSConnection_Base_HTTP2();
  ~TvxrWSConnection_Base_HTTP2() override;

  // ---- The framers (made on first use): the read framer in the role h2frServerRead with the
  // connection's reading limits, the write framer in the role h2frServerWrite.
  TvxrHTTP2_Frame& GetHTTP2FrameRead();
  TvxrHTTP2_Frame& GetHTTP2FrameWrite();

  // ---- Output.
  // Queues the octets of a frame for the transport (any thread, no wait).
  virtual void DoHTTP2WriteBytes(void* Sender, const TBytes& aBytes);
  // Writes the queued octets to the transport in one DoWriteBytes (one send),
  // unless the calling thread is in the read step (then the read step does it when it ends).
  // aWait: also wait (up to HTTP2CloseTimeOut ms) for octets another thread is writing.
  void DoHTTP2Flush(bool aWait = false);
  // The next promised stream (2, 4, 6, ...: the read framer's counter).
  virtual void DoHTTP2NewPromisedStreamId(int32_t& aId);
  // GOAWAY with the last stream taken on, aErrorCode and aText as debug data; written out, the
  // write side shut (waiting up to HTTP2CloseTimeOut ms for the peer's end), then Disconnect.
  virtual void DoHTTP2GoAway(int32_t aErrorCode, const std::string& aText);
  // The GOAWAY of Close on trpHTTP2 (HTTP2ErrorCodeOfCloseCode; -1: no code).
  void DoHTTP2Close(int32_t aCloseCode);
  // A GOAWAY with the last stream taken on and aErrorCode, from any thread and without waiting
  // (once: nothing when one went already). True when it has been handed to the transport with
  // the output before it; what is written afterwards is then dropped. False when one went
  // already, or another thread is writing the output out (that thread takes the GOAWAY too).
  bool DoHTTP2SendGoAway(int32_t aErrorCode);
  // RST_STREAM with aErrorCode; the stream's queued DATA goes and it sends nothing more.
  virtual void DoHTTP2ResetStream(int32_t aStreamIdentifier, int32_t aErrorCode);

  // ---- The read framer's events.
  virtual void DoHTTP2ReadStreamResponse(TvxrHTTP2_Frame* Sender,
                                         TvxrHTTP2_StreamResponse& aStream);
  virtual void DoHTTP2ReadFrameSettings(TvxrHTTP2_Frame* Sender, TvxrHTTP2_Frame_Settings& aFrame);
  virtual void DoHTTP2ReadFramePing(TvxrHTTP2_Frame* Sender, TvxrHTTP2_Frame_Ping& aFrame);
  virtual void DoHTTP2ReadFrameWindowUpdate(TvxrHTTP2_Frame* Sender,
                                            TvxrHTTP2_Frame_WindowUpdate& aFrame);
  virtual void DoHTTP2ReadFrameHeaders(TvxrHTTP2_Frame* Sender, TvxrHTTP2_Frame_Headers& aFrame);
  virtual void DoHTTP2ReadFrameData(TvxrHTTP2_Frame* Sender, TvxrHTTP2_Frame_Data& aFrame);
  virtual void DoHTTP2ReadFramePriority(TvxrHTTP2_Frame* Sender, TvxrHTTP2_Frame_Priority& aFrame);
  virtual void DoHTTP2ReadFramePushPromise(TvxrHTTP2_Frame* Sender,
                                           TvxrHTTP2_Frame_PushPromise& aFrame);
  virtual void DoHTTP2ReadFrameGoAway(TvxrHTTP2_Frame* Sender, TvxrHTTP2_Frame_GoAway& aFrame);
  virtual void DoHTTP2ReadFrameContinuation(TvxrHTTP2_Frame* Sender,
                                            TvxrHTTP2_Frame_Continuation& aFrame);
  virtual void DoHTTP2ReadFrameRSTStream(TvxrHTTP2_Frame* Sender,
                                         TvxrHTTP2_Frame_RSTStream& aFrame);
  // A body past HTTP2MaxRequestBodySize: 413 "Payload Too Large", then RST_STREAM NO_ERROR.
  virtual void DoHTTP2ReadBodyTooLarge(TvxrHTTP2_Frame* Sender, TvxrHTTP2_StreamResponse& aStream);

  // ---- Writers. aStreamIdentifier 0: the stream of the request being reported on the calling
  // thread (none: Exception). aHeaders: lines "Name: value".
  // The connection's SETTINGS; then Enabled and OnUpdate (1).
  virtual void DoHTTP2SendSettings();
  // A full response: aStatus, the header lines (each cookie as a "Set-Cookie: ..." line), the
  // server line and aContent (null: no body) on aPushStreamIdentifier when above 0, else on
  // aRequestStreamIdentifier; a response to a request (not to a push) promises each path of
  // aPushPromises (with ":authority" aAuthority) before its body.
  virtual void DoHTTP2SendResponse(int32_t aStatus, const rtl::StringList& aHeaders,
                                   rtl::Stream* aContent, int32_t aPushStreamIdentifier,
                                   int32_t aRequestStreamIdentifier,
                                   const rtl::StringList* aPushPromises,
                                   const std::string& aAuthority);
  // The same with the body read from aContent (from its position) as the peer's windows and
  // the output allow, never whole; the connection keeps the stream until it is sent.
  void DoHTTP2SendResponseFrom(int32_t aStatus, const rtl::StringList& aHeaders,
                               std::unique_ptr<rtl::Stream> aContent, int32_t aPushStreamIdentifier,
                               int32_t aRequestStreamIdentifier,
                               const rtl::StringList* aPushPromises, const std::string& aAuthority);
  // The same with the lines given as views of the caller's text, which need live only during
  // the call.
  void DoHTTP2SendResponseFrom(int32_t aStatus, std::span<const std::string_view> aHeaders,
                               std::unique_ptr<rtl::Stream> aContent, int32_t aPushStreamIdentifier,
                               int32_t aRequestStreamIdentifier,
                               const rtl::StringList* aPushPromises, const std::string& aAuthority);
  virtual void DoHTTP2SendResponseText(const std::string& aText, const std::string& aContentType,
                                       int32_t aStreamIdentifier, const rtl::StringList* aHeaders);
  virtual void DoHTTP2SendRedirect(const std::string& aURL, const rtl::StringList* aHeaders,
                                   int32_t aStreamIdentifier);
  // 200 with "cache-control: no-cache", the content type, the lines, the server line, then the
  // stream's whole content from position 0 (the caller keeps the stream).
  virtual void DoHTTP2SendResponseStream(rtl::Stream& aStream, const std::string& aContentType,
                                         int32_t aStreamIdentifier,
                                         const rtl::StringList* aHeaders);
  // The status and the server line, ending the stream (aText is not sent). A 401 carries
  // WWW-Authenticate for Basic.
  virtual void DoHTTP2SendStatus(int32_t aCode, const std::string& aText,
                                 int32_t aStreamIdentifier);
  // Promises aPath (GET) on the stream of the HEADERS frame written last, unless the peer
  // turned pushes off; the push is served after the read step (DoHTTP2PushPromises).
  virtual void DoHTTP2SendPushPromise(const std::string& aPath, const std::string& aAuthority);
  // OnHTTP2Request for a promised stream that is still live: ":method" GET and its path.
  virtual void DoHTTP2ServePushPromise(int32_t aStreamIdentifier);
  // One read step: every waiting octet to the read framer; protocol errors answered here.
  virtual void DoHTTP2ReadData();
  // A PING (not an acknowledgement) with the payload the write framer's PING holds.
  virtual void DoHTTP2Ping(const std::string& aText);
  // Serves the promised streams waiting, once at a time (called after each read step).
  void DoHTTP2PushPromises();

  // Promised streams not yet served, in decimal (under the write lock).
  rtl::StringList& GetHTTP2PushPromisePendingRequests() { return FHTTP2PushPromisePendingRequests; }
  // ---- Time-outs and bounds, for the connection's owner between its reads.
  // Milliseconds until DoHTTP2TimeOuts has something to do (idle, a stalled stream, DATA held
  // back while the output drains); -1 when nothing waits.
  int64_t HTTP2TimeLeft();
  // Makes the DATA the output has room for, resets the stalled streams and ends an idle
  // connection (GOAWAY NO_ERROR; true then).
  bool DoHTTP2TimeOuts();
  // Octets written and not yet taken by the peer (this layer's output and the transport's).
  int64_t HTTP2QueuedOutput();
  // The connection is over: its streams, queued DATA and output go now (any thread; writers
  // afterwards write nothing).
  void ReleaseHTTP2();

  // The peer's SETTINGS received (SETTINGS frames met so far), and our own acknowledged.
  bool GetHTTP2SettingsReceived() const { return FSettingsReceived.load(); }
  bool GetHTTP2SettingsSent() const { return FSettingsSent.load(); }
  // Copies the peer's settings so far into aTarget.
  void CopyHTTP2PeerSettings(TvxrHTTP2_Frame_Settings& aTarget);

  // ---- What the connection announces and applies to what it reads (set before the switch).
  // ENABLE_CONNECT_PROTOCOL is never announced.
  TvxrHTTP2_Frame_Settings HTTP2Settings{h2frServerWrite};
  Th2FragmentedData HTTP2FragmentedData = h2fdOnlyBuffer;
  // The largest header block read (HEADERS and CONTINUATION octets).
  int32_t HTTP2MaxHeaderBlockSize = 65536;
  // The largest request body kept in memory.
  int64_t HTTP2MaxRequestBodySize = DefaultMaxMessageSize;
  // A request body larger than this goes to a temporary file rather than memory (0: none does).
  int64_t HTTP2MemoryBodySize = 0;
  // The largest request body written into a post stream the server gave.
  int64_t HTTP2MaxPostStreamSize = int64_t{1} << 30;
  // How long a GOAWAY waits to be written and for the peer's end, in ms.
  int32_t HTTP2CloseTimeOut = 1000;
  // The most octets a read step hands to the framer at once.
  static constexpr int64_t HTTP2ReadChunk = 262144;
  // While request bodies hold input budget, how often (ms) the connection looks whether
  // another connection asked for that room.
  static constexpr int64_t HTTP2ShedLookMs = 100;
  // The most frames of one header block (HEADERS and its CONTINUATION frames).
  int32_t HTTP2MaxHeaderBlockFrames = 64;
  // Control frames written while output waits for the peer, at most.
  int32_t HTTP2MaxQueuedControlFrames = 1000;
  // Streams the peer may reset at once, and per second after that (0: no bound).
  int32_t HTTP2MaxResetBurst = 1000;
  int32_t HTTP2ResetRate = 33;
  // Octets waiting for the peer past which no DATA is made.
  int64_t HTTP2MaxQueuedOutput = 262144;
  // Milliseconds a stream may send nothing while its response waits (0: no limit).
  int32_t HTTP2StallTimeOut = 30000;
  // Milliseconds without a stream before the connection ends (0: no limit).
  int32_t HTTP2IdleTimeOut = 60000;

  TvxrWSHTTP2RequestEvent OnHTTP2Request;
  TvxrHTTP2ReadCreatePostStreamEvent OnHTTP2CreatePostStream;
  TvxrHTTP2ReadDonePostStreamEvent OnHTTP2DonePostStream;

 protected:
  // The transport's end of the sending direction: shut, then wait up to aTimeoutMs for the
  // peer's end, dropping what it still sends. Nothing here.
  virtual void DoWriteShutdown(int32_t aTimeoutMs);
  // Octets the transport holds that the peer has not taken yet; 0 here.
  virtual int64_t DoHTTP2TransportQueued() { return 0; }
  // Writes the output's octets to the transport (DoWriteBytes here). A transport may take the
  // vector over rather than copy what it cannot send at once, leaving aBytes empty.
  virtual void DoHTTP2WriteTransport(TBytes& aBytes) { DoWriteBytes(aBytes); }
  // Drops the transport at once, what it holds for the peer with it (the peer takes nothing);
  // nothing here.
  virtual void DoHTTP2AbortTransport() {}

 private:
  // A control frame is about to be written (write lock held): counted while output waits
  // (aRefusal, a REFUSED_STREAM: while the transport holds output the peer has not taken);
  // false past HTTP2MaxQueuedControlFrames.
  bool DoHTTP2CountControlFrame(bool aRefusal = false);
  // Whether the connection has a stream open or DATA to send.
  bool DoHTTP2HasStreams();
  // The first-frame check: unless a SETTINGS frame has come, only SETTINGS may.
  void DoHTTP2CheckFirstFrame(Th2FrameType aFrameType);
  // The request bodies buffered hold aTotal octets: charged to InputBudget; false when it has
  // no room.
  bool DoHTTP2HoldBodies(int64_t aTotal);
  // Another connection asked for the budget the bodies here hold: their streams are refused.
  void DoHTTP2ShedBodies();
  // Writes the GOAWAY frame (once; false when one was written already).
  bool DoHTTP2WriteGoAway(int32_t aErrorCode, const std::string& aText);
  // A GOAWAY from the connection's own pass: written, then the connection lingers (see the head
  // of this file).
  void DoHTTP2GoAwayOnPass(int32_t aErrorCode);
  // One look while lingering: shuts the write side once the transport has sent everything,
  // and closes at the deadline or once the peer has ended. True when it closed.
  bool DoHTTP2Linger();
  // The write lock is held by the callers of the next five.
  // Clears the write framer's HEADERS frame for aStreamIdentifier and returns its lines.
  TvxrHTTP2HeadersToEncode& DoHTTP2BeginHeaders(int32_t aStreamIdentifier);
  // Writes that HEADERS frame (with its CONTINUATIONs); aEndStream ends the stream. With
  // aLines, those are its lines in place of the frame's.
  void DoHTTP2EndHeaders(bool aEndStream, std::span<const std::string_view> aLines = {});
  // The body of a response, through the send queue; it ends the stream.
  void DoHTTP2WriteData(int32_t aStreamIdentifier, int32_t aRequestStreamIdentifier, TBytes aData,
                        std::unique_ptr<rtl::Stream> aBody = nullptr);
  // Whether the stream may still send (a request taken on or a push promised, not yet ended
  // or reset).
  bool DoHTTP2CanSend(int32_t aStreamIdentifier);
  void DoHTTP2PushPromiseLocked(const std::string& aPath, const std::string& aAuthority);
  // The stream a writer answers on; raises for 0 outside a request.
  int32_t DoHTTP2StreamOf(int32_t aStreamIdentifier) const;
  // Adds the application's header lines, without the connection-specific ones.
  static void AddHeaderLines(TvxrHTTP2HeadersToEncode& aLines, const rtl::StringList* aHeaders);
  // Writes the output queue to the transport; with aWait, waits for another writer's turn.
  void DoHTTP2WriteOut(bool aWait);
  // The capacity the output queue keeps between writes and takes for a round of DATA.
  size_t HTTP2OutKeptCapacity() const;
  // The output a round of DATA fills before it is written (one stream's turn may pass it).
  static constexpr int64_t kHTTP2OutRound = 65536;
  void DoHTTP2ApplyLocalSettings(bool aAcknowledged);

  std::atomic<bool> FSettingsReceived{false};
  std::atomic<bool> FSettingsSent{false};
  std::unique_ptr<TvxrHTTP2_Frame> FHTTP2FrameRead;
  std::unique_ptr<TvxrHTTP2_Frame> FHTTP2FrameWrite;
  std::once_flag FrameReadMade_;
  std::once_flag FrameWriteMade_;
  std::atomic<bool> FHTTP2PushPromiseSending{false};
  std::atomic<bool> HTTP2GoAwaySent_{false};
  // The GOAWAY went out: what is written later is dropped.
  std::atomic<bool> HTTP2Closed_{false};
  rtl::StringList FHTTP2PushPromisePendingRequests;  // under HTTP2WriteLock_

  // The session's write lock: the write framer, its coder and frames, the peer's settings, the
  // pending pushes.
  std::recursive_mutex HTTP2WriteLock_;
  TvxrHTTP2_Frame_Settings HTTP2PeerSettings_{h2frServerRead};  // under HTTP2WriteLock_
  std::string HTTP2Scheme_ = "http";                            // under HTTP2WriteLock_
  // The read thread's: the scheme last read (HTTP2Scheme_ is set when it changes), and the
  // fields of the request being reported, reused (in use while OnHTTP2Request runs).
  std::string HTTP2SchemeRead_ = "http";
  TvxrHTTP2HeaderFields HTTP2Fields_;
  bool HTTP2FieldsInUse_ = false;
  std::vector<std::string_view> HTTP2ResponseLines_;  // under HTTP2WriteLock_
  // The output queue.
  std::mutex HTTP2OutLock_;
  std::condition_variable HTTP2OutDone_;
  TBytes HTTP2Out_;  // under HTTP2OutLock_
  // HTTP2Out_'s size as last changed under HTTP2OutLock_, for a look without the lock.
  std::atomic<size_t> HTTP2OutSize_{0};
  bool HTTP2Writing_ = false;       // under HTTP2OutLock_: a thread writes the queue out
  int32_t HTTP2ControlQueued_ = 0;  // under HTTP2WriteLock_
  // When the connection last read a frame or ended a stream (ms of rtl::MonotonicMs).
  std::atomic<uint64_t> HTTP2LastActive_{0};
  std::atomic<bool> HTTP2Released_{false};
  // The thread in the read step (its writes go out when the step ends).
  std::atomic<std::thread::id> HTTP2ReadThread_{};
  // What the buffered request bodies hold of InputBudget (the holder is this field's address),
  // and whether the budget asked for it back.
  std::atomic<int64_t> HTTP2BudgetHeld_{0};
  std::atomic<bool> HTTP2ShedAsked_{false};
  // After a GOAWAY of the pass: when the connection is closed at the latest (ms of
  // rtl::MonotonicMs; 0: not lingering), and whether the write side is shut (the pass's).
  std::atomic<uint64_t> HTTP2LingerUntil_{0};
  bool HTTP2LingerShut_ = false;
  int64_t HTTP2LingerQueued_ = 0;  // the pass's: what the transport held at the last look
  friend class HTTP2ReadPass;
};

}  // namespace ferrowire
