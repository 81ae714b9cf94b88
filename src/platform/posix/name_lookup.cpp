/*
 * Resolves host names with getaddrinfo. It can return every IPv4 and IPv6 address in the
 * resolver's order, or only the first IPv4 address as a host-order integer. SOCK_STREAM gives one
 * entry per address instead of one for each socket type.
 */
#include "platform/name_lookup.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace zorvi::platform {

std::vector<IpAddress> LookUpAddresses(const std::string& name) {
  std::vector<IpAddress> found;
  // An empty name returns an empty list without asking the resolver.
  if (name.empty()) return found;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  // On failure no list was allocated, so there is nothing to free.
  if (getaddrinfo(name.c_str(), nullptr, &hints, &result) != 0) return found;
  for (const addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addr == nullptr) continue;
    IpAddress a;
    if (ai->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      a.family = IpAddress::Family::kIpv4;
      // The bytes are copied in network order, unchanged.
      std::memcpy(a.bytes.data(), &in->sin_addr, 4);
    } else if (ai->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      a.family = IpAddress::Family::kIpv6;
      std::memcpy(a.bytes.data(), &in6->sin6_addr, 16);
    } else {
      continue;
    }
    found.push_back(a);
  }
  freeaddrinfo(result);
  return found;
}

Ipv4Answer LookUpIpv4Address(const std::string& name) {
  Ipv4Answer answer;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  // has_entry is set only when the resolver returned at least one entry.
  if (getaddrinfo(name.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) return answer;
  answer.has_entry = true;
  for (const addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addr != nullptr) {
      answer.address = ntohl(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr);
      break;
    }
  }
  freeaddrinfo(result);
  return answer;
}

}  // namespace zorvi::platform
