/*
 * Runs one stream of the capacity test and records what it achieved. RunCapacityStream resets the
 * stream's figures, plans its packet count and length, opens a fresh socket, runs the downstream
 * exchange here or the upstream one, then measures and closes. The exchange leaves loss, elapsed
 * time, bytes and validity in the context, and Measure turns them into rates and one cycle record.
 * A stream whose socket fails to open runs no exchange and records no cycle, yet still counts in
 * streams_run. NextDownstreamAction is the rule the downstream loop applies to each packet or
 * time-out.
 */
#include "engine/capacity/capacity_stream.h"

#include <new>

#include "engine/capacity/capacity_socket.h"
#include "engine/engine_log.h"
#include "engine/scale_divide.h"
#include "platform/clock.h"

namespace zorvi::engine {

// Takes history_mutex because readers of the history hold the same lock; each call adds one
// attempted, measured and loss triple.
void AppendCycle(CapacityTestContext* ctx, int64_t attempted_bps, int64_t measured_bps,
                 int32_t loss) {
  MutexLock lock(&ctx->history_mutex);
  ctx->history.push_back({attempted_bps, measured_bps, loss});
}

void PlanCapacityStream(CapacityTestContext* ctx) {
  const uint32_t pps = ctx->live.packets_per_second.load();
  const uint32_t size = ctx->settings.packet_size;
  const auto max_transfer = static_cast<uint32_t>(ctx->max_transfer);
  // max_transfer is cut to its low 32 bits; a packet size of 0 gives a limit of 0 packets.
  const uint32_t max_packets = size == 0 ? 0 : max_transfer / size;
  // 600 pps for 2000 ms gives 1200 packets.
  ctx->total_packets = static_cast<uint32_t>(ScaleDivide(pps, ctx->stream_ms, 1000));
  // With pps 0 the total is 0 and never exceeds the limit, so the division by pps below only runs
  // when pps is above zero.
  if (ctx->total_packets > max_packets) {
    // The length that sends max_packets at pps: 1000 packets at 600 pps is 1667 ms after rounding.
    const auto shorter = static_cast<uint32_t>(ScaleDivide(max_packets, 1000, pps));
    LogPrintf("Stream length reduced from %dms to %dms by max transfer bytes (%d)\n",
              static_cast<int>(ctx->stream_ms), static_cast<int>(shorter),
              static_cast<int32_t>(max_transfer));
    ctx->stream_ms = shorter;
    ctx->total_packets = max_packets;
  }
  // 125 % of the length, with the product taken in 64 bits; 1667 ms gives 2083 (2083.75
  // truncated).
  ctx->max_stream_ms = static_cast<uint32_t>((static_cast<uint64_t>(kAllowancePercent) + 100) *
                                             ctx->stream_ms / 100);
}

namespace {

void Measure(CapacityTestContext* ctx) {
  const uint32_t size = ctx->settings.packet_size;
  int64_t measured = -1;
  uint32_t pps = 0;
  // Only a valid stream that received bytes over a nonzero time is measured; otherwise the rate
  // stays -1 and pps stays 0.
  if (ctx->stream_valid && ctx->bytes_received != 0 && ctx->elapsed_ms != 0) {
    const uint64_t packets = ctx->bytes_received / size;
    // Tenths of a packet per second, for the log: 1200 packets in 2000 ms give 6000, printed as
    // 600.0.
    const int32_t pps10 = ScaleDivide(static_cast<uint32_t>(packets), 10000, ctx->elapsed_ms);
    LogPrintf("%d bytes (%d packets) received in %dms (%d.%d PktsPerSec)\n",
              static_cast<int>(ctx->bytes_received), static_cast<int>(packets),
              static_cast<int>(ctx->elapsed_ms), pps10 / 10, pps10 % 10);
    // Computed in double: 120000 bytes in 2000 ms give 480000 bps.
    measured = static_cast<int64_t>(static_cast<double>(ctx->bytes_received) * 8000.0 /
                                    static_cast<double>(ctx->elapsed_ms));
    // -1 marks no measurement, and result_bps keeps 0 for it.
    if (measured == 0) measured = -1;
    pps = static_cast<uint32_t>(ScaleDivide(static_cast<uint32_t>(packets), 1000, ctx->elapsed_ms));
  }
  ctx->live.measured_bps = measured;
  ctx->result_bps = measured > 0 ? measured : 0;
  ctx->achieved_pps = pps;
  // The cycle is recorded even for an invalid stream, with -1 as its rate.
  AppendCycle(ctx, ctx->attempted_bps, measured, ctx->loss);
}

}  // namespace

int RunCapacityStream(CapacityTestContext* ctx) {
  // Every figure is cleared before the open, so a stream that fails to open reports no loss, no
  // bytes and an invalid stream.
  ctx->server_error = false;
  ctx->stream_valid = false;
  ctx->elapsed_ms = 0;
  ctx->bytes_received = 0;
  ctx->loss = 0;
  ctx->last_error = 0;
  SetLastTestError(kErrNone);
  // shrink_to_fit releases the previous final stream's records, of which there can be one per
  // packet.
  ctx->packet_records.clear();
  ctx->packet_records.shrink_to_fit();

  PlanCapacityStream(ctx);
  int result = 0;
  if (const int rc = OpenCapacitySocket(ctx); rc != kErrNone) {
    // No stream ran: nothing is measured and no cycle is recorded.
    ctx->last_error = rc;
    SetLastTestError(rc);
    result = -1;
  } else {
    if (ctx->final_stream) {
      try {
        // One record per planned packet; if that cannot be allocated, the stream runs without
        // records. The downstream exchange checks the size before writing, and StoreResultPage
        // checks for emptiness.
        ctx->packet_records.assign(ctx->total_packets, PacketRecord{0, 0});
      } catch (const std::bad_alloc&) {
        ctx->packet_records.clear();
      }
    }
    ctx->loss = ctx->settings.direction == kCapacityUpstream ? RunUpstreamExchange(ctx)
                                                             : RunDownstreamExchange(ctx);
    Measure(ctx);
  }
  // Runs on both paths; close does nothing when no socket is open, and otherwise logs the
  // ignored-datagram summary.
  CloseCapacitySocket(ctx);
  ctx->live.streams_run.fetch_add(1);
  return result;
}

// The order of checks decides: data is counted whatever came before, and after data any other
// result ends the stream, so a ServerError means a refusal only before data.
DownstreamAction NextDownstreamAction(bool data_seen, uint16_t type) {
  if (type == kCapDownstreamData) return DownstreamAction::kCount;
  if (data_seen) return DownstreamAction::kStreamOver;
  if (type == 0) return DownstreamAction::kSendAgain;
  if (type == kCapServerError) return DownstreamAction::kRefused;
  return DownstreamAction::kSendAgainQuiet;
}

int32_t RunDownstreamExchange(CapacityTestContext* ctx) {
  ctx->stream_mode = 1;
  DataOutputStream begin(512);
  // A begin buffer that cannot be made stops the whole test, not just this stream.
  if (!begin.ok()) {
    LogWrite("Fatal Error, abandoning test\n");
    ctx->terminate.store(1);
    return 0;
  }
  const uint32_t pps = ctx->live.packets_per_second.load();
  const uint32_t total = ctx->total_packets;
  BuildBeginDownstream(&begin, ctx->session, ctx->ticket, ctx->settings.packet_size, pps, total);
  LogPrintf("Begin downstream test: PktsPerSec=%d, TotPkts=%d, PktSz=%d\n", static_cast<int>(pps),
            static_cast<int>(total), static_cast<int>(ctx->settings.packet_size));

  uint32_t received = 0;
  uint32_t first_time = 0, last_time = 0;
  bool data = false;
  bool refused = false;
  for (int send = 1; send <= kBeginSends && !data && !refused && !ctx->terminate_requested();
       ++send) {
    SendCapacityDatagram(ctx, begin);
    const uint32_t sent_at = platform::TimeGetTime();
    for (;;) {
      size_t length = 0;
      // By default, 5000 ms for the first data after a begin, then 1000 ms between data packets.
      const uint32_t wait = data ? ctx->timings.next_data_wait_ms : ctx->timings.first_data_wait_ms;
      const uint16_t type = ReceiveCapacityPacket(ctx, &length, wait);
      const DownstreamAction action = NextDownstreamAction(data, type);
      if (action == DownstreamAction::kCount) {
        const uint32_t now = platform::TimeGetTime();
        if (!data) {
          LogWrite("Downstream test: started ok\n");
          first_time = now;
          data = true;
        }
        const uint32_t seq = ctx->last_sequence;
        // Records only sequence numbers inside the plan and the allocated records, which are empty
        // unless this is the final stream; the time is measured from this begin's send.
        if (seq < total && seq < ctx->packet_records.size()) {
          ctx->packet_records[seq] = {static_cast<int32_t>(now - sent_at),
                                      static_cast<int32_t>(length)};
        }
        // Bytes count every data packet, even one whose sequence falls outside the records.
        ctx->bytes_received += length;
        ++received;
        last_time = now;
        continue;
      }
      // The retry line is written only for a time-out, not for a terminate that ended the wait.
      if (action == DownstreamAction::kSendAgain && !ctx->terminate_requested()) {
        LogPrintf("Downstream test: no response from server. %s\n",
                  send < kBeginSends ? "Retrying..." : "");
      }
      // Any action other than counting ends the inner wait; the outer loop sends again unless data
      // came or the server refused.
      refused = action == DownstreamAction::kRefused;
      break;
    }
  }
  // Refused: the server answered, with its limit; the stream gives no loss figure.
  if (refused) return ctx->loss;
  if (!data) LogWrite("Downstream test: no response from server\n\n");
  // When terminated, the loss stays as cleared and the stream stays invalid.
  if (ctx->terminate_requested()) return ctx->loss;
  // The span from the first to the last data packet's arrival; a single packet gives 0, which
  // Measure treats as no measurement.
  ctx->elapsed_ms = last_time - first_time;
  // Capped at the total, so extra or duplicated packets cannot make the loss negative.
  const uint32_t counted = received < total ? received : total;
  if (total != 0) {
    // Hundredths of a percent: receiving 1140 of 1200 gives 60 × 10000 / 1200 = 500, or 5.00 %. A
    // stream that got no data also reaches here, with loss 10000 and no bytes.
    ctx->loss = ScaleDivide(total - counted, 10000, total);
    ctx->stream_valid = true;
  }
  return ctx->loss;
}

}  // namespace zorvi::engine
