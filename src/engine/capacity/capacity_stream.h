// One stream of the capacity test: planning it within the server's transfer limit, running the
// downstream or upstream exchange on a fresh socket, and measuring what arrived.
//
// Planning (from ctx->live.packets_per_second and ctx->stream_ms): totalPackets = pps × ms /
// 1000 (rounded), cut to maxTransfer / packetSize with "Stream length reduced from %dms to %dms
// by max transfer bytes (%d)\n"; maxStreamMs = 125 % of the stream's length.
//
// RunCapacityStream clears the stream's figures, plans, opens the socket (a failure is kept in
// lastError and as the engine's last error, and the stream is invalid), allocates the final
// stream's packet records, runs the exchange of the test's direction, then measures: measured
// bits per second = bytes × 8000 / elapsed ms, packets per second, the "%d bytes (%d packets)
// received in %dms (%d.%d PktsPerSec)\n" line, and one cycle record. It answers 0, or -1 when the
// socket could not be opened.
//
// The downstream exchange sends its begin up to three times while no data comes: a time-out
// before data sends again with "Downstream test: no response from server. %s\n", another packet
// before data sends again without it. Once data came, a time-out or any other packet ends the
// stream. A ServerError before any data is the server's refusal: the stream ends without a loss
// figure (invalid, as an upstream begin the server refused), which the search reads as the
// server's limit, rather than as a path that lost every packet.
//
// Thread safety: the test's worker only.
#pragma once

#include <cstdint>

#include "engine/capacity/capacity_context.h"

namespace zorvi::engine {

inline constexpr uint32_t kAllowancePercent = 25;
inline constexpr int kBeginSends = 3;
inline constexpr int kResultSends = 4;

void PlanCapacityStream(CapacityTestContext* ctx);
int RunCapacityStream(CapacityTestContext* ctx);

// What the downstream exchange does with what one wait brought: the type received, 0 for a
// time-out.
enum class DownstreamAction {
  kCount,           // DownstreamData: count it and wait for the next
  kSendAgain,       // a time-out before any data: say so and send the begin again
  kSendAgainQuiet,  // another packet before any data: send the begin again
  kRefused,         // a ServerError before any data: the stream is invalid
  kStreamOver,      // after data, a time-out or any other packet
};
DownstreamAction NextDownstreamAction(bool data_seen, uint16_t type);

// The exchanges; each answers the stream's loss and sets streamValid when it produced one.
int32_t RunDownstreamExchange(CapacityTestContext* ctx);
int32_t RunUpstreamExchange(CapacityTestContext* ctx);

// Appends a cycle record (under the history's lock).
void AppendCycle(CapacityTestContext* ctx, int64_t attempted_bps, int64_t measured_bps,
                 int32_t loss);

}  // namespace zorvi::engine
