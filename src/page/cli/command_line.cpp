#include "page/cli/command_line.h"

#include <CLI/CLI.hpp>
#include <sstream>
#include <utility>
#include <vector>

#include "page/cli/capacity_command_line.h"
#include "page/cli/option_checks.h"
#include "page/cli/run_outcome.h"
#include "page/cli/speed_result.h"

namespace zorvi::pagecli {
namespace {

// The agent's own bounds; a value outside them would only come back as its "invalid
// parameters" error.
constexpr int kMaxDurationMs = 600000;
constexpr int kMaxSessions = 64;
constexpr int kMaxRttTests = 100;
constexpr int kMaxBufferBytes = 64 * 1024 * 1024;
constexpr int kMaxTimeoutMs = 24 * 60 * 60 * 1000;

constexpr char kFooter[] =
    "Exit codes: 0 success, 2 usage, 3 cannot connect to the agent, 4 refused by the version\n"
    "exchange, 5 the agent reported an error, 6 unknown test type, 7 time-out, 8 connection\n"
    "dropped, 9 results missing.";

// Values shared by both subcommands: only one of them is parsed per run.
struct Values {
  std::string agent = "ws://127.0.0.1:" + std::to_string(page::kDefaultAgentPort);
  std::string server;
  int duration = 0;
  std::string sessions;
  std::string transport;
  std::string direction;
  int rtt_before = 0;
  int rtt_after = 0;
  std::string buffers;
  std::string final_report;
  int group_id = 0;
  int test_id = 0;
  std::string sid;
  std::vector<std::string> params;
  bool json = false;
  bool no_progress = false;
  bool verbose = false;
  int timeout = 0;
  int connect_timeout = 5000;
  bool no_version_check = false;
  std::string version_range = "500-599";
  std::string ca_file;
  std::string pin_sha256;
  CapacityCliValues capacity;
};

// "N" or "A,B" with both numbers in [lowest, highest].
std::optional<std::pair<int, std::optional<int>>> ParseOneOrTwo(const std::string& text, int lowest,
                                                                int highest, char separator = ',') {
  const size_t sep = text.find(separator);
  const auto in_range = [&](std::string_view part) -> std::optional<int> {
    const std::optional<int64_t> v = ParseInteger(part);
    if (!v || *v < lowest || *v > highest) return std::nullopt;
    return static_cast<int>(*v);
  };
  const std::optional<int> first = in_range(std::string_view(text).substr(0, sep));
  if (!first) return std::nullopt;
  if (sep == std::string::npos) return std::make_pair(*first, std::optional<int>());
  const std::optional<int> second = in_range(std::string_view(text).substr(sep + 1));
  if (!second) return std::nullopt;
  return std::make_pair(*first, second);
}

CLI::Validator OneOrTwo(int lowest, int highest, const char* what) {
  return CLI::Validator(
      [=](std::string& text) -> std::string {
        if (ParseOneOrTwo(text, lowest, highest)) return {};
        return std::string("expected ") + what + " as N or N,M with each in " +
               std::to_string(lowest) + ".." + std::to_string(highest);
      },
      "N[,M]");
}

// The speed and efficiency tests' own options.
void AddTransferOptions(CLI::App* sub, Values* v, TestKind kind, const char* test) {
  sub->add_option("--duration", v->duration,
                  kind == TestKind::kSpeed ? "test time of each direction in ms (testtime)"
                                           : "test time in ms (testtime)")
      ->check(CLI::Range(1, kMaxDurationMs))
      ->option_text("MS")
      ->group(test);
  sub->add_option("--sessions", v->sessions,
                  kind == TestKind::kSpeed
                      ? "fixed TCP sessions, for both directions or as DOWN,UP (displayspeed=end, "
                        "numsockets, numusockets); default: the agent chooses"
                      : "TCP sessions (numsockets; a second number sets numusockets, which only "
                        "the audit shows)")
      ->check(OneOrTwo(1, kMaxSessions, "sessions"))
      ->option_text("N[,UP]")
      ->group(test);
  sub->add_option("--transport", v->transport, "socket or http (downtype, uptype)")
      ->check(CLI::IsMember({"socket", "http"}))
      ->option_text("socket|http")
      ->group(test);
  if (kind == TestKind::kSpeed) {
    sub->add_option("--direction", v->direction, "both, download or upload (dodownload, doupload)")
        ->check(CLI::IsMember({"both", "download", "upload"}))
        ->option_text("both|download|upload")
        ->group(test);
  }
  sub->add_option("--rtt-before", v->rtt_before, "RTT tests before the transfer (rttnumtests1)")
      ->check(CLI::Range(0, kMaxRttTests))
      ->option_text("N")
      ->group(test);
  sub->add_option("--rtt-after", v->rtt_after,
                  kind == TestKind::kSpeed
                      ? "RTT tests after each direction (rttnumtests2, rttnumtests)"
                      : "RTT tests after the transfer (rttnumtests2)")
      ->check(CLI::Range(0, kMaxRttTests))
      ->option_text("N")
      ->group(test);
  sub->add_option("--buffers", v->buffers,
                  "socket buffer bytes, for both or as RECEIVE,SEND (recbuff, sendbuff)")
      ->check(OneOrTwo(0, kMaxBufferBytes, "buffer sizes"))
      ->option_text("BYTES[,SEND]")
      ->group(test);
  if (kind == TestKind::kEfficiency) {
    sub->add_option("--final-report", v->final_report,
                    "finalreport as the page sends it: the agent posts a report only when it is "
                    "exactly \"no\" (its default)")
        ->check(PageValueCheck())
        ->option_text("TEXT")
        ->group(test);
  }
}

void AddOptions(CLI::App* sub, Values* v, TestKind kind) {
  const char* test = "Test (page parameters)";
  sub->add_option("--server", v->server, "the test server, host[:port] (testto)")
      ->required()
      ->check(PageValueCheck())
      ->option_text("HOST[:PORT] REQUIRED")
      ->group(test);
  if (kind == TestKind::kCapacity) {
    AddCapacityOptions(sub, &v->capacity, test);
  } else {
    AddTransferOptions(sub, v, kind, test);
  }
  sub->add_option("--group-id", v->group_id, "group id of the report (groupid)")
      ->option_text("N")
      ->group(test);
  sub->add_option("--test-id", v->test_id, "the test id the report carries (testid)")
      ->option_text("N")
      ->group(test);
  sub->add_option("--sid", v->sid, "session id of the report (sid)")
      ->check(PageValueCheck())
      ->option_text("TEXT")
      ->group(test);
  sub->add_option("--param", v->params,
                  "any page parameter as KEY=VALUE, sent last and replacing a value set above; "
                  "repeatable")
      ->check(RawParamCheck())
      ->option_text("KEY=VALUE ...")
      ->group(test);

  const char* agent = "Agent";
  sub->add_option("--agent", v->agent, "the agent's address, ws://host:port or wss://host:port")
      ->check(AgentUrlCheck())
      ->option_text("URL (default " + v->agent + ")")
      ->group(agent);
  sub->add_option("--timeout", v->timeout,
                  "time limit for the whole run in ms; default: 30 s plus twice the test time "
                  "of each direction")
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
  sub->add_option("--version-range", v->version_range,
                  "agent versions this page accepts, LOW-HIGH, as numbers (5.46 is 546)")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            const auto range = ParseOneOrTwo(text, 0, 999999, '-');
            if (range && range->second && range->first <= *range->second) return {};
            return "expected LOW-HIGH, for example 500-599";
          },
          "LOW-HIGH"))
      ->option_text("LOW-HIGH (default 500-599)")
      ->group(agent);
  sub->add_option("--ca-file", v->ca_file,
                  "wss://: verify the agent's certificate against this file (PEM)")
      ->check(CLI::ExistingFile)
      ->option_text("FILE")
      ->group(agent);
  sub->add_option("--pin-sha256", v->pin_sha256,
                  "wss://: accept only the agent certificate with this SHA-256 (hex)")
      ->option_text("HEX")
      ->group(agent);

  const char* output = "Output";
  sub->add_flag("--json", v->json, "print one JSON object with the outcome instead of the table")
      ->group(output);
  sub->add_flag("--no-progress", v->no_progress,
                "no progress bar (there is none when standard error is not a terminal)")
      ->group(output);
  sub->add_flag("-v,--verbose", v->verbose, "show every message from the agent on standard error")
      ->group(output);
}

void FinishTransferOptions(const Values& v, TestKind kind, const CLI::App& sub, TestOptions* out) {
  const auto given = [&](const char* name) { return sub.count(name) > 0; };
  TestOptions& t = *out;
  if (given("--duration")) t.duration_ms = v.duration;
  if (given("--sessions")) {
    const auto s = ParseOneOrTwo(v.sessions, 1, kMaxSessions);
    t.down_sessions = s->first;
    t.up_sessions = s->second ? s->second : s->first;
  }
  if (given("--transport")) t.transport = v.transport;
  if (kind == TestKind::kSpeed && given("--direction")) {
    t.direction = v.direction == "download" ? DirectionChoice::kDownload
                  : v.direction == "upload" ? DirectionChoice::kUpload
                                            : DirectionChoice::kBoth;
  }
  if (given("--rtt-before")) t.rtt_before = v.rtt_before;
  if (given("--rtt-after")) t.rtt_after = v.rtt_after;
  if (given("--buffers")) {
    const auto b = ParseOneOrTwo(v.buffers, 0, kMaxBufferBytes);
    t.recv_buffer = b->first;
    t.send_buffer = b->second ? b->second : b->first;
  }
  if (kind == TestKind::kEfficiency && given("--final-report")) t.final_report = v.final_report;
}

CliRequest Finish(const Values& v, TestKind kind, const CLI::App& sub) {
  const auto given = [&](const char* name) { return sub.count(name) > 0; };
  CliRequest r;
  r.run = true;
  TestOptions& t = r.test;
  t.kind = kind;
  t.server = v.server;
  if (kind == TestKind::kCapacity) {
    FinishCapacityOptions(v.capacity, sub, &t);
  } else {
    FinishTransferOptions(v, kind, sub, &t);
  }
  if (given("--group-id")) t.group_id = v.group_id;
  if (given("--test-id")) t.test_id = v.test_id;
  if (given("--sid")) t.sid = v.sid;
  for (const std::string& p : v.params) {
    std::string error;
    t.raw.push_back(*ParseRawParam(p, &error));
  }

  SessionOptions& s = r.session;
  s.agent_url = v.agent;
  s.client.timeout_ms = v.connect_timeout;
  s.client.tls.verify_peer = !v.ca_file.empty();
  s.client.tls.ca_file = v.ca_file;
  s.client.tls.pinned_sha256 = v.pin_sha256;
  s.version_check = !v.no_version_check;
  const auto range = ParseOneOrTwo(v.version_range, 0, 999999, '-');
  s.lowest_version = range->first;
  s.highest_version = *range->second;
  if (given("--timeout")) r.timeout_ms = v.timeout;
  r.json = v.json;
  r.progress = !v.no_progress;
  r.verbose = v.verbose;
  return r;
}

}  // namespace

CliRequest ParseCommandLine(int argc, const char* const* argv) {
  CLI::App app(
      "zorvi-page: a command-line test page. It asks the Zorvi agent to run a network "
      "test against a test server and shows the progress and the results.",
      "zorvi-page");
  app.footer(kFooter);
  app.require_subcommand(1);
  Values values;
  CLI::App* speed = app.add_subcommand(
      "speed", "TCP (or HTTP) download and upload speed, one direction after the other");
  CLI::App* efficiency = app.add_subcommand(
      "efficiency", "TCP efficiency: one download with RTT tests before and after it");
  // Listed for --help; "zorvi-page firewall" has its own command line (firewall_cli.h).
  app.add_subcommand("firewall", "TCP and UDP ports of the test server this machine can reach")
      ->allow_extras();
  // Listed for --help; "zorvi-page voip" is read by its own parser (voip_cli_options.h).
  app.add_subcommand("voip",
                     "VoIP quality: voice streams both ways, SIP timings and the ALG check "
                     "(zorvi-page voip --help)");
  CLI::App* capacity = app.add_subcommand(
      "capacity", "UDP capacity: the highest loss-free rate, downstream then upstream");
  AddOptions(speed, &values, TestKind::kSpeed);
  AddOptions(efficiency, &values, TestKind::kEfficiency);
  AddOptions(capacity, &values, TestKind::kCapacity);
  RouteOptions route_options;
  CLI::App* route = route_options.Add(app);
  // Listed for --help; RunPageCli hands "dhcp" to its own command line (dhcp_cli.h).
  CLI::App* dhcp = app.add_subcommand(
      "dhcp",
      "whether a DHCP server answers on this segment and which options it offers "
      "(zorvi-page dhcp --help)");
  dhcp->allow_extras();

  std::ostringstream out;
  std::ostringstream err;
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    CliRequest r;
    const int code = app.exit(e, out, err);
    r.exit_code = code == 0 ? kExitOk : kExitUsage;
    r.out_text = out.str();
    r.err_text = err.str();
    return r;
  }
  if (route->parsed()) {
    CliRequest r;
    r.run = true;
    r.route = route_options.Finish(*route);
    return r;
  }
  if (dhcp->parsed()) {
    CliRequest r;
    r.exit_code = kExitUsage;
    r.err_text = "zorvi-page dhcp: run it through RunPageCli\n";
    return r;
  }
  if (capacity->parsed()) return Finish(values, TestKind::kCapacity, *capacity);
  return speed->parsed() ? Finish(values, TestKind::kSpeed, *speed)
                         : Finish(values, TestKind::kEfficiency, *efficiency);
}

}  // namespace zorvi::pagecli
