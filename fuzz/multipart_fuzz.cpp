// The multipart/form-data decoder on arbitrary bodies. The first byte gives the block size and
// the boundary's length (taken from the next bytes); every file part is written to /dev/null
// through the before-save event, fields are read. Refusals (bounds) end in an Exception;
// anything else escaping, a crash or a sanitizer report is a finding.

#include <cstddef>
#include <cstdint>
#include <string>

#include "lib/endpoints/vxrHTTP_MultipartFormData.h"

using namespace ferrowire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size < 1) return 0;
  const size_t boundaryLength = std::min<size_t>(1 + (data[0] & 15), size - 1);
  const std::string boundary(reinterpret_cast<const char*>(data + 1), boundaryLength);
  rtl::MemoryStream body(TBytes(data + 1 + boundaryLength, data + size));

  TvxrHTTPMultipartFormDataDecoder decoder;
  decoder.ReadBlockSize = 1 + (data[0] >> 4) * 5;
  decoder.MaxPartHeaderSize = 512;
  decoder.MaxFieldSize = 4096;
  size_t seen = 0;
  decoder.OnBeforeSaveFile = [](rtl::Component*, std::string& name, std::string& path) {
    name = "null";
    path = "/dev";
  };
  decoder.OnReadInput = [&seen](rtl::Component*, const std::string& name,
                                const std::string& value) { seen += name.size() + value.size(); };
  try {
    decoder.ExtractFiles(body, boundary, "/dev");
  } catch (const Exception&) {
  }
  return 0;
}
