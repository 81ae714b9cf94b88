/*
 * FirewallProgress is filled by AddBlock in test order. It keeps the non-empty blocks with the
 * count of ports before each, a running total, and the running count at each block's end. Percent,
 * PortInfo and ResultFields map a count of done ports onto these. ResultFields also keeps the last
 * count it saw and the doubling threshold, so its output depends on earlier calls.
 */
#include "agent/wrappers/firewall_progress.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/agent_log.h"

namespace zorvi::agent::wrappers {

void FirewallProgress::AddBlock(const FirewallBlock& block) {
  int32_t first = 0, last = 0;
  ProbedPorts(block, &first, &last);
  const int32_t count = ProbedPortCount(block);
  // Empty blocks are not stored, so BlockAt never lands on one. Their end is still pushed and
  // repeats the previous one.
  if (count > 0) blocks_.push_back({first, block.protocol, block.attempts, total_});
  total_ += count;
  ends_.push_back(total_);
}

int FirewallProgress::Percent(int64_t done) const {
  if (done <= 0 || total_ <= 0) return 0;
  // Formatted with no decimals and read back, as the page has always been told.
  char text[32];
  // For 996 of 1000, "%.0f" of 99.6 is "100", which the next check lowers to 99.
  std::snprintf(text, sizeof(text), "%.0f",
                static_cast<double>(done) / static_cast<double>(total_) * 100.0);
  int percent = std::atoi(text);
  if (percent >= 100 && done < total_) percent = 99;
  // Caps a count above the total at 100.
  return std::min(percent, 100);
}

const FirewallProgress::Block& FirewallProgress::BlockAt(int64_t index) const {
  // Finds the last block whose start is at most index. This needs index in 0..total_-1, which
  // ResultFields checks before calling.
  auto after = std::upper_bound(blocks_.begin(), blocks_.end(), index,
                                [](int64_t i, const Block& b) { return i < b.start; });
  return *(after - 1);
}

std::string FirewallProgress::PortInfo(int64_t index) const {
  const Block& b = BlockAt(index);
  // With 80 TCP (start 0) and 5060-5061 UDP (start 1), index 2 gives 5060 + 1 = "5061 UDP".
  return std::to_string(static_cast<int64_t>(b.first) + (index - b.start)) +
         (b.protocol == 0 ? " TCP" : " UDP");
}

std::string FirewallProgress::TriesPerPort(int64_t index) const {
  return std::to_string(BlockAt(index).attempts);
}

std::string FirewallProgress::ResultFields(std::optional<int32_t> open,
                                           std::optional<int32_t> blocked, int32_t not_opened) {
  std::string text = "po=" + (open ? std::to_string(*open) : std::string("error"));
  text += "&pb=" + (blocked ? std::to_string(*blocked) : std::string("error"));
  // Not-opened ports count as done. An unread count counts as 0.
  const int64_t done = int64_t{open.value_or(0)} + blocked.value_or(0) + not_opened;
  // done is also the position of the next port to test, so "info" appears only while ports remain.
  if (done >= 0 && done < total_) {
    text += "&info=" + PortInfo(done) + "&tpp=" + TriesPerPort(done);
  }
  const bool at_block_end = std::find(ends_.begin(), ends_.end(), done) != ends_.end();
  // Skipping a repeat of the last count keeps "&blk=comp" from being sent twice for the same end.
  if (at_block_end && done != last_reported_) {
    if (done == total_) {
      text += "&blk=comp";
    } else if (done > threshold_) {
      text += "&blk=comp";
      threshold_ *= 2;
      platform::AgentLog("Send Data Threshold = %lld\n", static_cast<long long>(threshold_));
    }
  }
  // Updated on every call, even when no "blk" is sent.
  last_reported_ = done;
  return text;
}

}  // namespace zorvi::agent::wrappers
