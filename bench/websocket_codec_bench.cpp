// The RFC 6455 frame codec beside a Boost.Beast WebSocket stream, both over the same kind of
// in-memory stream, in one run:
// - reading one masked message (as a server reads a client's) of 125 B, 1 KiB, 64 KiB and
//   1 MiB, binary and text (ASCII, multibyte and mixed text, each checked as UTF-8);
// - writing one text message of each size, unmasked (server) and masked (client);
// - the kernels alone: unmasking next to plain SSE2 and AVX2 XOR loops and Beast's own, and
//   the UTF-8 check of each kind of text next to Beast's.
// Both streams copy what they read from a prepared buffer and append what is written to a
// reused buffer, so the figures are the codecs' own: header steps, payload copies, unmasking,
// UTF-8 check, delivery. The ratios at the end are ours over the reference.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/detail/mask.hpp>
#include <boost/beast/websocket/detail/utf8_checker.hpp>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench/BenchRatios.h"
#include "lib/foundation/vxrWebSocket_Classes_Indy.h"
#include "lib/foundation/vxrWebSocket_Handshake.h"
#include "platform/rtl/Text.h"
#include "tests/support/WSFrames.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace ferrowire {
namespace {

constexpr size_t kKiB = 1024;
constexpr size_t kMiB = 1024 * 1024;
// In RFC 6455 framing, 125 is the largest length the 7-bit field holds. 1 KiB needs the 16-bit
// length, and 64 KiB (65536) and 1 MiB need the 64-bit one.
constexpr size_t kSizes[] = {125, kKiB, 64 * kKiB, kMiB};

// ---------------------------------------------------------------------------------------------
// Payloads

enum Kind { kBinary, kAscii, kMultibyte, kMixed };
// The order must match Kind, since names are looked up by its value.
const char* const kKindNames[] = {"Binary", "AsciiText", "MultibyteText", "MixedText"};

// Whole characters of pattern, repeated, then ASCII to make up exactly size bytes.
std::string RepeatText(const std::string& pattern, size_t size)
{
  std::string text;
  text.reserve(size);
  size_t i = 0;
  while (true) {
    const auto lead = static_cast<uint8_t>(pattern[i]);
    // The length of each character comes from its lead byte, so the pattern must hold only whole
    // characters.
    const size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // This stops before a character would cross size, so no character is split. Example: with
    // 2-byte characters and size 5, two fit (4 bytes), a third would reach 6, and resize adds one
    // '.'. With size 0 the result is empty.
    if (text.size() + n > size) break;
    text.append(pattern, i, n);
    // i wraps to the start once the pattern ends, which lands on a lead byte because the pattern
    // holds whole characters.
    i = (i + n) % pattern.size();
  }
  text.resize(size, '.');
  return text;
}

TBytes Payload(Kind kind, size_t size)
{
  std::string text;
  switch (kind) {
    case kBinary:
      text.resize(size);
      // The index is truncated to a byte, giving a fixed pattern of bytes that are not all the
      // same.
      for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>(i * 131 + 7);
      break;
    case kAscii:
      text = RepeatText("The quick brown fox jumps over the lazy dog; 0123456789. ", size);
      break;
    case kMultibyte:  // two-, three- and four-byte characters only
      text = RepeatText(
          "\xD0\xB6\xD0\xB8\xD0\xB7\xD0\xBD\xD1\x8C\xCE\xB1\xCE\xB2\xE6\x97\xA5\xE6\x9C\xAC"
          "\xE8\xAA\x9E\xE4\xB8\xAD\xE6\x96\x87\xF0\x9F\x98\x80\xF0\x9F\x9A\x80\xC3\xA9",
          size);
      break;
    case kMixed:  // prose with a multibyte character every few words
      text = RepeatText(
          "The caf\xC3\xA9 in Z\xC3\xBCrich serves cr\xC3\xA8me br\xC3\xBBl\xC3\xA9\x65 "
          "\xE2\x80\x94 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 and tea for 3 \xE2\x82\xAC. ",
          size);
      break;
  }
  // The text is returned as bytes, so binary and text payloads pass through the same framing.
  return TBytes(text.begin(), text.end());
}

// ---------------------------------------------------------------------------------------------
// Our connection over memory

class MemoryConnection : public TvxrWSConnection_Base_Indy {
 public:
  // The 16 MiB limit leaves room for the 1 MiB payloads.
  MemoryConnection()
  {
    SetTransport(trpRFC6455);
    Enabled = true;
    MaxMessageSize = 16 * kMiB;
  }

  // Only a pointer is kept, so the input must outlive the reads; Read keeps its frame for the
  // whole run. Pos_ goes back to 0, so each iteration reads the same frame again.
  void SetInput(const TBytes& input)
  {
    In_ = &input;
    Pos_ = 0;
  }
  // This dereferences In_, so SetInput must be called first.
  bool InputLeft() const { return Pos_ < In_->size(); }

  std::string GetURL() override { return "/"; }
  bool GetActive() override { return true; }
  std::string GetIP() override { return {}; }
  std::string GetLocalIP() override { return {}; }
  int32_t GetLocalPort() override { return 0; }
  int32_t GetPort() override { return 0; }
  TwsIPVersion GetIPVersion() override { return ipV4; }
  int64_t GetReadAvailable() override { return static_cast<int64_t>(In_->size() - Pos_); }
  void DoReadBytes(TBytes& aBytes, int64_t aCount) override
  {
    // At most aCount bytes are appended, fewer when the input runs short; reading never goes past
    // its end.
    const size_t n = std::min(static_cast<size_t>(aCount), In_->size() - Pos_);
    aBytes.insert(aBytes.end(), In_->begin() + static_cast<ptrdiff_t>(Pos_),
                  In_->begin() + static_cast<ptrdiff_t>(Pos_ + n));
    Pos_ += n;
  }
  void DoWriteBytes(const TBytes& aBytes) override
  {
    Out.insert(Out.end(), aBytes.begin(), aBytes.end());
  }
  // Only DoWriteBytes records output; string writes and the buffering hooks do nothing.
  void DoWriteString(const std::string&) override {}
  void DoWriteBufferOpen() override {}
  void DoWriteBufferFlush() override {}
  void DoWriteBufferClose() override {}
  bool HasConnection() override { return true; }
  // Disconnecting only sets the flag; there is no socket to close.
  void DisconnectPeer(bool) override { SetDisconnected(true); }
  void ClearReadBuffer() override {}

  TBytes Out;  // appended to; the caller empties it

 private:
  const TBytes* In_ = nullptr;
  size_t Pos_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Beast's stream over memory

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

// A synchronous stream: reads copy from the input set last, writes append to Out. Refill, when
// set, is called by a read that finds no input left (the handshake's reply).
class BeastMemoryStream {
 public:
  using executor_type = net::io_context::executor_type;

  // Only a reference is kept. BeastEndpoint declares Io before Ws, so the context is built before
  // the stream that uses it.
  explicit BeastMemoryStream(net::io_context& io) : Io_(io) {}
  executor_type get_executor() { return Io_.get_executor(); }

  // The bytes are not copied, so they must stay valid until they have been read.
  void SetInput(const uint8_t* data, size_t size)
  {
    In_ = data;
    Left_ = size;
  }
  size_t InputLeft() const { return Left_; }

  template <class Buffers>
  size_t read_some(const Buffers& buffers, error_code& ec)
  {
    // When the input is empty, Refill gets one chance to supply more; if it supplies none, the
    // read ends with eof.
    if (Left_ == 0 && Refill) Refill();
    if (Left_ == 0) {
      ec = net::error::eof;
      return 0;
    }
    ec = {};
    // buffer_copy moves the smaller of the buffers' total and Left_, and the input pointer
    // advances by that amount.
    const size_t n = net::buffer_copy(buffers, net::const_buffer(In_, Left_));
    In_ += n;
    Left_ -= n;
    return n;
  }
  // This throwing form serves Beast's calls that pass no error_code.
  template <class Buffers>
  size_t read_some(const Buffers& buffers)
  {
    error_code ec;
    const size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers, error_code& ec)
  {
    ec = {};
    const size_t n = net::buffer_size(buffers);
    const size_t at = Out.size();
    Out.resize(at + n);
    net::buffer_copy(net::buffer(Out.data() + at, n), buffers);
    return n;
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers)
  {
    error_code ec;
    // ec is never set by the call above, so dropping it loses nothing.
    return write_some(buffers, ec);
  }

  std::vector<uint8_t> Out;  // appended to; the caller empties it
  std::function<void()> Refill;

 private:
  net::io_context& Io_;
  const uint8_t* In_ = nullptr;
  size_t Left_ = 0;
};

// This is found by lookup in the stream's namespace. It closes nothing and reports success.
void teardown(boost::beast::role_type, BeastMemoryStream&, error_code& ec)
{
  ec = {};
}

// The handler is taken but never called.
template <class Handler>
void async_teardown(boost::beast::role_type, BeastMemoryStream&, Handler&&)
{}

using BeastStream = websocket::stream<BeastMemoryStream>;

// A Beast WebSocket after its opening handshake: as a server (reads masked frames, writes
// unmasked) or as a client (writes masked).
struct BeastEndpoint {
  // auto_fragment(false) makes each write send one frame. The message limit matches
  // MemoryConnection's 16 MiB.
  explicit BeastEndpoint(bool client) : Ws(Io)
  {
    Ws.auto_fragment(false);
    Ws.read_message_max(16 * kMiB);
    BeastMemoryStream& stream = Ws.next_layer();
    // The stream keeps only a pointer into exchange, so it must live until the handshake ends,
    // which happens within this constructor.
    std::string exchange;
    if (client) {
      // The handshake writes its request into Out and then reads. The read finds no input and
      // calls Refill, which takes the key from the request and feeds back a 101 reply carrying the
      // matching accept value.
      stream.Refill = [&] {
        const std::string request(stream.Out.begin(), stream.Out.end());
        // 19 is the length of "Sec-WebSocket-Key: ".
        const size_t at = request.find("Sec-WebSocket-Key: ") + 19;
        const std::string key = request.substr(at, request.find("\r\n", at) - at);
        exchange =
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: " +
            TvxrWSHandshake::GetWebSocketAccept(key) + "\r\n\r\n";
        stream.SetInput(reinterpret_cast<const uint8_t*>(exchange.data()), exchange.size());
      };
      Ws.handshake("localhost", "/");
    } else {
      // accept reads this fixed request and writes its reply into Out, which is cleared below.
      exchange =
          "GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
      stream.SetInput(reinterpret_cast<const uint8_t*>(exchange.data()), exchange.size());
      Ws.accept();
    }
    // Refill captures this constructor's locals, so it is cleared before they go. Out is emptied
    // so the benchmarks see only their own frames.
    stream.Refill = nullptr;
    stream.Out.clear();
  }

  net::io_context Io;
  BeastStream Ws;
};

// ---------------------------------------------------------------------------------------------
// Reading

void Read(benchmark::State& state, Kind kind)
{
  const size_t size = static_cast<size_t>(state.range(0));
  // Opcode 2 marks a binary frame and 1 a text frame.
  const TBytes frame = testing::EncodeFrame(kind == kBinary ? 2 : 1, Payload(kind, size));
  MemoryConnection conn;
  size_t delivered = 0;
  // Callbacks add each delivered message's size, which is checked once the loop ends.
  conn.OnMessage = [&](TvxrWSConnection*, const std::string& t) { delivered += t.size(); };
  conn.OnBinary = [&](TvxrWSConnection*, rtl::MemoryStream& d) { delivered += d.Bytes().size(); };
  for (auto _ : state) {
    // Each iteration points at the same frame again, and DoReadFrame runs until every byte of it
    // is consumed.
    conn.SetInput(frame);
    while (conn.InputLeft()) conn.DoReadFrame(true);
  }
  // This holds only if each iteration delivered one whole message. For example, 10 iterations at
  // 1024 need 10240.
  if (delivered != state.iterations() * size) state.SkipWithError("message not delivered");
  // Only payload bytes are counted, not header bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BeastRead(benchmark::State& state, Kind kind)
{
  const size_t size = static_cast<size_t>(state.range(0));
  const TBytes frame = testing::EncodeFrame(kind == kBinary ? 2 : 1, Payload(kind, size));
  // The false argument gives the server role, which reads masked frames.
  BeastEndpoint server(false);
  boost::beast::flat_buffer buffer;
  size_t delivered = 0;
  for (auto _ : state) {
    server.Ws.next_layer().SetInput(frame.data(), frame.size());
    delivered += server.Ws.read(buffer);
    // The buffer is emptied so it does not grow from one iteration to the next.
    buffer.consume(buffer.size());
  }
  if (delivered != state.iterations() * size) state.SkipWithError("message not delivered");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// ---------------------------------------------------------------------------------------------
// Writing

void Write(benchmark::State& state)
{
  const size_t size = static_cast<size_t>(state.range(0));
  // A non-zero second argument asks for masked, client-style writes.
  const bool masked = state.range(1) != 0;
  const TBytes payload = Payload(kAscii, size);
  const std::string text(payload.begin(), payload.end());
  MemoryConnection conn;
  conn.Masked = masked;
  for (auto _ : state) {
    // Clearing first leaves Out holding only the last message for the check below.
    conn.Out.clear();
    conn.WriteData(text);
  }
  // The header adds bytes, so a whole message is at least size long.
  if (conn.Out.size() < size) state.SkipWithError("nothing written");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BeastWrite(benchmark::State& state)
{
  const size_t size = static_cast<size_t>(state.range(0));
  const bool masked = state.range(1) != 0;
  const TBytes payload = Payload(kAscii, size);
  // The client role is chosen for masked writes, since Beast masks what a client sends.
  BeastEndpoint endpoint(masked);
  // text(true) makes the frames text, as WriteData of a string sends.
  endpoint.Ws.text(true);
  std::vector<uint8_t>& out = endpoint.Ws.next_layer().Out;
  for (auto _ : state) {
    out.clear();
    endpoint.Ws.write(net::buffer(payload));
  }
  if (out.size() < size) state.SkipWithError("nothing written");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// ---------------------------------------------------------------------------------------------
// Kernels

const uint8_t kKey[4] = {0x37, 0xFA, 0x21, 0x3D};

// range(0): size; range(1): the buffer's start past a 64-byte boundary.
struct KernelBuffer {
  // Storage has 128 spare bytes. Data moves to the next 64-byte boundary (a full 64 if already
  // aligned), then on by the offset. Example: a start 40 past a boundary moves by 24. At most 64+1
  // bytes are skipped here, so size bytes still fit. Storage must stay declared before Data, which
  // is built from it.
  explicit KernelBuffer(const benchmark::State& state)
      : Storage(static_cast<size_t>(state.range(0)) + 128, 'x'),
        Data(Storage.data() + (64 - reinterpret_cast<uintptr_t>(Storage.data()) % 64) +
             static_cast<size_t>(state.range(1))),
        Size(static_cast<size_t>(state.range(0)))
  {}
  TBytes Storage;
  uint8_t* Data;
  size_t Size;
};

void Unmask(benchmark::State& state)
{
  KernelBuffer b(state);
  for (auto _ : state) {
    // The same buffer is unmasked in place on every pass. ClobberMemory keeps the stores from
    // being dropped.
    MaskPayload(b.Data, b.Size, kKey, 0);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.Size));
}

// One of our kernels by itself (the processor's fastest runs in Unmask).
void UnmaskKernel(benchmark::State& state, TMaskKernel kernel)
{
  KernelBuffer b(state);
  uint32_t key;
  // The key bytes are copied in memory order into the 32-bit value that Run takes.
  std::memcpy(&key, kKey, 4);
  for (auto _ : state) {
    kernel.Run(b.Data, b.Size, key);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.Size));
}

void BeastUnmask(benchmark::State& state)
{
  KernelBuffer b(state);
  websocket::detail::prepared_key key;
  std::memcpy(key.data(), kKey, 4);
  for (auto _ : state) {
    // Beast's own in-place unmasking runs over the same buffer and key bytes.
    websocket::detail::mask_inplace(net::mutable_buffer(b.Data, b.Size), key);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.Size));
}

#if defined(__x86_64__)
// The plain loops: the key repeated across a register, unaligned loads and stores, a byte loop
// for the tail.
void XorSSE2(uint8_t* data, size_t size)
{
  uint32_t k;
  std::memcpy(&k, kKey, 4);
  // On little-endian x86, byte j of each 32-bit lane is kKey[j]. Each 16-byte step begins at a
  // multiple of 4, so the tail loop's kKey[i & 3] continues the same cycle.
  const __m128i key = _mm_set1_epi32(static_cast<int>(k));
  size_t i = 0;
  for (; i + 16 <= size; i += 16) {
    auto* p = reinterpret_cast<__m128i*>(data + i);
    _mm_storeu_si128(p, _mm_xor_si128(_mm_loadu_si128(p), key));
  }
  for (; i < size; ++i) data[i] ^= kKey[i & 3];
}

__attribute__((target("avx2"))) void XorAVX2(uint8_t* data, size_t size)
{
  uint32_t k;
  std::memcpy(&k, kKey, 4);
  const __m256i key = _mm256_set1_epi32(static_cast<int>(k));
  size_t i = 0;
  for (; i + 32 <= size; i += 32) {
    auto* p = reinterpret_cast<__m256i*>(data + i);
    _mm256_storeu_si256(p, _mm256_xor_si256(_mm256_loadu_si256(p), key));
  }
  for (; i < size; ++i) data[i] ^= kKey[i & 3];
}

void XorLoop(benchmark::State& state, void (*loop)(uint8_t*, size_t))
{
  // AVX2 is tested at run time, since only this function is compiled for it. The state loop is
  // still entered, as the library expects, but after SkipWithError it runs no iterations.
  if (loop == XorAVX2 && !__builtin_cpu_supports("avx2")) {
    state.SkipWithError("no AVX2 on this processor");
    for (auto _ : state) {
    }
    return;
  }
  KernelBuffer b(state);
  for (auto _ : state) {
    loop(b.Data, b.Size);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.Size));
}
#endif

void Utf8Check(benchmark::State& state, Kind kind)
{
  const TBytes text = Payload(kind, static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // Every pass checks the whole text, and a failure skips the benchmark.
    if (!rtl::IsValidUtf8(text.data(), text.size())) state.SkipWithError("not valid");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// One of our validators by itself (the processor's fastest runs in Utf8Check).
void Utf8Validator(benchmark::State& state, rtl::Utf8Validator validator, Kind kind)
{
  const TBytes text = Payload(kind, static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    if (!validator.Run(text.data(), text.size())) state.SkipWithError("not valid");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BeastUtf8Check(benchmark::State& state, Kind kind)
{
  const TBytes text = Payload(kind, static_cast<size_t>(state.range(0)));
  websocket::detail::utf8_checker checker;
  for (auto _ : state) {
    // reset clears the state left by the last pass. finish fails a message that ends partway
    // through a character.
    checker.reset();
    if (!checker.write(text.data(), text.size()) || !checker.finish())
      state.SkipWithError("not valid");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// This is a baseline: a plain copy at the same sizes, kept from being optimised away by
// DoNotOptimize and ClobberMemory.
void Memcpy(benchmark::State& state)
{
  const size_t size = static_cast<size_t>(state.range(0));
  TBytes source(size, 'a'), target(size);
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), size);
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// ---------------------------------------------------------------------------------------------
// Registration and ratios

std::string SizeName(size_t size)
{
  // Sizes are shown in whole units, truncated: 65536 gives "64 KiB" and 125 gives "125 B".
  return size >= kMiB   ? std::to_string(size / kMiB) + " MiB"
         : size >= kKiB ? std::to_string(size / kKiB) + " KiB"
                        : std::to_string(size) + " B";
}

// Its one static instance registers every benchmark and ratio before main. Each ratio names runs
// as the library names them, for example "ReadBinary/125" or "WriteText/size:125/masked:0".
struct Registration {
  Registration()
  {
    for (int k = kBinary; k <= kMixed; ++k) {
      const Kind kind = static_cast<Kind>(k);
      const std::string name = std::string("Read") + kKindNames[k];
      auto* ours = benchmark::RegisterBenchmark(name.c_str(), Read, kind);
      auto* beast = benchmark::RegisterBenchmark(("Beast" + name).c_str(), BeastRead, kind);
      for (size_t size : kSizes) {
        ours->Arg(static_cast<int64_t>(size));
        beast->Arg(static_cast<int64_t>(size));
        // A single Arg adds "/" and the number to the name, which is the name the ratio refers to.
        const std::string arg = "/" + std::to_string(size);
        bench::AddRatio("read " + SizeName(size) + " " + kKindNames[k] + ", ours / Beast",
                        name + arg, "Beast" + name + arg);
      }
    }
    auto* write = benchmark::RegisterBenchmark("WriteText", Write)->ArgNames({"size", "masked"});
    auto* beastWrite =
        benchmark::RegisterBenchmark("BeastWriteText", BeastWrite)->ArgNames({"size", "masked"});
    // Each size is registered unmasked, then masked.
    for (int masked = 0; masked <= 1; ++masked) {
      for (size_t size : kSizes) {
        write->Args({static_cast<int64_t>(size), masked});
        beastWrite->Args({static_cast<int64_t>(size), masked});
        const std::string arg =
            "/size:" + std::to_string(size) + "/masked:" + std::to_string(masked);
        bench::AddRatio(
            "write " + SizeName(size) + (masked ? " masked" : " unmasked") + " text, ours / Beast",
            "WriteText" + arg, "BeastWriteText" + arg);
      }
    }

    // Kernels: 64 KiB (in the first caches) and 1 MiB, aligned and one byte past alignment.
    const std::vector<std::vector<int64_t>> kernelArgs = {
        {64 * kKiB, 1}, {64 * kKiB, 0}, {kMiB, 1}, {kMiB, 0}};
    auto* unmask = benchmark::RegisterBenchmark("Unmask", Unmask);
    auto* beastUnmask = benchmark::RegisterBenchmark("BeastUnmask", BeastUnmask);
#if defined(__x86_64__)
    auto* sse2 = benchmark::RegisterBenchmark("XorSSE2", XorLoop, XorSSE2);
    auto* avx2 = benchmark::RegisterBenchmark("XorAVX2", XorLoop, XorAVX2);
#endif
    // Every argument pair is registered on each unmasking benchmark, under names built the same
    // way, so the ratios can find them.
    for (const auto& a : kernelArgs) {
      const std::string arg = "/size:" + std::to_string(a[0]) + "/offset:" + std::to_string(a[1]);
      const std::string what =
          SizeName(static_cast<size_t>(a[0])) + (a[1] ? " misaligned" : " aligned");
      for (auto* b : {unmask, beastUnmask}) b->ArgNames({"size", "offset"})->Args(a);
#if defined(__x86_64__)
      for (auto* b : {sse2, avx2}) b->ArgNames({"size", "offset"})->Args(a);
      bench::AddRatio("unmask " + what + ", ours / SSE2 loop", "Unmask" + arg, "XorSSE2" + arg);
      bench::AddRatio("unmask " + what + ", ours / AVX2 loop", "Unmask" + arg, "XorAVX2" + arg);
      bench::AddRatio("unmask " + what + ", Beast / SSE2 loop", "BeastUnmask" + arg,
                      "XorSSE2" + arg);
#endif
      bench::AddRatio("unmask " + what + ", ours / Beast", "Unmask" + arg, "BeastUnmask" + arg);
    }
    // Each of our kernels alone at 1 MiB, against the SSE2 loop: what a processor without the
    // faster ones gets.
    for (const TMaskKernel& kernel : MaskKernels()) {
      // Each kernel runs only at 1 MiB aligned, and is compared against the SSE2 loop where it
      // exists.
      const std::string name = std::string("UnmaskKernel") + kernel.Name;
      benchmark::RegisterBenchmark(name.c_str(), UnmaskKernel, kernel)
          ->ArgNames({"size", "offset"})
          ->Args({kMiB, 0});
#if defined(__x86_64__)
      const std::string arg = "/size:" + std::to_string(kMiB) + "/offset:0";
      bench::AddRatio(
          "unmask 1 MiB aligned, our " + std::string(kernel.Name) + " kernel / SSE2 loop",
          name + arg, "XorSSE2" + arg);
#endif
    }
    // Each validator runs at 1 MiB on ASCII and multibyte text only, and adds no ratio.
    for (const rtl::Utf8Validator& validator : rtl::Utf8Validators()) {
      const std::string name = std::string("Utf8Validator") + validator.Name;
      for (int k = kAscii; k <= kMultibyte; ++k) {
        const std::string full = name + kKindNames[k];
        benchmark::RegisterBenchmark(full.c_str(), Utf8Validator, validator, static_cast<Kind>(k))
            ->Arg(kMiB);
      }
    }
    for (int k = kAscii; k <= kMixed; ++k) {
      const Kind kind = static_cast<Kind>(k);
      const std::string name = std::string("Utf8Check") + kKindNames[k];
      benchmark::RegisterBenchmark(name.c_str(), Utf8Check, kind)->Arg(64 * kKiB)->Arg(kMiB);
      benchmark::RegisterBenchmark(("Beast" + name).c_str(), BeastUtf8Check, kind)
          ->Arg(64 * kKiB)
          ->Arg(kMiB);
      for (size_t size : {64 * kKiB, kMiB}) {
        const std::string arg = "/" + std::to_string(size);
        bench::AddRatio("UTF-8 check " + SizeName(size) + " " + kKindNames[k] + ", ours / Beast",
                        name + arg, "Beast" + name + arg);
        // The other kinds are also compared with our ASCII check at the same size.
        if (kind != kAscii)
          bench::AddRatio(
              "UTF-8 check " + SizeName(size) + " " + kKindNames[k] + ", ours / our ASCII",
              name + arg, std::string("Utf8CheckAsciiText") + arg);
      }
    }
    // Memcpy adds no ratio; its figures stand beside the others in the output.
    benchmark::RegisterBenchmark("Memcpy", Memcpy)->Arg(64 * kKiB)->Arg(kMiB);
  }
} registration;

}  // namespace
}  // namespace ferrowire
