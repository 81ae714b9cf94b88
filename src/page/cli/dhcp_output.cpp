/*
 * Turns a DhcpRun into what the user sees: a progress line during the run, then a fixed-width
 * table or one JSON object. DhcpObserver receives each agent event and redraws the status line. On
 * a result message it strips the result prefix from the message's first field and parses the rest,
 * and RunDhcpCommand reads that result after the run. The table and the JSON both show option
 * lists only once a result arrived; the offer wording depends on bind_failed, and the address
 * fields depend on the audit's offer line.
 */
#include "page/cli/dhcp_output.h"

#include <algorithm>
#include <cstdio>

#include "page/page_message.h"

namespace zorvi::pagecli {
namespace {

using nlohmann::json;

// The opening of a result message's body; it is removed only when present, so a body without it is
// parsed whole.
constexpr std::string_view kResultPrefix = "100";

template <typename T>
json OrNull(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

// Example: {1, 3, 6, 15} gives "1, 3, 6, 15"; an empty list gives "".
std::string JoinCodes(const std::vector<int>& codes) {
  std::string text;
  for (int c : codes) text += (text.empty() ? "" : ", ") + std::to_string(c);
  return text;
}

// Labels are left-aligned in 18 columns so that the values line up; "DHCP offer" is followed by
// eight spaces.
void Row(std::string* out, const char* label, const std::string& value) {
  char head[32];
  std::snprintf(head, sizeof(head), "%-18s", label);
  *out += head + value + "\n";
}

std::string OfferText(const DhcpRun& run) {
  const DhcpResult& r = run.result;
  // The bind failure is checked first, so it wins even when a result arrived.
  if (run.bind_failed) return "not tested (the client port could not be bound)";
  // No result, or an ip value that was not a number, shows "-".
  if (!r.received || !r.offer) return "-";
  if (*r.offer == 1) return "yes: a DHCP server offered an address";
  if (*r.offer == -1) return "error (the agent could not read it)";
  // With offer 0, an empty optrec means no server answered at all; a non-empty one means one
  // answered without an address.
  return r.received_text.empty() ? "no: no DHCP server answered"
                                 : "no: a DHCP server answered without an address";
}

std::string ListText(bool unreadable, const std::vector<int>& codes, const std::string& none) {
  if (unreadable) return "error";
  return codes.empty() ? none : JoinCodes(codes);
}

}  // namespace

std::string FormatDhcpProgressLine(int percent, const std::string& step) {
  std::string line = "dhcp";
  // A non-empty step replaces the bar and the number.
  if (!step.empty()) return line + "  " + step;
  char pct[16];
  // Only the printed number is clamped, so 130 shows "100%".
  std::snprintf(pct, sizeof(pct), " %3d%%", std::clamp(percent, 0, 100));
  return line + " " + ProgressBar(percent) + pct;
}

std::string FormatDhcpTable(const DhcpRun& run) {
  const RunOutcome& o = run.outcome;
  const DhcpResult& r = run.result;
  std::string out;
  // Result rows appear only when a result arrived or the bind failed; otherwise only the report
  // rows, if any, are printed.
  if (r.received || run.bind_failed) {
    Row(&out, "DHCP offer", OfferText(run));
    if (run.addresses) {
      Row(&out, "Offered address", run.addresses->offered);
      Row(&out, "Server address", run.addresses->server);
      if (run.addresses->relay != "0.0.0.0") Row(&out, "Relay address", run.addresses->relay);
    }
    Row(&out, "Requested options", ListText(r.requested_unreadable, r.requested_codes, "none"));
    Row(&out, "Offered options", ListText(r.received_unreadable, r.received_codes, "-"));
  }
  if (o.report) {
    // A report without an id shows "-"; id 43 in group 9 shows "43 (group 9)".
    std::string id = o.report->report_id ? std::to_string(*o.report->report_id) : "-";
    if (o.report->group_id) id += " (group " + std::to_string(*o.report->group_id) + ")";
    Row(&out, "Report id", id);
    if (o.report->connection_type) Row(&out, "Connection", *o.report->connection_type);
  }
  return out;
}

json DhcpRunToJson(const DhcpRun& run, const std::string& agent_url, const std::string& server) {
  const RunOutcome& o = run.outcome;
  const DhcpResult& r = run.result;
  json error = nullptr;
  // error stays null only for kOk.
  if (o.status != RunStatus::kOk) error = {{"message", o.message}, {"code", OrNull(o.error_code)}};
  json offer = nullptr;
  // offer is true for 1 and false for 0; it stays null for -1, for a non-numeric value, or when no
  // result arrived.
  if (r.received && r.offer && *r.offer != -1) offer = *r.offer == 1;
  const auto list = [&](bool unreadable, const std::string& text, const std::vector<int>& codes) {
    // A list is null when no result arrived or the agent marked it unreadable.
    return !r.received || unreadable ? json(nullptr) : json({{"text", text}, {"codes", codes}});
  };
  json report = nullptr;
  if (o.report) {
    report = {{"id", OrNull(o.report->report_id)},
              {"group_id", OrNull(o.report->group_id)},
              {"connection_type", OrNull(o.report->connection_type)},
              {"proxy", OrNull(o.report->proxy)}};
  }
  // The member pointer picks which address to read; all three are null when the audit had no offer
  // line.
  const auto address = [&](const std::string DhcpAddresses::*field) {
    return run.addresses ? json((*run.addresses).*field) : json(nullptr);
  };
  return {
      {"test", "dhcp"},
      {"ok", o.status == RunStatus::kOk},
      {"status", StatusName(o.status)},
      {"exit_code", ExitCode(o.status)},
      {"error", error},
      {"agent",
       {{"url", agent_url},
        {"version", o.agent_version.empty() ? json(nullptr) : json(o.agent_version)}}},
      {"server", server},
      {"offer", offer},
      {"offered_address", address(&DhcpAddresses::offered)},
      {"server_address", address(&DhcpAddresses::server)},
      {"relay_address", address(&DhcpAddresses::relay)},
      {"requested", list(r.requested_unreadable, r.requested_text, r.requested_codes)},
      {"offered_options", list(r.received_unreadable, r.received_text, r.received_codes)},
      {"bind_failed", run.bind_failed},
      {"hint", run.bind_failed ? json(DhcpBindHint()) : json(nullptr)},
      {"report", report},
      {"audit", OrNull(o.audit)},
      {"warnings", o.warnings},
  };
}

void DhcpObserver::OnMessage(const std::string& message, const AgentEvent& event) {
  switch (event.kind) {
    case EventKind::kStarted:
      line_.Show(FormatDhcpProgressLine(0, "starting"), "starting");
      break;
    case EventKind::kProgress:
      line_.Show(FormatDhcpProgressLine(event.progress.percent, ""),
                 PercentStep(event.progress.percent));
      break;
    case EventKind::kResult:
      // A message that ParsePageMessage rejects keeps the earlier result, but the line still moves
      // on to "finishing".
      if (const std::optional<page::PageMessage> m = page::ParsePageMessage(message)) {
        std::string_view body = m->field1;
        if (body.starts_with(kResultPrefix)) body.remove_prefix(kResultPrefix.size());
        result_ = ParseDhcpResultText(body);
      }
      line_.Show(FormatDhcpProgressLine(0, "finishing"), "finishing");
      break;
    default:
      break;
  }
}

}  // namespace zorvi::pagecli
