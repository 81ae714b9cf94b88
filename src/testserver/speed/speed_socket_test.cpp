// The raw speed data ports over loopback: what a client sees byte for byte, how each limit
// ends a transfer, and clients that break the protocol.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "testing/testserver/raw_client.h"
#include "testing/testserver/test_client.h"
#include "testserver/speed/download_sender.h"
#include "testserver/speed/speed_plans.h"
#include "testserver/speed/upload_report.h"

namespace zorvi::testserver {
namespace {

using testing::RawClient;
using testing::RunningServer;
using Clock = std::chrono::steady_clock;

const std::string kMarker(kStatisticsMarker, sizeof(kStatisticsMarker));

ServerSettings SpeedSettings(bool statistics) {
  ServerSettings settings;
  settings.speed.download_listen = 0;
  settings.speed.upload_listen = 0;
  settings.tcp_stats = statistics;
  return settings;
}

uint32_t BigEndian32(const std::string& bytes, size_t at) {
  auto b = [&](size_t i) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i]));
  };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

bool LogHas(const RunningServer& server, std::string_view part) {
  for (const std::string& line : server.log_lines()) {
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

// The statistics text that follows `from`, up to and including "eof=".
std::string StatisticsAfter(RawClient& client, size_t from) {
  size_t eof = 0;
  if (!client.ReadUntil("&eof=", from, &eof)) return "";
  return client.received().substr(from, eof + 5 - from);
}

TEST(SpeedDownloadPort, SendsFillerUntilStopThenMarkerAndStatistics) {
  RunningServer server(SpeedSettings(true));
  RawClient client(server.server().settings().ports.download);
  ASSERT_TRUE(client.ReadAtLeast(1 << 20));
  ASSERT_TRUE(client.Send("**STOP**"));
  size_t marker = 0;
  ASSERT_TRUE(client.ReadUntil(kMarker, 0, &marker));
  // The filler never holds the marker's first byte, so nothing before it can be taken for it.
  EXPECT_EQ(client.received().find('\x01'), marker);
  std::string statistics = StatisticsAfter(client, marker + kMarker.size());
  EXPECT_EQ(statistics.rfind("&tcpmtu=", 0), 0u) << statistics;
  EXPECT_NE(statistics.find("&tcptxpretx="), std::string::npos) << statistics;
  EXPECT_NE(statistics.find("&detail.xsz="), std::string::npos) << statistics;
  EXPECT_EQ(statistics.find("&tcpmtu=0&"), std::string::npos) << "loopback has an MTU";
  EXPECT_TRUE(client.ReadUntilClosed());
  server.server().Stop();
  EXPECT_TRUE(LogHas(server, "TCP download 200")) << "log line";
  EXPECT_TRUE(LogHas(server, "(STOP)"));
}

TEST(SpeedDownloadPort, WithoutStatisticsTheStopEndsTheTransfer) {
  RunningServer server(SpeedSettings(false));
  RawClient client(server.server().settings().ports.download);
  ASSERT_TRUE(client.ReadAtLeast(65536));
  ASSERT_TRUE(client.Send("**STOP**"));
  ASSERT_TRUE(client.ReadUntilClosed());
  EXPECT_EQ(client.received().find('\x01'), std::string::npos);
}

TEST(SpeedDownloadPort, PausesAtTheLimitUntilTheClientStops) {
  ServerSettings settings = SpeedSettings(true);
  settings.xfer = 1000000;
  RunningServer server(settings);
  RawClient client(server.server().settings().ports.download);
  // The limit plus what the agent does not count, and then the filler pauses.
  const size_t limit = SessionByteLimit(settings);
  ASSERT_EQ(limit, 1000000u + kUncountedAllowance);
  ASSERT_TRUE(client.ReadAtLeast(limit));
  ASSERT_TRUE(client.Send("**STOP**"));
  size_t marker = 0;
  ASSERT_TRUE(client.ReadUntil(kMarker, 0, &marker));
  EXPECT_EQ(marker, limit);
  EXPECT_FALSE(StatisticsAfter(client, marker).empty());
}

TEST(SpeedDownloadPort, TheRateLimitIsWhatTheClientReceives) {
  ServerSettings settings = SpeedSettings(false);
  settings.speed.rate_limit_bps = 80000000;  // 10 MB/s
  RunningServer server(settings);
  // Timed from before the connection exists: since the server accepted it, it may never have
  // sent more than the limit allows. A reader that starts late finds a queue and reads it at
  // memory speed, so timing from the first byte would not bound the rate.
  Clock::time_point start = Clock::now();
  RawClient client(server.server().settings().ports.download);
  ASSERT_TRUE(client.ReadAtLeast(5000000));
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  double rate = static_cast<double>(client.received().size()) * 8 / seconds;
  EXPECT_LT(rate, 80e6 * 1.01) << seconds << " s";
  // Below it by a stall of this machine near the end (the server catches up on its own stalls
  // when it has the processor to); a unit slip would be off by eight.
  EXPECT_GT(rate, 80e6 * 0.5) << seconds << " s";
}

TEST(SpeedDownloadPort, CloseAfterEndsTheConnectionAtThatByte) {
  ServerSettings settings = SpeedSettings(true);
  settings.speed.close_after_bytes = 100000;
  RunningServer server(settings);
  RawClient client(server.server().settings().ports.download);
  ASSERT_TRUE(client.ReadUntilClosed());
  EXPECT_EQ(client.received().size(), 100000u);
}

TEST(SpeedDownloadPort, TheTimeLimitEndsAForgottenTransfer) {
  ServerSettings settings = SpeedSettings(false);
  settings.speed.max_test_ms = 100;         // ends by itself after 200 ms
  settings.speed.rate_limit_bps = 8000000;  // and moves little on the way
  RunningServer server(settings);
  RawClient client(server.server().settings().ports.download);
  Clock::time_point start = Clock::now();
  ASSERT_TRUE(client.ReadUntilClosed());
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(190));
  server.server().Stop();
  EXPECT_TRUE(LogHas(server, "(time)"));
}

TEST(SpeedDownloadPort, StopEndsOpenTransfersAtOnce) {
  RunningServer server(SpeedSettings(false));
  RawClient client(server.server().settings().ports.download);
  ASSERT_TRUE(client.ReadAtLeast(65536));
  Clock::time_point start = Clock::now();
  server.server().Stop();  // joins the transfer's thread
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(client.ReadUntilClosed());
}

// An upload as the agent sends it: the test length, payload pieces, the stop text.
std::string UploadAnswer(RawClient& client, const std::vector<std::string>& pieces,
                         size_t* report_size) {
  EXPECT_TRUE(client.Send("**TESTLENGTH=300**"));
  for (const std::string& piece : pieces) EXPECT_TRUE(client.Send(piece));
  EXPECT_TRUE(client.ReadAtLeast(4));
  uint32_t count = BigEndian32(client.received(), 0);
  *report_size = 4 + 8 * static_cast<size_t>(count);
  EXPECT_TRUE(client.ReadAtLeast(*report_size));
  return client.received();
}

struct Report {
  uint64_t total = 0;
  bool increasing = true;
};

Report ReadReport(const std::string& answer, size_t report_size) {
  Report report;
  int64_t last_ms = -1;
  for (size_t at = 4; at + 8 <= report_size; at += 8) {
    int64_t ms = BigEndian32(answer, at);
    uint32_t bytes = BigEndian32(answer, at + 4);
    if (ms <= last_ms || bytes == 0) report.increasing = false;
    last_ms = ms;
    report.total += bytes;
  }
  return report;
}

TEST(SpeedUploadPort, ReportsEveryPayloadByteThenStatisticsWithoutMarker) {
  RunningServer server(SpeedSettings(true));
  RawClient client(server.server().settings().ports.upload);
  std::string payload = RandomBytes(700000, 1);
  size_t report_size = 0;
  std::string answer = UploadAnswer(
      client, {payload.substr(0, 1000), payload.substr(1000), "**STOP**"}, &report_size);
  Report report = ReadReport(answer, report_size);
  EXPECT_EQ(report.total, payload.size());
  EXPECT_TRUE(report.increasing);
  std::string statistics = StatisticsAfter(client, report_size);
  EXPECT_EQ(statistics.rfind("&tcpmtu=", 0), 0u) << statistics;
  EXPECT_NE(statistics.find("&tcprxpooo="), std::string::npos);
  EXPECT_NE(statistics.find("&detail.uxsz="), std::string::npos);
  EXPECT_EQ(client.received().size(), report_size + statistics.size()) << "nothing else";
}

TEST(SpeedUploadPort, StopSplitOverSendsAndStopInsidePayload) {
  RunningServer server(SpeedSettings(false));
  RawClient client(server.server().settings().ports.upload);
  // "**STOP**" inside the payload, with more payload right behind it in the same send, is data.
  std::string payload = RandomBytes(5000, 2) + "**STOP**" + RandomBytes(5000, 3);
  size_t report_size = 0;
  std::string answer = UploadAnswer(client, {payload, "**ST", "OP**"}, &report_size);
  EXPECT_EQ(ReadReport(answer, report_size).total, payload.size());
  EXPECT_EQ(answer.size(), report_size) << "no statistics when they are not offered";
}

TEST(SpeedUploadPort, CountsEveryByteOfALongUploadReadInFullPieces) {
  // Megabytes in one go keep the server's buffer full, so it reads piece after piece without
  // waiting in between; every byte still counts, up to the stop text that ends the last one.
  RunningServer server(SpeedSettings(false));
  RawClient client(server.server().settings().ports.upload);
  std::string payload = RandomBytes(24 << 20, 5);
  size_t report_size = 0;
  std::string answer = UploadAnswer(client, {payload + "**STOP**"}, &report_size);
  Report report = ReadReport(answer, report_size);
  EXPECT_EQ(report.total, payload.size());
  EXPECT_TRUE(report.increasing);
}

// A client that sends without a pause, for at most 10 s or until the server ends the
// connection; the bytes it got out.
struct Flood {
  explicit Flood(uint16_t port, const std::string& header) : client(port) {
    thread = std::thread([this, header] {
      const std::string chunk = RandomBytes(1 << 20, 6);
      if (!client.Send(header)) return;
      const Clock::time_point end = Clock::now() + std::chrono::seconds(10);
      while (Clock::now() < end && client.Send(chunk)) sent += chunk.size();
    });
  }
  ~Flood() { thread.join(); }

  RawClient client;
  std::atomic<uint64_t> sent{0};
  std::thread thread;
};

TEST(SpeedUploadPort, TheTimeLimitEndsAnUploadThatNeverPauses) {
  ServerSettings settings = SpeedSettings(false);
  settings.xfer = 0;  // time alone limits it
  RunningServer server(settings);
  Clock::time_point start = Clock::now();
  {
    // 2 x 100 ms + the report's second
    Flood flood(server.server().settings().ports.upload, "**TESTLENGTH=100**");
  }
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(6)) << "cut off near its 1.2 s limit";
  server.server().Stop();
  EXPECT_TRUE(LogHas(server, "(time)"));
}

TEST(SpeedUploadPort, StopEndsAnUploadThatNeverPauses) {
  ServerSettings settings = SpeedSettings(false);
  settings.xfer = 0;
  RunningServer server(settings);
  Flood flood(server.server().settings().ports.upload, "**TESTLENGTH=60000**");
  // Far more than both ends' buffers hold: the server is reading by now.
  const Clock::time_point give_up = Clock::now() + std::chrono::seconds(8);
  while (flood.sent < (uint64_t{64} << 20) && Clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(flood.sent, uint64_t{64} << 20);
  Clock::time_point start = Clock::now();
  server.server().Stop();  // joins the upload's thread
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(LogHas(server, "(stopping)"));
}

TEST(SpeedUploadPort, BadReportClaimsTwoToTheTwentiethSamples) {
  ServerSettings settings = SpeedSettings(true);
  settings.speed.bad_upload_report = true;
  RunningServer server(settings);
  RawClient client(server.server().settings().ports.upload);
  ASSERT_TRUE(client.Send("**TESTLENGTH=300**" + RandomBytes(1000, 4) + "**STOP**"));
  size_t eof = 0;
  ASSERT_TRUE(client.ReadUntil("&eof=", 0, &eof));
  EXPECT_EQ(client.received().substr(0, 4), EncodeBadBinaryUploadReport());
  EXPECT_EQ(client.received().substr(4, 8), "&tcpmtu=");
}

struct BadClientCase {
  const char* name;
  uint64_t xfer;
  uint64_t close_after;
  std::string sent;
  const char* log_part;
};

class SpeedUploadBadClientTest : public ::testing::TestWithParam<BadClientCase> {};

TEST_P(SpeedUploadBadClientTest, IsCutOffWithoutAReport) {
  const BadClientCase& c = GetParam();
  ServerSettings settings = SpeedSettings(true);
  settings.xfer = c.xfer;
  settings.speed.close_after_bytes = c.close_after;
  RunningServer server(settings);
  {
    RawClient client(server.server().settings().ports.upload);
    client.Send(c.sent);  // may fail part-way once the server has closed
    client.ShutdownWrite();
    EXPECT_TRUE(client.ReadUntilClosed());
    EXPECT_EQ(client.received(), "");
  }
  server.server().Stop();
  EXPECT_TRUE(LogHas(server, c.log_part)) << c.log_part;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SpeedUploadBadClientTest,
    ::testing::Values(
        BadClientCase{"http_on_the_data_port", 0, 0, "GET / HTTP/1.1\r\n\r\n", "(bad-header)"},
        BadClientCase{"connect_only", 0, 0, "", "(no-data)"},
        BadClientCase{"beyond_the_limit", 1000, 0,
                      "**TESTLENGTH=300**" + std::string(kUncountedAllowance + 2000, 'x'),
                      "TCP upload 400"},
        BadClientCase{"close_after", 0, 10000,
                      "**TESTLENGTH=300**" + std::string(20000, 'x') + "**STOP**", "(close-early)"},
        BadClientCase{"no_stop", 0, 0, "**TESTLENGTH=300**abc", "(closed)"}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace zorvi::testserver
