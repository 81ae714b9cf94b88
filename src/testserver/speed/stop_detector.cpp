#include "testserver/speed/stop_detector.h"

#include <algorithm>
#include <cstring>

namespace zorvi::testserver {

size_t StopDetector::Feed(std::string_view piece) {
  static_assert(sizeof(tail_) == kStopText.size());
  if (piece.empty()) return 0;  // nothing new: the held tail stays what it was
  // Only the last eight bytes of (held tail + piece) can start or hold the stop text.
  char window[16];
  size_t from_tail =
      piece.size() >= sizeof(tail_) ? 0 : std::min(held_, sizeof(tail_) - piece.size());
  std::memcpy(window, tail_ + held_ - from_tail, from_tail);
  size_t from_piece = std::min(piece.size(), sizeof(tail_));
  std::memcpy(window + from_tail, piece.data() + piece.size() - from_piece, from_piece);
  size_t window_size = from_tail + from_piece;

  size_t keep = 0;
  for (size_t k = std::min(window_size, kStopText.size()); k > 0; --k) {
    if (std::memcmp(window + window_size - k, kStopText.data(), k) == 0) {
      keep = k;
      break;
    }
  }
  size_t data = held_ + piece.size() - keep;
  std::memcpy(tail_, window + window_size - keep, keep);
  held_ = keep;
  return data;
}

size_t StopDetector::Release() {
  size_t released = held_;
  held_ = 0;
  return released;
}

}  // namespace zorvi::testserver
