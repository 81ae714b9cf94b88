/*
 * Schedules the packets the rules take. Push matches a packet against the rules, first match wins,
 * numbers it within that rule and asks the seeded plan for its fate. It then either records it as
 * lost or overflow, or keeps a copy in a map ordered by due time and arrival sequence. PopDue
 * releases the earliest due packet, delays it when the rule's gap since its last departure has not
 * passed, and frees a swapped pair's first packet once its partner leaves. due_of_ mirrors each
 * held sequence's current key so that Rekey can find and move it.
 */
#include "tests/peers/impaired_link.h"

#include <algorithm>
#include <utility>

namespace zorvi::peers {

ImpairedLink::ImpairedLink(std::vector<LinkRule> rules, uint32_t client_network,
                           uint32_t client_mask, size_t limit_bytes)
    : rules_(std::move(rules)),
      state_(rules_.size()),
      client_network_(client_network),
      client_mask_(client_mask),
      limit_(limit_bytes) {}

bool ImpairedLink::Push(const uint8_t* packet, size_t length, int64_t now_ns) {
  PacketHeaders headers;
  if (!ReadPacketHeaders(packet, length, client_network_, client_mask_, &headers)) return false;
  const auto rule = std::find_if(rules_.begin(), rules_.end(),
                                 [&](const LinkRule& r) { return RuleMatches(r, headers); });
  if (rule == rules_.end()) return false;
  const int index = static_cast<int>(rule - rules_.begin());
  RuleState& s = state_[static_cast<size_t>(index)];

  LinkRecord record;
  record.rule = index;
  record.number = s.next_number++;
  record.toward = headers.toward;
  record.protocol = headers.protocol;
  record.source_port = headers.source_port;
  record.destination_port = headers.destination_port;
  record.in_ns = now_ns;
  const PacketPlan plan = PlanPacket(*rule, record.number);
  record.swapped = plan.swap_with_next;

  // A pair's first packet waits for this one: to leave after it, or on its own when this one
  // never leaves.
  const uint64_t waiting = std::exchange(s.waiting, UINT64_MAX);
  // The limit counts only the bytes held at this moment; e.g. with a 200-byte limit, a 32-byte
  // packet held and a 178-byte one arriving make 210, so the second overflows.
  const bool fits = bytes_ + length <= limit_;
  if (plan.lost || !fits) {
    record.fate = plan.lost ? LinkFate::kLost : LinkFate::kOverflow;
    records_.push_back(record);
    if (waiting != UINT64_MAX) {
      const auto due = due_of_.find(waiting);
      // The waiting first packet has lost its partner: its key drops from own_due plus kSwapWaitNs
      // back to own_due, so it leaves at its own time. Because s.waiting was already cleared, a
      // dropped packet that itself planned a swap leaves nothing waiting.
      if (due != due_of_.end()) Rekey(waiting, queue_.at({due->second, waiting}).own_due);
    }
    return true;
  }

  Held held;
  held.bytes.assign(packet, packet + length);
  held.record = record;
  held.own_due = now_ns + plan.delay_ns;
  held.partner = waiting;
  const uint64_t sequence = sequence_++;
  // A pair's first packet is keyed kSwapWaitNs past its own time. The second packet's departure or
  // loss rekeys it earlier; if neither comes, it leaves after the full wait.
  const int64_t due = plan.swap_with_next ? held.own_due + kSwapWaitNs : held.own_due;
  if (plan.swap_with_next) s.waiting = sequence;
  bytes_ += length;
  queue_.emplace(Key{due, sequence}, std::move(held));
  due_of_[sequence] = due;
  return true;
}

void ImpairedLink::Rekey(uint64_t sequence, int64_t due) {
  const auto at = due_of_.find(sequence);
  if (at == due_of_.end()) return;
  auto node = queue_.extract(Key{at->second, sequence});
  node.key().first = due;
  queue_.insert(std::move(node));
  at->second = due;
}

const std::vector<uint8_t>* ImpairedLink::PopDue(int64_t now_ns) {
  while (!queue_.empty() && queue_.begin()->first.first <= now_ns) {
    const auto first = queue_.begin();
    const uint64_t sequence = first->first.second;
    Held& held = first->second;
    RuleState& s = state_[static_cast<size_t>(held.record.rule)];
    const int64_t gap_ns = rules_[static_cast<size_t>(held.record.rule)].gap_us * 1000;
    // A due packet that would leave within gap_ns of the rule's last departure is moved to
    // last_out + gap_ns, and the loop looks again at the new front; e.g. with gap=1500, a last
    // departure at 9 ms makes a packet due at 10 ms wait until 10.5 ms.
    if (s.last_out != INT64_MIN && now_ns < s.last_out + gap_ns) {
      Rekey(sequence, s.last_out + gap_ns);
      continue;
    }
    s.last_out = now_ns;
    held.record.fate = LinkFate::kSent;
    held.record.out_ns = now_ns;
    records_.push_back(held.record);
    const uint64_t partner = held.partner;
    popped_ = std::move(held.bytes);
    bytes_ -= popped_.size();
    queue_.erase(first);
    due_of_.erase(sequence);
    if (partner != UINT64_MAX) {
      const auto due = due_of_.find(partner);
      if (due != due_of_.end()) {
        const int64_t own = queue_.at({due->second, partner}).own_due;
        // The partner leaves no earlier than its own time and at least max(gap, kSwapGapNs) after
        // this packet; with gap=1500 that is 1.5 ms after.
        Rekey(partner, std::max(own, now_ns + std::max(gap_ns, kSwapGapNs)));
      }
    }
    return &popped_;
  }
  return nullptr;
}

int64_t ImpairedLink::NanosUntilDue(int64_t now_ns) const {
  if (queue_.empty()) return -1;
  return std::max<int64_t>(0, queue_.begin()->first.first - now_ns);
}

std::vector<LinkRecord> ImpairedLink::TakeRecords() {
  return std::exchange(records_, {});
}

void ImpairedLink::Close() {
  std::vector<LinkRecord> held;
  for (auto& [key, h] : queue_) {
    h.record.fate = LinkFate::kHeld;
    held.push_back(h.record);
  }
  // In the order they came, as the other records.
  std::sort(held.begin(), held.end(), [](const LinkRecord& a, const LinkRecord& b) {
    return a.rule != b.rule ? a.rule < b.rule : a.number < b.number;
  });
  records_.insert(records_.end(), held.begin(), held.end());
  queue_.clear();
  due_of_.clear();
  bytes_ = 0;
}

}  // namespace zorvi::peers
