// Golden bytes of the datagrams the server writes, by hand from the layouts.
#include "testserver/voip/voip_datagram.h"

#include <gtest/gtest.h>

#include <string>

namespace zorvi::testserver::voip {
namespace {

// Each byte differs, so a wrong byte order or a missing byte shows up in the expected bytes.
constexpr uint64_t kSession = 0x0102030405060708ull;

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

// An acknowledgement is only the type and session, 10 bytes.
TEST(VoipDatagramTest, Acknowledgements) {
  EXPECT_EQ(Header(kSendSessionAck, kSession),
            Bytes({0x00, 0x02, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}));
  EXPECT_EQ(Header(kReceiveSessionAck, kSession),
            Bytes({0x10, 0x02, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}));
}

TEST(VoipDatagramTest, Cookie) {
  EXPECT_EQ(CookieDatagram(kSession, 0xA1A2A3A4A5A6A7A8ull),
            Bytes({0x10, 0x03, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // type, session
                   0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8}));           // cookie
}

// 20 is written as 0x14, and -1 and -2 are their two's-complement patterns; the second case has no
// end mark at all.
TEST(VoipDatagramTest, ReportPages) {
  EXPECT_EQ(ReportPageDatagram(kSession, 2, {20, -1}),
            Bytes({0x00, 0x05, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // type, session
                   0x00, 0x00, 0x00, 0x02,                                      // page index
                   0x00, 0x00, 0x00, 0x14,                                      // 20 ms
                   0xFF, 0xFF, 0xFF, 0xFF,                                      // lost
                   0xFF, 0xFF, 0xFF, 0xFE}));                                   // end of page
  EXPECT_EQ(ReportPageDatagram(kSession, 3, {}), Bytes({0x00, 0x05, 0x01, 0x02, 0x03, 0x04, 0x05,
                                                        0x06, 0x07, 0x08, 0x00, 0x00, 0x00, 0x03}))
      << "no times at all: no more pages";
}

// send_ms 500 becomes the 8-byte 0x01F4 and index 5 becomes 0x05. Size 26 adds four filler bytes,
// which are not checked.
TEST(VoipDatagramTest, VoiceData) {
  const std::string d = VoiceDatagram(kSession, 500, 5, 26);
  EXPECT_EQ(d.substr(0, 22),
            Bytes({0x00, 0x03, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // type, session
                   0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0xF4,              // send time
                   0x00, 0x00, 0x00, 0x05}));                                   // index
  EXPECT_EQ(d.size(), 26u);
  // A requested size of 10 is below the header, so the datagram stays at 22 bytes.
  EXPECT_EQ(VoiceDatagram(kSession, 0, 0, 10).size(), kServerVoiceHeader);
}

// Reading a 10-byte header from every prefix of it: each cut shorter than 10 must fail and only
// the full length succeeds.
TEST(VoipDatagramTest, ReaderNeverReadsPastTheEnd) {
  const std::string d = Header(kSendSessionStart, kSession);
  for (size_t cut = 0; cut <= d.size(); ++cut) {
    Reader in(std::string_view(d).substr(0, cut));
    uint16_t type = 0;
    uint64_t session = 0;
    // The && stops at the first failed field, so U64 is tried only after U16 succeeded.
    const bool ok = in.U16(&type) && in.U64(&session);
    EXPECT_EQ(ok, cut == d.size()) << cut;
  }
}

}  // namespace
}  // namespace zorvi::testserver::voip
