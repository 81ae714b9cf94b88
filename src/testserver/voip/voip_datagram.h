// The VoIP ports' datagrams as the server reads and writes them.
//
// Every datagram begins with a 16-bit type and the 64-bit session id the agent drew; fields
// follow without padding, big-endian, a 64-bit value as its high then its low 32-bit word.
//
//   agent → upload port    0x0001 SendSessionStart   packets u64, seconds i32, bytes i32
//                          0x0003 VoiceData          packet number u64, filler
//                          0x0004 ReportRequest      page index u32
//   upload port → agent    0x0002 SendSessionAck
//                          0x0005 ReportPage         page index u32, i32 times (ms ≥ 0, -1 lost),
//                                                    -2 after the last; no time at all: no more
//                                                    pages
//   agent → download port  0x1001 ReceiveSessionStart bytes i32, seconds i32, pps i32, dscp u16,
//                                                    then the cookie u64 when it answers one
//   download port → agent  0x1003 ReceiveSessionCookie cookie u64 (18 bytes)
//                          0x1002 ReceiveSessionAck
//                          0x0003 VoiceData          send time u64 (ms), index u32, filler
//
// Thread safety: pure functions and plain values. Failure: the reader answers false for a field
// that runs past the datagram's end and never reads beyond it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zorvi::testserver::voip {

inline constexpr uint16_t kSendSessionStart = 0x0001;
inline constexpr uint16_t kSendSessionAck = 0x0002;
inline constexpr uint16_t kVoiceData = 0x0003;
inline constexpr uint16_t kReportRequest = 0x0004;
inline constexpr uint16_t kReportPage = 0x0005;
inline constexpr uint16_t kReceiveSessionStart = 0x1001;
inline constexpr uint16_t kReceiveSessionAck = 0x1002;
inline constexpr uint16_t kReceiveSessionCookie = 0x1003;
// The largest VoiceData the download port sends: what the agent asks for is bounded by it.
inline constexpr int32_t kMaxServerVoiceBytes = 1468;

inline constexpr int32_t kTimeLost = -1;
inline constexpr int32_t kPageEnd = -2;
// Receive times per report page: a page stays well inside one Ethernet frame (and inside the
// agent's 2000-byte receive buffer).
inline constexpr size_t kTimesPerPage = 256;
// Type, session, send time and index: the smallest server VoiceData.
inline constexpr size_t kServerVoiceHeader = 22;

class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  bool U16(uint16_t* v);
  bool U32(uint32_t* v);
  bool I32(int32_t* v);
  bool U64(uint64_t* v);
  size_t remaining() const { return bytes_.size() - at_; }

 private:
  bool Take(size_t n, uint64_t* v);
  std::string_view bytes_;
  size_t at_ = 0;
};

class Writer {
 public:
  void U16(uint16_t v) { Put(v, 2); }
  void U32(uint32_t v) { Put(v, 4); }
  void I32(int32_t v) { Put(static_cast<uint32_t>(v), 4); }
  void U64(uint64_t v) { Put(v, 8); }
  std::string& bytes() { return bytes_; }

 private:
  void Put(uint64_t v, int n);
  std::string bytes_;
};

std::string Header(uint16_t type, uint64_t session);
std::string CookieDatagram(uint64_t session, uint64_t cookie);
std::string ReportPageDatagram(uint64_t session, uint32_t page, const std::vector<int32_t>& times);
// At least kServerVoiceHeader bytes; up to `size` with filler after the index.
std::string VoiceDatagram(uint64_t session, uint32_t send_ms, uint32_t index, int32_t size);

}  // namespace zorvi::testserver::voip
