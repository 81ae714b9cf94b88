#include "testserver/route/address_filter.h"

#include <arpa/inet.h>

#include "base/decimal.h"

namespace zorvi::testserver {

std::optional<uint32_t> ParseDottedQuad(std::string_view text) {
  if (text.empty() || text.size() > 15) return std::nullopt;
  const std::string copy(text);
  in_addr a{};
  if (inet_pton(AF_INET, copy.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

std::string DottedQuad(uint32_t host_order) {
  return std::to_string(host_order >> 24) + "." + std::to_string(host_order >> 16 & 0xFF) + "." +
         std::to_string(host_order >> 8 & 0xFF) + "." + std::to_string(host_order & 0xFF);
}

std::optional<Ipv4Prefix> ParsePrefix(std::string_view text) {
  const size_t slash = text.find('/');
  const std::optional<uint32_t> address = ParseDottedQuad(text.substr(0, slash));
  if (!address) return std::nullopt;
  Ipv4Prefix p;
  if (slash != std::string_view::npos) {
    const std::optional<int> length =
        ParseDecimalIn<int>(text.substr(slash + 1), 0, 32, kDigitsOnly);
    if (!length) return std::nullopt;
    p.length = *length;
  }
  const uint32_t mask = p.length == 0 ? 0 : ~uint32_t{0} << (32 - p.length);
  p.network = *address & mask;
  return p;
}

std::vector<Ipv4Prefix> ParsePrefixes(const std::vector<std::string>& texts, std::string* error) {
  std::vector<Ipv4Prefix> prefixes;
  error->clear();
  for (const std::string& t : texts) {
    const std::optional<Ipv4Prefix> p = ParsePrefix(t);
    if (!p) {
      *error = "not an IPv4 address or prefix: " + t;
      return {};
    }
    prefixes.push_back(*p);
  }
  return prefixes;
}

bool InPrefix(uint32_t address, const Ipv4Prefix& prefix) {
  const uint32_t mask = prefix.length == 0 ? 0 : ~uint32_t{0} << (32 - prefix.length);
  return (address & mask) == prefix.network;
}

}  // namespace zorvi::testserver
