/*
 * Turns each pair of answer bytes back into one text byte, keeping the running state and any lone
 * pending byte across Feed calls until Reset.
 */
#include "engine/route/route_descrambler.h"

namespace zorvi::engine {

void RouteDescrambler::Reset() {
  state_ = kInitialState;
  multiplier_ = kMultiplier;
  increment_ = kIncrement;
  pending_.reset();
}

void RouteDescrambler::Feed(std::string_view bytes, std::string* text) {
  for (char c : bytes) {
    const auto byte = static_cast<uint8_t>(c);
    // A lone byte waits here, even across pieces, so any split gives the same text.
    if (!pending_) {
      pending_ = byte;
      continue;
    }
    const uint16_t pair = static_cast<uint16_t>(*pending_ | byte << 8);
    pending_.reset();
    const uint16_t v = static_cast<uint16_t>(pair ^ static_cast<uint16_t>(state_ >> 11));
    text->push_back(static_cast<char>(v & 0xFF));
    state_ = (state_ * multiplier_ + static_cast<uint64_t>(v) * 256 + increment_) ^ (state_ >> 19);
  }
}

}  // namespace zorvi::engine
