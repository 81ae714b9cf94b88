// The speed engine against plimsek-server: every direction and transport measures, and the
// server's TCP statistics reach the getters.
#include <string>
#include <vector>

#include "engine/status_codes.h"
#include "speed_component.h"

namespace zorvi::component {
namespace {

using engine::kSpeedDownload;
using engine::kSpeedUpload;

struct ModeCase {
  const char* name;
  int direction;
  int32_t transport;
  const char* start_line;
};

class SpeedModeTest : public SpeedComponentTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(SpeedModeTest, MeasuresAndCollectsTheServersStatistics) {
  const ModeCase& c = GetParam();
  testserver::ServerSettings settings = SocketServerSettings();
  settings.tcp_stats = true;
  StartServer(settings);
  SpeedRun run(ServerText(), {.direction = c.direction, .transport = c.transport});
  ASSERT_EQ(run.start_result(), engine::kErrNone);
  std::string log = EngineLog();
  ASSERT_EQ(run.status(), engine::kStatusComplete) << log;
  EXPECT_GT(run.Kbps(), 0) << log;
  EXPECT_NE(log.find(c.start_line), std::string::npos) << log;

  int32_t http = -1;
  ASSERT_EQ(engine::GetSpeedHttpUsed(run.handle(), &http), engine::kErrNone);
  EXPECT_EQ(http, c.transport == 2 ? 1 : 0);
  std::vector<engine::DataTime> samples;
  ASSERT_EQ(engine::GetSpeedDataTimes(run.handle(), &samples), engine::kErrNone);
  EXPECT_FALSE(samples.empty());

  int32_t mtu = 0;
  ASSERT_EQ(engine::GetSpeedTcpMtu(run.handle(), &mtu), engine::kErrNone);
  EXPECT_GT(mtu, 40) << log;
  int64_t counter = -1;
  const char* name = c.direction == kSpeedDownload ? "tcptxpretx" : "tcprxpooo";
  EXPECT_EQ(engine::GetSpeedTcpCounter(run.handle(), name, &counter), engine::kErrNone);
  EXPECT_GE(counter, 0);
  // One series entry per 100 ms of the transfer as the server saw it (a little shorter than
  // the engine's when the server's thread starts late on a busy machine).
  int32_t length = 0;
  std::vector<int32_t> ms;
  std::vector<int32_t> bytes;
  int rc = c.direction == kSpeedDownload
               ? engine::GetSpeedTcpSeries(run.handle(), &length, &ms, &bytes)
               : engine::GetSpeedUploadTcpSeries(run.handle(), &length, &ms, &bytes);
  ASSERT_EQ(rc, engine::kErrNone);
  EXPECT_GE(length, kShortTestMs / 100 - 1) << log;
  ASSERT_EQ(ms.size(), static_cast<size_t>(length));
  ASSERT_EQ(bytes.size(), ms.size());
  for (size_t i = 0; i < ms.size(); ++i) EXPECT_EQ(ms[i], static_cast<int32_t>(i) * 100);
  if (c.direction == kSpeedDownload) {
    EXPECT_EQ(CountOf(log, "Found ACM metrics\n"), 1u) << log;
  } else {
    EXPECT_EQ(CountOf(log, "Upload report complete ["), 1u) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, SpeedModeTest,
    ::testing::Values(ModeCase{"download_socket", kSpeedDownload, 0,
                               "\nStarting Download Speed Test (Socket).\n"},
                      ModeCase{"download_http", kSpeedDownload, 2,
                               "\nStarting Download Speed Test (Http).\n"},
                      ModeCase{"upload_socket", kSpeedUpload, 0,
                               "\nStarting Upload Speed Test (Socket) Length 300ms.\n"},
                      ModeCase{"upload_http", kSpeedUpload, 2,
                               "\nStarting Upload Speed Test (Http) Length 300ms.\n"}),
    [](const auto& test) { return std::string(test.param.name); });

struct PacedCase {
  const char* name;
  int32_t transport;
};

class SpeedPacedTest : public SpeedComponentTest,
                       public ::testing::WithParamInterface<PacedCase> {};

// The server's rate limit is ground truth for a download: the engine must find that rate.
TEST_P(SpeedPacedTest, DownloadMeasuresTheServersRate) {
  testserver::ServerSettings settings = SocketServerSettings();
  settings.speed.rate_limit_bps = 200000000;
  StartServer(settings);
  SpeedRun run(ServerText(), {.transport = GetParam().transport, .duration_ms = kPacedTestMs});
  ASSERT_EQ(run.status(), engine::kStatusComplete) << EngineLog();
  // Above the limit only by what was queued before the first read; below it only by what a
  // starved thread on a busy machine misses.
  EXPECT_LT(run.Kbps(), 200000 * kPacedUpperBound) << EngineLog();
  EXPECT_GT(run.Kbps(), 200000 * 0.6) << EngineLog();
  // Without statistics offered the engine does not wait for them.
  int32_t mtu = -1;
  ASSERT_EQ(engine::GetSpeedTcpMtu(run.handle(), &mtu), engine::kErrNone);
  EXPECT_EQ(mtu, 0);
  EXPECT_EQ(CountOf(EngineLog(), "Found ACM metrics"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Transports, SpeedPacedTest,
                         ::testing::Values(PacedCase{"socket", 0}, PacedCase{"http", 2}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(SpeedComponentTest, RttSamplesAreConnectsToTheUploadPort) {
  StartServer(SocketServerSettings());
  SpeedRun run(ServerText(), {.rtt_before = 2, .rtt_after = 1});
  ASSERT_EQ(run.status(), engine::kStatusComplete) << EngineLog();
  int32_t min = -1;
  int32_t average = -1;
  int32_t max = -1;
  std::vector<int32_t> samples;
  ASSERT_EQ(engine::GetSpeedRtt(run.handle(), &min, &average, &max, &samples), engine::kErrNone);
  EXPECT_EQ(samples.size(), 3u);  // before and after, merged
  EXPECT_GE(min, 1);
  std::string port = std::to_string(server().settings().ports.upload);
  EXPECT_NE(EngineLog().find("\nPerforming 2 RTT tests to 127.0.0.1 (Port " + port + ")\n"),
            std::string::npos)
      << EngineLog();
  // The server takes them for what they are: connections that never send. (The one after the
  // transfer may not even be accepted yet when the server stops, so only the two before it
  // are sure to be in the log.)
  size_t probes = 0;
  for (const std::string& line : StopAndReadServerLog()) {
    probes += CountOf(line, "TCP upload 200 0B");
  }
  EXPECT_GE(probes, 2u);
}

}  // namespace
}  // namespace zorvi::component
