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

int32_t MsToNextPercent(uint32_t passed, uint32_t total) {
  if (total == 0) return -1;
  const int32_t now = ScaleDivide(passed, 100, total);
  if (now >= 100) return -1;
  // Rounded to nearest, the percent reaches p + 1 at (p + 1 - 1/2) × total / 100; the halving
  // that keeps ScaleDivide from overflowing can move that by a step, so the estimate is
  // settled against ScaleDivide itself.
  const uint64_t step_2x = (2 * static_cast<uint64_t>(now) + 1) * total;
  uint64_t at = (step_2x + 199) / 200;
  if (at <= passed) at = static_cast<uint64_t>(passed) + 1;
  for (int i = 0; i < 4 && at > static_cast<uint64_t>(passed) + 1 &&
                  ScaleDivide(static_cast<uint32_t>(at - 1), 100, total) > now;
       ++i) {
    --at;
  }
  for (int i = 0; i < 4 && ScaleDivide(static_cast<uint32_t>(at), 100, total) <= now; ++i) ++at;
  const uint64_t ms = at - passed;
  return ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(ms);
}

}  // namespace zorvi::engine
