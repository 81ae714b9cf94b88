/*
 * Shared helpers for the speed component tests. SpeedRun creates, configures and starts one engine
 * speed test in its constructor and destroys it in its destructor. SpeedComponentTest resets the
 * engine's process-wide state in SetUp and owns the in-process server. StartServer must run before
 * ServerText or a SpeedRun. The free functions read the engine log, count substrings, pull numbers
 * out of lines and find a closed port.
 */
#include "speed_component.h"

#include "engine/engine_config.h"
#include "engine/engine_log.h"
#include "engine/serverconfig/server_config_cache.h"
#include "engine/serverconfig/server_ticket.h"
#include "engine/status_codes.h"
#include "testing/loopback.h"

namespace zorvi::component {

SpeedRun::SpeedRun(const std::string& server_text, const SpeedOptions& options) {
  // A failing setter is only recorded, so construction goes on and start_result_ still holds what
  // StartSpeedTest returned.
  EXPECT_EQ(engine::CreateSpeedTest(options.direction, &handle_, server_text.c_str(),
                                    options.duration_ms, 0),
            engine::kErrNone);
  EXPECT_EQ(engine::SetSpeedTransport(handle_, options.transport), engine::kErrNone);
  EXPECT_EQ(engine::SetSpeedSessions(handle_, options.multi_session, options.sessions),
            engine::kErrNone);
  EXPECT_EQ(engine::SetSpeedRttTests(handle_, options.rtt_before, options.rtt_after),
            engine::kErrNone);
  start_result_ = engine::StartSpeedTest(handle_, options.wait ? 1 : 0);
}

SpeedRun::~SpeedRun() {
  // handle_ stays null when CreateSpeedTest fails, so nothing is destroyed then.
  if (handle_ != nullptr) engine::DestroySpeedTest(handle_);
}

int32_t SpeedRun::status() const {
  int32_t status = 0;
  // The getter's return code is ignored, so a failed call reads as status 0.
  engine::GetSpeedTestStatus(handle_, &status);
  return status;
}

int32_t SpeedRun::Kbps() const {
  int32_t kbps = 0;
  int32_t qos = 0;
  int rc = engine::GetSpeedBandwidth(handle_, &kbps, &qos);
  // On failure the error code is returned in place of the rate.
  return rc == engine::kErrNone ? kbps : rc;
}

testserver::ServerSettings SocketServerSettings() {
  testserver::ServerSettings settings;
  // Port 0 lets the server take any free port for each direction.
  settings.speed.download_listen = 0;
  settings.speed.upload_listen = 0;
  // Loopback moves the default 200 MB in well under a short test; this limit (beyond 32 bits,
  // as the engine reads it) is never what ends a test unless the test says so.
  settings.xfer = 20000000000;
  return settings;
}

void SpeedComponentTest::SetUp() {
  engine::SetConfigDirectory(nullptr);
  ASSERT_EQ(engine::LogInit(1 << 20), 0);
  engine::ClearServerConfigCache();
  engine::ResetTicketHeldForTesting();
}

void SpeedComponentTest::StartServer(testserver::ServerSettings settings) {
  server_ = std::make_unique<testserver::testing::RunningServer>(std::move(settings));
}

std::string SpeedComponentTest::ServerText() const {
  return "127.0.0.1:" + std::to_string(server_->port());
}

std::vector<std::string> SpeedComponentTest::StopAndReadServerLog() {
  server_->server().Stop();
  return server_->log_lines();
}

std::string EngineLog() {
  std::string text;
  engine::LogGetText(&text);
  return text;
}

size_t CountOf(std::string_view text, std::string_view part) {
  size_t count = 0;
  // Each search resumes one character past the last match, so overlapping matches count: "aa" in
  // "aaa" gives 2.
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

std::vector<std::vector<int64_t>> NumbersOfLines(std::string_view text, std::string_view prefix) {
  std::vector<std::vector<int64_t>> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    // A line shorter than the prefix yields a shorter substring, so it never matches.
    if (line.substr(0, prefix.size()) != prefix) continue;
    std::vector<int64_t> numbers;
    // Only digit runs count, so a minus sign is dropped: "Session 2: -15 ms" gives {2, 15}.
    for (size_t i = 0; i < line.size();) {
      if (line[i] < '0' || line[i] > '9') {
        ++i;
        continue;
      }
      int64_t value = 0;
      while (i < line.size() && line[i] >= '0' && line[i] <= '9')
        value = value * 10 + (line[i++] - '0');
      numbers.push_back(value);
    }
    lines.push_back(std::move(numbers));
  }
  return lines;
}

uint16_t ClosedPort() {
  zorvi::testing::LoopbackListener listener;
  // The port was bound and then released, so another process could take it before the test uses
  // it.
  return listener.port();  // closed again when the listener goes
}

}  // namespace zorvi::component
