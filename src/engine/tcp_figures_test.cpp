/*
 * Drives both figures through one table of route and line speeds: ordinary pairs, a route at or
 * above the line, zero and negative routes, and a line whose ×1000 product needs 64 bits.
 */
#include "engine/tcp_figures.h"

#include <gtest/gtest.h>

namespace zorvi::engine {
namespace {

TEST(TcpFiguresTest, ConcurrencyAndForcedIdle) {
  struct Case {
    int32_t route, line, concurrency, idle;
  } cases[] = {
      {26214, 100000, 38, 738},  // (13107 + 1000000)/26214; (73786×1000 + 50000)/100000
      {10000, 30000, 30, 667},
      {30000, 30000, 10, 0},  // route not below line
      {40000, 30000, 10, 0},
      {0, 30000, 10, 0},
      {-1, 30000, 10, 0},
      {1000000, 2000000000, 20000, 1000},  // line × 1000 leaves 32 bits: computed in 64
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TcpConcurrency(c.route, c.line), c.concurrency) << c.route << " " << c.line;
    EXPECT_EQ(TcpForcedIdle(c.route, c.line), c.idle) << c.route << " " << c.line;
  }
}

}  // namespace
}  // namespace zorvi::engine
