// The upload report: what the server tells an uploading agent about how its bytes arrived, as
// the (millisecond, bytes) pairs of every millisecond that saw bytes, in time order.
//
// Two spellings of the same report:
//   socket mode — binary: a 4-byte big-endian count N, then N pairs of 4-byte big-endian
//                 (ms index, bytes);
//   HTTP mode   — text: "len=N\n", then N lines "ms,bytes\n" (bare line feeds: the agent hands
//                 what follows the last line straight to its statistics reader).
// The "bad size" forms claim 2^20 samples and carry none: the agent must refuse a report that
// large, and tests use them to see that it does.
//
// Thread safety: pure functions, any thread. Failure: none.
#pragma once

#include <cstdint>
#include <string>

#include "testserver/speed/byte_timeline.h"

namespace zorvi::testserver {

inline constexpr uint32_t kBadUploadReportCount = 1u << 20;

std::string EncodeBinaryUploadReport(const ByteTimeline& timeline);
std::string EncodeTextUploadReport(const ByteTimeline& timeline);
std::string EncodeBadBinaryUploadReport();
std::string EncodeBadTextUploadReport();

}  // namespace zorvi::testserver
