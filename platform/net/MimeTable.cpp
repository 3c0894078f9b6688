#include "platform/net/MimeTable.h"

#include "platform/rtl/Text.h"

namespace ferrowire::net {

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
  for (const auto& entry : Common) Types_[entry[0]] = entry[1];
}

std::string MimeTable::GetFileMIMEType(std::string_view aFileName) const
{
  const size_t slash = aFileName.find_last_of("/\\");
  const std::string_view name =
      slash == std::string_view::npos ? aFileName : aFileName.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return DefaultType;
  const std::string extension = rtl::LowerCase(name.substr(dot + 1));
  std::lock_guard lock(Lock_);
  const auto found = Types_.find(extension);
  return found == Types_.end() ? DefaultType : found->second;
}

void MimeTable::AddMimeType(std::string_view aExtension, std::string aType)
{
  if (!aExtension.empty() && aExtension.front() == '.') aExtension.remove_prefix(1);
  if (aExtension.empty()) return;
  std::lock_guard lock(Lock_);
  Types_[rtl::LowerCase(aExtension)] = std::move(aType);
}

}  // namespace ferrowire::net
