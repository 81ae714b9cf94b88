// The per-host "uid" cookie that the test server may set and every later request carries.
//
// One entry per host name (compared exactly, case-sensitively) with its value and the clock of
// its last use. Storing first drops every entry unused for 24 hours or more; looking a host up
// refreshes its entry.
//
// Ownership: the jar owns copies of the texts. GlobalCookieJar() is the process-wide jar that
// the HTTP client uses; tests may build their own.
// Thread safety: every member takes the jar's one mutex; no I/O happens under it.
#pragma once

#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>

#include "base/thread_annotations.h"

namespace zorvi::engine {

inline constexpr uint32_t kCookieLifetimeMs = 86400000;

class CookieJar {
 public:
  CookieJar() = default;
  CookieJar(const CookieJar&) = delete;
  CookieJar& operator=(const CookieJar&) = delete;

  // Replaces the host's value (refreshing its time) or adds a new entry at the front.
  void Store(std::string_view host, std::string_view value);
  // The host's value, when it has a non-empty one; refreshes the entry's last-used time.
  std::optional<std::string> Lookup(std::string_view host);
  void Clear();
  size_t size() const;

 private:
  struct Entry {
    std::string host;
    std::string value;
    uint32_t last_used = 0;
  };

  mutable Mutex mutex_;
  std::list<Entry> entries_ GUARDED_BY(mutex_);
};

CookieJar& GlobalCookieJar();

}  // namespace zorvi::engine
