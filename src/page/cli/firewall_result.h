// The firewall test's texts as the page reads them, its outcome, and how it is shown.
//
// Agent messages: progress "%%010100010401020023" + percent + "po=<open>&pb=<blocked>
// [&info=<port> TCP|UDP&tpp=<attempts>][&blk=comp]"; the result "%%010100010701020000op=<list>
// &bp=<list>&popen=<n>&pblock=<m>" whose lists are "port:TCP" / "port:UDP" joined by ";"; the
// audit and the report id as for every test.
//
// Thread safety: pure functions and plain values. Failures: a text that cannot be read gives
// empty fields (never a throw).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "page/cli/run_outcome.h"
#include "page/cli/speed_result.h"

namespace zorvi::pagecli {

struct FirewallProgressInfo {
  int percent = 0;
  std::optional<int64_t> open;      // po ("error": none)
  std::optional<int64_t> blocked;   // pb
  std::string port_under_test;      // info, "5060 UDP"
  std::optional<int64_t> attempts;  // tpp
  bool block_complete = false;      // blk=comp
};

// percent_field: the three digits of field 1; text: field 2. Empty when the percent is not
// three digits.
std::optional<FirewallProgressInfo> ParseFirewallProgress(std::string_view percent_field,
                                                          std::string_view text);

struct FirewallPorts {
  std::vector<int> tcp;
  std::vector<int> udp;
};

struct FirewallLists {
  FirewallPorts open;
  FirewallPorts blocked;
  std::optional<int64_t> open_count;     // popen
  std::optional<int64_t> blocked_count;  // pblock
  std::vector<std::string> unreadable;   // list items that were not "port:TCP|UDP"
};

// text: the body after the result header, "op=...&bp=...&popen=N&pblock=M".
FirewallLists ParseFirewallLists(std::string_view text);

struct FirewallOutcome {
  RunStatus status = RunStatus::kOk;
  std::string message;
  std::optional<int> error_code;  // 400 or 500
  std::string agent_version;
  std::optional<int64_t> ports_to_test;  // the start text's "ptbt"
  std::optional<FirewallLists> lists;
  std::optional<ReportInfo> report;
  std::optional<std::string> audit;
  std::vector<std::string> warnings;
};

// "80, 443, 5000-5010" (runs of consecutive ports joined), "-" when empty.
std::string PortRunsText(const std::vector<int>& ports);
// Newline-terminated lines for people.
std::string FormatFirewallTable(const FirewallOutcome& outcome);
// {"test": "firewall", "ok", "status", "exit_code", "error": null | {"message", "code"},
//  "agent": {"url", "version"}, "server", "ports_to_test",
//  "open": {"tcp": [...], "udp": [...]}, "blocked": {"tcp": [...], "udp": [...]},
//  "open_count", "blocked_count", "report": null | {...}, "audit", "warnings"}
nlohmann::json FirewallOutcomeToJson(const FirewallOutcome& outcome, const std::string& agent_url,
                                     const std::string& server);

}  // namespace zorvi::pagecli
