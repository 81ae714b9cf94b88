// The rule that sizes a download's unsent filler from its own rate.
#include "testserver/speed/download_sender.h"

#include <gtest/gtest.h>

namespace zorvi::testserver {
namespace {

struct UnsentCase {
  uint64_t bytes;
  int64_t window_ms;
  int limit;
};

TEST(UnsentLimit, AboutSixteenMillisecondsOfTheRateInPowersOfTwo) {
  const UnsentCase cases[] = {
      {0, 100, kMinUnsent},                // nothing sent yet
      {1000000, 0, kMinUnsent},            // no window
      {125000, 100, kMinUnsent},           // 10 Mbit/s: 20 kB, the floor
      {1600000, 100, kMinUnsent},          // 128 Mbit/s: 256 kB exactly
      {1700000, 100, 512 * 1024},          // just above
      {6250000, 100, 1024 * 1024},         // 500 Mbit/s: 1 MB
      {125000000, 100, kMaxUnsent},        // 10 Gbit/s: 20 MB, the ceiling
      {uint64_t{1} << 62, 1, kMaxUnsent},  // no overflow
      {12500000, 200, 1024 * 1024},        // 500 Mbit/s over a longer window
  };
  for (const UnsentCase& c : cases) {
    EXPECT_EQ(UnsentLimitFor(c.bytes, c.window_ms), c.limit) << c.bytes << " in " << c.window_ms;
  }
}

}  // namespace
}  // namespace zorvi::testserver
