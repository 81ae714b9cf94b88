// Thread timing on Windows: no timer slack (the process's timer period, set to 1 ms at
// start-up, bounds how late a sleep ends); priority through the thread's own class.
#include "platform/thread_timing.h"

#include <windows.h>

namespace zorvi::platform {

ScopedTimerSlack::ScopedTimerSlack(unsigned long /*ns*/) : previous_(0) {}

ScopedTimerSlack::~ScopedTimerSlack() = default;

void UseFineTimerSlack() {}

bool RaiseThreadPriority() {
  return SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL) != 0;
}

void RestoreThreadPriority() {
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL);
}

void YieldThread() {
  SwitchToThread();
}

}  // namespace zorvi::platform
