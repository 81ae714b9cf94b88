// The route test's API: create, settings, start and the getters.
#include "engine/route/route_engine.h"

#include <cstring>

#include "engine/address.h"
#include "engine/engine_family.h"
#include "engine/route/route_context.h"

namespace zorvi::engine {
namespace {

using Family = TestFamily<RouteTestContext>;

// Family::Start runs this before the worker, so each start begins from an empty trace with the
// current pings per hop and test id and no report id.
void ResetRun(RouteTestContext& t) {
  t.progress = 0;
  t.error = 0;
  t.error_sub_code = 0;
  MutexLock lock(&t.lock);
  t.trace = RouteTrace{};
  t.trace.pings_per_hop = t.settings.pings_per_hop;
  t.report_id = -1;
  t.answered_test_id = t.settings.test_id;
}

// The common gate of the hop getters: -3 bad handle, the test's error after a failure, -15 for
// a hop index outside the hop count. Answers while the trace runs.
template <class Read>
int ReadHop(TestHandle h, int32_t index, Read&& read) {
  RouteTestContext* t = Family::Find(h);
  if (t == nullptr) return kErrInvalidHandle;
  // A failed test answers its own error before any index is checked.
  if (t->status.load() == kStatusFailed) return t->error.load();
  MutexLock lock(&t->lock);
  // The index has to be below both the counted hops and the records that exist, since either can
  // be the smaller while a trace runs.
  if (index < 0 || index >= t->trace.hop_count ||
      static_cast<size_t>(index) >= t->trace.hops.size()) {
    return kErrInvalidParameter;
  }
  return read(t->trace.hops[static_cast<size_t>(index)], t->trace);
}

// The member pointer lets one function serve avg, min, max and loss.
int HopNumber(TestHandle h, int32_t index, int32_t* out, int32_t RouteHop::*field) {
  return ReadHop(h, index, [&](const RouteHop& hop, const RouteTrace&) {
    // A null out-pointer still returns success, with nothing written.
    if (out != nullptr) *out = hop.*field;
    return kErrNone;
  });
}

int HopText(TestHandle h, int32_t index, std::string* out, std::string RouteHop::*field) {
  return ReadHop(h, index, [&](const RouteHop& hop, const RouteTrace&) {
    if (out != nullptr) *out = hop.*field;
    return kErrNone;
  });
}

}  // namespace

int CreateRouteTest(TestHandle* out, const char* sid, const char* target, const char* report_server,
                    int32_t pings_per_hop, int32_t ping_timeout_ms, int32_t node_timeout_ms,
                    int32_t null_hops, int echo) {
  return Family::Create(out, echo, [&](RouteTestContext& t) -> int {
    RouteSettings& s = t.settings;
    // Zero or negative counts fall back to their defaults; for the ping time-out only 0 does,
    // because a negative one is refused below.
    s.pings_per_hop = pings_per_hop > 0 ? pings_per_hop : kRouteDefaultPingsPerHop;
    s.ping_timeout_ms = ping_timeout_ms == 0 ? kRouteDefaultPingTimeoutMs : ping_timeout_ms;
    s.node_timeout_ms = node_timeout_ms > 0 ? node_timeout_ms : kRouteDefaultNodeTimeoutMs;
    s.null_hops = null_hops > 0 ? null_hops : kRouteDefaultNullHops;
    // Bounded, so that no caller can start thousands of probe workers or wait for hours.
    if (s.pings_per_hop > kRouteMaxPingsPerHop || ping_timeout_ms < 0 ||
        ping_timeout_ms > kRouteMaxPingTimeoutMs || s.node_timeout_ms > kRouteMaxNodeTimeoutMs ||
        s.null_hops > kRouteMaxNullHops) {
      return kErrInvalidParameter;
    }
    s.target = target != nullptr ? target : "";
    if (sid != nullptr) s.sid = sid;
    if (report_server != nullptr && *report_server != '\0') {
      // A server text that MakeServerConfig turns down leaves the test without a report server,
      // and Create still succeeds.
      if (ServerConfigPtr config = MakeServerConfig(report_server)) s.report_server = *config;
    }
    // The trace is written under the lock because the getters read it under the same lock.
    MutexLock lock(&t.lock);
    t.trace.pings_per_hop = s.pings_per_hop;
    if (echo > 0) t.trace.flags |= kTraceLogEcho;
    return kErrNone;
  });
}

int SetRouteFromServer(TestHandle h, const char* server) {
  RouteTestContext* t = Family::Find(h);
  if (t == nullptr) return kErrInvalidHandle;
  // A null server clears the setting, so the next start traces from here.
  t->settings.from_server = server != nullptr ? server : "";
  return kErrNone;
}

int SetRouteProxy(TestHandle h, int32_t proxy) {
  RouteTestContext* t = Family::Find(h);
  if (t == nullptr) return kErrInvalidHandle;
  t->settings.proxy = proxy;
  return kErrNone;
}

int SetRouteTestId(TestHandle h, int32_t test_id) {
  RouteTestContext* t = Family::Find(h);
  if (t == nullptr) return kErrInvalidHandle;
  t->settings.test_id = test_id;
  MutexLock lock(&t->lock);
  // Also stored as the answered id, so GetRouteTestId gives it back before any report has been
  // posted.
  t->answered_test_id = test_id;
  return kErrNone;
}

int SetRouteTestSpecId(TestHandle h, int32_t test_spec_id) {
  RouteTestContext* t = Family::Find(h);
  if (t == nullptr) return kErrInvalidHandle;
  t->settings.test_spec_id = test_spec_id;
  return kErrNone;
}

int StartRouteTest(TestHandle h, int wait) {
  return Family::Start(h, wait, ResetRun, RunRouteWorker);
}

int GetRouteTestStatus(TestHandle h, int32_t* status) {
  return Family::GetStatus(h, status);
}

int GetRouteTestProgress(TestHandle h, int32_t* percent) {
  return Family::GetProgress(h, percent, [](RouteTestContext& t) { return t.progress.load(); });
}

int GetRouteTestError(TestHandle h) {
  RouteTestContext* t = Family::Find(h);
  if (t == nullptr) return kErrInvalidHandle;
  const int32_t status = t->status.load();
  // While the test runs its error is not final, so the caller gets busy.
  if (IsRunningStatus(status)) return kErrBusy;
  if (status == kStatusFailed) return t->error.load();
  return kErrNoData;
}

int TerminateRouteTest(TestHandle h) {
  return Family::Terminate(h);
}

int DestroyRouteTest(TestHandle h) {
  return Family::Destroy(h);
}

int GetRouteHopCount(TestHandle h, int32_t* hops) {
  RouteTestContext* t = Family::Find(h);
  if (t == nullptr) return kErrInvalidHandle;
  if (t->status.load() == kStatusFailed) return t->error.load();
  MutexLock lock(&t->lock);
  // Read under the lock, so a running trace gives its count so far.
  if (hops != nullptr) *hops = t->trace.hop_count;
  return kErrNone;
}

int GetRoutePingsPerHop(TestHandle h, int32_t* pings) {
  RouteTestContext* t = Family::Find(h);
  if (t == nullptr) return kErrInvalidHandle;
  // Read without the lock: only the owner thread writes the settings, before a start.
  if (pings != nullptr) *pings = t->settings.pings_per_hop;
  return kErrNone;
}

int GetRouteReportId(TestHandle h, int32_t* report_id) {
  RouteTestContext* t = nullptr;
  // ResultGate decides whether results may be read now and gives back the context.
  if (int rc = Family::ResultGate(h, &t); rc != kErrNone) return rc;
  MutexLock lock(&t->lock);
  if (report_id != nullptr) *report_id = t->report_id;
  return kErrNone;
}

int GetRouteTestId(TestHandle h, int32_t* test_id) {
  RouteTestContext* t = nullptr;
  if (int rc = Family::ResultGate(h, &t); rc != kErrNone) return rc;
  MutexLock lock(&t->lock);
  if (test_id != nullptr) *test_id = t->answered_test_id;
  return kErrNone;
}

int GetRouteHopAvg(TestHandle h, int32_t hop, int32_t* ms) {
  return HopNumber(h, hop, ms, &RouteHop::avg);
}
int GetRouteHopMin(TestHandle h, int32_t hop, int32_t* ms) {
  return HopNumber(h, hop, ms, &RouteHop::min);
}
int GetRouteHopMax(TestHandle h, int32_t hop, int32_t* ms) {
  return HopNumber(h, hop, ms, &RouteHop::max);
}
int GetRouteHopLoss(TestHandle h, int32_t hop, int32_t* loss) {
  return HopNumber(h, hop, loss, &RouteHop::loss);
}

int GetRouteHopNull(TestHandle h, int32_t hop, int32_t* null_flag) {
  return ReadHop(h, hop, [&](const RouteHop& r, const RouteTrace&) {
    // The null flag is the hop's finished flag, whether or not the hop answered.
    if (null_flag != nullptr) *null_flag = r.finished() ? 1 : 0;
    return kErrNone;
  });
}

int GetRouteHopName(TestHandle h, int32_t hop, std::string* name) {
  return HopText(h, hop, name, &RouteHop::name);
}
int GetRouteHopNwho(TestHandle h, int32_t hop, std::string* nwho) {
  return HopText(h, hop, nwho, &RouteHop::nwho);
}
int GetRouteHopGeo(TestHandle h, int32_t hop, std::string* geo) {
  return HopText(h, hop, geo, &RouteHop::geo);
}

int GetRouteProbeRtt(TestHandle h, int32_t hop, int32_t probe, int32_t* ms) {
  return ReadHop(h, hop, [&](const RouteHop& r, const RouteTrace& trace) {
    // The probe index is checked against pings per hop, not the probes recorded, so a probe not
    // yet made reads as -1 and not as an error.
    if (probe < 0 || probe >= trace.pings_per_hop) return kErrInvalidParameter;
    int32_t rtt = -1;
    if (static_cast<size_t>(probe) < r.probes.size()) {
      const RouteProbe& p = r.probes[static_cast<size_t>(probe)];
      // A probe sent at 1200 ms and answered at 1250 ms gives 50.
      if (p.replied()) rtt = static_cast<int32_t>(p.receive_time - p.send_time);
    }
    if (ms != nullptr) *ms = rtt;
    return kErrNone;
  });
}

int GetRouteHopAddress(TestHandle h, int32_t hop, int32_t probe, char* buffer, int32_t* length) {
  return ReadHop(h, hop, [&](const RouteHop& r, const RouteTrace& trace) {
    if (buffer == nullptr || length == nullptr || *length <= 0) return kErrInvalidParameter;
    // The buffer is cleared first, so address 0 leaves an empty string and *length as it was.
    std::memset(buffer, 0, static_cast<size_t>(*length));
    uint32_t address = 0;
    // A server hop has a single address for every probe; a local hop takes the reply address of
    // the chosen probe.
    if (r.from_server) {
      address = r.address;
    } else if (probe >= 0 && probe < trace.pings_per_hop &&
               static_cast<size_t>(probe) < r.probes.size()) {
      address = r.probes[static_cast<size_t>(probe)].reply_address;
    } else {
      return kErrInvalidParameter;
    }
    if (address == 0) return kErrNone;
    const std::string text = IpToText(address);
    if (text.size() + 1 > static_cast<size_t>(*length)) return kErrInvalidParameter;
    std::memcpy(buffer, text.c_str(), text.size() + 1);  // with its terminating NUL
    *length = static_cast<int32_t>(text.size() + 1);
    return kErrNone;
  });
}

}  // namespace zorvi::engine
