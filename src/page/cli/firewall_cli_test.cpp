// zorvi-page firewall: its texts, its options and the whole flow against a scripted agent.
#include "page/cli/firewall_cli.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "page/cli/firewall_result.h"
#include "page/cli/firewall_session.h"
#include "page/cli/scripted_agent.h"

namespace zorvi::pagecli {
namespace {

using namespace zorvi::pagecli::testing;
using nlohmann::json;

// A whole run as the agent sends it: the start with ptbt=3, progress at 000, 033 and 100 percent
// with a block-complete report, the lists (open 80 TCP and 5060 UDP, blocked 5061 UDP), the audit
// and report id 12 in group 7.
const std::vector<std::string> kFirewallRun = {
    "Firewall test created",
    "Test Params: !!...",
    "%%010100010100020000ptbt=3",
    "%%010100010401020023000po=0&pb=0&info=80 TCP&tpp=3",
    "%%010100010401020023033po=1&pb=0&info=5060 UDP&tpp=2",
    "%%010100010401020023100po=2&pb=1&blk=comp",
    "%%010100010401020023100po=2&pb=1",
    "%%010100010701020000op=80:TCP;5060:UDP&bp=5061:UDP&popen=2&pblock=1",
    "%%010100015001020000&ad=\n\nFirewall Test Audit\n",
    "%%030100012001020000repid=12&gid=7&ct=Ethernet&pxy=0",
};

struct CliRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Prepends the program name and subcommand; argv points into args, which outlives the call. The
// terminal flag is false, so progress comes out as plain lines.
CliRun RunCli(std::vector<std::string> args) {
  args.insert(args.begin(), {"zorvi-page", "firewall"});
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  CliRun run;
  run.exit_code =
      RunPageCli(static_cast<int>(argv.size()), argv.data(), {out, err, /*terminal=*/false});
  run.out = out.str();
  run.err = err.str();
  return run;
}

TEST(FirewallCliTextTest, ProgressAndLists) {
  // pb=error leaves blocked empty rather than zero; a two-digit percent field such as "33" is
  // refused outright.
  const auto p = ParseFirewallProgress("033", "po=1&pb=error&info=5060 UDP&tpp=2&blk=comp");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->percent, 33);
  EXPECT_EQ(p->open, 1);
  EXPECT_FALSE(p->blocked);
  EXPECT_EQ(p->port_under_test, "5060 UDP");
  EXPECT_EQ(p->attempts, 2);
  EXPECT_TRUE(p->block_complete);
  EXPECT_FALSE(ParseFirewallProgress("33", "po=1"));

  // 70000 is out of range, x has no colon and SCTP is no known protocol, so all three land in
  // unreadable while 82:TCP is kept; the counts are read as sent, not from the list lengths.
  const FirewallLists l = ParseFirewallLists(
      "op=80:TCP;5060:UDP&bp=70000:TCP;x;81:SCTP;82:TCP"
      "&popen=2&pblock=1");
  EXPECT_EQ(l.open.tcp, std::vector<int>{80});
  EXPECT_EQ(l.open.udp, std::vector<int>{5060});
  EXPECT_EQ(l.blocked.tcp, std::vector<int>{82});
  EXPECT_EQ(l.unreadable, (std::vector<std::string>{"70000:TCP", "x", "81:SCTP"}));
  EXPECT_EQ(l.open_count, 2);
  EXPECT_EQ(l.blocked_count, 1);
  const FirewallLists empty = ParseFirewallLists("op=&bp=&popen=0&pblock=0");
  EXPECT_TRUE(empty.open.tcp.empty() && empty.blocked.udp.empty() && empty.unreadable.empty());

  EXPECT_EQ(PortRunsText({}), "-");
  // Sorted first, then 5000, 5001 and 5002 join into one run while 7, 80 and 443 stand alone.
  EXPECT_EQ(PortRunsText({443, 80, 5001, 5000, 5002, 7}), "7, 80, 443, 5000-5002");
}

TEST(FirewallCliTextTest, TestPortsFromListsAndTimeLimit) {
  std::string error;
  // Without a time-out each block has four fields. With 4000 ms and check the TCP block still gets
  // "no", since the check is only passed for UDP.
  EXPECT_EQ(BuildTestPorts("80,8000-8002", "5060", 3, 0, false, &error),
            "80/80/tcp/3+8000/8002/tcp/3+5060/5060/udp/3");
  EXPECT_EQ(BuildTestPorts("80", "5060-5061", 2, 4000, true, &error),
            "80/80/tcp/2/-/4000/no+5060/5061/udp/2/-/4000/yes");
  // 0 and 70000 are out of range, 9-8 is reversed, a is no number, "80," leaves an empty item and
  // "-5" an empty first port.
  for (const char* bad : {"0", "70000", "9-8", "a", "80,", "-5"}) {
    EXPECT_FALSE(BuildTestPorts(bad, "", 1, 0, false, &error)) << bad;
  }
  // Every port at its worst: 2000 ms without a time-out, plus the check's wait.
  EXPECT_EQ(FirewallTimeoutMs("80/81/tcp/3"), 30000 + 2 * 2100);
  // The first block sets 1000 ms and the check, so each port costs 1000 + (1000 + 10000) + 100;
  // the TCP block after it inherits both.
  EXPECT_EQ(FirewallTimeoutMs("5060/5060/udp/1/x/1000/yes+1/1/tcp/1"),
            30000 + (1000 + 11000 + 100) + (1000 + 11000 + 100));
  // 65535 ports per block at 2100 ms each is far above the cap, so the limit is exactly 24 hours.
  EXPECT_EQ(FirewallTimeoutMs("1/65535/tcp/1+1/65535/udp/1"), 24 * 60 * 60 * 1000);
}

TEST(FirewallCliFlowTest, TableAndRequest) {
  ScriptedAgentOptions o;
  o.script = kFirewallRun;
  ScriptedAgent agent(o);
  const CliRun run = RunCli({"--server", "127.0.0.1:9", "--agent", agent.url(), "--tcp", "80",
                             "--udp", "5060-5061", "--attempts", "2", "--group-id", "7"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out,
            "Open TCP ports      80\n"
            "Blocked TCP ports   -\n"
            "Open UDP ports      5060\n"
            "Blocked UDP ports   5061\n"
            "Open / blocked      2 / 1\n"
            "Report id           12 (group 7)\n");
  const std::vector<std::string> received = agent.received();
  // The second received message is the test request, carrying the testports text built from --tcp,
  // --udp and --attempts.
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[1],
            "!!000000000012020000testtype=firewall&testto=127.0.0.1:9&groupid=7"
            "&testports=80/80/tcp/2+5060/5061/udp/2");
}

TEST(FirewallCliFlowTest, JsonOutput) {
  ScriptedAgentOptions o;
  o.script = kFirewallRun;
  ScriptedAgent agent(o);
  const CliRun run = RunCli({"--server", "127.0.0.1:9", "--agent", agent.url(), "--ports",
                             "80/80/tcp/3+5060/5061/udp/2/x/4000/yes", "--json"});
  // ports_to_test 3 comes from the start text's ptbt, not from the --ports text.
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const json j = json::parse(run.out);
  EXPECT_EQ(j["test"], "firewall");
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["ports_to_test"], 3);
  EXPECT_EQ(j["open"]["tcp"], json::array({80}));
  EXPECT_EQ(j["open"]["udp"], json::array({5060}));
  EXPECT_EQ(j["blocked"]["udp"], json::array({5061}));
  EXPECT_EQ(j["open_count"], 2);
  EXPECT_EQ(j["report"]["id"], 12);
  EXPECT_EQ(j["report"]["connection_type"], "Ethernet");
  EXPECT_EQ(j["audit"], "\n\nFirewall Test Audit\n");
}

TEST(FirewallCliFlowTest, AgentErrorAndBadCommandLines) {
  ScriptedAgentOptions o;
  o.script = {"Firewall test created",
              "%%010100040001020000The parameters used for the test are invalid."};
  ScriptedAgent agent(o);
  // The agent answers with an error instead of running; the run exits 5 and the JSON error carries
  // code 400.
  const CliRun run = RunCli(
      {"--server", "127.0.0.1:9", "--agent", agent.url(), "--ports", "x/80/tcp/1", "--json"});
  EXPECT_EQ(run.exit_code, 5);
  EXPECT_EQ(json::parse(run.out)["error"]["code"], 400);

  // Each of these is a usage error with exit code 2: no ports, --ports with --tcp, --check without
  // --probe-timeout, a --ports value containing "&", and no --server.
  EXPECT_EQ(RunCli({"--server", "s"}).exit_code, 2) << "no ports";
  EXPECT_EQ(RunCli({"--server", "s", "--ports", "1/1/tcp/1", "--tcp", "80"}).exit_code, 2);
  EXPECT_EQ(RunCli({"--server", "s", "--udp", "5060", "--check"}).exit_code, 2);
  EXPECT_EQ(RunCli({"--server", "s", "--ports", "1/1/tcp/1&x=1"}).exit_code, 2);
  EXPECT_EQ(RunCli({"--tcp", "80"}).exit_code, 2);
  EXPECT_EQ(RunCli({"--help"}).exit_code, 0);
}

}  // namespace
}  // namespace zorvi::pagecli
