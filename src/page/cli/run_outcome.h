// How a test run ended, what it measured, and the process exit code for it.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "page/cli/request_params.h"
#include "page/cli/speed_result.h"

namespace zorvi::pagecli {

enum class RunStatus {
  kOk,
  kConnectFailed,      // the agent could not be reached or refused the WebSocket upgrade
  kVersionRefused,     // the version exchange ended in "update required" (or no answer)
  kAgentError,         // the agent sent a 400 or 500 message
  kUnknownTestType,    // the agent answered with the closing messages of an unknown type
  kTimedOut,           // the test did not end within the time limit
  kConnectionDropped,  // the agent closed the connection before the test ended
  kMissingResults,     // the test ended without a bandwidth for every direction
};

// Exit codes, stable for scripts.
inline constexpr int kExitOk = 0;
inline constexpr int kExitInternal = 1;
inline constexpr int kExitUsage = 2;
int ExitCode(RunStatus status);  // 0, 3 .. 9 in the order of RunStatus

// "ok", "connect_failed", "version_refused", "agent_error", "unknown_test_type", "timed_out",
// "connection_dropped", "missing_results".
std::string_view StatusName(RunStatus status);

struct RunOutcome {
  TestKind kind = TestKind::kSpeed;
  RunStatus status = RunStatus::kOk;
  std::string message;                   // what went wrong, for a person; empty when ok
  std::optional<int> error_code;         // 400 or 500 with kAgentError
  std::string agent_version;             // from the version exchange; empty without one
  std::vector<DirectionResult> results;  // in the order the agent sent them
  std::optional<ReportInfo> report;
  std::optional<std::string> audit;
  std::vector<std::string> warnings;  // things a person should know even when ok
};

}  // namespace zorvi::pagecli
