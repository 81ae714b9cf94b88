/*
 * Checks the wire layout byte by byte against golden vectors. Also covers the writer's silent
 * truncation and patch bounds, and the reader's parsing of a full info reply. Last, it checks the
 * reader's lasting failure on short, empty or oversized input.
 */
#include "engine/data_stream.h"

#include <gtest/gtest.h>

#include <vector>

namespace zorvi::engine {
namespace {

// Copies only the written bytes, not the whole capacity, so each comparison sees exactly what a
// datagram would carry.
std::vector<uint8_t> Bytes(const DataOutputStream& s) {
  return std::vector<uint8_t>(s.data(), s.data() + s.size());
}

TEST(DataOutputStreamTest, BigEndianFieldsWithoutPadding) {
  DataOutputStream s;
  EXPECT_EQ(s.capacity(), 1024u);
  s.WriteU16(0x0204);
  s.WriteU32(0x01020304);
  s.WriteU64(0x1122334455667788ull);
  s.WriteU8(0xAB);
  // -2 in two's complement gives FF FF FF FE.
  s.WriteI32(-2);
  EXPECT_EQ(Bytes(s),
            (std::vector<uint8_t>{0x02, 0x04, 0x01, 0x02, 0x03, 0x04, 0x11, 0x22, 0x33, 0x44, 0x55,
                                  0x66, 0x77, 0x88, 0xAB, 0xFF, 0xFF, 0xFF, 0xFE}));
}

// An information request as the capacity protocol lays it out: type, session high, session low.
TEST(DataOutputStreamTest, InfoRequestGolden) {
  DataOutputStream s(512);
  s.WriteU16(0x0204);
  s.WriteU32(0x00001234);
  s.WriteU32(0xCAFEBABE);
  const std::vector<uint8_t> golden = {0x02, 0x04, 0x00, 0x00, 0x12, 0x34, 0xCA, 0xFE, 0xBA, 0xBE};
  EXPECT_EQ(Bytes(s), golden);
}

TEST(DataOutputStreamTest, BytesBeyondCapacityAreDropped) {
  // Capacity 5: the first word fits and one byte of the second; the U64 and the zeros find no room
  // and are dropped.
  DataOutputStream s(5);
  s.WriteU32(0x01020304);
  s.WriteU32(0x05060708);
  s.WriteU64(1);
  s.WriteZeros(10);
  EXPECT_EQ(Bytes(s), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
}

TEST(DataOutputStreamTest, PatchRewritesOnlyWrittenBytes) {
  DataOutputStream s(64);
  s.WriteU16(0x0208);
  s.WriteU32(0);
  s.WriteZeros(4);
  EXPECT_TRUE(s.PatchU32(2, 0xA1B2C3D4));
  EXPECT_TRUE(s.PatchU32(6, 7));
  // Offset 7 leaves only 3 of the 10 written bytes, so the patch is refused and nothing changes.
  EXPECT_FALSE(s.PatchU32(7, 1));
  EXPECT_FALSE(s.PatchU32(100, 1));
  EXPECT_EQ(Bytes(s), (std::vector<uint8_t>{0x02, 0x08, 0xA1, 0xB2, 0xC3, 0xD4, 0, 0, 0, 7}));
  s.Clear();
  EXPECT_EQ(s.size(), 0u);
}

TEST(DataInputStreamTest, ReadsAnInfoReply) {
  // type, session id, 20-byte ticket, maxTransfer, maxBandwidth, maxPacketRate: 50 bytes.
  std::vector<uint8_t> d = {0x02, 0x05, 0, 0, 0, 1, 0, 0, 0, 2};
  for (int i = 0; i < 20; ++i) d.push_back(static_cast<uint8_t>(0xA0 + i));
  for (uint8_t b : {0, 0, 0, 9, 0, 0x10, 0, 0}) d.push_back(b);
  // The bytes 0x01312D00 decode to the 20000000 checked below, and 0x2710 on the next line to
  // 10000.
  for (uint8_t b : {0, 0, 0, 0, 0x01, 0x31, 0x2D, 0x00}) d.push_back(b);
  for (uint8_t b : {0, 0, 0x27, 0x10}) d.push_back(b);
  ASSERT_EQ(d.size(), 50u);

  DataInputStream in(d.data(), d.size());
  uint16_t type = 0;
  uint64_t session = 0, transfer = 0, bandwidth = 0;
  uint8_t ticket[20];
  uint32_t rate = 0;
  ASSERT_TRUE(in.ReadU16(&type));
  ASSERT_TRUE(in.ReadU64(&session));
  ASSERT_TRUE(in.ReadBytes(ticket, sizeof(ticket)));
  ASSERT_TRUE(in.ReadU64(&transfer));
  ASSERT_TRUE(in.ReadU64(&bandwidth));
  ASSERT_TRUE(in.ReadU32(&rate));
  EXPECT_EQ(type, 0x0205);
  EXPECT_EQ(session, 0x0000000100000002ull);
  EXPECT_EQ(ticket[19], 0xA0 + 19);
  EXPECT_EQ(transfer, 0x0000000900100000ull);
  EXPECT_EQ(bandwidth, 20000000ull);
  EXPECT_EQ(rate, 10000u);
  EXPECT_EQ(in.remaining(), 0u);
  EXPECT_FALSE(in.failed());
}

TEST(DataInputStreamTest, ShortDatagramFailsAndStaysFailed) {
  // The U64 needs 8 bytes but only 7 follow the type, so the read fails and session keeps 0x55.
  const uint8_t d[] = {0x02, 0x03, 0, 0, 0, 0, 0, 0, 0};  // 9 bytes: the session id is short
  DataInputStream in(d, sizeof(d));
  uint16_t type = 0;
  uint64_t session = 0x55;
  ASSERT_TRUE(in.ReadU16(&type));
  EXPECT_FALSE(in.ReadU64(&session));
  EXPECT_EQ(session, 0x55u);
  EXPECT_TRUE(in.failed());
  uint8_t b = 0x77;
  EXPECT_FALSE(in.ReadU8(&b)) << "no more reads after a failure";
  EXPECT_EQ(b, 0x77);
  EXPECT_EQ(in.remaining(), 0u);

  // A null, empty stream fails at its first read and leaves the output untouched.
  DataInputStream empty(nullptr, 0);
  int32_t v = 3;
  EXPECT_FALSE(empty.ReadI32(&v));
  EXPECT_EQ(v, 3);
  DataInputStream skip(d, sizeof(d));
  EXPECT_TRUE(skip.Skip(9));
  EXPECT_FALSE(skip.Skip(1));
  DataInputStream big(d, sizeof(d));
  // SIZE_MAX would wrap a pos_ + n check; Take's subtraction rejects it.
  EXPECT_FALSE(big.Skip(SIZE_MAX));
}

}  // namespace
}  // namespace zorvi::engine
