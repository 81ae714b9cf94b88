/*
 * Drives ServerMetrics only through its public calls and reads the results back from the
 * exposition text. The tests cover running marks and log lines, the store watcher and scrape-time
 * snapshot, the activity time, and Idle's rules. Has matches whole lines only.
 */
#include "testserver/admin/server_metrics.h"

#include <gtest/gtest.h>

#include <thread>

namespace zorvi::testserver {
namespace {

// The newlines on both sides force a whole-line match, so "…} 2" cannot match "…} 20". The first
// line of the text is never searched for, because the serializer opens with a HELP line.
bool Has(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos;
}

// After moving b the count is still 2, and after the scope it is 0. So the moved-from mark ended
// nothing, and only the marks still held ended their test.
TEST(ServerMetrics, RunningMarksAndLogLinesMoveTheirSeries) {
  ServerMetrics metrics;
  {
    RunningTest a(&metrics, TestKind::kSpeedDownload);
    RunningTest b(&metrics, TestKind::kSpeedDownload);
    RunningTest moved = std::move(b);
    EXPECT_EQ(metrics.running(), 2);
    EXPECT_TRUE(Has(metrics.Text(), "plimsek_tests_running{kind=\"speed_download\"} 2"));
  }
  EXPECT_EQ(metrics.running(), 0);
  // 1000 + 10 bytes gives the expected download total of 1010. The "stopping" line counts both as
  // finished and as failed.
  metrics.Observe({"p", "TCP", "download", 200, 1000, 10, "STOP"});
  metrics.Observe({"p", "TCP", "download", 200, 10, 10, "stopping"});
  // A 503 with a reason feeds only the refusal series.
  metrics.Observe({"p", "-", "-", 503, 21, 0, "too many connections"});
  metrics.ReportStored("speed");
  // A name the label map does not know shows up as plugin "other".
  metrics.ReportStored("<injected>");
  metrics.StoreOperationDone(StoreOperation::kAddReport, 0.002, true);
  // Two operations give a histogram count of 2, and the failed one gives an error count of 1.
  metrics.StoreOperationDone(StoreOperation::kAddReport, 5.0, false);
  const std::string text = metrics.Text();
  EXPECT_TRUE(Has(text, "plimsek_tests_running{kind=\"speed_download\"} 0")) << text;
  EXPECT_TRUE(Has(text, "plimsek_tests_finished_total{kind=\"speed_download\"} 2")) << text;
  EXPECT_TRUE(Has(text, "plimsek_tests_finished_total{kind=\"route\"} 0")) << text;
  EXPECT_TRUE(
      Has(text, "plimsek_tests_failed_total{kind=\"speed_download\",reason=\"stopping\"} 1"))
      << text;
  EXPECT_TRUE(Has(text, "plimsek_bytes_total{direction=\"download\"} 1010")) << text;
  EXPECT_TRUE(Has(text, "plimsek_transfer_rate_bits_per_second_count{direction=\"download\"} 1"))
      << text;
  EXPECT_TRUE(Has(text, "plimsek_refusals_total{reason=\"too many connections\"} 1")) << text;
  EXPECT_TRUE(Has(text, "plimsek_reports_stored_total{plugin=\"speed\"} 1")) << text;
  EXPECT_TRUE(Has(text, "plimsek_reports_stored_total{plugin=\"other\"} 1")) << text;
  EXPECT_TRUE(Has(text, "plimsek_store_operation_seconds_count{operation=\"add_report\"} 2"))
      << text;
  EXPECT_TRUE(Has(text, "plimsek_store_errors_total{operation=\"add_report\"} 1")) << text;
  EXPECT_GT(ProcessThreads(), 0);
}

// The watcher hears changes in call order. The snapshot is read only at Text(), and ready stays 0
// because the snapshot leaves it false.
TEST(ServerMetrics, TheStoreWatcherHearsChangesAndTheSnapshotIsReadAtScrape) {
  ServerMetrics metrics;
  std::vector<std::string> heard;
  metrics.SetStoreWatcher([&](bool up, std::string_view why) {
    heard.push_back(std::string(up ? "up" : "down: ") + std::string(why));
  });
  metrics.StoreAvailability(false, "gone");
  metrics.StoreAvailability(true, "");
  EXPECT_EQ(heard, (std::vector<std::string>{"down: gone", "up"}));
  metrics.SetSnapshotSource([] {
    ServerMetrics::Snapshot s;
    s.open_connections = {{"http", 3}};
    s.draining = true;
    return s;
  });
  const std::string text = metrics.Text();
  EXPECT_TRUE(Has(text, "plimsek_open_connections{listener=\"http\"} 3")) << text;
  EXPECT_TRUE(Has(text, "plimsek_draining 1")) << text;
  EXPECT_TRUE(Has(text, "plimsek_ready 0")) << text;
}

TEST(ServerMetrics, ActivityIsTheLastStartEndOrLine) {
  ServerMetrics metrics;
  const auto before = metrics.last_activity();
  // The sleep makes sure the steady clock has visibly advanced before the line is observed.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  metrics.Observe({"p", "GET", "/", 200, 1, 0, ""});
  EXPECT_GT(metrics.last_activity(), before);
}

// What a drain waits for: a transfer that runs holds it however quiet it is; a receiving stream
// holds it only while datagrams come.
TEST(ServerMetrics, IdleWhenNothingRunsOrOnlySilentReceivingStreamsAre) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // The 30 ms sleep lets the construction-time Touch fall outside the 20 ms quiet period.
  ServerMetrics metrics;
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_TRUE(metrics.Idle(milliseconds(20), milliseconds(20)));
  {
    RunningTest download(&metrics, TestKind::kSpeedDownload);
    std::this_thread::sleep_for(milliseconds(30));
    EXPECT_FALSE(metrics.Idle(milliseconds(20), milliseconds(20)));
  }
  RunningTest voip(&metrics, TestKind::kVoipUpload);
  // With quiet set to 0, only the stall rule decides. The stream began just now, well within 60 s.
  EXPECT_FALSE(metrics.Idle(milliseconds(0), seconds(60))) << "it just began";
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_TRUE(metrics.Idle(milliseconds(20), milliseconds(20))) << "its client went silent";
  // Refreshes only the voip kind. The next two checks show that the global time and the stream's
  // own time both moved.
  metrics.SessionActive(TestKind::kVoipUpload);
  EXPECT_FALSE(metrics.Idle(seconds(60), milliseconds(0))) << "a datagram is activity";
  EXPECT_FALSE(metrics.Idle(milliseconds(0), seconds(60))) << "...of the stream itself";
}

}  // namespace
}  // namespace zorvi::testserver
