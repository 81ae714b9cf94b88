// Network byte order for the 16- and 32-bit fields of addresses and wire headers, without a
// system header (the same on every system; the compiler turns each into one byte swap).
//
// Thread safety: pure functions. Failure: none.
#pragma once

#include <bit>
#include <cstdint>

namespace zorvi::platform {

constexpr uint32_t HostToNetwork32(uint32_t value) {
  if constexpr (std::endian::native == std::endian::big) {
    return value;
  } else {
    return ((value & 0xFFu) << 24) | ((value & 0xFF00u) << 8) | ((value >> 8) & 0xFF00u) |
           (value >> 24);
  }
}

constexpr uint16_t HostToNetwork16(uint16_t value) {
  if constexpr (std::endian::native == std::endian::big) {
    return value;
  } else {
    return static_cast<uint16_t>((value << 8) | (value >> 8));
  }
}

constexpr uint32_t NetworkToHost32(uint32_t value) {
  return HostToNetwork32(value);
}

constexpr uint16_t NetworkToHost16(uint16_t value) {
  return HostToNetwork16(value);
}

}  // namespace zorvi::platform
