// How promptly the calling thread's sleeps end and how soon it runs when it wakes: for the
// threads that pace packets by their due times (the capacity and VoIP streams).
//
// Linux lets a sleep end up to the thread's timer slack late (50 µs by default) and queues a
// waking thread behind every runnable one; these calls cut the slack and raise the thread to
// the lowest real-time priority. Where a system has no timer slack (Windows: the timer period,
// which the engine sets for the whole process at start-up, bounds it) the slack calls do
// nothing.
//
// Thread safety: each call acts on the calling thread only.
// Failure: a refused priority answers false and changes nothing; the slack is best effort.
#pragma once

namespace zorvi::platform {

// The calling thread's timer slack is ns while this object lives, then what it was.
class ScopedTimerSlack {
 public:
  explicit ScopedTimerSlack(unsigned long ns);
  ~ScopedTimerSlack();
  ScopedTimerSlack(const ScopedTimerSlack&) = delete;
  ScopedTimerSlack& operator=(const ScopedTimerSlack&) = delete;

 private:
  int previous_;  // <= 0: not known, nothing to give back
};

// The calling thread's finest timer slack, for the rest of its life.
void UseFineTimerSlack();

// Runs the calling thread ahead of ordinary ones (Linux: SCHED_FIFO priority 1, which needs
// root, CAP_SYS_NICE or an RLIMIT_RTPRIO above 0); false when refused.
bool RaiseThreadPriority();
// Back to ordinary scheduling.
void RestoreThreadPriority();

// Gives the processor to another runnable thread.
void YieldThread();

}  // namespace zorvi::platform
