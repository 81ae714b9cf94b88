// The capacity test through links that fail it: one that loses every datagram of the capacity
// service, one that answers every stream later than the agent waits, and one that swaps every
// pair of data packets. Each asks for both directions in one request, with the exchanges' waits
// shortened to 600 ms (the protocol's are 4-8 s) and the streams to 0.5 and 2 s, so that a run ends
// soon after its time-outs: the page must get the failure texts and statuses the protocol
// documents, the report, and no wait beyond the time-outs. The link's log says what it did to every
// datagram it took.
//
// Needs root, iproute2 and /dev/net/tun; skips with the reason otherwise, and in sanitizer
// builds. About 25 s.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/capacity/capacity_context.h"
#include "engine/capacity/capacity_engine.h"
#include "tests/peers/capacity_peers.h"

namespace zorvi::peers {
namespace {

constexpr uint32_t kWaitMs = 600;
constexpr char kResultHeader[] = "%%010100010701020000100";
constexpr char kUnreachable[] = "%%010100040001020000The test server cannot be reached.";
constexpr char kNoData[] = "%%010100050001020000There is no data available for the test.";
// Neither direction measured: the report's packet size is -1 written unsigned.
constexpr char kEmptyReportFields[] = "&capacity.packetsize=4294967295&capacity.qos=0";

engine::CapacityTimings Quick() {
  engine::CapacityTimings t;
  t.receive_slice_ms = 100;
  t.info_wait_ms = kWaitMs;
  t.first_data_wait_ms = kWaitMs;
  t.next_data_wait_ms = 300;
  t.ack_wait_ms = kWaitMs;
  t.result_pause_ms = 100;
  t.result_wait_ms = kWaitMs;
  t.result_resend_pause_ms = 100;
  t.cycle_pause_ms = 100;
  t.pretest_stream_ms = 500;
  t.final_stream_ms = 2000;
  return t;
}

// Both directions from 75 KB/s (62 packets a second of 1200 bytes), one search each.
constexpr char kParams[] =
    "&udppacketsize=1200&udpinitialbandwidth=75&udpinitialubandwidth=75&confirmations=1"
    "&losswait=100";

size_t Count(const std::vector<std::string>& messages, const std::string& message) {
  size_t n = 0;
  for (const std::string& m : messages) n += m == message ? 1 : 0;
  return n;
}

LinkRule ServerAnswer(uint8_t type) {
  LinkRule r;
  r.toward = Toward::kClient;
  r.protocol = LinkProtocol::kUdp;
  r.port = kCapacityUdpPort;
  r.payload = {0x02, type};
  return r;
}

class CapacityBadLinkPeersTest : public CapacityPeersTest {
 protected:
  void SetUp() override {
    CapacityPeersTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    engine::SetDefaultCapacityTimingsForTesting(&timings_);
  }
  void Impair(const std::vector<LinkRule>& rules) {
    std::string error;
    ASSERT_TRUE(path_->Impair(ZORVI_DELAY_RELAY_BINARY, rules, &error)) << error;
  }
  // The report went out and the page got its id.
  void ExpectReport(const CapacityRun& run) {
    EXPECT_GT(run.report_id, 0) << "no capacity report was stored";
    EXPECT_EQ(run.page_report_id, run.report_id);
  }

  const engine::CapacityTimings timings_ = Quick();
};

TEST_F(CapacityBadLinkPeersTest, ALinkThatLosesEverythingCannotReachTheServer) {
  LinkRule all;
  all.protocol = LinkProtocol::kUdp;
  all.port = kCapacityUdpPort;
  all.loss = 1;
  Impair({all});
  const CapacityRun run = RunBoth(kParams, 60000);
  const std::vector<LinkRecord> records = LinkLog();
  std::printf("[peers] capacity, a link that loses everything: %.1f s, %zu datagrams lost\n",
              run.seconds, records.size());
  // Three information requests a direction, each waited for: the time-outs, not a hang.
  EXPECT_LT(run.seconds, 2 * 3 * kWaitMs / 1000.0 + 8);
  ASSERT_FALSE(run.audit.empty()) << ::testing::PrintToString(run.messages);
  EXPECT_EQ(Occurrences(run.audit, "No response. Retrying...\n"), 4u) << run.audit;
  EXPECT_EQ(Occurrences(run.audit, "No response. \n"), 2u);
  EXPECT_EQ(Occurrences(run.audit, "Failed to obtain capacity test server info\n"), 2u);
  // Each direction ends without a result of its own; then the failure, once.
  EXPECT_EQ(Count(run.messages, std::string(kResultHeader) + "&init=01"), 1u);
  EXPECT_EQ(Count(run.messages, kResultHeader), 1u);
  ASSERT_EQ(run.notices.size(), 1u) << ::testing::PrintToString(run.notices);
  EXPECT_EQ(run.notices[0].rfind(kUnreachable, 0), 0u) << run.notices[0];
  ExpectReport(run);
  EXPECT_NE(run.report.find(kEmptyReportFields), std::string::npos) << run.report.substr(0, 300);
  EXPECT_EQ(records.size(), 6u) << "three requests a direction";
  for (const LinkRecord& r : records) {
    EXPECT_EQ(r.fate, LinkFate::kLost);
    EXPECT_EQ(r.toward, Toward::kServer) << "no request reached the server to be answered";
  }
}

TEST_F(CapacityBadLinkPeersTest, ALinkThatAnswersLateLeavesNoDataToMeasure) {
  // Every stream's answers (its data, the begin's acknowledgement, the result pages) come 3.5 s
  // late: after every wait for them, the last page's four included (4 x 600 ms + 3 x 100 ms).
  // The information exchange is spared, so that the streams run.
  std::vector<LinkRule> rules;
  for (uint8_t type : {0x02, 0x07, 0x0A}) {
    LinkRule r = ServerAnswer(type);
    r.delay_us = 3500000;
    rules.push_back(r);
  }
  Impair(rules);
  const CapacityRun run = RunBoth(kParams, 90000);
  const std::vector<LinkRecord> records = LinkLog();
  std::printf("[peers] capacity, a link that answers late: %.1f s, %zu answers held\n", run.seconds,
              records.size());
  // Downstream: a stream whose server sends nothing in time is sent three times and ends with
  // every packet lost; each such stream quarters the rate (halved for the loss, halved again as
  // lossy with no rate known), 62 → 15 → 3 packets a second, until the rate is too low.
  // Upstream: the begin is never acknowledged in time: the stream has no loss figure, and the
  // final stream at the rate the search fell back on has none either.
  EXPECT_LT(run.seconds, (3 + 2) * 3 * kWaitMs / 1000.0 + 8) << "no wait beyond the time-outs";
  ASSERT_FALSE(run.audit.empty()) << ::testing::PrintToString(run.messages);
  const std::string& a = run.audit;
  EXPECT_EQ(Occurrences(a, "Downstream test: no response from server. Retrying...\n"), 6u) << a;
  EXPECT_EQ(Occurrences(a, "Downstream test: no response from server\n\n"), 3u);
  for (const char* begins : {"Begin downstream test: PktsPerSec=62, TotPkts=31, PktSz=1200\n",
                             "Begin downstream test: PktsPerSec=15, TotPkts=8, PktSz=1200\n",
                             "Begin downstream test: PktsPerSec=3, TotPkts=2, PktSz=1200\n"}) {
    EXPECT_EQ(Occurrences(a, begins), 1u) << begins;
  }
  EXPECT_EQ(Occurrences(a, "Packet rate too low - test failed\n"), 1u);
  EXPECT_EQ(Occurrences(a, "SendBeginUpstreamPacket: no response [retries=Giving up]\n"), 2u);
  EXPECT_EQ(Occurrences(a, "Upstream test: no response from server\n\n"), 2u);
  EXPECT_EQ(Occurrences(a, "Speed test failed to complete\n"), 1u);
  EXPECT_EQ(Occurrences(a, "Failed to measure line capacity\n"), 1u);
  EXPECT_EQ(Count(run.messages, std::string(kResultHeader) + "&init=01"), 1u);
  EXPECT_EQ(Count(run.messages, kResultHeader), 1u);
  ASSERT_EQ(run.notices.size(), 1u) << ::testing::PrintToString(run.notices);
  EXPECT_EQ(run.notices[0].rfind(kNoData, 0), 0u) << run.notices[0];
  ExpectReport(run);
  EXPECT_NE(run.report.find(kEmptyReportFields), std::string::npos) << run.report.substr(0, 300);
  ASSERT_FALSE(records.empty());
  for (const LinkRecord& r : records) {
    EXPECT_TRUE(r.fate == LinkFate::kHeld || (r.sent() && r.delay_ns() >= 3500000000))
        << FormatLinkRecord(r);
  }
}

TEST_F(CapacityBadLinkPeersTest, ALinkThatSwapsEveryPairLosesNothingAndTakesEachPageOnce) {
  // From the cap, 125 KB/s (104 packets a second): the first stream reaches the limit, the
  // final one follows; 52 and 208 packets, so that every pair lies within one stream, and the
  // final upstream stream's results come in two pages. The result pages are swapped too, 50 ms
  // apart: the first answer of each page waits for the second, which comes only when the agent,
  // without an answer, asks again; the two answers then arrive one after the other, the later
  // one while the agent waits for the next page. It must pass that copy over and ask for the
  // next page's records, not take the copy for them.
  std::vector<LinkRule> rules;
  for (bool upload : {false, true}) {
    LinkRule r = ServerAnswer(upload ? 0x08 : 0x02);
    r.toward = upload ? Toward::kServer : Toward::kClient;
    r.swap_all = true;
    rules.push_back(r);
  }
  LinkRule pages = ServerAnswer(0x0A);
  pages.swap_all = true;
  pages.gap_us = 50000;
  rules.push_back(pages);
  Impair(rules);
  const CapacityRun run = RunBoth(
      "&udppacketsize=1200&udpinitialbandwidth=125&udpinitialubandwidth=125&udpmaxbandwidth=125"
      "&udpmaxubandwidth=125&confirmations=1&losswait=100",
      60000);
  const std::vector<LinkRecord> records = LinkLog();
  std::printf("[peers] capacity, a link that swaps every pair: %.1f s\n", run.seconds);
  EXPECT_TRUE(run.notices.empty()) << ::testing::PrintToString(run.notices);
  const std::string& a = run.audit;
  EXPECT_EQ(Occurrences(a, "Bandwidth limit reached (1000000bps)\n"), 2u) << a;
  EXPECT_EQ(Occurrences(a, "Results downloaded ok\n"), 2u) << a;
  EXPECT_EQ(Occurrences(a, "SendRequestUpstreamResult: ignoring packet type 020a\n"), 1u)
      << "the copy of page 0 that came while the agent waited for page 1";
  ExpectReport(run);
  for (const char d : {'d', 'u'}) {
    SCOPED_TRACE(d == 'd' ? "downstream" : "upstream");
    EXPECT_NE(FieldOf(run.report, std::string("capacity.") + d + "capacity"), "");
    EXPECT_EQ(FieldOf(run.report, std::string("detail.") + d + "lo"), "0.00,0.00")
        << "an order the link changed is no loss";
    // The final stream's arrival times by packet, every one of them (upstream: both pages);
    // each even packet came after the odd one.
    const std::vector<std::string> times =
        SplitList(FieldOf(run.report, std::string("detail.") + d + "ms"));
    ASSERT_EQ(times.size(), 208u);
    int later = 0;
    for (size_t i = 0; i + 1 < times.size(); i += 2) {
      const long even = std::stol(times[i]), odd = std::stol(times[i + 1]);
      EXPECT_GE(even, odd) << "packet " << i;
      later += even > odd ? 1 : 0;
    }
    EXPECT_GE(later, 52) << "the swap shows in at least half of the pairs";
  }
  for (int rule : {0, 1}) {
    const std::vector<LinkRecord> mine = RuleRecords(records, rule);
    EXPECT_EQ(mine.size(), 52u + 208u);
    int swapped = 0;
    for (const LinkRecord& r : mine) {
      EXPECT_TRUE(r.sent()) << FormatLinkRecord(r);
      swapped += r.swapped ? 1 : 0;
    }
    EXPECT_EQ(swapped, 130) << "every pair";
  }
  // Two answers for the search stream's page, two for each of the final stream's pages.
  const std::vector<LinkRecord> answers = RuleRecords(records, 2);
  EXPECT_EQ(answers.size(), 6u);
}

}  // namespace
}  // namespace zorvi::peers
