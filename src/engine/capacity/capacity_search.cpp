#include "engine/capacity/capacity_search.h"

#include <algorithm>

#include "engine/engine_log.h"
#include "platform/clock.h"

namespace zorvi::engine {
namespace {

long long Bits(int64_t bytes_per_second) {
  return static_cast<long long>(bytes_per_second) * 8;
}

}  // namespace

int64_t CapacityPretest(CapacityTestContext* ctx, int64_t start_rate, int64_t rate_cap,
                        const StreamRunner& run_stream) {
  int64_t& n = ctx->max_bw_no_loss;
  int64_t& s = ctx->max_bw_slight_loss;
  int64_t& m = ctx->min_bw_with_loss;
  n = s = m = 0;
  int64_t result = -1;
  bool done = false;
  bool prefer_higher = true;
  int cycles = 0;
  int64_t r = start_rate;
  const int64_t packet_size = ctx->settings.packet_size;

  while (!ctx->terminate_requested() && !done && result < 0 &&
         ctx->status.load() == kStatusTesting) {
    if (n != 0 && m != 0 && m - n <= kConvergedBytesPerSecond) break;
    uint32_t pause = ctx->timings.cycle_pause_ms;
    ctx->stream_ms = ctx->timings.pretest_stream_ms;
    const int64_t pps = packet_size > 0 ? r / packet_size : 0;
    if (pps <= 0) {
      LogWrite("Packet rate too low - test failed\n");
      // A failure must say why: without an error of its own the page would read "No Error".
      FinishTestFailed(ctx, kErrNoData);
      break;
    }
    ctx->live.packets_per_second = static_cast<uint32_t>(std::min<int64_t>(pps, UINT32_MAX));
    ctx->attempted_bps = r * 8;
    LogWrite("\n--------------------------------------------------------\n");
    LogPrintf("Cycle %d\nAttempt to stream bandwidth: %llubps (%d pkts/sec, %d bytes/pkt)...\n",
              cycles + 1, static_cast<unsigned long long>(Bits(r)), static_cast<int>(pps),
              static_cast<int>(packet_size));
    ctx->final_stream = false;
    run_stream(ctx);
    const int32_t loss = ctx->stream_valid ? ctx->loss : 0;
    if (loss > 0) pause = static_cast<uint32_t>(std::max(0, ctx->settings.loss_delay_ms.load()));
    if (ctx->result_bps > 0 && ctx->settings.verbose != 0) {
      LogPrintf("Achieved %lldkbps with loss=%d.%02d%%\n",
                static_cast<long long>(ctx->result_bps / 1000), loss / 100, loss % 100);
    }

    if (!ctx->stream_valid) {
      LogWrite(ctx->server_error
                   ? "Cannot measure bandwidth - the server does not support testing this fast\n"
                   : "Speed test failed to complete\n");
      m = r;
      prefer_higher = false;
      r = r * 9 / 10;
      if (r < n) {
        result = n;
        done = true;
      }
    } else if (loss >= kHalvingLoss) {
      m = r;
      prefer_higher = false;
      r /= 2;
    }

    bool raise = false;
    if (loss <= ctx->settings.no_loss.load()) {
      if (r > n) {
        LogPrintf("MaxBwWithNoLoss = %lld\n", Bits(r));
        n = r;
      }
      raise = true;
    } else if (loss < ctx->settings.significant_loss.load()) {
      if (s == 0 || r > s) {
        LogPrintf("MaxBwWithSlightLoss = %lld\n", Bits(r));
        s = r;
      }
      if (n != 0) {
        raise = true;
      } else {
        r /= 2;
      }
    } else {
      if (n > 0 || s > 0) {
        if (m == 0 || r < m) {
          LogPrintf("MinBwWithLoss = %lld\n", Bits(r));
          m = r;
        }
        prefer_higher = true;
      }
      if (n > 0) {
        result = m;
        done = true;
      } else {
        r /= 2;
      }
    }
    if (raise) {
      if (r >= rate_cap) {
        LogPrintf("Bandwidth limit reached (%lldbps)\n", Bits(rate_cap));
        result = rate_cap;
        ctx->bandwidth_limit_reached = true;
      } else if (ctx->elapsed_ms >= ctx->max_stream_ms) {
        LogPrintf(
            "Buffering or device limit detected. Elapsed stream time (%dms) exceeds max stream "
            "time (%dms)\n",
            static_cast<int>(ctx->elapsed_ms), static_cast<int>(ctx->max_stream_ms));
        result = r;
        done = true;
      } else {
        r = std::min(r * 12 / 10, rate_cap);
      }
      if (m > 0 && r > m) done = true;
    }

    if (r == 0) {
      LogWrite("No data received - check packet size\n");
      done = true;
    } else if (!done && result <= 0) {
      if (++cycles >= kMaxSearchCycles) {
        LogWrite("Capacity Pre-test iteration limit reached. Check initial bandwidth\n");
        result = r;
        done = true;
      } else {
        LogPrintf("Test bandwidth: %lld, %lld\n", Bits(n), Bits(m));
      }
    }
    if (ctx->terminate_requested()) {
      FinishTestTerminated(ctx);
    } else {
      platform::SleepMs(pause);
    }
  }

  if (n == 0) n = s;
  if (ctx->status.load() != kStatusTerminated && result <= 0) {
    result = prefer_higher ? std::max(m, n) : std::min(m, n);
  }
  if (result > 0) {
    LogPrintf("Capacity pre-test result is %lldbps\n", Bits(result));
  } else {
    LogWrite("Capacity pre-test failed\n");
  }
  return result;
}

}  // namespace zorvi::engine
