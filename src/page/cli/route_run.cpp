#include "page/cli/route_run.h"

#include <algorithm>
#include <chrono>

#include "page/cli/agent_event.h"
#include "page/page_message.h"

namespace zorvi::pagecli {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kCloseWaitMs = 1000;
constexpr int kSetUpMs = 30000;
constexpr int kMaxHops = 30;
constexpr int kSpacingMs = 10;

int MsLeft(SteadyClock::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - SteadyClock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

int Number(const ParamList& params, const char* key, int fallback) {
  const std::optional<int64_t> v = ParseInteger(ParamValue(params, key, std::to_string(fallback)));
  return v && *v >= 0 && *v <= 3600000 ? static_cast<int>(*v) : fallback;
}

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
  if (both) outcome_.phases.push_back(RoutePhase{});
}

RouteTracker::Phase RouteTracker::Feed(const std::string& message) {
  if (phase_ == Phase::kDone) return phase_;
  const AgentEvent event = ClassifyAgentMessage(message);
  const std::optional<page::PageMessage> m =
      message.starts_with(page::kAgentMarker) ? page::ParsePageMessage(message) : std::nullopt;
  RoutePhase* phase = current_ >= 0 && current_ < static_cast<int>(outcome_.phases.size())
                          ? &outcome_.phases[static_cast<size_t>(current_)]
                          : nullptr;
  // Progress and result messages of the route test carry its own texts (the hop data).
  if (m && m->header.type == 1 && m->header.code == 104) {
    if (phase != nullptr) {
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
      if (current_ + 1 < static_cast<int>(outcome_.phases.size())) ++current_;
      outcome_.phases[static_cast<size_t>(std::max(current_, 0))].started = true;
      break;
    case EventKind::kAudit:
      if (phase != nullptr) phase->audit = event.text;
      break;
    case EventKind::kReportId:
      if (phase != nullptr) phase->report = event.report;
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

int RouteTimeoutMs(const ParamList& params) {
  const int pph = std::max(1, Number(params, "pingsperhop", 7));
  const int ping = Number(params, "pingtimeout", 8000);
  const int node = Number(params, "nodetimeout", 6000);
  const int trace = pph * kMaxHops * kSpacingMs + std::max(ping, node) + node;
  const int phases = ParamValue(params, "bidirectional", "yes") == "yes" ? 2 : 1;
  return phases * (kSetUpMs + 2 * trace);
}

RouteOutcome RunRouteTest(const ParamList& params, const SessionOptions& options,
                          const std::vector<RunObserver*>& observers) {
  RouteOutcome failed;
  page::WebSocketClient client;
  if (!client.Connect(options.agent_url, options.client)) {
    failed.status = RunStatus::kConnectFailed;
    failed.message = "cannot connect to the agent at " + options.agent_url + ": " + client.error();
    return failed;
  }
  const SteadyClock::time_point run_end =
      SteadyClock::now() + std::chrono::milliseconds(options.timeout_ms);
  std::string version;
  if (options.version_check) {
    // The kind only labels the speed family's outcome; the route run keeps its own.
    if (std::optional<RunOutcome> stop =
            ExchangeVersions(client, TestKind::kSpeed, options, run_end, observers, &version)) {
      client.Close(kCloseWaitMs);
      failed.status = stop->status;
      failed.message = stop->message;
      failed.agent_version = version;
      return failed;
    }
  }
  if (!client.SendText(BuildTestRequest(params))) {
    failed.status = RunStatus::kConnectionDropped;
    failed.message = "sending the test request failed: " + client.error();
    failed.agent_version = version;
    return failed;
  }
  RouteTracker tracker(params);
  std::optional<SteadyClock::time_point> linger_end;
  while (tracker.phase() != RouteTracker::Phase::kDone) {
    const SteadyClock::time_point wait_end = linger_end ? std::min(*linger_end, run_end) : run_end;
    const int left = MsLeft(wait_end);
    std::string message;
    const page::ReceiveStatus status =
        left > 0 ? client.Receive(&message, left) : page::ReceiveStatus::kTimeout;
    if (status == page::ReceiveStatus::kMessage) {
      const AgentEvent event = ClassifyAgentMessage(message);
      for (RunObserver* o : observers) o->OnMessage(message, event);
      if (tracker.Feed(message) == RouteTracker::Phase::kLingering && !linger_end) {
        linger_end = SteadyClock::now() + std::chrono::milliseconds(options.linger_ms);
      }
    } else if (status == page::ReceiveStatus::kClosed) {
      tracker.ConnectionClosed();
    } else if (linger_end && MsLeft(*linger_end) == 0 && MsLeft(run_end) > 0) {
      tracker.LingerEnded();
    } else if (MsLeft(run_end) == 0) {
      tracker.TimeLimitReached();
    }
  }
  if (client.connected()) client.Close(kCloseWaitMs);
  RouteOutcome outcome = tracker.Outcome();
  outcome.agent_version = version;
  return outcome;
}

}  // namespace zorvi::pagecli
