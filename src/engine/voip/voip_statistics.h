// The figures of one VoIP direction from its per-packet send and arrival times: packet order,
// loss, the worst loss within a window of packets, discards, jitter, average delay, and the
// MOS estimate made from jitter and loss.
//
// Inputs are the direction's arrays in packet order: sent[i] and received[i] in ms, received[i]
// kVoipLostTime for a packet that never arrived. A packet's transit is received − sent. Results
// are in the units the reports use: order, loss and discards in hundredths of a per cent,
// jitter and delay in tenths of a ms.
//
// - Order counts the packets that arrived out of sequence as the fewest received packets whose
//   removal leaves the rest in non-decreasing arrival order: each displaced packet counts once
//   (a swapped pair: one; a packet overtaken by five others: one; a packet that overtook five:
//   one) and an in-order stream counts none. Lost packets are passed over.
// - Average delay D is accumulated over the received transits; before a packet is added, a
//   running sum of absolute transits above 0x40000000 halves the sum, that absolute sum and the
//   count. D = (count / 2 + sum × 10) / count.
// - Deviation of a packet: |transit × 10 − D|; discards are the packets whose deviation exceeds
//   discardMs × 10. Jitter is either the average and largest deviation, or (rfc_jitter) the RFC
//   3550 estimator J16 += |transit − prev| − ((J16 + 8) >> 4) over the received packets:
//   average = Σ J16 × 10 / (count × 16), maximum = max J16 × 10 / 16.
// - Nothing received: jitter -1 and -1, delay 0, loss 100 %.
//
// Thread safety: pure functions, except LogVoipStats which writes to the engine log.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zorvi::engine {

inline constexpr int32_t kVoipLostTime = INT32_MIN;  // 0x80000000
inline constexpr int32_t kVoipWindowPackets = 100;
// The running absolute sum above which the average-delay sums are halved.
inline constexpr int64_t kVoipDelayGuard = 0x40000000;

struct VoipStats {
  int32_t order = 0;
  int32_t loss = 0;
  int32_t worst_window_lost = 0;
  int32_t discards = 0;
  int32_t max_jitter = -1;
  int32_t avg_jitter = -1;
  int32_t avg_delay = 0;
};

struct VoipStatsInput {
  std::span<const int32_t> sent;
  std::span<const int32_t> received;
  int32_t window_packets = kVoipWindowPackets;
  int32_t discard_ms = 50;
  bool rfc_jitter = false;
};

VoipStats ComputeVoipStats(const VoipStatsInput& input);

int32_t CountOutOfOrder(std::span<const int32_t> received);
// The most lost packets among the windows of `window` packets starting at 0 … n − window − 1;
// 0 when n ≤ window or window ≤ 0.
int32_t WorstWindowLost(std::span<const int32_t> received, int32_t window);
// D in tenths of a ms, 0 without a received packet.
int32_t AverageDelayTenths(std::span<const int32_t> sent, std::span<const int32_t> received);
// The estimator's J16 after each packet, restarted at packet 0 (0 for a lost packet and for
// every packet before the first received one).
std::vector<int64_t> RfcJitterRunning(std::span<const int32_t> sent,
                                      std::span<const int32_t> received);

// "\n%s:", then order, loss, discards ("%02d.%02d%%") and maximum jitter, average jitter and
// average delay ("%d.%dms").
void LogVoipStats(const char* title, const VoipStats& stats);

// MOS from jitter (ms) and loss (%), in doubles: 0 for a negative jitter or a loss of -1;
// jitter term: 4.3 − 0.028 j (j ≤ 100), 2.0 − 0.005 j (j ≤ 200), 1.0 above; loss up to 1 %
// caps it at 4.3 − 1.3 l, up to 5 % at 3.5 − 0.5 l, above that at 1.0.
double EstimateMos(double jitter_ms, double loss_percent);
// MOS × 10 truncated (4.3 − 0.028 × 50 gives 28, not 29).
int32_t MosTenths(double mos);
// The MOS of a direction's figures: jitter avg_jitter / 10 ms, loss loss / 100 %.
int32_t DirectionMosTenths(const VoipStats& stats);

// A tenths value as "%d.%d" that keeps its sign also between -0.9 and -0.1 ("-0.5", not "0.5").
std::string TenthsText(int64_t tenths);

}  // namespace zorvi::engine
