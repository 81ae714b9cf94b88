// Trace route through real routers: a client, two routers and a target, each a network
// namespace of this test, with the agent (zorvi) and zorvi-page in the client namespace and
// plimsek-server in the target namespace.
//
// What must hold: the client's trace lists exactly r1, r2 and the target (destination at hop
// 3), as traceroute -I does; the server's trace back lists the routers in reverse and ends at the
// client; a share of r2's TTL-exceeded answers dropped by nftables shows as that hop's loss and
// no other's; a target behind a blackhole ends by the null-hop rule with the gap and destination
// records; an agent without root traces through a ping socket, and without any ICMP right the
// page gets the error text. With the routers at their default ICMP rate limit the test records
// (and prints) the loss that the probe pacing shows there, beside mtr's.
//
// Needs root, iproute2, nftables, traceroute and mtr (mtr-tiny); skips with the reason
// otherwise, and in sanitizer builds.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "testing/temp_dir.h"
#include "tests/peers/peer_process.h"
#include "tests/peers/route_topology.h"
#include "tests/peers/routed_path.h"

namespace zorvi::peers {
namespace {

constexpr char kNamespaceStem[] = "zroute";
constexpr int kServerPort = 9000;
constexpr int kAgentPort = 32658;
constexpr int kStartMs = 10000;
constexpr int kRunMs = 90000;

using Hops = std::vector<std::string>;

struct Trace {
  int exit_code = -1;
  nlohmann::json json;
  std::string err;

  const nlohmann::json& phase(size_t i) const { return json["phases"][i]; }
  Hops Addresses(size_t i) const {
    Hops out;
    for (const auto& h : phase(i)["hops"]) {
      out.push_back(h["address"].is_string() ? h["address"].get<std::string>() : "*");
    }
    return out;
  }
  std::vector<int> Losses(size_t i) const {
    std::vector<int> out;
    for (const auto& h : phase(i)["hops"]) out.push_back(h["loss_percent"].get<int>());
    return out;
  }
  std::string Audit(size_t i) const {
    return phase(i).contains("audit") ? phase(i)["audit"].get<std::string>() : "";
  }
};

class RoutePeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef ZORVI_PEERS_SANITIZED
    GTEST_SKIP() << "peers tests do not run in sanitizer builds";
#endif
    prefix_ = kNamespaceStem + std::to_string(getpid()) + "-";
    if (const std::string why = PathUnavailableReason(prefix_ + "probe"); !why.empty()) {
      GTEST_SKIP() << "peers test skipped: " << why;
    }
    for (const char* program : {"nft", "traceroute", "mtr", "setpriv"}) {
      if (FindProgram(program).empty()) {
        GTEST_SKIP() << "peers test skipped: " << program
                     << " is not installed (apt-get install nftables traceroute mtr-tiny)";
      }
    }
    for (const char* program : {ZORVI_BINARY, PLIMSEK_SERVER_BINARY, ZORVI_PAGE_BINARY}) {
      ASSERT_EQ(access(program, X_OK), 0) << program << " was not built";
    }
    RemoveStaleNamespaces(kNamespaceStem);
    net_ = std::make_unique<RouteTopology>(prefix_);
    std::string error;
    ASSERT_TRUE(net_->Build(&error)) << error;
    ASSERT_TRUE(server_.Start(
        InNamespace(net_->target(), {PLIMSEK_SERVER_BINARY, "--address", "0.0.0.0", "--port",
                                     std::to_string(kServerPort), "--quiet"}),
        dir_.File("server.out"), dir_.File("server.err"), {}, &error))
        << error;
    ASSERT_TRUE(WaitForListener(net_->target(), kServerPort, kStartMs)) << server_.err();
    StartAgent(false);
  }

  void TearDown() override {
    agent_.Stop(SIGTERM, 5000);
    server_.Stop(SIGTERM, 5000);
    if (net_) net_->Remove();
  }

  // The agent in the client namespace, as root or as nobody (no capabilities at all).
  void StartAgent(bool unprivileged) {
    agent_.Stop(SIGTERM, 5000);
    const std::string agent_dir = dir_.File(unprivileged ? "agent-nobody" : "agent");
    std::filesystem::create_directories(agent_dir);
    // Reachable and writable for nobody too (the test's directory is made private).
    chmod(dir_.path().c_str(), 0755);
    chmod(agent_dir.c_str(), 0777);
    std::vector<std::string> argv = {ZORVI_BINARY, "-p" + std::to_string(kAgentPort)};
    if (unprivileged) {
      argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                 "--inh-caps=-all", "--"});
    }
    std::string error;
    ASSERT_TRUE(agent_.Start(InNamespace(net_->client(), argv), dir_.File("agent.out"),
                             dir_.File("agent.err"),
                             {{"ZORVI_PROGRAM_DIR", agent_dir},
                              {"ZORVI_LOCK_FILE", agent_dir + "/zorvi.lock"},
                              {"DISPLAY", ""}},
                             &error))
        << error;
    ASSERT_TRUE(WaitForListener(net_->client(), kAgentPort, kStartMs))
        << "zorvi: " << agent_.out() << agent_.err();
  }

  Trace Run(std::vector<std::string> options) {
    std::vector<std::string> argv = {
        ZORVI_PAGE_BINARY, "route",
        "--agent",         "ws://127.0.0.1:" + std::to_string(kAgentPort),
        "--server",        std::string(kRouteTarget) + ":" + std::to_string(kServerPort),
        "--json",          "--no-progress"};
    argv.insert(argv.end(), options.begin(), options.end());
    const CommandResult r = RunCommand(InNamespace(net_->client(), argv), kRunMs);
    Trace t;
    t.exit_code = r.exit_code;
    t.err = r.err;
    t.json = nlohmann::json::parse(r.out, nullptr, false);
    if (!t.json.is_object()) t.json = nlohmann::json::object({{"phases", nlohmann::json::array()}});
    return t;
  }

  // The addresses traceroute -I finds to the target, in hop order.
  Hops Traceroute(const std::string& to) {
    const CommandResult r = RunCommand(InNamespace(net_->client(), {"traceroute", "-I", "-n", "-q",
                                                                    "1", "-w", "1", "-m", "6", to}),
                                       30000);
    Hops hops;
    std::istringstream in(r.out);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string number, address;
      fields >> number >> address;
      if (!address.empty()) hops.push_back(address);
    }
    return hops;
  }

  std::string prefix_;
  zorvi::testing::TempDir dir_;
  std::unique_ptr<RouteTopology> net_;
  BackgroundProcess server_;
  BackgroundProcess agent_;
};

const char* kQuick[] = {"--pings-per-hop", "4", "--ping-timeout", "1000", "--node-timeout", "500"};

std::vector<std::string> Quick(std::vector<std::string> more = {}) {
  std::vector<std::string> o(std::begin(kQuick), std::end(kQuick));
  o.insert(o.end(), more.begin(), more.end());
  return o;
}

TEST_F(RoutePeersTest, ClientTraceListsTheRoutersAndTheTargetAsTracerouteDoes) {
  const Trace t = Run(Quick({"--one-way", "--from-client"}));
  ASSERT_EQ(t.exit_code, 0) << t.json.dump(2) << t.err;
  const Hops expected = {kRouteR1Near, kRouteR2Near, kRouteTarget};
  EXPECT_EQ(t.Addresses(0), expected);
  EXPECT_EQ(t.Losses(0), (std::vector<int>{0, 0, 0}));
  EXPECT_NE(t.Audit(0).find("Hops = 3\n"), std::string::npos) << t.Audit(0);
  EXPECT_NE(t.Audit(0).find("EndLoss = 0.0%\n"), std::string::npos) << t.Audit(0);
  EXPECT_EQ(Traceroute(kRouteTarget), expected) << "traceroute -I sees the same path";
}

TEST_F(RoutePeersTest, BothPhasesTheServerTracesBackInReverse) {
  const Trace t = Run(Quick());
  ASSERT_EQ(t.exit_code, 0) << t.json.dump(2) << t.err;
  ASSERT_EQ(t.json["phases"].size(), 2u);
  EXPECT_EQ(t.Addresses(0), (Hops{kRouteR2Far, kRouteR1Far, kRouteClient}));
  EXPECT_EQ(t.Addresses(1), (Hops{kRouteR1Near, kRouteR2Near, kRouteTarget}));
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(t.phase(i)["report_id"].is_number()) << t.json.dump(2);
    EXPECT_GT(t.phase(i)["report_id"].get<int>(), 0);
  }
  EXPECT_NE(t.Audit(0).find("Start route test from server\n"), std::string::npos);
}

TEST_F(RoutePeersTest, DroppedTimeExceededAnswersShowAsThatHopsLoss) {
  std::string error;
  ASSERT_TRUE(net_->DropTimeExceeded(30, &error)) << error;
  const Trace t = Run({"--one-way", "--from-client", "--pings-per-hop", "30", "--ping-timeout",
                       "800", "--node-timeout", "500"});
  ASSERT_EQ(t.exit_code, 0) << t.json.dump(2) << t.err;
  const std::vector<int> loss = t.Losses(0);
  ASSERT_EQ(loss.size(), 3u) << t.json.dump(2);
  std::printf("[ loss    ] r2 drops 30%% of its TTL-exceeded answers: losses %d%% %d%% %d%%\n",
              loss[0], loss[1], loss[2]);
  EXPECT_EQ(loss[0], 0);
  // 30 probes, 30 %: the binomial spread is about 8 points; the bound is three of them wide.
  EXPECT_GE(loss[1], 5);
  EXPECT_LE(loss[1], 55);
  EXPECT_EQ(loss[2], 0);
}

TEST_F(RoutePeersTest, BlackholedTargetEndsByTheNullHopRuleWithGapRecords) {
  const Trace t = Run({"--one-way", "--from-client", "--address", kRouteBlackholed,
                       "--pings-per-hop", "3", "--ping-timeout", "600", "--node-timeout", "400"});
  ASSERT_EQ(t.exit_code, 0) << t.json.dump(2) << t.err;
  EXPECT_EQ(t.Addresses(0), (Hops{kRouteR1Near, kRouteR2Near, "*", "*"}));
  EXPECT_EQ(t.Losses(0), (std::vector<int>{0, 0, 100, 100}));
  const std::string audit = t.Audit(0);
  EXPECT_NE(audit.find("Hops = 4\n"), std::string::npos) << audit;
  EXPECT_NE(audit.find("999: ? sent:3 received:0 - - - \n"), std::string::npos) << audit;
  EXPECT_NE(audit.find(std::string("1000: ") + kRouteBlackholed + " sent:3 received:0 - - - \n"),
            std::string::npos)
      << audit;
}

TEST_F(RoutePeersTest, UnprivilegedAgentUsesAPingSocketAndWithoutOneGetsTheErrorText) {
  StartAgent(true);
  const Trace t = Run(Quick({"--one-way", "--from-client"}));
  ASSERT_EQ(t.exit_code, 0) << t.json.dump(2) << t.err;
  EXPECT_EQ(t.Addresses(0), (Hops{kRouteR1Near, kRouteR2Near, kRouteTarget}));

  std::string error;
  ASSERT_TRUE(net_->SetPingGroups("1 0", &error)) << error;
  const Trace refused = Run(Quick({"--one-way", "--from-client"}));
  EXPECT_EQ(refused.exit_code, 5) << refused.json.dump(2);
  ASSERT_FALSE(refused.json["agent_errors"].empty()) << refused.json.dump(2);
  EXPECT_EQ(refused.json["agent_errors"][0],
            "The test could not open a socket. This is likely due to lack of admin privileges. "
            "Please restart the Zorvi with admin privileges.");
}

// Not a pass/fail check of the agent: what the routers' default ICMP rate limit (a burst of
// about 6 TTL-exceeded answers, then 1 a second) does to a trace paced as the agent paces it
// (7 probes per hop, one hop every 10 ms), beside mtr's report over the same path.
TEST_F(RoutePeersTest, DefaultRateLimitsRecorded) {
  std::string error;
  ASSERT_TRUE(net_->SetRouterRateLimit(1000, &error)) << error;
  const Trace t = Run({"--one-way", "--from-client", "--node-timeout", "2000"});
  ASSERT_EQ(t.exit_code, 0) << t.json.dump(2) << t.err;
  const std::vector<int> agent = t.Losses(0);
  const CommandResult mtr = RunCommand(
      InNamespace(net_->client(), {"mtr", "-r", "-n", "-c", "7", "-i", "0.1", kRouteTarget}),
      60000);
  std::printf("[ ratelim ] default icmp_ratelimit, 7 probes per hop: agent loss per hop:");
  for (int l : agent) std::printf(" %d%%", l);
  std::printf("\n[ ratelim ] mtr -r -c 7 -i 0.1 on the same path:\n%s\n", mtr.out.c_str());
  const CommandResult paced =
      RunCommand(InNamespace(net_->client(), {"mtr", "-r", "-n", "-c", "7", kRouteTarget}), 60000);
  std::printf("[ ratelim ] mtr -r -c 7 (one probe per hop a second):\n%s\n", paced.out.c_str());
  EXPECT_EQ(agent.size(), 3u);
  EXPECT_EQ(agent.empty() ? -1 : agent.back(), 0) << "echo replies are not rate limited";
}

}  // namespace
}  // namespace zorvi::peers
