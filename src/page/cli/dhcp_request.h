// The page parameters of a DHCP test request, built from zorvi-page's choices the way a test
// page writes them ("testtype=dhcp&testto=...&options=1+3+6+15&retry=1&timeo=2").
//
// Only the choices that were made are written; the agent applies its defaults to the rest
// (retry 2, timeo 4: three DISCOVERs of 4 s).
//
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorvi::pagecli {

inline constexpr int kDhcpMaxCodes = 255;
inline constexpr int kDhcpMaxCode = 255;
inline constexpr int kDhcpMaxRetries = 10;
inline constexpr int kDhcpMaxAttemptSeconds = 60;

struct DhcpOptions {
  std::vector<int> options;         // options: the option codes to request, in order
  std::optional<int> retries;       // retry: DISCOVERs after the first
  std::optional<int> wait_seconds;  // timeo: the wait for an offer after each DISCOVER
};

// The pairs to write after testtype and testto, in the order a page writes them.
std::vector<std::pair<std::string, std::string>> DhcpTestParams(const DhcpOptions& options);

// "1,3,6,15" (or with "+" or blanks between) into codes; empty with *error set when a code is
// not a number from 0 to 255 or there are more than 255 of them.
std::optional<std::vector<int>> ParseOptionList(const std::string& text, std::string* error);

// The agent's DISCOVERs and their waits (its defaults where not given), plus a fixed allowance
// for connecting and for posting the report.
int DefaultDhcpTimeoutMs(const std::vector<std::pair<std::string, std::string>>& params);

}  // namespace zorvi::pagecli
