// The datagrams of the VoIP streams between the agent and the test server's VoIP ports.
//
// Every datagram starts with a 16-bit type and the 64-bit session id (high word, then low
// word); fields follow without padding, big-endian (DataOutputStream / DataInputStream):
//
//   0x0001 SendSessionStart     agent → upload port    packetsPerTest u64, seconds i32, bytes i32
//   0x0002 SendSessionAck       upload port → agent    —
//   0x0003 VoiceData (agent)    agent → upload port    packet number u64 (high word 0), filler
//                                                      up to bytesPerPacket in all (at least 18)
//   0x0003 VoiceData (server)   download port → agent  send time u64 (low word: ms), index u32
//   0x0004 ReportRequest        agent → upload port    page index u32
//   0x0005 ReportPage           upload port → agent    page index u32, then i32 receive times:
//                                                      ≥ 0 ms, -1 lost, -2 end of this page;
//                                                      nothing after the index: no more pages
//   0x1001 ReceiveSessionStart  agent → download port  bytes i32, seconds i32, pps i32, dscp u16,
//                                                      then the cookie u64 when it answers one
//   0x1003 ReceiveSessionCookie download port → agent  cookie u64: the server streams only to
//                                                      a source that sends the start again with it
//   0x1002 ReceiveSessionAck    download port → agent  —
//
// VoiceDataPacket is the sender's one reusable datagram: built once with its filler, then only
// its packet number changes from packet to packet.
//
// Thread safety: plain values; one thread per object. Failure: readers answer false for a
// datagram that ends too early and never read past its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/data_stream.h"

namespace zorvi::engine {

inline constexpr uint16_t kVoipSendSessionStart = 0x0001;
inline constexpr uint16_t kVoipSendSessionAck = 0x0002;
inline constexpr uint16_t kVoipVoiceData = 0x0003;
inline constexpr uint16_t kVoipReportRequest = 0x0004;
inline constexpr uint16_t kVoipReportPage = 0x0005;
inline constexpr uint16_t kVoipReceiveSessionStart = 0x1001;
inline constexpr uint16_t kVoipReceiveSessionAck = 0x1002;
inline constexpr uint16_t kVoipReceiveSessionCookie = 0x1003;
// Cookies one start answers: a server asks once; more come only from someone else.
inline constexpr int kVoipCookieAnswers = 2;

// The type and the session id that open every datagram.
inline constexpr size_t kVoipHeaderBytes = 10;
// Type, session id and packet number: the smallest agent VoiceData.
inline constexpr size_t kVoipVoiceHeaderBytes = 18;
// Receive times in a report page: ≥ 0 arrival ms, -1 not received, -2 end of the page's list.
inline constexpr int32_t kVoipReportLost = -1;
inline constexpr int32_t kVoipReportPageEnd = -2;

std::vector<uint8_t> BuildSendSessionStart(uint64_t session, uint64_t packets_per_test,
                                           int32_t duration_seconds, int32_t bytes_per_packet);
std::vector<uint8_t> BuildReportRequest(uint64_t session, uint32_t page_index);
// With a cookie: the start that answers it (32 bytes instead of 24).
std::vector<uint8_t> BuildReceiveSessionStart(uint64_t session, int32_t bytes_per_packet,
                                              int32_t duration_seconds, int32_t packets_per_second,
                                              uint16_t dscp,
                                              std::optional<uint64_t> cookie = std::nullopt);

class VoiceDataPacket {
 public:
  // filler supplies the bytes after the packet number (as many as the size needs).
  VoiceDataPacket(uint64_t session, int32_t bytes_per_packet, const uint8_t* filler);
  // Writes packet number index (high word 0) into the datagram.
  void SetIndex(uint32_t index);
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }

 private:
  std::vector<uint8_t> bytes_;
};

// The datagram's type and session id; false when it is shorter than both.
bool ReadVoipHeader(DataInputStream* in, uint16_t* type, uint64_t* session);
// A server VoiceData's body: the send time (its low word is the ms value) and the index.
bool ReadServerVoiceData(DataInputStream* in, uint64_t* send_time, uint32_t* index);

}  // namespace zorvi::engine
