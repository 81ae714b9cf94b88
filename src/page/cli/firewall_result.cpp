/*
 * Reads the firewall test's progress and result bodies, and shows an outcome. Progress and list
 * bodies are split into "&" parameters with page::SplitParams; ReadList sorts each "port:PROTO"
 * item into the TCP or UDP list or into unreadable. PortRunsText and FormatFirewallTable render an
 * outcome as aligned lines for people, and FirewallOutcomeToJson renders it as one JSON object
 * with null for every part that did not arrive.
 */
#include "page/cli/firewall_result.h"

#include <algorithm>

#include "page/page_message.h"

namespace zorvi::pagecli {
namespace {

// Items keep the order sent. A trailing ";" ends the loop without an empty item, while ";;" yields
// an empty item that goes to bad. Port 0 is accepted here.
void ReadList(std::string_view text, FirewallPorts* ports, std::vector<std::string>* bad) {
  while (!text.empty()) {
    const size_t semi = text.find(';');
    const std::string_view item = text.substr(0, semi);
    text = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
    const size_t colon = item.find(':');
    const std::optional<int64_t> port =
        colon == std::string_view::npos ? std::nullopt : ParseInteger(item.substr(0, colon));
    const std::string_view protocol =
        colon == std::string_view::npos ? std::string_view() : item.substr(colon + 1);
    if (!port || *port < 0 || *port > 65535 || (protocol != "TCP" && protocol != "UDP")) {
      bad->emplace_back(item);
      continue;
    }
    (protocol == "TCP" ? ports->tcp : ports->udp).push_back(static_cast<int>(*port));
  }
}

nlohmann::json PortsJson(const FirewallPorts& p) {
  return {{"tcp", p.tcp}, {"udp", p.udp}};
}

template <typename T>
nlohmann::json Optional(const std::optional<T>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

std::string Line(const std::string& label, const std::string& value) {
  std::string line = label;
  // Pads the label to 20 columns; a label longer than 20 would be cut.
  line.resize(20, ' ');
  return line + value + "\n";
}

}  // namespace

std::optional<FirewallProgressInfo> ParseFirewallProgress(std::string_view percent_field,
                                                          std::string_view text) {
  // Exactly three characters, e.g. "033" gives 33; nothing caps the value, so "999" gives 999.
  if (percent_field.size() != 3) return std::nullopt;
  const std::optional<uint64_t> percent = ParseUnsigned(percent_field);
  if (!percent) return std::nullopt;
  FirewallProgressInfo p;
  p.percent = static_cast<int>(*percent);
  // Unknown keys are ignored, a repeated key overwrites, and a value that is no integer leaves the
  // field empty, e.g. po=error.
  for (const auto& [key, value] : page::SplitParams(text)) {
    if (key == "po") {
      p.open = ParseInteger(value);
    } else if (key == "pb") {
      p.blocked = ParseInteger(value);
    } else if (key == "info") {
      p.port_under_test = value;
    } else if (key == "tpp") {
      p.attempts = ParseInteger(value);
    } else if (key == "blk") {
      p.block_complete = value == "comp";
    }
  }
  return p;
}

FirewallLists ParseFirewallLists(std::string_view text) {
  FirewallLists lists;
  for (const auto& [key, value] : page::SplitParams(text)) {
    if (key == "op") {
      // Both lists share unreadable, so bad items of either end up together.
      ReadList(value, &lists.open, &lists.unreadable);
    } else if (key == "bp") {
      ReadList(value, &lists.blocked, &lists.unreadable);
    } else if (key == "popen") {
      lists.open_count = ParseInteger(value);
    } else if (key == "pblock") {
      lists.blocked_count = ParseInteger(value);
    }
  }
  return lists;
}

std::string PortRunsText(const std::vector<int>& unsorted) {
  if (unsorted.empty()) return "-";
  std::vector<int> ports = unsorted;
  std::sort(ports.begin(), ports.end());
  std::string text;
  // Each pass extends j over consecutive ports, e.g. 5000, 5001, 5002 gives "5000-5002"; a
  // repeated port breaks the run and is printed again.
  for (size_t i = 0; i < ports.size();) {
    size_t j = i;
    while (j + 1 < ports.size() && ports[j + 1] == ports[j] + 1) ++j;
    if (!text.empty()) text += ", ";
    text += std::to_string(ports[i]);
    if (j > i) text += "-" + std::to_string(ports[j]);
    i = j + 1;
  }
  return text;
}

std::string FormatFirewallTable(const FirewallOutcome& o) {
  std::string out;
  if (o.lists) {
    const FirewallLists& l = *o.lists;
    out += Line("Open TCP ports", PortRunsText(l.open.tcp));
    out += Line("Blocked TCP ports", PortRunsText(l.blocked.tcp));
    out += Line("Open UDP ports", PortRunsText(l.open.udp));
    out += Line("Blocked UDP ports", PortRunsText(l.blocked.udp));
    const auto count = [](const std::optional<int64_t>& v) {
      return v ? std::to_string(*v) : std::string("-");
    };
    out += Line("Open / blocked", count(l.open_count) + " / " + count(l.blocked_count));
  }
  if (o.report && o.report->report_id) {
    std::string id = std::to_string(*o.report->report_id);
    // A negative report id is shown with "(not posted)".
    if (*o.report->report_id < 0) id += " (not posted)";
    if (o.report->group_id) id += " (group " + std::to_string(*o.report->group_id) + ")";
    out += Line("Report id", id);
  }
  return out;
}

nlohmann::json FirewallOutcomeToJson(const FirewallOutcome& o, const std::string& agent_url,
                                     const std::string& server) {
  nlohmann::json j;
  j["test"] = "firewall";
  j["ok"] = o.status == RunStatus::kOk;
  j["status"] = std::string(StatusName(o.status));
  j["exit_code"] = ExitCode(o.status);
  // error is null on success; otherwise its code may still be null.
  j["error"] = o.status == RunStatus::kOk
                   ? nlohmann::json(nullptr)
                   : nlohmann::json{{"message", o.message}, {"code", Optional(o.error_code)}};
  j["agent"] = {{"url", agent_url},
                {"version", o.agent_version.empty() ? nlohmann::json(nullptr)
                                                    : nlohmann::json(o.agent_version)}};
  j["server"] = server;
  j["ports_to_test"] = Optional(o.ports_to_test);
  // Without lists, all four list fields are null rather than absent, so the JSON always has the
  // same keys.
  if (o.lists) {
    j["open"] = PortsJson(o.lists->open);
    j["blocked"] = PortsJson(o.lists->blocked);
    j["open_count"] = Optional(o.lists->open_count);
    j["blocked_count"] = Optional(o.lists->blocked_count);
  } else {
    j["open"] = nullptr;
    j["blocked"] = nullptr;
    j["open_count"] = nullptr;
    j["blocked_count"] = nullptr;
  }
  if (o.report) {
    j["report"] = {{"id", Optional(o.report->report_id)},
                   {"group_id", Optional(o.report->group_id)},
                   {"connection_type", Optional(o.report->connection_type)},
                   {"proxy", Optional(o.report->proxy)}};
  } else {
    j["report"] = nullptr;
  }
  j["audit"] = Optional(o.audit);
  j["warnings"] = o.warnings;
  return j;
}

}  // namespace zorvi::pagecli
