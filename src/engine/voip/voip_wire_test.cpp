// Golden bytes of every VoIP datagram, written by hand from the layouts.
#include "engine/voip/voip_wire.h"

#include <gtest/gtest.h>

#include <vector>

namespace zorvi::engine {
namespace {

using Bytes = std::vector<uint8_t>;
// Each byte from 01 to 08 is distinct, so the goldens show the session written high word first.
constexpr uint64_t kSession = 0x0102030405060708ull;

TEST(VoipWireTest, SendSessionStart) {
  // 1500 is 0x05DC and 160 is 0xA0; the expected 24 bytes are the 10-byte header, the u64 and two
  // i32 fields.
  EXPECT_EQ(BuildSendSessionStart(kSession, 1500, 10, 160),
            (Bytes{0x00, 0x01,                                      // type
                   0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // session
                   0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0xDC,  // packets per test
                   0x00, 0x00, 0x00, 0x0A,                          // seconds
                   0x00, 0x00, 0x00, 0xA0}));                       // bytes per packet
}

TEST(VoipWireTest, ReportRequest) {
  // 14 bytes in all: the header followed by page index 3 as a big-endian u32.
  EXPECT_EQ(BuildReportRequest(kSession, 3), (Bytes{0x00, 0x04, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                                                    0x07, 0x08, 0x00, 0x00, 0x00, 0x03}));
}

TEST(VoipWireTest, ReceiveSessionStart) {
  // Without a cookie argument the datagram ends after dscp 46 (0x2E), at 24 bytes; 50 packets per
  // second is 0x32.
  EXPECT_EQ(BuildReceiveSessionStart(kSession, 160, 10, 50, 46),
            (Bytes{0x10, 0x01, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // type, session
                   0x00, 0x00, 0x00, 0xA0,                                      // bytes
                   0x00, 0x00, 0x00, 0x0A,                                      // seconds
                   0x00, 0x00, 0x00, 0x32,                                      // pps
                   0x00, 0x2E}));                                               // dscp
}

TEST(VoipWireTest, ReceiveSessionStartAnsweringACookie) {
  // The same start followed by the cookie's eight bytes, making 32 in all.
  EXPECT_EQ(BuildReceiveSessionStart(kSession, 160, 10, 50, 46, 0xA1A2A3A4A5A6A7A8ull),
            (Bytes{0x10, 0x01, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // type, session
                   0x00, 0x00, 0x00, 0xA0,                                      // bytes
                   0x00, 0x00, 0x00, 0x0A,                                      // seconds
                   0x00, 0x00, 0x00, 0x32,                                      // pps
                   0x00, 0x2E,                                                  // dscp
                   0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8}));           // cookie
}

TEST(VoipWireTest, VoiceDataCarriesItsNumberAndFillerUpToTheSize) {
  const uint8_t filler[] = {'A', 'B', 'C', 'D', 'E', 'F'};
  // Size 24 takes 24 - 18 = 6 filler bytes, which is exactly the array's length.
  VoiceDataPacket packet(kSession, 24, filler);
  packet.SetIndex(7);
  EXPECT_EQ(Bytes(packet.data(), packet.data() + packet.size()),
            (Bytes{0x00, 0x03, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // type, session
                   0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07,              // packet number
                   'A',  'B',  'C',  'D',  'E',  'F'}));
  // A second SetIndex overwrites the earlier 7 in place. Bytes 10 to 17 hold the whole packet
  // number, and byte 18 is still the first filler byte.
  packet.SetIndex(0x01020304);
  EXPECT_EQ(Bytes(packet.data() + 10, packet.data() + 18),
            (Bytes{0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04}))
      << "only the packet number changes";
  EXPECT_EQ(packet.data()[18], 'A');
}

TEST(VoipWireTest, VoiceDataIsNeverShorterThanItsHeader) {
  // Negative, zero and too-small sizes all clamp to the 18-byte header. A nullptr filler is enough
  // because none of these sizes needs a filler byte.
  for (int32_t size : {-5, 0, 10, 18}) {
    VoiceDataPacket packet(kSession, size, nullptr);
    EXPECT_EQ(packet.size(), 18u) << size;
  }
}

TEST(VoipWireTest, ServerVoiceDataReader) {
  // 22 bytes of header and body, plus two trailing filler bytes that the reader must ignore.
  const Bytes datagram = {0x00, 0x03, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                          0x08, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0xF4,  // send time
                          0x00, 0x00, 0x00, 0x05,                                // index
                          0xEE, 0xEE};                                           // filler
  DataInputStream in(datagram.data(), datagram.size());
  uint16_t type = 0;
  uint64_t session = 0, send_time = 0;
  uint32_t index = 0;
  ASSERT_TRUE(ReadVoipHeader(&in, &type, &session));
  EXPECT_EQ(type, kVoipVoiceData);
  EXPECT_EQ(session, kSession);
  ASSERT_TRUE(ReadServerVoiceData(&in, &send_time, &index));
  // The high word 1 stays in the u64; only the 32-bit cast gives 0x1F4, which is 500.
  EXPECT_EQ(send_time, 0x00000001000001F4ull);
  EXPECT_EQ(static_cast<uint32_t>(send_time), 500u) << "the low word is the ms value";
  EXPECT_EQ(index, 5u);

  // Tries every prefix shorter than 22 bytes. The header needs 10 of them, and any cut from 10 to
  // 21 leaves the 12-byte body incomplete.
  for (size_t cut = 0; cut < 22; ++cut) {
    DataInputStream s(datagram.data(), cut);
    const bool header = ReadVoipHeader(&s, &type, &session);
    EXPECT_EQ(header, cut >= 10) << cut;
    if (header) {
      // Only prefixes whose header was read reach the body reader, which must still report false.
      EXPECT_FALSE(ReadServerVoiceData(&s, &send_time, &index)) << cut;
    }
  }
}

}  // namespace
}  // namespace zorvi::engine
