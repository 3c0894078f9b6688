#pragma once
// Monotonic milliseconds, sleeping, and wall-clock time.

#include <cstdint>
#include <ctime>
#include <string>

namespace ferrowire::rtl {

// Milliseconds of the monotonic clock.
uint64_t MonotonicMs();
void SleepMs(int64_t ms);

// Seconds since 1970-01-01 UTC of the wall clock.
int64_t UnixNow();
// The local date and time as "yyyy-mm-dd hh:nn:ss.zzz".
std::string LocalDateTimeText();
// The local time as "yyyymmddhhnnsszzz".
std::string LocalTimeStamp();

}  // namespace ferrowire::rtl
