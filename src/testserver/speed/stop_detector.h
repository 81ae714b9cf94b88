// Finds the "**STOP**" that a speed-test client sends when its transfer is over.
//
// The client sends the stop text last and then only waits for the server's answer, so the text
// is always the tail of what has arrived so far. The detector therefore never looks into the
// data: per piece it checks only the last few bytes, holding back a tail that could be the
// start of the stop text (or the whole of it) until the next piece shows whether it was data.
// An upload's payload is random, so "**STOP**" can turn up inside it by chance; inside data it
// is never the tail, and if by a larger chance it ends a piece, the next piece releases it as
// data again.
//
// Thread safety: one detector belongs to one connection. Failure: none.
#pragma once

#include <cstddef>
#include <string_view>

namespace zorvi::testserver {

inline constexpr std::string_view kStopText = "**STOP**";

class StopDetector {
 public:
  // Takes the next piece of the stream. Returns how many bytes are now known to be data: the
  // bytes held back before plus this piece, less the tail that is held back now.
  size_t Feed(std::string_view piece);
  // True when what arrived so far ends with the stop text (it is held back, not data).
  bool holds_stop() const { return held_ == kStopText.size(); }
  size_t held() const { return held_; }
  // Gives the held-back tail up as data (the stream ended, or more came after it): its size.
  size_t Release();

 private:
  char tail_[8] = {};
  size_t held_ = 0;
};

}  // namespace zorvi::testserver
