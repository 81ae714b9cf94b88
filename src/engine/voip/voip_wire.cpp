/*
 * Builds the agent's VoIP request datagrams in a 512-byte DataOutputStream and copies out only the
 * bytes written. It also reads the shared header and the server's voice-data body from a
 * DataInputStream. Every builder first writes the type and session through WriteHeader, then its
 * own fields in order. VoiceDataPacket builds its datagram once, and SetIndex rewrites only four
 * bytes of it in place.
 */
#include "engine/voip/voip_wire.h"

#include <algorithm>

namespace zorvi::engine {
namespace {

// The one 512-byte stream the requests are built in.
constexpr size_t kRequestStreamBytes = 512;

// Copies size() bytes rather than the stream's capacity, so each datagram is exactly its fields
// long; SendSessionStart comes out at 24 bytes, not 512.
std::vector<uint8_t> Take(const DataOutputStream& out) {
  return std::vector<uint8_t>(out.data(), out.data() + out.size());
}

void WriteHeader(DataOutputStream* out, uint16_t type, uint64_t session) {
  out->WriteU16(type);
  out->WriteU64(session);
}

}  // namespace

std::vector<uint8_t> BuildSendSessionStart(uint64_t session, uint64_t packets_per_test,
                                           int32_t duration_seconds, int32_t bytes_per_packet) {
  DataOutputStream out(kRequestStreamBytes);
  WriteHeader(&out, kVoipSendSessionStart, session);
  out.WriteU64(packets_per_test);
  out.WriteI32(duration_seconds);
  out.WriteI32(bytes_per_packet);
  return Take(out);
}

std::vector<uint8_t> BuildReportRequest(uint64_t session, uint32_t page_index) {
  DataOutputStream out(kRequestStreamBytes);
  WriteHeader(&out, kVoipReportRequest, session);
  out.WriteU32(page_index);
  return Take(out);
}

std::vector<uint8_t> BuildReceiveSessionStart(uint64_t session, int32_t bytes_per_packet,
                                              int32_t duration_seconds, int32_t packets_per_second,
                                              uint16_t dscp, std::optional<uint64_t> cookie) {
  DataOutputStream out(kRequestStreamBytes);
  WriteHeader(&out, kVoipReceiveSessionStart, session);
  out.WriteI32(bytes_per_packet);
  out.WriteI32(duration_seconds);
  out.WriteI32(packets_per_second);
  out.WriteU16(dscp);
  // The cookie goes in only when one is given, so the start is 24 bytes without it and 32 with it.
  if (cookie) out.WriteU64(*cookie);
  return Take(out);
}

VoiceDataPacket::VoiceDataPacket(uint64_t session, int32_t bytes_per_packet,
                                 const uint8_t* filler) {
  // A negative bytes_per_packet becomes 0, and anything under 18 becomes 18. For example, 24
  // leaves 6 filler bytes, while -5 or 10 give a bare 18-byte header.
  const size_t size =
      std::max(kVoipVoiceHeaderBytes, static_cast<size_t>(std::max(bytes_per_packet, 0)));
  DataOutputStream out(size);
  WriteHeader(&out, kVoipVoiceData, session);
  // The whole packet number starts at zero; SetIndex later fills only its low word, so the high
  // word stays 0.
  out.WriteU64(0);
  // filler must provide size - 18 bytes; the tests pass nullptr only when that count is 0.
  out.WriteBytes(filler, size - kVoipVoiceHeaderBytes);
  bytes_ = Take(out);
}

void VoiceDataPacket::SetIndex(uint32_t index) {
  // The packet number's low word follows the type, the session id and its high word.
  const size_t at = kVoipHeaderBytes + 4;
  // Writes big-endian at offset 14 (10 + 4), so index 7 becomes 00 00 00 07 in bytes 14 to 17. The
  // constructor's 18-byte minimum keeps this in range.
  bytes_[at] = static_cast<uint8_t>(index >> 24);
  bytes_[at + 1] = static_cast<uint8_t>(index >> 16);
  bytes_[at + 2] = static_cast<uint8_t>(index >> 8);
  bytes_[at + 3] = static_cast<uint8_t>(index);
}

bool ReadVoipHeader(DataInputStream* in, uint16_t* type, uint64_t* session) {
  // The && stops at the first short read, so the session is never read when the type is already
  // missing.
  return in->ReadU16(type) && in->ReadU64(session);
}

bool ReadServerVoiceData(DataInputStream* in, uint64_t* send_time, uint32_t* index) {
  uint64_t t = 0;
  uint32_t i = 0;
  // Reads into locals and stores the results only when both fields were read, so a short datagram
  // leaves *send_time and *index untouched.
  if (!in->ReadU64(&t) || !in->ReadU32(&i)) return false;
  *send_time = t;
  *index = i;
  return true;
}

}  // namespace zorvi::engine
