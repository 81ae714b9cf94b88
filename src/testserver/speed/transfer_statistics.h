// The server's TCP statistics for one speed transfer, built from TCP_INFO snapshots of that very
// connection taken while it runs, and their text as the agent reads it:
//   "&key=value&…&detail.xsz=N&detail.xms=a,b,…&detail.xby=a,b,…&eof="   (sending side)
//   "&key=value&…&detail.uxsz=N&detail.uxms=…&detail.uxby=…&eof="         (receiving side)
// The leading '&' keeps a stray line end before the text from spoiling the first key.
//
// Linux keeps no per-connection tally of several events the agent asks about, so some counters
// count episodes the snapshots show (a recovery entered, a window closing, a probe more) and
// are lower bounds; counters without any source are sent as 0. README.md lists the mapping.
//
// The series has one entry per kSeriesIntervalMs of the transfer, zeros included: for a sender
// the bytes retransmitted in that interval, for a receiver the bytes that arrived out of order
// (segments × receive MSS, the receiver's only sign of loss). An entry's ms is its interval's
// start, counted from the transfer's first byte.
//
// Thread safety: one record belongs to one transfer. Failure: none; without any snapshot every
// figure is 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "testserver/speed/tcp_snapshot.h"

namespace zorvi::testserver {

inline constexpr int64_t kSeriesIntervalMs = 100;

struct SendCounters {
  uint32_t mtu = 0;
  uint64_t rtx_timeouts = 0;           // tcptxrtxtmo
  uint64_t fast_retransmits = 0;       // tcptxrtxfast
  uint64_t packets_retransmitted = 0;  // tcptxpretx
  uint64_t bytes_retransmitted = 0;    // tcptxbretx
  uint64_t window_closings = 0;        // tcptxsndwinclose
  uint64_t duplicate_acks = 0;         // tcptxrcvdupack
  uint64_t probes_sent = 0;            // tcptxsndprobe
  uint64_t bytes_lost = 0;             // tcpbyteslost
};

struct ReceiveCounters {
  uint32_t mtu = 0;
  uint64_t packets_out_of_order = 0;  // tcprxpooo
  uint64_t bytes_out_of_order = 0;    // tcprxbooo
  uint64_t bytes_lost = 0;            // tcpbyteslost
};

// (interval start ms, bytes) pairs.
struct StatisticsSeries {
  std::vector<int64_t> ms;
  std::vector<uint64_t> bytes;
};

class SendStatistics {
 public:
  // max_intervals bounds the series (later intervals add to the last entry).
  explicit SendStatistics(size_t max_intervals);
  // A snapshot taken ms milliseconds after the transfer's first byte.
  void Sample(const TcpSnapshot& snapshot, int64_t ms);
  const SendCounters& counters() const { return counters_; }
  StatisticsSeries series() const;
  std::string Text() const;

 private:
  size_t max_intervals_;
  std::optional<TcpSnapshot> last_;
  SendCounters counters_;
  std::vector<uint64_t> per_interval_;
};

class ReceiveStatistics {
 public:
  explicit ReceiveStatistics(size_t max_intervals);
  void Sample(const TcpSnapshot& snapshot, int64_t ms);
  const ReceiveCounters& counters() const { return counters_; }
  StatisticsSeries series() const;
  std::string Text() const;

 private:
  size_t max_intervals_;
  std::optional<TcpSnapshot> last_;
  ReceiveCounters counters_;
  std::vector<uint64_t> per_interval_;
};

// The series' interval count for a transfer that may last up to max_ms.
size_t SeriesIntervalsFor(int64_t max_ms);

}  // namespace zorvi::testserver
