// The HTTP/2 framer in the server's reading role on arbitrary octets, the way the connection
// layer drives it once the server has taken the client preface: the input is fed in chunks; a
// stream error is answered and reading goes on, a connection error ends the run. Each reported
// request is answered at once (the stream ends locally) and some are reset, so records come
// and go. The first octets pick small limits (concurrent streams, header block size, body
// bound), the chunk size and whether POST bodies go to a stream; the bodies held in memory
// together are bounded too. Afterwards the receive window must be within its bounds, the open
// streams within the limit plus the one being refused, what the bodies hold as last told and
// within the bound, and what the framer wrote a sequence of whole frames.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "lib/foundation/vxrHTTP2_Frame.h"
#include "platform/rtl/Streams.h"

namespace {

using namespace ferrowire;

void Check(bool condition)
{
  if (!condition) __builtin_trap();
}

// Whether bytes is a sequence of whole frames within maxPayload each.
bool WholeFrames(const TBytes& bytes, size_t maxPayload)
{
  size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < HTTP2FrameHeaderSize) return false;
    const size_t length = ReadBigEndian(bytes, 3, at);
    if (length > maxPayload) return false;
    at += HTTP2FrameHeaderSize + length;
  }
  return at == bytes.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size < 4) return 0;
  const uint8_t options = data[0];
  const size_t chunk = 1 + data[1] % 64;
  const uint32_t concurrent = 1 + data[2] % 4;
  const uint8_t resetEvery = data[3] % 4;
  const std::span<const uint8_t> input(data + 4, size - 4);

  TvxrHTTP2_Frame framer(h2frServerRead);
  framer.MaxConcurrentStreams = concurrent;
  framer.MaxHeaderBlockSize = (options & 1) ? 256 : 65536;
  framer.MaxBodySize = (options & 2) ? 100 : 1 << 20;
  framer.FragmentedData = (options & 4) ? h2fdAll : h2fdOnlyBuffer;
  framer.HPACK().MaxHeaderListSize = 65536;

  TBytes written;
  framer.OnWriteBytes = [&written](void*, const TBytes& bytes) {
    written.insert(written.end(), bytes.begin(), bytes.end());
  };
  framer.OnReadCreatePostStream = [](TvxrHTTP2_Frame*, const TvxrHTTP2DecodedHeaders&,
                                     rtl::Stream*& stream) { stream = new rtl::MemoryStream(); };
  int reported = 0;
  auto answer = [&framer, &reported, resetEvery](TvxrHTTP2_Frame*, TvxrHTTP2_StreamResponse& s) {
    ++reported;
    framer.StreamEndedLocally(s.StreamIdentifier, resetEvery != 0 && reported % resetEvery == 0);
  };
  framer.OnReadStreamResponse = answer;
  framer.OnReadStreamBodyTooLarge = answer;
  const int64_t bodiesBound = (options & 8) ? 300 : 1 << 20;
  int64_t bodiesTold = 0;
  framer.OnHoldBodies = [&bodiesTold, bodiesBound](int64_t total) {
    Check(total >= 0);
    if (total > bodiesBound) return false;
    bodiesTold = total;
    return true;
  };

  bool ended = false;
  for (size_t at = 0; at < input.size() && !ended; at += chunk) {
    std::span<const uint8_t> part = input.subspan(at, std::min(chunk, input.size() - at));
    for (;;) {
      try {
        framer.ReadBytes(part);
        break;
      } catch (const TvxrHTTP2Exception& e) {
        if (e.ErrorResponse == h2errGO_AWAY) {
          ended = true;
          break;
        }
        part = {};
      }
    }
  }

  Check(framer.ReadWindowSize() >= 0 && framer.ReadWindowSize() <= HTTP2MaxWindowSize);
  Check(framer.Streams().ConcurrentStreams(h2frServerRead) <= static_cast<int>(concurrent) + 1);
  Check(framer.LastProcessedStream() <= framer.LastStreamIdentifierRecv());
  Check(framer.BodiesHeld() == bodiesTold && bodiesTold <= bodiesBound);
  Check(WholeFrames(written, 16384));
  return 0;
}
