#pragma once
// What the provider's two halves (contexts, certificates) share.

#include <memory>
#include <string>
#include <vector>

#include "lib/transport/vxrIdSSLOpenSSL.h"
#include "lib/transport/sspi/Sspi.h"

namespace ferrowire::sspi {

// A certificate with what came with it. Immutable once made.
struct CertificateData {
  CertificateData() = default;
  ~CertificateData();
  CertificateData(const CertificateData&) = delete;
  CertificateData& operator=(const CertificateData&) = delete;

  X509* Cert = nullptr;
  EVP_PKEY* Key = nullptr;   // with it, when the store has it
  std::vector<X509*> Chain;  // the certificates that came after it (issuers, most often)
};

struct CertContextImpl : CERT_CONTEXT {
  std::shared_ptr<const CertificateData> Hold;
  size_t Index = 0;  // position in the store it was found in
};

struct CertStore {
  std::vector<std::shared_ptr<const CertificateData>> Certs;
};

// A new certificate context over data (freed by CertFreeCertificateContext).
PCCERT_CONTEXT NewCertContext(std::shared_ptr<const CertificateData> data, size_t index = 0);
// The data behind a context.
inline const CertificateData* DataOf(PCCERT_CONTEXT context)
{
  return context == nullptr ? nullptr : context->Data;
}

// The thread's last failure.
void SetLastError(uint32_t code);

// Every certificate in a folder's PEM files (a file's first certificate with the file's key and
// the file's other certificates as its chain); unreadable files are passed over.
std::vector<std::shared_ptr<const CertificateData>> LoadFolder(const std::string& folder);

}  // namespace ferrowire::sspi
