/*
 * Turns a parsed command line into a run of the matching test kind, and holds the helpers every
 * kind's command shares for the progress style and the end-of-run lines. When no run is asked for,
 * RunPageCli prints the parser's own text and returns its exit code. Otherwise it dispatches by
 * kind and turns any exception that escapes into kExitInternal.
 */
#include "page/cli/page_cli.h"

#include <exception>

#include "page/cli/command_line.h"
#include "page/cli/dhcp_cli.h"
#include "page/cli/firewall_cli.h"
#include "page/cli/route_cli.h"
#include "page/cli/speed_cli.h"
#include "page/cli/voip_cli.h"

namespace zorvi::pagecli {
namespace {

constexpr char kProgramName[] = "zorvi-page";

int Run(const CliRequest& request, CliStreams streams) {
  switch (request.test.kind) {
    case TestKind::kSpeed:
    case TestKind::kEfficiency:
    case TestKind::kCapacity:
      return RunSpeedCommand(request, streams);
    case TestKind::kVoip:
      return RunVoipCommand(request, streams);
    case TestKind::kFirewall:
      return RunFirewallCommand(request, streams);
    case TestKind::kRoute:
      return RunRouteCommand(request, streams);
    case TestKind::kDhcp:
      return RunDhcpCommand(request, streams);
  }
  // Reached only for a kind value that the switch does not name.
  return kExitInternal;
}

}  // namespace

int RunPageCli(int argc, const char* const* argv, CliStreams streams) {
  const CliRequest request = ParseCommandLine(argc, argv);
  if (!request.run) {
    streams.out << request.out_text;
    streams.err << request.err_text;
    return request.exit_code;
  }
  try {
    return Run(request, streams);
  } catch (const std::exception& e) {
    // Only allocation failures and the like can get here; the runs report by value.
    streams.err << kProgramName << ": internal error: " << e.what() << '\n';
    return kExitInternal;
  }
}

// --no-progress always means none. A terminal that can redraw gets the redrawn line. Anywhere
// else, plain lines are shown only when the caller asked for them, as main does.
ProgressStyle ProgressStyleFor(bool wanted, const CliStreams& streams) {
  if (!wanted) return ProgressStyle::kNone;
  if (streams.err_is_terminal) return ProgressStyle::kRedraw;
  return streams.progress_lines ? ProgressStyle::kLines : ProgressStyle::kNone;
}

void PrintRequest(const CliRequest& request, CliStreams streams) {
  streams.err << kProgramName << ": request " << BuildTestRequest(request.params) << '\n';
}

// Warnings print even on success. A failed run adds one line with its message and, when the agent
// gave one, its code, as in "zorvi-page: ... (agent error 400)".
void PrintEnd(CliStreams streams, RunStatus status, const std::string& message,
              const std::optional<int>& error_code, const std::vector<std::string>& warnings) {
  for (const std::string& w : warnings) {
    streams.err << kProgramName << ": warning: " << w << '\n';
  }
  if (status == RunStatus::kOk) return;
  streams.err << kProgramName << ": " << message;
  if (error_code) streams.err << " (agent error " << *error_code << ")";
  streams.err << '\n';
}

}  // namespace zorvi::pagecli
