#include "page/cli/page_cli.h"

#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "page/cli/capacity_output.h"
#include "page/cli/command_line.h"
#include "page/cli/dhcp_cli.h"
#include "page/cli/firewall_cli.h"
#include "page/cli/page_session.h"
#include "page/cli/progress_display.h"
#include "page/cli/request_params.h"
#include "page/cli/result_json.h"
#include "page/cli/result_table.h"
#include "page/cli/run_outcome.h"
#include "page/cli/voip_cli.h"

namespace zorvi::pagecli {
namespace {

constexpr char kProgramName[] = "zorvi-page";

int Run(const CliRequest& request, CliStreams streams) {
  if (request.route) {
    return RunRouteCommand(*request.route, streams.out, streams.err, streams.err_is_terminal);
  }
  const ParamList params = BuildTestParams(request.test);
  SessionOptions session = request.session;
  session.timeout_ms = request.timeout_ms.value_or(DefaultTimeoutMs(request.test.kind, params));

  ProgressDisplay progress(streams.err, request.progress && streams.err_is_terminal);
  MessageLog log(streams.err, &progress);
  std::vector<RunObserver*> observers;
  if (request.verbose) observers.push_back(&log);
  observers.push_back(&progress);
  // The capacity test's live line per finished stream (collected for --json in any case).
  CapacityCycleLog cycles(streams.err, &progress, request.progress);
  if (request.test.kind == TestKind::kCapacity) observers.push_back(&cycles);
  if (request.verbose) {
    streams.err << kProgramName << ": request " << BuildTestRequest(params) << '\n';
  }

  const RunOutcome outcome = RunPageTest(request.test.kind, params, session, observers);
  progress.Finish();

  if (request.json) {
    nlohmann::json json = OutcomeToJson(outcome, session.agent_url, request.test.server);
    if (request.test.kind == TestKind::kCapacity)
      json["cycles"] = CapacityCyclesJson(cycles.cycles());
    streams.out << json.dump(2) << '\n';
  } else {
    streams.out << FormatResultTable(outcome);
  }
  streams.out.flush();
  for (const std::string& w : outcome.warnings) {
    streams.err << kProgramName << ": warning: " << w << '\n';
  }
  if (outcome.status != RunStatus::kOk) {
    streams.err << kProgramName << ": " << outcome.message;
    if (outcome.error_code) streams.err << " (agent error " << *outcome.error_code << ")";
    streams.err << '\n';
  }
  return ExitCode(outcome.status);
}

}  // namespace

int RunPageCli(int argc, const char* const* argv, CliStreams streams) {
  if (argc > 1 && std::string_view(argv[1]) == "firewall") {
    return RunFirewallCli(argc, argv, streams);
  }
  if (IsVoipCommand(argc, argv)) return RunVoipPageCli(argc, argv, streams);
  if (IsDhcpCommand(argc, argv)) {  // a command line of its own (dhcp_cli.h)
    try {
      return RunDhcpPageCli(argc, argv, streams);
    } catch (const std::exception& e) {
      streams.err << kProgramName << ": internal error: " << e.what() << '\n';
      return kExitInternal;
    }
  }
  const CliRequest request = ParseCommandLine(argc, argv);
  if (!request.run) {
    streams.out << request.out_text;
    streams.err << request.err_text;
    return request.exit_code;
  }
  try {
    return Run(request, streams);
  } catch (const std::exception& e) {
    // Only allocation failures and the like can get here; the run itself reports by value.
    streams.err << kProgramName << ": internal error: " << e.what() << '\n';
    return kExitInternal;
  }
}

}  // namespace zorvi::pagecli
