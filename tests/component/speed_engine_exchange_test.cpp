// The speed engine's side of the upload exchange on the raw port, against a scripted server
// that holds it to the letter: the statistics come only after a second "**STOP**".
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "engine/test_status.h"
#include "speed_component.h"
#include "testing/loopback.h"

namespace zorvi::component {
namespace {

using Clock = std::chrono::steady_clock;

// Reads until text ends with `ending` (false on close, error or time-out).
bool ReadUntil(int fd, std::string_view ending, std::string* text, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  char buffer[65536];
  while (text->size() < ending.size() ||
         std::string_view(*text).substr(text->size() - ending.size()) != ending) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) return false;
    // Only the tail matters: keep it short so that a fast upload costs no memory.
    text->append(buffer, static_cast<size_t>(n));
    if (text->size() > 4096) text->erase(0, text->size() - 64);
  }
  return true;
}

bool SendText(int fd, const std::string& text) {
  return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// An upload whose server sends its statistics only when asked with a second "**STOP**" after the
// report, as after a download.
TEST_F(SpeedComponentTest, UploadStatisticsAreAskedForWithASecondStop) {
  zorvi::testing::LoopbackListener data;
  testserver::ServerSettings settings;
  settings.ports.upload = data.port();  // advertised; the scripted server below answers there
  settings.tcp_stats = true;
  settings.xfer = 20000000000;
  StartServer(settings);
  std::atomic<bool> second_stop{false};
  std::thread server([&] {
    zorvi::testing::UniqueFd fd = data.Accept(10000);
    if (!fd.valid()) return;
    std::string text;
    if (!ReadUntil(fd.get(), "**STOP**", &text, 10000)) return;
    // One sample (ms 0, 1000 bytes), big-endian.
    const std::string report("\0\0\0\1\0\0\0\0\0\0\x03\xe8", 12);
    if (!SendText(fd.get(), report)) return;
    text.clear();
    if (!ReadUntil(fd.get(), "**STOP**", &text, 3000)) return;
    second_stop = true;
    SendText(fd.get(), "tcpmtu=1500&tcprxpooo=7&eof=");
    char rest[256];
    while (recv(fd.get(), rest, sizeof(rest), 0) > 0) {
    }
  });
  SpeedRun run(ServerText(), {.direction = engine::kSpeedUpload});
  server.join();
  const std::string log = EngineLog();
  ASSERT_EQ(run.status(), engine::kStatusComplete) << log;
  EXPECT_TRUE(second_stop.load()) << log;
  int32_t mtu = 0;
  ASSERT_EQ(engine::GetSpeedTcpMtu(run.handle(), &mtu), engine::kErrNone);
  EXPECT_EQ(mtu, 1500) << log;
  int64_t out_of_order = 0;
  ASSERT_EQ(engine::GetSpeedTcpCounter(run.handle(), "tcprxpooo", &out_of_order), engine::kErrNone);
  EXPECT_EQ(out_of_order, 7);
  EXPECT_NE(log.find("Upload report complete [1 samples]\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace zorvi::component
