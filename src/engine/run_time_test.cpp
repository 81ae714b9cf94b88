/*
 * Tests the uptime text and the run-time clocks on a fake millisecond clock: FormatUptimeSeconds
 * over a table of seconds, then GetRunTimeSeconds, FormatUptime and GetElapsedMs after
 * ResetRunTimeForTesting.
 */
#include "engine/run_time.h"

#include <gtest/gtest.h>

#include "testing/fake_clock.h"

namespace zorvi::engine {
namespace {

TEST(RunTimeTest, UptimeTextFields) {
  struct Case {
    uint32_t s;
    const char* text;
  } cases[] = {
      {0, "0 days, 0 hours, 0 mins"},
      {59, "0 days, 0 hours, 0 mins"},
      {60, "0 days, 0 hours, 1 mins"},
      {3599, "0 days, 0 hours, 59 mins"},
      {86399, "0 days, 23 hours, 59 mins"},
      {90061, "1 days, 1 hours, 1 mins"},
      {0xFFFFFFFF, "49710 days, 6 hours, 28 mins"},
  };
  // Units are truncated, not rounded: 59 s reads 0 mins, and 90061 = 86400 + 3600 + 60 + 1 reads
  // one of each unit.
  for (const Case& c : cases) EXPECT_EQ(FormatUptimeSeconds(c.s), c.text) << c.s;
}

TEST(RunTimeTest, ClocksStartAtTheFirstQuery) {
  testing::ScopedFakeClock clock(0xFFFFFF00u);  // the millisecond counter wraps on the way
  ResetRunTimeForTesting();
  clock->AdvanceSeconds(500);  // time before the first query does not count
  EXPECT_EQ(GetRunTimeSeconds(), 0u);
  clock->AdvanceSeconds(90061);
  EXPECT_EQ(FormatUptime(), "1 days, 1 hours, 1 mins");
  EXPECT_EQ(GetRunTimeSeconds(), 90061u);

  // The milliseconds count from their own first query, made here, not from the earlier reads of
  // seconds.
  EXPECT_EQ(GetElapsedMs(), 0);
  clock->Advance(0x200);
  EXPECT_EQ(GetElapsedMs(), 0x200);
  ResetRunTimeForTesting();
}

}  // namespace
}  // namespace zorvi::engine
