/*
 * Compares a continuous byte budget, the rate in bytes per second times the seconds since start,
 * with the bytes consumed; a rate of 0 makes every method return its unlimited answer first.
 */
#include "testserver/speed/pacer.h"

#include <algorithm>
#include <cmath>

namespace zorvi::testserver {

Pacer::Pacer(uint64_t bits_per_second, Clock::time_point start)
    : bits_per_second_(bits_per_second), start_(start) {}

double Pacer::BudgetAt(Clock::time_point now) const {
  // Double precision is exact enough: 120 s at 100 Gbit/s is 1.5e12 bytes, far below 2^53.
  double seconds = std::chrono::duration<double>(now - start_).count();
  // A now before start counts as zero seconds, so the budget never goes negative.
  if (seconds < 0) seconds = 0;
  return static_cast<double>(bits_per_second_) / 8.0 * seconds;
}

size_t Pacer::Allowance(Clock::time_point now, size_t want) const {
  if (!limited()) return want;
  double left = BudgetAt(now) - static_cast<double>(sent_);
  if (left <= 0) return 0;
  return left >= static_cast<double>(want) ? want : static_cast<size_t>(left);
}

int Pacer::MsUntil(Clock::time_point now, size_t bytes) const {
  if (!limited()) return 0;
  double missing = static_cast<double>(sent_) + static_cast<double>(bytes) - BudgetAt(now);
  if (missing <= 0) return 0;
  // E.g. 2500 bytes missing at 8 Mbit/s: 2500 × 8000 / 8,000,000 = 2.5, rounded up to 3 ms.
  double ms = std::ceil(missing * 8000.0 / static_cast<double>(bits_per_second_));
  // Very low rates can need more milliseconds than an int holds, so the wait is capped at one
  // billion.
  return ms > 1e9 ? 1000000000 : static_cast<int>(ms);
}

size_t Pacer::BytesPerMs() const {
  if (!limited()) return SIZE_MAX;
  // Rates below 8000 bit/s would give 0 bytes per millisecond, hence the floor of 1.
  return std::max<size_t>(1, static_cast<size_t>(bits_per_second_ / 8000));
}

}  // namespace zorvi::testserver
