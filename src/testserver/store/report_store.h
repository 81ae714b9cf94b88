// Durable record of what agents sent: report posts and log uploads, kept in SQLite (a file, or
// ":memory:" for a store that lives as long as the server).
//
// A report gets the next report id. Its test id is the one the report already carried, or,
// for the first report of a test, its own report id; so later reports of the same test that
// carry it are grouped under it.
//
// Ownership: the store owns its database connection. Thread safety: every method may be
// called from any thread; one mutex serialises them. Failure: Open answers null with words;
// the Add methods answer false with words; the readers answer what they could read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/thread_annotations.h"

struct sqlite3;

namespace zorvi::testserver {

struct NewReport {
  std::string client;  // dotted address the post came from
  std::string uid;     // the client's uid cookie, empty when none
  std::string plugin;
  std::string sid;
  int64_t test_id = 0;  // 0: the report starts a new test
  std::string body;
};

struct StoredReport {
  int64_t id = 0;
  int64_t received_ms = 0;  // milliseconds since 1970, UTC
  std::string client;
  std::string uid;
  std::string plugin;
  std::string sid;
  int64_t test_id = 0;
  std::string body;
};

struct StoredLogMessage {
  int64_t id = 0;
  int64_t received_ms = 0;
  std::string client;
  std::string message;
};

struct ReportIds {
  int64_t report_id = 0;
  int64_t test_id = 0;
};

class ReportStore {
 public:
  static std::unique_ptr<ReportStore> Open(const std::string& path, std::string* error);
  ~ReportStore();
  ReportStore(const ReportStore&) = delete;
  ReportStore& operator=(const ReportStore&) = delete;

  bool AddReport(const NewReport& report, ReportIds* ids, std::string* error);
  bool AddLogMessage(const std::string& client, const std::string& message, std::string* error);

  // Entries with an id above after_id, oldest first, at most limit of them.
  std::vector<StoredReport> Reports(int64_t after_id = 0, size_t limit = 1000) const;
  std::vector<StoredLogMessage> LogMessages(int64_t after_id = 0, size_t limit = 1000) const;

 private:
  explicit ReportStore(sqlite3* db) : db_(db) {}

  mutable Mutex mutex_;
  sqlite3* const db_ GUARDED_BY(mutex_);  // the connection is used by one thread at a time
};

}  // namespace zorvi::testserver
