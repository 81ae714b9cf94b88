#include "testserver/voip/impairment_plan.h"

#include <gtest/gtest.h>

#include <vector>

namespace zorvi::testserver::voip {
namespace {

TEST(ImpairmentPlanTest, DropEveryNth) {
  VoipImpairment i;
  i.drop_every = 50;
  const ImpairmentPlan plan(i);
  std::vector<uint32_t> dropped;
  for (uint32_t n = 0; n < 200; ++n) {
    if (plan.Dropped(n)) dropped.push_back(n);
  }
  EXPECT_EQ(dropped, (std::vector<uint32_t>{49, 99, 149, 199}));
}

TEST(ImpairmentPlanTest, SeededShareIsRepeatableAndNearItsShare) {
  VoipImpairment i;
  i.drop_share = 0.02;
  i.seed = 7;
  const ImpairmentPlan a(i), b(i);
  int lost = 0;
  for (uint32_t n = 0; n < 100000; ++n) {
    EXPECT_EQ(a.Dropped(n), b.Dropped(n));
    EXPECT_EQ(a.Dropped(n), SeededShareChooses(7, n, 0.02));
    lost += a.Dropped(n) ? 1 : 0;
  }
  EXPECT_NEAR(lost, 2000, 200);
  i.seed = 8;
  const ImpairmentPlan other(i);
  int differ = 0;
  for (uint32_t n = 0; n < 1000; ++n) differ += a.Dropped(n) != other.Dropped(n) ? 1 : 0;
  EXPECT_GT(differ, 0) << "another seed loses other packets";
  EXPECT_FALSE(SeededShareChooses(7, 3, 0));
  EXPECT_TRUE(SeededShareChooses(7, 3, 1));
}

TEST(ImpairmentPlanTest, UpstreamTimesSitOnTheSendersGrid) {
  // 50 packets a second, 20 ms apart, the first 2.3 ms after the session's start; a packet that
  // left late (never early) arrives late by as much: 0.9 ms late stays in its ms, 1.2 ms late is
  // one ms late.
  const int64_t ref = 1000000;
  const std::vector<int64_t> late = {0, 400, 900, 150, 1200, 390};
  std::vector<int64_t> arrivals;
  for (size_t k = 0; k < late.size(); ++k) {
    arrivals.push_back(ref + 2300 + static_cast<int64_t>(k) * 20000 + late[k]);
  }
  arrivals[3] = -1;  // never came
  VoipImpairment none;
  EXPECT_EQ(UpstreamTimes(arrivals, ref, 50, ImpairmentPlan(none)),
            (std::vector<int32_t>{2, 22, 42, -1, 83, 102}));
  // The grid does not depend on which packet came first: the one sent most on time sets it.
  std::vector<int64_t> first_late = arrivals;
  first_late[0] += 700;
  first_late[5] -= 390;
  EXPECT_EQ(UpstreamTimes(first_late, ref, 50, ImpairmentPlan(none)),
            (std::vector<int32_t>{2, 22, 42, -1, 83, 102}));

  VoipImpairment i;
  i.delay_pattern_ms = {0, 4};
  i.swap_pairs = {4};
  i.drop_every = 3;  // packets 2 and 5
  EXPECT_EQ(UpstreamTimes(arrivals, ref, 50, ImpairmentPlan(i)),
            (std::vector<int32_t>{2, 26, -1, -1, 83, -1}))
      << "packet 4 comes 1 ms after its partner only when the partner came";
  i.drop_every = 0;
  EXPECT_EQ(UpstreamTimes(arrivals, ref, 50, ImpairmentPlan(i)),
            (std::vector<int32_t>{2, 26, 42, -1, 107, 106}));
  EXPECT_EQ(UpstreamTimes({-1, -1}, ref, 50, ImpairmentPlan(none)), (std::vector<int32_t>{-1, -1}));
}

}  // namespace
}  // namespace zorvi::testserver::voip
