// The whole client flow, from the command line to the printed outcome, against a scripted fake
// agent on loopback (the project's own WebSocket listener replaying recorded message sequences).
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "page/cli/agent_messages_fixture.h"
#include "page/cli/page_cli.h"
#include "page/cli/page_session.h"
#include "page/cli/scripted_agent.h"
#include "testing/loopback.h"

namespace zorvi::pagecli {
namespace {

using namespace zorvi::pagecli::testing;
using nlohmann::json;

constexpr char kVersionRequest[] = "!!000000024909020023500599";
constexpr char kDemoRequest[] =
    "!!000000000012020000testtype=speed&testto=127.0.0.1:9&testtime=2000";
// Carriage return and the ANSI erase-to-end-of-line sequence that a redrawn progress line ends
// with.
constexpr char kErase[] = "\r\x1b[K";

struct CliRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Prepends the program name and builds argv from pointers into args, which lives through the call.
// progress_lines is left false, so a run off a terminal writes no progress, and err holds only
// warnings and failure lines.
CliRun RunCli(std::vector<std::string> args, bool terminal = false) {
  args.insert(args.begin(), "zorvi-page");
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  std::ostringstream out;
  std::ostringstream err;
  CliRun run;
  run.exit_code = RunPageCli(static_cast<int>(argv.size()), argv.data(), {out, err, terminal});
  run.out = out.str();
  run.err = err.str();
  return run;
}

// The command line of the demo, against the fake agent.
std::vector<std::string> Demo(const ScriptedAgent& agent, std::vector<std::string> more = {}) {
  std::vector<std::string> args = {"speed",     "--server",   "127.0.0.1:9", "--agent",
                                   agent.url(), "--duration", "2000"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// The test parameter is passed as secure, and the instantiation names that case Wss.
ScriptedAgentOptions Script(std::vector<std::string> script, bool secure = false) {
  ScriptedAgentOptions o;
  o.script = std::move(script);
  o.secure = secure;
  return o;
}

class TwoDirectionRunTest : public ::testing::TestWithParam<bool> {};

// Runs once per scheme. A clean run leaves err empty, and the agent must have received just the
// version request and then the test request.
TEST_P(TwoDirectionRunTest, PrintsTheTable) {
  ScriptedAgent agent(Script(TwoDirectionRun(), GetParam()));
  const CliRun run = RunCli(Demo(agent));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_NE(run.out.find("                  download        upload\n"
                         "Bandwidth         931.40 Mbit/s   412.03 Mbit/s\n"),
            std::string::npos)
      << run.out;
  EXPECT_TRUE(run.out.ends_with("Report id         1234\n")) << run.out;
  EXPECT_EQ(agent.received(), (std::vector<std::string>{kVersionRequest, kDemoRequest}));
}

INSTANTIATE_TEST_SUITE_P(WsAndWss, TwoDirectionRunTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "Wss" : "Ws";
                         });

TEST(PageCliFlowTest, JsonOutput) {
  ScriptedAgent agent(Script(TwoDirectionRun()));
  const CliRun run = RunCli(Demo(agent, {"--json"}));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const json j = json::parse(run.out);  // throws, failing the test, unless it is one object
  ASSERT_TRUE(j.is_object());
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["status"], "ok");
  EXPECT_EQ(j["test"], "speed");
  EXPECT_EQ(j["agent"]["url"], agent.url());
  EXPECT_EQ(j["agent"]["version"], "5.46");
  EXPECT_EQ(j["server"], "127.0.0.1:9");
  ASSERT_EQ(j["directions"].size(), 2u);
  EXPECT_EQ(j["directions"][0]["direction"], "download");
  // The table's 931.40 Mbit/s appears here as 931400 kbit/s.
  EXPECT_EQ(j["directions"][0]["bandwidth_kbps"], 931400);
  EXPECT_EQ(j["directions"][1]["direction"], "upload");
  EXPECT_EQ(j["directions"][1]["rtt_ms"]["max"], 5);
  EXPECT_EQ(j["report"]["id"], 1234);
  EXPECT_TRUE(j["audit"].is_string());
}

TEST(PageCliFlowTest, EngineErrorMessage) {
  ScriptedAgent agent(Script(ServerUnreachableRun()));
  const CliRun run = RunCli(Demo(agent));
  // An agent error gives exit 5. The warning and the partial table are still printed.
  EXPECT_EQ(run.exit_code, 5);
  // The expected text is the fixture's error message from its 21st character on, followed by the
  // agent's code.
  EXPECT_NE(run.err.find(std::string("zorvi-page: ") + (kServerUnreachable + 20) +
                         " (agent error 400)\n"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("warning: the agent could not post the report"), std::string::npos);
  // What the agent did send is still shown, under the right directions.
  EXPECT_TRUE(run.out.starts_with("                  download       upload\n")) << run.out;
  EXPECT_NE(run.out.find("Report id         -1\n"), std::string::npos) << run.out;
}

TEST(PageCliFlowTest, ErrorWithoutAnythingAfterIt) {
  // A test that fails to initialise sends its error and nothing else: the wait for a report
  // id ends after the linger time, not the run's time limit.
  ScriptedAgent agent(Script({"Test Params: x", kServerUnreachable}));
  // A linger of 100 ms against a 60 s limit: finishing under 5 s shows that the linger, not the
  // time limit, ended the wait.
  SessionOptions options;
  options.agent_url = agent.url();
  options.linger_ms = 100;
  options.timeout_ms = 60000;
  const auto start = std::chrono::steady_clock::now();
  // Calls the session directly with no observers, without the command line.
  const RunOutcome o = RunPageTest(TestKind::kSpeed,
                                   {{"testtype", "speed"}, {"testto", "127.0.0.1:9"}}, options, {});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(o.status, RunStatus::kAgentError);
  EXPECT_EQ(o.error_code, 400);
  // The version from the exchange is kept despite the agent error.
  EXPECT_EQ(o.agent_version, "5.46");
}

TEST(PageCliFlowTest, UnknownTestType) {
  ScriptedAgent agent(Script(UnknownTypeRun()));
  // --param testtype=speedy replaces the kind's testtype in the request, and the agent then
  // rejects it. That gives exit 6 and nothing on out.
  const CliRun run = RunCli(Demo(agent, {"--param", "testtype=speedy"}));
  EXPECT_EQ(run.exit_code, 6);
  EXPECT_NE(run.err.find("does not know the test type \"speedy\""), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");
  const std::vector<std::string> received = agent.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_TRUE(received[1].starts_with("!!000000000012020000testtype=speedy&testto=127.0.0.1:9"));
}

TEST(PageCliFlowTest, DroppedConnection) {
  // One progress message, then the agent drops the connection. That gives exit 8, and the JSON
  // still comes, with no directions.
  ScriptedAgent agent(Script({kStartMessage, Progress("030", "5000", 'd'), kDrop}));
  const CliRun run = RunCli(Demo(agent, {"--json"}));
  EXPECT_EQ(run.exit_code, 8);
  EXPECT_NE(run.err.find("closed the connection before the test ended"), std::string::npos)
      << run.err;
  const json j = json::parse(run.out);
  EXPECT_EQ(j["status"], "connection_dropped");
  EXPECT_EQ(j["directions"], json::array());
}

TEST(PageCliFlowTest, TimeOut) {
  ScriptedAgent agent(Script({kStartMessage, Progress("030", "5000", 'd')}));
  // A 300 ms limit against a script that stops after one progress message gives exit 7.
  const CliRun run = RunCli(Demo(agent, {"--timeout", "300"}));
  EXPECT_EQ(run.exit_code, 7);
  EXPECT_NE(run.err.find("did not end within the time limit"), std::string::npos) << run.err;
}

TEST(PageCliFlowTest, ConnectionRefused) {
  // Opening and then closing a listener leaves a loopback port with nothing listening, so the
  // connect is refused.
  zorvi::testing::LoopbackListener closed;
  const std::string url = "ws://127.0.0.1:" + std::to_string(closed.port());
  closed.Close();
  const CliRun run = RunCli({"speed", "--server", "127.0.0.1:9", "--agent", url, "--json"});
  // Even a failed connect prints a JSON object on out, with status connect_failed, and gives exit
  // 3.
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_NE(run.err.find("cannot connect to the agent at " + url), std::string::npos) << run.err;
  EXPECT_EQ(json::parse(run.out)["status"], "connect_failed");
}

TEST(PageCliFlowTest, CertificatePinMismatch) {
  ScriptedAgent agent(Script(TwoDirectionRun(), true));
  const CliRun run = RunCli(Demo(agent, {"--pin-sha256", std::string(64, '0')}));
  // A failed pin check counts as a connect failure: exit 3, and the agent receives nothing.
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_NE(run.err.find("cannot connect to the agent"), std::string::npos) << run.err;
  EXPECT_TRUE(agent.received().empty());
}

TEST(PageCliFlowTest, VersionRefused) {
  ScriptedAgentOptions o = Script(TwoDirectionRun());
  // The second version reply refuses the test. That gives exit 4 with the agent's text, and only
  // the version request was sent.
  o.version_replies = {kVersionReply,
                       "%%010100055101020093An update to the test environment is required. Click "
                       "here for informationhttps://help.invalid/?cv=546&min=500&max=599"};
  ScriptedAgent agent(o);
  const CliRun run = RunCli(Demo(agent));
  EXPECT_EQ(run.exit_code, 4);
  EXPECT_NE(run.err.find("An update to the test environment is required."), std::string::npos)
      << run.err;
  EXPECT_EQ(agent.received(), std::vector<std::string>{kVersionRequest});
}

TEST(PageCliFlowTest, UpdateOfferIsDeclined) {
  ScriptedAgentOptions o = Script(TwoDirectionRun());
  o.version_replies = {kVersionReply,
                       "%%010100025001020000There is an update for the test environment "
                       "available. Would you like to update?"};
  o.proceed_replies = {kProceed};
  ScriptedAgent agent(o);
  // --version-range changes the version request. The offer is declined, the agent answers with
  // proceed, and the test request follows; the exit code is 0.
  const CliRun run = RunCli(Demo(agent, {"--version-range", "540-560"}));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(agent.received(), (std::vector<std::string>{"!!000000024909020023540560",
                                                        "!!000000055009000000", kDemoRequest}));
}

TEST(PageCliFlowTest, WithoutVersionCheck) {
  ScriptedAgent agent(Script(EfficiencyRun()));
  // --no-version-check skips the exchange, so the test request is the only message, and --group-id
  // adds groupid to it.
  const CliRun run = RunCli({"efficiency", "--server", "127.0.0.1:9", "--agent", agent.url(),
                             "--no-version-check", "--group-id", "5", "--json"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(agent.received(),
            std::vector<std::string>{
                "!!000000000012020000testtype=efficiency&testto=127.0.0.1:9&groupid=5"});
  const json j = json::parse(run.out);
  EXPECT_EQ(j["test"], "efficiency");
  // Without the exchange, the JSON version is null.
  EXPECT_TRUE(j["agent"]["version"].is_null());
  EXPECT_EQ(j["report"]["group_id"], 5);
}

TEST(PageCliFlowTest, ProgressBarOnlyOnATerminal) {
  struct Case {
    bool terminal;
    std::vector<std::string> more;
    bool bar;
  } cases[] = {{true, {}, true}, {true, {"--no-progress"}, false}, {false, {}, false}};
  for (const Case& c : cases) {
    // Labels failures with the case's terminal flag and its count of extra arguments.
    SCOPED_TRACE(::testing::Message() << c.terminal << " " << c.more.size());
    ScriptedAgent agent(Script(TwoDirectionRun()));
    const CliRun run = RunCli(Demo(agent, c.more), c.terminal);
    EXPECT_EQ(run.exit_code, 0);
    if (!c.bar) {
      EXPECT_EQ(run.err, "");
      continue;
    }
    EXPECT_NE(run.err.find("download [##########----------]  52%  931.4 Mbit/s"),
              std::string::npos);
    EXPECT_NE(run.err.find("upload [################----]  80%  412.0 Mbit/s"), std::string::npos);
    // Erased at the end, so the table starts on a clean line; never a line break of its own.
    EXPECT_TRUE(run.err.ends_with(kErase));
    EXPECT_EQ(run.err.find('\n'), std::string::npos);
  }
}

TEST(PageCliFlowTest, VerboseShowsEveryMessage) {
  ScriptedAgent agent(Script(TwoDirectionRun()));
  // -v writes the request and each agent message, the version reply included, each on its own line
  // prefixed "agent: ".
  const CliRun run = RunCli(Demo(agent, {"-v"}));
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_NE(run.err.find(std::string("zorvi-page: request ") + kDemoRequest + "\n"),
            std::string::npos);
  EXPECT_NE(run.err.find("agent: Speed test created\n"), std::string::npos);
  EXPECT_NE(run.err.find(std::string("agent: ") + kReportId + "\n"), std::string::npos);
  EXPECT_NE(run.err.find(std::string("agent: ") + kVersionReply + "\n"), std::string::npos);
}

}  // namespace
}  // namespace zorvi::pagecli
