#pragma once
// Basic value types shared by every layer.

#include <cstdint>
#include <string>
#include <vector>

namespace ferrowire {

// A counted array of unsigned bytes.
using TBytes = std::vector<uint8_t>;

inline TBytes BytesOf(const std::string& s)
{
  return TBytes(s.begin(), s.end());
}
inline std::string StringOf(const TBytes& b)
{
  return std::string(b.begin(), b.end());
}

}  // namespace ferrowire
