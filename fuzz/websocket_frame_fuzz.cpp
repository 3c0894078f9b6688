// The RFC 6455 frame reader on arbitrary bytes. The first byte picks the connection's settings
// (server or client side, delivery mode of fragments, permessage-deflate negotiated, small
// read steps); the rest is read as frames. Every message received is written back, so the
// writers, the compressor and the decompressor run too. Protocol faults end in
// TvxrWSException; anything else escaping, a crash or a sanitizer report is a finding.

#include <cstddef>
#include <cstdint>
#include <string>

#include "lib/foundation/vxrWebSocket_Classes_Indy.h"

namespace {

using namespace ferrowire;

class FuzzConnection : public TvxrWSConnection_Base_Indy {
 public:
  FuzzConnection(const uint8_t* data, size_t size) : Data_(data), Size_(size)
  {
    SetTransport(trpRFC6455);
    Enabled = true;
  }

  bool InputLeft() const { return Pos_ < Size_; }

  std::string GetURL() override { return "/"; }
  bool GetActive() override { return true; }
  std::string GetIP() override { return {}; }
  std::string GetLocalIP() override { return {}; }
  int32_t GetLocalPort() override { return 0; }
  int32_t GetPort() override { return 0; }
  TwsIPVersion GetIPVersion() override { return ipV4; }
  int64_t GetReadAvailable() override { return static_cast<int64_t>(Size_ - Pos_); }
  void DoReadBytes(TBytes& aBytes, int64_t aCount) override
  {
    size_t n = Size_ - Pos_;
    if (aCount >= 0 && static_cast<uint64_t>(aCount) < n) n = static_cast<size_t>(aCount);
    aBytes.insert(aBytes.end(), Data_ + Pos_, Data_ + Pos_ + n);
    Pos_ += n;
  }
  void DoWriteBytes(const TBytes& aBytes) override { Written_ += aBytes.size(); }
  void DoWriteString(const std::string&) override {}
  void DoWriteBufferOpen() override {}
  void DoWriteBufferFlush() override {}
  void DoWriteBufferClose() override {}
  bool HasConnection() override { return true; }
  void DisconnectPeer(bool) override { SetDisconnected(true); }
  void ClearReadBuffer() override { Pos_ = Size_; }

 private:
  const uint8_t* Data_;
  size_t Size_;
  size_t Pos_ = 0;
  size_t Written_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  FuzzConnection conn(data + 1, size - 1);
  const bool maskRequired = (flags & 0x01) != 0;
  conn.Masked = !maskRequired;
  conn.FragmentedMessages = static_cast<TwsFragmentedMessages>(((flags >> 1) & 0x03) % 3);
  conn.RaiseDisconnectExceptions = (flags & 0x20) == 0;
  conn.ValidateUTF8 = (flags & 0x40) != 0;
  conn.ReadBufferSize = (flags & 0x80) != 0 ? 3 : 16384;
  conn.MaxMessageSize = 1 << 16;
  if ((flags & 0x08) != 0) {
    conn.Extensions.SetMode(maskRequired ? appServer : appClient);
    conn.Extensions.PerMessage_Deflate().Enabled = true;
    conn.Extensions.SetMaxDecompressedSize(1 << 16);
    conn.Extensions.DecodeExtensions((flags & 0x10) != 0
                                         ? "permessage-deflate; client_no_context_takeover; "
                                           "server_no_context_takeover"
                                         : "permessage-deflate");
  }
  conn.OnMessage = [](TvxrWSConnection* c, const std::string& text) { c->WriteData(text); };
  conn.OnBinary = [](TvxrWSConnection* c, rtl::MemoryStream& stream) { c->WriteData(stream, 7); };
  try {
    while (conn.InputLeft() && !conn.GetDisconnected()) conn.DoReadFrame(maskRequired);
  } catch (const TvxrWSException&) {
  }
  return 0;
}
