// The capacity engine through its API against an in-process plimsek-server on loopback, with
// short timings: whole tests in both directions, the getters' rules, and a server that fails
// or vanishes.
#include "engine/capacity/capacity_engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "capacity_component.h"
#include "engine/engine_log.h"
#include "engine/status_codes.h"
#include "testing/testserver/test_client.h"

namespace zorvi::component {
namespace {

using engine::TestHandle;

constexpr int kPacketSize = 500;
// 250000 bytes per second: 500 packets of 500 bytes a second, 2000 Kbps.
constexpr uint32_t kServerBandwidth = 250000;
// The measured rate is bytes over the span from the first to the last arrival: a sender or
// receiver held back ~110 ms near the end of an 800 ms final stream stretches the span by up to
// a seventh. A wrong count (headers only, a duplicate stream, the planned length in place of
// the span) is off by far more than these bounds allow.
constexpr int32_t kLowestKbps = 1500;
constexpr int32_t kHighestKbps = 2400;
constexpr int32_t kFinalPackets = 400;  // 800 ms at 500 packets per second

testserver::ServerSettings CapacityServer() {
  testserver::ServerSettings s;
  s.capacity.listen = 0;
  s.capacity_max_bandwidth = kServerBandwidth;
  s.capacity_max_pps = 10000;
  s.capacity_max_transfer = 100000000;
  return s;
}

class CapacityEngineTest : public CapacityComponentTest {
 protected:
  void StartServer(testserver::ServerSettings settings = CapacityServer()) {
    server_ = std::make_unique<testserver::testing::RunningServer>(std::move(settings));
  }
  std::string ServerText() const { return "127.0.0.1:" + std::to_string(server_->port()); }
  TestHandle Create(int direction, int32_t initial_kbps, int32_t confirmations = 2) {
    TestHandle h = nullptr;
    EXPECT_EQ(engine::CreateCapacityTest(direction, &h, ServerText().c_str(), kPacketSize,
                                         initial_kbps, 0, 0, 0),
              engine::kErrNone);
    EXPECT_EQ(engine::SetCapacityTestTimingsForTesting(h, ShortTimings()), engine::kErrNone);
    EXPECT_EQ(engine::SetCapacityTestThresholds(h, confirmations, 50, 500, 100), engine::kErrNone);
    handles_.push_back(h);
    return h;
  }
  static int32_t Status(TestHandle h) {
    int32_t s = 0;
    engine::GetCapacityTestStatus(h, &s);
    return s;
  }
  static void WaitForEnd(TestHandle h, int limit_ms = 20000) {
    for (int waited = 0; waited < limit_ms && !engine::IsFinalStatus(Status(h)); waited += 10) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  void TearDown() override {
    for (TestHandle h : handles_) engine::DestroyCapacityTest(h);
  }

  std::unique_ptr<testserver::testing::RunningServer> server_;
  std::vector<TestHandle> handles_;
};

TEST_F(CapacityEngineTest, DownstreamAtTheServersLimit) {
  StartServer();
  // Asked to start at 4000 Kbps, the test starts at the server's 2000: the first stream is
  // loss-free at the limit, so the search ends there and the final stream confirms it.
  TestHandle h = Create(0, 4000);
  int32_t kbps = 0, qos = 0;
  ASSERT_EQ(engine::StartCapacityTest(h, 0), engine::kErrNone);
  EXPECT_EQ(engine::GetCapacityTestResults(h, &kbps, &qos, nullptr, nullptr), engine::kErrBusy);
  // While the final stream runs, the history holds the search's one cycle.
  int32_t cycles = 0;
  for (int waited = 0; waited < 10000 && cycles == 0; waited += 5) {
    engine::GetCapacityTestCycleCount(h, &cycles);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!engine::IsFinalStatus(Status(h))) {
    int64_t attempted = 0, measured = 0;
    int32_t cycle_loss = 0;
    EXPECT_EQ(engine::GetCapacityTestCycle(h, cycles, &attempted, &measured, &cycle_loss),
              engine::kErrInvalidParameter);
    EXPECT_EQ(engine::GetCapacityTestCycle(h, 0, &attempted, &measured, &cycle_loss), 0);
    EXPECT_EQ(attempted, 2000000);
  }
  WaitForEnd(h);
  ASSERT_EQ(Status(h), engine::kStatusComplete) << CapacityLog();
  int32_t r1 = 0, r2 = 0;
  ASSERT_EQ(engine::GetCapacityTestResults(h, &kbps, &qos, &r1, &r2), engine::kErrNone);
  EXPECT_GT(kbps, kLowestKbps);
  EXPECT_LT(kbps, kHighestKbps);
  EXPECT_GE(qos, 0);
  EXPECT_EQ(r1, -1);
  EXPECT_EQ(r2, -1);
  int32_t pps = 0, size = 0, count = 0;
  EXPECT_EQ(engine::GetCapacityTestPacketRate(h, &pps), 0);
  EXPECT_EQ(pps, 500);
  EXPECT_EQ(engine::GetCapacityTestPacketSize(h, &size), 0);
  EXPECT_EQ(size, kPacketSize);
  const engine::PacketRecord* records = nullptr;
  ASSERT_EQ(engine::GetCapacityTestPacketRecords(h, &count, &records), 0);
  EXPECT_EQ(count, kFinalPackets);
  int arrived = 0;
  for (int i = 0; i < count; ++i) arrived += records[i].bytes == kPacketSize ? 1 : 0;
  EXPECT_GE(arrived, kFinalPackets * 95 / 100);
  std::vector<int64_t> attempted, achieved;
  std::vector<int32_t> loss;
  ASSERT_EQ(engine::GetCapacityTestCycles(h, &attempted, &achieved, &loss, &count), 0);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(attempted, (std::vector<int64_t>{2000000, 2000000}));
  int32_t in_history = -1;
  EXPECT_EQ(engine::GetCapacityTestCycleCount(h, &in_history), 0);
  EXPECT_EQ(in_history, 0) << "the history became the arrays";
  int64_t a = 0, m = 0;
  int32_t l = 0;
  EXPECT_EQ(engine::GetCapacityTestCycle(h, 0, &a, &m, &l), engine::kErrNoData);
  int32_t percent = 0;
  EXPECT_EQ(engine::GetCapacityTestProgress(h, &percent), 0);
  EXPECT_EQ(percent, 100);

  const std::string log = CapacityLog();
  for (const char* line :
       {"\nGetting Configuration of server '127.0.0.1'\n", "Starting capacity test to port ",
        "Requesting capacity test server info from 127.0.0.1:",
        " MaxTransfer   = 100000000 bytes\n MaxBandwidth  = 250000 bytes per second\n",
        "Initial bandwidth limited to 2000kbps by data rate limit\n",
        "\nUDP Capacity pretest 1 of 2\n", "Bandwidth limit reached (2000000bps)\n",
        "Begin downstream test: PktsPerSec=500, TotPkts=150, PktSz=500\n",
        "Downstream test: started ok\n", "\nFinal test with bandwidth = 2000000bps\n",
        "Final reading: Achieved ", "UDP downstream capacity is around "}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_EQ(log.find("\nUDP Capacity pretest 2 of 2\n"), std::string::npos)
      << "the limit reached ends the confirmations";
}

TEST_F(CapacityEngineTest, UpstreamAtTheServersLimit) {
  StartServer();
  TestHandle h = Create(1, 2000);
  ASSERT_EQ(engine::StartCapacityTest(h, 1), engine::kErrNone);
  ASSERT_EQ(Status(h), engine::kStatusComplete) << CapacityLog();
  int32_t kbps = 0, qos = 0, count = 0;
  ASSERT_EQ(engine::GetCapacityTestResults(h, &kbps, &qos, nullptr, nullptr), 0);
  EXPECT_GT(kbps, kLowestKbps);
  EXPECT_LT(kbps, kHighestKbps);
  const engine::PacketRecord* records = nullptr;
  ASSERT_EQ(engine::GetCapacityTestPacketRecords(h, &count, &records), 0);
  ASSERT_EQ(count, kFinalPackets);
  int arrived = 0;
  for (int i = 0; i < count; ++i) arrived += records[i].bytes == kPacketSize ? 1 : 0;
  EXPECT_GE(arrived, kFinalPackets * 95 / 100) << "the server's result pages carried the records";
  const std::string log = CapacityLog();
  EXPECT_NE(log.find("Initial bandwidth =  2000kbps\n"), std::string::npos);
  EXPECT_EQ(Count(log, "Results downloaded ok\n"), 2u) << log;
  EXPECT_NE(log.find("UDP upstream capacity is around "), std::string::npos);
}

TEST_F(CapacityEngineTest, SearchClimbsToTheLimitOnALossFreePath) {
  StartServer();
  // From half the limit, a fifth more per stream: 1000, 1200, 1440, 1728 Kbps, then 2000.
  TestHandle h = Create(0, 1000, 1);
  // A stream whose span runs a quarter past its length ends the climb ("buffering"), as it
  // should on a real link. With 300 ms streams that quarter is 75 ms, less than a sender or
  // receiver held back near a stream's end on this machine stretches the span; 1 s streams
  // give 250 ms, so only a real stretch of the path ends the climb early.
  engine::CapacityTimings timings = ShortTimings();
  timings.pretest_stream_ms = 1000;
  ASSERT_EQ(engine::SetCapacityTestTimingsForTesting(h, timings), engine::kErrNone);
  ASSERT_EQ(engine::StartCapacityTest(h, 1), engine::kErrNone);
  ASSERT_EQ(Status(h), engine::kStatusComplete) << CapacityLog();
  std::vector<int64_t> attempted, achieved;
  std::vector<int32_t> loss;
  int32_t count = 0;
  ASSERT_EQ(engine::GetCapacityTestCycles(h, &attempted, &achieved, &loss, &count), 0);
  ASSERT_EQ(count, 6);
  EXPECT_EQ(attempted[0], 1000000);
  EXPECT_EQ(attempted[1], 1200000);
  EXPECT_EQ(attempted[count - 2], 2000000) << "the last search stream ran at the limit";
  for (int i = 0; i + 1 < count; ++i) {
    EXPECT_LE(loss[static_cast<size_t>(i)], 100) << "loopback loses nothing at these rates";
  }
}

TEST_F(CapacityEngineTest, ServerWithoutCapacityServiceFailsAsUnreachable) {
  testserver::ServerSettings s;
  s.ports.capacity = 9;  // advertised, nothing listens
  StartServer(s);
  TestHandle h = Create(0, 2000);
  ASSERT_EQ(engine::StartCapacityTest(h, 1), engine::kErrNone);
  EXPECT_EQ(Status(h), engine::kStatusFailed);
  int32_t kbps = 0;
  EXPECT_EQ(engine::GetCapacityTestResults(h, &kbps, nullptr, nullptr, nullptr),
            engine::kErrServerUnreachable);
  const std::string log = CapacityLog();
  EXPECT_EQ(Count(log, "No response. Retrying...\n"), 2u);
  EXPECT_NE(log.find("Failed to obtain capacity test server info\n"), std::string::npos);
}

TEST_F(CapacityEngineTest, ServerBusyAndUnreachable) {
  testserver::ServerSettings s = CapacityServer();
  s.ticket.refuse = true;
  StartServer(s);
  TestHandle busy = Create(0, 2000);
  engine::StartCapacityTest(busy, 1);
  EXPECT_EQ(Status(busy), engine::kStatusFailed);
  EXPECT_EQ(engine::GetCapacityTestProgress(busy, nullptr), engine::kErrServerBusy);
  TestHandle none = nullptr;
  ASSERT_EQ(engine::CreateCapacityTest(0, &none, "127.0.0.1:9", 500, 2000, 0, 0, 0), 0);
  handles_.push_back(none);
  engine::StartCapacityTest(none, 1);
  EXPECT_EQ(engine::GetCapacityTestProgress(none, nullptr), engine::kErrServerUnreachable);
  EXPECT_NE(CapacityLog().find("Failed getting configuration of server '127.0.0.1'\n"),
            std::string::npos);
}

TEST_F(CapacityEngineTest, ServerVanishingMidTestFailsTheUpstream) {
  StartServer();
  TestHandle h = Create(1, 400, 1);
  ASSERT_EQ(engine::StartCapacityTest(h, 0), engine::kErrNone);
  // Once two streams went well, the service goes away.
  for (int waited = 0; waited < 10000; waited += 5) {
    int32_t cycles = 0;
    engine::GetCapacityTestCycleCount(h, &cycles);
    if (cycles >= 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  server_->server().capacity_service()->Stop();
  WaitForEnd(h);
  EXPECT_EQ(Status(h), engine::kStatusFailed) << CapacityLog();
  EXPECT_EQ(engine::GetCapacityTestResults(h, nullptr, nullptr, nullptr, nullptr),
            engine::kErrNoData);
  const std::string log = CapacityLog();
  EXPECT_NE(log.find("Speed test failed to complete\n"), std::string::npos);
  EXPECT_NE(log.find("Failed to measure line capacity\n"), std::string::npos);
}

TEST_F(CapacityEngineTest, AFinalStreamTheServerRefusesFailsTheTestInEitherDirection) {
  // The server serves the search's 300 ms streams but refuses the final 800 ms one: no capacity
  // was measured, and the test says so (status 8, -7) rather than completing with 0 Kbps.
  testserver::ServerSettings s = CapacityServer();
  s.capacity.max_stream_ms = 500;
  StartServer(s);
  for (int direction : {0, 1}) {
    SCOPED_TRACE(direction == 0 ? "downstream" : "upstream");
    engine::LogBeginTest("refused final stream");
    TestHandle h = Create(direction, 2000, 1);
    ASSERT_EQ(engine::StartCapacityTest(h, 1), engine::kErrNone);
    EXPECT_EQ(Status(h), engine::kStatusFailed) << CapacityLog();
    EXPECT_EQ(engine::GetCapacityTestResults(h, nullptr, nullptr, nullptr, nullptr),
              engine::kErrNoData);
    const std::string log = CapacityLog();
    EXPECT_NE(log.find("Bandwidth limit reached (2000000bps)\n"), std::string::npos) << log;
    EXPECT_NE(log.find("\nFinal test with bandwidth = 2000000bps\n"), std::string::npos);
    EXPECT_NE(log.find("server error: 0203, 5\n"), std::string::npos);
    EXPECT_NE(log.find("Failed to measure line capacity\n"), std::string::npos);
    EXPECT_EQ(log.find("Final test failed to measure bandwidth\n"), std::string::npos);
  }
}

TEST_F(CapacityEngineTest, TerminateEndsARunningTest) {
  StartServer();
  TestHandle h = Create(0, 400);
  ASSERT_EQ(engine::StartCapacityTest(h, 0), engine::kErrNone);
  EXPECT_EQ(engine::StartCapacityTest(h, 0), engine::kErrBusy) << "one worker per test";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(engine::TerminateCapacityTest(h), engine::kErrNone);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(Status(h), engine::kStatusTerminated);
  const std::string log = CapacityLog();
  EXPECT_NE(log.find("Terminating Test\n"), std::string::npos);
  EXPECT_NE(log.find("Test Terminated\n"), std::string::npos);
}

TEST_F(CapacityEngineTest, BadHandlesAndParameters) {
  TestHandle h = nullptr;
  EXPECT_EQ(engine::CreateCapacityTest(0, &h, "127.0.0.1", -1, 100, 0, 0, 0),
            engine::kErrInvalidParameter);
  EXPECT_EQ(h, nullptr);
  int32_t v = 0;
  int dummy = 0;
  for (TestHandle bad : {static_cast<TestHandle>(nullptr), static_cast<TestHandle>(&dummy)}) {
    EXPECT_EQ(engine::GetCapacityTestStatus(bad, &v), engine::kErrInvalidHandle);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(engine::StartCapacityTest(bad, 0), engine::kErrInvalidHandle);
    EXPECT_EQ(engine::GetCapacityTestBandwidth(bad, &v), engine::kErrInvalidHandle);
    EXPECT_EQ(engine::GetCapacityTestCycleCount(bad, &v), engine::kErrInvalidHandle);
    EXPECT_EQ(engine::SetCapacityTestThresholds(bad, 1, 1, 1, 1), engine::kErrInvalidHandle);
    EXPECT_EQ(engine::DestroyCapacityTest(bad), engine::kErrInvalidHandle);
  }
  // A fresh test holds no results and no cycles.
  ASSERT_EQ(engine::CreateCapacityTest(0, &h, "127.0.0.1", 0, 100, 0, 0, 0), 0);
  handles_.push_back(h);
  EXPECT_EQ(engine::GetCapacityTestPacketSize(h, &v), 0);
  EXPECT_EQ(v, 300) << "0 means 300";
  EXPECT_EQ(engine::GetCapacityTestResults(h, nullptr, nullptr, nullptr, nullptr),
            engine::kErrBusy);
  int64_t a = 0;
  EXPECT_EQ(engine::GetCapacityTestCycle(h, 0, &a, &a, &v), engine::kErrNoData);
  EXPECT_EQ(engine::GetCapacityTestBandwidth(h, &v), 0);
  EXPECT_EQ(v, -1);
}

}  // namespace
}  // namespace zorvi::component
