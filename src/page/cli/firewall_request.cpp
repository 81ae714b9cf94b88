/*
 * Builds the firewall test's testports text from comma-separated port lists and estimates a time
 * limit for a run over such a text. AppendBlocks turns each list item into one block and
 * BuildTestPorts joins the TCP blocks and then the UDP blocks with "+". FirewallTimeoutMs reads a
 * text back block by block, carries each block's time-out and check over to the blocks after it,
 * and adds a worst-case time per port to a fixed allowance, capped at 24 hours.
 */
#include "page/cli/firewall_request.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "page/cli/speed_result.h"

namespace zorvi::pagecli {
namespace {

constexpr int64_t kMaxTimeoutMs = int64_t{24} * 60 * 60 * 1000;
constexpr int64_t kAllowanceMs = 30000;
constexpr int64_t kAgentDefaultProbeMs = 2000;
constexpr int64_t kCheckGraceMs = 10000;
constexpr int64_t kPerPortMs = 100;  // the open-port request and the block reports

// Always returns at least one part: empty text gives one empty part and "80," gives "80" and "",
// which Port then refuses.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::optional<int> Port(std::string_view text) {
  const std::optional<int64_t> v = ParseInteger(text);
  if (!v || *v < 1 || *v > 65535) return std::nullopt;
  return static_cast<int>(*v);
}

bool AppendBlocks(std::string_view list, const char* protocol, int attempts, int timeout_ms,
                  bool check, std::string* out, std::string* error) {
  if (list.empty()) return true;
  for (std::string_view item : Split(list, ',')) {
    const size_t dash = item.find('-');
    const std::optional<int> first = Port(item.substr(0, dash));
    // A leading dash as in "-5" leaves an empty first port, which fails.
    const std::optional<int> last =
        dash == std::string_view::npos ? first : Port(item.substr(dash + 1));
    if (!first || !last || *last < *first) {
      *error = "expected ports as P or LOW-HIGH within 1-65535, got '" + std::string(item) + "'";
      return false;
    }
    // out is shared by both protocol calls, so "+" goes before every block but the very first.
    if (!out->empty()) *out += "+";
    *out += std::to_string(*first) + "/" + std::to_string(*last) + "/" + protocol + "/" +
            std::to_string(attempts);
    // The time-out fields are written only for a positive time-out; check is true only for UDP
    // because BuildTestPorts passes false for TCP.
    if (timeout_ms > 0) {
      *out += "/-/" + std::to_string(timeout_ms) + "/" + (check ? "yes" : "no");
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> BuildTestPorts(std::string_view tcp, std::string_view udp, int attempts,
                                          int timeout_ms, bool check, std::string* error) {
  std::string text;
  if (!AppendBlocks(tcp, "tcp", attempts, timeout_ms, false, &text, error) ||
      !AppendBlocks(udp, "udp", attempts, timeout_ms, check, &text, error)) {
    return std::nullopt;
  }
  return text;
}

int FirewallTimeoutMs(std::string_view test_ports) {
  int64_t total = kAllowanceMs;
  int64_t timeout = 0;
  bool check = false;
  for (std::string_view block : Split(test_ports, '+')) {
    const std::vector<std::string_view> f = Split(block, '/');
    // Blocks with fewer than four fields add nothing.
    if (f.size() < 4) continue;
    const std::optional<int64_t> first = ParseInteger(f[0]);
    const std::optional<int64_t> last = ParseInteger(f[1]);
    // Only a seven-field block changes the time-out and check; shorter blocks keep the values of
    // the last one that set them.
    if (f.size() >= 7) {
      timeout = ParseInteger(f[5]).value_or(0);
      check = f[6] == "yes";
    }
    // Unreadable bounds count as 65535 ports, llabs lets a reversed range count its size, and the
    // min keeps one block at most 65535.
    const int64_t ports =
        first && last ? std::min<int64_t>(std::llabs(*last - *first) + 1, 65535) : 65535;
    const int64_t probe = timeout > 0 ? timeout : kAgentDefaultProbeMs;
    const int64_t per_port = probe + (check ? probe + kCheckGraceMs : 0) + kPerPortMs;
    // Capping at every step keeps the total within int, e.g. "80/81/tcp/3" gives 30000 + 2 * 2100
    // = 34200.
    total = std::min<int64_t>(total + ports * per_port, kMaxTimeoutMs);
  }
  return static_cast<int>(total);
}

}  // namespace zorvi::pagecli
