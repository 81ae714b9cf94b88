// ServerConfig: one test server as the engine knows it — where it is, its version, its
// services' ports and limits, the client address it sees, its test password.
//
// MakeServerConfig parses a server text ("host" or "host:port"; an empty text or "-" names no
// host, and every request to such a record fails) and resolves the host; it makes no request.
// GetServerConfig (server_config_cache.h) fills in the rest from the server.
//
// Ownership: a ServerConfig is a plain value that owns its texts; every test context keeps its
// own copy. MakeServerConfig and CopyServerConfig hand out heap records owned by the caller.
// Thread safety: a record belongs to one thread at a time; the last client address is a
// process-wide atomic any thread may read.
// Failure: an unresolvable host leaves the address 0 (logged by the socket layer).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace zorvi::engine {

inline constexpr int kDefaultVoipMaxPps = 10000;
inline constexpr size_t kTestPasswordMax = 40;

// Bit numbers of the names in the server's "plugins=" list.
enum class ServerPlugin : int {
  kDnsns = 0,
  kError = 1,
  kFtp = 2,
  kCapacity = 3,
  kFirewall = 4,
  kHispeed = 5,
  kIptv = 6,
  kPlc = 7,
  kRoute = 8,
  kSpeed = 9,
  kVideo = 10,
  kVoip = 11,
  kPing = 12,
  kPort = 13,
  kAct = 14,
  kRouter = 15,
  kSip = 16,
  kSnmp = 17,
  kWeb = 18,
};

struct ServerConfig {
  uint32_t address = 0;  // host order; 0 when unresolved
  uint16_t port = 80;
  int32_t named = 0;  // made from a server text
  std::string host;   // as given; empty when the text named no host
  int16_t version_major = 0;
  int16_t version_minor = 0;
  char version_letter = ' ';
  uint32_t acm_version = 0;
  uint32_t client_address = 0;  // host order, as the server sees the client
  uint32_t plugins = 0;         // ServerPlugin bits
  uint16_t download_port = 0;
  uint16_t upload_port = 0;
  uint16_t voip_upload_port = 0;
  uint16_t voip_port = 0;
  int32_t voip_max_pps = kDefaultVoipMaxPps;
  uint16_t sip_port = 0;
  uint16_t capacity_port = 0;
  uint16_t video_port = 0;
  int32_t capacity_max_bandwidth = 0;
  int32_t capacity_max_pps = 0;
  int32_t capacity_max_transfer = 0;
  // "xfer": bytes one speed session may move. 64-bit: a loopback or multi-gigabit link moves
  // more than 2 GB in a few seconds.
  int64_t transfer_limit = 0;
  std::string test_password;  // at most kTestPasswordMax characters
  uint32_t cached_at = 0;     // cache entries only

  bool HasPlugin(ServerPlugin p) const { return (plugins >> static_cast<int>(p) & 1u) != 0; }
};

using ServerConfigPtr = std::unique_ptr<ServerConfig>;

// Leading blanks are skipped; the host ends at the first ':' and the decimal number after it
// is the port (missing, below 1 or above 65535: 80). Resolves the host with ResolveHostAddress.
ServerConfigPtr MakeServerConfig(const char* server_text);
ServerConfigPtr CopyServerConfig(const ServerConfig& config);
void FreeServerConfig(ServerConfigPtr config);

// Resolves the host again: that address, or the stored one when the name does not resolve.
uint32_t GetServerAddress(const ServerConfig& config);

// The client address (host order) that a server's configuration last reported; 0 before any.
uint32_t GetLastClientAddress();
void SetLastClientAddress(uint32_t host_order);

}  // namespace zorvi::engine
