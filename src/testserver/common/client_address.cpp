/*
 * Cuts a client address down to its network before it is kept. An IPv4 address loses its last
 * octet and an IPv6 address keeps its first 48 bits. An IPv4-mapped IPv6 address is treated as the
 * IPv4 address inside it, and text that does not parse becomes 0.0.0.0. RedactReportAddress finds
 * the first field named exactly ip in a &-separated report body and passes its value through the
 * same function.
 */
#include "testserver/common/client_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace zorvi::testserver {

std::string RedactClientAddress(std::string_view address) {
  const std::string text(address);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    auto* bytes = reinterpret_cast<unsigned char*>(&v4.s_addr);
    bytes[3] = 0;
    char out[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &v4, out, sizeof(out));
    return out;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      in_addr mapped{};
      std::memcpy(&mapped, v6.s6_addr + 12, 4);
      char dotted[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &mapped, dotted, sizeof(dotted));
      return RedactClientAddress(dotted);
    }
    // Zeroes bytes 6 to 15 and keeps the first 48 bits: 2001:db8:5:6::1 becomes 2001:db8:5::.
    std::memset(v6.s6_addr + 6, 0, 10);
    char out[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &v6, out, sizeof(out));
    return out;
  }
  return "0.0.0.0";
}

std::string RedactReportAddress(std::string_view body) {
  size_t at = 0;
  for (;;) {
    if (body.substr(at, 3) == "ip=") break;
    const size_t amp = body.find('&', at);
    // A body with no ip field is returned unchanged.
    if (amp == std::string_view::npos) return std::string(body);
    at = amp + 1;
  }
  const size_t value = at + 3;
  // The value runs to the next & or to the end. An empty value, as in "ip=", becomes 0.0.0.0.
  const size_t end = std::min(body.find('&', value), body.size());
  std::string out(body.substr(0, value));
  out += RedactClientAddress(body.substr(value, end - value));
  out += body.substr(end);
  return out;
}

}  // namespace zorvi::testserver
