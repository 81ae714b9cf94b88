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
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

bool SeededShareChooses(uint64_t seed, uint32_t index, double share) {
  if (share <= 0) return false;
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
                                   const ImpairmentPlan& plan) {
  const size_t n = arrivals_us.size();
  std::vector<int64_t> ms(n, -1);
  int64_t anchor = -1;
  for (int64_t a : arrivals_us) {
    if (a >= 0 && (anchor < 0 || a < anchor)) anchor = a;
  }
  if (anchor >= 0) {
    const int64_t anchor_ms = FloorDiv(anchor - ref_us, 1000);
    for (size_t i = 0; i < n; ++i) {
      const auto index = static_cast<uint32_t>(i);
      if (arrivals_us[i] < 0 || plan.Dropped(index)) continue;
      ms[i] = anchor_ms + FloorDiv(arrivals_us[i] - anchor + 500, 1000) + plan.DelayMs(index);
    }
    for (size_t i = 0; i + 1 < n; ++i) {
      if (plan.SwapsWithNext(static_cast<uint32_t>(i)) && ms[i] >= 0 && ms[i + 1] >= 0) {
        ms[i] = ms[i + 1] + 1;
      }
    }
  }
  std::vector<int32_t> out(n, -1);
  for (size_t i = 0; i < n; ++i) {
    if (ms[i] >= 0) out[i] = static_cast<int32_t>(std::min<int64_t>(ms[i], INT32_MAX));
  }
  return out;
}

}  // namespace zorvi::testserver::voip
