// The capacity test's API: create, settings, start and the getters.
#include "engine/capacity/capacity_engine.h"

#include <algorithm>
#include <atomic>
#include <optional>

#include "engine/capacity/capacity_context.h"
#include "engine/capacity/capacity_worker.h"
#include "engine/engine_family.h"
#include "engine/scale_divide.h"
#include "engine/serverconfig/server_ticket.h"
#include "platform/clock.h"

namespace zorvi::engine {
namespace {

using Family = TestFamily<CapacityTestContext>;

// The engine-wide verbose default: a test created with verbose ≥ 0 sets it, one created with a
// negative value takes it.
std::atomic<int32_t> g_verbose_default{0};

// Guards g_default_timings, so a create copying the defaults never sees a half-written value from
// SetDefaultCapacityTimingsForTesting.
Mutex g_timings_mutex;
// Empty means a new test keeps the timings its context starts with. Once set, every later create
// copies them, and tests that already exist keep their own copy.
std::optional<CapacityTimings> g_default_timings GUARDED_BY(g_timings_mutex);

// A new run starts from nothing: a limit reached or results held by an earlier run must not
// shape this one.
void ResetRun(CapacityTestContext& c) {
  // Sets the worker's progress and result fields back to their starting values so a limit reached
  // or results held by an earlier run cannot carry into this run.
  c.live.streams_run = 0;
  c.live.final_phase = 0;
  c.live.final_start = 0;
  // -1 is the "no stream measured yet" value, which GetCapacityTestBandwidth passes on as -1.
  c.live.measured_bps = -1;
  c.live.results_ready = false;
  c.status = kStatusInitialising;
  c.error = 0;
  c.bandwidth_limit_reached = false;
  c.final_stream = false;
  c.result_bps = 0;
  c.achieved_pps = 0;
  c.qos = -1;
  c.packet_records.clear();
  c.cycle_attempted.clear();
  c.cycle_achieved.clear();
  c.cycle_loss.clear();
  // Only the history is cleared under its mutex, the same one the cycle getters take, so they see
  // either the old records or none.
  MutexLock lock(&c.history_mutex);
  c.history.clear();
}

// Progress comes in three bands. While a ticket wait is in progress, the wait's own percentage
// wins. During the final stream, progress climbs from 75 to 100 over final_stream_ms. Before the
// final stream, each pre-test stream adds 10, up to 75.
int32_t Percent(CapacityTestContext& c) {
  const int waited = TicketWaitPercent(c.live.ticket_delay, c.live.ticket_wait_start);
  // A negative value means no ticket wait is in progress, so the stream-based bands apply.
  if (waited >= 0) return waited;
  const uint32_t final_ms = c.timings.final_stream_ms;
  // final_ms > 0 keeps the division below defined; with a zero duration the pre-test band is used
  // even in the final phase.
  if (c.live.final_phase.load() != 0 && final_ms > 0) {
    const uint64_t passed = platform::TimeGetTime() - c.live.final_start.load();
    // With final_stream_ms 10000 and 4000 ms passed, this gives 75 + 4000*25/10000 = 85. Past the
    // duration it stops at 100.
    return static_cast<int32_t>(std::min<uint64_t>(100, 75 + passed * 25 / final_ms));
  }
  // With 3 streams run this gives 30. With 8 streams it gives 80, capped to 75, which leaves the
  // last quarter to the final stream.
  return std::min(75, c.live.streams_run.load() * 10);
}

}  // namespace

int CreateCapacityTest(int direction, TestHandle* out, const char* server, int32_t packet_size,
                       int32_t initial_kbps, int32_t reserved1, int32_t reserved2,
                       int32_t verbose) {
  // Cleared first so that a rejected call never leaves an old handle in the caller's variable.
  if (out != nullptr) *out = nullptr;
  // Checked before Family::Create, so a bad size or a negative rate returns -15 without making a
  // test.
  if (packet_size < 0 || packet_size > kCapacityMaxPacketSize || initial_kbps < 0) {
    return kErrInvalidParameter;
  }
  return Family::Create(out, verbose, [&](CapacityTestContext& c) {
    // A server text that MakeServerConfig cannot turn into a configuration leaves the settings'
    // own server value untouched.
    if (ServerConfigPtr config = MakeServerConfig(server)) c.settings.server = *config;
    // Any direction value other than upstream, such as 7, is treated as downstream.
    c.settings.direction = direction == kCapacityUpstream ? kCapacityUpstream : kCapacityDownstream;
    c.settings.packet_size =
        packet_size == 0 ? kCapacityDefaultPacketSize : static_cast<uint32_t>(packet_size);
    c.settings.initial_kbps = static_cast<uint32_t>(initial_kbps);
    c.settings.reserved1 = reserved1;
    c.settings.reserved2 = reserved2;
    {
      MutexLock lock(&g_timings_mutex);
      if (g_default_timings) c.timings = *g_default_timings;
    }
    // The default is written before this test reads it. A test created with 2 stores 2 and makes 2
    // the default, so a later test created with -1 also gets 2.
    if (verbose >= 0) g_verbose_default = verbose;
    c.settings.verbose = verbose >= 0 ? verbose : g_verbose_default.load();
  });
}

int SetCapacityTestThresholds(TestHandle h, int32_t confirmations, int32_t loss_delay_ms,
                              int32_t significant_loss, int32_t no_loss) {
  CapacityTestContext* c = Family::Find(h);
  if (c == nullptr) return kErrInvalidHandle;
  CapacitySettings& s = c->settings;
  if (confirmations > 0) s.confirmations = confirmations;
  if (loss_delay_ms > 0) s.loss_delay_ms = loss_delay_ms;
  if (significant_loss > 0) s.significant_loss = significant_loss;
  if (no_loss > 0) s.no_loss = no_loss;
  // This runs after all four updates, so it also covers a no_loss raised above an older
  // significant_loss. For example, significant 50 with no_loss 80 leaves both at 80.
  if (s.significant_loss.load() < s.no_loss.load()) s.significant_loss = s.no_loss.load();
  return kErrNone;
}

int SetCapacityTestMaxDataRate(TestHandle h, int32_t kilobytes_per_second) {
  CapacityTestContext* c = Family::Find(h);
  if (c == nullptr) return kErrInvalidHandle;
  c->settings.max_data_rate = kilobytes_per_second;
  return kErrNone;
}

int StartCapacityTest(TestHandle h, int wait) {
  return Family::Start(h, wait, ResetRun, [](CapacityTestContext& c) { RunCapacityWorker(&c); });
}

int GetCapacityTestStatus(TestHandle h, int32_t* status) {
  return Family::GetStatus(h, status);
}

int GetCapacityTestProgress(TestHandle h, int32_t* percent) {
  return Family::GetProgress(h, percent, Percent);
}

int GetCapacityTestBandwidth(TestHandle h, int32_t* kbps) {
  CapacityTestContext* c = Family::Find(h);
  if (c == nullptr) return kErrInvalidHandle;
  // After a failure the test's error code is the answer, and *kbps is left untouched.
  if (c->status.load() == kStatusFailed) return c->error.load();
  const int64_t bps = c->live.measured_bps.load();
  // 2500000 becomes 2500. A negative value stays -1, and huge values clamp to INT32_MAX instead of
  // wrapping negative.
  if (kbps != nullptr) {
    *kbps = bps < 0 ? -1 : static_cast<int32_t>(std::min<int64_t>(bps / 1000, INT32_MAX));
  }
  return kErrNone;
}

int GetCapacityTestResults(TestHandle h, int32_t* kbps, int32_t* qos, int32_t* reserved1,
                           int32_t* reserved2) {
  CapacityTestContext* c = nullptr;
  // ResultGate applies the family's result rules and, on success, fills c.
  if (int rc = Family::ResultGate(h, &c); rc != kErrNone) return rc;
  if (kbps != nullptr) {
    *kbps = c->result_bps <= 0
                ? 0
                : static_cast<int32_t>(std::min<int64_t>(c->result_bps / 1000, INT32_MAX));
  }
  // The QoS value is passed on as stored, so it is -1 after ResetRun until the worker sets it.
  if (qos != nullptr) *qos = c->qos;
  if (reserved1 != nullptr) *reserved1 = -1;
  if (reserved2 != nullptr) *reserved2 = -1;
  return kErrNone;
}

int GetCapacityTestPacketRate(TestHandle h, int32_t* packets_per_second) {
  CapacityTestContext* c = Family::Find(h);
  if (c == nullptr) return kErrInvalidHandle;
  // The unsigned rate is clamped so a value above INT32_MAX is not read back as negative.
  if (packets_per_second != nullptr) {
    *packets_per_second =
        static_cast<int32_t>(std::min<uint32_t>(c->live.packets_per_second.load(), INT32_MAX));
  }
  return kErrNone;
}

int GetCapacityTestPacketSize(TestHandle h, int32_t* bytes) {
  CapacityTestContext* c = Family::Find(h);
  if (c == nullptr) return kErrInvalidHandle;
  if (bytes != nullptr) *bytes = static_cast<int32_t>(c->settings.packet_size);
  return kErrNone;
}

int GetCapacityTestPacketRecords(TestHandle h, int32_t* count, const PacketRecord** records) {
  CapacityTestContext* c = nullptr;
  if (int rc = Family::ResultGate(h, &c); rc != kErrNone) return rc;
  // The records held, which is the final stream's packet count unless they could not be
  // allocated: a count beyond the array would send a reader past its end.
  if (count != nullptr) *count = static_cast<int32_t>(c->packet_records.size());
  // An empty array gives a null pointer rather than the data() of an empty vector.
  if (records != nullptr) *records = c->packet_records.empty() ? nullptr : c->packet_records.data();
  return kErrNone;
}

int GetCapacityTestCycleCount(TestHandle h, int32_t* count) {
  CapacityTestContext* c = Family::Find(h);
  if (c == nullptr) return kErrInvalidHandle;
  MutexLock lock(&c->history_mutex);
  if (count != nullptr) *count = static_cast<int32_t>(c->history.size());
  return kErrNone;
}

int GetCapacityTestCycle(TestHandle h, int32_t index, int64_t* attempted_bps, int64_t* measured_bps,
                         int32_t* loss) {
  CapacityTestContext* c = Family::Find(h);
  if (c == nullptr) return kErrInvalidHandle;
  MutexLock lock(&c->history_mutex);
  // The empty check comes before the range check, so -7 (no history) stays distinct from -15. For
  // example, index 3 with 3 records gives -15.
  if (c->history.empty()) return kErrNoData;
  if (index < 0 || static_cast<size_t>(index) >= c->history.size()) return kErrInvalidParameter;
  const CycleRecord& r = c->history[static_cast<size_t>(index)];
  if (attempted_bps != nullptr) *attempted_bps = r.attempted_bps;
  if (measured_bps != nullptr) *measured_bps = r.measured_bps;
  if (loss != nullptr) *loss = r.loss;
  return kErrNone;
}

int GetCapacityTestCycles(TestHandle h, std::vector<int64_t>* attempted,
                          std::vector<int64_t>* achieved, std::vector<int32_t>* loss,
                          int32_t* count) {
  // Zeroed first so every failed call reports no cycles.
  if (count != nullptr) *count = 0;
  CapacityTestContext* c = nullptr;
  if (int rc = Family::ResultGate(h, &c); rc != kErrNone) return rc;
  // The arrays are copied, so the caller's vectors do not change when a later run resets the test.
  if (attempted != nullptr) *attempted = c->cycle_attempted;
  if (achieved != nullptr) *achieved = c->cycle_achieved;
  if (loss != nullptr) *loss = c->cycle_loss;
  if (count != nullptr) *count = static_cast<int32_t>(c->cycle_attempted.size());
  return kErrNone;
}

int TerminateCapacityTest(TestHandle h) {
  return Family::Terminate(h);
}

int DestroyCapacityTest(TestHandle h) {
  return Family::Destroy(h);
}

int SetCapacityTestTimingsForTesting(TestHandle h, const CapacityTimings& timings) {
  CapacityTestContext* c = Family::Find(h);
  if (c == nullptr) return kErrInvalidHandle;
  // Refused while running, because a running test reads its timings, for example in Percent.
  if (c->running.load() != 0) return kErrBusy;
  c->timings = timings;
  return kErrNone;
}

int SetCapacityTestSendTraceForTesting(TestHandle h, CapacitySendTrace* trace) {
  CapacityTestContext* c = Family::Find(h);
  if (c == nullptr) return kErrInvalidHandle;
  if (c->running.load() != 0) return kErrBusy;
  c->send_trace = trace;
  return kErrNone;
}

}  // namespace zorvi::engine

namespace zorvi::engine {

// Null restores the protocol's own timings for tests created afterwards; existing tests keep what
// they copied.
void SetDefaultCapacityTimingsForTesting(const CapacityTimings* timings) {
  MutexLock lock(&g_timings_mutex);
  if (timings != nullptr) {
    g_default_timings = *timings;
  } else {
    g_default_timings.reset();
  }
}

}  // namespace zorvi::engine
