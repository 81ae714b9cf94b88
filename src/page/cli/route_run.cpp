/*
 * Follows a route run's agent messages phase by phase and turns them into a RouteOutcome. The
 * constructor lays out one or two phases from the parameters. Feed advances current_ on each start
 * message, stores progress hops, the result, the audit and the report in the current phase, and
 * moves the state to done or lingering. The session calls ConnectionClosed, TimeLimitReached or
 * LingerEnded from outside. Outcome then picks one status from what was seen, and RunRouteTest
 * uses it only when the session itself ended ok.
 */
#include "page/cli/route_run.h"

#include <algorithm>

#include "page/cli/agent_event.h"
#include "page/page_message.h"

namespace zorvi::pagecli {
namespace {

// The client's trace comes first only in a one-way test traced from the client; otherwise the
// first phase is the server's.
bool ServerTraceFirst(const ParamList& params) {
  return !(ParamValue(params, "bidirectional", "yes") == "no" &&
           ParamValue(params, "tracefrom", "") == "CLIENT");
}

}  // namespace

RouteTracker::RouteTracker(const ParamList& params) {
  const bool both = ParamValue(params, "bidirectional", "yes") == "yes";
  RoutePhase first;
  first.server_trace = ServerTraceFirst(params);
  outcome_.phases.push_back(first);
  // The second phase keeps server_trace false, so a bidirectional run is the server's trace, then
  // the client's.
  if (both) outcome_.phases.push_back(RoutePhase{});
}

RouteTracker::Phase RouteTracker::Feed(const std::string& message) {
  if (phase_ == Phase::kDone) return phase_;
  const AgentEvent event = ClassifyAgentMessage(message);
  const std::optional<page::PageMessage> m =
      message.starts_with(page::kAgentMarker) ? page::ParsePageMessage(message) : std::nullopt;
  // Null until the first start message, so progress and results that arrive before it are dropped.
  RoutePhase* phase = current_ >= 0 && current_ < static_cast<int>(outcome_.phases.size())
                          ? &outcome_.phases[static_cast<size_t>(current_)]
                          : nullptr;
  // Progress and result messages of the route test carry its own texts (the hop data).
  if (m && m->header.type == 1 && m->header.code == 104) {
    if (phase != nullptr) {
      // field1 carries the percent, clamped to 0..100; live is replaced only when field2 parses,
      // so an unreadable message keeps the last table.
      phase->percent = std::clamp(static_cast<int>(ParseInteger(m->field1).value_or(0)), 0, 100);
      if (std::optional<RouteResult> r = ParseRouteResult(m->field2)) phase->live = std::move(r);
    }
    return phase_;
  }
  if (m && m->header.type == 1 && m->header.code == 107 && m->field1.starts_with("bi=")) {
    if (phase != nullptr) phase->result = ParseRouteResult(m->field1);
    return phase_;
  }
  switch (event.kind) {
    case EventKind::kStarted:
      // A start beyond the last phase marks the last phase again instead of growing the list.
      if (current_ + 1 < static_cast<int>(outcome_.phases.size())) ++current_;
      outcome_.phases[static_cast<size_t>(std::max(current_, 0))].started = true;
      break;
    case EventKind::kAudit:
      if (phase != nullptr) phase->audit = event.text;
      break;
    case EventKind::kReportId:
      if (phase != nullptr) phase->report = event.report;
      // The run is done when the count of report ids equals the number of phases, which is two in
      // a bidirectional test.
      if (++reports_ >= static_cast<int>(outcome_.phases.size())) phase_ = Phase::kDone;
      break;
    case EventKind::kError:
      if (!outcome_.error_code) outcome_.error_code = event.code;
      outcome_.errors.push_back(event.text);
      // Before any phase started nothing more will come but, perhaps, nothing at all.
      if (current_ < 0) phase_ = Phase::kLingering;
      break;
    case EventKind::kUnknownTestType:
      unknown_type_ = true;
      phase_ = Phase::kLingering;
      break;
    case EventKind::kEndOfTest:
      // After an unknown test type, the end-of-test message ends the wait.
      if (unknown_type_) phase_ = Phase::kDone;
      break;
    default:
      break;
  }
  return phase_;
}

void RouteTracker::ConnectionClosed() {
  if (phase_ != Phase::kDone) ending_ = Ending::kClosed;
  phase_ = Phase::kDone;
}

void RouteTracker::TimeLimitReached() {
  // A limit reached while lingering is not counted as a timeout.
  if (phase_ == Phase::kRunning) ending_ = Ending::kTimeLimit;
  phase_ = Phase::kDone;
}

void RouteTracker::LingerEnded() {
  phase_ = Phase::kDone;
}

RouteOutcome RouteTracker::Outcome() const {
  RouteOutcome o = outcome_;
  const bool all_results = std::all_of(o.phases.begin(), o.phases.end(),
                                       [](const RoutePhase& p) { return p.result.has_value(); });
  // The first matching case wins; a connection closed after every phase's result still counts as
  // ok.
  if (unknown_type_) {
    o.status = RunStatus::kUnknownTestType;
    o.message = "the agent does not know the test type \"route\"";
  } else if (o.error_code) {
    o.status = RunStatus::kAgentError;
    o.message = "the agent reported: " + o.errors.front();
  } else if (ending_ == Ending::kTimeLimit) {
    o.status = RunStatus::kTimedOut;
    o.message = "the test did not end within the time limit";
  } else if (ending_ == Ending::kClosed && !all_results) {
    o.status = RunStatus::kConnectionDropped;
    o.message = "the agent closed the connection before the test ended";
  } else if (!all_results) {
    o.status = RunStatus::kMissingResults;
    o.message = "the test ended without the hop table of every phase";
  }
  return o;
}

RouteOutcome RunRouteTest(const ParamList& params, const SessionOptions& options,
                          const std::vector<RunObserver*>& observers) {
  RouteTracker tracker(params);
  const SessionResult session = RunSession(TestKind::kRoute, params, options, observers, tracker);
  RouteOutcome outcome;
  // When the session itself failed, its status and message replace the tracker's, and the phases
  // stay empty.
  if (session.status == RunStatus::kOk) {
    outcome = tracker.Outcome();
  } else {
    outcome.status = session.status;
    outcome.message = session.message;
  }
  outcome.agent_version = session.agent_version;
  return outcome;
}

}  // namespace zorvi::pagecli
