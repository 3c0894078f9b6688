#pragma once
// Helpers of the system-provider tests: a provider client context joined in memory to an OpenSSL
// server session (TIdSSLSocket), and the store folders of a test (a temporary root the provider
// reads instead of the default folders).

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/transport/vxrIdSSLOpenSSL.h"
#include "lib/transport/sspi/Sspi.h"
#include "tests/net/NetTestSupport.h"
#include "tests/transport/TLSTestSupport.h"

namespace ferrowire::testing {

// The store folders of one test; the provider reads them while the object lives.
class TestCertStores {
 public:
  TestCertStores() { sspi::SetCertStoreRoot(Folder_.Path().string()); }
  ~TestCertStores() { sspi::SetCertStoreRoot(""); }
  TestCertStores(const TestCertStores&) = delete;
  TestCertStores& operator=(const TestCertStores&) = delete;

  // Writes a file into a store (location CERT_SYSTEM_STORE_CURRENT_USER or _LOCAL_MACHINE).
  void Add(uint32_t location, const std::string& store, const std::string& file,
           const std::string& content) const
  {
    const std::filesystem::path folder = sspi::CertStoreFolder(location, store);
    std::filesystem::create_directories(folder);
    std::ofstream(folder / file, std::ios::binary) << content;
  }
  void AddCurrentUser(const std::string& store, const std::string& file,
                      const std::string& content) const
  {
    Add(sspi::CERT_SYSTEM_STORE_CURRENT_USER, store, file, content);
  }
  // The test root trusted by the current user.
  void TrustTestRoot() const
  {
    AddCurrentUser("Root", "root.pem", ReadTextFile(TLSCertificates::Get().Root()));
  }
  // The test leaf with its key and issuer in the current user's MY store.
  void AddTestClientCertificate() const
  {
    const TLSCertificates& certs = TLSCertificates::Get();
    AddCurrentUser("MY", "leaf.pem",
                   ReadTextFile(certs.Leaf()) + ReadTextFile(certs.Key()) +
                       ReadTextFile(certs.Intermediate()));
  }

 private:
  net::testing::TempFolder Folder_;
};

// A provider client context and an OpenSSL server session joined in memory.
class ProviderMemoryPair {
 public:
  explicit ProviderMemoryPair(uint32_t protocols = 0, const std::vector<uint8_t>& alpnInput = {})
      : F(sspi::InitSecurityInterfaceW())
  {
    Server.SetSSLContext(MakeTestContext(ServerOptions(), sslCtxServer, {"h2"}));
    Server.Accept();
    sspi::SCHANNEL_CRED cred;
    cred.dwVersion = sspi::SCHANNEL_CRED_VERSION;
    cred.grbitEnabledProtocols = protocols;
    cred.dwFlags = sspi::SCH_CRED_MANUAL_CRED_VALIDATION | sspi::SCH_CRED_NO_DEFAULT_CREDS;
    Status =
        F->AcquireCredentialsHandleW(nullptr, sspi::UnifiedProviderName, sspi::SECPKG_CRED_OUTBOUND,
                                     nullptr, &cred, nullptr, nullptr, &Cred, nullptr);
    if (Status != sspi::SEC_E_OK) return;
    sspi::SecBuffer alpn{static_cast<uint32_t>(alpnInput.size()),
                         sspi::SECBUFFER_APPLICATION_PROTOCOLS,
                         const_cast<uint8_t*>(alpnInput.data())};
    sspi::SecBufferDesc in{0, alpnInput.empty() ? 0u : 1u, &alpn};
    TBytes token;
    Status = Call(nullptr, &in, token);
    Pending.clear();
    // Tokens both ways until the client context is complete.
    for (int round = 0; round < 20 && Status == sspi::SEC_I_CONTINUE_NEEDED; ++round) {
      Server.Recv(token);
      TBytes reply = Server.TakeOutput();
      Pending.insert(Pending.end(), reply.begin(), reply.end());
      Status = Step(token);
    }
    if (Status == sspi::SEC_E_OK && !token.empty()) {
      Server.Recv(token);
      ServerGot.insert(ServerGot.end(), token.begin(), token.end());
    }
  }
  ~ProviderMemoryPair()
  {
    if (Ctx.Lower != 0) F->DeleteSecurityContext(&Ctx);
    if (Cred.Lower != 0) F->FreeCredentialsHandle(&Cred);
  }
  ProviderMemoryPair(const ProviderMemoryPair&) = delete;
  ProviderMemoryPair& operator=(const ProviderMemoryPair&) = delete;

  bool Ready() const { return Status == sspi::SEC_E_OK; }

  // Ciphertext of plaintext from the server (its records).
  TBytes ServerSends(const std::string& text)
  {
    Server.Send(reinterpret_cast<const uint8_t*>(text.data()), 0, text.size());
    return Server.TakeOutput();
  }

  const sspi::SecurityFunctionTableW* F;
  sspi::CredHandle Cred;
  sspi::CtxtHandle Ctx;
  TIdSSLSocket Server{nullptr};
  sspi::SECURITY_STATUS Status = sspi::SEC_E_INTERNAL_ERROR;
  TBytes Pending;    // server bytes the client has not consumed
  TBytes ServerGot;  // what the server deciphered during the handshake

 private:
  // One context call over Pending; keeps what came back as extra.
  sspi::SECURITY_STATUS Step(TBytes& token)
  {
    sspi::SecBuffer in[2];
    in[0] = {static_cast<uint32_t>(Pending.size()), sspi::SECBUFFER_TOKEN, Pending.data()};
    in[1] = {};
    sspi::SecBufferDesc inDesc{0, 2, in};
    const sspi::SECURITY_STATUS status = Call(&Ctx, &inDesc, token);
    if (in[1].BufferType == sspi::SECBUFFER_EXTRA) {
      Pending.erase(Pending.begin(), Pending.end() - in[1].cbBuffer);
    } else if (status != sspi::SEC_E_INCOMPLETE_MESSAGE) {
      Pending.clear();
    }
    return status;
  }
  sspi::SECURITY_STATUS Call(sspi::CtxtHandle* context, sspi::SecBufferDesc* in, TBytes& token)
  {
    sspi::SecBuffer out{0, sspi::SECBUFFER_TOKEN, nullptr};
    sspi::SecBufferDesc outDesc{0, 1, &out};
    uint32_t attributes = 0;
    const sspi::SECURITY_STATUS status = F->InitializeSecurityContextW(
        &Cred, context, u"localhost", 0xC11C, 0, sspi::SECURITY_NATIVE_DREP, in, 0,
        context == nullptr ? &Ctx : nullptr, &outDesc, &attributes, nullptr);
    const auto* p = static_cast<const uint8_t*>(out.pvBuffer);
    token.assign(p, p + out.cbBuffer);
    if (out.pvBuffer != nullptr) F->FreeContextBuffer(out.pvBuffer);
    return status;
  }
};

}  // namespace ferrowire::testing
