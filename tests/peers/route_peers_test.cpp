// Trace route through real routers: a client, two routers and a target, each a network
// namespace of this test, with the agent (zorvi) and zorvi-page in the client namespace and
// plimsek-server in the target namespace.
//
// What must hold: the client's trace lists exactly r1, r2 and the target (destination at hop
// 3), as traceroute -I does; the server's trace back lists the routers in reverse and ends at the
// client; routers at the kernel's default ICMP rate limit answer every one of the page's 7
// probes per hop (no false loss); a share of r2's TTL-exceeded answers dropped by nftables shows
// as that hop's loss and no other's, exactly so when every n-th is dropped; a target behind a
// blackhole ends by the null-hop rule with the gap and destination records; a target behind an
// unreachable route ends at the router that says so; an agent without root traces through a
// ping socket (also over a link with latency, where ICMP errors arrive while probes are being
// sent), and without any ICMP right the page gets the error text; a router that sends ICMP
// redirects (a second router on the client's segment) neither ends the trace nor marks a hop
// unreachable. Below the agent, the ICMP service itself: a probe sent while another probe's
// ICMP error is pending on a ping socket is not lost, and a redirect leaves its probe waiting
// for the real answer, on raw and ping sockets. traceroute, mtr and the nftables counters are
// printed beside the agent's figures.
//
// Needs root, iproute2, nftables, traceroute and mtr (mtr-tiny); skips with the reason
// otherwise, and in sanitizer builds.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/icmp_echo.h"
#include "platform/unique_fd.h"
#include "testing/temp_dir.h"
#include "tests/peers/dhcp_segment.h"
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

int g_test_number = 0;  // tests run one after another on the main thread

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

uint32_t HostOrder(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return ntohl(a.s_addr);
}

std::string Dotted(uint32_t host_order) {
  in_addr a{};
  a.s_addr = htonl(host_order);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

// Something made in another thread that entered a namespace: sockets belong to the namespace of
// the thread that opens them, and threads the opener starts are born there too.
template <class Make>
auto MakeInNamespace(const std::string& ns, Make make) {
  decltype(make()) made{};
  std::thread([&] {
    ThreadInNamespace there;
    std::string error;
    if (there.Enter(ns, &error)) made = make();
  }).join();
  return made;
}

// The outcome of one probe of the ICMP service, awaited with a time limit.
class ProbeOutcome {
 public:
  platform::IcmpEchoDone Done() {
    return [this](const platform::IcmpEchoResult& r) {
      std::lock_guard<std::mutex> lock(mutex_);
      result_ = r;
      cv_.notify_all();
    };
  }
  bool ended() {
    std::lock_guard<std::mutex> lock(mutex_);
    return result_.has_value();
  }
  std::optional<platform::IcmpEchoResult> Await(int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return result_.has_value(); });
    return result_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<platform::IcmpEchoResult> result_;
};

constexpr std::array<uint8_t, 16> kProbePayload = {'z', 'o', 'r', 'v', 'i', ' ', 'p', 'e',
                                                   'e', 'r', 's', ' ', 't', 'e', 's', 't'};

class RoutePeersTest : public ::testing::Test {
 protected:
  // The layout of the four namespaces (a derived fixture builds the redirecting one).
  virtual bool BuildTopology(RouteTopology* net, std::string* error) { return net->Build(error); }

  void SetUp() override {
#ifdef ZORVI_PEERS_SANITIZED
    GTEST_SKIP() << "peers tests do not run in sanitizer builds";
#endif
    // A name of its own for each test: the guardian of the previous one may still be deleting
    // that one's namespaces.
    prefix_ =
        kNamespaceStem + std::to_string(getpid()) + "-" + std::to_string(++g_test_number) + "-";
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
    ASSERT_TRUE(BuildTopology(net_.get(), &error)) << error;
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
  // 30 probes per hop are beyond any router's burst: this one is about the filter alone.
  ASSERT_TRUE(net_->SetRouterRateLimit(0, &error)) << error;
  ASSERT_TRUE(net_->DropTimeExceeded(30, &error)) << error;
  // Generous waits: on a loaded machine the answers of the hops that drop nothing can come late,
  // and a late answer must not read as a drop.
  const Trace t = Run({"--one-way", "--from-client", "--pings-per-hop", "30", "--ping-timeout",
                       "2500", "--node-timeout", "2000"});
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

// The routers keep the kernel's default ICMP rate limit (a burst of about 6 TTL-exceeded
// answers to one destination, then 1 a second): the page's 7 probes per hop are all answered,
// as mtr's paced probes are; mtr sending as fast as the agent did before shows the limit.
TEST_F(RoutePeersTest, RoutersAtTheirDefaultRateLimitAnswerEveryProbe) {
  std::string error;
  ASSERT_TRUE(net_->SetRouterRateLimit(1000, &error)) << error;
  const auto start = std::chrono::steady_clock::now();
  const Trace t = Run({"--one-way", "--from-client", "--node-timeout", "2000"});
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(t.exit_code, 0) << t.json.dump(2) << t.err;
  const std::vector<int> agent = t.Losses(0);
  const CommandResult mtr = RunCommand(
      InNamespace(net_->client(), {"mtr", "-r", "-n", "-c", "7", "-i", "0.1", kRouteTarget}),
      60000);
  std::printf("[ ratelim ] default icmp_ratelimit, 7 probes per hop, %.1f s: agent loss per hop:",
              seconds);
  for (int l : agent) std::printf(" %d%%", l);
  std::printf("\n[ ratelim ] mtr -r -c 7 -i 0.1 on the same path:\n%s\n", mtr.out.c_str());
  const CommandResult paced =
      RunCommand(InNamespace(net_->client(), {"mtr", "-r", "-n", "-c", "7", kRouteTarget}), 60000);
  std::printf("[ ratelim ] mtr -r -c 7 (one probe per hop a second):\n%s\n", paced.out.c_str());
  EXPECT_EQ(t.Addresses(0), (Hops{kRouteR1Near, kRouteR2Near, kRouteTarget}));
  EXPECT_EQ(agent, (std::vector<int>{0, 0, 0})) << t.Audit(0);
  EXPECT_NE(t.Audit(0).find("02: " + std::string(kRouteR2Near) + " sent:7 received:7 "),
            std::string::npos)
      << t.Audit(0);
}

// r2 holds an unreachable route for the second target: the trace ends at r2, whose probes were
// all answered "host unreachable" (its default limit on such answers is far stricter: two at
// once, then one every two seconds, so the trace sends r2 no more once it has said so), and
// lists nothing behind it.
TEST_F(RoutePeersTest, AnUnreachableRouteEndsAtTheRouterThatSaysSo) {
  const Trace t =
      Run({"--one-way", "--from-client", "--address", kRouteUnreachable, "--node-timeout", "2000"});
  ASSERT_EQ(t.exit_code, 0) << t.json.dump(2) << t.err;
  const CommandResult traceroute = RunCommand(
      InNamespace(net_->client(),
                  {"traceroute", "-I", "-n", "-q", "3", "-w", "1", "-m", "5", kRouteUnreachable}),
      30000);
  std::printf("[ unreach ] agent hops: %s, losses:",
              ::testing::PrintToString(t.Addresses(0)).c_str());
  for (int l : t.Losses(0)) std::printf(" %d%%", l);
  std::printf("\n[ unreach ] traceroute -I:\n%s\n", traceroute.out.c_str());
  EXPECT_EQ(t.Addresses(0), (Hops{kRouteR1Near, kRouteR2Near}));
  EXPECT_EQ(t.Losses(0), (std::vector<int>{0, 0}));
  const std::string audit = t.Audit(0);
  EXPECT_NE(audit.find("Hops = 2\n"), std::string::npos) << audit;
  std::smatch hop2;
  static const std::regex line(R"(\n02: 10\.77\.2\.2 sent:(\d+) received:(\d+) )");
  ASSERT_TRUE(std::regex_search(audit, hop2, line)) << audit;
  EXPECT_EQ(hop2.str(1), hop2.str(2)) << audit;
  EXPECT_EQ(audit.find("\n03: "), std::string::npos) << audit;
}

// Every 7th TTL-exceeded answer of r2 is dropped (nftables numgen): with 7 probes per hop the
// agent shows exactly one lost at r2 (14%) and none anywhere else.
TEST_F(RoutePeersTest, InjectedLossIsExactlyTheDroppedShare) {
  std::string error;
  ASSERT_TRUE(net_->DropEveryNthTimeExceeded(7, &error)) << error;
  const Trace t = Run({"--one-way", "--from-client", "--node-timeout", "2000"});
  ASSERT_EQ(t.exit_code, 0) << t.json.dump(2) << t.err;
  std::printf("[ loss    ] r2 drops every 7th TTL-exceeded answer: losses");
  for (int l : t.Losses(0)) std::printf(" %d%%", l);
  std::printf("\n[ loss    ] nftables in r2:\n%s\n", net_->NftRules(net_->r2()).c_str());
  EXPECT_EQ(t.Addresses(0), (Hops{kRouteR1Near, kRouteR2Near, kRouteTarget}));
  EXPECT_EQ(t.Losses(0), (std::vector<int>{0, 14, 0})) << t.Audit(0);
  EXPECT_NE(t.Audit(0).find("02: " + std::string(kRouteR2Near) + " sent:7 received:6 "),
            std::string::npos)
      << t.Audit(0);
}

// The ICMP service on a ping socket: r1's answer to one probe is held (its completion blocks
// the service's receiving thread) while r1's answer to a second probe arrives and waits on the
// socket as a pending error. A third probe sent then must go out all the same.
TEST_F(RoutePeersTest, APendingIcmpErrorDoesNotCostTheNextProbe) {
  std::string why;
  std::unique_ptr<platform::IcmpEcho> icmp = MakeInNamespace(net_->client(), [&] {
    return platform::OpenIcmpSocket(platform::IcmpSocketKind::kPing, &why);
  });
  ASSERT_NE(icmp, nullptr) << why;
  // A raw socket that sees r1's TTL-exceeded answers arrive in the client namespace.
  platform::UniqueFd sniffer(MakeInNamespace(
      net_->client(), [] { return socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP); }));
  ASSERT_TRUE(sniffer.valid());
  const auto await_time_exceeded = [&](int count) {
    int seen = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (seen < count && std::chrono::steady_clock::now() < end) {
      pollfd p{sniffer.get(), POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      uint8_t packet[1500];
      const ssize_t n = recv(sniffer.get(), packet, sizeof packet, 0);
      if (n >= 28 && packet[20] == 11) ++seen;
    }
    return seen == count;
  };
  const uint32_t target = HostOrder(kRouteTarget);

  std::mutex mutex;
  std::condition_variable cv;
  bool held = false;
  bool release = false;
  ProbeOutcome first;
  icmp->Start(target, 1, kProbePayload, 3000, [&](const platform::IcmpEchoResult& r) {
    first.Done()(r);
    std::unique_lock<std::mutex> lock(mutex);
    held = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return held; }));
  }
  ProbeOutcome second;
  icmp->Start(target, 1, kProbePayload, 3000, second.Done());
  ASSERT_TRUE(await_time_exceeded(2)) << "r1 answered both probes";
  // The answer has reached the ping socket by the time the raw one shows it (one receive path,
  // the raw copy first); a moment more to be sure.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ProbeOutcome third;
  icmp->Start(target, 2, kProbePayload, 3000, third.Done());
  const bool ended_at_once = third.ended();
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
    cv.notify_all();
  }
  EXPECT_FALSE(ended_at_once) << "the third probe's send failed on the second's pending error";
  const auto r3 = third.Await(5000);
  const auto r2 = second.Await(5000);
  ASSERT_TRUE(r3 && r2);
  EXPECT_TRUE(r3->replied);
  EXPECT_EQ(r3->status, platform::kIcmpStatusTtlExpired);
  EXPECT_EQ(Dotted(r3->address), kRouteR2Near);
  EXPECT_TRUE(r2->replied);
  EXPECT_EQ(Dotted(r2->address), kRouteR1Near);
  icmp.reset();
}

// r1 shares the client's segment with r2 and sends an ICMP redirect for each packet it
// forwards there (rate limited by the kernel): advice, which neither ends the trace nor makes
// r1 the answer of the hop behind it.
class RouteRedirectPeersTest : public RoutePeersTest {
 protected:
  bool BuildTopology(RouteTopology* net, std::string* error) override {
    return net->BuildRedirecting(error) && net->CountRouterAnswers(error);
  }
};

TEST_F(RouteRedirectPeersTest, RedirectsLeaveTheProbeWaitingForItsAnswer) {
  for (const platform::IcmpSocketKind kind :
       {platform::IcmpSocketKind::kRaw, platform::IcmpSocketKind::kPing}) {
    SCOPED_TRACE(platform::IcmpSocketKindName(kind));
    std::string why;
    std::unique_ptr<platform::IcmpEcho> icmp =
        MakeInNamespace(net_->client(), [&] { return platform::OpenIcmpSocket(kind, &why); });
    ASSERT_NE(icmp, nullptr) << why;
    ProbeOutcome probe;
    icmp->Start(HostOrder(kRouteTarget), 2, kProbePayload, 3000, probe.Done());
    const auto r = probe.Await(5000);
    ASSERT_TRUE(r && r->replied);
    EXPECT_EQ(r->status, platform::kIcmpStatusTtlExpired);
    EXPECT_EQ(Dotted(r->address), kRedirectR2);
    // Past the kernel's pause between redirects to one host (20 ms, doubling).
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const std::string counters = net_->NftRules(net_->r1());
  std::printf("[ redirect] nftables counters in r1:\n%s\n", counters.c_str());
  EXPECT_EQ(counters.find("icmp type redirect counter packets 0 "), std::string::npos)
      << "r1 sent redirects";
}

TEST_F(RouteRedirectPeersTest, AgentTraceThroughARedirectingRouter) {
  const Trace t = Run(Quick({"--one-way", "--from-client"}));
  ASSERT_EQ(t.exit_code, 0) << t.json.dump(2) << t.err;
  const std::string counters = net_->NftRules(net_->r1());
  std::printf("[ redirect] agent hops %s, nftables counters in r1:\n%s\n",
              ::testing::PrintToString(t.Addresses(0)).c_str(), counters.c_str());
  EXPECT_EQ(t.Addresses(0), (Hops{kRouteR1Near, kRedirectR2, kRouteTarget}));
  EXPECT_EQ(t.Losses(0), (std::vector<int>{0, 0, 0})) << t.Audit(0);
  EXPECT_NE(t.Audit(0).find("Hops = 3\n"), std::string::npos) << t.Audit(0);
  EXPECT_EQ(counters.find("icmp type redirect counter packets 0 "), std::string::npos);
}

// An agent without root (a ping socket) across a router whose link holds every packet 15 ms
// each way (the peer tests' delay relay): the server is 30 ms away, and the routers' answers
// arrive while later probes are being sent. Every probe is answered.
class RouteDelayPeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef ZORVI_PEERS_SANITIZED
    GTEST_SKIP() << "peers tests do not run in sanitizer builds";
#endif
    prefix_ = std::string("zrdelay") + std::to_string(getpid()) + "-" +
              std::to_string(++g_test_number) + "-";
    if (const std::string why = PathUnavailableReason(prefix_ + "probe"); !why.empty()) {
      GTEST_SKIP() << "peers test skipped: " << why;
    }
    for (const char* program : {"mtr", "setpriv"}) {
      if (FindProgram(program).empty()) {
        GTEST_SKIP() << "peers test skipped: " << program << " is not installed";
      }
    }
    RemoveStaleNamespaces("zrdelay");
    path_ = std::make_unique<RoutedPath>(prefix_);
    std::string error;
    ASSERT_TRUE(path_->Build(&error)) << error;
    ASSERT_TRUE(path_->AddDelay(ZORVI_DELAY_RELAY_BINARY, 30, &error)) << error;
    ASSERT_EQ(RunCommand(InNamespace(path_->client_ns(),
                                     {"sysctl", "-qw", "net.ipv4.ping_group_range=0 2147483647"}),
                         10000)
                  .exit_code,
              0);
    ASSERT_TRUE(server_.Start(
        InNamespace(path_->server_ns(), {PLIMSEK_SERVER_BINARY, "--address", "0.0.0.0", "--port",
                                         std::to_string(kServerPort), "--quiet"}),
        dir_.File("server.out"), dir_.File("server.err"), {}, &error))
        << error;
    const std::string agent_dir = dir_.File("agent-nobody");
    std::filesystem::create_directories(agent_dir);
    chmod(dir_.path().c_str(), 0755);
    chmod(agent_dir.c_str(), 0777);
    ASSERT_TRUE(agent_.Start(
        InNamespace(path_->client_ns(),
                    {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                     "--inh-caps=-all", "--", ZORVI_BINARY, "-p" + std::to_string(kAgentPort)}),
        dir_.File("agent.out"), dir_.File("agent.err"),
        {{"ZORVI_PROGRAM_DIR", agent_dir},
         {"ZORVI_LOCK_FILE", agent_dir + "/zorvi.lock"},
         {"DISPLAY", ""}},
        &error))
        << error;
    ASSERT_TRUE(WaitForListener(path_->server_ns(), kServerPort, kStartMs)) << server_.err();
    ASSERT_TRUE(WaitForListener(path_->client_ns(), kAgentPort, kStartMs))
        << agent_.out() << agent_.err();
  }

  void TearDown() override {
    agent_.Stop(SIGTERM, 5000);
    server_.Stop(SIGTERM, 5000);
    if (path_) path_->Remove();
  }

  std::string prefix_;
  zorvi::testing::TempDir dir_;
  std::unique_ptr<RoutedPath> path_;
  BackgroundProcess server_;
  BackgroundProcess agent_;
};

TEST_F(RouteDelayPeersTest, UnprivilegedAgentOverALinkWithLatencyLosesNothing) {
  const CommandResult r = RunCommand(
      InNamespace(
          path_->client_ns(),
          {ZORVI_PAGE_BINARY, "route", "--agent", "ws://127.0.0.1:" + std::to_string(kAgentPort),
           "--server", std::string(kServerAddress) + ":" + std::to_string(kServerPort), "--json",
           "--no-progress", "--one-way", "--from-client", "--node-timeout", "2000"}),
      kRunMs);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << r.out;
  const nlohmann::json& hops = j["phases"][0]["hops"];
  const CommandResult mtr = RunCommand(
      InNamespace(path_->client_ns(), {"mtr", "-r", "-n", "-c", "7", kServerAddress}), 60000);
  std::printf("[ delay   ] agent (ping socket) over 30 ms: %s\n[ delay   ] mtr -r -c 7:\n%s\n",
              hops.dump().c_str(), mtr.out.c_str());
  ASSERT_EQ(hops.size(), 2u) << j.dump(2);
  EXPECT_EQ(hops[0]["address"], "10.77.1.1");
  EXPECT_EQ(hops[1]["address"], kServerAddress);
  EXPECT_EQ(hops[0]["loss_percent"], 0) << j.dump(2);
  EXPECT_EQ(hops[1]["loss_percent"], 0) << j.dump(2);
  EXPECT_GE(hops[1]["avg_ms"].get<int>(), 29) << "the relay holds each way 15 ms";
  const std::string audit = j["phases"][0].value("audit", std::string());
  EXPECT_NE(audit.find("sent:7 received:7"), std::string::npos) << audit;
}

}  // namespace
}  // namespace zorvi::peers
