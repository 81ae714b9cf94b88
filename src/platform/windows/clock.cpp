// The clock on Windows: the multimedia timer, whose counter is the wrapping 32-bit millisecond
// value that the engine's figures are made of, at the 1 ms resolution the agent asks for at
// start-up (a period of 1 ms also makes Sleep that fine).
#include "platform/clock.h"

// clang-format off
#include <windows.h>
#include <mmsystem.h>
// clang-format on

#include <atomic>

namespace zorvi::platform {
namespace {

class MultimediaClock final : public Clock {
 public:
  uint32_t NowMs() override { return timeGetTime(); }
  int64_t NowSeconds() override { return static_cast<int64_t>(GetTickCount64() / 1000); }
  uint32_t MsToNextSecond() override {
    // From the 64-bit tick count that NowSeconds reads: the 32-bit counter starts at no whole
    // second of it.
    return 1000u - static_cast<uint32_t>(GetTickCount64() % 1000);
  }
  void SleepMs(uint32_t ms) override {
    if (ms == 0) {
      SwitchToThread();
      return;
    }
    Sleep(ms);
  }
};

std::atomic<Clock*> g_current{nullptr};

}  // namespace

Clock& SystemClock() {
  static MultimediaClock clock;
  return clock;
}

Clock& CurrentClock() {
  Clock* c = g_current.load(std::memory_order_acquire);
  return c != nullptr ? *c : SystemClock();
}

ScopedClockOverride::ScopedClockOverride(Clock& clock)
    : previous_(g_current.exchange(&clock, std::memory_order_acq_rel)) {}

ScopedClockOverride::~ScopedClockOverride() {
  g_current.store(previous_, std::memory_order_release);
}

uint32_t TimeGetTime() {
  return CurrentClock().NowMs();
}
int64_t NowSeconds() {
  return CurrentClock().NowSeconds();
}
void SleepMs(uint32_t ms) {
  CurrentClock().SleepMs(ms);
}
uint32_t MsToNextSecond() {
  return CurrentClock().MsToNextSecond();
}

bool TimeGetDevCaps(TimerCaps* caps) {
  if (caps == nullptr) return false;
  TIMECAPS tc{};
  if (timeGetDevCaps(&tc, sizeof(tc)) != MMSYSERR_NOERROR) return false;
  caps->period_min = tc.wPeriodMin;
  caps->period_max = tc.wPeriodMax;
  return true;
}

bool TimeBeginPeriod(uint32_t period_ms) {
  return timeBeginPeriod(period_ms) == TIMERR_NOERROR;
}

}  // namespace zorvi::platform
