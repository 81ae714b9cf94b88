// Where the DHCP test's discovery goes: from the DHCP client port 68 to the server port 67 on
// the limited broadcast address, unless a test points it elsewhere.
//
// A DISCOVER reaches every DHCP server on the segment, so tests must never send one outside a
// network namespace they made themselves. Tests that run in the machine's own namespace point
// the discovery at loopback ports with ScopedDhcpEndpoints instead (a fake server on
// 127.0.0.1, any free client port), which also lets them hold the client port to make the bind
// fail without needing privileges.
//
// Thread safety: any thread; the values are read whole under a lock. An override is meant to
// be installed while no DHCP test runs.
#pragma once

#include <cstdint>

namespace zorvi::engine {

inline constexpr uint16_t kDhcpClientPort = 68;
inline constexpr uint16_t kDhcpServerPort = 67;
inline constexpr uint32_t kDhcpBroadcastAddress = 0xFFFFFFFF;  // 255.255.255.255

struct DhcpEndpoints {
  uint16_t client_port = kDhcpClientPort;
  uint32_t server_address = kDhcpBroadcastAddress;  // host order
  uint16_t server_port = kDhcpServerPort;
};

DhcpEndpoints GetDhcpEndpoints();

// Installs endpoints for its lifetime; the previous ones come back after.
class ScopedDhcpEndpoints {
 public:
  explicit ScopedDhcpEndpoints(const DhcpEndpoints& endpoints);
  ~ScopedDhcpEndpoints();
  ScopedDhcpEndpoints(const ScopedDhcpEndpoints&) = delete;
  ScopedDhcpEndpoints& operator=(const ScopedDhcpEndpoints&) = delete;

 private:
  DhcpEndpoints previous_;
};

}  // namespace zorvi::engine
