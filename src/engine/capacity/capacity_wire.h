// The datagrams of the UDP capacity protocol, as the agent writes and reads them.
//
// Every datagram is a fixed layout of big-endian fields without padding (DataOutputStream /
// DataInputStream); a 64-bit field is its high word, then its low word. Every datagram from the
// server opens with its 16-bit type and the 64-bit session id of the agent's socket. The
// builders write the agent's requests; ParseServerDatagram reads one datagram from the server
// into what it means, checking every length before it reads, so that a short, foreign or
// garbled datagram is told apart from a good one and never read beyond its end.
//
// Layouts (offsets in bytes):
//   InfoRequest 0x0204, 10 bytes: type, session
//   InfoReply 0x0205, 50: type, session, ticket[20], maxTransfer u64, maxBandwidth u64 (bytes/s),
//     maxPacketRate u32
//   BeginDownstream 0x0201, 44: type, session, ticket, packetSize u32, pps u16 (65535 when
//     larger), totalPackets u32, pps u32
//   DownstreamData 0x0202, any length: type, session, sequence u32, filler
//   ServerError 0x0203: type, session, code i32
//   BeginUpstream 0x0206, 45: type, session, ticket, packetSize u32, pps u16, totalPackets u32,
//     final u8, pps u32
//   BeginUpstreamAck 0x0207: type, session, token u64
//   UpstreamData 0x0208, packetSize bytes: type, session, ticket, token u64, "PKIX", sequence
//     u32 at 42, zeros; cut off at the packet size
//   RequestUpstreamResult 0x0209, 39: type, session, ticket, token, page u8
//   UpstreamResultPage 0x020A: type, session, elapsed ms u64, bytes u64, loss i16 (hundredths
//     of a per cent), reserved u8, page count u8, entry count u32, first index u32, entries of
//     (time ms u32, bytes u32)
//
// Thread safety: pure functions over caller-owned bytes. Failure: builders write into a
// DataOutputStream, which drops what does not fit; the parser answers a kind that says why a
// datagram is unusable.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "engine/data_stream.h"
#include "engine/speed/data_times.h"

namespace zorvi::engine {

inline constexpr uint16_t kCapBeginDownstream = 0x0201;
inline constexpr uint16_t kCapDownstreamData = 0x0202;
inline constexpr uint16_t kCapServerError = 0x0203;
inline constexpr uint16_t kCapInfoRequest = 0x0204;
inline constexpr uint16_t kCapInfoReply = 0x0205;
inline constexpr uint16_t kCapBeginUpstream = 0x0206;
inline constexpr uint16_t kCapBeginUpstreamAck = 0x0207;
inline constexpr uint16_t kCapUpstreamData = 0x0208;
inline constexpr uint16_t kCapRequestUpstreamResult = 0x0209;
inline constexpr uint16_t kCapUpstreamResultPage = 0x020A;

inline constexpr size_t kTicketBytes = 20;
inline constexpr size_t kServerHeadBytes = 10;
inline constexpr size_t kUpstreamSequenceOffset = 42;
inline constexpr size_t kUpstreamHeaderBytes = 46;
inline constexpr size_t kResultPageHeadBytes = 38;
inline constexpr size_t kResultEntryBytes = 8;

using CapacityTicket = std::array<uint8_t, kTicketBytes>;

struct CapacitySession {
  uint32_t high = 0;
  uint32_t low = 0;
  uint64_t id() const { return (static_cast<uint64_t>(high) << 32) | low; }
};

// The 16-bit packet-rate field: the rate, or 65535 when it is larger.
uint16_t ShortPacketRate(uint32_t packets_per_second);

void BuildInfoRequest(DataOutputStream* out, CapacitySession session);
void BuildBeginDownstream(DataOutputStream* out, CapacitySession session,
                          const CapacityTicket& ticket, uint32_t packet_size,
                          uint32_t packets_per_second, uint32_t total_packets);
void BuildBeginUpstream(DataOutputStream* out, CapacitySession session,
                        const CapacityTicket& ticket, uint32_t packet_size,
                        uint32_t packets_per_second, uint32_t total_packets, bool final_stream);
// The whole UpstreamData datagram of packet 0: the stream's capacity must be the packet size
// (the header is cut off there, and the rest is zeros). The sender then rewrites only the
// sequence number (PatchU32 at kUpstreamSequenceOffset, refused below 46 bytes).
void BuildUpstreamData(DataOutputStream* out, CapacitySession session, const CapacityTicket& ticket,
                       uint64_t token);
void BuildRequestUpstreamResult(DataOutputStream* out, CapacitySession session,
                                const CapacityTicket& ticket, uint64_t token, uint8_t page);

// What one datagram from the server is.
enum class ServerDatagram {
  kTooShort,        // shorter than its type and session, or than its type's fields
  kUnknownType,     // a type the server never sends to the agent
  kForeignSession,  // another socket's session id
  kData,            // DownstreamData
  kError,           // ServerError
  kInfo,            // InfoReply
  kAck,             // BeginUpstreamAck
  kPage,            // UpstreamResultPage
};

struct ResultPageHead {
  uint64_t elapsed_ms = 0;
  uint64_t bytes = 0;
  int16_t loss = 0;
  uint8_t reserved = 0;
  uint8_t page_count = 0;
  uint32_t entry_count = 0;
  uint32_t first_index = 0;
};

struct ParsedDatagram {
  ServerDatagram kind = ServerDatagram::kTooShort;
  uint16_t type = 0;  // 0 when not even the type was there
  uint64_t session = 0;
  uint32_t sequence = 0;    // kData
  int32_t error_code = 0;   // kError
  CapacityTicket ticket{};  // kInfo
  uint64_t max_transfer = 0;
  uint64_t max_bandwidth = 0;
  uint32_t max_packet_rate = 0;
  uint64_t token = 0;   // kAck
  ResultPageHead page;  // kPage
};

// Reads a datagram from the server. A datagram of another session is kForeignSession whatever
// its type (a stale stream of an earlier socket must not count in this one).
ParsedDatagram ParseServerDatagram(const uint8_t* bytes, size_t length, uint64_t session);

// One packet of a final stream: its arrival time in ms and its bytes (0: it never arrived).
// The same shape as the speed analysis' DataTime, so that the QoS routine reads them as they are.
using PacketRecord = DataTime;

// Copies the entries of a parsed result page into records: entry j goes to record
// first index + j when that index is below count; the entries the datagram does not hold
// whole are not read. Returns the entries stored.
size_t ApplyResultPageEntries(const uint8_t* bytes, size_t length, const ResultPageHead& head,
                              PacketRecord* records, size_t count);

}  // namespace zorvi::engine
