// The upstream exchange: the begin handshake, the paced stream and the server's result pages.
#include <chrono>
#include <thread>

#include "engine/capacity/capacity_socket.h"
#include "engine/capacity/capacity_stream.h"
#include "engine/engine_log.h"
#include "platform/clock.h"
#include "platform/thread_timing.h"

namespace zorvi::engine {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The sender sleeps until each packet's due time rather than spinning on a yield: a thread that
// sleeps between packets is woken promptly by the scheduler even on a busy machine, while one
// that is always runnable waits its turn behind every other runnable thread (tens of
// milliseconds with a dozen of them), long enough to leave a shaped link idle. The thread's timer
// slack (50 µs by default) is cut to 1 µs for the stream, so that short waits stay short.
constexpr unsigned long kStreamTimerSlackNs = 1000;

int64_t MicrosSince(SteadyClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - start).count();
}

bool SendBeginUpstreamPacket(CapacityTestContext* ctx) {
  DataOutputStream begin(1024);
  if (!begin.ok()) {
    LogWrite("Fatal Error, abandoning test\n");
    ctx->terminate.store(1);
    return false;
  }
  BuildBeginUpstream(&begin, ctx->session, ctx->ticket, ctx->settings.packet_size,
                     ctx->live.packets_per_second.load(), ctx->total_packets, ctx->final_stream);
  for (int send = 1; send <= kBeginSends; ++send) {
    SendCapacityDatagram(ctx, begin);
    for (;;) {
      const uint16_t type = ReceiveCapacityPacket(ctx, nullptr, ctx->timings.ack_wait_ms);
      if (type == kCapBeginUpstreamAck) {
        LogWrite("SendBeginUpstreamPacket: OK\n");
        return true;
      }
      if (type == 0) break;
      LogPrintf("SendBeginUpstreamPacket: ignoring packet type %04x\n", type);
    }
    if (ctx->terminate_requested()) break;
    LogPrintf("SendBeginUpstreamPacket: no response [retries=%s]\n",
              send < kBeginSends ? "Retrying" : "Giving up");
    if (ctx->server_error) break;
  }
  LogWrite("SendBeginUpstreamPacket: failed\n");
  return false;
}

// Sends packet n no earlier than n / pps seconds after the stream began (due times counted
// from the start, so a late packet does not delay the ones after it), reusing one datagram in
// which only the sequence number changes. True unless terminated.
bool SendUpstream(CapacityTestContext* ctx) {
  const uint32_t size = ctx->settings.packet_size;
  DataOutputStream packet(size);
  if (!packet.ok()) {
    LogWrite("Fatal Error, abandoning test\n");
    ctx->terminate.store(1);
    return false;
  }
  BuildUpstreamData(&packet, ctx->session, ctx->ticket, ctx->upstream_token);
  const uint32_t pps = ctx->live.packets_per_second.load();
  const uint32_t total = ctx->total_packets;
  const int64_t limit_us = 2 * static_cast<int64_t>(ctx->max_stream_ms) * 1000;
  CapacitySendTrace* trace = ctx->send_trace;
  if (trace != nullptr) {
    trace->due_us.assign(total, 0);
    trace->sent_us.assign(total, 0);
  }
  const platform::ScopedTimerSlack slack(kStreamTimerSlackNs);
  const uint32_t start_ms = platform::TimeGetTime();
  const SteadyClock::time_point start = SteadyClock::now();
  uint32_t sent = 0;
  bool overrun = false;
  while (sent < total && !overrun && !ctx->terminate_requested()) {
    const int64_t due = static_cast<int64_t>(sent) * 1000000 / pps;
    int64_t now = MicrosSince(start);
    if (now < due) {
      // Packets are at least a microsecond apart (1,000,000 packets per second at most), and
      // a stream at one packet per second waits a second at most between checks of terminate.
      std::this_thread::sleep_until(start + std::chrono::microseconds(due));
      now = MicrosSince(start);
    }
    if (ctx->terminate_requested()) break;
    // The packet whose turn finds the stream far beyond its planned length is still sent, and
    // is the last.
    overrun = now > limit_us;
    packet.PatchU32(kUpstreamSequenceOffset, sent);
    bool delivered = SendCapacityDatagram(ctx, packet);
    while (!delivered) {
      // A datagram the kernel did not take is not counted: yield and send it again, within the
      // stream's time.
      platform::YieldThread();
      if (ctx->terminate_requested() || MicrosSince(start) > limit_us) break;
      delivered = SendCapacityDatagram(ctx, packet);
    }
    if (!delivered) break;
    if (trace != nullptr) {
      trace->due_us[sent] = due;
      trace->sent_us[sent] = MicrosSince(start);
    }
    ++sent;
  }
  const uint32_t elapsed = platform::TimeGetTime() - start_ms;
  LogPrintf("%d packets sent in %dms\n", static_cast<int>(sent), static_cast<int>(elapsed));
  if (sent < total) {
    LogPrintf("%d packets discarded at %ums\n", static_cast<int>(total - sent), elapsed);
  }
  return !ctx->terminate_requested();
}

// Stores the page in hand: its figures, and its entries into the final stream's records.
void StoreResultPage(CapacityTestContext* ctx) {
  const ResultPageHead& head = ctx->page_head;
  ctx->result_pages = head.page_count;
  ctx->loss = head.loss;
  ctx->elapsed_ms = static_cast<uint32_t>(head.elapsed_ms);
  ctx->bytes_received = static_cast<uint32_t>(head.bytes);
  if (head.page_count != 0 && !ctx->packet_records.empty()) {
    ApplyResultPageEntries(ctx->page_datagram.data(), ctx->page_datagram.size(), head,
                           ctx->packet_records.data(), ctx->packet_records.size());
  }
}

bool SendRequestUpstreamResult(CapacityTestContext* ctx) {
  platform::SleepMs(ctx->timings.result_pause_ms);
  ctx->result_pages = 1;
  DataOutputStream request(512);
  // Page n begins where page n - 1 ended. A page that begins elsewhere answers an earlier
  // request (a late or duplicated answer to a request sent again): taken for the page asked
  // for, it would end the paging with that page's records never asked for.
  uint64_t first_index = 0;
  for (uint32_t page = 0; page < ctx->result_pages; ++page) {
    bool arrived = false;
    for (int send = 1; send <= kResultSends && !arrived; ++send) {
      if (send > 1) platform::SleepMs(ctx->timings.result_resend_pause_ms);
      if (ctx->terminate_requested()) return false;
      request.Clear();
      BuildRequestUpstreamResult(&request, ctx->session, ctx->ticket, ctx->upstream_token,
                                 static_cast<uint8_t>(page));
      SendCapacityDatagram(ctx, request);
      for (;;) {
        const uint16_t type = ReceiveCapacityPacket(ctx, nullptr, ctx->timings.result_wait_ms);
        if (type == kCapUpstreamResultPage && ctx->page_head.first_index == first_index) {
          StoreResultPage(ctx);
          first_index += ctx->page_head.entry_count;
          arrived = true;
          break;
        }
        if (type == 0) {
          LogWrite("SendRequestUpstreamResult: no response\n");
          break;
        }
        LogPrintf("SendRequestUpstreamResult: ignoring packet type %04x\n", type);
      }
    }
    if (!arrived) return false;
  }
  ctx->stream_valid = true;
  return true;
}

}  // namespace

int32_t RunUpstreamExchange(CapacityTestContext* ctx) {
  ctx->stream_mode = ctx->final_stream ? 3 : 2;
  LogPrintf("Begin upstream test: PktsPerSec=%d, TotPkts=%d, PktSz=%d\n",
            static_cast<int>(ctx->live.packets_per_second.load()),
            static_cast<int>(ctx->total_packets), static_cast<int>(ctx->settings.packet_size));
  if (!SendBeginUpstreamPacket(ctx)) {
    LogWrite("Upstream test: no response from server\n\n");
    return ctx->loss;
  }
  LogWrite("begin packet ok, sending upstream...\n");
  if (!SendUpstream(ctx)) return ctx->loss;
  LogWrite("Sending upstream complete, downloading results...\n");
  LogWrite(SendRequestUpstreamResult(ctx) ? "Results downloaded ok\n"
                                          : "Failed to downloaded results\n");
  return ctx->loss;
}

}  // namespace zorvi::engine
