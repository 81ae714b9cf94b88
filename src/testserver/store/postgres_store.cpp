/*
 * Stores speed-test reports and agent log messages in PostgreSQL through one libpq connection,
 * which mutex_ guards and which is opened lazily. EnsureConnected reconnects when needed and, on
 * each new connection, brings the schema up to kPostgresSchemaVersion inside a locked transaction.
 * Writes run under RetryWithBackoff, where Classify uses the connection state and the SQLSTATE to
 * decide whether a failure is retried or given up; StoreHealth records each outcome and timing. A
 * monitor thread started by Open checks the database and prunes old rows, and the destructor stops
 * and joins it before closing the connection.
 */
#include "testserver/store/postgres_store.h"

#include <arpa/inet.h>
#include <libpq-fe.h>

#include <array>
#include <cstring>

#include "testserver/store/retention.h"
#include "testserver/store/store_location.h"

namespace zorvi::testserver {
namespace {

// An arbitrary number every plimsek-server takes as the key of the schema's advisory lock.
constexpr const char* kSchemaLock = "SELECT pg_advisory_xact_lock(7271390001)";

// Migration n takes the database from version n to n + 1.
constexpr const char* kMigrations[kPostgresSchemaVersion] = {
    "CREATE SEQUENCE IF NOT EXISTS plimsek_ids AS integer;"
    "CREATE TABLE IF NOT EXISTS plimsek_reports ("
    " id bigint PRIMARY KEY,"
    " received_ms bigint NOT NULL,"
    " server text NOT NULL,"
    " client text NOT NULL,"
    " uid text NOT NULL,"
    " plugin text NOT NULL,"
    " sid text NOT NULL,"
    " test_id bigint NOT NULL,"
    " body bytea NOT NULL);"
    "CREATE INDEX IF NOT EXISTS plimsek_reports_by_test ON plimsek_reports (test_id);"
    "CREATE INDEX IF NOT EXISTS plimsek_reports_by_time ON plimsek_reports (received_ms);"
    "CREATE TABLE IF NOT EXISTS plimsek_log_messages ("
    " id bigserial PRIMARY KEY,"
    " received_ms bigint NOT NULL,"
    " server text NOT NULL,"
    " client text NOT NULL,"
    " message bytea NOT NULL);"
    "CREATE INDEX IF NOT EXISTS plimsek_log_messages_by_time"
    " ON plimsek_log_messages (received_ms);",
};

// The monitor's pause between checks while the store reports itself available.
constexpr auto kCheckEvery = std::chrono::seconds(2);

// A result that frees itself.
class Result {
 public:
  explicit Result(PGresult* result) : result_(result) {}
  // Each PGresult must be cleared once; owning it here frees it on every return path.
  ~Result() { PQclear(result_); }
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;

  PGresult* get() const { return result_; }
  bool ok() const {
    const ExecStatusType status = PQresultStatus(result_);
    // Command statements and row-returning statements both count as success; any other status is a
    // failure.
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
  }
  const char* sqlstate() const {
    const char* state = PQresultErrorField(result_, PG_DIAG_SQLSTATE);
    // An empty SQLSTATE means no server answer, which TransientState treats as a lost connection.
    return state != nullptr ? state : "";
  }
  int rows() const { return PQntuples(result_); }
  // A column of a binary result.
  std::string Bytes(int row, int column) const {
    // The length comes from PQgetlength, so zero bytes inside bytea values are kept.
    return std::string(PQgetvalue(result_, row, column),
                       static_cast<size_t>(PQgetlength(result_, row, column)));
  }
  int64_t Int64(int row, int column) const {
    const char* value = PQgetvalue(result_, row, column);
    // Only an 8-byte binary bigint is decoded; any other length reads as 0.
    if (PQgetlength(result_, row, column) != 8) return 0;
    uint32_t high = 0;
    uint32_t low = 0;
    std::memcpy(&high, value, 4);
    std::memcpy(&low, value + 4, 4);
    // Network order, so the first four bytes are the high half: 00 00 00 01 00 00 00 02 gives 2^32
    // + 2.
    return static_cast<int64_t>((static_cast<uint64_t>(ntohl(high)) << 32) | ntohl(low));
  }

 private:
  PGresult* result_;
};

// Parameters of one statement: every value in binary (bytea and text as raw bytes, integers as
// decimal text, which PostgreSQL reads for any integer type).
class Params {
 public:
  void Text(std::string value) {
    values_.push_back(std::move(value));
    // Format 0: PostgreSQL parses the value as text.
    formats_.push_back(0);
  }
  void Binary(std::string value) {
    values_.push_back(std::move(value));
    // Format 1: raw bytes, as a bytea parameter takes them.
    formats_.push_back(1);
  }
  void Integer(int64_t value) { Text(std::to_string(value)); }

  // Builds parallel pointer and length arrays over values_. The final 1 asks for binary results,
  // which Result::Int64 and Bytes expect.
  PGresult* Exec(PGconn* conn, const char* sql) const {
    std::vector<const char*> pointers;
    std::vector<int> lengths;
    for (const std::string& value : values_) {
      pointers.push_back(value.data());
      lengths.push_back(static_cast<int>(value.size()));
    }
    return PQexecParams(conn, sql, static_cast<int>(values_.size()), nullptr, pointers.data(),
                        lengths.data(), formats_.data(), 1);
  }

 private:
  std::vector<std::string> values_;
  std::vector<int> formats_;
};

// A statement whose outcome does not matter (a ROLLBACK after a failure, a prune).
void RunIgnoringResult(PGconn* conn, const char* sql) {
  // PQclear accepts a null result too, so a call that got none is freed the same way.
  PQclear(PQexec(conn, sql));
}

std::string ErrorText(PGconn* conn) {
  // PQconnectdbParams returns a null connection only when it cannot allocate one.
  std::string text = conn != nullptr ? PQerrorMessage(conn) : "out of memory";
  // One line for the log and /readyz: libpq's line breaks and tabs become single blanks.
  std::string line;
  for (char c : text) {
    const char blank = c == '\n' || c == '\t' || c == '\r' ? ' ' : c;
    // Runs of blanks collapse to one and leading blanks are dropped, so "a\n\tb" becomes "a b".
    if (blank == ' ' && (line.empty() || line.back() == ' ')) continue;
    line += blank;
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  // An empty message still yields words for the log.
  return line.empty() ? "no connection" : line;
}

// SQLSTATE classes of failures that come and go with the database: a connection broken or
// refused, a server shutting down or starting, resources (a full disk), a standby that cannot
// write yet, serialization and deadlock.
bool TransientState(std::string_view state) {
  if (state.empty()) return true;  // no answer at all: the connection is gone
  const std::string_view cls = state.substr(0, 2);
  // 25006 is a write in a read-only transaction and 55P03 a lock not available; both can pass once
  // the database changes.
  return cls == "08" || cls == "53" || cls == "57" || cls == "58" || cls == "40" ||
         state == "25006" || state == "55P03";
}

}  // namespace

// Makes bytes fit a PostgreSQL text column. Well-formed UTF-8 sequences are kept and each byte
// that does not start one becomes U+FFFD; a zero byte, which text cannot hold, is replaced too.
std::string PostgresText(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    size_t length = 0;
    uint32_t lowest = 0;
    if (c >= 0x01 && c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // Lead bytes C2..DF start 2-byte sequences, E0..EF 3-byte and F0..F4 4-byte ones; C0, C1,
    // F5..FF and stray continuation bytes leave length 0.
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
      lowest = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      lowest = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      lowest = 0x10000;
    }
    // A sequence cut off by the end of the input is invalid.
    bool valid = length != 0 && i + length <= bytes.size();
    uint32_t code = length == 2 ? (c & 0x1F) : length == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      valid = (next & 0xC0) == 0x80;
      code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms are refused (E0 80 80 decodes to 0, below 0x800), as are values above
    // U+10FFFF and surrogates.
    valid = valid && code >= lowest && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
    if (valid) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out += kReplacement;
      // Only the lead byte is replaced; the scan resumes at the next byte, so a valid sequence
      // after a bad lead is still kept.
      ++i;
    }
  }
  return out;
}

std::unique_ptr<PostgresStore> PostgresStore::Open(const std::string& uri,
                                                   const StoreSettings& settings,
                                                   std::string* error) {
  char* message = nullptr;
  // Only the URI's syntax is checked here. The parsed options are discarded, since the connection
  // is later made from the URI itself.
  PQconninfoOption* options = PQconninfoParse(uri.c_str(), &message);
  if (options == nullptr) {
    *error = std::string("malformed PostgreSQL URI: ") + (message != nullptr ? message : "");
    PQfreemem(message);
    return nullptr;
  }
  PQconninfoFree(options);
  std::unique_ptr<PostgresStore> store(new PostgresStore(uri, settings));
  {
    // The first connection attempt runs under mutex_ like every later one, since mutex_ guards
    // conn_.
    MutexLock lock(&store->mutex_);
    std::string why;
    // Unreachable now is no failure: the monitor goes on trying, and the store says why.
    if (!store->EnsureConnected(&why)) store->health_.Down(why);
  }
  // The thread gets a raw pointer, and the destructor joins it before any member goes.
  store->monitor_ = std::thread([raw = store.get()] { raw->Monitor(); });
  return store;
}

PostgresStore::PostgresStore(std::string uri, const StoreSettings& settings)
    : uri_(std::move(uri)),
      settings_(settings),
      health_(settings.events),
      last_prune_(std::chrono::steady_clock::now()) {}

PostgresStore::~PostgresStore() {
  {
    MutexLock lock(&stop_mutex_);
    stopping_ = true;
  }
  // Wakes the monitor from its pause. Joining before Disconnect keeps the monitor from using conn_
  // while the connection closes.
  stop_cv_.NotifyAll();
  if (monitor_.joinable()) monitor_.join();
  MutexLock lock(&mutex_);
  Disconnect();
}

void PostgresStore::Disconnect() const {
  if (conn_ != nullptr) PQfinish(conn_);
  // Resetting to null makes the next EnsureConnected open a fresh connection.
  conn_ = nullptr;
}

bool PostgresStore::EnsureConnected(std::string* error) const {
  // A broken connection is closed and reopened, which also reruns the schema check.
  if (conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK) return true;
  Disconnect();
  StoreHealth::Timer timer(health_, StoreOperation::kConnect);
  // Defaults first: whatever the URI itself says overrides them. The keepalives and the user
  // time-out notice a database that vanished without closing the connection.
  const std::array<const char*, 7> keys = {
      "connect_timeout",  "application_name", "keepalives_idle", "keepalives_interval",
      "keepalives_count", "tcp_user_timeout", "dbname"};
  // The last key, dbname, carries the whole URI. With expand_dbname set to 1, libpq expands it,
  // and its settings override the defaults listed before it.
  const std::array<const char*, 7> values = {"3", "plimsek-server", "5",         "2",
                                             "3", "5000",           uri_.c_str()};
  // One slot more than the keys, left null, ends each list as libpq requires.
  std::array<const char*, 8> key_list{};
  std::array<const char*, 8> value_list{};
  std::copy(keys.begin(), keys.end(), key_list.begin());
  std::copy(values.begin(), values.end(), value_list.begin());
  conn_ = PQconnectdbParams(key_list.data(), value_list.data(), 1);
  // Notices ("relation already exists, skipping" at every schema check) are no news; libpq
  // would print each on standard error.
  if (conn_ != nullptr)
    PQsetNoticeProcessor(
        conn_, [](void*, const char*) {}, nullptr);
  if (conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK) {
    *error = "cannot connect to " + LocationForDisplay(uri_) + ": " + ErrorText(conn_);
    Disconnect();
    timer.Done(false);
    return false;
  }
  if (!SetUpSchema(error)) {
    Disconnect();
    timer.Done(false);
    return false;
  }
  timer.Done(true);
  health_.Up();
  return true;
}

bool PostgresStore::SetUpSchema(std::string* error) const {
  // The lambda is outside the lock analysis' view of this function: it takes the connection,
  // which the caller's lock guards for the whole set-up.
  pg_conn* const conn = conn_;
  auto exec = [conn, error](const char* sql, const char* what) {
    Result r(PQexec(conn, sql));
    if (r.ok()) return true;
    *error = std::string(what) + ": " + ErrorText(conn);
    return false;
  };
  // The advisory lock is held until COMMIT or ROLLBACK, so servers starting together set up the
  // schema one after another.
  if (!exec("BEGIN", "begin schema set-up") || !exec(kSchemaLock, "lock the schema") ||
      !exec("CREATE TABLE IF NOT EXISTS plimsek_schema (version integer NOT NULL)",
            "create the schema table")) {
    RunIgnoringResult(conn_, "ROLLBACK");
    return false;
  }
  // Text result format (the last 0), so the version is read with atoi.
  Result current(PQexecParams(conn_, "SELECT max(version) FROM plimsek_schema", 0, nullptr, nullptr,
                              nullptr, nullptr, 0));
  if (!current.ok()) {
    *error = "read the schema version: " + ErrorText(conn_);
    RunIgnoringResult(conn_, "ROLLBACK");
    return false;
  }
  const int version =
      PQgetisnull(current.get(), 0, 0) ? 0 : std::atoi(PQgetvalue(current.get(), 0, 0));
  if (version > kPostgresSchemaVersion) {
    *error = "the database has schema version " + std::to_string(version) +
             ", newer than this server's " + std::to_string(kPostgresSchemaVersion);
    RunIgnoringResult(conn_, "ROLLBACK");
    return false;
  }
  // Each step runs kMigrations[step]: from version 0 with a target of 1, only migration 0 runs,
  // and then 1 is recorded.
  for (int step = version; step < kPostgresSchemaVersion; ++step) {
    if (!exec(kMigrations[step], "migrate the schema")) {
      RunIgnoringResult(conn_, "ROLLBACK");
      return false;
    }
  }
  // The table keeps one row: the old one is deleted before the new version is inserted.
  const std::string record = "DELETE FROM plimsek_schema; INSERT INTO plimsek_schema VALUES (" +
                             std::to_string(kPostgresSchemaVersion) + ")";
  // When the database is already current nothing is written, and the COMMIT only ends the
  // transaction and its lock.
  if ((version < kPostgresSchemaVersion && !exec(record.c_str(), "record the schema version")) ||
      !exec("COMMIT", "commit the schema")) {
    RunIgnoringResult(conn_, "ROLLBACK");
    return false;
  }
  return true;
}

// Fills error, then decides. A lost connection is closed and retried, and so is a live one with a
// transient SQLSTATE; anything else is given up without marking the store down.
Attempt PostgresStore::Classify(const std::string& what, const char* sqlstate,
                                std::string* error) const {
  *error = what + ": " + ErrorText(conn_);
  const bool lost = conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK;
  if (!lost && !TransientState(sqlstate)) return Attempt::kGiveUp;
  if (lost) Disconnect();
  health_.Down(*error);
  return Attempt::kRetry;
}

StoreResult PostgresStore::AddReport(const NewReport& report, ReportIds* ids, std::string* error) {
  StoreHealth::Timer timer(health_, StoreOperation::kAddReport);
  // id and maybe_written live outside the retried lambda. Every retry therefore reuses the id
  // drawn once and knows whether the previous insert may have landed.
  int64_t id = 0;
  bool maybe_written = false;
  const Attempt last = RetryWithBackoff(settings_.retry_ms, [&]() -> Attempt {
    MutexLock lock(&mutex_);
    if (!EnsureConnected(error)) {
      health_.Down(*error);
      return Attempt::kRetry;
    }
    if (id == 0) {
      Result next(PQexecParams(conn_, "SELECT nextval('plimsek_ids')::bigint", 0, nullptr, nullptr,
                               nullptr, nullptr, 1));
      if (!next.ok() || next.rows() != 1)
        return Classify("draw a report id", next.sqlstate(), error);
      id = next.Int64(0, 0);
    }
    // A report without a test id starts its own test: its test id is its own id.
    const int64_t test_id = report.test_id != 0 ? report.test_id : id;
    if (maybe_written) {
      // The last write broke off after it was sent: it may have been committed.
      Params p;
      p.Integer(id);
      // If the row exists, the earlier insert committed; answering done keeps a retry from storing
      // the report twice.
      Result found(p.Exec(conn_, "SELECT 1 FROM plimsek_reports WHERE id = $1"));
      if (!found.ok()) return Classify("look for the report", found.sqlstate(), error);
      if (found.rows() == 1) {
        *ids = {id, test_id};
        return Attempt::kDone;
      }
    }
    Params p;
    p.Integer(id);
    p.Integer(WallClockMs());
    p.Text(PostgresText(settings_.server_name));
    p.Text(PostgresText(report.client));
    p.Text(PostgresText(report.uid));
    p.Text(PostgresText(report.plugin));
    p.Text(PostgresText(report.sid));
    p.Integer(test_id);
    p.Binary(report.body);
    // Set before sending: if the connection drops mid-statement, the next attempt looks for the
    // row first.
    maybe_written = true;
    Result insert(
        p.Exec(conn_,
               "INSERT INTO plimsek_reports (id, received_ms, server, client, uid, plugin,"
               " sid, test_id, body) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)"));
    if (!insert.ok()) {
      // An answer that is an error means nothing was written; only a lost connection leaves
      // the outcome open.
      if (PQstatus(conn_) == CONNECTION_OK) maybe_written = false;
      return Classify("store report", insert.sqlstate(), error);
    }
    *ids = {id, test_id};
    health_.Up();
    // Pruning rides on a successful write, still under mutex_, since it uses conn_.
    PruneIfDue();
    return Attempt::kDone;
  });
  timer.Done(last == Attempt::kDone);
  if (last == Attempt::kDone) return StoreResult::kStored;
  // A last attempt of kRetry reads as unavailable, and kGiveUp as failed.
  return last == Attempt::kRetry ? StoreResult::kUnavailable : StoreResult::kFailed;
}

StoreResult PostgresStore::AddLogMessage(const std::string& client, const std::string& message,
                                         std::string* error) {
  StoreHealth::Timer timer(health_, StoreOperation::kAddLogMessage);
  const Attempt last = RetryWithBackoff(settings_.retry_ms, [&]() -> Attempt {
    MutexLock lock(&mutex_);
    if (!EnsureConnected(error)) {
      health_.Down(*error);
      return Attempt::kRetry;
    }
    Params p;
    p.Integer(WallClockMs());
    p.Text(PostgresText(settings_.server_name));
    p.Text(PostgresText(client));
    // The message goes in unchanged as bytea; only the text columns pass through PostgresText.
    p.Binary(message);
    Result insert(p.Exec(conn_,
                         "INSERT INTO plimsek_log_messages (received_ms, server, client, message)"
                         " VALUES ($1, $2, $3, $4)"));
    if (!insert.ok()) return Classify("store log message", insert.sqlstate(), error);
    health_.Up();
    return Attempt::kDone;
  });
  timer.Done(last == Attempt::kDone);
  if (last == Attempt::kDone) return StoreResult::kStored;
  return last == Attempt::kRetry ? StoreResult::kUnavailable : StoreResult::kFailed;
}

// Reads are not retried: a failure answers an empty list after health and error are recorded.
std::vector<StoredReport> PostgresStore::Reports(const ReportQuery& q) const {
  StoreHealth::Timer timer(health_, StoreOperation::kRead);
  std::vector<StoredReport> reports;
  MutexLock lock(&mutex_);
  std::string error;
  if (!EnsureConnected(&error)) {
    health_.Down(error);
    timer.Done(false);
    return reports;
  }
  Params p;
  p.Integer(q.after_id);
  p.Integer(q.test_id);
  // $2 = 0 matches every test. Rows come in id order after after_id, at most limit of them, so a
  // caller pages by passing the last id it got.
  p.Integer(static_cast<int64_t>(q.limit));
  Result rows(p.Exec(conn_,
                     "SELECT id, received_ms, server, client, uid, plugin, sid, test_id, body"
                     " FROM plimsek_reports WHERE id > $1 AND ($2 = 0 OR test_id = $2)"
                     " ORDER BY id LIMIT $3"));
  if (!rows.ok()) {
    Classify("read reports", rows.sqlstate(), &error);
    timer.Done(false);
    return reports;
  }
  for (int i = 0; i < rows.rows(); ++i) {
    // Columns are read in the SELECT's order: integers through Int64, text and bytea as raw bytes.
    reports.push_back(StoredReport{rows.Int64(i, 0), rows.Int64(i, 1), rows.Bytes(i, 2),
                                   rows.Bytes(i, 3), rows.Bytes(i, 4), rows.Bytes(i, 5),
                                   rows.Bytes(i, 6), rows.Int64(i, 7), rows.Bytes(i, 8)});
  }
  timer.Done(true);
  return reports;
}

std::vector<StoredLogMessage> PostgresStore::LogMessages(int64_t after_id, size_t limit) const {
  StoreHealth::Timer timer(health_, StoreOperation::kRead);
  std::vector<StoredLogMessage> messages;
  MutexLock lock(&mutex_);
  std::string error;
  if (!EnsureConnected(&error)) {
    health_.Down(error);
    timer.Done(false);
    return messages;
  }
  Params p;
  // Pages like Reports: ids after after_id, at most limit, in id order.
  p.Integer(after_id);
  p.Integer(static_cast<int64_t>(limit));
  Result rows(p.Exec(conn_,
                     "SELECT id, received_ms, server, client, message FROM plimsek_log_messages"
                     " WHERE id > $1 ORDER BY id LIMIT $2"));
  if (!rows.ok()) {
    Classify("read log messages", rows.sqlstate(), &error);
    timer.Done(false);
    return messages;
  }
  for (int i = 0; i < rows.rows(); ++i) {
    messages.push_back(StoredLogMessage{rows.Int64(i, 0), rows.Int64(i, 1), rows.Bytes(i, 2),
                                        rows.Bytes(i, 3), rows.Bytes(i, 4)});
  }
  timer.Done(true);
  return messages;
}

void PostgresStore::PruneIfDue() {
  const auto now = std::chrono::steady_clock::now();
  // The first call always prunes; later calls prune at most once per kPruneEvery.
  if (pruned_once_ && now - last_prune_ < kPruneEvery) return;
  pruned_once_ = true;
  last_prune_ = now;
  // A retention_days of 0 keeps everything, yet the due time is still advanced.
  if (settings_.retention_days == 0) return;
  Params p;
  // Both deletes use the same cutoff parameter, and their results are not checked.
  p.Integer(RetentionCutoffMs(settings_.retention_days));
  // Every server of the fleet prunes; doing it twice deletes nothing more.
  PQclear(p.Exec(conn_, "DELETE FROM plimsek_reports WHERE received_ms < $1"));
  PQclear(p.Exec(conn_, "DELETE FROM plimsek_log_messages WHERE received_ms < $1"));
}

void PostgresStore::Monitor() {
  int failed = 0;
  for (;;) {
    {
      MutexLock lock(&stop_mutex_);
      // While the store is down, the pause comes from BackoffMs with the count of consecutive
      // failed checks plus two.
      const auto pause = health_.available() ? std::chrono::milliseconds(kCheckEvery)
                                             : std::chrono::milliseconds(BackoffMs(failed + 2));
      // Waiting on stop_cv_ rather than sleeping lets the destructor end the pause at once.
      stop_cv_.WaitFor(&stop_mutex_, pause, [this]() REQUIRES(stop_mutex_) { return stopping_; });
      if (stopping_) return;
    }
    // mutex_ is taken only after stop_mutex_ is released, so the two locks are not held together
    // here.
    MutexLock lock(&mutex_);
    std::string error;
    bool ok = EnsureConnected(&error);
    if (ok) {
      // A reused connection may look fine yet be dead; the query shows that the server still
      // answers.
      Result ping(PQexec(conn_, "SELECT 1"));
      if (!ping.ok()) {
        Classify("check the database", ping.sqlstate(), &error);
        ok = false;
      }
    } else {
      health_.Down(error);
    }
    failed = ok ? 0 : failed + 1;
    if (ok) {
      health_.Up();
      PruneIfDue();
    }
  }
}

}  // namespace zorvi::testserver
