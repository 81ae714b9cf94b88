/*
 * Checks the TTL rewrite against a hand-worked header and random ones, checks that refused packets
 * stay byte for byte the same, and checks that DelayQueue releases packets in order at push time
 * plus the delay while dropping what would exceed its byte limit.
 */
#include "tests/peers/delay_relay.h"

#include <gtest/gtest.h>

#include <random>

namespace zorvi::peers {
namespace {

// A UDP packet's IPv4 header, checksum 0xB861, written out by hand: version 4, 20 bytes,
// length 115, don't fragment, TTL 64, UDP, 192.168.0.1 → 192.168.0.199.
std::vector<uint8_t> Header() {
  return {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
          0xB8, 0x61, 0xC0, 0xA8, 0x00, 0x01, 0xC0, 0xA8, 0x00, 0xC7};
}

TEST(DelayRelayTest, TtlGoesUpByOneWithTheChecksumToMatch) {
  std::vector<uint8_t> packet = Header();
  EXPECT_EQ(Ipv4HeaderChecksum(packet.data(), 20), 0xB861);
  packet.resize(115, 0xAB);
  ASSERT_TRUE(AddOneToTtl(packet.data(), packet.size()));
  // TTL 65; the word (TTL, protocol) grew by 0x0100, so the checksum fell by as much.
  std::vector<uint8_t> want = Header();
  want[8] = 0x41;
  // 0xB861 minus 0x0100 gives 0xB761, the bytes 0xB7 and 0x61.
  want[10] = 0xB7;
  want[11] = 0x61;
  EXPECT_EQ(std::vector<uint8_t>(packet.begin(), packet.begin() + 20), want);
  EXPECT_EQ(packet[20], 0xAB) << "the payload is untouched";
}

TEST(DelayRelayTest, AgreesWithAFullChecksumOnEveryKindOfHeader) {
  std::mt19937 random(7);
  for (int i = 0; i < 20000; ++i) {
    std::vector<uint8_t> packet(24);
    for (uint8_t& b : packet) b = static_cast<uint8_t>(random());
    packet[0] = 0x46;  // 24 bytes of header: one word of options
    // Taking the value modulo 255 keeps the TTL at 254 or below, so AddOneToTtl never refuses and
    // the loop tests only the checksum arithmetic.
    packet[8] = static_cast<uint8_t>(random() % 255);
    // Ipv4HeaderChecksum skips offset 10, so the random bytes there do not matter; writing its
    // result back makes a valid header to start from.
    const uint16_t sum = Ipv4HeaderChecksum(packet.data(), 24);
    packet[10] = static_cast<uint8_t>(sum >> 8);
    packet[11] = static_cast<uint8_t>(sum);
    const uint8_t ttl = packet[8];
    ASSERT_TRUE(AddOneToTtl(packet.data(), packet.size()));
    EXPECT_EQ(packet[8], ttl + 1);
    const uint16_t after = static_cast<uint16_t>(packet[10] << 8 | packet[11]);
    // 0x0000 and 0xFFFF are the same number in one's complement.
    const uint16_t full = Ipv4HeaderChecksum(packet.data(), 24);
    EXPECT_TRUE(after == full || (after ^ full) == 0xFFFF) << i << ": " << after << " " << full;
  }
}

TEST(DelayRelayTest, WhatIsNoIpv4PacketPassesUnchanged) {
  std::vector<uint8_t> ttl255 = Header();
  ttl255[8] = 255;
  std::vector<uint8_t> ipv6(40, 0);
  ipv6[0] = 0x60;
  std::vector<uint8_t> short_header = Header();
  short_header[0] = 0x44;  // 16 bytes of header
  std::vector<uint8_t> cut = Header();
  cut[0] = 0x4F;  // 60 bytes of header in a 20-byte packet
  // Each case reaches a different refusal: TTL 255, version 6, a header shorter than 20 bytes, and
  // a header longer than the packet.
  for (std::vector<uint8_t>* p : {&ttl255, &ipv6, &short_header, &cut}) {
    const std::vector<uint8_t> before = *p;
    EXPECT_FALSE(AddOneToTtl(p->data(), p->size()));
    EXPECT_EQ(*p, before);
  }
  std::vector<uint8_t> tiny = {0x45, 0, 0};
  // Three bytes fail the 20-byte minimum before the header is read.
  EXPECT_FALSE(AddOneToTtl(tiny.data(), tiny.size()));
}

TEST(DelayRelayTest, PacketsLeaveInOrderWhenTheirTimeHasCome) {
  constexpr int64_t kMs = 1000000;
  DelayQueue q(10 * kMs, 10000);
  EXPECT_EQ(q.NanosUntilDue(0), -1);
  const uint8_t a[] = {1, 2, 3};
  const uint8_t b[] = {4};
  ASSERT_TRUE(q.Push(a, sizeof(a), 0));
  ASSERT_TRUE(q.Push(b, sizeof(b), 3 * kMs));
  EXPECT_EQ(q.bytes(), 4u);
  // a is due at 0 + 10 ms and b at 3 + 10 = 13 ms, so at 4 ms the front has 6 ms left.
  EXPECT_EQ(q.NanosUntilDue(4 * kMs), 6 * kMs);
  EXPECT_EQ(q.PopDue(10 * kMs - 1), nullptr);
  const std::vector<uint8_t>* first = q.PopDue(10 * kMs);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(*first, (std::vector<uint8_t>{1, 2, 3}));
  // With a gone, b at 13 ms is the front, 3 ms from now.
  EXPECT_EQ(q.NanosUntilDue(10 * kMs), 3 * kMs);
  EXPECT_EQ(q.PopDue(12 * kMs), nullptr);
  const std::vector<uint8_t>* second = q.PopDue(20 * kMs);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(*second, (std::vector<uint8_t>{4}));
  EXPECT_EQ(q.packets(), 0u);
  EXPECT_EQ(q.bytes(), 0u);
}

TEST(DelayRelayTest, AFullQueueDropsWhatArrives) {
  DelayQueue q(1000, 5);
  const uint8_t p[] = {1, 2, 3};
  EXPECT_TRUE(q.Push(p, 3, 0));
  // 3 + 3 = 6 bytes would exceed the limit of 5, so this copy is dropped and counted.
  EXPECT_FALSE(q.Push(p, 3, 0));
  // 3 + 2 = 5 equals the limit, which the check still accepts.
  EXPECT_TRUE(q.Push(p, 2, 0));
  EXPECT_EQ(q.dropped(), 1u);
  EXPECT_EQ(q.packets(), 2u);
  ASSERT_NE(q.PopDue(1000), nullptr);
  // Popping the first packet frees 3 bytes, leaving 2, and 2 + 3 = 5 fits again.
  EXPECT_TRUE(q.Push(p, 3, 0)) << "room again";
}

}  // namespace
}  // namespace zorvi::peers
