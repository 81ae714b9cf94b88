/*
 * Builds ServerConfig records from a server text and holds the process-wide last client address.
 * MakeServerConfig splits the host from the port at the first ':', resolves the host and marks the
 * record named; GetServerAddress resolves again on each call and falls back to the stored address.
 */
#include "engine/serverconfig/server_config.h"

#include <atomic>
#include <string_view>

#include "base/decimal.h"
#include "engine/net/http_text.h"
#include "engine/net/socket.h"

namespace zorvi::engine {
namespace {

// An atomic, so any thread may read or write it without a lock.
std::atomic<uint32_t> g_last_client_address{0};

}  // namespace

ServerConfigPtr MakeServerConfig(const char* server_text) {
  auto config = std::make_unique<ServerConfig>();
  std::string_view text = SkipBlanks(server_text != nullptr ? server_text : "");
  std::string_view host = text.substr(0, text.find(':'));
  // A lone "-" leaves host empty, the same as an empty text.
  if (host != "-") config->host = std::string(host);
  config->port = 80;
  if (host.size() < text.size()) {
    // A port text that is no number in 1..65535 keeps 80: "h:0" or "h:" give 80, and "h:8080"
    // gives 8080.
    config->port =
        ParseDecimalIn<uint16_t>(text.substr(host.size() + 1), 1, 65535).value_or(config->port);
  }
  config->address = ResolveHostAddress(config->host.c_str());
  config->named = 1;
  return config;
}

ServerConfigPtr CopyServerConfig(const ServerConfig& config) {
  return std::make_unique<ServerConfig>(config);
}

// The record is destroyed when the by-value pointer leaves scope, so the body has nothing to do.
void FreeServerConfig(ServerConfigPtr /*config*/) {}

uint32_t GetServerAddress(const ServerConfig& config) {
  uint32_t address = ResolveHostAddress(config.host.c_str());
  return address != 0 ? address : config.address;
}

uint32_t GetLastClientAddress() {
  return g_last_client_address.load();
}
void SetLastClientAddress(uint32_t host_order) {
  g_last_client_address.store(host_order);
}

}  // namespace zorvi::engine
