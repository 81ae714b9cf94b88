// Which addresses plimsek-server traces to: the address of the client that asks, and any
// address inside the prefixes its operator allows ("10.77.0.0/16", "127.0.0.1").
//
// Thread safety: plain values. Failure: ParsePrefixes names the first entry it cannot read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvi::testserver {

struct Ipv4Prefix {
  uint32_t network = 0;  // host order, host bits cleared
  int length = 32;
};

// "a.b.c.d" (a /32) or "a.b.c.d/n" with n in 0..32.
std::optional<Ipv4Prefix> ParsePrefix(std::string_view text);
// Empty *error when every entry reads.
std::vector<Ipv4Prefix> ParsePrefixes(const std::vector<std::string>& texts, std::string* error);
bool InPrefix(uint32_t address, const Ipv4Prefix& prefix);

// Host-order address of a dotted quad (exactly four decimal parts), or nothing.
std::optional<uint32_t> ParseDottedQuad(std::string_view text);
std::string DottedQuad(uint32_t host_order);

}  // namespace zorvi::testserver
