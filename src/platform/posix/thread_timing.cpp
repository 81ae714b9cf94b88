/*
 * Per-thread scheduling settings on Linux: timer slack through prctl, scoped or permanent, and
 * switching the calling thread between SCHED_FIFO priority 1 and SCHED_OTHER.
 */
#include "platform/thread_timing.h"

#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>

namespace zorvi::platform {

ScopedTimerSlack::ScopedTimerSlack(unsigned long ns)
    : previous_(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0)) {
  prctl(PR_SET_TIMERSLACK, ns, 0, 0, 0);
}

ScopedTimerSlack::~ScopedTimerSlack() {
  // A failed PR_GET_TIMERSLACK gives -1, and then nothing is restored.
  if (previous_ > 0) prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(previous_), 0, 0, 0);
}

void UseFineTimerSlack() {
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

bool RaiseThreadPriority() {
  sched_param param{};
  param.sched_priority = 1;
  return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

void RestoreThreadPriority() {
  sched_param param{};
  param.sched_priority = 0;
  pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
}

void YieldThread() {
  sched_yield();
}

}  // namespace zorvi::platform
