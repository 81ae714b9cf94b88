// The speed engine against plimsek-server in a process of its own, for what the process limits
// of the test itself must provoke: here, a session that cannot get a socket.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "engine/engine_config.h"
#include "engine/engine_log.h"
#include "engine/serverconfig/server_config_cache.h"
#include "engine/serverconfig/server_ticket.h"
#include "engine/speed/speed_engine.h"
#include "engine/status_codes.h"
#include "testing/loopback.h"
#include "testing/temp_dir.h"
#include "tests/e2e/child_process.h"

namespace zorvi::e2e {
namespace {

using Clock = std::chrono::steady_clock;

uint16_t FreePort() {
  zorvi::testing::LoopbackListener listener;
  return listener.port();
}

// The descriptor numbers now open in this process.
std::set<int> OpenDescriptors() {
  std::set<int> fds;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (const dirent* e = readdir(dir)) {
      if (e->d_name[0] != '.') fds.insert(std::atoi(e->d_name));
    }
    fds.erase(dirfd(dir));  // closed again below
    closedir(dir);
  }
  return fds;
}

// Lets the process open only `count` more descriptors until it goes.
class DescriptorBudget {
 public:
  explicit DescriptorBudget(int count) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    const std::set<int> open = OpenDescriptors();
    int fd = 0;
    for (int free = 0; free < count; ++fd) {
      if (open.count(fd) == 0) ++free;
    }
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(fd);
    ok_ = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~DescriptorBudget() { setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

// Four sessions, of which only three get a socket: the test fails with "unreachable", but not
// before the other three have finished their transfer — a wrapper that read the failure at once
// would start its next test on top of them.
TEST(SpeedEngineProcessTest, ASessionThatCannotConnectFailsTheRunAfterItsSiblings) {
#ifdef ZORVI_SANITIZED
  // The descriptor budget is process-wide: a sanitizer's runtime, which opens files of its own
  // while threads start, is starved with the engine and reports a broken thread start. The
  // plain build runs the test.
  GTEST_SKIP()
      << "the descriptor budget starves the sanitizer runtime too; runs in the plain build";
#endif
  zorvi::testing::TempDir dir;
  const uint16_t http = FreePort();
  const uint16_t download = FreePort();
  ChildProcess server(
      PLIMSEK_SERVER_BINARY,
      {PLIMSEK_SERVER_BINARY, "--port", std::to_string(http), "--download-port",
       std::to_string(download), "--xfer", "100000000000", "--rate-limit", "50000000", "--quiet"},
      {}, dir.path());
  const auto started = Clock::now();
  while (server.out().find("listening on") == std::string::npos) {
    ASSERT_LT(Clock::now() - started, std::chrono::seconds(10)) << server.err();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  engine::SetConfigDirectory(nullptr);
  ASSERT_EQ(engine::LogInit(1 << 20), 0);
  engine::ClearServerConfigCache();
  engine::ResetTicketHeldForTesting();

  constexpr int32_t kDurationMs = 1000;
  engine::TestHandle h = nullptr;
  const std::string server_text = "127.0.0.1:" + std::to_string(http);
  ASSERT_EQ(
      engine::CreateSpeedTest(engine::kSpeedDownload, &h, server_text.c_str(), kDurationMs, 0),
      engine::kErrNone);
  engine::OwnedSpeedTest owned(h);
  ASSERT_EQ(engine::SetSpeedSessions(h, 1, 4), engine::kErrNone);
  ASSERT_EQ(engine::SetSpeedRttTests(h, 0, 0), engine::kErrNone);
  int32_t status = 0;
  Clock::duration until_final{};
  {
    // The configuration and the ticket take one socket at a time before the sessions start.
    DescriptorBudget budget(3);
    ASSERT_TRUE(budget.ok());
    const auto start = Clock::now();
    ASSERT_EQ(engine::StartSpeedTest(h, 0), engine::kErrNone);
    while (engine::GetSpeedTestStatus(h, &status) == engine::kErrNone &&
           !engine::IsFinalStatus(status) && Clock::now() - start < std::chrono::seconds(30)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    until_final = Clock::now() - start;
  }
  std::string log;
  engine::LogGetText(&log);
  ASSERT_EQ(status, engine::kStatusFailed) << log;
  EXPECT_EQ(engine::GetSpeedBandwidth(h, nullptr, nullptr), engine::kErrServerUnreachable);
  EXPECT_NE(log.find("Starting TCP speed test using 4 sessions\n"), std::string::npos) << log;
  EXPECT_GE(until_final, std::chrono::milliseconds(kDurationMs * 7 / 10))
      << "the failure was reported while three sessions still moved data\n"
      << log;
  server.Stop(SIGTERM);
}

}  // namespace
}  // namespace zorvi::e2e
