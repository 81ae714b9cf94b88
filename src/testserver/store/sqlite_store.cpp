/*
 * Keeps reports and log messages in one SQLite connection. Open opens the file, sets WAL and full
 * sync, migrates the schema inside one write transaction, caps the page count and prunes old rows
 * once before it returns the store. Each Add call runs its Try method through RetryWithBackoff. A
 * Try takes the mutex and writes in its own transaction; on error it goes through Failed, which
 * rolls back, sorts the error into retry or give-up and updates the shared StoreHealth. Reads take
 * the same mutex and page by id. Pruning stamps last_prune_, so after a stored report it runs
 * again only once kPruneEvery has passed.
 */
#include "testserver/store/sqlite_store.h"

#include <sqlite3.h>

#include <chrono>

#include "testserver/store/retention.h"

namespace zorvi::testserver {
namespace {

// Migration n takes a file from version n to n + 1. Version 0 is an empty file or one written
// before versions existed, whose tables are exactly those of the first step.
constexpr const char* kMigrations[kSqliteSchemaVersion] = {
    "CREATE TABLE IF NOT EXISTS reports ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " received_ms INTEGER NOT NULL,"
    " client TEXT NOT NULL,"
    " uid TEXT NOT NULL,"
    " plugin TEXT NOT NULL,"
    " sid TEXT NOT NULL,"
    " test_id INTEGER NOT NULL,"
    " body BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS log_messages ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " received_ms INTEGER NOT NULL,"
    " client TEXT NOT NULL,"
    " message BLOB NOT NULL);",

    // The server's name in every row; the groups and the retention read by these indexes.
    "ALTER TABLE reports ADD COLUMN server TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE log_messages ADD COLUMN server TEXT NOT NULL DEFAULT '';"
    "CREATE INDEX IF NOT EXISTS reports_by_test ON reports (test_id);"
    "CREATE INDEX IF NOT EXISTS reports_by_time ON reports (received_ms);"
    "CREATE INDEX IF NOT EXISTS log_messages_by_time ON log_messages (received_ms);",
};

// How long a write waits for another process (an inspecting sqlite3 shell) to let go.
constexpr int kBusyTimeoutMs = 1000;

// Owns one prepared statement for a scope. A failed prepare leaves it null so ok() is false, and
// every caller checks ok() before it binds or steps.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
  }
  // sqlite3_finalize accepts null, so a statement that failed to prepare needs no special case
  // here.
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  sqlite3_stmt* get() const { return stmt_; }
  void Bind(int index, int64_t value) { sqlite3_bind_int64(stmt_, index, value); }
  // With SQLITE_STATIC SQLite does not copy the bytes, so the string must outlive the step; each
  // caller binds fields of objects that live through the whole call.
  void BindText(int index, const std::string& text) {
    sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
  }
  void BindBlob(int index, const std::string& bytes) {
    sqlite3_bind_blob(stmt_, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC);
  }
  // Reads any column as bytes, text columns included. The pointer is fetched before the size, and
  // a zero-length value comes back null and gives "" (as with the empty server name of migrated
  // rows).
  std::string Column(int index) const {
    const void* data = sqlite3_column_blob(stmt_, index);
    int size = sqlite3_column_bytes(stmt_, index);
    return data == nullptr ? std::string()
                           : std::string(static_cast<const char*>(data), static_cast<size_t>(size));
  }
  int64_t Integer(int index) const { return sqlite3_column_int64(stmt_, index); }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

std::string Message(sqlite3* db, const std::string& what) {
  return what + ": " + sqlite3_errmsg(db);
}

// Failures that come and go with the machine (a full disk, an I/O error, another process's
// lock, memory): a later try may succeed. Anything else is the statement's own fault.
bool Transient(int code) {
  // Masks to the primary code because Open turns on extended result codes: SQLITE_IOERR_WRITE, for
  // example, counts as SQLITE_IOERR.
  switch (code & 0xff) {
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
    case SQLITE_PROTOCOL:
    case SQLITE_NOMEM:
      return true;
    default:
      return false;
  }
}

// The file's user_version, or -1 when it cannot be read; a new empty file reads 0.
int SchemaVersion(sqlite3* db) {
  Statement query(db, "PRAGMA user_version");
  if (!query.ok() || sqlite3_step(query.get()) != SQLITE_ROW) return -1;
  return static_cast<int>(query.Integer(0));
}

// Brings the file from its stored version to kSqliteSchemaVersion in one transaction, so either
// every step and the new version commit or none does; error is filled on failure.
bool Migrate(sqlite3* db, const std::string& path, std::string* error) {
  // IMMEDIATE: a second server opening the same file waits here instead of migrating twice.
  if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    *error = Message(db, "cannot set up database " + path);
    return false;
  }
  // Read only after the write lock is held, so a server that waited sees the version the first one
  // committed and runs no step twice.
  const int version = SchemaVersion(db);
  if (version < 0 || version > kSqliteSchemaVersion) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    *error = version < 0 ? Message(db, "cannot read the schema version of " + path)
                         : "database " + path + " has schema version " + std::to_string(version) +
                               ", newer than this server's " + std::to_string(kSqliteSchemaVersion);
    return false;
  }
  // A version 0 file runs steps 0 and 1, a version 1 file runs step 1 only, and a version 2 file
  // runs none and just rewrites the version. Step 0 uses IF NOT EXISTS, so a file from before
  // versions keeps its tables and rows.
  for (int step = version; step < kSqliteSchemaVersion; ++step) {
    if (sqlite3_exec(db, kMigrations[step], nullptr, nullptr, nullptr) != SQLITE_OK) {
      *error = Message(
          db, "cannot migrate database " + path + " to version " + std::to_string(step + 1));
      // The message is taken before ROLLBACK so it describes the failed step and not the rollback.
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      return false;
    }
  }
  // user_version is kept in the file header, so setting it inside the transaction commits or rolls
  // back together with the migrations.
  const std::string set_version = "PRAGMA user_version = " + std::to_string(kSqliteSchemaVersion);
  if (sqlite3_exec(db, set_version.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    *error = Message(db, "cannot set up database " + path);
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<SqliteStore> SqliteStore::Open(const std::string& path,
                                               const StoreSettings& settings, std::string* error) {
  sqlite3* db = nullptr;
  // FULLMUTEX serialises single calls on the connection inside SQLite; the store's own mutex is
  // what keeps whole transactions from interleaving.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    *error = "cannot open database " + path + ": " +
             (db != nullptr ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return nullptr;
  }
  // BEGIN IMMEDIATE and writes wait up to a second for another connection's lock before failing
  // with SQLITE_BUSY, which Transient treats as retryable.
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  sqlite3_extended_result_codes(db, 1);
  // WAL lets readers (an inspecting shell, /inspect) go on while a report is written; FULL
  // makes a commit durable before the client is told its report id.
  const bool in_memory = path == ":memory:";
  if ((!in_memory && sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL",
                                  nullptr, nullptr, nullptr) != SQLITE_OK) ||
      !Migrate(db, path, error)) {
    if (error->empty()) *error = Message(db, "cannot set up database " + path);
    sqlite3_close(db);
    return nullptr;
  }
  // 0 means no cap. With a cap, writes fail with SQLITE_FULL once the file reaches it, which the
  // full-disk test relies on.
  if (settings.sqlite_max_pages != 0) {
    const std::string limit =
        "PRAGMA max_page_count = " + std::to_string(settings.sqlite_max_pages);
    sqlite3_exec(db, limit.c_str(), nullptr, nullptr, nullptr);
  }
  std::unique_ptr<SqliteStore> store(new SqliteStore(db, settings));
  // Rows past the retention are removed at start-up, not an hour later; this also restamps
  // last_prune_.
  store->PruneNow();
  return store;
}

SqliteStore::SqliteStore(sqlite3* db, const StoreSettings& settings)
    : settings_(settings),
      health_(settings.events),
      db_(db),
      last_prune_(std::chrono::steady_clock::now()) {}

// Takes the mutex so the connection closes only after any call in progress on another thread has
// finished.
SqliteStore::~SqliteStore() {
  MutexLock lock(&mutex_);
  sqlite3_close(db_);
}

// Common error path of every write step. The extended code and message are read first because
// ROLLBACK replaces them, and the rollback undoes any open transaction so no half-written report
// stays. Only transient codes mark the store down and ask for a retry; any other code gives up and
// leaves health as it was.
Attempt SqliteStore::Failed(const char* what, std::string* error) {
  const int code = sqlite3_extended_errcode(db_);
  *error = Message(db_, what);
  sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  if (!Transient(code)) return Attempt::kGiveUp;
  health_.Down(*error);
  return Attempt::kRetry;
}

Attempt SqliteStore::TryAddReport(const NewReport& report, ReportIds* ids, std::string* error) {
  MutexLock lock(&mutex_);
  // IMMEDIATE takes the write lock up front, so the insert and the test_id update cannot
  // interleave with another writer's transaction.
  if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return Failed("begin report", error);
  }
  Statement insert(db_,
                   "INSERT INTO reports (received_ms, server, client, uid, plugin, sid, test_id,"
                   " body) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
  if (!insert.ok()) return Failed("prepare report insert", error);
  insert.Bind(1, WallClockMs());
  insert.BindText(2, settings_.server_name);
  insert.BindText(3, report.client);
  insert.BindText(4, report.uid);
  insert.BindText(5, report.plugin);
  insert.BindText(6, report.sid);
  insert.Bind(7, report.test_id);
  insert.BindBlob(8, report.body);
  if (sqlite3_step(insert.get()) != SQLITE_DONE) return Failed("store report", error);
  const int64_t id = sqlite3_last_insert_rowid(db_);
  // test_id 0 means the report starts a new test named by its own id. The first report in an empty
  // file gets id 1 and test_id 1; a later report sent with test_id 1 joins that test.
  if (report.test_id == 0) {
    Statement update(db_, "UPDATE reports SET test_id = id WHERE id = ?");
    if (!update.ok()) return Failed("set test id", error);
    update.Bind(1, id);
    if (sqlite3_step(update.get()) != SQLITE_DONE) return Failed("set test id", error);
  }
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return Failed("commit report", error);
  }
  // ids are filled only after COMMIT succeeds, so a caller never sees the ids of a rolled-back
  // row.
  ids->report_id = id;
  ids->test_id = report.test_id != 0 ? report.test_id : id;
  health_.Up();
  // Pruning runs after the commit and under the same lock, so its outcome cannot touch the stored
  // report; log writes never trigger it.
  PruneIfDue();
  return Attempt::kDone;
}

// RetryWithBackoff, given settings_.retry_ms, repeats TryAddReport and returns its last Attempt.
// kDone maps to kStored, a final kRetry to kUnavailable and kGiveUp to kFailed, and the timer
// records the duration and outcome.
StoreResult SqliteStore::AddReport(const NewReport& report, ReportIds* ids, std::string* error) {
  StoreHealth::Timer timer(health_, StoreOperation::kAddReport);
  const Attempt last =
      RetryWithBackoff(settings_.retry_ms, [&] { return TryAddReport(report, ids, error); });
  timer.Done(last == Attempt::kDone);
  if (last == Attempt::kDone) return StoreResult::kStored;
  return last == Attempt::kRetry ? StoreResult::kUnavailable : StoreResult::kFailed;
}

Attempt SqliteStore::TryAddLogMessage(const std::string& client, const std::string& message,
                                      std::string* error) {
  MutexLock lock(&mutex_);
  // A single INSERT in autocommit mode is its own transaction, so no BEGIN is needed here.
  Statement insert(db_,
                   "INSERT INTO log_messages (received_ms, server, client, message)"
                   " VALUES (?, ?, ?, ?)");
  if (!insert.ok()) return Failed("prepare log insert", error);
  insert.Bind(1, WallClockMs());
  insert.BindText(2, settings_.server_name);
  insert.BindText(3, client);
  insert.BindBlob(4, message);
  if (sqlite3_step(insert.get()) != SQLITE_DONE) return Failed("store log message", error);
  health_.Up();
  return Attempt::kDone;
}

StoreResult SqliteStore::AddLogMessage(const std::string& client, const std::string& message,
                                       std::string* error) {
  StoreHealth::Timer timer(health_, StoreOperation::kAddLogMessage);
  const Attempt last = RetryWithBackoff(settings_.retry_ms,
                                        [&] { return TryAddLogMessage(client, message, error); });
  timer.Done(last == Attempt::kDone);
  if (last == Attempt::kDone) return StoreResult::kStored;
  return last == Attempt::kRetry ? StoreResult::kUnavailable : StoreResult::kFailed;
}

// Pages by id: it returns rows with an id above after_id, oldest first, at most limit of them. For
// example, after_id 2 with limit 10 returns ids 3 to 12 if they exist. A failed prepare returns an
// empty list and records a failed read.
std::vector<StoredReport> SqliteStore::Reports(const ReportQuery& q) const {
  StoreHealth::Timer timer(health_, StoreOperation::kRead);
  MutexLock lock(&mutex_);
  std::vector<StoredReport> reports;
  Statement query(db_,
                  "SELECT id, received_ms, server, client, uid, plugin, sid, test_id, body"
                  " FROM reports WHERE id > ? AND (? = 0 OR test_id = ?) ORDER BY id LIMIT ?");
  if (!query.ok()) {
    timer.Done(false);
    return reports;
  }
  query.Bind(1, q.after_id);
  // The same test_id fills both placeholders; when it is 0 the first one makes the filter match
  // every test.
  query.Bind(2, q.test_id);
  query.Bind(3, q.test_id);
  query.Bind(4, static_cast<int64_t>(q.limit));
  while (sqlite3_step(query.get()) == SQLITE_ROW) {
    StoredReport report;
    report.id = query.Integer(0);
    report.received_ms = query.Integer(1);
    report.server = query.Column(2);
    report.client = query.Column(3);
    report.uid = query.Column(4);
    report.plugin = query.Column(5);
    report.sid = query.Column(6);
    report.test_id = query.Integer(7);
    report.body = query.Column(8);
    reports.push_back(std::move(report));
  }
  timer.Done(true);
  return reports;
}

// The same id paging as Reports, without a test filter.
std::vector<StoredLogMessage> SqliteStore::LogMessages(int64_t after_id, size_t limit) const {
  StoreHealth::Timer timer(health_, StoreOperation::kRead);
  MutexLock lock(&mutex_);
  std::vector<StoredLogMessage> messages;
  Statement query(db_,
                  "SELECT id, received_ms, server, client, message FROM log_messages"
                  " WHERE id > ? ORDER BY id LIMIT ?");
  if (!query.ok()) {
    timer.Done(false);
    return messages;
  }
  query.Bind(1, after_id);
  query.Bind(2, static_cast<int64_t>(limit));
  while (sqlite3_step(query.get()) == SQLITE_ROW) {
    StoredLogMessage message;
    message.id = query.Integer(0);
    message.received_ms = query.Integer(1);
    message.server = query.Column(2);
    message.client = query.Column(3);
    message.message = query.Column(4);
    messages.push_back(std::move(message));
  }
  timer.Done(true);
  return messages;
}

// The public entry point takes the lock itself; PruneIfDue and PruneLocked expect the caller to
// hold it.
int64_t SqliteStore::PruneNow() {
  MutexLock lock(&mutex_);
  return PruneLocked();
}

void SqliteStore::PruneIfDue() {
  // steady_clock, so a change of the wall clock neither skips a prune nor repeats one.
  const auto now = std::chrono::steady_clock::now();
  if (now - last_prune_ < kPruneEvery) return;
  PruneLocked();
}

int64_t SqliteStore::PruneLocked() {
  // Stamped before any check, so a disabled retention or a failed delete still waits kPruneEvery
  // before the next try.
  last_prune_ = std::chrono::steady_clock::now();
  // A retention of 0 days keeps rows forever.
  if (settings_.retention_days == 0) return 0;
  // With a retention of 2 at wall time T, rows received before T minus 172800000 ms are deleted.
  const int64_t oldest = RetentionCutoffMs(settings_.retention_days);
  int64_t deleted = 0;
  for (const char* sql : {"DELETE FROM reports WHERE received_ms < ?",
                          "DELETE FROM log_messages WHERE received_ms < ?"}) {
    Statement remove(db_, sql);
    // A statement that cannot be prepared is skipped so the other table is still pruned.
    if (!remove.ok()) continue;
    remove.Bind(1, oldest);
    // A prune that fails (a full disk) is tried again at the next one; nothing depends on it.
    if (sqlite3_step(remove.get()) == SQLITE_DONE && deleted == 0) deleted = sqlite3_changes(db_);
  }
  return deleted;
}

}  // namespace zorvi::testserver
