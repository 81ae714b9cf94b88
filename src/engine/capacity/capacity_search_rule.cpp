/*
 * Computes one step of the pre-test search. NextSearchStep copies the state, first handles an
 * invalid stream or a loss of 9901 or more, then classes the loss and moves N, S or M, and decides
 * on a raise. Last, it either ends the search or counts another cycle, recording each choice in
 * the returned SearchStep for the loop to log. The small helpers are pure as well.
 */
#include "engine/capacity/capacity_search_rule.h"

#include <algorithm>

namespace zorvi::engine {

// Each border counts with the class below it: a loss equal to no_loss is loss-free, and one equal
// to significant_loss is significant.
LossClass ClassifyLoss(int32_t loss, const SearchRules& rules) {
  if (loss <= rules.no_loss) return LossClass::kLossFree;
  if (loss < rules.significant_loss) return LossClass::kSlight;
  return LossClass::kSignificant;
}

SearchStep NextSearchStep(const SearchState& state, const StreamOutcome& outcome,
                          const SearchRules& rules) {
  SearchStep step;
  step.state = state;
  SearchState& s = step.state;
  int64_t& r = s.rate;
  const int32_t loss = outcome.valid ? outcome.loss : 0;

  if (!outcome.valid) {
    s.min_with_loss = r;
    s.prefer_higher = false;
    // 100000 becomes 90000, and that reduced rate is then classed as loss-free below.
    r = r * 9 / 10;
    if (r < s.max_no_loss) {
      s.result = s.max_no_loss;
      s.done = true;
    }
  } else if (loss >= kHalvingLoss) {
    s.min_with_loss = r;
    s.prefer_higher = false;
    // With nothing known, the significant class halves again: 100000 → 50000 → 25000.
    r /= 2;
  }

  // Every stream is classed, with the rate step 1 left (an invalid one as loss-free).
  step.loss_class = ClassifyLoss(loss, rules);
  bool raise = false;
  switch (step.loss_class) {
    case LossClass::kLossFree:
      if (r > s.max_no_loss) {
        s.max_no_loss = r;
        step.moved = BoundMoved::kNoLoss;
      }
      raise = true;
      break;
    case LossClass::kSlight:
      if (s.max_slight_loss == 0 || r > s.max_slight_loss) {
        s.max_slight_loss = r;
        step.moved = BoundMoved::kSlightLoss;
      }
      if (s.max_no_loss != 0) {
        raise = true;
      } else {
        r /= 2;
      }
      break;
    case LossClass::kSignificant:
      if (s.max_no_loss > 0 || s.max_slight_loss > 0) {
        if (s.min_with_loss == 0 || r < s.min_with_loss) {
          s.min_with_loss = r;
          step.moved = BoundMoved::kWithLoss;
        }
        s.prefer_higher = true;
      }
      if (s.max_no_loss > 0) {
        // With N known, the search ends on the lower of the old M and this rate.
        s.result = s.min_with_loss;
        s.done = true;
      } else {
        r /= 2;
      }
      break;
  }

  if (raise) {
    if (r >= rules.rate_cap) {
      s.result = rules.rate_cap;
      s.limit_reached = true;
      step.raise = RaiseOutcome::kLimitReached;
    } else if (outcome.elapsed_ms >= outcome.max_stream_ms) {
      s.result = r;
      s.done = true;
      step.raise = RaiseOutcome::kBuffering;
    } else {
      // 100000 → 120000; 900000 → min(1080000, 1000000) = 1000000.
      r = std::min(r * 12 / 10, rules.rate_cap);
      step.raise = RaiseOutcome::kRaised;
    }
    if (s.min_with_loss > 0 && r > s.min_with_loss) s.done = true;
  }

  if (r == 0) {
    s.done = true;
    step.next = SearchNext::kNoData;
  } else if (!s.done && s.result <= 0) {
    if (++s.cycles >= kMaxSearchCycles) {
      s.result = r;
      s.done = true;
      step.next = SearchNext::kIterationLimit;
    }
  } else {
    // Reached when the search is done or has a result; hitting the cap sets a result without
    // setting done.
    step.next = SearchNext::kEnded;
  }
  return step;
}

bool SearchConverged(const SearchState& s) {
  return s.max_no_loss != 0 && s.min_with_loss != 0 &&
         s.min_with_loss - s.max_no_loss <= kConvergedBytesPerSecond;
}

int64_t SearchFallback(const SearchState& s) {
  const int64_t n = s.max_no_loss != 0 ? s.max_no_loss : s.max_slight_loss;
  return s.prefer_higher ? std::max(s.min_with_loss, n) : std::min(s.min_with_loss, n);
}

}  // namespace zorvi::engine
