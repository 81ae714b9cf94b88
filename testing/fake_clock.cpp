/*
 * Keeps simulated time as an atomic count of milliseconds added to fixed start values; sleeping
 * adds to that count instead of blocking.
 */
#include "testing/fake_clock.h"

#include <thread>

namespace zorvi::testing {

FakeClock::FakeClock(uint32_t start_ms, int64_t start_seconds)
    : start_ms_(start_ms), start_seconds_(start_seconds) {}

uint32_t FakeClock::NowMs() {
  // The sum is cut to 32 bits, so a start near the top wraps NowMs through zero while NowSeconds
  // keeps counting.
  return static_cast<uint32_t>(start_ms_ + elapsed_ms_.load(std::memory_order_acquire));
}

int64_t FakeClock::NowSeconds() {
  return start_seconds_ + static_cast<int64_t>(elapsed_ms_.load(std::memory_order_acquire) / 1000);
}

void FakeClock::SleepMs(uint32_t ms) {
  slept_ms_.fetch_add(ms);
  Advance(ms);
  std::this_thread::yield();
}

void FakeClock::Advance(uint32_t ms) {
  elapsed_ms_.fetch_add(ms, std::memory_order_acq_rel);
}

}  // namespace zorvi::testing
