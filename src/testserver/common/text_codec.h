// Small text conversions of the test server: percent decoding of request paths and the
// printable form of untrusted text for log lines.
//
// Thread safety: pure functions, any thread. Failure: PercentDecode answers false.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zorvi::testserver {

// Decodes "%XX" escapes (either case of hexadecimal digits). '+' stays '+': paths are not
// form data. False, with *out unspecified, for a '%' not followed by two hexadecimal digits or
// an escape that decodes to a NUL byte.
bool PercentDecode(std::string_view text, std::string* out);

// The text with every byte outside printable ASCII, and the backslash, written as "\xNN"; cut
// to max_length input bytes with "..." appended when longer.
std::string EscapeForLog(std::string_view text, size_t max_length);

}  // namespace zorvi::testserver
