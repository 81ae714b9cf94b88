#include "testserver/store/report_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

namespace zorvi::testserver {
namespace {

std::unique_ptr<ReportStore> OpenOrFail(const std::string& path) {
  std::string error;
  auto store = ReportStore::Open(path, &error);
  EXPECT_NE(store, nullptr) << error;
  return store;
}

NewReport Report(std::string plugin, int64_t test_id, std::string body) {
  return NewReport{"127.0.0.1", "u1", std::move(plugin), "rta.", test_id, std::move(body)};
}

TEST(ReportStore, FirstReportOfATestNamesTheTest) {
  auto store = OpenOrFail(":memory:");
  ReportIds ids;
  std::string error;
  ASSERT_TRUE(store->AddReport(Report("speed", 0, "plugin=speed"), &ids, &error)) << error;
  EXPECT_EQ(ids.report_id, 1);
  EXPECT_EQ(ids.test_id, 1);
  ASSERT_TRUE(store->AddReport(Report("act", 0, "plugin=act"), &ids, &error)) << error;
  EXPECT_EQ(ids.report_id, 2);
  EXPECT_EQ(ids.test_id, 2);
}

TEST(ReportStore, ATestIdTheReportCarriesIsKept) {
  auto store = OpenOrFail(":memory:");
  ReportIds ids;
  std::string error;
  ASSERT_TRUE(store->AddReport(Report("speed", 0, "a"), &ids, &error));
  ASSERT_TRUE(store->AddReport(Report("capacity", 1, "b"), &ids, &error));
  EXPECT_EQ(ids.report_id, 2);
  EXPECT_EQ(ids.test_id, 1);
  ASSERT_TRUE(store->AddReport(Report("voip", 99, "c"), &ids, &error));
  EXPECT_EQ(ids.report_id, 3);
  EXPECT_EQ(ids.test_id, 99);
}

TEST(ReportStore, KeepsEveryFieldAndTheWholeBody) {
  auto store = OpenOrFail(":memory:");
  std::string body = "plugin=x&detail.console=a%20b";
  body += '\0';
  body += "binary\xff";
  ReportIds ids;
  std::string error;
  ASSERT_TRUE(store->AddReport(NewReport{"10.0.0.7", "abc", "x", "s/1", 0, body}, &ids, &error));
  auto reports = store->Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].id, 1);
  EXPECT_EQ(reports[0].client, "10.0.0.7");
  EXPECT_EQ(reports[0].uid, "abc");
  EXPECT_EQ(reports[0].plugin, "x");
  EXPECT_EQ(reports[0].sid, "s/1");
  EXPECT_EQ(reports[0].test_id, 1);
  EXPECT_EQ(reports[0].body, body);
  EXPECT_GT(reports[0].received_ms, 1600000000000);
}

TEST(ReportStore, ReadersPageByIdAndLimit) {
  auto store = OpenOrFail(":memory:");
  ReportIds ids;
  std::string error;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(store->AddReport(Report("p", 0, std::to_string(i)), &ids, &error));
    ASSERT_TRUE(store->AddLogMessage("127.0.0.1", "m" + std::to_string(i), &error));
  }
  auto reports = store->Reports(2, 2);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].id, 3);
  EXPECT_EQ(reports[1].id, 4);
  auto messages = store->LogMessages(3);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].message, "m3");
  EXPECT_EQ(messages[1].message, "m4");
}

TEST(ReportStore, AFileDatabaseOutlivesTheServer) {
  zorvi::testing::TempDir dir;
  std::string path = dir.File("reports.db");
  ReportIds ids;
  std::string error;
  {
    auto store = OpenOrFail(path);
    ASSERT_TRUE(store->AddReport(Report("speed", 0, "first"), &ids, &error));
    ASSERT_TRUE(store->AddLogMessage("127.0.0.1", "hello", &error));
  }
  auto store = OpenOrFail(path);
  ASSERT_TRUE(store->AddReport(Report("speed", 0, "second"), &ids, &error));
  EXPECT_EQ(ids.report_id, 2);  // ids go on where the last run stopped
  EXPECT_EQ(store->Reports().size(), 2u);
  ASSERT_EQ(store->LogMessages().size(), 1u);
  EXPECT_EQ(store->LogMessages()[0].message, "hello");
}

TEST(ReportStore, OpenFailsWithWords) {
  std::string error;
  EXPECT_EQ(ReportStore::Open("/nonexistent-dir/x/reports.db", &error), nullptr);
  EXPECT_NE(error.find("cannot open database"), std::string::npos) << error;
}

TEST(ReportStore, ConcurrentWritersGetDistinctIds) {
  auto store = OpenOrFail(":memory:");
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  std::vector<std::vector<int64_t>> seen(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          ReportIds ids;
          std::string error;
          if (store->AddReport(Report("p", 0, "b"), &ids, &error)) seen[t].push_back(ids.report_id);
        }
      });
    }
  }
  std::vector<int64_t> all;
  for (const auto& ids : seen) all.insert(all.end(), ids.begin(), ids.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_EQ(all.front(), 1);
  EXPECT_EQ(all.back(), kThreads * kEach);
}

}  // namespace
}  // namespace zorvi::testserver
