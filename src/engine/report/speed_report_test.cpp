/*
 * Tests the SpeedReport record: its defaults after creation, the handle check on every call, the
 * copying and replacing done by the setters, what Reset clears and keeps, the 16-bit clamps, and
 * the concurrency and forced-idle table.
 */
#include "engine/report/speed_report.h"

#include <gtest/gtest.h>

#include "engine/report/report_text.h"
#include "engine/status_codes.h"

namespace zorvi::engine {
namespace {

struct Sample {  // any type with time and bytes converts
  int time;
  int bytes;
};

// Creating a record also resets the process-wide last report test id: 99 before, 0 after.
TEST(SpeedReportTest, CreatedReset) {
  SetLastReportTestId(99);
  SpeedReport* r = nullptr;
  ASSERT_EQ(CreateSpeedReport(&r), 0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->magic, kSpeedReportMagic);
  EXPECT_EQ(r->rtt, -1);
  EXPECT_EQ(r->rtt_max, -1);
  EXPECT_EQ(r->rtt_avg, -1);
  EXPECT_EQ(r->route_speed, -1);
  for (const SpeedReportBlock* b : {&r->download, &r->upload}) {
    EXPECT_EQ(b->qos, -10);
    EXPECT_EQ(b->max_pause, -1);
    EXPECT_EQ(b->average_pause, -1);
    EXPECT_EQ(b->speed, 0);
    EXPECT_TRUE(b->samples.empty());
    EXPECT_FALSE(b->tcp);
  }
  EXPECT_EQ(GetLastReportTestId(), 0);
  EXPECT_EQ(DestroySpeedReport(r), 0);
}

// Null, destroyed and never-created records fail every call with kErrInvalidHandle, while a null
// out pointer to CreateSpeedReport gives kErrInvalidParameter instead.
TEST(SpeedReportTest, BadRecordsAnswerMinus3) {
  SpeedReport* r = nullptr;
  ASSERT_EQ(CreateSpeedReport(&r), 0);
  ASSERT_EQ(DestroySpeedReport(r), 0);
  SpeedReport stack;  // never created: not in the registry
  int32_t id = 0;
  for (SpeedReport* bad : {static_cast<SpeedReport*>(nullptr), r, &stack}) {
    EXPECT_EQ(ResetSpeedReport(bad), kErrInvalidHandle);
    EXPECT_EQ(SetSpeedReportDownload(bad, 1, 1, 1, 1, 1, nullptr, 0), kErrInvalidHandle);
    EXPECT_EQ(SetSpeedReportUpload(bad, 1, 1, 1, 1, 1, nullptr, 0), kErrInvalidHandle);
    EXPECT_EQ(SetSpeedReportRtt(bad, 1, 1, 1, 1), kErrInvalidHandle);
    EXPECT_EQ(SetSpeedReportDownloadTcp(bad, nullptr, nullptr, 0, 0, {}), kErrInvalidHandle);
    EXPECT_EQ(SetSpeedReportUploadTcp(bad, nullptr, nullptr, 0, 0, {}), kErrInvalidHandle);
    EXPECT_EQ(SetSpeedReportSessions(bad, 1, 1), kErrInvalidHandle);
    EXPECT_EQ(SetSpeedReportServer(bad, "s"), kErrInvalidHandle);
    EXPECT_EQ(SetSpeedReportTestId(bad, 1), kErrInvalidHandle);
    EXPECT_EQ(GetSpeedReportTestId(bad, &id), kErrInvalidHandle);
    EXPECT_EQ(SetSpeedReportTestSpecId(bad, 1), kErrInvalidHandle);
    EXPECT_EQ(SetSpeedReportProxy(bad, 1), kErrInvalidHandle);
    EXPECT_EQ(DestroySpeedReport(bad), kErrInvalidHandle);
  }
  EXPECT_EQ(CreateSpeedReport(nullptr), kErrInvalidParameter);
}

TEST(SpeedReportTest, SettersCopyAndReplace) {
  SpeedReport* r = nullptr;
  ASSERT_EQ(CreateSpeedReport(&r), 0);
  Sample samples[] = {{1, 100}, {2, 0}, {5, 300}};
  std::vector<ReportSample> converted = ToReportSamples(samples, 3);
  ASSERT_EQ(SetSpeedReportDownload(r, 48000000, 60000, 994, 12, 3, converted.data(), 3), 0);
  samples[0].bytes = 7;  // the record keeps its own copy
  converted[0].bytes = 7;
  EXPECT_EQ(r->download.samples[0].bytes, 100);
  EXPECT_EQ(r->download.qos, 994);
  ASSERT_EQ(SetSpeedReportDownload(r, 1, 2, 3, 4, 5, converted.data(), 1), 0);
  EXPECT_EQ(r->download.samples.size(), 1u);
  // Null samples with a nonzero count, or any negative count, are refused.
  EXPECT_EQ(SetSpeedReportDownload(r, 1, 2, 3, 4, 5, nullptr, 2), kErrInvalidParameter);
  EXPECT_EQ(SetSpeedReportUpload(r, 1, 2, 3, 4, 5, converted.data(), -1), kErrInvalidParameter);

  const int32_t xby[] = {100, 200}, xms[] = {1, 2};
  TcpTransmitCounters tx{};
  tx[9] = 10;
  // Transmit counters are 10 entries and receive counters 14; a later call with count 1 replaces
  // the xby list and the MTU rather than adding to them.
  ASSERT_EQ(SetSpeedReportDownloadTcp(r, xby, xms, 2, 1500, tx), 0);
  ASSERT_TRUE(r->download.tcp);
  EXPECT_EQ(r->download.tcp->counters.size(), 10u);
  EXPECT_EQ(r->download.tcp->counters[9], 10u);
  ASSERT_EQ(SetSpeedReportDownloadTcp(r, xby, xms, 1, 1400, tx), 0);
  EXPECT_EQ(r->download.tcp->xby.size(), 1u);
  EXPECT_EQ(r->download.tcp->mtu, 1400u);
  // Null arrays pass only with a count of 0.
  EXPECT_EQ(SetSpeedReportUploadTcp(r, nullptr, xms, 2, 1, {}), kErrInvalidParameter);
  ASSERT_EQ(SetSpeedReportUploadTcp(r, nullptr, nullptr, 0, 1300, {}), 0);
  EXPECT_EQ(r->upload.tcp->counters.size(), 14u);

  ASSERT_EQ(SetSpeedReportTestId(r, 55), 0);
  int32_t id = 0;
  ASSERT_EQ(GetSpeedReportTestId(r, &id), 0);
  EXPECT_EQ(id, 55);
  ASSERT_EQ(SetSpeedReportServer(r, "server.test"), 0);
  ASSERT_EQ(SetSpeedReportProxy(r, 1), 0);
  ASSERT_EQ(SetSpeedReportTestSpecId(r, 8), 0);

  // Reset clears samples, TCP records, test id, test spec id and the last report test id, but
  // keeps the server and the proxy.
  SetLastReportTestId(5);
  ASSERT_EQ(ResetSpeedReport(r), 0);
  EXPECT_TRUE(r->download.samples.empty());
  EXPECT_FALSE(r->download.tcp);
  EXPECT_EQ(r->test_id, 0);
  EXPECT_EQ(r->test_spec_id, 0);
  EXPECT_EQ(GetLastReportTestId(), 0);
  EXPECT_EQ(r->server, "server.test");
  EXPECT_EQ(r->proxy, 1);
  EXPECT_EQ(DestroySpeedReport(r), 0);
}

// QoS and pauses are 16-bit in the record: a pause beyond 32767 ms reads as 32767, not as the
// negative or short number its low 16 bits would make.
TEST(SpeedReportTest, LongPausesAreCappedNotWrapped) {
  SpeedReport* r = nullptr;
  ASSERT_EQ(CreateSpeedReport(&r), 0);
  // Below the range the same holds: -70000 reads -32768, and -1 passes unchanged.
  ASSERT_EQ(SetSpeedReportUpload(r, 1000, 1, 1000, 40000, 65537, nullptr, 0), 0);
  EXPECT_EQ(r->upload.max_pause, 32767);
  EXPECT_EQ(r->upload.average_pause, 32767);
  EXPECT_EQ(r->upload.qos, 1000);
  ASSERT_EQ(SetSpeedReportUpload(r, 1000, 1, -1, -1, -70000, nullptr, 0), 0);
  EXPECT_EQ(r->upload.max_pause, -1);
  EXPECT_EQ(r->upload.average_pause, -32768);
  EXPECT_EQ(r->upload.qos, -1);
  EXPECT_EQ(DestroySpeedReport(r), 0);
}

TEST(SpeedReportTest, ConcurrencyAndForcedIdle) {
  struct Case {
    int32_t route, line, concurrency, forced_idle;
  } cases[] = {
      {50000, 60000, 12, 167},
      {30000, 60000, 20, 500},
      {60000, 60000, 10, 0},
      {70000, 60000, 10, 0},
      {0, 60000, 10, 0},
      {-1, 60000, 10, 0},
      {1, 2000000000, INT32_MAX, 1000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TcpConcurrency(c.route, c.line), c.concurrency) << c.route << "/" << c.line;
    EXPECT_EQ(TcpForcedIdle(c.route, c.line), c.forced_idle) << c.route << "/" << c.line;
  }
}

}  // namespace
}  // namespace zorvi::engine
