/*
 * Tests FirewallProgress. The checks cover where "&blk=comp" appears and how the threshold
 * doubles, the exact interim field text, and ports or blocks the engine skips. They also cover
 * percent rounding and a whole port range counted without a list per port.
 */
#include "agent/wrappers/firewall_progress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvi::agent::wrappers {
namespace {

// Leaves timeout and check at their defaults, which progress does not read.
FirewallBlock Block(int32_t first, int32_t last, int protocol, int32_t attempts) {
  FirewallBlock b;
  b.first = first;
  b.last = last;
  b.protocol = protocol;
  b.attempts = attempts;
  return b;
}

// The done counts at which "&blk=comp" appears when the page sees every count from 1 to the end.
std::vector<int64_t> CompletionPoints(FirewallProgress* p) {
  // Feeds each count once, in order, as open ports. This also advances p's threshold and last
  // reported count.
  std::vector<int64_t> at;
  for (int64_t done = 1; done <= p->total_ports(); ++done) {
    const std::string text = p->ResultFields(static_cast<int32_t>(done), 0);
    if (text.find("&blk=comp") != std::string::npos) at.push_back(done);
  }
  return at;
}

TEST(FirewallProgressTest, ThreeBlocksOfFiftyCompleteOnlyAtTheEnd) {
  FirewallProgress p;
  for (int i = 0; i < 3; ++i) p.AddBlock(Block(1000 + 50 * i, 1049 + 50 * i, 0, 1));
  EXPECT_EQ(p.block_ends(), (std::vector<int64_t>{50, 100, 150}));
  // The end at 100 does not exceed the threshold of 100, so only the test's end at 150 sends and
  // the threshold stays 100.
  EXPECT_EQ(CompletionPoints(&p), (std::vector<int64_t>{150}));
  EXPECT_EQ(p.send_data_threshold(), 100);
}

TEST(FirewallProgressTest, ThresholdDoublesAtEachBlockEndBeyondIt) {
  FirewallProgress p;
  for (int i = 0; i < 8; ++i) p.AddBlock(Block(1000 + 60 * i, 1059 + 60 * i, 1, 1));
  // Ends at 60, 120, ... 480: beyond 100 at 120 (then 200), beyond 200 at 240 (then 400),
  // beyond 400 at 420 (then 800); the end of the test at 480.
  EXPECT_EQ(CompletionPoints(&p), (std::vector<int64_t>{120, 240, 420, 480}));
  // The end of the test at 480 sends without doubling, so 800 remains.
  EXPECT_EQ(p.send_data_threshold(), 800);
}

TEST(FirewallProgressTest, FieldsNamePortUnderTestAndCountsOrError) {
  FirewallProgress p;
  p.AddBlock(Block(80, 80, 0, 3));
  p.AddBlock(Block(5061, 5060, 1, 2));  // swapped: 5060, 5061
  // Block ends are 1 and 3. A count of 0 is not one of them, so only the first port is named.
  EXPECT_EQ(p.ResultFields(0, 0), "po=0&pb=0&info=80 TCP&tpp=3");
  EXPECT_EQ(p.ResultFields(1, 0), "po=1&pb=0&info=5060 UDP&tpp=2");
  EXPECT_EQ(p.ResultFields(1, 1), "po=1&pb=1&info=5061 UDP&tpp=2");
  // 3 is the total, so the port fields are dropped and completion is sent.
  EXPECT_EQ(p.ResultFields(2, 1), "po=2&pb=1&blk=comp");
  EXPECT_EQ(p.ResultFields(2, 1), "po=2&pb=1") << "reported once";
  // Both counts unread count as 0, so the first port is named again.
  EXPECT_EQ(p.ResultFields(std::nullopt, std::nullopt), "po=error&pb=error&info=80 TCP&tpp=3");
}

TEST(FirewallProgressTest, SkippedPortsAndEmptyBlocksAreNotCounted) {
  FirewallProgress p;
  p.AddBlock(Block(0, 2, 0, 1));          // 1 and 2; 0 is never tested
  p.AddBlock(Block(70000, 70001, 0, 1));  // nothing
  p.AddBlock(Block(65535, 70000, 1, 1));  // 65535 only
  // 0 and everything above 65535 are clamped out.
  EXPECT_EQ(p.total_ports(), 3);
  EXPECT_EQ(p.PortInfo(0), "1 TCP");
  EXPECT_EQ(p.PortInfo(1), "2 TCP");
  EXPECT_EQ(p.PortInfo(2), "65535 UDP");
}

TEST(FirewallProgressTest, PercentRoundedAndNeverHundredEarly) {
  FirewallProgress p;
  p.AddBlock(Block(1, 1000, 0, 1));
  EXPECT_EQ(p.Percent(0), 0);
  EXPECT_EQ(p.Percent(1), 0);
  // 6 of 1000 is 0.6%, which rounds to 1.
  EXPECT_EQ(p.Percent(6), 1);
  EXPECT_EQ(p.Percent(996), 99) << "99.6 rounds to 100, which waits for the last port";
  EXPECT_EQ(p.Percent(999), 99);
  EXPECT_EQ(p.Percent(1000), 100);
  FirewallProgress empty;
  // An empty progress has a total of 0, so every count gives 0.
  EXPECT_EQ(empty.Percent(0), 0);
  EXPECT_EQ(empty.Percent(3), 0);
}

TEST(FirewallProgressTest, AWholePortRangeCostsNoListPerPort) {
  FirewallProgress p;
  p.AddBlock(Block(1, 65535, 0, 1));
  p.AddBlock(Block(1, 65535, 1, 1));
  // 65535 ports per protocol. Index 131069 is the last UDP port, and 65535 is the first UDP index.
  EXPECT_EQ(p.total_ports(), 131070);
  EXPECT_EQ(p.PortInfo(131069), "65535 UDP");
  EXPECT_EQ(p.TriesPerPort(65535), "1");
}

}  // namespace
}  // namespace zorvi::agent::wrappers
