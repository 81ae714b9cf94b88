/*
 * Turns a RouteOutcome into text or JSON, and draws the running phase's hop table as agent
 * messages arrive. FormatRouteHops builds the fixed-width rows that both the final listing and the
 * live table use. FormatRouteOutcome and RouteOutcomeToJson take a phase's result when it has one,
 * and otherwise the hops its last progress message showed. RouteLiveTable feeds each message to
 * its own RouteTracker and shows that tracker's current phase; Draw remembers the last text and
 * its line count so the next draw can overwrite it.
 */
#include "page/cli/route_output.h"

#include <cstdio>

namespace zorvi::pagecli {
namespace {

// A negative time means no measurement and prints as "*".
std::string Ms(int ms) {
  return ms < 0 ? std::string("*") : std::to_string(ms);
}

// Pads on the right to width; text that already fills the width gets one trailing space, so the
// next column stays apart.
std::string Column(const std::string& text, size_t width) {
  return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

std::string RightColumn(const std::string& text, size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

// Empty text and the agent's "-" placeholder both become JSON null.
nlohmann::json Text(const std::string& text) {
  return text.empty() || text == "-" ? nlohmann::json() : nlohmann::json(text);
}

nlohmann::json Number(int value) {
  return value < 0 ? nlohmann::json() : nlohmann::json(value);
}

}  // namespace

std::string FormatRouteHops(const RouteResult& result) {
  std::string text = " hop  address            min    avg    max   loss  name\n";
  for (const RouteHopInfo& h : result.hops) {
    // A hop with no average answered no probe, so all three times print "*" whatever min and max
    // hold; the hop number is index + 1, so index 0 prints as "   1".
    const bool silent = h.avg_ms < 0;
    text += RightColumn(std::to_string(h.index + 1), 4) + "  " +
            Column(h.address == "-" || h.address.empty() ? "*" : h.address, 17) +
            RightColumn(silent ? "*" : Ms(h.min_ms), 5) +
            RightColumn(silent ? "*" : Ms(h.avg_ms), 7) +
            RightColumn(silent ? "*" : Ms(h.max_ms), 7) +
            RightColumn(std::to_string(h.loss_percent) + "%", 7) + "  " +
            (h.name.empty() || h.name == "-" ? "" : h.name) + "\n";
  }
  return text;
}

std::string FormatRouteOutcome(const RouteOutcome& outcome) {
  std::string text;
  for (const RoutePhase& p : outcome.phases) {
    // A finished phase shows its result, and a phase cut short shows its last progress hops; a
    // phase with neither is left out.
    const std::optional<RouteResult>& r = p.result ? p.result : p.live;
    if (!r) continue;
    text += "Route " + DescribePhase(*r, p.server_trace) + ", " + std::to_string(r->pings_per_hop) +
            " probes per hop (times in ms)\n";
    text += FormatRouteHops(*r);
    if (p.report && p.report->report_id) {
      text += "report id " + std::to_string(*p.report->report_id) + "\n";
    }
    text += "\n";
  }
  for (const std::string& e : outcome.errors) text += "agent error: " + e + "\n";
  return text;
}

nlohmann::json RouteOutcomeToJson(const RouteOutcome& outcome, const std::string& agent_url,
                                  const std::string& server) {
  nlohmann::json j;
  j["ok"] = outcome.status == RunStatus::kOk;
  j["status"] = std::string(StatusName(outcome.status));
  j["test"] = "route";
  j["agent"] = agent_url;
  j["server"] = server;
  j["agent_version"] = Text(outcome.agent_version);
  if (!outcome.message.empty()) j["error"] = outcome.message;
  j["agent_errors"] = outcome.errors;
  nlohmann::json phases = nlohmann::json::array();
  for (const RoutePhase& p : outcome.phases) {
    nlohmann::json ph;
    ph["trace"] = p.server_trace ? "server_to_client" : "client_to_address";
    // complete is true only with the result message; otherwise the hops below come from progress
    // data.
    ph["complete"] = p.result.has_value();
    const std::optional<RouteResult>& r = p.result ? p.result : p.live;
    if (r) {
      ph["address"] = r->address;
      ph["direction"] = r->direction;
      ph["pings_per_hop"] = r->pings_per_hop;
      nlohmann::json hops = nlohmann::json::array();
      for (const RouteHopInfo& h : r->hops) {
        hops.push_back({{"hop", h.index + 1},
                        {"address", Text(h.address)},
                        {"null", h.null_hop},
                        {"min_ms", Number(h.min_ms)},
                        {"avg_ms", Number(h.avg_ms)},
                        {"max_ms", Number(h.max_ms)},
                        {"loss_percent", h.loss_percent},
                        {"name", Text(h.name)},
                        {"nwho", Text(h.nwho)},
                        {"geo", Text(h.geo)}});
      }
      ph["hops"] = hops;
    }
    if (p.audit) ph["audit"] = *p.audit;
    if (p.report) {
      ph["report_id"] =
          p.report->report_id ? nlohmann::json(*p.report->report_id) : nlohmann::json();
      if (p.report->group_id) ph["group_id"] = *p.report->group_id;
    }
    phases.push_back(ph);
  }
  j["phases"] = phases;
  return j;
}

void RouteLiveTable::OnMessage(const std::string& message, const AgentEvent& /*event*/) {
  // With kNone the tracker is not fed either, so nothing is kept.
  if (style_ == ProgressStyle::kNone) return;
  tracker_.Feed(message);
  const int current = tracker_.current();
  if (current < 0) return;
  const RoutePhase& p = tracker_.phases()[static_cast<size_t>(current)];
  if (style_ == ProgressStyle::kLines) {
    if (!p.live) return;
    // The key joins the phase index and the percent step, so a new phase prints even at the same
    // step, and repeated progress within one step prints nothing.
    const std::string step = std::to_string(current) + " " + PercentStep(p.percent);
    if (step == last_step_) return;
    last_step_ = step;
    out_ << "Route " << DescribePhase(*p.live, p.server_trace) << ": " << p.percent << "%, "
         << p.live->hops.size() << " hops\n"
         << std::flush;
    return;
  }
  // The table is erased once the phase has its result, and stays blank before any hop data exists.
  if (p.result || !p.live) {
    Draw("");
    return;
  }
  Draw("Route " + DescribePhase(*p.live, p.server_trace) + ": " + std::to_string(p.percent) +
       "%\n" + FormatRouteHops(*p.live));
}

void RouteLiveTable::Draw(const std::string& text) {
  if (text == drawn_) return;
  // Back to the first line of the table drawn last, then each line afresh.
  if (lines_ > 0) out_ << "\x1b[" << lines_ << "A\r";
  out_ << "\x1b[J" << text;
  out_.flush();
  drawn_ = text;
  // Every drawn text ends in a newline, so the cursor rests below the table; a title, the heading
  // and three hops make 5 lines, and the next draw moves up 5.
  lines_ = static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

void RouteLiveTable::Finish() {
  // Draw skips an erase when nothing is shown, so the destructor's call after an explicit Finish
  // writes nothing.
  if (style_ == ProgressStyle::kRedraw) Draw("");
}

}  // namespace zorvi::pagecli
