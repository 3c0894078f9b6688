/*
 * Binds the system certificate and crypto entries through the sspi layer, and each wrapper first
 * makes sure the security library is loaded. The load state is one flag under LoadMutex. The first
 * bound call loads the library and later calls skip it. UnloadSecur32 only clears the flag, so the
 * next bound call loads again. LoadSecur32 and GetSecur32Proc call the sspi layer directly,
 * without reading or setting the flag.
 */
#include "lib/transport/vxrSSL_WinSSPI.h"

#include <mutex>

#include "platform/rtl/Exceptions.h"

namespace ferrowire::vxrSSL_WinSSPI {

namespace {
std::mutex LoadMutex;
// True once LoadSecurityLibrary has succeeded and UnloadSecur32 has not run since.
bool Loaded = false;  // under LoadMutex
}  // namespace

void EnsureWinSSPILoaded()
{
  // The lock is held across the load, so concurrent first callers wait for one attempt instead of
  // loading twice.
  std::lock_guard guard(LoadMutex);
  if (Loaded) return;
  // A failure leaves Loaded false, so the next call tries again; the message is the fixed
  // ModuleNotFoundText.
  if (!sspi::LoadSecurityLibrary()) throw Exception(ModuleNotFoundText);
  Loaded = true;
}

bool LoadSecur32()
{
  // Leaves Loaded as it is, so a later bound call still goes through EnsureWinSSPILoaded's own
  // load.
  return sspi::LoadSecurityLibrary();
}

void UnloadSecur32()
{
  std::lock_guard guard(LoadMutex);
  // Nothing is unloaded here; only the flag is cleared.
  Loaded = false;
}

InitSecurityInterfaceFn GetSecur32Proc(const std::string& name)
{
  // Does not run EnsureWinSSPILoaded.
  return sspi::GetSecurityEntry(name);
}

bool CertFreeCertificateContext(PCCERT_CONTEXT certificate)
{
  // Every bound entry below starts this way, so a library that cannot be loaded raises Exception
  // before the system function is reached.
  EnsureWinSSPILoaded();
  return sspi::CertFreeCertificateContext(certificate);
}

bool CertGetCertificateChain(void* engine, PCCERT_CONTEXT certificate, const void* time,
                             HCERTSTORE additional, const CERT_CHAIN_PARA* para, uint32_t flags,
                             void* reserved, PCCERT_CHAIN_CONTEXT* chain)
{
  EnsureWinSSPILoaded();
  return sspi::CertGetCertificateChain(engine, certificate, time, additional, para, flags, reserved,
                                       chain);
}

bool CertVerifyCertificateChainPolicy(uintptr_t policy, PCCERT_CHAIN_CONTEXT chain,
                                      const CERT_CHAIN_POLICY_PARA* para,
                                      CERT_CHAIN_POLICY_STATUS* status)
{
  EnsureWinSSPILoaded();
  return sspi::CertVerifyCertificateChainPolicy(policy, chain, para, status);
}

void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT chain)
{
  EnsureWinSSPILoaded();
  sspi::CertFreeCertificateChain(chain);
}

HCERTSTORE CertOpenStore(uintptr_t provider, uint32_t encoding, uintptr_t cryptProvider,
                         uint32_t flags, const void* parameter)
{
  EnsureWinSSPILoaded();
  return sspi::CertOpenStore(provider, encoding, cryptProvider, flags, parameter);
}

HCERTSTORE CertOpenSystemStoreW(uintptr_t cryptProvider, const char16_t* name)
{
  EnsureWinSSPILoaded();
  return sspi::CertOpenSystemStoreW(cryptProvider, name);
}

PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE store, uint32_t encoding, uint32_t flags,
                                          uint32_t findType, const void* findPara,
                                          PCCERT_CONTEXT previous)
{
  EnsureWinSSPILoaded();
  return sspi::CertFindCertificateInStore(store, encoding, flags, findType, findPara, previous);
}

PCCERT_CHAIN_CONTEXT CertFindChainInStore(HCERTSTORE store, uint32_t encoding, uint32_t flags,
                                          uint32_t findType, const void* findPara,
                                          PCCERT_CHAIN_CONTEXT previous)
{
  EnsureWinSSPILoaded();
  return sspi::CertFindChainInStore(store, encoding, flags, findType, findPara, previous);
}

bool CertCloseStore(HCERTSTORE store, uint32_t flags)
{
  EnsureWinSSPILoaded();
  return sspi::CertCloseStore(store, flags);
}

HCERTSTORE PFXImportCertStore(const CRYPT_DATA_BLOB* blob, const char16_t* password, uint32_t flags)
{
  EnsureWinSSPILoaded();
  return sspi::PFXImportCertStore(blob, password, flags);
}

bool CryptStringToBinaryW(const char16_t* text, uint32_t length, uint32_t flags, uint8_t* binary,
                          uint32_t* binarySize, uint32_t* skip, uint32_t* usedFlags)
{
  EnsureWinSSPILoaded();
  return sspi::CryptStringToBinaryW(text, length, flags, binary, binarySize, skip, usedFlags);
}

}  // namespace ferrowire::vxrSSL_WinSSPI
