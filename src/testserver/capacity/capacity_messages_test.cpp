// Golden bytes of the capacity datagrams as the server reads and writes them, written by hand
// from the layouts.
#include "testserver/capacity/capacity_messages.h"

#include <gtest/gtest.h>

#include <string>

namespace zorvi::testserver {
namespace {

// Takes two hex digits at each non-space position and skips the second with the extra increment,
// so "02 0a" yields the bytes 0x02 and 0x0A.
std::string Hex(std::string_view text) {  // "02 04 ..." → bytes
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ' ') continue;
    out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    ++i;
  }
  return out;
}

// Trailing spaces let these pieces be concatenated straight into a Hex string; kSession is
// kSessionId written high byte first.
const std::string kSession = "01 02 03 04 05 06 07 08 ";
const std::string kTicket = "a0 a1 a2 a3 a4 a5 a6 a7 a8 a9 aa ab ac ad ae af b0 b1 b2 b3 ";
constexpr uint64_t kSessionId = 0x0102030405060708ull;

// Bytes 0xA0 to 0xB3, the same twenty as kTicket.
Ticket TheTicket() {
  Ticket t;
  for (size_t i = 0; i < t.size(); ++i) t[i] = static_cast<uint8_t>(0xA0 + i);
  return t;
}

TEST(CapacityMessagesTest, InfoRequestAndReply) {
  const auto r = ReadInfoRequest(Hex("02 04 " + kSession));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->session, kSessionId);
  // Nine session bytes leave the datagram one short of the 10-byte head, so it is refused as a
  // whole.
  EXPECT_FALSE(ReadInfoRequest(Hex("02 04 01 02 03 04 05 06 07")));
  // The limits are given in ServerLimits order; the reply is 2 + 8 + 20 + 8 + 8 + 4 = 50 bytes.
  EXPECT_EQ(WriteInfoReply(kSessionId, TheTicket(), {100000000, 12500000, 10000}),
            Hex("02 05 " + kSession + kTicket +
                "00 00 00 00 05 f5 e1 00 "  // max transfer 100000000
                "00 00 00 00 00 be bc 20 "  // max bandwidth 12500000
                "00 00 27 10"));            // max packet rate 10000
}

TEST(CapacityMessagesTest, BeginDownstreamTakesTheFullRate) {
  // 70000 packets per second: 65535 in the 16-bit field, exactly in the 32-bit one.
  const auto b = ReadBeginDownstream(
      Hex("02 01 " + kSession + kTicket + "00 00 03 e8 ff ff 00 00 01 2c 00 01 11 70"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->session, kSessionId);
  EXPECT_EQ(b->ticket, TheTicket());
  EXPECT_EQ(b->packet_size, 1000u);
  EXPECT_EQ(b->total_packets, 300u);
  // 0x00011170 is 70000: the rate comes from the 32-bit field, not the saturated ff ff.
  EXPECT_EQ(b->packets_per_second, 70000u);
  // Cut right after the 16-bit rate, 36 of the 44 bytes.
  EXPECT_FALSE(ReadBeginDownstream(Hex("02 01 " + kSession + kTicket + "00 00 03 e8 ff ff")));
}

TEST(CapacityMessagesTest, BeginUpstream) {
  // Upstream adds the final-stream byte between the total and the 32-bit rate: 45 bytes.
  const auto b = ReadBeginUpstream(
      Hex("02 06 " + kSession + kTicket + "00 00 00 64 00 c8 00 00 00 0a 01 00 00 00 c8"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->packet_size, 100u);
  EXPECT_EQ(b->total_packets, 10u);
  EXPECT_TRUE(b->final_stream);
  EXPECT_EQ(b->packets_per_second, 200u);
  // One byte short of 45, so nothing is read.
  EXPECT_FALSE(ReadBeginUpstream(
      Hex("02 06 " + kSession + kTicket + "00 00 00 64 00 c8 00 00 00 0a 01 00 00 00")));
  EXPECT_EQ(WriteUpstreamAck(kSessionId, 0x1122334455667788ull),
            Hex("02 07 " + kSession + "11 22 33 44 55 66 77 88"));
}

TEST(CapacityMessagesTest, UpstreamDataWholeAndCut) {
  // Token at bytes 30 to 38, four more bytes, the sequence at 42 to 46, then two bytes of padding:
  // 48 in all.
  const std::string whole =
      Hex("02 08 " + kSession + kTicket + "11 22 33 44 55 66 77 88 50 4b 49 58 00 00 01 02 00 00");
  auto d = ReadUpstreamData(whole);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->session, kSessionId);
  ASSERT_TRUE(d->token);
  EXPECT_EQ(*d->token, 0x1122334455667788ull);
  ASSERT_TRUE(d->sequence);
  EXPECT_EQ(*d->sequence, 0x0102u);
  // 40 bytes: the sequence number is cut off; 20: only the session is whole.
  d = ReadUpstreamData(whole.substr(0, 40));
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->token);
  EXPECT_FALSE(d->sequence);
  d = ReadUpstreamData(whole.substr(0, 20));
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->ticket);
  EXPECT_FALSE(d->token);
  // Nine bytes cannot hold the session, so the datagram is refused.
  EXPECT_FALSE(ReadUpstreamData(whole.substr(0, 9)));
}

TEST(CapacityMessagesTest, ResultRequestAndPage) {
  // 39 bytes, the page number last.
  const auto r =
      ReadResultRequest(Hex("02 09 " + kSession + kTicket + "11 22 33 44 55 66 77 88 03"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->page, 3);
  EXPECT_EQ(r->token, 0x1122334455667788ull);
  const ResultEntry entries[] = {{10, 1000}, {0, 0}};
  ResultPage page;
  page.elapsed_ms = 1990;
  page.bytes = 300000;
  // -2 is written in two's complement as ff fe.
  page.loss = -2;
  page.page_count = 2;
  page.first_index = 170;
  // 1990 is 0x7c6, 300000 is 0x493e0 and 170 is 0xaa; each entry is its time, then its bytes.
  EXPECT_EQ(WriteResultPage(kSessionId, page, entries, 2),
            Hex("02 0a " + kSession +
                "00 00 00 00 00 00 07 c6 "  // elapsed
                "00 00 00 00 00 04 93 e0 "  // bytes
                "ff fe 00 02 "              // loss, reserved, page count
                "00 00 00 02 00 00 00 aa "  // entries, first index
                "00 00 00 0a 00 00 03 e8 00 00 00 00 00 00 00 00"));
}

TEST(CapacityMessagesTest, ErrorAndData) {
  EXPECT_EQ(WriteServerError(kSessionId, 3), Hex("02 03 " + kSession + "00 00 00 03"));
  std::string data = WriteDownstreamData(kSessionId, 20);
  // The sequence fills bytes 10 to 14; the six bytes after stay zero.
  SetDownstreamSequence(&data, 0x01020304);
  EXPECT_EQ(data, Hex("02 02 " + kSession + "01 02 03 04 00 00 00 00 00 00"));
  EXPECT_EQ(WriteDownstreamData(kSessionId, 2).size(), 14u) << "never shorter than its head";
  // A single byte has no whole type, so 0.
  EXPECT_EQ(DatagramType(Hex("02")), 0);
  EXPECT_EQ(DatagramType(Hex("02 09")), 0x0209);
}

}  // namespace
}  // namespace zorvi::testserver
