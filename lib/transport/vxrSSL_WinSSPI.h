#pragma once
// Run-time loading of the system's certificate and security libraries: the first call of any
// bound certificate entry loads both (once); each entry then calls its function. A library that
// cannot be loaded raises Exception with the system's message text.

#include <string>

#include "lib/transport/sspi/Sspi.h"

namespace ferrowire::vxrSSL_WinSSPI {

using namespace ::ferrowire::sspi;

// The system's text of a library that cannot be loaded.
inline constexpr const char* ModuleNotFoundText = "The specified module could not be found.";

// Loads both libraries once; raises Exception with ModuleNotFoundText when they cannot be.
void EnsureWinSSPILoaded();
// The security library alone (for the engine's start-up): false when it cannot be loaded.
bool LoadSecur32();
// Forgets the loaded state, so that the next call loads afresh.
void UnloadSecur32();
// An entry of the security library by name (null when missing).
InitSecurityInterfaceFn GetSecur32Proc(const std::string& name);

// The bound certificate entries.
bool CertFreeCertificateContext(PCCERT_CONTEXT certificate);
bool CertGetCertificateChain(void* engine, PCCERT_CONTEXT certificate, const void* time,
                             HCERTSTORE additional, const CERT_CHAIN_PARA* para, uint32_t flags,
                             void* reserved, PCCERT_CHAIN_CONTEXT* chain);
bool CertVerifyCertificateChainPolicy(uintptr_t policy, PCCERT_CHAIN_CONTEXT chain,
                                      const CERT_CHAIN_POLICY_PARA* para,
                                      CERT_CHAIN_POLICY_STATUS* status);
void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT chain);
HCERTSTORE CertOpenStore(uintptr_t provider, uint32_t encoding, uintptr_t cryptProvider,
                         uint32_t flags, const void* parameter);
HCERTSTORE CertOpenSystemStoreW(uintptr_t cryptProvider, const char16_t* name);
PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE store, uint32_t encoding, uint32_t flags,
                                          uint32_t findType, const void* findPara,
                                          PCCERT_CONTEXT previous);
PCCERT_CHAIN_CONTEXT CertFindChainInStore(HCERTSTORE store, uint32_t encoding, uint32_t flags,
                                          uint32_t findType, const void* findPara,
                                          PCCERT_CHAIN_CONTEXT previous);
bool CertCloseStore(HCERTSTORE store, uint32_t flags);
HCERTSTORE PFXImportCertStore(const CRYPT_DATA_BLOB* blob, const char16_t* password,
                              uint32_t flags);
bool CryptStringToBinaryW(const char16_t* text, uint32_t length, uint32_t flags, uint8_t* binary,
                          uint32_t* binarySize, uint32_t* skip, uint32_t* usedFlags);

}  // namespace ferrowire::vxrSSL_WinSSPI
