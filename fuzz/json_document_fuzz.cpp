// The JSON document's reader on arbitrary bytes. Whatever it keeps, even after a failure, is
// written out, and that text must read back whole, leniently and strictly, and be written again
// unchanged; a text the strict reader takes must be written as the lenient reader writes it. Every
// node's decoded name and value are taken. A mismatch, a crash or a sanitizer report is a finding.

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

  // What GetText writes is JSON: a strict reading takes it whole and writes it unchanged.
  TvxrJSON strict;
  strict.SetStrict(true);
  if (!strict.Read(text)) std::abort();
  if (strict.GetText() != text) std::abort();

  // Whatever strict reading takes, the lenient reader takes too, and both write it alike.
  TvxrJSON strictInput;
  strictInput.SetStrict(true);
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (strictInput.Read(input)) {
    if (first.GetText() != strictInput.GetText()) std::abort();
  }
  return 0;
}
