// The VoIP test through a link that loses, delays unevenly and reorders packets, with the link's
// own log as the truth.
//
// The routed path of the speed tests, with the impairment relay in the router namespace
// (impaired_link.h: this kernel has no netem). plimsek-server runs in the server namespace and
// the agent with a page client in the client namespace, both in this process: a thread that
// entered a namespace starts each, so that every thread they start is born there. Rules take
// only the voice packets (UDP to the upload port or from the download port, type 0x0003), so the
// session requests, report pages, SIP and HTTP stay clean, and the rule's packet numbers are the
// packets' own. Each direction: 2% seeded loss, 20 ± 8 ms uniform jitter on 10 ms spacing (so
// packets overtake one another), two swapped pairs and two packets held 80 ms more, with
// departures at least 1.5 ms apart (a receiver counting in whole ms then sees every overtaking).
//
// Truth, per direction, from the link's log: which packets were lost (the agent's per-packet
// list must name exactly those), the packets out of order (the fewest whose removal leaves the
// departures in order; exact), the discards beyond 40 ms from the mean delay (exact: the
// late packets lie 80 ms out, all others within 30 ms), and the average jitter from the
// per-packet delays, in the deviation form and, in a second run, the RFC 3550 form (within
// 0.5 ms). The agent's figures come in hundredths from its audit text and as the page shows them.
// irtt, on the same link with the same impairments, is printed beside.
//
// Bad links: one that loses every VoIP and SIP datagram, one that answers every one of them
// 1.5 s late, and one that swaps every pair of voice packets. The first two end in the notices
// of the parts that could not be measured, "&alg=n/a", the error reports and a VoIP report whose
// id the page gets, within the shortened waits; the third gives exactly the link's order.
//
// The exchanges' 5 s wait is shortened (2 s, and 600 ms for the bad links), so that a run ends
// soon after its streams. A VM that holds a thread back for ~100 ms spoils little: the agent and
// the server stamp arrivals in the kernel, the relay runs at real-time priority and logs when
// each packet really left; an attempt that still misses is tried once more.
//
// Needs root, iproute2, /dev/net/tun; irtt (Debian irtt) for its line. Skips with the reason
// otherwise, and in sanitizer builds. About 45 s.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/voip/voip_engine.h"
#include "testing/temp_dir.h"
#include "tests/e2e/agent_fixture.h"
#include "tests/peers/dhcp_segment.h"
#include "tests/peers/link_log.h"
#include "tests/peers/link_rules.h"
#include "tests/peers/peer_process.h"
#include "tests/peers/routed_path.h"
#include "testserver/server.h"

namespace zorvi::peers {
namespace {

using V = std::vector<std::string>;

constexpr char kNamespaceStem[] = "zvoipl";
constexpr uint16_t kHttpPort = 9000;
constexpr uint16_t kDownloadPort = 9004;
constexpr uint16_t kUploadPort = 9005;
constexpr uint16_t kSipPort = 5060;
constexpr uint16_t kIrttPort = 2112;
constexpr int kRate = 100;  // packets a second: 10 ms apart, so ±8 ms lets packets overtake
constexpr int kSeconds = 5;
constexpr int kPackets = kRate * kSeconds;
constexpr int kDiscardMs = 40;
constexpr int64_t kLateExtraUs = 80000;
constexpr double kJitterToleranceMs = 0.5;
constexpr int kAttempts = 2;

constexpr char kResultHeader[] = "%%010100010701020000100";
constexpr char kAuditHeader[] = "%%010100015001020000&ad=";
constexpr char kNotice[] = "%%010100040001020000";
constexpr char kReportIdLead[] = "%%020100012001020000&repid=";
constexpr char kSipNotice[] =
    "%%010100040001020000Some SIP results could not be retrieved. This could be due to a timeout "
    "or a port being blocked.";
constexpr char kUpstreamNotice[] =
    "%%010100040001020000Some upstream results could not be retrieved. This indicates that the "
    "port required for testing is blocked.";
constexpr char kDownstreamNotice[] =
    "%%010100040001020000Some downstream results could not be retrieved. This indicates that the "
    "port required for testing is blocked.";

bool StartsWith(const std::string& s, const std::string& p) {
  return s.rfind(p, 0) == 0;
}

std::string After(const V& messages, const std::string& header) {
  for (const std::string& m : messages) {
    if (StartsWith(m, header)) return m.substr(header.size());
  }
  return "";
}

// The value of key in a result text, or "" when absent.
std::string Field(const std::string& text, const std::string& key) {
  const size_t at = text.find("&" + key + "=");
  if (at == std::string::npos) return "";
  const size_t from = at + key.size() + 2;
  return text.substr(from, text.find('&', from) - from);
}

V Split(const std::string& list) {
  V items;
  std::stringstream in(list);
  std::string item;
  while (std::getline(in, item, ',')) items.push_back(item);
  return items;
}

std::string Fixed(double v, int decimals) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.*f", decimals, v);
  return text;
}

// "Packet Order = 98.40%" of the title's block of the audit, in hundredths; -1 when absent.
int32_t AuditHundredths(const std::string& audit, const std::string& title, const char* label) {
  const size_t block = audit.find("\n" + title + ":");
  if (block == std::string::npos) return -1;
  const size_t at = audit.find(label, block);
  if (at == std::string::npos) return -1;
  int whole = 0, part = 0;
  if (std::sscanf(audit.c_str() + at + std::strlen(label), "%d.%d", &whole, &part) != 2) return -1;
  return whole * 100 + part;
}

// What the link did to one direction's voice packets.
struct Truth {
  std::string problem;
  std::vector<bool> lost;  // by packet number
  std::vector<double> delay_ms;
  int lost_count = 0;
  int out_of_order = 0;
  int discards = 0;
  int swapped = 0;
  double deviation_ms = 0;
  double rfc_ms = 0;
  int32_t Hundredths(int count) const { return count * 10000 / kPackets; }
};

// The fewest received packets whose removal leaves the rest in order of departure, as the
// agent counts them (a swapped pair: one; a packet overtaken by five others: one).
int OutOfOrder(const std::vector<int64_t>& departures) {
  std::vector<int64_t> tails;
  for (int64_t t : departures) {
    const auto at = std::upper_bound(tails.begin(), tails.end(), t);
    if (at == tails.end()) {
      tails.push_back(t);
    } else {
      *at = t;
    }
  }
  return static_cast<int>(departures.size() - tails.size());
}

Truth TruthOf(const std::vector<LinkRecord>& records, int rule, int packets) {
  Truth t;
  const std::vector<LinkRecord> mine = RuleRecords(records, rule);
  if (static_cast<int>(mine.size()) != packets) {
    t.problem = "the link numbered " + std::to_string(mine.size()) + " voice packets of rule " +
                std::to_string(rule) + ", not " + std::to_string(packets);
    return t;
  }
  t.lost.assign(static_cast<size_t>(packets), false);
  t.delay_ms.assign(static_cast<size_t>(packets), 0);
  std::vector<int64_t> departures;
  std::vector<double> delays;
  for (const LinkRecord& r : mine) {
    if (r.fate == LinkFate::kLost) {
      t.lost[r.number] = true;
      ++t.lost_count;
      continue;
    }
    if (!r.sent()) {
      t.problem = "packet " + std::to_string(r.number) + " neither left nor was lost";
      return t;
    }
    t.swapped += r.swapped ? 1 : 0;
    t.delay_ms[r.number] = static_cast<double>(r.delay_ns()) / 1e6;
    departures.push_back(r.out_ns);
    delays.push_back(t.delay_ms[r.number]);
  }
  t.out_of_order = OutOfOrder(departures);
  double mean = 0;
  for (double d : delays) mean += d / static_cast<double>(delays.size());
  double j = 0, j_sum = 0, previous = delays.empty() ? 0 : delays[0];
  for (double d : delays) {
    t.deviation_ms += std::fabs(d - mean) / static_cast<double>(delays.size());
    t.discards += std::fabs(d - mean) > kDiscardMs ? 1 : 0;
    j += (std::fabs(d - previous) - j) / 16;
    previous = d;
    j_sum += j;
  }
  t.rfc_ms = delays.empty() ? 0 : j_sum / static_cast<double>(delays.size());
  return t;
}

// What the agent said about one direction.
struct Figures {
  int32_t order = -1, loss = -1, discards = -1;  // hundredths, from the audit
  double jitter_ms = -1;
  std::string page_order, page_loss, page_discards;
  std::vector<int> lost;        // packet numbers the page's loss list marks "-"
  std::vector<double> samples;  // the page's per-packet jitter, ms
};

Figures FiguresOf(const std::string& results, const std::string& audit, bool up) {
  Figures f;
  const std::string title = up ? "Upstream" : "Downstream";
  f.order = AuditHundredths(audit, title, "Packet Order = ");
  f.loss = AuditHundredths(audit, title, "Packet Loss  = ");
  f.discards = AuditHundredths(audit, title, "Discards     = ");
  const std::string jitter = Field(results, up ? "upavgjit" : "dwavgjit");
  f.jitter_ms = jitter.empty() ? -1 : std::stod(jitter);
  f.page_order = Field(results, up ? "uporder" : "dworder");
  f.page_loss = Field(results, up ? "uploss" : "dwloss");
  f.page_discards = Field(results, up ? "updisc" : "dwdisc");
  const V flags = Split(Field(results, up ? "vlu" : "vld"));
  for (size_t i = 0; i < flags.size(); ++i) {
    if (flags[i] == "-") f.lost.push_back(static_cast<int>(i));
  }
  for (const std::string& s : Split(Field(results, up ? "jdu" : "jdd"))) {
    f.samples.push_back(s == "-" || s == "?" ? NAN : std::stod(s));
  }
  return f;
}

std::vector<int> LostNumbers(const Truth& t) {
  std::vector<int> out;
  for (size_t i = 0; i < t.lost.size(); ++i) {
    if (t.lost[i]) out.push_back(static_cast<int>(i));
  }
  return out;
}

// Where the agent and the link disagree; empty when they agree.
std::vector<std::string> Compare(const Truth& t, const Figures& f, bool rfc, const char* name) {
  std::vector<std::string> problems;
  const auto miss = [&](const std::string& what) { problems.push_back(std::string(name) + what); };
  if (!t.problem.empty()) {
    miss(": " + t.problem);
    return problems;
  }
  if (f.lost != LostNumbers(t)) {
    miss(": lost " + ::testing::PrintToString(f.lost) + ", the link lost " +
         ::testing::PrintToString(LostNumbers(t)));
  }
  if (f.loss != t.Hundredths(t.lost_count)) {
    miss(" loss " + std::to_string(f.loss) + " (1/100 %), link " +
         std::to_string(t.Hundredths(t.lost_count)));
  }
  const int32_t order = t.Hundredths(kPackets - t.out_of_order);
  if (f.order != order) {
    miss(" order " + std::to_string(f.order) + ", link " + std::to_string(order) + " (" +
         std::to_string(t.out_of_order) + " out of order)");
  }
  if (f.discards != t.Hundredths(t.discards)) {
    miss(" discards " + std::to_string(f.discards) + ", link " +
         std::to_string(t.Hundredths(t.discards)));
  }
  // The page shows the same figures, in its own precision.
  if (f.page_order != Fixed(f.order / 100.0, 1) || f.page_loss != Fixed(f.loss / 100.0, 1) ||
      f.page_discards != Fixed(f.discards / 100.0, 1)) {
    miss(" page fields " + f.page_order + "/" + f.page_loss + "/" + f.page_discards);
  }
  const double expected = rfc ? t.rfc_ms : t.deviation_ms;
  if (!(std::fabs(f.jitter_ms - expected) <= kJitterToleranceMs)) {
    miss(std::string(rfc ? " RFC 3550" : " deviation") + " jitter " + Fixed(f.jitter_ms, 2) +
         " ms, link " + Fixed(expected, 2));
  }
  return problems;
}

// The largest difference between the agent's per-packet jitter and the link's delay less its
// mean, in ms: how closely the agent saw each packet (for the printout).
double WorstSampleMs(const Truth& t, const Figures& f) {
  if (!t.problem.empty() || f.samples.size() != t.delay_ms.size()) return NAN;
  double mean = 0;
  int n = 0;
  for (size_t i = 0; i < t.delay_ms.size(); ++i) {
    if (!t.lost[i]) {
      mean += t.delay_ms[i];
      ++n;
    }
  }
  mean /= n;
  double worst = 0;
  for (size_t i = 0; i < t.delay_ms.size(); ++i) {
    if (!t.lost[i]) worst = std::max(worst, std::fabs(f.samples[i] - (t.delay_ms[i] - mean)));
  }
  return worst;
}

// The first `count` numbers from `from` on whose packets, and those beside them, the plan
// neither loses nor has taken already: swapped pairs and late packets that every run shows.
std::vector<uint64_t> CleanNumbers(const LinkRule& rule, uint64_t from, size_t count,
                                   const std::vector<uint64_t>& taken) {
  std::vector<uint64_t> out;
  for (uint64_t n = from; out.size() < count; ++n) {
    const auto near = [&](uint64_t m) {
      return std::find(taken.begin(), taken.end(), m) != taken.end() ||
             std::find(out.begin(), out.end(), m) != out.end();
    };
    if (PlanPacket(rule, n).lost || PlanPacket(rule, n + 1).lost || near(n) || near(n + 1) ||
        (n > 0 && near(n - 1))) {
      continue;
    }
    out.push_back(n);
  }
  return out;
}

// The voice packets of one direction, impaired as the head of the file says.
LinkRule VoiceRule(Toward toward, uint64_t seed, uint64_t first) {
  LinkRule r;
  r.toward = toward;
  r.protocol = LinkProtocol::kUdp;
  r.port = toward == Toward::kServer ? kUploadPort : kDownloadPort;
  r.payload = {0x00, 0x03};
  r.loss = 0.02;
  r.seed = seed;
  r.delay_us = 20000;
  r.jitter = LinkJitter::kUniform;
  r.jitter_us = 8000;
  r.gap_us = 1500;
  // Spread over the stream: a pair, a late packet, a pair, a late packet.
  for (uint64_t at : {first, first + 100, first + 200, first + 300}) {
    std::vector<uint64_t> taken = r.swap;
    taken.insert(taken.end(), r.late.begin(), r.late.end());
    const uint64_t n = CleanNumbers(r, at, 1, taken)[0];
    ((at - first) % 200 == 0 ? r.swap : r.late).push_back(n);
  }
  r.late_extra_us = kLateExtraUs;
  return r;
}

struct AgentRun {
  V messages;
  std::string results;
  std::string audit;
  V notices;
  double seconds = 0;
};

class VoipLinkPeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef ZORVI_PEERS_SANITIZED
    GTEST_SKIP() << "the VoIP link peers test runs in the default build";
#endif
    static int test_number = 0;
    prefix_ = kNamespaceStem + std::to_string(getpid()) + "-" + std::to_string(++test_number) + "-";
    if (const std::string why = PathUnavailableReason(prefix_ + "probe"); !why.empty()) {
      GTEST_SKIP() << "peers test skipped: " << why;
    }
    if (access("/dev/net/tun", R_OK | W_OK) != 0) {
      GTEST_SKIP() << "peers test skipped: /dev/net/tun is not available for the relay";
    }
    ASSERT_EQ(access(ZORVI_DELAY_RELAY_BINARY, X_OK), 0) << "the relay was not built";
    RemoveStaleNamespaces(kNamespaceStem);
    path_ = std::make_unique<RoutedPath>(prefix_);
    std::string error;
    ASSERT_TRUE(path_->Build(&error)) << error;

    testserver::ServerSettings s;
    s.address = kServerAddress;
    s.port = kHttpPort;
    s.quiet = true;
    s.voip.download_listen = kDownloadPort;
    s.voip.upload_listen = kUploadPort;
    s.voip.sip_listen = kSipPort;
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

  void TearDown() override {
    engine::SetVoipTimeoutMsForTesting(0);
    agent_.reset();
    if (server_) server_->Stop();
    server_.reset();
    in_client_.Leave();
    if (path_) path_->Remove();
  }

  void Impair(const std::vector<LinkRule>& rules) {
    std::string error;
    ASSERT_TRUE(path_->Impair(ZORVI_DELAY_RELAY_BINARY, rules, &error)) << error;
  }

  // Stops the relay, so that its log is whole.
  std::vector<LinkRecord> LinkLog() {
    path_->RemoveDelay();
    std::vector<LinkRecord> records;
    std::string error;
    EXPECT_TRUE(path_->ReadLinkLog(&records, &error)) << error;
    return records;
  }

  AgentRun Run(const std::string& params) {
    AgentRun run;
    const auto start = std::chrono::steady_clock::now();
    page_.SendRequest(12, 0,
                      std::string("testtype=voip&testto=") + kServerAddress + ":" +
                          std::to_string(kHttpPort) + params);
    run.messages = page_.Until(
        [](const std::string& m) {
          return StartsWith(m, "%%0201000120") || StartsWith(m, "%%0301000120");
        },
        60000);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.results = After(run.messages, kResultHeader);
    run.audit = After(run.messages, kAuditHeader);
    for (const std::string& m : run.messages) {
      if (StartsWith(m, kNotice)) run.notices.push_back(m);
    }
    return run;
  }

  // The VoIP report the server stored last, or none.
  std::optional<testserver::StoredReport> LastVoipReport() const {
    std::optional<testserver::StoredReport> found;
    for (const auto& r : server_->store().Reports()) {
      if (r.plugin == "voip") found = r;
    }
    return found;
  }

  int ErrorReports() const {
    int n = 0;
    for (const auto& r : server_->store().Reports()) n += r.plugin == "error";
    return n;
  }

  testing::TempDir dir_;
  std::string prefix_;
  std::unique_ptr<RoutedPath> path_;
  std::unique_ptr<testserver::Server> server_;
  ThreadInNamespace in_client_;
  std::unique_ptr<e2e::RunningAgent> agent_;
  e2e::PageConnection page_;
};

// irtt through the same impairments (its own port; its first packet each way, the handshake,
// spared), for the printout beside the agent's figures.
std::string IrttLine(RoutedPath* path, const testing::TempDir& dir) {
  if (FindProgram("irtt").empty()) return "irtt: not installed (apt-get install irtt)";
  LinkRule up = VoiceRule(Toward::kServer, 21, 100);
  LinkRule down = VoiceRule(Toward::kClient, 22, 100);
  for (LinkRule* r : {&up, &down}) {
    r->port = kIrttPort;
    r->payload.clear();
    r->swap.clear();
    r->late.clear();
    r->from = 1;
  }
  std::string error;
  if (!path->Impair(ZORVI_DELAY_RELAY_BINARY, {up, down}, &error)) return "irtt: " + error;
  BackgroundProcess server;
  if (!server.Start(InNamespace(path->server_ns(),
                                {"irtt", "server", "-b",
                                 std::string(kServerAddress) + ":" + std::to_string(kIrttPort)}),
                    dir.File("irtt-server.out"), dir.File("irtt-server.err"), {}, &error)) {
    return "irtt: " + error;
  }
  for (int i = 0; i < 100; ++i) {
    const CommandResult ss = RunCommand(
        {"ss", "-N", path->server_ns(), "-Hlun", "sport = :" + std::to_string(kIrttPort)}, 5000);
    if (ss.out.find(std::to_string(kIrttPort)) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string json_path = dir.File("irtt.json");
  const CommandResult client = RunCommand(
      InNamespace(path->client_ns(),
                  {"irtt", "client", "-i", "10ms", "-d", "3s", "-q", "--wait=500ms", "-o",
                   json_path, std::string(kServerAddress) + ":" + std::to_string(kIrttPort)}),
      30000);
  server.Stop(SIGTERM, 5000);
  path->RemoveDelay();
  std::vector<LinkRecord> records;
  path->ReadLinkLog(&records, &error);
  int lost[2] = {0, 0};
  for (const LinkRecord& r : records) lost[r.rule] += r.fate == LinkFate::kLost ? 1 : 0;
  const nlohmann::json j = nlohmann::json::parse(testing::ReadFileBytes(json_path), nullptr, false);
  if (client.exit_code != 0 || !j.is_object() || !j.contains("stats")) {
    return "irtt: exit " + std::to_string(client.exit_code) + " " + client.err;
  }
  const nlohmann::json& s = j["stats"];
  const auto ms = [&](const char* key) {
    return s.contains(key) && s[key].contains("mean") ? Fixed(s[key]["mean"].get<double>() / 1e6, 2)
                                                      : std::string("-");
  };
  std::ostringstream out;
  out << "irtt 10 ms for 3 s on the same link: loss up "
      << Fixed(s.value("upstream_loss_percent", -1.0), 2) << "% down "
      << Fixed(s.value("downstream_loss_percent", -1.0), 2) << "% (the link lost " << lost[0]
      << " up, " << lost[1] << " down), IPDV send " << ms("ipdv_send") << " ms, receive "
      << ms("ipdv_receive") << " ms, send delay " << ms("send_delay") << " ms, late packets "
      << s.value("late_packets", -1);
  return out.str();
}

TEST_F(VoipLinkPeersTest, LossOrderDiscardsAndJitterAsTheLinkMadeThem) {
  engine::SetVoipTimeoutMsForTesting(2000);
  const LinkRule up = VoiceRule(Toward::kServer, 7, 60);
  const LinkRule down = VoiceRule(Toward::kClient, 8, 110);
  std::printf("[peers] voip link: up %s\n[peers] voip link: down %s\n", FormatLinkRule(up).c_str(),
              FormatLinkRule(down).c_str());
  std::vector<std::string> table;
  for (bool rfc : {false, true}) {
    std::vector<std::string> problems;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
      Impair({up, down});
      const AgentRun run =
          Run("&simulationseconds=" + std::to_string(kSeconds) + "&packetspersecond=" +
              std::to_string(kRate) + "&discardms=" + std::to_string(kDiscardMs) +
              "&rttnumtests=2&siptests=RIBF&siptype=udp" + (rfc ? "&r3=yes" : "&r3=no"));
      const std::vector<LinkRecord> records = LinkLog();
      ASSERT_FALSE(run.results.empty()) << ::testing::PrintToString(run.messages);
      problems.clear();
      if (!run.notices.empty()) problems.push_back("notices: " + run.notices[0]);
      for (const char* key : {"reg", "inv", "bye"}) {
        if (Field(run.results, key).empty()) problems.push_back(std::string("no &") + key);
      }
      if (Field(run.results, "alg") != "N") problems.push_back("alg " + Field(run.results, "alg"));
      const Truth truth_up = TruthOf(records, 0, kPackets);
      const Truth truth_down = TruthOf(records, 1, kPackets);
      const Figures f_up = FiguresOf(run.results, run.audit, true);
      const Figures f_down = FiguresOf(run.results, run.audit, false);
      for (const std::string& p : Compare(truth_up, f_up, rfc, "upstream")) problems.push_back(p);
      for (const std::string& p : Compare(truth_down, f_down, rfc, "downstream")) {
        problems.push_back(p);
      }
      for (const auto& [name, t, f] :
           {std::tuple("up", &truth_up, &f_up), std::tuple("down", &truth_down, &f_down)}) {
        char row[320];
        std::snprintf(
            row, sizeof(row),
            "%-9s %-4s lost %3d/%3d  out of order %3d/%3d (swapped %d)  discards %2d/%2d  "
            "avg jitter %6.2f / link %6.2f ms  worst packet %.2f ms  attempt %d",
            rfc ? "rfc3550" : "deviation", name, static_cast<int>(f->lost.size()), t->lost_count,
            f->order < 0 ? -1 : (10000 - f->order) * kPackets / 10000, t->out_of_order, t->swapped,
            f->discards < 0 ? -1 : f->discards * kPackets / 10000, t->discards, f->jitter_ms,
            rfc ? t->rfc_ms : t->deviation_ms, WorstSampleMs(*t, *f), attempt);
        table.push_back(row);
      }
      if (problems.empty()) break;
      std::printf("[peers] voip link attempt %d (%s): %s\n", attempt, rfc ? "rfc3550" : "deviation",
                  ::testing::PrintToString(problems).c_str());
    }
    EXPECT_TRUE(problems.empty()) << (rfc ? "RFC 3550: " : "deviation: ")
                                  << ::testing::PrintToString(problems);
  }
  const std::optional<testserver::StoredReport> report = LastVoipReport();
  ASSERT_TRUE(report);
  EXPECT_NE(report->body.find("&voip.sipalgfw=N&"), std::string::npos);
  table.push_back(IrttLine(path_.get(), dir_));
  for (const std::string& row : table) std::printf("[peers] voip link: %s\n", row.c_str());
}

// Every VoIP and SIP datagram of both directions, whatever it carries.
std::vector<LinkRule> AllVoipDatagrams(const LinkRule& how) {
  std::vector<LinkRule> rules;
  for (uint16_t port : {kUploadPort, kDownloadPort, kSipPort}) {
    LinkRule r = how;
    r.protocol = LinkProtocol::kUdp;
    r.port = port;
    rules.push_back(r);
  }
  return rules;
}

struct BadLink {
  const char* name;
  LinkRule how;
};

void PrintTo(const BadLink& link, std::ostream* out) {
  *out << link.name;
}

class VoipBadLinkPeersTest : public VoipLinkPeersTest,
                             public ::testing::WithParamInterface<BadLink> {};

TEST_P(VoipBadLinkPeersTest, TheNoticesTheReportAndNoHang) {
  constexpr uint32_t kWaitMs = 600;
  engine::SetVoipTimeoutMsForTesting(kWaitMs);
  Impair(AllVoipDatagrams(GetParam().how));
  const AgentRun run = Run("&simulationseconds=1&rttnumtests=1&siptests=RIBF&siptype=udp");
  const std::vector<LinkRecord> records = LinkLog();
  std::printf("[peers] voip bad link %s: %.1f s, %zu datagrams on the link\n", GetParam().name,
              run.seconds, records.size());
  // Three SIP transactions and three session requests each way, every one waited for: the
  // time-outs, not a hang.
  EXPECT_LT(run.seconds, 6 * kWaitMs / 1000.0 + 8) << "no wait beyond the time-outs";
  ASSERT_FALSE(run.results.empty()) << ::testing::PrintToString(run.messages);
  EXPECT_EQ(run.notices, (V{kSipNotice, kUpstreamNotice, kDownstreamNotice}));
  for (const char* key : {"reg", "inv", "bye", "uporder", "dworder", "upavgjit", "dwavgjit"}) {
    EXPECT_EQ(Field(run.results, key), "") << key;
  }
  EXPECT_FALSE(Field(run.results, "rttmin").empty()) << "the RTT over TCP was measured";
  EXPECT_EQ(Field(run.results, "alg"), "n/a") << "no echo came back: nothing was checked";
  EXPECT_EQ(ErrorReports(), 2) << "one for each stream that could not start";
  const std::optional<testserver::StoredReport> report = LastVoipReport();
  ASSERT_TRUE(report);
  EXPECT_NE(report->body.find("&voip.sipalgfw=Err&"), std::string::npos);
  EXPECT_EQ(run.messages.back(), kReportIdLead + std::to_string(report->id));
  int sent = 0;
  for (const LinkRecord& r : records) sent += r.sent() && r.delay_ns() < 1000000000;
  EXPECT_EQ(sent, 0) << "nothing crossed the link in time";
  EXPECT_GE(records.size(), 3u + 3u + 3u) << "SIP requests and both session requests, all tried";
}

LinkRule LoseAll() {
  LinkRule r;
  r.loss = 1;
  return r;
}

LinkRule AnswerLate() {
  LinkRule r;
  r.delay_us = 1500000;
  return r;
}

INSTANTIATE_TEST_SUITE_P(Links, VoipBadLinkPeersTest,
                         ::testing::Values(BadLink{"LosesEverything", LoseAll()},
                                           BadLink{"AnswersLate", AnswerLate()}),
                         [](const ::testing::TestParamInfo<BadLink>& param_info) {
                           return std::string(param_info.param.name);
                         });

TEST_F(VoipLinkPeersTest, ALinkThatSwapsEveryPairGivesItsOrderExactly) {
  engine::SetVoipTimeoutMsForTesting(1000);
  std::vector<LinkRule> rules;
  for (Toward toward : {Toward::kServer, Toward::kClient}) {
    LinkRule r;
    r.toward = toward;
    r.protocol = LinkProtocol::kUdp;
    r.port = toward == Toward::kServer ? kUploadPort : kDownloadPort;
    r.payload = {0x00, 0x03};
    r.swap_all = true;
    r.gap_us = 1500;
    rules.push_back(r);
  }
  Impair(rules);
  const AgentRun run = Run("&simulationseconds=1&packetspersecond=100&rttnumtests=1");
  const std::vector<LinkRecord> records = LinkLog();
  ASSERT_FALSE(run.results.empty()) << ::testing::PrintToString(run.messages);
  EXPECT_TRUE(run.notices.size() == 1 && run.notices[0] == kSipNotice)
      << ::testing::PrintToString(run.notices);  // no SIP method was asked for
  for (int rule : {0, 1}) {
    const Truth t = TruthOf(records, rule, 100);
    ASSERT_TRUE(t.problem.empty()) << t.problem;
    EXPECT_EQ(t.out_of_order, 50) << "every pair swapped";
    EXPECT_EQ(t.lost_count, 0);
    const bool up = rule == 0;
    const std::string title = up ? "Upstream" : "Downstream";
    EXPECT_EQ(AuditHundredths(run.audit, title, "Packet Order = "), 5000) << title;
    EXPECT_EQ(AuditHundredths(run.audit, title, "Packet Loss  = "), 0) << title;
    EXPECT_EQ(Field(run.results, up ? "uporder" : "dworder"), "50.0");
  }
  ASSERT_TRUE(LastVoipReport());
  EXPECT_EQ(run.messages.back(), kReportIdLead + std::to_string(LastVoipReport()->id));
}

}  // namespace
}  // namespace zorvi::peers
