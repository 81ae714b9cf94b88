// A clock that tests move by hand.
//
// NowMs starts at a chosen value (near the 32-bit wrap, if a test wants it), NowSeconds at
// start_seconds; Advance moves both. SleepMs advances the clock by the requested time at once
// and yields, so that wait loops in the code under test run through without real waiting.
// All members may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/clock.h"

namespace zorvi::testing {

class FakeClock final : public platform::Clock {
 public:
  explicit FakeClock(uint32_t start_ms = 1000000, int64_t start_seconds = 100000);

  uint32_t NowMs() override;
  int64_t NowSeconds() override;
  void SleepMs(uint32_t ms) override;

  void Advance(uint32_t ms);
  void AdvanceSeconds(int64_t seconds) { Advance(static_cast<uint32_t>(seconds * 1000)); }
  // Total milliseconds slept through SleepMs so far.
  uint64_t slept_ms() const { return slept_ms_.load(); }

 private:
  std::atomic<uint64_t> elapsed_ms_{0};
  std::atomic<uint64_t> slept_ms_{0};
  const uint32_t start_ms_;
  const int64_t start_seconds_;
};

// Installs a FakeClock for a test's scope.
class ScopedFakeClock {
 public:
  explicit ScopedFakeClock(uint32_t start_ms = 1000000) : clock_(start_ms), override_(clock_) {}
  FakeClock& clock() { return clock_; }
  FakeClock* operator->() { return &clock_; }

 private:
  FakeClock clock_;
  platform::ScopedClockOverride override_;
};

}  // namespace zorvi::testing
