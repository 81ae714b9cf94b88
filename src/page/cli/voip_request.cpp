/*
 * Turns the chosen VoIP options into the ordered key=value pairs a page writes, and works out a
 * time limit for the whole run. VoipTestParams writes only the options that are set and appends F
 * to siptests when the ALG check is on. VoipTimeoutMs reads the simulationseconds text and caps
 * its result at one day.
 */
#include "page/cli/voip_request.h"

#include <algorithm>
#include <cstdint>

#include "page/cli/speed_result.h"

namespace zorvi::pagecli {
namespace {

constexpr int64_t kAllowanceMs = 60000;
// Used when simulationseconds is missing, unreadable, zero or negative.
constexpr int64_t kAgentDefaultSeconds = 10;
constexpr int64_t kMaxTimeoutMs = int64_t{24} * 60 * 60 * 1000;

}  // namespace

std::vector<std::pair<std::string, std::string>> VoipTestParams(const VoipOptions& o) {
  std::vector<std::pair<std::string, std::string>> p;
  // Writes a pair only for a set option, so any unset one is left to the agent's default.
  const auto number = [&p](const char* key, const std::optional<int>& v) {
    if (v) p.emplace_back(key, std::to_string(*v));
  };
  number("rttnumtests", o.rtt_tests);
  number("bytesperpacket", o.packet_size);
  number("simulationseconds", o.seconds);
  number("packetspersecond", o.packets_per_second);
  number("discardms", o.discard_ms);
  number("lines", o.lines);
  if (o.sip_transport) p.emplace_back("siptype", *o.sip_transport);
  number("dscp", o.dscp);
  // Written when letters are given or the ALG check is on: --alg alone gives "F", and "RIB" with
  // --alg gives "RIBF".
  if (o.sip_tests || o.alg_check) {
    p.emplace_back("siptests", o.sip_tests.value_or("") + (o.alg_check ? "F" : ""));
  }
  if (o.rfc3550_jitter) p.emplace_back("r3", *o.rfc3550_jitter ? "yes" : "no");
  return p;
}

int VoipTimeoutMs(const std::string& simulation_seconds) {
  int64_t seconds = kAgentDefaultSeconds;
  if (std::optional<int64_t> v = ParseInteger(simulation_seconds); v && *v > 0) {
    // Clamping to 43200 s before doubling keeps the arithmetic within the one-day cap. "10" or ""
    // gives 60000 + 20000 = 80000. A huge value gives 60000 + 86400000, which the cap cuts to
    // 86400000.
    seconds = std::min(*v, kMaxTimeoutMs / 2000);
  }
  return static_cast<int>(std::min(kAllowanceMs + 2 * seconds * 1000, kMaxTimeoutMs));
}

}  // namespace zorvi::pagecli
