/*
 * Gives each test object its own schema in the cluster named by ZORVI_TEST_POSTGRES. The
 * constructor connects with the base URI, drops and recreates the schema, and only on success
 * fills uri_ with a search_path option; the destructor drops the schema when uri_ is set. Query
 * opens a fresh connection on uri_ per call, and the cluster calls run a script on
 * ZORVI_TEST_PGCLUSTER.
 */
#include "testing/testserver/postgres_test_db.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>

namespace zorvi::testserver::testing {
namespace {

const char* Env(const char* name) {
  const char* value = std::getenv(name);
  // An empty variable counts as unset, so setting it to empty also skips the tests.
  return value != nullptr && *value != '\0' ? value : nullptr;
}

struct ConnDeleter {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
using Conn = std::unique_ptr<PGconn, ConnDeleter>;

Conn Connect(const std::string& uri, std::string* error) {
  Conn conn(PQconnectdb(uri.c_str()));
  // The no-op notice processor keeps server notices, such as those of DROP SCHEMA IF EXISTS, off
  // the test's standard error.
  if (conn != nullptr)
    PQsetNoticeProcessor(
        conn.get(), [](void*, const char*) {}, nullptr);
  if (conn == nullptr || PQstatus(conn.get()) != CONNECTION_OK) {
    *error = conn != nullptr ? PQerrorMessage(conn.get()) : "out of memory";
    return nullptr;
  }
  return conn;
}

std::string Run(PGconn* conn, const std::string& sql, std::string* error) {
  PGresult* result = PQexec(conn, sql.c_str());
  const ExecStatusType status = PQresultStatus(result);
  std::string value;
  // Only the first field of the first row is kept; commands that return no rows give an empty
  // string and report no error.
  if (status == PGRES_TUPLES_OK && PQntuples(result) > 0 && PQnfields(result) > 0) {
    value = PQgetvalue(result, 0, 0);
  } else if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK && error != nullptr) {
    *error = PQerrorMessage(conn);
  }
  PQclear(result);
  return value;
}

bool ClusterScript(const char* action, std::string* error) {
  const char* dir = Env("ZORVI_TEST_PGCLUSTER");
  if (dir == nullptr) {
    *error = "ZORVI_TEST_PGCLUSTER is not set";
    return false;
  }
  const std::string command = std::string(ZORVI_SOURCE_DIR "/scripts/pg-test-cluster ") + action +
                              " '" + dir + "' >/dev/null";
  if (std::system(command.c_str()) != 0) {
    *error = command + " failed";
    return false;
  }
  return true;
}

}  // namespace

std::string PostgresTestDb::SkipReason() {
  if (Env("ZORVI_TEST_POSTGRES") == nullptr) {
    return "no PostgreSQL cluster: ZORVI_TEST_POSTGRES is not set (scripts/test starts one; "
           "alone: eval $(scripts/pg-test-cluster ...), see scripts/pg-test-cluster)";
  }
  return "";
}

PostgresTestDb::PostgresTestDb() {
  const char* base = Env("ZORVI_TEST_POSTGRES");
  if (base == nullptr) {
    error_ = SkipReason();
    return;
  }
  static std::atomic<int> counter{0};
  // Process id plus a per-process counter keeps names distinct across test processes and across
  // objects in one process, e.g. t4321_0 then t4321_1.
  schema_ = "t" + std::to_string(getpid()) + "_" + std::to_string(counter.fetch_add(1));
  Conn conn = Connect(base, &error_);
  if (conn == nullptr) return;
  std::string error;
  // Clears a leftover schema of the same name with its errors ignored; a failed CREATE instead
  // sets error_ and leaves uri_ empty.
  Run(conn.get(), "DROP SCHEMA IF EXISTS " + schema_ + " CASCADE", nullptr);
  Run(conn.get(), "CREATE SCHEMA " + schema_, &error);
  if (!error.empty()) {
    error_ = error;
    return;
  }
  const std::string uri = base;
  uri_ =
      uri + (uri.find('?') == std::string::npos ? "?" : "&") + "options=-csearch_path%3D" + schema_;
}

PostgresTestDb::~PostgresTestDb() {
  const char* base = Env("ZORVI_TEST_POSTGRES");
  if (base == nullptr || uri_.empty()) return;
  std::string error;
  Conn conn = Connect(base, &error);
  if (conn != nullptr) Run(conn.get(), "DROP SCHEMA IF EXISTS " + schema_ + " CASCADE", nullptr);
}

std::string PostgresTestDb::Query(const std::string& sql) const {
  std::string error;
  Conn conn = Connect(uri_, &error);
  if (conn == nullptr) return "";
  return Run(conn.get(), sql, &error);
}

bool PostgresTestDb::StopCluster(std::string* error) {
  return ClusterScript("pause", error);
}

bool PostgresTestDb::StartCluster(std::string* error) {
  return ClusterScript("start", error);
}

}  // namespace zorvi::testserver::testing
