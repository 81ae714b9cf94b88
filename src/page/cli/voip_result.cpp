/*
 * Reads the agent's VoIP results text into a VoipRun, decides the run's status from what came, and
 * renders the run as a text table or a JSON object. ReadVoipResults splits the text into key=value
 * pairs and fills the matching fields, counting the per-packet lists instead of keeping them.
 * DecideVoipStatus must run after it, because it depends on the results flag and on which
 * directions got figures. The two renderers only read the run and print "-" or null for figures
 * that did not come.
 */
#include "page/cli/voip_result.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "page/cli/speed_result.h"

namespace zorvi::pagecli {
namespace {

// Matched as prefixes, so a notice with more text after these, such as the SIP one's explanation,
// still counts.
constexpr std::string_view kNoticeTexts[] = {
    "The test failed to retrieve the round trip time results",
    "The MOS score could not be retrieved",
    "Some SIP results could not be retrieved.",
    "Some upstream results could not be retrieved.",
    "Some downstream results could not be retrieved.",
};

// key=value pairs of a result text; list values keep their commas.
std::vector<std::pair<std::string_view, std::string_view>> Pairs(std::string_view text) {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  size_t at = 0;
  while (at < text.size()) {
    // One leading "&" is skipped. A piece without "=" is dropped, so "&a=1&b" yields only a=1, and
    // an empty piece between "&&" yields nothing.
    if (text[at] == '&') ++at;
    // std::min turns a missing "&" (npos) into the end of the text.
    const size_t end = std::min(text.find('&', at), text.size());
    const std::string_view pair = text.substr(at, end - at);
    const size_t eq = pair.find('=');
    if (eq != std::string_view::npos) out.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
    at = end;
  }
  return out;
}

void CountList(std::string_view list, VoipDirectionFigures* d) {
  // An empty list or "error" adds nothing, so packets stays 0 and the table shows "-" for lost
  // packets.
  if (list.empty() || list == "error") return;
  size_t at = 0;
  for (;;) {
    const size_t comma = list.find(',', at);
    const std::string_view item =
        list.substr(at, comma == std::string_view::npos ? list.npos : comma - at);
    // "?" marks an entry beyond the packets and is skipped. "-" counts as an entry and also as
    // lost, so "-1.00,-,2.50,0.30" gives 4 packets and 1 lost.
    if (item != "?") ++d->packets;
    if (item == "-") ++d->lost_packets;
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
}

std::string Number(const std::optional<double>& v, int decimals) {
  // A missing figure prints as "-". Otherwise it has a fixed number of decimals, so 1.2 with 2
  // decimals prints "1.20".
  if (!v) return "-";
  char text[32];
  std::snprintf(text, sizeof(text), "%.*f", decimals, *v);
  return text;
}

std::string Integer(const std::optional<int64_t>& v) {
  return v ? std::to_string(*v) : std::string("-");
}

nlohmann::json Json(const std::optional<double>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}
nlohmann::json Json(const std::optional<int64_t>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

nlohmann::json DirectionJson(const VoipDirectionFigures& d) {
  // A direction without order or jitter-average figures becomes null rather than an object full of
  // nulls.
  if (!d.measured()) return nullptr;
  return {{"jitter_avg_ms", Json(d.jitter_avg_ms)},
          {"jitter_max_ms", Json(d.jitter_max_ms)},
          {"order_percent", Json(d.order_percent)},
          {"loss_percent", Json(d.loss_percent)},
          {"discards_percent", Json(d.discards_percent)},
          {"mos", Json(d.mos)},
          {"packets", d.packets},
          {"lost_packets", d.lost_packets}};
}

std::string AlgText(const std::string& alg) {
  // Any value other than "Y" or "N", including "n/a" and an empty string, reads as not checked.
  if (alg == "Y") return "detected";
  if (alg == "N") return "not detected";
  return "not checked";
}

}  // namespace

bool IsVoipNotice(std::string_view text) {
  return std::any_of(std::begin(kNoticeTexts), std::end(kNoticeTexts),
                     [&](std::string_view n) { return text.starts_with(n); });
}

void ReadVoipResults(std::string_view text, VoipRun* run) {
  // Set before any key is read, so even a text with no known keys counts as results, and
  // DecideVoipStatus then judges each direction.
  run->results = true;
  for (auto [key, value] : Pairs(text)) {
    // Both parses are tried on every value and each key takes the one that suits it. A failed
    // parse stores an empty optional over any earlier value. For a repeated key the last value
    // wins, except vlu and vld, whose counts add up.
    const std::optional<double> f = ParseFraction(value);
    const std::optional<int64_t> i = ParseInteger(value);
    if (key == "rttmin") run->rtt_min = i;
    if (key == "rttav") run->rtt_avg = i;
    if (key == "rttmax") run->rtt_max = i;
    if (key == "upmaxjit") run->up.jitter_max_ms = f;
    if (key == "upavgjit") run->up.jitter_avg_ms = f;
    if (key == "dwmaxjit") run->down.jitter_max_ms = f;
    if (key == "dwavgjit") run->down.jitter_avg_ms = f;
    if (key == "uporder") run->up.order_percent = f;
    if (key == "uploss") run->up.loss_percent = f;
    if (key == "updisc") run->up.discards_percent = f;
    if (key == "dworder") run->down.order_percent = f;
    if (key == "dwloss") run->down.loss_percent = f;
    if (key == "dwdisc") run->down.discards_percent = f;
    if (key == "mos") run->up.mos = f;
    if (key == "dmos") run->down.mos = f;
    if (key == "reg") run->sip_register = i;
    if (key == "inv") run->sip_invite = i;
    if (key == "bye") run->sip_bye = i;
    if (key == "alg") run->alg = std::string(value);
    if (key == "lines") run->lines = i;
    if (key == "vlu") CountList(value, &run->up);
    if (key == "vld") CountList(value, &run->down);
    if (key == "rttraw") {
      // Cleared first, so a repeated rttraw replaces the samples instead of adding to them.
      run->rtt_samples.clear();
      std::stringstream in{std::string(value)};
      std::string item;
      while (std::getline(in, item, ',')) {
        // Items that are not integers are skipped, so there can be fewer samples than entries.
        if (const std::optional<int64_t> v = ParseInteger(item)) run->rtt_samples.push_back(*v);
      }
    }
  }
}

void DecideVoipStatus(VoipRun* run) {
  // Only the three statuses this function sets itself are decided again; any other status was set
  // by the session and is kept.
  if (run->status != RunStatus::kOk && run->status != RunStatus::kMissingResults &&
      run->status != RunStatus::kAgentError) {
    return;  // the session decided: connect, version, time limit, dropped, unknown type
  }
  // An error code wins even over complete results.
  if (run->error_code) {
    run->status = RunStatus::kAgentError;
  } else if (!run->results) {
    run->status = RunStatus::kMissingResults;
    run->message = "the agent sent no results";
  } else if (!run->up.measured() || !run->down.measured()) {
    run->status = RunStatus::kMissingResults;
    run->message = std::string("no figures came for the ") +
                   (!run->up.measured() && !run->down.measured() ? "upstream nor the downstream"
                    : !run->up.measured()                        ? "upstream"
                                                                 : "downstream");
  } else {
    run->status = RunStatus::kOk;
    run->message.clear();
  }
}

std::string FormatVoipTable(const VoipRun& run, const std::string& server) {
  std::ostringstream out;
  out << "VoIP test against " << server;
  if (run.lines) out << ", " << *run.lines << (*run.lines == 1 ? " line" : " lines");
  out << "\n";
  char row[160];
  std::snprintf(row, sizeof(row), "%-18s %12s %12s\n", "", "upstream", "downstream");
  out << row;
  const auto line = [&](const char* name, const std::string& up, const std::string& down) {
    std::snprintf(row, sizeof(row), "%-18s %12s %12s\n", name, up.c_str(), down.c_str());
    out << row;
  };
  line("jitter avg (ms)", Number(run.up.jitter_avg_ms, 2), Number(run.down.jitter_avg_ms, 2));
  line("jitter max (ms)", Number(run.up.jitter_max_ms, 2), Number(run.down.jitter_max_ms, 2));
  line("loss (%)", Number(run.up.loss_percent, 1), Number(run.down.loss_percent, 1));
  line("order (%)", Number(run.up.order_percent, 1), Number(run.down.order_percent, 1));
  line("discards (%)", Number(run.up.discards_percent, 1), Number(run.down.discards_percent, 1));
  line("MOS", Number(run.up.mos, 1), Number(run.down.mos, 1));
  // The lost count is shown only when the list had entries, so that a list that never came does
  // not look like zero losses.
  line("packets lost", run.up.packets ? std::to_string(run.up.lost_packets) : "-",
       run.down.packets ? std::to_string(run.down.lost_packets) : "-");
  out << "RTT (ms)           min " << Integer(run.rtt_min) << ", avg " << Integer(run.rtt_avg)
      << ", max " << Integer(run.rtt_max) << "\n";
  out << "SIP (ms)           REGISTER " << Integer(run.sip_register) << ", INVITE "
      << Integer(run.sip_invite) << ", BYE " << Integer(run.sip_bye) << "\n";
  out << "SIP ALG            " << AlgText(run.alg) << "\n";
  if (run.report_id) out << "report id          " << *run.report_id << "\n";
  for (const std::string& n : run.notices) out << "notice: " << n << "\n";
  return out.str();
}

nlohmann::json VoipRunToJson(const VoipRun& run, const std::string& agent_url,
                             const std::string& server) {
  nlohmann::json j;
  j["test"] = "voip";
  j["ok"] = run.status == RunStatus::kOk;
  j["status"] = std::string(StatusName(run.status));
  j["exit_code"] = ExitCode(run.status);
  // Null on success. When the status comes from missing results, the error has a message but a
  // null code.
  j["error"] =
      run.status == RunStatus::kOk
          ? nlohmann::json(nullptr)
          : nlohmann::json{{"message", run.message},
                           {"code", run.error_code ? nlohmann::json(*run.error_code) : nullptr}};
  j["agent"] = {{"url", agent_url},
                {"version", run.agent_version.empty() ? nlohmann::json(nullptr)
                                                      : nlohmann::json(run.agent_version)}};
  j["server"] = server;
  j["lines"] = Json(run.lines);
  j["upstream"] = DirectionJson(run.up);
  j["downstream"] = DirectionJson(run.down);
  // The RTT object appears only when rtt_min came; avg and max inside it may still be null.
  j["rtt_ms"] = run.rtt_min ? nlohmann::json{{"min", Json(run.rtt_min)},
                                             {"avg", Json(run.rtt_avg)},
                                             {"max", Json(run.rtt_max)},
                                             {"samples", run.rtt_samples}}
                            : nlohmann::json(nullptr);
  j["sip_ms"] = {{"register", Json(run.sip_register)},
                 {"invite", Json(run.sip_invite)},
                 {"bye", Json(run.sip_bye)}};
  j["sip_alg"] = AlgText(run.alg);
  j["notices"] = run.notices;
  j["report"] = run.report_id
                    ? nlohmann::json{{"id", *run.report_id}, {"group_id", Json(run.group_id)}}
                    : nlohmann::json(nullptr);
  j["audit"] = run.audit ? nlohmann::json(*run.audit) : nlohmann::json(nullptr);
  return j;
}

}  // namespace zorvi::pagecli
