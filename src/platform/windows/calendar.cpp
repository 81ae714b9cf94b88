#include "platform/calendar.h"

namespace zorvi::platform {

// localtime_s and gmtime_s are the C runtime's reentrant forms (their arguments in the other
// order than C11's, and an error number for an answer).
std::tm LocalCalendarTime(std::time_t moment) {
  std::tm local{};
  if (localtime_s(&local, &moment) != 0) return std::tm{};
  return local;
}

std::tm UtcCalendarTime(std::time_t moment) {
  std::tm utc{};
  if (gmtime_s(&utc, &moment) != 0) return std::tm{};
  return utc;
}

}  // namespace zorvi::platform
