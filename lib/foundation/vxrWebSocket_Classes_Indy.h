#pragma once
// The RFC 6455 framing of a WebSocket connection: the frame reader (a resumable state machine
// fed by whatever bytes have arrived, one step per call), the completion step that turns
// frames into messages, fragments, pings, pongs and closes, the UTF-8 check of text, and the
// frame writers with masking, length forms, fragmentation and compression.
//
// TvxrWSConnection_Base_Indy sits between the HTTP/2 layer (TvxrWSConnection_Base_HTTP2) and the
// transport binding, which supplies the byte operations declared abstract here and in
// TvxrWSConnection_Abstract. It also speaks the other transports over the same byte operations:
// the Hixie-76 draft framing, Server-Sent Events, raw TCP messages cut at an end-of-frame
// sequence, and plain HTTP/1.1 replies (on trpHTTP2 handed to the HTTP/2 layer).
//
// TvxrWSConnection_Indy is the transport binding over a platform I/O handler: the byte
// operations, the read loop that the server's connection thread and the client's read thread
// call over and over, dropping the peer, and the decoded frame lines of the traffic logs
// (TvxrWSIdLogFileClient on the client, TvxrWSIdLogFileServer and its per-connection logs on
// the server). TvxrWSServerForwardHTTP is the HTTP forwarding target of a server connection.
//
// Threads. The reader runs on one thread per connection and keeps its frame state without a
// lock. Every frame is written whole under the connection's lock; a fragmented message is
// written whole under it too, and compression and decompression of a message run under it,
// since the connection's extension objects keep one compression context per direction. The
// reader writes a pong only while nothing waits in the transport's write queue, so it never
// waits for its peer to read with the lock held that other writers need.
//
// Input budget. The message being read (and the Hixie-76 text being gathered) holds what it
// has buffered of the connection's InputBudget; a compressed one, while it inflates, its
// compressed bytes and the plaintext's length as it is measured, before the plaintext is made
// at that length. A whole message keeps its share until its event has been delivered, also when
// the event waits for the main thread, and each queued event's copy of it is counted as well. A
// large text reaches the handlers as the connection's MsgReceived without a copy. A growth that
// needs room other connections are giving back waits for it on a reader's own thread; on an
// asynchronous transport the reader takes nothing more, a message to inflate waits compressed,
// and the step runs again until the room comes (WaitsForRoom).
//
// Ending. Every end of a connection goes through DoDisconnect (message, close code): the close
// frame, the peer dropped, then TvxrWSException (message) raised on the reading thread when
// RaiseDisconnectExceptions is set. A close frame goes out on the framed transports when the
// peer's close frame is answered (its code echoed, 1000 when it had none), when the connection
// fails for a reason (a message and a code other than 1000: the code and the message, cut to
// fit, as the reason), and otherwise only with CleanDisconnect. Codes sent for faults: 1002
// protocol error, 1007 invalid UTF-8 or compressed data, 1008 a message that stalls, 1009 a
// message too big. The close frame is written like any other frame: on a server it is queued
// behind what waits for the peer, and a peer that takes nothing is dropped after the write
// queue's stall time.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/foundation/vxrSocket_Classes_Indy.h"
#include "lib/foundation/vxrWebSocket_Classes.h"
#include "lib/foundation/vxrWebSocket_Classes_HTTP2.h"
#include "lib/foundation/vxrWebSocket_Classes_SyncObjs.h"
#include "platform/net/IOHandler.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/Types.h"

namespace ferrowire {

namespace texts {
inline constexpr char UnfragmentedAfterContinuation[] =
    "Unfragmented message after continuation frame with FIN";
inline constexpr char TextAfterUnfinishedContinuation[] =
    "OpCode error, received opText after Continuation not finished";
inline constexpr char BinaryAfterUnfinishedContinuation[] =
    "OpCode error, received opBinary after Continuation not finished";
inline constexpr char InvalidControlOpCode[] = "Invalid Control OptCode";
inline constexpr char InvalidRSV[] = "Invalid value of RSV while no Extension Negotiated";
inline constexpr char ControlFragmented[] = "Control Message must not be fragmented";
inline constexpr char MessageNotMasked[] = "Message is not masked";
inline constexpr char ControlPayloadTooLong[] =
    "Control frames are only allowed to have payload up to and including 125 octets";
inline constexpr char InvalidCloseLength[] = "Invalid Payload length for close code";
inline constexpr char InvalidCloseCode[] = "Invalid close code";
inline constexpr char InvalidUTF8Message[] = "Invalid UTF8 message";
inline constexpr char ErrorWritingMessage[] = "Error writing message %s.";
inline constexpr char MessageTooBig[] = "Message larger than %lld bytes";
inline constexpr char InvalidHTTPHeaderValue[] =
    "Invalid HTTP header value: line breaks are not allowed";
}  // namespace texts

// The Server header of the HTTP replies.
inline const std::string HTTPServerHeader = std::string("Server: ") + LibrarySoftware;

// Close codes the codec sends.
inline constexpr int32_t CloseNormal = 1000;
inline constexpr int32_t CloseGoingAway = 1001;
inline constexpr int32_t CloseProtocolError = 1002;
inline constexpr int32_t CloseInvalidPayload = 1007;
inline constexpr int32_t ClosePolicyViolation = 1008;
inline constexpr int32_t CloseMessageTooBig = 1009;

// True for a close code a peer may send: 1000 to 1003, 1007 to 1011, 3000 to 4999.
bool IsValidCloseCode(int32_t aCode);
// The reason a close frame carries for aText: the text, cut to its first 123 bytes at a
// character's start.
std::string CloseFrameReason(const std::string& aText);
// The number of UTF-16 code units of a UTF-8 text (the length the write sizes compare with).
size_t UTF16Length(const std::string& aText);
// XORs size bytes with the 4-byte key, starting at key byte offset % 4, with the fastest
// kernel of MaskKernels.
void MaskPayload(uint8_t* aData, size_t aSize, const uint8_t aKey[4], size_t aOffset);

// One way of masking: Run XORs size bytes with the four bytes of key (in memory order)
// repeated from the first byte; any start address and size.
struct TMaskKernel {
  const char* Name;
  void (*Run)(uint8_t* aData, size_t aSize, uint32_t aKey);
};
// The kernels this processor runs: word at a time everywhere, then SSE2 and AVX2 where the
// processor has them; MaskPayload uses the last.
std::vector<TMaskKernel> MaskKernels();

// The target of a server connection's HTTP forwarding.
class TvxrWSServerForwardBase {
 public:
  virtual ~TvxrWSServerForwardBase() = default;

  bool Enabled = false;
};

class TvxrWSServerForwardHTTP : public TvxrWSServerForwardBase {
 public:
  // An https upstream is verified by default: against the system's CA bundle (or RootCertFile),
  // with the upstream's host as the name.
  TvxrWSServerForwardHTTP() { TLSOptions_.VerifyCertificate = true; }
  // The TLS settings of the connection to URL.
  TvxrTCPTLS_Options& GetTLSOptions() { return TLSOptions_; }
  void SetTLSOptions(const TvxrTCPTLS_Options& value) { TLSOptions_.Assign(value); }
  // URL followed by Document. A document that does not begin with "/" gets one in front
  // unless URL ends with "/", so a document can never change the host that URL names.
  std::string GetForwardURL() const;

  // The request's document (path and query).
  std::string Document;
  // Scheme, host and port of the target, and optionally a path to put in front of Document.
  std::string URL;

 private:
  TvxrTCPTLS_Options TLSOptions_;
};

// The state of one message being read: the data message, or the control frame being read.
class TvxrWSMsg {
 public:
  TvxrWSMsg() { Clear(); }
  // Empties the buffer and resets every flag and counter; FOpCode becomes opNone. The buffer's
  // memory goes unless aKeepMemory.
  void Clear(bool aKeepMemory = false);

  bool FContinuation;  // the frame being read is a continuation frame
  bool FFragmented;    // the last frame read for this message had FIN clear
  int32_t FMaskIndex;  // next masking-key byte to read (0 to 3)
  TOpcode FOpCode;
  TPayload FPayLoad;
  // The current frame's payload length, then the bytes of it still missing.
  uint64_t FPayLoadLength;
  int32_t FPLState;  // extended-length bytes read so far
  bool FReadMasked;
  int32_t FState;  // reader state 0 to 4
  // The message's first frame carried the compressed bit and the message is not yet inflated.
  bool FCompressed;
  // The payload gathered so far (unmasked): a text message's in FText, which becomes the
  // delivered text without a copy, every other message's in FData.
  TBytes FData;
  std::string FText;
  // Where the current frame's payload starts in the message's payload.
  size_t FFrameStart;

  size_t PayloadSize() const { return FData.size() + FText.size(); }
  uint8_t Mask[4];
};

// A ping sent and not yet answered.
class TvxrPing {
 public:
  int64_t FDate = 0;  // Unix time in milliseconds
  std::string FText;
};

class TvxrThreadListQueuePings : public TvxrThreadList<std::shared_ptr<TvxrPing>> {
 public:
  TvxrThreadListQueuePings() { Duplicates = dupAccept; }
};

class TvxrWSConnection_Base_Indy : public TvxrWSConnection_Base_HTTP2 {
 public:
  TvxrWSConnection_Base_Indy();
  ~TvxrWSConnection_Base_Indy() override;

  // ---- Supplied by the transport binding.
  virtual bool HasConnection() = 0;
  // Drops the peer without a goodbye (sets Disconnected, discards queued and buffered data).
  virtual void DisconnectPeer(bool aCallOnDisconnectIfClosed) = 0;
  // Empties the received bytes not yet read.
  virtual void ClearReadBuffer() = 0;
  // Frame log hooks; empty here. DoLogRecvData gets each whole message received while
  // GetLogRecvData is true (false here).
  virtual bool GetLogRecvData();
  virtual void DoLogRecvData(TOpcode aOpCode, rtl::Stream& aStream);
  virtual void DoLogFrame(TOpcode aOpCode, const std::string& aText, bool aFragmented);
  virtual void DoLogFrame(TOpcode aOpCode, rtl::Stream& aStream, bool aFragmented);
  // ---- The other transports. Every writer below writes under the connection's lock, inside
  // the write buffer, flushes it and closes it on every path.
  // Hixie-76: opText writes 00, the text, FF; opClose writes FF 00; other opcodes nothing.
  virtual void DoWriteHixie76(const std::string& aText, TOpcode aOpCode);
  // Server-Sent Events: the first call writes the reply's header block, every call one event:
  // each line of the text (split at CR LF, LF or CR) as a "data: " line, or, for a text that
  // begins with "data:", "retry:", "event:" or "id:", each line that begins with one of these
  // as it is and any other as a "data: " line; then the empty line that ends the event.
  virtual void DoWriteSSEText(const std::string& aText);
  // Raw TCP: the text's bytes, or the stream's whole content from position 0.
  virtual void DoWriteTCPText(const std::string& aText);
  virtual void DoWriteTCPStream(rtl::Stream& aStream);
  // One step of the Hixie-76 reader over the bytes waiting: a text frame (00, text, FF) goes
  // to DoEventMessage, a closing handshake (FF 00, also split across reads) is answered with
  // FF 00, other bytes outside a frame are skipped. A frame longer than MaxMessageSize
  // closes the connection (1009); the text being gathered holds its share of the input budget
  // as an RFC 6455 message does.
  void DoReadHixie76();
  // One step of the raw TCP reader: takes every waiting byte and cuts messages by
  // TCPEndOfFrameScanBuffer and TCPEndOfFrame, each delivered to DoEventBinary. Bytes held
  // for an unfinished message are bounded by MaxMessageSize (1009 past it).
  void DoReadTCP();

  // ---- HTTP/1.1 replies (on trpHTTP2 handed to the HTTP/2 layer). A content type, header
  // line, status text, Alt-Svc line or redirect URL that holds a CR or LF is refused with
  // TvxrWSException before anything is written.
  // "HTTP/1.1 200 OK", "Cache-Control: no-cache", the content type, AltSvc when set, the lines
  // of aHeaders, the Server line, an empty line, then the whole stream (no length: the body
  // ends with the connection).
  virtual void DoSendHTTPContent(std::unique_ptr<rtl::Stream> aStream,
                                 const std::string& aContentType, int32_t aStreamIdentifier,
                                 const rtl::StringList* aHeaders);
  // The status line "HTTP/1.1 <code> <text>" and an empty line.
  virtual void DoSendHTTPResponse(int32_t aCode, const std::string& aText);
  // "HTTP/1.1 302 Moved Temporarily", "Connection: close", the Location, the lines of
  // aHeaders, the Server line, an empty line.
  virtual void DoSendHTTPRedirect(const std::string& aURL, const rtl::StringList* aHeaders);
  // A 200 reply whose content is the text.
  void WriteHTTPResponseText(const std::string& aText, const std::string& aContentType,
                             int32_t aStreamIdentifier = 0,
                             const rtl::StringList* aHeaders = nullptr);

  // The request's header lines ("Name: value"), made on first use.
  rtl::StringList& GetHeadersRequest();
  // The connection's forwarding target, made on first use.
  TvxrWSServerForwardHTTP& GetForward_HTTP();

  // ---- The connection's operations over RFC 6455 frames.
  void DoErrorDisconnect() override;
  void Disconnect() override;
  void Disconnect(int32_t aCloseCode) override;
  // Sets Disconnected, empties the read buffer and writes a close frame with aCloseCode (none
  // for a negative code) and aReason (at most 123 bytes) on the transports that frame; the peer
  // stays connected. CloseCode takes aCloseCode unless it holds a code already.
  void DoClose(int32_t aCloseCode) override;
  virtual void DoClose(int32_t aCloseCode, const std::string& aReason);
  void Close() override;
  void Close(int32_t aCloseCode) override;
  // Records the ping and writes it.
  void DoPing(const std::string& aText) override;
  // Answers a received ping with a pong of the same payload. While bytes written earlier still
  // wait in the transport's write queue (the peer has not taken them), the pong waits instead,
  // and a later ping's pong takes the place of one still waiting (RFC 6455 lets a pong answer
  // only the most recent ping): a peer is answered only as fast as it reads, and the reading
  // thread never waits for it to read.
  void DoAnswerPing(TBytes aPayload);
  // Writes the pong that waits once the write queue is empty; true while one still waits. For
  // the thread that reads the connection.
  bool DoWritePendingPong();
  // A pong waits until the peer has taken what was written before it.
  bool PongPending() const { return PongPending_; }
  // Bytes the transport holds queued for the peer; 0 here.
  virtual int64_t GetQueuedOutput();
  // Nothing unless Enabled.
  void DoWriteText(const std::string& aText, int32_t aSize, TwsStreaming aStreaming) override;
  void DoWriteBinary(rtl::Stream& aStream, int32_t aSize, TwsStreaming aStreaming) override;

  // The end of the connection, once: the close frame by the rule of the module comment, then
  // the peer is dropped (DoDisconnectAfterClose when this side's close frame went first). aMsg
  // with a code other than 1000 is a fault. Raises TvxrWSException (aMsg) when aMsg is not
  // empty and RaiseDisconnectExceptions is set.
  virtual void DoDisconnect(const std::string& aMsg, int32_t aCloseCode);
  // Drops the peer after this side's close frame went first (the peer's answer is still to
  // come). Here DisconnectPeer (false).
  virtual void DoDisconnectAfterClose();
  // The goodbye of a server that stops, from any thread: the end of the connection, once (as
  // DoDisconnect), with a close frame aCloseCode on RFC 6455 framing when CleanDisconnect is
  // set, or a GOAWAY NO_ERROR on HTTP/2 (CloseCode takes aCloseCode unless it holds a code
  // already); the peer is then left to DoDisconnectAfterGoAway. A connection with no goodbye to
  // give (not Enabled, another transport, CleanDisconnect off) is dropped at once.
  void DoGoAway(int32_t aCloseCode);
  // Called by DoGoAway before it marks the connection disconnected and writes the goodbye: a
  // reading thread that finds the connection disconnected meanwhile must wait for the peer, not
  // close the transport under the goodbye. Here nothing.
  virtual void DoBeginGoAway() {}
  // After the goodbye of DoGoAway; aSent: it has reached the transport, and nothing of the
  // connection's own output waits behind it. Here DisconnectPeer (false).
  virtual void DoDisconnectAfterGoAway(bool aSent);
  // One frame; aFragmented: FIN clear. A whole data message (FIN set, not a continuation) is
  // compressed into a copy when an extension is active.
  virtual void DoWriteFrameString(const std::string& aText, TOpcode aOpCode, bool aFragmented);
  virtual void DoWriteFrameStream(rtl::Stream& aStream, TOpcode aOpCode, bool aFragmented);
  // A message as frames of at most aSize payload bytes, all written under the connection's
  // lock. A new message (aContinuation false) is compressed whole first when an extension is
  // active, and only its first frame carries the compressed bit; aContinuation true writes
  // the rest of a message begun earlier, every frame a continuation frame.
  virtual void DoWriteFragmentedString(const std::string& aText, TOpcode aOpCode, int32_t aSize,
                                       bool aContinuation);
  virtual void DoWriteFragmentedStream(rtl::Stream& aStream, TOpcode aOpCode, int32_t aSize,
                                       bool aContinuation);
  // Hands a completed frame's message on, by opcode and FragmentedMessages.
  virtual void DoReadMessageComplete();
  // Frees what the reader holds (the message being read, its share of the input budget, the
  // HTTP/2 streams and queued output); on the reading thread or once it is done, when the
  // connection is over.
  void ReleaseReadBuffers();
  // A frame or message has begun and not ended (reading thread).
  bool MessageInProgress() const;
  // Whether the data message's buffer is kept for the next message once a message has been
  // delivered (reading thread): a connection that receives large messages one after another
  // then neither allocates nor frees for each, which made the allocator hand the memory back
  // to the system and fault it in again every time. A buffer above MaxKeptMessage is let go.
  // Off by default; the owner of a connection read by a thread of its own turns it on and
  // calls ReleaseKeptBuffers once the connection has been idle for KeptBufferIdleMs.
  // A WebSocket connection then keeps its transport's input memory as well
  // (net::IOHandler::SetKeepInput).
  void SetKeepReadBuffers(bool aKeep) { KeepReadBuffers_ = aKeep; }
  bool KeepsReadBuffers() const { return KeepReadBuffers_; }
  // A buffer is kept between messages (reading thread).
  virtual bool HoldsKeptBuffers() const;
  // Lets the kept buffers go (reading thread); nothing while a message is being read.
  virtual void ReleaseKeptBuffers();
  // The largest buffer kept between messages, and how long an idle connection keeps it.
  static constexpr size_t MaxKeptMessage = 1024 * 1024;
  static constexpr int64_t KeptBufferIdleMs = 1000;
  // Another connection needs the input budget this one holds (any thread): asks this one to
  // end, and ends its reader's wait for data. Its reading thread then closes it with 1009
  // (DoShedIfAsked) at its next step or pass.
  void ShedInput()
  {
    ShedAsked_ = true;
    NudgeReader();
  }
  // The reader stopped to wait for room in the input budget that other connections still give
  // back (reading thread; only where the reader must not wait on its thread, an asynchronous
  // transport): its step ends without taking more bytes, and runs again after RoomPauseMs. It
  // waits no longer than the budget's RoomWait, then goes on as the budget lets it.
  bool WaitsForRoom() const { return RoomWaitUntil_ != 0; }
  static constexpr int RoomPauseMs = 5;
  // A reader that waits for room looks again (reading thread): a message whose inflation
  // waited is inflated and delivered, what is buffered held. False while it still waits or
  // once the connection is over.
  bool RetryRoom();
  // On the reading thread: when asked to end and the budget still sheds this connection, drops
  // the message being read, gives its share of the budget back, closes with 1009 and raises
  // OnInputShed; true then.
  bool DoShedIfAsked();
  // The message being read holds some of the input budget (reading thread): the thread should
  // look at DoShedIfAsked at least every ReadTimeOut ms while it waits.
  bool HoldsInput() const { return BudgetHeld_ > TvxrWSInputBudget::SmallMessage; }
  // Raised by DoShedIfAsked with the error text, on the reading thread. Set before reading
  // starts.
  std::function<void(const std::string& aError)> OnInputShed;
  virtual int64_t GetPayLoadLength();
  // aText gets the bytes as UTF-8 text; false (after DoDisconnect with 1007) when they are not
  // well-formed UTF-8 (a sequence cut short by the end, a lone last F4 too); aText is never
  // altered.
  virtual bool DoValidateUTF8(const TBytes& aBytes, std::string& aText);

  // One step of the frame reader: call it while received bytes wait and the connection is not
  // Disconnected. aMaskRequired: every frame must be masked (the server side).
  void DoReadFrame(bool aMaskRequired);

  // Most payload bytes taken per reader step.
  int32_t ReadBufferSize = 16384;
  // An "Alt-Svc: ..." line sent with content replies when not empty.
  std::string AltSvc;

 protected:
  // The Hixie-76 reader's state: 0 outside a frame, 1 inside a text frame, 2 after an FF
  // outside a frame (the closing handshake's first byte). Reset by each handshake call.
  int32_t FState = 0;
  // The Hixie-76 text being gathered.
  std::string FStream;

  // The message the reader works on (the data message unless a control frame is being read).
  TvxrWSMsg* GetWSMsg();
  // Outstanding pings.
  TvxrThreadListQueuePings& QueuePingList() { return FQueuePingList; }
  // Writes one whole frame (under the connection's lock): here inside the write buffer,
  // flushed, the buffer closed on every path.
  virtual void DoWriteFrameBytes(const TBytes& aFrame);

 private:
  // The parts of a reader step.
  bool ReadHeaderByte(uint8_t& aByte);
  void ReadFirstByte(bool aMaskRequired);
  void ReadSecondByte(bool aMaskRequired);
  void ReadExtendedLength();
  void ReadMaskByte();
  void ReadPayload();
  // The header is complete: the payload follows, or the frame is complete when it has none.
  void HeaderComplete();
  // A data frame announced past MaxMessageSize: closes with 1009.
  bool CheckMessageSize();
  // Holds aTotal bytes of the input budget for this connection (taking or giving back the
  // difference); anything but Held leaves what it held. A growth that needs room still being
  // shed waits for it on a reader of its own thread; on an asynchronous transport it is Short
  // (WaitsForRoom) until the room comes or the budget's RoomWait has passed.
  TvxrWSInputBudget::TRoom HoldBudget(int64_t aTotal);
  // Holds what the message being read occupies (the Hixie-76 text too); past the budget closes
  // with 1009 (false). Short of room, the bytes stay where they are (WaitsForRoom).
  bool SyncBudget();
  // The transport's wait for data ends now (any thread); nothing here.
  virtual void NudgeReader() {}
  // The transport never waits on the reader's thread (an asynchronous one); false here.
  virtual bool ReadsAsynchronously() const { return false; }
  // Runs raise, which raises the event of a received message of aSize bytes: the share of the
  // input budget that the reader holds for it moves to a hold of the message's own, which the
  // events queued meanwhile keep until they are delivered (RaisingMessageHold) and which counts
  // their copies; afterwards the message's own share goes, and the component's copy of a large
  // message (MsgReceived, MsgBinaryReceived), which served only the raise, is let go.
  void HandOver(int64_t aSize, const std::function<void()>& raise);
  void FrameComplete();
  void DoDeliverMessage();
  // Gives a delivered message's buffers back to the data message for the next one (see
  // SetKeepReadBuffers).
  void KeepMessageBuffer(std::string& aText, TBytes aData);
  void DoDeliverFragment(bool aContinuation);
  void DoPong(const TBytes& aPayload);
  // The peer's close frame is complete: answered with its code (1000 when it had none), and the
  // peer dropped.
  void DoAnswerClose();
  // The UTF-8 check of a received text in place (see DoValidateUTF8).
  bool ValidateText(std::string& aText);
  // Decompresses the data message's whole buffer, where it lies, under the connection's lock.
  // False after closing with 1009 for a message that grew past its bound or found no room in
  // the input budget (or was shed meanwhile), or with 1007 for data that does not inflate.
  bool InflateMessage(TvxrWSMsg& aMsg);
  // Writes one frame: first header byte, then length, key and payload (masked when Masked),
  // in one write under the connection's lock.
  void WriteFrame(uint8_t aFirstByte, const uint8_t* aPayload, size_t aSize);
  void NextMaskingKey(uint8_t aKey[4]);

  std::unique_ptr<TvxrWSMsg> FWSMessage;
  std::unique_ptr<TvxrWSMsg> FWSControlCode;
  TvxrWSMsg* FWSMSG = nullptr;
  std::atomic<bool> FDoDisconnect{false};
  std::atomic<bool> CloseReceived_{false};  // the peer's close frame is being answered
  TvxrThreadListQueuePings FQueuePingList;
  TBytes PendingPong_;  // under the connection's lock: the pong that waits
  std::atomic<bool> PongPending_{false};
  TBytes ByteBuffer_;                   // the reader's one-byte reads
  bool KeepReadBuffers_ = false;        // see SetKeepReadBuffers
  int64_t BudgetHeld_ = 0;              // of InputBudget, by the reading thread
  int64_t RoomWaitUntil_ = 0;           // reading thread: waits for room until then (0: not)
  bool DeliveryPending_ = false;        // reading thread: the message waits to be inflated
  std::atomic<bool> ShedAsked_{false};  // ShedInput was called
  uint8_t KeyPool_[256];  // masking keys from the CSPRNG, drawn in batches (connection lock)
  size_t KeyPoolUsed_ = sizeof(KeyPool_);

  // Runs write (the writes of one reply or frame) inside the write buffer, flushed; the buffer
  // is closed on every path. WriteLocked does it under the connection's lock.
  template <class Write>
  void WriteBuffered(Write&& write)
  {
    DoWriteBufferOpen();
    try {
      write();
      DoWriteBufferFlush();
    } catch (...) {
      try {
        DoWriteBufferClose();
      } catch (...) {
      }
      throw;
    }
    DoWriteBufferClose();
  }
  template <class Write>
  void WriteLocked(Write&& write)
  {
    std::lock_guard lock(GetLock());
    WriteBuffered(write);
  }
  // Hands a raw TCP message on and frees it.
  void DeliverTCP(TBytes& aMessage);
  // A message past MaxMessageSize: closes with 1009.
  void MessageTooBig();

  TBytes TCPMessage_;           // the raw TCP message being gathered (eofScanLatestBytes)
  TBytes TCPPending_;           // bytes not yet cut into messages (eofScanAllBytes)
  size_t TCPScanned_ = 0;       // TCPPending_ holds no delimiter starting before this offset
  bool SSEHeaderSent_ = false;  // under the connection's lock
  std::once_flag HeadersMade_;
  std::unique_ptr<rtl::StringList> FHeadersRequest;
  std::once_flag ForwardMade_;
  std::unique_ptr<TvxrWSServerForwardHTTP> FForward_HTTP;
};

// ---------------------------------------------------------------------------------------------
// Traffic logs of WebSocket transports

// The client's traffic log. With UnMaskFrames each frame written is logged once, decoded
// ("[text] hello"), and not as the masked bytes that leave: raw sent data reaches the log only
// while no frame is being written (SentData) or without UnMaskFrames. Received data is logged
// raw.
class TvxrWSIdLogFileClient : public TvxrIdLogFileClient {
 public:
  // An intercept for the connection's I/O handler that logs its traffic into aLog.
  static std::shared_ptr<const net::IOIntercept> MakeIntercept(
      std::shared_ptr<TvxrWSIdLogFileClient> aLog);

  std::atomic<bool> FSentData{true};
  std::atomic<bool> FUnMaskFrames{false};
};

// The log of one connection of a server: raw traffic, and with UnMaskFrames each whole message
// received, decoded, on a line of its own marked "<<-- ".
class TvxrWSIdLogFileServerConnection : public TvxrIdLogFileServerConnection {
 public:
  using TvxrIdLogFileServerConnection::TvxrIdLogFileServerConnection;

  // Peer, " <<-- ", the date and time, ": ", the text.
  void LogRecvDecodedString(std::string_view text);

  std::atomic<bool> FUnMaskFrames{false};
};

// The server's traffic log: one file for all its connections.
class TvxrWSIdLogFileServer : public TvxrIdLogFileServer {
 public:
  // A TvxrWSIdLogFileServerConnection with this log's UnMaskFrames, switched on.
  std::shared_ptr<TvxrIdLogFileServerConnection> Accept(const net::IOHandler& aConnection) override;

  std::atomic<bool> FUnMaskFrames{false};
};

// ---------------------------------------------------------------------------------------------
// The transport binding

// A WebSocket connection over a platform I/O handler (the byte stream of an accepted or a
// connected socket). The owner (server or client) binds the handler before the connection
// reads and keeps it for the connection's life. The handshake step is the server's and the
// client's connection classes'.
class TvxrWSConnection_Indy : public TvxrWSConnection_Base_Indy {
 public:
  TvxrWSConnection_Indy();
  ~TvxrWSConnection_Indy() override;

  // Binds the connection to its transport and caches the peer's address and port at once.
  void SetTCPConnection(std::shared_ptr<net::IOHandler> aConnection);
  const std::shared_ptr<net::IOHandler>& GetTCPConnection() const { return FTCPConnection; }
  void NudgeReader() override
  {
    if (FTCPConnection) FTCPConnection->Nudge();
  }
  bool ReadsAsynchronously() const override
  {
    return FTCPConnection && FTCPConnection->Asynchronous();
  }
  // The log the owner placed on the handler's intercept, if any. The client's decoded frames
  // and the server's decoded messages are written through it.
  void SetInterceptLog(std::shared_ptr<TvxrWSIdLogFileClient> aLog);
  void SetInterceptLog(std::shared_ptr<TvxrIdLogFileServerConnection> aLog);

  // Open transport (false without one, and when asking fails).
  bool GetActive() override;
  // Read from the transport once and cached; "" and 0 when it has none.
  std::string GetIP() override;
  std::string GetLocalIP() override;
  int32_t GetLocalPort() override;
  int32_t GetPort() override;
  TwsIPVersion GetIPVersion() override;

  int64_t GetReadAvailable() override;
  void DoReadBytes(TBytes& aBytes, int64_t aCount) override;
  void DoWriteBytes(const TBytes& aBytes) override;
  void DoWriteString(const std::string& aText) override;
  void DoWriteBufferOpen() override;
  void DoWriteBufferFlush() override;
  void DoWriteBufferClose() override;

  bool HasConnection() override;
  // The message buffer and the transport's input memory (see SetKeepReadBuffers).
  bool HoldsKeptBuffers() const override;
  void ReleaseKeptBuffers() override;
  // The bytes the transport's write queue holds.
  int64_t GetQueuedOutput() override;
  // Shuts the sending direction, then reads and drops what comes until the peer ends the
  // stream or aTimeoutMs pass.
  void DoWriteShutdown(int32_t aTimeoutMs) override;
  int64_t DoHTTP2TransportQueued() override;
  void DoHTTP2WriteTransport(TBytes& aBytes) override;
  void DoHTTP2AbortTransport() override;
  // Sets Disconnected (dropping the queued messages), discards the unsent and the unread
  // bytes and closes the transport without a goodbye; when the transport was already closed
  // and aCallOnDisconnectIfClosed is set, raises OnTCPDisconnected instead. A quiet socket
  // error (the peer's close) is passed on only with RaiseDisconnectExceptions.
  void DisconnectPeer(bool aCallOnDisconnectIfClosed) override;
  // On the connection's own thread of a transport with a write queue (a server's connection):
  // the connection lingers. What is queued goes, the sending direction is shut, and the owner
  // goes on reading and dropping what comes (Lingers) until the peer ends the stream or
  // CloseTimeOut ms pass, and then closes the transport: closed at once, a socket with unread
  // bytes would answer the peer's next bytes with a reset that may cost the peer the close frame
  // it has not read yet. Elsewhere the peer is dropped at once.
  void DoDisconnectAfterClose() override;
  // From another thread than the owner, the connection lingers all the same, and its owner's
  // next pass finds it so: what the transport takes at once goes, the sending direction is shut
  // when nothing waits any more (aSent), and the owner goes on as above. On the owner's thread,
  // DoDisconnectAfterClose.
  void DoDisconnectAfterGoAway(bool aSent) override;
  // The linger starts with the goodbye (CloseTimeOut from now), so that it already holds when
  // the connection is first seen disconnected.
  void DoBeginGoAway() override;
  // The connection lingers after its close frame (see DoDisconnectAfterClose): false once the
  // peer ended the stream, the transport was closed or the time is up.
  bool Lingers();
  // Ms until the linger ends; 0 when the connection does not linger.
  int64_t LingerTimeLeft();
  void ClearReadBuffer() override;

  // The handshake step (server and client connections). The read loop calls it until it sets
  // Enabled.
  virtual void DoHandshake() = 0;
  // The read loop. Not yet Enabled: the handshake step, and the Hixie-76 state is reset.
  // Enabled: reads by transport while bytes wait and the connection is neither Disconnected
  // nor MustDisconnect, and waits up to ReadTimeOut ms for more whenever the input is empty
  // (also on entry): one call consumes everything that arrives without a longer pause, and
  // returns after one ReadTimeOut when nothing comes. It also returns when the peer ended the
  // stream or the transport was closed. On an asynchronous transport it does not wait: it
  // returns once the input is empty, and the caller waits. Exceptions of the readers reach the
  // caller.
  virtual void DoReadData(bool aMaskRequired);

  // Frame log: with a server log that has UnMaskFrames, every whole message received is
  // logged decoded; with a client log that has UnMaskFrames, every frame written.
  bool GetLogRecvData() override;
  void DoLogRecvData(TOpcode aOpCode, rtl::Stream& aStream) override;
  void DoLogFrame(TOpcode aOpCode, const std::string& aText, bool aFragmented) override;
  void DoLogFrame(TOpcode aOpCode, rtl::Stream& aStream, bool aFragmented) override;
  virtual void DoLogWriteBegin();
  virtual void DoLogWriteEnd();

  bool WriteShared(TvxrWSSharedFrame& aFrame) override;
  void PrefetchShared() const override;
  // The frame writers, each followed by its log line (once per call from outside).
  void DoWriteFrameString(const std::string& aText, TOpcode aOpCode, bool aFragmented) override;
  void DoWriteFrameStream(rtl::Stream& aStream, TOpcode aOpCode, bool aFragmented) override;
  void DoWriteFragmentedString(const std::string& aText, TOpcode aOpCode, int32_t aSize,
                               bool aContinuation) override;
  void DoWriteFragmentedStream(rtl::Stream& aStream, TOpcode aOpCode, int32_t aSize,
                               bool aContinuation) override;

  // How long the read loop waits for more bytes, in ms.
  std::atomic<int32_t> ReadTimeOut{10};
  // How long (ms) a connection lingers for the peer's end after its own close frame.
  std::atomic<int32_t> CloseTimeOut{1000};
  // The transport's disconnected notification, raised by DisconnectPeer for a transport that
  // was already closed. Set by the owner before the connection starts.
  std::function<void()> OnTCPDisconnected;

 protected:
  std::shared_ptr<net::IOHandler> FTCPConnection;

 private:
  // Runs a frame writer and then its log line, once for nested writer calls.
  template <class Write, class Log>
  void WriteAndLog(Write&& write, Log&& log);
  // Reads the addresses once; true when they are read, and from then on never change (they
  // are read without the lock).
  bool CacheAddresses();

  std::mutex AddressLock_;
  std::atomic<bool> AddressesRead_{false};  // set under AddressLock_
  // The end of the linger (monotonic ms; 0: none).
  std::atomic<uint64_t> LingerUntil_{0};
  std::shared_ptr<TvxrWSIdLogFileClient> ClientLog_;
  std::shared_ptr<TvxrWSIdLogFileServerConnection> ServerLog_;
  int WriteDepth_ = 0;  // under the connection's lock
};

// The client component's layer over the platform transport: its throttle settings.
class TvxrWSComponent_Client_Indy : public TvxrWSComponent_WSClient {
 public:
  TvxrWSThrottle& GetThrottle() { return Throttle_; }
  void SetThrottle(const TvxrWSThrottle& value) { Throttle_.Assign(value); }

 private:
  TvxrWSThrottle Throttle_;
};

// The name of an opcode in log lines ("text", "binary", ..., "none").
const char* OpCodeName(TOpcode aOpCode);

}  // namespace ferrowire
