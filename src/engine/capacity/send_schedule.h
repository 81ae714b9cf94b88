// When each packet of an upstream stream is due: packet n at n / pps seconds after the stream
// began, so a packet sent a little late does not delay the ones after it (the rate holds).
//
// A sender held back for longer than kMaxCatchUpUs (the machine gave its thread no time) does
// not send every missed packet at once when it wakes: a shaped link queues only tens of
// milliseconds and would drop the rest of such a burst, and the loss would be counted against
// a rate the path carries. Instead the schedule moves on, so that the packet in hand is due
// kMaxCatchUpUs ago: the sender catches up that much, as it would after any short delay, and
// the stream lasts longer by the rest of the stall.
//
// Thread safety: one sender thread. Failure: none; pps 0 counts as 1.
#pragma once

#include <algorithm>
#include <cstdint>

namespace zorvi::engine {

class SendSchedule {
 public:
  static constexpr int64_t kMaxCatchUpUs = 20000;

  explicit SendSchedule(uint32_t packets_per_second)
      : pps_(std::max<uint32_t>(packets_per_second, 1)) {}

  // Microseconds from the stream's start at which packet n is due.
  int64_t Due(uint32_t n) const {
    return shift_us_ + static_cast<int64_t>(n) * 1000000 / static_cast<int64_t>(pps_);
  }

  // The sender is about to send packet n at now_us (from the stream's start): when it is more
  // than kMaxCatchUpUs late, the schedule moves on. Returns the packet's due time.
  int64_t Take(uint32_t n, int64_t now_us) {
    const int64_t late = now_us - Due(n);
    if (late > kMaxCatchUpUs) {
      shift_us_ += late - kMaxCatchUpUs;
      ++shifts_;
    }
    return Due(n);
  }

  int64_t shift_us() const { return shift_us_; }
  uint32_t shifts() const { return shifts_; }

 private:
  uint32_t pps_;
  int64_t shift_us_ = 0;
  uint32_t shifts_ = 0;
};

}  // namespace zorvi::engine
