// What zorvi-page dhcp shows: a progress line while the agent waits for offers, the result as
// a table for people or one JSON object for programs, and the hint a Linux user needs when the
// agent could not bind the DHCP client port.
//
// The JSON object:
// {
//   "test": "dhcp", "ok": bool, "status": StatusName(...), "exit_code": int,
//   "error": null | {"message": text, "code": 400 | 500 | null},
//   "agent": {"url": text, "version": text | null}, "server": text,
//   "offer": true | false | null (null: no result, or the agent could not read it),
//   "offered_address", "server_address", "relay_address": text | null,
//   "requested": {"text": text, "codes": [int...]} | null,
//   "offered_options": {"text": text, "codes": [int...]} | null,
//   "bind_failed": bool, "hint": text | null,
//   "report": null | {"id", "group_id", "connection_type", "proxy"},
//   "audit": null | text, "warnings": [text...]
// }
//
// Ownership: DhcpObserver borrows its stream. Thread safety: one thread. Failures: none.
#pragma once

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

#include "page/cli/dhcp_result.h"
#include "page/cli/page_session.h"
#include "page/cli/progress_display.h"
#include "page/cli/run_outcome.h"

namespace zorvi::pagecli {

// The outcome of a DHCP run and what its messages said.
struct DhcpRun {
  RunOutcome outcome;
  DhcpResult result;
  std::optional<DhcpAddresses> addresses;  // from the audit text
  bool bind_failed = false;
};

// The line for a percent: "dhcp [#####---------------]  25%", or "dhcp  <step>".
std::string FormatDhcpProgressLine(int percent, const std::string& step);

std::string FormatDhcpTable(const DhcpRun& run);
nlohmann::json DhcpRunToJson(const DhcpRun& run, const std::string& agent_url,
                             const std::string& server);

// Collects the result text and shows the progress line in the given style.
class DhcpObserver : public RunObserver {
 public:
  DhcpObserver(std::ostream& out, ProgressStyle style) : line_(out, style) {}

  void OnMessage(const std::string& message, const AgentEvent& event) override;
  StatusLine& line() { return line_; }
  const DhcpResult& result() const { return result_; }

 private:
  StatusLine line_;
  DhcpResult result_;
};

}  // namespace zorvi::pagecli
