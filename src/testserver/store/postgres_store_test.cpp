// The PostgreSQL backend's own promises: servers sharing a database share one id sequence and
// one set of groups, each row names its server, network texts that PostgreSQL's text cannot
// hold are made to fit, and a database that cannot be reached at start is no start failure.
#include "testserver/store/postgres_store.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "testing/temp_dir.h"
#include "testing/testserver/postgres_test_db.h"

namespace zorvi::testserver {
namespace {

using testing::PostgresTestDb;

// PostgresText keeps valid UTF-8 as it is and replaces everything else. Here r is one replacement
// character as PostgresText writes it. A NUL becomes one r. Bytes that cannot start or continue a
// valid sequence each become their own r, so the four-byte case gives four and the cut-short
// "ok\xE2\x82" gives "ok" followed by two.
TEST(PostgresText, KeepsValidUtf8AndReplacesEverythingElse) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"speed", "speed"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {std::string("a\0b", 3), "a" + r + "b"},
      {"\xFF", r},
      {"\xC3", r},                          // cut short
      {"\xC0\xAF", r + r},                  // overlong
      {"\xED\xA0\x80", r + r + r},          // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
      {"ok\xE2\x82", "ok" + r + r},
  };
  // Streaming c.in names the failing input in the message.
  for (const Case& c : cases) EXPECT_EQ(PostgresText(c.in), c.out) << c.in;
}

class PostgresStoreTest : public ::testing::Test {
 protected:
  // Each test gets its own PostgresTestDb, so ids start afresh. The test is skipped, with the
  // reason, where no test cluster runs. An empty uri means the database could not be made, and
  // db_->error() says why.
  void SetUp() override {
    if (std::string why = PostgresTestDb::SkipReason(); !why.empty()) GTEST_SKIP() << why;
    db_ = std::make_unique<PostgresTestDb>();
    ASSERT_FALSE(db_->uri().empty()) << db_->error();
  }
  // Opens through OpenReportStore, as the server does, so the location string picks the PostgreSQL
  // backend. The name is what every row the store writes carries.
  std::unique_ptr<ReportStore> Open(const std::string& name) {
    StoreSettings settings;
    settings.location = db_->uri();
    settings.server_name = name;
    std::string error;
    auto store = OpenReportStore(settings, &error);
    EXPECT_NE(store, nullptr) << error;
    return store;
  }
  std::unique_ptr<PostgresTestDb> db_;
};

// Two stores on one database stand for two servers of a fleet.
TEST_F(PostgresStoreTest, ServersOfOneDatabaseShareIdsAndGroups) {
  auto a = Open("server-a");
  auto b = Open("server-b");
  ASSERT_TRUE(a && b);
  std::string error;
  ReportIds first;
  ASSERT_EQ(a->AddReport({"10.0.0.1", "u", "speed", "s", 0, "a1"}, &first, &error),
            StoreResult::kStored)
      << error;
  // The first report carries test id 0, so its own report id becomes its test id.
  EXPECT_EQ(first.test_id, first.report_id);
  std::set<int64_t> ids = {first.report_id};
  for (int i = 0; i < 6; ++i) {
    // Even i goes to b, odd i to a: b gets i = 0, 2, 4 and a gets 1, 3, 5. Counting a's first
    // report, a stored 4 and b stored 3, as checked below.
    ReportStore& store = i % 2 == 0 ? *b : *a;
    ReportIds ids_out;
    // Every later report carries the group the first server handed out.
    ASSERT_EQ(store.AddReport({"10.0.0.1", "u", "voip", "s", first.test_id, std::to_string(i)},
                              &ids_out, &error),
              StoreResult::kStored)
        << error;
    EXPECT_EQ(ids_out.test_id, first.test_id);
    // insert fails on a repeat, so any id drawn twice from the shared sequence is caught whichever
    // server drew it.
    EXPECT_TRUE(ids.insert(ids_out.report_id).second) << "report id handed out twice";
  }
  // Both servers must read the same seven rows, since the group lives in the shared database and
  // not in either server.
  for (ReportStore* store : {a.get(), b.get()}) {
    const auto group = store->Reports(ReportQuery{0, 100, first.test_id});
    ASSERT_EQ(group.size(), 7u);
    std::multiset<std::string> servers;
    for (const auto& r : group) servers.insert(r.server);
    EXPECT_EQ(servers.count("server-a"), 4u);
    EXPECT_EQ(servers.count("server-b"), 3u);
  }
  // The raw table is checked directly, apart from the store's own reader.
  EXPECT_EQ(db_->Query("SELECT count(DISTINCT id) FROM plimsek_reports"), "7");
}

TEST_F(PostgresStoreTest, NetworkTextsAreMadeToFitAndTheBodyStaysExact) {
  auto store = Open("box");
  ASSERT_TRUE(store);
  // The body holds a NUL and stray high bytes. It is stored as bytea, so it must come back
  // unchanged.
  std::string body = "plugin=\xFF&x=";
  body += '\0';
  body += "\x80";
  ReportIds ids;
  std::string error;
  // Plugin "sp\0\xFF" has two bytes PostgreSQL text cannot hold, so it comes back as "sp" plus two
  // replacements. Sid "s\xC3" is cut short and gets one.
  ASSERT_EQ(store->AddReport({"10.0.0.1", "u", std::string("sp\0\xFF", 4), "s\xC3", 0, body}, &ids,
                             &error),
            StoreResult::kStored)
      << error;
  const auto stored = store->Reports();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].plugin, "sp\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(stored[0].sid, "s\xEF\xBF\xBD");
  EXPECT_EQ(stored[0].body, body);
  // Log messages are bytea too, so the NUL and the high byte survive.
  ASSERT_EQ(store->AddLogMessage("10.0.0.1", std::string("a\0\xFF", 3), &error),
            StoreResult::kStored);
  EXPECT_EQ(store->LogMessages().at(0).message, std::string("a\0\xFF", 3));
}

TEST_F(PostgresStoreTest, TheSchemaIsVersionedAndSetUpOnce) {
  auto a = Open("a");
  // The second open finds the schema already made. plimsek_schema still holds one row.
  auto b = Open("b");  // a second server finds the schema made
  ASSERT_TRUE(a && b);
  EXPECT_EQ(db_->Query("SELECT max(version) FROM plimsek_schema"),
            std::to_string(kPostgresSchemaVersion));
  EXPECT_EQ(db_->Query("SELECT count(*) FROM plimsek_schema"), "1");
  // Raising the stored version makes the database look as if a newer server had set it up.
  db_->Query("UPDATE plimsek_schema SET version = version + 1");
  StoreSettings settings;
  settings.location = db_->uri();
  std::string error;
  // The store still opens, rather than answering null, but it reports itself unavailable with the
  // reason.
  auto newer = OpenReportStore(settings, &error);
  ASSERT_NE(newer, nullptr) << error;
  EXPECT_FALSE(newer->available());
  EXPECT_NE(newer->unavailable_reason().find("newer than this server's"), std::string::npos)
      << newer->unavailable_reason();
}

TEST(PostgresStoreUnreachable, OpensUnavailableAndSaysWhy) {
  zorvi::testing::TempDir dir;
  StoreSettings settings;
  // host= names a fresh empty directory, which libpq takes as a Unix-socket directory where no
  // server listens. The connection therefore fails without any network wait.
  settings.location = "postgresql://postgres@/postgres?host=" + dir.path() + "&port=5432";
  // A short retry keeps the AddReport below from retrying for the default 5000 ms before it
  // answers kUnavailable.
  settings.retry_ms = 150;
  std::string error;
  auto store = OpenReportStore(settings, &error);
  ASSERT_NE(store, nullptr) << error;
  EXPECT_FALSE(store->available());
  EXPECT_NE(store->unavailable_reason().find("cannot connect to postgresql://"), std::string::npos)
      << store->unavailable_reason();
  ReportIds ids;
  EXPECT_EQ(store->AddReport({"10.0.0.1", "u", "speed", "s", 0, "b"}, &ids, &error),
            StoreResult::kUnavailable);
  // Readers answer empty while the database is away.
  EXPECT_TRUE(store->Reports().empty());
}

}  // namespace
}  // namespace zorvi::testserver
