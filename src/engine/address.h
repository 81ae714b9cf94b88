// IPv4 address texts.
//
// Thread safety: any thread. No function reads outside the text it is given.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zorvi::engine {

// Dotted quad of a host-order IPv4 address.
std::string IpToText(uint32_t host_order);

// Classic dotted notation: one to four parts separated by '.', each decimal, octal (leading 0)
// or hexadecimal (leading 0x/0X); an empty part is 0. The last part fills the remaining bytes
// (a; a.b with b ≤ 0xFFFFFF; a.b.c with c ≤ 0xFFFF; a.b.c.d with d ≤ 255); earlier parts must be
// below 256. Trailing white space is allowed, anything else fails. On success writes the
// address in network byte order and returns true; on failure *out is left untouched.
bool ParseDottedAddress(std::string_view text, uint32_t* network_order);

// False for address 0, after logging "Invalid IP address %s\n" with its dotted text.
bool CheckAddress(uint32_t address);

}  // namespace zorvi::engine
