// IpAddress's conversions, shared by both builds (no system call).
#include "platform/name_lookup.h"

namespace zorvi::platform {

// Splits a host-order value into network-order bytes, most significant first: 0x7F000001 gives
// bytes 127, 0, 0, 1. The remaining twelve bytes stay zero.
IpAddress IpAddress::V4(uint32_t host_order) {
  IpAddress a;
  a.family = Family::kIpv4;
  a.bytes[0] = static_cast<uint8_t>(host_order >> 24);
  a.bytes[1] = static_cast<uint8_t>(host_order >> 16);
  a.bytes[2] = static_cast<uint8_t>(host_order >> 8);
  a.bytes[3] = static_cast<uint8_t>(host_order);
  return a;
}

// Rebuilds the host-order value from the first four bytes, undoing V4. The IPv6 bytes are ignored.
uint32_t IpAddress::v4() const {
  return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
         uint32_t{bytes[3]};
}

}  // namespace zorvi::platform
