// The back-off of a store write while its database is away: a few quick tries, then longer
// pauses, within one overall budget, so that a post neither gives up at the first lost
// connection nor holds its client for ever.
//
// Thread safety: pure functions, any thread (RetryWithBackoff sleeps on the calling thread).
#pragma once

#include <cstdint>
#include <functional>

namespace zorvi::testserver {

enum class Attempt { kDone, kRetry, kGiveUp };

// The pause after the n-th failed try (n from 0): 25 ms doubling up to 1 s.
uint32_t BackoffMs(int failed_tries);

// Calls attempt until it answers kDone or kGiveUp, or until budget_ms have passed with it
// answering kRetry (the last try may start just before the budget ends). The last answer.
Attempt RetryWithBackoff(uint32_t budget_ms, const std::function<Attempt()>& attempt);

}  // namespace zorvi::testserver
