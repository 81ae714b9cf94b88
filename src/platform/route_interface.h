// The kind of network interface that the route to an address leaves by, and its hardware
// address.
//
// Stands in for the best-route and interface-entry queries: a netlink route lookup gives the
// outgoing interface, and its /sys/class/net entry tells what it is. The answer uses the
// interface-type numbers that the rest of the agent maps to texts: 6 Ethernet, 71 IEEE 802.11
// (wireless), 24 software loopback, 1 other.
//
// Thread safety: any thread. Failure: false from the lookups, and no type.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace zorvi::platform {

inline constexpr int kIfTypeOther = 1;
inline constexpr int kIfTypeEthernet = 6;
inline constexpr int kIfTypeLoopback = 24;
inline constexpr int kIfTypeWireless = 71;

// Index and name of the interface the route to a host-order IPv4 address leaves by.
bool GetBestRouteInterface(uint32_t host_order_address, int* if_index, std::string* if_name);

// Interface type of the named interface, read under sysfs_root (normally "/sys/class/net"):
// a "wireless" or "phy80211" entry means wireless; ARPHRD type 1 Ethernet; 772 loopback.
bool GetInterfaceType(const std::string& if_name, int* if_type,
                      const std::string& sysfs_root = "/sys/class/net");

// The 6-byte hardware (MAC) address of the named Ethernet-like interface (ARPHRD type 1, which
// wireless ones are too) in the calling thread's network namespace; false for any other kind
// of interface, one that does not exist, and the all-zero address.
bool GetInterfaceHardwareAddress(const std::string& if_name, std::array<uint8_t, 6>* address);

}  // namespace zorvi::platform
