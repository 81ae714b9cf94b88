/*
 * Parses and formats the listening addresses operators give. Only literal IPv4 or IPv6 addresses
 * are accepted, with brackets only around IPv6. ParseHostPort splits at the last colon and leaves
 * the host to ListenHost. The other helpers use inet_pton to classify an address as loopback, find
 * the IPv4 address that the IPv4-only services bind for it, and put an address back together with
 * a port.
 */
#include "testserver/common/listen_address.h"

#include <arpa/inet.h>

#include "base/decimal.h"

namespace zorvi::testserver {

std::optional<std::string> ListenHost(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
    if (!IsIpv6Address(text)) return std::nullopt;
    return std::string(text);
  }
  const std::string host(text);
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1 || IsIpv6Address(host)) return host;
  return std::nullopt;
}

bool ParseHostPort(std::string_view text, std::string* host, uint16_t* port) {
  const size_t colon = text.rfind(':');
  // No colon means no port. A colon at position 0, as in ":80", leaves no host.
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view host_part = text.substr(0, colon);
  // A bare IPv6 address has colons of its own: only the bracketed form carries a port.
  if (host_part.find(':') != std::string_view::npos && host_part.front() != '[') return false;
  const std::optional<std::string> parsed = ListenHost(host_part);
  const auto number = ParseDecimalIn<uint16_t>(text.substr(colon + 1), 0, 65535, kDigitsOnly);
  if (!parsed || !number) return false;
  *host = *parsed;
  *port = *number;
  return true;
}

bool IsIpv6Address(std::string_view host) {
  in6_addr v6{};
  return inet_pton(AF_INET6, std::string(host).c_str(), &v6) == 1;
}

bool IsLoopbackAddress(std::string_view host) {
  const std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

std::string UdpListenAddress(std::string_view host) {
  // Anything that is not IPv6, including text that is no address, comes back as given.
  if (!IsIpv6Address(host)) return std::string(host);
  const std::string text(host);
  in6_addr v6{};
  // The host was already checked as IPv6 above, so this parse succeeds.
  inet_pton(AF_INET6, text.c_str(), &v6);
  if (IN6_IS_ADDR_UNSPECIFIED(&v6)) return "0.0.0.0";
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return "127.0.0.1";
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    char dotted[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, v6.s6_addr + 12, dotted, sizeof(dotted));
    return dotted;
  }
  // A specific IPv6 address has no IPv4 side, such as 2001:db8::1; the empty answer says so.
  return "";
}

std::string HostPortText(std::string_view host, uint16_t port) {
  std::string text = IsIpv6Address(host) ? "[" + std::string(host) + "]" : std::string(host);
  return text + ":" + std::to_string(port);
}

}  // namespace zorvi::testserver
