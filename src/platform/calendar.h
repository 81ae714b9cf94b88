// Calendar time of a moment, in the local zone and in UTC, safe to call from several threads at
// once (the C library's localtime and gmtime share one result; the system's reentrant forms are
// localtime_r/gmtime_r on POSIX and localtime_s/gmtime_s on Windows).
//
// Thread safety: any thread. Failure: a moment the system cannot convert gives a zeroed tm.
#pragma once

#include <ctime>

namespace zorvi::platform {

std::tm LocalCalendarTime(std::time_t moment);
std::tm UtcCalendarTime(std::time_t moment);

}  // namespace zorvi::platform
