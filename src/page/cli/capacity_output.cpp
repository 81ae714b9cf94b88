/*
 * Turns a capacity run into what the user sees. CapacityCycleLog observes each agent message
 * during the session; every progress message whose second field parses as a cycle is kept, and
 * printed as a line when the log is enabled. After the run, FormatCapacityTable and the two JSON
 * builders read the RunOutcome and the collected cycles. pps and fps come from the result's extra
 * keys through ExtraNumber and ExtraValue. A missing figure reads "error" when the agent marked it
 * as unmeasured or sent the text "error", and "-" otherwise.
 */
#include "page/cli/capacity_output.h"

#include <algorithm>
#include <cstdio>

#include "page/page_message.h"

namespace zorvi::pagecli {
namespace {

constexpr size_t kLabelWidth = 18;
constexpr size_t kColumnGap = 3;

bool Unmeasured(const DirectionResult& r, std::string_view key) {
  return std::find(r.unmeasured.begin(), r.unmeasured.end(), key) != r.unmeasured.end();
}

// Returns value when present. Otherwise it returns "error" if the key is listed as unmeasured or
// its extra text is literally "error", and "-" in every other case. An upload result with
// qos=error has no qos_percent, so its cell reads "error".
std::string Cell(const DirectionResult& r, std::string_view key, const std::string& value,
                 bool present) {
  if (present) return value;
  return Unmeasured(r, key) || ExtraValue(r, key) == "error" ? "error" : "-";
}

std::string OneDecimal(double v) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f", v);
  return text;
}

}  // namespace

// The cycle is stored before the enabled check, so JSON runs with --no-progress still report it.
// The progress display is hidden before writing so that a live bar does not run into the cycle
// line.
void CapacityCycleLog::OnMessage(const std::string& message, const AgentEvent& event) {
  if (event.kind != EventKind::kProgress) return;
  const std::optional<page::PageMessage> m = page::ParsePageMessage(message);
  if (!m) return;
  const std::optional<CapacityCycle> cycle = ParseCapacityCycle(m->field2);
  if (!cycle) return;
  cycles_.push_back(*cycle);
  if (!enabled_) return;
  if (progress_ != nullptr) progress_->Hide();
  out_ << FormatCapacityCycle(*cycle) << '\n';
  out_.flush();
}

// Labels are padded to 18 columns. Every cell except the last one in its row is padded to the
// widest cell plus three spaces. In the test run the widest cell is "2.00 Mbit/s" (11 characters),
// so "download" is padded to 14 before "upload".
std::string FormatCapacityTable(const RunOutcome& outcome) {
  std::string out;
  if (!outcome.results.empty()) {
    std::vector<std::pair<std::string, std::vector<std::string>>> rows = {
        {"", {}}, {"Capacity", {}}, {"QoS", {}}, {"Packets/s", {}}, {"Packet size", {}}};
    for (const DirectionResult& r : outcome.results) {
      const std::optional<int64_t> pps = ExtraNumber(r, "pps");
      const std::optional<int64_t> fps = ExtraNumber(r, "fps");
      rows[0].second.emplace_back(DirectionName(r.direction));
      rows[1].second.push_back(
          Cell(r, "bw",
               r.bandwidth_kbps ? FormatMbps(static_cast<int64_t>(*r.bandwidth_kbps), 2) + " Mbit/s"
                                : "",
               r.bandwidth_kbps.has_value()));
      rows[2].second.push_back(Cell(r, "qos",
                                    r.qos_percent ? OneDecimal(*r.qos_percent) + " %" : "",
                                    r.qos_percent.has_value()));
      rows[3].second.push_back(Cell(r, "pps", pps ? std::to_string(*pps) : "", pps.has_value()));
      rows[4].second.push_back(
          Cell(r, "fps", fps ? std::to_string(*fps) + " bytes" : "", fps.has_value()));
    }
    size_t width = 0;
    for (const auto& [label, cells] : rows) {
      for (const std::string& c : cells) width = std::max(width, c.size());
    }
    for (const auto& [label, cells] : rows) {
      std::string line = label;
      // resize also cuts a label longer than 18; none of the five labels is that long.
      line.resize(kLabelWidth, ' ');
      for (size_t i = 0; i < cells.size(); ++i) {
        std::string cell = cells[i];
        // The last cell is left unpadded, so a row has no gap after its final column.
        if (i + 1 < cells.size()) cell.resize(width + kColumnGap, ' ');
        line += cell;
      }
      while (!line.empty() && line.back() == ' ') line.pop_back();
      out += line + "\n";
    }
  }
  // The report line is printed even when there are no direction results. A missing id shows "-",
  // and the group and connection type are appended only when present.
  if (outcome.report) {
    std::string line = "Report id";
    line.resize(kLabelWidth, ' ');
    const ReportInfo& rep = *outcome.report;
    line += rep.report_id ? std::to_string(*rep.report_id) : std::string("-");
    if (rep.group_id) line += "  (group " + std::to_string(*rep.group_id) + ")";
    if (rep.connection_type) line += "  connection: " + *rep.connection_type;
    out += line + "\n";
  }
  return out;
}

// unmeasured starts from the parser's list, then adds pps or fps when their text was "error".
// capacity_mbps is kbps / 1000, so 1995 gives 1.995.
nlohmann::json CapacityDirectionJson(const DirectionResult& r) {
  using nlohmann::json;
  const auto or_null = [](const auto& v) { return v ? json(*v) : json(nullptr); };
  json unmeasured = r.unmeasured;
  for (const char* key : {"pps", "fps"}) {
    if (ExtraValue(r, key) == "error") unmeasured.push_back(key);
  }
  return {
      {"direction", DirectionName(r.direction)},
      {"capacity_kbps", or_null(r.bandwidth_kbps)},
      {"capacity_mbps",
       r.bandwidth_kbps ? json(static_cast<double>(*r.bandwidth_kbps) / 1000.0) : json(nullptr)},
      {"qos_percent", or_null(r.qos_percent)},
      {"packets_per_second", or_null(ExtraNumber(r, "pps"))},
      {"packet_size", or_null(ExtraNumber(r, "fps"))},
      {"unmeasured", unmeasured},
  };
}

// Cycles appear in the order the log received them.
nlohmann::json CapacityCyclesJson(const std::vector<CapacityCycle>& cycles) {
  nlohmann::json out = nlohmann::json::array();
  for (const CapacityCycle& c : cycles) {
    out.push_back({{"direction", DirectionName(c.direction)},
                   {"cycle", c.count},
                   {"attempted_bps", c.attempted_bps},
                   {"achieved_bps", c.achieved_bps},
                   {"loss_percent", c.loss_percent}});
  }
  return out;
}

}  // namespace zorvi::pagecli
