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

#include "lib/transport/vxrIdSSLOpenSSL.h"

namespace {

using namespace ferrowire;

// A throw-away key and certificate of this fuzz target only.
constexpr const char* kKey =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgbVwT2g87E/GWJvK4\n"
    "GMDCpsuw/IssI375J/Le/Gz3TJWhRANCAAQ+TYbj0C6BN631LhEam21IgTRgWRn9\n"
    "AVZPkBb5zwY7iivaWLk/rEjc4BujYJiN4v/oD2zaY4mSGknHJkBcuPzB\n"
    "-----END PRIVATE KEY-----\n";
constexpr const char* kCertificate =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBkzCCATmgAwIBAgIUdl3icc9NWOVEpMbZTpZpX76QU/swCgYIKoZIzj0EAwIw\n"
    "HjEcMBoGA1UEAwwTZnV6ei5mZXJyb3dpcmUudGVzdDAgFw0yNjEyMTMwNTU2MDRa\n"
    "GA8yMTI2MTExOTA1NTYwNFowHjEcMBoGA1UEAwwTZnV6ei5mZXJyb3dpcmUudGVz\n"
    "dDBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABD5NhuPQLoE3rfUuERqbbUiBNGBZ\n"
    "Gf0BVk+QFvnPBjuKK9pYuT+sSNzgG6NgmI3i/+gPbNpjiZIaSccmQFy4/MGjUzBR\n"
    "MB0GA1UdDgQWBBQ1C6WzugA0qaBNRJ9aqNU6fh4BDDAfBgNVHSMEGDAWgBQ1C6Wz\n"
    "ugA0qaBNRJ9aqNU6fh4BDDAPBgNVHRMBAf8EBTADAQH/MAoGCCqGSM49BAMCA0gA\n"
    "MEUCIFlFDkvHE2xBXv9xKrkANLaZp+yije5R38Yk7KLZF3X9AiEA4yRPYbdw2ah/\n"
    "kH94hdG3/LPT/we8DQe+U1YTs15Qvpw=\n"
    "-----END CERTIFICATE-----\n";

std::shared_ptr<TIdSSLContext> MakeContext()
{
  if (!EnsureOpenSSLLoaded()) std::abort();
  char folder[] = "/tmp/ferrowire-fuzz-tls-XXXXXX";
  if (::mkdtemp(folder) == nullptr) std::abort();
  const std::string key = std::string(folder) + "/key.pem";
  const std::string cert = std::string(folder) + "/cert.pem";
  std::ofstream(key) << kKey;
  std::ofstream(cert) << kCertificate;
  TIdSSLOptions options;
  options.SetSSLVersions(SSLVersionsAll);
  options.CertFile = cert;
  options.KeyFile = key;
  options.Mode = sslmServer;
  auto context = std::make_shared<TIdSSLContext>();
  context->CopyOptions(options);
  context->InitContext(sslCtxServer);
  ::unlink(key.c_str());
  ::unlink(cert.c_str());
  ::rmdir(folder);
  return context;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static const std::shared_ptr<TIdSSLContext> context = MakeContext();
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
