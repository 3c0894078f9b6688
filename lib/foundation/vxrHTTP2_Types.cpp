/*
 * Raises HTTP/2 protocol errors and builds and searches the two header-list forms. A decoded list
 * stores each field as one "name=value" line and is searched by exact name, first match first. A
 * list to encode stores "name:value" lines. Recycle moves reusable line buffers into FSpareLines,
 * and later AddField calls draw on them, so a list refilled again and again stops allocating.
 */
#include "lib/foundation/vxrHTTP2_Types.h"

namespace ferrowire {

void RaiseHTTP2Error(Th2ErrorCodes aErrorCode, const std::string& aMessage,
                     Th2ErrorResponse aErrorResponse, int32_t aStreamIdentifier)
{
  throw TvxrHTTP2Exception(aErrorCode, aMessage, aErrorResponse, aStreamIdentifier);
}

void TvxrHTTP2DecodedHeaders::AddField(std::string_view aName, std::string_view aValue)
{
  std::string line;
  const size_t size = aName.size() + 1 + aValue.size();
  // A line kept in place (short ones) needs no room of another.
  if (size > line.capacity() && !FSpareLines.empty()) {
    line.swap(FSpareLines.back());
    FSpareLines.pop_back();
    // The spare still holds the text of the field it was recycled from; clearing empties it but
    // keeps its capacity.
    line.clear();
  }
  line.reserve(size);
  line.append(aName).append(1, '=').append(aValue);
  Add(std::move(line));
}

void TvxrHTTP2DecodedHeaders::Recycle()
{
  for (int i = 0; i < Count() && FSpareLines.size() < kSpareLinesKept; ++i) {
    std::string& line = (*this)[i];
    // Buffers no larger than an empty string's own room give nothing to reuse, and ones above
    // kSpareLineCapacity would keep a single large value's memory alive.
    if (line.capacity() <= std::string().capacity() || line.capacity() > kSpareLineCapacity) {
      continue;
    }
    FSpareLines.push_back(std::move(line));
  }
  // This also drops the emptied, moved-from entries.
  Clear();
}

namespace {
// The line's value when its name (the text before the first "=") is aName.
bool ValueOfLine(const std::string& line, std::string_view aName, std::string_view& value)
{
  // The length test keeps line[aName.size()] in range: for ":method=GET", aName ":method" has size
  // 7, and index 7 holds '='.
  if (line.size() <= aName.size() || line[aName.size()] != '=') return false;
  if (std::string_view(line).substr(0, aName.size()) != aName) return false;
  value = std::string_view(line).substr(aName.size() + 1);
  return true;
}
}  // namespace

std::string TvxrHTTP2DecodedHeaders::FieldValue(std::string_view aName) const
{
  std::string_view value;
  for (const std::string& line : *this) {
    if (ValueOfLine(line, aName, value)) return std::string(value);
  }
  return {};
}

bool TvxrHTTP2DecodedHeaders::HasField(std::string_view aName) const
{
  std::string_view value;
  for (const std::string& line : *this) {
    if (ValueOfLine(line, aName, value)) return true;
  }
  return false;
}

void TvxrHTTP2HeadersToEncode::AddField(std::string_view aName, std::string_view aValue)
{
  std::string line;
  line.reserve(aName.size() + 1 + aValue.size());
  line.append(aName).append(1, ':').append(aValue);
  Add(std::move(line));
}

}  // namespace ferrowire
