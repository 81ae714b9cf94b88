/*
 * Table-driven tests of ParseStoreLocation and LocationForDisplay, followed by tests of BackoffMs
 * and RetryWithBackoff. A parse row either succeeds with the expected backend and target or fails
 * with a non-empty message. The retry tests count how often the attempt callback runs.
 */
#include "testserver/store/store_location.h"

#include <gtest/gtest.h>

#include "testserver/store/store_retry.h"

namespace zorvi::testserver {
namespace {

TEST(StoreLocation, EachFormNamesItsBackend) {
  struct Case {
    const char* text;
    bool ok;
    StoreBackend backend;
    const char* target;
  };
  // Only the "sqlite:" prefix is stripped from a target; a PostgreSQL URI is kept whole. The
  // rejected rows cover an empty value, an empty SQLite path, an unknown scheme, and URIs with a
  // bad port, an unknown query option or an unclosed IPv6 bracket.
  const Case cases[] = {
      {":memory:", true, StoreBackend::kSqlite, ":memory:"},
      {"/var/lib/plimsek-server/reports.db", true, StoreBackend::kSqlite,
       "/var/lib/plimsek-server/reports.db"},
      {"sqlite:reports.db", true, StoreBackend::kSqlite, "reports.db"},
      {"postgresql://plimsek@db.example/reports", true, StoreBackend::kPostgres,
       "postgresql://plimsek@db.example/reports"},
      {"postgres:///reports?host=/run/postgresql", true, StoreBackend::kPostgres,
       "postgres:///reports?host=/run/postgresql"},
      {"", false, StoreBackend::kSqlite, ""},
      {"sqlite:", false, StoreBackend::kSqlite, ""},
      {"mysql://db/reports", false, StoreBackend::kSqlite, ""},
      {"postgresql://db:notaport/reports", false, StoreBackend::kSqlite, ""},
      {"postgresql://db/reports?nosuchoption=1", false, StoreBackend::kSqlite, ""},
      {"postgresql://[::1/reports", false, StoreBackend::kSqlite, ""},
  };
  for (const Case& c : cases) {
    StoreLocation location;
    std::string error;
    EXPECT_EQ(ParseStoreLocation(c.text, &location, &error), c.ok) << c.text << ": " << error;
    // For a failing row only the message is checked; its backend and target are not compared.
    if (!c.ok) {
      EXPECT_FALSE(error.empty()) << c.text;
      continue;
    }
    EXPECT_EQ(location.backend, c.backend) << c.text;
    EXPECT_EQ(location.target, c.target) << c.text;
  }
}

TEST(StoreLocation, ShownWithoutItsPassword) {
  EXPECT_EQ(LocationForDisplay("postgresql://plimsek:s3cret@db:5432/reports"),
            "postgresql://plimsek:***@db:5432/reports");
  EXPECT_EQ(LocationForDisplay("postgresql://db/reports?user=p&password=s3cret&sslmode=require"),
            "postgresql://db/reports?user=p&password=***&sslmode=require");
  EXPECT_EQ(LocationForDisplay("postgresql://plimsek@db/reports"),
            "postgresql://plimsek@db/reports");
  // A plain SQLite path is returned unchanged, even one holding ':' and '@'.
  EXPECT_EQ(LocationForDisplay("/tmp/a:b@c.db"), "/tmp/a:b@c.db");
}

TEST(StoreRetry, BacksOffFromQuickTriesToOneSecond) {
  // The pause starts at 25 ms and doubles per failed try up to 800 ms at index 5, then stays at
  // 1000 ms.
  const uint32_t expected[] = {25, 50, 100, 200, 400, 800, 1000, 1000};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(BackoffMs(i), expected[i]) << i;
}

TEST(StoreRetry, StopsAtTheFirstAnswerThatIsNotRetry) {
  int calls = 0;
  EXPECT_EQ(
      RetryWithBackoff(10000, [&] { return ++calls == 3 ? Attempt::kDone : Attempt::kRetry; }),
      Attempt::kDone);
  EXPECT_EQ(calls, 3);
  calls = 0;
  // kGiveUp ends the loop after a single call, just as kDone does.
  EXPECT_EQ(RetryWithBackoff(10000, [&] { return ++calls, Attempt::kGiveUp; }), Attempt::kGiveUp);
  EXPECT_EQ(calls, 1);
  // A budget of 0 still tries once.
  calls = 0;
  EXPECT_EQ(RetryWithBackoff(0, [&] { return ++calls, Attempt::kRetry; }), Attempt::kRetry);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace zorvi::testserver
