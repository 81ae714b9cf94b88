// The page parameters of the firewall test, and the "testports" grammar.
//
// "testports" is a list of blocks joined by "+"; an empty block is skipped. A block is
//   first/last/protocol/attempts[/ignored/timeout/check/...]
// first, last, attempts and timeout are decimal (leading blanks and a sign allowed, the rest of
// the field ignored); "tcp" or "TCP" means TCP, any other protocol text UDP; the timeout (ms)
// and the check (exactly "yes" turns the UDP time-out check on) are read only when the sixth
// field is followed by a further "/", and are kept for the later blocks that do not set them
// (0 and off before the first that does). Example: 80/80/tcp/3+5060/5061/udp/2/x/4000/yes.
//
// A block or parameter whose number holds no decimal integer, or one beyond 32 bits, a block
// with fewer than four fields, or one asking for more attempts a port than the engine probes
// (300, engine::kFirewallMaxAttempts), makes the whole request unreadable: the test does not run.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zorvi::agent::wrappers {

struct FirewallBlock {
  int32_t first = 0;
  int32_t last = 0;
  int protocol = 0;  // 0 TCP, 1 UDP
  int32_t attempts = 0;
  int32_t timeout_ms = 0;  // 0: the engine's default
  bool check = false;
};

struct FirewallParams {
  std::string test_ports;
  std::string tcp_ports;  // read and kept; no effect
  std::string udp_ports;  // read and kept; no effect
  int32_t test_spec_id = -12;
  int32_t group_id = -1;
  int32_t block_count = 1;  // 1 + the number of "+" in testports
  std::vector<FirewallBlock> blocks;
};

// Reads the blocks of a "testports" text. False, with the reason in *why, when it cannot be read.
bool ParseTestPorts(std::string_view text, std::vector<FirewallBlock>* blocks, std::string* why);

// Reads every parameter; false, with the offending key (and why) in *bad, when one is refused.
bool ReadFirewallParams(std::string_view message, FirewallParams* params, std::string* bad);

// The ports of a block that the engine probes, in order: the bounds as the engine reads them (a
// last port of 0 means the first; reversed bounds are swapped), within 1-65535. first > last
// when there are none.
void ProbedPorts(const FirewallBlock& block, int32_t* first, int32_t* last);
int32_t ProbedPortCount(const FirewallBlock& block);

// "\nFirewall Test Audit\n----------------\nZorvi Version: <n>\n----------------\n\n".
std::string FirewallAuditHeader(int version_number);

}  // namespace zorvi::agent::wrappers
