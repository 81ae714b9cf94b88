// The VoIP test's page parameters as zorvi-page writes them, and its time limit.
//
// Only the choices made are written; the agent applies its defaults to the rest (one line of
// 50 packets per second for 10 s, 160 bytes, REGISTER/INVITE/BYE not tried).
//
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorvi::pagecli {

struct VoipOptions {
  std::optional<int> rtt_tests;              // rttnumtests
  std::optional<int> packet_size;            // bytesperpacket
  std::optional<int> seconds;                // simulationseconds
  std::optional<int> packets_per_second;     // packetspersecond
  std::optional<int> discard_ms;             // discardms
  std::optional<int> lines;                  // lines
  std::optional<std::string> sip_transport;  // siptype: "udp" or "tcp"
  std::optional<int> dscp;                   // dscp
  std::optional<std::string> sip_tests;      // siptests: R, I and B
  bool alg_check = false;                    // adds F to siptests
  std::optional<bool> rfc3550_jitter;        // r3: "yes" (RFC 3550) or "no" (deviation)
};

// The pairs to write after testtype and testto, in the order a page writes them.
std::vector<std::pair<std::string, std::string>> VoipTestParams(const VoipOptions& options);

// A time limit for the whole run: the call (simulationseconds, 10 s when not given) twice
// over, for the RTT samples, the SIP transactions and the report, plus 60 s.
int VoipTimeoutMs(const std::string& simulation_seconds);

}  // namespace zorvi::pagecli
