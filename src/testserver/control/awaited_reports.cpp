/*
 * Keeps one begin time per client address under a mutex. Began overwrites it, Reported erases it,
 * and Awaited counts only the entries younger than `stale`, so expiry is decided when counting and
 * nothing is purged except by the size cap.
 */
#include "testserver/control/awaited_reports.h"

#include <algorithm>

namespace zorvi::testserver {

void AwaitedReports::Began(const std::string& client, Clock::time_point now) {
  MutexLock lock(&mutex_);
  began_[client] = now;
  if (began_.size() <= kMaxAwaited) return;
  // Full: the client that began longest ago is the one least likely still to report.
  auto oldest = std::min_element(began_.begin(), began_.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; });
  began_.erase(oldest);
}

void AwaitedReports::Reported(const std::string& client) {
  MutexLock lock(&mutex_);
  began_.erase(client);
}

size_t AwaitedReports::Awaited(std::chrono::milliseconds stale, Clock::time_point now) const {
  MutexLock lock(&mutex_);
  // The comparison is strict: an entry exactly `stale` old no longer counts.
  return static_cast<size_t>(std::count_if(
      began_.begin(), began_.end(), [&](const auto& entry) { return now - entry.second < stale; }));
}

}  // namespace zorvi::testserver
