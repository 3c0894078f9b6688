/*
 * Finds embedded resources by name and returns them either as UTF-8 text or copied into a caller's
 * stream. The built-in table is registered once, before the first lookup.
 */
#include "lib/foundation/vxrWebSocket_Resources.h"

#include <mutex>

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Resources.h"
#include "platform/rtl/Text.h"

namespace ferrowire::resources {
void RegisterBuiltInResources();
}

namespace ferrowire {
namespace {

const rtl::ResourceEntry* Find(std::string_view name)
{
  // std::call_once registers the built-in table exactly once, even when the first lookups race on
  // several threads, so FindResource never searches an empty table.
  static std::once_flag once;
  std::call_once(once, [] { resources::RegisterBuiltInResources(); });
  return rtl::FindResource(name);
}

}  // namespace

std::string LoadResourceText(std::string_view name)
{
  if (name.empty()) return {};
  const rtl::ResourceEntry* r = Find(name);
  if (r == nullptr) {
    throw rtl::ResourceNotFound(rtl::Format(texts::ResourceNotFound, std::string(name).c_str()));
  }
  // The stored bytes are taken as ANSI text and converted to UTF-8.
  return rtl::AnsiToUtf8(std::string_view(reinterpret_cast<const char*>(r->Data), r->Size));
}

bool LoadResourceStream(std::string_view name, rtl::Stream& stream)
{
  const rtl::ResourceEntry* r = name.empty() ? nullptr : Find(name);
  if (r == nullptr) return false;
  stream.WriteBuffer(r->Data, r->Size);
  // Rewinding lets the caller read the resource from its first byte.
  stream.SetPosition(0);
  return true;
}

}  // namespace ferrowire
