/*
 * Runs the pre-test search. Each cycle puts the packet rate, stream length and attempted bits per
 * second on the context, runs one stream through the runner, and reads its results back as a
 * StreamOutcome for NextSearchStep. The state the rule returns replaces the old one, LogStep
 * writes what it decided, and KeepBounds copies N, S and M back to the context. The loop stops on
 * a terminate request, an end or result from the rule, a status other than testing, converged
 * bounds, or a zero packet rate. A search left without a result then takes SearchFallback unless
 * it was terminated.
 */
#include "engine/capacity/capacity_search.h"

#include <algorithm>

#include "engine/engine_log.h"
#include "platform/clock.h"

namespace zorvi::engine {
namespace {

// Turns bytes per second into bits per second, widened for the %lld log formats.
long long Bits(int64_t bytes_per_second) {
  return static_cast<long long>(bytes_per_second) * 8;
}

// The log lines of one step of the rule, in the order the search has always written them.
void LogStep(const SearchStep& step, const SearchRules& rules, const StreamOutcome& outcome) {
  const SearchState& s = step.state;
  switch (step.moved) {
    case BoundMoved::kNone:
      break;
    case BoundMoved::kNoLoss:
      LogPrintf("MaxBwWithNoLoss = %lld\n", Bits(s.max_no_loss));
      break;
    case BoundMoved::kSlightLoss:
      LogPrintf("MaxBwWithSlightLoss = %lld\n", Bits(s.max_slight_loss));
      break;
    case BoundMoved::kWithLoss:
      LogPrintf("MinBwWithLoss = %lld\n", Bits(s.min_with_loss));
      break;
  }
  if (step.raise == RaiseOutcome::kLimitReached) {
    LogPrintf("Bandwidth limit reached (%lldbps)\n", Bits(rules.rate_cap));
  } else if (step.raise == RaiseOutcome::kBuffering) {
    LogPrintf(
        "Buffering or device limit detected. Elapsed stream time (%dms) exceeds max stream "
        "time (%dms)\n",
        static_cast<int>(outcome.elapsed_ms), static_cast<int>(outcome.max_stream_ms));
  }
  switch (step.next) {
    case SearchNext::kNoData:
      LogWrite("No data received - check packet size\n");
      break;
    case SearchNext::kIterationLimit:
      LogWrite("Capacity Pre-test iteration limit reached. Check initial bandwidth\n");
      break;
    case SearchNext::kAnotherCycle:
      // This line shows N and M in bits per second, not the rate of the next stream.
      LogPrintf("Test bandwidth: %lld, %lld\n", Bits(s.max_no_loss), Bits(s.min_with_loss));
      break;
    case SearchNext::kEnded:
      break;
  }
}

// Called for the starting state and after every step, so the context holds the latest bounds
// however the loop ends.
void KeepBounds(CapacityTestContext* ctx, const SearchState& s) {
  ctx->max_bw_no_loss = s.max_no_loss;
  ctx->max_bw_slight_loss = s.max_slight_loss;
  ctx->min_bw_with_loss = s.min_with_loss;
}

}  // namespace

int64_t CapacityPretest(CapacityTestContext* ctx, int64_t start_rate, int64_t rate_cap,
                        const StreamRunner& run_stream) {
  // The two loss thresholds are read once, so changes to the settings during the search are not
  // seen.
  const SearchRules rules{ctx->settings.no_loss.load(), ctx->settings.significant_loss.load(),
                          rate_cap};
  SearchState s;
  s.rate = start_rate;
  KeepBounds(ctx, s);
  const int64_t packet_size = ctx->settings.packet_size;

  while (!ctx->terminate_requested() && !s.done && s.result < 0 &&
         ctx->status.load() == kStatusTesting) {
    // Checked before each stream: with N = 100000 and M = 106000 the loop leaves with no result,
    // and the fallback below decides.
    if (SearchConverged(s)) break;
    uint32_t pause = ctx->timings.cycle_pause_ms;
    ctx->stream_ms = ctx->timings.pretest_stream_ms;
    // For example, 100000 B/s in 1000-byte packets gives 100 pps; a rate below one packet, or a
    // packet size ≤ 0, gives 0 and fails the test.
    const int64_t pps = packet_size > 0 ? s.rate / packet_size : 0;
    if (pps <= 0) {
      LogWrite("Packet rate too low - test failed\n");
      // A failure must say why: without an error of its own the page would read "No Error".
      FinishTestFailed(ctx, kErrNoData);
      break;
    }
    ctx->live.packets_per_second = static_cast<uint32_t>(std::min<int64_t>(pps, UINT32_MAX));
    ctx->attempted_bps = s.rate * 8;
    LogWrite("\n--------------------------------------------------------\n");
    LogPrintf("Cycle %d\nAttempt to stream bandwidth: %llubps (%d pkts/sec, %d bytes/pkt)...\n",
              s.cycles + 1, static_cast<unsigned long long>(Bits(s.rate)), static_cast<int>(pps),
              static_cast<int>(packet_size));
    ctx->final_stream = false;
    run_stream(ctx);
    // An invalid stream's loss is read as 0, as the rule expects.
    const StreamOutcome outcome{ctx->stream_valid, ctx->stream_valid ? ctx->loss : 0,
                                ctx->elapsed_ms, ctx->max_stream_ms};
    // A lossy stream is followed by the loss delay instead of the cycle pause, with a negative
    // setting taken as 0.
    if (outcome.loss > 0) {
      pause = static_cast<uint32_t>(std::max(0, ctx->settings.loss_delay_ms.load()));
    }
    if (ctx->result_bps > 0 && ctx->settings.verbose != 0) {
      // Loss is in hundredths of a per cent: 250 prints as 2.50%.
      LogPrintf("Achieved %lldkbps with loss=%d.%02d%%\n",
                static_cast<long long>(ctx->result_bps / 1000), outcome.loss / 100,
                outcome.loss % 100);
    }
    if (!outcome.valid) {
      LogWrite(ctx->server_error
                   ? "Cannot measure bandwidth - the server does not support testing this fast\n"
                   : "Speed test failed to complete\n");
    }

    const SearchStep step = NextSearchStep(s, outcome, rules);
    LogStep(step, rules, outcome);
    s = step.state;
    KeepBounds(ctx, s);
    if (s.limit_reached) ctx->bandwidth_limit_reached = true;

    // A terminate request finishes the test at once and skips the pause; the loop condition then
    // ends the search.
    if (ctx->terminate_requested()) {
      FinishTestTerminated(ctx);
    } else {
      platform::SleepMs(pause);
    }
  }

  // With no loss-free rate found, S is reported as N.
  if (s.max_no_loss == 0) s.max_no_loss = s.max_slight_loss;
  KeepBounds(ctx, s);
  int64_t result = s.result;
  // A terminated search keeps its own result; any other without one takes SearchFallback, e.g. N
  // 100000, M 106000 and preferHigher give 106000.
  if (ctx->status.load() != kStatusTerminated && result <= 0) result = SearchFallback(s);
  if (result > 0) {
    LogPrintf("Capacity pre-test result is %lldbps\n", Bits(result));
  } else {
    LogWrite("Capacity pre-test failed\n");
  }
  return result;
}

}  // namespace zorvi::engine
