#pragma once
// A connection's traffic log appended to a text file.
//
// Every chunk received or sent becomes one line: "Recv " or "Sent ", the local date and time,
// ": ", the data, CR LF. A carriage return or line feed inside the data is written as the four
// characters "<CR>" or "<LF>", so data a peer sends can never end a line or start one of its
// own. A new file is created readable and writable by its owner only (0600).

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/rtl/Streams.h"

namespace ferrowire::net {

class ConnectionLogFile {
 public:
  ConnectionLogFile();
  virtual ~ConnectionLogFile();
  ConnectionLogFile(const ConnectionLogFile&) = delete;
  ConnectionLogFile& operator=(const ConnectionLogFile&) = delete;

  // Opens the file for appending (creating it) when value is true, closes it when false. An
  // error opening the file raises rtl::StreamError.
  void SetActive(bool value);
  bool GetActive() const;

  // Nothing is written while the log is not active.
  void LogReceivedData(std::string_view data);
  void LogSentData(std::string_view data);

  // The data with every CR written as "<CR>" and every LF as "<LF>".
  static std::string EscapeLineBreaks(std::string_view data);

  std::string FileName;
  // The date and time written on each line; the local date and time by default.
  std::function<std::string()> DateTimeText;

 protected:
  // "Recv " or "Sent " line of the data, CR LF included.
  std::string FormatLine(std::string_view kind, std::string_view data) const;
  // Appends one whole line to the open file in one write.
  virtual void LogWriteString(std::string_view line);

 private:
  mutable std::mutex Mutex_;  // guards File_
  std::unique_ptr<rtl::FileStream> File_;
};

}  // namespace ferrowire::net
