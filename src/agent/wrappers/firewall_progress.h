// What the firewall test tells the page while it runs: the percent done and the interim result
// fields, from the engine's open and blocked counts.
//
// Result fields: "po=<open>" (or "po=error"), "&pb=<blocked>" (or "&pb=error"); while ports are
// left, "&info=<port> TCP|UDP&tpp=<attempts>" for the port now under test; and "&blk=comp" when
// the count reaches the end of a block: at the end of the test always, at the end of another
// block only once more ports than the threshold are done (100, then 200, 400, ...), so that the
// page fetches results in ever larger steps.
//
// Ports are counted as the engine tests them (a block's swapped bounds, only ports in 1-65535),
// and the port under test is computed from the blocks rather than kept in a list per port, so
// a block over every port costs no more than one over a few.
//
// Thread safety: one thread (the run sequence's).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/wrappers/firewall_params.h"

namespace zorvi::agent::wrappers {

inline constexpr int64_t kFirstSendDataThreshold = 100;

class FirewallProgress {
 public:
  // Adds a block (in test order).
  void AddBlock(const FirewallBlock& block);

  int64_t total_ports() const { return total_; }
  // The port count at each block's end.
  const std::vector<int64_t>& block_ends() const { return ends_; }
  int64_t send_data_threshold() const { return threshold_; }

  // Percent for done ports: rounded, 99 while ports are left, 0 before the first.
  int Percent(int64_t done) const;
  // The interim fields for the counts (empty optional: the count could not be read). Ports the
  // server would not open are done too, though neither open nor blocked.
  std::string ResultFields(std::optional<int32_t> open, std::optional<int32_t> blocked,
                           int32_t not_opened = 0);
  // "<port> TCP" or "<port> UDP" of the port at test position index, and its attempts.
  std::string PortInfo(int64_t index) const;
  std::string TriesPerPort(int64_t index) const;

 private:
  struct Block {
    int32_t first = 0;
    int protocol = 0;
    int32_t attempts = 0;
    int64_t start = 0;  // ports before this block
  };
  const Block& BlockAt(int64_t index) const;

  std::vector<Block> blocks_;  // non-empty ones only
  std::vector<int64_t> ends_;
  int64_t total_ = 0;
  int64_t last_reported_ = 0;
  int64_t threshold_ = kFirstSendDataThreshold;
};

}  // namespace zorvi::agent::wrappers
