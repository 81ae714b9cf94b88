/*
 * Tests UpstreamStream's counting, loss, paging and gap figures by feeding it arrivals and reading
 * fields out of the page bytes at fixed offsets.
 */
#include "testserver/capacity/upstream_stream.h"

#include <gtest/gtest.h>

namespace zorvi::testserver {
namespace {

BeginStream Begin(uint32_t total, bool final_stream) {
  BeginStream b;
  b.packet_size = 100;
  b.packets_per_second = 1000;
  b.total_packets = total;
  b.final_stream = final_stream;
  return b;
}

uint32_t U32At(const std::string& s, size_t at) {
  uint32_t v = 0;
  // Reads the four bytes at `at` as a big-endian number, the byte order in which the page fields
  // are checked.
  for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
  return v;
}

TEST(UpstreamStreamTest, CountsDistinctPacketsAndLoss) {
  UpstreamStream s(Begin(10, true), 7, 1000000);
  s.Arrive(1000400, 100, 0u);
  s.Arrive(1001000, 100, 1u);
  s.Arrive(1001100, 100, 1u);           // a duplicate: bytes only
  s.Arrive(1002000, 100, 99u);          // beyond the count: bytes only
  s.Arrive(1009600, 40, std::nullopt);  // too short for its sequence number: one packet
  EXPECT_EQ(s.bytes(), 440u);
  EXPECT_EQ(s.packets_received(), 3u);
  EXPECT_EQ(s.ElapsedMs(), 9u) << "first to last arrival, rounded";
  // 10 packets asked and 3 counted (packets 0 and 1 and the one without a sequence number), so 7
  // are missing.
  EXPECT_EQ(s.LossHundredths(), 7000);
  const std::string page = s.Page(5, 0);
  // A 38-byte head plus 8 bytes for each of the 10 records, each record a time followed by a byte
  // count.
  ASSERT_EQ(page.size(), 38u + 10 * 8);
  EXPECT_EQ(static_cast<uint8_t>(page[29]), 1) << "one page";
  EXPECT_EQ(U32At(page, 30), 10u);
  EXPECT_EQ(U32At(page, 38), 1u) << "0.4 ms after the begin is reported as 1 ms, never 0";
  EXPECT_EQ(U32At(page, 42), 100u);
  EXPECT_EQ(U32At(page, 46), 1u);
  EXPECT_EQ(U32At(page, 54), 0u) << "packet 2 never came";
}

TEST(UpstreamStreamTest, PagesOfAFinalStream) {
  UpstreamStream s(Begin(400, true), 7, 0);
  EXPECT_EQ(s.PageCount(), 3);
  const std::string last = s.Page(5, 2);
  // 400 records at 170 a page: the third page holds 400 − 340 = 60 entries, starting at index 340.
  EXPECT_EQ(U32At(last, 30), 60u);
  EXPECT_EQ(U32At(last, 34), 340u);
  EXPECT_EQ(U32At(s.Page(5, 9), 30), 0u) << "past the last page: no entries";
  // More than 255 pages of 170: larger pages, all records still reported.
  UpstreamStream big(Begin(255 * 170 + 1, true), 7, 0);
  const std::string first = big.Page(5, 0);
  EXPECT_LE(first.size(), 1990u);
  const uint32_t per_page = U32At(first, 30);
  // 43351 records need 171 a page, and the page count times that must cover them all.
  EXPECT_GE(static_cast<uint64_t>(big.PageCount()) * per_page, 255u * 170 + 1);
}

TEST(UpstreamStreamTest, PretestStreamHasOneEmptyPage) {
  UpstreamStream s(Begin(1000, false), 7, 0);
  s.Arrive(10, 100, 3u);
  EXPECT_EQ(s.PageCount(), 1);
  const std::string page = s.Page(5, 0);
  EXPECT_EQ(page.size(), 38u);
  EXPECT_EQ(U32At(page, 30), 0u);
}

TEST(UpstreamStreamTest, Gaps) {
  UpstreamStream s(Begin(5, false), 7, 0);
  for (int i = 0; i < 5; ++i) s.Arrive(1000 * i, 100, static_cast<uint32_t>(i));
  const GapFigures g = s.Gaps();
  EXPECT_EQ(g.gaps, 4u);
  EXPECT_DOUBLE_EQ(g.mean_us, 1000);
  // Arrivals 1000 µs apart give four equal gaps, so there is no spread and the 99th percentile
  // equals the mean.
  EXPECT_DOUBLE_EQ(g.sd_us, 0);
  EXPECT_DOUBLE_EQ(g.p99_us, 1000);
}

}  // namespace
}  // namespace zorvi::testserver
