/*
 * Turns a store location into a backend and a target. PostgreSQL URIs go through libpq's parser
 * plus a port check; anything else is a SQLite path with an optional sqlite: prefix.
 * LocationForDisplay masks passwords so error text can quote a URI.
 */
#include "testserver/store/store_location.h"

#include <libpq-fe.h>

#include <string_view>

#include "base/decimal.h"

namespace zorvi::testserver {
namespace {

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool IsPostgresUri(std::string_view text) {
  return StartsWith(text, "postgresql://") || StartsWith(text, "postgres://");
}

}  // namespace

bool ParseStoreLocation(const std::string& text, StoreLocation* location, std::string* error) {
  if (text.empty()) {
    *error = "the store location is empty";
    return false;
  }
  if (IsPostgresUri(text)) {
    char* message = nullptr;
    PQconninfoOption* options = PQconninfoParse(text.c_str(), &message);
    if (options == nullptr) {
      // Trailing newlines and spaces are trimmed from libpq's message before it is quoted.
      std::string why = message != nullptr ? message : "out of memory";
      PQfreemem(message);
      while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
      *error = "malformed PostgreSQL URI " + LocationForDisplay(text) + ": " + why;
      return false;
    }
    // libpq reads the port only when it connects; a port that is no number is as malformed.
    std::string bad_port;
    // A port value can list ports separated by commas. Empty pieces are skipped and the first bad
    // piece ends the scan: "5432,abc" reports abc.
    for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
      if (std::string_view(o->keyword) != "port" || o->val == nullptr) continue;
      std::string_view ports = o->val;
      while (bad_port.empty()) {
        const size_t comma = ports.find(',');
        const std::string_view one = ports.substr(0, comma);
        if (!one.empty() && !ParseDecimalIn<uint16_t>(one, 1, 65535, kDigitsOnly)) {
          bad_port = std::string(one);
        }
        if (comma == std::string_view::npos) break;
        ports.remove_prefix(comma + 1);
      }
    }
    PQconninfoFree(options);
    if (!bad_port.empty()) {
      *error = "malformed PostgreSQL URI " + LocationForDisplay(text) + ": port " + bad_port +
               " is not a number from 1 to 65535";
      return false;
    }
    location->backend = StoreBackend::kPostgres;
    location->target = text;
    return true;
  }
  // "sqlite:" is 7 characters, so "sqlite:/data/r.db" gives "/data/r.db"; a bare path is used as
  // it is.
  std::string path = StartsWith(text, "sqlite:") ? text.substr(7) : text;
  if (path.empty()) {
    *error = "sqlite: needs a file path";
    return false;
  }
  if (path.find("://") != std::string::npos) {
    // A URI of a database this server does not speak would otherwise become a file name.
    *error = "not a store this server knows (postgresql://, sqlite:PATH or a path): " + text;
    return false;
  }
  location->backend = StoreBackend::kSqlite;
  location->target = std::move(path);
  return true;
}

std::string LocationForDisplay(const std::string& text) {
  if (!IsPostgresUri(text)) return text;
  std::string shown = text;
  const size_t scheme_end = shown.find("://") + 3;
  const size_t authority_end = shown.find_first_of("/?", scheme_end);
  const size_t at = shown.rfind('@', authority_end);
  if (at != std::string::npos && at >= scheme_end) {
    const size_t colon = shown.find(':', scheme_end);
    if (colon != std::string::npos && colon < at) shown.replace(colon + 1, at - colon - 1, "***");
  }
  // Only keys that start the query or follow '&' are masked, so "mypassword=" is left alone, while
  // "?sslmode=require&password=x" becomes "?sslmode=require&password=***".
  for (size_t key = shown.find("password="); key != std::string::npos;
       key = shown.find("password=", key + 1)) {
    if (key > 0 && shown[key - 1] != '?' && shown[key - 1] != '&') continue;
    const size_t value = key + 9;
    const size_t end = shown.find('&', value);
    shown.replace(value, (end == std::string::npos ? shown.size() : end) - value, "***");
  }
  return shown;
}

}  // namespace zorvi::testserver
