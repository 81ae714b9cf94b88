#include "engine/scale_divide.h"

namespace zorvi::engine {

int32_t ScaleDivide(uint32_t a, uint32_t b, uint32_t c) {
  constexpr uint32_t kMax = 0x7FFFFFFF;
  if (c == 0) return static_cast<int32_t>(b == 0 ? kMax : kMax / b);
  if (b == 0) return 0;
  const uint32_t limit = kMax / b;
  // The a > 1 guard ends the halving for huge b, where (a+1)/2 would stay at 1 for ever.
  while (a >= limit && a > 1) {
    // (x+1)/2 without the wrap of x+1 at 0xFFFFFFFF, which would make c zero.
    a = a / 2 + (a & 1);
    c = c / 2 + (c & 1);
  }
  uint64_t r = (static_cast<uint64_t>(a) * b + c / 2) / c;
  return static_cast<int32_t>(r > kMax ? kMax : r);
}

}  // namespace zorvi::engine
