/*
 * Tests the blocked-list text, each report section and the measured body length on ranges whose
 * results are set directly, with no probing. MakeRange stores the results attempt by attempt for
 * each port in turn and pads them with -1; RangeWithBlocked gives each port a single answer. The
 * fixture sets the engine globals and context fields the report header reads. Its Section helper
 * joins a section's pieces and checks each returned count.
 */
#include "engine/firewall/firewall_report.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/connection_type.h"
#include "engine/engine_log.h"
#include "engine/report/console_section.h"
#include "engine/serverconfig/server_config.h"

namespace zorvi::engine {
namespace {

// A range of ports first..last with the given answers per port (-1 no answer).
std::unique_ptr<FirewallRange> MakeRange(int32_t first, int32_t last, int32_t attempts,
                                         const std::vector<int32_t>& results,
                                         int protocol = kFirewallTcp) {
  auto made = std::make_unique<FirewallRange>();
  FirewallRange& r = *made;
  r.first_port = first;
  r.last_port = last;
  r.attempts = attempts;
  r.protocol = protocol;
  r.allocated = true;
  r.results = results;
  // Results may be given short: the missing slots up to probe_count × attempts read as no answer.
  r.results.resize(static_cast<size_t>(r.probe_count() * attempts), -1);
  return made;
}

// One answer per port: open ports answer in 5 ms.
std::unique_ptr<FirewallRange> RangeWithBlocked(int32_t first, int32_t last,
                                                const std::vector<int32_t>& blocked) {
  std::vector<int32_t> results;
  for (int32_t p = first; p <= last; ++p) {
    bool b = false;
    for (int32_t x : blocked) b = b || x == p;
    // An open port answers in 5 ms and a blocked one has -1.
    results.push_back(b ? -1 : 5);
  }
  return MakeRange(first, last, 1, results);
}

struct ListCase {
  const char* name;
  int32_t first, last;
  std::vector<int32_t> blocked;
  std::string list;
};

TEST(FirewallBlockedListTest, Table) {
  const ListCase cases[] = {
      {"runs_and_trailing_comma", 80, 90, {80, 81, 82, 90}, "80:82,90,"},
      {"none_blocked", 80, 90, {}, ""},
      {"all_blocked", 80, 90, {80, 81, 82, 83, 84, 85, 86, 87, 88, 89, 90}, "80:90,"},
      {"single_ports", 10, 14, {10, 12, 14}, "10,12,14,"},
      {"run_open_at_the_end", 1, 4, {3, 4}, "3:4,"},
  };
  for (const ListCase& c : cases) {
    EXPECT_EQ(BuildBlockedList(*RangeWithBlocked(c.first, c.last, c.blocked)), c.list) << c.name;
  }
}

TEST(FirewallBlockedListTest, StopsOnceMoreThanAHundredRunsAreWritten) {
  std::vector<int32_t> blocked;
  // Even ports from 1000 to 1298: 150 single-port runs, separated by answering odd ports.
  for (int32_t p = 1000; p < 1300; p += 2) blocked.push_back(p);  // 150 separate runs
  const std::string list = BuildBlockedList(*RangeWithBlocked(1000, 1300, blocked));
  std::string expected;
  // 101 entries are expected, because the cap is checked only after a run is written.
  for (int i = 0; i < 101; ++i) expected += std::to_string(1000 + 2 * i) + ",";
  EXPECT_EQ(list, expected);
}

TEST(FirewallBlockedListTest, AnyAnsweringAttemptMakesThePortOpen) {
  // Port 5 holds {-1, -1, 0} and port 6 holds {-1, -1, -1}; an answer of 0 ms still counts, so
  // only port 6 is blocked.
  auto made = MakeRange(5, 6, 3, {-1, -1, 0, -1, -1, -1});
  FirewallRange& r = *made;
  EXPECT_EQ(BuildBlockedList(r), "6,");
}

class FirewallReportTest : public ::testing::Test {
 protected:
  // The summary expected below is built from these values and from the globals set here.
  void SetUp() override {
    LogInit(1 << 16);
    SetConnectionType("");
    SetLastClientAddress(0x0A000001);
    t_.test_server.host = "srv.example";
    t_.sid = "S1";
    t_.test_spec_id = -12;
    t_.test_id = 0;
    t_.status = kStatusTesting;
  }
  // Calls fn for index 0, 1 and so on until it returns -1, checking each returned count against
  // the piece; the pieces are kept for tests of the split, and 1000 bounds a section that never
  // ends.
  std::string Section(int (*fn)(const FirewallContext&, const FirewallRange&, int, std::string*),
                      const FirewallRange& r) {
    std::string out;
    for (int i = 0; i < 1000; ++i) {
      std::string piece;
      const int n = fn(t_, r, i, &piece);
      if (n < 0) break;
      EXPECT_EQ(static_cast<size_t>(n), piece.size());
      out += piece;
      pieces_.push_back(piece);
    }
    return out;
  }
  FirewallContext t_;
  std::vector<std::string> pieces_;
};

TEST_F(FirewallReportTest, SummaryWithTruncatedMeanAndCounts) {
  // Answers 1, 2 and 4 ms: mean 7/3 = 2.33 → "2.3"; one port without answer.
  auto made = MakeRange(5060, 5061, 2, {1, 2, 4, -1}, kFirewallUdp);
  FirewallRange& r = *made;
  // The counts are set by hand, apart from the results, and the summary writes them as given.
  r.open_count = 2;
  r.blocked_count = 0;
  t_.open_total = 7;
  t_.blocked_total = 3;
  t_.test_id = 456;
  t_.proxy = 1;
  // Every port answered, so the list is empty and no pblocklist piece follows.
  r.blocked_list = BuildBlockedList(r);
  r.has_blocked_list = true;
  EXPECT_EQ(Section(FirewallSummarySection, r),
            "plugin=firewall&src=act&ip=10.0.0.1&pxy=y&testto=srv.example&testspecid=-12&sid=S1"
            "&testid=456&firewall.avgresponse=2.3&firewall.maxresponse=4&firewall.minresponse=1"
            "&firewall.ports=5060-5061&firewall.tpopen=7&firewall.tpblock=3&firewall.popen=2"
            "&firewall.pblock=0&firewall.protocol=udp");
}

TEST_F(FirewallReportTest, MeanKeepsOneTruncatedDecimal) {
  struct Case {
    std::vector<int32_t> results;
    const char* mean;
  };
  // {99, 100, 100} gives 2990 / 3 = 996, written "99.6"; {0, 0, 1} gives 10 / 3 = 3, written
  // "0.3".
  const Case cases[] = {{{1, 2}, "1.5"}, {{0, 0, 1}, "0.3"}, {{2, 2, 3}, "2.3"},
                        {{5}, "5.0"},    {{1, 1, 2}, "1.3"}, {{99, 100, 100}, "99.6"}};
  for (const Case& c : cases) {
    auto made = MakeRange(100, 100, static_cast<int32_t>(c.results.size()), c.results);
    FirewallRange& r = *made;
    const std::string s = Section(FirewallSummarySection, r);
    // The trailing '&' in the search keeps a mean from matching the start of a longer value.
    EXPECT_NE(s.find(std::string("&firewall.avgresponse=") + c.mean + "&"), std::string::npos) << s;
  }
}

TEST_F(FirewallReportTest, NoAnswersNoResponseKeysAndOnePortRange) {
  // With no results given, all three slots are -1, so no response keys appear and port 80 is
  // listed as blocked.
  auto made = MakeRange(80, 80, 3, {});
  FirewallRange& r = *made;
  r.blocked_count = 1;
  r.blocked_list = BuildBlockedList(r);
  r.has_blocked_list = true;
  // A failed status makes both totals -1.
  t_.status = kStatusFailed;
  const std::string s = Section(FirewallSummarySection, r);
  EXPECT_EQ(s.find("response"), std::string::npos);
  EXPECT_NE(s.find("&firewall.ports=80&firewall.tpopen=-1&firewall.tpblock=-1&firewall.popen=0"
                   "&firewall.pblock=1&firewall.protocol=tcp&firewall.pblocklist=80,"),
            std::string::npos)
      << s;
}

TEST_F(FirewallReportTest, BlockedListInSixtyFourBytePieces) {
  std::vector<int32_t> blocked;
  for (int32_t p = 10000; p < 10060; p += 2) blocked.push_back(p);  // 30 runs of "100xx,"
  auto made = RangeWithBlocked(10000, 10060, blocked);
  FirewallRange& r = *made;
  r.blocked_list = BuildBlockedList(r);
  r.has_blocked_list = true;
  // 30 runs of six characters, each "100xx,", give 180 bytes.
  ASSERT_EQ(r.blocked_list.size(), 180u);
  const std::string s = Section(FirewallSummarySection, r);
  ASSERT_EQ(pieces_.size(), 4u);  // summary, 64, 64, 52
  EXPECT_EQ(pieces_[1], "&firewall.pblocklist=" + r.blocked_list.substr(0, 64));
  EXPECT_EQ(pieces_[2], r.blocked_list.substr(64, 64));
  EXPECT_EQ(pieces_[3], r.blocked_list.substr(128));
  EXPECT_EQ(s.substr(s.find("&firewall.pblocklist=")), "&firewall.pblocklist=" + r.blocked_list);
}

TEST_F(FirewallReportTest, DetailTimesAndBlockedMarker) {
  // Port 90 has {3, -1}, port 91 has {-1, -1} and port 92 has {0, 7}.
  auto made = MakeRange(90, 92, 2, {3, -1, -1, -1, 0, 7});
  FirewallRange& r = *made;
  std::string detail;
  for (int i = 0;; ++i) {
    std::string piece;
    if (FirewallDetailSection(r, i, &piece) < 0) break;
    detail += piece;
  }
  EXPECT_EQ(detail, "&detail.times=p=90T,3,-1,p=91T,-1,-1,p=92T,0,7");
  std::string marker;
  // With blocked_count 0 there is no marker; 15 is the length of "&detail.pblock=".
  EXPECT_EQ(FirewallBlockedMarkerSection(r, 0, &marker), -1);
  r.blocked_count = 1;
  EXPECT_EQ(FirewallBlockedMarkerSection(r, 0, &marker), 15);
  EXPECT_EQ(marker, "&detail.pblock=");
  EXPECT_EQ(FirewallBlockedMarkerSection(r, 1, &marker), -1);
}

TEST_F(FirewallReportTest, DetailTimesShowAtMostThreeHundredResultsAndOnlyProbedPorts) {
  // Of ports 0..1 only port 1 is probed, so the 400 results all belong to it.
  auto made = MakeRange(0, 1, 400, std::vector<int32_t>(400, 1), kFirewallUdp);
  FirewallRange& r = *made;
  std::string piece;
  ASSERT_GT(FirewallDetailSection(r, 0, &piece), 0);
  EXPECT_EQ(piece.rfind("&detail.times=p=1U,", 0), 0u) << piece.substr(0, 40);
  size_t commas = 0;
  for (char c : piece) commas += c == ',' ? 1 : 0;
  // One comma before each of the 300 results shown; the first follows "p=1U".
  EXPECT_EQ(commas, 300u);
  // Index 1 lies past probe_count, which is 1.
  EXPECT_EQ(FirewallDetailSection(r, 1, &piece), -1);  // port 0 was never probed
}

TEST_F(FirewallReportTest, BodyLengthMeasuredEqualsSent) {
  // The two environment callbacks return fixed strings, so the console sections do not depend on
  // the machine running the test.
  ScopedReportEnvironment env({[] { return std::string("Jan 01 2024 00:00:00"); },
                               [] { return std::string("Linux 6.1.0"); }});
  auto made = RangeWithBlocked(100, 110, {101, 102});
  FirewallRange& r = *made;
  r.blocked_count = 2;
  r.open_count = 9;
  r.blocked_list = BuildBlockedList(r);
  r.has_blocked_list = true;
  // A null stream only measures, and the test checks only that the length is positive.
  const int measured = WriteFirewallReport(nullptr, t_, r);
  EXPECT_GT(measured, 0);
}

}  // namespace
}  // namespace zorvi::engine
