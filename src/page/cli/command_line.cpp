/*
 * Builds the zorvi-page command line with CLI11 and turns the one parsed command into a
 * CliRequest. ParseCommandLine adds one subcommand per row of kCommands. Each subcommand binds its
 * kind's options and the shared block into a single Values object, and then argv is parsed. Parse
 * errors, help and version are caught and returned as a refused request carrying the text and exit
 * code. For the parsed subcommand, FinishCommonOptions and FinishKindOptions copy the stored
 * values into the request. This must happen before BuildTestParams and the default time limit are
 * worked out, since both read the finished test options.
 */
#include "page/cli/command_line.h"

#include <CLI/CLI.hpp>
#include <sstream>
#include <utility>
#include <vector>

#include "page/cli/capacity_command_line.h"
#include "page/cli/dhcp_cli.h"
#include "page/cli/firewall_cli.h"
#include "page/cli/option_checks.h"
#include "page/cli/route_cli.h"
#include "page/cli/run_outcome.h"
#include "page/cli/speed_cli.h"
#include "page/cli/voip_cli.h"

namespace zorvi::pagecli {
namespace {

// Used as the CLI11 app name, in VersionText, and as the prefix of the error text when a kind's
// finish step reports a conflict.
constexpr char kProgramName[] = "zorvi-page";
constexpr char kTestGroup[] = "Test (page parameters)";
constexpr char kAgentGroup[] = "Agent";
constexpr char kOutputGroup[] = "Output";

// Shared tail of every exit-status footer. It follows the text for code 0, which is the program's
// own line in the main footer and each row's success text in a subcommand footer.
constexpr char kExitCodes[] =
    "1 internal error, 2 bad command line,\n"
    "3 cannot connect to the agent, 4 refused by the version exchange, 5 the agent reported an\n"
    "error, 6 unknown test type, 7 time-out, 8 connection dropped, 9 results missing.";

// What a command is for, for its --help.
struct KindCommand {
  TestKind kind;
  const char* summary;
  const char* timeout_default;  // what --timeout defaults to
  const char* success;          // what exit code 0 says
  // Put in front of "Exit status" in the footer, so a non-empty note must end in a line break, as
  // the DHCP one does.
  const char* note;             // more for the footer, or empty
};

// One subcommand per row, added in this order; each command's summary, footer and --timeout
// description come from its row.
constexpr KindCommand kCommands[] = {
    {TestKind::kSpeed, "TCP (or HTTP) download and upload speed, one direction after the other",
     "30 s plus twice the test time of each direction", "every direction has a bandwidth", ""},
    {TestKind::kEfficiency, "TCP efficiency: one download with RTT tests before and after it",
     "30 s plus twice the test time", "the download has a bandwidth", ""},
    {TestKind::kCapacity, "UDP capacity: the highest loss-free rate, downstream then upstream",
     "30 s plus the searches of each direction", "every direction has a capacity", ""},
    {TestKind::kVoip,
     "VoIP quality: voice streams both ways, jitter, loss, MOS, SIP timings and the ALG check",
     "60 s plus twice the call's length", "both directions have figures", ""},
    {TestKind::kFirewall, "TCP and UDP ports of the test server this machine can reach",
     "every port at its worst, plus 30 s", "the agent sent the lists of open and blocked ports",
     ""},
    {TestKind::kRoute,
     "trace route: the test server's trace back to this machine, then this machine's trace to "
     "the server (or --address)",
     "30 s per trace plus twice the longest trace these parameters allow",
     "every trace has its hop table", ""},
    {TestKind::kDhcp,
     "whether a DHCP server answers on this machine's segment and which options it offers",
     "30 s plus every DISCOVER's wait", "the test ran, with or without an offer",
     "The agent binds the DHCP client port 68, which needs the CAP_NET_BIND_SERVICE "
     "capability.\n"},
};

// Options every command has.
struct CommonValues {
  std::string server;
  int group_id = 0;
  int test_id = 0;
  std::string sid;
  std::vector<std::string> params;
  // Set before any option is added, so the --agent help text can show this default.
  std::string agent = "ws://127.0.0.1:" + std::to_string(page::kDefaultAgentPort);
  // Zero stands for not given. The option itself accepts only 1 to kMaxTimeoutMs, and only a typed
  // value reaches the request.
  int timeout = 0;
  int connect_timeout = 5000;
  bool no_version_check = false;
  // Kept as text and split in FinishCommonOptions; the default yields lowest 500 and highest 599.
  std::string version_range = "500-599";
  std::string ca_file;
  std::string pin_sha256;
  bool json = false;
  bool no_progress = false;
  bool verbose = false;
};

// Every option's storage; only one command is parsed per run.
struct Values {
  CommonValues common;
  SpeedCliValues speed;
  CapacityCliValues capacity;
  VoipCliValues voip;
  FirewallCliValues firewall;
  RouteCliValues route;
  DhcpCliValues dhcp;
};

// A command without --server fails the parse with a usage error naming the option, and
// PageValueCheck turns away values such as a&b.
void AddServerOption(CLI::App* sub, CommonValues* v) {
  sub->add_option("--server", v->server, "the test server, host[:port] (testto)")
      ->required()
      ->check(PageValueCheck())
      ->option_text("HOST[:PORT] REQUIRED")
      ->group(kTestGroup);
}

// Speed and efficiency share one option set and are told apart by the kind passed on; every other
// kind has its own values struct in Values.
void AddKindOptions(CLI::App* sub, Values* v, TestKind kind) {
  switch (kind) {
    case TestKind::kSpeed:
    case TestKind::kEfficiency:
      AddSpeedOptions(sub, &v->speed, kind, kTestGroup);
      return;
    case TestKind::kCapacity:
      AddCapacityOptions(sub, &v->capacity, kTestGroup);
      return;
    case TestKind::kVoip:
      AddVoipOptions(sub, &v->voip, kTestGroup);
      return;
    case TestKind::kFirewall:
      AddFirewallOptions(sub, &v->firewall, kTestGroup);
      return;
    case TestKind::kRoute:
      AddRouteOptions(sub, &v->route, kTestGroup);
      return;
    case TestKind::kDhcp:
      AddDhcpOptions(sub, &v->dhcp, kTestGroup);
      return;
  }
}

// The one block of options that every command shares, after the kind's own.
void AddCommonOptions(CLI::App* sub, CommonValues* v, const KindCommand& command) {
  sub->add_option("--group-id", v->group_id, "group id of the report (groupid)")
      ->option_text("N")
      ->group(kTestGroup);
  sub->add_option("--test-id", v->test_id, "the test id the report carries (testid)")
      ->option_text("N")
      ->group(kTestGroup);
  sub->add_option("--sid", v->sid, "session id of the report (sid)")
      ->check(PageValueCheck())
      ->option_text("TEXT")
      ->group(kTestGroup);
  sub->add_option("--param", v->params,
                  "any page parameter as KEY=VALUE, sent last and replacing a value set above; "
                  "repeatable")
      ->check(RawParamCheck())
      ->option_text("KEY=VALUE ...")
      ->group(kTestGroup);

  sub->add_option("--agent", v->agent, "the agent's address, ws://host:port or wss://host:port")
      ->check(AgentUrlCheck())
      ->option_text("URL (default " + v->agent + ")")
      ->group(kAgentGroup);
  // The help text embeds the row's timeout_default, so each command states its own default.
  sub->add_option(
         "--timeout", v->timeout,
         std::string("time limit for the whole run in ms; default: ") + command.timeout_default)
      ->check(CLI::Range(1, kMaxTimeoutMs))
      ->option_text("MS")
      ->group(kAgentGroup);
  sub->add_option("--connect-timeout", v->connect_timeout,
                  "time limit in ms for each step of connecting to the agent")
      ->check(CLI::Range(1, kMaxTimeoutMs))
      ->option_text("MS (default 5000)")
      ->group(kAgentGroup);
  sub->add_flag("--no-version-check", v->no_version_check,
                "skip the version exchange a page makes before its test")
      ->group(kAgentGroup);
  sub->add_option("--version-range", v->version_range,
                  "agent versions this page accepts, LOW-HIGH, as numbers (5.46 is 546)")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            // Both ends must lie in 0 to 999999, the second end must be present, and LOW must not
            // exceed HIGH. So 540-560 passes, while 560-540 and a lone 550 fail.
            const auto range = ParseOneOrTwo(text, 0, 999999, '-');
            if (range && range->second && range->first <= *range->second) return {};
            return "expected LOW-HIGH, for example 500-599";
          },
          "LOW-HIGH"))
      ->option_text("LOW-HIGH (default 500-599)")
      ->group(kAgentGroup);
  // A path that does not exist fails at parse time with a usage error naming --ca-file.
  sub->add_option("--ca-file", v->ca_file,
                  "wss://: verify the agent's certificate against this file (PEM)")
      ->check(CLI::ExistingFile)
      ->option_text("FILE")
      ->group(kAgentGroup);
  sub->add_option("--pin-sha256", v->pin_sha256,
                  "wss://: accept only the agent certificate with this SHA-256 (hex)")
      ->option_text("HEX")
      ->group(kAgentGroup);

  sub->add_flag("--json", v->json, "print one JSON object with the outcome instead of the table")
      ->group(kOutputGroup);
  sub->add_flag("--no-progress", v->no_progress,
                "no progress on standard error (else redrawn in place on a terminal, plain "
                "lines elsewhere)")
      ->group(kOutputGroup);
  sub->add_flag("-v,--verbose", v->verbose, "show every message from the agent on standard error")
      ->group(kOutputGroup);
}

// The kind's options into the test's choices; empty, or what is wrong with them together.
std::string FinishKindOptions(const Values& v, TestKind kind, const CLI::App& sub,
                              TestOptions* test) {
  // Only the firewall step can report a conflict; every other kind's finish step returns nothing,
  // so an empty string is passed back.
  switch (kind) {
    case TestKind::kSpeed:
    case TestKind::kEfficiency:
      FinishSpeedOptions(v.speed, kind, sub, test);
      return {};
    case TestKind::kCapacity:
      FinishCapacityOptions(v.capacity, sub, test);
      return {};
    case TestKind::kVoip:
      FinishVoipOptions(v.voip, sub, test);
      return {};
    case TestKind::kFirewall:
      return FinishFirewallOptions(v.firewall, sub, test);
    case TestKind::kRoute:
      FinishRouteOptions(v.route, sub, test);
      return {};
    case TestKind::kDhcp:
      FinishDhcpOptions(v.dhcp, sub, test);
      return {};
  }
  // Reached only if kind holds a value outside the listed cases.
  return {};
}

// Report ids and --timeout are copied only when typed, so absent ones keep TestOptions' defaults
// and timeout_ms stays empty.
void FinishCommonOptions(const CommonValues& v, const CLI::App& sub, CliRequest* r) {
  // CLI11's count tells a typed option from one left at its default, so a typed --group-id -1 is
  // still taken.
  const auto given = [&](const char* name) { return sub.count(name) > 0; };
  TestOptions& t = r->test;
  t.server = v.server;
  if (given("--group-id")) t.group_id = v.group_id;
  if (given("--test-id")) t.test_id = v.test_id;
  if (given("--sid")) t.sid = v.sid;
  // Each value already passed RawParamCheck during parsing, so ParseRawParam's result is
  // dereferenced without a test. The typed order is kept.
  for (const std::string& p : v.params) {
    std::string error;
    t.raw.push_back(*ParseRawParam(p, &error));
  }

  SessionOptions& s = r->session;
  s.agent_url = v.agent;
  s.client.timeout_ms = v.connect_timeout;
  // Peer verification is on only when --ca-file is given; --pin-sha256 alone is stored but leaves
  // verify_peer false.
  s.client.tls.verify_peer = !v.ca_file.empty();
  s.client.tls.ca_file = v.ca_file;
  s.client.tls.pinned_sha256 = v.pin_sha256;
  s.version_check = !v.no_version_check;
  // Any typed range passed the validator above, and the default is 500-599, so both ends are
  // present and are read directly.
  const auto range = ParseOneOrTwo(v.version_range, 0, 999999, '-');
  s.lowest_version = range->first;
  s.highest_version = *range->second;
  if (given("--timeout")) r->timeout_ms = v.timeout;
  r->json = v.json;
  r->progress = !v.no_progress;
  r->verbose = v.verbose;
}

// run stays false, so the caller just prints out and err and ends with exit_code.
CliRequest Refused(int exit_code, std::string out, std::string err) {
  CliRequest r;
  r.exit_code = exit_code;
  r.out_text = std::move(out);
  r.err_text = std::move(err);
  return r;
}

}  // namespace

std::string VersionText() {
  return std::string(kProgramName) + " " + ZORVI_VERSION;
}

CliRequest ParseCommandLine(int argc, const char* const* argv) {
  CLI::App app(
      "zorvi-page: a command-line test page. It asks the Zorvi agent to run a network "
      "test against a test server and shows the progress and the results.",
      kProgramName);
  app.footer(std::string("Run zorvi-page KIND --help for a kind's options.\nExit status: 0 "
                         "the test ran and its results came, ") +
             kExitCodes);
  // Exactly one command is required; none, or an unknown name, fails the parse with a usage error.
  app.require_subcommand(1);
  app.set_version_flag("--version", VersionText(), "print the version and exit");
  Values values;
  // Pairs each row with its subcommand so that, after parsing, the parsed one can be found and its
  // kind read.
  std::vector<std::pair<const KindCommand*, CLI::App*>> commands;
  for (const KindCommand& command : kCommands) {
    CLI::App* sub = app.add_subcommand(std::string(TestTypeName(command.kind)), command.summary);
    // For DHCP the note's line break puts "Exit status" on its own line; for the other kinds the
    // note is empty.
    sub->footer(std::string(command.note) + "Exit status: 0 " + command.success + ", " +
                kExitCodes);
    AddServerOption(sub, &values.common);
    AddKindOptions(sub, &values, command.kind);
    AddCommonOptions(sub, &values.common, command);
    commands.emplace_back(&command, sub);
  }

  std::ostringstream out;
  std::ostringstream err;
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version end with 0; every other parse error is a usage error.
    const int code = app.exit(e, out, err);
    // CLI11's exit writes the help, version or error text into the streams and returns 0 for help
    // and version; that text travels back in the request.
    return Refused(code == 0 ? kExitOk : kExitUsage, out.str(), err.str());
  }
  // The subcommand marked parsed is the one given; the others are skipped.
  for (const auto& [command, sub] : commands) {
    if (!sub->parsed()) continue;
    CliRequest r;
    r.test.kind = command->kind;
    FinishCommonOptions(values.common, *sub, &r);
    // A conflict becomes a usage error of the form "zorvi-page firewall: <message>" followed by
    // the --help hint.
    if (std::string error = FinishKindOptions(values, command->kind, *sub, &r.test);
        !error.empty()) {
      return Refused(kExitUsage, "",
                     std::string(kProgramName) + " " + sub->get_name() + ": " + error +
                         "\nRun with --help for more information.\n");
    }
    // Built only after both finish steps, since it reads the finished test options; the default
    // time limit below depends on these parameters.
    r.params = BuildTestParams(r.test);
    // A typed --timeout wins. Otherwise DefaultTimeoutMs derives the limit from the kind and
    // parameters, while r.timeout_ms still records whether one was typed.
    r.session.timeout_ms = r.timeout_ms.value_or(DefaultTimeoutMs(command->kind, r.params));
    r.run = true;
    return r;
  }
  // Internal-error fallback for a parse that returned with no subcommand reporting itself parsed.
  return Refused(kExitInternal, "", std::string(kProgramName) + ": no command was parsed\n");
}

}  // namespace zorvi::pagecli
