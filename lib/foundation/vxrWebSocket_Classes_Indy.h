#pragma once
// The RFC 6455 framing of a WebSocket connection: the frame reader (a resumable state machine
// fed by whatever bytes have arrived, one step per call), the completion step that turns
// frames into messages, fragments, pings, pongs and closes, the UTF-8 check of text, and the
// frame writers with masking, length forms, fragmentation and compression.
//
// TvxrWSConnection_Base_Indy sits between TvxrWSConnection_Abstract and the transport binding,
// which supplies the byte operations declared abstract here and in TvxrWSConnection_Abstract,
// runs the read loop (DoReadFrame while bytes wait) and carries the other transports
// (Hixie-76, Server-Sent Events, raw TCP, HTTP/2) through the hooks marked as theirs.
//
// Threads. The reader runs on one thread per connection and keeps its frame state without a
// lock. Every frame is written whole under the connection's lock; a fragmented message is
// written whole under it too, and compression and decompression of a message run under it,
// since the connection's extension objects keep one compression context per direction.
//
// Faults. Every protocol fault ends in DoDisconnect (message, close code): a close frame with
// the code (CleanDisconnect), the peer dropped, then TvxrWSException (message) raised on the
// reading thread when RaiseDisconnectExceptions is set. Codes sent: 1002 protocol error, 1007
// invalid UTF-8, 1009 message too big, 1000 otherwise.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "lib/foundation/vxrWebSocket_Classes.h"
#include "lib/foundation/vxrWebSocket_Classes_SyncObjs.h"
#include "platform/rtl/Streams.h"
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
}  // namespace texts

// Close codes the codec sends.
inline constexpr int32_t CloseNormal = 1000;
inline constexpr int32_t CloseProtocolError = 1002;
inline constexpr int32_t CloseInvalidPayload = 1007;
inline constexpr int32_t CloseMessageTooBig = 1009;

// True for a close code a peer may send: 1000 to 1003, 1007 to 1011, 3000 to 4999.
bool IsValidCloseCode(int32_t aCode);
// The number of UTF-16 code units of a UTF-8 text (the length the write sizes compare with).
size_t UTF16Length(const std::string& aText);
// XORs size bytes with the 4-byte key, starting at key byte offset % 4.
void MaskPayload(uint8_t* aData, size_t aSize, const uint8_t aKey[4], size_t aOffset);

// The state of one message being read: the data message, or the control frame being read.
class TvxrWSMsg {
 public:
  TvxrWSMsg() { Clear(); }
  // Empties the buffer and resets every flag and counter; FOpCode becomes opNone.
  void Clear();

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

class TvxrWSConnection_Base_Indy : public TvxrWSConnection_Abstract {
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
  // The other transports' writers; here they write nothing.
  virtual void DoWriteHixie76(const std::string& aText, TOpcode aOpCode);
  virtual void DoWriteSSEText(const std::string& aText);
  virtual void DoWriteTCPText(const std::string& aText);
  virtual void DoWriteTCPStream(rtl::Stream& aStream);
  virtual void DoHTTP2Ping(const std::string& aText);
  virtual void DoHTTP2GoAway(int32_t aErrorCode);

  // ---- The connection's operations over RFC 6455 frames.
  void DoErrorDisconnect() override;
  void Disconnect() override;
  void Disconnect(int32_t aCloseCode) override;
  // Sets Disconnected, empties the read buffer and writes a close frame with aCloseCode (none
  // for a negative code) on the transports that frame; the peer stays connected.
  void DoClose(int32_t aCloseCode) override;
  void Close() override;
  void Close(int32_t aCloseCode) override;
  // Records the ping and writes it.
  void DoPing(const std::string& aText) override;
  // Nothing unless Enabled.
  void DoWriteText(const std::string& aText, int32_t aSize, TwsStreaming aStreaming) override;
  void DoWriteBinary(rtl::Stream& aStream, int32_t aSize, TwsStreaming aStreaming) override;

  // The single failure exit: see the module comment. Raises TvxrWSException (aMsg) when aMsg
  // is not empty and RaiseDisconnectExceptions is set.
  virtual void DoDisconnect(const std::string& aMsg, int32_t aCloseCode);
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
  virtual int64_t GetPayLoadLength();
  // aText gets the bytes as UTF-8 text; false (after DoDisconnect with 1007) when they are not
  // well-formed UTF-8. A single F4 as the very last byte is accepted (and left out of aText).
  virtual bool DoValidateUTF8(const TBytes& aBytes, std::string& aText);

  // One step of the frame reader: call it while received bytes wait and the connection is not
  // Disconnected. aMaskRequired: every frame must be masked (the server side).
  void DoReadFrame(bool aMaskRequired);

  // Most payload bytes taken per reader step.
  int32_t ReadBufferSize = 16384;

 protected:
  // The message the reader works on (the data message unless a control frame is being read).
  TvxrWSMsg* GetWSMsg();
  // Outstanding pings.
  TvxrThreadListQueuePings& QueuePingList() { return FQueuePingList; }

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
  void FrameComplete();
  void DoDeliverMessage();
  void DoDeliverFragment(bool aContinuation);
  void DoPong(const TBytes& aPayload);
  // The UTF-8 check of a received text in place (see DoValidateUTF8).
  bool ValidateText(std::string& aText);
  // Decompresses the data message's whole buffer once, under the connection's lock. False
  // after closing with 1009 for a message that grew past its bound.
  bool InflateMessage(TvxrWSMsg& aMsg);
  // Writes one frame: first header byte, then length, key and payload (masked when Masked),
  // in one write under the connection's lock.
  void WriteFrame(uint8_t aFirstByte, const uint8_t* aPayload, size_t aSize);
  void NextMaskingKey(uint8_t aKey[4]);

  std::unique_ptr<TvxrWSMsg> FWSMessage;
  std::unique_ptr<TvxrWSMsg> FWSControlCode;
  TvxrWSMsg* FWSMSG = nullptr;
  std::atomic<bool> FDoDisconnect{false};
  TvxrThreadListQueuePings FQueuePingList;
  TBytes ByteBuffer_;     // the reader's one-byte reads
  uint8_t KeyPool_[256];  // masking keys from the CSPRNG, drawn in batches (connection lock)
  size_t KeyPoolUsed_ = sizeof(KeyPool_);
};

}  // namespace ferrowire
