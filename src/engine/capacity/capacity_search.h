// The pre-test search: streams of 2 s whose rate goes up by a fifth while nothing is lost and
// down when much is, until the highest loss-free rate N and the lowest lossy rate M lie within
// 6250 bytes per second (50 kbit/s) of each other, a lossy stream follows a loss-free one, the
// rate cap is reached, the stream overran its length (buffering), or 50 cycles were run.
//
// Loss L of a stream (hundredths of a per cent) is classed against the thresholds: L ≤ noLoss
// is loss-free (N rises), noLoss < L < significantLoss is slight (S rises), L ≥ significantLoss
// is lossy (M falls). A stream that produced no loss figure lowers the rate by a tenth and
// counts its rate as lossy; L ≥ 9901 halves the rate before it is classed.
//
// The search runs its streams through a StreamRunner, so that it can be driven by scripted
// outcomes without sockets: the runner reads ctx->live.packets_per_second, ctx->stream_ms and
// ctx->attempted_bps, and leaves stream_valid, loss, result_bps, elapsed_ms, max_stream_ms and
// server_error as a stream would. Pauses go through platform::SleepMs (a fake clock skips them).
//
// Thread safety: the test's worker only. Failure: status 8 ("Packet rate too low - test
// failed\n", error -7) or 9 (terminated, error -10) on the context; the answer is then ≤ 0.
#pragma once

#include <cstdint>
#include <functional>

#include "engine/capacity/capacity_context.h"

namespace zorvi::engine {

inline constexpr int64_t kConvergedBytesPerSecond = 6250;
inline constexpr int kMaxSearchCycles = 50;
inline constexpr int32_t kHalvingLoss = 9901;

using StreamRunner = std::function<void(CapacityTestContext*)>;

// Rates in bytes per second. Answers the rate found, ≤ 0 when none.
int64_t CapacityPretest(CapacityTestContext* ctx, int64_t start_rate, int64_t rate_cap,
                        const StreamRunner& run_stream);

}  // namespace zorvi::engine
