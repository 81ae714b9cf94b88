/*
 * Wires the route test into the shared command line and runs it. AddRouteOptions binds the route
 * flags to a RouteCliValues that CLI11 fills while parsing; FinishRouteOptions, called after
 * parsing, copies into TestOptions::route only the options actually given, so the rest keep their
 * defaults. RunRouteCommand runs the test with the live hop table, and the message log when
 * verbose, as observers, then prints the hop table or JSON and the closing status.
 */
#include "page/cli/route_cli.h"

#include <vector>

#include "page/cli/option_checks.h"
#include "page/cli/progress_display.h"
#include "page/cli/route_output.h"
#include "page/cli/route_run.h"
#include "page/cli/run_outcome.h"

namespace zorvi::pagecli {

void AddRouteOptions(CLI::App* sub, RouteCliValues* v, const char* group) {
  // CLI::Range makes parsing fail on values outside the bounds, e.g. 5000 probes per hop.
  sub->add_option("--pings-per-hop", v->pings, "probes per hop (pingsperhop; agent default 7)")
      ->check(CLI::Range(0, 30))
      ->option_text("N")
      ->group(group);
  sub->add_option("--ping-timeout", v->ping_timeout,
                  "ms each probe waits for its answer (pingtimeout; default 8000)")
      ->check(CLI::Range(0, 30000))
      ->option_text("MS")
      ->group(group);
  sub->add_option("--node-timeout", v->node_timeout,
                  "ms after a hop's last probe when it counts as finished (nodetimeout; 6000)")
      ->check(CLI::Range(0, 60000))
      ->option_text("MS")
      ->group(group);
  sub->add_option("--null-hops", v->null_hops,
                  "finished hops in a row that end a trace (nullhop; default 4)")
      ->check(CLI::Range(0, 64))
      ->option_text("N")
      ->group(group);
  sub->add_flag("--one-way", v->one_way, "one trace only (bidirectional=no)")->group(group);
  sub->add_flag("--from-client", v->from_client,
                "with --one-way: this machine traces, not the server (tracefrom=CLIENT)")
      ->group(group);
  sub->add_option("--address", v->address,
                  "the address this machine traces to, host[:port] (defaultaddress; default: "
                  "the test server)")
      ->check(PageValueCheck())
      ->option_text("HOST")
      ->group(group);
  sub->add_option("--trace-list", v->trace_list,
                  "only these addresses, joined by '+'; the first is traced (allowtraceany=no, "
                  "tracelist)")
      ->check(PageValueCheck())
      ->option_text("A+B")
      ->group(group);
}

void FinishRouteOptions(const RouteCliValues& v, const CLI::App& sub, TestOptions* t) {
  // Counts occurrences on the command line, so an explicit value equal to the default, even 0, is
  // still passed on.
  const auto given = [&](const char* name) { return sub.count(name) > 0; };
  RouteOptions& o = t->route;
  if (given("--pings-per-hop")) o.pings_per_hop = v.pings;
  if (given("--ping-timeout")) o.ping_timeout_ms = v.ping_timeout;
  if (given("--node-timeout")) o.node_timeout_ms = v.node_timeout;
  if (given("--null-hops")) o.null_hops = v.null_hops;
  // Flags are copied unconditionally because false is also their unset state.
  o.one_way = v.one_way;
  o.from_client = v.from_client;
  if (given("--address")) o.address = v.address;
  if (given("--trace-list")) o.trace_list = v.trace_list;
}

int RunRouteCommand(const CliRequest& request, CliStreams streams) {
  // A verbose run writes whole lines; a table redrawn between them would only be torn.
  const ProgressStyle style = ProgressStyleFor(request.progress, streams);
  // Only the redraw style is turned off for verbose runs; other styles pass through.
  RouteLiveTable live(
      streams.err,
      request.verbose && style == ProgressStyle::kRedraw ? ProgressStyle::kNone : style,
      request.params);
  MessageLog log(streams.err, nullptr);
  std::vector<RunObserver*> observers{&live};
  // Verbose runs add the message log as a second observer and echo the request before the run
  // starts.
  if (request.verbose) {
    observers.push_back(&log);
    PrintRequest(request, streams);
  }
  const RouteOutcome outcome = RunRouteTest(request.params, request.session, observers);
  // The live table is closed before the outcome is written, so its last state is complete on
  // standard error.
  live.Finish();
  if (request.json) {
    streams.out
        << RouteOutcomeToJson(outcome, request.session.agent_url, request.test.server).dump(2)
        << '\n';
  } else {
    streams.out << FormatRouteOutcome(outcome);
  }
  // Flushed before PrintEnd writes to standard error, so the outcome comes first when both streams
  // reach the same terminal.
  streams.out.flush();
  PrintEnd(streams, outcome.status, outcome.message, outcome.error_code, {});
  // The exit code is derived from the run's status alone.
  return ExitCode(outcome.status);
}

}  // namespace zorvi::pagecli
