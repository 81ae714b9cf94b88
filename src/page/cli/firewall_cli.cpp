/*
 * Wires the firewall subcommand into the command line and runs it. AddFirewallOptions binds the
 * options to a FirewallCliValues, FinishFirewallOptions turns those values into the test's
 * testports text (either --ports as given or a text built from --tcp/--udp), and
 * RunFirewallCommand runs the session. The session's observers draw a progress line and, with
 * verbose, log every message through that same line. The progress line is finished before the
 * outcome is printed as a table or JSON, followed by the end lines.
 */
#include "page/cli/firewall_cli.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "page/cli/firewall_session.h"
#include "page/cli/option_checks.h"
#include "page/cli/progress_display.h"
#include "page/cli/run_outcome.h"

namespace zorvi::pagecli {
namespace {

// "firewall [#####---------------]  25%  5060 UDP  open 3  blocked 1".
std::string ProgressLine(const FirewallProgressInfo& p) {
  char pct[8];
  // The percent is clamped for the text only, so "%3d%%" stays within pct, e.g. 5 gives "  5%" and
  // 250 gives "100%"; ProgressBar still gets the raw value.
  std::snprintf(pct, sizeof(pct), "%3d%%", std::clamp(p.percent, 0, 100));
  std::string line = "firewall " + ProgressBar(p.percent) + " " + pct;
  if (!p.port_under_test.empty()) line += "  " + p.port_under_test;
  // "?" stands for a count that was absent or not an integer, e.g. pb=error gives "blocked ?".
  line += "  open " + (p.open ? std::to_string(*p.open) : std::string("?"));
  line += "  blocked " + (p.blocked ? std::to_string(*p.blocked) : std::string("?"));
  return line;
}

class FirewallProgressLine : public RunObserver {
 public:
  FirewallProgressLine(std::ostream& out, ProgressStyle style) : line_(out, style) {}
  void OnMessage(const std::string& message, const AgentEvent& event) override {
    // Only progress events redraw the line. The raw message is classified again to get the
    // firewall fields, and a progress text whose percent is not three digits shows nothing.
    if (event.kind != EventKind::kProgress) return;
    if (const std::optional<FirewallProgressInfo> p = ClassifyFirewallMessage(message).progress) {
      line_.Show(ProgressLine(*p), PercentStep(p->percent));
    }
  }
  // Exposed so the message log writes through the same status line and the command can finish it
  // after the run.
  StatusLine& line() { return line_; }

 private:
  StatusLine line_;
};

}  // namespace

void AddFirewallOptions(CLI::App* sub, FirewallCliValues* v, const char* group) {
  sub->add_option("--ports", v->ports,
                  "the page's testports text as it stands, e.g. "
                  "80/80/tcp/3+5060/5061/udp/2/x/4000/yes")
      ->check(PageValueCheck())
      ->option_text("TEXT")
      ->group(group);
  sub->add_option("--tcp", v->tcp, "TCP ports to test, e.g. 80,443,8000-8010 (one block each)")
      ->option_text("LIST")
      ->group(group);
  sub->add_option("--udp", v->udp, "UDP ports to test, e.g. 5060-5061")
      ->option_text("LIST")
      ->group(group);
  sub->add_option("--attempts", v->attempts, "probes per port with --tcp/--udp (default 3)")
      ->check(CLI::Range(0, 300))
      ->option_text("N")
      ->group(group);
  sub->add_option("--probe-timeout", v->probe_timeout,
                  "probe time-out in ms with --tcp/--udp (default: the agent's 2000)")
      ->check(CLI::Range(1, 600000))
      ->option_text("MS")
      ->group(group);
  sub->add_flag("--check", v->check,
                "UDP time-out check: the NAT mapping must stay open for the probe time-out")
      ->group(group);
}

std::string FinishFirewallOptions(const FirewallCliValues& v, const CLI::App& /*sub*/,
                                  TestOptions* t) {
  if (!v.ports.empty()) {
    // --ports wins outright: it returns before --attempts, --probe-timeout and --check are looked
    // at, so those are ignored with it.
    if (!v.tcp.empty() || !v.udp.empty()) return "--ports and --tcp/--udp exclude each other";
    t->test_ports = v.ports;
    return {};
  }
  // BuildTestPorts writes the check flag only when a time-out is given, so --check without
  // --probe-timeout would be dropped silently; this rejects it instead.
  if (v.check && v.probe_timeout == 0) return "--check needs --probe-timeout";
  std::string error;
  const std::optional<std::string> built =
      BuildTestPorts(v.tcp, v.udp, v.attempts, v.probe_timeout, v.check, &error);
  if (!built) return error;
  // Both lists empty gives an empty text, e.g. "firewall --server s" alone, which is a usage
  // error.
  if (built->empty()) return "give --ports, or --tcp and/or --udp";
  t->test_ports = *built;
  return {};
}

int RunFirewallCommand(const CliRequest& request, CliStreams streams) {
  FirewallProgressLine progress(streams.err, ProgressStyleFor(request.progress, streams));
  // The log shares the progress line, so logged messages and the redrawn status line go to the
  // same standard error.
  MessageLog log(streams.err, progress.line());
  std::vector<RunObserver*> observers;
  if (request.verbose) observers.push_back(&log);
  observers.push_back(&progress);
  if (request.verbose) PrintRequest(request, streams);
  const FirewallOutcome outcome = RunFirewallTest(request.params, request.session, observers);
  progress.line().Finish();
  if (request.json) {
    streams.out
        << FirewallOutcomeToJson(outcome, request.session.agent_url, request.test.server).dump(2)
        << '\n';
  } else {
    streams.out << FormatFirewallTable(outcome);
  }
  streams.out.flush();
  PrintEnd(streams, outcome.status, outcome.message, outcome.error_code, outcome.warnings);
  // The exit code follows the run status, e.g. 5 for an agent error as the flow test expects.
  return ExitCode(outcome.status);
}

}  // namespace zorvi::pagecli
