/*
 * Turns a VoipImpairment into per-packet decisions and turns measured upload arrivals into
 * whole-millisecond times. ImpairmentPlan answers the drop, delay and swap questions by packet
 * index. UpstreamTimes puts the arrivals on the sender's grid, then applies the plan's drops,
 * delays and swaps, in that order. MeasureArrivalSpread reports how far the arrivals trail that
 * same grid.
 */
#include "testserver/voip/impairment_plan.h"

#include <algorithm>
#include <climits>

namespace zorvi::testserver::voip {
namespace {

uint64_t SplitMix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

int64_t FloorDiv(int64_t a, int64_t b) {
  const int64_t q = a / b;
  // Rounds toward negative infinity, unlike '/': FloorDiv(-1500, 1000) gives -2, not -1.
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

bool SeededShareChooses(uint64_t seed, uint32_t index, double share) {
  if (share <= 0) return false;
  // The hash of seed and index is cut to 53 bits and divided by 2^53, giving a draw in [0, 1). A
  // share of 1 or more therefore takes every packet.
  const uint64_t draw = SplitMix(seed * 0x100000001B3ull ^ index) >> 11;  // 53 bits
  return static_cast<double>(draw) / static_cast<double>(1ull << 53) < share;
}

ImpairmentPlan::ImpairmentPlan(const VoipImpairment& impairment)
    : impairment_(impairment), swaps_(impairment.swap_pairs.begin(), impairment.swap_pairs.end()) {}

bool ImpairmentPlan::Dropped(uint32_t index) const {
  if (impairment_.drop_every != 0 &&
      (static_cast<uint64_t>(index) + 1) % impairment_.drop_every == 0) {
    return true;
  }
  return SeededShareChooses(impairment_.seed, index, impairment_.drop_share);
}

uint32_t ImpairmentPlan::DelayMs(uint32_t index) const {
  const std::vector<uint32_t>& p = impairment_.delay_pattern_ms;
  return p.empty() ? 0 : p[index % p.size()];
}

std::vector<int32_t> UpstreamTimes(const std::vector<int64_t>& arrivals_us, int64_t ref_us,
                                   uint32_t packets_per_second, const ImpairmentPlan& plan) {
  const size_t n = arrivals_us.size();
  const int64_t pps = std::max<int64_t>(packets_per_second, 1);
  auto slot = [pps](size_t k) { return static_cast<int64_t>(k) * 1000000 / pps; };
  int64_t origin = INT64_MAX;
  for (size_t k = 0; k < n; ++k) {
    if (arrivals_us[k] >= 0) origin = std::min(origin, arrivals_us[k] - slot(k));
  }
  std::vector<int64_t> ms(n, -1);
  if (origin != INT64_MAX) {
    // An origin before ref_us would give a negative millisecond, so the grid is clamped to start
    // at 0.
    const int64_t base = std::max<int64_t>(0, FloorDiv(origin - ref_us, 1000));
    for (size_t k = 0; k < n; ++k) {
      const auto index = static_cast<uint32_t>(k);
      if (arrivals_us[k] < 0 || plan.Dropped(index)) continue;
      // In the test, ref is 1,000,000 µs at 50 pps and the best-kept packet arrives 2,300 µs after
      // ref, so base is 2. Packet 1, 20,400 µs after the origin, gets 2 + 20 = 22 ms.
      ms[k] = base + FloorDiv(arrivals_us[k] - origin, 1000) + plan.DelayMs(index);
    }
    for (size_t k = 0; k + 1 < n; ++k) {
      if (plan.SwapsWithNext(static_cast<uint32_t>(k)) && ms[k] >= 0 && ms[k + 1] >= 0) {
        // The first packet of a pair is placed 1 ms after its partner. With delays {0, 4}, packets
        // 4 and 5 at 83 and 106 become 107 and 106. A pair where either side is -1, whether
        // missing or dropped, is left alone.
        ms[k] = ms[k + 1] + 1;
      }
    }
  }
  std::vector<int32_t> out(n, -1);
  for (size_t k = 0; k < n; ++k) {
    // Times are clamped to INT32_MAX so the narrowing cannot wrap.
    if (ms[k] >= 0) out[k] = static_cast<int32_t>(std::min<int64_t>(ms[k], INT32_MAX));
  }
  return out;
}

ArrivalSpread MeasureArrivalSpread(const std::vector<int64_t>& arrivals_us,
                                   uint32_t packets_per_second) {
  const int64_t pps = std::max<int64_t>(packets_per_second, 1);
  std::vector<int64_t> offsets;
  for (size_t k = 0; k < arrivals_us.size(); ++k) {
    if (arrivals_us[k] >= 0)
      offsets.push_back(arrivals_us[k] - static_cast<int64_t>(k) * 1000000 / pps);
  }
  ArrivalSpread s;
  if (offsets.empty()) return s;
  std::sort(offsets.begin(), offsets.end());
  // After sorting, every offset is measured from the smallest one, so all offsets are at least 0.
  const int64_t origin = offsets.front();
  double sum = 0;
  for (int64_t& o : offsets) {
    o -= origin;
    sum += static_cast<double>(o);
  }
  s.packets = offsets.size();
  s.mean_us = sum / static_cast<double>(offsets.size());
  // This index rounds up. For 100 offsets it picks index 98, and for one offset index 0. The min
  // keeps it inside the vector.
  s.p99_us = offsets[std::min(offsets.size() - 1, (offsets.size() * 99 + 99) / 100 - 1)];
  s.max_us = offsets.back();
  return s;
}

}  // namespace zorvi::testserver::voip
