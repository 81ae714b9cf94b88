/*
 * Turns the page message's firewall parameters into a FirewallParams. ReadFirewallParams takes
 * each key with GetParam, parses the two ids, counts blocks from the "+" signs and hands
 * "testports" to ParseTestPorts, which splits it into blocks and fields and fills FirewallBlock
 * values. ProbedPorts and ProbedPortCount derive the port range the engine probes from a block,
 * and progress counting builds on them. Any unreadable value makes the call return false with a
 * reason, and reading stops there.
 */
#include "agent/wrappers/firewall_params.h"

#include <algorithm>
#include <optional>

#include "agent/page_message.h"
#include "base/decimal.h"
#include "engine/firewall/firewall_engine.h"

namespace zorvi::agent::wrappers {
namespace {

constexpr int32_t kLowestPort = 1;
constexpr int32_t kHighestPort = 65535;

// Always returns at least one part: "" gives one empty part and "a/b/" gives "a", "b", "". So
// "80/80/tcp" has three fields and "1/1/udp/1/x/900" has six. The parts view into text, so they
// live only as long as the caller's string.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// On failure *out is left as it was, and *why names the field and quotes its text.
bool ReadNumber(std::string_view field, const char* name, int32_t* out, std::string* why) {
  const std::optional<int32_t> v = ParseDecimal<int32_t>(field);
  if (!v) {
    *why = std::string(name) + " is not a 32-bit decimal number: " + std::string(field);
    return false;
  }
  *out = *v;
  return true;
}

}  // namespace

// On false, *blocks keeps the blocks pushed before the bad one.
bool ParseTestPorts(std::string_view text, std::vector<FirewallBlock>* blocks, std::string* why) {
  blocks->clear();
  // Kept from the last block that set them.
  int32_t timeout = 0;
  bool check = false;
  for (std::string_view piece : Split(text, '+')) {
    // Empty parts come from "++", from a leading or trailing "+", and from empty text, which
    // therefore gives no blocks.
    if (piece.empty()) continue;
    const std::vector<std::string_view> f = Split(piece, '/');
    if (f.size() < 4) {
      *why = "block without first/last/protocol/attempts: " + std::string(piece);
      return false;
    }
    FirewallBlock b;
    // Short-circuits, so *why holds the first bad field's reason. The protocol field f[2] is text
    // and is read at its own step.
    if (!ReadNumber(f[0], "first port", &b.first, why) ||
        !ReadNumber(f[1], "last port", &b.last, why) ||
        !ReadNumber(f[3], "attempts", &b.attempts, why)) {
      return false;
    }
    // The engine probes and reports no more attempts a port than this: a block asking for more
    // is refused with the whole request, before anything runs, rather than left out.
    if (b.attempts > engine::kFirewallMaxAttempts) {
      *why = "more than " + std::to_string(engine::kFirewallMaxAttempts) +
             " attempts a port: " + std::string(piece);
      return false;
    }
    // Only exact "tcp" or "TCP" is TCP. "Tcp" and "udp" both give 1.
    b.protocol = f[2] == "tcp" || f[2] == "TCP" ? 0 : 1;
    // The sixth field counts only when another "/" follows it.
    if (f.size() >= 7) {
      // The parse writes into the carried timeout, and f[4] is never read.
      if (!ReadNumber(f[5], "timeout", &timeout, why)) return false;
      // Reassigned whenever a seventh field exists, so "no" turns off a carried "yes".
      check = f[6] == "yes";
    }
    b.timeout_ms = timeout;
    b.check = check;
    blocks->push_back(b);
  }
  return true;
}

bool ReadFirewallParams(std::string_view m, FirewallParams* p, std::string* bad) {
  p->test_ports = GetParam(m, "testports", "");
  p->tcp_ports = GetParam(m, "tcpports", "");
  p->udp_ports = GetParam(m, "udpports", "");
  // An absent key takes the default "-12". A present but unreadable one is refused.
  const std::optional<int32_t> spec = ParseDecimal<int32_t>(GetParam(m, "testid", "-12"));
  if (!spec) {
    *bad = "testid";
    return false;
  }
  p->test_spec_id = *spec;
  const std::optional<int32_t> group = ParseDecimal<int32_t>(GetParam(m, "groupid", "-1"));
  if (!group) {
    *bad = "groupid";
    return false;
  }
  p->group_id = *group;
  // Counts every "+" in the raw text, empty blocks too: "1/2/tcp/1+3/4/udp/1+" gives 3 while only
  // two blocks are read.
  p->block_count =
      1 + static_cast<int32_t>(std::count(p->test_ports.begin(), p->test_ports.end(), '+'));
  std::string why;
  if (!ParseTestPorts(p->test_ports, &p->blocks, &why)) {
    *bad = "testports (" + why + ")";
    return false;
  }
  return true;
}

void ProbedPorts(const FirewallBlock& b, int32_t* first, int32_t* last) {
  // A last port of 0 means the first port. min and max swap reversed bounds, and the clamp keeps
  // 1-65535. For {100,90} this gives 90..100. For {70000,70000} it gives first 70000 and last
  // 65535, so the count is 0.
  const int32_t given_last = b.last == 0 ? b.first : b.last;
  *first = std::max(std::min(b.first, given_last), kLowestPort);
  *last = std::min(std::max(b.first, given_last), kHighestPort);
}

int32_t ProbedPortCount(const FirewallBlock& b) {
  int32_t first = 0, last = 0;
  ProbedPorts(b, &first, &last);
  // For {0,5}: first is clamped to 1, so 1..5 gives 5. For {-3,-1}: 1 > -1, so 0.
  return last >= first ? last - first + 1 : 0;
}

std::string FirewallAuditHeader(int version_number) {
  return "\nFirewall Test Audit\n"
         "----------------\n"
         "Zorvi Version: " +
         std::to_string(version_number) + "\n" + "----------------\n\n";
}

}  // namespace zorvi::agent::wrappers
