/*
 * Encodes and decodes the capacity test's binary datagrams, always big-endian. Each one starts
 * with a 2-byte type and an 8-byte session. Each reader checks the whole minimum length once up
 * front and then takes fixed fields through Reader, which does no bounds checks of its own.
 * Writers append fixed-width fields with Put. A downstream data datagram is written once and then
 * gets its sequence number overwritten in place for each packet.
 */
#include "testserver/capacity/capacity_messages.h"

#include <cstring>

namespace zorvi::testserver {
namespace {

// A forward-only cursor over the bytes. Take and TakeTicket rely on the caller's earlier Has
// check.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  size_t left() const { return bytes_.size() - at_; }
  bool Has(size_t n) const { return left() >= n; }
  uint64_t Take(size_t n) {  // n ≤ 8 big-endian bytes; the caller checked Has(n)
    uint64_t v = 0;
    // For example, the bytes 0x01 0x02 give 0x0102, which is 258.
    for (size_t i = 0; i < n; ++i) v = v << 8 | static_cast<uint8_t>(bytes_[at_ + i]);
    at_ += n;
    return v;
  }
  // Copies exactly the Ticket's fixed size and advances the cursor by the same amount.
  void TakeTicket(Ticket* t) {
    std::memcpy(t->data(), bytes_.data() + at_, t->size());
    at_ += t->size();
  }

 private:
  std::string_view bytes_;
  size_t at_ = 0;
};

// Writes the low n bytes of v, most significant first, and drops any higher bytes. For example, v
// = 258 with n = 2 appends 0x01 0x02.
void Put(std::string* out, uint64_t v, size_t n) {
  for (size_t i = n; i > 0; --i) out->push_back(static_cast<char>(v >> (8 * (i - 1)) & 0xFF));
}

void PutHead(std::string* out, uint16_t type, uint64_t session) {
  Put(out, type, 2);
  Put(out, session, 8);
}

// The common part of both begins: type, session, ticket, packet size, the 16-bit rate and the
// packet count (34 + 2 + 4 = 40 bytes).
std::optional<BeginStream> ReadBeginHead(Reader* in) {
  // The type and the 16-bit rate are read and discarded. With a 20-byte ticket the parts add up to
  // 2 + 8 + 20 + 4 + 2 + 4 = 40.
  BeginStream b;
  in->Take(2);
  b.session = in->Take(8);
  in->TakeTicket(&b.ticket);
  b.packet_size = static_cast<uint32_t>(in->Take(4));
  in->Take(2);
  b.total_packets = static_cast<uint32_t>(in->Take(4));
  return b;
}

}  // namespace

// Gives 0 for a datagram shorter than 2 bytes.
uint16_t DatagramType(std::string_view bytes) {
  Reader in(bytes);
  return in.Has(2) ? static_cast<uint16_t>(in.Take(2)) : 0;
}

std::optional<InfoRequest> ReadInfoRequest(std::string_view bytes) {
  Reader in(bytes);
  if (!in.Has(kCapHeadBytes)) return std::nullopt;
  in.Take(2);
  return InfoRequest{in.Take(8)};
}

std::optional<BeginStream> ReadBeginDownstream(std::string_view bytes) {
  Reader in(bytes);
  // 44 is the 40-byte common part plus a 4-byte packets-per-second field.
  if (!in.Has(44)) return std::nullopt;
  // ReadBeginHead always returns a value, so the dereference below is valid.
  std::optional<BeginStream> b = ReadBeginHead(&in);
  b->packets_per_second = static_cast<uint32_t>(in.Take(4));
  return b;
}

std::optional<BeginStream> ReadBeginUpstream(std::string_view bytes) {
  Reader in(bytes);
  // 45 is the 40-byte common part, plus a 1-byte final-stream flag, plus 4 bytes of packet rate.
  if (!in.Has(45)) return std::nullopt;
  std::optional<BeginStream> b = ReadBeginHead(&in);
  b->final_stream = in.Take(1) != 0;
  b->packets_per_second = static_cast<uint32_t>(in.Take(4));
  return b;
}

// Only the head is required. The ticket, token and sequence are each read only if the field before
// them was read and enough bytes remain. For example, head + 20 bytes yields a ticket but no
// token.
std::optional<UpstreamData> ReadUpstreamData(std::string_view bytes) {
  Reader in(bytes);
  if (!in.Has(kCapHeadBytes)) return std::nullopt;
  UpstreamData d;
  in.Take(2);
  d.session = in.Take(8);
  if (in.Has(20)) {
    Ticket t;
    in.TakeTicket(&t);
    d.ticket = t;
  }
  if (d.ticket && in.Has(8)) d.token = in.Take(8);
  // "PKIX", then the sequence number.
  if (d.token && in.Has(8)) {
    // The 4 marker bytes are skipped without being compared.
    in.Take(4);
    d.sequence = static_cast<uint32_t>(in.Take(4));
  }
  return d;
}

std::optional<ResultRequest> ReadResultRequest(std::string_view bytes) {
  Reader in(bytes);
  // 39 is 10 bytes of head, 20 of ticket, 8 of token and 1 of page.
  if (!in.Has(39)) return std::nullopt;
  ResultRequest r;
  in.Take(2);
  r.session = in.Take(8);
  in.TakeTicket(&r.ticket);
  r.token = in.Take(8);
  r.page = static_cast<uint8_t>(in.Take(1));
  return r;
}

// Layout: head, ticket, then the limits as 8, 8 and 4 bytes.
std::string WriteInfoReply(uint64_t session, const Ticket& ticket, const ServerLimits& limits) {
  std::string out;
  PutHead(&out, kCapInfoReply, session);
  out.append(reinterpret_cast<const char*>(ticket.data()), ticket.size());
  Put(&out, limits.max_transfer, 8);
  Put(&out, limits.max_bandwidth, 8);
  Put(&out, limits.max_packet_rate, 4);
  return out;
}

std::string WriteServerError(uint64_t session, int32_t code) {
  std::string out;
  PutHead(&out, kCapServerError, session);
  // The cast sends a negative code as its 32-bit two's-complement pattern.
  Put(&out, static_cast<uint32_t>(code), 4);
  return out;
}

std::string WriteUpstreamAck(uint64_t session, uint64_t token) {
  std::string out;
  PutHead(&out, kCapBeginUpstreamAck, session);
  Put(&out, token, 8);
  return out;
}

// The head is followed by a zero 4-byte sequence and padded with zeros up to `size`. A size
// smaller than the header does not shorten it.
std::string WriteDownstreamData(uint64_t session, size_t size) {
  std::string out;
  PutHead(&out, kCapDownstreamData, session);
  Put(&out, 0, 4);
  if (out.size() < size) out.resize(size, '\0');
  return out;
}

void SetDownstreamSequence(std::string* datagram, uint32_t sequence) {
  // A datagram too short to hold the sequence is left unchanged.
  if (datagram->size() < kCapDataHeadBytes) return;
  for (size_t i = 0; i < 4; ++i) {
    (*datagram)[kCapHeadBytes + i] = static_cast<char>(sequence >> (8 * (3 - i)) & 0xFF);
  }
}

// The reserve covers the whole page at once. Loss is truncated to 16 bits and page_count to 8, and
// then `count` pairs of 4-byte time and bytes follow the header.
std::string WriteResultPage(uint64_t session, const ResultPage& page, const ResultEntry* entries,
                            size_t count) {
  std::string out;
  out.reserve(kCapPageHeadBytes + count * kCapPageEntryBytes);
  PutHead(&out, kCapUpstreamResultPage, session);
  Put(&out, page.elapsed_ms, 8);
  Put(&out, page.bytes, 8);
  Put(&out, static_cast<uint16_t>(page.loss), 2);
  Put(&out, 0, 1);  // reserved
  Put(&out, page.page_count, 1);
  Put(&out, count, 4);
  Put(&out, page.first_index, 4);
  for (size_t i = 0; i < count; ++i) {
    Put(&out, entries[i].time_ms, 4);
    Put(&out, entries[i].bytes, 4);
  }
  return out;
}

}  // namespace zorvi::testserver
