#include "engine/scale_divide.h"

#include <gtest/gtest.h>

namespace zorvi::engine {
namespace {

TEST(ScaleDivideTest, Cases) {
  struct Case {
    uint32_t a, b, c;
    int32_t want;
  } cases[] = {
      {7, 1, 2, 4},  // rounds half up
      {5, 1, 2, 3},
      {1, 1, 3, 0},
      {2, 1, 3, 1},
      {125000, 8, 1000, 1000},       // bytes×8/ms = Kbps
      {1000, 8, 0, 0x7FFFFFFF / 8},  // c = 0
      {0, 5, 0, 0x7FFFFFFF / 5},
      {5, 0, 0, 0x7FFFFFFF},  // c = 0 and b = 0
      {5, 0, 3, 0},
      {1000000000, 8, 1000, 8000000},  // a×b overflows 32 bits: halved, ratio kept
      {4000000000u, 100, 4000000000u, 100},
      {3000000000u, 3, 7, 1125000000},  // c halves 7 → 4 → 2 → 1: precision is lost
      {1, 0xFFFFFFFFu, 1, 0x7FFFFFFF},  // huge b: the halving ends, result capped
      {0, 0x80000000u, 7, 0},
      {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0x7FFFFFFF},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(ScaleDivide(k.a, k.b, k.c), k.want) << k.a << " " << k.b << " " << k.c;
  }
}

// The wait a reader sleeps before the percent moves is exact: at passed + ms the percent reads
// more (one more, unless a millisecond is several per cent), and at passed + ms - 1 it does not
// yet. Checked against ScaleDivide over whole ranges, with durations that divide by 100, that do
// not, and that are large enough for its halving.
TEST(ScaleDivideTest, MsToNextPercentIsExactlyTheNextStep) {
  for (uint32_t total : {1u, 3u, 99u, 100u, 250u, 8000u, 8001u, 20000u, 30000000u}) {
    const uint32_t end = total > 100000 ? 100000 : total + 5;
    for (uint32_t passed = 0; passed<end; passed += total> 100000 ? 997 : 1) {
      const int32_t now = ScaleDivide(passed, 100, total);
      const int32_t ms = MsToNextPercent(passed, total);
      if (now >= 100) {
        EXPECT_EQ(ms, -1) << passed << "/" << total;
        continue;
      }
      ASSERT_GE(ms, 1) << passed << "/" << total;
      EXPECT_GT(ScaleDivide(passed + static_cast<uint32_t>(ms), 100, total), now)
          << passed << "/" << total;
      EXPECT_EQ(ScaleDivide(passed + static_cast<uint32_t>(ms) - 1, 100, total), now)
          << passed << "/" << total;
    }
  }
  EXPECT_EQ(MsToNextPercent(5, 0), -1) << "no total: the percent never moves";
  EXPECT_EQ(MsToNextPercent(0, 8000), 40) << "0 % turns 1 % at 0.5 % of 8 s";
}

}  // namespace
}  // namespace zorvi::engine
