/*
 * Sorts IPv4 and IPv6 addresses into the three spaces by prefix match, handing IPv4-mapped IPv6
 * addresses to the IPv4 rules, and ranks a page's origin by resolving its host and keeping the
 * most public answer. SpaceReaches and OriginSpace compare spaces by the enum's numbers, so its
 * order must stay loopback, private, public.
 */
#include "agent/address_space.h"

#include <algorithm>

namespace zorvi::agent {
namespace {

bool In(uint32_t address, uint32_t network, int prefix) {
  const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  return (address & mask) == network;
}

}  // namespace

const char* AddressSpaceName(AddressSpace space) {
  switch (space) {
    case AddressSpace::kLoopback:
      return "loopback";
    case AddressSpace::kPrivate:
      return "private";
    case AddressSpace::kPublic:
      return "public";
  }
  // Reached only for a value outside the enum.
  return "public";
}

AddressSpace ClassifyIpv4(uint32_t a) {
  if (In(a, 0x7F000000, 8) || In(a, 0x00000000, 8)) return AddressSpace::kLoopback;
  if (In(a, 0x0A000000, 8) || In(a, 0xAC100000, 12) || In(a, 0xC0A80000, 16) ||
      In(a, 0xA9FE0000, 16) || In(a, 0x64400000, 10) || In(a, 0xE0000000, 4) ||
      In(a, 0xF0000000, 4)) {
    return AddressSpace::kPrivate;
  }
  return AddressSpace::kPublic;
}

AddressSpace ClassifyAddress(const platform::IpAddress& address) {
  if (address.family == platform::IpAddress::Family::kIpv4) return ClassifyIpv4(address.v4());
  const auto& b = address.bytes;
  const bool zeros_to_10 = std::all_of(b.begin(), b.begin() + 10, [](uint8_t x) { return x == 0; });
  if (zeros_to_10 && b[10] == 0xFF && b[11] == 0xFF) {
    // Bytes 12 to 15 hold the IPv4 address in network order; they are packed into host order for
    // ClassifyIpv4.
    return ClassifyIpv4((uint32_t{b[12]} << 24) | (uint32_t{b[13]} << 16) | (uint32_t{b[14]} << 8) |
                        uint32_t{b[15]});
  }
  const bool zeros_to_15 =
      zeros_to_10 && b[10] == 0 && b[11] == 0 && b[12] == 0 && b[13] == 0 && b[14] == 0;
  if (zeros_to_15 && (b[15] == 1 || b[15] == 0)) return AddressSpace::kLoopback;
  if ((b[0] & 0xFE) == 0xFC) return AddressSpace::kPrivate;                  // fc00::/7
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return AddressSpace::kPrivate;  // fe80::/10
  return AddressSpace::kPublic;
}

bool SpaceReaches(std::optional<AddressSpace> origin, AddressSpace target) {
  // A larger number is more public: a private origin (1) reaches public (2) and private targets,
  // but not loopback (0).
  return !origin || static_cast<int>(target) >= static_cast<int>(*origin);
}

AddressSpace OriginSpace(std::string_view host, const AddressLookup& lookup) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty() || !lookup) return AddressSpace::kPublic;
  const std::vector<platform::IpAddress> addresses = lookup(std::string(host));
  if (addresses.empty()) return AddressSpace::kPublic;
  AddressSpace space = AddressSpace::kLoopback;
  // Starting from the lowest rank, max keeps the most public address found.
  for (const platform::IpAddress& a : addresses) space = std::max(space, ClassifyAddress(a));
  return space;
}

}  // namespace zorvi::agent
