#include "platform/rtl/Clock.h"

#include <chrono>
#include <thread>

#include "platform/rtl/Text.h"

namespace ferrowire::rtl {
namespace {

struct LocalParts {
  std::tm Tm{};
  int Millis = 0;
};

LocalParts LocalNow()
{
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  LocalParts p;
  localtime_r(&t, &p.Tm);
  p.Millis = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  return p;
}

}  // namespace

uint64_t MonotonicMs()
{
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

void SleepMs(int64_t ms)
{
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int64_t UnixNow()
{
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string LocalDateTimeText()
{
  const LocalParts p = LocalNow();
  return Format("%04d-%02d-%02d %02d:%02d:%02d.%03d", p.Tm.tm_year + 1900, p.Tm.tm_mon + 1,
                p.Tm.tm_mday, p.Tm.tm_hour, p.Tm.tm_min, p.Tm.tm_sec, p.Millis);
}

std::string LocalTimeStamp()
{
  const LocalParts p = LocalNow();
  return Format("%04d%02d%02d%02d%02d%02d%03d", p.Tm.tm_year + 1900, p.Tm.tm_mon + 1, p.Tm.tm_mday,
                p.Tm.tm_hour, p.Tm.tm_min, p.Tm.tm_sec, p.Millis);
}

}  // namespace ferrowire::rtl
