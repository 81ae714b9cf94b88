#include "engine/speed/data_clock.h"

#include "engine/change_notifier.h"

namespace zorvi::engine {

void SharedDataClock::Reset() {
  first_.store(0);
  last_ms_.store(0);
  wake_at_.store(0);
  TestChanges().Bump();
}

void SharedDataClock::Mark(uint32_t step_time) {
  uint64_t first = first_.load(std::memory_order_acquire);
  if (first == 0) {
    const uint64_t mine = kSet | step_time;
    // The loser of a race reads the winner's time into `first`.
    if (first_.compare_exchange_strong(first, mine, std::memory_order_acq_rel)) {
      first = mine;
      // From here the progress moves with time: its reader learns when to look next.
      TestChanges().Bump();
    }
  }
  const auto since_first = static_cast<int32_t>(step_time - static_cast<uint32_t>(first));
  int32_t last = last_ms_.load(std::memory_order_relaxed);
  while (since_first > last &&
         !last_ms_.compare_exchange_weak(last, since_first, std::memory_order_relaxed)) {
  }
  // Paired with the fence in WakeAt: either this mark sees the wish, or the wisher sees this
  // mark's time.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  int32_t wake = wake_at_.load(std::memory_order_relaxed);
  if (wake > 0 && since_first >= wake &&
      wake_at_.compare_exchange_strong(wake, 0, std::memory_order_relaxed)) {
    TestChanges().Bump();
  }
}

bool SharedDataClock::WakeAt(int32_t elapsed_ms) {
  wake_at_.store(elapsed_ms > 0 ? elapsed_ms : 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return Elapsed() >= elapsed_ms;
}

int32_t SharedDataClock::Elapsed() const {
  if (first_.load(std::memory_order_acquire) == 0) return 0;
  return last_ms_.load(std::memory_order_relaxed);
}

}  // namespace zorvi::engine
