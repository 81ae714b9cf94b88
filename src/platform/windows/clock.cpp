// The clock on Windows: the multimedia timer, whose counter is the wrapping 32-bit millisecond
// value that the engine's figures are made of, at the 1 ms resolution the agent asks for at
// start-up (a period of 1 ms also makes Sleep that fine).
#include "platform/clock.h"

// clang-format off
#include <windows.h>
#include <mmsystem.h>
// clang-format on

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

}  // namespace

Clock& SystemClock() {
  static MultimediaClock clock;
  return clock;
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
