/*
 * Builds the --json object for a finished run from its RunOutcome. OutcomeToJson turns each
 * DirectionResult into an object through DirectionJson, keeping the order of o.results, and adds
 * the run's status, error, agent, report, audit and warnings around them. Capacity runs hand each
 * direction to CapacityDirectionJson instead. Optional fields go through OrNull, so a value the
 * agent did not give still has its key, set to null.
 */
#include "page/cli/result_json.h"

#include <cmath>
#include <optional>

#include "page/cli/capacity_output.h"

namespace zorvi::pagecli {
namespace {

using nlohmann::json;

// Used for every optional field so the key is always written: an empty optional becomes JSON null,
// a set one is converted by nlohmann's json constructor for T.
template <typename T>
json OrNull(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

// The agent's Kbps are 1000 bits per second: Mbit/s is the same count with the point moved.
json Mbps(const std::optional<uint64_t>& kbps) {
  // No rate gives null, so bandwidth_mbps is null exactly when bandwidth_kbps is.
  if (!kbps) return nullptr;
  // Cast before dividing so the fraction survives, e.g. 931400 Kbps gives 931.4, not 931.
  return static_cast<double>(*kbps) / 1000.0;
}

json DirectionJson(const DirectionResult& r, TestKind kind) {
  // Capacity directions have their own shape; none of the keys below are written for them.
  if (kind == TestKind::kCapacity) return CapacityDirectionJson(r);
  json extra = json::object();
  // Result-text keys without a field of their own are copied one by one, so a key the tracker
  // later gives a field would show up in both places only if the tracker also kept it in r.extra.
  for (const auto& [key, value] : r.extra) extra[key] = value;
  json d = {
      {"direction", DirectionName(r.direction)},
      {"bandwidth_kbps", OrNull(r.bandwidth_kbps)},
      {"bandwidth_mbps", Mbps(r.bandwidth_kbps)},
      {"qos_percent", OrNull(r.qos_percent)},
      {"line_kbps", OrNull(r.line_kbps)},
      {"max_pause_ms", OrNull(r.max_pause_ms)},
      {"avg_pause_ms", OrNull(r.avg_pause_ms)},
      {"route_kbps", OrNull(r.route_kbps)},
      {"forced_idle_percent", OrNull(r.forced_idle_percent)},
      {"concurrency", OrNull(r.concurrency)},
      {"transport", OrNull(r.transport)},
      {"sessions", OrNull(r.sessions)},
      {"mtu", OrNull(r.mtu)},
      {"rtt_ms",
       {{"min", OrNull(r.rtt_min_ms)},
        {"avg", OrNull(r.rtt_avg_ms)},
        {"max", OrNull(r.rtt_max_ms)},
        {"samples", r.rtt_samples_ms}}},
      {"data_time_samples", r.data_time_samples},
      {"unmeasured", r.unmeasured},
      {"extra", extra},
  };
  // The speed test's "auc" is a constant 0, not a ratio.
  if (kind == TestKind::kEfficiency) d["line_to_achieved"] = OrNull(r.line_to_achieved);
  return d;
}

}  // namespace

nlohmann::json OutcomeToJson(const RunOutcome& o, const std::string& agent_url,
                             const std::string& server) {
  json directions = json::array();
  for (const DirectionResult& r : o.results) directions.push_back(DirectionJson(r, o.kind));
  // Stays null when the agent sent no report; inside a report each id is null on its own when
  // missing.
  json report = nullptr;
  if (o.report) {
    report = {{"id", OrNull(o.report->report_id)},
              {"group_id", OrNull(o.report->group_id)},
              {"connection_type", OrNull(o.report->connection_type)},
              {"proxy", OrNull(o.report->proxy)},
              {"http_used", OrNull(o.report->http_used)}};
  }
  json error = nullptr;
  // The error object exists only for a failed run; its code is null when the failure carried no
  // agent error code, as for a dropped connection.
  if (o.status != RunStatus::kOk) {
    error = {{"message", o.message}, {"code", OrNull(o.error_code)}};
  }
  return {
      {"test", TestTypeName(o.kind)},
      {"ok", o.status == RunStatus::kOk},
      {"status", StatusName(o.status)},
      {"exit_code", ExitCode(o.status)},
      {"error", error},
      {"agent",
       {{"url", agent_url},
        {"version", o.agent_version.empty() ? json(nullptr) : json(o.agent_version)}}},
      {"server", server},
      {"directions", directions},
      {"report", report},
      {"audit", OrNull(o.audit)},
      {"warnings", o.warnings},
  };
}

}  // namespace zorvi::pagecli
