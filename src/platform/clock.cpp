// The clock every caller reads: the system's (SystemClock, in posix/ or windows/) unless a test
// put another in its place. Makes no system call itself, so both builds share it.
#include "platform/clock.h"

#include <atomic>

namespace zorvi::platform {
namespace {

std::atomic<Clock*> g_current{nullptr};

}  // namespace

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

}  // namespace zorvi::platform
