// Accuracy of the UDP capacity test on rate-limited links, side by side with iperf3 -u.
//
// The agent (zorvi) runs in a client namespace, plimsek-server (with its capacity service) and
// an iperf3 server in a server namespace, and a router namespace between them shapes the data's
// direction with tbf: its egress towards the client for downstream, towards the server for
// upstream. zorvi-page, in the client namespace, asks the agent for one direction at a time.
// Over a shaped link the capacity test's final stream runs a little above what the link carries,
// and what arrives is the link's UDP goodput: rate × payload / (payload + 42), 42 bytes of
// Ethernet, IPv4 and UDP headers per datagram. The final capacity must lie within 3% of it.
//
// The agent's own UDP socket must not be the one dropping: the client namespace's UdpRcvbufErrors
// (/proc/net/snmp) does not change during a run. iperf3 -u -b at the rate of the agent's final
// stream, on the same path, shows what the path did with that rate. A loaded machine can starve
// the shaper or the peers for longer than the shaper's queue lasts, and the link then carries
// less than its rate; such a run is repeated (three attempts) rather than the bound widened. An
// attempt meets the bound when the agent is within 3% of the goodput, or, when the machine held
// even iperf3 below that in the same attempt, within 3% of the goodput below what iperf3 carried
// at the same rate; the agent may never report more than the goodput + 3%. The same bound holds
// in both directions. Every attempt is printed, then one table.
//
// Needs root, ip/tc/ss (iproute2) with tbf, and iperf3; skips with the reason otherwise, and in
// sanitizer builds. Environment: ZORVI_PEERS_CAPACITY_RATES ("20,50" Mbit/s),
// ZORVI_PEERS_ARTIFACTS (a directory that receives each run's JSON).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "testing/temp_dir.h"
#include "tests/peers/peer_process.h"
#include "tests/peers/routed_path.h"

namespace zorvi::peers {
namespace {

constexpr char kNamespaceStem[] = "zcapp";
constexpr int kServerPort = 9000;
constexpr int kCapacityPort = 9003;
constexpr int kIperfPort = 5201;
constexpr int kAgentPort = 32658;
constexpr int kPayload = 1200;
constexpr double kGoodputShare = static_cast<double>(kPayload) / (kPayload + 42);
constexpr double kTolerance = 0.03;
constexpr int kMaxAttempts = 3;
constexpr int kStartMs = 10000;

// The bucket holds 20 ms of the rate (at least 10 frames), the queue 50 ms. tbf sends from its
// queue on a timer and in the softirq work of the hops around it; this VM holds those back by
// tens of milliseconds at random, and for as long as they wait the link idles. With a bucket of
// 5 ms such stalls cost the link 5-8% of its rate over a stream (both tools, either direction:
// 92-95% of the goodput in whole runs); a 20 ms bucket lets the queue catch up afterwards, as
// a real link that never stalls would have carried it. Over any span the link still carries at
// most rate x span + one bucket: 1% above the rate over the search's 2 s streams, 0.5% over
// the final 4 s one.
TbfShape ShapeFor(int mbit) {
  const int64_t rate = static_cast<int64_t>(mbit) * 1000000;
  const int64_t burst = std::max<int64_t>(rate * 20 / 8000, 10 * 1514);
  const int64_t limit = std::max<int64_t>(rate * 50 / 8000, burst + 10 * 1514);
  return {rate, burst, limit};
}

std::vector<int> RatesMbit() {
  std::vector<int> rates;
  const char* v = std::getenv("ZORVI_PEERS_CAPACITY_RATES");
  std::stringstream in(v != nullptr && *v != '\0' ? v : "20,50");
  std::string item;
  while (std::getline(in, item, ',')) {
    const long n = std::strtol(item.c_str(), nullptr, 10);
    if (n >= 1 && n <= 100) rates.push_back(static_cast<int>(n));
  }
  return rates;
}

std::string FirstLine(std::string text) {
  text = text.substr(0, text.find('\n'));
  return text.size() > 300 ? text.substr(0, 300) + "…" : text;
}

// The number after `key` in the text, or -1.
double NumberAfter(const std::string& text, const std::string& key) {
  const size_t at = text.find(key);
  if (at == std::string::npos) return -1;
  return std::strtod(text.c_str() + at + key.size(), nullptr);
}

// UdpRcvbufErrors of a namespace, from the two "Udp:" lines of /proc/net/snmp; -1 when unread.
int64_t UdpReceiveBufferErrors(const std::string& ns) {
  const CommandResult r = RunCommand(InNamespace(ns, {"cat", "/proc/net/snmp"}), 10000);
  std::istringstream in(r.out);
  std::string line, names;
  while (std::getline(in, line)) {
    if (line.rfind("Udp: ", 0) != 0) continue;
    if (names.empty()) {
      names = line;
      continue;
    }
    std::istringstream n(names), v(line);
    std::string name, value;
    while (n >> name && v >> value) {
      if (name == "RcvbufErrors") return std::strtoll(value.c_str(), nullptr, 10);
    }
  }
  return -1;
}

struct AgentRun {
  bool ok = false;
  double mbps = 0;             // the final capacity
  double final_mbps = 0;       // the rate the final stream was sent at
  double final_loss = -1;      // its loss, per cent
  int64_t rcvbuf_errors = -1;  // UdpRcvbufErrors gained in the client namespace
  std::string problem;
  std::string raw;
};

struct IperfRun {
  bool ok = false;
  double mbps = 0;
  double loss = 0;
  std::string problem;
  std::string raw;
};

struct Row {
  int mbit = 0;
  std::string direction;
  double goodput = 0;
  AgentRun agent;
  IperfRun iperf;
  int attempts = 0;
  bool within = false;
};

// See the head of the file.
bool AttemptMeetsBound(const AgentRun& agent, const IperfRun& iperf, double goodput) {
  if (!agent.ok || agent.mbps > goodput * (1 + kTolerance)) return false;
  if (agent.mbps >= goodput * (1 - kTolerance)) return true;
  return iperf.ok && iperf.mbps < goodput * (1 - kTolerance) &&
         agent.mbps >= iperf.mbps - kTolerance * goodput;
}

std::string Fixed(double v, int decimals = 2) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.*f", decimals, v);
  return text;
}

class ShapedLinkCapacityTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef ZORVI_PEERS_SANITIZED
    GTEST_SKIP() << "rates under a sanitizer say nothing about the agent's accuracy; the peers "
                    "test runs in the default build";
#endif
    prefix_ = kNamespaceStem + std::to_string(getpid()) + "-";
    if (const std::string why = PathUnavailableReason(prefix_ + "probe"); !why.empty()) {
      GTEST_SKIP() << "peers test skipped: " << why;
    }
    if (FindProgram("iperf3").empty()) {
      GTEST_SKIP() << "peers test skipped: iperf3 is not installed (apt-get install iperf3)";
    }
    for (const char* program : {ZORVI_BINARY, PLIMSEK_SERVER_BINARY, ZORVI_PAGE_BINARY}) {
      ASSERT_EQ(access(program, X_OK), 0) << program << " was not built";
    }
    RemoveStaleNamespaces(kNamespaceStem);
    path_ = std::make_unique<RoutedPath>(prefix_);
    std::string error;
    ASSERT_TRUE(path_->Build(&error)) << error;

    const std::string agent_dir = dir_.File("agent");
    std::filesystem::create_directories(agent_dir);
    ASSERT_TRUE(server_.Start(
        InNamespace(path_->server_ns(), {PLIMSEK_SERVER_BINARY, "--address", kServerAddress,
                                         "--port", std::to_string(kServerPort), "--capacity-port",
                                         std::to_string(kCapacityPort), "--capacity-max-bandwidth",
                                         "12500000", "--capacity-max-pps", "20000", "--quiet"}),
        dir_.File("server.out"), dir_.File("server.err"), {}, &error))
        << error;
    ASSERT_TRUE(iperf_server_.Start(
        InNamespace(path_->server_ns(),
                    {"iperf3", "-s", "-B", kServerAddress, "-p", std::to_string(kIperfPort)}),
        dir_.File("iperf3.out"), dir_.File("iperf3.err"), {}, &error))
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
    ASSERT_TRUE(WaitForListener(path_->server_ns(), kIperfPort, kStartMs))
        << "iperf3: " << iperf_server_.err();
    ASSERT_TRUE(WaitForListener(path_->client_ns(), kAgentPort, kStartMs))
        << "zorvi: " << agent_.out() << agent_.err();
  }

  void TearDown() override {
    agent_.Stop(SIGTERM, 5000);
    server_.Stop(SIGTERM, 5000);
    iperf_server_.Stop(SIGTERM, 5000);
    if (path_) path_->Remove();
  }

  // One direction of the page's default test, with three changes that only save time: the
  // search starts near the link's rate, runs once, and pauses 250 ms after a lossy stream.
  AgentRun RunAgent(int mbit, bool upload) {
    AgentRun m;
    const int start_kbytes = mbit * 1000 / 8 * 6 / 10;
    const int64_t errors_before = UdpReceiveBufferErrors(path_->client_ns());
    const CommandResult r =
        RunCommand(InNamespace(path_->client_ns(),
                               {ZORVI_PAGE_BINARY,
                                "capacity",
                                "--agent",
                                "ws://127.0.0.1:" + std::to_string(kAgentPort),
                                "--server",
                                std::string(kServerAddress) + ":" + std::to_string(kServerPort),
                                "--direction",
                                upload ? "upload" : "download",
                                "--packet-size",
                                std::to_string(kPayload),
                                upload ? "--initial-up" : "--initial",
                                std::to_string(start_kbytes),
                                upload ? "--max-up" : "--max",
                                "12500",
                                "--confirmations",
                                "1",
                                "--loss-wait",
                                "250",
                                "--json",
                                "--no-progress"}),
                   120000);
    const int64_t errors_after = UdpReceiveBufferErrors(path_->client_ns());
    if (errors_before >= 0 && errors_after >= 0) m.rcvbuf_errors = errors_after - errors_before;
    m.raw = r.out;
    const nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
    if (r.exit_code != 0 || !j.is_object()) {
      m.problem = "zorvi-page exit " + std::to_string(r.exit_code) +
                  (r.timed_out ? " (timed out)" : "") + ": " + FirstLine(r.err);
      return m;
    }
    const std::string audit = j.value("audit", "");
    m.final_mbps = NumberAfter(audit, "Final test with bandwidth = ") / 1e6;
    m.final_loss = NumberAfter(audit, "with loss=");
    for (const auto& d : j.value("directions", nlohmann::json::array())) {
      if (d.value("direction", "") == (upload ? "upload" : "download") &&
          d["capacity_kbps"].is_number()) {
        m.mbps = d["capacity_kbps"].get<double>() / 1000.0;
        m.ok = true;
      }
    }
    if (!m.ok) m.problem = "no capacity in zorvi-page's answer";
    return m;
  }

  IperfRun RunIperf(double mbps, bool upload) {
    IperfRun m;
    std::vector<std::string> args = {"iperf3",
                                     "-c",
                                     kServerAddress,
                                     "-p",
                                     std::to_string(kIperfPort),
                                     "-u",
                                     "-b",
                                     Fixed(mbps, 3) + "M",
                                     "-l",
                                     std::to_string(kPayload),
                                     "-t",
                                     "4",
                                     "-J",
                                     "--connect-timeout",
                                     "3000"};
    if (!upload) args.emplace_back("-R");
    const CommandResult r = RunCommand(InNamespace(path_->client_ns(), args), 30000);
    m.raw = r.out;
    const nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
    if (r.exit_code != 0 || !j.is_object() || !j.contains("end") || !j["end"].contains("sum")) {
      m.problem = "iperf3 exit " + std::to_string(r.exit_code) + ": " + FirstLine(r.err + r.out);
      return m;
    }
    const auto& sum = j["end"]["sum"];
    m.loss = sum.value("lost_percent", 0.0);
    const double sent = sum.value("bits_per_second", 0.0) / 1e6;
    m.mbps = sent * (1 - m.loss / 100);
    m.ok = true;
    return m;
  }

  Row MeasureDirection(int mbit, bool upload) {
    Row row;
    row.mbit = mbit;
    row.direction = upload ? "upload" : "download";
    row.goodput = mbit * kGoodputShare;
    const Toward data = upload ? Toward::kServer : Toward::kClient;
    path_->Unshape(upload ? Toward::kClient : Toward::kServer);
    std::string error;
    if (!path_->Shape(data, ShapeFor(mbit), &error)) {
      row.agent.problem = "shaping failed: " + error;
      return row;
    }
    for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
      row.attempts = attempt;
      row.agent = RunAgent(mbit, upload);
      row.iperf = RunIperf(row.agent.final_mbps > 0 ? row.agent.final_mbps : mbit, upload);
      if (const char* dir = std::getenv("ZORVI_PEERS_ARTIFACTS"); dir != nullptr && *dir) {
        const std::string stem = std::string(dir) + "/capacity-" + std::to_string(mbit) + "mbit-" +
                                 row.direction + "-" + std::to_string(attempt);
        std::ofstream(stem + "-agent.json") << row.agent.raw;
        std::ofstream(stem + "-iperf3.json") << row.iperf.raw;
      }
      std::printf(
          "[peers] %3d Mbit/s %-8s attempt %d: goodput %.2f | agent %s (final stream %.2f Mbit/s, "
          "loss %.2f%%, UdpRcvbufErrors +%lld) | iperf3 -u at that rate: %s\n",
          mbit, row.direction.c_str(), attempt, row.goodput,
          row.agent.ok ? Fixed(row.agent.mbps).c_str() : row.agent.problem.c_str(),
          row.agent.final_mbps, row.agent.final_loss,
          static_cast<long long>(row.agent.rcvbuf_errors),
          row.iperf.ok
              ? (Fixed(row.iperf.mbps) + " Mbit/s received, loss " + Fixed(row.iperf.loss) + "%")
                    .c_str()
              : row.iperf.problem.c_str());
      std::fflush(stdout);
      row.within = AttemptMeetsBound(row.agent, row.iperf, row.goodput);
      if (row.within) break;
      std::printf("%s\n", path_->QdiscStatistics(data).c_str());
    }
    return row;
  }

  void PrintTable(const std::vector<Row>& rows) const {
    std::printf(
        "\nUDP capacity on a tbf-shaped routed path, %d-byte datagrams; goodput = rate x %d/%d;\n"
        "bound: agent within %.0f%% of goodput in both directions "
        "(or of what iperf3 carried, when the machine held it below); iperf3 -u -b at the rate "
        "of the agent's final stream\n\n"
        "| link Mbit/s | direction | goodput | agent capacity | agent/goodput | final stream "
        "Mbit/s | final loss | iperf3 received | iperf3 loss | UdpRcvbufErrors | attempts | "
        "within |\n|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|\n",
        kPayload, kPayload, kPayload + 42, kTolerance * 100);
    for (const Row& r : rows) {
      std::printf(
          "| %d | %s | %.2f | %s | %s | %.2f | %.2f%% | %s | %s | %lld | %d | %s |\n", r.mbit,
          r.direction.c_str(), r.goodput, r.agent.ok ? Fixed(r.agent.mbps).c_str() : "-",
          r.agent.ok ? (Fixed(100 * r.agent.mbps / r.goodput, 1) + "%").c_str() : "-",
          r.agent.final_mbps, r.agent.final_loss, r.iperf.ok ? Fixed(r.iperf.mbps).c_str() : "-",
          r.iperf.ok ? (Fixed(r.iperf.loss) + "%").c_str() : "-",
          static_cast<long long>(r.agent.rcvbuf_errors), r.attempts, r.within ? "yes" : "NO");
    }
    std::printf("\n");
    std::fflush(stdout);
  }

  testing::TempDir dir_;
  std::string prefix_;
  std::unique_ptr<RoutedPath> path_;
  BackgroundProcess server_;
  BackgroundProcess iperf_server_;
  BackgroundProcess agent_;
};

TEST_F(ShapedLinkCapacityTest, CapacityWithinThreePercentOfUdpGoodput) {
  std::vector<Row> rows;
  for (int mbit : RatesMbit()) {
    rows.push_back(MeasureDirection(mbit, false));
    rows.push_back(MeasureDirection(mbit, true));
  }
  PrintTable(rows);
  for (const Row& r : rows) {
    ASSERT_TRUE(r.agent.ok) << r.mbit << " Mbit/s " << r.direction << ": " << r.agent.problem;
    EXPECT_TRUE(r.within) << r.mbit << " Mbit/s " << r.direction << ": the agent measured "
                          << r.agent.mbps << " Mbit/s, the goodput is " << r.goodput
                          << ", iperf3 carried "
                          << (r.iperf.ok ? std::to_string(r.iperf.mbps) : r.iperf.problem);
    EXPECT_EQ(r.agent.rcvbuf_errors, 0)
        << r.mbit << " Mbit/s " << r.direction << ": the agent's socket dropped datagrams";
  }
}

}  // namespace
}  // namespace zorvi::peers
