// What every report store promises, run against both backends: SQLite in memory, and a schema
// of its own in the test PostgreSQL cluster (skipped, with the reason, where none runs).
#include "testserver/store/report_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "testing/testserver/postgres_test_db.h"

namespace zorvi::testserver {
namespace {

using testing::PostgresTestDb;

// Each contract test runs once per backend named here.
enum class Backend { kSqlite, kPostgres };

class ReportStoreContract : public ::testing::TestWithParam<Backend> {
 protected:
  // For PostgreSQL, a fresh test database per test keeps the sequence starting at 1, as the id
  // checks below need. SQLite's ":memory:" is fresh anyway.
  void SetUp() override {
    if (GetParam() == Backend::kPostgres) {
      if (std::string why = PostgresTestDb::SkipReason(); !why.empty()) GTEST_SKIP() << why;
      db_ = std::make_unique<PostgresTestDb>();
      ASSERT_FALSE(db_->uri().empty()) << db_->error();
    }
    store_ = Open("first");
    ASSERT_NE(store_, nullptr);
  }

  // Opening also checks available(), so a PostgreSQL store that opened but cannot reach the test
  // database fails the test with its reason.
  std::unique_ptr<ReportStore> Open(const std::string& name) {
    StoreSettings settings;
    settings.location = db_ != nullptr ? db_->uri() : ":memory:";
    settings.server_name = name;
    std::string error;
    auto store = OpenReportStore(settings, &error);
    EXPECT_NE(store, nullptr) << error;
    if (store != nullptr) {
      EXPECT_TRUE(store->available()) << store->unavailable_reason();
    }
    return store;
  }

  std::unique_ptr<PostgresTestDb> db_;
  std::unique_ptr<ReportStore> store_;
};

// Every report from this helper has the same client, uid and sid. Only the plugin, the carried
// test id and the body vary.
NewReport Report(std::string plugin, int64_t test_id, std::string body) {
  return NewReport{"127.0.0.1", "u1", std::move(plugin), "rta.", test_id, std::move(body)};
}

TEST_P(ReportStoreContract, FirstReportOfATestNamesTheTest) {
  ReportIds ids;
  std::string error;
  ASSERT_EQ(store_->AddReport(Report("speed", 0, "plugin=speed"), &ids, &error),
            StoreResult::kStored)
      << error;
  // Ids start at 1. The second report also carries 0, so it starts a test of its own, test 2.
  EXPECT_EQ(ids.report_id, 1);
  EXPECT_EQ(ids.test_id, 1);
  ASSERT_EQ(store_->AddReport(Report("act", 0, "plugin=act"), &ids, &error), StoreResult::kStored)
      << error;
  EXPECT_EQ(ids.report_id, 2);
  EXPECT_EQ(ids.test_id, 2);
}

TEST_P(ReportStoreContract, ATestIdTheReportCarriesIsKept) {
  ReportIds ids;
  std::string error;
  ASSERT_EQ(store_->AddReport(Report("speed", 0, "a"), &ids, &error), StoreResult::kStored);
  ASSERT_EQ(store_->AddReport(Report("capacity", 1, "b"), &ids, &error), StoreResult::kStored);
  EXPECT_EQ(ids.report_id, 2);
  EXPECT_EQ(ids.test_id, 1);
  // A carried test id is kept as given, even 99, which no stored report has.
  ASSERT_EQ(store_->AddReport(Report("voip", 99, "c"), &ids, &error), StoreResult::kStored);
  EXPECT_EQ(ids.report_id, 3);
  EXPECT_EQ(ids.test_id, 99);
  // A reader asks for one test's reports.
  const auto group = store_->Reports(ReportQuery{0, 100, 1});
  ASSERT_EQ(group.size(), 2u);
  EXPECT_EQ(group[0].body, "a");
  EXPECT_EQ(group[1].body, "b");
}

TEST_P(ReportStoreContract, KeepsEveryFieldAndTheWholeBody) {
  std::string body = "plugin=x&detail.console=a%20b";
  body += '\0';
  // The NUL and the 0xff byte check that the body is kept byte for byte, past any text handling.
  body += "binary\xff";
  ReportIds ids;
  std::string error;
  ASSERT_EQ(store_->AddReport(NewReport{"10.0.0.7", "abc", "x", "s/1", 0, body}, &ids, &error),
            StoreResult::kStored);
  auto reports = store_->Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].id, 1);
  EXPECT_EQ(reports[0].server, "first");
  EXPECT_EQ(reports[0].client, "10.0.0.7");
  EXPECT_EQ(reports[0].uid, "abc");
  EXPECT_EQ(reports[0].plugin, "x");
  EXPECT_EQ(reports[0].sid, "s/1");
  EXPECT_EQ(reports[0].test_id, 1);
  EXPECT_EQ(reports[0].body, body);
  EXPECT_GT(reports[0].received_ms, 1600000000000);
}

TEST_P(ReportStoreContract, ReadersPageByIdAndLimit) {
  ReportIds ids;
  std::string error;
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(store_->AddReport(Report("p", 0, std::to_string(i)), &ids, &error),
              StoreResult::kStored);
    ASSERT_EQ(store_->AddLogMessage("127.0.0.1", "m" + std::to_string(i), &error),
              StoreResult::kStored);
  }
  // The query returns ids above 2, at most 2 of them, so reports 3 and 4.
  auto reports = store_->Reports(2, 2);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].id, 3);
  EXPECT_EQ(reports[1].id, 4);
  // Message i got id i + 1, so ids above 3 are 4 and 5, which hold "m3" and "m4".
  auto messages = store_->LogMessages(3);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].message, "m3");
  EXPECT_EQ(messages[1].message, "m4");
  EXPECT_EQ(messages[1].server, "first");
}

TEST_P(ReportStoreContract, ConcurrentWritersGetDistinctIds) {
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  std::vector<std::vector<int64_t>> seen(kThreads);
  {
    // The jthreads join when this block ends, so seen is read only after every writer is done.
    // Each thread pushes only to its own seen[t], so no lock is needed.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          ReportIds ids;
          std::string error;
          if (store_->AddReport(Report("p", 0, "b"), &ids, &error) == StoreResult::kStored) {
            seen[t].push_back(ids.report_id);
          }
        }
      });
    }
  }
  std::vector<int64_t> all;
  for (const auto& ids : seen) all.insert(all.end(), ids.begin(), ids.end());
  std::sort(all.begin(), all.end());
  // All 100 writes must be stored. After sorting, no neighbours being equal, a first id of 1 and a
  // last of 100 together mean the ids are exactly 1..100.
  ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_EQ(all.front(), 1);
  EXPECT_EQ(all.back(), kThreads * kEach);
}

INSTANTIATE_TEST_SUITE_P(Backends, ReportStoreContract,
                         ::testing::Values(Backend::kSqlite, Backend::kPostgres),
                         [](const ::testing::TestParamInfo<Backend>& param_info) {
                           // The names become the suffix of each test, e.g.
                           // Backends/ReportStoreContract.ReadersPageByIdAndLimit/Sqlite.
                           return param_info.param == Backend::kSqlite ? "Sqlite" : "Postgres";
                         });

}  // namespace
}  // namespace zorvi::testserver
