#include "engine/speed/speed_rtt.h"

#include <gtest/gtest.h>

#include "engine/speed/speed_context.h"

namespace zorvi::engine {
namespace {

RttRecord Record(std::vector<int32_t> samples, int32_t min, int32_t average, int32_t max) {
  RttRecord r;
  r.present = true;
  r.samples = std::move(samples);
  r.min = min;
  r.average = average;
  r.max = max;
  return r;
}

// A failed connect (-1) stays in the merged samples but is no time: min, average and max come
// from the connects that succeeded.
TEST(SpeedRttTest, MergedRecordsLeaveFailedConnectsOutOfTheFigures) {
  const RttRecord m =
      MergeRttRecords(Record({-1, 20, 30}, 20, 25, 30), Record({-1, 22}, 22, 22, 22));
  EXPECT_EQ(m.samples, (std::vector<int32_t>{-1, 20, 30, -1, 22}));
  EXPECT_EQ(m.min, 20);
  EXPECT_EQ(m.average, 24);
  EXPECT_EQ(m.max, 30);
  EXPECT_EQ(m.route_speed_kbps, 26214) << "65535 x 8 / 20";

  const RttRecord none = MergeRttRecords(Record({-1}, -1, -1, -1), Record({-1, -1}, -1, -1, -1));
  EXPECT_EQ(none.samples.size(), 3u);
  EXPECT_EQ(none.min, -1);
  EXPECT_EQ(none.average, -1);
  EXPECT_EQ(none.max, -1);
  EXPECT_EQ(none.route_speed_kbps, -1);
}

}  // namespace
}  // namespace zorvi::engine
