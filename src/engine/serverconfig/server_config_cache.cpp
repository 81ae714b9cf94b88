/*
 * Fetches a server's configuration over HTTP and caches each success process-wide for
 * kServerConfigCacheMs. GetServerConfig first calls LookUp, which walks a newest-first list under
 * the mutex, erasing expired entries and copying the first live host-and-port match into the
 * caller's record. Otherwise it makes three requests in order, each callback parsing its body
 * straight into the record, and on success it stamps cached_at and pushes a copy to the front.
 */
#include "engine/serverconfig/server_config_cache.h"

#include <list>
#include <string>
#include <utility>

#include "base/thread_annotations.h"
#include "engine/net/http_client.h"
#include "engine/net/socket.h"
#include "engine/serverconfig/server_config_parser.h"
#include "platform/clock.h"

namespace zorvi::engine {
namespace {

struct Cache {
  Mutex mutex;
  std::list<ServerConfig> entries GUARDED_BY(mutex);  // newest first
};

Cache& TheCache() {
  static Cache* cache = new Cache();  // never destroyed: worker threads may outlive main
  return *cache;
}

// Walks the whole cache, dropping expired entries; copies the newest live match over config.
bool LookUp(ServerConfig* config) {
  const uint32_t now = platform::TimeGetTime();
  Cache& cache = TheCache();
  MutexLock lock(&cache.mutex);
  bool found = false;
  for (auto it = cache.entries.begin(); it != cache.entries.end();) {
    // Unsigned subtraction keeps the age right across the wrap of the millisecond counter; an
    // entry exactly kServerConfigCacheMs old is already dropped.
    if (now - it->cached_at >= kServerConfigCacheMs) {
      it = cache.entries.erase(it);
      continue;
    }
    // Only the first match is taken, which is the newest because Insert pushes to the front; the
    // loop still runs on to erase expired entries behind it.
    if (!found && it->host == config->host && it->port == config->port) {
      std::string host = std::move(config->host);
      const uint32_t address = config->address;
      const int32_t named = config->named;
      *config = *it;
      config->host = std::move(host);
      config->address = address;
      config->named = named;
      found = true;
    }
    ++it;
  }
  return found;
}

void Insert(const ServerConfig& config) {
  Cache& cache = TheCache();
  MutexLock lock(&cache.mutex);
  cache.entries.push_front(config);
}

}  // namespace

bool GetServerConfig(ServerConfig* config) {
  if (config == nullptr) return false;
  if (LookUp(config)) return true;

  // host points into config->host, and none of the callbacks write host, so the pointer stays
  // valid across all three requests.
  const char* host = config->host.c_str();
  const int port = config->port;
  int status = HttpGetPort(
      host, port, kConfigPath,
      [config](const char* data, int length, void*, HttpResponse*) {
        ParseServerConfigBody(std::string_view(data, length), config);
        return 0;
      },
      nullptr);
  if (status != 200) {
    LogHttpResult("Failed to get server config.", status);
    return false;
  }
  int password_status = HttpGetPort(
      host, port, kPasswordPath,
      [config](const char* data, int length, void*, HttpResponse*) {
        std::string_view body(data, static_cast<size_t>(length));
        config->test_password = std::string(body.substr(0, kTestPasswordMax));
        return 0;
      },
      nullptr);
  // Reset first, so a missing or unparsable acmver line leaves 0 rather than an earlier value;
  // this request's status is never checked.
  config->acm_version = 0;
  HttpGetPort(
      host, port, kAcmPath,
      [config](const char* data, int length, void*, HttpResponse*) {
        ParseAcmBody(std::string_view(data, static_cast<size_t>(length)), config);
        return 0;
      },
      nullptr);
  // The password status is checked only after the capabilities request, so all three requests are
  // made even when the password fails.
  if (password_status != 200) {
    LogHttpResult("Failed to get server config.", password_status);
    return false;
  }
  // The address and cached_at are set only on success, and cached_at is taken after the requests,
  // so the entry's age counts from the end of the fetch.
  config->address = ResolveHostAddress(host);
  config->cached_at = platform::TimeGetTime();
  Insert(*config);
  return true;
}

void ClearServerConfigCache() {
  Cache& cache = TheCache();
  MutexLock lock(&cache.mutex);
  cache.entries.clear();
}

size_t ServerConfigCacheSize() {
  Cache& cache = TheCache();
  MutexLock lock(&cache.mutex);
  return cache.entries.size();
}

}  // namespace zorvi::engine
