// The HPACK decoder over several header blocks of one connection. The first byte picks the
// decoder's table-size limit and how the lists are written again; the rest is a run of blocks,
// each a two-octet length and its octets. Decoding failures end in TvxrHTTP2Exception with
// COMPRESSION_ERROR (the connection would end there). Besides the sanitizers' checks the coder is
// held to its own word: no table ever exceeds its maximum, and every list the decoder accepts is
// encoded by a second coder and decoded by a third into the same list.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/foundation/vxrHTTP2_HPACK.h"

namespace {

using namespace ferrowire;

void Check(bool condition)
{
  if (!condition) __builtin_trap();
}

void CheckTable(const TvxrHTTP2_HPACK& coder)
{
  Check(coder.GetDynamicTableUsedSize() <= coder.GetDynamicTableSize());
  Check(coder.GetDynamicTableSize() >= 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size < 1) return 0;
  static const int32_t kLimits[] = {4096, 0, 256, 65536};
  const uint8_t options = data[0];
  TvxrHTTP2_HPACK decoder;
  decoder.SetDynamicTableSizeLimit(kLimits[options & 3]);
  decoder.MaxHeaderListSize = 65536;
  TvxrHTTP2_HPACK encoder;
  encoder.HuffmanStrategy = static_cast<TvxrHPackHuffmanStrategy>((options >> 2) % 3);
  encoder.SetDynamicTableSizeLimit(kLimits[(options >> 4) & 3]);
  TvxrHTTP2_HPACK mirror;
  mirror.SetDynamicTableSizeLimit(65536);
  mirror.MaxHeaderListSize = 1 << 30;

  size_t at = 1;
  int block = 0;
  while (size - at >= 2) {
    const size_t length = std::min<size_t>((size_t{data[at]} << 8) | data[at + 1], size - at - 2);
    at += 2;
    const std::vector<uint8_t> octets(data + at, data + at + length);
    at += length;
    ++block;

    TvxrHTTP2DecodedHeaders headers;
    try {
      decoder.Decode(octets, 0, octets.size(), headers);
    } catch (const TvxrHTTP2Exception& e) {
      Check(e.ErrorCode == h2erCOMPRESSION_ERROR && e.ErrorResponse == h2errGO_AWAY);
      CheckTable(decoder);
      return 0;
    }
    CheckTable(decoder);

    // The lines split at their first "=": a name holding "=" moves the rest into the value, which
    // gives the same line back; a name starting with "=" cannot be told apart from an empty one.
    std::vector<TvxrHTTP2_HeaderField> fields;
    bool splittable = true;
    for (const std::string& line : headers) {
      const size_t eq = line.find('=');
      Check(eq != std::string::npos);
      splittable = splittable && eq > 0;
      fields.push_back({std::string_view(line).substr(0, eq), std::string_view(line).substr(eq + 1),
                        (block & 1) != 0});
    }
    if (!splittable) continue;
    if (block % 4 == 3) encoder.SetDynamicTableSizeLimit(static_cast<int32_t>(length % 512));
    TBytes again;
    size_t used = 0;
    int count = 0;
    encoder.Encode(again, 0, fields, used, count);
    Check(used == again.size() && count == static_cast<int>(fields.size()));
    CheckTable(encoder);
    Check(encoder.GetDynamicTableSize() <= encoder.GetDynamicTableSizeLimit());
    TvxrHTTP2DecodedHeaders back;
    mirror.Decode(again, 0, again.size(), back);
    Check(back.Lines() == headers.Lines());
    Check(mirror.GetDynamicTableUsedSize() == encoder.GetDynamicTableUsedSize());
  }
  return 0;
}
