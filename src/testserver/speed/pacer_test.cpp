/*
 * Drives Pacer from the clock's epoch with fixed offsets, so the expected budgets are exact: the
 * unlimited case, growth and consumption at 1 MB/s, and precision over a long fast run.
 */
#include "testserver/speed/pacer.h"

#include <gtest/gtest.h>

namespace zorvi::testserver {
namespace {

using std::chrono::milliseconds;

TEST(Pacer, UnlimitedGrantsEverything) {
  Pacer::Clock::time_point start{};
  Pacer pacer(0, start);
  EXPECT_FALSE(pacer.limited());
  EXPECT_EQ(pacer.Allowance(start, 1 << 20), size_t{1} << 20);
  EXPECT_EQ(pacer.MsUntil(start, 1 << 20), 0);
}

TEST(Pacer, BudgetGrowsWithTimeAndStartsEmpty) {
  Pacer::Clock::time_point start{};
  Pacer pacer(8000000, start);  // 1 MB/s: 1000 bytes per ms
  EXPECT_EQ(pacer.BytesPerMs(), 1000u);
  // At start the budget is empty, so even one byte must wait.
  EXPECT_EQ(pacer.Allowance(start, 5000), 0u);
  EXPECT_EQ(pacer.Allowance(start + milliseconds(3), 5000), 3000u);
  EXPECT_EQ(pacer.Allowance(start + milliseconds(10), 5000), 5000u);
  pacer.Consume(3000);
  // At 3 ms the budget was 3000 bytes, all consumed; by 5 ms it is 5000, so 2000 remain.
  EXPECT_EQ(pacer.Allowance(start + milliseconds(3), 5000), 0u);
  EXPECT_EQ(pacer.MsUntil(start + milliseconds(3), 1000), 1);
  EXPECT_EQ(pacer.MsUntil(start + milliseconds(3), 2500), 3);  // 2.5 ms, rounded up
  EXPECT_EQ(pacer.Allowance(start + milliseconds(5), 5000), 2000u);
}

TEST(Pacer, LongRunsStayExact) {
  Pacer::Clock::time_point start{};
  Pacer pacer(100000000000ull, start);  // 100 Gbit/s for two minutes
  // 12.5e9 bytes per second for 120 s is 1.5e12 bytes, exact in a double.
  EXPECT_EQ(pacer.Allowance(start + milliseconds(120000), SIZE_MAX), 1500000000000ull);
}

}  // namespace
}  // namespace zorvi::testserver
