/*
 * Builds the filler once as a function-local static, which C++ initializes exactly once even under
 * concurrent first calls, from a randomly seeded 64-bit Mersenne Twister, eight bytes per draw.
 */
#include "testserver/speed/filler.h"

#include <random>
#include <string>

namespace zorvi::testserver {

std::string_view FillerBytes() {
  static const std::string filler = [] {
    std::string bytes(kFillerSize, '\0');
    std::mt19937_64 random(std::random_device{}());
    for (size_t i = 0; i < bytes.size(); i += 8) {
      uint64_t word = random();
      for (size_t j = 0; j < 8 && i + j < bytes.size(); ++j, word >>= 8) {
        auto byte = static_cast<unsigned char>(word);
        // Mapping 0x01 to 0xFE makes 0xFE about twice as common as other bytes.
        bytes[i + j] = static_cast<char>(byte == 0x01 ? 0xFE : byte);
      }
    }
    return bytes;
  }();
  return filler;
}

}  // namespace zorvi::testserver
