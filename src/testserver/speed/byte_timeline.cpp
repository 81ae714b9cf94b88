/*
 * Adds each nonzero batch of bytes to total_ and to its millisecond bucket, counting how many
 * buckets hold any bytes and capping each at the 32-bit maximum.
 */
#include "testserver/speed/byte_timeline.h"

#include <algorithm>

namespace zorvi::testserver {

void ByteTimeline::Add(int64_t now_ms, uint64_t bytes) {
  if (bytes == 0) return;
  if (!started_) {
    started_ = true;
    start_ms_ = now_ms;
  }
  total_ += bytes;
  // A clock that stepped back still lands in millisecond 0.
  int64_t index = std::max<int64_t>(0, now_ms - start_ms_);
  // Bytes at or beyond max_ms_ stay in total_ but get no bucket, so per_ms_ never exceeds max_ms_
  // entries.
  if (static_cast<uint64_t>(index) >= max_ms_) return;
  auto at = static_cast<size_t>(index);
  if (at >= per_ms_.size()) per_ms_.resize(at + 1, 0);
  if (per_ms_[at] == 0) ++busy_ms_;
  uint64_t sum = per_ms_[at] + bytes;
  per_ms_[at] = static_cast<uint32_t>(std::min<uint64_t>(sum, UINT32_MAX));
}

}  // namespace zorvi::testserver
