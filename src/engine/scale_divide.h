// a × b / c rounded to nearest, safe from 32-bit overflow.
#pragma once

#include <cstdint>

namespace zorvi::engine {

// ((a×b + c/2) / c) in unsigned 32-bit arithmetic. While a×b could overflow (a ≥ 0x7FFFFFFF/b)
// a and c are halved, rounding up, which keeps the ratio. c = 0 gives 0x7FFFFFFF/b (0x7FFFFFFF
// when b is 0). Used for rates (bytes×8/ms = Kbps) and percentages.
int32_t ScaleDivide(uint32_t a, uint32_t b, uint32_t c);

// For a percent read as ScaleDivide(passed, 100, total): how many more milliseconds must pass
// before it reads more, so that a reader can sleep until the percent moves instead of
// reading it on a tick. -1 when it will not move: total is 0, or it reads 100 or more.
int32_t MsToNextPercent(uint32_t passed, uint32_t total);

}  // namespace zorvi::engine
