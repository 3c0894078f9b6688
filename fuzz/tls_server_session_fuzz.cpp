// A TLS server session fed what a peer sends: the input is cut into chunks (the first byte
// chooses their sizes) and each chunk is handed to the session's asynchronous receive, as the
// completion-port engine hands it received blocks; once a handshake completes, a reply goes out
// through the asynchronous send. Whatever comes, the session answers with counts and output,
// never more plaintext than ciphertext fed.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "fuzz/FuzzServerContext.h"
#include "lib/transport/vxrIdSSLOpenSSL.h"

namespace {

using namespace ferrowire;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static const std::shared_ptr<TIdSSLContext> context = fuzzing::MakeServerContext();
  if (size == 0) return 0;
  const size_t step = 1 + data[0] % 64;
  ++data;
  --size;
  TIdSSLSocket session(nullptr);
  session.Asynchronous = true;
  session.SetSSLContext(context);
  session.OnALPNSelect = [](void*, const rtl::StringList& offered, std::string& chosen) {
    if (offered.Count() > 0) chosen = offered[offered.Count() - 1];
  };
  size_t sent = 0;
  session.OnSSLAsyncSend = [&sent](void*, const TBytes& buffer) { sent += buffer.size(); };
  session.Accept();
  size_t fed = 0;
  size_t plain = 0;
  bool replied = false;
  for (size_t at = 0; at < size; at += step) {
    const size_t n = std::min(step, size - at);
    TBytes block(data + at, data + at + n);
    fed += n;
    const int got = session.Recv(block);
    if (got < 0) break;
    if (static_cast<size_t>(got) != block.size()) std::abort();
    plain += static_cast<size_t>(got);
    if (plain > fed) std::abort();
    if (session.HandshakeComplete() && !replied) {
      replied = true;
      const uint8_t reply[] = "reply";
      if (session.Send(reply, 0, sizeof(reply)) != static_cast<int>(sizeof(reply))) std::abort();
    }
  }
  session.Shutdown();
  return 0;
}
