// The VoIP and SIP services' settings: which ports they listen on, and the impairments that
// give the agent's VoIP test a ground truth to measure in either direction.
//
// An impairment acts on the packet numbers of a stream as a network between the agent and the
// server would: a dropped packet never reaches the receiver, a delayed one reaches it so many
// ms later, and of a swapped pair (i, i + 1) packet i reaches the receiver 1 ms after packet
// i + 1. Upstream the server applies them to what it received before it reports the arrival
// times; downstream it applies them to what it sends (the send time it stamps is that of the
// packet's regular slot). So every figure the agent computes is known in advance.
//
// Thread safety: plain values; copy them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zorvi::testserver {

struct VoipImpairment {
  uint32_t drop_every = 0;                 // packets N−1, 2N−1, … are lost; 0: none
  double drop_share = 0;                   // this share (0..1) of the packets, chosen by seed
  uint64_t seed = 1;                       // for drop_share: the same seed loses the same packets
  std::vector<uint32_t> delay_pattern_ms;  // packet i comes pattern[i % size] ms late
  std::vector<uint32_t> swap_pairs;        // first packet number of each swapped pair

  bool any() const {
    return drop_every != 0 || drop_share > 0 || !delay_pattern_ms.empty() || !swap_pairs.empty();
  }
};

struct VoipSettings {
  // Ports the services listen on: none, not served; 0, any free port. A served port is what
  // the configuration answer advertises ("voip.port" download, "voip.uploadport", "voip.sipport").
  std::optional<uint16_t> download_listen;
  std::optional<uint16_t> upload_listen;
  std::optional<uint16_t> sip_listen;  // UDP and TCP

  VoipImpairment upstream;    // agent → server
  VoipImpairment downstream;  // server → agent

  uint32_t max_sessions = 64;            // streams held at once per service
  uint32_t max_sessions_per_source = 8;  // of those, from one address
  // The download port streams only to a source that answered its cookie, even one that lately
  // spoke HTTP with the server (an agent behind an HTTP proxy looks like that; tests use it).
  bool cookie_only = false;
  uint32_t max_packets = 300000;  // per stream
  uint32_t max_seconds = 3600;    // longest stream
  bool sip_challenge = false;     // every request without a valid authorization gets a 407
  std::string sip_realm = "plimsek";
  bool sip_rewrite = false;    // echo the Via and the SDP changed, as a SIP ALG would
  bool sip_elsewhere = false;  // command line: the SIP port is another program's
};

}  // namespace zorvi::testserver
