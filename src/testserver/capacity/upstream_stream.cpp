/*
 * Keeps the tally of one upstream stream and turns it into result pages and gap figures. The
 * constructor sizes seen_ and, for a final stream, records_ to the packet count. Arrive updates
 * bytes, timings, gaps and the per-sequence records, while Page, ElapsedMs, LossHundredths and
 * Gaps only read that state.
 */
#include "testserver/capacity/upstream_stream.h"

#include <algorithm>
#include <cmath>

namespace zorvi::testserver {

UpstreamStream::UpstreamStream(const BeginStream& begin, uint64_t token, int64_t begun_us)
    : begin_(begin), token_(token), begun_us_(begun_us) {
  // Only a final stream's arrivals are reported one by one.
  if (begin.final_stream) records_.assign(begin.total_packets, ResultEntry{});
  seen_.assign(begin.total_packets, false);
  gaps_us_.reserve(begin.total_packets);
}

void UpstreamStream::Arrive(int64_t arrival_us, size_t bytes,
                            const std::optional<uint32_t>& sequence) {
  bytes_ += bytes;
  if (last_us_ >= 0) {
    const int64_t gap = std::max<int64_t>(0, arrival_us - last_us_);
    // Gaps stop being kept once the space reserved for the packet count is used, so duplicates and
    // extra packets cannot make the vector grow.
    if (gaps_us_.size() < gaps_us_.capacity()) {
      gaps_us_.push_back(static_cast<uint32_t>(std::min<int64_t>(gap, UINT32_MAX)));
    }
  }
  if (first_us_ < 0) first_us_ = arrival_us;
  last_us_ = arrival_us;
  if (!sequence) {
    ++counted_;
    return;
  }
  // A duplicate or out-of-range sequence has already added its bytes and gap above, but it is
  // neither counted nor recorded.
  if (*sequence >= begin_.total_packets || seen_[*sequence]) return;
  seen_[*sequence] = true;
  ++counted_;
  if (records_.empty()) return;
  ResultEntry& r = records_[*sequence];
  const int64_t since_begin = arrival_us - begun_us_;
  // Rounded up to whole ms and at least 1: 400 µs after the begin gives (400 + 999) / 1000 = 1,
  // and 1400 µs gives 2.
  r.time_ms = static_cast<uint32_t>(std::max<int64_t>(1, (since_begin + 999) / 1000));
  r.bytes = static_cast<uint32_t>(bytes);
}

uint32_t UpstreamStream::ElapsedMs() const {
  if (first_us_ < 0) return 0;
  return static_cast<uint32_t>((last_us_ - first_us_ + 500) / 1000);
}

int16_t UpstreamStream::LossHundredths() const {
  const uint64_t total = begin_.total_packets;
  if (total == 0) return 0;
  const uint64_t received = std::min<uint64_t>(counted_, total);
  // Rounded to the nearest hundredth of a per cent: 10 asked and 3 received gives (7 × 10000 + 5)
  // / 10 = 7000.
  return static_cast<int16_t>(((total - received) * 10000 + total / 2) / total);
}

size_t UpstreamStream::EntriesPerPage() const {
  const size_t total = records_.size();
  if (total <= kPageEntries * kMostPages) return kPageEntries;
  // Pages of 170 suffice up to 255 × 170 = 43350 records. Past that the records are spread over
  // 255 pages, so 43351 records give 171 a page, up to 244.
  return std::min(kLargestPageEntries, (total + kMostPages - 1) / kMostPages);
}

uint8_t UpstreamStream::PageCount() const {
  if (records_.empty()) return 1;
  const size_t per_page = EntriesPerPage();
  return static_cast<uint8_t>(std::min(kMostPages, (records_.size() + per_page - 1) / per_page));
}

std::string UpstreamStream::Page(uint64_t session, uint8_t page) const {
  ResultPage head;
  head.elapsed_ms = ElapsedMs();
  head.bytes = bytes_;
  head.loss = LossHundredths();
  head.page_count = PageCount();
  const size_t per_page = EntriesPerPage();
  // A page number past the last clamps first to the record count, so that page carries the head
  // and no entries.
  const size_t first = std::min(records_.size(), static_cast<size_t>(page) * per_page);
  const size_t count = std::min(per_page, records_.size() - first);
  head.first_index = static_cast<uint32_t>(first);
  return WriteResultPage(session, head, records_.data() + first, count);
}

GapFigures UpstreamStream::Gaps() const {
  GapFigures f;
  f.gaps = gaps_us_.size();
  if (gaps_us_.empty()) return f;
  double sum = 0;
  for (uint32_t g : gaps_us_) sum += g;
  f.mean_us = sum / static_cast<double>(gaps_us_.size());
  double squares = 0;
  for (uint32_t g : gaps_us_) squares += (g - f.mean_us) * (g - f.mean_us);
  f.sd_us = std::sqrt(squares / static_cast<double>(gaps_us_.size()));
  std::vector<uint32_t> sorted = gaps_us_;
  // The 99th-percentile index: 4 gaps give 4 × 99 / 100 = 3, the largest. nth_element then puts
  // that rank in place without a full sort.
  const size_t at = std::min(sorted.size() - 1, sorted.size() * 99 / 100);
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(at), sorted.end());
  f.p99_us = sorted[at];
  return f;
}

}  // namespace zorvi::testserver
