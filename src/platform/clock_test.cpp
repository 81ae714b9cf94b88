/*
 * Tests the clock seam. The system clock must advance across a real sleep, and its seconds must
 * turn within MsToNextSecond. A fake clock installed with ScopedFakeClock or ScopedClockOverride
 * drives TimeGetTime, NowSeconds, SleepMs and MsToNextSecond without real sleeping. Nested
 * overrides restore their predecessors in order, and the timer capability calls give their fixed
 * answers.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

#include "testing/fake_clock.h"

namespace zorvi::platform {
namespace {

TEST(ClockTest, SystemClockMovesForwardAcrossASleep) {
  uint32_t before = SystemClock().NowMs();
  SystemClock().SleepMs(5);
  uint32_t after = SystemClock().NowMs();
  // Unsigned difference stays right across a wrap of the counter.
  EXPECT_GE(after - before, 5u);
  // The upper bound catches a clock that jumped or wrapped badly rather than slept 5 ms.
  EXPECT_LT(after - before, 5000u);
}

TEST(ClockTest, TheSecondsClockTurnsWithinMsToNextSecond) {
  const int64_t before = SystemClock().NowSeconds();
  const uint32_t ms = SystemClock().MsToNextSecond();
  ASSERT_GE(ms, 1u);
  ASSERT_LE(ms, 1000u);
  SystemClock().SleepMs(ms);
  EXPECT_GT(SystemClock().NowSeconds(), before) << "slept " << ms << " ms";

  testing::ScopedFakeClock fake;
  // The default fake clock starts on a whole second, so the default MsToNextSecond gives 1000 - 0
  // % 1000 = 1000; after 250 ms it gives 1000 - 250 = 750.
  EXPECT_EQ(MsToNextSecond(), 1000u);
  fake->Advance(250);
  EXPECT_EQ(MsToNextSecond(), 750u);
  const int64_t s = NowSeconds();
  // 250 + 749 = 999 ms is still inside the same second; the next single millisecond turns it.
  fake->Advance(749);
  EXPECT_EQ(NowSeconds(), s);
  fake->Advance(1);
  EXPECT_EQ(NowSeconds(), s + 1);
}

TEST(ClockTest, OverrideIsScopedAndNests) {
  testing::FakeClock outer(100);
  {
    ScopedClockOverride a(outer);
    EXPECT_EQ(TimeGetTime(), 100u);
    testing::FakeClock inner(7);
    {
      ScopedClockOverride b(inner);
      EXPECT_EQ(TimeGetTime(), 7u);
    }
    EXPECT_EQ(TimeGetTime(), 100u);
  }
  // Once both scopes end, each override has put back the clock it replaced, ending at the system
  // clock.
  EXPECT_EQ(&CurrentClock(), &SystemClock());
}

TEST(ClockTest, FakeClockWrapsAndSleepAdvances) {
  testing::ScopedFakeClock fake(0xFFFFFFF0u);
  uint32_t start = TimeGetTime();
  SleepMs(0x20);
  // 0xFFFFFFF0 + 0x20 overflows 32 bits and leaves 0x10, yet the unsigned difference from start is
  // still 0x20.
  EXPECT_EQ(TimeGetTime(), 0x10u);
  EXPECT_EQ(TimeGetTime() - start, 0x20u);
  int64_t s = NowSeconds();
  fake->AdvanceSeconds(180);
  EXPECT_EQ(NowSeconds() - s, 180);
}

TEST(ClockTest, TimerCapsAndPeriod) {
  TimerCaps caps{};
  ASSERT_TRUE(TimeGetDevCaps(&caps));
  EXPECT_EQ(caps.period_min, 1u);
  EXPECT_GE(caps.period_max, caps.period_min);
  EXPECT_FALSE(TimeGetDevCaps(nullptr));
  EXPECT_TRUE(TimeBeginPeriod(1));
  EXPECT_FALSE(TimeBeginPeriod(0));
}

}  // namespace
}  // namespace zorvi::platform
