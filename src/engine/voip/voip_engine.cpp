// The VoIP test's API: create, settings, start and the result getters.
#include "engine/voip/voip_engine.h"

#include <algorithm>
#include <new>

#include "engine/engine_family.h"
#include "engine/engine_log.h"
#include "engine/random_fill.h"
#include "engine/scale_divide.h"
#include "engine/serverconfig/server_ticket.h"
#include "engine/voip/voip_context.h"
#include "platform/clock.h"

namespace zorvi::engine {
namespace {

using Family = TestFamily<VoipTestContext>;

// Sizes both per-packet arrays of a direction to n entries: sent times start at 0 and received
// times at kVoipLostTime, so a packet whose arrival is never written reads as lost to the getters
// and the report. When either allocation throws, the direction is set finished, arrays is not set
// and the call returns false; only with both arrays does it set arrays and return true.
bool AllocateDirection(VoipDirection* d, uint64_t n) {
  try {
    d->sent_times.assign(n, 0);
  } catch (const std::bad_alloc&) {
    LogWrite("Failed to create Sent Times array\n");
    d->state = kVoipFinished;
    return false;
  }
  try {
    d->received_times.assign(n, kVoipLostTime);
  } catch (const std::bad_alloc&) {
    // clear with shrink_to_fit asks to hand back the sent-times memory, so a direction without
    // received times does not keep its sent times either.
    d->sent_times.clear();
    d->sent_times.shrink_to_fit();
    LogWrite("Failed to create Received Times array\n");
    d->state = kVoipFinished;
    return false;
  }
  d->arrays = true;
  return true;
}

// Passed to Family::Start as the reset step beside RunVoipWorker: it puts the run's figures back
// to their before-the-run values and keeps the arrays at their sizes.
void ResetRun(VoipTestContext& t) {
  // A context runs once: its arrays and results describe that run. A second start runs the
  // streams again over fresh arrays.
  t.step = 0;
  t.error = 0;
  t.report_times = 0;
  t.report_page_index = 0;
  t.send_index = 0;
  t.register_result = t.invite_result = t.bye_result = -1;
  t.alg_result = -1;
  t.rtt = RttRecord{};
  t.sip.transactions = 0;
  t.send_late_bins.clear();
  t.send_late_sum_us = 0;
  t.send_late_max_us = 0;
  for (VoipDirection* d : {&t.upstream, &t.downstream}) {
    // A direction whose arrays could not be made stays finished, the state AllocateDirection gave
    // it; only one with arrays starts again as not started.
    d->state = d->arrays ? kVoipNotStarted : kVoipFinished;
    d->done = 0;
    d->progress = 0;
    d->mos = 0;
    d->retries = 0;
    d->received = 0;
    d->stats = VoipStats{};
    // Refilled in place with the same start values as AllocateDirection, so nothing is allocated
    // here and unwritten arrivals again read as lost.
    std::fill(d->sent_times.begin(), d->sent_times.end(), 0);
    std::fill(d->received_times.begin(), d->received_times.end(), kVoipLostTime);
  }
}

VoipDirection* DirectionOf(VoipTestContext* t, bool up) {
  return up ? &t->upstream : &t->downstream;
}

// ResultGate hands back the context or the code to return instead (busy while running, the test's
// error after a failure); a direction not yet done then answers kErrNoData, and null outs are
// skipped.
int Jitter(TestHandle h, bool up, int32_t* average, int32_t* maximum) {
  VoipTestContext* t = nullptr;
  if (int rc = Family::ResultGate(h, &t); rc != kErrNone) return rc;
  const VoipDirection* d = DirectionOf(t, up);
  if (d->done.load() == 0) return kErrNoData;
  if (average != nullptr) *average = d->stats.avg_jitter;
  if (maximum != nullptr) *maximum = d->stats.max_jitter;
  return kErrNone;
}

int Stats(TestHandle h, bool up, int32_t* order, int32_t* loss, int32_t* discards) {
  VoipTestContext* t = nullptr;
  if (int rc = Family::ResultGate(h, &t); rc != kErrNone) return rc;
  const VoipDirection* d = DirectionOf(t, up);
  if (d->done.load() == 0) return kErrNoData;
  if (order != nullptr) *order = d->stats.order;
  if (loss != nullptr) *loss = d->stats.loss;
  if (discards != nullptr) *discards = d->stats.discards;
  return kErrNone;
}

// Unlike Jitter and Stats, an unfinished direction is no error here: its value is 0. The value is
// also written into d->mos, the field AppendDirectionGroup prints in the report.
int Mos(TestHandle h, bool up, int32_t* mos) {
  VoipTestContext* t = nullptr;
  if (int rc = Family::ResultGate(h, &t); rc != kErrNone) return rc;
  VoipDirection* d = DirectionOf(t, up);
  const int32_t value = d->done.load() != 0 ? DirectionMosTenths(d->stats) : 0;
  d->mos = value;
  if (mos != nullptr) *mos = value;
  return kErrNone;
}

// The gate of the per-packet getters: the direction's arrays and a first index inside them.
int PacketGate(TestHandle h, bool up, uint32_t first, const VoipDirection** direction) {
  VoipTestContext* t = nullptr;
  if (int rc = Family::ResultGate(h, &t); rc != kErrNone) return rc;
  const VoipDirection* d = DirectionOf(t, up);
  // Only first is checked against packets_per_test; count may run past the end, and the getters
  // fill those positions themselves.
  if (!d->arrays || first >= t->packets_per_test) return kErrNoData;
  *direction = d;
  return kErrNone;
}

// Each value is the packet's transit in tenths less the direction's average delay: sent 1000,
// received 1023 and avg_delay 215 give 230 − 215 = 15, that is 1.5 ms. Lost packets and positions
// past the array give 0; with values null nothing is written but kErrNone is still returned.
int JitterSamples(TestHandle h, bool up, int32_t* values, uint32_t first, uint32_t count) {
  const VoipDirection* d = nullptr;
  if (int rc = PacketGate(h, up, first, &d); rc != kErrNone) return rc;
  const size_t n = d->received_times.size();
  for (uint32_t k = 0; k < count; ++k) {
    // Summed as size_t so first + k cannot wrap at 2^32 for a large count.
    const size_t i = static_cast<size_t>(first) + k;
    int32_t v = 0;
    if (i < n && d->received_times[i] != kVoipLostTime) {
      // The difference is taken in 64 bits and, once multiplied by 10 and less the delay, clamped
      // to the int32 range of the caller's array.
      const int64_t transit = static_cast<int64_t>(d->received_times[i]) - d->sent_times[i];
      v = static_cast<int32_t>(
          std::clamp<int64_t>(transit * 10 - d->stats.avg_delay, INT32_MIN, INT32_MAX));
    }
    if (values != nullptr) values[k] = v;
  }
  return kErrNone;
}

// Example: with 1500 packets, first 1498 and count 4 give the flags of packets 1498 and 1499 (1
// lost, 0 received), then -1 and -1.
int LossFlags(TestHandle h, bool up, int32_t* flags, uint32_t first, uint32_t count) {
  const VoipDirection* d = nullptr;
  if (int rc = PacketGate(h, up, first, &d); rc != kErrNone) return rc;
  const size_t n = d->received_times.size();
  for (uint32_t k = 0; k < count; ++k) {
    const size_t i = static_cast<size_t>(first) + k;
    const int32_t v = i >= n ? -1 : (d->received_times[i] == kVoipLostTime ? 1 : 0);
    if (flags != nullptr) flags[k] = v;
  }
  return kErrNone;
}

}  // namespace

// Checks the server name and the rate before any context exists, then lets Family::Create run the
// lambda to fill the new context; the lambda returns kErrNoResource when a server record cannot be
// made.
int CreateVoipTest(TestHandle* out, const char* sid, const char* server, const char* report_server,
                   int32_t bytes_per_packet, int32_t duration_seconds, int32_t packets_per_second,
                   int32_t discard_ms, int32_t lines, int32_t dscp, int32_t do_register,
                   int32_t do_invite, int32_t do_bye, int echo) {
  // Cleared first, so every refusal below leaves the caller a null handle.
  if (out != nullptr) *out = nullptr;
  if (server == nullptr || *server == '\0') return kErrServerUnreachable;
  // The rate is a 16-bit field, also once multiplied by the lines: a product that does not fit
  // (or no rate or duration at all) cannot be streamed, and would divide by zero below.
  const int64_t rate = static_cast<int64_t>(packets_per_second) * std::max(lines, 1);
  // lines ≤ 0 counts as one line. Example: 50 pps on 3 lines is 150; 20000 on 2 lines is 40000,
  // above 32767, and is refused.
  if (packets_per_second <= 0 || rate > INT16_MAX || duration_seconds <= 0 ||
      duration_seconds > INT16_MAX) {
    return kErrInvalidParameter;
  }
  return Family::Create(out, echo, [&](VoipTestContext& t) -> int {
    ServerConfigPtr config = MakeServerConfig(server);
    if (!config) return kErrNoResource;
    t.server = *config;
    if (report_server != nullptr && *report_server != '\0') {
      t.report_server = MakeServerConfig(report_server);
      if (!t.report_server) return kErrNoResource;
    }
    t.sid = sid != nullptr ? sid : "";
    if (bytes_per_packet > kVoipMaxBytesPerPacket) {
      bytes_per_packet = kVoipMaxBytesPerPacket;
      LogPrintf("VoipTest Packet Size limited to %d bytes\r\n", bytes_per_packet);
    }
    t.bytes_per_packet = static_cast<int16_t>(bytes_per_packet);
    t.duration_seconds = static_cast<int16_t>(duration_seconds);
    t.packets_per_second = static_cast<int16_t>(rate);
    t.discard_ms = static_cast<int16_t>(discard_ms);
    t.dscp = static_cast<uint16_t>(dscp);
    t.packets_per_test = static_cast<uint64_t>(rate) * static_cast<uint64_t>(duration_seconds);
    // Over 300000 packets the duration becomes the whole seconds that fit and the count is
    // recomputed from them, so it stays a multiple of the rate and may fall below the cap: 20000
    // pps for 20 s gives 15 s and 300000, 7000 pps gives 42 s and 294000.
    if (t.packets_per_test > kVoipMaxPacketsPerTest) {
      t.duration_seconds = static_cast<int16_t>(kVoipMaxPacketsPerTest / rate);
      t.packets_per_test = static_cast<uint64_t>(rate) * static_cast<uint64_t>(t.duration_seconds);
      LogPrintf("CreateVoipTest: Packets per test limited to %d\r\n",
                static_cast<int>(t.packets_per_test));
    }
    LogPrintf("Duration=%ds, pps=%d, ppt=%d, bpp=%d\r\n", t.duration_seconds, t.packets_per_second,
              static_cast<int>(t.packets_per_test), t.bytes_per_packet);
    // A 64-bit session value: a random upper half, and a lower half of the clock times another
    // random number.
    const uint32_t high = EngineRand();
    const uint32_t low = platform::TimeGetTime() * EngineRand();
    t.session = static_cast<uint64_t>(high) << 32 | low;
    t.register_result = t.invite_result = t.bye_result = -1;
    AllocateDirection(&t.upstream, t.packets_per_test);
    AllocateDirection(&t.downstream, t.packets_per_test);
    t.created_at = platform::TimeGetTime();
    // Read once here, so SetVoipTimeoutMsForTesting affects only tests created after it.
    t.timeout_ms = VoipTimeoutMs();
    t.rtt_tests = 5;
    t.window_packets = kVoipWindowPackets;
    // Bits 0 to 2 hold register, invite and bye, only the lowest bit of each argument counting (2
    // reads as off); SetVoipTestSipOptions sets bits above them.
    t.flags = (do_register & 1) | (do_invite & 1) << 1 | (do_bye & 1) << 2;
    return kErrNone;
  });
}

// Find only checks that the handle is a live VoIP test; the setters look at neither the test's
// state nor the value's range, and the count is narrowed to 16 bits.
int SetVoipTestRttCount(TestHandle h, int32_t count) {
  VoipTestContext* t = Family::Find(h);
  if (t == nullptr) return kErrInvalidHandle;
  t->rtt_tests = static_cast<int16_t>(count);
  return kErrNone;
}

int SetVoipTestJitterMode(TestHandle h, int32_t rfc_jitter) {
  VoipTestContext* t = Family::Find(h);
  if (t == nullptr) return kErrInvalidHandle;
  t->rfc_jitter = rfc_jitter;
  return kErrNone;
}

int SetVoipTestSipOptions(TestHandle h, int32_t udp, int32_t alg_check) {
  VoipTestContext* t = Family::Find(h);
  if (t == nullptr) return kErrInvalidHandle;
  // Both option bits are cleared first, so a later call with 0 turns an earlier option off; udp
  // goes to bit 3 and alg_check to bit 4, each from its argument's lowest bit.
  t->flags = (t->flags & ~(kSipUdpFlag | kSipAlgFlag)) | (static_cast<uint32_t>(udp) & 1u) << 3 |
             (static_cast<uint32_t>(alg_check) & 1u) << 4;
  return kErrNone;
}

int SetVoipTestSpecId(TestHandle h, int32_t id) {
  VoipTestContext* t = Family::Find(h);
  if (t == nullptr) return kErrInvalidHandle;
  t->test_spec_id = id;
  return kErrNone;
}

int SetVoipTestProxy(TestHandle h, int32_t flag) {
  VoipTestContext* t = Family::Find(h);
  if (t == nullptr) return kErrInvalidHandle;
  t->proxy_flag = flag;
  return kErrNone;
}

int SetVoipTestGroupId(TestHandle h, int32_t id) {
  VoipTestContext* t = Family::Find(h);
  if (t == nullptr) return kErrInvalidHandle;
  t->group_id = id;
  return kErrNone;
}

int StartVoipTest(TestHandle h, int wait) {
  return Family::Start(h, wait, ResetRun, RunVoipWorker);
}

int GetVoipTestStatus(TestHandle h, int32_t* status) {
  return Family::GetStatus(h, status);
}

int GetVoipTestProgress(TestHandle h, int32_t* percent) {
  return Family::GetProgress(h, percent, [](VoipTestContext& t) {
    // A non-negative share from the ticket wait is returned as it is; otherwise the two
    // directions' progress is averaged: 80 and 60 give 70.
    const int waited = TicketWaitPercent(t.wait_total, t.wait_start);
    if (waited >= 0) return waited;
    return (t.upstream.progress.load() + t.downstream.progress.load()) / 2;
  });
}

int TerminateVoipTest(TestHandle h) {
  VoipTestContext* t = Family::Find(h);
  if (t == nullptr) return kErrInvalidHandle;
  // A test that is not running returns 0 without calling Family::Terminate, so nothing is logged
  // or changed.
  if (t->running.load() == 0) return kErrNone;
  return Family::Terminate(h);
}

int DestroyVoipTest(TestHandle h) {
  return Family::Destroy(h);
}

int GetVoipUpJitter(TestHandle h, int32_t* average, int32_t* maximum) {
  return Jitter(h, true, average, maximum);
}
int GetVoipDownJitter(TestHandle h, int32_t* average, int32_t* maximum) {
  return Jitter(h, false, average, maximum);
}
int GetVoipUpStats(TestHandle h, int32_t* order, int32_t* loss, int32_t* discards) {
  return Stats(h, true, order, loss, discards);
}
int GetVoipDownStats(TestHandle h, int32_t* order, int32_t* loss, int32_t* discards) {
  return Stats(h, false, order, loss, discards);
}
int GetVoipUpMos(TestHandle h, int32_t* mos) {
  return Mos(h, true, mos);
}
int GetVoipDownMos(TestHandle h, int32_t* mos) {
  return Mos(h, false, mos);
}
int GetVoipUpJitterSamples(TestHandle h, int32_t* values, uint32_t first, uint32_t count) {
  return JitterSamples(h, true, values, first, count);
}
int GetVoipDownJitterSamples(TestHandle h, int32_t* values, uint32_t first, uint32_t count) {
  return JitterSamples(h, false, values, first, count);
}
int GetVoipUpLossFlags(TestHandle h, int32_t* flags, uint32_t first, uint32_t count) {
  return LossFlags(h, true, flags, first, count);
}
int GetVoipDownLossFlags(TestHandle h, int32_t* flags, uint32_t first, uint32_t count) {
  return LossFlags(h, false, flags, first, count);
}

// The samples are copied into the caller's vector and count is their number; rtt.present alone
// decides between data and kErrNoData.
int GetVoipRtt(TestHandle h, int32_t* min, int32_t* average, int32_t* max,
               std::vector<int32_t>* samples, int32_t* count) {
  VoipTestContext* t = nullptr;
  if (int rc = Family::ResultGate(h, &t); rc != kErrNone) return rc;
  if (!t->rtt.present) return kErrNoData;
  if (min != nullptr) *min = t->rtt.min;
  if (average != nullptr) *average = t->rtt.average;
  if (max != nullptr) *max = t->rtt.max;
  if (samples != nullptr) *samples = t->rtt.samples;
  if (count != nullptr) *count = static_cast<int32_t>(t->rtt.samples.size());
  return kErrNone;
}

int GetVoipSipResults(TestHandle h, int32_t* register_ms, int32_t* invite_ms, int32_t* bye_ms) {
  VoipTestContext* t = nullptr;
  if (int rc = Family::ResultGate(h, &t); rc != kErrNone) return rc;
  if (register_ms != nullptr) *register_ms = t->register_result;
  if (invite_ms != nullptr) *invite_ms = t->invite_result;
  if (bye_ms != nullptr) *bye_ms = t->bye_result;
  return kErrNone;
}

int GetVoipSipAlgResult(TestHandle h, int32_t* result) {
  VoipTestContext* t = nullptr;
  if (int rc = Family::ResultGate(h, &t); rc != kErrNone) return rc;
  // A check that failed and one that never ran both read -1 here (the page shows "n/a" for
  // either); the report tells them apart ("Err" and "NA").
  if (result != nullptr) {
    *result = (t->flags & kSipAlgFlag) != 0 && t->alg_result >= 0 ? t->alg_result : -1;
  }
  return kErrNone;
}

int GetVoipReportId(TestHandle h, int32_t* id) {
  VoipTestContext* t = nullptr;
  if (int rc = Family::ResultGate(h, &t); rc != kErrNone) return rc;
  if (id != nullptr) *id = t->report_id.load();
  return kErrNone;
}

int GetVoipGroupId(TestHandle h, int32_t* id) {
  VoipTestContext* t = nullptr;
  if (int rc = Family::ResultGate(h, &t); rc != kErrNone) return rc;
  if (id != nullptr) *id = t->group_id.load();
  return kErrNone;
}

// Uses Find rather than ResultGate, so it answers while the test runs: downstream_received is then
// -1 and the send-late fields keep the caller's values; they are filled only after the end and
// when late bins were recorded.
int GetVoipCounts(TestHandle h, VoipCounts* counts) {
  VoipTestContext* t = Family::Find(h);
  if (t == nullptr) return kErrInvalidHandle;
  if (counts == nullptr) return kErrNone;
  counts->packets_per_test = t->packets_per_test;
  counts->downstream_received = t->running.load() == 0 ? t->downstream.received : int64_t{-1};
  counts->ignored_short = t->ignored.short_datagrams.load();
  counts->ignored_other_session = t->ignored.other_session.load();
  counts->ignored_unexpected = t->ignored.unexpected.load();
  counts->ignored_wrong_page = t->ignored.wrong_page.load();
  if (t->running.load() == 0 && !t->send_late_bins.empty()) {
    int64_t n = 0;
    for (uint32_t c : t->send_late_bins) n += c;
    counts->sent_packets = n;
    counts->send_late_mean_us = n > 0 ? static_cast<double>(t->send_late_sum_us) / n : 0;
    counts->send_late_max_us = t->send_late_max_us;
    int64_t seen = 0;
    for (size_t b = 0; b < t->send_late_bins.size(); ++b) {
      seen += t->send_late_bins[b];
      // Bins are kVoipLateBinUs wide; the 99th percentile is the upper edge of the first bin whose
      // running total reaches 99% of n, compared in integers. Example: n 1000 and bins 950, 45, 5
      // reach 995 ≥ 990 at bin 1, giving 2 × kVoipLateBinUs.
      if (seen * 100 >= n * 99) {
        counts->send_late_p99_us = static_cast<int64_t>(b + 1) * kVoipLateBinUs;
        break;
      }
    }
  }
  return kErrNone;
}

}  // namespace zorvi::engine
