/*
 * Implements the RFC 6455 framing of a connection, with closing and the hand-off to the HTTP/2
 * layer. Reading is a byte-level state machine: each DoReadFrame call does one step (first byte,
 * second byte, extended length, mask key, payload). It works on FWSMSG, which points at either the
 * data message or the separate control message, so a ping or close can arrive between the
 * fragments of a data message without disturbing it. Finished frames are checked, inflated and
 * delivered to the event handlers, while the buffered bytes are charged to the shared InputBudget
 * after every step. Writers build each frame under the connection's lock, masking a copy of the
 * payload when Masked.
 */
#include "lib/foundation/vxrWebSocket_Classes_Indy.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "platform/net/NetErrors.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/Random.h"
#include "platform/rtl/Text.h"

namespace ferrowire {

namespace {

// Maps the opcode enum to its four-bit wire value; any opcode without a wire form maps to 0, the
// continuation code.
uint8_t WireCode(TOpcode aOpCode)
{
  switch (aOpCode) {
    case opContinuation:
      return 0;
    case opText:
      return 1;
    case opBinary:
      return 2;
    case opClose:
      return 8;
    case opPing:
      return 9;
    case opPong:
      return 10;
    default:
      return 0;
  }
}

bool IsControl(TOpcode aOpCode)
{
  return aOpCode == opClose || aOpCode == opPing || aOpCode == opPong;
}

// The transports whose payload travels in RFC 6455 frames; only these get close frames and RFC
// 6455 pings.
bool IsRFC6455Framed(TwsTransport aTransport)
{
  return aTransport == trpRFC6455 || aTransport == trpFlash || aTransport == trpRFC8441;
}

// Makes room in aBuffer for at least aNeeded bytes. The room at least doubles (up to aLimit,
// never below aNeeded), so that a message that comes in many small frames is moved a few times
// in all rather than once per frame.
template <class Buffer>
void GrowRoom(Buffer& aBuffer, size_t aNeeded, size_t aLimit)
{
  // Nothing moves while the capacity already suffices. Otherwise, for example, capacity 1000,
  // aNeeded 1500, aLimit 1 MiB reserves max(1500, min(2000, 1 MiB)) = 2000; with aLimit 1200 it
  // reserves aNeeded, 1500.
  if (aBuffer.capacity() >= aNeeded) return;
  aBuffer.reserve(std::max(aNeeded, std::min(2 * aBuffer.capacity(), aLimit)));
}

// The whole content of a stream; its position is kept.
TBytes StreamBytes(rtl::Stream& aStream)
{
  const int64_t position = aStream.Position();
  // Reads from position 0 whatever the caller's position, and puts the position back afterwards.
  aStream.SetPosition(0);
  TBytes bytes = aStream.ReadAllBytes();
  aStream.SetPosition(position);
  return bytes;
}

}  // namespace

bool IsValidCloseCode(int32_t aCode)
{
  // Accepted ranges only: 1004 to 1006, 1012 to 2999 and 5000 up are refused, as is 0 or a
  // negative code.
  return (aCode >= 1000 && aCode <= 1003) || (aCode >= 1007 && aCode <= 1011) ||
         (aCode >= 3000 && aCode <= 4999);
}

std::string CloseFrameReason(const std::string& aText)
{
  // A reason of up to 123 bytes is returned unchanged.
  constexpr size_t MaxReason = 123;  // a control frame's 125 bytes less the code
  if (aText.size() <= MaxReason) return aText;
  size_t end = MaxReason;
  // Cut before a character, never inside one.
  while (end > 0 && (static_cast<uint8_t>(aText[end]) & 0xC0) == 0x80) --end;
  return aText.substr(0, end);
}

// Counts UTF-16 code units from UTF-8: one per lead or ASCII byte, plus one for a four-byte
// sequence. "é" gives 1 and a four-byte emoji gives 2.
size_t UTF16Length(const std::string& aText)
{
  size_t units = 0;
  for (const char c : aText) {
    const auto b = static_cast<uint8_t>(c);
    if ((b & 0xC0) != 0x80) ++units;  // one unit per sequence
    if (b >= 0xF0) ++units;           // and a second for a four-byte one (a surrogate pair)
  }
  return units;
}

namespace {

// The key (four bytes in memory order) rotated by n bytes: its byte n % 4 first.
uint32_t RotateKey(uint32_t aKey, size_t n)
{
  // Used so that a buffer starting at payload offset n is masked with key byte n % 4 first. For
  // example, bytes k0 k1 k2 k3 rotated by 1 give k1 k2 k3 k0, and n = 4 or 0 gives the key
  // unchanged.
  uint8_t from[4], to[4];
  std::memcpy(from, &aKey, 4);
  for (size_t i = 0; i < 4; ++i) to[i] = from[(i + n) & 3];
  std::memcpy(&aKey, to, 4);
  return aKey;
}

// Bytes one at a time, from key byte 0.
void MaskBytes(uint8_t* aData, size_t aSize, uint32_t aKey)
{
  uint8_t key[4];
  std::memcpy(key, &aKey, 4);
  for (size_t i = 0; i < aSize; ++i) aData[i] ^= key[i & 3];
}

void MaskWords(uint8_t* aData, size_t aSize, uint32_t aKey)
{
  // Both halves hold the key, so the eight bytes in memory read k0..k3 k0..k3 on either byte
  // order. Because 8 is a multiple of 4, the tail resumes at key byte 0.
  const uint64_t word = (static_cast<uint64_t>(aKey) << 32) | aKey;
  size_t i = 0;
  for (; i + 8 <= aSize; i += 8) {
    uint64_t chunk;
    std::memcpy(&chunk, aData + i, 8);
    chunk ^= word;
    std::memcpy(aData + i, &chunk, 8);
  }
  MaskBytes(aData + i, aSize - i, aKey);
}

#if defined(__x86_64__)
// The vector kernels mask the bytes up to the first aligned address one at a time, then whole
// aligned vectors with the key rotated to that address, then the rest.
void MaskSSE2(uint8_t* aData, size_t aSize, uint32_t aKey)
{
  // Bytes to the next 16-byte boundary: an address ending in 5 gives 11, an aligned one 0.
  size_t head = (16 - reinterpret_cast<uintptr_t>(aData) % 16) % 16;
  // A buffer shorter than the distance to the boundary is masked wholly byte by byte, and the
  // vector loops then do nothing.
  if (head > aSize) head = aSize;
  MaskBytes(aData, head, aKey);
  // The aligned part starts at payload offset head, so its key begins at byte head % 4. The
  // broadcast below repeats that rotated key across the vector.
  const uint32_t key = RotateKey(aKey, head);
  const __m128i k = _mm_set1_epi32(static_cast<int>(key));
  size_t i = head;
  // Four vectors per pass (64 bytes), then single vectors; aligned loads and stores are valid
  // because i starts at the boundary and steps by multiples of 16.
  for (; i + 64 <= aSize; i += 64) {
    auto* p = reinterpret_cast<__m128i*>(aData + i);
    const __m128i a = _mm_xor_si128(_mm_load_si128(p), k);
    const __m128i b = _mm_xor_si128(_mm_load_si128(p + 1), k);
    const __m128i c = _mm_xor_si128(_mm_load_si128(p + 2), k);
    const __m128i d = _mm_xor_si128(_mm_load_si128(p + 3), k);
    _mm_store_si128(p, a);
    _mm_store_si128(p + 1, b);
    _mm_store_si128(p + 2, c);
    _mm_store_si128(p + 3, d);
  }
  for (; i + 16 <= aSize; i += 16) {
    auto* p = reinterpret_cast<__m128i*>(aData + i);
    _mm_store_si128(p, _mm_xor_si128(_mm_load_si128(p), k));
  }
  // The rest starts at head plus a multiple of 16, so it keeps the rotated key.
  MaskBytes(aData + i, aSize - i, key);
}

__attribute__((target("avx2"))) void MaskAVX2(uint8_t* aData, size_t aSize, uint32_t aKey)
{
  // Below 64 bytes the word loop is used. From 64 up, the head (at most 31) always fits inside the
  // buffer, so no cap is needed here.
  if (aSize < 64) {
    MaskWords(aData, aSize, aKey);
    return;
  }
  size_t head = (32 - reinterpret_cast<uintptr_t>(aData) % 32) % 32;
  MaskWords(aData, head, aKey);
  const uint32_t key = RotateKey(aKey, head);
  const __m256i k = _mm256_set1_epi32(static_cast<int>(key));
  size_t i = head;
  for (; i + 128 <= aSize; i += 128) {
    auto* p = reinterpret_cast<__m256i*>(aData + i);
    const __m256i a = _mm256_xor_si256(_mm256_load_si256(p), k);
    const __m256i b = _mm256_xor_si256(_mm256_load_si256(p + 1), k);
    const __m256i c = _mm256_xor_si256(_mm256_load_si256(p + 2), k);
    const __m256i d = _mm256_xor_si256(_mm256_load_si256(p + 3), k);
    _mm256_store_si256(p, a);
    _mm256_store_si256(p + 1, b);
    _mm256_store_si256(p + 2, c);
    _mm256_store_si256(p + 3, d);
  }
  for (; i + 32 <= aSize; i += 32) {
    auto* p = reinterpret_cast<__m256i*>(aData + i);
    _mm256_store_si256(p, _mm256_xor_si256(_mm256_load_si256(p), k));
  }
  MaskWords(aData + i, aSize - i, key);
}
#endif

// The word kernel is always present and SSE2 is baseline on x86-64; AVX2 is added only when the
// running CPU reports it. The order matters because MaskPayload takes the last entry.
std::vector<TMaskKernel> AvailableMaskKernels()
{
  std::vector<TMaskKernel> kernels = {{"words", MaskWords}};
#if defined(__x86_64__)
  kernels.push_back({"SSE2", MaskSSE2});
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) kernels.push_back({"AVX2", MaskAVX2});
#endif
  return kernels;
}

}  // namespace

std::vector<TMaskKernel> MaskKernels()
{
  // Probed once on first use; each call returns a copy of the list.
  static const std::vector<TMaskKernel> kernels = AvailableMaskKernels();
  return kernels;
}

void MaskPayload(uint8_t* aData, size_t aSize, const uint8_t aKey[4], size_t aOffset)
{
  // Fixed on the first call: the last kernel listed, which is the widest one the CPU offers.
  static void (*const run)(uint8_t*, size_t, uint32_t) = MaskKernels().back().Run;
  uint32_t key;
  std::memcpy(&key, aKey, 4);
  // aOffset is the payload offset of aData[0] within its frame. Offset 6 masks aData[0] with key
  // byte 2, as if the frame had been masked from its start.
  run(aData, aSize, RotateKey(key, aOffset));
}

// ---------------------------------------------------------------------------------------------
// TvxrWSMsg

void TvxrWSMsg::Clear(bool aKeepMemory)
{
  FContinuation = false;
  FFragmented = false;
  FMaskIndex = 0;
  FOpCode = opNone;
  FPayLoad = pa7bits;
  FPayLoadLength = 0;
  FPLState = 0;
  FReadMasked = false;
  FState = 0;
  FCompressed = false;
  // Keeping memory clears contents but keeps capacity for the next message; otherwise swapping
  // with empty objects frees the storage.
  if (aKeepMemory) {
    FData.clear();
    FText.clear();
  } else {
    TBytes().swap(FData);
    std::string().swap(FText);
  }
  FFrameStart = 0;
  // The mask key is zeroed along with every other per-frame field.
  std::memset(Mask, 0, sizeof(Mask));
}

// ---------------------------------------------------------------------------------------------
// Construction

TvxrWSConnection_Base_Indy::TvxrWSConnection_Base_Indy() = default;

TvxrWSConnection_Base_Indy::~TvxrWSConnection_Base_Indy()
{
  // The ping queue goes first, and any share of the input budget still held is given back.
  FQueuePingList.Clear();
  HoldBudget(0);
}

TvxrWSMsg* TvxrWSConnection_Base_Indy::GetWSMsg()
{
  // The data message is made lazily. After a disconnect or once Freed, null is returned unless a
  // message is already current, and DoReadFrame then does nothing.
  if (FWSMSG == nullptr && !GetDisconnected() && !Freed) {
    if (!FWSMessage) FWSMessage = std::make_unique<TvxrWSMsg>();
    FWSMSG = FWSMessage.get();
  }
  return FWSMSG;
}

int64_t TvxrWSConnection_Base_Indy::GetPayLoadLength()
{
  // The current frame's length field as it stands; the payload reader counts it down as bytes
  // arrive, and it is 0 with no message.
  TvxrWSMsg* msg = FWSMSG;
  return msg ? static_cast<int64_t>(msg->FPayLoadLength) : 0;
}

// ---------------------------------------------------------------------------------------------
// Hooks of the transport binding

bool TvxrWSConnection_Base_Indy::GetLogRecvData()
{
  // Hooks for a transport binding to log traffic; here nothing is logged.
  return false;
}
void TvxrWSConnection_Base_Indy::DoLogRecvData(TOpcode, rtl::Stream&) {}
void TvxrWSConnection_Base_Indy::DoLogFrame(TOpcode, const std::string&, bool) {}
void TvxrWSConnection_Base_Indy::DoLogFrame(TOpcode, rtl::Stream&, bool) {}

// ---------------------------------------------------------------------------------------------
// Closing and disconnecting

void TvxrWSConnection_Base_Indy::DoErrorDisconnect()
{
  // Only the first call drops the peer; a later one (or one after another disconnect began) only
  // marks the connection disconnected.
  if (FDoDisconnect || GetDisconnected()) {
    SetDisconnected(true);
    return;
  }
  FDoDisconnect = true;
  SetDisconnected(true);
  DisconnectPeer(true);
}

void TvxrWSConnection_Base_Indy::Disconnect()
{
  // No message is passed, so DoDisconnect never raises for this reason.
  TvxrWSConnection_Abstract::Disconnect();
  DoDisconnect("", CloseNormal);
}

void TvxrWSConnection_Base_Indy::Disconnect(int32_t aCloseCode)
{
  TvxrWSConnection_Abstract::Disconnect(aCloseCode);
  DoDisconnect("", aCloseCode);
}

void TvxrWSConnection_Base_Indy::DoClose(int32_t aCloseCode)
{
  DoClose(aCloseCode, std::string());
}

void TvxrWSConnection_Base_Indy::DoClose(int32_t aCloseCode, const std::string& aReason)
{
  TvxrWSConnection_Abstract::DoClose(aCloseCode);
  int32_t none = 0;
  // The compare-exchange keeps the first nonzero code recorded, so a later close never overwrites
  // the code of an earlier one.
  if (aCloseCode > 0) CloseCode.compare_exchange_strong(none, aCloseCode);
  ClearReadBuffer();
  // Other transports write no close frame: the read buffer is cleared and nothing more happens.
  if (!IsRFC6455Framed(GetTransport())) return;
  rtl::MemoryStream payload;
  // A negative code writes an empty close payload. Otherwise the code goes in network byte order,
  // 1000 as 0x03 0xE8, followed by the reason cut to fit a control frame.
  if (aCloseCode >= 0) {
    const uint8_t code[2] = {static_cast<uint8_t>(aCloseCode >> 8),
                             static_cast<uint8_t>(aCloseCode & 0xFF)};
    payload.WriteBuffer(code, 2);
    const std::string reason = CloseFrameReason(aReason);
    if (!reason.empty()) payload.WriteBuffer(reason.data(), reason.size());
  }
  DoWriteFrameStream(payload, opClose, false);
}

void TvxrWSConnection_Base_Indy::Close()
{
  Close(-1);
}

void TvxrWSConnection_Base_Indy::Close(int32_t aCloseCode)
{
  // aCloseCode -1: the form without a code.
  TvxrWSConnection_Abstract::Close(aCloseCode);
  const TwsTransport transport = GetTransport();
  if (IsRFC6455Framed(transport)) {
    // For framed transports -1 becomes CloseNormal. HTTP/2 gets -1 itself, meaning "no code", and
    // other transports are simply disconnected.
    DoClose(aCloseCode < 0 ? CloseNormal : aCloseCode);
  } else if (transport == trpHTTP2) {
    DoHTTP2Close(aCloseCode);
  } else {
    DoDisconnect("", aCloseCode < 0 ? CloseNormal : aCloseCode);
  }
}

void TvxrWSConnection_Base_Indy::DoDisconnect(const std::string& aMsg, int32_t aCloseCode)
{
  // Runs once: it returns when there is nothing to disconnect (not yet disconnected and no
  // connection) or when another call already took the flag.
  if ((!GetDisconnected() && !HasConnection()) || FDoDisconnect.exchange(true)) return;
  // The peer's close is always answered and a fault always says why; an end of this side's
  // own choosing says goodbye only with CleanDisconnect.
  const bool fault = !aMsg.empty() && aCloseCode != CloseNormal;
  const bool closeFrame = CloseReceived_ || fault || CleanDisconnect;
  SetDisconnected(true);
  try {
    bool wentFirst = false;
    if (closeFrame) {
      try {
        DoClose(aCloseCode, fault ? aMsg : std::string());
        // This side spoke first only when the peer's close has not come and a frame was actually
        // written (framed transport). DoDisconnectAfterClose then handles the end, which here
        // drops the peer at once.
        wentFirst = !CloseReceived_ && IsRFC6455Framed(GetTransport());
      } catch (...) {
        // A goodbye that cannot be written does not keep the connection.
      }
    }
    if (wentFirst) {
      DoDisconnectAfterClose();
    } else {
      DisconnectPeer(false);
    }
  } catch (const net::SilentNetError&) {
    // A silent network error is swallowed unless RaiseDisconnectExceptions; other exceptions
    // propagate.
    if (RaiseDisconnectExceptions) throw;
  }
  // With RaiseDisconnectExceptions, a disconnect carrying a message always ends in a
  // TvxrWSException, even when the peer was dropped without trouble.
  if (!aMsg.empty() && RaiseDisconnectExceptions) throw TvxrWSException(aMsg);
}

void TvxrWSConnection_Base_Indy::DoDisconnectAfterClose()
{
  DisconnectPeer(false);
}

void TvxrWSConnection_Base_Indy::DoGoAway(int32_t aCloseCode)
{
  const TwsTransport transport = GetTransport();
  const bool framed = IsRFC6455Framed(transport) && ProtocolVersion == spRFC6455;
  const bool http2 = transport == trpHTTP2;
  // A goodbye is sent only when Enabled and either RFC 6455 framing with CleanDisconnect or HTTP/2
  // is in use; every other case drops the peer without a word.
  if (!Enabled || !((framed && CleanDisconnect) || http2)) {
    DisconnectPeer(false);
    return;
  }
  // The same once-guard as DoDisconnect, so a goaway and a disconnect never both proceed.
  if ((!GetDisconnected() && !HasConnection()) || FDoDisconnect.exchange(true)) return;
  DoBeginGoAway();
  SetDisconnected(true);
  bool sent = true;
  try {
    if (http2) {
      int32_t none = 0;
      CloseCode.compare_exchange_strong(none, aCloseCode);
      // A connection-level GOAWAY with NO_ERROR; the WebSocket code is only recorded. sent is
      // false when a GOAWAY went already or another thread is writing the output.
      sent = DoHTTP2SendGoAway(h2erNO_ERROR);
    } else {
      DoClose(aCloseCode);
    }
  } catch (const std::exception&) {
    // A goodbye that cannot be written does not keep the connection.
    DisconnectPeer(false);
    return;
  }
  // The hook receives whether the goodbye went; here it drops the peer regardless.
  DoDisconnectAfterGoAway(sent);
}

void TvxrWSConnection_Base_Indy::DoDisconnectAfterGoAway(bool)
{
  DisconnectPeer(false);
}

// ---------------------------------------------------------------------------------------------
// Frame reader

bool TvxrWSConnection_Base_Indy::ReadHeaderByte(uint8_t& aByte)
{
  // False when no byte came. The state is then unchanged, so the next DoReadFrame repeats the same
  // step.
  ByteBuffer_.clear();
  DoReadBytes(ByteBuffer_, 1);
  if (ByteBuffer_.empty()) return false;
  aByte = ByteBuffer_[0];
  return true;
}

void TvxrWSConnection_Base_Indy::DoReadFrame(bool aMaskRequired)
{
  // A request from the budget to give back room is honoured before any more input is taken.
  if (ShedAsked_ && DoShedIfAsked()) return;
  TvxrWSMsg* msg = GetWSMsg();
  if (msg == nullptr) return;
  // States: 0 first byte, 1 length byte, 2 extended length bytes, 3 mask key bytes, 4 and up
  // payload. Each call does one step, so the connection's loop calls again until the frame
  // completes.
  switch (msg->FState) {
    case 0:
      ReadFirstByte(aMaskRequired);
      break;
    case 1:
      ReadSecondByte(aMaskRequired);
      break;
    case 2:
      ReadExtendedLength();
      break;
    case 3:
      ReadMaskByte();
      break;
    default:
      ReadPayload();
      break;
  }
  // After every step the budget is charged with what is now buffered; a refusal ends the
  // connection inside SyncBudget.
  if (InputBudget) SyncBudget();
}

TvxrWSInputBudget::TRoom TvxrWSConnection_Base_Indy::HoldBudget(int64_t aTotal)
{
  using TRoom = TvxrWSInputBudget::TRoom;
  using TWait = TvxrWSInputBudget::TWait;
  const std::shared_ptr<TvxrWSInputBudget> budget = InputBudget;
  // Without a budget every hold succeeds. An unchanged total only clears the wait deadline.
  if (!budget) return TRoom::Held;
  if (aTotal == BudgetHeld_) {
    RoomWaitUntil_ = 0;
    return TRoom::Held;
  }
  std::function<void()> shed;
  // The budget keeps the way to shed a holder from the hold that first counts (past a small
  // message).
  if (BudgetHeld_ <= TvxrWSInputBudget::SmallMessage && aTotal > TvxrWSInputBudget::SmallMessage) {
    // Shed by another connection's reader that needs the room: this connection's own thread
    // closes it.
    shed = [weak = weak_from_this()] {
      // Held weakly, so a shed that arrives after the connection is gone does nothing.
      if (const auto self = weak.lock()) {
        static_cast<TvxrWSConnection_Base_Indy*>(self.get())->ShedInput();
      }
    };
  }
  // A reader of its own thread waits for room being shed there; an asynchronous one must not
  // hold its worker, which the holders being shed may need to end: it waits between steps.
  TWait wait = TWait::Block;
  if (ReadsAsynchronously()) {
    // An asynchronous reader asks for room and keeps going until RoomWaitUntil_ passes, then asks
    // without waiting. For example, a first Short at 1000 ms with RoomWait 50 ms sets the deadline
    // to 1050.
    wait = RoomWaitUntil_ != 0 && static_cast<int64_t>(rtl::MonotonicMs()) >= RoomWaitUntil_
               ? TWait::None
               : TWait::Ask;
  }
  const TRoom room = budget->Grow(this, aTotal, shed, wait);
  if (room == TRoom::Short) {
    // Only the first Short sets the deadline; later ones keep it, so the wait is bounded from the
    // first refusal.
    if (RoomWaitUntil_ == 0) {
      RoomWaitUntil_ =
          static_cast<int64_t>(rtl::MonotonicMs()) + std::max<int64_t>(budget->RoomWait(), 1);
    }
    return room;
  }
  RoomWaitUntil_ = 0;
  // Only Held moves BudgetHeld_. A Refused hold leaves the earlier amount recorded, and the caller
  // is expected to release it.
  if (room == TRoom::Held) BudgetHeld_ = aTotal;
  return room;
}

bool TvxrWSConnection_Base_Indy::RetryRoom()
{
  // Resumes a reader that waited for room: a shed comes first, then a message that waited to be
  // inflated is delivered again. True when reading may continue.
  if (ShedAsked_ && DoShedIfAsked()) return false;
  if (DeliveryPending_) {
    DeliveryPending_ = false;
    DoReadMessageComplete();
  }
  if (!DeliveryPending_ && !GetDisconnected() && InputBudget) SyncBudget();
  return !WaitsForRoom() && !GetDisconnected();
}

bool TvxrWSConnection_Base_Indy::DoShedIfAsked()
{
  // Clearing the flag makes each shed request act at most once.
  if (!ShedAsked_.exchange(false)) return false;
  const std::shared_ptr<TvxrWSInputBudget> budget = InputBudget;
  // The message that held the room may have ended meanwhile: nothing is shed then.
  if (!budget || !budget->IsShed(this)) return false;
  // Its buffers go, then its share at once: a reader that waits for the room goes on before
  // this connection's close is done.
  if (FWSMessage) FWSMessage->Clear();
  std::string().swap(FStream);
  FState = 0;
  DeliveryPending_ = false;
  HoldBudget(0);
  try {
    DoDisconnect(texts::InputBudgetExceeded, CloseMessageTooBig);
  } catch (const std::exception&) {
    // Reported below.
  }
  if (OnInputShed) OnInputShed(texts::InputBudgetExceeded);
  return true;
}

// Short still returns true; only Refused clears the buffers, releases the share and disconnects
// with CloseMessageTooBig.
bool TvxrWSConnection_Base_Indy::SyncBudget()
{
  // A message that waits to be inflated keeps what it held for its plaintext meanwhile.
  if (DeliveryPending_) return true;
  // What is buffered, not what the peer announced.
  const TvxrWSMsg* msg = FWSMessage.get();
  const int64_t held =
      (msg ? static_cast<int64_t>(msg->PayloadSize()) : 0) + static_cast<int64_t>(FStream.size());
  if (HoldBudget(held) != TvxrWSInputBudget::TRoom::Refused) return true;
  if (FWSMessage) FWSMessage->Clear();
  std::string().swap(FStream);
  FState = 0;
  HoldBudget(0);
  DoDisconnect(texts::InputBudgetExceeded, CloseMessageTooBig);
  return false;
}

bool TvxrWSConnection_Base_Indy::MessageInProgress() const
{
  // Either message mid-frame or holding payload counts, as does the connection's own FState.
  for (const TvxrWSMsg* msg : {FWSMessage.get(), FWSControlCode.get()}) {
    if (msg != nullptr && (msg->FState != 0 || msg->PayloadSize() > 0)) return true;
  }
  return FState != 0;
}

void TvxrWSConnection_Base_Indy::ReleaseReadBuffers()
{
  if (FWSMessage) FWSMessage->Clear();
  FStream.clear();
  // Frees the storage, not just the contents, then gives back the budget and releases the HTTP/2
  // state as well.
  FStream.shrink_to_fit();
  HoldBudget(0);
  ReleaseHTTP2();
}

void TvxrWSConnection_Base_Indy::HandOver(int64_t aSize, const std::function<void()>& raise)
{
  std::shared_ptr<TvxrMessageHold>& raising = RaisingMessageHold();
  // The guard runs on scope exit, even when the handler throws: it restores the outer hold,
  // releases the share taken and frees received buffers grown past SmallMessage.
  struct Restore {
    TvxrWSConnection_Base_Indy& Connection;
    std::shared_ptr<TvxrMessageHold>& Raising;
    std::shared_ptr<TvxrMessageHold> Outer;  // a raise within a raise keeps the outer one's
    // The message's share: once it has been raised, what is left of it is its queued events'
    // copies.
    std::shared_ptr<TvxrWSInputHold> Held;
    int64_t Taken = 0;
    ~Restore()
    {
      Raising = std::move(Outer);
      if (Held) Held->Released(Taken);
      const std::lock_guard lock(Connection.MessageLock);
      if (Connection.MsgReceived.capacity() > TvxrWSInputBudget::SmallMessage) {
        std::string().swap(Connection.MsgReceived);
      }
      if (Connection.MsgBinaryReceived.Bytes().capacity() > TvxrWSInputBudget::SmallMessage) {
        Connection.MsgBinaryReceived.TakeBytes();
      }
    }
  } restore{*this, raising, std::move(raising), nullptr, 0};
  // A large message's share moves from the connection to a hold that lives while the event runs.
  // It is subtracted from BudgetHeld_ so the connection's next hold counts only new input.
  if (InputBudget && aSize > TvxrWSInputBudget::SmallMessage &&
      BudgetHeld_ > TvxrWSInputBudget::SmallMessage) {
    restore.Held = std::make_shared<TvxrWSInputHold>(InputBudget);
    restore.Taken = restore.Held->TakeOver(this, aSize);
    BudgetHeld_ -= restore.Taken;
    raising = restore.Held;
  }
  raise();
}

void TvxrWSConnection_Base_Indy::ReadFirstByte(bool)
{
  uint8_t b;
  if (!ReadHeaderByte(b)) return;
  // Close code and reason are per frame and are reset at every frame start.
  CloseCode = 0;
  CloseReason.clear();
  GetWSMsg()->FContinuation = false;
  if (!FWSMessage) FWSMessage = std::make_unique<TvxrWSMsg>();
  if (!FWSControlCode) FWSControlCode = std::make_unique<TvxrWSMsg>();
  const bool fin = (b & 0x80) != 0;
  switch (b & 0x0F) {
    case 0:
      FWSMSG = FWSMessage.get();
      FWSMSG->FContinuation = true;
      // A continuation needs a data message in progress; FOpCode is opNone once the last one was
      // delivered or cleared.
      if (FWSMSG->FOpCode == opNone) {
        DoDisconnect(texts::UnfragmentedAfterContinuation, CloseProtocolError);
        return;
      }
      break;
    case 1:
    case 2: {
      const bool text = (b & 0x0F) == 1;
      // A new text or binary message may not start while a fragmented one is unfinished.
      if (FWSMessage->FFragmented) {
        DoDisconnect(text ? texts::TextAfterUnfinishedContinuation
                          : texts::BinaryAfterUnfinishedContinuation,
                     CloseProtocolError);
        return;
      }
      FWSMessage->Clear(KeepReadBuffers_);
      FWSMessage->FOpCode = text ? opText : opBinary;
      FWSMSG = FWSMessage.get();
      break;
    }
    case 8:
    case 9:
    case 10:
      // Control frames use their own message, so the data message being gathered stays intact.
      FWSControlCode->Clear();
      FWSControlCode->FOpCode = (b & 0x0F) == 8 ? opClose : (b & 0x0F) == 9 ? opPing : opPong;
      FWSMSG = FWSControlCode.get();
      break;
    // Opcodes 3 to 7 and 11 to 15 are refused.
    default:
      DoDisconnect(texts::InvalidControlOpCode, CloseProtocolError);
      return;
  }
  TvxrWSMsg* msg = FWSMSG;
  // For a data message this records whether more frames follow, which DoReadMessageComplete uses.
  msg->FFragmented = !fin;
  if (!msg->FContinuation) {
    // RSV bits and the compressed bit are read only on a message's first frame; without a
    // negotiated extension any RSV bit is a protocol error.
    if ((b & 0x70) != 0 && !Extensions.ExtensionNegotiated) {
      DoDisconnect(texts::InvalidRSV, CloseProtocolError);
      return;
    }
    Extensions.DecodeHeader(b);
    if (!IsControl(msg->FOpCode)) {
      msg->FCompressed = (b & CompressedFrameBit) != 0 && Extensions.GetCompression();
    }
  }
  // Control frames must carry FIN.
  if (IsControl(msg->FOpCode) && !fin) {
    DoDisconnect(texts::ControlFragmented, CloseProtocolError);
    return;
  }
  msg->FState = 1;
}

void TvxrWSConnection_Base_Indy::ReadSecondByte(bool aMaskRequired)
{
  uint8_t b;
  if (!ReadHeaderByte(b)) return;
  TvxrWSMsg* msg = FWSMSG;
  msg->FReadMasked = (b & 0x80) != 0;
  // With aMaskRequired, an unmasked frame ends the connection.
  if (!msg->FReadMasked && aMaskRequired) {
    DoDisconnect(texts::MessageNotMasked, CloseProtocolError);
    return;
  }
  msg->FMaskIndex = 0;
  msg->FPLState = 0;
  msg->FPayLoadLength = b & 0x7F;
  // 0 to 125 is the length itself; 126 announces two length bytes and 127 eight, accumulated from
  // zero.
  if (msg->FPayLoadLength < 126) {
    msg->FPayLoad = pa7bits;
  } else {
    msg->FPayLoad = msg->FPayLoadLength == 126 ? pa16bits : pa64bits;
    msg->FPayLoadLength = 0;
  }
  // Control payloads are at most 125 bytes, so an extended length is refused.
  if (IsControl(msg->FOpCode) && msg->FPayLoad != pa7bits) {
    DoDisconnect(texts::ControlPayloadTooLong, CloseProtocolError);
    return;
  }
  if (msg->FPayLoad == pa7bits) {
    HeaderComplete();
  } else {
    msg->FState = 2;
  }
}

void TvxrWSConnection_Base_Indy::ReadExtendedLength()
{
  uint8_t b;
  if (!ReadHeaderByte(b)) return;
  TvxrWSMsg* msg = FWSMSG;
  // Big-endian accumulation: 126 followed by 0x01 0x00 gives 256.
  msg->FPayLoadLength = (msg->FPayLoadLength << 8) | b;
  const int32_t needed = msg->FPayLoad == pa16bits ? 2 : 8;
  if (++msg->FPLState == needed) HeaderComplete();
}

void TvxrWSConnection_Base_Indy::ReadMaskByte()
{
  uint8_t b;
  if (!ReadHeaderByte(b)) return;
  TvxrWSMsg* msg = FWSMSG;
  msg->Mask[msg->FMaskIndex++] = b;
  if (msg->FMaskIndex < 4) return;
  // A masked frame of length 0 is complete right after its key.
  if (msg->FPayLoadLength > 0) {
    msg->FState = 4;
  } else {
    FrameComplete();
  }
}

bool TvxrWSConnection_Base_Indy::CheckMessageSize()
{
  TvxrWSMsg* msg = FWSMSG;
  if (IsControl(msg->FOpCode)) return true;
  // With MaxMessageSize 0 or below the limit is 0.
  const uint64_t limit = MaxMessageSize > 0 ? static_cast<uint64_t>(MaxMessageSize) : 0;
  const uint64_t have = msg->PayloadSize();
  // The first test keeps limit minus length from underflowing. For example, limit 1000, 600
  // buffered and a frame of 500 fails the second test, since 600 > 500, so the message would pass
  // its bound.
  if (msg->FPayLoadLength > limit || have > limit - msg->FPayLoadLength) {
    DoDisconnect(rtl::Format(texts::MessageTooBig, static_cast<long long>(MaxMessageSize)),
                 CloseMessageTooBig);
    return false;
  }
  return true;
}

void TvxrWSConnection_Base_Indy::HeaderComplete()
{
  TvxrWSMsg* msg = FWSMSG;
  if (!CheckMessageSize()) return;
  const size_t have = msg->PayloadSize();
  // Bytes from earlier frames of the message; the payload reader measures this frame's offset from
  // here for the mask.
  msg->FFrameStart = have;
  // Room for the first bytes of the frame only: the buffer grows as bytes arrive, so a peer's
  // announcement alone never takes memory.
  constexpr uint64_t MaxReserve = 16 * 1024;
  // At most 16 KiB is reserved ahead, whatever length the peer announced.
  const size_t room = static_cast<size_t>(std::min<uint64_t>(msg->FPayLoadLength, MaxReserve));
  // The message's bound, which the frame fits (CheckMessageSize).
  const auto limit = static_cast<size_t>(std::max<int64_t>(MaxMessageSize, 0));
  if (msg->FOpCode == opText) {
    GrowRoom(msg->FText, have + room, limit);
  } else {
    GrowRoom(msg->FData, have + room, limit);
  }
  if (msg->FReadMasked) {
    msg->FState = 3;
  } else if (msg->FPayLoadLength > 0) {
    msg->FState = 4;
  } else {
    FrameComplete();
  }
}

void TvxrWSConnection_Base_Indy::ReadPayload()
{
  TvxrWSMsg* msg = FWSMSG;
  // At most ReadBufferSize bytes per step (16384 when unset). A 40000-byte frame takes 16384,
  // 16384, then 7232, or more steps if reads return less.
  const uint64_t step = ReadBufferSize > 0 ? static_cast<uint64_t>(ReadBufferSize) : 16384;
  const int64_t want = static_cast<int64_t>(std::min(step, msg->FPayLoadLength));
  // The frame offset of the first byte read, so the mask rotation continues where the previous
  // step stopped.
  const size_t offset = msg->PayloadSize() - msg->FFrameStart;
  size_t got;
  if (msg->FOpCode == opText) {
    // Read and unmasked in a small buffer, then appended to the text.
    ByteBuffer_.clear();
    DoReadBytes(ByteBuffer_, want);
    got = ByteBuffer_.size();
    if (got > 0 && msg->FReadMasked) MaskPayload(ByteBuffer_.data(), got, msg->Mask, offset);
    msg->FText.append(reinterpret_cast<const char*>(ByteBuffer_.data()), got);
  } else {
    const size_t before = msg->FData.size();
    // Binary is read straight into the message buffer and unmasked in place.
    DoReadBytes(msg->FData, want);
    got = msg->FData.size() - before;
    if (got > 0 && msg->FReadMasked)
      MaskPayload(msg->FData.data() + before, got, msg->Mask, offset);
  }
  // Nothing read means the peer's end; the connection is only marked disconnected.
  if (got == 0) {
    SetDisconnected(true);
    return;
  }
  msg->FPayLoadLength -= std::min<uint64_t>(got, msg->FPayLoadLength);
  if (msg->FPayLoadLength == 0) FrameComplete();
}

void TvxrWSConnection_Base_Indy::FrameComplete()
{
  TvxrWSMsg* msg = FWSMSG;
  if (msg->FOpCode == opClose) {
    const TBytes& payload = msg->FData;
    // A close payload of one byte is malformed. An empty one leaves CloseCode 0, answered with
    // CloseNormal.
    if (payload.size() == 1) {
      DoDisconnect(texts::InvalidCloseLength, CloseProtocolError);
      return;
    }
    if (payload.size() >= 2) {
      const int32_t code = (payload[0] << 8) | payload[1];
      if (!IsValidCloseCode(code)) {
        DoDisconnect(texts::InvalidCloseCode, CloseProtocolError);
        return;
      }
      // A close refused for its reason keeps the code this side sends.
      std::string reason;
      // A reason that is not UTF-8 ends the connection inside ValidateText with
      // CloseInvalidPayload; the code is not recorded then.
      if (payload.size() > 2 &&
          !DoValidateUTF8(TBytes(payload.begin() + 2, payload.end()), reason)) {
        return;
      }
      CloseCode = code;
      CloseReason = reason;
    }
  }
  msg->FPayLoadLength = 0;
  // Nothing is delivered once the connection is gone.
  if (HasConnection()) DoReadMessageComplete();
}

// ---------------------------------------------------------------------------------------------
// Message completion

void TvxrWSConnection_Base_Indy::DoReadMessageComplete()
{
  TvxrWSMsg* msg = FWSMSG;
  if (msg == nullptr) return;
  // Control messages are delivered at once, never gathered.
  if (IsControl(msg->FOpCode)) {
    DoDeliverMessage();
    return;
  }
  const bool fin = !msg->FFragmented;
  const TwsFragmentedMessages mode = FragmentedMessages;
  // A compressed message can only be inflated whole: its frames are gathered in every mode.
  if (!fin && (mode == frgOnlyBuffer || msg->FCompressed)) {
    // Resets the state for the next frame while keeping the buffered payload.
    msg->FState = 0;
    msg->FPLState = 0;
    return;
  }
  if (mode == frgOnlyBuffer) {
    DoDeliverMessage();
    return;
  }
  DoDeliverFragment(!fin);
  // An inflation waiting for room leaves the message as it is; RetryRoom calls this again.
  if (DeliveryPending_) return;
  // The whole-message step is skipped if a handler disconnected or moved FWSMSG. In frgAll mode
  // the gathered message is delivered too; otherwise it is dropped.
  if (fin && FWSMSG == msg && !GetDisconnected()) {
    if (mode == frgAll) {
      DoDeliverMessage();
    } else {
      msg->Clear();
    }
  }
}

bool TvxrWSConnection_Base_Indy::InflateMessage(TvxrWSMsg& aMsg)
{
  if (!aMsg.FCompressed) return true;
  aMsg.FCompressed = false;
  // Inflation runs under the connection's lock, which the writers also hold while they compress.
  std::lock_guard lock(GetLock());
  const bool text = aMsg.FOpCode == opText;
  // The compressed bytes, read where they lie, and the plaintext's length as it is measured
  // count against the input budget, before the plaintext is made.
  const auto compressed = static_cast<int64_t>(aMsg.PayloadSize());
  std::function<bool(uint64_t)> growth;
  bool waits = false;  // stopped to wait for room being shed
  if (InputBudget) {
    // Called as the plaintext grows, with its length so far. For example, 10000 compressed and
    // 50000 plain ask for 60000; a hold of at least that returns at once.
    growth = [this, compressed, &waits](uint64_t aLength) {
      // Asked to give its share back: the inflation stops at once.
      if (ShedAsked_) return false;
      const int64_t total = compressed + static_cast<int64_t>(aLength);
      // Measured again after a wait for room: what it held before still holds.
      if (total <= BudgetHeld_) return true;
      const TvxrWSInputBudget::TRoom room = HoldBudget(total);
      waits = room == TvxrWSInputBudget::TRoom::Short;
      return room == TvxrWSInputBudget::TRoom::Held;
    };
  }
  const int64_t limit = std::max<int64_t>(MaxMessageSize, 0);
  std::string plainText;
  TBytes plainData;
  try {
    if (text) {
      Extensions.Inflate({reinterpret_cast<const uint8_t*>(aMsg.FText.data()), aMsg.FText.size()},
                         plainText, growth, limit);
    } else {
      // A refusal by growth, or passing the limit, surfaces as TvxrWSMessageTooBigException.
      Extensions.Inflate(aMsg.FData, plainData, growth, limit);
    }
  } catch (const TvxrWSMessageTooBigException& e) {
    if (ShedAsked_ && DoShedIfAsked()) return false;
    if (waits) {
      // The message waits, still compressed and holding what it held, for the room: the
      // reader takes nothing more meanwhile and inflates it again then (RetryRoom).
      aMsg.FCompressed = true;
      DeliveryPending_ = true;
      return false;
    }
    HoldBudget(0);
    DoDisconnect(e.Message, CloseMessageTooBig);
    return false;
  } catch (const Exception& e) {
    // Compressed data that does not inflate is not what the message said it was.
    HoldBudget(0);
    DoDisconnect(rtl::Format(texts::ErrorInflatingFrame, e.Message.c_str()), CloseInvalidPayload);
    return false;
  }
  // The compressed bytes go with this call.
  if (text) {
    // The swap leaves the compressed bytes in the locals, freed on return.
    aMsg.FText.swap(plainText);
  } else {
    aMsg.FData.swap(plainData);
  }
  return true;
}

void TvxrWSConnection_Base_Indy::DoDeliverMessage()
{
  TvxrWSMsg* msg = FWSMSG;
  const TOpcode opcode = msg->FOpCode;
  // A data message that cannot be inflated now is not delivered, and the message stays as
  // inflation left it.
  if (!IsControl(opcode) && !InflateMessage(*msg)) return;
  // The message is taken: the next frame starts a new one whatever the handlers do. A buffer
  // kept for the other kind of message stays where it is.
  std::string text;
  rtl::MemoryStream buffer;
  if (opcode == opText) {
    text = std::move(msg->FText);
  } else {
    buffer = rtl::MemoryStream(std::move(msg->FData));
  }
  // The payload is moved out before Clear, so handlers that read or write see a fresh message.
  msg->Clear(KeepReadBuffers_);
  if (GetLogRecvData()) {
    if (opcode == opText) {
      rtl::MemoryStream logged(TBytes(text.begin(), text.end()));
      DoLogRecvData(opcode, logged);
    } else {
      DoLogRecvData(opcode, buffer);
    }
  }
  buffer.SetPosition(0);
  switch (opcode) {
    case opText: {
      // Text is validated as UTF-8 before any handler sees it.
      if (!ValidateText(text)) return;
      if (text.size() <= TvxrWSInputBudget::SmallMessage) {
        HandOver(static_cast<int64_t>(text.size()), [&] { DoEventMessage(text); });
        break;
      }
      // A large text becomes the connection's received text, which the handlers read, rather
      // than a copy of it (a long-polling post that delivers to the connection waits on the
      // same lock); its buffer comes back once the event has been raised.
      const std::lock_guard lock(MessageLock);
      MsgReceived = std::move(text);
      HandOver(static_cast<int64_t>(MsgReceived.size()), [&] {
        DoEventMessage(MsgReceived);
        // The swap gives the large buffer back to text, so KeepMessageBuffer can reuse its
        // capacity.
        text.swap(MsgReceived);
        MsgReceived.clear();
      });
      break;
    }
    case opBinary:
      HandOver(buffer.Size(), [&] { DoEventBinary(buffer); });
      break;
    case opClose:
      DoAnswerClose();
      break;
    case opPing:
      // The ping's payload is echoed back as the pong's.
      DoAnswerPing(buffer.TakeBytes());
      break;
    case opPong:
      DoPong(buffer.Bytes());
      break;
    default:
      break;
  }
  if (KeepReadBuffers_ && !IsControl(opcode)) KeepMessageBuffer(text, buffer.TakeBytes());
}

void TvxrWSConnection_Base_Indy::KeepMessageBuffer(std::string& aText, TBytes aData)
{
  // The handlers may have ended the connection or begun nothing: the buffer goes back only to
  // a message that has not started, and only the larger of what it has and what comes back.
  TvxrWSMsg* msg = FWSMessage.get();
  if (msg == nullptr || msg->FState != 0 || msg->PayloadSize() != 0 || GetDisconnected()) return;
  // Only a buffer within MaxKeptMessage and larger than what the message already has is swapped
  // in.
  if (aData.capacity() <= MaxKeptMessage && aData.capacity() > msg->FData.capacity()) {
    aData.clear();
    msg->FData.swap(aData);
  }
  if (aText.capacity() <= MaxKeptMessage && aText.capacity() > msg->FText.capacity()) {
    aText.clear();
    msg->FText.swap(aText);
  }
}

bool TvxrWSConnection_Base_Indy::HoldsKeptBuffers() const
{
  const TvxrWSMsg* msg = FWSMessage.get();
  // Text capacity is compared with an empty string's (its inline buffer), so only heap storage
  // counts.
  return msg != nullptr && msg->FState == 0 && msg->PayloadSize() == 0 &&
         (msg->FData.capacity() > 0 || msg->FText.capacity() > std::string().capacity());
}

void TvxrWSConnection_Base_Indy::ReleaseKeptBuffers()
{
  // The qualified call keeps a derived override from deciding here.
  if (!TvxrWSConnection_Base_Indy::HoldsKeptBuffers()) return;
  TBytes().swap(FWSMessage->FData);
  std::string().swap(FWSMessage->FText);
}

void TvxrWSConnection_Base_Indy::DoDeliverFragment(bool aContinuation)
{
  TvxrWSMsg* msg = FWSMSG;
  // aContinuation is !fin, so only the final frame triggers inflation; compressed messages are
  // gathered until then.
  if (!aContinuation && !InflateMessage(*msg)) return;
  rtl::MemoryStream buffer;
  // frgOnlyFragmented hands each fragment over and drops it from the message. Otherwise the event
  // gets a copy of everything gathered so far and the message keeps it for the whole delivery.
  const bool own = FragmentedMessages == frgOnlyFragmented;
  if (msg->FOpCode == opText) {
    buffer = rtl::MemoryStream(TBytes(msg->FText.begin(), msg->FText.end()));
    if (own) msg->FText.clear();
  } else if (own) {
    buffer = rtl::MemoryStream(std::move(msg->FData));
    msg->FData.clear();
  } else {
    buffer = rtl::MemoryStream(msg->FData);
  }
  msg->FState = 0;
  msg->FPLState = 0;
  buffer.SetPosition(0);
  HandOver(buffer.Size(), [&] { DoEventFragmented(buffer, msg->FOpCode, aContinuation); });
}

void TvxrWSConnection_Base_Indy::DoAnswerClose()
{
  // Recording the peer's close makes DoDisconnect answer it with a close frame, echoing the peer's
  // code or CloseNormal.
  CloseReceived_ = true;
  const int32_t code = CloseCode;
  DoDisconnect("", code != 0 ? code : CloseNormal);
}

void TvxrWSConnection_Base_Indy::DoPong(const TBytes& aPayload)
{
  // Any pong updates LastPong; only one matching a queued ping's text removes that ping and
  // reports it.
  LastPong = NowMs();
  const std::string text(aPayload.begin(), aPayload.end());
  bool matched = false;
  {
    TvxrListLock lock(FQueuePingList);
    auto& pings = lock.Items;
    auto it = std::find_if(pings.begin(), pings.end(), [&](const std::shared_ptr<TvxrPing>& ping) {
      return ping->FText == text;
    });
    if (it != pings.end()) {
      pings.erase(it);
      matched = true;
    }
  }
  // A pong that answers no ping of ours is an unsolicited heart-beat: nothing more to do.
  if (matched) SetPong(text);
}

bool TvxrWSConnection_Base_Indy::DoValidateUTF8(const TBytes& aBytes, std::string& aText)
{
  aText.assign(reinterpret_cast<const char*>(aBytes.data()), aBytes.size());
  return ValidateText(aText);
}

bool TvxrWSConnection_Base_Indy::ValidateText(std::string& aText)
{
  const auto* data = reinterpret_cast<const uint8_t*>(aText.data());
  const size_t size = aText.size();
  // Text is never altered: a sequence cut short, a lone F4 at the end included, is refused.
  if (size == 0 || rtl::IsValidUtf8(data, size)) return true;
  // A failing text is emptied before the disconnect.
  aText.clear();
  DoDisconnect(texts::InvalidUTF8Message, CloseInvalidPayload);
  return false;
}

// ---------------------------------------------------------------------------------------------
// Writers

const std::shared_ptr<const net::SharedBlock>& TvxrWSSharedFrame::Frame()
{
  // Built once and cached: an unmasked final frame of the whole text or stream. For example, 300
  // bytes give the header 126, 0x01, 0x2C.
  if (Frame_) return Frame_;
  TBytes payload;
  const uint8_t* data;
  size_t size;
  if (Text_ != nullptr) {
    data = reinterpret_cast<const uint8_t*>(Text_->data());
    size = Text_->size();
  } else {
    payload = StreamBytes(*Stream_);
    data = payload.data();
    size = payload.size();
  }
  TBytes frame;
  frame.reserve(size + 10);
  frame.push_back(static_cast<uint8_t>(0x80 | WireCode(OpCode_)));
  if (size < 126) {
    frame.push_back(static_cast<uint8_t>(size));
  } else if (size <= 65535) {
    frame.push_back(126);
    frame.push_back(static_cast<uint8_t>(size >> 8));
    frame.push_back(static_cast<uint8_t>(size));
  } else {
    frame.push_back(127);
    for (int shift = 56; shift >= 0; shift -= 8) {
      frame.push_back(static_cast<uint8_t>(static_cast<uint64_t>(size) >> shift));
    }
  }
  frame.insert(frame.end(), data, data + size);
  Frame_ = std::make_shared<const net::SharedBlock>(std::move(frame));
  return Frame_;
}

void TvxrWSConnection_Base_Indy::DoPing(const std::string& aText)
{
  TvxrWSConnection_Abstract::DoPing(aText);
  const TwsTransport transport = GetTransport();
  if (IsRFC6455Framed(transport)) {
    // RFC 6455 pings are queued by text, so DoPong can match the answer.
    auto ping = std::make_shared<TvxrPing>();
    ping->FText = aText;
    ping->FDate = NowMs();
    FQueuePingList.Add(ping);
    DoWriteFrameString(aText, opPing, false);
  } else if (transport == trpSSE) {
    DoWriteSSEText("event: Ping\ndata: " + aText);
  } else if (transport == trpTCP) {
    DoWriteTCPText(aText);
  } else if (transport == trpHTTP2) {
    DoHTTP2Ping(aText);
  }
}

int64_t TvxrWSConnection_Base_Indy::GetQueuedOutput()
{
  // 0 here, so a ping is answered at once unless a transport reports queued output.
  return 0;
}

void TvxrWSConnection_Base_Indy::DoAnswerPing(TBytes aPayload)
{
  std::lock_guard lock(GetLock());
  // Under the lock no other writer adds to the queue meanwhile: a pong written now goes after
  // nothing that waits, so this thread never waits for the peer to take what is queued.
  if (GetQueuedOutput() > 0) {
    // With output waiting, only the newest pong is kept; a later ping replaces the payload.
    PendingPong_ = std::move(aPayload);
    PongPending_ = true;
    return;
  }
  PongPending_ = false;
  TBytes().swap(PendingPong_);
  rtl::MemoryStream pong(std::move(aPayload));
  DoWriteFrameStream(pong, opPong, false);
}

bool TvxrWSConnection_Base_Indy::DoWritePendingPong()
{
  // Checked before and again under the lock. True means the pong still waits behind output; false
  // means it was written or none was pending.
  if (!PongPending_) return false;
  std::lock_guard lock(GetLock());
  if (!PongPending_ || GetDisconnected()) return false;
  if (GetQueuedOutput() > 0) return true;
  PongPending_ = false;
  rtl::MemoryStream pong(std::move(PendingPong_));
  TBytes().swap(PendingPong_);
  DoWriteFrameStream(pong, opPong, false);
  return false;
}

void TvxrWSConnection_Base_Indy::DoWriteText(const std::string& aText, int32_t aSize,
                                             TwsStreaming aStreaming)
{
  if (!Enabled) return;
  const TwsTransport transport = GetTransport();
  if (transport == trpSSE) {
    DoWriteSSEText(aText);
    return;
  }
  if (transport == trpTCP) {
    DoWriteTCPText(aText);
    return;
  }
  if (ProtocolVersion == spHixie76) {
    DoWriteHixie76(aText, opText);
    return;
  }
  // The size limit for text is in UTF-16 units; aSize 0 or below never fragments.
  const bool fits = aSize <= 0 || UTF16Length(aText) <= static_cast<size_t>(aSize);
  switch (aStreaming) {
    // stmFirst opens a fragmented text, stmContinue adds a middle fragment and stmLast ends it.
    // stmContinueAndLast ends with one or more continuation frames.
    case stmFirst:
      DoWriteFrameString(aText, opText, true);
      break;
    case stmContinue:
      DoWriteFrameString(aText, opContinuation, true);
      break;
    case stmLast:
      DoWriteFrameString(aText, opContinuation, false);
      break;
    case stmContinueAndLast:
      if (fits) {
        DoWriteFrameString(aText, opContinuation, false);
      } else {
        DoWriteFragmentedString(aText, opText, aSize, true);
      }
      break;
    default:
      if (fits) {
        DoWriteFrameString(aText, opText, false);
      } else {
        DoWriteFragmentedString(aText, opText, aSize, false);
      }
      break;
  }
}

void TvxrWSConnection_Base_Indy::DoWriteBinary(rtl::Stream& aStream, int32_t aSize,
                                               TwsStreaming aStreaming)
{
  if (!Enabled) return;
  if (GetTransport() == trpTCP) {
    DoWriteTCPStream(aStream);
    return;
  }
  // Hixie-76 has no binary frame, so nothing is written.
  if (ProtocolVersion == spHixie76) return;
  const bool fits = aSize <= 0 || aStream.Size() <= aSize;
  switch (aStreaming) {
    case stmFirst:
      DoWriteFrameStream(aStream, opBinary, true);
      break;
    case stmContinue:
      DoWriteFrameStream(aStream, opContinuation, true);
      break;
    case stmLast:
      DoWriteFrameStream(aStream, opContinuation, false);
      break;
    case stmContinueAndLast:
      if (fits) {
        DoWriteFrameStream(aStream, opContinuation, false);
      } else {
        DoWriteFragmentedStream(aStream, opBinary, aSize, true);
      }
      break;
    default:
      if (fits) {
        DoWriteFrameStream(aStream, opBinary, false);
      } else {
        DoWriteFragmentedStream(aStream, opBinary, aSize, false);
      }
      break;
  }
}

void TvxrWSConnection_Base_Indy::NextMaskingKey(uint8_t aKey[4])
{
  // Refills the random pool once fewer than four bytes are left; each key is four consecutive pool
  // bytes.
  if (KeyPoolUsed_ + 4 > sizeof(KeyPool_)) {
    rtl::FillRandom(KeyPool_, sizeof(KeyPool_));
    KeyPoolUsed_ = 0;
  }
  std::memcpy(aKey, KeyPool_ + KeyPoolUsed_, 4);
  KeyPoolUsed_ += 4;
}

void TvxrWSConnection_Base_Indy::WriteFrame(uint8_t aFirstByte, const uint8_t* aPayload,
                                            size_t aSize)
{
  std::lock_guard lock(GetLock());
  TBytes frame;
  // The 14 spare bytes cover the largest header: 2 + 8 length bytes + 4 key bytes.
  frame.reserve(aSize + 14);
  frame.push_back(aFirstByte);
  const uint8_t maskBit = Masked ? 0x80 : 0x00;
  if (aSize < 126) {
    frame.push_back(static_cast<uint8_t>(maskBit | aSize));
  } else if (aSize <= 65535) {
    frame.push_back(maskBit | 126);
    frame.push_back(static_cast<uint8_t>(aSize >> 8));
    frame.push_back(static_cast<uint8_t>(aSize));
  } else {
    frame.push_back(maskBit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) {
      frame.push_back(static_cast<uint8_t>(static_cast<uint64_t>(aSize) >> shift));
    }
  }
  uint8_t key[4] = {0, 0, 0, 0};
  if (Masked) {
    NextMaskingKey(key);
    frame.insert(frame.end(), key, key + 4);
  }
  const size_t header = frame.size();
  if (aSize > 0) frame.insert(frame.end(), aPayload, aPayload + aSize);
  // The payload is masked in the frame's copy, so the caller's bytes stay unchanged.
  if (Masked) MaskPayload(frame.data() + header, aSize, key, 0);
  try {
    DoWriteFrameBytes(frame);
  } catch (const Exception& e) {
    // Write errors are rethrown as TvxrWSException with the cause's text.
    throw TvxrWSException(rtl::Format(texts::ErrorWritingMessage, e.Message.c_str()));
  } catch (const std::exception& e) {
    throw TvxrWSException(rtl::Format(texts::ErrorWritingMessage, e.what()));
  }
}

void TvxrWSConnection_Base_Indy::DoWriteFrameBytes(const TBytes& aFrame)
{
  WriteBuffered([&] { DoWriteBytes(aFrame); });
}

void TvxrWSConnection_Base_Indy::DoWriteFrameString(const std::string& aText, TOpcode aOpCode,
                                                    bool aFragmented)
{
  // With compression, text goes through the stream writer so whole messages are deflated.
  if (Extensions.GetCompression()) {
    rtl::MemoryStream stream(TBytes(aText.begin(), aText.end()));
    DoWriteFrameStream(stream, aOpCode, aFragmented);
    return;
  }
  const uint8_t first = static_cast<uint8_t>(WireCode(aOpCode) | (aFragmented ? 0 : 0x80));
  WriteFrame(first, reinterpret_cast<const uint8_t*>(aText.data()), aText.size());
}

void TvxrWSConnection_Base_Indy::DoWriteFrameStream(rtl::Stream& aStream, TOpcode aOpCode,
                                                    bool aFragmented)
{
  std::lock_guard lock(GetLock());
  uint8_t first = static_cast<uint8_t>(WireCode(aOpCode) | (aFragmented ? 0 : 0x80));
  // Only a whole data message in one frame is compressed here; control, continuation and
  // fragmented frames go as given.
  const bool whole = !IsControl(aOpCode) && aOpCode != opContinuation && !aFragmented;
  if (whole && Extensions.GetCompression()) {
    // Compressed into a copy: the caller's stream is never changed.
    rtl::MemoryStream compressed;
    try {
      Extensions.WriteStream(aStream, compressed);
    } catch (const Exception& e) {
      throw TvxrWSException(rtl::Format(texts::ErrorDeflatingFrame, e.Message.c_str()));
    }
    // EncodeHeader sets the extension's bits in the first byte.
    Extensions.EncodeHeader(first);
    WriteFrame(first, compressed.Memory(), compressed.Bytes().size());
    return;
  }
  if (auto* memory = dynamic_cast<rtl::MemoryStream*>(&aStream)) {
    // A memory stream is written from its memory without a copy, all of it whatever its position.
    WriteFrame(first, memory->Memory(), memory->Bytes().size());
    return;
  }
  const TBytes bytes = StreamBytes(aStream);
  WriteFrame(first, bytes.data(), bytes.size());
}

void TvxrWSConnection_Base_Indy::DoWriteFragmentedString(const std::string& aText, TOpcode aOpCode,
                                                         int32_t aSize, bool aContinuation)
{
  rtl::MemoryStream stream(TBytes(aText.begin(), aText.end()));
  DoWriteFragmentedStream(stream, aOpCode, aSize, aContinuation);
}

void TvxrWSConnection_Base_Indy::DoWriteFragmentedStream(rtl::Stream& aStream, TOpcode aOpCode,
                                                         int32_t aSize, bool aContinuation)
{
  std::lock_guard lock(GetLock());
  rtl::MemoryStream compressed;
  TBytes plain;
  const uint8_t* data;
  size_t size;
  // A message is compressed whole, then the compressed bytes are split; a continuation of earlier
  // frames is never compressed.
  const bool compress = !aContinuation && Extensions.GetCompression();
  if (compress) {
    try {
      Extensions.WriteStream(aStream, compressed);
    } catch (const Exception& e) {
      throw TvxrWSException(rtl::Format(texts::ErrorDeflatingFrame, e.Message.c_str()));
    }
    data = compressed.Memory();
    size = compressed.Bytes().size();
  } else if (auto* memory = dynamic_cast<rtl::MemoryStream*>(&aStream)) {
    data = memory->Memory();
    size = memory->Bytes().size();
  } else {
    plain = StreamBytes(aStream);
    data = plain.data();
    size = plain.size();
  }
  // aSize 0 or below sends one frame, and an empty payload still gets one piece length.
  const size_t piece = aSize > 0 ? static_cast<size_t>(aSize) : std::max<size_t>(size, 1);
  size_t at = 0;
  bool first = true;
  // The do-while always writes at least one frame, the final one for an empty payload. For
  // example, 10000 bytes with aSize 4096 give frames of 4096, 4096 and 1808; only the first
  // carries aOpCode and the RSV bits, and only the last FIN.
  do {
    const size_t n = std::min(piece, size - at);
    const bool last = at + n >= size;
    const TOpcode opcode = (first && !aContinuation) ? aOpCode : opContinuation;
    uint8_t header = static_cast<uint8_t>(WireCode(opcode) | (last ? 0x80 : 0));
    if (first && compress) Extensions.EncodeHeader(header);
    WriteFrame(header, data + at, n);
    at += n;
    first = false;
  } while (at < size);
}

}  // namespace ferrowire
