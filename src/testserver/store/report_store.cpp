#include "testserver/store/report_store.h"

#include <sqlite3.h>

#include <chrono>

namespace zorvi::testserver {
namespace {

constexpr const char* kSchema =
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
    " message BLOB NOT NULL);";

// How long a write waits for another process (an inspecting sqlite3 shell) to let go.
constexpr int kBusyTimeoutMs = 5000;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  sqlite3_stmt* get() const { return stmt_; }
  void Bind(int index, int64_t value) { sqlite3_bind_int64(stmt_, index, value); }
  void BindText(int index, const std::string& text) {
    sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
  }
  void BindBlob(int index, const std::string& bytes) {
    sqlite3_bind_blob(stmt_, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC);
  }
  std::string Column(int index) const {
    const void* data = sqlite3_column_blob(stmt_, index);
    int size = sqlite3_column_bytes(stmt_, index);
    return data == nullptr ? std::string()
                           : std::string(static_cast<const char*>(data), static_cast<size_t>(size));
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

std::string Message(sqlite3* db, const char* what) {
  return std::string(what) + ": " + sqlite3_errmsg(db);
}

}  // namespace

std::unique_ptr<ReportStore> ReportStore::Open(const std::string& path, std::string* error) {
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    *error = "cannot open database " + path + ": " +
             (db != nullptr ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  if (sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
    *error = Message(db, ("cannot set up database " + path).c_str());
    sqlite3_close(db);
    return nullptr;
  }
  return std::unique_ptr<ReportStore>(new ReportStore(db));
}

ReportStore::~ReportStore() {
  sqlite3_close(db_);
}

bool ReportStore::AddReport(const NewReport& report, ReportIds* ids, std::string* error) {
  MutexLock lock(&mutex_);
  sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
  Statement insert(db_,
                   "INSERT INTO reports (received_ms, client, uid, plugin, sid, test_id, body)"
                   " VALUES (?, ?, ?, ?, ?, ?, ?)");
  if (!insert.ok()) {
    *error = Message(db_, "prepare report insert");
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
  }
  insert.Bind(1, NowMs());
  insert.BindText(2, report.client);
  insert.BindText(3, report.uid);
  insert.BindText(4, report.plugin);
  insert.BindText(5, report.sid);
  insert.Bind(6, report.test_id);
  insert.BindBlob(7, report.body);
  if (sqlite3_step(insert.get()) != SQLITE_DONE) {
    *error = Message(db_, "store report");
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
  }
  ids->report_id = sqlite3_last_insert_rowid(db_);
  ids->test_id = report.test_id;
  if (report.test_id == 0) {
    Statement update(db_, "UPDATE reports SET test_id = id WHERE id = ?");
    if (update.ok()) update.Bind(1, ids->report_id);
    if (!update.ok() || sqlite3_step(update.get()) != SQLITE_DONE) {
      *error = Message(db_, "set test id");
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      return false;
    }
    ids->test_id = ids->report_id;
  }
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    *error = Message(db_, "commit report");
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
  }
  return true;
}

bool ReportStore::AddLogMessage(const std::string& client, const std::string& message,
                                std::string* error) {
  MutexLock lock(&mutex_);
  Statement insert(db_, "INSERT INTO log_messages (received_ms, client, message) VALUES (?, ?, ?)");
  if (!insert.ok()) {
    *error = Message(db_, "prepare log insert");
    return false;
  }
  insert.Bind(1, NowMs());
  insert.BindText(2, client);
  insert.BindBlob(3, message);
  if (sqlite3_step(insert.get()) != SQLITE_DONE) {
    *error = Message(db_, "store log message");
    return false;
  }
  return true;
}

std::vector<StoredReport> ReportStore::Reports(int64_t after_id, size_t limit) const {
  MutexLock lock(&mutex_);
  std::vector<StoredReport> reports;
  Statement query(db_,
                  "SELECT id, received_ms, client, uid, plugin, sid, test_id, body FROM reports"
                  " WHERE id > ? ORDER BY id LIMIT ?");
  if (!query.ok()) return reports;
  query.Bind(1, after_id);
  query.Bind(2, static_cast<int64_t>(limit));
  while (sqlite3_step(query.get()) == SQLITE_ROW) {
    StoredReport report;
    report.id = sqlite3_column_int64(query.get(), 0);
    report.received_ms = sqlite3_column_int64(query.get(), 1);
    report.client = query.Column(2);
    report.uid = query.Column(3);
    report.plugin = query.Column(4);
    report.sid = query.Column(5);
    report.test_id = sqlite3_column_int64(query.get(), 6);
    report.body = query.Column(7);
    reports.push_back(std::move(report));
  }
  return reports;
}

std::vector<StoredLogMessage> ReportStore::LogMessages(int64_t after_id, size_t limit) const {
  MutexLock lock(&mutex_);
  std::vector<StoredLogMessage> messages;
  Statement query(db_,
                  "SELECT id, received_ms, client, message FROM log_messages"
                  " WHERE id > ? ORDER BY id LIMIT ?");
  if (!query.ok()) return messages;
  query.Bind(1, after_id);
  query.Bind(2, static_cast<int64_t>(limit));
  while (sqlite3_step(query.get()) == SQLITE_ROW) {
    StoredLogMessage message;
    message.id = sqlite3_column_int64(query.get(), 0);
    message.received_ms = sqlite3_column_int64(query.get(), 1);
    message.client = query.Column(2);
    message.message = query.Column(3);
    messages.push_back(std::move(message));
  }
  return messages;
}

}  // namespace zorvi::testserver
