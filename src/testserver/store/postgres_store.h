// The report store in a PostgreSQL database that every server of a fleet may share.
//
// Report ids come from one database sequence (plimsek_ids, 32-bit, since the agent reads its
// ids as 32-bit numbers), so they are unique across every server of the database, and a test
// id handed out by one server groups the reports that reach another. Every row carries the
// server's name. The schema is created and migrated by the first server that connects (under
// an advisory lock, so that servers starting together do not race) and versioned in
// plimsek_schema.
//
// A write is acknowledged only after PostgreSQL confirmed its commit. The id is drawn before
// the row is written; when the connection breaks while the write is in flight (so that the
// commit may or may not have happened), the next try asks whether the row with that id is
// there before writing it again, so a report is stored once. While the database is away every
// write retries with back-off (StoreSettings::retry_ms) and then answers kUnavailable; a
// monitor thread keeps trying to reach it and checks it every couple of seconds, so that
// available() turns false without traffic and true again once it answers. A database that is
// unreachable when the server starts is no start failure: the store opens unavailable, says
// why, and connects as soon as it can.
//
// Network texts (plugin, sid) are written as valid UTF-8 (anything else becomes U+FFFD, a NUL
// too), since PostgreSQL's text cannot hold other bytes; the body and log messages are bytea,
// byte for byte.
//
// Ownership: owns its connection and its monitor thread (joined by the destructor). Thread
// safety: any thread; one mutex serialises use of the connection. Failure: Open answers null
// only for a URI libpq cannot use.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/thread_annotations.h"
#include "testserver/store/report_store.h"
#include "testserver/store/store_health.h"
#include "testserver/store/store_retry.h"

struct pg_conn;

namespace zorvi::testserver {

inline constexpr int kPostgresSchemaVersion = 1;

class PostgresStore final : public ReportStore {
 public:
  static std::unique_ptr<PostgresStore> Open(const std::string& uri, const StoreSettings& settings,
                                             std::string* error);
  ~PostgresStore() override;
  PostgresStore(const PostgresStore&) = delete;
  PostgresStore& operator=(const PostgresStore&) = delete;

  StoreResult AddReport(const NewReport& report, ReportIds* ids, std::string* error) override;
  StoreResult AddLogMessage(const std::string& client, const std::string& message,
                            std::string* error) override;
  std::vector<StoredReport> Reports(const ReportQuery& query) const override;
  using ReportStore::Reports;
  std::vector<StoredLogMessage> LogMessages(int64_t after_id, size_t limit) const override;

  bool available() const override { return health_.available(); }
  std::string unavailable_reason() const override { return health_.reason(); }
  const char* backend() const override { return "postgresql"; }

 private:
  PostgresStore(std::string uri, const StoreSettings& settings);

  // Connects (and sets up the schema) when there is no good connection. False with words.
  bool EnsureConnected(std::string* error) const REQUIRES(mutex_);
  bool SetUpSchema(std::string* error) const REQUIRES(mutex_);
  void Disconnect() const REQUIRES(mutex_);
  // After a failed statement: whether a later try may succeed; takes the store down if so.
  Attempt Classify(const std::string& what, const char* sqlstate, std::string* error) const
      REQUIRES(mutex_);
  void PruneIfDue() REQUIRES(mutex_);
  void Monitor();

  const std::string uri_;
  const StoreSettings settings_;
  mutable StoreHealth health_;
  mutable Mutex mutex_;
  mutable pg_conn* conn_ GUARDED_BY(mutex_) = nullptr;
  std::chrono::steady_clock::time_point last_prune_ GUARDED_BY(mutex_);
  bool pruned_once_ GUARDED_BY(mutex_) = false;

  Mutex stop_mutex_;
  CondVar stop_cv_;
  bool stopping_ GUARDED_BY(stop_mutex_) = false;
  std::thread monitor_;
};

// The text as PostgreSQL's text type can hold it: valid UTF-8 without NUL, anything else
// replaced by U+FFFD.
std::string PostgresText(std::string_view bytes);

}  // namespace zorvi::testserver
