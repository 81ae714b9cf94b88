/*
 * Turns the route page message into RouteParams: it reads the six numbers in turn and stops at the
 * first refused key. It then puts the engine's defaults in place of counts and time-outs too low
 * to use, picks the traced address and decides whether the client traces it itself. The address
 * goes from the trace list or default address, through the "CLIENT" substitution, to the port cut,
 * in that order.
 */
#include "agent/wrappers/route_params.h"

#include "agent/page_message.h"
#include "agent/wrappers/param_number.h"
#include "engine/route/route_engine.h"
#include "platform/agent_log.h"

namespace zorvi::agent::wrappers {

bool ReadRouteParams(std::string_view m, const std::string& report_server, RouteParams* p,
                     std::string* bad_key) {
  // Numbers already written stay in *p when a later key is refused. Only the ping time-out has 0
  // as its lowest; the others accept any negative, which the defaults below replace.
  if (!ReadNumber(m, "pingsperhop", "7", INT32_MIN, engine::kRouteMaxPingsPerHop, &p->pings_per_hop,
                  bad_key) ||
      !ReadNumber(m, "pingtimeout", "8000", 0, engine::kRouteMaxPingTimeoutMs, &p->ping_timeout,
                  bad_key) ||
      !ReadNumber(m, "nodetimeout", "6000", INT32_MIN, engine::kRouteMaxNodeTimeoutMs,
                  &p->node_timeout, bad_key) ||
      !ReadNumber(m, "nullhop", "4", INT32_MIN, engine::kRouteMaxNullHops, &p->null_hops,
                  bad_key) ||
      !ReadNumber(m, "testid", "-3", INT32_MIN, INT32_MAX, &p->test_spec_id, bad_key) ||
      !ReadNumber(m, "groupid", "-1", INT32_MIN, INT32_MAX, &p->group_id, bad_key)) {
    return false;
  }
  // Not above 0: the engine's own values, here already, so that the audit, the page's "pph"
  // and the trace agree.
  if (p->pings_per_hop <= 0) p->pings_per_hop = engine::kRouteDefaultPingsPerHop;
  // Negatives are refused above, so only 0 reaches here.
  if (p->ping_timeout == 0) p->ping_timeout = engine::kRouteDefaultPingTimeoutMs;
  if (p->node_timeout <= 0) p->node_timeout = engine::kRouteDefaultNodeTimeoutMs;
  if (p->null_hops <= 0) p->null_hops = engine::kRouteDefaultNullHops;
  p->allow_any = GetParam(m, "allowtraceany", "yes");
  p->default_address = GetParam(m, "defaultaddress", "CLIENT");
  p->bidirectional = GetParam(m, "bidirectional", "yes");
  p->trace_list = GetParam(m, "tracelist", "CLIENT");
  p->trace_from = GetParam(m, "tracefrom", "");

  std::string address;
  if (p->allow_any == "no") {
    const size_t plus = p->trace_list.find('+');
    if (plus != std::string::npos) {
      platform::AgentLog("Multi trace list detected\n");
      address = p->trace_list.substr(0, plus);
      platform::AgentLog("Next Address: %s\n", address.c_str());
    } else {
      platform::AgentLog("Tracelist chosen, but only one address listed\n");
      address = p->trace_list;
    }
  } else {
    address = p->default_address;
  }
  if (address == "CLIENT") address = report_server;
  // Only tracefrom "CLIENT" together with bidirectional "no" sets target; otherwise it stays
  // unset.
  const bool client_trace = p->trace_from == "CLIENT" && p->bidirectional == "no";
  if (client_trace) platform::AgentLog("Trace from client and bidir no");
  const size_t colon = address.find(':');
  if (colon != std::string::npos) {
    platform::AgentLog("Port number found\n");
    address.resize(colon);
  }
  // The client traces the address without its port: the target is set only once the port is
  // cut off (set before, it would carry the ":port" into the name lookup and fail).
  if (client_trace) p->target = address;
  platform::AgentLog("Address to test to is: %s\n", address.c_str());
  p->address_to_test = address;
  return true;
}

std::string RouteAuditHeader(const RouteParams& p) {
  return "\nRoute Test Audit\n"
         "----------------\n"
         "PingsPerHop: " +
         std::to_string(p.pings_per_hop) + "ms\n" +
         "PingTimeout: " + std::to_string(p.ping_timeout) + "\n" +
         "RouteNodeTimeout: " + std::to_string(p.node_timeout) + "\n" +
         "RouteEndNullHops: " + std::to_string(p.null_hops) + "\n" + "----------------\n\n";
}

}  // namespace zorvi::agent::wrappers
