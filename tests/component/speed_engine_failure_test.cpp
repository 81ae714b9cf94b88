// The speed engine's failure paths, each provoked by the server: a closed data port, transfer
// limits, a server without a limit, a bad upload report, a refused ticket, no server at all,
// and a test terminated while it runs.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/change_notifier.h"
#include "engine/status_codes.h"
#include "speed_component.h"
#include "testserver/speed/speed_plans.h"

namespace zorvi::component {
namespace {

using engine::kSpeedDownload;
using engine::kSpeedUpload;
using Clock = std::chrono::steady_clock;

struct FallbackCase {
  const char* name;
  int direction;
  int32_t transport;
  int32_t status;
  int32_t kbps_or_error;  // > 0: some rate; else this error
};

class SpeedFallbackTest : public SpeedComponentTest,
                          public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(SpeedFallbackTest, AClosedSocketPortFallsBackToHttpOnlyWhenAllowed) {
  const FallbackCase& c = GetParam();
  testserver::ServerSettings settings;
  // Advertised, but nothing listens there.
  settings.ports.download = ClosedPort();
  settings.ports.upload = ClosedPort();
  StartServer(settings);
  SpeedRun run(ServerText(), {.direction = c.direction, .transport = c.transport});
  std::string log = EngineLog();
  ASSERT_EQ(run.status(), c.status) << log;
  if (c.kbps_or_error > 0) {
    EXPECT_GT(run.Kbps(), 0);
    int32_t http = 0;
    ASSERT_EQ(engine::GetSpeedHttpUsed(run.handle(), &http), engine::kErrNone);
    EXPECT_EQ(http, 1);
    EXPECT_EQ(CountOf(log, "Socket test failed to 127.0.0.1. Switching to HTTP\n"), 1u) << log;
  } else {
    EXPECT_EQ(run.Kbps(), c.kbps_or_error) << log;
    EXPECT_EQ(CountOf(log, "Switching to HTTP"), 0u) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SpeedFallbackTest,
    ::testing::Values(FallbackCase{"download_fallback", kSpeedDownload, 1, engine::kStatusComplete,
                                   1},
                      FallbackCase{"upload_fallback", kSpeedUpload, 1, engine::kStatusComplete, 1},
                      FallbackCase{"download_socket_only", kSpeedDownload, 0, engine::kStatusFailed,
                                   engine::kErrServerUnreachable},
                      FallbackCase{"upload_socket_only", kSpeedUpload, 0, engine::kStatusFailed,
                                   engine::kErrServerUnreachable}),
    [](const auto& test) { return std::string(test.param.name); });

struct LimitCase {
  const char* name;
  int direction;
  int32_t transport;
  uint64_t xfer;
  int32_t duration_ms;
};

class SpeedLimitTest : public SpeedComponentTest,
                       public ::testing::WithParamInterface<LimitCase> {};

// Downloads are paced (1 MB at 100 Mbit/s takes 80 ms of the 600); uploads are not, so they
// get a limit large enough to take some milliseconds even on loopback (an upload writes
// 128 KiB pieces: 4 MB could pass within one millisecond, a test with no time to measure),
// and time to reach it in a slow (sanitizer) build.
TEST_P(SpeedLimitTest, TheTransferLimitEndsTheSessionEarly) {
  const LimitCase& c = GetParam();
  testserver::ServerSettings settings = SocketServerSettings();
  settings.xfer = c.xfer;
  settings.speed.rate_limit_bps = 100000000;
  StartServer(settings);
  SpeedRun run(ServerText(),
               {.direction = c.direction, .transport = c.transport, .duration_ms = c.duration_ms});
  std::string log = EngineLog();
  ASSERT_EQ(run.status(), engine::kStatusComplete) << log;
  EXPECT_GE(CountOf(log, "Server data limit reached - terminating test\n"), 1u) << log;
  auto totals = NumbersOfLines(log, "Total data = ");
  ASSERT_EQ(totals.size(), 1u) << log;
  // The session stops at its first step at or beyond the limit.
  const auto xfer = static_cast<int64_t>(c.xfer);
  EXPECT_GE(totals[0][0], xfer) << log;
  EXPECT_LT(totals[0][0], xfer + 65536) << log;
  // The data stop well before the test's time (at 100 Mbit/s 1 MB takes about 80 ms).
  std::vector<engine::DataTime> samples;
  ASSERT_EQ(engine::GetSpeedDataTimes(run.handle(), &samples), engine::kErrNone);
  ASSERT_FALSE(samples.empty());
  EXPECT_LT(samples.back().time, c.duration_ms / 2) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SpeedLimitTest,
    ::testing::Values(LimitCase{"download_socket", kSpeedDownload, 0, 1000000, kPacedTestMs},
                      LimitCase{"download_http", kSpeedDownload, 2, 1000000, kPacedTestMs},
                      LimitCase{"upload_socket", kSpeedUpload, 0, 32000000, 2000},
                      LimitCase{"upload_http", kSpeedUpload, 2, 32000000, 2000}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(SpeedComponentTest, AServerWithoutTransferLimitFailsWithNoData) {
  testserver::ServerSettings settings = SocketServerSettings();
  settings.advertise_xfer = false;
  StartServer(settings);
  SpeedRun run(ServerText(), {});
  ASSERT_EQ(run.status(), engine::kStatusFailed) << EngineLog();
  EXPECT_EQ(run.Kbps(), engine::kErrNoData);
  EXPECT_EQ(engine::GetLastTestError(), engine::kErrNoData);
}

// "--xfer 0" is a server without a byte limit: the test runs its time.
TEST_F(SpeedComponentTest, AServerWithNoByteLimitRunsTheTest) {
  for (const int direction : {kSpeedDownload, kSpeedUpload}) {
    testserver::ServerSettings settings = SocketServerSettings();
    settings.xfer = 0;
    StartServer(settings);
    SpeedRun run(ServerText(), {.direction = direction});
    ASSERT_EQ(run.status(), engine::kStatusComplete) << EngineLog();
    EXPECT_GT(run.Kbps(), 0);
    EXPECT_EQ(CountOf(EngineLog(), "Server data limit reached"), 0u) << EngineLog();
  }
}

TEST_F(SpeedComponentTest, AConnectionLostHalfwayEndsWithWhatWasCounted) {
  testserver::ServerSettings settings = SocketServerSettings();
  settings.speed.rate_limit_bps = 100000000;
  settings.speed.close_after_bytes = 1000000;
  StartServer(settings);
  SpeedRun run(ServerText(), {});
  std::string log = EngineLog();
  ASSERT_EQ(run.status(), engine::kStatusComplete) << log;
  EXPECT_GE(CountOf(log, "Server data limit reached - terminating test\n"), 1u) << log;
  auto totals = NumbersOfLines(log, "Total data = ");
  ASSERT_EQ(totals.size(), 1u);
  // All but the engine's first, uncounted receive; all of it when the first receive waited in
  // vain (a slow server start) and the clock started without it.
  EXPECT_LE(totals[0][0], 1000000);
  EXPECT_GT(totals[0][0], 1000000 - 65536);
}

TEST_F(SpeedComponentTest, AConnectionClosedAtOnceFailsWithNoData) {
  testserver::ServerSettings settings = SocketServerSettings();
  settings.speed.close_after_bytes = 1;
  StartServer(settings);
  SpeedRun run(ServerText(), {});
  ASSERT_EQ(run.status(), engine::kStatusFailed) << EngineLog();
  EXPECT_EQ(run.Kbps(), engine::kErrNoData);
}

TEST_F(SpeedComponentTest, AnUploadReportOfTwoToTheTwentiethSamplesIsRejected) {
  testserver::ServerSettings settings = SocketServerSettings();
  settings.speed.bad_upload_report = true;
  settings.tcp_stats = true;
  StartServer(settings);
  SpeedRun run(ServerText(), {.direction = kSpeedUpload});
  std::string log = EngineLog();
  EXPECT_EQ(CountOf(log, "Upload report rejected - bad size\n"), 1u) << log;
  EXPECT_EQ(CountOf(log, "Failed to receive upload speed times [0 of 1048576 received]\n"), 1u)
      << log;
  EXPECT_EQ(CountOf(log, "Processing Upload report"), 0u) << log;
  // The statistics behind the rejected count still arrive.
  int32_t mtu = 0;
  if (engine::GetSpeedTcpMtu(run.handle(), &mtu) == engine::kErrNone) {
    EXPECT_GT(mtu, 40);
  }
}

TEST_F(SpeedComponentTest, TerminateEndsARunningTestWithStatusNine) {
  testserver::ServerSettings settings = SocketServerSettings();
  settings.speed.rate_limit_bps = 50000000;
  StartServer(settings);
  SpeedRun run(ServerText(), {.duration_ms = 5000, .wait = false});
  ASSERT_EQ(run.start_result(), engine::kErrNone);
  // The engine offers no event for "data is flowing"; its progress is the only sign.
  Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
  int32_t progress = 0;
  while (progress == 0 && Clock::now() < deadline) {
    ASSERT_EQ(engine::GetSpeedTestProgress(run.handle(), &progress), engine::kErrNone);
    if (progress == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_GT(progress, 0) << EngineLog();
  // With data flowing, the next percent is woken by the data clock: a reader that watches the
  // progress is woken within a percent of the 5 s (50 ms; a second with headroom for a held
  // thread) and then reads more.
  const uint64_t seen = engine::TestChanges().Sequence();
  int32_t before = 0;
  ASSERT_EQ(engine::GetSpeedTestProgress(run.handle(), &before), engine::kErrNone);
  int32_t step = 99;
  ASSERT_EQ(engine::WatchSpeedTestProgress(run.handle(), &step), engine::kErrNone);
  EXPECT_LE(step, 0) << "data steps are woken, not timed";
  // Other changes (the current rate) may wake it too; each wake is followed by a read.
  int32_t after = before;
  uint64_t last = seen;
  for (int wakes = 0; wakes < 20 && after <= before; ++wakes) {
    const uint64_t now = engine::TestChanges().WaitForChange(last, 1000);
    ASSERT_NE(now, last) << "no wake within a second: the step was not woken";
    last = now;
    ASSERT_EQ(engine::GetSpeedTestProgress(run.handle(), &after), engine::kErrNone);
  }
  EXPECT_GT(after, before);
  EXPECT_EQ(engine::WatchSpeedTestProgress(nullptr, &step), engine::kErrInvalidHandle);
  Clock::time_point start = Clock::now();
  ASSERT_EQ(engine::TerminateSpeedTest(run.handle()), engine::kErrNone);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(run.status(), engine::kStatusTerminated);
  EXPECT_EQ(engine::GetLastTestError(), engine::kErrTerminated);
  EXPECT_EQ(run.Kbps(), engine::kErrNoData);
}

TEST_F(SpeedComponentTest, ARefusedTicketFailsWithServerBusy) {
  testserver::ServerSettings settings = SocketServerSettings();
  settings.ticket.refuse = true;
  StartServer(settings);
  SpeedRun run(ServerText(), {});
  ASSERT_EQ(run.status(), engine::kStatusFailed);
  EXPECT_EQ(run.Kbps(), engine::kErrServerBusy);
  EXPECT_EQ(CountOf(EngineLog(), "\nServer '127.0.0.1' busy\n"), 1u) << EngineLog();
}

TEST_F(SpeedComponentTest, AnUnreachableServerFailsWithUnreachable) {
  std::string text = "127.0.0.1:" + std::to_string(ClosedPort());
  SpeedRun run(text, {});
  ASSERT_EQ(run.status(), engine::kStatusFailed);
  EXPECT_EQ(run.Kbps(), engine::kErrServerUnreachable);
  EXPECT_EQ(CountOf(EngineLog(), "\nFailed to get configuration of server '127.0.0.1'\n"), 1u)
      << EngineLog();
}

}  // namespace
}  // namespace zorvi::component
