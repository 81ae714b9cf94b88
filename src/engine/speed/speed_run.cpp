// The speed test's worker: configuration and ticket, RTT samples, the session estimate, the
// sessions themselves and the analysis of what they counted.
#include <algorithm>

#include "engine/engine_log.h"
#include "engine/scale_divide.h"
#include "engine/serverconfig/server_config_cache.h"
#include "engine/serverconfig/server_ticket.h"
#include "engine/speed/speed_context.h"
#include "engine/speed/speed_engine.h"
#include "platform/clock.h"

namespace zorvi::engine {

// Returns how many leading samples to use, not a copy. The last sample is dropped if it lies more
// than `duration` after the first. Then, while more than 4 remain, the last is dropped again
// whenever the one before it is also beyond the limit. With times 0, 200, 400, 800, 1100, 1200 and
// a duration of 1000, the result is 5, which still includes 1100.
int SelectSamples(const std::vector<DataTime>& samples, int32_t duration) {
  if (samples.empty()) return 0;
  int n = static_cast<int>(samples.size());
  const auto first = static_cast<uint32_t>(samples.front().time);
  LogPrintf("Selecting from %d DataTimes between %d and %d\n", n, samples.front().time,
            samples.back().time);
  const auto limit = static_cast<uint32_t>(duration);
  // The subtraction is unsigned, so a time earlier than the first wraps to a large value and
  // counts as beyond the limit.
  if (static_cast<uint32_t>(samples[n - 1].time) - first > limit) --n;
  while (n > 4 && static_cast<uint32_t>(samples[n - 2].time) - first > limit) --n;
  LogPrintf("Chosen %d DataTimes between %d and %d\n", n, samples.front().time,
            samples[n - 1].time);
  return n;
}

int32_t AchievedBandwidth(const std::vector<DataTime>& all, int32_t duration) {
  LogWrite("Calculating Achieved bandwidth from DataTimes\n");
  const int n = SelectSamples(all, duration);
  int64_t sum = 0;
  int32_t last_with_bytes = n > 0 ? all[0].time : 0;
  for (int i = 0; i < n; ++i) {
    sum += all[i].bytes;
    if (all[i].bytes != 0) last_with_bytes = all[i].time;
  }
  // The span runs from the first selected sample to the last one that carried bytes, so trailing
  // empty samples do not stretch it.
  const int64_t span = n > 0 ? static_cast<int64_t>(last_with_bytes) - all[0].time : 0;
  int32_t kbps = 0;
  if (span != 0) {
    // The divisor is never less than the duration. For example, 1,250,000 bytes over a span of 900
    // with a duration of 1000 gives (10,000,000 + 500) / 1000 = 10000 kbps.
    const int64_t divisor = std::max<int64_t>(span, duration);
    // bytes × 8 / ms, rounded; 64-bit because a fast transfer moves more than 4 GB.
    kbps = static_cast<int32_t>(std::min<int64_t>((sum * 8 + divisor / 2) / divisor, 0x7FFFFFFF));
  }
  // A zero result covers both no span at all and a rate that rounds to 0.
  if (kbps != 0) {
    LogPrintf("Achieved bandwidth is %dKbps\n", kbps);
  } else {
    LogWrite("Failed to calculate bandwidth\n");
  }
  return kbps;
}

namespace {

// Whatever follows the first ':' is cut off. With no ':', find returns npos and the whole host is
// kept.
std::string HostOf(const ServerConfig& s) {
  return s.host.substr(0, s.host.find(':'));
}

// Each counter's index becomes the sample's time. Counters that stayed at zero are left out, so
// pauses show up as gaps in time.
void BuildSamples(SpeedTestContext& t) {
  t.samples.clear();
  for (int32_t i = 0; i < t.counter_count; ++i) {
    const uint32_t b = t.counters[i].load(std::memory_order_relaxed);
    if (b != 0) t.samples.push_back({i, static_cast<int32_t>(b)});
  }
}

// Both the pre-test and the main run call this before RunSessions, so each set of sessions counts
// into fresh counters and totals. A negative duration gives 0 counters.
void ClearCounting(SpeedTestContext& t) {
  t.counter_count = std::max(0, t.duration.load());
  t.counters = std::make_unique<std::atomic<uint32_t>[]>(static_cast<size_t>(t.counter_count));
  t.total_bytes = 0;
  t.interval_bytes = 0;
  t.data_clock.Reset();
  t.time_base.Reset();
  t.stop = 0;
  t.session_error = 0;
}

// Runs n sessions: 1..n-1 on threads of their own, 0 on this thread, then waits for all.
void RunSessions(SpeedTestContext& t, int n) {
  // All session records exist before any thread starts, and they are held by unique_ptr, so the
  // pointer each thread captures stays valid while the vector is filled.
  t.session_records.clear();
  for (int i = 0; i < n; ++i) {
    auto s = std::make_unique<SpeedSession>();
    s->test = &t;
    s->index = i;
    t.session_records.push_back(std::move(s));
  }
  for (int i = 1; i < n; ++i) {
    SpeedSession* s = t.session_records[static_cast<size_t>(i)].get();
    if (!StartTestThread(
            &s->thread, &s->running, [s] { RunSpeedSession(*s); }, false)) {
      int32_t none = 0;
      // The exchange succeeds only while session_error is still 0, so the first error recorded is
      // the one kept.
      t.session_error.compare_exchange_strong(none, kErrThreadStart);
    }
  }
  // Session 0 is marked running like the threaded ones, so the wait loop below treats every
  // session the same way.
  SetRunning(&t.session_records[0]->running);
  RunSpeedSession(*t.session_records[0]);
  ClearRunning(&t.session_records[0]->running);
  for (auto& s : t.session_records) {
    WaitWhileRunning(&s->running);
    s->thread.Join();
  }
}

void SumSessionStatistics(SpeedTestContext& t) {
  std::vector<const TcpStatistics*> all;
  for (const auto& s : t.session_records) all.push_back(&s->stats);
  t.stats = SumStatistics(all);
}

int32_t LineSpeedOfSelection(SpeedTestContext& t, int n) {
  return EstimateLineSpeed(t.samples.data(), n, t.achieved_kbps);
}

void TakeRtt(SpeedTestContext& t, int count, RttRecord* record) {
  // HTTP is used when transport is 2, or when HTTP was already used. Falling back from the upload
  // port to the server port is allowed only when transport is 1.
  const bool http = t.transport == 2 || t.http_used.load() != 0;
  const int port = http ? t.server.port : t.upload_port;
  const std::string host = HostOf(t.server);
  LogPrintf("\nPerforming %d RTT tests to %s (Port %d)\n", count, host.c_str(), port);
  RunRttTest(host, port, t.server.port, t.transport == 1, count, record, &t.terminate);
  LogRttSummary("\nRTT", *record);
  LogWrite("\n");
  // The context keeps the highest route speed from the before and after RTT runs.
  if (record->route_speed_kbps > t.route_speed_kbps) t.route_speed_kbps = record->route_speed_kbps;
}

void EstimateSessions(SpeedTestContext& t) {
  LogWrite("\nPerforming pre-test to estimate sockets required\n");
  ClearCounting(t);
  RunSessions(t, 1);
  BuildSamples(t);
  // This pre-test uses a single session. If it achieves no bandwidth, the estimate stays at 1
  // session.
  const int32_t b = AchievedBandwidth(t.samples, t.duration.load());
  const int n = SelectSamples(t.samples, t.duration.load());
  const int32_t l = EstimateLineSpeed(t.samples.data(), n, b);
  int32_t sessions = 1;
  if (b > 0) sessions = EstimatedSessions(b, l);
  // The samples are cleared so that the main run's analysis never sees pre-test data.
  t.samples.clear();
  t.sessions = sessions;
  LogPrintf("\nPre-test estimates %d %s required\n", sessions,
            sessions == 1 ? "socket" : "sockets");
}

// After a set of sessions: a session's error, else a termination, ends the run; only now, with
// every session stopped, does the status say so.
bool EndedEarly(SpeedTestContext& t) {
  // A session error is checked before a termination, so a run that both failed and was stopped is
  // reported as failed.
  if (const int32_t error = t.session_error.load(); error != 0) {
    FinishTestFailed(&t, error);
    return true;
  }
  if (t.terminate_requested()) {
    FinishTestTerminated(&t);
    return true;
  }
  return false;
}

void TestRun(SpeedTestContext& t) {
  if (t.rtt_before > 0) {
    TakeRtt(t, t.rtt_before, &t.rtt_before_record);
  }
  // A session count of 0 means none was configured, so one is estimated first.
  if (t.sessions == 0 && !t.terminate_requested()) {
    EstimateSessions(t);
    if (EndedEarly(t)) return;
  }
  // Even with no estimate, at least one session runs.
  const int n = std::max(1, t.sessions);
  t.sessions_used = n;
  LogPrintf("Starting TCP speed test using %d sessions\n", n);
  ClearCounting(t);
  RunSessions(t, n);
  if (EndedEarly(t)) return;
  BuildSamples(t);
  const int32_t duration = t.duration.load();
  t.achieved_kbps = AchievedBandwidth(t.samples, duration);
  LogWrite("Calculating QoS from DataTimes\n");
  int selected = SelectSamples(t.samples, duration);
  t.qos = CalculateQos(t.samples.data(), selected, duration, 5);
  SumSessionStatistics(t);
  t.current_kbps = t.achieved_kbps;

  const int64_t total = t.total_bytes.load();
  LogPrintf("Total data = %lld bytes in %d seconds\n", static_cast<long long>(total),
            t.data_clock.Elapsed() / 1000);
  // Bytes per session are logged only when there are several sessions and something was counted,
  // so the percentage never divides by zero.
  if (n > 1 && total != 0) {
    for (const auto& s : t.session_records) {
      LogPrintf("Session %2d: %lld Bytes [%0.1f%%]\n", s->index + 1,
                static_cast<long long>(s->bytes),
                static_cast<double>(s->bytes) * 100.0 / static_cast<double>(total));
    }
  }

  selected = SelectSamples(t.samples, duration);
  // Truncating to the selection makes the pause and line-speed figures below see only the chosen
  // samples.
  t.samples.resize(static_cast<size_t>(selected));
  t.max_pause = GetMaxPause(t.samples.data(), selected);
  t.average_pause = GetAveragePause(t.samples.data(), selected);
  LogPrintf("Max pause is %dms\n", t.max_pause);
  t.line_speed_kbps = LineSpeedOfSelection(t, selected);
  AnalyseSpeed(t.samples.data(), selected, t.achieved_kbps,
               t.direction == kSpeedUpload ? "Upload" : "Download");

  if (t.rtt_after > 0) {
    TakeRtt(t, t.rtt_after, &t.rtt_after_record);
    // The two records are merged only when both are present, that is, when RTT was also taken
    // before the run.
    if (t.rtt_before_record.present && t.rtt_after_record.present) {
      t.rtt_merged = MergeRttRecords(t.rtt_before_record, t.rtt_after_record);
    }
  }
  t.results_present = true;
  FinishTestComplete(&t);
  // The sessions are dropped only after SumSessionStatistics has copied their statistics into the
  // context.
  t.session_records.clear();
}

}  // namespace

// Fetches the server configuration, then waits for a ticket unless one is already held, copies the
// server's ports and limit, fills in defaults, and runs the test. Each failure ends with a final
// status.
void RunSpeedWorker(SpeedTestContext& t) {
  LogPrintf("\nGetting Configuration of server '%s'\n", t.server.host.c_str());
  t.status = kStatusConnecting;
  if (!GetServerConfig(&t.server)) {
    LogPrintf("\nFailed to get configuration of server '%s'\n", t.server.host.c_str());
    FinishTestFailed(&t, kErrServerUnreachable);
    return;
  }
  t.status = kStatusWaitingForServer;
  if (!IsTicketHeld() &&
      !WaitForServerTicket(t.server, &t.ticket_delay, &t.ticket_wait_start, &t.terminate)) {
    LogPrintf("\nServer '%s' busy\n", t.server.host.c_str());
    FinishTestFailed(&t, kErrServerBusy);
    return;
  }
  t.acm_version = t.server.acm_version;
  t.download_port = t.server.download_port;
  t.upload_port = t.server.upload_port;
  t.data_limit = t.server.transfer_limit;
  if (t.duration.load() == 0) t.duration = kSpeedDefaultDurationMs;
  // A multi_session of 0 forces one session, which also skips the pre-test estimate.
  if (t.multi_session == 0) t.sessions = 1;
  t.status = kStatusTesting;
  if (!t.terminate_requested()) {
    TestRun(t);
  } else {
    FinishTestTerminated(&t);
  }
  // Any path that returns without a final status, for example an early return from TestRun, is
  // closed here as terminated.
  if (!IsFinalStatus(t.status.load())) FinishTestTerminated(&t);
}

}  // namespace zorvi::engine
