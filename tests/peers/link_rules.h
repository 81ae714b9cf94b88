// The rules of the peer tests' impairment link: which packets the router's relay loses, delays
// or swaps (the kernel here has no netem), and the plan that decides it for each of them.
//
// A rule takes the packets that match all of its conditions: the side they travel toward (the
// client's network or the rest), the protocol, a port at either end, and bytes at an offset of
// the transport payload (a message type, say, so that a stream's data is impaired and its
// handshakes are not). The first rule that matches takes a packet; packets no rule takes are
// not impaired. A rule numbers the packets it takes from 0, in the order they reach the relay,
// and decides each one's fate from its number alone — the same rule gives the same packet
// number the same fate in every run, whatever the timing:
//   - lost: its number is listed in `lose`, or a draw seeded with `seed` and the number falls
//     in the share `loss`;
//   - otherwise held for `delay` plus the jitter (uniform within ±jitter, or normal with that
//     standard deviation, cut at 4 of them; never below 0), plus `late_extra` for the numbers
//     listed in `late`. Packets leave by their due time, so a packet held longer is overtaken;
//   - swapped: a number n in `swap` (every even one with swap_all) leaves only after n + 1 has
//     left, by the rule's gap (at least 1 ms), unless n + 1 is lost or has not come within a
//     second;
//   - `gap`: two packets of the rule never leave closer together than this, so that a receiver
//     that counts in whole ms sees every overtaking.
// Packets numbered below `from` pass untouched (and are numbered and logged all the same).
//
// Rules travel to the relay as text, one per --rule argument:
//   toward=client|server,proto=udp|tcp|icmp,port=N,payload=OFFSET:HEX,from=N,loss=SHARE,seed=N,
//   lose=N+N,delay=US,jitter=uniform:US|normal:US,late=N+N:US,swap=N+N|all,gap=US
// every key optional (times in µs).
//
// Thread safety: plain values and pure functions. Failure: ParseLinkRule answers false with the
// reason; a packet that cannot be read as IPv4 matches no rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zorvi::peers {

// The side a packet travels toward, on a path between a client and a server.
enum class Toward { kClient, kServer };

enum class LinkProtocol { kAny, kUdp, kTcp, kIcmp };
enum class LinkJitter { kNone, kUniform, kNormal };

struct LinkRule {
  // Which packets.
  std::optional<Toward> toward;  // unset: both ways
  LinkProtocol protocol = LinkProtocol::kAny;
  uint16_t port = 0;  // source or destination port; 0: any
  size_t payload_offset = 0;
  std::vector<uint8_t> payload;  // these bytes at payload_offset of the transport payload

  // What becomes of them, by their number.
  uint64_t from = 0;
  double loss = 0;
  uint64_t seed = 1;
  std::vector<uint64_t> lose;
  int64_t delay_us = 0;
  LinkJitter jitter = LinkJitter::kNone;
  int64_t jitter_us = 0;
  std::vector<uint64_t> late;
  int64_t late_extra_us = 0;
  std::vector<uint64_t> swap;
  bool swap_all = false;
  int64_t gap_us = 0;
};

std::string FormatLinkRule(const LinkRule& rule);
bool ParseLinkRule(const std::string& text, LinkRule* rule, std::string* error);

// What the plan says about one packet of a rule.
struct PacketPlan {
  bool lost = false;
  int64_t delay_ns = 0;
  bool swap_with_next = false;  // leaves after the next packet of the rule
};
PacketPlan PlanPacket(const LinkRule& rule, uint64_t number);

// What the relay reads from a packet's headers.
struct PacketHeaders {
  Toward toward = Toward::kServer;
  uint8_t protocol = 0;  // IP protocol number
  uint16_t source_port = 0;
  uint16_t destination_port = 0;
  const uint8_t* payload = nullptr;  // transport payload (UDP, or TCP after its options)
  size_t payload_length = 0;
};

// client_network and client_mask (host order) say which destinations lie toward the client.
// False for what is no IPv4 packet; ports and payload only for the first fragment of UDP and TCP.
bool ReadPacketHeaders(const uint8_t* packet, size_t length, uint32_t client_network,
                       uint32_t client_mask, PacketHeaders* out);
bool RuleMatches(const LinkRule& rule, const PacketHeaders& headers);

std::string ProtocolName(uint8_t ip_protocol);  // "udp", "tcp", "icmp" or the number

}  // namespace zorvi::peers
