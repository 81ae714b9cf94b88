// A sending-rate limit: how many bytes a sender may write at a moment so that, since it began,
// it never runs ahead of a set number of bits per second. Limits give tests ground truth: the
// rate the agent should measure.
//
// The budget starts empty and grows continuously, so a paced transfer has no initial burst.
// Times come from the caller, so tests drive it with made-up clocks.
//
// Thread safety: one pacer belongs to one sender. Failure: none.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace zorvi::testserver {

class Pacer {
 public:
  using Clock = std::chrono::steady_clock;

  // bits_per_second 0: no limit (every allowance is granted in full).
  Pacer(uint64_t bits_per_second, Clock::time_point start);

  bool limited() const { return bits_per_second_ != 0; }
  // Bytes that may go at `now`, at most `want`.
  size_t Allowance(Clock::time_point now, size_t want) const;
  // Records bytes that went out.
  void Consume(size_t bytes) { sent_ += bytes; }
  // Milliseconds from `now` until `bytes` more may go (rounded up; 0 when they may go now).
  int MsUntil(Clock::time_point now, size_t bytes) const;
  // Bytes worth about one millisecond at the limit (at least 1); a sensible write size when
  // paced.
  size_t BytesPerMs() const;

 private:
  double BudgetAt(Clock::time_point now) const;

  uint64_t bits_per_second_;
  Clock::time_point start_;
  uint64_t sent_ = 0;
};

}  // namespace zorvi::testserver
