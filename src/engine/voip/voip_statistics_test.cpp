#include "engine/voip/voip_statistics.h"

#include <gtest/gtest.h>

#include <vector>

namespace zorvi::engine {
namespace {

constexpr int32_t L = kVoipLostTime;

// sent = 20 ms apart; received = sent + transit (L for lost).
struct Fixture {
  std::vector<int32_t> sent, received;
  explicit Fixture(const std::vector<int32_t>& transits) {
    for (size_t i = 0; i < transits.size(); ++i) {
      sent.push_back(static_cast<int32_t>(i) * 20);
      received.push_back(transits[i] == L ? L : sent.back() + transits[i]);
    }
  }
  VoipStats Stats(bool rfc = false, int32_t discard_ms = 50, int32_t window = 100) const {
    return ComputeVoipStats({sent, received, window, discard_ms, rfc});
  }
};

TEST(VoipStatisticsTest, InOrderStreamHasFullOrder) {
  const Fixture f(std::vector<int32_t>(50, 3));
  const VoipStats s = f.Stats();
  EXPECT_EQ(s.order, 10000);
  EXPECT_EQ(s.loss, 0);
  EXPECT_EQ(s.discards, 0);
  EXPECT_EQ(s.avg_delay, 30);
  EXPECT_EQ(s.avg_jitter, 0);
  EXPECT_EQ(s.max_jitter, 0);
  // Equal arrival times are still in order.
  EXPECT_EQ(CountOutOfOrder(std::vector<int32_t>{5, 5, 5, 6}), 0);
}

TEST(VoipStatisticsTest, EachDisplacedPacketCountsOnce) {
  struct Case {
    const char* name;
    std::vector<int32_t> arrivals;  // in packet order
    int32_t out_of_order;
  };
  const Case cases[] = {
      {"swapped pair", {0, 20, 60, 40, 80, 100}, 1},
      {"one late packet overtaken by five", {0, 130, 40, 60, 80, 100, 120, 140}, 1},
      {"one early packet that overtook five", {0, 20, 40, 60, 80, 100, 10, 140}, 1},
      {"two swapped pairs", {20, 0, 40, 80, 60, 100}, 2},
      {"lost packets are passed over", {0, L, 40, L, 30, 100}, 1},
      {"reversed stream", {50, 40, 30, 20, 10}, 4},
      {"nothing received", {L, L, L}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CountOutOfOrder(c.arrivals), c.out_of_order) << c.name;
  }
  // Order in hundredths of a per cent: 100 packets with two swapped pairs read 98.00 %.
  std::vector<int32_t> transits(100, 0);
  Fixture f(transits);
  std::swap(f.received[10], f.received[11]);
  std::swap(f.received[50], f.received[51]);
  EXPECT_EQ(f.Stats().order, 9800);
}

TEST(VoipStatisticsTest, WorstWindowLooksAtNMinusWindowWindows) {
  // 1000 packets, the last 100 lost: the windows start at 0 … 899, so the one holding all 100
  // losses (it would start at 900) is not looked at; the worst one examined holds 99.
  std::vector<int32_t> received(1000, 1);
  for (int i = 900; i < 1000; ++i) received[static_cast<size_t>(i)] = L;
  EXPECT_EQ(WorstWindowLost(received, 100), 99);
  // Losses in the middle are all found.
  std::vector<int32_t> middle(1000, 1);
  for (int i = 400; i < 430; i += 2) middle[static_cast<size_t>(i)] = L;
  EXPECT_EQ(WorstWindowLost(middle, 100), 15);
  EXPECT_EQ(WorstWindowLost(std::vector<int32_t>(100, L), 100), 0) << "n ≤ window";
  EXPECT_EQ(WorstWindowLost(std::vector<int32_t>(101, L), 100), 100);
  EXPECT_EQ(WorstWindowLost(middle, 0), 0);
}

TEST(VoipStatisticsTest, AverageDelayHalvesItsSumsPastTheGuard) {
  // Six transits of 2e8 ms bring the absolute sum to 1.2e9 > 0x40000000; before the seventh
  // (transit 0) is added the sums and the count (6 → 3) are halved: D = (4/2 + 6e8 × 10) / 4.
  std::vector<int32_t> sent(7, 0);
  std::vector<int32_t> received = {200000000, 200000000, 200000000, 200000000,
                                   200000000, 200000000, 0};
  EXPECT_EQ(AverageDelayTenths(sent, received), 1500000000);
  // Below the guard nothing is halved: (count/2 + sum × 10) / count, rounded half up.
  EXPECT_EQ(AverageDelayTenths(std::vector<int32_t>{0, 0, 0}, std::vector<int32_t>{1, 2, 2}), 17);
  EXPECT_EQ(AverageDelayTenths(std::vector<int32_t>{0}, std::vector<int32_t>{L}), 0);
}

TEST(VoipStatisticsTest, BothJitterModes) {
  const Fixture f({0, 10, 0, 10});
  const VoipStats dev = f.Stats(false);
  EXPECT_EQ(dev.avg_delay, 50);  // (2 + 20 × 10) / 4
  EXPECT_EQ(dev.avg_jitter, 50);
  EXPECT_EQ(dev.max_jitter, 50);
  // J16: 0, 10, 10 + 10 − 1 = 19, 19 + 10 − 1 = 28; average 57 × 10 / 64, maximum 28 × 10 / 16.
  const VoipStats rfc = f.Stats(true);
  EXPECT_EQ(rfc.avg_delay, 50);
  EXPECT_EQ(rfc.avg_jitter, 8);
  EXPECT_EQ(rfc.max_jitter, 17);
  EXPECT_EQ(RfcJitterRunning(f.sent, f.received), (std::vector<int64_t>{0, 10, 19, 28}));
  // A lost packet keeps 0 and does not move the estimator.
  const Fixture g({5, L, 15});
  EXPECT_EQ(RfcJitterRunning(g.sent, g.received), (std::vector<int64_t>{0, 0, 10}));
}

TEST(VoipStatisticsTest, DiscardsAndLoss) {
  // Deviations of 5 ms from the average: beyond a 4 ms buffer, within a 5 ms one.
  const Fixture f({0, 10, 0, 10, L});
  EXPECT_EQ(f.Stats(false, 4).discards, 8000);
  EXPECT_EQ(f.Stats(false, 5).discards, 0);
  EXPECT_EQ(f.Stats().loss, 2000);
}

TEST(VoipStatisticsTest, NothingReceived) {
  const Fixture f({L, L, L, L});
  for (bool rfc : {false, true}) {
    const VoipStats s = f.Stats(rfc);
    EXPECT_EQ(s.loss, 10000);
    EXPECT_EQ(s.avg_jitter, -1);
    EXPECT_EQ(s.max_jitter, -1);
    EXPECT_EQ(s.avg_delay, 0);
    EXPECT_EQ(DirectionMosTenths(s), 0) << "a negative jitter gives MOS 0";
  }
}

TEST(VoipStatisticsTest, MosInDoubles) {
  struct Case {
    double jitter, loss;
    int32_t tenths;
  };
  const Case cases[] = {
      {0, 0, 43},   {50, 2, 25},  {50, 0, 28},  // 4.3 − 0.028 × 50 = 2.8999999999999995
      {-0.1, 0, 0}, {0, -1, 0},   {150, 0, 12}, {250, 0, 10},
      {0, 10, 10},  {0, 0.5, 36}, {0, 1, 30},   {0, 3, 20},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MosTenths(EstimateMos(c.jitter, c.loss)), c.tenths) << c.jitter << " " << c.loss;
  }
  EXPECT_EQ(EstimateMos(50, 0), 4.3 - 0.028 * 50);
}

TEST(VoipStatisticsTest, TenthsKeepTheirSign) {
  EXPECT_EQ(TenthsText(0), "0.0");
  EXPECT_EQ(TenthsText(123), "12.3");
  EXPECT_EQ(TenthsText(-15), "-1.5");
  EXPECT_EQ(TenthsText(-5), "-0.5");
  EXPECT_EQ(TenthsText(-1), "-0.1");
}

}  // namespace
}  // namespace zorvi::engine
