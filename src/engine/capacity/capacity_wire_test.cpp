// Golden bytes of every capacity datagram, both directions, written by hand from the layouts.
#include "engine/capacity/capacity_wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvi::engine {
namespace {

// Turns the spaced hex text into bytes. Each non-space character starts a two-digit pair, and ++i
// skips the second digit, so every byte must be written as exactly two digits.
std::vector<uint8_t> Hex(const std::string& text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ' ') continue;
    out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    ++i;
  }
  return out;
}

// Copies only the bytes that were written, up to size(), not the stream's whole capacity.
std::vector<uint8_t> Bytes(const DataOutputStream& out) {
  return std::vector<uint8_t>(out.data(), out.data() + out.size());
}

// These 8 bytes are the same session as kS (two 32-bit words) and as kSessionId (one u64).
const std::string kSession = "01 02 03 04 05 06 07 08 ";
// Bytes 0xA0 to 0xB3, matching what Ticket() builds.
const std::string kTicket = "a0 a1 a2 a3 a4 a5 a6 a7 a8 a9 aa ab ac ad ae af b0 b1 b2 b3 ";
const std::string kToken = "11 22 33 44 55 66 77 88 ";
constexpr CapacitySession kS{0x01020304, 0x05060708};
constexpr uint64_t kSessionId = 0x0102030405060708ull;
constexpr uint64_t kTokenValue = 0x1122334455667788ull;

CapacityTicket Ticket() {
  CapacityTicket t;
  for (size_t i = 0; i < t.size(); ++i) t[i] = static_cast<uint8_t>(0xA0 + i);
  return t;
}

// Expects 10 bytes: the type, then the session.
TEST(CapacityWireTest, InfoRequest) {
  DataOutputStream out(512);
  BuildInfoRequest(&out, kS);
  EXPECT_EQ(Bytes(out), Hex("02 04 " + kSession));
}

TEST(CapacityWireTest, BeginDownstreamRateFields) {
  DataOutputStream out(512);
  // 1000 is 00 00 03 e8 and 600 is 02 58 in the u16 field and 00 00 02 58 in the u32 field.
  BuildBeginDownstream(&out, kS, Ticket(), 1000, 600, 1000);
  EXPECT_EQ(Bytes(out),
            Hex("02 01 " + kSession + kTicket + "00 00 03 e8 02 58 00 00 03 e8 00 00 02 58"));
  // Above 65535 packets per second: 65535 in the 16-bit field, exactly in the 32-bit one.
  out.Clear();
  // 100 is 0x64 and 300 is 0x12c. 70000 is 0x11170, which does not fit in 16 bits and so appears
  // as ff ff, but exactly as 00 01 11 70 in the u32 field.
  BuildBeginDownstream(&out, kS, Ticket(), 100, 70000, 300);
  EXPECT_EQ(Bytes(out),
            Hex("02 01 " + kSession + kTicket + "00 00 00 64 ff ff 00 00 01 2c 00 01 11 70"));
  EXPECT_EQ(out.size(), 44u);
  // Checks the clamp boundary: 65535 is kept and 65536 is clamped.
  EXPECT_EQ(ShortPacketRate(65535), 65535);
  EXPECT_EQ(ShortPacketRate(65536), 65535);
}

TEST(CapacityWireTest, BeginUpstream) {
  DataOutputStream out(1024);
  // 280000 is 0x445c0, and the final flag is written as 01 before the exact rate.
  BuildBeginUpstream(&out, kS, Ticket(), 1000, 70000, 280000, true);
  EXPECT_EQ(Bytes(out),
            Hex("02 06 " + kSession + kTicket + "00 00 03 e8 ff ff 00 04 45 c0 01 00 01 11 70"));
  out.Clear();
  // 1200 is 0x4b0, and the flag is 00 when the stream is not final.
  BuildBeginUpstream(&out, kS, Ticket(), 1000, 600, 1200, false);
  EXPECT_EQ(Bytes(out),
            Hex("02 06 " + kSession + kTicket + "00 00 03 e8 02 58 00 00 04 b0 00 00 00 02 58"));
  EXPECT_EQ(out.size(), 45u);
}

TEST(CapacityWireTest, UpstreamDataAndItsSequenceNumber) {
  // A capacity of 50 holds the 46-byte header plus 4 zero bytes. The patch writes 7 at offset 42.
  DataOutputStream out(50);
  BuildUpstreamData(&out, kS, Ticket(), kTokenValue);
  ASSERT_TRUE(out.PatchU32(kUpstreamSequenceOffset, 7));
  EXPECT_EQ(Bytes(out),
            Hex("02 08 " + kSession + kTicket + kToken + "50 4b 49 58 00 00 00 07 00 00 00 00"));
}

TEST(CapacityWireTest, UpstreamDataBelow46BytesIsCutAndLosesItsSequence) {
  // A capacity of 40 cuts the datagram after "PK" (38+2), so offset 42 no longer exists and the
  // patch is refused.
  DataOutputStream out(40);
  BuildUpstreamData(&out, kS, Ticket(), kTokenValue);
  EXPECT_EQ(Bytes(out), Hex("02 08 " + kSession + kTicket + kToken + "50 4b"));
  EXPECT_FALSE(out.PatchU32(kUpstreamSequenceOffset, 7));
  // A capacity of 12 keeps the head plus only 2 ticket bytes.
  DataOutputStream tiny(12);
  BuildUpstreamData(&tiny, kS, Ticket(), kTokenValue);
  EXPECT_EQ(Bytes(tiny), Hex("02 08 " + kSession + "a0 a1"));
}

TEST(CapacityWireTest, RequestUpstreamResult) {
  DataOutputStream out(512);
  BuildRequestUpstreamResult(&out, kS, Ticket(), kTokenValue, 3);
  EXPECT_EQ(Bytes(out), Hex("02 09 " + kSession + kTicket + kToken + "03"));
  EXPECT_EQ(out.size(), 39u);
}

// By default, parses the bytes as a datagram of the test session.
ParsedDatagram Parse(const std::string& hex, uint64_t session = kSessionId) {
  const std::vector<uint8_t> b = Hex(hex);
  return ParseServerDatagram(b.data(), b.size(), session);
}

TEST(CapacityWireTest, InfoReply) {
  // max_transfer is 0x00000001000F4240, whose high word is 1; 0xbebc20 is 12500000 and 0x2710 is
  // 10000.
  const std::string reply =
      "02 05 " + kSession + kTicket + "00 00 00 01 00 0f 42 40 00 00 00 00 00 be bc 20 00 00 27 10";
  ParsedDatagram d = Parse(reply);
  ASSERT_EQ(d.kind, ServerDatagram::kInfo);
  EXPECT_EQ(d.ticket, Ticket());
  EXPECT_EQ(d.max_transfer, 0x00000001000F4240ull) << "64-bit: high word, then low word";
  EXPECT_EQ(d.max_bandwidth, 12500000u);
  EXPECT_EQ(d.max_packet_rate, 10000u);
  EXPECT_EQ(Parse(reply, kSessionId + 1).kind, ServerDatagram::kForeignSession);
  // Dropping the trailing " 10" removes one byte, leaving 49 of the 50 bytes that InfoReply needs.
  // The type is still reported.
  d = Parse(reply.substr(0, reply.size() - 3));
  EXPECT_EQ(d.kind, ServerDatagram::kTooShort);
  EXPECT_EQ(d.type, kCapInfoReply);
}

TEST(CapacityWireTest, DownstreamDataErrorAndAck) {
  // The sequence is 0x0102, and the trailing ff ff ff is filler that the parser ignores.
  ParsedDatagram d = Parse("02 02 " + kSession + "00 00 01 02 ff ff ff");
  ASSERT_EQ(d.kind, ServerDatagram::kData);
  EXPECT_EQ(d.sequence, 0x0102u);
  // Only 3 of the 4 sequence bytes are present.
  EXPECT_EQ(Parse("02 02 " + kSession + "00 00 01").kind, ServerDatagram::kTooShort);
  // ff ff ff fe is read as a signed i32, giving -2.
  d = Parse("02 03 " + kSession + "ff ff ff fe");
  ASSERT_EQ(d.kind, ServerDatagram::kError);
  EXPECT_EQ(d.error_code, -2);
  d = Parse("02 07 " + kSession + kToken);
  ASSERT_EQ(d.kind, ServerDatagram::kAck);
  EXPECT_EQ(d.token, kTokenValue);
  EXPECT_EQ(Parse("02 07 " + kSession + "11 22").kind, ServerDatagram::kTooShort);
}

TEST(CapacityWireTest, OddDatagrams) {
  // A single byte is not even a whole type, so type stays 0.
  ParsedDatagram d = Parse("02");
  EXPECT_EQ(d.kind, ServerDatagram::kTooShort);
  EXPECT_EQ(d.type, 0);
  // The type is present but only 3 session bytes follow.
  d = Parse("02 05 01 02 03");
  EXPECT_EQ(d.kind, ServerDatagram::kTooShort);
  EXPECT_EQ(d.type, 0x0205);
  // 0x0299 is not a type the parser knows.
  EXPECT_EQ(Parse("02 99 " + kSession).kind, ServerDatagram::kUnknownType);
  EXPECT_EQ(Parse("02 01 " + kSession + kTicket).kind, ServerDatagram::kUnknownType)
      << "the agent's own request type never comes from the server";
  // A datagram that is otherwise valid is foreign when the expected session is 5.
  EXPECT_EQ(Parse("02 02 " + kSession + "00 00 00 00", 5).kind, ServerDatagram::kForeignSession);
  // A null buffer is too short whatever length is claimed.
  EXPECT_EQ(ParseServerDatagram(nullptr, 10, 0).kind, ServerDatagram::kTooShort);
}

TEST(CapacityWireTest, ResultPageAndItsEntries) {
  // The head is 10 + 28 = 38 bytes. The third entry has its time (0x1e) but no size.
  const std::string page = "02 0a " + kSession +
                           "00 00 00 00 00 00 07 c6 "  // elapsed 1990 ms
                           "00 00 00 00 00 04 93 e0 "  // bytes 300000
                           "ff fe 09 02 "              // loss -2, reserved, 2 pages
                           "00 00 00 03 00 00 00 01 "  // 3 entries from index 1
                           "00 00 00 0a 00 00 03 e8 00 00 00 14 00 00 03 e8 00 00 00 1e";
  const std::vector<uint8_t> bytes = Hex(page);
  const ParsedDatagram d = ParseServerDatagram(bytes.data(), bytes.size(), kSessionId);
  ASSERT_EQ(d.kind, ServerDatagram::kPage);
  EXPECT_EQ(d.page.elapsed_ms, 1990u);
  EXPECT_EQ(d.page.bytes, 300000u);
  EXPECT_EQ(d.page.loss, -2);
  EXPECT_EQ(d.page.reserved, 9);
  EXPECT_EQ(d.page.page_count, 2);
  EXPECT_EQ(d.page.entry_count, 3u);
  EXPECT_EQ(d.page.first_index, 1u);
  // Three records: entry 0 → record 1, entry 1 → record 2 (beyond: none), and the third entry
  // is cut short, so it is not read.
  std::vector<PacketRecord> records(3, PacketRecord{0, 0});
  // Record 0 is before first_index, so it keeps its zeros.
  EXPECT_EQ(ApplyResultPageEntries(bytes.data(), bytes.size(), d.page, records.data(), 3), 2u);
  EXPECT_EQ(records[0].bytes, 0);
  EXPECT_EQ(records[1].time, 10);
  EXPECT_EQ(records[1].bytes, 1000);
  EXPECT_EQ(records[2].time, 20);
  // With count 2, only entry 0 fits, in record 1.
  EXPECT_EQ(ApplyResultPageEntries(bytes.data(), bytes.size(), d.page, records.data(), 2), 1u);
  // 37 bytes is one byte short of the page head, but the type is still reported.
  const ParsedDatagram cut = ParseServerDatagram(bytes.data(), 37, kSessionId);
  EXPECT_EQ(cut.kind, ServerDatagram::kTooShort);
  EXPECT_EQ(cut.type, kCapUpstreamResultPage);
}

}  // namespace
}  // namespace zorvi::engine
