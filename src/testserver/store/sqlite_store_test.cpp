// The SQLite backend's own promises: files outlive the server, old files migrate, a newer one
// is refused, old rows go after the retention, and a full disk refuses a write whole.
#include "testserver/store/sqlite_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <string>

#include "testing/temp_dir.h"

namespace zorvi::testserver {
namespace {

// Each test names its own file, uses the server name "box" that new rows must carry, and passes
// retry_ms 100 to the retry loop.
StoreSettings Settings(const std::string& path) {
  StoreSettings s;
  s.location = path;
  s.server_name = "box";
  s.retry_ms = 100;
  return s;
}

// Uses EXPECT rather than ASSERT because ASSERT cannot be used in a function that returns a value;
// the open error is printed when it fails.
std::unique_ptr<ReportStore> OpenOrFail(const StoreSettings& settings) {
  std::string error;
  auto store = OpenReportStore(settings, &error);
  EXPECT_NE(store, nullptr) << error;
  return store;
}

// test_id 0, so each report starts its own test and ends up with a test_id equal to its id.
NewReport Report(std::string body) {
  return NewReport{"127.0.0.1", "u1", "speed", "rta.", 0, std::move(body)};
}

// Runs SQL on a file directly, as another program would; the first column of the last row.
std::string Sql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string value;
  // sqlite3_open creates a missing file, which lets a test build an old-schema database from
  // nothing. The callback overwrites value on every row and skips NULLs, and any failure leaves
  // "".
  if (sqlite3_open(path.c_str(), &db) == SQLITE_OK) {
    sqlite3_exec(
        db, sql.c_str(),
        [](void* out, int columns, char** values, char**) {
          if (columns > 0 && values[0] != nullptr) *static_cast<std::string*>(out) = values[0];
          return 0;
        },
        &value, nullptr);
  }
  sqlite3_close(db);
  return value;
}

// Uses the same clock as the store's received_ms, so the rewritten times compare directly with the
// cutoff.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(SqliteStore, AFileDatabaseOutlivesTheServer) {
  zorvi::testing::TempDir dir;
  const std::string path = dir.File("reports.db");
  ReportIds ids;
  std::string error;
  {
    auto store = OpenOrFail(Settings(path));
    ASSERT_EQ(store->AddReport(Report("first"), &ids, &error), StoreResult::kStored);
    ASSERT_EQ(store->AddLogMessage("127.0.0.1", "hello", &error), StoreResult::kStored);
  }
  auto store = OpenOrFail(Settings(path));
  ASSERT_EQ(store->AddReport(Report("second"), &ids, &error), StoreResult::kStored);
  EXPECT_EQ(ids.report_id, 2);  // ids go on where the last run stopped
  EXPECT_EQ(store->Reports().size(), 2u);
  ASSERT_EQ(store->LogMessages().size(), 1u);
  EXPECT_EQ(store->LogMessages()[0].message, "hello");
  EXPECT_EQ(Sql(path, "PRAGMA journal_mode"), "wal");
}

TEST(SqliteStore, OpenFailsWithWords) {
  std::string error;
  EXPECT_EQ(OpenReportStore(Settings("/nonexistent-dir/x/reports.db"), &error), nullptr);
  EXPECT_NE(error.find("cannot open database"), std::string::npos) << error;
}

TEST(SqliteStore, AFileFromBeforeSchemaVersionsIsMigratedWithItsRows) {
  zorvi::testing::TempDir dir;
  const std::string path = dir.File("old.db");
  // Exactly what servers wrote before the schema had a version.
  Sql(path,
      "CREATE TABLE reports (id INTEGER PRIMARY KEY AUTOINCREMENT, received_ms INTEGER NOT NULL,"
      " client TEXT NOT NULL, uid TEXT NOT NULL, plugin TEXT NOT NULL, sid TEXT NOT NULL,"
      " test_id INTEGER NOT NULL, body BLOB NOT NULL);"
      "CREATE TABLE log_messages (id INTEGER PRIMARY KEY AUTOINCREMENT,"
      " received_ms INTEGER NOT NULL, client TEXT NOT NULL, message BLOB NOT NULL);"
      "INSERT INTO reports VALUES (1, 1700000000000, '10.1.1.1', 'u', 'speed', 's', 1, 'old');"
      "INSERT INTO reports VALUES (2, 1700000000001, '10.1.1.2', 'u', 'act', 's', 1, 'older');"
      "INSERT INTO log_messages VALUES (1, 1700000000002, '10.1.1.1', 'msg');");
  // A file built outside the server reads version 0, the case Migrate treats as written before
  // versions existed.
  ASSERT_EQ(Sql(path, "PRAGMA user_version"), "0");

  auto store = OpenOrFail(Settings(path));
  EXPECT_EQ(Sql(path, "PRAGMA user_version"), std::to_string(kSqliteSchemaVersion));
  const auto old = store->Reports();
  ASSERT_EQ(old.size(), 2u);
  EXPECT_EQ(old[1].body, "older");
  EXPECT_EQ(old[1].test_id, 1);
  EXPECT_EQ(old[1].server, "");  // stored before rows carried a server name
  ReportIds ids;
  std::string error;
  ASSERT_EQ(store->AddReport(Report("new"), &ids, &error), StoreResult::kStored) << error;
  EXPECT_EQ(ids.report_id, 3);
  EXPECT_EQ(store->Reports(2).at(0).server, "box");
  EXPECT_EQ(store->LogMessages().at(0).message, "msg");

  // Opening it again (a restart) migrates nothing twice.
  store.reset();
  // The version now equals kSqliteSchemaVersion, so no step runs again and all three rows are
  // still there.
  store = OpenOrFail(Settings(path));
  EXPECT_EQ(store->Reports().size(), 3u);
}

TEST(SqliteStore, AFileOfANewerSchemaIsRefused) {
  zorvi::testing::TempDir dir;
  const std::string path = dir.File("new.db");
  // Any table plus a higher user_version is enough, because Migrate refuses the file before it
  // looks at any table.
  Sql(path,
      "CREATE TABLE x (a); PRAGMA user_version = " + std::to_string(kSqliteSchemaVersion + 1));
  std::string error;
  EXPECT_EQ(OpenReportStore(Settings(path), &error), nullptr);
  EXPECT_NE(error.find("newer than this server's"), std::string::npos) << error;
}

TEST(SqliteStore, RowsOlderThanTheRetentionGo) {
  zorvi::testing::TempDir dir;
  const std::string path = dir.File("r.db");
  ReportIds ids;
  std::string error;
  {
    auto store = OpenOrFail(Settings(path));
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(store->AddReport(Report(std::to_string(i)), &ids, &error), StoreResult::kStored);
    }
    ASSERT_EQ(store->AddLogMessage("127.0.0.1", "m", &error), StoreResult::kStored);
  }
  // Report 1 is three days old, report 2 one day and a minute, report 3 is new, and the message is
  // five days old. A retention of 2 days removes report 1 and the message; 1 day also removes
  // report 2 and leaves one. The extra minute keeps report 2 past the one-day cutoff even though
  // time passes between the calls.
  const int64_t day = 86400000;
  Sql(path, "UPDATE reports SET received_ms = " + std::to_string(NowMs() - 3 * day) +
                " WHERE id = 1; UPDATE reports SET received_ms = " +
                std::to_string(NowMs() - day - 60000) + " WHERE id = 2; UPDATE log_messages SET " +
                "received_ms = " + std::to_string(NowMs() - 5 * day));
  StoreSettings settings = Settings(path);
  settings.retention_days = 2;
  auto store = OpenOrFail(settings);  // prunes when it opens
  auto kept = store->Reports();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].id, 2);
  EXPECT_TRUE(store->LogMessages().empty());
  settings.retention_days = 1;
  // The first store is still open; WAL and the busy timeout let a second connection open and prune
  // the same file.
  auto stricter = OpenOrFail(settings);
  EXPECT_EQ(stricter->Reports().size(), 1u);
}

TEST(SqliteStore, AFullDiskRefusesAWriteWholeAndSaysSo) {
  zorvi::testing::TempDir dir;
  const std::string path = dir.File("full.db");
  StoreSettings settings = Settings(path);
  // 40 pages at the usual 4096-byte page size hold about 160 KB, far below 200 bodies of 3000
  // bytes, so the cap is reached inside the loop. SQLITE_FULL is transient, so the last write
  // answers kUnavailable after its retries.
  settings.sqlite_max_pages = 40;
  auto store = OpenOrFail(settings);
  const std::string body(3000, 'x');
  int stored = 0;
  StoreResult last = StoreResult::kStored;
  std::string error;
  for (int i = 0; i < 200 && last == StoreResult::kStored; ++i) {
    ReportIds ids;
    last = store->AddReport(Report(body), &ids, &error);
    if (last == StoreResult::kStored) ++stored;
  }
  ASSERT_EQ(last, StoreResult::kUnavailable) << "the file never filled: " << error;
  EXPECT_GT(stored, 0);
  EXPECT_NE(error.find("full"), std::string::npos) << error;
  EXPECT_FALSE(store->available());
  EXPECT_NE(store->unavailable_reason().find("full"), std::string::npos);
  // Every report that was acknowledged is there, whole; the refused one left nothing behind.
  store.reset();
  // The store is closed first so the checks read the committed file. The count matches the
  // acknowledged reports, and the test_id check shows no report is missing its second write.
  EXPECT_EQ(Sql(path, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(Sql(path, "SELECT count(*) FROM reports"), std::to_string(stored));
  EXPECT_EQ(Sql(path, "SELECT count(*) FROM reports WHERE length(body) <> 3000 OR test_id <> id"),
            "0");
}

}  // namespace
}  // namespace zorvi::testserver
