// Accuracy of the TCP speed test on rate-limited links, side by side with iperf3.
//
// The agent (zorvi) runs in a client namespace, plimsek-server and an iperf3 server in a server
// namespace, and a router namespace between them shapes the data's direction with tbf: its
// egress towards the client for downloads, towards the server for uploads. zorvi-page, in the
// client namespace, asks the agent for one direction at a time over loopback there. Each
// direction's "&bw=" must lie within 3% of the link's TCP goodput, rate × 1448/1514 (a full
// frame of 1514 bytes on the veth carries 1448 bytes of payload with TCP timestamps).
//
// A loaded machine can starve the shaper or the peers for a moment; such a run is repeated (up
// to three attempts) rather than the bound widened, and iperf3 measured in the same attempt
// shows what the path carried. An attempt meets the bound when the agent is within 3% of the
// goodput, or — when the machine held even iperf3 back — within 3% of the goodput below what
// iperf3 measured on the same path; it never may report more than the goodput + 3%. Every
// attempt is printed, then one table.
//
// Needs root, ip/tc/ss (iproute2) with tbf, and iperf3; skips with the reason otherwise.
// Environment: ZORVI_PEERS_RATES ("20,100,500" Mbit/s), ZORVI_PEERS_DURATION_MS (4000 per
// direction), ZORVI_PEERS_ARTIFACTS (a directory that receives each run's JSON and audit).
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

constexpr char kNamespaceStem[] = "zpeers";
constexpr int kServerPort = 9000;
constexpr int kDownloadPort = 9001;
constexpr int kUploadPort = 9002;
constexpr int kIperfPort = 5201;
constexpr int kAgentPort = 32658;
constexpr double kGoodputShare = 1448.0 / 1514.0;
constexpr double kTolerance = 0.03;
constexpr int kMaxAttempts = 3;
constexpr int kStartMs = 10000;

// The bucket holds 5 ms of the rate: a dequeue delayed by a busy CPU for less than that loses no
// tokens, while the full bucket at the start adds at most 5 ms worth (0.125% of a 4 s run). The
// queue holds 50 ms, deep enough that iperf3's loss recovery never leaves the link idle, and at
// least 256 KB, so that the agent's default socket buffers (128 KB in the kernel) never fill it.
TbfShape ShapeFor(int mbit) {
  const int64_t rate = static_cast<int64_t>(mbit) * 1000000;
  const int64_t burst = std::max<int64_t>(rate * 5 / 8000, 10 * 1514);
  const int64_t limit = std::max<int64_t>({rate * 50 / 8000, 4 * burst, 256 * 1024});
  return {rate, burst, limit};
}

int EnvInt(const char* name, int fallback, int lowest, int highest) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  const long n = std::strtol(v, nullptr, 10);
  return n < lowest || n > highest ? fallback : static_cast<int>(n);
}

std::vector<int> RatesMbit() {
  std::vector<int> rates;
  const char* v = std::getenv("ZORVI_PEERS_RATES");
  std::stringstream in(v != nullptr && *v != '\0' ? v : "20,100,500");
  std::string item;
  while (std::getline(in, item, ',')) {
    const long n = std::strtol(item.c_str(), nullptr, 10);
    if (n >= 1 && n <= 10000) rates.push_back(static_cast<int>(n));
  }
  return rates;
}

std::string FirstLine(std::string text) {
  text = text.substr(0, text.find('\n'));
  return text.size() > 300 ? text.substr(0, 300) + "…" : text;
}

// The audit lines that tell where a rate came from: per-second counts, the selection and the
// division, the pauses.
std::string AuditDigest(const std::string& audit) {
  static const char* const kKeys[] = {"Starting TCP speed test",
                                      "Data count",
                                      "Selecting from",
                                      "Chosen",
                                      "Achieved bandwidth",
                                      "Total data",
                                      "Max pause",
                                      "Qos =",
                                      "Failed",
                                      "terminating"};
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

std::string Indented(const std::string& text) {
  std::istringstream in(text);
  std::string line, out;
  while (std::getline(in, line)) out += "      | " + line + "\n";
  return out;
}

struct Measure {
  bool ok = false;
  double mbps = 0;
  int64_t retransmits = -1;
  std::string problem;
  std::string raw;    // zorvi-page's JSON or iperf3's
  std::string audit;  // the agent's engine log
};

struct Row {
  int mbit = 0;
  std::string direction;
  double goodput = 0;
  Measure agent;
  Measure iperf;
  int attempts = 0;
  bool within = false;  // some attempt met the bound (AttemptMeetsBound)
};

double Share(double mbps, double goodput) {
  return goodput > 0 ? mbps / goodput : 0;
}
bool Within(double mbps, double goodput) {
  return std::fabs(mbps - goodput) <= kTolerance * goodput;
}

// The agent never reports more than the link can carry (goodput + 3%). It reports within 3% of
// the goodput — or, when the machine kept even iperf3 from the goodput in that same attempt,
// no more than 3% of the goodput below what iperf3 measured over the same path: then it
// reported what the path carried, which is what a speed test has to do.
bool AttemptMeetsBound(const Measure& agent, const Measure& iperf, double goodput) {
  if (!agent.ok || agent.mbps > goodput * (1 + kTolerance)) return false;
  if (Within(agent.mbps, goodput)) return true;
  return iperf.ok && agent.mbps >= iperf.mbps - kTolerance * goodput;
}

std::string Number(bool ok, double v) {
  if (!ok) return "-";
  char text[32];
  std::snprintf(text, sizeof(text), "%.2f", v);
  return text;
}

std::string Percent(bool ok, double share) {
  if (!ok) return "-";
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f%%", 100 * share);
  return text;
}

std::string Describe(const Measure& m, double goodput) {
  if (!m.ok) return m.problem;
  std::string text = Number(true, m.mbps) + " (" + Percent(true, Share(m.mbps, goodput));
  if (m.retransmits >= 0) text += ", " + std::to_string(m.retransmits) + " retransmits";
  return text + ")";
}

class ShapedLinkSpeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef ZORVI_PEERS_SANITIZED
    GTEST_SKIP() << "throughput under a sanitizer says nothing about the agent's accuracy; the "
                    "peers test runs in the default build";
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
    duration_ms_ = EnvInt("ZORVI_PEERS_DURATION_MS", 4000, 1000, 60000);
    RemoveStaleNamespaces(kNamespaceStem);

    path_ = std::make_unique<RoutedPath>(prefix_);
    std::string error;
    ASSERT_TRUE(path_->Build(&error)) << error;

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
    // DISPLAY removed: the agent would otherwise open its notice window.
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

  Measure RunAgent(bool upload) {
    Measure m;
    const std::vector<std::string> argv = InNamespace(
        path_->client_ns(),
        {ZORVI_PAGE_BINARY, "speed", "--agent", "ws://127.0.0.1:" + std::to_string(kAgentPort),
         "--server", std::string(kServerAddress) + ":" + std::to_string(kServerPort), "--duration",
         std::to_string(duration_ms_), "--sessions", "1", "--direction",
         upload ? "upload" : "download", "--json", "--no-progress"});
    const CommandResult r = RunCommand(argv, 60000 + 3 * duration_ms_);
    m.raw = r.out;
    const nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
    if (j.is_object() && j.contains("audit") && j["audit"].is_string()) m.audit = j["audit"];
    if (r.exit_code != 0 || !j.is_object()) {
      m.problem = "zorvi-page exit " + std::to_string(r.exit_code) +
                  (r.timed_out ? " (timed out)" : "") + ": " + FirstLine(r.err);
      if (j.is_object() && j.contains("error") && j["error"].is_string()) {
        m.problem += " / " + j["error"].get<std::string>();
      }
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
    if (r.exit_code != 0 || !j.is_object() || !j.contains("end")) {
      m.problem = "iperf3 exit " + std::to_string(r.exit_code) + ": " + FirstLine(r.err + r.out);
      return m;
    }
    const auto& end = j["end"];
    if (end.contains("sum_received") && end["sum_received"].contains("bits_per_second")) {
      m.mbps = end["sum_received"]["bits_per_second"].get<double>() / 1e6;
      m.ok = true;
    } else {
      m.problem = "iperf3 reported no received rate";
    }
    if (end.contains("sum_sent") && end["sum_sent"].contains("retransmits")) {
      m.retransmits = end["sum_sent"]["retransmits"].get<int64_t>();
    }
    return m;
  }

  void SaveArtifacts(const Row& row, int attempt) {
    const char* dir = std::getenv("ZORVI_PEERS_ARTIFACTS");
    if (dir == nullptr || *dir == '\0') return;
    const std::string stem = std::string(dir) + "/" + std::to_string(row.mbit) + "mbit-" +
                             row.direction + "-" + std::to_string(attempt);
    std::ofstream(stem + "-agent.json") << row.agent.raw;
    std::ofstream(stem + "-audit.txt") << row.agent.audit;
    std::ofstream(stem + "-iperf3.json") << row.iperf.raw;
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
      row.agent = RunAgent(upload);
      row.iperf = RunIperf(upload);
      SaveArtifacts(row, attempt);
      std::printf("[peers] %4d Mbit/s %-8s attempt %d: goodput %.2f | agent %s | iperf3 %s\n", mbit,
                  row.direction.c_str(), attempt, row.goodput,
                  Describe(row.agent, row.goodput).c_str(),
                  Describe(row.iperf, row.goodput).c_str());
      std::fflush(stdout);
      if (AttemptMeetsBound(row.agent, row.iperf, row.goodput)) {
        row.within = true;
        break;
      }
      std::printf("%s%s", AuditDigest(row.agent.audit).c_str(),
                  Indented(path_->QdiscStatistics(data)).c_str());
      std::fflush(stdout);
    }
    return row;
  }

  // The namespaces inherit the host's congestion control, which shapes iperf3's queue use.
  std::string CongestionControl() const {
    std::string text = RunCommand(InNamespace(path_->client_ns(),
                                              {"sysctl", "-n", "net.ipv4.tcp_congestion_control"}),
                                  10000)
                           .out;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text.empty() ? "?" : text;
  }

  void PrintTable(const std::vector<Row>& rows) const {
    std::printf(
        "\nTCP speed on a tbf-shaped routed path, one session, %d ms per direction, %s\n"
        "goodput = rate x 1448/1514; bound: agent within %.0f%% of goodput; tbf on the router's\n"
        "egress towards the receiver, bucket 5 ms of the rate (at least 10 frames), queue 50 ms\n"
        "(at least 256 KB)\n\n"
        "| link Mbit/s | direction | goodput | agent &bw= | agent/goodput | iperf3 | "
        "iperf3/goodput | iperf3 retr. | attempts | within |\n"
        "|---:|---|---:|---:|---:|---:|---:|---:|---:|---|\n",
        duration_ms_, CongestionControl().c_str(), kTolerance * 100);
    for (const Row& r : rows) {
      std::printf("| %d | %s | %.2f | %s | %s | %s | %s | %s | %d | %s |\n", r.mbit,
                  r.direction.c_str(), r.goodput, Number(r.agent.ok, r.agent.mbps).c_str(),
                  Percent(r.agent.ok, Share(r.agent.mbps, r.goodput)).c_str(),
                  Number(r.iperf.ok, r.iperf.mbps).c_str(),
                  Percent(r.iperf.ok, Share(r.iperf.mbps, r.goodput)).c_str(),
                  r.iperf.retransmits < 0 ? "-" : std::to_string(r.iperf.retransmits).c_str(),
                  r.attempts, r.within ? "yes" : "NO");
    }
    std::printf("\n");
    std::fflush(stdout);
  }

  testing::TempDir dir_;
  std::string prefix_;
  int duration_ms_ = 4000;
  std::unique_ptr<RoutedPath> path_;
  BackgroundProcess server_;
  BackgroundProcess iperf_server_;
  BackgroundProcess agent_;
};

TEST_F(ShapedLinkSpeedTest, AgentRateWithinThreePercentOfTcpGoodput) {
  std::vector<Row> rows;
  for (int mbit : RatesMbit()) {
    rows.push_back(MeasureDirection(mbit, false));
    rows.push_back(MeasureDirection(mbit, true));
  }
  PrintTable(rows);
  for (const Row& r : rows) {
    ASSERT_TRUE(r.agent.ok) << r.mbit << " Mbit/s " << r.direction << ": " << r.agent.problem;
    EXPECT_TRUE(r.within) << r.mbit << " Mbit/s " << r.direction << ": in " << r.attempts
                          << " attempts the agent was never within " << kTolerance * 100
                          << "% of the goodput " << r.goodput
                          << " Mbit/s nor within that of iperf3 on the same path (last: agent "
                          << r.agent.mbps << ", iperf3 "
                          << (r.iperf.ok ? std::to_string(r.iperf.mbps) : r.iperf.problem)
                          << " Mbit/s)";
  }
}

}  // namespace
}  // namespace zorvi::peers
