// What a VoIP run told the page, read from the agent's messages: the results message's fields,
// the notices for parts that could not be retrieved, an error that ended the test, the audit
// and the report id; and how it is shown: a table for a person or one JSON object.
//
// Figures are kept as the agent wrote them (ms with 2 decimals for jitter, per cent with one
// for order, loss and discards, MOS with one); a direction whose figures did not come is
// "missing". The per-packet lists are counted, not kept: their entries and the lost ones.
//
// JSON (--json):
// {
//   "test": "voip", "ok": bool, "status": text, "exit_code": int,
//   "error": null | {"message": text, "code": 400 | 500},
//   "agent": {"url": text, "version": text | null}, "server": text, "lines": int | null,
//   "upstream" / "downstream": null | {"jitter_avg_ms", "jitter_max_ms", "order_percent",
//       "loss_percent", "discards_percent", "mos", "packets", "lost_packets"},
//   "rtt_ms": null | {"min", "avg", "max", "samples": [...]},
//   "sip_ms": {"register", "invite", "bye"} (null for one that has no time),
//   "sip_alg": "detected" | "not detected" | "not checked",
//   "notices": [text...], "report": null | {"id", "group_id"}, "audit": null | text
// }
//
// Thread safety: plain values and pure functions.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "page/cli/run_outcome.h"

namespace zorvi::pagecli {

struct VoipDirectionFigures {
  std::optional<double> jitter_avg_ms, jitter_max_ms, order_percent, loss_percent, discards_percent,
      mos;
  size_t packets = 0;       // entries of its loss list
  size_t lost_packets = 0;  // "-" entries of it
  bool measured() const { return order_percent.has_value() || jitter_avg_ms.has_value(); }
};

struct VoipRun {
  RunStatus status = RunStatus::kOk;
  std::string message;            // what went wrong, for a person
  std::optional<int> error_code;  // 400 or 500 of an error that is not a notice
  std::string agent_version;
  bool results = false;  // the results message came
  VoipDirectionFigures up, down;
  std::optional<int64_t> rtt_min, rtt_avg, rtt_max;
  std::vector<int64_t> rtt_samples;
  std::optional<int64_t> sip_register, sip_invite, sip_bye;
  std::string alg;  // "Y", "N", "n/a" or "" when not sent
  std::optional<int64_t> lines;
  std::vector<std::string> notices;
  std::optional<int64_t> report_id, group_id;
  std::optional<std::string> audit;
};

// True for the five texts with which the agent announces a part it could not retrieve.
bool IsVoipNotice(std::string_view text);
// Reads a results message's text (after its "100") into run.
void ReadVoipResults(std::string_view text, VoipRun* run);
// The status that follows from what came: an error that is not a notice → agent error; no
// results, or a direction without figures → missing results (with the reason in message).
void DecideVoipStatus(VoipRun* run);

std::string FormatVoipTable(const VoipRun& run, const std::string& server);
nlohmann::json VoipRunToJson(const VoipRun& run, const std::string& agent_url,
                             const std::string& server);

}  // namespace zorvi::pagecli
