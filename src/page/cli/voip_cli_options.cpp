/*
 * Parses a standalone "zorvi-page voip" command line into a VoipCliRequest. Test options become
 * page parameters in a fixed order, followed by any --param overrides; agent options fill the
 * session, and output flags set json, verbose and progress. On a parse or validation error,
 * including a bad --version-range, CLI11's text is captured and the request returns before any
 * parameters are built. The run's time limit defaults to 60 s plus twice the call length.
 */
#include "page/cli/voip_cli_options.h"

#include <CLI/CLI.hpp>
#include <sstream>

#include "page/cli/option_checks.h"
#include "page/cli/run_outcome.h"
#include "page/cli/speed_result.h"
#include "page/page_message.h"

namespace zorvi::pagecli {
namespace {

// One day in milliseconds, 86,400,000, which still fits in an int.
constexpr int kMaxTimeoutMs = 24 * 60 * 60 * 1000;

}  // namespace

VoipCliRequest ParseVoipCommandLine(int argc, const char* const* argv) {
  CLI::App app(
      "zorvi-page voip: asks the agent for a VoIP quality test (voice streams both ways, "
      "jitter, loss, order, discards, MOS, SIP timings and the SIP ALG check).",
      "zorvi-page voip");
  app.footer(
      "Exit codes: 0 success, 2 usage, 3 cannot connect to the agent, 4 refused by the version\n"
      "exchange, 5 the agent reported an error, 6 unknown test type, 7 time-out, 8 connection\n"
      "dropped, 9 a direction's figures are missing (its notice is printed).");
  VoipCliRequest r;
  // agent starts from the request's default URL, so an absent --agent keeps that default.
  std::string server, sip, sip_transport, jitter, sid, agent = r.session.agent_url;
  std::string version_range = "500-599", ca_file, pin;
  int lines = 0, rate = 0, duration = 0, size = 0, discard = 0, rtt = 0, dscp = 0, group = 0,
      test_id = 0, timeout = 0, connect_timeout = 5000;
  bool alg = false, no_version_check = false, no_progress = false;
  std::vector<std::string> raw;
  const char* test = "Test (page parameters)";
  app.add_option("--server", server, "the test server, host[:port] (testto)")
      ->required()
      ->check(PageValueCheck())
      ->group(test);
  app.add_option("--lines", lines, "simultaneous calls (lines)")
      ->check(CLI::Range(1, 1000))
      ->group(test);
  app.add_option("--rate", rate, "packets per second of each line (packetspersecond)")
      ->check(CLI::Range(1, 10000))
      ->group(test);
  app.add_option("--duration", duration, "call length in seconds (simulationseconds)")
      ->check(CLI::Range(1, 3600))
      ->group(test);
  app.add_option("--packet-size", size, "payload bytes per packet (bytesperpacket)")
      ->check(CLI::Range(0, 32767))
      ->group(test);
  app.add_option("--discard-ms", discard, "jitter-buffer limit in ms (discardms)")
      ->check(CLI::Range(0, 32767))
      ->group(test);
  app.add_option("--sip", sip, "SIP requests: any of R (REGISTER), I (INVITE), B (BYE) (siptests)")
      ->check(CLI::Validator(
          [](std::string& t) -> std::string {
            return t.find_first_not_of("RIB") == std::string::npos ? "" : "expected R, I and B";
          },
          "LETTERS"))
      ->group(test);
  app.add_flag("--alg", alg, "check for a SIP ALG (adds F to siptests)")->group(test);
  app.add_option("--sip-transport", sip_transport, "udp or tcp (siptype)")
      ->check(CLI::IsMember({"udp", "tcp"}))
      ->group(test);
  app.add_option("--rtt", rtt, "RTT connects before the streams (rttnumtests)")
      ->check(CLI::Range(0, 100))
      ->group(test);
  app.add_option("--jitter", jitter, "deviation or rfc3550 (r3)")
      ->check(CLI::IsMember({"deviation", "rfc3550"}))
      ->group(test);
  app.add_option("--dscp", dscp, "DSCP value (dscp)")->check(CLI::Range(0, 63))->group(test);
  app.add_option("--group-id", group, "group id of the report (groupid)")->group(test);
  app.add_option("--test-id", test_id, "the test id the report carries (testid)")->group(test);
  app.add_option("--sid", sid, "session id of the report (sid)")
      ->check(PageValueCheck())
      ->group(test);
  app.add_option("--param", raw, "any page parameter as KEY=VALUE, sent last; repeatable")
      ->check(RawParamCheck())
      ->group(test);
  const char* agent_group = "Agent";
  app.add_option("--agent", agent, "the agent's address, ws://host:port or wss://host:port")
      ->check(AgentUrlCheck())
      ->group(agent_group);
  app.add_option("--timeout", timeout, "time limit of the whole run in ms")
      ->check(CLI::Range(1, kMaxTimeoutMs))
      ->group(agent_group);
  app.add_option("--connect-timeout", connect_timeout, "time limit of each connecting step in ms")
      ->check(CLI::Range(1, kMaxTimeoutMs))
      ->group(agent_group);
  app.add_flag("--no-version-check", no_version_check, "skip the version exchange")
      ->group(agent_group);
  app.add_option("--version-range", version_range, "agent versions accepted, LOW-HIGH")
      ->group(agent_group);
  app.add_option("--ca-file", ca_file, "wss://: verify the agent's certificate against this file")
      ->check(CLI::ExistingFile)
      ->group(agent_group);
  app.add_option("--pin-sha256", pin, "wss://: accept only this certificate (SHA-256, hex)")
      ->group(agent_group);
  app.add_flag("--json", r.json, "print one JSON object instead of the table")->group("Output");
  app.add_flag("--no-progress", no_progress, "no progress bar")->group("Output");
  app.add_flag("-v,--verbose", r.verbose, "show every message from the agent")->group("Output");

  std::ostringstream out, err;
  try {
    // Skips the program name.
    app.parse(argc - 1, argv + 1);
    // For example, "500-599" has its dash at 3 and gives 500 and 599. "500" has no dash and so no
    // high bound. "599-500" is reversed. "-5-9" leaves an empty low part. Each of the last three
    // throws the usage error.
    const size_t dash = version_range.find('-');
    const std::optional<int64_t> low =
        ParseInteger(std::string_view(version_range).substr(0, dash));
    const std::optional<int64_t> high =
        dash == std::string::npos ? std::nullopt
                                  : ParseInteger(std::string_view(version_range).substr(dash + 1));
    if (!low || !high || *low > *high) {
      throw CLI::ValidationError("--version-range", "expected LOW-HIGH, for example 500-599");
    }
    r.session.lowest_version = static_cast<int>(*low);
    r.session.highest_version = static_cast<int>(*high);
  } catch (const CLI::ParseError& e) {
    // CLI11 writes help or error text into the string streams. Code 0, as for --help, maps to
    // kExitOk and anything else to kExitUsage.
    const int code = app.exit(e, out, err);
    r.exit_code = code == 0 ? kExitOk : kExitUsage;
    r.out_text = out.str();
    r.err_text = err.str();
    return r;
  }
  const auto given = [&](const char* name) { return app.count(name) > 0; };
  ParamList& p = r.params;
  // testtype and testto always come first; every other key is added only when its option was
  // given.
  p.emplace_back("testtype", "voip");
  p.emplace_back("testto", server);
  if (given("--rtt")) p.emplace_back("rttnumtests", std::to_string(rtt));
  if (given("--packet-size")) p.emplace_back("bytesperpacket", std::to_string(size));
  if (given("--duration")) p.emplace_back("simulationseconds", std::to_string(duration));
  if (given("--rate")) p.emplace_back("packetspersecond", std::to_string(rate));
  if (given("--discard-ms")) p.emplace_back("discardms", std::to_string(discard));
  if (given("--lines")) p.emplace_back("lines", std::to_string(lines));
  if (given("--sip-transport")) p.emplace_back("siptype", sip_transport);
  if (given("--dscp")) p.emplace_back("dscp", std::to_string(dscp));
  // Sent when either --sip or --alg is given: "--sip RI --alg" gives "RIF", and "--alg" alone
  // gives "F".
  if (given("--sip") || alg) p.emplace_back("siptests", sip + (alg ? "F" : ""));
  if (given("--test-id")) p.emplace_back("testid", std::to_string(test_id));
  if (given("--group-id")) p.emplace_back("groupid", std::to_string(group));
  if (given("--jitter")) p.emplace_back("r3", jitter == "rfc3550" ? "yes" : "no");
  if (given("--sid")) p.emplace_back("sid", sid);
  for (const std::string& item : raw) {
    std::string error;
    const auto pair = *ParseRawParam(item, &error);
    auto same =
        std::find_if(p.begin(), p.end(), [&](const auto& e) { return e.first == pair.first; });
    if (same != p.end()) {
      same->second = pair.second;
    } else {
      p.push_back(pair);
    }
  }
  r.server = server;
  r.session.agent_url = agent;
  r.session.client.timeout_ms = connect_timeout;
  // Peer verification is on only when a CA file is given.
  r.session.client.tls.verify_peer = !ca_file.empty();
  r.session.client.tls.ca_file = ca_file;
  r.session.client.tls.pinned_sha256 = pin;
  r.session.version_check = !no_version_check;
  // The call, the RTT samples, the SIP transactions and the report: 60 s and twice the call.
  const int seconds = given("--duration") ? duration : 10;
  // Without --duration the call is taken as 10 s, giving 60000 + 20000 = 80000 ms. With --duration
  // 3600 the limit is 7,260,000 ms.
  r.session.timeout_ms = given("--timeout") ? timeout : 60000 + 2 * seconds * 1000;
  // After an error the report id follows at once: the page waits only a little for it.
  r.session.linger_ms = 5000;
  r.progress = !no_progress;
  // Marks a request that is to be executed; the error path above returns before reaching this
  // line.
  r.run = true;
  return r;
}

}  // namespace zorvi::pagecli
