// The times of the first and the last data a speed test counted, shared by all its sessions.
//
// Every session thread marks the step time of each count. The first mark fixes the first data
// time; every mark raises the last data time, never lowers it (a session may mark a step time
// it took before another session's later one). The first time and the flag that says it is set
// are one atomic word, so no session ever sees the flag without the time: reading a first time
// of 0 would make the elapsed time the machine's uptime, and every session would stop at once.
// The last time is held as its distance from the first, raised with an atomic maximum, so that
// the millisecond clock may wrap in between.
//
// The first mark and Reset bump engine::TestChanges(), and so does the first mark that
// reaches the elapsed time a reader asked to be woken at (WakeAt): a reader that shows a
// percent of the elapsed time sleeps until the data reaches its next step, not on a timer
// that data lagging behind the wall clock would make it round again and again.
//
// Thread safety: Mark and the readers may be called from any thread at once; Reset only while
// no session runs. Failure: none.
#pragma once

#include <atomic>
#include <cstdint>

namespace zorvi::engine {

class SharedDataClock {
 public:
  // Back to "no data yet".
  void Reset();
  // A session counted data at step_time (the millisecond clock).
  void Mark(uint32_t step_time);
  // Milliseconds between the first and the last mark; 0 before the first.
  int32_t Elapsed() const;
  bool started() const { return first_.load(std::memory_order_acquire) != 0; }
  // The next mark whose elapsed time is at least elapsed_ms bumps engine::TestChanges()
  // (once; a later call replaces the wish). Answers true when the elapsed time is there
  // already, so that a reader never sleeps through a step the data reached while it asked.
  bool WakeAt(int32_t elapsed_ms);
  // The first mark's time; 0 before it.
  uint32_t first() const { return static_cast<uint32_t>(first_.load(std::memory_order_acquire)); }

 private:
  static constexpr uint64_t kSet = uint64_t{1} << 32;

  std::atomic<uint64_t> first_{0};   // kSet | time once set, 0 before
  std::atomic<int32_t> last_ms_{0};  // the last mark's distance from the first, at least 0
  std::atomic<int32_t> wake_at_{0};  // WakeAt's elapsed time; 0: nobody waits
};

}  // namespace zorvi::engine
