#pragma once
// Traffic log files. When a component's LogFile option is on, its transport writes the
// traffic of its connections through one of these objects, one whole line at a time under the
// log's own lock, so lines written from different threads never mix:
//   "Recv " + local date and time + ": " + data + CR LF
//   "Sent " + local date and time + ": " + data + CR LF
// The same lines carry messages the WebSocket layer has already decoded. A CR or LF inside the
// data is written as "<CR>" or "<LF>" (no peer can forge a line), and a new log file is readable
// by its owner only.

#include <string>
#include <string_view>

#include "lib/foundation/vxrWebSocket_Classes_SyncObjs.h"
#include "platform/net/ConnectionLog.h"

namespace ferrowire {

class TvxrIdLogFileBase : public net::ConnectionLogFile {
 public:
  // Raw data as it was sent or received (one character per byte).
  virtual void LogSendString(std::string_view data);
  virtual void LogRecvString(std::string_view data);
  // A message the WebSocket layer decoded.
  virtual void LogSendDecodedString(std::string_view text);
  virtual void LogRecvDecodedString(std::string_view text);

  // The log's own lock, for a caller that opens, writes and closes as one step.
  void EnterCS() { Lock_.Acquire(); }
  void LeaveCS() { Lock_.Release(); }

 protected:
  void LogWriteString(std::string_view line) override;

 private:
  TvxrCriticalSection Lock_;
};

// The log object of the client transports.
class TvxrIdLogFileClient : public TvxrIdLogFileBase {};

}  // namespace ferrowire
