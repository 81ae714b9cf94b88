// The engine's process-wide pseudo-random numbers and random payload.
//
// Thread safety: any thread. The generator and the payload buffer are guarded by one mutex;
// a pointer handed out by RandomFillBuffer stays valid for the life of the process (a larger
// request adds a larger buffer but never frees one that threads may still be sending from).
#pragma once

#include <cstddef>
#include <cstdint>

namespace zorvi::engine {

// Next value of the process-wide generator, 0 .. 0x7FFFFFFF.
uint32_t EngineRand();

// At least length bytes of pseudo-random payload, each the low byte of an EngineRand() value.
// The buffer is regrown and refilled only when a larger length is asked for; otherwise the
// same bytes are returned again.
const uint8_t* RandomFillBuffer(size_t length);

}  // namespace zorvi::engine
