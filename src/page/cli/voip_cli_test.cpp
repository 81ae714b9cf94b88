// zorvi-page voip: its command line, its reading of the agent's VoIP messages, and the whole
// flow against a scripted fake agent.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "page/cli/agent_messages_fixture.h"
#include "page/cli/command_line.h"
#include "page/cli/page_cli.h"
#include "page/cli/scripted_agent.h"
#include "page/cli/voip_result.h"

namespace zorvi::pagecli {
namespace {

using namespace zorvi::pagecli::testing;

// Puts the program name and the "voip" subcommand in front of the given options, so
// ParseCommandLine sees argv[1] == "voip" as on a real command line. The c_str pointers stay valid
// only while args lives, which covers the call.
CliRequest Parse(std::vector<std::string> args) {
  args.insert(args.begin(), {"zorvi-page", "voip"});
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  return ParseCommandLine(static_cast<int>(argv.size()), argv.data());
}

TEST(VoipCliTest, OptionsBecomeThePageParameters) {
  const CliRequest r = Parse({"--server", "127.0.0.1:9", "--lines", "2", "--rate", "50",
                              "--duration", "10", "--sip", "RIB", "--alg", "--sip-transport", "udp",
                              "--jitter", "rfc3550", "--rtt", "3", "--param", "dscp=0"});
  ASSERT_TRUE(r.run) << r.err_text;
  // The pairs follow VoipTestParams' order, not the command line's: testtype and testto first,
  // then rttnumtests before simulationseconds and packetspersecond. --alg turns "RIB" into "RIBF",
  // --jitter rfc3550 becomes r3=yes, and the --param pair comes last. The header is type 12 with
  // field 1 at offset 020 and no second field.
  EXPECT_EQ(BuildTestRequest(r.params),
            "!!000000000012020000testtype=voip&testto=127.0.0.1:9&rttnumtests=3"
            "&simulationseconds=10&packetspersecond=50&lines=2&siptype=udp&siptests=RIBF&r3=yes"
            "&dscp=0");
  // --duration 10 gives 60000 + 2 × 10 × 1000 = 80000 ms.
  EXPECT_EQ(r.session.timeout_ms, 80000);
  // With only --server given, nothing but testtype and testto is written, so the agent applies its
  // own defaults to the rest.
  const CliRequest bare = Parse({"--server", "h"});
  ASSERT_TRUE(bare.run);
  EXPECT_EQ(BuildTestRequest(bare.params), "!!000000000012020000testtype=voip&testto=h");
}

TEST(VoipCliTest, BadOptionsAreUsageErrors) {
  // Each case must fail with exit code 2: no server, zero lines, a SIP letter outside R/I/B, an
  // unknown jitter mode, a version range whose low end is above its high end, and a server holding
  // "&", which would add a parameter to the joined request.
  for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                               {"--server", "h", "--lines", "0"},
                                               {"--server", "h", "--sip", "RX"},
                                               {"--server", "h", "--jitter", "other"},
                                               {"--server", "h", "--version-range", "600-500"},
                                               {"--server", "h&x=1"}}) {
    const CliRequest r = Parse(args);
    EXPECT_FALSE(r.run);
    // The last argument is streamed so a failure shows which case it was.
    EXPECT_EQ(r.exit_code, 2) << (args.empty() ? "" : args.back());
  }
  // --help is not a usage error: run is false but the exit code is 0, and the usage text goes to
  // out_text.
  const CliRequest help = Parse({"--help"});
  EXPECT_FALSE(help.run);
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out_text.find("--sip-transport"), std::string::npos);
}

// A results body as ReadVoipResults gets it, after the "100". vlu has four entries, one of them
// "-", so upstream counts 4 packets and 1 lost. vld ends in "?", which is not counted, so
// downstream counts 3 packets.
constexpr char kResults[] =
    "&rttmin=1&rttav=2&rttmax=3&upmaxjit=5.70&upavgjit=1.20&dwmaxjit=2.00&dwavgjit=0.50"
    "&uporder=98.0&uploss=25.0&updisc=1.2&dworder=100.0&dwloss=0.0&dwdisc=0.0&mos=2.8&dmos=4.3"
    "&reg=12&inv=15&bye=9&alg=N&rttraw=1,2,3&jdu=-1.00,-,2.50,0.30&jdd=0.00,0.00,0.00,?"
    "&vlu=0.00,-,0.00,0.00&vld=0.00,0.00,0.00,?&lines=1";

TEST(VoipCliTest, ReadsTheResultsFields) {
  VoipRun run;
  ReadVoipResults(kResults, &run);
  DecideVoipStatus(&run);
  // Both directions carry order and jitter figures and there is no error code, so the status is
  // kOk.
  EXPECT_EQ(run.status, RunStatus::kOk);
  EXPECT_EQ(run.up.jitter_avg_ms, 1.2);
  EXPECT_EQ(run.up.order_percent, 98.0);
  EXPECT_EQ(run.down.mos, 4.3);
  EXPECT_EQ(run.up.packets, 4u);
  EXPECT_EQ(run.up.lost_packets, 1u);
  EXPECT_EQ(run.down.packets, 3u) << "\"?\" is past the engine's packets";
  EXPECT_EQ(run.rtt_samples, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(run.sip_bye, 9);
  EXPECT_EQ(run.alg, "N");
  const std::string table = FormatVoipTable(run, "127.0.0.1:9");
  // Rows use "%-18s %12s %12s", so 1.20 and 0.50 sit right-aligned in 12-character columns after
  // an 18-character name.
  EXPECT_NE(table.find("jitter avg (ms)            1.20         0.50\n"), std::string::npos)
      << table;
  EXPECT_NE(table.find("SIP (ms)           REGISTER 12, INVITE 15, BYE 9\n"), std::string::npos);
  EXPECT_NE(table.find("SIP ALG            not detected\n"), std::string::npos);
  const nlohmann::json j = VoipRunToJson(run, "ws://a", "127.0.0.1:9");
  EXPECT_EQ(j["upstream"]["loss_percent"], 25.0);
  // Zero because vld holds no "-" entry.
  EXPECT_EQ(j["downstream"]["lost_packets"], 0);
  EXPECT_EQ(j["sip_ms"]["invite"], 15);
  EXPECT_EQ(j["sip_alg"], "not detected");
}

TEST(VoipCliTest, NoticesAndErrors) {
  EXPECT_TRUE(IsVoipNotice("The MOS score could not be retrieved"));
  EXPECT_FALSE(IsVoipNotice("The parameters used for the test are invalid."));
  VoipRun missing;
  // Only uporder arrives, so upstream counts as measured and downstream does not, and the message
  // names the downstream alone.
  ReadVoipResults("&uporder=100.0&mos=4.3&alg=n/a&lines=1", &missing);
  DecideVoipStatus(&missing);
  EXPECT_EQ(missing.status, RunStatus::kMissingResults);
  EXPECT_EQ(missing.message, "no figures came for the downstream");
  VoipRun failed;
  // An error code that is already set outweighs complete results: the status becomes an agent
  // error, which maps to exit code 5.
  failed.error_code = 400;
  failed.message = "The test server cannot be reached.";
  ReadVoipResults(kResults, &failed);
  DecideVoipStatus(&failed);
  EXPECT_EQ(failed.status, RunStatus::kAgentError);
  EXPECT_EQ(ExitCode(failed.status), 5);
}

TEST(VoipCliTest, WholeFlowAgainstAScriptedAgent) {
  ScriptedAgentOptions o;
  // The agent's messages in the order they are sent. The fifth carries one of the notice texts, so
  // it ends up in notices rather than as an error. The results message carries kResults after its
  // "100", and the last one carries report id 17.
  o.script = {"%%010100010100020000",
              "%%010100010401020023050",
              "%%010100010401020000100",
              "%%010100010601000000",
              "%%010100040001020000Some SIP results could not be retrieved. This could be due to "
              "a timeout or a port being blocked.",
              std::string("%%010100010701020000100") + kResults,
              "%%010100015001020000&ad=\n\nVoIP Test Audit\n",
              "%%020100012001020000&repid=17"};
  ScriptedAgent agent(o);
  std::vector<std::string> args = {"zorvi-page", "voip",      "--server", "127.0.0.1:9",
                                   "--agent",    agent.url(), "--json"};
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  // Output is written to the string streams in place of the real console, so the JSON can be
  // parsed below.
  const int code = RunPageCli(static_cast<int>(argv.size()), argv.data(), {out, err, false});
  EXPECT_EQ(code, 0) << err.str();
  const nlohmann::json j = nlohmann::json::parse(out.str());
  EXPECT_TRUE(j["ok"]);
  EXPECT_EQ(j["report"]["id"], 17);
  EXPECT_EQ(j["notices"].size(), 1u);
  EXPECT_EQ(j["upstream"]["mos"], 2.8);
  EXPECT_EQ(j["agent"]["version"], "5.46");
  const std::vector<std::string> sent = agent.received();
  ASSERT_FALSE(sent.empty());
  // The last message the agent received is the test request. With only --server given, it holds
  // just testtype and testto.
  EXPECT_EQ(sent.back(), "!!000000000012020000testtype=voip&testto=127.0.0.1:9");
}

}  // namespace
}  // namespace zorvi::pagecli
