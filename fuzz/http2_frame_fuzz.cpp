// Every HTTP/2 frame class's payload reader on arbitrary payloads. The first octets pick the
// frame type, its flags, the role, the stream identifier and, for HEADERS and PUSH_PROMISE,
// where the header block is cut into a CONTINUATION part; the rest is the payload. Protocol faults
// end in TvxrHTTP2Exception (PING's length check in a plain Exception); anything else escaping, a
// crash or a sanitizer report is a finding. A control frame that reads is written again and must
// read back to the same fields.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "lib/foundation/vxrHTTP2_Classes.h"

namespace {

using namespace ferrowire;

void Check(bool condition)
{
  if (!condition) __builtin_trap();
}

// Writes the frame and reads the single frame written into a fresh object of its class.
std::unique_ptr<TvxrHTTP2_Frame_Base> WriteAndReadBack(TvxrHTTP2_Frame_Base& frame)
{
  TBytes written;
  frame.OnWriteBytes = [&written](void*, const TBytes& bytes) {
    written.insert(written.end(), bytes.begin(), bytes.end());
  };
  frame.WriteBytes();
  Check(written.size() >= HTTP2FrameHeaderSize);
  const uint32_t length = ReadBigEndian(written, 3, 0);
  Check(written.size() == HTTP2FrameHeaderSize + length);
  Check(written[3] == frame.FrameType());
  auto back = NewHTTP2Frame(frame.FrameType(), h2frClientRead);
  back->ReadFlags(written[4]);
  back->StreamIdentifier = static_cast<int32_t>(ReadBigEndian(written, 4, 5));
  back->ReadPayload(std::span<const uint8_t>(written).subspan(HTTP2FrameHeaderSize));
  return back;
}

bool IsAscii(const std::string& text)
{
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

void RoundTrip(TvxrHTTP2_Frame_Base& frame)
{
  switch (frame.FrameType()) {
    case h2ftSETTINGS: {
      auto& a = dynamic_cast<TvxrHTTP2_Frame_Settings&>(frame);
      auto back = WriteAndReadBack(a);
      auto& b = dynamic_cast<TvxrHTTP2_Frame_Settings&>(*back);
      Check(a.ACK == b.ACK);
      if (!a.ACK) {
        Check(a.HeaderTableSize == b.HeaderTableSize && a.EnablePush == b.EnablePush &&
              a.MaxConcurrentStreams == b.MaxConcurrentStreams &&
              a.InitialWindowSize == b.InitialWindowSize && a.MaxFrameSize == b.MaxFrameSize &&
              a.MaxHeaderListSize == b.MaxHeaderListSize &&
              a.EnableConnectProtocol == b.EnableConnectProtocol);
      }
      break;
    }
    case h2ftPING: {
      auto& a = dynamic_cast<TvxrHTTP2_Frame_Ping&>(frame);
      auto back = WriteAndReadBack(a);
      auto& b = dynamic_cast<TvxrHTTP2_Frame_Ping&>(*back);
      Check(a.ACK == b.ACK && a.PayLoad == b.PayLoad);
      break;
    }
    case h2ftGOAWAY: {
      auto& a = dynamic_cast<TvxrHTTP2_Frame_GoAway&>(frame);
      if (a.AdditionalDebugData.size() > 16000) break;  // cut to one frame when written
      auto back = WriteAndReadBack(a);
      auto& b = dynamic_cast<TvxrHTTP2_Frame_GoAway&>(*back);
      Check(a.LastStreamid == b.LastStreamid && a.ErrorCode == b.ErrorCode);
      if (IsAscii(a.AdditionalDebugData)) Check(a.AdditionalDebugData == b.AdditionalDebugData);
      break;
    }
    case h2ftRST_STREAM: {
      auto& a = dynamic_cast<TvxrHTTP2_Frame_RSTStream&>(frame);
      auto back = WriteAndReadBack(a);
      Check(a.ErrorCode == dynamic_cast<TvxrHTTP2_Frame_RSTStream&>(*back).ErrorCode);
      Check(a.StreamIdentifier == back->StreamIdentifier);
      break;
    }
    case h2ftWINDOW_UPDATE: {
      auto& a = dynamic_cast<TvxrHTTP2_Frame_WindowUpdate&>(frame);
      auto back = WriteAndReadBack(a);
      Check(a.WindowSizeIncrement ==
            dynamic_cast<TvxrHTTP2_Frame_WindowUpdate&>(*back).WindowSizeIncrement);
      break;
    }
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size < 7) return 0;
  const auto type = static_cast<Th2FrameType>(data[0] % 10);
  const uint8_t flags = data[1];
  const auto role = static_cast<Th2FrameRole>(data[2] & 3);
  const int32_t stream = static_cast<int32_t>(ReadBigEndian({data + 3, 4}, 4, 0) & 0x7FFFFFFF);
  const std::vector<uint8_t> payload(data + 7, data + size);

  TvxrHTTP2_HPACK hpack;
  hpack.MaxHeaderListSize = 65536;
  TvxrHTTP2_StreamIdentifierCounter counter(role);
  auto frame = NewHTTP2Frame(type, role, &hpack, &counter);
  frame->ReadFlags(flags);
  frame->StreamIdentifier = stream;
  frame->FrameLength = static_cast<int32_t>(payload.size());
  try {
    auto* block = dynamic_cast<TvxrHTTP2_Frame_HPACK_Base*>(frame.get());
    if (block && (data[2] & 0x80)) {
      // The payload's last octets as the CONTINUATION part of the block.
      const size_t cut = payload.size() - std::min<size_t>(payload.size(), (data[2] >> 2) & 0x1F);
      const std::span<const uint8_t> all(payload);
      block->ReadPayload(all.first(cut), all.subspan(cut));
    } else {
      frame->ReadPayload(payload);
    }
  } catch (const TvxrHTTP2Exception&) {
    return 0;
  } catch (const Exception&) {
    Check(type == h2ftPING);  // its own length check is a plain error
    return 0;
  }
  RoundTrip(*frame);
  return 0;
}
