/*
 * Keeps one value per host in a mutex-guarded list. Store first drops stale entries, then replaces
 * a host's value or adds the host. Lookup refreshes a host's time whether or not it returns a
 * value.
 */
#include "engine/net/cookie_jar.h"

#include "platform/clock.h"

namespace zorvi::engine {

void CookieJar::Store(std::string_view host, std::string_view value) {
  const uint32_t now = platform::TimeGetTime();
  MutexLock lock(&mutex_);
  // The unsigned difference keeps expiry right across the wrap of the millisecond counter.
  entries_.remove_if([now](const Entry& e) { return now - e.last_used >= kCookieLifetimeMs; });
  // A replaced entry keeps its place in the list; only new hosts go to the front.
  for (Entry& e : entries_) {
    if (e.host == host) {
      e.value = std::string(value);
      e.last_used = now;
      return;
    }
  }
  entries_.push_front(Entry{std::string(host), std::string(value), now});
}

std::optional<std::string> CookieJar::Lookup(std::string_view host) {
  const uint32_t now = platform::TimeGetTime();
  MutexLock lock(&mutex_);
  for (Entry& e : entries_) {
    if (e.host == host) {
      // An empty value still counts as used and is refreshed, yet nothing is returned for it.
      e.last_used = now;
      if (e.value.empty()) return std::nullopt;
      return e.value;
    }
  }
  // Lookup never removes entries; only Store expires them.
  return std::nullopt;
}

void CookieJar::Clear() {
  MutexLock lock(&mutex_);
  entries_.clear();
}

size_t CookieJar::size() const {
  MutexLock lock(&mutex_);
  return entries_.size();
}

CookieJar& GlobalCookieJar() {
  static CookieJar* jar = new CookieJar();  // never destroyed: worker threads may outlive main
  return *jar;
}

}  // namespace zorvi::engine
