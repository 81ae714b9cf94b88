/*
 * Tests the speed-sample helpers: the rounded rate, the pause figures, the MTU estimate, the
 * line-speed estimate and the QoS figure. Each test starts from an empty engine log and calls a
 * helper on hand-built (time in ms, bytes) samples. It then checks both the value returned and the
 * exact lines logged, so a change to a log format breaks these tests just as a change to a figure
 * does.
 */
#include "engine/speed/data_times.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/engine_log.h"

namespace zorvi::engine {
namespace {

using Samples = std::vector<DataTime>;

// Samples of `bytes` each at the given times.
Samples At(const std::vector<int32_t>& times, int32_t bytes) {
  Samples s;
  for (int32_t t : times) s.push_back({t, bytes});
  return s;
}

class DataTimesTest : public ::testing::Test {
 protected:
  // Re-initialising the 1 MiB log for each test leaves Log() holding only this test's lines; a
  // nonzero return fails the test before its body runs.
  void SetUp() override { ASSERT_EQ(LogInit(1 << 20), 0); }
  static std::string Log() {
    std::string t;
    LogGetText(&t);
    return t;
  }
  // This is a bare substring search over the whole log, so it proves a line is present but not its
  // order relative to other checked lines.
  static bool Has(const std::string& s) { return Log().find(s) != std::string::npos; }
};

TEST_F(DataTimesTest, RoundedRate) {
  // Kbps is bytes × 8 / ms, rounded: 13032 × 8 / 18 = 5792, and 125 × 8 / 1 = 1000; a zero time
  // yields the cap 0x0FFFFFFF.
  EXPECT_EQ(RoundedRateKbps(13032, 18), 5792u);
  EXPECT_EQ(RoundedRateKbps(125, 1), 1000u);
  EXPECT_EQ(RoundedRateKbps(1, 0), 0x0FFFFFFFu);
  // Byte counts from 0x0FFFFFFF on are halved with the time, keeping the ratio.
  EXPECT_EQ(RoundedRateKbps(0x20000000u, 0x20000u), 32768u);
  // Halving rounds up, so a time of 1 ms stays 1 while the bytes shrink below the guard.
  EXPECT_EQ(RoundedRateKbps(0xFFFFFFFFu, 1), 0x40000000u);
}

TEST_F(DataTimesTest, Pauses) {
  // The zero-byte sample at 4 ms does not end a pause. The pauses are 0→3 and 3→10, so the maximum
  // is 7 and the average is (3 + 7) / 2 = 5. With fewer than two samples, or a null array, the
  // maximum is -1.
  Samples s = {{0, 100}, {3, 100}, {4, 0}, {10, 100}};
  EXPECT_EQ(GetMaxPause(s.data(), 4), 7);
  EXPECT_EQ(GetAveragePause(s.data(), 4), 5);
  EXPECT_EQ(GetMaxPause(s.data(), 1), -1);
  EXPECT_EQ(GetAveragePause(s.data(), 1), 0);
  EXPECT_EQ(GetAveragePause(s.data(), 0), 0);
  EXPECT_EQ(GetMaxPause(nullptr, 5), -1);
}

TEST_F(DataTimesTest, MtuPassesAndLimits) {
  // Pass 1 averages every arrival up to 65535 bytes: (10 × 1448 + 5 × 2896) / 15 = 1930. Each
  // later pass caps at 1.5 times the previous average (2895, then 2172), and the passes stop once
  // the average repeats at 1448.
  Samples s = At(std::vector<int32_t>(10, 0), 1448);
  for (int i = 0; i < 5; ++i) s.push_back({0, 2896});
  s.push_back({0, 70000});
  EXPECT_EQ(EstimateMtu(s.data(), static_cast<int>(s.size())), 1448u);
  EXPECT_EQ(Log(),
            "Estimating MTU\n"
            "Pass 1: Average packet size less than or equal to 65535 is 1930 bytes\n"
            "Pass 2: Average packet size less than or equal to 2895 is 1448 bytes\n"
            "Pass 3: Average packet size less than or equal to 2172 is 1448 bytes\n"
            "Maximum packet size less than or equal to 2172 is 1448\n"
            "MTU is around 1448 bytes\n");
}

TEST_F(DataTimesTest, MtuOfHugeArrivalsIsTheDefault) {
  // Every arrival is above the first pass's 65535 cap, so the average is 0 and the estimate falls
  // back to 1520.
  Samples s = At({1, 2, 3}, 70000);
  EXPECT_EQ(EstimateMtu(s.data(), 3), 1520u);
  EXPECT_EQ(Log(),
            "Estimating MTU\n"
            "Pass 1: Average packet size less than or equal to 65535 is 0 bytes\n"
            "Maximum packet size less than or equal to 0 is 0\n"
            "MTU is around 1520 bytes\n");
}

TEST_F(DataTimesTest, LineSpeedFromTheWeightedMode) {
  // Nine 2 ms pauses follow the first sample, which only opens the series. That gives 9 × 1448 =
  // 13032 bytes over 18 ms, and 13032 × 8 / 18 = 5792 Kbps.
  Samples s = At({0, 2, 4, 6, 8, 10, 12, 14, 16, 18}, 1448);
  EXPECT_EQ(EstimateLineSpeed(s.data(), 10, 1000), 5792);
  EXPECT_TRUE(Has("Weighted modal pause is 2ms, count 9\n"));
  EXPECT_TRUE(Has("Pause frequencies\n   2ms |   9 | ( 13032bytes)####################\n"));
  EXPECT_TRUE(Has("Most likely pause is 2ms\nConsidering pauses between 1ms and 3ms...\n"));
  EXPECT_TRUE(
      Has("MaxLineSpeedKbps = 5792 (Data=13032 of 13032, Time=18 (9 of 9 samples considered))\n"));
  // Raised to the achieved rate, never below it.
  EXPECT_EQ(EstimateLineSpeed(s.data(), 10, 9000), 9000);
}

TEST_F(DataTimesTest, LineSpeedFromUnweightedClustering) {
  // Pauses 10 ×3, 20 ×2, 21 ×2, 22 ×1: the weighted mode (10 ms) has only 3 samples.
  Samples s = At({0, 10, 20, 30, 50, 70, 91, 112, 134}, 1000);
  // The weighted mode is passed over, and the unweighted mode counts the 20, 21 and 22 ms pauses
  // as 5. The 14–26 ms window keeps 5000 bytes over 104 ms, and 40000 / 104 = 384.6, which rounds
  // to 385.
  EXPECT_EQ(EstimateLineSpeed(s.data(), 9, 100), 385);
  EXPECT_TRUE(Has("Unweighted modal pause is 20ms, count 5\n"));
  EXPECT_TRUE(
      Has("Pause frequencies\n"
          "  10ms |   3 | (  3000bytes)#######\n"
          "  20ms |   2 | (  2000bytes)#####\n"
          "  21ms |   2 | (  2000bytes)#####\n"
          "  22ms |   1 | (  1000bytes)##\n"));
  EXPECT_TRUE(Has("Considering pauses between 14ms and 26ms...\n"));
  EXPECT_TRUE(
      Has("MaxLineSpeedKbps = 385 (Data=5000 of 8000, Time=104 (5 of 8 samples considered))\n"));
  EXPECT_FALSE(Has("Weighted modal"));
}

TEST_F(DataTimesTest, OneEighthRuleFallsBackToTheAveragePause) {
  std::vector<int32_t> times = {0, 5, 10, 15, 20};
  for (int i = 1; i <= 40; ++i) times.push_back(20 + 100 * i);
  Samples s = At(times, 1000);
  EXPECT_EQ(EstimateLineSpeed(s.data(), static_cast<int>(s.size()), 50), 88);
  EXPECT_TRUE(Has("Weighted modal pause is 5ms, count 4\n"));
  // The four samples in the modal window are fewer than one eighth of 44 (5.5). So the average
  // pause, 4020 / 44 = 91, is used over every sample: 44000 × 8 / 4020 = 87.6, which rounds to 88;
  // an achieved rate of 100 raises that result.
  EXPECT_TRUE(Has("Insufficient valid samples (4 of 44)\n"));
  EXPECT_TRUE(Has("Estimating line speed from average pause [91]\n"));
  EXPECT_TRUE(Has("MaxLineSpeedKbps = 88 (Data=44000, Time=4020 (44 of 44 samples considered))\n"));
  EXPECT_EQ(EstimateLineSpeed(s.data(), static_cast<int>(s.size()), 100), 100);
}

TEST_F(DataTimesTest, NoLikelyPauseFallsBackToo) {
  // The pauses of 10, 100 and 1000 ms give the average 1110 / 3 = 370. The figure counts only the
  // 10 and 100 ms pauses: 2000 × 8 / 110 = 145.
  Samples s = At({0, 10, 110, 1110}, 1000);
  EXPECT_EQ(EstimateLineSpeed(s.data(), 4, 0), 145);
  EXPECT_TRUE(Has("Unweighted modal pause is 10ms, count 1\n"));
  EXPECT_TRUE(Has("Could not establish most likely pause\n"));
  EXPECT_TRUE(Has("Estimating line speed from average pause [370]\n"));
  EXPECT_TRUE(Has("MaxLineSpeedKbps = 145 (Data=2000, Time=110 (2 of 3 samples considered))\n"));
}

TEST_F(DataTimesTest, MergedArrivalsLeaveNoPauses) {
  // The MTU settles at 1000 (pass 1 averages 5000 and caps the next pass at 7500). The line speed
  // is then 0, not raised to the achieved 5000.
  Samples s = {{0, 1000}, {1, 9000}, {2, 1000}, {3, 9000},
               {4, 1000}, {5, 9000}, {6, 1000}, {7, 9000}};
  EXPECT_EQ(EstimateLineSpeed(s.data(), 8, 5000), 0);
  std::string log = Log();
  EXPECT_EQ(log.substr(log.find("MTU is around")), "MTU is around 1000 bytes\n")
      << "nothing is logged after the MTU lines";
}

TEST_F(DataTimesTest, QosOfEvenData) {
  // Each 19 ms slice holds 1900 bytes (1900 × 8 / 19 = 800 Kbps). The ratio 1900/1900 returns
  // 1000, which is the result in tenths of a percent.
  Samples s;
  for (int t = 1; t <= 100; ++t) s.push_back({t, 100});
  EXPECT_EQ(CalculateQos(s.data(), 100, 0, 5), 1000);
  EXPECT_TRUE(Has("[   0,  18] = 1900 bytes (800Kbps)\n"));
  EXPECT_TRUE(Has("[  76,  94] = 1900 bytes (800Kbps)\n"));
  EXPECT_TRUE(Has("Qos = 100.0% [1900/1900]\n"));
}

TEST_F(DataTimesTest, QosCases) {
  // A result of 0 marks a span shorter than the minimum, and -1 marks no usable data or no slices.
  // Zero-byte samples are dropped first, so three empty samples at time 0 give -1.
  struct Case {
    const char* name;
    Samples samples;
    int32_t minimum_span;
    int32_t slices;
    int32_t want;
  } cases[] = {
      {"shorter than the minimum span", At({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 100), 100, 5, 0},
      {"all at time 0, span 5", At({0, 0, 0}, 500), 5, 5, 0},
      {"all at time 0 without bytes", At({0, 0, 0}, 0), 5, 5, -1},
      {"all at time 0, no minimum span", At({0, 0, 0}, 500), 0, 5, -1},
      {"no slices", At({1, 2, 3}, 100), 0, 0, -1},
      {"empty", {}, 0, 5, -1},
      {"lost packets stay out", {{0, 0}, {10, 100}, {0, 0}, {20, 100}, {30, 100}}, 0, 2, 1000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CalculateQos(c.samples.data(), static_cast<int>(c.samples.size()), c.minimum_span,
                           c.slices),
              c.want)
        << c.name;
  }
}

TEST_F(DataTimesTest, QosHalvesLargeVolumes) {
  // The log shows the slice volumes halved, as 1500000/3000000, which keeps the 1:2 ratio and so
  // the result 500.
  Samples s = {{1, 3000000}, {2, 6000000}, {3, 1}};
  EXPECT_EQ(CalculateQos(s.data(), 3, 0, 2), 500);
  EXPECT_TRUE(Has("Qos = 50.0% [1500000/3000000]\n"));
}

// Slices of a fast transfer hold more than 4 GB; their volumes must not wrap.
TEST_F(DataTimesTest, QosOfSlicesBeyondFourGigabytes) {
  Samples s;
  for (int t = 1; t <= 4000; ++t) s.push_back({t, 2000000});  // 16 Gbit/s for 4 s
  // The halving guard shows in the logged rate. 3998000000 bytes halve four times to 249875000,
  // while 1999 ms rounds up through 1000, 500 and 250 to 125, and 249875000 × 8 / 125 = 15992000.
  EXPECT_EQ(CalculateQos(s.data(), static_cast<int>(s.size()), 0, 2), 1000);
  // The rate's halving guard also halves the 1999 ms, which costs a little precision.
  EXPECT_TRUE(Has("[   0,1998] = 3998000000 bytes (15992000Kbps)\n"));
  EXPECT_TRUE(Has("Qos = 100.0%"));
  // The 8000000000 bytes need a 64-bit count: 8000000000 × 8 / 4000 = 16000000 Kbps.
  EXPECT_EQ(RoundedRateKbps(8000000000ull, 4000), 16000000u);
}

}  // namespace
}  // namespace zorvi::engine
