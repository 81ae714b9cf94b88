// The page parameters of the route test, read with their defaults and checked, and what they
// decide: which address is traced, and whether the client traces it itself.
//
// Numbers are decimal (leading blanks and a sign allowed, trailing text ignored). A value with
// no digits or outside its range is refused and the test does not run: pings per hop, the two
// time-outs and the null-hop count decide how many probe workers a trace starts and how long it
// may last, so they are bounded above. Pings per hop, the node time-out and the null-hop count
// not above 0 take the engine's defaults (4, 2000 ms, 4), a ping time-out of 0 its default
// (2000 ms) too; a negative ping time-out is refused.
//
// Thread safety: pure functions, apart from the agent log lines that the address choice writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorvi::agent::wrappers {

struct RouteParams {
  std::string allow_any = "yes";           // allowtraceany
  std::string default_address = "CLIENT";  // defaultaddress
  int32_t pings_per_hop = 7;               // pingsperhop
  int32_t ping_timeout = 8000;             // pingtimeout (ms)
  int32_t node_timeout = 6000;             // nodetimeout (ms)
  int32_t null_hops = 4;                   // nullhop
  std::string bidirectional = "yes";       // bidirectional
  std::string trace_list = "CLIENT";       // tracelist, '+'-separated
  int32_t test_spec_id = -3;               // testid
  std::string trace_from;                  // tracefrom
  int32_t group_id = -1;                   // groupid

  std::string address_to_test;        // the traced address, without a port
  std::optional<std::string> target;  // what the engine traces to; unset for a server trace
};

// Reads the parameters and derives the address: report_server stands for "CLIENT". Writes the
// agent log lines of the choice. False, with the offending key in *bad_key, when a value is
// refused (nothing is derived then).
bool ReadRouteParams(std::string_view message, const std::string& report_server,
                     RouteParams* params, std::string* bad_key);

// The audit header the engine log begins with.
std::string RouteAuditHeader(const RouteParams& params);

}  // namespace zorvi::agent::wrappers
