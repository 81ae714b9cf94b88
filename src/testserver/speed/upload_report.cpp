/*
 * Encodes a ByteTimeline as the upload report in its binary and text forms. Both walk the
 * per-millisecond counts and write only the nonzero ones, so the leading busy_ms count matches the
 * pairs that follow. The bad forms write the count alone.
 */
#include "testserver/speed/upload_report.h"

namespace zorvi::testserver {
namespace {

// Most significant byte first: 70000 is 0x00011170, written as 00 01 11 70.
void AppendBigEndian32(std::string* out, uint32_t value) {
  out->push_back(static_cast<char>(value >> 24));
  out->push_back(static_cast<char>(value >> 16));
  out->push_back(static_cast<char>(value >> 8));
  out->push_back(static_cast<char>(value));
}

}  // namespace

std::string EncodeBinaryUploadReport(const ByteTimeline& timeline) {
  std::string out;
  // Four bytes of count plus eight for each busy millisecond.
  out.reserve(4 + 8 * timeline.busy_ms());
  AppendBigEndian32(&out, static_cast<uint32_t>(timeline.busy_ms()));
  const std::vector<uint32_t>& per_ms = timeline.per_ms();
  for (size_t ms = 0; ms < per_ms.size(); ++ms) {
    if (per_ms[ms] == 0) continue;
    // The index is the millisecond's offset from the timeline's first byte, not a clock value.
    AppendBigEndian32(&out, static_cast<uint32_t>(ms));
    AppendBigEndian32(&out, per_ms[ms]);
  }
  return out;
}

std::string EncodeTextUploadReport(const ByteTimeline& timeline) {
  std::string out = "len=" + std::to_string(timeline.busy_ms()) + "\n";
  const std::vector<uint32_t>& per_ms = timeline.per_ms();
  for (size_t ms = 0; ms < per_ms.size(); ++ms) {
    if (per_ms[ms] == 0) continue;
    out += std::to_string(ms);
    out += ',';
    out += std::to_string(per_ms[ms]);
    out += '\n';
  }
  return out;
}

std::string EncodeBadBinaryUploadReport() {
  std::string out;
  AppendBigEndian32(&out, kBadUploadReportCount);
  return out;
}

std::string EncodeBadTextUploadReport() {
  return "len=" + std::to_string(kBadUploadReportCount) + "\n";
}

}  // namespace zorvi::testserver
