#pragma once
// The content types of files by their extension.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace ferrowire::net {

// A table of file extensions (without the dot, letters without case) and content types,
// filled with the common web types. Lookups and additions may come from any thread.
class MimeTable {
 public:
  MimeTable();

  // The content type for a file name by its last extension; DefaultType when the table has
  // none for it (or the name has no extension).
  std::string GetFileMIMEType(std::string_view aFileName) const;
  // Adds or replaces the type of an extension (with or without its leading dot).
  void AddMimeType(std::string_view aExtension, std::string aType);

  static constexpr const char* DefaultType = "application/octet-stream";

 private:
  mutable std::mutex Lock_;
  std::map<std::string, std::string> Types_;  // under Lock_; extensions in lower case
  // Drawn anew (under Lock_) at construction and with every addition, unique in the process: a
  // thread keeps its last lookup with the stamp and answers it again without the lock while
  // the stamp stays the same.
  std::atomic<uint64_t> Stamp_{0};
};

}  // namespace ferrowire::net
