// Bytes per millisecond of one transfer, counted from its first byte: what the server tells an
// uploading agent about its upload.
//
// Millisecond 0 is the millisecond of the first byte. Only the first max_ms milliseconds are
// kept one by one (bytes later than that still count in the total), so a client that sends for
// longer than any test may last cannot make the record grow without bound.
//
// Thread safety: a plain value; one thread at a time. Failure: none (a millisecond that would
// pass 4 GB stays at the 32-bit maximum).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zorvi::testserver {

class ByteTimeline {
 public:
  explicit ByteTimeline(size_t max_ms) : max_ms_(max_ms) {}

  // Bytes that arrived at now_ms (a steady millisecond clock). The first call with bytes fixes
  // millisecond 0; calls with 0 bytes change nothing.
  void Add(int64_t now_ms, uint64_t bytes);

  bool started() const { return started_; }
  int64_t start_ms() const { return start_ms_; }
  uint64_t total() const { return total_; }
  // Index = milliseconds since the first byte; trailing milliseconds without bytes are absent.
  const std::vector<uint32_t>& per_ms() const { return per_ms_; }
  // Milliseconds with at least one byte.
  size_t busy_ms() const { return busy_ms_; }

 private:
  size_t max_ms_;
  bool started_ = false;
  int64_t start_ms_ = 0;
  uint64_t total_ = 0;
  size_t busy_ms_ = 0;
  std::vector<uint32_t> per_ms_;
};

}  // namespace zorvi::testserver
