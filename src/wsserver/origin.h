// Web origins as the agent compares them: "scheme://host[:port]".
//
// The normal form lower-cases the scheme and the host, drops the scheme's default port (80 for
// http and ws, 443 for https and wss) and one trailing '/', so that "HTTPS://Tests.Example.NET/"
// and "https://tests.example.net:443" are the same origin as "https://tests.example.net" (a
// browser sends the last form). Anything else is no origin: no "://", a scheme that is not
// letters, digits, '+', '-', '.' after a first letter, an empty host, user information, a path,
// query or fragment, blanks or control bytes, a port outside 1-65535; so is the opaque "null".
//
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zorvi::wsserver {

std::optional<std::string> NormaliseOrigin(std::string_view text);

// The host of a normal-form origin (an IPv6 literal keeps its brackets).
std::string OriginHost(std::string_view normalised);

}  // namespace zorvi::wsserver
