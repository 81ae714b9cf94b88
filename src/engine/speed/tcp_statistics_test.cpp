/*
 * Tests the statistics table by running server text through a KeyValueParser, reading counters
 * back by name, and checking the bounds on numbers and series and how SumStatistics merges
 * sessions. The parsing helper is shared by every test; the sum test also passes an untouched
 * record to show that an empty session changes nothing.
 */
#include "engine/speed/tcp_statistics.h"

#include <gtest/gtest.h>

namespace zorvi::engine {
namespace {

// Each call fills a fresh record, so one test's keys never reach another's counters.
TcpStatistics Parse(const std::string& text) {
  TcpStatistics st;
  KeyValueParser p(StatisticsHandlers(&st));
  p.Feed(text);
  return st;
}

TEST(TcpStatisticsTest, EveryNameReachesItsCounter) {
  std::string text;
  int v = 1;
  // Every counter gets a different value, 1 to 30 in table order, so a name wired to the wrong
  // slot or table shows up as a mismatch.
  for (const char* n : kTxCounterNames) text += std::string(n) + "=" + std::to_string(v++) + "&";
  for (const char* n : kRxCounterNames) text += std::string(n) + "=" + std::to_string(v++) + "&";
  for (const char* n : kEthCounterNames) text += std::string(n) + "=" + std::to_string(v++) + "&";
  TcpStatistics st = Parse(text + "eof=");
  int want = 1;
  for (const char* n : kTxCounterNames) {
    int64_t got = 0;
    ASSERT_TRUE(GetStatisticsCounter(st, n, &got));
    EXPECT_EQ(got, want++) << n;
  }
  for (const char* n : kRxCounterNames) {
    int64_t got = 0;
    ASSERT_TRUE(GetStatisticsCounter(st, n, &got));
    EXPECT_EQ(got, want++) << n;
  }
  for (const char* n : kEthCounterNames) {
    int64_t got = 0;
    ASSERT_TRUE(GetStatisticsCounter(st, n, &got));
    EXPECT_EQ(got, want++) << n;
  }
  int64_t x = 5;
  EXPECT_FALSE(GetStatisticsCounter(st, "tcpnothing", &x));
}

TEST(TcpStatisticsTest, MtuSeriesAndBounds) {
  TcpStatistics st = Parse(
      "tcpmtu=40&tcpmtu=1448&tcpmtu=9000&detail.uxsz=3&detail.uxms=1,2,3,4&"
      "detail.uxby=10,20&detail.xsz=99999999999&");
  // The mtu handler takes only values above 40 and only while mtu is still 0, so 40 is refused,
  // 1448 is stored and 9000 is ignored.
  EXPECT_EQ(st.mtu, 1448) << "40 is too small; once set it stays";
  EXPECT_EQ(st.rx_series.capacity, 3);
  // With capacity 3, Append drops the fourth ms value; bytes got only two values, so the arrays
  // differ in length.
  EXPECT_EQ(st.rx_series.ms, (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(st.rx_series.bytes, (std::vector<int32_t>{10, 20}));
  // 99999999999 is above kMaxSeriesCapacity, so Allocate returns and the capacity stays 0.
  EXPECT_EQ(st.tx_series.capacity, 0) << "a server cannot make it allocate more";
}

// A number that does not fit its field is refused: the field keeps what it had.
TEST(TcpStatisticsTest, NumbersTooLargeForTheirFieldsAreRefused) {
  TcpStatistics st = Parse(
      "tcptxrtxtmo=7&tcptxrtxtmo=4294967296&tcprxpooo=4294967295&tcprxbooo=-1&"
      "ethrxovr=99999999999999999999&tcpmtu=2147483648&tcpmtu=+1500&tcpmtu= 1400&"
      "detail.xsz=1048577&detail.uxsz=4&detail.uxms=1,2,2147483648,4&detail.uxby=5,6,7&eof=");
  EXPECT_EQ(st.tx[0], 7) << "2^32 does not fit the 32-bit counter";
  EXPECT_EQ(st.rx[0], 4294967295) << "the largest 32-bit value does";
  EXPECT_EQ(st.rx[1], 0) << "no negative counts";
  EXPECT_EQ(st.eth[4], 0);
  EXPECT_EQ(st.mtu, 1500) << "too large, then signed (read), then a blank (refused)";
  EXPECT_EQ(st.tx_series.capacity, 0) << "one more than the largest series";
  // The third ms does not fit: the series ends before it, for both arrays.
  EXPECT_EQ(st.rx_series.capacity, 2);
  EXPECT_EQ(st.rx_series.ms, (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(st.rx_series.bytes, (std::vector<int32_t>{5, 6}));
}

TEST(TcpStatisticsTest, SummingMergesSeriesByMs) {
  TcpStatistics a =
      Parse("tcpmtu=1448&tcptxrtxfast=2&detail.xsz=2&detail.xms=10,20&detail.xby=1,2&");
  TcpStatistics b =
      Parse("tcpmtu=1500&tcptxrtxfast=5&detail.xsz=2&detail.xms=20,30&detail.xby=4,8&");
  TcpStatistics c;
  // c has no mtu and no pairs, so the sum takes a's 1448 and keeps the order of a's and b's pairs.
  TcpStatistics sum = SumStatistics({&c, &a, &b});
  EXPECT_EQ(sum.mtu, 1448) << "the first session that has one";
  EXPECT_EQ(sum.tx[1], 7);
  // Capacities add (2 + 2); ms 20 is in both sessions, so its bytes add (2 + 4 = 6) and only three
  // ms values remain.
  EXPECT_EQ(sum.tx_series.capacity, 4);
  EXPECT_EQ(sum.tx_series.ms, (std::vector<int32_t>{10, 20, 30}));
  EXPECT_EQ(sum.tx_series.bytes, (std::vector<int32_t>{1, 6, 8}));
}

}  // namespace
}  // namespace zorvi::engine
