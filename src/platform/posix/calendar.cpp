/*
 * Converts a time_t to local or UTC broken-down time with the reentrant calls, and gives a
 * zero-filled tm when conversion fails.
 */
#include "platform/calendar.h"

namespace zorvi::platform {

std::tm LocalCalendarTime(std::time_t moment) {
  std::tm local{};
  if (localtime_r(&moment, &local) == nullptr) return std::tm{};
  return local;
}

std::tm UtcCalendarTime(std::time_t moment) {
  std::tm utc{};
  if (gmtime_r(&moment, &utc) == nullptr) return std::tm{};
  return utc;
}

}  // namespace zorvi::platform
