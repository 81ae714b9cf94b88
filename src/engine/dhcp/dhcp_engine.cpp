/*
 * Implements the DHCP test's handle API on top of the shared TestFamily for DhcpTestContext. Calls
 * reach their context through Family::Find or through the family's own helpers. CreateDhcpTest
 * parses the option text into the new context's settings, and the setters write settings, or the
 * results' group id, without checking the status. StartDhcpTest hands ResetRun and the worker to
 * the family. The result getters read through ResultGate, which refuses them while the status
 * counts as running.
 */
#include "engine/dhcp/dhcp_engine.h"

#include "engine/dhcp/dhcp_context.h"
#include "engine/dhcp/dhcp_wire.h"
#include "engine/engine_family.h"
#include "engine/report/report_header.h"
#include "platform/clock.h"

namespace zorvi::engine {
namespace {

using Family = TestFamily<DhcpTestContext>;

// A null or empty sid falls back to MakeReportSid(); CreateDhcpTest and SetDhcpSid both go through
// this.
std::string SidOrDefault(const char* sid) {
  return sid != nullptr && *sid != '\0' ? std::string(sid) : MakeReportSid();
}

// Results may be read in a final status only; unlike the common gate, a failed test still
// answers them (its requested options, no offer, the error report's id).
int ResultGate(TestHandle h, DhcpTestContext** context) {
  DhcpTestContext* c = Family::Find(h);
  if (c == nullptr) return kErrInvalidHandle;
  // A test that was created but not yet started is refused here as well: the API test expects
  // kErrBusy in the initial status.
  if (IsRunningStatus(c->status.load())) return kErrBusy;
  *context = c;
  return kErrNone;
}

// Setters run whatever the test's status is; only the handle lookup, or the callback's own code,
// can refuse them.
template <class Set>
int Setter(TestHandle h, Set&& set) {
  DhcpTestContext* c = Family::Find(h);
  if (c == nullptr) return kErrInvalidHandle;
  return set(*c);
}

void ResetRun(DhcpTestContext& t) {
  // The group id lives in results, so it is saved across the reset; without this, a SetDhcpGroupId
  // made before the start would be wiped.
  const int32_t group_id = t.results.group_id;
  t.results = DhcpResults();
  t.results.group_id = group_id;
  t.progress.store(0);
  t.start_time.store(platform::TimeGetTime());
}

}  // namespace

int CreateDhcpTest(TestHandle* out, const char* options, const char* sid, int32_t test_spec_id,
                   const char* report_server, int echo) {
  // Declared outside the lambda so the parsed vectors can be moved into the context. A nonzero rc
  // from the lambda is returned, and the API test expects no handle then.
  DhcpOptionRequest request;
  return Family::Create(out, echo, [&](DhcpTestContext& c) -> int {
    // A null option text is parsed as empty: no codes and an empty requested text, which
    // GetDhcpRequestedOptions later answers with kErrNoData.
    if (int rc = ParseDhcpOptionText(options != nullptr ? options : "", &request); rc != 0) {
      return rc;
    }
    c.settings.requested_codes = std::move(request.codes);
    c.settings.requested_text = std::move(request.text);
    c.settings.attempts = kDhcpDefaultAttempts;
    c.settings.timeout_seconds = kDhcpDefaultTimeoutSeconds;
    c.settings.sid = SidOrDefault(sid);
    c.settings.test_spec_id = test_spec_id;
    // Without a non-empty report server, the setting is left as the context was built.
    if (report_server != nullptr && *report_server != '\0') {
      c.settings.report_server = MakeServerConfig(report_server);
    }
    return kErrNone;
  });
}

int SetDhcpRetries(TestHandle h, int32_t retries, int32_t timeout_seconds) {
  return Setter(h, [&](DhcpTestContext& c) {
    // retries + 1 and attempts × time-out stay far inside 32 bits: no wrap that would send no
    // DISCOVER at all, no total time of 0 to divide by.
    if (retries > kDhcpMaxRetries || timeout_seconds > kDhcpMaxTimeoutSeconds) {
      return kErrInvalidParameter;
    }
    // Negative retries or a non-positive time-out skip their write: (-1, 0) changes nothing, and
    // (0, 0) gives one attempt and keeps the time-out.
    if (retries >= 0) c.settings.attempts = retries + 1;
    if (timeout_seconds > 0) c.settings.timeout_seconds = timeout_seconds;
    return kErrNone;
  });
}

int SetDhcpSid(TestHandle h, const char* sid) {
  return Setter(h, [&](DhcpTestContext& c) {
    c.settings.sid = SidOrDefault(sid);
    return kErrNone;
  });
}

int SetDhcpTestSpecId(TestHandle h, int32_t test_spec_id) {
  return Setter(h, [&](DhcpTestContext& c) {
    c.settings.test_spec_id = test_spec_id;
    return kErrNone;
  });
}

int SetDhcpGroupId(TestHandle h, int32_t group_id) {
  return Setter(h, [&](DhcpTestContext& c) {
    c.results.group_id = group_id;
    return kErrNone;
  });
}

int SetDhcpProxy(TestHandle h, int32_t proxy) {
  return Setter(h, [&](DhcpTestContext& c) {
    c.settings.proxy = proxy;
    return kErrNone;
  });
}

int StartDhcpTest(TestHandle h, int wait) {
  // Family::Start is given ResetRun, which clears the previous run's results but keeps the group
  // id, and RunDhcpWorker as the run itself.
  return Family::Start(h, wait, ResetRun, RunDhcpWorker);
}

int GetDhcpStatus(TestHandle h, int32_t* status) {
  return Family::GetStatus(h, status);
}

int GetDhcpProgress(TestHandle h, int32_t* percent) {
  // Progress is read without ResultGate, so it answers during a run as well as after one.
  return Family::GetProgress(h, percent, [](DhcpTestContext& c) { return c.progress.load(); });
}

int GetDhcpOffer(TestHandle h, int32_t* offered) {
  DhcpTestContext* c = nullptr;
  if (int rc = ResultGate(h, &c); rc != kErrNone) return rc;
  // Judged by yiaddr, not offer_received: an offer whose yiaddr is 0 answers 0 here, though
  // GetDhcpAddresses still returns its addresses.
  if (offered != nullptr) *offered = c->results.offered_ip != 0 ? 1 : 0;
  return kErrNone;
}

int GetDhcpRequestedOptions(TestHandle h, std::string* text) {
  DhcpTestContext* c = nullptr;
  if (int rc = ResultGate(h, &c); rc != kErrNone) return rc;
  if (c->settings.requested_text.empty()) return kErrNoData;
  if (text != nullptr) *text = c->settings.requested_text;
  return kErrNone;
}

int GetDhcpReceivedOptions(TestHandle h, std::string* text) {
  DhcpTestContext* c = nullptr;
  if (int rc = ResultGate(h, &c); rc != kErrNone) return rc;
  if (c->results.received_text.empty()) return kErrNoData;
  if (text != nullptr) *text = c->results.received_text;
  return kErrNone;
}

int GetDhcpReportId(TestHandle h, int32_t* report_id) {
  DhcpTestContext* c = nullptr;
  if (int rc = ResultGate(h, &c); rc != kErrNone) return rc;
  // The id is copied as it stands, with no kErrNoData case.
  if (report_id != nullptr) *report_id = c->results.report_id;
  return kErrNone;
}

int GetDhcpGroupId(TestHandle h, int32_t* group_id) {
  DhcpTestContext* c = nullptr;
  if (int rc = ResultGate(h, &c); rc != kErrNone) return rc;
  if (group_id != nullptr) *group_id = c->results.group_id;
  return kErrNone;
}

int GetDhcpAddresses(TestHandle h, uint32_t* offered, uint32_t* server, uint32_t* relay) {
  DhcpTestContext* c = nullptr;
  if (int rc = ResultGate(h, &c); rc != kErrNone) return rc;
  if (!c->results.offer_received) return kErrNoData;
  if (offered != nullptr) *offered = c->results.offered_ip;
  if (server != nullptr) *server = c->results.server_ip;
  if (relay != nullptr) *relay = c->results.relay_ip;
  return kErrNone;
}

int GetDhcpAuditText(TestHandle h, std::string* text) {
  DhcpTestContext* c = nullptr;
  if (int rc = ResultGate(h, &c); rc != kErrNone) return rc;
  // Both the held flag and a non-empty text are needed; if either is missing, the call answers
  // kErrNoData.
  if (!c->results.audit_held || c->results.audit_text.empty()) return kErrNoData;
  if (text != nullptr) *text = c->results.audit_text;
  return kErrNone;
}

int TerminateDhcpTest(TestHandle h) {
  return Family::Terminate(h);
}

int DestroyDhcpTest(TestHandle h) {
  return Family::Destroy(h);
}

}  // namespace zorvi::engine
