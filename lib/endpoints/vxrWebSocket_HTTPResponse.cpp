/*
 * Keeps one process-wide list of file names and factories behind a shared mutex. Registration
 * appends under an exclusive lock, and lookups scan under a shared lock. GetResponseMessage splits
 * its argument at commas, makes each name's provider outside the lock, takes its text and frees
 * it.
 */
#include "lib/endpoints/vxrWebSocket_HTTPResponse.h"

#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "platform/rtl/Text.h"

namespace ferrowire {

namespace {

struct Registration {
  std::string FileName;
  TvxrWSHTTPResponse::Factory Make;
};

struct Registry {
  std::shared_mutex Lock;
  std::vector<Registration> Entries;  // under Lock, in registration order
};

Registry& TheRegistry()
{
  // A function-local static is built on first use, so registration from other files' static
  // initialisers does not depend on their order.
  static Registry registry;
  return registry;
}

}  // namespace

void TvxrWSHTTPResponse::RegisterFileName(const std::string& aFileName, Factory aMake)
{
  Registry& registry = TheRegistry();
  std::unique_lock lock(registry.Lock);
  registry.Entries.push_back({aFileName, std::move(aMake)});
}

std::string TvxrWSHTTPResponse::GetResponseMessage(std::string_view aFileName)
{
  Registry& registry = TheRegistry();
  std::string result;
  size_t start = 0;
  for (;;) {
    // "a,b" gives the names "a" and "b"; a trailing comma adds an empty last name.
    const size_t comma = aFileName.find(',', start);
    const std::string_view name = aFileName.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    Factory make;
    {
      std::shared_lock lock(registry.Lock);
      for (const Registration& entry : registry.Entries) {
        if (rtl::SameText(entry.FileName, name)) {
          // The factory is copied so it runs after the lock is released.
          make = entry.Make;
          break;
        }
      }
    }
    if (make) {
      const std::unique_ptr<TvxrWSHTTPResponse_Base> provider = make();
      const std::string text = provider ? provider->GetResponseMessage() : std::string();
      if (!text.empty()) result += text + "\r\n";
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return result;
}

}  // namespace ferrowire
