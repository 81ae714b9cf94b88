// What a host name stands for: its addresses through the system's resolver (/etc/hosts, DNS).
//
// Used where the agent must know which address space a name belongs to (a page's origin). An
// IP literal gives itself back without a query; IPv6 literals come without their brackets.
//
// Thread safety: any thread. Blocks for as long as the resolver takes. Failure: a name that
// does not resolve gives no addresses.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zorvi::platform {

struct IpAddress {
  enum class Family { kIpv4, kIpv6 };
  Family family = Family::kIpv4;
  // Network order: the first four bytes for IPv4, all sixteen for IPv6.
  std::array<uint8_t, 16> bytes{};

  static IpAddress V4(uint32_t host_order);
  uint32_t v4() const;  // host order; for an IPv4 address
};

std::vector<IpAddress> LookUpAddresses(const std::string& name);

// The first IPv4 address of a name (an IPv4-only query). has_entry says whether the resolver
// knew the name at all (an IPv6-only name has an entry but no IPv4 address); address is the
// first IPv4 answer, in host order.
struct Ipv4Answer {
  bool has_entry = false;
  std::optional<uint32_t> address;
};
Ipv4Answer LookUpIpv4Address(const std::string& name);

}  // namespace zorvi::platform
