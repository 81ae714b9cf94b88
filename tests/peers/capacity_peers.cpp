/*
 * Sets up and reads the capacity peer fixture. SetUp builds a routed path and starts the test
 * server from a helper thread inside the server namespace. It then moves the test thread into the
 * client namespace and starts the agent and its page connection there. Run wraps RunBoth with
 * before-and-after reads of UDP receive-buffer errors and shaper drops, then parses the page's
 * result, the stored report's per-cycle series and the audit's final rate and loss into a
 * CapacityRun. StreamsOnLink cuts the impairment link's records into the streams those cycles
 * planned. TearDown drops the agent first and removes the path last.
 */
#include "tests/peers/capacity_peers.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "engine/capacity/capacity_engine.h"

namespace zorvi::peers {
namespace {

// Prefixes that RunBoth sorts the page's messages by; the result, audit and report-id prefixes are
// cut off the kept text with sizeof - 1, which leaves out the terminating null.
constexpr char kResultHeader[] = "%%010100010701020000100";
constexpr char kAuditHeader[] = "%%010100015001020000&ad=";
constexpr char kReportIdLead[] = "%%030100012001020000&repid=";
constexpr char kNoticeLead[] = "%%010100040001020000";
constexpr char kFailureLead[] = "%%010100050001020000";

bool StartsWith(const std::string& s, const std::string& p) {
  // rfind from position 0 can only match at index 0, so this is a prefix test.
  return s.rfind(p, 0) == 0;
}

double NumberAfter(const std::string& text, const std::string& key) {
  const size_t at = text.find(key);
  // -1 flags a missing key; when no digits follow the key, strtod yields 0, so callers test for >
  // 0 or >= 0.
  if (at == std::string::npos) return -1;
  return std::strtod(text.c_str() + at + key.size(), nullptr);
}

// UdpRcvbufErrors of a namespace, from the two "Udp:" lines of /proc/net/snmp; -1 when unread.
int64_t UdpReceiveBufferErrors(const std::string& ns) {
  const CommandResult r = RunCommand(InNamespace(ns, {"cat", "/proc/net/snmp"}), 10000);
  std::istringstream in(r.out);
  std::string line, names;
  while (std::getline(in, line)) {
    // /proc/net/snmp gives two "Udp: " lines, field names first and values second; the first one
    // seen is kept as the names.
    if (line.rfind("Udp: ", 0) != 0) continue;
    if (names.empty()) {
      names = line;
      continue;
    }
    std::istringstream n(names), v(line);
    std::string name, value;
    // Walks names and values in step, so the leading "Udp:" tokens pair with each other and every
    // field lines up with its value.
    while (n >> name && v >> value) {
      if (name == "RcvbufErrors") return std::strtoll(value.c_str(), nullptr, 10);
    }
  }
  return -1;
}

// The shaper's "dropped N" in `tc -s qdisc show`, -1 when there is none.
int64_t ShaperDrops(const std::string& statistics) {
  const size_t at = statistics.find("dropped ");
  if (at == std::string::npos) return -1;
  // The 8 skips "dropped "; only the first such count in the text is read.
  return std::strtoll(statistics.c_str() + at + 8, nullptr, 10);
}

// "1.23" (a loss in the report's series) in hundredths.
int32_t ParseHundredths(const std::string& text) {
  int whole = 0, part = 0;
  // "1.23" gives 1 * 100 + 23 = 123; text without a decimal point such as "2" matches one field
  // and gives -1.
  if (std::sscanf(text.c_str(), "%d.%d", &whole, &part) != 2) return -1;
  return whole * 100 + part;
}

}  // namespace

int64_t PlannedPackets(const Cycle& cycle, bool final_stream) {
  // Bytes per second over the payload gives packets per second, times 2 or 4 seconds: 1500000 B/s
  // / 1200 = 1250 pps, so 2500 packets for a search stream or 5000 for the final one. The division
  // truncates.
  return cycle.attempted / kCapacityPayload * (final_stream ? 4 : 2);
}

int32_t LossHundredths(int64_t lost, int64_t total) {
  // Rounds half up: 3 lost of 2500 gives (30000 + 1250) / 2500 = 12, that is 0.12%. A total of
  // zero or less gives 0.
  return total <= 0 ? 0 : static_cast<int32_t>((lost * 10000 + total / 2) / total);
}

std::string FieldOf(const std::string& text, const std::string& key) {
  const size_t at = text.find("&" + key + "=");
  if (at == std::string::npos) return "";
  // Skips the '&' and the '=' around the key. With no later '&', find returns npos and the substr
  // runs to the end: "&dir=d&bw=123" with "bw" gives "123".
  const size_t from = at + key.size() + 2;
  return text.substr(from, text.find('&', from) - from);
}

std::vector<std::string> SplitList(const std::string& list) {
  std::vector<std::string> items;
  // An empty list gives no items, and a trailing comma adds no empty item.
  std::stringstream in(list);
  std::string item;
  while (std::getline(in, item, ',')) items.push_back(item);
  return items;
}

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  // The search restarts one character past each match, so overlapping matches count: "aa" occurs
  // twice in "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::string Fixed(double v, int decimals) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.*f", decimals, v);
  return text;
}

bool StreamsOnLink(const std::vector<LinkRecord>& rule_records, const std::vector<Cycle>& cycles,
                   bool upload, std::vector<StreamOnLink>* streams, std::string* problem) {
  streams->clear();
  // Index of the next record. The streams take consecutive runs of the records, in cycle order.
  size_t at = 0;
  for (size_t k = 0; k < cycles.size(); ++k) {
    StreamOnLink s;
    s.packets = PlannedPackets(cycles[k], k + 1 == cycles.size());
    // Checked before any of the stream's records are read, so a short log becomes a problem text
    // instead of an out-of-range read.
    if (at + static_cast<size_t>(s.packets) > rule_records.size()) {
      *problem = "the link saw " + std::to_string(rule_records.size()) + " data packets; stream " +
                 std::to_string(k + 1) + " of " + std::to_string(cycles.size()) + " would end at " +
                 std::to_string(at + static_cast<size_t>(s.packets));
      return false;
    }
    for (int64_t i = 0; i < s.packets; ++i, ++at) {
      const LinkRecord& r = rule_records[at];
      // In upload the agent sends, so its socket is the source port; in download it receives, so
      // its socket is the destination port.
      const uint16_t port = upload ? r.source_port : r.destination_port;
      if (i == 0) s.agent_port = port;
      if (port != s.agent_port) {
        *problem = "packet " + std::to_string(r.number) + " of stream " + std::to_string(k + 1) +
                   " came through port " + std::to_string(port) + ", the stream's through " +
                   std::to_string(s.agent_port);
        return false;
      }
      s.lost += r.fate == LinkFate::kLost ? 1 : 0;
    }
    s.loss = LossHundredths(s.lost, s.packets);
    // Only neighbouring streams are compared, so a socket reused by two streams that are not
    // adjacent passes.
    if (!streams->empty() && streams->back().agent_port == s.agent_port) {
      *problem = "streams " + std::to_string(k) + " and " + std::to_string(k + 1) +
                 " came through one socket";
      return false;
    }
    streams->push_back(s);
  }
  // Every record must belong to a planned stream; extra records fail the check.
  if (at != rule_records.size()) {
    *problem = "the link saw " + std::to_string(rule_records.size() - at) +
               " data packets beyond the planned streams";
    return false;
  }
  return true;
}

void CapacityPeersTest::SetUp() {
#ifdef ZORVI_PEERS_SANITIZED
  GTEST_SKIP() << "rates under a sanitizer say nothing about the agent's accuracy; the peers "
                  "test runs in the default build";
#endif
  // The counter persists across tests in the process. Together with the pid it gives each test its
  // own namespace prefix.
  static int test_number = 0;
  prefix_ = kStem + std::to_string(getpid()) + "-" + std::to_string(++test_number) + "-";
  if (const std::string why = PathUnavailableReason(prefix_ + "probe"); !why.empty()) {
    GTEST_SKIP() << "peers test skipped: " << why;
  }
  if (needs_relay_) {
    if (access("/dev/net/tun", R_OK | W_OK) != 0) {
      GTEST_SKIP() << "peers test skipped: /dev/net/tun is not available for the impairment link";
    }
    ASSERT_EQ(access(ZORVI_DELAY_RELAY_BINARY, X_OK), 0) << "the relay was not built";
  }
  // Clears namespaces under the stem that earlier runs left behind before the new path is built.
  RemoveStaleNamespaces(kStem);
  path_ = std::make_unique<RoutedPath>(prefix_);
  std::string error;
  ASSERT_TRUE(path_->Build(&error)) << error;

  testserver::ServerSettings s;
  s.address = kServerAddress;
  s.port = kCapacityHttpPort;
  s.quiet = true;
  s.capacity.listen = kCapacityUdpPort;
  s.capacity_max_bandwidth = 12500000;
  s.capacity_max_pps = 20000;
  // The server is created on a thread that first enters the server namespace, so the threads it
  // starts are born there. join() finishes before server_ and error are read, which makes the
  // by-reference capture valid. A failed Enter leaves server_ null, with the reason in error.
  std::thread([&] {
    ThreadInNamespace there;
    if (!there.Enter(path_->server_ns(), &error)) return;
    server_ = std::make_unique<testserver::Server>(s);
    if (!server_->Start(&error)) server_.reset();
  }).join();
  ASSERT_TRUE(server_) << error;

  // From here on, this thread and every thread it starts live in the client namespace.
  ASSERT_TRUE(in_client_.Enter(path_->client_ns(), &error)) << error;
  agent_ = std::make_unique<e2e::RunningAgent>();
  ASSERT_TRUE(page_.Connect(agent_->url()));
}

void CapacityPeersTest::TearDown() {
  // Clears any engine timing override a test installed, before the agent goes.
  engine::SetDefaultCapacityTimingsForTesting(nullptr);
  agent_.reset();
  if (iperf_server_) iperf_server_->Stop(SIGTERM, 5000);
  iperf_server_.reset();
  if (server_) server_->Stop();
  server_.reset();
  // Leaves the client namespace before the path that holds it is removed.
  in_client_.Leave();
  if (path_) path_->Remove();
}

CapacityRun CapacityPeersTest::RunBoth(const std::string& params, int timeout_ms) {
  CapacityRun run;
  const auto start = std::chrono::steady_clock::now();
  page_.SendRequest(12, 0,
                    std::string("testtype=capacity&testto=") + kServerAddress + ":" +
                        std::to_string(kCapacityHttpPort) + params);
  // Collects messages until the report-id message arrives or the timeout passes.
  run.messages =
      page_.Until([](const std::string& m) { return StartsWith(m, kReportIdLead); }, timeout_ms);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (const std::string& m : run.messages) {
    // A later matching message overwrites an earlier one.
    if (StartsWith(m, kResultHeader)) run.result = m.substr(sizeof(kResultHeader) - 1);
    if (StartsWith(m, kAuditHeader)) run.audit = m.substr(sizeof(kAuditHeader) - 1);
    if (StartsWith(m, kNoticeLead) || StartsWith(m, kFailureLead)) run.notices.push_back(m);
    if (StartsWith(m, kReportIdLead)) {
      run.page_report_id = std::strtoll(m.c_str() + sizeof(kReportIdLead) - 1, nullptr, 10);
    }
  }
  // The last capacity report in the store wins.
  for (const auto& r : server_->store().Reports()) {
    if (r.plugin != "capacity") continue;
    run.report_id = r.id;
    run.report = r.body;
  }
  return run;
}

CapacityRun CapacityPeersTest::Run(bool upload, const std::string& params, const Toward* shaped,
                                   int timeout_ms) {
  // The receiving side: the server's namespace for upload, the client's for download.
  const std::string receiver = upload ? path_->server_ns() : path_->client_ns();
  const int64_t errors_before = UdpReceiveBufferErrors(receiver);
  const int64_t drops_before = shaped ? ShaperDrops(path_->QdiscStatistics(*shaped)) : -1;
  CapacityRun run =
      RunBoth(params + (upload ? "&dodownload=no&doupload=yes" : "&dodownload=yes&doupload=no"),
              timeout_ms);
  run.upload = upload;
  const int64_t errors_after = UdpReceiveBufferErrors(receiver);
  // Stays -1 unless both reads succeeded.
  if (errors_before >= 0 && errors_after >= 0) run.rcvbuf_errors = errors_after - errors_before;
  if (shaped) {
    const int64_t drops_after = ShaperDrops(path_->QdiscStatistics(*shaped));
    if (drops_before >= 0 && drops_after >= 0) run.shaper_drops = drops_after - drops_before;
  }
  const std::string bw = FieldOf(run.result, "bw");
  if (!bw.empty() && bw != "error") {
    // bw is in kbit/s here: 18500 becomes 18.5 Mbit/s. An "error" value leaves measured false.
    run.mbps = std::strtod(bw.c_str(), nullptr) / 1000.0;
    run.measured = true;
  }
  const char d = upload ? 'u' : 'd';
  const std::vector<std::string> tg =
      SplitList(FieldOf(run.report, std::string("detail.") + d + "tg"));
  const std::vector<std::string> ac =
      SplitList(FieldOf(run.report, std::string("detail.") + d + "ac"));
  const std::vector<std::string> lo =
      SplitList(FieldOf(run.report, std::string("detail.") + d + "lo"));
  // The cycle count is the length of the shortest of the three series.
  for (size_t i = 0; i < tg.size() && i < ac.size() && i < lo.size(); ++i) {
    run.cycles.push_back({std::strtoll(tg[i].c_str(), nullptr, 10),
                          std::strtoll(ac[i].c_str(), nullptr, 10), ParseHundredths(lo[i])});
  }
  const double final_bps = NumberAfter(run.audit, "Final test with bandwidth = ");
  // Bits per second divided by 8 gives bytes per second, the unit of Cycle::attempted.
  if (final_bps > 0) run.final_attempted = static_cast<int64_t>(final_bps) / 8;
  // Only text after "Final reading: " is searched, so an earlier "with loss=" cannot match.
  const size_t reading = run.audit.find("Final reading: ");
  const double final_loss =
      reading == std::string::npos ? -1 : NumberAfter(run.audit.substr(reading), "with loss=");
  // Per cent to hundredths: 1.234 becomes 123.
  if (final_loss >= 0) run.final_loss = static_cast<int32_t>(std::lround(final_loss * 100));
  return run;
}

std::vector<LinkRecord> CapacityPeersTest::LinkLog() {
  path_->RemoveDelay();
  std::vector<LinkRecord> records;
  std::string error;
  // EXPECT rather than ASSERT, so a failed read is recorded and whatever was read, possibly
  // nothing, is still returned.
  EXPECT_TRUE(path_->ReadLinkLog(&records, &error)) << error;
  return records;
}

IperfRun CapacityPeersTest::RunIperf(double mbps, bool upload) {
  IperfRun m;
  if (FindProgram("iperf3").empty()) {
    m.line = "iperf3: not installed (apt-get install iperf3)";
    return m;
  }
  std::string error;
  // The iperf3 server starts on first use and is reused for the rest of the test.
  if (!iperf_server_) {
    iperf_server_ = std::make_unique<BackgroundProcess>();
    if (!iperf_server_->Start(
            InNamespace(path_->server_ns(), {"iperf3", "-s", "-B", kServerAddress, "-p",
                                             std::to_string(kCapacityIperfPort)}),
            dir_.File("iperf3.out"), dir_.File("iperf3.err"), {}, &error) ||
        !WaitForListener(path_->server_ns(), kCapacityIperfPort, 10000)) {
      m.line = "iperf3: the server did not start: " + error + iperf_server_->err();
      return m;
    }
  }
  std::vector<std::string> args = {"iperf3",
                                   "-c",
                                   kServerAddress,
                                   "-p",
                                   std::to_string(kCapacityIperfPort),
                                   "-u",
                                   "-b",
                                   Fixed(mbps, 3) + "M",
                                   "-l",
                                   std::to_string(kCapacityPayload),
                                   "-t",
                                   "4",
                                   "-J",
                                   "--connect-timeout",
                                   "3000"};
  // -R makes the server send, so the data flows toward the client.
  if (!upload) args.emplace_back("-R");
  const CommandResult r = RunCommand(InNamespace(path_->client_ns(), args), 30000);
  m.raw = r.out;
  // Bad JSON gives a discarded value, not an exception; the check below catches it.
  const nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
  if (r.exit_code != 0 || !j.is_object() || !j.contains("end") || !j["end"].contains("sum")) {
    std::string why = r.err + r.out;
    // Keeps the first line of stderr and stdout, capped at 300 characters.
    why = why.substr(0, why.find('\n'));
    m.line = "iperf3 exit " + std::to_string(r.exit_code) + ": " + why.substr(0, 300);
    return m;
  }
  const auto& sum = j["end"]["sum"];
  m.loss = sum.value("lost_percent", 0.0);
  // The sender's rate less the lost share: 20 Mbit/s at 2% loss gives 19.6 Mbit/s received.
  m.mbps = sum.value("bits_per_second", 0.0) / 1e6 * (1 - m.loss / 100);
  m.ok = true;
  m.line = "iperf3 -u at " + Fixed(mbps, 3) + " Mbit/s: " + Fixed(m.mbps) +
           " Mbit/s received, loss " + Fixed(m.loss) + "%";
  return m;
}

}  // namespace zorvi::peers
