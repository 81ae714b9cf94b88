// The outcome of a run as one JSON object, for programs (--json).
//
// Rates come in Kbps (the agent's unit, 1000 bits per second) and in Mbit/s, times in ms. A
// value the agent could not measure, or did not send, is null; the keys it sent as "error" are
// listed in "unmeasured". Keys of the result text without a field of their own are in "extra"
// as the agent wrote them (the per-millisecond data-time samples are only counted).
//
// {
//   "test": "speed" | "efficiency",
//   "ok": bool, "status": StatusName(...), "exit_code": int,
//   "error": null | {"message": text, "code": 400 | 500 | null},
//   "agent": {"url": text, "version": text | null},
//   "server": text,
//   "directions": [{"direction": "download" | "upload", "bandwidth_kbps", "bandwidth_mbps",
//                   "qos_percent", "line_kbps", "max_pause_ms", "avg_pause_ms", "route_kbps",
//                   "forced_idle_percent", "concurrency", "transport", "sessions", "mtu",
//                   "rtt_ms": {"min", "avg", "max", "samples": [...]},
//                   "line_to_achieved" (efficiency only), "data_time_samples",
//                   "unmeasured": [key...], "extra": {key: text}}],
//   "report": null | {"id", "group_id", "connection_type", "proxy", "http_used"},
//   "audit": null | text,
//   "warnings": [text...]
// }
//
// Thread safety: pure function.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "page/cli/run_outcome.h"

namespace zorvi::pagecli {

nlohmann::json OutcomeToJson(const RunOutcome& outcome, const std::string& agent_url,
                             const std::string& server);

}  // namespace zorvi::pagecli
