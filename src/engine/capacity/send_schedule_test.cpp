#include "engine/capacity/send_schedule.h"

#include <gtest/gtest.h>

namespace zorvi::engine {
namespace {

TEST(SendSchedule, DueTimesCountFromTheStartSoShortDelaysAreCaughtUp) {
  SendSchedule s(4000);  // one packet every 250 µs
  EXPECT_EQ(s.Take(0, 0), 0);
  EXPECT_EQ(s.Take(1, 900), 250);  // 650 µs late: due times stay, the next ones follow at once
  EXPECT_EQ(s.Take(2, 905), 500);
  EXPECT_EQ(s.Due(3), 750);
  // Late by exactly the catch-up limit: still caught up.
  EXPECT_EQ(s.Take(100, 25000 + SendSchedule::kMaxCatchUpUs), 25000);
  EXPECT_EQ(s.shifts(), 0u);
}

TEST(SendSchedule, AStallLongerThanTheCatchUpLimitMovesTheScheduleOn) {
  SendSchedule s(4000);
  // Packet 40 is due at 10 ms; the thread wakes at 120 ms (110 ms late).
  const int64_t due = s.Take(40, 120000);
  EXPECT_EQ(due, 120000 - SendSchedule::kMaxCatchUpUs);
  EXPECT_EQ(s.shift_us(), 90000);
  EXPECT_EQ(s.shifts(), 1u);
  // The packets missed beyond the limit are not sent in one burst: at most kMaxCatchUpUs worth
  // (80 packets at 4000/s) is due at the moment of waking, and the rate holds after it.
  uint32_t due_at_wake = 0;
  for (uint32_t n = 40; n < 400; ++n) due_at_wake += s.Due(n) <= 120000 ? 1 : 0;
  EXPECT_EQ(due_at_wake, 81u);  // packet 40 itself and the 80 after it
  EXPECT_EQ(s.Due(121) - s.Due(120), 250);
  EXPECT_EQ(s.Take(121, s.Due(121)), 120000 - 20000 + 81 * 250);
  EXPECT_EQ(s.shifts(), 1u);
}

TEST(SendSchedule, RatesThatDoNotDivideASecondKeepTheirAverage) {
  SendSchedule s(3);
  EXPECT_EQ(s.Due(1), 333333);
  EXPECT_EQ(s.Due(3), 1000000);
  EXPECT_EQ(SendSchedule(0).Due(1), 1000000);
}

}  // namespace
}  // namespace zorvi::engine
