// Fetching a test server's configuration, with a process-wide cache that spares repeated
// requests for 60 seconds.
//
// GetServerConfig first looks in the cache (same host text, exactly, and port; entries 60 s old
// or older are dropped on the way). Without a cached entry it asks the server, on the calling
// thread: "plimsek/PlimsekServer/pkz" (the configuration), "/plimsek/PlimsekServer/rtapass" (the
// test password, at most 40 characters kept) and "plimsek/PlimsekServer/acmcaps" (whose status
// does not matter). The configuration and the password must both be answered 200, else
// "Failed to get server config." is logged through LogHttpResult and the call fails. On success
// the host is resolved again and a copy goes to the front of the cache.
//
// Ownership: the cache owns its copies; the record passed in stays the caller's (it keeps its
// own host text, address and named flag when filled from the cache).
// Thread safety: any thread. One mutex guards the cache; it is never held during a request, so
// two threads may fetch the same server at once and both add an entry (the newer sits first).
// Failure: false, with the log line above; the record may then hold part of an answer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/serverconfig/server_config.h"

namespace zorvi::engine {

inline constexpr uint32_t kServerConfigCacheMs = 60000;

inline constexpr const char* kConfigPath = "plimsek/PlimsekServer/pkz";
inline constexpr const char* kPasswordPath = "/plimsek/PlimsekServer/rtapass";
inline constexpr const char* kAcmPath = "plimsek/PlimsekServer/acmcaps";

// True when the configuration is present, from the cache or freshly fetched.
bool GetServerConfig(ServerConfig* config);

// For tests: empties the cache / counts its entries.
void ClearServerConfigCache();
size_t ServerConfigCacheSize();

}  // namespace zorvi::engine
