// One upstream stream as the capacity service receives it: what was asked for (packet size,
// rate, packet count, final or not), each packet's arrival (by its sequence number), and the
// result pages that report them.
//
// Arrivals: every UpstreamData counts its bytes; a packet whose sequence number is readable and
// below the packet count gets its record {ms since the begin (at least 1), bytes}, the first
// time only (a duplicate adds bytes but not a second packet). A packet too short to carry its
// sequence number counts as one more packet without a record.
//
// Results: elapsed = last arrival − first arrival (rounded to ms); loss = packets not received
// × 10000 / packets asked for (rounded, hundredths of a per cent). A pre-test stream is reported
// in one page without entries; a final stream's records are paged, at most 170 entries a page
// (a page stays within 1400 bytes) unless more than 255 pages would be needed, then up to 244
// (1990 bytes, the largest datagram an agent reads); the records beyond 255 pages of 244 are not
// reported.
//
// The gaps between consecutive arrivals (microseconds) are kept for the log line: how evenly
// the client paced its stream, as the server saw it.
//
// Thread safety: none; the service guards each stream with its own lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "testserver/capacity/capacity_messages.h"

namespace zorvi::testserver {

inline constexpr size_t kPageEntries = 170;
inline constexpr size_t kLargestPageEntries = 244;
inline constexpr size_t kMostPages = 255;

struct GapFigures {
  uint64_t gaps = 0;
  double mean_us = 0;
  double sd_us = 0;
  double p99_us = 0;
};

class UpstreamStream {
 public:
  UpstreamStream(const BeginStream& begin, uint64_t token, int64_t begun_us);

  void Arrive(int64_t arrival_us, size_t bytes, const std::optional<uint32_t>& sequence);

  uint64_t token() const { return token_; }
  const BeginStream& begin() const { return begin_; }
  uint64_t bytes() const { return bytes_; }
  uint64_t packets_received() const { return counted_; }
  uint32_t ElapsedMs() const;
  int16_t LossHundredths() const;
  uint8_t PageCount() const;
  // Page number `page` (an empty page past the last one).
  std::string Page(uint64_t session, uint8_t page) const;
  GapFigures Gaps() const;

 private:
  size_t EntriesPerPage() const;

  BeginStream begin_;
  uint64_t token_;
  int64_t begun_us_;
  int64_t first_us_ = -1;
  int64_t last_us_ = -1;
  uint64_t bytes_ = 0;
  uint64_t counted_ = 0;  // distinct packets with a record, plus packets without a sequence
  std::vector<bool> seen_;
  std::vector<ResultEntry> records_;
  std::vector<uint32_t> gaps_us_;
};

}  // namespace zorvi::testserver
