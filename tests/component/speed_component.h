// What the speed engine's component tests share: an in-process plimsek-server on loopback, a
// speed test run against it with short durations, and readers of the engine log.
//
// Each test starts from a clean engine: no configuration file, an empty engine log, no cached
// server configuration and no ticket held (the engine keeps all four process-wide).
//
// Ownership: a SpeedRun owns its engine test and destroys it (joining the engine's threads)
// before the server it ran against stops. Thread safety: the test's own thread only.
// Failure: setup problems fail the test through gtest assertions.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_handle.h"
#include "engine/speed/speed_engine.h"
#include "testing/testserver/test_client.h"
#include "testserver/common/server_settings.h"

namespace zorvi::component {

inline constexpr int32_t kShortTestMs = 300;

// Paced downloads. The engine's clock starts at its first read, while the server paces from the
// moment it accepted the connection or read the request, so what reached the agent's socket
// before that first read counts as if it came in the first millisecond. A machine that holds a
// thread back for 100 ms or more (shared VMs do, more so under sanitizers) lifts a test's rate by
// that share of its length; a longer test and this bound allow it and still fail on a double
// count.
inline constexpr int32_t kPacedTestMs = 600;
inline constexpr double kPacedUpperBound = 1.3;

struct SpeedOptions {
  int direction = engine::kSpeedDownload;
  int32_t transport = 0;  // 0 socket, 1 socket with HTTP fallback, 2 HTTP
  int32_t duration_ms = kShortTestMs;
  int32_t multi_session = 0;
  int32_t sessions = 1;
  int32_t rtt_before = 0;
  int32_t rtt_after = 0;
  bool wait = true;  // StartSpeedTest waits for the end
};

// One engine speed test; destroyed (and its threads joined) with the object.
class SpeedRun {
 public:
  SpeedRun(const std::string& server_text, const SpeedOptions& options);
  ~SpeedRun();
  SpeedRun(const SpeedRun&) = delete;
  SpeedRun& operator=(const SpeedRun&) = delete;

  engine::TestHandle handle() const { return handle_; }
  int start_result() const { return start_result_; }
  int32_t status() const;
  // Achieved Kbps, or the getter's error code.
  int32_t Kbps() const;

 private:
  engine::TestHandle handle_ = nullptr;
  int start_result_ = 0;
};

// Settings of a server that serves both raw speed ports (any free ones), with a transfer limit
// no short test reaches.
testserver::ServerSettings SocketServerSettings();

class SpeedComponentTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // Starts the in-process server (port 0); its request lines are kept for LogLines.
  void StartServer(testserver::ServerSettings settings);
  std::string ServerText() const;
  testserver::Server& server() { return server_->server(); }
  // The server's request lines; stops the server first, so that every line is written.
  std::vector<std::string> StopAndReadServerLog();

  std::unique_ptr<testserver::testing::RunningServer> server_;
};

// The engine log since SetUp.
std::string EngineLog();
size_t CountOf(std::string_view text, std::string_view part);
// The numbers of every line that starts with `prefix` (e.g. "Session "): each line's decimal
// numbers in order.
std::vector<std::vector<int64_t>> NumbersOfLines(std::string_view text, std::string_view prefix);
// A free loopback port that nothing listens on.
uint16_t ClosedPort();

}  // namespace zorvi::component
