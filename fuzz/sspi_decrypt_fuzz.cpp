// The system provider's record decryption fed what a server sends after a completed handshake:
// a client context is made against an OpenSSL server in memory, then the input is cut into
// pieces (the first byte chooses their size, and whether a genuine record comes first) and
// handed to DecryptMessage the way the engine does: incomplete bytes kept, extra bytes moved to
// the front. Whatever comes, the buffers handed back lie within what was given and no more
// plaintext comes out than ciphertext went in.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/FuzzServerContext.h"
#include "lib/transport/vxrIdSSLOpenSSL.h"
#include "lib/transport/sspi/Sspi.h"

namespace {

using namespace ferrowire;
using namespace ferrowire::sspi;

// One context call; the token it made.
SECURITY_STATUS Call(const SecurityFunctionTableW& f, CredHandle& cred, CtxtHandle& ctx, bool first,
                     std::vector<uint8_t>& pending, std::vector<uint8_t>& token)
{
  SecBuffer in[2];
  in[0] = {static_cast<uint32_t>(pending.size()), SECBUFFER_TOKEN, pending.data()};
  in[1] = {};
  SecBufferDesc inDesc{0, 2, in};
  SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
  SecBufferDesc outDesc{0, 1, &out};
  uint32_t attributes = 0;
  const SECURITY_STATUS status = f.InitializeSecurityContextW(
      &cred, first ? nullptr : &ctx, u"fuzz.ferrowire.test", 0xC11C, 0, SECURITY_NATIVE_DREP,
      first ? nullptr : &inDesc, 0, first ? &ctx : nullptr, &outDesc, &attributes, nullptr);
  const auto* p = static_cast<const uint8_t*>(out.pvBuffer);
  token.assign(p, p + out.cbBuffer);
  if (out.pvBuffer != nullptr) f.FreeContextBuffer(out.pvBuffer);
  if (in[1].BufferType == SECBUFFER_EXTRA) {
    pending.erase(pending.begin(), pending.end() - in[1].cbBuffer);
  } else if (status != SEC_E_INCOMPLETE_MESSAGE) {
    pending.clear();
  }
  return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static const std::shared_ptr<TIdSSLContext> context = fuzzing::MakeServerContext();
  static const SecurityFunctionTableW* f = InitSecurityInterfaceW();
  if (f == nullptr) std::abort();
  if (size == 0) return 0;
  const size_t step = 1 + (data[0] & 0x7F) % 64;
  const bool genuineFirst = (data[0] & 0x80) != 0;
  ++data;
  --size;

  TIdSSLSocket server(nullptr);
  server.SetSSLContext(context);
  server.Accept();
  SCHANNEL_CRED description;
  description.dwVersion = SCHANNEL_CRED_VERSION;
  description.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
  CredHandle cred;
  CtxtHandle ctx;
  if (f->AcquireCredentialsHandleW(nullptr, UnifiedProviderName, SECPKG_CRED_OUTBOUND, nullptr,
                                   &description, nullptr, nullptr, &cred, nullptr) != SEC_E_OK) {
    std::abort();
  }
  std::vector<uint8_t> pending;
  std::vector<uint8_t> token;
  SECURITY_STATUS status = Call(*f, cred, ctx, true, pending, token);
  for (int round = 0; round < 20 && status == SEC_I_CONTINUE_NEEDED; ++round) {
    server.Recv(token);
    const TBytes reply = server.TakeOutput();
    pending.insert(pending.end(), reply.begin(), reply.end());
    status = Call(*f, cred, ctx, false, pending, token);
  }
  if (status != SEC_E_OK) std::abort();
  server.Recv(token);

  std::vector<uint8_t> wire = pending;
  if (genuineFirst) {
    const char hello[] = "genuine";
    server.Send(reinterpret_cast<const uint8_t*>(hello), 0, sizeof hello);
    const TBytes record = server.TakeOutput();
    wire.insert(wire.end(), record.begin(), record.end());
  }
  wire.insert(wire.end(), data, data + size);

  std::vector<uint8_t> buffer;
  size_t given = 0;
  size_t plain = 0;
  bool failed = false;
  while (!failed && given < wire.size()) {
    const size_t n = std::min(step, wire.size() - given);
    buffer.insert(buffer.end(), wire.begin() + given, wire.begin() + given + n);
    given += n;
    while (!buffer.empty()) {
      SecBuffer b[4];
      b[0] = {static_cast<uint32_t>(buffer.size()), SECBUFFER_DATA, buffer.data()};
      SecBufferDesc desc{0, 4, b};
      const SECURITY_STATUS s = f->DecryptMessage(&ctx, &desc, 0, nullptr);
      if (s == SEC_E_INCOMPLETE_MESSAGE) break;
      if (s != SEC_E_OK && s != SEC_I_RENEGOTIATE) {
        failed = true;
        break;
      }
      std::vector<uint8_t> extra;
      for (int i = 1; i < 4; ++i) {
        const auto* p = static_cast<const uint8_t*>(b[i].pvBuffer);
        if (b[i].cbBuffer == 0) continue;
        if (b[i].BufferType == SECBUFFER_EXTRA) {
          if (p < buffer.data() || p + b[i].cbBuffer > buffer.data() + buffer.size()) std::abort();
          extra.assign(p, p + b[i].cbBuffer);
        }
        if (b[i].BufferType == SECBUFFER_DATA) plain += b[i].cbBuffer;
      }
      if (extra.size() >= buffer.size()) break;  // nothing consumed
      buffer.swap(extra);
    }
  }
  if (plain > wire.size()) std::abort();
  f->DeleteSecurityContext(&ctx);
  f->FreeCredentialsHandle(&cred);
  return 0;
}
