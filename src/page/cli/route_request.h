// The route test's page parameters as zorvi-page writes them, and its time limit.
//
// Only the choices made are written; the agent applies its defaults to the rest (7 probes per
// hop, 8000 ms per probe, 6000 ms per hop, 4 silent hops end a trace, both traces).
//
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorvi::pagecli {

struct RouteOptions {
  std::optional<int> pings_per_hop;       // pingsperhop
  std::optional<int> ping_timeout_ms;     // pingtimeout
  std::optional<int> node_timeout_ms;     // nodetimeout
  std::optional<int> null_hops;           // nullhop
  bool one_way = false;                   // bidirectional=no
  bool from_client = false;               // tracefrom=CLIENT
  std::optional<std::string> address;     // defaultaddress
  std::optional<std::string> trace_list;  // allowtraceany=no, tracelist
};

// The pairs to write after testtype and testto, in the order a page writes them.
std::vector<std::pair<std::string, std::string>> RouteTestParams(const RouteOptions& options);

// A time limit for the whole run, from the request's parameters: per phase 30 s for set-up and
// the report, plus twice the longest a trace of these parameters may take.
int RouteTimeoutMs(const std::vector<std::pair<std::string, std::string>>& params);

}  // namespace zorvi::pagecli
