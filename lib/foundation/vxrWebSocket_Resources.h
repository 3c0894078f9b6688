#pragma once
// The library's embedded raw-data resources (built-in web files), found by name without regard
// to case.

#include <string>
#include <string_view>

#include "platform/rtl/Streams.h"

namespace ferrowire {

// The resource decoded as ANSI text; empty for an empty name; a missing resource raises
// rtl::ResourceNotFound.
std::string LoadResourceText(std::string_view name);
// Copies the resource into the (empty) stream and rewinds it; false, stream untouched, for an
// empty name or a missing resource.
bool LoadResourceStream(std::string_view name, rtl::Stream& stream);

namespace texts {
inline constexpr char ResourceNotFound[] = "Resource %s not found";
}

}  // namespace ferrowire
