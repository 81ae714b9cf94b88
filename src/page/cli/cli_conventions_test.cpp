// The conventions zorvi-page keeps for every kind of test alike: one block of options that every
// command takes and checks the same way, the exit codes of --help, --version and bad command
// lines, and a progress display without a single escape sequence where the error stream is not
// a terminal that can redraw a line.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "page/cli/agent_messages_fixture.h"
#include "page/cli/command_line.h"
#include "page/cli/page_cli.h"
#include "page/cli/scripted_agent.h"
#include "page/page_message.h"

namespace zorvi::pagecli {
namespace {

using namespace zorvi::pagecli::testing;

struct CliRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// terminal: standard error redraws; lines: the program's plain progress lines elsewhere.
CliRun RunCli(std::vector<std::string> args, bool terminal = false, bool lines = false) {
  // The c_str pointers stay valid while args lives. terminal and lines go into the stream options,
  // where ProgressStyleFor reads them to choose redraw, plain lines or no progress.
  args.insert(args.begin(), "zorvi-page");
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  CliRun run;
  run.exit_code =
      RunPageCli(static_cast<int>(argv.size()), argv.data(), {out, err, terminal, lines});
  run.out = out.str();
  run.err = err.str();
  return run;
}

// The same helper as in the capacity tests: prepends the program name and parses without running
// anything.
CliRequest Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "zorvi-page");
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  return ParseCommandLine(static_cast<int>(argv.size()), argv.data());
}

// Each kind with the least it needs besides --server.
struct KindCase {
  TestKind kind;
  std::vector<std::string> own;
};

// Firewall alone needs --tcp 80, because without ports its command line is refused.
const KindCase kKinds[] = {
    {TestKind::kSpeed, {}},
    {TestKind::kEfficiency, {}},
    {TestKind::kCapacity, {}},
    {TestKind::kVoip, {}},
    {TestKind::kFirewall, {"--tcp", "80"}},
    {TestKind::kRoute, {}},
    {TestKind::kDhcp, {}},
};

// The kind's own options come before the extra ones, so an extra bad option is always the last
// argument.
std::vector<std::string> Command(const KindCase& k, std::vector<std::string> more) {
  std::vector<std::string> args = {std::string(TestTypeName(k.kind)), "--server", "127.0.0.1:9"};
  args.insert(args.end(), k.own.begin(), k.own.end());
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Every kind must map the shared block the same way: into the page parameters (with --param's pair
// last), the session, the TLS pin and the output flags. r.params must equal
// BuildTestParams(r.test), so the parameters can be rebuilt from the test options alone.
TEST(OneOptionBlockTest, EveryKindTakesTheSameOptions) {
  const std::vector<std::string> block = {"--group-id",
                                          "3",
                                          "--test-id",
                                          "4",
                                          "--sid",
                                          "s1",
                                          "--param",
                                          "extra=1",
                                          "--agent",
                                          "wss://127.0.0.1:40002",
                                          "--timeout",
                                          "1234",
                                          "--connect-timeout",
                                          "99",
                                          "--no-version-check",
                                          "--version-range",
                                          "540-560",
                                          "--pin-sha256",
                                          "abcd",
                                          "--json",
                                          "--no-progress",
                                          "-v"};
  for (const KindCase& k : kKinds) {
    SCOPED_TRACE(TestTypeName(k.kind));
    const CliRequest r = Parse(Command(k, block));
    ASSERT_TRUE(r.run) << r.err_text;
    EXPECT_EQ(r.test.kind, k.kind);
    EXPECT_EQ(ParamValue(r.params, "testtype", ""), TestTypeName(k.kind));
    EXPECT_EQ(ParamValue(r.params, "testto", ""), "127.0.0.1:9");
    EXPECT_EQ(ParamValue(r.params, "groupid", ""), "3");
    EXPECT_EQ(ParamValue(r.params, "testid", ""), "4");
    EXPECT_EQ(ParamValue(r.params, "sid", ""), "s1");
    EXPECT_EQ(r.params.back(), (std::pair<std::string, std::string>("extra", "1")));
    EXPECT_EQ(r.params, BuildTestParams(r.test));
    EXPECT_EQ(r.session.agent_url, "wss://127.0.0.1:40002");
    EXPECT_EQ(r.session.timeout_ms, 1234);
    EXPECT_EQ(r.session.client.timeout_ms, 99);
    EXPECT_FALSE(r.session.version_check);
    EXPECT_EQ(r.session.lowest_version, 540);
    EXPECT_EQ(r.session.highest_version, 560);
    EXPECT_EQ(r.session.client.tls.pinned_sha256, "abcd");
    EXPECT_TRUE(r.json);
    EXPECT_FALSE(r.progress);
    EXPECT_TRUE(r.verbose);

    // Without --timeout the kind's own rule decides.
    const CliRequest bare = Parse(Command(k, {}));
    ASSERT_TRUE(bare.run) << bare.err_text;
    EXPECT_FALSE(bare.timeout_ms);
    // Without --timeout, the request holds no timeout of its own, and the session's limit comes
    // from DefaultTimeoutMs for the kind.
    EXPECT_EQ(bare.session.timeout_ms, DefaultTimeoutMs(k.kind, bare.params));
    EXPECT_EQ(bare.session.agent_url, "ws://127.0.0.1:32658");
    EXPECT_TRUE(bare.session.version_check);
    EXPECT_TRUE(bare.progress);
  }
}

TEST(OneOptionBlockTest, EveryKindChecksTheBlockAlike) {
  const struct {
    std::vector<std::string> more;
    const char* err_has;
  } bad[] = {
      {{"--agent", "http://127.0.0.1:32658"}, "ws://"},
      {{"--agent", "127.0.0.1:32658"}, "ws://"},
      {{"--version-range", "560-540"}, "LOW-HIGH"},
      {{"--timeout", "0"}, "--timeout"},
      {{"--connect-timeout", "0"}, "--connect-timeout"},
      {{"--ca-file", "/no/such/file"}, "--ca-file"},
      {{"--sid", "a&b"}, "'&'"},
      {{"--param", "novalue"}, "key=value"},
      {{"--param", "a=1,2"}, "','"},
      {{"--group-id", "x"}, "--group-id"},
      {{"--server", "a,b"}, "','"},
      {{"--json=maybe"}, "json"},
      {{"stray"}, "stray"},
  };
  for (const KindCase& k : kKinds) {
    for (const auto& c : bad) {
      // c.more.front() names the failing case in the trace.
      SCOPED_TRACE(std::string(TestTypeName(k.kind)) + " " + c.more.front());
      const CliRequest r = Parse(Command(k, c.more));
      EXPECT_FALSE(r.run);
      EXPECT_EQ(r.exit_code, 2);
      EXPECT_NE(r.err_text.find(c.err_has), std::string::npos) << r.err_text;
    }
    // --help without --server must still succeed and list every shared option together with the
    // exit-status text.
    const CliRequest help = Parse({std::string(TestTypeName(k.kind)), "--help"});
    EXPECT_EQ(help.exit_code, 0);
    for (const char* option :
         {"--server", "--group-id", "--test-id", "--sid", "--param", "--agent", "--timeout",
          "--connect-timeout", "--no-version-check", "--version-range", "--ca-file", "--pin-sha256",
          "--json", "--no-progress", "--verbose", "Exit status: 0"}) {
      EXPECT_NE(help.out_text.find(option), std::string::npos)
          << TestTypeName(k.kind) << " " << option;
    }
  }
}

// What a script sees: 0 for --help and --version (on standard output), 2 for every bad command
// line (on standard error, with a hint), whatever the kind.
TEST(ExitCodeTest, HelpVersionAndUsageErrors) {
  // An empty expected text checks nothing, because starts_with("") and find("") always succeed;
  // the branch after the checks is what enforces an empty stream on each side.
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    const char* out;  // standard output starts with this
    const char* err;  // standard error holds this
  } cases[] = {
      {{"--version"}, 0, "zorvi-page 5.46\n", ""},
      {{"--help"}, 0, "zorvi-page", ""},
      {{"-h"}, 0, "zorvi-page", ""},
      {{"dhcp", "--help"}, 0, "whether a DHCP server", ""},
      {{}, 2, "", "subcommand"},
      {{"--bogus"}, 2, "", "subcommand"},
      {{"latency", "--server", "x"}, 2, "", "subcommand"},
      {{"speed"}, 2, "", "--server"},
      {{"speed", "--server", "x", "--bogus"}, 2, "", "--bogus"},
      {{"speed", "--server", "x", "--duration"}, 2, "", "--duration"},
      {{"firewall", "--server", "x"}, 2, "", "give --ports, or --tcp"},
      {{"firewall", "--server", "x", "--tcp", "70000"}, 2, "", "70000"},
      {{"voip", "--server", "x", "--sip", "RX"}, 2, "", "--sip"},
      {{"route", "--server", "x", "--pings-per-hop", "31"}, 2, "", "--pings-per-hop"},
      {{"dhcp", "--server", "x", "--options", "256"}, 2, "", "255"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    // Every case must run the full program, not just the parser, so the streams and exit codes are
    // the ones a script would see.
    const CliRun run = RunCli(c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_TRUE(run.out.starts_with(c.out)) << run.out;
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    if (c.exit_code == 0) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_EQ(run.out, "");
      EXPECT_NE(run.err.find("--help"), std::string::npos) << "a hint where to look";
    }
  }
  // VersionText must be the first line --version prints.
  EXPECT_EQ(VersionText(), "zorvi-page 5.46");
}

// A short run of each kind, as the agent sends it.
struct ProgressCase {
  TestKind kind;
  std::vector<std::string> own;
  std::vector<std::string> script;
  const char* line;  // a progress line the run shows
};

// Each case pairs a short script with a line that must show in err. The capacity case expects its
// cycle line rather than a bar. The route case reuses the same hop text for both its progress and
// its result.
std::vector<ProgressCase> ProgressCases() {
  const std::string hops =
      "bi=no&dir=to&address=127.0.0.1:9&pph=1&hopdata=0,10.0.0.1,0,2,3,1,0,r1,-,-;";
  return {
      {TestKind::kSpeed, {}, TwoDirectionRun(), "download [##########----------]  52%"},
      {TestKind::kEfficiency, {}, EfficiencyRun(), "download [##########----------]  50%"},
      {TestKind::kCapacity,
       {},
       {kStartMessage, "%%010100010401020025tt=cpd=down",
        "%%010100010401020023050cbw=2000&tc=1&tbw=2000000&abw=1990000&ls=0.00&d=d",
        "%%010100010701020000100&dir=down&bw=1995&qos=98&pps=500&fps=500", kReportId},
       "cycle 1  download"},
      {TestKind::kVoip,
       {},
       {kStartMessage, "%%010100010401020023050",
        "%%010100010701020000100&uporder=100.0&dworder=100.0&lines=1", kReportId},
       "voip [##########----------] 50%"},
      {TestKind::kFirewall,
       {"--tcp", "80"},
       {"%%010100010100020000ptbt=1", "%%010100010401020023050po=0&pb=0&info=80 TCP&tpp=3",
        "%%010100010701020000op=80:TCP&bp=&popen=1&pblock=0", kReportId},
       "firewall [##########----------]  50%  80 TCP"},
      {TestKind::kRoute,
       {"--one-way", "--from-client"},
       {kStartMessage, "%%010100010401020023050" + hops, "%%010100010701020000" + hops, kReportId},
       "Route "},
      {TestKind::kDhcp,
       {},
       {kStartMessage, "%%010100010401020023050",
        "%%010100010701020000100&ip=0&optreq=1&optrec=", kReportId},
       "dhcp [##########----------]  50%"},
  };
}

// Each kind runs twice. With terminal set, err must contain an escape sequence. With plain lines,
// err must contain no ESC [ sequence and no carriage return, must end in a newline, and must never
// repeat a line directly.
TEST(ProgressStyleTest, PlainLinesWithoutEscapesUnlessATerminalRedraws) {
  for (const ProgressCase& c : ProgressCases()) {
    for (const bool terminal : {false, true}) {
      SCOPED_TRACE(std::string(TestTypeName(c.kind)) + (terminal ? " terminal" : " plain"));
      ScriptedAgentOptions o;
      o.script = c.script;
      ScriptedAgent agent(o);
      std::vector<std::string> args = {std::string(TestTypeName(c.kind)), "--server", "127.0.0.1:9",
                                       "--agent", agent.url()};
      args.insert(args.end(), c.own.begin(), c.own.end());
      const CliRun run = RunCli(args, terminal, true);
      EXPECT_EQ(run.exit_code, 0) << run.err;
      EXPECT_NE(run.err.find(c.line), std::string::npos) << run.err;
      if (terminal) {
        // The same run on a terminal does redraw, so the plain case is no accident.
        EXPECT_NE(run.err.find("\x1b["), std::string::npos) << run.err;
        // The terminal run skips the plain-line checks below.
        continue;
      }
      EXPECT_EQ(run.err.find("\x1b["), std::string::npos) << run.err;
      EXPECT_EQ(run.err.find('\r'), std::string::npos) << run.err;
      EXPECT_TRUE(run.err.ends_with('\n')) << run.err;
      // One line per step: no line comes twice in a row.
      std::istringstream lines(run.err);
      std::string line, previous;
      // TwoDirectionRun sends the 52 % progress twice with the same rate, so this check fails if a
      // repeated step prints another line.
      while (std::getline(lines, line)) {
        EXPECT_NE(line, previous);
        previous = line;
      }
    }
  }
}

// --no-progress must silence err completely, even with lines requested.
TEST(ProgressStyleTest, NoProgressMeansNone) {
  ScriptedAgentOptions o;
  o.script = TwoDirectionRun();
  ScriptedAgent agent(o);
  const CliRun run = RunCli(
      {"speed", "--server", "127.0.0.1:9", "--agent", agent.url(), "--no-progress"}, false, true);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
}

// TERM "dumb", an empty TERM and a null pointer all mean no redraw. ProgressStyleFor redraws only
// when progress is wanted and the terminal can redraw, falls back to plain lines when only lines
// are allowed, and otherwise shows nothing.
TEST(ProgressStyleTest, WhichTerminalRedraws) {
  EXPECT_TRUE(TerminalCanRedraw("xterm-256color"));
  EXPECT_TRUE(TerminalCanRedraw("linux"));
  EXPECT_FALSE(TerminalCanRedraw("dumb"));
  EXPECT_FALSE(TerminalCanRedraw(""));
  EXPECT_FALSE(TerminalCanRedraw(nullptr));
  std::ostringstream s;
  EXPECT_EQ(ProgressStyleFor(true, {s, s, true, true}), ProgressStyle::kRedraw);
  EXPECT_EQ(ProgressStyleFor(true, {s, s, false, true}), ProgressStyle::kLines);
  EXPECT_EQ(ProgressStyleFor(true, {s, s, false, false}), ProgressStyle::kNone);
  EXPECT_EQ(ProgressStyleFor(false, {s, s, true, true}), ProgressStyle::kNone);
}

}  // namespace
}  // namespace zorvi::pagecli
