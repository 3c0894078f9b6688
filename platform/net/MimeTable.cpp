/*
 * Maps lower-case extensions to content types in a map guarded by a mutex. Lookups first try a
 * per-thread memo of the last answer. The memo is valid only while the table's stamp is unchanged.
 * Every construction and every addition draws a new stamp from a process-wide counter, so an
 * addition makes every thread's memo stale. Because the stamp is unique across tables, a memo
 * taken from one table is never reused for another.
 */
#include "platform/net/MimeTable.h"

#include "platform/rtl/Text.h"

namespace ferrowire::net {

namespace {

uint64_t NextStamp()
{
  static std::atomic<uint64_t> last{0};
  // Relaxed order is enough because only uniqueness matters; the first stamp is 1.
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// aExtension equals aLower (in lower case) without regard to the case of ASCII letters.
bool SameExtension(std::string_view aExtension, const std::string& aLower)
{
  if (aExtension.size() != aLower.size()) return false;
  for (size_t i = 0; i < aExtension.size(); ++i) {
    char c = aExtension[i];
    // Only ASCII letters are folded, matching how the stored key was lowered.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != aLower[i]) return false;
  }
  return true;
}

}  // namespace

MimeTable::MimeTable()
{
  static const char* const Common[][2] = {
      {"html", "text/html"},
      {"htm", "text/html"},
      {"css", "text/css"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"txt", "text/plain"},
      {"csv", "text/csv"},
      {"md", "text/markdown"},
      {"xml", "application/xml"},
      {"xhtml", "application/xhtml+xml"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"bmp", "image/bmp"},
      {"ico", "image/vnd.microsoft.icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"wasm", "application/wasm"},
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
      {"gz", "application/gzip"},
      {"tar", "application/x-tar"},
      {"mp3", "audio/mpeg"},
      {"ogg", "audio/ogg"},
      {"wav", "audio/wav"},
      {"mp4", "video/mp4"},
      {"webm", "video/webm"},
      {"swf", "application/x-shockwave-flash"},
  };
  std::lock_guard lock(Lock_);
  // Every key in the list is distinct, so no entry overwrites another.
  for (const auto& entry : Common) Types_[entry[0]] = entry[1];
  Stamp_.store(NextStamp(), std::memory_order_release);
}

std::string MimeTable::GetFileMIMEType(std::string_view aFileName) const
{
  // Both separators are honoured, so "dir.v2/readme" yields the name "readme", which has no dot
  // and gets DefaultType.
  const size_t slash = aFileName.find_last_of("/\\");
  const std::string_view name =
      slash == std::string_view::npos ? aFileName : aFileName.substr(slash + 1);
  const size_t dot = name.rfind('.');
  // "file." gets DefaultType; ".bashrc" has its dot at 0, so its extension is "bashrc".
  if (dot == std::string_view::npos || dot + 1 == name.size()) return DefaultType;
  // Lookups come from every connection thread, mostly for the same few extensions: a lock
  // shared by them all would pass its cache line between the cores on each one.
  struct Memo {
    uint64_t Stamp = 0;
    std::string Extension;
    std::string Type;
  };
  thread_local Memo memo;
  const std::string_view given = name.substr(dot + 1);
  // The acquire load pairs with the release store of an addition.
  if (memo.Stamp == Stamp_.load(std::memory_order_acquire) &&
      SameExtension(given, memo.Extension)) {
    return memo.Type;
  }
  std::string extension = rtl::LowerCase(given);
  std::lock_guard lock(Lock_);
  const auto found = Types_.find(extension);
  // The stamp is read under the lock, so the memo matches the map it was read from.
  memo.Stamp = Stamp_.load(std::memory_order_relaxed);
  memo.Extension = std::move(extension);
  // Misses are memoized too, so a repeated unknown extension also skips the lock.
  memo.Type = found == Types_.end() ? DefaultType : found->second;
  return memo.Type;
}

void MimeTable::AddMimeType(std::string_view aExtension, std::string aType)
{
  // Only one leading dot is stripped; "." becomes empty and is ignored.
  if (!aExtension.empty() && aExtension.front() == '.') aExtension.remove_prefix(1);
  if (aExtension.empty()) return;
  std::lock_guard lock(Lock_);
  Types_[rtl::LowerCase(aExtension)] = std::move(aType);
  Stamp_.store(NextStamp(), std::memory_order_release);
}

}  // namespace ferrowire::net
