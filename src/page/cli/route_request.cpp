/*
 * Turns RouteOptions into the page parameters a route request carries, writing only the options
 * that were set, and derives a whole-run time limit from those parameters, using the agent's
 * defaults for any that are absent.
 */
#include "page/cli/route_request.h"

#include <algorithm>
#include <cstdint>

#include "page/cli/request_params.h"

namespace zorvi::pagecli {
namespace {

constexpr int64_t kSetUpMs = 30000;
constexpr int64_t kMaxHops = 30;
constexpr int64_t kSpacingMs = 10;
constexpr int64_t kMaxTimeoutMs = int64_t{24} * 60 * 60 * 1000;

// A value that does not parse, or lies outside 0 to 3600000, falls back to the default, just like
// a missing one.
int64_t Number(const ParamList& params, const char* key, int64_t fallback) {
  const std::optional<int64_t> v = ParseInteger(ParamValue(params, key, std::to_string(fallback)));
  return v && *v >= 0 && *v <= 3600000 ? *v : fallback;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> RouteTestParams(const RouteOptions& o) {
  std::vector<std::pair<std::string, std::string>> p;
  const auto number = [&p](const char* key, const std::optional<int>& v) {
    if (v) p.emplace_back(key, std::to_string(*v));
  };
  number("pingsperhop", o.pings_per_hop);
  number("pingtimeout", o.ping_timeout_ms);
  number("nodetimeout", o.node_timeout_ms);
  number("nullhop", o.null_hops);
  if (o.one_way) p.emplace_back("bidirectional", "no");
  if (o.from_client) p.emplace_back("tracefrom", "CLIENT");
  if (o.address) p.emplace_back("defaultaddress", *o.address);
  if (o.trace_list) {
    p.emplace_back("allowtraceany", "no");
    p.emplace_back("tracelist", *o.trace_list);
  }
  return p;
}

int RouteTimeoutMs(const ParamList& params) {
  const int64_t pph = std::max<int64_t>(1, Number(params, "pingsperhop", 7));
  const int64_t ping = Number(params, "pingtimeout", 8000);
  const int64_t node = Number(params, "nodetimeout", 6000);
  // With the defaults: 7*30*10 = 2100, plus max(8000, 6000) = 8000, plus 6000, gives 16100 ms per
  // trace; two phases give 2*(30000 + 32200) = 124400 ms.
  const int64_t trace = pph * kMaxHops * kSpacingMs + std::max(ping, node) + node;
  const int64_t phases = ParamValue(params, "bidirectional", "yes") == "yes" ? 2 : 1;
  return static_cast<int>(std::min(phases * (kSetUpMs + 2 * trace), kMaxTimeoutMs));
}

}  // namespace zorvi::pagecli
