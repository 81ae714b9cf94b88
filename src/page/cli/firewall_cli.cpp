#include "page/cli/firewall_cli.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <sstream>
#include <vector>

#include "page/cli/firewall_session.h"
#include "page/cli/progress_display.h"
#include "page/cli/request_params.h"
#include "page/cli/run_outcome.h"
#include "page/ws_client.h"

namespace zorvi::pagecli {
namespace {

constexpr char kProgramName[] = "zorvi-page firewall";
constexpr int kMaxTimeoutMs = 24 * 60 * 60 * 1000;
constexpr int64_t kAllowanceMs = 30000;
constexpr int64_t kAgentDefaultProbeMs = 2000;
constexpr int64_t kCheckGraceMs = 10000;
constexpr int64_t kPerPortMs = 100;  // the open-port request and the block reports

std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::optional<int> Port(std::string_view text) {
  const std::optional<int64_t> v = ParseInteger(text);
  if (!v || *v < 1 || *v > 65535) return std::nullopt;
  return static_cast<int>(*v);
}

bool AppendBlocks(std::string_view list, const char* protocol, int attempts, int timeout_ms,
                  bool check, std::string* out, std::string* error) {
  if (list.empty()) return true;
  for (std::string_view item : Split(list, ',')) {
    const size_t dash = item.find('-');
    const std::optional<int> first = Port(item.substr(0, dash));
    const std::optional<int> last =
        dash == std::string_view::npos ? first : Port(item.substr(dash + 1));
    if (!first || !last || *last < *first) {
      *error = "expected ports as P or LOW-HIGH within 1-65535, got '" + std::string(item) + "'";
      return false;
    }
    if (!out->empty()) *out += "+";
    *out += std::to_string(*first) + "/" + std::to_string(*last) + "/" + protocol + "/" +
            std::to_string(attempts);
    if (timeout_ms > 0) {
      *out += "/-/" + std::to_string(timeout_ms) + "/" + (check ? "yes" : "no");
    }
  }
  return true;
}

struct Values {
  std::string agent = "ws://127.0.0.1:" + std::to_string(page::kDefaultAgentPort);
  std::string server;
  std::string ports;
  std::string tcp;
  std::string udp;
  int attempts = 3;
  int probe_timeout = 0;
  bool check = false;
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
};

// "firewall [#####---------------]  25%  5060 UDP  open 3  blocked 1".
std::string ProgressLine(const FirewallProgressInfo& p) {
  const int percent = std::clamp(p.percent, 0, 100);
  const int filled = percent * kProgressBarWidth / 100;
  std::string line = "firewall [" + std::string(static_cast<size_t>(filled), '#') +
                     std::string(static_cast<size_t>(kProgressBarWidth - filled), '-') + "] ";
  char pct[8];
  std::snprintf(pct, sizeof(pct), "%3d%%", percent);
  line += pct;
  if (!p.port_under_test.empty()) line += "  " + p.port_under_test;
  line += "  open " + (p.open ? std::to_string(*p.open) : std::string("?"));
  line += "  blocked " + (p.blocked ? std::to_string(*p.blocked) : std::string("?"));
  return line;
}

}  // namespace

std::optional<std::string> BuildTestPorts(std::string_view tcp, std::string_view udp, int attempts,
                                          int timeout_ms, bool check, std::string* error) {
  std::string text;
  if (!AppendBlocks(tcp, "tcp", attempts, timeout_ms, false, &text, error) ||
      !AppendBlocks(udp, "udp", attempts, timeout_ms, check, &text, error)) {
    return std::nullopt;
  }
  return text;
}

int FirewallTimeoutMs(std::string_view test_ports) {
  int64_t total = kAllowanceMs;
  int64_t timeout = 0;
  bool check = false;
  for (std::string_view block : Split(test_ports, '+')) {
    const std::vector<std::string_view> f = Split(block, '/');
    if (f.size() < 4) continue;
    const std::optional<int64_t> first = ParseInteger(f[0]);
    const std::optional<int64_t> last = ParseInteger(f[1]);
    if (f.size() >= 7) {
      timeout = ParseInteger(f[5]).value_or(0);
      check = f[6] == "yes";
    }
    const int64_t ports =
        first && last ? std::min<int64_t>(std::llabs(*last - *first) + 1, 65535) : 65535;
    const int64_t probe = timeout > 0 ? timeout : kAgentDefaultProbeMs;
    const int64_t per_port = probe + (check ? probe + kCheckGraceMs : 0) + kPerPortMs;
    total = std::min<int64_t>(total + ports * per_port, kMaxTimeoutMs);
  }
  return static_cast<int>(total);
}

int RunFirewallCli(int argc, const char* const* argv, CliStreams streams) {
  CLI::App app("Asks the agent which TCP and UDP ports of the test server this machine can reach.",
               kProgramName);
  Values v;
  const char* test = "Test (page parameters)";
  app.add_option("--server", v.server, "the test server, host[:port] (testto)")
      ->required()
      ->option_text("HOST[:PORT] REQUIRED")
      ->group(test);
  app.add_option("--ports", v.ports,
                 "the page's testports text as it stands, e.g. "
                 "80/80/tcp/3+5060/5061/udp/2/x/4000/yes")
      ->option_text("TEXT")
      ->group(test);
  app.add_option("--tcp", v.tcp, "TCP ports to test, e.g. 80,443,8000-8010 (one block each)")
      ->option_text("LIST")
      ->group(test);
  app.add_option("--udp", v.udp, "UDP ports to test, e.g. 5060-5061")
      ->option_text("LIST")
      ->group(test);
  app.add_option("--attempts", v.attempts, "probes per port with --tcp/--udp (default 3)")
      ->check(CLI::Range(0, 300))
      ->option_text("N")
      ->group(test);
  app.add_option("--probe-timeout", v.probe_timeout,
                 "probe time-out in ms with --tcp/--udp (default: the agent's 2000)")
      ->check(CLI::Range(1, 600000))
      ->option_text("MS")
      ->group(test);
  app.add_flag("--check", v.check,
               "UDP time-out check: the NAT mapping must stay open for the probe time-out")
      ->group(test);
  app.add_option("--group-id", v.group_id, "group id of the reports (groupid)")->group(test);
  app.add_option("--test-id", v.test_id, "the test id the reports carry (testid)")->group(test);
  app.add_option("--sid", v.sid, "session id of the reports (sid)")->group(test);
  app.add_option("--param", v.params, "any page parameter as KEY=VALUE, sent last; repeatable")
      ->group(test);
  app.add_option("--agent", v.agent, "the agent's address, ws://host:port or wss://host:port")
      ->group("Agent");
  app.add_option("--timeout", v.timeout,
                 "time limit for the whole run in ms; default: every port at its worst + 30 s")
      ->check(CLI::Range(1, kMaxTimeoutMs))
      ->group("Agent");
  app.add_option("--connect-timeout", v.connect_timeout, "ms for each step of connecting")
      ->check(CLI::Range(1, kMaxTimeoutMs))
      ->group("Agent");
  app.add_flag("--no-version-check", v.no_version_check, "skip the version exchange")
      ->group("Agent");
  app.add_flag("--json", v.json, "print one JSON object instead of the table")->group("Output");
  app.add_flag("--no-progress", v.no_progress, "no progress line")->group("Output");
  app.add_flag("-v,--verbose", v.verbose, "show every message from the agent")->group("Output");

  std::ostringstream out, err;
  try {
    app.parse(argc - 1, argv + 1);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e, out, err);
    streams.out << out.str();
    streams.err << err.str();
    return code == 0 ? kExitOk : kExitUsage;
  }
  std::string error;
  std::string ports = v.ports;
  if (ports.empty()) {
    if (v.check && v.probe_timeout == 0) error = "--check needs --probe-timeout";
    std::optional<std::string> built;
    if (error.empty())
      built = BuildTestPorts(v.tcp, v.udp, v.attempts, v.probe_timeout, v.check, &error);
    if (built) ports = *built;
    if (error.empty() && ports.empty()) error = "give --ports, or --tcp and/or --udp";
  } else if (!v.tcp.empty() || !v.udp.empty()) {
    error = "--ports and --tcp/--udp exclude each other";
  }
  TestOptions t;
  t.server = v.server;
  if (app.count("--group-id") > 0) t.group_id = v.group_id;
  if (app.count("--test-id") > 0) t.test_id = v.test_id;
  if (!v.sid.empty()) t.sid = v.sid;
  t.raw.emplace_back("testports", ports);
  for (const std::string& p : v.params) {
    if (!error.empty()) break;
    if (std::optional<std::pair<std::string, std::string>> kv = ParseRawParam(p, &error)) {
      t.raw.push_back(*kv);
    }
  }
  for (const std::string& value : {v.server, ports, v.sid}) {
    if (std::optional<std::string> bad = CheckParamValue(value); bad && error.empty()) {
      error = "'" + value + "' " + *bad;
    }
  }
  if (!error.empty()) {
    streams.err << kProgramName << ": " << error << "\nRun with --help for more information.\n";
    return kExitUsage;
  }
  ParamList params = BuildTestParams(t);
  params[0].second = "firewall";  // the page CLI's test kinds are speed and efficiency

  SessionOptions session;
  session.agent_url = v.agent;
  session.client.timeout_ms = v.connect_timeout;
  session.version_check = !v.no_version_check;
  session.timeout_ms = v.timeout > 0 ? v.timeout : FirewallTimeoutMs(ports);
  const bool draw = !v.no_progress && streams.err_is_terminal;
  bool drawn = false;
  FirewallObserver observer;
  observer.on_progress = [&](const FirewallProgressInfo& p) {
    if (!draw) return;
    streams.err << "\r\x1b[K" << ProgressLine(p) << std::flush;
    drawn = true;
  };
  if (v.verbose) {
    streams.err << kProgramName << ": request " << BuildTestRequest(params) << '\n';
    observer.on_message = [&](const std::string& message, const AgentEvent&) {
      if (drawn) streams.err << "\r\x1b[K";
      drawn = false;
      streams.err << "agent: " << message.substr(0, 400) << '\n';
    };
  }
  const FirewallOutcome outcome = RunFirewallTest(params, session, observer);
  if (drawn) streams.err << "\r\x1b[K" << std::flush;
  if (v.json) {
    streams.out << FirewallOutcomeToJson(outcome, session.agent_url, v.server).dump(2) << '\n';
  } else {
    streams.out << FormatFirewallTable(outcome);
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

}  // namespace zorvi::pagecli
