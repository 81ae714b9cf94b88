// The diagnostic nine-band speed analysis written to the engine log.
#include <string>

#include "engine/engine_log.h"
#include "engine/speed/data_times.h"

namespace zorvi::engine {
namespace {

// These are per-band tallies of durations in ms and speeds in bits per second. The total_duration
// field sums only segments that fell in a band, and top, second and third hold the three highest
// whole-Mbps band means.
struct SpeedBinStats {
  int32_t total_duration = 0;
  int32_t count[kSpeedBandCount] = {};
  int32_t duration[kSpeedBandCount] = {};
  double speed_sum[kSpeedBandCount] = {};
  double highest_achieved = 0;
  int32_t third = 0, second = 0, top = 0;
};

// A segment of d ms carrying `bytes` joins its band.
void AddSegment(SpeedBinStats* st, int64_t d, int64_t bytes) {
  // Bits per second: for example, 4000 bytes in 1 ms is 4000 × 8 × 1000 = 32000000, which is 32
  // Mbps.
  const double x = static_cast<double>(bytes) * 8 * 1000 / static_cast<double>(d);
  const int band = SpeedBandOf(x);
  // A speed outside every band (over 1000 Mbps, per the tests) is dropped. It leaves no trace in
  // total_duration, so the percentages are shares of banded time only.
  if (band < 0) return;
  st->count[band] += 1;
  st->speed_sum[band] += x;
  st->duration[band] += static_cast<int32_t>(d);
  st->total_duration += static_cast<int32_t>(d);
}

}  // namespace

double AnalyseSpeed(const DataTime* samples, int count, int32_t /*achieved_kbps*/,
                    std::string_view label) {
  // A null or empty series returns 0 before any line is logged.
  if (samples == nullptr || count <= 0) return 0;
  SpeedBinStats st;
  LogWrite("\nSpeed analysis - (");
  LogWrite(label);
  LogWrite(")\n--------------\n");

  ForEachSegment(samples, count, [&st](int64_t d, int64_t bytes) { AddSegment(&st, d, bytes); });

  for (int i = 0; i < kSpeedBandCount; ++i) {
    float pct = 0;
    double mean_mbps = 0;
    if (st.count[i] > 0) {
      pct = static_cast<float>(st.duration[i]) / static_cast<float>(st.total_duration) * 100.0f;
      mean_mbps = st.speed_sum[i] / st.count[i] / 1000000;
    }
    // Bands under 5% of the banded time cannot enter the top three.
    if (pct >= 5) {
      // The mean is truncated to whole Mbps before ranking, so 8.9 ranks as 8.
      const auto w = static_cast<int32_t>(mean_mbps);
      if (w > st.top) {
        st.third = st.second;
        st.second = st.top;
        st.top = w;
      } else if (w > st.second) {
        st.third = st.second;
        st.second = w;
      } else if (w > st.third) {
        st.third = w;
      }
    }
    LogPrintf("Up to %dMbps: count is %d. Speed %0.1fMbps, %0.1f%%\n",
              static_cast<int>(kSpeedBandBounds[i] / 1000000), st.count[i], mean_mbps,
              static_cast<double>(pct));
  }
  // The result averages only the places that were filled: 32, 8 and 3 give 43 / 3 = 14.3.
  if (st.third > 0) {
    st.highest_achieved = (st.top + st.second + st.third) / 3.0;
  } else if (st.second > 0) {
    st.highest_achieved = (st.top + st.second) / 2.0;
  } else {
    st.highest_achieved = st.top;
  }
  LogPrintf("Highest achieved = %0.1f\n\n", st.highest_achieved);

  TopPlaces places;
  BandPlace& high = places.high;
  BandPlace& middle = places.middle;
  BandPlace& low = places.low;
  const double first_band_mean = st.count[0] > 0 ? st.speed_sum[0] / st.count[0] / 1000000 : 0.0;
  for (int i = 0; i < kSpeedBandCount; ++i) {
    double pct = 0, mean_mbps = 0;
    if (st.count[i] > 0) {
      pct = static_cast<double>(st.duration[i]) / st.total_duration * 100;
      mean_mbps = st.speed_sum[i] / st.count[i] / 1000000;
    }
    LogPrintf("\nMbpsec: %f\n", mean_mbps);
    LogPrintf("percent: %f\n", pct);
    // Only bands with at least 0.95% of the banded time are offered to the three places.
    if (pct >= 0.95) {
      LogPrintf("Percent %f more than or equal to 0.95\n", pct);
      places.Offer(BandPlace{mean_mbps, pct});
      LogPrintf("Low: %f\n", low.mbps);
      LogPrintf("Middle: %f\n", middle.mbps);
      LogPrintf("High: %f\n\n", high.mbps);
    } else {
      LogPrintf("Percent %f less than 0.95\n", pct);
    }
  }
  LogPrintf("High Mbps Low: %f\n", low.mbps);
  LogPrintf("High Mbps Middle: %f\n", middle.mbps);
  LogPrintf("High Mbps High: %f\n", high.mbps);
  LogPrintf("High Pct Low: %f\n", low.pct);
  LogPrintf("High Pct Middle: %f\n", middle.pct);
  LogPrintf("High Pct High: %f\n", high.pct);
  // When the lowest place holds the first band's mean, it is cleared. With an empty first band its
  // mean is 0, so an empty low place also matches and logs the line.
  if (low.mbps == first_band_mean) {
    LogWrite("3rd position Mbps matches the lowest Mbps recorded\n");
    low = BandPlace{};
  }
  const double low_product = low.mbps * low.pct;
  const double middle_product = middle.mbps * middle.pct;
  const double high_product = high.mbps * high.pct;
  const double pct_sum = low.pct + middle.pct + high.pct;
  const double product_sum = low_product + middle_product + high_product;
  LogPrintf("Low Mbps * Low Pct: %f\n", low_product);
  LogPrintf("Mid Mbps * Mid Pct: %f\n", middle_product);
  LogPrintf("High Mbps * High Pct: %f\n", high_product);
  LogPrintf("The percentages added up: %f\n", pct_sum);
  LogPrintf("The mbps * pct added up: %f\n", product_sum);
  // The effective bandwidth is only logged, weighting each place's Mbps by its percent. For
  // example, (8 × 30 + 32 × 50) / 80 = 23.
  LogPrintf("Max Effective Bandwidth: %f\n", product_sum / pct_sum);
  // The caller gets the top-three average, not the logged effective bandwidth.
  return st.highest_achieved;
}

}  // namespace zorvi::engine
