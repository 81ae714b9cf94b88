/*
 * Runs one capacity test on a CapacityTestContext shared with the code that polls its status and
 * results. GetCapacityTestReady first fetches the server configuration, waits for a server ticket
 * if none is held, and asks for the server info, retrying. RunCapacityMeasurement then runs
 * confirmation pretests to pick a bandwidth, runs a single final stream at that rate, and
 * publishes the results before the completed status. Terminate requests and status changes are
 * checked between steps. RunCapacityWorker ensures that the test always ends with a final status.
 */
#include "engine/capacity/capacity_worker.h"

#include <algorithm>
#include <string>

#include "engine/capacity/capacity_socket.h"
#include "engine/capacity/capacity_stream.h"
#include "engine/engine_log.h"
#include "engine/serverconfig/server_config_cache.h"
#include "engine/serverconfig/server_ticket.h"
#include "engine/speed/data_times.h"
#include "platform/clock.h"

namespace zorvi::engine {
namespace {

// Cuts the host at the first ':'. A host without a colon is kept whole, because find returns npos.
std::string HostOf(const CapacityTestContext* ctx) {
  const std::string& host = ctx->settings.server.host;
  return host.substr(0, host.find(':'));
}

// Under history_mutex, rebuilds the three parallel per-cycle arrays from scratch out of history,
// then empties history.
void MakeCycleArrays(CapacityTestContext* ctx) {
  MutexLock lock(&ctx->history_mutex);
  ctx->cycle_attempted.clear();
  ctx->cycle_achieved.clear();
  ctx->cycle_loss.clear();
  for (const CycleRecord& c : ctx->history) {
    ctx->cycle_attempted.push_back(c.attempted_bps);
    ctx->cycle_achieved.push_back(c.measured_bps);
    ctx->cycle_loss.push_back(c.loss);
  }
  ctx->history.clear();
}

void LogSettings(const CapacityTestContext* ctx, int64_t start_bps) {
  const CapacitySettings& s = ctx->settings;
  const int64_t data_rate = static_cast<int64_t>(s.max_data_rate.load()) * 1000;
  LogPrintf("Max data rate = %lld bytes per second\n", static_cast<long long>(data_rate));
  // If start_bps still equals initial_kbps, the initial rate was not lowered by the data-rate cap.
  if (start_bps / 1000 == static_cast<int64_t>(s.initial_kbps)) {
    LogPrintf("Initial bandwidth =  %dkbps\n", static_cast<int>(s.initial_kbps));
  } else {
    LogPrintf("Initial bandwidth limited to %lldkbps by data rate limit\n",
              static_cast<long long>(start_bps / 1000));
  }
  LogPrintf("Packet size =  %d bytes\n", static_cast<int>(s.packet_size));
  LogPrintf("Max packet rate = %d (%lld bps)\n", static_cast<int>(ctx->max_packet_rate),
            static_cast<long long>(ctx->max_packet_rate) * s.packet_size * 8);
  const int32_t significant = s.significant_loss.load();
  const int32_t no_loss = s.no_loss.load();
  // Loss settings are in hundredths of a percent, so 250 is printed as 2.50%.
  LogPrintf("Significant loss is %d.%02d%%\n", significant / 100, significant % 100);
  LogPrintf("No loss is %d.%02d%%\n", no_loss / 100, no_loss % 100);
  LogPrintf("Delay after loss is %dms\n", s.loss_delay_ms.load());
  LogPrintf("Pre-test confirmations = %d\n", s.confirmations.load());
}

}  // namespace

// Makes up to kInfoAttempts tries, opening a fresh socket for each and closing it after one wait
// for the reply. Only an InfoReply counts as success.
bool GetCapacityServerInfo(CapacityTestContext* ctx) {
  const std::string host = HostOf(ctx);
  for (int attempt = 1; attempt <= kInfoAttempts; ++attempt) {
    OpenCapacitySocket(ctx);
    DataOutputStream request(512);
    // A request stream that cannot be used is fatal: it sets terminate so that the rest of the
    // test stops.
    if (!request.ok()) {
      LogWrite("Fatal Error, abandoning test\n");
      ctx->terminate.store(1);
      CloseCapacitySocket(ctx);
      return false;
    }
    BuildInfoRequest(&request, ctx->session);
    LogPrintf("Requesting capacity test server info from %s:%d\n", host.c_str(),
              static_cast<int>(ctx->port));
    SendCapacityDatagram(ctx, request);
    const uint16_t type = ReceiveCapacityPacket(ctx, nullptr, ctx->timings.info_wait_ms);
    CloseCapacitySocket(ctx);
    if (type == kCapInfoReply) return true;
    // A terminate request stops the retries without logging a failure.
    if (ctx->terminate_requested()) return false;
    LogPrintf("No response. %s\n", attempt < kInfoAttempts ? "Retrying..." : "");
  }
  return false;
}

// Returns kErrNone also when the test was terminated along the way, so the caller checks terminate
// before going on.
int GetCapacityTestReady(CapacityTestContext* ctx) {
  const std::string host = HostOf(ctx);
  LogPrintf("\nGetting Configuration of server '%s'\n", host.c_str());
  ctx->status = kStatusConnecting;
  if (!GetServerConfig(&ctx->settings.server)) {
    LogPrintf("Failed getting configuration of server '%s'\n", host.c_str());
    return kErrServerUnreachable;
  }
  ctx->status = kStatusWaitingForServer;
  LogPrintf("Starting capacity test to port %d\n",
            static_cast<int>(ctx->settings.server.capacity_port));
  // The ticket wait is skipped when a ticket is already held.
  if (!IsTicketHeld() && !WaitForServerTicket(ctx->settings.server, &ctx->live.ticket_delay,
                                              &ctx->live.ticket_wait_start, &ctx->terminate)) {
    LogPrintf("\nServer '%s' busy\n", host.c_str());
    return kErrServerBusy;
  }
  if (ctx->terminate_requested()) return kErrNone;
  if (!GetCapacityServerInfo(ctx)) {
    if (ctx->terminate_requested()) return kErrNone;
    LogWrite("Failed to obtain capacity test server info\n");
    return kErrServerUnreachable;
  }
  return kErrNone;
}

void RunCapacityMeasurement(CapacityTestContext* ctx, const StreamRunner& run_stream) {
  const CapacitySettings& s = ctx->settings;
  int64_t cap_bytes = static_cast<uint32_t>(ctx->max_bandwidth);
  const int64_t data_rate = static_cast<int64_t>(s.max_data_rate.load()) * 1000;
  // A data rate of 0 sets no limit; otherwise it can only lower the byte cap.
  if (data_rate > 0 && data_rate < cap_bytes) cap_bytes = data_rate;
  // start_bps is in bits per second. For example, with initial 10000 kbps and a cap of 1,000,000
  // bytes/s, start is min(10,000,000, 8,000,000) = 8,000,000.
  const int64_t start_bps = std::min(static_cast<int64_t>(s.initial_kbps) * 1000, cap_bytes * 8);
  LogSettings(ctx, start_bps);
  int64_t rate_cap = cap_bytes;
  // The packet cap is in bytes per second, for example 10000 packets × 1000 bytes = 10,000,000. It
  // lowers rate_cap but not start_bps.
  const int64_t packet_cap = static_cast<int64_t>(ctx->max_packet_rate) * s.packet_size;
  if (packet_cap < rate_cap) {
    LogPrintf("MaxPacketRate (%d) reduces MaxBandwidth to %lld bps\n",
              static_cast<int>(ctx->max_packet_rate), static_cast<long long>(packet_cap) * 8);
    rate_cap = packet_cap;
  }

  ctx->live.results_ready = false;
  ctx->status = kStatusTesting;
  int64_t best = 0;
  // Converted to bytes per second, the unit of rate_cap and of CapacityPretest.
  int64_t start = start_bps / 8;
  const int32_t confirmations = s.confirmations.load();
  // The pretests stop early on a terminate request, when the status leaves testing, or when the
  // bandwidth limit is reached.
  for (int i = 1; i <= confirmations && !ctx->terminate_requested() &&
                  ctx->status.load() == kStatusTesting && !ctx->bandwidth_limit_reached;
       ++i) {
    LogPrintf("\nUDP Capacity pretest %d of %d\n", i, confirmations);
    const int64_t t = CapacityPretest(ctx, start, rate_cap, run_stream);
    best = std::max(best, t);
    const int64_t n = ctx->max_bw_no_loss, sl = ctx->max_bw_slight_loss;
    // The next pretest starts from the no-loss rate, else the slight-loss rate, else this
    // pretest's result, else half the previous start.
    start = n > 0 ? n : sl > 0 ? sl : t > 0 ? t : start / 2;
  }
  // A pretest can change the status; in that case no final stream is run.
  if (ctx->status.load() != kStatusTesting || ctx->terminate_requested()) return;
  if (best <= 0) {
    LogWrite("Failed to measure line capacity\n");
    FinishTestFailed(ctx, kErrNoData);
    return;
  }

  ctx->stream_ms = ctx->timings.final_stream_ms;
  // For example, 1,250,000 bytes/s with 1000-byte packets gives 1250 packets per second.
  ctx->live.packets_per_second = static_cast<uint32_t>(best / s.packet_size);
  ctx->attempted_bps = best * 8;
  LogPrintf("\nFinal test with bandwidth = %llubps\n", static_cast<unsigned long long>(best) * 8);
  // The final-phase fields and final_stream are set before run_stream, which runs the final stream
  // with them.
  ctx->live.final_start = platform::TimeGetTime();
  ctx->live.final_phase = 1;
  ctx->final_stream = true;
  run_stream(ctx);
  if (ctx->terminate_requested()) return;
  if (!ctx->stream_valid) {
    LogWrite("Failed to measure line capacity\n");
    FinishTestFailed(ctx, kErrNoData);
    return;
  }

  ctx->result_bps = ctx->live.measured_bps.load();
  if (ctx->result_bps > 0) {
    // loss is in hundredths of a percent, so dividing by 100.0 gives the percentage that is
    // printed.
    LogPrintf("Final reading: Achieved %lluKbps with loss=%0.3f%%\n",
              static_cast<unsigned long long>(ctx->result_bps / 1000), ctx->loss / 100.0);
  } else {
    LogWrite("Final test failed to measure bandwidth\n");
  }
  ctx->qos =
      CalculateQos(ctx->packet_records.data(), static_cast<int>(ctx->packet_records.size()), 0, 5);
  if (ctx->result_bps > 0) {
    LogPrintf("UDP %s capacity is around %lldKbps at %d bytes per packet\n",
              s.direction == kCapacityUpstream ? "upstream" : "downstream",
              static_cast<long long>(ctx->result_bps / 1000), static_cast<int>(s.packet_size));
  }
  // The arrays exist before the status says complete: a poller reads them at once.
  MakeCycleArrays(ctx);
  // Set after the arrays are built and before the completed status.
  ctx->live.results_ready = true;
  FinishTestComplete(ctx);
}

void RunCapacityWorker(CapacityTestContext* ctx) {
  // A preparation error ends the test as failed, with that error code.
  if (const int rc = GetCapacityTestReady(ctx); rc != kErrNone) {
    FinishTestFailed(ctx, rc);
    return;
  }
  if (!ctx->terminate_requested()) {
    // The stream runner is passed in as a StreamRunner; here it is RunCapacityStream.
    RunCapacityMeasurement(ctx, [](CapacityTestContext* c) { RunCapacityStream(c); });
  }
  // A test that ends without a final status (terminated outside a search) says so, or a
  // poller waiting for the end would wait for ever.
  if (!IsFinalStatus(ctx->status.load())) FinishTestTerminated(ctx);
}

}  // namespace zorvi::engine
