/*
 * Formats each received or sent chunk as one escaped, time-stamped line and appends it to a file
 * opened by SetActive. Mutex_ serializes opening, closing and writing, so no line is written while
 * another thread swaps or closes the file.
 */
#include "platform/net/ConnectionLog.h"

#include "platform/rtl/Clock.h"

namespace ferrowire::net {

ConnectionLogFile::ConnectionLogFile() : DateTimeText(&rtl::LocalDateTimeText) {}

ConnectionLogFile::~ConnectionLogFile() = default;

void ConnectionLogFile::SetActive(bool value)
{
  std::lock_guard lock(Mutex_);
  if (value) {
    // A second activation keeps the file already open rather than reopening it.
    if (!File_) File_ = std::make_unique<rtl::FileStream>(FileName, rtl::FileMode::Append, 0600);
  } else {
    File_.reset();
  }
}

bool ConnectionLogFile::GetActive() const
{
  std::lock_guard lock(Mutex_);
  return File_ != nullptr;
}

void ConnectionLogFile::LogReceivedData(std::string_view data)
{
  LogWriteString(FormatLine("Recv", data));
}

void ConnectionLogFile::LogSentData(std::string_view data)
{
  LogWriteString(FormatLine("Sent", data));
}

std::string ConnectionLogFile::EscapeLineBreaks(std::string_view data)
{
  std::string out;
  out.reserve(data.size());
  for (const char c : data) {
    if (c == '\r') {
      out += "<CR>";
    } else if (c == '\n') {
      out += "<LF>";
    } else {
      out += c;
    }
  }
  return out;
}

std::string ConnectionLogFile::FormatLine(std::string_view kind, std::string_view data) const
{
  std::string line(kind);
  line += ' ';
  // An emptied DateTimeText falls back to the local date and time instead of being called empty.
  line += DateTimeText ? DateTimeText() : rtl::LocalDateTimeText();
  line += ": ";
  line += EscapeLineBreaks(data);
  line += "\r\n";
  return line;
}

void ConnectionLogFile::LogWriteString(std::string_view line)
{
  std::lock_guard lock(Mutex_);
  if (File_) File_->WriteString(line);
}

}  // namespace ferrowire::net
