/*
 * Turns one transfer's TCP_INFO snapshots into counters and a per-interval series, then writes
 * both as the agent's &key=value text. Each Sample compares the snapshot with the previous one, or
 * with an all-zero snapshot the first time. From that comparison it counts episodes, adds that
 * sample's rise into the interval holding its ms, and copies cumulative figures from the latest
 * snapshot. Text writes the counters in a fixed key order, then the series.
 */
#include "testserver/speed/transfer_statistics.h"

#include <algorithm>

namespace zorvi::testserver {
namespace {

// Each entry of the series is a key of its own for the agent's reader, so the values go as one
// comma list (a comma starts another value for the same key).
void AppendSeries(std::string* out, const char* prefix, const StatisticsSeries& series) {
  // The size key is always written, but the ms and by lists follow only when the series has
  // entries: no samples give "&detail.xsz=0" alone.
  out->append("&").append(prefix).append("sz=").append(std::to_string(series.ms.size()));
  if (series.ms.empty()) return;
  out->append("&").append(prefix).append("ms=");
  for (size_t i = 0; i < series.ms.size(); ++i) {
    if (i != 0) out->push_back(',');
    out->append(std::to_string(series.ms[i]));
  }
  out->append("&").append(prefix).append("by=");
  for (size_t i = 0; i < series.bytes.size(); ++i) {
    if (i != 0) out->push_back(',');
    out->append(std::to_string(series.bytes[i]));
  }
}

void AppendCounter(std::string* out, const char* key, uint64_t value) {
  out->append("&").append(key).append("=").append(std::to_string(value));
}

uint32_t MtuOf(const TcpSnapshot& s, uint32_t mss) {
  // The path MTU when the kernel knows one, else the segment size plus IPv4 and TCP headers.
  if (s.pmtu != 0) return s.pmtu;
  return mss != 0 ? mss + 40 : 0;
}

size_t IntervalOf(int64_t ms, size_t max_intervals) {
  if (ms < 0) ms = 0;
  // Clamps to the last interval: with max_intervals 2, a sample at 5000 ms maps to 50 and lands in
  // interval 1. The constructors keep max_intervals at least 1, so max_intervals - 1 cannot wrap.
  return std::min<size_t>(static_cast<size_t>(ms / kSeriesIntervalMs), max_intervals - 1);
}

void AddToInterval(std::vector<uint64_t>* per_interval, size_t interval, uint64_t bytes) {
  // Grows with zeros up to the interval reached, so skipped intervals appear as 0 entries, but
  // none appear past the last sample.
  if (per_interval->size() <= interval) per_interval->resize(interval + 1, 0);
  (*per_interval)[interval] += bytes;
}

StatisticsSeries SeriesOf(const std::vector<uint64_t>& per_interval) {
  StatisticsSeries series;
  for (size_t i = 0; i < per_interval.size(); ++i) {
    series.ms.push_back(static_cast<int64_t>(i) * kSeriesIntervalMs);
    series.bytes.push_back(per_interval[i]);
  }
  return series;
}

uint64_t Rise(uint64_t before, uint64_t after) {
  // A figure that went down between snapshots adds 0 instead of wrapping.
  return after > before ? after - before : 0;
}

}  // namespace

size_t SeriesIntervalsFor(int64_t max_ms) {
  // One interval per 100 ms plus one: 1000 ms gives 11, and a negative max gives 1.
  return static_cast<size_t>(std::max<int64_t>(max_ms, 0) / kSeriesIntervalMs) + 1;
}

SendStatistics::SendStatistics(size_t max_intervals)
    : max_intervals_(std::max<size_t>(max_intervals, 1)) {}

void SendStatistics::Sample(const TcpSnapshot& s, int64_t ms) {
  TcpSnapshot before = last_.value_or(TcpSnapshot());
  bool first = !last_.has_value();
  // The first snapshot is compared with zeros, so a connection already in recovery or loss counts
  // one episode. After that, only entering the state counts, so recovery spanning several samples
  // counts once.
  if (s.ca_state != before.ca_state || first) {
    if (s.ca_state == kTcpCaLoss) ++counters_.rtx_timeouts;
    if (s.ca_state == kTcpCaRecovery) ++counters_.fast_retransmits;
  }
  // Counted only where the kernel reports the window, when it is zero and was not zero at the
  // previous sample.
  if (s.has_snd_wnd && s.snd_wnd == 0 && (first || before.snd_wnd != 0)) {
    ++counters_.window_closings;
  }
  counters_.probes_sent += Rise(before.probes, s.probes);
  // The first sample rises from zero, so all bytes retransmitted before it land in its interval.
  AddToInterval(&per_interval_, IntervalOf(ms, max_intervals_),
                Rise(before.bytes_retrans, s.bytes_retrans));

  counters_.mtu = MtuOf(s, s.snd_mss);
  counters_.packets_retransmitted = s.total_retrans;
  counters_.bytes_retransmitted = s.bytes_retrans;
  counters_.duplicate_acks = s.dsack_dups;
  // Retransmissions the peer reported as duplicates were not lost after all.
  uint64_t spurious = static_cast<uint64_t>(s.dsack_dups) * s.snd_mss;
  counters_.bytes_lost = s.bytes_retrans > spurious ? s.bytes_retrans - spurious : 0;
  last_ = s;
}

StatisticsSeries SendStatistics::series() const {
  return SeriesOf(per_interval_);
}

std::string SendStatistics::Text() const {
  const SendCounters& c = counters_;
  std::string out;
  AppendCounter(&out, "tcpmtu", c.mtu);
  AppendCounter(&out, "tcptxrtxtmo", c.rtx_timeouts);
  AppendCounter(&out, "tcptxrtxfast", c.fast_retransmits);
  AppendCounter(&out, "tcptxpretx", c.packets_retransmitted);
  AppendCounter(&out, "tcptxbretx", c.bytes_retransmitted);
  AppendCounter(&out, "tcptxsndwinclose", c.window_closings);
  AppendCounter(&out, "tcptxrcvwinupd", 0);
  AppendCounter(&out, "tcptxrcvacktoomuch", 0);
  AppendCounter(&out, "tcptxrcvdupack", c.duplicate_acks);
  AppendCounter(&out, "tcptxsndprobe", c.probes_sent);
  AppendCounter(&out, "tcptxpersisttimeo", 0);
  AppendCounter(&out, "tcpbyteslost", c.bytes_lost);
  AppendSeries(&out, "detail.x", series());
  out += "&eof=";
  return out;
}

ReceiveStatistics::ReceiveStatistics(size_t max_intervals)
    : max_intervals_(std::max<size_t>(max_intervals, 1)) {}

void ReceiveStatistics::Sample(const TcpSnapshot& s, int64_t ms) {
  TcpSnapshot before = last_.value_or(TcpSnapshot());
  uint64_t late = Rise(before.rcv_ooopack, s.rcv_ooopack);
  // Each new out-of-order segment counts as one receive MSS from the current snapshot: 3 segments
  // at MSS 1000 give 3000 bytes.
  uint64_t late_bytes = late * s.rcv_mss;
  AddToInterval(&per_interval_, IntervalOf(ms, max_intervals_), late_bytes);
  counters_.mtu = MtuOf(s, s.rcv_mss);
  counters_.packets_out_of_order = s.rcv_ooopack;
  counters_.bytes_out_of_order += late_bytes;
  // Loss on the receiving side is the running out-of-order total itself.
  counters_.bytes_lost = counters_.bytes_out_of_order;
  last_ = s;
}

StatisticsSeries ReceiveStatistics::series() const {
  return SeriesOf(per_interval_);
}

std::string ReceiveStatistics::Text() const {
  const ReceiveCounters& c = counters_;
  std::string out;
  AppendCounter(&out, "tcpmtu", c.mtu);
  AppendCounter(&out, "tcprxpooo", c.packets_out_of_order);
  AppendCounter(&out, "tcprxbooo", c.bytes_out_of_order);
  for (const char* key : {"tcprxpow", "tcprxbow", "tcprxdop", "tcprxdob", "tcprxpdp", "tcprxpdb",
                          "tcprxcrcerr", "tcprxboff", "tcprxts", "tcprxprobe", "tcprxwinzeroup"}) {
    AppendCounter(&out, key, 0);
  }
  AppendCounter(&out, "tcpbyteslost", c.bytes_lost);
  AppendSeries(&out, "detail.ux", series());
  out += "&eof=";
  return out;
}

}  // namespace zorvi::testserver
