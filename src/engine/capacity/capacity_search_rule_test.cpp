// The search's rule, one row per branch. Every expected state was worked out by hand from the
// rule's words (capacity_search_rule.h) with noLoss 1.00 %, significantLoss 5.00 % and a cap of
// 1 000 000 bytes per second; a stream ran 2000 ms of the 2500 it was allowed unless a row says
// otherwise.
#include "engine/capacity/capacity_search_rule.h"

#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace zorvi::engine {
namespace {

// Rules shared by every row; with them, 100 and 500 sit at the two class borders that the
// Thresholds test probes.
constexpr SearchRules kRules{100, 500, 1000000};

// A valid stream that ran 2000 of its 2500 ms, so a raise never ends as buffering.
StreamOutcome Loss(int32_t loss) {
  return {true, loss, 2000, 2500};
}
// No loss figure, and an elapsed time of 0 that can never count as buffering.
StreamOutcome Invalid() {
  return {false, 0, 0, 2500};
}

// One branch of the rule: the state before, the stream, the state expected after, and the three
// step fields.
struct Row {
  const char* name;
  SearchState in;
  StreamOutcome outcome;
  SearchState want;
  BoundMoved moved;
  RaiseOutcome raise;
  SearchNext next;
};

// Makes gtest name a failing row by its name only.
void PrintTo(const Row& row, std::ostream* out) {
  *out << row.name;
}

// A one-line dump of every field, for the failure message.
std::string Describe(const SearchState& s) {
  std::ostringstream out;
  out << "{R " << s.rate << ", N " << s.max_no_loss << ", S " << s.max_slight_loss << ", M "
      << s.min_with_loss << ", preferHigher " << s.prefer_higher << ", cycles " << s.cycles
      << ", result " << s.result << ", done " << s.done << ", limit " << s.limit_reached << "}";
  return out.str();
}

// Compares every field of SearchState, so a change to any field fails the row.
bool Same(const SearchState& a, const SearchState& b) {
  return a.rate == b.rate && a.max_no_loss == b.max_no_loss &&
         a.max_slight_loss == b.max_slight_loss && a.min_with_loss == b.min_with_loss &&
         a.prefer_higher == b.prefer_higher && a.cycles == b.cycles && a.result == b.result &&
         a.done == b.done && a.limit_reached == b.limit_reached;
}

// Designated fields: rate, N, S, M, preferHigher, cycles, result, done, limit.
const std::vector<Row> kRows = {
    {"InvalidStreamIsLossyATenthDownThenClassedLossFreeAndRaisedAboveM",
     {.rate = 100000},
     Invalid(),
     {.rate = 108000,
      .max_no_loss = 90000,
      .min_with_loss = 100000,
      .prefer_higher = false,
      .done = true},
     BoundMoved::kNoLoss,
     RaiseOutcome::kRaised,
     SearchNext::kEnded},
    {"InvalidStreamATenthBelowNEndsWithN",
     {.rate = 100000, .max_no_loss = 95000},
     Invalid(),
     {.rate = 108000,
      .max_no_loss = 95000,
      .min_with_loss = 100000,
      .prefer_higher = false,
      .result = 95000,
      .done = true},
     BoundMoved::kNone,
     RaiseOutcome::kRaised,
     SearchNext::kEnded},
    {"Loss9901HalvesThenSignificantWithNothingKnownHalvesAgain",
     {.rate = 100000},
     Loss(9901),
     {.rate = 25000, .min_with_loss = 100000, .prefer_higher = false, .cycles = 1},
     BoundMoved::kNone,
     RaiseOutcome::kNotRaised,
     SearchNext::kAnotherCycle},
    {"Loss9900IsOnlySignificant",
     {.rate = 100000},
     Loss(9900),
     {.rate = 50000, .cycles = 1},
     BoundMoved::kNone,
     RaiseOutcome::kNotRaised,
     SearchNext::kAnotherCycle},
    {"Loss9901WithNKnownEndsWithTheHalvedRateAsM",
     {.rate = 100000, .max_no_loss = 40000},
     Loss(9901),
     {.rate = 50000, .max_no_loss = 40000, .min_with_loss = 50000, .result = 50000, .done = true},
     BoundMoved::kWithLoss,
     RaiseOutcome::kNotRaised,
     SearchNext::kEnded},
    {"LossFreeAtTheThresholdTakesNAndAFifthMore",
     {.rate = 100000},
     Loss(100),
     {.rate = 120000, .max_no_loss = 100000, .cycles = 1},
     BoundMoved::kNoLoss,
     RaiseOutcome::kRaised,
     SearchNext::kAnotherCycle},
    {"LossFreeBelowNKeepsN",
     {.rate = 100000, .max_no_loss = 150000, .cycles = 3},
     Loss(0),
     {.rate = 120000, .max_no_loss = 150000, .cycles = 4},
     BoundMoved::kNone,
     RaiseOutcome::kRaised,
     SearchNext::kAnotherCycle},
    {"LossFreeAtTheCapReachesTheLimit",
     {.rate = 1000000},
     Loss(0),
     {.rate = 1000000, .max_no_loss = 1000000, .result = 1000000, .limit_reached = true},
     BoundMoved::kNoLoss,
     RaiseOutcome::kLimitReached,
     SearchNext::kEnded},
    {"LossFreeBelowTheCapIsRaisedToTheCapNotBeyond",
     {.rate = 900000},
     Loss(0),
     {.rate = 1000000, .max_no_loss = 900000, .cycles = 1},
     BoundMoved::kNoLoss,
     RaiseOutcome::kRaised,
     SearchNext::kAnotherCycle},
    {"LossFreeStreamThatRanItsLongestIsBuffering",
     {.rate = 100000},
     {true, 0, 2500, 2500},
     {.rate = 100000, .max_no_loss = 100000, .result = 100000, .done = true},
     BoundMoved::kNoLoss,
     RaiseOutcome::kBuffering,
     SearchNext::kEnded},
    {"RaisedAboveAKnownMEnds",
     {.rate = 100000, .min_with_loss = 110000},
     Loss(0),
     {.rate = 120000, .max_no_loss = 100000, .min_with_loss = 110000, .done = true},
     BoundMoved::kNoLoss,
     RaiseOutcome::kRaised,
     SearchNext::kEnded},
    {"SlightWithoutNTakesSAndHalves",
     {.rate = 100000},
     Loss(101),
     {.rate = 50000, .max_slight_loss = 100000, .cycles = 1},
     BoundMoved::kSlightLoss,
     RaiseOutcome::kNotRaised,
     SearchNext::kAnotherCycle},
    {"SlightBelowSWithNKnownKeepsSAndRaises",
     {.rate = 100000, .max_no_loss = 80000, .max_slight_loss = 150000},
     Loss(499),
     {.rate = 120000, .max_no_loss = 80000, .max_slight_loss = 150000, .cycles = 1},
     BoundMoved::kNone,
     RaiseOutcome::kRaised,
     SearchNext::kAnotherCycle},
    {"SignificantWithNKnownTakesMAndEnds",
     {.rate = 100000, .max_no_loss = 80000, .prefer_higher = false},
     Loss(500),
     {.rate = 100000,
      .max_no_loss = 80000,
      .min_with_loss = 100000,
      .result = 100000,
      .done = true},
     BoundMoved::kWithLoss,
     RaiseOutcome::kNotRaised,
     SearchNext::kEnded},
    {"SignificantAboveALowerMKeepsMAndEndsWithIt",
     {.rate = 100000, .max_no_loss = 80000, .min_with_loss = 90000},
     Loss(700),
     {.rate = 100000, .max_no_loss = 80000, .min_with_loss = 90000, .result = 90000, .done = true},
     BoundMoved::kNone,
     RaiseOutcome::kNotRaised,
     SearchNext::kEnded},
    {"SignificantWithOnlySKnownTakesMPrefersHigherAndHalves",
     {.rate = 100000, .max_slight_loss = 60000, .min_with_loss = 150000, .prefer_higher = false},
     Loss(700),
     {.rate = 50000, .max_slight_loss = 60000, .min_with_loss = 100000, .cycles = 1},
     BoundMoved::kWithLoss,
     RaiseOutcome::kNotRaised,
     SearchNext::kAnotherCycle},
    {"HalvedToNothingIsNoData",
     {.rate = 1},
     Loss(700),
     {.rate = 0, .done = true},
     BoundMoved::kNone,
     RaiseOutcome::kNotRaised,
     SearchNext::kNoData},
    {"TheFiftiethCycleEndsWithTheNextRate",
     {.rate = 100000, .cycles = 49},
     Loss(0),
     {.rate = 120000, .max_no_loss = 100000, .cycles = 50, .result = 120000, .done = true},
     BoundMoved::kNoLoss,
     RaiseOutcome::kRaised,
     SearchNext::kIterationLimit},
};

class SearchRuleTest : public ::testing::TestWithParam<Row> {};

// Each row runs through one NextSearchStep and is compared in full: state, moved bound, raise
// outcome and what follows.
TEST_P(SearchRuleTest, NextStep) {
  const Row& row = GetParam();
  // First row traced: invalid at 100000 gives M = 100000, preferHigher no, R = 90000, and N is 0
  // so nothing ends. Classed loss-free, N becomes 90000; the raise to 108000 lands above M, so the
  // search is done with no result and no counted cycle.
  const SearchStep step = NextSearchStep(row.in, row.outcome, kRules);
  // With N = 95000, the reduced 90000 falls below N and ends the search with 95000. N is kept
  // (moved none), yet the raise still runs to 108000.
  EXPECT_TRUE(Same(step.state, row.want))
      << "got  " << Describe(step.state) << "\nwant " << Describe(row.want);
  // Loss9901WithNKnown: halved to 50000 with M = 100000, then significant with N known lowers M to
  // 50000, sets preferHigher and ends on it.
  EXPECT_EQ(step.moved, row.moved);
  EXPECT_EQ(step.raise, row.raise);
  // Fiftieth cycle: 100000 is raised to 120000, cycles 49 → 50 reaches the limit, and the next
  // rate becomes the result.
  EXPECT_EQ(step.next, row.next);
}

// Each instantiated test is named after its row.
INSTANTIATE_TEST_SUITE_P(Branches, SearchRuleTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& row) {
                           return std::string(row.param.name);
                         });

TEST(SearchRuleClassTest, Thresholds) {
  // The borders of kRules: 100 is still loss-free, 101 and 499 are slight, and 500 is significant.
  EXPECT_EQ(ClassifyLoss(0, kRules), LossClass::kLossFree);
  EXPECT_EQ(ClassifyLoss(100, kRules), LossClass::kLossFree);
  EXPECT_EQ(ClassifyLoss(101, kRules), LossClass::kSlight);
  EXPECT_EQ(ClassifyLoss(499, kRules), LossClass::kSlight);
  EXPECT_EQ(ClassifyLoss(500, kRules), LossClass::kSignificant);
  // Significant loss raised to the no-loss value: there is no slight band.
  const SearchRules no_band{10, 10, 1000000};
  // 10 equals no_loss and is loss-free, while 11 is already significant.
  EXPECT_EQ(ClassifyLoss(10, no_band), LossClass::kLossFree);
  EXPECT_EQ(ClassifyLoss(11, no_band), LossClass::kSignificant);
}

TEST(SearchRuleEndTest, ConvergedWithinFiftyKilobitsAndTheFallback) {
  // 106250 − 100000 = 6250, exactly the limit, so it converges; 6251 does not.
  EXPECT_TRUE(SearchConverged({.rate = 1, .max_no_loss = 100000, .min_with_loss = 106250}));
  EXPECT_FALSE(SearchConverged({.rate = 1, .max_no_loss = 100000, .min_with_loss = 106251}));
  // An unknown N or M (0) never converges, however close the other one is.
  EXPECT_FALSE(SearchConverged({.rate = 1, .max_no_loss = 0, .min_with_loss = 6000}));
  EXPECT_FALSE(SearchConverged({.rate = 1, .max_no_loss = 3000, .min_with_loss = 0}));

  // preferHigher defaults to true, so the answer is max(6000, 3000).
  EXPECT_EQ(SearchFallback({.max_no_loss = 3000, .min_with_loss = 6000}), 6000);
  EXPECT_EQ(SearchFallback({.max_no_loss = 3000, .min_with_loss = 6000, .prefer_higher = false}),
            3000);
  // Without a loss-free rate, the slight one stands in for it.
  EXPECT_EQ(
      SearchFallback({.max_slight_loss = 5000, .min_with_loss = 9000, .prefer_higher = false}),
      5000);
  // With N and S both 0, n is 0, and min(9000, 0) = 0 reads to the loop as no rate.
  EXPECT_EQ(SearchFallback({.min_with_loss = 9000, .prefer_higher = false}), 0);
  // Preferring higher, the same state answers M = 9000.
  EXPECT_EQ(SearchFallback({.min_with_loss = 9000}), 9000);
}

}  // namespace
}  // namespace zorvi::engine
