// The descrambler of a server trace's answer: a test server that marks its answer
// "octet-stream" sends every text byte as a pair of bytes, which this turns back into the text.
//
// State S, multiplier M and increment C are 64-bit words, reset before each trace to
// S = 0x2F6B19C3, M = 0x61D0A4E5, C = 0x0B9C5D21. The bytes are taken in pairs, the first as
// the low half: v = the pair's 16-bit value XOR the low 16 bits of (S >> 11); the text byte is
// the low byte of v; then S = (S × M + v × 256 + C) XOR (S >> 19), modulo 2^64. An odd last
// byte of a piece waits for the next piece.
//
// Thread safety: one object per trace, used by one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorvi::engine {

class RouteDescrambler {
 public:
  static constexpr uint64_t kInitialState = 0x2F6B19C3;
  static constexpr uint64_t kMultiplier = 0x61D0A4E5;
  static constexpr uint64_t kIncrement = 0x0B9C5D21;

  void Reset();
  // Appends the text bytes of this piece to *text.
  void Feed(std::string_view bytes, std::string* text);

 private:
  uint64_t state_ = kInitialState;
  uint64_t multiplier_ = kMultiplier;
  uint64_t increment_ = kIncrement;
  std::optional<uint8_t> pending_;
};

}  // namespace zorvi::engine
