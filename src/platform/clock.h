// Millisecond and seconds clocks behind one seam.
//
// Production code reads time only through this header: TimeGetTime() is the engine's wrapping
// 32-bit millisecond counter, NowSeconds() a monotonic seconds clock, SleepMs() the one way to
// wait for time to pass. Tests install a FakeClock (testing/fake_clock.h) with
// ScopedClockOverride, so that throttles, expiries and waits run without real sleeping.
//
// Thread safety: every function may be called from any thread. Installing an override is meant
// for test set-up, while no other thread is using the clock.
#pragma once

#include <cstdint>

namespace zorvi::platform {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since an arbitrary start; wraps every 2^32 ms (about 49.7 days).
  virtual uint32_t NowMs() = 0;
  // Whole seconds of a monotonic clock.
  virtual int64_t NowSeconds() = 0;
  // Blocks the calling thread for ms milliseconds; 0 yields the processor.
  virtual void SleepMs(uint32_t ms) = 0;
  // Milliseconds (1..1000) until NowSeconds() next moves on, for a wait that must end as a
  // second turns. The default suits a clock whose NowMs counts from a whole second.
  virtual uint32_t MsToNextSecond() { return 1000 - NowMs() % 1000; }
};

// The real clock: CLOCK_MONOTONIC.
Clock& SystemClock();

// The clock in force: the system clock unless a test installed another.
Clock& CurrentClock();

// Installs a clock for the lifetime of this object; restores the previous one after.
class ScopedClockOverride {
 public:
  explicit ScopedClockOverride(Clock& clock);
  ~ScopedClockOverride();
  ScopedClockOverride(const ScopedClockOverride&) = delete;
  ScopedClockOverride& operator=(const ScopedClockOverride&) = delete;

 private:
  Clock* previous_;
};

// The engine's millisecond counter (the current clock's NowMs).
uint32_t TimeGetTime();
// Monotonic seconds of the current clock.
int64_t NowSeconds();
// Sleeps through the current clock; 0 yields.
void SleepMs(uint32_t ms);
// The current clock's MsToNextSecond.
uint32_t MsToNextSecond();

// Timer resolution. Linux timers already have sub-millisecond resolution, so the capability
// query reports 1 ms .. 1,000,000 ms and a period request always succeeds.
struct TimerCaps {
  uint32_t period_min;
  uint32_t period_max;
};
bool TimeGetDevCaps(TimerCaps* caps);
bool TimeBeginPeriod(uint32_t period_ms);

}  // namespace zorvi::platform
