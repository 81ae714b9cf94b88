/*
 * Checks the band summary against hand-built sample lists. Each case turns runs of equal-byte 1 ms
 * segments into samples and compares the exact text the summary returns. A second test covers
 * null, zero-count and single-sample input.
 */
#include "agent/wrappers/speed_band_summary.h"

#include <gtest/gtest.h>

#include <vector>

namespace zorvi::agent::wrappers {
namespace {

using engine::DataTime;

// Samples at 0, 1, 2, … ms: each after the first closes a 1 ms segment of bytes × 8 kbit/s.
std::vector<DataTime> OneMsSegments(const std::vector<std::pair<int, int32_t>>& runs) {
  // The first sample only opens the timeline. Each pushed sample takes the vector's current size
  // as its time, so the times run 1, 2, 3, … ms.
  std::vector<DataTime> s = {{0, 1}};
  for (auto [n, bytes] : runs) {
    // For example, 4000 bytes in 1 ms is 32000 bits per ms, or 32 Mbps, which is the "32.0" the
    // cases expect.
    for (int i = 0; i < n; ++i) s.push_back({static_cast<int32_t>(s.size()), bytes});
  }
  return s;
}

std::string Summary(const std::vector<DataTime>& s) {
  return BuildSpeedBandSummary(s.data(), static_cast<int>(s.size())).value_or("<none>");
}

// The "two significant bands" mean is time-weighted: (2 × 32 + 1 × 48) / 3 = 37.33, which rounds
// to 37.3.
TEST(SpeedBandSummaryTest, Cases) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int32_t>> runs;
    const char* want;
  } cases[] = {
      {"one band", {{10, 4000}}, "&sa=40,10,32.0,100.0;&sas=&ha=32.000000"},
      {"a band with 0.5 % goes to the rest",
       {{199, 4000}, {1, 1000}},
       "&sa=40,199,32.0,99.5;&sas=0.5,8.0&ha=32.000000"},
      {"the slowest band as third place does not count",
       {{5, 4000}, {3, 1000}, {2, 375}},
       "&sa=5,2,3.0,20.0;10,3,8.0,30.0;40,5,32.0,50.0;&sas=&ha=23.000000"},
      {"faster than 1000 Mbps is in no band",
       {{4, 4000}, {1, 200000}},
       "&sa=40,4,32.0,100.0;&sas=&ha=32.000000"},
      {"means round to one decimal",
       {{1, 4000}, {2, 4100}},  // 32.533… Mbps
       "&sa=40,3,32.5,100.0;&sas=&ha=32.500000"},
      {"two significant bands",
       {{2, 4000}, {1, 6000}},  // 32 and 48 Mbps
       "&sa=40,2,32.0,66.7;60,1,48.0,33.3;&sas=&ha=37.300000"},
  };
  // Each case's name goes into its failure message, so a failing case can be told apart from the
  // others in the loop.
  for (const Case& c : cases) EXPECT_EQ(Summary(OneMsSegments(c.runs)), c.want) << c.name;
}

TEST(SpeedBandSummaryTest, NothingToSummarise) {
  // A null sample pointer yields nullopt even with a nonzero count.
  EXPECT_FALSE(BuildSpeedBandSummary(nullptr, 4).has_value());
  std::vector<DataTime> one = {{3, 100}};
  // A zero count yields nullopt even when the pointer is valid.
  EXPECT_FALSE(BuildSpeedBandSummary(one.data(), 0).has_value());
  // A single sample time bins nothing: no entry, no rest, and a highest average of 0.
  EXPECT_EQ(Summary(one), "&sa=&sas=&ha=0.000000");
}

}  // namespace
}  // namespace zorvi::agent::wrappers
