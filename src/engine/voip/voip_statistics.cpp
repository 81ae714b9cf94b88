/*
 * Computes one direction's figures from its per-packet send and arrival times. ComputeVoipStats
 * first trims both arrays to the shorter length. It then takes the order from CountOutOfOrder, the
 * worst window from WorstWindowLost and the average delay D from AverageDelayTenths. A second pass
 * uses D to get each received packet's deviation, which feeds loss, discards and, by default,
 * jitter; with rfc_jitter the jitter comes from RfcJitterRunning instead. Shares are hundredths of
 * a per cent, and jitter and delay are tenths of a ms. The remaining functions print tenths with
 * their sign, log a direction's figures and turn jitter and loss into a MOS.
 */
#include "engine/voip/voip_statistics.h"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "engine/engine_log.h"
#include "engine/scale_divide.h"

namespace zorvi::engine {
namespace {

// The difference is taken in 64 bits, so subtracting two int32 ms values cannot overflow. Callers
// pass only received packets.
int64_t Transit(std::span<const int32_t> sent, std::span<const int32_t> received, size_t i) {
  return static_cast<int64_t>(received[i]) - sent[i];
}

// Saturates 64-bit results into the int32 fields rather than wrapping.
int32_t Clamp32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// Gives count out of n in hundredths of a per cent; for example, 2 of 100 gives 200. An empty
// array gives 0 instead of dividing by zero.
int32_t Share(int64_t count, size_t n) {
  if (n == 0) return 0;
  return ScaleDivide(static_cast<uint32_t>(count), 10000, static_cast<uint32_t>(n));
}

}  // namespace

int32_t CountOutOfOrder(std::span<const int32_t> received) {
  // The longest run of received packets whose arrival times never fall (patience sorting); every
  // other received packet is one that left its place.
  std::vector<int32_t> tails;
  int64_t received_count = 0;
  for (int32_t t : received) {
    if (t == kVoipLostTime) continue;
    ++received_count;
    // tails[k] holds the smallest last arrival of any non-decreasing run of length k + 1.
    // upper_bound (rather than lower_bound) lets equal times extend a run, so 5,5,5,6 counts none
    // out of order. For a reversed 50,40,30,20,10 the tails never grow past one entry, giving 5 −
    // 1 = 4.
    auto at = std::upper_bound(tails.begin(), tails.end(), t);
    if (at == tails.end()) {
      tails.push_back(t);
    } else {
      *at = t;
    }
  }
  return static_cast<int32_t>(received_count - static_cast<int64_t>(tails.size()));
}

int32_t WorstWindowLost(std::span<const int32_t> received, int32_t window) {
  const int64_t n = static_cast<int64_t>(received.size());
  if (window <= 0 || n <= window) return 0;
  auto lost = [&](int64_t i) { return received[static_cast<size_t>(i)] == kVoipLostTime ? 1 : 0; };
  int32_t in_window = 0;
  for (int64_t i = 0; i < window; ++i) in_window += lost(i);
  int32_t worst = in_window;
  // Windows start at 0 … n − window − 1: the one starting at n − window is not looked at.
  for (int64_t start = 1; start < n - window; ++start) {
    // Slides the window by one packet: it adds the packet that enters and removes the one that
    // leaves. For 1000 packets whose last 100 are lost, the last start examined is 899, so the
    // worst window holds 99.
    in_window += lost(start + window - 1) - lost(start - 1);
    worst = std::max(worst, in_window);
  }
  return worst;
}

int32_t AverageDelayTenths(std::span<const int32_t> sent, std::span<const int32_t> received) {
  int64_t sum = 0;
  int64_t absolute = 0;
  int64_t count = 0;
  for (size_t i = 0; i < received.size(); ++i) {
    if (received[i] == kVoipLostTime) continue;
    // The guard is checked only before a received packet is added, so the final sums may still
    // exceed it. Halving the count along with the sums keeps the ratio roughly the same. For
    // example, six transits of 2e8 leave sum 6e8 and count 3; adding a transit of 0 gives (2 +
    // 6e9) / 4 = 1500000000.
    if (absolute > kVoipDelayGuard) {
      sum /= 2;
      absolute /= 2;
      count /= 2;
    }
    const int64_t transit = Transit(sent, received, i);
    sum += transit;
    absolute += std::llabs(transit);
    ++count;
  }
  if (count == 0) return 0;
  // Adding count / 2 before dividing rounds a non-negative sum half up: transits 1, 2, 2 give (1 +
  // 50) / 3 = 17.
  return Clamp32((count / 2 + sum * 10) / count);
}

std::vector<int64_t> RfcJitterRunning(std::span<const int32_t> sent,
                                      std::span<const int32_t> received) {
  std::vector<int64_t> out(received.size(), 0);
  bool started = false;
  int64_t prev = 0;
  int64_t j16 = 0;
  for (size_t i = 0; i < received.size(); ++i) {
    if (received[i] == kVoipLostTime) continue;
    const int64_t transit = Transit(sent, received, i);
    // The first received packet sets prev to its own transit, so its difference is 0 and the
    // estimator starts from 0.
    if (!started) {
      started = true;
      prev = transit;
    }
    // (j16 + 8) >> 4 is j16 / 16 rounded, the estimator's decay term in ×16 fixed point. For
    // example, 10 + 10 − 1 gives 19.
    j16 += std::llabs(transit - prev) - ((j16 + 8) >> 4);
    prev = transit;
    out[i] = j16;
  }
  return out;
}

VoipStats ComputeVoipStats(const VoipStatsInput& in) {
  VoipStats s;
  const size_t n = std::min(in.sent.size(), in.received.size());
  const std::span<const int32_t> sent = in.sent.first(n);
  const std::span<const int32_t> received = in.received.first(n);
  // Lost packets stay in n and are not counted out of order, so they count as in order. For
  // example, 100 packets with two swapped pairs give 98 of 100, which is 9800.
  s.order = Share(static_cast<int64_t>(n) - CountOutOfOrder(received), n);
  s.worst_window_lost = WorstWindowLost(received, in.window_packets);
  s.avg_delay = AverageDelayTenths(sent, received);

  int64_t lost = 0, count = 0, dev_sum = 0, dev_max = 0, discards = 0;
  // The limit is in tenths, the same unit as the deviations, and only a deviation strictly above
  // it is a discard. A 5 ms deviation (50) is a discard with a 4 ms buffer but not with a 5 ms
  // one.
  const int64_t limit = static_cast<int64_t>(in.discard_ms) * 10;
  for (size_t i = 0; i < n; ++i) {
    if (received[i] == kVoipLostTime) {
      ++lost;
      continue;
    }
    const int64_t dev = std::llabs(Transit(sent, received, i) * 10 - s.avg_delay);
    ++count;
    dev_sum += dev;
    dev_max = std::max(dev_max, dev);
    if (dev > limit) ++discards;
  }
  s.loss = Share(lost, n);
  s.discards = Share(discards, n);
  // Loss is already set (10000 when every packet is lost), so only jitter and delay take their
  // "nothing received" values.
  if (count == 0) {
    s.avg_jitter = s.max_jitter = -1;
    s.avg_delay = 0;
    return s;
  }
  if (!in.rfc_jitter) {
    s.avg_jitter = Clamp32(dev_sum / count);
    s.max_jitter = Clamp32(dev_max);
    return s;
  }
  const std::vector<int64_t> j16 = RfcJitterRunning(sent, received);
  int64_t j_sum = 0, j_max = 0;
  for (size_t i = 0; i < n; ++i) {
    if (received[i] == kVoipLostTime) continue;
    j_sum += j16[i];
    j_max = std::max(j_max, j16[i]);
  }
  // Dividing by 16 undoes the fixed point and multiplying by 10 converts to tenths. J16 values
  // summing to 57 over 4 packets give 570 / 64 = 8.
  s.avg_jitter = Clamp32(j_sum * 10 / (count * 16));
  s.max_jitter = Clamp32(j_max * 10 / 16);
  return s;
}

std::string TenthsText(int64_t tenths) {
  // Printing the magnitude with a separate sign keeps -5 as "-0.5"; -5 / 10 is 0 in C++ and would
  // lose the sign.
  const int64_t magnitude = tenths < 0 ? -tenths : tenths;
  char text[32];
  std::snprintf(text, sizeof(text), "%s%" PRId64 ".%" PRId64, tenths < 0 ? "-" : "", magnitude / 10,
                magnitude % 10);
  return text;
}

void LogVoipStats(const char* title, const VoipStats& s) {
  LogPrintf("\n%s:", title);
  LogPrintf("\nPacket Order = %02d.%02d%%\n", s.order / 100, s.order % 100);
  LogPrintf("Packet Loss  = %02d.%02d%%\n", s.loss / 100, s.loss % 100);
  LogPrintf("Discards     = %02d.%02d%%\n", s.discards / 100, s.discards % 100);
  LogPrintf("Jitter Max.  = %sms\n", TenthsText(s.max_jitter).c_str());
  LogPrintf("Jitter Ave.  = %sms\n", TenthsText(s.avg_jitter).c_str());
  LogPrintf("Delay Ave.   = %sms\n\n", TenthsText(s.avg_delay).c_str());
}

double EstimateMos(double jitter_ms, double loss_percent) {
  // Both -1 jitter (nothing received) and a loss of -1 yield MOS 0.
  if (jitter_ms < 0 || loss_percent == -1) return 0;
  double c = 1.0;
  if (jitter_ms <= 100) {
    c = 4.3 - 0.028 * jitter_ms;
  } else if (jitter_ms <= 200) {
    c = 2.0 - 0.005 * jitter_ms;
  }
  // The result is the lower of the jitter term and the loss cap; jitter 50 ms with 2 % loss gives
  // min(2.9, 2.5).
  if (loss_percent <= 1) return std::min(c, 4.3 - 1.3 * loss_percent);
  const double d = loss_percent <= 5 ? 3.5 - 0.5 * loss_percent : 1.0;
  return std::min(c, d);
}

int32_t MosTenths(double mos) {
  // Truncates toward zero, so 4.3 − 0.028 × 50, which is 2.8999999999999995 in doubles, becomes
  // 28.
  return static_cast<int32_t>(mos * 10);
}

int32_t DirectionMosTenths(const VoipStats& s) {
  // Converts the stored units: jitter tenths / 10 gives ms and loss hundredths / 100 gives per
  // cent.
  return MosTenths(EstimateMos(s.avg_jitter / 10.0, s.loss / 100.0));
}

}  // namespace zorvi::engine
