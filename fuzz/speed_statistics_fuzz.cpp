// The server's TCP statistics after a speed transfer, behind the eight marker bytes or not,
// fed in pieces. Input layout: byte 0 bit 0 selects the marker, the other bits the piece
// length (1 + byte0/2 % 64); the rest is the stream.
//
// Invariants: once the reader reports the end it stays ended; series never hold more pairs
// than their capacity, and a capacity never exceeds the engine's bound; with the marker, no
// statistic is taken before the marker was found.
#include <cstddef>
#include <cstdint>

#include "engine/engine_log.h"
#include "engine/speed/speed_readers.h"
#include "engine/speed/tcp_statistics.h"
#include "fuzz_check.h"

using zorvi::engine::kMaxSeriesCapacity;
using zorvi::engine::StatisticsHandlers;
using zorvi::engine::StatisticsReader;
using zorvi::engine::TcpStatistics;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool log_ready = zorvi::engine::LogInit(1 << 16) == 0;
  (void)log_ready;
  if (size == 0) return 0;
  const bool marker = (data[0] & 1) != 0;
  const size_t piece = 1 + (data[0] >> 1) % 64;
  ++data;
  --size;
  TcpStatistics stats;
  StatisticsReader reader(marker, StatisticsHandlers(&stats));
  bool ended = false;
  for (size_t at = 0; at < size; at += piece) {
    const bool done = reader.Feed(data + at, std::min(piece, size - at));
    if (ended) FUZZ_CHECK(done);
    ended = done;
    if (!reader.found_marker()) {
      FUZZ_CHECK(stats.mtu == 0 && stats.tx_series.capacity == 0 && stats.rx_series.capacity == 0);
    }
  }
  for (const auto* s : {&stats.tx_series, &stats.rx_series}) {
    FUZZ_CHECK(s->capacity >= 0 && s->capacity <= kMaxSeriesCapacity);
    FUZZ_CHECK(s->ms.size() <= static_cast<size_t>(s->capacity));
    FUZZ_CHECK(s->bytes.size() <= static_cast<size_t>(s->capacity));
  }
  return 0;
}
