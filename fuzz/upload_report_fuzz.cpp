// The speed test's upload reports, binary (socket mode) and text (HTTP mode), fed in pieces.
// Input layout: byte 0 chooses the piece length (1 + byte0 % 64); the rest is the report.
//
// Invariants: the binary reader never takes more bytes than it was given, never reports more
// samples than the count announced, once the count is known takes at most the bytes still
// expected, and after it ends (complete or rejected) takes nothing more; a rejected count is at
// least 2^20. The text reader never reports more lines than "len=" announced once it is complete,
// and every sample reaches the sink in order.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/engine_log.h"
#include "engine/speed/speed_readers.h"
#include "engine/speed/tcp_statistics.h"
#include "fuzz_check.h"

using zorvi::engine::HttpUploadReportReader;
using zorvi::engine::kMaxUploadReportSamples;
using zorvi::engine::StatisticsHandlers;
using zorvi::engine::TcpStatistics;
using zorvi::engine::UploadReportReader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool log_ready = zorvi::engine::LogInit(1 << 16) == 0;
  (void)log_ready;
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64;
  ++data;
  --size;

  uint32_t sunk = 0;
  UploadReportReader report(0, [&sunk](int32_t, int32_t) { ++sunk; });
  size_t offset = 0;
  while (offset < size) {
    const size_t n = std::min(piece, size - offset);
    const bool ended = report.complete() || report.rejected();
    const bool counted = report.has_count();
    const size_t wanted = report.BytesWanted();
    const size_t used = report.Feed(data + offset, n, 0);
    FUZZ_CHECK(used <= n);
    if (ended) FUZZ_CHECK(used == 0);
    // Once the count is known the reader never takes bytes beyond the report's end.
    if (counted) FUZZ_CHECK(used <= wanted);
    FUZZ_CHECK(report.received() <= report.expected() || report.expected() == 0);
    if (used < n) FUZZ_CHECK(report.complete() || report.rejected());
    offset += used == 0 ? n : used;
  }
  FUZZ_CHECK(sunk == report.received());
  if (report.rejected()) FUZZ_CHECK(report.expected() >= kMaxUploadReportSamples);
  if (report.complete()) FUZZ_CHECK(report.received() == report.expected());

  int32_t lines = 0;
  TcpStatistics stats;
  HttpUploadReportReader text([&lines](int32_t, int32_t) { ++lines; }, StatisticsHandlers(&stats));
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  for (size_t at = 0; at < body.size(); at += piece) text.Feed(body.substr(at, piece));
  FUZZ_CHECK(lines <= text.received());
  if (text.complete()) FUZZ_CHECK(text.received() <= std::max(text.expected(), 0));
  FUZZ_CHECK(stats.tx_series.ms.size() <= static_cast<size_t>(stats.tx_series.capacity));
  FUZZ_CHECK(stats.rx_series.bytes.size() <= static_cast<size_t>(stats.rx_series.capacity));
  return 0;
}
