/*
 * Defines a self-contained route subcommand. RouteOptions::Add registers every option, agent and
 * output settings included, bound to a Values block the RouteOptions owns; Finish, called after
 * CLI11 has parsed, turns what was given into a RouteCommand holding the page parameter list,
 * session settings and output choices; RunRouteCommand then runs the test and prints the outcome.
 * Parameters go through Set, which keeps one entry per key in the order keys first appear, so
 * --param entries, added last, override earlier ones in place.
 */
#include "page/cli/route_command.h"

#include "page/cli/option_checks.h"
#include "page/cli/progress_display.h"
#include "page/cli/route_output.h"
#include "page/cli/route_run.h"
#include "page/cli/run_outcome.h"
#include "page/cli/speed_result.h"
#include "page/ws_client.h"

namespace zorvi::pagecli {
namespace {

// One day in milliseconds, 86,400,000, which still fits in an int.
constexpr int kMaxTimeoutMs = 24 * 60 * 60 * 1000;

// Replaces the value of an existing key where it stands, else appends: a later testtype=x keeps
// testtype first in the request.
void Set(ParamList* p, const std::string& key, const std::string& value) {
  for (auto& [k, v] : *p) {
    if (k == key) {
      v = value;
      return;
    }
  }
  p->emplace_back(key, value);
}

}  // namespace

// CLI11 writes into these fields during parsing, so they must live until Finish; Add keeps them in
// the shared v_. lowest_version and highest_version have no option and pass through with these
// values.
struct RouteOptions::Values {
  std::string server;
  int pings = 0;
  int ping_timeout = 0;
  int node_timeout = 0;
  int null_hops = 0;
  bool one_way = false;
  bool from_client = false;
  std::string address;
  std::string trace_list;
  int group_id = 0;
  int test_id = 0;
  std::string sid;
  std::vector<std::string> params;
  std::string agent = "ws://127.0.0.1:" + std::to_string(page::kDefaultAgentPort);
  // 0 is never sent; Finish uses timeout only when --timeout was given.
  int timeout = 0;
  int connect_timeout = 5000;
  bool no_version_check = false;
  int lowest_version = 500;
  int highest_version = 599;
  bool json = false;
  bool no_progress = false;
  bool verbose = false;
};

CLI::App* RouteOptions::Add(CLI::App& app) {
  // Each Add makes a fresh Values; Finish dereferences v_, so it must follow Add.
  v_ = std::make_shared<Values>();
  Values* v = v_.get();
  CLI::App* sub = app.add_subcommand(
      "route",
      "trace route: the test server's trace back to this machine, then this machine's "
      "trace to the server (or --address)");
  const char* test = "Test (page parameters)";
  // required() makes parsing fail without --server.
  sub->add_option("--server", v->server, "the test server, host[:port] (testto)")
      ->required()
      ->check(PageValueCheck())
      ->option_text("HOST[:PORT] REQUIRED")
      ->group(test);
  sub->add_option("--pings-per-hop", v->pings, "probes per hop (pingsperhop; agent default 7)")
      ->check(CLI::Range(0, 30))
      ->option_text("N")
      ->group(test);
  sub->add_option("--ping-timeout", v->ping_timeout,
                  "ms each probe waits for its answer (pingtimeout; default 8000)")
      ->check(CLI::Range(0, 30000))
      ->option_text("MS")
      ->group(test);
  sub->add_option("--node-timeout", v->node_timeout,
                  "ms after a hop's last probe when it counts as finished (nodetimeout; 6000)")
      ->check(CLI::Range(0, 60000))
      ->option_text("MS")
      ->group(test);
  sub->add_option("--null-hops", v->null_hops,
                  "finished hops in a row that end a trace (nullhop; default 4)")
      ->check(CLI::Range(0, 64))
      ->option_text("N")
      ->group(test);
  sub->add_flag("--one-way", v->one_way, "one trace only (bidirectional=no)")->group(test);
  sub->add_flag("--from-client", v->from_client,
                "with --one-way: this machine traces, not the server (tracefrom=CLIENT)")
      ->group(test);
  sub->add_option("--address", v->address,
                  "the address this machine traces to, host[:port] (defaultaddress; default: "
                  "the test server)")
      ->check(PageValueCheck())
      ->option_text("HOST")
      ->group(test);
  sub->add_option("--trace-list", v->trace_list,
                  "only these addresses, joined by '+'; the first is traced (allowtraceany=no, "
                  "tracelist)")
      ->check(PageValueCheck())
      ->option_text("A+B")
      ->group(test);
  // The report ids take any int; there is no range check.
  sub->add_option("--group-id", v->group_id, "group id of the reports (groupid)")
      ->option_text("N")
      ->group(test);
  sub->add_option("--test-id", v->test_id, "the test id the reports carry (testid)")
      ->option_text("N")
      ->group(test);
  sub->add_option("--sid", v->sid, "session id of the reports (sid)")
      ->check(PageValueCheck())
      ->option_text("TEXT")
      ->group(test);
  // Repeatable; values are kept in the order given and applied in that order, so for a repeated
  // key the last one wins.
  sub->add_option("--param", v->params, "any page parameter as KEY=VALUE, sent last; repeatable")
      ->check(RawParamCheck())
      ->option_text("KEY=VALUE ...")
      ->group(test);
  const char* agent = "Agent";
  sub->add_option("--agent", v->agent, "the agent's address, ws://host:port or wss://host:port")
      ->check(AgentUrlCheck())
      ->group(agent);
  sub->add_option("--timeout", v->timeout,
                  "time limit for the whole run in ms; default: 30 s per phase plus twice the "
                  "longest trace these parameters allow")
      ->check(CLI::Range(1, kMaxTimeoutMs))
      ->option_text("MS")
      ->group(agent);
  sub->add_option("--connect-timeout", v->connect_timeout,
                  "time limit in ms for each step of connecting to the agent")
      ->check(CLI::Range(1, kMaxTimeoutMs))
      ->option_text("MS (default 5000)")
      ->group(agent);
  sub->add_flag("--no-version-check", v->no_version_check,
                "skip the version exchange a page makes before its test")
      ->group(agent);
  const char* output = "Output";
  sub->add_flag("--json", v->json, "print one JSON object with the outcome instead of the table")
      ->group(output);
  sub->add_flag("--no-progress", v->no_progress,
                "no live hop table (there is none when standard error is not a terminal)")
      ->group(output);
  sub->add_flag("-v,--verbose", v->verbose, "show every message from the agent on standard error")
      ->group(output);
  return sub;
}

RouteCommand RouteOptions::Finish(const CLI::App& sub) const {
  const Values& v = *v_;
  // Counts occurrences, so an explicit value equal to the default is still sent.
  const auto given = [&](const char* name) { return sub.count(name) > 0; };
  RouteCommand c;
  c.server = v.server;
  ParamList& p = c.params;
  // The order of these calls fixes the request order, e.g. testtype, testto, pingsperhop, nullhop,
  // bidirectional, tracefrom, defaultaddress.
  Set(&p, "testtype", "route");
  Set(&p, "testto", v.server);
  if (given("--pings-per-hop")) Set(&p, "pingsperhop", std::to_string(v.pings));
  if (given("--ping-timeout")) Set(&p, "pingtimeout", std::to_string(v.ping_timeout));
  if (given("--node-timeout")) Set(&p, "nodetimeout", std::to_string(v.node_timeout));
  if (given("--null-hops")) Set(&p, "nullhop", std::to_string(v.null_hops));
  // Flags add their parameter only when set; leaving them off sends nothing.
  if (v.one_way) Set(&p, "bidirectional", "no");
  if (v.from_client) Set(&p, "tracefrom", "CLIENT");
  if (given("--address")) Set(&p, "defaultaddress", v.address);
  // A trace list also turns allowtraceany off, so both keys are sent together.
  if (given("--trace-list")) {
    Set(&p, "allowtraceany", "no");
    Set(&p, "tracelist", v.trace_list);
  }
  if (given("--group-id")) Set(&p, "groupid", std::to_string(v.group_id));
  if (given("--test-id")) Set(&p, "testid", std::to_string(v.test_id));
  if (given("--sid")) Set(&p, "sid", v.sid);
  // Raw parameters come last so they can override any key set above.
  for (const std::string& raw : v.params) {
    std::string error;
    const auto kv = ParseRawParam(raw, &error);
    Set(&p, kv->first, kv->second);
  }
  c.session.agent_url = v.agent;
  c.session.client.timeout_ms = v.connect_timeout;
  c.session.version_check = !v.no_version_check;
  c.session.lowest_version = v.lowest_version;
  c.session.highest_version = v.highest_version;
  // Left empty when not given, so the run derives its limit from the parameters.
  if (given("--timeout")) c.timeout_ms = v.timeout;
  c.json = v.json;
  c.live = !v.no_progress;
  c.verbose = v.verbose;
  return c;
}

int RunRouteCommand(const RouteCommand& command, std::ostream& out, std::ostream& err,
                    bool err_is_terminal) {
  SessionOptions session = command.session;
  // Without --timeout the limit comes from RouteTimeoutMs over the parameters being sent.
  session.timeout_ms = command.timeout_ms.value_or(RouteTimeoutMs(command.params));
  // The live table is drawn only when wanted, standard error is a terminal and the run is not
  // verbose, since verbose message lines would be mixed into the redrawn table.
  RouteLiveTable live(err, command.live && err_is_terminal && !command.verbose, command.params);
  MessageLog log(err, nullptr);
  std::vector<RunObserver*> observers{&live};
  if (command.verbose) {
    observers.push_back(&log);
    // Verbose runs echo the full request before connecting.
    err << "zorvi-page: request " << BuildTestRequest(command.params) << '\n';
  }
  const RouteOutcome outcome = RunRouteTest(command.params, session, observers);
  // Closes the live table before the outcome is written.
  live.Finish();
  if (command.json) {
    out << RouteOutcomeToJson(outcome, session.agent_url, command.server).dump(2) << '\n';
  } else {
    out << FormatRouteOutcome(outcome);
  }
  out.flush();
  // Only a failed run gets an error line, with the agent's code when it has one, e.g. "zorvi-page:
  // <message> (agent error 400)".
  if (outcome.status != RunStatus::kOk) {
    err << "zorvi-page: " << outcome.message;
    if (outcome.error_code) err << " (agent error " << *outcome.error_code << ")";
    err << '\n';
  }
  // The exit code comes from the status alone, whichever output was chosen.
  return ExitCode(outcome.status);
}

}  // namespace zorvi::pagecli
