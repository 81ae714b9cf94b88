// Analysis of a transfer's arrival samples: pauses, MTU, line speed, QoS and the speed-band
// analysis.
//
// A DataTimes series holds, for each millisecond in which payload arrived, the bytes that
// arrived in it (sorted by time, distinct times, non-zero bytes as the speed engine builds
// it; the capacity engine passes per-packet records for QoS, zero-filled for lost packets).
// The routines keep no state between calls and write their reasoning to the engine log line
// by line; those lines travel with the test's report.
//
// Thread safety: reentrant; only the engine log is shared, and it serialises itself.
#pragma once

#include <cstdint>
#include <string_view>

namespace zorvi::engine {

struct DataTime {
  int32_t time;   // ms from the start of the measured transfer
  int32_t bytes;  // payload bytes that arrived in that millisecond
};

// Upper bounds of the nine speed bands in bit/s, inclusive.
inline constexpr int kSpeedBandCount = 9;
inline constexpr int64_t kSpeedBandBounds[kSpeedBandCount] = {
    5000000, 10000000, 20000000, 30000000, 40000000, 60000000, 80000000, 100000000, 1000000000};

// The first band whose bound is at least bits_per_second; -1 above 1000 Mbps.
int SpeedBandOf(double bits_per_second);

// Calls fn(duration_ms, bytes) for each segment of a series: consecutive distinct sample times
// p < t form the segment (p, t] with the bytes that arrived at t (samples of one time add up);
// the first time only opens the first segment.
template <class Fn>
void ForEachSegment(const DataTime* samples, int count, Fn&& fn) {
  if (samples == nullptr || count <= 0) return;
  int64_t t = samples[0].time, p = -1, bytes = 0;
  for (int i = 0; i < count; ++i) {
    if (samples[i].time == t) {
      bytes += samples[i].bytes;
      continue;
    }
    if (p >= 0 && t > p) fn(t - p, bytes);
    p = t;
    t = samples[i].time;
    bytes = samples[i].bytes;
  }
  if (p >= 0 && t > p) fn(t - p, bytes);
}

// The three fastest significant bands of a speed analysis, by mean speed. A band displaces the
// places below it only when it is strictly faster, so equal speeds never move.
struct BandPlace {
  double mbps = 0;
  double pct = 0;
};
struct TopPlaces {
  BandPlace high, middle, low;
  void Offer(const BandPlace& band) {
    if (band.mbps > high.mbps) {
      low = middle;
      middle = high;
      high = band;
    } else if (band.mbps > middle.mbps) {
      low = middle;
      middle = band;
    } else if (band.mbps > low.mbps) {
      low = band;
    }
  }
};

// Kbps from bytes over ms, rounded to nearest, with the halving guard for large byte counts;
// 0x0FFFFFFF when the time is 0. Byte counts are 64-bit: a fast transfer moves more than 4 GB.
uint32_t RoundedRateKbps(uint64_t bytes, uint64_t ms);

// Largest gap between consecutive samples with bytes; -1 with fewer than two such samples.
int32_t GetMaxPause(const DataTime* samples, int count);
// Mean of those gaps (truncating); 0 when there is none.
int32_t GetAveragePause(const DataTime* samples, int count);
// MTU estimate in bytes from the arrival sizes; 1520 when none can be made.
uint32_t EstimateMtu(const DataTime* samples, int count);
// Maximum line speed in Kbps from the pauses between single-packet arrivals, never below the
// achieved rate when positive; 0 when it cannot be estimated.
int32_t EstimateLineSpeed(const DataTime* samples, int count, int32_t achieved_kbps);
// How even the volume was across `slices` equal slices of the transfer (at least
// minimum_span_ms long): the worst slice as per mille of the best (0..1000), or -1.
int32_t CalculateQos(const DataTime* samples, int count, int32_t minimum_span_ms, int32_t slices);
// Writes the nine-band speed analysis, the highest-achieved figure and the maximum effective
// bandwidth to the engine log. Returns the highest-achieved figure (Mbps), 0 when nothing was
// analysed.
double AnalyseSpeed(const DataTime* samples, int count, int32_t achieved_kbps,
                    std::string_view label);

}  // namespace zorvi::engine
