// What both store backends share about time: rows carry the wall-clock milliseconds they were
// received at, and a store with a retention prunes rows older than it at most once an hour.
// Thread safety: pure functions. Failure: none.
#pragma once

#include <chrono>
#include <cstdint>

namespace zorvi::testserver {

inline constexpr auto kPruneEvery = std::chrono::hours(1);

// Milliseconds since the epoch now: what a stored row's received time holds.
inline int64_t WallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The received time before which rows are older than `retention_days`.
inline int64_t RetentionCutoffMs(unsigned retention_days) {
  constexpr int64_t kMsPerDay = 86400000;
  return WallClockMs() - static_cast<int64_t>(retention_days) * kMsPerDay;
}

}  // namespace zorvi::testserver
