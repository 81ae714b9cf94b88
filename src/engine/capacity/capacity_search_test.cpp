// The pre-test search and the measurement around it, driven by scripted stream outcomes: no
// sockets, a fake clock for the pauses.
#include "engine/capacity/capacity_search.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/capacity/capacity_stream.h"
#include "engine/capacity/capacity_worker.h"
#include "engine/engine_log.h"
#include "testing/fake_clock.h"

namespace zorvi::engine {
namespace {

// One scripted stream. Loss is in hundredths of a percent, so 10000 is every packet lost and 500
// is the fixture's significant loss of 5.00 %.
struct Outcome {
  bool valid = true;
  int32_t loss = 0;
  uint32_t elapsed_ms = 2000;
  bool server_error = false;
};

// A valid stream of 2000 ms with the given loss; Loss(600) is 6.00 %, above the fixture's 5 %
// significant loss.
inline Outcome Loss(int32_t loss) {
  return {true, loss, 2000, false};
}

// Plays the outcomes in order (the last one again when they run out) and notes the rates tried.
class ScriptedStreams {
 public:
  // The runner indexes the last outcome, so at least one outcome must be given.
  explicit ScriptedStreams(std::vector<Outcome> outcomes) : outcomes_(std::move(outcomes)) {}

  // The lambda captures this, so the ScriptedStreams must outlive every call of the runner; it
  // fills the context fields a real stream would fill.
  StreamRunner Runner() {
    return [this](CapacityTestContext* ctx) {
      // At this point rates_ holds one entry per earlier run, so run k plays outcome k, and every
      // run after the last outcome replays the last one.
      const Outcome& o = outcomes_[std::min(rates_.size(), outcomes_.size() - 1)];
      // attempted_bps is in bits per second; dividing by 8 gives bytes per second, the unit Search
      // takes, so the recorded rates compare directly with the start and the cap.
      rates_.push_back(ctx->attempted_bps / 8);
      finals_.push_back(ctx->final_stream);
      // Mirrors PlanCapacityStream's 25 % allowance, so a 2000 ms stream gets 2500 ms, the figure
      // the buffering test reaches exactly.
      ctx->max_stream_ms = ctx->stream_ms * 125 / 100;
      ctx->stream_valid = o.valid;
      ctx->loss = o.valid ? o.loss : 0;
      ctx->elapsed_ms = o.valid ? o.elapsed_ms : 0;
      ctx->server_error = o.server_error;
      // The measured rate loses the same share as the packets: 800000 bps with loss 600 gives
      // 800000 × 9400 / 10000 = 752000 bps, and an invalid stream measures -1.
      const int64_t measured =
          o.valid ? ctx->attempted_bps * (10000 - o.loss) / 10000 : static_cast<int64_t>(-1);
      ctx->live.measured_bps = measured > 0 ? measured : -1;
      ctx->result_bps = measured > 0 ? measured : 0;
      if (ctx->final_stream) {
        // Six packets 10 ms apart: each of the five slices of the QoS holds one (the last
        // record closes the span).
        ctx->packet_records.assign(6, PacketRecord{0, 0});
        for (int i = 0; i < 6; ++i)
          ctx->packet_records[static_cast<size_t>(i)] = {10 * (i + 1), 100};
      }
      // One cycle record per run, as Measure appends, so the measurement test can count six
      // streams.
      AppendCycle(ctx, ctx->attempted_bps, ctx->live.measured_bps.load(), ctx->loss);
      // Pre-increment: TerminateAfter(2) sets terminate during the second run, after that run's
      // record is kept.
      if (++runs_ == terminate_after_) ctx->terminate.store(1);
    };
  }
  const std::vector<int64_t>& rates() const { return rates_; }
  const std::vector<bool>& finals() const { return finals_; }
  void TerminateAfter(int runs) { terminate_after_ = runs; }

 private:
  std::vector<Outcome> outcomes_;
  std::vector<int64_t> rates_;
  std::vector<bool> finals_;
  int runs_ = 0;
  int terminate_after_ = -1;
};

// Each test gets a fresh engine log and a fake clock, so log searches and sleep totals cover only
// that test; no loss is 1.00 % and significant loss is 5.00 %.
class CapacitySearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogInit(1 << 22);
    LogBeginTest("search");
    ctx_.status = kStatusTesting;
    ctx_.settings.packet_size = 100;
    ctx_.settings.no_loss = 100;
    ctx_.settings.significant_loss = 500;
    ctx_.settings.loss_delay_ms = 1000;
  }
  std::string Log() const { return GlobalEngineLog().Text(); }
  // start and cap are in bytes per second, and so is the answer; the log reports bits per second,
  // eight times as many.
  int64_t Search(ScriptedStreams* s, int64_t start, int64_t cap) {
    return CapacityPretest(&ctx_, start, cap, s->Runner());
  }

  testing::ScopedFakeClock clock_;
  CapacityTestContext ctx_;
};

// The boundary is strict: 9901 takes the extra halving and 9900 does not.
TEST_F(CapacitySearchTest, LossOf9901HalvesTheRateBeforeItIsClassed) {
  ScriptedStreams halved({Loss(9901), Loss(0), Loss(700)});
  Search(&halved, 1000000, 10000000);
  ASSERT_GE(halved.rates().size(), 2u);
  EXPECT_EQ(halved.rates()[1], 250000) << "halved for 9901, then halved again as lossy";

  ScriptedStreams not_halved({Loss(9900), Loss(0), Loss(700)});
  Search(&not_halved, 1000000, 10000000);
  ASSERT_GE(not_halved.rates().size(), 2u);
  EXPECT_EQ(not_halved.rates()[1], 500000) << "9900 is only classed as lossy";
}

TEST_F(CapacitySearchTest, LossyAfterLossFreeEndsWithTheLossyRate) {
  // Two loss-free streams each step the rate up by a fifth (100000, 120000, 144000); the third
  // stream, at 6.00 % loss, is above significant loss and ends the search at its own rate.
  ScriptedStreams s({Loss(0), Loss(0), Loss(600)});
  const int64_t result = Search(&s, 100000, 10000000);
  EXPECT_EQ(s.rates(), (std::vector<int64_t>{100000, 120000, 144000}));
  EXPECT_EQ(result, 144000);
  const std::string log = Log();
  // 800000 bps is 100000 bytes/s × 8, and 1000 pkts/sec is 100000 / 100 bytes per packet.
  EXPECT_NE(log.find("\n--------------------------------------------------------\nCycle 1\n"
                     "Attempt to stream bandwidth: 800000bps (1000 pkts/sec, 100 bytes/pkt)...\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("MaxBwWithNoLoss = 800000\n"), std::string::npos);
  EXPECT_NE(log.find("Test bandwidth: 800000, 0\n"), std::string::npos);
  EXPECT_NE(log.find("MaxBwWithNoLoss = 960000\n"), std::string::npos);
  // 1152000 is 144000 × 8: the lossy rate is logged as MinBwWithLoss and becomes the result.
  EXPECT_NE(log.find("MinBwWithLoss = 1152000\n"), std::string::npos);
  EXPECT_NE(log.find("Capacity pre-test result is 1152000bps\n"), std::string::npos);
  EXPECT_EQ(clock_->slept_ms(), 500u + 500 + 1000) << "500 ms after clean streams, 1 s after loss";
}

TEST_F(CapacitySearchTest, ConvergedWithPreferHigherTakesTheLossyRate) {
  // Slight loss, then heavy loss (preferHigher set again), then none: N 3000 and M 6000 lie
  // within 6250 bytes per second, and the higher one wins.
  ScriptedStreams s({Loss(200), Loss(600), Loss(0), Loss(0)});
  const int64_t result = Search(&s, 12000, 10000000);
  EXPECT_EQ(s.rates(), (std::vector<int64_t>{12000, 6000, 3000}));
  EXPECT_EQ(result, 6000);
  // 96000 bps is the first rate, 12000 bytes/s, whose 2.00 % loss lies between no loss and
  // significant loss.
  EXPECT_NE(Log().find("MaxBwWithSlightLoss = 96000\n"), std::string::npos);
}

TEST_F(CapacitySearchTest, ConvergedAfterAnInvalidStreamTakesTheLowerRate) {
  // An invalid stream counts its rate as lossy and clears preferHigher: min(M, N).
  ScriptedStreams s({{false, 0, 0, true}, Loss(0)});
  // Start and cap are equal, so a single stream runs before the search settles.
  const int64_t result = Search(&s, 50000, 50000);
  EXPECT_EQ(s.rates(), (std::vector<int64_t>{50000}));
  // 45000 is nine tenths of the refused 50000; the log line pairs 360000 (45000 × 8) with 400000
  // (50000 × 8).
  EXPECT_EQ(result, 45000);
  const std::string log = Log();
  EXPECT_NE(log.find("Cannot measure bandwidth - the server does not support testing this fast\n"),
            std::string::npos);
  EXPECT_NE(log.find("Test bandwidth: 360000, 400000\n"), std::string::npos);
}

TEST_F(CapacitySearchTest, InvalidStreamBelowTheLossFreeRateEndsWithIt) {
  ScriptedStreams s({Loss(0), {false, 0, 0, false}});
  // The step from 1000 would be 1200, but the cap holds the second stream to 1100; that stream
  // fails, and the search keeps the loss-free 1000.
  const int64_t result = Search(&s, 1000, 1100);
  EXPECT_EQ(s.rates(), (std::vector<int64_t>{1000, 1100}));
  EXPECT_EQ(result, 1000);
  EXPECT_NE(Log().find("Speed test failed to complete\n"), std::string::npos);
}

TEST_F(CapacitySearchTest, BandwidthLimitReached) {
  ScriptedStreams s({Loss(0)});
  // A loss-free stream already at the cap ends the search; 4800000 bps is 600000 × 8.
  EXPECT_EQ(Search(&s, 600000, 600000), 600000);
  EXPECT_EQ(s.rates().size(), 1u);
  EXPECT_TRUE(ctx_.bandwidth_limit_reached);
  EXPECT_NE(Log().find("Bandwidth limit reached (4800000bps)\n"), std::string::npos);
}

TEST_F(CapacitySearchTest, BufferingDetected) {
  // The elapsed 2500 ms equals the logged maximum of 2500 ms, so reaching the maximum, not only
  // passing it, counts as buffering, and the search keeps the rate it streamed.
  ScriptedStreams s({{true, 0, 2500, false}});
  EXPECT_EQ(Search(&s, 100000, 10000000), 100000);
  EXPECT_EQ(s.rates().size(), 1u);
  EXPECT_NE(Log().find("Buffering or device limit detected. Elapsed stream time (2500ms) exceeds "
                       "max stream time (2500ms)\n"),
            std::string::npos);
}

TEST_F(CapacitySearchTest, FiftyCycleLimit) {
  ScriptedStreams s({Loss(0)});
  // The cap is far out of reach, so only the cycle limit stops the fifty loss-free streams.
  const int64_t result = Search(&s, 1000, 1000000000000ll);
  ASSERT_EQ(s.rates().size(), 50u);
  int64_t next = 1000;
  // Truncates each ×12/10 step separately, matching the result the search is expected to give.
  for (int i = 0; i < 50; ++i) next = next * 12 / 10;
  EXPECT_EQ(result, next) << "the rate it would have tried next";
  EXPECT_NE(Log().find("Capacity Pre-test iteration limit reached. Check initial bandwidth\n"),
            std::string::npos);
}

TEST_F(CapacitySearchTest, PacketRateTooLowFails) {
  // 500 bytes/s with 1000-byte packets is half a packet per second, too low a packet rate, so the
  // search fails before any stream runs.
  ctx_.settings.packet_size = 1000;
  ScriptedStreams s({Loss(0)});
  EXPECT_LE(Search(&s, 500, 1000000), 0);
  EXPECT_TRUE(s.rates().empty());
  EXPECT_EQ(ctx_.status.load(), kStatusFailed);
  EXPECT_EQ(ctx_.error.load(), kErrNoData) << "a failure with a reason of its own";
  EXPECT_NE(Log().find("Packet rate too low - test failed\n"), std::string::npos);
}

TEST_F(CapacitySearchTest, TerminatedSearch) {
  ScriptedStreams s({Loss(0)});
  // terminate is set during the second run, so exactly two rates are recorded before the search
  // stops.
  s.TerminateAfter(2);
  EXPECT_LE(Search(&s, 1000, 1000000), 0);
  EXPECT_EQ(s.rates().size(), 2u);
  EXPECT_EQ(ctx_.status.load(), kStatusTerminated);
  EXPECT_EQ(ctx_.error.load(), kErrTerminated);
  EXPECT_NE(Log().find("Capacity pre-test failed\n"), std::string::npos);
}

TEST_F(CapacitySearchTest, MeasurementConfirmsThenRunsTheFinalStream) {
  ctx_.settings.initial_kbps = 800;  // 100000 bytes per second
  ctx_.max_bandwidth = 12500000;
  // 10000 packets/s × 100 bytes is 1000000 bytes/s, below 12500000, so the packet rate lowers the
  // bandwidth limit to 8000000 bps.
  ctx_.max_packet_rate = 10000;
  ctx_.settings.confirmations = 2;
  // The second search's lossy stream at 144000 has loss 700 and the final stream plays the last
  // outcome, loss 0.
  ScriptedStreams s({Loss(0), Loss(0), Loss(600), Loss(0), Loss(700), Loss(0)});
  RunCapacityMeasurement(&ctx_, s.Runner());
  // First search: 100000, 120000, 144000 (lossy after loss-free: M). The second starts from
  // its N, 120000, and ends the same way. The final stream runs at the best, 144000.
  EXPECT_EQ(s.rates(), (std::vector<int64_t>{100000, 120000, 144000, 120000, 144000, 144000}));
  EXPECT_EQ(s.finals().back(), true);
  EXPECT_EQ(ctx_.status.load(), kStatusComplete);
  EXPECT_TRUE(ctx_.live.results_ready.load());
  // result_bps is in bits per second: the final stream at 144000 bytes/s is 1152000 bps.
  EXPECT_EQ(ctx_.result_bps, 144000 * 8);
  EXPECT_EQ(ctx_.cycle_attempted.size(), 6u) << "every stream left a cycle record";
  {
    MutexLock lock(&ctx_.history_mutex);
    EXPECT_TRUE(ctx_.history.empty()) << "the history became the arrays";
  }
  // The QoS comes from the runner's six final-stream records, 10 ms apart.
  EXPECT_EQ(ctx_.qos, 1000) << "evenly spread packets";
  const std::string log = Log();
  for (const char* line :
       {"Max data rate = 0 bytes per second\n", "Initial bandwidth =  800kbps\n",
        "Packet size =  100 bytes\n", "Max packet rate = 10000 (8000000 bps)\n",
        "Significant loss is 5.00%\n", "No loss is 1.00%\n", "Delay after loss is 1000ms\n",
        "Pre-test confirmations = 2\n",
        "MaxPacketRate (10000) reduces MaxBandwidth to 8000000 bps\n",
        "\nUDP Capacity pretest 1 of 2\n", "\nUDP Capacity pretest 2 of 2\n",
        "\nFinal test with bandwidth = 1152000bps\n",
        "Final reading: Achieved 1152Kbps with loss=0.000%\n",
        "UDP downstream capacity is around 1152Kbps at 100 bytes per packet\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

TEST_F(CapacitySearchTest, DataRateCapLimitsTheStart) {
  ctx_.settings.initial_kbps = 100000;
  // 100000 kbps asks for 12500000 bytes/s, but 100 kilobytes per second caps the start at 100000
  // bytes/s, logged as 800kbps.
  ctx_.settings.max_data_rate = 100;  // kilobytes per second
  ctx_.max_bandwidth = 12500000;
  ctx_.max_packet_rate = 100000;
  ctx_.settings.confirmations = 1;
  ScriptedStreams s({Loss(0)});
  RunCapacityMeasurement(&ctx_, s.Runner());
  EXPECT_EQ(s.rates().front(), 100000);
  EXPECT_EQ(s.rates().size(), 2u) << "the cap is reached at once: no second search";
  EXPECT_NE(Log().find("Initial bandwidth limited to 800kbps by data rate limit\n"),
            std::string::npos);
}

// The defaults of a CapacityTimings built without arguments; the search tests' 500 ms pauses come
// from cycle_pause_ms.
TEST(CapacityTimingsTest, TheProtocolsOwn) {
  const CapacityTimings t;
  EXPECT_EQ(t.receive_slice_ms, 1000u);
  EXPECT_EQ(t.info_wait_ms, 4000u);
  EXPECT_EQ(t.first_data_wait_ms, 5000u);
  EXPECT_EQ(t.next_data_wait_ms, 1000u);
  EXPECT_EQ(t.ack_wait_ms, 8000u);
  EXPECT_EQ(t.result_pause_ms, 1000u);
  EXPECT_EQ(t.result_wait_ms, 5000u);
  EXPECT_EQ(t.result_resend_pause_ms, 1000u);
  EXPECT_EQ(t.cycle_pause_ms, 500u);
  EXPECT_EQ(t.pretest_stream_ms, 2000u);
  EXPECT_EQ(t.final_stream_ms, 4000u);
}

TEST(CapacityPlanTest, TransferCapShortensTheStream) {
  LogInit(1 << 20);
  LogBeginTest("plan");
  CapacityTestContext ctx;
  ctx.settings.packet_size = 1000;
  ctx.max_transfer = 1000000;
  ctx.live.packets_per_second = 600;
  ctx.stream_ms = 2000;
  // 1000000 bytes at 1000 per packet allow 1000 packets, but 600 pps for 2000 ms wants 1200, so
  // the length shortens to 1000 × 1000 / 600 = 1666.7, rounded to 1667 ms.
  PlanCapacityStream(&ctx);
  EXPECT_EQ(ctx.total_packets, 1000u);
  EXPECT_EQ(ctx.stream_ms, 1667u);
  // 125 % of 1667 is 2083.75, truncated to 2083.
  EXPECT_EQ(ctx.max_stream_ms, 2083u);
  EXPECT_NE(GlobalEngineLog().Text().find(
                "Stream length reduced from 2000ms to 1667ms by max transfer bytes (1000000)\n"),
            std::string::npos);

  // 100000000 bytes allow 100000 packets, well above the 1200 wanted, so the length stays at 2000
  // ms and the maximum at 2500.
  ctx.max_transfer = 100000000;
  ctx.stream_ms = 2000;
  PlanCapacityStream(&ctx);
  EXPECT_EQ(ctx.total_packets, 1200u);
  EXPECT_EQ(ctx.stream_ms, 2000u);
  EXPECT_EQ(ctx.max_stream_ms, 2500u);
}

}  // namespace
}  // namespace zorvi::engine
