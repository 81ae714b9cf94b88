// The speed test's API: create, settings, start and the result getters.
#include "engine/speed/speed_engine.h"

#include "engine/engine_family.h"
#include "engine/engine_log.h"
#include "engine/scale_divide.h"
#include "engine/serverconfig/server_ticket.h"
#include "engine/speed/speed_context.h"
#include "engine/tcp_figures.h"
#include "platform/clock.h"

namespace zorvi::engine {
namespace {

using Family = TestFamily<SpeedTestContext>;

// Picks the merged record first, then the before record, then the after record. It returns null
// when none is present, which GetSpeedRtt reports as kErrNoData.
const RttRecord* ChosenRtt(const SpeedTestContext& t) {
  if (t.rtt_merged.present) return &t.rtt_merged;
  if (t.rtt_before_record.present) return &t.rtt_before_record;
  if (t.rtt_after_record.present) return &t.rtt_after_record;
  return nullptr;
}

// Family::Start is given this as its reset. Results go back to their none values (-1 for line
// speed, route speed, pauses and QoS; 0 for the achieved rate), so no getter shows a previous
// run's figures. Settings made through the Set calls are left as they are.
void ResetRun(SpeedTestContext& t) {
  t.results_present = false;
  // A limit reached in an earlier run shortened the duration; a new run starts afresh.
  t.duration = t.configured_duration;
  t.status = kStatusInitialising;
  t.samples.clear();
  // The counters and their count are cleared together, so the count never describes a freed array.
  t.counters.reset();
  t.counter_count = 0;
  t.rtt_before_record = RttRecord{};
  t.rtt_after_record = RttRecord{};
  t.rtt_merged = RttRecord{};
  t.stats = TcpStatistics{};
  t.achieved_kbps = 0;
  t.line_speed_kbps = -1;
  t.route_speed_kbps = -1;
  t.max_pause = t.average_pause = -1;
  t.qos = -1;
  // Both clocks restart, so the progress and the shared per-ms time base count from this run's
  // first data.
  t.data_clock.Reset();
  t.time_base.Reset();
  t.session_error = 0;
  t.http_used = 0;  // a run in HTTP mode does not make the next one use it
  t.current_kbps = -1;
  t.total_bytes = 0;
  t.stop = 0;
  t.error = 0;
}

}  // namespace

int CreateSpeedTest(int direction, TestHandle* out, const char* server, int32_t duration_ms,
                    int echo) {
  // The lambda fills the new context; when MakeServerConfig yields nothing, the server keeps its
  // default.
  return Family::Create(out, echo, [&](SpeedTestContext& t) {
    if (ServerConfigPtr config = MakeServerConfig(server)) t.server = *config;
    // Any value other than kSpeedUpload means download.
    t.direction = direction == kSpeedUpload ? kSpeedUpload : kSpeedDownload;
    // A non-positive duration becomes kSpeedDefaultDurationMs. The configured value is what
    // ResetRun restores at each start.
    t.configured_duration = duration_ms > 0 ? duration_ms : kSpeedDefaultDurationMs;
    t.duration = t.configured_duration;
  });
}

int SetSpeedBufferSizes(TestHandle h, int32_t receive_size, int32_t send_size) {
  SpeedTestContext* t = Family::Find(h);
  if (t == nullptr) return kErrInvalidHandle;
  // These setters check only the handle and store the values as given.
  t->receive_size = receive_size;
  t->send_size = send_size;
  return kErrNone;
}

int SetSpeedTransport(TestHandle h, int32_t mode) {
  SpeedTestContext* t = Family::Find(h);
  if (t == nullptr) return kErrInvalidHandle;
  // Only modes 0 to 2 are accepted; a rejected mode leaves the previous one in place.
  if (mode < 0 || mode > 2) return kErrInvalidParameter;
  t->transport = mode;
  return kErrNone;
}

int SetSpeedRttTests(TestHandle h, int32_t before, int32_t after) {
  SpeedTestContext* t = Family::Find(h);
  if (t == nullptr) return kErrInvalidHandle;
  t->rtt_before = before;
  t->rtt_after = after;
  return kErrNone;
}

int SetSpeedSessions(TestHandle h, int32_t multi_session, int32_t sessions) {
  SpeedTestContext* t = Family::Find(h);
  if (t == nullptr) return kErrInvalidHandle;
  t->multi_session = multi_session;
  t->sessions = sessions;
  return kErrNone;
}

int StartSpeedTest(TestHandle h, int wait) {
  return Family::Start(h, wait, ResetRun, RunSpeedWorker);
}

int GetSpeedTestStatus(TestHandle h, int32_t* status) {
  return Family::GetStatus(h, status);
}

int GetSpeedTestProgress(TestHandle h, int32_t* percent) {
  // During a ticket wait, its own non-negative percent is the answer. Otherwise the answer is the
  // data time elapsed as a share of the current duration: 2000 ms of 8000 gives 25, and a duration
  // shortened by a session raises the figure.
  return Family::GetProgress(h, percent, [](SpeedTestContext& t) {
    const int waited = TicketWaitPercent(t.ticket_delay, t.ticket_wait_start);
    if (waited >= 0) return waited;
    const int32_t duration = t.duration.load();
    return ScaleDivide(static_cast<uint32_t>(t.data_clock.Elapsed()), 100,
                       static_cast<uint32_t>(duration));
  });
}

int WatchSpeedTestProgress(TestHandle h, int32_t* ms) {
  SpeedTestContext* t = Family::Find(h);
  if (t == nullptr) return kErrInvalidHandle;
  // A failed test answers with its error instead of a wait.
  if (t->status.load() == kStatusFailed) return t->error.load();
  int32_t wait = -1;
  // A ticket wait moves with time alone. Nothing will wake the reader for it, so the wait is the
  // number of ms until its next percent.
  if (const int32_t delay = t->ticket_delay.load(); delay != 0) {
    const uint32_t start = t->ticket_wait_start.load();
    wait = MsToNextPercent(platform::TimeGetTime() - start, static_cast<uint32_t>(delay));
  } else if (t->data_clock.started()) {
    const int32_t elapsed = t->data_clock.Elapsed();
    const int32_t to_step =
        MsToNextPercent(static_cast<uint32_t>(elapsed), static_cast<uint32_t>(t->duration.load()));
    // The data clock is asked to wake the notifier at the next step, and a true answer gives 0,
    // meaning the step is reached already. Otherwise -1 is returned because the wake will come. No
    // step left, or no data yet, also leaves -1.
    if (to_step > 0) wait = t->data_clock.WakeAt(elapsed + to_step) ? 0 : -1;
  }
  if (ms != nullptr) *ms = wait;
  return kErrNone;
}

int TerminateSpeedTest(TestHandle h) {
  return Family::Terminate(h);
}
int DestroySpeedTest(TestHandle h) {
  return Family::Destroy(h);
}

int GetSpeedCurrentKbps(TestHandle h, int32_t* kbps) {
  SpeedTestContext* t = Family::Find(h);
  if (t == nullptr) return kErrInvalidHandle;
  // There is no result gate here, so this answers while the test runs, in any status except
  // failed.
  if (t->status.load() == kStatusFailed) return t->error.load();
  if (kbps != nullptr) *kbps = t->current_kbps.load();
  return kErrNone;
}

int GetSpeedBandwidth(TestHandle h, int32_t* kbps, int32_t* qos) {
  SpeedTestContext* t = nullptr;
  // ResultGate's code is returned whenever results are not available, and each getter skips null
  // out-parameters.
  if (int rc = Family::ResultGate(h, &t); rc != kErrNone) return rc;
  if (kbps != nullptr) *kbps = t->achieved_kbps;
  if (qos != nullptr) *qos = t->qos;
  return kErrNone;
}

int GetSpeedPauses(TestHandle h, int32_t* line_speed_kbps, int32_t* max_pause,
                   int32_t* average_pause) {
  SpeedTestContext* t = nullptr;
  if (int rc = Family::ResultGate(h, &t); rc != kErrNone) return rc;
  if (line_speed_kbps != nullptr) *line_speed_kbps = t->line_speed_kbps;
  if (max_pause != nullptr) *max_pause = t->max_pause;
  if (average_pause != nullptr) *average_pause = t->average_pause;
  return kErrNone;
}

int GetSpeedRouteSpeed(TestHandle h, int32_t* kbps) {
  SpeedTestContext* t = nullptr;
  if (int rc = Family::ResultGate(h, &t); rc != kErrNone) return rc;
  if (kbps != nullptr) *kbps = t->route_speed_kbps;
  return kErrNone;
}

int GetSpeedConcurrency(TestHandle h, int32_t* tenths) {
  SpeedTestContext* t = nullptr;
  if (int rc = Family::ResultGate(h, &t); rc != kErrNone) return rc;
  if (tenths != nullptr) *tenths = TcpConcurrency(t->route_speed_kbps, t->line_speed_kbps);
  return kErrNone;
}

int GetSpeedForcedIdle(TestHandle h, int32_t* tenths_of_percent) {
  SpeedTestContext* t = nullptr;
  if (int rc = Family::ResultGate(h, &t); rc != kErrNone) return rc;
  if (tenths_of_percent != nullptr) {
    *tenths_of_percent = TcpForcedIdle(t->route_speed_kbps, t->line_speed_kbps);
  }
  return kErrNone;
}

int GetSpeedDataTimes(TestHandle h, std::vector<DataTime>* samples) {
  SpeedTestContext* t = nullptr;
  if (int rc = Family::ResultGate(h, &t); rc != kErrNone) return rc;
  // The selection is recomputed with the duration as it stands now, so the caller gets the leading
  // samples it keeps, and SelectSamples logs its lines again.
  const int n = SelectSamples(t->samples, t->duration.load());
  if (samples != nullptr) samples->assign(t->samples.begin(), t->samples.begin() + n);
  return kErrNone;
}

int GetSpeedRtt(TestHandle h, int32_t* min, int32_t* average, int32_t* max,
                std::vector<int32_t>* samples) {
  SpeedTestContext* t = nullptr;
  if (int rc = Family::ResultGate(h, &t); rc != kErrNone) return rc;
  const RttRecord* r = ChosenRtt(*t);
  if (r == nullptr) return kErrNoData;
  if (min != nullptr) *min = r->min;
  if (average != nullptr) *average = r->average;
  if (max != nullptr) *max = r->max;
  if (samples != nullptr) *samples = r->samples;
  return kErrNone;
}

int GetSpeedSessionCount(TestHandle h, int32_t* sessions) {
  SpeedTestContext* t = nullptr;
  if (int rc = Family::ResultGate(h, &t); rc != kErrNone) return rc;
  if (sessions != nullptr) *sessions = t->sessions_used;
  return kErrNone;
}

int GetSpeedHttpUsed(TestHandle h, int32_t* used) {
  SpeedTestContext* t = nullptr;
  if (int rc = Family::ResultGate(h, &t); rc != kErrNone) return rc;
  if (used != nullptr) *used = t->http_used.load();
  return kErrNone;
}

int GetSpeedTcpMtu(TestHandle h, int32_t* mtu) {
  SpeedTestContext* t = nullptr;
  if (int rc = Family::ResultGate(h, &t); rc != kErrNone) return rc;
  if (mtu != nullptr) *mtu = t->stats.mtu;
  return kErrNone;
}

int GetSpeedTcpCounter(TestHandle h, std::string_view name, int64_t* value) {
  SpeedTestContext* t = nullptr;
  if (int rc = Family::ResultGate(h, &t); rc != kErrNone) return rc;
  int64_t v = 0;
  // An unknown name returns kErrInvalidParameter and leaves *value untouched.
  if (!GetStatisticsCounter(t->stats, name, &v)) return kErrInvalidParameter;
  if (value != nullptr) *value = v;
  return kErrNone;
}

namespace {

int SeriesOut(const TcpSeries& s, int32_t* length, std::vector<int32_t>* ms,
              std::vector<int32_t>* bytes) {
  // The length reports the series' capacity field, not the sizes of the copied vectors.
  if (length != nullptr) *length = s.capacity;
  if (ms != nullptr) *ms = s.ms;
  if (bytes != nullptr) *bytes = s.bytes;
  return kErrNone;
}

}  // namespace

int GetSpeedTcpSeries(TestHandle h, int32_t* length, std::vector<int32_t>* ms,
                      std::vector<int32_t>* bytes) {
  SpeedTestContext* t = nullptr;
  if (int rc = Family::ResultGate(h, &t); rc != kErrNone) return rc;
  // This getter reads the transmit series; GetSpeedUploadTcpSeries reads the receive series.
  return SeriesOut(t->stats.tx_series, length, ms, bytes);
}

int GetSpeedUploadTcpSeries(TestHandle h, int32_t* length, std::vector<int32_t>* ms,
                            std::vector<int32_t>* bytes) {
  SpeedTestContext* t = nullptr;
  if (int rc = Family::ResultGate(h, &t); rc != kErrNone) return rc;
  return SeriesOut(t->stats.rx_series, length, ms, bytes);
}

int32_t EstimatedSessions(int32_t achieved_kbps, int32_t line_speed_kbps) {
  if (achieved_kbps <= 0) return 1;
  int64_t n = (static_cast<int64_t>(line_speed_kbps) + achieved_kbps) / achieved_kbps;
  n += n / 3;
  if (n <= 0) n = 1;
  return static_cast<int32_t>(n > 64 ? 64 : n);
}

}  // namespace zorvi::engine
