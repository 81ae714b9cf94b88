// A speed test handle started a second time: each start is a fresh run of the test as it was
// configured.
#include <string>
#include <vector>

#include "engine/serverconfig/server_config_cache.h"
#include "engine/status_codes.h"
#include "speed_component.h"
#include "testserver/server.h"

namespace zorvi::component {
namespace {

constexpr double kPacedKbps = 100000;
// A run of the full length counts data later than this; a run cut short by the transfer limit
// below stops counting near 40 ms. The margin leaves room for a loaded machine that pauses a
// transfer for a while near its end.
constexpr int32_t kFullRunMs = kPacedTestMs / 2;

std::vector<engine::DataTime> Samples(engine::TestHandle h) {
  std::vector<engine::DataTime> samples;
  EXPECT_EQ(engine::GetSpeedDataTimes(h, &samples), engine::kErrNone);
  return samples;
}

TEST_F(SpeedComponentTest, ASecondStartIsAFreshRun) {
  testserver::ServerSettings settings = SocketServerSettings();
  settings.speed.rate_limit_bps = 100000000;
  StartServer(settings);
  SpeedRun run(ServerText(), {.duration_ms = kPacedTestMs, .rtt_before = 1});
  ASSERT_EQ(run.status(), engine::kStatusComplete) << EngineLog();
  EXPECT_GT(run.Kbps(), 0);
  EXPECT_LT(run.Kbps(), kPacedKbps * kPacedUpperBound);
  ASSERT_EQ(engine::StartSpeedTest(run.handle(), 1), engine::kErrNone);
  ASSERT_EQ(run.status(), engine::kStatusComplete) << EngineLog();
  // Counts carried over from the first run would about double the rate; how close each run
  // comes to the pace depends on how busy the machine is, so the runs are not compared.
  EXPECT_GT(run.Kbps(), 0);
  EXPECT_LT(run.Kbps(), kPacedKbps * kPacedUpperBound) << EngineLog();
  std::vector<int32_t> rtt;
  ASSERT_EQ(engine::GetSpeedRtt(run.handle(), nullptr, nullptr, nullptr, &rtt), engine::kErrNone);
  EXPECT_EQ(rtt.size(), 1u) << "the first run's samples are gone";
  EXPECT_GE(Samples(run.handle()).back().time, kFullRunMs);
}

// A run in HTTP mode leaves nothing behind: the next start, told to use the raw port, does.
TEST_F(SpeedComponentTest, HttpModeEndsWithItsRun) {
  StartServer(SocketServerSettings());
  SpeedRun run(ServerText(), {.transport = 2});
  ASSERT_EQ(run.status(), engine::kStatusComplete) << EngineLog();
  int32_t http = 0;
  ASSERT_EQ(engine::GetSpeedHttpUsed(run.handle(), &http), engine::kErrNone);
  EXPECT_EQ(http, 1);
  ASSERT_EQ(engine::SetSpeedTransport(run.handle(), 0), engine::kErrNone);
  ASSERT_EQ(engine::StartSpeedTest(run.handle(), 1), engine::kErrNone);
  ASSERT_EQ(run.status(), engine::kStatusComplete) << EngineLog();
  ASSERT_EQ(engine::GetSpeedHttpUsed(run.handle(), &http), engine::kErrNone);
  EXPECT_EQ(http, 0);
  EXPECT_EQ(CountOf(EngineLog(), "\nStarting Download Speed Test (Socket).\n"), 1u) << EngineLog();
}

// A session that reaches the transfer limit shortens the run's duration to the time elapsed;
// the next start of the same test runs for the duration it was created with again.
TEST_F(SpeedComponentTest, ASecondStartKeepsTheConfiguredDuration) {
  testserver::ServerSettings limited = SocketServerSettings();
  // Reached after about 120 ms at this rate; the server catches up after a stall of the agent,
  // so a limit of a few tens of milliseconds could arrive within one millisecond, no test time.
  limited.xfer = 1500000;
  limited.speed.rate_limit_bps = 100000000;
  StartServer(limited);
  const uint16_t port = server_->port();
  SpeedRun run(ServerText(), {.duration_ms = kPacedTestMs});
  ASSERT_EQ(run.status(), engine::kStatusComplete) << EngineLog();
  ASSERT_LT(Samples(run.handle()).back().time, kFullRunMs);

  // The same server address, now without a limit that a short test reaches.
  server_.reset();
  testserver::ServerSettings open = SocketServerSettings();
  open.speed.rate_limit_bps = 100000000;
  open.port = port;
  open.quiet = true;
  testserver::Server second(open);
  std::string error;
  ASSERT_TRUE(second.Start(&error)) << error;
  engine::ClearServerConfigCache();
  ASSERT_EQ(engine::StartSpeedTest(run.handle(), 1), engine::kErrNone);
  ASSERT_EQ(run.status(), engine::kStatusComplete) << EngineLog();
  EXPECT_GE(Samples(run.handle()).back().time, kFullRunMs) << EngineLog();
}

}  // namespace
}  // namespace zorvi::component
