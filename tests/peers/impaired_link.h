// The impairment link's scheduler: the packets its rules take (link_rules.h) are lost, or held
// until their due time and released in the order of those times — a heap, not a queue, so that
// a packet held longer is overtaken — with swapped pairs and the rule's gap kept, and a record
// of every packet's fate (link_log.h). The relay (delay_relay_main.cpp) feeds it what it reads
// from its TUN device and writes back what it releases; packets no rule takes are the caller's.
//
// Times are the caller's clock in ns, passed in, so that tests drive it without a device or a
// clock: a seeded plan and the times of arrival decide every fate and departure exactly.
//
// Ownership: the link owns copies of the packets it holds. Thread safety: one thread uses it.
// Failure: a packet that is not IPv4 matches no rule; a packet that would take the held bytes
// beyond the limit is dropped and recorded as "overflow".
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tests/peers/link_log.h"
#include "tests/peers/link_rules.h"

namespace zorvi::peers {

// How long the first packet of a swapped pair waits for the second at most.
inline constexpr int64_t kSwapWaitNs = 1000000000;
// The least a swapped pair's first packet leaves after the second, so that a receiver that
// counts in whole ms sees the swap.
inline constexpr int64_t kSwapGapNs = 1000000;

class ImpairedLink {
 public:
  // client_network and client_mask (host order): destinations toward the client.
  ImpairedLink(std::vector<LinkRule> rules, uint32_t client_network, uint32_t client_mask,
               size_t limit_bytes);

  // Takes a packet that reached the link at now_ns, when a rule matches it; false (nothing
  // kept) when none does.
  bool Push(const uint8_t* packet, size_t length, int64_t now_ns);
  // The next packet to leave at now_ns, or null; it stays valid until the next call. Its
  // record is among the next TakeRecords().
  const std::vector<uint8_t>* PopDue(int64_t now_ns);
  // Nanoseconds until the next packet is due (0 when one is); -1 when none is held.
  int64_t NanosUntilDue(int64_t now_ns) const;
  // The records of the packets whose fate was settled since the last call, in that order.
  std::vector<LinkRecord> TakeRecords();
  // The link stops: whatever it still holds is recorded as held, and let go.
  void Close();

  size_t packets() const { return queue_.size(); }
  size_t bytes() const { return bytes_; }

 private:
  using Key = std::pair<int64_t, uint64_t>;  // due time, arrival sequence

  struct Held {
    std::vector<uint8_t> bytes;
    LinkRecord record;
    int64_t own_due = 0;            // the plan's due time
    uint64_t partner = UINT64_MAX;  // sequence of the swapped packet that leaves after this one
  };

  struct RuleState {
    uint64_t next_number = 0;
    int64_t last_out = INT64_MIN;
    uint64_t waiting = UINT64_MAX;  // sequence of a pair's first packet awaiting the second
  };

  void Rekey(uint64_t sequence, int64_t due);

  std::vector<LinkRule> rules_;
  std::vector<RuleState> state_;
  uint32_t client_network_;
  uint32_t client_mask_;
  size_t limit_;
  size_t bytes_ = 0;
  uint64_t sequence_ = 0;
  std::map<Key, Held> queue_;
  std::unordered_map<uint64_t, int64_t> due_of_;  // sequence → due time, for what is held
  std::vector<LinkRecord> records_;
  std::vector<uint8_t> popped_;
};

}  // namespace zorvi::peers
