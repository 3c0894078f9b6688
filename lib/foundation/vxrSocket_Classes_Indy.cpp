#include "lib/foundation/vxrSocket_Classes_Indy.h"

#include <mutex>

namespace ferrowire {

void TvxrIdLogFileBase::LogSendString(std::string_view data) { LogSentData(data); }

void TvxrIdLogFileBase::LogRecvString(std::string_view data) { LogReceivedData(data); }

void TvxrIdLogFileBase::LogSendDecodedString(std::string_view text)
{
  LogWriteString(FormatLine("Sent", text));
}

void TvxrIdLogFileBase::LogRecvDecodedString(std::string_view text)
{
  LogWriteString(FormatLine("Recv", text));
}

void TvxrIdLogFileBase::LogWriteString(std::string_view line)
{
  std::lock_guard lock(Lock_);
  net::ConnectionLogFile::LogWriteString(line);
}

}  // namespace ferrowire
