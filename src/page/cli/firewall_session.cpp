/*
 * Turns the agent's messages during a firewall run into a FirewallOutcome. ClassifyFirewallMessage
 * adds firewall progress or lists to the generic classification. FirewallTracker takes each
 * message with its event and moves to lingering (after an error while running, or an unknown test
 * type) or to done, after which every input is ignored. ConnectionClosed and TimeLimitReached end
 * it, and Outcome derives the final status. RunFirewallTest drives RunSession with the tracker,
 * and a failed session replaces the tracker's outcome.
 */
#include "page/cli/firewall_session.h"

#include "page/page_message.h"

namespace zorvi::pagecli {
namespace {

constexpr int kProgressCode = 104;
constexpr int kResultCode = 107;
constexpr int kNormalType = 1;

}  // namespace

FirewallEvent ClassifyFirewallMessage(const std::string& message) {
  FirewallEvent e;
  e.event = ClassifyAgentMessage(message);
  // Messages without the agent marker get the generic classification only.
  if (!message.starts_with(page::kAgentMarker)) return e;
  const std::optional<page::PageMessage> m = page::ParsePageMessage(message);
  // Only normal-type messages with code 104 or 107 are read further.
  if (!m || m->header.type != kNormalType) return e;
  if (m->header.code == kProgressCode) {
    e.progress = ParseFirewallProgress(m->field1, m->field2);
  } else if (m->header.code == kResultCode && m->field1.starts_with("op=")) {
    e.lists = ParseFirewallLists(m->field1);
  }
  return e;
}

void FirewallTracker::Take(const std::string& message, const AgentEvent& event) {
  if (state_ == State::kDone) return;
  FirewallOutcome& o = outcome_;
  // Lists are taken from any message before the switch, whatever its event kind.
  if (const FirewallEvent e = ClassifyFirewallMessage(message); e.lists) o.lists = e.lists;
  switch (event.kind) {
    case EventKind::kStarted:
      // value_or(0) marks the test as started even when ptbt is missing or unreadable, which the
      // error case below relies on.
      o.ports_to_test = o.ports_to_test.value_or(0);
      for (const auto& [key, value] : page::SplitParams(event.text)) {
        if (key == "ptbt") {
          if (const std::optional<int64_t> n = ParseInteger(value)) o.ports_to_test = n;
        }
      }
      break;
    case EventKind::kAudit:
      o.audit = event.text;
      break;
    case EventKind::kReportId:
      o.report = event.report;
      state_ = State::kDone;
      break;
    case EventKind::kError:
      // The first error wins; later ones change only the state.
      if (!o.error_code) {
        o.error_code = event.code;
        o.message = event.text;
      }
      // An error before the test started (its request could not be read) is the last word; a
      // test that failed while running still sends its lists and report id.
      state_ = o.ports_to_test ? State::kLingering : State::kDone;
      break;
    case EventKind::kUnknownTestType:
      unknown_type_ = true;
      state_ = State::kLingering;
      break;
    case EventKind::kEndOfTest:
      // After an unknown test type the tracker waits for the end of the test, not for a report id.
      if (unknown_type_) state_ = State::kDone;
      break;
    default:
      break;
  }
}

void FirewallTracker::ConnectionClosed() {
  if (state_ == State::kDone) return;
  state_ = State::kDone;
  // A close counts as a dropped connection only when no lists, error or unknown type arrived;
  // otherwise it is a warning and Outcome decides.
  if (!outcome_.lists && !outcome_.error_code && !unknown_type_) {
    outcome_.status = RunStatus::kConnectionDropped;
    outcome_.message = "the agent closed the connection before the test ended";
    return;
  }
  outcome_.warnings.push_back("the agent closed the connection before the report id");
}

void FirewallTracker::TimeLimitReached() {
  if (state_ == State::kDone) return;
  state_ = State::kDone;
  // With lists or an error already in hand, the limit is only a warning.
  if (outcome_.lists || outcome_.error_code) {
    outcome_.warnings.push_back("no report id within the time limit");
    return;
  }
  outcome_.status = RunStatus::kTimedOut;
  outcome_.message = "the test did not end within " + std::to_string(timeout_ms_) + " ms";
}

FirewallOutcome FirewallTracker::Outcome() const {
  FirewallOutcome o = outcome_;
  // A status set by the close or the time limit stands.
  if (o.status != RunStatus::kOk) return o;  // the connection or the time limit decided
  if (unknown_type_) {
    o.status = RunStatus::kUnknownTestType;
    o.message = "the agent does not know the test type \"firewall\"";
  } else if (o.error_code) {
    o.status = RunStatus::kAgentError;
  } else if (!o.lists) {
    o.status = RunStatus::kMissingResults;
    o.message = "the test ended without the lists of open and blocked ports";
  }
  return o;
}

FirewallOutcome RunFirewallTest(const ParamList& params, const SessionOptions& options,
                                const std::vector<RunObserver*>& observers) {
  FirewallTracker tracker(options.timeout_ms);
  const SessionResult session =
      RunSession(TestKind::kFirewall, params, options, observers, tracker);
  FirewallOutcome o = tracker.Outcome();
  // A failed session discards the tracker's outcome; only the agent version is kept from the
  // session.
  if (session.status != RunStatus::kOk) {
    o = FirewallOutcome{};
    o.status = session.status;
    o.message = session.message;
  }
  o.agent_version = session.agent_version;
  return o;
}

}  // namespace zorvi::pagecli
