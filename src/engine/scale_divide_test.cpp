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

}  // namespace
}  // namespace zorvi::engine
