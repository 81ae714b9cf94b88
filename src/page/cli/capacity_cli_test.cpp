// zorvi-page capacity: its options into page parameters, the cycle lines, and a whole run
// against a scripted agent that sends a capacity test's messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "page/cli/capacity_output.h"
#include "page/cli/capacity_request.h"
#include "page/cli/command_line.h"
#include "page/cli/page_cli.h"
#include "page/cli/scripted_agent.h"

namespace zorvi::pagecli {
namespace {

using namespace zorvi::pagecli::testing;

// Prepends the program name so the vector reads like argv; the c_str pointers stay valid because
// args outlives argv inside this call, and the request comes back by value.
CliRequest Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "zorvi-page");
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  return ParseCommandLine(static_cast<int>(argv.size()), argv.data());
}

// Each capacity option that is given lands as one page parameter, in the order CapacityTestParams
// writes them after testtype and testto. --max 0 is still written because the option was given,
// not because it is non-zero. --direction upload turns into dodownload=no&doupload=yes, so
// ExpectedDirections lists only the upload.
TEST(CapacityCliTest, OptionsBecomeThePagesParameters) {
  const CliRequest r = Parse(
      {"capacity", "--server",    "127.0.0.1:9", "--packet-size",      "500",   "--initial",
       "300",      "--max",       "0",           "--max-up",           "12500", "--confirmations",
       "3",        "--loss-wait", "200",         "--significant-loss", "4",     "--no-loss",
       "0",        "--direction", "upload",      "--group-id",         "7"});
  ASSERT_TRUE(r.run) << r.err_text;
  EXPECT_EQ(r.test.kind, TestKind::kCapacity);
  EXPECT_EQ(BuildTestRequest(BuildTestParams(r.test)),
            "!!000000000012020000testtype=capacity&testto=127.0.0.1:9&udppacketsize=500"
            "&udpinitialbandwidth=300&udpmaxbandwidth=0&udpmaxubandwidth=12500&confirmations=3"
            "&losswait=200&significantloss=4&noloss=0&dodownload=no&doupload=yes&groupid=7");
  EXPECT_EQ(ExpectedDirections(TestKind::kCapacity, BuildTestParams(r.test)),
            (std::vector<Direction>{Direction::kUpload}));
}

// Each line breaks one rule: packet size 45 is below the floor of 46, --initial 0 is below its
// minimum of 1, --confirmations gets a non-number, --duration is not a capacity option, and the
// last line has no --server. Every one must end with exit code 2; bad.back() in the messages shows
// which case failed.
TEST(CapacityCliTest, RefusedOptions) {
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"capacity", "--server", "s", "--packet-size", "45"},
        {"capacity", "--server", "s", "--initial", "0"},
        {"capacity", "--server", "s", "--confirmations", "x"},
        {"capacity", "--server", "s", "--duration", "2000"},
        {"capacity", "--packet-size", "500"}}) {
    const CliRequest r = Parse(bad);
    EXPECT_FALSE(r.run) << bad.back();
    EXPECT_EQ(r.exit_code, 2) << bad.back();
  }
}

// The default limit must grow with the number of directions searched: doupload=no leaves one
// direction, so its limit must be below the limit for both directions, yet still at least a
// minute.
TEST(CapacityCliTest, DefaultTimeLimitGrowsWithTheSearch) {
  const ParamList both = {{"testtype", "capacity"}};
  const ParamList one = {{"testtype", "capacity"}, {"doupload", "no"}};
  EXPECT_GT(DefaultTimeoutMs(TestKind::kCapacity, both),
            DefaultTimeoutMs(TestKind::kCapacity, one));
  EXPECT_GE(DefaultTimeoutMs(TestKind::kCapacity, one), 60000);
}

// Only tc and tbw are required. In the first text tbw 12000000 bps prints as 12.00 Mbit/s and abw
// 11520000 as 11.52. An abw of -1 prints achieved as "-". The two texts that fail lack tc and tbw,
// or carry a non-numeric tc.
TEST(CapacityCliTest, CycleFields) {
  const auto c = ParseCapacityCycle(
      "cbw=11520&tc=3&tbw=12000000&abw=11520000&ls=2.50&tpktps=1500&apktps=1440&d=u");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->count, 3);
  EXPECT_EQ(c->direction, Direction::kUpload);
  EXPECT_EQ(FormatCapacityCycle(*c),
            "cycle 3  upload  attempted 12.00 Mbit/s  achieved 11.52 Mbit/s  loss 2.50 %");
  const auto none = ParseCapacityCycle("cbw=1&tc=1&tbw=800000&abw=-1&ls=100.00&d=d");
  ASSERT_TRUE(none);
  EXPECT_EQ(FormatCapacityCycle(*none),
            "cycle 1  download  attempted 0.80 Mbit/s  achieved -  loss 100.00 %");
  EXPECT_FALSE(ParseCapacityCycle("cbw=1&d=d"));
  EXPECT_FALSE(ParseCapacityCycle("cbw=1&tc=x&tbw=1&d=d"));
}

// Only the progress messages carrying tc and tbw become cycle lines; the two with just cbw (and
// cbw=-1) must stay silent. Each result carries pps and fps among its extra keys, and the upload's
// qos=error must show as an error, not as a number.
std::vector<std::string> CapacityRun() {
  return {"Cap test created",
          "Test Init Entered",
          kStartMessage,
          kInitialising,
          "Cap Test Thread",
          "%%010100010401020025tt=cpd=down",
          "%%010100010401020023010cbw=-1&d=d",
          "%%010100010401020023010cbw=2000&tc=1&tbw=2000000&abw=1990000&ls=0.00&tpktps=500"
          "&apktps=498&d=d",
          "%%010100010401020023080cbw=2000&d=d",
          "%%010100010701020000100&dir=down&bw=1995&qos=98&pps=500&fps=500&init=01",
          kNextDirection,
          "%%010100010401020025tt=cpd=up",
          "%%010100010401020023010cbw=2000&tc=1&tbw=2000000&abw=2000000&ls=0.50&tpktps=500"
          "&apktps=500&d=u",
          "%%010100010701020000100&dir=up&bw=1999&qos=error&pps=500&fps=500",
          "%%010100015001020000&ad=\n\nCapacity Test Audit\n",
          "%%030100012001020000&repid=77"};
}

// With the stream options saying neither terminal nor lines, no progress bar is drawn, so err
// holds exactly the two cycle lines. bw 1995 kbit/s shows as 2.00 Mbit/s at two places, qos 98 as
// 98.0 %, and the upload's qos=error as "error".
TEST(CapacityCliTest, WholeRunTableAndCycleLines) {
  ScriptedAgentOptions o;
  o.script = CapacityRun();
  ScriptedAgent agent(o);
  const std::string url = agent.url();
  const char* argv[] = {"zorvi-page",  "capacity", "--server",
                        "127.0.0.1:9", "--agent",  url.c_str()};
  std::ostringstream out, err;
  // The count 6 must match the six entries of argv.
  EXPECT_EQ(RunPageCli(6, argv, {out, err, false}), 0) << err.str();
  EXPECT_EQ(err.str(),
            "cycle 1  download  attempted 2.00 Mbit/s  achieved 1.99 Mbit/s  loss 0.00 %\n"
            "cycle 1  upload  attempted 2.00 Mbit/s  achieved 2.00 Mbit/s  loss 0.50 %\n");
  EXPECT_EQ(out.str(),
            "                  download      upload\n"
            "Capacity          2.00 Mbit/s   2.00 Mbit/s\n"
            "QoS               98.0 %        error\n"
            "Packets/s         500           500\n"
            "Packet size       500 bytes     500 bytes\n"
            "Report id         77\n");
}

// --no-progress leaves err empty, yet "cycles" still holds both streams because the cycle log
// collects them even when it does not print. The upload's qos=error gives a null qos_percent and
// puts "qos" in unmeasured.
TEST(CapacityCliTest, WholeRunJson) {
  ScriptedAgentOptions o;
  o.script = CapacityRun();
  ScriptedAgent agent(o);
  const std::string url = agent.url();
  const char* argv[] = {"zorvi-page", "capacity",  "--server", "127.0.0.1:9",
                        "--agent",    url.c_str(), "--json",   "--no-progress"};
  std::ostringstream out, err;
  EXPECT_EQ(RunPageCli(8, argv, {out, err, false}), 0) << err.str();
  EXPECT_EQ(err.str(), "");
  const nlohmann::json j = nlohmann::json::parse(out.str());
  EXPECT_EQ(j["test"], "capacity");
  EXPECT_EQ(j["ok"], true);
  ASSERT_EQ(j["directions"].size(), 2u);
  EXPECT_EQ(j["directions"][0]["direction"], "download");
  EXPECT_EQ(j["directions"][0]["capacity_kbps"], 1995);
  EXPECT_EQ(j["directions"][0]["packets_per_second"], 500);
  EXPECT_EQ(j["directions"][1]["direction"], "upload");
  EXPECT_TRUE(j["directions"][1]["qos_percent"].is_null());
  EXPECT_EQ(j["directions"][1]["unmeasured"], nlohmann::json::array({"qos"}));
  ASSERT_EQ(j["cycles"].size(), 2u);
  EXPECT_EQ(j["cycles"][1]["direction"], "upload");
  EXPECT_EQ(j["cycles"][1]["attempted_bps"], 2000000);
  EXPECT_DOUBLE_EQ(j["cycles"][1]["loss_percent"].get<double>(), 0.5);
  EXPECT_EQ(j["report"]["id"], 77);
  // No capacity option was given, so the request the agent received last holds only testtype and
  // testto; CapacityTestParams writes only the choices made.
  EXPECT_EQ(agent.received().back(), "!!000000000012020000testtype=capacity&testto=127.0.0.1:9");
}

// The upstream failed: the agent resends the downstream's result text after announcing the
// upstream. The page shows an upload without figures and exits 9, not two downloads and 0.
TEST(CapacityCliTest, AFailedUpstreamIsNotASecondDownload) {
  // Finds the upload result and replaces it with a download result text, so the agent appears to
  // repeat the downstream's result after announcing the upstream.
  std::vector<std::string> run = CapacityRun();
  const auto upload = std::find_if(run.begin(), run.end(), [](const std::string& m) {
    return m.find("&dir=up&") != std::string::npos;
  });
  ASSERT_NE(upload, run.end());
  *upload = "%%010100010701020000100&dir=down&bw=1995&qos=98&pps=500&fps=500";
  // Runs the same script twice, once for the table and once for JSON. Both runs must exit 9 and
  // name the repeated result on err.
  for (const bool json : {false, true}) {
    ScriptedAgentOptions o;
    o.script = run;
    ScriptedAgent agent(o);
    std::vector<const char*> argv = {"zorvi-page", "capacity", "--server", "127.0.0.1:9"};
    const std::string url = agent.url();
    argv.insert(argv.end(), {"--agent", url.c_str()});
    if (json) argv.push_back("--json");
    std::ostringstream out, err;
    EXPECT_EQ(RunPageCli(static_cast<int>(argv.size()), argv.data(), {out, err, false}), 9)
        << err.str();
    EXPECT_NE(err.str().find("sent the download result again for the upload"), std::string::npos)
        << err.str();
    if (json) {
      const nlohmann::json j = nlohmann::json::parse(out.str());
      ASSERT_EQ(j["directions"].size(), 2u);
      EXPECT_EQ(j["directions"][1]["direction"], "upload");
      EXPECT_TRUE(j["directions"][1]["capacity_kbps"].is_null());
    } else {
      EXPECT_TRUE(
          out.str().starts_with("                  download      upload\n"
                                "Capacity          2.00 Mbit/s   -\n"))
          << out.str();
    }
  }
}

}  // namespace
}  // namespace zorvi::pagecli
