// What a --store value names:
//   postgresql://... or postgres://...   a PostgreSQL database (a libpq connection URI)
//   sqlite:PATH                          a SQLite file
//   :memory:                             a SQLite store that lives as long as the server
//   anything else                        a SQLite file path
// A PostgreSQL URI is checked by libpq's own parser without connecting, so that a malformed
// one is a bad command line and an unreachable database is not.
//
// Thread safety: pure, any thread. Failure: ParseStoreLocation answers false with words.
#pragma once

#include <string>

namespace zorvi::testserver {

enum class StoreBackend { kSqlite, kPostgres };

struct StoreLocation {
  StoreBackend backend = StoreBackend::kSqlite;
  std::string target;  // the SQLite path or the PostgreSQL URI
};

bool ParseStoreLocation(const std::string& text, StoreLocation* location, std::string* error);

// The location for logs and /readyz: a PostgreSQL URI without its password.
std::string LocationForDisplay(const std::string& text);

}  // namespace zorvi::testserver
