/*
 * Drives AwaitedReports with explicit time points, so staleness is exact to the millisecond. The
 * tests cover reports that end one client's wait, the window counted from each client's last
 * begin, and eviction once the list is full.
 */
#include "testserver/control/awaited_reports.h"

#include <gtest/gtest.h>

#include <string>

namespace zorvi::testserver {
namespace {

using std::chrono::milliseconds;
using Clock = AwaitedReports::Clock;

TEST(AwaitedReports, AReportEndsTheWaitForItsClientOnly) {
  AwaitedReports awaited;
  const Clock::time_point t0 = Clock::now();
  awaited.Began("10.0.0.1", t0);
  awaited.Began("10.0.0.2", t0);
  awaited.Began("10.0.0.1", t0 + milliseconds(10));  // its ticket after its configuration
  EXPECT_EQ(awaited.Awaited(milliseconds(1000), t0 + milliseconds(20)), 2u);
  awaited.Reported("10.0.0.1");
  EXPECT_EQ(awaited.Awaited(milliseconds(1000), t0 + milliseconds(20)), 1u);
  // Erasing a key that is not there is harmless, and the count stays 1.
  awaited.Reported("10.0.0.9");  // a report from a client that began no test
  EXPECT_EQ(awaited.Awaited(milliseconds(1000), t0 + milliseconds(20)), 1u);
  awaited.Reported("10.0.0.2");
  EXPECT_EQ(awaited.Awaited(milliseconds(1000), t0 + milliseconds(20)), 0u);
}

TEST(AwaitedReports, AClientCountsFromItsLastBeginUntilStale) {
  AwaitedReports awaited;
  const Clock::time_point t0 = Clock::now();
  awaited.Began("a", t0);
  awaited.Began("b", t0 + milliseconds(500));
  EXPECT_EQ(awaited.Awaited(milliseconds(1000), t0 + milliseconds(999)), 2u);
  // At t0+1000, "a" is exactly 1000 ms old and drops out. "b" is 500 ms old and still counts.
  EXPECT_EQ(awaited.Awaited(milliseconds(1000), t0 + milliseconds(1000)), 1u);
  EXPECT_EQ(awaited.Awaited(milliseconds(1000), t0 + milliseconds(1500)), 0u);
  awaited.Began("a", t0 + milliseconds(1400));  // a new test of the same client
  // The second begin moved "a" to t0+1400, so at t0+1500 it is 100 ms old and counts again, while
  // "b" (1000 ms) does not.
  EXPECT_EQ(awaited.Awaited(milliseconds(1000), t0 + milliseconds(1500)), 1u);
}

TEST(AwaitedReports, AFullListDropsTheClientThatBeganLongestAgo) {
  AwaitedReports awaited;
  const Clock::time_point t0 = Clock::now();
  awaited.Began("first", t0);
  for (size_t i = 1; i < AwaitedReports::kMaxAwaited; ++i) {
    awaited.Began("client " + std::to_string(i), t0 + milliseconds(1));
  }
  awaited.Began("late", t0 + milliseconds(2));
  // Before "late", the list held "first" plus kMaxAwaited−1 clients, the cap exactly. Adding
  // "late" made kMaxAwaited+1 entries, and the only entry at t0, "first", was erased.
  EXPECT_EQ(awaited.Awaited(milliseconds(1000), t0 + milliseconds(3)), AwaitedReports::kMaxAwaited);
  // "first" went; reporting it changes nothing, reporting "late" does.
  awaited.Reported("first");
  EXPECT_EQ(awaited.Awaited(milliseconds(1000), t0 + milliseconds(3)), AwaitedReports::kMaxAwaited);
  awaited.Reported("late");
  EXPECT_EQ(awaited.Awaited(milliseconds(1000), t0 + milliseconds(3)),
            AwaitedReports::kMaxAwaited - 1);
}

}  // namespace
}  // namespace zorvi::testserver
