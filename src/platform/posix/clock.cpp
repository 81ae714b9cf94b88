#include "platform/clock.h"

#include <sched.h>

#include <ctime>

namespace zorvi::platform {
namespace {

class MonotonicClock final : public Clock {
 public:
  uint32_t NowMs() override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Truncation to 32 bits is the point: the counter wraps like the original one.
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                                 static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
  }
  int64_t NowSeconds() override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
  }
  uint32_t MsToNextSecond() override {
    // From the nanoseconds, not NowMs: the 32-bit counter's wrap is no whole second.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return 1000u - static_cast<uint32_t>(ts.tv_nsec / 1000000);
  }
  void SleepMs(uint32_t ms) override {
    if (ms == 0) {
      sched_yield();
      return;
    }
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0) {
    }
  }
};

}  // namespace

Clock& SystemClock() {
  static MonotonicClock clock;
  return clock;
}

bool TimeGetDevCaps(TimerCaps* caps) {
  if (caps == nullptr) return false;
  caps->period_min = 1;
  caps->period_max = 1000000;
  return true;
}

bool TimeBeginPeriod(uint32_t period_ms) {
  return period_ms >= 1;
}

}  // namespace zorvi::platform
