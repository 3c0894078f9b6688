/*
 * Keeps a process-wide, mutex-guarded list of registered resource tables, and looks names up from
 * the newest table back.
 */
#include "platform/rtl/Resources.h"

#include <mutex>
#include <vector>

#include "platform/rtl/Text.h"

namespace ferrowire::rtl {
namespace {

struct Registry {
  std::mutex Mutex;
  std::vector<std::pair<const ResourceEntry*, size_t>> Tables;
};

Registry& TheRegistry()
{
  // Built on first use, so a table registered from another file's static initializer finds it
  // ready.
  static Registry r;
  return r;
}

}  // namespace

void RegisterResourceTable(const ResourceEntry* entries, size_t count)
{
  std::lock_guard lock(TheRegistry().Mutex);
  TheRegistry().Tables.emplace_back(entries, count);
}

const ResourceEntry* FindResource(std::string_view name)
{
  if (name.empty()) return nullptr;
  std::lock_guard lock(TheRegistry().Mutex);
  auto& tables = TheRegistry().Tables;
  for (auto t = tables.rbegin(); t != tables.rend(); ++t) {
    for (size_t i = 0; i < t->second; ++i) {
      // The first case-insensitive match wins: a newer table hides older ones, and within one
      // table the earlier entry wins.
      if (SameText(t->first[i].Name, name)) return &t->first[i];
    }
  }
  return nullptr;
}

}  // namespace ferrowire::rtl
