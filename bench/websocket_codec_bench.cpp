// The RFC 6455 frame codec: reading a masked 1 MiB binary message and a 1 MiB text message
// (with its UTF-8 check), writing 1 KiB text frames, and the unmasking and UTF-8 kernels alone,
// each in bytes per second next to memcpy of a buffer of the same size in the same run.
//
// The connection reads from and writes to plain memory (no I/O handler), so the figures are
// the codec's own: header steps, payload copy, unmasking, UTF-8 check, delivery.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "lib/foundation/vxrWebSocket_Classes_Indy.h"
#include "platform/rtl/Text.h"
#include "tests/support/WSFrames.h"

namespace ferrowire {
namespace {

constexpr size_t kMiB = 1024 * 1024;

class MemoryConnection : public TvxrWSConnection_Base_Indy {
 public:
  MemoryConnection()
  {
    SetTransport(trpRFC6455);
    Enabled = true;
    MaxMessageSize = 16 * kMiB;
  }

  void SetInput(const TBytes& input)
  {
    In_ = &input;
    Pos_ = 0;
  }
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
    const size_t n = std::min(static_cast<size_t>(aCount), In_->size() - Pos_);
    aBytes.insert(aBytes.end(), In_->begin() + static_cast<ptrdiff_t>(Pos_),
                  In_->begin() + static_cast<ptrdiff_t>(Pos_ + n));
    Pos_ += n;
  }
  void DoWriteBytes(const TBytes& aBytes) override { Written += aBytes.size(); }
  void DoWriteString(const std::string&) override {}
  void DoWriteBufferOpen() override {}
  void DoWriteBufferFlush() override {}
  void DoWriteBufferClose() override {}
  bool HasConnection() override { return true; }
  void DisconnectPeer(bool) override { SetDisconnected(true); }
  void ClearReadBuffer() override {}

  size_t Written = 0;

 private:
  const TBytes* In_ = nullptr;
  size_t Pos_ = 0;
};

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
BENCHMARK(Memcpy)->Arg(1024)->Arg(kMiB);

void ReadMessage(benchmark::State& state, uint8_t opcode, bool masked)
{
  TBytes payload(kMiB);
  for (size_t i = 0; i < payload.size(); ++i)
    payload[i] = static_cast<uint8_t>(opcode == 1 ? 'a' + i % 26 : i);
  const TBytes frame = testing::EncodeFrame(opcode, payload, true, masked);
  MemoryConnection conn;
  size_t delivered = 0;
  conn.OnMessage = [&](TvxrWSConnection*, const std::string& t) { delivered += t.size(); };
  conn.OnBinary = [&](TvxrWSConnection*, rtl::MemoryStream& d) { delivered += d.Bytes().size(); };
  for (auto _ : state) {
    conn.SetInput(frame);
    while (conn.InputLeft()) conn.DoReadFrame(masked);
  }
  if (delivered != state.iterations() * kMiB) state.SkipWithError("message not delivered");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}
BENCHMARK_CAPTURE(ReadMessage, MaskedBinary1MiB, 2, true);
BENCHMARK_CAPTURE(ReadMessage, MaskedText1MiB, 1, true);
BENCHMARK_CAPTURE(ReadMessage, UnmaskedText1MiB, 1, false);

void Unmask(benchmark::State& state)
{
  TBytes data(kMiB, 'x');
  const uint8_t key[4] = {1, 2, 3, 4};
  for (auto _ : state) {
    MaskPayload(data.data(), data.size(), key, 0);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}
BENCHMARK(Unmask);

void Utf8CheckAscii(benchmark::State& state)
{
  const std::string text(kMiB, 'a');
  for (auto _ : state) benchmark::DoNotOptimize(rtl::IsValidUtf8(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}
BENCHMARK(Utf8CheckAscii);

void WriteText1KiB(benchmark::State& state)
{
  MemoryConnection conn;
  conn.Masked = state.range(0) != 0;
  const std::string text(1024, 't');
  for (auto _ : state) conn.WriteData(text);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(WriteText1KiB)->ArgName("masked")->Arg(0)->Arg(1);

}  // namespace
}  // namespace ferrowire
