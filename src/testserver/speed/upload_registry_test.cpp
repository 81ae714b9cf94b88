/*
 * Tests the registry's id format, its place limit and its lazy ageing under a hand-moved clock.
 * Also tests the record's single claim and the three ways a report wait ends: an idle mark,
 * shutdown and the bound.
 */
#include "testserver/speed/upload_registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

namespace zorvi::testserver {
namespace {

using std::chrono::milliseconds;

TEST(UploadRegistry, HandsOutDistinctHexIdsUpToTheLimit) {
  // Three places, 1000 kept milliseconds per record, and records aged 60 s after their last
  // activity.
  UploadRegistry registry(3, 1000, milliseconds(60000));
  std::set<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    std::string id = registry.Create();
    ASSERT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(registry.Create(), "") << "a fourth upload while three may not go yet";
  EXPECT_NE(registry.Find(*ids.begin()), nullptr);
  EXPECT_EQ(registry.Find("0000000000000000"), nullptr);
}

TEST(UploadRegistry, RecordsGoAfterTheirTimeButNotWhileReceiving) {
  Upload::Clock::time_point now = Upload::Clock::now();
  UploadRegistry registry(2, 1000, milliseconds(60000), [&now] { return now; });
  std::string receiving = registry.Create();
  std::shared_ptr<Upload> upload = registry.Find(receiving);
  ASSERT_NE(upload, nullptr);
  ASSERT_TRUE(upload->BeginReceiving());
  std::string idle = registry.Create();
  ASSERT_FALSE(idle.empty());
  EXPECT_EQ(registry.Create(), "");
  // Past keep_for: the idle record's last activity is its creation, 120 s earlier by this clock.
  now += milliseconds(120000);
  // Creating again drops the idle record, never the one still receiving.
  EXPECT_FALSE(registry.Create().empty());
  EXPECT_EQ(registry.Find(idle), nullptr);
  EXPECT_NE(registry.Find(receiving), nullptr);
  upload->Finish("");
  now += milliseconds(120000);
  // Finish stamped the real steady clock, about 240 s behind the test clock here, so the finished
  // record goes. The record created at +120 s is also 120 s old by now, which leaves none.
  EXPECT_EQ(registry.Find(receiving), nullptr);
  EXPECT_EQ(registry.size(), 0u);
}

TEST(Upload, OnlyOneReceiverMayClaimIt) {
  Upload upload(1000, Upload::Clock::now());
  EXPECT_TRUE(upload.BeginReceiving());
  EXPECT_FALSE(upload.BeginReceiving());
}

TEST(Upload, AReportWaitsUntilTheReceiverIsIdle) {
  Upload upload(1000, Upload::Clock::now());
  ASSERT_TRUE(upload.BeginReceiving());
  // The 300 bytes come before the idle mark in the same thread, so the settled report always holds
  // both counts, 500 + 300 = 800.
  upload.AddBytes(10, 500);
  std::thread receiver([&] {
    upload.AddBytes(11, 300);
    upload.MarkIdle("&eof=");
  });
  // Without the idle mark this would wait the whole minute.
  Upload::Report report = upload.WaitSettled(milliseconds(60000));
  receiver.join();
  EXPECT_EQ(report.timeline.total(), 800u);
  EXPECT_EQ(report.statistics, "&eof=");
}

TEST(Upload, ShutdownEndsAWaitingReport) {
  Upload upload(1000, Upload::Clock::now());
  ASSERT_TRUE(upload.BeginReceiving());
  std::thread stopper([&] { upload.Shutdown(); });
  Upload::Report report = upload.WaitSettled(milliseconds(60000));
  stopper.join();
  EXPECT_EQ(report.timeline.total(), 0u);
}

TEST(Upload, ANeverBegunUploadWaitsTheBoundThenAnswersEmpty) {
  Upload upload(1000, Upload::Clock::now());
  Upload::Clock::time_point start = Upload::Clock::now();
  // A record never claimed is not settled, so only the 50 ms bound ends this wait.
  Upload::Report report = upload.WaitSettled(milliseconds(50));
  EXPECT_GE(Upload::Clock::now() - start, milliseconds(50));
  EXPECT_FALSE(report.timeline.started());
}

}  // namespace
}  // namespace zorvi::testserver
