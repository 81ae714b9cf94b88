// The speed engine's sessions against plimsek-server: several at once, and the estimate of how
// many are needed.
#include <string>
#include <vector>

#include "engine/status_codes.h"
#include "speed_component.h"

namespace zorvi::component {
namespace {

using engine::kSpeedDownload;
using engine::kSpeedUpload;

// The "Session %2d: %d Bytes [%0.1f%%]" lines of a run: bytes per session, in order.
std::vector<int64_t> SessionShares(const std::string& log) {
  std::vector<int64_t> bytes;
  int64_t number = 1;
  for (const auto& numbers : NumbersOfLines(log, "Session ")) {
    // The upload report lines start with "Session " too, with three numbers.
    if (numbers.size() != 4) continue;
    EXPECT_EQ(numbers[0], number++);
    bytes.push_back(numbers[1]);
  }
  return bytes;
}

struct SessionsCase {
  const char* name;
  int direction;
  int32_t transport;
};

class SpeedSessionsTest : public SpeedComponentTest,
                          public ::testing::WithParamInterface<SessionsCase> {
 protected:
  // Runs four sessions; the log's total and the sessions' shares.
  void RunFour(int64_t* total, std::vector<int64_t>* shares, int32_t* kbps) {
    const SessionsCase& c = GetParam();
    testserver::ServerSettings settings = SocketServerSettings();
    settings.speed.rate_limit_bps = 50000000;
    StartServer(settings);
    SpeedRun run(ServerText(), {.direction = c.direction,
                                .transport = c.transport,
                                .duration_ms = kPacedTestMs,
                                .multi_session = 1,
                                .sessions = 4});
    std::string log = EngineLog();
    ASSERT_EQ(run.status(), engine::kStatusComplete) << log;
    int32_t sessions = 0;
    ASSERT_EQ(engine::GetSpeedSessionCount(run.handle(), &sessions), engine::kErrNone);
    EXPECT_EQ(sessions, 4);
    EXPECT_EQ(CountOf(log, "Starting TCP speed test using 4 sessions\n"), 1u) << log;
    auto totals = NumbersOfLines(log, "Total data = ");
    ASSERT_EQ(totals.size(), 1u) << log;
    *total = totals[0][0];
    *shares = SessionShares(log);
    ASSERT_EQ(shares->size(), 4u) << log;
    for (int64_t bytes : *shares) EXPECT_GT(bytes, 0) << "every session moved data";
    *kbps = run.Kbps();
  }
};

// Every byte of the total belongs to one session (an upload's first slice, counted before the
// session's clock starts, leaves the total when the session's own count restarts); each
// download session is paced on its own, so four move four times one session's rate.
TEST_P(SpeedSessionsTest, FourSessionsShareTheTotal) {
  int64_t total = 0;
  std::vector<int64_t> shares;
  int32_t kbps = 0;
  ASSERT_NO_FATAL_FAILURE(RunFour(&total, &shares, &kbps));
  int64_t sum = 0;
  for (int64_t bytes : shares) sum += bytes;
  EXPECT_EQ(sum, total);
  if (GetParam().direction == kSpeedDownload) {
    // Less what a late-starting session misses on a busy machine (the engine ends every
    // session when the first one's time is up); well above what two sessions could move.
    EXPECT_GT(kbps, 200000 * 0.6);
    EXPECT_LT(kbps, 200000 * kPacedUpperBound);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SpeedSessionsTest,
                         ::testing::Values(SessionsCase{"download_socket", kSpeedDownload, 0},
                                           SessionsCase{"download_http", kSpeedDownload, 2},
                                           SessionsCase{"upload_socket", kSpeedUpload, 0},
                                           SessionsCase{"upload_http", kSpeedUpload, 2}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(SpeedComponentTest, SessionsZeroRunsThePreTestFirst) {
  testserver::ServerSettings settings = SocketServerSettings();
  settings.speed.rate_limit_bps = 100000000;
  StartServer(settings);
  SpeedRun run(ServerText(), {.multi_session = 1, .sessions = 0});
  std::string log = EngineLog();
  ASSERT_EQ(run.status(), engine::kStatusComplete) << log;
  size_t pre = log.find("\nPerforming pre-test to estimate sockets required\n");
  size_t estimate = log.find("\nPre-test estimates ");
  ASSERT_NE(pre, std::string::npos) << log;
  ASSERT_NE(estimate, std::string::npos) << log;
  EXPECT_LT(pre, estimate);
  int32_t sessions = 0;
  ASSERT_EQ(engine::GetSpeedSessionCount(run.handle(), &sessions), engine::kErrNone);
  ASSERT_GE(sessions, 1);
  std::string word = sessions == 1 ? "socket" : "sockets";
  EXPECT_NE(
      log.find("\nPre-test estimates " + std::to_string(sessions) + " " + word + " required\n"),
      std::string::npos)
      << log;
  size_t run_line =
      log.find("Starting TCP speed test using " + std::to_string(sessions) + " sessions\n");
  ASSERT_NE(run_line, std::string::npos) << log;
  EXPECT_LT(estimate, run_line) << "the real run follows the estimate";
  // The pre-test's single session and the real run each started a download.
  EXPECT_EQ(CountOf(log, "\nStarting Download Speed Test (Socket).\n"),
            1u + static_cast<size_t>(sessions))
      << log;
}

TEST_F(SpeedComponentTest, WithoutMultiSessionTheCountIsOne) {
  StartServer(SocketServerSettings());
  SpeedRun run(ServerText(), {.multi_session = 0, .sessions = 4});
  ASSERT_EQ(run.status(), engine::kStatusComplete) << EngineLog();
  int32_t sessions = 0;
  ASSERT_EQ(engine::GetSpeedSessionCount(run.handle(), &sessions), engine::kErrNone);
  EXPECT_EQ(sessions, 1);
  EXPECT_EQ(CountOf(EngineLog(), "Session "), 0u) << "no shares for a single session";
}

}  // namespace
}  // namespace zorvi::component
