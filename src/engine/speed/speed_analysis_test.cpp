/*
 * Tests AnalyseSpeed on runs of 1 ms segments whose byte counts set each segment's speed. The
 * checks cover the returned top-three average and the nine band lines, the place bookkeeping and
 * the effective-bandwidth lines in the log. They also cover input that yields no segment, or
 * nothing to analyse at all.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/engine_log.h"
#include "engine/speed/data_times.h"

namespace zorvi::engine {
namespace {

// Samples at 0, 1, 2, … ms: the first only opens the first segment, each later one closes a
// 1 ms segment with its bytes (bytes × 8 kbit/s).
std::vector<DataTime> OneMsSegments(const std::vector<int32_t>& bytes) {
  // The 1-byte opening sample at 0 ms only starts the first segment; its byte is counted in no
  // band.
  std::vector<DataTime> s = {{0, 1}};
  for (size_t i = 0; i < bytes.size(); ++i) s.push_back({static_cast<int32_t>(i + 1), bytes[i]});
  return s;
}

class SpeedAnalysisTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(LogInit(1 << 20), 0); }
  static std::string Log() {
    std::string t;
    LogGetText(&t);
    return t;
  }
  static bool Has(const std::string& s) { return Log().find(s) != std::string::npos; }
};

TEST_F(SpeedAnalysisTest, OneBand) {
  // 4000 bytes per ms is 32 Mbps, which falls in the band up to 40 Mbps.
  auto s = OneMsSegments(std::vector<int32_t>(10, 4000));  // 32 Mbps
  EXPECT_DOUBLE_EQ(AnalyseSpeed(s.data(), static_cast<int>(s.size()), 32000, "Download"), 32.0);
  std::string log = Log();
  // An rfind from position 0 checks that the log starts with these lines.
  EXPECT_EQ(log.rfind("\nSpeed analysis - (Download)\n--------------\n"
                      "Up to 5Mbps: count is 0. Speed 0.0Mbps, 0.0%\n",
                      0),
            0u);
  EXPECT_TRUE(Has("Up to 40Mbps: count is 10. Speed 32.0Mbps, 100.0%\n"));
  EXPECT_TRUE(Has("Up to 1000Mbps: count is 0. Speed 0.0Mbps, 0.0%\nHighest achieved = 32.0\n\n"));
  EXPECT_TRUE(
      Has("\nMbpsec: 32.000000\npercent: 100.000000\n"
          "Percent 100.000000 more than or equal to 0.95\n"
          "Low: 0.000000\nMiddle: 0.000000\nHigh: 32.000000\n\n"));
  // With a single band the low place is 0, and that equals the empty first band's mean of 0, so
  // this line is logged too.
  EXPECT_TRUE(Has("3rd position Mbps matches the lowest Mbps recorded\n"));
  EXPECT_TRUE(Has("Max Effective Bandwidth: 32.000000\n"));
}

TEST_F(SpeedAnalysisTest, ThreeBandsAndTheSlowestThirdPlace) {
  // 5 ms at 32 Mbps, 3 ms at 8 Mbps, 2 ms at 3 Mbps.
  auto s = OneMsSegments({4000, 4000, 4000, 4000, 4000, 1000, 1000, 1000, 375, 375});
  // A 375-byte segment is 3 Mbps and a 1000-byte one is 8 Mbps. All three bands have at least 5%
  // of the time, so the result is (32 + 8 + 3) / 3.
  EXPECT_NEAR(AnalyseSpeed(s.data(), static_cast<int>(s.size()), 0, "Upload"), 43.0 / 3, 1e-9);
  EXPECT_TRUE(Has("Up to 5Mbps: count is 2. Speed 3.0Mbps, 20.0%\n"));
  EXPECT_TRUE(Has("Up to 10Mbps: count is 3. Speed 8.0Mbps, 30.0%\n"));
  EXPECT_TRUE(Has("Highest achieved = 14.3\n"));
  EXPECT_TRUE(
      Has("High Mbps Low: 3.000000\nHigh Mbps Middle: 8.000000\nHigh Mbps High: 32.000000\n"
          "High Pct Low: 20.000000\nHigh Pct Middle: 30.000000\nHigh Pct High: 50.000000\n"
          "3rd position Mbps matches the lowest Mbps recorded\n"));
  EXPECT_TRUE(Has("The percentages added up: 80.000000\n"));
  // After the 3 Mbps low place is cleared: (8 × 30 + 32 × 50) / 80 = 23.
  EXPECT_TRUE(Has("Max Effective Bandwidth: 23.000000\n"));
}

TEST_F(SpeedAnalysisTest, FasterThan1000MbpsIsDropped) {
  // 200000 bytes in 1 ms is 1600 Mbps, beyond the top band, so the other three segments make up
  // 100% of the banded time.
  auto s = OneMsSegments({4000, 4000, 200000, 4000});
  AnalyseSpeed(s.data(), static_cast<int>(s.size()), 0, "Download");
  EXPECT_TRUE(Has("Up to 40Mbps: count is 3. Speed 32.0Mbps, 100.0%\n"));
  EXPECT_TRUE(Has("Up to 1000Mbps: count is 0. Speed 0.0Mbps, 0.0%\n"));
}

TEST_F(SpeedAnalysisTest, SingleSampleTimeBinsNothing) {
  // Both samples share one time, so no segment of positive length forms and every band stays
  // empty.
  std::vector<DataTime> s = {{5, 1000}, {5, 2000}};
  EXPECT_EQ(AnalyseSpeed(s.data(), 2, 0, "Download"), 0.0);
  EXPECT_TRUE(Has("Up to 100Mbps: count is 0. Speed 0.0Mbps, 0.0%\n"));
  EXPECT_TRUE(Has("Highest achieved = 0.0\n\n"));
  // The log is emptied again so the next two calls can be shown to log nothing.
  ASSERT_EQ(LogInit(1 << 20), 0);
  EXPECT_EQ(AnalyseSpeed(nullptr, 3, 0, "Download"), 0.0);
  EXPECT_EQ(AnalyseSpeed(s.data(), 0, 0, "Download"), 0.0);
  EXPECT_EQ(Log(), "") << "nothing to analyse: nothing logged";
}

}  // namespace
}  // namespace zorvi::engine
