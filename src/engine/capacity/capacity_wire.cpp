/*
 * Writes the agent's capacity-protocol requests into a DataOutputStream and reads the server's
 * datagrams back into a ParsedDatagram. Every builder starts with WriteHead, which writes the type
 * and the session; WriteHeadAndTicket then appends the ticket before each builder adds its own
 * fields. ParseServerDatagram reads the type and the session first and rejects another session
 * before it looks at the type. Only then does it read the fields of that type. After a kPage
 * parse, the caller passes the parsed page head to ApplyResultPageEntries, which reads the entries
 * that follow the 38-byte head.
 */
#include "engine/capacity/capacity_wire.h"

namespace zorvi::engine {
namespace {

// Writes the 10-byte head: the u16 type, then the session's high word and low word. The parser
// reads these 8 bytes back as one u64 equal to CapacitySession::id(); in the tests, {0x01020304,
// 0x05060708} becomes 0x0102030405060708.
void WriteHead(DataOutputStream* out, uint16_t type, CapacitySession session) {
  out->WriteU16(type);
  out->WriteU32(session.high);
  out->WriteU32(session.low);
}

void WriteHeadAndTicket(DataOutputStream* out, uint16_t type, CapacitySession session,
                        const CapacityTicket& ticket) {
  WriteHead(out, type, session);
  // The ticket goes out as its raw 20 bytes with no length prefix, so the ticket always ends at
  // offset 30.
  out->WriteBytes(ticket.data(), ticket.size());
}

// Reads the page head in wire order after the 10-byte head: 8+8+2+1+1+4+4 = 28 bytes, giving 38 =
// kResultPageHeadBytes. The loss is read as a u16 into the int16_t, so 0xFFFE becomes -2. The &&
// chain stops at the first field that does not fit.
bool ReadPage(DataInputStream* in, ResultPageHead* page) {
  return in->ReadU64(&page->elapsed_ms) && in->ReadU64(&page->bytes) &&
         in->ReadU16(reinterpret_cast<uint16_t*>(&page->loss)) && in->ReadU8(&page->reserved) &&
         in->ReadU8(&page->page_count) && in->ReadU32(&page->entry_count) &&
         in->ReadU32(&page->first_index);
}

}  // namespace

// Clamps the rate to the 16-bit field, so 600 stays 600 while 70000 becomes 65535.
uint16_t ShortPacketRate(uint32_t packets_per_second) {
  return packets_per_second > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(packets_per_second);
}

void BuildInfoRequest(DataOutputStream* out, CapacitySession session) {
  WriteHead(out, kCapInfoRequest, session);
}

// Builds a 44-byte datagram (10+20+4+2+4+4) in which the rate appears twice: clamped in the u16
// field and exact in the trailing u32.
void BuildBeginDownstream(DataOutputStream* out, CapacitySession session,
                          const CapacityTicket& ticket, uint32_t packet_size,
                          uint32_t packets_per_second, uint32_t total_packets) {
  WriteHeadAndTicket(out, kCapBeginDownstream, session, ticket);
  out->WriteU32(packet_size);
  out->WriteU16(ShortPacketRate(packets_per_second));
  out->WriteU32(total_packets);
  out->WriteU32(packets_per_second);
}

// Builds 45 bytes: the same fields as BeginDownstream, with a 1/0 final flag between the total
// packet count and the exact u32 rate.
void BuildBeginUpstream(DataOutputStream* out, CapacitySession session,
                        const CapacityTicket& ticket, uint32_t packet_size,
                        uint32_t packets_per_second, uint32_t total_packets, bool final_stream) {
  WriteHeadAndTicket(out, kCapBeginUpstream, session, ticket);
  out->WriteU32(packet_size);
  out->WriteU16(ShortPacketRate(packets_per_second));
  out->WriteU32(total_packets);
  out->WriteU8(final_stream ? 1 : 0);
  out->WriteU32(packets_per_second);
}

void BuildUpstreamData(DataOutputStream* out, CapacitySession session, const CapacityTicket& ticket,
                       uint64_t token) {
  WriteHeadAndTicket(out, kCapUpstreamData, session, ticket);
  out->WriteU64(token);
  out->WriteBytes("PKIX", 4);
  // A sequence of 0 lands at offset 42 (10+20+8+4), which is kUpstreamSequenceOffset, and the
  // fixed header ends at 46.
  out->WriteU32(0);
  // The rest of the datagram is zeros; the stream stops at its capacity, the packet size.
  out->WriteZeros(out->capacity() - out->size());
}

// Builds 39 bytes: 10 + 20-byte ticket + 8-byte token + 1 page byte.
void BuildRequestUpstreamResult(DataOutputStream* out, CapacitySession session,
                                const CapacityTicket& ticket, uint64_t token, uint8_t page) {
  WriteHeadAndTicket(out, kCapRequestUpstreamResult, session, ticket);
  out->WriteU64(token);
  out->WriteU8(page);
}

ParsedDatagram ParseServerDatagram(const uint8_t* bytes, size_t length, uint64_t session) {
  ParsedDatagram d;
  // A null buffer is read as empty, so it yields kTooShort with type 0.
  DataInputStream in(bytes, bytes == nullptr ? 0 : length);
  // The kind already defaults to kTooShort. A datagram that holds its type but not all 8 session
  // bytes keeps the type it read.
  if (!in.ReadU16(&d.type) || !in.ReadU64(&d.session)) return d;  // kTooShort
  // The session is checked before the type, so a datagram from another session is kForeignSession
  // even when its type is unknown.
  if (d.session != session) {
    d.kind = ServerDatagram::kForeignSession;
    return d;
  }
  // whole records whether every field of the type fit. Bytes beyond those fields, such as
  // DownstreamData filler, are ignored.
  bool whole = false;
  switch (d.type) {
    case kCapDownstreamData:
      d.kind = ServerDatagram::kData;
      whole = in.ReadU32(&d.sequence);
      break;
    case kCapServerError:
      d.kind = ServerDatagram::kError;
      whole = in.ReadI32(&d.error_code);
      break;
    case kCapInfoReply:
      d.kind = ServerDatagram::kInfo;
      // InfoReply needs 50 bytes: the 10-byte head, the 20-byte ticket, two u64 values and one
      // u32.
      whole = in.ReadBytes(d.ticket.data(), d.ticket.size()) && in.ReadU64(&d.max_transfer) &&
              in.ReadU64(&d.max_bandwidth) && in.ReadU32(&d.max_packet_rate);
      break;
    case kCapBeginUpstreamAck:
      d.kind = ServerDatagram::kAck;
      whole = in.ReadU64(&d.token);
      break;
    case kCapUpstreamResultPage:
      d.kind = ServerDatagram::kPage;
      whole = ReadPage(&in, &d.page);
      break;
    // Request types that the agent itself sends, such as 0x0201, also fall here.
    default:
      d.kind = ServerDatagram::kUnknownType;
      return d;
  }
  if (!whole) d.kind = ServerDatagram::kTooShort;
  return d;
}

size_t ApplyResultPageEntries(const uint8_t* bytes, size_t length, const ResultPageHead& head,
                              PacketRecord* records, size_t count) {
  // A length of 38 or less leaves no entry bytes, so nothing is stored.
  if (bytes == nullptr || length <= kResultPageHeadBytes || records == nullptr) return 0;
  // Neither the type nor the session is checked again; the caller passes a page that has already
  // been parsed as kPage.
  DataInputStream in(bytes + kResultPageHeadBytes, length - kResultPageHeadBytes);
  size_t stored = 0;
  // entry_count comes from the datagram, but the loop stops at the first entry whose 8 bytes are
  // not all present.
  for (uint32_t j = 0; j < head.entry_count; ++j) {
    uint32_t time = 0, size = 0;
    if (!in.ReadU32(&time) || !in.ReadU32(&size)) break;
    // first_index + j is widened to 64 bits, so it cannot wrap around to a small index.
    const uint64_t index = static_cast<uint64_t>(head.first_index) + j;
    // An entry beyond count is read and skipped rather than stopping the loop. In the tests, with
    // first_index 1 and count 2, only the first entry is stored, in record 1.
    if (index >= count) continue;
    // Both u32 values are stored as int32_t in the DataTime fields.
    records[index].time = static_cast<int32_t>(time);
    records[index].bytes = static_cast<int32_t>(size);
    ++stored;
  }
  return stored;
}

}  // namespace zorvi::engine
