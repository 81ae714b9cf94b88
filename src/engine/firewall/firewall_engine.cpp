// The firewall test's API: create, ranges and settings, start, counts and results.
#include "engine/firewall/firewall_engine.h"

#include <algorithm>
#include <new>

#include "engine/engine_family.h"
#include "engine/firewall/firewall_context.h"
#include "engine/report/report_header.h"

namespace zorvi::engine {
namespace {

using Family = TestFamily<FirewallContext>;

// Clears what a previous run left: status back to initialising, error and totals zeroed, and each
// range's results, not-opened flags, counts, blocked list and report id dropped. Range settings,
// the sid and the test id are kept, so a restart probes the same ranges.
void ResetRun(FirewallContext& t) {
  t.status = kStatusInitialising;
  t.error = 0;
  t.open_total = 0;
  t.blocked_total = 0;
  t.not_opened_total = 0;
  for (auto& r : t.ranges) {
    r->allocated = false;
    r->results.clear();
    r->not_opened.clear();
    r->open_count = 0;
    r->blocked_count = 0;
    r->not_opened_count = 0;
    r->blocked_list.clear();
    r->has_blocked_list = false;
    r->report_id = 0;
  }
}

// The gate of the per-port results: only a complete test answers.
int PortGate(TestHandle h, FirewallContext** out) {
  FirewallContext* t = Family::Find(h);
  if (t == nullptr) return kErrInvalidHandle;
  // Any status below complete counts as still running and gives busy. Failed gives the stored
  // error, and any other final status, such as terminated, gives no data.
  const int32_t s = t->status.load();
  if (s < kStatusComplete) return kErrBusy;
  if (s == kStatusFailed) return t->error.load();
  if (s != kStatusComplete) return kErrNoData;
  *out = t;
  return kErrNone;
}

}  // namespace

// Clamps to 1..65535: a range 0..10 probes 1..10. One wholly above, such as 70000..70010, gives
// first 70000 > last 65535, so probe_count is 0.
int32_t FirewallRange::probe_first() const {
  return std::max(first_port, kFirewallLowestPort);
}
int32_t FirewallRange::probe_last() const {
  return std::min(last_port, kFirewallHighestPort);
}
int32_t FirewallRange::probe_count() const {
  return probe_last() >= probe_first() ? probe_last() - probe_first() + 1 : 0;
}
const int32_t* FirewallRange::PortResults(int32_t port) const {
  // Results are port-major: with 3 attempts, port probe_first + 2 starts at entry 6. results must
  // hold probe_count × attempts entries before this is used.
  return results.data() + static_cast<size_t>(port - probe_first()) * static_cast<size_t>(attempts);
}
int32_t* FirewallRange::PortResults(int32_t port) {
  return results.data() + static_cast<size_t>(port - probe_first()) * static_cast<size_t>(attempts);
}
bool FirewallRange::PortAnswered(int32_t port) const {
  const int32_t* r = PortResults(port);
  // A non-negative entry is an answer time, and -1 is no answer. With 0 attempts the span is
  // empty, so the port is never answered.
  return std::any_of(r, r + attempts, [](int32_t v) { return v >= 0; });
}
bool FirewallRange::PortNotOpened(int32_t port) const {
  // The size check makes a range with an empty not_opened list treat every port as probed. A port
  // below probe_first wraps to a huge index and fails it as well.
  const size_t at = static_cast<size_t>(port - probe_first());
  return at < not_opened.size() && not_opened[at] != 0;
}
int FirewallRange::PortState(int32_t port) const {
  // An answer wins over the not-opened flag, so any answering port is open.
  if (PortAnswered(port)) return kFirewallPortOpen;
  return PortNotOpened(port) ? kFirewallPortNotOpened : kFirewallPortBlocked;
}

namespace {

// One port's state over the ranges that hold it: open in any wins; probed without an answer
// in any is blocked; not opened only when no range probed it.
int MergePortState(int so_far, int range) {
  if (so_far == kFirewallPortOpen || range == kFirewallPortOpen) return kFirewallPortOpen;
  if (so_far == kFirewallPortBlocked || range == kFirewallPortBlocked) return kFirewallPortBlocked;
  return kFirewallPortNotOpened;
}

}  // namespace

// A server text MakeServerConfig cannot parse leaves test_server at its default but keeps the raw
// text. The sid starts as a fresh MakeReportSid text.
int CreateFirewallTest(TestHandle* out, const char* server, const char* report_server, int echo) {
  return Family::Create(out, echo, [&](FirewallContext& t) {
    if (ServerConfigPtr config = MakeServerConfig(server)) t.test_server = *config;
    t.test_server_text = server != nullptr ? server : "";
    if (report_server != nullptr) {
      t.report_server = MakeServerConfig(report_server);
      t.report_server_text = report_server;
    }
    t.sid = MakeReportSid();
    t.test_spec_id = 0;
  });
}

int AddFirewallPorts(TestHandle h, int protocol, int32_t first_port, int32_t last_port,
                     int32_t attempts) {
  // A zero time-out and check mean the defaults: 2000 ms and no check.
  return AddFirewallPortsEx(h, protocol, first_port, last_port, attempts, 0, 0);
}

int AddFirewallPortsEx(TestHandle h, int protocol, int32_t first_port, int32_t last_port,
                       int32_t attempts, int32_t timeout_ms, int32_t timeout_check) {
  FirewallContext* t = Family::Find(h);
  if (t == nullptr) return kErrInvalidHandle;
  // The worker walks the list: it may not grow under it.
  if (t->running.load() != 0) return kErrBusy;
  // Checked before anything is allocated, so a refused range leaves the list unchanged. Negative
  // attempts pass here and become 0 below.
  if (attempts > kFirewallMaxAttempts) return kErrInvalidParameter;
  std::unique_ptr<FirewallRange> r(new (std::nothrow) FirewallRange());
  if (!r) return kErrNoResource;
  // First 8080 with last 0 becomes 8080..8080, and 9000..8000 is swapped to 8000..9000. 0 with 0
  // stays 0..0, outside 1..65535, so it is never probed.
  if (last_port == 0) last_port = first_port;
  r->first_port = std::min(first_port, last_port);
  r->last_port = std::max(first_port, last_port);
  r->attempts = std::max(attempts, 0);
  // Any protocol other than UDP is stored as TCP, so a later query with protocol 5 matches no
  // range.
  r->protocol = protocol == kFirewallUdp ? kFirewallUdp : kFirewallTcp;
  r->timeout_ms = timeout_ms > 0 ? timeout_ms : kFirewallDefaultTimeoutMs;
  r->timeout_check = timeout_check != 0 ? 1 : 0;
  t->ranges.push_back(std::move(r));
  return kErrNone;
}

int SetFirewallSid(TestHandle h, const char* sid) {
  FirewallContext* t = Family::Find(h);
  if (t == nullptr) return kErrInvalidHandle;
  t->sid = sid != nullptr ? sid : MakeReportSid();
  return kErrNone;
}

int SetFirewallTestSpecId(TestHandle h, int32_t id) {
  FirewallContext* t = Family::Find(h);
  if (t == nullptr) return kErrInvalidHandle;
  t->test_spec_id = id;
  return kErrNone;
}

int SetFirewallTestId(TestHandle h, int32_t id) {
  FirewallContext* t = Family::Find(h);
  if (t == nullptr) return kErrInvalidHandle;
  // The worker may later overwrite this with the id the server gives the block reports.
  t->test_id = id;
  return kErrNone;
}

int SetFirewallProxy(TestHandle h, int32_t flag) {
  FirewallContext* t = Family::Find(h);
  if (t == nullptr) return kErrInvalidHandle;
  t->proxy = flag != 0 ? 1 : 0;
  return kErrNone;
}

int SetFirewallCheckGraceForTesting(TestHandle h, int32_t grace_ms) {
  FirewallContext* t = Family::Find(h);
  if (t == nullptr) return kErrInvalidHandle;
  // A negative grace clamps to 0, meaning no wait beyond the time-out.
  t->check_grace_ms = std::max(grace_ms, 0);
  return kErrNone;
}

int StartFirewallTest(TestHandle h, int wait) {
  // ResetRun is the per-run reset and RunFirewallWorker the worker body handed to the family's
  // start.
  return Family::Start(h, wait, ResetRun, RunFirewallWorker);
}

int GetFirewallTestStatus(TestHandle h, int32_t* status) {
  return Family::GetStatus(h, status);
}

int TerminateFirewallTest(TestHandle h) {
  return Family::Terminate(h);
}

int DestroyFirewallTest(TestHandle h) {
  return Family::Destroy(h);
}

int GetFirewallOpenCount(TestHandle h, int32_t* count) {
  FirewallContext* t = Family::Find(h);
  if (t == nullptr) return kErrInvalidHandle;
  // The totals are atomics, so they may be read mid-run. Only a failed test answers its error
  // instead, and a null count pointer still gets kErrNone.
  if (t->status.load() == kStatusFailed) return t->error.load();
  if (count != nullptr) *count = t->open_total.load();
  return kErrNone;
}

int GetFirewallBlockedCount(TestHandle h, int32_t* count) {
  FirewallContext* t = Family::Find(h);
  if (t == nullptr) return kErrInvalidHandle;
  if (t->status.load() == kStatusFailed) return t->error.load();
  if (count != nullptr) *count = t->blocked_total.load();
  return kErrNone;
}

int GetFirewallNotOpenedCount(TestHandle h, int32_t* count) {
  FirewallContext* t = Family::Find(h);
  if (t == nullptr) return kErrInvalidHandle;
  if (t->status.load() == kStatusFailed) return t->error.load();
  if (count != nullptr) *count = t->not_opened_total.load();
  return kErrNone;
}

int GetFirewallReportId(TestHandle h, int32_t index, int32_t* id) {
  FirewallContext* t = Family::Find(h);
  if (t == nullptr) return kErrInvalidHandle;
  // The index follows adding order; the report id stays 0 until the worker stores the server's id.
  if (index < 0 || static_cast<size_t>(index) >= t->ranges.size()) return kErrInvalidParameter;
  if (id != nullptr) *id = t->ranges[static_cast<size_t>(index)]->report_id.load();
  return kErrNone;
}

int GetFirewallTestId(TestHandle h, int32_t* id) {
  FirewallContext* t = Family::Find(h);
  if (t == nullptr) return kErrInvalidHandle;
  if (id != nullptr) *id = t->test_id.load();
  return kErrNone;
}

int IsFirewallPortOpen(TestHandle h, int32_t port, int protocol, int32_t* result) {
  FirewallContext* t = nullptr;
  if (int rc = PortGate(h, &t); rc != kErrNone) return rc;
  // Starts as untested. The first matching range's state is taken as it is, and later ones merge
  // into it. Since open cannot be overridden, the loop stops at the first open. Ranges without
  // allocated results are ignored.
  int answer = kFirewallPortUntested;
  for (const auto& r : t->ranges) {
    if (r->protocol != protocol || !r->allocated) continue;
    if (port < r->probe_first() || port > r->probe_last()) continue;
    const int state = r->PortState(port);
    answer = answer == kFirewallPortUntested ? state : MergePortState(answer, state);
    if (answer == kFirewallPortOpen) break;
  }
  if (result != nullptr) *result = answer;
  return kErrNone;
}

int GetFirewallPortStates(TestHandle h, int protocol, std::vector<int8_t>* states) {
  FirewallContext* t = nullptr;
  if (int rc = PortGate(h, &t); rc != kErrNone) return rc;
  if (states == nullptr) return kErrNone;
  // One slot per port 0..65535, so the index equals the port. Port 0 stays untested because
  // probing starts at 1.
  std::vector<int> merged(kFirewallHighestPort + 1, kFirewallPortUntested);
  for (const auto& r : t->ranges) {
    if (r->protocol != protocol || !r->allocated) continue;
    for (int32_t port = r->probe_first(); port <= r->probe_last(); ++port) {
      int& s = merged[static_cast<size_t>(port)];
      const int state = r->PortState(port);
      s = s == kFirewallPortUntested ? state : MergePortState(s, state);
    }
  }
  // Every state, -1 through 2, fits in int8_t.
  states->resize(merged.size());
  for (size_t port = 0; port < merged.size(); ++port) {
    (*states)[port] = static_cast<int8_t>(merged[port]);
  }
  return kErrNone;
}

}  // namespace zorvi::engine
