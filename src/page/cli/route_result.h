// The texts of the agent's route messages, turned into typed values: a phase's result text
//   bi=yes&dir=from&address=<address>&pph=<n>&hopdata=<row>;<row>;...
// with rows "index,address,null,avg,max,min,loss %,name,nwho,geo", which the progress messages
// also carry while a trace runs (the hops known so far).
//
// Thread safety: pure functions. Failures: a text that is not a route result gives nothing;
// rows that do not read are skipped.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvi::pagecli {

struct RouteHopInfo {
  int index = 0;
  std::string address;  // "-" when the hop never answered
  bool null_hop = false;
  int avg_ms = -1;
  int max_ms = -1;
  int min_ms = -1;
  int loss_percent = 0;
  std::string name;  // "-" when none
  std::string nwho;
  std::string geo;
};

struct RouteResult {
  bool bidirectional = true;
  std::string direction;  // "from": the server traced towards this machine; "to": this machine
  std::string address;
  int pings_per_hop = 0;
  std::vector<RouteHopInfo> hops;
};

std::optional<RouteResult> ParseRouteResult(std::string_view text);

// What a phase traced, for a person: the server's trace back to this machine, or this machine's
// trace to the address.
std::string DescribePhase(const RouteResult& result, bool server_trace);

}  // namespace zorvi::pagecli
