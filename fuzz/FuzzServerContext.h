#pragma once
// The OpenSSL server context of the TLS fuzz targets: a throw-away key and certificate of the
// fuzz targets only, written to a temporary folder while the context loads them.

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "lib/transport/vxrIdSSLOpenSSL.h"

namespace ferrowire::fuzzing {

inline constexpr const char* kKey =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgbVwT2g87E/GWJvK4\n"
    "GMDCpsuw/IssI375J/Le/Gz3TJWhRANCAAQ+TYbj0C6BN631LhEam21IgTRgWRn9\n"
    "AVZPkBb5zwY7iivaWLk/rEjc4BujYJiN4v/oD2zaY4mSGknHJkBcuPzB\n"
    "-----END PRIVATE KEY-----\n";
inline constexpr const char* kCertificate =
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

inline std::shared_ptr<TIdSSLContext> MakeServerContext()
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

}  // namespace ferrowire::fuzzing
