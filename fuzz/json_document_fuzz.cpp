// The JSON document's reader on arbitrary bytes. Whatever it keeps, even after a failure, is
// written out, and that text must read back whole and be written again unchanged. Every node's
// decoded name and value are taken. A mismatch, a crash or a sanitizer report is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/foundation/vxrJSON.h"

namespace {

using namespace ferrowire;

template <class Source>
size_t TakeDecoded(const Source& source)
{
  size_t total = 0;
  for (int i = 0; i < source.GetCount(); ++i) {
    const auto node = source.GetItem(i);
    total += JSONUnescapeText(node->GetName()).size() + node->GetString().size();
    total += TakeDecoded(*node);
  }
  return total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  TvxrJSON first;
  first.Read(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string text = first.GetText();
  TakeDecoded(first);

  TvxrJSON second;
  if (!second.Read(text)) std::abort();
  if (second.GetText() != text) std::abort();
  return 0;
}
