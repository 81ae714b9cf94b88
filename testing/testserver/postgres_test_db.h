// The PostgreSQL database of the fleet tests: the throw-away cluster scripts/test starts
// (scripts/pg-test-cluster), named by ZORVI_TEST_POSTGRES (its libpq URI) and
// ZORVI_TEST_PGCLUSTER (its directory). Each PostgresTestDb is a schema of its own in that
// cluster, so that tests running at once never see each other's rows or sequences; its uri()
// points a store at that schema (search_path).
//
// Thread safety: one thread per object. Failure: SkipReason says why tests cannot run here;
// the constructor leaves uri() empty (and error() set) when the schema cannot be made.
#pragma once

#include <string>

namespace zorvi::testserver::testing {

class PostgresTestDb {
 public:
  // Empty when a cluster is there to use; else why not, for GTEST_SKIP.
  static std::string SkipReason();

  PostgresTestDb();
  ~PostgresTestDb();
  PostgresTestDb(const PostgresTestDb&) = delete;
  PostgresTestDb& operator=(const PostgresTestDb&) = delete;

  const std::string& uri() const { return uri_; }
  const std::string& schema() const { return schema_; }
  const std::string& error() const { return error_; }

  // Runs SQL in this schema; the first column of the first row ("" when none, or on error).
  std::string Query(const std::string& sql) const;

  // Stops and starts the whole cluster (pg_ctl stop -m fast / start), for tests of an outage.
  // Only for tests that run alone (ctest RUN_SERIAL): every other test loses the database too.
  static bool StopCluster(std::string* error);
  static bool StartCluster(std::string* error);

 private:
  std::string schema_;
  std::string uri_;
  std::string error_;
};

}  // namespace zorvi::testserver::testing
