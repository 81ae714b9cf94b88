// The report store in a SQLite file (or ":memory:"), the single-box default.
//
// The file is in WAL mode with full synchronisation (a report the client was told about
// survives a power cut), carries its schema version (PRAGMA user_version) and is migrated
// forward when it is opened: files from before versions existed open as version 0 and keep
// their rows. A file of a newer version than this server knows is refused. Every write is one
// transaction; a full disk, an I/O error or a lock held too long is retried with back-off and
// then answered kUnavailable with the transaction rolled back, so nothing is half-written.
//
// Ownership: owns its connection. Thread safety: any thread; one mutex serialises the calls.
// Failure: Open answers null with words.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/thread_annotations.h"
#include "testserver/store/report_store.h"
#include "testserver/store/store_health.h"
#include "testserver/store/store_retry.h"

struct sqlite3;

namespace zorvi::testserver {

// The schema version this server writes.
inline constexpr int kSqliteSchemaVersion = 2;

class SqliteStore final : public ReportStore {
 public:
  static std::unique_ptr<SqliteStore> Open(const std::string& path, const StoreSettings& settings,
                                           std::string* error);
  ~SqliteStore() override;
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  StoreResult AddReport(const NewReport& report, ReportIds* ids, std::string* error) override;
  StoreResult AddLogMessage(const std::string& client, const std::string& message,
                            std::string* error) override;
  std::vector<StoredReport> Reports(const ReportQuery& query) const override;
  using ReportStore::Reports;
  std::vector<StoredLogMessage> LogMessages(int64_t after_id, size_t limit) const override;

  bool available() const override { return health_.available(); }
  std::string unavailable_reason() const override { return health_.reason(); }
  const char* backend() const override { return "sqlite"; }

  // Deletes the rows older than the retention now; the number of reports deleted.
  int64_t PruneNow();

 private:
  SqliteStore(sqlite3* db, const StoreSettings& settings);

  // One try of a write inside its own transaction; fills error on failure.
  Attempt TryAddReport(const NewReport& report, ReportIds* ids, std::string* error);
  Attempt TryAddLogMessage(const std::string& client, const std::string& message,
                           std::string* error);
  Attempt Failed(const char* what, std::string* error) REQUIRES(mutex_);
  void PruneIfDue() REQUIRES(mutex_);
  int64_t PruneLocked() REQUIRES(mutex_);

  const StoreSettings settings_;
  mutable StoreHealth health_;
  mutable Mutex mutex_;
  sqlite3* const db_ GUARDED_BY(mutex_);  // the connection is used by one thread at a time
  std::chrono::steady_clock::time_point last_prune_ GUARDED_BY(mutex_);
};

}  // namespace zorvi::testserver
