#include "testserver/route/trace_scrambler.h"

namespace zorvi::testserver {
namespace {

constexpr uint64_t kMultiplier = 0x61D0A4E5;
constexpr uint64_t kIncrement = 0x0B9C5D21;

}  // namespace

std::string TraceScrambler::Scramble(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    // The filler byte carries no meaning; a changing one keeps the pairs from repeating.
    filler_ = filler_ * 6364136223846793005ull + 1442695040888963407ull;
    const uint16_t v =
        static_cast<uint16_t>(static_cast<uint8_t>(c) | static_cast<uint16_t>(filler_ >> 56) << 8);
    const uint16_t pair = static_cast<uint16_t>(v ^ static_cast<uint16_t>(state_ >> 11));
    out.push_back(static_cast<char>(pair & 0xFF));
    out.push_back(static_cast<char>(pair >> 8));
    state_ = (state_ * kMultiplier + static_cast<uint64_t>(v) * 256 + kIncrement) ^ (state_ >> 19);
  }
  return out;
}

}  // namespace zorvi::testserver
