// Truth of the firewall test against a real packet filter.
//
// The agent (zorvi) runs in a client namespace, plimsek-server in a server namespace, and a
// router namespace between them filters with nftables: it drops chosen TCP ports (SYNs towards
// the server) and chosen UDP ports (datagrams towards the server), and it emulates a NAT mapping
// that expires: the router's conntrack forgets a UDP flow after 3 s, and a datagram from the
// server on one port that no longer belongs to a known flow is dropped. The time-out check on
// that port (4.5 s) must fail, on another (1 s) pass. zorvi-page, in the client namespace, runs
// the test; the open and blocked lists must match the rules exactly, over 50 TCP and 52 UDP
// ports. Then a block of 1000 TCP ports and the well-known ports 25, 53, 80 and 443 against a
// server that lets a client hold only 64 ports at once (--firewall-max-open 64) and keeps its
// default port range: the lists must still match the rules exactly (no port the server could
// not open at once reads as blocked), with the rules' counters printed beside.
//
// Needs root, ip (iproute2) and nft (nftables); skips with the reason otherwise, and in
// sanitizer builds (the probes' time-outs are what is measured).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "testing/temp_dir.h"
#include "tests/peers/peer_process.h"
#include "tests/peers/routed_path.h"

namespace zorvi::peers {
namespace {

constexpr char kNamespaceStem[] = "zfwpeer";
constexpr int kServerPort = 9000;
constexpr int kAgentPort = 32658;
constexpr int kStartMs = 10000;

const std::set<int> kBlockedTcp = {20005, 20010, 20011, 20012, 20040};
const std::set<int> kBlockedUdp = {20103, 20120, 20121, 20149};
constexpr int kCheckPassUdp = 20160;
constexpr int kCheckFailUdp = 20161;

// 50 TCP ports, 50 UDP ports, then one UDP port whose time-out check passes and one whose
// check outlives the router's memory of the flow.
constexpr char kTestPorts[] =
    "20000/20049/tcp/2/-/500/no+20100/20149/udp/2/-/500/no+20160/20160/udp/2/-/1000/yes"
    "+20161/20161/udp/2/-/4500/yes";

// The large block: 1000 TCP ports, five of them dropped, and the well-known ports (80 dropped).
constexpr int kLargeFirst = 21000;
constexpr int kLargeLast = 21999;
const std::set<int> kLargeBlocked = {21003, 21100, 21101, 21500, 21999, 80};
const std::set<int> kWellKnown = {25, 53, 80, 443};
constexpr char kLargeTestPorts[] =
    "21000/21999/tcp/1/-/300/no+25/25/tcp/1+53/53/tcp/1+80/80/tcp/1"
    "+443/443/tcp/1";

std::string Rules(const std::set<int>& tcp = kBlockedTcp, const std::set<int>& udp = kBlockedUdp) {
  const auto list = [](const std::set<int>& ports) {
    std::string text;
    for (int p : ports) text += (text.empty() ? "" : ", ") + std::to_string(p);
    return text;
  };
  const std::string udp_rule = udp.empty() ? std::string()
                                           : "    ip daddr " + std::string(kServerAddress) +
                                                 " udp dport { " + list(udp) + " } counter drop\n";
  return "table inet zfwtest {\n"
         "  chain forward {\n"
         "    type filter hook forward priority 0; policy accept;\n"
         "    ip daddr " +
         std::string(kServerAddress) + " tcp dport { " + list(tcp) + " } counter drop\n" +
         udp_rule + "    ip saddr " + std::string(kServerAddress) + " udp sport " +
         std::to_string(kCheckFailUdp) +
         " ct state new counter drop\n"
         "    ip daddr " +
         std::string(kServerAddress) +
         " tcp flags syn counter\n"
         "  }\n"
         "}\n";
}

std::vector<int> Range(int first, int last, const std::set<int>& without) {
  std::vector<int> ports;
  for (int p = first; p <= last; ++p) {
    if (without.count(p) == 0) ports.push_back(p);
  }
  return ports;
}

std::vector<int> Ports(const nlohmann::json& j, const char* list, const char* protocol) {
  std::vector<int> ports;
  if (j.contains(list) && j[list].is_object() && j[list].contains(protocol)) {
    for (const auto& p : j[list][protocol]) ports.push_back(p.get<int>());
  }
  std::sort(ports.begin(), ports.end());
  return ports;
}

class FirewallPeersTest : public ::testing::Test {
 protected:
  // The router's rules and the server's options beyond its address and port.
  virtual std::string RouterRules() const { return Rules(); }
  virtual std::vector<std::string> ServerOptions() const {
    return {"--firewall-ports", "20000-20300"};
  }

  void SetUp() override {
#ifdef ZORVI_PEERS_SANITIZED
    GTEST_SKIP() << "the firewall truth test measures probe time-outs; it runs in the default "
                    "build";
#endif
    // A name of its own for each test: the guardian of the previous one may still be deleting
    // that one's namespaces.
    static int test_number = 0;
    prefix_ = kNamespaceStem + std::to_string(getpid()) + "-" + std::to_string(++test_number) + "-";
    if (const std::string why = PathUnavailableReason(prefix_ + "probe"); !why.empty()) {
      GTEST_SKIP() << "peers test skipped: " << why;
    }
    if (FindProgram("nft").empty()) {
      GTEST_SKIP() << "peers test skipped: nft is not installed (apt-get install nftables)";
    }
    for (const char* program : {ZORVI_BINARY, PLIMSEK_SERVER_BINARY, ZORVI_PAGE_BINARY}) {
      ASSERT_EQ(access(program, X_OK), 0) << program << " was not built";
    }
    RemoveStaleNamespaces(kNamespaceStem);
    path_ = std::make_unique<RoutedPath>(prefix_);
    std::string error;
    ASSERT_TRUE(path_->Build(&error)) << error;

    const std::string rules = dir_.File("rules.nft");
    std::ofstream(rules) << RouterRules();
    const CommandResult nft =
        RunCommand(InNamespace(path_->router_ns(), {"nft", "-f", rules}), 10000);
    ASSERT_EQ(nft.exit_code, 0) << "nft: " << nft.err << "\n" << RouterRules();
    // The NAT mapping: the router forgets a UDP flow 3 s after its last datagram (this
    // namespace's setting only).
    const CommandResult sysctl =
        RunCommand(InNamespace(path_->router_ns(),
                               {"sysctl", "-qw", "net.netfilter.nf_conntrack_udp_timeout=3",
                                "net.netfilter.nf_conntrack_udp_timeout_stream=3"}),
                   10000);
    ASSERT_EQ(sysctl.exit_code, 0) << "sysctl: " << sysctl.err;

    const std::string agent_dir = dir_.File("agent");
    std::filesystem::create_directories(agent_dir);
    std::vector<std::string> server = {
        PLIMSEK_SERVER_BINARY,       "--address", kServerAddress, "--port",
        std::to_string(kServerPort), "--quiet"};
    for (const std::string& option : ServerOptions()) server.push_back(option);
    ASSERT_TRUE(server_.Start(InNamespace(path_->server_ns(), server), dir_.File("server.out"),
                              dir_.File("server.err"), {}, &error))
        << error;
    ASSERT_TRUE(agent_.Start(
        InNamespace(path_->client_ns(), {ZORVI_BINARY, "-p" + std::to_string(kAgentPort)}),
        dir_.File("agent.out"), dir_.File("agent.err"),
        {{"ZORVI_PROGRAM_DIR", agent_dir},
         {"ZORVI_LOCK_FILE", agent_dir + "/zorvi.lock"},
         {"DISPLAY", ""}},
        &error))
        << error;
    ASSERT_TRUE(WaitForListener(path_->server_ns(), kServerPort, kStartMs))
        << "plimsek-server: " << server_.err();
    ASSERT_TRUE(WaitForListener(path_->client_ns(), kAgentPort, kStartMs))
        << "zorvi: " << agent_.out() << agent_.err();
  }

  void TearDown() override {
    agent_.Stop(SIGTERM, 5000);
    server_.Stop(SIGTERM, 5000);
    if (path_) path_->Remove();
  }

  CommandResult RunPage(const std::string& ports) {
    return RunCommand(InNamespace(path_->client_ns(),
                                  {ZORVI_PAGE_BINARY, "firewall", "--agent",
                                   "ws://127.0.0.1:" + std::to_string(kAgentPort), "--server",
                                   std::string(kServerAddress) + ":" + std::to_string(kServerPort),
                                   "--ports", ports, "--json", "--no-progress"}),
                      120000);
  }

  testing::TempDir dir_;
  std::string prefix_;
  std::unique_ptr<RoutedPath> path_;
  BackgroundProcess server_;
  BackgroundProcess agent_;
};

TEST_F(FirewallPeersTest, ListsMatchTheRouterRulesExactly) {
  const CommandResult r = RunPage(kTestPorts);
  const nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  ASSERT_TRUE(j.is_object()) << r.out;

  std::set<int> blocked_udp = kBlockedUdp;
  blocked_udp.insert(kCheckFailUdp);
  std::vector<int> open_udp = Range(20100, 20149, kBlockedUdp);
  open_udp.push_back(kCheckPassUdp);
  const std::vector<int> open_tcp = Range(20000, 20049, kBlockedTcp);
  const std::vector<int> blocked_tcp(kBlockedTcp.begin(), kBlockedTcp.end());
  const std::vector<int> blocked_udp_list(blocked_udp.begin(), blocked_udp.end());

  const std::string audit = j.value("audit", std::string());
  EXPECT_EQ(Ports(j, "open", "tcp"), open_tcp) << audit;
  EXPECT_EQ(Ports(j, "blocked", "tcp"), blocked_tcp);
  EXPECT_EQ(Ports(j, "open", "udp"), open_udp) << audit;
  EXPECT_EQ(Ports(j, "blocked", "udp"), blocked_udp_list) << audit;
  EXPECT_EQ(j.value("open_count", -1), static_cast<int>(open_tcp.size() + open_udp.size()));
  EXPECT_EQ(j.value("blocked_count", -1),
            static_cast<int>(blocked_tcp.size() + blocked_udp_list.size()));
  EXPECT_NE(audit.find("FirewallTest: to UDP port " + std::to_string(kCheckPassUdp) +
                       "\nPerforming firewall timeout check...\nPassed\n"),
            std::string::npos);
  EXPECT_NE(audit.find("FirewallTest: to UDP port " + std::to_string(kCheckFailUdp) +
                       "\nPerforming firewall timeout check...\nFailed\n"),
            std::string::npos);
  std::printf(
      "[peers] firewall: TCP open %zu / blocked %zu, UDP open %zu / blocked %zu, as the "
      "router's rules say\n",
      open_tcp.size(), blocked_tcp.size(), open_udp.size(), blocked_udp_list.size());
}

class FirewallLargeBlockPeersTest : public FirewallPeersTest {
 protected:
  std::string RouterRules() const override { return Rules(kLargeBlocked, {}); }
  std::vector<std::string> ServerOptions() const override { return {"--firewall-max-open", "64"}; }
};

TEST_F(FirewallLargeBlockPeersTest, AThousandPortsAgainstSixtyFourOpenAtOnce) {
  const auto start = std::chrono::steady_clock::now();
  const CommandResult r = RunPage(kLargeTestPorts);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out.substr(0, 2000);
  ASSERT_TRUE(j.is_object()) << r.out.substr(0, 2000);

  std::set<int> tested = kWellKnown;
  for (int p = kLargeFirst; p <= kLargeLast; ++p) tested.insert(p);
  std::vector<int> open_tcp;
  for (int p : tested) {
    if (kLargeBlocked.count(p) == 0) open_tcp.push_back(p);
  }
  const std::vector<int> blocked_tcp(kLargeBlocked.begin(), kLargeBlocked.end());
  const std::string audit = j.value("audit", std::string());
  const CommandResult counters = RunCommand(
      InNamespace(path_->router_ns(), {"nft", "list", "table", "inet", "zfwtest"}), 10000);
  std::printf(
      "[peers] firewall, 1004 TCP ports, 64 open at once: %.1f s; open %zu, blocked %zu; "
      "nftables in the router:\n%s\n",
      seconds, Ports(j, "open", "tcp").size(), Ports(j, "blocked", "tcp").size(),
      counters.out.c_str());
  EXPECT_EQ(Ports(j, "open", "tcp"), open_tcp) << audit.substr(0, 4000);
  EXPECT_EQ(Ports(j, "blocked", "tcp"), blocked_tcp) << audit.substr(0, 4000);
  EXPECT_EQ(j.value("open_count", -1), static_cast<int>(open_tcp.size()));
  EXPECT_EQ(j.value("blocked_count", -1), static_cast<int>(blocked_tcp.size()));
  EXPECT_EQ(audit.find("did not open"), std::string::npos) << "every port was opened";
  EXPECT_LT(seconds, 90.0);
}

}  // namespace
}  // namespace zorvi::peers
