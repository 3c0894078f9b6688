// A peer's certificate: the input is read by OpenSSL (loaded at run time) as a DER certificate
// and every view asked for everything it shows; the same bytes go through the validity-time
// reader in both its forms, and a time it reads must be a real date and time.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "lib/transport/vxrIdSSLOpenSSL.h"

namespace {

using namespace ferrowire;

void CheckValidityReader(std::string_view text, bool generalized)
{
  std::tm utc{};
  if (!ASN1TimeTextToUTC(text, generalized, utc)) return;
  std::tm again = utc;
  const time_t seconds = ::timegm(&again);
  std::tm back{};
  ::gmtime_r(&seconds, &back);
  if (back.tm_year != utc.tm_year || back.tm_mon != utc.tm_mon || back.tm_mday != utc.tm_mday ||
      back.tm_hour != utc.tm_hour || back.tm_min != utc.tm_min || back.tm_sec != utc.tm_sec) {
    std::abort();  // a date that does not exist was read as one
  }
}

void AskEverything(TIdX509& view)
{
  (void)view.Version();
  (void)view.SerialNumber();
  (void)view.notBefore();
  (void)view.notAfter();
  (void)view.FingerprintAsString();
  (void)view.Subject().OneLine();
  (void)view.Subject().HashAsString();
  (void)view.Issuer().OneLine();
  (void)view.Issuer().HashAsString();
  TIdX509Fingerprints& f = view.Fingerprints();
  (void)f.MD5AsString();
  (void)f.SHA1AsString();
  (void)f.SHA224AsString();
  (void)f.SHA256AsString();
  (void)f.SHA384AsString();
  (void)f.SHA512AsString();
  (void)view.SigInfo().Signature();
  (void)view.SigInfo().SigTypeAsString();
  (void)view.DisplayInfo().Text();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static const bool loaded = EnsureOpenSSLLoaded();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckValidityReader(text, false);
  CheckValidityReader(text, true);
  if (!loaded) std::abort();  // the fuzz target needs the system's OpenSSL

  const unsigned char* in = data;
  X509* certificate = OpenSSL.d2i_X509(nullptr, &in, static_cast<long>(size));
  if (certificate != nullptr) {
    TIdX509 view(certificate);
    AskEverything(view);
  }
  OpenSSL.ERR_clear_error();
  return 0;
}
