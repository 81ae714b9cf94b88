/*
 * Renders a RunOutcome as the text table for people. Rows lists labelled rows, each with a lambda
 * that turns one DirectionResult into a cell; FormatResultTable evaluates every row for every
 * direction, drops optional rows whose cells are all "-", derives one shared column width from
 * headers and cells, and prints each line through AppendLine. Part chooses between a value,
 * "error" for keys the agent listed as unmeasured, and "-". Capacity runs go to
 * FormatCapacityTable, and the report line follows the table.
 */
#include "page/cli/result_table.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <vector>

#include "page/cli/capacity_output.h"
#include "page/cli/progress_display.h"

namespace zorvi::pagecli {
namespace {

// Width of the label column; AppendLine resizes each label to it, so a longer label would be cut.
constexpr size_t kLabelWidth = 18;
constexpr size_t kColumnGap = 3;
constexpr std::string_view kAbsent = "-";
constexpr std::string_view kUnmeasured = "error";

// Linear search of the keys the agent sent as "error"; the lists are short.
bool IsUnmeasured(const DirectionResult& r, std::string_view key) {
  return std::find(r.unmeasured.begin(), r.unmeasured.end(), key) != r.unmeasured.end();
}

// One part of a cell: its value, else "error" when the agent sent that, else "-".
template <typename T, typename Format>
std::string Part(const DirectionResult& r, const std::optional<T>& value, std::string_view key,
                 Format format) {
  // A value wins even if its key is also listed as unmeasured.
  if (value) return format(*value);
  return std::string(IsUnmeasured(r, key) ? kUnmeasured : kAbsent);
}

std::string Integer(int64_t v) {
  return std::to_string(v);
}

// Always one decimal: 98.7 gives "98.7", 2 gives "2.0".
std::string OneDecimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.1f", v);
  return buf;
}

std::string Mbps(int64_t kbps) {
  // Two decimals from FormatMbps, e.g. 931400 Kbps gives "931.40 Mbit/s".
  return FormatMbps(kbps, 2) + " Mbit/s";
}

// "a / b / c unit" from parts; a lone "-" or "error" when no part has a value.
std::string Joined(const std::vector<std::string>& parts, std::string_view unit) {
  const auto plain = [](const std::string& p) { return p == kAbsent || p == kUnmeasured; };
  // When no part has a value the cell collapses to one word, and "error" beats "-": max and avg
  // both "error" give just "error". Otherwise every part is kept, e.g. "error / 3 / error ms".
  if (std::all_of(parts.begin(), parts.end(), plain)) {
    const bool any_error = std::any_of(parts.begin(), parts.end(),
                                       [](const std::string& p) { return p == kUnmeasured; });
    return std::string(any_error ? kUnmeasured : kAbsent);
  }
  std::string text;
  for (const std::string& p : parts) {
    if (!text.empty()) text += " / ";
    text += p;
  }
  return text + " " + std::string(unit);
}

// A printable row: the label, and a function producing one direction's cell.
struct Row {
  std::string label;
  std::function<std::string(const DirectionResult&)> cell;
  bool always = true;  // else shown only when some direction has more than "-"
};

std::vector<Row> Rows(TestKind kind) {
  // The order here is the printed order of the rows.
  std::vector<Row> rows = {
      {"Bandwidth",
       [](const DirectionResult& r) {
         return Part(r, r.bandwidth_kbps, "bw",
                     [](uint64_t v) { return Mbps(static_cast<int64_t>(v)); });
       }},
      {"QoS",
       [](const DirectionResult& r) {
         return Part(r, r.qos_percent, "qos", [](double v) { return OneDecimal(v) + " %"; });
       }},
      {"Line speed", [](const DirectionResult& r) { return Part(r, r.line_kbps, "line", Mbps); }},
      {"Max / avg pause",
       [](const DirectionResult& r) {
         return Joined(
             {Part(r, r.max_pause_ms, "mp", Integer), Part(r, r.avg_pause_ms, "ap", Integer)},
             "ms");
       }},
      {"Route speed",
       [](const DirectionResult& r) { return Part(r, r.route_kbps, "route", Mbps); }},
      // Only the speed test reports its sessions.
      {"Sessions", [](const DirectionResult& r) { return Part(r, r.sessions, "sktused", Integer); },
       false},
      {"Transport",
       [](const DirectionResult& r) {
         return Part(r, r.transport, "type", [](const std::string& v) { return v; });
       }},
      {"RTT min/avg/max",
       [](const DirectionResult& r) {
         return Joined(
             {Part(r, r.rtt_min_ms, "rmin", Integer), Part(r, r.rtt_avg_ms, "ravg", Integer),
              Part(r, r.rtt_max_ms, "rmax", Integer)},
             "ms");
       }},
      {"Forced idle",
       [](const DirectionResult& r) {
         return Part(r, r.forced_idle_percent, "fi",
                     [](int64_t v) { return std::to_string(v) + " %"; });
       },
       false},
      {"Concurrency",
       [](const DirectionResult& r) { return Part(r, r.concurrency, "muc", OneDecimal); }, false},
      {"MTU", [](const DirectionResult& r) { return Part(r, r.mtu, "mtu", Integer); }, false},
  };
  if (kind == TestKind::kEfficiency) {
    // The speed test always sends 0 here; only the efficiency test computes the ratio.
    rows.push_back(
        {"Line / achieved",
         [](const DirectionResult& r) { return Part(r, r.line_to_achieved, "auc", Integer); },
         false});
  }
  return rows;
}

// Every cell but the last is padded to the shared width plus the gap so columns line up; the last
// is left as is.
void AppendLine(std::string* out, std::string_view label, const std::vector<std::string>& cells,
                size_t width) {
  std::string line(label);
  line.resize(kLabelWidth, ' ');
  for (size_t i = 0; i < cells.size(); ++i) {
    std::string cell = cells[i];
    // std::max keeps a cell wider than width whole instead of cutting it.
    if (i + 1 < cells.size()) cell.resize(std::max(width, cell.size()) + kColumnGap, ' ');
    line += cell;
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  *out += line + "\n";
}

}  // namespace

std::string FormatResultTable(const RunOutcome& outcome) {
  if (outcome.kind == TestKind::kCapacity) return FormatCapacityTable(outcome);
  std::string out;
  // Without results no header or rows are printed; only the report line can remain.
  if (!outcome.results.empty()) {
    std::vector<std::string> headers;
    for (const DirectionResult& r : outcome.results)
      headers.emplace_back(DirectionName(r.direction));
    std::vector<std::pair<std::string, std::vector<std::string>>> lines;
    // Width starts from the direction names so a column is never narrower than its header.
    size_t width = 0;
    for (const std::string& h : headers) width = std::max(width, h.size());
    for (const Row& row : Rows(outcome.kind)) {
      std::vector<std::string> cells;
      // Rows marked always are kept unconditionally; optional rows need one cell other than "-",
      // so a cell showing "error" also keeps the row.
      bool any = row.always;
      for (const DirectionResult& r : outcome.results) {
        cells.push_back(row.cell(r));
        if (cells.back() != kAbsent) any = true;
        width = std::max(width, cells.back().size());
      }
      if (any) lines.emplace_back(row.label, std::move(cells));
    }
    // The header line has an empty label, so the direction names start at the first column.
    AppendLine(&out, "", headers, width);
    for (const auto& [label, cells] : lines) AppendLine(&out, label, cells, width);
  }
  // The report line: "-" when the id is missing, then group, connection type and the proxy note
  // only when present; a proxy value of 0 adds nothing.
  if (outcome.report) {
    const ReportInfo& rep = *outcome.report;
    std::string line = "Report id";
    line.resize(kLabelWidth, ' ');
    line += rep.report_id ? std::to_string(*rep.report_id) : std::string(kAbsent);
    if (rep.group_id) line += "  (group " + std::to_string(*rep.group_id) + ")";
    if (rep.connection_type) line += "  connection: " + *rep.connection_type;
    if (rep.proxy && *rep.proxy) line += "  via a proxy";
    out += line + "\n";
  }
  return out;
}

}  // namespace zorvi::pagecli
