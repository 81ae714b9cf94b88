// The impairment link's decisions without a TUN device: rules as text, which packets a rule
// takes, the seeded plan, and the scheduler driven by a clock of its own — a plan and the
// arrival times give every fate and every departure exactly.
#include "tests/peers/impaired_link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "testing/temp_dir.h"
#include "tests/peers/link_log.h"
#include "tests/peers/link_rules.h"

namespace zorvi::peers {
namespace {

// The link's clock counts nanoseconds, so 10 * kMs is 10 ms.
constexpr int64_t kMs = 1000000;
// Destinations inside this network and mask count as toward the client: kClient lies in it and
// kServer does not, which gives each packet its direction.
constexpr uint32_t kClientNet = 0x0A4D0100;  // 10.77.1.0
constexpr uint32_t kMask = 0xFFFFFF00;
constexpr uint32_t kClient = 0x0A4D0102;  // 10.77.1.2
constexpr uint32_t kServer = 0x0A580102;  // 10.88.1.2

// Writes big-endian, high byte first, as IPv4 headers carry it; e.g. port 9004 (0x232C) becomes
// 0x23, 0x2C.
void Put16(std::vector<uint8_t>* p, size_t at, uint16_t v) {
  (*p)[at] = static_cast<uint8_t>(v >> 8);
  (*p)[at + 1] = static_cast<uint8_t>(v);
}

// Two 16-bit halves, high half first, so an address given in host order lands in network order.
void Put32(std::vector<uint8_t>* p, size_t at, uint32_t v) {
  Put16(p, at, static_cast<uint16_t>(v >> 16));
  Put16(p, at + 2, static_cast<uint16_t>(v));
}

// An IPv4 packet of the protocol from → to with the ports, and the payload after a UDP header
// or a TCP header of tcp_header bytes.
std::vector<uint8_t> Packet(uint8_t protocol, uint32_t from, uint16_t sport, uint32_t to,
                            uint16_t dport, const std::vector<uint8_t>& payload,
                            size_t tcp_header = 20) {
  // TCP gets the header length asked for (options beyond 20 bytes), and any other protocol, ICMP
  // included, gets 8 bytes of zeros after the 20-byte IP header.
  const size_t transport = protocol == 6 ? tcp_header : 8;
  std::vector<uint8_t> p(20 + transport, 0);
  // Version 4 with a header length of 5 words (20 bytes, no options); byte 8 is the TTL and byte 9
  // the protocol.
  p[0] = 0x45;
  p[8] = 64;
  p[9] = protocol;
  Put32(&p, 12, from);
  Put32(&p, 16, to);
  // Ports sit in the first four bytes of the UDP or TCP header, right after the 20-byte IP header.
  if (protocol == 17 || protocol == 6) {
    Put16(&p, 20, sport);
    Put16(&p, 22, dport);
  }
  // TCP's data offset is the upper nibble of its byte 12, counted in 32-bit words; e.g. 24 bytes
  // gives 6, written as 0x60, so a payload match must skip 4 bytes of options.
  if (protocol == 6) p[32] = static_cast<uint8_t>(tcp_header / 4 << 4);
  p.insert(p.end(), payload.begin(), payload.end());
  // The total length is written last, once the payload is in; e.g. a Voice packet is 20 + 8 + 4 =
  // 32 bytes.
  Put16(&p, 2, static_cast<uint16_t>(p.size()));
  return p;
}

// A UDP packet from port 40000 to 9004 whose 4-byte payload begins 00 03, so port=9004 and payload
// rules at offset 0 take it.
std::vector<uint8_t> Voice(uint32_t from, uint32_t to) {
  return Packet(17, from, 40000, to, 9004, {0x00, 0x03, 0xAA, 0xBB});
}

// A text that fails to parse marks the test failed but still returns the default rule, so the
// caller runs on.
LinkRule Parsed(const std::string& text) {
  LinkRule r;
  std::string error;
  EXPECT_TRUE(ParseLinkRule(text, &r, &error)) << text << ": " << error;
  return r;
}

// Each accepted text prints back unchanged, so the rule's text form is canonical, and "" is a rule
// with no conditions.
TEST(LinkRulesTest, RulesTravelAsText) {
  for (const char* text : {"", "toward=client,proto=udp,port=9004,payload=0:0003",
                           "toward=server,proto=tcp,from=3,loss=0.02,seed=7,lose=1+5+9,delay=20000,"
                           "jitter=uniform:8000,late=4+8:80000,swap=10+30,gap=1500",
                           "proto=icmp,jitter=normal:3000,swap=all", "loss=1,seed=0"}) {
    const LinkRule r = Parsed(text);
    EXPECT_EQ(FormatLinkRule(r), text);
  }
  // Each refused text must also leave a reason; the list covers unknown values and keys,
  // out-of-range numbers, odd hex, missing values and empty fields.
  for (const char* bad :
       {"toward=up",    "proto=sctp",    "port=0",   "port=70000",  "payload=0:003",
        "payload=x:00", "payload=0:zz",  "loss=1.5", "loss=-0.1",   "loss=",
        "lose=",        "lose=1++2",     "delay=-1", "jitter=8000", "jitter=cauchy:1",
        "late=4:",      "late=:5",       "swap=odd", "gap=1ms",     "speed=1",
        "delay",        "delay=5,,gap=1"}) {
    LinkRule r;
    std::string error;
    EXPECT_FALSE(ParseLinkRule(bad, &r, &error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
}

TEST(LinkRulesTest, WhichPacketsARuleTakes) {
  const std::vector<uint8_t> up = Voice(kClient, kServer);
  const std::vector<uint8_t> down = Packet(17, kServer, 9004, kClient, 40000, {0x00, 0x03});
  const std::vector<uint8_t> ack = Packet(17, kServer, 9004, kClient, 40000, {0x10, 0x02});
  const std::vector<uint8_t> tcp = Packet(6, kClient, 50000, kServer, 80, {0x47, 0x45}, 24);
  const std::vector<uint8_t> icmp = Packet(1, kClient, 0, kServer, 0, {});
  std::vector<uint8_t> fragment = up;
  // A nonzero fragment offset (16 units of 8 bytes) marks a later fragment, so only the IP header
  // can be read: proto matches, port cannot.
  Put16(&fragment, 6, 0x0010);  // a later fragment: no UDP header of its own
  // Version nibble 6: ReadPacketHeaders refuses it, so even the empty rule does not take it.
  std::vector<uint8_t> ipv6(48, 0);
  ipv6[0] = 0x60;
  struct Case {
    const char* rule;
    const std::vector<uint8_t>* packet;
    bool taken;
  };
  const Case cases[] = {
      {"", &up, true},
      {"toward=server", &up, true},
      {"toward=server", &down, false},
      {"toward=client", &down, true},
      {"proto=udp", &icmp, false},
      {"proto=icmp", &icmp, true},
      {"proto=tcp", &tcp, true},
      {"port=9004", &up, true},    // the destination port
      {"port=9004", &down, true},  // the source port
      {"port=9005", &up, false},
      {"payload=0:0003", &down, true},
      {"payload=0:0003", &ack, false},
      {"payload=1:03aabb", &up, true},
      {"payload=2:aabbcc", &up, false},  // past the payload's end
      {"payload=0:4745", &tcp, true},    // after the TCP header and its options
      {"port=9004", &fragment, false},
      {"proto=udp", &fragment, true},
      {"", &ipv6, false},
  };
  for (const Case& c : cases) {
    PacketHeaders h;
    const bool read = ReadPacketHeaders(c.packet->data(), c.packet->size(), kClientNet, kMask, &h);
    // A packet whose headers cannot be read counts as not taken, as Push treats it.
    EXPECT_EQ(read && RuleMatches(Parsed(c.rule), h), c.taken) << c.rule;
  }
}

// The same rule and number must give the same plan, while another seed loses other packets.
// delay=20000 with uniform:8000 (µs) gives 12 to 28 ms, and late=5:80000 moves packet 5 to 92 to
// 108 ms.
TEST(LinkRulesTest, ThePlanIsSeededByNumber) {
  const LinkRule r = Parsed("loss=0.02,seed=7,lose=3,delay=20000,jitter=uniform:8000,late=5:80000");
  LinkRule other_seed = r;
  other_seed.seed = 8;
  int lost = 0, differ = 0;
  double sum_ms = 0;
  constexpr int kPackets = 100000;
  for (int n = 0; n < kPackets; ++n) {
    const PacketPlan p = PlanPacket(r, n);
    const PacketPlan again = PlanPacket(r, n);
    ASSERT_EQ(p.lost, again.lost);
    ASSERT_EQ(p.delay_ns, again.delay_ns);
    differ += p.lost != PlanPacket(other_seed, n).lost;
    if (p.lost) {
      ++lost;
      continue;
    }
    const double ms = static_cast<double>(p.delay_ns) / kMs;
    if (n == 5) {
      EXPECT_GE(ms, 92.0);
      EXPECT_LE(ms, 108.0);
    } else {
      ASSERT_GE(ms, 12.0) << n;
      ASSERT_LE(ms, 28.0) << n;
      sum_ms += ms;
    }
  }
  // lose=3 forces packet 3 lost whatever the random draw.
  EXPECT_TRUE(PlanPacket(r, 3).lost) << "listed";
  EXPECT_NEAR(lost / static_cast<double>(kPackets), 0.02, 0.002);
  // The mean leaves out the lost packets and packet 5, whose late delay would pull it up.
  EXPECT_NEAR(sum_ms / (kPackets - lost - 1), 20.0, 0.1);
  // kPackets / 50 is 2000, so the two seeds must disagree on more than 2 % of packets.
  EXPECT_GT(differ, kPackets / 50) << "another seed loses other packets";

  // Normal jitter with a 4 ms deviation is cut at 4 deviations, so delays lie in 4 to 36 ms.
  // swap=all from 10 makes even numbers swap, pairing 10 with 11, 12 with 13, and so on.
  const LinkRule normal = Parsed("delay=20000,jitter=normal:4000,from=10,swap=all");
  double sum = 0, squares = 0;
  for (int n = 10; n < 10 + kPackets; ++n) {
    const PacketPlan p = PlanPacket(normal, n);
    const double ms = static_cast<double>(p.delay_ns) / kMs;
    ASSERT_GE(ms, 4.0) << "cut at 4 standard deviations";
    ASSERT_LE(ms, 36.0);
    sum += ms;
    squares += ms * ms;
    ASSERT_EQ(p.swap_with_next, n % 2 == 0);
  }
  const double mean = sum / kPackets;
  EXPECT_NEAR(mean, 20.0, 0.1);
  // The deviation comes from the mean of squares minus the squared mean.
  EXPECT_NEAR(std::sqrt(squares / kPackets - mean * mean), 4.0, 0.1);
  const PacketPlan before = PlanPacket(normal, 9);
  // Before from, a packet gets no loss, no swap and no delay.
  EXPECT_FALSE(before.lost || before.swap_with_next || before.delay_ns != 0) << "before from";
}

// Drives a link as the relay does, with a clock of its own: packets arrive at their times, and
// the link is asked for due packets at every moment one is due.
class LinkDriver {
 public:
  // The default limit is 1 MiB (1 << 20 bytes), so only a test that lowers it sees overflow.
  explicit LinkDriver(std::vector<LinkRule> rules, size_t limit = 1 << 20)
      : link_(std::move(rules), kClientNet, kMask, limit) {}

  // A multimap keeps arrivals in time order and allows several at the same moment, as the two
  // arrivals at 0 in EachRuleCountsItsOwnPackets need.
  void Arrive(int64_t at, std::vector<uint8_t> packet) { arrivals_.emplace(at, std::move(packet)); }

  // Runs until nothing is held or due to arrive, or until `until`; the records in order.
  std::vector<LinkRecord> Run(int64_t until = INT64_MAX) {
    std::vector<LinkRecord> out;
    // Each turn jumps the clock to the earlier of the link's next due time and the next arrival.
    // It stops when there is neither, or when that moment is past until, so packets still held
    // then stay out of the result.
    for (;;) {
      const int64_t wait = link_.NanosUntilDue(now_);
      int64_t next = wait < 0 ? INT64_MAX : now_ + wait;
      if (!arrivals_.empty()) next = std::min(next, arrivals_.begin()->first);
      if (next == INT64_MAX || next > until) break;
      now_ = next;
      // Every due packet leaves before this moment's arrivals are pushed. An arrival with zero
      // delay leaves on the next turn, at the same time, because NanosUntilDue then returns 0.
      while (link_.PopDue(now_) != nullptr) {
      }
      while (!arrivals_.empty() && arrivals_.begin()->first == now_) {
        const std::vector<uint8_t>& p = arrivals_.begin()->second;
        unmatched_ += link_.Push(p.data(), p.size(), now_) ? 0 : 1;
        arrivals_.erase(arrivals_.begin());
      }
      const std::vector<LinkRecord> r = link_.TakeRecords();
      out.insert(out.end(), r.begin(), r.end());
    }
    return out;
  }
  ImpairedLink& link() { return link_; }
  int unmatched() const { return unmatched_; }

 private:
  ImpairedLink link_;
  std::multimap<int64_t, std::vector<uint8_t>> arrivals_;
  int64_t now_ = 0;
  int unmatched_ = 0;
};

// Numbers are counted per rule, so this map suits a link with one rule; a repeated number fails
// the test.
std::map<uint64_t, LinkRecord> ByNumber(const std::vector<LinkRecord>& records) {
  std::map<uint64_t, LinkRecord> m;
  for (const LinkRecord& r : records) EXPECT_TRUE(m.emplace(r.number, r).second) << r.number;
  return m;
}

// 400 packets 10 ms apart with 20 ± 8 ms of delay: two delays can differ by up to 16 ms, more than
// the spacing, so later packets overtake. The packet to port 5060 matches no rule, counts as
// unmatched and leaves no record.
TEST(ImpairedLinkTest, SeededPlanGivesExactFatesAndOvertaking) {
  const LinkRule rule = Parsed(
      "toward=server,proto=udp,port=9004,loss=0.05,seed=11,lose=7,"
      "delay=20000,jitter=uniform:8000");
  LinkDriver d({rule});
  constexpr int kPackets = 400;
  for (int n = 0; n < kPackets; ++n) d.Arrive(n * 10 * kMs, Voice(kClient, kServer));
  d.Arrive(5 * kMs, Packet(17, kClient, 40000, kServer, 5060, {}));  // no rule takes it
  const std::vector<LinkRecord> records = d.Run();
  EXPECT_EQ(d.unmatched(), 1);
  const auto by_number = ByNumber(records);
  ASSERT_EQ(by_number.size(), static_cast<size_t>(kPackets));
  int overtaken = 0;
  int64_t latest_out = 0;
  for (const auto& [n, r] : by_number) {
    const PacketPlan plan = PlanPacket(rule, n);
    EXPECT_EQ(r.in_ns, static_cast<int64_t>(n) * 10 * kMs);
    EXPECT_EQ(r.toward, Toward::kServer);
    EXPECT_EQ(r.destination_port, 9004);
    if (plan.lost) {
      EXPECT_EQ(r.fate, LinkFate::kLost) << n;
      continue;
    }
    ASSERT_EQ(r.fate, LinkFate::kSent) << n;
    // With no gap and no swap, each sent packet is held exactly its planned delay.
    EXPECT_EQ(r.delay_ns(), plan.delay_ns) << n << ": held exactly as planned";
    // A packet is overtaken when it leaves before the latest departure of any lower number.
    overtaken += r.out_ns < latest_out;
    latest_out = std::max(latest_out, r.out_ns);
  }
  EXPECT_TRUE(by_number.at(7).fate == LinkFate::kLost);
  EXPECT_GT(overtaken, 5) << "±8 ms on a 10 ms spacing: packets overtake";
  // The records of sent packets come in the order they left.
  int64_t previous = 0;
  for (const LinkRecord& r : records) {
    if (!r.sent()) continue;
    EXPECT_GE(r.out_ns, previous);
    previous = r.out_ns;
  }
}

// The pairs 10/11, 20/21 and 30/31 swap. 41 plans a swap, but its partner 42 is lost. The 1.5 ms
// gap exceeds kSwapGapNs, so each first packet leaves 1.5 ms after its partner.
TEST(ImpairedLinkTest, SwappedPairsAndTheGap) {
  const LinkRule rule = Parsed(
      "delay=20000,jitter=uniform:8000,seed=3,swap=10+20+30+41,gap=1500,"
      "lose=42");
  LinkDriver d({rule});
  for (int n = 0; n < 60; ++n) d.Arrive(n * 10 * kMs, Voice(kClient, kServer));
  const auto by_number = ByNumber(d.Run());
  ASSERT_EQ(by_number.size(), 60u);
  std::vector<int64_t> outs;
  for (const auto& [n, r] : by_number) {
    if (!r.sent()) continue;
    outs.push_back(r.out_ns);
    EXPECT_GE(r.delay_ns(), PlanPacket(rule, n).delay_ns) << n << ": never before its time";
  }
  std::sort(outs.begin(), outs.end());
  for (size_t i = 1; i < outs.size(); ++i) {
    EXPECT_GE(outs[i] - outs[i - 1], 1500000) << "the gap between any two departures";
  }
  for (uint64_t n : {10, 20, 30}) {
    const LinkRecord& first = by_number.at(n);
    const LinkRecord& second = by_number.at(n + 1);
    EXPECT_TRUE(first.swapped);
    EXPECT_GE(first.out_ns, second.out_ns + 1500000) << n << " leaves after " << n + 1;
    EXPECT_EQ(first.out_ns,
              std::max(first.in_ns + PlanPacket(rule, n).delay_ns, second.out_ns + 1500000))
        << n << ": as soon as both its time and its partner allow";
  }
  // 42 is lost: 41 leaves at its own time.
  const LinkRecord& alone = by_number.at(41);
  EXPECT_EQ(by_number.at(42).fate, LinkFate::kLost);
  EXPECT_GE(alone.out_ns, alone.in_ns + PlanPacket(rule, 41).delay_ns);
  // 41 was rekeyed back to its own time when 42 was lost; only the gap can push it later, hence
  // the 3 ms bound.
  EXPECT_LT(alone.out_ns, alone.in_ns + PlanPacket(rule, 41).delay_ns + 3 * kMs);
}

TEST(ImpairedLinkTest, APairWhoseSecondNeverComesAndAQueueThatIsFull) {
  // delay=1000 is 1 ms. Packet 0 leaves at 1 ms. Packet 1, due at 2 ms, plans a swap whose partner
  // never arrives, so it leaves at 2 ms + kSwapWaitNs.
  LinkDriver d({Parsed("delay=1000,swap=1")});
  d.Arrive(0, Voice(kClient, kServer));
  d.Arrive(kMs, Voice(kClient, kServer));  // 1 waits for 2, which never comes
  const auto by_number = ByNumber(d.Run());
  ASSERT_EQ(by_number.size(), 2u);
  EXPECT_EQ(by_number.at(0).out_ns, kMs);
  EXPECT_EQ(by_number.at(1).out_ns, kMs + kMs + kSwapWaitNs) << "its own time and the wait";

  // A 200-byte limit: the 32-byte packet held since 0 plus the 178-byte one at 0.5 ms make 210, so
  // the second overflows. By 2 ms the first has left and the third fits.
  LinkDriver full({Parsed("delay=1000")}, 200);
  full.Arrive(0, Voice(kClient, kServer));
  full.Arrive(kMs / 2, Packet(17, kClient, 40000, kServer, 9004, std::vector<uint8_t>(150)));
  full.Arrive(2 * kMs, Voice(kClient, kServer));
  const auto fates = ByNumber(full.Run());
  ASSERT_EQ(fates.size(), 3u);
  EXPECT_EQ(fates.at(0).fate, LinkFate::kSent);
  EXPECT_EQ(fates.at(1).fate, LinkFate::kOverflow) << "beyond the 200 bytes the link may hold";
  EXPECT_EQ(fates.at(2).fate, LinkFate::kSent) << "room again";
  EXPECT_EQ(full.link().bytes(), 0u);

  // delay=50000 holds both packets past the 10 ms the run is allowed, so nothing is settled. Close
  // then records both as held, in number order.
  LinkDriver held({Parsed("delay=50000")});
  held.Arrive(0, Voice(kClient, kServer));
  held.Arrive(kMs, Voice(kClient, kServer));
  EXPECT_TRUE(held.Run(10 * kMs).empty());
  held.link().Close();
  const std::vector<LinkRecord> left = held.link().TakeRecords();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].fate, LinkFate::kHeld);
  EXPECT_EQ(left[1].number, 1u);
  EXPECT_EQ(held.link().packets(), 0u);
}

TEST(ImpairedLinkTest, EachRuleCountsItsOwnPackets) {
  // Rule 0 takes packets toward the server and loses its number 0. Its number 1, arriving at 1 ms
  // with no delay, leaves at once. Rule 1's own number 0 leaves 2 ms after arriving.
  LinkDriver d({Parsed("toward=server,lose=0"), Parsed("toward=client,delay=2000")});
  d.Arrive(0, Voice(kClient, kServer));
  d.Arrive(0, Voice(kServer, kClient));
  d.Arrive(kMs, Voice(kClient, kServer));
  std::vector<LinkRecord> records = d.Run();
  ASSERT_EQ(records.size(), 3u);
  // Sorting by rule then number gives a fixed order, since the run records them in the order their
  // fates were settled.
  std::sort(records.begin(), records.end(), [](const LinkRecord& a, const LinkRecord& b) {
    return std::pair(a.rule, a.number) < std::pair(b.rule, b.number);
  });
  EXPECT_EQ(records[0].fate, LinkFate::kLost);
  EXPECT_EQ(records[1].number, 1u);
  EXPECT_EQ(records[1].out_ns, kMs);
  EXPECT_EQ(records[2].rule, 1);
  EXPECT_EQ(records[2].number, 0u);
  EXPECT_EQ(records[2].toward, Toward::kClient);
  EXPECT_EQ(records[2].out_ns, 2 * kMs);
}

TEST(LinkLogTest, LinesAndTheReader) {
  LinkRecord r;
  r.rule = 1;
  r.number = 17;
  r.toward = Toward::kClient;
  r.protocol = 17;
  r.source_port = 9004;
  r.destination_port = 40312;
  r.in_ns = 8123456789;
  r.out_ns = 8143456789;
  r.swapped = true;
  const std::string line = FormatLinkRecord(r);
  EXPECT_EQ(line,
            "rule=1 n=17 toward=client proto=udp sport=9004 dport=40312 fate=sent in=8123456789 "
            "out=8143456789 swap=1");
  LinkRecord back;
  ASSERT_TRUE(ParseLinkRecord(line, &back));
  EXPECT_EQ(FormatLinkRecord(back), line);
  // 8143456789 − 8123456789 = 20000000 ns, the 20 ms the record was held.
  EXPECT_EQ(back.delay_ns(), 20000000);
  r.fate = LinkFate::kLost;
  // A lost record has no departure, and a protocol outside the named ones travels as its number.
  r.out_ns = -1;
  r.protocol = 47;
  ASSERT_TRUE(ParseLinkRecord(FormatLinkRecord(r), &back));
  EXPECT_EQ(back.fate, LinkFate::kLost);
  EXPECT_EQ(back.protocol, 47);
  for (const char* bad : {"", "rule=1 n=x", "rule=1 fate=gone", "rule=1 toward=up", "n=1",
                          "rule=1 colour=red", "rule=1 n"}) {
    EXPECT_FALSE(ParseLinkRecord(bad, &back)) << bad;
  }

  testing::TempDir dir;
  const std::string path = dir.File("link.log");
  // The blank line between the two records is skipped, so two records are read.
  ASSERT_TRUE(testing::WriteFileBytes(path, line + "\n\n" + FormatLinkRecord(r) + "\n"));
  std::vector<LinkRecord> records;
  std::string error;
  ASSERT_TRUE(ReadLinkLog(path, &records, &error)) << error;
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(RuleRecords(records, 1).size(), 2u);
  EXPECT_TRUE(RuleRecords(records, 0).empty());
  ASSERT_TRUE(testing::WriteFileBytes(path, line + "\nrule=1 n=oops\n"));
  EXPECT_FALSE(ReadLinkLog(path, &records, &error));
  // The error names the failing line as ":2:".
  EXPECT_NE(error.find(":2:"), std::string::npos) << error;
  EXPECT_FALSE(ReadLinkLog(dir.File("none"), &records, &error));
}

}  // namespace
}  // namespace zorvi::peers
