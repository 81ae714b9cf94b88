/*
 * Derives link figures from a transfer's DataTime samples. RoundedRateKbps turns bytes over
 * milliseconds into Kbps and is shared by the line-speed and QoS code. EstimateLineSpeed first
 * calls EstimateMtu to tell single-packet arrivals from merged ones, then groups the gaps between
 * single-packet arrivals into a histogram keyed by gap length, and LineSpeedFromPauses picks the
 * likeliest gap and turns the bytes around it into a rate. The pause, QoS and band helpers each
 * read the samples once and keep no state between calls.
 */
#include "engine/speed/data_times.h"

#include <map>

#include "engine/engine_log.h"

namespace zorvi::engine {
namespace {

// (v+1)/2 without wrapping.
uint64_t HalfUp(uint64_t v) {
  // Rounds up without computing v+1, which could overflow: 7 gives 3+1=4.
  return v / 2 + (v & 1);
}

// Pause histogram: one bucket per distinct pause, in ascending order.
struct Bucket {
  // The total bytes that arrived at the end of each gap of this length, and the number of such
  // gaps.
  int64_t bytes = 0;
  int64_t count = 0;
};
using PauseHistogram = std::map<int32_t, Bucket>;

// Both bounds are inclusive. The time is pause times count, which is the milliseconds those gaps
// cover, so data over time is their byte rate.
void SumRange(const PauseHistogram& h, int64_t lo, int64_t hi, int64_t* data, int64_t* time,
              int64_t* considered) {
  *data = *time = *considered = 0;
  for (const auto& [pause, b] : h) {
    if (pause < lo || pause > hi) continue;
    *data += b.bytes;
    *time += static_cast<int64_t>(pause) * b.count;
    *considered += b.count;
  }
}

// Returns -1 when no pause can be used. Otherwise it returns Kbps, raised to achieved_kbps when
// positive, and it logs each step of its reasoning.
int32_t LineSpeedFromPauses(const PauseHistogram& h, int32_t achieved_kbps) {
  if (h.empty()) return -1;
  int64_t samples = 0, total_bytes = 0, weighted = 0, best_rate = 0;
  const std::pair<const int32_t, Bucket>* mode = nullptr;
  for (const auto& entry : h) {
    const auto& [pause, b] = entry;
    samples += b.count;
    total_bytes += b.bytes;
    weighted += static_cast<int64_t>(pause) * b.count;
    // Pauses below 5 ms count as 5 here, which keeps the arrival rate finite.
    int64_t rate = b.count * 1000 / (pause > 5 ? pause : 5);
    if (rate > best_rate) {
      best_rate = rate;
      mode = &entry;
    }
  }
  if (samples == 0) {
    LogWrite("Insufficient data to estimate line speed\n");
    return -1;
  }
  const int64_t average_pause = weighted / samples;

  int64_t strength = 0;
  int32_t modal_pause = 0;
  // A weighted mode backed by at least 4 gaps is trusted as it is. Otherwise the search below
  // groups nearby pauses.
  if (mode != nullptr && mode->second.count >= 4) {
    LogPrintf("Weighted modal pause is %dms, count %d\n", mode->first,
              static_cast<int>(mode->second.count));
    strength = best_rate;
    modal_pause = mode->first;
  } else {
    int64_t best_sum = -1;
    for (auto it = h.begin(); it != h.end(); ++it) {
      // The window grows with the pause and is at least 3 ms: pause 10 sums the counts of 10..13,
      // and pause 40 sums those of 40..51. The lowest start wins ties.
      int32_t window = it->first / 4 + 1;
      if (window < 3) window = 3;
      int64_t sum = 0;
      for (auto j = it; j != h.end() && j->first - it->first <= window; ++j) sum += j->second.count;
      if (sum > best_sum) {
        best_sum = sum;
        modal_pause = it->first;
      }
    }
    LogPrintf("Unweighted modal pause is %dms, count %d\n", modal_pause,
              static_cast<int>(best_sum));
    strength = best_sum;
  }

  LogWrite("Pause frequencies\n");
  for (const auto& [pause, b] : h) {
    LogPrintf("%4dms | %3d | (%6dbytes)", pause, static_cast<int>(b.count),
              static_cast<int>(b.bytes));
    // Each bar is count*20/samples hashes long, so a bucket holding every sample draws 20.
    for (int64_t i = 0; i < b.count * 20 / samples; ++i) LogWrite("#");
    LogWrite("\n");
  }

  int64_t result = 0;
  bool found = false;
  if (strength < 4) {
    LogWrite("Could not establish most likely pause\n");
  } else {
    const int64_t p = modal_pause;
    // The range is a quarter of the pause plus 1 ms on each side: pause 20 covers 14..26.
    const int64_t lo = p - p / 4 - 1;
    const int64_t hi = p + p / 4 + 1;
    LogPrintf("Most likely pause is %dms\n", modal_pause);
    LogPrintf("Considering pauses between %dms and %dms...\n", static_cast<int>(lo),
              static_cast<int>(hi));
    int64_t data, time, considered;
    SumRange(h, lo, hi, &data, &time, &considered);
    // The range must hold more than an eighth of all gaps. Otherwise the search falls back to the
    // average.
    if (considered > samples / 8) {
      const uint32_t rate =
          RoundedRateKbps(static_cast<uint64_t>(data), static_cast<uint64_t>(time));
      LogPrintf("MaxLineSpeedKbps = %d (Data=%d of %d, Time=%d (%d of %d samples considered))\n",
                static_cast<int>(rate), static_cast<int>(data), static_cast<int>(total_bytes),
                static_cast<int>(time), static_cast<int>(considered), static_cast<int>(samples));
      // A rate of 0, or one that does not fit in int32_t, does not count as found.
      if (static_cast<int32_t>(rate) > 0) {
        result = rate;
        found = true;
      }
    } else {
      LogPrintf("Insufficient valid samples (%d of %d)\n", static_cast<int>(considered),
                static_cast<int>(samples));
    }
  }
  if (!found) {
    LogPrintf("Estimating line speed from average pause [%d]\n", static_cast<int>(average_pause));
    int64_t data, time, considered;
    // The fallback uses every pause up to twice the truncated average, so a few very long gaps do
    // not drag the rate down.
    SumRange(h, INT64_MIN, 2 * average_pause, &data, &time, &considered);
    result = RoundedRateKbps(static_cast<uint64_t>(data), static_cast<uint64_t>(time));
    LogPrintf("MaxLineSpeedKbps = %d (Data=%d, Time=%d (%d of %d samples considered))\n",
              static_cast<int>(result), static_cast<int>(data), static_cast<int>(time),
              static_cast<int>(considered), static_cast<int>(samples));
  }
  // The line is never reported slower than what was achieved over it.
  if (result > 0 && result < achieved_kbps) result = achieved_kbps;
  return static_cast<int32_t>(result);
}

}  // namespace

int SpeedBandOf(double bits_per_second) {
  for (int i = 0; i < kSpeedBandCount; ++i) {
    // The bounds are inclusive: exactly 5000000 gives band 0, 7500000 gives band 1, and anything
    // above the last bound gives -1.
    if (static_cast<double>(kSpeedBandBounds[i]) >= bits_per_second) return i;
  }
  return -1;
}

uint32_t RoundedRateKbps(uint64_t bytes, uint64_t ms) {
  // Halving both values keeps their ratio and holds bytes below 0x0FFFFFFF, so bytes*8 stays
  // small. A time of 0 stays 0 and reaches the check below.
  while (bytes >= 0x0FFFFFFF) {
    bytes = HalfUp(bytes);
    ms = HalfUp(ms);
  }
  if (ms == 0) return 0x0FFFFFFF;
  // Bits per millisecond are kilobits per second, and adding ms/2 rounds to the nearest. For
  // example, 1500 bytes over 4 ms gives (2+12000)/4 = 3000 Kbps.
  return static_cast<uint32_t>((ms / 2 + bytes * 8) / ms);
}

int32_t GetMaxPause(const DataTime* samples, int count) {
  int32_t max_pause = -1;
  bool have_previous = false;
  int32_t previous = 0;
  for (int i = 0; samples != nullptr && i < count; ++i) {
    // Empty samples are not arrivals, so the gap is measured between the arrivals on either side
    // of them: times 0, 10 and 25 give 15.
    if (samples[i].bytes == 0) continue;
    if (have_previous && samples[i].time - previous > max_pause)
      max_pause = samples[i].time - previous;
    previous = samples[i].time;
    have_previous = true;
  }
  return max_pause;
}

int32_t GetAveragePause(const DataTime* samples, int count) {
  if (samples == nullptr || count <= 0) return 0;
  int64_t sum = 0, gaps = 0;
  bool have_previous = false;
  int32_t previous = 0;
  for (int i = 0; i < count; ++i) {
    if (samples[i].bytes == 0) continue;
    if (have_previous) {
      sum += samples[i].time - previous;
      ++gaps;
    }
    previous = samples[i].time;
    have_previous = true;
  }
  // Truncates: the gaps 10 and 15 give 25/2 = 12.
  return gaps == 0 ? 0 : static_cast<int32_t>(sum / gaps);
}

uint32_t EstimateMtu(const DataTime* samples, int count) {
  LogWrite("Estimating MTU\n");
  uint32_t limit = 0xFFFF;
  uint32_t average = 0;
  uint32_t maximum = 0;
  // Each pass averages the sizes within the limit, then sets the next limit to 1.5 times that
  // average. Passes stop when the average repeats or after five. For example, sizes 1500, 1500,
  // 1500 and 9000 average 3375, then 1500 under the limit of 5062, then 1500 again.
  for (int pass = 1; pass <= 5; ++pass) {
    const uint32_t previous = average;
    uint32_t qualified = 0, sum = 0;
    maximum = 0;
    for (int i = 0; samples != nullptr && i < count; ++i) {
      const auto b = static_cast<uint32_t>(samples[i].bytes);
      if (b > limit) continue;
      ++qualified;
      sum += b;
      if (b > maximum) maximum = b;
    }
    if (qualified > 0) average = sum / qualified;
    LogPrintf("Pass %d: Average packet size less than or equal to %u is %u bytes\n", pass, limit,
              average);
    limit = average + average / 2;
    if (average == previous) break;
  }
  // The estimate is the largest size within the last limit used, 1500 in that example. An average
  // of 0, meaning nothing was counted, gives the default 1520.
  const uint32_t estimate = average == 0 ? 1520 : maximum;
  LogPrintf("Maximum packet size less than or equal to %u is %u\nMTU is around %u bytes\n", limit,
            maximum, estimate);
  return estimate;
}

int32_t EstimateLineSpeed(const DataTime* samples, int count, int32_t achieved_kbps) {
  const uint32_t mtu = EstimateMtu(samples, count);
  PauseHistogram histogram;
  int32_t anchor = -1;
  for (int i = 0; samples != nullptr && i < count; ++i) {
    const DataTime& s = samples[i];
    if (s.bytes == 0) continue;
    if (static_cast<uint32_t>(s.bytes) >= 2 * mtu) {
      // Several packets merged into one arrival: the chain of single-packet pauses breaks.
      anchor = -1;
    } else if (anchor < 0) {
      anchor = s.time;
    } else {
      // The bucket's key is the gap since the previous single-packet arrival, and the bytes
      // credited to it are those that ended the gap.
      Bucket& b = histogram[s.time - anchor];
      b.bytes += s.bytes;
      b.count += 1;
      anchor = s.time;
    }
  }
  const int32_t result = LineSpeedFromPauses(histogram, achieved_kbps);
  // -1, meaning no estimate, is reported as 0.
  return result < 0 ? 0 : result;
}

int32_t CalculateQos(const DataTime* samples, int count, int32_t minimum_span_ms, int32_t n) {
  int32_t first = 0, last = 0;
  bool have_first = false;
  for (int i = 0; samples != nullptr && i < count; ++i) {
    // A time of 0 marks a zero-filled record of a lost packet, so it sets neither end of the span.
    if (samples[i].time == 0) continue;
    if (!have_first) {
      first = samples[i].time;
      have_first = true;
    }
    last = samples[i].time;
  }
  int64_t span = static_cast<int64_t>(last) - first;
  if (span < minimum_span_ms) span = minimum_span_ms;
  // Only possible when the samples span 0 ms and minimum_span_ms is at most 0.
  if (span == 0) return -1;
  if (n <= 0) return -1;
  // The slice is truncated. For example, first 100, span 1000 and 10 slices make slice 0 cover
  // 100..199 and slice 9 cover 1000..1099.
  const auto slice = static_cast<int32_t>(span / n);
  // 64-bit volumes: a slice of a fast transfer holds more than 4 GB.
  uint64_t smallest = UINT64_MAX, largest = 0;
  for (int32_t k = 0; k < n; ++k) {
    // Unsigned bounds: a slice of 0 ms starting at 0 ends at 0xFFFFFFFF.
    const uint32_t start = static_cast<uint32_t>(first) + static_cast<uint32_t>(k * slice);
    const uint32_t end = static_cast<uint32_t>(first) + static_cast<uint32_t>((k + 1) * slice) - 1u;
    uint64_t bytes = 0;
    for (int i = 0; samples != nullptr && i < count; ++i) {
      const auto t = static_cast<uint32_t>(samples[i].time);
      if (t >= start && t <= end) bytes += static_cast<uint32_t>(samples[i].bytes);
    }
    const uint32_t rate = slice == 0 ? 0 : RoundedRateKbps(bytes, static_cast<uint64_t>(slice));
    LogPrintf("[%4d,%4d] = %lld bytes (%dKbps)\n", k * slice, (k + 1) * slice - 1,
              static_cast<long long>(bytes), static_cast<int>(rate));
    if (bytes < smallest) smallest = bytes;
    if (bytes > largest) largest = bytes;
  }
  if (largest == 0) return -1;
  // Halving both keeps the ratio of smallest to largest and brings smallest below 2147483.
  while (smallest >= 2147483) {
    smallest = HalfUp(smallest);
    largest = HalfUp(largest);
  }
  const auto result =
      static_cast<uint32_t>(largest == 0 ? 2147483 : (smallest * 1000 + largest / 2) / largest);
  LogPrintf("Qos = %u.%u%% [%lld/%lld]\n", result / 10, result % 10,
            static_cast<long long>(smallest), static_cast<long long>(largest));
  return static_cast<int32_t>(result);
}

}  // namespace zorvi::engine
