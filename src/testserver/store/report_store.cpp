/*
 * Opens the store that the settings' location names. ParseStoreLocation picks the backend and
 * target, and the matching backend's Open builds it.
 */
#include "testserver/store/report_store.h"

#include "testserver/store/postgres_store.h"
#include "testserver/store/sqlite_store.h"
#include "testserver/store/store_location.h"

namespace zorvi::testserver {

std::unique_ptr<ReportStore> OpenReportStore(const StoreSettings& settings, std::string* error) {
  StoreLocation location;
  // A malformed location gives null, with the parser's words in error.
  if (!ParseStoreLocation(settings.location, &location, error)) return nullptr;
  if (location.backend == StoreBackend::kPostgres) {
    return PostgresStore::Open(location.target, settings, error);
  }
  // Any backend other than PostgreSQL opens as SQLite.
  return SqliteStore::Open(location.target, settings, error);
}

}  // namespace zorvi::testserver
