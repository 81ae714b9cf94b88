// The capacity protocol's datagrams as plimsek-server reads and writes them: the agent's
// requests in, the server's answers out. Fixed layouts of big-endian fields without padding; a
// 64-bit field is its high word, then its low word (docs/capacity_protocol.md).
//
//   from the agent                           to the agent
//   0x0204 InfoRequest (10)                  0x0205 InfoReply (50)
//   0x0201 BeginDownstream (44)              0x0202 DownstreamData (packet size)
//   0x0206 BeginUpstream (45)                0x0207 BeginUpstreamAck (18)
//   0x0208 UpstreamData (packet size)        0x0203 ServerError (14)
//   0x0209 RequestUpstreamResult (39)        0x020A UpstreamResultPage (38 + 8 per entry)
//
// Every reader checks the length before it reads; a datagram too short for its type is
// refused as a whole. An UpstreamData shorter than 46 bytes (the agent's packet size may be that
// small) keeps what its length holds: its session always (10 bytes at least), its ticket,
// token and sequence number only when they are whole.
//
// Thread safety: pure functions. Failure: std::nullopt for a datagram that cannot be read.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorvi::testserver {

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

inline constexpr size_t kCapHeadBytes = 10;      // type + session
inline constexpr size_t kCapDataHeadBytes = 14;  // + sequence number: the least DownstreamData
inline constexpr size_t kCapPageHeadBytes = 38;
inline constexpr size_t kCapPageEntryBytes = 8;

using Ticket = std::array<uint8_t, 20>;

// The type of a datagram (0 when it has fewer than 2 bytes).
uint16_t DatagramType(std::string_view bytes);

struct InfoRequest {
  uint64_t session = 0;
};
std::optional<InfoRequest> ReadInfoRequest(std::string_view bytes);

struct BeginStream {
  uint64_t session = 0;
  Ticket ticket{};
  uint32_t packet_size = 0;
  uint32_t packets_per_second = 0;  // the 32-bit field; the 16-bit one is capped at 65535
  uint32_t total_packets = 0;
  bool final_stream = false;  // BeginUpstream only
};
std::optional<BeginStream> ReadBeginDownstream(std::string_view bytes);
std::optional<BeginStream> ReadBeginUpstream(std::string_view bytes);

struct UpstreamData {
  uint64_t session = 0;
  std::optional<Ticket> ticket;
  std::optional<uint64_t> token;
  std::optional<uint32_t> sequence;
};
std::optional<UpstreamData> ReadUpstreamData(std::string_view bytes);

struct ResultRequest {
  uint64_t session = 0;
  Ticket ticket{};
  uint64_t token = 0;
  uint8_t page = 0;
};
std::optional<ResultRequest> ReadResultRequest(std::string_view bytes);

struct ServerLimits {
  uint64_t max_transfer = 0;   // bytes per stream
  uint64_t max_bandwidth = 0;  // bytes per second
  uint32_t max_packet_rate = 0;
};
std::string WriteInfoReply(uint64_t session, const Ticket& ticket, const ServerLimits& limits);
std::string WriteServerError(uint64_t session, int32_t code);
std::string WriteUpstreamAck(uint64_t session, uint64_t token);
// The datagram of packet 0, padded with zeros to size (at least the 14-byte head); the sender
// rewrites the sequence number in place (SetDownstreamSequence) for each packet.
std::string WriteDownstreamData(uint64_t session, size_t size);
void SetDownstreamSequence(std::string* datagram, uint32_t sequence);

struct ResultPage {
  uint64_t elapsed_ms = 0;
  uint64_t bytes = 0;
  int16_t loss = 0;  // hundredths of a per cent
  uint8_t page_count = 0;
  uint32_t first_index = 0;
};
struct ResultEntry {
  uint32_t time_ms = 0;
  uint32_t bytes = 0;
};
// The page head and entries[0 .. count).
std::string WriteResultPage(uint64_t session, const ResultPage& page, const ResultEntry* entries,
                            size_t count);

}  // namespace zorvi::testserver
