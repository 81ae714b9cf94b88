// The UDP capacity test on real links, side by side with iperf3 -u: its rate, its loss and its
// report against what the link did.
//
// The routed path of the speed tests (capacity_peers.h): the agent and a page client in the
// client namespace, plimsek-server in the server namespace, a router between them whose egress
// towards the receiver is shaped with tbf.
//
// Shaped link. Over a tbf link the capacity test's final stream runs a little above what the
// link carries, and what arrives is the link's UDP goodput: rate × payload / (payload + 42), 42
// bytes of Ethernet, IPv4 and UDP headers per datagram. The final capacity must lie within 3% of
// it. iperf3 -u -b at the rate of the agent's final stream, on the same path, shows what the
// path did with that rate. A loaded machine can starve the shaper or the peers for longer than
// the shaper's queue lasts, and the link then carries less than its rate; such a run is repeated
// (three attempts) rather than the bound widened. An attempt meets the bound when the agent is
// within 3% of the goodput, or, when the machine held even iperf3 below that in the same attempt,
// within 3% of the goodput below what iperf3 carried at the same rate; the agent may never
// report more than the goodput + 3%. The same bound holds in both directions. Besides the rate:
// the packets the cycles say were lost (each cycle's loss of its planned packets) are the ones
// the shaper dropped during the run, the receiving namespace's UDP sockets drop nothing
// (UdpRcvbufErrors), and the report the server stored carries the page's capacity, every cycle
// and the final stream's rate and loss as the audit gives them.
//
// 1% loss below the link's rate. The impairment link loses a seeded 1% of the capacity test's
// data packets before the shaper. With no-loss and significant loss both 0.10% (the page's
// "noloss=0", "significantloss=0"), every stream that loses more is lossy; the search halves the
// rate until a stream comes through loss-free, raises it by a fifth after each loss-free one,
// and ends with the first lossy rate after that: far below the link's rate. The link's log says
// which packets of each stream it lost: each cycle's loss must be exactly that, the rates must
// follow the rules over those losses, the final stream must run at the rate they end with and
// report its loss exactly, and the shaper drops nothing.
//
// Needs root, ip/tc/ss (iproute2) with tbf, /dev/net/tun and iperf3; skips with the reason
// otherwise, and in sanitizer builds. Environment: ZORVI_PEERS_CAPACITY_RATES ("20,50" Mbit/s),
// ZORVI_PEERS_ARTIFACTS (a directory that receives each run's messages and iperf3 JSON).
#include "tests/peers/capacity_peers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zorvi::peers {
namespace {

constexpr double kGoodputShare = static_cast<double>(kCapacityPayload) / (kCapacityPayload + 42);
constexpr double kTolerance = 0.03;
constexpr int kMaxAttempts = 3;
constexpr int kMaxKbytes = 12500;       // the page's cap ("udpmaxbandwidth"), KB/s
constexpr int64_t kRateCap = 12500000;  // bytes per second: the server's and the page's cap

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

// The page's default test of one direction, with changes that only save time: the search starts
// at 60% of the link's rate, runs once, and pauses 250 ms after a lossy stream.
std::string PageParams(int mbit, const std::string& extra = "") {
  const int start_kbytes = mbit * 1000 / 8 * 6 / 10;
  return "&udppacketsize=" + std::to_string(kCapacityPayload) +
         "&udpinitialbandwidth=" + std::to_string(start_kbytes) +
         "&udpinitialubandwidth=" + std::to_string(start_kbytes) +
         "&udpmaxbandwidth=" + std::to_string(kMaxKbytes) +
         "&udpmaxubandwidth=" + std::to_string(kMaxKbytes) + "&confirmations=1&losswait=250" +
         extra;
}

void SaveArtifacts(const std::string& stem, const CapacityRun& run, const std::string& iperf) {
  const char* dir = std::getenv("ZORVI_PEERS_ARTIFACTS");
  if (dir == nullptr || *dir == '\0') return;
  std::ofstream messages(std::string(dir) + "/" + stem + "-agent.txt");
  for (const std::string& m : run.messages) messages << m << "\n";
  std::ofstream(std::string(dir) + "/" + stem + "-iperf3.json") << iperf;
}

// Where the run's page, audit and report disagree with each other; empty when they agree.
std::vector<std::string> ReportProblems(const CapacityRun& run) {
  std::vector<std::string> p;
  if (!run.measured) p.push_back("no capacity on the page: " + run.result);
  if (!run.notices.empty()) p.push_back("notice: " + run.notices[0]);
  if (run.report_id <= 0 || run.report_id != run.page_report_id) {
    p.push_back("the page got report " + std::to_string(run.page_report_id) + ", the server " +
                "stored " + std::to_string(run.report_id));
  }
  // The direction's fields: its capacity as the page got it, the final stream's packet rate,
  // the page's cap in bits per second.
  const std::string d = run.upload ? "capacity.u" : "capacity.d";
  const int64_t kbps = std::llround(run.mbps * 1000);
  const std::string pps = std::to_string(run.final_attempted / kCapacityPayload);
  for (const auto& [key, want] :
       {std::pair{d + "capacity", std::to_string(kbps * 1000)}, std::pair{d + "packets", pps},
        std::pair{d + "maxbandwidth", std::to_string(int64_t{kMaxKbytes} * 8000)}}) {
    if (FieldOf(run.report, key) != want) {
      p.push_back(key + "=" + FieldOf(run.report, key) + ", expected " + want);
    }
  }
  if (FieldOf(run.result, "pps") != pps ||
      FieldOf(run.result, "fps") != std::to_string(kCapacityPayload)) {
    p.push_back("the page's result " + run.result);
  }
  if (run.cycles.size() < 2) {
    p.push_back("the report holds " + std::to_string(run.cycles.size()) + " cycles");
    return p;
  }
  if (run.cycles.back().attempted != run.final_attempted ||
      run.cycles.back().loss != run.final_loss) {
    p.push_back("the report's last cycle " + std::to_string(run.cycles.back().attempted) +
                " B/s, loss " + std::to_string(run.cycles.back().loss) + "; the audit's final " +
                std::to_string(run.final_attempted) + " B/s, loss " +
                std::to_string(run.final_loss));
  }
  return p;
}

// Packets the cycles lost by their loss figures (each rounded to the hundredth of a per cent of
// its planned packets, so known within half of that), against the shaper's drops.
struct LossCount {
  double lost = 0;
  double rounding = 0;
};
LossCount CyclesLost(const std::vector<Cycle>& cycles) {
  LossCount c;
  for (size_t k = 0; k < cycles.size(); ++k) {
    const auto planned = static_cast<double>(PlannedPackets(cycles[k], k + 1 == cycles.size()));
    c.lost += cycles[k].loss * planned / 10000;
    c.rounding += planned / 20000;
  }
  return c;
}

struct Row {
  int mbit = 0;
  std::string direction;
  double goodput = 0;
  CapacityRun agent;
  IperfRun iperf;
  int attempts = 0;
  bool within = false;
};

// See the head of the file.
bool AttemptMeetsBound(const Row& r) {
  if (!r.agent.measured || r.agent.mbps > r.goodput * (1 + kTolerance)) return false;
  if (r.agent.mbps >= r.goodput * (1 - kTolerance)) return true;
  return r.iperf.ok && r.iperf.mbps < r.goodput * (1 - kTolerance) &&
         r.agent.mbps >= r.iperf.mbps - kTolerance * r.goodput;
}

class ShapedCapacityPeersTest : public CapacityPeersTest {
 protected:
  ShapedCapacityPeersTest() { needs_relay_ = false; }
  Row MeasureDirection(int mbit, bool upload) {
    Row row;
    row.mbit = mbit;
    row.direction = upload ? "upload" : "download";
    row.goodput = mbit * kGoodputShare;
    const Toward data = upload ? Toward::kServer : Toward::kClient;
    path_->Unshape(upload ? Toward::kClient : Toward::kServer);
    std::string error;
    if (!path_->Shape(data, ShapeFor(mbit), &error)) {
      ADD_FAILURE() << "shaping failed: " << error;
      return row;
    }
    for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
      row.attempts = attempt;
      row.agent = Run(upload, PageParams(mbit), &data);
      const double final_mbps = static_cast<double>(row.agent.final_attempted) * 8 / 1e6;
      row.iperf = RunIperf(final_mbps > 0 ? final_mbps : mbit, upload);
      SaveArtifacts("capacity-" + std::to_string(mbit) + "mbit-" + row.direction + "-" +
                        std::to_string(attempt),
                    row.agent, row.iperf.raw);
      const LossCount lost = CyclesLost(row.agent.cycles);
      std::printf(
          "[peers] %3d Mbit/s %-8s attempt %d: goodput %.2f | agent %s (final stream %.2f "
          "Mbit/s, loss %.2f%%; %zu cycles lost %.1f packets, the shaper dropped %lld; "
          "UdpRcvbufErrors +%lld) | %s\n",
          mbit, row.direction.c_str(), attempt, row.goodput,
          row.agent.measured ? Fixed(row.agent.mbps).c_str() : row.agent.result.c_str(), final_mbps,
          row.agent.final_loss / 100.0, row.agent.cycles.size(), lost.lost,
          static_cast<long long>(row.agent.shaper_drops),
          static_cast<long long>(row.agent.rcvbuf_errors), row.iperf.line.c_str());
      std::fflush(stdout);
      row.within = AttemptMeetsBound(row);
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
        "Mbit/s | final loss | cycles | shaper drops | iperf3 received | iperf3 loss | "
        "UdpRcvbufErrors | attempts | within |\n"
        "|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|\n",
        kCapacityPayload, kCapacityPayload, kCapacityPayload + 42, kTolerance * 100);
    for (const Row& r : rows) {
      std::printf(
          "| %d | %s | %.2f | %s | %s | %.2f | %.2f%% | %zu | %lld | %s | %s | %lld | %d | %s |\n",
          r.mbit, r.direction.c_str(), r.goodput,
          r.agent.measured ? Fixed(r.agent.mbps).c_str() : "-",
          r.agent.measured ? (Fixed(100 * r.agent.mbps / r.goodput, 1) + "%").c_str() : "-",
          static_cast<double>(r.agent.final_attempted) * 8 / 1e6, r.agent.final_loss / 100.0,
          r.agent.cycles.size(), static_cast<long long>(r.agent.shaper_drops),
          r.iperf.ok ? Fixed(r.iperf.mbps).c_str() : "-",
          r.iperf.ok ? (Fixed(r.iperf.loss) + "%").c_str() : "-",
          static_cast<long long>(r.agent.rcvbuf_errors), r.attempts, r.within ? "yes" : "NO");
    }
    std::printf("\n");
    std::fflush(stdout);
  }
};

TEST_F(ShapedCapacityPeersTest, CapacityWithinThreePercentOfUdpGoodputAndLossAsTheShaperDropped) {
  if (FindProgram("iperf3").empty()) {
    GTEST_SKIP() << "peers test skipped: iperf3 is not installed (apt-get install iperf3)";
  }
  std::vector<Row> rows;
  for (int mbit : RatesMbit()) {
    rows.push_back(MeasureDirection(mbit, false));
    rows.push_back(MeasureDirection(mbit, true));
  }
  PrintTable(rows);
  for (const Row& r : rows) {
    const std::string what = std::to_string(r.mbit) + " Mbit/s " + r.direction;
    ASSERT_TRUE(r.agent.measured) << what << ": " << ::testing::PrintToString(r.agent.messages);
    EXPECT_TRUE(r.within) << what << ": the agent measured " << r.agent.mbps
                          << " Mbit/s, the goodput is " << r.goodput
                          << ", iperf3: " << r.iperf.line;
    EXPECT_EQ(r.agent.rcvbuf_errors, 0) << what << ": the receiver's socket dropped datagrams";
    const std::vector<std::string> problems = ReportProblems(r.agent);
    EXPECT_TRUE(problems.empty()) << what << ": " << ::testing::PrintToString(problems);
    // Every packet the shaper dropped is one a cycle counted as lost, and the other way round;
    // an ARP or TCP packet the shaper met in a full queue may add one or two.
    const LossCount lost = CyclesLost(r.agent.cycles);
    EXPECT_LE(std::fabs(lost.lost - static_cast<double>(r.agent.shaper_drops)), lost.rounding + 2)
        << what << ": the cycles lost " << lost.lost << " packets, the shaper dropped "
        << r.agent.shaper_drops;
  }
}

// Loss below the link's rate.

constexpr int kLossLinkMbit = 20;
constexpr int kLossAttempts = 2;
constexpr int32_t kStrictLoss = 10;  // 0.10 %: what "noloss=0" gives, and significant loss too
constexpr uint64_t kLossSeed = 7;

LinkRule DataLoss(bool upload, uint16_t port, uint64_t seed) {
  LinkRule r;
  r.toward = upload ? Toward::kServer : Toward::kClient;
  r.protocol = LinkProtocol::kUdp;
  r.port = port;
  r.loss = 0.01;
  r.seed = seed;
  return r;
}

// The rates the rules give, with both thresholds at 0.10 %, for the losses the link dealt each
// stream: lossy streams halve the rate until one is loss-free (N), each loss-free one raises it
// by a fifth (to the cap at most), and a lossy stream after a loss-free one ends the search with
// its rate. Answers what differs from the agent's cycles, or nothing.
std::vector<std::string> RuleProblems(const std::vector<Cycle>& cycles,
                                      const std::vector<StreamOnLink>& link, int64_t start) {
  std::vector<std::string> p;
  int64_t rate = start, no_loss = 0, result = -1;
  const size_t searched = cycles.size() - 1;
  for (size_t k = 0; k < searched && result < 0; ++k) {
    if (cycles[k].attempted != rate) {
      p.push_back("stream " + std::to_string(k + 1) + " ran at " +
                  std::to_string(cycles[k].attempted) + " B/s, the rules say " +
                  std::to_string(rate));
      return p;
    }
    if (link[k].loss <= kStrictLoss) {
      no_loss = std::max(no_loss, rate);
      rate = std::min(rate * 12 / 10, kRateCap);
    } else if (no_loss > 0) {
      result = rate;
      if (k + 1 != searched)
        p.push_back("the search went on after stream " + std::to_string(k + 1));
    } else {
      rate /= 2;
    }
  }
  if (result < 0) {
    p.push_back("the rules had not ended the search after " + std::to_string(searched) +
                " streams");
  } else if (cycles.back().attempted != result) {
    p.push_back("the final stream ran at " + std::to_string(cycles.back().attempted) +
                " B/s, the rules end the search at " + std::to_string(result));
  }
  return p;
}

TEST_F(CapacityPeersTest, OnePercentLossBelowTheLinkRateEndsTheSearchWhereTheRulesPutIt) {
  const int64_t start = kLossLinkMbit * 1000 / 8 * 6 / 10 * 1000;  // bytes per second
  for (bool upload : {false, true}) {
    const char* direction = upload ? "upload" : "download";
    const Toward data = upload ? Toward::kServer : Toward::kClient;
    path_->Unshape(upload ? Toward::kClient : Toward::kServer);
    std::string error;
    ASSERT_TRUE(path_->Shape(data, ShapeFor(kLossLinkMbit), &error)) << error;
    // The capacity test's data packets (type 0x0202 down, 0x0208 up), and iperf3's on the same
    // link (its first datagram, the handshake, spared).
    LinkRule capacity = DataLoss(upload, kCapacityUdpPort, kLossSeed);
    capacity.payload = {0x02, static_cast<uint8_t>(upload ? 0x08 : 0x02)};
    LinkRule iperf = DataLoss(upload, kCapacityIperfPort, kLossSeed + 1);
    iperf.from = 1;
    std::vector<std::string> problems;
    for (int attempt = 1; attempt <= kLossAttempts; ++attempt) {
      ASSERT_TRUE(path_->Impair(ZORVI_DELAY_RELAY_BINARY, {capacity, iperf}, &error)) << error;
      const CapacityRun run =
          Run(upload, PageParams(kLossLinkMbit, "&noloss=0&significantloss=0"), &data);
      const double final_mbps = static_cast<double>(run.final_attempted) * 8 / 1e6;
      const IperfRun anchor = RunIperf(final_mbps > 0 ? final_mbps : 1, upload);
      const std::vector<LinkRecord> records = LinkLog();
      SaveArtifacts(std::string("capacity-loss-") + direction + "-" + std::to_string(attempt), run,
                    anchor.raw);

      problems = ReportProblems(run);
      for (const char* line : {"Significant loss is 0.10%\n", "No loss is 0.10%\n"}) {
        if (run.audit.find(line) == std::string::npos)
          problems.push_back(std::string("no ") + line);
      }
      for (const char* line : {"Bandwidth limit reached", "Buffering or device limit detected",
                               "iteration limit reached"}) {
        if (run.audit.find(line) != std::string::npos) problems.push_back(line);
      }
      std::vector<StreamOnLink> link;
      std::string why;
      std::string losses;
      if (run.cycles.size() >= 2 &&
          !StreamsOnLink(RuleRecords(records, 0), run.cycles, upload, &link, &why)) {
        problems.push_back(why);
      }
      for (size_t k = 0; k < link.size(); ++k) {
        losses += " " + std::to_string(run.cycles[k].attempted / kCapacityPayload) +
                  "pps:" + std::to_string(link[k].lost) + "/" + std::to_string(link[k].packets) +
                  (run.cycles[k].loss == link[k].loss
                       ? ""
                       : "(agent " + Fixed(run.cycles[k].loss / 100.0) + "%)");
        if (run.cycles[k].loss != link[k].loss) {
          problems.push_back(
              "cycle " + std::to_string(k + 1) + " loss " + Fixed(run.cycles[k].loss / 100.0) +
              "%, the link lost " + std::to_string(link[k].lost) + " of " +
              std::to_string(link[k].packets) + " packets (" + Fixed(link[k].loss / 100.0) + "%)");
        }
      }
      if (!link.empty()) {
        for (const std::string& p : RuleProblems(run.cycles, link, start)) problems.push_back(p);
      }
      if (run.shaper_drops != 0) {
        problems.push_back("the shaper dropped " + std::to_string(run.shaper_drops));
      }
      if (run.rcvbuf_errors != 0) {
        problems.push_back("UdpRcvbufErrors +" + std::to_string(run.rcvbuf_errors));
      }
      // What arrived of the final stream, over the span of its arrivals: within 5% (a thread
      // held back ~110 ms at either end of the 4 s stream moves the span by 3%).
      const double expected_mbps = final_mbps * (1 - run.final_loss / 10000.0);
      if (!(std::fabs(run.mbps - expected_mbps) <= 0.05 * expected_mbps)) {
        problems.push_back("capacity " + Fixed(run.mbps, 3) + " Mbit/s, the final stream's rate " +
                           "less its loss " + Fixed(expected_mbps, 3));
      }
      if (!(final_mbps < kLossLinkMbit / 2.0)) {
        problems.push_back("the search ended at " + Fixed(final_mbps) + " Mbit/s, near the link");
      }
      std::printf(
          "[peers] %d Mbit/s link, 1%% loss, %s attempt %d: the search ran%s; final stream %.3f "
          "Mbit/s, loss %.2f%%, capacity %.3f Mbit/s | %s\n",
          kLossLinkMbit, direction, attempt, losses.c_str(), final_mbps, run.final_loss / 100.0,
          run.mbps, anchor.line.c_str());
      std::fflush(stdout);
      if (problems.empty()) break;
      std::printf("[peers] problems: %s\n", ::testing::PrintToString(problems).c_str());
    }
    EXPECT_TRUE(problems.empty()) << direction << ": " << ::testing::PrintToString(problems);
  }
}

}  // namespace
}  // namespace zorvi::peers
