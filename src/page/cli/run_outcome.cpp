/*
 * Maps each RunStatus to its process exit code and to its JSON status name.
 */
#include "page/cli/run_outcome.h"

namespace zorvi::pagecli {

int ExitCode(RunStatus status) {
  switch (status) {
    case RunStatus::kOk:
      return kExitOk;
    case RunStatus::kConnectFailed:
      // Codes 3 to 9 follow the enumerator order, leaving 2 for usage errors.
      return 3;
    case RunStatus::kVersionRefused:
      return 4;
    case RunStatus::kAgentError:
      return 5;
    case RunStatus::kUnknownTestType:
      return 6;
    case RunStatus::kTimedOut:
      return 7;
    case RunStatus::kConnectionDropped:
      return 8;
    case RunStatus::kMissingResults:
      return 9;
  }
  // Reached only for a value outside the enumerators, which gets the internal exit code 1.
  return kExitInternal;
}

std::string_view StatusName(RunStatus status) {
  switch (status) {
    case RunStatus::kOk:
      return "ok";
    case RunStatus::kConnectFailed:
      return "connect_failed";
    case RunStatus::kVersionRefused:
      return "version_refused";
    case RunStatus::kAgentError:
      return "agent_error";
    case RunStatus::kUnknownTestType:
      return "unknown_test_type";
    case RunStatus::kTimedOut:
      return "timed_out";
    case RunStatus::kConnectionDropped:
      return "connection_dropped";
    case RunStatus::kMissingResults:
      return "missing_results";
  }
  // As in ExitCode, a value outside the enumerators gets the internal name.
  return "internal_error";
}

}  // namespace zorvi::pagecli
