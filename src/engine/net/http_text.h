// Small text helpers shared by the HTTP client, the server configuration and the reports:
// hexadecimal numbers, case-insensitive matching, base64 and host texts.
//
// Thread safety: any thread. No function reads outside the views it is given.
// Failure: parsers answer false (or a default) and leave their outputs untouched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zorvi::engine {

// Reads hexadecimal digits at the start of text (leading blanks, no sign, an optional "0x"
// prefix, trailing text ignored) into 32 bits. Decimal numbers: base/decimal.h.
bool ParseHex(std::string_view text, uint32_t* out);

// ASCII case-insensitive comparisons.
bool StartsWithNoCase(std::string_view text, std::string_view prefix);
size_t FindNoCase(std::string_view text, std::string_view needle);

// Drops leading spaces and tabs.
std::string_view SkipBlanks(std::string_view text);

// Standard base64 with '=' padding.
std::string Base64Encode(std::string_view bytes);

// A host text split at its first ':'. The port is read only when a digit follows the colon;
// otherwise it is default_port. A number that does not fit gives port 0, which the socket layer
// refuses as a bad port.
struct HostText {
  std::string host;
  int port = 80;
};
HostText SplitHostText(std::string_view text, int default_port = 80);

// The host without a port: the text up to its first ':'.
std::string_view HostWithoutPort(std::string_view host);

}  // namespace zorvi::engine
