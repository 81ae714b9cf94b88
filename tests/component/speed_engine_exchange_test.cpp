// The speed engine against scripted servers on the raw ports, for what plimsek-server does not
// do: sessions that start apart from each other, and statistics that come only after a second
// "**STOP**" after an upload.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/status_codes.h"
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

// Two download sessions, the second starting 300 ms after the first, each sending chunks (every
// 10 and 7 ms, so that they seldom share a millisecond) whose size tells which chunk it is. Both
// sessions' chunks must land at the same distance from the moment the server sent them: one time
// base for both. On each session's own base the second session's chunks would land about 100 ms
// earlier (its clock started when its first receive waited in vain, not when the first session's
// did).
TEST_F(SpeedComponentTest, SessionsCountOnOneTimeBase) {
  // Sizes that no sum of a few chunks of the other session can take.
  constexpr int kFirstBase = 40000;
  constexpr int kSecondBase = 10000;
  constexpr int32_t kDurationMs = 800;
  zorvi::testing::LoopbackListener data;
  testserver::ServerSettings settings;
  settings.ports.download = data.port();
  settings.xfer = 20000000000;
  StartServer(settings);
  const Clock::time_point epoch = Clock::now();
  std::atomic<bool> stop{false};
  std::vector<int64_t> sent_ms[2];  // per session: when chunk k went out, ms since epoch
  auto serve = [&](zorvi::testing::UniqueFd fd, int session) {
    std::this_thread::sleep_for(std::chrono::milliseconds(session == 0 ? 0 : 300));
    const int base = session == 0 ? kFirstBase : kSecondBase;
    for (int k = 0; k < 5000 && !stop.load(); ++k) {
      sent_ms[session].push_back(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - epoch).count());
      if (!SendText(fd.get(), std::string(static_cast<size_t>(base + k), 'x'))) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(session == 0 ? 10 : 7));
    }
  };
  std::vector<std::thread> senders;
  std::thread acceptor([&] {
    for (int i = 0; i < 2; ++i) {
      zorvi::testing::UniqueFd fd = data.Accept(10000);
      if (!fd.valid()) return;
      senders.emplace_back(serve, std::move(fd), i);
    }
  });
  SpeedRun run(ServerText(), {.duration_ms = kDurationMs, .multi_session = 1, .sessions = 2});
  stop = true;
  acceptor.join();
  for (std::thread& t : senders) t.join();
  const std::string log = EngineLog();
  ASSERT_EQ(run.status(), engine::kStatusComplete) << log;
  std::vector<engine::DataTime> samples;
  ASSERT_EQ(engine::GetSpeedDataTimes(run.handle(), &samples), engine::kErrNone);
  // Sample time minus send time, for every millisecond that holds exactly one chunk.
  std::vector<int64_t> lag[2];
  int64_t all = 0;
  for (const engine::DataTime& d : samples) {
    all += d.bytes;
    for (int session = 0; session < 2; ++session) {
      const int k = d.bytes - (session == 0 ? kFirstBase : kSecondBase);
      if (k >= 0 && k < 5000 && static_cast<size_t>(k) < sent_ms[session].size()) {
        lag[session].push_back(d.time - sent_ms[session][static_cast<size_t>(k)]);
      }
    }
  }
  ASSERT_GE(lag[0].size(), 5u) << log;
  ASSERT_GE(lag[1].size(), 5u) << log;
  auto median = [](std::vector<int64_t> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  EXPECT_LE(std::abs(median(lag[1]) - median(lag[0])), 40)
      << "first session " << median(lag[0]) << " ms, second " << median(lag[1]) << " ms\n"
      << log;
  // Every counted byte is in the series, less what came after its end. The series holds the
  // test's length from the time base, and the data clock, which ends the sessions, starts at
  // the first counted byte, the series' first millisecond later: what the senders sent in those
  // milliseconds (5430 bytes per ms together), and per session the one read (at most 128 KiB)
  // that finds the end passed, a backlog when that session's thread was held back just then.
  // Losing the smaller session's bytes (about 600 KB) still fails while that gap is short.
  const auto totals = NumbersOfLines(log, "Total data = ");
  ASSERT_EQ(totals.size(), 1u) << log;
  ASSERT_FALSE(samples.empty());
  const int64_t after_end = 2 * 131072 + (samples.front().time + 10) * 5430;
  EXPECT_GE(all, totals[0][0] - after_end) << "first sample at " << samples.front().time << " ms\n"
                                           << log;
}

// Statistics that never end ("eof=" never comes, the connection stays open) are read for their
// ten seconds and no longer; what they held up to then counts, a number too large for its
// counter excepted, and the test completes.
TEST_F(SpeedComponentTest, StatisticsThatNeverEndAreReadForTenSeconds) {
  zorvi::testing::LoopbackListener data;
  testserver::ServerSettings settings;
  settings.ports.download = data.port();
  settings.tcp_stats = true;
  settings.xfer = 20000000000;
  StartServer(settings);
  std::atomic<bool> stopped{false};
  std::thread server([&] {
    zorvi::testing::UniqueFd fd = data.Accept(10000);
    if (!fd.valid()) return;
    const std::string chunk(16384, 'x');
    std::string tail;
    char buffer[256];
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!stopped && Clock::now() < deadline) {
      send(fd.get(), chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      const ssize_t n = recv(fd.get(), buffer, sizeof(buffer), MSG_DONTWAIT);
      if (n == 0) return;
      if (n > 0) tail.append(buffer, static_cast<size_t>(n));
      stopped = tail.find("**STOP**") != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    SendText(fd.get(), std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8) +
                           "tcpmtu=1500&tcptxrtxtmo=99999999999&tcptxrtxfast=3&");
    // Nothing more, until the engine closes the connection.
    while (Clock::now() < deadline && recv(fd.get(), buffer, sizeof(buffer), 0) > 0) {
    }
  });
  const auto start = Clock::now();
  SpeedRun run(ServerText(), {});
  const auto took = Clock::now() - start;
  server.join();
  const std::string log = EngineLog();
  ASSERT_TRUE(stopped.load()) << log;
  ASSERT_EQ(run.status(), engine::kStatusComplete) << log;
  EXPECT_GE(took, std::chrono::milliseconds(9500));
  EXPECT_LT(took, std::chrono::seconds(20));
  int32_t mtu = 0;
  ASSERT_EQ(engine::GetSpeedTcpMtu(run.handle(), &mtu), engine::kErrNone);
  EXPECT_EQ(mtu, 1500);
  int64_t timeouts = -1;
  int64_t fast = -1;
  ASSERT_EQ(engine::GetSpeedTcpCounter(run.handle(), "tcptxrtxtmo", &timeouts), engine::kErrNone);
  ASSERT_EQ(engine::GetSpeedTcpCounter(run.handle(), "tcptxrtxfast", &fast), engine::kErrNone);
  EXPECT_EQ(timeouts, 0) << "beyond 32 bits: refused";
  EXPECT_EQ(fast, 3);
}

}  // namespace
}  // namespace zorvi::component
