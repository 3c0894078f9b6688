// A client's ALPN list as a server reads it: the names the walker takes are exactly the list's
// entries up to the first that is empty or runs past the end, so writing them again gives that
// prefix of the input back.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lib/transport/vxrIdSSLOpenSSL.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  using namespace ferrowire;
  const rtl::StringList names = ReadALPNProtocolList(data, size);
  size_t consumed = 0;
  for (int i = 0; i < names.Count(); ++i) {
    const size_t length = names[i].size();
    if (length == 0 || length > MaxALPNProtocolLength) std::abort();
    consumed += 1 + length;
  }
  if (consumed > size) std::abort();
  const TBytes again = MakeALPNProtocolList(names);
  if (again.size() != consumed ||
      (consumed > 0 && std::memcmp(again.data(), data, consumed) != 0)) {
    std::abort();
  }
  return 0;
}
