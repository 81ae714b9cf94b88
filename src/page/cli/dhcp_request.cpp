/*
 * Builds the DHCP part of a test request and checks the user's input for it. DhcpTestParams writes
 * only the options, retry and timeo values that were set. ParseOptionList turns the user's list
 * into codes and backs the --options validator. DefaultDhcpTimeoutMs sizes a timeout from the
 * retry and timeo that will be sent, falling back to the agent's defaults.
 */
#include "page/cli/dhcp_request.h"

#include <algorithm>
#include <cstdint>

#include "page/cli/request_params.h"
#include "page/cli/speed_result.h"

namespace zorvi::pagecli {
namespace {

constexpr int kFixedAllowanceMs = 30000;
constexpr int kAgentRetries = 2;
constexpr int kAgentWaitSeconds = 4;

}  // namespace

std::vector<std::pair<std::string, std::string>> DhcpTestParams(const DhcpOptions& o) {
  std::vector<std::pair<std::string, std::string>> p;
  if (!o.options.empty()) {
    // The agent logs each code that a "+" follows and requests every one.
    std::string text;
    // Example: {1, 3, 6, 15} gives "1+3+6+15".
    for (int code : o.options) text += (text.empty() ? "" : "+") + std::to_string(code);
    p.emplace_back("options", text);
  }
  if (o.retries) p.emplace_back("retry", std::to_string(*o.retries));
  if (o.wait_seconds) p.emplace_back("timeo", std::to_string(*o.wait_seconds));
  return p;
}

// Empty items are skipped, so "1,,3" and an empty text are accepted; the count limit is checked
// only after every item is read.
std::optional<std::vector<int>> ParseOptionList(const std::string& text, std::string* error) {
  std::vector<int> codes;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find_first_of(",+ ", at);
    const std::string_view item =
        std::string_view(text).substr(at, end == std::string::npos ? end : end - at);
    if (!item.empty()) {
      const std::optional<int64_t> v = ParseInteger(item);
      if (!v || *v < 0 || *v > kDhcpMaxCode) {
        *error = "option codes are numbers from 0 to 255, got '" + std::string(item) + "'";
        return std::nullopt;
      }
      codes.push_back(static_cast<int>(*v));
    }
    if (end == std::string::npos) break;
    at = end + 1;
  }
  if (codes.size() > static_cast<size_t>(kDhcpMaxCodes)) {
    *error = "at most 255 option codes fit a DISCOVER, got " + std::to_string(codes.size());
    return std::nullopt;
  }
  return codes;
}

int DefaultDhcpTimeoutMs(const ParamList& params) {
  int64_t retries = kAgentRetries;
  int64_t wait = kAgentWaitSeconds;
  // A negative or non-numeric retry falls back to 2; values above 10 are capped at 10.
  if (std::optional<int64_t> v = ParseInteger(ParamValue(params, "retry", "")); v && *v >= 0) {
    retries = std::min<int64_t>(*v, kDhcpMaxRetries);
  }
  // timeo must be positive; values above 60 are capped at 60.
  if (std::optional<int64_t> v = ParseInteger(ParamValue(params, "timeo", "")); v && *v > 0) {
    wait = std::min<int64_t>(*v, kDhcpMaxAttemptSeconds);
  }
  // Example: retry 1 and timeo 2 give 30000 + 2 × 2 × 1000 = 34000 ms.
  return static_cast<int>(kFixedAllowanceMs + (retries + 1) * wait * 1000);
}

}  // namespace zorvi::pagecli
