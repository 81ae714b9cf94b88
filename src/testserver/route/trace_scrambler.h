// The scrambling of a trace answer sent as "application/octet-stream": every text byte b goes
// out as two bytes, the 16-bit value v XOR the low 16 bits of (S >> 11), low byte first, where
// v has b as its low byte and a filler byte above it. The state then moves on as
// S = (S × M + v × 256 + C) XOR (S >> 19), modulo 2^64, from S = 0x2F6B19C3 with
// M = 0x61D0A4E5 and C = 0x0B9C5D21 at the start of each answer.
//
// Thread safety: one object per answer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zorvi::testserver {

class TraceScrambler {
 public:
  std::string Scramble(std::string_view text);

 private:
  uint64_t state_ = 0x2F6B19C3;
  uint64_t filler_ = 0x9E3779B97F4A7C15ull;
};

}  // namespace zorvi::testserver
