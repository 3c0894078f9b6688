#pragma once
// Raw-data resources embedded in the program, found by name without regard to case.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ferrowire::rtl {

struct ResourceEntry {
  const char* Name;
  const unsigned char* Data;
  size_t Size;
};

// Adds a table of resources; the table must live for the rest of the process. A later table's
// entry hides an earlier one of the same name.
void RegisterResourceTable(const ResourceEntry* entries, size_t count);
// The resource of that name, or nullptr.
const ResourceEntry* FindResource(std::string_view name);

}  // namespace ferrowire::rtl
