// The pre-test search's rule: from the search's state and what one stream gave, the rate of the
// next stream, or the search's end. A pure function, so that every branch is one row of a table
// test; the loop around it (capacity_search.h) runs the streams, logs and pauses.
//
// Rates are bytes per second, loss hundredths of a per cent. R is the rate of the stream just
// run, N the highest loss-free rate, S the highest rate with slight loss, M the lowest lossy rate.
//
//   1. A stream without a loss figure: M = R, preferHigher = no, R = R × 9 / 10; if that is below
//      N, the search ends with N. Its loss reads 0 below.
//      A loss of 9901 or more: M = R, preferHigher = no, R = R / 2.
//   2. The loss, with the R step 1 left, is classed: L ≤ noLoss loss-free, L < significantLoss
//      slight, else significant.
//      - loss-free: N = R when R is higher; raise.
//      - slight: S = R when S is 0 or R is higher; raise when N ≠ 0, else R = R / 2.
//      - significant: when N or S is known, M = R when M is 0 or R is lower, and preferHigher =
//        yes; with N known the search ends with M, else R = R / 2.
//      - raise: R ≥ the cap ends the search with the cap (the limit is reached); a stream that
//        ran to its longest allowed length ends it with R (buffering); else R = min(R × 12 / 10,
//        cap). After any of the three, R above a known M ends the search.
//   3. R = 0 ends the search (no data); else a search that goes on counts the cycle, and its
//      50th cycle ends it with R.
// When the search ends without a rate, the answer is max(M, N) when preferHigher, else
// min(M, N), with N = S when no loss-free rate is known (SearchFallback).
//
// Thread safety: pure functions of their arguments.
#pragma once

#include <cstdint>

namespace zorvi::engine {

inline constexpr int64_t kConvergedBytesPerSecond = 6250;
inline constexpr int kMaxSearchCycles = 50;
inline constexpr int32_t kHalvingLoss = 9901;

struct SearchState {
  int64_t rate = 0;             // R: the rate of the next stream
  int64_t max_no_loss = 0;      // N (0: unknown)
  int64_t max_slight_loss = 0;  // S
  int64_t min_with_loss = 0;    // M
  bool prefer_higher = true;
  int cycles = 0;       // cycles counted so far
  int64_t result = -1;  // the rate found; ≤ 0 while there is none
  bool done = false;
  bool limit_reached = false;
};

// What the search reads from one stream.
struct StreamOutcome {
  bool valid = false;  // the stream produced a loss figure
  int32_t loss = 0;    // read only when valid
  uint32_t elapsed_ms = 0;
  uint32_t max_stream_ms = 0;  // the longest the stream was allowed to take
};

struct SearchRules {
  int32_t no_loss = 0;
  int32_t significant_loss = 0;
  int64_t rate_cap = 0;
};

enum class LossClass { kLossFree, kSlight, kSignificant };
// Which bound took the rate (each has its log line).
enum class BoundMoved { kNone, kNoLoss, kSlightLoss, kWithLoss };
enum class RaiseOutcome { kNotRaised, kRaised, kLimitReached, kBuffering };
// What follows the step: another cycle, or the end and why.
enum class SearchNext { kAnotherCycle, kEnded, kNoData, kIterationLimit };

struct SearchStep {
  SearchState state;
  LossClass loss_class = LossClass::kLossFree;
  BoundMoved moved = BoundMoved::kNone;
  RaiseOutcome raise = RaiseOutcome::kNotRaised;
  SearchNext next = SearchNext::kAnotherCycle;
};

LossClass ClassifyLoss(int32_t loss, const SearchRules& rules);
// state.rate is the rate the stream ran at.
SearchStep NextSearchStep(const SearchState& state, const StreamOutcome& outcome,
                          const SearchRules& rules);
// N and M are known and lie within 50 000 bps of each other: no stream is needed to tell them
// apart.
bool SearchConverged(const SearchState& state);
// The answer of a search that ended without a rate of its own.
int64_t SearchFallback(const SearchState& state);

}  // namespace zorvi::engine
