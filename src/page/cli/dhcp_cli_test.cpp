// zorvi-page dhcp: its pure pieces, and the whole command against a scripted agent replaying
// the DHCP test's message sequences as the agent's run sequence and CDhcpTest write them.
#include "page/cli/dhcp_cli.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "page/cli/dhcp_output.h"
#include "page/cli/dhcp_request.h"
#include "page/cli/dhcp_result.h"
#include "page/cli/page_cli.h"
#include "page/cli/request_params.h"
#include "page/cli/scripted_agent.h"

namespace zorvi::pagecli {
namespace {

using namespace zorvi::pagecli::testing;
using nlohmann::json;

// An audit message whose text holds an "Offer: address" line; the table test expects the offered
// and server addresses read from it.
constexpr char kOfferAudit[] =
    "%%010100015001020000&ad=\n\nDHCP Test Audit\n----------------\nZorvi Version: 546\n"
    "Options Requested: 1+3+6+15\n----------------\n\n\nStarting DHCP Test\n"
    "DHCP response received\nOffered IP Address received\n"
    "Offer: address 10.88.0.101, server 10.88.0.1, relay 0.0.0.0\n\nDHCP test complete\n";
// A result message whose body, after the result prefix, has ip=1, four requested codes and six
// offered codes.
constexpr char kOfferResult[] =
    "%%010100010701020000100&ip=1&optreq=1+3+6+15&optrec=53+54+51+1+3+6";
// An error message whose text opens with the agent's socket-error sentence, which
// IsDhcpBindFailure looks for.
constexpr char kBindError[] =
    "%%010100040001020000The test could not open a socket. This is likely due to lack of admin "
    "privileges. Please restart the Zorvi with admin privileges.";
// An audit whose text holds the bind-failure line, the other sign IsDhcpBindFailure accepts.
constexpr char kBindAudit[] =
    "%%010100015001020000&ad=\n\nDHCP Test Audit\n\nStarting DHCP Test\n"
    "\nFailed to bind to local port/interface: Error 13\nFailed to create udp socket\n";

// exit_code stays -1 until RunPageCli returns.
struct CliRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// The program name is prepended as argv[0]; the argv pointers point into args, which lives until
// the call returns.
CliRun RunCli(std::vector<std::string> args) {
  args.insert(args.begin(), "zorvi-page");
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  CliRun run;
  run.exit_code = RunPageCli(static_cast<int>(argv.size()), argv.data(), {out, err, false});
  run.out = out.str();
  run.err = err.str();
  return run;
}

ScriptedAgentOptions Script(std::vector<std::string> script) {
  ScriptedAgentOptions o;
  o.script = std::move(script);
  return o;
}

// Each case feeds one result text and checks how each field is read.
TEST(DhcpResultTest, ReadsTheResultText) {
  DhcpResult r = ParseDhcpResultText("&ip=1&optreq=1+3+6+15&optrec=53+54+51+1+3+6");
  EXPECT_TRUE(r.received);
  EXPECT_EQ(r.offer, 1);
  EXPECT_EQ(r.requested_text, "1+3+6+15");
  EXPECT_EQ(r.requested_codes, (std::vector<int>{1, 3, 6, 15}));
  EXPECT_EQ(r.received_codes, (std::vector<int>{53, 54, 51, 1, 3, 6}));

  // "-1" in every field: the offer is kept as -1, and both lists are marked unreadable with no
  // codes.
  r = ParseDhcpResultText("&ip=-1&optreq=-1&optrec=-1");
  EXPECT_EQ(r.offer, -1);
  EXPECT_TRUE(r.requested_unreadable);
  EXPECT_TRUE(r.received_unreadable);

  // Empty lists are readable and simply have no codes.
  r = ParseDhcpResultText("&ip=0&optreq=&optrec=");
  EXPECT_EQ(r.offer, 0);
  EXPECT_TRUE(r.requested_codes.empty());
  EXPECT_FALSE(r.requested_unreadable);

  // ValueOf matches a key only at the start or after '&', so "skip" gives no ip field.
  r = ParseDhcpResultText("&bw=5&skip=1");
  EXPECT_FALSE(r.received) << "\"skip\" holds \"ip\" but is no ip field";
  // "x" is not an integer, so received is set but offer stays empty.
  EXPECT_FALSE(ParseDhcpResultText("&ip=x").offer);
}

TEST(DhcpResultTest, AddressesAndBindFailureFromTheAudit) {
  const std::optional<DhcpAddresses> a =
      FindOfferAddresses("x\nOffer: address 10.88.0.101, server 10.88.0.1, relay 0.0.0.0\nmore");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->offered, "10.88.0.101");
  EXPECT_EQ(a->server, "10.88.0.1");
  EXPECT_EQ(a->relay, "0.0.0.0");
  // This line lacks "Offer: address ", so no addresses are found.
  EXPECT_FALSE(FindOfferAddresses("Offered IP Address received\n"));
  EXPECT_TRUE(IsDhcpBindFailure("", "\nFailed to bind to local port/interface: Error 13\n"));
  // substr(20) drops the 20-character message header before the error text.
  EXPECT_TRUE(IsDhcpBindFailure(std::string(kBindError).substr(20), ""));
  EXPECT_FALSE(IsDhcpBindFailure("The test server cannot be reached.", "Starting DHCP Test"));
  // Non-digits separate runs; "03" reads as 3 and the 14-digit run overflows int and is dropped,
  // giving 1, 3, 7.
  EXPECT_EQ(OptionCodesOf("x1+03,,99999999999999+7"), (std::vector<int>{1, 3, 7}));
}

TEST(DhcpRequestTest, ParametersAndOptionList) {
  std::string error;
  // Commas, plus signs and blanks all separate items; the blank after "3," gives an empty item,
  // which is skipped.
  EXPECT_EQ(ParseOptionList("1,3, 6+15", &error), (std::vector<int>{1, 3, 6, 15}));
  EXPECT_FALSE(ParseOptionList("1,256", &error));
  EXPECT_NE(error.find("256"), std::string::npos);
  EXPECT_FALSE(ParseOptionList("1,x", &error));
  std::string many;
  // 256 codes, one more than kDhcpMaxCodes allows.
  for (int i = 0; i < 256; ++i) many += "1,";
  EXPECT_FALSE(ParseOptionList(many, &error));
  EXPECT_NE(error.find("255"), std::string::npos);

  TestOptions o;
  o.kind = TestKind::kDhcp;
  o.server = "127.0.0.1:9";
  o.dhcp.options = {1, 3, 6, 15};
  o.dhcp.retries = 1;
  o.dhcp.wait_seconds = 2;
  // The raw pair overrides the wait of 2: the request carries timeo=3 and the timeout is computed
  // with 3 s.
  o.raw = {{"timeo", "3"}};
  const ParamList p = BuildTestParams(o);
  EXPECT_EQ(BuildTestRequest(p),
            "!!000000000012020000testtype=dhcp&testto=127.0.0.1:9&options=1+3+6+15&retry=1"
            "&timeo=3");
  // (1 retry + 1) DISCOVERs × 3 s × 1000, plus 30000, is 36000 ms.
  EXPECT_EQ(DefaultDhcpTimeoutMs(p), 30000 + 2 * 3000);
  // Without parameters: (2 + 1) × 4 s gives 42000 ms.
  EXPECT_EQ(DefaultDhcpTimeoutMs({}), 30000 + 3 * 4000) << "the agent's defaults";
}

TEST(DhcpCliTest, AnOfferAsATable) {
  // The script is the start, one progress message, progress done, the result, the audit and the
  // report id.
  ScriptedAgent agent(Script({kStartMessage, "%%010100010401020023010", kProgressDone, kOfferResult,
                              kOfferAudit, "%%020100012001020000&repid=42"}));
  const CliRun run = RunCli({"dhcp", "--server", "127.0.0.1:9", "--agent", agent.url(), "--options",
                             "1,3,6,15", "--retries", "1", "--wait", "2"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out,
            "DHCP offer        yes: a DHCP server offered an address\n"
            "Offered address   10.88.0.101\n"
            "Server address    10.88.0.1\n"
            "Requested options 1, 3, 6, 15\n"
            "Offered options   53, 54, 51, 1, 3, 6\n"
            "Report id         42\n");
  const std::vector<std::string> got = agent.received();
  // The agent receives the version exchange first and then exactly one test request.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1],
            "!!000000000012020000testtype=dhcp&testto=127.0.0.1:9&options=1+3+6+15&retry=1"
            "&timeo=2");
}

TEST(DhcpCliTest, NoServerIsStillASuccessfulRun) {
  // ip=0 with empty lists: no offer, yet the run is ok with exit code 0.
  ScriptedAgent agent(
      Script({kStartMessage, kProgressDone, "%%010100010701020000100&ip=0&optreq=&optrec=",
              "%%010100015001020000&ad=\nDHCP server not detected\n",
              "%%030100012001020000repid=43&gid=9&ct=--&pxy=0"}));
  const CliRun run = RunCli(
      {"dhcp", "--server", "127.0.0.1:9", "--agent", agent.url(), "--json", "--group-id", "9"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const json j = json::parse(run.out);
  EXPECT_EQ(j["test"], "dhcp");
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["offer"], false);
  EXPECT_TRUE(j["offered_address"].is_null());
  EXPECT_EQ(j["requested"]["codes"], json::array());
  // The text is an empty string rather than null because a result arrived.
  EXPECT_EQ(j["offered_options"]["text"], "");
  EXPECT_EQ(j["report"]["id"], 43);
  EXPECT_EQ(j["report"]["group_id"], 9);
  EXPECT_EQ(j["bind_failed"], false);
}

TEST(DhcpCliTest, ABindFailureSaysHowToGrantTheCapability) {
  // The error comes before the result, so the status is an agent error with exit code 5, yet the
  // offer row still appears through bind_failed.
  ScriptedAgent agent(Script({kStartMessage, kBindError, kProgressDone,
                              "%%010100010701020000100&ip=0&optreq=1+3&optrec=", kBindAudit,
                              "%%020100012001020000&repid=44"}));
  const CliRun run =
      RunCli({"dhcp", "--server", "127.0.0.1:9", "--agent", agent.url(), "--options", "1,3"});
  EXPECT_EQ(run.exit_code, 5);
  EXPECT_NE(run.out.find("DHCP offer        not tested (the client port could not be bound)\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("Report id         44\n"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("The test could not open a socket."), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("cap_net_bind_service=+ep"), std::string::npos) << run.err;

  // A fresh agent with the same script serves the JSON run.
  ScriptedAgent again(Script({kStartMessage, kBindError, kProgressDone,
                              "%%010100010701020000100&ip=0&optreq=1+3&optrec=", kBindAudit,
                              "%%020100012001020000&repid=44"}));
  const CliRun j = RunCli({"dhcp", "--server", "127.0.0.1:9", "--agent", again.url(), "--json"});
  const json o = json::parse(j.out);
  EXPECT_EQ(o["bind_failed"], true);
  EXPECT_EQ(o["status"], "agent_error");
  EXPECT_NE(o["hint"].get<std::string>().find("CAP_NET_BIND_SERVICE"), std::string::npos);
  EXPECT_EQ(o["report"]["id"], 44);
}

TEST(DhcpCliTest, BadCommandLines) {
  // Each of these exits with 2: no --server, code 256, 11 retries, and waits of 0 and 61.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"dhcp"},
                                               {"dhcp", "--server", "s", "--options", "1,256"},
                                               {"dhcp", "--server", "s", "--retries", "11"},
                                               {"dhcp", "--server", "s", "--wait", "0"},
                                               {"dhcp", "--server", "s", "--wait", "61"}}) {
    const CliRun run = RunCli(args);
    EXPECT_EQ(run.exit_code, 2) << args.back();
  }
  const CliRun help = RunCli({"dhcp", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  // The subcommand's help mentions the capability, and the top-level help lists the dhcp
  // subcommand.
  EXPECT_NE(help.out.find("CAP_NET_BIND_SERVICE"), std::string::npos);
  EXPECT_NE(RunCli({"--help"}).out.find("dhcp"), std::string::npos);
}

}  // namespace
}  // namespace zorvi::pagecli
