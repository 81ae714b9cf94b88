// Durable record of what agents sent: report posts and log uploads, behind one interface with
// two backends (store_location.h says which a --store value picks):
//   - SQLite (sqlite_store.h): a file on this machine, or ":memory:"; the single-box default;
//   - PostgreSQL (postgres_store.h): one database that every server of a fleet shares, whose
//     sequence hands out report ids that are unique across all of them.
//
// A report gets the next report id. Its test id (the group of reports of one test) is the one
// the report already carried, or, for the first report of a test, its own report id; later
// reports that carry it are grouped under it, whichever server of the fleet they reach. Every
// row carries the name of the server that stored it.
//
// A write is answered only once it is committed. When the database is away (a lost
// connection, a full disk, a lock held too long), the store retries with back-off for a while
// and then answers kUnavailable, which the caller turns into a refusal the client repeats;
// kFailed is for a write that no retry can help.
//
// Ownership: a store owns its database connection. Thread safety: every method may be called
// from any thread. Failure: OpenReportStore answers null with words for a location that cannot
// be used at all; a PostgreSQL store whose database is unreachable at start opens anyway and
// reports itself unavailable until the database answers (available(), unavailable_reason()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testserver/common/service_events.h"

namespace zorvi::testserver {

struct NewReport {
  std::string client;  // address the post came from (already redacted when asked)
  std::string uid;     // the client's uid cookie, empty when none
  std::string plugin;
  std::string sid;
  int64_t test_id = 0;  // 0: the report starts a new test
  std::string body;
};

struct StoredReport {
  int64_t id = 0;
  int64_t received_ms = 0;  // milliseconds since 1970, UTC
  std::string server;       // the name of the server that stored it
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
  std::string server;
  std::string client;
  std::string message;
};

struct ReportIds {
  int64_t report_id = 0;
  int64_t test_id = 0;
};

enum class StoreResult {
  kStored,
  kUnavailable,  // the database is away: nothing was stored, a later try may succeed
  kFailed,       // refused for good (a statement the database rejects)
};

// Which reports a reader wants: those with an id above after_id, oldest first, at most limit,
// and only those of one test when test_id is not 0.
struct ReportQuery {
  int64_t after_id = 0;
  size_t limit = 1000;
  int64_t test_id = 0;
};

struct StoreSettings {
  std::string location = ":memory:";  // see store_location.h
  std::string server_name;            // written into every row
  // Rows older than this many days go (checked at start and then about once an hour);
  // 0 keeps everything.
  uint32_t retention_days = 0;
  // How long one write keeps retrying while the database is away before it gives up.
  uint32_t retry_ms = 5000;
  // SQLite only, for tests of a full disk: the most pages the file may have (0: no limit).
  uint32_t sqlite_max_pages = 0;
  ServiceEvents* events = nullptr;  // latency, errors, availability; may be null
};

class ReportStore {
 public:
  virtual ~ReportStore() = default;

  virtual StoreResult AddReport(const NewReport& report, ReportIds* ids, std::string* error) = 0;
  virtual StoreResult AddLogMessage(const std::string& client, const std::string& message,
                                    std::string* error) = 0;

  // What could be read; empty when the database is away.
  virtual std::vector<StoredReport> Reports(const ReportQuery& query) const = 0;
  std::vector<StoredReport> Reports(int64_t after_id = 0, size_t limit = 1000) const {
    return Reports(ReportQuery{after_id, limit, 0});
  }
  virtual std::vector<StoredLogMessage> LogMessages(int64_t after_id = 0,
                                                    size_t limit = 1000) const = 0;

  // Whether the last contact with the database succeeded, and if not, why.
  virtual bool available() const = 0;
  virtual std::string unavailable_reason() const = 0;
  // "sqlite" or "postgresql".
  virtual const char* backend() const = 0;
};

// The store the settings name. Null with words when the location is malformed or a SQLite
// file cannot be opened or migrated.
std::unique_ptr<ReportStore> OpenReportStore(const StoreSettings& settings, std::string* error);

}  // namespace zorvi::testserver
