/*
 * BackoffMs turns a count of failed tries into a pause. RetryWithBackoff sleeps those pauses
 * between kRetry answers until the budget runs out.
 */
#include "testserver/store/store_retry.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace zorvi::testserver {

uint32_t BackoffMs(int failed_tries) {
  constexpr uint32_t kFirstMs = 25;
  constexpr uint32_t kLongestMs = 1000;
  if (failed_tries < 0) failed_tries = 0;
  // The cap is returned directly from the seventh failure on, so a large count never shifts past
  // 32 bits.
  if (failed_tries >= 6) return kLongestMs;
  return std::min(kLongestMs, kFirstMs << failed_tries);
}

Attempt RetryWithBackoff(uint32_t budget_ms, const std::function<Attempt()>& attempt) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(budget_ms);
  for (int failed = 0;; ++failed) {
    const Attempt answer = attempt();
    if (answer != Attempt::kRetry) return answer;
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return answer;
    // The pause is clipped to what is left of the budget. With a budget of 100 ms and instant
    // tries, the tries start at 0, 25, 75 and 100 ms, and then kRetry is returned.
    const auto pause =
        std::min<Clock::duration>(std::chrono::milliseconds(BackoffMs(failed)), deadline - now);
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace zorvi::testserver
