// The speed test on paths with latency, side by side with iperf3: what a user with a line some
// tens of milliseconds away from the test server sees from a default test of the page.
//
// The routed path of speed_peers_test, with a delay relay in the router namespace (a TUN device:
// this kernel has no netem) giving 20 and 50 ms round trips, and tbf at 20 and 100 Mbit/s on
// the router's egress towards the receiver. zorvi-page asks the agent for the page's default
// test (application mode — what one application sees, one session —, page default buffers and
// time) one direction at a time, and iperf3 (-P 1, -R for the download) measures the same path
// for as long. "&bw=" must lie within 5% of rate × 1448/1514; an attempt in which the machine
// held even iperf3 below that is met when the agent is within 5% of the goodput below iperf3's
// figure, and the agent may never report more than the goodput + 5%. Up to three attempts per
// case; every attempt is printed, then one table.
//
// A first test checks the relay itself with traceroute: the server is the second hop (the relay
// is no hop of its own) and its round trip is the delay.
//
// Needs root, ip/tc/ss (iproute2) with tbf, /dev/net/tun, iperf3 and traceroute; skips with the
// reason otherwise. Environment: ZORVI_PEERS_LATENCY_CASES ("20:20,20:100,50:20,50:100", round
// trip ms : Mbit/s), ZORVI_PEERS_LATENCY_DURATION_MS (8000, the page's default test time),
// ZORVI_PEERS_ARTIFACTS (a directory for each attempt's JSON and audit).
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

constexpr char kNamespaceStem[] = "zlat";
constexpr int kServerPort = 9000;
constexpr int kDownloadPort = 9001;
constexpr int kUploadPort = 9002;
constexpr int kIperfPort = 5201;
constexpr int kAgentPort = 32658;
constexpr double kGoodputShare = 1448.0 / 1514.0;
constexpr double kTolerance = 0.05;
constexpr int kMaxAttempts = 3;
constexpr int kStartMs = 10000;

struct Case {
  int rtt_ms = 0;
  int mbit = 0;
};

// As the shaped-path test: a bucket of 5 ms of the rate (at least 10 frames), a queue of 50 ms
// of it, and at least 256 KB.
TbfShape ShapeFor(int mbit) {
  const int64_t rate = static_cast<int64_t>(mbit) * 1000000;
  const int64_t burst = std::max<int64_t>(rate * 5 / 8000, 10 * 1514);
  const int64_t limit = std::max<int64_t>({rate * 50 / 8000, 4 * burst, 256 * 1024});
  return {rate, burst, limit};
}

std::vector<Case> Cases() {
  std::vector<Case> cases;
  const char* v = std::getenv("ZORVI_PEERS_LATENCY_CASES");
  std::stringstream in(v != nullptr && *v != '\0' ? v : "20:20,20:100,50:20,50:100");
  std::string item;
  while (std::getline(in, item, ',')) {
    const size_t colon = item.find(':');
    if (colon == std::string::npos) continue;
    const long rtt = std::strtol(item.substr(0, colon).c_str(), nullptr, 10);
    const long mbit = std::strtol(item.substr(colon + 1).c_str(), nullptr, 10);
    if (rtt >= 1 && rtt <= 1000 && mbit >= 1 && mbit <= 1000) {
      cases.push_back({static_cast<int>(rtt), static_cast<int>(mbit)});
    }
  }
  return cases;
}

int DurationMs() {
  const char* v = std::getenv("ZORVI_PEERS_LATENCY_DURATION_MS");
  const long n = v != nullptr ? std::strtol(v, nullptr, 10) : 0;
  return n >= 1000 && n <= 60000 ? static_cast<int>(n) : 8000;
}

std::string FirstLine(std::string text) {
  text = text.substr(0, text.find('\n'));
  return text.size() > 300 ? text.substr(0, 300) + "…" : text;
}

// The audit lines that tell where a rate came from.
std::string AuditDigest(const std::string& audit) {
  static const char* const kKeys[] = {
      "Set receive", "Set send", "Min=",         "Pre-test",   "Starting TCP",
      "Data count",  "Chosen",   "Achieved",     "Total data", "Session ",
      "Max pause",   "Qos =",    "MaxLineSpeed", "Failed",     "terminating"};
  std::istringstream in(audit);
  std::string line, out;
  while (std::getline(in, line)) {
    for (const char* key : kKeys) {
      if (line.find(key) != std::string::npos) {
        out += "      | " + line + "\n";
        break;
      }
    }
  }
  return out;
}

struct Measure {
  bool ok = false;
  double mbps = 0;
  int64_t retransmits = -1;
  int sessions = 0;  // the sessions the agent's engine used
  std::string problem;
  std::string raw;
  std::string audit;
};

struct Row {
  Case c;
  std::string direction;
  double goodput = 0;
  Measure agent;
  Measure iperf;
  int attempts = 0;
  bool within = false;
};

bool AttemptMeetsBound(const Measure& agent, const Measure& iperf, double goodput) {
  if (!agent.ok || agent.mbps > goodput * (1 + kTolerance)) return false;
  if (std::fabs(agent.mbps - goodput) <= kTolerance * goodput) return true;
  return iperf.ok && agent.mbps >= iperf.mbps - kTolerance * goodput;
}

std::string Figure(const Measure& m, double goodput) {
  if (!m.ok) return "-";
  char text[64];
  std::snprintf(text, sizeof(text), "%.2f (%.1f%%)", m.mbps, 100 * m.mbps / goodput);
  return text;
}

class PathWithLatencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef ZORVI_PEERS_SANITIZED
    GTEST_SKIP() << "rates under a sanitizer say nothing about the agent's accuracy; the peers "
                    "tests run in the default build";
#endif
    prefix_ = kNamespaceStem + std::to_string(getpid()) + "-";
    if (const std::string why = PathUnavailableReason(prefix_ + "probe"); !why.empty()) {
      GTEST_SKIP() << "peers test skipped: " << why;
    }
    if (access("/dev/net/tun", R_OK | W_OK) != 0) {
      GTEST_SKIP() << "peers test skipped: /dev/net/tun is not available for the delay relay";
    }
    ASSERT_EQ(access(ZORVI_DELAY_RELAY_BINARY, X_OK), 0) << "the delay relay was not built";
    RemoveStaleNamespaces(kNamespaceStem);
    path_ = std::make_unique<RoutedPath>(prefix_);
    std::string error;
    ASSERT_TRUE(path_->Build(&error)) << error;
  }

  void TearDown() override {
    if (path_) path_->Remove();
  }

  std::string prefix_;
  std::unique_ptr<RoutedPath> path_;
};

// The relay holds each direction for half the round trip and does not count as a hop: the
// server answers the probe with TTL 2, after the router (hop 1), in about the round trip.
TEST_F(PathWithLatencyTest, TheRelayDelaysWithoutBeingAHop) {
  if (FindProgram("traceroute").empty()) {
    GTEST_SKIP() << "traceroute is not installed (apt-get install traceroute)";
  }
  constexpr int kRoundTripMs = 40;
  std::string error;
  ASSERT_TRUE(path_->AddDelay(ZORVI_DELAY_RELAY_BINARY, kRoundTripMs, &error)) << error;
  RunCommand(InNamespace(path_->router_ns(), {"sysctl", "-qw", "net.ipv4.icmp_ratelimit=0"}),
             10000);
  const CommandResult r =
      RunCommand(InNamespace(path_->client_ns(),
                             {"traceroute", "-n", "-q", "3", "-w", "2", "-m", "4", kServerAddress}),
                 30000);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::istringstream in(r.out);
  std::string line;
  std::vector<std::vector<std::string>> hops;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    if (!w.empty() && std::isdigit(static_cast<unsigned char>(w[0][0]))) hops.push_back(w);
  }
  ASSERT_EQ(hops.size(), 2u) << r.out;
  ASSERT_GE(hops[0].size(), 2u);
  EXPECT_EQ(hops[0][1], "10.77.1.1") << r.out;
  ASSERT_GE(hops[1].size(), 3u);
  EXPECT_EQ(hops[1][1], kServerAddress) << r.out;
  const double ms = std::strtod(hops[1][2].c_str(), nullptr);
  EXPECT_GE(ms, kRoundTripMs * 0.95) << r.out;
  EXPECT_LT(ms, kRoundTripMs + 60) << "a loaded machine adds some, not this much\n" << r.out;
  path_->RemoveDelay();
  EXPECT_NE(path_->DelayRelayOutput().find("relayed "), std::string::npos)
      << path_->DelayRelayOutput();
}

class LatencySpeedTest : public PathWithLatencyTest {
 protected:
  void SetUp() override {
    PathWithLatencyTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (FindProgram("iperf3").empty()) {
      GTEST_SKIP() << "peers test skipped: iperf3 is not installed (apt-get install iperf3)";
    }
    for (const char* program : {ZORVI_BINARY, PLIMSEK_SERVER_BINARY, ZORVI_PAGE_BINARY}) {
      ASSERT_EQ(access(program, X_OK), 0) << program << " was not built";
    }
    duration_ms_ = DurationMs();
    std::string error;
    const std::string agent_dir = dir_.File("agent");
    std::filesystem::create_directories(agent_dir);
    ASSERT_TRUE(server_.Start(
        InNamespace(path_->server_ns(),
                    {PLIMSEK_SERVER_BINARY, "--address", kServerAddress, "--port",
                     std::to_string(kServerPort), "--download-port", std::to_string(kDownloadPort),
                     "--upload-port", std::to_string(kUploadPort), "--xfer", "100000000000",
                     "--tcp-stats", "--quiet"}),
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
    ASSERT_TRUE(WaitForListener(path_->server_ns(), kServerPort, kStartMs)) << server_.err();
    ASSERT_TRUE(WaitForListener(path_->server_ns(), kIperfPort, kStartMs)) << iperf_server_.err();
    ASSERT_TRUE(WaitForListener(path_->client_ns(), kAgentPort, kStartMs)) << agent_.err();
  }

  void TearDown() override {
    agent_.Stop(SIGTERM, 5000);
    server_.Stop(SIGTERM, 5000);
    iperf_server_.Stop(SIGTERM, 5000);
    PathWithLatencyTest::TearDown();
  }

  // The page's default test of one direction: no sessions, buffers or transport given.
  Measure RunAgent(bool upload) {
    Measure m;
    const CommandResult r =
        RunCommand(InNamespace(path_->client_ns(),
                               {ZORVI_PAGE_BINARY, "speed", "--agent",
                                "ws://127.0.0.1:" + std::to_string(kAgentPort), "--server",
                                std::string(kServerAddress) + ":" + std::to_string(kServerPort),
                                "--duration", std::to_string(duration_ms_), "--direction",
                                upload ? "upload" : "download", "--json", "--no-progress"}),
                   60000 + 4 * duration_ms_);
    m.raw = r.out;
    const nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
    if (j.is_object() && j.contains("audit") && j["audit"].is_string()) m.audit = j["audit"];
    const std::string used = "Starting TCP speed test using ";
    const size_t at = m.audit.rfind(used);
    if (at != std::string::npos) m.sessions = std::atoi(m.audit.c_str() + at + used.size());
    if (r.exit_code != 0 || !j.is_object()) {
      m.problem = "zorvi-page exit " + std::to_string(r.exit_code) + ": " + FirstLine(r.err);
      return m;
    }
    for (const auto& d : j.value("directions", nlohmann::json::array())) {
      if (d.value("direction", "") == (upload ? "upload" : "download") &&
          d.contains("bandwidth_kbps") && d["bandwidth_kbps"].is_number()) {
        m.mbps = d["bandwidth_kbps"].get<double>() / 1000.0;
        m.ok = true;
      }
    }
    if (!m.ok) m.problem = "no bandwidth in zorvi-page's answer";
    return m;
  }

  Measure RunIperf(bool upload) {
    Measure m;
    const int seconds = std::max(1, (duration_ms_ + 500) / 1000);
    std::vector<std::string> args = {
        "iperf3", "-c", kServerAddress,          "-p", std::to_string(kIperfPort), "-P",
        "1",      "-t", std::to_string(seconds), "-J", "--connect-timeout",        "3000"};
    if (!upload) args.emplace_back("-R");
    const CommandResult r =
        RunCommand(InNamespace(path_->client_ns(), args), 30000 + seconds * 3000);
    m.raw = r.out;
    const nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
    if (r.exit_code != 0 || !j.is_object() || !j.contains("end") ||
        !j["end"].contains("sum_received")) {
      m.problem = "iperf3 exit " + std::to_string(r.exit_code) + ": " + FirstLine(r.err + r.out);
      return m;
    }
    m.mbps = j["end"]["sum_received"].value("bits_per_second", 0.0) / 1e6;
    m.ok = m.mbps > 0;
    if (j["end"].contains("sum_sent"))
      m.retransmits = j["end"]["sum_sent"].value("retransmits", -1);
    return m;
  }

  void SaveArtifacts(const Row& row, int attempt) const {
    const char* dir = std::getenv("ZORVI_PEERS_ARTIFACTS");
    if (dir == nullptr || *dir == '\0') return;
    const std::string stem = std::string(dir) + "/latency-" + std::to_string(row.c.rtt_ms) + "ms-" +
                             std::to_string(row.c.mbit) + "mbit-" + row.direction + "-" +
                             std::to_string(attempt);
    std::ofstream(stem + "-agent.json") << row.agent.raw;
    std::ofstream(stem + "-audit.txt") << row.agent.audit;
    std::ofstream(stem + "-iperf3.json") << row.iperf.raw;
  }

  Row MeasureDirection(const Case& c, bool upload) {
    Row row;
    row.c = c;
    row.direction = upload ? "upload" : "download";
    row.goodput = c.mbit * kGoodputShare;
    const Toward data = upload ? Toward::kServer : Toward::kClient;
    path_->Unshape(upload ? Toward::kClient : Toward::kServer);
    std::string error;
    if (!path_->Shape(data, ShapeFor(c.mbit), &error)) {
      row.agent.problem = "shaping failed: " + error;
      return row;
    }
    for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
      row.attempts = attempt;
      row.agent = RunAgent(upload);
      row.iperf = RunIperf(upload);
      SaveArtifacts(row, attempt);
      std::printf(
          "[latency] %3d ms %4d Mbit/s %-8s attempt %d: goodput %.2f | agent %s, %d "
          "session(s) | iperf3 %s\n",
          c.rtt_ms, c.mbit, row.direction.c_str(), attempt, row.goodput,
          row.agent.ok ? Figure(row.agent, row.goodput).c_str() : row.agent.problem.c_str(),
          row.agent.sessions,
          row.iperf.ok ? Figure(row.iperf, row.goodput).c_str() : row.iperf.problem.c_str());
      std::fflush(stdout);
      if (AttemptMeetsBound(row.agent, row.iperf, row.goodput)) {
        row.within = true;
        break;
      }
      std::printf("%s", AuditDigest(row.agent.audit).c_str());
      std::fflush(stdout);
    }
    return row;
  }

  void PrintTable(const std::vector<Row>& rows) const {
    std::printf(
        "\nThe page's default speed test on paths with latency (delay relay + tbf), %d ms per "
        "direction\ngoodput = rate x 1448/1514; bound: agent within %.0f%% of goodput\n\n"
        "| RTT ms | link Mbit/s | direction | goodput | agent &bw= | sessions | iperf3 | iperf3 "
        "retr. | attempts | within |\n|---:|---:|---|---:|---:|---:|---:|---:|---:|---|\n",
        duration_ms_, kTolerance * 100);
    for (const Row& r : rows) {
      std::printf("| %d | %d | %s | %.2f | %s | %d | %s | %s | %d | %s |\n", r.c.rtt_ms, r.c.mbit,
                  r.direction.c_str(), r.goodput, Figure(r.agent, r.goodput).c_str(),
                  r.agent.sessions, Figure(r.iperf, r.goodput).c_str(),
                  r.iperf.retransmits < 0 ? "-" : std::to_string(r.iperf.retransmits).c_str(),
                  r.attempts, r.within ? "yes" : "NO");
    }
    std::printf("\n");
    std::fflush(stdout);
  }

  testing::TempDir dir_;
  int duration_ms_ = 8000;
  BackgroundProcess server_;
  BackgroundProcess iperf_server_;
  BackgroundProcess agent_;
};

TEST_F(LatencySpeedTest, DefaultPageTestWithinFivePercentOfTcpGoodput) {
  std::vector<Row> rows;
  for (const Case& c : Cases()) {
    std::string error;
    ASSERT_TRUE(path_->AddDelay(ZORVI_DELAY_RELAY_BINARY, c.rtt_ms, &error)) << error;
    rows.push_back(MeasureDirection(c, false));
    rows.push_back(MeasureDirection(c, true));
  }
  path_->RemoveDelay();
  std::printf("[latency] relay: %s\n",
              FirstLine(path_->DelayRelayOutput().substr(path_->DelayRelayOutput().find('\n') + 1))
                  .c_str());
  PrintTable(rows);
  for (const Row& r : rows) {
    ASSERT_TRUE(r.agent.ok) << r.c.rtt_ms << " ms " << r.c.mbit << " Mbit/s " << r.direction << ": "
                            << r.agent.problem;
    EXPECT_TRUE(r.within) << r.c.rtt_ms << " ms " << r.c.mbit << " Mbit/s " << r.direction
                          << ": never within " << kTolerance * 100 << "% of the goodput "
                          << r.goodput << " Mbit/s in " << r.attempts << " attempts (last: agent "
                          << r.agent.mbps << ", iperf3 " << r.iperf.mbps << ")";
  }
}

}  // namespace
}  // namespace zorvi::peers
