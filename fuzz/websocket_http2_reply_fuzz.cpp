// The WebSocket client's reading of an HTTP/2 server over a transport that agreed on "h2": the
// server's SETTINGS, the reply to the extended CONNECT and what follows it (connection frames,
// WebSocket frames in DATA), fed in chunks whose size the first octet picks. Protocol faults end
// in an Exception; anything else escaping, a crash, a sanitizer report, or octets written that
// are not whole frames is a finding.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "lib/endpoints/vxrWebSocket_Client.h"
#include "platform/net/MemoryIOHandler.h"

namespace {

using namespace ferrowire;

class H2Memory : public net::MemoryIOHandler {
 public:
  std::string ALPNProtocol() const override { return "h2"; }
};

void Check(bool condition)
{
  if (!condition) __builtin_trap();
}

// The client writes the preface, then only whole frames.
void CheckWholeFrames(const TBytes& written)
{
  constexpr size_t preface = 24;
  Check(written.size() >= preface);
  size_t at = preface;
  while (at < written.size()) {
    Check(written.size() - at >= 9);
    const size_t length =
        (size_t{written[at]} << 16) | (size_t{written[at + 1]} << 8) | written[at + 2];
    at += 9;
    Check(written.size() - at >= length);
    at += length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size < 1) return 0;
  const size_t chunk = size_t{data[0]} + 1;
  auto io = std::make_shared<H2Memory>();
  auto connection = std::make_shared<TvxrWSConnectionClient>();
  connection->Host = "fuzz.test";
  connection->Port = 443;
  connection->SetTransport(trpRFC8441);
  connection->ReadTimeOut = 1;
  connection->HTTP2SendTimeout = 0;
  connection->MaxMessageSize = 1 << 20;
  try {
    connection->DoInitialize(io);
    io->FeedInChunks(TBytes(data + 1, data + size), chunk);
    for (int calls = 0; calls < 10000 && (io->PendingChunks() > 0 || !io->InputIsEmpty());
         ++calls) {
      connection->DoReadData(false);
      if (connection->GetDisconnected()) break;
    }
  } catch (const Exception&) {
  }
  CheckWholeFrames(io->Written());
  return 0;
}
