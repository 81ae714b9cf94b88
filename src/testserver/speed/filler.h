// The bytes the test server sends as speed-test payload: one buffer of random bytes, built once
// per process and only ever read, so that every sender writes straight from it with large
// writes and no per-write work.
//
// The buffer never holds the byte 0x01. The agent looks for the eight bytes 01..08 after a
// download to find where the statistics begin, and it scans the filler still in flight to get
// there; without 0x01 the filler can never be taken for that marker.
//
// Thread safety: FillerBytes may be called from any thread; the first call builds the buffer.
// Failure: none (allocation failure ends the process like any other).
#pragma once

#include <cstddef>
#include <string_view>

namespace zorvi::testserver {

inline constexpr size_t kFillerSize = size_t{1024} * 1024;

// kFillerSize bytes of filler.
std::string_view FillerBytes();

}  // namespace zorvi::testserver
