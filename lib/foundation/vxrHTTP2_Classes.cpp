/*
 * Turns HTTP/2 frames into bytes and back. Each frame class checks its payload, reads its flags
 * and fields, and writes itself through the base's frame-splitting helpers, which hand the
 * finished bytes to OnWriteBytes. HEADERS and PUSH_PROMISE share one base: it decodes header
 * blocks, joining CONTINUATION bytes to them, and encodes them through the shared HPACK coder. The
 * encoder side trims the dynamic table, reuses the bytes of a block that repeats, and splits large
 * blocks into CONTINUATION frames. NewHTTP2Frame creates a frame object for a type byte, and
 * ValidateHTTP2HeaderList enforces the field rules on each decoded request or response.
 */
#include "lib/foundation/vxrHTTP2_Classes.h"

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include "lib/foundation/vxrBase_Helpers.h"
#include "platform/rtl/Text.h"

namespace ferrowire {

// The message reads: PSEUDO-HEADER, the name, value, the quoted value, "is invalid.".
std::string texts::HTTP2PseudoInvalidValue(std::string_view aName, std::string_view aValue)
{
  std::string text = "PSEUDO-HEADER ";
  text.append(aName).append(" value \"").append(aValue).append("\" is invalid.");
  return text;
}

std::string texts::HTTP2PseudoNotFound(std::string_view aName)
{
  std::string text = "PSEUDO-HEADER ";
  text.append(aName).append(" not found.");
  return text;
}

namespace {

[[noreturn]] void FrameSizeError(int32_t aStreamIdentifier = 0)
{
  // A frame-size fault is a connection error: it ends the connection with GOAWAY.
  RaiseHTTP2Error(h2erFRAME_SIZE_ERROR, texts::HTTP2FrameSizeError, h2errGO_AWAY,
                  aStreamIdentifier);
}

// Clears the reserved top bit of a 32-bit stream identifier field.
constexpr uint32_t kStreamMask = 0x7FFFFFFF;

}  // namespace

uint32_t ReadBigEndian(std::span<const uint8_t> aBytes, int aCount, size_t aOffset)
{
  // A count outside 1..4, or a range that runs past the end, reads as 0 instead of raising.
  if (aCount < 1 || aCount > 4) return 0;
  // The test is written as a subtraction so that a large offset cannot make aOffset + aCount
  // overflow.
  if (aOffset > aBytes.size() || aBytes.size() - aOffset < static_cast<size_t>(aCount)) return 0;
  uint32_t value = 0;
  for (int i = 0; i < aCount; ++i) value = (value << 8) | aBytes[aOffset + static_cast<size_t>(i)];
  return value;
}

void WriteBigEndian(uint32_t aValue, size_t aOffset, int aCount, TBytes& aBytes)
{
  if (aCount < 1) return;
  const size_t count = static_cast<size_t>(aCount);
  // The buffer grows to fit, so callers can write fields one after another into an empty TBytes.
  if (aBytes.size() < aOffset + count) aBytes.resize(aOffset + count);
  for (size_t i = 0; i < count; ++i) {
    const size_t shift = 8 * (count - 1 - i);
    // Writes most significant byte first: 0x012345 with a count of 3 gives 01 23 45. Any byte
    // beyond the fourth from the right is written as 0.
    aBytes[aOffset + i] = shift < 32 ? static_cast<uint8_t>(aValue >> shift) : 0;
  }
}

// ---- Stream identifiers ---------------------------------------------------------------------

int32_t TvxrHTTP2_StreamIdentifierCounter::GetNewIdentifier()
{
  // Writer roles start at 1 and other roles at 2. Every later identifier adds 2, so the odd or
  // even parity never changes.
  const int32_t first = (FFrameRole == h2frClientWrite || FFrameRole == h2frServerWrite) ? 1 : 2;
  int32_t current = FNewStreamIdentifier.load();
  int32_t next;
  do {
    if (current == 0) {
      next = first;
    } else {
      // Stops before current + 2 could pass the largest 31-bit identifier, 2147483647.
      if (current > 2147483647 - 2) {
        RaiseHTTP2Error(h2erPROTOCOL_ERROR, texts::HTTP2StreamIdentifiersExhausted);
      }
      next = current + 2;
    }
  } while (!FNewStreamIdentifier.compare_exchange_weak(current, next));
  return next;
}

// ---- The frame base -------------------------------------------------------------------------

void TvxrHTTP2_Frame_Base::Assign(const rtl::Persistent& aSource)
{
  // Only the fields of the base are copied from another frame; any other source falls back to the
  // persistent base.
  if (const auto* frame = dynamic_cast<const TvxrHTTP2_Frame_Base*>(&aSource)) {
    FrameRole = frame->FrameRole;
    StreamIdentifier = frame->StreamIdentifier;
    FrameLength = frame->FrameLength;
    return;
  }
  rtl::Persistent::Assign(aSource);
}

void TvxrHTTP2_Frame_Base::AppendFrame(TBytes& aOut, Th2FrameType aFrameType, uint8_t aFlags,
                                       int32_t aStreamIdentifier, const uint8_t* aData,
                                       size_t aLength)
{
  // Appends one 9-octet frame head (24-bit length, type, flags, 31-bit stream) followed by the
  // data, after whatever aOut already holds.
  const size_t at = aOut.size();
  aOut.resize(at + HTTP2FrameHeaderSize);
  WriteBigEndian(static_cast<uint32_t>(aLength), at, 3, aOut);
  aOut[at + 3] = static_cast<uint8_t>(aFrameType);
  aOut[at + 4] = aFlags;
  WriteBigEndian(static_cast<uint32_t>(aStreamIdentifier) & kStreamMask, at + 5, 4, aOut);
  aOut.insert(aOut.end(), aData, aData + aLength);
}

void TvxrHTTP2_Frame_Base::DoWriteBytes(const TBytes& aBytes)
{
  if (OnWriteBytes) OnWriteBytes(this, aBytes);
}

int32_t TvxrHTTP2_Frame_Base::DoWriteFrameBytes(Th2FrameType aFrameType, uint8_t aFlags,
                                                int32_t aMaxLength,
                                                std::span<const uint8_t> aPayload,
                                                int32_t aStreamIdentifier, uint8_t aFlagsNotLast)
{
  // Only DATA frames carry on from FOffset across calls; any other frame type always starts from
  // its first byte.
  if (aFrameType != h2ftDATA) FOffset = 0;
  const int32_t size = static_cast<int32_t>(aPayload.size());
  if (FOffset > size) FOffset = size;
  int32_t remaining = size - FOffset;
  TBytes out;
  do {
    int32_t chunk = std::min(remaining, HTTP2MaxFramePayload);
    // A positive aMaxLength caps the bytes sent in this call in total, across all frames; zero or
    // less means no cap.
    if (aMaxLength > 0) {
      chunk = std::min(chunk, aMaxLength);
      aMaxLength -= chunk;
    }
    remaining -= chunk;
    // Only the frame that empties the payload gets aFlags, and every earlier one gets
    // aFlagsNotLast. For example, with aMaxLength 1000, 5000 bytes left and HTTP2MaxFramePayload
    // larger than 1000, one 1000-byte frame goes out flagged aFlagsNotLast, FOffset moves 1000 on,
    // and 4000 is returned.
    AppendFrame(out, aFrameType, remaining == 0 ? aFlags : aFlagsNotLast, aStreamIdentifier,
                aPayload.data() + FOffset, static_cast<size_t>(chunk));
    FOffset += chunk;
  } while (remaining > 0 && aMaxLength > 0);
  DoWriteBytes(out);
  // The bytes still unsent are returned, and a later DATA call resumes from FOffset.
  return remaining;
}

// ---- DATA -----------------------------------------------------------------------------------

TvxrHTTP2_Frame_Data::TvxrHTTP2_Frame_Data(Th2FrameRole aFrameRole)
    : TvxrHTTP2_Frame_Base(aFrameRole)
{}

void TvxrHTTP2_Frame_Data::Assign(const rtl::Persistent& aSource)
{
  if (const auto* frame = dynamic_cast<const TvxrHTTP2_Frame_Data*>(&aSource)) {
    EndStream = frame->EndStream;
    Padded = frame->Padded;
    StreamIdentifier = frame->StreamIdentifier;
    Data = frame->Data;
    // The copied Data invalidates any cached payload, so the next PayLoad call builds it again.
    FPayLoadBuilt = false;
    return;
  }
  TvxrHTTP2_Frame_Base::Assign(aSource);
}

size_t TvxrHTTP2_Frame_Data::WriteFramesFrom(rtl::Stream& aSource, size_t aLength, bool aLastIfFull,
                                             uint8_t aEndFlags, int32_t aStreamIdentifier)
{
  TBytes out;
  const size_t got =
      AppendFramesFrom(out, aSource, aLength, aLastIfFull, aEndFlags, aStreamIdentifier);
  DoWriteBytes(out);
  return got;
}

size_t TvxrHTTP2_Frame_Data::FramesSize(size_t aLength)
{
  const size_t payload = static_cast<size_t>(HTTP2MaxFramePayload);
  // The count is rounded up, with at least one frame, so a length of zero still takes one empty
  // 9-octet frame.
  const size_t frames = std::max<size_t>(1, (aLength + payload - 1) / payload);
  return frames * HTTP2FrameHeaderSize + aLength;
}

size_t TvxrHTTP2_Frame_Data::AppendFramesFrom(TBytes& aOut, rtl::Stream& aSource, size_t aLength,
                                              bool aLastIfFull, uint8_t aEndFlags,
                                              int32_t aStreamIdentifier)
{
  const size_t payload = static_cast<size_t>(HTTP2MaxFramePayload);
  const size_t at = aOut.size();
  // Room is made for the full length up front, and the buffer is trimmed to what actually arrived
  // at the end.
  aOut.resize(at + FramesSize(aLength));
  // Each frame's payload lies after its head: one read fills them all.
  constexpr size_t kPiecesAtOnce = 16;
  std::array<std::span<uint8_t>, kPiecesAtOnce> pieces;
  size_t got = 0;
  try {
    size_t frameAt = at;
    size_t asked = 0;
    while (asked < aLength) {
      size_t count = 0;
      size_t batch = 0;
      // Each batch describes up to 16 payload slots, each placed right after the space left for
      // its frame head, so ReadPieces fills them in a single call.
      for (; count < pieces.size() && asked + batch < aLength; ++count) {
        const size_t size = std::min(payload, aLength - asked - batch);
        pieces[count] = std::span<uint8_t>(aOut.data() + frameAt + HTTP2FrameHeaderSize, size);
        frameAt += HTTP2FrameHeaderSize + size;
        batch += size;
      }
      const size_t n = aSource.ReadPieces(std::span(pieces.data(), count));
      got += n;
      asked += batch;
      // A short read means the source has ended, so no further batch is asked for.
      if (n < batch) break;
    }
  } catch (...) {
    aOut.resize(at);  // what was there before stays whole
    throw;
  }
  // The frames of what came; the source ending early ends the data there.
  const bool last = got < aLength || aLastIfFull;
  const size_t frames = std::max<size_t>(1, (got + payload - 1) / payload);
  const uint32_t id = static_cast<uint32_t>(aStreamIdentifier) & kStreamMask;
  for (size_t i = 0; i < frames; ++i) {
    // Every frame but the last is full, so the i-th head lies at i times (head + payload). This
    // matches where the slots were placed even when the read stopped short.
    const size_t size = std::min(payload, got - std::min(got, i * payload));
    uint8_t* head = aOut.data() + at + i * (HTTP2FrameHeaderSize + payload);
    head[0] = static_cast<uint8_t>(size >> 16);
    head[1] = static_cast<uint8_t>(size >> 8);
    head[2] = static_cast<uint8_t>(size);
    head[3] = static_cast<uint8_t>(h2ftDATA);
    // Only the last frame of a final run carries aEndFlags; all others carry no flags.
    head[4] = last && i + 1 == frames ? aEndFlags : 0;
    head[5] = static_cast<uint8_t>(id >> 24);
    head[6] = static_cast<uint8_t>(id >> 16);
    head[7] = static_cast<uint8_t>(id >> 8);
    head[8] = static_cast<uint8_t>(id);
  }
  aOut.resize(at + frames * HTTP2FrameHeaderSize + got);
  return got;
}

void TvxrHTTP2_Frame_Data::DoClearFlags()
{
  EndStream = false;
  Padded = false;
}

void TvxrHTTP2_Frame_Data::DoClear()
{
  Data.clear();
  PadLength = 0;
  StreamIdentifierRequest = 0;
  FPayLoad.clear();
  FPayLoadBuilt = false;
}

void TvxrHTTP2_Frame_Data::DoReadFlags(uint8_t aFlags)
{
  EndStream = (aFlags & h2flagEND_STREAM) != 0;
  Padded = (aFlags & h2flagPADDED) != 0;
}

void TvxrHTTP2_Frame_Data::DoValidatePayload(std::span<const uint8_t> aPayload)
{
  if (!Padded) return;
  if (aPayload.empty()) FrameSizeError();
  // The pad-length octet takes one byte of the payload, so the padding must be strictly less than
  // the payload size. For example, a 5-byte payload allows a pad length of at most 4, which leaves
  // empty data.
  if (aPayload[0] >= aPayload.size())
    RaiseHTTP2Error(h2erPROTOCOL_ERROR, texts::HTTP2PaddingInvalid);
}

void TvxrHTTP2_Frame_Data::DoReadPayload(std::span<const uint8_t> aPayload)
{
  TvxrHTTP2_Frame_Base::DoReadPayload(aPayload);
  size_t begin = 0;
  size_t end = aPayload.size();
  if (Padded) {
    PadLength = aPayload[0];
    begin = 1;
    // The checks above guarantee the padding fits, so end never drops below begin.
    end -= static_cast<size_t>(PadLength);
  }
  Data.assign(aPayload.begin() + static_cast<long>(begin),
              aPayload.begin() + static_cast<long>(end));
}

const TBytes& TvxrHTTP2_Frame_Data::PayLoad()
{
  // The wire payload is cached until Data or the flags change: a pad-length octet, the data, then
  // zero bytes of padding.
  if (!FPayLoadBuilt) {
    FPayLoad.clear();
    if (Padded) FPayLoad.push_back(static_cast<uint8_t>(PadLength));
    FPayLoad.insert(FPayLoad.end(), Data.begin(), Data.end());
    if (Padded) FPayLoad.insert(FPayLoad.end(), static_cast<size_t>(PadLength), 0);
    FPayLoadBuilt = true;
  }
  return FPayLoad;
}

void TvxrHTTP2_Frame_Data::DoWritePayload()
{
  // The cache is built again here, so changes made directly to Data or PadLength reach the wire.
  FPayLoadBuilt = false;
  PayLoad();
  FOffset = 0;
  // The bytes are sent by the OnWriteDataFrame handler, which can then send them in pieces through
  // DoWriteFrameBytes starting from FOffset 0.
  if (OnWriteDataFrame) OnWriteDataFrame(this);
}

std::string TvxrHTTP2_Frame_Data::DataString() const
{
  return UTF8BytesToText(Data);
}

void TvxrHTTP2_Frame_Data::SetStream(rtl::Stream* aStream)
{
  Data.clear();
  FPayLoadBuilt = false;
  if (!aStream) return;
  // Reads the whole stream into Data and marks the frame as ending the stream; a null stream only
  // clears Data.
  Data = aStream->ReadAllBytes();
  EndStream = true;
}

// ---- HEADERS and PUSH_PROMISE ---------------------------------------------------------------

TvxrHTTP2_Frame_HPACK_Base::TvxrHTTP2_Frame_HPACK_Base(
    TvxrHTTP2_HPACK* aHPACK, TvxrHTTP2_StreamIdentifierCounter* aStreamIdentifierCounter,
    Th2FrameRole aFrameRole)
    : TvxrHTTP2_Frame_Base(aFrameRole), HPACK(aHPACK)
{
  StreamIdentifierCounter = aStreamIdentifierCounter;
}

int32_t TvxrHTTP2_Frame_HPACK_Base::GetNewStreamIdentifier()
{
  // Without a counter, the last identifier is returned again, which is 0 if none was ever set.
  if (StreamIdentifierCounter) FNewStreamIdentifier = StreamIdentifierCounter->GetNewIdentifier();
  return FNewStreamIdentifier;
}

void TvxrHTTP2_Frame_HPACK_Base::ReadPayload(std::span<const uint8_t> aPayload,
                                             std::span<const uint8_t> aContinuation)
{
  // Fields left over from an earlier frame are cleared before the checks, so a rejected frame
  // keeps nothing stale.
  Clear();
  DoValidatePayload(aPayload);
  DoReadHeaderPayload(aPayload, aContinuation);
}

int32_t TvxrHTTP2_Frame_HPACK_Base::CheckPadding(std::span<const uint8_t> aPayload, bool aPadded,
                                                 size_t aFixed)
{
  const size_t fixed = aFixed + (aPadded ? 1 : 0);
  // The fixed fields, plus the pad-length octet when padded, must fit. For example, padded with
  // priority needs 6 bytes.
  if (aPayload.size() < fixed) FrameSizeError();
  if (!aPadded) return 0;
  const size_t padding = aPayload[0];
  // The padding must fit in what follows the fixed fields. For example, a 10-byte padded payload
  // with priority and a pad length of 4 passes with an empty block, while a pad length of 5 fails.
  if (padding > aPayload.size() - fixed) {
    RaiseHTTP2Error(h2erPROTOCOL_ERROR, texts::HTTP2PaddingInvalid);
  }
  return static_cast<int32_t>(padding);
}

void TvxrHTTP2_Frame_HPACK_Base::DoDecodeBlock(std::span<const uint8_t> aPayload, size_t aBegin,
                                               size_t aEnd, std::span<const uint8_t> aContinuation,
                                               TvxrHTTP2DecodedHeaders& aHeaders)
{
  if (!HPACK) throw Exception(texts::HTTP2NoHPACKCoder);
  if (aContinuation.empty()) {
    HPACK->Decode(aPayload, aBegin, aEnd, aHeaders);
    return;
  }
  // An HPACK block must be decoded as one contiguous run, so the fragment in this frame and its
  // CONTINUATION bytes are joined first.
  TBytes block(aPayload.begin() + static_cast<long>(aBegin),
               aPayload.begin() + static_cast<long>(aEnd));
  block.insert(block.end(), aContinuation.begin(), aContinuation.end());
  HPACK->Decode(block, 0, block.size(), aHeaders);
}

TBytes TvxrHTTP2_Frame_HPACK_Base::EncodeHeaderBlock(const TvxrHTTP2HeadersToEncode& aHeaders)
{
  TBytes block;
  block.reserve(256);
  EncodeHeaderBlockAt(aHeaders, block, 0);
  return block;
}

void TvxrHTTP2_Frame_HPACK_Base::EncodeHeaderBlockAt(const TvxrHTTP2HeadersToEncode& aHeaders,
                                                     TBytes& aOut, size_t aOffset)
{
  EncodeLinesAt(ViewsOf(aHeaders), aOut, aOffset);
}

std::span<const std::string_view> TvxrHTTP2_Frame_HPACK_Base::ViewsOf(
    const TvxrHTTP2HeadersToEncode& aHeaders)
{
  FLineViews.assign(aHeaders.begin(), aHeaders.end());
  return FLineViews;
}

void TvxrHTTP2_Frame_HPACK_Base::EncodeLinesAt(std::span<const std::string_view> aLines,
                                               TBytes& aOut, size_t aOffset)
{
  if (!HPACK) throw Exception(texts::HTTP2NoHPACKCoder);
  const int32_t peerLimit = HPACK->GetDynamicTableSizeLimit();
  // A table larger than the limit the peer allows is shrunk to that limit before any encoding.
  if (HPACK->GetDynamicTableSize() > peerLimit) HPACK->SetDynamicTableSize(peerLimit);
  const int32_t limit = std::min(peerLimit, std::max(HPACK->MaxEncodeTableSize, 0));
  const int32_t maximum = HPACK->GetDynamicTableSize();
  // Once more than 90% of the table is in use, it is resized. For example, with maximum 4096 and
  // limit 4096, a use of 3700 (above 3686) halves it to 2048; with maximum 1024 and limit 4096, it
  // grows to 4096.
  if (HPACK->GetDynamicTableUsedSize() > static_cast<int32_t>(0.9 * maximum)) {
    HPACK->SetDynamicTableSize(maximum < limit ? limit : static_cast<int32_t>(0.5 * maximum));
  }
  // A block identical to the one kept, encoded from the same coder state, reuses the kept bytes
  // and skips encoding.
  if (DoRepeatBlock(aLines, aOut, aOffset)) return;
  std::vector<TvxrHTTP2_HeaderField>& fields = FFields;
  fields.clear();
  // Names with upper-case letters are lowered into one buffer; their views are set once the
  // buffer has stopped growing.
  std::string& lowered = FLoweredNames;
  lowered.clear();
  std::vector<size_t>& loweredAt = FLoweredAt;  // per lowered name: field, offset
  loweredAt.clear();
  for (const std::string_view line : aLines) {
    if (line.empty()) continue;
    // The search for the colon starts past a leading one, so a pseudo-header such as ":path: /"
    // splits at its second colon.
    const size_t colon = line.find(':', line[0] == ':' ? 1 : 0);
    std::string_view name = line.substr(0, colon);
    std::string_view value;
    if (colon != std::string::npos) {
      value = line.substr(colon + 1);
      // Control characters and blanks are trimmed from both ends of the value; a line with no
      // colon has an empty value.
      while (!value.empty() && static_cast<unsigned char>(value.front()) <= ' ') {
        value.remove_prefix(1);
      }
      while (!value.empty() && static_cast<unsigned char>(value.back()) <= ' ') {
        value.remove_suffix(1);
      }
    }
    // HTTP/2 field names must be lower case, so any name with an upper-case letter is copied
    // lower-cased into the shared buffer.
    if (std::any_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
      loweredAt.push_back(fields.size());
      loweredAt.push_back(lowered.size());
      for (const char c : name) {
        lowered.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
      }
    }
    fields.push_back({name, value, false});
  }
  for (size_t i = 0; i < loweredAt.size(); i += 2) {
    TvxrHTTP2_HeaderField& field = fields[loweredAt[i]];
    // The buffer has stopped growing at this point, so views into it can no longer be invalidated
    // by a reallocation.
    field.Name = std::string_view(lowered).substr(loweredAt[i + 1], field.Name.size());
  }

  const TvxrHTTP2_HPACK::EncoderState before = HPACK->GetEncoderState();
  size_t used = 0;
  int count = 0;
  HPACK->Encode(aOut, aOffset, fields, used, count);
  // The state before encoding is passed on so that DoKeepBlock can tell whether the encoding
  // changed the coder.
  DoKeepBlock(aLines, aOut, aOffset, before);
}

bool TvxrHTTP2_Frame_HPACK_Base::DoRepeatBlock(std::span<const std::string_view> aLines,
                                               TBytes& aOut, size_t aOffset)
{
  const RepeatedBlock& last = FRepeat;
  // A kept block is reused only when every line has the same length and the same text. That
  // equality is checked line by line against the joined text.
  if (!last.Kept || last.Lengths.size() != aLines.size()) return false;
  if (!(last.State == HPACK->GetEncoderState())) return false;
  size_t at = 0;
  for (size_t i = 0; i < aLines.size(); ++i) {
    const std::string_view line = aLines[i];
    if (line.size() != last.Lengths[i] ||
        std::string_view(last.Text).substr(at, line.size()) != line) {
      return false;
    }
    at += line.size();
  }
  // Drops anything past aOffset and appends the kept octets, which mirrors what a fresh encode at
  // aOffset would leave.
  aOut.resize(aOffset);
  aOut.insert(aOut.end(), last.Octets.begin(), last.Octets.end());
  return true;
}

void TvxrHTTP2_Frame_HPACK_Base::DoKeepBlock(std::span<const std::string_view> aLines,
                                             const TBytes& aOut, size_t aOffset,
                                             const TvxrHTTP2_HPACK::EncoderState& aBefore)
{
  RepeatedBlock& last = FRepeat;
  last.Kept = false;
  // A block that changed the dynamic table would not encode to the same bytes again, so it is not
  // kept.
  if (!(HPACK->GetEncoderState() == aBefore)) return;
  size_t text = 0;
  for (const std::string_view line : aLines) text += line.size();
  // Blocks whose text is larger than kRepeatText are not kept.
  if (text > kRepeatText) return;
  last.Text.clear();
  last.Lengths.clear();
  for (const std::string_view line : aLines) {
    last.Text.append(line);
    last.Lengths.push_back(static_cast<uint32_t>(line.size()));
  }
  last.Octets.assign(aOut.begin() + static_cast<std::ptrdiff_t>(aOffset), aOut.end());
  last.State = aBefore;
  last.Kept = true;
}

void TvxrHTTP2_Frame_HPACK_Base::DoWriteHeaderBlock(Th2FrameType aFrameType, uint8_t aFlags,
                                                    std::span<const uint8_t> aPrefix,
                                                    int32_t aStreamIdentifier,
                                                    std::span<const std::string_view> aLines)
{
  // The frame head, the prefix and the block are made in one buffer kept for the next block.
  TBytes& out = FBlockOut;
  const size_t head = static_cast<size_t>(HTTP2FrameHeaderSize);
  // Nine bytes are reserved for the frame head, which is filled in once the payload length is
  // known.
  out.resize(head);
  out.insert(out.end(), aPrefix.begin(), aPrefix.end());
  EncodeLinesAt(aLines, out, out.size());
  const size_t payload = out.size() - head;
  // A block that fits one frame is written in place, with its head filled into the reserved bytes.
  if (payload <= static_cast<size_t>(HTTP2MaxFramePayload)) {
    WriteBigEndian(static_cast<uint32_t>(payload), 0, 3, out);
    out[3] = static_cast<uint8_t>(aFrameType);
    out[4] = aFlags;
    WriteBigEndian(static_cast<uint32_t>(aStreamIdentifier) & kStreamMask, 5, 4, out);
    FOffset = static_cast<int32_t>(payload);
  } else {
    const size_t frameSize = static_cast<size_t>(HTTP2MaxFramePayload);
    TBytes split;
    split.reserve(payload + (payload / frameSize + 1) * head);
    const uint8_t* data = out.data() + head;
    // The first frame drops END_HEADERS and keeps the other flags, such as END_STREAM. Only the
    // last CONTINUATION frame carries END_HEADERS.
    AppendFrame(split, aFrameType, static_cast<uint8_t>(aFlags & ~h2flagEND_HEADERS),
                aStreamIdentifier, data, frameSize);
    for (size_t at = frameSize; at < payload; at += frameSize) {
      const size_t chunk = std::min(frameSize, payload - at);
      const bool last = at + chunk == payload;
      AppendFrame(split, h2ftCONTINUATION, last ? (aFlags & h2flagEND_HEADERS) : 0,
                  aStreamIdentifier, data + at, chunk);
    }
    FOffset = static_cast<int32_t>(payload);
    out.swap(split);
  }
  try {
    DoWriteBytes(out);
  } catch (...) {
    // A buffer grown past kKeptBlockCapacity is released, so one large block does not keep its
    // memory for every later frame; the same applies when the write fails.
    if (out.capacity() > kKeptBlockCapacity) TBytes().swap(out);
    throw;
  }
  if (out.capacity() > kKeptBlockCapacity) TBytes().swap(out);
}

TvxrHTTP2_Frame_Headers::TvxrHTTP2_Frame_Headers(
    TvxrHTTP2_HPACK* aHPACK, TvxrHTTP2_StreamIdentifierCounter* aStreamIdentifierCounter,
    Th2FrameRole aFrameRole)
    : TvxrHTTP2_Frame_HPACK_Base(aHPACK, aStreamIdentifierCounter, aFrameRole)
{}

void TvxrHTTP2_Frame_Headers::Assign(const rtl::Persistent& aSource)
{
  if (const auto* frame = dynamic_cast<const TvxrHTTP2_Frame_Headers*>(&aSource)) {
    EndHeaders = frame->EndHeaders;
    EndStream = frame->EndStream;
    Padded = frame->Padded;
    Priority = frame->Priority;
    return;
  }
  // A source that is not a HEADERS frame falls back to the base's fields.
  TvxrHTTP2_Frame_Base::Assign(aSource);
}

void TvxrHTTP2_Frame_Headers::DoClearFlags()
{
  EndHeaders = false;
  EndStream = false;
  Padded = false;
  Priority = false;
}

void TvxrHTTP2_Frame_Headers::DoClear()
{
  FHeaders.Clear();
  FWriteHeaders.Clear();
  PadLength = 0;
  StreamDependency = 0;
  Weight = 0;
}

void TvxrHTTP2_Frame_Headers::DoReadFlags(uint8_t aFlags)
{
  EndStream = (aFlags & h2flagEND_STREAM) != 0;
  EndHeaders = (aFlags & h2flagEND_HEADERS) != 0;
  Padded = (aFlags & h2flagPADDED) != 0;
  Priority = (aFlags & h2flagPRIORITY) != 0;
}

void TvxrHTTP2_Frame_Headers::DoValidatePayload(std::span<const uint8_t> aPayload)
{
  CheckPadding(aPayload, Padded, Priority ? 5 : 0);
}

void TvxrHTTP2_Frame_Headers::DoReadPayload(std::span<const uint8_t> aPayload)
{
  TvxrHTTP2_Frame_Base::DoReadPayload(aPayload);
  DoReadHeaderPayload(aPayload, {});
}

void TvxrHTTP2_Frame_Headers::DoReadHeaderPayload(std::span<const uint8_t> aPayload,
                                                  std::span<const uint8_t> aContinuation)
{
  size_t at = 0;
  // A padded payload starts with the pad-length octet, and with PRIORITY the 5-byte dependency and
  // weight follow it.
  if (Padded) PadLength = aPayload[at++];
  if (Priority) {
    StreamDependency = static_cast<int32_t>(ReadBigEndian(aPayload, 4, at) & kStreamMask);
    Weight = aPayload[at + 4];
    at += 5;
  }
  // The block ends before the trailing padding; CheckPadding has already made sure it fits.
  DoDecodeBlock(aPayload, at, aPayload.size() - static_cast<size_t>(PadLength), aContinuation,
                FHeaders);
  // A decode-only read just keeps the HPACK coder in step and skips the stream checks.
  if (DecodeOnly) return;
  // Faults of the stream's own, found once the block is decoded (the coder stays in step): the
  // stream is reset, the connection goes on.
  if (Priority && StreamDependency > 0 && StreamDependency == StreamIdentifier) {
    RaiseHTTP2Error(h2erPROTOCOL_ERROR, texts::HTTP2StreamDependsOnItself, h2errRST_STREAM,
                    StreamIdentifier);
  }
  ValidateHTTP2HeaderList(FHeaders, FrameRole, Trailers, StreamIdentifier);
}

void TvxrHTTP2_Frame_Headers::DoWritePayload()
{
  WriteLines(ViewsOf(FWriteHeaders));
}

void TvxrHTTP2_Frame_Headers::WriteLines(std::span<const std::string_view> aLines)
{
  // A stream identifier of 0 makes the counter hand out a new one.
  const int32_t stream = StreamIdentifier != 0 ? StreamIdentifier : GetNewStreamIdentifier();
  const uint8_t flags = (EndHeaders ? h2flagEND_HEADERS : 0) | (EndStream ? h2flagEND_STREAM : 0);
  DoWriteHeaderBlock(h2ftHEADERS, flags, {}, stream, aLines);
}

int32_t TvxrHTTP2_Frame_Headers::Status() const
{
  return rtl::StrToIntDef(FHeaders.FieldValue(":status"), 0);
}

std::string TvxrHTTP2_Frame_Headers::Location() const
{
  return FHeaders.FieldValue("location");
}

std::string TvxrHTTP2_Frame_Headers::Charset() const
{
  const std::string type = ContentType();
  const size_t at = rtl::PosText("charset=", type);
  if (at == std::string::npos) return {};
  // Takes the text after "charset=" up to the next ';', trimmed and unquoted. For example,
  // text/html; charset="utf-8"; x gives utf-8.
  std::string value = rtl::Trim(std::string_view(type).substr(at + 8));
  value = value.substr(0, value.find(';'));
  value = rtl::Trim(value);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  return value;
}

std::string TvxrHTTP2_Frame_Headers::Method() const
{
  return FHeaders.FieldValue(":method");
}

std::string TvxrHTTP2_Frame_Headers::ContentType() const
{
  return FHeaders.FieldValue("content-type");
}

int64_t TvxrHTTP2_Frame_Headers::ContentLength() const
{
  return rtl::StrToInt64Def(FHeaders.FieldValue("content-length"), 0);
}

TvxrHTTP2_Frame_PushPromise::TvxrHTTP2_Frame_PushPromise(
    TvxrHTTP2_HPACK* aHPACK, TvxrHTTP2_StreamIdentifierCounter* aStreamIdentifierCounter,
    Th2FrameRole aFrameRole)
    : TvxrHTTP2_Frame_HPACK_Base(aHPACK, aStreamIdentifierCounter, aFrameRole)
{}

void TvxrHTTP2_Frame_PushPromise::Assign(const rtl::Persistent& aSource)
{
  if (const auto* frame = dynamic_cast<const TvxrHTTP2_Frame_PushPromise*>(&aSource)) {
    EndHeaders = frame->EndHeaders;
    Padded = frame->Padded;
    return;
  }
  TvxrHTTP2_Frame_Base::Assign(aSource);
}

void TvxrHTTP2_Frame_PushPromise::DoClearFlags()
{
  EndHeaders = false;
  Padded = false;
}

void TvxrHTTP2_Frame_PushPromise::DoClear()
{
  PadLength = 0;
  PromisedStreamid = 0;
  FHeaders.Clear();
  FWriteHeaders.Clear();
}

void TvxrHTTP2_Frame_PushPromise::DoReadFlags(uint8_t aFlags)
{
  EndHeaders = (aFlags & h2flagEND_HEADERS) != 0;
  Padded = (aFlags & h2flagPADDED) != 0;
}

void TvxrHTTP2_Frame_PushPromise::DoValidatePayload(std::span<const uint8_t> aPayload)
{
  CheckPadding(aPayload, Padded, 4);
}

void TvxrHTTP2_Frame_PushPromise::DoReadPayload(std::span<const uint8_t> aPayload)
{
  TvxrHTTP2_Frame_Base::DoReadPayload(aPayload);
  DoReadHeaderPayload(aPayload, {});
}

void TvxrHTTP2_Frame_PushPromise::DoReadHeaderPayload(std::span<const uint8_t> aPayload,
                                                      std::span<const uint8_t> aContinuation)
{
  size_t at = 0;
  if (Padded) PadLength = aPayload[at++];
  // The promised stream identifier comes after the optional pad-length octet and has its reserved
  // bit cleared.
  PromisedStreamid = static_cast<int32_t>(ReadBigEndian(aPayload, 4, at) & kStreamMask);
  at += 4;
  DoDecodeBlock(aPayload, at, aPayload.size() - static_cast<size_t>(PadLength), aContinuation,
                FHeaders);
}

void TvxrHTTP2_Frame_PushPromise::DoWritePayload()
{
  int32_t promised = 0;
  // Without the handler, the promised stream is 0.
  if (OnRequestPromisedStreamId) OnRequestPromisedStreamId(promised);
  PromisedStreamid = promised;
  TBytes prefix;
  // The 4-byte promised identifier is the prefix that goes before the header block in the payload.
  WriteBigEndian(static_cast<uint32_t>(promised) & kStreamMask, 0, 4, prefix);
  DoWriteHeaderBlock(h2ftPUSH_PROMISE, EndHeaders ? h2flagEND_HEADERS : 0, prefix, StreamIdentifier,
                     ViewsOf(FWriteHeaders));
}

std::string TvxrHTTP2_Frame_PushPromise::URL() const
{
  return FHeaders.FieldValue(":path");
}

Th2Methods TvxrHTTP2_Frame_PushPromise::Method() const
{
  const std::string method = FHeaders.FieldValue(":method");
  // Looks the name up among the method names up to h2mePatch; a name not found gives h2meHead.
  for (int i = 0; i <= h2mePatch; ++i) {
    if (method == HTTP2MethodNames[i]) return static_cast<Th2Methods>(i);
  }
  return h2meHead;
}

// ---- PRIORITY, RST_STREAM -------------------------------------------------------------------

void TvxrHTTP2_Frame_Priority::Assign(const rtl::Persistent& aSource)
{
  if (const auto* frame = dynamic_cast<const TvxrHTTP2_Frame_Priority*>(&aSource)) {
    StreamDependency = frame->StreamDependency;
    Weight = frame->Weight;
    return;
  }
  TvxrHTTP2_Frame_Base::Assign(aSource);
}

void TvxrHTTP2_Frame_Priority::DoClear()
{
  StreamDependency = 0;
  Weight = 0;
}

void TvxrHTTP2_Frame_Priority::DoValidatePayload(std::span<const uint8_t> aPayload)
{
  // A PRIORITY frame of the wrong size resets only its own stream.
  if (aPayload.size() != 5) {
    RaiseHTTP2Error(h2erFRAME_SIZE_ERROR, texts::HTTP2FrameSizeError, h2errRST_STREAM,
                    StreamIdentifier);
  }
}

void TvxrHTTP2_Frame_Priority::DoReadPayload(std::span<const uint8_t> aPayload)
{
  TvxrHTTP2_Frame_Base::DoReadPayload(aPayload);
  StreamDependency = static_cast<int32_t>(ReadBigEndian(aPayload, 4, 0));
  Weight = aPayload[4];
  // The reserved top bit is masked off before the comparison, so a dependency with the exclusive
  // bit set is still recognised as the frame's own stream.
  if ((static_cast<uint32_t>(StreamDependency) & kStreamMask) ==
      static_cast<uint32_t>(StreamIdentifier)) {
    RaiseHTTP2Error(h2erPROTOCOL_ERROR, texts::HTTP2StreamDependsOnItself, h2errRST_STREAM,
                    StreamIdentifier);
  }
}

void TvxrHTTP2_Frame_RSTStream::Assign(const rtl::Persistent& aSource)
{
  if (const auto* frame = dynamic_cast<const TvxrHTTP2_Frame_RSTStream*>(&aSource)) {
    ErrorCode = frame->ErrorCode;
    return;
  }
  TvxrHTTP2_Frame_Base::Assign(aSource);
}

void TvxrHTTP2_Frame_RSTStream::DoClear()
{
  ErrorCode = 0;
}

void TvxrHTTP2_Frame_RSTStream::DoValidatePayload(std::span<const uint8_t> aPayload)
{
  if (aPayload.size() != 4) FrameSizeError();
}

void TvxrHTTP2_Frame_RSTStream::DoReadPayload(std::span<const uint8_t> aPayload)
{
  TvxrHTTP2_Frame_Base::DoReadPayload(aPayload);
  ErrorCode = ReadBigEndian(aPayload, 4, 0);
}

void TvxrHTTP2_Frame_RSTStream::DoWritePayload()
{
  TBytes payload;
  WriteBigEndian(ErrorCode, 0, 4, payload);
  DoWriteFrameBytes(h2ftRST_STREAM, 0, 0, payload, StreamIdentifier, 0);
}

// ---- SETTINGS -------------------------------------------------------------------------------

void TvxrHTTP2_Frame_Settings::Assign(const rtl::Persistent& aSource)
{
  if (const auto* frame = dynamic_cast<const TvxrHTTP2_Frame_Settings*>(&aSource)) {
    ACK = frame->ACK;
    EnableConnectProtocol = frame->EnableConnectProtocol;
    EnablePush = frame->EnablePush;
    HeaderTableSize = frame->HeaderTableSize;
    InitialWindowSize = frame->InitialWindowSize;
    MaxConcurrentStreams = frame->MaxConcurrentStreams;
    MaxFrameSize = frame->MaxFrameSize;
    MaxHeaderListSize = frame->MaxHeaderListSize;
    return;
  }
  TvxrHTTP2_Frame_Base::Assign(aSource);
}

void TvxrHTTP2_Frame_Settings::DoClearFlags()
{
  ACK = false;
}

void TvxrHTTP2_Frame_Settings::DoClear()
{
  HeaderTableSize = 4096;
  EnablePush = true;
  MaxConcurrentStreams = 2147483647;
  InitialWindowSize = 65535;
  MaxFrameSize = 16384;
  MaxHeaderListSize = 2147483647;
  EnableConnectProtocol = false;
  // Clears the record of which settings were received; each setting also returns to its default
  // value.
  Received = 0;
}

void TvxrHTTP2_Frame_Settings::DoReadFlags(uint8_t aFlags)
{
  ACK = (aFlags & h2flagACK) != 0;
}

void TvxrHTTP2_Frame_Settings::DoValidatePayload(std::span<const uint8_t> aPayload)
{
  // An ACK frame must be empty; any other SETTINGS payload must be a whole number of 6-byte
  // entries.
  if (ACK && !aPayload.empty()) {
    RaiseHTTP2Error(h2erFRAME_SIZE_ERROR, texts::HTTP2SettingsAckPayload);
  }
  if (aPayload.size() % 6 != 0) {
    RaiseHTTP2Error(h2erFRAME_SIZE_ERROR, texts::HTTP2SettingsPayloadSize);
  }
}

void TvxrHTTP2_Frame_Settings::DoReadPayload(std::span<const uint8_t> aPayload)
{
  TvxrHTTP2_Frame_Base::DoReadPayload(aPayload);
  for (size_t at = 0; at + 6 <= aPayload.size(); at += 6) {
    const uint32_t id = ReadBigEndian(aPayload, 2, at);
    const uint32_t value = ReadBigEndian(aPayload, 4, at + 2);
    // Bit id is set for each identifier from 1 to 8, so callers can tell a received setting from a
    // default. Unknown identifiers are skipped.
    if (id >= 1 && id <= 8) Received |= 1u << id;
    switch (id) {
      case 1:
        // Each value is stored before it is checked, so a frame that fails leaves the bad value in
        // the field.
        HeaderTableSize = value;
        break;
      case 2:
        EnablePush = value != 0;
        if (value > 1) RaiseHTTP2Error(h2erPROTOCOL_ERROR, texts::HTTP2InvalidEnablePush);
        break;
      case 3:
        MaxConcurrentStreams = value;
        break;
      case 4:
        InitialWindowSize = value;
        if (value > 2147483647u) {
          RaiseHTTP2Error(h2erFLOW_CONTROL_ERROR, texts::HTTP2InvalidInitialWindowSize);
        }
        break;
      case 5:
        MaxFrameSize = value;
        if (value < 16384 || value > 16777215) {
          RaiseHTTP2Error(h2erPROTOCOL_ERROR, texts::HTTP2InvalidMaxFrameSize);
        }
        break;
      case 6:
        MaxHeaderListSize = value;
        break;
      case 8:
        // Only the low byte of the value is looked at.
        EnableConnectProtocol = (value & 0xFF) != 0;
        break;
      default:
        break;
    }
  }
}

void TvxrHTTP2_Frame_Settings::DoWritePayload()
{
  TBytes payload;
  auto entry = [&payload](uint32_t id, uint32_t value) {
    const size_t at = payload.size();
    WriteBigEndian(id, at, 2, payload);
    WriteBigEndian(value, at + 2, 4, payload);
  };
  // Only settings that differ from their defaults are sent, and an ACK frame is always sent empty.
  if (!ACK) {
    if (HeaderTableSize != 4096) entry(1, HeaderTableSize);
    if (!EnablePush) entry(2, 0);
    if (MaxConcurrentStreams != 2147483647) entry(3, MaxConcurrentStreams);
    if (InitialWindowSize != 65535) entry(4, InitialWindowSize);
    if (MaxFrameSize != 16384) entry(5, MaxFrameSize);
    if (MaxHeaderListSize != 2147483647) entry(6, MaxHeaderListSize);
    if (EnableConnectProtocol) entry(8, 1);
  }
  const uint8_t flags = ACK ? h2flagACK : 0;
  // Settings are sent on stream 0, with the same flags on each frame.
  DoWriteFrameBytes(h2ftSETTINGS, flags, 0, payload, 0, flags);
}

// ---- PING, GOAWAY, CONTINUATION, WINDOW_UPDATE ----------------------------------------------

void TvxrHTTP2_Frame_Ping::Assign(const rtl::Persistent& aSource)
{
  if (const auto* frame = dynamic_cast<const TvxrHTTP2_Frame_Ping*>(&aSource)) {
    ACK = frame->ACK;
    return;
  }
  TvxrHTTP2_Frame_Base::Assign(aSource);
}

void TvxrHTTP2_Frame_Ping::DoClearFlags()
{
  ACK = false;
}

void TvxrHTTP2_Frame_Ping::DoClear()
{
  PayLoad.fill(0);
}

void TvxrHTTP2_Frame_Ping::DoReadFlags(uint8_t aFlags)
{
  ACK = (aFlags & h2flagACK) != 0;
}

void TvxrHTTP2_Frame_Ping::DoValidatePayload(std::span<const uint8_t> aPayload)
{
  if (aPayload.size() != PayLoad.size()) throw Exception(texts::HTTP2InvalidPingPayload);
}

void TvxrHTTP2_Frame_Ping::DoReadPayload(std::span<const uint8_t> aPayload)
{
  TvxrHTTP2_Frame_Base::DoReadPayload(aPayload);
  std::copy(aPayload.begin(), aPayload.end(), PayLoad.begin());
}

void TvxrHTTP2_Frame_Ping::DoWritePayload()
{
  const uint8_t flags = ACK ? h2flagACK : 0;
  DoWriteFrameBytes(h2ftPING, flags, 0, PayLoad, 0, flags);
}

void TvxrHTTP2_Frame_GoAway::Assign(const rtl::Persistent& aSource)
{
  if (const auto* frame = dynamic_cast<const TvxrHTTP2_Frame_GoAway*>(&aSource)) {
    ErrorCode = frame->ErrorCode;
    LastStreamid = frame->LastStreamid;
    AdditionalDebugData = frame->AdditionalDebugData;
    return;
  }
  TvxrHTTP2_Frame_Base::Assign(aSource);
}

void TvxrHTTP2_Frame_GoAway::DoClear()
{
  AdditionalDebugData.clear();
  ErrorCode = 0;
  LastStreamid = 0;
}

void TvxrHTTP2_Frame_GoAway::DoValidatePayload(std::span<const uint8_t> aPayload)
{
  if (aPayload.size() < 8) FrameSizeError();
}

void TvxrHTTP2_Frame_GoAway::DoReadPayload(std::span<const uint8_t> aPayload)
{
  TvxrHTTP2_Frame_Base::DoReadPayload(aPayload);
  LastStreamid = static_cast<int32_t>(ReadBigEndian(aPayload, 4, 0) & kStreamMask);
  ErrorCode = ReadBigEndian(aPayload, 4, 4);
  // Any bytes past the fixed 8 are the debug data, read as UTF-8 text.
  if (aPayload.size() > 8)
    AdditionalDebugData = UTF8BytesToText(TBytes(aPayload.begin() + 8, aPayload.end()));
}

void TvxrHTTP2_Frame_GoAway::DoWritePayload()
{
  TBytes payload;
  WriteBigEndian(static_cast<uint32_t>(LastStreamid) & kStreamMask, 0, 4, payload);
  WriteBigEndian(ErrorCode, 4, 4, payload);
  // The debug text is converted to the ANSI code page before it is sent.
  const std::string debug = rtl::Utf8ToAnsi(AdditionalDebugData);
  payload.insert(payload.end(), debug.begin(), debug.end());
  DoWriteFrameBytes(h2ftGOAWAY, 0, 0, payload, 0, 0);
}

void TvxrHTTP2_Frame_Continuation::Assign(const rtl::Persistent& aSource)
{
  if (const auto* frame = dynamic_cast<const TvxrHTTP2_Frame_Continuation*>(&aSource)) {
    EndHeaders = frame->EndHeaders;
    return;
  }
  TvxrHTTP2_Frame_Base::Assign(aSource);
}

void TvxrHTTP2_Frame_Continuation::DoClearFlags()
{
  EndHeaders = false;
}

void TvxrHTTP2_Frame_Continuation::DoClear()
{
  PayLoad.clear();
}

void TvxrHTTP2_Frame_Continuation::DoReadFlags(uint8_t aFlags)
{
  EndHeaders = (aFlags & h2flagEND_HEADERS) != 0;
}

void TvxrHTTP2_Frame_Continuation::DoReadPayload(std::span<const uint8_t> aPayload)
{
  TvxrHTTP2_Frame_Base::DoReadPayload(aPayload);
  PayLoad.assign(aPayload.begin(), aPayload.end());
}

void TvxrHTTP2_Frame_WindowUpdate::Assign(const rtl::Persistent& aSource)
{
  if (const auto* frame = dynamic_cast<const TvxrHTTP2_Frame_WindowUpdate*>(&aSource)) {
    WindowSizeIncrement = frame->WindowSizeIncrement;
    return;
  }
  TvxrHTTP2_Frame_Base::Assign(aSource);
}

void TvxrHTTP2_Frame_WindowUpdate::DoClear()
{
  WindowSizeIncrement = 0;
}

void TvxrHTTP2_Frame_WindowUpdate::DoValidatePayload(std::span<const uint8_t> aPayload)
{
  if (aPayload.size() % 4 != 0) {
    RaiseHTTP2Error(h2erFRAME_SIZE_ERROR, texts::HTTP2WindowUpdatePayloadSize);
  }
  if (aPayload.empty()) FrameSizeError();
}

void TvxrHTTP2_Frame_WindowUpdate::DoReadPayload(std::span<const uint8_t> aPayload)
{
  TvxrHTTP2_Frame_Base::DoReadPayload(aPayload);
  WindowSizeIncrement = static_cast<int32_t>(ReadBigEndian(aPayload, 4, 0) & kStreamMask);
  // A zero increment on stream 0 fails the whole connection; on any other stream, only that stream
  // is reset.
  if (WindowSizeIncrement == 0) {
    if (StreamIdentifier == 0) {
      RaiseHTTP2Error(h2erPROTOCOL_ERROR, texts::HTTP2WindowUpdateIncrement);
    }
    RaiseHTTP2Error(h2erPROTOCOL_ERROR, texts::HTTP2WindowUpdateIncrement, h2errRST_STREAM,
                    StreamIdentifier);
  }
}

void TvxrHTTP2_Frame_WindowUpdate::DoWritePayload()
{
  TBytes payload;
  WriteBigEndian(static_cast<uint32_t>(WindowSizeIncrement) & kStreamMask, 0, 4, payload);
  DoWriteFrameBytes(h2ftWINDOW_UPDATE, 0, 0, payload, StreamIdentifier, 0);
}

// ---- Frames by type -------------------------------------------------------------------------

std::unique_ptr<TvxrHTTP2_Frame_Base> NewHTTP2Frame(
    Th2FrameType aFrameType, Th2FrameRole aFrameRole, TvxrHTTP2_HPACK* aHPACK,
    TvxrHTTP2_StreamIdentifierCounter* aStreamIdentifierCounter)
{
  std::unique_ptr<TvxrHTTP2_Frame_Base> frame;
  switch (aFrameType) {
    case h2ftDATA:
      frame = std::make_unique<TvxrHTTP2_Frame_Data>(aFrameRole);
      break;
    case h2ftHEADERS:
      // HEADERS and PUSH_PROMISE take the counter in their constructor, so they return here; the
      // others get it below.
      return std::make_unique<TvxrHTTP2_Frame_Headers>(aHPACK, aStreamIdentifierCounter,
                                                       aFrameRole);
    case h2ftPRIORITY:
      frame = std::make_unique<TvxrHTTP2_Frame_Priority>(aFrameRole);
      break;
    case h2ftRST_STREAM:
      frame = std::make_unique<TvxrHTTP2_Frame_RSTStream>(aFrameRole);
      break;
    case h2ftSETTINGS:
      frame = std::make_unique<TvxrHTTP2_Frame_Settings>(aFrameRole);
      break;
    case h2ftPUSH_PROMISE:
      return std::make_unique<TvxrHTTP2_Frame_PushPromise>(aHPACK, aStreamIdentifierCounter,
                                                           aFrameRole);
    case h2ftPING:
      frame = std::make_unique<TvxrHTTP2_Frame_Ping>(aFrameRole);
      break;
    case h2ftGOAWAY:
      frame = std::make_unique<TvxrHTTP2_Frame_GoAway>(aFrameRole);
      break;
    case h2ftWINDOW_UPDATE:
      frame = std::make_unique<TvxrHTTP2_Frame_WindowUpdate>(aFrameRole);
      break;
    case h2ftCONTINUATION:
      frame = std::make_unique<TvxrHTTP2_Frame_Continuation>(aFrameRole);
      break;
    default:
      // An unknown frame type gives nullptr and no frame.
      return nullptr;
  }
  frame->StreamIdentifierCounter = aStreamIdentifierCounter;
  return frame;
}

// ---- Header-list checks ---------------------------------------------------------------------

namespace {

bool IsMethodName(std::string_view aValue)
{
  for (const char* name : HTTP2MethodNames) {
    if (aValue == name) return true;
  }
  return false;
}

bool IsInteger(std::string_view aValue)
{
  try {
    rtl::StrToInt(aValue);
    return true;
  } catch (const rtl::ConversionError&) {
    return false;
  }
}

// aText without the control characters and blanks at its ends.
std::string_view TrimmedView(std::string_view aText)
{
  while (!aText.empty() && static_cast<uint8_t>(aText.front()) <= ' ') aText.remove_prefix(1);
  while (!aText.empty() && static_cast<uint8_t>(aText.back()) <= ' ') aText.remove_suffix(1);
  return aText;
}

}  // namespace

void ValidateHTTP2HeaderList(const TvxrHTTP2DecodedHeaders& aHeaders, Th2FrameRole aFrameRole,
                             bool aTrailers, int32_t aStreamIdentifier)
{
  // A malformed message is an error of its stream alone when the stream is named.
  const auto InvalidList = [aStreamIdentifier](const std::string& aMessage) {
    // With a stream named, the error resets only that stream; with stream 0 it is a connection
    // error.
    if (aStreamIdentifier > 0) {
      RaiseHTTP2Error(h2erPROTOCOL_ERROR, aMessage, h2errRST_STREAM, aStreamIdentifier);
    }
    RaiseHTTP2Error(h2erPROTOCOL_ERROR, aMessage);
  };
  static constexpr std::string_view kServerRequired[] = {":method", ":scheme", ":path",
                                                         ":authority"};
  static constexpr std::string_view kClientRequired[] = {":status"};
  std::span<const std::string_view> required;
  // Trailers need no pseudo-header fields. Outside these two read roles, the required list is
  // empty, so any pseudo-header counts as unknown.
  if (aFrameRole == h2frServerRead && !aTrailers) required = kServerRequired;
  if (aFrameRole == h2frClientRead && !aTrailers) required = kClientRequired;

  // A bit per required pseudo-header field finds the missing and repeated ones without
  // allocating; any other pseudo-header field fails the list after those checks.
  unsigned seen = 0;
  bool pseudoDuplicated = false;
  std::vector<std::string_view> unknown;  // pseudo-header names not among the required ones
  bool regularSeen = false;
  for (const std::string& line : aHeaders) {
    if (line.empty()) continue;
    // Decoded lines have the form name=value; a line without '=' has an empty value.
    const size_t equals = line.find('=');
    const std::string_view rawName = std::string_view(line).substr(0, equals);
    const std::string_view rawValue = equals == std::string::npos
                                          ? std::string_view()
                                          : std::string_view(line).substr(equals + 1);
    const std::string_view name = TrimmedView(rawName);
    const std::string_view value = TrimmedView(rawValue);
    const bool isPseudo = !name.empty() && name[0] == ':';
    // Pseudo-header fields must all come before the first regular field.
    if (isPseudo && regularSeen) InvalidList(texts::HTTP2PseudoAfterRegular);
    if (!isPseudo) regularSeen = true;
    // One look at each character: line breaks and NUL anywhere, and in the name a colon past
    // the first character or an upper-case letter.
    bool breaks = false;
    bool colon = false;
    bool upper = false;
    for (size_t i = 0; i < line.size(); ++i) {
      const char c = line[i];
      breaks |= static_cast<uint8_t>(c) <= '\r' && (c == '\r' || c == '\n' || c == '\0');
    }
    for (size_t i = 0; i < name.size(); ++i) {
      const char c = name[i];
      colon |= i > 0 && c == ':';
      upper |= c >= 'A' && c <= 'Z';
    }
    if (breaks) InvalidList(texts::HTTP2FieldCharacter);
    if (colon) InvalidList(texts::HTTP2NameColon);
    // Fields that belong to the connection may not appear in HTTP/2.
    if (!isPseudo && (name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
                      name == "transfer-encoding" || name == "upgrade")) {
      InvalidList(texts::HTTP2ConnectionHeader);
    }
    if (upper) InvalidList(texts::HTTP2UppercaseName);
    // The te field is allowed only with the value "trailers".
    if (!isPseudo && name == "te" && value != "trailers") InvalidList(texts::HTTP2TEHeader);
    if (isPseudo) {
      bool valid = true;
      if (name == ":method") valid = IsMethodName(value);
      if (name == ":scheme" || name == ":path" || name == ":authority") valid = !value.empty();
      if (name == ":status") valid = IsInteger(value);
      if (!valid) InvalidList(texts::HTTP2PseudoInvalidValue(name, value));
      const auto known = std::find(required.begin(), required.end(), name);
      if (known == required.end()) {
        if (std::find(unknown.begin(), unknown.end(), name) != unknown.end()) {
          pseudoDuplicated = true;
        }
        unknown.push_back(name);
        continue;
      }
      // The position of the field in required picks its bit: :path is bit 2 among the server
      // fields.
      const unsigned bit = 1u << (known - required.begin());
      if ((seen & bit) != 0) pseudoDuplicated = true;
      seen |= bit;
    }
  }
  for (size_t i = 0; i < required.size(); ++i) {
    // Missing fields are reported first, then repeated ones, and then unknown ones, in that order.
    if ((seen & (1u << i)) == 0) InvalidList(texts::HTTP2PseudoNotFound(required[i]));
  }
  if (pseudoDuplicated) InvalidList(texts::HTTP2PseudoDuplicated);
  if (!unknown.empty()) InvalidList(texts::HTTP2PseudoUnknown);
}

}  // namespace ferrowire
