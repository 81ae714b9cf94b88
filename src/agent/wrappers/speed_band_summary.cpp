/*
 * Builds the page's speed-band summary from timed data samples. Each segment that ForEachSegment
 * yields is binned by its speed. Bands holding at least 0.9 % of the binned time are listed, the
 * rest are pooled as "other", and the places kept by TopPlaces give a time-weighted headline
 * speed.
 */
#include "agent/wrappers/speed_band_summary.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace zorvi::agent::wrappers {
namespace {

using engine::kSpeedBandBounds;
using engine::kSpeedBandCount;

struct Bands {
  int64_t total_duration = 0;
  int64_t count[kSpeedBandCount] = {};
  int64_t duration[kSpeedBandCount] = {};
  double speed_sum[kSpeedBandCount] = {};
};

void AddSegment(Bands* b, int64_t d, int64_t bytes) {
  // Whole bits per second, truncating; 64-bit so that a large arrival is still binned (as
  // faster than every band, when it is).
  const int64_t x = bytes * 8000 / d;
  const int band = engine::SpeedBandOf(static_cast<double>(x));
  // A segment that no band takes adds nothing, not even to the total duration, so percentages are
  // of binned time only.
  if (band < 0) return;
  b->count[band] += 1;
  b->speed_sum[band] += static_cast<double>(x);
  b->duration[band] += d;
  b->total_duration += d;
}

std::string OneDecimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.1f", v);
  return buf;
}

}  // namespace

std::optional<std::string> BuildSpeedBandSummary(const engine::DataTime* samples, int count) {
  if (samples == nullptr || count <= 0) return std::nullopt;
  Bands bands;
  engine::ForEachSegment(samples, count,
                         [&bands](int64_t d, int64_t bytes) { AddSegment(&bands, d, bytes); });

  engine::TopPlaces places;
  double other_pct = 0, other_mbps_sum = 0, first_band_mean = 0;
  int64_t other_count = 0;
  std::string entries;
  for (int i = 0; i < kSpeedBandCount; ++i) {
    double pct = 0, mbps = 0;
    if (bands.count[i] > 0) {
      pct =
          static_cast<double>(bands.duration[i]) / static_cast<double>(bands.total_duration) * 100;
      // A band's speed is the plain mean of its segments' speeds, in Mbps, not weighted by
      // duration.
      mbps = bands.speed_sum[i] / static_cast<double>(bands.count[i]) / 1000000;
    }
    if (i == 0) first_band_mean = mbps;
    if (pct >= 0.9) {
      places.Offer(engine::BandPlace{mbps, pct});
      entries += std::to_string(kSpeedBandBounds[i] / 1000000) + "," +
                 std::to_string(bands.count[i]) + "," + OneDecimal(mbps) + "," + OneDecimal(pct) +
                 ";";
    } else {
      // Small bands pool into "other": their percentages add up, and their speed is the
      // count-weighted mean of the band means.
      other_pct += pct;
      other_count += bands.count[i];
      other_mbps_sum += mbps * static_cast<double>(bands.count[i]);
    }
  }
  std::string other;
  if (other_count > 0) {
    other =
        OneDecimal(other_pct) + "," + OneDecimal(other_mbps_sum / static_cast<double>(other_count));
  }
  // The slowest band does not count as third place.
  engine::BandPlace& low = places.low;
  const engine::BandPlace& middle = places.middle;
  const engine::BandPlace& high = places.high;
  // The low place is cleared whenever its speed equals band 0's mean.
  if (low.mbps == first_band_mean) low = engine::BandPlace{};
  const double pct_sum = middle.pct + low.pct + high.pct;
  double ha = 0;
  if (pct_sum > 0) {
    ha = (middle.pct * middle.mbps + low.pct * low.mbps + high.pct * high.mbps) / pct_sum;
    // Rounded to one decimal through its text, then printed with six decimals: 12.345 becomes 12.3
    // and is sent as "12.300000".
    ha = std::strtod(OneDecimal(ha).c_str(), nullptr);
  }
  char ha_text[64];
  std::snprintf(ha_text, sizeof(ha_text), "%f", ha);
  return "&sa=" + entries + "&sas=" + other + "&ha=" + ha_text;
}

}  // namespace zorvi::agent::wrappers
