/*
 * Drives the three readers with byte vectors and strings, often split at every possible cut, and
 * checks what reaches a lambda sink, the exact log text and the TcpStatistics that
 * StatisticsHandlers fill. The log is reset in SetUp, and again inside each cut loop, so that a
 * Log() comparison sees only the lines written by the code under test. Splitting at every cut
 * point checks that a reader carries a partial count, pair, marker or line from one piece into the
 * next.
 */
#include "engine/speed/speed_readers.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/engine_log.h"
#include "engine/speed/tcp_statistics.h"

namespace zorvi::engine {
namespace {

using Pairs = std::vector<std::pair<int32_t, int32_t>>;

// Narrows each int to a byte, so a report can be written as a list of small numbers and hex bytes.
std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> b;
  for (int v : values) b.push_back(static_cast<uint8_t>(v));
  return b;
}

class ReadersTest : public ::testing::Test {
 protected:
  // A failed LogInit stops the test before any reader runs, because every check of Log() depends
  // on a fresh buffer.
  void SetUp() override { ASSERT_EQ(LogInit(1 << 18), 0); }
  static std::string Log() {
    std::string t;
    LogGetText(&t);
    return t;
  }
};

// Count 2, then (5 ms, 1448 bytes) and (6 ms, 2896 bytes), then bytes that are not the report's.
const std::vector<uint8_t> kReport =
    Bytes({0, 0, 0, 2, 0, 0, 0, 5, 0, 0, 0x05, 0xA8, 0, 0, 0, 6, 0, 0, 0x0B, 0x50, 't', 'c', 'p'});

// Cuts run from 0 to 23, so the first piece may be empty, may hold all 20 report bytes, or may
// hold the 3 trailing bytes too. In each case the two Feed calls must together take exactly 20
// bytes: 4 for the count plus 2 × 8 for the pairs. 0x05A8 is 1448 and 0x0B50 is 2896.
TEST_F(ReadersTest, UploadReportInEverySplit) {
  for (size_t cut = 0; cut <= kReport.size(); ++cut) {
    // The log is reset for each cut so that the exact comparison below sees only that cut's two
    // lines.
    ASSERT_EQ(LogInit(1 << 18), 0);
    Pairs got;
    UploadReportReader r(0, [&](int32_t ms, int32_t b) { got.emplace_back(ms, b); });
    EXPECT_EQ(r.BytesWanted(), 4u);
    size_t used = r.Feed(kReport.data(), cut, 7);
    used += r.Feed(kReport.data() + cut, kReport.size() - cut, 7);
    EXPECT_EQ(used, 20u) << "the three bytes after the report are left alone (cut " << cut << ")";
    EXPECT_TRUE(r.complete());
    EXPECT_EQ(r.BytesWanted(), 0u);
    EXPECT_EQ(got, (Pairs{{5, 1448}, {6, 2896}}));
    EXPECT_EQ(Log(),
              "Session 0: Processing Upload report, size 2 at 7ms\n"
              "Upload report complete [2 samples]\n");
  }
}

// Traced: 2 of the 4 count bytes leaves 4 − 2 = 2; the count 2 then gives 2 × 8 = 16; 5 more bytes
// sit in the pending buffer, giving 16 − 5 = 11, with no pair received yet.
TEST_F(ReadersTest, UploadReportBytesWanted) {
  // A null sink is allowed: Feed checks sink_ before it calls it, so pairs are counted and
  // dropped.
  UploadReportReader r(3, nullptr);
  r.Feed(kReport.data(), 2, 0);
  EXPECT_EQ(r.BytesWanted(), 2u);
  r.Feed(kReport.data() + 2, 2, 0);
  EXPECT_EQ(r.BytesWanted(), 16u);
  r.Feed(kReport.data() + 4, 5, 0);
  EXPECT_EQ(r.BytesWanted(), 11u);
  EXPECT_EQ(r.received(), 0u);
}

TEST_F(ReadersTest, UploadReportOfBadSizeIsRejected) {
  // 0x00100000 is exactly kMaxUploadReportSamples, and the check is >=, so this count is refused.
  // Only the 4 count bytes are taken, and bytes 1..4 are left to the caller.
  const auto big = Bytes({0, 0x10, 0, 0, 1, 2, 3, 4});  // 2^20 samples
  UploadReportReader r(1, [](int32_t, int32_t) { FAIL() << "no sample may be taken"; });
  EXPECT_EQ(r.Feed(big.data(), big.size(), 0), 4u);
  EXPECT_TRUE(r.rejected());
  EXPECT_FALSE(r.complete());
  EXPECT_EQ(r.BytesWanted(), 0u);
  EXPECT_EQ(Log(), "Upload report rejected - bad size\n");

  // 0x000FFFFF, one below the bound, is accepted and leaves that many 8-byte pairs wanted.
  const auto just_below = Bytes({0, 0x0F, 0xFF, 0xFF});
  UploadReportReader ok(1, nullptr);
  ok.Feed(just_below.data(), just_below.size(), 0);
  EXPECT_FALSE(ok.rejected());
  EXPECT_EQ(ok.BytesWanted(), (0xFFFFFu) * 8);

  // A count of 0 completes at once, because the received_ == expected_ check also runs right after
  // the count.
  const auto empty = Bytes({0, 0, 0, 0});
  UploadReportReader none(1, nullptr);
  none.Feed(empty.data(), empty.size(), 0);
  EXPECT_TRUE(none.complete());
}

// After "01 02", the next 01 is not the 03 that was expected, but it is the marker's first byte,
// so matching restarts at 1 instead of dropping to 0. The test expects mtu to stay 1448, so the
// "tcpmtu=9" after "eof=" must have no effect. The two results are OR'd because the first piece
// alone may already finish the parse.
TEST_F(ReadersTest, StatisticsBehindTheMarkerInEverySplit) {
  // A partial marker (01 02) before the real one (01 … 08).
  const std::string text =
      std::string("HTTP/1.1 200 OK\r\n\r\nfiller") +
      std::string("\x01\x02\x01\x02\x03\x04\x05\x06\x07\x08") +
      "tcpmtu=1448&tcptxrtxtmo=3&detail.xsz=2&detail.xms=10,20,30&eof=&tcpmtu=9&";
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    TcpStatistics st;
    StatisticsReader r(true, StatisticsHandlers(&st));
    const auto* d = reinterpret_cast<const uint8_t*>(text.data());
    bool done = r.Feed(d, cut);
    done = r.Feed(d + cut, text.size() - cut) || done;
    EXPECT_TRUE(done) << cut;
    EXPECT_TRUE(r.found_marker());
    EXPECT_EQ(st.mtu, 1448) << cut;
    EXPECT_EQ(st.tx[0], 3);
    EXPECT_EQ(st.tx_series.capacity, 2);
    EXPECT_EQ(st.tx_series.ms, (std::vector<int32_t>{10, 20})) << "appends stop at the capacity";
  }
  EXPECT_NE(Log().find("Found ACM metrics\n"), std::string::npos);
}

// With no marker expected, found_marker_ starts true and the text goes straight to the parser. A
// reader that expects a marker returns false for the same text, and no handler fills any field.
TEST_F(ReadersTest, StatisticsWithoutMarker) {
  TcpStatistics st;
  StatisticsReader r(false, StatisticsHandlers(&st));
  const std::string text = "tcpbyteslost=77&ethrxtrunc=2&eof=";
  EXPECT_TRUE(r.Feed(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  EXPECT_EQ(st.rx[13], 77);
  EXPECT_EQ(st.eth[5], 2);
  TcpStatistics none;
  StatisticsReader waiting(true, StatisticsHandlers(&none));
  EXPECT_FALSE(waiting.Feed(reinterpret_cast<const uint8_t*>(text.data()), text.size()))
      << "without the marker nothing is read";
  EXPECT_EQ(none.rx[13], 0);
}

// The first piece ends at "5,": after len=3, line_ is no longer cleared between pieces, so
// "5,1448" is joined across the cut. The empty line between "\n\n" is skipped and not counted.
TEST_F(ReadersTest, HttpUploadReport) {
  Pairs got;
  TcpStatistics st;
  HttpUploadReportReader r([&](int32_t ms, int32_t b) { got.emplace_back(ms, b); },
                           StatisticsHandlers(&st));
  const std::string body = "junk line\r\nlen=3\r\n5,1448\n\n6,2896\r\n" + std::string(45, 'x') +
                           "\n7,100\ntcpmtu=1500&eof=";
  r.Feed(body.substr(0, 20));
  r.Feed(body.substr(20));
  EXPECT_TRUE(r.complete());
  // The 45-character line is emptied at its 40th character; its last 5 'x' make a line of
  // their own, which counts as one of the three.
  EXPECT_EQ(got, (Pairs{{5, 1448}, {6, 2896}}));
  EXPECT_EQ(r.received(), 3);
  EXPECT_NE(Log().find("Upload report complete [3 samples]\n"), std::string::npos);
  EXPECT_EQ(st.mtu, 0) << "the statistics start after the report's last line";

  Pairs got2;
  TcpStatistics st2;
  HttpUploadReportReader r2([&](int32_t ms, int32_t b) { got2.emplace_back(ms, b); },
                            StatisticsHandlers(&st2));
  // Completion stops the loop right after the '\n' of "9,900", and the rest of the piece goes to
  // the statistics parser.
  r2.Feed("len=1\n9,900\ntcpmtu=1500&eof=");
  EXPECT_EQ(got2, (Pairs{{9, 900}}));
  EXPECT_EQ(st2.mtu, 1500);

  // A length beyond the binary report's bound, or no number, is no report; the rest is ignored.
  for (const char* bad : {"len=1048576\n1,1\ntcpmtu=1500&eof=", "len=99999999999\n1,1\n",
                          "len=-1\n1,1\n", "len=x\n1,1\n"}) {
    // 1048576 is above the allowed maximum of 2^20 − 1; 99999999999 does not fit in int32; −1 is
    // below 0; "x" is no number. Each sets rejected_, and the Feed loop then stops, so neither the
    // pair line nor the statistics are read.
    TcpStatistics st4;
    HttpUploadReportReader r4([](int32_t, int32_t) { FAIL() << "no sample may be taken"; },
                              StatisticsHandlers(&st4));
    r4.Feed(bad);
    EXPECT_TRUE(r4.rejected()) << bad;
    EXPECT_FALSE(r4.complete()) << bad;
    EXPECT_EQ(st4.mtu, 0) << bad;
  }
  EXPECT_NE(Log().find("Upload report rejected - bad size\n"), std::string::npos);

  // Before "len=" every piece starts a fresh line, so a length line split across pieces is lost.
  HttpUploadReportReader r3(nullptr, {});
  // "le" is held in line_, but the next Feed clears it because no length has been seen yet. "n=1"
  // is then not a "len=" line, and "1,1" is ignored too.
  r3.Feed("le");
  r3.Feed("n=1\n1,1\n");
  EXPECT_FALSE(r3.complete());
}

}  // namespace
}  // namespace zorvi::engine
