// The pre-test search: streams of 2 s whose rate goes up by a fifth while nothing is lost and
// down when much is, until the highest loss-free rate N and the lowest lossy rate M lie within
// 6250 bytes per second (50 kbit/s) of each other, a lossy stream follows a loss-free one, the
// rate cap is reached, the stream overran its length (buffering), or 50 cycles were run. The
// rule that picks each next rate is capacity_search_rule.h; this loop runs the streams, logs
// what the rule decided and pauses between streams.
//
// The search runs its streams through a StreamRunner, so that it can be driven by scripted
// outcomes without sockets: the runner reads ctx->live.packets_per_second, ctx->stream_ms and
// ctx->attempted_bps, and leaves stream_valid, loss, result_bps, elapsed_ms, max_stream_ms and
// server_error as a stream would. Pauses go through platform::SleepMs (a fake clock skips them).
// N, S and M are left in the context for the next confirmation's start.
//
// Thread safety: the test's worker only. Failure: status 8 ("Packet rate too low - test
// failed\n", error -7) or 9 (terminated, error -10) on the context; the answer is then ≤ 0.
#pragma once

#include <cstdint>
#include <functional>

#include "engine/capacity/capacity_context.h"
#include "engine/capacity/capacity_search_rule.h"

namespace zorvi::engine {

using StreamRunner = std::function<void(CapacityTestContext*)>;

// Rates in bytes per second. Answers the rate found, ≤ 0 when none.
int64_t CapacityPretest(CapacityTestContext* ctx, int64_t start_rate, int64_t rate_cap,
                        const StreamRunner& run_stream);

}  // namespace zorvi::engine
