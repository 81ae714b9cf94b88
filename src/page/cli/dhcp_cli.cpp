#include "page/cli/dhcp_cli.h"

#include <CLI/CLI.hpp>
#include <sstream>
#include <string_view>
#include <vector>

#include "page/cli/dhcp_output.h"
#include "page/cli/dhcp_request.h"
#include "page/cli/option_checks.h"
#include "page/cli/page_session.h"
#include "page/cli/progress_display.h"
#include "page/cli/run_outcome.h"

namespace zorvi::pagecli {
namespace {

constexpr char kProgramName[] = "zorvi-page";
constexpr int kMaxTimeoutMs = 24 * 60 * 60 * 1000;

struct DhcpValues {
  std::string agent = "ws://127.0.0.1:" + std::to_string(page::kDefaultAgentPort);
  std::string options;
  int timeout = 0;
  int connect_timeout = 5000;
  bool no_version_check = false;
  std::string ca_file;
  std::string pin_sha256;
  bool json = false;
  bool no_progress = false;
  bool verbose = false;
  std::vector<std::string> params;
  DhcpTestOptions test;
  int retries = 0;
  int wait = 0;
  int group_id = 0;
  int test_id = 0;
  std::string sid;
};

void AddOptions(CLI::App* app, DhcpValues* v) {
  const char* test = "Test (page parameters)";
  app->add_option("--server", v->test.server,
                  "the test server that receives the report, host[:port] (testto)")
      ->required()
      ->check(PageValueCheck())
      ->option_text("HOST[:PORT] REQUIRED")
      ->group(test);
  app->add_option("--options", v->options,
                  "option codes to request, e.g. 1,3,6,15 (options); at most 255, each 0..255")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            std::string error;
            return ParseOptionList(text, &error) ? std::string() : error;
          },
          "CODES"))
      ->option_text("CODES")
      ->group(test);
  app->add_option("--retries", v->retries, "DISCOVERs after the first (retry; agent default 2)")
      ->check(CLI::Range(0, kDhcpMaxRetries))
      ->option_text("N")
      ->group(test);
  app->add_option("--wait", v->wait, "seconds to wait for an offer after each DISCOVER (timeo; 4)")
      ->check(CLI::Range(1, kDhcpMaxAttemptSeconds))
      ->option_text("S")
      ->group(test);
  app->add_option("--group-id", v->group_id, "group id of the report (groupid)")
      ->option_text("N")
      ->group(test);
  app->add_option("--test-id", v->test_id, "the test id the report carries (testid)")
      ->option_text("N")
      ->group(test);
  app->add_option("--sid", v->sid, "session id of the report (sid)")
      ->check(PageValueCheck())
      ->option_text("TEXT")
      ->group(test);
  app->add_option("--param", v->params, "any page parameter as KEY=VALUE, sent last; repeatable")
      ->check(RawParamCheck())
      ->option_text("KEY=VALUE ...")
      ->group(test);

  const char* agent = "Agent";
  app->add_option("--agent", v->agent, "the agent's address, ws://host:port or wss://host:port")
      ->check(AgentUrlCheck())
      ->option_text("URL (default " + v->agent + ")")
      ->group(agent);
  app->add_option("--timeout", v->timeout,
                  "time limit for the whole run in ms; default: 30 s plus every DISCOVER's wait")
      ->check(CLI::Range(1, kMaxTimeoutMs))
      ->option_text("MS")
      ->group(agent);
  app->add_option("--connect-timeout", v->connect_timeout,
                  "time limit in ms for each step of connecting to the agent")
      ->check(CLI::Range(1, kMaxTimeoutMs))
      ->option_text("MS (default 5000)")
      ->group(agent);
  app->add_flag("--no-version-check", v->no_version_check,
                "skip the version exchange a page makes before its test")
      ->group(agent);
  app->add_option("--ca-file", v->ca_file, "wss://: verify the agent's certificate (PEM)")
      ->check(CLI::ExistingFile)
      ->option_text("FILE")
      ->group(agent);
  app->add_option("--pin-sha256", v->pin_sha256, "wss://: accept only this certificate SHA-256")
      ->option_text("HEX")
      ->group(agent);

  const char* output = "Output";
  app->add_flag("--json", v->json, "print one JSON object instead of the table")->group(output);
  app->add_flag("--no-progress", v->no_progress, "no progress line")->group(output);
  app->add_flag("-v,--verbose", v->verbose, "show every message from the agent on standard error")
      ->group(output);
}

DhcpRun Run(const DhcpValues& v, const CLI::App& app, const SessionOptions& base, int timeout_ms,
            CliStreams streams) {
  const auto given = [&](const char* name) { return app.count(name) > 0; };
  DhcpTestOptions t = v.test;
  std::string error;
  if (given("--options")) t.options = *ParseOptionList(v.options, &error);
  if (given("--retries")) t.retries = v.retries;
  if (given("--wait")) t.wait_seconds = v.wait;
  if (given("--group-id")) t.group_id = v.group_id;
  if (given("--test-id")) t.test_id = v.test_id;
  if (given("--sid")) t.sid = v.sid;
  for (const std::string& p : v.params) t.raw.push_back(*ParseRawParam(p, &error));
  const ParamList params = BuildDhcpParams(t);
  SessionOptions session = base;
  // 0: no --timeout, the agent's own waits decide.
  session.timeout_ms = timeout_ms > 0 ? timeout_ms : DefaultDhcpTimeoutMs(params);

  // A verbose run writes whole lines; a progress line between them would only be torn.
  DhcpObserver observer(streams.err, !v.no_progress && !v.verbose && streams.err_is_terminal);
  MessageLog log(streams.err, nullptr);
  std::vector<RunObserver*> observers{&observer};
  if (v.verbose) {
    observers.insert(observers.begin(), &log);
    streams.err << kProgramName << ": request " << BuildTestRequest(params) << '\n';
  }
  DhcpRun run;
  run.outcome = RunPageTest(TestKind::kDhcp, params, session, observers);
  observer.Finish();
  run.result = observer.result();
  RunOutcome& o = run.outcome;
  const std::string audit = o.audit.value_or("");
  run.addresses = FindOfferAddresses(audit);
  run.bind_failed = o.status == RunStatus::kAgentError && IsDhcpBindFailure(o.message, audit);
  // The speed test's check for a bandwidth means nothing here: a DHCP run is complete with
  // its one result, with or without an offer.
  if (o.status == RunStatus::kMissingResults && run.result.received) {
    o.status = RunStatus::kOk;
    o.message.clear();
  } else if (o.status == RunStatus::kOk && !run.result.received) {
    o.status = RunStatus::kMissingResults;
    o.message = "the agent sent no DHCP result";
  }
  return run;
}

}  // namespace

bool IsDhcpCommand(int argc, const char* const* argv) {
  return argc > 1 && argv[1] != nullptr && std::string_view(argv[1]) == "dhcp";
}

int RunDhcpPageCli(int argc, const char* const* argv, CliStreams streams) {
  CLI::App app(
      "zorvi-page dhcp: asks the Zorvi agent whether a DHCP server answers on this machine's "
      "network segment, and which of the requested options it offers.",
      "zorvi-page dhcp");
  app.footer(
      "The agent binds the DHCP client port 68, which needs the CAP_NET_BIND_SERVICE "
      "capability.\nExit codes: 0 the test ran (with or without an offer), 2 usage, 3 cannot "
      "connect to the agent,\n4 refused by the version exchange, 5 the agent reported an error, "
      "6 unknown test type,\n7 time-out, 8 connection dropped, 9 no result.");
  DhcpValues v;
  AddOptions(&app, &v);
  std::ostringstream out, err;
  try {
    // argv[1] is "dhcp".
    std::vector<std::string> args;
    for (int i = argc - 1; i >= 2; --i) args.emplace_back(argv[i]);
    app.parse(args);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e, out, err);
    streams.out << out.str();
    streams.err << err.str();
    return code == 0 ? kExitOk : kExitUsage;
  }
  SessionOptions session;
  session.agent_url = v.agent;
  session.client.timeout_ms = v.connect_timeout;
  session.client.tls.verify_peer = !v.ca_file.empty();
  session.client.tls.ca_file = v.ca_file;
  session.client.tls.pinned_sha256 = v.pin_sha256;
  session.version_check = !v.no_version_check;
  const int timeout_ms = app.count("--timeout") > 0 ? v.timeout : 0;
  const DhcpRun run = Run(v, app, session, timeout_ms, streams);
  if (v.json) {
    streams.out << DhcpRunToJson(run, v.agent, v.test.server).dump(2) << '\n';
  } else {
    streams.out << FormatDhcpTable(run);
  }
  streams.out.flush();
  for (const std::string& w : run.outcome.warnings) {
    streams.err << kProgramName << ": warning: " << w << '\n';
  }
  if (run.outcome.status != RunStatus::kOk) {
    streams.err << kProgramName << ": " << run.outcome.message;
    if (run.outcome.error_code) streams.err << " (agent error " << *run.outcome.error_code << ")";
    streams.err << '\n';
  }
  if (run.bind_failed) streams.err << kProgramName << ": " << DhcpBindHint() << '\n';
  return ExitCode(run.outcome.status);
}

}  // namespace zorvi::pagecli
