/*
 * Runs the DHCP subcommand. It registers three options with CLI11, copies only the ones given into
 * the test's choices, then runs the test through the page session with a progress observer, and a
 * message log ahead of it when verbose. After the run, the observer's parsed result and the audit
 * text decide the offered addresses, whether the failure was a port bind, and a DHCP-specific
 * correction of the outcome status. RunDhcpCommand prints the run as a table or JSON, then the end
 * line and, when needed, the bind hint, and returns the status's exit code.
 */
#include "page/cli/dhcp_cli.h"

#include <vector>

#include "page/cli/dhcp_output.h"
#include "page/cli/dhcp_request.h"
#include "page/cli/page_session.h"
#include "page/cli/progress_display.h"
#include "page/cli/run_outcome.h"

namespace zorvi::pagecli {
namespace {

constexpr char kProgramName[] = "zorvi-page";

DhcpRun Run(const CliRequest& request, CliStreams streams) {
  // A verbose run writes whole lines; a line redrawn between them would only be torn.
  const ProgressStyle style = ProgressStyleFor(request.progress, streams);
  // With --verbose and a redrawing style, the style becomes kNone; every other combination keeps
  // the style that ProgressStyleFor chose.
  DhcpObserver observer(streams.err, request.verbose && style == ProgressStyle::kRedraw
                                         ? ProgressStyle::kNone
                                         : style);
  MessageLog log(streams.err, nullptr);
  std::vector<RunObserver*> observers{&observer};
  if (request.verbose) {
    observers.insert(observers.begin(), &log);
    PrintRequest(request, streams);
  }
  DhcpRun run;
  run.outcome = RunPageTest(TestKind::kDhcp, request.params, request.session, observers);
  // The status line is finished right after the run, before the result is read or anything else
  // writes to the streams.
  observer.line().Finish();
  run.result = observer.result();
  RunOutcome& o = run.outcome;
  // Without an audit the text is empty, so no offer line is found and only the error message can
  // flag a bind failure.
  const std::string audit = o.audit.value_or("");
  run.addresses = FindOfferAddresses(audit);
  // Only an agent error counts as a bind failure; under any other status the bind line in the
  // audit is ignored.
  run.bind_failed = o.status == RunStatus::kAgentError && IsDhcpBindFailure(o.message, audit);
  // The speed test's check for a bandwidth means nothing here: a DHCP run is complete with
  // its one result, with or without an offer.
  if (o.status == RunStatus::kMissingResults && run.result.received) {
    // Example: kMissingResults with an ip field parsed becomes kOk (exit code 0), and its message
    // is dropped.
    o.status = RunStatus::kOk;
    o.message.clear();
  } else if (o.status == RunStatus::kOk && !run.result.received) {
    // The reverse case: a run the session called ok but that produced no ip field is reported as
    // missing results.
    o.status = RunStatus::kMissingResults;
    o.message = "the agent sent no DHCP result";
  }
  return run;
}

}  // namespace

void AddDhcpOptions(CLI::App* sub, DhcpCliValues* v, const char* group) {
  // The validator runs ParseOptionList and returns its message, so "1,256" is refused while
  // parsing the command line.
  sub->add_option("--options", v->options,
                  "option codes to request, e.g. 1,3,6,15 (options); at most 255, each 0..255")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            std::string error;
            return ParseOptionList(text, &error) ? std::string() : error;
          },
          "CODES"))
      ->option_text("CODES")
      ->group(group);
  // Range 0..kDhcpMaxRetries, so 11 is refused.
  sub->add_option("--retries", v->retries, "DISCOVERs after the first (retry; agent default 2)")
      ->check(CLI::Range(0, kDhcpMaxRetries))
      ->option_text("N")
      ->group(group);
  // Range 1..kDhcpMaxAttemptSeconds, so 0 and 61 are refused.
  sub->add_option("--wait", v->wait, "seconds to wait for an offer after each DISCOVER (timeo; 4)")
      ->check(CLI::Range(1, kDhcpMaxAttemptSeconds))
      ->option_text("S")
      ->group(group);
}

void FinishDhcpOptions(const DhcpCliValues& v, const CLI::App& sub, TestOptions* t) {
  // Only options that appeared are copied; the rest stay empty, so DhcpTestParams omits them and
  // the agent applies its defaults.
  const auto given = [&](const char* name) { return sub.count(name) > 0; };
  DhcpOptions& o = t->dhcp;
  std::string error;
  // The --options validator has already accepted this text, so ParseOptionList returns codes here
  // and the dereference holds.
  if (given("--options")) o.options = *ParseOptionList(v.options, &error);
  if (given("--retries")) o.retries = v.retries;
  if (given("--wait")) o.wait_seconds = v.wait;
}

int RunDhcpCommand(const CliRequest& request, CliStreams streams) {
  const DhcpRun run = Run(request, streams);
  if (request.json) {
    streams.out << DhcpRunToJson(run, request.session.agent_url, request.test.server).dump(2)
                << '\n';
  } else {
    streams.out << FormatDhcpTable(run);
  }
  streams.out.flush();
  PrintEnd(streams, run.outcome.status, run.outcome.message, run.outcome.error_code,
           run.outcome.warnings);
  // The hint is printed in both modes; in JSON mode the object also carries it in its "hint"
  // field.
  if (run.bind_failed) streams.err << kProgramName << ": " << DhcpBindHint() << '\n';
  return ExitCode(run.outcome.status);
}

}  // namespace zorvi::pagecli
