#pragma once
// The HTTP/2 frame layer (RFC 7540, RFC 9113): one class per frame type that decodes its flags
// and payload, checks what it read and encodes itself; the generic frame writer they all use;
// the stream-identifier counter; and the checks of a received request or response header list.
//
// A frame object belongs to one framer, which drives it from one thread at a time: the framer
// reads the nine-octet frame header, hands the flags to ReadFlags, sets StreamIdentifier and
// FrameLength and hands the payload to ReadPayload; writing fills the fields and calls
// WriteBytes, and the frames come out through OnWriteBytes. No frame object touches a socket.
//
// Reading never goes past the payload it is given: a payload too short for the fixed fields of
// its type is refused with FRAME_SIZE_ERROR, padding longer than what is left with
// PROTOCOL_ERROR. Every protocol fault raises TvxrHTTP2Exception; a failed check leaves the
// object holding what was decoded before it.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <string>
#include <vector>

#include "lib/foundation/vxrHTTP2_HPACK.h"
#include "lib/foundation/vxrHTTP2_Types.h"
#include "platform/rtl/Persistent.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/Types.h"

namespace ferrowire {

namespace texts {
inline constexpr char HTTP2PaddingInvalid[] = "Padding Length is invalid.";
inline constexpr char HTTP2StreamDependsOnItself[] = "Stream cannot depends on itself.";
inline constexpr char HTTP2FrameSizeError[] = "Frame Size Error.";
inline constexpr char HTTP2SettingsAckPayload[] =
    "When Settings FRAME has ACK enabled, payload must be empty.";
inline constexpr char HTTP2SettingsPayloadSize[] =
    "SETTINGS FRAME: Payload must be multiple of 6 octets.";
inline constexpr char HTTP2WindowUpdatePayloadSize[] =
    "WINDOW UPDATE FRAME: Payload must be multiple of 4 octets.";
inline constexpr char HTTP2WindowUpdateIncrement[] =
    "WINDOW UPDATE FRAME: WindowSizeIncrement value must be between 1 and 2^30";
inline constexpr char HTTP2InvalidPingPayload[] = "Invalid Ping Frame Payload.";
inline constexpr char HTTP2InvalidEnablePush[] = "Invalid value Enable Push";
inline constexpr char HTTP2InvalidInitialWindowSize[] = "Invalid Initial Window Size";
inline constexpr char HTTP2InvalidMaxFrameSize[] = "Invalid Max Frame Size";
inline constexpr char HTTP2StreamIdentifiersExhausted[] = "Stream identifiers are exhausted.";
inline constexpr char HTTP2NoHPACKCoder[] = "The frame has no HPACK coder.";
// The checks of a received header list.
inline constexpr char HTTP2PseudoAfterRegular[] =
    "PSEUDO-HEADERS cannot appear in a Header Block AFTER a REGULAR field.";
inline constexpr char HTTP2ConnectionHeader[] = "CONNECTION HEADER fields are not allowed.";
inline constexpr char HTTP2UppercaseName[] = "HEADER name cannot contain UPPERCASE letters.";
inline constexpr char HTTP2TEHeader[] =
    "TE HEADER must not contain any value other than \"trailers\".";
inline constexpr char HTTP2PseudoDuplicated[] = "PSEUDO-HEADER field cannot be duplicated.";
inline constexpr char HTTP2PseudoUnknown[] = "PSEUDO-HEADER field is Unknown.";
inline constexpr char HTTP2FieldCharacter[] = "HEADER field cannot contain CR, LF or NUL.";
inline constexpr char HTTP2NameColon[] = "HEADER name cannot contain a colon.";
// "PSEUDO-HEADER <name> value "<value>" is invalid." and "PSEUDO-HEADER <name> not found."
std::string HTTP2PseudoInvalidValue(std::string_view aName, std::string_view aValue);
std::string HTTP2PseudoNotFound(std::string_view aName);
}  // namespace texts

// The largest payload of one frame we write (the least SETTINGS_MAX_FRAME_SIZE a peer may
// announce).
inline constexpr int32_t HTTP2MaxFramePayload = 16384;
inline constexpr size_t HTTP2FrameHeaderSize = 9;

// The unsigned big-endian value of aCount (1 to 4) octets at aOffset; 0 for any other count or
// when aBytes does not hold them.
uint32_t ReadBigEndian(std::span<const uint8_t> aBytes, int aCount, size_t aOffset);
// Zero-fills aCount octets at aOffset (growing aBytes when needed) and stores aValue in them,
// big-endian, right-aligned.
void WriteBigEndian(uint32_t aValue, size_t aOffset, int aCount, TBytes& aBytes);

// Receives the encoded frames of one write; Sender is the frame object.
using TvxrHTTP2WriteBytesEvent = std::function<void(void* Sender, const TBytes& aBytes)>;
// Asked by a PUSH_PROMISE frame for the identifier of the stream it promises.
using TvxrHTTP2RequestPushPromisedIdEvent = std::function<void(int32_t& PushPromisedId)>;
using TvxrHTTP2PingPayload = std::array<uint8_t, 8>;

// Hands out new stream identifiers: 1, 3, 5, ... for the write roles, 2, 4, 6, ... for the read
// roles (a server's promised streams come from its read framer's counter). Safe from any thread.
class TvxrHTTP2_StreamIdentifierCounter {
 public:
  explicit TvxrHTTP2_StreamIdentifierCounter(Th2FrameRole aFrameRole) : FFrameRole(aFrameRole) {}

  // Raises PROTOCOL_ERROR once identifiers would pass 2^31 - 1.
  int32_t GetNewIdentifier();
  int32_t LastStreamIdentifier() const { return FNewStreamIdentifier.load(); }
  Th2FrameRole FrameRole() const { return FFrameRole; }

 private:
  std::atomic<int32_t> FNewStreamIdentifier{0};
  Th2FrameRole FFrameRole;
};

class TvxrHTTP2_Frame_Base : public rtl::Persistent {
 public:
  explicit TvxrHTTP2_Frame_Base(Th2FrameRole aFrameRole) : FrameRole(aFrameRole) {}

  // From a frame object of the same class, the class's own settings (each class says which);
  // from any other frame object, its role, stream identifier and frame length.
  void Assign(const rtl::Persistent& aSource) override;

  virtual Th2FrameType FrameType() const = 0;

  void Clear() { DoClear(); }
  void ClearFlags() { DoClearFlags(); }
  void ReadFlags(uint8_t aByte)
  {
    ClearFlags();
    DoReadFlags(aByte);
  }
  // Clears the frame, checks the payload and decodes it.
  void ReadPayload(std::span<const uint8_t> aBytes)
  {
    Clear();
    DoReadPayload(aBytes);
  }
  void WriteBytes() { DoWritePayload(); }

  // The generic writer: frames of at most 16384 payload octets from aPayload, starting at what
  // earlier calls have written (GetOffset; reset first for every type but DATA). With aMaxLength
  // above 0 frames follow each other until the payload or aMaxLength is used up; with 0, exactly
  // one frame is written (a longer payload is cut there). The flags are aFlags on the frame after
  // which nothing remains and aFlagsNotLast on earlier ones. All frames of one call go to
  // OnWriteBytes in one array. Returns the payload octets still unwritten.
  virtual int32_t DoWriteFrameBytes(Th2FrameType aFrameType, uint8_t aFlags, int32_t aMaxLength,
                                    std::span<const uint8_t> aPayload, int32_t aStreamIdentifier,
                                    uint8_t aFlagsNotLast);
  virtual void DoClearFlags() {}
  virtual void DoClear() {}
  virtual void DoReadFlags(uint8_t aFlags) { (void)aFlags; }
  // Checks the payload, then (in each class) decodes it.
  virtual void DoReadPayload(std::span<const uint8_t> aPayload) { DoValidatePayload(aPayload); }
  virtual void DoValidatePayload(std::span<const uint8_t> aPayload) { (void)aPayload; }
  virtual void DoWritePayload() {}

  // Payload octets the generic writer has put into frames.
  int32_t GetOffset() const { return FOffset; }
  // The next DATA write starts from the payload's first octet.
  void ResetOffset() { FOffset = 0; }

  TvxrHTTP2_StreamIdentifierCounter* StreamIdentifierCounter = nullptr;  // not owned
  int32_t FrameLength = 0;
  Th2FrameRole FrameRole;
  // The stream the frame was read on or is written on.
  int32_t StreamIdentifier = 0;
  TvxrHTTP2WriteBytesEvent OnWriteBytes;

 protected:
  // Appends one frame (header and payload) to aOut.
  static void AppendFrame(TBytes& aOut, Th2FrameType aFrameType, uint8_t aFlags,
                          int32_t aStreamIdentifier, const uint8_t* aData, size_t aLength);
  void DoWriteBytes(const TBytes& aBytes);

  int32_t FOffset = 0;
};

class TvxrHTTP2_Frame_Data : public TvxrHTTP2_Frame_Base {
 public:
  explicit TvxrHTTP2_Frame_Data(Th2FrameRole aFrameRole);

  Th2FrameType FrameType() const override { return h2ftDATA; }
  // Copies END_STREAM, PADDED, the stream identifier and the data.
  void Assign(const rtl::Persistent& aSource) override;
  void DoClearFlags() override;
  void DoClear() override;
  void DoReadFlags(uint8_t aFlags) override;
  void DoReadPayload(std::span<const uint8_t> aPayload) override;
  void DoValidatePayload(std::span<const uint8_t> aPayload) override;
  // Builds the payload and raises OnWriteDataFrame, which queues the frame for the
  // flow-controlled sender; nothing is written here.
  void DoWritePayload() override;

  // DATA frames on aStreamIdentifier whose payloads, aLength octets at most, are read from
  // aSource straight into the octets written (no padding), in one read of the source for all
  // of them: frames of HTTP2MaxFramePayload octets, the last one shorter. The last frame
  // carries aEndFlags when the source ends before aLength octets (an empty frame when nothing
  // came), or when aLastIfFull and all aLength came. Returns the payload octets read.
  size_t WriteFramesFrom(rtl::Stream& aSource, size_t aLength, bool aLastIfFull, uint8_t aEndFlags,
                         int32_t aStreamIdentifier);
  // The same frames appended to aOut (the payloads read into its end, no copy); returns the
  // payload octets read. aOut is as it was when the source raises.
  static size_t AppendFramesFrom(TBytes& aOut, rtl::Stream& aSource, size_t aLength,
                                 bool aLastIfFull, uint8_t aEndFlags, int32_t aStreamIdentifier);
  // The octets AppendFramesFrom adds at most for aLength octets of payload.
  static size_t FramesSize(size_t aLength);
  // The data decoded as UTF-8.
  std::string DataString() const;
  // Empties Data; with a stream, reads the whole stream from position 0 into Data and sets
  // EndStream (also for an empty stream).
  void SetStream(rtl::Stream* aStream);
  // The octets as they go on the wire: Data, preceded by the pad length octet and followed by
  // PadLength zero octets when Padded. Built once (again after Clear or DoWritePayload).
  const TBytes& PayLoad();

  TBytes Data;
  bool EndStream = false;
  bool Padded = false;
  int32_t PadLength = 0;
  int32_t StreamIdentifierRequest = 0;
  std::function<void(void* Sender)> OnWriteDataFrame;

 private:
  TBytes FPayLoad;
  bool FPayLoadBuilt = false;
};

// What HEADERS and PUSH_PROMISE share: the coder of their framer and the header block.
class TvxrHTTP2_Frame_HPACK_Base : public TvxrHTTP2_Frame_Base {
 public:
  TvxrHTTP2_Frame_HPACK_Base(TvxrHTTP2_HPACK* aHPACK,
                             TvxrHTTP2_StreamIdentifierCounter* aStreamIdentifierCounter,
                             Th2FrameRole aFrameRole);

  using TvxrHTTP2_Frame_Base::ReadPayload;
  // Reads a payload whose header block goes on in aContinuation (the octets of the CONTINUATION
  // frames that followed it): the fixed fields and padding come from aPayload, the block is its
  // fragment followed by aContinuation.
  void ReadPayload(std::span<const uint8_t> aPayload, std::span<const uint8_t> aContinuation);

  // The next identifier from the counter when one is set, else the one stored; stored in
  // NewStreamIdentifier.
  int32_t GetNewStreamIdentifier();
  int32_t NewStreamIdentifier() const { return FNewStreamIdentifier; }

  // The block writer: every line of the list as one field (the name lower-cased, the value
  // trimmed; an empty line is no field), after resizing the coder's table: lowered to the peer's
  // limit when above it; when more than 90 % full, raised back to the limit (the peer's, bounded
  // by MaxEncodeTableSize) when below it, else halved.
  TBytes EncodeHeaderBlock(const TvxrHTTP2HeadersToEncode& aHeaders);
  // The same, written at aOffset of aOut (anything after aOffset is replaced).
  void EncodeHeaderBlockAt(const TvxrHTTP2HeadersToEncode& aHeaders, TBytes& aOut, size_t aOffset);
  // The same for lines given as views.
  void EncodeLinesAt(std::span<const std::string_view> aLines, TBytes& aOut, size_t aOffset);

  // What was read (lines name "=" value) and what will be written (lines name ":" value).
  TvxrHTTP2DecodedHeaders& Headers() { return FHeaders; }
  const TvxrHTTP2DecodedHeaders& Headers() const { return FHeaders; }
  TvxrHTTP2HeadersToEncode& WriteHeaders() { return FWriteHeaders; }

  TvxrHTTP2_HPACK* HPACK;  // shared by the frames of one framer, not owned

 protected:
  // Decodes the fixed fields of aPayload (already checked) and the header block.
  virtual void DoReadHeaderPayload(std::span<const uint8_t> aPayload,
                                   std::span<const uint8_t> aContinuation) = 0;
  // Decodes the block made of aPayload[aBegin, aEnd) and aContinuation into aHeaders.
  void DoDecodeBlock(std::span<const uint8_t> aPayload, size_t aBegin, size_t aEnd,
                     std::span<const uint8_t> aContinuation, TvxrHTTP2DecodedHeaders& aHeaders);
  // Writes aPrefix and the block of aLines: in one frame of aFrameType when they fit, else that
  // frame first and CONTINUATION frames after it, END_HEADERS (when in aFlags) on the last, all
  // in one array. Nothing of the block is ever dropped.
  void DoWriteHeaderBlock(Th2FrameType aFrameType, uint8_t aFlags, std::span<const uint8_t> aPrefix,
                          int32_t aStreamIdentifier, std::span<const std::string_view> aLines);
  // Views of the lines of aHeaders (valid until the next call).
  std::span<const std::string_view> ViewsOf(const TvxrHTTP2HeadersToEncode& aHeaders);
  // Checks PADDED frames: the pad length octet and aFixed octets must be there, and the padding
  // must fit in what is left. Returns the pad length (0 when not padded).
  static int32_t CheckPadding(std::span<const uint8_t> aPayload, bool aPadded, size_t aFixed);

  int32_t FNewStreamIdentifier = 0;
  TvxrHTTP2DecodedHeaders FHeaders;
  TvxrHTTP2HeadersToEncode FWriteHeaders;

 private:
  // The block writer's working lists, kept for the next block.
  std::vector<TvxrHTTP2_HeaderField> FFields;
  std::vector<std::string_view> FLineViews;
  std::string FLoweredNames;
  std::vector<size_t> FLoweredAt;
  // The last block written and the lines it was made of, while the coder is as that block left
  // it: a server answering alike request after request writes the same lines again, and then
  // copies the octets. Kept only for a block that did not change the coder (one that added to
  // its table writes differently the next time) and of lines no longer than kRepeatText.
  struct RepeatedBlock {
    std::string Text;               // the lines one after another
    std::vector<uint32_t> Lengths;  // the length of each line
    TBytes Octets;
    TvxrHTTP2_HPACK::EncoderState State;
    bool Kept = false;
  };
  static constexpr size_t kRepeatText = 2048;
  bool DoRepeatBlock(std::span<const std::string_view> aLines, TBytes& aOut, size_t aOffset);
  void DoKeepBlock(std::span<const std::string_view> aLines, const TBytes& aOut, size_t aOffset,
                   const TvxrHTTP2_HPACK::EncoderState& aBefore);
  RepeatedBlock FRepeat;
  // The frames of the last block written; kept for the next one unless it grew large.
  static constexpr size_t kKeptBlockCapacity = 16384;
  TBytes FBlockOut;
};

class TvxrHTTP2_Frame_Headers : public TvxrHTTP2_Frame_HPACK_Base {
 public:
  TvxrHTTP2_Frame_Headers(TvxrHTTP2_HPACK* aHPACK,
                          TvxrHTTP2_StreamIdentifierCounter* aStreamIdentifierCounter,
                          Th2FrameRole aFrameRole);

  Th2FrameType FrameType() const override { return h2ftHEADERS; }
  // Copies the four flags.
  void Assign(const rtl::Persistent& aSource) override;
  void DoClearFlags() override;
  void DoClear() override;
  void DoReadFlags(uint8_t aFlags) override;
  void DoReadPayload(std::span<const uint8_t> aPayload) override;
  void DoValidatePayload(std::span<const uint8_t> aPayload) override;
  // The block of WriteHeaders (continued in CONTINUATION frames when longer than a frame) on
  // StreamIdentifier, or on a new stream from the counter when that is 0.
  void DoWritePayload() override;
  // The same with the lines ("name:value") of aLines in place of WriteHeaders.
  void WriteLines(std::span<const std::string_view> aLines);

  // Values of the decoded list: ":status" as a number (0 when absent or not a number),
  // "location", the "charset" parameter of "content-type", ":method", "content-type", and
  // "content-length" as a number (0 when absent).
  int32_t Status() const;
  std::string Location() const;
  std::string Charset() const;
  std::string Method() const;
  std::string ContentType() const;
  int64_t ContentLength() const;

  bool EndHeaders = false;
  bool EndStream = false;
  bool Padded = false;
  bool Priority = false;
  int32_t PadLength = 0;
  int32_t StreamDependency = 0;
  int32_t Weight = 0;
  // The block read is a trailer section (a HEADERS frame that ends a stream whose header
  // section came earlier): it is checked as trailers, which carry no pseudo-header. Set before
  // reading; Clear leaves it.
  bool Trailers = false;
  // The block is read only to keep the coder in step (the stream was reset here): its fields
  // are decoded and not checked. Set before reading; Clear leaves it.
  bool DecodeOnly = false;

 protected:
  void DoReadHeaderPayload(std::span<const uint8_t> aPayload,
                           std::span<const uint8_t> aContinuation) override;
};

class TvxrHTTP2_Frame_Priority : public TvxrHTTP2_Frame_Base {
 public:
  explicit TvxrHTTP2_Frame_Priority(Th2FrameRole aFrameRole) : TvxrHTTP2_Frame_Base(aFrameRole) {}

  Th2FrameType FrameType() const override { return h2ftPRIORITY; }
  // Copies dependency and weight.
  void Assign(const rtl::Persistent& aSource) override;
  void DoClear() override;
  void DoReadPayload(std::span<const uint8_t> aPayload) override;
  void DoValidatePayload(std::span<const uint8_t> aPayload) override;
  // Never written.

  // The four octets as read (the exclusive bit included).
  int32_t StreamDependency = 0;
  int32_t Weight = 0;
};

class TvxrHTTP2_Frame_RSTStream : public TvxrHTTP2_Frame_Base {
 public:
  explicit TvxrHTTP2_Frame_RSTStream(Th2FrameRole aFrameRole) : TvxrHTTP2_Frame_Base(aFrameRole) {}

  Th2FrameType FrameType() const override { return h2ftRST_STREAM; }
  // Copies the error code.
  void Assign(const rtl::Persistent& aSource) override;
  void DoClear() override;
  void DoReadPayload(std::span<const uint8_t> aPayload) override;
  void DoValidatePayload(std::span<const uint8_t> aPayload) override;
  // The error code on StreamIdentifier.
  void DoWritePayload() override;

  uint32_t ErrorCode = 0;
};

class TvxrHTTP2_Frame_Settings : public TvxrHTTP2_Frame_Base {
 public:
  explicit TvxrHTTP2_Frame_Settings(Th2FrameRole aFrameRole) : TvxrHTTP2_Frame_Base(aFrameRole) {}

  Th2FrameType FrameType() const override { return h2ftSETTINGS; }
  // Copies ACK and every setting.
  void Assign(const rtl::Persistent& aSource) override;
  void DoClearFlags() override;
  // Every setting back to its default.
  void DoClear() override;
  void DoReadFlags(uint8_t aFlags) override;
  void DoReadPayload(std::span<const uint8_t> aPayload) override;
  void DoValidatePayload(std::span<const uint8_t> aPayload) override;
  // With ACK an empty payload; else one entry per setting that differs from its default.
  void DoWritePayload() override;

  bool ACK = false;
  bool EnableConnectProtocol = false;
  bool EnablePush = true;
  uint32_t HeaderTableSize = 4096;
  uint32_t InitialWindowSize = 65535;
  uint32_t MaxConcurrentStreams = 2147483647;
  uint32_t MaxFrameSize = 16384;
  uint32_t MaxHeaderListSize = 2147483647;
  // The settings the frame read carried: bit n for identifier n (1 to 8), so that a reader can
  // keep the earlier value of a setting a later frame leaves out.
  uint32_t Received = 0;
  bool Has(uint32_t aIdentifier) const { return (Received >> aIdentifier & 1) != 0; }
};

class TvxrHTTP2_Frame_PushPromise : public TvxrHTTP2_Frame_HPACK_Base {
 public:
  TvxrHTTP2_Frame_PushPromise(TvxrHTTP2_HPACK* aHPACK,
                              TvxrHTTP2_StreamIdentifierCounter* aStreamIdentifierCounter,
                              Th2FrameRole aFrameRole);

  Th2FrameType FrameType() const override { return h2ftPUSH_PROMISE; }
  // Copies END_HEADERS and PADDED.
  void Assign(const rtl::Persistent& aSource) override;
  void DoClearFlags() override;
  void DoClear() override;
  void DoReadFlags(uint8_t aFlags) override;
  void DoReadPayload(std::span<const uint8_t> aPayload) override;
  void DoValidatePayload(std::span<const uint8_t> aPayload) override;
  // The promised identifier (asked from OnRequestPromisedStreamId, 0 when unassigned) and the
  // block of WriteHeaders, on StreamIdentifier.
  void DoWritePayload() override;

  // ":path" of the decoded list, and ":method" (h2meHead when it is none of the nine).
  std::string URL() const;
  Th2Methods Method() const;

  bool EndHeaders = false;
  bool Padded = false;
  int32_t PadLength = 0;
  int32_t PromisedStreamid = 0;
  TvxrHTTP2RequestPushPromisedIdEvent OnRequestPromisedStreamId;

 protected:
  void DoReadHeaderPayload(std::span<const uint8_t> aPayload,
                           std::span<const uint8_t> aContinuation) override;
};

class TvxrHTTP2_Frame_Ping : public TvxrHTTP2_Frame_Base {
 public:
  explicit TvxrHTTP2_Frame_Ping(Th2FrameRole aFrameRole) : TvxrHTTP2_Frame_Base(aFrameRole) {}

  Th2FrameType FrameType() const override { return h2ftPING; }
  // Copies ACK.
  void Assign(const rtl::Persistent& aSource) override;
  void DoClearFlags() override;
  void DoClear() override;
  void DoReadFlags(uint8_t aFlags) override;
  void DoReadPayload(std::span<const uint8_t> aPayload) override;
  // A payload other than 8 octets is a plain Exception.
  void DoValidatePayload(std::span<const uint8_t> aPayload) override;
  void DoWritePayload() override;

  bool ACK = false;
  TvxrHTTP2PingPayload PayLoad{};
};

class TvxrHTTP2_Frame_GoAway : public TvxrHTTP2_Frame_Base {
 public:
  explicit TvxrHTTP2_Frame_GoAway(Th2FrameRole aFrameRole) : TvxrHTTP2_Frame_Base(aFrameRole) {}

  Th2FrameType FrameType() const override { return h2ftGOAWAY; }
  // Copies the error code, last stream identifier and debug text.
  void Assign(const rtl::Persistent& aSource) override;
  void DoClear() override;
  void DoReadPayload(std::span<const uint8_t> aPayload) override;
  void DoValidatePayload(std::span<const uint8_t> aPayload) override;
  // The debug text goes out in the 8-bit code page; one frame, cut at 16384 payload octets.
  void DoWritePayload() override;

  std::string AdditionalDebugData;
  uint32_t ErrorCode = 0;
  int32_t LastStreamid = 0;
};

class TvxrHTTP2_Frame_Continuation : public TvxrHTTP2_Frame_Base {
 public:
  explicit TvxrHTTP2_Frame_Continuation(Th2FrameRole aFrameRole) : TvxrHTTP2_Frame_Base(aFrameRole)
  {}

  Th2FrameType FrameType() const override { return h2ftCONTINUATION; }
  // Copies END_HEADERS.
  void Assign(const rtl::Persistent& aSource) override;
  void DoClearFlags() override;
  void DoClear() override;
  void DoReadFlags(uint8_t aFlags) override;
  void DoReadPayload(std::span<const uint8_t> aPayload) override;
  // Never written by itself: HEADERS and PUSH_PROMISE write the CONTINUATION frames they need.

  bool EndHeaders = false;
  TBytes PayLoad;
};

class TvxrHTTP2_Frame_WindowUpdate : public TvxrHTTP2_Frame_Base {
 public:
  explicit TvxrHTTP2_Frame_WindowUpdate(Th2FrameRole aFrameRole) : TvxrHTTP2_Frame_Base(aFrameRole)
  {}

  Th2FrameType FrameType() const override { return h2ftWINDOW_UPDATE; }
  // Copies the increment.
  void Assign(const rtl::Persistent& aSource) override;
  void DoClear() override;
  // The reserved bit is ignored. An increment of 0 is a PROTOCOL_ERROR: of the connection on
  // stream 0, of the stream (RST_STREAM) on any other.
  void DoReadPayload(std::span<const uint8_t> aPayload) override;
  void DoValidatePayload(std::span<const uint8_t> aPayload) override;
  void DoWritePayload() override;

  int32_t WindowSizeIncrement = 0;
};

// A new frame object of the type (null for h2ftUNKNOWN); HEADERS and PUSH_PROMISE get the
// coder and counter, the others the counter.
std::unique_ptr<TvxrHTTP2_Frame_Base> NewHTTP2Frame(
    Th2FrameType aFrameType, Th2FrameRole aFrameRole, TvxrHTTP2_HPACK* aHPACK = nullptr,
    TvxrHTTP2_StreamIdentifierCounter* aStreamIdentifierCounter = nullptr);

// The checks of a header list read in a HEADERS frame: pseudo-headers first, no
// connection-specific fields, lower-case names without a colon (but the leading one of a
// pseudo-header), no CR, LF or NUL anywhere, "te" only "trailers", valid pseudo-header values,
// the role's required pseudo-headers (a server reads :method, :scheme, :path and :authority, a
// client :status), no duplicate and no unknown pseudo-header. A trailer section (aTrailers)
// requires none and allows none. A failure is a PROTOCOL_ERROR of the stream aStreamIdentifier
// (RST_STREAM: the message is malformed), or of the connection when it is 0.
void ValidateHTTP2HeaderList(const TvxrHTTP2DecodedHeaders& aHeaders, Th2FrameRole aFrameRole,
                             bool aTrailers = false, int32_t aStreamIdentifier = 0);

}  // namespace ferrowire
